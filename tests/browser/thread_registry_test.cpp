// The thread registry behind the request verdict: a request is examined only
// on a browser thread that has a tab, with that tab's page.
#include "browser/thread_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "browser/plugin_tab.h"
#include "browser/process_start.h"
#include "filter/filter_manager.h"
#include "platform/system.h"

namespace veloxa {
namespace {

class ThreadRegistryTest : public ::testing::Test {
 protected:
  ThreadRegistryTest() {
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(L"||ads.example.com^\n", L"test.txt");
    manager_.SetFilter(std::move(filter));
    manager_.SetTabRegistry(&registry_);
  }

  std::unique_ptr<CPluginTab> MakeTab(const std::wstring& page) {
    // The process's objects and thread registry, but for the manager.
    TabContext context = TabContextForProcess();
    context.services.filter_manager = &manager_;
    context.versions = &versions_;
    context.check_interval_ticks = 0;
    auto tab = std::make_unique<CPluginTab>(nullptr, context);
    tab->OnNavigate(page);
    return tab;
  }

  // The verdict for `address` as a request started on a new thread.
  CPluginFilterManager::RequestVerdict VerdictOnOtherThread(const std::wstring& address) {
    CPluginFilterManager::RequestVerdict verdict;
    std::thread([&] { verdict = manager_.GetRequestVerdict(address); }).join();
    return verdict;
  }

  CPluginFilterManager manager_;
  ThreadRegistry registry_;
  TabVersions versions_;
};

TEST_F(ThreadRegistryTest, RequestIsExaminedOnlyOnTheThreadOfATab) {
  auto tab = MakeTab(L"http://example.com/");
  const uint32_t thread = platform::CurrentThreadId();
  ASSERT_TRUE(registry_.Register(thread, tab.get()));

  const auto here = manager_.GetRequestVerdict(L"http://ads.example.com/x.gif");
  EXPECT_TRUE(here.blocked);
  EXPECT_EQ(here.content_type, CONTENT_TYPE_IMAGE);

  // Another thread has no tab: passed unexamined.
  const auto elsewhere = VerdictOnOtherThread(L"http://ads.example.com/y.gif");
  EXPECT_FALSE(elsewhere.blocked);
  EXPECT_EQ(elsewhere.content_type, CONTENT_TYPE_ANY);

  // Once the helper object detached from this thread, neither is this one.
  registry_.Unregister(thread);
  const auto after = manager_.GetRequestVerdict(L"http://ads.example.com/z.gif");
  EXPECT_FALSE(after.blocked);
  EXPECT_EQ(after.content_type, CONTENT_TYPE_ANY);
}

TEST_F(ThreadRegistryTest, VerdictUsesTheTabsPageAndFrames) {
  auto tab = MakeTab(L"http://ads.example.com/page.html");
  ASSERT_TRUE(registry_.Register(platform::CurrentThreadId(), tab.get()));
  tab->CacheFrame(L"http://other.example/frame");

  // The page itself is never examined.
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://ads.example.com/page.html").blocked);
  EXPECT_EQ(manager_.GetRequestVerdict(L"http://other.example/frame").content_type,
            CONTENT_TYPE_SUBDOCUMENT);
  registry_.Unregister(platform::CurrentThreadId());
}

TEST_F(ThreadRegistryTest, FirstTabOfAThreadStaysRegistered) {
  auto first = MakeTab(L"http://one.example/");
  auto second = MakeTab(L"http://two.example/");
  const uint32_t thread = platform::CurrentThreadId();
  EXPECT_TRUE(registry_.Register(thread, first.get()));
  EXPECT_FALSE(registry_.Register(thread, second.get()));
  EXPECT_EQ(registry_.GetTab(thread), first.get());
  // Detaching any object on the thread removes the entry, whichever tab it names.
  registry_.Unregister(thread);
  EXPECT_EQ(registry_.GetTab(thread), nullptr);
}

TEST_F(ThreadRegistryTest, DestroyedTabLeavesTheProcessRegistry) {
  ThreadRegistry* process = ThreadRegistry::GetInstance();
  const uint32_t thread = platform::CurrentThreadId();
  process->Unregister(thread);
  auto tab = MakeTab(L"http://example.com/");
  ASSERT_TRUE(process->Register(thread, tab.get()));
  ASSERT_EQ(process->GetTabByThread(thread), tab.get());
  tab.reset();
  EXPECT_EQ(process->GetTabByThread(thread), nullptr);
}

}  // namespace
}  // namespace veloxa
