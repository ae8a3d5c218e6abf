#include "persistence/plugin_mutex.h"

#include <cstdio>

#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa {

using platform::NamedMutex;

std::wstring CPluginMutex::MutexName(const std::wstring& name_space, const std::wstring& suffix) {
  std::wstring name = name_space + L"Veloxa" + suffix;
  const std::wstring data_folder = platform::GetEnvironmentValue(L"VELOXA_DATA_DIR");
  if (!data_folder.empty()) {
    uint32_t hash = 2166136261u;  // FNV-1a over the folder's UTF-16 units
    for (const char16_t unit : platform::ToUtf16(data_folder)) {
      hash = (hash ^ static_cast<uint32_t>(unit)) * 16777619u;
    }
    wchar_t tag[16];
    std::swprintf(tag, 16, L".%08X", static_cast<unsigned>(hash));
    name += tag;
  }
  return name;
}

CPluginMutex::CPluginMutex(const std::wstring& suffix, int32_t error_base)
    : error_base_(error_base), name_(suffix) {
  const std::wstring global = MutexName(L"Global\\", suffix);
  if (mutex_.Open(global, NamedMutex::OpenMode::kCreate) == platform::kErrorSuccess) {
    Wait();
    return;
  }
  // A global mutex that exists but cannot be created here may still be opened
  // with full access; it is then waited on like a created one.
  if (mutex_.Open(global, NamedMutex::OpenMode::kOpenFullAccess) == platform::kErrorSuccess) {
    Wait();
    return;
  }
  const std::wstring local = MutexName(L"Local\\", suffix);
  if (mutex_.Open(local, NamedMutex::OpenMode::kCreate) == platform::kErrorSuccess) {
    Wait();
    return;
  }
  // Opened without access rights the handle cannot be waited on: the guard
  // keeps it but does not own the mutex.
  const uint32_t error = mutex_.Open(local, NamedMutex::OpenMode::kOpenNoAccess);
  if (error != platform::kErrorSuccess) {
    ReportError(error, PLUGIN_ERROR_MUTEX, error_base_ + MUTEX_ERROR_CREATE, L"Mutex::CreateMutex",
                false);
  }
}

void CPluginMutex::Wait() {
  uint32_t error = 0;
  switch (mutex_.Wait(kTimeoutMs, &error)) {
    case NamedMutex::WaitResult::kSignalled:
      owned_ = true;
      must_release_ = true;
      break;
    case NamedMutex::WaitResult::kAbandoned:
      // The previous owner ended while holding it, and this thread owns it
      // now. Every file it guards is replaced in one step, so what the owner
      // left is a whole file: the guarded work goes on.
      owned_ = true;
      must_release_ = true;
      break;
    case NamedMutex::WaitResult::kTimeout:
      ReportError(platform::kErrorWaitTimeout, PLUGIN_ERROR_MUTEX,
                  error_base_ + MUTEX_ERROR_TIMEOUT, L"Mutex::CreateMutex - Timeout", false);
      mutex_.Close();
      break;
    case NamedMutex::WaitResult::kFailed:
      ReportError(error, PLUGIN_ERROR_MUTEX, error_base_ + MUTEX_ERROR_WAIT,
                  L"Mutex::CreateMutex - Wait error", false);
      break;
  }
}

void CPluginMutex::Release() {
  owned_ = false;
  if (!mutex_.IsOpen()) return;
  if (must_release_) {
    must_release_ = false;
    if (const uint32_t error = mutex_.Release()) {
      ReportError(error, PLUGIN_ERROR_MUTEX, error_base_ + MUTEX_ERROR_RELEASE,
                  L"Mutex::ReleaseMutex", false);
    }
  }
  mutex_.Close();
}

}  // namespace veloxa
