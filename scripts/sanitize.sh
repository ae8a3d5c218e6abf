#!/usr/bin/env bash
# sanitize.sh asan|tsan - builds the native tests with sanitizers and runs them.
#
#   asan  AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer,
#         every native test program, in build/asan.
#   tsan  ThreadSanitizer, the test programs whose code runs threads or child
#         processes, in build/tsan.
#
# Both use g++ like the native build. Any sanitizer report fails the test that
# caused it. Deliberate exceptions are listed in tests/sanitizers/. Rounds of
# the crash and stress tests are fewer than in the plain build (each round
# costs several times more here): VELOXA_CRASH_ROUNDS and VELOXA_STRESS_ROUNDS
# are set unless the caller set them.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:-}
jobs=${VELOXA_JOBS:-$(nproc)}
build=build/$kind

serial=
case "$kind" in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    targets=(all)
    # The layer tests drive the compiler, not our code: they gain nothing here.
    select=(-E '^(Layers|StressTest|MultiProcessTest)\.')
    # Eight worker processes each: alone, so that other tests do not slow
    # them past the cross-process mutex's timeout.
    serial='^(StressTest|MultiProcessTest)\.'
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export VELOXA_STRESS_ROUNDS=${VELOXA_STRESS_ROUNDS:-100}
    export VELOXA_CRASH_ROUNDS=${VELOXA_CRASH_ROUNDS:-6}
    ;;
  tsan)
    flags="-fsanitize=thread"
    programs=(platform_tests persistence_tests tab_tests server_tests filter_tests
              filter_files_tests veloxa_tool_tests)
    targets=("${programs[@]}")
    labels=$(IFS='|'; echo "^(${programs[*]})\$")
    # Of the filter engine only the filter manager runs threads; the real-list
    # tests are long single-threaded matching. The multi-process and stress
    # tests are left out: their workers are separate processes, whose shared
    # files ThreadSanitizer cannot watch, and slowed down by it they wait past
    # the cross-process mutex's timeout (they run under ASan and natively).
    select=(-L "$labels"
            -E '^(RealListTest|FilterParserTest|ElementHidingTest|KeyTablesTest|MultiProcessTest|StressTest)\.')
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp}
    export VELOXA_CRASH_ROUNDS=${VELOXA_CRASH_ROUNDS:-4}
    ;;
  *)
    echo "usage: sanitize.sh asan|tsan" >&2
    exit 2
    ;;
esac

# -O1 with line tables only: quick to build, and reports still name every
# function and line.
flags="$flags -O1 -g1 -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null || exit 1
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  grep -E 'error|FAILED' "$build/build.log" | head -n 20
  echo "build failed (details: $build/build.log)"
  exit 1
fi

status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "${select[@]}" \
  >"$build/ctest.log" 2>&1 || status=1
if [ -n "${serial:-}" ]; then
  ctest --test-dir "$build" --output-on-failure --timeout 600 -R "$serial" \
    >>"$build/ctest.log" 2>&1 || status=1
fi
grep -E 'tests passed|tests failed|\*\*\*Failed|\*\*\*Timeout|Not Run' "$build/ctest.log" | tail -n 20
if [ $status -ne 0 ]; then
  sed -n '/The following tests FAILED/,$p' "$build/ctest.log"
  grep -m 10 -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
    "$build/ctest.log"
fi
exit $status
