// The update flow as the module runs it on the main thread of the main
// process: the offer at the thread's start and the installation when the
// update request flag is raised (see server/update_flow.h for the rules).
#pragma once

#include <string>

namespace veloxa {

class CPluginSettings;

// The offer: the update dialog when a newer version is announced and 5 days
// have passed since the last offer (recorded in `settings`). True when the
// user said yes.
bool OfferPluginUpdate(CPluginSettings& settings);

// The installation (the caller has cleared the request flag): the download
// dialog, then the checked package's installer; ends the process when the
// installer was started. Returns after a cancel or a refused package.
void RunPluginUpdate(CPluginSettings& settings);

// Checks the downloaded installer package (signature, chain, pinned
// publisher) and starts msiexec on it. False when the package was refused
// (reported; nothing started). See update_package_win.h.
bool Updater(const std::wstring& package_path);

}  // namespace veloxa
