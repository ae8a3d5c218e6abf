#include "platform/error.h"
#include "platform/process.h"
#include "platform/win_handle.h"

namespace veloxa::platform {

struct ChildProcess::State {
  UniqueKernelHandle process;
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

uint32_t ChildProcess::Start(const std::wstring& program,
                             const std::vector<std::wstring>& arguments) {
  std::wstring command_line = BuildCommandLine(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), /*lpProcessAttributes=*/nullptr,
                        /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/FALSE,
                        /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr,
                        /*lpCurrentDirectory=*/nullptr, &startup, &info)) {
    return LastWindowsError();
  }
  const UniqueKernelHandle thread(info.hThread);  // not needed: closed at once
  state_ = std::make_unique<State>();
  state_->process.reset(info.hProcess);
  return kErrorSuccess;
}

bool ChildProcess::Wait(uint32_t timeout_ms, uint32_t* exit_code) {
  if (!state_) return false;
  if (::WaitForSingleObject(state_->process.get(), timeout_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return false;
  if (exit_code) *exit_code = code;
  return true;
}

void ChildProcess::Kill() {
  if (state_) ::TerminateProcess(state_->process.get(), /*uExitCode=*/1);
}

uint32_t ChildProcess::GetProcessId() const {
  return state_ ? ::GetProcessId(state_->process.get()) : 0;
}

bool IsProcessAlive(uint32_t process_id) {
  const UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                 /*bInheritHandle=*/FALSE, process_id));
  if (!process) {
    // No such process; any other refusal (access denied) leaves it running.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  return ::WaitForSingleObject(process.get(), /*dwMilliseconds=*/0) == WAIT_TIMEOUT;
}

}  // namespace veloxa::platform
