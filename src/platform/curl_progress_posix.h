// libcurl's progress callback of the POSIX network waits (downloads and HTTP
// requests): it ends a transfer once the stop of its limits is raised, also
// while libcurl waits for data that does not come.
#pragma once

#include <curl/curl.h>

#include "platform/network_limits.h"

namespace veloxa::platform {

// libcurl's CURLOPT_XFERINFOFUNCTION over a Transfer (CURLOPT_XFERINFODATA)
// with the members `const NetworkLimits* limits` and `bool stopped`. Called by
// libcurl while it waits as well as while data arrives (at least once a
// second); when the stop is raised it sets `stopped` and returns 1, which
// ends the transfer; otherwise 0.
template <typename Transfer>
int StopWhenRaised(void* user, curl_off_t /*download_total*/, curl_off_t /*downloaded*/,
                   curl_off_t /*upload_total*/, curl_off_t /*uploaded*/) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!IsStopped(*transfer->limits)) return 0;
  transfer->stopped = true;
  return 1;
}

// Makes `curl` call StopWhenRaised on `transfer`, which must outlive the
// transfer.
template <typename Transfer>
void StopTransferWhenRaised(CURL* curl, Transfer* transfer) {
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenRaised<Transfer>);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
}

}  // namespace veloxa::platform
