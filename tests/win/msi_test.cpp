// The installer package veloxa.msi under Wine's Windows Installer: msiexec
// installs the module, registers it and calls its install export, and
// removes all of it again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "veloxa_idl.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

std::wstring Expand(const wchar_t* text) {
  wchar_t expanded[MAX_PATH] = {};
  ::ExpandEnvironmentStringsW(text, expanded, MAX_PATH);
  return expanded;
}

std::wstring ClassKey() {
  wchar_t clsid[64] = {};
  ::StringFromGUID2(CLSID_PluginClass, clsid, 64);
  return std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
}

// The module file the class is registered with; "<missing>" when none.
std::wstring RegisteredModule() {
  wchar_t data[MAX_PATH] = {};
  DWORD size = sizeof(data) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_CLASSES_ROOT, ClassKey().c_str(), nullptr, RRF_RT_REG_SZ, nullptr, data,
                     &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return data;
}

// Runs msiexec of the system folder with `arguments`; its exit code, or a
// number above 10000 when it did not run to its end.
uint32_t RunMsiexec(const std::vector<std::wstring>& arguments) {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  platform::ChildProcess msiexec;
  if (msiexec.Start(std::wstring(system) + L"\\msiexec.exe", arguments) != 0) return 10001;
  uint32_t exit_code = 10002;
  if (!msiexec.Wait(120000, &exit_code)) {
    msiexec.Kill();
    return 10003;
  }
  return exit_code;
}

TEST(InstallerPackageTest, InstallsRegistersCallsTheModuleAndRemovesIt) {
  const std::wstring package = testing::WindowsPath(VELOXA_MSI_PATH);
  const std::wstring installed = Expand(L"%ProgramFiles%\\Veloxa\\veloxa.dll");
  struct Case {
    const char* name;
    std::vector<std::wstring> properties;
    int32_t info_panel;  // 1: OnInstall ran, 2: OnUpdate ran
  };
  const Case kCases[] = {
      {"install", {}, 1},
      {"update", {L"UPDATEPLUGIN=True"}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScopedDataFolders folders;
    std::vector<std::wstring> install = {L"/i", package, L"/qn"};
    install.insert(install.end(), c.properties.begin(), c.properties.end());
    ASSERT_EQ(RunMsiexec(install), 0u);

    EXPECT_TRUE(platform::FileExists(installed));
    EXPECT_EQ(::lstrcmpiW(RegisteredModule().c_str(), installed.c_str()), 0);
    CPluginSettings settings;
    EXPECT_EQ(settings.GetValue(SETTING_PLUGIN_INFO_PANEL), c.info_panel);
    EXPECT_TRUE(platform::FileExists(settings.GetDataPath(L"easylist.txt")));

    ASSERT_EQ(RunMsiexec({L"/x", package, L"/qn"}), 0u);
    EXPECT_FALSE(platform::FileExists(installed));
    EXPECT_EQ(RegisteredModule(), L"<missing>");
  }
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veloxa");
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veloxa");
}

}  // namespace
}  // namespace veloxa
