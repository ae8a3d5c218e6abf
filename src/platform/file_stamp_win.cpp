#include <windows.h>

#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/win_handle.h"

namespace veloxa::platform {
namespace {

int64_t ToFileTime(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

uint32_t GetFileStamp(const std::wstring& path, FileStamp* stamp) {
  // Opened for its attributes only, which no share mode refuses and which
  // keeps nobody from opening the file exclusively.
  UniqueKernelHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
      /*hTemplateFile=*/nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return LastWindowsError();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return LastWindowsError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kErrorAccessDenied;
  FILE_BASIC_INFO basic{};
  const bool has_change =
      ::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)) != FALSE;
  stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->last_write =
      ToFileTime(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  stamp->change = has_change ? basic.ChangeTime.QuadPart : 0;
  stamp->volume = info.dwVolumeSerialNumber;
  stamp->file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return kErrorSuccess;
}

int64_t FileTimeNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ToFileTime(now.dwHighDateTime, now.dwLowDateTime);
}

}  // namespace veloxa::platform
