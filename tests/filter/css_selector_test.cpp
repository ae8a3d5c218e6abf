/*
 * Checks the CSS selector parser and the matcher behind it on small hand-written element trees.
 * Most tests are tables: ExpectMatches parses a row's selector, runs it over a SelectorTree built
 * from markup and compares the names of the matched elements with the expected ones. Other tests
 * read the result of ParseSelectorList itself, for the lookup key of each selector, the reason of
 * a refusal and the limits on size and nesting. The last ones use the tree's step counter to bound
 * the work of selectors that fail.
 */
#include "filter/css_selector.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"
#include "selector_tree.h"

namespace veloxa {
namespace {

using testing::SelectorTree;

// Every element carries its name in "n"; a case lists the names of all the
// elements its selector matches, so each row checks the near misses too.
constexpr wchar_t kPage[] =
    L"<html n=html><body n=body class=page>"
    L"<div n=d1 id=top class='ad box' data-x='Hello World' lang=en-US title='one two'>"
    L"<p n=p1>first <b n=b1>bold</b></p><p n=p2 class=ad>second</p><span n=s1></span>"
    L"<p n=p3>third</p></div>"
    L"<ul n=ul><li n=li1>1</li><li n=li2 class=x>2</li><li n=li3>3</li><li n=li4 class=x>4</li>"
    L"<li n=li5>5</li></ul>"
    L"<AD-SLOT n=slot></AD-SLOT>"
    L"<section n=sec><div n=d2><a n=a1 href='http://ads.example.com/x.gif'>ad</a></div>"
    L"<em n=em1/></section>"
    L"</body></html>";

// The ids and classes here contain characters that a selector can only spell with a backslash. The
// class attribute splits at the blank, so e1 has the two classes "[&_.x]" and "a:b".
constexpr wchar_t kEscapes[] =
    L"<div n=e1 id=123 class='[&_.x] a:b'></div><div n=e2 id=top class='!block'></div>";

// A row that leaves out `tree` is matched against kPage; only the escape rows name another tree.
// An empty `expected` means that the selector parses but selects nothing, which is different from
// a refusal.
struct MatchCase {
  const wchar_t* selector;
  const wchar_t* expected;  // names of the matched elements, in document order
  const wchar_t* tree = kPage;
};

// A refused selector ends this function through ASSERT_TRUE, so one bad row fails alone and the
// caller's loop goes on with the next. The trace carries the selector, because all rows fail at
// the same source line.
void ExpectMatches(const MatchCase& row) {
  SCOPED_TRACE(platform::WideToUtf8(row.selector));
  const SelectorParse parse = ParseSelectorList(row.selector);
  ASSERT_TRUE(parse.ok()) << platform::WideToUtf8(SelectorRefusalName(parse.refusal)) << ": "
                          << platform::WideToUtf8(parse.detail);
  // The comparison covers the whole tree, so an element matched by mistake fails the row just as a
  // missing one does. Both sides are turned into UTF-8 to keep the failure text readable.
  EXPECT_EQ(platform::WideToUtf8(SelectorTree(row.tree).Matched(parse.selectors)),
            platform::WideToUtf8(row.expected));
}

// Tag and attribute names ignore case, while ids, classes and attribute values respect it unless
// the "i" flag is given. "[lang|=en]" accepts "en-US" because a "-" follows the prefix; "en-U" is
// a prefix too but ends in the middle of a part. "~=" compares whole words, so neither "tw" nor
// "one two" is found in "one two". An empty value after "^=" matches nothing, although every
// string starts with it.
TEST(CssSelector, CompoundsMatchTagIdClassAndAttributes) {
  const MatchCase kCases[] = {
      {L"p", L"p1 p2 p3"},
      {L"P", L"p1 p2 p3"},
      {L"ad-slot", L"slot"},
      {L"AD-SLOT", L"slot"},
      {L"section > *", L"d2 em1"},
      {L"#top", L"d1"},
      {L"#Top", L""},
      {L"div#top", L"d1"},
      {L"p#top", L""},
      {L".ad", L"d1 p2"},
      {L".box.ad", L"d1"},
      {L".ad.missing", L""},
      {L".Ad", L""},
      {L"[data-x]", L"d1"},
      {L"[DATA-X]", L"d1"},
      {L"[data-y]", L""},
      {L"[data-x=\"Hello World\"]", L"d1"},
      {L"[data-x='hello world']", L""},
      {L"[data-x='hello world' i]", L"d1"},
      {L"[data-x='hello world'I]", L"d1"},
      {L"[data-x='Hello World' s]", L"d1"},
      {L"[data-x^=Hello]", L"d1"},
      {L"[data-x^=World]", L""},
      {L"[data-x$=World]", L"d1"},
      {L"[data-x$=Hello]", L""},
      {L"[data-x*='lo Wo']", L"d1"},
      {L"[data-x*='lo  Wo']", L""},
      {L"[data-x^='']", L""},
      {L"[title~=two]", L"d1"},
      {L"[title~=tw]", L""},
      {L"[title~='one two']", L""},
      {L"[lang|=en]", L"d1"},
      {L"[lang|=en-U]", L""},
      {L"[lang|=EN i]", L"d1"},
      {L"a[href^=http://ads.]", L"a1"},
      {L"a[href^=\"http://ads.\"]", L"a1"},
      {L"a[href^=http://www.]", L""},
      {L"[href$=.gif]", L"a1"},
      {L"[ href *= example ]", L"a1"},
      {L"[class=ad]", L"p2"},
      {L"[id^=to]", L"d1"},
      {L"#top, li:first-child", L"d1 li1"},
      {L"p.ad, .ad", L"d1 p2"},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

// "ul li + li ~ .x" selects li4 only. li2 also has class x, but its one earlier sibling li1
// follows no other li, whereas li4 has li2 before it, which directly follows li1. In the same way
// ".page div > p + p" leaves out p3, whose direct predecessor is the span s1.
TEST(CssSelector, CombinatorsWalkAncestorsAndSiblings) {
  const MatchCase kCases[] = {
      {L"div p", L"p1 p2 p3"},
      {L"div>p", L"p1 p2 p3"},
      {L"body > p", L""},
      {L"div b", L"b1"},
      {L"div > b", L""},
      {L"p + p", L"p2"},
      {L"p+p", L"p2"},
      {L"span + p", L"p3"},
      {L"p ~ p", L"p2 p3"},
      {L"p ~ span", L"s1"},
      {L"span ~ span", L""},
      {L"section a", L"a1"},
      {L"body > section > div > a", L"a1"},
      {L"body > div a", L""},
      {L".page div > p + p", L"p2"},
      {L"html div p b", L"b1"},
      {L"ul li + li ~ .x", L"li4"},
      {L"div ~ ad-slot", L"slot"},
      {L"ul ~ div", L""},
      {L"ul ~ section em", L"em1"},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

// Positions count from 1 and n runs from 0: "-n+3" gives 3, 2 and 1 and then leaves the range, and
// "2n - 1" starts at -1, which no element has, before 1, 3 and 5. With "of .x" only the matching
// siblings are counted, so the second of li2 and li4 is li4. The "of-type" forms count siblings
// with the same tag, which makes s1 the only span among the paragraphs of d1.
TEST(CssSelector, StructuralPseudoClassesCountSiblings) {
  const MatchCase kCases[] = {
      {L"li:first-child", L"li1"},
      {L"li:last-child", L"li5"},
      {L"div > :only-child", L"a1"},
      {L"li:nth-child(odd)", L"li1 li3 li5"},
      {L"li:nth-child(EVEN)", L"li2 li4"},
      {L"li:nth-child(3)", L"li3"},
      {L"li:nth-child(+3)", L"li3"},
      {L"li:nth-child(2n+1)", L"li1 li3 li5"},
      {L"li:nth-child( 2n - 1 )", L"li1 li3 li5"},
      {L"li:nth-child(-n+3)", L"li1 li2 li3"},
      {L"li:nth-child(-2n+5)", L"li1 li3 li5"},
      {L"li:nth-child(n)", L"li1 li2 li3 li4 li5"},
      {L"li:nth-child(n+4)", L"li4 li5"},
      {L"li:nth-child(0)", L""},
      {L"li:nth-child(0n+2)", L"li2"},
      {L"li:nth-last-child(2)", L"li4"},
      {L"li:nth-child(2 of .x)", L"li4"},
      {L"li:nth-last-child(1 of .x)", L"li4"},
      {L"li:nth-child(1 of :not(.x))", L"li1"},
      {L"p:first-of-type", L"p1"},
      {L"p:last-of-type", L"p3"},
      {L"p:nth-of-type(2)", L"p2"},
      {L"p:nth-last-of-type(1)", L"p3"},
      {L"div > :only-of-type", L"s1 a1"},
      {L"p:only-of-type", L""},
      {L"span:empty", L"s1"},
      {L"p:empty", L""},
      {L":root", L"html"},
      {L"li:not(:first-child):not(:last-child)", L"li2 li3 li4"},
      {L"p:not(.ad)", L"p1 p3"},
      {L"div > :not(p, b)", L"s1 a1"},
      {L"div > :not(div p)", L"s1 a1"},
      {L"li:is(.x, :last-child)", L"li2 li4 li5"},
      {L"li:where(:nth-child(2))", L"li2"},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

// The argument of :has starts at the element itself, and a leading combinator says where the
// search goes first. "ul:has(~ section a)" steps to a later sibling and then down into it; with
// "+" it fails, because the element right after ul is the AD-SLOT. "section:has(> a)" fails
// because a1 lies one level deeper, inside d2.
TEST(CssSelector, HasSearchesRelativeElements) {
  const MatchCase kCases[] = {
      {L"div:has(> p)", L"d1"},
      {L"div:has(b)", L"d1"},
      {L"div:has(> b)", L""},
      {L"div:has(p b)", L"d1"},
      {L"div:has(> p > b)", L"d1"},
      {L"div:has(p + span)", L"d1"},
      {L"p:has(+ span)", L"p2"},
      {L"p:has(~ span)", L"p1 p2"},
      {L"p:has(+ p)", L"p1"},
      {L"li:has(~ .x)", L"li1 li2 li3"},
      {L":has(+ .x)", L"li1 li3"},
      {L"div:has(+ ul > .x)", L"d1"},
      {L"ul:has(~ section a)", L"ul"},
      {L"ul:has(+ section a)", L""},
      {L"section:has(> div > a)", L"sec"},
      {L"section:has(> a)", L""},
      {L"div:-abp-has(a[href$=.gif])", L"d2"},
      {L"body > :has(.ad)", L"d1"},
      {L"ul:has(li:nth-child(5))", L"ul"},
      {L"ul:has(li:nth-child(6))", L""},
      {L"body:has(section:has(em))", L"body"},
      {L":has(> .x, > a)", L"ul d2"},
      {L"div:not(:has(p))", L"d2"},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

// The text of an element includes that of its descendants: "bold" is found in p1 although it
// stands in b1. The search respects case and drops blanks around the argument. Attributes are no
// text, so "ad" selects d2 through its link but not d1, whose class is "ad box".
TEST(CssSelector, TextPseudoClassesLookForContainedText) {
  const MatchCase kCases[] = {
      {L"p:has-text(second)", L"p2"},
      {L"p:has-text(bold)", L"p1"},
      {L"p:has-text( bold )", L"p1"},
      {L"p:has-text(Second)", L""},
      {L"div:-abp-contains(ad)", L"d2"},
      {L"li:has-text(4):has(+ li)", L"li4"},
      {L"div:has(p:has-text(third))", L"d1"},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

TEST(CssSelector, UnreadableTextMatchesNoTextPseudoClass) {
  for (const wchar_t* selector : {L"p:has-text(second)", L"span:empty"}) {
    SCOPED_TRACE(platform::WideToUtf8(selector));
    SelectorTree tree(kPage);
    // The selector must match while the text can be read. Without this check the empty result
    // below could come from a selector that never matches at all.
    ASSERT_NE(tree.Matched(ParseSelectorList(selector).selectors), L"");
    tree.set_text_readable(false);
    // ":empty" is in the list because it depends on the text as well: an element whose text cannot
    // be read must not pass for an empty one.
    EXPECT_EQ(tree.Matched(ParseSelectorList(selector).selectors), L"");
  }
}

// An adapter whose calls all fail by throwing.
class ThrowingElement : public SelectorElement {
 public:
  std::wstring TagName() const override { throw std::runtime_error("tag"); }
  std::wstring Id() const override { throw std::runtime_error("id"); }
  std::wstring ClassName() const override { throw std::runtime_error("class"); }
  std::optional<std::wstring> Attribute(const std::wstring&) const override {
    throw std::runtime_error("attribute");
  }
  std::optional<std::wstring> TextContent() const override { throw std::runtime_error("text"); }
  // The calls that move through the tree throw std::bad_alloc, which is no std::runtime_error, so
  // a handler for the latter alone would let these out of MatchesAny.
  std::unique_ptr<SelectorElement> Parent() const override { throw std::bad_alloc(); }
  std::unique_ptr<SelectorElement> PreviousSibling() const override { throw std::bad_alloc(); }
  std::unique_ptr<SelectorElement> NextSibling() const override { throw std::bad_alloc(); }
  std::unique_ptr<SelectorElement> FirstChild() const override { throw std::bad_alloc(); }
  bool IsSame(const SelectorElement&) const override { throw std::runtime_error("same"); }
};

// ":not(:has(a))" is the telling row. If a failed call merely made the inner test false, the
// negation would turn it into a match; the failure has to make the whole answer false.
TEST(CssSelector, ThrowingAdapterMatchesNothing) {
  for (const wchar_t* selector : {L"*", L"div", L"#a", L".a", L"[a]", L":has-text(x)", L"a b",
                                  L":first-child", L":not(:has(a))"}) {
    SCOPED_TRACE(platform::WideToUtf8(selector));
    const SelectorParse parse = ParseSelectorList(selector);
    ASSERT_TRUE(parse.ok());
    // "*" is the one selector here that asks the element nothing, so it still matches when every
    // call throws.
    EXPECT_EQ(MatchesAny(parse.selectors, ThrowingElement()), std::wstring(selector) == L"*");
  }
}

// The C++ literals double each backslash. A hex escape takes up to six digits and swallows one
// blank after them: "\31 23" is "1" and then "23", giving the id "123". "\74op" needs no blank,
// since "o" is no hex digit, but in "\746f p" all four digits belong to one character, so the id
// is not "top". A backslash before a line break inside a string disappears together with it,
// leaving "HelloWorld".
TEST(CssSelector, EscapesSpellAnyCharacter) {
  const MatchCase kCases[] = {
      {L".\\[\\&_\\.x\\]", L"e1", kEscapes},
      {L".a\\:b", L"e1", kEscapes},
      {L"#\\31 23", L"e1", kEscapes},
      {L"#\\31\\32\\33", L"e1", kEscapes},
      {L"#\\000031 23", L"e1", kEscapes},
      {L"#\\74 op", L"e2", kEscapes},
      {L"#\\74op", L"e2", kEscapes},
      {L"#\\746f p", L"", kEscapes},
      {L".\\!block", L"e2", kEscapes},
      {L"[class~='\\!block']", L"e2", kEscapes},
      {L"[class*=\\[\\&]", L"e1", kEscapes},
      {L"\\64iv#top", L"e2", kEscapes},
      {L"[data-x='Hello\\20World']", L"d1"},
      {L"[data-x='Hello\\\nWorld']", L""},
  };
  for (const MatchCase& row : kCases) ExpectMatches(row);
}

// Writes a key as its kind and value, so that a wrong kind and a wrong value both show in one
// string comparison. kNone leaves the switch and carries no value.
std::wstring KeyText(const SubjectKey& key) {
  switch (key.kind) {
    case SubjectKey::Kind::kId:
      return L"id:" + key.value;
    case SubjectKey::Kind::kClass:
      return L"class:" + key.value;
    case SubjectKey::Kind::kTag:
      return L"tag:" + key.value;
    case SubjectKey::Kind::kNone:
      break;
  }
  return L"none";
}

// The key comes from the last compound of a complex selector, where an id goes before a class and
// a class before a tag; of several classes the first is taken. Names inside :not and :has give no
// key, because the subject itself need not carry them. Tags are lower-cased after unescaping, so
// "\41 b" becomes "Ab" and then "ab", while the id "Top" keeps its case. The code points 0 and
// 110000 become U+FFFD.
TEST(CssSelectorParse, KeysComeFromTheSubjectCompound) {
  struct Case {
    const wchar_t* selector;
    const wchar_t* keys;  // one per complex selector of the list
  } const kCases[] = {
      {L"div", L"tag:div"},
      {L"AD-SLOT", L"tag:ad-slot"},
      {L"DIV#Top.x", L"id:Top"},
      {L"a > .b.c", L"class:b"},
      {L"#x > span", L"tag:span"},
      {L"*", L"none"},
      {L"[title]", L"none"},
      {L":not(.a)", L"none"},
      {L"*:has(#a)", L"none"},
      {L".a, #b,\tp", L"class:a id:b tag:p"},
      {L"div:has(> .a)", L"tag:div"},
      {L".a:-abp-contains(x)", L"class:a"},
      {L".\\[\\&_x\\]", L"class:[&_x]"},
      {L"#\\30 _pweumum7", L"id:0_pweumum7"},
      {L"\\41 b", L"tag:ab"},
      {L".x\\1F600 y", L"class:x\U0001F600y"},
      {L".\\0", L"class:\uFFFD"},
      {L"#\\110000", L"id:\uFFFD"},
      {L"#finbold\\.com_middle", L"id:finbold.com_middle"},
      {L"a[href] ~ div > p:nth-child(2n+1 of .x)", L"tag:p"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(row.selector));
    const SelectorParse parse = ParseSelectorList(row.selector);
    ASSERT_TRUE(parse.ok()) << platform::WideToUtf8(parse.detail);
    std::wstring keys;
    for (const ComplexSelector& selector : parse.selectors) {
      // The keys are joined in the order of the list, so a selector that is missing, added or out
      // of order changes the text.
      keys += (keys.empty() ? L"" : L" ") + KeyText(selector.Key());
    }
    EXPECT_EQ(platform::WideToUtf8(keys), platform::WideToUtf8(row.keys));
  }
}

// Wraps "a" in `levels` negations behind a "p": Nested(2) is "p:not(:not(a))". The value of
// `levels` is thus the nesting depth that kMaxSelectorNesting limits.
std::wstring Nested(int levels) {
  std::wstring text = L"a";
  for (int i = 0; i < levels; ++i) text = L":not(" + text + L")";
  return L"p" + text;
}

// A refusal inside an argument reaches the top with its own reason, and the pseudo-class is named
// in lower case, as the MATCHES-CSS row shows. Braces make a style rule only after a complete
// selector; inside :not they are a syntax error. Positions in details count from 0, so the second
// comma of "div,,p" is at 4. "of" is refused in the "of-type" forms.
TEST(CssSelectorParse, RefusalsNameTheirReason) {
  struct Case {
    // Holds a string of its own, since the last two rows are built at run time and a pointer into
    // those temporaries would dangle once the table is made.
    std::wstring selector;
    SelectorRefusal refusal;
    const wchar_t* detail;  // nullptr: any
  } const kCases[] = {
      {L"", SelectorRefusal::kEmpty, nullptr},
      {L" \t", SelectorRefusal::kEmpty, nullptr},
      {L"div:xpath(//a)", SelectorRefusal::kUnsupportedPseudoClass, L":xpath"},
      {L".a:style(display: none !important)", SelectorRefusal::kUnsupportedPseudoClass,
       L":style"},
      {L"div:upward(2)", SelectorRefusal::kUnsupportedPseudoClass, L":upward"},
      {L"div:remove()", SelectorRefusal::kUnsupportedPseudoClass, L":remove"},
      {L"div:-abp-properties(width: 300px)", SelectorRefusal::kUnsupportedPseudoClass,
       L":-abp-properties"},
      {L"p:has(a:MATCHES-CSS(x))", SelectorRefusal::kUnsupportedPseudoClass, L":matches-css"},
      {L"a:hover", SelectorRefusal::kUnsupportedPseudoClass, L":hover"},
      {L"p::before", SelectorRefusal::kPseudoElement, L"::before"},
      {L"p:has-text(/ad+/)", SelectorRefusal::kTextRegex, L"/ad+/"},
      {L"p:-abp-contains(/sponsored/i)", SelectorRefusal::kTextRegex, L"/sponsored/i"},
      {L".a > p {margin-top:0 !important;}", SelectorRefusal::kStyleRule,
       L"{margin-top:0 !important;}"},
      {L"p:not(.a {x})", SelectorRefusal::kSyntax, nullptr},
      {L"div >", SelectorRefusal::kSyntax, L"unexpected end"},
      {L"> div", SelectorRefusal::kSyntax, L"unexpected '>' at 0"},
      {L"div,,p", SelectorRefusal::kSyntax, L"unexpected ',' at 4"},
      {L"div,", SelectorRefusal::kSyntax, L"unexpected end"},
      {L"[a", SelectorRefusal::kSyntax, nullptr},
      {L"[a=]", SelectorRefusal::kSyntax, nullptr},
      {L"[=a]", SelectorRefusal::kSyntax, nullptr},
      {L"[a!=b]", SelectorRefusal::kSyntax, nullptr},
      {L"[a='b]", SelectorRefusal::kSyntax, L"unterminated string"},
      {L"[a=b x]", SelectorRefusal::kSyntax, nullptr},
      {L"div:first-child(2)", SelectorRefusal::kSyntax, nullptr},
      {L"div:not", SelectorRefusal::kSyntax, nullptr},
      {L"div:not(", SelectorRefusal::kSyntax, nullptr},
      {L"div:not()", SelectorRefusal::kSyntax, nullptr},
      {L"div:has(> )", SelectorRefusal::kSyntax, nullptr},
      {L"p:nth-child(x)", SelectorRefusal::kSyntax, nullptr},
      {L"p:nth-child(2n+)", SelectorRefusal::kSyntax, nullptr},
      {L"p:nth-child(1234567890)", SelectorRefusal::kSyntax, nullptr},
      {L"p:nth-of-type(1 of p)", SelectorRefusal::kSyntax, nullptr},
      {L"p:has-text()", SelectorRefusal::kSyntax, nullptr},
      {L"#", SelectorRefusal::kSyntax, nullptr},
      {L".", SelectorRefusal::kSyntax, nullptr},
      {L"div)", SelectorRefusal::kSyntax, nullptr},
      {L"1div", SelectorRefusal::kSyntax, nullptr},
      {L"div\\", SelectorRefusal::kSyntax, nullptr},
      {L"a|b", SelectorRefusal::kSyntax, nullptr},
      {Nested(kMaxSelectorNesting + 1), SelectorRefusal::kTooDeep, nullptr},
      {std::wstring(kMaxSelectorLength + 1, L'a'), SelectorRefusal::kTooLong, nullptr},
  };
  for (const Case& row : kCases) {
    // The row for kTooLong holds more than kMaxSelectorLength characters; the cut keeps the trace
    // short.
    SCOPED_TRACE(platform::WideToUtf8(row.selector.substr(0, 80)));
    const SelectorParse parse = ParseSelectorList(row.selector);
    EXPECT_EQ(parse.refusal, row.refusal)
        << platform::WideToUtf8(SelectorRefusalName(parse.refusal)) << ": "
        << platform::WideToUtf8(parse.detail);
    // A list is refused as a whole: "div,,p" must not leave a usable "div" behind.
    EXPECT_TRUE(parse.selectors.empty());
    if (row.detail) {
      EXPECT_EQ(platform::WideToUtf8(parse.detail), platform::WideToUtf8(row.detail));
    }
  }
}

// Tests each limit at its exact value. The loop starts at 1 because the first "a" already counts,
// so `compounds` holds kMaxCompounds of them and the added " a" is the first too many.
TEST(CssSelectorParse, BoundsAreInclusive) {
  EXPECT_TRUE(ParseSelectorList(Nested(kMaxSelectorNesting)).ok());
  std::wstring compounds = L"a";
  for (size_t i = 1; i < kMaxCompounds; ++i) compounds += L" > a";
  EXPECT_TRUE(ParseSelectorList(compounds).ok());
  EXPECT_EQ(ParseSelectorList(compounds + L" a").refusal, SelectorRefusal::kTooComplex);
  std::wstring longest(kMaxSelectorLength, L'a');
  EXPECT_TRUE(ParseSelectorList(longest).ok());
}

// A chain of 200 nested divs around one p.
std::wstring DeepTree(int depth) {
  // The divs are never closed, so each one lies inside the one before. The p is therefore the last
  // element in document order, which is how the test below finds it.
  std::wstring text;
  for (int i = 0; i < depth; ++i) text += L"<div>";
  return text + L"<p n=deep></p>";
}

// Without the shortcut a failing descendant chain of k compounds tries every
// k-subset of the ancestors: some 1.3 million for three of 200.
TEST(CssSelectorCost, FailingDescendantChainWalksTheAncestorsOnce) {
  const SelectorTree tree(DeepTree(200));
  const auto deep = tree.Elements().back();
  // The tree has no section and no div with a sibling, so the left part of each selector can never
  // be met and the match must run out of ancestors before it gives up.
  for (const wchar_t* selector : {L"section div div p", L"section > div div div p",
                                  L"div ~ div div p", L"section div:has(+ div) div p"}) {
    SCOPED_TRACE(platform::WideToUtf8(selector));
    const SelectorParse parse = ParseSelectorList(selector);
    ASSERT_TRUE(parse.ok());
    const size_t before = tree.steps();
    EXPECT_FALSE(parse.selectors[0].Matches(*tree.Adapt(deep)));
    // The counter runs on across the selectors, so only the difference counts. The limit of 800
    // steps allows about four visits for each of the 200 ancestors.
    EXPECT_LT(tree.steps() - before, 4u * 200u);
  }
}

// The unclosed divs nest 150 deep and no element is a "q", so each of the four :has levels
// searches everything below its element in vain. The step budget has to end this, and the answer
// is then "no match".
TEST(CssSelectorCost, StepBudgetEndsNestedHas) {
  std::wstring text = L"<body>";
  for (int i = 0; i < 150; ++i) text += L"<div><em></em>";
  const SelectorTree tree(text);
  const SelectorParse parse = ParseSelectorList(L"body:has(:has(:has(:has(q))))");
  ASSERT_TRUE(parse.ok());
  EXPECT_FALSE(parse.selectors[0].Matches(*tree.Adapt(tree.Elements().front())));
  EXPECT_LE(tree.steps(), kMatchStepBudget + 8);
  // The lower bound shows that the search really ran into the budget. A search that gave up early
  // for another reason would also pass the two checks above.
  EXPECT_GT(tree.steps(), kMatchStepBudget / 2);
}

}  // namespace
}  // namespace veloxa
