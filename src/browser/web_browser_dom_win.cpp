#include "browser/web_browser_dom_win.h"

namespace veloxa {

std::wstring GetLocationUrl(IWebBrowser2* browser) {
  if (!browser) return std::wstring();
  com::UniqueBstr location;
  if (FAILED(browser->get_LocationURL(location.put())) || !location) return std::wstring();
  return std::wstring(location.get(), ::SysStringLen(location.get()));
}

bool WebBrowserDom::IsBusy() {
  if (!browser_) return false;
  VARIANT_BOOL busy = VARIANT_FALSE;
  return SUCCEEDED(browser_->get_Busy(&busy)) && busy != VARIANT_FALSE;
}

std::wstring WebBrowserDom::GetLocationUrl() {
  return veloxa::GetLocationUrl(browser_.Get());
}

std::unique_ptr<DomDocument> WebBrowserDom::GetDocument() {
  return nullptr;
}

}  // namespace veloxa
