// libcurl's transfer with a stop that is seen at once.
//
// curl_easy_perform calls the progress function about once a second while
// nothing arrives, so a stop raised while a server is silent would wait that
// long. PerformUntilStopped drives the transfer through a multi handle and
// looks at the stop between short waits instead.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>

#include "platform/network_limits.h"

namespace veloxa::platform {

// Runs the transfer of `handle` as curl_easy_perform does and returns its
// result. When `stop` (may be null) is raised before the end, the transfer
// ends within a few milliseconds with CURLE_ABORTED_BY_CALLBACK and
// `*stopped` is set.
CURLcode PerformUntilStopped(CURL* handle, const std::atomic<bool>* stop, bool* stopped);

// True when a transfer that began at `start` and ended with
// CURLE_OPERATION_TIMEDOUT ended at the deadline of `limits`: libcurl's own
// clock may end it a moment before ours says that the deadline has passed.
bool EndedAtDeadline(std::chrono::steady_clock::time_point start, const NetworkLimits& limits);

}  // namespace veloxa::platform
