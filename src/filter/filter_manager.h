// The process's access object to the filter engine, with its answer caches.
//
// Every request of every tab asks ShouldBlockUrl; the verdict cache answers
// repeated addresses without matching. Pages whose blocking is off (the user's
// whitelist, "res:" and "file:" pages, exception filters with "$document") are
// remembered in the whitelist cache.
//
// Locks: the filter lock guards the engine pointer and every call into the
// engine made through this object; the engine then takes its data lock. The
// two cache locks are held only around single cache reads and writes, never
// while matching or while asking the user's whitelist.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter/dom_element.h"
#include "filter/plugin_filter.h"
#include "filter/request_context.h"

namespace veloxa {

class CPluginFilterManager {
 public:
  // The verdict cache holds at most this many addresses; when it is full it
  // is emptied before the next verdict is stored.
  static constexpr size_t kVerdictCacheLimit = 20000;

  // A manager with an empty engine. The process uses GetInstance(); tests may
  // make their own.
  CPluginFilterManager();
  CPluginFilterManager(const CPluginFilterManager&) = delete;
  CPluginFilterManager& operator=(const CPluginFilterManager&) = delete;

  // The process's manager, created on first use and never destroyed.
  static CPluginFilterManager* GetInstance();

  // Installs what the request verdict asks (see request_context.h). Not owned;
  // null removes.
  void SetTabRegistry(TabRegistry* registry) { tab_registry_.store(registry); }
  void SetBlockingSettings(BlockingSettings* settings) { settings_.store(settings); }

  // Replaces the engine (a reload) and destroys the old one. Both caches are
  // emptied, so that answers follow the new filters.
  void SetFilter(std::unique_ptr<CPluginFilter> filter);

  // ---- Filter files (filter_files.cpp) ----

  // The settings store the filter files use: data folder, subscribed lists,
  // main process, change counters. Not owned; null (the default) means
  // CPluginSettings::GetInstance().
  void SetSettings(CPluginSettings* settings) { file_settings_.store(settings); }

  // Builds a new engine from the subscribed lists and the personal file and
  // replaces the current one (see SetFilter). In the main process the default
  // list is first written when missing (CPluginFilter::Create). A subscribed
  // address whose file name CPluginFilter::IsValidFileName refuses is
  // reported (area 9, code 8) and skipped. Called by the tab thread when the
  // tab-shared counter "filterversion" changed.
  void ReloadFilters();

  // Queues the download of a missing list (no effect when already queued).
  void AddPendingDownload(const std::wstring& file_name, const std::wstring& address);

  // Downloads the first queued list (by file name, then address) and removes
  // it from the queue. When it replaced the file, raises the tab-shared
  // counter "filterversion" so that every tab of every process reloads, and
  // returns true. False when nothing was queued or the download failed (the
  // list is queued again by the next reload that finds it missing).
  bool DownloadNextPendingFilter();

  // The queued (file name, address) pairs, in download order.
  std::vector<std::pair<std::wstring, std::wstring>> GetPendingDownloads();

  // Runs `work(CPluginFilter&)` on the current engine under the filter lock.
  template <typename Work>
  auto WithFilter(Work work) {
    std::lock_guard<std::recursive_mutex> lock(filter_lock_);
    return work(*filter_);
  }

  // The blocked verdict for `address`, from the verdict cache or the engine.
  // A verdict is cached under the address alone unless the content type is
  // CONTENT_TYPE_ANY. The diagnostic flag has no effect.
  bool ShouldBlockUrl(const std::wstring& address, uint32_t content_type,
                      const std::wstring& page_domain, bool diagnostic = false);

  // True iff blocking is off for the page at `page_address`: a "res:" or
  // "file:" page, a domain of the user's whitelist, or a page an exception
  // filter with "$document" covers. Empty addresses give false.
  bool IsWhitelistedUrl(const std::wstring& page_address);

  // Forgets every cached whitelist answer.
  void ClearWhitelistCache();

  // The engine's answer (see CPluginFilter::IsElementHidden).
  bool IsElementHidden(const std::wstring& tag, DomElement& element,
                       const std::wstring& page_domain,
                       const std::wstring& diagnostic_text = std::wstring());

  struct RequestVerdict {
    uint32_t content_type = CONTENT_TYPE_ANY;
    bool blocked = false;
  };
  // The verdict for a request the browser starts on the calling thread, for
  // its address as the browser gave it: the address is decoded, the tab of
  // the thread found; the page itself, pages with blocking off and requests
  // without a tab are not examined (not blocked, CONTENT_TYPE_ANY). Otherwise
  // the content type comes from the tab's frames or the address's extension,
  // and the verdict from ShouldBlockUrl.
  RequestVerdict GetRequestVerdict(const std::wstring& address);

  // The content type the verdict derives from an address that is not one of
  // the tab's frames (".gif" image, ".css" stylesheet, ".js" script, ...;
  // anything else every type but subdocument).
  static uint32_t ContentTypeFromAddress(const std::wstring& address);

 private:
  std::atomic<TabRegistry*> tab_registry_{nullptr};
  std::atomic<BlockingSettings*> settings_{nullptr};

  CPluginSettings* FileSettings() const;

  std::atomic<CPluginSettings*> file_settings_{nullptr};

  std::recursive_mutex filter_lock_;
  std::unique_ptr<CPluginFilter> filter_;
  // Lists to download; guarded by filter_lock_.
  std::set<std::pair<std::wstring, std::wstring>> pending_downloads_;

  std::mutex verdict_lock_;
  std::unordered_map<std::wstring, bool> verdicts_;

  std::mutex whitelist_lock_;
  std::unordered_map<std::wstring, bool> whitelist_;
};

}  // namespace veloxa
