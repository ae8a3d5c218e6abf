/*
 * Parses HTML into a tree of elements, offers it through the browser's COM document interfaces and
 * paints it as text with GDI. HtmlDocument::Parse builds the tree; callers then reach elements by
 * lookups, by collections or from parent to child. Elements and their style objects keep no
 * reference count of their own but pass AddRef and Release to the document, so one held pointer
 * keeps the whole tree alive. A display value written through HtmlStyle lands in the element's
 * declarations, from which the style text, the markup and the painter all read. Many of the COM
 * calls also raise counters on the document, which show how often a caller read or wrote.
 */
#include "standin/document.h"

#include <algorithm>

namespace veloxa::standin {
namespace {

// Passing the length keeps embedded nulls. Empty text gives an allocated empty BSTR, not null, so
// null from here means that memory ran out.
BSTR MakeBstr(const std::wstring& text) {
  return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// A null BSTR is by COM convention the empty string. The length comes from the BSTR's prefix, not
// from a search for a terminator.
std::wstring FromBstr(BSTR text) {
  return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}

// The text of a BSTR argument, not copied.
std::wstring_view ViewOf(BSTR text) {
  // The view points into the BSTR and must not outlive it.
  return text ? std::wstring_view(text, ::SysStringLen(text)) : std::wstring_view();
}

// Folds ASCII letters only, so the result does not depend on the locale.
wchar_t LowerChar(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// True iff `name` is `lower_name` (which is in lower case) in any letter case.
bool SameName(std::wstring_view name, std::wstring_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (LowerChar(name[i]) != lower_name[i]) return false;
  }
  return true;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// For two spaces, "ab" and a space, first is 2 and last is 3, so two characters are kept. Once
// first is found, last must exist too.
std::wstring Trim(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n\f");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t\r\n\f");
  return text.substr(first, last - first + 1);
}

// "a:b; C : d" as declarations (name lower case, both trimmed).
std::vector<std::pair<std::wstring, std::wstring>> ParseStyle(const std::wstring& text) {
  std::vector<std::pair<std::wstring, std::wstring>> declarations;
  size_t start = 0;
  // With <= a text ending in a semicolon gets one more round on an empty piece, which has no colon
  // and is dropped: for "a:b;" start goes 0, 4, 5 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring declaration = text.substr(start, end - start);
    // Only the first colon splits, so "a:b:c" gives the name "a" and the value "b:c". A piece with
    // no colon, no name or no value is skipped.
    const size_t colon = declaration.find(L':');
    if (colon != std::wstring::npos) {
      std::wstring name = Lower(Trim(declaration.substr(0, colon)));
      std::wstring value = Trim(declaration.substr(colon + 1));
      if (!name.empty() && !value.empty()) declarations.emplace_back(name, value);
    }
    start = end + 1;
  }
  return declarations;
}

// Quotes are escaped only in attribute values, where a bare one would end the value that
// AppendMarkup puts between quotes.
void AppendEscaped(const std::wstring& text, bool in_attribute, std::wstring* out) {
  for (wchar_t c : text) {
    switch (c) {
      case L'&':
        *out += L"&amp;";
        break;
      case L'<':
        *out += L"&lt;";
        break;
      case L'>':
        *out += L"&gt;";
        break;
      case L'"':
        *out += in_attribute ? L"&quot;" : L"\"";
        break;
      default:
        *out += c;
    }
  }
}

// A run of white space is only remembered, and written as one space before the next visible
// character. Leading space is dropped because the output is still empty, trailing space because
// nothing follows: " a \n b " gives "a b". The non-breaking space 0xA0 counts as white space too.
std::wstring CollapseSpace(const std::wstring& text) {
  std::wstring out;
  bool space = false;
  for (wchar_t c : text) {
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == 0xA0) {
      space = !out.empty();
      continue;
    }
    if (space) out += L' ';
    space = false;
    out += c;
  }
  return out;
}

// A snapshot: the list is filled when the collection is made and does not grow with elements
// appended later. Only the vtable methods work; late-bound calls through IDispatch are refused.
class HtmlCollection final : public com::RefCounted<HtmlElementCollectionStub> {
 public:
  HtmlCollection(HtmlDocument* document, std::vector<HtmlElement*> elements)
      : document_(document), elements_(std::move(elements)) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) &&
        !IsEqualIID(iid, IID_IHTMLElementCollection)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IHTMLElementCollection*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) noexcept override {
    return DISP_E_MEMBERNOTFOUND;
  }

  STDMETHODIMP get_length(LONG* length) noexcept override {
    if (!length) return E_POINTER;
    *length = static_cast<LONG>(elements_.size());
    return S_OK;
  }

  // By index (any number), or the first element whose id is the string given.
  // Nothing found: S_OK with null, as the browser answers.
  STDMETHODIMP item(VARIANT name, VARIANT /*index*/, IDispatch** found) noexcept override {
    if (!found) return E_POINTER;
    *found = nullptr;
    HtmlElement* element = nullptr;
    if (name.vt == VT_BSTR) {
      const std::wstring id = FromBstr(name.bstrVal);
      for (HtmlElement* candidate : elements_) {
        if (candidate->Attribute(L"id") == id) {
          element = candidate;
          break;
        }
      }
    } else {
      VARIANT number;
      ::VariantInit(&number);
      // Takes any type that converts to a 32-bit number, so a VT_I2 index works like a VT_I4 one.
      // A number out of range, negative ones included, is no error and leaves the result null.
      if (FAILED(::VariantChangeType(&number, &name, 0, VT_I4))) return E_INVALIDARG;
      if (number.lVal >= 0 && static_cast<size_t>(number.lVal) < elements_.size()) {
        element = elements_[static_cast<size_t>(number.lVal)];
      }
    }
    if (!element) return S_OK;
    *found = static_cast<IHTMLElement*>(element);
    // The caller gets a reference of its own, which is counted on the document and not on this
    // collection.
    element->AddRef();
    return S_OK;
  }

 private:
  ~HtmlCollection() override = default;

  ComPtr<HtmlDocument> document_;  // keeps the elements alive
  std::vector<HtmlElement*> elements_;
};

}  // namespace

// The get_ methods pass the result on with Detach, which hands its reference to the caller's out
// parameter without a further AddRef.
ComPtr<IHTMLElementCollection> MakeCollection(HtmlDocument* document,
                                              std::vector<HtmlElement*> elements) {
  ComPtr<IHTMLElementCollection> collection;
  collection =
      com::TakeOver<IHTMLElementCollection>(new HtmlCollection(document, std::move(elements)));
  return collection;
}

// ---- HtmlStyle ------------------------------------------------------------------

STDMETHODIMP HtmlStyle::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) &&
      !IsEqualIID(iid, IID_IHTMLStyle)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IHTMLStyle*>(this);
  AddRef();
  return S_OK;
}

// The style object is a member of its element and cannot be freed by itself. Counting on the
// document keeps both alive; the number returned is therefore the document's count.
STDMETHODIMP_(ULONG) HtmlStyle::AddRef() noexcept {
  return element_->document()->AddRef();
}

STDMETHODIMP_(ULONG) HtmlStyle::Release() noexcept {
  return element_->document()->Release();
}

STDMETHODIMP HtmlStyle::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

// Counted on the document and on the element, even when the value does not change. A null or empty
// value removes the declaration.
STDMETHODIMP HtmlStyle::put_display(BSTR value) noexcept {
  ++element_->document()->calls().display_writes;
  ++element_->display_writes_;
  element_->SetDisplay(FromBstr(value));
  return S_OK;
}

// No display declaration gives S_OK with a null BSTR, so callers must read null as empty.
STDMETHODIMP HtmlStyle::get_display(BSTR* value) noexcept {
  if (!value) return E_POINTER;
  const std::wstring display = element_->Display();
  *value = display.empty() ? nullptr : MakeBstr(display);
  return S_OK;
}

STDMETHODIMP HtmlStyle::get_cssText(BSTR* text) noexcept {
  if (!text) return E_POINTER;
  const std::wstring css = element_->CssText();
  *text = css.empty() ? nullptr : MakeBstr(css);
  return S_OK;
}

// ---- HtmlElement ----------------------------------------------------------------

HtmlElement::HtmlElement(HtmlDocument* document, HtmlElement* parent, const HtmlNode& node)
    : document_(document), parent_(parent), tag_(node.tag) {
  for (const auto& [name, value] : node.attributes) {
    // The style attribute is split into declarations and never enters attributes_. This lets
    // put_display change one declaration while the others stay, and CssText put the text together
    // again.
    if (name == L"style") {
      style_ = ParseStyle(value);
    } else {
      attributes_.push_back({name, value});
    }
  }
  for (const auto& child : node.children) {
    // A child is either text or an element; a null element pointer marks text. Both kinds share
    // one list so that their order in the page is kept.
    Child entry;
    if (child->IsText()) {
      entry.text = child->text;
    } else {
      entry.element = std::make_unique<HtmlElement>(document, this, *child);
    }
    children_.push_back(std::move(entry));
  }
}

// Needs stored names in lower case, which setAttribute ensures for those it adds. The pointer
// returned is valid only until attributes_ next grows or shrinks.
HtmlElement::StoredAttribute* HtmlElement::FindAttribute(std::wstring_view name) {
  for (StoredAttribute& attribute : attributes_) {
    if (SameName(name, attribute.name)) return &attribute;
  }
  return nullptr;
}

const HtmlElement::StoredAttribute* HtmlElement::FindAttribute(std::wstring_view name) const {
  for (const StoredAttribute& attribute : attributes_) {
    if (SameName(name, attribute.name)) return &attribute;
  }
  return nullptr;
}

std::vector<HtmlElement*> HtmlElement::Children() const {
  std::vector<HtmlElement*> children;
  for (const Child& child : children_) {
    if (child.element) children.push_back(child.element.get());
  }
  return children;
}

// Document order, each parent before its children and without the element itself: a holding b,
// followed by c, gives a, b, c.
void HtmlElement::CollectDescendants(std::vector<HtmlElement*>* out) const {
  for (const Child& child : children_) {
    if (!child.element) continue;
    out->push_back(child.element.get());
    child.element->CollectDescendants(out);
  }
}

// The style text is rebuilt, so "COLOR:red" reads back as "color: red". A value stored as a number
// reads as empty text here; getAttribute returns it as a number.
std::wstring HtmlElement::Attribute(const std::wstring& name) const {
  const std::wstring key = Lower(name);
  if (key == L"style") return CssText();
  const StoredAttribute* attribute = FindAttribute(key);
  const std::wstring* text = attribute ? std::get_if<std::wstring>(&attribute->value) : nullptr;
  return text ? *text : std::wstring();
}

bool HtmlElement::HasAttribute(const std::wstring& name) const {
  return FindAttribute(Lower(name)) != nullptr;
}

std::wstring HtmlElement::Display() const {
  for (const auto& [name, value] : style_) {
    if (name == L"display") return value;
  }
  return std::wstring();
}

// An element is hidden when it or any ancestor has display none. The walk ends at the root of its
// own document and does not go on to a frame element that holds that document.
bool HtmlElement::IsHidden() const {
  for (const HtmlElement* element = this; element; element = element->parent_) {
    if (Lower(element->Display()) == L"none") return true;
  }
  return false;
}

// The space after each piece keeps words apart that had a child element between them: "a", an
// element, "b" gives "a b". CollapseSpace then drops the surplus.
std::wstring HtmlElement::OwnText() const {
  std::wstring text;
  for (const Child& child : children_) {
    if (!child.element) text += child.text + L" ";
  }
  return CollapseSpace(text);
}

std::wstring HtmlElement::CssText() const {
  std::wstring text;
  for (const auto& [name, value] : style_) {
    if (!text.empty()) text += L"; ";
    text += name + L": " + value;
  }
  return text;
}

// An existing declaration is changed in place, so its position in CssText stays the same; a new
// one goes to the end.
void HtmlElement::SetDisplay(const std::wstring& value) {
  const std::wstring display = Trim(value);
  auto found = std::find_if(style_.begin(), style_.end(), [](const auto& declaration) {
    return declaration.first == L"display";
  });
  if (display.empty()) {
    if (found != style_.end()) style_.erase(found);
  } else if (found != style_.end()) {
    found->second = display;
  } else {
    style_.emplace_back(L"display", display);
  }
}

// The fragment is parsed like a page of its own, and only what ends up under its body is added
// here; anything the parser puts elsewhere is ignored.
void HtmlElement::AppendHtml(const std::string& html) {
  const std::unique_ptr<HtmlNode> root = ParseHtml(html);
  for (const auto& part : root->children) {
    if (part->tag != L"body") continue;
    for (const auto& child : part->children) {
      Child entry;
      if (child->IsText()) {
        entry.text = child->text;
      } else {
        entry.element = std::make_unique<HtmlElement>(document_, this, *child);
      }
      children_.push_back(std::move(entry));
    }
  }
}

// The browser is what QueryInterface leads to, the document what the painter draws inside the
// frame. The references held here keep both alive as long as this element.
void HtmlElement::SetFrame(ComPtr<IWebBrowser2> browser, ComPtr<HtmlDocument> document) {
  frame_browser_ = std::move(browser);
  frame_document_ = std::move(document);
}

// Writes the content of this element without its own tags, which the caller one level up writes
// around it.
void HtmlElement::AppendMarkup(std::wstring* out) const {
  // Script and style content is code, not markup; escaping a & or < in it would change it.
  const bool raw = tag_ == L"script" || tag_ == L"style";
  for (const Child& child : children_) {
    if (!child.element) {
      if (raw) {
        *out += child.text;
      } else {
        AppendEscaped(child.text, false, out);
      }
      continue;
    }
    const HtmlElement& element = *child.element;
    *out += L"<" + Upper(element.tag_);
    for (const StoredAttribute& attribute : element.attributes_) {
      const std::wstring* text = std::get_if<std::wstring>(&attribute.value);
      if (!text) continue;  // expandos are not markup
      *out += L" " + Upper(attribute.name) + L"=\"";
      AppendEscaped(*text, true, out);
      *out += L"\"";
    }
    // The style is not among the stored attributes, so it has to be written separately, after
    // them.
    if (!element.style_.empty()) {
      *out += L" style=\"";
      AppendEscaped(element.CssText(), true, out);
      *out += L"\"";
    }
    *out += L">";
    // Void elements such as br have no content and no end tag.
    if (IsVoidElement(element.tag_)) continue;
    element.AppendMarkup(out);
    *out += L"</" + Upper(element.tag_) + L">";
  }
}

STDMETHODIMP HtmlElement::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, IID_IHTMLElement)) {
    *object = static_cast<IHTMLElement*>(this);
    AddRef();
    return S_OK;
  }
  // A frame element leads to the browser of its document.
  if (frame_browser_ && (IsEqualIID(iid, IID_IWebBrowser2) || IsEqualIID(iid, IID_IWebBrowserApp) ||
                         IsEqualIID(iid, IID_IWebBrowser))) {
    // The pointer handed out belongs to the browser, with its own identity and reference count. An
    // element without a frame browser answers E_NOINTERFACE for these interfaces.
    return frame_browser_->QueryInterface(iid, object);
  }
  return E_NOINTERFACE;
}

// The tree owns its elements through unique_ptr, so the last Release of an element must not delete
// it. The reference is counted on the document instead.
STDMETHODIMP_(ULONG) HtmlElement::AddRef() noexcept {
  return document_->AddRef();
}

STDMETHODIMP_(ULONG) HtmlElement::Release() noexcept {
  return document_->Release();
}

STDMETHODIMP HtmlElement::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP HtmlElement::setAttribute(BSTR name, VARIANT value, LONG /*flags*/) noexcept {
  ++document_->calls().attribute_writes;
  const std::wstring key = Lower(FromBstr(name));
  if (key.empty()) return E_INVALIDARG;
  Value stored;
  // Numbers keep their type, so that getAttribute gives VT_I4 back and AppendMarkup can leave them
  // out. Types other than VT_I4 and VT_BSTR are stored as text: a VT_I2 of 5 becomes "5".
  if (value.vt == VT_I4) {
    stored = static_cast<int32_t>(value.lVal);
  } else if (value.vt == VT_BSTR) {
    stored = FromBstr(value.bstrVal);
  } else {
    VARIANT text;
    ::VariantInit(&text);
    if (FAILED(::VariantChangeType(&text, &value, 0, VT_BSTR))) return E_INVALIDARG;
    stored = FromBstr(text.bstrVal);
    ::VariantClear(&text);
  }
  // Replaces all declarations at once, a display set earlier through the style object included.
  if (key == L"style") {
    const std::wstring* text = std::get_if<std::wstring>(&stored);
    style_ = ParseStyle(text ? *text : std::wstring());
    return S_OK;
  }
  if (StoredAttribute* attribute = FindAttribute(key)) {
    attribute->value = std::move(stored);
  } else {
    attributes_.push_back({key, std::move(stored)});
  }
  return S_OK;
}

STDMETHODIMP HtmlElement::getAttribute(BSTR name, LONG /*flags*/, VARIANT* value) noexcept {
  if (!value) return E_POINTER;
  ++document_->calls().attribute_reads;
  ::VariantInit(value);
  // VT_NULL with S_OK is the answer for a missing attribute. One that is present but empty gives
  // an empty VT_BSTR instead, except for style, where no declarations also means VT_NULL.
  value->vt = VT_NULL;
  // Asked for every name a filter list's rules test on every element: the
  // name is compared where it lies, without a copy.
  const std::wstring_view key = ViewOf(name);
  if (SameName(key, L"style")) {
    const std::wstring css = CssText();
    if (!css.empty()) {
      value->vt = VT_BSTR;
      value->bstrVal = MakeBstr(css);
    }
    return S_OK;
  }
  const StoredAttribute* attribute = FindAttribute(key);
  if (!attribute) return S_OK;
  if (const int32_t* number = std::get_if<int32_t>(&attribute->value)) {
    value->vt = VT_I4;
    value->lVal = *number;
  } else {
    value->vt = VT_BSTR;
    value->bstrVal = MakeBstr(std::get<std::wstring>(attribute->value));
  }
  return S_OK;
}

STDMETHODIMP HtmlElement::removeAttribute(BSTR name, LONG /*flags*/,
                                          VARIANT_BOOL* removed) noexcept {
  const std::wstring key = Lower(FromBstr(name));
  const auto found = std::find_if(attributes_.begin(), attributes_.end(),
                                  [&](const StoredAttribute& a) { return a.name == key; });
  const bool present = found != attributes_.end();
  if (present) attributes_.erase(found);
  // The out parameter is optional. Removing a name that is not stored succeeds and reports
  // VARIANT_FALSE.
  if (removed) *removed = present ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP HtmlElement::get_className(BSTR* value) noexcept {
  if (!value) return E_POINTER;
  const std::wstring text = Attribute(L"class");
  *value = text.empty() ? nullptr : MakeBstr(text);
  return S_OK;
}

STDMETHODIMP HtmlElement::get_id(BSTR* value) noexcept {
  if (!value) return E_POINTER;
  const std::wstring text = Attribute(L"id");
  *value = text.empty() ? nullptr : MakeBstr(text);
  return S_OK;
}

// Tags are handed out in upper case, as the browser does for HTML, while comparisons in this code
// use the lower-case tag().
STDMETHODIMP HtmlElement::get_tagName(BSTR* value) noexcept {
  if (!value) return E_POINTER;
  ++document_->calls().tag_reads;
  *value = MakeBstr(Upper(tag_));
  return *value ? S_OK : E_OUTOFMEMORY;
}

// The root has no parent and answers S_OK with null.
STDMETHODIMP HtmlElement::get_parentElement(IHTMLElement** parent) noexcept {
  if (!parent) return E_POINTER;
  *parent = parent_;
  if (parent_) parent_->AddRef();
  return S_OK;
}

// Hands out the element's built-in style object, so repeated calls return the same pointer.
STDMETHODIMP HtmlElement::get_style(IHTMLStyle** style) noexcept {
  if (!style) return E_POINTER;
  *style = &style_object_;
  style_object_.AddRef();
  return S_OK;
}

STDMETHODIMP HtmlElement::get_innerHTML(BSTR* markup) noexcept {
  if (!markup) return E_POINTER;
  ++document_->calls().inner_html_reads;
  std::wstring text;
  AppendMarkup(&text);
  *markup = MakeBstr(text);
  return *markup ? S_OK : E_OUTOFMEMORY;
}

// Unlike OwnText, this puts nothing between the pieces: "a" followed by an element with "b" gives
// "ab". Script and style children are skipped, but called on a script element itself it yields the
// script's text.
void HtmlElement::AppendText(std::wstring* out) const {
  for (const Child& child : children_) {
    if (!child.element) {
      *out += child.text;
    } else if (child.element->tag_ != L"script" && child.element->tag_ != L"style") {
      child.element->AppendText(out);
    }
  }
}

STDMETHODIMP HtmlElement::get_innerText(BSTR* text) noexcept {
  if (!text) return E_POINTER;
  ++document_->calls().text_reads;
  std::wstring all;
  AppendText(&all);
  *text = MakeBstr(CollapseSpace(all));
  // White space is collapsed only after all pieces are joined, so spaces on both sides of a tag
  // become one.
  return *text ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP HtmlElement::get_children(IDispatch** children) noexcept {
  if (!children) return E_POINTER;
  ++document_->calls().children_reads;
  *children = MakeCollection(document_, Children()).Detach();
  return S_OK;
}

// Every descendant in document order, where get_children returns only the direct child elements;
// neither includes the element itself.
STDMETHODIMP HtmlElement::get_all(IDispatch** all) noexcept {
  if (!all) return E_POINTER;
  ++document_->calls().all_reads;
  std::vector<HtmlElement*> descendants;
  CollectDescendants(&descendants);
  *all = MakeCollection(document_, std::move(descendants)).Detach();
  return S_OK;
}

// ---- HtmlDocument ---------------------------------------------------------------

ComPtr<HtmlDocument> HtmlDocument::Parse(const std::string& html, const std::wstring& url) {
  // The document has to exist before the tree, since each element is built with a pointer to it
  // and counts its references there.
  ComPtr<HtmlDocument> document = com::TakeOver(new HtmlDocument(url));
  const std::unique_ptr<HtmlNode> root = ParseHtml(html);
  document->root_ = std::make_unique<HtmlElement>(document.Get(), nullptr, *root);
  return document;
}

// Looks only among the root's direct children. A page without a body gives null, which get_body
// passes on with S_OK.
HtmlElement* HtmlDocument::body() const {
  for (HtmlElement* child : root_->Children()) {
    if (child->tag() == L"body") return child;
  }
  return nullptr;
}

// The root comes first, then its descendants in document order. ElementById relies on this order
// to return the first of several elements with the same id.
std::vector<HtmlElement*> HtmlDocument::AllElements() const {
  std::vector<HtmlElement*> elements = {root_.get()};
  root_->CollectDescendants(&elements);
  return elements;
}

std::vector<HtmlElement*> HtmlDocument::ElementsByTagName(const std::wstring& tag) const {
  const std::wstring wanted = Lower(tag);
  std::vector<HtmlElement*> found;
  for (HtmlElement* element : AllElements()) {
    if (wanted == L"*" || element->tag() == wanted) found.push_back(element);
  }
  return found;
}

HtmlElement* HtmlDocument::ElementById(const std::wstring& id) const {
  for (HtmlElement* element : AllElements()) {
    if (element->Attribute(L"id") == id) return element;
  }
  return nullptr;
}

STDMETHODIMP HtmlDocument::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Both interfaces derive from IDispatch, so the object holds two IUnknown bases. IUnknown must
  // always be answered from the same one, because COM compares these pointers to tell whether two
  // interfaces belong to one object.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, IID_IHTMLDocument) || IsEqualIID(iid, IID_IHTMLDocument2)) {
    *object = static_cast<IHTMLDocument2*>(this);
  } else if (IsEqualIID(iid, IID_IHTMLDocument3)) {
    *object = static_cast<IHTMLDocument3*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP HtmlDocument::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP HtmlDocument::get_all(IHTMLElementCollection** all) noexcept {
  if (!all) return E_POINTER;
  *all = MakeCollection(this, AllElements()).Detach();
  return S_OK;
}

STDMETHODIMP HtmlDocument::get_body(IHTMLElement** body_element) noexcept {
  if (!body_element) return E_POINTER;
  *body_element = body();
  if (*body_element) (*body_element)->AddRef();
  return S_OK;
}

STDMETHODIMP HtmlDocument::get_URL(BSTR* url) noexcept {
  if (!url) return E_POINTER;
  *url = MakeBstr(url_);
  return *url ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP HtmlDocument::get_documentElement(IHTMLElement** root) noexcept {
  if (!root) return E_POINTER;
  *root = root_.get();
  root_->AddRef();
  return S_OK;
}

STDMETHODIMP HtmlDocument::getElementsByTagName(BSTR tag, IHTMLElementCollection** found) noexcept {
  if (!found) return E_POINTER;
  *found = MakeCollection(this, ElementsByTagName(FromBstr(tag))).Detach();
  return S_OK;
}

STDMETHODIMP HtmlDocument::getElementById(BSTR id, IHTMLElement** found) noexcept {
  if (!found) return E_POINTER;
  *found = ElementById(FromBstr(id));
  // An unknown id is no error: the result is null with S_OK.
  if (*found) (*found)->AddRef();
  return S_OK;
}

// ---- Painting -------------------------------------------------------------------

namespace {

// Draws from top to bottom with y_ as the shared cursor: each line or box is drawn at y_ and moves
// it down for whatever comes next, across nested frames too.
class PagePainter {
 public:
  // Measures the font selected in the DC at this moment, so the caller must select it first. A
  // font 16 high gives lines of 20.
  PagePainter(HDC dc, const RECT& area) : dc_(dc), area_(area), y_(area.top + 4) {
    TEXTMETRICW metrics = {};
    ::GetTextMetricsW(dc_, &metrics);
    line_height_ = metrics.tmHeight + 4;
  }

  void Document(HtmlDocument* document, int x) {
    if (document && document->body()) Element(document->body(), x, false);
  }

 private:
  void Element(HtmlElement* element, int x, bool hidden) {
    // Once the cursor is below the area, the element and its whole subtree are skipped.
    if (y_ > area_.bottom) return;
    const std::wstring& tag = element->tag();
    if (tag == L"head" || tag == L"script" || tag == L"style" || tag == L"title" ||
        tag == L"param") {
      return;
    }
    // Hiding is passed down to all descendants. The note that Line adds marks only elements with
    // display none of their own; those that merely inherit it are greyed and struck through
    // without a note.
    hidden = hidden || Lower(element->Display()) == L"none";
    const bool newly_hidden = hidden && Lower(element->Display()) == L"none";

    if (tag == L"img" || tag == L"object" || tag == L"embed") {
      const std::wstring source = element->Attribute(tag == L"object" ? L"data" : L"src");
      const std::wstring alt = element->Attribute(L"alt");
      Box(x, L"[" + tag + L"] " + (alt.empty() ? source : alt), hidden, newly_hidden);
      return;
    }
    if (tag == L"iframe" || tag == L"frame") {
      // The border can be drawn only after the content, when its height is known. With lines of
      // 20, an empty frame at 100 puts its label at 100, draws the border from 98 to 124 and
      // leaves the cursor at 128.
      const int top = y_;
      Line(x + 4, L"[" + tag + L"] " + element->Attribute(L"src"), hidden, newly_hidden);
      if (HtmlDocument* inner = element->frame_document()) {
        // The same painter goes on into the inner document, indented by 16, so a hidden frame
        // element greys out its content as well.
        if (inner->body()) Element(inner->body(), x + 16, hidden);
      }
      y_ += 4;
      Frame(x, top, y_, hidden);
      y_ += 4;
      return;
    }
    // All of an element's own text goes on one line above its children, even where it stood
    // between or after them.
    const std::wstring text = element->OwnText();
    if (!text.empty()) Line(x, text, hidden, newly_hidden);
    for (HtmlElement* child : element->Children()) Element(child, x, hidden);
  }

  void Line(int x, const std::wstring& text, bool hidden, bool mark) {
    ::SetBkMode(dc_, TRANSPARENT);
    ::SetTextColor(dc_, hidden ? RGB(150, 150, 150) : RGB(0, 0, 0));
    std::wstring shown = text;
    if (mark) shown += L"   (hidden by Veloxa)";
    ::TextOutW(dc_, x, y_, shown.c_str(), static_cast<int>(shown.size()));
    if (hidden) {
      // Measures the text without the note, so the strike ends before the note. With y_ at 100 and
      // lines of 20 it runs at 108, half the height of a font 16 high.
      SIZE extent = {};
      ::GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &extent);
      Strike(x, y_ + line_height_ / 2 - 2, x + extent.cx);
    }
    y_ += line_height_;
  }

  void Box(int x, const std::wstring& label, bool hidden, bool mark) {
    SIZE extent = {};
    ::GetTextExtentPoint32W(dc_, label.c_str(), static_cast<int>(label.size()), &extent);
    // The label gets 6 of space on each side. With lines of 20 and y_ at 100, the box spans 100 to
    // 126, the label starts at 103 and the cursor ends at 129, 3 below the box.
    const RECT box = {x, y_, x + extent.cx + 12, y_ + line_height_ + 6};
    ::FrameRect(dc_, &box,
                static_cast<HBRUSH>(::GetStockObject(hidden ? LTGRAY_BRUSH : BLACK_BRUSH)));
    y_ += 3;
    Line(x + 6, label, hidden, mark);
    y_ += 6;
  }

  void Frame(int x, int top, int bottom, bool hidden) {
    const RECT box = {x, top - 2, area_.right - 8, bottom};
    ::FrameRect(dc_, &box,
                static_cast<HBRUSH>(::GetStockObject(hidden ? LTGRAY_BRUSH : GRAY_BRUSH)));
  }

  void Strike(int left, int y, int right) {
    HPEN pen = ::CreatePen(PS_SOLID, 2, RGB(220, 0, 0));
    // The old pen must be selected again before the new one is deleted, since GDI does not delete
    // a pen that is still selected in a DC.
    HGDIOBJ old = ::SelectObject(dc_, pen);
    ::MoveToEx(dc_, left, y, nullptr);
    ::LineTo(dc_, right, y);
    ::SelectObject(dc_, old);
    ::DeleteObject(pen);
  }

  HDC dc_;
  RECT area_;
  int y_;
  int line_height_ = 16;
};

}  // namespace

void PaintDocument(HDC dc, const RECT& area, HtmlDocument* document) {
  // The font is selected before PagePainter is constructed, because its constructor takes the line
  // height from it. The caller's font is put back afterwards; stock fonts need no deletion.
  HGDIOBJ old_font = ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
  PagePainter(dc, area).Document(document, area.left + 8);
  ::SelectObject(dc, old_font);
}

}  // namespace veloxa::standin
