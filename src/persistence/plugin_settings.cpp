// The settings store proper: data folder, settings.ini, properties, filter
// lists and the process's main roles. The tab-shared and whitelist parts of
// CPluginSettings live in plugin_settings_tab.cpp and
// plugin_settings_whitelist.cpp.
#include "persistence/plugin_settings.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "build_config.h"
#include "filter/default_list.h"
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
  // Without the mutex nothing is known about the file: memory keeps the
  // defaults and nothing is written (a later Write stores only what changes).
  enum class Found { kUnknown, kExists, kMissing } found = Found::kUnknown;
  {
    CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
    if (mutex.IsLocked()) found = settings_file_.Exists() ? Found::kExists : Found::kMissing;
  }
  if (found == Found::kExists) {
    Read();
  } else if (found == Found::kMissing) {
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

void CPluginSettings::SetString(const std::wstring& key, const std::wstring& text) {
  const std::wstring value = CleanIniValue(text);
  if (value.empty() || !IsStorableIniKey(key, value)) return;
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  // Recorded even when memory holds the value already: the file may hold
  // another one since. Write stores nothing when the file has it.
  properties_[key] = value;
  set_properties_[key] = value;
  removed_properties_.erase(key);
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
  // Recorded even when memory lacks the key (see SetString).
  properties_.erase(key);
  set_properties_.erase(key);
  removed_properties_.insert(key);
  changed_ = true;
}

// ---- Filter lists --------------------------------------------------------------

CPluginSettings::FilterUrlList CPluginSettings::GetFilterUrlList() const {
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  return filter_lists_;
}

void CPluginSettings::SetFilterUrlList(const FilterUrlList& given) {
  FilterUrlList lists;
  for (const auto& [address, version] : given) {
    const std::wstring clean = CleanIniValue(address);
    if (!clean.empty()) lists[clean] = version;
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  filter_lists_ = lists;
  replaced_filter_lists_ = std::move(lists);
  set_filter_versions_.clear();
  changed_ = true;
}

void CPluginSettings::SetFilterVersion(const std::wstring& given_address, int32_t version) {
  const std::wstring address = CleanIniValue(given_address);
  if (address.empty()) return;
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  filter_lists_[address] = version;
  set_filter_versions_[address] = version;
  changed_ = true;
}

// ---- settings.ini ----------------------------------------------------------------

void CPluginSettings::SetDefaults() {
  SettingsContent defaults = DefaultContent();
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    properties_ = std::move(defaults.properties);
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  filter_lists_ = std::move(defaults.filter_lists);
}

CPluginSettings::SettingsContent CPluginSettings::DefaultContent() {
  SettingsContent content;
  content.properties[SETTING_PLUGIN_VERSION] = config::kModuleVersion;
  content.properties[SETTING_LANGUAGE] = L"en";
  content.properties[SETTING_DICTIONARY_VERSION] = L"1";
  content.filter_lists[DefaultFilterListUrl()] = 1;
  return content;
}

CPluginSettings::FileRead CPluginSettings::ReadSettingsFile(SettingsContent* content) {
  if (!settings_file_.Read()) {
    return settings_file_.GetLastError() == platform::kErrorFileNotFound ? FileRead::kMissing
                                                                         : FileRead::kFailed;
  }
  const bool damaged = !settings_file_.IsValidChecksum();
  if (damaged) {
    // A file edited by hand or damaged: what still reads cleanly over the
    // defaults (see SalvageSettings).
    SalvageSettings(content);
  } else {
    content->properties = settings_file_.GetSection(kSectionSettings);
  }
  // An old user identifier becomes "userid" before the old keys go.
  const auto old_id = content->properties.find(kObsoleteUserId);
  if (old_id != content->properties.end() && content->properties.count(SETTING_USER_ID) == 0) {
    content->properties[SETTING_USER_ID] = old_id->second;
  }
  for (const wchar_t* key : kObsoleteKeys) {
    if (content->properties.erase(key) != 0) content->cleaned = true;
  }
  if (damaged) return FileRead::kDamaged;
  const IniKeyValues filters = settings_file_.GetSection(kSectionFilters);
  for (int n = 1;; ++n) {
    const auto address = filters.find(L"filter" + std::to_wstring(n));
    const auto version = filters.find(L"filter" + std::to_wstring(n) + L"v");
    if (address == filters.end() || version == filters.end()) break;
    content->filter_lists[address->second] = ParseIniNumber(version->second);
  }
  return FileRead::kRead;
}

void CPluginSettings::SalvageSettings(SettingsContent* content) const {
  *content = DefaultContent();
  for (const auto& [key, value] : settings_file_.GetSection(kSectionSettings)) {
    if (!value.empty() && IsStorableIniKey(key, value)) content->properties[key] = value;
  }
  FilterUrlList lists;
  for (const auto& [n, pair] :
       NumberedPairs(settings_file_.GetSection(kSectionFilters), L"filter", L"v")) {
    if (!pair.first.empty()) lists[pair.first] = ParseIniNumber(pair.second);
  }
  if (!lists.empty()) content->filter_lists = std::move(lists);
}

bool CPluginSettings::HasPendingChanges() const {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    if (!set_properties_.empty() || !removed_properties_.empty()) return true;
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  return replaced_filter_lists_.has_value() || !set_filter_versions_.empty();
}

void CPluginSettings::AdoptSettings(SettingsContent content) {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const std::wstring& key : removed_properties_) content.properties.erase(key);
    for (const auto& [key, value] : set_properties_) content.properties[key] = value;
    properties_ = std::move(content.properties);
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  if (replaced_filter_lists_) content.filter_lists = *replaced_filter_lists_;
  for (const auto& [address, version] : set_filter_versions_) {
    content.filter_lists[address] = version;
  }
  filter_lists_ = std::move(content.filter_lists);
}

bool CPluginSettings::StoreSettings(SettingsContent content, bool as_read) {
  const SettingsContent read = as_read ? content : SettingsContent();
  // The changes taken into this write; given back if it fails.
  IniKeyValues set_properties;
  std::set<std::wstring, Utf16Less> removed_properties;
  std::optional<FilterUrlList> replaced_filter_lists;
  FilterUrlList set_filter_versions;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const std::wstring& key : removed_properties_) content.properties.erase(key);
    for (const auto& [key, value] : set_properties_) content.properties[key] = value;
    set_properties.swap(set_properties_);
    removed_properties.swap(removed_properties_);
    properties_ = content.properties;
    // Cleared here, under the lock, so that a setter running during the write
    // marks its change for the next Write.
    changed_ = false;
  }
  {
    std::lock_guard<std::mutex> guard(filter_list_lock_);
    if (replaced_filter_lists_) content.filter_lists = *replaced_filter_lists_;
    for (const auto& [address, version] : set_filter_versions_) {
      content.filter_lists[address] = version;
    }
    replaced_filter_lists.swap(replaced_filter_lists_);
    set_filter_versions.swap(set_filter_versions_);
    filter_lists_ = content.filter_lists;
  }
  // Changes that the file holds already (or that undo each other) are no
  // change: nothing is written and no process needs to reload.
  if (as_read && !content.cleaned && content.properties == read.properties &&
      content.filter_lists == read.filter_lists) {
    return true;
  }

  settings_file_.Clear();
  settings_file_.UpdateSection(kSectionSettings, content.properties);
  IniKeyValues filters;
  int n = 1;
  for (const auto& [address, version] : content.filter_lists) {
    filters[L"filter" + std::to_wstring(n)] = address;
    filters[L"filter" + std::to_wstring(n) + L"v"] = std::to_wstring(version);
    ++n;
  }
  settings_file_.UpdateSection(kSectionFilters, filters);
  const bool written = settings_file_.Write();
  if (!written) {
    ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 5, L"Settings::Write", false);
    // The changes stay pending for the next Write; newer ones made meanwhile
    // win over them.
    {
      std::lock_guard<std::recursive_mutex> guard(SettingsLock());
      for (const auto& [key, value] : set_properties) {
        if (removed_properties_.count(key) == 0) set_properties_.emplace(key, value);
      }
      for (const std::wstring& key : removed_properties) {
        if (set_properties_.count(key) == 0) removed_properties_.insert(key);
      }
    }
    {
      std::lock_guard<std::mutex> guard(filter_list_lock_);
      if (replaced_filter_lists && !replaced_filter_lists_) {
        // The new map with the versions set since folded in.
        FilterUrlList lists = std::move(*replaced_filter_lists);
        for (const auto& [address, version] : set_filter_versions_) lists[address] = version;
        replaced_filter_lists_ = std::move(lists);
        set_filter_versions_.clear();
      } else if (!replaced_filter_lists_) {
        for (const auto& [address, version] : set_filter_versions) {
          set_filter_versions_.emplace(address, version);
        }
      }
    }
    changed_ = true;
  }
  IncrementTabVersion(SETTING_TAB_SETTINGS_VERSION);
  return written;
}

bool CPluginSettings::Read() {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
  if (!mutex.IsLocked()) return false;

  SettingsContent content;
  switch (ReadSettingsFile(&content)) {
    case FileRead::kMissing:
      ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 4, L"Settings::Read",
                  false);
      changed_ = true;
      return false;
    case FileRead::kFailed:
      ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 4, L"Settings::Read",
                  false);
      return false;
    case FileRead::kDamaged:
      ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 6,
                  L"Settings::Read - Checksum", false);
      // Replaced now, still under the mutex, by what could be salvaged; the
      // user's file stays beside it.
      settings_file_.KeepDamagedCopy();
      StoreSettings(std::move(content), false);
      return false;
    case FileRead::kRead:
      break;
  }
  // Still under the mutex, so no other process writes between this read and
  // the write of the clean-ups and of the changes not yet written.
  if (content.cleaned || HasPendingChanges()) return StoreSettings(std::move(content), true);
  AdoptSettings(std::move(content));
  return true;
}

bool CPluginSettings::Write() {
  if (!changed_) return true;
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE);
  if (!mutex.IsLocked()) return false;

  SettingsContent content;
  switch (ReadSettingsFile(&content)) {
    case FileRead::kRead:
      // Another process may have written since: its keys stay, and only what
      // this object changed goes over them. Nothing changed (the file was
      // missing when it was last looked for): memory learns the file.
      changed_ = false;  // a setter from here on marks its change again
      if (!content.cleaned && !HasPendingChanges()) {
        AdoptSettings(std::move(content));
        return true;
      }
      return StoreSettings(std::move(content), true);
    case FileRead::kMissing: {
      // Created from memory.
      {
        std::lock_guard<std::recursive_mutex> guard(SettingsLock());
        content.properties = properties_;
      }
      std::lock_guard<std::mutex> guard(filter_list_lock_);
      content.filter_lists = filter_lists_;
      break;
    }
    case FileRead::kFailed:
      // A file that could not be read is never written over.
      ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 4, L"Settings::Read",
                  false);
      return false;
    case FileRead::kDamaged:
      ReportError(settings_file_.GetLastError(), PLUGIN_ERROR_SETTINGS, 6,
                  L"Settings::Read - Checksum", false);
      settings_file_.KeepDamagedCopy();
      break;  // what could be salvaged, with the changes over it
  }
  return StoreSettings(std::move(content), false);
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
