// A passthrough kit for asynchronous pluggable protocols.
//
// The module puts its own protocol object between the browser and the
// system's protocol handler (the "target"): the URL-moniker layer creates our
// object for every request of a registered scheme, our class factory creates
// the system's handler beside it, and the object relays every call of the
// browser to the target and every notification of the target back to the
// browser. A derived class changes the start step (the start hook) and Read;
// everything else is plain relaying:
//
//   browser --Start/Read/Continue/Terminate/...--> PassthroughProtocol --> target
//   browser <--Switch/ReportData/ReportResult/...-- PassthroughSink <-- target
//   target --GetBindInfo/QueryService--> PassthroughSink --> browser's sink
//
// The protocol object is aggregatable: urlmon always creates it inside an
// object of its own and talks to it through our non-delegating IUnknown. The
// sink is a COM object of its own with its own reference count, because the
// target keeps a reference to it that may outlive the protocol object; the
// sink drops its references to the browser and the target at Terminate and
// when the protocol object goes, so no cycle outlives the request.
//
// Threads: urlmon calls the protocol object on the thread that started the
// request, but the target reports progress from its network threads, so the
// sink guards what it records with a lock and never holds it while calling
// out. Calls may nest (urlmon reads, and may even terminate, inside a
// ReportData or ReportResult of ours), so every call out is made through a
// reference taken for its duration.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <urlmon.h>

#include <atomic>
#include <mutex>

#include "interception/com_server.h"

namespace veloxa::passthrough {

using com::ComPtr;

// The sink between the target and the browser ("with service provider").
//
// No module reference of its own: the sink counts in the module through the
// protocol object that owns it. A system handler whose start failed keeps its
// reference to the sink (Wine's does, even after Terminate) without ever
// calling it again, and that must not keep the module loaded.
class PassthroughSink
    : public com::RefCounted<IInternetProtocolSink, IServiceProvider, IInternetBindInfo> {
 public:
  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;

  // IInternetProtocolSink: forwarded to the browser's sink; E_UNEXPECTED
  // while none is recorded (ReportProgress: S_OK).
  STDMETHODIMP Switch(PROTOCOLDATA* data) noexcept override;
  STDMETHODIMP ReportProgress(ULONG status, LPCWSTR text) noexcept override;
  STDMETHODIMP ReportData(DWORD flags, ULONG progress, ULONG progress_max) noexcept override;
  STDMETHODIMP ReportResult(HRESULT result, DWORD error, LPCWSTR text) noexcept override;

  // IServiceProvider: services of the sink itself (OwnService), else the
  // browser's service provider; E_UNEXPECTED while none is recorded.
  STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** object) noexcept override;

  // IInternetBindInfo: forwarded to the browser's bind info; E_UNEXPECTED
  // while none is recorded.
  STDMETHODIMP GetBindInfo(DWORD* flags, BINDINFO* bind_info) noexcept override;
  STDMETHODIMP GetBindString(ULONG string_type, LPOLESTR* strings, ULONG count,
                             ULONG* fetched) noexcept override;

  // The start hook, called by the protocol object's Start before the target
  // is started (see PassthroughProtocol::Start). This default is the kit's
  // start step alone.
  virtual HRESULT OnStart(LPCWSTR url, IInternetProtocolSink* browser_sink,
                          IInternetBindInfo* bind_info, DWORD flags, HANDLE_PTR reserved,
                          IInternetProtocol* target) noexcept;

  // The kit's start step: records the browser's sink, its bind info and the
  // target, and queries the sink for its service provider. E_POINTER when one
  // of the three is missing, E_UNEXPECTED when a sink is recorded already.
  HRESULT RecordStart(IInternetProtocolSink* browser_sink, IInternetBindInfo* bind_info,
                      IInternetProtocol* target) noexcept;
  // Forgets everything recorded; the sink then answers as before the start.
  virtual void ReleaseRecorded() noexcept;

  // References to what is recorded (null when nothing is).
  ComPtr<IInternetProtocolSink> BrowserSink() const;
  ComPtr<IInternetBindInfo> BrowserBindInfo() const;
  ComPtr<IInternetProtocol> Target() const;
  // The browser's service provider, queried from its sink when not yet held.
  ComPtr<IServiceProvider> BrowserServiceProvider();

 protected:
  PassthroughSink() = default;
  ~PassthroughSink() override = default;

  // Further interfaces of a derived sink (the same object), or null.
  virtual void* FindInterface(REFIID /*iid*/) noexcept { return nullptr; }
  // A service the sink answers itself, as an IUnknown of this object, or null.
  virtual IUnknown* OwnService(REFGUID /*service*/) noexcept { return nullptr; }

 private:
  mutable std::mutex lock_;
  ComPtr<IInternetProtocolSink> browser_sink_;
  ComPtr<IServiceProvider> browser_service_provider_;
  ComPtr<IInternetBindInfo> browser_bind_info_;
  ComPtr<IInternetProtocol> target_;
};

// The protocol object the browser talks to: IInternetProtocolRoot and
// IInternetProtocol, aggregatable.
class PassthroughProtocol : public IInternetProtocol {
 public:
  PassthroughProtocol(const PassthroughProtocol&) = delete;
  PassthroughProtocol& operator=(const PassthroughProtocol&) = delete;

  // The non-delegating IUnknown (the one an aggregating object holds).
  IUnknown* InnerUnknown() { return &inner_; }

  // IUnknown: the controlling unknown's.
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;

  // IInternetProtocolRoot
  // The start policy: runs the sink's start hook. A hook answering
  // INET_E_REDIRECT_FAILED has dealt with the request (S_OK); another failure
  // is returned unchanged; on success the target is started with the sink's
  // own IInternetProtocolSink and IInternetBindInfo, and its result returned.
  // When that start fails while the hook kept the browser's sink apart (a
  // refused request), the failure is reported on the browser's sink too:
  // otherwise urlmon never terminates nor releases the request. E_UNEXPECTED
  // without a target.
  STDMETHODIMP Start(LPCWSTR url, IInternetProtocolSink* sink, IInternetBindInfo* bind_info,
                     DWORD flags, HANDLE_PTR reserved) noexcept override;
  STDMETHODIMP Continue(PROTOCOLDATA* data) noexcept override;
  STDMETHODIMP Abort(HRESULT reason, DWORD options) noexcept override;
  // Forwarded, then the sink forgets the browser and the target.
  STDMETHODIMP Terminate(DWORD options) noexcept override;
  STDMETHODIMP Suspend() noexcept override;
  STDMETHODIMP Resume() noexcept override;

  // IInternetProtocol
  // Forwarded to the target; a derived object changes it.
  STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) noexcept override;
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) noexcept override;
  STDMETHODIMP LockRequest(DWORD options) noexcept override;
  STDMETHODIMP UnlockRequest() noexcept override;

 protected:
  // `outer` is the aggregating object or null; `sink` is owned by the new
  // object (one reference taken over).
  PassthroughProtocol(IUnknown* outer, PassthroughSink* sink);
  virtual ~PassthroughProtocol();

  // Sets the target (the system's protocol handler) once, before Start.
  void SetTarget(ComPtr<IInternetProtocol> target) { target_ = std::move(target); }
  IInternetProtocol* target() const { return target_.Get(); }
  PassthroughSink* sink() const { return sink_.Get(); }

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(PassthroughProtocol* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;

   private:
    PassthroughProtocol* owner_;
  };

  Inner inner_{this};
  IUnknown* outer_;  // the controlling unknown: the aggregating object, or &inner_
  std::atomic<ULONG> references_{0};
  com::ModuleReference module_;

  ComPtr<IInternetProtocol> target_;
  ComPtr<PassthroughSink> sink_;
};

// The class factory registered for a scheme: wraps the class factory of the
// system's handler for that scheme (holding a server lock on it) and creates,
// per request, a new system handler as target and one of our protocol objects
// around it.
class PassthroughFactory final : public com::RefCounted<IClassFactory> {
 public:
  // Makes a protocol object for `target`, aggregated in `outer` when not null,
  // and answers `iid` of its non-delegating IUnknown.
  using Creator = HRESULT (*)(IUnknown* outer, ComPtr<IInternetProtocol> target, REFIID iid,
                              void** object);

  // A factory over `target_factory` with one reference; null when memory ran
  // out.
  static PassthroughFactory* Create(ComPtr<IClassFactory> target_factory, Creator creator) noexcept;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;

  // Aggregation follows COM's rule: with an outer object only IUnknown.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept override;
  STDMETHODIMP LockServer(BOOL lock) noexcept override;

 private:
  PassthroughFactory(ComPtr<IClassFactory> target_factory, Creator creator);
  ~PassthroughFactory() override;

  ComPtr<IClassFactory> target_factory_;
  Creator creator_;
};

// Makes the aggregatable object of a PassthroughProtocol-derived class P,
// constructed as P(outer, target), and answers `iid` of its inner IUnknown.
template <typename P>
HRESULT CreateProtocol(IUnknown* outer, ComPtr<IInternetProtocol> target, REFIID iid,
                       void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  P* protocol = nullptr;
  try {
    protocol = new P(outer, std::move(target));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  IUnknown* inner = protocol->InnerUnknown();
  inner->AddRef();
  const HRESULT result = inner->QueryInterface(iid, object);
  inner->Release();
  return result;
}

}  // namespace veloxa::passthrough
