// Downloads of lists (see list_downloads.h and filter_files.h).
#include "lists/list_downloads.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lists/filter_files.h"
#include "lists/list_files.h"
#include "persistence/plugin_settings.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

// The set drops an exact repeat only: one file name queued with two addresses makes two entries,
// downloaded one after the other.
void DownloadQueue::Add(const std::wstring& file_name, const std::wstring& address) {
  std::lock_guard<std::mutex> lock(lock_);
  queued_.emplace(file_name, address);
}

// The empty check, the copy and the removal share one hold of the lock, so two threads never take
// the same entry. When the queue is empty, *next is left as it was.
bool DownloadQueue::TakeFirst(std::pair<std::wstring, std::wstring>* next) {
  std::lock_guard<std::mutex> lock(lock_);
  if (queued_.empty()) return false;
  *next = *queued_.begin();
  queued_.erase(queued_.begin());
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> DownloadQueue::List() {
  std::lock_guard<std::mutex> lock(lock_);
  return {queued_.begin(), queued_.end()};
}

bool IsDownloadTemporaryName(const std::wstring& name) {
  const std::wstring lower = platform::AsciiLower(name);
  // The bounds are the three-character prefix, one to four digits and the four characters of
  // ".tmp": "vx_1.tmp" has 8, "vx_1a2b.tmp" has 11. The lower bound also keeps the digit range
  // below from running backwards.
  if (lower.size() < 8 || lower.size() > 11 || !EndsWith(lower, L".tmp") ||
      (lower.compare(0, 3, L"vx_") != 0 && lower.compare(0, 3, L"vxd") != 0)) {
    return false;
  }
  return std::all_of(lower.begin() + 3, lower.end() - 4, IsHexDigit);
}

bool FilterFiles::DownloadFilterFile(const std::wstring& address, const std::wstring& file_name,
                                     CPluginSettings* settings) {
  if (!IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  const std::wstring temp_path = settings->GetTempFileName(L"vx_");
  // Without a cache folder the name is the data folder itself (reported).
  if (temp_path.empty() || temp_path == settings->GetDataPath()) return false;

  // The download runs before the filter file lock is taken, so a slow server does not keep other
  // processes waiting for the list's mutex.
  const uint32_t result =
      platform::DownloadUrlToFile(address, temp_path, {}, platform::kFilterListLimits);
  if (result != platform::kDownloadOk) {
    ReportFilterError(result, FILTER_ERROR_DOWNLOAD,
                      L"Filter::Unable to download file: " + file_name);
    platform::RemoveFile(temp_path);
    return false;
  }

  bool moved = false;
  bool replaced = false;
  {
    // Held for the move or the copy, so that no reader taking the same lock meets the file during
    // the swap. If the mutex is not owned, both flags stay false and the temporary file is removed
    // below.
    FilterFileLock lock(file_name);
    if (lock.IsLocked()) {
      const std::wstring target = settings->GetDataPath(file_name);
      const uint32_t move_error = platform::MoveFileReplacing(temp_path, target);
      if (move_error == platform::kErrorNotSameDevice) {
        // Copied beside the list first and then swapped in, so that the list
        // is never half old and half new, even when the process ends midway.
        std::string bytes;
        uint32_t copy_error = platform::ReadWholeFile(temp_path, &bytes);
        if (copy_error == platform::kErrorSuccess) {
          copy_error = platform::ReplaceFileContents(target, bytes);
        }
        if (copy_error != platform::kErrorSuccess) {
          ReportFilterError(copy_error, FILTER_ERROR_COPY,
                            L"Filter::Unable to copy file:" + file_name);
        }
        // Only `replaced` is set here: a copy leaves the temporary file in place, so `moved` must
        // stay false for the removal below.
        replaced = copy_error == platform::kErrorSuccess;
      } else if (move_error != platform::kErrorSuccess) {
        ReportFilterError(move_error, FILTER_ERROR_REPLACE,
                          L"Filter::Unable to replace file:" + file_name);
      } else {
        moved = replaced = true;
      }
    }
  }
  if (!moved) platform::RemoveFile(temp_path);
  return replaced;
}

void FilterFiles::AddPendingDownload(const std::wstring& file_name, const std::wstring& address) {
  pending_downloads_.Add(file_name, address);
}

bool FilterFiles::DownloadNextPendingFilter() {
  std::pair<std::wstring, std::wstring> next;
  // The entry leaves the queue before the download starts, and the queue's lock is free meanwhile,
  // so other threads can go on adding lists.
  if (!pending_downloads_.TakeFirst(&next)) return false;
  const auto& [file_name, address] = next;
  if (file_name.empty()) return false;
  CPluginSettings* settings = Settings();
  if (!DownloadFilterFile(address, file_name, settings)) return false;
  // Raised only after the new file is in place and its lock given up, so a tab that reloads on the
  // change reads the new list.
  settings->IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> FilterFiles::GetPendingDownloads() {
  return pending_downloads_.List();
}

}  // namespace veloxa
