/*
 * Fetches one address through an asynchronous urlmon bind and returns its result, bytes and
 * progress codes. LoadUrl attaches a LoadCallback to a bind context, starts the bind and then
 * pumps messages, since the callbacks arrive only while this thread does so. The callback gathers
 * everything in its own UrlLoad, and OnStopBinding sets the done flag that ends the wait. LoadUrl
 * then copies that UrlLoad out.
 */
#include "standin/url_loader.h"

// windows.h first: the COM headers build on it.
#include <urlmon.h>

#include <atomic>
#include <cstring>

#include "platform/win_owners.h"

namespace veloxa::standin {
namespace {

using com::ComPtr;

// The bind status callback of one load: collects the data and the result,
// and adds the browser's header to every HTTP request.
class LoadCallback final
    : public com::RefCounted<IBindStatusCallback, IHttpNegotiate, IServiceProvider> {
 public:
  LoadCallback() = default;

  bool done() const { return done_; }
  const UrlLoad& load() const { return load_; }
  // Ends a bind that took too long.
  void Abort() {
    // The binding is held only between OnStartBinding and OnStopBinding; outside that span this
    // does nothing.
    if (binding_) binding_->Abort();
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IBindStatusCallback)) {
      *object = static_cast<IBindStatusCallback*>(this);
    } else if (IsEqualIID(iid, IID_IHttpNegotiate)) {
      *object = static_cast<IHttpNegotiate*>(this);
    } else if (IsEqualIID(iid, IID_IServiceProvider)) {
      *object = static_cast<IServiceProvider*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  // IBindStatusCallback
  STDMETHODIMP OnStartBinding(DWORD, IBinding* binding) noexcept override {
    binding_ = binding;
    return S_OK;
  }
  STDMETHODIMP GetPriority(LONG*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP OnLowResource(DWORD) noexcept override { return S_OK; }
  STDMETHODIMP OnProgress(ULONG, ULONG, ULONG status, LPCWSTR) noexcept override {
    load_.progress.push_back(status);
    return S_OK;
  }
  STDMETHODIMP OnStopBinding(HRESULT result, LPCWSTR) noexcept override {
    // The first stop decides the result; a repeated one leaves it as it is.
    if (!done_) load_.result = result;
    done_ = true;
    binding_.Reset();
    return S_OK;
  }
  STDMETHODIMP GetBindInfo(DWORD* flags, BINDINFO* info) noexcept override {
    if (!flags || !info) return E_POINTER;
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA | BINDF_GETNEWESTVERSION |
             BINDF_NOWRITECACHE | BINDF_PRAGMA_NO_CACHE;
    // The caller states the structure's size in cbSize. Clearing exactly that many bytes stays
    // within its memory, and the size must be put back because the clearing wipes it.
    const ULONG size = info->cbSize;
    std::memset(info, 0, size);
    info->cbSize = size;
    info->dwBindVerb = BINDVERB_GET;
    return S_OK;
  }
  STDMETHODIMP OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) noexcept override {
    if (!medium || medium->tymed != TYMED_ISTREAM || !medium->pstm) return S_OK;
    char buffer[4096];
    // With BINDF_PULLDATA the stream has to be drained at each notification. Read ends a round
    // with E_PENDING (more will come) or S_FALSE (end of data), so both leave the loop, and bytes
    // that came along with such a result are appended first.
    for (;;) {
      ULONG read = 0;
      const HRESULT result = medium->pstm->Read(buffer, sizeof(buffer), &read);
      if (read > 0) load_.data.append(buffer, read);
      if (result != S_OK || read == 0) break;
    }
    return S_OK;
  }
  STDMETHODIMP OnObjectAvailable(REFIID, IUnknown*) noexcept override { return S_OK; }

  // IHttpNegotiate
  STDMETHODIMP BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) noexcept override {
    if (!additional) return E_POINTER;
    std::wstring header;
    for (const char* c = kBrowserHeaderName; *c; ++c) header += static_cast<wchar_t>(*c);
    header += L": ";
    for (const char* c = kBrowserHeaderValue; *c; ++c) header += static_cast<wchar_t>(*c);
    header += L"\r\n";
    // Counts the terminating null: the 35 characters of the header line, its CR LF included, take
    // 36 * 2 = 72 bytes. The block comes from the COM task allocator because urlmon frees it.
    const size_t bytes = (header.size() + 1) * sizeof(wchar_t);
    *additional = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (!*additional) return E_OUTOFMEMORY;
    std::memcpy(*additional, header.c_str(), bytes);
    return S_OK;
  }
  STDMETHODIMP OnResponse(DWORD, LPCWSTR, LPCWSTR, LPWSTR* additional) noexcept override {
    if (additional) *additional = nullptr;
    return S_OK;
  }

  // IServiceProvider
  STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // urlmon may ask for the negotiation interface as a service; it gets this same object, so the
    // header is added either way.
    if (IsEqualGUID(service, IID_IHttpNegotiate)) return QueryInterface(iid, object);
    return E_NOINTERFACE;
  }

 private:
  ~LoadCallback() = default;

  UrlLoad load_;
  bool done_ = false;
  ComPtr<IBinding> binding_;
};

}  // namespace

UrlLoad LoadUrl(const std::wstring& url, DWORD timeout_ms) {
  UrlLoad load;
  ComPtr<LoadCallback> callback;
  callback = com::TakeOver(new LoadCallback);

  ComPtr<IMoniker> moniker;
  HRESULT result = ::CreateURLMonikerEx(nullptr, url.c_str(), &moniker, URL_MK_UNIFORM);
  if (FAILED(result)) {
    load.result = result;
    return load;
  }
  ComPtr<IBindCtx> context;
  result = ::CreateAsyncBindCtx(0, callback.Get(), nullptr, &context);
  if (FAILED(result)) {
    load.result = result;
    return load;
  }
  ComPtr<IStream> stream;
  result = moniker->BindToStorage(context.Get(), nullptr, IID_IStream,
                                  reinterpret_cast<void**>(stream.GetAddressOf()));
  // When OnStopBinding has already run, its result is kept and the code goes on to collect it.
  if (FAILED(result) && !callback->done()) {
    // The bind ended before any callback.
    load.result = result;
    return load;
  }
  const bool done = PumpMessagesUntil([&] { return callback->done(); }, timeout_ms);
  if (!done) callback->Abort();
  ::RevokeBindStatusCallback(context.Get(), callback.Get());
  load = callback->load();
  // Replaces whatever result the abort may have left, so a timeout reads as E_PENDING; data and
  // progress received until then are still returned.
  if (!done) load.result = E_PENDING;
  return load;
}

}  // namespace veloxa::standin
