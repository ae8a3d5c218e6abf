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
// The operations are CPluginClass members (BuildMenu, DisplayPluginMenu,
// OpenMenuAtPane, Exec, ShowRequestedPage); this header holds the pieces
// they share.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace veloxa {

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

}  // namespace veloxa
