/*
 * Answers the enabled and whitelist questions by forwarding them to a settings object chosen
 * afresh on each call.
 */
#include "persistence/settings_blocking.h"

#include "persistence/plugin_settings.h"

namespace veloxa {

SettingsBlocking* SettingsBlocking::ForProcess() {
  static SettingsBlocking* adapter = new SettingsBlocking();
  return adapter;
}

CPluginSettings* SettingsBlocking::Settings() const {
  // Without an object of its own the adapter falls back to the process-wide settings.
  return settings_ != nullptr ? settings_ : CPluginSettings::GetInstance();
}

bool SettingsBlocking::IsPluginEnabled() {
  return Settings()->IsPluginEnabled();
}

bool SettingsBlocking::IsWhiteListedDomain(const std::wstring& domain) {
  return Settings()->IsWhiteListedDomain(domain);
}

}  // namespace veloxa
