// Browser processes killed at random moments while they write the shared
// files (SIGKILL natively, TerminateProcess under Windows): afterwards every
// file is a whole version, old or new, that passes its checksum, nothing
// stored before is lost, and the next process starts normally (no mutex left
// stuck, no defaults written over good data, the killed browser's tabs not
// counted).
//
// Each round starts a writer child, lets it write for a random moment after its
// first write and kills it. VELOXA_CRASH_ROUNDS sets the rounds per file
// (default 12; 8 under Windows, where a round costs more) and
// VELOXA_CRASH_SEED the random seed (printed by every run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lists/filter_files.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;

constexpr wchar_t kUserId[] = L"crash-user";
constexpr wchar_t kRoundKey[] = L"crashround";
constexpr wchar_t kCheckKey[] = L"crashcheck";
constexpr wchar_t kListName[] = L"crash.txt";

#ifdef _WIN32
constexpr int kDefaultRounds = 8;
#else
constexpr int kDefaultRounds = 12;
#endif

int EnvironmentNumber(const wchar_t* name, int fallback) {
  const std::wstring text = platform::GetEnvironmentValue(name);
  return text.empty() ? fallback : std::stoi(platform::WideToUtf8(text));
}

// A value that only the write of round `n` stores: 40 copies of n.
std::wstring Payload(int32_t n) {
  std::wstring payload;
  for (int i = 0; i < 40; ++i) payload += std::to_wstring(n) + L"-";
  return payload;
}

std::wstring CrashDomain(size_t n) {
  return L"crash" + std::to_wstring(n) + L".example";
}

// A filter list of some size that names its version in every line.
std::string ListVersion(char version) {
  std::string list = "[Adblock Plus 2.0]\r\n";
  for (int i = 0; i < 4000; ++i) {
    list += "||ads" + std::to_string(i) + ".example^$version" + version + "\r\n";
  }
  return list;
}

// The writer: args[0] names the file it writes without end, args[1] (a file)
// tells the parent, once the first write is done, how many milliseconds that
// write took; args[2] is the list address for "list".
VELOXA_TEST_CHILD(crash_writer) {
  const std::wstring target = args.at(0);
  CPluginSettings settings;
  if (target == L"tab") settings.IncrementTabCount();  // a tab the kill never closes
  auto write_once = [&] {
    if (target == L"settings") {
      const int32_t next = settings.GetValue(kRoundKey) + 1;
      settings.SetValue(kRoundKey, next);
      settings.SetString(kCheckKey, Payload(next));
      settings.Write();
    } else if (target == L"tab") {
      // Whole versions keep "filterversion" equal to or one above
      // "dictionaryversion".
      settings.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
      settings.IncrementTabVersion(SETTING_TAB_DICTIONARY_VERSION);
    } else if (target == L"whitelist") {
      settings.RefreshWhitelist();
      settings.AddWhiteListedDomain(CrashDomain(settings.GetWhitelistCount() + 1), 1, false);
    } else {
      FilterFiles::DownloadFilterFile(args.at(2), kListName, &settings);
    }
  };
  const uint64_t start = platform::TickCount();
  write_once();
  const uint64_t took = platform::TickCount() - start;
  platform::WriteWholeFile(args.at(1), std::to_string(took));
  for (;;) write_once();
}

struct CrashCase {
  const char* name;
  const wchar_t* target;
  bool cache_on_other_volume;  // the list: copied across volumes, not moved
};

std::string CaseName(const ::testing::TestParamInfo<CrashCase>& info) {
  return info.param.name;
}

void PrintTo(const CrashCase& crash_case, std::ostream* out) {
  *out << crash_case.name;
}

class CrashTest : public testing::FreshDataFolderTest,
                  public ::testing::WithParamInterface<CrashCase> {
 protected:
  CrashTest()
      : rounds_(EnvironmentNumber(L"VELOXA_CRASH_ROUNDS", kDefaultRounds)),
        seed_(static_cast<uint32_t>(EnvironmentNumber(
            L"VELOXA_CRASH_SEED", static_cast<int>(platform::TickCount() & 0xFFFF)))),
        random_(seed_) {}

  // Starts a writer and, after its first write, kills it at a random moment
  // within about three more writes; waits for its end. False when it did not
  // begin or end.
  bool KillWriterMidway(const std::vector<std::wstring>& extra_arguments) {
    testing::TempFolder signals;
    std::vector<std::wstring> arguments = {GetParam().target, signals.File(L"begun")};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    platform::ChildProcess writer;
    if (testing::StartChild("crash_writer", arguments, &writer) != 0) return false;
    bool begun = testing::WaitForFile(signals.File(L"begun"), 60000);
    std::string took;
    // The file may be seen before its content is in it, and on a busy
    // machine the writer may wait a while between the two.
    const uint64_t content_deadline = platform::TickCount() + 60000;
    while (begun && took.empty() && platform::TickCount() < content_deadline) {
      platform::ReadWholeFile(signals.File(L"begun"), &took);
      if (took.empty()) platform::SleepMilliseconds(1);
    }
    begun = begun && !took.empty();
    if (begun) {
      const uint32_t range = 3 * (static_cast<uint32_t>(std::stoul(took)) + 1);
      platform::SleepMilliseconds(std::uniform_int_distribution<uint32_t>(0, range)(random_));
    }
    writer.Kill();
    uint32_t exit_code = 0;
    return writer.Wait(60000, &exit_code) && begun;
  }

  // A file of the data folder read as the next process would: whole and
  // valid. Its sections; empty (with a failure) otherwise.
  IniSections ReadWhole(const std::wstring& name) {
    CPluginIniFile file(DataPath(name), true);
    IniSections sections;
    EXPECT_TRUE(file.Read()) << platform::WideToUtf8(name) << ": error " << file.GetLastError();
    EXPECT_TRUE(file.IsValidChecksum()) << platform::WideToUtf8(name);
    if (!file.IsValidChecksum()) return sections;
    for (const wchar_t* section : {L"Settings", L"Errors", L"Filters", L"Tabs", L"Whitelist"}) {
      if (file.HasSection(section)) sections[section] = file.GetSection(section);
    }
    return sections;
  }

  // The next process: its settings object comes up with no report at all
  // (no mutex left owned, no damaged file) and with what was stored.
  void ExpectNextProcessStartsNormally() {
    const uint64_t start = platform::TickCount();
    CPluginSettings next;
    EXPECT_LT(platform::TickCount() - start, 2000u) << "a mutex was left held";
    EXPECT_EQ(next.GetString(SETTING_USER_ID), kUserId) << "defaults replaced the settings";
    EXPECT_TRUE(next.IncrementTabCount()) << "the killed browser's tabs still count";
    EXPECT_EQ(next.GetTabValue(L"tabcount"), 1);
    EXPECT_TRUE(next.DecrementTabCount());
    EXPECT_TRUE(next.RefreshWhitelist());
    EXPECT_TRUE(DrainErrorKeys().empty());
    for (const wchar_t* name : {L"settings.ini", L"settings_tab.ini", L"settings_whitelist.ini"}) {
      EXPECT_FALSE(platform::FileExists(CPluginIniFile(DataPath(name), true).GetDamagedCopyPath(1)))
          << platform::WideToUtf8(name) << " was damaged";
    }
  }

  const int rounds_;
  const uint32_t seed_;
  std::mt19937 random_;
};

TEST_P(CrashTest, KilledWriterLeavesWholeFilesAndTheNextProcessStartsNormally) {
  std::printf("%s: VELOXA_CRASH_SEED=%u\n", GetParam().name, seed_);
  const std::wstring target = GetParam().target;
  {
    CPluginSettings first;
    first.SetString(SETTING_USER_ID, kUserId);
    first.SetValue(kRoundKey, 0);
    first.SetString(kCheckKey, Payload(0));
    ASSERT_TRUE(first.Write());
    first.StoreWhitelistChanges();  // creates the file
  }
  std::vector<std::wstring> extra_arguments;
  // What the server's handler reads comes before the server, so that it
  // outlives the server's threads (a killed writer may leave a request that
  // is still served while the test ends).
  std::atomic<int> requests{0};
  const std::string versions[] = {ListVersion('A'), ListVersion('B')};
  const std::string initial_list = ListVersion('0');
  testing::LocalHttpServer server;
  std::unique_ptr<testing::OtherVolumeFolder> other_volume;
  if (target == L"list") {
    server.Handle("/lists/crash.txt", [&](const testing::HttpRequest&) {
      return testing::HttpResponse(200, versions[requests++ % 2]);
    });
    extra_arguments.push_back(server.Url("/lists/crash.txt"));
    testing::WriteBytes(DataPath(kListName), initial_list);
    if (GetParam().cache_on_other_volume) {
      other_volume = std::make_unique<testing::OtherVolumeFolder>(folders_.data_base());
      if (other_volume->path().empty()) GTEST_SKIP() << other_volume->why();
      platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", other_volume->path());
    }
  }

  int32_t last_round = 0;
  size_t last_domains = 0;
  int list_versions_seen[3] = {0, 0, 0};
  int tab_writes = 0;
  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(KillWriterMidway(extra_arguments));

    const IniSections settings = ReadWhole(L"settings.ini");
    ASSERT_FALSE(settings.empty());
    const IniKeyValues& values = settings.at(L"Settings");
    EXPECT_EQ(values.at(L"userid"), kUserId);
    const int32_t stored_round = ParseIniNumber(values.at(kRoundKey));
    EXPECT_EQ(values.at(kCheckKey), Payload(stored_round)) << "parts of two versions";
    EXPECT_GE(stored_round, last_round) << "a stored round was lost";
    last_round = stored_round;

    const IniSections tab = ReadWhole(L"settings_tab.ini");
    ASSERT_FALSE(tab.empty());
    if (target == L"tab") {
      const IniKeyValues& tab_values = tab.at(L"Settings");
      const int32_t filters = ParseIniNumber(tab_values.at(L"filterversion"));
      const int32_t dictionary = ParseIniNumber(tab_values.at(L"dictionaryversion"));
      EXPECT_TRUE(filters == dictionary || filters == dictionary + 1)
          << filters << " vs " << dictionary << ": parts of two versions";
      tab_writes += filters + dictionary - 2;  // both restart at 1 with the writer's first tab
    }

    const IniSections whitelist = ReadWhole(L"settings_whitelist.ini");
    ASSERT_FALSE(whitelist.empty());
    const IniKeyValues& entries = whitelist.at(L"Whitelist");
    const size_t domains = entries.size() / 2;
    std::set<std::wstring> expected, stored;
    for (size_t n = 1; n <= domains; ++n) expected.insert(CrashDomain(n));
    for (const auto& [key, value] : entries) {
      if (key.back() != L'r') stored.insert(value);
    }
    EXPECT_EQ(stored, expected) << "entries lost or parts of two versions";
    EXPECT_GE(domains, last_domains);
    last_domains = domains;

    if (target == L"list") {
      const std::string list = testing::ReadBytes(DataPath(kListName));
      const int version = list == initial_list  ? 0
                          : list == versions[0] ? 1
                          : list == versions[1] ? 2
                                                : -1;
      ASSERT_NE(version, -1) << "the list is neither the old nor a new whole version";
      ++list_versions_seen[version];
    }
    ExpectNextProcessStartsNormally();
  }
  std::printf(
      "%s: %d rounds; done before the kills: %d settings writes, %d tab counter writes, "
      "%zu whitelist entries, %d list downloads (list left: old %d, A %d, B %d)\n",
      GetParam().name, rounds_, last_round, tab_writes, last_domains, requests.load(),
      list_versions_seen[0], list_versions_seen[1], list_versions_seen[2]);
}

const CrashCase kCrashCases[] = {
    {"settings", L"settings", false},       {"tab", L"tab", false},
    {"whitelist", L"whitelist", false},     {"list", L"list", false},
    {"list_across_volumes", L"list", true},
};
INSTANTIATE_TEST_SUITE_P(Files, CrashTest, ::testing::ValuesIn(kCrashCases), CaseName);

}  // namespace
}  // namespace veloxa
