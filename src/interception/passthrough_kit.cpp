/*
 * Sits between urlmon and a wrapped protocol handler, the target. PassthroughFactory creates the
 * target and hands it to a creator function, PassthroughProtocol forwards the caller's requests to
 * it, and PassthroughSink forwards its reports and questions back to the browser. Start must come
 * first, because it has the sink record the browser's interfaces; Terminate or destruction drops
 * them again. One mutex guards the recorded pointers, and reports and queries to other objects are
 * made outside it.
 */
#include "interception/passthrough_kit.h"

#include <utility>

namespace veloxa::passthrough {

// ---- PassthroughSink --------------------------------------------------------------

STDMETHODIMP PassthroughSink::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IInternetProtocolSink)) {
    *object = static_cast<IInternetProtocolSink*>(this);
  } else if (IsEqualIID(iid, IID_IServiceProvider)) {
    *object = static_cast<IServiceProvider*>(this);
  } else if (IsEqualIID(iid, IID_IInternetBindInfo)) {
    *object = static_cast<IInternetBindInfo*>(this);
  } else {
    *object = FindInterface(iid);
  }
  if (!*object) return E_NOINTERFACE;
  // This one reference on the sink covers each branch, including a pointer that came from
  // FindInterface.
  AddRef();
  return S_OK;
}

STDMETHODIMP PassthroughSink::Switch(PROTOCOLDATA* data) noexcept {
  // BrowserSink returns a reference of its own, taken under the lock. The call then runs without
  // the lock, and the browser's sink stays alive even if ReleaseRecorded runs meanwhile. The other
  // forwarding methods follow the same pattern.
  const ComPtr<IInternetProtocolSink> sink = BrowserSink();
  return sink ? sink->Switch(data) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughSink::ReportProgress(ULONG status, LPCWSTR text) noexcept {
  const ComPtr<IInternetProtocolSink> sink = BrowserSink();
  // Progress with no browser to hear it is dropped as a success, while the other reports return
  // E_UNEXPECTED.
  return sink ? sink->ReportProgress(status, text) : S_OK;
}

STDMETHODIMP PassthroughSink::ReportData(DWORD flags, ULONG progress, ULONG progress_max) noexcept {
  const ComPtr<IInternetProtocolSink> sink = BrowserSink();
  return sink ? sink->ReportData(flags, progress, progress_max) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughSink::ReportResult(HRESULT result, DWORD error, LPCWSTR text) noexcept {
  const ComPtr<IInternetProtocolSink> sink = BrowserSink();
  return sink ? sink->ReportResult(result, error, text) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughSink::QueryService(REFGUID service, REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An own service has the last word: if it lacks the interface, its error is returned and the
  // browser is not asked.
  if (IUnknown* own = OwnService(service)) return own->QueryInterface(iid, object);
  const ComPtr<IServiceProvider> provider = BrowserServiceProvider();
  return provider ? provider->QueryService(service, iid, object) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughSink::GetBindInfo(DWORD* flags, BINDINFO* bind_info) noexcept {
  const ComPtr<IInternetBindInfo> info = BrowserBindInfo();
  return info ? info->GetBindInfo(flags, bind_info) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughSink::GetBindString(ULONG string_type, LPOLESTR* strings, ULONG count,
                                            ULONG* fetched) noexcept {
  const ComPtr<IInternetBindInfo> info = BrowserBindInfo();
  return info ? info->GetBindString(string_type, strings, count, fetched) : E_UNEXPECTED;
}

HRESULT PassthroughSink::OnStart(LPCWSTR /*url*/, IInternetProtocolSink* browser_sink,
                                 IInternetBindInfo* bind_info, DWORD /*flags*/,
                                 HANDLE_PTR /*reserved*/, IInternetProtocol* target) noexcept {
  // Adds nothing to RecordStart, whose results are S_OK, E_POINTER and E_UNEXPECTED, so the
  // INET_E_REDIRECT_FAILED case in Start does not arise from here.
  return RecordStart(browser_sink, bind_info, target);
}

HRESULT PassthroughSink::RecordStart(IInternetProtocolSink* browser_sink,
                                     IInternetBindInfo* bind_info,
                                     IInternetProtocol* target) noexcept {
  if (!browser_sink || !bind_info || !target) return E_POINTER;
  ComPtr<IServiceProvider> provider;
  // Asked before the lock is taken, since this calls into the browser. A failure is ignored: the
  // provider stays null and BrowserServiceProvider asks again when it is needed.
  browser_sink->QueryInterface(IID_PPV_ARGS(&provider));
  std::lock_guard<std::mutex> lock(lock_);
  // A recorded sink marks a request as started. A second start is refused, with the first one's
  // pointers unchanged, until ReleaseRecorded has emptied them.
  if (browser_sink_) return E_UNEXPECTED;
  browser_sink_ = browser_sink;
  browser_bind_info_ = bind_info;
  browser_service_provider_ = std::move(provider);
  target_ = target;
  return S_OK;
}

// Swaps the recorded pointers with empty ones, so a repeated call finds nothing to release. It
// also drops the sink's hold on the target, which was itself handed this sink in Start; otherwise
// the two could keep each other alive.
void PassthroughSink::ReleaseRecorded() noexcept {
  ComPtr<IInternetProtocolSink> sink;
  ComPtr<IServiceProvider> provider;
  ComPtr<IInternetBindInfo> info;
  ComPtr<IInternetProtocol> target;
  {
    std::lock_guard<std::mutex> lock(lock_);
    sink.Swap(browser_sink_);
    provider.Swap(browser_service_provider_);
    info.Swap(browser_bind_info_);
    target.Swap(target_);
  }
  // The references go here, outside the lock: a release may call back.
}

ComPtr<IInternetProtocolSink> PassthroughSink::BrowserSink() const {
  std::lock_guard<std::mutex> lock(lock_);
  return browser_sink_;
}

ComPtr<IInternetBindInfo> PassthroughSink::BrowserBindInfo() const {
  std::lock_guard<std::mutex> lock(lock_);
  return browser_bind_info_;
}

ComPtr<IInternetProtocol> PassthroughSink::Target() const {
  std::lock_guard<std::mutex> lock(lock_);
  return target_;
}

// Returns the cached provider or asks the browser's sink for one. The question is put outside the
// lock, so the state has to be checked again before the answer is stored.
ComPtr<IServiceProvider> PassthroughSink::BrowserServiceProvider() {
  ComPtr<IInternetProtocolSink> sink;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (browser_service_provider_ || !browser_sink_) return browser_service_provider_;
    sink = browser_sink_;
  }
  ComPtr<IServiceProvider> provider;
  if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&provider)))) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  // ReleaseRecorded may have run since the first check. Storing the provider then would keep a
  // browser reference after the release, so it is cached only while the same sink is still
  // recorded; the caller gets it either way.
  if (!browser_service_provider_ && browser_sink_ == sink) browser_service_provider_ = provider;
  return provider;
}

// ---- PassthroughProtocol ----------------------------------------------------------

PassthroughProtocol::PassthroughProtocol(IUnknown* outer, PassthroughSink* sink)
    : outer_(outer ? outer : &inner_) {
  // Takes over the reference the caller holds on the sink and adds none, so the caller must not
  // release it.
  sink_ = com::TakeOver(sink);
}

PassthroughProtocol::~PassthroughProtocol() {
  // Covers a request that ended without Terminate; after Terminate there is nothing left to
  // release.
  if (sink_) sink_->ReleaseRecorded();
}

STDMETHODIMP PassthroughProtocol::Inner::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // IUnknown must be the inner object itself, because an outer object controls this one's lifetime
  // through it. The protocol interfaces belong to the owner, whose IUnknown methods go to the
  // outer object.
  if (IsEqualIID(iid, IID_IUnknown)) {
    *object = static_cast<IUnknown*>(this);
  } else if (IsEqualIID(iid, IID_IInternetProtocolRoot) || IsEqualIID(iid, IID_IInternetProtocol)) {
    *object = static_cast<IInternetProtocol*>(owner_);
  } else {
    return E_NOINTERFACE;
  }
  // Counts through the returned pointer, so a protocol interface adds its reference to the outer
  // object and IUnknown adds it to the own count.
  static_cast<IUnknown*>(*object)->AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) PassthroughProtocol::Inner::AddRef() noexcept {
  return ++owner_->references_;
}

STDMETHODIMP_(ULONG) PassthroughProtocol::Inner::Release() noexcept {
  const ULONG left = --owner_->references_;
  // Deleting the owner destroys this inner object with it, so only the local count may be used
  // afterwards.
  if (left == 0) delete owner_;
  return left;
}

STDMETHODIMP PassthroughProtocol::QueryInterface(REFIID iid, void** object) noexcept {
  // With aggregation this asks the outer object; without it, outer_ is the own inner object.
  // Callers thus see one identity and one count in both cases.
  return outer_->QueryInterface(iid, object);
}

STDMETHODIMP_(ULONG) PassthroughProtocol::AddRef() noexcept {
  return outer_->AddRef();
}

STDMETHODIMP_(ULONG) PassthroughProtocol::Release() noexcept {
  return outer_->Release();
}

STDMETHODIMP PassthroughProtocol::Start(LPCWSTR url, IInternetProtocolSink* sink,
                                        IInternetBindInfo* bind_info, DWORD flags,
                                        HANDLE_PTR reserved) noexcept {
  const ComPtr<IInternetProtocol> target = target_;
  if (!target || !sink_) return E_UNEXPECTED;
  // urlmon may end the request, and let go of this object, inside one of the
  // calls below; from here on only these references are used.
  const ComPtr<IUnknown> self(outer_);
  // Keeps the sink usable through the last check below, even if the request ends during OnStart or
  // the target's Start.
  const ComPtr<PassthroughSink> own_sink = sink_;
  const HRESULT hook = own_sink->OnStart(url, sink, bind_info, flags, reserved, target.Get());
  // With this code the hook stops the request without an error: the target is not started, yet the
  // caller sees success. Any other failure goes back to the caller unchanged.
  if (hook == INET_E_REDIRECT_FAILED) return S_OK;
  if (FAILED(hook)) return hook;

  ComPtr<IInternetProtocolSink> target_sink;
  ComPtr<IInternetBindInfo> target_bind_info;
  // The target gets our sink in place of the browser's, so its reports and bind questions pass
  // through PassthroughSink.
  own_sink->QueryInterface(IID_PPV_ARGS(&target_sink));
  own_sink->QueryInterface(IID_PPV_ARGS(&target_bind_info));
  const HRESULT result =
      target->Start(url, target_sink.Get(), target_bind_info.Get(), flags, reserved);
  // If our sink no longer holds the browser's, a report through it could not arrive, so the
  // failure is reported straight to the sink given to Start. Otherwise the return value alone
  // carries it.
  if (FAILED(result) && sink && !own_sink->BrowserSink()) sink->ReportResult(result, 0, nullptr);
  return result;
}

STDMETHODIMP PassthroughProtocol::Continue(PROTOCOLDATA* data) noexcept {
  return target_ ? target_->Continue(data) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::Abort(HRESULT reason, DWORD options) noexcept {
  return target_ ? target_->Abort(reason, options) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::Terminate(DWORD options) noexcept {
  if (!target_) return E_UNEXPECTED;
  const HRESULT result = target_->Terminate(options);
  // Comes after the target's Terminate, so that anything the target reports during that call still
  // reaches the browser.
  sink_->ReleaseRecorded();
  return result;
}

STDMETHODIMP PassthroughProtocol::Suspend() noexcept {
  return target_ ? target_->Suspend() : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::Resume() noexcept {
  return target_ ? target_->Resume() : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::Read(void* buffer, ULONG size, ULONG* read) noexcept {
  return target_ ? target_->Read(buffer, size, read) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::Seek(LARGE_INTEGER move, DWORD origin,
                                       ULARGE_INTEGER* position) noexcept {
  return target_ ? target_->Seek(move, origin, position) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::LockRequest(DWORD options) noexcept {
  return target_ ? target_->LockRequest(options) : E_UNEXPECTED;
}

STDMETHODIMP PassthroughProtocol::UnlockRequest() noexcept {
  return target_ ? target_->UnlockRequest() : E_UNEXPECTED;
}

// ---- PassthroughFactory -----------------------------------------------------------

PassthroughFactory* PassthroughFactory::Create(ComPtr<IClassFactory> target_factory,
                                               Creator creator) noexcept {
  // The constructor and destructor use the target factory without a check, so null is refused
  // here.
  if (!target_factory || !creator) return nullptr;
  try {
    return new PassthroughFactory(std::move(target_factory), creator);
  } catch (...) {
    // Exceptions must not leave a noexcept function; a failed allocation becomes null.
    return nullptr;
  }
}

PassthroughFactory::PassthroughFactory(ComPtr<IClassFactory> target_factory, Creator creator)
    : target_factory_(std::move(target_factory)), creator_(creator) {
  // Asks the target's server to stay loaded for as long as this factory lives; the destructor
  // gives the lock back while it still holds the factory.
  target_factory_->LockServer(TRUE);
}

PassthroughFactory::~PassthroughFactory() {
  target_factory_->LockServer(FALSE);
}

STDMETHODIMP PassthroughFactory::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP PassthroughFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // COM lets an aggregating caller ask only for IUnknown at creation, as it needs the inner object
  // to control the lifetime.
  if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  ComPtr<IInternetProtocol> target;
  // The target is created without an outer object even when the caller aggregates; the outer
  // object is passed to the creator alone.
  const HRESULT result = target_factory_->CreateInstance(nullptr, IID_IInternetProtocol, &target);
  if (FAILED(result)) return result;
  if (!target) return E_UNEXPECTED;
  return creator_(outer, std::move(target), iid, object);
}

STDMETHODIMP PassthroughFactory::LockServer(BOOL lock) noexcept {
  // Counts for our own module only. The target's server is already locked by the constructor.
  if (lock) {
    com::LockModule();
  } else {
    com::UnlockModule();
  }
  return S_OK;
}

}  // namespace veloxa::passthrough
