#!/usr/bin/env bash
# build.sh [PRESET...] - configures and builds the given presets (default:
# native win64 win32) into build/<preset>.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native win64 win32)
jobs=${VELOXA_JOBS:-$(nproc)}
for preset in "${presets[@]}"; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
done
