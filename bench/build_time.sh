#!/usr/bin/env bash
# Wall time of a fresh `scripts/test` (set-up, configure, build, every test) of
# one or more commits, built one after the other, each from a clean clone in a
# temporary folder with ccache off, so that nothing is reused between them.
#
#   bench/build_time.sh [--build-only] [COMMIT...]    (default: HEAD)
#   bench/build_time.sh 141d4e3 main                  the before/after figure
#
# --build-only stops after the build (configure + compile + link) and skips
# the tests. The tests take the shared test lock (/tmp/zq-tests.lock), so they
# never run beside another checkout's tests; the time waited for the lock is
# not counted. Figures mean most on a quiet machine: the load average at the
# start and the end of each run is printed beside its time.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
[ $# -eq 0 ] && set -- HEAD

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
load() { cut -d' ' -f1 /proc/loadavg; }

declare -a names times
for commit in "$@"; do
  sha=$(git -C "$repo" rev-parse --short "$commit^{commit}")
  work=$(mktemp -d /tmp/zq-build-time-XXXXXX)
  git clone -q --no-checkout "$repo" "$work/src"
  git -C "$work/src" checkout -q "$sha"
  log="$work/log"
  echo "== $commit ($sha) in $work, load $(load)" >&2
  status=0
  start=$(now)
  (
    cd "$work/src"
    export CCACHE_DISABLE=1
    scripts/bootstrap
    cmake --preset default >/dev/null
    cmake --build --preset default
  ) >"$log" 2>&1 || status=$?
  built=$(now)
  build_seconds=$(calc "$built - $start")
  test_seconds=0
  if [ $status -eq 0 ] && [ $build_only -eq 0 ]; then
    exec 9>/tmp/zq-tests.lock
    flock 9
    tested_from=$(now)
    # The commit's own scripts/test: its build is done by now, so this is its ctest run, with
    # the parallelism that commit chose.
    (cd "$work/src" && CCACHE_DISABLE=1 scripts/test) >>"$log" 2>&1 || status=$?
    test_seconds=$(calc "$(now) - $tested_from")
    flock -u 9
  fi
  total=$(calc "$build_seconds + $test_seconds")
  printf '%-12s %-9s build %7.1f s  tests %7.1f s  total %7.1f s  (load at end %s)%s\n' "$commit" "$sha" \
    "$build_seconds" "$test_seconds" "$total" "$(load)" "$([ $status -ne 0 ] && echo "  FAILED, see $log")"
  names+=("$commit")
  times+=("$total")
  [ $status -eq 0 ] && rm -rf "$work"
done
if [ ${#times[@]} -ge 2 ]; then
  printf 'ratio %s / %s: %.2f\n' "${names[-1]}" "${names[0]}" "$(calc "${times[-1]} / ${times[0]}")"
fi
