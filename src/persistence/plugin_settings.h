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
// So every change of each file is one SharedIniFile::Update: it takes the
// file's mutex, reads the file again and applies only what this object
// changed since it last read it, and writes only when that changes the file;
// settings.ini keeps the keys set and removed (and the filter-list changes)
// until Write stores them over what the file holds then. A read never writes,
// and a write never follows a read that failed. A file that fails its
// checksum (edited by hand, or damaged) is read as what still reads cleanly
// in it, over the defaults (only the whitelist of a process that has read the
// file before keeps its memory instead), and the next change copies it aside
// (".damaged1", the older copies moving up to ".damaged3") and rewrites it. A
// writer of settings or whitelist then increments the matching change counter
// in the tab-shared file, and the tab threads of all processes reload.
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
// construction stores settings.ini (creating, repairing or cleaning it up).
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
#include "persistence/shared_ini_file.h"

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
  // on top (they stay pending for the next Write). Never writes. False when
  // the mutex is not owned or the file cannot be read (memory unchanged), or
  // its checksum fails: memory then holds what could be salvaged from it
  // (SalvageSettings) with the changes not yet written over it, and the next
  // Write repairs the file (its copy kept beside it). Keys of older versions
  // are dropped from memory, and from the file by the next Write.
  bool Read();
  // When something changed (or a Read found a repair due): under the mutex,
  // reads settings.ini again, applies the keys this object set or removed and
  // its filter-list changes, writes the result when it differs from the file
  // (also into memory), then increments "settingsversion". A file that is
  // missing is created from memory; a damaged one is copied aside and the
  // changes go over what could be salvaged from it. False when the mutex is
  // not owned, the file exists but cannot be read, or the write failed: the
  // changes stay pending and the next Write tries again.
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
  // Reads the file again; never writes (a damaged file is repaired by the
  // next change). True when it was read and its checksum matched.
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

  // How often this object read and wrote each of its three files.
  struct FileTraffic {
    SharedIniFile::Traffic settings;
    SharedIniFile::Traffic tab;
    SharedIniFile::Traffic whitelist;
  };
  FileTraffic GetFileTraffic() const;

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
  // Reads the file again, with the changes kept since an operation could not
  // store them made over it in memory (see HasUnwrittenWhitelistChanges).
  // Never writes. True when it was read and its checksum matched.
  bool RefreshWhitelist();
  // True while a change made by this object is in memory but not yet in the
  // file: its operation could not own the mutex in time, or could not read
  // or write the file. The next whitelist change, or StoreWhitelistChanges,
  // stores it.
  bool HasUnwrittenWhitelistChanges() const;
  // Reads the file and stores the kept changes over it (also into memory),
  // as every whitelist change does. True when the file holds them now.
  bool StoreWhitelistChanges();
  // Remembers a visited domain for the menu (at most five, oldest first);
  // domains the user may not act on are ignored.
  void AddRecentDomain(const std::wstring& domain);
  RecentDomains GetRecentDomains() const;

 private:
  // The process-wide, recursive settings lock.
  static std::recursive_mutex& SettingsLock();

  // settings.ini as a whole (the settings mutex is held while it is read and
  // written).
  struct SettingsContent {
    IniKeyValues properties;
    FilterUrlList filter_lists;
    bool cleaned = false;  // keys of older versions were removed on reading
  };
  // The changes of properties and filter lists not yet written.
  struct PendingSettings {
    IniKeyValues set_properties;
    std::set<std::wstring, Utf16Less> removed_properties;
    std::optional<FilterUrlList> replaced_filter_lists;
    FilterUrlList set_filter_versions;
  };
  static SettingsContent DefaultContent();
  // Fills `content` from settings.ini as read (kRead or kDamaged: what could
  // be salvaged from it, see SalvageSettings).
  static void DecodeSettings(const CPluginIniFile& file, FileRead read, SettingsContent* content);
  // What a settings.ini that failed its checksum still holds, over the
  // defaults: every key of "Settings" whose line reads as key=value with a
  // value, and every complete "filter" n / "filter" n "v" pair of "Filters"
  // (the default list when there is none).
  static void SalvageSettings(const CPluginIniFile& file, SettingsContent* content);
  static IniSections EncodeSettings(const SettingsContent& content);
  // Applies the pending changes to `content` and makes it memory.
  void AdoptSettings(SettingsContent content);
  // Applies the pending changes to `content`, makes it memory and hands the
  // changes over to the caller, which gives them back (RestorePending) when
  // they could not be written.
  PendingSettings TakePending(SettingsContent* content);
  void RestorePending(PendingSettings taken);
  bool HasPendingChanges() const;
  // The one change of settings.ini: reads it, applies the pending changes
  // (creating a missing file from memory, repairing a damaged one, dropping
  // keys of older versions), writes it when that changes it, then raises
  // "settingsversion". False when the mutex is not owned, the file exists but
  // cannot be read, or the write failed (the changes then stay pending).
  bool StoreSettings();

  // settings_tab.ini. Under the settings lock: memory to the file's defaults,
  // memory from the file as read, memory as the file's sections.
  void ClearTab();
  void LoadTab(const CPluginIniFile& file);
  IniSections TabSections() const;
  // The one change of the tab-shared file: `change` runs under the settings
  // lock over what the file holds now. False (and nothing done) when the
  // mutex is not owned or the file cannot be read.
  bool ChangeTab(const std::function<void()>& change);
  // Adds 1 to a counter (1 when absent), from a change.
  void BumpTabVersion(const std::wstring& key);
  void SetTabValue(const std::wstring& key, const std::wstring& value);
  void RemoveTabValue(const std::wstring& key);
  void RaiseUpdateOnStart();
  // Drops the tab counts of processes that ended, from theirs and from
  // "tabcount" (under the settings lock, from a change).
  void ForgetEndedProcesses();
  void SetProcessTabs(uint32_t process_id, int64_t tabs);

  // settings_whitelist.ini. Under the settings lock: memory from the file as
  // read (with the kept changes made over it), memory as the file's sections.
  void LoadWhitelist(const CPluginIniFile& file, FileRead read);
  IniSections WhitelistSections() const;
  // Makes `change` (which edits the whitelist maps under the settings lock)
  // in memory now and keeps it until a write stores it; then StoreWhitelist.
  void ChangeWhitelist(std::function<void()> change, bool raise_update_on_start = false);
  // The one change of the whitelist file: reads it, makes the kept changes
  // over it, writes it when that changes it and then, in one change of the
  // tab-shared file, raises "whitelistversion" and (with
  // `raise_update_on_start`, while changes are pending) "updateonstart".
  bool StoreWhitelist(bool raise_update_on_start);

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
  SharedIniFile settings_file_;

  // Guarded by the settings lock; the file object by the tab mutex.
  IniKeyValues tab_values_;
  IniKeyValues tab_errors_;
  IniKeyValues tab_processes_;  // section "Tabs": process id -> open tabs
  bool plugin_enabled_ = true;
  SharedIniFile tab_file_;

  // Guarded by the settings lock; the file object by the whitelist mutex.
  DomainReasons whitelist_;
  DomainReasons pending_;
  // The changes made since the last write that stored them, in order.
  std::vector<std::function<void()>> whitelist_changes_;
  // Memory holds what the file held when this object last read or wrote it.
  bool whitelist_known_ = false;
  SharedIniFile whitelist_file_;
  mutable std::mutex recent_lock_;
  RecentDomains recent_domains_;  // guarded by recent_lock_
};

}  // namespace veloxa
