// The module's own registration, as DllRegisterServer and DllUnregisterServer
// do it: the keys of PluginRegistrationScript in the real registry, and the
// embedded type library.
#pragma once

#include <windows.h>

#include <string>

namespace veloxa {

// The full path of this module's file (veloxa.dll); empty when it cannot be
// had.
std::wstring ModuleFilePath();

// Writes the helper object's keys for the module at `module_path` and
// registers its type library. The first failure's HRESULT, else S_OK.
HRESULT RegisterModule(const wchar_t* module_path) noexcept;

// Removes the keys and unregisters the type library. The first failure's
// HRESULT, else S_OK.
HRESULT UnregisterModule(const wchar_t* module_path) noexcept;

// Stores the installation identifier as "PluginId" under the machine's
// "SOFTWARE\Veloxa" key (with its terminating character); silent on failure.
void StorePluginIdInRegistry(const std::wstring& plugin_id);

}  // namespace veloxa
