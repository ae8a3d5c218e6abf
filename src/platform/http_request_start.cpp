/*
 * Prepares a request without contacting its server: the target is checked first, then the stop,
 * and the first failure ends the call with its reason in the outcome.
 */
#include "platform/http_request_start.h"

#include <atomic>

#include "platform/network_limits.h"
#include "platform/url_escape.h"

namespace veloxa::platform {
namespace {

// The longest canonical target WinHTTP's callers here accept, with its
// terminating null.
constexpr size_t kCanonicalCapacity = 2049;

}  // namespace

void FailHttpRequest(HttpOutcome* outcome, HttpOutcome::Failure failure, uint32_t error) {
  if (outcome == nullptr) return;
  outcome->failure = failure;
  outcome->error = error;
}

bool StartHttpRequest(const std::wstring& path_and_query, const NetworkLimits& limits,
                      HttpOutcome* outcome, HttpRequestStart* start) {
  if (outcome != nullptr) *outcome = HttpOutcome();
  if (UrlCanonicalize(path_and_query, kUrlEscapeUnsafe, kCanonicalCapacity,
                      &start->canonical_target) != kUrlOk) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kAddress, 0);
    return false;
  }
  const std::atomic<bool>* stop = StopOf(limits);
  // Tested before the proxy lookup, which can report an error of its own; a stop raised later is
  // left to the wait loop.
  if (stop != nullptr && stop->load()) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kStopped, kWinHttpOperationCancelled);
    return false;
  }
  // The result is ignored because a failed WinHTTP lookup leaves both strings empty, and the
  // session then opens with the default proxy access type.
  GetProxySettings(&start->proxy, &start->bypass);
  return true;
}

}  // namespace veloxa::platform
