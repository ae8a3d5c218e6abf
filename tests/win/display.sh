#!/usr/bin/env bash
# display.sh start DIR PREFIX - starts an X server of our own (Xvfb, on the
#                                first free display; its number goes to
#                                DIR/display, its process id to DIR/xvfb.pid)
#                                and boots the Wine prefix PREFIX on it
# display.sh stop DIR PREFIX  - stops that prefix's wineserver, then the X
#                                server recorded in DIR
# The Windows tests that open windows run in a prefix of their own, every
# process of which uses this display (see with-display.sh): Wine's desktop
# process serves all windows of a prefix and keeps the display of the process
# that started it, so a prefix shared with tests that run without one would
# leave these tests without windows.
set -u
action=$1
dir=$2
prefix=$3
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
mkdir -p "$dir"
pid_file="$dir/xvfb.pid"
display_file="$dir/display"

running() {
  [ -s "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}

case "$action" in
  start)
    if ! running || [ ! -s "$display_file" ]; then
      rm -f "$display_file" "$display_file.new"
      # Detached from our output, so that no caller waits for the server.
      setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
        3>"$display_file.new" </dev/null >/dev/null 2>&1 &
      echo $! >"$pid_file"
      for _ in $(seq 1 200); do
        if [ -s "$display_file.new" ]; then
          tr -d '\n ' <"$display_file.new" >"$display_file"
          rm -f "$display_file.new"
          break
        fi
        running || break
        sleep 0.05
      done
      if [ ! -s "$display_file" ]; then
        echo "Xvfb did not start" >&2
        exit 1
      fi
    fi
    DISPLAY=":$(cat "$display_file")" "$scripts/wine-prefix.sh" start "$prefix"
    ;;
  stop)
    "$scripts/wine-prefix.sh" stop "$prefix"
    if running; then
      kill "$(cat "$pid_file")"
    fi
    rm -f "$pid_file" "$display_file"
    exit 0
    ;;
  *)
    echo "usage: $0 start|stop DIR PREFIX" >&2
    exit 2
    ;;
esac
