/*
 * Runs a table of paths through CPluginApp::InitInstance, which must return false where the path
 * contains "explorer.exe" in either letter case and true elsewhere.
 */
#include "browser/plugin_app.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace veloxa {
namespace {

TEST(PluginAppTest, RefusesTheShellProcessInAnyLetterCase) {
  struct Case {
    const wchar_t* path;
    bool allowed;
  };
  // The browser's own "iexplore.exe" passes because "explore" is followed there by a dot, not an
  // "r"; an empty path has nothing to match.
  const Case kCases[] = {
      {L"C:\\Program Files\\Internet Explorer\\iexplore.exe", true},
      {L"C:\\Windows\\explorer.exe", false},
      {L"C:\\WINDOWS\\EXPLORER.EXE", false},
      {L"C:\\Tools\\Explorer.exe.backup\\iexplore.exe", false},         // anywhere in the path
      {L"C:\\Program Files\\Internet Explorer\\iexplorer.exe", false},  // a plain substring test
      {L"C:\\Windows\\explorer.ex", true},
      {L"", true},
  };
  for (const Case& c : kCases) {
    // Names the failing row, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    EXPECT_EQ(CPluginApp::InitInstance(c.path), c.allowed);
  }
}

}  // namespace
}  // namespace veloxa
