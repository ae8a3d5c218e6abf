// What the tab object asks of the browser helper object that owns it.
//
// The tab lives in portable code; the helper object is a Windows COM object.
// The few calls the tab makes into its owner go through this interface, which
// the Windows helper object implements and the command-line tool's simulated
// browser implements too.
#pragma once

namespace veloxa {

class TabHost {
 public:
  virtual ~TabHost() = default;

  // Repaints the status bar pane of the tab (its icon may have changed after
  // a reload of the filters, the whitelist or the dictionary). Called on the
  // tab thread; must not block on the browser thread.
  virtual void InvalidateStatusBar() = 0;

  // Blocking was seen switched on in the shared state: the owner makes sure
  // the process's namespace handler is registered. Called on the tab thread;
  // must not block on the browser thread. False when the owner could not take
  // the request (it is not attached), so that the tab asks again on its next
  // check; a host without a namespace handler answers true.
  virtual bool RequestNamespaceHandler() { return true; }
};

}  // namespace veloxa
