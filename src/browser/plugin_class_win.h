// CPluginClass: the browser helper object, the COM object Internet Explorer
// creates for every browser window or tab and attaches with SetSite.
//
// It owns the tab object (and so the tab thread), connects to the browser's
// DWebBrowserEvents2 (its IDispatch is the event sink) and feeds the events to
// the tab, switches the namespace handler on with the global on/off state, and
// keeps the process-wide registries: every attached object (the instances),
// the tab active on each browser thread (the thread registry, which the
// request verdict asks), the browser of the object attached last (the async
// browser) and the main background thread of the main process.
//
// Locks: the instance lock (process-wide, recursive) guards the instances,
// the async browser, the main thread and the thread registry's use; each
// object's browser lock guards its browser reference. The instance lock is
// taken before a browser lock and before the namespace handler's lock, never
// after. Nothing unwinds out of a COM method: every one is noexcept.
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

#include "browser/tab_host.h"
#include "interception/com_support.h"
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

  // IOleCommandTarget: the browser's command button.
  STDMETHODIMP QueryStatus(const GUID* group, ULONG count, OLECMD* commands,
                           OLECMDTEXT* text) noexcept override;
  STDMETHODIMP Exec(const GUID* group, DWORD command, DWORD options, VARIANT* in,
                    VARIANT* out) noexcept override;

  // TabHost: repaints the status bar pane (any thread).
  void InvalidateStatusBar() override;

  // ---- Operations of other parts of the module ----

  // The browser of this object (a reference taken under the browser lock);
  // null when it has none.
  com::ComPtr<IWebBrowser2> GetBrowser();
  // Loads the theme functions, starts the main thread in the main process on
  // its main browser thread. False when the pane could not be made.
  bool InitObject(bool create_pane);
  CPluginTab* GetTab() const { return tab_.get(); }
  HWND GetPaneWindow() const { return pane_window_; }
  HWND GetStatusBarWindow() const { return status_bar_window_; }

  // The tab registered for `thread_id`, or null (under the instance lock).
  static CPluginTab* GetTabByThread(DWORD thread_id);
  // The browser of the object that attached last (under the instance lock).
  static com::ComPtr<IWebBrowser2> GetAsyncBrowser();
  // The first attached object whose status bar is `window`, or null.
  static CPluginClass* FindInstanceByStatusBar(HWND window);
  // The number of attached objects.
  static size_t GetInstanceCount();
  // True while the process's main thread runs.
  static bool IsMainThreadRunning();
  // The update request flag (the menu and the update offer raise it).
  static void SetUpdateRequested(bool requested);

  // When no object, no lock and no main thread remains: drops what the
  // process keeps for the objects (the namespace registration, whose factory
  // is code of this module, and the async browser) and answers true, so the
  // module may be unloaded. False otherwise. For DllCanUnloadNow.
  static bool ReleaseProcessStateIfUnused();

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
  // The status bar pane arrives with its window class; until then there is
  // none and making it succeeds with nothing to show.
  bool CreateStatusBarPane();
  bool IsStatusBarEnabled();
  void ShowStatusBarPrompt();
  void StartMainThreadIfMain();

  // Events.
  void OnBeforeNavigate2(DISPPARAMS* params);
  void OnDocumentComplete(DISPPARAMS* params);
  void OnWindowStateChanged(DISPPARAMS* params);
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

  std::unique_ptr<CPluginTab> tab_;
  std::recursive_mutex browser_lock_;
  com::ComPtr<IWebBrowser2> browser_;  // guarded by browser_lock_
  DWORD advise_cookie_ = 0;
  HWND tab_window_ = nullptr;
  HWND status_bar_window_ = nullptr;
  HWND pane_window_ = nullptr;
  WNDPROC previous_status_bar_proc_ = nullptr;
  int pane_width_ = 0;
  HANDLE theme_ = nullptr;
  bool is_advised_ = false;
  bool is_shown_ = false;

  friend class HelperMainThread;
};

}  // namespace veloxa
