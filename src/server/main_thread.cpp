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

void InfoPanelShown(uint16_t panel, CPluginSettings* settings) {
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
  if (static_cast<uint16_t>(settings->GetValue(SETTING_PLUGIN_INFO_PANEL, 0)) != panel) return;
  settings->Remove(SETTING_PLUGIN_INFO_PANEL);
  settings->Write();
}

void RenewExchangeDay(CPluginSettings* settings, MainThreadClock* clock) {
  if (settings == nullptr) settings = CPluginSettings::GetInstance();
  if (clock == nullptr) clock = &SystemMainThreadClock();
  const std::wstring today = FormatDate(clock->GetUtcDate());
  if (settings->GetString(SETTING_REG_DATE) != today) {
    settings->SetString(SETTING_REG_DATE, today);
    settings->SetValue(SETTING_REG_ATTEMPTS, 0);
    settings->Remove(SETTING_REG_SUCCEEDED);
  } else if (settings->IsUpdateOnStart()) {
    // One more exchange today: m is 5 on the first pass.
    settings->SetValue(SETTING_REG_ATTEMPTS, kAllowance - 1);
    settings->Remove(SETTING_REG_SUCCEEDED);
    settings->RemoveUpdateOnStartRemove();
  }
}

uint32_t MainThreadProc(MainThreadHost* host, const MainThreadContext& context,
                        const std::atomic<bool>* stop) {
  CPluginSettings* settings =
      context.settings != nullptr ? context.settings : CPluginSettings::GetInstance();
  FilterFiles* filter_files =
      context.filter_files != nullptr ? context.filter_files : FilterFiles::GetInstance();
  MainThreadClock* clock = context.clock != nullptr ? context.clock : &SystemMainThreadClock();
  auto stopping = [&] { return (stop != nullptr && stop->load()) || host->ShouldStop(); };
  // The stop also cuts short the exchange or download in progress.
  const platform::StopScope network_stop(stop);

  // Start.
  settings->SetMainThreadId();
  CPluginDictionary* dictionary =
      context.dictionary != nullptr ? context.dictionary : CPluginDictionary::GetInstance(false);
  dictionary->SelectDictionaryLanguage();

  uint32_t next_try_seconds = clock->GetTickCount() / 1000 + 1;
  uint32_t interval_seconds = 1;
  uint32_t next_try_units = clock->GetTickCount() / 120000 + 1;
  uint32_t interval_units = 1;
  bool last_exchange_ok = false;
  CPluginUserManager user_manager(settings, dictionary);

  if (stopping()) return 0;
  // A pending page is posted once per run, as soon as a pane takes it (the
  // helper object may have none yet); the request stays in the settings
  // until the pane's handler has opened the page.
  auto pending_panel = static_cast<uint16_t>(settings->GetValue(SETTING_PLUGIN_INFO_PANEL, 0));
  const auto post_pending_panel = [&] {
    if (pending_panel != 0 && host->PostInfoPanel(pending_panel)) pending_panel = 0;
  };
  post_pending_panel();
  if (stopping()) return 0;
  host->OfferUpdate();

  uint32_t iteration = 1;
  int32_t attempts = 1;
  while (!stopping()) {
    // 1. The allowance.
    const int32_t reached = settings->Has(SETTING_REG_SUCCEEDED)
                                ? kAllowance
                                : settings->GetValue(SETTING_REG_ATTEMPTS, 0);
    const int32_t m = std::max(reached, attempts) + 1;
    if (stopping()) break;

    // 2.
    const bool has_user_id = settings->Has(SETTING_USER_ID);
    if (stopping()) break;

    // 3. Path A: no user identifier yet; tries follow each other after 1, 2,
    // 4, 8 ... seconds at the earliest.
    if (!has_user_id && m <= kAllowance) {
      const uint32_t now = clock->GetTickCount() / 1000;
      if (now >= next_try_seconds || (iteration == 1 && !user_manager.IsOk())) {
        last_exchange_ok = user_manager.Exchange();
        next_try_seconds = now + interval_seconds;
        interval_seconds *= 2;
        ++attempts;
      }
    }
    if (stopping()) break;

    // 4. Path B: user identifier known; tries only in a new 2-minute unit of
    // uptime, after 1, 2, 4 ... units at the earliest.
    if (has_user_id && !last_exchange_ok && m <= kAllowance) {
      const uint32_t now = clock->GetTickCount() / 120000;
      if (now >= next_try_units || iteration == 1) {
        last_exchange_ok = user_manager.Exchange();
        next_try_units = now + interval_units;
        interval_units *= 2;
        ++attempts;
      }
    }
    if (stopping()) break;

    // 5. The answer, or the allowance used.
    if (user_manager.IsOk()) {
      user_manager.ApplyAnswer([host] { host->OnFiltersUpdated(); });
    } else if (m <= kAllowance) {
      settings->SetValue(SETTING_REG_ATTEMPTS, m);
      settings->Write();
    }
    if (stopping()) break;

    // 6. One queued filter list.
    if (filter_files->DownloadNextPendingFilter()) host->OnFiltersUpdated();
    if (stopping()) break;

    // 7. A requested installation (may end the process).
    if (host->IsUpdateRequested()) host->RunUpdate();
    if (stopping()) break;

    // 8. The wait, cut short by a stop or an update request.
    const uint32_t wait_ticks =
        !has_user_id && m < kAllowance ? kMainThreadShortWaitTicks : kMainThreadLongWaitTicks;
    for (uint32_t i = 1;; ++i) {
      if (stopping() || host->IsUpdateRequested()) break;
      clock->Sleep(kMainThreadTickMilliseconds);
      post_pending_panel();
      if (i % wait_ticks == 0) break;
    }

    // 9.
    ++iteration;
  }
  return 0;
}

MainThread::MainThread(MainThreadHost* host, const MainThreadContext& context)
    : host_(host), context_(context) {}

MainThread::~MainThread() {
  Stop();
}

bool MainThread::Start(uint32_t* error) {
  if (error != nullptr) *error = 0;
  if (thread_.joinable()) return false;
  stop_.store(false);
  try {
    thread_ = std::thread([this] { MainThreadProc(host_, context_, &stop_); });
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
