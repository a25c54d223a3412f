#!/usr/bin/env bash
# Runs the Windows build's tests under wine, on a virtual X display, and
# checks that the Windows and the Linux builds emulate bit for bit alike:
# the same public test ROMs run for the same frames must leave the same
# machine state, work RAM, picture and sound on both.
#
# Expects the Linux build in build/ and the Windows build in build-win/
# (tools/build-windows.sh); builds the Linux test tool when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
. tools/wine-env.sh

xvfb_pid=""
cleanup() {
  wine_stop
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A virtual display of our own for the programs that open windows.
for n in $(seq 91 160); do
  if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then
    Xvfb :$n -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do
      [ -e /tmp/.X11-unix/X$n ] && break
      sleep 0.1
    done
    export DISPLAY=:$n
    break
  fi
done
[ -n "$xvfb_pid" ] || { echo "test-windows: no free X display number"; exit 1; }

wine_start

echo "test-windows: the Windows tests under wine"
ctest --test-dir build-win -j "$jobs" --output-on-failure

if [ ! -x build/tests/romrun ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$jobs" --target romrun
fi

# ROM (below ../shared/testroms), frames, further romrun options.
cases=(
  "cpu/peterlemon/CPUADC.sfc 120"
  "cpu/peterlemon/CPUMSC.sfc 120 --soft-reset-at 60"
  "cpu/gilyon/cputest.sfc 300"
  "spc/gilyon/spctest.sfc 600"
  "spc/peterlemon/SPC700ADC.sfc 300"
  "spc/blargg/spc_timer.sfc 300"
)
out=build-win/compare
rm -rf "$out" && mkdir -p "$out"
passed=0
failed=0
skipped=0
for c in "${cases[@]}"; do
  read -r rom frames extra <<<"$c"
  path=../shared/testroms/$rom
  if [ ! -f "$path" ]; then
    echo "SKIP $rom: not found under ../shared/testroms (the shared test material is absent)"
    skipped=$((skipped + 1))
    continue
  fi
  name=$(basename "$rom" .sfc)
  ok=1
  for side in linux windows; do
    tool=build/tests/romrun
    [ $side = windows ] && tool="wine build-win/tests/romrun.exe"
    # shellcheck disable=SC2086
    if ! $tool "$path" "$frames" $extra --state "$out/$name.$side.state" --wram "$out/$name.$side.wram" \
        --wav "$out/$name.$side.wav" --bmp "$out/$name.$side.bmp" >"$out/$name.$side.log" 2>&1; then
      echo "FAIL $rom: romrun on $side failed"
      cat "$out/$name.$side.log"
      ok=0
    fi
  done
  if [ $ok = 1 ]; then
    for kind in state wram wav bmp; do
      if ! cmp "$out/$name.linux.$kind" "$out/$name.windows.$kind"; then
        echo "FAIL $rom: the $kind after $frames frames differs between Linux and Windows"
        ok=0
      fi
    done
  fi
  if [ $ok = 1 ]; then
    echo "PASS $rom: $frames frames, state, work RAM, picture and sound identical"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "linux-windows: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
