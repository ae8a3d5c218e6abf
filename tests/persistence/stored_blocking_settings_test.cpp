#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filter/filter_manager.h"
#include "persistence/plugin_settings.h"
#include "persistence/stored_blocking_settings.h"
#include "persistence/test_util.h"
#include "platform/system.h"

namespace veloxa {
namespace {

class PageTab : public RequestTab {
 public:
  std::wstring GetDocumentUrl() override { return L"http://www.example.com/page.html"; }
  std::wstring GetDocumentDomain() override { return L"example.com"; }
  bool IsFrameCached(const std::wstring&) override { return false; }
};

class ThisThreadOnly : public TabRegistry {
 public:
  explicit ThisThreadOnly(RequestTab* tab) : tab_(tab) {}
  RequestTab* GetTabByThread(uint32_t thread_id) override {
    return thread_id == platform::CurrentThreadId() ? tab_ : nullptr;
  }

 private:
  RequestTab* tab_;
};

// The request verdict of a filter engine wired to real settings, while this
// process and another one flip the switches.
class StoredBlockingSettingsTest : public testing::FreshDataFolderTest {
 protected:
  StoredBlockingSettingsTest() : blocking_(&settings_), registry_(&tab_) {
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(L"/ads/*\n", L"test.txt");
    manager_.SetFilter(std::move(filter));
    manager_.SetTabRegistry(&registry_);
    manager_.SetBlockingSettings(&blocking_);
  }

  bool Blocked() { return manager_.GetRequestVerdict(L"http://cdn.example.net/ads/1.gif").blocked; }

  // The order of these members matters: blocking_ and registry_ take the address of a member
  // declared above them, and manager_, which holds pointers to both, comes last so that it is
  // destroyed first.
  CPluginSettings settings_;
  StoredBlockingSettings blocking_;
  PageTab tab_;
  ThisThreadOnly registry_;
  CPluginFilterManager manager_;
};

TEST_F(StoredBlockingSettingsTest, GlobalSwitchStopsBlocking) {
  EXPECT_TRUE(Blocked());
  ASSERT_TRUE(settings_.TogglePluginEnabled());
  EXPECT_FALSE(Blocked());
  ASSERT_TRUE(settings_.TogglePluginEnabled());
  EXPECT_TRUE(Blocked());

  // Switched off in another process: seen after this process's refresh.
  CPluginSettings other;
  ASSERT_TRUE(other.TogglePluginEnabled());
  EXPECT_TRUE(Blocked());
  settings_.RefreshTab();
  EXPECT_FALSE(Blocked());
}

TEST_F(StoredBlockingSettingsTest, UserWhitelistStopsBlockingOnThePage) {
  settings_.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_OFF, true);
  manager_.ClearWhitelistCache();
  EXPECT_FALSE(Blocked());
  settings_.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_ON, true);
  // The verdict above was given while the domain was listed, so the cache is cleared again to keep
  // that answer from deciding the next one.
  manager_.ClearWhitelistCache();
  EXPECT_TRUE(Blocked());
}

TEST(SettingsBlockingProcessTest, ForProcessAnswersFromTheProcessSettings) {
  StoredBlockingSettings* blocking = StoredBlockingSettings::ForProcess();
  EXPECT_EQ(blocking, StoredBlockingSettings::ForProcess());
  // Compared with the process-wide instance rather than a fixed value, because this test has no
  // fresh data folder to fix the state of the switch.
  EXPECT_EQ(blocking->IsPluginEnabled(), CPluginSettings::GetInstance()->IsPluginEnabled());
  EXPECT_FALSE(blocking->IsWhiteListedDomain(L"never-listed.example"));
}

}  // namespace
}  // namespace veloxa
