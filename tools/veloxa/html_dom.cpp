#include "html_dom.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/text.h"

namespace veloxa {

struct HtmlDocument::Impl {
  ~Impl() {
    if (doc) xmlFreeDoc(doc);
  }

  xmlDocPtr doc = nullptr;
  std::wstring url;
  bool busy = false;
  std::unique_ptr<DomBrowser> browser;
  // Integer attributes by element and lower-cased name.
  std::map<std::pair<xmlNodePtr, std::wstring>, int32_t> expandos;
  // Frame and iframe elements in document order, and the documents they show.
  std::vector<xmlNodePtr> frames;
  std::map<xmlNodePtr, std::unique_ptr<HtmlDocument>> frame_documents;
};

namespace {

using Impl = HtmlDocument::Impl;

std::wstring ToWide(const xmlChar* text) {
  return text ? platform::Utf8ToWide(reinterpret_cast<const char*>(text)) : std::wstring();
}

std::string ToUtf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

const xmlChar* Xml(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

bool IsElement(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE;
}

std::wstring NameOf(const xmlNode* node) {
  return platform::AsciiLower(ToWide(node->name));
}

// The element's attribute `name` (lower case), or null.
xmlAttrPtr FindAttribute(xmlNodePtr node, const std::wstring& name) {
  for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
    if (platform::AsciiLower(ToWide(attribute->name)) == name) return attribute;
  }
  return nullptr;
}

bool ReadAttribute(xmlNodePtr node, const std::wstring& name, std::wstring* value) {
  xmlAttrPtr attribute = FindAttribute(node, name);
  if (!attribute) return false;
  xmlChar* text = xmlNodeListGetString(node->doc, attribute->children, 1);
  *value = ToWide(text);
  xmlFree(text);
  return true;
}

std::wstring StringAttribute(xmlNodePtr node, const std::wstring& name) {
  std::wstring value;
  ReadAttribute(node, name, &value);
  return value;
}

void WriteAttribute(xmlNodePtr node, const std::wstring& name, const std::wstring& value) {
  if (xmlAttrPtr old = FindAttribute(node, name)) xmlRemoveProp(old);
  xmlSetProp(node, Xml(ToUtf8(name)), Xml(ToUtf8(value)));
}

template <typename Visit>
void ForEachElement(xmlNodePtr node, Visit& visit) {
  for (xmlNodePtr child = node; child; child = child->next) {
    if (!IsElement(child)) continue;
    visit(child);
    ForEachElement(child->children, visit);
  }
}

int32_t CountElements(xmlNodePtr first) {
  int32_t count = 0;
  auto visit = [&count](xmlNodePtr) { ++count; };
  ForEachElement(first, visit);
  return count;
}

std::wstring Trim(const std::wstring& text) {
  const size_t begin = text.find_first_not_of(L" \t\r\n\f");
  if (begin == std::wstring::npos) return std::wstring();
  const size_t end = text.find_last_not_of(L" \t\r\n\f");
  return text.substr(begin, end - begin + 1);
}

// The declarations of an inline style as (lower-case name, value) pairs. A ";"
// inside quotes or parentheses (url(data:...;base64,...)) does not end one.
std::vector<std::pair<std::wstring, std::wstring>> ParseDeclarations(const std::wstring& style) {
  std::vector<std::pair<std::wstring, std::wstring>> declarations;
  std::wstring current;
  wchar_t quote = 0;
  int depth = 0;
  auto finish = [&]() {
    const size_t colon = current.find(L':');
    if (colon != std::wstring::npos) {
      std::wstring name = platform::AsciiLower(Trim(current.substr(0, colon)));
      std::wstring value = Trim(current.substr(colon + 1));
      if (!name.empty() && !value.empty()) declarations.emplace_back(name, value);
    }
    current.clear();
  };
  for (const wchar_t c : style) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == L'"' || c == L'\'') {
      quote = c;
    } else if (c == L'(') {
      ++depth;
    } else if (c == L')' && depth > 0) {
      --depth;
    } else if (c == L';' && depth == 0) {
      finish();
      continue;
    }
    current += c;
  }
  finish();
  return declarations;
}

std::wstring JoinDeclarations(const std::vector<std::pair<std::wstring, std::wstring>>& list) {
  std::wstring text;
  for (const auto& [name, value] : list) {
    if (!text.empty()) text += L"; ";
    text += name + L": " + value;
  }
  return text;
}

bool IsVoidElement(const std::wstring& tag) {
  static const wchar_t* const kVoid[] = {
      L"area",  L"base",   L"basefont", L"br",   L"col",   L"embed",  L"frame", L"hr", L"img",
      L"input", L"keygen", L"link",     L"meta", L"param", L"source", L"track", L"wbr"};
  for (const wchar_t* name : kVoid) {
    if (tag == name) return true;
  }
  return false;
}

std::wstring AsciiUpper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

void AppendEscaped(const std::wstring& text, bool in_attribute, std::wstring* out) {
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        *out += L"&amp;";
        break;
      case L'<':
        *out += in_attribute ? L"<" : L"&lt;";
        break;
      case L'>':
        *out += in_attribute ? L">" : L"&gt;";
        break;
      case L'"':
        *out += in_attribute ? L"&quot;" : L"\"";
        break;
      default:
        *out += c;
    }
  }
}

// Markup of a node list as the browser writes innerHTML.
void AppendMarkup(xmlNodePtr first, bool raw_text, std::wstring* out) {
  for (xmlNodePtr node = first; node; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE: {
        const std::wstring tag = NameOf(node);
        *out += L"<" + AsciiUpper(tag);
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
          *out += L" " + AsciiUpper(ToWide(attribute->name)) + L"=\"";
          AppendEscaped(StringAttribute(node, platform::AsciiLower(ToWide(attribute->name))), true,
                        out);
          *out += L"\"";
        }
        *out += L">";
        // The parser may nest content in an element that has no end tag in
        // HTML ("<embed><span>"); it is written with its end tag then.
        if (IsVoidElement(tag) && !node->children) break;
        AppendMarkup(node->children, tag == L"script" || tag == L"style", out);
        *out += L"</" + AsciiUpper(tag) + L">";
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (raw_text) {
          *out += ToWide(node->content);
        } else {
          AppendEscaped(ToWide(node->content), false, out);
        }
        break;
      case XML_COMMENT_NODE:
        *out += L"<!--" + ToWide(node->content) + L"-->";
        break;
      default:
        break;
    }
  }
}

class HtmlBrowserView : public DomBrowser {
 public:
  explicit HtmlBrowserView(Impl* impl) : impl_(impl) {}
  bool IsBusy() override { return impl_->busy; }
  std::wstring GetLocationUrl() override { return impl_->url; }
  std::unique_ptr<DomDocument> GetDocument() override;

 private:
  Impl* impl_;
};

// A frame's browser as its element hands it out: a view of the browser the
// child document owns.
class BrowserRef : public DomBrowser {
 public:
  explicit BrowserRef(DomBrowser* browser) : browser_(browser) {}
  bool IsBusy() override { return browser_->IsBusy(); }
  std::wstring GetLocationUrl() override { return browser_->GetLocationUrl(); }
  std::unique_ptr<DomDocument> GetDocument() override { return browser_->GetDocument(); }

 private:
  DomBrowser* browser_;
};

class HtmlElementView : public DomHtmlElement {
 public:
  HtmlElementView(Impl* impl, xmlNodePtr node) : impl_(impl), node_(node) {}

  std::wstring GetId() override { return StringAttribute(node_, L"id"); }
  std::wstring GetClassName() override { return StringAttribute(node_, L"class"); }
  std::wstring GetStyleText() override {
    return NormaliseStyleText(StringAttribute(node_, L"style"));
  }

  AttributeValue GetAttribute(const std::wstring& name) override {
    const std::wstring key = platform::AsciiLower(name);
    const auto expando = impl_->expandos.find({node_, key});
    if (expando != impl_->expandos.end()) return expando->second;
    std::wstring value;
    if (!ReadAttribute(node_, key, &value)) return AttributeValue();
    return value;
  }

  std::wstring GetTagName() override { return ToWide(node_->name); }

  bool SetAttribute(const std::wstring& name, const AttributeValue& value) override {
    const std::wstring key = platform::AsciiLower(name);
    if (key.empty()) return false;
    if (const int32_t* number = std::get_if<int32_t>(&value)) {
      if (xmlAttrPtr old = FindAttribute(node_, key)) xmlRemoveProp(old);
      impl_->expandos[{node_, key}] = *number;
      return true;
    }
    if (const std::wstring* text = std::get_if<std::wstring>(&value)) {
      impl_->expandos.erase({node_, key});
      WriteAttribute(node_, key, *text);
      return true;
    }
    return false;
  }

  int32_t GetDescendantCount() override { return CountElements(node_->children); }

  std::vector<std::unique_ptr<DomHtmlElement>> GetChildren() override {
    std::vector<std::unique_ptr<DomHtmlElement>> children;
    for (xmlNodePtr child = node_->children; child; child = child->next) {
      if (IsElement(child)) children.push_back(std::make_unique<HtmlElementView>(impl_, child));
    }
    return children;
  }

  std::wstring GetInnerHtml() override {
    std::wstring markup;
    const std::wstring tag = NameOf(node_);
    AppendMarkup(node_->children, tag == L"script" || tag == L"style", &markup);
    return markup;
  }

  bool SetStyleDisplay(const std::wstring& display) override {
    auto declarations = ParseDeclarations(StringAttribute(node_, L"style"));
    std::vector<std::pair<std::wstring, std::wstring>> kept;
    for (auto& declaration : declarations) {
      if (declaration.first != L"display") kept.push_back(std::move(declaration));
    }
    if (!Trim(display).empty()) kept.emplace_back(L"display", Trim(display));
    WriteAttribute(node_, L"style", JoinDeclarations(kept));
    return true;
  }

  std::unique_ptr<DomBrowser> GetFrameBrowser() override {
    const auto found = impl_->frame_documents.find(node_);
    if (found == impl_->frame_documents.end() || !found->second) return nullptr;
    return std::make_unique<BrowserRef>(&found->second->GetBrowser());
  }

 private:
  Impl* impl_;
  xmlNodePtr node_;
};

class HtmlDocumentView : public DomDocument {
 public:
  explicit HtmlDocumentView(Impl* impl) : impl_(impl) {}

  std::unique_ptr<DomHtmlElement> GetDocumentElement() override {
    xmlNodePtr root = xmlDocGetRootElement(impl_->doc);
    if (!root) return nullptr;
    return std::make_unique<HtmlElementView>(impl_, root);
  }

  std::vector<std::unique_ptr<DomHtmlElement>> GetElementsByTagName(
      const std::wstring& tag) override {
    std::vector<std::unique_ptr<DomHtmlElement>> found;
    const std::wstring wanted = platform::AsciiLower(tag);
    auto visit = [&](xmlNodePtr node) {
      if (NameOf(node) == wanted) found.push_back(std::make_unique<HtmlElementView>(impl_, node));
    };
    ForEachElement(impl_->doc->children, visit);
    return found;
  }

 private:
  Impl* impl_;
};

std::unique_ptr<DomDocument> HtmlBrowserView::GetDocument() {
  return std::make_unique<HtmlDocumentView>(impl_);
}

}  // namespace

std::wstring NormaliseStyleText(const std::wstring& style) {
  return JoinDeclarations(ParseDeclarations(style));
}

std::unique_ptr<HtmlDocument> HtmlDocument::Parse(std::string_view html, const std::wstring& url,
                                                  const std::string& encoding) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if (html.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->url = url;
  const std::string base = ToUtf8(url);
  // The parser gives no document for no text; a browser shows an empty page.
  impl->doc = html.empty()
                  ? htmlNewDocNoDtD(nullptr, nullptr)
                  : htmlReadMemory(html.data(), static_cast<int>(html.size()),
                                   base.empty() ? nullptr : base.c_str(),
                                   encoding.empty() ? nullptr : encoding.c_str(),
                                   HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                       HTML_PARSE_NONET | HTML_PARSE_NODEFDTD);
  if (!impl->doc) return nullptr;
  auto collect = [&](xmlNodePtr node) {
    const std::wstring tag = NameOf(node);
    if (tag == L"frame" || tag == L"iframe") impl->frames.push_back(node);
  };
  ForEachElement(impl->doc->children, collect);
  return std::unique_ptr<HtmlDocument>(new HtmlDocument(std::move(impl)));
}

HtmlDocument::HtmlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->browser = std::make_unique<HtmlBrowserView>(impl_.get());
}

HtmlDocument::~HtmlDocument() = default;

const std::wstring& HtmlDocument::GetUrl() const {
  return impl_->url;
}

DomBrowser& HtmlDocument::GetBrowser() {
  return *impl_->browser;
}

void HtmlDocument::SetBusy(bool busy) {
  impl_->busy = busy;
}

std::vector<HtmlDocument::Frame> HtmlDocument::GetFrames() const {
  std::vector<Frame> frames;
  for (xmlNodePtr node : impl_->frames)
    frames.push_back({NameOf(node), StringAttribute(node, L"src")});
  return frames;
}

bool HtmlDocument::SetFrameDocument(size_t index, std::unique_ptr<HtmlDocument> document) {
  if (index >= impl_->frames.size()) return false;
  impl_->frame_documents[impl_->frames[index]] = std::move(document);
  return true;
}

HtmlDocument* HtmlDocument::GetFrameDocument(size_t index) const {
  if (index >= impl_->frames.size()) return nullptr;
  const auto found = impl_->frame_documents.find(impl_->frames[index]);
  return found == impl_->frame_documents.end() ? nullptr : found->second.get();
}

std::string HtmlDocument::Serialize() const {
  xmlChar* memory = nullptr;
  int size = 0;
  htmlDocDumpMemoryFormat(impl_->doc, &memory, &size, 0);
  std::string text = memory ? std::string(reinterpret_cast<const char*>(memory), size) : "";
  xmlFree(memory);
  return text;
}

}  // namespace veloxa
