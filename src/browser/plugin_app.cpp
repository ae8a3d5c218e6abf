/*
 * Tells the shell from the browser: "iexplore.exe" does not contain "explorer.exe", so it passes.
 */
#include "browser/plugin_app.h"

#include "platform/text.h"

namespace veloxa {

bool CPluginApp::InitInstance(const std::wstring& executable_path) {
  return platform::AsciiLower(executable_path).find(L"explorer.exe") == std::wstring::npos;
}

}  // namespace veloxa
