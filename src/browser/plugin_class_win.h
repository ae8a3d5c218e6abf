// CPluginClass: the browser helper object, the COM object Internet Explorer
// creates for every browser window or tab and attaches with SetSite.
//
// It is the COM identity, the site and the event dispatch, and nothing else:
// it owns the tab object (and so the tab thread), connects to the browser's
// DWebBrowserEvents2 (its IDispatch is the event sink) and hands the events
// to the tab, to its status bar pane (status_bar_pane_win.h) and to its
// plugin menu (plugin_menu_win.h). A new window a page wants to open
// (NewWindow3) is refused here, before it opens, when the filter manager's
// popup verdict blocks it. What the process keeps for all of its
// helper objects (the instances, the thread registry's use, the async
// browser, the main thread, the namespace handler) is the helper registry's
// (helper_registry_win.h).
//
// Threads: the browser thread that attached the object calls its COM
// methods; other threads (the tab thread) reach it only through the TabHost
// calls, which post to that browser thread through a hidden message window.
//
// Locks: the instance lock (the helper registry's, process-wide, recursive)
// is taken before this object's browser lock, never after; the browser lock
// guards the browser reference. Nothing unwinds out of a COM method: every
// one is noexcept.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <docobj.h>
#include <exdisp.h>
#include <ocidl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "browser/plugin_menu_win.h"
#include "browser/status_bar_pane_win.h"
#include "browser/tab_host.h"
#include "interception/com_server.h"
#include "platform/win_owners.h"
#include "server/process_services.h"
#include "veloxa_idl.h"

namespace veloxa {

class CPluginTab;

class CPluginClass final : public IObjectWithSite,
                           public IIEPlugin,
                           public IOleCommandTarget,
                           public TabHost {
 public:
  // Makes a helper object, aggregated in `outer` when not null (then only
  // IUnknown may be asked for), and answers `iid` of its inner IUnknown.
  static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept;

  // IUnknown: the controlling unknown's.
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
  STDMETHODIMP_(ULONG) AddRef() noexcept override;
  STDMETHODIMP_(ULONG) Release() noexcept override;

  // IObjectWithSite: attach (a site) and detach (null); always S_OK.
  STDMETHODIMP SetSite(IUnknown* site) noexcept override;
  STDMETHODIMP GetSite(REFIID iid, void** site) noexcept override;

  // IDispatch (from the type library), also the DWebBrowserEvents2 sink.
  STDMETHODIMP GetTypeInfoCount(UINT* count) noexcept override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) noexcept override;
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                             DISPID* ids) noexcept override;
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* exception,
                      UINT* argument_error) noexcept override;

  // IOleCommandTarget: the browser's command button; Exec opens the plugin
  // menu at the button.
  STDMETHODIMP QueryStatus(const GUID* group, ULONG count, OLECMD* commands,
                           OLECMDTEXT* text) noexcept override;
  STDMETHODIMP Exec(const GUID* group, DWORD command, DWORD options, VARIANT* in,
                    VARIANT* out) noexcept override;

  // TabHost: repaints the status bar pane. On the browser thread that
  // attached the object the pane is made first when it is missing; from any
  // other thread the browser thread is asked by a posted message (the pane
  // is made, moved and painted only there), so the caller never waits for it.
  void InvalidateStatusBar() override;
  // TabHost: asks the browser thread that attached the object to register
  // the namespace handler if blocking is on (urlmon gives out the system
  // handler's factory only on the browser's apartment threads).
  bool RequestNamespaceHandler() override;

  // ---- What the pane, the menu and the registry use ----

  // The browser of this object (a reference taken under the browser lock);
  // null when it has none.
  com::ComPtr<IWebBrowser2> GetBrowser();
  // The browser's frame window, or null (a failure is reported).
  HWND GetBrowserHWND();
  CPluginTab* GetTab() const { return tab_.get(); }
  // The process's services, as the module filled them at its first object.
  const ProcessServices& Services() const { return services_; }
  StatusBarPane& Pane() { return pane_; }
  PluginMenu& Menu() { return menu_; }

 private:
  explicit CPluginClass(IUnknown* outer);
  ~CPluginClass() override;
  CPluginClass(const CPluginClass&) = delete;
  CPluginClass& operator=(const CPluginClass&) = delete;

  class Inner final : public IUnknown {
   public:
    explicit Inner(CPluginClass* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override;
    STDMETHODIMP_(ULONG) AddRef() noexcept override;
    STDMETHODIMP_(ULONG) Release() noexcept override;

   private:
    CPluginClass* owner_;
  };

  void Attach(IUnknown* site);
  void Detach();
  com::ComPtr<IConnectionPoint> GetConnectionPoint();
  void Unadvise();
  // Loads the pane's theme functions, registers its window class, makes the
  // pane when `create_pane`, and starts the main thread in the main process
  // on its main browser thread. False when the window class or the pane
  // could not be made.
  bool InitObject(bool create_pane);
  // The hidden message window through which other threads reach the
  // browser thread that attached this object (made at attach, on that
  // thread; destroyed at detach).
  void CreateMessageWindow();
  void DestroyMessageWindow();
  bool PostToBrowserThread(UINT message);
  static LRESULT CALLBACK MessageWindowProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam);

  // Events.
  void OnBeforeNavigate2(DISPPARAMS* params);
  void OnDocumentComplete(DISPPARAMS* params);
  void OnWindowStateChanged(DISPPARAMS* params);
  // NewWindow3: a page is about to open a new window; refused (Cancel set)
  // when the popup verdict blocks it.
  void OnNewWindow3(DISPPARAMS* params);
  void OnDownloadComplete();
  bool IsOwnBrowser(IUnknown* other);

  ITypeInfo* TypeInfo();

  Inner inner_{this};
  IUnknown* outer_;
  std::atomic<ULONG> references_{0};
  com::ModuleReference module_;
  com::ComPtr<IUnknown> site_;
  // The thread whose CoInitialize at attach succeeded (0: none).
  DWORD co_initialized_thread_ = 0;
  com::ComPtr<ITypeInfo> type_info_;

  const ProcessServices& services_;
  std::unique_ptr<CPluginTab> tab_;
  std::recursive_mutex browser_lock_;
  com::ComPtr<IWebBrowser2> browser_;  // guarded by browser_lock_
  DWORD advise_cookie_ = 0;
  std::mutex message_window_lock_;
  HWND message_window_ = nullptr;  // guarded by message_window_lock_
  // The browser thread that attached this object (0: not attached).
  std::atomic<DWORD> browser_thread_id_{0};
  StatusBarPane pane_{*this};
  PluginMenu menu_{*this};
  bool is_advised_ = false;
  bool is_shown_ = false;
};

}  // namespace veloxa
