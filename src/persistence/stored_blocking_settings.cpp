#include "persistence/stored_blocking_settings.h"

#include "persistence/plugin_settings.h"

namespace veloxa {

StoredBlockingSettings* StoredBlockingSettings::ForProcess() {
  static StoredBlockingSettings* adapter = new StoredBlockingSettings();
  return adapter;
}

CPluginSettings* StoredBlockingSettings::Settings() const {
  return settings_ != nullptr ? settings_ : CPluginSettings::GetInstance();
}

bool StoredBlockingSettings::IsPluginEnabled() {
  return Settings()->IsPluginEnabled();
}

bool StoredBlockingSettings::IsWhiteListedDomain(const std::wstring& domain) {
  return Settings()->IsWhiteListedDomain(domain);
}

}  // namespace veloxa
