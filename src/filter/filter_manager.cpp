/*
 * Answers whether an address is blocked, a page is exempt or an element is hidden, by putting each
 * question to a shared filter engine that can be replaced while questions run. The request and
 * popup paths share one shape: decode the addresses, leave early where blocking does not apply,
 * then go through the whitelist check to the cached match. A swap first installs the engine and
 * raises the generation, then empties both caches. Every engine answer that gets cached is stored
 * only if the generation it was taken with is still current. That pairing is what keeps old
 * answers out of the emptied caches.
 */
#include "filter/filter_manager.h"

#include <chrono>
#include <thread>

#include "filter/url_helpers.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// The size test must come first: without it the subtraction would wrap for a text shorter than the
// suffix. For "a.js" and ".js" the comparison starts at 4 - 3 = 1.
bool EndsWith(const std::wstring& text, const wchar_t* suffix) {
  const size_t length = std::char_traits<wchar_t>::length(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The first token of an address split at "/" (runs of "/" separate one token,
// leading ones are skipped); empty for an address without "/".
std::wstring FirstToken(const std::wstring& address) {
  if (address.find(L'/') == std::wstring::npos) return std::wstring();
  const size_t begin = address.find_first_not_of(L'/');
  if (begin == std::wstring::npos) return std::wstring();
  const size_t end = address.find(L'/', begin);
  return address.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

}  // namespace

CPluginFilterManager::CPluginFilterManager() : filter_(std::make_shared<CPluginFilter>()) {}

CPluginFilterManager* CPluginFilterManager::GetInstance() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same
  // manager. As only a pointer is static, no destructor runs at exit under threads that still ask.
  static CPluginFilterManager* instance = new CPluginFilterManager;
  return instance;
}

void CPluginFilterManager::SetFilter(std::unique_ptr<CPluginFilter> filter) {
  SetFilter(std::shared_ptr<const CPluginFilter>(std::move(filter)));
}

void CPluginFilterManager::SetFilter(std::shared_ptr<const CPluginFilter> filter) {
  // Keeps filter_ non-null, as the constructor does; the methods below dereference it without a
  // check.
  if (!filter) filter = std::make_shared<CPluginFilter>();
  {
    std::lock_guard<std::mutex> lock(filter_lock_);
    // Swapping, rather than assigning, keeps the old engine alive in the parameter, so its
    // destructor cannot run under the filter lock.
    filter_.swap(filter);
    ++generation_;
  }
  // A question that took the old engine and checks the number after this
  // point caches nothing; one that checked it before stored its answer
  // before the caches are emptied here.
  {
    std::lock_guard<std::mutex> lock(verdict_lock_);
    verdicts_.Clear();
  }
  ClearWhitelistCache();
  // `filter` now holds the old engine. Tearing down a whole engine takes
  // milliseconds, so it is done here, on the thread that replaced it, rather
  // than by whichever check lets go of it last: questions still at work on it
  // are answered in microseconds, and no new one can take it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // A count of 1 means only this function holds the old engine. A thread that calls this while
  // holding a pointer from GetFilter, or from inside WithFilter's work, waits out the full second
  // on itself.
  while (filter.use_count() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

std::shared_ptr<const CPluginFilter> CPluginFilterManager::GetFilter() const {
  std::lock_guard<std::mutex> lock(filter_lock_);
  return filter_;
}

// Engine and number are read under one lock so that they belong together. Read separately, an old
// engine could be paired with the new number, and its answers would then pass the generation
// check.
CPluginFilterManager::Engine CPluginFilterManager::CurrentEngine() const {
  std::lock_guard<std::mutex> lock(filter_lock_);
  return {filter_, generation_.load()};
}

// Covers the same four fields as VerdictKey's operator==. A field added to the key must be added
// to that comparison too, or different questions would share a verdict.
size_t CPluginFilterManager::VerdictKeyHash::operator()(const VerdictKey& key) const {
  const std::hash<std::wstring> hash;
  size_t h = hash(key.address);
  h = h * 31 + key.content_type;
  h = h * 31 + hash(key.page_domain);
  return h * 31 + hash(key.page_host);
}

MatchResult CPluginFilterManager::MatchUrl(const FilterRequest& request) {
  const bool cacheable = request.content_type != CONTENT_TYPE_ANY;
  VerdictKey key;
  if (cacheable) {
    // The host is lowercased only in the key, so spellings that differ in ASCII case share an
    // entry; the engine still gets the request as given.
    key = {std::wstring(request.address), request.content_type, std::wstring(request.page_domain),
           platform::AsciiLower(std::wstring(request.page_host))};
    std::lock_guard<std::mutex> lock(verdict_lock_);
    MatchResult cached;
    if (verdicts_.Find(key, &cached)) return cached;
  }
  const Engine engine = CurrentEngine();
  MatchResult result = engine.filter->Match(request);
  if (cacheable) {
    // Measured before the key is moved into the cache; this is the size counted against the
    // cache's text limit.
    const size_t text = key.address.size() + key.page_domain.size() + key.page_host.size() +
                        result.blocking_filter.size() + result.exception_filter.size();
    std::lock_guard<std::mutex> cache(verdict_lock_);
    // If the engine was taken at generation 4 and a reload has made it 5, the answer is still
    // returned to the caller but not stored.
    if (generation_.load() == engine.generation) verdicts_.Store(std::move(key), text, result);
  }
  return result;
}

bool CPluginFilterManager::ShouldBlockUrl(const std::wstring& address, uint32_t content_type,
                                          const std::wstring& page_domain, bool /*diagnostic*/,
                                          const std::wstring& page_host) {
  return MatchUrl({address, content_type, page_domain, page_host}).blocked;
}

// Works in two stages: the address scheme and the user's whitelist first, then the engine's
// exception filters. A cached true ends the question, while a cached false only settles the first
// stage, so the engine is asked again.
bool CPluginFilterManager::IsWhitelistedUrl(const std::wstring& page_address) {
  if (page_address.empty()) return false;
  bool whitelisted = false;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(whitelist_lock_);
    cached = whitelist_.Find(page_address, &whitelisted);
  }
  if (!cached) {
    const std::wstring token = FirstToken(page_address);
    if (token == L"res:" || token == L"file:") {
      whitelisted = true;
    } else if (BlockingSettings* settings = settings_.load()) {
      whitelisted = settings->IsWhiteListedDomain(GetDomain(page_address));
    }
    std::lock_guard<std::mutex> lock(whitelist_lock_);
    // Needs no generation check, because this answer does not come from the engine.
    whitelist_.Store(page_address, page_address.size(), whitelisted);
  }
  if (whitelisted) return true;
  const Engine engine = CurrentEngine();
  whitelisted = engine.filter->IsWhitelistedByFilter(page_address);
  if (whitelisted) {
    std::lock_guard<std::mutex> lock(whitelist_lock_);
    if (generation_.load() == engine.generation) {
      // Raises the first stage's false to true, so later questions about this page skip the engine
      // until the cache is emptied.
      whitelist_.Store(page_address, page_address.size(), true);
    }
  }
  return whitelisted;
}

// Must also be called when the user's whitelist changes, since cached answers are returned without
// asking the settings again.
void CPluginFilterManager::ClearWhitelistCache() {
  std::lock_guard<std::mutex> lock(whitelist_lock_);
  whitelist_.Clear();
}

HideResult CPluginFilterManager::MatchHide(const HideRequest& request) {
  // The temporary shared pointer lives until the end of the full expression, so a swap cannot
  // destroy the engine during the call.
  return GetFilter()->MatchHide(request);
}

PageHiding CPluginFilterManager::GetPageHiding(const std::wstring& page_address) {
  return GetFilter()->GetPageHiding(page_address);
}

bool CPluginFilterManager::IsElementHidden(const std::wstring& tag, DomElement& element,
                                           const std::wstring& page_domain,
                                           const std::wstring& diagnostic_text,
                                           const std::wstring& page_host) {
  return GetFilter()->IsElementHidden(tag, element, page_domain, diagnostic_text, page_host);
}

uint32_t CPluginFilterManager::ContentTypeFromAddress(const std::wstring& address) {
  const size_t question = address.find(L'?');
  const std::wstring path =
      question != std::wstring::npos && question >= 1 ? address.substr(0, question) : address;
  if (EndsWith(path, L".jpg") || EndsWith(path, L".gif") || EndsWith(path, L".png")) {
    return CONTENT_TYPE_IMAGE;
  }
  if (EndsWith(path, L".css")) return CONTENT_TYPE_STYLESHEET;
  if (EndsWith(path, L".js")) return CONTENT_TYPE_SCRIPT;
  if (EndsWith(path, L".xml")) return CONTENT_TYPE_XMLHTTPREQUEST;
  if (EndsWith(path, L".swf")) return CONTENT_TYPE_OBJECT_SUBREQUEST;
  if (EndsWith(path, L".jsp") || EndsWith(path, L".php")) return CONTENT_TYPE_SUBDOCUMENT;
  return CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT;
}

CPluginFilterManager::RequestVerdict CPluginFilterManager::GetRequestVerdict(
    const std::wstring& browser_address) {
  // Decoded first because the document comparison, the frame lookup and the match all use this
  // form.
  const std::wstring address = DecodeUrl(browser_address);

  RequestVerdict verdict;
  TabRegistry* registry = tab_registry_.load();
  RequestTab* tab = registry ? registry->GetTabByThread(platform::CurrentThreadId()) : nullptr;
  if (!tab) return verdict;
  const std::wstring document_url = tab->GetDocumentUrl();
  if (document_url == address) return verdict;
  BlockingSettings* settings = settings_.load();
  // Without installed settings, blocking counts as enabled.
  if (settings && !settings->IsPluginEnabled()) return verdict;
  if (IsWhitelistedUrl(document_url)) return verdict;
  const std::wstring page_domain = tab->GetDocumentDomain();
  verdict.content_type =
      tab->IsFrameCached(address) ? CONTENT_TYPE_SUBDOCUMENT : ContentTypeFromAddress(address);
  const std::wstring page_host = GetPageHost(document_url);
  verdict.match = MatchUrl({address, verdict.content_type, page_domain, page_host});
  verdict.blocked = verdict.match.blocked;
  return verdict;
}

CPluginFilterManager::PopupVerdict CPluginFilterManager::GetPopupVerdict(
    const std::wstring& popup_address, const std::wstring& opener_address) {
  PopupVerdict verdict;
  BlockingSettings* settings = settings_.load();
  // Checked before the opener, so at most one of blocking_off and whitelisted_opener is ever set.
  if (settings && !settings->IsPluginEnabled()) {
    verdict.blocking_off = true;
    return verdict;
  }
  const std::wstring opener = DecodeUrl(opener_address);
  // An empty opener is not whitelisted, so its popup still goes on to the match.
  if (IsWhitelistedUrl(opener)) {
    verdict.whitelisted_opener = true;
    return verdict;
  }
  const std::wstring address = DecodeUrl(popup_address);
  verdict.match = MatchUrl({address, CONTENT_TYPE_POPUP, GetDomain(opener), GetPageHost(opener)});
  verdict.blocked = verdict.match.blocked;
  return verdict;
}

}  // namespace veloxa
