// The status bar pane of veloxa.dll in the stand-in browser's status bar
// (Wine's real msctls_statusbar32): where it sits, how it follows the
// browser's part layout and simple mode, which icon it paints, that a status
// bar is subclassed once, and that detaching leaves the status bar as it was.
#include <windows.h>

#include <commctrl.h>
#include <exdispid.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pane_test_support.h"
#include "persistence/plugin_settings.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "veloxa_idl.h"

namespace veloxa::testing {
namespace {

using com::ComPtr;
using standin::Tab;

int ExpectedPaneWidth(int status_bar_height) {
  return status_bar_height >= 1 && status_bar_height <= 21 ? status_bar_height : 22;
}

std::vector<int> Parts(HWND status_bar) {
  const int count = static_cast<int>(::SendMessageW(status_bar, SB_GETPARTS, 0, 0));
  std::vector<int> edges(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) {
    ::SendMessageW(status_bar, SB_GETPARTS, static_cast<WPARAM>(count),
                   reinterpret_cast<LPARAM>(edges.data()));
  }
  return edges;
}

void SetParts(HWND status_bar, std::vector<int> edges) {
  ::SendMessageW(status_bar, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data()));
}

// The pane's rectangle in its status bar's client coordinates.
RECT PaneRect(HWND pane) {
  RECT rect = {};
  ::GetWindowRect(pane, &rect);
  ::MapWindowPoints(nullptr, ::GetParent(pane), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

int ClientHeight(HWND window) {
  RECT client = {};
  ::GetClientRect(window, &client);
  return client.bottom;
}

int CountPanes(HWND status_bar) {
  int count = 0;
  for (HWND child = ::FindWindowExW(status_bar, nullptr, kPaneClass, nullptr); child;
       child = ::FindWindowExW(status_bar, child, kPaneClass, nullptr)) {
    ++count;
  }
  return count;
}

// The module whose code `procedure` is.
HMODULE ModuleOf(LONG_PTR procedure) {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(procedure), &module);
  return module;
}

bool SubclassedByTheModule(HWND status_bar) {
  const LONG_PTR procedure = ::GetWindowLongPtrW(status_bar, GWLP_WNDPROC);
  return procedure != static_cast<LONG_PTR>(::GetClassLongPtrW(status_bar, GCLP_WNDPROC)) &&
         ModuleOf(procedure) == ::GetModuleHandleW(L"veloxa.dll");
}

// Runs `work`; a `work` that has not returned after `limit` ends the program
// with a failure (a deadlock would otherwise hang the run).
void EndsWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread watchdog([&finished, limit, what] {
    if (finished.wait_for(limit) == std::future_status::timeout) {
      std::fprintf(stderr, "FAILED: %s did not end within %lld s (deadlock)\n", what,
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      ::TerminateProcess(::GetCurrentProcess(), 3);
    }
  });
  work();
  done.set_value();
  watchdog.join();
}

using PaneTest = PaneBrowserTest;

TEST_F(PaneTest, SitsAtTheRightEndOfTheThirdPartAndFollowsTheLayout) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  const HWND status_bar = tab->status_bar();
  const HWND pane = Pane(tab);
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(CountPanes(status_bar), 1);
  EXPECT_EQ(::GetDlgCtrlID(pane), kPaneId);
  EXPECT_TRUE(::IsWindowVisible(pane));

  const int height = ClientHeight(status_bar);
  const int width = ExpectedPaneWidth(height);
  RECT rect = PaneRect(pane);
  EXPECT_EQ(rect.right - rect.left, width);
  EXPECT_EQ(rect.bottom - rect.top, height);

  // The stand-in's own four parts, laid out again at creation: the first
  // two narrowed by the pane, which sits left of the third edge.
  RECT frame = {};
  ::GetClientRect(::GetAncestor(status_bar, GA_ROOT), &frame);
  const int w = frame.right;
  EXPECT_EQ(Parts(status_bar), (std::vector<int>{w / 2 - width, w * 3 / 4 - width, w - 60, -1}));
  EXPECT_EQ(rect.left, w - 60 - width);
  EXPECT_EQ(rect.top, 0);

  struct Case {
    const char* name;
    std::vector<int> edges;
    std::vector<int> expected_edges;  // empty: as sent
    int expected_left;                // -1: where it was
  };
  std::vector<int> many;
  for (int edge = 10; edge <= 310; edge += 10) many.push_back(edge);  // 31 parts
  const Case kCases[] = {
      {"three parts", {300, 400, 500}, {300 - width, 400 - width, 500}, 500 - width},
      {"five parts",
       {100, 200, 300, 400, -1},
       {100 - width, 200 - width, 300, 400, -1},
       300 - width},
      {"two parts", {250, -1}, {}, -1},
      {"one part", {-1}, {}, -1},
      {"more than thirty parts", many, {}, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RECT before = PaneRect(pane);
    SetParts(status_bar, c.edges);
    EXPECT_EQ(Parts(status_bar), c.expected_edges.empty() ? c.edges : c.expected_edges);
    rect = PaneRect(pane);
    EXPECT_EQ(rect.left, c.expected_left < 0 ? before.left : c.expected_left);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right - rect.left, width);
    EXPECT_EQ(rect.bottom - rect.top, height);
  }
}

TEST_F(PaneTest, SimpleModeHidesThePane) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  const HWND pane = Pane(tab);
  ASSERT_NE(pane, nullptr);
  ::SendMessageW(tab->status_bar(), SB_SIMPLE, TRUE, 0);
  EXPECT_FALSE(::IsWindowVisible(pane));
  EXPECT_TRUE(::SendMessageW(tab->status_bar(), SB_ISSIMPLE, 0, 0));
  ::SendMessageW(tab->status_bar(), SB_SIMPLE, FALSE, 0);
  EXPECT_TRUE(::IsWindowVisible(pane));
  EXPECT_FALSE(::SendMessageW(tab->status_bar(), SB_ISSIMPLE, 0, 0));
}

// The pane's width follows the status bar's height at creation: the helper
// object is detached, the status bar given another height, and the object
// attached again.
TEST_F(PaneTest, WidthFollowsTheStatusBarsHeight) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  std::vector<ComPtr<IObjectWithSite>> helpers = tab->TakeHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  const HWND status_bar = tab->status_bar();
  struct Case {
    int height;
    int width;
  };
  const Case kCases[] = {{15, 15}, {21, 21}, {22, 22}, {30, 22}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.height);
    tab->Run([&] {
      helpers[0]->SetSite(nullptr);
      RECT rect = {};
      ::GetWindowRect(status_bar, &rect);
      ::MapWindowPoints(nullptr, tab->tab_window(), reinterpret_cast<POINT*>(&rect), 2);
      // A status bar that does not size itself keeps the height it is given.
      ::SetWindowLongPtrW(status_bar, GWL_STYLE,
                          ::GetWindowLongPtrW(status_bar, GWL_STYLE) | CCS_NORESIZE);
      ::SetWindowPos(status_bar, nullptr, rect.left, rect.top, rect.right - rect.left, c.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ASSERT_EQ(ClientHeight(status_bar), c.height);
      helpers[0]->SetSite(static_cast<IWebBrowser2*>(tab->browser()));
      const HWND pane = Pane(tab);
      ASSERT_NE(pane, nullptr);
      const RECT pane_rect = PaneRect(pane);
      EXPECT_EQ(pane_rect.right - pane_rect.left, c.width);
      EXPECT_EQ(pane_rect.bottom - pane_rect.top, c.height);
      EXPECT_EQ(CountPanes(status_bar), 1);
    });
  }
  tab->Run([&] {
    helpers[0]->SetSite(nullptr);
    helpers.clear();
  });
}

TEST_F(PaneTest, StatusBarIsSubclassedOnceAndRestoredOnDetach) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  const HWND status_bar = tab->status_bar();
  const int width = ExpectedPaneWidth(ClientHeight(status_bar));
  ASSERT_TRUE(SubclassedByTheModule(status_bar));

  // Events that make the pane when it is missing, and a second helper
  // object of the same class on the same browser: still one pane, and the
  // parts are narrowed once (a status bar subclassed twice would narrow them
  // twice, or forward to itself without end).
  ComPtr<IObjectWithSite> second;
  tab->Run([&] {
    tab->browser()->FireEvent(DISPID_COMMANDSTATECHANGE,
                              {standin::IntArgument(1), standin::IntArgument(0)});
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_PluginClass, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_PPV_ARGS(&second))));
    second->SetSite(static_cast<IWebBrowser2*>(tab->browser()));
  });
  EXPECT_EQ(CountPanes(status_bar), 1);
  SetParts(status_bar, {300, 400, 500});
  EXPECT_EQ(Parts(status_bar), (std::vector<int>{300 - width, 400 - width, 500}));
  EXPECT_EQ(PaneRect(Pane(tab)).left, 500 - width);

  // The second object going leaves the first one's pane working.
  tab->Run([&] {
    second->SetSite(nullptr);
    second.Reset();
  });
  EXPECT_TRUE(SubclassedByTheModule(status_bar));
  SetParts(status_bar, {310, 410, 510});
  EXPECT_EQ(Parts(status_bar), (std::vector<int>{310 - width, 410 - width, 510}));

  // Detached: no pane, the status bar's own procedure, its parts as sent.
  std::vector<ComPtr<IObjectWithSite>> helpers = tab->TakeHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  tab->Run([&] {
    helpers[0]->SetSite(nullptr);
    helpers.clear();
  });
  EXPECT_EQ(Pane(tab), nullptr);
  EXPECT_EQ(::GetWindowLongPtrW(status_bar, GWLP_WNDPROC),
            static_cast<LONG_PTR>(::GetClassLongPtrW(status_bar, GCLP_WNDPROC)));
  SetParts(status_bar, {300, 400, 500});
  EXPECT_EQ(Parts(status_bar), (std::vector<int>{300, 400, 500}));
}

// With the status bar directly under the frame window, the tab thread's
// repaint after a reload made the pane itself: a window of the tab thread in
// the browser thread's status bar, made while that thread was busy, so that
// the tab thread waited for it, and closing the tab (which waits for the tab
// thread) never ended.
TEST_F(PaneTest, TabThreadRepaintLeavesThePaneToTheStatusBarsThread) {
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab(standin::StatusBarPlace::kFrameWindow);
  tab->Navigate(Url(L"127.0.0.1", "/page.html"));
  const HWND status_bar = tab->status_bar();
  ASSERT_EQ(::GetParent(status_bar), frame_->window());
  const int width = ExpectedPaneWidth(ClientHeight(status_bar));

  // A whitelist change, which the tab thread repaints for at its next check
  // (at most its check period after the tab opened), while the browser
  // thread waits without a message loop; then the tab closes on that thread.
  std::vector<ComPtr<IObjectWithSite>> helpers = tab->TakeHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  settings_->IncrementTabVersion(SETTING_TAB_WHITELIST_VERSION);
  EndsWithin(std::chrono::seconds(90), "closing the tab", [&] {
    tab->Run([&] {
      ::Sleep(45000);
      EXPECT_EQ(CountPanes(status_bar), 1);
      const HWND pane = FindPane(status_bar);
      EXPECT_EQ(::GetWindowThreadProcessId(pane, nullptr), tab->thread_id());
      EXPECT_TRUE(SubclassedByTheModule(status_bar));
      // Narrowed once: a status bar whose saved procedure is our own would
      // narrow them twice, or forward to itself without end.
      SetParts(status_bar, {300, 400, 500});
      EXPECT_EQ(Parts(status_bar), (std::vector<int>{300 - width, 400 - width, 500}));
      for (const ComPtr<IObjectWithSite>& helper : helpers) helper->SetSite(nullptr);
      helpers.clear();
    });
  });
  EXPECT_EQ(FindPane(status_bar), nullptr);
  EXPECT_EQ(::GetWindowLongPtrW(status_bar, GWLP_WNDPROC),
            static_cast<LONG_PTR>(::GetClassLongPtrW(status_bar, GCLP_WNDPROC)));
}

// The icon the pane paints, read from the screen.
struct IconCase {
  const char* name;
  bool whitelisted;   // the page's domain is whitelisted beforehand
  bool blocking_off;  // blocking is switched off beforehand
  LONG window_state;  // what the tab's first navigation announces
  ShownIcon expected;
};
const IconCase kIconCases[] = {
    {"blocking", false, false, 3, ShownIcon::kBlocking},
    {"whitelisted", true, false, 3, ShownIcon::kWhitelisted},
    {"off", false, true, 3, ShownIcon::kOff},
    {"whitelisted_and_off", true, true, 3, ShownIcon::kOff},
    // No helper object registered for the tab's thread: the grey icon.
    {"tab_never_shown", false, false, 1, ShownIcon::kOff},
};

void PrintTo(const IconCase& c, std::ostream* out) {
  *out << c.name;
}

class PaneIconTest : public PaneBrowserTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(PaneIconTest, PaintsTheIconOfThePagesState) {
  const IconCase& c = GetParam();
  if (c.whitelisted) {
    settings_->AddWhiteListedDomain(Domain(L"127.0.0.1"), WHITELIST_REASON_OFF, /*pending=*/true);
  }
  if (c.blocking_off) {
    ASSERT_TRUE(settings_->TogglePluginEnabled());
  }
  Tab* tab = OpenTab();
  tab->SetWindowStateFlags(c.window_state);
  tab->Navigate(Url(L"127.0.0.1", "/page.html"));
  EXPECT_STREQ(IconName(PaneIcon(tab)), IconName(c.expected));
}

INSTANTIATE_TEST_SUITE_P(States, PaneIconTest, ::testing::ValuesIn(kIconCases),
                         [](const ::testing::TestParamInfo<IconCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace veloxa::testing
