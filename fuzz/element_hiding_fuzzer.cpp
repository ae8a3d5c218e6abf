// One element-hiding line against a small fixed page: the line is stored in an
// engine, the tab's DOM traverser walks the page (twice: the second walk runs
// on its cache), and every element the walk reached must be hidden exactly
// when the engine's hiding lookup selects it.
//
// Input: the line (8-bit ANSI text) up to the first line end; the following
// lines give the id, class, style and "href" of one more element of the page.
//
// A line with a full selector is also asked of a second page (an element
// tree with its nodes, the second line of the input added to it as markup):
// the keyed lookup must hide exactly the elements that the line's selectors
// match, and a hiding exception of the line's selector text must switch it
// off everywhere, naming itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/dom_traverser.h"
#include "fake_dom.h"
#include "filter/css_selector.h"
#include "filter/filter_index.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "selector_tree.h"

namespace veloxa {
namespace {

using testing::FakeBrowser;
using testing::FakeElement;
using testing::FakeNode;

constexpr wchar_t kPageUrl[] = L"http://www.example.com/news/page.html";

class Switches : public BlockingSettings {
 public:
  bool IsPluginEnabled() override { return true; }
  bool IsWhiteListedDomain(const std::wstring&) override { return false; }
};

std::wstring Text(const std::wstring& text) {
  return text;
}

// The fixed page, with `extra` as the last element of its body.
void BuildPage(FakeBrowser* page, const std::vector<std::wstring>& extra) {
  page->location = kPageUrl;
  FakeNode* body = page->body;
  body->attributes[L"class"] = Text(L"home");
  FakeNode* header = body->Add(L"DIV", {{L"id", Text(L"header")}, {L"class", Text(L"top bar")}});
  header->Add(L"A", {{L"href", Text(L"http://ads.example.net/click?id=1")}})->Add(L"IMG");
  header->Add(L"IMG", {{L"src", Text(L"http://www.example.com/logo.png")},
                       {L"style", Text(L"width: 100px; height: 20px")}});
  FakeNode* main = body->Add(L"DIV", {{L"id", Text(L"ad")}, {L"class", Text(L"banner ad")}});
  main->Add(L"SPAN", {{L"class", Text(L"sponsored-text")}, {L"title", Text(L"Advertisement")}});
  FakeNode* table = body->Add(L"TABLE", {{L"width", Text(L"100%")}});
  FakeNode* row = table->Add(L"TR");
  row->Add(L"TD", {{L"class", Text(L"sponsor")}});
  row->Add(L"TD", {{L"style", Text(L"display: block; background: url(http://x/ad.gif)")}});
  body->Add(L"IFRAME", {{L"id", Text(L"google_ads_frame1")}, {L"name", Text(L"ad_frame")}});
  body->Add(L"OBJECT", {{L"type", Text(L"application/x-shockwave-flash")}});
  body->Add(L"P")->Add(L"B");
  std::map<std::wstring, AttributeValue> attributes;
  const wchar_t* names[] = {L"id", L"class", L"style", L"href"};
  for (size_t i = 0; i < extra.size() && i < std::size(names); ++i) {
    attributes[names[i]] = extra[i];
  }
  body->Add(L"DIV", std::move(attributes))->Add(L"EM");
}

// Checks every element the walk reached: those below a hidden one are not
// walked and not checked.
void CheckWalked(FakeNode& node, CPluginFilter& engine, const std::wstring& line) {
  const std::wstring tag = platform::AsciiLower(node.tag);
  FakeElement element(&node);
  const bool selected = engine.IsElementHidden(tag, element, GetDomain(kPageUrl), std::wstring(),
                                               GetPageHost(kPageUrl));
  const bool hidden = node.display == L"none";
  if (hidden != selected) {
    fuzz::Fail(hidden ? "element hidden that the lookup does not select"
                      : "element not hidden that the lookup selects",
               platform::WideToUtf8(line + L" on <" + tag + L">"));
  }
  if (hidden) return;
  for (const auto& child : node.children) CheckWalked(*child, engine, line);
}

// A node of the element tree as the hiding engine reads its facts.
class TreeFacts : public DomElement {
 public:
  explicit TreeFacts(const testing::TreeNode* node) : node_(node) {}
  std::wstring GetId() override { return Get(L"id").value_or(std::wstring()); }
  std::wstring GetClassName() override { return Get(L"class").value_or(std::wstring()); }
  std::wstring GetStyleText() override { return Get(L"style").value_or(std::wstring()); }
  AttributeValue GetAttribute(const std::wstring& name) override {
    const std::optional<std::wstring> value = Get(name);
    if (!value) return AttributeValue();
    return *value;
  }

 private:
  // As the tree's own adapter: the first name that is the same but for case.
  std::optional<std::wstring> Get(const std::wstring& name) const {
    const std::wstring wanted = platform::AsciiLower(name);
    for (const auto& [key, value] : node_->attributes) {
      if (platform::AsciiLower(key) == wanted) return value;
    }
    return std::nullopt;
  }
  const testing::TreeNode* node_;
};

constexpr wchar_t kTreePage[] =
    L"<div id=top class=\"wrap ad\"><p n=first>Sponsored text</p><a href=/x/ad.gif "
    L"data-ad=1 class=link>x</a><ul><li/><li class=ad/><li id=ad-3 title=Ad/></ul></div>"
    L"<section><span class=\"b c\"/><img src=http://ads.example/1.png/><b/></section>";

// The full-selector checks of `line` on the element tree.
void CheckTree(const std::wstring& line, const std::wstring& markup) {
  ParsedHide parsed;
  const filter_text::Text text = filter_text::ToText(line);
  if (!ParseHideLine(text, &parsed) || parsed.exception || parsed.complex.empty() ||
      !parsed.domains.empty() || !parsed.excluded_domains.empty()) {
    return;
  }
  const testing::SelectorTree tree(std::wstring(kTreePage) + markup);
  CPluginFilter engine;
  engine.AddHideFilter(line, L"fuzz.txt");
  CPluginFilter excepted;
  excepted.AddHideFilter(line, L"fuzz.txt");
  const std::wstring exception = L"#@#" + filter_text::ToWide(parsed.selector_text);
  excepted.AddHideFilter(exception, L"fuzz.txt");
  for (const testing::TreeNode* node : tree.Elements()) {
    const std::unique_ptr<SelectorElement> adapted = tree.Adapt(node);
    const bool selected = MatchesAny(parsed.complex, *adapted);
    const std::wstring tag = platform::AsciiLower(node->tag);
    TreeFacts facts(node);
    HideRequest request;
    request.tag = tag;
    request.element = &facts;
    request.node = adapted.get();
    request.page_domain = L"example.com";
    const HideResult result = engine.MatchHide(request);
    const std::wstring where = line + L" on <" + tag + L">";
    if (result.hidden != selected) {
      fuzz::Fail(selected ? "element the selectors match not hidden"
                          : "element hidden that the selectors do not match",
                 platform::WideToUtf8(where));
    }
    const HideResult off = excepted.MatchHide(request);
    if (off.hidden || off.exception != (selected ? exception : std::wstring())) {
      fuzz::Fail("hiding exception not applied or not named", platform::WideToUtf8(where));
    }
  }
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  fuzz::ScratchFolder();
  const std::wstring input =
      platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start <= input.size() && lines.size() < 5) {
    size_t end = input.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::wstring line = lines.front();
  lines.erase(lines.begin());

  auto engine = std::make_unique<CPluginFilter>();
  engine->AddHideFilter(line, L"fuzz.txt");
  CPluginFilter* filter = engine.get();
  CPluginFilterManager manager;
  Switches switches;
  manager.SetBlockingSettings(&switches);
  manager.SetFilter(std::move(engine));

  FakeBrowser page;
  BuildPage(&page, lines);
  CPluginDomTraverser traverser(nullptr, &switches, &manager);
  traverser.SetPageUrl(kPageUrl);
  traverser.SetPageDomain(GetDomain(kPageUrl));
  traverser.TraverseDocument(page, true, L"");
  CheckWalked(*page.body, *filter, line);
  // The second walk answers from the cache and changes nothing.
  traverser.TraverseDocument(page, true, L"");
  CheckWalked(*page.body, *filter, line);
  CheckTree(line, lines.empty() ? std::wstring() : lines.front());
  return 0;
}
