// URLDownloadToFileW is synchronous: it runs the browser's download stack and
// calls our bind-status callback on this thread as data arrives. The body goes
// into a temporary file beside the target, which replaces the target only
// after a complete download, so a failed or cancelled call leaves the target
// as it was on every Windows version.
//
// urlmon saves an error page like any other body and reports success (Wine
// does so for 403, 404 and 500), so the callback also answers IHttpNegotiate
// to learn the status and stops the download of an error page itself.
#include <windows.h>

#include <urlmon.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/download.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace veloxa::platform {
namespace {

// Forwards the download's progress to a DownloadProgress and notes the HTTP
// status. Reference counted for real: urlmon may hold it a little longer than
// the download lasts, so Detach() cuts it off from the caller's function
// before the call returns.
class DownloadCallback final : public IBindStatusCallback, public IHttpNegotiate {
 public:
  DownloadCallback(const DownloadProgress& progress, const NetworkLimits& limits)
      : progress_(&progress),
        limits_(limits),
        stop_(StopOf(limits)),
        start_(std::chrono::steady_clock::now()) {}

  // The result NetworkLimits imposed, or kDownloadOk.
  uint32_t limit_result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_result_;
  }

  // True when the progress function asked to stop.
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  // The status of the HTTP response, 0 before it arrived.
  DWORD http_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return http_status_;
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = nullptr;
    stop_ = nullptr;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IBindStatusCallback)) {
      *object = static_cast<IBindStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(iid, IID_IHttpNegotiate)) {
      *object = static_cast<IHttpNegotiate*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override {
    return static_cast<ULONG>(::InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const LONG references = ::InterlockedDecrement(&references_);
    if (references == 0) delete this;
    return static_cast<ULONG>(references);
  }

  // IBindStatusCallback
  HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD /*reserved*/,
                                           IBinding* binding) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    binding_ = binding;
    return S_OK;
  }

  // Called by the watcher while the download waits for data: applies the
  // limits, the size to what has arrived so far, and aborts the binding when
  // one is passed. What has arrived is in the download's cache file as it
  // comes (urlmon may read a long body whole into it before it reports
  // progress or writes `temp`, as Wine's does), else in `temp`.
  void Poll(const std::wstring& temp) {
    Microsoft::WRL::ComPtr<IBinding> binding;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (limit_result_ == kDownloadOk) {
        limit_result_ = LimitResult(std::max(FileSize(temp), FileSize(cache_file_)));
      }
      if (limit_result_ == kDownloadOk) return;
      binding = binding_;
    }
    if (binding) binding->Abort();
  }
  HRESULT STDMETHODCALLTYPE GetPriority(LONG* /*priority*/) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnLowResource(DWORD /*reserved*/) noexcept override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG progress_max, ULONG status,
                                       LPCWSTR status_text) noexcept override {
    const bool data = status == BINDSTATUS_BEGINDOWNLOADDATA ||
                      status == BINDSTATUS_DOWNLOADINGDATA || status == BINDSTATUS_ENDDOWNLOADDATA;
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == BINDSTATUS_CACHEFILENAMEAVAILABLE && status_text != nullptr) {
      cache_file_ = status_text;
    }
    if (limit_result_ == kDownloadOk) limit_result_ = LimitResult(data ? progress : 0);
    if (cancelled_ || http_status_ >= 400 || limit_result_ != kDownloadOk) return E_ABORT;
    if (!data) return S_OK;
    if (progress_ == nullptr || !*progress_) return S_OK;
    bool go_on = false;
    try {
      go_on = (*progress_)(progress, progress_max);
    } catch (...) {
      // Nothing may unwind into urlmon; a failing callback cancels.
    }
    cancelled_ = !go_on;
    return go_on ? S_OK : E_ABORT;
  }
  HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT /*result*/, LPCWSTR /*error*/) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    binding_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* /*flags*/, BINDINFO* /*info*/) noexcept override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD /*flags*/, DWORD /*size*/, FORMATETC* /*format*/,
                                            STGMEDIUM* /*medium*/) noexcept override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID /*iid*/,
                                              IUnknown* /*object*/) noexcept override {
    return S_OK;
  }

  // IHttpNegotiate
  HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR /*url*/, LPCWSTR /*headers*/,
                                                 DWORD /*reserved*/,
                                                 LPWSTR* additional_headers) noexcept override {
    if (additional_headers != nullptr) *additional_headers = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnResponse(DWORD status, LPCWSTR /*response_headers*/,
                                       LPCWSTR /*request_headers*/,
                                       LPWSTR* additional_headers) noexcept override {
    if (additional_headers != nullptr) *additional_headers = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    http_status_ = status;
    return S_OK;
  }

 private:
  ~DownloadCallback() = default;

  // The size of the file `path`; 0 when there is none.
  static uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      return 0;
    }
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }

  // The limit that `received` bytes at this moment pass, or kDownloadOk.
  uint32_t LimitResult(uint64_t received) const {
    if (stop_ != nullptr && stop_->load()) return kDownloadAborted;
    if (limits_.deadline_ms != 0 && std::chrono::steady_clock::now() - start_ >=
                                        std::chrono::milliseconds(limits_.deadline_ms)) {
      return kDownloadTimedOut;
    }
    if (received > limits_.max_bytes) return kDownloadTooLarge;
    return kDownloadOk;
  }

  LONG references_ = 1;
  std::mutex mutex_;
  const DownloadProgress* progress_;  // null once detached
  const NetworkLimits limits_;
  const std::atomic<bool>* stop_;  // null once detached
  const std::chrono::steady_clock::time_point start_;
  uint32_t limit_result_ = kDownloadOk;
  Microsoft::WRL::ComPtr<IBinding> binding_;  // while bound
  bool cancelled_ = false;
  DWORD http_status_ = 0;
  std::wstring cache_file_;  // where urlmon puts the body as it arrives, once named
};

uint32_t HresultFromError(uint32_t error) {
  return static_cast<uint32_t>(HRESULT_FROM_WIN32(error));
}

// The binding needs COM on this thread; a thread without it gets a
// single-threaded apartment for the duration of the call.
class ComUser {
 public:
  ComUser() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComUser() {
    if (initialized_) ::CoUninitialize();
  }
  ComUser(const ComUser&) = delete;
  ComUser& operator=(const ComUser&) = delete;

 private:
  bool initialized_;
};

// How often the limits are checked while the download waits.
constexpr DWORD kPollMilliseconds = 100;

bool IsWebAddress(const std::wstring& url) {
  auto starts_with = [&](const wchar_t* scheme) {
    return ::CompareStringOrdinal(url.c_str(),
                                  static_cast<int>(std::min(url.size(), wcslen(scheme))), scheme,
                                  -1, /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
  };
  return starts_with(L"http://") || starts_with(L"https://");
}

}  // namespace

uint32_t DownloadUrlToFile(const std::wstring& url, const std::wstring& path,
                           const DownloadProgress& progress, const NetworkLimits& limits) {
  // Only the web: an address from outside must not copy local files.
  if (!IsWebAddress(url)) return kDownloadFailure;
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
  std::wstring temp;
  if (const uint32_t error = MakeTempFile(folder, L"vxd", &temp)) {
    return HresultFromError(error);
  }
  ComUser com;
  Microsoft::WRL::ComPtr<DownloadCallback> callback;
  callback.Attach(new DownloadCallback(progress, limits));  // takes the first reference
  // urlmon reports progress only as its buffers fill: a watcher applies the
  // limits meanwhile and aborts the binding.
  std::mutex watch_lock;
  std::condition_variable watch_done;
  bool downloaded = false;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(watch_lock);
    while (!watch_done.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds),
                                [&] { return downloaded; })) {
      callback->Poll(temp);
    }
  });
  uint32_t result = static_cast<uint32_t>(::URLDownloadToFileW(
      /*pCaller=*/nullptr, url.c_str(), temp.c_str(), /*dwReserved=*/0, callback.Get()));
  {
    std::lock_guard<std::mutex> lock(watch_lock);
    downloaded = true;
  }
  watch_done.notify_all();
  watcher.join();
  callback->Detach();
  const DWORD http_status = callback->http_status();
  if (const uint32_t limit_result = callback->limit_result()) {
    result = limit_result;
  } else if (callback->cancelled()) {
    result = kDownloadAborted;
  } else if (http_status == 404 || http_status == 410) {
    result = kDownloadResourceNotFound;
  } else if (http_status >= 400) {
    result = kDownloadFailure;
  }
  callback.Reset();
  if (result == kDownloadOk) result = HresultFromError(MoveFileReplacing(temp, path));
  if (result != kDownloadOk) RemoveFile(temp);
  return result;
}

}  // namespace veloxa::platform
