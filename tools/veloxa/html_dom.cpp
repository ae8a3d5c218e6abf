#include "html_dom.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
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
          xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
          AppendEscaped(ToWide(value), true, out);
          xmlFree(value);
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

// The text of a node list in document order, as innerText reads it: the
// content of <script>, <style> and comments left out.
void AppendText(xmlNodePtr first, std::wstring* out) {
  for (xmlNodePtr node = first; node; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      *out += ToWide(node->content);
    } else if (IsElement(node)) {
      const std::wstring tag = NameOf(node);
      if (tag != L"script" && tag != L"style") AppendText(node->children, out);
    }
  }
}

// `text` with each run of white space made one space, none at either end.
std::wstring CollapseSpace(const std::wstring& text) {
  std::wstring out;
  bool space = false;
  for (const wchar_t c : text) {
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f' || c == 0xA0) {
      space = !out.empty();
      continue;
    }
    if (space) out += L' ';
    space = false;
    out += c;
  }
  return out;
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

  std::optional<std::wstring> GetTextContent() override {
    std::wstring text;
    AppendText(node_->children, &text);
    return CollapseSpace(text);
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

// ---- Bounding the attributes of one start tag ----
//
// libxml2's HTML parser compares each attribute of a start tag with every one
// before it and appends it at the end of the element's list by walking that
// list: a tag's cost grows with the square of its attributes (40,000 of them
// take many seconds). Before the parser sees the page, every start tag keeps
// its first kMaxElementAttributes attributes and the rest are cut out.
//
// The start tags are found as the parser finds them: a tag is "<" and an ASCII
// letter in text; comments ("<!--" to "-->" or "--!>"), document type
// declarations (quoted literals after PUBLIC or SYSTEM), processing
// instructions and end tags are passed over, and so is the text of a script
// or style element, which ends at "</" and its name in any letter case. Inside
// a tag, names run up to 100 characters (a longer one is several attributes
// to the parser), a value is quoted with " or ' or runs to a blank or ">",
// and anything else is passed over up to the next blank. The page is read in
// the code units of its encoding: bytes, or 16 or 32 bits for the UTF-16 and
// UTF-32 families the parser would decode.

// The code units of the page's text.
class CodeUnits {
 public:
  CodeUnits(std::string_view bytes, size_t width, bool big_endian)
      : bytes_(bytes), width_(width), big_endian_(big_endian), size_(bytes.size() / width) {}
  size_t size() const { return size_; }
  size_t width() const { return width_; }
  // The unit at `i`, or 0 past the end. A zero unit inside the page reads as
  // a blank: depending on its encoding the parser stops there or reads on as
  // after a blank, and where it stops, a cut after that point costs nothing.
  uint32_t operator[](size_t i) const {
    if (i >= size_) return 0;
    uint32_t unit = 0;
    for (size_t b = 0; b < width_; ++b) {
      const uint32_t byte = static_cast<unsigned char>(bytes_[i * width_ + b]);
      unit |= byte << (8 * (big_endian_ ? width_ - 1 - b : b));
    }
    return unit == 0 ? ' ' : unit;
  }

 private:
  std::string_view bytes_;
  size_t width_;
  bool big_endian_;
  size_t size_;
};

bool IsBlank(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsAsciiLetter(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
uint32_t AsciiLowerUnit(uint32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The parser's limit on one name; the characters after it start another.
constexpr size_t kMaxNameLength = 100;

class AttributeBound {
 public:
  explicit AttributeBound(const CodeUnits& units) : units_(units) {}

  // The ranges of units to cut, in order.
  std::vector<std::pair<size_t, size_t>> Run() {
    size_t i = 0;
    std::vector<uint32_t> raw_text;  // the element whose text is raw, if any
    while (i < units_.size()) {
      if (!raw_text.empty()) {
        i = RawTextEnd(i, raw_text);
        if (i >= units_.size()) break;
        const std::vector<uint32_t> name = EndTagName(i + 2);
        if (name == raw_text) raw_text.clear();
        if (!SkipTo(i + 2, '>', &i)) break;
        continue;
      }
      if (units_[i] != '<') {
        ++i;
        continue;
      }
      const uint32_t next = units_[i + 1];
      bool ok = true;
      if (next == '!' && units_[i + 2] == '-' && units_[i + 3] == '-') {
        ok = SkipComment(i + 4, &i);
      } else if (next == '!' && IsWord(i + 2, "doctype")) {
        ok = SkipDocumentType(i + 9, &i);
      } else if (next == '?') {
        const uint32_t c = units_[i + 2];
        if (IsAsciiLetter(c) || c == '_' || c == ':' || c >= 0x80) {
          ok = SkipTo(i + 2, '>', &i);
        } else {
          i += 2;
        }
      } else if (next == '/') {
        if (NameEnd(i + 2) == i + 2) {
          i += 2;
        } else {
          ok = SkipTo(i + 2, '>', &i);
        }
      } else if (IsAsciiLetter(next)) {
        ok = StartTag(i + 1, &i, &raw_text);
      } else {
        ++i;
      }
      if (!ok) break;  // the parser reads nothing after an unfinished construct
    }
    return std::move(cuts_);
  }

 private:
  // The end of a name at `i` (of at most kMaxNameLength characters); `i` when
  // there is none.
  size_t NameEnd(size_t i) const {
    const uint32_t first = units_[i];
    if (!IsAsciiLetter(first) && first != '_' && first != ':' && first != '.') return i;
    size_t end = i;
    while (end - i < kMaxNameLength) {
      const uint32_t c = units_[end];
      if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != ':' && c != '-' && c != '_' &&
          c != '.') {
        break;
      }
      ++end;
    }
    return end;
  }

  std::vector<uint32_t> EndTagName(size_t i) const {
    std::vector<uint32_t> name;
    for (size_t end = NameEnd(i); i < end; ++i) name.push_back(AsciiLowerUnit(units_[i]));
    return name;
  }

  bool IsWord(size_t i, const char* lower) const {
    for (; *lower; ++lower, ++i) {
      if (AsciiLowerUnit(units_[i]) != static_cast<unsigned char>(*lower)) return false;
    }
    return true;
  }

  size_t SkipBlanks(size_t i) const {
    while (i < units_.size() && IsBlank(units_[i])) ++i;
    return i;
  }

  // Moves `*next` past the first `wanted` at or after `i`; false when there is
  // none. (A zero unit ends some constructs for the parser and not others;
  // where it ends the parse, nothing read after it matters.)
  bool SkipTo(size_t i, uint32_t wanted, size_t* next) const {
    for (; i < units_.size(); ++i) {
      if (units_[i] == wanted) {
        *next = i + 1;
        return true;
      }
    }
    return false;
  }

  // Where the raw text starting at `i` ends: its "</" and name, or the end.
  size_t RawTextEnd(size_t i, const std::vector<uint32_t>& name) const {
    for (; i < units_.size(); ++i) {
      if (units_[i] != '<' || units_[i + 1] != '/') continue;
      size_t k = 0;
      while (k < name.size() && AsciiLowerUnit(units_[i + 2 + k]) == name[k]) ++k;
      if (k == name.size()) return i;
    }
    return units_.size();
  }

  bool SkipComment(size_t i, size_t* next) const {
    for (; i < units_.size(); ++i) {
      if (units_[i] != '-' || units_[i + 1] != '-') continue;
      if (units_[i + 2] == '>') {
        *next = i + 3;
        return true;
      }
      if (units_[i + 2] == '!' && units_[i + 3] == '>') {
        *next = i + 4;
        return true;
      }
    }
    return false;
  }

  bool SkipQuoted(size_t i, size_t* next) const {
    const uint32_t quote = units_[i];
    if (quote != '"' && quote != '\'') {
      *next = i;
      return true;
    }
    return SkipTo(i + 1, quote, next);
  }

  bool SkipDocumentType(size_t i, size_t* next) const {
    i = SkipBlanks(i);
    // The root name, as the parser reads XML names.
    while (i < units_.size() && !IsBlank(units_[i]) && units_[i] != '>' && units_[i] != 0) ++i;
    i = SkipBlanks(i);
    const bool is_public = IsWord(i, "public");
    if (is_public || IsWord(i, "system")) {
      if (!SkipQuoted(SkipBlanks(i + 6), &i)) return false;
      if (is_public && !SkipQuoted(SkipBlanks(i), &i)) return false;
    }
    return SkipTo(i, '>', next);
  }

  // Reads the start tag whose name begins at `i`, cutting the attributes
  // beyond the bound; `*next` is where the text after it begins.
  bool StartTag(size_t i, size_t* next, std::vector<uint32_t>* raw_text) {
    const size_t name_end = NameEnd(i);
    std::vector<uint32_t> name;
    for (size_t k = i; k < name_end; ++k) name.push_back(AsciiLowerUnit(units_[k]));
    i = SkipBlanks(name_end);
    size_t attributes = 0;
    size_t cut_from = 0;
    for (;;) {
      const uint32_t c = units_[i];
      if (i >= units_.size() || c == 0) return false;
      if (c == '>' || (c == '/' && units_[i + 1] == '>')) break;
      const size_t end = NameEnd(i);
      if (end == i) {
        // Not an attribute: passed over up to a blank or the tag's end.
        while (i < units_.size() && units_[i] != 0 && !IsBlank(units_[i]) && units_[i] != '>' &&
               !(units_[i] == '/' && units_[i + 1] == '>')) {
          ++i;
        }
      } else {
        if (++attributes == kMaxElementAttributes + 1) cut_from = i;
        i = SkipBlanks(end);
        if (units_[i] == '=') {
          i = SkipBlanks(i + 1);
          if (units_[i] == '"' || units_[i] == '\'') {
            if (!SkipQuoted(i, &i)) return false;
          } else {
            while (i < units_.size() && units_[i] != 0 && !IsBlank(units_[i]) && units_[i] != '>') {
              ++i;
            }
          }
        }
      }
      i = SkipBlanks(i);
    }
    if (attributes > kMaxElementAttributes) cuts_.emplace_back(cut_from, i);
    const bool empty = units_[i] == '/';
    *next = i + (empty ? 2 : 1);
    static const std::vector<uint32_t> kScript = {'s', 'c', 'r', 'i', 'p', 't'};
    static const std::vector<uint32_t> kStyle = {'s', 't', 'y', 'l', 'e'};
    if (!empty && (name == kScript || name == kStyle)) *raw_text = name;
    return true;
  }

  const CodeUnits& units_;
  std::vector<std::pair<size_t, size_t>> cuts_;
};

// The width and byte order of the code units the parser decodes the page
// from: the named encoding, else what the first bytes show.
CodeUnits UnitsOf(std::string_view html, const std::string& encoding) {
  std::string name;
  for (const char c : encoding) {
    if (c != '-' && c != '_')
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
  const auto ends = [&](const char* suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
  };
  const auto byte = [&](size_t i) {
    return i < html.size() ? static_cast<unsigned char>(html[i]) : 0x100u;
  };
  if (starts("utf16") || starts("ucs2") || starts("utf32") || starts("ucs4")) {
    const size_t width = starts("utf16") || starts("ucs2") ? 2 : 4;
    bool big_endian = ends("be");
    if (!ends("be") && !ends("le")) {
      big_endian = width == 2 ? byte(0) == 0xFE && byte(1) == 0xFF
                              : byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF;
    }
    return CodeUnits(html, width, big_endian);
  }
  if (!name.empty()) return CodeUnits(html, 1, false);
  if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0 && byte(3) == '<') {
    return CodeUnits(html, 4, true);
  }
  if (byte(0) == '<' && byte(1) == 0 && byte(2) == 0 && byte(3) == 0) {
    return CodeUnits(html, 4, false);
  }
  if ((byte(0) == 0xFE && byte(1) == 0xFF) ||
      (byte(0) == 0 && byte(1) == '<' && byte(2) == 0 && byte(3) == '?')) {
    return CodeUnits(html, 2, true);
  }
  if ((byte(0) == 0xFF && byte(1) == 0xFE) ||
      (byte(0) == '<' && byte(1) == 0 && byte(2) == '?' && byte(3) == 0)) {
    return CodeUnits(html, 2, false);
  }
  return CodeUnits(html, 1, false);
}

// `html` with the attributes beyond the bound cut out: `html` itself when no
// tag has more, else a copy in `*copy`.
std::string_view BoundAttributes(std::string_view html, const std::string& encoding,
                                 std::string* copy) {
  const CodeUnits units = UnitsOf(html, encoding);
  const std::vector<std::pair<size_t, size_t>> cuts = AttributeBound(units).Run();
  if (cuts.empty()) return html;
  const size_t width = units.width();
  size_t kept = 0;
  for (const auto& [from, to] : cuts) {
    copy->append(html.substr(kept, from * width - kept));
    kept = to * width;
  }
  copy->append(html.substr(kept));
  return *copy;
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
  std::string bounded;
  html = BoundAttributes(html, encoding, &bounded);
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
    // The cut before parsing follows the parser's reading of a tag, but not
    // into every corner of malformed text (bytes of no encoding inside a
    // tag); what the parser kept beyond the bound goes here.
    size_t count = 0;
    for (xmlAttrPtr attribute = node->properties; attribute;) {
      const xmlAttrPtr next = attribute->next;
      if (++count > kMaxElementAttributes) xmlRemoveProp(attribute);
      attribute = next;
    }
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

size_t HtmlDocument::GetMostAttributes() const {
  size_t most = 0;
  auto visit = [&most](xmlNodePtr node) {
    size_t count = 0;
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) ++count;
    most = std::max(most, count);
  };
  ForEachElement(impl_->doc->children, visit);
  return most;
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
