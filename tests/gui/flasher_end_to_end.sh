#!/usr/bin/env bash
# The real program under a real X server flashes two simulated devices at once from its flasher
# panel, driven with the mouse and keyboard as a user does. zqsim plays the devices on loopback
# addresses of this run. Checked: both rows show their transfer's progress at the same time
# (screenshot flasher-two-tasks.png), both devices receive the file intact, each result box
# names its own task as flashed, each row ends with the version its device came back with, in
# words that fit the row (screenshot flasher-done.png), and the flashed file is among the remembered firmware files
# once the window is closed. The window's texts are read as a screen reader reads them.
#   flasher_end_to_end.sh ZQTOOLS_BINARY ZQSIM_BINARY SCREENSHOT_FOLDER
set -euo pipefail
. "$(dirname "$0")/program_session.sh"

first="$block.11"
second="$block.12"
"$zqsim" --listen "$block.255" --port $((40000 + RANDOM % 20000)) \
  --device "ip=$first,hw=3.5,sw=1.49,upgr=1,flash_sw=1.50,reboot_s=2,block_ms=2" \
  --device "ip=$second,hw=2.5,sw=3.02,upgr=1,flash_sw=3.04,reboot_s=2,block_ms=2" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "zqsim: ready" "$work/sim.log" && break; sleep 0.1; done
grep -q "zqsim: ready" "$work/sim.log" || fail "zqsim did not start: $(cat "$work/sim.log")"
events() { grep -c "\"event\":\"$1\"" "$work/sim.log" || true; }

# The bootloaders take 2 ms to write each of its 8192 blocks, as real ones do: the two
# transfers overlap for several seconds however busy the machine is.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/firmware.bin"
sha=$(sha256sum "$work/firmware.bin" | cut -d' ' -f1)
mkdir "$work/home"
printf '{\n  "ip_address": "%s",\n  "firmware": "%s"\n}' "$first" "$work/firmware.bin" >"$work/home/settings.json"

start_accessibility_bus
for _ in $(seq 50); do texts | grep -q "no application" && break; sleep 0.1; done

start_program ZQ_VERIFY_INTERVAL_MS=500 ZQ_VERIFY_TIMEOUT_S=60
expect_first_start_size

# Places in the flasher panel at that size, from the window's top-left corner.
host_x=787 host_y=60     # the Host field
flash_x=906 flash_y=223  # "Flash selected firmware"
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
row() { texts | grep -F "row: #$1. " || true; }

click $flash_x $flash_y # flashes the first device: its address came from the settings
click $host_x $host_y
xdotool key --window "$window" ctrl+a
xdotool type --window "$window" --delay 5 "$second"
click $flash_x $flash_y # and the second one while the first runs

# Mid-transfer: both rows count their packets at the same time.
for _ in $(seq 300); do
  [ "$(texts | grep -c '^row: #[12]\. .* | Packet [0-9]*/[0-9]* (')" -eq 2 ] && break
  sleep 0.1
done
import -window root "$shots/flasher-two-tasks.png"
now=$(texts)
grep -q "^row: #1\. $first — firmware.bin | Packet " <<<"$now" && grep -q "^row: #2\. $second — firmware.bin | Packet " <<<"$now" ||
  fail "the two rows did not both show their transfer: $(grep '^row:' <<<"$now")"

# Both files arrive intact.
for _ in $(seq 1200); do [ "$(events firmware)" -ge 2 ] && break; sleep 0.1; done
for device in "$first" "$second"; do
  grep "\"event\":\"firmware\",\"device\":\"$device\"" "$work/sim.log" | grep -q "\"sha256\":\"$sha\"" ||
    fail "$device did not receive the file intact: $(grep '"event":"firmware' "$work/sim.log" || true)"
done

# One result box per task, each naming its task as flashed.
result() { grep -cF "label: Firmware successfully flashed. /  / (#$1. " <<<"$(texts)" || true; }
for _ in $(seq 100); do [ "$(result 1)" -eq 1 ] && [ "$(result 2)" -eq 1 ] && break; sleep 0.1; done
[ "$(result 1)" -eq 1 ] && [ "$(result 2)" -eq 1 ] ||
  fail "not one result box per task: $(texts | grep -F 'label: Firmware' || true)"

# Each device restarts with its new software, and its row says so.
for _ in $(seq 300); do
  [ "$(texts | grep -c '^row: .* | Back, SW ')" -eq 2 ] && break
  sleep 0.1
done
now=$(texts)
grep -qx "row: #1\. $first — firmware.bin | Back, SW 1.50" <<<"$now" &&
  grep -qx "row: #2\. $second — firmware.bin | Back, SW 3.04" <<<"$now" ||
  fail "the rows do not end with the devices' new versions: $(grep '^row:' <<<"$now")"
grep -q "\"event\":\"restart\",\"device\":\"$first\".*\"sw\":\"1.50\"" "$work/sim.log" ||
  fail "the first device did not restart: $(cat "$work/sim.log")"

# The picture shows the rows as they end: the two result boxes, which stand over the list,
# are closed first (Return presses their OK).
for _ in 1 2; do
  box=$(xdotool search --onlyvisible --name '^ZQTools$' 2>/dev/null | grep -vx "$window" | head -1 || true)
  [ -n "$box" ] || break
  xdotool windowfocus --sync "$box"
  xdotool key Return
  sleep 0.3
done
import -window root "$shots/flasher-done.png"

# The file that both flashes used joins the remembered list when the window closes.
open_file_menu
choose_exit
pid=""
[ "$status" = "0" ] || fail "the program did not end with status 0 after File, Exit (status '$status')"
grep -q "\"firmwares\": \[" "$work/home/settings.json" && grep -qF "$work/firmware.bin" "$work/home/settings.json" ||
  fail "the flashed file is not among the remembered firmware files: $(cat "$work/home/settings.json")"
echo "two devices flashed at once from the window and back with their new software;" \
  "screenshots in $shots/flasher-two-tasks.png and flasher-done.png"
