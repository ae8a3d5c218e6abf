// The module as the browser and the installer see it: loaded with LoadLibrary,
// reached through its exports.
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <docobj.h>
#include <objbase.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interception/com_server.h"
#include "persistence/plugin_ini_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "veloxa_idl.h"

namespace veloxa {
namespace {

std::wstring BuildFile(const char* unix_path) {
  std::wstring path = L"Z:" + platform::Utf8ToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryW(BuildFile(VELOXA_DLL_PATH).c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibrary: " << ::GetLastError();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  template <typename Function>
  Function Export(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
};

TEST_F(ModuleTest, ExportsAnswerHonestly) {
  using NoArguments = HRESULT(STDAPICALLTYPE*)();
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using InstallEntry = UINT(WINAPI*)(ULONG);

  auto get_class_object = Export<GetClassObject>("DllGetClassObject");
  auto can_unload = Export<NoArguments>("DllCanUnloadNow");
  ASSERT_TRUE(get_class_object && can_unload && Export<NoArguments>("DllRegisterServer") &&
              Export<NoArguments>("DllUnregisterServer") && Export<InstallEntry>("OnInstall") &&
              Export<InstallEntry>("OnUpdate"));

  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(can_unload(), S_OK);

  // The helper object's class: a factory, objects only alone or as the inner
  // IUnknown of an aggregate, and the module kept while anything lives.
  com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(get_class_object(CLSID_PluginClass, IID_PPV_ARGS(&factory)), S_OK);
  com::ComPtr<IObjectWithSite> refused;
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_PPV_ARGS(&refused)), CLASS_E_NOAGGREGATION);
  com::ComPtr<IObjectWithSite> helper;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&helper)), S_OK);
  factory.Reset();
  EXPECT_EQ(can_unload(), S_FALSE);
  helper.Reset();
  EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(ModuleTest, HelperObjectAnswersWithoutABrowser) {
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(Export<GetClassObject>("DllGetClassObject")(CLSID_PluginClass, IID_PPV_ARGS(&factory)),
            S_OK);
  com::ComPtr<IObjectWithSite> helper;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&helper)), S_OK);

  com::ComPtr<IUnknown> site;
  EXPECT_EQ(helper->GetSite(IID_PPV_ARGS(&site)), E_FAIL);
  EXPECT_EQ(helper->GetSite(IID_IUnknown, nullptr), E_POINTER);

  com::ComPtr<IDispatch> dispatch;
  ASSERT_EQ(helper.As(&dispatch), S_OK);
  com::ComPtr<IIEPlugin> plugin;
  EXPECT_EQ(helper.As(&plugin), S_OK);
  EXPECT_EQ(dispatch->Invoke(259, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  // The type information comes from the module's embedded type library.
  com::ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &info), S_OK);
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  EXPECT_TRUE(IsEqualGUID(attributes->guid, IID_IIEPlugin));
  info->ReleaseTypeAttr(attributes);

  com::ComPtr<IOleCommandTarget> command;
  ASSERT_EQ(helper.As(&command), S_OK);
  OLECMD commands[2] = {};
  EXPECT_EQ(command->QueryStatus(nullptr, 0, commands, nullptr), E_INVALIDARG);
  EXPECT_EQ(command->QueryStatus(nullptr, 2, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(command->QueryStatus(nullptr, 2, commands, nullptr), S_OK);
  EXPECT_EQ(commands[0].cmdf, static_cast<DWORD>(OLECMDF_ENABLED));
  EXPECT_EQ(commands[1].cmdf, 0u);
}

// A browser's first tab in a data folder that no installer prepared: the
// module creates the helper object, whose tab thread loads the dictionary
// while the object counts the first tab; the thread runs a moment to store its
// reports in the tab-shared file.
VELOXA_TEST_CHILD(first_helper_object) {
  com::ScopedCoInitialize com;
  const HMODULE module = ::LoadLibraryW(BuildFile(VELOXA_DLL_PATH).c_str());
  if (module == nullptr) return 101;
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  const auto get_class_object = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(::GetProcAddress(module, "DllGetClassObject")));
  com::ComPtr<IClassFactory> factory;
  if (get_class_object(CLSID_PluginClass, IID_PPV_ARGS(&factory)) != S_OK) return 102;
  com::ComPtr<IObjectWithSite> helper;
  if (factory->CreateInstance(nullptr, IID_PPV_ARGS(&helper)) != S_OK) return 103;
  ::Sleep(1500);
  return 0;
}

// Browser starts in a fresh data folder used to leave the dictionary unwritten
// (the tab thread came before the start recorded its process as the main one)
// and reported that it could not be read. Each start gets a folder of its own.
TEST(ModuleStartTest, FirstStartInAFreshFolderWritesAndReadsTheDictionary) {
  constexpr int kStarts = 4;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    testing::ScopedDataFolders folders;
    const std::wstring data = folders.data_base() + L"\\Veloxa\\";
    platform::ChildProcess child;
    ASSERT_EQ(testing::StartChild("first_helper_object", {}, &child), 0u);
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(60000, &exit_code));
    ASSERT_EQ(exit_code, 0u);

    CPluginIniFile dictionary(data + L"dictionary_w.ini", false);
    EXPECT_TRUE(dictionary.Read()) << "error " << dictionary.GetLastError();
    EXPECT_EQ(dictionary.GetSection(L"en").count(L"MENU_ABOUT"), 1u);
    CPluginIniFile tab(data + L"settings_tab.ini", true);
    ASSERT_TRUE(tab.Read()) << "error " << tab.GetLastError();
    std::vector<std::string> dictionary_errors;  // area 11
    for (const auto& [key, value] : tab.GetSection(L"Errors")) {
      if (key.compare(0, 2, L"11") == 0) {
        dictionary_errors.push_back(platform::WideToUtf8(key + L"=" + value));
      }
    }
    EXPECT_EQ(dictionary_errors, std::vector<std::string>());
  }
}

TEST(ModuleHostTest, ShellProcessCannotLoadTheModule) {
  struct Case {
    const char* probe;
    uint32_t exit_code;
  };
  const Case kCases[] = {
      {VELOXA_LOAD_PROBE_PATH, 0},
      {VELOXA_SHELL_PROBE_PATH, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.probe);
    platform::ChildProcess probe;
    ASSERT_EQ(probe.Start(BuildFile(c.probe), {BuildFile(VELOXA_DLL_PATH)}), 0u);
    uint32_t exit_code = 99;
    ASSERT_TRUE(probe.Wait(30000, &exit_code));
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace veloxa
