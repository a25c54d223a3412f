#!/usr/bin/env bash
# Installs what is missing, builds the game and starts it:
#   ./run.sh [OPTIONS]          options as for build/tbq (see README.md)
# With TBQ_ROM=path/to/your.sfc in the environment the build checks that image
# and generates the game's native code from it; the build keeps an image it
# accepted for the runs after, and forgets one it refused.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
extra=()
if [ -n "${TBQ_ROM:-}" ]; then
  extra+=("-DTBQ_ROM=$(realpath -m "$TBQ_ROM")")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}"
cmake --build build -j "$(nproc)" --target tbq
exec ./build/tbq "$@"
