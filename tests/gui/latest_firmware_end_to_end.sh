#!/usr/bin/env bash
# The real program under a real X server: the latest-firmware lookup, and the close while a
# lookup runs. zqsim plays the devices and the maker's firmware server on loopback addresses of
# this run.
# 1. "Download & flash latest firmware" for a ZQ HW 3.5 against a slow firmware server; while
#    the lookup runs the user types the address of a ZQ HW 2.5 into the Host field. The dialog
#    names the looked-up device (screenshot latest-firmware-dialog.png), "Flash" sends the file
#    to that device, and the other receives nothing (screenshot latest-firmware-flashed.png).
# 2. A lookup for a device that does not answer, then File, "Exit" with a box still open: the
#    window goes at once and the program has ended within 1 s (screenshot latest-firmware-exit.png,
#    taken just before).
#   latest_firmware_end_to_end.sh ZQTOOLS_BINARY ZQSIM_BINARY SCREENSHOT_FOLDER
set -euo pipefail
. "$(dirname "$0")/program_session.sh"

looked_up="$block.21"  # the ZQ HW 3.5 whose latest firmware is looked up
other="$block.22"      # the ZQ HW 2.5 typed into the Host field meanwhile
silent="$block.23"     # takes connections and never answers
server="$block.250:$((40000 + RANDOM % 20000))"
mkdir "$work/served" "$work/home"
head -c 300000 /dev/urandom >"$work/served/nb35_1.60.bin"
sha=$(sha256sum "$work/served/nb35_1.60.bin" | cut -d' ' -f1)
"$zqsim" --listen "$block.255" --port $((40000 + RANDOM % 20000)) \
  --device "ip=$looked_up,hw=3.5,sw=1.49,upgr=1,flash_sw=1.60,reboot_s=30" \
  --device "ip=$other,hw=2.5,sw=3.02,upgr=1" \
  --device "ip=$silent,hw=3.5,sw=1.49,fault=silent" \
  --firmware-server "$server" --firmware-dir "$work/served" --firmware-fault slow --firmware-slow 2 \
  --save-ca "$work/ca.pem" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "zqsim: ready" "$work/sim.log" && break; sleep 0.1; done
grep -q "zqsim: ready" "$work/sim.log" || fail "zqsim did not start: $(cat "$work/sim.log")"
events() { grep "\"event\":\"$1\",\"device\":\"$2\"" "$work/sim.log" || true; }
printf '{\n  "ip_address": "%s"\n}' "$looked_up" >"$work/home/settings.json"

start_accessibility_bus
for _ in $(seq 50); do texts | grep -q "no application" && break; sleep 0.1; done

start_program ZQ_FIRMWARE_SERVER="$server" ZQ_CA_BUNDLE="$work/ca.pem" \
  ZQ_VERIFY_INTERVAL_MS=500 ZQ_VERIFY_TIMEOUT_S=60
expect_first_start_size

# Places in the flasher panel at that size, from the window's top-left corner.
host_x=787 host_y=60      # the Host field
latest_x=660 latest_y=223 # "Download & flash latest firmware"
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
type_host() {
  click $host_x $host_y
  xdotool key --window "$window" ctrl+a
  xdotool type --window "$window" --delay 5 "$1"
}
dialog_window() { xdotool search --onlyvisible --name '^ZQTools - Flasher$' 2>/dev/null | head -1 || true; }

# 1. The lookup starts for the device in the Host field; the server holds its answers back,
#    and meanwhile the user turns to the other device.
click $latest_x $latest_y
texts | grep -q "push button: Looking up firmware..." || fail "the lookup did not start: $(texts | grep 'push button')"
import -window root "$shots/latest-firmware-looking-up.png"
type_host "$other"
dialog=""
for _ in $(seq 300); do dialog=$(dialog_window); [ -n "$dialog" ] && break; sleep 0.1; done
[ -n "$dialog" ] || fail "no latest-firmware dialog: $(cat "$work/program.log")"
sleep 0.5
import -window root "$shots/latest-firmware-dialog.png"
texts | grep -qF "Device: $looked_up" || fail "the dialog does not name $looked_up: $(texts | grep 'A stable' || true)"
# "Flash" has the focus: Return presses it.
xdotool windowfocus --sync "$dialog"
xdotool key Return

for _ in $(seq 300); do [ -n "$(events firmware "$looked_up")" ] && break; sleep 0.1; done
events firmware "$looked_up" | grep -q "\"sha256\":\"$sha\"" ||
  fail "$looked_up did not receive the latest firmware: $(grep '"event"' "$work/sim.log" | grep -v request || true)"
[ -z "$(events bootloader "$other")$(events firmware "$other")" ] ||
  fail "$other, which the lookup did not name, was flashed: $(events bootloader "$other")"
row() { texts | grep -F "row: #1. $looked_up — nb35_1.60.bin" || true; }
for _ in $(seq 100); do row | grep -q "Firmware successfully flashed.\|Checking device" && break; sleep 0.1; done
row | grep -q "Firmware successfully flashed.\|Checking device" || fail "the row does not show the flash: $(texts | grep '^row:')"
sleep 0.5
import -window root "$shots/latest-firmware-flashed.png"

# 2. A lookup for a device that does not answer runs (its probes wait for their time-outs), the
#    first device is still awaited after its flash, its details box is open: Exit.
box=$(xdotool search --onlyvisible --name '^ZQTools$' 2>/dev/null | grep -vx "$window" | head -1 || true)
[ -n "$box" ] || fail "no result box for the flash"
xdotool windowfocus --sync "$box"
xdotool key Return
sleep 0.3
type_host "$silent"
click $latest_x $latest_y
texts | grep -q "push button: Looking up firmware..." || fail "the second lookup did not start"
click 973 303  # "Details…" of the first row
for _ in $(seq 50); do
  xdotool search --onlyvisible --name '^ZQTools - Flash task details$' >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --onlyvisible --name '^ZQTools - Flash task details$' >/dev/null 2>&1 || fail "no details box"
import -window root "$shots/latest-firmware-exit.png"
open_file_menu
started=$(date +%s%N)
xdotool key Up Return
ended=""
for _ in $(seq 250); do
  if ! kill -0 "$pid" 2>/dev/null; then ended=$(date +%s%N); break; fi
  sleep 0.02
done
[ -n "$ended" ] || fail "the program still runs 5 s after File, Exit"
wait "$pid" && status=0 || status=$?
pid=""
took=$(((ended - started) / 1000000))
[ "$status" = "0" ] || fail "the program ended with status $status: $(cat "$work/program.log")"
[ "$took" -le 1000 ] || fail "the program took $took ms to end after File, Exit"
[ -z "$(events bootloader "$silent")" ] || fail "$silent was flashed"
echo "the lookup's dialog named $looked_up and flashed it, $other untouched; Exit during a lookup: ended" \
  "after $took ms; screenshots in $shots/latest-firmware-*.png"
