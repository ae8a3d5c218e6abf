/*
 * Runs one easy handle inside a multi handle that lives only for the call, alternating a
 * non-blocking step with a short wait and a look at the stop flag. A separate check, made after
 * the transfer, tells the overall deadline from other time-outs.
 */
#include "platform/curl_transfer_posix.h"

namespace veloxa::platform {
namespace {

// How long one wait for the network lasts before the stop is looked at.
constexpr int kStopPollMs = 20;
// How near the deadline a time-out counts as the deadline's.
constexpr std::chrono::milliseconds kDeadlineSlack{250};

}  // namespace

CURLcode PerformUntilStopped(CURL* handle, const std::atomic<bool>* stop, bool* stopped) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  bool ended = false;
  // Starts at 1 so that the loop makes its first step.
  int running = 1;
  while (running > 0) {
    if (stop != nullptr && stop->load()) {
      *stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      ended = true;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      ended = true;
      break;
    }
    if (running > 0 && curl_multi_poll(multi, /*extra_fds=*/nullptr, 0, kStopPollMs,
                                       /*numfds=*/nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      ended = true;
      break;
    }
  }
  if (!ended) {
    int left = 0;
    // The transfer's own result, a time-out for example, arrives only as a message;
    // curl_multi_perform returning CURLM_OK says nothing about it.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
      }
    }
  }
  // The easy handle stays the caller's, who can still query it afterwards.
  curl_multi_remove_handle(multi, handle);
  curl_multi_cleanup(multi);
  return result;
}

bool EndedAtDeadline(std::chrono::steady_clock::time_point start, const NetworkLimits& limits) {
  // With a deadline of 10000 ms, a time-out from 9750 ms on counts; 0 means no deadline.
  return limits.deadline_ms != 0 && std::chrono::steady_clock::now() - start + kDeadlineSlack >=
                                        std::chrono::milliseconds(limits.deadline_ms);
}

}  // namespace veloxa::platform
