#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter_manager.h"
#include "platform/system.h"

namespace veloxa {
namespace {

class FakeTab : public RequestTab {
 public:
  std::wstring document_url = L"http://example.com/page.html";
  std::wstring document_domain = L"example.com";
  std::set<std::wstring> frames;

  std::wstring GetDocumentUrl() override { return document_url; }
  std::wstring GetDocumentDomain() override { return document_domain; }
  bool IsFrameCached(const std::wstring& url) override { return frames.count(url) > 0; }
};

class FakeRegistry : public TabRegistry {
 public:
  std::map<uint32_t, RequestTab*> tabs;
  RequestTab* GetTabByThread(uint32_t thread_id) override {
    const auto found = tabs.find(thread_id);
    return found == tabs.end() ? nullptr : found->second;
  }
};

class FakeSettings : public BlockingSettings {
 public:
  bool enabled = true;
  std::set<std::wstring> whitelist;
  int whitelist_questions = 0;

  bool IsPluginEnabled() override { return enabled; }
  bool IsWhiteListedDomain(const std::wstring& domain) override {
    ++whitelist_questions;
    return whitelist.count(domain) > 0;
  }
};

// A manager of its own with a list loaded, the doubles installed and this
// thread's tab registered.
class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    Load(L"/ads/*\n@@/ads/good\nbanner$image\n@@||whitelisted.com^$document\n");
    registry_.tabs[platform::CurrentThreadId()] = &tab_;
    manager_.SetTabRegistry(&registry_);
    manager_.SetBlockingSettings(&settings_);
  }

  void Load(const wchar_t* list) {
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(list, L"test.txt");
    engine_ = filter.get();
    manager_.SetFilter(std::move(filter));
  }

  CPluginFilterManager manager_;
  // The engine in use, which single-threaded tests change behind the
  // manager's back to see which answers come from its caches.
  CPluginFilter* engine_ = nullptr;
  FakeTab tab_;
  FakeRegistry registry_;
  FakeSettings settings_;
};

// The verdict cache used to be keyed by the address alone, so a verdict
// computed for one page and content type answered for every other:
// "||tracker.example^$third-party" first seen as a first-party request stayed
// allowed on every site, and "banner.php$image" cached as an allowed frame
// kept the image from being hidden. Asked in this order, every answer must be
// the engine's own.
TEST_F(ManagerTest, VerdictCacheAnswersAsTheEngine) {
  Load(
      L"||tracker.example^$third-party\nbanner.php$image\n/in.gif$domain=example.com\n"
      L"/www.gif$domain=www.example.com\n");
  CPluginFilter engine;
  engine.ParseFilterText(
      L"||tracker.example^$third-party\nbanner.php$image\n/in.gif$domain=example.com\n"
      L"/www.gif$domain=www.example.com\n",
      L"test.txt");
  struct Case {
    const wchar_t* address;
    uint32_t content_type;
    const wchar_t* page_domain;
    const wchar_t* page_host;
    bool blocked;
  };
  const Case kCases[] = {
      {L"http://tracker.example/t.js", CONTENT_TYPE_SCRIPT, L"tracker.example", L"", false},
      {L"http://tracker.example/t.js", CONTENT_TYPE_SCRIPT, L"news.com", L"", true},
      {L"http://tracker.example/t.js", CONTENT_TYPE_SCRIPT, L"tracker.example", L"", false},
      {L"http://x.com/banner.php", CONTENT_TYPE_SUBDOCUMENT, L"news.com", L"", false},
      {L"http://x.com/banner.php", CONTENT_TYPE_IMAGE, L"news.com", L"", true},
      {L"http://x.com/banner.php", CONTENT_TYPE_SUBDOCUMENT, L"news.com", L"", false},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"other.com", L"", false},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"example.com", L"", true},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"shop.example.com", L"", true},
      {L"http://x.com/www.gif", CONTENT_TYPE_IMAGE, L"example.com", L"example.com", false},
      {L"http://x.com/www.gif", CONTENT_TYPE_IMAGE, L"example.com", L"www.example.com", true},
      {L"http://x.com/www.gif", CONTENT_TYPE_IMAGE, L"example.com", L"example.com", false},
      {L"http://x.com/www.gif", CONTENT_TYPE_IMAGE, L"example.com", L"WWW.example.com", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(std::wstring(c.address)) << " type " << c.content_type
                 << " page " << ::testing::PrintToString(std::wstring(c.page_host)) << " ("
                 << ::testing::PrintToString(std::wstring(c.page_domain)) << ")");
    EXPECT_EQ(engine.ShouldBlock(c.address, c.content_type, c.page_domain, false, c.page_host),
              c.blocked);
    EXPECT_EQ(manager_.ShouldBlockUrl(c.address, c.content_type, c.page_domain, false, c.page_host),
              c.blocked);
  }
}

// A filter added to the current engine behind the cache's back shows which
// answers come from the cache.
TEST_F(ManagerTest, VerdictIsCachedUnderAddressTypeAndPage) {
  const std::wstring address = L"http://x.com/promo.gif";
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L"example.com"));
  engine_->AddFilter(L"promo.gif", L"test.txt", false);
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L"example.com"));  // cached
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_SCRIPT, L"example.com"));
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L"other.com"));
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L"example.com", false,
                                      L"www.example.com"));
}

TEST_F(ManagerTest, UndeterminedTypeIsNotCached) {
  const std::wstring address = L"http://x.com/banner.gif";
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_ANY, L""));
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_SCRIPT, L""));
}

TEST_F(ManagerTest, VerdictCacheIsEmptiedOnReload) {
  const std::wstring address = L"http://x.com/banner.gif";
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));
  Load(L"/ads/*\n");
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));
}

TEST_F(ManagerTest, VerdictCacheIsEmptiedWhenFull) {
  const std::wstring address = L"http://x.com/promo.gif";
  const auto add_promo = [&] { engine_->AddFilter(L"promo.gif", L"test.txt", false); };
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));
  add_promo();
  for (size_t i = 1; i < CPluginFilterManager::kVerdictCacheLimit; ++i) {
    manager_.ShouldBlockUrl(L"http://x.com/" + std::to_wstring(i), CONTENT_TYPE_IMAGE, L"");
  }
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));  // full, still cached
  manager_.ShouldBlockUrl(L"http://x.com/one-more", CONTENT_TYPE_IMAGE, L"");
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));  // computed again
}

// Long addresses fill the cache by their size as well: a page asking about
// thousands of long image addresses cannot make the cache hold gigabytes.
TEST_F(ManagerTest, VerdictCacheIsEmptiedWhenItsTextIsFull) {
  const std::wstring address = L"http://x.com/promo.gif";
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));
  engine_->AddFilter(L"promo.gif", L"test.txt", false);
  const std::wstring long_path(64 * 1024, L'a');
  const size_t fill = CPluginFilterManager::kVerdictCacheTextLimit / long_path.size() - 1;
  for (size_t i = 0; i < fill; ++i) {
    manager_.ShouldBlockUrl(L"http://x.com/" + std::to_wstring(i) + long_path, CONTENT_TYPE_IMAGE,
                            L"");
  }
  EXPECT_FALSE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));  // still cached
  manager_.ShouldBlockUrl(L"http://x.com/last" + long_path, CONTENT_TYPE_IMAGE, L"");
  EXPECT_TRUE(manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L""));  // computed again
}

TEST_F(ManagerTest, WhitelistedPages) {
  settings_.whitelist = {L"mine.com"};
  struct Case {
    const wchar_t* page;
    bool whitelisted;
  };
  const Case kCases[] = {
      {L"", false},
      {L"res://ieframe.dll/navcancl.htm", true},
      {L"file:///C:/page.html", true},
      {L"http://www.mine.com/index.html", true},
      {L"http://other.com/", false},
      {L"http://whitelisted.com/page", true},  // "@@...$document"
      {L"res:", false},                        // no "/": the first token is empty
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page)));
    EXPECT_EQ(manager_.IsWhitelistedUrl(c.page), c.whitelisted);
  }
}

TEST_F(ManagerTest, WhitelistAnswersAreCachedUntilCleared) {
  settings_.whitelist = {L"mine.com"};
  EXPECT_TRUE(manager_.IsWhitelistedUrl(L"http://mine.com/"));
  EXPECT_FALSE(manager_.IsWhitelistedUrl(L"http://other.com/"));
  EXPECT_EQ(settings_.whitelist_questions, 2);

  settings_.whitelist = {L"other.com"};
  EXPECT_TRUE(manager_.IsWhitelistedUrl(L"http://mine.com/"));
  EXPECT_FALSE(manager_.IsWhitelistedUrl(L"http://other.com/"));
  EXPECT_EQ(settings_.whitelist_questions, 2);

  manager_.ClearWhitelistCache();
  EXPECT_FALSE(manager_.IsWhitelistedUrl(L"http://mine.com/"));
  EXPECT_TRUE(manager_.IsWhitelistedUrl(L"http://other.com/"));
  EXPECT_EQ(settings_.whitelist_questions, 4);
}

// The whitelist cache kept every page address the process ever showed (about
// half a kilobyte each, hundreds of megabytes in a long session): it is
// bounded like the verdict cache, by answers and by characters.
TEST_F(ManagerTest, WhitelistCacheIsEmptiedWhenFull) {
  struct Case {
    const char* name;
    std::wstring filler;  // the tail of each filling page's address
    size_t fill;          // pages the cache takes beside the first one
  };
  const std::wstring long_path(64 * 1024, L'a');
  const Case kCases[] = {
      {"answers", L"", CPluginFilterManager::kWhitelistCacheLimit - 1},
      {"characters", long_path,
       CPluginFilterManager::kWhitelistCacheTextLimit / long_path.size() - 1},
  };
  const std::wstring page = L"http://mine.com/";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manager_.ClearWhitelistCache();
    settings_.whitelist.clear();
    EXPECT_FALSE(manager_.IsWhitelistedUrl(page));
    // Behind the cache's back the user whitelists the page's domain.
    settings_.whitelist = {L"mine.com"};
    for (size_t i = 0; i < c.fill; ++i) {
      manager_.IsWhitelistedUrl(L"http://other.com/" + std::to_wstring(i) + c.filler);
    }
    const int questions = settings_.whitelist_questions;
    EXPECT_FALSE(manager_.IsWhitelistedUrl(page));  // full, still cached
    EXPECT_EQ(settings_.whitelist_questions, questions);
    manager_.IsWhitelistedUrl(L"http://other.com/one-more" + c.filler);
    EXPECT_TRUE(manager_.IsWhitelistedUrl(page));  // asked again
    EXPECT_EQ(settings_.whitelist_questions, questions + 2);
  }
}

TEST_F(ManagerTest, RequestVerdictExaminesOnlyRequestsOfATabWithBlockingOn) {
  const std::wstring ad = L"http://x.com/ads/1.gif";
  EXPECT_TRUE(manager_.GetRequestVerdict(ad).blocked);

  // The page itself.
  tab_.document_url = L"http://x.com/ads/page.html";
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://x.com/ads/page.html").blocked);
  EXPECT_EQ(manager_.GetRequestVerdict(L"http://x.com/ads/page.html").content_type,
            CONTENT_TYPE_ANY);
  // ... also when the browser gives it escaped.
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://x.com/ads/page%2Ehtml").blocked);
  tab_.document_url = L"http://example.com/";

  settings_.enabled = false;
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://x.com/ads/2.gif").blocked);
  settings_.enabled = true;

  tab_.document_url = L"http://whitelisted.com/";
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://x.com/ads/3.gif").blocked);
  tab_.document_url = L"http://example.com/";

  // Another thread has no tab.
  CPluginFilterManager::RequestVerdict verdict{0, true};
  std::thread([&] { verdict = manager_.GetRequestVerdict(L"http://x.com/ads/4.gif"); }).join();
  EXPECT_FALSE(verdict.blocked);
  EXPECT_EQ(verdict.content_type, CONTENT_TYPE_ANY);

  manager_.SetTabRegistry(nullptr);
  EXPECT_FALSE(manager_.GetRequestVerdict(L"http://x.com/ads/5.gif").blocked);
}

TEST_F(ManagerTest, RequestVerdictDecodesTheAddress) {
  const CPluginFilterManager::RequestVerdict verdict =
      manager_.GetRequestVerdict(L"http://x.com/%61ds/1.gif");
  EXPECT_TRUE(verdict.blocked);
  EXPECT_EQ(verdict.content_type, CONTENT_TYPE_IMAGE);
}

TEST_F(ManagerTest, RequestVerdictContentTypes) {
  tab_.frames = {L"http://x.com/frame.gif"};
  struct Case {
    const wchar_t* address;
    uint32_t content_type;
  };
  const Case kCases[] = {
      {L"http://x.com/frame.gif", CONTENT_TYPE_SUBDOCUMENT},
      {L"http://x.com/a.jpg", CONTENT_TYPE_IMAGE},
      {L"http://x.com/a.gif?x=1.css", CONTENT_TYPE_IMAGE},
      {L"http://x.com/a.png", CONTENT_TYPE_IMAGE},
      {L"http://x.com/a.PNG", 65503},
      {L"http://x.com/a.css", CONTENT_TYPE_STYLESHEET},
      {L"http://x.com/a.js", CONTENT_TYPE_SCRIPT},
      {L"http://x.com/a.xml", CONTENT_TYPE_XMLHTTPREQUEST},
      {L"http://x.com/a.swf", CONTENT_TYPE_OBJECT_SUBREQUEST},
      {L"http://x.com/a.jsp", CONTENT_TYPE_SUBDOCUMENT},
      {L"http://x.com/a.php?b.js", CONTENT_TYPE_SUBDOCUMENT},
      {L"http://x.com/a.html", 65503},
      {L"?a.gif", CONTENT_TYPE_IMAGE},  // a "?" at index 0 does not cut
      {L"gif", 65503},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(manager_.GetRequestVerdict(c.address).content_type, c.content_type);
  }
}

// A page opening a new window: only "$popup" filters refuse it, from the
// opener page's point of view, and whatever switches blocking off for the
// opener lets it open.
TEST_F(ManagerTest, PopupVerdict) {
  Load(
      L"||popads.example^$popup\n@@||popads.example/welcome$popup\n/ads/*\n"
      L"/promo/*$popup,domain=news.com\n@@||whitelisted.com^$document\n");
  settings_.whitelist = {L"mine.com"};
  struct Case {
    const wchar_t* popup;
    const wchar_t* opener;
    bool blocking_on;
    bool blocked;
    const wchar_t* filter;     // the blocking filter named
    const wchar_t* exception;  // the exception named
    bool whitelisted_opener;
  };
  const Case kCases[] = {
      {L"http://popads.example/go", L"http://example.com/", true, true, L"||popads.example^$popup",
       L"", false},
      // Near misses of the host anchor.
      {L"http://popads.example.net/go", L"http://example.com/", true, false, L"", L"", false},
      {L"http://notpopads.example/go", L"http://example.com/", true, false, L"", L"", false},
      // Decoded as request addresses are.
      {L"http://popads%2Eexample/go", L"http://example.com/", true, true,
       L"||popads.example^$popup", L"", false},
      {L"http://popads.example/welcome", L"http://example.com/", true, false,
       L"||popads.example^$popup", L"@@||popads.example/welcome$popup", false},
      // A filter without "$popup" blocks requests, never new windows.
      {L"http://x.com/ads/window.html", L"http://example.com/", true, false, L"", L"", false},
      // "$domain=" is the opener's.
      {L"http://x.com/promo/1.html", L"http://www.news.com/today", true, true,
       L"/promo/*$popup,domain=news.com", L"", false},
      {L"http://x.com/promo/1.html", L"http://example.com/", true, false, L"", L"", false},
      // Blocking off for the opener, or for all pages.
      {L"http://popads.example/go", L"http://www.mine.com/", true, false, L"", L"", true},
      {L"http://popads.example/go", L"http://whitelisted.com/page", true, false, L"", L"", true},
      {L"http://popads.example/go", L"http://example.com/", false, false, L"", L"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.popup)) + " from " +
                 ::testing::PrintToString(std::wstring(c.opener)) +
                 (c.blocking_on ? "" : " (blocking off)"));
    settings_.enabled = c.blocking_on;
    const CPluginFilterManager::PopupVerdict verdict = manager_.GetPopupVerdict(c.popup, c.opener);
    EXPECT_EQ(verdict.blocked, c.blocked);
    EXPECT_EQ(verdict.match.blocked, c.blocked);
    EXPECT_EQ(verdict.match.blocking_filter, c.filter);
    EXPECT_EQ(verdict.match.exception_filter, c.exception);
    EXPECT_EQ(verdict.whitelisted_opener, c.whitelisted_opener);
    EXPECT_EQ(verdict.blocking_off, !c.blocking_on);
  }
  // The ordinary filter still blocks the same address as a request.
  EXPECT_TRUE(manager_.ShouldBlockUrl(L"http://x.com/ads/window.html", CONTENT_TYPE_SUBDOCUMENT,
                                      L"example.com"));
}

TEST_F(ManagerTest, ElementHidingGoesToTheCurrentEngine) {
  class Element : public DomElement {
   public:
    std::wstring GetId() override { return L""; }
    std::wstring GetClassName() override { return L"ad"; }
    std::wstring GetStyleText() override { return L""; }
    AttributeValue GetAttribute(const std::wstring&) override { return {}; }
  } element;
  EXPECT_FALSE(manager_.IsElementHidden(L"div", element, L"example.com"));
  Load(L"##.ad\n");
  EXPECT_TRUE(manager_.IsElementHidden(L"div", element, L"example.com"));
}

// An element whose first question parks the thread that asks it until
// Release(); Entered() is ready once a thread is parked.
class ParkingElement : public DomElement {
 public:
  std::wstring GetId() override { return Park(), L""; }
  std::wstring GetClassName() override { return Park(), L"ad"; }
  std::wstring GetStyleText() override { return Park(), L""; }
  AttributeValue GetAttribute(const std::wstring&) override { return Park(), AttributeValue(); }

  std::future<void> Entered() { return entered_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  void Park() {
    if (parked_.exchange(true)) return;
    entered_.set_value();
    released_.wait();
  }
  std::atomic<bool> parked_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Regression: every engine of the process shared one lock, so a request check
// waited while another engine (one being built or asked) held it.
TEST_F(ManagerTest, CheckDoesNotWaitForAnotherEngine) {
  auto other = std::make_unique<CPluginFilter>();
  other->ParseFilterText(L"##.ad\n", L"other.txt");
  ParkingElement element;
  std::future<void> entered = element.Entered();
  std::thread asker([&] { other->IsElementHidden(L"div", element, L"example.com"); });
  entered.wait();  // the other engine is inside its lookup now

  std::future<bool> check = std::async(std::launch::async, [&] {
    return manager_.ShouldBlockUrl(L"http://x.com/ads/1.gif", CONTENT_TYPE_ANY, L"");
  });
  const bool answered = check.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  element.Release();
  asker.join();
  EXPECT_TRUE(answered) << "blocked: the check waited for another engine's lookup";
  EXPECT_TRUE(check.get());
}

// Regression: building an engine held the process's filter lock for a whole
// list, and every request check on the engine in use waited for the build.
TEST_F(ManagerTest, ChecksAreAnsweredWhileANewEngineIsBuilt) {
  using Clock = std::chrono::steady_clock;
  std::string list;
  for (int i = 0; i < 150000; ++i) {
    const std::string n = std::to_string(i);
    list += "||host" + n + ".example^\r\n/path" + n + "/banner$image\r\n##.box" + n + "\r\n";
  }
  std::atomic<bool> started{false};
  std::atomic<bool> built{false};
  Clock::time_point build_start;
  Clock::time_point build_end;
  std::thread builder([&] {
    auto filter = std::make_unique<CPluginFilter>();
    started = true;
    build_start = Clock::now();
    filter->ParseFilterBytes(list, L"big.txt");
    build_end = Clock::now();
    built = true;
    manager_.SetFilter(std::move(filter));
  });
  while (!started) std::this_thread::yield();
  // Undetermined content types are not cached: each check asks the engine.
  std::vector<Clock::time_point> answered;
  bool all_from_engine_in_use = true;
  for (int i = 0; !built; ++i) {
    const std::wstring address = L"http://x.com/ads/" + std::to_wstring(i) + L".gif";
    const bool blocked = manager_.ShouldBlockUrl(address, CONTENT_TYPE_ANY, L"");
    if (built) break;
    answered.push_back(Clock::now());
    all_from_engine_in_use = all_from_engine_in_use && blocked;
  }
  builder.join();
  // Counted in the middle half of the build, when the builder is surely at
  // work whatever the scheduler did at its start and end.
  const Clock::duration quarter = (build_end - build_start) / 4;
  const size_t in_middle = std::count_if(answered.begin(), answered.end(), [&](auto at) {
    return at > build_start + quarter && at < build_end - quarter;
  });
  EXPECT_GE(in_middle, 10u) << "blocked: checks waited for the build";
  EXPECT_TRUE(all_from_engine_in_use);
  EXPECT_TRUE(manager_.ShouldBlockUrl(L"http://host7.example/x", CONTENT_TYPE_ANY, L""));
}

// Regression: the check that let go of a replaced engine last destroyed it,
// so a request check could pay for tearing down a whole engine.
TEST_F(ManagerTest, AReplacedEngineIsDestroyedByTheThreadThatReplacedIt) {
  std::atomic<std::thread::id> destroyed_on{};
  manager_.SetFilter(
      std::shared_ptr<const CPluginFilter>(new CPluginFilter, [&](const CPluginFilter* old) {
        destroyed_on = std::this_thread::get_id();
        delete old;
      }));
  std::promise<void> taken;
  std::thread checker([&] {
    manager_.WithFilter([&](const CPluginFilter&) {
      taken.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a check at work
      return true;
    });
  });
  taken.get_future().wait();
  manager_.SetFilter(std::make_unique<CPluginFilter>());
  const std::thread::id replacer = std::this_thread::get_id();
  checker.join();
  EXPECT_EQ(destroyed_on.load(), replacer)
      << "the check that held it last destroyed the old engine";
}

TEST(ManagerInstanceTest, OneManagerPerProcess) {
  CPluginFilterManager* first = CPluginFilterManager::GetInstance();
  CPluginFilterManager* second = nullptr;
  std::thread([&] { second = CPluginFilterManager::GetInstance(); }).join();
  EXPECT_EQ(first, second);
  // It starts with an empty engine.
  EXPECT_FALSE(first->ShouldBlockUrl(L"http://x.com/ads/1.gif", CONTENT_TYPE_ANY, L""));
}

}  // namespace
}  // namespace veloxa
