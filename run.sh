#!/usr/bin/env bash
# Installs what is missing, builds the game and starts it:
#   ./run.sh [OPTIONS]          options as for build/tbq (see README.md)
# With TBQ_ROM=path/to/your.sfc in the environment the build checks that image,
# copies it beside the program (build/Tobrakin (USA).sfc), where the program
# finds it, and generates the game's native code from it; the runs after keep
# that image. An image the build refuses stops here and changes nothing: the
# image accepted before stays.
set -euo pipefail
# TBQ_ROM, and the files given to the options that take a path (--rom,
# --import), are named from where the script was started: it builds and
# starts the program in the checkout.
extra=()
if [ -n "${TBQ_ROM:-}" ]; then
  extra+=("-DTBQ_ROM=$(realpath -m "$TBQ_ROM")")
fi
args=()
path_next=0
for a in "$@"; do
  # A value is a word that is no option (the program reads a word that
  # begins with "--" as the next option); an empty one stays empty, which
  # the program refuses.
  if [ "$path_next" = 1 ] && [ -n "$a" ] && [[ "$a" != --* ]] && [[ "$a" != /* ]]; then
    a="$PWD/$a"
  fi
  path_next=0
  case "$a" in
    --rom | --import) path_next=1 ;;
  esac
  args+=("$a")
done
cd "$(dirname "$0")"
./deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}"
cmake --build build -j "$(nproc)" --target tbq
exec ./build/tbq "${args[@]}"
