/*
 * Checks the address helpers of the filter with tables of inputs and exact expected results:
 * reducing an address to its domain, comparing a name with a parent domain, refusing certain
 * domains, decoding percent escapes and cutting out the host. Each table row is independent of the
 * others and runs under a trace that names its input. The helpers meet in one place, where a
 * configured host goes through GetDomain before IsValidDomain judges it.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

TEST(GetDomainTest, TakesTheHostTokenWithoutWwwInLowerCase) {
  struct Case {
    const wchar_t* address;
    const wchar_t* domain;
  };
  const Case kCases[] = {
      {L"http://www.Example.com/index.html", L"example.com"},
      {L"https://www2.shop.example.com", L"shop.example.com"},
      {L"http://www1.example.com/", L"example.com"},
      // Every "www." is removed, not only a leading one.
      {L"http://news.www.example.com/", L"news.example.com"},
      {L"example.com", L"example.com"},
      {L"about:blank", L"about:blank"},
      {L"file:///C:/page.html", L"c:"},
      {L"http://Example.com:8080/", L"example.com:8080"},
      {L"http://user@example.com/", L"user@example.com"},
      {L"http:", L"http:"},
      {L"http:/", L""},
      {L"///", L""},
      {L"", L""},
      // Removal happens before lower-casing: an upper-case "WWW." stays.
      {L"http://WWW.example.com/", L"www.example.com"},
  };
  for (const Case& c : kCases) {
    // All rows share one EXPECT_EQ, so without the trace a failure would not tell which address
    // caused it.
    SCOPED_TRACE(::testing::Message()
                 << "address " << ::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(GetDomain(c.address), c.domain);
  }
}

TEST(IsSubdomainTest, NeedsADotBeforeTheParent) {
  struct Case {
    const wchar_t* name;
    const wchar_t* parent;
    bool expected;
  };
  // The match has to be at the end of the name: "a.b" also starts "a.b.a.b", and stopping at that
  // first occurrence would give the wrong answer. Equal names are no subdomain, letter case
  // counts, and an empty parent matches nothing.
  const Case kCases[] = {
      {L"ads.example.com", L"example.com", true},
      {L"a.b.a.b", L"a.b", true},
      {L".example.com", L"example.com", true},
      {L"example.com", L"example.com", false},
      {L"badexample.com", L"example.com", false},
      {L"ads.Example.com", L"example.com", false},
      {L"example.com", L"", false},
      {L"", L"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.name)) << " under "
                                      << ::testing::PrintToString(std::wstring(c.parent)));
    EXPECT_EQ(IsSubdomain(c.name, c.parent), c.expected);
  }
}

TEST(IsValidDomainTest, RefusesTheProductsOwnAndBrowserPages) {
  EXPECT_TRUE(IsValidDomain(L"example.com"));
  EXPECT_FALSE(IsValidDomain(L""));
  EXPECT_FALSE(IsValidDomain(L"javascript:void(0)"));
  EXPECT_FALSE(IsValidDomain(L"about:blank"));
  EXPECT_FALSE(IsValidDomain(L"about:tabs"));
  EXPECT_FALSE(IsValidDomain(config::kAccountServerHost));
  EXPECT_FALSE(IsValidDomain(GetDomain(config::kProductWebHost)));
  // Only particular "about:" pages are refused, so a test for the prefix alone would be too broad.
  EXPECT_TRUE(IsValidDomain(L"about:home"));
}

TEST(UnescapeUrlTest, DecodesPercentEscapesLikeTheShell) {
  struct Case {
    const wchar_t* address;
    const wchar_t* decoded;
  };
  // A malformed escape stays as text and decoding goes on behind it: "%zz%41" keeps "%zz" and
  // still turns "%41" into "A".
  const Case kCases[] = {
      {L"http://x.com/a%20b", L"http://x.com/a b"},
      {L"http://x.com/%2Fads%2f", L"http://x.com//ads/"},
      // Code units, not UTF-8: "%C3%A9" gives two characters.
      {L"http://x.com/%C3%A9", L"http://x.com/\u00C3\u00A9"},
      {L"100%", L"100%"},
      {L"%4", L"%4"},
      {L"%zz%41", L"%zzA"},
      // The query is decoded too.
      {L"http://x.com/?u=http%3A%2F%2Fads", L"http://x.com/?u=http://ads"},
      // A decoded zero ends the string.
      {L"http://x.com/a%00b", L"http://x.com/a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.address)));
    // No row expects this text, so a call that returns true without storing a result is noticed.
    std::wstring decoded = L"unchanged";
    EXPECT_TRUE(UnescapeUrl(c.address, &decoded));
    EXPECT_EQ(decoded, c.decoded);
  }
}

TEST(UnescapeUrlTest, FailsWhenTheResultDoesNotFitTheBuffer) {
  // The longest result that fits, as one place of the buffer is left for the closing zero.
  const std::wstring fits(kUrlBufferSize - 1, L'a');
  std::wstring decoded;
  EXPECT_TRUE(UnescapeUrl(fits, &decoded));
  EXPECT_EQ(decoded, fits);

  decoded = L"unchanged";
  // One character more fails, and the caller's string must keep its old value.
  EXPECT_FALSE(UnescapeUrl(fits + L"a", &decoded));
  EXPECT_EQ(decoded, L"unchanged");
  // Escapes shrink the text: 2047 characters after decoding fit again.
  EXPECT_TRUE(UnescapeUrl(std::wstring(kUrlBufferSize - 2, L'a') + L"%41", &decoded));
}

TEST(GetUrlHostTest, TakesTheHostPartOfHierarchicalAddresses) {
  struct Case {
    const wchar_t* address;
    const wchar_t* host;
  };
  const Case kCases[] = {
      {L"http://ads.example.com/x.gif", L"ads.example.com"},
      {L"http://Ads.Example.com", L"Ads.Example.com"},
      {L"https://user:pw@host.com:8080/path", L"host.com"},
      {L"http://host.com?q=1", L"host.com"},
      {L"http://host.com#top", L"host.com"},
      {L"http://host.com:80", L"host.com"},
      {L"http://a@b@host.com/", L"host.com"},
      {L"http:///path", L""},
      {L"about:blank", L""},
      {L"host.com/path", L""},
      {L"//host.com/path", L""},
      {L"", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(GetUrlHost(c.address), c.host);
  }
}

}  // namespace
}  // namespace veloxa
