/*
 * Brings the stored version, identifier and update entries in line with the running module, once
 * per first tab; later tabs only raise the count and get false.
 */
#include "browser/helper_start.h"

#include "build_config.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"

namespace veloxa {

bool RecordHelperObjectStart(const ProcessServices& services,
                             void (*renew_exchange_day)(CPluginSettings& settings)) {
  CPluginSettings& settings = *services.settings;
  if (!settings.IncrementTabCount()) return false;

  settings.SetMainProcessId();
  settings.SetMainUiThreadId();
  if (!settings.Has(SETTING_PLUGIN_VERSION)) {
    settings.SetString(SETTING_PLUGIN_VERSION, config::kModuleVersion);
    settings.SetVersionChanged();
  }
  if (!settings.Has(SETTING_PLUGIN_UNIQUE_ID)) {
    settings.SetString(SETTING_PLUGIN_UNIQUE_ID, services.client->GetPluginId());
    settings.SetUniqueIdNew();
  }

  // One sign is enough. With "1.0" stored and a module of "1.1", the last test alone holds, even
  // if nothing was marked as changed.
  const bool after_update =
      settings.IsVersionChanged() ||
      settings.GetString(SETTING_PLUGIN_UPDATE_VERSION) == config::kModuleVersion ||
      settings.GetString(SETTING_PLUGIN_VERSION) != config::kModuleVersion;
  if (after_update) {
    settings.SetString(SETTING_PLUGIN_VERSION, config::kModuleVersion);
    settings.Remove(L"regdate");
    settings.Remove(SETTING_PLUGIN_UPDATE_TIME);
    settings.Remove(SETTING_PLUGIN_UPDATE_VERSION);
    settings.Remove(SETTING_PLUGIN_UPDATE_URL);
    settings.SetVersionChanged();
  }

  // Null skips the renewal. It runs before Write so that its changes to the settings go out in the
  // same write.
  if (renew_exchange_day) renew_exchange_day(settings);
  settings.Write();
  return true;
}

}  // namespace veloxa
