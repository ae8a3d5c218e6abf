/*
 * Implements a COM browser object whose state is set from the C++ side and read back through the
 * IWebBrowser2 getters. A sink connects through FindConnectionPoint and then Advise, and FireEvent
 * calls it until Unadvise. Navigation loads nothing: Navigate passes the address and flags on to
 * the owner. The connection point's mutex guards its sinks, the browser's own the address and the
 * sink times; neither is held while a sink's Invoke runs, so a sink may call back into both
 * objects.
 */
#include "standin/web_browser.h"

#include <olectl.h>
#include <shlguid.h>

#include <utility>

namespace veloxa::standin {

// The DWebBrowserEvents2 connection point: the connected sinks' IDispatch by
// cookie.
class WebBrowser::EventConnectionPoint final : public com::RefCounted<IConnectionPoint> {
 public:
  explicit EventConnectionPoint(IConnectionPointContainer* container) : container_(container) {}

  // The browser's destructor calls this because a client may hold the connection point longer than
  // the browser, which would leave the raw pointer dangling. From then on
  // GetConnectionPointContainer answers E_UNEXPECTED.
  void Forget() { container_ = nullptr; }

  // Returns a copy so that the caller can invoke the sinks without the lock: std::mutex is not
  // recursive, and a sink that called Unadvise from its handler would otherwise block on it. The
  // copied pointers keep such a sink alive until the call returns.
  std::vector<ComPtr<IDispatch>> Sinks() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<ComPtr<IDispatch>> sinks;
    for (const auto& entry : sinks_) sinks.push_back(entry.second);
    return sinks;
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
      *object = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP GetConnectionInterface(IID* iid) noexcept override {
    if (!iid) return E_POINTER;
    *iid = DIID_DWebBrowserEvents2;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(
      IConnectionPointContainer** container) noexcept override {
    if (!container) return E_POINTER;
    *container = container_;
    if (!container_) return E_UNEXPECTED;
    container_->AddRef();
    return S_OK;
  }
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) noexcept override {
    if (!sink || !cookie) return E_POINTER;
    ComPtr<IDispatch> dispatch;
    // Events are delivered through IDispatch::Invoke, so IDispatch is all a sink has to offer.
    if (FAILED(sink->QueryInterface(IID_PPV_ARGS(&dispatch)))) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> lock(lock_);
    *cookie = ++last_cookie_;
    sinks_[*cookie] = dispatch;
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) noexcept override {
    // Declared outside the locked block so that the reference goes after the lock does: a last
    // Release runs the sink's destructor, which may call back here.
    ComPtr<IDispatch> sink;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const auto found = sinks_.find(cookie);
      if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
      sink = found->second;
      sinks_.erase(found);
    }
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections**) noexcept override { return E_NOTIMPL; }

 private:
  ~EventConnectionPoint() override = default;

  IConnectionPointContainer* container_;  // not held: it holds this object
  std::mutex lock_;
  std::map<DWORD, ComPtr<IDispatch>> sinks_;
  // Advise increments before use, so the first cookie is 1; Unadvise does not turn the counter
  // back.
  DWORD last_cookie_ = 0;
};

ComPtr<WebBrowser> WebBrowser::Create(BrowserOwner* owner) {
  ComPtr<WebBrowser> browser;
  browser = com::TakeOver(new WebBrowser(owner));
  return browser;
}

WebBrowser::WebBrowser(BrowserOwner* owner) : owner_(owner) {
  events_ = com::TakeOver(new EventConnectionPoint(this));
}

WebBrowser::~WebBrowser() {
  events_->Forget();
}

void WebBrowser::SetLocation(const std::wstring& url) {
  std::lock_guard<std::mutex> lock(lock_);
  location_ = url;
}

HRESULT WebBrowser::FireEvent(DISPID id, std::vector<VARIANT> arguments) {
  // These are plain struct copies: strings and interface pointers inside still belong to the
  // caller, and nothing here clears them.
  std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
  DISPPARAMS params = {};
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  HRESULT answer = S_OK;
  // The list is fixed before the first call: a sink connected during the event waits for the next
  // one, and a sink disconnected during it is still called.
  const std::vector<ComPtr<IDispatch>> sinks = events_->Sinks();
  const auto start = std::chrono::steady_clock::now();
  for (const ComPtr<IDispatch>& sink : sinks) {
    // A failing sink does not stop the loop. The sinks share one params, so a by-reference value
    // changed by one is seen by the next.
    answer = sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                          nullptr, nullptr);
  }
  // Without sinks no entry is made. The time covers the whole loop: two sinks taking 3 ms and 5 ms
  // add 8 ms to the event's total.
  if (!sinks.empty()) {
    const auto spent = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lock(lock_);
    sink_times_[id] += spent;
  }
  return answer;
}

std::map<DISPID, std::chrono::steady_clock::duration> WebBrowser::SinkTimes() {
  std::lock_guard<std::mutex> lock(lock_);
  return sink_times_;
}

size_t WebBrowser::SinkCount() {
  return events_->Sinks().size();
}

STDMETHODIMP WebBrowser::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // These interfaces form one inheritance chain, so one pointer serves them all. IUnknown must
  // give the same pointer each time, as COM compares objects by it.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, IID_IWebBrowser) || IsEqualIID(iid, IID_IWebBrowserApp) ||
      IsEqualIID(iid, IID_IWebBrowser2)) {
    *object = static_cast<IWebBrowser2*>(this);
  } else if (IsEqualIID(iid, IID_IServiceProvider)) {
    *object = static_cast<IServiceProvider*>(this);
  } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP WebBrowser::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

STDMETHODIMP WebBrowser::GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept {
  return E_NOTIMPL;
}

STDMETHODIMP WebBrowser::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept {
  return E_NOTIMPL;
}

STDMETHODIMP WebBrowser::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                UINT*) noexcept {
  return DISP_E_MEMBERNOTFOUND;
}

STDMETHODIMP WebBrowser::Navigate(BSTR url, VARIANT* flags, VARIANT*, VARIANT*, VARIANT*) noexcept {
  if (!url) return E_INVALIDARG;
  LONG value = 0;
  // Missing flags, or flags of another type, count as 0, which no refusal mask matches.
  if (flags && flags->vt == VT_I4) value = flags->lVal;
  // Requests are recorded, not loaded: the tab itself navigates on its own
  // thread.
  if (!owner_) return E_NOTIMPL;
  // One shared bit is enough: with 2048 refused, 2049 is refused too, while 1 passes.
  if (value & refused_flags_) return E_ACCESSDENIED;
  // The length comes from the BSTR's prefix, so `url` must be a real BSTR and not a plain wide
  // string.
  owner_->OpenInNewWindow(std::wstring(url, ::SysStringLen(url)), value);
  return S_OK;
}

STDMETHODIMP WebBrowser::Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target,
                                   VARIANT* post_data, VARIANT* headers) noexcept {
  if (!url || url->vt != VT_BSTR) return E_INVALIDARG;
  // A VT_BSTR holding a null pointer gets past the check above and is refused by Navigate.
  return Navigate(url->bstrVal, flags, target, post_data, headers);
}

STDMETHODIMP WebBrowser::get_Document(IDispatch** document) noexcept {
  if (!document) return E_POINTER;
  *document = document_.Get();
  // Without a document the answer is still S_OK, so callers must test the pointer.
  if (*document) (*document)->AddRef();
  return S_OK;
}

STDMETHODIMP WebBrowser::get_LocationURL(BSTR* url) noexcept {
  if (!url) return E_POINTER;
  std::lock_guard<std::mutex> lock(lock_);
  *url = ::SysAllocStringLen(location_.data(), static_cast<UINT>(location_.size()));
  // An empty address gives an empty, non-null string, so null means that the allocation failed.
  // The caller frees the string.
  return *url ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP WebBrowser::get_Busy(VARIANT_BOOL* busy) noexcept {
  if (!busy) return E_POINTER;
  *busy = busy_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP WebBrowser::get_HWND(SHANDLE_PTR* window) noexcept {
  if (!window) return E_POINTER;
  *window = reinterpret_cast<SHANDLE_PTR>(owner_ ? owner_->FrameWindow() : nullptr);
  // The window is null after Disown as well as when the owner has none.
  return *window ? S_OK : E_FAIL;
}

STDMETHODIMP WebBrowser::get_StatusBar(VARIANT_BOOL* visible) noexcept {
  if (!visible) return E_POINTER;
  *visible = status_bar_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP WebBrowser::put_StatusBar(VARIANT_BOOL visible) noexcept {
  // VARIANT_TRUE is -1, but a caller passing 1 also means visible.
  status_bar_ = visible != VARIANT_FALSE;
  return S_OK;
}

// Derived from the same flag as get_Busy, so the two cannot contradict each other except when it
// changes between the calls.
STDMETHODIMP WebBrowser::get_ReadyState(READYSTATE* state) noexcept {
  if (!state) return E_POINTER;
  *state = busy_ ? READYSTATE_LOADING : READYSTATE_COMPLETE;
  return S_OK;
}

STDMETHODIMP WebBrowser::QueryService(REFGUID service, REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(service, SID_SWebBrowserApp) || IsEqualGUID(service, IID_IWebBrowser2)) {
    return QueryInterface(iid, object);
  }
  return E_NOINTERFACE;
}

STDMETHODIMP WebBrowser::FindConnectionPoint(REFIID iid, IConnectionPoint** point) noexcept {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (!IsEqualIID(iid, DIID_DWebBrowserEvents2)) return CONNECT_E_NOCONNECTION;
  *point = events_.Get();
  (*point)->AddRef();
  return S_OK;
}

// Takes no reference: `browser` must outlive the event, and clearing this variant would release a
// reference it does not own.
VARIANT DispatchArgument(IDispatch* browser) {
  VARIANT argument;
  ::VariantInit(&argument);
  argument.vt = VT_DISPATCH;
  argument.pdispVal = browser;
  return argument;
}

// A sink writes its answer through pvarVal into `*value`, where the caller reads it after
// FireEvent; copying the argument there keeps the same pointer.
VARIANT ByRefArgument(VARIANT* value) {
  VARIANT argument;
  ::VariantInit(&argument);
  argument.vt = VT_BYREF | VT_VARIANT;
  argument.pvarVal = value;
  return argument;
}

VARIANT IntArgument(LONG value) {
  VARIANT argument;
  ::VariantInit(&argument);
  argument.vt = VT_I4;
  argument.lVal = value;
  return argument;
}

}  // namespace veloxa::standin
