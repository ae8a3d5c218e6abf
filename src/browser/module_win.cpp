// The module's entry point and exported functions.
//
// The browser loads veloxa.dll into every process that hosts browser helper
// objects, the Windows shell included; DllMain refuses to initialise there.
// Nothing may unwind out of an export into the caller: every export is
// noexcept and answers with an HRESULT.
//
// Once loaded, the module stays in the process: its code runs on the
// browser's own threads (request starts, events) and leaves per-thread state
// there whose clean-up runs when those threads end, so unloading it while
// they live would have them call into freed code (with the MinGW runtime,
// the unload itself blocks). DllCanUnloadNow still answers as COM expects.
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <objbase.h>

#include <string>

#include "browser/helper_registry_win.h"
#include "browser/plugin_app.h"
#include "browser/plugin_class_win.h"
#include "browser/plugin_install.h"
#include "browser/registration_win.h"
#include "interception/com_server.h"
#include "platform/system.h"
#include "veloxa_idl.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  try {
    if (!veloxa::CPluginApp::InitInstance(veloxa::platform::ExecutablePath())) return FALSE;
  } catch (...) {
    return FALSE;
  }
  HMODULE pinned = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&DllMain), &pinned);
  ::DisableThreadLibraryCalls(instance);
  return TRUE;
}

// The class factory of the browser helper object (aggregation supported).
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) noexcept {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_PluginClass)) return CLASS_E_CLASSNOTAVAILABLE;
  const auto factory =
      veloxa::com::TakeOver(veloxa::com::ClassFactory<veloxa::CPluginClass>::Create());
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(iid, object);
}

// S_OK once no helper object, no request object, no server lock and no main
// thread is left; the process's namespace registration, whose class factory
// is code of this module, is removed then.
STDAPI DllCanUnloadNow() noexcept {
  try {
    return veloxa::HelperRegistry::ReleaseProcessStateIfUnused() ? S_OK : S_FALSE;
  } catch (...) {
    return S_FALSE;
  }
}

STDAPI DllRegisterServer() noexcept {
  try {
    return veloxa::RegisterModule(veloxa::ModuleFilePath().c_str());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

STDAPI DllUnregisterServer() noexcept {
  try {
    return veloxa::UnregisterModule(veloxa::ModuleFilePath().c_str());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Called by the installation package as custom actions, which pass their
// installer handle (not read here). The answer carries no meaning.
extern "C" UINT WINAPI OnInstall(ULONG /*installer*/) noexcept {
  try {
    veloxa::RunInstallSteps(/*install=*/true, &veloxa::StorePluginIdInRegistry);
  } catch (...) {
  }
  return ERROR_SUCCESS;
}

extern "C" UINT WINAPI OnUpdate(ULONG /*installer*/) noexcept {
  try {
    veloxa::RunInstallSteps(/*install=*/false, &veloxa::StorePluginIdInRegistry);
  } catch (...) {
  }
  return ERROR_SUCCESS;
}
