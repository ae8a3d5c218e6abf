// Loads the DLL named on its command line: exit code 0 when it loaded, 3 when
// the loader refused it. Built twice, once under the shell's file name.
#include <windows.h>

#include <cstdio>

#include "platform/win_owners.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const veloxa::platform::UniqueModule module(::LoadLibraryW(argv[1]));
  if (!module) {
    std::printf("LoadLibrary failed: %lu\n", ::GetLastError());
    return 3;
  }
  return 0;
}
