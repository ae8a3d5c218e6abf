#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;

std::wstring Today() {
  const platform::Date date = platform::CurrentUtcDate();
  return std::to_wstring(date.year) + L"-" + std::to_wstring(date.month) + L"-" +
         std::to_wstring(date.day);
}

class TabSettingsTest : public testing::FreshDataFolderTest {
 protected:
  // The "Settings" section of settings_tab.ini as another process reads it.
  IniKeyValues TabFileValues() { return ReadIni(L"settings_tab.ini").GetSection(L"Settings"); }
};

TEST_F(TabSettingsTest, TabsAreCountedAcrossObjectsAndTheLastCloseRemovesTheCount) {
  CPluginSettings first;
  CPluginSettings second;
  CPluginSettings third;
  EXPECT_TRUE(first.IncrementTabCount());
  EXPECT_FALSE(second.IncrementTabCount());
  EXPECT_FALSE(third.IncrementTabCount());
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"3");
  EXPECT_EQ(TabFileValues().at(L"tabstart"), Today());

  EXPECT_FALSE(second.DecrementTabCount());
  EXPECT_FALSE(first.DecrementTabCount());
  EXPECT_TRUE(third.DecrementTabCount());
  const IniKeyValues values = TabFileValues();
  EXPECT_EQ(values.count(L"tabcount"), 0u);
  EXPECT_EQ(values.count(L"tabstart"), 0u);
  EXPECT_TRUE(first.DecrementTabCount());  // no count at all
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(TabSettingsTest, FirstTabOfANewDayRestartsCountAndCounters) {
  WriteIni(L"settings_tab.ini", {{L"Settings",
                                  {{L"tabstart", L"2000-1-1"},
                                   {L"tabcount", L"5"},
                                   {L"settingsversion", L"9"},
                                   {L"whitelistversion", L"8"},
                                   {L"filterversion", L"7"},
                                   {L"dictionaryversion", L"6"},
                                   {L"pluginenabled", L"false"}}},
                                 {L"Errors", {{L"0704", L"5"}}}});
  CPluginSettings settings;
  EXPECT_TRUE(settings.IncrementTabCount());
  const IniKeyValues values = TabFileValues();
  EXPECT_EQ(values.at(L"tabcount"), L"1");
  EXPECT_EQ(values.at(L"tabstart"), Today());
  for (const wchar_t* counter :
       {L"settingsversion", L"whitelistversion", L"filterversion", L"dictionaryversion"}) {
    EXPECT_EQ(values.at(counter), L"1") << platform::WideToUtf8(counter);
    EXPECT_EQ(settings.GetTabValue(counter), 1);
  }
  // The rest of the file is kept.
  EXPECT_FALSE(settings.IsPluginEnabled());
  EXPECT_EQ(settings.GetErrorList(), L"0704.5");
}

TEST_F(TabSettingsTest, SwitchIsStoredAndSeenByAnotherProcessAtItsNextRefresh) {
  CPluginSettings here;
  CPluginSettings there;
  there.RefreshTab();
  EXPECT_TRUE(here.IsPluginEnabled());
  EXPECT_TRUE(here.TogglePluginEnabled());
  EXPECT_FALSE(here.IsPluginEnabled());
  EXPECT_EQ(TabFileValues().at(L"pluginenabled"), L"false");
  EXPECT_TRUE(there.IsPluginEnabled());  // memory until the refresh
  EXPECT_TRUE(there.RefreshTab());
  EXPECT_FALSE(there.IsPluginEnabled());
  EXPECT_TRUE(there.TogglePluginEnabled());
  here.RefreshTab();
  EXPECT_TRUE(here.IsPluginEnabled());
}

TEST_F(TabSettingsTest, AnythingButFalseMeansBlockingOn) {
  struct Case {
    const wchar_t* stored;
    bool enabled;
  } const kCases[] = {{L"false", false}, {L"true", true}, {L"FALSE", true}, {L"0", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.stored));
    WriteIni(L"settings_tab.ini", {{L"Settings", {{L"pluginenabled", c.stored}}}});
    CPluginSettings settings;
    ASSERT_TRUE(settings.RefreshTab());
    EXPECT_EQ(settings.IsPluginEnabled(), c.enabled);
  }
}

TEST_F(TabSettingsTest, CountersStartAtOneAndGrow) {
  CPluginSettings settings;
  CPluginSettings other;
  EXPECT_EQ(settings.GetTabValue(L"filterversion"), 0);
  settings.IncrementTabVersion(L"filterversion");
  EXPECT_EQ(settings.GetTabValue(L"filterversion"), 1);
  other.IncrementTabVersion(L"filterversion");  // reads the file first
  settings.IncrementTabVersion(L"filterversion");
  EXPECT_EQ(settings.GetTabValue(L"filterversion"), 3);
  EXPECT_EQ(TabFileValues().at(L"filterversion"), L"3");
}

TEST_F(TabSettingsTest, ErrorsKeepTheirFirstValueAndListInKeyOrder) {
  CPluginSettings settings;
  EXPECT_EQ(settings.GetErrorList(), L"");
  settings.AddError(L"1405", L"12007");
  EXPECT_EQ(settings.GetErrorList(), L"1405.12007");
  CPluginSettings other;
  other.AddError(L"1402", L"12029");
  other.AddError(L"1405", L"1");  // present: kept as it was
  settings.RefreshTab();
  EXPECT_EQ(settings.GetErrorList(), L"1402.12029,1405.12007");
  EXPECT_EQ(ReadIni(L"settings_tab.ini").GetSection(L"Errors"),
            (IniKeyValues{{L"1402", L"12029"}, {L"1405", L"12007"}}));
}

TEST_F(TabSettingsTest, UpdateOnStartFlagSurvivesUntilAFirstTabConfirmedIt) {
  CPluginSettings settings;
  EXPECT_FALSE(settings.IsUpdateOnStart());
  settings.SetUpdateOnStart(true);
  EXPECT_TRUE(settings.IsUpdateOnStart());
  settings.SetUpdateOnStart(false);  // same run: not yet seen by a first tab
  EXPECT_TRUE(settings.IsUpdateOnStart());
  settings.SetUpdateOnStart(true);  // raised already: unchanged
  EXPECT_EQ(TabFileValues().at(L"updateonstartremove"), L"false");

  CPluginSettings next_run;
  next_run.RefreshTab();
  EXPECT_TRUE(next_run.IsUpdateOnStart());
  next_run.RemoveUpdateOnStartRemove();
  EXPECT_TRUE(next_run.IsUpdateOnStart());
  next_run.SetUpdateOnStart(false);
  EXPECT_FALSE(next_run.IsUpdateOnStart());
  const IniKeyValues values = TabFileValues();
  EXPECT_EQ(values.count(L"updateonstart"), 0u);
  EXPECT_EQ(values.count(L"updateonstartremove"), 0u);
}

TEST_F(TabSettingsTest, DamagedFileIsReportedAndReplacedByDefaults) {
  CPluginSettings settings;
  WriteIni(L"settings_tab.ini",
           {{L"Settings", {{L"pluginenabled", L"false"}}}, {L"Errors", {{L"0101", L"1"}}}});
  std::string bytes;
  ASSERT_EQ(platform::ReadWholeFile(DataPath(L"settings_tab.ini"), &bytes), 0u);
  std::wstring text = platform::FromUtf16LeBytes(bytes);
  text.replace(text.find(L"0101"), 4, L"0102");
  ASSERT_EQ(platform::WriteWholeFile(DataPath(L"settings_tab.ini"), platform::ToUtf16LeBytes(text)),
            0u);

  DrainErrorKeys();
  EXPECT_FALSE(settings.RefreshTab());
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1906"});
  EXPECT_TRUE(settings.IsPluginEnabled());
  EXPECT_EQ(settings.GetErrorList(), L"");
  EXPECT_EQ(TabFileValues(), (IniKeyValues{{L"pluginenabled", L"true"}}));
  EXPECT_TRUE(settings.RefreshTab());
}

TEST_F(TabSettingsTest, ResetReturnsTheFileToItsDefaults) {
  CPluginSettings settings;
  settings.IncrementTabCount();
  settings.TogglePluginEnabled();
  settings.AddError(L"0704", L"5");
  settings.SetUpdateOnStart(true);
  settings.ResetTab();
  EXPECT_TRUE(settings.IsPluginEnabled());
  EXPECT_EQ(settings.GetErrorList(), L"");
  EXPECT_EQ(settings.GetTabValue(L"tabcount"), 0);
  CPluginIniFile file = ReadIni(L"settings_tab.ini");
  EXPECT_EQ(file.GetSection(L"Settings"), (IniKeyValues{{L"pluginenabled", L"true"}}));
  EXPECT_TRUE(file.HasSection(L"Errors"));  // written even when empty
  EXPECT_TRUE(file.GetSection(L"Errors").empty());
}

// Holds the tab file's mutex until the file args[1] exists; args[0] tells the
// parent it is held.
VELOXA_TEST_CHILD(hold_tab_mutex) {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_TAB, PLUGIN_MUTEX_BASE_SETTINGS_FILE_TAB);
  if (!mutex.IsLocked()) return 1;
  platform::WriteWholeFile(args.at(0), "held");
  testing::WaitForFile(args.at(1), 30000);
  return 0;
}

TEST_F(TabSettingsTest, WithoutTheMutexTabsCountAsFirstAndLastAndNothingChanges) {
  CPluginSettings settings;
  settings.IncrementTabCount();
  settings.IncrementTabCount();
  const IniKeyValues before = TabFileValues();
  DrainErrorKeys();

  testing::TempFolder signals;
  platform::ChildProcess child;
  ASSERT_EQ(
      testing::StartChild("hold_tab_mutex", {signals.File(L"held"), signals.File(L"done")}, &child),
      0u);
  ASSERT_TRUE(testing::WaitForFile(signals.File(L"held")));
  EXPECT_TRUE(settings.IncrementTabCount());
  EXPECT_TRUE(settings.DecrementTabCount());
  platform::WriteWholeFile(signals.File(L"done"), "");
  uint32_t exit_code = 99;
  ASSERT_TRUE(child.Wait(30000, &exit_code));
  EXPECT_EQ(exit_code, 0u);

  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"1384", L"1384"}));
  EXPECT_EQ(TabFileValues(), before);
  EXPECT_EQ(settings.GetTabValue(L"tabcount"), 2);
}

}  // namespace
}  // namespace veloxa
