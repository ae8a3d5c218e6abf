/*
 * Finds the data and cache folders by asking, in order, the environment override, then a system or
 * browser function, and creates temporary files. Functions that may be absent are looked up by
 * name at run time, and their absence selects another route or becomes an error. Errors come back
 * in one uint32_t that holds either a Windows error number or an HRESULT, and found paths pass
 * through StripSeparator before they reach the caller.
 */
#include <windows.h>
// windows.h first: the shell headers build on it.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "platform/win_owners.h"

namespace veloxa::platform {
namespace {

// Three characters are kept so that a drive root such as "C:\" does not turn into "C:", which
// means the current folder of that drive.
std::wstring StripSeparator(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// Creates `path` and its missing parents.
uint32_t MakeFolders(const std::wstring& path) {
  if (FileExists(path)) return kErrorSuccess;
  const size_t separator = path.find_last_of(L"\\/");
  // For "C:\a\b" the separator at 4 leads to "C:\a", whose separator at 2 stops the recursion
  // before it tries to create the drive "C:".
  if (separator != std::wstring::npos && separator > 2) {
    if (const uint32_t error = MakeFolders(path.substr(0, separator))) return error;
  }
  const uint32_t error = MakeFolder(path);
  // A folder created by someone else since the FileExists check is as good as one made here.
  return error == kErrorAlreadyExists ? kErrorSuccess : error;
}

// Callers have already checked that the variable is not empty. `*folder` stays unchanged when the
// path cannot be created.
uint32_t OverrideFolder(const wchar_t* variable, std::wstring* folder) {
  const std::wstring path = StripSeparator(GetEnvironmentValue(variable));
  if (const uint32_t error = MakeFolders(path)) return error;
  *folder = path;
  return kErrorSuccess;
}

// SHGetKnownFolderPath exists from Windows 6 on; it is looked up at run time
// so that the module still loads on earlier systems.
using KnownFolderFunction = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);

uint32_t KnownFolder(REFKNOWNFOLDERID id, std::wstring* folder) {
  // GetModuleHandleW finds a library that is already loaded and adds no reference, so there is
  // nothing to free.
  HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
  auto function = shell ? reinterpret_cast<KnownFolderFunction>(reinterpret_cast<void*>(
                              ::GetProcAddress(shell, "SHGetKnownFolderPath")))
                        : nullptr;
  if (!function) return kErrorInvalidFunction;
  UniqueTaskString path;
  // KF_FLAG_CREATE makes the folder if it is missing, as GetDataFolderBase promises.
  const HRESULT result = function(id, KF_FLAG_CREATE, /*hToken=*/nullptr, path.put());
  if (FAILED(result)) return static_cast<uint32_t>(result);
  *folder = StripSeparator(path.get());
  return kErrorSuccess;
}

uint32_t ShellFolder(int csidl, std::wstring* folder) {
  // SHGetFolderPathW takes no buffer length and expects room for MAX_PATH characters.
  wchar_t path[MAX_PATH] = {};
  const HRESULT result = ::SHGetFolderPathW(/*hwnd=*/nullptr, csidl | CSIDL_FLAG_CREATE,
                                            /*hToken=*/nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(result)) return static_cast<uint32_t>(result);
  *folder = StripSeparator(path);
  return kErrorSuccess;
}

}  // namespace

uint32_t GetDataFolderBase(std::wstring* folder) {
  if (!GetEnvironmentValue(L"VELOXA_DATA_DIR").empty()) {
    return OverrideFolder(L"VELOXA_DATA_DIR", folder);
  }
  // The version decides the route alone: if KnownFolder fails, its error is returned and the
  // roaming folder is not tried.
  if (GetOsVersion().major >= 6) return KnownFolder(FOLDERID_LocalAppDataLow, folder);
  return ShellFolder(CSIDL_APPDATA, folder);
}

uint32_t GetBrowserCacheFolder(std::wstring* folder, CacheFolderSource* source) {
  if (!GetEnvironmentValue(L"VELOXA_CACHE_DIR").empty()) {
    *source = CacheFolderSource::kOverride;
    return OverrideFolder(L"VELOXA_CACHE_DIR", folder);
  }
  // The browser's own answer knows about protected mode.
  using WriteableFolderFunction = HRESULT(WINAPI*)(REFGUID, LPWSTR*);
  // The module must stay loaded while `function` is in use, so its owner lives until this function
  // returns.
  UniqueModule ieframe(::LoadLibraryW(L"ieframe.dll"));
  auto function = ieframe ? reinterpret_cast<WriteableFolderFunction>(reinterpret_cast<void*>(
                                ::GetProcAddress(ieframe.get(), "IEGetWriteableFolderPath")))
                          : nullptr;
  if (function) {
    UniqueTaskString path;
    const HRESULT result = function(FOLDERID_InternetCache, path.put());
    // Success with a null path is not accepted; it ends below as E_FAIL, since a success code
    // would look like no error.
    if (SUCCEEDED(result) && path) {
      *source = CacheFolderSource::kBrowser;
      *folder = StripSeparator(path.get());
      return kErrorSuccess;
    }
    // E_NOTIMPL is treated like a missing function and goes on to the shell's folder. Other
    // failures are final, so the caller sees the browser's own error.
    if (result != E_NOTIMPL) {
      *source = CacheFolderSource::kBrowser;
      return static_cast<uint32_t>(FAILED(result) ? result : E_FAIL);
    }
  }
  *source = CacheFolderSource::kShell;
  return ShellFolder(CSIDL_INTERNET_CACHE, folder);
}

uint32_t MakeTempFile(const std::wstring& folder, const std::wstring& prefix, std::wstring* path) {
  wchar_t name[MAX_PATH] = {};
  // With uUnique 0, Windows picks a free number and creates the file itself; a nonzero value would
  // merely build a name. A return of 0 means failure, including a folder path too long for the
  // MAX_PATH buffer.
  if (::GetTempFileNameW(folder.c_str(), prefix.substr(0, 3).c_str(), /*uUnique=*/0, name) == 0) {
    return LastWindowsError();
  }
  *path = name;
  return kErrorSuccess;
}

}  // namespace veloxa::platform
