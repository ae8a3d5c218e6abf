// The update flow's rules and order of steps, with a recording shell in place
// of the dialogs and the installer, and real settings in a fresh data folder.
#include "server/update_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// kNow is a whole number of days after the epoch, 19850 * 86400, so stored times written out as
// literals further down can be checked by hand: 1714867200 is kNow less two days.
constexpr int64_t kNow = 1715040000;
constexpr int64_t kDay = 86400;

// Due means the stored time is equal to now or at least 5 * 86400 = 432000 seconds back. One
// second less is refused, and so is a stored time later than now. Text without leading digits
// counts as 0, which lies far enough back to be due.
TEST(UpdateOfferDueTest, FiveDaysBetweenOffersAndOddStoredTimes) {
  struct Case {
    const char* name;
    int64_t now;
    std::wstring stored;
    // A now of -1 stands for a clock that could not be read. The answer is then no, even with
    // nothing stored, although an empty stored time is otherwise due.
    bool due;
  };
  const Case kCases[] = {
      {"never offered", kNow, L"", true},
      {"offered this very second", kNow, std::to_wstring(kNow), true},
      {"offered a day ago", kNow, std::to_wstring(kNow - kDay), false},
      {"one second short of 5 days", kNow, std::to_wstring(kNow - 5 * kDay + 1), false},
      {"exactly 5 days ago", kNow, std::to_wstring(kNow - 5 * kDay), true},
      {"a stored time in the future", kNow, std::to_wstring(kNow + kDay), false},
      {"far in the future", kNow, std::to_wstring(kNow + 10 * kDay), false},
      {"not a number reads as 1970", kNow, L"soon", true},
      {"leading blanks and digits", kNow, L"  " + std::to_wstring(kNow - kDay) + L"x", false},
      {"stored -1", kNow, L"-1", false},
      {"time not available", -1, L"", false},
      {"time not available, stored", -1, std::to_wstring(kNow), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUpdateOfferDue(c.now, c.stored), c.due);
  }
}

TEST(InstallerCommandLineTest, BothPathsInDoubleQuotes) {
  EXPECT_EQ(BuildInstallerCommandLine(L"C:\\windows\\system32\\msiexec.exe",
                                      L"C:\\Users\\A B\\Cache\\veloxa.msi"),
            L"\"C:\\windows\\system32\\msiexec.exe\" /i \"C:\\Users\\A B\\Cache\\veloxa.msi\" "
            L"UPDATEPLUGIN=\"True\"");
}

// A pin is 64 hex digits, giving 32 bytes, and semicolons separate the entries. Blanks and empty
// entries are skipped, but a single malformed entry refuses the whole list, so "one good, one bad"
// yields no pins rather than one.
TEST(PublisherPinsTest, ReadsPinListsAndRefusesMalformedOnes) {
  const std::string a(64, 'a');
  const std::string b = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t count;
  };
  const Case kCases[] = {
      {"none", "", true, 0},
      {"one", a, true, 1},
      {"two with blanks and empty entries", " " + a + " ;; " + b + ";", true, 2},
      {"too short", a.substr(1), false, 0},
      {"too long", a + "0", false, 0},
      {"not hex", std::string(63, 'a') + "g", false, 0},
      {"one good, one bad", a + ";xyz", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Three pins are put in beforehand so that a count of 0 shows the parser empties the output,
    // on refusal as well as for an empty text.
    std::vector<PublisherPin> pins(3);
    EXPECT_EQ(ParsePublisherPins(c.text, &pins), c.ok);
    EXPECT_EQ(pins.size(), c.count);
  }
  std::vector<PublisherPin> pins;
  ASSERT_TRUE(ParsePublisherPins(b, &pins));
  EXPECT_EQ(pins.at(0)[0], 0x00);
  // Byte 10 comes from the upper-case digits "AA" and byte 31 from the lower-case "ff", so both
  // cases of hex digit are covered.
  EXPECT_EQ(pins.at(0)[10], 0xAA);
  EXPECT_EQ(pins.at(0)[31], 0xFF);
  EXPECT_TRUE(IsPinnedPublisher(pins.at(0), pins));
  PublisherPin other = pins.at(0);
  // Flipping the lowest bit turns the last byte from 0xFF into 0xFE; a comparison that stopped
  // before byte 31 would still accept it.
  other[31] ^= 1;
  EXPECT_FALSE(IsPinnedPublisher(other, pins));
  EXPECT_FALSE(IsPinnedPublisher(other, {}));
}

// Records what the flow asked, answering as told.
class RecordingShell final : public UpdateShell {
 public:
  bool AskToUpdate(const std::wstring& announced, const std::wstring& running) override {
    calls.push_back(L"ask " + announced + L" " + running);
    return say_yes;
  }
  int DownloadPackage(const std::wstring& url, const std::wstring& path) override {
    calls.push_back(L"download " + url + L" " + path);
    return download_answer;
  }
  bool StartInstaller(const std::wstring& path) override {
    calls.push_back(L"install " + path);
    return installer_accepts;
  }
  // Only noted, so control comes back to the flow and to the test, which can then look at the
  // calls.
  void EndProcess() override { calls.push_back(L"end"); }
  void DeleteFile(const std::wstring& path) override { calls.push_back(L"delete " + path); }

  // With these defaults the user declines the offer and the download ends with 2, the answer used
  // by the "cancelled" case, so a test must opt in to get as far as the installer.
  bool say_yes = false;
  int download_answer = 2;
  bool installer_accepts = true;
  std::vector<std::wstring> calls;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the fresh folder has to stand before the settings
  // that are read from it.
  testing::ScopedDataFolders folders_;
  CPluginSettings settings_;
  RecordingShell shell_;
};

// An offer needs an announced version above the running 0.8.8 and a stored time that is due.
// Versions compare number by number: "0.9" is newer, "0.8.7" is not. The time is stored when the
// question is put, whatever the answer.
TEST_F(UpdateFlowTest, TheOfferAsksOnlyForNewerVersionsAndStoresItsTime) {
  struct Case {
    const char* name;
    const wchar_t* announced;  // null: nothing announced
    const wchar_t* stored;     // "pluginupdatetime", null: absent
    bool say_yes;
    bool asked;
  };
  const Case kCases[] = {
      {"first announcement, yes", L"1.0.0", nullptr, true, true},
      {"first announcement, no", L"0.9", nullptr, false, true},
      {"older version", L"0.8.7", nullptr, true, false},
      {"the running version", L"0.8.8", nullptr, true, false},
      {"nothing announced", nullptr, nullptr, true, false},
      {"asked two days ago", L"1.0.0", L"1714867200", true, false},
      {"asked six days ago", L"1.0.0", L"1714521600", true, true},
      {"stored time is no number", L"1.0.0", L"later", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScopedDataFolders folders;
    CPluginSettings settings;
    if (c.announced) {
      settings.SetString(SETTING_PLUGIN_UPDATE_VERSION, c.announced);
      settings.SetString(SETTING_PLUGIN_UPDATE_URL, L"http://127.0.0.1/veloxa.msi");
    }
    if (c.stored) settings.SetString(SETTING_PLUGIN_UPDATE_TIME, c.stored);
    ASSERT_TRUE(settings.Write());
    RecordingShell shell;
    shell.say_yes = c.say_yes;

    EXPECT_EQ(OfferUpdate(settings, kNow, shell), c.asked && c.say_yes);

    // The package a previous installation left goes first, whatever follows.
    std::vector<std::wstring> expected_calls{L"delete " + settings.GetTempPath(kUpdatePackageName)};
    if (c.asked) expected_calls.push_back(std::wstring(L"ask ") + c.announced + L" 0.8.8");
    EXPECT_EQ(shell.calls, expected_calls);
    CPluginSettings reread;
    const std::wstring stored = c.stored ? c.stored : L"";
    // Read through a second settings object, so the time must have reached the file. Where nothing
    // was asked, the old text has to stay as it was.
    EXPECT_EQ(reread.GetString(SETTING_PLUGIN_UPDATE_TIME),
              c.asked ? std::to_wstring(kNow) : stored);
  }
}

TEST_F(UpdateFlowTest, AnsweringNoKeepsTheOfferAwayForFiveDays) {
  settings_.SetString(SETTING_PLUGIN_UPDATE_VERSION, L"1.2.0");
  // The second offer, at five days, stores its own time. The last entry is therefore only one day
  // after an offer and brings no question, though it is six days after the first.
  const int64_t kTimes[] = {kNow, kNow + kDay, kNow + 5 * kDay - 1, kNow + 5 * kDay,
                            kNow + 6 * kDay};
  std::vector<bool> asked;
  for (int64_t now : kTimes) {
    // The shell gathers calls over the whole loop, so only those added by this round are searched.
    // The first of them is the deletion of the old package, not the question.
    const size_t before = shell_.calls.size();
    OfferUpdate(settings_, now, shell_);
    asked.push_back(
        std::any_of(shell_.calls.begin() + static_cast<std::ptrdiff_t>(before), shell_.calls.end(),
                    [](const std::wstring& call) { return call.rfind(L"ask ", 0) == 0; }));
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false, true, false}));
}

TEST_F(UpdateFlowTest, TheInstallationDownloadsStartsResetsAndEnds) {
  settings_.SetString(SETTING_PLUGIN_UPDATE_URL, L"http://127.0.0.1:8/veloxa.msi");
  settings_.SetValue(L"pluginupdatetime", 5);
  ASSERT_TRUE(settings_.Write());
  settings_.AddError(L"0401", L"5");  // a stored error, gone after the reset
  ASSERT_NE(settings_.GetErrorList(), L"");
  const std::wstring package = settings_.GetTempPath(kUpdatePackageName);
  ASSERT_FALSE(package.empty());

  struct Case {
    const char* name;
    int download_answer;
    bool installer_accepts;
    std::vector<std::wstring> calls;
    bool reset;
  };
  // The cases share settings_, so the installed one has to come last: it clears the stored error
  // that the two before it expect to find still there.
  const std::wstring download = L"download http://127.0.0.1:8/veloxa.msi " + package;
  const Case kCases[] = {
      {"cancelled", 2, true, {L"delete " + package, download}, false},
      {"refused package",
       kDownloadDialogInstall,
       false,
       {L"delete " + package, download, L"install " + package, L"delete " + package},
       false},
      {"installed",
       kDownloadDialogInstall,
       true,
       {L"delete " + package, download, L"install " + package, L"end"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingShell shell;
    shell.download_answer = c.download_answer;
    shell.installer_accepts = c.installer_accepts;
    // A refused package is deleted again and the process goes on. An accepted one stays on disk,
    // and ending the process is the last step.
    RunUpdateInstallation(settings_, shell);
    EXPECT_EQ(shell.calls, c.calls);
    CPluginSettings reread;
    ASSERT_TRUE(reread.RefreshTab());
    EXPECT_EQ(reread.GetErrorList().empty(), c.reset);
  }
}

}  // namespace
}  // namespace veloxa
