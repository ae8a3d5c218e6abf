#include <gtest/gtest.h>

#include <map>

#include "filter/plugin_filter.h"

namespace veloxa {
namespace {

// An element with fixed answers.
class FakeElement : public DomElement {
 public:
  FakeElement(std::wstring id, std::wstring class_name, std::wstring style = std::wstring(),
              std::map<std::wstring, AttributeValue> attributes = {})
      : id_(std::move(id)),
        class_name_(std::move(class_name)),
        style_(std::move(style)),
        attributes_(std::move(attributes)) {}

  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return class_name_; }
  std::wstring GetStyleText() override { return style_; }
  AttributeValue GetAttribute(const std::wstring& name) override {
    const auto found = attributes_.find(name);
    return found == attributes_.end() ? AttributeValue() : found->second;
  }

 private:
  std::wstring id_;
  std::wstring class_name_;
  std::wstring style_;
  std::map<std::wstring, AttributeValue> attributes_;
};

struct HideCase {
  const wchar_t* tag;
  FakeElement element;
  const wchar_t* page_domain;
  bool hidden;
};

class HideTest : public testing::Test {
 protected:
  void Load(const wchar_t* list) { engine_.ParseFilterText(list, L"test.txt"); }

  void ExpectHidden(std::vector<HideCase> cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      HideCase& c = cases[i];
      SCOPED_TRACE(::testing::Message()
                   << "case " << i << ": <" << std::wstring(c.tag) << " id=" << c.element.GetId()
                   << " class=" << c.element.GetClassName() << "> on "
                   << std::wstring(c.page_domain));
      EXPECT_EQ(engine_.IsElementHidden(c.tag, c.element, c.page_domain), c.hidden);
    }
  }

  CPluginFilter engine_;
};

TEST_F(HideTest, ClassIdAndTag) {
  Load(L"##.ad\n##div#banner\n###top\n##marquee\n");
  ExpectHidden({
      {L"span", {L"", L"ad"}, L"example.com", true},
      {L"span", {L"", L"x ad"}, L"example.com", true},
      {L"span", {L"", L"x\tad\r\nz"}, L"example.com", true},
      {L"span", {L"", L"adx"}, L"example.com", false},
      {L"div", {L"banner", L""}, L"example.com", true},
      {L"span", {L"banner", L""}, L"example.com", false},
      {L"span", {L"top", L""}, L"", true},
      {L"marquee", {L"", L""}, L"", true},
      {L"div", {L"", L""}, L"", false},
  });
}

TEST_F(HideTest, DomainBoundFiltersApplyToTheDomainAndItsSubdomains) {
  Load(L"example.com##.ad\nEXAMPLE.ORG,,example.net##div.x\n");
  ExpectHidden({
      {L"div", {L"", L"ad"}, L"example.com", true},
      {L"div", {L"", L"ad"}, L"shop.example.com", true},
      {L"div", {L"", L"ad"}, L"a.b.shop.example.com", true},
      {L"div", {L"", L"ad"}, L"example.org", false},
      {L"div", {L"", L"ad"}, L"com", false},
      {L"div", {L"", L"ad"}, L"", false},
      {L"div", {L"", L"y x"}, L"example.org", true},
      {L"div", {L"", L"x"}, L"example.net", true},
      {L"span", {L"", L"x"}, L"example.net", false},
      // A class list without a space is compared whole.
      {L"div", {L"", L"y\tx"}, L"example.net", false},
  });
}

TEST_F(HideTest, ExcludedDomains) {
  Load(L"~example.com##.ad\n~a.com,~b.com##div\n");
  ExpectHidden({
      {L"div", {L"", L"ad"}, L"example.org", true},
      {L"span", {L"", L"ad"}, L"example.com", false},
      {L"span", {L"", L"ad"}, L"www.example.com", false},
      {L"span", {L"", L"ad"}, L"shop.example.com", false},
      {L"div", {L"", L""}, L"b.com", false},
      {L"div", {L"", L""}, L"c.com", true},
  });
}

TEST_F(HideTest, AttributeSelectors) {
  Load(
      L"##a[href^=http://ads.]\n##img[src$=.gif]\n##div[style=display: block;]\n"
      L"##span[title*=\"sponsored\"]\n##p[width=300]\n##td[height=4294967295]\n"
      L"##li[data-ad]\n");
  using Attributes = std::map<std::wstring, AttributeValue>;
  ExpectHidden({
      {L"a", {L"", L"", L"", Attributes{{L"href", std::wstring(L"http://ads.x.com/")}}}, L"", true},
      {L"a", {L"", L"", L"", Attributes{{L"href", std::wstring(L"http://x.com/")}}}, L"", false},
      {L"a", {L"", L"", L"", Attributes{}}, L"", false},
      {L"img", {L"", L"", L"", Attributes{{L"src", std::wstring(L"/1.gif")}}}, L"", true},
      {L"img", {L"", L"", L"", Attributes{{L"src", std::wstring(L"/1.GIF")}}}, L"", false},
      // The inline style is lower-cased and ";" is appended before comparing.
      {L"div", {L"", L"", L"DISPLAY: Block"}, L"", true},
      {L"div", {L"", L"", L"display: block;"}, L"", false},
      {L"span",
       {L"", L"", L"", Attributes{{L"title", std::wstring(L"a sponsored link")}}},
       L"",
       true},
      // Integers are compared as the unsigned decimal text of their 32 bits.
      {L"p", {L"", L"", L"", Attributes{{L"width", int32_t{300}}}}, L"", true},
      {L"td", {L"", L"", L"", Attributes{{L"height", int32_t{-1}}}}, L"", true},
      // "[data-ad]" requires a value; an element without it is not hidden.
      {L"li", {L"", L"", L"", Attributes{{L"data-ad", std::wstring(L"1")}}}, L"", true},
      {L"li", {L"", L"", L"", Attributes{}}, L"", false},
  });
}

TEST_F(HideTest, FiltersWithoutTagIdOrClassApplyToEveryTag) {
  Load(L"##[data-ad-slot]\nexample.com##*[title=ad]\n");
  using Attributes = std::map<std::wstring, AttributeValue>;
  ExpectHidden({
      {L"div", {L"", L"", L"", Attributes{{L"data-ad-slot", std::wstring(L"7")}}}, L"", true},
      {L"section",
       {L"", L"", L"", Attributes{{L"title", std::wstring(L"ad")}}},
       L"example.com",
       true},
      {L"section",
       {L"", L"", L"", Attributes{{L"title", std::wstring(L"news")}}},
       L"example.com",
       false},
      {L"div", {L"", L""}, L"", false},
  });
}

TEST_F(HideTest, OlderSyntax) {
  Load(L"#div(id=ad)\nexample.com#span(class=x)(title=y)\n#p(id=a)(class=b)\n");
  using Attributes = std::map<std::wstring, AttributeValue>;
  ExpectHidden({
      {L"div", {L"ad", L""}, L"any.org", true},
      {L"span", {L"ad", L""}, L"any.org", false},
      {L"span", {L"", L"x", L"", Attributes{{L"title", std::wstring(L"y")}}}, L"example.com", true},
      {L"span",
       {L"", L"x", L"", Attributes{{L"title", std::wstring(L"y")}}},
       L"example.org",
       false},
      {L"span", {L"", L"x"}, L"example.com", false},
      // Both named: the filter is kept under its id; the class plays no part.
      {L"p", {L"a", L""}, L"", true},
      {L"p", {L"", L"b"}, L"", false},
  });
}

// Regression: a later global filter under the same (tag, class) key used to
// replace the earlier one, so of EasyList's many "##div[...]" lines only the
// last took effect.
TEST_F(HideTest, GlobalFiltersWithTheSameKeyAllApply) {
  Load(
      L"##div.ad[title=one]\n##div.ad[title=two]\n##[title=one]\n##[title=two]\n"
      L"example.com##div.x[title=one]\n"
      L"example.com##div.x[title=two]\n");
  using Attributes = std::map<std::wstring, AttributeValue>;
  ExpectHidden({
      {L"div", {L"", L"ad", L"", Attributes{{L"title", std::wstring(L"one")}}}, L"", true},
      {L"div", {L"", L"ad", L"", Attributes{{L"title", std::wstring(L"two")}}}, L"", true},
      {L"div", {L"", L"ad", L"", Attributes{{L"title", std::wstring(L"three")}}}, L"", false},
      {L"span", {L"", L"", L"", Attributes{{L"title", std::wstring(L"one")}}}, L"", true},
      {L"span", {L"", L"", L"", Attributes{{L"title", std::wstring(L"two")}}}, L"", true},
      {L"span", {L"", L"", L"", Attributes{{L"title", std::wstring(L"three")}}}, L"", false},
      {L"div",
       {L"", L"x", L"", Attributes{{L"title", std::wstring(L"one")}}},
       L"example.com",
       true},
      {L"div",
       {L"", L"x", L"", Attributes{{L"title", std::wstring(L"two")}}},
       L"example.com",
       true},
  });
  const FilterCounts counts = engine_.GetCounts();
  EXPECT_EQ(counts.hide_class, 1u);  // keys, not filters
  EXPECT_EQ(counts.hide_tag, 1u);
  EXPECT_EQ(counts.hide_domain_filters, 2u);
}

TEST(HideParseTest, DropsUnusableLines) {
  const wchar_t* kDropped[] = {
      L"#",
      L"example.com#",
      L"example.com##",
      L"##*div",
      L"#.ad",  // older syntax must continue with "("
      L"example.com,~shop.example.com##.ad",
      L"~a.com,,~b.com##.ad",
      L"example.com#@#.ad",
      L"example.com#?#.ad:-abp-has(.x)",
      L"##+js(noeval)",
      L"##div[title=x] > span",
      L"##div[title=x",
      L"##div:x[title=y]z",
      L"##[=x]",
      L"##div[]",
  };
  for (const wchar_t* line : kDropped) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(line)));
    EXPECT_FALSE(CPluginFilter::ParseHideFilter(line, L"f.txt", nullptr).has_value());
  }
}

TEST(HideParseTest, ReadsSelectors) {
  std::vector<std::wstring> domains;
  std::optional<CFilterElementHide> filter = CPluginFilter::ParseHideFilter(
      L"A.com,b.COM##DIV#a.b[style=X:Y][href$=\"q\"]", L"f.txt", &domains);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(domains, (std::vector<std::wstring>{L"a.com", L"b.com"}));
  EXPECT_EQ(filter->tag, L"div");
  EXPECT_EQ(filter->id, L"a.b");
  ASSERT_EQ(filter->attribute_selectors.size(), 2u);
  EXPECT_TRUE(filter->attribute_selectors[0].is_style);
  EXPECT_TRUE(filter->attribute_selectors[0].equals);
  EXPECT_EQ(filter->attribute_selectors[0].value, L"x:y");
  EXPECT_TRUE(filter->attribute_selectors[1].ends_with);
  EXPECT_EQ(filter->attribute_selectors[1].name, L"href");
  EXPECT_EQ(filter->attribute_selectors[1].value, L"q");

  // Characters other than ".", "#", "[" and "(" belong to the tag: such
  // filters are kept and never match.
  filter = CPluginFilter::ParseHideFilter(L"##div:first-child", L"f.txt", &domains);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->tag, L"div:first-child");
  EXPECT_TRUE(domains.empty());
}

TEST(IsElementMatchTest, ExclusionsThenAllConditions) {
  CFilterElementHide filter;
  filter.excluded_domains = {L"example.com"};
  CFilterElementHideAttrSelector selector;
  selector.contains = true;
  selector.name = L"src";
  selector.value = L"/ads/";
  filter.attribute_selectors.push_back(selector);
  FakeElement element(L"", L"", L"", {{L"src", std::wstring(L"http://x.com/ads/1.gif")}});
  EXPECT_TRUE(CPluginFilter::IsElementMatch(filter, element, L"other.com"));
  EXPECT_FALSE(CPluginFilter::IsElementMatch(filter, element, L"example.com"));
  EXPECT_FALSE(CPluginFilter::IsElementMatch(filter, element, L"a.example.com"));
  FakeElement plain(L"", L"", L"", {{L"src", std::wstring(L"http://x.com/1.gif")}});
  EXPECT_FALSE(CPluginFilter::IsElementMatch(filter, plain, L"other.com"));
}

}  // namespace
}  // namespace veloxa
