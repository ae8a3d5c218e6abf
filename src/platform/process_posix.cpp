#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/posix_util.h"
#include "platform/process.h"

extern char** environ;

namespace veloxa::platform {

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  uint32_t exit_code = 0;
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

uint32_t ChildProcess::Start(const std::wstring& program,
                             const std::vector<std::wstring>& arguments) {
  std::vector<std::string> strings;
  strings.push_back(NativePath(program));
  for (const std::wstring& argument : arguments) strings.push_back(WideToUtf8(argument));
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, strings[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return MapErrno(error);
  state_ = std::make_unique<State>();
  state_->pid = pid;
  return kErrorSuccess;
}

bool ChildProcess::Wait(uint32_t timeout_ms, uint32_t* exit_code) {
  if (!state_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!state_->reaped) {
    int status = 0;
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      state_->reaped = true;
      state_->exit_code = WIFEXITED(status)     ? static_cast<uint32_t>(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                                : 1u;
      break;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (exit_code) *exit_code = state_->exit_code;
  return true;
}

void ChildProcess::Kill() {
  if (state_ && !state_->reaped) ::kill(state_->pid, SIGKILL);
}

}  // namespace veloxa::platform
