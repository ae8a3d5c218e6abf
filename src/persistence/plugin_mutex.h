// CPluginMutex: a scope guard around a named mutex shared by all processes of
// the user, one name per data file or file family.
//
// The guard tries to own "Global\Veloxa<suffix>" and falls back to
// "Local\Veloxa<suffix>" when the global name can be neither created nor
// opened. It waits at most three seconds; when it does not own the mutex,
// IsLocked is false and the caller skips its file work for this time rather
// than doing it unprotected. A mutex whose previous owner ended while holding
// it (abandoned) is owned like any other: the files are replaced in one step,
// so the ended owner left each one whole. The mutexes are recursive for the
// owning thread, so a store's read may end in its own write under a second
// guard of the same name. Failures are reported in area 13 with the owner's
// error base plus 1 (create), 2 (release), 3 (wait error) or 4 (time-out).
//
// Order when guards nest: dictionary file before settings file, settings file
// before tab file, whitelist file before tab file; any in-process lock only
// inside them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/named_mutex.h"

namespace veloxa {

// Suffixes and error bases of the mutexes.
constexpr wchar_t PLUGIN_MUTEX_DICTIONARY_FILE[] = L"DictionaryFile";
constexpr int32_t PLUGIN_MUTEX_BASE_DICTIONARY_FILE = 20;
constexpr wchar_t PLUGIN_MUTEX_FILTER_FILE[] = L"FilterFile";  // followed by the file's name
constexpr int32_t PLUGIN_MUTEX_BASE_FILTER_FILE = 30;
constexpr wchar_t PLUGIN_MUTEX_SETTINGS_FILE[] = L"SettingsFile";
constexpr int32_t PLUGIN_MUTEX_BASE_SETTINGS_FILE = 40;
constexpr wchar_t PLUGIN_MUTEX_SETTINGS_FILE_TAB[] = L"SettingsFileTab";
constexpr int32_t PLUGIN_MUTEX_BASE_SETTINGS_FILE_TAB = 80;
constexpr wchar_t PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST[] = L"SettingsFileWhitelist";
constexpr int32_t PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST = 90;

class CPluginMutex {
 public:
  static constexpr uint32_t kTimeoutMs = 3000;

  // Acquires the mutex of `suffix`; see the file comment.
  CPluginMutex(const std::wstring& suffix, int32_t error_base);
  ~CPluginMutex() { Release(); }
  CPluginMutex(const CPluginMutex&) = delete;
  CPluginMutex& operator=(const CPluginMutex&) = delete;

  // True iff the calling thread owns the mutex through this guard.
  bool IsLocked() const { return owned_; }

  // Gives up what the guard holds. Safe to call twice.
  void Release();

  // The mutex name for a namespace ("Global\\" or "Local\\") and a suffix:
  // "<namespace>Veloxa<suffix>". When VELOXA_DATA_DIR moves the data folder
  // (tests, the command-line tool), a tag of that folder is appended, so
  // separate data folders do not contend for one another's mutexes.
  static std::wstring MutexName(const std::wstring& name_space, const std::wstring& suffix);

 private:
  // Waits on the open mutex and settles owned/handle by the outcome.
  void Wait();

  platform::NamedMutex mutex_;
  bool owned_ = false;
  // The thread owns the mutex and must give it up on release.
  bool must_release_ = false;
  int32_t error_base_;
  std::wstring name_;
};

}  // namespace veloxa
