// One synchronous HTTP GET to the account server, its answer read into memory.
//
// Windows: WinHTTP with the user's browser proxy configuration, one retry
// through an automatically discovered proxy when the host name cannot be
// resolved, and a check of the server's identification header when the port
// is not 80. POSIX: libcurl with the same contract, the proxy named by the
// environment (http_proxy, no_proxy) and the same time-outs (60 seconds to
// connect, 30 seconds without data while waiting). On both, the request as a
// whole ends at the deadline of its NetworkLimits, a body beyond their size
// fails, and their stop cuts the request short within moments, also while
// the server sends nothing.
//
// Failures are reported with ReportError in area 14 (the request) and 15
// (the support functions), with the codes of the Windows steps; the POSIX
// build reports the code of the step that has the same role, with the
// WinHTTP error number that WinHTTP gives for the same failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/network_limits.h"

namespace veloxa::platform {

// The user agent of every request.
constexpr wchar_t kHttpUserAgent[] = L"Veloxa BHO/1.0";

// The answer of the account server is a short ini text; reading stops, and
// the request fails, when a body grows beyond this many bytes.
constexpr size_t kMaxHttpAnswerBytes = kAnswerLimits.max_bytes;

// The header that identifies the account server on ports other than 80.
constexpr wchar_t kOriginHeader[] = L"X-AIDPING";

// WinHTTP error numbers, the same on every build.
constexpr uint32_t kWinHttpTimeout = 12002;
constexpr uint32_t kWinHttpInternalError = 12004;
constexpr uint32_t kWinHttpOperationCancelled = 12017;
constexpr uint32_t kWinHttpNameNotResolved = 12007;
constexpr uint32_t kWinHttpCannotConnect = 12029;
constexpr uint32_t kWinHttpConnectionError = 12030;
constexpr uint32_t kWinHttpHeaderNotFound = 12150;
constexpr uint32_t kWinHttpInvalidServerResponse = 12152;
constexpr uint32_t kWinHttpSecureFailure = 12175;

// Windows error reported with HTTP_REQUEST_ERROR_ANSWER_TOO_LONG: ERROR_INSUFFICIENT_BUFFER.
constexpr uint32_t kErrorInsufficientBuffer = 122;

// What became of a request, for messages to a person; the bool result of
// SendHttpRequest is the contract.
struct HttpOutcome {
  enum class Failure {
    kNone,
    kAddress,      // the path and query could not be canonicalised
    kConnection,   // no session, connection or request, or sending failed
    kNoAnswer,     // no answer arrived (time-out, connection closed)
    kWrongOrigin,  // the identification header named another server
    kRead,         // reading the body failed
    kTooLong,      // the body exceeded the size limit
    kTimedOut,     // the deadline passed (kWinHttpTimeout)
    kStopped,      // the stop was raised (kWinHttpOperationCancelled)
  };
  Failure failure = Failure::kNone;
  uint32_t error = 0;        // the Windows or WinHTTP error of the failed step
  uint32_t http_status = 0;  // status of the answer, 0 when none arrived
};

// Sends GET `path_and_query` to `host`:`port` (HTTPS exactly when the port is
// 443) and appends the body to `*answer` (null: the body is read and
// dropped), each chunk up to its first zero byte. True iff an answer arrived
// and was read whole; the HTTP status is not judged here (the caller checks
// the answer itself). When the port is not 80 and the answer carries the
// identification header, it must equal `origin_token` exactly. On failure
// `*answer` keeps what was read. `outcome` (may be null) receives the
// details. The request ends at `limits.deadline_ms` after the call (failure
// kTimedOut, reported as a time-out of the step it cut), a body beyond
// `limits.max_bytes` fails as kTooLong, and a raised stop ends it as
// kStopped (not reported: its owner asked for it).
bool SendHttpRequest(const std::wstring& host, const std::wstring& path_and_query,
                     std::string* answer, uint16_t port, const std::wstring& origin_token,
                     HttpOutcome* outcome = nullptr, const NetworkLimits& limits = kAnswerLimits);

// The user's proxy configuration: the browser's proxy and bypass list
// (WinHttpGetIEProxyConfigForCurrentUser; POSIX: http_proxy and no_proxy of
// the environment, either case). Both outputs are emptied first and stay
// empty when nothing is configured. False (and reported, area 15 code 1)
// when the configuration cannot be read.
bool GetProxySettings(std::wstring* proxy, std::wstring* bypass);

}  // namespace veloxa::platform
