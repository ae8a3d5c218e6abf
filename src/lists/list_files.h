// The list files themselves: the names a list's file may have, the lock that
// every read, write or replacement of a filter file holds, and the reports
// of what went wrong with one (FilterFiles reads, creates and names them).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "persistence/plugin_mutex.h"

namespace veloxa {

// The filter file lock of one file: the cross-process mutex "FilterFile" +
// file name, then the one process-wide lock of all filter files. The
// process-wide lock is entered even when the mutex is not owned; the caller
// works on the file only when IsLocked(). Released in reverse: the
// process-wide lock first, then the mutex.
class FilterFileLock {
 public:
  explicit FilterFileLock(const std::wstring& file_name);

  bool IsLocked() const { return mutex_.IsLocked(); }

 private:
  CPluginMutex mutex_;
  std::lock_guard<std::recursive_mutex> section_;
};

// Reports a failure of the filter files (area PLUGIN_ERROR_FILTER): the
// Windows error number `error`, the filter files' `code` and `description`.
void ReportFilterError(uint32_t error, int32_t code, const std::wstring& description);

// Reports a list's file name that FilterFiles::IsValidFileName refuses
// (code 8).
void ReportInvalidFileName(const std::wstring& file_name);

// True iff `text` ends with `ending` (case counts).
bool EndsWith(const std::wstring& text, std::wstring_view ending);

}  // namespace veloxa
