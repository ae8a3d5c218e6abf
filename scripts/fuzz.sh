#!/usr/bin/env bash
# fuzz.sh [--build-dir DIR] [--seconds N] [--build-only] [NAME...] - configures
# the fuzz build with clang (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer), builds the fuzz targets and runs each named one (default: all)
# for N seconds (default 60) on a working copy of its seed corpus
# fuzz/corpus/NAME. The seed corpus itself is never changed. A finding is kept
# in DIR/artifacts/NAME/ and makes the script fail. The last line per target:
#   NAME: clean, RUNS runs in SECONDS s (COVERAGE edges)     or
#   NAME: FAILED (ARTIFACT)
set -uo pipefail
cd "$(dirname "$0")/.."

build_dir=build/fuzz
seconds=60
build_only=0
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
all=(filter_list_fuzzer element_hiding_fuzzer ini_file_fuzzer answer_ini_fuzzer
     url_helpers_fuzzer html_page_fuzzer compiled_filter_fuzzer css_selector_fuzzer)
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVELOXA_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=$sanitize -fno-omit-frame-pointer" \
  "-DCMAKE_C_FLAGS=$sanitize -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null || exit 1
if ! cmake --build "$build_dir" -j "${VELOXA_JOBS:-$(nproc)}" --target "${names[@]}" \
  >"$build_dir/build.log" 2>&1; then
  grep -E 'error|FAILED' "$build_dir/build.log" | head -n 20
  echo "fuzz build failed (details: $build_dir/build.log)"
  exit 1
fi
[ $build_only -eq 1 ] && exit 0

# Options per target: the filter list's addresses reach 64 KB inside the
# target, and one second per input makes a slow path a finding. The compiled
# filter target turns its seed lists into compiled forms of some 26 KB at
# once, which libFuzzer's slow growth of the input length would not allow.
options_of() {
  case "$1" in
    filter_list_fuzzer) echo "-max_len=4096 -timeout=1" ;;
    compiled_filter_fuzzer) echo "-max_len=65536 -len_control=0 -timeout=5" ;;
    html_page_fuzzer) echo "-max_len=16384 -timeout=10" ;;
    *) echo "-max_len=4096 -timeout=5" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
build_dir=$(cd "$build_dir" && pwd)
status=0
for name in "${names[@]}"; do
  work="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null
  log="$build_dir/$name.log"
  # shellcheck disable=SC2046
  "$build_dir/fuzz/$name" $(options_of "$name") -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1
  result=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  if [ $result -eq 0 ]; then
    echo "$name: clean, ${runs:-?} runs in $seconds s (${edges:-?} edges)"
  else
    status=1
    artifact=$(ls -t "$artifacts" 2>/dev/null | head -n 1)
    echo "$name: FAILED (${artifact:+$artifacts/$artifact}, log $log)"
    grep -m 5 -E 'ERROR|FUZZ FAILURE|runtime error' "$log"
  fi
done
exit $status
