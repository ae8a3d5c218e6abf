/*
 * Answers the same questions through Win32 calls. The two functions that return text of unknown
 * length retry with a larger buffer until it fits.
 */
#include <windows.h>

#include <vector>

#include "platform/system.h"

namespace veloxa::platform {

uint32_t CurrentProcessId() {
  return ::GetCurrentProcessId();
}

uint32_t CurrentThreadId() {
  return ::GetCurrentThreadId();
}

uint64_t TickCount() {
  return ::GetTickCount64();
}

Date CurrentUtcDate() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  return Date{now.wYear, now.wMonth, now.wDay};
}

OsVersion GetOsVersion() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // From Windows 8.1 on, the answer depends on the versions the program's manifest declares.
  if (!::GetVersionExW(&info)) return OsVersion{0, 0};
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion};
}

std::wstring ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(/*hModule=*/nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    // A path that does not fit is cut and the full buffer size returned, so equality means retry:
    // 260, 520, 1040 and so on.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring GetEnvironmentValue(const std::wstring& name) {
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    // Here a short buffer returns the size needed, zero included: a value of 300 characters asks
    // for 301. Looping covers a value that grows between calls.
    buffer.resize(length);
  }
}

void SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
  ::SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
}

void SleepMilliseconds(uint32_t ms) {
  ::Sleep(ms);
}

}  // namespace veloxa::platform
