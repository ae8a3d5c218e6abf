// Element hiding of veloxa.dll in the stand-in browser: the module, registered
// with regsvr32 and created by the browser's tab, walks the stand-in's
// documents through the MSHTML interfaces (IWebBrowser2, IHTMLDocument3,
// IHTMLElement, IHTMLElementCollection, IHTMLStyle) after every download and
// document completion, and hides elements by setting their display style.
// Pages come from a real HTTP server on 127.0.0.1 through Wine's urlmon.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "standin/document.h"
#include "standin/standin_browser.h"
#include "standin/url_loader.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

using standin::HtmlDocument;
using standin::HtmlElement;
using standin::Tab;

constexpr char kFilterList[] =
    "[Adblock Plus 2.0]\n"
    "! Filters of the element hiding tests\n"
    "/probe.gif\n"
    "/ads/\n"
    "###banner\n"
    "##.sponsored\n"
    "##div[id^=\"promo-\"]\n"
    "##.layout > .ad-box\n"
    "##.menu + div\n"
    "##div:has(> img.sponsor-logo)\n"
    "##p:has-text(Advertisement)\n"
    "##.kept-box\n"
    "#@#.kept-box\n";

constexpr char kPage[] =
    "<html><head><title>Hiding</title></head><body>\n"
    "<div id=\"banner\">Banner <b>inside</b></div>\n"
    "<div class=\"story sponsored\">Sponsored story</div>\n"
    "<div id=\"promo-7\">Promotion</div>\n"
    "<div id=\"promotion\">Not a promo- id</div>\n"
    "<p id=\"article\">Article <span id=\"words\">text</span></p>\n"
    "<img id=\"photo\" src=\"/img/photo.gif\"><img id=\"ad-image\" src=\"/ads/banner.gif\">\n"
    "<img id=\"no-source\"><img id=\"empty-source\" src=\"\">\n"
    "<object id=\"movie\" data=\"/media/movie.swf\"><param name=\"movie\" "
    "value=\"/media/movie.swf\"></object>\n"
    "<object id=\"ad-movie\" data=\"/media/other.swf\"><param name=\"quality\" value=\"high\">"
    "<param name=\"movie\" value=\"/ads/flash.swf\"></object>\n"
    "<iframe id=\"news\" src=\"/frames/news.html\"></iframe>\n"
    "<iframe id=\"ad-frame\" src=\"/ads/frame.html\"></iframe>\n"
    "</body></html>\n";

// Elements whose hiding depends on their place in the page: parent,
// previous sibling, children and text.
constexpr char kSelectorPage[] =
    "<html><head><title>Selectors</title></head><body>\n"
    "<div class=\"layout\" id=\"layout\">\n"
    "  <div class=\"menu\" id=\"menu\">Menu</div>\n"
    "  <div id=\"after-menu\">Right after the menu</div>\n"
    "  <div id=\"teaser\"><img class=\"sponsor-logo\" id=\"logo\" src=\"/img/logo.gif\">Teaser</div>\n"
    "  <div id=\"story\"><p id=\"story-text\"><img id=\"story-image\" src=\"/img/photo.gif\">"
    "Story</p></div>\n"
    "  <p id=\"notice\">An <b>Advert</b>isement here</p>\n"
    "  <p id=\"plain\">Plain text</p>\n"
    "  <div class=\"ad-box\" id=\"boxed\">Box</div>\n"
    "</div>\n"
    "<div class=\"ad-box\" id=\"loose\">Loose box</div>\n"
    "<div class=\"kept-box\" id=\"kept\">Kept by an exception</div>\n"
    "</body></html>\n";

constexpr char kNewsFrame[] =
    "<html><body><p id=\"news-text\">News</p><div class=\"sponsored\" id=\"news-ad\">Ad</div>"
    "<img id=\"news-image\" src=\"/ads/inner.gif\"></body></html>";

constexpr char kFrameset[] =
    "<html><frameset cols=\"50%,50%\"><frame id=\"left\" src=\"/frames/left.html\">"
    "<frame id=\"right\" src=\"/frames/news.html\"></frameset></html>";

constexpr char kLeftFrame[] = "<html><body><div id=\"banner\">Left banner</div></body></html>";

// Every element of `document` and of its frames' documents.
std::vector<HtmlElement*> AllElements(HtmlDocument* document) {
  std::vector<HtmlElement*> all;
  if (!document) return all;
  for (HtmlElement* element : document->AllElements()) {
    all.push_back(element);
    for (HtmlElement* inner : AllElements(element->frame_document())) all.push_back(inner);
  }
  return all;
}

// The element of `document` (or of a frame's document) with `id`.
HtmlElement* FindById(HtmlDocument* document, const std::wstring& id) {
  for (HtmlElement* element : AllElements(document)) {
    if (element->Attribute(L"id") == id) return element;
  }
  return nullptr;
}

class ElementHidingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.result()));
    server_.Serve("/probe.gif", {200, "probe"});
    server_.Serve("/page.html", {200, kPage});
    server_.Serve("/selectors.html", {200, kSelectorPage});
    server_.Serve("/frameset.html", {200, kFrameset});
    server_.Serve("/frames/news.html", {200, kNewsFrame});
    server_.Serve("/frames/left.html", {200, kLeftFrame});
    server_.Serve("/ads/frame.html", {200, "<html><body><p id=\"in-ad\">ad</p></body></html>"});
    for (const char* path :
         {"/img/photo.gif", "/img/logo.gif", "/media/movie.swf", "/media/other.swf"}) {
      server_.Serve(path, {200, std::string("content of ") + path});
    }
    settings_ = std::make_unique<CPluginSettings>();
    ASSERT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"), kFilterList), 0u);
    registration_ =
        std::make_unique<testing::ScopedRegistration>(testing::WindowsPath(VELOXA_DLL_PATH));
    ASSERT_EQ(registration_->result(), 0u);
  }
  void TearDown() override {
    frame_.reset();
    registration_.reset();
  }

  // A shown tab whose module blocks requests: its filters are loaded (the
  // tab thread loads them after the tab was created).
  Tab* OpenReadyTab() {
    frame_ = std::make_unique<standin::Frame>();
    Tab* tab = frame_->OpenTab();
    tab->Show();
    bool refused = false;
    tab->Run([&] {
      for (int attempt = 0; attempt < 1200 && !refused; ++attempt) {
        refused = FAILED(standin::LoadUrl(Url(L"127.0.0.1", "/probe.gif")).result);
        if (!refused) standin::PumpMessagesUntil([] { return false; }, 25);
      }
    });
    EXPECT_TRUE(refused) << "the module never blocked the probe";
    return tab;
  }

  std::wstring Url(const std::wstring& host, const std::string& path) const {
    return L"http://" + host + L":" + std::to_wstring(server_.port()) +
           std::wstring(path.begin(), path.end());
  }

  // Hidden state of each element named in `expected` ({id, hidden}) after
  // `tab` showed its page. An element is hidden once; only a blocked iframe
  // is judged again on every walk (its address, not its subtree, decides).
  struct Expected {
    const wchar_t* id;
    bool hidden;
  };
  void ExpectHidden(Tab* tab, const std::vector<Expected>& expected) {
    tab->Run([&] {
      for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        HtmlElement* element = FindById(tab->document(), e.id);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->Display(), e.hidden ? L"none" : L"");
        if (element->tag() == L"iframe" && e.hidden) {
          EXPECT_GE(element->display_writes(), 1);
        } else {
          EXPECT_EQ(element->display_writes(), e.hidden ? 1 : 0);
        }
      }
    });
  }

  // The number of elements a script hid in the tab's page and its frames.
  int HiddenCount(Tab* tab) {
    int hidden = 0;
    tab->Run([&] {
      for (HtmlElement* element : AllElements(tab->document())) {
        hidden += element->HiddenByScript() ? 1 : 0;
      }
    });
    return hidden;
  }

  // The display writes of every element of the tab's page and its frames.
  std::map<HtmlElement*, int> DisplayWrites(Tab* tab) {
    std::map<HtmlElement*, int> writes;
    tab->Run([&] {
      for (HtmlElement* element : AllElements(tab->document())) {
        writes[element] = element->display_writes();
      }
    });
    return writes;
  }

  // The ids of the elements whose display was written since `before`.
  std::set<std::wstring> WrittenSince(Tab* tab, const std::map<HtmlElement*, int>& before) {
    std::set<std::wstring> written;
    for (const auto& [element, writes] : DisplayWrites(tab)) {
      const auto found = before.find(element);
      if (writes > (found == before.end() ? 0 : found->second)) {
        written.insert(element->Attribute(L"id"));
      }
    }
    return written;
  }

  // Shows `address` in `tab` and has its document completed twice more:
  // no element is hidden, none even asked for its tag.
  void ExpectNothingWalked(Tab* tab, const std::wstring& address) {
    ASSERT_EQ(tab->Navigate(address).result, S_OK);
    tab->CompleteAgain();
    tab->CompleteAgain();
    EXPECT_EQ(HiddenCount(tab), 0);
    tab->Run([&] {
      const standin::DocumentCalls& calls = tab->document()->calls();
      EXPECT_EQ(calls.tag_reads, 0);
      EXPECT_EQ(calls.attribute_writes, 0);
      HtmlElement* news = FindById(tab->document(), L"news");
      ASSERT_NE(news, nullptr);
      ASSERT_NE(news->frame_document(), nullptr);
      EXPECT_EQ(news->frame_document()->calls().tag_reads, 0);
    });
  }

  com::ScopedCoInitialize com_;
  testing::LocalHttpServer server_;
  std::unique_ptr<CPluginSettings> settings_;
  std::unique_ptr<testing::ScopedRegistration> registration_;
  std::unique_ptr<standin::Frame> frame_;
};

TEST_F(ElementHidingTest, HidesSelectedAndBlockedElementsOfThePageAndItsIframes) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url(L"127.0.0.1", "/page.html")).result, S_OK);
  ExpectHidden(tab, {
                        {L"banner", true},         // ###banner
                        {L"promo-7", true},        // ##div[id^="promo-"]
                        {L"promotion", false},     // does not begin with "promo-"
                        {L"article", false},       // its child is walked
                        {L"words", false},         //
                        {L"photo", false},         // an allowed image
                        {L"ad-image", true},       // an image blocked by /ads/
                        {L"no-source", false},     // no address, nothing to block
                        {L"empty-source", false},  //
                        {L"movie", false},         // its parameter is allowed
                        {L"ad-movie", true},       // its second parameter is blocked
                        {L"news", false},          // an allowed iframe ...
                        {L"news-text", false},     // ... whose document is walked
                        {L"news-ad", true},        //
                        {L"news-image", true},     //
                        {L"ad-frame", true},       // a blocked iframe ...
                    });
  tab->Run([&] {
    // ... whose document is not walked: no element of it carries the
    // traverser's mark.
    HtmlElement* blocked_frame = FindById(tab->document(), L"ad-frame");
    ASSERT_NE(blocked_frame, nullptr);
    ASSERT_NE(blocked_frame->frame_document(), nullptr);
    for (HtmlElement* element : blocked_frame->frame_document()->AllElements()) {
      EXPECT_FALSE(element->HasAttribute(L"vlx")) << element->tag().c_str();
    }
    // The class selector matched the element with two classes.
    const std::vector<HtmlElement*> divs = tab->document()->ElementsByTagName(L"div");
    ASSERT_GE(divs.size(), 2u);
    EXPECT_EQ(divs[1]->Attribute(L"class"), L"story sponsored");
    EXPECT_EQ(divs[1]->Display(), L"none");
    // The walk marked the elements it visited with an integer expando.
    VARIANT mark;
    ::VariantInit(&mark);
    com::UniqueBstr name(::SysAllocString(L"vlx"));
    ASSERT_EQ(tab->document()->body()->getAttribute(name.get(), 0, &mark), S_OK);
    EXPECT_EQ(mark.vt, VT_I4);
  });
}

// The module sees each element in its place: the walk gives the selector
// matcher the element's ancestors, siblings and children through the MSHTML
// interfaces, and its text through innerText.
TEST_F(ElementHidingTest, SelectorsOnThePageAroundAnElementHideIt) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url(L"127.0.0.1", "/selectors.html")).result, S_OK);
  ExpectHidden(tab, {
                        {L"layout", false},
                        {L"menu", false},
                        {L"after-menu", true},   // ##.menu + div
                        {L"teaser", true},       // ##div:has(> img.sponsor-logo)
                        {L"story", false},       // its image is a grandchild
                        {L"story-text", false},  //
                        {L"notice", true},       // ##p:has-text(Advertisement)
                        {L"plain", false},       //
                        {L"boxed", true},        // ##.layout > .ad-box
                        {L"loose", false},       // not a child of .layout
                        {L"kept", false},        // #@#.kept-box
                    });
  tab->Run([&] { EXPECT_GT(tab->document()->calls().text_reads, 0); });
}

TEST_F(ElementHidingTest, FramesOfAFramesetAreWalked) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url(L"127.0.0.1", "/frameset.html")).result, S_OK);
  ExpectHidden(tab, {{L"left", false},
                     {L"right", false},
                     {L"banner", true},  // in the left frame
                     {L"news-text", false},
                     {L"news-ad", true},
                     {L"news-image", true}});
}

TEST_F(ElementHidingTest, NothingIsHiddenOnAWhitelistedPage) {
  // The page domain of an address holds its port.
  settings_->AddWhiteListedDomain(L"localhost:" + std::to_wstring(server_.port()),
                                  WHITELIST_REASON_OFF, /*pending=*/true);
  Tab* tab = OpenReadyTab();  // on 127.0.0.1, which is not whitelisted
  ExpectNothingWalked(tab, Url(L"localhost", "/page.html"));
}

TEST_F(ElementHidingTest, NothingIsHiddenWithBlockingSwitchedOff) {
  ASSERT_TRUE(settings_->TogglePluginEnabled());
  ASSERT_FALSE(settings_->IsPluginEnabled());
  frame_ = std::make_unique<standin::Frame>();
  Tab* tab = frame_->OpenTab();
  ExpectNothingWalked(tab, Url(L"127.0.0.1", "/page.html"));
}

TEST_F(ElementHidingTest, ExpandoCacheSparesTheWalkOfAnUnchangedPage) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url(L"127.0.0.1", "/page.html")).result, S_OK);
  const int hidden = HiddenCount(tab);
  ASSERT_GT(hidden, 0);

  // Walked again (twice: download and document complete), an unchanged page
  // costs the body's mark and its count; of the elements only the blocked
  // iframe, whose address is judged on every walk, is written again.
  standin::DocumentCalls calls;
  std::map<HtmlElement*, int> writes = DisplayWrites(tab);
  tab->Run([&] { tab->document()->ResetCalls(); });
  tab->CompleteAgain();
  tab->Run([&] { calls = tab->document()->calls(); });
  EXPECT_EQ(calls.tag_reads, 0);
  EXPECT_EQ(calls.children_reads, 0);
  EXPECT_EQ(calls.attribute_writes, 0);
  EXPECT_EQ(calls.inner_html_reads, 0);
  EXPECT_EQ(calls.all_reads, 2);  // the body's count, once per walk
  EXPECT_EQ(WrittenSince(tab, writes), std::set<std::wstring>{L"ad-frame"});

  // A script shows a hidden element again and adds an advertisement to the
  // article: only the changed subtree is walked, the new advertisement is
  // hidden, and the element hidden before is not asked about again.
  writes = DisplayWrites(tab);
  tab->Run([&] {
    tab->document()->ResetCalls();
    FindById(tab->document(), L"banner")->SetDisplay(L"");
    FindById(tab->document(), L"article")
        ->AppendHtml("<span class=\"sponsored\" id=\"late-ad\">late</span>");
  });
  tab->CompleteAgain();
  tab->Run([&] {
    calls = tab->document()->calls();
    EXPECT_EQ(FindById(tab->document(), L"late-ad")->Display(), L"none");
    EXPECT_EQ(FindById(tab->document(), L"banner")->Display(), L"");
  });
  EXPECT_EQ(WrittenSince(tab, writes), (std::set<std::wstring>{L"ad-frame", L"late-ad"}));
  // The first walk asks body, article and the new span for their tags (the
  // article's other child is unchanged); the second walk finds all counts as
  // they were.
  EXPECT_EQ(calls.tag_reads, 3);
  EXPECT_EQ(HiddenCount(tab), hidden);  // one shown again, one hidden
}

TEST_F(ElementHidingTest, BusyBrowserIsNotWalked) {
  Tab* tab = OpenReadyTab();
  ASSERT_EQ(tab->Navigate(Url(L"127.0.0.1", "/page.html")).result, S_OK);
  tab->Run([&] {
    tab->browser()->SetBusy(true);
    FindById(tab->document(), L"article")
        ->AppendHtml("<div class=\"sponsored\" id=\"late-ad\">late</div>");
  });
  tab->CompleteAgain();
  tab->Run([&] { EXPECT_EQ(FindById(tab->document(), L"late-ad")->Display(), L""); });
  tab->Run([&] { tab->browser()->SetBusy(false); });
  tab->CompleteAgain();
  tab->Run([&] { EXPECT_EQ(FindById(tab->document(), L"late-ad")->Display(), L"none"); });
}

}  // namespace
}  // namespace veloxa
