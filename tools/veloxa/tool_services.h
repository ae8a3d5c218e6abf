// The objects one run of the `veloxa` tool works with, where a browser
// process works with its own: settings over the data folder that
// VELOXA_DATA_DIR names when the run starts, this machine's client facts, a
// filter manager, the filter files and the dictionary of that folder, and a
// thread registry of the run. The manager's request verdict finds the run's
// tab through that registry and reads the on/off switch and the whitelist
// from those settings, as the add-on's verdict does from the process's.
//
// A command's set-up builds one and hands it down; tests build their own over
// fresh data folders.
#pragma once

#include "browser/thread_registry.h"
#include "filter/filter_manager.h"
#include "lists/filter_files.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "persistence/stored_blocking_settings.h"
#include "server/process_services.h"

namespace veloxa::tool {

class ToolServices {
 public:
  // Reads (or creates) the settings and the dictionary of the data folder.
  ToolServices();
  ToolServices(const ToolServices&) = delete;
  ToolServices& operator=(const ToolServices&) = delete;

  // Every member set; valid while this object lives.
  const ProcessServices& services() const { return services_; }
  CPluginSettings& settings() { return settings_; }
  CPluginFilterManager& manager() { return manager_; }
  ThreadRegistry& threads() { return threads_; }
  // The on/off switch and the whitelist as the verdict reads them.
  StoredBlockingSettings& blocking() { return blocking_; }

 private:
  CPluginSettings settings_;
  CPluginClient client_;
  CPluginFilterManager manager_;
  FilterFiles filter_files_;
  CPluginDictionary dictionary_;
  ThreadRegistry threads_;
  StoredBlockingSettings blocking_;
  ProcessServices services_;
};

}  // namespace veloxa::tool
