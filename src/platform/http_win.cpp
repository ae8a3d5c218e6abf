// WinHTTP, synchronous. Session, connection and request each have an owner
// that closes them in reverse order of creation (request, connection,
// session) on every path; a failed close is reported.
//
// Steps and reports follow the order the account server protocol fixes: a
// step that cannot run because the one before produced no handle is
// reported as failed too, with the thread's current last error, so a failed
// WinHttpOpen gives three reports and a failed WinHttpConnect two.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/error_report.h"
#include "platform/http.h"
#include "platform/url_escape.h"
#include "platform/win_handle.h"

namespace veloxa::platform {
namespace {

// Canonical path and query: 2,048 characters and the terminating zero.
constexpr size_t kCanonicalCapacity = 2049;
// The identification header is read into a buffer of this many bytes.
constexpr DWORD kOriginHeaderBytes = 50;
// WinHTTP's own time-outs of the steps, kept while the deadline is further.
constexpr DWORD kConnectTimeoutMs = 60 * 1000;
constexpr DWORD kReceiveTimeoutMs = 30 * 1000;
// How near the deadline a step's time-out counts as the deadline's.
constexpr DWORD kDeadlineSlackMs = 250;

// The end of a request: what is left of its total time.
class Deadline {
 public:
  explicit Deadline(uint32_t ms)
      : unlimited_(ms == 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left, at least 1 (WinHTTP reads 0 as no limit).
  DWORD Left() const {
    if (unlimited_) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<int64_t>(1, left.count()));
  }
  bool Passed() const { return !unlimited_ && std::chrono::steady_clock::now() >= end_; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// Bounds the waits of the coming steps by the step time-outs and by what is
// left of the deadline.
void BoundWaits(HINTERNET request, const Deadline& deadline) {
  const DWORD left = deadline.Left();
  const int connect = static_cast<int>(std::min(kConnectTimeoutMs, left));
  const int receive = static_cast<int>(std::min(kReceiveTimeoutMs, left));
  ::WinHttpSetTimeouts(request, connect, connect, receive, receive);
}

void Report(uint32_t error, int32_t code, const wchar_t* step) {
  ReportError(error, PLUGIN_ERROR_HTTP_REQUEST, code,
              std::wstring(L"HttpRequest::SendHttpRequest - ") + step, false);
}

void CloseInternetHandle(HINTERNET handle) {
  if (!::WinHttpCloseHandle(handle)) {
    ReportError(::GetLastError(), PLUGIN_ERROR_HTTP, 2,
                L"Http::~HINTERNETHandle - WinHttpCloseHandle", false);
  }
}

// Owns one WinHTTP handle (session, connection or request).
using HINTERNETHandle = UniqueHandle<HINTERNET, CloseInternetHandle, nullptr>;

// A string WinHTTP allocated with GlobalAlloc.
void FreeGlobalString(LPWSTR text) {
  ::GlobalFree(text);
}
using GlobalString = UniqueHandle<LPWSTR, FreeGlobalString, nullptr>;

std::wstring TextOf(const GlobalString& text) {
  return text ? std::wstring(text.get()) : std::wstring();
}

void Fail(HttpOutcome* outcome, HttpOutcome::Failure failure, uint32_t error) {
  if (outcome == nullptr) return;
  outcome->failure = failure;
  outcome->error = error;
}

// Step 6: after a failed name resolution, asks automatic proxy discovery
// (DHCP and DNS) for a proxy of the address, sets it on the request and sends
// again. False (reported) when any of that fails.
bool SendThroughDiscoveredProxy(HINTERNET session, HINTERNET request, const std::wstring& host,
                                const std::wstring& path_and_query, uint16_t port,
                                HttpOutcome* outcome) {
  const std::wstring address =
      std::wstring(port == INTERNET_DEFAULT_HTTPS_PORT ? L"https://" : L"http://") + host +
      path_and_query;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  options.lpszAutoConfigUrl = nullptr;
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session, address.c_str(), &options, &info)) {
    const DWORD error = ::GetLastError();
    ReportError(error, PLUGIN_ERROR_HTTP_REQUEST, 13,
                L"HttpRequest::SendHttpRequest WinHttpGetProxyForUrl", false);
    Fail(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  const GlobalString proxy(info.lpszProxy);
  const GlobalString bypass(info.lpszProxyBypass);
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
    const DWORD error = ::GetLastError();
    Report(error, 12, L"WinHttpSetOption");
    Fail(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, /*dwHeadersLength=*/0,
                            WINHTTP_NO_REQUEST_DATA, /*dwOptionalLength=*/0,
                            /*dwTotalLength=*/0, /*dwContext=*/0)) {
    const DWORD error = ::GetLastError();
    Report(error, 5, L"WinHttpSendRequest");
    Fail(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  return true;
}

// Step 8: false only when the identification header names another server.
bool IsFromAccountServer(HINTERNET request, const std::wstring& origin_token) {
  wchar_t value[kOriginHeaderBytes / sizeof(wchar_t)] = {};
  DWORD length = kOriginHeaderBytes;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, kOriginHeader, value, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
    Report(::GetLastError(), 7, L"WinHttpQueryHeaders");
    return true;
  }
  if (std::wstring(value, length / sizeof(wchar_t)) != origin_token) {
    Report(0, 8, L"Reponse not from correct server");
    return false;
  }
  return true;
}

uint32_t StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

}  // namespace

bool GetProxySettings(std::wstring* proxy, std::wstring* bypass) {
  proxy->clear();
  bypass->clear();
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    ReportError(::GetLastError(), PLUGIN_ERROR_HTTP, 1,
                L"Http::GetProxySettings - WinHttpGetIEProxyConfigForCurrentUser", false);
    return false;
  }
  const GlobalString auto_config_url(config.lpszAutoConfigUrl);
  const GlobalString proxy_text(config.lpszProxy);
  const GlobalString bypass_text(config.lpszProxyBypass);
  *proxy = TextOf(proxy_text);
  *bypass = TextOf(bypass_text);
  return true;
}

bool SendHttpRequest(const std::wstring& host, const std::wstring& path_and_query,
                     std::string* answer, uint16_t port, const std::wstring& origin_token,
                     HttpOutcome* outcome, const NetworkLimits& limits) {
  const Deadline deadline(limits.deadline_ms);
  if (outcome != nullptr) *outcome = HttpOutcome();
  std::wstring canonical;
  if (UrlCanonicalize(path_and_query, kUrlEscapeUnsafe, kCanonicalCapacity, &canonical) != kUrlOk) {
    Fail(outcome, HttpOutcome::Failure::kAddress, 0);
    return false;
  }

  std::wstring proxy;
  std::wstring bypass;
  GetProxySettings(&proxy, &bypass);
  HINTERNETHandle session(
      proxy.empty() ? ::WinHttpOpen(kHttpUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, /*dwFlags=*/0)
                    : ::WinHttpOpen(kHttpUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                    bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                                    /*dwFlags=*/0));
  if (!session) Report(::GetLastError(), 2, L"WinHttpOpen");

  HINTERNETHandle connection;
  if (session) connection.reset(::WinHttpConnect(session.get(), host.c_str(), port, 0));
  if (!connection) Report(::GetLastError(), 3, L"WinHttpConnect");

  HINTERNETHandle request;
  if (connection) {
    request.reset(
        ::WinHttpOpenRequest(connection.get(), L"GET", canonical.c_str(), /*pwszVersion=*/nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             port == INTERNET_DEFAULT_HTTPS_PORT ? WINHTTP_FLAG_SECURE : 0));
  }
  if (!request) {
    const DWORD error = ::GetLastError();
    Report(error, 4, L"WinHttpOpenRequest");
    Fail(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  // A failure at the deadline is a time-out of the step it cut; a raised
  // stop ends the request between steps and reads.
  const auto timed_out = [&](DWORD error, int32_t code, const wchar_t* step) {
    // A step's wait, bounded by what was left of the deadline, may end a
    // moment before the deadline itself has passed.
    const bool wait_ended = error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
    if (!deadline.Passed() && !(wait_ended && deadline.Left() <= kDeadlineSlackMs)) return false;
    Report(kWinHttpTimeout, code, step);
    Fail(outcome, HttpOutcome::Failure::kTimedOut, kWinHttpTimeout);
    return true;
  };
  const auto stopped = [&] {
    if (!IsStopped(limits)) return false;
    Fail(outcome, HttpOutcome::Failure::kStopped, kWinHttpOperationCancelled);
    return true;
  };
  if (stopped()) return false;
  BoundWaits(request.get(), deadline);

  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, /*dwHeadersLength=*/0,
                            WINHTTP_NO_REQUEST_DATA, /*dwOptionalLength=*/0,
                            /*dwTotalLength=*/0, /*dwContext=*/0)) {
    const DWORD error = ::GetLastError();
    if (stopped() || timed_out(error, 5, L"WinHttpSendRequest")) return false;
    if (error != ERROR_WINHTTP_NAME_NOT_RESOLVED) {
      Report(error, 5, L"WinHttpSendRequest");
      Fail(outcome, HttpOutcome::Failure::kConnection, error);
      return false;
    }
    if (!SendThroughDiscoveredProxy(session.get(), request.get(), host, path_and_query, port,
                                    outcome)) {
      return false;
    }
  }

  if (stopped()) return false;
  BoundWaits(request.get(), deadline);
  if (!::WinHttpReceiveResponse(request.get(), /*lpReserved=*/nullptr)) {
    const DWORD error = ::GetLastError();
    if (stopped() || timed_out(error, 6, L"WinHttpReceiveResponse")) return false;
    Report(error, 6, L"WinHttpReceiveResponse");
    Fail(outcome, HttpOutcome::Failure::kNoAnswer, error);
    return false;
  }
  if (outcome != nullptr) outcome->http_status = StatusOf(request.get());

  if (port != INTERNET_DEFAULT_HTTP_PORT && !IsFromAccountServer(request.get(), origin_token)) {
    Fail(outcome, HttpOutcome::Failure::kWrongOrigin, 0);
    return false;
  }

  size_t received = 0;
  for (;;) {
    if (stopped() || timed_out(0, 10, L"WinHttpReadData")) return false;
    BoundWaits(request.get(), deadline);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
      const DWORD error = ::GetLastError();
      if (stopped() || timed_out(error, 10, L"WinHttpReadData")) return false;
      Report(error, 9, L"WinHttpQueryDataAvailable");
      Fail(outcome, HttpOutcome::Failure::kRead, error);
      return false;
    }
    if (available == 0) break;
    // Never more than one byte beyond the limit is asked for.
    const size_t limit = static_cast<size_t>(limits.max_bytes);
    const DWORD wanted =
        static_cast<DWORD>(std::min<size_t>(available, limit - std::min(received, limit) + 1));
    std::vector<char> chunk(static_cast<size_t>(wanted) + 1, '\0');
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), chunk.data(), wanted, &read)) {
      const DWORD error = ::GetLastError();
      if (stopped() || timed_out(error, 10, L"WinHttpReadData")) return false;
      Report(error, 10, L"WinHttpReadData");
      Fail(outcome, HttpOutcome::Failure::kRead, error);
      return false;
    }
    received += read;
    if (received > limit) {
      Report(kErrorInsufficientBuffer, kHttpReportAnswerTooLong, L"Answer too long");
      Fail(outcome, HttpOutcome::Failure::kTooLong, kErrorInsufficientBuffer);
      return false;
    }
    if (answer != nullptr) answer->append(chunk.data(), std::strlen(chunk.data()));
  }
  return true;
}

}  // namespace veloxa::platform
