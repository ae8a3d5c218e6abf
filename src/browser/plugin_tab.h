// The tab object: what one browser tab shows, and the tab thread that keeps
// the process's filters, whitelist and dictionary in step with the other
// browser processes.
//
// Every browser process of the user shares the data folder. A process that
// changes the filter lists, the whitelist, the settings or the dictionary
// raises the matching change counter in the tab-shared file; the tab thread of
// every tab, when asked to check, reads that file again and compares the four
// counters with the values its process saw last (process-wide, shared by all
// tabs of the process), reloading what changed and repainting the tab's pane.
// Between checks the thread moves queued error reports into the tab-shared
// file, one per 50-ms tick.
//
// The document side (address, page domain, frame addresses) is read by the
// request verdict on the threads that start requests, so it is guarded and
// handed out as copies. The DOM traverser belongs to the browser thread; the
// tab thread never touches it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "browser/dom.h"
#include "browser/dom_traverser.h"
#include "browser/tab_host.h"
#include "filter/request_context.h"
#include "persistence/stored_blocking_settings.h"
#include "server/process_services.h"

namespace veloxa {

class ThreadRegistry;

// The change counters a process saw last in the tab-shared file. Shared by all
// tabs of the process; read and written without a lock (two threads may both
// see one change and both reload, which is harmless).
struct TabVersions {
  // The filter counter of a process that has loaded no filters yet. It
  // differs from every value the file holds (a missing counter reads as 0),
  // so the first check of a process loads the filters even when it runs
  // before the first tab of the day has set the counters.
  static constexpr int32_t kFiltersNotLoaded = INT32_MIN;

  std::atomic<int32_t> settings{1};
  std::atomic<int32_t> dictionary{0};
  std::atomic<int32_t> whitelist{0};
  std::atomic<int32_t> filter{kFiltersNotLoaded};

  // The process's counters.
  static TabVersions& ForProcess();
};

// Wait ticks of the tab thread, and how many of them pass before the thread
// checks the counters on its own (about every 30 seconds), so that a change
// made by another process is picked up even when nothing in this tab asks.
constexpr uint32_t kTabTickMilliseconds = 50;
constexpr uint32_t kTabCheckIntervalTicks = 600;

// What a tab works with; every object must outlive the tab.
struct TabContext {
  // The settings, the filter manager, the filter files a reload reads (and
  // that queue missing lists) and the dictionary: all set.
  ProcessServices services;
  // The registry the tab leaves when it is destroyed; not null.
  ThreadRegistry* thread_registry = nullptr;
  // The change counters seen last; not null.
  TabVersions* versions = nullptr;
  // Ticks between checks the thread runs without being asked; 0: none.
  uint32_t check_interval_ticks = kTabCheckIntervalTicks;
};

class CPluginTabBase : public RequestTab {
 public:
  // The tab of the helper object `host` (not owned, may be null; must outlive
  // the tab). The objects of `context` must outlive the tab. The tab thread is
  // started by CPluginTab once the object is complete.
  CPluginTabBase(TabHost* host, const TabContext& context);
  // Deletes the traverser, stops the tab thread (waiting for it) and removes
  // the tab from its thread registry.
  ~CPluginTabBase() override;
  CPluginTabBase(const CPluginTabBase&) = delete;
  CPluginTabBase& operator=(const CPluginTabBase&) = delete;

  // ---- Notifications (any thread) ----

  // The pane saw a change of the UI state: check the counters soon.
  virtual void OnUiStateChanged();
  // New filter lists were stored: check the counters soon.
  virtual void OnFiltersUpdated();
  // Compares the tab-shared "settingsversion" with the last one seen; on a
  // difference stores it and, outside the main process, reads the settings
  // file again. True iff the file was read again.
  virtual bool CheckSettingsVersion();
  // Changes beyond the four counters that call for a repaint; none here.
  virtual bool HasExtraChanges() { return false; }

  // ---- Browser events (browser thread) ----

  // A top-level navigation to `address` (percent-decoded) is about to start:
  // new document address, frame addresses kept only within the same domain,
  // the traverser's cache emptied.
  virtual void OnNavigate(const std::wstring& address);
  // A download of the tab finished: the top-level document is walked as the
  // main document.
  virtual void OnDownloadComplete(DomBrowser& browser);
  // A document finished loading (`address` percent-decoded; `is_top_level`
  // false for a frame). `browser` is the tab's top-level browser, whose whole
  // document is walked (frames included), except for "res://" pages.
  virtual void OnDocumentComplete(DomBrowser& browser, const std::wstring& address,
                                  bool is_top_level);

  // ---- Document state (any thread; copies taken under the locks) ----

  std::wstring GetDocumentUrl() override;
  std::wstring GetDocumentDomain() override;
  // Sets the document address and its domain (GetDomain), then offers the
  // domain to the menu's recent domains.
  void SetDocumentUrl(const std::wstring& address);
  void CacheFrame(const std::wstring& address);
  // Exact comparison.
  bool IsFrameCached(const std::wstring& address) override;
  // Empties the frame addresses when `domain` is empty or not the domain they
  // were collected for, and makes it that domain; otherwise keeps them.
  void ClearFrameCache(const std::wstring& domain);

  // The DOM traverser of this tab (browser thread only).
  CPluginDomTraverser& GetTraverser() { return *traverser_; }
  // True iff the tab thread is running.
  bool HasThread() const { return thread_.joinable(); }

  // The body of the tab thread; returns 0 when the stop flag is set.
  static uint32_t ThreadProc(CPluginTabBase* tab);

 protected:
  // Starts the tab thread; called by the most derived constructor, so that
  // the thread never sees a half-built object. A failure is reported and the
  // tab goes on without a thread.
  void StartThread();
  // Stops and waits for the tab thread; idempotent. Called by the most derived
  // destructor, before the virtual operations the thread calls go away.
  void StopThread();

 private:
  // One check of the counters (the tab thread).
  void RunCheck();
  // Waits up to one tick or until stopped or asked to check.
  void WaitTick();
  void RequestCheck();
  void SelectDictionaryLanguage();

  std::recursive_mutex document_lock_;
  std::wstring document_url_;
  std::wstring document_domain_;

  TabHost* host_;
  TabContext context_;
  TabVersions* versions_;
  StoredBlockingSettings blocking_;
  // Whether the host took the request for the namespace handler since
  // blocking was last seen off (the tab thread).
  bool handler_requested_ = false;

  std::atomic<bool> check_pending_{false};
  std::atomic<bool> stop_{false};
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::thread thread_;

  std::unique_ptr<CPluginDomTraverser> traverser_;

  std::recursive_mutex frame_lock_;
  std::set<std::wstring> frames_;
  std::wstring frame_domain_;
};

// The tab object the helper object owns. Final, because its thread starts in
// its constructor: a class that adds virtual operations derives from
// CPluginTabBase and starts and stops the thread itself.
class CPluginTab final : public CPluginTabBase {
 public:
  // Starts the tab thread, which runs its first check at once.
  CPluginTab(TabHost* host, const TabContext& context);
  ~CPluginTab() override;
};

}  // namespace veloxa
