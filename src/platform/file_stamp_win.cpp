/*
 * Builds a file's stamp from its attributes and reads the system clock, joining the 32-bit halves
 * Windows returns into 64-bit numbers.
 */
#include <windows.h>

#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/win_owners.h"  // LastWindowsError

namespace veloxa::platform {
namespace {

int64_t ToFileTime(DWORD high, DWORD low) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined;
  // high 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

uint32_t GetFileStamp(const std::wstring& path, FileStamp* stamp) {
  // One call that reads the directory entry: no handle is opened, so no share
  // mode is involved.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return LastWindowsError();
  }
  // Both error returns come before the reset below, so a failed call leaves the caller's stamp as
  // it was.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kErrorAccessDenied;
  *stamp = FileStamp();
  stamp->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp->last_write =
      ToFileTime(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  stamp->identity[0] = static_cast<uint64_t>(
      ToFileTime(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime));
  return kErrorSuccess;
}

int64_t FileTimeNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ToFileTime(now.dwHighDateTime, now.dwLowDateTime);
}

}  // namespace veloxa::platform
