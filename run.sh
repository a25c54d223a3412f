#!/usr/bin/env bash
# Installs what is missing, builds the game and starts it:
#   ./run.sh [OPTIONS]          options as for build/tbq (see README.md)
# With TBQ_ROM=path/to/your.sfc in the environment the build checks that image,
# copies it beside the program (build/Tobrakin (USA).sfc), where the program
# finds it, and generates the game's native code from it; the runs after keep
# that image. An image the build refuses stops here and changes nothing: the
# image accepted before stays.
set -euo pipefail
# TBQ_ROM names a file from where the script was started.
extra=()
if [ -n "${TBQ_ROM:-}" ]; then
  extra+=("-DTBQ_ROM=$(realpath -m "$TBQ_ROM")")
fi
cd "$(dirname "$0")"
./deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}"
cmake --build build -j "$(nproc)" --target tbq
exec ./build/tbq "$@"
