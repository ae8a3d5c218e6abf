// `veloxa sync` against the reference account server on 127.0.0.1, in fresh
// data folders: what it prints, what it leaves in the data folder, and its
// exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "support/account_server.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::AccountAnswer;

// Result of one run: the exit code and both streams, kept apart so that a test can demand an empty
// error stream beside a full report.
struct Output {
  int code;
  std::string out;
  std::string err;
};

// Gives each test temporary folders, a local account server and the service objects one process
// would hold. Sync() may be called several times in a test; the runs share these objects, so a
// later run sees what an earlier one stored.
class SyncCommandTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration below: folders_ and server_ come
  // first, so the data folders are in place before the settings object is built and the server's
  // address exists before server_env_ names it. Moving a member up or down can break this.
  SyncCommandTest()
      : server_env_(L"VELOXA_ACCOUNT_SERVER", server_.Authority()),
        no_proxy_(L"no_proxy", L"127.0.0.1,localhost"),
        settings_(std::make_unique<CPluginSettings>()),
        dictionary_(std::make_unique<CPluginDictionary>(settings_.get())) {
    services_.settings = settings_.get();
    services_.client = &client_;
    services_.dictionary = dictionary_.get();
  }

  // Runs the command inside the test process. With no arguments the server comes from
  // VELOXA_ACCOUNT_SERVER, which the fixture points at server_.
  Output Sync(const std::vector<std::string>& args = {}) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = tool::RunSync(args, out, err, services_);
    return {code, out.str(), err.str()};
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }

  testing::ScopedDataFolders folders_;
  testing::AccountServer server_;
  testing::ScopedEnvironment server_env_;
  testing::ScopedEnvironment no_proxy_;
  std::unique_ptr<CPluginSettings> settings_;
  CPluginClient client_;
  std::unique_ptr<CPluginDictionary> dictionary_;
  ProcessServices services_;  // the run's, over the objects above
};

TEST_F(SyncCommandTest, ANewUserSyncsTwice) {
  const Output first = Sync();
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The plugin id and checksum cannot be written out beforehand, so the request line is matched by
  // a pattern: 40 lower-case hex digits and a decimal number, with whatever stands between lang
  // and checksum left open.
  const std::regex request(
      "request: " + Url("/user_manager.php") +
      R"(\?plugin=[0-9a-f]{40}&version=0\.8\.8&enabled=true&lang=en&.*&checksum=[0-9]+\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(first.out, match, request)) << first.out;
  // The request must be the first thing printed; the rest of the output is then compared as exact
  // text.
  EXPECT_EQ(match.position(0), 0);
  EXPECT_EQ(first.out.substr(match.length(0)),
            "exchange: ok\n"
            "user id: vx-1001\n"
            "update offer: 1.0.0 stored (" +
                Url("/download/veloxa-1.0.0.msi") +
                ")\n"
                "info panel: 2\n"
                "dictionary: version 2 downloaded\n"
                "whitelist: 2 domains: intranet.example (1), shop.example (1)\n"
                "filter lists: version 7\n"
                "  downloaded  " +
                Url("/lists/veloxa-ads.txt") +
                "  version 1  veloxa-ads.txt\n"
                "  downloaded  " +
                Url("/lists/veloxa-privacy.txt") + "  version 1  veloxa-privacy.txt\n");
  ASSERT_EQ(server_.Exchanges().size(), 1u);
  EXPECT_TRUE(server_.Exchanges()[0].checksum_ok);
  std::string list;
  EXPECT_EQ(platform::ReadWholeFile(settings_->GetDataPath(L"veloxa-ads.txt"), &list), 0u);
  EXPECT_EQ(list, server_.Content().lists[0].body);

  // The next answer prints as no user id, offer, panel or dictionary, yet the run still succeeds
  // and the filter lists stay at version 7.
  server_.SetAnswer(AccountAnswer::kFilterGap);
  const Output second = Sync();
  ASSERT_EQ(second.code, 0) << second.err;
  // The id stored by the first run goes out in the second request, although this answer brings
  // none.
  EXPECT_NE(second.out.find("&user=vx-1001&"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\nuser id: none\nupdate offer: none\ninfo panel: none\n"
                            "dictionary: none\nwhitelist: unchanged\nfilter lists: version 7\n"
                            "  unchanged  " +
                            Url("/lists/veloxa-ads.txt") + "  version 1  veloxa-ads.txt\n"),
            std::string::npos)
      << second.out;
  // Counted over both runs: the single download was the first run's, so "unchanged" cost no
  // request.
  EXPECT_EQ(server_.CountRequests("/lists/veloxa-ads.txt"), 1u);
}

TEST_F(SyncCommandTest, AFailedExchangeSaysWhyAndEndsWithCode1) {
  server_.SetHoldMilliseconds(50);
  // Each reason is searched as a prefix of the message. For kNoAnswer it ends inside the bracket,
  // which leaves the error number open.
  const struct {
    AccountAnswer answer;
    const char* reason;
  } kCases[] = {
      {AccountAnswer::kWrongChecksum, "bad answer checksum"},
      {AccountAnswer::kLowerCaseStatus, "status not OK"},
      {AccountAnswer::kMissingStatus, "status not OK"},
      {AccountAnswer::kLongLine, "answer line longer than 254 characters"},
      {AccountAnswer::kServerError, "HTTP status 500"},
      {AccountAnswer::kNoAnswer, "no answer (error "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::AccountAnswerName(c.answer));
    server_.SetAnswer(c.answer);
    const Output output = Sync();
    EXPECT_EQ(output.code, 1);
    EXPECT_NE(output.out.find("\nexchange: failed: " + std::string(c.reason)), std::string::npos)
        << output.out;
    EXPECT_NE(output.err.find("veloxa sync: the exchange failed: " + std::string(c.reason)),
              std::string::npos)
        << output.err;
    EXPECT_EQ(output.out.find("user id:"), std::string::npos);
  }
  // settings_ served all six failed runs, and none of them left a user id.
  EXPECT_FALSE(settings_->Has(L"userid"));

  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedLocalPort());
  const Output refused = Sync({"--server", closed});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("request: http://" + closed + "/user_manager.php?"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("exchange: failed: no connection (error 12029)"), std::string::npos)
      << refused.out;
}

// An account server that dribbled its answer, one byte every half second,
// kept `veloxa sync` reading for as long as it liked.
TEST_F(SyncCommandTest, AServerThatDribblesFailsTheExchangeAtItsDeadline) {
  testing::LocalHttpServer dribbler;
  // 90 bytes at 500 ms: 45 seconds for the whole answer.
  dribbler.Serve("/user_manager.php",
                 testing::HttpResponse(200, std::string(90, 'a')).Slow(1, 500));
  const auto start = std::chrono::steady_clock::now();
  const Output output = Sync({"--server", "127.0.0.1:" + std::to_string(dribbler.port())});
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(output.code, 1);
  EXPECT_NE(output.err.find("veloxa sync: the exchange failed: no complete answer within 30 "
                            "seconds (error 12002)"),
            std::string::npos)
      << output.err;
  // The bound lies between the 30-second deadline and the 45 seconds of the full answer, so it
  // passes only when reading was cut off, with about ten seconds to spare for a slow machine.
  EXPECT_LT(took.count(), 40) << "the server had not finished sending";
}

TEST_F(SyncCommandTest, ServerOptionOverridesTheEnvironment) {
  // The variable now names a port where nobody listens, so code 0 is possible only if --server
  // wins.
  testing::ScopedEnvironment elsewhere(L"VELOXA_ACCOUNT_SERVER",
                                       L"127.0.0.1:" + std::to_wstring(testing::ClosedLocalPort()));
  const Output output = Sync({"--server", "127.0.0.1:" + std::to_string(server_.port())});
  EXPECT_EQ(output.code, 0) << output.err;
  EXPECT_EQ(server_.Exchanges().size(), 1u);
}

TEST_F(SyncCommandTest, BadUsageEndsWithCode2) {
  // In turn: a missing value, a scheme where only host and port belong, a port above 65535, an
  // unknown option, a stray argument.
  const std::vector<std::vector<std::string>> kCases = {
      {"--server"},
      {"--server", "http://127.0.0.1:80"},
      {"--server", "127.0.0.1:99999"},
      {"--frobnicate"},
      {"extra"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args.back());
    const Output output = Sync(args);
    EXPECT_EQ(output.code, 2);
    EXPECT_NE(output.err.find("veloxa sync: "), std::string::npos);
  }
  {
    testing::ScopedEnvironment malformed(L"VELOXA_ACCOUNT_SERVER", L"not a host");
    const Output output = Sync();
    EXPECT_EQ(output.code, 2);
    EXPECT_NE(output.err.find("VELOXA_ACCOUNT_SERVER"), std::string::npos);
  }
  // The arguments and the variable are checked before anything is sent: not one of these six runs
  // reached the server.
  EXPECT_TRUE(server_.Requests().empty());
  const Output help = Sync({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: veloxa sync [--server HOST[:PORT]]"), std::string::npos);
}

}  // namespace
}  // namespace veloxa
