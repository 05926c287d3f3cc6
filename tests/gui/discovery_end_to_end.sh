#!/usr/bin/env bash
# The real program under a real X server, run inside the lab's host namespace (the caller puts it
# there): the discovery button is pressed with the mouse, the devices that answer are listed
# (screenshot), the first row is selected and "Load IP into Flasher" pressed, and File, "Exit"
# then keeps that address as "ip_address" in the settings file.
#   discovery_end_to_end.sh ZQTOOLS_BINARY SCREENSHOT_FOLDER EXPECTED_IP
set -euo pipefail
. "$(dirname "$0")/x_session.sh"
program=$1
shots=$2
expected_ip=$3
mkdir -p "$shots"
home=$(mktemp -d)
trap 'rm -rf "$home"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
# Sorted by address so the first row is known.
printf '{"discovery_sort_by": "ip_address", "discovery_sort_order": "ascending"}' >"$home/settings.json"
ZQTOOLS_HOME=$home "$program" &
pid=$!
wait_for_window
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
# Places in the discovery panel, from the window's top-left corner.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

click 200 45            # "Discover solvane devices"
sleep 1
import -window root "$shots/discovery-panel-running.png"
sleep 4                 # the run listens for 3 s
import -window root "$shots/discovery-panel.png"

click 60 150            # a row of the list, then the first one by keyboard
xdotool key --window "$window" Home
sleep 0.3
click 390 $((HEIGHT - 22))  # "Load IP into Flasher"
sleep 0.3
import -window root "$shots/discovery-panel-selected.png"

# Wider, the spare width goes to the names first.
xdotool windowmove --sync "$window" 0 0 windowsize --sync "$window" 1270 "$HEIGHT"
sleep 0.5
import -window root "$shots/discovery-panel-wide.png"

open_file_menu
choose_exit
pid=""
[ "$status" = "0" ] || { echo "FAIL: the program did not end with status 0 after File, Exit (status '${status}')" >&2; exit 1; }
grep -q "\"ip_address\": \"$expected_ip\"" "$home/settings.json" ||
  { echo "FAIL: the Host field did not get $expected_ip:" >&2; cat "$home/settings.json" >&2; exit 1; }
echo "devices listed; $expected_ip loaded into the Host field; screenshots in $shots"
