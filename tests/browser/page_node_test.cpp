// The page as the selector matcher sees it during a walk: a walker that runs
// selectors on every element it visits shows that ancestors, siblings,
// children and text reach the matcher through the walk's nodes, and that the
// browser is asked no more than the selectors need.
#include "browser/page_node.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "browser/dom_traverser_base.h"
#include "fake_dom.h"
#include "filter/css_selector.h"

namespace veloxa {
namespace {

using testing::FakeBrowser;
using testing::FakeNode;

// Runs one selector list on each element the walk visits and keeps the ids
// of those it matches.
class SelectorWalker : public CPluginDomTraverserBase<CPluginDomTraverserCache> {
 public:
  explicit SelectorWalker(const std::wstring& selector)
      : CPluginDomTraverserBase(nullptr, nullptr), parse_(ParseSelectorList(selector)) {}

  bool parsed() const { return parse_.ok(); }
  std::set<std::wstring> matched;

 protected:
  bool OnElement(PageNode& node, const std::wstring& /*tag*/, CPluginDomTraverserCache& /*record*/,
                 const std::wstring& /*indent*/) override {
    const PageNodeElement view(node);
    if (MatchesAny(parse_.selectors, view)) matched.insert(view.Id());
    return true;
  }

 private:
  SelectorParse parse_;
};

std::map<std::wstring, AttributeValue> Named(const wchar_t* id, const wchar_t* class_name = L"") {
  std::map<std::wstring, AttributeValue> attributes{{L"id", std::wstring(id)}};
  if (*class_name) attributes[L"class"] = std::wstring(class_name);
  return attributes;
}

// body#body
//   div#main.page
//     div#nav.menu > a#home
//     div#ad1.ad "Sponsored offer" > span#label "Sponsored"
//     p#story "Story"
//     div#ad2.ad > img#pic
//   div#side > ul#list > li#first, li#second.ad, li#third
class PageNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.body->attributes = Named(L"body");
    FakeNode* main = page_.body->Add(L"DIV", Named(L"main", L"page"));
    main->Add(L"DIV", Named(L"nav", L"menu"))->Add(L"A", Named(L"home"));
    FakeNode* ad1 = main->Add(L"DIV", Named(L"ad1", L"ad"));
    ad1->text = L"Sponsored offer";
    ad1->Add(L"SPAN", Named(L"label"))->text = L"Sponsored";
    main->Add(L"P", Named(L"story"))->text = L"Story";
    main->Add(L"DIV", Named(L"ad2", L"ad"))->Add(L"IMG", Named(L"pic"));
    FakeNode* list = page_.body->Add(L"DIV", Named(L"side"))->Add(L"UL", Named(L"list"));
    list->Add(L"LI", Named(L"first"));
    list->Add(L"LI", Named(L"second", L"ad"));
    list->Add(L"LI", Named(L"third"));
  }

  std::set<std::wstring> Walk(const wchar_t* selector) {
    SelectorWalker walker(selector);
    EXPECT_TRUE(walker.parsed()) << "selector " << ::testing::PrintToString(selector);
    walker.TraverseDocument(page_, true, L"");
    return walker.matched;
  }

  FakeBrowser page_;
};

TEST_F(PageNodeTest, SelectorsSeeThePageAroundTheVisitedElement) {
  struct Case {
    const wchar_t* selector;
    std::set<std::wstring> matched;
  };
  const Case kCases[] = {
      // The path down from the document element.
      {L"html > body", {L"body"}},
      {L"body > div", {L"main", L"side"}},
      {L"#main > .ad", {L"ad1", L"ad2"}},
      {L".page .ad", {L"ad1", L"ad2"}},
      {L"#side > ul > li.ad", {L"second"}},
      {L"div:not(.ad) > a", {L"home"}},
      {L"html div#main", {L"main"}},
      // Siblings, from the children list the walk iterates.
      {L".menu + .ad", {L"ad1"}},
      {L".menu ~ .ad", {L"ad1", L"ad2"}},
      {L"#story + .ad", {L"ad2"}},
      {L".ad + p", {L"story"}},
      {L"li:first-child", {L"first"}},
      {L"li:last-child", {L"third"}},
      {L"li:nth-child(2)", {L"second"}},
      {L"div:only-child", {}},
      {L"ul:only-child", {L"list"}},
      // Children, read on demand.
      {L"div:has(> img)", {L"ad2"}},
      {L"div:has(span)", {L"main", L"ad1"}},
      {L"div:has(> .menu + .ad)", {L"main"}},
      {L"ul:has(> li.ad:nth-child(2))", {L"list"}},
      {L"li:empty", {L"first", L"second", L"third"}},
      {L"div:empty", {}},
      // Text, through the element's innerText.
      {L"div:has-text(Sponsored)", {L"main", L"ad1"}},
      {L"span:has-text(offer)", {}},
      {L"p:-abp-contains(Story)", {L"story"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.selector)));
    EXPECT_EQ(Walk(c.selector), c.matched);
  }
}

// The body's neighbours are found among the document element's children when
// a selector asks for them.
TEST_F(PageNodeTest, BodyStandsInItsPlaceUnderTheDocumentElement) {
  page_.html.children.insert(page_.html.children.begin(), std::make_unique<FakeNode>());
  page_.html.children.front()->tag = L"HEAD";
  EXPECT_EQ(Walk(L"head + body"), std::set<std::wstring>{L"body"});
  EXPECT_EQ(Walk(L"body:first-child"), std::set<std::wstring>{});
  EXPECT_EQ(Walk(L"body:last-child"), std::set<std::wstring>{L"body"});
  EXPECT_EQ(Walk(L"html:has(> head) > body"), std::set<std::wstring>{L"body"});
}

// The browser is asked once for what the walk and the selectors share: an
// element's tag and its children list, whoever reads them first. A compound
// selector reads nothing beyond the element.
TEST_F(PageNodeTest, TheBrowserIsAskedOnlyWhatTheSelectorsNeed) {
  struct Case {
    const wchar_t* selector;
  };
  const Case kCases[] = {{L".ad"}, {L"div:has(> img)"}, {L"li:nth-child(2)"}, {L".page .ad"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.selector)));
    page_.html.ForEach([](FakeNode& node) { node.visits = node.children_reads = 0; });
    Walk(c.selector);
    page_.body->ForEach([&](FakeNode& node) {
      SCOPED_TRACE(node.String(L"id"));
      EXPECT_LE(node.children_reads, 1);
      EXPECT_EQ(node.visits, 1);
    });
  }
  // A compound selector never reads the document element.
  page_.html.visits = page_.html.children_reads = 0;
  Walk(L".ad");
  EXPECT_EQ(page_.html.visits, 0);
  EXPECT_EQ(page_.html.children_reads, 0);
}

}  // namespace
}  // namespace veloxa
