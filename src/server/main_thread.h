// The main thread: the one background thread per user that talks to the
// account server.
//
// Of all browser processes of the user, the main process (the first tab of the
// day, or the first after all tabs were closed) runs this thread while the
// browser helper object that started it is attached. At its start it shows a
// pending information page (or, when no pane can take it yet, at the first
// wait tick that finds one) and offers an announced update; then it loops:
// an exchange with the account server within the daily allowance (settings
// keys "regdate", "regattempts", "regsucceeded"), the answer applied, one
// queued filter list downloaded, a requested installation run, and a wait of
// 10 or 60 seconds in 50-ms ticks.
//
// The thread lives in portable code. What it needs from the browser shell (the
// stop test, the pane that shows the information page, the update dialogs,
// the tab that reloads its filters) comes through MainThreadHost, which the
// helper object implements (and the command-line tool and the tests). Uptime,
// date, calendar time and sleeping come through MainThreadClock, so that tests
// run a whole day's schedule in milliseconds.
//
// Starting and stopping, as the helper object does it:
//
//   auto thread = std::make_unique<MainThread>(host, services, SystemMainThreadClock());
//   uint32_t error = 0;
//   if (!thread->Start(&error)) ReportError(error, PLUGIN_ERROR_THREAD, THREAD_ERROR_MAIN_THREAD,
//   ...);
//   ...
//   thread->Stop();  // stop flag, then waits without a time limit
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/system.h"
#include "server/process_services.h"

namespace veloxa {

// One wait tick of the loop, and the wait lengths in ticks: 10 seconds while
// no user identifier is known and the allowance is not used up, else 60.
constexpr uint32_t kMainThreadTickMilliseconds = 50;
constexpr uint32_t kMainThreadShortWaitTicks = 200;
constexpr uint32_t kMainThreadLongWaitTicks = 1200;

// The message the pane receives for an information page: WM_APP + 10, with
// the page number as wParam and 0 as lParam.
constexpr uint32_t kInfoPanelMessage = 0x800A;

// Time as the main thread sees it. SystemMainThreadClock() is the real one.
class MainThreadClock {
 public:
  virtual ~MainThreadClock() = default;
  // Milliseconds of system uptime, wrapping at 2^32 as GetTickCount does.
  virtual uint32_t GetTickCount() = 0;
  // Today's date in UTC (the day an allowance belongs to).
  virtual platform::Date GetUtcDate() = 0;
  // Seconds since 1970-01-01 UTC; -1 when the time is not available. Used by
  // the update offer (5 days between offers).
  virtual int64_t GetTime() = 0;
  // Suspends the calling thread for `ms` milliseconds.
  virtual void Sleep(uint32_t ms) = 0;
};

// The system's clock; never destroyed.
MainThreadClock& SystemMainThreadClock();

// What the main thread asks of the browser helper object that started it.
// Every call is made on the main thread; an implementation takes whatever
// locks its own state needs (the helper object's instance lock) and must
// never wait for a browser UI thread.
class MainThreadHost {
 public:
  virtual ~MainThreadHost() = default;

  // True when the thread must end: the process's stop flag is set or the
  // process's main thread handle no longer names this thread. Asked before
  // every step and at every 50-ms wait tick, so it must be cheap.
  virtual bool ShouldStop() = 0;

  // Posts (never sends) kInfoPanelMessage with wParam `panel` to the
  // status-bar pane of the helper object, or of another attached one when it
  // has none; its handler opens the welcome page (1) or the information page
  // (any other number) and then calls InfoPanelShown. False when no pane
  // took the message.
  virtual bool PostInfoPanel(uint16_t panel) = 0;

  // The update offer at thread start: asks the user about an announced newer
  // version at most once every 5 days and, on yes, raises the update request
  // flag.
  virtual void OfferUpdate() = 0;

  // True while the process's update request flag is raised (by the offer or
  // the menu). Read every wait tick.
  virtual bool IsUpdateRequested() = 0;

  // The installation: clears the flag, downloads the package with its dialog
  // and, when the user installs, starts the installer and ends the process
  // (then it does not return).
  virtual void RunUpdate() = 0;

  // New filter lists were stored: OnFiltersUpdated() of the tab object that
  // owns the main thread, so that its tab thread checks the counters soon.
  virtual void OnFiltersUpdated() = 0;
};

// The thread procedure: start steps, then loop passes until `host->ShouldStop()`
// or `*stop` (may be null) says stop; `*stop` is also the stop of every
// network wait of the thread (platform::StopScope). Works on the settings,
// client, filter files and dictionary of `services` (all set) and on `clock`;
// all must outlive the call. Returns 0. Runs on the calling thread;
// MainThread runs it on a thread of its own.
uint32_t MainThreadProc(MainThreadHost* host, const ProcessServices& services,
                        MainThreadClock& clock, const std::atomic<bool>* stop = nullptr);

// The pane's handler opened the page `panel` asked for: removes the request
// ("plugininfopanel") from `settings` and writes them, unless a request for
// another page replaced it meanwhile. Until then the request stays, and the
// main thread of a later browser start posts it again.
void InfoPanelShown(uint16_t panel, CPluginSettings& settings);

// The first tab of a browser start (after the helper object's other settings
// bookkeeping): on a new UTC day a new allowance ("regdate" today,
// "regattempts" 0, no "regsucceeded"); on the same day, when an exchange was
// requested for this start (IsUpdateOnStart: the welcome or my-settings page,
// pending whitelist changes), exactly one more exchange. Changes memory only:
// the caller writes the settings. The day is `clock`'s.
void RenewExchangeDay(CPluginSettings& settings, MainThreadClock& clock);

// The main thread as the helper object owns it.
class MainThread {
 public:
  // `host`, the objects of `services` and `clock` must outlive this object.
  MainThread(MainThreadHost* host, const ProcessServices& services, MainThreadClock& clock);
  // Stop().
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Starts MainThreadProc on a new thread. False when it was started before or
  // the thread cannot be created; `*error` (may be null) then receives the
  // system's error number, which the caller reports (area 5, code 1).
  bool Start(uint32_t* error = nullptr);

  // Raises the stop flag; the thread ends within one wait tick, or as soon
  // as the exchange or download in progress notices it (when data arrives,
  // at least once a second), or after the dialog in progress returns.
  void RequestStop() { stop_.store(true); }

  // RequestStop, then waits for the thread without a time limit. Idempotent;
  // must not be called on the main thread itself.
  void Stop();

  // True from a successful Start until Stop.
  bool IsStarted() const { return thread_.joinable(); }

 private:
  MainThreadHost* host_;
  ProcessServices services_;
  MainThreadClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veloxa
