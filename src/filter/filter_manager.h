// The process's access object to the filter engine, with its answer caches.
//
// Every request of every tab asks MatchUrl (through GetRequestVerdict or
// ShouldBlockUrl); the verdict cache, which keeps the engine's whole answer
// (verdict and filters), answers repeated questions without matching. A
// verdict depends on the address, the content type and the page
// (third-party, "$domain=" and type options), so it is cached under all of
// them: the cache answers exactly as the engine would. Pages whose blocking
// is off (the user's whitelist, "res:" and "file:" pages, exception filters
// with "$document") are remembered in the whitelist cache. Both caches are bounded (see
// answer_cache.h), since pages choose the addresses they are asked about.
//
// Locks: the filter lock guards only the engine pointer. A question takes the
// engine in use under it (a shared pointer: the engine lives while anyone
// asks it) and asks it without any lock, so a reload, which builds its engine
// on the side and swaps it in under the filter lock, never holds up a request.
// The two cache locks are held only around single cache reads and writes,
// never while matching or while asking the user's whitelist; no lock is taken
// while another is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "filter/answer_cache.h"
#include "filter/dom_element.h"
#include "filter/plugin_filter.h"
#include "filter/request_context.h"

namespace veloxa {

class CPluginFilterManager {
 public:
  // The verdict cache holds at most this many verdicts, and at most this many
  // characters of addresses, page names and filter lines in all (a page may
  // ask about addresses of any length); when either is reached it is emptied
  // before the next verdict is stored.
  static constexpr size_t kVerdictCacheLimit = 20000;
  static constexpr size_t kVerdictCacheTextLimit = 4 * 1024 * 1024;
  // The same bounds for the whitelist cache, in page addresses.
  static constexpr size_t kWhitelistCacheLimit = 20000;
  static constexpr size_t kWhitelistCacheTextLimit = 4 * 1024 * 1024;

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

  // Puts `filter` (built, and not changed after this) in place of the engine
  // in use (a reload); null puts an empty engine. The old engine is destroyed
  // here, once the questions that took it before the swap are answered (a
  // question still holding it after a second destroys it instead). Both caches are
  // emptied, and no answer of the old engine is cached after this returns,
  // so that answers follow the new filters.
  void SetFilter(std::unique_ptr<CPluginFilter> filter);
  void SetFilter(std::shared_ptr<const CPluginFilter> filter);

  // The engine in use.
  std::shared_ptr<const CPluginFilter> GetFilter() const;

  // Runs `work(const CPluginFilter&)` on the engine in use (without a lock).
  template <typename Work>
  auto WithFilter(Work work) {
    const std::shared_ptr<const CPluginFilter> filter = GetFilter();
    return work(*filter);
  }

  // The engine's answer for `request` (CPluginFilter::Match, which it always
  // equals), from the verdict cache or the engine. Answers are cached under
  // (address, content type, page domain, page host) unless the content type
  // is CONTENT_TYPE_ANY.
  MatchResult MatchUrl(const FilterRequest& request);

  // MatchUrl(...).blocked. The diagnostic flag has no effect.
  bool ShouldBlockUrl(const std::wstring& address, uint32_t content_type,
                      const std::wstring& page_domain, bool diagnostic = false,
                      const std::wstring& page_host = std::wstring());

  // True iff blocking is off for the page at `page_address`: a "res:" or
  // "file:" page, a domain of the user's whitelist, or a page an exception
  // filter with "$document" covers. Empty addresses give false.
  bool IsWhitelistedUrl(const std::wstring& page_address);

  // Forgets every cached whitelist answer.
  void ClearWhitelistCache();

  // The engine's answer (see CPluginFilter::IsElementHidden).
  bool IsElementHidden(const std::wstring& tag, DomElement& element,
                       const std::wstring& page_domain,
                       const std::wstring& diagnostic_text = std::wstring(),
                       const std::wstring& page_host = std::wstring());

  // The engine's answer for one element (CPluginFilter::MatchHide).
  HideResult MatchHide(const HideRequest& request);

  // The engine's answer for a page (CPluginFilter::GetPageHiding).
  PageHiding GetPageHiding(const std::wstring& page_address);

  struct RequestVerdict {
    uint32_t content_type = CONTENT_TYPE_ANY;
    bool blocked = false;
    // The answer the verdict rests on (MatchUrl), whose `blocked` the one
    // above repeats; not blocked and no filter when the request was not
    // examined.
    MatchResult match = {};
  };
  // The verdict for a request the browser starts on the calling thread, for
  // its address as the browser gave it: the address is decoded, the tab of
  // the thread found; the page itself, pages with blocking off and requests
  // without a tab are not examined (not blocked, CONTENT_TYPE_ANY). Otherwise
  // the content type comes from the tab's frames or the address's extension,
  // and the verdict from MatchUrl.
  RequestVerdict GetRequestVerdict(const std::wstring& address);

  struct PopupVerdict {
    // Blocking is switched off for all pages: nothing was examined.
    bool blocking_off = false;
    // Blocking is off on the opener page (IsWhitelistedUrl: the user's
    // whitelist, a "res:" or "file:" page, or a "$document" exception):
    // nothing was examined.
    bool whitelisted_opener = false;
    // True iff the new window is refused; `match.blocked` when examined.
    bool blocked = false;
    // The engine's answer for the popup (a CONTENT_TYPE_POPUP request from
    // the opener page), with the filter or the exception it rests on; empty
    // when nothing was examined.
    MatchResult match = {};
  };
  // Whether a page may open a new window (a popup) before it opens:
  // `popup_address` is the new window's address and `opener_address` the
  // address of the page that opens it, both as the browser gives them (they
  // are decoded as request addresses are). The opener's domain and host
  // decide the domain and third-party options. Only filters that name
  // "$popup" apply, and "@@...$popup" exceptions let a popup open.
  PopupVerdict GetPopupVerdict(const std::wstring& popup_address,
                               const std::wstring& opener_address);

  // The content type the verdict derives from an address that is not one of
  // the tab's frames (".gif" image, ".css" stylesheet, ".js" script, ...;
  // anything else every type but subdocument).
  static uint32_t ContentTypeFromAddress(const std::wstring& address);

 private:
  std::atomic<TabRegistry*> tab_registry_{nullptr};
  std::atomic<BlockingSettings*> settings_{nullptr};

  // The engine in use and its number; the number is raised after each swap.
  // An answer is cached only when the number is still the one its engine was
  // taken with, checked under the cache's lock (SetFilter raises it before it
  // empties the caches).
  struct Engine {
    std::shared_ptr<const CPluginFilter> filter;
    uint64_t generation;
  };
  Engine CurrentEngine() const;

  mutable std::mutex filter_lock_;
  std::shared_ptr<const CPluginFilter> filter_;
  std::atomic<uint64_t> generation_{0};

  // What a verdict is cached under.
  struct VerdictKey {
    std::wstring address;
    uint32_t content_type = 0;
    std::wstring page_domain;
    std::wstring page_host;
    bool operator==(const VerdictKey& other) const {
      return content_type == other.content_type && address == other.address &&
             page_domain == other.page_domain && page_host == other.page_host;
    }
  };
  struct VerdictKeyHash {
    size_t operator()(const VerdictKey& key) const;
  };

  std::mutex verdict_lock_;
  AnswerCache<VerdictKey, MatchResult, VerdictKeyHash> verdicts_{kVerdictCacheLimit,
                                                                 kVerdictCacheTextLimit};

  std::mutex whitelist_lock_;
  AnswerCache<std::wstring> whitelist_{kWhitelistCacheLimit, kWhitelistCacheTextLimit};
};

}  // namespace veloxa
