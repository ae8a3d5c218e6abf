// Pieces shared by the commands of the `veloxa` tool: command-line parsing
// help, the filter lists a run uses, the names of content types, and the
// element-hiding answers of a walk. A request's verdict is explained from the
// filter manager's answer itself (MatchResult), and an element's hiding from
// the traverser's own answer (HideResult): neither is asked twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "browser/dom_traverser.h"
#include "filter/dom_element.h"
#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"

namespace veloxa::tool {

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work itself failed (for example a write)
constexpr int kExitUsage = 2;    // bad usage or unreadable input

// A usage error or unreadable input: its message is printed with the
// command's name, and the command ends with kExitUsage.
struct UsageError {
  std::string message;
};

// One filter list as the run reads it: its file name (for messages) and text.
struct FilterList {
  std::wstring name;
  std::wstring text;
};

// The built-in default list ("easylist.txt"), as the add-on reads it once
// written to its data folder.
FilterList BuiltInList();
// Reads a list file exactly as the add-on reads its filter files
// (FilterFiles::FilterFileText: 8-bit text in the system's ANSI code page,
// zero bytes dropped). Throws UsageError when it cannot be read.
FilterList ReadListFile(const std::string& path);
// The lists of a run: the built-in one when `paths` is empty, else exactly the
// given files in order.
std::vector<FilterList> LoadLists(const std::vector<std::string>& paths);
// An engine filled with `lists` in order.
std::unique_ptr<CPluginFilter> BuildEngine(const std::vector<FilterList>& lists);

// Content types by the option names of the filter syntax ("image",
// "sub-document", ...); empty for an unknown name.
std::optional<uint32_t> ContentTypeByName(const std::string& name);
// A readable name of a request's content type: the first option name of a
// single bit ("image"), "any" for CONTENT_TYPE_ANY, "auto:other" for the type
// the verdict gives addresses of no known extension, else the number.
std::string ContentTypeName(uint32_t content_type);

// An element that a hiding filter selects and a hiding exception let stay.
struct KeptElement {
  std::wstring tag;  // lower case
  std::wstring id;
  std::wstring class_name;
  std::wstring exception;  // the "#@#" line
};

// The element-hiding answers a traverser gives during a run: the one that
// hides the element being hidden, and every element kept by an exception.
// Browser thread only (where the traverser walks).
class HideAnswerLog {
 public:
  // Listens to `traverser`'s answers from now on (replacing any other
  // listener of it); stops when this log is destroyed, which the traverser
  // must outlive.
  void Listen(CPluginDomTraverser& traverser);
  ~HideAnswerLog();

  // The answer that hides `element`, asked while it is being hidden (the
  // object the traverser judged last): empty when no hiding filter hides it
  // (an image, object or iframe hidden for its address).
  std::optional<HideResult> HidingAnswer(const DomHtmlElement& element) const;
  // The elements kept by an exception, in the order the walk met them.
  const std::vector<KeptElement>& Kept() const { return kept_; }

 private:
  void Record(DomHtmlElement& element, const HideResult& answer);

  CPluginDomTraverser* traverser_ = nullptr;
  // The element judged last and its answer.
  const DomHtmlElement* last_element_ = nullptr;
  HideResult last_answer_;
  std::vector<KeptElement> kept_;
};

// Output helpers.
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);
// `text` as a JSON string literal (with the quotes).
std::string JsonString(const std::string& text);
std::string JsonString(const std::wstring& text);

// Reads the value of an option that takes one ("--list FILE"): the next
// argument. Throws UsageError when there is none.
std::string TakeValue(const std::vector<std::string>& args, size_t* index);

}  // namespace veloxa::tool
