// The settings store proper: data folder, settings.ini, properties, filter
// lists and the process's main roles. The tab-shared and whitelist parts of
// CPluginSettings live in plugin_settings_tab.cpp and
// plugin_settings_whitelist.cpp.
#include "persistence/plugin_settings.h"

#include <string>

#include "build_config.h"
#include "persistence/plugin_mutex.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace veloxa {
namespace {

constexpr wchar_t kSettingsFileName[] = L"settings.ini";
constexpr wchar_t kTabFileName[] = L"settings_tab.ini";
constexpr wchar_t kWhitelistFileName[] = L"settings_whitelist.ini";
constexpr wchar_t kSectionSettings[] = L"Settings";
constexpr wchar_t kSectionFilters[] = L"Filters";

// Keys of older versions, removed when found.
constexpr const wchar_t* kObsoleteKeys[] = {L"pluginupdate", L"pluginerrors", L"pluginerrorcodes",
                                            L"pluginenabled", L"pluginid"};
constexpr wchar_t kObsoleteUserId[] = L"pluginid";

CPluginSettings* g_instance = nullptr;  // guarded by the settings lock

// The data folder: the per-user base, a separator, "Veloxa", a separator;
// created when missing.
std::wstring ComputeDataFolder() {
  std::wstring folder;
  if (const uint32_t error = platform::GetDataFolderBase(&folder)) {
    const int32_t code = platform::GetOsVersion().major >= 6 ? 6 : 7;
    ReportError(error, PLUGIN_ERROR_SYSTEM, code, L"Settings::GetDataPath failed", false);
    folder.clear();
  }
  if (!folder.empty() && folder.back() != platform::kPathSeparator) {
    folder += platform::kPathSeparator;
  }
  folder += L"Veloxa";
  const uint32_t error = platform::MakeFolder(folder);
  if (error != platform::kErrorSuccess && error != platform::kErrorAlreadyExists) {
    ReportError(error, PLUGIN_ERROR_SETTINGS, 3, L"Settings::CreateDirectory failed", false);
  }
  return folder + platform::kPathSeparator;
}

std::wstring DefaultFilterListUrl() {
  return std::wstring(L"http://") + config::kProductWebHost + L"/download/filterlists/easylist.txt";
}

}  // namespace

std::recursive_mutex& CPluginSettings::SettingsLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;  // lives until the process ends
  return *lock;
}

CPluginSettings* CPluginSettings::GetInstance() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  if (g_instance == nullptr) {
    g_instance = new CPluginSettings();
    // From now on error reports to be stored at once go into this object's
    // tab-shared file.
    SetErrorStore([](const std::wstring& key, const std::wstring& value) {
      GetInstance()->AddError(key, value);
    });
  }
  return g_instance;
}

bool CPluginSettings::HasInstance() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return g_instance != nullptr;
}

CPluginSettings::CPluginSettings()
    : data_folder_(ComputeDataFolder()),
      settings_file_(data_folder_ + kSettingsFileName, true),
      tab_file_(data_folder_ + kTabFileName, true),
      whitelist_file_(data_folder_ + kWhitelistFileName, true) {
  SetDefaults();
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    ClearTab();
    whitelist_.clear();
    pending_.clear();
  }
  bool exists = false;
  {
    CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
    if (mutex.IsLocked()) exists = settings_file_.Exists();
  }
  if (exists) {
    Read();
  } else {
    changed_ = true;
  }
  Write();
}

CPluginSettings::~CPluginSettings() = default;

// ---- Folders ---------------------------------------------------------------

std::wstring CPluginSettings::GetDataPath(const std::wstring& file_name) const {
  return data_folder_ + file_name;
}

std::wstring CPluginSettings::GetTempPath(const std::wstring& file_name) const {
  std::wstring folder;
  platform::CacheFolderSource source = platform::CacheFolderSource::kShell;
  if (const uint32_t error = platform::GetBrowserCacheFolder(&folder, &source)) {
    const int32_t code = source == platform::CacheFolderSource::kBrowser ? 4 : 10;
    ReportError(error, PLUGIN_ERROR_SYSTEM, code, L"Settings::GetTempPath failed", false);
    return std::wstring();
  }
  return folder + platform::kPathSeparator + file_name;
}

std::wstring CPluginSettings::GetTempFileName(const std::wstring& prefix) const {
  const std::wstring folder_with_separator = GetTempPath();
  std::wstring path;
  uint32_t error = platform::kErrorPathNotFound;
  if (!folder_with_separator.empty()) {
    const std::wstring folder = folder_with_separator.substr(0, folder_with_separator.size() - 1);
    error = platform::MakeTempFile(folder, prefix, &path);
  }
  if (error != platform::kErrorSuccess) {
    ReportError(error, PLUGIN_ERROR_SYSTEM, 5, L"Settings::GetTempFileName failed", false);
    return GetDataPath();
  }
  return path;
}

// ---- Properties --------------------------------------------------------------

bool CPluginSettings::Has(const std::wstring& key) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return properties_.count(key) != 0;
}

std::wstring CPluginSettings::GetString(const std::wstring& key,
                                        const std::wstring& default_value) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  const auto found = properties_.find(key);
  return found == properties_.end() ? default_value : found->second;
}

int32_t CPluginSettings::GetValue(const std::wstring& key, int32_t default_value) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  const auto found = properties_.find(key);
  return found == properties_.end() ? default_value : ParseIniNumber(found->second);
}

bool CPluginSettings::GetBool(const std::wstring& key, bool default_value) const {
  const std::wstring value = GetString(key);
  if (value == L"true") return true;
  if (value == L"false") return false;
  return default_value;
}

void CPluginSettings::SetString(const std::wstring& key, const std::wstring& value) {
  if (value.empty()) return;
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  auto found = properties_.find(key);
  if (found != properties_.end() && found->second == value) return;
  properties_[key] = value;
  changed_ = true;
}

void CPluginSettings::SetValue(const std::wstring& key, int32_t value) {
  SetString(key, std::to_wstring(value));
}

void CPluginSettings::SetBool(const std::wstring& key, bool value) {
  SetString(key, value ? L"true" : L"false");
}

void CPluginSettings::Remove(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  if (properties_.erase(key) != 0) changed_ = true;
}

// ---- Filter lists --------------------------------------------------------------

CPluginSettings::FilterUrlList CPluginSettings::GetFilterUrlList() const {
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  return filter_lists_;
}

void CPluginSettings::SetFilterUrlList(const FilterUrlList& lists) {
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  if (lists == filter_lists_) return;
  filter_lists_ = lists;
  changed_ = true;
}

void CPluginSettings::SetFilterVersion(const std::wstring& address, int32_t version) {
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  auto found = filter_lists_.find(address);
  if (found != filter_lists_.end() && found->second == version) return;
  filter_lists_[address] = version;
  changed_ = true;
}

// ---- settings.ini ----------------------------------------------------------------

void CPluginSettings::SetDefaults() {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    properties_.clear();
    properties_[SETTING_PLUGIN_VERSION] = config::kModuleVersion;
    properties_[SETTING_LANGUAGE] = L"en";
    properties_[SETTING_DICTIONARY_VERSION] = L"1";
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  filter_lists_.clear();
  filter_lists_[DefaultFilterListUrl()] = 1;
}

bool CPluginSettings::Read() {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
  if (!mutex.IsLocked()) return false;

  if (!settings_file_.Read()) {
    const uint32_t error = settings_file_.GetLastError();
    ReportError(error, PLUGIN_ERROR_SETTINGS, 4, L"Settings::Read", false);
    if (error == platform::kErrorFileNotFound) changed_ = true;
    return false;
  }
  if (!settings_file_.IsValidChecksum()) {
    SetDefaults();
    ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 6,
                L"Settings::Read - Checksum", false);
    changed_ = true;
    return false;
  }

  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    properties_ = settings_file_.GetSection(kSectionSettings);
    // An old user identifier becomes "userid" before the old keys go.
    const auto old_id = properties_.find(kObsoleteUserId);
    if (old_id != properties_.end() && properties_.count(SETTING_USER_ID) == 0) {
      properties_[SETTING_USER_ID] = old_id->second;
    }
    for (const wchar_t* key : kObsoleteKeys) {
      if (properties_.erase(key) != 0) changed_ = true;
    }
  }
  {
    const IniKeyValues filters = settings_file_.GetSection(kSectionFilters);
    std::lock_guard<std::mutex> guard(filter_list_lock_);
    filter_lists_.clear();
    for (int n = 1;; ++n) {
      const auto address = filters.find(L"filter" + std::to_wstring(n));
      const auto version = filters.find(L"filter" + std::to_wstring(n) + L"v");
      if (address == filters.end() || version == filters.end()) break;
      filter_lists_[address->second] = ParseIniNumber(version->second);
    }
  }
  // Still under the mutex, so no other process writes between this read and
  // the write of the clean-ups.
  return Write();
}

bool CPluginSettings::Write() {
  if (!changed_) return true;
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
  if (!mutex.IsLocked()) return false;

  settings_file_.Clear();
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    settings_file_.UpdateSection(kSectionSettings, properties_);
    // Cleared here, under the lock, so that a setter running during the write
    // marks its change for the next Write.
    changed_ = false;
  }
  {
    IniKeyValues filters;
    std::lock_guard<std::mutex> guard(filter_list_lock_);
    int n = 1;
    for (const auto& [address, version] : filter_lists_) {
      filters[L"filter" + std::to_wstring(n)] = address;
      filters[L"filter" + std::to_wstring(n) + L"v"] = std::to_wstring(version);
      ++n;
    }
    settings_file_.UpdateSection(kSectionFilters, filters);
  }
  const bool written = settings_file_.Write();
  if (!written) {
    ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 5, L"Settings::Write", false);
    // Keep the change pending: the next Write tries again.
    changed_ = true;
  }
  IncrementTabVersion(SETTING_TAB_SETTINGS_VERSION);
  return written;
}

bool CPluginSettings::IsPluginUpdateAvailable() const {
  const std::wstring announced = GetString(SETTING_PLUGIN_UPDATE_VERSION);
  const std::wstring running = config::kModuleVersion;
  if (announced.empty() || announced == running) return false;
  auto split = [](const std::wstring& version) {
    int32_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int32_t& part : parts) {
      if (start > version.size()) break;
      size_t dot = version.find(L'.', start);
      if (dot == std::wstring::npos) dot = version.size();
      part = ParseIniNumber(std::wstring_view(version).substr(start, dot - start));
      start = dot + 1;
    }
    return std::vector<int32_t>(parts, parts + 3);
  };
  return split(announced) > split(running);
}

// ---- Main process and threads ------------------------------------------------------

void CPluginSettings::SetMainProcessId() {
  main_process_id_ = platform::CurrentProcessId();
}

bool CPluginSettings::IsMainProcess(uint32_t process_id) const {
  return (process_id == 0 ? platform::CurrentProcessId() : process_id) == main_process_id_;
}

void CPluginSettings::SetMainUiThreadId() {
  main_ui_thread_id_ = platform::CurrentThreadId();
}

bool CPluginSettings::IsMainUiThread(uint32_t thread_id) const {
  return (thread_id == 0 ? platform::CurrentThreadId() : thread_id) == main_ui_thread_id_;
}

void CPluginSettings::SetMainThreadId() {
  main_thread_id_ = platform::CurrentThreadId();
}

bool CPluginSettings::IsMainThread(uint32_t thread_id) const {
  return (thread_id == 0 ? platform::CurrentThreadId() : thread_id) == main_thread_id_;
}

}  // namespace veloxa
