/*
 * Runs regsvr32 for tests and counts the TCP connections made to a loopback port. A
 * ScopedRegistration registers its module on construction and unregisters it on destruction, both
 * through RunRegsvr32. A ConnectionCounter shares its socket, counter and stop flag with one
 * background thread, which its destructor wakes and joins before closing the socket.
 */
#include "win_test_support.h"

#include <winsock2.h>

#include <stdexcept>
#include <utility>

#include "platform/process.h"
#include "platform/text.h"

namespace veloxa::testing {

std::wstring WindowsPath(const char* unix_path) {
  // "/build/a.dll" becomes "Z:\build\a.dll".
  std::wstring path = L"Z:" + platform::Utf8ToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

uint32_t RunRegsvr32(const std::wstring& dll, bool unregister) {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  std::vector<std::wstring> arguments = {L"/s"};
  if (unregister) arguments.push_back(L"/u");
  arguments.push_back(dll);
  platform::ChildProcess regsvr32;
  if (regsvr32.Start(std::wstring(system) + L"\\regsvr32.exe", arguments) != 0) return 1001;
  // Stays the result only if Wait succeeds without storing a code.
  uint32_t exit_code = 1002;
  if (!regsvr32.Wait(60000, &exit_code)) {
    regsvr32.Kill();
    return 1003;
  }
  return exit_code;
}

// dll_ is declared before result_, so it is already set when RunRegsvr32 reads it; the parameter
// has been moved from by then.
ScopedRegistration::ScopedRegistration(std::wstring dll)
    : dll_(std::move(dll)), result_(RunRegsvr32(dll_, false)) {}

ScopedRegistration::~ScopedRegistration() {
  RunRegsvr32(dll_, true);
}

ConnectionCounter::ConnectionCounter() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  listener_ = listener;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const SOCKET connection = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
      // Tested after accept, which blocks, so the connection that wakes the thread is closed
      // uncounted.
      if (stopping_) {
        if (connection != INVALID_SOCKET) ::closesocket(connection);
        return;
      }
      if (connection == INVALID_SOCKET) continue;
      ++connections_;
      ::closesocket(connection);
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  // Must precede the connect: otherwise the thread could count the waker, block in accept again
  // and never be joined.
  stopping_ = true;
  // Wake the acceptor with one last connection of our own.
  const SOCKET waker = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  ::connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::closesocket(waker);
  acceptor_.join();
  ::closesocket(static_cast<SOCKET>(listener_));
  ::WSACleanup();
}

}  // namespace veloxa::testing
