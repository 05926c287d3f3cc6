# Shared start of the runs of the real program under a real X server; sourced (not run) by
# tests/gui/*_end_to_end.sh at their top, before they use their arguments:
#   . "$(dirname "$0")/x_session.sh"
# It starts an X server of its own, runs the calling script again with the same arguments on
# that display, stops the server afterwards, and offers the helpers below.
#
# Not xvfb-run: its -a picks a display number by looking for lock files and hands over before
# the server may take connections; and Xvfb's -displayfd takes no lock at all, so a server
# started in a network namespace (the lab's) gets the same number as one outside it. A fixed
# number with Xvfb's own lock either is ours or makes Xvfb stop at once; then we try another.

if [ -z "${ZQ_UNDER_XVFB:-}" ]; then
  export ZQ_UNDER_XVFB=1
  x_log=$(mktemp)
  x_pid=""
  trap '[ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null && wait "$x_pid" 2>/dev/null; rm -f "$x_log"' EXIT
  # Sets $x_pid and $x_display to a server that takes connections; at most 20 tries, 30 s each.
  start_x_server() {
    local try tick
    for try in $(seq 20); do
      x_display=":$((400 + RANDOM % 500))"
      Xvfb "$x_display" -screen 0 1280x720x24 -nolisten tcp >"$x_log" 2>&1 &
      x_pid=$!
      for tick in $(seq 300); do
        kill -0 "$x_pid" 2>/dev/null || break
        DISPLAY=$x_display xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
      done
      if kill -0 "$x_pid" 2>/dev/null; then
        echo "FAIL: the X server on $x_display took no connection within 30 s:" >&2
        cat "$x_log" >&2
        return 1
      fi
      # The number was taken (another server holds its lock): the next try draws another.
      wait "$x_pid" 2>/dev/null || true
      x_pid=""
    done
    echo "FAIL: no X server could start; the last one said:" >&2
    cat "$x_log" >&2
    return 1
  }
  start_x_server || exit 1
  x_status=0
  env -u XAUTHORITY DISPLAY="$x_display" "$0" "$@" || x_status=$?
  exit "$x_status"
fi
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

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
