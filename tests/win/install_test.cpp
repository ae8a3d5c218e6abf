// The installation package's calls OnInstall and OnUpdate, made as an
// installer makes them: a process of its own loads veloxa.dll and calls the
// export, outside any browser, for a user whose data folder is fresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "persistence/plugin_client.h"
#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_owners.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

constexpr wchar_t kInstallKey[] = L"SOFTWARE\\Veloxa";

std::wstring RegistryPluginId() {
  wchar_t data[256] = {};
  DWORD size = sizeof(data) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kInstallKey, L"PluginId", RRF_RT_REG_SZ, nullptr, data,
                     &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return data;
}

TEST(InstallExportsTest, InstallerCallsPrepareTheUsersData) {
  struct Case {
    const char* name;
    const wchar_t* export_name;
    int32_t info_panel;
    bool dictionary_blocked;  // a folder stands where the dictionary goes
    const wchar_t* errors;    // the tab-shared "Errors" after the call
  };
  const Case kCases[] = {
      {"install", L"OnInstall", 1, false, L""},
      {"update", L"OnUpdate", 2, false, L""},
      // The dictionary cannot be written: the report is stored for the server.
      {"install with a failing step", L"OnInstall", 1, true, L"1103"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kInstallKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallKey);
    testing::ScopedDataFolders folders;
    if (c.dictionary_blocked) {
      const std::wstring data = CPluginSettings().GetDataPath();
      ASSERT_EQ(platform::MakeFolder(data + L"dictionary_w.ini"), 0u);
    }

    platform::ChildProcess installer;
    ASSERT_EQ(testing::StartChild("installer", {c.export_name}, &installer), 0u);
    uint32_t exit_code = 99;
    ASSERT_TRUE(installer.Wait(60000, &exit_code));
    ASSERT_EQ(exit_code, 0u);

    CPluginSettings settings;
    EXPECT_EQ(settings.GetValue(SETTING_PLUGIN_INFO_PANEL), c.info_panel);
    ASSERT_TRUE(settings.RefreshTab());
    EXPECT_TRUE(settings.IsPluginEnabled());
    // "key.value" pairs joined by ","; the keys alone.
    std::wstring stored_keys;
    const std::wstring errors = settings.GetErrorList();
    for (size_t at = 0; at < errors.size();) {
      const size_t end = std::min(errors.find(L',', at), errors.size());
      stored_keys += (stored_keys.empty() ? L"" : L",") + errors.substr(at, 4);
      at = end + 1;
    }
    EXPECT_EQ(stored_keys, c.errors);
    EXPECT_TRUE(platform::FileExists(settings.GetDataPath(L"easylist.txt")));
    std::string dictionary;
    EXPECT_EQ(platform::ReadWholeFile(settings.GetDataPath(L"dictionary_w.ini"), &dictionary) == 0,
              !c.dictionary_blocked);
    EXPECT_EQ(RegistryPluginId(), CPluginClient().GetPluginId());
  }
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kInstallKey);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallKey);
}

}  // namespace
}  // namespace veloxa

// The installer: loads the module and calls the export named in args[0] with
// an installer handle, as a custom action is called.
VELOXA_TEST_CHILD(installer) {
  using InstallEntry = UINT(WINAPI*)(ULONG);
  HMODULE module = ::LoadLibraryW(veloxa::testing::WindowsPath(VELOXA_DLL_PATH).c_str());
  if (!module) return 10;
  const std::string name = veloxa::platform::WideToUtf8(args.at(0));
  auto entry = reinterpret_cast<InstallEntry>(
      reinterpret_cast<void*>(::GetProcAddress(module, name.c_str())));
  if (!entry) return 11;
  entry(/*installer=*/42);
  ::FreeLibrary(module);
  return 0;
}
