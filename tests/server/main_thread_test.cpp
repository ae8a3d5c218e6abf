// The main thread's daily schedule on a clock the test drives: a whole day of
// passes runs in milliseconds. Exchanges go to the reference account server
// on 127.0.0.1; settings live in a fresh data folder, which a second process
// shares where the schedule must hold across browser starts.
#include "server/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "filter/filter_manager.h"
#include "lists/filter_files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/plugin_user_manager.h"
#include "server/server_test_util.h"
#include "support/http_server.h"

namespace veloxa {
namespace {

using testing::AccountAnswer;
using testing::Utf8;

constexpr uint32_t kMinute = 60000;
constexpr platform::Date kDay{2024, 5, 7};
constexpr platform::Date kNextDay{2024, 5, 8};

// Uptime advances only when the thread sleeps (or the test moves it).
class FakeClock final : public MainThreadClock {
 public:
  uint32_t GetTickCount() override { return tick.load(); }
  platform::Date GetUtcDate() override { return date; }
  int64_t GetTime() override { return 1715040000 + tick.load() / 1000; }
  void Sleep(uint32_t ms) override {
    tick += ms;
    const uint64_t count = ++sleeps;
    if (on_sleep) on_sleep(count);
  }

  std::atomic<uint32_t> tick{0};
  std::atomic<uint64_t> sleeps{0};
  platform::Date date = kDay;
  // Runs on the sleeping thread after each sleep, with the number of sleeps.
  std::function<void(uint64_t)> on_sleep;
};

// The browser shell as the main thread sees it. Stops once the clock reaches
// `stop_tick`, or when asked. A pane takes page requests once the clock
// reaches `pane_tick`; its handler opens the page when `page_opens`, and then
// tells the settings, as the helper object's pane does.
class TestHost final : public MainThreadHost {
 public:
  TestHost(FakeClock* clock, CPluginSettings* settings) : clock_(clock), settings_(settings) {}

  bool ShouldStop() override { return stop.load() || clock_->tick.load() >= stop_tick.load(); }
  bool PostInfoPanel(uint16_t panel) override {
    if (clock_->tick.load() < pane_tick) return false;
    panels.push_back(panel);
    panel_ticks.push_back(clock_->tick.load());
    if (page_opens) InfoPanelShown(panel, *settings_);
    return true;
  }
  void OfferUpdate() override { ++offers; }
  bool IsUpdateRequested() override { return update_requested.load(); }
  void RunUpdate() override {
    update_requested = false;
    update_ticks.push_back(clock_->tick.load());
  }
  void OnFiltersUpdated() override { ++filters_updated; }

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> stop_tick{0};
  std::atomic<bool> update_requested{false};
  uint32_t pane_tick = 0;
  bool page_opens = true;
  std::vector<uint16_t> panels;
  std::vector<uint32_t> panel_ticks;
  int offers = 0;
  std::vector<uint32_t> update_ticks;
  int filters_updated = 0;

 private:
  FakeClock* clock_;
  CPluginSettings* settings_;
};

// One browser start's main thread, on its own settings object (a process of
// its own as far as the files go).
struct BrowserStart {
  BrowserStart(FakeClock* clock, CPluginSettings* settings, CPluginDictionary* dictionary)
      : files(&manager, settings),
        host(clock, settings),
        services(testing::ServicesOver(settings, dictionary, &files)) {}

  // Runs the thread procedure on this thread for `ms` of clock time.
  void Run(FakeClock* clock, uint32_t ms) {
    host.stop_tick = clock->tick.load() + ms;
    MainThreadProc(&host, services, *clock);
  }

  CPluginFilterManager manager;
  FilterFiles files;
  TestHost host;
  ProcessServices services;
};

class MainThreadTest : public testing::AccountServerTest {
 protected:
  MainThreadTest() {
    server_.SetLogger([this](const std::string& line) {
      if (line.rfind("GET /user_manager.php?", 0) != 0) return;  // a file
      std::lock_guard<std::mutex> lock(log_lock_);
      exchange_ticks_.push_back(clock_.tick.load());
      // An exchange that takes this long (the thread waits for it).
      clock_.tick += exchange_ms_;
    });
  }

  // The first tab of a browser start: the day's allowance, as the helper
  // object's constructor handles it, written.
  void FirstTab(CPluginSettings* settings) {
    settings->IncrementTabCount();
    RenewExchangeDay(*settings, clock_);
    settings->Write();
  }

  // A browser start in this process: the first tab and a main thread that
  // runs for `ms`.
  void StartBrowser(uint32_t ms, CPluginSettings* settings = nullptr) {
    if (settings == nullptr) settings = settings_.get();
    FirstTab(settings);
    BrowserStart start(&clock_, settings, dictionary_.get());
    start.Run(&clock_, ms);
    settings->DecrementTabCount();
  }

  std::vector<uint32_t> ExchangeTicks() {
    std::lock_guard<std::mutex> lock(log_lock_);
    return exchange_ticks_;
  }
  size_t ExchangeCount() { return ExchangeTicks().size(); }

  FakeClock clock_;
  uint32_t exchange_ms_ = 0;
  std::mutex log_lock_;
  std::vector<uint32_t> exchange_ticks_;
};

// A second browser process of the same day: its first tab and 30 minutes of
// its main thread, on a clock of its own. Arguments: year, month, day.
VELOXA_TEST_CHILD(browser_start) {
  FakeClock clock;
  clock.date = {std::stoi(Utf8(args.at(0))), std::stoi(Utf8(args.at(1))),
                std::stoi(Utf8(args.at(2)))};
  CPluginSettings settings;
  CPluginDictionary dictionary(&settings);
  settings.IncrementTabCount();
  RenewExchangeDay(settings, clock);
  settings.Write();
  BrowserStart start(&clock, &settings, &dictionary);
  start.Run(&clock, 30 * kMinute);
  settings.DecrementTabCount();
  return 0;
}

void RunBrowserStartInAnotherProcess(const platform::Date& date) {
  platform::ChildProcess child;
  ASSERT_EQ(testing::StartChild("browser_start",
                                {std::to_wstring(date.year), std::to_wstring(date.month),
                                 std::to_wstring(date.day)},
                                &child),
            0u);
  uint32_t exit_code = 99;
  ASSERT_TRUE(child.Wait(120000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
}

TEST(RenewExchangeDayTest, ANewDayGrantsANewAllowance) {
  testing::ScopedDataFolders folders;
  CPluginSettings settings;
  FakeClock clock;
  clock.date = {2024, 5, 7};
  settings.SetValue(L"regattempts", 5);
  settings.SetString(L"regsucceeded", L"true");
  RenewExchangeDay(settings, clock);
  EXPECT_EQ(Utf8(settings.GetString(L"regdate")), "2024-5-7") << "no leading zeros";
  EXPECT_EQ(settings.GetValue(L"regattempts", -1), 0);
  EXPECT_FALSE(settings.Has(L"regsucceeded"));

  // The same day again changes nothing.
  settings.SetValue(L"regattempts", 3);
  RenewExchangeDay(settings, clock);
  EXPECT_EQ(settings.GetValue(L"regattempts"), 3);

  clock.date = {2024, 12, 31};
  RenewExchangeDay(settings, clock);
  EXPECT_EQ(Utf8(settings.GetString(L"regdate")), "2024-12-31");
  EXPECT_EQ(settings.GetValue(L"regattempts", -1), 0);
}

TEST_F(MainThreadTest, WithoutAUserIdFourPassesTryThenNothingThatDay) {
  server_.SetAnswer(AccountAnswer::kServerError);
  clock_.tick = 5000000;
  StartBrowser(30 * kMinute);
  // Passes 10 seconds apart, each tries; the fifth finds the allowance used.
  EXPECT_EQ(ExchangeTicks(), (std::vector<uint32_t>{5000000, 5010000, 5020000, 5030000}));
  EXPECT_EQ(settings_->GetValue(L"regattempts"), 5);

  // Later browser starts of the same day, in this and in another process.
  StartBrowser(30 * kMinute);
  RunBrowserStartInAnotherProcess(kDay);
  EXPECT_EQ(ExchangeCount(), 4u);

  // The next day grants four more.
  clock_.date = kNextDay;
  StartBrowser(30 * kMinute);
  EXPECT_EQ(ExchangeCount(), 8u);
}

TEST_F(MainThreadTest, WithAUserIdTriesOnlyInNewTwoMinuteUnits) {
  struct Case {
    uint32_t start;
    uint32_t exchange_ms;
    std::vector<uint32_t> tries;
  };
  // Passes are 60 seconds apart (plus the time an exchange takes); the first
  // tries at once, later ones when uptime has reached the next 2-minute unit
  // due (1, then 2, then 4 units after the last try).
  const Case kCases[] = {
      {0, 0, {0, 120000}},
      {119000, 0, {119000, 179000}},
      {60000, 0, {60000, 120000}},
      {119000, 60000, {119000, 239000, 419000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.exchange_ms));
    testing::ScopedDataFolders folders;
    CPluginSettings settings;
    settings.SetString(L"userid", L"vx-7");
    settings.Write();
    CPluginDictionary dictionary(&settings);
    {
      std::lock_guard<std::mutex> lock(log_lock_);
      exchange_ticks_.clear();
    }
    exchange_ms_ = c.exchange_ms;
    server_.SetAnswer(AccountAnswer::kServerError);
    clock_.tick = c.start;
    FirstTab(&settings);
    BrowserStart start(&clock_, &settings, &dictionary);
    start.Run(&clock_, 60 * kMinute);
    EXPECT_EQ(ExchangeTicks(), c.tries);
    EXPECT_EQ(settings.GetValue(L"regattempts"), 5);
  }
}

TEST_F(MainThreadTest, AfterASuccessNoExchangeUntilTheNextUtcDay) {
  server_.SetAnswer(AccountAnswer::kUserId);
  StartBrowser(30 * kMinute);
  EXPECT_EQ(ExchangeCount(), 1u);
  EXPECT_EQ(Utf8(settings_->GetString(L"userid")), "vx-1001");
  EXPECT_EQ(Utf8(settings_->GetString(L"regsucceeded")), "true");

  StartBrowser(30 * kMinute);
  RunBrowserStartInAnotherProcess(kDay);
  EXPECT_EQ(ExchangeCount(), 1u);

  clock_.date = kNextDay;
  RunBrowserStartInAnotherProcess(kNextDay);
  EXPECT_EQ(ExchangeCount(), 2u);
  ASSERT_EQ(server_.Exchanges().size(), 2u);
  EXPECT_EQ(Utf8(server_.Exchanges()[1].Value("user")), "vx-1001");
}

TEST_F(MainThreadTest, TheMySettingsPageGrantsExactlyOneMoreExchange) {
  server_.SetAnswer(AccountAnswer::kUserId);
  StartBrowser(30 * kMinute);
  ASSERT_EQ(ExchangeCount(), 1u);

  // The user opens the my-settings page; all tabs close; the browser starts
  // again the same day.
  GetMySettingsUrl(Services());
  CPluginSettings next_start;
  StartBrowser(30 * kMinute, &next_start);
  EXPECT_EQ(ExchangeCount(), 2u);
  CPluginSettings third_start;
  StartBrowser(30 * kMinute, &third_start);
  EXPECT_EQ(ExchangeCount(), 2u);
}

TEST_F(MainThreadTest, APendingInformationPageIsPostedOnceAndRemoved) {
  server_.SetAnswer(AccountAnswer::kServerError);
  settings_->SetValue(L"plugininfopanel", 2);
  settings_->Write();
  FirstTab(settings_.get());
  BrowserStart first(&clock_, settings_.get(), dictionary_.get());
  first.Run(&clock_, kMinute);
  EXPECT_EQ(first.host.panels, std::vector<uint16_t>{2});
  EXPECT_EQ(first.host.offers, 1);
  CPluginSettings other;
  EXPECT_FALSE(other.Has(L"plugininfopanel"));

  BrowserStart second(&clock_, settings_.get(), dictionary_.get());
  second.Run(&clock_, kMinute);
  EXPECT_TRUE(second.host.panels.empty());
}

// The request for a page was removed as soon as it was posted, even when the
// helper object had no pane to take it or the page could not be opened: the
// page was never shown. It now stays until a pane's handler opened the page.
TEST_F(MainThreadTest, APendingPageStaysUntilAPaneHasOpenedIt) {
  struct Start {
    uint32_t pane_tick;  // from this clock tick on a pane takes the request
    bool page_opens;
    std::vector<uint32_t> posted_at;
    bool pending_after;
  };
  struct Case {
    const char* what;
    std::vector<Start> starts;  // browser starts, one after the other
  };
  constexpr uint32_t kNever = UINT32_MAX;
  const Case kCases[] = {
      {"no pane in the first start",
       {{kNever, true, {}, true}, {0, true, {0}, false}, {0, true, {}, false}}},
      {"a pane appears while the thread waits",
       {{5000, true, {5000}, false}, {0, true, {}, false}}},
      {"the page could not be opened",
       {{0, false, {0}, true}, {0, true, {0}, false}, {0, true, {}, false}}},
  };
  server_.SetAnswer(AccountAnswer::kServerError);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    settings_->SetValue(L"plugininfopanel", 2);
    settings_->Write();
    for (size_t i = 0; i < c.starts.size(); ++i) {
      const Start& start = c.starts[i];
      SCOPED_TRACE("start " + std::to_string(i + 1));
      clock_.tick = 0;
      FirstTab(settings_.get());
      BrowserStart browser(&clock_, settings_.get(), dictionary_.get());
      browser.host.pane_tick = start.pane_tick;
      browser.host.page_opens = start.page_opens;
      browser.Run(&clock_, kMinute);
      settings_->DecrementTabCount();
      EXPECT_EQ(browser.host.panel_ticks, start.posted_at);
      EXPECT_EQ(CPluginSettings().GetValue(L"plugininfopanel"), start.pending_after ? 2 : 0);
    }
  }
}

TEST_F(MainThreadTest, AStopRequestEndsTheThreadWithinOneWaitTick) {
  server_.SetAnswer(AccountAnswer::kServerError);
  FirstTab(settings_.get());
  // The thread is held inside its 30th sleep while the stop is requested.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool reached = false;
  bool released = false;
  clock_.on_sleep = [&](uint64_t count) {
    if (count != 30) return;
    std::unique_lock<std::mutex> lock(gate_lock);
    reached = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  };
  BrowserStart start(&clock_, settings_.get(), dictionary_.get());
  start.host.stop_tick = UINT32_MAX;
  MainThread thread(&start.host, start.services, clock_);
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start()) << "one thread per object";
  {
    std::unique_lock<std::mutex> lock(gate_lock);
    gate.wait(lock, [&] { return reached; });
    thread.RequestStop();
    released = true;
    gate.notify_all();
  }
  thread.Stop();
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_EQ(clock_.sleeps.load(), 30u) << "no tick after the stop";
  EXPECT_EQ(ExchangeCount(), 1u);
}

TEST_F(MainThreadTest, AnUpdateRequestCutsTheWaitShortAndRunsTheInstallation) {
  server_.SetAnswer(AccountAnswer::kServerError);
  FirstTab(settings_.get());
  BrowserStart start(&clock_, settings_.get(), dictionary_.get());
  uint32_t requested_at = 0;
  clock_.on_sleep = [&](uint64_t count) {
    if (count != 50) return;  // in the first pass's 200-tick wait
    requested_at = clock_.tick.load();
    start.host.update_requested = true;
  };
  start.Run(&clock_, 3 * kMinute);
  // The wait ended at once, and the next pass ran the installation after its
  // own exchange.
  EXPECT_EQ(start.host.update_ticks, std::vector<uint32_t>{requested_at});
  EXPECT_EQ(ExchangeTicks().at(1), requested_at);
}

TEST_F(MainThreadTest, QueuedFilterListsAreDownloadedOnePerPass) {
  server_.SetAnswer(AccountAnswer::kServerError);
  FirstTab(settings_.get());
  BrowserStart start(&clock_, settings_.get(), dictionary_.get());
  const testing::AccountContent content = server_.Content();
  start.files.AddPendingDownload(L"veloxa-ads.txt",
                                 testing::Wide(server_.Url(content.lists[0].path)));
  start.files.AddPendingDownload(L"veloxa-privacy.txt",
                                 testing::Wide(server_.Url(content.lists[1].path)));
  start.Run(&clock_, 5000);  // one pass
  EXPECT_EQ(start.host.filters_updated, 1);
  EXPECT_EQ(testing::FileBytes(DataPath(L"veloxa-ads.txt")), content.lists[0].body);
  EXPECT_EQ(testing::FileBytes(DataPath(L"veloxa-privacy.txt")), "<missing>");
  start.Run(&clock_, 20000);
  EXPECT_EQ(start.host.filters_updated, 2);
  EXPECT_EQ(testing::FileBytes(DataPath(L"veloxa-privacy.txt")), content.lists[1].body);
}

TEST_F(MainThreadTest, AnAcceptedAnswerIsAppliedAndItsListsReachTheTab) {
  FirstTab(settings_.get());
  BrowserStart start(&clock_, settings_.get(), dictionary_.get());
  start.Run(&clock_, kMinute);
  EXPECT_EQ(ExchangeCount(), 1u);
  EXPECT_EQ(start.host.filters_updated, 1);
  EXPECT_EQ(Utf8(settings_->GetString(L"userid")), "vx-1001");
  EXPECT_EQ(settings_->GetValue(L"plugininfopanel"), 2) << "shown at the next start";
  EXPECT_EQ(testing::FileBytes(DataPath(L"veloxa-ads.txt")), server_.Content().lists[0].body);
}

// Stopping the thread while a list host dribbled its list waited for the whole
// list: closing the browser's last tab froze its window for as long as the
// server trickled.
TEST_F(MainThreadTest, AStopCutsADribblingListDownloadShort) {
  server_.SetAnswer(AccountAnswer::kServerError);
  FirstTab(settings_.get());
  testing::LocalHttpServer list_host;
  // 60 bytes at 500 ms: the host needs 30 seconds for the whole list.
  list_host.Serve("/slow.txt", testing::HttpResponse(200, std::string(60, '!')).Slow(1, 500));
  BrowserStart start(&clock_, settings_.get(), dictionary_.get());
  start.host.stop_tick = UINT32_MAX;
  start.files.AddPendingDownload(L"veloxa-ads.txt", list_host.Url("/slow.txt"));
  MainThread thread(&start.host, start.services, clock_);
  ASSERT_TRUE(thread.Start());
  while (list_host.Requests().empty()) platform::SleepMilliseconds(10);
  platform::SleepMilliseconds(1200);  // a few bytes in
  const auto stopping = std::chrono::steady_clock::now();
  thread.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopping);
  EXPECT_LT(took.count(), 5000) << "the host had not finished sending";
  EXPECT_EQ(start.host.filters_updated, 0);
  EXPECT_EQ(testing::FileBytes(DataPath(L"veloxa-ads.txt")), "<missing>");
}

}  // namespace
}  // namespace veloxa
