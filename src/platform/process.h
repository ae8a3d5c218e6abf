// Starting and waiting for a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veloxa::platform {

// How ChildProcess starts its child.
struct ChildOptions {
  // The child leaves the group of processes its parent runs in, so that
  // ending that group does not end it: on Windows the parent's job
  // (CREATE_BREAKAWAY_FROM_JOB; refused with 5 when the job forbids it), on
  // POSIX the parent's session and process group (the child leads a session
  // of its own).
  bool leave_job = false;
};

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // does not wait for the child nor end it
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;

  // Starts `program` (a full path) with `arguments`, inheriting the
  // environment and the standard handles. 0 or a Windows error.
  uint32_t Start(const std::wstring& program, const std::vector<std::wstring>& arguments);

  // Starts `program` (a full path; empty fails with 3) with the Windows
  // command line `command_line` exactly as given, its first token naming the
  // program (on POSIX the child's arguments are the line split as
  // SplitCommandLine splits it). 0 or a Windows error.
  uint32_t StartCommandLine(const std::wstring& program, const std::wstring& command_line,
                            const ChildOptions& options);

  // Waits at most `timeout_ms` until the child waits for input with nothing
  // left to do (WaitForInputIdle), so that a program with windows has done
  // its start-up work. A child that ended, or one with no windows to wait for
  // (a console program, any POSIX process), is not waited for. False on
  // time-out or when no child was started.
  bool WaitUntilIdle(uint32_t timeout_ms);

  // Waits at most `timeout_ms` for the child to end. True with its exit code
  // when it ended; false on time-out or error.
  bool Wait(uint32_t timeout_ms, uint32_t* exit_code);

  // Ends the child at once (SIGKILL, TerminateProcess).
  void Kill();

  // The child's process id; 0 when none was started.
  uint32_t GetProcessId() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True unless the process `process_id` is known to have ended: false only
// when the system says no such process runs (on POSIX a zombie not yet reaped
// by its parent counts as ended). A process that exists but may not be
// inspected counts as running. Process ids are reused, so a true answer may
// concern a later process of the same id.
bool IsProcessAlive(uint32_t process_id);

// The Windows command line for `program` and `arguments`, each quoted as
// CommandLineToArgvW will split it again.
std::wstring BuildCommandLine(const std::wstring& program,
                              const std::vector<std::wstring>& arguments);

// The arguments of the Windows command line `command_line`, the program's
// name first, split as CommandLineToArgvW splits it: the first token ends at
// its closing quote or at a blank; after it, blanks outside quotes separate,
// 2n backslashes before a quote give n and open or close a quoted part, 2n+1
// give n and a literal quote, and inside a quoted part a run of quotes gives
// one literal quote for every three.
std::vector<std::wstring> SplitCommandLine(const std::wstring& command_line);

}  // namespace veloxa::platform
