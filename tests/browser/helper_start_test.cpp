// What a new browser helper object records before it has a site: the first
// tab makes its process and thread the main ones and does the version and
// identity bookkeeping; later ones only count themselves.
#include "browser/helper_start.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "build_config.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"
#include "platform/file_stamp.h"
#include "platform/system.h"
#include "server/main_thread.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

int g_renewals = 0;

void CountRenewal(CPluginSettings& /*settings*/) {
  ++g_renewals;
}

class HelperStartTest : public ::testing::Test {
 protected:
  HelperStartTest() { g_renewals = 0; }

  // A settings object over the data folder, as another process sees it.
  static std::unique_ptr<CPluginSettings> Reread() { return std::make_unique<CPluginSettings>(); }

  // The services of a helper object over `settings`.
  ProcessServices Over(CPluginSettings& settings) {
    ProcessServices services;
    services.settings = &settings;
    services.client = &client_;
    return services;
  }

  testing::ScopedDataFolders folders_;
  CPluginClient client_;
};

TEST_F(HelperStartTest, FirstTabStampsTheProcessAndStoresItsIdentity) {
  CPluginSettings settings;
  ASSERT_TRUE(RecordHelperObjectStart(Over(settings), &CountRenewal));

  EXPECT_TRUE(settings.IsMainProcess(platform::CurrentProcessId()));
  EXPECT_TRUE(settings.IsMainUiThread(platform::CurrentThreadId()));
  // A fresh settings file holds this version already: no update to mark.
  EXPECT_FALSE(settings.IsVersionChanged());
  EXPECT_TRUE(settings.IsUniqueIdNew());
  EXPECT_EQ(g_renewals, 1);
  // Written to settings.ini.
  const auto stored = Reread();
  EXPECT_EQ(stored->GetString(SETTING_PLUGIN_VERSION), config::kModuleVersion);
  EXPECT_EQ(stored->GetString(SETTING_PLUGIN_UNIQUE_ID), client_.GetPluginId());
}

TEST_F(HelperStartTest, LaterTabsOfTheDayOnlyCountThemselves) {
  {
    CPluginSettings first;
    ASSERT_TRUE(RecordHelperObjectStart(Over(first), &CountRenewal));
  }
  // Another process of the same day, with a changed identifier in its file.
  CPluginSettings settings;
  settings.SetString(SETTING_PLUGIN_UNIQUE_ID, L"kept");
  settings.Write();

  EXPECT_FALSE(RecordHelperObjectStart(Over(settings), &CountRenewal));

  EXPECT_FALSE(settings.IsMainProcess(platform::CurrentProcessId()));
  EXPECT_FALSE(settings.IsVersionChanged());
  EXPECT_FALSE(settings.IsUniqueIdNew());
  EXPECT_EQ(g_renewals, 1);
  EXPECT_EQ(Reread()->GetString(SETTING_PLUGIN_UNIQUE_ID), L"kept");
}

TEST_F(HelperStartTest, StartAfterAnUpdateDropsTheUpdateKeys) {
  const std::wstring kVersion = config::kModuleVersion;
  struct Case {
    const char* name;
    const wchar_t* stored_version;  // null: absent
    const wchar_t* update_version;  // null: absent
    bool after_update;
  };
  const Case kCases[] = {
      {"older version stored", L"0.8.7", L"0.9.0", true},
      {"announced version is this one", kVersion.c_str(), kVersion.c_str(), true},
      {"first start ever", nullptr, L"0.9.0", true},
      {"same version, newer one announced", kVersion.c_str(), L"0.9.0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScopedDataFolders folders;
    {
      CPluginSettings earlier;
      if (c.stored_version) {
        earlier.SetString(SETTING_PLUGIN_VERSION, c.stored_version);
      } else {
        earlier.Remove(SETTING_PLUGIN_VERSION);
      }
      earlier.SetString(SETTING_PLUGIN_UPDATE_VERSION, c.update_version);
      earlier.SetString(SETTING_PLUGIN_UPDATE_URL, L"http://example.com/setup.msi");
      earlier.SetString(SETTING_PLUGIN_UPDATE_TIME, L"12345");
      earlier.SetString(L"regdate", L"2024-1-1");
      earlier.Write();
    }
    CPluginSettings settings;
    ASSERT_TRUE(RecordHelperObjectStart(Over(settings), nullptr));

    const auto stored = Reread();
    EXPECT_EQ(stored->GetString(SETTING_PLUGIN_VERSION), kVersion);
    EXPECT_EQ(settings.IsVersionChanged(), c.after_update);
    for (const wchar_t* key : {SETTING_PLUGIN_UPDATE_VERSION, SETTING_PLUGIN_UPDATE_URL,
                               SETTING_PLUGIN_UPDATE_TIME, L"regdate"}) {
      EXPECT_EQ(stored->Has(key), !c.after_update) << std::string(key, key + wcslen(key));
    }
  }
}

void RenewWithTheSystemClock(CPluginSettings& settings) {
  RenewExchangeDay(settings, SystemMainThreadClock());
}

// Regression: every helper object that started a first tab wrote settings.ini
// again, even with nothing in it to change: half of a later object's time.
TEST_F(HelperStartTest, AStartWithNothingToChangeLeavesSettingsAlone) {
  CPluginSettings settings;
  ASSERT_TRUE(RecordHelperObjectStart(Over(settings), &RenewWithTheSystemClock));
  ASSERT_TRUE(settings.DecrementTabCount());  // every tab closed: the next is a first one
  platform::FileStamp before;
  ASSERT_EQ(platform::GetFileStamp(settings.GetDataPath(L"settings.ini"), &before), 0u);
  const int64_t writes_before = settings.GetFileTraffic().settings.writes;
  platform::SleepMilliseconds(20);  // a write now would show in the stamp

  ASSERT_TRUE(RecordHelperObjectStart(Over(settings), &RenewWithTheSystemClock));
  ASSERT_TRUE(RecordHelperObjectStart(Over(*Reread()), &RenewWithTheSystemClock) == false);

  platform::FileStamp after;
  ASSERT_EQ(platform::GetFileStamp(settings.GetDataPath(L"settings.ini"), &after), 0u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(settings.GetFileTraffic().settings.writes, writes_before);
}

}  // namespace
}  // namespace veloxa
