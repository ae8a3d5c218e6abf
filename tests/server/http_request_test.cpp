// Requests to the account server: the address with its escaping and
// checksum, checked by the reference server's own checksum code; sending over
// a real connection to 127.0.0.1 (WinHTTP on Windows, libcurl natively); and
// the answer's checks.
#include "server/plugin_http_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "persistence/plugin_client.h"
#include "platform/http.h"
#include "platform/network_limits.h"
#include "platform/system.h"
#include "server/server_test_util.h"
#include "support/http_server.h"

namespace veloxa {
namespace {

using testing::AccountAnswer;
using testing::AccountRequest;
using testing::DrainErrorKeys;
using testing::DrainErrors;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ParseAccountRequest;
using testing::Utf8;

// Builds requests with the client's code and reads them with the reference server's parser, so
// that an error in the escaping or the sum is not repeated on the checking side.
class HttpRequestTest : public testing::AccountServerTest {
 protected:
  // The page address of a request, read back by the reference server.
  AccountRequest ReadBack(CPluginHttpRequest& request) {
    // The parser works out the checksum again from what was sent, and checksum_ok tells whether
    // both agree. The tests below rely on this and do not hold fixed sums.
    return ParseAccountRequest(PageTarget(request.GetUrl()));
  }
};

// The checksum parameter is added even when nothing else is, and the sum then depends on the path.
TEST_F(HttpRequestTest, WithoutParametersTheChecksumCoversThePathAlone) {
  CPluginHttpRequest request(L"/user_about.php", true, Services());
  const AccountRequest read = ReadBack(request);
  EXPECT_EQ(read.path, "/user_about.php");
  EXPECT_EQ(read.Names(), std::vector<std::string>{"checksum"});
  EXPECT_TRUE(read.checksum_ok) << read.checksum_sent << " != " << read.checksum_expected;
}

// The sum is taken over the value as given, not as sent: "two words" is summed with its space
// although the address carries two%20words. A server must therefore decode before it sums.
TEST_F(HttpRequestTest, ValuesAreEscapedInTheAddressAndSummedUnescaped) {
  struct Case {
    const wchar_t* value;
    const char* sent;
  };
  // A percent sign is not escaped, so "100% sure" is sent as 100%%20sure, where only the space was
  // replaced. The reader must take a percent sign without two hexadecimal digits after it as
  // itself to get the value back.
  const Case kCases[] = {
      {L"plain", "plain"},
      {L"two words", "two%20words"},
      {L"a&b=c", "a%26b=c"},
      {L"path/with?query#frag", "path%2Fwith%3Fquery%23frag"},
      {L"100% sure", "100%%20sure"},
      {L"J\u00fcrgen", "J%FCrgen"},
      {L"intranet.example,1,shop.example,3", "intranet.example,1,shop.example,3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.value));
    CPluginHttpRequest request(L"/user_info.php", true, Services());
    request.Add(L"first", L"1");
    request.Add(L"value", c.value);
    const AccountRequest read = ReadBack(request);
    // Parameters keep the order in which they were added, and the checksum comes last.
    EXPECT_EQ(read.Names(), (std::vector<std::string>{"first", "value", "checksum"}));
    EXPECT_EQ(read.Raw("value"), c.sent);
    EXPECT_EQ(Utf8(read.Value("value")), Utf8(c.value));
    EXPECT_TRUE(read.checksum_ok);
  }
}

// A parameter is dropped when its name or its value is empty. Comparing with a request that never
// had them shows that neither the address nor the sum keeps a trace.
TEST_F(HttpRequestTest, EmptyParametersAreNeitherSentNorSummed) {
  CPluginHttpRequest with_empty(L"/user_info.php", true, Services());
  with_empty.Add(L"a", L"1");
  with_empty.Add(L"empty", L"");
  with_empty.Add(L"", L"nameless");
  with_empty.Add(L"b", L"2");
  CPluginHttpRequest without(L"/user_info.php", true, Services());
  without.Add(L"a", L"1");
  without.Add(L"b", L"2");
  EXPECT_EQ(with_empty.GetChecksum(), without.GetChecksum());
  const std::wstring url = with_empty.GetUrl();
  EXPECT_EQ(Utf8(url), Utf8(without.GetUrl()));
  EXPECT_EQ(ParseAccountRequest(PageTarget(url)).Names(),
            (std::vector<std::string>{"a", "b", "checksum"}));
}

TEST_F(HttpRequestTest, ParametersOutsideTheChecksumDoNotChangeIt) {
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  request.Add(L"plugin", L"abc");
  // The third argument, false, keeps a parameter out of the sum while it is still sent.
  request.Add(L"pc", L"WORKSTATION", false);
  request.Add(L"username", L"J\u00fcrgen \u0174", false);
  const AccountRequest read = ReadBack(request);
  EXPECT_TRUE(read.checksum_ok);
  // A sum over the same request with nothing excluded must differ. Without this line the test
  // would also pass if the extra parameters had no effect on the sum.
  EXPECT_NE(testing::ServerRequestChecksum(read, {}), read.checksum_sent);
  EXPECT_EQ(read.Raw("username"), "J%FCrgen%20\u0174") << "the HTTP layer escapes the rest";
}

TEST_F(HttpRequestTest, AValueTooLongToEscapeIsLeftOutAndReported) {
  CPluginHttpRequest request(L"/user_feedback.php", true, Services());
  // The number 0 is a value, not an empty parameter, so "reason" is expected among the names sent.
  request.Add(L"reason", 0u);
  // Every space takes three characters escaped: too many for the buffer.
  request.Add(L"url", L"http://example.com/?q=" + std::wstring(700, L' ') + L"&user=intruder",
              false);
  request.Add(L"last", L"1");
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1411"});
  const AccountRequest read = ReadBack(request);
  EXPECT_EQ(read.Names(), (std::vector<std::string>{"reason", "last", "checksum"}));
  EXPECT_TRUE(read.checksum_ok);
}

TEST_F(HttpRequestTest, IdentityParametersComeFromTheSettings) {
  const std::wstring plugin_id = CPluginClient::GetInstance()->GetPluginId();
  ASSERT_EQ(plugin_id.size(), 40u);

  // A new installation: the identifier, no user yet.
  AccountRequest read =
      testing::ParseAccountRequest(PageTarget(GetStandardUrl(L"/user_faq.php", Services())));
  EXPECT_EQ(read.path, "/user_faq.php");
  EXPECT_EQ(read.Names(), (std::vector<std::string>{"plugin", "version", "checksum"}));
  EXPECT_EQ(Utf8(read.Value("plugin")), Utf8(plugin_id));
  EXPECT_EQ(Utf8(read.Value("version")), "0.8.8");
  EXPECT_TRUE(read.checksum_ok);

  // The stored identifier wins; the user identifier follows.
  settings_->SetString(L"pluginuniqueid", L"stored-id");
  settings_->SetString(L"userid", L"vx-42");
  read = testing::ParseAccountRequest(PageTarget(GetStandardUrl(L"/user_about.php", Services())));
  EXPECT_EQ(read.Names(), (std::vector<std::string>{"plugin", "user", "version", "checksum"}));
  EXPECT_EQ(Utf8(read.Value("plugin")), "stored-id");
  EXPECT_EQ(Utf8(read.Value("user")), "vx-42");
  EXPECT_TRUE(read.checksum_ok);
}

TEST_F(HttpRequestTest, OsInfoIsTheSystemVersion) {
  CPluginHttpRequest request(L"/user_info.php", true, Services());
  request.AddOsInfo();
  const AccountRequest read = ReadBack(request);
  const platform::OsVersion version = platform::GetOsVersion();
  EXPECT_EQ(read.Raw("os1"), std::to_string(version.major));
  EXPECT_EQ(read.Raw("os2"), std::to_string(version.minor));
}

// The whole text must be valid or nothing is taken from it. A missing port means 80, but a colon
// must be followed by digits alone, giving 1 to 65535: "host:65535" passes, while "host:65536",
// "host:0" and "host:80x" are refused.
TEST(AccountServerAddressTest, EnvironmentReplacesHostAndPort) {
  struct Case {
    const wchar_t* text;
    bool valid;
    const char* host;
    uint16_t port;
  };
  const Case kCases[] = {
      {L"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {L"accounts.example", true, "accounts.example", 80},
      {L"a-b.example:1", true, "a-b.example", 1},
      {L"host:65535", true, "host", 65535},
      {L"host:65536", false, "", 0},
      {L"host:0", false, "", 0},
      {L"host:", false, "", 0},
      {L":80", false, "", 0},
      {L"host:80x", false, "", 0},
      {L"http://host", false, "", 0},
      {L"host/path", false, "", 0},
      {L"ho st", false, "", 0},
      {L"", false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Utf8(c.text));
    const auto address = ParseAccountServerAddress(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    // A refused text gives an empty optional, which must not be dereferenced.
    if (!c.valid) continue;
    EXPECT_EQ(Utf8(address->host), c.host);
    EXPECT_EQ(address->port, c.port);
  }
  {
    // An empty variable counts as not set. The configured host is then used, and its authority is
    // written without a port.
    testing::ScopedEnvironment unset(L"VELOXA_ACCOUNT_SERVER", L"");
    EXPECT_EQ(Utf8(GetAccountServerAddress().Authority()), Utf8(config::kAccountServerHost));
  }
  {
    testing::ScopedEnvironment set(L"VELOXA_ACCOUNT_SERVER", L"127.0.0.1:8080");
    EXPECT_EQ(Utf8(GetAccountServerAddress().Authority()), "127.0.0.1:8080");
  }
  {
    // A malformed value is not an error for the caller: the configured host is used as if the
    // variable were unset.
    testing::ScopedEnvironment malformed(L"VELOXA_ACCOUNT_SERVER", L"file:///etc");
    EXPECT_EQ(Utf8(GetAccountServerAddress().Authority()), Utf8(config::kAccountServerHost));
  }
}

// ---- Sending ----------------------------------------------------------------

TEST_F(HttpRequestTest, AnswersAreCheckedBeforeUse) {
  using Failure = CPluginHttpRequest::Failure;
  struct Case {
    AccountAnswer answer;
    bool ok;
    Failure failure;
    uint32_t http_status;
  };
  // The server error fails on its checksum, not on its status of 500: the HTTP status is recorded
  // in the outcome, and the answer's own checks decide. The first failing check is the one that
  // GetFailure gives.
  const Case kCases[] = {
      {AccountAnswer::kFull, true, Failure::kNone, 200},
      {AccountAnswer::kWrongChecksum, false, Failure::kAnswerChecksum, 200},
      {AccountAnswer::kLowerCaseStatus, false, Failure::kAnswerStatus, 200},
      {AccountAnswer::kMissingStatus, false, Failure::kAnswerStatus, 200},
      {AccountAnswer::kLongLine, false, Failure::kAnswerLineTooLong, 200},
      {AccountAnswer::kServerError, false, Failure::kAnswerChecksum, 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::AccountAnswerName(c.answer));
    server_.SetAnswer(c.answer);
    CPluginHttpRequest request(L"/user_manager.php", true, Services());
    request.Add(L"plugin", L"abc");
    EXPECT_EQ(request.Send(), c.ok);
    EXPECT_EQ(request.GetFailure(), c.failure);
    EXPECT_EQ(request.GetHttpOutcome().http_status, c.http_status);
    if (c.http_status == 200) {
      EXPECT_EQ(request.GetAnswer(), server_.AnswerBody(c.answer));
    }
    // An answer that arrived but was refused is told through GetFailure alone and leaves no error
    // report, unlike a failed transfer.
    EXPECT_TRUE(DrainErrors().empty());
  }
  const std::vector<AccountRequest> exchanges = server_.Exchanges();
  // As many exchanges as cases means that a refused answer is not asked for again.
  ASSERT_EQ(exchanges.size(), std::size(kCases));
  for (const AccountRequest& exchange : exchanges) EXPECT_TRUE(exchange.checksum_ok);
}

TEST_F(HttpRequestTest, SendWithoutStatusCheckAcceptsAnyAnswer) {
  server_.SetAnswer(AccountAnswer::kLowerCaseStatus);
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  // Passing false leaves out the status check, so the call succeeds with a status of "ok" in lower
  // case. CheckStatus, called on its own afterwards, still refuses that answer, and its sections
  // can be read all the same.
  ASSERT_TRUE(request.Send(false));
  EXPECT_FALSE(request.CheckStatus());
  ASSERT_TRUE(request.GetAnswerIni().HasSection("Settings"));
  EXPECT_EQ(request.GetAnswerIni().GetSection("Status").at("status"), "ok");
}

TEST_F(HttpRequestTest, ANonAsciiUserNameArrivesEscaped) {
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  request.Add(L"plugin", L"abc");
  request.Add(L"username", L"J\u00fcrgen \u0174", false);
  ASSERT_TRUE(request.Send());
  const std::vector<AccountRequest> exchanges = server_.Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // UrlEscape turns 0xFC into %FC; the HTTP layer sends U+0174 as UTF-8.
  EXPECT_EQ(exchanges[0].Raw("username"), "J%FCrgen%20%C5%B4");
  EXPECT_EQ(Utf8(exchanges[0].Value("username")), Utf8(L"J\u00fcrgen \u0174"));
  EXPECT_TRUE(exchanges[0].checksum_ok);
  const std::vector<testing::HttpRequest> requests = server_.Requests();
  // Exactly one request is expected, so neither a retry nor a probe went ahead of it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Veloxa BHO/1.0");
}

TEST_F(HttpRequestTest, ARefusedConnectionIsReportedAsAFailedSend) {
  // The variable must be set before the request is made, as it decides the address. It sends the
  // request to a local port where nothing listens.
  testing::ScopedEnvironment closed(L"VELOXA_ACCOUNT_SERVER",
                                    L"127.0.0.1:" + std::to_wstring(testing::ClosedLocalPort()));
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  EXPECT_FALSE(request.Send());
  // The request itself only says that nothing was sent; the reason is in the HTTP outcome, and one
  // error report carries the same cause with its code.
  EXPECT_EQ(request.GetFailure(), CPluginHttpRequest::Failure::kNotSent);
  EXPECT_EQ(request.GetHttpOutcome().failure, platform::HttpOutcome::Failure::kConnection);
  const std::vector<ErrorRecord> reports = DrainErrors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].area, 14);
  EXPECT_EQ(reports[0].code, 5);
  EXPECT_EQ(reports[0].error, platform::kWinHttpCannotConnect);
  EXPECT_EQ(Utf8(reports[0].description), "HttpRequest::SendHttpRequest - WinHttpSendRequest");
}

TEST_F(HttpRequestTest, AHostNameThatDoesNotResolveIsReported) {
  std::string answer;
  platform::HttpOutcome outcome;
  // The .invalid domain is reserved and does not resolve. The static function is called directly,
  // so the host needs no environment variable.
  EXPECT_FALSE(CPluginHttpRequest::SendHttpRequest(L"veloxa-no-such-host.invalid",
                                                   L"/user_manager.php", &answer, 80, &outcome));
  EXPECT_EQ(outcome.failure, platform::HttpOutcome::Failure::kConnection);
  const std::vector<ErrorRecord> reports = DrainErrors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].area, 14);
#ifdef _WIN32
  // WinHTTP looks for a proxy by automatic discovery once; there is none.
  EXPECT_EQ(reports[0].code, 13);
  EXPECT_EQ(Utf8(reports[0].description), "HttpRequest::SendHttpRequest WinHttpGetProxyForUrl");
#else
  // No proxy discovery natively: the failed name resolution is the report.
  EXPECT_EQ(reports[0].code, 5);
  EXPECT_EQ(reports[0].error, platform::kWinHttpNameNotResolved);
#endif
}

#ifndef _WIN32
TEST_F(HttpRequestTest, TheConfiguredProxyCarriesTheRequest) {
  // The reference server plays the proxy: it receives the absolute address.
  testing::ScopedEnvironment proxy(L"http_proxy", server_.Authority());
  // A host listed in no_proxy would be reached directly, so the list is emptied for this test.
  testing::ScopedEnvironment no_proxy(L"no_proxy", L"");
  // With the override empty the request is addressed to the configured host, while the connection
  // goes to the local server named as proxy.
  testing::ScopedEnvironment account_server(L"VELOXA_ACCOUNT_SERVER", L"");
  std::wstring proxy_name;
  std::wstring bypass;
  ASSERT_TRUE(platform::GetProxySettings(&proxy_name, &bypass));
  EXPECT_EQ(Utf8(proxy_name), Utf8(server_.Authority()));
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  request.Add(L"plugin", L"abc");
  // The result is not looked at: the test is about the request as the proxy received it.
  request.Send();
  const std::vector<testing::HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy is sent the absolute address with scheme and host, where a server reached directly
  // gets the path alone.
  EXPECT_EQ(requests[0].target,
            "http://" + Utf8(config::kAccountServerHost) +
                "/user_manager.php?plugin=abc&checksum=" + std::to_string(request.GetChecksum()));
}
#endif

TEST_F(HttpRequestTest, AServerThatNeverAnswersFailsTheRequest) {
  server_.SetAnswer(AccountAnswer::kNoAnswer);
  server_.SetHoldMilliseconds(100);
  CPluginHttpRequest request(L"/user_manager.php", true, Services());
  EXPECT_FALSE(request.Send());
  EXPECT_EQ(request.GetFailure(), CPluginHttpRequest::Failure::kNotSent);
  EXPECT_EQ(request.GetHttpOutcome().failure, platform::HttpOutcome::Failure::kNoAnswer);
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1406"});
  // The server did receive the request, once. The failure is thus the missing answer, not the
  // connection, and nothing was sent again.
  EXPECT_EQ(server_.Exchanges().size(), 1u);
}

// ---- The HTTP layer against a plain local server -------------------------------

class SendHttpRequestTest : public ::testing::Test {
 protected:
  // The no_proxy list keeps requests to this machine away from a proxy set in the environment.
  // Draining discards reports left by earlier work, since the tests count the reports they find.
  SendHttpRequestTest() : no_proxy_(L"no_proxy", L"127.0.0.1,localhost") { DrainErrors(); }

  // Both pointers may be null: an answer that is not wanted is dropped, and the outcome is
  // optional.
  bool Get(const std::string& path, std::string* answer, platform::HttpOutcome* outcome = nullptr) {
    return CPluginHttpRequest::SendHttpRequest(L"127.0.0.1", testing::Wide(path), answer,
                                               server_.port(), outcome);
  }

  // Marks a response with the identification header, which is checked on ports such as the one
  // this server listens on. Responses without it would add a report of their own to the tests.
  HttpResponse WithOrigin(HttpResponse response, const std::string& token) {
    return response.Header("X-AIDPING", token);
  }

  // Declared before the server, so it is in force before the server starts and is restored after
  // the server is gone.
  testing::ScopedEnvironment no_proxy_;
  LocalHttpServer server_;
};

TEST_F(SendHttpRequestTest, ABodyIsKeptUpToAZeroByte) {
  const std::string token = Utf8(config::kAccountServerOriginToken);
  // The length of 7 is given because the literal would otherwise end at its zero byte and the
  // server would send just "abc".
  server_.Serve("/zero", WithOrigin({200, std::string("abc\0def", 7)}, token));
  std::string answer = "kept:";
  ASSERT_TRUE(Get("/zero", &answer));
  // The body is appended to what the string already held, and the bytes from the zero on are
  // dropped: "kept:" and "abc" remain.
  EXPECT_EQ(answer, "kept:abc");
  EXPECT_TRUE(Get("/zero", nullptr)) << "an answer may be dropped";
}

TEST_F(SendHttpRequestTest, AnAnswerBeyondTheLimitFails) {
  const std::string token = Utf8(config::kAccountServerOriginToken);
  // The limit itself is still allowed: a body of exactly kMaxHttpAnswerBytes passes, and one byte
  // more fails.
  server_.Serve("/limit",
                WithOrigin({200, std::string(platform::kMaxHttpAnswerBytes, 'a')}, token));
  server_.Serve("/over",
                WithOrigin({200, std::string(platform::kMaxHttpAnswerBytes + 1, 'a')}, token));
  server_.Serve(
      "/endless",
      WithOrigin({200, std::string(3 * platform::kMaxHttpAnswerBytes, 'a'), false}, token));
  std::string answer;
  platform::HttpOutcome outcome;
  EXPECT_TRUE(Get("/limit", &answer, &outcome));
  EXPECT_EQ(answer.size(), platform::kMaxHttpAnswerBytes);
  EXPECT_TRUE(DrainErrors().empty());
  for (const char* path : {"/over", "/endless"}) {
    SCOPED_TRACE(path);
    // The answer is appended, so what the last request left must go before the size is checked
    // again.
    answer.clear();
    EXPECT_FALSE(Get(path, &answer, &outcome));
    EXPECT_EQ(outcome.failure, platform::HttpOutcome::Failure::kTooLong);
    // A failed request may leave part of the body behind, but not more than the limit.
    EXPECT_LE(answer.size(), platform::kMaxHttpAnswerBytes);
    const std::vector<ErrorRecord> reports = DrainErrors();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].area, 14);
    EXPECT_EQ(reports[0].code, HTTP_REQUEST_ERROR_ANSWER_TOO_LONG);
  }
}

// A server that dribbled its answer, one byte every half second, kept the
// request (and the thread that made it) waiting for as long as it liked, and
// nothing could cut it short.
TEST_F(SendHttpRequestTest, ARequestEndsAtItsDeadlineItsSizeLimitOrItsStop) {
  using Failure = platform::HttpOutcome::Failure;
  const std::string token = Utf8(config::kAccountServerOriginToken);
  // 40 bytes at 500 ms: the server needs 20 seconds for the whole answer.
  server_.Serve("/dribble",
                WithOrigin(HttpResponse(200, std::string(40, 'a')).Slow(1, 500), token));
  server_.Serve("/endless", WithOrigin(HttpResponse(200, std::string(4096, 'a')).Endless(), token));
  enum class Stop { kNone, kOwn, kThreadScope };
  struct Case {
    const char* what;
    const char* path;
    platform::NetworkLimits limits;
    Stop stop;
    Failure failure;
    uint32_t error;
    const wchar_t* report;
  } const kCases[] = {
      {"dribble past the deadline",
       "/dribble",
       {1500, 1 << 20},
       Stop::kNone,
       Failure::kTimedOut,
       platform::kWinHttpTimeout,
       L"1410"},
      {"endless body",
       "/endless",
       {60000, 64 << 10},
       Stop::kNone,
       Failure::kTooLong,
       platform::kErrorInsufficientBuffer,
       L"1414"},
      {"stop of the request",
       "/dribble",
       {60000, 1 << 20},
       Stop::kOwn,
       Failure::kStopped,
       platform::kWinHttpOperationCancelled,
       nullptr},
      {"stop of the thread",
       "/dribble",
       {60000, 1 << 20},
       Stop::kThreadScope,
       Failure::kStopped,
       platform::kWinHttpOperationCancelled,
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    platform::NetworkLimits limits = c.limits;
    // The flag lives in the loop body, so its address is filled in here and not in the table.
    if (c.stop == Stop::kOwn) limits.stop = &stop;
    // This is the second way to pass a stop: the flag holds for the thread while the scope lives,
    // and the limits know nothing of it. The other cases give the scope a null pointer.
    const platform::StopScope scope(c.stop == Stop::kThreadScope ? &stop : nullptr);
    std::thread stopper;
    if (c.stop != Stop::kNone) {
      stopper = std::thread([&stop] {
        // The delay lets the answer begin, so the stop falls in the middle of the body; status 200
        // is expected below even for a stopped request.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        stop = true;
      });
    }
    std::string answer;
    platform::HttpOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::SendHttpRequest(L"127.0.0.1", testing::Wide(c.path), &answer,
                                           server_.port(), config::kAccountServerOriginToken,
                                           &outcome, limits));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The thread writes to a flag of this loop pass and must end before the flag does. Destroying
    // a thread that is still joinable would also end the program.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.http_status, 200u);
    EXPECT_LE(answer.size(), limits.max_bytes);
    // Ten seconds is half of the 20 that the slow answer takes, so a request that read it to the
    // end cannot pass.
    EXPECT_LT(took.count(), 10000) << "the server had not finished sending";
    // A stop is the caller's own wish and leaves no report; the deadline and the size limit leave
    // one each.
    EXPECT_EQ(DrainErrorKeys(),
              c.report ? std::vector<std::wstring>{c.report} : std::vector<std::wstring>{});
  }
}

// Against a server that took the request and then said nothing at all, a
// raised stop and a passed deadline were seen only when the pending call
// gave up on its own, up to 30 seconds later.
TEST_F(SendHttpRequestTest, ASilentServerIsCutShortByTheStopAndTheDeadline) {
  using Failure = platform::HttpOutcome::Failure;
  // The server's thread lets go when the test ends, however it ends; the
  // flag outlives this frame, since that thread may look once more after it.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  // Raises the flag in its destructor, so a failed ASSERT that leaves the test early releases the
  // handler as well. This happens before the fixture's server is destroyed.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } const released{release};
  // The handler holds its own copy of the shared pointer, which keeps the flag alive for as long
  // as the handler exists.
  server_.Handle("/silent", [release](const testing::HttpRequest&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HttpResponse().NoAnswer();
  });
  struct Case {
    const char* what;
    uint32_t deadline_ms;
    uint32_t stop_after_ms;  // 0: no stop
    Failure failure;
    uint32_t error;
    // The bound is the moment of the trigger plus one second: 1300 ms for the stop and 2500 ms for
    // the deadline. The stop case has a deadline of 60000 ms, so the deadline cannot be what ended
    // it.
    int64_t ends_by_ms;
  } const kCases[] = {
      {"stop", 60000, 300, Failure::kStopped, platform::kWinHttpOperationCancelled, 300 + 1000},
      {"deadline", 1500, 0, Failure::kTimedOut, platform::kWinHttpTimeout, 1500 + 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    // The flag is passed in both cases; in the deadline case nobody raises it.
    const platform::NetworkLimits limits{c.deadline_ms, 1 << 20, &stop};
    std::thread stopper;
    if (c.stop_after_ms != 0) {
      stopper = std::thread([&stop, &c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
        stop = true;
      });
    }
    std::string answer;
    platform::HttpOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::SendHttpRequest(L"127.0.0.1", L"/silent", &answer, server_.port(),
                                           config::kAccountServerOriginToken, &outcome, limits));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Joined before the checks, because the thread uses the flag and the case by reference.
    if (stopper.joinable()) stopper.join();
    std::printf("[ figures  ] silent server, %s: the request returned after %lld ms\n", c.what,
                static_cast<long long>(took.count()));
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_LT(took.count(), c.ends_by_ms);
    const std::vector<ErrorRecord> reports = DrainErrors();
    if (c.failure == Failure::kStopped) {
      EXPECT_TRUE(reports.empty());
    } else {
      // A time-out of the step that waited: sending or receiving.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].area, 14);
      // Which code is reported depends on the step that was waiting when the time ran out, so
      // either one is accepted, while the error must be the time-out.
      EXPECT_TRUE(reports[0].code == 5 || reports[0].code == 6) << reports[0].code;
      EXPECT_EQ(reports[0].error, platform::kWinHttpTimeout);
    }
  }
}

TEST_F(SendHttpRequestTest, OnOtherPortsTheIdentificationHeaderIsChecked) {
  const std::string token = Utf8(config::kAccountServerOriginToken);
  server_.Serve("/right", WithOrigin({200, "body"}, token));
  server_.Serve("/wrong", WithOrigin({200, "body"}, "intruders"));
  std::string upper = token;
  // Only a to z are changed, giving a token that differs from the right one in case alone. It must
  // be refused, so the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  server_.Serve("/upper", WithOrigin({200, "body"}, upper));
  server_.Serve("/missing", {200, "body"});
  // As UTF-16, 30 characters take 60 bytes, more than the 50 that the header's buffer holds.
  server_.Serve("/long", WithOrigin({200, "body"}, std::string(30, 'a')));
  struct Case {
    const char* path;
    bool ok;
    std::vector<std::wstring> reports;
  };
  const Case kCases[] = {
      {"/right", true, {}},
      {"/wrong", false, {L"1408"}},
      {"/upper", false, {L"1408"}},
      // A missing header, or one longer than the 50-byte buffer, is reported
      // and the answer taken.
      {"/missing", true, {L"1407"}},
      {"/long", true, {L"1407"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string answer;
    platform::HttpOutcome outcome;
    EXPECT_EQ(Get(c.path, &answer, &outcome), c.ok);
    // When the header is wrong, nothing of the body reaches the caller.
    EXPECT_EQ(answer, c.ok ? "body" : "");
    EXPECT_EQ(DrainErrorKeys(), c.reports);
    if (!c.ok) {
      EXPECT_EQ(outcome.failure, platform::HttpOutcome::Failure::kWrongOrigin);
    }
  }
}

TEST_F(SendHttpRequestTest, TheStatusIsNotJudgedHere) {
  const std::string token = Utf8(config::kAccountServerOriginToken);
  server_.Serve("/gone", WithOrigin({404, "not here"}, token));
  std::string answer;
  platform::HttpOutcome outcome;
  // A 404 with the right header counts as a successful transfer and its body is handed over. A
  // caller that cares must look at http_status or check the answer itself.
  EXPECT_TRUE(Get("/gone", &answer, &outcome));
  EXPECT_EQ(answer, "not here");
  EXPECT_EQ(outcome.http_status, 404u);
}

TEST_F(SendHttpRequestTest, AnAddressTooLongToCanonicaliseFailsWithoutAReport) {
  std::string answer;
  platform::HttpOutcome outcome;
  // The path has 2049 characters, one more than a buffer of 2049 holds with its terminator. The
  // request fails while the address is prepared, so the server sees nothing.
  EXPECT_FALSE(Get("/" + std::string(2048, 'a'), &answer, &outcome));
  EXPECT_EQ(outcome.failure, platform::HttpOutcome::Failure::kAddress);
  EXPECT_TRUE(DrainErrors().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SendHttpRequestTest, ProxySettingsAreReadWithoutFailing) {
  // The old text shows whether the function wrote to its outputs. Both must be replaced even where
  // no proxy is set, and finding none is not an error.
  std::wstring proxy = L"old";
  std::wstring bypass = L"old";
  EXPECT_TRUE(platform::GetProxySettings(&proxy, &bypass));
  EXPECT_NE(proxy, L"old");
  EXPECT_NE(bypass, L"old");
  EXPECT_TRUE(DrainErrors().empty());
}

}  // namespace
}  // namespace veloxa
