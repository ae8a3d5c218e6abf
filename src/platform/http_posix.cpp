// libcurl in place of WinHTTP, with the same contract (see http.h): the
// address is canonicalised as WinHTTP receives it, characters beyond ASCII
// and spaces are sent as percent-escaped UTF-8 as WinHTTP sends them, the
// proxy comes from the environment, and failures are reported with the code
// of the WinHTTP step that has the same role and the WinHTTP error WinHTTP
// gives for the same failure. Automatic proxy discovery has no counterpart
// here: an unknown host is a failed send.
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/curl_transfer_posix.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/http.h"
#include "platform/http_request_start.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa::platform {
namespace {

// WinHTTP's default time-outs: 60 seconds to connect, 30 to receive.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kReceiveTimeoutSeconds = 30;
// The Windows build reads the identification header into 50 bytes.
constexpr size_t kOriginHeaderBytes = 50;

void Report(uint32_t error, int32_t code, const wchar_t* step) {
  ReportError(error, PLUGIN_ERROR_HTTP_REQUEST, code,
              std::wstring(L"HttpRequest::SendHttpRequest - ") + step, false);
}

// The request target as WinHTTP puts it on the wire: UTF-8, with bytes
// beyond ASCII, control characters and spaces percent-escaped.
std::string WireTarget(const std::wstring& canonical) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  for (const char c : WideToUtf8(canonical)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0xF];
    } else {
      target += c;
    }
  }
  return target;
}

struct Transfer {
  std::string* answer = nullptr;
  uint16_t port = 0;
  const std::wstring* origin_token = nullptr;
  const NetworkLimits* limits = nullptr;
  size_t received = 0;
  bool too_long = false;
  bool stopped = false;
  bool have_status = false;
  std::string origin;  // value of the identification header
  bool have_origin = false;
  bool origin_checked = false;
  bool wrong_origin = false;
};

// Step 8 of the Windows build, once the answer's headers are in: on ports
// other than 80 the identification header must name the account server. A
// missing header (or one longer than WinHTTP's 50-byte buffer takes) is
// reported and accepted. False when it names another server.
bool CheckOrigin(Transfer* transfer) {
  if (transfer->origin_checked) return !transfer->wrong_origin;
  transfer->origin_checked = true;
  if (transfer->port == 80) return true;
  const std::wstring origin = Utf8ToWide(transfer->origin);
  if (!transfer->have_origin) {
    Report(kWinHttpHeaderNotFound, HTTP_REQUEST_ERROR_QUERY_HEADERS, L"WinHttpQueryHeaders");
  } else if ((ToUtf16(origin).size() + 1) * sizeof(char16_t) > kOriginHeaderBytes) {
    Report(kErrorInsufficientBuffer, HTTP_REQUEST_ERROR_QUERY_HEADERS, L"WinHttpQueryHeaders");
  } else if (origin != *transfer->origin_token) {
    Report(0, HTTP_REQUEST_ERROR_WRONG_SERVER, L"Reponse not from correct server");
    transfer->wrong_origin = true;
  }
  return !transfer->wrong_origin;
}

size_t ReceiveBody(char* data, size_t /*size*/, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!CheckOrigin(transfer)) return 0;  // ends the transfer
  if (IsStopped(*transfer->limits)) {
    transfer->stopped = true;
    return 0;
  }
  transfer->received += count;
  if (transfer->received > transfer->limits->max_bytes) {
    transfer->too_long = true;
    return 0;
  }
  // Each piece counts up to its first zero byte, as the Windows build reads
  // chunks.
  if (transfer->answer != nullptr) transfer->answer->append(data, strnlen(data, count));
  return count;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.data(), prefix, length) == 0;
}

size_t ReceiveHeader(char* data, size_t /*size*/, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (StartsWithIgnoringCase(line, "HTTP/")) {
    // A new answer (after a redirection or an interim answer) starts afresh.
    transfer->have_status = true;
    transfer->have_origin = false;
    transfer->origin.clear();
    return count;
  }
  const std::string name = WideToUtf8(kOriginHeader) + ":";
  if (StartsWithIgnoringCase(line, name.c_str())) {
    std::string value = line.substr(name.size());
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    transfer->origin = value;
    transfer->have_origin = true;
  }
  return count;
}

// The WinHTTP error WinHTTP gives for the same failure.
uint32_t WinHttpErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kWinHttpTimeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kWinHttpConnectionError;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return kWinHttpInvalidServerResponse;
    case CURLE_OUT_OF_MEMORY:
      return kErrorNotEnoughMemory;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return kWinHttpSecureFailure;
    default:
      return kWinHttpInternalError;
  }
}

// True for failures that happen before the request is on its way (WinHTTP
// reports them from WinHttpSendRequest).
bool IsSendFailure(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

// Owns one easy handle.
class Curl {
 public:
  Curl() {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~Curl() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace

bool GetProxySettings(std::wstring* proxy, std::wstring* bypass) {
  *proxy = GetEnvironmentValue(L"http_proxy");
  if (proxy->empty()) *proxy = GetEnvironmentValue(L"HTTP_PROXY");
  *bypass = GetEnvironmentValue(L"no_proxy");
  if (bypass->empty()) *bypass = GetEnvironmentValue(L"NO_PROXY");
  return true;
}

namespace {

// The options of one request on `handle`: the address, the proxy, the time-outs
// and where the headers and the body go (`transfer`, which must outlive the
// transfer).
void SetRequestOptions(CURL* handle, const std::string& url, const HttpRequestStart& request,
                       const NetworkLimits& limits, Transfer* transfer) {
  const std::string user_agent = WideToUtf8(kHttpUserAgent);
  const std::string proxy_name = WideToUtf8(request.proxy);
  const std::string proxy_bypass = WideToUtf8(request.bypass);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  // Exactly the proxy the configuration names, or none.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy_name.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy_bypass.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kReceiveTimeoutSeconds);
  // The whole request, connecting included.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline_ms));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ReceiveHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ReceiveBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer);
}

// What a finished transfer comes to: true for an answer to keep; else false,
// with the failure reported as the WinHTTP step that meets it would report it,
// and set in `outcome`.
bool JudgeTransfer(CURLcode code, CURL* handle, Transfer* transfer,
                   std::chrono::steady_clock::time_point start, const NetworkLimits& limits,
                   HttpOutcome* outcome) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (outcome != nullptr) outcome->http_status = static_cast<uint32_t>(status);

  if (transfer->wrong_origin) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kWrongOrigin, 0);
    return false;
  }
  if (transfer->stopped) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kStopped, kWinHttpOperationCancelled);
    return false;
  }
  if (code == CURLE_OPERATION_TIMEDOUT && EndedAtDeadline(start, limits)) {
    if (!transfer->have_status) {
      Report(kWinHttpTimeout,
             IsSendFailure(code, handle) ? HTTP_REQUEST_ERROR_SEND : HTTP_REQUEST_ERROR_RECEIVE,
             IsSendFailure(code, handle) ? L"WinHttpSendRequest" : L"WinHttpReceiveResponse");
    } else {
      Report(kWinHttpTimeout, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData");
    }
    FailHttpRequest(outcome, HttpOutcome::Failure::kTimedOut, kWinHttpTimeout);
    return false;
  }
  if (transfer->too_long) {
    Report(kErrorInsufficientBuffer, HTTP_REQUEST_ERROR_ANSWER_TOO_LONG, L"Answer too long");
    FailHttpRequest(outcome, HttpOutcome::Failure::kTooLong, kErrorInsufficientBuffer);
    return false;
  }
  if (code != CURLE_OK && !transfer->have_status) {
    const uint32_t error = WinHttpErrorOf(code);
    if (IsSendFailure(code, handle)) {
      Report(error, HTTP_REQUEST_ERROR_SEND, L"WinHttpSendRequest");
      FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    } else {
      Report(error, HTTP_REQUEST_ERROR_RECEIVE, L"WinHttpReceiveResponse");
      FailHttpRequest(outcome, HttpOutcome::Failure::kNoAnswer, error);
    }
    return false;
  }
  // An answer without a body has not been judged yet.
  if (!CheckOrigin(transfer)) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kWrongOrigin, 0);
    return false;
  }
  if (code != CURLE_OK) {
    const uint32_t error = WinHttpErrorOf(code);
    Report(error, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData");
    FailHttpRequest(outcome, HttpOutcome::Failure::kRead, error);
    return false;
  }
  return true;
}

}  // namespace

bool SendHttpRequest(const std::wstring& host, const std::wstring& path_and_query,
                     std::string* answer, uint16_t port, const std::wstring& origin_token,
                     HttpOutcome* outcome, const NetworkLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  HttpRequestStart request;
  if (!StartHttpRequest(path_and_query, limits, outcome, &request)) return false;

  // One handle does the work of WinHTTP's session, connection and request: a
  // failure to create it stands for all three.
  Curl curl;
  if (curl.get() == nullptr) {
    Report(kErrorNotEnoughMemory, HTTP_REQUEST_ERROR_OPEN, L"WinHttpOpen");
    Report(kErrorNotEnoughMemory, HTTP_REQUEST_ERROR_CONNECT, L"WinHttpConnect");
    Report(kErrorNotEnoughMemory, HTTP_REQUEST_ERROR_OPEN_REQUEST, L"WinHttpOpenRequest");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, kErrorNotEnoughMemory);
    return false;
  }
  const bool secure = port == 443;
  const std::string url = std::string(secure ? "https://" : "http://") + WideToUtf8(host) + ":" +
                          std::to_string(port) + WireTarget(request.canonical_target);
  Transfer transfer;
  transfer.answer = answer;
  transfer.port = port;
  transfer.origin_token = &origin_token;
  transfer.limits = &limits;
  SetRequestOptions(curl.get(), url, request, limits, &transfer);
  const CURLcode code = PerformUntilStopped(curl.get(), StopOf(limits), &transfer.stopped);
  return JudgeTransfer(code, curl.get(), &transfer, start, limits, outcome);
}

}  // namespace veloxa::platform
