// What the installation package's calls prepare in a fresh data folder: the
// settings with the first information page, a reset tab-shared file, the
// default filter list, the dictionary, the installation identifier, and every
// error report queued until then stored for the account server.
#include "browser/plugin_install.h"

#include <gtest/gtest.h>

#include <string>

#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

std::wstring g_stored_id;

void RememberPluginId(const std::wstring& plugin_id) {
  g_stored_id = plugin_id;
}

TEST(PluginInstallTest, InstallAndUpdatePrepareTheDataFolder) {
  struct Case {
    bool install;
    int32_t info_panel;
  };
  const Case kCases[] = {{true, 1}, {false, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.install ? "install" : "update");
    g_stored_id.clear();
    {
      // Blocking was switched off and a report stored before the update.
      CPluginSettings before;
      before.TogglePluginEnabled();
      before.AddError(L"0101", L"5");
      before.SetString(SETTING_PLUGIN_SELF_TEST, L"true");
      before.Write();
    }
    ReportError(32, PLUGIN_ERROR_SETTINGS, 4, L"Settings::Read", false);

    RunInstallSteps(c.install, &RememberPluginId);

    CPluginSettings after;
    EXPECT_EQ(after.GetValue(SETTING_PLUGIN_INFO_PANEL), c.info_panel);
    EXPECT_FALSE(after.Has(SETTING_PLUGIN_SELF_TEST));
    ASSERT_TRUE(after.RefreshTab());
    EXPECT_TRUE(after.IsPluginEnabled());
    // The earlier report went with the reset; the queued one is stored.
    EXPECT_EQ(after.GetErrorList(), L"0804.32");
    EXPECT_TRUE(platform::FileExists(after.GetDataPath(L"easylist.txt")));
    EXPECT_TRUE(platform::FileExists(after.GetDataPath(L"dictionary_w.ini")));
    EXPECT_EQ(g_stored_id, CPluginClient().GetPluginId());
    EXPECT_EQ(g_stored_id.size(), 40u);
    ErrorRecord left;
    EXPECT_FALSE(TakePendingError(&left));
  }
}

}  // namespace
}  // namespace veloxa
