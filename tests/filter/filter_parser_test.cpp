/*
 * Checks how filter list text turns into stored filters: which parser each line reaches, what the
 * parsed filter holds, and under which key it is kept. Lines go in as whole lists through
 * ParseFilterText, one at a time through AddFilter, or through the static ParseFilter, which needs
 * no engine. Results are read back through GetCounts, GetLineCounts and GetStoredFilters, where
 * set 0 holds blocking filters and set 1 exceptions. The key chosen for a filter depends on the
 * keys taken before it, so the rows of the key tables form an ordered script, while the parsing
 * tables start afresh for each row.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "filter/plugin_filter.h"

namespace veloxa {
namespace {

// The array bound of 5 is four characters and the terminator, so a literal of another length does
// not compile. The first character lands in the highest byte: Key("ads.") is 0x6164732E.
constexpr uint32_t Key(const char (&four)[5]) {
  // The cast to uint8_t comes before the widening, so a negative char cannot spread its sign bits
  // over the neighbouring bytes.
  return (uint32_t(uint8_t(four[0])) << 24) | (uint32_t(uint8_t(four[1])) << 16) |
         (uint32_t(uint8_t(four[2])) << 8) | uint32_t(uint8_t(four[3]));
}

// The stored filters of one set whose text is `text`.
std::vector<StoredFilter> Stored(const CPluginFilter& engine, int set, const std::wstring& text) {
  std::vector<StoredFilter> found;
  for (StoredFilter& stored : engine.GetStoredFilters(set)) {
    // The stored text has lost its "@@", so exceptions must be looked up without the marker. A
    // match is moved out, which leaves the element the loop is visiting unusable afterwards.
    if (stored.filter.text == text) found.push_back(std::move(stored));
  }
  return found;
}

// Sums filters, not lookup entries, so hide_domains is left out on purpose: "example.com##.ad"
// adds 1 through hide_domain_filters, and counting its domain as well would make it 2.
size_t CountAll(const FilterCounts& counts) {
  return counts.primary[0] + counts.primary[1] + counts.secondary[0] + counts.secondary[1] +
         counts.unkeyed[0] + counts.unkeyed[1] + counts.hide_id + counts.hide_class +
         counts.hide_tag + counts.hide_domain_filters;
}

TEST(LineDispatchTest, SkipsCommentsHeadersAndBlankLines) {
  // Between them the lists use "\r\n", "\n" and bare "\r" as line ends, plus lines of spaces or
  // tabs and an indented comment, which shows that trimming comes before the test for "!".
  const wchar_t* kLists[] = {
      L"[Adblock Plus 1.1]\r\n! comment\r\n\r\n   \r\n  ! indented comment\r\n",
      L"[Adblock Plus 1.1]\n!x\n\n\t\n",
      L"\r\r\n\n\r",
      L"",
  };
  for (const wchar_t* list : kLists) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(list)));
    CPluginFilter engine;
    engine.ParseFilterText(list, L"easylist.txt");
    EXPECT_EQ(CountAll(engine.GetCounts()), 0u);
  }
}

// The list mixes "\r\n", "\n" and a lone "\r" after "##.ad". If the lone "\r" did not end a line,
// the address after it would become part of the selector and both hiding counts would change.
TEST(LineDispatchTest, SendsEachLineToItsParser) {
  CPluginFilter engine;
  engine.ParseFilterText(
      L"  ||ads.example.com^  \r\n"
      L"@@||example.com/page#top$document\n"
      L"##.ad\r"
      L"http://x.com/#anchor\n"
      L"[header\n"
      L"ad$Image\n",
      L"list.txt");
  const FilterCounts counts = engine.GetCounts();
  // "[header" is long enough to have a key window, so it would raise this count to 2 if it were
  // read as a filter.
  EXPECT_EQ(counts.primary[0], 1u);  // "||ads.example.com^", trimmed
  EXPECT_EQ(counts.primary[1], 1u);  // an exception with "#" is still an exception
  EXPECT_EQ(counts.hide_class, 1u);
  // A blocking line with "#" goes to element hiding, as a filter bound to the
  // "domain" before its "#".
  EXPECT_EQ(counts.hide_domain_filters, 1u);
  // The lookup succeeds only with the surrounding spaces gone, so this pins the trimming of the
  // stored text, not just of the pattern.
  ASSERT_EQ(Stored(engine, 0, L"||ads.example.com^").size(), 1u);
  // The element is copied because Stored returns a temporary vector. With no match, at(0) throws,
  // which gtest reports as a failure, where [0] would be undefined.
  const StoredFilter exception = Stored(engine, 1, L"||example.com/page#top$document").at(0);
  EXPECT_EQ(exception.filter.file_name, L"list.txt");
}

struct ParseCase {
  const wchar_t* line;
  // The exact mask expected, not a subset. A first plain type replaces the default, so
  // "image,script" gives 4 | 2 = 6, while a first negated type starts from CONTENT_TYPE_ANY and
  // clears its bit. "image,~image" sets 4 and clears it again, leaving 0, which is still a parsed
  // filter.
  uint32_t content_types;
  // The text between "*" signs, in order, without anchors and options. Empty stretches give no
  // piece, so "**a**B*" yields just "a" and "B", with case kept.
  std::vector<std::wstring> pieces;
  // The anchors are independent: "|||x" is read as "||" followed by "|" and sets the first two.
  bool host_anchor, start_anchor, end_anchor;
  bool match_case, third_party_only, first_party_only;
  // Defaulted so that rows without "domain=" can stop early. Empty entries count: "|a.com|~"
  // includes "" and "a.com" and excludes "", yet the trailing "|" of "Example.com|" adds nothing.
  std::set<std::wstring> include_domains = {};
  std::set<std::wstring> exclude_domains = {};
};

TEST(AddFilterTest, ParsesPatternAnchorsAndOptions) {
  const ParseCase kCases[] = {
      {L"||example.com^$document", 64, {L"example.com^"}, true, false, false, false, false, false},
      {L"|http://ads.",
       CONTENT_TYPE_ANY,
       {L"http://ads."},
       false,
       true,
       false,
       false,
       false,
       false},
      {L"|||x", CONTENT_TYPE_ANY, {L"x"}, true, true, false, false, false, false},
      {L"ad.gif|", CONTENT_TYPE_ANY, {L"ad.gif"}, false, false, true, false, false, false},
      {L"/banner/*/img^",
       CONTENT_TYPE_ANY,
       {L"/banner/", L"/img^"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"**a**B*", CONTENT_TYPE_ANY, {L"a", L"B"}, false, false, false, false, false, false},
      {L"ad$image,script,~third-party", 6, {L"ad"}, false, false, false, false, false, true},
      // A negated type leaves the others within CONTENT_TYPE_ANY.
      {L"ad$~image",
       CONTENT_TYPE_ANY & ~uint32_t{4},
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"ad$image,~image", 0, {L"ad"}, false, false, false, false, false, false},
      {L"ad$~image,script",
       CONTENT_TYPE_ANY & ~uint32_t{4},
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"ad$~image,popup",
       (CONTENT_TYPE_ANY & ~uint32_t{4}) | CONTENT_TYPE_POPUP,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"ad$popup,third-party",
       CONTENT_TYPE_POPUP,
       {L"ad"},
       false,
       false,
       false,
       false,
       true,
       false},
      {L"ad$elemhide", CONTENT_TYPE_ELEMHIDE, {L"ad"}, false, false, false, false, false, false},
      {L"ad$generichide,~popup",
       CONTENT_TYPE_GENERICHIDE,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"ad$xhr", CONTENT_TYPE_XMLHTTPREQUEST, {L"ad"}, false, false, false, false, false, false},
      // Types the add-on never sees on a request.
      {L"ad$media", 0, {L"ad"}, false, false, false, false, false, false},
      {L"ad$font,ping,websocket,webrtc", 0, {L"ad"}, false, false, false, false, false, false},
      {L"ad$~media", CONTENT_TYPE_ANY, {L"ad"}, false, false, false, false, false, false},
      {L"ad$media,image", CONTENT_TYPE_IMAGE, {L"ad"}, false, false, false, false, false, false},
      {L"ad$image,~font", CONTENT_TYPE_IMAGE, {L"ad"}, false, false, false, false, false, false},
      {L"ad$sub-document,xml_request,object-subrequest,background,other",
       32 | 2048 | 4096 | 256 | 1,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false},
      {L"Ad$match-case,third-party",
       CONTENT_TYPE_ANY,
       {L"Ad"},
       false,
       false,
       false,
       true,
       true,
       false},
      {L"ad$~match-case", CONTENT_TYPE_ANY, {L"ad"}, false, false, false, true, false, false},
      {L"ad$image,", 4, {L"ad"}, false, false, false, false, false, false},
      {L"ad$", CONTENT_TYPE_ANY, {L"ad"}, false, false, false, false, false, false},
      // A "$" at index 0 starts no options.
      {L"$ad", CONTENT_TYPE_ANY, {L"$ad"}, false, false, false, false, false, false},
      // Regular expressions are plain text.
      {L"/ad[0-9]+/", CONTENT_TYPE_ANY, {L"/ad[0-9]+/"}, false, false, false, false, false, false},
      {L"ad$domain=example.com|~shop.example.com",
       CONTENT_TYPE_ANY,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false,
       {L"example.com"},
       {L"shop.example.com"}},
      {L"ad$domain=Example.com|",
       CONTENT_TYPE_ANY,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false,
       {L"Example.com"},
       {}},
      {L"ad$domain=|a.com|~",
       CONTENT_TYPE_ANY,
       {L"ad"},
       false,
       false,
       false,
       false,
       false,
       false,
       {L"", L"a.com"},
       {L""}},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.line)));
    const std::optional<CFilter> filter = CPluginFilter::ParseFilter(c.line, L"f.txt");
    // Must be an ASSERT, since the lines below dereference the optional. It ends the whole test,
    // so later rows are not tried after a failure here.
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->content_types, c.content_types);
    EXPECT_EQ(filter->pieces, c.pieces);
    EXPECT_EQ(filter->host_anchor, c.host_anchor);
    EXPECT_EQ(filter->start_anchor, c.start_anchor);
    EXPECT_EQ(filter->end_anchor, c.end_anchor);
    EXPECT_EQ(filter->match_case, c.match_case);
    EXPECT_EQ(filter->third_party_only, c.third_party_only);
    EXPECT_EQ(filter->first_party_only, c.first_party_only);
    EXPECT_EQ(filter->include_domains, c.include_domains);
    EXPECT_EQ(filter->exclude_domains, c.exclude_domains);
    // The text stays as written, options included, which is what lets other tests find a stored
    // filter by its source line.
    EXPECT_EQ(filter->text, c.line);
  }
}

TEST(AddFilterTest, DropsLinesWithUnknownOptionsOrNoPiece) {
  struct Case {
    const wchar_t* line;
    // Names the first option that fails, without its "~" and without "=" and what follows:
    // "~sitekey=abc" is reported as "sitekey". Names are case-sensitive, so "Image" is unknown
    // although "image" is not.
    const char* reason;  // as the list's counts give it
  };
  const Case kCases[] = {
      {L"ad$Image", "unknown option \"Image\""},
      {L"ad$image,,script", "empty option"},
      {L"ad$,image", "empty option"},
      {L"ad$~domain", "unknown option \"domain\""},
      {L"ad$important", "unknown option \"important\""},
      {L"ad$csp=script-src 'none'", "unknown option \"csp\""},
      {L"ad$rewrite=abp-resource:blank-js,domain=a.com", "unknown option \"rewrite\""},
      {L"ad$script,redirect=noopjs", "unknown option \"redirect\""},
      {L"ad$~sitekey=abc", "unknown option \"sitekey\""},
      {L"ad$genericblock", "unknown option \"genericblock\""},
      {L"ad$Popup", "unknown option \"Popup\""},
      {L"*", "no pattern"},
      {L"|", "no pattern"},
      {L"||", "no pattern"},
      {L"|||", "no pattern"},
      {L"**", "no pattern"},
      {L"*$image", "no pattern"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.line)));
    EXPECT_FALSE(CPluginFilter::ParseFilter(c.line, L"f.txt").has_value());
    CPluginFilter engine;
    // The last argument picks the set, false for blocking and true for exceptions. A dropped line
    // must leave both sets empty.
    engine.AddFilter(c.line, L"f.txt", false);
    engine.AddFilter(c.line, L"f.txt", true);
    EXPECT_EQ(CountAll(engine.GetCounts()), 0u);
    for (const wchar_t* prefix : {L"", L"@@"}) {
      // A new engine for each prefix, because line counts build up per engine and the checks below
      // expect exactly one line. The same reason is expected with "@@", so the marker must be gone
      // before the pattern is parsed.
      CPluginFilter from_list;
      from_list.ParseFilterText(prefix + std::wstring(c.line) + L"\n", L"f.txt");
      EXPECT_EQ(CountAll(from_list.GetCounts()), 0u);
      const std::vector<ListLineCounts> counts = from_list.GetLineCounts();
      ASSERT_EQ(counts.size(), 1u);
      // A dropped line still counts as read: lines is 1 while used is 0, and the reason accounts
      // for the difference.
      EXPECT_EQ(counts[0].lines, 1u);
      EXPECT_EQ(counts[0].used, 0u);
      // The extra parentheses are needed because the preprocessor splits macro arguments at commas
      // inside angle brackets and braces.
      EXPECT_EQ(counts[0].dropped, (std::vector<std::pair<std::string, size_t>>{{c.reason, 1}}));
    }
  }
  CPluginFilter engine;
  engine.AddFilter(L"", L"f.txt", false);
  EXPECT_EQ(CountAll(engine.GetCounts()), 0u);
  // "@@" alone leaves an empty exception pattern: dropped without harm.
  engine.ParseFilterText(L"@@\n@@|\n@@*$image\n", L"f.txt");
  // The total spans both sets, so this also shows that a rejected exception does not fall back to
  // being a blocking filter.
  EXPECT_EQ(CountAll(engine.GetCounts()), 0u);
}

TEST(AddFilterTest, ExceptionGoesToSetOneWithoutItsMarker) {
  CPluginFilter engine;
  // The text has no line end, so this also covers a last line that is closed by the end of the
  // input.
  engine.ParseFilterText(L"@@||example.com^$document", L"f.txt");
  const std::vector<StoredFilter> stored = engine.GetStoredFilters(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].filter.text, L"||example.com^$document");
  EXPECT_TRUE(stored[0].filter.host_anchor);
  EXPECT_EQ(stored[0].filter.pieces, std::vector<std::wstring>{L"example.com^"});
  EXPECT_EQ(stored[0].filter.content_types, CONTENT_TYPE_DOCUMENT);
  EXPECT_TRUE(engine.GetStoredFilters(0).empty());
}

// Where each line of a list lands: store and key.
struct KeyCase {
  const wchar_t* line;
  FilterStore store;
  // Zero for kUnkeyed rows, which have no window to be stored under.
  uint32_t key;
};

void ExpectKeys(const std::vector<KeyCase>& cases) {
  CPluginFilter engine;
  // One engine takes every row in order, and each stored filter uses up a key. Moving, adding or
  // removing a row can therefore change the key expected of later rows.
  for (const KeyCase& c : cases) engine.AddFilter(c.line, L"f.txt", false);
  std::vector<StoredFilter> stored = engine.GetStoredFilters(0);
  // Catches a dropped row before the matching starts. An ASSERT here leaves just this helper, not
  // the calling test.
  ASSERT_EQ(stored.size(), cases.size());
  // Identical lines: match them up in store order (primary, secondary, unkeyed).
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.line)));
    // Text and store find the entry, and the key is compared afterwards, so a wrong key shows up
    // as a key mismatch. Rows equal in both text and store are told apart by order alone and must
    // be listed as GetStoredFilters returns them.
    auto found = std::find_if(stored.begin(), stored.end(), [&](const StoredFilter& s) {
      return s.filter.text == c.line && s.store == c.store;
    });
    ASSERT_NE(found, stored.end());
    EXPECT_EQ(found->key, c.key);
    // Removing the entry makes the next identical row match the next copy instead of this one
    // again.
    stored.erase(found);
  }
}

TEST(KeyChoiceTest, TakesTheFirstFreeWindow) {
  // A window is four characters and moves one character at a time. The first row takes "ads.", so
  // the second, which starts with the same text, moves on to "ds.e".
  ExpectKeys({
      {L"||ads.example.com^", FilterStore::kPrimary, Key("ads.")},
      {L"||ads.example.com/banner", FilterStore::kPrimary, Key("ds.e")},
  });
}

TEST(KeyChoiceTest, SkipsTheSchemeAndWindowsHoldingACaret) {
  ExpectKeys({
      {L"|http://ads.", FilterStore::kPrimary, Key("ads.")},
      {L"|HTTPS://Ads.x", FilterStore::kPrimary, Key("ds.x")},
      // "https://" is skipped only at the start of the first piece.
      {L"x*https://y", FilterStore::kPrimary, Key("http")},
      // Every window of "/banner/" is free; the second piece "/img^" has none.
      {L"/banner/*/img^", FilterStore::kPrimary, Key("/ban")},
      {L"^a^bcde^", FilterStore::kPrimary, Key("bcde")},
      {L"Ab^Cdef", FilterStore::kPrimary, Key("cdef")},
  });
}

TEST(KeyChoiceTest, CopiesFillPrimarySecondaryThenUnkeyed) {
  // "abcd" has a single window, so the second copy goes to the secondary index and the third has
  // nowhere left but unkeyed. "ab" is too short for a window, and both windows of "ab^cd" hold the
  // caret.
  ExpectKeys({
      {L"abcd", FilterStore::kPrimary, Key("abcd")},
      {L"abcd", FilterStore::kSecondary, Key("abcd")},
      {L"abcd", FilterStore::kUnkeyed, 0},
      {L"ab", FilterStore::kUnkeyed, 0},
      {L"ab^cd", FilterStore::kUnkeyed, 0},
      // Match case does not change the key.
      {L"ABCDE$match-case", FilterStore::kPrimary, Key("bcde")},
      // Both windows are taken in the primary index; the first free one in
      // the secondary index is the second.
      {L"abcde", FilterStore::kSecondary, Key("bcde")},
  });
}

TEST(KeyChoiceTest, SecondPassStartsAgainFromTheFirstWindow) {
  // Two windows in two indexes give four keyed places, so the fifth copy is unkeyed. The primary
  // index is tried with every window before the secondary one is tried at all.
  ExpectKeys({
      {L"abcde", FilterStore::kPrimary, Key("abcd")},
      {L"abcde", FilterStore::kPrimary, Key("bcde")},
      {L"abcde", FilterStore::kSecondary, Key("abcd")},
      {L"abcde", FilterStore::kSecondary, Key("bcde")},
      {L"abcde", FilterStore::kUnkeyed, 0},
  });
}

TEST(KeyChoiceTest, KeysOfWideCharactersOverlapTheirNeighbours) {
  CPluginFilter engine;
  engine.AddFilter(L"a\u20ACcd", L"f.txt", false);
  const std::vector<StoredFilter> stored = engine.GetStoredFilters(0);
  ASSERT_EQ(stored.size(), 1u);
  // Key takes narrow characters, so the value is built by hand. Each step shifts by 8 bits but ors
  // in the whole 16-bit character, so the high byte 0x20 falls onto "a": 0x6100 | 0x20AC is
  // 0x61AC, and the key ends as 0x61AC6364. Different texts can thus share a key.
  const uint32_t expected = ((((uint32_t{'a'} << 8) | 0x20AC) << 8 | 'c') << 8) | 'd';
  EXPECT_EQ(stored[0].key, expected);
}

TEST(KeyChoiceTest, SetsHaveTheirOwnIndex) {
  CPluginFilter engine;
  engine.ParseFilterText(L"abcd\n@@abcd\n", L"f.txt");
  const FilterCounts counts = engine.GetCounts();
  EXPECT_EQ(counts.primary[0], 1u);
  // With one index for both sets, the second "abcd" would find its only window taken and land in
  // the secondary index.
  EXPECT_EQ(counts.primary[1], 1u);
}

TEST(ClearTest, EmptiesEveryStore) {
  CPluginFilter engine;
  engine.ParseFilterText(L"abcd\n@@abcd\n##.ad\n###ad\n##div\nexample.com##.ad\n", L"f.txt");
  // One filter for each of the six lines, spread over both sets and the id, class, tag and domain
  // stores, so the zero after Clear covers each of these.
  EXPECT_EQ(CountAll(engine.GetCounts()), 6u);
  engine.Clear();
  EXPECT_EQ(CountAll(engine.GetCounts()), 0u);
  EXPECT_FALSE(engine.ShouldBlock(L"http://x.com/abcd", CONTENT_TYPE_ANY, L""));
}

}  // namespace
}  // namespace veloxa
