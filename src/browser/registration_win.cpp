/*
 * Carries out the registration script on the live registry and registers the module's type library
 * next to it. WindowsRegistry translates each editor operation into Win32 calls that open and
 * close their own key handle, so no handle is held between steps. RegisterModule and
 * UnregisterModule build the same script from the compiled-in GUIDs, which lets removal find the
 * keys that registration wrote. The remaining functions find the module's own path and store the
 * plugin id.
 */
#include "browser/registration_win.h"

// windows.h first: the COM headers build on it.
#include <oleauto.h>

#include <string>

#include "browser/registration_script.h"
#include "platform/win_owners.h"
#include "veloxa_idl.h"

namespace veloxa {
namespace {

using com::ComPtr;
using com::UniqueRegKey;

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kClassesRoot ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
}

// The registry of the running system.
class WindowsRegistry final : public RegistryEditor {
 public:
  bool KeyExists(RegistryRoot root, const std::wstring& path) override {
    UniqueRegKey key;
    // Any failed open answers false, not only a missing key.
    return ::RegOpenKeyExW(RootKey(root), path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
  }

  uint32_t CreateKey(RegistryRoot root, const std::wstring& path) override {
    UniqueRegKey key;
    // An existing key is opened and its contents kept, so registering again over old keys
    // succeeds.
    return static_cast<uint32_t>(::RegCreateKeyExW(RootKey(root), path.c_str(), /*Reserved=*/0,
                                                   /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                                                   KEY_WRITE, /*lpSecurityAttributes=*/nullptr,
                                                   key.put(), /*lpdwDisposition=*/nullptr));
  }

  uint32_t SetString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                     const std::wstring& data) override {
    UniqueRegKey key;
    // Opens without creating: the key must already exist, which RegisterKey ensures by calling
    // CreateKey first.
    LSTATUS status = ::RegOpenKeyExW(RootKey(root), path.c_str(), 0, KEY_SET_VALUE, key.put());
    if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
    // A null name addresses the key's default value. The size is in bytes and includes the
    // terminating null: "Both" takes (4 + 1) * 2 = 10 bytes.
    status = ::RegSetValueExW(key.get(), name.empty() ? nullptr : name.c_str(), /*Reserved=*/0,
                              REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    return static_cast<uint32_t>(status);
  }

  uint32_t DeleteValue(RegistryRoot root, const std::wstring& path,
                       const std::wstring& name) override {
    UniqueRegKey key;
    LSTATUS status = ::RegOpenKeyExW(RootKey(root), path.c_str(), 0, KEY_SET_VALUE, key.put());
    // A missing key has no value to delete, so it counts as done, like a missing value below.
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
    status = ::RegDeleteValueW(key.get(), name.empty() ? nullptr : name.c_str());
    return status == ERROR_FILE_NOT_FOUND ? 0 : static_cast<uint32_t>(status);
  }

  bool IsKeyEmpty(RegistryRoot root, const std::wstring& path) override {
    UniqueRegKey key;
    if (::RegOpenKeyExW(RootKey(root), path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
      // When the key cannot be examined it is reported as not empty, so the caller leaves it in
      // place.
      return false;
    }
    DWORD subkeys = 0;
    DWORD values = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                           &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    return subkeys == 0 && values == 0;
  }

  uint32_t DeleteTree(RegistryRoot root, const std::wstring& path) override {
    const LSTATUS status = ::RegDeleteTreeW(RootKey(root), path.c_str());
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
    // Older systems' RegDeleteTree leaves the emptied key itself.
    const LSTATUS removed = ::RegDeleteKeyW(RootKey(root), path.c_str());
    // Where the tree deletion already took the key itself, this second deletion finds nothing,
    // which is success.
    return removed == ERROR_FILE_NOT_FOUND ? 0 : static_cast<uint32_t>(removed);
  }
};

std::wstring GuidText(REFGUID guid) {
  // The braced text of a GUID has 38 characters plus the terminator, so it always fits.
  wchar_t text[64] = {};
  ::StringFromGUID2(guid, text, 64);
  return text;
}

// Wraps a Win32 code as a failure HRESULT, for example 5 (access denied) as 0x80070005.
HRESULT FromWin32(uint32_t error) {
  return error ? HRESULT_FROM_WIN32(error) : S_OK;
}

#if defined(_WIN64)
// Type library registrations are kept per platform, so removal must name the one this build
// registers.
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif

}  // namespace

std::wstring ModuleFilePath() {
  HMODULE module = nullptr;
  // An address inside this module finds the module itself; a null module name would give the host
  // process's executable. The reference count is unchanged, so there is no handle to release.
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModuleFilePath), &module)) {
    return std::wstring();
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    // A truncated path returns the full buffer size, so only a smaller length proves the path
    // complete. Otherwise the buffer doubles, from 260 to 520 characters and on.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Exceptions must not reach the caller of a noexcept function, so each becomes E_OUTOFMEMORY. The
// keys come first; if the type library then fails, they stay written.
HRESULT RegisterModule(const wchar_t* module_path) noexcept {
  try {
    WindowsRegistry registry;
    const RegistrationScript script = PluginRegistrationScript(
        module_path, GuidText(CLSID_PluginClass), GuidText(LIBID_PluginLib));
    if (const uint32_t error = RegisterScript(script, registry)) return FromWin32(error);

    ComPtr<ITypeLib> library;
    // REGKIND_NONE only loads the library; registering it is left to the explicit call below.
    HRESULT result = ::LoadTypeLibEx(module_path, REGKIND_NONE, &library);
    if (FAILED(result)) return result;
    // MinGW declares the path parameters without const.
    return ::RegisterTypeLib(library.Get(), const_cast<LPOLESTR>(module_path),
                             /*szHelpDir=*/nullptr);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterModule(const wchar_t* module_path) noexcept {
  try {
    WindowsRegistry registry;
    const RegistrationScript script = PluginRegistrationScript(
        module_path, GuidText(CLSID_PluginClass), GuidText(LIBID_PluginLib));
    // Removal uses only the names in the tree, so module_path, which is just a value's data, does
    // not affect what is deleted.
    const HRESULT keys = FromWin32(UnregisterScript(script, registry));
    const HRESULT library = ::UnRegisterTypeLib(LIBID_PluginLib, 1, 0, LANG_NEUTRAL, kSysKind);
    // The type library is unregistered even when removing keys failed; the key error takes
    // precedence in the result.
    return FAILED(keys) ? keys : library;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void StorePluginIdInRegistry(const std::wstring& plugin_id) {
  UniqueRegKey key;
  // Creates the key when missing. Failures are not reported to the caller, and a key that cannot
  // be opened leaves the registry without a new id.
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veloxa", /*Reserved=*/0,
                        /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        /*lpSecurityAttributes=*/nullptr, key.put(),
                        /*lpdwDisposition=*/nullptr) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetValueExW(key.get(), L"PluginId", /*Reserved=*/0, REG_SZ,
                   reinterpret_cast<const BYTE*>(plugin_id.c_str()),
                   static_cast<DWORD>((plugin_id.size() + 1) * sizeof(wchar_t)));
}

}  // namespace veloxa
