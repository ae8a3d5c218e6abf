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

// An element that counts what is read of it.
class CountingElement : public FakeElement {
 public:
  using FakeElement::FakeElement;
  std::wstring GetId() override {
    ++reads[L"(id)"];
    return FakeElement::GetId();
  }
  std::wstring GetClassName() override {
    ++reads[L"(class)"];
    return FakeElement::GetClassName();
  }
  std::wstring GetStyleText() override {
    ++reads[L"(style)"];
    return FakeElement::GetStyleText();
  }
  AttributeValue GetAttribute(const std::wstring& name) override {
    ++reads[name];
    return FakeElement::GetAttribute(name);
  }

  std::map<std::wstring, int> reads;
};

// Each generic "[href...]" rule read the element's href again: a list's
// hundreds of them cost hundreds of browser calls per element.
TEST_F(HideTest, ElementFactsAreReadOncePerQuestion) {
  Load(
      L"##a[href^=http://ads.]\n##a[href*=/banner/]\n##[href$=.exe]\n##[href*=track]\n"
      L"##a[title=ad][href*=x]\n##a[style=color: red;]\n##[style*=width: 468px]\n"
      L"##a[id^=ad-]\n##[class*=sponsor]\n##a[data-n=7]\n##[data-n=8]\n##[rel=nofollow]\n"
      L"example.com##a[href*=promo]\n");
  using Attributes = std::map<std::wstring, AttributeValue>;
  struct Case {
    const wchar_t* tag;
    Attributes attributes;
    bool hidden;
  } kCases[] = {
      {L"a", Attributes{{L"href", std::wstring(L"http://news.com/1")}, {L"data-n", int32_t{9}}},
       false},
      {L"a", Attributes{{L"title", std::wstring(L"ad")}}, false},
      {L"div", Attributes{}, false},
      {L"a", Attributes{{L"href", std::wstring(L"http://news.com/promo")}}, true},
      {L"a", Attributes{{L"href", std::wstring(L"http://x.com/")}, {L"data-n", int32_t{8}}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "<" << std::wstring(c.tag) << ">, " << c.attributes.size() << " attributes");
    CountingElement element(L"e1", L"item", L"Color: Blue", c.attributes);
    EXPECT_EQ(engine_.IsElementHidden(c.tag, element, L"example.com"), c.hidden);
    EXPECT_FALSE(element.reads.empty());
    for (const auto& [name, count] : element.reads) {
      EXPECT_EQ(count, 1) << std::string(name.begin(), name.end());
    }
  }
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

// Page domains lose "www." (GetDomain), so filters bound to a "www." name
// used to hide nothing anywhere. They now apply to the pages of that host
// (and its subdomains) when the page's host is given.
TEST_F(HideTest, FiltersNamingWwwHostApplyToThatHost) {
  Load(
      L"www.example.com##.ad\nwww1.shop.example##.ad\n~www.example.org##.promo\n"
      L"example.net##.ad\n");
  struct Case {
    const wchar_t* page_domain;
    const wchar_t* page_host;
    const wchar_t* class_name;
    bool hidden;
  };
  const Case kCases[] = {
      {L"example.com", L"www.example.com", L"ad", true},
      {L"example.com", L"WWW.EXAMPLE.COM", L"ad", true},
      {L"a.example.com", L"a.www.example.com", L"ad", true},
      {L"example.com", L"example.com", L"ad", false},
      {L"shop.example.com", L"shop.example.com", L"ad", false},
      {L"example.com", L"", L"ad", false},  // host unknown
      {L"example.com", L"www.example.com", L"other", false},
      {L"shop.example", L"www1.shop.example", L"ad", true},
      {L"shop.example", L"www.shop.example", L"ad", false},
      // "~www.example.org" excludes that host's pages only.
      {L"example.org", L"www.example.org", L"promo", false},
      {L"example.org", L"example.org", L"promo", true},
      {L"x.org", L"www.x.org", L"promo", true},
      // Filters without "www." are unchanged.
      {L"example.net", L"www.example.net", L"ad", true},
      {L"example.net", L"", L"ad", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "page " << std::wstring(c.page_host) << " ("
                                      << std::wstring(c.page_domain) << ")");
    FakeElement element(L"", c.class_name);
    EXPECT_EQ(engine_.IsElementHidden(L"div", element, c.page_domain, L"", c.page_host), c.hidden);
    EXPECT_EQ(
        engine_.FindElementHideFilter(L"div", element, c.page_domain, c.page_host).has_value(),
        c.hidden);
  }
}

TEST_F(HideTest, FindElementHideFilterNamesTheDecidingLine) {
  engine_.ParseFilterText(L"##.ad\n##div.ad[title=x]\n###top\n##marquee\n", L"first.txt");
  engine_.ParseFilterText(
      L"example.com##div.ad\nwww.example.com##.ad\n##div[title=x]\n~example.com##span.ad\n",
      L"second.txt");
  using Attributes = std::map<std::wstring, AttributeValue>;
  struct Case {
    const wchar_t* tag;
    FakeElement element;
    const wchar_t* page_domain;
    const wchar_t* page_host;
    const wchar_t* line;  // empty: not hidden
    const wchar_t* file;
  };
  Case cases[] = {
      // Filters bound to the page's names come first: its host's "www."
      // names, then its domain and parents.
      {L"div",
       {L"", L"ad"},
       L"example.com",
       L"www.example.com",
       L"www.example.com##.ad",
       L"second.txt"},
      {L"div", {L"", L"ad"}, L"example.com", L"example.com", L"example.com##div.ad", L"second.txt"},
      {L"div", {L"", L"ad"}, L"shop.example.com", L"", L"example.com##div.ad", L"second.txt"},
      {L"span", {L"", L"ad"}, L"example.com", L"", L"##.ad", L"first.txt"},
      // Then the id store, the class store (tag, then any tag), the tag store.
      {L"p", {L"top", L"ad"}, L"", L"", L"###top", L"first.txt"},
      {L"div",
       {L"", L"ad", L"", Attributes{{L"title", std::wstring(L"x")}}},
       L"",
       L"",
       L"##div.ad[title=x]",
       L"first.txt"},
      {L"div", {L"", L"ad"}, L"", L"", L"##.ad", L"first.txt"},
      {L"div",
       {L"", L"", L"", Attributes{{L"title", std::wstring(L"x")}}},
       L"",
       L"",
       L"##div[title=x]",
       L"second.txt"},
      {L"span", {L"", L"ad"}, L"other.org", L"", L"~example.com##span.ad", L"second.txt"},
      {L"marquee", {L"", L""}, L"", L"", L"##marquee", L"first.txt"},
      {L"div", {L"", L"news"}, L"example.com", L"www.example.com", L"", L""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "<" << std::wstring(c.tag) << " id=" << c.element.GetId()
                 << " class=" << c.element.GetClassName() << "> on " << std::wstring(c.page_host)
                 << " (" << std::wstring(c.page_domain) << ")");
    const std::optional<CFilterElementHide> found =
        engine_.FindElementHideFilter(c.tag, c.element, c.page_domain, c.page_host);
    EXPECT_EQ(found.has_value(), *c.line != L'\0');
    EXPECT_EQ(engine_.IsElementHidden(c.tag, c.element, c.page_domain, L"", c.page_host),
              found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->text, c.line);
    EXPECT_EQ(found->file_name, c.file);
  }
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
