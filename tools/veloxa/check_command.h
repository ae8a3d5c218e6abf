// The answer `veloxa check` prints for one address: the request verdict of
// the add-on, with the filters it rests on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "browser/plugin_tab.h"
#include "filter/content_types.h"
#include "filter/filter_manager.h"

namespace veloxa::tool {

struct CheckResult {
  std::string url;  // as given
  bool blocked = false;
  uint32_t content_type = CONTENT_TYPE_ANY;
  bool whitelisted_page = false;  // blocking is off on the tab's page
  std::wstring filter;            // the blocking filter of a blocked request
  std::wstring exception;         // the exception ("@@...") that let it through
};

// The verdict for `url` (as the browser would give it) requested by `tab`,
// which must be registered for the calling thread, from `manager` (the one
// the tab works with). Without `type`, exactly the add-on's request verdict
// (CPluginFilterManager::GetRequestVerdict); with it, that verdict for a
// request of that content type. The filters named are those of the answer
// the verdict is taken from.
CheckResult CheckRequest(const std::string& url, const std::optional<uint32_t>& type,
                         CPluginTab& tab, CPluginFilterManager& manager);

// The verdict for a new window at `url` that the page at `page` opens (both
// as the browser would give them; `page` empty when there is none): exactly
// the add-on's popup verdict (CPluginFilterManager::GetPopupVerdict), with
// content type CONTENT_TYPE_POPUP.
CheckResult CheckPopup(const std::string& url, const std::string& page,
                       CPluginFilterManager& manager);

}  // namespace veloxa::tool
