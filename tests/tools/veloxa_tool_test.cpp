// The `veloxa` tool's commands: request verdicts of `check`, and `page` on
// real HTML with the built-in list and with lists of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "html_dom.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

struct Output {
  int code;
  std::string out;
  std::string err;
};

// Takes the command as a function pointer, so RunCheck and RunPage are driven the same way. Both
// streams are caught in strings and the return value stands for the exit code.
Output RunCommand(int (*command)(const std::vector<std::string>&, std::ostream&, std::ostream&),
                  const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = command(args, out, err);
  return {code, out.str(), err.str()};
}

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Each test gets a folder of its own; List() and File() write into it and return the path in
// UTF-8, ready to be passed as an argument.
class VeloxaToolTest : public ::testing::Test {
 protected:
  // A list file of the test's own.
  std::string List(const char* text) {
    // The counter goes up first, giving list1.txt, list2.txt and so on, so a second list in a test
    // does not overwrite the first.
    const std::wstring path = folder_.File(L"list" + std::to_wstring(++lists_) + L".txt");
    // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_EQ(platform::WriteWholeFile(path, text), 0u);
    return Utf8(path);
  }
  std::string File(const wchar_t* name, const std::string& text) {
    // The name may hold a subfolder, as in "sub/inner.html"; the tests create that folder first.
    EXPECT_EQ(platform::WriteWholeFile(folder_.File(name), text), 0u);
    return Utf8(folder_.File(name));
  }

  testing::TempFolder folder_;
  int lists_ = 0;
};

TEST_F(VeloxaToolTest, CheckGivesTheVerdictsOfTheFilters) {
  // Each line serves one group of cases below: host anchors, match case, third party, the
  // separator, and the exception that overrides the first line.
  const std::string list = List(
      "||ads.example.com^\n"
      "||example.org^\n"
      "/Banner/$match-case\n"
      "/ad.js$third-party\n"
      "example.net^\n"
      "@@||ads.example.com/ok/\n");
  struct Case {
    const char* url;
    // Fields are split by tabs: verdict, address, then the blocking filter, or "exception" and the
    // exception filter. A plain "allowed" line ends with the address.
    const char* expected;  // the line printed
  };
  const Case kCases[] = {
      // Host anchor: at the host, after "www." or a "." of the host only.
      {"http://ads.example.com/x.gif", "blocked\thttp://ads.example.com/x.gif\t||ads.example.com^"},
      {"http://www.ads.example.com/x.gif",
       "blocked\thttp://www.ads.example.com/x.gif\t||ads.example.com^"},
      {"http://example.com/?u=ads.example.com/", "allowed\thttp://example.com/?u=ads.example.com/"},
      {"http://sub.example.org/", "blocked\thttp://sub.example.org/\t||example.org^"},
      {"http://badexample.org/", "allowed\thttp://badexample.org/"},
      // Separator: the end of the address counts; a "." does not.
      {"http://example.net", "blocked\thttp://example.net\texample.net^"},
      {"http://example.net:80/", "blocked\thttp://example.net:80/\texample.net^"},
      {"http://example.net.evil/", "allowed\thttp://example.net.evil/"},
      // Match case.
      {"http://x.com/Banner/1.gif", "blocked\thttp://x.com/Banner/1.gif\t/Banner/$match-case"},
      {"http://x.com/banner/1.gif", "allowed\thttp://x.com/banner/1.gif"},
      // Third party, for a page on example.com.
      {"http://cdn.example.com/ad.js", "allowed\thttp://cdn.example.com/ad.js"},
      {"http://other.com/ad.js", "blocked\thttp://other.com/ad.js\t/ad.js$third-party"},
      // An exception filter wins.
      {"http://ads.example.com/ok/1.gif",
       "allowed\thttp://ads.example.com/ok/1.gif\texception @@||ads.example.com/ok/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const Output output =
        RunCommand(tool::RunCheck, {"--list", list, "--page", "http://www.example.com/", c.url});
    EXPECT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, std::string(c.expected) + "\n");
  }
}

// --stats: what the engine made of each list's lines, before the verdicts;
// a UTF-8 list is read as UTF-8.
TEST_F(VeloxaToolTest, CheckStatsCountsEachListsLines) {
  // The header, the comment and the blank line are not counted, which leaves six lines. Three are
  // used and three dropped: $csp twice, $rewrite once. The literal is split after \xbc because the
  // hex escape would otherwise swallow the "c" of "cher".
  const std::string first = List(
      "[Adblock Plus 2.0]\n! comment\n\n||ads.example^\n||pop.example^$popup\n"
      "ad$csp=x\nad$rewrite=y\nad2$csp=z\n||b\xc3\xbc"
      "cher.example^\n");
  // A lone "*" is dropped with the reason "no pattern", so this list counts two lines and one
  // used.
  const std::string second = List("*\n||two.example^\n");
  const Output output = RunCommand(tool::RunCheck, {"--list", first, "--list", second, "--stats",
                                                    "http://b\xc3\xbc"
                                                    "cher.example/"});
  EXPECT_EQ(output.code, 0) << output.err;
  EXPECT_EQ(output.out, first + "\tlines 6\tused 3\tdropped 3\n" + first +
                            "\tdropped 2\tunknown option \"csp\"\n" + first +
                            "\tdropped 1\tunknown option \"rewrite\"\n" + second +
                            "\tlines 2\tused 1\tdropped 1\n" + second +
                            "\tdropped 1\tno pattern\n" +
                            "blocked\thttp://b\xc3\xbc"
                            "cher.example/\t||b\xc3\xbc"
                            "cher.example^\n");

  // With --stats no address is needed, whereas a bare check without one ends with code 2 (see the
  // bad usage test). "results" is then empty, and "page" is null as no --page was given.
  const Output json = RunCommand(tool::RunCheck, {"--list", second, "--stats", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  std::string second_json;
  // JSON strings need each backslash doubled, which matters where the list's path contains them.
  // Both branches are made std::string, since ?: needs one common type.
  for (const char c : second) second_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(json.out,
            "{\"page\": null, \"lists\": [\n  {\"list\": \"" + second_json +
                "\", \"lines\": 2, \"used\": 1, \"dropped\": [{\"reason\": \"no pattern\", "
                "\"lines\": 1}]}\n], \"results\": [\n]}\n");
}

TEST_F(VeloxaToolTest, CheckHonoursTypeAndWhitelistedPages) {
  const std::string list = List("banner$image\n@@||trusted.example^$document\n");
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  // Without --type an address with no telling extension passes as an image: plain "banner" is
  // blocked by banner$image, "banner.php" is not, and "--type image" blocks even that one.
  const Case kCases[] = {
      // "auto" takes the type from the address: ".php" is a subdocument.
      {{"http://x.com/banner.php"}, "allowed\thttp://x.com/banner.php\n"},
      {{"--type", "image", "http://x.com/banner.php"},
       "blocked\thttp://x.com/banner.php\tbanner$image\n"},
      {{"--type", "script", "http://x.com/banner"}, "allowed\thttp://x.com/banner\n"},
      {{"http://x.com/banner"}, "blocked\thttp://x.com/banner\tbanner$image\n"},
      // No request of a whitelisted page is examined.
      {{"--page", "http://trusted.example/news", "http://x.com/banner.gif"},
       "allowed\thttp://x.com/banner.gif\twhitelisted page\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"--list", list};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const Output output = RunCommand(tool::RunCheck, args);
    EXPECT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, c.expected);
  }
}

TEST_F(VeloxaToolTest, CheckTypePopupGivesThePopupVerdictOfTheOpener) {
  const std::string list = List(
      "||popads.example^$popup\n"
      "@@||popads.example/welcome$popup\n"
      "/ads/*\n"
      "/promo/*$popup,domain=news.com\n"
      "@@||trusted.example^$document\n");
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  const Case kCases[] = {
      {{"--type", "popup", "--page", "http://example.com/", "http://popads.example/go"},
       "blocked\thttp://popads.example/go\t||popads.example^$popup\n"},
      {{"--type", "popup", "--page", "http://example.com/", "http://popads.example/welcome"},
       "allowed\thttp://popads.example/welcome\texception @@||popads.example/welcome$popup\n"},
      // A filter without "$popup" blocks the request, not the window.
      {{"--type", "popup", "--page", "http://example.com/", "http://x.com/ads/w.html"},
       "allowed\thttp://x.com/ads/w.html\n"},
      {{"--page", "http://example.com/", "http://x.com/ads/w.html"},
       "blocked\thttp://x.com/ads/w.html\t/ads/*\n"},
      // The opener's domain decides "$domain=".
      {{"--type", "popup", "--page", "http://www.news.com/today", "http://x.com/promo/1"},
       "blocked\thttp://x.com/promo/1\t/promo/*$popup,domain=news.com\n"},
      {{"--type", "popup", "http://x.com/promo/1"}, "allowed\thttp://x.com/promo/1\n"},
      // No window of a whitelisted page is refused.
      {{"--type", "popup", "--page", "http://trusted.example/", "http://popads.example/go"},
       "allowed\thttp://popads.example/go\twhitelisted page\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"--list", list};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.expected);
    const Output output = RunCommand(tool::RunCheck, args);
    EXPECT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, c.expected);
  }
  const Output json =
      RunCommand(tool::RunCheck, {"--list", list, "--type", "popup", "--json", "--page",
                                  "http://example.com/", "http://popads.example/go"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"verdict\": \"blocked\", \"content_type\": \"popup\""),
            std::string::npos)
      << json.out;
}

TEST_F(VeloxaToolTest, CheckUsesTheBuiltInListWithoutList) {
  // With no --list the command falls back on its own list. Only fragments are compared, because
  // the filter that decides depends on that list's contents. The type "script" is worked out from
  // the address, which ends in ".js".
  const Output output = RunCommand(
      tool::RunCheck, {"--json", "http://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js"});
  EXPECT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("\"verdict\": \"blocked\""), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("\"content_type\": \"script\""), std::string::npos) << output.out;
}

// A list file is read as the add-on reads its filter files; the tool used to
// keep zero bytes, which the add-on drops, and so gave other verdicts.
TEST_F(VeloxaToolTest, ListFilesAreReadAsTheAddOnReadsThem) {
  // The zero bytes sit inside both filters. "\0" is followed by "m" and "n", which are not octal
  // digits, so each escape ends after one digit.
  const char kText[] = "||ads.exa\0mple.com^\r\n/ban\0ner/\r\n";
  const std::string text(kText, sizeof(kText) - 1);  // the zero bytes included
  // c_str() ends at the first zero byte, so List() writes only "||ads.exa"; the call is made for
  // the path, and the next line puts the full bytes into that file.
  const std::string list = List(text.c_str());
  ASSERT_EQ(platform::WriteWholeFile(platform::Utf8ToWide(list), text), 0u);
  const Output output = RunCommand(tool::RunCheck, {"--list", list, "http://ads.example.com/x.gif",
                                                    "http://x.com/banner/1.gif"});
  EXPECT_EQ(output.code, 0) << output.err;
  EXPECT_EQ(output.out,
            "blocked\thttp://ads.example.com/x.gif\t||ads.example.com^\n"
            "blocked\thttp://x.com/banner/1.gif\t/banner/\n");
}

TEST_F(VeloxaToolTest, BadUsageAndUnreadableInputEndWithCode2) {
  const std::string missing = Utf8(folder_.File(L"missing.txt"));
  const std::string page = File(L"plain.html", "<html><body><p>x</p></body></html>");
  struct Case {
    int (*command)(const std::vector<std::string>&, std::ostream&, std::ostream&);
    std::vector<std::string> args;
    const char* message;
  };
  // "missing" is a path with no file behind it. The test does not write "a.html" or "b.html"
  // either: a second page is refused before the first is read. The empty --url goes with a
  // readable page, so only the address can be at fault.
  const Case kCases[] = {
      {tool::RunCheck, {}, "no URL to check"},
      {tool::RunCheck, {"--type", "iframe", "http://x.com/"}, "unknown content type 'iframe'"},
      {tool::RunCheck, {"--list"}, "option --list needs a value"},
      {tool::RunCheck, {"--list", missing, "http://x.com/"}, "cannot read filter list"},
      {tool::RunCheck, {"--frobnicate", "http://x.com/"}, "unknown option --frobnicate"},
      {tool::RunPage, {}, "no page given"},
      {tool::RunPage, {missing}, "cannot read page"},
      {tool::RunPage, {"a.html", "b.html"}, "more than one page given"},
      // An empty address used to end the tool with an uncaught exception.
      {tool::RunPage, {page, "--url", ""}, "--url needs an address"},
      {tool::RunCheck, {"--page", "", "http://x.com/"}, "--page needs an address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const Output output = RunCommand(c.command, c.args);
    EXPECT_EQ(output.code, 2);
    EXPECT_NE(output.err.find(c.message), std::string::npos) << output.err;
    EXPECT_TRUE(output.out.empty());
  }
  EXPECT_EQ(RunCommand(tool::RunPage, {"--help"}).code, 0);
  EXPECT_NE(RunCommand(tool::RunCheck, {"--help"}).out.find("usage: veloxa check"),
            std::string::npos);
}

// The ids of the elements a page written by --out hides.
std::set<std::wstring> HiddenIds(const std::string& html) {
  std::set<std::wstring> ids;
  auto document = HtmlDocument::Parse(html, L"http://x/", "UTF-8");
  // A page that fails to parse gives the same empty set as a page with nothing hidden, so callers
  // should also look for an id that must be there.
  if (!document) return ids;
  auto dom = document->GetBrowser().GetDocument();
  std::vector<std::unique_ptr<DomHtmlElement>> pending;
  if (auto root = dom->GetDocumentElement()) pending.push_back(std::move(root));
  // Walks the tree with a stack of its own instead of recursion, so deep nesting does not use up
  // the call stack. Visiting order does not matter, as the result is a set.
  while (!pending.empty()) {
    std::unique_ptr<DomHtmlElement> element = std::move(pending.back());
    pending.pop_back();
    // The text is matched as "display: none", with one space, on the element's own style. Children
    // of a hidden element are listed only if they carry it themselves.
    if (element->GetStyleText().find(L"display: none") != std::wstring::npos) {
      ids.insert(element->GetId());
    }
    for (auto& child : element->GetChildren()) pending.push_back(std::move(child));
  }
  return ids;
}

TEST_F(VeloxaToolTest, PageHidesByTheElementHidingRules) {
  const std::string list = List(
      "##.ad\n"
      "###banner\n"
      "##div#side\n"
      "example.com##.promo\n"
      "~example.com##.elsewhere\n"
      "##a[href^=\"http://ads.\"]\n"
      "##img[src$=.gif]\n"
      "||tracker.example^\n");
  // The numbered texts 1 to 6 and the image "gif" are the seven elements to hide. The "kept" ones
  // are near misses, such as class "adx" for ".ad" or an i element with the id that "##div#side"
  // wants on a div.
  const std::string page = File(L"rules.html", R"(<!DOCTYPE html>
<html><head><script src="http://tracker.example/t.js"></script></head><body>
<div id="ad1" class="ad">1</div>
<div id="ad2" class="x ad">2</div>
<div id="adx" class="adx">kept: another class</div>
<span id="banner">3</span>
<div id="side">4</div>
<span id="side-span"><i id="side">kept: not a div</i></span>
<div id="promo" class="promo">5</div>
<div id="elsewhere" class="elsewhere">kept on example.com</div>
<a id="link" href="http://ads.example.net/click">6</a>
<a id="link-kept" href="http://news.example.net/">kept</a>
<img id="gif" src="pic.gif"><img id="png" src="pic.png">
</body></html>)");
  const std::string out = Utf8(folder_.File(L"out.html"));
  const Output output = RunCommand(
      tool::RunPage,
      {page, "--list", list, "--url", "http://www.example.com/rules.html", "--out", out});
  ASSERT_EQ(output.code, 0) << output.err;
  std::string written;
  ASSERT_EQ(platform::ReadWholeFile(platform::Utf8ToWide(out), &written), 0u);
  // The id "side" occurs twice on the page and the set cannot tell the two apart; the count of 7
  // in the report shows that only one of them was hidden.
  EXPECT_EQ(HiddenIds(written), (std::set<std::wstring>{L"ad1", L"ad2", L"banner", L"side",
                                                        L"promo", L"link", L"gif"}));
  EXPECT_NE(output.out.find("Elements hidden: 7\n"), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("element hiding filter example.com##.promo"), std::string::npos)
      << output.out;
  EXPECT_NE(output.out.find("1 blocked"), std::string::npos) << output.out;

  // On another domain the domain-bound rules turn around.
  const Output elsewhere = RunCommand(
      tool::RunPage,
      {page, "--list", list, "--url", "http://shop.example.org/rules.html", "--out", out});
  ASSERT_EQ(elsewhere.code, 0) << elsewhere.err;
  ASSERT_EQ(platform::ReadWholeFile(platform::Utf8ToWide(out), &written), 0u);
  // shop.example.org is not under example.com: "example.com##.promo" falls away and
  // "~example.com##.elsewhere" takes effect. The run wrote to the same output file, which is why
  // it is read again.
  const std::set<std::wstring> hidden = HiddenIds(written);
  EXPECT_EQ(hidden.count(L"promo"), 0u);
  EXPECT_EQ(hidden.count(L"elsewhere"), 1u);
}

// The page's links that open a new window get the verdict the add-on gives
// such a window before it opens; other links open nothing.
TEST_F(VeloxaToolTest, PageReportsTheNewWindowsOfItsLinks) {
  const std::string list = List(
      "||popads.example^$popup\n"
      "@@||popads.example/welcome$popup\n"
      "/ads/*\n");
  const std::string page = File(L"links.html", R"(<html><body>
<a href="http://popads.example/go" target="_blank">1</a>
<a href="/ads/window.html" target="_BLANK">2</a>
<a href="http://popads.example/welcome" target=_blank>3</a>
<a href="http://popads.example/here">same window</a>
<map name="m"><area href="http://popads.example/area" target="_blank"></map>
</body></html>)");
  const Output output = RunCommand(tool::RunPage, {page, "--list", list});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("New windows (links with target=\"_blank\"): 4, 2 refused\n"
                            "  REFUSED  http://popads.example/go\n"
                            "           by filter ||popads.example^$popup\n"
                            "  opened   http://veloxa.test/ads/window.html\n"
                            "  opened   http://popads.example/welcome\n"
                            "           by exception @@||popads.example/welcome$popup\n"
                            "  REFUSED  http://popads.example/area\n"
                            "           by filter ||popads.example^$popup\n"),
            std::string::npos)
      << output.out;

  const Output json = RunCommand(tool::RunPage, {page, "--list", list, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("{\"url\": \"http://popads.example/go\", \"verdict\": \"blocked\", "
                          "\"filter\": \"||popads.example^$popup\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"url\": \"http://veloxa.test/ads/window.html\", "
                          "\"verdict\": \"allowed\""),
            std::string::npos)
      << json.out;
}

// The tool names the filter that hid an element by asking the engine's own
// lookup; its former copy of the lookup named the first matching line of the
// list instead, and knew nothing of filters bound to "www." hosts.
TEST_F(VeloxaToolTest, PageNamesTheFilterTheEngineHidBy) {
  const std::string list = List(
      "##div\n"
      "##.ad\n"
      "www.example.com##.promo\n"
      "||www.example.com/ads/\n");
  const std::string page = File(L"www.html", R"(<html><body>
<div id="ad" class="ad">1</div>
<p id="promo" class="promo">2</p>
<img id="banner" src="http://www.example.com/ads/banner.png">
</body></html>)");
  const Output output =
      RunCommand(tool::RunPage, {page, "--list", list, "--url", "http://www.example.com/www.html"});
  ASSERT_EQ(output.code, 0) << output.err;
  // Each fragment is searched on its own, so the order of the sections is not checked. The blocked
  // image shows up twice: among the requests, and among the elements with the filter that blocked
  // it.
  for (const char* expected : {
           "BLOCKED  image       http://www.example.com/ads/banner.png\n"
           "           by filter ||www.example.com/ads/\n",
           "<div id=\"ad\" class=\"ad\">\n           element hiding filter ##.ad\n",
           "<p id=\"promo\" class=\"promo\">\n"
           "           element hiding filter www.example.com##.promo\n",
           "<img id=\"banner\" src=\"http://www.example.com/ads/banner.png\">\n"
           "           image blocked by filter ||www.example.com/ads/\n",
       }) {
    EXPECT_NE(output.out.find(expected), std::string::npos) << expected << "\n" << output.out;
  }
}

// The report names what the traverser's answer named: the hiding line of a
// selector that looks beyond the element, and the exception that kept an
// element a global rule selects.
TEST_F(VeloxaToolTest, PageNamesTheSelectorAndTheExceptionOfTheAnswer) {
  const std::string list = List(
      "##.ad\n"
      "www.example.com#@#.ad\n"
      "##.page > div:has(> img.banner)\n");
  const std::string page = File(L"kept.html", R"(<html><body>
<div id="kept" class="ad">1</div>
<div class="page"><div id="teaser"><img class="banner" src="/b.png"></div></div>
</body></html>)");
  const Output output =
      RunCommand(tool::RunPage, {page, "--list", list, "--url", "http://www.example.com/kept.html"});
  ASSERT_EQ(output.code, 0) << output.err;
  // One element is hidden, "teaser"; its parent .page is not, as the selector's subject is the
  // inner div. "kept" is listed separately, with the exception that saved it.
  for (const char* expected : {
           "Elements hidden: 1\n",
           "<div id=\"teaser\">\n"
           "           element hiding filter ##.page > div:has(> img.banner)\n",
           "Elements kept by an exception: 1\n"
           "  <div id=\"kept\" class=\"ad\">\n"
           "           by exception www.example.com#@#.ad\n",
       }) {
    EXPECT_NE(output.out.find(expected), std::string::npos) << expected << "\n" << output.out;
  }
}

// An image address written with blanks around it was requested as a path
// under the page and listed as allowed, while its image was hidden as
// blocked, with no filter named.
TEST_F(VeloxaToolTest, PageDropsBlanksAroundAttributeAddressesAsBrowsersDo) {
  const std::string list = List("|http://ads.example.com^\n");
  const std::string page = File(L"blanks.html", R"(<html><body>
<img id="ad" src=" http://ads.example.com/x ">
<img id="tab" src="&#9;http://ads.example.com/y.gif">
<script src=" /app.js "></script>
</body></html>)");
  const Output output =
      RunCommand(tool::RunPage, {page, "--list", list, "--url", "http://www.example.com/a/p.html"});
  ASSERT_EQ(output.code, 0) << output.err;
  // Request lines show the trimmed address, element lines the src attribute as written, blanks
  // included. Of three requests the two images are blocked and the script is allowed.
  for (const char* expected : {
           "Requests: 3 (3 intercepted), 2 blocked\n",
           "BLOCKED  image       http://ads.example.com/x\n"
           "           by filter |http://ads.example.com^\n",
           "BLOCKED  image       http://ads.example.com/y.gif\n"
           "           by filter |http://ads.example.com^\n",
           "allowed  script      http://www.example.com/app.js\n",
           "<img id=\"ad\" src=\" http://ads.example.com/x \">\n"
           "           image blocked by filter |http://ads.example.com^\n",
       }) {
    EXPECT_NE(output.out.find(expected), std::string::npos) << expected << "\n" << output.out;
  }
}

TEST_F(VeloxaToolTest, PageReportsTheSamplePage) {
  const std::string sample = Utf8(testing::SourcePath(L"samples/page.html"));
  const std::string out = Utf8(folder_.File(L"sample-out.html"));
  const Output output = RunCommand(tool::RunPage, {sample, "--out", out});
  ASSERT_EQ(output.code, 0) << output.err;
  const std::string& report = output.out;
  for (const char* expected : {
           "Page: http://veloxa.test/page.html\n",
           "BLOCKED  script      http://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js\n",
           "BLOCKED  frame       http://ad.adnxs.com/ttj?id=123\n",
           "not loaded (blocked)",
           "allowed  frame       http://veloxa.test/frame.html\n",
           // Requests of the frame, which was loaded from the sample's folder.
           "BLOCKED  image       http://veloxa.test/adbanners/square.gif\n",
           "element hiding filter ###AdBanner\n",
           "<img src=\"https://s-img.adskeeper.com/teaser.jpg\">",
           "in frame http://veloxa.test/frame.html\n",
           // A selector on the element's children, bound to the sample's host.
           "<div class=\"teaser\">\n"
           "           element hiding filter veloxa.test##.teaser:has(> .sponsor-label)\n",
       }) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
  // The sample's host excepts a class EasyList hides everywhere.
  EXPECT_EQ(report.find("<div class=\"google-sponsored-ads\">\n           element hiding"),
            std::string::npos)
      << report;
  std::string written;
  ASSERT_EQ(platform::ReadWholeFile(platform::Utf8ToWide(out), &written), 0u);
  EXPECT_EQ(HiddenIds(written).count(L"AdBanner"), 1u);
}

TEST_F(VeloxaToolTest, PageFramingItselfStopsAtTheDepthLimit) {
  // The page frames itself, so loading would go on without end if nothing stopped it. Reaching the
  // limit is reported at the frame and is no error: the exit code stays 0. The filter given
  // matches none of the addresses here and keeps the built-in list out.
  const std::string page =
      File(L"self.html", R"(<html><body><iframe src="self.html"></iframe></body></html>)");
  const Output output = RunCommand(tool::RunPage, {page, "--list", List("||nothing.example^\n")});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("not loaded (frames nested too deep)"), std::string::npos)
      << output.out;
}

TEST_F(VeloxaToolTest, LocalPageNeverReadsFilesOutsideItsFolder) {
  ASSERT_EQ(platform::MakeFolder(folder_.File(L"sub")), 0u);
  File(L"sub/inner.html", "<html><body><p>inner</p></body></html>");
  const std::string page = File(L"escape.html", R"(<html><body>
<iframe src="sub/inner.html"></iframe>
<iframe src="../secret.html"></iframe>
<iframe src="%2e%2e/secret.html"></iframe>
<iframe src="/etc/passwd"></iframe>
</body></html>)");
  const Output output = RunCommand(tool::RunPage, {page, "--list", List("||nothing.example^\n"),
                                                   "--url", "http://example.com/a/escape.html"});
  ASSERT_EQ(output.code, 0) << output.err;
  const std::string& report = output.out;
  EXPECT_NE(report.find("allowed  frame       http://example.com/a/sub/inner.html\n"),
            std::string::npos)
      << report;
  // Counts each occurrence by searching on from one character after the last hit. All three
  // outside frames must be refused for this reason, not as files that are missing.
  size_t refused = 0;
  for (size_t at = report.find("not loaded (outside the page's folder)"); at != std::string::npos;
       at = report.find("not loaded (outside the page's folder)", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 3u) << report;
}

// Frames were read through symbolic links pointing out of the page's folder.
TEST_F(VeloxaToolTest, LocalPageNeverFollowsLinksOutOfItsFolder) {
  namespace fs = std::filesystem;
  ASSERT_EQ(platform::MakeFolder(folder_.File(L"outside")), 0u);
  ASSERT_EQ(platform::MakeFolder(folder_.File(L"site")), 0u);
  ASSERT_EQ(platform::MakeFolder(folder_.File(L"site/sub")), 0u);
  // Each frame page carries an image from ads.example.com, so its address in the report tells
  // whether that file was read.
  File(L"outside/secret.html",
       R"(<html><body><img src="http://ads.example.com/secret.gif"></body></html>)");
  File(L"site/sub/inner.html",
       R"(<html><body><img src="http://ads.example.com/inner.gif"></body></html>)");
  const fs::path site(folder_.File(L"site"));
  // Relative targets are resolved from the link's own folder, so "../outside" leaves "site". Three
  // links lead out (file, folder, absolute path) and two stay inside. create_symlink throws when a
  // link cannot be made, which fails the test.
  fs::create_symlink("../outside/secret.html", site / "to-outside.html");
  fs::create_symlink("../outside", site / "linked");
  fs::create_symlink(fs::path(folder_.File(L"outside/secret.html")), site / "absolute.html");
  fs::create_symlink("sub/inner.html", site / "to-inner.html");
  fs::create_symlink("sub", site / "linked-sub");
  struct Case {
    const char* source;
    bool loaded;
  };
  const Case kCases[] = {
      {"to-outside.html", false}, {"linked/secret.html", false},   {"absolute.html", false},
      {"to-inner.html", true},    {"linked-sub/inner.html", true},
  };
  std::string html = "<html><body>\n";
  for (const Case& c : kCases) html += std::string("<iframe src=\"") + c.source + "\"></iframe>\n";
  const std::string page = File(L"site/page.html", html + "</body></html>");
  const Output output = RunCommand(tool::RunPage, {page, "--list", List("||ads.example.com^\n")});
  ASSERT_EQ(output.code, 0) << output.err;
  const std::string& report = output.out;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::string line =
        std::string("allowed  frame       http://veloxa.test/") + c.source + "\n";
    const size_t at = report.find(line);
    ASSERT_NE(at, std::string::npos) << report;
    // 50 is the full length of the refusal line: 11 spaces, 38 characters of text and the line
    // feed. The frame request itself counts as allowed in every case; the line right after it
    // tells whether the file was loaded.
    const bool refused = report.compare(at + line.size(), 50,
                                        "           not loaded (outside the page's folder)\n") == 0;
    EXPECT_EQ(refused, !c.loaded) << report;
  }
  // secret.gif must be absent although the filter would block it: even a blocked request would
  // prove that the outside file was parsed. inner.gif proves that a link staying inside was
  // followed.
  EXPECT_EQ(report.find("secret.gif"), std::string::npos) << report;
  EXPECT_NE(report.find("BLOCKED  image       http://ads.example.com/inner.gif\n"),
            std::string::npos)
      << report;
}

TEST_F(VeloxaToolTest, PageOverHttpLoadsAllowedFramesOnly) {
  testing::LocalHttpServer server;
  server.Serve("/page.html", testing::HttpResponse(200, R"(<html><body>
<iframe src="frame.html"></iframe>
<iframe src="/ads/frame.html"></iframe>
</body></html>)")
                                 .Header("Content-Type", "text/html; charset=utf-8"));
  server.Serve("/frame.html",
               {200, R"(<html><body><div id="inner" class="ad">x</div></body></html>)"});
  server.Serve("/ads/frame.html", {200, "<html><body>ad</body></html>"});
  const std::string page = Utf8(server.Url("/page.html"));
  const Output output = RunCommand(tool::RunPage, {page, "--list", List("/ads/*\n##.ad\n")});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("in frame " + Utf8(server.Url("/frame.html"))), std::string::npos)
      << output.out;
  std::set<std::string> fetched;
  for (const testing::HttpRequest& request : server.Requests()) fetched.insert(request.Path());
  // The paths the server saw: the blocked frame was never asked for, rather than fetched and
  // thrown away. A set folds repeated requests, so it does not show how often a path was fetched.
  EXPECT_EQ(fetched, (std::set<std::string>{"/page.html", "/frame.html"}));

  // No Serve() call covers this path, so the fetch fails; a page that cannot be fetched ends with
  // code 2 like an unreadable file.
  const Output missing = RunCommand(tool::RunPage, {Utf8(server.Url("/missing.html"))});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("cannot fetch"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace veloxa
