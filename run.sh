#!/usr/bin/env bash
# Builds the program and runs it. Until the play loop exists this runs the
# headless ROM runner: ./run.sh ROM [FRAMES] writes the last picture to
# build/last.png.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target romrun
if [ $# -lt 1 ]; then
  echo "usage: ./run.sh ROM [FRAMES]"
  exit 1
fi
./build/tests/romrun "$1" "${2:-600}" --png build/last.png
echo "picture written to build/last.png"
