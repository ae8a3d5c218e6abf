/*
 * Starts a child with posix_spawn and follows it by its pid. Both start methods build an argument
 * vector and hand it to Spawn, and only a successful spawn replaces state_, so a null state_ means
 * that no child was started. Wait collects the exit status and stores it in the state, which Kill
 * and later waits consult. IsProcessAlive works on any process id and shares nothing with
 * ChildProcess.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix_util.h"
#include "platform/process.h"

extern char** environ;

namespace veloxa::platform {

// Defined here, ahead of the defaulted special members, because unique_ptr needs the complete type
// to destroy it.
struct ChildProcess::State {
  pid_t pid = -1;
  // Once waitpid has collected the child, the kernel may give its pid to another process, so the
  // pid must no longer be waited for or signalled.
  bool reaped = false;
  uint32_t exit_code = 0;
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

namespace {

// Starts `program` with `argv` (its first the program's name as the child
// sees it). 0 and the child's pid, or a Windows error.
uint32_t Spawn(const std::wstring& program, std::vector<std::string> argv,
               const ChildOptions& options, pid_t* pid) {
  if (program.empty()) return kErrorPathNotFound;
  const std::string path = NativePath(program);
  std::vector<char*> pointers;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawnattr_t attributes;
  // The posix_spawn family returns its error number instead of setting errno.
  if (const int error = ::posix_spawnattr_init(&attributes)) return MapErrno(error);
  int error = 0;
  if (options.leave_job) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  if (error == 0) {
    error = ::posix_spawn(pid, path.c_str(), /*file_actions=*/nullptr, &attributes, pointers.data(),
                          environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  return error == 0 ? kErrorSuccess : MapErrno(error);
}

}  // namespace

uint32_t ChildProcess::Start(const std::wstring& program,
                             const std::vector<std::wstring>& arguments) {
  std::vector<std::string> argv = {NativePath(program)};
  for (const std::wstring& argument : arguments) argv.push_back(WideToUtf8(argument));
  pid_t pid = -1;
  // A failed start returns before state_ is touched, so an earlier child stays attached.
  if (const uint32_t error = Spawn(program, std::move(argv), ChildOptions{}, &pid)) return error;
  state_ = std::make_unique<State>();
  state_->pid = pid;
  return kErrorSuccess;
}

uint32_t ChildProcess::StartCommandLine(const std::wstring& program,
                                        const std::wstring& command_line,
                                        const ChildOptions& options) {
  std::vector<std::string> argv;
  // The split yields at least the program token, so argv[0] exists; the file to run still comes
  // from `program`.
  for (const std::wstring& argument : SplitCommandLine(command_line)) {
    argv.push_back(WideToUtf8(argument));
  }
  pid_t pid = -1;
  if (const uint32_t error = Spawn(program, std::move(argv), options, &pid)) return error;
  state_ = std::make_unique<State>();
  state_->pid = pid;
  return kErrorSuccess;
}

bool ChildProcess::WaitUntilIdle(uint32_t /*timeout_ms*/) {
  // A POSIX process has no input queue to wait for.
  return state_ != nullptr;
}

// Polls, since waitpid has no time-out of its own. The largest timeout_ms is a finite wait of
// about 49.7 days here, not an endless one.
bool ChildProcess::Wait(uint32_t timeout_ms, uint32_t* exit_code) {
  if (!state_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A child can be reaped only once; later calls skip the loop and return the stored code.
  while (!state_->reaped) {
    int status = 0;
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      state_->reaped = true;
      // A normal exit gives its low 8 bits, and a death by signal gives 128 plus the signal
      // number: SIGKILL (9) is reported as 137.
      state_->exit_code = WIFEXITED(status)     ? static_cast<uint32_t>(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                                : 1u;
      break;
    }
    // Checked after waitpid, so a time-out of 0 still notices a child that has already ended.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (exit_code) *exit_code = state_->exit_code;
  return true;
}

void ChildProcess::Kill() {
  // The killed child remains a zombie until Wait reaps it.
  if (state_ && !state_->reaped) ::kill(state_->pid, SIGKILL);
}

uint32_t ChildProcess::GetProcessId() const {
  return state_ ? static_cast<uint32_t>(state_->pid) : 0;
}

bool IsProcessAlive(uint32_t process_id) {
  const pid_t pid = static_cast<pid_t>(process_id);
  // kill() takes 0 and negative numbers as process groups, so ids that do not fit a positive pid_t
  // are turned away first.
  if (pid <= 0 || static_cast<uint32_t>(pid) != process_id) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A process that ended but was not yet reaped still answers kill(); its
  // state in /proc says "Z" (zombie) or "X" (dead).
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return true;
  const std::string_view stat(buffer, static_cast<size_t>(got));
  // "pid (command) state ...": the command may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace veloxa::platform
