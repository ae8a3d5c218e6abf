// The DOM traverser on real HTML parsed by libxml2: which elements the filter
// lists hide, and what the serialised page then says.
#include "html_dom.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "browser/dom_traverser.h"
#include "platform/text.h"

namespace veloxa {
namespace {

// The ids of the elements whose inline style hides them; every element of the
// page carries an id for this.
std::set<std::wstring> HiddenIds(HtmlDocument& document) {
  std::set<std::wstring> ids;
  auto dom = document.GetBrowser().GetDocument();
  std::vector<std::unique_ptr<DomHtmlElement>> pending;
  // A document without a root element leaves the stack empty, and the result is an empty set.
  if (auto root = dom->GetDocumentElement()) pending.push_back(std::move(root));
  while (!pending.empty()) {
    std::unique_ptr<DomHtmlElement> element = std::move(pending.back());
    pending.pop_back();
    const std::wstring style = element->GetStyleText();
    // The search needs the spelling with one space, which is how SetStyleDisplay writes it
    // (StyleDisplayKeepsTheOtherDeclarations checks that). Only an element's own style counts: a
    // child of a hidden element is not reported.
    if (style.find(L"display: none") != std::wstring::npos) ids.insert(element->GetId());
    for (auto& child : element->GetChildren()) pending.push_back(std::move(child));
  }
  return ids;
}

// The encoding is fixed to UTF-8 here; tests about encodings call HtmlDocument::Parse themselves.
// The address matters where a page holds relative links, such as "/pics/a.gif".
std::unique_ptr<HtmlDocument> Parse(const std::string& html,
                                    const std::wstring& url = L"http://www.example.com/page.html") {
  auto document = HtmlDocument::Parse(html, url, "UTF-8");
  EXPECT_TRUE(document);
  return document;
}

// Load comes first, then Walk, then the test reads the result out of the document, because hiding
// is written into the page itself. The traverser is handed the manager's address, so manager_ is
// declared before it and destroyed after it.
class HtmlDomTest : public testing::Test {
 protected:
  void Load(const wchar_t* list) {
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(list, L"test.txt");
    manager_.SetFilter(std::move(filter));
  }

  // One walk of `document` as the main page of a tab on `page_domain`.
  void Walk(HtmlDocument& document, const std::wstring& page_domain = L"example.com") {
    // The domain is set before each walk because rules such as "example.com##.local" are decided
    // by it, and one traverser serves several walks in a test.
    traverser_.SetPageDomain(page_domain);
    traverser_.TraverseDocument(document.GetBrowser(), true, L"");
  }

  CPluginFilterManager manager_;
  CPluginDomTraverser traverser_{nullptr, nullptr, &manager_};
};

constexpr char kSelectorPage[] = R"(<!DOCTYPE html>
<html><head><title>t</title></head>
<body id="body">
  <div id="d1" class="ad">one <span id="s1">inner</span></div>
  <span id="d2" class="x  ad">two</span>
  <div id="d3" class="add">kept</div>
  <p id="banner">banner</p>
  <div id="d4" class="local">local</div>
  <div id="d5" class="foreign">foreign</div>
  <a id="a1" href="http://ads.example.net/x">ad link</a>
  <a id="a2" href="http://example.net/ads.">plain link</a>
  <div id="d6" style="DISPLAY:block">styled</div>
  <div id="d7" style="display: block; color: red">styled too</div>
  <img id="i1" src="/pics/a.gif"><img id="i2" src="/pics/a.png">
  <table id="t1"><tr id="r1"><td id="c1" class="ad">cell</td></tr></table>
</body></html>
)";

// In "###banner" the first two signs are the rule separator and the third belongs to the selector
// "#banner". The style rule hides d6 although the page writes "DISPLAY:block", so it is compared
// with a tidied form of the style; d7 also sets a colour and stays. Neither s1 inside d1 nor the
// row and table around c1 are marked.
TEST_F(HtmlDomTest, SelectorsHideExactlyTheirElements) {
  Load(
      L"##.ad\n###banner\nexample.com##.local\nother.com##.foreign\n"
      L"##a[href^=\"http://ads.\"]\n##div[style=display: block;]\n##img[src$=.gif]\n");
  auto document = Parse(kSelectorPage);
  Walk(*document);
  const std::set<std::wstring> expected = {L"d1", L"d2", L"banner", L"d4",
                                           L"a1", L"d6", L"i1",     L"c1"};
  EXPECT_EQ(HiddenIds(*document), expected);

  // The serialised page, parsed again, says the same; the traverser's index
  // expandos are not written into it.
  const std::string html = document->Serialize();
  EXPECT_EQ(html.find("vlx"), std::string::npos);
  auto again = Parse(html);
  EXPECT_EQ(HiddenIds(*again), expected);
  // Hiding is written into the elements' style attribute.
  EXPECT_NE(html.find("style=\"display: none\""), std::string::npos) << html;
}

// One rule holds on example.com, one everywhere but there, and one uses the older "#div(id=old)"
// form. A subdomain follows its parent, so shop.example.com hides the same three elements as
// example.com, while example.org gets only the rule that excludes example.com. The element "old"
// has no class, so only the older form can hide it.
TEST_F(HtmlDomTest, DomainBoundRulesFollowThePageDomain) {
  Load(L"example.com##.ad\n~example.com##.notthere\nexample.com#div(id=old)\n");
  constexpr char kPage[] =
      "<body id='b'><div id='x' class='ad'></div><div id='n' class='notthere'></div>"
      "<div id='old'></div><span id='old2' class='ad'></span></body>";
  struct Case {
    const wchar_t* page_domain;
    std::set<std::wstring> hidden;
  };
  const Case kCases[] = {
      {L"example.com", {L"x", L"old", L"old2"}},
      {L"shop.example.com", {L"x", L"old", L"old2"}},
      {L"example.org", {L"n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.page_domain);
    // Each case needs a fresh page, since a walk leaves its styles behind in the document.
    auto document = Parse(kPage);
    Walk(*document, c.page_domain);
    EXPECT_EQ(HiddenIds(*document), c.hidden);
  }
}

// The address decides here, not a selector: img1 and f1 are hidden for their src, o1 for the
// "movie" parameter inside it. "//ads.com/a.swf" has no scheme of its own and still has to match
// "||ads.com^".
TEST_F(HtmlDomTest, BlockedImagesObjectsAndIFramesAreHidden) {
  Load(L"||ads.com^\n##.ad\n");
  auto document = Parse(R"(<body id="b">
    <img id="img1" src="http://ads.com/banner.gif"><img id="img2" src="http://ok.com/a.gif">
    <object id="o1" data="x"><param name="movie" value="//ads.com/a.swf"></object>
    <object id="o2"><param name="movie" value="http://ok.com/a.swf"></object>
    <iframe id="f1" src="//ads.com/frame.html"></iframe>
    <iframe id="f2" src="/local.html"></iframe>
    </body>)");
  auto blocked_frame =
      Parse("<body><div id='bf' class='ad'></div></body>", L"http://ads.com/frame.html");
  auto local_frame = Parse("<body><div id='lf' class='ad'></div><p id='lp'></p></body>",
                           L"http://www.example.com/local.html");
  // SetFrameDocument takes over the frame documents, so plain pointers are kept to look into them
  // after the walk. They stay usable as long as `document` lives.
  HtmlDocument* blocked_view = blocked_frame.get();
  HtmlDocument* local_view = local_frame.get();
  const auto frames = document->GetFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].tag, L"iframe");
  EXPECT_EQ(frames[1].source, L"/local.html");
  ASSERT_TRUE(document->SetFrameDocument(0, std::move(blocked_frame)));
  ASSERT_TRUE(document->SetFrameDocument(1, std::move(local_frame)));
  // The page has two frames, numbered 0 and 1, so index 2 is refused.
  EXPECT_FALSE(document->SetFrameDocument(2, nullptr));

  Walk(*document);
  EXPECT_EQ(HiddenIds(*document), (std::set<std::wstring>{L"img1", L"o1", L"f1"}));
  // The element "bf" would match "##.ad"; that it stays visible shows that the walk does not enter
  // a frame it has hidden. The local frame is entered, and the same rule hides "lf" there.
  EXPECT_EQ(HiddenIds(*blocked_view), std::set<std::wstring>());  // never walked
  EXPECT_EQ(HiddenIds(*local_view), std::set<std::wstring>{L"lf"});
  EXPECT_EQ(document->GetFrameDocument(1), local_view);
}

// The frame in the last page has the class "ad" and would match the rule, so an empty result shows
// that the walk stopped for want of a body. Parse also expects a document for empty and blank
// text.
TEST_F(HtmlDomTest, PagesWithoutBodyAreNotWalked) {
  Load(L"##.ad\n");
  for (const char* page :
       {"", " ", "<frameset><frame id='f' class='ad' src='a.html'></frameset>"}) {
    SCOPED_TRACE(page);
    auto document = Parse(page);
    Walk(*document);
    EXPECT_TRUE(HiddenIds(*document).empty());
  }
}

// The second walk shows that a busy page is only put off: skipping it must not mark it as done.
TEST_F(HtmlDomTest, BusyPageIsNotWalked) {
  Load(L"##.ad\n");
  auto document = Parse("<body><div id='x' class='ad'></div></body>");
  document->SetBusy(true);
  Walk(*document);
  EXPECT_TRUE(HiddenIds(*document).empty());
  document->SetBusy(false);
  Walk(*document);
  EXPECT_EQ(HiddenIds(*document), std::set<std::wstring>{L"x"});
}

// Tag and attribute names are found in any case, and a value keeps its type: the text "page" and
// the number 42 are different AttributeValues.
TEST(HtmlDomAdapterTest, AttributesReadAndWrite) {
  auto document = Parse("<body><div id='d' Title='t' vlx='page'>x</div></body>");
  auto elements = document->GetBrowser().GetDocument()->GetElementsByTagName(L"DIV");
  ASSERT_EQ(elements.size(), 1u);
  DomHtmlElement& div = *elements[0];
  EXPECT_EQ(div.GetAttribute(L"title"), AttributeValue(std::wstring(L"t")));
  EXPECT_EQ(div.GetAttribute(L"TITLE"), AttributeValue(std::wstring(L"t")));
  EXPECT_EQ(div.GetAttribute(L"missing"), AttributeValue());
  // A page's own attribute of that name is a string, not an index.
  EXPECT_EQ(div.GetAttribute(L"vlx"), AttributeValue(std::wstring(L"page")));

  EXPECT_TRUE(div.SetAttribute(L"vlx", AttributeValue(int32_t{42})));
  EXPECT_EQ(div.GetAttribute(L"vlx"), AttributeValue(int32_t{42}));
  EXPECT_TRUE(div.SetAttribute(L"title", AttributeValue(std::wstring(L"a\"b<c"))));
  // An empty value is refused and must leave the title as it was; the page read back below still
  // has the text set one line earlier.
  EXPECT_FALSE(div.SetAttribute(L"title", AttributeValue()));

  const std::string html = document->Serialize();
  // The page had a "vlx" attribute of its own, yet after the number was set no trace of the name
  // may be written out.
  EXPECT_EQ(html.find("vlx"), std::string::npos) << html;
  auto again = Parse(html);
  auto reread = again->GetBrowser().GetDocument()->GetElementsByTagName(L"div");
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0]->GetAttribute(L"title"), AttributeValue(std::wstring(L"a\"b<c")));
}

// Only elements count in the tree: the text "text" and the comment are neither children nor
// descendants. GetChildren goes one level down, so b and the two li appear in the count of 5 but
// not among the 2 children.
TEST(HtmlDomAdapterTest, TreeFacts) {
  auto document = Parse(
      "<body><div id='d'>text<p>a<b>b</b></p><!-- note --><ul><li>1</li><li>2</li></ul></div>"
      "</body>");
  auto dom = document->GetBrowser().GetDocument();
  ASSERT_TRUE(dom->GetDocumentElement());
  EXPECT_EQ(dom->GetDocumentElement()->GetTagName(), L"html");
  auto divs = dom->GetElementsByTagName(L"div");
  ASSERT_EQ(divs.size(), 1u);
  EXPECT_EQ(divs[0]->GetDescendantCount(), 5);  // p, b, ul, li, li
  auto children = divs[0]->GetChildren();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->GetTagName(), L"p");
  EXPECT_EQ(children[1]->GetTagName(), L"ul");
  EXPECT_EQ(dom->GetElementsByTagName(L"LI").size(), 2u);
  EXPECT_FALSE(divs[0]->GetFrameBrowser());
}

// The text of ":has-text()" is what the element shows: every text below it
// in document order, white space collapsed, scripts, styles and comments left
// out.
TEST(HtmlDomAdapterTest, TextContentIsTheTextTheElementShows) {
  struct Case {
    const char* body;
    const wchar_t* text;
  };
  // In the second case the tag boundary inside "Spon<b>sored</b>" adds no space, the run of line
  // break, tab and space becomes one, and the spaces at both ends go, which leaves "Sponsored
  // links".
  const Case kCases[] = {
      {"<div id='t'>Sponsored</div>", L"Sponsored"},
      {"<div id='t'>  Spon<b>sored</b>\n\t links </div>", L"Sponsored links"},
      {"<div id='t'><p>one</p> <p>two</p></div>", L"one two"},
      {"<div id='t'>a<!-- hidden note -->b</div>", L"ab"},
      {"<div id='t'>x<script>var ad = 1;</script><style>.a{}</style>y</div>", L"xy"},
      {"<div id='t'>caf&eacute; &amp; more</div>", L"caf\u00e9 & more"},
      {"<div id='t'><img src='a.gif'></div>", L""},
      {"<div id='t'></div>", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    auto document = Parse(std::string("<html><body>") + c.body + "</body></html>");
    auto divs = document->GetBrowser().GetDocument()->GetElementsByTagName(L"div");
    ASSERT_EQ(divs.size(), 1u);
    // The optional must hold a value: an element without text, such as one with only an image,
    // gives an empty string and not "no text".
    EXPECT_EQ(divs[0]->GetTextContent(), std::optional<std::wstring>(c.text));
  }
}

// Tag and attribute names come out in upper case, values are quoted even where the page left the
// quotes out, and "&lt;" and "&amp;" stay escaped. PARAM and EMBED get no end tag, and the
// object's own tag is not part of the result.
TEST(HtmlDomAdapterTest, InnerHtmlIsWrittenAsTheBrowserWritesIt) {
  auto document = Parse(
      "<body><object id='o' data='x.swf'><param name=movie value='//ads.com/a.swf'>"
      "<span>1 &lt; 2</span><embed src=\"a&amp;b\"></object></body>");
  auto objects = document->GetBrowser().GetDocument()->GetElementsByTagName(L"object");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]->GetInnerHtml(),
            L"<PARAM NAME=\"movie\" VALUE=\"//ads.com/a.swf\"><SPAN>1 &lt; 2</SPAN>"
            L"<EMBED SRC=\"a&amp;b\">");
}

// The old display declaration is dropped and the new one goes to the end: "DISPLAY: block ; color
// : red;" loses its first part, the rest is tidied to "color: red", and "; display: none" follows.
// A semicolon inside url(...) or quotes does not end a declaration, so the data address and 'a;b'
// stay whole.
TEST(HtmlDomAdapterTest, StyleDisplayKeepsTheOtherDeclarations) {
  struct Case {
    const char* style;
    const wchar_t* after;
  };
  const Case kCases[] = {
      {"", L"display: none"},
      {"color:red", L"color: red; display: none"},
      {"DISPLAY: block ; color : red;", L"color: red; display: none"},
      {"background:url(data:image/png;base64,AA==);display:inline",
       L"background: url(data:image/png;base64,AA==); display: none"},
      {"font-family: 'a;b'", L"font-family: 'a;b'; display: none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.style);
    auto document = Parse(std::string("<body><div style=\"") + c.style + "\"></div></body>");
    auto divs = document->GetBrowser().GetDocument()->GetElementsByTagName(L"div");
    ASSERT_EQ(divs.size(), 1u);
    EXPECT_TRUE(divs[0]->SetStyleDisplay(L"none"));
    EXPECT_EQ(divs[0]->GetStyleText(), c.after);
  }
}

TEST(HtmlDomAdapterTest, TextSurvivesTheRoundTrip) {
  const char* const kPages[] = {
      "<html><head><meta charset=\"utf-8\"></head><body><p>caf\xC3\xA9 \xE2\x82\xAC</p>"
      "</body></html>",
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "</head><body><p>caf\xC3\xA9 \xE2\x82\xAC</p></body></html>",
      "<body><p>caf\xC3\xA9 \xE2\x82\xAC</p></body>",
  };
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    auto document = Parse(page);
    // No encoding is passed this time, so the bytes Serialize wrote must be enough to read both
    // characters back, also for the third page, which names no character set.
    auto reread = HtmlDocument::Parse(document->Serialize(), L"http://example.com/");
    ASSERT_TRUE(reread);
    auto paragraphs = reread->GetBrowser().GetDocument()->GetElementsByTagName(L"p");
    ASSERT_EQ(paragraphs.size(), 1u);
    EXPECT_EQ(paragraphs[0]->GetInnerHtml(), L"caf\u00E9 \u20AC");
  }
}

// A start tag of many attributes took the parser time in the square of their
// number (40,000 took many seconds): each keeps kMaxElementAttributes, however
// the page hides it, and the page after it is parsed as before.
TEST(HtmlDomAdapterTest, AStartTagKeepsAtMostTheBoundOfAttributes) {
  const auto attributes = [](size_t count) {
    std::string text;
    // The ">" inside each quoted value would end the tag too early for a scan that ignores quotes.
    for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"x>y\"";
    return text;
  };
  // One name of many parser-length parts, each a distinct attribute to it.
  std::string long_name;
  // Each part is filled up with "n" to exactly 100 characters: "a7" gets 98 of them, "a120" gets
  // 96. The number in front keeps the parts distinct.
  for (size_t i = 0; i < kMaxElementAttributes + 50; ++i) {
    std::string part = "a" + std::to_string(i);
    long_name += part + std::string(100 - part.size(), 'n');
  }
  const std::string many = attributes(kMaxElementAttributes + 50);
  // Text that only looks like such a tag, which stays as it is.
  const std::string look_alike = "<i" + many + " a=\"";
  // `kept` is text that has to appear unchanged in the serialised page; the comment and script
  // cases use it to show that nothing was cut from a look-alike.
  struct Case {
    const char* name;
    std::string html;
    std::string kept = std::string();
    std::string encoding = std::string();
  };
  // The id stands before the surplus attributes in every case, so it is among those kept and the
  // loop below can find the element. The paragraph "after" shows that the end of the long tag was
  // found at the right place.
  const Case kCases[] = {
      {"plain", "<body><div id=\"t\"" + many + ">x</div><p id=\"after\">y</p></body>"},
      {"forty thousand", "<body><div id=\"t\"" + attributes(40000) + "><p id=\"after\"></p>"},
      {"ends with />", "<body><br id=\"t\"" + many + "/><p id=\"after\"></p>"},
      {"unquoted and bare", "<body><div id=t a='>' b=\"'\" c=d/e f/ g" + many + "><p id=after>"},
      {"after a comment with a quote",
       "<body><!-- " + look_alike + "--> <div id=\"t\"" + many + "><p id=\"after\">\" --></body>",
       "<!-- " + look_alike + "-->"},
      {"after a script with a quote",
       "<body><script>var s = '" + look_alike + "';</SCRIPT ><div id=\"t\"" + many +
           "><p id=\"after\">\"</script></body>",
       "var s = '" + look_alike + "';"},
      {"after a document type with quotes",
       "<!DOCTYPE html PUBLIC \"<i a='\" \"x>y\"><body><div id=\"t\"" + many +
           "><p id=\"after\"></body>"},
      {"one long name", "<body><div id=\"t\" " + long_name + "><p id=\"after\"></p></body>"},
      {"a given encoding", "<body><div id=\"t\"" + many + "><p id=\"after\"></p></body>", "",
       "windows-1252"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto document = HtmlDocument::Parse(c.html, L"http://example.com/", c.encoding);
    ASSERT_TRUE(document);
    // Equality checks both sides: nothing above the bound gets through, and no more is dropped
    // than needed.
    EXPECT_EQ(document->GetMostAttributes(), kMaxElementAttributes);
    auto dom = document->GetBrowser().GetDocument();
    std::unique_ptr<DomHtmlElement> tagged;
    bool after = false;
    for (const wchar_t* tag : {L"div", L"br", L"p"}) {
      for (auto& element : dom->GetElementsByTagName(tag)) {
        // Moving the element out leaves the pointer null, which is why the next line tests it
        // before use.
        if (element->GetId() == L"t") tagged = std::move(element);
        if (element && element->GetId() == L"after") after = true;
      }
    }
    ASSERT_TRUE(tagged);
    EXPECT_TRUE(after);
    EXPECT_NE(document->Serialize().find(c.kept), std::string::npos);
  }
}

// The same in UTF-16, in which the parser reads the page when it starts so.
TEST(HtmlDomAdapterTest, AStartTagOfAUtf16PageKeepsAtMostTheBoundOfAttributes) {
  std::string text = "<body><div";
  for (size_t i = 0; i < kMaxElementAttributes + 50; ++i) text += " a" + std::to_string(i);
  text += "><p id=\"after\">x</p></body>";
  struct Case {
    const char* name;
    bool big_endian;
    std::string encoding;
  };
  const Case kCases[] = {
      {"little-endian, marked", false, ""},
      {"big-endian, marked", true, ""},
      {"named", false, "UTF-16LE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.encoding.empty() ? (c.big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char ch : text) {
      // The text is plain ASCII, so each character becomes two bytes, one of them zero: "b" is 62
      // 00 in little-endian order and 00 62 in big-endian order. A byte order mark stands in front
      // only when the case names no encoding.
      bytes += c.big_endian ? std::string{'\0', ch} : std::string{ch, '\0'};
    }
    auto document = HtmlDocument::Parse(bytes, L"http://example.com/", c.encoding);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->GetMostAttributes(), kMaxElementAttributes);
    // Finding the paragraph shows that the rest of the page was still read in step, two bytes to a
    // character, after attributes had been dropped.
    EXPECT_EQ(document->GetBrowser().GetDocument()->GetElementsByTagName(L"p").size(), 1u);
  }
}

}  // namespace
}  // namespace veloxa
