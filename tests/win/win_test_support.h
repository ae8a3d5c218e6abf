// Helpers of the tests that run the module under Windows (wine64).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace veloxa::testing {

// A Unix path of the build (as CMake passes it) as a Windows path (drive Z:).
std::wstring WindowsPath(const char* unix_path);

// Runs the system's regsvr32 silently on `dll` (a Windows path), registering
// or, with `unregister`, unregistering it. Its exit code (0: success), or a
// number above 1000 when it could not be run.
uint32_t RunRegsvr32(const std::wstring& dll, bool unregister);

// Registers a module with regsvr32 for its lifetime.
class ScopedRegistration {
 public:
  explicit ScopedRegistration(std::wstring dll);
  ~ScopedRegistration();
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

  // regsvr32's exit code of the registration.
  uint32_t result() const { return result_; }

 private:
  std::wstring dll_;
  uint32_t result_;
};

// A TCP listener on 127.0.0.1 that accepts connections, counts them and closes
// them at once: it tells whether a client connected at all (an https request
// that was not refused before it reached the network).
class ConnectionCounter {
 public:
  ConnectionCounter();
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  uintptr_t listener_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace veloxa::testing
