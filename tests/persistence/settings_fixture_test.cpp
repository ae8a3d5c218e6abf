// settings.ini as both builds write it. The fixtures were written by
// `persistence_tests --veloxa-child write_settings_fixture <file>`, one by the
// native build and one by the Windows build; each build must write the same
// bytes and read the other's file.
#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

const wchar_t* const kFixtures[] = {
    L"tests/fixtures/persistence/settings_native.ini",
    L"tests/fixtures/persistence/settings_win64.ini",
};

const std::wstring kOtherList = L"http://lists.example/second list.txt";

// Non-ASCII text on purpose: a character outside the BMP, and keys whose
// order differs between UTF-16 units and code points.
void FillFixtureSettings(CPluginSettings* settings) {
  settings->SetString(SETTING_USER_ID, L"user-\u00DCn\u00EFc\u00F8d\u00E9-\U0001F600");
  settings->SetString(SETTING_PLUGIN_UNIQUE_ID, L"0123456789ABCDEF0123456789ABCDEF01234567");
  settings->SetString(L"\uFF21wide", L"after the emoji key");
  settings->SetString(L"\U0001F600emoji", L"before the wide key");
  settings->SetValue(SETTING_PLUGIN_INFO_PANEL, 1);
  settings->SetBool(SETTING_STATUS_BAR_ASKED, true);
  settings->SetFilterVersion(kOtherList, 7);
}

// Writes the fixture settings.ini of this build to args[0].
VELOXA_TEST_CHILD(write_settings_fixture) {
  testing::ScopedDataFolders folders;
  CPluginSettings settings;
  FillFixtureSettings(&settings);
  if (!settings.Write()) return 1;
  std::string bytes;
  if (platform::ReadWholeFile(settings.GetDataPath(L"settings.ini"), &bytes) != 0) return 2;
  return platform::WriteWholeFile(args.at(0), bytes) == 0 ? 0 : 3;
}

class SettingsFixtureTest : public testing::FreshDataFolderTest {};

TEST_F(SettingsFixtureTest, WrittenFileMatchesTheFixturesOfBothBuildsByteForByte) {
  CPluginSettings settings;
  FillFixtureSettings(&settings);
  ASSERT_TRUE(settings.Write());
  std::string written;
  ASSERT_EQ(platform::ReadWholeFile(DataPath(L"settings.ini"), &written), 0u);
  for (const wchar_t* fixture : kFixtures) {
    SCOPED_TRACE(platform::WideToUtf8(fixture));
    std::string expected;
    ASSERT_EQ(platform::ReadWholeFile(testing::SourcePath(fixture), &expected), 0u);
    EXPECT_EQ(written, expected);
  }
}

TEST_F(SettingsFixtureTest, ReadsTheFileOfEitherBuild) {
  for (const wchar_t* fixture : kFixtures) {
    SCOPED_TRACE(platform::WideToUtf8(fixture));
    std::string bytes;
    ASSERT_EQ(platform::ReadWholeFile(testing::SourcePath(fixture), &bytes), 0u);
    platform::MakeFolder(folders_.data_base() + platform::kPathSeparator + L"Veloxa");
    ASSERT_EQ(platform::WriteWholeFile(DataPath(L"settings.ini"), bytes), 0u);

    CPluginSettings settings;
    EXPECT_TRUE(testing::DrainErrors().empty());
    EXPECT_EQ(settings.GetString(SETTING_USER_ID), L"user-\u00DCn\u00EFc\u00F8d\u00E9-\U0001F600");
    EXPECT_EQ(settings.GetString(L"\U0001F600emoji"), L"before the wide key");
    EXPECT_EQ(settings.GetValue(SETTING_PLUGIN_INFO_PANEL), 1);
    EXPECT_TRUE(settings.GetBool(SETTING_STATUS_BAR_ASKED, false));
    EXPECT_EQ(settings.GetString(SETTING_PLUGIN_VERSION), config::kModuleVersion);
    const std::wstring default_list =
        std::wstring(L"http://") + config::kProductWebHost + L"/download/filterlists/easylist.txt";
    EXPECT_EQ(settings.GetFilterUrlList(),
              (CPluginSettings::FilterUrlList{{default_list, 1}, {kOtherList, 7}}));
    // Nothing to clean up: the file was left as it was.
    std::string after;
    ASSERT_EQ(platform::ReadWholeFile(DataPath(L"settings.ini"), &after), 0u);
    EXPECT_EQ(after, bytes);
  }
}

}  // namespace
}  // namespace veloxa
