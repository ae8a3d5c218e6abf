/*
 * Puts the named mutex on a kernel mutex, so Windows itself keeps the owner, the recursion count
 * and the abandoned state. Open creates the state only once it has a handle; a null state_
 * therefore means closed, and Wait and Release then fail without calling Windows.
 */
#include "platform/error.h"
#include "platform/named_mutex.h"
#include "platform/win_owners.h"

namespace veloxa::platform {

struct NamedMutex::State {
  UniqueKernelHandle handle;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

uint32_t NamedMutex::Open(const std::wstring& name, OpenMode mode) {
  Close();
  HANDLE handle = nullptr;
  switch (mode) {
    case OpenMode::kCreate:
      // Also succeeds when the name exists, and then opens that mutex.
      handle = ::CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE, name.c_str());
      break;
    case OpenMode::kOpenFullAccess:
      handle = ::OpenMutexW(MUTEX_ALL_ACCESS, /*bInheritHandle=*/FALSE, name.c_str());
      break;
    case OpenMode::kOpenNoAccess:
      // Such a handle lacks the right to wait, so Wait on it ends in kFailed.
      handle = ::OpenMutexW(/*dwDesiredAccess=*/0, /*bInheritHandle=*/FALSE, name.c_str());
      break;
  }
  if (!handle) return LastWindowsError();
  state_ = std::make_unique<State>();
  state_->handle.reset(handle);
  return kErrorSuccess;
}

bool NamedMutex::IsOpen() const {
  return state_ != nullptr;
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t timeout_ms, uint32_t* error) {
  if (!state_) {
    if (error) *error = kErrorInvalidHandle;
    return WaitResult::kFailed;
  }
  switch (::WaitForSingleObject(state_->handle.get(), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    // The calling thread owns the mutex in this case too and must release it.
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    default:
      if (error) *error = LastWindowsError();
      return WaitResult::kFailed;
  }
}

uint32_t NamedMutex::Release() {
  if (!state_) return kErrorInvalidHandle;
  return ::ReleaseMutex(state_->handle.get()) ? kErrorSuccess : LastWindowsError();
}

void NamedMutex::Close() {
  state_.reset();
}

}  // namespace veloxa::platform
