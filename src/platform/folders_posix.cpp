/*
 * Picks the data and cache folders from environment variables, with defaults below the home
 * folder, and creates unique temporary files. Both folder functions try their VELOXA override
 * first and fall back to XdgFolder; either way the path loses its trailing slashes, its missing
 * parents are created, and the output is written after that has succeeded.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/posix_util.h"
#include "platform/system.h"

namespace veloxa::platform {
namespace {

std::wstring HomeFolder() {
  std::wstring home = GetEnvironmentValue(L"HOME");
  if (!home.empty()) return home;
  // The password database is the fallback when HOME is unset or empty. An empty result tells
  // XdgFolder that no home is known.
  if (const passwd* entry = ::getpwuid(::getuid())) return Utf8ToWide(entry->pw_dir);
  return std::wstring();
}

// The size test keeps the root "/" from becoming an empty path.
std::wstring StripSeparator(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

// Creates `path` and its missing parents.
uint32_t MakeFolders(const std::wstring& path) {
  if (FileExists(path)) return kErrorSuccess;
  const size_t slash = path.find_last_of(L'/');
  // Recursion ends at an existing folder or below the root: for "/a/b" the slash at 2 leads to
  // "/a", whose slash at 0 stops it.
  if (slash != std::wstring::npos && slash > 0) {
    if (const uint32_t error = MakeFolders(path.substr(0, slash))) return error;
  }
  const uint32_t error = MakeFolder(path);
  // Another process may create the folder after the FileExists check, so finding it there counts
  // as success.
  return error == kErrorAlreadyExists ? kErrorSuccess : error;
}

// $variable, else home + fallback; created if missing.
uint32_t XdgFolder(const wchar_t* variable, const wchar_t* fallback, std::wstring* folder) {
  std::wstring path = GetEnvironmentValue(variable);
  // A relative value is treated as unset, so the result does not depend on the current directory.
  if (path.empty() || path[0] != L'/') {
    const std::wstring home = HomeFolder();
    if (home.empty()) return kErrorPathNotFound;
    path = home + fallback;
  }
  path = StripSeparator(path);
  if (const uint32_t error = MakeFolders(path)) return error;
  *folder = path;
  return kErrorSuccess;
}

}  // namespace

uint32_t GetDataFolderBase(std::wstring* folder) {
  const std::wstring override_path = GetEnvironmentValue(L"VELOXA_DATA_DIR");
  // Unlike the XDG variables, the override may be a relative path.
  if (!override_path.empty()) {
    const std::wstring path = StripSeparator(override_path);
    if (const uint32_t error = MakeFolders(path)) return error;
    *folder = path;
    return kErrorSuccess;
  }
  return XdgFolder(L"XDG_DATA_HOME", L"/.local/share", folder);
}

uint32_t GetBrowserCacheFolder(std::wstring* folder, CacheFolderSource* source) {
  const std::wstring override_path = GetEnvironmentValue(L"VELOXA_CACHE_DIR");
  if (!override_path.empty()) {
    *source = CacheFolderSource::kOverride;
    const std::wstring path = StripSeparator(override_path);
    if (const uint32_t error = MakeFolders(path)) return error;
    *folder = path;
    return kErrorSuccess;
  }
  *source = CacheFolderSource::kShell;
  return XdgFolder(L"XDG_CACHE_HOME", L"/.cache", folder);
}

uint32_t MakeTempFile(const std::wstring& folder, const std::wstring& prefix, std::wstring* path) {
  static std::atomic<uint32_t> counter{0};
  // GetTempFileName's pattern: up to three prefix characters, four hex digits.
  const std::wstring stem = folder + L"/" + prefix.substr(0, 3);
  // The counter gives calls within the same tick different starting points; the process id does
  // the same between processes.
  uint32_t start = (static_cast<uint32_t>(TickCount()) ^ (CurrentProcessId() << 4)) + counter++;
  for (uint32_t attempt = 0; attempt < 0x10000; ++attempt) {
    // Keeps 16 bits and replaces 0 with 1: a start of 0x1FFFE tries FFFE, FFFF, 1, 1, 2 and so on.
    const uint32_t number = ((start + attempt) & 0xFFFF) == 0 ? 1 : ((start + attempt) & 0xFFFF);
    wchar_t digits[8];
    std::swprintf(digits, 8, L"%X", number);
    const std::wstring candidate = stem + digits + L".tmp";
    const int fd =
        ::open(NativePath(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      *path = candidate;
      return kErrorSuccess;
    }
    // Only a taken name is worth another try; a missing folder or denied access would fail for
    // every number.
    if (errno != EEXIST) return LastErrno();
  }
  return kErrorFileExists;
}

}  // namespace veloxa::platform
