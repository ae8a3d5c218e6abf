// The tab object: its document state, its browser events, and the tab thread
// that reloads what another settings object or another process changed.
#include "browser/plugin_tab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "browser/process_start.h"
#include "filter/filter_manager.h"
#include "lists/filter_files.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/mutex_holder.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// ---- Doubles ----

class CountingHost : public TabHost {
 public:
  void InvalidateStatusBar() override { ++repaints; }
  std::atomic<int> repaints{0};
};

// A host that counts the requests for the namespace handler and takes them
// once `accepting` is set.
class HandlerHost : public CountingHost {
 public:
  bool RequestNamespaceHandler() override {
    ++requests;
    return accepting;
  }
  std::atomic<int> requests{0};
  std::atomic<bool> accepting{false};
};

// A browser whose document cannot be had: a walk asks for it and stops.
class EmptyBrowser : public DomBrowser {
 public:
  bool IsBusy() override { return false; }
  std::wstring GetLocationUrl() override { return L"http://example.com/"; }
  std::unique_ptr<DomDocument> GetDocument() override {
    ++document_requests;
    return nullptr;
  }
  int document_requests = 0;
};

// A tab that counts the checks its thread starts.
class CountingTab : public CPluginTabBase {
 public:
  CountingTab(TabHost* host, const TabContext& context) : CPluginTabBase(host, context) {
    StartThread();
  }
  ~CountingTab() override { StopThread(); }
  bool HasExtraChanges() override {
    ++checks_started;
    return false;
  }
  std::atomic<int> checks_started{0};
};

bool WaitFor(const std::function<bool()>& condition, uint32_t timeout_ms = 10000) {
  const uint64_t end = platform::TickCount() + timeout_ms;
  while (!condition()) {
    if (platform::TickCount() > end) return false;
    platform::SleepMilliseconds(5);
  }
  return true;
}

// Asks for checks and returns once one that began after the call is complete.
// Checks run one after the other on the tab thread: the second check counted
// from here began after the first request (the flag is cleared as a check
// begins), and the start of the third one means it is over.
void CheckAndWait(CountingTab& tab) {
  const int started = tab.checks_started;
  for (int i = 1; i <= 3; ++i) {
    tab.OnUiStateChanged();
    ASSERT_TRUE(WaitFor([&] { return tab.checks_started >= started + i; }));
  }
}

std::unique_ptr<CPluginFilter> Engine(const wchar_t* list) {
  auto filter = std::make_unique<CPluginFilter>();
  filter->ParseFilterText(list, L"test.txt");
  return filter;
}

// ---- Document state and events ----

class TabDocumentTest : public ::testing::Test {
 protected:
  TabDocumentTest() {
    context_.services.filter_manager = &manager_;
    context_.versions = &versions_;
    context_.check_interval_ticks = 0;
  }
  CPluginFilterManager manager_;
  TabVersions versions_;
  // The process's objects, but for those the test puts in.
  TabContext context_ = TabContextForProcess();
};

TEST_F(TabDocumentTest, NavigationSetsAddressAndDomain) {
  CPluginTab tab(nullptr, context_);
  EXPECT_EQ(tab.GetDocumentUrl(), L"");
  EXPECT_EQ(tab.GetDocumentDomain(), L"");
  tab.OnNavigate(L"http://www.Example.com/a/b.html");
  EXPECT_EQ(tab.GetDocumentUrl(), L"http://www.Example.com/a/b.html");
  EXPECT_EQ(tab.GetDocumentDomain(), L"example.com");
}

TEST_F(TabDocumentTest, FrameAddressesSurviveOnlyWithinOneDomain) {
  struct Case {
    const wchar_t* next_domain;
    bool kept;
  };
  constexpr Case kCases[] = {
      {L"example.com", true},
      {L"other.com", false},
      {L"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.next_domain));
    CPluginTab tab(nullptr, context_);
    tab.ClearFrameCache(L"example.com");
    tab.CacheFrame(L"http://ads.example.com/frame");
    tab.ClearFrameCache(c.next_domain);
    EXPECT_EQ(tab.IsFrameCached(L"http://ads.example.com/frame"), c.kept);
    // The comparison is exact.
    EXPECT_FALSE(tab.IsFrameCached(L"http://ADS.example.com/frame"));
  }
}

TEST_F(TabDocumentTest, NavigatingToAnotherDomainForgetsFrames) {
  CPluginTab tab(nullptr, context_);
  tab.OnNavigate(L"http://example.com/one");
  tab.CacheFrame(L"http://example.com/frame");
  tab.OnNavigate(L"http://www.example.com/two");  // same page domain
  EXPECT_TRUE(tab.IsFrameCached(L"http://example.com/frame"));
  tab.OnNavigate(L"http://other.com/");
  EXPECT_FALSE(tab.IsFrameCached(L"http://example.com/frame"));
}

TEST_F(TabDocumentTest, DocumentCompleteWalksExceptBrowserPages) {
  struct Case {
    const wchar_t* completed;
    bool is_top_level;
    const wchar_t* expected_address;
    int walks;
  };
  constexpr Case kCases[] = {
      // A top-level page that was not announced becomes the document.
      {L"http://example.com/moved", true, L"http://example.com/moved", 1},
      // A frame's completion walks the top-level document, address unchanged.
      {L"http://frames.example/f.html", false, L"http://example.com/start", 1},
      // A browser-internal page changes the address but is not walked.
      {L"res://ieframe.dll/navcancl.htm", true, L"res://ieframe.dll/navcancl.htm", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.completed));
    CPluginTab tab(nullptr, context_);
    tab.OnNavigate(L"http://example.com/start");
    EmptyBrowser browser;
    tab.OnDocumentComplete(browser, c.completed, c.is_top_level);
    EXPECT_EQ(tab.GetDocumentUrl(), c.expected_address);
    EXPECT_EQ(browser.document_requests, c.walks);
  }
}

// ---- The tab thread ----

// Tabs over the process's settings (the test program's temporary data
// folder), each with counters of its own that start at what the file holds
// now, so that a test sees only the changes it makes.
class TabThreadTest : public ::testing::Test {
 protected:
  TabThreadTest() {
    settings_->RefreshTab();
    versions_.settings = settings_->GetTabValue(SETTING_TAB_SETTINGS_VERSION);
    versions_.dictionary = settings_->GetTabValue(SETTING_TAB_DICTIONARY_VERSION);
    versions_.whitelist = settings_->GetTabValue(SETTING_TAB_WHITELIST_VERSION);
    versions_.filter = settings_->GetTabValue(SETTING_TAB_FILTER_VERSION);
    context_.services.filter_manager = &manager_;
    context_.services.filter_files = &files_;
    context_.versions = &versions_;
    context_.check_interval_ticks = 0;
    manager_.SetBlockingSettings(&blocking_);
    // The engine before any reload: one filter no list file holds.
    manager_.SetFilter(Engine(L"||before-reload.example^\n"));
    // The user's own list, which a reload reads.
    platform::WriteWholeFile(settings_->GetDataPath(L"easylist_personal.txt"),
                             "[Veloxa - personal filters]\r\n||personal.example^\r\n");
  }

  bool Blocks(const wchar_t* address) {
    return manager_.WithFilter([&](const CPluginFilter& filter) {
      return filter.ShouldBlock(address, CONTENT_TYPE_IMAGE, L"page.example");
    });
  }

  CPluginSettings* settings_ = CPluginSettings::GetInstance();
  StoredBlockingSettings blocking_{settings_};
  CPluginFilterManager manager_;
  FilterFiles files_{&manager_, settings_};
  TabVersions versions_;
  // The process's objects, but for those the test puts in.
  TabContext context_ = TabContextForProcess();
  CountingHost host_;
};

// Regression: a tab thread whose first check ran before the first tab of the
// day set the counters found "filterversion" missing (0), took it for the
// value its process had seen, and left the process without filters until a
// later check (up to 30 seconds).
TEST_F(TabThreadTest, FirstCheckOfAProcessLoadsFiltersBeforeTheCountersAreSet) {
  ASSERT_EQ(settings_->GetTabValue(SETTING_TAB_FILTER_VERSION), 0) << "counters already set";
  TabVersions process;  // a process that has loaded no filters yet
  process.settings = versions_.settings.load();
  process.dictionary = versions_.dictionary.load();
  process.whitelist = versions_.whitelist.load();
  context_.versions = &process;
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);
  EXPECT_TRUE(Blocks(L"http://personal.example/a.gif"));
  EXPECT_FALSE(Blocks(L"http://before-reload.example/a.gif"));
  EXPECT_EQ(host_.repaints, 1);

  // Loaded once: the same counter loads nothing again.
  manager_.SetFilter(Engine(L"||before-reload.example^\n"));
  CheckAndWait(tab);
  EXPECT_TRUE(Blocks(L"http://before-reload.example/a.gif"));
  EXPECT_EQ(host_.repaints, 1);
}

TEST_F(TabThreadTest, UnchangedCountersReloadNothing) {
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);
  EXPECT_TRUE(Blocks(L"http://before-reload.example/a.gif"));
  EXPECT_EQ(host_.repaints, 0);
}

TEST_F(TabThreadTest, FilterCounterRaisedByAnotherSettingsObjectReloadsFilters) {
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);

  CPluginSettings other;  // another writer over the same data folder
  other.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  const int32_t raised = other.GetTabValue(SETTING_TAB_FILTER_VERSION);
  tab.OnFiltersUpdated();
  ASSERT_TRUE(WaitFor([&] { return host_.repaints >= 1; }));

  EXPECT_EQ(versions_.filter, raised);
  EXPECT_TRUE(Blocks(L"http://personal.example/a.gif"));
  EXPECT_FALSE(Blocks(L"http://before-reload.example/a.gif"));

  // The next check finds the counter as seen: no second reload or repaint.
  manager_.SetFilter(Engine(L"||before-reload.example^\n"));
  CheckAndWait(tab);
  EXPECT_TRUE(Blocks(L"http://before-reload.example/a.gif"));
  EXPECT_EQ(host_.repaints, 1);
}

TEST_F(TabThreadTest, SecondTabOfTheProcessDoesNotReloadAgain) {
  CountingTab first(&host_, context_);
  CountingHost second_host;
  CountingTab second(&second_host, context_);  // same process counters
  CheckAndWait(first);
  CheckAndWait(second);

  CPluginSettings other;
  other.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  CheckAndWait(first);
  EXPECT_EQ(host_.repaints, 1);
  manager_.SetFilter(Engine(L"||before-reload.example^\n"));
  CheckAndWait(second);
  EXPECT_EQ(second_host.repaints, 0);
  EXPECT_TRUE(Blocks(L"http://before-reload.example/a.gif"));
}

TEST_F(TabThreadTest, PeriodicCheckPicksUpAChangeNobodyAnnounced) {
  context_.check_interval_ticks = 2;
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);
  CPluginSettings other;
  other.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  EXPECT_TRUE(WaitFor([&] { return host_.repaints >= 1; }));
  EXPECT_TRUE(Blocks(L"http://personal.example/a.gif"));
}

// Another browser process switches blocking off on a domain and stores new
// filter lists.
VELOXA_TEST_CHILD(change_whitelist_and_filters) {
  CPluginSettings settings;
  settings.AddWhiteListedDomain(args.at(0), WHITELIST_REASON_OFF, true);
  settings.IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  return 0;
}

TEST_F(TabThreadTest, ChangesOfAnotherProcessReloadWhitelistAndFilters) {
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);
  const std::wstring page = L"http://switched-off.example/page.html";
  ASSERT_FALSE(manager_.IsWhitelistedUrl(page));  // and cached as such

  platform::ChildProcess child;
  ASSERT_EQ(testing::StartChild("change_whitelist_and_filters", {L"switched-off.example"}, &child),
            0u);
  uint32_t exit_code = 1;
  ASSERT_TRUE(child.Wait(30000, &exit_code));
  ASSERT_EQ(exit_code, 0u);

  CheckAndWait(tab);
  EXPECT_TRUE(manager_.IsWhitelistedUrl(page));
  EXPECT_TRUE(Blocks(L"http://personal.example/a.gif"));
  EXPECT_EQ(host_.repaints, 1);  // one check, one repaint
}

// Regression: a switch made while another process held the whitelist mutex
// was dropped, and no other process ever learnt of it.
TEST_F(TabThreadTest, SwitchMadeWhileTheMutexWasBusyIsWrittenByTheNextCheck) {
  CountingTab tab(&host_, context_);
  CheckAndWait(tab);
  testing::MutexHolder holder;
  ASSERT_TRUE(
      holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST, PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST));
  settings_->AddWhiteListedDomain(L"busy-switch.example", WHITELIST_REASON_OFF, true);
  ASSERT_TRUE(holder.Release());

  CheckAndWait(tab);
  CPluginSettings other;  // another process reading the file
  EXPECT_TRUE(other.RefreshWhitelist());
  EXPECT_TRUE(other.IsWhiteListedDomain(L"busy-switch.example"));
  settings_->AddWhiteListedDomain(L"busy-switch.example", WHITELIST_REASON_ON, true);
}

// Regression: blocking switched back on by another process never made this
// process register its request handler; only its own menu did.
TEST_F(TabThreadTest, BlockingSwitchedOnElsewhereAsksTheHostForTheHandler) {
  CPluginSettings other;  // another process switching blocking
  other.RefreshTab();
  if (other.IsPluginEnabled()) {
    ASSERT_TRUE(other.TogglePluginEnabled());
  }
  HandlerHost host;
  CountingTab tab(&host, context_);
  CheckAndWait(tab);
  EXPECT_EQ(host.requests, 0) << "asked while blocking is off";

  // Switched on: asked at every check until the host takes the request.
  ASSERT_TRUE(other.TogglePluginEnabled());
  CheckAndWait(tab);
  const int refused = host.requests;
  EXPECT_GE(refused, 1);
  host.accepting = true;
  CheckAndWait(tab);
  const int taken = host.requests;
  EXPECT_GT(taken, refused);
  CheckAndWait(tab);
  EXPECT_EQ(host.requests, taken) << "asked again while blocking stayed on";

  // Off and on again: asked once more.
  ASSERT_TRUE(other.TogglePluginEnabled());
  CheckAndWait(tab);
  ASSERT_TRUE(other.TogglePluginEnabled());
  CheckAndWait(tab);
  EXPECT_EQ(host.requests, taken + 1);
}

TEST_F(TabThreadTest, PendingErrorsAreStoredInTheTabSharedFile) {
  CountingTab tab(&host_, context_);
  ReportError(1234, PLUGIN_ERROR_THREAD, 77, L"Test::Tab - queued", false);
  const std::wstring stored =
      FormatErrorKey(PLUGIN_ERROR_THREAD, 77) + L"." + FormatErrorValue(1234);
  EXPECT_TRUE(
      WaitFor([&] { return settings_->GetErrorList().find(stored) != std::wstring::npos; }));
}

// ---- Settings version ----

class SettingsVersionTest : public ::testing::Test {
 protected:
  SettingsVersionTest() {
    context_.services.settings = &settings_;
    context_.services.filter_manager = &manager_;
    context_.versions = &versions_;
    context_.check_interval_ticks = 0;
    settings_.RefreshTab();
    versions_.settings = settings_.GetTabValue(SETTING_TAB_SETTINGS_VERSION);
  }
  // Another process writes a setting (which raises "settingsversion").
  void WriteElsewhere(const std::wstring& value) {
    CPluginSettings other;
    other.SetString(L"tabtestvalue", value);
    ASSERT_TRUE(other.Write());
    settings_.RefreshTab();
  }
  CPluginSettings settings_;
  CPluginFilterManager manager_;
  TabVersions versions_;
  // The process's objects, but for those the test puts in.
  TabContext context_ = TabContextForProcess();
};

TEST_F(SettingsVersionTest, SettingsAreReadAgainOnlyWhenTheCounterMoved) {
  CountingTab tab(nullptr, context_);
  CheckAndWait(tab);  // the thread's own checks are done
  WriteElsewhere(L"first");
  EXPECT_TRUE(tab.CheckSettingsVersion());
  EXPECT_EQ(settings_.GetString(L"tabtestvalue"), L"first");
  EXPECT_FALSE(tab.CheckSettingsVersion());
}

TEST_F(SettingsVersionTest, MainProcessDoesNotReadItsOwnSettingsAgain) {
  settings_.SetMainProcessId();
  CountingTab tab(nullptr, context_);
  CheckAndWait(tab);
  WriteElsewhere(L"second");
  EXPECT_FALSE(tab.CheckSettingsVersion());
  EXPECT_NE(settings_.GetString(L"tabtestvalue"), L"second");
  // The new counter counts as seen all the same.
  EXPECT_EQ(versions_.settings, settings_.GetTabValue(SETTING_TAB_SETTINGS_VERSION));
}

}  // namespace
}  // namespace veloxa
