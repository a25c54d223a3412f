#!/usr/bin/env bash
# Builds everything and runs every test. Every stage runs, also after one
# has failed; the run ends with the list of the stages that failed and a
# non-zero exit code when there is one.
set -uo pipefail
cd "$(dirname "$0")" || exit 1
jobs=$(nproc)
failed=()

# stage NAME COMMAND...: runs the command and notes its failure.
stage() {
  local name=$1
  shift
  echo "=== test.sh: $name"
  if ! "$@"; then
    echo "=== test.sh: FAILED: $name"
    failed+=("$name")
  fi
}

stage "the packages the tests need (./deps.sh --tests)" ./deps.sh --tests
stage "configure build/" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
stage "build build/" cmake --build build -j "$jobs"
# The state-loading robustness test also runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build tree of its own, whose machines also
# check their quiet cache at every counted clock step (TBQ_CHECK_QUIET); a
# few machine tests that drive the timers, DMA and state loads at random run
# there too.
stage "configure build-asan/" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBQ_SANITIZE=ON \
  -DTBQ_CHECK_QUIET=ON
stage "build build-asan/" cmake --build build-asan -j "$jobs" --target test_state_fuzz test_net_fuzz test_step_clock \
  test_machine_hashes test_check_stops
stage "the tests in build/" ctest --test-dir build -j "$jobs" --output-on-failure
stage "the sanitizer tests in build-asan/" ctest --test-dir build-asan -j "$jobs" --output-on-failure \
  -R "StateFuzz|^Fuzz\.|^QuietCache\.|^CheckStops\.|^StepClock\.(StateLoadedElsewhereMidLine|LoadedBeamPastTheLineEnd)Agrees$|^Recorded/MachineHashes\.RunMatchesTheRecordedFingerprint/script_"
# The Windows program and its tests, cross-built with mingw-w64 into build-win/
# and run under wine on a virtual display; the Windows and Linux builds must
# emulate the public test ROMs bit for bit alike.
stage "the Windows build (tools/build-windows.sh)" tools/build-windows.sh
stage "the Windows tests (tools/test-windows.sh)" tools/test-windows.sh
# Every tool mode runs in build-asan/ once with leak detection on, to its end
# and stopped by a signal: a sanitizer's report or an exit code other than
# the mode's own fails it (test_host_tool_ends).
stage "build the tool modes' test in build-asan/" cmake --build build-asan -j "$jobs" --target test_host_tool_ends
stage "the tool modes under the sanitizers in build-asan/" ctest --test-dir build-asan -j "$jobs" --output-on-failure \
  -R "^ToolModesUnderTheSanitizers\."

if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: ${#failed[@]} stage(s) failed (their output is above):"
  for f in "${failed[@]}"; do echo "  $f"; done
  exit 1
fi
echo "test.sh: every stage passed"
