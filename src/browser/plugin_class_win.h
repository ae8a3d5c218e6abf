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

#include "browser/status_bar_pane_win.h"
#include "browser/tab_host.h"
#include "interception/com_server.h"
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
  // menu at the button (plugin_menu_win.cpp).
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
  // True when an attached object claimed `window` as its tab window.
  static bool IsTabWindowClaimed(HWND window);
  // The number of attached objects.
  static size_t GetInstanceCount();
  // True while the process's main thread runs.
  static bool IsMainThreadRunning();
  // The update request flag (the menu and the update offer raise it).
  static void SetUpdateRequested(bool requested);
  static bool IsUpdateRequested();
  // Checks the downloaded installer package (signature, chain, pinned
  // publisher) and starts msiexec on it. False when the package was refused
  // (reported; nothing started). See update_package_win.h.
  static bool Updater(const std::wstring& package_path);
  // The process-wide instance lock (recursive).
  static std::recursive_mutex& InstanceLock();
  // Copies of the theme functions InitObject found (under the instance lock).
  static ThemeFunctions GetThemeFunctions();
  // Switches the passthrough of this process on (registered) or off
  // (unregistered at once), under the instance lock.
  static void SetNamespaceHandlerEnabled(bool enabled);

  // ---- Status bar pane (status_bar_pane_win.cpp) ----

  // The browser's frame window, or null.
  HWND GetBrowserHWND();
  // Finds the tab's status bar and puts the pane into it. False only when
  // there is no browser window or the pane could not be created; a missing
  // status bar answers true with no pane. Never a second pane or a second
  // subclassing: with a pane already made, or a status bar that another
  // object subclassed, nothing is done.
  bool CreateStatusBarPane();
  // True unless the browser's registry values say its status bar is off.
  bool IsStatusBarEnabled();
  // Asks once per user whether to switch the browser's status bar on.
  void ShowStatusBarPrompt();
  // Opens the pane's theme data again (after a system colour change).
  void UpdateTheme();
  // The icon of index 0 (whitelisted), 1 (blocking) or 2 (off), loaded once.
  static HICON GetIcon(int index);
  // The icon the pane shows for the page `address` on the current thread.
  static HICON GetStatusIcon(const std::wstring& address);
  // Registers the pane window class once per process; false on failure.
  static bool RegisterPaneWindowClass();
  static LRESULT CALLBACK StatusBarWindowProc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam);
  static LRESULT CALLBACK PaneWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // ---- Plugin menu (plugin_menu_win.cpp) ----

  // Fills the popup loaded from the menu resource for the page `address`:
  // dictionary texts, the update item, the domain submenu. False (the
  // resource texts stay) when no tab is registered for the current thread.
  bool BuildMenu(HMENU menu, const std::wstring& address);
  // Shows `menu` at (x, y) with the TrackPopupMenu `alignment`, runs the
  // chosen command, repaints the pane and opens the command's page. Destroys
  // the menu.
  void DisplayPluginMenu(HMENU menu, int x, int y, UINT alignment);
  // The menu at the pane (the pane's button was released).
  void OpenMenuAtPane();
  // The page the main thread asked for: 1 the welcome page, any other
  // number that information page.
  static void ShowRequestedPage(WPARAM panel);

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
  void StartMainThreadIfMain();
  // Puts the status bar back as it was and destroys the pane (detach).
  void RemoveStatusBarPane();
  void PaintPane(HDC dc);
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
  std::mutex message_window_lock_;
  HWND message_window_ = nullptr;  // guarded by message_window_lock_
  // The browser thread that attached this object (0: not attached).
  std::atomic<DWORD> browser_thread_id_{0};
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
