// The selector parser on the hiding lines of real lists: how many parse, how
// many are refused and why, and how the parsed ones would be keyed. The
// figures for the EasyList copy in data/ are pinned; more list files can be
// reported by naming them in VELOXA_SELECTOR_LISTS (separated by ";").
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data_files.h"
#include "filter/css_selector.h"
#include "platform/text.h"

namespace veloxa {
namespace {

struct Report {
  // Per separator ("##", "#?#", "#@#", "#@?#"): lines, and those that parse.
  std::map<std::wstring, size_t> lines;
  std::map<std::wstring, size_t> parsed;
  // Lines of other kinds that hold no selector (scriptlets "##+js(...)",
  // HTML filters "##^...", "#$#" and the like).
  size_t not_selectors = 0;
  // Refused lines by separator and reason, and by separator and the
  // pseudo-class or pseudo-element named.
  std::map<std::wstring, size_t> refusals;
  std::map<std::wstring, size_t> refused_names;
  std::vector<std::wstring> syntax_errors;
  // Complex selectors of the parsed lines, by the kind of their subject key.
  std::map<std::wstring, size_t> keys;
};

bool IsDomainChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'.' || c == L'-' || c == L',' || c == L'~' || c == L'*' || c == L'_' ||
         static_cast<unsigned long>(c) >= 0x80;
}

void AddLine(std::wstring_view line, Report* report) {
  if (line.empty() || line[0] == L'!' || line[0] == L'[') return;
  const size_t hash = line.find(L'#');
  if (hash == std::wstring_view::npos) return;
  for (size_t i = 0; i < hash; ++i) {
    if (!IsDomainChar(line[i])) return;  // a blocking filter with "#" in its address
  }
  const std::wstring_view rest = line.substr(hash);
  std::wstring separator;
  for (const wchar_t* candidate : {L"##", L"#?#", L"#@#", L"#@?#"}) {
    if (rest.substr(0, std::wstring_view(candidate).size()) == candidate) separator = candidate;
  }
  const std::wstring_view selector =
      separator.empty() ? std::wstring_view() : rest.substr(separator.size());
  if (separator.empty() || selector.substr(0, 4) == L"+js(" || selector.substr(0, 1) == L"^") {
    ++report->not_selectors;
    return;
  }
  ++report->lines[separator];
  report->parsed.emplace(separator, 0);
  const SelectorParse parse = ParseSelectorList(selector);
  if (parse.ok()) {
    ++report->parsed[separator];
    for (const ComplexSelector& complex : parse.selectors) {
      const wchar_t* kKinds[] = {L"id", L"class", L"tag", L"none"};
      ++report->keys[kKinds[static_cast<int>(complex.Key().kind)]];
    }
    return;
  }
  ++report->refusals[separator + L" " + SelectorRefusalName(parse.refusal)];
  if (parse.refusal == SelectorRefusal::kUnsupportedPseudoClass ||
      parse.refusal == SelectorRefusal::kPseudoElement) {
    ++report->refused_names[separator + L" " + parse.detail];
  } else if (parse.refusal == SelectorRefusal::kSyntax) {
    report->syntax_errors.push_back(std::wstring(line) + L"   (" + parse.detail + L")");
  }
}

Report ReportOf(const std::string& bytes) {
  Report report;
  const std::wstring text = platform::Utf8ToWide(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    AddLine(line, &report);
    start = end + 1;
  }
  return report;
}

void Print(const std::string& name, const Report& report) {
  std::ostringstream out;
  out << name << "\n";
  for (const auto& [separator, count] : report.lines) {
    out << "  " << platform::WideToUtf8(separator) << ": " << count << " lines, "
        << report.parsed.at(separator) << " parse\n";
  }
  out << "  lines without a selector (scriptlets, HTML filters): " << report.not_selectors << "\n";
  for (const auto& [reason, count] : report.refusals) {
    out << "  refused, " << platform::WideToUtf8(reason) << ": " << count << "\n";
  }
  for (const auto& [what, count] : report.refused_names) {
    out << "    " << platform::WideToUtf8(what) << ": " << count << "\n";
  }
  for (const std::wstring& line : report.syntax_errors) {
    out << "    syntax error: " << platform::WideToUtf8(line) << "\n";
  }
  out << "  subject keys of the parsed complex selectors:";
  for (const auto& [kind, count] : report.keys) {
    out << " " << platform::WideToUtf8(kind) << " " << count;
  }
  std::cout << out.str() << std::endl;
}

size_t Count(const std::map<std::wstring, size_t>& counts, const std::wstring& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

TEST(CssSelectorLists, EasyListHidingSelectorsParse) {
  const Report report = ReportOf(ReadBytes(testing::SourcePath(L"data/easylist.txt")));
  Print("data/easylist.txt", report);
  // Every "##" and "#@#" selector parses but 3 with "::before" and 11 style
  // rules ("selector {declarations}"); of the "#?#" ones, 21 match text with
  // a regular expression and 6 use ":-abp-properties()".
  EXPECT_EQ(Count(report.lines, L"##"), 23262u);
  EXPECT_EQ(Count(report.parsed, L"##"), 23248u);
  EXPECT_EQ(Count(report.refusals, L"## pseudo-element"), 3u);
  EXPECT_EQ(Count(report.refusals, L"## style rule"), 11u);
  EXPECT_EQ(Count(report.lines, L"#@#"), 331u);
  EXPECT_EQ(Count(report.parsed, L"#@#"), 331u);
  EXPECT_EQ(Count(report.lines, L"#?#"), 214u);
  EXPECT_EQ(Count(report.parsed, L"#?#"), 187u);
  EXPECT_EQ(Count(report.refusals, L"#?# regular expression text"), 21u);
  EXPECT_EQ(Count(report.refused_names, L"#?# :-abp-properties"), 6u);
  EXPECT_EQ(report.refusals.size(), 4u);
  // The keyed lookup files these under ids, classes and tags; the generic
  // ones are tried on every element.
  EXPECT_EQ(Count(report.keys, L"id"), 6066u);
  EXPECT_EQ(Count(report.keys, L"class"), 15201u);
  EXPECT_EQ(Count(report.keys, L"tag"), 1706u);
  EXPECT_EQ(Count(report.keys, L"none"), 793u);
}

TEST(CssSelectorLists, NamedListsReport) {
  const char* names = std::getenv("VELOXA_SELECTOR_LISTS");
  if (!names || !*names) GTEST_SKIP() << "VELOXA_SELECTOR_LISTS names no list";
  std::string list(names);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string path = list.substr(start, end - start);
    if (!path.empty()) Print(path, ReportOf(ReadBytes(platform::Utf8ToWide(path))));
    start = end + 1;
  }
}

}  // namespace
}  // namespace veloxa
