// A page parsed with libxml2's HTML parser, seen through the DOM interfaces of
// browser/dom.h, so that the real DOM traverser can walk it outside a browser.
//
// The tree is mutable the way the traverser changes a page: attributes are
// written, and SetStyleDisplay edits the element's "style" attribute, so that
// Serialize() gives the page with its hidden elements hidden. Integer
// attributes (the traverser's "vlx" index) are expandos, as in the browser:
// they live beside the tree and are never serialised.
//
// The browser parts are answered as MSHTML would: an element's style text is
// its "style" attribute normalised to "name: value; name: value" (the form the
// browser gives as cssText), its inner HTML has upper-case names and quoted
// values. Frames are explicit: the document lists its frame and iframe
// elements, and whoever loads their sources attaches a child document to each;
// a frame without one has no browser.
//
// Not thread-safe; a document and the views it hands out are used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/dom.h"

namespace veloxa {

// The attributes one start tag keeps: Parse cuts out those after the first
// kMaxElementAttributes of a tag (the parser's cost grows with the square of
// a tag's attributes; no real page comes near the bound).
constexpr size_t kMaxElementAttributes = 256;

class HtmlDocument {
 public:
  // Parses `html` (bytes in `encoding`, for example "UTF-8"; empty lets the
  // parser take it from the page's meta charset or guess). Errors in the markup
  // are recovered from as browsers do; the result is null only when the parser
  // yields no document at all (or the text is 2 GiB or longer). `url` is the address the document
  // is shown under (its browser's location). A start tag keeps its first
  // kMaxElementAttributes attributes.
  static std::unique_ptr<HtmlDocument> Parse(std::string_view html, const std::wstring& url,
                                             const std::string& encoding = std::string());
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const std::wstring& GetUrl() const;

  // The browser showing this document; owned by the document. Its IsBusy()
  // answers what SetBusy set (false at first).
  DomBrowser& GetBrowser();
  void SetBusy(bool busy);

  // A frame or iframe element of the document.
  struct Frame {
    std::wstring tag;     // "frame" or "iframe"
    std::wstring source;  // its "src" attribute as written; empty when none
  };
  // Every frame and iframe element, in document order. The indexes are those
  // of SetFrameDocument and GetFrameDocument.
  std::vector<Frame> GetFrames() const;
  // Makes `document` the one frame `index` shows (replacing an earlier one;
  // null detaches). False when there is no such frame.
  bool SetFrameDocument(size_t index, std::unique_ptr<HtmlDocument> document);
  // The document frame `index` shows, or null.
  HtmlDocument* GetFrameDocument(size_t index) const;

  // The most attributes one element of the document carries (at most
  // kMaxElementAttributes unless added through the DOM views).
  size_t GetMostAttributes() const;

  // The document as HTML, with every change made through the DOM views, in
  // the encoding a <meta http-equiv="Content-Type"> of the page names;
  // otherwise in ASCII with every other character as a character reference
  // (which any browser reads back alike). Child documents of frames are not
  // part of it.
  std::string Serialize() const;

  struct Impl;

 private:
  explicit HtmlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The inline style text "a:b;c : d" as the browser gives it back: each
// declaration "name: value" (name lower-cased, both trimmed), joined by "; ",
// empty ones dropped, no ";" at the end.
std::wstring NormaliseStyleText(const std::wstring& style);

}  // namespace veloxa
