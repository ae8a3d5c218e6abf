// What the request verdict needs to know about the browser and the user.
//
// The verdict for a request (CPluginFilterManager::GetRequestVerdict) asks
// three questions that the filter engine cannot answer itself: which tab
// started the request and what it shows, whether blocking is switched on, and
// whether the user has whitelisted a domain. The browser shell and the
// settings store answer them through these narrow interfaces, installed on the
// filter manager at run time; tests install simple doubles:
//
//   void CPluginFilterManager::SetTabRegistry(TabRegistry* registry);
//   void CPluginFilterManager::SetBlockingSettings(BlockingSettings* settings);
//
// The manager does not own them; an installed object must stay alive until it
// is replaced (null removes it). Without a tab registry no request is examined;
// without blocking settings blocking counts as switched on and no domain as
// whitelisted.
#pragma once

#include <cstdint>
#include <string>

namespace veloxa {

// The tab that started a request, seen from the request verdict.
class RequestTab {
 public:
  virtual ~RequestTab() = default;

  // The address of the document the tab shows (empty when none yet).
  virtual std::wstring GetDocumentUrl() = 0;
  // The domain of that document as GetDomain computes it (lower case, without
  // "www."); empty when none.
  virtual std::wstring GetDocumentDomain() = 0;
  // True iff `url` is the address of one of the frames of the tab's document.
  virtual bool IsFrameCached(const std::wstring& url) = 0;
};

// Finds the tab whose browser thread is a given thread.
class TabRegistry {
 public:
  virtual ~TabRegistry() = default;

  // The tab registered for the thread `thread_id`, or null when that thread
  // has none. The verdict calls this on the thread that starts the request and
  // uses the tab only for the duration of that call, on that thread; the
  // registry must keep the tab alive at least that long.
  virtual RequestTab* GetTabByThread(uint32_t thread_id) = 0;
};

// The user's switches that stop blocking.
class BlockingSettings {
 public:
  virtual ~BlockingSettings() = default;

  // False iff the user switched blocking off for all pages.
  virtual bool IsPluginEnabled() = 0;
  // True iff blocking is switched off for `domain` (a GetDomain result).
  virtual bool IsWhiteListedDomain(const std::wstring& domain) = 0;
};

}  // namespace veloxa
