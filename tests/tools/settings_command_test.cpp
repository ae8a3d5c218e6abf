// `veloxa settings` on a fresh data folder: each run a process of its own
// (a settings object of its own), what it prints and what it leaves in
// settings.ini for the browser add-on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "platform/text.h"
#include "support/account_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

TEST(SettingsCommandTest, SetsBlockHttpsAsTheAddOnStoresIt) {
  testing::ScopedDataFolders folders;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const wchar_t* stored;  // "blockhttps" in settings.ini afterwards; null: absent
  } const kCases[] = {
      {{"blockhttps"}, 0, "blockhttps off\n", nullptr},
      {{"blockhttps", "on"}, 0, "blockhttps on\n", L"true"},
      {{"blockhttps"}, 0, "blockhttps on\n", L"true"},
      {{"blockhttps", "yes"}, 2, "", L"true"},
      {{"blockhttps", "on", "off"}, 2, "", L"true"},
      {{"language", "de"}, 2, "", L"true"},
      {{}, 2, "", L"true"},
      {{"blockhttps", "off"}, 0, "blockhttps off\n", L"false"},
  };
  int32_t writes = 0;
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    CPluginSettings settings;  // as a run of the tool reads the folder
    settings.RefreshTab();
    const int32_t version_before = settings.GetTabValue(L"settingsversion");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(tool::RunSettings(c.args, out, err, settings), c.code) << err.str();
    EXPECT_EQ(out.str(), c.out);

    CPluginIniFile file(settings.GetDataPath(L"settings.ini"), true);
    ASSERT_TRUE(file.Read());
    EXPECT_TRUE(file.IsValidChecksum());
    const IniKeyValues stored = file.GetSection(L"Settings");
    const auto found = stored.find(L"blockhttps");
    if (c.stored) {
      ASSERT_NE(found, stored.end());
      EXPECT_EQ(found->second, c.stored);
    } else {
      EXPECT_EQ(found, stored.end());
    }
    // A change tells every browser process to reload the settings.
    settings.RefreshTab();
    const bool changed = c.code == 0 && c.args.size() == 2;
    EXPECT_EQ(settings.GetTabValue(L"settingsversion"), version_before + (changed ? 1 : 0));
    writes += changed ? 1 : 0;
  }
  EXPECT_EQ(writes, 2);
}

TEST(SettingsCommandTest, RefusesToWorkWithoutANamedDataFolder) {
  testing::ScopedDataFolders folders;
  testing::ScopedEnvironment no_data(L"VELOXA_DATA_DIR", L"");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(tool::RunSettings({"blockhttps", "on"}, out, err), 2);
  EXPECT_NE(err.str().find("VELOXA_DATA_DIR"), std::string::npos);
  EXPECT_FALSE(CPluginSettings::HasInstance());
}

}  // namespace
}  // namespace veloxa
