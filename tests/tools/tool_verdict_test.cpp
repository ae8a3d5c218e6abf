// The tool explains the add-on's verdicts: for every request of the corpus,
// and the same addresses with blanks around them, `veloxa check` gives the
// verdict the add-on gives and names the filters of the add-on's answer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check_command.h"
#include "filter/data_files.h"
#include "filter/filter_manager.h"
#include "filter/request_table.h"
#include "filter/url_helpers.h"
#include "platform/text.h"
#include "simulated_browser.h"
#include "support/test_support.h"
#include "tool_common.h"
#include "tool_services.h"

namespace veloxa {
namespace {

class ToolVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_.manager().SetFilter(tool::BuildEngine(
        tool::LoadLists({platform::WideToUtf8(testing::SourcePath(L"data/easylist.txt"))})));
    // The add-on's side: a manager of its own (caches of its own) on the
    // same engine, asked as the add-on asks it, for the tab of the run.
    addon_.SetFilter(tool_.manager().GetFilter());
    addon_.SetTabRegistry(&tool_.threads());
    addon_.SetBlockingSettings(&tool_.blocking());
  }

  // Compares the tool's answer for `url`, requested by a page of
  // `page_domain`, with the add-on's: the request verdict, and the verdict
  // for a request of `content_type`.
  void ExpectSameAnswer(const std::wstring& url, const std::wstring& page_domain,
                        uint32_t content_type) {
    const std::wstring page = L"http://" + page_domain + L"/";
    if (page != simulated_.tab().GetDocumentUrl()) simulated_.tab().OnNavigate(page);
    const std::string given = platform::WideToUtf8(url);
    const std::wstring address = DecodeUrl(url);
    const bool page_whitelisted = addon_.IsWhitelistedUrl(page);

    const tool::CheckResult request =
        tool::CheckRequest(given, std::nullopt, simulated_.tab(), tool_.manager());
    const CPluginFilterManager::RequestVerdict verdict = addon_.GetRequestVerdict(url);
    EXPECT_EQ(request.blocked, verdict.blocked);
    EXPECT_EQ(request.content_type, verdict.content_type);
    EXPECT_EQ(request.filter, verdict.blocked ? verdict.match.blocking_filter : L"");
    EXPECT_EQ(request.blocked, !request.filter.empty());

    const tool::CheckResult typed =
        tool::CheckRequest(given, content_type, simulated_.tab(), tool_.manager());
    const MatchResult answer = addon_.MatchUrl(
        {address, content_type, simulated_.tab().GetDocumentDomain(), GetPageHost(page)});
    if (address == page) {
      EXPECT_FALSE(typed.blocked);
    } else if (page_whitelisted) {
      EXPECT_TRUE(typed.whitelisted_page);
      EXPECT_FALSE(typed.blocked);
    } else {
      EXPECT_EQ(typed.blocked,
                addon_.ShouldBlockUrl(address, content_type, simulated_.tab().GetDocumentDomain(),
                                      false, GetPageHost(page)));
      EXPECT_EQ(typed.blocked, answer.blocked);
      EXPECT_EQ(typed.filter, answer.blocked ? answer.blocking_filter : L"");
      EXPECT_EQ(typed.exception, answer.blocked ? L"" : answer.exception_filter);
      EXPECT_EQ(typed.blocked, !typed.filter.empty());
    }
  }

  testing::ScopedDataFolders folders_;
  tool::ToolServices tool_;
  CPluginFilterManager addon_;
  tool::SimulatedTab simulated_{tool_};
};

TEST_F(ToolVerdictTest, ToolAnswersAsTheAddOnOnTheCorpusAndWithBlanksAroundAddresses) {
  const std::vector<TableRequest> requests =
      ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  ASSERT_GT(requests.size(), 40000u);
  // Blanks as a shell, a page or a link may leave them around an address.
  const wchar_t* const kBlanks[][2] = {{L" ", L""}, {L"", L" "}, {L"\t", L"  "}, {L"  ", L"\n"}};
  size_t blocked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const TableRequest& request = requests[i];
    const wchar_t* const* blanks = kBlanks[i % std::size(kBlanks)];
    for (const std::wstring& url : {request.url, blanks[0] + request.url + blanks[1]}) {
      SCOPED_TRACE(platform::WideToUtf8(L"'" + url + L"' from " + request.page_domain));
      ExpectSameAnswer(url, request.page_domain, request.content_type);
      if (HasFailure()) return;  // one row tells the fault
    }
    blocked += addon_.GetRequestVerdict(request.url).blocked;
  }
  // The corpus does exercise blocking.
  EXPECT_GT(blocked, 1000u);
}

// The tool explained a trimmed address's verdict with the untrimmed address:
// " http://ads.example.com/x" was blocked by "|http://ads.example.com^" but
// printed with no filter.
TEST_F(ToolVerdictTest, BlanksAroundAnAddressDoNotLoseTheDecidingFilter) {
  auto engine = std::make_unique<CPluginFilter>();
  engine->ParseFilterText(L"|http://ads.example.com^\n||example.org^\n@@||example.org/ok^\n",
                          L"list.txt");
  tool_.manager().SetFilter(std::move(engine));
  addon_.SetFilter(tool_.manager().GetFilter());
  struct Case {
    const wchar_t* url;
    bool blocked;
    const wchar_t* filter;
    const wchar_t* exception;
  };
  const Case kCases[] = {
      {L" http://ads.example.com/x", true, L"|http://ads.example.com^", L""},
      {L"http://ads.example.com/x.gif\t ", true, L"|http://ads.example.com^", L""},
      {L"  http://example.org/ok/a.js ", false, L"", L"@@||example.org/ok^"},
      {L" http://example.net/x ", false, L"", L""},
  };
  simulated_.tab().OnNavigate(L"http://page.example.com/");
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::WideToUtf8(c.url));
    for (const std::optional<uint32_t> type :
         {std::optional<uint32_t>(), std::optional<uint32_t>(CONTENT_TYPE_SCRIPT)}) {
      const tool::CheckResult result =
          tool::CheckRequest(platform::WideToUtf8(c.url), type, simulated_.tab(), tool_.manager());
      EXPECT_EQ(result.blocked, c.blocked);
      EXPECT_EQ(result.filter, c.filter);
      EXPECT_EQ(result.exception, c.exception);
    }
    ExpectSameAnswer(c.url, L"page.example.com", CONTENT_TYPE_IMAGE);
  }
}

}  // namespace
}  // namespace veloxa
