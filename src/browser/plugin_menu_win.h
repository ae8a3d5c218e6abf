// The plugin menu: the one popup through which the user controls Veloxa.
//
// It is loaded from the module's menu resource each time it opens (at the
// status bar pane when a mouse button is released over it, or at the
// browser's command button through IOleCommandTarget::Exec), filled from the
// dictionary's texts, tracked, and destroyed again; the chosen command then
// runs on the same browser thread:
//   - switching blocking off or on for every page (the tab-shared state and,
//     at once, this process's passthrough registration);
//   - switching it off or on for the page's domain or a recently visited one
//     (the domain submenu: the page's own domain first and bold, then the
//     other recent domains, most recent first; a check mark means blocking
//     is off there);
//   - asking for the announced new version (the update request flag);
//   - opening the account server's pages in a new tab, else a new window.
// After every command, even a dismissed menu, the pane is repainted.
//
// Each helper object owns one PluginMenu; it runs on the browser thread that
// attached the object.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/win_owners.h"

namespace veloxa {

class CPluginClass;

// The page each command opens, with the area 10 code reported when opening
// it fails; an empty address when the command opens none.
struct CommandPage {
  std::wstring address;
  int32_t navigation_error_code = 0;
};

// The domain each item of the latest domain submenu stands for, by command
// id (process-wide, guarded by the instance lock). The entry of `command`,
// or an empty text when there is none.
std::wstring MenuDomainForCommand(UINT command);

class PluginMenu {
 public:
  // `helper` owns the menu and outlives it.
  explicit PluginMenu(CPluginClass& helper) : helper_(helper) {}
  PluginMenu(const PluginMenu&) = delete;
  PluginMenu& operator=(const PluginMenu&) = delete;

  // The menu at the pane (a mouse button was released over it).
  void OpenAtPane();
  // The menu at the browser's command button under the cursor, else at the
  // cursor (IOleCommandTarget::Exec). E_FAIL when the browser has no window
  // or the menu resource cannot be loaded.
  HRESULT OpenAtCommandButton();
  // The page the main thread asked for: 1 the welcome page, any other
  // number that information page. In the browser of the object attached
  // last.
  static void ShowRequestedPage(WPARAM panel);

 private:
  // Fills the popup loaded from the menu resource for the page `address`:
  // dictionary texts, the update item, the domain submenu. False (the
  // resource texts stay) when no tab is registered for the current thread.
  bool Build(HMENU menu, const std::wstring& address);
  // Shows `menu` at (x, y) with the TrackPopupMenu `alignment`, runs the
  // chosen command, repaints the pane and opens the command's page. Destroys
  // the menu.
  void Display(platform::UniqueMenu menu, int x, int y, UINT alignment);
  // Runs `command` (0: the menu was dismissed) and answers the page it
  // opens.
  CommandPage RunCommand(UINT command);

  CPluginClass& helper_;
};

}  // namespace veloxa
