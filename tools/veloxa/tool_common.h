// Pieces shared by the commands of the `veloxa` tool: command-line parsing
// help, the filter lists a run uses, the names of content types, and the
// explanation of an element's hiding. A request's verdict is explained from
// the filter manager's answer itself (MatchResult), never asked twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// The element-hiding line that selects `element` (tag lower case) on the page,
// as the engine of `manager` finds it (CPluginFilter::FindElementHideFilter);
// empty when none.
std::wstring ExplainHiding(CPluginFilterManager& manager, const std::wstring& tag,
                           DomElement& element, const std::wstring& page_domain,
                           const std::wstring& page_host);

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
