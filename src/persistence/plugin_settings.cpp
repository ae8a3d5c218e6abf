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

// These names are appended straight to data_folder_, which ends in a separator, so they must not
// begin with one. Each file also gets a mutex suffix and error base of its own in the constructor.
constexpr wchar_t kSettingsFileName[] = L"settings.ini";
constexpr wchar_t kTabFileName[] = L"settings_tab.ini";
constexpr wchar_t kWhitelistFileName[] = L"settings_whitelist.ini";
constexpr wchar_t kSectionSettings[] = L"Settings";
constexpr wchar_t kSectionFilters[] = L"Filters";

// Keys of older versions, removed when found.
constexpr const wchar_t* kObsoleteKeys[] = {L"pluginupdate", L"pluginerrors", L"pluginerrorcodes",
                                            L"pluginenabled", L"pluginid"};
// Also an entry of kObsoleteKeys, so DecodeSettings has to copy its value to "userid" before the
// loop that erases those keys; the other way round the identifier would be lost.
constexpr wchar_t kObsoleteUserId[] = L"pluginid";

// Assigned only after the constructor has returned, so a non-null pointer means a finished object.
CPluginSettings* g_instance = nullptr;  // guarded by the settings lock

// The data folder: the per-user base, a separator, "Veloxa", a separator;
// created when missing.
std::wstring ComputeDataFolder() {
  std::wstring folder;
  if (const uint32_t error = platform::GetDataFolderBase(&folder)) {
    // The same failure gets one of two codes by the system's major version: 6 and above the
    // current one, anything below it the code for old systems.
    const int32_t code = platform::GetOsVersion().major >= 6 ? SYSTEM_ERROR_DATA_FOLDER
                                                             : SYSTEM_ERROR_DATA_FOLDER_OLD_OS;
    ReportError(error, PLUGIN_ERROR_SYSTEM, code, L"Settings::GetDataPath failed", false);
    folder.clear();
  }
  // An empty base gets no separator: the result is then the relative path "Veloxa", not a folder
  // at the root of the drive.
  if (!folder.empty() && folder.back() != platform::kPathSeparator) {
    folder += platform::kPathSeparator;
  }
  folder += L"Veloxa";
  const uint32_t error = platform::MakeFolder(folder);
  // "Already exists" is the normal result once the folder has been made, so it counts as success.
  // Any other failure is reported, but the path is still returned and the construction goes on
  // with it.
  if (error != platform::kErrorSuccess && error != platform::kErrorAlreadyExists) {
    ReportError(error, PLUGIN_ERROR_SETTINGS, SETTINGS_ERROR_CREATE_FOLDER,
                L"Settings::CreateDirectory failed", false);
  }
  return folder + platform::kPathSeparator;
}

}  // namespace

// The lock is recursive because calls nest on one thread: GetInstance holds it while the
// constructor, through SetDefaults and StoreSettings, takes it again. A plain mutex would deadlock
// there. It is allocated and not deleted, so code running late in the process's shutdown can still
// lock it.
std::recursive_mutex& CPluginSettings::SettingsLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;  // lives until the process ends
  return *lock;
}

// The lock is held for the whole construction, so a second thread asking meanwhile waits and then
// gets the same finished object. The error store is set only after g_instance: its callback calls
// GetInstance, which would start a second construction if the pointer were still null.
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

// Asks without creating anything, which calling GetInstance could not do. While another thread is
// inside the first GetInstance this waits for the lock and then returns true.
bool CPluginSettings::HasInstance() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return g_instance != nullptr;
}

// Members are initialized in the order the class declares them, not in the order written here.
// data_folder_ is declared ahead of the three file objects, whose paths are built from it; moving
// it below them in the class would hand them an unconstructed string.
CPluginSettings::CPluginSettings()
    : data_folder_(ComputeDataFolder()),
      settings_file_(data_folder_ + kSettingsFileName, PLUGIN_MUTEX_SETTINGS_FILE,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE, PLUGIN_ERROR_SETTINGS, L"Settings"),
      tab_file_(data_folder_ + kTabFileName, PLUGIN_MUTEX_SETTINGS_FILE_TAB,
                PLUGIN_MUTEX_BASE_SETTINGS_FILE_TAB, PLUGIN_ERROR_SETTINGS_TAB, L"SettingsTab"),
      whitelist_file_(data_folder_ + kWhitelistFileName, PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                      PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST, PLUGIN_ERROR_SETTINGS_WHITELIST,
                      L"SettingsWhitelist") {
  // Has to come before StoreSettings, which fills a missing settings.ini from memory and would
  // otherwise create one without the defaults.
  SetDefaults();
  {
    // ClearTab and the whitelist maps need this lock. The block ends before StoreSettings so that
    // the constructor itself does not hold it while waiting for the file's mutex.
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    ClearTab();
    whitelist_.clear();
    pending_.clear();
  }
  // Memory learns the file, which is created when missing and repaired or
  // cleaned up when that is due; a sound file is not written. Without the
  // mutex nothing is known about the file: memory keeps the defaults and
  // nothing is written (a later Write stores only what changes).
  StoreSettings();
}

CPluginSettings::~CPluginSettings() = default;

// ---- Folders ---------------------------------------------------------------

std::wstring CPluginSettings::GetDataPath(const std::wstring& file_name) const {
  return data_folder_ + file_name;
}

// With the default empty name the result is the folder with its trailing separator, the form
// GetTempFileName counts on. An empty result means failure and must not be used as a path.
std::wstring CPluginSettings::GetTempPath(const std::wstring& file_name) const {
  std::wstring folder;
  platform::CacheFolderSource source = platform::CacheFolderSource::kShell;
  if (const uint32_t error = platform::GetBrowserCacheFolder(&folder, &source)) {
    const int32_t code = source == platform::CacheFolderSource::kBrowser
                             ? SYSTEM_ERROR_BROWSER_CACHE_FOLDER
                             : SYSTEM_ERROR_TEMP_FOLDER;
    ReportError(error, PLUGIN_ERROR_SYSTEM, code, L"Settings::GetTempPath failed", false);
    return std::wstring();
  }
  return folder + platform::kPathSeparator + file_name;
}

std::wstring CPluginSettings::GetTempFileName(const std::wstring& prefix) const {
  const std::wstring folder_with_separator = GetTempPath();
  std::wstring path;
  // This start value is what gets reported when GetTempPath returned nothing and MakeTempFile is
  // never called. GetTempPath has reported its own cause by then, so that case gives two reports.
  uint32_t error = platform::kErrorPathNotFound;
  if (!folder_with_separator.empty()) {
    // Cuts off the one separator GetTempPath put at the end, since the folder is passed on without
    // it: "C:\Cache\" becomes "C:\Cache".
    const std::wstring folder = folder_with_separator.substr(0, folder_with_separator.size() - 1);
    error = platform::MakeTempFile(folder, prefix, &path);
  }
  if (error != platform::kErrorSuccess) {
    ReportError(error, PLUGIN_ERROR_SYSTEM, SYSTEM_ERROR_TEMP_FILE_NAME,
                L"Settings::GetTempFileName failed", false);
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

// An absent key reads as an empty string and so falls through to the default, like any other text.
// The comparison is exact: "True" or "1" also gives the default.
bool CPluginSettings::GetBool(const std::wstring& key, bool default_value) const {
  const std::wstring value = GetString(key);
  if (value == L"true") return true;
  if (value == L"false") return false;
  return default_value;
}

void CPluginSettings::SetString(const std::wstring& key, const std::wstring& text) {
  const std::wstring value = CleanIniValue(text);
  // Checked after cleaning, so a text of blanks alone counts as empty. A refused call leaves the
  // earlier value, the pending changes and changed_ as they were.
  if (value.empty() || !IsStorableIniKey(key, value)) return;
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  // Recorded even when memory holds the value already: the file may hold
  // another one since. Write stores nothing when the file has it.
  properties_[key] = value;
  // A key is in set_properties_ or in removed_properties_, not in both: each setter erases it from
  // the other. The last call therefore decides, and it does not matter in which order the two are
  // applied to the file's content.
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
  // Without this, setting "language" and then removing it would leave both changes pending, and
  // the set, applied after the removals, would bring the key back.
  set_properties_.erase(key);
  removed_properties_.insert(key);
  changed_ = true;
}

// ---- Filter lists --------------------------------------------------------------

CPluginSettings::FilterUrlList CPluginSettings::GetFilterUrlList() const {
  // Filter lists have a lock of their own. The caller gets a copy and can walk it without holding
  // the lock while other threads change the list.
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  return filter_lists_;
}

void CPluginSettings::SetFilterUrlList(const FilterUrlList& given) {
  FilterUrlList lists;
  for (const auto& [address, version] : given) {
    const std::wstring clean = CleanIniValue(address);
    // Addresses that differ only in what CleanIniValue changes become one entry, and the one later
    // in the given map's order supplies the version.
    if (!clean.empty()) lists[clean] = version;
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  filter_lists_ = lists;
  replaced_filter_lists_ = std::move(lists);
  // Versions recorded earlier belong to the map being replaced. Left here, they would be applied
  // over the new map and could bring back addresses it no longer has.
  set_filter_versions_.clear();
  changed_ = true;
}

void CPluginSettings::SetFilterVersion(const std::wstring& given_address, int32_t version) {
  const std::wstring address = CleanIniValue(given_address);
  if (address.empty()) return;
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  // An address not yet in the list is added to it, not ignored.
  filter_lists_[address] = version;
  set_filter_versions_[address] = version;
  changed_ = true;
}

// ---- settings.ini ----------------------------------------------------------------

void CPluginSettings::SetDefaults() {
  // The two locks are taken one after the other, so another thread may briefly see default
  // properties beside the old filter lists. Changes still pending are not cleared: the next Write
  // applies them over what the file holds.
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

void CPluginSettings::DecodeSettings(const CPluginIniFile& file, FileRead read,
                                     SettingsContent* content) {
  const bool damaged = read == FileRead::kDamaged;
  if (damaged) {
    // A file edited by hand or damaged: what still reads cleanly over the
    // defaults (see SalvageSettings).
    SalvageSettings(file, content);
  } else {
    // A sound file is taken as it is, without defaults beneath it: a key missing from the file is
    // then missing in memory too, and getters return their caller's default.
    content->properties = file.GetSection(kSectionSettings);
  }
  // An old user identifier becomes "userid" before the old keys go.
  const auto old_id = content->properties.find(kObsoleteUserId);
  // An existing "userid" wins over the old key. A file with only pluginid=abc gives userid=abc,
  // after which the loop below erases "pluginid" and sets cleaned.
  if (old_id != content->properties.end() && content->properties.count(SETTING_USER_ID) == 0) {
    content->properties[SETTING_USER_ID] = old_id->second;
  }
  for (const wchar_t* key : kObsoleteKeys) {
    // StoreSettings compares content as decoded, with the old keys already gone, so the comparison
    // alone would find no difference. This flag is what makes it rewrite the file.
    if (content->properties.erase(key) != 0) content->cleaned = true;
  }
  if (damaged) return;
  const IniKeyValues filters = file.GetSection(kSectionFilters);
  // Reads pairs from 1 upward and stops at the first incomplete one: with filter1, filter1v,
  // filter3 and filter3v present, only the first list is loaded. EncodeSettings numbers without
  // gaps, so files it wrote are read in full.
  for (int n = 1;; ++n) {
    const auto address = filters.find(L"filter" + std::to_wstring(n));
    const auto version = filters.find(L"filter" + std::to_wstring(n) + L"v");
    if (address == filters.end() || version == filters.end()) break;
    content->filter_lists[address->second] = ParseIniNumber(version->second);
  }
}

void CPluginSettings::SalvageSettings(const CPluginIniFile& file, SettingsContent* content) {
  *content = DefaultContent();
  for (const auto& [key, value] : file.GetSection(kSectionSettings)) {
    if (!value.empty() && IsStorableIniKey(key, value)) content->properties[key] = value;
  }
  FilterUrlList lists;
  for (const auto& [n, pair] : NumberedPairs(file.GetSection(kSectionFilters), L"filter", L"v")) {
    if (!pair.first.empty()) lists[pair.first] = ParseIniNumber(pair.second);
  }
  // Pairs found replace the default list instead of joining it; with none found the default list
  // from DefaultContent stays.
  if (!lists.empty()) content->filter_lists = std::move(lists);
}

// Numbers follow the map's order and are given afresh each time, so they do not identify a list.
// Lists a (version 3) and b (version 1) become filter1=a, filter1v=3, filter2=b, filter2v=1;
// adding one that sorts before a moves both up by one.
IniSections CPluginSettings::EncodeSettings(const SettingsContent& content) {
  IniKeyValues filters;
  int n = 1;
  for (const auto& [address, version] : content.filter_lists) {
    filters[L"filter" + std::to_wstring(n)] = address;
    filters[L"filter" + std::to_wstring(n) + L"v"] = std::to_wstring(version);
    ++n;
  }
  return {{kSectionSettings, content.properties}, {kSectionFilters, filters}};
}

bool CPluginSettings::HasPendingChanges() const {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    if (!set_properties_.empty() || !removed_properties_.empty()) return true;
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  return replaced_filter_lists_.has_value() || !set_filter_versions_.empty();
}

// Unlike TakePending, this leaves the pending changes recorded, so a reload before the next Write
// shows them again without losing them for the file.
void CPluginSettings::AdoptSettings(SettingsContent content) {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const std::wstring& key : removed_properties_) content.properties.erase(key);
    for (const auto& [key, value] : set_properties_) content.properties[key] = value;
    properties_ = std::move(content.properties);
  }
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  // The whole map goes first and single versions over it, matching how they were recorded:
  // SetFilterUrlList clears the versions, so those present were set after it.
  if (replaced_filter_lists_) content.filter_lists = *replaced_filter_lists_;
  for (const auto& [address, version] : set_filter_versions_) {
    content.filter_lists[address] = version;
  }
  filter_lists_ = std::move(content.filter_lists);
}

CPluginSettings::PendingSettings CPluginSettings::TakePending(SettingsContent* content) {
  PendingSettings taken;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const std::wstring& key : removed_properties_) content->properties.erase(key);
    for (const auto& [key, value] : set_properties_) content->properties[key] = value;
    // Swapping with the empty members of taken empties the pending changes under the same lock
    // that applied them. A concurrent setter's change is thus either part of this write or pending
    // for the next one.
    taken.set_properties.swap(set_properties_);
    taken.removed_properties.swap(removed_properties_);
    properties_ = content->properties;
    // Cleared here, under the lock, so that a setter running during the write
    // marks its change for the next Write.
    changed_ = false;
  }
  // This block must follow the clearing of changed_. A filter change recorded before the clearing
  // is picked up here, and one made later sets the flag again; in the opposite order a change made
  // between the blocks could stay pending with the flag off, and Write would skip it.
  std::lock_guard<std::mutex> guard(filter_list_lock_);
  if (replaced_filter_lists_) content->filter_lists = *replaced_filter_lists_;
  for (const auto& [address, version] : set_filter_versions_) {
    content->filter_lists[address] = version;
  }
  taken.replaced_filter_lists.swap(replaced_filter_lists_);
  taken.set_filter_versions.swap(set_filter_versions_);
  filter_lists_ = content->filter_lists;
  return taken;
}

void CPluginSettings::RestorePending(PendingSettings taken) {
  // Newer changes made meanwhile win over the ones given back.
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const auto& [key, value] : taken.set_properties) {
      // emplace does not overwrite: if the failed write carried language=de and the key was set to
      // "fr" meanwhile, "fr" stays. A key removed meanwhile is not set again.
      if (removed_properties_.count(key) == 0) set_properties_.emplace(key, value);
    }
    for (const std::wstring& key : taken.removed_properties) {
      if (set_properties_.count(key) == 0) removed_properties_.insert(key);
    }
  }
  {
    std::lock_guard<std::mutex> guard(filter_list_lock_);
    if (taken.replaced_filter_lists && !replaced_filter_lists_) {
      // The new map with the versions set since folded in.
      FilterUrlList lists = std::move(*taken.replaced_filter_lists);
      for (const auto& [address, version] : set_filter_versions_) lists[address] = version;
      replaced_filter_lists_ = std::move(lists);
      set_filter_versions_.clear();
    } else if (!replaced_filter_lists_) {
      for (const auto& [address, version] : taken.set_filter_versions) {
        // As with the properties, a version set since the failed write is kept over the one given
        // back.
        set_filter_versions_.emplace(address, version);
      }
    }
  }
  // TakePending cleared the flag; without raising it again Write would return true at once and the
  // changes would not be retried.
  changed_ = true;
}

bool CPluginSettings::StoreSettings() {
  // Declared outside both callbacks because the first fills it and the second gives it back when
  // the write fails.
  PendingSettings taken;
  const SharedIniFile::Outcome outcome = settings_file_.Update(
      [&](const CPluginIniFile& file, FileRead read) {
        SettingsContent content;
        if (read == FileRead::kMissing) {
          // Created from memory.
          {
            // Memory already includes the pending changes. TakePending applies them a second time
            // below, which alters nothing but marks them as taken.
            std::lock_guard<std::recursive_mutex> guard(SettingsLock());
            content.properties = properties_;
          }
          std::lock_guard<std::mutex> guard(filter_list_lock_);
          content.filter_lists = filter_lists_;
        } else {
          // Another process may have written since: its keys stay, and only
          // what this object changed goes over them.
          DecodeSettings(file, read, &content);
        }
        // Copied before the pending changes go in, so the comparison below is with what the file
        // held, not with what memory held.
        const SettingsContent read_content = content;
        taken = TakePending(&content);
        // Changes that the file holds already (or that undo each other) are
        // no change: nothing is written and no process needs to reload.
        if (read == FileRead::kRead && !content.cleaned &&
            content.properties == read_content.properties &&
            content.filter_lists == read_content.filter_lists) {
          // Reached only for a sound file; a missing or damaged one is written even when the
          // contents match. The changes taken can be dropped here because the file already holds
          // their result.
          return SharedIniFile::AsRead(file);
        }
        return EncodeSettings(content);
      },
      [&](const SharedIniFile::Outcome& done) {
        if (!done.attempted) return;
        // A failed write is announced as well: memory holds the changes.
        if (!done.written) RestorePending(std::move(taken));
        // Takes the tab file's mutex, which the nesting order allows after that of the settings
        // file but not before it.
        IncrementTabVersion(SETTING_TAB_SETTINGS_VERSION);
      });
  switch (outcome.read) {
    case FileRead::kNotLocked:
    case FileRead::kFailed:
      return false;
    default:
      // Missing and damaged files count as success too, provided the write that creates or repairs
      // them succeeded. No attempt means that the file needed no change.
      return !outcome.attempted || outcome.written;
  }
}

bool CPluginSettings::Read() {
  SettingsContent content;
  const SharedIniFile::Outcome outcome =
      settings_file_.Read([&](const CPluginIniFile& file, FileRead read) {
        // For a missing file content stays empty; that case returns below without adopting it, so
        // memory is not wiped.
        if (read != FileRead::kMissing) DecodeSettings(file, read, &content);
      });
  switch (outcome.read) {
    case FileRead::kNotLocked:
    case FileRead::kFailed:
      return false;
    case FileRead::kMissing:
      ReportError(outcome.error, PLUGIN_ERROR_SETTINGS, SETTINGS_FILE_ERROR_READ, L"Settings::Read",
                  false);
      changed_ = true;  // the next Write creates it
      return false;
    case FileRead::kDamaged:
      // Memory holds what could be salvaged, with the changes not yet written
      // over it; the next Write repairs the file.
      AdoptSettings(std::move(content));
      changed_ = true;
      return false;
    case FileRead::kRead:
      break;
  }
  // Has to be tested before the next statement moves content away.
  if (content.cleaned) changed_ = true;  // the next Write drops the old keys
  AdoptSettings(std::move(content));
  return true;
}

bool CPluginSettings::Write() {
  // Right after construction nothing is marked as changed, which is why the constructor calls
  // StoreSettings directly: through Write a missing file would not be created.
  if (!changed_) return true;
  return StoreSettings();
}

CPluginSettings::FileTraffic CPluginSettings::GetFileTraffic() const {
  return {settings_file_.GetTraffic(), tab_file_.GetTraffic(), whitelist_file_.GetTraffic()};
}

bool CPluginSettings::IsPluginUpdateAvailable() const {
  const std::wstring announced = GetString(SETTING_PLUGIN_UPDATE_VERSION);
  const std::wstring running = config::kModuleVersion;
  if (announced.empty() || announced == running) return false;
  auto split = [](const std::wstring& version) {
    // Parts that are not given stay 0, so "2.1" and "2.1.0" compare as equal and announce no
    // update. Anything after a third dot is ignored.
    int32_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int32_t& part : parts) {
      // After the last part start is one past the end: for "2" it is 2 with a size of 1. Stopping
      // here keeps substr from throwing on a position beyond the text.
      if (start > version.size()) break;
      size_t dot = version.find(L'.', start);
      if (dot == std::wstring::npos) dot = version.size();
      // For "1.10.2" the rounds cut positions 0 to 1, 2 to 4 and 5 to 6, giving 1, 10 and 2.
      part = ParseIniNumber(std::wstring_view(version).substr(start, dot - start));
      start = dot + 1;
    }
    return std::vector<int32_t>(parts, parts + 3);
  };
  // Vectors compare part by part as numbers, so 1.10.0 is above 1.9.5; compared as text it would
  // be below.
  return split(announced) > split(running);
}

// ---- Main process and threads ------------------------------------------------------

void CPluginSettings::SetMainProcessId() {
  main_process_id_ = platform::CurrentProcessId();
}

bool CPluginSettings::IsMainProcess(uint32_t process_id) const {
  // Until SetMainProcessId has run the stored id is 0, which the calling process's own id does not
  // equal, so the answer is false.
  return (process_id == 0 ? platform::CurrentProcessId() : process_id) == main_process_id_;
}

void CPluginSettings::SetMainUiThreadId() {
  main_ui_thread_id_ = platform::CurrentThreadId();
}

bool CPluginSettings::IsMainUiThread(uint32_t thread_id) const {
  // The UI thread and the main thread are stored apart, so the two roles may fall on one thread or
  // on two.
  return (thread_id == 0 ? platform::CurrentThreadId() : thread_id) == main_ui_thread_id_;
}

void CPluginSettings::SetMainThreadId() {
  main_thread_id_ = platform::CurrentThreadId();
}

bool CPluginSettings::IsMainThread(uint32_t thread_id) const {
  return (thread_id == 0 ? platform::CurrentThreadId() : thread_id) == main_thread_id_;
}

}  // namespace veloxa
