// Filter files (see filter_files.h). The name of a subscribed list's file
// comes from the account server (the last segment of the list's address), so
// it is checked before any path is made of it: only a file directly inside the
// data folder is read or written.
#include "lists/filter_files.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "filter/default_list.h"
#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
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

// The address the default list is subscribed under (the settings' default
// filter-list map holds the same).
std::wstring DefaultListAddress() {
  return std::wstring(L"http://") + config::kProductWebHost + L"/download/filterlists/" +
         FilterFiles::kDefaultFileName;
}

// The one process-wide lock of all filter files; never destroyed, so threads
// still running at process exit can use it.
std::recursive_mutex& FilterFileSection() {
  static std::recursive_mutex* section = new std::recursive_mutex;
  return *section;
}

// The filter file lock of one file. The process-wide lock is entered even when
// the mutex is not owned; the caller works on the file only when IsLocked().
// Released in reverse: the process-wide lock first, then the mutex.
class FilterFileLock {
 public:
  explicit FilterFileLock(const std::wstring& file_name)
      : mutex_(PLUGIN_MUTEX_FILTER_FILE + file_name, PLUGIN_MUTEX_BASE_FILTER_FILE),
        section_(FilterFileSection()) {}

  bool IsLocked() const { return mutex_.IsLocked(); }

 private:
  CPluginMutex mutex_;
  std::lock_guard<std::recursive_mutex> section_;
};

void ReportFilterError(uint32_t error, int32_t code, const std::wstring& description) {
  ReportError(error, PLUGIN_ERROR_FILTER, code, description, false);
}

void ReportInvalidFileName(const std::wstring& file_name) {
  ReportFilterError(platform::kErrorInvalidName, 8, L"Filter::Invalid file name:" + file_name);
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
  if (lower == L"con" || lower == L"prn" || lower == L"aux" || lower == L"nul") return true;
  return lower.size() == 4 &&
         (lower.compare(0, 3, L"com") == 0 || lower.compare(0, 3, L"lpt") == 0) &&
         lower[3] >= L'0' && lower[3] <= L'9';
}

}  // namespace

// ---- FilterFiles --------------------------------------------------------------

FilterFiles::FilterFiles(CPluginFilterManager* manager, CPluginSettings* settings)
    : manager_(manager), settings_(settings) {}

FilterFiles* FilterFiles::GetInstance() {
  static FilterFiles* instance = new FilterFiles;  // lives until the process ends
  return instance;
}

CPluginFilterManager* FilterFiles::Manager() const {
  return manager_ != nullptr ? manager_ : CPluginFilterManager::GetInstance();
}

CPluginSettings* FilterFiles::Settings() const {
  return settings_ != nullptr ? settings_ : CPluginSettings::GetInstance();
}

std::wstring FilterFiles::FilterFileText(std::string bytes) {
  // Converted in one piece, so characters of multi-byte code pages are never
  // split. Zero bytes, which no text line holds, are dropped rather than
  // ending the text.
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  return platform::AnsiToWide(bytes);
}

std::wstring FilterFiles::GetFileName(const std::wstring& address) {
  const size_t slash = address.rfind(L'/');
  return slash == std::wstring::npos ? address : address.substr(slash + 1);
}

bool FilterFiles::IsValidFileName(const std::wstring& file_name) {
  if (file_name.empty() || file_name.size() > kMaxFileNameLength) return false;
  if (std::any_of(file_name.begin(), file_name.end(), IsForbiddenInFileName)) return false;
  // Windows drops trailing dots and blanks from a name, which also covers "."
  // and "..".
  if (file_name.back() == L'.' || file_name.back() == L' ') return false;
  return !IsDeviceName(file_name.substr(0, file_name.find(L'.')));
}

namespace {}  // namespace

bool FilterFiles::ListsKey(const std::vector<std::pair<std::wstring, std::string>>& lists,
                           CPluginFilter::CompiledKey* key) {
  std::string named =
      "veloxa filter lists " + std::to_string(CPluginFilter::kCompiledFormatVersion);
  for (const auto& [file_name, bytes] : lists) {
    platform::Sha256Digest digest{};
    if (platform::ComputeSha256(bytes, &digest) != platform::kErrorSuccess) return false;
    named += '\n' + platform::WideToUtf8(file_name) + '\0' + std::to_string(bytes.size()) + '\0';
    named.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return platform::ComputeSha256(named, key) == platform::kErrorSuccess;
}

namespace {

// An engine answering from the compiled file at `path`, or null when the file
// is missing or fails a check.
std::unique_ptr<CPluginFilter> MapCompiled(const std::wstring& path,
                                           const CPluginFilter::CompiledKey& key) {
  auto mapped = std::make_shared<platform::MappedFile>();
  if (mapped->Open(path) != platform::kErrorSuccess) return nullptr;
  const uint8_t* data = mapped->data();
  const size_t size = mapped->size();
  return CPluginFilter::LoadCompiled(std::move(mapped), data, size, key, nullptr);
}

}  // namespace

std::wstring FilterFiles::CompiledFileName(const CPluginFilter::CompiledKey& key) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"filters-";
  for (size_t i = 0; i < 8; ++i) {
    name += kDigits[key[i] >> 4];
    name += kDigits[key[i] & 15];
  }
  return name + L".vxc";
}

std::unique_ptr<CPluginFilter> FilterFiles::LoadFilterFiles(const FileList& file_list) {
  std::vector<std::pair<std::wstring, std::string>> lists;
  const auto read = [&](const std::wstring& file_name, const std::wstring& address) {
    std::string bytes;
    if (ReadFilterFile(file_name, address, &bytes)) lists.emplace_back(file_name, std::move(bytes));
  };
  for (const auto& [file_name, address] : file_list) read(file_name, address);
  read(kPersonalFileName, std::wstring());

  const auto parse = [&] {
    auto filter = std::make_unique<CPluginFilter>();
    for (const auto& [file_name, bytes] : lists) {
      filter->ParseFilterText(FilterFileText(bytes), file_name);
    }
    return filter;
  };
  CPluginFilter::CompiledKey key{};
  if (!use_compiled_ || !ListsKey(lists, &key)) return parse();

  // One process builds the compiled form of these lists, under the file's
  // mutex; the others wait for it and map what it wrote.
  const std::wstring name = CompiledFileName(key);
  const std::wstring path = Settings()->GetDataPath(name);
  CPluginMutex mutex(PLUGIN_MUTEX_FILTER_FILE + name, PLUGIN_MUTEX_BASE_FILTER_FILE);
  std::unique_ptr<CPluginFilter> filter;
  if (mutex.IsLocked()) filter = MapCompiled(path, key);
  if (!filter) {
    filter = parse();
    if (mutex.IsLocked()) {
      // Written beside its place and renamed over it, so that no reader ever
      // maps half a file; a file that failed its checks is replaced.
      const std::wstring temp = path + L".tmp";
      if (platform::WriteWholeFile(temp, filter->Compile(key), platform::WriteMode::kFlushed) ==
              platform::kErrorSuccess &&
          platform::MoveFileReplacing(temp, path, platform::WriteMode::kFlushed) ==
              platform::kErrorSuccess) {
        // Mapped like every other process's: its pages are shared, not ours.
        if (std::unique_ptr<CPluginFilter> mapped = MapCompiled(path, key)) {
          filter = std::move(mapped);
        }
      } else {
        platform::RemoveFile(temp);
      }
    }
  }
  mutex.Release();
  if (filter->IsCompiled()) RemoveOtherCompiledFiles(name);
  return filter;
}

void FilterFiles::RemoveOtherCompiledFiles(const std::wstring& keep) {
  // Compiled forms of other lists are stale. A process that still maps one
  // keeps its pages (POSIX) or keeps the file from being deleted (Windows,
  // where a later load tries again). Temporary files are another writer's.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(Settings()->GetDataPath()), error)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name != keep && name.size() > 12 && name.compare(0, 8, L"filters-") == 0 &&
        name.compare(name.size() - 4, 4, L".vxc") == 0) {
      platform::RemoveFile(Settings()->GetDataPath(name));
    }
  }
}

bool FilterFiles::ParseFilters(CPluginFilter* filter, const std::wstring& file_name,
                               const std::wstring& address) {
  std::string bytes;
  if (!ReadFilterFile(file_name, address, &bytes)) return false;
  filter->ParseFilterText(FilterFileText(std::move(bytes)), file_name);
  return true;
}

bool FilterFiles::ReadFilterFile(const std::wstring& file_name, const std::wstring& address,
                                 std::string* bytes) {
  if (!IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  FilterFileLock lock(file_name);
  if (!lock.IsLocked()) return false;

  const std::wstring path = Settings()->GetDataPath(file_name);
  platform::ExclusiveFile file;
  const uint32_t open_error = file.Open(path, platform::ExclusiveFile::Access::kRead);
  if (open_error == platform::kErrorFileNotFound) {
    if (!address.empty()) {
      AddPendingDownload(file_name, address);
    } else if (file_name == kPersonalFileName) {
      platform::WriteWholeFile(path, kPersonalFileHeader);
    }
    return false;
  }
  if (open_error != platform::kErrorSuccess) {
    ReportFilterError(open_error, 3, L"Filter::ParseFilters - Open file:" + file_name);
    return false;
  }
  const uint32_t read_error = file.ReadAll(bytes);
  file.Close();
  if (read_error != platform::kErrorSuccess) {
    ReportFilterError(read_error, 3, L"Filter::ParseFilters - Read");
    return false;
  }
  return true;
}

void FilterFiles::Create(CPluginSettings* settings) {
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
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
      ReportFilterError(create_error, 1, L"Filter::Create - CreateFile");
      return;
    }
    const uint32_t write_error = file.Rewrite(DefaultFilterList());
    if (write_error != platform::kErrorSuccess) {
      ReportFilterError(write_error, 5, L"Filter::Create - WriteFile");
    }
    written = write_error == platform::kErrorSuccess;
  }
  // The settings file has its own mutex, taken after the filter file lock is
  // given up: no named mutex is waited for while an in-process lock is held.
  if (written) {
    settings->SetFilterVersion(DefaultListAddress(), 1);
    settings->Write();
  }
}

bool FilterFiles::DownloadFilterFile(const std::wstring& address, const std::wstring& file_name,
                                     CPluginSettings* settings) {
  if (!IsValidFileName(file_name)) {
    ReportInvalidFileName(file_name);
    return false;
  }
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
  const std::wstring temp_path = settings->GetTempFileName(L"vx_");
  // Without a cache folder the name is the data folder itself (reported).
  if (temp_path.empty() || temp_path == settings->GetDataPath()) return false;

  const uint32_t result = platform::DownloadUrlToFile(address, temp_path);
  if (result != platform::kDownloadOk) {
    ReportFilterError(result, 2, L"Filter::Unable to download file: " + file_name);
    platform::RemoveFile(temp_path);
    return false;
  }

  bool moved = false;
  bool replaced = false;
  {
    FilterFileLock lock(file_name);
    if (lock.IsLocked()) {
      const std::wstring target = settings->GetDataPath(file_name);
      const uint32_t move_error = platform::MoveFileReplacing(temp_path, target);
      if (move_error == platform::kErrorNotSameDevice) {
        // Copied beside the list first and then swapped in, so that the list
        // is never half old and half new, even when the process ends midway.
        const std::wstring copy = target + L".tmp";
        uint32_t copy_error = platform::CopyFileReplacing(temp_path, copy);
        if (copy_error == platform::kErrorSuccess) {
          copy_error = platform::MoveFileReplacing(copy, target);
        }
        if (copy_error != platform::kErrorSuccess) {
          platform::RemoveFile(copy);
          ReportFilterError(copy_error, 7, L"Filter::Unable to copy file:" + file_name);
        }
        replaced = copy_error == platform::kErrorSuccess;
      } else if (move_error != platform::kErrorSuccess) {
        ReportFilterError(move_error, 4, L"Filter::Unable to replace file:" + file_name);
      } else {
        moved = replaced = true;
      }
    }
  }
  if (!moved) platform::RemoveFile(temp_path);
  return replaced;
}

void FilterFiles::ReloadFilters() {
  CPluginSettings* settings = Settings();
  if (settings->IsMainProcess()) Create(settings);

  FileList files;
  for (const auto& [address, version] : settings->GetFilterUrlList()) {
    const std::wstring file_name = GetFileName(address);
    if (!IsValidFileName(file_name)) {
      ReportInvalidFileName(file_name);
      continue;
    }
    files.emplace(file_name, address);
  }
  // Built outside the manager's filter lock: requests are answered by the old
  // engine meanwhile.
  Manager()->SetFilter(LoadFilterFiles(files));
}

void FilterFiles::AddPendingDownload(const std::wstring& file_name, const std::wstring& address) {
  std::lock_guard<std::mutex> lock(pending_lock_);
  pending_downloads_.emplace(file_name, address);
}

bool FilterFiles::DownloadNextPendingFilter() {
  std::pair<std::wstring, std::wstring> next;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    if (pending_downloads_.empty()) return false;
    next = *pending_downloads_.begin();
    pending_downloads_.erase(pending_downloads_.begin());
  }
  const auto& [file_name, address] = next;
  if (file_name.empty()) return false;
  CPluginSettings* settings = Settings();
  if (!DownloadFilterFile(address, file_name, settings)) return false;
  settings->IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> FilterFiles::GetPendingDownloads() {
  std::lock_guard<std::mutex> lock(pending_lock_);
  return {pending_downloads_.begin(), pending_downloads_.end()};
}

}  // namespace veloxa
