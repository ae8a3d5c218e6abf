/*
 * Starts a child with CreateProcessW and keeps its process handle, on which waiting, killing and
 * the id query all work. Start only builds a command line and passes it to StartCommandLine, so
 * there is a single path to the system call. state_ is set after a successful start and is null
 * before one.
 */
#include "platform/error.h"
#include "platform/process.h"
#include "platform/win_owners.h"

namespace veloxa::platform {

struct ChildProcess::State {
  // While this handle is open, Windows does not reuse the process id, even after the child has
  // ended.
  UniqueKernelHandle process;
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

uint32_t ChildProcess::Start(const std::wstring& program,
                             const std::vector<std::wstring>& arguments) {
  return StartCommandLine(program, BuildCommandLine(program, arguments), ChildOptions{});
}

uint32_t ChildProcess::StartCommandLine(const std::wstring& program,
                                        const std::wstring& command_line,
                                        const ChildOptions& options) {
  if (program.empty()) return kErrorPathNotFound;
  std::wstring line = command_line;  // CreateProcessW may write into it
  STARTUPINFOW startup{};
  // Windows requires the structure's size here; the zeroed rest asks for default start-up
  // settings.
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD flags = options.leave_job ? CREATE_BREAKAWAY_FROM_JOB : 0;
  // Because the program is passed as the application name, that file runs whatever the line's
  // first token says, and no search path is used.
  if (!::CreateProcessW(program.c_str(), line.data(), /*lpProcessAttributes=*/nullptr,
                        /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/FALSE, flags,
                        /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup,
                        &info)) {
    return LastWindowsError();
  }
  const UniqueKernelHandle thread(info.hThread);  // not needed: closed at once
  state_ = std::make_unique<State>();
  state_->process.reset(info.hProcess);
  return kErrorSuccess;
}

bool ChildProcess::WaitUntilIdle(uint32_t timeout_ms) {
  if (!state_) return false;
  // WAIT_FAILED: no message queue to wait for.
  return ::WaitForInputIdle(state_->process.get(), timeout_ms) != WAIT_TIMEOUT;
}

bool ChildProcess::Wait(uint32_t timeout_ms, uint32_t* exit_code) {
  if (!state_) return false;
  // Ending is established by the wait and not by the exit code, since a child may itself exit with
  // 259 (STILL_ACTIVE). The handle stays signalled, so Wait can be repeated.
  if (::WaitForSingleObject(state_->process.get(), timeout_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code)) return false;
  if (exit_code) *exit_code = code;
  return true;
}

void ChildProcess::Kill() {
  // Termination is only initiated here; call Wait to know that the child is gone. It then reports
  // exit code 1.
  if (state_) ::TerminateProcess(state_->process.get(), /*uExitCode=*/1);
}

uint32_t ChildProcess::GetProcessId() const {
  // The leading :: picks the Windows function over this member of the same name.
  return state_ ? ::GetProcessId(state_->process.get()) : 0;
}

bool IsProcessAlive(uint32_t process_id) {
  const UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                 /*bInheritHandle=*/FALSE, process_id));
  if (!process) {
    // No such process; any other refusal (access denied) leaves it running.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  // An ended process can still be opened while someone holds a handle to it, so a successful open
  // proves nothing; only an unsignalled handle means it runs.
  return ::WaitForSingleObject(process.get(), /*dwMilliseconds=*/0) == WAIT_TIMEOUT;
}

}  // namespace veloxa::platform
