// The filter files' object and the reload (see filter_files.h). The jobs it
// builds on have files of their own: the list files, their names and lock
// (list_files.h), the stamp table (stamp_table.h), the compiled filter cache
// (compiled_cache.h), the downloads (list_downloads.h) and the stages of one
// load (list_load.h).
#include "lists/filter_files.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "filter/filter_manager.h"
#include "lists/compiled_cache.h"
#include "lists/list_downloads.h"
#include "lists/list_files.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace veloxa {
namespace {

// Removes the files of `folder` that `is_ours` accepts and that were last
// written `age` or longer before `now`.
template <typename IsOurs>
void RemoveOldFiles(const std::wstring& folder, int64_t now, int64_t age, IsOurs is_ours) {
  // The cache folder is shared with other programs: a failure to list it or
  // a name that is no text in our encoding ends or skips quietly.
  std::error_code error;
  std::filesystem::directory_iterator entry(std::filesystem::path(folder), error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::wstring name;
    try {
      name = entry->path().filename().wstring();
    } catch (const std::exception&) {
      continue;
    }
    if (!is_ours(name)) continue;
    const std::wstring path = folder + platform::kPathSeparator + name;
    platform::FileStamp stamp;
    if (platform::GetFileStamp(path, &stamp) == platform::kErrorSuccess && stamp.last_write != 0 &&
        now - stamp.last_write >= age) {
      platform::RemoveFile(path);
    }
  }
}

}  // namespace

FilterFiles::FilterFiles(CPluginFilterManager* manager, CPluginSettings* settings)
    : manager_(manager), settings_(settings) {}

FilterFiles* FilterFiles::GetInstance() {
  // Lives until the process ends.
  static FilterFiles* instance =
      new FilterFiles(CPluginFilterManager::GetInstance(), CPluginSettings::GetInstance());
  return instance;
}

CPluginFilterManager* FilterFiles::Manager() const {
  return manager_;
}

CPluginSettings* FilterFiles::Settings() const {
  return settings_;
}

void FilterFiles::RemoveStaleTemporaries(const FileList& file_list) {
  const int64_t now = platform::FileTimeNow();
  std::wstring data_folder = Settings()->GetDataPath();
  if (!data_folder.empty()) data_folder.pop_back();  // the separator
  RemoveOldFiles(data_folder, now, kStaleTemporaryAge, [&file_list](const std::wstring& name) {
    if (!EndsWith(name, L".tmp")) return false;
    const std::wstring written = name.substr(0, name.size() - 4);
    if (IsCompiledFileName(written) || written == kStampTableName) return true;
    return std::any_of(file_list.begin(), file_list.end(),
                       [&written](const auto& list) { return list.first == written; });
  });
  // Without a cache folder nothing was downloaded (and GetTempPath reports).
  std::wstring cache_folder;
  platform::CacheFolderSource source = platform::CacheFolderSource::kShell;
  if (platform::GetBrowserCacheFolder(&cache_folder, &source) == platform::kErrorSuccess) {
    RemoveOldFiles(cache_folder, now, kStaleTemporaryAge, IsDownloadTemporaryName);
  }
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
  if (settings->IsMainProcess()) RemoveStaleTemporaries(files);
  // Built on the side, taking no lock that a request check takes: requests
  // are answered by the engine in use until the new one is swapped in.
  Manager()->SetFilter(LoadFilterFiles(files));
}

}  // namespace veloxa
