// Eight browser processes at once, round after round of mixed work on the
// shared files: a tab opened and closed, a change counter raised, settings of
// their own written, an error report stored the way the tab thread stores it,
// and now and then a whitelist entry of their own. At the end every key,
// entry and report every worker wrote is there, the counters add up, no tab is
// left counted, and no file ever failed its checksum or its mutex (any such
// failure is reported, and every worker counts reports that are not its own).
//
// VELOXA_STRESS_ROUNDS sets the rounds per worker (default 500; 100 under
// Windows, where each file operation costs more). The data folder is on a
// RAM-backed file system when the machine has one, so the run measures the
// locking and merging rather than the disk's flushes; VELOXA_STRESS_ON_DISK=1
// keeps it in the ordinary temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

constexpr int kWorkers = 8;
constexpr int32_t kFirstArea = 21;  // worker i reports in area 21 + i, unused by the module
constexpr int kEntryEvery = 5;      // a whitelist entry every fifth round
#ifdef _WIN32
constexpr int kDefaultRounds = 100;
#else
constexpr int kDefaultRounds = 500;
#endif

int Rounds() {
  const std::wstring text = platform::GetEnvironmentValue(L"VELOXA_STRESS_ROUNDS");
  return text.empty() ? kDefaultRounds : std::stoi(platform::WideToUtf8(text));
}

std::wstring OwnKey(int worker) {
  return L"stress" + std::to_wstring(worker);
}
std::wstring OwnKey(int worker, int slot) {
  return OwnKey(worker) + L"." + std::to_wstring(slot);
}
std::wstring OwnDomain(int worker, int entry) {
  return L"w" + std::to_wstring(worker) + L"-" + std::to_wstring(entry) + L".example";
}
uint32_t ReportValue(int worker, int round) {
  return static_cast<uint32_t>(worker * 100000 + round);
}

// One browser process: args[0] is its number, args[1] the rounds. Exits with
// the number of failed operations and of reports that were not its own
// (capped at 100).
VELOXA_TEST_CHILD(stress_worker) {
  const int worker = std::stoi(platform::WideToUtf8(args.at(0)));
  const int rounds = std::stoi(platform::WideToUtf8(args.at(1)));
  CPluginSettings* settings = CPluginSettings::GetInstance();  // stores reports, as in a browser
  int failures = 0;
  // The tab thread's step: one queued report into the file.
  auto store_one = [&] {
    ErrorRecord record;
    if (!TakePendingError(&record)) return false;
    if (record.area != kFirstArea + worker) {
      std::fprintf(stderr, "worker %d: report %d/%d error %u: %s\n", worker, record.area,
                   record.code, record.error, platform::WideToUtf8(record.description).c_str());
      ++failures;
    }
    ReportError(record.error, record.area, record.code, record.description, true);
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    if (settings->IncrementTabCount()) ++failures;  // the parent's tab stays open
    settings->IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
    settings->SetValue(OwnKey(worker), round + 1);
    settings->SetValue(OwnKey(worker, round % 10), round + 1);
    if (!settings->Write()) ++failures;
    ReportError(ReportValue(worker, round), kFirstArea + worker, round % 100, L"Stress::Report",
                false);
    store_one();
    if (round % kEntryEvery == 0) {
      settings->AddWhiteListedDomain(OwnDomain(worker, round / kEntryEvery), 1, false);
    }
    if (settings->DecrementTabCount()) ++failures;
  }
  // As a browser's tab thread does while a whitelist change waits for a busy
  // mutex: it is written at the next check.
  for (int check = 0; check < 100 && settings->HasUnwrittenWhitelistChanges(); ++check) {
    settings->StoreWhitelistChanges();
  }
  if (settings->HasUnwrittenWhitelistChanges()) ++failures;
  while (store_one()) {
  }
  return failures > 100 ? 100 : failures;
}

// Points VELOXA_DATA_DIR at a fresh folder on a RAM-backed file system when
// there is one (and VELOXA_STRESS_ON_DISK is not set); restores it after.
class StressDataFolder {
 public:
  StressDataFolder() : saved_(platform::GetEnvironmentValue(L"VELOXA_DATA_DIR")) {
    if (platform::GetEnvironmentValue(L"VELOXA_STRESS_ON_DISK") != L"1") {
      ram_ = std::make_unique<testing::OtherVolumeFolder>(disk_.path());
    }
    on_ram_ = ram_ && !ram_->path().empty();
    platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", on_ram_ ? ram_->path() : disk_.path());
  }
  ~StressDataFolder() { platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", saved_); }
  bool on_ram() const { return on_ram_; }

 private:
  std::wstring saved_;
  testing::TempFolder disk_;
  std::unique_ptr<testing::OtherVolumeFolder> ram_;
  bool on_ram_ = false;
};

TEST(StressTest, EightProcessesLoseNothing) {
  testing::ScopedDataFolders folders;
  StressDataFolder data_folder;
  testing::DrainErrors();
  const int rounds = Rounds();
  CPluginSettings parent;
  ASSERT_TRUE(parent.IncrementTabCount());  // first tab: counters start at 1
  parent.StoreWhitelistChanges();           // creates the whitelist file
  ASSERT_TRUE(parent.RefreshTab());
  const int32_t filter_version = parent.GetTabValue(SETTING_TAB_FILTER_VERSION);
  const int32_t whitelist_version = parent.GetTabValue(SETTING_TAB_WHITELIST_VERSION);
  const int32_t settings_version = parent.GetTabValue(SETTING_TAB_SETTINGS_VERSION);

  const uint64_t start = platform::TickCount();
  std::vector<platform::ChildProcess> workers(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_EQ(testing::StartChild("stress_worker", {std::to_wstring(i), std::to_wstring(rounds)},
                                  &workers[i]),
              0u);
  }
  for (int i = 0; i < kWorkers; ++i) {
    uint32_t exit_code = 99;
    ASSERT_TRUE(workers[i].Wait(280000, &exit_code)) << "worker " << i;
    EXPECT_EQ(exit_code, 0u) << "worker " << i << " had failed operations";
  }
  const uint64_t elapsed = platform::TickCount() - start;
  const int entries = (rounds + kEntryEvery - 1) / kEntryEvery;
  // Per round: tab opened, counter, settings write (with its counter), report
  // stored, tab closed; per entry: whitelist write (with its counter).
  const long long writes = static_cast<long long>(kWorkers) * (rounds * 6LL + entries * 2LL);
  std::printf("%d processes x %d rounds on %s: %lld file writes in %llu ms (%.2f ms each)\n",
              kWorkers, rounds, data_folder.on_ram() ? "a RAM file system" : "disk", writes,
              static_cast<unsigned long long>(elapsed), static_cast<double>(elapsed) / writes);

  ASSERT_TRUE(parent.RefreshTab());
  const int all = kWorkers * rounds;
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_FILTER_VERSION), filter_version + all);
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_SETTINGS_VERSION), settings_version + all);
  EXPECT_EQ(parent.GetTabValue(SETTING_TAB_WHITELIST_VERSION),
            whitelist_version + kWorkers * entries);
  EXPECT_EQ(parent.GetTabValue(L"tabcount"), 1);
  EXPECT_TRUE(parent.DecrementTabCount());
  EXPECT_EQ(parent.GetTabValue(L"tabcount"), 0);

  const std::wstring data = parent.GetDataPath();
  auto read = [](const std::wstring& path) {
    CPluginIniFile file(path, true);
    EXPECT_TRUE(file.Read()) << platform::WideToUtf8(path);
    EXPECT_TRUE(file.IsValidChecksum()) << platform::WideToUtf8(path);
    return file;
  };
  CPluginIniFile tab = read(data + L"settings_tab.ini");
  EXPECT_EQ(tab.GetSection(L"Settings").count(L"tabcount"), 0u);
  EXPECT_EQ(tab.GetSection(L"Settings").count(L"tabstart"), 0u);
  EXPECT_FALSE(tab.HasSection(L"Tabs"));

  IniKeyValues expected_errors;
  IniKeyValues expected_settings;
  CPluginSettings::DomainReasons expected_whitelist;
  for (int i = 0; i < kWorkers; ++i) {
    for (int round = 0; round < rounds && round < 100; ++round) {
      expected_errors[FormatErrorKey(kFirstArea + i, round)] =
          FormatErrorValue(ReportValue(i, round));
    }
    expected_settings[OwnKey(i)] = std::to_wstring(rounds);
    for (int round = rounds - 1; round >= 0 && round >= rounds - 10; --round) {
      expected_settings[OwnKey(i, round % 10)] = std::to_wstring(round + 1);
    }
    for (int entry = 0; entry < entries; ++entry) expected_whitelist[OwnDomain(i, entry)] = 1;
  }
  EXPECT_EQ(tab.GetSection(L"Errors"), expected_errors);

  IniKeyValues stored_settings = read(data + L"settings.ini").GetSection(L"Settings");
  for (const wchar_t* key :
       {SETTING_PLUGIN_VERSION, SETTING_LANGUAGE, SETTING_DICTIONARY_VERSION}) {
    EXPECT_EQ(stored_settings.erase(key), 1u) << platform::WideToUtf8(key);
  }
  EXPECT_EQ(stored_settings, expected_settings);

  read(data + L"settings_whitelist.ini");
  ASSERT_TRUE(parent.RefreshWhitelist());
  EXPECT_EQ(parent.GetWhitelist(false), expected_whitelist);
  EXPECT_TRUE(parent.GetWhitelist(true).empty());

  for (const wchar_t* name : {L"settings.ini", L"settings_tab.ini", L"settings_whitelist.ini"}) {
    EXPECT_FALSE(platform::FileExists(CPluginIniFile(data + name, true).GetDamagedCopyPath(1)))
        << platform::WideToUtf8(name) << " was damaged";
  }
  EXPECT_TRUE(testing::DrainErrors().empty());
}

}  // namespace
}  // namespace veloxa
