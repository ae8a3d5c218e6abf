#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/mutex_holder.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;
using testing::ReadBytes;
using testing::WriteBytes;

const std::wstring kDefaultList =
    std::wstring(L"http://") + config::kProductWebHost + L"/download/filterlists/easylist.txt";

class SettingsTest : public testing::FreshDataFolderTest {
 protected:
  // Writes settings.ini with a correct checksum, as another process would.
  void WriteSettingsFile(const IniKeyValues& settings, const IniKeyValues& filters = {}) {
    IniSections sections = {{L"Settings", settings}};
    if (!filters.empty()) sections[L"Filters"] = filters;
    WriteIni(L"settings.ini", sections);
  }

  // settings.ini as read by another process.
  CPluginIniFile ReadSettingsFile() { return ReadIni(L"settings.ini"); }
};

TEST_F(SettingsTest, FirstStartCreatesTheDataFolderAndDefaultSettings) {
  EXPECT_FALSE(platform::FileExists(DataPath(L"")));
  CPluginSettings settings;
  EXPECT_EQ(settings.GetDataPath(), DataPath(L""));
  EXPECT_EQ(settings.GetDataPath(L"easylist.txt"), DataPath(L"easylist.txt"));

  CPluginIniFile file = ReadSettingsFile();
  EXPECT_EQ(file.GetSection(L"Settings"),
            (IniKeyValues{
                {L"dictionaryversion", L"1"}, {L"language", L"en"}, {L"pluginversion", L"0.8.8"}}));
  EXPECT_EQ(file.GetSection(L"Filters"),
            (IniKeyValues{{L"filter1", kDefaultList}, {L"filter1v", L"1"}}));
  EXPECT_EQ(settings.GetFilterUrlList(), (CPluginSettings::FilterUrlList{{kDefaultList, 1}}));
  // The write was announced to the other processes.
  settings.RefreshTab();
  EXPECT_EQ(settings.GetTabValue(L"settingsversion"), 1);
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(SettingsTest, KeepsWhatAnEarlierRunStored) {
  {
    CPluginSettings first;
    first.SetString(SETTING_USER_ID, L"user-1");
    first.SetValue(SETTING_PLUGIN_INFO_PANEL, 2);
    first.SetFilterVersion(L"http://lists.example/b.txt", 4);
    ASSERT_TRUE(first.Write());
  }
  CPluginSettings second;
  EXPECT_EQ(second.GetString(SETTING_USER_ID), L"user-1");
  EXPECT_EQ(second.GetValue(SETTING_PLUGIN_INFO_PANEL), 2);
  EXPECT_EQ(second.GetFilterUrlList(), (CPluginSettings::FilterUrlList{
                                           {kDefaultList, 1}, {L"http://lists.example/b.txt", 4}}));
}

// What a damaged settings.ini falls back to where nothing reads cleanly, and
// what a change not yet written does over what was salvaged.
TEST_F(SettingsTest, DamagedFileFallsBackToDefaultsOnlyWhereNothingReadsCleanly) {
  CPluginSettings settings;
  // Neither header nor checksum: every line is lost but the section's keys.
  const std::string unsigned_file = platform::ToUtf16LeBytes(
      L"[Settings]\r\nuserid=u\r\npluginid=old\r\n[Filters]\r\nfilter1=\r\nfilter1v=2\r\n");
  WriteBytes(DataPath(L"settings.ini"), unsigned_file);
  settings.SetString(SETTING_LANGUAGE, L"fr");  // not yet written
  EXPECT_FALSE(settings.Read());
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"0806"});
  // A read never writes: the next Write repairs the file.
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini")), unsigned_file);
  EXPECT_TRUE(settings.Write());
  const IniKeyValues stored = ReadSettingsFile().GetSection(L"Settings");
  EXPECT_EQ(stored, (IniKeyValues{{L"dictionaryversion", L"1"},
                                  {L"language", L"fr"},
                                  {L"pluginversion", L"0.8.8"},
                                  {L"userid", L"u"}}));
  // An empty address is no list: the default one stands.
  EXPECT_EQ(settings.GetFilterUrlList(), (CPluginSettings::FilterUrlList{{kDefaultList, 1}}));

  // A second damage does not overwrite the first one's copy.
  const std::string second_damage = platform::ToUtf16LeBytes(L"[Settings]\r\nuserid=v\r\n");
  WriteBytes(DataPath(L"settings.ini"), second_damage);
  EXPECT_FALSE(settings.Read());
  EXPECT_EQ(settings.GetString(SETTING_USER_ID), L"v");
  EXPECT_TRUE(settings.Write());
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini.damaged1")), second_damage);
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini.damaged2")), unsigned_file);
}

// Regression: Write stored the object's whole memory, so keys another process
// had written since this object read the file were lost.
TEST_F(SettingsTest, WriteKeepsWhatOthersStoredSinceAndAppliesOnlyItsOwnChanges) {
  const std::wstring a_list = L"http://lists.example/a.txt";
  const std::wstring b_list = L"http://lists.example/b.txt";
  CPluginSettings a;
  CPluginSettings b;  // both have read the same file

  a.SetString(SETTING_USER_ID, L"from-a");
  a.SetFilterVersion(a_list, 2);
  ASSERT_TRUE(a.Write());
  b.SetBool(SETTING_STATUS_BAR_ASKED, true);
  b.SetFilterVersion(b_list, 3);
  ASSERT_TRUE(b.Write());
  IniKeyValues stored = ReadSettingsFile().GetSection(L"Settings");
  EXPECT_EQ(stored.at(L"userid"), L"from-a");
  EXPECT_EQ(stored.at(L"statusbarasked"), L"true");
  const CPluginSettings::FilterUrlList three = {{kDefaultList, 1}, {a_list, 2}, {b_list, 3}};
  EXPECT_EQ(b.GetFilterUrlList(), three);
  EXPECT_EQ(b.GetString(SETTING_USER_ID), L"from-a");  // memory is what was written

  // A removal is a change of its own: b, which saw the key, does not bring it
  // back.
  a.Remove(SETTING_USER_ID);
  ASSERT_TRUE(a.Write());
  b.SetValue(SETTING_PLUGIN_INFO_PANEL, 2);
  ASSERT_TRUE(b.Write());
  stored = ReadSettingsFile().GetSection(L"Settings");
  EXPECT_EQ(stored.count(L"userid"), 0u);
  EXPECT_EQ(stored.at(L"plugininfopanel"), L"2");
  EXPECT_EQ(stored.at(L"statusbarasked"), L"true");

  // A set or a removal counts even when this object's memory agrees already:
  // the file may say otherwise since.
  a.SetString(SETTING_LANGUAGE, L"de");
  a.SetString(L"custom", L"x");
  ASSERT_TRUE(a.Write());
  b.SetString(SETTING_LANGUAGE, L"en");  // b still holds "en"
  b.Remove(L"custom");                   // b never saw it
  ASSERT_TRUE(b.Write());
  stored = ReadSettingsFile().GetSection(L"Settings");
  EXPECT_EQ(stored.at(L"language"), L"en");
  EXPECT_EQ(stored.count(L"custom"), 0u);

  // A new map of lists replaces the file's, with versions set after it; a
  // version set elsewhere later goes over that.
  a.SetFilterUrlList({{a_list, 4}});
  a.SetFilterVersion(kDefaultList, 5);
  ASSERT_TRUE(a.Write());
  EXPECT_EQ(a.GetFilterUrlList(), (CPluginSettings::FilterUrlList{{kDefaultList, 5}, {a_list, 4}}));
  b.SetFilterVersion(b_list, 6);
  ASSERT_TRUE(b.Write());
  CPluginSettings reader;
  EXPECT_EQ(reader.GetFilterUrlList(),
            (CPluginSettings::FilterUrlList{{kDefaultList, 5}, {a_list, 4}, {b_list, 6}}));
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(SettingsTest, ReadKeepsChangesNotYetWritten) {
  CPluginSettings here;
  CPluginSettings there;
  here.SetString(SETTING_LANGUAGE, L"fr");
  there.SetString(SETTING_USER_ID, L"u-1");
  ASSERT_TRUE(there.Write());
  // The other process's write is noticed (its counter moved): Read.
  EXPECT_TRUE(here.Read());
  EXPECT_EQ(here.GetString(SETTING_USER_ID), L"u-1");
  EXPECT_EQ(here.GetString(SETTING_LANGUAGE), L"fr");
  // A read never writes: the change is stored by the next Write.
  EXPECT_EQ(ReadSettingsFile().GetSection(L"Settings").at(L"language"), L"en");
  EXPECT_TRUE(here.Write());
  const IniKeyValues stored = ReadSettingsFile().GetSection(L"Settings");
  EXPECT_EQ(stored.at(L"language"), L"fr");
  EXPECT_EQ(stored.at(L"userid"), L"u-1");
}

// Regression: a value with a CR, a LF or blanks at either end was written as
// it was, read back different, and the file failed its checksum: every
// setting went back to its default.
TEST_F(SettingsTest, ValuesAreStoredAsTheyReadBack) {
  struct Case {
    const char* name;
    std::wstring given;
    std::wstring stored;
  } const kCases[] = {
      {"carriage return in a server answer", L"user\r1", L"user 1"},
      {"line feed", L"a\nb", L"a b"},
      {"line end at the end", L"value\r\n", L"value"},
      {"blanks and tabs at both ends", L"  spaced \t", L"spaced"},
      {"NUL", std::wstring(L"a\0b", 3), L"a b"},
      {"clean text as it is", L"a = b  [c]", L"a = b  [c]"},
  };
  CPluginSettings writer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writer.SetString(L"k", c.given);
    EXPECT_EQ(writer.GetString(L"k"), c.stored);
    ASSERT_TRUE(writer.Write());
    CPluginSettings reader;
    EXPECT_EQ(reader.GetString(L"k"), c.stored);
    EXPECT_TRUE(DrainErrorKeys().empty());
  }
  // Nothing but blanks is ignored like an empty value; a key that cannot be
  // stored is refused.
  writer.SetString(L"k", L" \r\n ");
  EXPECT_EQ(writer.GetString(L"k"), L"a = b  [c]");
  writer.SetString(L"a=b", L"v");
  writer.SetString(L"#k", L"v");
  EXPECT_FALSE(writer.Has(L"a=b"));
  EXPECT_FALSE(writer.Has(L"#k"));
  // Filter list addresses come from server answers too.
  writer.SetFilterVersion(L"http://lists.example/x.txt\r", 2);
  ASSERT_TRUE(writer.Write());
  CPluginSettings reader;
  EXPECT_EQ(reader.GetFilterUrlList(), (CPluginSettings::FilterUrlList{
                                           {kDefaultList, 1}, {L"http://lists.example/x.txt", 2}}));
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(SettingsTest, ReadCleansUpKeysOfOlderVersions) {
  struct Case {
    const char* name;
    IniKeyValues stored;
    IniKeyValues expected;
  } const kCases[] = {
      {"pluginid becomes userid",
       {{L"pluginid", L"old-id"}, {L"pluginenabled", L"false"}, {L"language", L"de"}},
       {{L"language", L"de"}, {L"userid", L"old-id"}}},
      {"userid present: pluginid just goes",
       {{L"pluginid", L"old-id"}, {L"userid", L"new-id"}, {L"pluginupdate", L"x"}},
       {{L"userid", L"new-id"}}},
      {"every old key goes, other keys stay",
       {{L"pluginerrors", L"1"}, {L"pluginerrorcodes", L"2"}, {L"someday", L"kept"}},
       {{L"someday", L"kept"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteSettingsFile(c.stored);
    CPluginSettings settings;
    CPluginIniFile file = ReadSettingsFile();
    EXPECT_EQ(file.GetSection(L"Settings"), c.expected);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(settings.GetString(key), value);
    EXPECT_FALSE(settings.Has(L"pluginid"));
  }
}

TEST_F(SettingsTest, FilterListsStopAtTheFirstGap) {
  WriteSettingsFile({{L"language", L"en"}}, {{L"filter1", L"http://a.example/one.txt"},
                                             {L"filter1v", L"3"},
                                             {L"filter3", L"http://a.example/three.txt"},
                                             {L"filter3v", L"5"}});
  CPluginSettings settings;
  EXPECT_EQ(settings.GetFilterUrlList(),
            (CPluginSettings::FilterUrlList{{L"http://a.example/one.txt", 3}}));
}

TEST_F(SettingsTest, PropertiesReadAndWriteAsText) {
  CPluginSettings settings;
  settings.SetString(L"k", L"v");
  settings.SetString(L"k", L"");  // ignored: Remove deletes
  EXPECT_EQ(settings.GetString(L"k"), L"v");
  settings.Remove(L"k");
  EXPECT_FALSE(settings.Has(L"k"));
  EXPECT_EQ(settings.GetString(L"k", L"fallback"), L"fallback");

  struct BoolCase {
    const wchar_t* stored;  // null: absent
    bool fallback;
    bool expected;
  } const kBools[] = {
      {L"true", false, true}, {L"false", true, false}, {L"TRUE", false, false},
      {L"True", true, true},  {L"1", false, false},    {nullptr, true, true},
  };
  for (const BoolCase& c : kBools) {
    SCOPED_TRACE(c.stored ? platform::WideToUtf8(c.stored) : "absent");
    settings.Remove(L"b");
    if (c.stored) settings.SetString(L"b", c.stored);
    EXPECT_EQ(settings.GetBool(L"b", c.fallback), c.expected);
  }

  struct ValueCase {
    const wchar_t* stored;
    int32_t expected;
  } const kValues[] = {{L"42", 42}, {L" -7days", -7}, {L"abc", 0}, {L"99999999999", 2147483647}};
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(platform::WideToUtf8(c.stored));
    settings.SetString(L"n", c.stored);
    EXPECT_EQ(settings.GetValue(L"n", 9), c.expected);
  }
  settings.Remove(L"n");
  EXPECT_EQ(settings.GetValue(L"n", 9), 9);
  settings.SetValue(L"n", -12);
  EXPECT_EQ(settings.GetString(L"n"), L"-12");
  settings.SetBool(L"b", false);
  EXPECT_EQ(settings.GetString(L"b"), L"false");
}

TEST_F(SettingsTest, WriteHappensOnlyAfterAChange) {
  CPluginSettings settings;
  settings.RefreshTab();
  const int32_t version = settings.GetTabValue(L"settingsversion");
  const std::string before = ReadBytes(DataPath(L"settings.ini"));

  settings.SetString(SETTING_LANGUAGE, L"en");  // the value it already has
  settings.SetFilterUrlList(settings.GetFilterUrlList());
  EXPECT_TRUE(settings.Write());
  settings.RefreshTab();
  EXPECT_EQ(settings.GetTabValue(L"settingsversion"), version);

  settings.SetString(SETTING_LANGUAGE, L"fr");
  EXPECT_TRUE(settings.Write());
  settings.RefreshTab();
  EXPECT_EQ(settings.GetTabValue(L"settingsversion"), version + 1);
  EXPECT_NE(ReadBytes(DataPath(L"settings.ini")), before);
}

TEST_F(SettingsTest, FailedWriteIsReportedAnnouncedAndRetriedByTheNextWrite) {
  CPluginSettings settings;
  settings.RefreshTab();
  const int32_t version = settings.GetTabValue(L"settingsversion");
  const std::string before = ReadBytes(DataPath(L"settings.ini"));

  // A folder where the new content would be written makes the write fail.
  ASSERT_EQ(platform::MakeFolder(DataPath(L"settings.ini.tmp")), 0u);
  settings.SetString(SETTING_USER_ID, L"from-server");
  EXPECT_FALSE(settings.Write());
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"0805"});
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini")), before);
  settings.RefreshTab();
  EXPECT_EQ(settings.GetTabValue(L"settingsversion"), version + 1);

  std::filesystem::remove(std::filesystem::path(DataPath(L"settings.ini.tmp")));
  EXPECT_TRUE(settings.Write());  // nothing changed since, yet the change is still due
  EXPECT_EQ(ReadSettingsFile().GetSection(L"Settings").at(L"userid"), L"from-server");
}

TEST_F(SettingsTest, WriteFailsWithoutTouchingTheFileWhileAnotherProcessHoldsTheMutex) {
  CPluginSettings settings;
  const std::string before = ReadBytes(DataPath(L"settings.ini"));
  testing::MutexHolder holder;
  ASSERT_TRUE(holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE));

  settings.SetString(SETTING_USER_ID, L"u");
  EXPECT_FALSE(settings.Write());
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1344"});
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini")), before);

  ASSERT_TRUE(holder.Release());
  EXPECT_TRUE(settings.Write());  // the change was kept for the next write
  EXPECT_EQ(ReadSettingsFile().GetSection(L"Settings").at(L"userid"), L"u");
}

// Regression: when the construction could not own the settings mutex in time
// it took settings.ini for missing, and its Write replaced the user's settings
// with the defaults.
TEST_F(SettingsTest, ConstructionWithoutTheMutexNeitherTakesTheFileForMissingNorWritesIt) {
  WriteSettingsFile({{L"userid", L"user-1"}, {L"language", L"de"}});
  const std::string before = ReadBytes(DataPath(L"settings.ini"));
  testing::MutexHolder holder;
  ASSERT_TRUE(holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE));

  CPluginSettings settings;
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1344"});
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini")), before);
  settings.SetString(SETTING_LANGUAGE, L"fr");

  ASSERT_TRUE(holder.Release());
  // The first write stores only the change, and memory learns the rest.
  EXPECT_TRUE(settings.Write());
  EXPECT_EQ(ReadSettingsFile().GetSection(L"Settings"),
            (IniKeyValues{{L"language", L"fr"}, {L"userid", L"user-1"}}));
  EXPECT_EQ(settings.GetString(SETTING_USER_ID), L"user-1");
}

// Regression: after a browser died holding the settings mutex, the next
// construction took settings.ini for missing and wrote the defaults over it.
TEST_F(SettingsTest, FileWhoseMutexWasAbandonedIsReadAndLeftAlone) {
  WriteSettingsFile({{L"userid", L"user-1"}, {L"language", L"de"}});
  const std::string before = ReadBytes(DataPath(L"settings.ini"));
  // Keeps the mutex in existence, as the user's other browsers do.
  platform::NamedMutex keeper;
  ASSERT_EQ(keeper.Open(CPluginMutex::MutexName(L"Global\\", PLUGIN_MUTEX_SETTINGS_FILE),
                        platform::NamedMutex::OpenMode::kCreate),
            0u);
  // Another browser took the settings mutex and crashed while writing.
  ASSERT_TRUE(
      testing::AbandonMutexInChild(PLUGIN_MUTEX_SETTINGS_FILE, PLUGIN_MUTEX_BASE_SETTINGS_FILE));

  CPluginSettings settings;
  EXPECT_EQ(settings.GetString(SETTING_USER_ID), L"user-1");
  EXPECT_EQ(settings.GetString(SETTING_LANGUAGE), L"de");
  EXPECT_EQ(ReadBytes(DataPath(L"settings.ini")), before);
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(SettingsTest, UpdateIsAvailableOnlyForAHigherVersion) {
  struct Case {
    const wchar_t* announced;  // null: absent
    bool available;
  } const kCases[] = {
      {nullptr, false},    {L"0.8.8", false},  {L"0.8.7", false},  {L"0.8.9", true},
      {L"0.9", true},      {L"1", true},       {L"0.10.0", true},  {L"0.8", false},
      {L"0.8.8.1", false}, {L"00.8.8", false}, {L"0.7.99", false},
  };
  CPluginSettings settings;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.announced ? platform::WideToUtf8(c.announced) : "absent");
    settings.Remove(SETTING_PLUGIN_UPDATE_VERSION);
    if (c.announced) settings.SetString(SETTING_PLUGIN_UPDATE_VERSION, c.announced);
    EXPECT_EQ(settings.IsPluginUpdateAvailable(), c.available);
  }
}

TEST_F(SettingsTest, TemporaryFilesGoToTheBrowserCacheFolder) {
  CPluginSettings settings;
  const std::wstring cache = folders_.cache() + platform::kPathSeparator;
  EXPECT_EQ(settings.GetTempPath(L"setup.msi"), cache + L"setup.msi");
  const std::wstring name = settings.GetTempFileName(L"VeloxaUpdate");
  ASSERT_EQ(name.rfind(cache + L"Vel", 0), 0u);
  EXPECT_TRUE(platform::FileExists(name));
  EXPECT_NE(settings.GetTempFileName(L"VeloxaUpdate"), name);
  EXPECT_TRUE(DrainErrorKeys().empty());

  // No cache folder to be had: reported, and the data folder stands in.
  const std::wstring blocker = folders_.cache() + platform::kPathSeparator + L"file";
  WriteBytes(blocker, "a file, not a folder");
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", blocker + platform::kPathSeparator + L"x");
  EXPECT_EQ(settings.GetTempPath(L"a"), L"");
  EXPECT_EQ(settings.GetTempFileName(L"abc"), settings.GetDataPath());
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", folders_.cache());
  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"0710", L"0710", L"0705"}));
}

TEST_F(SettingsTest, MainRolesAreRememberedPerObject) {
  CPluginSettings settings;
  EXPECT_FALSE(settings.IsMainProcess());
  settings.SetMainProcessId();
  EXPECT_TRUE(settings.IsMainProcess());
  EXPECT_TRUE(settings.IsMainProcess(platform::CurrentProcessId()));
  EXPECT_FALSE(settings.IsMainProcess(platform::CurrentProcessId() + 1));
  settings.SetMainUiThreadId();
  EXPECT_TRUE(settings.IsMainUiThread());
  bool other_thread_is_main = true;
  std::thread([&] { other_thread_is_main = settings.IsMainUiThread(); }).join();
  EXPECT_FALSE(other_thread_is_main);
  EXPECT_FALSE(settings.IsMainThread());
}

}  // namespace
}  // namespace veloxa
