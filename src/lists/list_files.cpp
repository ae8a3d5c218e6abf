// The list files (see list_files.h and filter_files.h). The name of a
// subscribed list's file comes from the account server (the last segment of
// the list's address), so it is checked before any path is made of it: only a
// file directly inside the data folder is read or written.
#include "lists/list_files.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "filter/default_list.h"
#include "filter/list_text.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// The comment header of a new personal filter file.
constexpr char kPersonalFileHeader[] =
    "[Veloxa - personal filters]\r\n"
    "!\r\n"
    "! In this file you can enter your own filters.\r\n"
    "! Any updates to this file\r\n"
    "! will take effect the next time a new tab or window is opened in\r\n"
    "! Internet Explorer.\r\n"
    "!\r\n"
    "! To define filters you should use the adblockplus format, described on:\r\n"
    "! https://adblockplus.org/filters\r\n"
    "!\r\n"
    "! File encoding: ANSI\r\n"
    "!\r\n"
    "!-------------------------Ad blocking rules--------------------------!\r\n";

constexpr size_t kMaxFileNameLength = 200;

// The one process-wide lock of all filter files; never destroyed, so threads
// still running at process exit can use it.
std::recursive_mutex& FilterFileSection() {
  static std::recursive_mutex* section = new std::recursive_mutex;
  return *section;
}

// True iff Windows refuses `c` in a file name or takes it as a separator.
bool IsForbiddenInFileName(wchar_t c) {
  return c < 0x20 || c == 0x7F ||
         std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos;
}

// True iff `stem` (a name up to its first ".", trailing blanks ignored as
// Windows ignores them) names a Windows device.
bool IsDeviceName(std::wstring stem) {
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  const std::wstring lower = platform::AsciiLower(stem);
  for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$", L"clock$"}) {
    if (lower == device) return true;
  }
  // COM and LPT ports also answer to the superscript digits 1 to 3.
  return lower.size() == 4 &&
         (lower.compare(0, 3, L"com") == 0 || lower.compare(0, 3, L"lpt") == 0) &&
         ((lower[3] >= L'0' && lower[3] <= L'9') || lower[3] == L'\u00b9' ||
          lower[3] == L'\u00b2' || lower[3] == L'\u00b3');
}

// True iff `file_name` has no character that Windows refuses in a name or
// takes as a separator, and cannot name anything but a file directly inside
// the folder it is appended to (see FilterFiles::IsValidFileName).
bool IsPlainFileName(const std::wstring& file_name) {
  if (file_name.empty() || file_name.size() > kMaxFileNameLength) return false;
  if (std::any_of(file_name.begin(), file_name.end(), IsForbiddenInFileName)) return false;
  // Windows drops trailing dots and blanks from a name, which also covers "."
  // and "..".
  if (file_name.back() == L'.' || file_name.back() == L' ') return false;
  return !IsDeviceName(file_name.substr(0, file_name.find(L'.')));
}

// The files the module keeps in the data folder besides the filter lists. A
// list named after one of them, or after one of their companions (a name that
// starts with it and a "."), would replace it.
constexpr const wchar_t* kOwnFileNames[] = {
    L"settings.ini",
    L"settings_tab.ini",
    L"settings_whitelist.ini",
    L"dictionary_w.ini",
    L"dictionary.ini",  // an older dictionary, deleted when found
    FilterFiles::kPersonalFileName,
    FilterFiles::kStampTableName,
};

// The endings of the module's companion files: the temporary files that
// writes go through, the copies of damaged files, and the compiled lists
// ("filters-<key>.vxc") with the stamp table ("filters.vxs").
constexpr const wchar_t* kOwnEndings[] = {L".tmp", L".damaged", L".vxc", L".vxs"};

// A name as Windows compares names: upper and lower case alike, and the two
// letters outside ASCII whose capital is an ASCII letter (dotless i, long s)
// taken as that letter.
std::wstring FoldFileName(const std::wstring& file_name) {
  std::wstring folded = platform::AsciiLower(file_name);
  for (wchar_t& c : folded) {
    if (c == L'\u0131') c = L'i';
    if (c == L'\u017f') c = L's';
  }
  return folded;
}

// True iff `folded` (FoldFileName) has the form of a short 8.3 name with a
// "~", which Windows may have given to any file of the folder: at most eight
// characters, a "~" among them, and at most one "." followed by at most three.
bool MayBeShortAlias(const std::wstring& folded) {
  const size_t dot = folded.find(L'.');
  const std::wstring base = folded.substr(0, dot);
  if (base.empty() || base.size() > 8 || base.find(L'~') == std::wstring::npos) return false;
  if (dot == std::wstring::npos) return true;
  const std::wstring extension = folded.substr(dot + 1);
  return extension.size() <= 3 && extension.find(L'.') == std::wstring::npos;
}

// True iff a list named `file_name` could stand for one of the module's own
// files of the data folder or their companions, in any spelling Windows
// accepts for them.
bool IsOwnFileName(const std::wstring& file_name) {
  const std::wstring folded = FoldFileName(file_name);
  for (const wchar_t* own : kOwnFileNames) {
    const std::wstring_view name(own);
    if (folded.compare(0, name.size(), name) == 0 &&
        (folded.size() == name.size() || folded[name.size()] == L'.')) {
      return true;
    }
  }
  for (const wchar_t* ending : kOwnEndings) {
    if (EndsWith(folded, ending)) return true;
  }
  return MayBeShortAlias(folded);
}

}  // namespace

FilterFileLock::FilterFileLock(const std::wstring& file_name)
    : mutex_(PLUGIN_MUTEX_FILTER_FILE + file_name, PLUGIN_MUTEX_BASE_FILTER_FILE),
      section_(FilterFileSection()) {}

void ReportFilterError(uint32_t error, int32_t code, const std::wstring& description) {
  ReportError(error, PLUGIN_ERROR_FILTER, code, description, false);
}

void ReportInvalidFileName(const std::wstring& file_name) {
  ReportFilterError(platform::kErrorInvalidName, FILTER_ERROR_INVALID_NAME,
                    L"Filter::Invalid file name:" + file_name);
}

bool EndsWith(const std::wstring& text, std::wstring_view ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::wstring FilterFiles::FilterFileText(std::string bytes) {
  // Converted in one piece, so characters of multi-byte code pages are never
  // split.
  return ListText(bytes);
}

std::wstring FilterFiles::GetFileName(const std::wstring& address) {
  const size_t slash = address.rfind(L'/');
  return slash == std::wstring::npos ? address : address.substr(slash + 1);
}

bool FilterFiles::IsValidFileName(const std::wstring& file_name) {
  return IsPlainFileName(file_name) && !IsOwnFileName(file_name);
}

bool FilterFiles::ParseFilters(CPluginFilter* filter, const std::wstring& file_name,
                               const std::wstring& address) {
  std::string bytes;
  if (!ReadFilterFile(file_name, address, &bytes)) return false;
  filter->ParseFilterBytes(bytes, file_name);
  return true;
}

bool FilterFiles::ReadFilterFile(const std::wstring& file_name, const std::wstring& address,
                                 std::string* bytes, platform::FileStamp* stamp) {
  // The personal file is the one file of the module's own that is read as
  // filters; no list may be named after it.
  const bool personal = address.empty() && file_name == kPersonalFileName;
  if (!personal && !IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  FilterFileLock lock(file_name);
  if (!lock.IsLocked()) return false;

  const std::wstring path = Settings()->GetDataPath(file_name);
  if (stamp != nullptr && platform::GetFileStamp(path, stamp) != platform::kErrorSuccess) {
    *stamp = platform::FileStamp();
  }
  platform::ExclusiveFile file;
  const uint32_t open_error = file.Open(path, platform::ExclusiveFile::Access::kRead);
  if (open_error == platform::kErrorFileNotFound) {
    if (!address.empty()) {
      AddPendingDownload(file_name, address);
    } else if (personal) {
      platform::WriteWholeFile(path, kPersonalFileHeader);
    }
    return false;
  }
  if (open_error != platform::kErrorSuccess) {
    ReportFilterError(open_error, FILTER_ERROR_READ,
                      L"Filter::ParseFilters - Open file:" + file_name);
    return false;
  }
  const uint32_t read_error = file.ReadAll(bytes);
  file.Close();
  if (read_error != platform::kErrorSuccess) {
    ReportFilterError(read_error, FILTER_ERROR_READ, L"Filter::ParseFilters - Read");
    return false;
  }
  return true;
}

void FilterFiles::Create(CPluginSettings* settings) {
  bool written = false;
  {
    FilterFileLock lock(kDefaultFileName);
    if (!lock.IsLocked()) return;
    const std::wstring path = settings->GetDataPath(kDefaultFileName);
    {
      platform::ExclusiveFile existing;
      if (existing.Open(path, platform::ExclusiveFile::Access::kRead) == platform::kErrorSuccess) {
        return;
      }
    }
    platform::ExclusiveFile file;
    const uint32_t create_error = file.Open(path, platform::ExclusiveFile::Access::kWrite);
    if (create_error != platform::kErrorSuccess) {
      ReportFilterError(create_error, FILTER_ERROR_CREATE, L"Filter::Create - CreateFile");
      return;
    }
    const uint32_t write_error = file.Rewrite(DefaultFilterList());
    if (write_error != platform::kErrorSuccess) {
      ReportFilterError(write_error, FILTER_ERROR_WRITE, L"Filter::Create - WriteFile");
    }
    written = write_error == platform::kErrorSuccess;
  }
  // The settings file has its own mutex, taken after the filter file lock is
  // given up: no named mutex is waited for while an in-process lock is held.
  if (written) {
    settings->SetFilterVersion(DefaultFilterListUrl(), 1);
    settings->Write();
  }
}

}  // namespace veloxa
