// The user's switches as the request verdict asks them: the settings store
// behind the filter engine's BlockingSettings interface.
//
// Install the process's adapter once at start-up:
//   CPluginFilterManager::GetInstance()->SetBlockingSettings(StoredBlockingSettings::ForProcess());
#pragma once

#include <string>

#include "filter/request_context.h"

namespace veloxa {

class CPluginSettings;

class StoredBlockingSettings final : public BlockingSettings {
 public:
  // Answers from `settings` (not null; must outlive this object).
  explicit StoredBlockingSettings(CPluginSettings* settings) : settings_(settings) {}

  // The process's adapter over CPluginSettings::GetInstance(); never destroyed.
  static StoredBlockingSettings* ForProcess();

  // CPluginSettings::IsPluginEnabled: the global switch (memory only).
  bool IsPluginEnabled() override;
  // CPluginSettings::IsWhiteListedDomain: the user's whitelist (memory only,
  // so safe on the threads that start requests).
  bool IsWhiteListedDomain(const std::wstring& domain) override;

 private:
  CPluginSettings* settings_;
};

}  // namespace veloxa
