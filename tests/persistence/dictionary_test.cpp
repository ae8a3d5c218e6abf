// The dictionary over real files in a fresh data folder, and its downloads
// from a real HTTP server on 127.0.0.1.
#include "persistence/plugin_dictionary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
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
  EXPECT_EQ(BuiltInDictionaryTexts().size(), 21u);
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

TEST_F(DictionaryTest, OtherProcessShowsKeysUntilMainProcessWritesFile) {
  CPluginDictionary dictionary(settings_.get());
  EXPECT_FALSE(platform::FileExists(DictionaryPath()));
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"MENU_ABOUT");

  dictionary.SetLanguage(L"en");
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"MENU_ABOUT");
  const std::vector<std::wstring> keys = testing::DrainErrorKeys();
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"1105", L"1104", L"1105"}));

  CPluginSettings main_settings;
  main_settings.SetMainProcessId();
  CPluginDictionary main_dictionary(&main_settings);
  ASSERT_TRUE(platform::FileExists(DictionaryPath()));

  dictionary.SetLanguage(L"en");
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"About Veloxa");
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
      {L"fr", L"en", L"About Veloxa", L"MENU_UPDATE", L"Yes"},
      {L"DE", L"en", L"About Veloxa", L"MENU_UPDATE", L"Yes"},
      {L"", L"en", L"About Veloxa", L"MENU_UPDATE", L"Yes"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.language));
    dictionary.SetLanguage(test.language);
    EXPECT_EQ(dictionary.GetLanguage(), test.loaded);
    EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), test.about);
    EXPECT_EQ(dictionary.Lookup(L"MENU_UPDATE"), test.update);
    EXPECT_EQ(dictionary.Lookup(L"GENERAL_YES"), test.yes);
  }

  // A file without English and without the language leaves nothing to show
  // but keys.
  WriteDictionary({{L"de", {{L"MENU_ABOUT", L"\u00dcber Veloxa"}}}});
  dictionary.SetLanguage(L"fr");
  EXPECT_EQ(dictionary.GetLanguage(), L"en");
  EXPECT_EQ(dictionary.Lookup(L"MENU_ABOUT"), L"MENU_ABOUT");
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
  EXPECT_FALSE(dictionary.HasLanguage(L"en"));  // no file yet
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
  const std::string body = DictionaryBytes(
      {{L"en", {{L"UPDATE", L"Get the new Veloxa"}, {L"MENU_ABOUT", L"About this Veloxa"}}}});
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
  EXPECT_EQ(dictionary_->Lookup(L"GENERAL_NO"), L"GENERAL_NO");
}

TEST_F(DictionaryDownloadTest, FailedDownloadKeepsOldDictionary) {
  server_.Serve("/gone.ini", {404, "not here"});
  server_.Serve("/dictionary_w.ini", {200, DictionaryBytes({{L"en", {{L"A", L"B"}}}})});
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
  const std::string body = DictionaryBytes({{L"en", {{L"MENU_ABOUT", L"Copied"}}}});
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
