// HelperRegistry: what the process keeps for all of its helper objects.
//
// Every attached helper object is listed here in attach order; the tab
// shown first on each browser thread is entered in the thread registry (the
// one the request verdict asks); the browser of the object attached last
// stays as the async browser (for the status bar prompt and the pages the
// main thread asks for); and the main process runs its main background
// thread from here, started by the first object on the main browser thread
// and stopped when the last one detaches there. The namespace handler (the
// passthrough of this process) and the update request flag live here too.
//
// Locks: the instance lock (recursive) guards the instances, the async
// browser, the main thread, the namespace handler and the thread registry's
// use. It is taken before any helper object's browser lock and before the
// namespace handler's own lock, never after. The update request flag and the
// main thread's stop flag are atomic and need no lock.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <exdisp.h>

#include <mutex>

#include "interception/com_server.h"
#include "platform/win_owners.h"

namespace veloxa {

class CPluginClass;
class CPluginTab;

class HelperRegistry {
 public:
  HelperRegistry() = delete;

  // The process-wide instance lock.
  static std::recursive_mutex& InstanceLock();

  // Lists `helper` as attached (last) and keeps `browser` as the async
  // browser; registers the namespace handler first when blocking is on.
  static void Add(CPluginClass* helper, const com::ComPtr<IWebBrowser2>& browser);
  // Unlists `helper` and drops the current thread's entry of the thread
  // registry, whichever tab it names. When no object is left and this is the
  // main process on its main browser thread, stops the main thread and waits
  // for it (outside the instance lock).
  static void Remove(CPluginClass* helper);
  // True while `helper` is listed. The caller holds the instance lock for as
  // long as it uses the object: an object leaves the list under that lock
  // before it goes.
  static bool Contains(const CPluginClass* helper);

  // Enters `tab` for the current thread unless that thread has one. True iff
  // `tab` was entered.
  static bool RegisterShownTab(CPluginTab* tab);
  // The tab entered for `thread_id`, or null.
  static CPluginTab* GetTabByThread(DWORD thread_id);
  // The browser of the object that attached last; kept after it detaches.
  static com::ComPtr<IWebBrowser2> GetAsyncBrowser();
  // The first listed object whose pane lives in `status_bar`, or null.
  static CPluginClass* FindInstanceByStatusBar(HWND status_bar);
  // True when a listed object claimed `window` as its tab window.
  static bool IsTabWindowClaimed(HWND window);

  // Starts the main thread, with `starter` as its first owner, when this is
  // the main process on its main browser thread and none runs. A thread that
  // cannot be started is reported; the process then has none.
  static void StartMainThreadIfMain(CPluginClass* starter);

  // Raises or clears the update request flag (the menu and the update offer
  // raise it, the main thread takes it).
  static void SetUpdateRequested(bool requested);

  // Switches the passthrough of this process on (registered) or off
  // (unregistered at once).
  static void SetNamespaceHandlerEnabled(bool enabled);

  // When no object, no lock and no main thread remains: drops what the
  // process keeps for the objects (the namespace registration, whose factory
  // is code of this module, and the async browser) and answers true, so the
  // module may be unloaded. False otherwise. For DllCanUnloadNow.
  static bool ReleaseProcessStateIfUnused();
};

}  // namespace veloxa
