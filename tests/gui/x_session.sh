# Shared start of the runs of the real program under a real X server; sourced (not run) by
# tests/gui/*_end_to_end.sh at their top, before they use their arguments:
#   . "$(dirname "$0")/x_session.sh"
# It runs the calling script again under xvfb-run with the same arguments, waits until the X
# server takes connections, and offers the helpers below.

if [ -z "${ZQ_UNDER_XVFB:-}" ]; then
  export ZQ_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x720x24" "$0" "$@"
fi
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# Under load the X server may not take connections yet when xvfb-run hands over: wait for it.
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The program's main window (the first visible window titled "ZQTools"), into $window.
wait_for_window() {
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^ZQTools$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window titled ZQTools appeared"
}

# Opens the File menu of $window by keyboard, as a user without a mouse would.
open_file_menu() {
  xdotool windowfocus --sync "$window"
  xdotool key --window "$window" alt+f
  sleep 0.5
}

# With the File menu open: its last entry, "Exit"; then waits up to 5 s for the program
# ($pid) to end and puts its exit status into $status ("" if it still runs).
choose_exit() {
  xdotool key Up Return
  status=""
  for _ in $(seq 50); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
}
