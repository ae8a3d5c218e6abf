// The small part of the browser's document object model that the DOM traverser
// walks: a browser (the tab's, or a frame's) with its busy state, location and
// document; a document's elements by tag name; an element's tag, attributes,
// descendants, children, inner HTML, text and display style.
//
// The Windows shell adapts MSHTML to these interfaces; the command-line tool
// adapts a parsed HTML page; tests use small in-memory doubles. Objects handed
// out as std::unique_ptr are owned by the caller; they are views of nodes the
// document owns and stay valid while that document lives. Every operation is
// called on the browser thread that owns the document and reports failure by
// the value named in its comment, never by an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/dom_element.h"

namespace veloxa {

class DomBrowser;

// A page element. The DomElement part (id, class, style text, getAttribute)
// is what element hiding reads.
class DomHtmlElement : public DomElement {
 public:
  // The tag name as the browser gives it (any letter case); empty when it
  // cannot be read.
  virtual std::wstring GetTagName() = 0;

  // setAttribute: writes a string or a 32-bit integer (an expando such as the
  // traverser's "vlx" index) under `name`, replacing the attribute's earlier
  // value. A monostate value is not written. True iff written. An integer
  // written here reads back from GetAttribute as an integer.
  virtual bool SetAttribute(const std::wstring& name, const AttributeValue& value) = 0;

  // The number of elements below this one at any depth (the length of its
  // `all` collection); 0 when it cannot be read.
  virtual int32_t GetDescendantCount() = 0;

  // The element's child elements in document order (its `children`
  // collection). Items that cannot be read are left out.
  virtual std::vector<std::unique_ptr<DomHtmlElement>> GetChildren() = 0;

  // The markup of the element's content (innerHTML), written as the browser
  // writes it: tag and attribute names in upper case, attribute values in
  // double quotes. Empty when it cannot be read.
  virtual std::wstring GetInnerHtml() = 0;

  // The text the element shows, its descendants' included (innerText);
  // nothing when it cannot be read.
  virtual std::optional<std::wstring> GetTextContent() = 0;

  // Sets the display property of the element's inline style ("none" hides
  // the element). True iff set.
  virtual bool SetStyleDisplay(const std::wstring& display) = 0;

  // For a "frame" or "iframe" element, the browser that shows its document;
  // null for other elements and for frames without a document.
  virtual std::unique_ptr<DomBrowser> GetFrameBrowser() = 0;
};

// A loaded document.
class DomDocument {
 public:
  virtual ~DomDocument() = default;

  // The root element (<html>); null when the document has none.
  virtual std::unique_ptr<DomHtmlElement> GetDocumentElement() = 0;

  // Every element whose tag name is `tag` (ASCII case-insensitive), in
  // document order. Empty when there is none or the call failed.
  virtual std::vector<std::unique_ptr<DomHtmlElement>> GetElementsByTagName(
      const std::wstring& tag) = 0;
};

// The browser of a tab or of a frame.
class DomBrowser {
 public:
  virtual ~DomBrowser() = default;

  // True iff the browser answers that it is still loading; false when it
  // answers not busy or cannot be asked.
  virtual bool IsBusy() = 0;

  // The address of the document shown; empty when there is none.
  virtual std::wstring GetLocationUrl() = 0;

  // The document shown; null when there is none (or it is not an HTML
  // document).
  virtual std::unique_ptr<DomDocument> GetDocument() = 0;
};

}  // namespace veloxa
