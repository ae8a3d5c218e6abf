// A named mutex shared by all processes of the user.
//
// The operations are those of a Windows mutex handle, so that the guard above
// this layer can follow the Windows algorithm step by step: create or open a
// name, wait with a time-out, release, close. The mutex is recursive for the
// owning thread: a thread that owns a name owns it again at once through any
// other object of the same name, and must release once per successful wait.
//
// Names carry the Windows namespace prefix ("Global\\..." or "Local\\...").
// On Windows they are kernel mutexes. On POSIX each name is a lock file in a
// per-user runtime folder ($XDG_RUNTIME_DIR/veloxa, else /tmp/veloxa-<uid>),
// locked with flock(); an in-process table records the owning thread and its
// count. The lock file holds the owner's process id while owned, so a process
// that ended while owning a name is seen as an abandoned mutex. The file goes
// with the owner's last release (and with a close while nobody owns it), so
// the folder holds files only for names in use or abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veloxa::platform {

class NamedMutex {
 public:
  enum class OpenMode {
    kCreate,          // create, or open if it exists (CreateMutex, not owned)
    kOpenFullAccess,  // open an existing one with full access
    kOpenNoAccess,    // open an existing one asking for no access rights
  };
  enum class WaitResult {
    kSignalled,  // the calling thread owns the mutex
    kTimeout,    // not owned within the time-out
    kAbandoned,  // owned, but the previous owner ended without releasing it
    kFailed,     // the wait itself failed (for example no access rights)
  };

  NamedMutex();
  ~NamedMutex();  // Close(): closes without releasing (a kernel handle's behaviour)
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens the name. 0 or a Windows error (2 when kOpen* finds no such mutex).
  uint32_t Open(const std::wstring& name, OpenMode mode);
  bool IsOpen() const;

  // Waits at most `timeout_ms` for ownership. On kFailed, `*error` (if given)
  // receives the Windows error.
  WaitResult Wait(uint32_t timeout_ms, uint32_t* error = nullptr);

  // Gives up one level of ownership held by the calling thread. 0, or 288
  // when the calling thread does not own the mutex.
  uint32_t Release();

  // Closes the handle. Ownership still held stays with the thread on Windows;
  // on POSIX it stays in the in-process table.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veloxa::platform
