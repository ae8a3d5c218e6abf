// libcurl in place of the browser's download stack. The transfer goes into a
// temporary file beside the target, which replaces the target only when the
// whole body has arrived; libcurl's outcomes are translated into the results
// urlmon gives for the same server behaviour (see download.h).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/curl_transfer_posix.h"
#include "platform/download.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/posix_util.h"

namespace veloxa::platform {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  const DownloadProgress* progress = nullptr;
  const NetworkLimits* limits = nullptr;
  uint64_t received = 0;
  bool cancelled = false;
  bool stopped = false;
  bool too_large = false;
  uint32_t write_error = 0;
};

// Called by libcurl with each piece of the body; a result other than `count`
// ends the transfer.
size_t WriteBody(char* data, size_t /*size*/, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (IsStopped(*transfer->limits)) {
    transfer->stopped = true;
    return 0;
  }
  if (transfer->received + count > transfer->limits->max_bytes) {
    transfer->too_large = true;
    return 0;
  }
  if (count > 0 && std::fwrite(data, 1, count, transfer->file) != count) {
    transfer->write_error = LastErrno();
    return 0;
  }
  transfer->received += count;
  if (*transfer->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
    bool go_on = false;
    try {
      go_on = (*transfer->progress)(transfer->received, total);
    } catch (...) {
      // Nothing may unwind through libcurl; a failing callback cancels.
    }
    if (!go_on) {
      transfer->cancelled = true;
      return 0;
    }
  }
  return count;
}

uint32_t HresultFromError(uint32_t error) {
  return error == 0 ? 0 : (0x80070000u | (error & 0xFFFFu));
}

// The result urlmon gives for the same server behaviour. Wine's urlmon
// reports refused connections and unknown hosts alike as a download failure;
// the HTTP status is judged as the Windows build judges it.
uint32_t ResultOf(CURLcode code, const Transfer& transfer, bool deadline_passed) {
  if (transfer.cancelled || transfer.stopped) return kDownloadAborted;
  if (transfer.too_large) return kDownloadTooLarge;
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_passed) return kDownloadTimedOut;
  if (transfer.write_error != 0) return HresultFromError(transfer.write_error);
  switch (code) {
    case CURLE_OK:
      return kDownloadOk;
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
      return status == 404 || status == 410 ? kDownloadResourceNotFound : kDownloadFailure;
    }
    case CURLE_ABORTED_BY_CALLBACK:
      return kDownloadAborted;
    default:
      return kDownloadFailure;
  }
}

// Runs the transfer into `file`; the result as DownloadUrlToFile gives it.
uint32_t Fetch(const std::wstring& url, std::FILE* file, const DownloadProgress& progress,
               const NetworkLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return HresultFromError(kErrorNotEnoughMemory);
  Transfer transfer;
  transfer.curl = curl;
  transfer.file = file;
  transfer.progress = &progress;
  transfer.limits = &limits;
  const std::string address = WideToUtf8(url);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // Only the web: an address from outside must not read local files or reach
  // other services, neither directly nor through a redirection.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more fails
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  // A server that stops sending for a minute ends the download.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // The whole download, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline_ms));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = PerformUntilStopped(curl, StopOf(limits), &transfer.stopped);
  const bool deadline_passed = EndedAtDeadline(start, limits);
  const uint32_t result = ResultOf(code, transfer, deadline_passed);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace

uint32_t DownloadUrlToFile(const std::wstring& url, const std::wstring& path,
                           const DownloadProgress& progress, const NetworkLimits& limits) {
  const size_t slash = path.rfind(L'/');
  const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
  std::wstring temp;
  if (const uint32_t error = MakeTempFile(folder.empty() ? L"/" : folder, L"vxd", &temp)) {
    return HresultFromError(error);
  }
  std::FILE* file = std::fopen(NativePath(temp).c_str(), "wb");
  if (file == nullptr) {
    const uint32_t error = LastErrno();
    RemoveFile(temp);
    return HresultFromError(error);
  }
  uint32_t result = Fetch(url, file, progress, limits);
  if (std::fclose(file) != 0 && result == kDownloadOk) result = HresultFromError(LastErrno());
  if (result == kDownloadOk) result = HresultFromError(MoveFileReplacing(temp, path));
  if (result != kDownloadOk) RemoveFile(temp);
  return result;
}

}  // namespace veloxa::platform
