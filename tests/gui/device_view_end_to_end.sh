#!/usr/bin/env bash
# The real program under a real X server opens a device view for a simulated device of each
# generation from the flasher's Host field, by keyboard as a user without a mouse would (Host
# field, Tab to "Show device", Space). zqsim plays the devices on loopback addresses of this run.
# Checked: each view's title, that each shows its model and "Updated HH:MM:SS" and names its
# switches as a screen reader reads them (a fourth-generation output named "Output 1" once), that
# Ctrl+W and Escape close a view, and that File, Exit closes every view and ends the
# program at once; devices that fall silent are shown greyed with the time since when, and
# picked up again. Screenshots: device-view-main.png (the window with its "Show device"
# buttons), device-view-gen2.png, device-view-gen3.png, device-view-gen4.png,
# device-view-pwm-unsent.png (a PWM value changed and not sent yet) and device-view-silent.png
# (a view whose device does not answer).
#   device_view_end_to_end.sh ZQTOOLS_BINARY ZQSIM_BINARY SCREENSHOT_FOLDER
set -euo pipefail
[ -n "${ZQ_TRACE:-}" ] && set -x
. "$(dirname "$0")/program_session.sh"

gen2="$block.21"
gen3="$block.22"
gen4="$block.23"
"$zqsim" --listen "$block.255" --port $((40000 + RANDOM % 20000)) \
  --device "ip=$gen2,hw=2.0,sw=3.18,tftp=0" \
  --device "ip=$gen3,hw=3.5,sw=1.49,tftp=0" \
  --device "ip=$gen4,hw=4.0,sw=1.2,http=0,https=443,user=admin,password=vorpa,tftp=0" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "zqsim: ready" "$work/sim.log" && break; sleep 0.1; done
grep -q "zqsim: ready" "$work/sim.log" || fail "zqsim did not start: $(cat "$work/sim.log")"

mkdir "$work/home"
printf '{\n  "ip_address": "%s",\n  "device_view_interval_s": 1\n}' "$gen2" >"$work/home/settings.json"

start_accessibility_bus
for _ in $(seq 50); do texts | grep -q "no application" && break; sleep 0.1; done

start_program
import -window root "$shots/device-view-main.png"

host_x=787 host_y=60 # the Host field, from the window's top-left corner at its first-start size
view_of() { xdotool search --onlyvisible --name "^ZQTools - zqsim-$1 \\($1\\)\$" 2>/dev/null | head -1 || true; }

# show_device ADDRESS: types the address into the Host field and presses "Show device", which
# Tab reaches from there.
show_device() {
  wait_for_window # the main window, again: a view's title starts the same way
  xdotool windowfocus --sync "$window"
  xdotool mousemove --window "$window" $host_x $host_y click 1
  sleep 0.3
  xdotool key --window "$window" ctrl+a
  xdotool type --window "$window" --delay 5 "$1"
  xdotool key --window "$window" Tab space
}

# open ADDRESS SHOT MODEL OUTPUT [KEY]: opens the device's view, waits until it shows the device,
# takes the view's picture and closes it with KEY (Ctrl+W unless given).
open() {
  local address=$1 shot=$2 model=$3 output=$4 close_key=${5:-ctrl+w} view=""
  show_device "$address"
  for _ in $(seq 100); do
    view=$(view_of "$address")
    [ -n "$view" ] && break
    sleep 0.1
  done
  [ -n "$view" ] || fail "no view titled 'ZQTools - zqsim-$address ($address)' opened"
  for _ in $(seq 150); do
    now=$(texts)
    grep -qx "label: $model" <<<"$now" && grep -q "^label: Updated [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$" <<<"$now" &&
      grep -q "^check box: $output" <<<"$now" && break
    sleep 0.1
  done
  grep -qx "label: $model" <<<"$now" || fail "the view of $address does not show the model $model"
  grep -q "^check box: $output" <<<"$now" ||
    fail "the view of $address has no switch named '$output...': $(grep -E '^(check box|label):' <<<"$now" | tail -30)"
  grep -qx "tree: Device status" <<<"$now" || grep -q "Device status" <<<"$now" ||
    fail "the view's list has no accessible name"
  sleep 1.5 # a read or two more, so that the picture shows a settled view
  import -window "$view" "$shots/$shot"
  # Close it again by keyboard; the next view then stands alone on the screen.
  # (Sent to the focused window: a key sent to the view itself would fail once it is gone.)
  xdotool windowfocus --sync "$view"
  xdotool key "$close_key"
  for _ in $(seq 50); do [ -z "$(view_of "$address")" ] && break; sleep 0.1; done
  [ -z "$(view_of "$address")" ] || fail "$close_key did not close the view of $address"
}

open "$gen2" device-view-gen2.png "ZQ HW 2.0" "Output 0"
open "$gen3" device-view-gen3.png "ZQ HW 3.5" "Output 1"
open "$gen4" device-view-gen4.png "ZQ HW 4.0" "Output 1" Escape
grep -q "^check box: Output 1: Output 1" <<<"$now" && fail "the fourth generation's switches name their outputs twice"

# A PWM value changed with the arrow key is not sent: the view says so, Escape brings back the
# device's value, and the next Escape closes the view.
show_device "$gen3"
for _ in $(seq 100); do
  view=$(view_of "$gen3")
  [ -n "$view" ] && grep -q "^label: Updated " <<<"$(texts)" && break
  sleep 0.1
done
[ -n "$view" ] || fail "the view of $gen3 did not open again"
pwm_x=300 pwm_y=224 # the "PWM 1 duty (%)" field, from the view's top-left corner
xdotool windowfocus --sync "$view"
xdotool mousemove --window "$view" $pwm_x $pwm_y click 1
sleep 0.3
xdotool key Up
for _ in $(seq 50); do grep -q "^label: PWM 1: the value shown in italics is not sent yet" <<<"$(texts)" && break; sleep 0.1; done
grep -q "^label: PWM 1: the value shown in italics is not sent yet" <<<"$(texts)" ||
  fail "the view did not say that the changed PWM value is not sent: $(texts | grep '^label: ')"
import -window "$view" "$shots/device-view-pwm-unsent.png"
xdotool key Escape
for _ in $(seq 50); do grep -q "^label: PWM 1: 1 % was not sent" <<<"$(texts)" && break; sleep 0.1; done
grep -q "^label: PWM 1: 1 % was not sent" <<<"$(texts)" ||
  fail "Escape did not take back the unsent PWM value: $(texts | grep '^label: ')"
[ -n "$(view_of "$gen3")" ] || fail "the first Escape closed the view instead of taking back the value"
xdotool key Escape
for _ in $(seq 50); do [ -z "$(view_of "$gen3")" ] && break; sleep 0.1; done
[ -z "$(view_of "$gen3")" ] || fail "Escape did not close the view of $gen3"

# Views open while the window closes: File, Exit ends the program at once.
for address in "$gen2" "$gen3" "$gen4"; do
  show_device "$address"
  sleep 0.5
done
for _ in $(seq 50); do
  [ "$(xdotool search --onlyvisible --name '^ZQTools - ' 2>/dev/null | wc -l)" -eq 3 ] && break
  sleep 0.1
done
[ "$(xdotool search --onlyvisible --name '^ZQTools - ' 2>/dev/null | wc -l)" -eq 3 ] || fail "three views did not open"

# The devices fall silent (zqsim stopped, its connections left unanswered): the views keep their
# last values, greyed, and say since when; then they come back.
count() { grep -c "$1" <<<"$(texts)" || true; }
for _ in $(seq 100); do [ "$(count '^label: Updated ')" -eq 3 ] && break; sleep 0.1; done
kill -STOP "$sim_pid"
for _ in $(seq 300); do [ "$(count '^label: No answer since [0-9:]*: ')" -eq 3 ] && break; sleep 0.1; done
[ "$(count '^label: No answer since [0-9:]*: ')" -eq 3 ] ||
  { kill -CONT "$sim_pid"; fail "the views did not say that their devices stopped answering: $(texts | grep '^label: ')"; }
# Without a window manager the views lie on top of each other: the pictured one comes up first.
silent_view=$(view_of "$gen3")
xdotool windowraise "$silent_view"
sleep 0.5
import -window "$silent_view" "$shots/device-view-silent.png"
kill -CONT "$sim_pid"
for _ in $(seq 300); do [ "$(count '^label: Updated ')" -eq 3 ] && break; sleep 0.1; done
[ "$(count '^label: Updated ')" -eq 3 ] || fail "the views did not pick up again: $(texts | grep '^label: ')"
open_file_menu
choose_exit
pid=""
[ "$status" = "0" ] || fail "the program did not end with status 0 after File, Exit with three views open (status '$status')"
if grep -q "device_view" "$work/home/settings.json" && ! grep -q '"device_view_interval_s": 1' "$work/home/settings.json"; then
  fail "the reading interval was not kept in the settings: $(cat "$work/home/settings.json")"
fi
echo "a device view of each generation opened from the Host field and read its device;" \
  "screenshots in $shots/device-view-gen2.png, device-view-gen3.png, device-view-gen4.png and device-view-silent.png"
