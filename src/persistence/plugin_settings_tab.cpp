// The tab-shared part of CPluginSettings: settings_tab.ini, through which the
// browser processes of the user count their tabs, share the on/off switch and
// the change counters, and collect error reports.
//
// Every operation that changes the file is one SharedIniFile::Update: it takes
// the tab mutex, reads the file (so another process's change is never
// overwritten), changes memory under the settings lock and writes the file
// back when that changed it. When the file exists but cannot be read, the
// operation does nothing. A file that failed its checksum is read as every
// key=value line of its three sections, as from a sound file (blocking on
// when "pluginenabled" is lost), and rewritten so by the next change.
//
// Besides "tabcount" over all processes, section "Tabs" counts the open tabs
// of each process by its id. A tab opened or closed first forgets the counts
// of processes that have ended, taking them off "tabcount" as well: a browser
// that crashed with tabs open does not keep every later tab from being the
// first one. Only processes known to be gone are forgotten; tabs counted by
// no process entry (a file of an older version) stay counted.
#include <cstdint>
#include <cstdio>
#include <functional>

#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/process.h"
#include "platform/system.h"

namespace veloxa {
namespace {

constexpr wchar_t kSectionSettings[] = L"Settings";
constexpr wchar_t kSectionErrors[] = L"Errors";
constexpr wchar_t kSectionTabs[] = L"Tabs";

constexpr wchar_t kTabStart[] = L"tabstart";
constexpr wchar_t kTabCount[] = L"tabcount";
constexpr wchar_t kPluginEnabled[] = L"pluginenabled";
constexpr wchar_t kUpdateOnStart[] = L"updateonstart";
constexpr wchar_t kUpdateOnStartRemove[] = L"updateonstartremove";

std::wstring Today() {
  const platform::Date date = platform::CurrentUtcDate();
  return std::to_wstring(date.year) + L"-" + std::to_wstring(date.month) + L"-" +
         std::to_wstring(date.day);
}

}  // namespace

void CPluginSettings::ClearTab() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  plugin_enabled_ = true;
  tab_values_.clear();
  tab_errors_.clear();
  tab_processes_.clear();
  tab_values_[kPluginEnabled] = L"true";
}

void CPluginSettings::LoadTab(const CPluginIniFile& file) {
  ClearTab();
  tab_values_ = file.GetSection(kSectionSettings);
  tab_errors_ = file.GetSection(kSectionErrors);
  tab_processes_ = file.GetSection(kSectionTabs);
  const auto enabled = tab_values_.find(kPluginEnabled);
  if (enabled != tab_values_.end()) plugin_enabled_ = enabled->second != L"false";
}

IniSections CPluginSettings::TabSections() const {
  IniSections sections = {{kSectionSettings, tab_values_}, {kSectionErrors, tab_errors_}};
  if (!tab_processes_.empty()) sections[kSectionTabs] = tab_processes_;
  return sections;
}

bool CPluginSettings::ChangeTab(const std::function<void()>& change) {
  const SharedIniFile::Outcome outcome =
      tab_file_.Update([&](const CPluginIniFile& file, FileRead read) {
        std::lock_guard<std::recursive_mutex> guard(SettingsLock());
        // A missing file is created from memory.
        if (read != FileRead::kMissing) LoadTab(file);
        change();
        return TabSections();
      });
  return outcome.read != FileRead::kNotLocked && outcome.read != FileRead::kFailed;
}

// Both called under the settings lock from a change.
void CPluginSettings::SetTabValue(const std::wstring& key, const std::wstring& value) {
  tab_values_[key] = value;
}

void CPluginSettings::RemoveTabValue(const std::wstring& key) {
  tab_values_.erase(key);
}

void CPluginSettings::SetProcessTabs(uint32_t process_id, int64_t tabs) {
  const std::wstring key = std::to_wstring(process_id);
  if (tabs <= 0) {
    tab_processes_.erase(key);
    return;
  }
  tab_processes_[key] = std::to_wstring(tabs);
}

void CPluginSettings::ForgetEndedProcesses() {
  const auto counted = tab_values_.find(kTabCount);
  if (counted == tab_values_.end()) {
    // No tabs counted at all: entries left by a file of another day's count.
    tab_processes_.clear();
    return;
  }
  int64_t count = ParseIniNumber(counted->second);
  const uint32_t self = platform::CurrentProcessId();
  bool forgot = false;
  for (auto entry = tab_processes_.begin(); entry != tab_processes_.end();) {
    const int32_t id = ParseIniNumber(entry->first);
    const uint32_t process_id = static_cast<uint32_t>(id);
    if (id > 0 && (process_id == self || platform::IsProcessAlive(process_id))) {
      ++entry;
      continue;
    }
    count -= ParseIniNumber(entry->second);
    entry = tab_processes_.erase(entry);
    forgot = true;
  }
  if (!forgot) return;
  if (count > 0) {
    SetTabValue(kTabCount, std::to_wstring(count));
  } else {
    RemoveTabValue(kTabCount);
    RemoveTabValue(kTabStart);
    tab_processes_.clear();
  }
}

int32_t CPluginSettings::GetProcessTabCount(uint32_t process_id) const {
  if (process_id == 0) process_id = platform::CurrentProcessId();
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  const auto found = tab_processes_.find(std::to_wstring(process_id));
  return found == tab_processes_.end() ? 0 : ParseIniNumber(found->second);
}

bool CPluginSettings::IncrementTabCount() {
  bool first = true;
  ChangeTab([&] {
    ForgetEndedProcesses();
    const std::wstring today = Today();
    int64_t count = 1;
    const auto counted = tab_values_.find(kTabCount);
    if (counted != tab_values_.end()) count = int64_t{ParseIniNumber(counted->second)} + 1;
    const auto start = tab_values_.find(kTabStart);
    if (start != tab_values_.end() && start->second != today) count = 1;
    SetTabValue(kTabCount, std::to_wstring(count));
    SetTabValue(kTabStart, today);
    first = count == 1;
    // A new count: whatever processes counted before is not part of it.
    if (first) tab_processes_.clear();
    const uint32_t self = platform::CurrentProcessId();
    const auto mine = tab_processes_.find(std::to_wstring(self));
    SetProcessTabs(self, (mine == tab_processes_.end() ? 0 : ParseIniNumber(mine->second)) + 1);
    if (first) {
      for (const wchar_t* counter : {SETTING_TAB_DICTIONARY_VERSION, SETTING_TAB_SETTINGS_VERSION,
                                     SETTING_TAB_WHITELIST_VERSION, SETTING_TAB_FILTER_VERSION}) {
        SetTabValue(counter, L"1");
      }
    }
  });
  return first;
}

bool CPluginSettings::DecrementTabCount() {
  bool last = true;
  ChangeTab([&] {
    ForgetEndedProcesses();
    const auto counted = tab_values_.find(kTabCount);
    if (counted == tab_values_.end()) return;
    const int32_t count = ParseIniNumber(counted->second);
    if (count < 2) {
      RemoveTabValue(kTabStart);
      RemoveTabValue(kTabCount);
      tab_processes_.clear();
      return;
    }
    SetTabValue(kTabCount, std::to_wstring(count - 1));
    const uint32_t self = platform::CurrentProcessId();
    const auto mine = tab_processes_.find(std::to_wstring(self));
    if (mine != tab_processes_.end()) SetProcessTabs(self, ParseIniNumber(mine->second) - 1);
    last = false;
  });
  return last;
}

bool CPluginSettings::IsPluginEnabled() const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return plugin_enabled_;
}

bool CPluginSettings::TogglePluginEnabled() {
  return ChangeTab([&] {
    plugin_enabled_ = !plugin_enabled_;
    SetTabValue(kPluginEnabled, plugin_enabled_ ? L"true" : L"false");
  });
}

int32_t CPluginSettings::GetTabValue(const std::wstring& key) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  const auto found = tab_values_.find(key);
  return found == tab_values_.end() ? 0 : ParseIniNumber(found->second);
}

void CPluginSettings::BumpTabVersion(const std::wstring& key) {
  const auto found = tab_values_.find(key);
  const int64_t value = found == tab_values_.end() ? 1 : int64_t{ParseIniNumber(found->second)} + 1;
  SetTabValue(key, std::to_wstring(value));
}

void CPluginSettings::IncrementTabVersion(const std::wstring& key) {
  ChangeTab([&] { BumpTabVersion(key); });
}

bool CPluginSettings::RefreshTab() {
  const SharedIniFile::Outcome outcome =
      tab_file_.Read([&](const CPluginIniFile& file, FileRead read) {
        std::lock_guard<std::recursive_mutex> guard(SettingsLock());
        if (read != FileRead::kMissing) LoadTab(file);
      });
  return outcome.read == FileRead::kRead;
}

void CPluginSettings::AddError(const std::wstring& given_key, const std::wstring& given_value) {
  const std::wstring key = CleanIniValue(given_key);
  const std::wstring value = CleanIniValue(given_value);
  if (value.empty() || !IsStorableIniKey(key, value)) return;
  ChangeTab([&] { tab_errors_.emplace(key, value); });
}

std::wstring CPluginSettings::GetErrorList() const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  std::wstring list;
  for (const auto& [key, value] : tab_errors_) {
    if (!list.empty()) list += L',';
    list += key + L'.' + value;
  }
  return list;
}

void CPluginSettings::RaiseUpdateOnStart() {
  if (tab_values_.count(kUpdateOnStart) != 0) return;
  SetTabValue(kUpdateOnStart, L"true");
  SetTabValue(kUpdateOnStartRemove, L"false");
}

void CPluginSettings::SetUpdateOnStart(bool on) {
  ChangeTab([&] {
    const auto remove = tab_values_.find(kUpdateOnStartRemove);
    if (on) {
      RaiseUpdateOnStart();
    } else if (remove == tab_values_.end() || remove->second == L"true") {
      RemoveTabValue(kUpdateOnStart);
      RemoveTabValue(kUpdateOnStartRemove);
    }
  });
}

bool CPluginSettings::IsUpdateOnStart() const {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_TAB, PLUGIN_MUTEX_BASE_SETTINGS_FILE_TAB);
  if (!mutex.IsLocked()) return false;
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return tab_values_.count(kUpdateOnStart) != 0;
}

void CPluginSettings::RemoveUpdateOnStartRemove() {
  ChangeTab([&] { RemoveTabValue(kUpdateOnStartRemove); });
}

void CPluginSettings::ResetTab() {
  // A change like every other, so a reset never collides with another
  // process's write.
  ChangeTab([&] { ClearTab(); });
}

}  // namespace veloxa
