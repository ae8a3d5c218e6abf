#include "persistence/plugin_dictionary.h"

#include <string>
#include <utility>

#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "persistence/plugin_system.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

constexpr wchar_t kFileName[] = L"dictionary_w.ini";
constexpr wchar_t kOlderFileName[] = L"dictionary.ini";
constexpr wchar_t kEnglish[] = L"en";

// Keys that downloaded dictionaries may still use, and the keys that replaced
// them.
constexpr std::pair<const wchar_t*, const wchar_t*> kKeyAliases[] = {
    {L"UPDATE", L"MENU_UPDATE"},
    {L"ABOUT", L"MENU_ABOUT"},
    {L"FAQ", L"MENU_FAQ"},
    {L"FEEDBACK", L"MENU_FEEDBACK"},
    {L"INVITE_FRIENDS", L"MENU_INVITE_FRIENDS"},
    {L"SETTINGS", L"MENU_SETTINGS"},
    {L"ENABLE", L"MENU_ENABLE"},
    {L"DISABLE", L"MENU_DISABLE"},
    {L"DISABLE_ON", L"MENU_DISABLE_ON"},
    {L"DOWNLOAD_TITLE", L"DOWNLOAD_UPDATE_TITLE"},
    {L"DOWNLOAD_PROGRESS_TEXT", L"DOWNLOAD_PLEASE_WAIT"},
    {L"DOWNLOAD_DOWNLOAD_ERROR_TEXT", L"DOWNLOAD_UPDATE_ERROR_TEXT"},
    {L"DOWNLOAD_POST_DOWNLOAD_TEXT", L"DOWNLOAD_UPDATE_SUCCESS_TEXT"},
    {L"YES", L"GENERAL_YES"},
    {L"NO", L"GENERAL_NO"},
    {L"CANCEL", L"GENERAL_CANCEL"},
};

// The keys whose texts the menu and the update and download dialogs show. A
// dictionary is only put in place when its English section has a text for
// each of them.
constexpr const wchar_t* kShownKeys[] = {
    L"MENU_UPDATE",
    L"MENU_ABOUT",
    L"MENU_FAQ",
    L"MENU_FEEDBACK",
    L"MENU_INVITE_FRIENDS",
    L"MENU_SETTINGS",
    L"MENU_ENABLE",
    L"MENU_DISABLE",
    L"MENU_DISABLE_ON",
    L"UPDATE_TITLE",
    L"UPDATE_NEW_VERSION_EXISTS",
    L"UPDATE_DO_YOU_WISH_TO_DOWNLOAD",
    L"DOWNLOAD_UPDATE_TITLE",
    L"DOWNLOAD_UPDATE_BUTTON",
    L"DOWNLOAD_PLEASE_WAIT",
    L"DOWNLOAD_UPDATE_ERROR_TEXT",
    L"DOWNLOAD_UPDATE_SUCCESS_TEXT",
    L"GENERAL_YES",
    L"GENERAL_NO",
    L"GENERAL_CANCEL",
};

CPluginDictionary* g_instance = nullptr;  // guarded by the dictionary lock

void ApplyKeyAliases(IniKeyValues* texts) {
  for (const auto& [older, current] : kKeyAliases) {
    const auto found = texts->find(older);
    if (found != texts->end()) (*texts)[current] = found->second;
  }
}

// True when nothing is at `path`: the file cannot be opened because it (or
// its folder) is not there. A file that another opener holds exists.
bool IsFileMissing(const std::wstring& path) {
  platform::ExclusiveFile file;
  const uint32_t error = file.Open(path, platform::ExclusiveFile::Access::kRead);
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

// 0 when the dictionary file at `path` has, in English and after the older
// keys gave their texts, a text that is not empty for every shown key; else
// the error of the read or kErrorInvalidData.
uint32_t CheckDictionaryFile(const std::wstring& path) {
  CPluginIniFile file(path, false);
  if (!file.Read()) return file.GetLastError();
  IniKeyValues texts = file.GetSection(kEnglish);
  ApplyKeyAliases(&texts);
  for (const wchar_t* key : kShownKeys) {
    const auto found = texts.find(key);
    if (found == texts.end() || found->second.empty()) return platform::kErrorInvalidData;
  }
  return platform::kErrorSuccess;
}

// The low byte of the UTF-16 code unit `index` of `text`, 0 past its end.
uint32_t ReportByte(const std::wstring& text, size_t index) {
  const std::u16string units = platform::ToUtf16(text.substr(0, 2));
  return index < units.size() ? static_cast<uint32_t>(units[index] & 0xFF) : 0;
}

// The number a missing text is reported with: the first two characters of the
// language and of the key, one byte each, from the most significant byte down.
uint32_t LookupReportValue(const std::wstring& language, const std::wstring& key) {
  return ReportByte(language, 0) << 24 | ReportByte(language, 1) << 16 | ReportByte(key, 0) << 8 |
         ReportByte(key, 1);
}

}  // namespace

const IniKeyValues& BuiltInDictionaryTexts() {
  static const IniKeyValues* texts = new IniKeyValues{
      {L"MENU_UPDATE", L"Update Veloxa to newest version"},
      {L"MENU_ABOUT", L"About Veloxa"},
      {L"MENU_FAQ", L"Frequently Asked Questions"},
      {L"MENU_FEEDBACK", L"Feedback"},
      {L"MENU_INVITE_FRIENDS", L"Invite friends"},
      {L"MENU_SETTINGS", L"Settings"},
      {L"MENU_ENABLE", L"Enable Veloxa"},
      {L"MENU_DISABLE", L"Disable Veloxa"},
      {L"MENU_DISABLE_ON", L"Disable Veloxa on..."},
      {L"MENU_BLOCK_HTTPS", L"Examine https requests"},
      {L"UPDATE_TITLE", L"Update Veloxa"},
      {L"UPDATE_NEW_VERSION_EXISTS", L"A new version of Veloxa is available"},
      {L"UPDATE_DO_YOU_WISH_TO_DOWNLOAD", L"Do you wish to download it now?"},
      {L"DOWNLOAD_UPDATE_TITLE", L"Download Veloxa"},
      {L"DOWNLOAD_UPDATE_BUTTON", L"Update"},
      {L"DOWNLOAD_PLEASE_WAIT", L"Please wait..."},
      {L"DOWNLOAD_UPDATE_ERROR_TEXT", L"Error downloading installer"},
      {L"DOWNLOAD_UPDATE_REFUSED_TEXT",
       L"The download is not an unchanged package of Veloxa's publisher and was deleted"},
      {L"DOWNLOAD_UPDATE_SUCCESS_TEXT",
       L"If you choose to update Veloxa, your Internet Explorer will close before installation"},
      {L"GENERAL_YES", L"Yes"},
      {L"GENERAL_NO", L"No"},
      {L"GENERAL_CANCEL", L"Cancel"},
      {L"GENERAL_CLOSE", L"Close"},
  };
  return *texts;
}

std::recursive_mutex& CPluginDictionary::DictionaryLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;  // lives until the process ends
  return *lock;
}

CPluginDictionary* CPluginDictionary::GetInstance(bool force_create) {
  std::lock_guard<std::recursive_mutex> guard(DictionaryLock());
  if (g_instance == nullptr) {
    g_instance = new CPluginDictionary(CPluginSettings::GetInstance(), force_create);
  }
  return g_instance;
}

CPluginDictionary::CPluginDictionary(CPluginSettings* settings, bool force_create)
    : settings_(settings) {
  bool missing = false;
  {
    CPluginMutex mutex(PLUGIN_MUTEX_DICTIONARY_FILE, PLUGIN_MUTEX_BASE_DICTIONARY_FILE);
    missing = mutex.IsLocked() && IsFileMissing(GetFilePath());
  }
  if (missing || force_create) Create(force_create);
}

std::wstring CPluginDictionary::GetFilePath() const {
  return settings_->GetDataPath(kFileName);
}

void CPluginDictionary::Create(bool force) {
  CPluginMutex mutex(PLUGIN_MUTEX_DICTIONARY_FILE, PLUGIN_MUTEX_BASE_DICTIONARY_FILE);
  if (!mutex.IsLocked()) return;

  // Whichever process finds the file missing writes it: the first one under
  // the mutex. The main process is not waited for, as a tab thread may get
  // here before its process knows that it is the main one.
  const std::wstring path = GetFilePath();
  if (!force && !IsFileMissing(path)) return;

  CPluginIniFile file(path, false);
  {
    std::lock_guard<std::recursive_mutex> guard(DictionaryLock());
    texts_ = BuiltInDictionaryTexts();
    language_ = kEnglish;
    file.UpdateSection(kEnglish, texts_);
  }
  // The version is recorded only once the file is in place.
  if (file.Write()) {
    settings_->SetValue(SETTING_DICTIONARY_VERSION, 1);
    settings_->Write();
  } else {
    ReportError(file.GetLastError(), PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_WRITE,
                L"Dictionary::Create - Write", false);
  }
  platform::RemoveFile(settings_->GetDataPath(kOlderFileName));  // usually absent
}

void CPluginDictionary::SetLanguage(const std::wstring& language) {
  CPluginMutex mutex(PLUGIN_MUTEX_DICTIONARY_FILE, PLUGIN_MUTEX_BASE_DICTIONARY_FILE);
  if (!mutex.IsLocked()) return;

  CPluginIniFile file(GetFilePath(), false);
  if (!file.Read()) {
    ReportError(file.GetLastError(), PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_READ,
                L"Dictionary::SetLanguage - Read", false);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(DictionaryLock());
  language_ = file.HasSection(language) ? language : kEnglish;
  texts_ = file.GetSection(language_);
  ApplyKeyAliases(&texts_);
}

bool CPluginDictionary::HasLanguage(const std::wstring& language) {
  CPluginMutex mutex(PLUGIN_MUTEX_DICTIONARY_FILE, PLUGIN_MUTEX_BASE_DICTIONARY_FILE);
  if (!mutex.IsLocked()) return false;
  CPluginIniFile file(GetFilePath(), false);
  return file.Read() && file.HasSection(language);
}

std::wstring CPluginDictionary::Lookup(const std::wstring& key) {
  std::wstring language;
  {
    std::lock_guard<std::recursive_mutex> guard(DictionaryLock());
    const auto found = texts_.find(key);
    if (found != texts_.end()) return found->second;
    language = language_;
  }
  ReportError(LookupReportValue(language, key), PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_LOOKUP,
              L"Dictionary::Lookup - " + key, false);
  const IniKeyValues& built_in = BuiltInDictionaryTexts();
  const auto found = built_in.find(key);
  return found != built_in.end() ? found->second : key;
}

std::wstring CPluginDictionary::GetLanguage() const {
  std::lock_guard<std::recursive_mutex> guard(DictionaryLock());
  return language_;
}

bool CPluginDictionary::Download(const std::wstring& address, const std::wstring& target_path) {
  CPluginSettings* settings = settings_;
  const std::wstring temp_path = settings->GetTempFileName(L"vx_");
  // Without a cache folder the name is the data folder itself (reported).
  if (temp_path == settings->GetDataPath()) return false;

  const uint32_t result =
      platform::DownloadUrlToFile(address, temp_path, {}, platform::kDictionaryLimits);
  if (result != platform::kDownloadOk) {
    ReportError(result, PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_DOWNLOAD,
                std::wstring(L"Dictionary::Download - URLDownloadToFile(") + kFileName + L")",
                false);
    platform::RemoveFile(temp_path);
    return false;
  }
  // A page that is no dictionary (an error page sent as a success) never
  // replaces the texts in place.
  if (const uint32_t check_error = CheckDictionaryFile(temp_path)) {
    ReportError(check_error, PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_NO_TEXTS,
                std::wstring(L"Dictionary::Download - Texts(") + kFileName + L")", false);
    platform::RemoveFile(temp_path);
    return false;
  }

  CPluginMutex mutex(PLUGIN_MUTEX_DICTIONARY_FILE, PLUGIN_MUTEX_BASE_DICTIONARY_FILE);
  if (!mutex.IsLocked()) {
    platform::RemoveFile(temp_path);
    return false;
  }
  const uint32_t move_error = platform::MoveFileReplacing(temp_path, target_path);
  if (move_error == platform::kErrorNotSameDevice) {
    const uint32_t copy_error = platform::CopyFileReplacing(temp_path, target_path);
    platform::RemoveFile(temp_path);
    if (copy_error != platform::kErrorSuccess) {
      ReportError(copy_error, PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_COPY,
                  L"Dictionary::Download - CopyFile(" + target_path + L")", false);
      return false;
    }
  } else if (move_error != platform::kErrorSuccess) {
    ReportError(move_error, PLUGIN_ERROR_DICTIONARY, DICTIONARY_ERROR_MOVE,
                L"Dictionary::Download - MoveFileEx(" + target_path + L")", false);
    platform::RemoveFile(temp_path);
    return false;
  }
  return true;
}

bool CPluginDictionary::DownloadVersion(const std::wstring& address, int32_t version) {
  if (!Download(address, GetFilePath())) return false;
  CPluginSettings* settings = settings_;
  settings->SetValue(SETTING_DICTIONARY_VERSION, version);
  settings->Write();
  settings->IncrementTabVersion(SETTING_TAB_DICTIONARY_VERSION);
  return true;
}

void CPluginDictionary::SelectDictionaryLanguage() {
  SelectDictionaryLanguage(CPluginSystem::GetBrowserLang());
}

void CPluginDictionary::SelectDictionaryLanguage(const std::wstring& browser_language) {
  CPluginSettings* settings = settings_;
  // Only the main thread of the main process changes the language sent to the
  // account server, and only to one the dictionary supports.
  if (settings->IsMainProcess() && settings->IsMainThread()) {
    if (browser_language != settings->GetString(SETTING_LANGUAGE) &&
        HasLanguage(browser_language)) {
      settings->SetString(SETTING_LANGUAGE, browser_language);
    }
    if (!settings->Has(SETTING_LANGUAGE)) settings->SetString(SETTING_LANGUAGE, kEnglish);
    settings->Write();
  }
  SetLanguage(browser_language);
}

}  // namespace veloxa
