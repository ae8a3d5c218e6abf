// The stand-in browser's HTML parser: small and tolerant, as a browser reads
// whatever a page holds. It knows tags with their attributes (double-, single-
// or unquoted values, bare names), text, comments, the elements that have no
// end tag, the raw text of <script> and <style>, character references, and
// end tags that close the nearest open element of their name (one that closes
// nothing is ignored; elements left open end with the document).
//
// The tree it gives always has the shape a browser builds: one <html> element
// holding an optional <head> and one <body>, whatever the markup left out.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veloxa::standin {

struct HtmlNode {
  // Lower-case tag name; empty for a text node.
  std::wstring tag;
  // The attributes in the order written, names in lower case; the first of
  // two attributes of one name wins, as in browsers.
  std::vector<std::pair<std::wstring, std::wstring>> attributes;
  // The text of a text node, character references decoded.
  std::wstring text;
  std::vector<std::unique_ptr<HtmlNode>> children;

  bool IsText() const { return tag.empty(); }
  // The value of attribute `name` (lower case); null when absent.
  const std::wstring* Attribute(const std::wstring& name) const;
};

// Parses `html` (UTF-8; invalid bytes are read as Latin-1) into an <html>
// element with a <body>.
std::unique_ptr<HtmlNode> ParseHtml(const std::string& html);

// True for the elements written without an end tag ("img", "br", "param"...).
bool IsVoidElement(const std::wstring& tag);

}  // namespace veloxa::standin
