// How often each operation reads and writes the three shared files: a change
// reads and writes each file it touches once, a read never writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// Holds either running totals or the difference of two totals. The field order is part of its
// contract: CountsOf, operator- and the expected values in the case table all fill it by position,
// so {0, 0, 1, 1, 0, 0} means one read and one write of the tab file.
struct Counts {
  int64_t settings_reads, settings_writes, tab_reads, tab_writes, whitelist_reads, whitelist_writes;
  bool operator==(const Counts& o) const {
    return settings_reads == o.settings_reads && settings_writes == o.settings_writes &&
           tab_reads == o.tab_reads && tab_writes == o.tab_writes &&
           whitelist_reads == o.whitelist_reads && whitelist_writes == o.whitelist_writes;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Counts.
// A failed comparison then prints "settings 0r/0w, tab 1r/1w, whitelist 0r/0w" instead of raw
// bytes.
void PrintTo(const Counts& c, std::ostream* out) {
  *out << "settings " << c.settings_reads << "r/" << c.settings_writes << "w, tab " << c.tab_reads
       << "r/" << c.tab_writes << "w, whitelist " << c.whitelist_reads << "r/" << c.whitelist_writes
       << "w";
}

Counts CountsOf(const CPluginSettings& settings) {
  const CPluginSettings::FileTraffic t = settings.GetFileTraffic();
  return {t.settings.reads, t.settings.writes, t.tab.reads,
          t.tab.writes,     t.whitelist.reads, t.whitelist.writes};
}

// The totals keep growing over the life of a settings object, so one operation's share is the
// total after it minus the total before: 3 tab reads after and 2 before give 1.
Counts operator-(const Counts& a, const Counts& b) {
  return {a.settings_reads - b.settings_reads,
          a.settings_writes - b.settings_writes,
          a.tab_reads - b.tab_reads,
          a.tab_writes - b.tab_writes,
          a.whitelist_reads - b.whitelist_reads,
          a.whitelist_writes - b.whitelist_writes};
}

// A file with a line added by hand: its checksum fails.
void EditByHand(const std::wstring& path) {
  std::wstring text = platform::FromUtf16LeBytes(testing::ReadBytes(path));
  // Skips the three characters "]", CR and LF, so the new line lands directly under the first
  // section header: in "[Settings]\r\n" the bracket is at 9 and the insertion at 12. The text must
  // contain a header line for this to work.
  text.insert(text.find(L"]\r\n") + 3, L"edited=by hand\r\n");
  testing::WriteBytes(path, platform::ToUtf16LeBytes(text));
}

using FileTrafficTest = testing::FreshDataFolderTest;

// Regression: a click on a domain of the menu read and wrote the tab-shared
// file twice (once for the counter, once for the update flag), and reads
// rewrote the files they found damaged, missing or with changes pending.
TEST_F(FileTrafficTest, EachOperationReadsAndWritesEachFileAtMostOnceAndReadsNeverWrite) {
  struct Case {
    const char* name;
    // Brings the object or its files into the state the case needs, outside the measurement; null
    // if a fresh state will do.
    std::function<void(CPluginSettings&)> prepare;
    std::function<void(CPluginSettings&)> operation;
    // Exact traffic, not an upper limit. A try at reading a missing file counts as a read too.
    Counts expected;
  } const kCases[] = {
      // The menu's commands.
      {"menu: blocking on or off",
       nullptr,
       [](CPluginSettings& s) { s.TogglePluginEnabled(); },
       {0, 0, 1, 1, 0, 0}},
      {"menu: a domain switched off",
       nullptr,
       [](CPluginSettings& s) {
         s.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_OFF, /*pending=*/true);
       },
       {0, 0, 1, 1, 1, 1}},
      {"menu: a domain switched back on",
       [](CPluginSettings& s) {
         // The domain must be off first, or switching it on would not undo anything. This call's
         // own traffic falls before the baseline.
         s.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_OFF, true);
       },
       [](CPluginSettings& s) {
         s.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_ON, /*pending=*/true);
       },
       {0, 0, 1, 1, 1, 1}},
      {"menu: https on or off",
       nullptr,
       [](CPluginSettings& s) {
         // Negating the current value makes this a real change, whatever was stored; a missing key
         // counts as false.
         s.SetBool(SETTING_BLOCK_HTTPS, !s.GetBool(SETTING_BLOCK_HTTPS, false));
         // Besides settings.ini this updates the tab file, where the settings change counter
         // lives, hence one read and one write of each.
         s.Write();
       },
       {1, 1, 1, 1, 0, 0}},
      {"menu: opened", nullptr, [](CPluginSettings& s) { s.RefreshTab(); }, {0, 0, 1, 0, 0, 0}},
      // Reads, of sound files and of files a read once rewrote.
      {"settings read", nullptr, [](CPluginSettings& s) { s.Read(); }, {1, 0, 0, 0, 0, 0}},
      {"settings read with a change pending",
       [](CPluginSettings& s) { s.SetString(SETTING_LANGUAGE, L"fr"); },
       [](CPluginSettings& s) { s.Read(); },
       {1, 0, 0, 0, 0, 0}},
      {"settings read of a damaged file",
       [](CPluginSettings& s) { EditByHand(s.GetDataPath(L"settings.ini")); },
       [](CPluginSettings& s) { s.Read(); },
       {1, 0, 0, 0, 0, 0}},
      {"tab read of a damaged file",
       [](CPluginSettings& s) { EditByHand(s.GetDataPath(L"settings_tab.ini")); },
       [](CPluginSettings& s) { s.RefreshTab(); },
       {0, 0, 1, 0, 0, 0}},
      {"tab read of a missing file",
       [](CPluginSettings& s) { platform::RemoveFile(s.GetDataPath(L"settings_tab.ini")); },
       [](CPluginSettings& s) { s.RefreshTab(); },
       {0, 0, 1, 0, 0, 0}},
      {"whitelist read",
       nullptr,
       [](CPluginSettings& s) { s.RefreshWhitelist(); },
       {0, 0, 0, 0, 1, 0}},
      {"whitelist read of a damaged file",
       [](CPluginSettings& s) { EditByHand(s.GetDataPath(L"settings_whitelist.ini")); },
       [](CPluginSettings& s) { s.RefreshWhitelist(); },
       {0, 0, 0, 0, 1, 0}},
      {"whitelist read of a missing file",
       [](CPluginSettings& s) { platform::RemoveFile(s.GetDataPath(L"settings_whitelist.ini")); },
       [](CPluginSettings& s) { s.RefreshWhitelist(); },
       {0, 0, 0, 0, 1, 0}},
      {"update flag asked",
       nullptr,
       [](CPluginSettings& s) { s.IsUpdateOnStart(); },
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the settings object, so that the object is constructed with this case's own
    // folders in place and destroyed before they go.
    testing::ScopedDataFolders folders;
    CPluginSettings settings;
    settings.StoreWhitelistChanges();  // creates the whitelist file
    // Calling an empty std::function would throw, so cases without preparation are skipped here.
    if (c.prepare) c.prepare(settings);
    // Taken only now, so that construction, the whitelist file's creation and the preparation are
    // left out of the result.
    const Counts before = CountsOf(settings);
    c.operation(settings);
    // A non-fatal check: after a mismatch the remaining cases still run, and the trace names the
    // one that failed.
    EXPECT_EQ(CountsOf(settings) - before, c.expected);
  }
}

}  // namespace
}  // namespace veloxa
