// What a file looks like from the outside: its size, when it was last
// written and changed, and which file it is, as far as the system tells
// without opening the file. Two equal stamps taken at
// different moments mean, with the caveat below, that nobody wrote the file
// in between, which lets a reader skip reading and hashing it.
//
// Times are in 100-nanosecond units since 1601-01-01 UTC on both builds
// (Windows FILETIME), so stamps and FileTimeNow() compare directly. A file
// written again within the file system's time granularity of a stamp may keep
// that stamp: a caller trusts a stamp only when the file's times lie clearly
// before the moment the stamp was taken.
#pragma once

#include <cstdint>
#include <string>

namespace veloxa::platform {

struct FileStamp {
  uint64_t size = 0;
  int64_t last_write = 0;  // last write of the bytes
  // The last change of the file's bytes or its description, which no
  // program can set back (POSIX ctime); 0 on Windows, where it takes an open
  // handle.
  int64_t change = 0;
  // What tells this file from another one put at its path: device and inode
  // on POSIX; on Windows its creation time (the volume serial number and
  // file index also take an open handle, and cost many times more).
  uint64_t identity[2] = {};

  bool operator==(const FileStamp& other) const {
    return size == other.size && last_write == other.last_write && change == other.change &&
           identity[0] == other.identity[0] && identity[1] == other.identity[1];
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file at `path`. 0 or a Windows error number (2 missing).
// Takes no lock and keeps no one out: others may open the file exclusively
// meanwhile.
uint32_t GetFileStamp(const std::wstring& path, FileStamp* stamp);

// The current time in the unit of FileStamp.
int64_t FileTimeNow();

}  // namespace veloxa::platform
