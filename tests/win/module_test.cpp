// The module as the browser and the installer see it: loaded with LoadLibrary,
// reached through its exports.
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <objbase.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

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
  auto register_server = Export<NoArguments>("DllRegisterServer");
  auto unregister_server = Export<NoArguments>("DllUnregisterServer");
  auto on_install = Export<InstallEntry>("OnInstall");
  auto on_update = Export<InstallEntry>("OnUpdate");
  ASSERT_TRUE(get_class_object && can_unload && register_server && unregister_server &&
              on_install && on_update);

  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(can_unload(), S_OK);
  EXPECT_EQ(register_server(), E_NOTIMPL);
  EXPECT_EQ(unregister_server(), E_NOTIMPL);
  EXPECT_EQ(on_install(0), static_cast<UINT>(E_NOTIMPL));
  EXPECT_EQ(on_update(0), static_cast<UINT>(E_NOTIMPL));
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
