// The engine on real data: the EasyList copy in data/, the built-in default
// list, and a corpus of 49,307 recorded requests. The numbers pinned here
// change only when the engine's behaviour changes; whoever changes them must
// explain why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "filter/default_list.h"
#include "filter/plugin_filter.h"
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

// The matching rules read plainly, without the engine's shortcuts: the
// windows of the address in order, each looked up in the primary index, then
// each in the secondary index, then the unkeyed list, every candidate tested
// with CPluginFilter::IsMatch.
class ReferenceMatcher {
 public:
  ReferenceMatcher(const CPluginFilter& engine, int set) {
    for (StoredFilter& stored : engine.GetStoredFilters(set)) {
      switch (stored.store) {
        case FilterStore::kPrimary:
          primary_[stored.key] = std::move(stored.filter);
          break;
        case FilterStore::kSecondary:
          secondary_[stored.key] = std::move(stored.filter);
          break;
        case FilterStore::kUnkeyed:
          unkeyed_.push_back(std::move(stored.filter));
          break;
      }
    }
  }

  // The text of the first matching filter, or empty.
  std::wstring FindMatch(const std::wstring& address, uint32_t content_type,
                         const std::wstring& page_domain) const {
    const std::u16string lower = platform::ToUtf16(platform::AsciiLower(address));
    const std::wstring host = CPluginFilter::GetRequestHost(address);
    size_t start = 0;
    if (lower.compare(0, 7, u"http://") == 0) start = 7;
    if (lower.compare(0, 8, u"https://") == 0) start = 8;
    const auto candidate = [&](const CFilter& filter) {
      return (filter.content_types == CONTENT_TYPE_ANY ||
              (filter.content_types & content_type) != 0) &&
             CPluginFilter::IsMatch(filter, address, host, page_domain);
    };
    for (const std::map<uint32_t, CFilter>* index : {&primary_, &secondary_}) {
      for (size_t j = start; j + 4 <= lower.size(); ++j) {
        uint32_t key = 0;
        for (size_t k = j; k < j + 4; ++k) key = (key << 8) | lower[k];
        const auto found = index->find(key);
        if (found != index->end() && candidate(found->second)) return found->second.text;
      }
    }
    for (const CFilter& filter : unkeyed_) {
      if (candidate(filter)) return filter.text;
    }
    return std::wstring();
  }

 private:
  std::map<uint32_t, CFilter> primary_;
  std::map<uint32_t, CFilter> secondary_;
  std::vector<CFilter> unkeyed_;
};

TEST(RealListTest, EngineAgreesWithThePlainReadingOfTheRules) {
  CPluginFilter engine;
  LoadList(&engine, ReadBytes(testing::SourcePath(L"data/easylist.txt")), L"easylist.txt");
  const ReferenceMatcher blocking(engine, 0);
  const ReferenceMatcher exceptions(engine, 1);
  const std::vector<TableRequest> requests =
      ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  size_t disagreements = 0;
  // Every third request keeps the test quick under wine as well.
  for (size_t i = 0; i < requests.size(); i += 3) {
    const TableRequest& request = requests[i];
    const std::wstring expected_block =
        blocking.FindMatch(request.url, request.content_type, request.page_domain);
    const std::wstring expected_exception =
        exceptions.FindMatch(request.url, request.content_type, request.page_domain);
    const std::optional<CFilter> block =
        engine.FindMatch(0, request.url, request.content_type, request.page_domain);
    const std::optional<CFilter> exception =
        engine.FindMatch(1, request.url, request.content_type, request.page_domain);
    const bool blocked = engine.ShouldBlock(request.url, request.content_type, request.page_domain);
    const bool agrees = (block ? block->text : std::wstring()) == expected_block &&
                        (exception ? exception->text : std::wstring()) == expected_exception &&
                        blocked == (!expected_block.empty() && expected_exception.empty());
    if (!agrees && ++disagreements <= 5) {
      ADD_FAILURE() << "request " << i << ": " << platform::WideToUtf8(request.url);
    }
  }
  EXPECT_EQ(disagreements, 0u);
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
