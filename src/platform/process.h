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

  // Ends the child at once (used by tests that clean up after a failure).
  void Kill();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Windows command line for `program` and `arguments`, each quoted as
// CommandLineToArgvW will split it again.
std::wstring BuildCommandLine(const std::wstring& program,
                              const std::vector<std::wstring>& arguments);

}  // namespace veloxa::platform
