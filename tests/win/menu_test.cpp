// The plugin menu of veloxa.dll, opened at its status bar pane and at the
// browser's command button in the stand-in browser, and chosen from with the
// keyboard as a user would: what the menu shows for the page and the user's
// state, what each command changes (files, this process's passthrough,
// pages opened), and that the pane is repainted after every command.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "pane_test_support.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "standin/url_loader.h"
#include "support/test_support.h"

namespace veloxa::testing {
namespace {

using com::ComPtr;
using standin::Tab;

constexpr UINT kAbout = 35001;
constexpr UINT kInvite = 35002;
constexpr UINT kSettings = 35003;
constexpr UINT kEnable = 35004;
constexpr UINT kFaq = 35007;
constexpr UINT kUpdate = 35008;
constexpr UINT kFeedback = 35013;
constexpr UINT kBlockHttps = 35015;
constexpr UINT kFirstDomain = 32779;
constexpr UINT kInfoPanelMessage = WM_APP + 10;

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

// One line per item: "id text", "-" for a separator, then " grayed",
// " bold", " checked" and " >" (has a submenu) as they apply.
std::vector<std::string> Describe(const std::vector<ShownMenuItem>& items) {
  std::vector<std::string> lines;
  for (const ShownMenuItem& item : items) {
    if (item.separator) {
      lines.push_back("-");
      continue;
    }
    std::string line = std::to_string(item.id) + " " + Narrow(item.text);
    if (item.grayed) line += " grayed";
    if (item.is_default) line += " bold";
    if (item.checked) line += " checked";
    if (item.has_submenu) line += " >";
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Submenu(const std::vector<ShownMenuItem>& items) {
  const ShownMenuItem* disable_on = FindItem(items, 35014);
  return disable_on ? Describe(disable_on->submenu) : std::vector<std::string>{};
}

class MenuTest : public PaneBrowserTest {
 protected:
  // Opens the menu at `tab`'s pane (a released mouse button) and chooses
  // `command` (0: dismisses it). The menu as shown; `repainted` tells
  // whether the pane was left to be repainted.
  std::vector<ShownMenuItem> ChooseAtPane(Tab* tab, UINT command, bool* repainted = nullptr) {
    std::vector<ShownMenuItem> shown;
    tab->Run([&] {
      const HWND pane = Pane(tab);
      ASSERT_NE(pane, nullptr);
      ::ValidateRect(pane, nullptr);
      shown = DriveMenu([&] { ::SendMessageW(pane, WM_LBUTTONUP, 0, MAKELPARAM(4, 4)); }, command);
      RECT update = {};
      if (repainted) *repainted = ::GetUpdateRect(pane, &update, FALSE) != FALSE;
    });
    return shown;
  }

  // Fills in the server's port for "{port}".
  std::string WithPort(std::string text) const {
    const size_t at = text.find("{port}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(server_.port()));
    return text;
  }

  // Whether blocking is off on `domain` as the whitelist file says.
  bool WhitelistedInFile(const std::wstring& domain) {
    CPluginSettings fresh;
    fresh.RefreshWhitelist();
    return fresh.IsWhiteListedDomain(domain);
  }
};

// ---- What the menu shows ----------------------------------------------------------

struct ShapeCase {
  const char* name;
  bool whitelist_page;               // 127.0.0.1's domain whitelisted beforehand
  bool update_announced;             // a newer version announced beforehand
  bool blocking_off;                 // blocking switched off beforehand
  LONG window_state;                 // 3: the tab's thread gets registered
  std::vector<std::wstring> visits;  // hosts (or full addresses) in order
  std::vector<std::string> top;      // the menu, "{port}" for the port
  std::vector<std::string> submenu;  // the domain submenu
};

const std::vector<std::string> kTopWhenOn = {"35001 About Veloxa",
                                             "-",
                                             "35007 Frequently Asked Questions",
                                             "35013 Feedback",
                                             "35002 Invite friends",
                                             "-",
                                             "35003 Settings",
                                             "-",
                                             "35004 Disable Veloxa",
                                             "35014 Disable Veloxa on... >",
                                             "-",
                                             "35015 Examine https requests"};

std::vector<std::string> With(std::vector<std::string> lines, size_t at, std::string line) {
  lines.insert(lines.begin() + static_cast<long>(at), std::move(line));
  return lines;
}
std::vector<std::string> Replaced(std::vector<std::string> lines, size_t at, std::string line) {
  lines[at] = std::move(line);
  return lines;
}

const ShapeCase kShapeCases[] = {
    {"whitelisted_page_among_recent_domains",
     true,
     false,
     false,
     3,
     {L"127.0.0.2", L"127.0.0.3", L"127.0.0.1"},
     kTopWhenOn,
     {"32779 127.0.0.1:{port} bold checked", "32780 127.0.0.3:{port}", "32781 127.0.0.2:{port}"}},
    {"page_not_among_recent_domains_is_not_listed",
     false,
     false,
     false,
     3,
     {L"127.0.0.2", L"about:blank"},
     kTopWhenOn,
     {"32779 127.0.0.2:{port}"}},
    {"no_recent_domains",
     false,
     false,
     false,
     3,
     {L"about:blank"},
     Replaced(kTopWhenOn, 9, "35014 Disable Veloxa on... grayed"),
     {}},
    {"update_announced",
     false,
     true,
     false,
     3,
     {L"127.0.0.1"},
     With(kTopWhenOn, 0, "35008 Update Veloxa to newest version"),
     {"32779 127.0.0.1:{port} bold"}},
    {"blocking_off",
     false,
     false,
     true,
     3,
     {L"127.0.0.1"},
     Replaced(kTopWhenOn, 8, "35004 Enable Veloxa"),
     {"32779 127.0.0.1:{port} bold"}},
    // No helper object registered for the thread: the resource's own menu.
    {"tab_never_shown",
     false,
     true,
     false,
     1,
     {L"127.0.0.1"},
     {"35008 Update Veloxa", "35001 About Veloxa", "-", "35007 FAQ", "35013 Feedback",
      "35002 Invite friends", "-", "35003 Settings", "-", "35004 Enable plugin",
      "35014 Disable plugin", "-", "35015 Examine https requests"},
     {}},
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
  *out << c.name;
}

class MenuShapeTest : public MenuTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(MenuShapeTest, ShowsThePagesDomainsAndState) {
  const ShapeCase& c = GetParam();
  if (c.whitelist_page) {
    settings_->AddWhiteListedDomain(Domain(L"127.0.0.1"), WHITELIST_REASON_OFF, true);
  }
  if (c.update_announced) {
    settings_->SetString(L"pluginupdateversion", L"99.0.0");
    settings_->SetString(L"pluginupdateurl", Url(L"127.0.0.1", "/veloxa.msi"));
    // Offered an hour ago: the offer waits its five days and the menu shows.
    settings_->SetValue(SETTING_PLUGIN_UPDATE_TIME,
                        static_cast<int32_t>(std::time(nullptr) - 3600));
    ASSERT_TRUE(settings_->Write());
  }
  if (c.blocking_off) {
    ASSERT_TRUE(settings_->TogglePluginEnabled());
  }
  Tab* tab = OpenTab();
  tab->SetWindowStateFlags(c.window_state);
  for (const std::wstring& visit : c.visits) {
    tab->Navigate(visit.find(L':') == std::wstring::npos ? Url(visit, "/page.html") : visit);
  }
  const std::vector<ShownMenuItem> shown = ChooseAtPane(tab, 0);
  std::vector<std::string> top;
  for (const std::string& line : c.top) top.push_back(WithPort(line));
  std::vector<std::string> submenu;
  for (const std::string& line : c.submenu) submenu.push_back(WithPort(line));
  EXPECT_EQ(Describe(shown), top);
  EXPECT_EQ(Submenu(shown), submenu);
}

INSTANTIATE_TEST_SUITE_P(Cases, MenuShapeTest, ::testing::ValuesIn(kShapeCases),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- What the commands do ---------------------------------------------------------

TEST_F(MenuTest, DomainItemsSwitchBlockingForTheirDomain) {
  settings_->AddWhiteListedDomain(Domain(L"127.0.0.1"), WHITELIST_REASON_OFF, true);
  Tab* tab = OpenTab();
  tab->Navigate(Url(L"127.0.0.3", "/page.html"));
  tab->Navigate(Url(L"127.0.0.1", "/page.html"));
  ASSERT_EQ(PaneIcon(tab), ShownIcon::kWhitelisted);

  // The page's domain (first, checked): blocking back on there.
  bool repainted = false;
  std::vector<ShownMenuItem> shown = ChooseAtPane(tab, kFirstDomain, &repainted);
  EXPECT_EQ(Submenu(shown),
            (std::vector<std::string>{WithPort("32779 127.0.0.1:{port} bold checked"),
                                      WithPort("32780 127.0.0.3:{port}")}));
  EXPECT_TRUE(repainted);
  EXPECT_FALSE(WhitelistedInFile(Domain(L"127.0.0.1")));
  EXPECT_EQ(PaneIcon(tab), ShownIcon::kBlocking);
  EXPECT_TRUE(ProbeRefused(tab, true));

  // The other recent domain: blocking off there.
  shown = ChooseAtPane(tab, kFirstDomain + 1, &repainted);
  EXPECT_EQ(Submenu(shown), (std::vector<std::string>{WithPort("32779 127.0.0.1:{port} bold"),
                                                      WithPort("32780 127.0.0.3:{port}")}));
  EXPECT_TRUE(repainted);
  EXPECT_TRUE(WhitelistedInFile(Domain(L"127.0.0.3")));

  shown = ChooseAtPane(tab, 0);
  EXPECT_EQ(Submenu(shown), (std::vector<std::string>{WithPort("32779 127.0.0.1:{port} bold"),
                                                      WithPort("32780 127.0.0.3:{port} checked")}));
}

TEST_F(MenuTest, SwitchingBlockingOffActsAtOnceInThisProcessOnly) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  ASSERT_TRUE(ProbeRefused(tab, true));
  ASSERT_EQ(PaneIcon(tab), ShownIcon::kBlocking);

  // Another browser process of the same user, blocking too.
  const std::wstring ready = settings_->GetDataPath(L"other-ready");
  const std::wstring go = settings_->GetDataPath(L"other-go");
  platform::ChildProcess other;
  ASSERT_EQ(StartChild("other_browser", {std::to_wstring(server_.port()), ready, go}, &other), 0u);
  ASSERT_TRUE(WaitForFile(ready, 120000)) << "the other browser never blocked the probe";

  bool repainted = false;
  std::vector<ShownMenuItem> shown = ChooseAtPane(tab, kEnable, &repainted);
  ASSERT_NE(FindItem(shown, kEnable), nullptr);
  EXPECT_EQ(FindItem(shown, kEnable)->text, L"Disable Veloxa");
  EXPECT_TRUE(repainted);
  // No waiting: the passthrough of this process is gone at once.
  EXPECT_FALSE(ProbeRefused(tab, false, /*wait_ms=*/0));
  EXPECT_EQ(PaneIcon(tab), ShownIcon::kOff);
  CPluginSettings fresh;
  fresh.RefreshTab();
  EXPECT_FALSE(fresh.IsPluginEnabled());

  // The other process keeps its own registration until it reads the
  // shared state again.
  ASSERT_EQ(platform::WriteWholeFile(go, "go"), 0u);
  uint32_t exit_code = 99;
  ASSERT_TRUE(other.Wait(120000, &exit_code));
  EXPECT_EQ(exit_code, 0u) << "the other browser no longer blocked";

  shown = ChooseAtPane(tab, kEnable, &repainted);
  ASSERT_NE(FindItem(shown, kEnable), nullptr);
  EXPECT_EQ(FindItem(shown, kEnable)->text, L"Enable Veloxa");
  EXPECT_TRUE(repainted);
  EXPECT_TRUE(ProbeRefused(tab, true, /*wait_ms=*/0));
  EXPECT_EQ(PaneIcon(tab), ShownIcon::kBlocking);
}

// A process whose helper objects attached while blocking was off registered
// its request handler only from its own menu: blocking switched back on in
// another process never reached this one's requests.
TEST_F(MenuTest, BlockingSwitchedOnInAnotherProcessReachesThisOne) {
  ASSERT_TRUE(settings_->TogglePluginEnabled());
  ASSERT_FALSE(settings_->IsPluginEnabled());
  Tab* tab = OpenTabAt(L"127.0.0.1");
  ASSERT_FALSE(ProbeRefused(tab, false, /*wait_ms=*/0));

  platform::ChildProcess other;
  ASSERT_EQ(StartChild("switch_blocking_on", {}, &other), 0u);
  uint32_t exit_code = 99;
  ASSERT_TRUE(other.Wait(60000, &exit_code));
  ASSERT_EQ(exit_code, 0u) << "the other process did not switch blocking on";

  // The tab thread reads the shared state within its check period.
  EXPECT_TRUE(ProbeRefused(tab, true, /*wait_ms=*/60000));
  EXPECT_EQ(PaneIcon(tab), ShownIcon::kBlocking);
}

// Regression: "blockhttps" could only be set by editing settings.ini by hand,
// which broke its checksum. The menu item stores it through the settings (a
// valid file, "settingsversion" raised) and registers this process's handler
// again at once.
TEST_F(MenuTest, HttpsItemSwitchesTheExaminationOfHttpsRequests) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  // Whether an https load of the probe, which the filters block, reaches the
  // network: it does not while https requests are examined.
  auto https_probe_connects = [&] {
    ConnectionCounter counter;
    tab->Run([&] {
      standin::LoadUrl(L"https://127.0.0.1:" + std::to_wstring(counter.port()) + L"/probe.gif");
    });
    return counter.connections() > 0;
  };
  ASSERT_TRUE(https_probe_connects());
  struct Step {
    bool checked_before;  // the item as shown when chosen
    const wchar_t* stored;
    bool examined;
  } const kSteps[] = {{false, L"true", true}, {true, L"false", false}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(platform::WideToUtf8(step.stored));
    settings_->RefreshTab();
    const int32_t version = settings_->GetTabValue(L"settingsversion");
    bool repainted = false;
    const std::vector<ShownMenuItem> shown = ChooseAtPane(tab, kBlockHttps, &repainted);
    const ShownMenuItem* item = FindItem(shown, kBlockHttps);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text, L"Examine https requests");
    EXPECT_EQ(item->checked, step.checked_before);
    EXPECT_TRUE(repainted);

    CPluginIniFile file(settings_->GetDataPath(L"settings.ini"), true);
    ASSERT_TRUE(file.Read());
    EXPECT_TRUE(file.IsValidChecksum());
    EXPECT_EQ(file.GetSection(L"Settings")[L"blockhttps"], step.stored);
    settings_->RefreshTab();
    EXPECT_GT(settings_->GetTabValue(L"settingsversion"), version);  // every process reloads
    EXPECT_EQ(https_probe_connects(), !step.examined);
    EXPECT_TRUE(ProbeRefused(tab, true, /*wait_ms=*/0));  // http as before
  }
}

TEST_F(MenuTest, PageCommandsOpenTheirPageInANewTabThenANewWindow) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  struct Case {
    UINT command;
    const char* path;       // null: no page
    const char* parameter;  // in the address too
  };
  const Case kCases[] = {
      {0, nullptr, nullptr},
      {kAbout, "/user_about.php?", "plugin="},
      {kFaq, "/user_faq.php?", "plugin="},
      {kFeedback, "/user_feedback.php?", "reason=0"},
      {kInvite, "/user_invitation.php?", "plugin="},
      {kSettings, "/user_mysettings.php?", "username="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const size_t before = tab->navigation_requests().size();
    bool repainted = false;
    ChooseAtPane(tab, c.command, &repainted);
    EXPECT_TRUE(repainted);
    const auto requests = tab->navigation_requests();
    if (!c.path) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().second, 2048);
    EXPECT_NE(requests.back().first.find(std::wstring(c.path, c.path + strlen(c.path))),
              std::wstring::npos)
        << Narrow(requests.back().first);
    const std::string parameter = c.parameter;
    EXPECT_NE(requests.back().first.find(std::wstring(parameter.begin(), parameter.end())),
              std::wstring::npos)
        << Narrow(requests.back().first);
  }
  // The settings page asks for an exchange at the next start.
  CPluginSettings fresh;
  fresh.RefreshTab();
  EXPECT_TRUE(fresh.IsUpdateOnStart());

  // A browser without tabs: a new window.
  tab->Run([&] { tab->browser()->SetRefusedNavigationFlags(2048); });
  ChooseAtPane(tab, kFaq);
  auto requests = tab->navigation_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().second, 1);
  EXPECT_NE(requests.back().first.find(L"/user_faq.php?"), std::wstring::npos);

  // Neither: reported with the page's code (FAQ 4), nothing opened.
  tab->Run([&] { tab->browser()->SetRefusedNavigationFlags(2048 | 1); });
  const size_t before = tab->navigation_requests().size();
  ChooseAtPane(tab, kFaq);
  EXPECT_EQ(tab->navigation_requests().size(), before);
  bool reported = false;
  tab->Run([&] {
    reported = standin::PumpMessagesUntil(
        [&] {
          CPluginSettings reader;
          reader.RefreshTab();
          return reader.GetErrorList().find(L"1004") != std::wstring::npos;
        },
        10000);
  });
  EXPECT_TRUE(reported) << "no report of area 10, code 4";
}

TEST_F(MenuTest, CommandButtonOpensTheMenu) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  std::vector<ComPtr<IObjectWithSite>> helpers = tab->TakeHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  ComPtr<IOleCommandTarget> target;
  ASSERT_TRUE(SUCCEEDED(helpers[0].As(&target)));

  OLECMD command = {0, 0};
  EXPECT_EQ(target->QueryStatus(nullptr, 0, &command, nullptr), E_INVALIDARG);
  EXPECT_EQ(target->QueryStatus(nullptr, 1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(target->QueryStatus(nullptr, 1, &command, nullptr), S_OK);
  EXPECT_EQ(command.cmdf, static_cast<DWORD>(OLECMDF_ENABLED));

  HRESULT result = E_PENDING;
  std::vector<ShownMenuItem> shown;
  tab->Run([&] {
    shown = DriveMenu([&] { result = target->Exec(nullptr, 0, 0, nullptr, nullptr); }, kAbout);
  });
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(Describe(shown).size(), 12u);
  const auto requests = tab->navigation_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].first.find(L"/user_about.php?"), std::wstring::npos);

  tab->Run([&] {
    helpers[0]->SetSite(nullptr);
    target.Reset();
    helpers.clear();
  });
}

TEST_F(MenuTest, PaneShowsTheRequestedPages) {
  Tab* tab = OpenTabAt(L"127.0.0.1");
  struct Case {
    WPARAM panel;
    LONG flags;
    const wchar_t* path;
    const wchar_t* parameter;
  };
  // The browser's status bar is shown: the welcome page opens without a
  // question, in the same window.
  const Case kCases[] = {
      {1, 0, L"/user_welcome.php?", L"&src=home"},
      {2, 2048, L"/user_info.php?", L"info=2"},
      {7, 2048, L"/user_info.php?", L"info=7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.panel);
    const size_t before = tab->navigation_requests().size();
    tab->Run([&] {
      ::PostMessageW(Pane(tab), kInfoPanelMessage, c.panel, 0);
      standin::PumpMessagesUntil([&] { return tab->navigation_requests().size() > before; }, 10000);
    });
    const auto requests = tab->navigation_requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().second, c.flags);
    EXPECT_NE(requests.back().first.find(c.path), std::wstring::npos);
    EXPECT_NE(requests.back().first.find(c.parameter), std::wstring::npos);
  }
  CPluginSettings fresh;
  fresh.RefreshTab();
  EXPECT_TRUE(fresh.IsUpdateOnStart());
}

// The welcome or information page that the settings ask for was dropped when
// the helper object that started the main thread had no pane: the request was
// removed without a page shown. It now waits for a pane that opens it.
TEST_F(MenuTest, APendingPageWaitsForAPaneToOpenIt) {
  // Exchanges fail at once on the loopback server, so the main thread soon
  // reaches its wait.
  struct ScopedAccountServer {
    explicit ScopedAccountServer(const std::wstring& authority) {
      platform::SetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER", authority);
    }
    ~ScopedAccountServer() { platform::SetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER", old); }
    const std::wstring old = platform::GetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER");
  } account_server(Domain(L"127.0.0.1"));
  settings_->SetValue(SETTING_PLUGIN_INFO_PANEL, 2);
  ASSERT_TRUE(settings_->Write());
  const std::wstring settings_file = settings_->GetDataPath(L"settings.ini");
  // True once settings.ini holds `key` (read, never written, here).
  const auto file_holds = [&](const std::string& key) {
    std::string bytes;
    platform::ReadWholeFile(settings_file, &bytes);
    std::string wide_key;
    for (char c : key) wide_key += std::string{c, '\0'};
    return bytes.find(key) != std::string::npos || bytes.find(wide_key) != std::string::npos;
  };

  frame_ = std::make_unique<standin::Frame>();
  Tab* bare = frame_->OpenTab(/*with_status_bar=*/false);
  // The main thread has made its first pass: it had no pane for the page.
  EXPECT_TRUE(standin::PumpMessagesUntil([&] { return file_holds("regattempts"); }, 60000));
  EXPECT_TRUE(bare->navigation_requests().empty());
  EXPECT_TRUE(file_holds("plugininfopanel")) << "the request is kept";

  Tab* with_pane = OpenTab();
  const auto requests = [&] {
    auto all = bare->navigation_requests();
    const auto more = with_pane->navigation_requests();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_TRUE(standin::PumpMessagesUntil([&] { return !requests().empty(); }, 30000));
  const auto opened = requests();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].first.find(L"/user_info.php?"), std::wstring::npos);
  EXPECT_NE(opened[0].first.find(L"info=2"), std::wstring::npos);
  EXPECT_TRUE(standin::PumpMessagesUntil([&] { return !file_holds("plugininfopanel"); }, 10000))
      << "removed once the page opened";
  frame_.reset();
}

}  // namespace
}  // namespace veloxa::testing

// Another browser process of the same user: arguments port, ready file, go
// file. Writes the ready file once it blocks the probe, waits for the go file,
// then loads the probe once: exit code 0 when it is still refused.
VELOXA_TEST_CHILD(other_browser) {
  using namespace veloxa;
  com::ScopedCoInitialize com;
  const std::wstring probe = L"http://127.0.0.1:" + args.at(0) + L"/probe.gif";
  standin::Frame frame;
  standin::Tab* tab = frame.OpenTab();
  tab->Navigate(L"http://127.0.0.1:" + args.at(0) + L"/page.html");
  bool refused = false;
  tab->Run([&] {
    for (int attempt = 0; attempt < 400 && !refused; ++attempt) {
      refused = FAILED(standin::LoadUrl(probe).result);
      if (!refused) standin::PumpMessagesUntil([] { return false; }, 25);
    }
  });
  if (!refused) return 11;
  if (platform::WriteWholeFile(args.at(1), "ready") != 0) return 12;
  if (!veloxa::testing::WaitForFile(args.at(2), 120000)) return 13;
  tab->Run([&] { refused = FAILED(standin::LoadUrl(probe).result); });
  return refused ? 0 : 1;
}

// Another process of the same user switching blocking on in the shared state,
// as its menu does: exit code 0 when blocking is on afterwards.
VELOXA_TEST_CHILD(switch_blocking_on) {
  using namespace veloxa;
  CPluginSettings settings;
  settings.RefreshTab();
  if (settings.IsPluginEnabled()) return 11;
  if (!settings.TogglePluginEnabled()) return 12;
  CPluginSettings fresh;
  fresh.RefreshTab();
  return fresh.IsPluginEnabled() ? 0 : 1;
}
