#!/usr/bin/env bash
# The real program under a real X server: started without arguments it opens its window with
# the title "ZQTools" at 1048x442, takes a screenshot, and ends with status 0 when closed
# through File, "Exit". Nothing changed, so no settings file is written.
#   window_end_to_end.sh ZQTOOLS_BINARY SCREENSHOT_FOLDER
set -euo pipefail
. "$(dirname "$0")/x_session.sh"
program=$1
shots=$2
mkdir -p "$shots"
home=$(mktemp -d)
trap 'rm -rf "$home"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
ZQTOOLS_HOME=$home "$program" &
pid=$!
wait_for_window
sleep 1  # let the first frames settle before the picture is taken

title=$(xdotool getwindowname "$window")
[ "$title" = "ZQTools" ] || { echo "FAIL: title is '$title'" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "${WIDTH}x${HEIGHT}" = "1048x442" ] || { echo "FAIL: size is ${WIDTH}x${HEIGHT}" >&2; exit 1; }
import -window root "$shots/main-window.png"

# File, then the last entry "Exit", by keyboard as a user without a mouse would.
open_file_menu
import -window root "$shots/main-window-file-menu.png"
choose_exit
pid=""
[ "$status" = "0" ] || { echo "FAIL: the program did not end with status 0 after File, Exit (status '${status}')" >&2; exit 1; }
[ ! -e "$home/settings.json" ] || { echo "FAIL: an unchanged session wrote settings.json" >&2; exit 1; }
echo "window opened (ZQTools, 1048x442), closed through File, Exit; screenshot in $shots/main-window.png"
