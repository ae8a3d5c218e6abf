// CPluginDictionary: the texts the module shows in its menu and dialogs, by
// key, in the browser's language when the dictionary has it, else English.
//
// The texts live in dictionary_w.ini in the data folder (ini format without
// checksum, one section per two-letter language). The module carries the
// English set and writes it when a process finds the file missing; the
// account server may announce a newer file, which DownloadVersion puts in
// place, once it holds every text shown, and announces to every tab through
// the tab-shared counter "dictionaryversion". A text missing from the loaded
// language shows the built-in English text of its key.
//
// Locks: the "DictionaryFile" mutex guards the file across processes and is
// taken before the process-wide, recursive dictionary lock (which guards
// GetInstance, the language and the texts) and before the settings mutex. The
// one exception is the first GetInstance, which holds the dictionary lock
// while the construction may run Create.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "persistence/plugin_ini_file.h"

namespace veloxa {

class CPluginSettings;

class CPluginDictionary {
 public:
  // The process's dictionary over CPluginSettings::GetInstance(), constructed
  // on the first call (with `force_create`, see the constructor). Never null,
  // never destroyed.
  static CPluginDictionary* GetInstance(bool force_create = false);

  // Constructs a dictionary as the first GetInstance does, over `settings`
  // (not null; must outlive this object): language "en", no texts; then, if
  // the file is missing (checked under the mutex) or `force_create` is true,
  // Create(force_create). Loads no texts from an existing file: that is
  // SetLanguage's work.
  explicit CPluginDictionary(CPluginSettings* settings, bool force_create = false);
  CPluginDictionary(const CPluginDictionary&) = delete;
  CPluginDictionary& operator=(const CPluginDictionary&) = delete;

  // Writes the built-in English set as the whole of dictionary_w.ini and makes
  // it the loaded texts; once the file is written, records
  // "dictionaryversion" = 1 in the settings; deletes the older dictionary.ini.
  // Without `force` it does so only when the file is missing (not merely held
  // by another opener), in whichever process finds it so first: the main
  // process is not waited for. Nothing happens when the "DictionaryFile"
  // mutex is not owned.
  void Create(bool force);

  // Loads the texts of `language` from the file, or those of "en" (none when
  // the file has no "en" either) when it lacks that language; then lets older
  // keys provide the texts of their current keys. When the mutex is not owned
  // or the file cannot be read (reported), language and texts stay as they were.
  void SetLanguage(const std::wstring& language);

  // True iff the file has a section named exactly `language`; false when the
  // mutex is not owned or the file cannot be read.
  bool HasLanguage(const std::wstring& language);

  // The text of `key`; when none is loaded (reported), the built-in English
  // text of the key, or the key itself when there is none either.
  std::wstring Lookup(const std::wstring& key);

  // The language whose texts are loaded.
  std::wstring GetLanguage() const;

  // Downloads `address` into a temporary file of the browser's cache folder,
  // reads it and, when its English section has a text for every key the menu
  // and the dialogs show (older keys count for their current ones), moves it
  // onto `target_path` (copying across volumes). True when the new file is in
  // place; on failure (reported; a file without those texts with
  // ERROR_INVALID_DATA) the old file stays. The texts in memory do not change:
  // the next SelectDictionaryLanguage loads them.
  bool Download(const std::wstring& address, const std::wstring& target_path);

  // The account server announced dictionary `version` at `address`: Download
  // it onto dictionary_w.ini and, on success, store `version` as the setting
  // "dictionaryversion", write the settings and raise the tab-shared counter
  // "dictionaryversion" so that every tab reloads its texts. Returns Download's
  // result; on failure the setting stays, so the next exchange offers it again.
  bool DownloadVersion(const std::wstring& address, int32_t version);

  // Chooses the language from the browser and loads its texts. In the main
  // process on the main thread, first records the browser language as the
  // setting "language" when it differs and the file has it ("en" when the
  // setting is absent) and writes the settings. The overload without argument
  // asks CPluginSystem::GetBrowserLang.
  void SelectDictionaryLanguage();
  void SelectDictionaryLanguage(const std::wstring& browser_language);

  // dictionary_w.ini in the data folder.
  std::wstring GetFilePath() const;

 private:
  // The process-wide dictionary lock (recursive).
  static std::recursive_mutex& DictionaryLock();

  CPluginSettings* settings_;
  // Guarded by the dictionary lock.
  std::wstring language_ = L"en";
  IniKeyValues texts_;
};

// The English texts the module carries, key to text.
const IniKeyValues& BuiltInDictionaryTexts();

}  // namespace veloxa
