#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
# The state-loading robustness test also runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build tree of its own.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBQ_SANITIZE=ON
cmake --build build-asan -j "$jobs" --target test_state_fuzz test_net_fuzz
ctest --test-dir build -j "$jobs" --output-on-failure
ctest --test-dir build-asan -j "$jobs" --output-on-failure -R "StateFuzz|^Fuzz\."
