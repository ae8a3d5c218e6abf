#!/usr/bin/env bash
# test.sh - sets up a fresh Debian machine (packages), builds the three
# configurations, checks both DLLs, and runs the native and the win64 tests
# (the latter under wine64 with the build's own Wine prefix); then short runs
# of the fuzz targets (scripts/fuzz.sh), the native tests under ASan+UBSan and
# the threaded ones under TSan (scripts/sanitize.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh || exit 1
scripts/build.sh native win64 win32 || exit 1

status=0
echo "== DLL exports and imports"
scripts/check-dll.sh build/win64/src/browser/veloxa.dll build/win32/src/browser/veloxa.dll ||
  status=1

jobs=${VELOXA_JOBS:-$(nproc)}
echo "== native tests"
ctest --test-dir build/native -j "$jobs" --output-on-failure --timeout 600 \
  > build/native/ctest.log 2>&1 || status=1
grep -E 'tests passed|tests failed|\*\*\*Failed|\*\*\*Timeout|Not Run' build/native/ctest.log | tail -n 20

echo "== fuzz targets (short runs on their seed corpora)"
scripts/fuzz.sh --seconds "${VELOXA_FUZZ_SECONDS:-5}" || status=1

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh asan || status=1

echo "== threads and processes under ThreadSanitizer"
scripts/sanitize.sh tsan || status=1

echo "== win64 tests (wine64)"
prefix="$root/build/win64/wineprefix"
scripts/wine-prefix.sh start "$prefix" || status=1
# A test that times out is run once more: now and then a program under Wine
# hangs before writing its first line. A test that fails fails at once.
# Programs that Wine failed to start are started again by wine-run.sh, which
# notes each in build/win64/wine-retries.log.
rm -f build/win64/wine-retries.log
ctest --test-dir build/win64 -j "$jobs" --output-on-failure --timeout 600 \
  --repeat after-timeout:2 > build/win64/ctest.log 2>&1 || status=1
scripts/wine-prefix.sh stop "$prefix"
grep -E 'tests passed|tests failed|\*\*\*Failed|\*\*\*Timeout|Not Run' build/win64/ctest.log | tail -n 20
scripts/retry-summary.sh win64 build/win64/ctest.log build/win64/wine-retries.log

if [ $status -ne 0 ]; then
  echo "FAILED (details: build/native/ctest.log, build/win64/ctest.log, build/fuzz/*.log," \
    "build/asan/ctest.log, build/tsan/ctest.log)"
  for log in build/native/ctest.log build/win64/ctest.log; do
    grep -q 'tests failed' "$log" && sed -n '/The following tests FAILED/,$p' "$log"
  done
else
  echo "ALL TESTS PASSED"
fi
exit $status
