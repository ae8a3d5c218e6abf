#!/usr/bin/env bash
# wine-prefix.sh start PREFIX  - creates the Wine prefix once and makes sure its
#                                wineserver runs (detached from our output)
# wine-prefix.sh stop PREFIX   - stops the prefix's wineserver and waits for it
set -u
action=$1
export WINEPREFIX=$2
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=/usr/lib/wine/wineserver

case "$action" in
  start)
    ready="$WINEPREFIX/.veloxa-ready"
    if [ ! -f "$ready" ]; then
      mkdir -p "$(dirname "$WINEPREFIX")"
      exec 9>"$WINEPREFIX.lock"
      flock 9
      if [ ! -f "$ready" ]; then
        echo "Creating the Wine prefix $WINEPREFIX (once per build folder)..." >&2
        "$server" -p60 </dev/null >/dev/null 2>&1
        WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i </dev/null >/dev/null 2>&1 || {
          echo "wineboot failed for $WINEPREFIX" >&2
          exit 1
        }
        # No window manager under Xvfb: unmanaged windows close at once.
        "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
          </dev/null >/dev/null 2>&1
        touch "$ready"
      fi
      exec 9>&-
    fi
    # A server that lingers a minute after its last client; started with our
    # output detached so that no caller waits for Wine's background processes.
    if "$server" -p60 </dev/null >/dev/null 2>&1; then
      "$wine" wineboot </dev/null >/dev/null 2>&1
    fi
    exit 0
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1
    "$server" -w </dev/null >/dev/null 2>&1
    exit 0
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
