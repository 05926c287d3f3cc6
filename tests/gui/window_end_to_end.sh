#!/usr/bin/env bash
# The real program under a real X server: started without arguments it opens its window with
# the title "ZQTools" at 1048x442, takes a screenshot, and ends with status 0 when closed
# through File, "Exit". Nothing changed, so no settings file is written.
#   window_end_to_end.sh ZQTOOLS_BINARY SCREENSHOT_FOLDER
set -euo pipefail
if [ -z "${ZQ_UNDER_XVFB:-}" ]; then
  export ZQ_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x720x24" "$0" "$@"
fi
program=$1
shots=$2
mkdir -p "$shots"
home=$(mktemp -d)
trap 'rm -rf "$home"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# Under load the X server may not take connections yet when xvfb-run hands over: wait for it.
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
ZQTOOLS_HOME=$home "$program" &
pid=$!

window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^ZQTools$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no window titled ZQTools appeared" >&2; exit 1; }
sleep 1  # let the first frames settle before the picture is taken

title=$(xdotool getwindowname "$window")
[ "$title" = "ZQTools" ] || { echo "FAIL: title is '$title'" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "${WIDTH}x${HEIGHT}" = "1048x442" ] || { echo "FAIL: size is ${WIDTH}x${HEIGHT}" >&2; exit 1; }
import -window root "$shots/main-window.png"

# File, then the last entry "Exit", by keyboard as a user without a mouse would.
xdotool windowfocus --sync "$window"
xdotool key --window "$window" alt+f
sleep 0.5
import -window root "$shots/main-window-file-menu.png"
xdotool key Up Return

status=""
for _ in $(seq 50); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" && status=0 || status=$?
    break
  fi
  sleep 0.1
done
pid=""
[ "$status" = "0" ] || { echo "FAIL: the program did not end with status 0 after File, Exit (status '${status}')" >&2; exit 1; }
[ ! -e "$home/settings.json" ] || { echo "FAIL: an unchanged session wrote settings.json" >&2; exit 1; }
echo "window opened (ZQTools, 1048x442), closed through File, Exit; screenshot in $shots/main-window.png"
