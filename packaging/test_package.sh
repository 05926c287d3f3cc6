#!/usr/bin/env bash
# Builds the Debian packages from the build tree into a temporary folder and checks them: their file
# lists, that the unpacked program runs, its manual page, its bash completion through bash-completion's
# own loader, that the unpacked Python module imports, and lintian (no error).
#   test_package.sh BUILD_DIR VERSION GUI(ON|OFF) [PYTHON(ON|OFF) PYTHON_EXECUTABLE]
set -euo pipefail
build=$1 version=$2 gui=$3 python=${4:-OFF} python_exe=${5:-/usr/bin/python3}
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
program=$work/zqtools_${version}_${arch}.deb
dev=$work/libquorixlib-dev_${version}_${arch}.deb
[ -f "$program" ] && [ -f "$dev" ] || fail "expected $(basename "$program") and $(basename "$dev"), got: $(ls "$work")"

# File lists: each package holds its own files and none of the other's.
dpkg-deb -c "$program" | awk '{print $6}' | sed 's|^\./|/|' >"$work/program.list"
dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./|/|' >"$work/dev.list"
expect_program=(/usr/bin/zqtools /usr/share/man/man1/zqtools.1.gz /usr/share/bash-completion/completions/zqtools
                /usr/share/zqtools/installed /usr/share/doc/zqtools/copyright /usr/share/doc/zqtools/changelog.gz
                /lib/systemd/system/zqtools-serve.service /etc/default/zqtools-serve /etc/zqtools-serve/hosts)
if [ "$gui" = ON ]; then
  expect_program+=(/usr/libexec/zqtools/zqtools-window /usr/share/applications/zqtools.desktop
                   /usr/share/icons/hicolor/48x48/apps/zqtools.png /usr/share/icons/hicolor/256x256/apps/zqtools.png)
fi
for f in "${expect_program[@]}"; do grep -qx "$f" "$work/program.list" || fail "zqtools lacks $f"; done
for f in /usr/include/quorixlib/quorixlib.hpp /usr/lib/libquorixlib.a /usr/lib/cmake/quorixlib/quorixlibConfig.cmake \
         /usr/lib/cmake/quorixlib/quorixlibTargets.cmake /usr/share/doc/libquorixlib-dev/copyright; do
  grep -qx "$f" "$work/dev.list" || fail "libquorixlib-dev lacks $f"
done
! grep -E '^/usr/(include|lib)/' "$work/program.list" || fail "zqtools holds development files"
! grep -E '^/usr/(bin|libexec|share/man)/' "$work/dev.list" || fail "libquorixlib-dev holds the program's files"

# Dependencies come from the binaries: the C library always, Qt only through the window.
depends=$(dpkg-deb -f "$program" Depends)
[[ $depends == *libc6* && $depends == *libcurl* ]] || fail "Depends lacks the scanned libraries: $depends"
if [ "$gui" = ON ]; then [[ $depends == *libqt6widgets6* ]] || fail "Depends lacks Qt: $depends"; fi
[[ $depends == *libcpp-httplib* ]] || fail "Depends lacks cpp-httplib (serve's HTTP server): $depends"

# The service: its settings are configuration files, and nothing enables it.
conffiles=$(dpkg-deb -I "$program" conffiles) || fail "zqtools has no conffiles"
for f in /etc/default/zqtools-serve /etc/zqtools-serve/hosts; do
  grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile"
done
! grep -E '^/etc/systemd/' "$work/program.list" || fail "the package enables the service"

# The unpacked program runs from its temporary root; it looks in HOME only for its settings.
root=$work/root
dpkg-deb -x "$program" "$root"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
out=$("$root/usr/bin/zqtools" --version) || fail "zqtools --version ended with $?"
[[ $out == *"$version"* ]] || fail "zqtools --version printed: $out"
out=$("$root/usr/bin/zqtools" status --help) || fail "zqtools status --help ended with $?"
[[ $out == *"Usage: zqtools status"* ]] || fail "zqtools status --help printed: $out"
if [ "$gui" = ON ]; then
  # Started without arguments it runs the packaged window program, which finds its libraries and
  # then fails to reach the (absent) X server.
  out=$(cd "$work" && ulimit -c 0 && env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:65000 \
        timeout 30 "$root/usr/bin/zqtools" 2>&1) && fail "the window started without a display"
  [[ $out == *"could not connect to display"* ]] || fail "the packaged window program did not start: $out"
fi

# The unit passes systemd's own check, pointed at the unpacked program.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit"
  sed "s|/usr/bin/zqtools|$root/usr/bin/zqtools|" "$root/lib/systemd/system/zqtools-serve.service" \
    >"$work/unit/zqtools-serve.service"
  out=$(systemd-analyze verify --man=no "$work/unit/zqtools-serve.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  ! grep -i 'zqtools-serve' <<<"$out" || fail "systemd-analyze verify: $out"
fi
out=$("$root/usr/bin/zqtools" serve --help) || fail "zqtools serve --help ended with $?"
[[ $out == *"--listen"* ]] || fail "zqtools serve --help printed: $out"

# The manual page renders without a warning and has a section for every command the program lists.
man_page=$work/zqtools.1
gzip -dc "$root/usr/share/man/man1/zqtools.1.gz" >"$man_page"
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$man_page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
commands=$("$root/usr/bin/zqtools" --help | awk '/^Subcommands:/ {on = 1; next} on && NF {print $1}')
[ -n "$commands" ] || fail "zqtools --help lists no command"
for c in $commands; do
  grep -qx ".SS \"$c\"" "$man_page" || fail "the manual page has no section for $c"
  # Every long option that the command's help shows is in the manual (as \-\-name).
  for option in $("$root/usr/bin/zqtools" "$c" --help | grep -oE -- '--[a-z][a-z_-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$man_page" || fail "the manual page lacks $c $option"
  done
done
for s in ENVIRONMENT FILES "\"EXIT STATUS\""; do grep -qx ".SH $s" "$man_page" || fail "the manual page lacks $s"; done
grep -q 'ZQ_FIRMWARE_SERVER' "$man_page" || fail "the manual page lists no settings"

# Completion, loaded the way an installed system does: bash-completion finds it by the command's name
# in the package's completions folder (XDG_DATA_DIRS points at the unpacked root).
complete_words() {
  XDG_DATA_DIRS=$root/usr/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion zqtools || exit 3
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _zqtools zqtools "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    for word in "${COMPREPLY[@]}"; do echo "$word"; done | sort | tr "\n" " "' completion "$@"
}
check_completion() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@") || fail "bash-completion did not load the completion (status $?)"
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}
check_completion "flash " zqtools fl
check_completion "probe " zqtools -v pr
check_completion "--verbose --version " zqtools --ver
check_completion "http https " zqtools flash -f fw.bin --schema ""
check_completion "https " zqtools probe 10.0.0.1 -u admin --schema = https
check_completion "http https " zqtools latest 10.0.0.1 --schema =
check_completion "--schema " zqtools status --sch
check_completion "--keep-device-keys " zqtools status 10.0.0.1 --k
check_completion "reset-defaults restart " zqtools set 10.0.0.1 re
check_completion "" zqtools set 10.0.0.1 out ""
check_completion "" zqtools flash -f ""

# A program builds against the unpacked library package with find_package(quorixlib).
dev_root=$work/dev-root
dpkg-deb -x "$dev" "$dev_root"
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(quorixlib REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE quorixlib::quorixlib)
CMAKE
cat >"$work/consumer/main.cpp" <<'CPP'
#include <iostream>
#include "quorixlib/text.hpp"
#include "quorixlib/version.hpp"
int main() { std::cout << quorixlib::VERSION << " " << quorixlib::text::code_points("Łódź") << "\n"; }
CPP
if ! { cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$dev_root/usr" &&
       cmake --build "$work/consumer/build"; } >"$work/consumer.log" 2>&1; then
  cat "$work/consumer.log"
  fail "a program using the library does not build"
fi
out=$("$work/consumer/build/consumer") || fail "the program using the library ended with $?"
[[ $out == *" 4" ]] || fail "the program using the library printed: $out"

# The Python module: its package holds the module folder (extension, stubs, PEP 561 marker) in
# Debian's dist-packages, depends on python3 and on the libraries the extension links, and imports from
# the unpacked root with Debian's python3.
packages=("$program" "$dev")
if [ "$python" = ON ]; then
  py=$work/python3-quorixlib_${version}_${arch}.deb
  [ -f "$py" ] || fail "expected $(basename "$py"), got: $(ls "$work")"
  packages+=("$py")
  dpkg-deb -c "$py" | awk '{print $6}' | sed 's|^\./|/|' >"$work/python.list"
  site=/usr/lib/python3/dist-packages/quorixlib
  for f in "$site/__init__.py" "$site/__init__.pyi" "$site/py.typed" /usr/share/doc/python3-quorixlib/copyright \
           /usr/share/doc/python3-quorixlib/changelog.gz; do
    grep -qx "$f" "$work/python.list" || fail "python3-quorixlib lacks $f"
  done
  grep -qE "^$site/_quorixlib\.cpython-[0-9]+-[^/]*\.so$" "$work/python.list" || fail "python3-quorixlib lacks the extension"
  ! grep -E '^/usr/(bin|include|share/man)/' "$work/python.list" || fail "python3-quorixlib holds other packages' files"
  ! grep -E '^/usr/lib/python3/' "$work/program.list" "$work/dev.list" || fail "another package holds the Python module"
  depends=$(dpkg-deb -f "$py" Depends)
  [[ $depends == *"python3 (>="* && $depends == *"python3 (<<"* ]] || fail "python3-quorixlib Depends lacks python3: $depends"
  [[ $depends == *libc6* && $depends == *libcurl* ]] || fail "python3-quorixlib Depends lacks the scanned libraries: $depends"
  py_root=$work/python-root
  dpkg-deb -x "$py" "$py_root"
  out=$(cd "$work" && PYTHONPATH=$py_root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 "$python_exe" -c '
import quorixlib
print(quorixlib.__file__, quorixlib.VERSION, len(quorixlib.DEVICE_MODELS), quorixlib.ZQ_HW_35.model)') ||
    fail "python3 -c 'import quorixlib' from the unpacked package failed: $out"
  [[ $out == "$py_root"*" 13 ZQ HW 3.5" ]] || fail "the unpacked Python module printed: $out"
fi

# lintian: no error in any package (its warnings and notes are shown).
status=0
out=$(lintian --fail-on error "${packages[@]}" 2>&1) || status=$?
grep -v 'root privileges' <<<"$out" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"
echo "packages are good: $(for p in "${packages[@]}"; do basename "$p"; done | tr '\n' ' ')"
