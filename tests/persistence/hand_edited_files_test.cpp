// The three shared files edited by hand: each fails its checksum, is read as
// what still reads cleanly in it, is copied aside and rewritten so by the
// next change, and reads cleanly after that.
//
// Regressions: a hand-edited settings.ini (as users add "blockhttps") was
// reset to the defaults, losing the user id, the subscriptions and the added
// key; a hand-edited settings_tab.ini was replaced by the defaults, so
// "pluginenabled=false" became true and blocking silently came back on; a
// hand-edited settings_whitelist.ini was replaced by an empty whitelist, and
// the pending domains in it were never sent to the server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;
using Domains = CPluginSettings::DomainReasons;

const std::wstring kListA = L"http://lists.example/a.txt";
const std::wstring kListB = L"http://lists.example/b.txt";
const std::wstring kListC = L"http://lists.example/c.txt";

std::wstring Today() {
  const platform::Date date = platform::CurrentUtcDate();
  return std::to_wstring(date.year) + L"-" + std::to_wstring(date.month) + L"-" +
         std::to_wstring(date.day);
}

void Erase(std::wstring* text, const wchar_t* line) {
  const size_t at = text->find(line);
  ASSERT_NE(at, std::wstring::npos);
  text->erase(at, std::wstring(line).size());
}

const IniSections kSoundWhitelist = {
    {L"Whitelist", {{L"domain1", L"server.example"}, {L"domain1r", L"1"}}},
    {L"Whitelist togo",
     {{L"domain1", L"a.example"},
      {L"domain1r", L"1"},
      {L"domain2", L"b.example"},
      {L"domain2r", L"1"},
      {L"domain3", L"c.example"},
      {L"domain3r", L"3"}}}};

// A file of the current data folder.
std::wstring DataFile(const std::wstring& name) {
  CPluginSettings settings;
  return settings.GetDataPath(name);
}

// Writes a checksummed file into the current data folder, as another process
// would.
void WriteIniFile(const std::wstring& path, const IniSections& sections) {
  CPluginIniFile file(path, true);
  for (const auto& [section, values] : sections) file.UpdateSection(section, values);
  ASSERT_TRUE(file.Write());
}

// A change counter of the tab-shared file as another process reads it.
int32_t TabValue(const wchar_t* key) {
  CPluginSettings reader;
  reader.RefreshTab();
  return reader.GetTabValue(key);
}

void EraseDomainTwo(std::wstring* text) {
  Erase(text, L"domain2=b.example\r\n");
  Erase(text, L"domain2r=1\r\n");
}

void ExpectWhitelist(CPluginSettings& settings, const Domains& pending) {
  EXPECT_EQ(settings.GetWhitelist(false), (Domains{{L"server.example", 1}}));
  EXPECT_EQ(settings.GetWhitelist(true), pending);
  EXPECT_TRUE(settings.IsWhiteListedDomain(L"a.example"));
}

// The whitelist file with the server's entry and these pending ones.
IniSections WhitelistFile(const Domains& pending) {
  IniKeyValues togo;
  int n = 1;
  for (const auto& [domain, reason] : pending) {
    togo[L"domain" + std::to_wstring(n)] = domain;
    togo[L"domain" + std::to_wstring(n) + L"r"] = std::to_wstring(reason);
    ++n;
  }
  return {{L"Whitelist", {{L"domain1", L"server.example"}, {L"domain1r", L"1"}}},
          {L"Whitelist togo", togo}};
}

using HandEditedFileTest = testing::FreshDataFolderTest;

TEST_F(HandEditedFileTest, FileKeepsWhatStillReadsCleanlyAndIsRepairedByTheNextChange) {
  struct Case {
    const char* name;
    const wchar_t* file;
    const wchar_t* error_key;
    // Stores the sound file, as an earlier run or another process did.
    std::function<void(const std::wstring& path)> store;
    // What the user's editor makes of its text.
    std::function<void(std::wstring*)> edit;
    // The reading object read the sound file before it was edited.
    bool read_before;
    // Its read of the edited file (null: its construction reads settings.ini,
    // which also repairs it); each read is expected to fail its checksum.
    std::function<bool(CPluginSettings&)> read;
    std::function<void(CPluginSettings&)> expect_memory;
    // The next change, which repairs the file (null: the read did).
    std::function<void(CPluginSettings&)> change;
    IniSections expected_file;  // sections afterwards
    // The change counter a repair raises, so that every process reloads
    // (null: none).
    const wchar_t* counter;
    std::function<bool(CPluginSettings&)> clean_read;
  } const kCases[] = {
      {"settings.ini: a key added, lines of the user's own, a list taken out",
       L"settings.ini",
       L"0806",
       [](const std::wstring&) {
         CPluginSettings first;
         first.SetString(SETTING_USER_ID, L"user-1");
         first.SetString(SETTING_LANGUAGE, L"de");
         first.SetFilterUrlList({{kListA, 3}, {kListB, 4}, {kListC, 5}});
         ASSERT_TRUE(first.Write());
       },
       [](std::wstring* text) {
         // A key added with blanks around "=", a stray line, an empty value, a
         // line before any header, and a list pair taken out in the middle.
         text->insert(text->find(L"[Settings]\r\n") + 12,
                      L"  blockhttps = true  \r\nnot a setting\r\nempty=\r\n=orphan\r\n");
         text->insert(0, L"stray=before any header\r\n");
         Erase(text, L"filter2=http://lists.example/b.txt\r\n");
         Erase(text, L"filter2v=4\r\n");
       },
       false,
       nullptr,
       [](CPluginSettings& s) {
         EXPECT_TRUE(s.GetBool(L"blockhttps", false));
         EXPECT_EQ(s.GetString(SETTING_USER_ID), L"user-1");
         EXPECT_EQ(s.GetFilterUrlList(),
                   (CPluginSettings::FilterUrlList{{kListA, 3}, {kListC, 5}}));
       },
       nullptr,
       {{L"Settings",
         {{L"blockhttps", L"true"},
          {L"dictionaryversion", L"1"},
          {L"language", L"de"},
          {L"pluginversion", L"0.8.8"},
          {L"userid", L"user-1"}}},
        {L"Filters",
         {{L"filter1", kListA}, {L"filter1v", L"3"}, {L"filter2", kListC}, {L"filter2v", L"5"}}}},
       L"settingsversion",
       [](CPluginSettings& s) { return s.Read(); }},
      {"settings_tab.ini: an error renamed, a counter no longer a key",
       L"settings_tab.ini",
       L"1906",
       [](const std::wstring& path) {
         WriteIniFile(path, {{L"Settings",
                              {{L"pluginenabled", L"false"},
                               {L"tabcount", L"2"},
                               {L"tabstart", Today()},
                               {L"whitelistversion", L"7"}}},
                             {L"Errors", {{L"0101", L"1"}}}});
       },
       [](std::wstring* text) {
         text->replace(text->find(L"0101"), 4, L"0102");
         text->replace(text->find(L"whitelistversion=7"), 18, L"whitelistversion 7");
       },
       false,
       [](CPluginSettings& s) { return s.RefreshTab(); },
       [](CPluginSettings& s) {
         EXPECT_FALSE(s.IsPluginEnabled());
         EXPECT_EQ(s.GetErrorList(), L"0102.1");
         EXPECT_EQ(s.GetTabValue(L"tabcount"), 2);
       },
       [](CPluginSettings& s) { s.RemoveUpdateOnStartRemove(); },  // changes nothing
       {{L"Settings", {{L"pluginenabled", L"false"}, {L"tabcount", L"2"}, {L"tabstart", Today()}}},
        {L"Errors", {{L"0102", L"1"}}}},
       nullptr,
       [](CPluginSettings& s) { return s.RefreshTab(); }},
      {"settings_tab.ini: nothing left to salvage",
       L"settings_tab.ini",
       L"1906",
       [](const std::wstring& path) {
         WriteIniFile(path, {{L"Settings", {{L"pluginenabled", L"false"}}}});
       },
       [](std::wstring* text) { *text = L"[Settings]\r\npluginenabled\r\n"; },
       false,
       [](CPluginSettings& s) { return s.RefreshTab(); },
       // Blocking on, as by default (the key is lost: on).
       [](CPluginSettings& s) { EXPECT_TRUE(s.IsPluginEnabled()); },
       [](CPluginSettings& s) { s.RemoveUpdateOnStartRemove(); },
       {{L"Settings", {}}},
       nullptr,
       [](CPluginSettings& s) { return s.RefreshTab(); }},
      // A process that has read the whitelist before keeps its memory; one
      // that has not takes every domain pair that still reads cleanly.
      {"settings_whitelist.ini, read before: memory wins", L"settings_whitelist.ini", L"2006",
       [](const std::wstring& path) { WriteIniFile(path, kSoundWhitelist); }, EraseDomainTwo, true,
       [](CPluginSettings& s) { return s.RefreshWhitelist(); },
       [](CPluginSettings& s) {
         ExpectWhitelist(s, {{L"a.example", 1}, {L"b.example", 1}, {L"c.example", 3}});
       },
       [](CPluginSettings& s) { s.RemoveTogoDomains({}); },  // changes nothing
       WhitelistFile({{L"a.example", 1}, {L"b.example", 1}, {L"c.example", 3}}),
       L"whitelistversion", [](CPluginSettings& s) { return s.RefreshWhitelist(); }},
      {"settings_whitelist.ini, not read before: salvaged across the gap",
       L"settings_whitelist.ini", L"2006",
       [](const std::wstring& path) { WriteIniFile(path, kSoundWhitelist); }, EraseDomainTwo, false,
       [](CPluginSettings& s) { return s.RefreshWhitelist(); },
       [](CPluginSettings& s) {
         ExpectWhitelist(s, {{L"a.example", 1}, {L"c.example", 3}});
       },
       [](CPluginSettings& s) { s.RemoveTogoDomains({}); },
       WhitelistFile({{L"a.example", 1}, {L"c.example", 3}}), L"whitelistversion",
       [](CPluginSettings& s) { return s.RefreshWhitelist(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScopedDataFolders folders;
    const std::wstring path = DataFile(c.file);
    c.store(path);
    std::unique_ptr<CPluginSettings> reader;
    if (c.read_before) {
      reader = std::make_unique<CPluginSettings>();
      ASSERT_TRUE(c.clean_read(*reader));
    }
    const int32_t version = c.counter ? TabValue(c.counter) : 0;
    std::wstring text = platform::FromUtf16LeBytes(testing::ReadBytes(path));
    c.edit(&text);
    const std::string edited = platform::ToUtf16LeBytes(text);
    testing::WriteBytes(path, edited);
    DrainErrorKeys();

    if (!reader) reader = std::make_unique<CPluginSettings>();
    if (c.read) {
      EXPECT_FALSE(c.read(*reader));
    }
    EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{c.error_key});
    c.expect_memory(*reader);
    if (c.change) {
      // A read never writes: the next change, even one that changes nothing,
      // repairs the file.
      EXPECT_EQ(testing::ReadBytes(path), edited);
      c.change(*reader);
      DrainErrorKeys();
    }
    // Rewritten with what was kept; the user's file stays beside it.
    CPluginIniFile file(path, true);
    ASSERT_TRUE(file.Read());
    EXPECT_TRUE(file.IsValidChecksum());
    for (const auto& [section, values] : c.expected_file) {
      EXPECT_EQ(file.GetSection(section), values) << platform::WideToUtf8(section);
    }
    EXPECT_EQ(testing::ReadBytes(path + L".damaged1"), edited);
    if (c.counter) {
      EXPECT_EQ(TabValue(c.counter), version + 1);
    }
    EXPECT_TRUE(c.clean_read(*reader));
    EXPECT_TRUE(DrainErrorKeys().empty());
  }
}

}  // namespace
}  // namespace veloxa
