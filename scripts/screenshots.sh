#!/usr/bin/env bash
# screenshots.sh [BUILD_DIR] - takes the README's pictures of the add-on's
# windows in the stand-in browser under wine64 and writes them as PNG files
# into docs/screenshots/. BUILD_DIR is a configured win64 build (default
# build/win64); the programs it needs are built first.
#
# Each group of pictures is one function below; all run on one Xvfb of their
# own, in a Wine prefix of their own inside BUILD_DIR, both stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build/win64}" && pwd)
out="$root/docs/screenshots"
mkdir -p "$out"

cmake --build "$build" -j2 --target veloxa pane_screenshots dialog_screenshots standin

export WINEPREFIX="$build/screenshots/wineprefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
wine=/usr/lib/wine/wine64

# An X server of our own on the first free display.
mkdir -p "$build/screenshots"
display_file="$build/screenshots/display"
rm -f "$display_file"
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
  3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  "$root/scripts/wine-prefix.sh" stop "$WINEPREFIX"
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 200); do
  [ -s "$display_file" ] && break
  sleep 0.05
done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n ' <"$display_file")"
"$root/scripts/wine-prefix.sh" start "$WINEPREFIX"

# Wine writes where the program says: a Windows path of the output folder.
windows_out="Z:${out//\//\\}"

# The status bar pane (pane.png, pane_closeup.png) and the plugin menu with
# its domain submenu (menu.png).
shots_pane_and_menu() {
  "$wine" "$build/tests/win/pane_screenshots.exe" "$windows_out" </dev/null
}

# The update offer (update_dialog.png) and the completed installer download
# (download_dialog.png).
shots_update_dialogs() {
  "$wine" "$build/tests/win/dialog_screenshots.exe" "$windows_out" </dev/null
}

# The sample page in the stand-in browser with the real module registered,
# every "http" address served from samples/ by a loopback proxy: the elements
# the add-on hid are struck through (standin_page.png).
shots_page() {
  local data dll
  data=$(mktemp -d)
  dll="Z:${build//\//\\}\\src\\browser\\veloxa.dll"
  "$wine" regsvr32 /s "$dll" </dev/null
  VELOXA_DATA_DIR="Z:${data//\//\\}" VELOXA_CACHE_DIR="Z:${data//\//\\}" \
    "$wine" "$build/tests/win/standin.exe" --site "Z:${root//\//\\}\\samples" \
    --ready http://veloxa.test/adbanners/veloxa-ready.gif \
    --screenshot "$windows_out\\standin_page.png" http://veloxa.test/page.html </dev/null >/dev/null
  "$wine" regsvr32 /s /u "$dll" </dev/null
  rm -rf "$data"
}

shots_pane_and_menu
shots_update_dialogs
shots_page
ls -l "$out"
