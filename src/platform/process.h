// Starting and waiting for a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veloxa::platform {

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // does not wait for the child nor end it
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;

  // Starts `program` (a full path) with `arguments`, inheriting the
  // environment and the standard handles. 0 or a Windows error.
  uint32_t Start(const std::wstring& program, const std::vector<std::wstring>& arguments);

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

}  // namespace veloxa::platform
