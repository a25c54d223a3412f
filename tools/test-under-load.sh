#!/usr/bin/env bash
# Runs the Linux test suite of build/ as a judge on a busy machine: beside
# busy loops that keep every core of a set loaded some times over, with twice
# as many test jobs as the set has cores, a number of times in a row. Each
# run prints its time and the tests that failed; the output of run N is kept
# in build/load-run-N.log, that of every test (also those that passed, with
# the figures they print) in build/load-run-N.all.log. The exit code is 1
# when a run failed.
#
#   tools/test-under-load.sh [--cpus LIST] [--load N] [--runs N] [--build DIR] [-- CTEST-ARGS...]
#
#   --cpus LIST  the cores (as taskset names them, e.g. 0-5): the busy loops
#                and the tests run on these alone (default: every core)
#   --load N     busy loops per core (default 4)
#   --runs N     runs in a row (default 3)
#   --build DIR  the build tree (default build)
#   CTEST-ARGS   more arguments for ctest (e.g. -R Relay to run a few tests)
#
# The busy loops end with the script; interrupted (a signal), it ends them,
# CTest and the tests it runs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

cpus="0-$(($(nproc --all) - 1))"
load=4
runs=3
build=build
usage() {
  echo "usage: tools/test-under-load.sh [--cpus LIST] [--load N] [--runs N] [--build DIR] [-- CTEST-ARGS...]"
  exit 2
}
whole() { [[ $1 =~ ^[1-9][0-9]{0,3}$ ]] || { echo "test-under-load: $2 wants a whole number from 1, not '$1'"; exit 2; }; }
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) [ $# -ge 2 ] || usage; cpus=$2; shift 2 ;;
    --load) [ $# -ge 2 ] || usage; whole "$2" --load; load=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; whole "$2" --runs; runs=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done

command -v taskset > /dev/null || { echo "test-under-load: taskset is missing (Debian: apt-get install util-linux)"; exit 1; }
cores=$(taskset -c "$cpus" nproc 2> /dev/null) || {
  echo "test-under-load: '$cpus' names no cores of this machine (try 0-$(($(nproc --all) - 1)))"
  exit 2
}
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "test-under-load: $build holds no configured build; build it first (cmake -S . -B $build -G Ninja ...)"
  exit 1
}
jobs=$((2 * cores))

busy=()
suite=""  # the process group of the CTest run (its tests with it)
stopBusy() {
  [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2> /dev/null
  busy=()
}
stopAll() {
  [ -n "$suite" ] && kill -TERM -- "-$suite" 2> /dev/null
  stopBusy
  exit 130
}
trap stopBusy EXIT
trap stopAll INT TERM HUP
for _ in $(seq $((load * cores))); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "test-under-load: cores $cpus ($cores), $((load * cores)) busy loops ($load per core), ctest -j $jobs, $runs runs"

bad=0
for run in $(seq "$runs"); do
  log="$build/load-run-$run.log"
  start=$(date +%s)
  # In a process group of its own, waited for so that a signal is taken at
  # once (a shell runs its traps only between commands).
  setsid taskset -c "$cpus" ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" > "$log" 2>&1 &
  suite=$!
  wait "$suite"
  rc=$?
  suite=""
  cp "$build/Testing/Temporary/LastTest.log" "$build/load-run-$run.all.log" 2> /dev/null
  secs=$(($(date +%s) - start))
  # (-a: a test's output in the log may hold bytes that are no text)
  summary=$(grep -a -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  echo "test-under-load: run $run of $runs: ${summary:-no summary (ctest exit code $rc)}, $((secs / 60)) min $((secs % 60)) s (output in $log)"
  if [ "$rc" -ne 0 ]; then
    bad=1
    sed -n '/^The following tests FAILED:/,$p' "$log" | grep -a -E '^[[:space:]]+[0-9]+ - ' || echo "  (see $log)"
  fi
done
stopBusy
[ "$bad" -eq 0 ] && echo "test-under-load: every run passed" && exit 0
echo "test-under-load: a run failed (its tests are listed above)"
exit 1
