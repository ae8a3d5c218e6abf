// Requests to the account server and the addresses of its user pages.
//
// A request names a script path and collects parameters. Each value is
// escaped into the query string; the request checksum (CPluginChecksum with
// the build's constants) covers the path and then, for each parameter that
// enters it, the name and the unescaped value. GetUrl appends the checksum
// and returns the address a browser opens; Send appends it and makes a plain
// HTTP GET, whose answer is an ini text with its own checksum (seeded with the
// request's path) and a "Status" section.
//
// The account server is the build setting's host on port 80. For tests and
// local use, VELOXA_ACCOUNT_SERVER=host[:port] in the environment replaces
// both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "persistence/plugin_checksum.h"
#include "persistence/plugin_ini_file.h"
#include "platform/http.h"
#include "server/process_services.h"

namespace veloxa {

// Where the account server is.
struct AccountServerAddress {
  std::wstring host;
  uint16_t port = 80;

  // The host, followed by ":" and the port unless it is 80: the start of
  // every page address.
  std::wstring Authority() const;
};

// "host" or "host:port": a host of ASCII letters, digits, "-" and ".", a port
// from 1 to 65535 in decimal. Empty when malformed.
std::optional<AccountServerAddress> ParseAccountServerAddress(const std::wstring& text);

// VELOXA_ACCOUNT_SERVER when it is set and well formed, else the build
// setting's host on port 80.
AccountServerAddress GetAccountServerAddress();

class CPluginHttpRequest {
 public:
  // Why the last Send (or CheckStatus) gave false.
  enum class Failure {
    kNone,
    kNotSent,            // no answer was received: see GetHttpOutcome()
    kAnswerLineTooLong,  // a line of the answer exceeds 254 characters
    kAnswerChecksum,     // the answer's checksum does not match
    kAnswerStatus,       // "Status" does not hold status=OK
  };

  // A request for the script `path` ("/user_manager.php"). The identity
  // parameters come from the settings and the client of `services` (both
  // set; they must outlive the object).
  CPluginHttpRequest(const std::wstring& path, bool checksum_on, const ProcessServices& services);
  CPluginHttpRequest(const CPluginHttpRequest&) = delete;
  CPluginHttpRequest& operator=(const CPluginHttpRequest&) = delete;

  // Appends name=escaped value (UrlEscape, segment only) and, when
  // `in_checksum`, mixes the name and the unescaped value into the checksum.
  // An empty name or value appends nothing. A value that cannot be escaped
  // (longer than the 2,048-character buffer allows) is reported (area 14,
  // code 11) and left out as well: unescaped it could add parameters.
  void Add(const std::wstring& name, const std::wstring& value, bool in_checksum = true);
  // The number formatted with "%u".
  void Add(const std::wstring& name, uint32_t value, bool in_checksum = true);

  // "plugin" (settings "pluginuniqueid" when present, else the installation
  // identifier), "user" (settings "userid") and "version", all in the
  // checksum.
  void AddPluginId();
  // "os1" and "os2": the system's major and minor version, in the checksum.
  void AddOsInfo();

  // Appends the checksum parameter and returns the page address: the account
  // server's authority followed by the path and query, without a scheme.
  std::wstring GetUrl();

  // Appends the checksum parameter and sends the request to the account
  // server. True when an answer arrived and, with `check_status`, passed
  // CheckStatus.
  bool Send(bool check_status = true);

  // Parses the answer with the request's path as checksum seed. True iff it
  // parsed, its checksum matches and its "Status" section holds status=OK
  // (exactly, case-sensitive).
  bool CheckStatus();

  // The parsed answer (after CheckStatus).
  const CPluginIniFileA& GetAnswerIni() const { return answer_ini_; }
  // The answer's body as received.
  const std::string& GetAnswer() const { return answer_; }
  // The path and query as built so far (after Send: as sent).
  const std::wstring& GetPathAndQuery() const { return url_; }
  // The running request checksum (the checksum parameter's value).
  uint32_t GetChecksum() const { return checksum_.Get(); }

  Failure GetFailure() const { return failure_; }
  const platform::HttpOutcome& GetHttpOutcome() const { return outcome_; }

  // One GET of `path_and_query` from `host`:`port` (see platform/http.h),
  // the answer checked against the build's identification token.
  static bool SendHttpRequest(const std::wstring& host, const std::wstring& path_and_query,
                              std::string* answer, uint16_t port,
                              platform::HttpOutcome* outcome = nullptr);

 private:
  void AppendChecksum();

  std::wstring url_;
  std::wstring separator_ = L"?";
  std::wstring path_;
  std::string answer_;
  bool checksum_on_;
  CPluginChecksum checksum_;
  CPluginIniFileA answer_ini_;
  CPluginSettings* settings_;
  CPluginClient* client_;
  Failure failure_ = Failure::kNone;
  platform::HttpOutcome outcome_;
};

// The address of a user page that needs no parameters beyond the identity:
// a request for `path` with AddPluginId and its GetUrl.
std::wstring GetStandardUrl(const std::wstring& path, const ProcessServices& services);

}  // namespace veloxa
