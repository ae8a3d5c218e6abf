#!/usr/bin/env bash
# standin-demo.sh [--tool VELOXA] [--build WIN64_BUILD] [--page FILE] [--screenshot FILE.png]
#
# Shows what the add-on does to a sample page twice and checks that both
# agree:
#   - the command-line tool: `veloxa page FILE` (the filter engine, request
#     verdict and DOM traverser on a simulated browser tab);
#   - the real veloxa.dll in the stand-in browser under wine64: registered
#     with regsvr32, created by the browser's tab, the page's folder served as
#     the whole web from a loopback server (127.0.0.1) that is the browser's
#     proxy, so every "http" request of the page goes through urlmon and the
#     add-on's passthrough, and the page's elements are hidden in the stand-in's
#     document tree through the MSHTML interfaces.
# Both use the built-in filter list. Blocked requests, allowed requests,
# hidden elements and the new windows of the page's links (refused or
# opened) must be the same; exit code 1 when they are not, 2 on bad usage or
# when the stand-in browser could not run.
#
# The stand-in browser runs on an X server (Xvfb) and in a Wine prefix of its
# own (WIN64_BUILD/tests/win/demo), both started here and stopped at the end.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="$root/build/native/tools/veloxa/veloxa"
build="$root/build/win64"
page="$root/samples/page.html"
screenshot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --page) page=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    *) echo "usage: $0 [--tool VELOXA] [--build WIN64_BUILD] [--page FILE] [--screenshot FILE.png]" >&2
       exit 2 ;;
  esac
done
absolute() { (cd "$(dirname "$1")" 2>/dev/null && printf '%s/%s' "$PWD" "$(basename "$1")"); }
page=$(absolute "$page")
tool=$(absolute "$tool")
build=$(absolute "$build")
dll="$build/src/browser/veloxa.dll"
standin="$build/tests/win/standin.exe"
for file in "$tool" "$dll" "$standin"; do
  if [ ! -f "$file" ]; then
    echo "standin-demo: $file is missing (build the native and win64 configurations first)" >&2
    exit 2
  fi
done
command -v jq >/dev/null || { echo "standin-demo: jq is missing (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d)
demo="$build/tests/win/demo"
cleanup() {
  "$root/tests/win/display.sh" stop "$demo" "$demo/wineprefix" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# A Unix path as Wine's drive Z: sees it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# Runs a Windows program of the demo prefix. Its output goes through files:
# Wine's background processes would keep a pipe open long after it ended.
wine() {
  /usr/lib/wine/wine64 "$@" >"$work/out" 2>"$work/err"
  local status=$?
  tr -d '\r' <"$work/out"
  tr -d '\r' <"$work/err" | grep -v '^[0-9a-f]*:\(fixme\|err\|warn\):' >&2
  return $status
}

# 1. The command-line tool, in a data folder of its own.
unset VELOXA_DATA_DIR VELOXA_CACHE_DIR
echo "== veloxa page $(basename "$page") (command-line tool)"
"$tool" page "$page" || exit 2
"$tool" page "$page" --json >"$work/native.json" || exit 2

# 2. The add-on in the stand-in browser.
echo
echo "== The add-on (veloxa.dll) in the stand-in browser under wine64: http://veloxa.test/$(basename "$page")"
"$root/tests/win/display.sh" start "$demo" "$demo/wineprefix" || exit 2
export WINEPREFIX="$demo/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export DISPLAY=":$(cat "$demo/display")"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
mkdir -p "$work/data/cache"
export VELOXA_DATA_DIR="$(winpath "$work/data")" VELOXA_CACHE_DIR="$(winpath "$work/data/cache")"
wine "C:\\windows\\system32\\regsvr32.exe" /s "$(winpath "$dll")" || {
  echo "standin-demo: regsvr32 failed" >&2
  exit 2
}
shot_args=()
[ -n "$screenshot" ] && shot_args=(--screenshot "$(winpath "$work/shot.png")")
# An address the built-in list blocks: the page is shown once the add-on has
# loaded its filters and refuses it.
wine "$standin" --site "$(winpath "$(dirname "$page")")" \
  --ready http://veloxa.test/adbanners/veloxa-ready.gif \
  --summary "$(winpath "$work/standin.txt")" "${shot_args[@]}" \
  "http://veloxa.test/$(basename "$page")" || {
  echo "standin-demo: the stand-in browser failed" >&2
  exit 2
}
wine "C:\\windows\\system32\\regsvr32.exe" /s /u "$(winpath "$dll")"
if [ -n "$screenshot" ]; then
  mkdir -p "$(dirname "$screenshot")"
  cp "$work/shot.png" "$screenshot" && echo "Screenshot: $screenshot"
fi

# 3. Both must agree.
jq -r '(.requests[] | select(.verdict == "blocked" or .verdict == "allowed")
         | "\(.verdict)\t\(.url)"),
       (.hidden[] | "hidden\t\(.document)\t\(.tag)\t\(.id)\t\(.class)\t\(.src)"),
       (.popups[] | "popup\t\(.verdict)\t\(.url)")' \
  "$work/native.json" | sort >"$work/native.txt"
tr -d '\r' <"$work/standin.txt" | sort >"$work/standin.sorted"
echo
blocked=$(grep -c '^blocked' "$work/native.txt")
hidden=$(grep -c '^hidden' "$work/native.txt")
refused=$(grep -c '^popup.blocked' "$work/native.txt")
if diff -u --label "veloxa page" --label "stand-in browser" "$work/native.txt" \
  "$work/standin.sorted"; then
  echo "The add-on in the stand-in browser and veloxa page agree: $blocked blocked requests," \
    "$hidden hidden elements, $refused refused new windows."
  exit 0
fi
echo "The add-on in the stand-in browser and veloxa page DISAGREE (see the lines above)."
exit 1
