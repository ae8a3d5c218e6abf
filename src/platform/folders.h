// The folders the module works in.
//
// VELOXA_DATA_DIR replaces the data folder base and VELOXA_CACHE_DIR the
// browser cache folder on every build; tests point both at fresh temporary
// folders so nothing touches the user's own files.
#pragma once

#include <cstdint>
#include <string>

namespace veloxa::platform {

// The per-user folder under which the module keeps its data folder, without a
// trailing separator, created if missing. Windows 6 and later: the user's
// LocalAppDataLow folder; earlier: the roaming AppData folder. POSIX: the XDG
// data home ($XDG_DATA_HOME, else ~/.local/share). 0 or a Windows error.
uint32_t GetDataFolderBase(std::wstring* folder);

// Where GetBrowserCacheFolder found its answer, or which step failed.
enum class CacheFolderSource {
  kOverride,  // VELOXA_CACHE_DIR
  kBrowser,   // ieframe.dll's IEGetWriteableFolderPath
  kShell,     // the shell's Internet cache folder (also the XDG cache home)
};

// The browser's writable cache folder, without a trailing separator. On
// failure the result is the error: `*source` tells kBrowser when the browser's
// function exists and failed (the error is then its HRESULT), kShell when the
// shell's folder could not be had. POSIX: $XDG_CACHE_HOME, else ~/.cache.
uint32_t GetBrowserCacheFolder(std::wstring* folder, CacheFolderSource* source);

// Creates an empty file with a unique name in `folder`, named from the first
// three characters of `prefix`, four hex digits and ".tmp" (GetTempFileName's
// pattern), and returns its full path.
uint32_t MakeTempFile(const std::wstring& folder, const std::wstring& prefix, std::wstring* path);

}  // namespace veloxa::platform
