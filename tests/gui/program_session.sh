# Shared start of the end-to-end runs that drive the real program with zqsim devices; sourced
# (not run) at the top of tests/gui/*_end_to_end.sh that take the arguments
#   ZQTOOLS_BINARY ZQSIM_BINARY SCREENSHOT_FOLDER
# It runs the calling script in a session bus of its own (for the accessibility bus) and under
# a real X server (x_session.sh), and sets $here, $program, $zqsim, $shots, a work folder $work
# removed at exit, and $block, loopback addresses of this run only (test programs draw theirs
# from 127.100-199.*), so the devices' ports 80 and 69 are free. Nothing leaves the machine.
if [ -z "${ZQ_UNDER_DBUS:-}" ]; then
  export ZQ_UNDER_DBUS=1
  exec dbus-run-session -- "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/x_session.sh"
program=$1
zqsim=$2
shots=$3
mkdir -p "$shots"
work=$(mktemp -d)
sim_pid=""
pid=""
bus_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
block="127.$((200 + RANDOM % 50)).$((RANDOM % 256))"

# The accessibility bus; started before the program, so that the program joins it.
start_accessibility_bus() {
  /usr/libexec/at-spi-bus-launcher --launch-immediately 2>/dev/null &
  bus_pid=$!
}

# The program's texts as a screen reader reads them.
texts() { /usr/bin/python3 "$here/accessible_texts.py" 2>&1 || true; }

# Starts the program ($pid) with its home in $work/home, the extra settings given as NAME=VALUE
# arguments, the accessibility bus on and no proxy for the loopback devices; waits for its window.
start_program() {
  env ZQTOOLS_HOME="$work/home" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    no_proxy="127.0.0.0/8" NO_PROXY="127.0.0.0/8" "$@" "$program" 2>"$work/program.log" &
  pid=$!
  wait_for_window
  sleep 1
}

# The click positions of the scripts hold at the window's first-start size only.
expect_first_start_size() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "${WIDTH}x${HEIGHT}" = "1048x442" ] || fail "the window is ${WIDTH}x${HEIGHT}, not its first-start size"
}
