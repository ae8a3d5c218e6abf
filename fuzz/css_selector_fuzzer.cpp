// One selector text against a small page: it parses or is refused with a
// reason, and every complex selector of a parsed list is matched on every
// element of the page. An element a selector matches must carry the
// selector's subject key (the keyed lookup would not find it otherwise).
//
// Input (UTF-8): the selector text up to the first line end; the rest, when
// present, is the page in the compact form of tests/filter/selector_tree.h,
// else a fixed page is used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/css_selector.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "selector_tree.h"

namespace veloxa {
namespace {

constexpr wchar_t kPage[] =
    L"<html><body class=page><div id=top class='ad box' data-x='Hello World' lang=en-US>"
    L"<p>first <b>bold</b></p><p class=ad>second</p><span></span><p id=123>third</p></div>"
    L"<ul><li>1</li><li class=x>2</li><li>3</li><li class='x y'>4</li><li>5</li></ul>"
    L"<AD-SLOT></AD-SLOT><section><div><a href='http://ads.example.com/x.gif'>ad</a></div>"
    L"<em/></section></body></html>";

bool HasClass(std::wstring_view classes, std::wstring_view name) {
  size_t pos = 0;
  while (pos < classes.size()) {
    const size_t end = std::min(classes.size(), classes.find_first_of(L" \t\r\n\f", pos));
    if (classes.substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

bool SameTag(std::wstring tag, const std::wstring& lower) {
  for (wchar_t& c : tag) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return tag == lower;
}

void CheckKey(const SubjectKey& key, const SelectorElement& element, const std::string& input) {
  switch (key.kind) {
    case SubjectKey::Kind::kId:
      fuzz::Check(element.Id() == key.value, "matched element lacks the id key", input);
      break;
    case SubjectKey::Kind::kClass:
      fuzz::Check(HasClass(element.ClassName(), key.value), "matched element lacks the class key",
                  input);
      break;
    case SubjectKey::Kind::kTag:
      fuzz::Check(SameTag(element.TagName(), key.value), "matched element lacks the tag key",
                  input);
      break;
    case SubjectKey::Kind::kNone:
      break;
  }
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::wstring text = platform::Utf8ToWide(input);
  const size_t line_end = std::min(text.size(), text.find_first_of(L"\r\n"));
  const std::wstring selector = text.substr(0, line_end);
  const std::wstring page = line_end < text.size() ? text.substr(line_end + 1) : kPage;

  const SelectorParse parse = ParseSelectorList(selector);
  fuzz::Check(parse.ok() != parse.selectors.empty(), "a parse is either selectors or a refusal",
              input);
  if (!parse.ok()) return 0;
  const testing::SelectorTree tree(page);
  for (const testing::TreeNode* node : tree.Elements()) {
    const auto element = tree.Adapt(node);
    const size_t before = tree.steps();
    for (const ComplexSelector& complex : parse.selectors) {
      if (complex.Matches(*element)) CheckKey(complex.Key(), *element, input);
    }
    fuzz::Check(tree.steps() - before <= parse.selectors.size() * (kMatchStepBudget + 8),
                "a match ran over its step budget", input);
  }
  return 0;
}
