#!/usr/bin/env bash
# build.sh [PRESET[:TARGET,...]...] - configures and builds the given presets
# (default: native win64 win32) into build/<preset>: everything, or only the
# named targets and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native win64 win32)
jobs=${VELOXA_JOBS:-$(nproc)}
for request in "${presets[@]}"; do
  preset=${request%%:*}
  targets=()
  if [ "$request" != "$preset" ]; then
    IFS=, read -r -a names <<<"${request#*:}"
    for name in "${names[@]}"; do targets+=(--target "$name"); done
  fi
  echo "== build $request"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs" "${targets[@]}"
done
