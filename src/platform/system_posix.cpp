/*
 * Answers questions about the process and the system through POSIX calls, the C++ clocks and
 * Linux's /proc. The functions are independent of one another; the environment block is the only
 * state that two of them share.
 */
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/posix_util.h"
#include "platform/system.h"

namespace veloxa::platform {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

uint32_t CurrentThreadId() {
  // The kernel's thread id, which differs from the pthread_t that pthread_self gives.
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

uint64_t TickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Date CurrentUtcDate() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  return Date{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

OsVersion GetOsVersion() {
  utsname names{};
  OsVersion version{0, 0};
  if (::uname(&names) == 0) {
    unsigned major = 0, minor = 0;
    // "5.15.0-generic" gives 5 and 15; a release with only one number keeps minor 0.
    if (std::sscanf(names.release, "%u.%u", &major, &minor) >= 1) version = {major, minor};
  }
  return version;
}

std::wstring ExecutablePath() {
  char buffer[4096];
  // readlink writes no terminating zero, so the returned length bounds the text.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::wstring();
  return Utf8ToWide(std::string_view(buffer, static_cast<size_t>(length)));
}

std::wstring GetEnvironmentValue(const std::wstring& name) {
  const char* value = std::getenv(NativePath(name).c_str());
  return value ? Utf8ToWide(value) : std::wstring();
}

void SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
  if (value.empty()) {
    ::unsetenv(NativePath(name).c_str());
  } else {
    ::setenv(NativePath(name).c_str(), NativePath(value).c_str(), 1);
  }
}

void SleepMilliseconds(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace veloxa::platform
