// Several real processes working on one data folder at once: tab counts,
// change counters, error reports, whitelist switches and settings writes all
// go through the cross-process mutexes, and none may be lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/error_report.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

constexpr int kProcesses = 4;
constexpr int kIterations = 200;
constexpr int kFileOperationsPerIteration = 7;

// The error report that worker `index` stores in iteration `iteration`: a key
// of its own ("2000" and up) and a value naming both.
std::wstring WorkerErrorKey(int index, int iteration) {
  const int number = 2000 + index * kIterations + iteration;
  return FormatErrorKey(number / 100, number % 100);
}
std::wstring WorkerErrorValue(int index, int iteration) {
  return FormatErrorValue(static_cast<uint32_t>(index * 100000 + iteration));
}
std::wstring WorkerDomain(int index) {
  return L"worker" + std::to_wstring(index) + L".example";
}

// One browser process: opens a tab, bumps a counter, stores an error, switches
// its domain off and on again, writes a setting, closes the tab. Returns the
// number of operations that went wrong (mutex not owned, write failed).
VELOXA_TEST_CHILD(settings_worker) {
  const int index = std::stoi(platform::WideToUtf8(args.at(0)));
  CPluginSettings settings;
  int failures = 0;
  for (int i = 0; i < kIterations; ++i) {
    if (settings.IncrementTabCount()) ++failures;  // the parent's tab stays open
    settings.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
    settings.AddError(WorkerErrorKey(index, i), WorkerErrorValue(index, i));
    settings.AddWhiteListedDomain(WorkerDomain(index), WHITELIST_REASON_OFF, true);
    settings.AddWhiteListedDomain(WorkerDomain(index), WHITELIST_REASON_ON, true);
    settings.SetValue(L"worker" + std::to_wstring(index), i + 1);
    if (!settings.Write()) ++failures;
    if (settings.DecrementTabCount()) ++failures;
  }
  // As a browser's tab thread does while a whitelist change waits for a busy
  // mutex: it is written at the next check.
  for (int check = 0; check < 100 && settings.HasUnwrittenWhitelistChanges(); ++check) {
    settings.StoreWhitelistChanges();
  }
  if (settings.HasUnwrittenWhitelistChanges()) ++failures;
  // Every skipped or failed file operation left a report.
  ErrorRecord record;
  while (TakePendingError(&record)) {
    std::fprintf(stderr, "worker %d: error %u in area %d code %d\n", index, record.error,
                 record.area, record.code);
    ++failures;
  }
  return failures > 100 ? 100 : failures;
}

TEST(MultiProcessTest, ConcurrentProcessesLoseNoOperation) {
  testing::ScopedDataFolders folders;
  testing::DrainErrors();
  CPluginSettings parent;
  ASSERT_TRUE(parent.IncrementTabCount());  // first tab: counters start at 1
  parent.StoreWhitelistChanges();           // creates the whitelist file
  ASSERT_TRUE(parent.RefreshTab());
  const int32_t filter_version = parent.GetTabValue(SETTING_TAB_FILTER_VERSION);
  const int32_t whitelist_version = parent.GetTabValue(SETTING_TAB_WHITELIST_VERSION);
  const int32_t settings_version = parent.GetTabValue(SETTING_TAB_SETTINGS_VERSION);

  const uint64_t start = platform::TickCount();
  std::vector<platform::ChildProcess> workers(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(testing::StartChild("settings_worker", {std::to_wstring(i)}, &workers[i]), 0u);
  }
  for (int i = 0; i < kProcesses; ++i) {
    uint32_t exit_code = 99;
    ASSERT_TRUE(workers[i].Wait(600000, &exit_code)) << "worker " << i;
    EXPECT_EQ(exit_code, 0u) << "worker " << i << " had failed operations";
  }
  const uint64_t elapsed = platform::TickCount() - start;
  const int operations = kProcesses * kIterations * kFileOperationsPerIteration;
  std::printf(
      "%d processes x %d iterations x %d file operations = %d operations in %llu ms "
      "(%.2f ms each)\n",
      kProcesses, kIterations, kFileOperationsPerIteration, operations,
      static_cast<unsigned long long>(elapsed), static_cast<double>(elapsed) / operations);

  ASSERT_TRUE(parent.RefreshTab());
  constexpr int kAll = kProcesses * kIterations;
  EXPECT_EQ(parent.GetTabValue(L"tabcount"), 1);
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_FILTER_VERSION), filter_version + kAll);
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_WHITELIST_VERSION), whitelist_version + 2 * kAll);
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_SETTINGS_VERSION), settings_version + kAll);

  IniKeyValues expected_errors;
  for (int i = 0; i < kProcesses; ++i) {
    for (int j = 0; j < kIterations; ++j) {
      expected_errors[WorkerErrorKey(i, j)] = WorkerErrorValue(i, j);
    }
  }
  const std::wstring data = parent.GetDataPath();
  auto read = [](const std::wstring& path) {
    CPluginIniFile file(path, true);
    EXPECT_TRUE(file.Read()) << platform::WideToUtf8(path);
    EXPECT_TRUE(file.IsValidChecksum()) << platform::WideToUtf8(path);
    return file;
  };
  EXPECT_EQ(read(data + L"settings_tab.ini").GetSection(L"Errors"), expected_errors);
  // Every worker's own setting survived the others' writes.
  const IniKeyValues settings = read(data + L"settings.ini").GetSection(L"Settings");
  for (int i = 0; i < kProcesses; ++i) {
    const auto found = settings.find(L"worker" + std::to_wstring(i));
    ASSERT_NE(found, settings.end()) << "worker " << i << "'s key was lost";
    EXPECT_EQ(found->second, std::to_wstring(kIterations)) << "worker " << i;
  }
  CPluginIniFile whitelist = read(data + L"settings_whitelist.ini");
  EXPECT_TRUE(whitelist.GetSection(L"Whitelist").empty());
  EXPECT_TRUE(whitelist.GetSection(L"Whitelist togo").empty());
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(data))) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_TRUE(parent.DecrementTabCount());
  EXPECT_TRUE(testing::DrainErrors().empty());
}

}  // namespace
}  // namespace veloxa
