/*
 * Asks the platform for the user's language and turns a failure into a reported error plus an
 * empty string, so callers see no error code.
 */
#include "persistence/plugin_system.h"

#include "platform/error_report.h"
#include "platform/machine.h"

namespace veloxa {

std::wstring CPluginSystem::GetBrowserLang() {
  std::wstring language;
  if (const uint32_t error = platform::GetUserLanguage(&language)) {
    ReportError(error, PLUGIN_ERROR_SYSTEM, SYSTEM_ERROR_BROWSER_LANGUAGE,
                L"System::GetBrowserLang - Failed", false);
    return std::wstring();
  }
  return language;
}

}  // namespace veloxa
