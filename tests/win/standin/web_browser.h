// The browser object of the stand-in browser: what Internet Explorer hands a
// browser helper object as its site, one per tab and one per frame.
//
// It answers IWebBrowser2 (address, busy state, frame window, status bar,
// navigation into a new tab), IServiceProvider (SID_SWebBrowserApp gives the
// browser itself) and IConnectionPointContainer with the DWebBrowserEvents2
// connection point, through which the tab fires the browser's events. The
// methods the module never calls answer E_NOTIMPL.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <exdisp.h>
#include <ocidl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_owners.h"

namespace veloxa::standin {

using com::ComPtr;

// What a browser object asks of the tab it belongs to.
class BrowserOwner {
 public:
  virtual ~BrowserOwner() = default;
  // The browser's frame window (get_HWND).
  virtual HWND FrameWindow() = 0;
  // Navigate from a helper object with the flags given (2048 new tab, 1 new
  // window, 0 this window): the tab records the request.
  virtual void OpenInNewWindow(const std::wstring& url, LONG flags) = 0;
};

class WebBrowser final
    : public com::RefCounted<IWebBrowser2, IServiceProvider, IConnectionPointContainer> {
 public:
  // A new browser object (one reference); `owner` must outlive it or be
  // forgotten with Disown.
  static ComPtr<WebBrowser> Create(BrowserOwner* owner);

  void Disown() { owner_ = nullptr; }
  void SetLocation(const std::wstring& url);
  void SetBusy(bool busy) { busy_ = busy; }
  void SetStatusBarVisible(bool visible) { status_bar_ = visible; }
  // Navigate refuses (E_ACCESSDENIED) requests with any of these flags, as
  // a browser without tabs refuses 2048.
  void SetRefusedNavigationFlags(LONG flags) { refused_flags_ = flags; }
  // The document get_Document hands out (null: none).
  void SetDocument(ComPtr<IDispatch> document) { document_ = std::move(document); }

  // Calls Invoke(`id`) on every connected event sink. `arguments` are the
  // event's parameters from the first to the last (DISPPARAMS wants them the
  // other way round). Answers the last sink's result (S_OK without sinks).
  HRESULT FireEvent(DISPID id, std::vector<VARIANT> arguments);
  // The number of connected event sinks.
  size_t SinkCount();
  // The time the connected sinks spent in Invoke, per event, since the
  // browser object was made: what the browser's add-on manager counts
  // against its add-ons.
  std::map<DISPID, std::chrono::steady_clock::duration> SinkTimes();

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;

  // IDispatch (no type information: the module never asks)
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override;
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) noexcept override;

  // IWebBrowser
  STDMETHODIMP GoBack() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GoForward() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GoHome() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GoSearch() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP Navigate(BSTR url, VARIANT* flags, VARIANT* target, VARIANT* post_data,
                        VARIANT* headers) noexcept override;
  STDMETHODIMP Refresh() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP Refresh2(VARIANT*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP Stop() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Application(IDispatch**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Parent(IDispatch**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Container(IDispatch**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Document(IDispatch** document) noexcept override;
  STDMETHODIMP get_TopLevelContainer(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Type(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Left(LONG*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Left(LONG) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Top(LONG*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Top(LONG) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Width(LONG*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Width(LONG) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Height(LONG*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Height(LONG) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_LocationName(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_LocationURL(BSTR* url) noexcept override;
  STDMETHODIMP get_Busy(VARIANT_BOOL* busy) noexcept override;

  // IWebBrowserApp
  STDMETHODIMP Quit() noexcept override { return E_NOTIMPL; }
  STDMETHODIMP ClientToWindow(int*, int*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP PutProperty(BSTR, VARIANT) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP GetProperty(BSTR, VARIANT*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Name(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_HWND(SHANDLE_PTR* window) noexcept override;
  STDMETHODIMP get_FullName(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Path(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Visible(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Visible(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_StatusBar(VARIANT_BOOL* visible) noexcept override;
  STDMETHODIMP put_StatusBar(VARIANT_BOOL visible) noexcept override;
  STDMETHODIMP get_StatusText(BSTR*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_StatusText(BSTR) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ToolBar(int*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_ToolBar(int) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_MenuBar(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_MenuBar(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_FullScreen(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_FullScreen(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }

  // IWebBrowser2
  STDMETHODIMP Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* post_data,
                         VARIANT* headers) noexcept override;
  STDMETHODIMP QueryStatusWB(OLECMDID, OLECMDF*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP ExecWB(OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*) noexcept override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ShowBrowserBar(VARIANT*, VARIANT*, VARIANT*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_ReadyState(READYSTATE* state) noexcept override;
  STDMETHODIMP get_Offline(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Offline(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Silent(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Silent(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_RegisterAsBrowser(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_RegisterAsBrowser(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_RegisterAsDropTarget(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_RegisterAsDropTarget(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_TheaterMode(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_TheaterMode(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_AddressBar(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_AddressBar(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP get_Resizable(VARIANT_BOOL*) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP put_Resizable(VARIANT_BOOL) noexcept override { return E_NOTIMPL; }

  // IServiceProvider
  STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** object) noexcept override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) noexcept override;

 private:
  class EventConnectionPoint;

  explicit WebBrowser(BrowserOwner* owner);
  ~WebBrowser() override;

  BrowserOwner* owner_;
  ComPtr<EventConnectionPoint> events_;
  std::mutex lock_;
  std::wstring location_;  // guarded by lock_
  std::atomic<bool> busy_{false};
  std::atomic<bool> status_bar_{true};
  std::atomic<LONG> refused_flags_{0};
  ComPtr<IDispatch> document_;
  std::map<DISPID, std::chrono::steady_clock::duration> sink_times_;  // guarded by lock_
};

// Event arguments: a VT_DISPATCH of `browser`, and variants the event
// receives by reference (the owner keeps them alive while firing).
VARIANT DispatchArgument(IDispatch* browser);
VARIANT ByRefArgument(VARIANT* value);
VARIANT IntArgument(LONG value);

}  // namespace veloxa::standin
