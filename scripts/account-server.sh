#!/usr/bin/env bash
# account-server.sh [OPTIONS] - builds (when needed) and runs the reference
# account server on 127.0.0.1 for trying `veloxa sync` by hand; the options
# are the server's own (--port N, --answer NAME..., --hold-ms N, --help).
# Stop it with Ctrl-C. VELOXA_BUILD_DIR names another native build folder
# (default build/native).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELOXA_BUILD_DIR:-build/native}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/native ]; then
    cmake --preset native >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
fi
cmake --build "$build" -j "${VELOXA_JOBS:-$(nproc)}" --target veloxa_account_server_tool veloxa_tool \
  >/dev/null
exec "$build/tools/account-server/veloxa-account-server" "$@"
