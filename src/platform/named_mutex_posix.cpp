// Named mutexes on POSIX: one lock file per name, locked with flock().
//
// flock() belongs to an open file description, not to a thread, and two
// descriptions of one file in the same process exclude each other. So the
// process keeps one table entry per lock file: the owning thread, its
// recursion count and the descriptor that holds the lock. Other threads of the
// process wait on the table's condition variable; only the thread that has
// claimed the entry polls flock() against other processes. The descriptor
// lives in the table, not in the NamedMutex object, so closing an object while
// its thread still owns the name keeps the lock, as with a Windows handle.
//
// While owned, the lock file holds the owner's process id. A waiter that gets
// the lock and finds an id there knows the previous owner ended without
// releasing: the Windows "abandoned" outcome.
//
// Lock files do not outlive their use: the owner's last release removes the
// file while it still holds the lock, and closing a name that nobody holds
// removes its file too. A waiter may thus lock a file that was removed after
// it opened it; so once flock() succeeds it checks that the name still refers
// to the file it locked, and otherwise starts again with the file the name
// refers to now. Whoever holds the lock of the named file owns the mutex.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/posix_util.h"
#include "platform/system.h"

namespace veloxa::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  bool claimed = false;  // a thread owns the name or is acquiring its file lock
  std::thread::id owner;
  uint32_t count = 0;  // recursion depth once the file lock is held
  int fd = -1;
};

struct Table {
  std::mutex lock;
  std::condition_variable released;
  std::map<std::string, Entry> entries;
};

Table& GetTable() {
  static Table* table = new Table;  // lives until the process ends
  return *table;
}

// The per-user folder of the lock files, created private to the user.
uint32_t RuntimeFolder(std::string* folder) {
  std::wstring base = GetEnvironmentValue(L"XDG_RUNTIME_DIR");
  std::string path = !base.empty() && base[0] == L'/' ? NativePath(base) + "/veloxa"
                                                      : "/tmp/veloxa-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return LastErrno();
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return LastErrno();
  // Refuse a folder planted by another user (or a link to one).
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return kErrorAccessDenied;
  *folder = path;
  return kErrorSuccess;
}

// The lock file's name: letters, digits, '.', '-' and '_' are kept, the
// namespace separator becomes '~' and everything else %XXXX, so no name can
// reach outside the folder.
std::string LockFileName(const std::wstring& name) {
  std::string file;
  for (wchar_t c : name) {
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
        c == L'.' || c == L'-' || c == L'_') {
      file.push_back(static_cast<char>(c));
    } else if (c == L'\\') {
      file.push_back('~');
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%%%04X", static_cast<unsigned>(c));
      file += hex;
    }
  }
  return file + ".lock";
}

// True iff `path` names the file open as `fd`.
bool NamesOpenFile(const std::string& path, int fd) {
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes the lock file at `path` when no thread of this process claims it
// and no process holds it or ended while holding it (an owner's id in the
// file is kept for the next waiter to see). Under the table lock, so no
// thread of this process claims the name meanwhile; nothing here waits.
void RemoveUnusedLockFile(Table& table, const std::string& path) {
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.entries.find(path);
  if (found != table.entries.end() && found->second.claimed) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat held;
    if (::fstat(fd, &held) == 0 && held.st_size == 0 && NamesOpenFile(path, fd)) {
      ::unlink(path.c_str());
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

}  // namespace

struct NamedMutex::State {
  std::string path;
  bool no_access = false;
};

NamedMutex::NamedMutex() = default;

NamedMutex::~NamedMutex() {
  Close();
}

uint32_t NamedMutex::Open(const std::wstring& name, OpenMode mode) {
  Close();
  if (name.empty()) return kErrorInvalidName;
  std::string folder;
  if (const uint32_t error = RuntimeFolder(&folder)) return error;
  const std::string path = folder + "/" + LockFileName(name);
  if (mode == OpenMode::kCreate) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LastErrno();
    ::close(fd);
  } else if (::access(path.c_str(), mode == OpenMode::kOpenFullAccess ? (R_OK | W_OK) : F_OK) !=
             0) {
    return LastErrno();
  }
  state_ = std::make_unique<State>();
  state_->path = path;
  state_->no_access = mode == OpenMode::kOpenNoAccess;
  return kErrorSuccess;
}

bool NamedMutex::IsOpen() const {
  return state_ != nullptr;
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t timeout_ms, uint32_t* error) {
  auto fail = [error](uint32_t code) {
    if (error) *error = code;
    return WaitResult::kFailed;
  };
  if (!state_) return fail(kErrorInvalidHandle);
  if (state_->no_access) return fail(kErrorAccessDenied);

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::thread::id me = std::this_thread::get_id();
  Table& table = GetTable();
  {
    std::unique_lock<std::mutex> guard(table.lock);
    Entry& entry = table.entries[state_->path];
    if (entry.claimed && entry.owner == me) {
      ++entry.count;
      return WaitResult::kSignalled;
    }
    while (entry.claimed) {
      if (table.released.wait_until(guard, deadline) == std::cv_status::timeout && entry.claimed) {
        return WaitResult::kTimeout;
      }
    }
    entry.claimed = true;
    entry.owner = me;
    entry.count = 0;
  }

  // This thread alone in the process now competes for the file lock.
  auto unclaim = [&table, this] {
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries[state_->path].claimed = false;
    table.released.notify_all();
  };
  int fd = -1;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    fd = ::open(state_->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const uint32_t code = LastErrno();
      unclaim();
      return fail(code);
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const uint32_t code = LastErrno();
        ::close(fd);
        unclaim();
        return fail(code);
      }
      if (Clock::now() >= deadline) {
        ::close(fd);
        unclaim();
        return WaitResult::kTimeout;
      }
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(2)) pause *= 2;
    }
    // The previous owner may have removed the file this thread locked.
    if (NamesOpenFile(state_->path, fd)) break;
    ::close(fd);
  }

  char previous[32];
  const ssize_t got = ::pread(fd, previous, sizeof previous, 0);
  const bool abandoned = got > 0;
  const std::string pid = std::to_string(CurrentProcessId());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The id only serves to detect abandonment; ownership is not affected.
  }

  std::lock_guard<std::mutex> guard(table.lock);
  Entry& entry = table.entries[state_->path];
  entry.count = 1;
  entry.fd = fd;
  return abandoned ? WaitResult::kAbandoned : WaitResult::kSignalled;
}

uint32_t NamedMutex::Release() {
  if (!state_) return kErrorInvalidHandle;
  if (state_->no_access) return kErrorAccessDenied;
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.entries.find(state_->path);
  if (found == table.entries.end()) return kErrorNotOwner;
  Entry& entry = found->second;
  if (!entry.claimed || entry.owner != std::this_thread::get_id() || entry.count == 0) {
    return kErrorNotOwner;
  }
  if (--entry.count == 0) {
    // Removed while locked: a waiter that locks the removed file sees that
    // the name no longer refers to it and starts again.
    if (::unlink(state_->path.c_str()) != 0 && ::ftruncate(entry.fd, 0) != 0) {
      // An id left behind makes the next owner see an abandoned mutex; harmless.
    }
    ::flock(entry.fd, LOCK_UN);
    ::close(entry.fd);
    entry.fd = -1;
    entry.claimed = false;
    table.released.notify_all();
  }
  return kErrorSuccess;
}

void NamedMutex::Close() {
  if (state_ && !state_->no_access) RemoveUnusedLockFile(GetTable(), state_->path);
  state_.reset();
}

}  // namespace veloxa::platform
