/*
 * Turns command-line arguments into filter lists, a filled engine and content types, and turns
 * results back into UTF-8 or JSON text. Lists go from paths through LoadLists to BuildEngine,
 * which parses them in the given order. Separately, HideAnswerLog hooks a traverser's observer and
 * stores its answers for later queries. Bad input leaves as a thrown UsageError.
 */
#include "tool_common.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "filter/default_list.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "lists/filter_files.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa::tool {
namespace {

struct NamedType {
  const char* name;
  uint32_t type;
};

// The option names of the filter syntax; the first name of each type is the
// one reports use.
constexpr NamedType kContentTypes[] = {
    {"other", CONTENT_TYPE_OTHER},
    {"script", CONTENT_TYPE_SCRIPT},
    {"image", CONTENT_TYPE_IMAGE},
    {"stylesheet", CONTENT_TYPE_STYLESHEET},
    {"object", CONTENT_TYPE_OBJECT},
    {"subdocument", CONTENT_TYPE_SUBDOCUMENT},
    {"sub-document", CONTENT_TYPE_SUBDOCUMENT},
    {"sub_document", CONTENT_TYPE_SUBDOCUMENT},
    {"document", CONTENT_TYPE_DOCUMENT},
    {"background", CONTENT_TYPE_BACKGROUND},
    {"xmlhttprequest", CONTENT_TYPE_XMLHTTPREQUEST},
    {"xml-request", CONTENT_TYPE_XMLHTTPREQUEST},
    {"xml_request", CONTENT_TYPE_XMLHTTPREQUEST},
    {"object-subrequest", CONTENT_TYPE_OBJECT_SUBREQUEST},
    {"object_subrequest", CONTENT_TYPE_OBJECT_SUBREQUEST},
};

}  // namespace

FilterList BuiltInList() {
  return {FilterFiles::kDefaultFileName,
          FilterFiles::FilterFileText(std::string(DefaultFilterList()))};
}

FilterList ReadListFile(const std::string& path) {
  std::string bytes;
  const uint32_t error = platform::ReadWholeFile(Wide(path), &bytes);
  if (error != 0) {
    // A single unreadable file ends the whole load, since LoadLists lets this exception pass and
    // its partly filled vector is discarded.
    throw UsageError{"cannot read filter list '" + path + "' (error " + std::to_string(error) +
                     ")"};
  }
  return {Wide(path), FilterFiles::FilterFileText(std::move(bytes))};
}

std::vector<FilterList> LoadLists(const std::vector<std::string>& paths) {
  std::vector<FilterList> lists;
  if (paths.empty()) {
    lists.push_back(BuiltInList());
  } else {
    for (const std::string& path : paths) lists.push_back(ReadListFile(path));
  }
  return lists;
}

std::unique_ptr<CPluginFilter> BuildEngine(const std::vector<FilterList>& lists) {
  auto engine = std::make_unique<CPluginFilter>();
  for (const FilterList& list : lists) engine->ParseFilterText(list.text, list.name);
  return engine;
}

// Matches exactly and case-sensitively, with every alias accepted: "sub_document" and
// "subdocument" give the same type. "any" is not in the table, so it yields nullopt.
std::optional<uint32_t> ContentTypeByName(const std::string& name) {
  for (const NamedType& entry : kContentTypes) {
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

std::string ContentTypeName(uint32_t content_type) {
  if (content_type == CONTENT_TYPE_ANY) return "any";
  // Both masks are tested before the table, whose entries match only by equality; any other
  // combination of bits ends up as its decimal number.
  if (content_type == (CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT)) return "unknown";
  for (const NamedType& entry : kContentTypes) {
    if (content_type == entry.type) return entry.name;
  }
  return std::to_string(content_type);
}

void HideAnswerLog::Listen(CPluginDomTraverser& traverser) {
  // Detaches from the earlier traverser first, so that one no longer calls into this log. The
  // lambda holds `this`, which is why the destructor clears the observer too.
  if (traverser_) traverser_->SetHideAnswerObserver(nullptr);
  traverser_ = &traverser;
  traverser.SetHideAnswerObserver(
      [this](DomHtmlElement& element, const HideResult& answer) { Record(element, answer); });
}

HideAnswerLog::~HideAnswerLog() {
  if (traverser_) traverser_->SetHideAnswerObserver(nullptr);
}

void HideAnswerLog::Record(DomHtmlElement& element, const HideResult& answer) {
  // Every answer replaces the last one, even when nothing is hidden, so a stale hiding answer
  // can't be reported for a later element. Only non-hidden answers that name an exception go on to
  // the kept list.
  last_element_ = &element;
  last_answer_ = answer;
  if (answer.hidden || answer.exception.empty()) return;
  KeptElement kept;
  kept.tag = platform::AsciiLower(element.GetTagName());
  kept.id = element.GetId();
  kept.class_name = element.GetClassName();
  kept.exception = answer.exception;
  kept_.push_back(std::move(kept));
}

std::optional<HideResult> HideAnswerLog::HidingAnswer(const DomHtmlElement& element) const {
  // The pointer is only compared, never followed, so the question must come before the traverser
  // judges another element.
  if (last_element_ != &element || !last_answer_.hidden) return std::nullopt;
  return last_answer_;
}

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::wstring Wide(const std::string& text) {
  return platform::Utf8ToWide(text);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JsonString(const std::wstring& text) {
  return JsonString(Utf8(text));
}

// Leaves `index` on the value, so a caller's loop must step past it. With {"--list", "a.txt"} and
// index 0, it returns "a.txt" and index becomes 1; with "--list" alone, 1 >= 1 throws.
std::string TakeValue(const std::vector<std::string>& args, size_t* index) {
  if (*index + 1 >= args.size()) throw UsageError{"option " + args[*index] + " needs a value"};
  ++*index;
  return args[*index];
}

}  // namespace veloxa::tool
