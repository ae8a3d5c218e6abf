/*
 * Builds query strings and page addresses for the account server, sends requests and checks what
 * comes back. A request starts from its script path, and each Add extends the URL and, where
 * asked, the running checksum in one step, so that the two stay in agreement. GetUrl and Send
 * close the request by appending the checksum; call one of them, once, after the last Add. Send
 * looks up the server at that moment, keeps the answer and can hand over to CheckStatus, which
 * parses it and records the reason for a failure.
 */
#include "server/plugin_http_request.h"

#include <string>

#include "build_config.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/system.h"
#include "platform/url_escape.h"

namespace veloxa {
namespace {

// The escaped value of one parameter: 2,047 characters and the terminator.
constexpr size_t kEscapeCapacity = 2048;

bool IsHostCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'-' || c == L'.';
}

}  // namespace

std::wstring AccountServerAddress::Authority() const {
  // Host localhost with port 8080 gives localhost:8080; with port 80 it gives plain localhost.
  return port == 80 ? host : host + L":" + std::to_wstring(port);
}

std::optional<AccountServerAddress> ParseAccountServerAddress(const std::wstring& text) {
  const size_t colon = text.find(L':');
  AccountServerAddress address;
  // Without a colon, find returns npos and substr takes the whole text as the host.
  address.host = text.substr(0, colon);
  if (address.host.empty() || address.host.size() > 253) return std::nullopt;
  for (const wchar_t c : address.host) {
    if (!IsHostCharacter(c)) return std::nullopt;
  }
  if (colon != std::wstring::npos) {
    const std::wstring digits = text.substr(colon + 1);
    // Five digits at most keep the sum at 99999 or less, so uint32_t cannot overflow before the
    // range check below. An empty port, as in "host:", is malformed and does not fall back to 80.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (const wchar_t c : digits) {
      // This also turns away a second colon, since everything after the first one is read as the
      // port.
      if (c < L'0' || c > L'9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - L'0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    address.port = static_cast<uint16_t>(port);
  }
  return address;
}

AccountServerAddress GetAccountServerAddress() {
  const std::wstring configured = platform::GetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER");
  if (!configured.empty()) {
    // A malformed value has the same effect as an unset one: the built-in host applies.
    if (const auto address = ParseAccountServerAddress(configured)) return *address;
  }
  AccountServerAddress address;
  address.host = config::kAccountServerHost;
  return address;
}

CPluginHttpRequest::CPluginHttpRequest(const std::wstring& path, bool checksum_on,
                                       const ProcessServices& services)
    : url_(path),
      path_(path),
      checksum_on_(checksum_on),
      settings_(services.settings),
      client_(services.client) {
  checksum_.Reset();
  checksum_.Add(path);
}

void CPluginHttpRequest::Add(const std::wstring& name, const std::wstring& value,
                             bool in_checksum) {
  if (name.empty() || value.empty()) return;
  std::wstring escaped;
  const uint32_t result =
      platform::UrlEscape(value, platform::kUrlEscapeSegmentOnly, kEscapeCapacity, &escaped);
  if (result != platform::kUrlOk) {
    ReportError(result, PLUGIN_ERROR_HTTP_REQUEST, HTTP_REQUEST_ERROR_ESCAPE,
                L"HttpRequest::Add - UrlEscape failed on " + value, false);
    // Returning before any change leaves the URL, the checksum and the separator as they were, so
    // the request can go on without this parameter.
    return;
  }
  url_ += separator_ + name + L"=" + escaped;
  if (in_checksum) {
    checksum_.Add(name);
    checksum_.Add(value);
  }
  // Changed only once something was appended: the first parameter that is kept gets "?", even when
  // earlier ones were skipped, and those after it get "&".
  separator_ = L"&";
}

void CPluginHttpRequest::Add(const std::wstring& name, uint32_t value, bool in_checksum) {
  Add(name, std::to_wstring(value), in_checksum);
}

void CPluginHttpRequest::AddPluginId() {
  Add(L"plugin", settings_->Has(SETTING_PLUGIN_UNIQUE_ID)
                     ? settings_->GetString(SETTING_PLUGIN_UNIQUE_ID)
                     : client_->GetPluginId());
  Add(L"user", settings_->GetString(SETTING_USER_ID));
  Add(L"version", config::kModuleVersion);
}

void CPluginHttpRequest::AddOsInfo() {
  const platform::OsVersion version = platform::GetOsVersion();
  Add(L"os1", version.major);
  Add(L"os2", version.minor);
}

void CPluginHttpRequest::AppendChecksum() {
  if (!checksum_on_) return;
  // Written straight into the URL and not through Add, so that the parameter does not alter the
  // checksum it carries. Every call appends another one.
  url_ += separator_ + L"checksum=" + std::to_wstring(checksum_.Get());
  separator_ = L"&";
}

std::wstring CPluginHttpRequest::GetUrl() {
  AppendChecksum();
  return GetAccountServerAddress().Authority() + url_;
}

bool CPluginHttpRequest::Send(bool check_status) {
  AppendChecksum();
  failure_ = Failure::kNone;
  const AccountServerAddress server = GetAccountServerAddress();
  if (!SendHttpRequest(server.host, url_, &answer_, server.port, &outcome_)) {
    failure_ = Failure::kNotSent;
    return false;
  }
  // With check_status false, true means no more than that an answer arrived; the caller can run
  // CheckStatus itself, as CPluginUserManager::Exchange does.
  return check_status ? CheckStatus() : true;
}

bool CPluginHttpRequest::CheckStatus() {
  answer_ini_.Clear();
  // The seed is the bare script path, such as "/user_manager.php", and not url_, which has the
  // query attached by now.
  answer_ini_.SetInitialChecksumString(path_);
  if (!answer_ini_.Parse(answer_)) {
    failure_ = Failure::kAnswerLineTooLong;
    return false;
  }
  if (!answer_ini_.IsValidChecksum()) {
    failure_ = Failure::kAnswerChecksum;
    return false;
  }
  const IniKeyValuesA status = answer_ini_.GetSection("Status");
  const auto found = status.find("status");
  // A missing key fails in the same way as a value other than OK.
  if (found == status.end() || found->second != "OK") {
    failure_ = Failure::kAnswerStatus;
    return false;
  }
  failure_ = Failure::kNone;
  return true;
}

bool CPluginHttpRequest::SendHttpRequest(const std::wstring& host,
                                         const std::wstring& path_and_query, std::string* answer,
                                         uint16_t port, platform::HttpOutcome* outcome) {
  return platform::SendHttpRequest(host, path_and_query, answer, port,
                                   config::kAccountServerOriginToken, outcome);
}

std::wstring GetStandardUrl(const std::wstring& path, const ProcessServices& services) {
  CPluginHttpRequest request(path, true, services);
  request.AddPluginId();
  return request.GetUrl();
}

}  // namespace veloxa
