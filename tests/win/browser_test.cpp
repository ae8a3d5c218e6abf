// veloxa.dll in the stand-in browser: registered with regsvr32, created from
// the registry by the browser's tabs, loading pages from a real HTTP server
// on 127.0.0.1 through Wine's urlmon. The server's log says what really left
// the browser.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "standin/url_loader.h"
#include "support/account_server.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "veloxa_idl.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

using com::ComPtr;
using standin::PageLoad;
using standin::Tab;

constexpr char kFilterList[] =
    "[Adblock Plus 2.0]\n"
    "! Filters of the browser tests\n"
    "/ads/\n"
    "/probe.gif\n"
    "/tab-a.html\n"
    "/tab-b.html\n"
    "/popup-offer.html$popup\n";

constexpr char kPage[] =
    "<html><body>\n"
    "<img src=\"/img/photo.gif\"><img src=\"/ads/banner.gif\">\n"
    "<script src=\"/js/app.js\"></script><script src='/ads/track.js'></script>\n"
    "<object data=\"/media/movie.swf\"></object><object data=/ads/flash.swf></object>\n"
    "<embed src=\"/ads/embed.swf\">\n"
    "<iframe src=\"/frames/news.html\"></iframe><iframe src=\"/ads/frame.html\"></iframe>\n"
    "</body></html>\n";

constexpr char kNewsFrame[] =
    "<html><img src=\"/img/inner.gif\"><img src=\"/ads/inner.gif\"></html>";

// Links that open new windows: one the "$popup" filter names, one that only
// an ordinary filter names, one no filter names, and a link that stays in
// its window.
constexpr char kPopupPage[] =
    "<html><body>\n"
    "<a href=\"/popup-offer.html\" target=\"_blank\">an offer</a>\n"
    "<a href=\"/ads/landing.html\" target=_BLANK>an advertiser</a>\n"
    "<a href=\"http://127.0.0.1:PORT/popup-news.html\" target=\"_blank\">news</a>\n"
    "<a href=\"/popup-offer.html?same-window\">the offer here</a>\n"
    "</body></html>\n";

// What the page's elements receive when blocking works: path, blocked.
struct Expected {
  const char* path;
  bool blocked;
};
constexpr Expected kPageContents[] = {
    {"/img/photo.gif", false}, {"/ads/banner.gif", true},    {"/js/app.js", false},
    {"/ads/track.js", true},   {"/media/movie.swf", false},  {"/ads/flash.swf", true},
    {"/ads/embed.swf", true},  {"/frames/news.html", false}, {"/img/inner.gif", false},
    {"/ads/inner.gif", true},  {"/ads/frame.html", true},
};

class StandInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.result()));
    for (const char* path : {"/warmup.html", "/probe.gif", "/img/photo.gif", "/ads/banner.gif",
                             "/js/app.js", "/ads/track.js", "/media/movie.swf", "/ads/flash.swf",
                             "/ads/embed.swf", "/img/inner.gif", "/ads/inner.gif", "/ads/x.gif"}) {
      server_.Serve(path, {200, std::string("content of ") + path});
    }
    server_.Serve("/page.html", {200, kPage});
    server_.Serve("/frames/news.html", {200, kNewsFrame});
    server_.Serve("/ads/frame.html", {200, "<html>an advertisement</html>"});
    server_.Serve("/ads/landing.html", {200, "<html><img src=\"/ads/x.gif\"></html>"});
    server_.Serve("/tab-a.html", {200, "<html><img src=\"/tab-b.html\"></html>"});
    server_.Serve("/tab-b.html", {200, "<html><img src=\"/tab-a.html\"></html>"});
    std::string popups = kPopupPage;
    popups.replace(popups.find("PORT"), 4, std::to_string(server_.port()));
    server_.Serve("/popups.html", {200, popups});
    server_.Serve("/popup-offer.html", {200, "<html>an offer</html>"});
    server_.Serve("/popup-news.html", {200, "<html>news</html>"});

    // The user's data, as the module will find it: our filter list as the
    // default list.
    settings_ = std::make_unique<CPluginSettings>();
    ASSERT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"), kFilterList), 0u);
    registration_ =
        std::make_unique<testing::ScopedRegistration>(testing::WindowsPath(VELOXA_DLL_PATH));
    ASSERT_EQ(registration_->result(), 0u);
  }
  void TearDown() override {
    frame_.reset();
    registration_.reset();
  }

  // Opens a tab and waits until the module blocks requests on it: the tab
  // shows a page of `host` (so that its thread is registered), then loads the
  // probe until the module refuses it (its filters are loaded by the tab
  // thread after the tab was created).
  Tab* OpenReadyTab(const std::wstring& host = L"127.0.0.1") {
    if (!frame_) frame_ = std::make_unique<standin::Frame>();
    Tab* tab = frame_->OpenTab();
    tab->Navigate(Url(host, "/warmup.html"));
    bool refused = false;
    tab->Run([&] {
      for (int attempt = 0; attempt < 400 && !refused; ++attempt) {
        refused = FAILED(standin::LoadUrl(Url(host, "/probe.gif")).result);
        if (!refused) standin::PumpMessagesUntil([] { return false; }, 25);
      }
    });
    EXPECT_TRUE(refused) << "the module never blocked the probe";
    return tab;
  }

  std::wstring Url(const std::wstring& host, const std::string& path) const {
    return L"http://" + host + L":" + std::to_wstring(server_.port()) +
           std::wstring(path.begin(), path.end());
  }
  std::wstring Url(const std::string& path) const { return Url(L"127.0.0.1", path); }

  int Requests(const std::string& path) const {
    int count = 0;
    for (const testing::HttpRequest& request : server_.Requests()) {
      if (request.Path() == path) ++count;
    }
    return count;
  }

  // Every element of kPage as `page` received it, on the host the page came
  // from; `blocking` false expects every one loaded.
  void ExpectPageContents(const PageLoad& page, const std::wstring& host, bool blocking) {
    ASSERT_EQ(page.result, S_OK);
    for (const Expected& expected : kPageContents) {
      SCOPED_TRACE(expected.path);
      const bool blocked = blocking && expected.blocked;
      const standin::ResourceLoad* load = page.Find(Url(host, expected.path));
      ASSERT_NE(load, nullptr);
      EXPECT_EQ(Requests(expected.path), blocked ? 0 : 1);
      if (std::string(expected.path) == "/ads/frame.html" && blocked) {
        // A blocked frame shows a document of one space.
        EXPECT_EQ(load->result, S_OK);
        EXPECT_EQ(load->data, " ");
      } else {
        EXPECT_EQ(SUCCEEDED(load->result), !blocked) << std::hex << load->result;
        if (!blocked) {
          EXPECT_FALSE(load->data.empty());
        }
      }
    }
  }

  com::ScopedCoInitialize com_;
  testing::LocalHttpServer server_;
  std::unique_ptr<CPluginSettings> settings_;
  std::unique_ptr<testing::ScopedRegistration> registration_;
  std::unique_ptr<standin::Frame> frame_;
};

TEST_F(StandInBrowserTest, BlockedContentNeverLeavesTheBrowser) {
  Tab* tab = OpenReadyTab();
  wchar_t clsid[64] = {};
  ::StringFromGUID2(CLSID_PluginClass, clsid, 64);
  EXPECT_EQ(tab->helper_objects(), (std::vector<std::pair<std::wstring, HRESULT>>{{clsid, S_OK}}));
  size_t sinks = 0;
  tab->Run([&] { sinks = tab->browser()->SinkCount(); });
  EXPECT_EQ(sinks, 1u);

  ExpectPageContents(tab->Navigate(Url("/page.html")), L"127.0.0.1", true);
  // The browser's own request headers passed the module's sink.
  for (const testing::HttpRequest& request : server_.Requests()) {
    EXPECT_EQ(request.Header(standin::kBrowserHeaderName), standin::kBrowserHeaderValue)
        << request.target;
  }
}

// The browser asks its helper objects (NewWindow3) before a page's link
// opens a new window: the one a "$popup" filter names is refused and never
// opens, the others open and load.
TEST_F(StandInBrowserTest, PopupsTheFiltersNameNeverOpen) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url("/popups.html")).result, S_OK);
  const std::vector<standin::PopupOpen> popups = tab->OpenNewWindowLinks();
  struct Expected {
    const char* path;
    bool opened;
  };
  const Expected kPopups[] = {
      {"/popup-offer.html", false},
      {"/ads/landing.html", true},  // "/ads/" blocks requests, not windows
      {"/popup-news.html", true},
  };
  ASSERT_EQ(popups.size(), std::size(kPopups));
  for (size_t i = 0; i < popups.size(); ++i) {
    SCOPED_TRACE(kPopups[i].path);
    EXPECT_EQ(popups[i].url, Url(kPopups[i].path));
    EXPECT_EQ(popups[i].opened, kPopups[i].opened);
    EXPECT_EQ(popups[i].window != nullptr, kPopups[i].opened);
    EXPECT_EQ(Requests(kPopups[i].path), kPopups[i].opened ? 1 : 0);
    if (kPopups[i].opened) {
      EXPECT_EQ(popups[i].load.result, S_OK);
    }
  }
}

TEST_F(StandInBrowserTest, PagesOwnAddressIsNeverBlocked) {
  Tab* tab = OpenReadyTab();
  const PageLoad page = tab->Navigate(Url("/ads/landing.html"));
  EXPECT_EQ(page.result, S_OK);
  EXPECT_EQ(Requests("/ads/landing.html"), 1);
  ASSERT_EQ(page.resources.size(), 1u);
  EXPECT_TRUE(FAILED(page.resources[0].result));
  EXPECT_EQ(Requests("/ads/x.gif"), 0);
}

TEST_F(StandInBrowserTest, WhitelistedDomainLetsEverythingThrough) {
  // The page domain of an address holds its port.
  settings_->AddWhiteListedDomain(L"localhost:" + std::to_wstring(server_.port()),
                                  WHITELIST_REASON_OFF, /*pending=*/true);
  Tab* tab = OpenReadyTab();  // on 127.0.0.1, which is not whitelisted
  ExpectPageContents(tab->Navigate(Url(L"localhost", "/page.html")), L"localhost", false);
}

TEST_F(StandInBrowserTest, BlockingSwitchedOffLetsEverythingThrough) {
  ASSERT_TRUE(settings_->TogglePluginEnabled());
  ASSERT_FALSE(settings_->IsPluginEnabled());
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab();
  ExpectPageContents(tab->Navigate(Url("/page.html")), L"127.0.0.1", false);
}

TEST_F(StandInBrowserTest, RequestsOfATabNeverShownPassUnexamined) {
  OpenReadyTab();  // the filters are loaded
  // A tab whose window was never shown and enabled has no entry in the thread
  // registry: its requests are not examined.
  Tab* hidden = frame_->OpenTab();
  hidden->SetWindowStateFlags(1);
  ExpectPageContents(hidden->Navigate(Url("/page.html")), L"127.0.0.1", false);
}

// Loads an https image that the filters block and one they allow, and counts
// the connections each opened: "blockhttps" decides whether https requests
// are examined at all. Empty when all is as `examined` says, else what was not.
std::string CheckHttpsRequests(Tab* tab, bool examined) {
  testing::ConnectionCounter counter;
  const std::wstring base = L"https://127.0.0.1:" + std::to_wstring(counter.port());
  HRESULT blocked = E_PENDING;
  HRESULT allowed = E_PENDING;
  int after_blocked = 0;
  tab->Run([&] {
    blocked = standin::LoadUrl(base + L"/ads/banner.gif").result;
    after_blocked = counter.connections();
    // The allowed one reaches the network (and fails there: no TLS here).
    allowed = standin::LoadUrl(base + L"/img/photo.gif").result;
  });
  std::string problems;
  if (SUCCEEDED(blocked) || SUCCEEDED(allowed)) problems += "an https load succeeded; ";
  if ((after_blocked == 0) != examined) {
    problems += "the blocked image opened " + std::to_string(after_blocked) + " connections; ";
  }
  if (counter.connections() <= after_blocked) problems += "the allowed image never connected; ";
  return problems;
}

TEST_F(StandInBrowserTest, HttpsRequestsAreExaminedOnlyWhenAskedFor) {
  struct Case {
    const wchar_t* setting;  // null: absent
    bool examined;
  };
  const Case kCases[] = {{nullptr, false}, {L"false", false}, {L"true", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting ? c.setting : L"absent");
    // Each case in a browser process of its own: the setting is read when the
    // process registers its handler.
    testing::ScopedDataFolders folders;
    CPluginSettings settings;
    ASSERT_EQ(platform::WriteWholeFile(settings.GetDataPath(L"easylist.txt"), kFilterList), 0u);
    if (c.setting) {
      settings.SetString(L"blockhttps", c.setting);
      ASSERT_TRUE(settings.Write());
    }
    platform::ChildProcess child;
    ASSERT_EQ(testing::StartChild("https_browser", {c.examined ? L"1" : L"0"}, &child), 0u);
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(120000, &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }
}

TEST_F(StandInBrowserTest, EachTabThreadFindsItsOwnTab) {
  Tab* first = OpenReadyTab();
  Tab* second = OpenReadyTab();
  ASSERT_NE(first->thread_id(), second->thread_id());
  // Each page shows the other's address as an image, which the filters block
  // everywhere but on that page itself.
  auto first_load =
      std::async(std::launch::async, [&] { return first->Navigate(Url("/tab-a.html")); });
  auto second_load =
      std::async(std::launch::async, [&] { return second->Navigate(Url("/tab-b.html")); });
  const PageLoad a = first_load.get();
  const PageLoad b = second_load.get();

  EXPECT_EQ(a.result, S_OK);
  EXPECT_EQ(b.result, S_OK);
  ASSERT_EQ(a.resources.size(), 1u);
  ASSERT_EQ(b.resources.size(), 1u);
  EXPECT_TRUE(FAILED(a.resources[0].result));
  EXPECT_TRUE(FAILED(b.resources[0].result));
  EXPECT_EQ(Requests("/tab-a.html"), 1);
  EXPECT_EQ(Requests("/tab-b.html"), 1);
}

// The module's DllCanUnloadNow, with the module as the browser loaded it.
HRESULT ModuleCanUnloadNow() {
  HMODULE module = ::GetModuleHandleW(L"veloxa.dll");
  if (!module) return E_FAIL;
  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  auto can_unload = reinterpret_cast<CanUnloadNow>(
      reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
  return can_unload ? can_unload() : E_FAIL;
}

// True once the main thread has stored the allowance of its first pass in
// `settings_file` (the file is read, never written, here).
bool MainThreadHasRun(const std::wstring& settings_file) {
  const std::string key = "regattempts";
  std::string wide_key;
  for (char c : key) wide_key += std::string{c, '\0'};
  return standin::PumpMessagesUntil(
      [&] {
        std::string bytes;
        platform::ReadWholeFile(settings_file, &bytes);
        return bytes.find(key) != std::string::npos || bytes.find(wide_key) != std::string::npos;
      },
      60000);
}

TEST_F(StandInBrowserTest, LastDetachOnTheMainThreadStopsTheMainThread) {
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  ASSERT_TRUE(MainThreadHasRun(settings_->GetDataPath(L"settings.ini")));

  // The tab's own thread (the process's main browser thread) detaches and
  // releases the last helper object: the main thread ends with it.
  frame_->CloseTab(tab);
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
}

// With an account server that trickled its answer, closing the main tab
// waited for the main thread's exchange to end on its own: the request's
// deadline or a step's time-out, up to 30 seconds.
TEST_F(StandInBrowserTest, ClosingTheMainTabReturnsAtOnceWhileTheAccountServerTrickles) {
  testing::LocalHttpServer account;
  // One byte every 500 ms, the status line and headers included: minutes for
  // the whole answer.
  account.HandleOthers([](const testing::HttpRequest&) {
    return testing::HttpResponse(200, std::string(120, 'a')).Slow(1, 500).SlowHead();
  });
  const testing::ScopedEnvironment account_env(L"VELOXA_ACCOUNT_SERVER",
                                               L"127.0.0.1:" + std::to_wstring(account.port()));
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab();
  // The main thread's exchange is under way.
  ASSERT_TRUE(standin::PumpMessagesUntil([&] { return !account.Requests().empty(); }, 60000));
  standin::PumpMessagesUntil([] { return false; }, 300);

  const auto start = std::chrono::steady_clock::now();
  frame_->CloseTab(tab);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("[ figures  ] trickling account server: closing the main tab took %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took.count(), 1500);
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK) << "the main thread has ended";
}

TEST_F(StandInBrowserTest, DetachOnAnotherThreadLeavesTheMainThreadRunning) {
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab();
  ASSERT_TRUE(MainThreadHasRun(settings_->GetDataPath(L"settings.ini")));

  std::vector<ComPtr<IObjectWithSite>> helpers = tab->TakeHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  helpers[0]->SetSite(nullptr);
  helpers.clear();
  frame_->CloseTab(tab);
  // No object is left, but the main thread still runs module code.
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
}

}  // namespace
}  // namespace veloxa

// A browser process of its own for one "blockhttps" case: argument "1" when
// https requests are to be examined.
VELOXA_TEST_CHILD(https_browser) {
  using namespace veloxa;
  com::ScopedCoInitialize com;
  veloxa::testing::LocalHttpServer server;
  server.Serve("/warmup.html", {200, "<html></html>"});
  server.Serve("/probe.gif", {200, "probe"});
  // The parent registered the module.
  standin::Frame frame;
  standin::Tab* tab = frame.OpenTab();
  tab->Navigate(server.Url("/warmup.html"));
  bool refused = false;
  tab->Run([&] {
    for (int attempt = 0; attempt < 400 && !refused; ++attempt) {
      refused = FAILED(standin::LoadUrl(server.Url("/probe.gif")).result);
      if (!refused) standin::PumpMessagesUntil([] { return false; }, 25);
    }
  });
  if (!refused) return 11;
  const std::string problems = CheckHttpsRequests(tab, args.at(0) == L"1");
  if (!problems.empty()) {
    std::fprintf(stderr, "%s\n", problems.c_str());
    return 12;
  }
  return 0;
}
