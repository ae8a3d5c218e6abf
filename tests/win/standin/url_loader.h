// Loading an address the way the browser loads page content: an asynchronous
// urlmon bind on the calling single-threaded apartment thread, which pumps its
// messages until the bind ends (urlmon and the system's http handler call back
// on this thread through posted messages).
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace veloxa::standin {

struct UrlLoad {
  // The bind's result: S_OK, or the failure urlmon reported (the start
  // refused, a network error, an HTTP error status, ...). E_PENDING when the
  // bind did not end in time.
  HRESULT result = E_PENDING;
  // The bytes received.
  std::string data;
  // Every BINDSTATUS the bind reported, in order.
  std::vector<ULONG> progress;
};

// Request header the loader adds through IHttpNegotiate, so that a server can
// tell the browser's own requests.
constexpr char kBrowserHeaderName[] = "X-Standin-Browser";
constexpr char kBrowserHeaderValue[] = "veloxa-standin";

// Loads `url` (asynchronous bind to an IStream, reading pulled data as it
// arrives; the cache is neither read nor written). Waits at most `timeout_ms`.
UrlLoad LoadUrl(const std::wstring& url, DWORD timeout_ms = 20000);

// Runs the calling thread's messages until `done()` is true or `timeout_ms`
// passed. True iff done.
template <typename Done>
bool PumpMessagesUntil(Done done, DWORD timeout_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20)),
                                QS_ALLINPUT);
  }
}

}  // namespace veloxa::standin
