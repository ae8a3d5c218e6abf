// Downloading an address into a file, with progress and cancellation.
//
// Windows: URLDownloadToFileW with a bind-status callback (the browser's own
// download stack: its proxy, cache and cookies). POSIX: libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/network_limits.h"

namespace veloxa::platform {

// Called as data arrives: bytes received so far and the total (0 when the
// server sent no length). Return false to cancel the download.
using DownloadProgress = std::function<bool(uint64_t received, uint64_t total)>;

// HRESULT-style results of DownloadUrlToFile, the same on every build:
// - an HTTP status of 404 or 410 gives kDownloadResourceNotFound, any other
//   status of 400 or more kDownloadFailure (urlmon itself stores an error page
//   as a successful download; the Windows build checks the status);
// - a refused connection and an unknown host give kDownloadFailure, which is
//   what Wine's urlmon answers (Windows may answer kDownloadCannotConnect or
//   kDownloadResourceNotFound instead); the POSIX build answers as Wine;
// - an address that is not http or https gives kDownloadFailure;
// - a failure of the local file gives HRESULT_FROM_WIN32 of its Windows error
//   (0x8007xxxx).
constexpr uint32_t kDownloadOk = 0;
constexpr uint32_t kDownloadAborted = 0x80004004;           // E_ABORT: cancelled by the callback
constexpr uint32_t kDownloadCannotConnect = 0x800C0004;     // INET_E_CANNOT_CONNECT
constexpr uint32_t kDownloadResourceNotFound = 0x800C0005;  // INET_E_RESOURCE_NOT_FOUND
constexpr uint32_t kDownloadFailure = 0x800C0008;           // INET_E_DOWNLOAD_FAILURE
// The ends set by NetworkLimits: the deadline passed, the body grew beyond
// the size limit (HRESULT_FROM_WIN32 of ERROR_TIMEOUT and
// ERROR_FILE_TOO_LARGE); a raised stop gives kDownloadAborted.
constexpr uint32_t kDownloadTimedOut = 0x800705B4;
constexpr uint32_t kDownloadTooLarge = 0x800700DF;

// Downloads `url` (http or https) into the file `path`, replacing it. Returns
// kDownloadOk or a failure code (an HRESULT; POSIX maps libcurl's outcome
// onto the codes the Windows build gives for the same server behaviour). An
// HTTP status of 400 or more is a failure. After a failure or cancellation
// `path` holds no partial download of this call: the body goes into a
// temporary file beside `path`, which replaces `path` only when complete, so
// `path` keeps its old content (or stays absent). `progress` runs on the
// calling thread. The download ends at `limits.deadline_ms` after the call,
// when the body exceeds `limits.max_bytes`, and when its stop is raised (see
// the results above); the stop and the size are checked all along,
// also while the server sends nothing.
uint32_t DownloadUrlToFile(const std::wstring& url, const std::wstring& path,
                           const DownloadProgress& progress = {},
                           const NetworkLimits& limits = kFilterListLimits);

}  // namespace veloxa::platform
