#!/usr/bin/env bash
# run.sh - sets up a fresh Debian machine, builds what it shows (the veloxa
# tool, the two browser modules and the stand-in browser; the tests are left to
# scripts/test.sh), shows what the add-on does to the sample page (with the
# built-in filter list) twice - with the command-line tool and with the real
# veloxa.dll in the stand-in browser under wine64 - checks that both agree, and
# tells where the two browser modules are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh native:veloxa_tool win64:veloxa,standin win32:veloxa
echo
scripts/standin-demo.sh --tool build/native/tools/veloxa/veloxa --build build/win64 \
  --page samples/page.html
echo
echo "Veloxa modules:"
for arch in win32 win64; do
  echo "  $arch: $PWD/build/$arch/src/browser/veloxa.dll"
done
echo "Command-line tool: $PWD/build/native/tools/veloxa/veloxa (veloxa --help)"
