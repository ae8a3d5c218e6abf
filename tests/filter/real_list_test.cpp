// The engine on real data: the EasyList copy in data/, the built-in default
// list, and a corpus of 49,307 recorded requests. The numbers pinned here
// change only when the engine's behaviour changes; whoever changes them must
// explain why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "data_files.h"
#include "filter/default_list.h"
#include "filter/list_text.h"
#include "filter/plugin_filter.h"
#include "filter/url_helpers.h"
#include "platform/text.h"
#include "reference_matcher.h"
#include "request_table.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// Loads a list file as the module loads filter files (UTF-8 or ANSI text).
void LoadList(CPluginFilter* engine, const std::string& bytes, const std::wstring& name) {
  engine->ParseFilterBytes(bytes, name);
}

void ExpectCounts(const FilterCounts& actual, const FilterCounts& expected) {
  for (int set = 0; set < 2; ++set) {
    SCOPED_TRACE(::testing::Message() << "set " << set);
    EXPECT_EQ(actual.primary[set], expected.primary[set]);
    EXPECT_EQ(actual.secondary[set], expected.secondary[set]);
    EXPECT_EQ(actual.unkeyed[set], expected.unkeyed[set]);
  }
  EXPECT_EQ(actual.hide_id, expected.hide_id);
  EXPECT_EQ(actual.hide_class, expected.hide_class);
  EXPECT_EQ(actual.hide_tag, expected.hide_tag);
  EXPECT_EQ(actual.hide_domains, expected.hide_domains);
  EXPECT_EQ(actual.hide_domain_filters, expected.hide_domain_filters);
}

// EasyList (76,536 lines) as this engine stores it. Of its 51,739 blocking
// lines 10 are dropped, and 1 of its 713 exception lines: options whose
// meaning the engine cannot honour ("$rewrite=", "$csp=") and three regular
// expressions whose "$" the engine takes for the start of the options.
// Lines that name popups, "$generichide" or types the add-on never sees on a
// request ("$media", "$ping") are kept.
FilterCounts EasyListCounts() {
  FilterCounts counts;
  counts.primary[0] = 50881;
  counts.secondary[0] = 837;
  counts.unkeyed[0] = 11;
  counts.primary[1] = 712;
  counts.secondary[1] = 0;
  counts.unkeyed[1] = 0;
  // Hiding lines with full selectors are kept under the key of their
  // subject (and those of mixed domain lists under their domains), no longer
  // under a tag, id or class that held the rest of the selector.
  counts.hide_id = 4265;
  counts.hide_class = 8905;
  counts.hide_tag = 30;
  counts.hide_domains = 7642;
  counts.hide_domain_filters = 15872;
  return counts;
}

TEST(RealListTest, EasyListCountsArePinned) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  ExpectCounts(engine.GetCounts(), EasyListCounts());
}

// The lines of EasyList as the engine reads them: 76,259 filter lines of
// its 76,536 (the rest blank, comments and its header), and why each line
// it drops is dropped. The three "/$script" reasons are regular expressions
// whose "$" the engine takes for the start of the options. Before the engine
// read "$popup", "$generichide" and the types it never sees on a request, it
// dropped 4,103 blocking and exception lines of EasyList (3,932 "popup",
// 142 "generichide", 17 "media", 1 "ping" beside the 11 still dropped).
TEST(RealListTest, EasyListLineCountsArePinned) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  const std::vector<ListLineCounts> counts = engine.GetLineCounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].file_name, L"easylist.txt");
  EXPECT_EQ(counts[0].lines, 76259u);
  EXPECT_EQ(counts[0].used, 76207u);
  // Most first.
  const std::vector<std::pair<std::string, size_t>> dropped = {
      {"selector: regular expression text", 21},
      {"selector: style rule", 11},
      {"unknown option \"rewrite\"", 6},
      {"selector: unsupported pseudo-class :-abp-properties", 6},
      {"regular expression filter", 3},
      {"selector: pseudo-element ::before", 3},
      {"unknown option \"csp\"", 2},
  };
  EXPECT_EQ(counts[0].dropped, dropped);
}

// Reading a list's bytes line by line stores exactly what reading their
// conversion as a whole (ListText) does: the same tables, byte for byte.
TEST(RealListTest, ListBytesReadAsTheirConversion) {
  static constexpr char kMixed[] =
      "[Adblock Plus 2.0]\r\n! caf\xe9 \xff\n||caf\xe9.example^\r\n\x80"
      "ad\x9f.js\n  ad\0vert  \r\r\n\t \n\0\nexample.com##.b\xe4nner\n@@||ok\x85.com^$image\r"
      "||example.net/\xe0\xe1*x$third-party\n~caf\xe9.example,foo.com##div[title=\"\x93q\x94\"]";
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"mixed", std::string(kMixed, sizeof(kMixed) - 1)},
      {"utf-8",
       "\xef\xbb\xbf[Adblock Plus 2.0]\r\n||caf\xc3\xa9.example^\r\n"
       "/\xe4\xbe\x8b\xe3\x81\x88/ad\n||x.example/\xf0\x9f\x98\x80^\n"
       "example.com##.b\xc3\xa4nner\n@@||ok\0.com^$image\r\n"},
      {"easylist", ReadBytes(testing::SourcePath(L"data/easylist.txt"))},
  };
  CPluginFilter::CompiledKey key{};
  for (const auto& list : kCases) {
    SCOPED_TRACE(list.name);
    CPluginFilter from_text;
    CPluginFilter from_bytes;
    from_text.ParseFilterText(ListText(list.bytes), L"list.txt");
    from_bytes.ParseFilterBytes(list.bytes, L"list.txt");
    EXPECT_GT(from_bytes.GetStoredFilters(CPluginFilter::kBlocking).size(), 2u);
    EXPECT_TRUE(from_text.Compile(key) == from_bytes.Compile(key));
  }
}

TEST(RealListTest, DefaultListIsUtf8TextWithItsHeader) {
  const std::string_view list = DefaultFilterList();
  ASSERT_GT(list.size(), 1000000u);
  EXPECT_EQ(list.substr(0, 20), "[Adblock Plus 1.1]\r\n");
  EXPECT_EQ(list.substr(list.size() - 2), "\r\n");
  EXPECT_TRUE(IsUtf8(list));
  size_t lines = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\n') {
      ++lines;
      ASSERT_TRUE(i > 0 && list[i - 1] == '\r') << "bare line feed at byte " << i;
    } else if (list[i] == '\r') {
      ASSERT_TRUE(i + 1 < list.size() && list[i + 1] == '\n') << "bare return at byte " << i;
    } else {
      ASSERT_NE(list[i], '\0') << "zero byte at " << i;
    }
  }
  // EasyList's 76,535 lines, then the list's own four.
  EXPECT_EQ(lines, 76540u);

  // The line of the EasyList copy that held UTF-8 read once as Windows-1252
  // reads as it was meant: "An", U+200C, "on", U+200C, "ymous". Written as
  // Windows-1252, the list read it as "An\u00e2\u20ac\u0152on...".
  const std::wstring text = ListText(list);
  EXPECT_NE(text.find(L"[title^=\"An\u200con\u200cymous Download\"]"), std::wstring::npos);
  EXPECT_EQ(text.find(L"\u00e2\u20ac"), std::wstring::npos);

  // The EasyList copy in data/ converted, then the list's own lines: the same
  // filters as EasyList and those lines.
  const size_t own = list.find("! *** veloxa: the sample page's lines ***");
  ASSERT_NE(own, std::string_view::npos);
  CPluginFilter engine;
  LoadList(&engine, std::string(list), L"easylist.txt");
  CPluginFilter reference;
  LoadList(&reference,
           ReadBytes(testing::SourcePath(L"data/easylist.txt")) + "\n" + std::string(list.substr(own)),
           L"easylist.txt");
  ExpectCounts(engine.GetCounts(), reference.GetCounts());
}

// Counts the requests on which the engine and the plain reading disagree
// (blocking match, exception match, verdict), reporting the first few.
size_t CountDisagreements(const CPluginFilter& engine, const std::vector<TableRequest>& requests,
                          size_t* blocked) {
  const ReferenceMatcher blocking(engine, 0);
  const ReferenceMatcher exceptions(engine, 1);
  size_t disagreements = 0;
  *blocked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const TableRequest& request = requests[i];
    const std::wstring expected_block =
        blocking.FindMatch(request.url, request.content_type, request.page_domain);
    const std::wstring expected_exception =
        exceptions.FindMatch(request.url, request.content_type, request.page_domain);
    const std::optional<CFilter> block =
        engine.FindMatch(0, request.url, request.content_type, request.page_domain);
    const std::optional<CFilter> exception =
        engine.FindMatch(1, request.url, request.content_type, request.page_domain);
    const bool blocked_now =
        engine.ShouldBlock(request.url, request.content_type, request.page_domain);
    const bool expected_blocked = !expected_block.empty() && expected_exception.empty();
    if (expected_blocked) ++*blocked;
    const bool agrees = (block ? block->text : std::wstring()) == expected_block &&
                        (exception ? exception->text : std::wstring()) == expected_exception &&
                        blocked_now == expected_blocked;
    if (!agrees && ++disagreements <= 5) {
      ADD_FAILURE() << "request " << i << ": " << platform::WideToUtf8(request.url)
                    << "\n  reference: " << platform::WideToUtf8(expected_block) << " / "
                    << platform::WideToUtf8(expected_exception)
                    << "\n  engine:    " << platform::WideToUtf8(block ? block->text : L"") << " / "
                    << platform::WideToUtf8(exception ? exception->text : L"");
    }
  }
  return disagreements;
}

TEST(RealListTest, EngineAgreesWithThePlainReadingOfTheRules) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  const std::vector<TableRequest> all = ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  // Every third request keeps the test quick under wine as well.
  std::vector<TableRequest> requests;
  for (size_t i = 0; i < all.size(); i += 3) requests.push_back(all[i]);
  size_t blocked = 0;
  EXPECT_EQ(CountDisagreements(engine, requests, &blocked), 0u);
}

// The pattern a filter matches at the least: its pieces one after the other,
// each "^" written as "/".
std::wstring PatternText(const CFilter& filter) {
  std::wstring text;
  for (const std::wstring& piece : filter.pieces) text += piece;
  for (wchar_t& c : text) {
    if (c == L'^') c = L'/';
  }
  return text;
}

// Near misses of a filter's pattern followed by (or overlapping) a real
// match, as addresses: the pattern's first segment (before its first inner
// "^"), a separator and something else; the pattern but for its last
// character; and so on.
void AddNearMisses(const CFilter& filter, std::vector<TableRequest>* requests) {
  const auto with_caret = std::find_if(
      filter.pieces.begin(), filter.pieces.end(),
      [](const std::wstring& piece) { return piece.find(L'^') != std::wstring::npos; });
  if (with_caret == filter.pieces.end()) return;
  const size_t first_letter = with_caret->find_first_not_of(L'^');
  const std::wstring piece =
      first_letter == std::wstring::npos ? std::wstring() : with_caret->substr(first_letter);
  const std::wstring first = piece.substr(0, piece.find(L'^'));
  const std::wstring match = PatternText(filter);
  const std::wstring base = filter.host_anchor ? L"http://" : L"http://example.org/";
  for (const std::wstring& miss : {first + L"/x/", first + L"/z", first + L"_" + match,
                                   match.substr(0, match.size() - 1) + L"~/"}) {
    requests->push_back(
        {base + miss + match, L"example.org", CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT});
    requests->push_back({base + L"a." + miss + match, L"example.org", CONTENT_TYPE_IMAGE});
  }
}

// Filters with "^" between words, made from the paths of corpus addresses
// ("/ads/x/banner.gif" gives "ads^x^banner"), which EasyList hardly has.
std::wstring CaretFiltersFromCorpus(const std::vector<TableRequest>& corpus) {
  std::set<std::wstring> filters;
  for (size_t i = 0; i < corpus.size(); i += 7) {
    const std::wstring& url = corpus[i].url;
    const size_t scheme = url.find(L"://");
    const size_t path = scheme == std::wstring::npos ? scheme : url.find(L'/', scheme + 3);
    if (path == std::wstring::npos) continue;
    std::vector<std::wstring> words;
    std::wstring word;
    for (size_t j = path; j <= url.size(); ++j) {
      const wchar_t c = j < url.size() ? url[j] : L'/';
      if (std::iswalnum(c) && c < 128) {
        word += c;
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    if (words.size() < 2) continue;
    const size_t from = i % (words.size() - 1);
    const size_t count = std::min<size_t>(2 + i % 2, words.size() - from);
    std::wstring filter = words[from];
    bool keyed = words[from].size() >= 4;  // has a window to be stored under
    for (size_t w = from + 1; w < from + count; ++w) {
      filter += L"^" + words[w];
      keyed = keyed || words[w].size() >= 4;
    }
    if (!keyed) continue;
    filters.insert(filter + (i % 3 == 0 ? L"^" : L""));
  }
  std::wstring list;
  for (const std::wstring& filter : filters) list += filter + L"\n";
  return list;
}

// A piece with "^" used to be missed when an earlier attempt at it failed
// after finding a later segment ("ad^banner" in ".../ad/x/ad/banner"). The
// "^" filters of EasyList, and filters with "^" between words made from the
// corpus, are asked about addresses that hold near misses of them before (and
// overlapping) a real match; the engine must agree with the plain reading on
// each.
TEST(RealListTest, CaretFiltersAgreeWithThePlainReadingAfterNearMisses) {
  const std::vector<TableRequest> corpus =
      ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  engine.ParseFilterText(CaretFiltersFromCorpus(corpus), L"carets.txt");
  std::vector<TableRequest> requests;
  size_t easylist_filters = 0;
  for (int set = 0; set < 2; ++set) {
    for (const StoredFilter& stored : engine.GetStoredFilters(set)) {
      // Every eighth EasyList filter keeps the test quick under wine as well.
      if (stored.filter.file_name == L"easylist.txt" && ++easylist_filters % 8) continue;
      AddNearMisses(stored.filter, &requests);
    }
  }
  ASSERT_EQ(requests.size(), 80632u);
  size_t blocked = 0;
  // The engine as it was missed the match in 20,544 of these addresses.
  EXPECT_EQ(CountDisagreements(engine, requests, &blocked), 0u);
  // The addresses made from "$popup" filters are asked as ordinary requests,
  // which those filters do not block; some of these are blocked only by
  // filters keyed across the scheme.
  EXPECT_EQ(blocked, 79144u);
}

// Each candidate filter is tested once per request however often its key
// occurs; on addresses that repeat keys of many filters, or hold near misses
// of many filters one after the other, the answers stay those of the plain
// reading.
TEST(RealListTest, LongAddressesAgreeWithThePlainReading) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  const auto repeated = [](const std::wstring& unit) {
    std::wstring address = L"http://example.com/";
    while (address.size() < 4096) address += unit;
    return address;
  };
  std::vector<TableRequest> requests;
  for (const wchar_t* unit : {L"468_", L"/ads/", L"banner", L"ad/x/", L"-ad-", L"_300x250"}) {
    requests.push_back({repeated(unit), L"example.com", CONTENT_TYPE_IMAGE});
  }
  std::wstring host_misses = L"http://example.com/";
  std::wstring path_misses = L"http://example.com/";
  for (const StoredFilter& stored : engine.GetStoredFilters(0)) {
    const std::wstring text = PatternText(stored.filter);
    std::wstring& misses = stored.filter.host_anchor ? host_misses : path_misses;
    if (text.size() < 5 || misses.size() > 4096) continue;
    misses += stored.filter.host_anchor ? L"/x" + text : text.substr(0, text.size() - 1) + L"~";
  }
  requests.push_back({host_misses, L"example.com", CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT});
  requests.push_back({path_misses, L"example.com", CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT});
  size_t blocked = 0;
  EXPECT_EQ(CountDisagreements(engine, requests, &blocked), 0u);
}

// An element with an id and nothing else.
class ElementWithId : public DomElement {
 public:
  explicit ElementWithId(std::wstring id) : id_(std::move(id)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return std::wstring(); }
  std::wstring GetStyleText() override { return std::wstring(); }
  AttributeValue GetAttribute(const std::wstring& name) override {
    return name == L"id" ? AttributeValue(id_) : AttributeValue();
  }

 private:
  std::wstring id_;
};

// Rules of the built-in list that name a "www." host used to apply nowhere,
// since request hosts and page domains lose their "www." before matching.
TEST(RealListTest, BuiltInRulesNamingWwwHostsApply) {
  CPluginFilter engine;
  LoadList(&engine, std::string(DefaultFilterList()), L"easylist.txt");
  struct Case {
    int set;
    const wchar_t* address;
    uint32_t content_type;
    const wchar_t* page_domain;
    const wchar_t* filter;
  };
  const Case kCases[] = {
      {0, L"http://www.xz8.ru/a.gif", CONTENT_TYPE_IMAGE, L"news.com", L"||www.xz8.ru^"},
      {0, L"http://www.youtube.com/get_midroll_info?v=1", CONTENT_TYPE_XMLHTTPREQUEST,
       L"youtube.com", L"||www.youtube.com/get_midroll_$domain=youtube.com"},
      {1, L"http://www.google.com/ads/preferences/p.js", CONTENT_TYPE_SCRIPT, L"google.com",
       L"||www.google.com/ads/preferences/$image,script,subdocument"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.address)));
    const std::optional<CFilter> found =
        engine.FindMatch(c.set, c.address, c.content_type, c.page_domain);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->text, c.filter);
  }
  ElementWithId element(L"mid-center-ad-2");
  const std::optional<CFilterElementHide> hiding =
      engine.FindElementHideFilter(L"div", element, L"yahoo.com", L"www.yahoo.com");
  ASSERT_TRUE(hiding.has_value());
  EXPECT_EQ(hiding->text, L"www.yahoo.com##[id^=\"mid-center-ad\"]");
  EXPECT_FALSE(engine.IsElementHidden(L"div", element, L"yahoo.com", L"", L"sports.yahoo.com"));
}

TEST(RealListTest, CorpusBlockedCountIsPinned) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  const std::vector<TableRequest> requests =
      ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  ASSERT_EQ(requests.size(), 49307u);
  size_t blocked = 0;
  for (const TableRequest& request : requests) {
    if (engine.ShouldBlock(request.url, request.content_type, request.page_domain)) ++blocked;
  }
  // 18.6% of the requests; 9,073 while lines naming a type the add-on never
  // sees were dropped whole ("||2mdn.net^$~media,third-party" alone blocks
  // 104 of the added ones) and before the windows of an address included its
  // scheme and "://" (41 more, from EasyList's "://ads." lines).
  EXPECT_EQ(blocked, 9218u);
}

}  // namespace
}  // namespace veloxa
