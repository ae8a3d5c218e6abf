// The browser of a tab or frame as the DOM traverser sees it (dom.h), over
// Internet Explorer's IWebBrowser2.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <exdisp.h>

#include <memory>
#include <string>

#include "browser/dom.h"
#include "interception/com_support.h"

namespace veloxa {

class WebBrowserDom final : public DomBrowser {
 public:
  // `browser` may be null: then not busy, no address, no document.
  explicit WebBrowserDom(com::ComPtr<IWebBrowser2> browser) : browser_(std::move(browser)) {}

  // get_Busy answered true.
  bool IsBusy() override;
  // get_LocationURL; empty when it fails.
  std::wstring GetLocationUrl() override;
  // The HTML document shown. The module walks no MSHTML document yet: null.
  std::unique_ptr<DomDocument> GetDocument() override;

 private:
  com::ComPtr<IWebBrowser2> browser_;
};

// The address `browser` shows (get_LocationURL); empty when it fails.
std::wstring GetLocationUrl(IWebBrowser2* browser);

}  // namespace veloxa
