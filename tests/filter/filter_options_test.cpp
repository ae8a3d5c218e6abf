// Options of the published lists: content types the add-on tells apart and
// those it never sees, popups, the page exceptions of element hiding, lists
// read as UTF-8 or as ANSI text, and the counts of each list's lines. Every
// table is asked of the parsed engine and of its compiled form alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/content_types.h"
#include "filter/dom_element.h"
#include "filter/list_text.h"
#include "filter/plugin_filter.h"
#include "filter/url_helpers.h"
#include "platform/text.h"

namespace veloxa {
namespace {

using Dropped = std::vector<std::pair<std::string, size_t>>;

// `engine`'s compiled form, loaded as another process loads it.
std::unique_ptr<CPluginFilter> Compiled(const CPluginFilter& engine) {
  const CPluginFilter::CompiledKey key{7};
  const std::string bytes = engine.Compile(key);
  // 8-aligned, as a mapping is.
  auto words = std::make_shared<std::vector<uint64_t>>((bytes.size() + 7) / 8);
  std::memcpy(words->data(), bytes.data(), bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(words->data());
  CPluginFilter::CompiledCheck check = CPluginFilter::CompiledCheck::kOk;
  std::unique_ptr<CPluginFilter> loaded =
      CPluginFilter::LoadCompiled(words, data, bytes.size(), key, &check);
  EXPECT_EQ(check, CPluginFilter::CompiledCheck::kOk);
  return loaded;
}

// A list's engine and its compiled form.
class EnginesTest : public testing::Test {
 protected:
  void LoadText(const std::wstring& list) {
    parsed_.ParseFilterText(list, L"list.txt");
    compiled_ = Compiled(parsed_);
  }
  void LoadBytes(const std::string& list) {
    parsed_.ParseFilterBytes(list, L"list.txt");
    compiled_ = Compiled(parsed_);
  }
  std::vector<const CPluginFilter*> Engines() const { return {&parsed_, compiled_.get()}; }

  CPluginFilter parsed_;
  std::unique_ptr<CPluginFilter> compiled_;
};

constexpr uint32_t kUnknownExtension = CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT;

using TypeOptionsTest = EnginesTest;

TEST_F(TypeOptionsTest, TypesDecideWhichRequestsAFilterReaches) {
  LoadText(
      L"/pop/*$popup\n"
      L"/popexc/*$popup\n"
      L"@@/popexc/ok$popup\n"
      L"/any/*\n"
      L"@@/any/ok$popup\n"
      L"/notscript/*$~script\n"
      L"/media/*$media\n"
      L"/notmedia/*$~media,third-party\n"
      L"/mediaimage/*$media,image\n"
      L"/xhr/*$xhr\n"
      L"/thirdpop/*$popup,third-party\n"
      L"/pagepop/*$popup,domain=opener.example\n"
      L"/docpop/*$document,popup\n"
      L"/elem/*$elemhide\n"
      L"/font/*$font,ping,websocket,webrtc\n");
  struct Case {
    const wchar_t* address;
    uint32_t type;
    const wchar_t* page_domain;
    const wchar_t* blocking;   // the filter that matched; empty: none
    const wchar_t* exception;  // the exception that let it through
  };
  const Case kCases[] = {
      // Popups: only filters that name them, and their exceptions.
      {L"http://x.com/pop/1", CONTENT_TYPE_POPUP, L"page.example", L"/pop/*$popup", L""},
      {L"http://x.com/po/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
      {L"http://x.com/pop/1", CONTENT_TYPE_SCRIPT, L"page.example", L"", L""},
      {L"http://x.com/pop/1", CONTENT_TYPE_ANY, L"page.example", L"", L""},
      {L"http://x.com/pop/1", kUnknownExtension, L"page.example", L"", L""},
      {L"http://x.com/popexc/ok", CONTENT_TYPE_POPUP, L"page.example", L"/popexc/*$popup",
       L"@@/popexc/ok$popup"},
      {L"http://x.com/popexc/no", CONTENT_TYPE_POPUP, L"page.example", L"/popexc/*$popup", L""},
      // A filter without types, or with a negated one, never reaches a popup;
      // a popup exception lets no ordinary request through.
      {L"http://x.com/any/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
      {L"http://x.com/any/1", CONTENT_TYPE_IMAGE, L"page.example", L"/any/*", L""},
      {L"http://x.com/any/ok", CONTENT_TYPE_IMAGE, L"page.example", L"/any/*", L""},
      {L"http://x.com/notscript/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
      {L"http://x.com/notscript/1", CONTENT_TYPE_IMAGE, L"page.example", L"/notscript/*$~script",
       L""},
      {L"http://x.com/notscript/1", CONTENT_TYPE_SCRIPT, L"page.example", L"", L""},
      // Types the add-on never sees: named alone they match nothing, negated
      // they restrict nothing, beside another type they leave that type.
      {L"http://x.com/media/1", CONTENT_TYPE_ANY, L"page.example", L"", L""},
      {L"http://x.com/media/1", kUnknownExtension, L"page.example", L"", L""},
      {L"http://x.com/media/1", CONTENT_TYPE_OTHER, L"page.example", L"", L""},
      {L"http://x.com/font/1", kUnknownExtension, L"page.example", L"", L""},
      {L"http://x.com/notmedia/1", CONTENT_TYPE_IMAGE, L"page.example",
       L"/notmedia/*$~media,third-party", L""},
      {L"http://x.com/notmedia/1", CONTENT_TYPE_IMAGE, L"x.com", L"", L""},
      {L"http://x.com/notmedia/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
      {L"http://x.com/mediaimage/1", CONTENT_TYPE_IMAGE, L"page.example",
       L"/mediaimage/*$media,image", L""},
      {L"http://x.com/mediaimage/1", CONTENT_TYPE_SCRIPT, L"page.example", L"", L""},
      {L"http://x.com/xhr/1", CONTENT_TYPE_XMLHTTPREQUEST, L"page.example", L"/xhr/*$xhr", L""},
      {L"http://x.com/xhr/1", CONTENT_TYPE_IMAGE, L"page.example", L"", L""},
      // A popup's page is its opener's.
      {L"http://x.com/thirdpop/1", CONTENT_TYPE_POPUP, L"page.example",
       L"/thirdpop/*$popup,third-party", L""},
      {L"http://x.com/thirdpop/1", CONTENT_TYPE_POPUP, L"x.com", L"", L""},
      {L"http://x.com/pagepop/1", CONTENT_TYPE_POPUP, L"news.opener.example",
       L"/pagepop/*$popup,domain=opener.example", L""},
      {L"http://x.com/pagepop/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
      {L"http://x.com/docpop/1", CONTENT_TYPE_POPUP, L"page.example", L"/docpop/*$document,popup",
       L""},
      {L"http://x.com/docpop/1", CONTENT_TYPE_DOCUMENT, L"page.example",
       L"/docpop/*$document,popup", L""},
      {L"http://x.com/docpop/1", CONTENT_TYPE_SCRIPT, L"page.example", L"", L""},
      // Element hiding is no request.
      {L"http://x.com/elem/1", CONTENT_TYPE_ANY, L"page.example", L"", L""},
      {L"http://x.com/elem/1", CONTENT_TYPE_POPUP, L"page.example", L"", L""},
  };
  for (const CPluginFilter* engine : Engines()) {
    SCOPED_TRACE(engine->IsCompiled() ? "compiled" : "parsed");
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << platform::WideToUtf8(c.address) << " type " << c.type
                                        << " page " << platform::WideToUtf8(c.page_domain));
      const MatchResult result = engine->Match({c.address, c.type, c.page_domain});
      EXPECT_EQ(result.blocking_filter, c.blocking);
      EXPECT_EQ(result.exception_filter, c.exception);
      EXPECT_EQ(result.blocked, *c.blocking != L'\0' && *c.exception == L'\0');
    }
  }
}

using PageHidingTest = EnginesTest;

TEST_F(PageHidingTest, ExceptionsSwitchHidingOffOnThePagesTheyMatch) {
  LoadText(
      L"@@||nohide.example^$elemhide\n"
      L"@@||generic.example^$generichide\n"
      L"@@||scoped.example^$elemhide,domain=scoped.example|~sub.scoped.example\n"
      L"@@||other.example^$generichide,domain=elsewhere.example\n"
      L"@@||third.example^$generichide,third-party\n"
      L"@@||first.example^$generichide,~third-party\n"
      L"@@||both.example^$generichide\n"
      L"@@||both.example/page$elemhide\n"
      L"@@||plain.example^\n"
      L"@@||doc.example^$document\n"
      L"@@||notelem.example^$~elemhide\n"
      L"||blocking.example^$elemhide\n"
      L"example.com##.ad\n");
  struct Case {
    const wchar_t* page;
    bool hiding;
    bool generic_hiding;
    const wchar_t* exception;
  };
  const Case kCases[] = {
      {L"http://nohide.example/a", false, false, L"@@||nohide.example^$elemhide"},
      {L"http://www.nohide.example/", false, false, L"@@||nohide.example^$elemhide"},
      {L"  http://nohide.example/  ", false, false, L"@@||nohide.example^$elemhide"},
      {L"http://example.com/?u=nohide.example/", true, true, L""},
      {L"http://generic.example/", true, false, L"@@||generic.example^$generichide"},
      // The page's own domain answers "$domain=".
      {L"http://scoped.example/", false, false,
       L"@@||scoped.example^$elemhide,domain=scoped.example|~sub.scoped.example"},
      {L"http://sub.scoped.example/", true, true, L""},
      {L"http://other.example/", true, true, L""},
      // A page is first-party to itself.
      {L"http://third.example/", true, true, L""},
      {L"http://first.example/", true, false, L"@@||first.example^$generichide,~third-party"},
      // "$elemhide" covers the generic filters too.
      {L"http://both.example/page", false, false, L"@@||both.example/page$elemhide"},
      {L"http://both.example/other", true, false, L"@@||both.example^$generichide"},
      // Exceptions without these types leave hiding as it is.
      {L"http://plain.example/", true, true, L""},
      {L"http://doc.example/", true, true, L""},
      {L"http://notelem.example/", true, true, L""},
      {L"http://blocking.example/", true, true, L""},
      {L"http://example.com/", true, true, L""},
      {L"", true, true, L""},
  };
  for (const CPluginFilter* engine : Engines()) {
    SCOPED_TRACE(engine->IsCompiled() ? "compiled" : "parsed");
    for (const Case& c : kCases) {
      SCOPED_TRACE(platform::WideToUtf8(c.page));
      const PageHiding hiding = engine->GetPageHiding(c.page);
      EXPECT_EQ(hiding.hiding, c.hiding);
      EXPECT_EQ(hiding.generic_hiding, c.generic_hiding);
      EXPECT_EQ(hiding.exception, c.exception);
    }
  }
}

class ClassElement : public DomElement {
 public:
  explicit ClassElement(std::wstring class_name) : class_name_(std::move(class_name)) {}
  std::wstring GetId() override { return std::wstring(); }
  std::wstring GetClassName() override { return class_name_; }
  std::wstring GetStyleText() override { return std::wstring(); }
  AttributeValue GetAttribute(const std::wstring&) override { return AttributeValue(); }

 private:
  std::wstring class_name_;
};

using ListEncodingTest = EnginesTest;

// A list of valid UTF-8 is read as UTF-8, so that its international names
// match addresses and pages as the browser gives them; before, every list
// was read as ANSI text, and "b\xc3\xbccher" stood for "bÃ¼cher".
TEST_F(ListEncodingTest, Utf8ListMatchesInternationalHostsAndClasses) {
  LoadBytes(
      "\xef\xbb\xbf||ads.example^\n"
      "||b\xc3\xbc"
      "cher.example^\n"
      "/\xe5\xba\x83\xe5\x91\x8a/\n"
      "||\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.example^$domain=caf\xc3\xa9.example\n"
      "caf\xc3\xa9.example##.werbung\n"
      "##.w\xc3\xa9rbung\n");
  struct Case {
    const wchar_t* address;
    const wchar_t* page;
    bool blocked;
  };
  const Case kCases[] = {
      // The byte-order mark is no part of the first line.
      {L"http://ads.example/1.gif", L"http://news.example/", true},
      // The host as the browser gives it, and its lower-case form.
      {L"http://B\u00fccher.example/1.gif", L"http://news.example/", true},
      {L"http://b\u00fccher.example/1.gif", L"http://news.example/", true},
      {L"http://bucher.example/1.gif", L"http://news.example/", false},
      {L"http://x.example/\u5e83\u544a/1.gif", L"http://news.example/", true},
      // A page of an international domain.
      {L"http://\u043f\u0440\u0438\u043c\u0435\u0440.example/1.gif",
       L"http://www.Caf\u00e9.example/", true},
      {L"http://\u043f\u0440\u0438\u043c\u0435\u0440.example/1.gif", L"http://caf\u00e9.example/",
       true},
      {L"http://\u043f\u0440\u0438\u043c\u0435\u0440.example/1.gif", L"http://cafe.example/",
       false},
  };
  for (const CPluginFilter* engine : Engines()) {
    SCOPED_TRACE(engine->IsCompiled() ? "compiled" : "parsed");
    for (const Case& c : kCases) {
      SCOPED_TRACE(platform::WideToUtf8(c.address));
      EXPECT_EQ(engine->ShouldBlock(c.address, CONTENT_TYPE_IMAGE, GetDomain(c.page), false,
                                    GetPageHost(c.page)),
                c.blocked);
    }
    ClassElement international(L"w\u00e9rbung");
    ClassElement plain(L"werbung");
    EXPECT_TRUE(engine->IsElementHidden(L"div", international, L"news.example"));
    EXPECT_FALSE(engine->IsElementHidden(L"div", plain, L"news.example"));
    EXPECT_TRUE(engine->IsElementHidden(L"div", plain, GetDomain(L"http://caf\u00e9.example/")));
  }
}

TEST(ListTextTest, Utf8WhenValidElseAnsi) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
    std::wstring text;
  };
  const Case kCases[] = {
      {"ascii", "||ads.example^\r\n", true, L"||ads.example^\r\n"},
      {"utf-8", "caf\xc3\xa9 \xe2\x80\x8c \xf0\x9f\x98\x80", true, L"caf\u00e9 \u200c \U0001F600"},
      {"utf-8 with its byte-order mark", "\xef\xbb\xbf[Adblock Plus 2.0]", true,
       L"[Adblock Plus 2.0]"},
      {"a byte-order mark only at the start", "a\xef\xbb\xbf", true, L"a\ufeff"},
      {"zero bytes dropped", std::string("a\0\xc3\xa9", 4), true, L"a\u00e9"},
      // One byte that is no UTF-8 makes the whole list ANSI text
      // (Windows-1252 here), the UTF-8 sequences before it too.
      {"latin-1 byte", "caf\xe9", false, L"caf\u00e9"},
      {"utf-8, then a stray byte", "caf\xc3\xa9 \x93q\x94", false,
       L"caf\u00c3\u00a9 \u201cq\u201d"},
      {"truncated sequence", "ab\xe2\x80", false, L"ab\u00e2\u20ac"},
      {"overlong form", "\xc0\xaf", false, L"\u00c0\u00af"},
      {"overlong three bytes", "\xe0\x80\xaf", false, L"\u00e0\u20ac\u00af"},
      {"surrogate", "\xed\xa0\x80", false, L"\u00ed\u00a0\u20ac"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, L"\u00f4\u0090\u20ac\u20ac"},
      {"continuation byte alone", "\x80", false, L"\u20ac"},
      {"byte-order mark of an ANSI list kept", "\xef\xbb\xbf\xe9", false,
       L"\u00ef\u00bb\u00bf\u00e9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.bytes), c.utf8);
    EXPECT_EQ(ListText(c.bytes), c.text);
  }
  // Every length of ASCII around a sequence, through the eight-byte steps.
  for (size_t before = 0; before < 17; ++before) {
    const std::string good = std::string(before, 'a') + "\xc3\xa9" + std::string(9, 'b');
    EXPECT_TRUE(IsUtf8(good)) << before;
    EXPECT_FALSE(IsUtf8(good.substr(0, before + 1))) << before;
    EXPECT_FALSE(IsUtf8(std::string(before, 'a') + "\xe9" + std::string(9, 'b'))) << before;
  }
}

using LineCountsTest = EnginesTest;

TEST_F(LineCountsTest, EachListCountsItsLinesUsedAndDroppedByReason) {
  parsed_.ParseFilterText(
      L"[Adblock Plus 2.0]\r\n"
      L"! Title: small\r\n"
      L"\r\n"
      L"   \r\n"
      L"||ads.example^\r\n"
      L"@@||ok.example^$generichide\r\n"
      L"ad$csp=script-src 'none'\r\n"
      L"ad2$rewrite=abp-resource:blank-js\r\n"
      L"ad3$csp=img-src 'none',third-party\r\n"
      L"*\r\n"
      L"example.com##.ad\r\n"
      L"@@*$image\r\n",
      L"small.txt");
  parsed_.ParseFilterBytes("||second.example^$popup\n!\n||x.example^$redirect=noop.js\n",
                           L"second.txt");
  // Lines given one by one are no list's lines.
  parsed_.AddFilter(L"ad$csp=x", L"small.txt", false);
  // The same list read again adds to its counts.
  parsed_.ParseFilterText(L"ad4$csp=x\n/banner/\n", L"small.txt");
  const std::vector<ListLineCounts> expected = {
      {L"small.txt",
       10,
       4,
       {{"unknown option \"csp\"", 3}, {"no pattern", 2}, {"unknown option \"rewrite\"", 1}}},
      {L"second.txt", 2, 1, {{"unknown option \"redirect\"", 1}}},
  };
  compiled_ = Compiled(parsed_);
  for (const CPluginFilter* engine : Engines()) {
    SCOPED_TRACE(engine->IsCompiled() ? "compiled" : "parsed");
    const std::vector<ListLineCounts> counts = engine->GetLineCounts();
    ASSERT_EQ(counts.size(), expected.size());
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i].file_name, expected[i].file_name);
      EXPECT_EQ(counts[i].lines, expected[i].lines);
      EXPECT_EQ(counts[i].used, expected[i].used);
      EXPECT_EQ(counts[i].dropped, expected[i].dropped);
    }
  }
  // A compiled engine that is given another list keeps the counts it was
  // compiled with.
  compiled_->ParseFilterText(L"ad5$csp=x\n", L"third.txt");
  const std::vector<ListLineCounts> after = compiled_->GetLineCounts();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].dropped, expected[0].dropped);
  EXPECT_EQ(after[1].lines, 2u);
  EXPECT_EQ(after[2].file_name, L"third.txt");
  EXPECT_EQ(after[2].dropped, (Dropped{{"unknown option \"csp\"", 1}}));
}

}  // namespace
}  // namespace veloxa
