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

#include "filter/default_list.h"
#include "filter/plugin_filter.h"
#include "filter/url_helpers.h"
#include "platform/text.h"
#include "request_table.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// A path of the build folder as this build's file functions open it.
std::wstring BuildPath(const char* path) {
  std::wstring result = platform::Utf8ToWide(path);
#ifdef _WIN32
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  result = L"Z:" + result;
#endif
  return result;
}

// Reads a data file of the source or build tree. Not through the platform
// layer: its exclusive opens would make test processes that run at the same
// time fail each other.
std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  EXPECT_TRUE(in.good()) << platform::WideToUtf8(path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Loads a list file as the module loads filter files: 8-bit ANSI text.
void LoadList(CPluginFilter* engine, const std::string& bytes, const std::wstring& name) {
  engine->ParseFilterText(platform::AnsiToWide(bytes), name);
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
// lines 3,917 are dropped, and 186 of its 713 exception lines: options this
// engine does not know ("$popup", "$font", "$csp=", "$generichide", ...) or
// no pattern.
FilterCounts EasyListCounts() {
  FilterCounts counts;
  counts.primary[0] = 47449;
  counts.secondary[0] = 364;
  counts.unkeyed[0] = 9;
  counts.primary[1] = 527;
  counts.secondary[1] = 0;
  counts.unkeyed[1] = 0;
  counts.hide_id = 4267;
  counts.hide_class = 8956;
  counts.hide_tag = 31;
  counts.hide_domains = 7470;
  counts.hide_domain_filters = 14943;
  return counts;
}

TEST(RealListTest, EasyListCountsArePinned) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  ExpectCounts(engine.GetCounts(), EasyListCounts());
}

TEST(RealListTest, DefaultListIsAnsiTextWithItsHeader) {
  const std::string_view list = DefaultFilterList();
  ASSERT_GT(list.size(), 1000000u);
  EXPECT_EQ(list.substr(0, 20), "[Adblock Plus 1.1]\r\n");
  EXPECT_EQ(list.substr(list.size() - 2), "\r\n");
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
  EXPECT_EQ(lines, 76527u);

  // The EasyList copy in data/ converted: the same filters, as the nine lines
  // that had no Windows-1252 form were element-hiding lines this engine drops.
  CPluginFilter engine;
  LoadList(&engine, std::string(list), L"easylist.txt");
  ExpectCounts(engine.GetCounts(), EasyListCounts());
}

// ---- The rules read plainly ----
//
// A second reading of the matching rules, written for clarity and not for
// speed, that shares no matching code with the engine: the windows of the
// address in order, each looked up in the primary index, then each in the
// secondary index, then the unkeyed list; each candidate tested by trying
// every position of every piece.

using Text16 = std::u16string;

bool PlainIsSeparator(const Text16& address, size_t position) {
  if (position > address.size()) return false;
  if (position == address.size()) return true;
  const char16_t c = address[position];
  const bool alnum =
      (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
  return !alnum && c != u'.' && c != u'-' && c != u'%';
}

// True iff every character of `piece` holds at `position`: "^" a separator
// (or the end), any other character itself.
bool PlainPieceAt(const Text16& address, const Text16& piece, size_t position) {
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == u'^') {
      if (!PlainIsSeparator(address, position + i)) return false;
    } else if (position + i >= address.size() || address[position + i] != piece[i]) {
      return false;
    }
  }
  return true;
}

// The first position at or after `start` where `piece` holds, or -1.
long PlainFindPiece(const Text16& address, const Text16& piece, size_t start) {
  for (size_t p = start; p <= address.size(); ++p) {
    if (PlainPieceAt(address, piece, p)) return static_cast<long>(p);
  }
  return -1;
}

Text16 PlainLower(Text16 text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

bool PlainStartsWith(const Text16& text, const Text16& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `name` is `parent` or ends with "." + `parent`.
bool PlainUnder(const Text16& name, const Text16& parent) {
  if (name == parent) return true;
  return !parent.empty() && name.size() > parent.size() &&
         name.compare(name.size() - parent.size(), parent.size(), parent) == 0 &&
         name[name.size() - parent.size() - 1] == u'.';
}

// The "www." (or "www2.", "www3.") a request host goes without.
Text16 PlainHostPrefix(const Text16& host) {
  for (const Text16 prefix : {u"www.", u"www2.", u"www3."}) {
    if (PlainStartsWith(host, prefix)) return prefix;
  }
  return Text16();
}

// A request as the plain reading looks at it.
struct PlainRequest {
  explicit PlainRequest(const std::wstring& url, const std::wstring& page)
      : written(platform::ToUtf16(url)),
        lower(PlainLower(written)),
        page_domain(platform::ToUtf16(page)) {
    const Text16 host = platform::ToUtf16(GetUrlHost(url));
    host_at = host.empty() ? 0 : written.find(host);
    host_written = host;
    host_lower = PlainLower(host);
  }
  Text16 written;
  Text16 lower;
  Text16 page_domain;
  size_t host_at;
  Text16 host_written;  // the host name, "www." kept
  Text16 host_lower;
};

// A filter with its texts ready for the plain reading.
struct PlainFilter {
  explicit PlainFilter(CFilter from) : filter(std::move(from)) {
    for (const std::wstring& piece : filter.pieces) {
      const Text16 text = platform::ToUtf16(piece);
      pieces.push_back(filter.match_case ? text : PlainLower(text));
    }
    for (const std::wstring& name : filter.include_domains) {
      include.push_back(platform::ToUtf16(name));
    }
    for (const std::wstring& name : filter.exclude_domains) {
      exclude.push_back(platform::ToUtf16(name));
    }
  }
  CFilter filter;
  std::vector<Text16> pieces;  // lower case unless "match-case"
  std::vector<Text16> include;
  std::vector<Text16> exclude;
};

// A filter matches when its domain and party conditions hold and its pieces
// are found in order, each at its first position after the previous one; a
// "||" piece must start where the host starts (its "www." included when the
// piece names it too) or right after a "." of the host, a "|" piece at 0, and
// a piece before a final "|" must end the address.
bool PlainIsMatch(const PlainFilter& plain, const PlainRequest& request) {
  const CFilter& filter = plain.filter;
  const Text16& address = filter.match_case ? request.written : request.lower;
  const Text16& full_host = filter.match_case ? request.host_written : request.host_lower;
  const Text16 prefix = PlainHostPrefix(full_host);
  const Text16 host = full_host.substr(prefix.size());
  const Text16 request_host = request.host_lower.substr(PlainHostPrefix(request.host_lower).size());

  if (!plain.include.empty()) {
    bool any = false;
    for (const Text16& name : plain.include) any = any || PlainUnder(request.page_domain, name);
    if (!any) return false;
  }
  for (const Text16& name : plain.exclude) {
    if (PlainUnder(request.page_domain, name)) return false;
  }
  const bool first_party = PlainUnder(request_host, request.page_domain);
  if (filter.third_party_only && first_party) return false;
  if (filter.first_party_only && !first_party) return false;

  size_t pos = 0;
  for (size_t i = 0; i < plain.pieces.size(); ++i) {
    const Text16& piece = plain.pieces[i];
    const long m = PlainFindPiece(address, piece, pos);
    if (m < 0) return false;
    if (i == 0 && filter.host_anchor) {
      std::set<long> starts;
      const size_t g = address.find(host);
      if (g != Text16::npos) {
        starts.insert(static_cast<long>(g));
        const size_t limit = address.find(u'/', g);
        for (size_t d = g + 1; d < address.size() && d + 1 < limit; ++d) {
          if (address[d] == u'.') starts.insert(static_cast<long>(d + 1));
        }
      } else {
        for (size_t d = 0; d < address.size(); ++d) {
          if (address[d] == u'.') starts.insert(static_cast<long>(d + 1));
        }
      }
      if (!prefix.empty() && PlainStartsWith(piece, prefix)) {
        starts.insert(static_cast<long>(request.host_at));
      }
      if (!starts.count(m)) return false;
    }
    if (i == 0 && filter.start_anchor && m != 0) return false;
    if (i + 1 == plain.pieces.size() && filter.end_anchor &&
        static_cast<size_t>(m) + piece.size() != address.size()) {
      return false;
    }
    pos = static_cast<size_t>(m) + piece.size();
  }
  return true;
}

class ReferenceMatcher {
 public:
  ReferenceMatcher(const CPluginFilter& engine, int set) {
    for (StoredFilter& stored : engine.GetStoredFilters(set)) {
      switch (stored.store) {
        case FilterStore::kPrimary:
          primary_.emplace(stored.key, PlainFilter(std::move(stored.filter)));
          break;
        case FilterStore::kSecondary:
          secondary_.emplace(stored.key, PlainFilter(std::move(stored.filter)));
          break;
        case FilterStore::kUnkeyed:
          unkeyed_.emplace_back(std::move(stored.filter));
          break;
      }
    }
  }

  // The text of the first matching filter, or empty.
  std::wstring FindMatch(const std::wstring& address, uint32_t content_type,
                         const std::wstring& page_domain) const {
    const PlainRequest request(address, page_domain);
    const Text16& lower = request.lower;
    size_t start = 0;
    if (lower.compare(0, 7, u"http://") == 0) start = 7;
    if (lower.compare(0, 8, u"https://") == 0) start = 8;
    const auto candidate = [&](const PlainFilter& plain) {
      return (plain.filter.content_types == CONTENT_TYPE_ANY ||
              (plain.filter.content_types & content_type) != 0) &&
             PlainIsMatch(plain, request);
    };
    for (const std::map<uint32_t, PlainFilter>* index : {&primary_, &secondary_}) {
      for (size_t j = start; j + 4 <= lower.size(); ++j) {
        uint32_t key = 0;
        for (size_t k = j; k < j + 4; ++k) key = (key << 8) | lower[k];
        const auto found = index->find(key);
        if (found != index->end() && candidate(found->second)) return found->second.filter.text;
      }
    }
    for (const PlainFilter& plain : unkeyed_) {
      if (candidate(plain)) return plain.filter.text;
    }
    return std::wstring();
  }

 private:
  std::map<uint32_t, PlainFilter> primary_;
  std::map<uint32_t, PlainFilter> secondary_;
  std::vector<PlainFilter> unkeyed_;
};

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
  ASSERT_EQ(requests.size(), 76856u);
  size_t blocked = 0;
  // The engine as it was missed the match in 20,544 of these addresses.
  EXPECT_EQ(CountDisagreements(engine, requests, &blocked), 0u);
  EXPECT_EQ(blocked, 76620u);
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
  // 18.4% of the requests.
  EXPECT_EQ(blocked, 9073u);
}

}  // namespace
}  // namespace veloxa
