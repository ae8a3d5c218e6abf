/*
 * Decides for each request whether it goes through, and plays the answer for a blocked frame
 * itself. OnStart gets the verdict and takes one of three paths: relay, refusal or placeholder;
 * Read later follows that choice through the sink's blocked_frame_ flag. The read target is kept
 * apart from what RecordStart stores, under a lock of its own, because the refusal path records
 * nothing there.
 */
#include "interception/wb_passthru.h"

#include <string>
#include <utility>

#include "filter/content_types.h"
#include "filter/filter_manager.h"
#include "platform/machine.h"

namespace veloxa {

using passthrough::ComPtr;

int GetBrowserMajorVersion() {
  std::wstring version;
  platform::BrowserVersionStep step = platform::BrowserVersionStep::kOpenKey;
  if (platform::GetBrowserVersionText(&version, &step) != 0 || version.empty()) return 0;
  return static_cast<int>(version[0]) - static_cast<int>(L'0');
}

// ---- WBPassthruSink ---------------------------------------------------------------

WBPassthruSink* WBPassthruSink::Create() noexcept {
  try {
    return new WBPassthruSink;
  } catch (...) {
    return nullptr;
  }
}

void* WBPassthruSink::FindInterface(REFIID iid) noexcept {
  if (IsEqualIID(iid, IID_IHttpNegotiate)) return static_cast<IHttpNegotiate*>(this);
  return nullptr;
}

IUnknown* WBPassthruSink::OwnService(REFGUID service) noexcept {
  // The interface id doubles as the service id. Answering it here puts this sink between the
  // target and the browser's negotiation service.
  if (IsEqualGUID(service, IID_IHttpNegotiate)) return static_cast<IHttpNegotiate*>(this);
  return nullptr;
}

HRESULT WBPassthruSink::OnStart(LPCWSTR url, IInternetProtocolSink* browser_sink,
                                IInternetBindInfo* bind_info, DWORD flags, HANDLE_PTR reserved,
                                IInternetProtocol* target) noexcept {
  {
    std::lock_guard<std::mutex> lock(read_target_lock_);
    read_target_ = target;
  }
  blocked_frame_ = false;
  placeholder_served_ = false;

  CPluginFilterManager::RequestVerdict verdict;
  try {
    verdict = CPluginFilterManager::GetInstance()->GetRequestVerdict(url ? url : L"");
  } catch (...) {
    // A request that cannot be examined is not blocked.
    verdict = CPluginFilterManager::RequestVerdict();
  }

  if (verdict.blocked && verdict.content_type == CONTENT_TYPE_SUBDOCUMENT &&
      GetBrowserMajorVersion() > 6) {
    // The flag and the recorded sink must be in place before ReportData: urlmon may call Read
    // inside it, and Read needs the one to serve the placeholder and the other to report the
    // result.
    blocked_frame_ = true;
    RecordStart(browser_sink, bind_info, target);
    if (target) target->Start(L"", browser_sink, bind_info, flags, reserved);
    if (browser_sink) browser_sink->ReportData(BSCF_DATAFULLYAVAILABLE, 0, 1);
    // The protocol object's Start turns this code into S_OK and does not start the target again.
    return INET_E_REDIRECT_FAILED;
  }
  // S_FALSE counts as success, so Start still goes on to the target, but with nothing recorded the
  // sink's GetBindInfo answers E_UNEXPECTED.
  if (verdict.blocked) return S_FALSE;
  return RecordStart(browser_sink, bind_info, target);
}

void WBPassthruSink::ReleaseRecorded() noexcept {
  ComPtr<IInternetProtocol> read_target;
  {
    std::lock_guard<std::mutex> lock(read_target_lock_);
    // Swapped out under the lock and released on return, because a last Release runs the target's
    // own code, which must not happen while the lock is held.
    read_target.Swap(read_target_);
  }
  PassthroughSink::ReleaseRecorded();
}

ComPtr<IInternetProtocol> WBPassthruSink::ReadTarget() const {
  std::lock_guard<std::mutex> lock(read_target_lock_);
  return read_target_;
}

STDMETHODIMP WBPassthruSink::BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved,
                                                  LPWSTR* additional_headers) noexcept {
  if (additional_headers) *additional_headers = nullptr;
  const ComPtr<IServiceProvider> provider = BrowserServiceProvider();
  ComPtr<IHttpNegotiate> negotiate;
  // Asks the browser's provider directly: this sink's own QueryService would find this same object
  // through OwnService, and the call would recurse.
  if (!provider || FAILED(provider->QueryService(IID_IHttpNegotiate, IID_PPV_ARGS(&negotiate))) ||
      !negotiate) {
    return S_OK;
  }
  return negotiate->BeginningTransaction(url, headers, reserved, additional_headers);
}

STDMETHODIMP WBPassthruSink::OnResponse(DWORD response_code, LPCWSTR response_headers,
                                        LPCWSTR request_headers,
                                        LPWSTR* additional_headers) noexcept {
  if (additional_headers) *additional_headers = nullptr;
  const ComPtr<IServiceProvider> provider = BrowserServiceProvider();
  ComPtr<IHttpNegotiate> negotiate;
  if (!provider || FAILED(provider->QueryService(IID_IHttpNegotiate, IID_PPV_ARGS(&negotiate))) ||
      !negotiate) {
    return S_OK;
  }
  return negotiate->OnResponse(response_code, response_headers, request_headers,
                               additional_headers);
}

// ---- WBPassthru -------------------------------------------------------------------

WBPassthru::WBPassthru(IUnknown* outer, ComPtr<IInternetProtocol> target)
    : PassthroughProtocol(outer, WBPassthruSink::Create()) {
  // The sink is null when its allocation failed; Read checks for that.
  SetTarget(std::move(target));
}

HRESULT WBPassthru::CreateInstance(IUnknown* outer, ComPtr<IInternetProtocol> target, REFIID iid,
                                   void** object) noexcept {
  return passthrough::CreateProtocol<WBPassthru>(outer, std::move(target), iid, object);
}

STDMETHODIMP WBPassthru::Read(void* buffer, ULONG size, ULONG* read) noexcept {
  WBPassthruSink* sink = Sink();
  if (!sink) return E_UNEXPECTED;
  if (sink->IsBlockedFrame()) {
    if (read) *read = 0;
    // TakePlaceholder comes last so that an unusable buffer does not use it up: a Read of size 1
    // gives 0 bytes, a following one of size 4096 gives the space and a count of 1, and later ones
    // give 0 again.
    if (size < 2 || !buffer || !sink->TakePlaceholder()) return S_FALSE;
    static_cast<char*>(buffer)[0] = ' ';
    if (read) *read = 1;
    // urlmon may end the request inside ReportResult.
    const ComPtr<IUnknown> self(static_cast<IInternetProtocol*>(this));
    if (const ComPtr<IInternetProtocolSink> browser_sink = sink->BrowserSink()) {
      browser_sink->ReportResult(S_OK, 0, nullptr);
    }
    return S_FALSE;
  }
  const ComPtr<IInternetProtocol> read_target = sink->ReadTarget();
  return read_target ? read_target->Read(buffer, size, read) : S_FALSE;
}

}  // namespace veloxa
