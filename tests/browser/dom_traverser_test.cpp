/*
 * Walks small pages made of fake nodes and checks which elements are hidden and how much of the
 * tree is looked at again. A typical test loads a filter list into the manager, builds a tree,
 * walks it and reads the nodes: display shows what was hidden, while touches, visits and
 * hide_questions show the work spent. The traverser and its element cache live for a whole test,
 * so a second walk builds on the first unless a new main page starts the cache afresh. A few tests
 * call the address helpers directly, without a walk.
 */
#include "browser/dom_traverser.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_dom.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

using testing::FakeBrowser;
using testing::FakeNode;

// ---- Doubles of the tab's switches and a traverser that shows its iframes ----

class FakeSettings : public BlockingSettings {
 public:
  // Blocking is on and no domain is whitelisted until a test changes these fields.
  bool enabled = true;
  std::set<std::wstring> whitelist;
  bool IsPluginEnabled() override { return enabled; }
  bool IsWhiteListedDomain(const std::wstring& domain) override {
    return whitelist.count(domain) > 0;
  }
};

// Notes each iframe address handed to OnIFrame and then returns the base class's own answer, so
// recording does not change what is hidden or walked.
class RecordingTraverser : public CPluginDomTraverser {
 public:
  using CPluginDomTraverser::CPluginDomTraverser;
  std::vector<std::wstring> iframe_addresses;

 protected:
  bool OnIFrame(DomHtmlElement& element, const std::wstring& address,
                const std::wstring& indent) override {
    iframe_addresses.push_back(address);
    return CPluginDomTraverser::OnIFrame(element, address, indent);
  }
};

// Joins one manager, one set of switches and one traverser for the length of a test. The walk asks
// the same manager that Load fills, so a test can exchange the rules between two walks.
class DomTraverserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager gets the same switches as the traverser, so a test that changes settings_
    // changes them for both.
    manager_.SetBlockingSettings(&settings_);
    SetPage(L"http://example.com/");
  }

  // The page as the tab sets it before each walk.
  void SetPage(const std::wstring& url) {
    // Address and domain are set as a pair, because changing only the address here would leave the
    // former page's domain in place.
    traverser_.SetPageUrl(url);
    traverser_.SetPageDomain(GetDomain(url));
  }

  // Puts a new filter in the place of the former one; the rules of successive calls do not add up,
  // which the tests that load a list per case rely on.
  void Load(const wchar_t* list) {
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(list, L"test.txt");
    manager_.SetFilter(std::move(filter));
  }

  void Walk(FakeBrowser& browser) { traverser_.TraverseDocument(browser, true, L""); }

  // Clears the counters only. The "vlx" marks, the display values and the traverser's cache stay,
  // so the next walk is counted alone but still knows the earlier ones.
  static void ResetCounters(FakeNode& root) {
    root.ForEach([](FakeNode& node) { node.touches = node.visits = node.hide_questions = 0; });
  }
  // Gives the cache index the walk stored on the element, or -1 when there is none or the
  // attribute holds something other than an integer.
  static int32_t IndexOf(const FakeNode& node) {
    const auto found = node.attributes.find(L"vlx");
    if (found == node.attributes.end()) return -1;
    const int32_t* index = std::get_if<int32_t>(&found->second);
    return index ? *index : -1;
  }

  CPluginFilterManager manager_;
  FakeSettings settings_;
  // Declared after the manager and the switches it points to, so it is built after them and
  // destroyed before them.
  RecordingTraverser traverser_{nullptr, &settings_, &manager_};
  FakeBrowser page_;
};

TEST_F(DomTraverserTest, HidesWhatTheRulesSelectAndSkipsTheirChildren) {
  Load(L"##.ad\n###banner\nexample.com##.local\nother.com##.foreign\n##a[href^=http://ads.]\n");
  struct Case {
    const wchar_t* tag;
    std::map<std::wstring, AttributeValue> attributes;
    bool hidden;
  };
  const Case kCases[] = {
      {L"DIV", {{L"class", std::wstring(L"ad")}}, true},
      {L"SPAN", {{L"class", std::wstring(L"x ad")}}, true},
      {L"DIV", {{L"class", std::wstring(L"add")}}, false},
      {L"P", {{L"id", std::wstring(L"banner")}}, true},
      {L"DIV", {{L"class", std::wstring(L"local")}}, true},
      {L"DIV", {{L"class", std::wstring(L"foreign")}}, false},
      {L"A", {{L"href", std::wstring(L"http://ads.example.net/")}}, true},
      {L"A", {{L"href", std::wstring(L"http://example.net/ads.")}}, false},
  };
  std::vector<FakeNode*> nodes;
  std::vector<FakeNode*> inner;
  for (const Case& c : kCases) {
    nodes.push_back(page_.body->Add(c.tag, c.attributes));
    inner.push_back(nodes.back()->Add(L"SPAN"));
  }
  Walk(page_);
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i]->display, kCases[i].hidden ? L"none" : L"");
    // Below a hidden element nothing is walked.
    EXPECT_EQ(inner[i]->visits, kCases[i].hidden ? 0 : 1);
  }
}

// Selectors that look beyond the element are answered from the walk: the
// ancestors on its path, its siblings, its children and its text.
TEST_F(DomTraverserTest, SelectorsAcrossThePageHideTheirElements) {
  struct Case {
    const wchar_t* filter;
    std::set<std::wstring> hidden;
  };
  // All filters run on the same tree: nav, ad1, story and ad2 lie in this order inside main, which
  // has the class page, and a list of two items follows it. So + reaches only ad1 while ~ also
  // reaches ad2, and the third child is story. The story contains "Sponsored" too but is a P, not
  // a div. The image lies inside main as well, but as a direct child only of ad2.
  const Case kCases[] = {
      {L"##.page > .ad", {L"ad1", L"ad2"}},
      {L"##body .page div.ad", {L"ad1", L"ad2"}},
      {L"##.menu + .ad", {L"ad1"}},
      {L"##.menu ~ div", {L"ad1", L"ad2"}},
      {L"##.page > :nth-child(3)", {L"story"}},
      {L"##div:has(> img.banner)", {L"ad2"}},
      {L"##.page > div:has-text(Sponsored)", {L"ad1"}},
      {L"example.com##li:last-child", {L"third"}},
      {L"other.com##li:last-child", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.filter)));
    Load(c.filter);
    // Each filter gets a new tree, since display values left by an earlier round would otherwise
    // be counted in this one.
    FakeBrowser page;
    FakeNode* main = page.body->Add(L"DIV", {{L"id", std::wstring(L"main")},
                                             {L"class", std::wstring(L"page")}});
    main->Add(L"DIV", {{L"id", std::wstring(L"nav")}, {L"class", std::wstring(L"menu")}});
    FakeNode* ad1 =
        main->Add(L"DIV", {{L"id", std::wstring(L"ad1")}, {L"class", std::wstring(L"ad")}});
    ad1->Add(L"SPAN")->text = L"Sponsored";
    main->Add(L"P", {{L"id", std::wstring(L"story")}})->text = L"Sponsored news";
    main->Add(L"DIV", {{L"id", std::wstring(L"ad2")}, {L"class", std::wstring(L"ad")}})
        ->Add(L"IMG", {{L"class", std::wstring(L"banner")}});
    FakeNode* list = page.body->Add(L"UL");
    list->Add(L"LI", {{L"id", std::wstring(L"first")}});
    list->Add(L"LI", {{L"id", std::wstring(L"third")}});
    Walk(page);
    // Comparing the whole set of ids finds an element hidden by mistake as well as one that was
    // missed.
    std::set<std::wstring> hidden;
    page.html.ForEach([&](FakeNode& node) {
      if (node.display == L"none") hidden.insert(node.String(L"id"));
    });
    EXPECT_EQ(hidden, c.hidden);
  }
}

// A hiding exception of the page keeps the element, and the walk tells who
// watches which exception did; elsewhere the filter hides it and is told.
TEST_F(DomTraverserTest, HidingExceptionKeepsTheElementAndIsTold) {
  Load(L"##.ad\nexample.com#@#.ad\n");
  struct Case {
    const wchar_t* page;
    bool hidden;
    const wchar_t* filter;
    const wchar_t* exception;
  };
  // The second page shows that an exception for example.com also covers its subdomain. On
  // other.com the exception does not apply, so the answer names the hiding filter and leaves the
  // exception empty.
  const Case kCases[] = {
      {L"http://example.com/", false, L"", L"example.com#@#.ad"},
      {L"http://news.example.com/", false, L"", L"example.com#@#.ad"},
      {L"http://other.com/", true, L"##.ad", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page)));
    std::vector<HideResult> answers;
    // The observer refers to this round's list, so it has to be set anew before each walk.
    traverser_.SetHideAnswerObserver([&](DomHtmlElement&, const HideResult& answer) {
      // Answers that name neither a hidden element nor an exception are dropped, so the one answer
      // required below must be the ad's and not the story's.
      if (answer.hidden || !answer.exception.empty()) answers.push_back(answer);
    });
    FakeBrowser page;
    FakeNode* ad = page.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
    page.body->Add(L"DIV", {{L"class", std::wstring(L"story")}});
    SetPage(c.page);
    Walk(page);
    EXPECT_EQ(ad->display, c.hidden ? L"none" : L"");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].hidden, c.hidden);
    EXPECT_EQ(answers[0].filter, c.filter);
    EXPECT_EQ(answers[0].exception, c.exception);
  }
}

// "$elemhide" switches hiding rules off on the page, "$generichide" those not
// bound to a domain; blocked images are hidden all the same.
TEST_F(DomTraverserTest, PageExceptionsSwitchHidingRulesOff) {
  // The .local rule names all three domains, so it would hide its element on each page if no
  // exception stepped in. That makes the pages differ only by their exceptions.
  Load(
      L"##.ad\nexample.com,free.com,generic.com##.local\n/banner/*$image\n"
      L"@@||free.com^$elemhide\n@@||generic.com^$generichide\n");
  struct Case {
    const wchar_t* page;
    bool ad_hidden;
    bool local_hidden;
  };
  // On free.com both hiding rules are off. On generic.com only .ad is off, because .local is bound
  // to a domain.
  const Case kCases[] = {
      {L"http://example.com/", true, true},
      {L"http://free.com/a.html", false, false},
      {L"http://generic.com/a.html", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page)));
    FakeBrowser page;
    FakeNode* ad = page.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
    FakeNode* local = page.body->Add(L"DIV", {{L"class", std::wstring(L"local")}});
    FakeNode* image =
        page.body->Add(L"IMG", {{L"src", std::wstring(L"http://x.com/banner/a.gif")}});
    SetPage(c.page);
    Walk(page);
    EXPECT_EQ(ad->display, c.ad_hidden ? L"none" : L"");
    EXPECT_EQ(local->display, c.local_hidden ? L"none" : L"");
    EXPECT_EQ(image->display, L"none");
  }
}

TEST_F(DomTraverserTest, UnchangedSubtreeIsNotVisitedAgain) {
  Load(L"##.ad\n");
  FakeNode* left = page_.body->Add(L"DIV");
  FakeNode* left_leaf = left->Add(L"P")->Add(L"SPAN");
  FakeNode* right = page_.body->Add(L"DIV");
  FakeNode* right_child = right->Add(L"UL");
  FakeNode* right_leaf = right_child->Add(L"LI");
  Walk(page_);
  page_.html.ForEach([&](FakeNode& node) {
    // The html node is left out of the check; the cache tests below show that the walk's first
    // record, index 0, belongs to the body.
    if (&node != &page_.html) {
      EXPECT_EQ(node.visits, 1);
    }
  });

  // Nothing changed: only the body's count is read.
  ResetCounters(page_.html);
  Walk(page_);
  EXPECT_EQ(page_.body->visits, 0);
  EXPECT_EQ(left->touches, 0);
  EXPECT_EQ(right->touches, 0);

  // The page adds an ad below the right list: the changed path is walked, the
  // left subtree only has its count read, and the new element is hidden.
  ResetCounters(page_.html);
  FakeNode* ad = right_child->Add(L"LI", {{L"class", std::wstring(L"ad")}});
  Walk(page_);
  // The new LI changes the element count of each of its ancestors, so the body, right and
  // right_child are the three old elements that have to be visited again.
  EXPECT_EQ(page_.body->visits, 1);
  EXPECT_EQ(left->touches, 1);
  EXPECT_EQ(left->visits, 0);
  EXPECT_EQ(left_leaf->touches, 0);
  EXPECT_EQ(right->visits, 1);
  EXPECT_EQ(right_child->visits, 1);
  // An old sibling of the new element has an unchanged count of its own, so it is not visited
  // although its parent is.
  EXPECT_EQ(right_leaf->visits, 0);
  EXPECT_EQ(ad->display, L"none");
}

TEST_F(DomTraverserTest, ElementHiddenOnceIsNotAskedAboutAgain) {
  Load(L"##.ad\n");
  FakeNode* ad = page_.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  Walk(page_);
  ASSERT_EQ(ad->display, L"none");
  EXPECT_EQ(ad->hide_questions, 1);

  // The page shows it again and grows it; the walk neither asks nor re-hides.
  ad->display.clear();
  // The new child changes the ad's count and so forces a visit. Without it the walk would pass the
  // ad by on its count alone, and the test would not show that the earlier hiding is remembered.
  FakeNode* inside = ad->Add(L"SPAN");
  ResetCounters(page_.html);
  Walk(page_);
  EXPECT_EQ(ad->visits, 1);
  EXPECT_EQ(ad->hide_questions, 0);
  EXPECT_EQ(ad->display, L"");
  EXPECT_EQ(inside->touches, 0);
}

TEST_F(DomTraverserTest, NewPageStartsWithAnEmptyCache) {
  Load(L"##.ad\n");
  page_.body->Add(L"DIV")->Add(L"DIV");
  Walk(page_);
  EXPECT_EQ(IndexOf(*page_.body), 0);

  FakeBrowser next;
  FakeNode* div = next.body->Add(L"DIV");
  Walk(next);
  // The first page used the indexes 0 to 2 for its body and two elements. Starting at 0 again
  // shows that a new main document does not continue that numbering.
  EXPECT_EQ(IndexOf(*next.body), 0);
  EXPECT_EQ(IndexOf(*div), 1);

  // A document walked as a frame (not main) keeps the cache.
  FakeBrowser frame;
  traverser_.TraverseDocument(frame, false, L"");
  // The body and the div of the main page hold 0 and 1, so the frame's body gets the next free
  // index.
  EXPECT_EQ(IndexOf(*frame.body), 2);
}

// A page may set an integer "vlx" of its own. It used to be taken for a cache
// index whenever it lay inside the cache array, and the element was judged by
// a record that was never its own (here a fresh one with count 0, so the ad
// added by the page's script was never examined).
TEST_F(DomTraverserTest, ForeignExpandoDoesNotHideAnElementFromTheWalk) {
  Load(L"##.ad\n");
  page_.body->Add(L"DIV");
  Walk(page_);
  // After the first walk 0 and 1 are taken and 2 is the next to be given out, so the page's own 3
  // names a record that no element has received.
  FakeNode* ad = page_.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}, {L"vlx", 3}});
  Walk(page_);
  EXPECT_EQ(ad->display, L"none");
  // The walk replaces the page's value with the index it gives out itself.
  EXPECT_EQ(IndexOf(*ad), 2);
}

TEST_F(DomTraverserTest, CacheGrowsByDoublingAndKeepsItsRecords) {
  Load(L"##.ad\n");
  // More elements than the first capacity holds, but few enough for a single doubling.
  const int kElements = kTraverserInitialCapacity + 100;
  std::vector<FakeNode*> divs;
  for (int i = 0; i < kElements; ++i) divs.push_back(page_.body->Add(L"DIV"));
  FakeNode* ad = page_.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  Walk(page_);
  EXPECT_EQ(traverser_.GetCapacity(), 2 * kTraverserInitialCapacity);
  // The body takes index 0 and the plain elements 1 to kElements, which leaves kElements + 1 for
  // the ad.
  EXPECT_EQ(IndexOf(*ad), kElements + 1);
  EXPECT_EQ(ad->display, L"none");

  // Records written before the growth survived it: a re-walk after one more
  // element visits the body and the new element only.
  ResetCounters(page_.html);
  FakeNode* extra = page_.body->Add(L"DIV");
  Walk(page_);
  // The first element has a record from before the growth and the last one a record from after it;
  // both must still be recognised as unchanged.
  EXPECT_EQ(divs.front()->visits, 0);
  EXPECT_EQ(divs.back()->visits, 0);
  EXPECT_EQ(ad->visits, 0);
  EXPECT_EQ(extra->visits, 1);
}

TEST_F(DomTraverserTest, ImagesAreHiddenWhenTheirAddressIsBlocked) {
  Load(L"/banner/*$image\n");
  struct Case {
    std::map<std::wstring, AttributeValue> attributes;
    bool hidden;
  };
  // An image without a usable address is left visible and its child is walked as usual. In the
  // last case %62 stands for the letter b, so the rule for /banner/ matches only once the address
  // is decoded.
  const Case kCases[] = {
      {{}, false},                                                   // no src
      {{{L"src", std::wstring()}}, false},                           // empty src
      {{{L"src", 7}}, false},                                        // not a string
      {{{L"src", std::wstring(L"http://x.com/img/a.gif")}}, false},  // allowed
      {{{L"src", std::wstring(L"http://x.com/banner/a.gif")}}, true},
      {{{L"src", std::wstring(L"http://x.com/%62anner/b.gif")}}, true},  // decoded first
  };
  std::vector<FakeNode*> images;
  std::vector<FakeNode*> inner;
  for (const Case& c : kCases) {
    images.push_back(page_.body->Add(L"IMG", c.attributes));
    inner.push_back(images.back()->Add(L"SPAN"));
  }
  Walk(page_);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i]->display, kCases[i].hidden ? L"none" : L"");
    EXPECT_EQ(inner[i]->visits, kCases[i].hidden ? 0 : 1);
  }
}

TEST_F(DomTraverserTest, ObjectsAreHiddenByTheirFirstBlockedParameter) {
  Load(L"||ads.com^\n");
  struct Case {
    const wchar_t* inner_html;
    bool hidden;
  };
  // In the case with three parameters, the empty value and the allowed one must not end the
  // search, since only the third is blocked. The last value has no closing quote and so is not
  // read as an address, although its start would match the rule.
  const Case kCases[] = {
      {L"<PARAM NAME=\"movie\" VALUE=\"http://ads.com/a.swf\">", true},
      {L"<param name=\"movie\" value=\"http://ads.com/a.swf\">", false},  // lower case: not read
      {L"<PARAM NAME=\"movie\" VALUE=\"//ads.com/a.swf\">", true},        // "http:" put in front
      {L"<PARAM NAME=\"a\" VALUE=\"\"><PARAM NAME=\"b\" VALUE=\"http://ok.com/\">"
       L"<PARAM NAME=\"c\" VALUE=\"http://ads.com/c.swf\">",
       true},
      {L"<PARAM NAME=\"a\" VALUE=\"http://ok.com/a.swf\">", false},
      {L"<PARAM NAME=\"a\" VALUE=\"http://ads.com/unterminated", false},
  };
  // The objects are added in the order of the cases, so the check below can find the element of
  // case i as child i of the body.
  for (const Case& c : kCases) page_.body->Add(L"OBJECT")->inner_html = c.inner_html;
  Walk(page_);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].inner_html);
    EXPECT_EQ(page_.body->children[i]->display, kCases[i].hidden ? L"none" : L"");
  }
}

TEST(ObjectParameterTest, ValuesInOrder) {
  // Empty values stay in the result, in their place; passing over them is left to the caller. Only
  // the value that starts with two slashes is changed.
  EXPECT_EQ(FindObjectParameterValues(L"<P VALUE=\"a\"><P VALUE=\"\"><P VALUE=\"//b\">"),
            (std::vector<std::wstring>{L"a", L"", L"http://b"}));
  EXPECT_TRUE(FindObjectParameterValues(L"<p value=\"a\">").empty());
}

TEST(FrameSourceTest, CompletedOnThePageDomain) {
  struct Case {
    const wchar_t* source;
    const wchar_t* address;
  };
  // The function receives the domain but not the page's path, so "/ads/f.html" and "ads/f.html"
  // both end up at the root of the domain. A source that has a scheme, including res:, is returned
  // unchanged.
  const Case kCases[] = {
      {L"//ads.com/f.html", L"http://ads.com/f.html"},
      {L"/ads/f.html", L"http://example.com/ads/f.html"},
      {L"ads/f.html", L"http://example.com/ads/f.html"},
      {L"http://other.com/f.html", L"http://other.com/f.html"},
      {L"https://other.com/f.html", L"https://other.com/f.html"},
      {L"res://ieframe.dll/blank.htm", L"res://ieframe.dll/blank.htm"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(CompleteFrameSource(c.source, L"example.com"), c.address);
  }
}

TEST_F(DomTraverserTest, BlockedIFrameIsHiddenAndNotWalked) {
  Load(L"/adframe/*$subdocument\n##.ad\n");
  FakeBrowser blocked_document;
  FakeNode* blocked_ad = blocked_document.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  FakeBrowser allowed_document;
  FakeNode* allowed_ad = allowed_document.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});

  // This source has neither scheme nor host; the rule can be checked only after it was completed
  // on the page's domain.
  FakeNode* blocked = page_.body->Add(L"IFRAME", {{L"src", std::wstring(L"/adframe/1.html")}});
  blocked->frame_browser = &blocked_document;
  FakeNode* allowed = page_.body->Add(L"IFRAME", {{L"src", std::wstring(L"//x.com/%41.html")}});
  allowed->frame_browser = &allowed_document;
  // Has a document but no src. It must neither reach OnIFrame nor have its document walked.
  FakeNode* no_source = page_.body->Add(L"IFRAME");
  FakeBrowser unused_document;
  no_source->frame_browser = &unused_document;

  Walk(page_);
  // The addresses arrive completed and decoded: %41 becomes A. The blocked frame is listed too,
  // because OnIFrame is where it is judged, while the frame without a source is missing.
  EXPECT_EQ(
      traverser_.iframe_addresses,
      (std::vector<std::wstring>{L"http://example.com/adframe/1.html", L"http://x.com/A.html"}));
  EXPECT_EQ(blocked->display, L"none");
  EXPECT_EQ(blocked_ad->touches, 0);
  EXPECT_EQ(allowed->display, L"");
  EXPECT_EQ(allowed_ad->display, L"none");
  // Walked as a frame: the main page's cache was kept.
  EXPECT_GT(IndexOf(*allowed_document.body), IndexOf(*allowed));
  EXPECT_EQ(unused_document.body->touches, 0);
}

TEST_F(DomTraverserTest, FramesWithAnAddressAreWalked) {
  Load(L"##.ad\n");
  FakeBrowser with_address;
  with_address.location = L"http://example.com/left.html";
  FakeNode* ad = with_address.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  FakeBrowser without_address;
  // For a FRAME the address comes from the document inside it, not from a src attribute; an empty
  // one keeps that document from being walked.
  without_address.location.clear();
  FakeNode* other_ad = without_address.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  page_.body->Add(L"FRAME")->frame_browser = &with_address;
  page_.body->Add(L"FRAME")->frame_browser = &without_address;
  page_.body->Add(L"FRAME");  // no document

  // The walk also has to get past the third frame, which has no document to ask.
  Walk(page_);
  EXPECT_EQ(ad->display, L"none");
  EXPECT_EQ(other_ad->touches, 0);
}

TEST_F(DomTraverserTest, NothingIsWalkedWhenOffBusyOrWhitelisted) {
  Load(L"##.ad\n");
  FakeNode* ad = page_.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
  struct Case {
    const char* name;
    bool enabled;
    bool busy;
    const wchar_t* page;
  };
  // Each case differs from a normal walk in a single condition, so none can pass because of
  // another.
  const Case kCases[] = {
      {"blocking off", false, false, L"http://example.com/"},
      {"browser busy", true, true, L"http://example.com/"},
      {"page whitelisted", true, false, L"http://www.white.com/a.html"},
  };
  settings_.whitelist.insert(L"white.com");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    settings_.enabled = c.enabled;
    page_.busy = c.busy;
    SetPage(c.page);
    Walk(page_);
    // The counters are not reset between the cases, so a single touch in one round would fail the
    // later rounds as well.
    EXPECT_EQ(page_.body->touches, 0);
    EXPECT_EQ(ad->display, L"");
  }
}

// The walk used to ask whether the page's domain was whitelisted, while the
// page's requests ask about its address: on "file:" and "res:" pages and
// under a "$document" exception for a path, requests passed but elements were
// still hidden. Whatever the page, the walk hides elements exactly when the
// page's requests are examined.
TEST_F(DomTraverserTest, PagesWithBlockingOffByAddressAreNotWalked) {
  Load(
      L"##.ad\n@@||example.com/free/$document\n@@||www.partner.com^$document\n"
      L"@@||news.com^$document,third-party\n");
  struct Case {
    const wchar_t* page;
    bool hidden;
  };
  const Case kCases[] = {
      {L"file:///C:/pages/page.html", false},
      {L"res://ieframe.dll/navcancl.htm", false},
      {L"http://example.com/free/page.html", false},
      {L"http://example.com/news/page.html", true},
      {L"http://www.partner.com/", false},
      {L"http://partner.com/", true},
      {L"http://news.com/", false},
      {L"http://other.com/free/page.html", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page)));
    FakeBrowser page;
    FakeNode* ad = page.body->Add(L"DIV", {{L"class", std::wstring(L"ad")}});
    SetPage(c.page);
    Walk(page);
    EXPECT_EQ(ad->display, c.hidden ? L"none" : L"");
    // Ties the walk to the question asked for requests: the manager has to call the address
    // whitelisted exactly where the element stays visible.
    EXPECT_EQ(manager_.IsWhitelistedUrl(c.page), !c.hidden);
  }
}

// Filters that name a "www." host apply on that host's pages: the walk gives
// the page's host with its domain.
TEST_F(DomTraverserTest, FiltersNamingWwwHostApplyOnItsPages) {
  // One hiding rule and one request rule name the same host, so both ways of binding a rule to a
  // page are checked on each address.
  Load(L"www.example.com##.promo\n/ad.gif$domain=www.example.com\n");
  struct Case {
    const wchar_t* page;
    bool hidden;
  };
  const Case kCases[] = {
      {L"http://www.example.com/", true},
      {L"http://example.com/", false},
      {L"http://shop.example.com/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.page)));
    FakeBrowser page;
    FakeNode* promo = page.body->Add(L"DIV", {{L"class", std::wstring(L"promo")}});
    FakeNode* image = page.body->Add(L"IMG", {{L"src", std::wstring(L"http://x.com/ad.gif")}});
    SetPage(c.page);
    Walk(page);
    EXPECT_EQ(promo->display, c.hidden ? L"none" : L"");
    EXPECT_EQ(image->display, c.hidden ? L"none" : L"");
  }
}

TEST_F(DomTraverserTest, NothingIsWalkedWithoutAFilterManager) {
  // The fixture's traverser has a manager, so this test builds its own without one. The switches
  // still say that blocking is on, which leaves the missing manager as the only reason not to
  // walk.
  CPluginDomTraverser traverser(nullptr, &settings_, nullptr);
  page_.body->Add(L"DIV");
  traverser.TraverseDocument(page_, true, L"");
  EXPECT_EQ(page_.body->touches, 0);
}

TEST_F(DomTraverserTest, DocumentWithoutBodyIsNotWalked) {
  FakeBrowser frameset;
  // Removes the body with the other children, so that the FRAMESET added next is the only element
  // below html.
  frameset.html.children.clear();
  FakeNode* frame_set = frameset.html.Add(L"FRAMESET");
  Walk(frameset);
  EXPECT_EQ(frame_set->touches, 0);
}

}  // namespace
}  // namespace veloxa
