// What the installation package's calls OnInstall and OnUpdate do: prepare the
// user's data folder for the first start of a new module, outside any browser.
#pragma once

#include <string>

namespace veloxa {

// Stores the installation identifier where the machine keeps it (the
// registry's "SOFTWARE\Veloxa" value "PluginId"); failures are silent.
using PluginIdStore = void (*)(const std::wstring& plugin_id);

// The shared body of OnInstall (`install` true) and OnUpdate: records the
// calling process as the main one, resets the tab-shared file (blocking on, no
// counters, no errors), removes "pluginselftest", stores "plugininfopanel"
// (1 when installing, 2 when updating) and writes settings.ini, writes the
// default filter list when missing and the built-in dictionary, stores the
// installation identifier through `store_plugin_id` (when not null), and last
// moves every pending error report into the tab-shared file.
void RunInstallSteps(bool install, PluginIdStore store_plugin_id);

}  // namespace veloxa
