// The steps SendHttpRequest takes on every system before it talks to the
// network, written once for the WinHTTP and the libcurl implementation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http.h"

namespace veloxa::platform {

// Sets `*outcome` (may be null) to `failure` with `error`.
void FailHttpRequest(HttpOutcome* outcome, HttpOutcome::Failure failure, uint32_t error);

// What a request starts from: its target as it goes on the wire (escaped,
// canonical) and the user's proxy settings (empty: none).
struct HttpRequestStart {
  std::wstring canonical_target;
  std::wstring proxy;
  std::wstring bypass;
};

// Clears `*outcome` (may be null), makes `path_and_query` canonical and, unless
// the stop of `limits` is already set, reads the proxy settings. False when the
// target cannot be made canonical (too long, or not escapable: a kAddress
// failure) or the request was stopped before it began (kStopped, with the
// error of a cancelled WinHTTP operation).
bool StartHttpRequest(const std::wstring& path_and_query, const NetworkLimits& limits,
                      HttpOutcome* outcome, HttpRequestStart* start);

}  // namespace veloxa::platform
