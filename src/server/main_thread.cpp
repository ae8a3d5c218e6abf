// The main thread's schedule. Every step is preceded by the stop test, so a
// stop takes effect between steps and, while waiting, within one 50-ms tick;
// it ends an exchange or download in progress as that notices it, and a
// dialog in progress finishes first.
//
// The daily allowance: each pass computes m = max(R, attempts) + 1, where R is
// the stored "regattempts" (5 once "regsucceeded" is set) and attempts counts
// this thread's tries from 1. A pass without a successful exchange stores m,
// and no exchange is tried once m exceeds 5: four passes a day, shared by all
// browser starts of the day.
#include "server/main_thread.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>

#include "lists/filter_files.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/network_limits.h"
#include "platform/system.h"
#include "server/plugin_user_manager.h"

namespace veloxa {
namespace {

constexpr int32_t kAllowance = 5;

class SystemClock final : public MainThreadClock {
 public:
  uint32_t GetTickCount() override { return static_cast<uint32_t>(platform::TickCount()); }
  platform::Date GetUtcDate() override { return platform::CurrentUtcDate(); }
  int64_t GetTime() override {
    const std::time_t now = std::time(nullptr);
    return now == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(now);
  }
  void Sleep(uint32_t ms) override { platform::SleepMilliseconds(ms); }
};

std::wstring FormatDate(const platform::Date& date) {
  return std::to_wstring(date.year) + L"-" + std::to_wstring(date.month) + L"-" +
         std::to_wstring(date.day);
}

}  // namespace

MainThreadClock& SystemMainThreadClock() {
  static MainThreadClock* clock = new SystemClock;
  return *clock;
}

void InfoPanelShown(uint16_t panel, CPluginSettings& settings) {
  if (static_cast<uint16_t>(settings.GetValue(SETTING_PLUGIN_INFO_PANEL, 0)) != panel) return;
  settings.Remove(SETTING_PLUGIN_INFO_PANEL);
  settings.Write();
}

void RenewExchangeDay(CPluginSettings& settings, MainThreadClock& clock) {
  const std::wstring today = FormatDate(clock.GetUtcDate());
  if (settings.GetString(SETTING_REG_DATE) != today) {
    settings.SetString(SETTING_REG_DATE, today);
    settings.SetValue(SETTING_REG_ATTEMPTS, 0);
    settings.Remove(SETTING_REG_SUCCEEDED);
  } else if (settings.IsUpdateOnStart()) {
    // One more exchange today: m is 5 on the first pass.
    settings.SetValue(SETTING_REG_ATTEMPTS, kAllowance - 1);
    settings.Remove(SETTING_REG_SUCCEEDED);
    settings.RemoveUpdateOnStartRemove();
  }
}

namespace {

// One run of the main thread: its start, then passes until a stop. Each
// stage is a step of the schedule; the caller tests for a stop between
// them.
class MainThreadRun {
 public:
  MainThreadRun(MainThreadHost* host, const ProcessServices& services, MainThreadClock& clock,
                const std::atomic<bool>* stop)
      : host_(host),
        settings_(services.settings),
        filter_files_(services.filter_files),
        dictionary_(services.dictionary),
        clock_(clock),
        stop_(stop),
        user_manager_(services) {}

  bool Stopping() const { return (stop_ != nullptr && stop_->load()) || host_->ShouldStop(); }

  // Marks this thread as the user's main thread, selects the dictionary's
  // language, starts both retry timers one interval from now and takes the
  // pending information page.
  void Begin() {
    settings_->SetMainThreadId();
    dictionary_->SelectDictionaryLanguage();
    next_try_seconds_ = clock_.GetTickCount() / 1000 + 1;
    next_try_units_ = clock_.GetTickCount() / 120000 + 1;
    pending_panel_ = static_cast<uint16_t>(settings_->GetValue(SETTING_PLUGIN_INFO_PANEL, 0));
  }

  // A pending page is posted once per run, as soon as a pane takes it (the
  // helper object may have none yet); the request stays in the settings
  // until the pane's handler has opened the page.
  void PostPendingInfoPanel() {
    if (pending_panel_ != 0 && host_->PostInfoPanel(pending_panel_)) pending_panel_ = 0;
  }

  // One pass of the loop; false when a stop ended it early.
  bool RunPass() {
    const int32_t allowance = NextAllowanceValue();
    if (Stopping()) return false;
    const bool has_user_id = settings_->Has(SETTING_USER_ID);
    if (Stopping()) return false;
    if (!has_user_id) TryExchangeWithoutUserId(allowance);
    if (Stopping()) return false;
    if (has_user_id) TryExchangeWithUserId(allowance);
    if (Stopping()) return false;
    ApplyAnswerOrSpendAllowance(allowance);
    if (Stopping()) return false;
    DownloadOnePendingList();
    if (Stopping()) return false;
    RunRequestedUpdate();
    if (Stopping()) return false;
    WaitForNextPass(!has_user_id && allowance < kAllowance ? kMainThreadShortWaitTicks
                                                           : kMainThreadLongWaitTicks);
    ++iteration_;
    return true;
  }

 private:
  // m = max(R, attempts) + 1: R is the stored "regattempts", 5 once an
  // exchange succeeded today.
  int32_t NextAllowanceValue() const {
    const int32_t reached = settings_->Has(SETTING_REG_SUCCEEDED)
                                ? kAllowance
                                : settings_->GetValue(SETTING_REG_ATTEMPTS, 0);
    return std::max(reached, attempts_) + 1;
  }

  // No user identifier yet: tries follow each other after 1, 2, 4, 8 ...
  // seconds at the earliest.
  void TryExchangeWithoutUserId(int32_t allowance) {
    if (allowance > kAllowance) return;
    const uint32_t now = clock_.GetTickCount() / 1000;
    if (now < next_try_seconds_ && (iteration_ != 1 || user_manager_.IsOk())) return;
    last_exchange_ok_ = user_manager_.Exchange();
    next_try_seconds_ = now + interval_seconds_;
    interval_seconds_ *= 2;
    ++attempts_;
  }

  // The user identifier is known: tries only in a new 2-minute unit of
  // uptime, after 1, 2, 4 ... units at the earliest.
  void TryExchangeWithUserId(int32_t allowance) {
    if (last_exchange_ok_ || allowance > kAllowance) return;
    const uint32_t now = clock_.GetTickCount() / 120000;
    if (now < next_try_units_ && iteration_ != 1) return;
    last_exchange_ok_ = user_manager_.Exchange();
    next_try_units_ = now + interval_units_;
    interval_units_ *= 2;
    ++attempts_;
  }

  // The answer of a successful exchange is applied; a pass without one
  // stores the allowance value it reached.
  void ApplyAnswerOrSpendAllowance(int32_t allowance) {
    if (user_manager_.IsOk()) {
      user_manager_.ApplyAnswer([this] { host_->OnFiltersUpdated(); });
    } else if (allowance <= kAllowance) {
      settings_->SetValue(SETTING_REG_ATTEMPTS, allowance);
      settings_->Write();
    }
  }

  void DownloadOnePendingList() {
    if (filter_files_->DownloadNextPendingFilter()) host_->OnFiltersUpdated();
  }

  // May end the process.
  void RunRequestedUpdate() {
    if (host_->IsUpdateRequested()) host_->RunUpdate();
  }

  // `ticks` wait ticks, cut short by a stop or an update request; each tick
  // offers the pending page again.
  void WaitForNextPass(uint32_t ticks) {
    for (uint32_t i = 1;; ++i) {
      if (Stopping() || host_->IsUpdateRequested()) return;
      clock_.Sleep(kMainThreadTickMilliseconds);
      PostPendingInfoPanel();
      if (i % ticks == 0) return;
    }
  }

  MainThreadHost* host_;
  CPluginSettings* settings_;
  FilterFiles* filter_files_;
  CPluginDictionary* dictionary_;
  MainThreadClock& clock_;
  const std::atomic<bool>* stop_;
  CPluginUserManager user_manager_;

  uint32_t next_try_seconds_ = 0;
  uint32_t interval_seconds_ = 1;
  uint32_t next_try_units_ = 0;
  uint32_t interval_units_ = 1;
  bool last_exchange_ok_ = false;
  uint16_t pending_panel_ = 0;
  uint32_t iteration_ = 1;
  int32_t attempts_ = 1;
};

}  // namespace

uint32_t MainThreadProc(MainThreadHost* host, const ProcessServices& services,
                        MainThreadClock& clock, const std::atomic<bool>* stop) {
  // The stop also cuts short the exchange or download in progress.
  const platform::StopScope network_stop(stop);
  MainThreadRun run(host, services, clock, stop);
  run.Begin();
  if (run.Stopping()) return 0;
  run.PostPendingInfoPanel();
  if (run.Stopping()) return 0;
  host->OfferUpdate();
  while (!run.Stopping() && run.RunPass()) {
  }
  return 0;
}

MainThread::MainThread(MainThreadHost* host, const ProcessServices& services,
                       MainThreadClock& clock)
    : host_(host), services_(services), clock_(clock) {}

MainThread::~MainThread() {
  Stop();
}

bool MainThread::Start(uint32_t* error) {
  if (error != nullptr) *error = 0;
  if (thread_.joinable()) return false;
  stop_.store(false);
  try {
    thread_ = std::thread([this] { MainThreadProc(host_, services_, clock_, &stop_); });
  } catch (const std::system_error& failure) {
    if (error != nullptr) *error = static_cast<uint32_t>(failure.code().value());
    return false;
  }
  return true;
}

void MainThread::Stop() {
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace veloxa
