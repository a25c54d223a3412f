#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh --tests
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
# The state-loading robustness test also runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build tree of its own, whose machines also
# check their quiet cache at every counted clock step (TBQ_CHECK_QUIET); a
# few machine tests that drive the timers, DMA and state loads at random run
# there too.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBQ_SANITIZE=ON -DTBQ_CHECK_QUIET=ON
cmake --build build-asan -j "$jobs" --target test_state_fuzz test_net_fuzz test_step_clock test_machine_hashes
ctest --test-dir build -j "$jobs" --output-on-failure
ctest --test-dir build-asan -j "$jobs" --output-on-failure -R "StateFuzz|^Fuzz\.|^QuietCache\.|^StepClock\.(StateLoadedElsewhereMidLine|LoadedBeamPastTheLineEnd)Agrees$|^Recorded/MachineHashes\.RunMatchesTheRecordedFingerprint/script_"
# The Windows program and its tests, cross-built with mingw-w64 into build-win/
# and run under wine on a virtual display; the Windows and Linux builds must
# emulate the public test ROMs bit for bit alike.
tools/build-windows.sh
tools/test-windows.sh
