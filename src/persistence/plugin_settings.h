// CPluginSettings: the settings object of a browser process.
//
// It owns the per-user data folder and three files there, each in the
// checksummed ini format and each guarded by its own cross-process mutex:
//
//   settings.ini            general settings ("Settings") and the subscribed
//                           filter lists ("Filters"); written by Write, read
//                           by Read when another process changed it
//   settings_tab.ini        the state the browser processes coordinate through:
//                           open tab count, the on/off switch, four change
//                           counters, the update-on-start flags and stored
//                           error reports
//   settings_whitelist.ini  the user's whitelist: domains the account server
//                           acknowledged and changes still to be sent to it
//
// The file, not memory, is the truth, and several processes write each file.
// So every write takes the file's mutex, reads the file again and applies
// only what this object changed since it last read it: for the tab-shared and
// whitelist files each change is such a read, change and write; settings.ini
// keeps the keys set and removed (and the filter-list changes) until Write
// stores them over what the file holds then. A write never follows a read
// that failed, except to create a missing file. A file that fails its
// checksum (edited by hand, or damaged) is copied aside (".damaged1", the
// older copies moving up to ".damaged3") and rewritten at once from what still
// reads cleanly in it, over the defaults; only the whitelist of a process
// that has read the file before is rewritten from memory instead. A writer of
// settings or whitelist then increments the matching change counter in the
// tab-shared file, and the tab threads of all processes reload.
//
// Values are stored as they read back (CleanIniValue): CR, LF and NUL become
// blanks and blanks at either end go, so no value can break its file.
//
// The tab count is also kept per process (section "Tabs": process id = its
// open tabs). A process that ended without closing its tabs (it crashed or
// was killed) no longer counts once another process opens or closes a tab, so
// the next tab still becomes the first one of the day.
//
// Locks: a cross-process mutex is always taken before the process-wide
// settings lock (which guards properties, tab-shared values and whitelist
// maps); the settings and whitelist mutexes before the tab mutex. The only
// exception is the first GetInstance, which holds the settings lock while the
// construction reads and writes settings.ini.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "persistence/plugin_ini_file.h"

namespace veloxa {

// Keys of settings.ini, section "Settings".
constexpr wchar_t SETTING_PLUGIN_VERSION[] = L"pluginversion";
constexpr wchar_t SETTING_LANGUAGE[] = L"language";
constexpr wchar_t SETTING_DICTIONARY_VERSION[] = L"dictionaryversion";
constexpr wchar_t SETTING_FILTER_VERSION[] = L"filterversion";
constexpr wchar_t SETTING_PLUGIN_UNIQUE_ID[] = L"pluginuniqueid";
constexpr wchar_t SETTING_USER_ID[] = L"userid";
constexpr wchar_t SETTING_PLUGIN_UPDATE_VERSION[] = L"pluginupdateversion";
constexpr wchar_t SETTING_PLUGIN_UPDATE_URL[] = L"pluginupdateurl";
constexpr wchar_t SETTING_PLUGIN_UPDATE_TIME[] = L"pluginupdatetime";
constexpr wchar_t SETTING_PLUGIN_INFO_PANEL[] = L"plugininfopanel";
constexpr wchar_t SETTING_STATUS_BAR_ASKED[] = L"statusbarasked";
constexpr wchar_t SETTING_PLUGIN_SELF_TEST[] = L"pluginselftest";
// "true" to examine "https" requests too, read when a process registers its
// namespace handler; absent or any other value: "http" only.
constexpr wchar_t SETTING_BLOCK_HTTPS[] = L"blockhttps";

// Keys of settings_tab.ini, section "Settings": the four change counters.
constexpr wchar_t SETTING_TAB_SETTINGS_VERSION[] = L"settingsversion";
constexpr wchar_t SETTING_TAB_WHITELIST_VERSION[] = L"whitelistversion";
constexpr wchar_t SETTING_TAB_FILTER_VERSION[] = L"filterversion";
constexpr wchar_t SETTING_TAB_DICTIONARY_VERSION[] = L"dictionaryversion";

// Whitelist reasons: switch blocking off on a domain, or back on.
constexpr int32_t WHITELIST_REASON_OFF = 1;
constexpr int32_t WHITELIST_REASON_ON = 3;

class CPluginSettings {
 public:
  // Filter list address -> version; ordered by UTF-16 code units.
  using FilterUrlList = std::map<std::wstring, int32_t, Utf16Less>;
  // Domain -> reason.
  using DomainReasons = std::map<std::wstring, int32_t, Utf16Less>;
  // (domain, reason), oldest first.
  using RecentDomains = std::vector<std::pair<std::wstring, int32_t>>;

  // The process's settings object, created on first use (which reads, or
  // creates with defaults, settings.ini). Never null; lives until the module
  // is unloaded.
  static CPluginSettings* GetInstance();
  // True iff GetInstance has created the object.
  static bool HasInstance();

  // Constructs a settings object over the data folder the environment names
  // now, as the first GetInstance does. The process uses GetInstance; tests
  // construct their own objects over fresh data folders.
  CPluginSettings();
  ~CPluginSettings();
  CPluginSettings(const CPluginSettings&) = delete;
  CPluginSettings& operator=(const CPluginSettings&) = delete;

  // ---- Folders --------------------------------------------------------------

  // The data folder followed by `file_name`; with an empty name the folder
  // itself, ending in the path separator.
  std::wstring GetDataPath(const std::wstring& file_name = std::wstring()) const;
  // The browser's writable cache folder, a separator and `file_name`; empty
  // when no such folder can be had (reported in area 7).
  std::wstring GetTempPath(const std::wstring& file_name = std::wstring()) const;
  // A new empty file with a unique name in that folder, named from the first
  // three characters of `prefix`. On failure (reported) the data folder,
  // which a later download into it cannot use as a file.
  std::wstring GetTempFileName(const std::wstring& prefix) const;

  // ---- Properties: section "Settings" of settings.ini (memory only) --------

  bool Has(const std::wstring& key) const;
  std::wstring GetString(const std::wstring& key, const std::wstring& default_value = L"") const;
  // The value as a signed decimal (leading blanks, sign, digits; 0 without
  // digits), or `default_value` when absent.
  int32_t GetValue(const std::wstring& key, int32_t default_value = 0) const;
  // True for exactly "true", false for exactly "false", else the default.
  bool GetBool(const std::wstring& key, bool default_value) const;
  // Stores the value as CleanIniValue leaves it; an empty value (Remove
  // deletes keys) and a key IsStorableIniKey refuses are ignored. Each set and
  // each Remove is kept for the next Write, which stores it over what the file
  // holds then (and writes nothing when the file holds it already).
  void SetString(const std::wstring& key, const std::wstring& value);
  void SetValue(const std::wstring& key, int32_t value);
  void SetBool(const std::wstring& key, bool value);
  void Remove(const std::wstring& key);

  // ---- Filter lists: section "Filters" of settings.ini (memory only) -------

  // Addresses are stored as CleanIniValue leaves them; empty ones are ignored.
  // A new map replaces the file's at the next Write; a version set afterwards
  // goes over that map, or over the file's when no map was set.
  FilterUrlList GetFilterUrlList() const;
  void SetFilterUrlList(const FilterUrlList& lists);
  void SetFilterVersion(const std::wstring& address, int32_t version);

  // ---- settings.ini ---------------------------------------------------------

  // Properties and filter lists to their defaults (does not mark changed).
  void SetDefaults();
  // Replaces memory by settings.ini, with the changes not yet written applied
  // on top (and then written). False when the mutex is not owned or the file
  // cannot be read (memory unchanged), or its checksum fails: the damaged
  // file is then copied aside and replaced at once by what could be salvaged
  // from it (SalvageSettings), which memory holds, with the changes not yet
  // written over it. After a good read, old keys are cleaned up and written
  // back.
  bool Read();
  // When something changed: under the mutex, reads settings.ini again, applies
  // the keys this object set or removed and its filter-list changes, writes
  // the result (also into memory), then increments "settingsversion". A file
  // that is missing is created from memory; a damaged one is copied aside and
  // the changes go over what could be salvaged from it. False when the mutex is not owned, the
  // file exists but cannot be read, or the write failed: the changes stay
  // pending and the next Write tries again.
  bool Write();

  // True iff "pluginupdateversion" names a version above the running one.
  bool IsPluginUpdateAvailable() const;

  // ---- Main process and threads (never stored) ------------------------------

  // Each Set stores the calling process's or thread's id; an Is with 0 asks
  // about the calling process or thread.
  void SetMainProcessId();
  bool IsMainProcess(uint32_t process_id = 0) const;
  void SetMainUiThreadId();
  bool IsMainUiThread(uint32_t thread_id = 0) const;
  void SetMainThreadId();
  bool IsMainThread(uint32_t thread_id = 0) const;
  void SetUniqueIdNew(bool value = true) { unique_id_new_ = value; }
  bool IsUniqueIdNew() const { return unique_id_new_; }
  void SetVersionChanged(bool value = true) { version_changed_ = value; }
  bool IsVersionChanged() const { return version_changed_; }

  // ---- settings_tab.ini -----------------------------------------------------
  // Operations that change the file take its mutex and do nothing when it is
  // not owned; the result named for that case is given below.

  // Counts a new tab. True when it is the first tab (of the day, or after all
  // tabs closed), which also restarts the four change counters at 1; true
  // when the mutex is not owned.
  bool IncrementTabCount();
  // Uncounts a tab. True when the last tab closed (or no count exists, or the
  // mutex is not owned).
  bool DecrementTabCount();
  // Blocking switched on for all pages (memory).
  bool IsPluginEnabled() const;
  // Flips the switch and stores it. False when the mutex is not owned.
  bool TogglePluginEnabled();
  // A counter or other value of the "Settings" section as a number, 0 when
  // absent (memory).
  int32_t GetTabValue(const std::wstring& key) const;
  // The open tabs counted for `process_id` (0: this process) in memory.
  int32_t GetProcessTabCount(uint32_t process_id = 0) const;
  // Adds 1 to a counter (1 when absent).
  void IncrementTabVersion(const std::wstring& key);
  // Reads the file again. True when it was read and its checksum matched.
  bool RefreshTab();
  // Stores an error report ("%2.2d%2.2d" key, "%u" value) unless the key is
  // present: the first value stays.
  void AddError(const std::wstring& key, const std::wstring& value);
  // "key.value" pairs in key order joined by ","; empty when none (memory).
  std::wstring GetErrorList() const;
  // on: raises "updateonstart" (with "updateonstartremove" = "false") unless
  // raised. off: clears both unless the first tab of this run has not yet
  // confirmed the flag ("updateonstartremove" still "false").
  void SetUpdateOnStart(bool on);
  // True when "updateonstart" is raised (memory, under the tab mutex; false
  // when the mutex is not owned).
  bool IsUpdateOnStart() const;
  // Confirms the flag for a later SetUpdateOnStart(false).
  void RemoveUpdateOnStartRemove();
  // The file back to its defaults: blocking on, no counters, errors or flags.
  void ResetTab();

  // ---- settings_whitelist.ini -----------------------------------------------

  // True when the domain is whitelisted by the server, or pending with a
  // reason other than WHITELIST_REASON_ON (memory only: safe on request
  // threads).
  bool IsWhiteListedDomain(const std::wstring& domain) const;
  // A copy of the pending changes (true) or of the server's whitelist.
  DomainReasons GetWhitelist(bool pending) const;
  size_t GetWhitelistCount() const;
  // A user's switch (pending = true) or a server entry (pending = false).
  void AddWhiteListedDomain(const std::wstring& domain, int32_t reason, bool pending);
  // The whitelist the server returned; drops pending entries it settles.
  void SetWhitelist(const DomainReasons& whitelist);
  // Drops the pending entries of these domains (acknowledged by the server).
  void RemoveTogoDomains(const std::set<std::wstring>& domains);
  // Reads the file again, and writes the changes kept since an operation
  // could not (see HasUnwrittenWhitelistChanges). True when it was read and
  // its checksum matched.
  bool RefreshWhitelist();
  // True while a change made by this object is in memory but not yet in the
  // file: its operation could not own the mutex in time, or could not read
  // or write the file. The next whitelist operation that can stores it.
  bool HasUnwrittenWhitelistChanges() const;
  // Remembers a visited domain for the menu (at most five, oldest first);
  // domains the user may not act on are ignored.
  void AddRecentDomain(const std::wstring& domain);
  RecentDomains GetRecentDomains() const;

 private:
  // The process-wide, recursive settings lock.
  static std::recursive_mutex& SettingsLock();

  // How a shared file's read under its mutex went.
  enum class FileRead {
    kRead,     // read, checksum valid
    kMissing,  // no such file (yet)
    kFailed,   // exists but could not be read: nothing may be written over it
    kDamaged,  // read, checksum failed
  };

  // settings.ini as a whole (the settings mutex is held while it is read and
  // written).
  struct SettingsContent {
    IniKeyValues properties;
    FilterUrlList filter_lists;
    bool cleaned = false;  // keys of older versions were removed on reading
  };
  static SettingsContent DefaultContent();
  // Fills `content` from settings.ini as read (kDamaged: what could be
  // salvaged from it).
  FileRead ReadSettingsFile(SettingsContent* content);
  // What a settings.ini that failed its checksum still holds, over the
  // defaults: every key of "Settings" whose line reads as key=value with a
  // value, and every complete "filter" n / "filter" n "v" pair of "Filters"
  // (the default list when there is none).
  void SalvageSettings(SettingsContent* content) const;
  // Applies the pending changes to `content` and makes it memory.
  void AdoptSettings(SettingsContent content);
  // Applies the pending changes to `content`, makes it memory and writes it;
  // then increments "settingsversion". On a failed write the changes stay
  // pending. With `as_read` (`content` is the file as it is), nothing is
  // written when the changes leave it as it was.
  bool StoreSettings(SettingsContent content, bool as_read);
  bool HasPendingChanges() const;

  // settings_tab.ini; the tab mutex is held by the caller.
  void ClearTab();
  FileRead ReadTab();
  bool WriteTab();
  // Takes the tab mutex, ReadTab, runs `change` under the settings lock,
  // WriteTab. False (and nothing done) when the mutex is not owned.
  template <typename Change>
  bool ChangeTab(Change change);
  void SetTabValue(const std::wstring& key, const std::wstring& value);
  void RemoveTabValue(const std::wstring& key);
  // Drops the tab counts of processes that ended, from theirs and from
  // "tabcount" (under the settings lock, from a change).
  void ForgetEndedProcesses();
  void SetProcessTabs(uint32_t process_id, int64_t tabs);

  // settings_whitelist.ini; the whitelist mutex is held by the caller.
  FileRead ReadWhitelist();
  bool WriteWhitelist();
  // Makes `change` (which edits the whitelist maps under the settings lock
  // and sets whitelist_changed_ when it alters them) in memory now and keeps
  // it until a write stores it; then, when the mutex is owned, ReadWhitelist,
  // which makes the kept changes over the file's content and writes.
  void ChangeWhitelist(std::function<void()> change);

  std::wstring data_folder_;

  std::atomic<uint32_t> main_process_id_{0};
  std::atomic<uint32_t> main_ui_thread_id_{0};
  std::atomic<uint32_t> main_thread_id_{0};
  std::atomic<bool> unique_id_new_{false};
  std::atomic<bool> version_changed_{false};

  // Guarded by the settings lock: the properties, and the keys set and
  // removed since they were last written.
  IniKeyValues properties_;
  IniKeyValues set_properties_;
  std::set<std::wstring, Utf16Less> removed_properties_;
  std::atomic<bool> changed_{false};
  // Guarded by filter_list_lock_: the filter lists, a whole new map set since
  // the last write (SetFilterUrlList), and versions set since then.
  mutable std::mutex filter_list_lock_;
  FilterUrlList filter_lists_;
  std::optional<FilterUrlList> replaced_filter_lists_;
  FilterUrlList set_filter_versions_;
  CPluginIniFile settings_file_;

  // Guarded by the settings lock; the file object by the tab mutex.
  IniKeyValues tab_values_;
  IniKeyValues tab_errors_;
  IniKeyValues tab_processes_;  // section "Tabs": process id -> open tabs
  bool plugin_enabled_ = true;
  std::atomic<bool> tab_changed_{false};
  CPluginIniFile tab_file_;

  // Guarded by the settings lock; the file object by the whitelist mutex.
  DomainReasons whitelist_;
  DomainReasons pending_;
  // The changes made since the last write that stored them, in order.
  std::vector<std::function<void()>> whitelist_changes_;
  // Memory holds what the file held when this object last read or wrote it.
  bool whitelist_known_ = false;
  std::atomic<bool> whitelist_changed_{false};
  CPluginIniFile whitelist_file_;
  mutable std::mutex recent_lock_;
  RecentDomains recent_domains_;  // guarded by recent_lock_
};

}  // namespace veloxa
