/*
 * Reads and changes the page in a browser control through MSHTML's COM interfaces, and hands
 * results out as standard strings, vectors and owned wrapper objects. A walk starts at
 * WebBrowserDom, whose document yields elements; an element yields its children and, for a frame,
 * another WebBrowserDom to descend into. A failed COM call becomes an empty, null, zero or false
 * result, so callers get no error code. Attribute names for reading come from one table that all
 * threads share under a lock.
 */
#include "browser/web_browser_dom_win.h"

#include <unordered_map>
#include <utility>

namespace veloxa {
namespace {

using com::ComPtr;
using com::ScopedVariant;
using com::UniqueBstr;

// The length comes from the BSTR itself, so embedded null characters survive. A null BSTR gives an
// empty string.
std::wstring TakeString(const UniqueBstr& text) {
  return text ? std::wstring(text.get(), ::SysStringLen(text.get())) : std::wstring();
}

// Null means that memory ran out: an empty text still yields a BSTR, of length 0.
UniqueBstr MakeBstr(const std::wstring& text) {
  return UniqueBstr(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

// The display value that hides an element: one string for the process,
// made on first use and freed when the module unloads.
BSTR DisplayNone() {
  static const UniqueBstr none(::SysAllocString(L"none"));
  return none.get();
}

// The names that element hiding asks getAttribute about come from the
// filter lists' rules: a few dozen names, each asked of every element of
// every page. Each is made a BSTR once and kept until the module unloads;
// tabs on several threads share them.
class AttributeNames {
 public:
  // The BSTR holding `name`, which stays valid until the module unloads; null
  // when there is no room for more names (or no memory), so that the caller
  // makes one of its own.
  BSTR Find(const std::wstring& name) {
    ::AcquireSRWLockShared(&lock_);
    // The pointer may be used after the lock is released because entries are never replaced or
    // erased before the table itself goes.
    const auto found = names_.find(name);
    const BSTR known = found != names_.end() ? found->second.get() : nullptr;
    ::ReleaseSRWLockShared(&lock_);
    if (known) return known;
    // Allocated between the two locks, so no other thread waits on it. Two threads may both get
    // here with the same new name.
    UniqueBstr made = MakeBstr(name);
    if (!made) return nullptr;
    ::AcquireSRWLockExclusive(&lock_);
    BSTR kept = nullptr;
    // If another thread added the name meanwhile, try_emplace keeps that entry and returns its
    // BSTR, and `made` is freed on return. With 4096 names stored, a further one gets null, while
    // the stored ones are still found above.
    if (names_.size() < kMostNames) {
      kept = names_.try_emplace(name, std::move(made)).first->second.get();
    }
    ::ReleaseSRWLockExclusive(&lock_);
    return kept;
  }

 private:
  // Far more than any list names; a bound on what unusual lists can cost.
  static constexpr size_t kMostNames = 4096;

  SRWLOCK lock_ = SRWLOCK_INIT;
  // Guarded by lock_. Entries are only added, which is what keeps the BSTRs that Find hands out
  // valid.
  std::unordered_map<std::wstring, UniqueBstr> names_;
};

AttributeNames& KnownAttributeNames() {
  static AttributeNames names;
  return names;
}

// Every item of `collection` that is an element, asked by index (a VT_I4).
std::vector<std::unique_ptr<DomHtmlElement>> ElementsOf(IHTMLElementCollection* collection) {
  std::vector<std::unique_ptr<DomHtmlElement>> elements;
  LONG length = 0;
  if (!collection || FAILED(collection->get_length(&length))) return elements;
  for (LONG i = 0; i < length; ++i) {
    VARIANT index;
    ::VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    VARIANT sub_index;
    ::VariantInit(&sub_index);
    sub_index.vt = VT_I4;
    sub_index.lVal = 0;
    ComPtr<IDispatch> item;
    // Items that fail, are null or are not elements are skipped, so the result keeps the
    // collection's order but can be shorter: 5 items with one skipped give 4 elements.
    if (FAILED(collection->item(index, sub_index, &item)) || !item) continue;
    ComPtr<IHTMLElement> element;
    if (FAILED(item.As(&element)) || !element) continue;
    elements.push_back(std::make_unique<MshtmlElement>(std::move(element)));
  }
  return elements;
}

// A collection handed out as IDispatch (get_all, get_children).
ComPtr<IHTMLElementCollection> AsCollection(const ComPtr<IDispatch>& dispatch) {
  ComPtr<IHTMLElementCollection> collection;
  if (dispatch) dispatch.As(&collection);
  return collection;
}

}  // namespace

std::wstring GetLocationUrl(IWebBrowser2* browser) {
  if (!browser) return std::wstring();
  UniqueBstr location;
  if (FAILED(browser->get_LocationURL(location.put())) || !location) return std::wstring();
  return TakeString(location);
}

// ---- WebBrowserDom --------------------------------------------------------------

bool WebBrowserDom::IsBusy() {
  if (!browser_) return false;
  VARIANT_BOOL busy = VARIANT_FALSE;
  // VARIANT_TRUE is -1, hence the comparison with VARIANT_FALSE. A failed call counts as not busy.
  return SUCCEEDED(browser_->get_Busy(&busy)) && busy != VARIANT_FALSE;
}

std::wstring WebBrowserDom::GetLocationUrl() {
  // The qualifier is needed: inside the class the member's name hides the free function.
  return veloxa::GetLocationUrl(browser_.Get());
}

std::unique_ptr<DomDocument> WebBrowserDom::GetDocument() {
  if (!browser_) return nullptr;
  ComPtr<IDispatch> dispatch;
  if (FAILED(browser_->get_Document(&dispatch)) || !dispatch) return nullptr;
  // The browser can also host documents that are not HTML; those lack this interface and give
  // null.
  ComPtr<IHTMLDocument3> document;
  if (FAILED(dispatch.As(&document)) || !document) return nullptr;
  return std::make_unique<MshtmlDocument>(std::move(document));
}

// ---- MshtmlDocument -------------------------------------------------------------

std::unique_ptr<DomHtmlElement> MshtmlDocument::GetDocumentElement() {
  ComPtr<IHTMLElement> root;
  if (FAILED(document_->get_documentElement(&root)) || !root) return nullptr;
  return std::make_unique<MshtmlElement>(std::move(root));
}

std::vector<std::unique_ptr<DomHtmlElement>> MshtmlDocument::GetElementsByTagName(
    const std::wstring& tag) {
  const UniqueBstr name = MakeBstr(tag);
  ComPtr<IHTMLElementCollection> found;
  // A failure looks the same to the caller as a tag with no matches.
  if (!name || FAILED(document_->getElementsByTagName(name.get(), &found))) return {};
  return ElementsOf(found.Get());
}

// ---- MshtmlElement --------------------------------------------------------------

std::wstring MshtmlElement::GetId() {
  UniqueBstr id;
  if (FAILED(element_->get_id(id.put()))) return std::wstring();
  return TakeString(id);
}

std::wstring MshtmlElement::GetClassName() {
  UniqueBstr name;
  if (FAILED(element_->get_className(name.put()))) return std::wstring();
  return TakeString(name);
}

std::wstring MshtmlElement::GetStyleText() {
  ComPtr<IHTMLStyle> style;
  if (FAILED(element_->get_style(&style)) || !style) return std::wstring();
  UniqueBstr text;
  if (FAILED(style->get_cssText(text.put()))) return std::wstring();
  return TakeString(text);
}

AttributeValue MshtmlElement::GetAttribute(const std::wstring& name) {
  // Declared outside the branch so that a BSTR made for this call lives until getAttribute has
  // returned.
  UniqueBstr own_name;
  BSTR attribute = KnownAttributeNames().Find(name);
  if (!attribute) {
    own_name = MakeBstr(name);
    attribute = own_name.get();
  }
  ScopedVariant value;
  if (!attribute || FAILED(element_->getAttribute(attribute, 0, value.get()))) {
    return AttributeValue();
  }
  switch (value.value().vt) {
    case VT_BSTR: {
      const BSTR text = value.value().bstrVal;
      return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
    }
    case VT_I4:
      return static_cast<int32_t>(value.value().lVal);
    // Other types, such as VT_BOOL or VT_NULL, give the same result as a failed call.
    default:
      return AttributeValue();
  }
}

std::wstring MshtmlElement::GetTagName() {
  UniqueBstr tag;
  if (FAILED(element_->get_tagName(tag.put()))) return std::wstring();
  return TakeString(tag);
}

bool MshtmlElement::SetAttribute(const std::wstring& name, const AttributeValue& value) {
  const UniqueBstr attribute = MakeBstr(name);
  if (!attribute) return false;
  ScopedVariant stored;
  if (const int32_t* number = std::get_if<int32_t>(&value)) {
    stored.get()->vt = VT_I4;
    stored.get()->lVal = *number;
  } else if (const std::wstring* text = std::get_if<std::wstring>(&value)) {
    stored.get()->vt = VT_BSTR;
    stored.get()->bstrVal = ::SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
    if (!stored.get()->bstrVal) return false;
  } else {
    // A value that is neither number nor text is refused before the element is touched.
    return false;
  }
  return SUCCEEDED(element_->setAttribute(attribute.get(), stored.value(), /*lFlags=*/1));
}

// Counts the whole subtree, not just direct children: a div holding a p that holds a b gives 2,
// where GetChildren returns one element. A failure also gives 0.
int32_t MshtmlElement::GetDescendantCount() {
  ComPtr<IDispatch> all;
  if (FAILED(element_->get_all(&all))) return 0;
  const ComPtr<IHTMLElementCollection> collection = AsCollection(all);
  LONG length = 0;
  if (!collection || FAILED(collection->get_length(&length))) return 0;
  return static_cast<int32_t>(length);
}

std::vector<std::unique_ptr<DomHtmlElement>> MshtmlElement::GetChildren() {
  ComPtr<IDispatch> children;
  if (FAILED(element_->get_children(&children))) return {};
  return ElementsOf(AsCollection(children).Get());
}

std::wstring MshtmlElement::GetInnerHtml() {
  UniqueBstr markup;
  if (FAILED(element_->get_innerHTML(markup.put()))) return std::wstring();
  return TakeString(markup);
}

std::optional<std::wstring> MshtmlElement::GetTextContent() {
  UniqueBstr text;
  // Only a failed call gives nullopt; an element without text gives an empty string.
  if (FAILED(element_->get_innerText(text.put()))) return std::nullopt;
  return TakeString(text);
}

bool MshtmlElement::SetStyleDisplay(const std::wstring& display) {
  ComPtr<IHTMLStyle> style;
  if (FAILED(element_->get_style(&style)) || !style) return false;
  // The usual value for hiding takes the shared BSTR and saves an allocation per element. The
  // setter does not take ownership of its argument, so the string can be reused.
  if (display == L"none") {
    const BSTR none = DisplayNone();
    return none && SUCCEEDED(style->put_display(none));
  }
  const UniqueBstr value = MakeBstr(display);
  return value && SUCCEEDED(style->put_display(value.get()));
}

std::unique_ptr<DomBrowser> MshtmlElement::GetFrameBrowser() {
  ComPtr<IWebBrowser2> browser;
  // Frame elements answer for IWebBrowser2 themselves; other elements fail the query and give
  // null.
  if (FAILED(element_.As(&browser)) || !browser) return nullptr;
  return std::make_unique<WebBrowserDom>(std::move(browser));
}

}  // namespace veloxa
