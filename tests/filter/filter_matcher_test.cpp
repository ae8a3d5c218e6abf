#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "filter/plugin_filter.h"
#include "reference_matcher.h"

namespace veloxa {
namespace {

constexpr uint32_t kUndetermined = CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT;  // 65503

TEST(FindPieceTest, MatchesCaretsAsSeparators) {
  struct Case {
    const wchar_t* address;
    const wchar_t* piece;
    int start;
    int expected;
  };
  const Case kCases[] = {
      {L"http://x.com/banner", L"banner", 0, 13},
      {L"abc", L"c", 3, -1},
      {L"abc", L"b", 5, -1},
      {L"a/b", L"a^b", 0, 0},
      {L"a/xa/b", L"a^b", 0, 3},
      {L"x/bad/ad", L"^ad", 0, 5},
      {L"x/badxad", L"^ad", 0, -1},
      {L"/ad", L"^ad", 1, -1},  // the separator must lie at or after start
      {L"http://example.com", L"example.com^", 0, 7},
      {L"http://example.com:80/", L"example.com^", 0, 7},
      {L"http://example.com.evil/", L"example.com^", 0, -1},
      {L"http://example.com.evil/example.com/", L"example.com^", 0, 24},
      {L"a_b", L"a^b", 0, 0},               // "_" is a separator
      {L"a\u00E9b", L"a^b", 0, 0},          // so is every character above 127
      {L"a-b a.b a%b a b", L"a^b", 0, 12},  // "-", "." and "%" are not
      {L"a", L"^", 0, 1},                   // the end of the address is one
      {L"ab", L"^^", 0, -1},                // and nothing lies beyond it
      {L"a/", L"^^", 0, 1},
      {L"abc", L"^", 3, 3},
      {L"a/b/", L"b^", 0, 2},
      {L"a/bc", L"b^", 0, -1},
      {L"a//b", L"a^^b", 0, 0},
      {L"a/b", L"a^^b", 0, -1},
      {L"x/a/b/c", L"a^b^c", 0, 2},
      {L"a/b a/b/c", L"a^b^c", 0, 4},
      {L"xxa", L"^^a", 0, -1},
      {L"x//a", L"^^a", 0, 1},
      {L"//a", L"^^a", 1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(std::wstring(c.piece)) << " in "
                 << ::testing::PrintToString(std::wstring(c.address)) << " from " << c.start);
    EXPECT_EQ(CPluginFilter::FindPiece(c.address, c.piece, c.start), c.expected);
  }
}

// A failed attempt at a piece with "^" used to resume the search after the
// later segment it had found, and to measure a leading separator from the
// moved start, so a match that began before that point was missed.
TEST(FindPieceTest, MatchAfterAFailedAttemptIsFound) {
  struct Case {
    const wchar_t* address;
    const wchar_t* piece;
    int expected;
  };
  const Case kCases[] = {
      {L"http://a.com/ad/x/ad/banner", L"ad^banner", 18},
      {L"http://a.com/x/zx/y", L"x^y", 16},
      {L"http://a.com/ad/ad/ad/banner", L"ad^banner", 19},
      {L"http://a.com/ad/bannex/ad/banner", L"ad^banner", 23},
      {L"http://a.com/a/b/a/b/c/", L"a^b^c^", 17},
      {L"http://a.com/xad/ad/x", L"^ad^x", 16},
      {L"http://a.com/ad/x/a/banner", L"ad^banner", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.piece)) << " in "
                                      << ::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(CPluginFilter::FindPiece(c.address, c.piece, 0), c.expected);
  }
}

TEST(RequestHostTest, DropsWwwPrefixes) {
  struct Case {
    const wchar_t* address;
    const wchar_t* host;
  };
  const Case kCases[] = {
      {L"http://www.x.com/", L"x.com"},
      {L"http://www2.x.com/", L"x.com"},
      {L"http://www3.x.com/", L"x.com"},
      {L"http://www1.x.com/", L"www1.x.com"},
      {L"http://www.www.x.com", L"www.x.com"},
      {L"http://X.Com/", L"x.com"},
      {L"about:blank", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(CPluginFilter::GetRequestHost(c.address), c.host);
  }
}

struct BlockCase {
  const wchar_t* address;
  uint32_t content_type;
  const wchar_t* page_domain;
  bool blocked;
};

// An engine over one list, and the verdicts of a table of requests.
class MatchTest : public testing::Test {
 protected:
  void Load(const wchar_t* list) { engine_.ParseFilterText(list, L"test.txt"); }

  void ExpectVerdicts(const std::vector<BlockCase>& cases) {
    for (const BlockCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.address))
                                        << " type " << c.content_type << " page "
                                        << ::testing::PrintToString(std::wstring(c.page_domain)));
      EXPECT_EQ(engine_.ShouldBlock(c.address, c.content_type, c.page_domain), c.blocked);
    }
  }

  CPluginFilter engine_;
};

TEST_F(MatchTest, HostAnchorStartsAtTheHostOrAfterADotInIt) {
  Load(L"||ads.example.com^\n||example.com^\n");
  ExpectVerdicts({
      {L"http://ads.example.com/x.gif", kUndetermined, L"", true},
      {L"http://www.ads.example.com/x.gif", kUndetermined, L"", true},
      {L"http://sub.example.com/", kUndetermined, L"", true},
      {L"http://badexample.com/", kUndetermined, L"", false},
      {L"http://notexample.com/?u=ads.example.com/", kUndetermined, L"", false},
      {L"http://example.org/?u=example.com", kUndetermined, L"", false},
  });
}

// Request hosts lose "www." before matching, so a "||" rule naming a
// "www." host used to match no address at all.
TEST_F(MatchTest, HostAnchorNamingWwwHostApplies) {
  Load(L"||www.example.com/ad\n||www2.shop.example^\n||www\n||example.net^\n");
  ExpectVerdicts({
      {L"http://www.example.com/ad", kUndetermined, L"", true},
      {L"http://WWW.Example.com/ad", kUndetermined, L"", true},
      {L"http://a.www.example.com/ad", kUndetermined, L"", true},
      {L"http://example.com/ad", kUndetermined, L"", false},
      {L"http://xwww.example.com/ad", kUndetermined, L"", false},
      {L"http://example.org/?www.example.com/ad", kUndetermined, L"", false},
      {L"http://www2.shop.example/", kUndetermined, L"", true},
      {L"http://www.shop.example/", kUndetermined, L"", false},
      // Rules without "www." are unchanged: "||www" (no dot) still never
      // starts at a host that lost its "www.", while "||example.net^"
      // starts after it.
      {L"http://www.other.org/", kUndetermined, L"", false},
      {L"http://www.example.net/", kUndetermined, L"", true},
  });
}

TEST_F(MatchTest, MatchCaseHostAnchorNamingWwwHost) {
  // A host keeps an upper-case "WWW." when matched as written.
  Load(L"||www.Example.com^$match-case\n");
  ExpectVerdicts({
      {L"http://www.Example.com/", kUndetermined, L"", true},
      {L"http://www.example.com/", kUndetermined, L"", false},
      {L"http://WWW.Example.com/", kUndetermined, L"", false},
  });
}

// Page domains lose "www." (GetDomain), so a "$domain=" name holding "www."
// is compared with the page's host, where the caller gives it.
TEST_F(MatchTest, DomainOptionNamingWwwHost) {
  Load(
      L"/ad.gif$domain=www.example.com\n/ok.gif$domain=~www.example.com\n"
      L"/plain.gif$domain=example.com\n");
  struct Case {
    const wchar_t* address;
    const wchar_t* page_domain;
    const wchar_t* page_host;
    bool blocked;
  };
  const Case kCases[] = {
      {L"http://x.com/ad.gif", L"example.com", L"www.example.com", true},
      {L"http://x.com/ad.gif", L"example.com", L"WWW.Example.COM", true},
      {L"http://x.com/ad.gif", L"a.example.com", L"a.www.example.com", true},
      {L"http://x.com/ad.gif", L"example.com", L"example.com", false},
      {L"http://x.com/ad.gif", L"shop.example.com", L"shop.example.com", false},
      {L"http://x.com/ad.gif", L"example.com", L"", false},  // host unknown
      {L"http://x.com/ok.gif", L"example.com", L"www.example.com", false},
      {L"http://x.com/ok.gif", L"example.com", L"example.com", true},
      {L"http://x.com/plain.gif", L"example.com", L"www.example.com", true},
      {L"http://x.com/plain.gif", L"example.com", L"example.com", true},
      {L"http://x.com/plain.gif", L"example.org", L"www.example.com", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.address)) << " on "
                                      << ::testing::PrintToString(std::wstring(c.page_host)));
    EXPECT_EQ(engine_.ShouldBlock(c.address, CONTENT_TYPE_IMAGE, c.page_domain, false, c.page_host),
              c.blocked);
    EXPECT_EQ(
        engine_.FindMatch(0, c.address, CONTENT_TYPE_IMAGE, c.page_domain, c.page_host).has_value(),
        c.blocked);
  }
}

TEST_F(MatchTest, HostAnchorWithoutHostAcceptsAnyDot) {
  Load(L"||ads.x^\n");
  ExpectVerdicts({
      {L"ads.x/y", kUndetermined, L"", true},  // empty host: found at 0
      {L"a.ads.x/", kUndetermined, L"", true},
      {L"aads.x/", kUndetermined, L"", false},
  });
}

TEST_F(MatchTest, HostAnchorIgnoresLetterCaseOfTheHost) {
  Load(L"||ads.example.com^\n/tracker.js$third-party\n");
  ExpectVerdicts({
      {L"http://ADS.Example.com/x.gif", kUndetermined, L"", true},
      {L"http://CDN.Example.com/tracker.js", kUndetermined, L"example.com", false},
      {L"http://CDN.Other.com/tracker.js", kUndetermined, L"example.com", true},
  });
}

TEST_F(MatchTest, LetterCaseFollowsMatchCase) {
  Load(L"/Banner/\n/Promo/$match-case\n");
  ExpectVerdicts({
      {L"http://x.com/banner/1.gif", kUndetermined, L"", true},
      {L"http://x.com/BANNER/1.gif", kUndetermined, L"", true},
      {L"http://x.com/Promo/1.gif", kUndetermined, L"", true},
      {L"http://x.com/promo/1.gif", kUndetermined, L"", false},
      {L"http://x.com/PROMO/1.gif", kUndetermined, L"", false},
  });
}

TEST_F(MatchTest, AnchorsAndSeparators) {
  Load(L"example.com^\nad*.gif|\n|http://start.\n");
  ExpectVerdicts({
      {L"http://example.com", kUndetermined, L"", true},
      {L"http://example.com:80/", kUndetermined, L"", true},
      {L"http://example.com.evil/", kUndetermined, L"", false},
      {L"http://x.com/ad/1.gif", kUndetermined, L"", true},
      {L"http://x.com/ad/1.gif?x.gif", kUndetermined, L"", false},
      // Only the first ".gif" after "ad" is tested against the end anchor.
      {L"http://x.com/ad.gif?x=1.gif", kUndetermined, L"", false},
      {L"http://start.x.com/", kUndetermined, L"", true},
      {L"http://x.com/?http://start.", kUndetermined, L"", false},
  });
}

TEST_F(MatchTest, ContentTypes) {
  Load(L"banner$image\nad$~image\nany$image,~image\n");
  ExpectVerdicts({
      {L"http://x.com/banner.php", CONTENT_TYPE_SUBDOCUMENT, L"", false},
      {L"http://x.com/banner", kUndetermined, L"", true},
      {L"http://x.com/banner.gif", CONTENT_TYPE_IMAGE, L"", true},
      {L"http://x.com/ad.gif", CONTENT_TYPE_IMAGE, L"", false},
      {L"http://x.com/ad.js", CONTENT_TYPE_SCRIPT, L"", true},
      // A filter whose mask is 0 never matches, whatever the request.
      {L"http://x.com/any", CONTENT_TYPE_ANY, L"", false},
  });
}

TEST_F(MatchTest, ThirdPartyAndFirstParty) {
  Load(L"/ad.js$third-party\n/own.js$~third-party\n");
  ExpectVerdicts({
      {L"http://cdn.example.com/ad.js", CONTENT_TYPE_SCRIPT, L"example.com", false},
      {L"http://example.com/ad.js", CONTENT_TYPE_SCRIPT, L"example.com", false},
      {L"http://other.com/ad.js", CONTENT_TYPE_SCRIPT, L"example.com", true},
      {L"http://badexample.com/ad.js", CONTENT_TYPE_SCRIPT, L"example.com", true},
      {L"http://cdn.example.com/own.js", CONTENT_TYPE_SCRIPT, L"example.com", true},
      {L"http://other.com/own.js", CONTENT_TYPE_SCRIPT, L"example.com", false},
      // With no page domain every request with a host is third party.
      {L"http://other.com/ad.js", CONTENT_TYPE_SCRIPT, L"", true},
      {L"http://other.com/own.js", CONTENT_TYPE_SCRIPT, L"", false},
  });
}

TEST_F(MatchTest, DomainOption) {
  Load(
      L"/in.gif$domain=example.com|Upper.com\n/out.gif$domain=~shop.example.com\n"
      L"/both.gif$domain=example.com|~shop.example.com\n");
  ExpectVerdicts({
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"example.com", true},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"a.example.com", true},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"example.org", false},
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"", false},
      // Domains are compared as written; page domains are lower case.
      {L"http://x.com/in.gif", CONTENT_TYPE_IMAGE, L"upper.com", false},
      {L"http://x.com/out.gif", CONTENT_TYPE_IMAGE, L"example.com", true},
      {L"http://x.com/out.gif", CONTENT_TYPE_IMAGE, L"shop.example.com", false},
      {L"http://x.com/out.gif", CONTENT_TYPE_IMAGE, L"a.shop.example.com", false},
      {L"http://x.com/both.gif", CONTENT_TYPE_IMAGE, L"example.com", true},
      {L"http://x.com/both.gif", CONTENT_TYPE_IMAGE, L"shop.example.com", false},
  });
}

TEST_F(MatchTest, ExceptionsWinOnlyOverAMatchingBlockingFilter) {
  Load(L"/ads/*\n@@/ads/good\n@@/nothing-blocks-this/\n");
  ExpectVerdicts({
      {L"http://x.com/ads/bad.gif", kUndetermined, L"", true},
      {L"http://x.com/ads/good.gif", kUndetermined, L"", false},
      {L"http://x.com/nothing-blocks-this/", kUndetermined, L"", false},
  });
}

TEST_F(MatchTest, AddressIsTrimmedAndEmptyIsNeverBlocked) {
  Load(L"ad\n");
  ExpectVerdicts({
      {L"  http://x.com/ad \t", kUndetermined, L"", true},
      {L"", kUndetermined, L"", false},
      {L" \t ", kUndetermined, L"", false},
  });
}

TEST_F(MatchTest, FindMatchFollowsIndexOrder) {
  // "abcd$image" holds the primary key "abcd", the plain "abcd" the
  // secondary one; "zzzz" holds "zzzz". For a script request the primary
  // index is searched window by window first, so "zzzz" wins over the
  // secondary "abcd" although "abcd" comes earlier in the address.
  Load(L"abcd$image\nabcd\nzzzz\n/x.com/\n");
  std::optional<CFilter> match =
      engine_.FindMatch(0, L"http://y.com/abcd/zzzz", CONTENT_TYPE_SCRIPT, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"zzzz");

  match = engine_.FindMatch(0, L"http://y.com/abcd/zzzz", CONTENT_TYPE_IMAGE, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"abcd$image");
  EXPECT_EQ(match->file_name, L"test.txt");

  // "/x.com/" is stored under "/x.c", a window that this address has across
  // its "://", before the windows of its path: it is found first.
  match = engine_.FindMatch(0, L"http://x.com/abcd/", CONTENT_TYPE_SCRIPT, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"/x.com/");
  EXPECT_TRUE(engine_.FindMatch(0, L"http://x.com/", CONTENT_TYPE_SCRIPT, L""));
  EXPECT_TRUE(engine_.FindMatch(0, L"ftp://x.com/", CONTENT_TYPE_SCRIPT, L""));

  EXPECT_FALSE(engine_.FindMatch(1, L"http://x.com/abcd/", CONTENT_TYPE_SCRIPT, L""));
}

TEST_F(MatchTest, CandidateIsTestedWhereItsKeyFirstOccurs) {
  // "abcdXY" is keyed "abcd". Its first "abcd" in the address is not
  // followed by "xy", its second is: it matches, and at the first "abcd",
  // before "zzzz" is reached.
  Load(L"abcdXY\nzzzz\n");
  const std::optional<CFilter> match =
      engine_.FindMatch(0, L"http://x.com/abcd/zzzz/abcdxy", CONTENT_TYPE_ANY, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"abcdXY");
}

TEST_F(MatchTest, PatternMayMatchInsideTheScheme) {
  // Keyed "ttp:", a window the address has at 1 and again in its query: the
  // filter is found at 1, and so without the query as well.
  Load(L"ttp://ads.x\n");
  ExpectVerdicts({
      {L"http://ads.x/?q=ttp:", kUndetermined, L"", true},
      {L"http://ads.x/", kUndetermined, L"", true},
      {L"https://ads.x/", kUndetermined, L"", false},
  });
  EXPECT_TRUE(engine_.FindMatch(0, L"http://ads.x/", kUndetermined, L""));
}

// A filter is stored under a window of its pattern, and the windows of an
// address used to be looked up only after its "http://" or "https://": a
// pattern whose key window met the scheme, its "://" or the "/" before the
// host ("://ads.", "|http", "/googleads.") was never found where it matched.
TEST(SchemeSpanningKeyTest, FiltersKeyedAcrossTheSchemeAreFound) {
  struct Case {
    const wchar_t* list;
    const wchar_t* address;
    bool blocked;
  };
  const Case kCases[] = {
      {L"/googleads.", L"http://googleads.g.doubleclick.net/pagead/id", true},
      {L"/googleads.", L"https://googleads.g.doubleclick.net/pagead/id", true},
      {L"|http", L"http://x.com/", true},
      {L"|http", L"ftp://x.com/http", false},
      {L"|https:", L"https://x.com/", true},
      {L"|https:", L"http://x.com/?https:", false},
      {L"|https://", L"https://x.com/", true},
      {L"|https://", L"http://x.com/", false},
      {L"://ads.", L"http://ads.x.com/", true},
      {L"://ads.", L"https://ads.x.com/", true},
      {L"://ads.", L"http://www.ads.x.com/", false},
      {L"://ads.", L"http://x.com/?r=http://ads.y/", true},
      {L"http://ads.", L"http://ads.x.com/", true},
      {L"http://ads.", L"HTTP://ADS.X.COM/", true},
      {L"|http://ads.", L"https://ads.x.com/", false},
      {L"ttp://ads.", L"http://ads.x.com/", true},
      {L"ps://ads.", L"https://ads.x.com/", true},
      {L"/x.com/", L"http://x.com/", true},
      {L".com/ads", L"http://x.com/ads/1.gif", true},
      // Upper case in the pattern or in the address.
      {L"://ADS.", L"HTTP://Ads.X.com/", true},
      {L"|HTTP:", L"http://x.com/", true},
      {L"/GoogleAds.$match-case", L"http://GoogleAds.x/", true},
      {L"/GoogleAds.$match-case", L"http://googleads.x/", false},
      // "^" at the boundary: ":" and "/" are separators.
      {L"ttp:^/ads.", L"http://ads.x/", true},
      {L"tps:^/ads.", L"https://ads.x/", true},
      {L"tps:^/ads.", L"https:ads.x/", false},
      {L"http:^^ads.", L"http://ads.x/", true},
      {L"^^^ads.x^", L"http://ads.x/", true},
      // "||" starts at the host, after the scheme, or after a "." in the host.
      {L"||ads.", L"http://ads.x.com/", true},
      {L"||ads.", L"https://www.ads.x.com/", true},
      {L"||ads.", L"http://x.com/ads.gif", false},
      {L"||x.com^", L"https://x.com", true},
      {L"||x.com^", L"http://x.com.evil/", false},
      // An exception found across the scheme lets the request through.
      {L"||ads.x.com^\n@@://ads.x.com/ok", L"http://ads.x.com/ok", false},
      {L"||ads.x.com^\n@@|http://ads.x.com/ok", L"http://ads.x.com/ok", false},
      {L"||ads.x.com^\n@@|https:", L"https://ads.x.com/ok", false},
      {L"||ads.x.com^\n@@|https:", L"http://ads.x.com/ok", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.list)) << " on "
                                      << ::testing::PrintToString(std::wstring(c.address)));
    CPluginFilter engine;
    engine.ParseFilterText(c.list, L"test.txt");
    EXPECT_EQ(engine.ShouldBlock(c.address, kUndetermined, L"page.example"), c.blocked);
  }
}

// Pages are whitelisted by exception filters that span the scheme as well.
TEST(SchemeSpanningKeyTest, DocumentExceptionsAcrossTheSchemeWhitelist) {
  CPluginFilter engine;
  engine.ParseFilterText(L"@@|https://$document\n@@://intranet.$document\n", L"test.txt");
  EXPECT_TRUE(engine.IsWhitelistedByFilter(L"https://x.com/"));
  EXPECT_TRUE(engine.IsWhitelistedByFilter(L"http://intranet.example/"));
  EXPECT_FALSE(engine.IsWhitelistedByFilter(L"http://x.com/"));
}

// Patterns cut from addresses around their scheme, "://" and host start, in
// the forms a list writes them: as cut, in the other letter case, with "^"
// for each separator, anchored, split at "*", "match-case".
std::vector<std::wstring> PatternsAcrossTheScheme(const std::vector<std::wstring>& addresses) {
  std::set<std::wstring> lines;
  const auto other_case = [](std::wstring text) {
    for (wchar_t& c : text) {
      if (c >= L'a' && c <= L'z') {
        c = static_cast<wchar_t>(c - L'a' + L'A');
      } else if (c >= L'A' && c <= L'Z') {
        c = static_cast<wchar_t>(c - L'A' + L'a');
      }
    }
    return text;
  };
  const auto carets = [](std::wstring text) {
    for (wchar_t& c : text) {
      const bool word = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                        (c >= L'0' && c <= L'9') || c == L'.' || c == L'-' || c == L'%';
      if (!word) c = L'^';
    }
    return text;
  };
  for (const std::wstring& address : addresses) {
    const size_t host = address.find(L"://") + 3;
    for (size_t start = 0; start <= host + 2; ++start) {
      for (size_t length : {3, 4, 6, 10}) {
        if (start + length > address.size()) continue;
        const std::wstring cut = address.substr(start, length);
        lines.insert(cut);
        lines.insert(other_case(cut));
        lines.insert(carets(cut));
        lines.insert(cut.substr(0, length / 2) + L"*" + cut.substr(length / 2));
        lines.insert(cut + L"$match-case");
        lines.insert(other_case(cut) + L"$match-case");
        if (start == 0) lines.insert(L"|" + cut);
        if (start == host) lines.insert(L"||" + cut);
        if (start + length == address.size()) lines.insert(cut + L"|");
      }
    }
  }
  return std::vector<std::wstring>(lines.begin(), lines.end());
}

// Whatever store a filter lands in, it is found wherever its pattern
// matches: for every pattern cut across the scheme, and every address, the
// engine matches exactly when a reading that looks at no key does, and finds
// what the plain reading of the index order finds.
TEST(SchemeSpanningKeyTest, PatternMatchImpliesEngineMatch) {
  const std::vector<std::wstring> addresses = {
      L"http://ads.example.com/banner/ad.gif?x=1",
      L"https://www.ads.example.com/pagead/id",
      L"HTTP://GoogleAds.G.DoubleClick.net/pagead/ads?client=1",
      L"http://x.com/?u=http://ads.y.com/",
      L"https://ads.example.com:8080/a/b",
      L"http://www2.tracker.example/pixel.gif",
      L"ftp://files.example.com/ad/",
      L"http://a.b/",
      L"https://x.com",
  };
  // Copies of a line that the requests below (type "other") never match take
  // its windows first, so that the line itself is stored in the secondary
  // index or among the unkeyed filters.
  const auto image_copy = [](const std::wstring& line) {
    return line + (line.find(L'$') == std::wstring::npos ? L"$image" : L",image");
  };
  std::set<FilterStore> stores_seen;
  size_t failures = 0;
  for (const std::wstring& line : PatternsAcrossTheScheme(addresses)) {
    for (size_t copies : {0, 12, 24}) {
      std::wstring list;
      for (size_t i = 0; i < copies; ++i) list += image_copy(line) + L"\n";
      list += line + L"\n";
      CPluginFilter engine;
      engine.ParseFilterText(list, L"test.txt");
      for (const StoredFilter& stored : engine.GetStoredFilters(0)) {
        if (stored.filter.text == line) stores_seen.insert(stored.store);
      }
      const ReferenceMatcher reference(engine, CPluginFilter::kBlocking);
      for (const std::wstring& address : addresses) {
        const std::wstring anywhere =
            reference.FindMatchIgnoringKeys(address, CONTENT_TYPE_OTHER, L"page.example");
        const std::optional<CFilter> found =
            engine.FindMatch(0, address, CONTENT_TYPE_OTHER, L"page.example");
        const std::wstring in_order = found ? found->text : std::wstring();
        const bool blocked = engine.ShouldBlock(address, CONTENT_TYPE_OTHER, L"page.example");
        if (in_order != anywhere || blocked != !anywhere.empty() ||
            in_order != reference.FindMatch(address, CONTENT_TYPE_OTHER, L"page.example")) {
          ADD_FAILURE() << testing::PrintToString(line) << " after " << copies << " copies on "
                        << testing::PrintToString(address) << ": engine "
                        << testing::PrintToString(in_order) << ", blocked " << blocked
                        << "; ignoring keys " << testing::PrintToString(anywhere);
          if (++failures == 10) return;
        }
      }
    }
  }
  EXPECT_EQ(stores_seen.size(), 3u);
}

TEST_F(MatchTest, UnkeyedFiltersMatchWhereverTheirWindowIs) {
  // The third copy of each line finds no free key and is unkeyed.
  Load(L"abcd$image\nabcd$image\nabcd\nttp:$image\nttp:$image\nttp:\n");
  ExpectVerdicts({
      {L"http://x.com/abcd", CONTENT_TYPE_SCRIPT, L"", true},
      {L"ftp://x.com/abc", CONTENT_TYPE_SCRIPT, L"", false},
      // "ttp:" occurs only inside "http://": the keyed copies are found there
      // and turned away by their content types, the unkeyed copy matches.
      {L"http://x.com/", CONTENT_TYPE_SCRIPT, L"", true},
      {L"ftp://x.com/", CONTENT_TYPE_SCRIPT, L"", false},
  });
}

TEST_F(MatchTest, UnkeyedFiltersAreTriedInListOrder) {
  Load(L"ab\nb^\nabcd\nabcd\nabcd$script\n");
  std::optional<CFilter> match = engine_.FindMatch(0, L"http://x.com/ab/", CONTENT_TYPE_ANY, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"ab");
  match = engine_.FindMatch(0, L"http://x.com/abcd", CONTENT_TYPE_SCRIPT, L"");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text, L"abcd");
}

TEST(IsMatchTest, TestsAFilterOnItsOwn) {
  CFilter filter = *CPluginFilter::ParseFilter(L"||ads.example.com^$third-party", L"f.txt");
  EXPECT_TRUE(CPluginFilter::IsMatch(filter, L"http://ads.example.com/x", L"ads.example.com",
                                     L"other.com"));
  EXPECT_FALSE(CPluginFilter::IsMatch(filter, L"http://ads.example.com/x", L"ads.example.com",
                                      L"example.com"));
  // The host is what the caller says it is.
  EXPECT_FALSE(
      CPluginFilter::IsMatch(filter, L"http://ads.example.com/x", L"other.net", L"other.com"));
  filter.match_case = true;
  filter.pieces = {L"ADS.example.com^"};
  EXPECT_FALSE(CPluginFilter::IsMatch(filter, L"http://ads.example.com/x", L"ads.example.com",
                                      L"other.com"));
  EXPECT_TRUE(CPluginFilter::IsMatch(filter, L"http://ADS.example.com/x", L"ADS.example.com",
                                     L"other.com"));
}

TEST(WhitelistedByFilterTest, DocumentExceptionsWithAnEmptyPageDomain) {
  struct Case {
    const wchar_t* list;
    const wchar_t* page;
    bool whitelisted;
  };
  const Case kCases[] = {
      {L"@@||example.com^$document", L"http://example.com/page", true},
      {L"@@||example.com^$document", L"  http://example.com/page  ", true},
      {L"@@||example.com^$document", L"http://other.com/page", false},
      {L"@@||example.com^$document", L"", false},
      {L"@@||example.com^$image", L"http://example.com/page", false},
      {L"@@||example.com^", L"http://example.com/page", true},
      {L"||example.com^$document", L"http://example.com/page", false},
      {L"@@||example.com^$document,third-party", L"http://example.com/page", true},
      {L"@@||example.com^$document,~third-party", L"http://example.com/page", false},
      {L"@@||example.com^$document,domain=example.com", L"http://example.com/page", false},
      {L"@@||example.com^$document,domain=|example.com", L"http://example.com/page", true},
      {L"@@||example.com^$document,domain=~", L"http://example.com/page", false},
      // An exception naming a "www." host covers that host's pages.
      {L"@@||www.example.com^$document", L"http://www.example.com/page", true},
      {L"@@||www.example.com^$document", L"http://example.com/page", false},
      {L"@@||www.example.com/shop/$document", L"http://www.example.com/shop/x", true},
      {L"@@||www.example.com/shop/$document", L"http://www.example.com/news/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.list)) << " / "
                                      << ::testing::PrintToString(std::wstring(c.page)));
    CPluginFilter engine;
    engine.ParseFilterText(c.list, L"f.txt");
    EXPECT_EQ(engine.IsWhitelistedByFilter(c.page), c.whitelisted);
  }
}

}  // namespace
}  // namespace veloxa
