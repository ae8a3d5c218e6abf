// The dictionary over real files in a fresh data folder, and its downloads
// from a real HTTP server on 127.0.0.1.
#include "persistence/plugin_dictionary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

namespace fs = std::filesystem;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// The bytes of a dictionary file with these sections.
std::string DictionaryBytes(const IniSections& sections) {
  CPluginIniFile file(L"unused", false);
  for (const auto& [name, values] : sections) file.UpdateSection(name, values);
  return file.Serialize();
}

// The built-in English texts with `changes` made: a key with an empty text is
// left out, any other replaces or adds its text.
IniKeyValues BuiltInTextsWith(const IniKeyValues& changes) {
  IniKeyValues texts = BuiltInDictionaryTexts();
  for (const auto& [key, text] : changes) {
    if (text.empty()) {
      texts.erase(key);
    } else {
      texts[key] = text;
    }
  }
  return texts;
}

const IniSections kGermanAndEnglish = {
    {L"en", {{L"MENU_ABOUT", L"About Veloxa"}, {L"GENERAL_YES", L"Yes"}}},
    {L"de",
     {{L"MENU_ABOUT", L"\u00dcber Veloxa"},
      {L"MENU_UPDATE", L"veraltet"},
      {L"UPDATE", L"Veloxa aktualisieren"},
      {L"YES", L"Ja"}}},
};

class DictionaryTest : public testing::FreshDataFolderTest {
 protected:
  DictionaryTest() : settings_(std::make_unique<CPluginSettings>()) {}

  std::wstring DictionaryPath() const { return DataPath(L"dictionary_w.ini"); }

  void WriteDictionary(const IniSections& sections) {
    testing::WriteBytes(DictionaryPath(), DictionaryBytes(sections));
  }

  IniSections ReadDictionary() const {
    CPluginIniFile file(DictionaryPath(), false);
    EXPECT_TRUE(file.Read()) << "error " << file.GetLastError();
    IniSections sections;
    for (const wchar_t* language : {L"en", L"de", L"fr"}) {
      if (file.HasSection(language)) sections[language] = file.GetSection(language);
    }
    return sections;
  }

  // The tab-shared counter as another process's tab thread reads it.
  int32_t TabDictionaryVersion() const {
    CPluginSettings other;
    EXPECT_TRUE(other.RefreshTab());
    return other.GetTabValue(SETTING_TAB_DICTIONARY_VERSION);
  }

  // Names of the files in the browser cache folder.
  std::vector<std::wstring> CacheFiles() const {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(fs::path(folders_.cache()))) {
      names.push_back(entry.path().filename().wstring());
    }
    return names;
  }

  std::unique_ptr<CPluginSettings> settings_;
};

TEST_F(DictionaryTest, FirstStartInMainProcessWritesEnglishSet) {
  testing::WriteBytes(DataPath(L"dictionary.ini"), "older file");
  settings_->SetValue(SETTING_DICTIONARY_VERSION, 7);
  settings_->SetMainProcessId();

  CPluginDictionary dictionary(settings_.get());

  const IniSections written = ReadDictionary();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written.at(L"en"), BuiltInDictionaryTexts());
  EXPECT_EQ(BuiltInDictionaryTexts().size(), 23u);
  // No checksum: the file starts with the section, in UTF-16LE.
  EXPECT_EQ(testing::ReadBytes(DictionaryPath()).substr(0, 8), std::string("[\0e\0n\0]\0", 8));
  EXPECT_FALSE(platform::FileExists(DataPath(L"dictionary.ini")));
  EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 1);

  // The written set is loaded at once.
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"About Veloxa");
  EXPECT_EQ(dictionary.Lookup(L"DOWNLOAD_UPDATE_SUCCESS_TEXT"),
            L"If you choose to update Veloxa, your Internet Explorer will close before "
            L"installation");
  EXPECT_EQ(dictionary.GetLanguage(), L"en");
  EXPECT_TRUE(testing::DrainErrors().empty());
}

// A start used to leave the dictionary unwritten when its tab thread came
// before the first tab was counted, or in any process but the main one, and
// then showed keys.
TEST_F(DictionaryTest, StartBeforeTheMainProcessIsKnownWritesTheDictionary) {
  struct Case {
    const char* name;
    int32_t recorded_version;  // 0: settings.ini as a fresh start writes it
    bool becomes_main;         // the first tab is counted after the tab thread began
  } const kCases[] = {
      {"tab thread before the first tab is counted", 0, true},
      {"process that is not the main one", 0, false},
      {"the file of a downloaded version is gone", 5, true},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    platform::RemoveFile(DictionaryPath());
    settings_ = std::make_unique<CPluginSettings>();
    if (test.recorded_version != 0) {
      settings_->SetValue(SETTING_DICTIONARY_VERSION, test.recorded_version);
      ASSERT_TRUE(settings_->Write());
    }
    testing::DrainErrors();

    CPluginDictionary dictionary(settings_.get());  // the tab thread's first use
    if (test.becomes_main) settings_->SetMainProcessId();
    dictionary.SelectDictionaryLanguage(L"en");

    EXPECT_EQ(ReadDictionary(), IniSections({{L"en", BuiltInDictionaryTexts()}}));
    EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 1);
    EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"About Veloxa");
    EXPECT_EQ(dictionary.Lookup(L"GENERAL_YES"), L"Yes");
    EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>());
  }
}

// One browser process starting in the data folder: its tab thread loads the
// dictionary while its browser thread counts the first tab, as a new helper
// object does. Waits for the file args[0] first, so that all start at once.
// Returns the number of dictionary reports (texts not read, keys shown).
VELOXA_TEST_CHILD(dictionary_start) {
  if (!testing::WaitForFile(args.at(0))) return 100;
  CPluginSettings settings;
  std::thread tab_thread([&settings] {
    CPluginDictionary dictionary(&settings);
    dictionary.SelectDictionaryLanguage(L"en");
    dictionary.Lookup(L"MENU_ABOUT");
  });
  if (settings.IncrementTabCount()) settings.SetMainProcessId();
  tab_thread.join();
  int reports = 0;
  for (const ErrorRecord& record : testing::DrainErrors()) {
    std::fprintf(stderr, "error %u in area %d code %d\n", record.error, record.area, record.code);
    if (record.area == PLUGIN_ERROR_DICTIONARY) ++reports;
  }
  return reports;
}

// Browsers started at once in a fresh data folder used to find no dictionary
// (none of them wrote it) and showed keys in their menus and dialogs.
TEST_F(DictionaryTest, BrowsersStartingAtOnceAllReadTheDictionary) {
  constexpr int kProcesses = 4;
  const std::wstring go = DataPath(L"go");
  platform::MakeFolder(DataPath(L""));
  std::vector<platform::ChildProcess> starts(kProcesses);
  for (platform::ChildProcess& start : starts) {
    ASSERT_EQ(testing::StartChild("dictionary_start", {go}, &start), 0u);
  }
  testing::WriteBytes(go, "");
  for (int i = 0; i < kProcesses; ++i) {
    uint32_t exit_code = 1;
    ASSERT_TRUE(starts[i].Wait(120000, &exit_code)) << "process " << i;
    EXPECT_EQ(exit_code, 0u) << "process " << i;
  }
  EXPECT_EQ(ReadDictionary(), IniSections({{L"en", BuiltInDictionaryTexts()}}));
  EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 1);
}

TEST_F(DictionaryTest, ExistingFileIsKeptUnlessCreationIsForced) {
  WriteDictionary(kGermanAndEnglish);
  settings_->SetMainProcessId();
  CPluginDictionary dictionary(settings_.get());
  EXPECT_EQ(ReadDictionary(), kGermanAndEnglish);
  dictionary.Create(false);
  EXPECT_EQ(ReadDictionary(), kGermanAndEnglish);

  // Installation and update rewrite the file from any process.
  CPluginSettings installer;
  CPluginDictionary forced(&installer, /*force_create=*/true);
  EXPECT_EQ(ReadDictionary(), IniSections({{L"en", BuiltInDictionaryTexts()}}));
}

TEST_F(DictionaryTest, SetLanguageLoadsLanguageOrEnglish) {
  WriteDictionary(kGermanAndEnglish);
  CPluginDictionary dictionary(settings_.get());
  struct Case {
    const wchar_t* language;
    const wchar_t* loaded;
    const wchar_t* about;
    const wchar_t* update;
    const wchar_t* yes;
  } const kCases[] = {
      // The older keys "UPDATE" and "YES" give the texts of the current ones,
      // over a text the current key already had.
      {L"de", L"de", L"\u00dcber Veloxa", L"Veloxa aktualisieren", L"Ja"},
      // English lacks "MENU_UPDATE": the built-in text stands in.
      {L"fr", L"en", L"About Veloxa", L"Update Veloxa to newest version", L"Yes"},
      {L"DE", L"en", L"About Veloxa", L"Update Veloxa to newest version", L"Yes"},
      {L"", L"en", L"About Veloxa", L"Update Veloxa to newest version", L"Yes"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.language));
    dictionary.SetLanguage(test.language);
    EXPECT_EQ(dictionary.GetLanguage(), test.loaded);
    EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), test.about);
    EXPECT_EQ(dictionary.Lookup(L"MENU_UPDATE"), test.update);
    EXPECT_EQ(dictionary.Lookup(L"GENERAL_YES"), test.yes);
  }

  // A file without English and without the language loads no texts.
  WriteDictionary({{L"de", {{L"MENU_ABOUT", L"\u00dcber Veloxa"}}}});
  dictionary.SetLanguage(L"fr");
  EXPECT_EQ(dictionary.GetLanguage(), L"en");
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"About Veloxa");
}

// A text missing from the loaded language used to show its key in the menu
// and the dialogs; the built-in text of the key stands in (still reported).
TEST_F(DictionaryTest, MissingTextShowsTheBuiltInText) {
  struct Case {
    const char* name;
    IniSections file;
    const wchar_t* language;  // null: nothing loaded yet
    const wchar_t* key;
    const wchar_t* shown;
  } const kCases[] = {
      {"nothing loaded yet", kGermanAndEnglish, nullptr, L"MENU_SETTINGS", L"Settings"},
      {"the language lacks it", kGermanAndEnglish, L"de", L"GENERAL_NO", L"No"},
      {"English lacks it", kGermanAndEnglish, L"en", L"UPDATE_TITLE", L"Update Veloxa"},
      {"no English section", {{L"de", {{L"YES", L"Ja"}}}}, L"fr", L"GENERAL_CANCEL", L"Cancel"},
      {"no built-in text either", kGermanAndEnglish, L"de", L"NOT_A_KEY", L"NOT_A_KEY"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    WriteDictionary(test.file);
    CPluginDictionary dictionary(settings_.get());
    if (test.language != nullptr) dictionary.SetLanguage(test.language);
    testing::DrainErrors();
    EXPECT_EQ(dictionary.Lookup(test.key), test.shown);
    EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"1105"});
  }
}

TEST_F(DictionaryTest, UnreadableFileKeepsLoadedTexts) {
  WriteDictionary(kGermanAndEnglish);
  CPluginDictionary dictionary(settings_.get());
  dictionary.SetLanguage(L"de");
  testing::DrainErrors();

  ASSERT_EQ(platform::RemoveFile(DictionaryPath()), 0u);
  dictionary.SetLanguage(L"en");
  EXPECT_EQ(dictionary.GetLanguage(), L"de");
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"\u00dcber Veloxa");
  const std::vector<ErrorRecord> reports = testing::DrainErrors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), L"1104");
  EXPECT_EQ(reports[0].error, platform::kErrorFileNotFound);
}

TEST_F(DictionaryTest, HasLanguageNamesExactSections) {
  CPluginDictionary dictionary(settings_.get());
  ASSERT_EQ(platform::RemoveFile(DictionaryPath()), 0u);
  EXPECT_FALSE(dictionary.HasLanguage(L"en"));  // no file
  WriteDictionary(kGermanAndEnglish);
  EXPECT_TRUE(dictionary.HasLanguage(L"en"));
  EXPECT_TRUE(dictionary.HasLanguage(L"de"));
  EXPECT_FALSE(dictionary.HasLanguage(L"DE"));
  EXPECT_FALSE(dictionary.HasLanguage(L"fr"));
  EXPECT_FALSE(dictionary.HasLanguage(L""));
}

// A missing text is reported with the first two characters of the language
// and of the key packed into the error value, and shows the key itself.
TEST_F(DictionaryTest, MissingKeyShowsKeyAndReportsLanguageAndKey) {
  WriteDictionary(kGermanAndEnglish);
  CPluginDictionary dictionary(settings_.get());
  struct Case {
    const wchar_t* language;
    const wchar_t* key;
    uint32_t error;
  } const kCases[] = {
      {L"en", L"NOT_A_KEY", 0x656E4E4F},  // 'e' 'n' 'N' 'O'
      {L"de", L"Q", 0x64655100},          // no second key character
      {L"de", L"", 0x64650000},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.language) + "/" + Narrow(test.key));
    dictionary.SetLanguage(test.language);
    testing::DrainErrors();
    EXPECT_EQ(dictionary.Lookup(test.key), test.key);
    const std::vector<ErrorRecord> reports = testing::DrainErrors();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].area, PLUGIN_ERROR_DICTIONARY);
    EXPECT_EQ(reports[0].code, 5);
    EXPECT_EQ(reports[0].error, test.error);
    EXPECT_EQ(reports[0].description, std::wstring(L"Dictionary::Lookup - ") + test.key);
  }
}

TEST_F(DictionaryTest, SelectLanguageRecordsOnlySupportedLanguageOnMainThread) {
  WriteDictionary(kGermanAndEnglish);
  CPluginDictionary dictionary(settings_.get());
  ASSERT_EQ(settings_->GetString(SETTING_LANGUAGE), L"en");

  // A tab thread loads the browser's language but leaves the setting alone.
  dictionary.SelectDictionaryLanguage(L"de");
  EXPECT_EQ(dictionary.GetLanguage(), L"de");
  EXPECT_EQ(CPluginSettings().GetString(SETTING_LANGUAGE), L"en");

  settings_->SetMainProcessId();
  settings_->SetMainThreadId();
  struct Case {
    const wchar_t* browser_language;
    bool remove_setting;
    const wchar_t* setting;
    const wchar_t* loaded;
  } const kCases[] = {
      {L"de", false, L"de", L"de"},
      {L"fr", false, L"de", L"en"},  // the file lacks French: the setting stays
      {L"fr", true, L"en", L"en"},   // an absent setting becomes "en"
      {L"", false, L"en", L"en"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.browser_language));
    if (test.remove_setting) settings_->Remove(SETTING_LANGUAGE);
    dictionary.SelectDictionaryLanguage(test.browser_language);
    EXPECT_EQ(dictionary.GetLanguage(), test.loaded);
    EXPECT_EQ(CPluginSettings().GetString(SETTING_LANGUAGE), test.setting);
  }
}

class DictionaryDownloadTest : public DictionaryTest {
 protected:
  DictionaryDownloadTest() {
    settings_->SetMainProcessId();
    settings_->SetMainThreadId();
    settings_->IncrementTabCount();  // the first tab starts the counters at 1
    dictionary_ = std::make_unique<CPluginDictionary>(settings_.get());
    original_ = testing::ReadBytes(DictionaryPath());
  }

  testing::LocalHttpServer server_;
  std::unique_ptr<CPluginDictionary> dictionary_;
  std::string original_;  // the built-in set as written
};

TEST_F(DictionaryDownloadTest, NewDictionaryReplacesTextsAndRaisesVersion) {
  // A whole set in which older keys stand for current ones.
  const std::string body =
      DictionaryBytes({{L"en", BuiltInTextsWith({{L"MENU_UPDATE", L""},
                                                 {L"GENERAL_NO", L""},
                                                 {L"UPDATE", L"Get the new Veloxa"},
                                                 {L"NO", L"Nope"},
                                                 {L"MENU_ABOUT", L"About this Veloxa"}})}});
  server_.Serve("/dictionary_w.ini", {200, body});
  const int32_t tab_version = TabDictionaryVersion();
  ASSERT_GE(tab_version, 1);

  ASSERT_TRUE(dictionary_->DownloadVersion(server_.Url("/dictionary_w.ini"), 5));

  EXPECT_EQ(testing::ReadBytes(DictionaryPath()), body);
  EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 5);
  EXPECT_EQ(TabDictionaryVersion(), tab_version + 1);
  EXPECT_TRUE(CacheFiles().empty());

  // The texts in memory change when the tabs select their language again.
  EXPECT_EQ(dictionary_->Lookup(L"MENU_ABOUT"), L"About Veloxa");
  dictionary_->SelectDictionaryLanguage(L"en");
  EXPECT_EQ(dictionary_->Lookup(L"MENU_ABOUT"), L"About this Veloxa");
  EXPECT_EQ(dictionary_->Lookup(L"MENU_UPDATE"), L"Get the new Veloxa");
  EXPECT_EQ(dictionary_->Lookup(L"GENERAL_NO"), L"Nope");
}

// An error page served with status 200 used to replace the dictionary, and
// its version was recorded: the menu and the dialogs then showed keys. A
// download without every text shown in English is refused and the old file
// stays.
TEST_F(DictionaryDownloadTest, DownloadThatIsNoDictionaryIsRefused) {
  std::wstring empty_text = L"[en]\r\n";
  for (const auto& [key, text] : BuiltInDictionaryTexts()) {
    empty_text += key + L"=" + (key == L"GENERAL_YES" ? L"" : text) + L"\r\n";
  }
  std::string utf8_set = "[en]\r\n";
  for (const auto& [key, text] : BuiltInDictionaryTexts()) {
    utf8_set += Narrow(key) + "=" + Narrow(text) + "\r\n";
  }
  struct Case {
    const char* name;
    std::string body;
  } const kCases[] = {
      {"error page",
       "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
       "<body><h1>Internal Server Error</h1><p>[en]</p></body></html>\n"},
      {"error page in UTF-16",
       platform::ToUtf16LeBytes(L"<html><body>Not available</body></html>")},
      {"empty", ""},
      {"the set in UTF-8", utf8_set},
      {"no English", DictionaryBytes({{L"de", BuiltInDictionaryTexts()}})},
      {"English lacks a text shown",
       DictionaryBytes({{L"en", BuiltInTextsWith({{L"GENERAL_CANCEL", L""}})}})},
      {"a text left empty", platform::ToUtf16LeBytes(empty_text)},
  };
  const int32_t tab_version = TabDictionaryVersion();
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    server_.Serve("/dictionary_w.ini", {200, test.body});
    testing::DrainErrors();
    EXPECT_FALSE(dictionary_->DownloadVersion(server_.Url("/dictionary_w.ini"), 5));
    const std::vector<ErrorRecord> reports = testing::DrainErrors();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), L"1107");
    EXPECT_EQ(reports[0].error, platform::kErrorInvalidData);
    EXPECT_EQ(reports[0].description, L"Dictionary::Download - Texts(dictionary_w.ini)");
    EXPECT_EQ(testing::ReadBytes(DictionaryPath()), original_);
    EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 1);
    EXPECT_EQ(TabDictionaryVersion(), tab_version);
    EXPECT_TRUE(CacheFiles().empty());  // the refused file is not kept
  }
  // The texts in place stay shown.
  dictionary_->SelectDictionaryLanguage(L"en");
  EXPECT_EQ(dictionary_->Lookup(L"MENU_ABOUT"), L"About Veloxa");
  EXPECT_TRUE(testing::DrainErrors().empty());
}

TEST_F(DictionaryDownloadTest, FailedDownloadKeepsOldDictionary) {
  server_.Serve("/gone.ini", {404, "not here"});
  server_.Serve("/dictionary_w.ini", {200, DictionaryBytes({{L"en", BuiltInDictionaryTexts()}})});
  const std::wstring closed =
      L"http://127.0.0.1:" + std::to_wstring(testing::ClosedLocalPort()) + L"/dictionary_w.ini";
  const std::wstring missing_folder =
      DataPath(L"missing") + platform::kPathSeparator + L"dictionary_w.ini";
  struct Case {
    const char* name;
    std::wstring address;
    std::wstring target;  // empty: the data folder's dictionary (DownloadVersion)
    const wchar_t* report;
    uint32_t error;  // 0: not pinned (a missing folder reads 2 on POSIX, 3 on Windows)
  } const kCases[] = {
      {"not found", server_.Url("/gone.ini"), L"", L"1101", platform::kDownloadResourceNotFound},
      {"refused", closed, L"", L"1101", platform::kDownloadFailure},
      {"target folder missing", server_.Url("/dictionary_w.ini"), missing_folder, L"1102", 0},
  };
  const int32_t tab_version = TabDictionaryVersion();
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    testing::DrainErrors();
    if (test.target.empty()) {
      EXPECT_FALSE(dictionary_->DownloadVersion(test.address, 5));
    } else {
      EXPECT_FALSE(dictionary_->Download(test.address, test.target));
      EXPECT_FALSE(platform::FileExists(test.target));
    }
    const std::vector<ErrorRecord> reports = testing::DrainErrors();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), test.report);
    if (test.error != 0) {
      EXPECT_EQ(reports[0].error, test.error);
    }
    EXPECT_NE(reports[0].error, 0u);
    EXPECT_EQ(testing::ReadBytes(DictionaryPath()), original_);
    EXPECT_EQ(CPluginSettings().GetValue(SETTING_DICTIONARY_VERSION), 1);
    EXPECT_EQ(TabDictionaryVersion(), tab_version);
    EXPECT_TRUE(CacheFiles().empty());  // no temporary file left behind
  }
}

// The browser's cache folder may sit on another volume than the data folder:
// the download is then copied into place. Runs where the machine has such a
// folder (a RAM-backed /dev/shm beside a disk-backed temporary folder).
TEST_F(DictionaryDownloadTest, DownloadAcrossVolumesIsCopied) {
  testing::OtherVolumeFolder other_volume(DataPath(L""));
  if (other_volume.path().empty()) GTEST_SKIP() << other_volume.why();
  const std::wstring& cache = other_volume.path();

  const std::wstring saved_cache = platform::GetEnvironmentValue(L"VELOXA_CACHE_DIR");
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", cache);
  const std::string body =
      DictionaryBytes({{L"en", BuiltInTextsWith({{L"MENU_ABOUT", L"Copied"}})}});
  server_.Serve("/dictionary_w.ini", {200, body});
  testing::DrainErrors();
  const bool downloaded = dictionary_->DownloadVersion(server_.Url("/dictionary_w.ini"), 2);
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", saved_cache);

  EXPECT_TRUE(downloaded);
  EXPECT_EQ(testing::ReadBytes(DictionaryPath()), body);
  EXPECT_TRUE(fs::is_empty(fs::path(cache)));  // the temporary file was deleted
  EXPECT_TRUE(testing::DrainErrors().empty());
}

}  // namespace
}  // namespace veloxa
