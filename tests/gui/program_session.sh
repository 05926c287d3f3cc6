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
