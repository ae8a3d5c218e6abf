/*
 * Passes the filter engine's two questions straight on to the settings object given at
 * construction.
 */
#include "persistence/stored_blocking_settings.h"

#include "persistence/plugin_settings.h"

namespace veloxa {

StoredBlockingSettings* StoredBlockingSettings::ForProcess() {
  // The settings instance is fetched once, on the first call, and kept from then on.
  static StoredBlockingSettings* adapter =
      new StoredBlockingSettings(CPluginSettings::GetInstance());
  return adapter;
}

bool StoredBlockingSettings::IsPluginEnabled() {
  return settings_->IsPluginEnabled();
}

bool StoredBlockingSettings::IsWhiteListedDomain(const std::wstring& domain) {
  return settings_->IsWhiteListedDomain(domain);
}

}  // namespace veloxa
