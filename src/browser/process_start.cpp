/*
 * Collects the process-wide objects into one services struct and copies it into each tab context.
 */
#include "browser/process_start.h"

#include "browser/thread_registry.h"
#include "filter/filter_manager.h"
#include "lists/filter_files.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"

namespace veloxa {

const ProcessServices& ProcessServicesForProcess() {
  // The initializer runs once even if threads race on the first call. The struct is never deleted,
  // so the reference stays valid during static destruction.
  static const ProcessServices* services = [] {
    auto* filled = new ProcessServices;
    filled->settings = CPluginSettings::GetInstance();
    filled->client = CPluginClient::GetInstance();
    filled->filter_manager = CPluginFilterManager::GetInstance();
    filled->filter_files = FilterFiles::GetInstance();
    filled->dictionary = CPluginDictionary::GetInstance(false);
    filled->tabs = ThreadRegistry::GetInstance();
    return filled;
  }();
  return *services;
}

TabContext TabContextForProcess() {
  // check_interval_ticks keeps its default: 600 ticks of 50 ms.
  TabContext context;
  context.services = ProcessServicesForProcess();
  context.thread_registry = ThreadRegistry::GetInstance();
  context.versions = &TabVersions::ForProcess();
  return context;
}

}  // namespace veloxa
