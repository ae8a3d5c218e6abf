/*
 * Connects one browser tab to the blocker as a COM object that the browser creates, gives a site
 * and sends events to. SetSite leads to Attach, which finds the browser, subscribes to its events
 * and sets up the pane; Detach undoes this in an order where each step still has what it needs.
 * Events arrive at Invoke and go on to the tab object or the popup check. Other threads never
 * touch the pane directly: they post to a hidden window owned by the browser thread. browser_ and
 * message_window_ have a lock each, and the registry's instance lock guards the link from window
 * to object.
 */
#include "browser/plugin_class_win.h"

#include <exdispid.h>
#include <shlguid.h>
#include <shlwapi.h>

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "browser/helper_registry_win.h"
#include "browser/helper_start.h"
#include "browser/plugin_tab.h"
#include "browser/process_start.h"
#include "browser/registration_win.h"
#include "browser/thread_registry.h"
#include "browser/web_browser_dom_win.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "server/main_thread.h"

namespace veloxa {

using com::ComPtr;

namespace {

// Event ids that this object does not handle but answers as the browser's
// own document and element events (never delivered over this connection).
constexpr DISPID kDocumentEventIds[] = {-609,
                                        -605,
                                        -600,
                                        1001,
                                        1003,
                                        1013,
                                        1042,
                                        static_cast<DISPID>(0x80010004),
                                        static_cast<DISPID>(0x8001000D),
                                        static_cast<DISPID>(0x80010013)};
constexpr HRESULT kUnhandledEventAnswer = static_cast<HRESULT>(-1);
// The window state flags of a tab shown to the user and enabled.
constexpr LONG kWindowShownAndEnabled = 3;

// The hidden window each attached object keeps on its browser thread, and
// what other threads ask of that thread through it.
constexpr wchar_t kMessageWindowClass[] = L"VeloxaHelperMessages";
// Make the pane if it is missing, then repaint it.
constexpr UINT kRefreshPaneMessage = WM_APP + 1;
// Register the namespace handler if blocking is on.
constexpr UINT kRegisterHandlerMessage = WM_APP + 2;

// Runs for every new object but connects once per process. If connecting throws, the flag stays
// unset and the next object tries again.
void ConnectRequestVerdictOnce() {
  static std::once_flag connected;
  std::call_once(connected, [] { ConnectRequestVerdict(CPluginFilterManager::GetInstance()); });
}

void RenewExchangeDayOf(CPluginSettings& settings) {
  RenewExchangeDay(settings, SystemMainThreadClock());
}

// Argument `index` of an event, counted from its first parameter (DISPPARAMS
// holds them last first). Null when there are fewer.
VARIANT* EventArgument(DISPPARAMS* params, UINT index) {
  if (index >= params->cArgs || !params->rgvarg) return nullptr;
  // With 7 arguments, index 0 is rgvarg[6] and index 6 is rgvarg[0].
  return &params->rgvarg[params->cArgs - 1 - index];
}

// The text of a string argument, given as a BSTR or as a variant holding one
// by reference; empty for anything else.
std::wstring StringArgument(const VARIANT* argument) {
  // One level of reference is unwrapped; the type test below then sees the inner variant.
  if (argument && argument->vt == (VT_BYREF | VT_VARIANT)) argument = argument->pvarVal;
  if (!argument || argument->vt != VT_BSTR || !argument->bstrVal) return std::wstring();
  // The length comes from the BSTR itself, so embedded null characters do not cut the text short.
  return std::wstring(argument->bstrVal, ::SysStringLen(argument->bstrVal));
}

// COM guarantees a stable pointer only for IUnknown, so two interface pointers to one object may
// differ. Both are therefore queried for IUnknown before comparing. Null is never the same as
// anything, not even another null.
bool SameObject(IUnknown* first, IUnknown* second) {
  if (!first || !second) return false;
  ComPtr<IUnknown> one;
  ComPtr<IUnknown> two;
  if (FAILED(first->QueryInterface(IID_PPV_ARGS(&one))) ||
      FAILED(second->QueryInterface(IID_PPV_ARGS(&two)))) {
    return false;
  }
  return one.Get() == two.Get();
}

}  // namespace

// ---- Creation and identity --------------------------------------------------------

HRESULT CPluginClass::CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  // COM's aggregation rule: an outer object may only ask for IUnknown at creation, because it
  // needs the inner, non-delegating one to control this object's lifetime.
  if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  CPluginClass* plugin = nullptr;
  try {
    plugin = new CPluginClass(outer);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  // Held while it answers: a failed query deletes the new object.
  const ComPtr<IUnknown> inner(&plugin->inner_);
  // Asked of the inner unknown, not of the plugin: the plugin's own QueryInterface would go to the
  // outer object when there is one.
  return inner->QueryInterface(iid, object);
}

// Without an outer object outer_ points at inner_, so the delegating IUnknown methods work the
// same way in both cases. The request verdict is connected before the tab is made. Anything thrown
// here is turned into an error code by CreateInstance.
CPluginClass::CPluginClass(IUnknown* outer)
    : outer_(outer ? outer : &inner_), services_(ProcessServicesForProcess()) {
  ConnectRequestVerdictOnce();
  tab_ = std::make_unique<CPluginTab>(this, TabContextForProcess());
  RecordHelperObjectStart(services_, &RenewExchangeDayOf);
}

CPluginClass::~CPluginClass() {
  // A browser that lets go without detaching still leaves no trace of this
  // object in the process's registries.
  if (site_) {
    // An exception leaving a destructor would end the process, so a failed detach is swallowed and
    // the members are released below all the same.
    try {
      Detach();
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(browser_lock_);
    browser_.Reset();
  }
  tab_.reset();
  services_.settings->DecrementTabCount();
  // Already empty after a complete Detach; this matters when Detach threw before reaching its last
  // line.
  site_.Reset();
}

// The non-delegating IUnknown: it alone decides which interfaces the object has. IDispatch is
// answered with IIEPlugin, whose Invoke receives the browser's events.
STDMETHODIMP CPluginClass::Inner::QueryInterface(REFIID iid, void** object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *object = static_cast<IUnknown*>(this);
  } else if (IsEqualIID(iid, IID_IObjectWithSite)) {
    *object = static_cast<IObjectWithSite*>(owner_);
  } else if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IIEPlugin)) {
    *object = static_cast<IIEPlugin*>(owner_);
  } else if (IsEqualIID(iid, IID_IOleCommandTarget)) {
    *object = static_cast<IOleCommandTarget*>(owner_);
  } else {
    return E_NOINTERFACE;
  }
  // Counted through the pointer being returned: IUnknown counts on this object, while the other
  // interfaces delegate and so count on the outer object when aggregated.
  static_cast<IUnknown*>(*object)->AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CPluginClass::Inner::AddRef() noexcept {
  return ++owner_->references_;
}

STDMETHODIMP_(ULONG) CPluginClass::Inner::Release() noexcept {
  const ULONG left = --owner_->references_;
  if (left == 0) delete owner_;
  // The count was copied to a local because this inner object is a member of the owner and is gone
  // after the delete.
  return left;
}

// This and the next two methods only delegate to outer_, which keeps one identity and one count
// for the whole aggregate.
STDMETHODIMP CPluginClass::QueryInterface(REFIID iid, void** object) noexcept {
  return outer_->QueryInterface(iid, object);
}

STDMETHODIMP_(ULONG) CPluginClass::AddRef() noexcept {
  return outer_->AddRef();
}

STDMETHODIMP_(ULONG) CPluginClass::Release() noexcept {
  return outer_->Release();
}

// ---- IObjectWithSite ----------------------------------------------------------------

STDMETHODIMP CPluginClass::SetSite(IUnknown* site) noexcept {
  try {
    if (site) {
      // A new site without a null one in between: the old connection, registry entry and COM
      // initialisation are undone first, so none of them is held twice.
      if (site_) Detach();
      Attach(site);
    } else {
      Detach();
    }
  } catch (...) {
    // Nothing unwinds into the browser.
  }
  return S_OK;
}

STDMETHODIMP CPluginClass::GetSite(REFIID iid, void** site) noexcept {
  if (!site) return E_POINTER;
  // The site's own answer is passed on, including its failure. Without a site the caller gets null
  // and E_FAIL.
  if (site_) return site_->QueryInterface(iid, site);
  *site = nullptr;
  return E_FAIL;
}

// Two kinds of site are served. One that is itself a browser gets the event connection and a pane;
// any other is asked, as a service provider, for its browser and gets neither here. Failures are
// reported and the site is kept, since SetSite answers S_OK in any case.
void CPluginClass::Attach(IUnknown* site) {
  const HRESULT initialized = ::CoInitialize(nullptr);
  // S_FALSE (already initialised) is a success as well and needs its own CoUninitialize. After a
  // failure the id is 0, which no thread has, so Detach will not uninitialise.
  co_initialized_thread_ = SUCCEEDED(initialized) ? ::GetCurrentThreadId() : 0;
  if (FAILED(initialized)) {
    ReportError(static_cast<uint32_t>(initialized), PLUGIN_ERROR_SET_SITE,
                SET_SITE_ERROR_CO_INITIALIZE, L"Class::SetSite - CoInitialize", false);
  }
  // Set before the pane exists, because InvalidateStatusBar compares against it to choose between
  // repainting and posting.
  browser_thread_id_ = ::GetCurrentThreadId();
  CreateMessageWindow();

  ComPtr<IWebBrowser2> site_browser;
  // The result is not tested: a null pointer is how a site that is no browser shows, and it
  // selects the service provider branch below.
  site->QueryInterface(IID_PPV_ARGS(&site_browser));
  {
    std::lock_guard<std::recursive_mutex> lock(browser_lock_);
    if (!SameObject(browser_.Get(), site)) browser_ = site_browser;
  }

  // The window procedure drops requests for an object that is not listed, so posted requests take
  // effect only from here on.
  HelperRegistry::Add(this, site_browser);

  try {
    if (GetBrowser()) {
      if (const ComPtr<IConnectionPoint> point = GetConnectionPoint()) {
        const HRESULT advised = point->Advise(static_cast<IIEPlugin*>(this), &advise_cookie_);
        if (FAILED(advised)) {
          ReportError(static_cast<uint32_t>(advised), PLUGIN_ERROR_SET_SITE, SET_SITE_ERROR_ADVISE,
                      L"Class::SetSite - Advice", false);
        } else {
          // Set before InitObject runs, since Unadvise disconnects only when this flag is set,
          // both on the next line and in the handler below.
          is_advised_ = true;
          if (!InitObject(true)) Unadvise();
          if (!pane_.Window() || !StatusBarPane::IsStatusBarEnabled()) {
            pane_.ShowStatusBarPrompt();
          }
        }
      }
    } else {
      ComPtr<IServiceProvider> provider;
      const HRESULT queried = site->QueryInterface(IID_PPV_ARGS(&provider));
      if (FAILED(queried) || !provider) {
        ReportError(static_cast<uint32_t>(queried), PLUGIN_ERROR_SET_SITE,
                    SET_SITE_ERROR_QUERY_INTERFACE,
                    L"Class::SetSite - QueryInterface (service provider)", false);
      } else {
        bool has_browser = false;
        {
          // Held across the query, so another thread calling GetBrowser sees either no browser or
          // the finished answer.
          std::lock_guard<std::recursive_mutex> lock(browser_lock_);
          browser_.Reset();
          const HRESULT served =
              provider->QueryService(SID_SWebBrowserApp, IID_IWebBrowser2,
                                     reinterpret_cast<void**>(browser_.GetAddressOf()));
          if (FAILED(served)) {
            ReportError(static_cast<uint32_t>(served), PLUGIN_ERROR_SET_SITE,
                        SET_SITE_ERROR_QUERY_SERVICE,
                        L"Class::SetSite - QueryService (IID_IWebBrowserApp)", false);
          }
          has_browser = browser_ != nullptr;
        }
        // No pane and no event connection on this path; the pane can still come later, when the
        // window state event reports the tab shown.
        if (has_browser) InitObject(false);
      }
    }
  } catch (const std::exception&) {
    // The event connection is given up, but attaching goes on to record the site, so that a later
    // Detach still cleans up the rest.
    Unadvise();
  }

  // Recorded last, also when connecting failed: SetSite and the destructor take a non-null site_
  // as the sign that there is something to detach.
  site_ = site;
}

void CPluginClass::Detach() {
  // Has to come before browser_ is reset, because the connection point is reached through the
  // browser.
  Unadvise();
  DestroyMessageWindow();
  // Zero matches no thread, so a late InvalidateStatusBar takes the posting path and finds no
  // message window, which makes it a no-op.
  browser_thread_id_ = 0;

  pane_.Remove();
  HelperRegistry::Remove(this);

  {
    std::lock_guard<std::recursive_mutex> lock(browser_lock_);
    browser_.Reset();
  }
  // Only the thread that was initialised at attach is uninitialised.
  if (co_initialized_thread_ == ::GetCurrentThreadId()) ::CoUninitialize();
  // Cleared so that a second Detach does not uninitialise COM again.
  co_initialized_thread_ = 0;
  site_.Reset();
}

ComPtr<IWebBrowser2> CPluginClass::GetBrowser() {
  std::lock_guard<std::recursive_mutex> lock(browser_lock_);
  // Returns a counted copy, so the caller can go on using the browser after the lock is released,
  // even if Detach resets the member meanwhile.
  return browser_;
}

HWND CPluginClass::GetBrowserHWND() {
  const ComPtr<IWebBrowser2> browser = GetBrowser();
  if (!browser) return nullptr;
  SHANDLE_PTR window = 0;
  const HRESULT result = browser->get_HWND(&window);
  if (FAILED(result)) {
    ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_UI, UI_ERROR_BROWSER_WINDOW,
                L"Class::GetBrowserHWND - failed", false);
    return nullptr;
  }
  return reinterpret_cast<HWND>(window);
}

// Gives the browser's source of DWebBrowserEvents2 events, for both connecting and disconnecting.
// Null without a browser or a container is silent; only a failed lookup of the point is reported.
ComPtr<IConnectionPoint> CPluginClass::GetConnectionPoint() {
  const ComPtr<IWebBrowser2> browser = GetBrowser();
  ComPtr<IConnectionPointContainer> container;
  if (!browser || FAILED(browser.As(&container))) return nullptr;
  ComPtr<IConnectionPoint> point;
  const HRESULT found = container->FindConnectionPoint(DIID_DWebBrowserEvents2, &point);
  if (FAILED(found)) {
    ReportError(static_cast<uint32_t>(found), PLUGIN_ERROR_SET_SITE,
                SET_SITE_ERROR_CONNECTION_POINT, L"Class::GetConnectionPoint - FindConnectionPoint",
                false);
    return nullptr;
  }
  return point;
}

void CPluginClass::Unadvise() {
  // Reached from the quit event, from Detach and from a failed Attach, so it must bear repeated
  // calls: the cookie is used only while is_advised_ is set.
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  if (is_advised_) {
    if (const ComPtr<IConnectionPoint> point = GetConnectionPoint()) {
      point->Unadvise(advise_cookie_);
    }
  }
  // Cleared even when no connection point was found, so the old cookie is not used again.
  is_advised_ = false;
}

// Can run twice for one object, at attach and when the tab is first shown, so each step has to
// tolerate repetition. A false result makes Attach drop the event connection.
bool CPluginClass::InitObject(bool create_pane) {
  StatusBarPane::LoadThemeFunctions();
  if (!StatusBarPane::RegisterPaneWindowClass()) {
    ReportError(::GetLastError(), PLUGIN_ERROR_UI, UI_ERROR_REGISTER_CLASS,
                L"Class::InitObject - RegisterClassEx", false);
    return false;
  }
  // A pane that cannot be made ends the setup here, before the main thread is considered.
  if (create_pane && !pane_.Create()) return false;
  HelperRegistry::StartMainThreadIfMain(this);
  return true;
}

void CPluginClass::InvalidateStatusBar() {
  if (::GetCurrentThreadId() != browser_thread_id_) {
    // Another thread (the tab thread) neither touches the windows nor waits
    // for the browser thread, which may itself be waiting for this one.
    PostToBrowserThread(kRefreshPaneMessage);
    return;
  }
  // A request posted by another thread ends up here too, as the window procedure calls this method
  // again on the browser thread.
  pane_.Invalidate();
}

// True means only that the request was queued; whether blocking is on is checked when the browser
// thread handles it.
bool CPluginClass::RequestNamespaceHandler() {
  return PostToBrowserThread(kRegisterHandlerMessage);
}

// ---- The message window ------------------------------------------------------------

void CPluginClass::CreateMessageWindow() {
  // The window class is shared by all objects of the module, so it is registered once per process
  // and not per tab.
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &CPluginClass::MessageWindowProc;
    window_class.hInstance = ModuleInstance();
    window_class.lpszClassName = kMessageWindowClass;
    ::RegisterClassExW(&window_class);
  });
  // A message-only window belongs to the thread that creates it, and that thread's message loop
  // runs its procedure. This is what carries posted requests to the browser thread.
  const HWND window = ::CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, ModuleInstance(), nullptr);
  // Without it the pane is still made and repainted by the browser's own
  // events; only requests of other threads are lost.
  if (!window) return;
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Published only after the object pointer is stored in the window, so no request can arrive at a
  // window that does not know its object yet.
  std::lock_guard<std::mutex> lock(message_window_lock_);
  message_window_ = window;
}

void CPluginClass::DestroyMessageWindow() {
  HWND window = nullptr;
  {
    std::lock_guard<std::mutex> lock(message_window_lock_);
    // Once swapped out, nothing more can be posted to the window. This lock is released before the
    // instance lock is taken, because the window procedure may take them in the opposite order,
    // instance lock first, and holding both here could deadlock.
    std::swap(window, message_window_);
  }
  if (!window) return;
  {
    // The window procedure finds no object behind a request still queued.
    std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  }
  // Windows lets only the creating thread destroy a window. From another thread WM_CLOSE is posted
  // instead, which the window procedure passes to DefWindowProc, and that destroys the window on
  // its own thread.
  if (::GetWindowThreadProcessId(window, nullptr) == ::GetCurrentThreadId()) {
    ::DestroyWindow(window);
  } else {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
}

bool CPluginClass::PostToBrowserThread(UINT message) {
  // Held over the post as well, so DestroyMessageWindow cannot take the window away between the
  // test and the call. Posting does not wait for the receiver, so the lock is held only briefly.
  std::lock_guard<std::mutex> lock(message_window_lock_);
  return message_window_ && ::PostMessageW(message_window_, message, 0, 0);
}

LRESULT CALLBACK CPluginClass::MessageWindowProc(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
  // Creation, closing and all other window messages get the default handling; the object is looked
  // up only for the two requests.
  if (message != kRefreshPaneMessage && message != kRegisterHandlerMessage) {
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  try {
    // The object is alive while it is listed: it leaves the list at detach,
    // under this lock, before it goes.
    std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
    auto* owner = reinterpret_cast<CPluginClass*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // A null pointer means the window was already cut off from its object; an unlisted one must
    // not be dereferenced. Both drop the request.
    if (!owner || !HelperRegistry::Contains(owner)) return 0;
    if (message == kRefreshPaneMessage) {
      owner->InvalidateStatusBar();
    } else if (owner->services_.settings->IsPluginEnabled()) {
      HelperRegistry::SetNamespaceHandlerEnabled(true);
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// ---- IDispatch and the browser's events ---------------------------------------------

ITypeInfo* CPluginClass::TypeInfo() {
  // The pointer is borrowed from the cached member, so callers that hand it out add their own
  // reference. A failed load caches nothing and is tried again on the next call.
  if (type_info_) return type_info_.Get();
  ComPtr<ITypeLib> library;
  // The type library is read from the module's own file, and REGKIND_NONE loads it without
  // registering it.
  if (FAILED(::LoadTypeLibEx(ModuleFilePath().c_str(), REGKIND_NONE, &library))) return nullptr;
  library->GetTypeInfoOfGuid(IID_IIEPlugin, &type_info_);
  return type_info_.Get();
}

STDMETHODIMP CPluginClass::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CPluginClass::GetTypeInfo(UINT index, LCID /*locale*/, ITypeInfo** info) noexcept {
  if (!info) return E_POINTER;
  *info = nullptr;
  // GetTypeInfoCount reports one description, so 0 is the only valid index.
  if (index != 0) return DISP_E_BADINDEX;
  ITypeInfo* type_info = TypeInfo();
  if (!type_info) return TYPE_E_CANTLOADLIBRARY;
  type_info->AddRef();
  *info = type_info;
  return S_OK;
}

STDMETHODIMP CPluginClass::GetIDsOfNames(REFIID /*iid*/, LPOLESTR* names, UINT count,
                                         LCID /*locale*/, DISPID* ids) noexcept {
  ITypeInfo* type_info = TypeInfo();
  if (!type_info) return TYPE_E_CANTLOADLIBRARY;
  return ::DispGetIDsOfNames(type_info, names, count, ids);
}

// Entry point for the browser's events, told apart by id alone. The handlers check argument counts
// and types themselves, and whatever they throw becomes E_FAIL here.
STDMETHODIMP CPluginClass::Invoke(DISPID id, REFIID /*iid*/, LCID /*locale*/, WORD /*flags*/,
                                  DISPPARAMS* params, VARIANT* /*result*/, EXCEPINFO* /*exception*/,
                                  UINT* /*argument_error*/) noexcept {
  if (!params) return E_INVALIDARG;
  try {
    switch (id) {
      case DISPID_QUIT:
        // The browser is closing: the connection is dropped now, without waiting for the site to
        // be taken away.
        Unadvise();
        return S_OK;
      case DISPID_DOWNLOADCOMPLETE:
        OnDownloadComplete();
        return S_OK;
      case DISPID_COMMANDSTATECHANGE:
        // A second chance for the pane when it could not be made at attach; once it has a window
        // this does nothing.
        if (!pane_.Window()) pane_.Create();
        return S_OK;
      case DISPID_BEFORENAVIGATE2:
        OnBeforeNavigate2(params);
        return S_OK;
      case DISPID_DOCUMENTCOMPLETE:
        OnDocumentComplete(params);
        return S_OK;
      case DISPID_NEWWINDOW3:
        OnNewWindow3(params);
        return S_OK;
      case DISPID_WINDOWSTATECHANGED:
        OnWindowStateChanged(params);
        // The event is handled, yet the answer is the one for unhandled events.
        return kUnhandledEventAnswer;
      default:
        break;
    }
  } catch (...) {
    return E_FAIL;
  }
  // Ids without a case above: a listed one such as 1001 answers -1, any other S_OK.
  for (DISPID document_event : kDocumentEventIds) {
    if (id == document_event) return kUnhandledEventAnswer;
  }
  return S_OK;
}

bool CPluginClass::IsOwnBrowser(IUnknown* other) {
  const ComPtr<IWebBrowser2> browser = GetBrowser();
  return SameObject(browser.Get(), other);
}

void CPluginClass::OnBeforeNavigate2(DISPPARAMS* params) {
  // With seven arguments present, EventArgument cannot return null for indexes 0 and 1, so the
  // results are used without a test.
  if (params->cArgs < 7) return;
  VARIANT* navigating = EventArgument(params, 0);
  VARIANT* url = EventArgument(params, 1);
  if (navigating->vt != VT_DISPATCH || url->vt != (VT_BYREF | VT_VARIANT)) return;
  std::wstring address;
  if (url->pvarVal && url->pvarVal->vt == VT_BSTR && url->pvarVal->bstrVal) {
    address.assign(url->pvarVal->bstrVal, ::SysStringLen(url->pvarVal->bstrVal));
  }
  address = DecodeUrl(address);
  // Compares the first 10 characters, the length of "javascript", so "javascript:void(0)" stops
  // here. A shorter address simply does not match.
  if (address.compare(0, 10, L"javascript") == 0) return;
  // A navigation of the tab's own browser is a new page; one of any other browser object is a
  // frame within it, whose address is only remembered.
  if (IsOwnBrowser(navigating->pdispVal)) {
    tab_->OnNavigate(address);
    InvalidateStatusBar();
  } else {
    tab_->CacheFrame(address);
  }
}

void CPluginClass::OnDocumentComplete(DISPPARAMS* params) {
  const ComPtr<IWebBrowser2> browser = GetBrowser();
  if (!browser || params->cArgs < 2) return;
  VARIANT* completed = EventArgument(params, 0);
  if (completed->vt != VT_DISPATCH || !completed->pdispVal) return;
  ComPtr<IWebBrowser2> completed_browser;
  if (FAILED(completed->pdispVal->QueryInterface(IID_PPV_ARGS(&completed_browser)))) return;
  // The address is that of the browser that completed, possibly a frame, whereas the DOM below is
  // always the tab's own. The last argument tells the tab whether the whole page or just a frame
  // is done.
  const std::wstring location = GetLocationUrl(completed_browser.Get());
  if (location.empty()) return;
  WebBrowserDom dom(browser);
  tab_->OnDocumentComplete(dom, DecodeUrl(location),
                           SameObject(browser.Get(), completed_browser.Get()));
}

void CPluginClass::OnDownloadComplete() {
  if (const ComPtr<IWebBrowser2> browser = GetBrowser()) {
    WebBrowserDom dom(browser);
    tab_->OnDownloadComplete(dom);
  }
}

void CPluginClass::OnWindowStateChanged(DISPPARAMS* params) {
  VARIANT* flags = EventArgument(params, 0);
  if (!flags) return;
  com::ScopedVariant value;
  // The flags are converted to a 32-bit integer first, whatever type they come in. Both bits are
  // needed: 1 or 2 alone returns here, 3 goes on.
  if (FAILED(::VariantChangeType(value.get(), flags, 0, VT_I4)) ||
      value.value().lVal != kWindowShownAndEnabled) {
    return;
  }
  if (!HelperRegistry::RegisterShownTab(tab_.get())) return;
  // Only the first showing sets up the pane; later ones end after the registration above.
  if (!is_shown_) {
    is_shown_ = true;
    InitObject(true);
    InvalidateStatusBar();
  }
}

void CPluginClass::OnNewWindow3(DISPPARAMS* params) {
  // ppDisp, Cancel, dwFlags, bstrUrlContext (the opener page), bstrUrl.
  if (params->cArgs < 5) return;
  VARIANT* cancel = EventArgument(params, 1);
  if (cancel->vt != (VT_BYREF | VT_BOOL) || !cancel->pboolVal) return;
  const std::wstring opener = StringArgument(EventArgument(params, 3));
  const std::wstring popup = StringArgument(EventArgument(params, 4));
  CPluginFilterManager* manager = services_.filter_manager;
  // Cancel is written only for a blocked popup and otherwise keeps the value the browser passed.
  // Without a filter manager every popup opens.
  if (manager && manager->GetPopupVerdict(popup, opener).blocked) {
    *cancel->pboolVal = VARIANT_TRUE;
  }
}

// ---- IOleCommandTarget ----------------------------------------------------------------

STDMETHODIMP CPluginClass::QueryStatus(const GUID* /*group*/, ULONG count, OLECMD* commands,
                                       OLECMDTEXT* /*text*/) noexcept {
  if (count == 0) return E_INVALIDARG;
  if (!commands) return E_POINTER;
  // Reported enabled without looking at the settings, so the menu can be opened while blocking is
  // off.
  commands[0].cmdf = OLECMDF_ENABLED;
  return S_OK;
}

STDMETHODIMP CPluginClass::Exec(const GUID* /*group*/, DWORD /*command*/, DWORD /*options*/,
                                VARIANT* /*in*/, VARIANT* /*out*/) noexcept {
  try {
    // The command id and group are ignored: every command sent to this object opens the menu.
    return menu_.OpenAtCommandButton();
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

}  // namespace veloxa
