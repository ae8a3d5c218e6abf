/*
 * Checks the state that browser processes share through settings_tab.ini: the tab count, the
 * version counters, the blocking switch, the error list and the update-on-start flag. Several
 * CPluginSettings objects stand for separate users of that file, and child processes are started
 * where a real process end matters. Most checks compare two views, the object's memory through its
 * getters and the file through a fresh read, because memory follows the file only at RefreshTab or
 * at an operation of that object which reads it. DrainErrorKeys hands over the reported error keys
 * and empties them, so a call before a step keeps earlier errors out of the check after it.
 */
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
#include "support/mutex_holder.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;

// The parts are not padded, so 1 January 2000 gives 2000-1-1. The tests compare this text with the
// stored "tabstart" as it is, and a padded date would not match.
std::wstring Today() {
  const platform::Date date = platform::CurrentUtcDate();
  return std::to_wstring(date.year) + L"-" + std::to_wstring(date.month) + L"-" +
         std::to_wstring(date.day);
}

// Each call reads the file again, so the tests see what was stored and not what some object
// remembers.
class TabSettingsTest : public testing::FreshDataFolderTest {
 protected:
  // The "Settings" section of settings_tab.ini as another process reads it.
  IniKeyValues TabFileValues() { return ReadIni(L"settings_tab.ini").GetSection(L"Settings"); }
};

TEST_F(TabSettingsTest, TabsAreCountedAcrossObjectsAndTheLastCloseRemovesTheCount) {
  CPluginSettings first;
  CPluginSettings second;
  CPluginSettings third;
  // True marks the step from no tab to one. The other two objects find 1 and 2 already counted in
  // the file and get false.
  EXPECT_TRUE(first.IncrementTabCount());
  EXPECT_FALSE(second.IncrementTabCount());
  EXPECT_FALSE(third.IncrementTabCount());
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"3");
  EXPECT_EQ(TabFileValues().at(L"tabstart"), Today());

  EXPECT_EQ(third.GetProcessTabCount(), 3);  // all three in this process

  // The tabs close in another order than they opened: the count goes 3, 2, 1, and the close that
  // reaches zero returns true, whichever object makes it.
  EXPECT_FALSE(second.DecrementTabCount());
  EXPECT_FALSE(first.DecrementTabCount());
  EXPECT_TRUE(third.DecrementTabCount());
  const IniKeyValues values = TabFileValues();
  // At zero the keys are removed rather than stored as "0".
  EXPECT_EQ(values.count(L"tabcount"), 0u);
  EXPECT_EQ(values.count(L"tabstart"), 0u);
  EXPECT_FALSE(ReadIni(L"settings_tab.ini").HasSection(L"Tabs"));
  EXPECT_TRUE(first.DecrementTabCount());  // no count at all
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(TabSettingsTest, FirstTabOfANewDayRestartsCountAndCounters) {
  // Every counter starts at a different value above 1, so a restart that skipped one of them would
  // show.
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
  // Carrying on from the stored 5 would make this the sixth tab and return false. The old date
  // discards that count, so this is a first tab.
  EXPECT_TRUE(settings.IncrementTabCount());
  const IniKeyValues values = TabFileValues();
  EXPECT_EQ(values.at(L"tabcount"), L"1");
  EXPECT_EQ(values.at(L"tabstart"), Today());
  for (const wchar_t* counter :
       {L"settingsversion", L"whitelistversion", L"filterversion", L"dictionaryversion"}) {
    // The counters restart at 1; an ordinary increment would have given 10 for "settingsversion".
    EXPECT_EQ(values.at(counter), L"1") << platform::WideToUtf8(counter);
    EXPECT_EQ(settings.GetTabValue(counter), 1);
  }
  // The rest of the file is kept.
  EXPECT_FALSE(settings.IsPluginEnabled());
  // An entry is listed as key, dot, value.
  EXPECT_EQ(settings.GetErrorList(), L"0704.5");
}

TEST_F(TabSettingsTest, SwitchIsStoredAndSeenByAnotherProcessAtItsNextRefresh) {
  CPluginSettings here;
  CPluginSettings there;
  // Reads the file before the switch, so the stale answer further down comes from an object that
  // had loaded it.
  there.RefreshTab();
  EXPECT_TRUE(here.IsPluginEnabled());
  // The result says that the switch was stored, not which way it now points: it is true here for
  // switching off and again below for switching on.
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
    // Only the exact lower-case "false" switches blocking off; neither "FALSE" nor "0" does.
    bool enabled;
  } const kCases[] = {{L"false", false}, {L"true", true}, {L"FALSE", true}, {L"0", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.stored));
    WriteIni(L"settings_tab.ini", {{L"Settings", {{L"pluginenabled", c.stored}}}});
    CPluginSettings settings;
    // An object that has read nothing also answers "enabled", so without this assertion a failed
    // read would pass for three of the four cases.
    ASSERT_TRUE(settings.RefreshTab());
    EXPECT_EQ(settings.IsPluginEnabled(), c.enabled);
  }
}

TEST_F(TabSettingsTest, CountersStartAtOneAndGrow) {
  CPluginSettings settings;
  CPluginSettings other;
  // A counter that was never stored reads as 0, and its first increment makes it 1.
  EXPECT_EQ(settings.GetTabValue(L"filterversion"), 0);
  settings.IncrementTabVersion(L"filterversion");
  EXPECT_EQ(settings.GetTabValue(L"filterversion"), 1);
  other.IncrementTabVersion(L"filterversion");  // reads the file first
  // The file holds 2 by now while this object remembers 1. Counting from memory would store 2
  // again and lose the other object's step; counting from the file gives 3.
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
  // The entry added through the other object reaches this one's memory only by a refresh.
  settings.RefreshTab();
  // 1402 was added last but comes first, since the list follows the keys and not the time of
  // adding.
  EXPECT_EQ(settings.GetErrorList(), L"1402.12029,1405.12007");
  EXPECT_EQ(ReadIni(L"settings_tab.ini").GetSection(L"Errors"),
            (IniKeyValues{{L"1402", L"12029"}, {L"1405", L"12007"}}));
}

TEST_F(TabSettingsTest, UpdateOnStartFlagSurvivesUntilAFirstTabConfirmedIt) {
  CPluginSettings settings;
  EXPECT_FALSE(settings.IsUpdateOnStart());
  settings.SetUpdateOnStart(true);
  EXPECT_TRUE(settings.IsUpdateOnStart());
  // Raising the flag also stores "updateonstartremove" as "false", and while that stands a request
  // to lower the flag is ignored.
  settings.SetUpdateOnStart(false);  // same run: not yet seen by a first tab
  EXPECT_TRUE(settings.IsUpdateOnStart());
  settings.SetUpdateOnStart(true);  // raised already: unchanged
  EXPECT_EQ(TabFileValues().at(L"updateonstartremove"), L"false");

  // A second object plays the browser's next start and learns of the flag from the file.
  CPluginSettings next_run;
  next_run.RefreshTab();
  EXPECT_TRUE(next_run.IsUpdateOnStart());
  // This lifts the lock but leaves the flag raised. The SetUpdateOnStart(false) after it is what
  // clears the flag, and both keys leave the file.
  next_run.RemoveUpdateOnStartRemove();
  EXPECT_TRUE(next_run.IsUpdateOnStart());
  next_run.SetUpdateOnStart(false);
  EXPECT_FALSE(next_run.IsUpdateOnStart());
  const IniKeyValues values = TabFileValues();
  EXPECT_EQ(values.count(L"updateonstart"), 0u);
  EXPECT_EQ(values.count(L"updateonstartremove"), 0u);
}

// Regression: when the file could not be read, the operation still wrote this
// object's memory, older than the file, over it.
TEST_F(TabSettingsTest, FileThatCannotBeReadIsNeitherChangedNorWrittenOver) {
  CPluginSettings here;
  CPluginSettings there;
  here.IncrementTabVersion(L"filterversion");
  there.RefreshTab();  // sees 1
  // Leaves the other object behind on purpose: the file now has the counter at 2 and gets an error
  // entry, while "there" remembers 1 and no error. Writing that memory out would change the file's
  // bytes.
  here.IncrementTabVersion(L"filterversion");
  here.AddError(L"0704", L"5");
  const std::string before = testing::ReadBytes(DataPath(L"settings_tab.ini"));
  DrainErrorKeys();
  {
    platform::ExclusiveFile holder;  // another opener holds the file
    ASSERT_EQ(holder.Open(DataPath(L"settings_tab.ini"), platform::ExclusiveFile::Access::kRead),
              0u);
    there.IncrementTabVersion(L"filterversion");
    there.AddError(L"1405", L"1");
    EXPECT_FALSE(there.TogglePluginEnabled());
    EXPECT_TRUE(there.IncrementTabCount());  // as without the mutex: nothing counted
    EXPECT_FALSE(there.RefreshTab());
  }
  // One key for each of the five calls in the block, so no failure goes unreported.
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>(5, L"1904"));
  EXPECT_EQ(testing::ReadBytes(DataPath(L"settings_tab.ini")), before);
  // The refused toggle did not change memory either.
  EXPECT_TRUE(there.IsPluginEnabled());

  there.IncrementTabVersion(L"filterversion");
  // The file's 2 plus this one step. The increment made while the file was held was not kept for
  // later, or this would be 4; the error 1405 is likewise absent below.
  EXPECT_EQ(there.GetTabValue(L"filterversion"), 3);
  EXPECT_EQ(there.GetErrorList(), L"0704.5");
}

// Opens args[0] tabs and ends without closing them, as a browser that
// crashed. With args[1] and args[2] it first writes the file args[1] and
// waits for the file args[2].
VELOXA_TEST_CHILD(open_tabs_and_end) {
  CPluginSettings settings;
  const int tabs = std::stoi(platform::WideToUtf8(args.at(0)));
  // The tabs are never closed, and the end of the settings object does not close them either: the
  // parent still finds them counted in the file.
  for (int i = 0; i < tabs; ++i) settings.IncrementTabCount();
  if (args.size() == 3) {
    // Tells the parent that the tabs are counted, then keeps this process alive so that they go on
    // counting until the parent lets it end.
    platform::WriteWholeFile(args[1], "opened");
    testing::WaitForFile(args[2], 30000);
  }
  // The parent sees only the exit code, so a miscount in here has to reach it as a 1.
  return settings.GetProcessTabCount() == tabs ? 0 : 1;
}

// Regression: a browser that ended without closing its tabs kept "tabcount"
// above zero until the next day, so no later tab was a first tab and no
// process became the main one.
TEST_F(TabSettingsTest, TabsOfAProcessThatEndedWithoutClosingThemNoLongerCount) {
  platform::ChildProcess crashed;
  ASSERT_EQ(testing::StartChild("open_tabs_and_end", {L"3"}, &crashed), 0u);
  // Starts at a value the child does not return, so a code that was never filled in cannot pass
  // for success.
  uint32_t exit_code = 99;
  ASSERT_TRUE(crashed.Wait(30000, &exit_code));
  ASSERT_EQ(exit_code, 0u);
  // Nothing corrects the count when the process ends; the next tab to open does that.
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"3");

  CPluginSettings settings;
  // The three tabs of the ended process are dropped before this one is added, so the count is 1
  // and not 4.
  EXPECT_TRUE(settings.IncrementTabCount());
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"1");
  EXPECT_EQ(settings.GetTabValue(L"settingsversion"), 1);  // a first tab's restart

  // Tabs of a process that still runs keep counting.
  testing::TempFolder signals;
  platform::ChildProcess running;
  ASSERT_EQ(testing::StartChild("open_tabs_and_end",
                                {L"2", signals.File(L"opened"), signals.File(L"done")}, &running),
            0u);
  // Without this wait the child might not have counted its tabs yet, and the total below would
  // depend on timing.
  ASSERT_TRUE(testing::WaitForFile(signals.File(L"opened")));
  EXPECT_FALSE(settings.IncrementTabCount());
  // One tab open here, two in the child and the new one make 4. The process count below leaves out
  // the child's tabs and is 2.
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"4");
  EXPECT_EQ(settings.GetProcessTabCount(), 2);
  platform::WriteWholeFile(signals.File(L"done"), "");
  ASSERT_TRUE(running.Wait(30000, &exit_code));
  ASSERT_EQ(exit_code, 0u);

  // Once it has ended, its two tabs go and this process's two are all.
  EXPECT_FALSE(settings.DecrementTabCount());
  // From 4 go the ended child's two and the one just closed.
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"1");
  EXPECT_TRUE(settings.DecrementTabCount());
  EXPECT_EQ(TabFileValues().count(L"tabcount"), 0u);
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(TabSettingsTest, TabsCountedByNoProcessStayCounted) {
  // A count without process entries, as a file of an earlier version holds it.
  WriteIni(L"settings_tab.ini", {{L"Settings", {{L"tabstart", Today()}, {L"tabcount", L"2"}}}});
  CPluginSettings settings;
  // With no process entry to check, the stored 2 cannot be told to be dead and stay, giving 3.
  // Today's date in the file keeps the new-day restart from discarding them.
  EXPECT_FALSE(settings.IncrementTabCount());
  EXPECT_EQ(TabFileValues().at(L"tabcount"), L"3");
  EXPECT_FALSE(settings.DecrementTabCount());
  EXPECT_FALSE(settings.DecrementTabCount());
  // Only the third close reaches zero, because the two tabs without a process have to be closed as
  // well.
  EXPECT_TRUE(settings.DecrementTabCount());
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
  // The whole section is compared, so the tab count, the counters and the update flag must be gone
  // and not merely set back.
  EXPECT_EQ(file.GetSection(L"Settings"), (IniKeyValues{{L"pluginenabled", L"true"}}));
  EXPECT_TRUE(file.HasSection(L"Errors"));  // written even when empty
  EXPECT_TRUE(file.GetSection(L"Errors").empty());
}

TEST_F(TabSettingsTest, WithoutTheMutexTabsCountAsFirstAndLastAndNothingChanges) {
  CPluginSettings settings;
  settings.IncrementTabCount();
  settings.IncrementTabCount();
  const IniKeyValues before = TabFileValues();
  DrainErrorKeys();

  testing::MutexHolder holder;
  ASSERT_TRUE(holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE_TAB, PLUGIN_MUTEX_BASE_SETTINGS_FILE_TAB));
  // With the count out of reach a tab is treated as if it were alone: opening answers "first" and
  // closing answers "last", although two tabs are counted.
  EXPECT_TRUE(settings.IncrementTabCount());
  EXPECT_TRUE(settings.DecrementTabCount());
  ASSERT_TRUE(holder.Release());

  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"1384", L"1384"}));
  EXPECT_EQ(TabFileValues(), before);
  // Memory keeps the 2 as well, so the unanswered open and close leave no trace in either view.
  EXPECT_EQ(settings.GetTabValue(L"tabcount"), 2);
}

}  // namespace
}  // namespace veloxa
