// A reference account server on 127.0.0.1, for tests and for trying the
// exchange by hand (tools/account-server).
//
// It checks the checksum of every request to its scripts with the build's
// constants (its own implementation, not the module's), logs each request
// with its decoded parameters, answers exchanges ("/user_manager.php") from a
// script of answers, serves the filter lists, dictionary and installer its
// answers name, and sends its identification header on every response.
//
//   AccountServer server;
//   server.SetAnswers({AccountAnswer::kServerError, AccountAnswer::kFull});
//   ScopedEnvironment env(L"VELOXA_ACCOUNT_SERVER", server.Authority());
//   ... exchanges ...
//   EXPECT_TRUE(server.Exchanges().at(0).checksum_ok);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace veloxa::testing {

// The answers the server can give to an exchange.
enum class AccountAnswer {
  kFull,                      // user id, update 1.0.0, info panel, dictionary, lists, whitelist
  kUserId,                    // only a user id
  kWrongChecksum,             // the full answer with a wrong checksum
  kLowerCaseStatus,           // the full answer with status=ok
  kMissingStatus,             // the full answer without its "Status" section
  kFilterGap,                 // filter1 and filter3, no filter2
  kWhitelist,                 // only a server whitelist
  kDictionary,                // a dictionary with its version
  kDictionaryWithoutVersion,  // "dictionary" without "dictionaryv"
  kUpdateRunningVersion,      // update announcement of 0.8.8
  kUpdateNewer,               // update announcement of a newer version
  kLongLine,                  // the full answer with a line of 300 characters
  kForeignAddresses,          // file:, UNC and bare-path addresses for lists, dictionary, update
  kFilters,                   // only the filter lists and "filterversion"
  kNoAnswer,                  // the connection is held, then closed without an answer
  kServerError,               // HTTP 500
};

// The names the hand-run server takes ("full", "wrong-checksum", ...).
const char* AccountAnswerName(AccountAnswer answer);
std::optional<AccountAnswer> AccountAnswerByName(std::string_view name);
std::vector<AccountAnswer> AllAccountAnswers();

// What the answers say. Addresses are paths of this server.
struct AccountContent {
  struct List {
    std::string path;  // "/lists/veloxa-ads.txt"
    int version;
    std::string body;
    int status = 200;     // the HTTP status the list is served with (its body only with 200)
    std::string address;  // when not empty, the answers name this address
  };
  std::string user_id = "vx-1001";
  std::string update_version = "1.0.0";
  int info_panel = 2;
  int dictionary_version = 2;
  int filter_version = 7;
  std::vector<List> lists;
  std::vector<std::pair<std::string, int>> whitelist;
  std::string dictionary_body;  // bytes of dictionary_w.ini
  // The bytes of the installer package served under /download/.
  std::string installer_body = "Veloxa installer package (test)\n";
};
// The content a new server starts with: two lists, two whitelisted domains,
// an English and a German dictionary.
AccountContent DefaultAccountContent();

// One request the server received.
struct AccountRequest {
  std::string target;  // path and query as received
  std::string path;
  // Parameters in order: name and value as sent, and the value decoded
  // (percent escapes and UTF-8 undone) as the client's wide text.
  std::vector<std::pair<std::string, std::string>> raw;
  std::vector<std::pair<std::string, std::wstring>> values;
  // The checksum parameter, the sum the server computed, and whether they
  // agree. A request without a checksum parameter fails the check.
  bool has_checksum = false;
  uint32_t checksum_sent = 0;
  uint32_t checksum_expected = 0;
  bool checksum_ok = false;
  // The answer given to an exchange (none for pages and failed checks).
  std::optional<AccountAnswer> answer;

  std::vector<std::string> Names() const;
  bool Has(std::string_view name) const;
  std::wstring Value(std::string_view name) const;
  std::string Raw(std::string_view name) const;
};

// A request target ("/path?query") as the server reads it, checksum checked
// (without the "http://host" of a page address: pass what follows the host).
AccountRequest ParseAccountRequest(const std::string& target);

// The request checksum as the server computes it: the path, then the name
// and decoded value of every parameter except "checksum" and `excluded`.
uint32_t ServerRequestChecksum(const AccountRequest& request,
                               const std::set<std::string>& excluded);

// The parameters a script leaves out of the checksum ("/user_manager.php":
// "pc" and "username").
std::set<std::string> UncheckedParameters(const std::string& path);

class AccountServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a port the system picks).
  explicit AccountServer(uint16_t port = 0);
  // Releases held connections, then stops.
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  uint16_t port() const { return http_.port(); }
  // "127.0.0.1:<port>", the value for VELOXA_ACCOUNT_SERVER.
  std::wstring Authority() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path) const;

  // The answers to the next exchanges, in order; the last one is repeated
  // once they are used up. A new server answers kFull.
  void SetAnswers(std::vector<AccountAnswer> answers);
  void SetAnswer(AccountAnswer answer) { SetAnswers({answer}); }

  // Changes the content of later answers and of the files served.
  void UpdateContent(const std::function<void(AccountContent&)>& change);
  AccountContent Content() const;

  // The identification header's value (default: the build's token).
  void SetOriginToken(const std::string& token);
  // How long a kNoAnswer connection is held before it is closed; 0 (the
  // default) holds it until ReleaseHeld() or the server stops.
  void SetHoldMilliseconds(uint32_t ms);
  // Closes the connections held so far.
  void ReleaseHeld();

  // Called with a readable description of each request as it is answered.
  void SetLogger(std::function<void(const std::string&)> logger);

  // Requests to the scripts ("/user_*.php"), in order of arrival.
  std::vector<AccountRequest> ScriptRequests() const;
  // Only the exchanges.
  std::vector<AccountRequest> Exchanges() const;
  // Every request received (files too).
  std::vector<HttpRequest> Requests() const { return http_.Requests(); }
  // How many requests asked for `path`.
  size_t CountRequests(const std::string& path) const;

  // The body of an answer to an exchange (for tests of the parser).
  std::string AnswerBody(AccountAnswer answer) const;

 private:
  HttpResponse HandleScript(const HttpRequest& request);
  HttpResponse HandleFile(const HttpRequest& request);
  HttpResponse Respond(int status, std::string body, const char* type = "text/plain") const;
  void Log(const std::string& line);

  mutable std::mutex mutex_;
  AccountContent content_;
  std::vector<AccountAnswer> answers_;
  size_t next_answer_ = 0;
  std::string origin_token_;
  uint32_t hold_ms_ = 0;
  uint64_t releases_ = 0;  // ReleaseHeld calls
  bool stopping_ = false;
  std::condition_variable release_;
  std::function<void(const std::string&)> logger_;
  std::vector<AccountRequest> script_requests_;
  // Last: stopped first, while the members above still exist.
  LocalHttpServer http_;
};

// Sets an environment variable for the object's lifetime (empty: removes it)
// and restores the old value afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::wstring& name, const std::wstring& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
};

}  // namespace veloxa::testing
