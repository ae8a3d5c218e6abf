#!/usr/bin/env bash
# check-dll.sh DLL... - each DLL exports exactly the module's six functions and
# imports only DLLs of Windows itself.
set -euo pipefail
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer OnInstall OnUpdate"
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|uuid|comctl32|comdlg32|urlmon|wininet|winhttp|iphlpapi|ws2_32|bcrypt|crypt32|wintrust|version|uxtheme|msvcrt|ntdll|rpcrt4|secur32|userenv|msi|ieframe)\.dll$'
status=0
for dll in "$@"; do
  dump=$(x86_64-w64-mingw32-objdump -p "$dll")
  exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort | xargs)
  imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | xargs)
  echo "$dll"
  echo "  exports: $exports"
  echo "  imports: $imports"
  if [ "$exports" != "$expected" ]; then
    echo "  FAIL: exports differ from: $expected"
    status=1
  fi
  for import in $imports; do
    if ! [[ $import =~ $system_dlls ]]; then
      echo "  FAIL: imports a non-system DLL: $import"
      status=1
    fi
  done
done
exit $status
