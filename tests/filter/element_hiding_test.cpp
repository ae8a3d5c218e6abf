/*
 * Checks how hiding lines are read and which elements a CPluginFilter then hides. Lines are loaded
 * first and the engine is asked afterwards, in one of two ways. Simple filters are asked about
 * through IsElementHidden and FindElementHideFilter with a FakeElement, which knows nothing of a
 * page. Full selectors and exceptions go through HiddenOn, which puts every element of a
 * SelectorTree to MatchHide and joins the labels of the hidden ones into one string. The parse
 * tests need no engine: they look at the fields or the drop reason of a single line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_files.h"
#include "filter/filter_index.h"
#include "filter/plugin_filter.h"
#include "platform/text.h"
#include "selector_tree.h"

namespace veloxa {
namespace {

// An element with fixed answers.
class FakeElement : public DomElement {
 public:
  // Not explicit and with defaults, so that a table row can write an element as {L"", L"ad"}: the
  // id first, then the class, the style text and the attributes.
  FakeElement(std::wstring id, std::wstring class_name, std::wstring style = std::wstring(),
              std::map<std::wstring, AttributeValue> attributes = {})
      : id_(std::move(id)),
        class_name_(std::move(class_name)),
        style_(std::move(style)),
        attributes_(std::move(attributes)) {}

  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return class_name_; }
  std::wstring GetStyleText() override { return style_; }
  // An attribute that is not in the map is answered with a default-made AttributeValue, which
  // stands for "absent". Values may be strings or 32-bit integers.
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

// Each row owns its element. The getters of DomElement are not const, so rows are visited through
// a mutable reference.
struct HideCase {
  const wchar_t* tag;
  FakeElement element;
  const wchar_t* page_domain;
  bool hidden;
};

// GoogleTest makes a new fixture for each test, so every test starts with an empty engine and no
// filters are carried over.
class HideTest : public ::testing::Test {
 protected:
  // All lines get the same file name. Tests that care which list a filter came from call
  // ParseFilterText themselves.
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

// Class names are compared as whole words between blanks, tabs and line breaks: "x\tad\r\nz"
// contains "ad", but "adx" does not. A tag in front of an id or class must match too, so
// "##div#banner" leaves a span with that id visible.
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

// A filter for example.com is found from a.b.shop.example.com by way of the parent names, but
// never the other way round: a page on "com" is not below example.com. Names are compared in lower
// case, and the empty name between the two commas is skipped without losing the line.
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

// Exclusions alone leave a filter valid everywhere else. The rows on example.com use a span
// because "~a.com,~b.com##div" hides every div there, which would cover up whether the exclusion
// of ".ad" works.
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

// Values respect case, so "/1.GIF" does not end with ".gif". For the style, "DISPLAY: Block"
// becomes "display: block;" and equals the filter's value, while "display: block;" becomes
// "display: block;;" and does not. The integer -1 reads as 4294967295, the value in the "td" line.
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
  // The counting getters add one under a name in parentheses before they answer. Such a key cannot
  // clash with an attribute, so a read of the attribute "id" is counted apart from GetId.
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
  // The lines ask for the same facts from different places: under a tag, without a tag and bound
  // to example.com. One question passes through several of these groups, and a value read in one
  // must be reused in the next.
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
  // The fourth row is hidden by the example.com line, as its href contains "promo", and the fifth
  // by "[data-n=8]", which needs no tag. The second has the right title but no href, so
  // "a[title=ad][href*=x]" fails on its other condition.
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "<" << std::wstring(c.tag) << ">, " << c.attributes.size() << " attributes");
    // A new element for each row starts the counts at zero; they cover a single question.
    CountingElement element(L"e1", L"item", L"Color: Blue", c.attributes);
    EXPECT_EQ(engine_.IsElementHidden(c.tag, element, L"example.com"), c.hidden);
    // Without any read the loop below would have nothing to check and the row would pass for the
    // wrong reason.
    EXPECT_FALSE(element.reads.empty());
    for (const auto& [name, count] : element.reads) {
      EXPECT_EQ(count, 1) << std::string(name.begin(), name.end());
    }
  }
}

// A filter may name no tag at all or "*"; both apply to any tag, with or without a domain. The
// last row has no attributes, which shows that the filters still check their conditions and do not
// hide everything.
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

// "#div(id=ad)" means the same as "##div#ad", and each further pair of parentheses adds a
// condition: the span with class x but no title stays visible on example.com.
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
  // Each pair of lines differs only in the attribute value, so both filters of a pair share their
  // key. The value "three" fits neither and shows that the key alone does not hide an element.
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
  // The two "div.ad" lines share one class key and the two "[title]" lines one attribute key, so
  // each count is 1 for two filters. The filters bound to a domain are counted one by one, which
  // gives 2.
  const FilterCounts counts = engine_.GetCounts();
  EXPECT_EQ(counts.hide_class, 1u);  // keys, not filters
  EXPECT_EQ(counts.hide_attribute, 1u);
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
    // Both questions must agree: one says whether the element is hidden, the other returns the
    // filter that hides it.
    EXPECT_EQ(
        engine_.FindElementHideFilter(L"div", element, c.page_domain, c.page_host).has_value(),
        c.hidden);
  }
}

TEST_F(HideTest, FindElementHideFilterNamesTheDecidingLine) {
  // Two lists go into the same engine under different names, so that the result can also tell
  // which list the deciding line came from.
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
    // An empty `line` marks a row where no filter may be found.
    EXPECT_EQ(found.has_value(), *c.line != L'\0');
    EXPECT_EQ(engine_.IsElementHidden(c.tag, c.element, c.page_domain, L"", c.page_host),
              found.has_value());
    // Without a filter there is no text or file name to compare; the check above has already
    // judged the row.
    if (!found) continue;
    EXPECT_EQ(found->text, c.line);
    EXPECT_EQ(found->file_name, c.file);
  }
}

// "*" must stand alone and cannot run into a tag, and text after the closing bracket spoils the
// line. An empty name among exclusions drops the line, unlike "EXAMPLE.ORG,,example.net" above,
// where the names bind the filter.
TEST(HideParseTest, DropsUnusableLines) {
  const wchar_t* kDropped[] = {
      L"#",
      L"example.com#",
      L"example.com##",
      L"##*div",
      L"#.ad",  // older syntax must continue with "("
      L"~a.com,,~b.com##.ad",
      L"##+js(noeval)",
      L"##div[title=x",
      L"##div:x[title=y]z",
      L"##[=x]",
      L"##div[]",
  };
  for (const wchar_t* line : kDropped) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(line)));
    // The domain list is optional: with nullptr the line is only judged and its domains are not
    // handed out.
    EXPECT_FALSE(CPluginFilter::ParseHideFilter(line, L"f.txt", nullptr).has_value());
  }
}

// Domains, the tag and a style value are stored in lower case, so "X:Y" becomes "x:y", which suits
// the lower-cased style text they are compared with. The quotes around "q" are removed. The
// attribute selectors keep the order of the line.
TEST(HideParseTest, ReadsSelectors) {
  std::vector<std::wstring> domains;
  std::optional<CFilterElementHide> filter = CPluginFilter::ParseHideFilter(
      L"A.com,b.COM##DIV#a_b[style=X:Y][href$=\"q\"]", L"f.txt", &domains);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(domains, (std::vector<std::wstring>{L"a.com", L"b.com"}));
  EXPECT_EQ(filter->tag, L"div");
  EXPECT_EQ(filter->id, L"a_b");
  ASSERT_EQ(filter->attribute_selectors.size(), 2u);
  EXPECT_TRUE(filter->attribute_selectors[0].is_style);
  EXPECT_TRUE(filter->attribute_selectors[0].equals);
  EXPECT_EQ(filter->attribute_selectors[0].value, L"x:y");
  EXPECT_TRUE(filter->attribute_selectors[1].ends_with);
  EXPECT_EQ(filter->attribute_selectors[1].name, L"href");
  EXPECT_EQ(filter->attribute_selectors[1].value, L"q");

  // Other selectors are read as CSS: the filter names the key of its first
  // selector.
  filter = CPluginFilter::ParseHideFilter(L"##div:first-child", L"f.txt", &domains);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->tag, L"div");
  EXPECT_TRUE(filter->attribute_selectors.empty());
  // `domains` still held a.com and b.com from the first line. A line without domains has to clear
  // it, or a caller that reuses the vector would bind the next filter to old names.
  EXPECT_TRUE(domains.empty());
  filter = CPluginFilter::ParseHideFilter(L"##div#a.b", L"f.txt", &domains);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->id, L"a");
}

// The filter is filled by hand, so this check does not depend on the parser. On example.com and
// below it the src does contain "/ads/", yet the exclusion decides first; elsewhere the attribute
// condition must hold.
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

// ---- Full selectors, exceptions and the page ----

using testing::SelectorTree;
using testing::TreeNode;

// A node of a SelectorTree as the hiding engine reads its facts.
class TreeFacts : public DomElement {
 public:
  // Keeps only a pointer to the node, so the tree must outlive this object.
  explicit TreeFacts(const TreeNode* node) : node_(node) {}
  std::wstring GetId() override { return Get(L"id"); }
  std::wstring GetClassName() override { return Get(L"class"); }
  std::wstring GetStyleText() override { return Get(L"style"); }
  // Unlike Get, this tells a missing attribute from an empty one. Selectors that require an
  // attribute to be present depend on the difference.
  AttributeValue GetAttribute(const std::wstring& name) override {
    const auto found = node_->attributes.find(name);
    if (found == node_->attributes.end()) return AttributeValue();
    return found->second;
  }

 private:
  // Returns an empty string when the attribute is missing, which is enough for the id, class and
  // style, where both cases are treated alike.
  std::wstring Get(const wchar_t* name) const {
    const auto found = node_->attributes.find(name);
    return found == node_->attributes.end() ? std::wstring() : found->second;
  }
  const TreeNode* node_;
};

// The settings of one question to the engine. Tests fill them by position, as in {domain,
// with_node, generic_filters}, so a change of the order changes their meaning without a compile
// error between the two flags. Without the node the engine sees the facts of the element but not
// its surroundings.
struct PageAsk {
  const wchar_t* page_domain = L"example.com";
  bool with_node = true;
  bool generic_filters = true;
};

// The labels of the elements of `page` that `engine` hides, in document
// order; with `exceptions`, each element a hiding exception kept visible as
// "label(exception line)".
std::wstring HiddenOn(const CPluginFilter& engine, const SelectorTree& page, PageAsk ask = {},
                      bool exceptions = false) {
  std::wstring out;
  for (const TreeNode* node : page.Elements()) {
    TreeFacts facts(node);
    const std::unique_ptr<SelectorElement> adapted = page.Adapt(node);
    // Filters keep their tags in lower case, so the tag of the node is brought to the same form
    // before asking; the page may write it as "AD-SLOT".
    const std::wstring tag = platform::AsciiLower(node->tag);
    // The request holds plain pointers to `facts` and to the object behind `adapted`. Both are
    // locals of this round and must stay alive until MatchHide has returned.
    HideRequest request;
    request.tag = tag;
    request.element = &facts;
    request.node = ask.with_node ? adapted.get() : nullptr;
    request.page_domain = ask.page_domain;
    request.generic_filters = ask.generic_filters;
    const HideResult result = engine.MatchHide(request);
    std::wstring item;
    // Hiding goes first: an element is written with an exception only if no other filter hid it.
    // The plain label means "hidden", while "label(line)" means "visible because of that line".
    if (result.hidden) {
      item = SelectorTree::Label(*node);
    } else if (exceptions && !result.exception.empty()) {
      item = SelectorTree::Label(*node) + L"(" + result.exception + L")";
    }
    // An element that nothing hid and no exception kept leaves no trace in the result.
    if (item.empty()) continue;
    if (!out.empty()) out += L' ';
    out += item;
  }
  return out;
}

// `lines` may hold several filter lines separated by line breaks. The elements of `page` carry
// their label in the attribute "n", and those called "miss" or the like must stay visible.
struct SelectorCase {
  const wchar_t* lines;
  const wchar_t* page;
  const wchar_t* hidden;  // labels of the hidden elements
};

// Every selector form, each with an element that matches and one that
// nearly does.
const SelectorCase kSelectorForms[] = {
    {L"##div.box > a", L"<div class=box><a n=hit/><p><a n=deep/></p></div><a n=out/>", L"hit"},
    {L"##.box a", L"<div class=box><a n=hit/><p><a n=deep/></p></div><a n=out/>", L"hit deep"},
    {L"##h2 + p", L"<h2/><p n=next/><p n=later/>", L"next"},
    {L"##h2 ~ p", L"<p n=before/><h2/><span/><p n=later/>", L"later"},
    {L"##div:has(> img.ad)",
     L"<div n=hit><img class=ad/></div><div n=miss><p><img class=ad/></p></div>", L"hit"},
    {L"#?#div:-abp-has(img.ad)", L"<div n=hit><p><img class=ad/></p></div><div n=miss><img/></div>",
     L"hit"},
    {L"example.com#?#p:has-text(Sponsored)", L"<p n=hit>Sponsored by</p><p n=miss>News</p>",
     L"hit"},
    {L"#?#p:-abp-contains(Promoted)", L"<p n=hit>Promoted</p><p n=miss>Promote</p>", L"hit"},
    {L"##a:not([href^=\"/\"])", L"<a n=hit href=http://ads.x/></a><a n=miss href=/home/>", L"hit"},
    {L"##li:nth-child(2)", L"<ul><li n=one/><li n=two/><li n=three/></ul>", L"two"},
    {L"##div:first-child", L"<section><div n=first/><div n=second/></section>", L"first"},
    {L"##.\\[\\&_x", L"<div n=hit class=\"[&_x\"/><div n=miss class=\"&_x\"/>", L"hit"},
    {L"##AD-SLOT", L"<AD-SLOT n=slot/><ad-slots n=miss/>", L"slot"},
    {L"##.a, .b > c", L"<p class=a n=pa/><div class=b><c n=hit/></div><c n=miss/>", L"pa hit"},
    {L"##div#a.b", L"<div id=a class=b n=hit/><div id=a n=miss/><div id=a.b n=dotted/>", L"hit"},
    {L"###top > span", L"<div id=top><span n=hit/></div><span n=miss/>", L"hit"},
    {L"##[id^=\"div-gpt-ad\"]", L"<div n=hit id=div-gpt-ad-1/><div n=miss id=gpt/>", L"hit"},
    {L"##[data-x~=\"ad\"]", L"<p n=hit data-x=\"top ad\"/><p n=miss data-x=\"adx\"/>", L"hit"},
    {L"##[data-x]", L"<p n=hit data-x=\"\"/><p n=miss/>", L""},  // plain: needs a value
    {L"##[data-x][data-y=\"a\" i]", L"<i n=hit data-x data-y=A/><i n=miss data-y=A/>", L"hit"},
    {L"##*:has(> .sponsor)", L"<div n=hit><b class=sponsor/></div><div n=miss><b/></div>", L"hit"},
    {L"example.com##div > .ad\nexample.org##p > .ad",
     L"<div><i n=hit class=ad/></div><p><i n=miss class=ad/></p>", L"hit"},
};

// Each row gets an engine of its own, since a filter of one row could hide the near misses of
// another. The table holds some close calls: "##.a, .b > c" has to hide by both of its selectors,
// "div#a.b" must not take the id "a.b" for its target, and a bare "[data-x]" ignores an empty
// value when it is the whole filter, but accepts it within the full selector
// "[data-x][data-y=\"a\" i]".
TEST(FullSelectorTest, EveryFormHidesItsElementsOnly) {
  for (const SelectorCase& c : kSelectorForms) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.lines)));
    CPluginFilter engine;
    engine.ParseFilterText(c.lines, L"test.txt");
    const SelectorTree page(c.page);
    EXPECT_EQ(HiddenOn(engine, page), c.hidden);
  }
}

// Without the page node only selectors that read the element alone match;
// the old questions (IsElementHidden) give no node.
TEST(FullSelectorTest, WithoutThePageOnlyTheElementItselfIsRead) {
  CPluginFilter engine;
  engine.ParseFilterText(
      L"##div.a.b\n##.\\[x\n##a:not(.keep)\n##div > p\n##p:first-child\n##p:has-text(x)\n"
      L"##[data-x~=ad]\n",
      L"test.txt");
  const SelectorTree page(
      L"<div n=both class=\"a b\"/><div n=one class=a/><i n=escaped class=[x/>"
      L"<a n=link/><a n=kept class=keep/><div><p n=child>x</p></div><b n=word data-x=\"ad b\"/>");
  // The p is selected by "div > p", ":first-child" and ":has-text", and all three need the page,
  // so it is the one label missing here. The compound "div.a.b", the escaped class, ":not(.keep)"
  // and "~=" can be decided from the element's own facts.
  EXPECT_EQ(HiddenOn(engine, page, {L"example.com", false}), L"both escaped link word");
  EXPECT_EQ(HiddenOn(engine, page, {L"example.com", true}), L"both escaped link child word");
  // IsElementHidden asks without a node.
  FakeElement element(L"", L"a b");
  EXPECT_TRUE(engine.IsElementHidden(L"div", element, L"example.com"));
  FakeElement child(L"", L"");
  EXPECT_FALSE(engine.IsElementHidden(L"p", child, L"example.com"));
}

// A name that binds and one that excludes work together: the filter applies on a.com and below,
// except on b.a.com and below that, so c.a.com is in and x.b.a.com is out. The first line is a
// plain filter and the second a full selector, and both must follow the same rule, whatever the
// case of the names.
TEST(FullSelectorTest, MixedDomainListsBindAndExclude) {
  CPluginFilter engine;
  engine.ParseFilterText(L"a.com,~b.a.com##.ad\nA.com,~B.a.com##div > .x\n", L"test.txt");
  const SelectorTree page(L"<p n=ad class=ad/><div><i n=x class=x/></div>");
  const struct {
    const wchar_t* page_domain;
    const wchar_t* hidden;
  } kCases[] = {
      {L"a.com", L"ad x"}, {L"c.a.com", L"ad x"}, {L"b.a.com", L""},
      {L"x.b.a.com", L""}, {L"other.com", L""},   {L"", L""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page_domain)));
    EXPECT_EQ(HiddenOn(engine, page, {c.page_domain}), c.hidden);
  }
}

// "~x.com##.g2" counts as generic because it only excludes and names no domain where it applies.
// With generic filters off, the two example.com lines remain; d2 comes first since labels follow
// the document and not the lists.
TEST(FullSelectorTest, WithoutGenericFiltersOnlyDomainBoundOnesApply) {
  CPluginFilter engine;
  engine.ParseFilterText(
      L"##.g1\n~x.com##.g2\n##div > .g3\n##[data-g]\nexample.com##.d1\n"
      L"example.com##div > .d2\n",
      L"test.txt");
  const SelectorTree page(
      L"<p n=g1 class=g1/><p n=g2 class=g2/><div><p n=g3 class=g3/><p n=d2 class=d2/></div>"
      L"<p n=g4 data-g=1/><p n=d1 class=d1/>");
  EXPECT_EQ(HiddenOn(engine, page, {L"example.com", true, true}), L"g1 g2 g3 d2 g4 d1");
  EXPECT_EQ(HiddenOn(engine, page, {L"example.com", true, false}), L"d2 d1");
}

// Every result starts with "box", because the test adds "##.box" from a second list to each
// engine. This shows that an exception for ".ad" leaves other filters working.
struct ExceptionCase {
  const wchar_t* lines;
  const wchar_t* page_domain;
  // Hidden labels, and "label(exception)" for elements an exception kept.
  const wchar_t* result;
};

const ExceptionCase kExceptionCases[] = {
    // Without domains: anywhere.
    {L"##.ad\n#@#.ad", L"example.com", L"box ad(#@#.ad)"},
    // Bound to domains: there and below, not elsewhere.
    {L"##.ad\nexample.com#@#.ad", L"example.com", L"box ad(example.com#@#.ad)"},
    {L"##.ad\nexample.com#@#.ad", L"news.example.com", L"box ad(example.com#@#.ad)"},
    {L"##.ad\nexample.com#@#.ad", L"example.org", L"box ad"},
    {L"##.ad\nexample.com,~shop.example.com#@#.ad", L"shop.example.com", L"box ad"},
    // Only the filters of exactly that selector text.
    {L"##.ad\n#@#div.ad", L"example.com", L"box ad"},
    // Another filter that selects the element still hides it.
    {L"##.ad\n##p\n#@#.ad", L"example.com", L"box ad"},
    // Domain-bound filters, full selectors and "#?#" lines alike.
    {L"example.com##.ad\n#@#.ad", L"example.com", L"box ad(#@#.ad)"},
    {L"##div > .ad\n#@#div > .ad", L"example.com", L"box ad(#@#div > .ad)"},
    {L"#?#p:-abp-has(+ i)\nexample.com#@#p:-abp-has(+ i)", L"example.com",
     L"box ad(example.com#@#p:-abp-has(+ i))"},
    // The exception may come first, or from another list.
    {L"#@#.ad\n##.ad\n##.box", L"example.com", L"box ad(#@#.ad)"},
};

TEST(HideExceptionTest, ExceptionsSwitchOffFiltersOfTheirSelector) {
  for (const ExceptionCase& c : kExceptionCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.lines)) + " on " +
                 ::testing::PrintToString(std::wstring(c.page_domain)));
    CPluginFilter engine;
    engine.ParseFilterText(c.lines, L"test.txt");
    // Loading another list afterwards must neither drop nor bypass the exceptions of the first
    // one.
    engine.ParseFilterText(L"##.box", L"other.txt");
    const SelectorTree page(L"<div n=box class=box><p n=ad class=ad/><i/></div>");
    EXPECT_EQ(HiddenOn(engine, page, {c.page_domain}, true), c.result);
  }
}

// A compiled engine gives the answers of the parsed one, also once filled
// further after loading.
TEST(FullSelectorTest, CompiledEngineAnswersAsTheParsedOne) {
  // The lines of both tables go into one engine, so that plain filters, full selectors, exceptions
  // and domain lists are all compiled together.
  std::wstring lines;
  for (const SelectorCase& c : kSelectorForms) lines += std::wstring(c.lines) + L"\n";
  for (const ExceptionCase& c : kExceptionCases) lines += std::wstring(c.lines) + L"\n";
  // Adds a mixed domain list, a "^=" condition and a character outside ASCII, once written
  // directly as a tag and once as a hex escape in a class. The last two check that wide names
  // survive compiling.
  lines += L"a.com,~b.a.com##div > p\n##[data-y^=x]\n##\u4f8b > .x\n##.\\4f8b\n";
  CPluginFilter parsed;
  parsed.ParseFilterText(lines, L"list.txt");
  const std::string bytes = parsed.Compile({});
  // The bytes are copied into 64-bit words, which gives the data the alignment of uint64_t; the
  // buffer of a string promises less. The size is rounded up, so 17 bytes take 3 words. The shared
  // pointer is passed on as the owner of the memory behind `data`.
  auto words = std::make_shared<std::vector<uint64_t>>((bytes.size() + 7) / 8);
  std::memcpy(words->data(), bytes.data(), bytes.size());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(words->data());
  CPluginFilter::CompiledCheck check;
  std::unique_ptr<CPluginFilter> mapped =
      CPluginFilter::LoadCompiled(words, data, bytes.size(), {}, &check);
  // On failure the value of `check` is printed, which says why the data was turned down. The test
  // has to stop here, as `mapped` is used from now on.
  ASSERT_TRUE(mapped) << static_cast<int>(check);
  std::wstring pages;
  // All pages become one tree. Filters of one row may now hide elements of another, so the labels
  // of the tables no longer apply and the parsed engine supplies the expected answer.
  for (const SelectorCase& c : kSelectorForms) pages += c.page;
  for (const wchar_t* more :
       {L"<div n=box class=box><p n=ad class=ad/></div>", L"<div><p n=dp/></div>",
        L"<i n=y data-y=xz/><\u4f8b><b n=wide class=x/></\u4f8b><b n=escaped class=\u4f8b/>"}) {
    pages += more;
  }
  const SelectorTree page(pages);
  // The four names cover a domain with filters of its own, one bound by a mixed list, one excluded
  // from that list and one below example.com. Each is asked with and without the node.
  for (const wchar_t* domain : {L"example.com", L"a.com", L"b.a.com", L"shop.example.com"}) {
    for (const bool with_node : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(std::wstring(domain)) + (with_node ? " node" : ""));
      const std::wstring expected = HiddenOn(parsed, page, {domain, with_node}, true);
      // Two engines that both hide nothing would agree as well, so the expected text must not be
      // empty.
      EXPECT_NE(expected, L"");
      EXPECT_EQ(HiddenOn(*mapped, page, {domain, with_node}, true), expected);
    }
  }
  // Names the last elements of the page, so the added lines are known to take effect and not
  // merely to be ignored by both engines.
  EXPECT_NE(HiddenOn(parsed, page, {L"a.com"}).find(L"dp y wide escaped"), std::wstring::npos)
      << ::testing::PrintToString(HiddenOn(parsed, page, {L"a.com"}));
  // Filled further, the engine reads its lines again.
  mapped->AddHideFilter(L"##.late", L"two.txt");
  // Adding a filter takes the engine off the compiled data, because that holds only what was there
  // when it was written.
  EXPECT_FALSE(mapped->IsCompiled());
  parsed.AddHideFilter(L"##.late", L"two.txt");
  // No element of the page has the class "late", so the new filter itself changes nothing here.
  // Equal answers show that the earlier filters and exceptions are still in place after the
  // change.
  EXPECT_EQ(HiddenOn(*mapped, page, {L"example.com"}, true),
            HiddenOn(parsed, page, {L"example.com"}, true));
  EXPECT_EQ(mapped->GetCounts().hide_exceptions, parsed.GetCounts().hide_exceptions);
}

// The full selectors are compiled the first time a question needs them; an
// engine in use is asked by many threads at once, which then compile them
// together.
TEST(FullSelectorTest, ThreadsAskingFirstGetTheSameAnswers) {
  // All forms of the table are loaded together, so the first question of a thread needs many full
  // selectors at once.
  std::wstring lines;
  for (const SelectorCase& c : kSelectorForms) lines += std::wstring(c.lines) + L"\n";
  std::wstring pages;
  for (const SelectorCase& c : kSelectorForms) pages += c.page;
  const SelectorTree page(pages);
  CPluginFilter reference;
  reference.ParseFilterText(lines, L"list.txt");
  // The expected answer comes from a separate engine asked by one thread only, which leaves the
  // shared engines untouched before the threads start.
  const std::wstring expected = HiddenOn(reference, page, {L"example.com", true}, true);
  ASSERT_NE(expected, L"");
  // Each round needs a new engine: once a question has been answered the selectors are compiled,
  // and a second round on the same engine would no longer meet the first use.
  for (int round = 0; round < 5; ++round) {
    CPluginFilter engine;
    engine.ParseFilterText(lines, L"list.txt");
    // The vector has its full size before the first thread starts. Each thread writes to its own
    // element, and no growth can move the elements while references to them are in use.
    std::vector<std::wstring> answers(4);
    std::vector<std::thread> threads;
    for (std::wstring& answer : answers) {
      // A page of its own for each thread: only the engine is shared.
      threads.emplace_back([&engine, &pages, &answer] {
        const SelectorTree own(pages);
        answer = HiddenOn(engine, own, {L"example.com", true}, true);
      });
    }
    // All threads must have finished before the answers are read, as nothing else orders these
    // reads after the writes.
    for (std::thread& thread : threads) thread.join();
    for (const std::wstring& answer : answers) EXPECT_EQ(answer, expected);
  }
}

// Refusals by the selector parser are passed on with "selector: " in front, followed by the
// pseudo-class or pseudo-element where one is named. Lines of other kinds, such as snippets,
// scripts and HTML filters, are recognised before their text is taken for a selector, so they get
// a reason of their own.
TEST(HideParseTest, DroppedLinesSayWhy) {
  const struct {
    const wchar_t* line;
    const char* reason;
  } kCases[] = {
      {L"example.com#?#div:xpath(//a)", "selector: unsupported pseudo-class :xpath"},
      {L"example.com#?#div:style(color: red)", "selector: unsupported pseudo-class :style"},
      {L"##div::before", "selector: pseudo-element ::before"},
      {L"#?#p:has-text(/ad/)", "selector: regular expression text"},
      {L"##div { color: red }", "selector: style rule"},
      {L"##div[title=x", "selector: syntax error"},
      {L"example.com#$#abort-on-property-read x", "snippet filter"},
      {L"example.com#@$#abort-on-property-read x", "snippet filter"},
      {L"example.com#%#//scriptlet('x')", "script filter"},
      {L"example.com##+js(set, x, false)", "scriptlet filter"},
      {L"example.com##^script:has-text(x)", "HTML filter"},
      {L"~a.com,,~b.com##.ad", "empty domain name"},
      {L"example.com##", "no selector"},
      {L"example.com#@#", "no selector"},
      {L"#.ad", "older syntax: unreadable selector"},
  };
  // The same object serves every line of the test, as a caller reading a whole list would use it,
  // so each call has to replace what the previous one left.
  ParsedHide parsed;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.line)));
    EXPECT_FALSE(ParseHideLine(filter_text::ToText(c.line), &parsed));
    EXPECT_EQ(parsed.drop_reason, c.reason);
  }
  // These lines follow a row of dropped ones, so an empty reason also shows that the old reason
  // was cleared. They cover all the separators that carry a selector, as well as the older syntax.
  for (const wchar_t* line :
       {L"example.com,~shop.example.com##.ad", L"example.com#@#.ad", L"#@?#div:-abp-has(.x)",
        L"example.com#?#.ad:-abp-has(.x)", L"##div[title=x] > span", L"#div(id=ad)"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(line)));
    EXPECT_TRUE(ParseHideLine(filter_text::ToText(line), &parsed));
    EXPECT_EQ(parsed.drop_reason, "");
  }
}

// EasyList's hiding lines as this engine reads them: how many are read, and
// why the others are dropped. The figures change only with the engine's
// reading of selectors; whoever changes them must explain why.
TEST(HideParseTest, EasyListHidingLinesReadAndDropped) {
  const std::string list = ReadBytes(testing::SourcePath(L"data/easylist.txt"));
  std::map<std::string, size_t> counts;
  ParsedHide parsed;
  size_t start = 0;
  while (start < list.size()) {
    // Either line-break character ends a line. With "\r\n" the next round starts at the "\n" and
    // yields an empty line, which is skipped below.
    size_t end = list.find_first_of("\r\n", start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    start = end + 1;
    // Leaves out comments, headers in brackets, "@@" lines and lines without "#", none of which
    // are hiding lines. They would otherwise be counted as dropped and distort the figures.
    if (line.empty() || line[0] == '!' || line[0] == '[' || line.rfind("@@", 0) == 0 ||
        line.find('#') == std::string::npos) {
      continue;
    }
    const filter_text::Text text = filter_text::ToText(platform::AnsiToWide(line));
    if (ParseHideLine(text, &parsed)) {
      // Exceptions are sorted out first, whether their selector is plain or full. Only hiding
      // filters are split into the two kinds, depending on whether `complex` holds anything.
      ++counts[parsed.exception         ? "read: exception"
               : parsed.complex.empty() ? "read: plain"
                                        : "read: full"];
    } else {
      ++counts["dropped: " + parsed.drop_reason];
    }
  }
  std::string printed;
  for (const auto& [what, count] : counts) printed += what + " " + std::to_string(count) + "\n";
  std::printf("%s", printed.c_str());
  // The figures fit those of the selector list test: 22097 plain and 1338 full filters make 23435,
  // the same as the 23248 "##" and 187 "#?#" selectors that parse there. The four dropped groups
  // add up to 41, which is the rest of those 23262 and 214 lines.
  const std::map<std::string, size_t> kPinned = {
      {"dropped: selector: pseudo-element ::before", 3},
      {"dropped: selector: regular expression text", 21},
      {"dropped: selector: style rule", 11},
      {"dropped: selector: unsupported pseudo-class :-abp-properties", 6},
      {"read: exception", 331},
      {"read: full", 1338},
      {"read: plain", 22097},
  };
  // The whole maps are compared, so a reason that appears for the first time fails the test even
  // if the known figures stay the same.
  EXPECT_EQ(counts, kPinned) << printed;
}

}  // namespace
}  // namespace veloxa
