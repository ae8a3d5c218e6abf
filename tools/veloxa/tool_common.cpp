#include "tool_common.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "filter/default_list.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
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

// The class names of a class attribute (split at spaces, tabs and line ends).
std::vector<std::wstring> ClassNames(const std::wstring& classes) {
  std::vector<std::wstring> names;
  size_t begin = 0;
  while (begin < classes.size()) {
    const size_t end = classes.find_first_of(L" \t\r\n", begin);
    const size_t stop = end == std::wstring::npos ? classes.size() : end;
    if (stop > begin) names.push_back(classes.substr(begin, stop - begin));
    begin = stop + 1;
  }
  return names;
}

}  // namespace

FilterList BuiltInList() {
  return {L"easylist.txt", platform::AnsiToWide(DefaultFilterList())};
}

FilterList ReadListFile(const std::string& path) {
  std::string bytes;
  const uint32_t error = platform::ReadWholeFile(Wide(path), &bytes);
  if (error != 0) {
    throw UsageError{"cannot read filter list '" + path + "' (error " + std::to_string(error) +
                     ")"};
  }
  return {Wide(path), platform::AnsiToWide(bytes)};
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

std::optional<uint32_t> ContentTypeByName(const std::string& name) {
  for (const NamedType& entry : kContentTypes) {
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

std::string ContentTypeName(uint32_t content_type) {
  if (content_type == CONTENT_TYPE_ANY) return "any";
  if (content_type == (CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT)) return "unknown";
  for (const NamedType& entry : kContentTypes) {
    if (content_type == entry.type) return entry.name;
  }
  return std::to_string(content_type);
}

RequestExplanation ExplainRequest(const std::wstring& address, uint32_t content_type,
                                  const std::wstring& page_domain) {
  RequestExplanation explanation;
  CPluginFilterManager::GetInstance()->WithFilter([&](CPluginFilter& engine) {
    const auto blocking =
        engine.FindMatch(CPluginFilter::kBlocking, address, content_type, page_domain);
    if (!blocking) return 0;
    explanation.blocking_filter = blocking->text;
    const auto exception =
        engine.FindMatch(CPluginFilter::kException, address, content_type, page_domain);
    if (exception) explanation.exception_filter = L"@@" + exception->text;
    return 0;
  });
  return explanation;
}

HideExplainer::HideExplainer(const std::vector<FilterList>& lists) {
  // The line dispatch of the engine, for hiding lines only.
  for (const FilterList& list : lists) {
    size_t begin = 0;
    while (begin < list.text.size()) {
      size_t end = list.text.find_first_of(L"\r\n", begin);
      if (end == std::wstring::npos) end = list.text.size();
      const std::wstring line = list.text.substr(begin, end - begin);
      begin = end + 1;
      if (line.empty() || line[0] == L'!' || line[0] == L'[') continue;
      if (line.compare(0, 2, L"@@") == 0 || line.find(L'#') == std::wstring::npos) continue;
      std::vector<std::wstring> domains;
      std::optional<CFilterElementHide> filter =
          CPluginFilter::ParseHideFilter(line, list.name, &domains);
      if (!filter) continue;
      entries_.push_back({std::move(*filter), std::move(domains)});
    }
  }
  // The domain-bound lines first, as the engine asks them first.
  std::stable_partition(entries_.begin(), entries_.end(),
                        [](const Entry& entry) { return !entry.domains.empty(); });
}

std::wstring HideExplainer::Explain(const std::wstring& tag, DomElement& element,
                                    const std::wstring& page_domain) const {
  const std::wstring id = element.GetId();
  const std::vector<std::wstring> classes = ClassNames(element.GetClassName());
  const auto carries = [&](const std::wstring& name) {
    for (const std::wstring& candidate : classes) {
      if (candidate == name) return true;
    }
    return false;
  };
  // The names a domain-bound line may be bound to: the page domain and its
  // parents down to the last two labels.
  std::set<std::wstring> page_names;
  if (page_domain.find(L'.') != std::wstring::npos) {
    const size_t last_dot = page_domain.rfind(L'.');
    for (size_t from = 0; from < last_dot;) {
      page_names.insert(page_domain.substr(from));
      const size_t dot = page_domain.find(L'.', from);
      if (dot == std::wstring::npos || dot >= last_dot) break;
      from = dot + 1;
    }
  }
  for (const Entry& entry : entries_) {
    const CFilterElementHide& filter = entry.filter;
    if (!entry.domains.empty()) {
      bool bound = false;
      for (const std::wstring& domain : entry.domains) bound = bound || page_names.count(domain);
      if (!bound) continue;
    }
    if (!filter.tag.empty() && filter.tag != tag) continue;
    if (!filter.id.empty()) {
      if (filter.id != id) continue;
    } else if (!filter.class_name.empty() && !carries(filter.class_name)) {
      continue;
    }
    if (CPluginFilter::IsElementMatch(filter, element, page_domain)) return filter.text;
  }
  return std::wstring();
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

std::string TakeValue(const std::vector<std::string>& args, size_t* index) {
  if (*index + 1 >= args.size()) throw UsageError{"option " + args[*index] + " needs a value"};
  ++*index;
  return args[*index];
}

}  // namespace veloxa::tool
