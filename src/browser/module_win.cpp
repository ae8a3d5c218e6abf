// The module's entry point and exported functions.
//
// The browser loads veloxa.dll into every process that hosts browser helper
// objects, the Windows shell included; DllMain refuses to initialise there.
// Nothing may unwind out of an export into the caller: every export is
// noexcept and answers with an HRESULT.
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <objbase.h>

#include "browser/plugin_app.h"
#include "platform/system.h"

namespace {

HMODULE g_module = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  try {
    if (!veloxa::CPluginApp::InitInstance(veloxa::platform::ExecutablePath())) return FALSE;
  } catch (...) {
    return FALSE;
  }
  g_module = instance;
  ::DisableThreadLibraryCalls(instance);
  return TRUE;
}

// The class factory of the browser helper object arrives with the helper
// object itself; until then no class is available.
STDAPI DllGetClassObject(REFCLSID /*clsid*/, REFIID /*iid*/, LPVOID* object) noexcept {
  if (object) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() noexcept {
  return S_OK;
}

STDAPI DllRegisterServer() noexcept {
  return E_NOTIMPL;
}

STDAPI DllUnregisterServer() noexcept {
  return E_NOTIMPL;
}

// Called by the installation package as custom actions, which pass their
// installer handle (not read here).
extern "C" UINT WINAPI OnInstall(ULONG /*installer*/) noexcept {
  return static_cast<UINT>(E_NOTIMPL);
}

extern "C" UINT WINAPI OnUpdate(ULONG /*installer*/) noexcept {
  return static_cast<UINT>(E_NOTIMPL);
}
