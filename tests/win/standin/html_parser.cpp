/*
 * Turns the bytes of a page into a tree of HtmlNode in one forward pass. ParseHtml makes a Parser,
 * which decodes the whole input to UTF-16 first; Run then reads markup or text in turn, moving the
 * cursor at_ through text_. New nodes go under the last entry of open_, the stack of elements not
 * yet closed, so start tags push and end tags cut the stack back. When the input is used up,
 * Normalise moves the top-level nodes into the html, head and body shape.
 */
#include "standin/html_parser.h"

#include <cstdint>
#include <iterator>

namespace veloxa::standin {
namespace {

// ASCII white space only. A no-break space (0xA0, from "&nbsp;") is not space here, so a text node
// holding one is not blank and counts as content in Normalise.
bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f';
}

// Decides where a tag name ends, for start and end tags alike. Attribute names follow a wider rule
// of their own in ReadStartTag.
bool IsNameChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'-' || c == L'_' || c == L':';
}

// Changes ASCII letters only and keeps the length, which ReadRawText needs to use an offset found
// in the lowered copy on the original text.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
// 0xD83D and 0xDE00. Zero and values past 0x10FFFF become the replacement character 0xFFFD.
void AppendCodePoint(uint32_t code, std::wstring* out) {
  if (code == 0 || code > 0x10FFFFu) code = 0xFFFDu;
  if (code >= 0x10000u) {
    code -= 0x10000u;
    *out += static_cast<wchar_t>(0xD800u + (code >> 10));
    *out += static_cast<wchar_t>(0xDC00u + (code & 0x3FFu));
  } else {
    *out += static_cast<wchar_t>(code);
  }
}

// UTF-8 to UTF-16 code units; a byte that starts no valid sequence is taken
// as a Latin-1 character.
std::wstring Decode(const std::string& bytes) {
  std::wstring out;
  // Enough for the whole result: no sequence gives more code units than it has bytes (four bytes
  // give two units, three give one).
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t extra = 0;
    uint32_t code = lead;
    // 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 would pass 0x10FFFF, so
    // they stay single characters, as do stray continuation bytes.
    if (lead >= 0xC2 && lead < 0xE0) {
      extra = 1;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      extra = 3;
      code = lead & 0x07u;
    }
    // A sequence cut off by the end of the input is invalid before any byte past the end is read.
    // For the bytes C3 A9 the loop computes (3 << 6) | 0x29, which is 0xE9.
    bool valid = i + extra < bytes.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0u) == 0x80u;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Only the lead byte is consumed, so the bytes after it are looked at afresh: C3 41 gives 0xC3
    // and then "A".
    if (!valid) {
      extra = 0;
      code = lead;
    }
    AppendCodePoint(code, &out);
    i += extra + 1;
  }
  return out;
}

// Decodes the character references of `text` (named: the few that pages
// use; numeric: decimal and hexadecimal). An unknown reference stays as
// written.
std::wstring DecodeReferences(const std::wstring& text) {
  struct Named {
    const wchar_t* name;
    wchar_t value;
  };
  // Compared exactly, letter case included, so "&AMP;" stays as written.
  static const Named kNamed[] = {{L"amp", L'&'},   {L"lt", L'<'},   {L"gt", L'>'},  {L"quot", L'"'},
                                 {L"apos", L'\''}, {L"nbsp", 0xA0}, {L"copy", 0xA9}};
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'&') {
      out += text[i++];
      continue;
    }
    const size_t end = text.find(L';', i + 1);
    // A reference has at most nine characters between "&" and ";". This keeps a plain "&" from
    // pairing with a semicolon far along in the text.
    if (end == std::wstring::npos || end - i > 10) {
      out += text[i++];
      continue;
    }
    const std::wstring name = text.substr(i + 1, end - i - 1);
    bool decoded = false;
    if (name.size() > 1 && name[0] == L'#') {
      const bool hex = name[1] == L'x' || name[1] == L'X';
      const std::wstring digits = name.substr(hex ? 2 : 1);
      uint32_t code = 0;
      bool valid = !digits.empty();
      for (wchar_t c : digits) {
        const int digit = c >= L'0' && c <= L'9'          ? c - L'0'
                          : hex && c >= L'a' && c <= L'f' ? c - L'a' + 10
                          : hex && c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                          : -1;
        // Checked before the multiplication, so code cannot overflow: at most 0x10FFFF * 16 + 15.
        // A last digit may still carry it past 0x10FFFF, and AppendCodePoint then writes 0xFFFD.
        if (digit < 0 || code > 0x10FFFFu) {
          valid = false;
          break;
        }
        code = code * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
      }
      if (valid) {
        AppendCodePoint(code, &out);
        decoded = true;
      }
    } else {
      for (const Named& entry : kNamed) {
        if (name == entry.name) {
          out += entry.value;
          decoded = true;
        }
      }
    }
    if (decoded) {
      // The decoded character is not scanned again, so "&amp;lt;" gives the text "&lt;" and not
      // "<".
      i = end + 1;
    } else {
      // Only the "&" is copied; the scan goes on right behind it, so in "&x&lt;" the second
      // reference is still decoded.
      out += text[i++];
    }
  }
  return out;
}

// An empty text node counts as blank; an element never does, even one without children.
bool IsBlank(const HtmlNode& node) {
  if (!node.IsText()) return false;
  for (wchar_t c : node.text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// Tags inside these elements are not parsed. Names must be in lower case already.
bool IsRawText(const std::wstring& tag) {
  return tag == L"script" || tag == L"style" || tag == L"textarea" || tag == L"title";
}

// Elements of the document's head when met before any content.
bool IsHeadElement(const std::wstring& tag) {
  return tag == L"title" || tag == L"meta" || tag == L"link" || tag == L"style" || tag == L"base" ||
         tag == L"script";
}

// Used for one parse: Run gives the tree away, after which the pointers in open_ must not be used.
class Parser {
 public:
  explicit Parser(const std::string& html) : text_(Decode(html)) {}

  std::unique_ptr<HtmlNode> Run() {
    auto fragment = std::make_unique<HtmlNode>();
    // No parsed tag name can equal this one, as "#" is not a name character.
    fragment->tag = L"#fragment";
    open_.push_back(fragment.get());
    while (at_ < text_.size()) {
      // Each turn moves at_ forward: ReadMarkup leaves it alone only when it returns false, and
      // ReadText then takes at least one character.
      if (text_[at_] == L'<' && ReadMarkup()) continue;
      ReadText();
    }
    return Normalise(std::move(fragment));
  }

 private:
  // open_ is never empty here, since the loops that shorten it stop above index 0, the fragment.
  HtmlNode* Current() { return open_.back(); }

  // Joins text that follows text, so the pieces around a comment, or "a " and "< b" from "a < b",
  // end up in one node.
  void AddText(const std::wstring& text) {
    if (text.empty()) return;
    HtmlNode* parent = Current();
    if (!parent->children.empty() && parent->children.back()->IsText()) {
      parent->children.back()->text += text;
      return;
    }
    auto node = std::make_unique<HtmlNode>();
    node->text = text;
    parent->children.push_back(std::move(node));
  }

  void ReadText() {
    const size_t start = at_;
    // Searching from the next character takes in a "<" that ReadMarkup refused; searching from at_
    // would find that same "<" and never advance.
    at_ = text_.find(L'<', at_ + 1);
    if (at_ == std::wstring::npos) at_ = text_.size();
    AddText(DecodeReferences(text_.substr(start, at_ - start)));
  }

  // At a "<": reads a comment, declaration, end tag or start tag. False when
  // the "<" starts none of them (it is text then).
  bool ReadMarkup() {
    // Tested before the general "<!" case below, because a comment may hold ">" and ends at "-->"
    // only. An unclosed comment takes the rest of the page.
    if (text_.compare(at_, 4, L"<!--") == 0) {
      const size_t end = text_.find(L"-->", at_ + 4);
      at_ = end == std::wstring::npos ? text_.size() : end + 3;
      return true;
    }
    // A doctype or processing instruction is skipped and leaves no node.
    if (at_ + 1 < text_.size() && (text_[at_ + 1] == L'!' || text_[at_ + 1] == L'?')) {
      const size_t end = text_.find(L'>', at_);
      at_ = end == std::wstring::npos ? text_.size() : end + 1;
      return true;
    }
    if (at_ + 1 < text_.size() && text_[at_ + 1] == L'/') return ReadEndTag();
    if (at_ + 1 < text_.size() && IsNameChar(text_[at_ + 1])) {
      ReadStartTag();
      return true;
    }
    return false;
  }

  bool ReadEndTag() {
    size_t cursor = at_ + 2;
    const size_t name_start = cursor;
    while (cursor < text_.size() && IsNameChar(text_[cursor])) ++cursor;
    // at_ has not moved yet, so Run can read "</" without a name as text.
    if (cursor == name_start) return false;
    const std::wstring tag = Lower(text_.substr(name_start, cursor - name_start));
    const size_t end = text_.find(L'>', cursor);
    at_ = end == std::wstring::npos ? text_.size() : end + 1;
    Close(tag);
    return true;
  }

  // Closes the nearest open element called `tag`, and every element opened
  // inside it; nothing when none is open.
  void Close(const std::wstring& tag) {
    // Visits the top of the stack down to index 1. With fragment, div and b open, "</div>" cuts
    // the stack to the fragment alone; the nodes stay in the tree, owned by their parents.
    for (size_t i = open_.size(); i-- > 1;) {
      if (open_[i]->tag == tag) {
        open_.resize(i);
        return;
      }
    }
  }

  // ReadMarkup has seen a name character after the "<", so the tag is never empty and the node
  // cannot pass for a text node.
  void ReadStartTag() {
    size_t cursor = at_ + 1;
    const size_t name_start = cursor;
    while (cursor < text_.size() && IsNameChar(text_[cursor])) ++cursor;
    auto node = std::make_unique<HtmlNode>();
    node->tag = Lower(text_.substr(name_start, cursor - name_start));
    bool self_closing = false;
    while (cursor < text_.size() && text_[cursor] != L'>') {
      if (IsSpace(text_[cursor])) {
        ++cursor;
        continue;
      }
      if (text_[cursor] == L'/') {
        // Only a slash directly before ">" counts; one elsewhere in the tag is skipped and clears
        // the flag.
        self_closing = cursor + 1 < text_.size() && text_[cursor + 1] == L'>';
        ++cursor;
        continue;
      }
      const size_t attribute_start = cursor;
      while (cursor < text_.size() && !IsSpace(text_[cursor]) && text_[cursor] != L'=' &&
             text_[cursor] != L'>' && !(text_[cursor] == L'/' && cursor > attribute_start)) {
        ++cursor;
      }
      const std::wstring name = Lower(text_.substr(attribute_start, cursor - attribute_start));
      while (cursor < text_.size() && IsSpace(text_[cursor])) ++cursor;
      std::wstring value;
      if (cursor < text_.size() && text_[cursor] == L'=') {
        ++cursor;
        while (cursor < text_.size() && IsSpace(text_[cursor])) ++cursor;
        if (cursor < text_.size() && (text_[cursor] == L'"' || text_[cursor] == L'\'')) {
          const wchar_t quote = text_[cursor];
          // A quoted value may hold ">" and white space. Without its closing quote it runs to the
          // end of the page.
          const size_t end = text_.find(quote, cursor + 1);
          const size_t stop = end == std::wstring::npos ? text_.size() : end;
          value = text_.substr(cursor + 1, stop - cursor - 1);
          cursor = end == std::wstring::npos ? text_.size() : end + 1;
        } else {
          const size_t value_start = cursor;
          // A slash belongs to an unquoted value: href=/x/> gives "/x/", and the tag is not
          // self-closing.
          while (cursor < text_.size() && !IsSpace(text_[cursor]) && text_[cursor] != L'>') {
            ++cursor;
          }
          value = text_.substr(value_start, cursor - value_start);
        }
      }
      // Dropped only after its value was read, so the cursor is already past it. A bare name is
      // kept with an empty value.
      if (name.empty() || node->Attribute(name)) continue;
      node->attributes.emplace_back(name, DecodeReferences(value));
    }
    at_ = cursor < text_.size() ? cursor + 1 : text_.size();

    const std::wstring tag = node->tag;
    // A paragraph ends where the next one begins.
    if (tag == L"p") {
      // Looks for the open paragraph through span, a, b and i only. After "<p><b>one" a new <p>
      // closes both b and p; inside <p><div> the div stops the search and the new paragraph nests.
      for (size_t i = open_.size(); i-- > 1;) {
        if (open_[i]->tag == L"p") {
          open_.resize(i);
          break;
        }
        if (open_[i]->tag != L"span" && open_[i]->tag != L"a" && open_[i]->tag != L"b" &&
            open_[i]->tag != L"i") {
          break;
        }
      }
    }
    // Taken before the move below leaves node null. The pointer stays valid as the parent's vector
    // grows, since that moves the owners and not the nodes.
    HtmlNode* added = node.get();
    Current()->children.push_back(std::move(node));
    if (IsVoidElement(tag) || self_closing) return;
    // Raw text elements never go on open_, because ReadRawText consumes their end tag itself.
    if (IsRawText(tag)) {
      ReadRawText(added);
      return;
    }
    open_.push_back(added);
  }

  // The content of a <script> or <style> up to its end tag, as text.
  void ReadRawText(HtmlNode* element) {
    // Lowered so that "</SCRIPT>" is found too; the text itself is cut from text_ and keeps its
    // letter case.
    const std::wstring lower_rest = Lower(text_.substr(at_));
    const size_t end = lower_rest.find(L"</" + element->tag);
    const size_t stop = end == std::wstring::npos ? text_.size() : at_ + end;
    if (stop > at_) {
      auto node = std::make_unique<HtmlNode>();
      node->text = text_.substr(at_, stop - at_);
      if (element->tag == L"title" || element->tag == L"textarea") {
        node->text = DecodeReferences(node->text);
      }
      element->children.push_back(std::move(node));
    }
    at_ = stop;
    if (at_ < text_.size()) {
      const size_t close = text_.find(L'>', at_);
      at_ = close == std::wstring::npos ? text_.size() : close + 1;
    }
  }

  // Gives the parsed fragment the shape of a document: <html> with an
  // optional <head> and a <body> holding all content.
  static std::unique_ptr<HtmlNode> Normalise(std::unique_ptr<HtmlNode> fragment) {
    std::unique_ptr<HtmlNode> html;
    std::vector<std::unique_ptr<HtmlNode>> outside;  // before and after <html>
    // The first top-level <html> becomes the root; a later one is treated as content.
    for (auto& node : fragment->children) {
      if (!html && node->tag == L"html") {
        html = std::move(node);
      } else {
        outside.push_back(std::move(node));
      }
    }
    if (!html) {
      html = std::make_unique<HtmlNode>();
      html->tag = L"html";
    }
    std::vector<std::unique_ptr<HtmlNode>> inside = std::move(html->children);
    html->children.clear();
    // Nodes found outside <html>, on either side of it, come after its own children.
    for (auto& node : outside) inside.push_back(std::move(node));

    std::unique_ptr<HtmlNode> head;
    std::unique_ptr<HtmlNode> body;
    std::vector<std::unique_ptr<HtmlNode>> before;  // content before <body>
    std::vector<std::unique_ptr<HtmlNode>> after;   // and after it
    for (auto& node : inside) {
      // Worked out anew for each node: once content or a body was met, head elements stay where
      // they are in the content, and blank text is kept.
      const bool content_started = body || !before.empty();
      if (!head && node->tag == L"head") {
        head = std::move(node);
      } else if (!body && node->tag == L"body") {
        body = std::move(node);
      } else if (IsBlank(*node) && !content_started) {
        // White space around the head.
      } else if (!content_started && IsHeadElement(node->tag)) {
        // Markup without <head> gets one here: "<title>T</title><p>x" puts the title in a new head
        // and the paragraph in the body.
        if (!head) {
          head = std::make_unique<HtmlNode>();
          head->tag = L"head";
        }
        head->children.push_back(std::move(node));
      } else {
        (body ? after : before).push_back(std::move(node));
      }
    }
    if (!body) {
      body = std::make_unique<HtmlNode>();
      body->tag = L"body";
    }
    // Keeps the order of the page: content before <body>, then the body's own children, then what
    // followed it.
    before.insert(before.end(), std::make_move_iterator(body->children.begin()),
                  std::make_move_iterator(body->children.end()));
    before.insert(before.end(), std::make_move_iterator(after.begin()),
                  std::make_move_iterator(after.end()));
    body->children = std::move(before);
    if (head) html->children.push_back(std::move(head));
    html->children.push_back(std::move(body));
    return html;
  }

  std::wstring text_;
  size_t at_ = 0;
  // Pointers that do not own: the fragment first, then each open element inside the one before it.
  std::vector<HtmlNode*> open_;
};

}  // namespace

// Exact comparison, so the caller passes lower case. The pointer leads into this node's list and
// holds until that list changes; an attribute without a value gives an empty string, not null.
const std::wstring* HtmlNode::Attribute(const std::wstring& name) const {
  for (const auto& attribute : attributes) {
    if (attribute.first == name) return &attribute.second;
  }
  return nullptr;
}

bool IsVoidElement(const std::wstring& tag) {
  static const wchar_t* const kVoid[] = {L"area",  L"base",   L"br",    L"col",  L"embed",
                                         L"hr",    L"img",    L"input", L"link", L"meta",
                                         L"param", L"source", L"track", L"wbr"};
  for (const wchar_t* name : kVoid) {
    if (tag == name) return true;
  }
  return false;
}

// The result is never null: empty input gives <html> with an empty <body>.
std::unique_ptr<HtmlNode> ParseHtml(const std::string& html) {
  return Parser(html).Run();
}

}  // namespace veloxa::standin
