/*
 * Builds a file's stamp from one stat() call and reads the current time, both converted to the
 * same 100-nanosecond scale.
 */
#include <sys/stat.h>
#include <time.h>

#include "platform/file_stamp.h"
#include "platform/posix_util.h"

namespace veloxa::platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;

int64_t ToFileTime(const struct timespec& time) {
  // Shifts the epoch first, then scales: 1970-01-01 plus 250 ns gives 116444736000000002, the last
  // 50 ns being cut off.
  return (static_cast<int64_t>(time.tv_sec) + kEpochDifference) * 10000000 + time.tv_nsec / 100;
}

}  // namespace

uint32_t GetFileStamp(const std::wstring& path, FileStamp* stamp) {
  struct stat info {};
  if (::stat(NativePath(path).c_str(), &info) != 0) return LastErrno();
  // Folders, devices and pipes are refused before `*stamp` is touched.
  if (!S_ISREG(info.st_mode)) return kErrorAccessDenied;
  stamp->size = static_cast<uint64_t>(info.st_size);
  stamp->last_write = ToFileTime(info.st_mtim);
  stamp->change = ToFileTime(info.st_ctim);
  stamp->identity[0] = static_cast<uint64_t>(info.st_dev);
  stamp->identity[1] = static_cast<uint64_t>(info.st_ino);
  return kErrorSuccess;
}

int64_t FileTimeNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ToFileTime(now);
}

}  // namespace veloxa::platform
