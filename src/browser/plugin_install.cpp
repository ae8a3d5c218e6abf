/*
 * Runs the one-time setup steps of an installation or update in a fixed order, with no tab or
 * browser object involved.
 */
#include "browser/plugin_install.h"

#include "lists/filter_files.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"

namespace veloxa {

void RunInstallSteps(bool install, PluginIdStore store_plugin_id) {
  CPluginClient* client = CPluginClient::GetInstance();
  CPluginSettings* settings = CPluginSettings::GetInstance();

  settings->SetMainProcessId();
  settings->ResetTab();
  settings->Remove(SETTING_PLUGIN_SELF_TEST);
  settings->SetValue(SETTING_PLUGIN_INFO_PANEL, install ? 1 : 2);
  // One write covers both the removal and the new value above.
  settings->Write();

  FilterFiles::Create(settings);
  CPluginDictionary::GetInstance(true)->Create(true);

  if (store_plugin_id) store_plugin_id(client->GetPluginId());

  // Drained last, so that an error left pending by the steps above is moved too.
  ErrorRecord record;
  while (TakePendingError(&record)) {
    ReportError(record.error, record.area, record.code, record.description, true);
  }
}

}  // namespace veloxa
