// The few facts about a page element that element hiding reads. The browser
// shell adapts its document objects to this interface; tests use plain
// doubles.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace veloxa {

// An attribute value as the browser answers getAttribute: nothing, a string
// or a 32-bit integer.
using AttributeValue = std::variant<std::monostate, std::wstring, int32_t>;

class DomElement {
 public:
  virtual ~DomElement() = default;

  // The element's id property; empty when it has none or the call failed.
  virtual std::wstring GetId() = 0;
  // The element's className property (the class attribute); empty likewise.
  virtual std::wstring GetClassName() = 0;
  // The text of the element's inline style (cssText), as the browser gives
  // it; empty when there is none.
  virtual std::wstring GetStyleText() = 0;
  // getAttribute(name, 0): a string, a 32-bit integer, or nothing (also on
  // failure or for values of other kinds).
  virtual AttributeValue GetAttribute(const std::wstring& name) = 0;
};

}  // namespace veloxa
