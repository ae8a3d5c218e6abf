// Facts about the running process and system.
#pragma once

#include <cstdint>
#include <string>

namespace veloxa::platform {

uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

// Milliseconds since an arbitrary start, monotonic (GetTickCount64 on Windows).
uint64_t TickCount();

struct Date {
  int year;
  int month;  // 1-12
  int day;    // 1-31
};
// Today's date in UTC.
Date CurrentUtcDate();

struct OsVersion {
  uint32_t major;
  uint32_t minor;
};
// The operating system's version as Windows reports it (GetVersionEx); on
// POSIX the kernel release's first two numbers.
OsVersion GetOsVersion();

// Full path of the running program's executable file, or empty.
std::wstring ExecutablePath();

// The value of an environment variable, or empty when it is not set.
std::wstring GetEnvironmentValue(const std::wstring& name);
// Sets (or, with an empty value, removes) an environment variable of this
// process; children started afterwards inherit it.
void SetEnvironmentValue(const std::wstring& name, const std::wstring& value);

// Suspends the calling thread.
void SleepMilliseconds(uint32_t ms);

}  // namespace veloxa::platform
