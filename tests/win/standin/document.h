// The stand-in browser's documents: a small MSHTML-like tree per tab and
// frame, built from the page's HTML, that a browser helper object reaches as
// it reaches Internet Explorer's, through get_Document of the browser object.
//
// What it answers (everything else is E_NOTIMPL, see mshtml_stubs.h):
//   document  IHTMLDocument2: get_all, get_body, get_URL;
//             IHTMLDocument3: get_documentElement, getElementsByTagName,
//             getElementById
//   element   IHTMLElement: getAttribute, setAttribute (strings and integer
//             expandos), removeAttribute, get_tagName (upper case, as the
//             browser gives it), get_id, get_className, get_all,
//             get_children, get_parentElement, get_innerHTML, get_innerText,
//             get_style; a frame or iframe element answers QueryInterface
//             for IWebBrowser2 with the browser of its document
//   collection IHTMLElementCollection: get_length, item (by index, or by id)
//   style     IHTMLStyle: get_display, put_display, get_cssText
//
// Every element shares its document's reference count: a reference to any
// node keeps the whole tree alive. The objects are used on the tab's thread
// only. The document counts the calls the walk of a helper object makes, so a
// test can tell how much of the page a walk touched.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <exdisp.h>
#include <mshtml.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/win_owners.h"
#include "standin/html_parser.h"
#include "standin/mshtml_stubs.h"

namespace veloxa::standin {

using com::ComPtr;

class HtmlDocument;

// Calls the document's objects received since it was made (or since
// ResetCalls).
struct DocumentCalls {
  int attribute_reads = 0;   // getAttribute
  int attribute_writes = 0;  // setAttribute
  int tag_reads = 0;         // get_tagName
  int all_reads = 0;         // get_all of elements
  int children_reads = 0;    // get_children
  int inner_html_reads = 0;  // get_innerHTML
  int text_reads = 0;        // get_innerText
  int display_writes = 0;    // IHTMLStyle::put_display
};

class HtmlElement;

// The inline style of an element (its IHTMLStyle).
class HtmlStyle final : public HtmlStyleStub {
 public:
  explicit HtmlStyle(HtmlElement* element) : element_(element) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }

  STDMETHODIMP put_display(BSTR value) noexcept override;
  STDMETHODIMP get_display(BSTR* value) noexcept override;
  STDMETHODIMP get_cssText(BSTR* text) noexcept override;

 private:
  HtmlElement* element_;
};

class HtmlElement final : public HtmlElementStub {
 public:
  HtmlElement(HtmlDocument* document, HtmlElement* parent, const HtmlNode& node);
  HtmlElement(const HtmlElement&) = delete;
  HtmlElement& operator=(const HtmlElement&) = delete;

  // ---- For the browser and tests (tab thread) ----

  // Lower-case tag name.
  const std::wstring& tag() const { return tag_; }
  HtmlDocument* document() const { return document_; }
  HtmlElement* parent() const { return parent_; }
  // The child elements, in document order.
  std::vector<HtmlElement*> Children() const;
  // Every element below this one, in document order.
  void CollectDescendants(std::vector<HtmlElement*>* out) const;
  // The string value of attribute `name` (any case); empty when absent or an
  // integer.
  std::wstring Attribute(const std::wstring& name) const;
  bool HasAttribute(const std::wstring& name) const;
  // The value of the "display" property of the inline style; empty when not
  // set.
  std::wstring Display() const;
  // display is "none" on this element or on one of its ancestors.
  bool IsHidden() const;
  // The text directly inside the element (not in child elements), white
  // space collapsed.
  std::wstring OwnText() const;
  // The style declarations as the browser gives them: "name: value; ...".
  std::wstring CssText() const;
  void SetDisplay(const std::wstring& value);
  // How often a script (a helper object) set the display through IHTMLStyle;
  // the page's own markup does not count.
  int display_writes() const { return display_writes_; }
  // A script set the display to "none" (the last write).
  bool HiddenByScript() const { return display_writes_ > 0 && Display() == L"none"; }
  // Adds the elements and text of `html` at the end of this element, as a
  // page script does.
  void AppendHtml(const std::string& html);
  // A frame or iframe element shows `document` in `browser`.
  void SetFrame(ComPtr<IWebBrowser2> browser, ComPtr<HtmlDocument> document);
  HtmlDocument* frame_document() const { return frame_document_.Get(); }

  // ---- COM ----
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }

  STDMETHODIMP setAttribute(BSTR name, VARIANT value, LONG flags) noexcept override;
  STDMETHODIMP getAttribute(BSTR name, LONG flags, VARIANT* value) noexcept override;
  STDMETHODIMP removeAttribute(BSTR name, LONG flags, VARIANT_BOOL* removed) noexcept override;
  STDMETHODIMP get_className(BSTR* value) noexcept override;
  STDMETHODIMP get_id(BSTR* value) noexcept override;
  STDMETHODIMP get_tagName(BSTR* value) noexcept override;
  STDMETHODIMP get_parentElement(IHTMLElement** parent) noexcept override;
  STDMETHODIMP get_style(IHTMLStyle** style) noexcept override;
  STDMETHODIMP get_innerHTML(BSTR* markup) noexcept override;
  STDMETHODIMP get_innerText(BSTR* text) noexcept override;
  STDMETHODIMP get_children(IDispatch** children) noexcept override;
  STDMETHODIMP get_all(IDispatch** all) noexcept override;

 private:
  friend class HtmlStyle;
  // An attribute: a string, or an integer expando.
  using Value = std::variant<std::wstring, int32_t>;
  struct StoredAttribute {
    std::wstring name;  // lower case
    Value value;
  };
  // A child: an element, or a text node (element null).
  struct Child {
    std::unique_ptr<HtmlElement> element;
    std::wstring text;
  };

  StoredAttribute* FindAttribute(std::wstring_view name);
  // The attribute named `name` in any letter case; null when there is none.
  const StoredAttribute* FindAttribute(std::wstring_view name) const;
  void AppendMarkup(std::wstring* out) const;
  // The text below the element in document order, scripts and styles left
  // out (innerText before its white space is collapsed).
  void AppendText(std::wstring* out) const;

  HtmlDocument* document_;
  HtmlElement* parent_;
  std::wstring tag_;
  std::vector<StoredAttribute> attributes_;
  // The inline style's declarations, in order (from the "style" attribute).
  std::vector<std::pair<std::wstring, std::wstring>> style_;
  std::vector<Child> children_;
  HtmlStyle style_object_{this};
  int display_writes_ = 0;
  ComPtr<IWebBrowser2> frame_browser_;
  ComPtr<HtmlDocument> frame_document_;
};

class HtmlDocument final : public com::RefCounted<HtmlDocumentStub, HtmlDocument3Stub> {
 public:
  // The document of `html` shown under `url` (one reference).
  static ComPtr<HtmlDocument> Parse(const std::string& html, const std::wstring& url);

  const std::wstring& url() const { return url_; }
  HtmlElement* root() const { return root_.get(); }
  // The <body> element (the parser always makes one).
  HtmlElement* body() const;
  // Every element in document order.
  std::vector<HtmlElement*> AllElements() const;
  // The elements called `tag` (any case; "*" for all), in document order.
  std::vector<HtmlElement*> ElementsByTagName(const std::wstring& tag) const;
  // The first element whose id is `id`, or null.
  HtmlElement* ElementById(const std::wstring& id) const;

  DocumentCalls& calls() { return calls_; }
  void ResetCalls() { calls_ = DocumentCalls(); }

  // ---- COM ----
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // IHTMLDocument2
  STDMETHODIMP get_all(IHTMLElementCollection** all) noexcept override;
  STDMETHODIMP get_body(IHTMLElement** body) noexcept override;
  STDMETHODIMP get_URL(BSTR* url) noexcept override;
  // IHTMLDocument3
  STDMETHODIMP get_documentElement(IHTMLElement** root) noexcept override;
  STDMETHODIMP getElementsByTagName(BSTR tag, IHTMLElementCollection** found) noexcept override;
  STDMETHODIMP getElementById(BSTR id, IHTMLElement** found) noexcept override;

 private:
  explicit HtmlDocument(std::wstring url) : url_(std::move(url)) {}
  ~HtmlDocument() override = default;

  std::wstring url_;
  std::unique_ptr<HtmlElement> root_;
  DocumentCalls calls_;
};

// A collection of elements of one document (IHTMLElementCollection); holds
// its document.
ComPtr<IHTMLElementCollection> MakeCollection(HtmlDocument* document,
                                              std::vector<HtmlElement*> elements);

// Paints `document` into `area` of `dc` as a plain page: each element's own
// text on a line of its own, images, objects and frames as labelled boxes
// (a frame's document inside its box). Hidden elements (display "none",
// themselves or by an ancestor) are painted grey and struck through in red,
// so that a screenshot shows what was hidden.
void PaintDocument(HDC dc, const RECT& area, HtmlDocument* document);

}  // namespace veloxa::standin
