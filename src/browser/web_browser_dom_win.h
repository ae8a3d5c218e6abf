// The browser of a tab or frame as the DOM traverser sees it (dom.h), over
// Internet Explorer's IWebBrowser2 and its MSHTML document: IHTMLDocument3 for
// the document element and the elements by tag name, IHTMLElement for an
// element's attributes (the traverser's expando included), tag, descendants,
// children and inner HTML, IHTMLStyle for its display, and a frame or iframe
// element's own IWebBrowser2 for the document it shows.
//
// The views hold COM references of their own and are used on the browser
// thread that owns the document, as every MSHTML object must be. No call
// throws; a failed call gives the "nothing" value dom.h names.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <exdisp.h>
#include <mshtml.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/dom.h"
#include "platform/win_owners.h"

namespace veloxa {

class WebBrowserDom final : public DomBrowser {
 public:
  // `browser` may be null: then not busy, no address, no document.
  explicit WebBrowserDom(com::ComPtr<IWebBrowser2> browser) : browser_(std::move(browser)) {}

  // get_Busy answered true.
  bool IsBusy() override;
  // get_LocationURL; empty when it fails.
  std::wstring GetLocationUrl() override;
  // get_Document as IHTMLDocument3; null when there is none (not an HTML
  // document, or none loaded).
  std::unique_ptr<DomDocument> GetDocument() override;

 private:
  com::ComPtr<IWebBrowser2> browser_;
};

// An MSHTML document (IHTMLDocument3).
class MshtmlDocument final : public DomDocument {
 public:
  explicit MshtmlDocument(com::ComPtr<IHTMLDocument3> document) : document_(std::move(document)) {}

  std::unique_ptr<DomHtmlElement> GetDocumentElement() override;
  std::vector<std::unique_ptr<DomHtmlElement>> GetElementsByTagName(
      const std::wstring& tag) override;

 private:
  com::ComPtr<IHTMLDocument3> document_;
};

// An MSHTML element (IHTMLElement).
class MshtmlElement final : public DomHtmlElement {
 public:
  explicit MshtmlElement(com::ComPtr<IHTMLElement> element) : element_(std::move(element)) {}

  std::wstring GetId() override;
  std::wstring GetClassName() override;
  // The inline style's cssText.
  std::wstring GetStyleText() override;
  // getAttribute(name, 0): a BSTR as a string, a VT_I4 as an integer,
  // anything else (VT_NULL for a missing attribute) as nothing.
  AttributeValue GetAttribute(const std::wstring& name) override;

  std::wstring GetTagName() override;
  // setAttribute(name, VT_I4 or VT_BSTR, 1).
  bool SetAttribute(const std::wstring& name, const AttributeValue& value) override;
  // get_all's length.
  int32_t GetDescendantCount() override;
  // get_children's items, each asked by index as a VT_I4.
  std::vector<std::unique_ptr<DomHtmlElement>> GetChildren() override;
  std::wstring GetInnerHtml() override;
  // get_innerText; a null BSTR is the empty text.
  std::optional<std::wstring> GetTextContent() override;
  // get_style, then put_display.
  bool SetStyleDisplay(const std::wstring& display) override;
  // The element's IWebBrowser2 (frames and iframes answer it).
  std::unique_ptr<DomBrowser> GetFrameBrowser() override;

 private:
  com::ComPtr<IHTMLElement> element_;
};

// The address `browser` shows (get_LocationURL); empty when it fails.
std::wstring GetLocationUrl(IWebBrowser2* browser);

}  // namespace veloxa
