#!/bin/bash
# The machine against an older build of itself, measured in one run (a
# benchmark, not a test):
#   tests/bench/speed_against.sh [--commit C] [--frames N] [--rounds R] [--native]
# builds commit C (default 9e72ac2) in a temporary worktree beside this
# checkout (removed at the end) with speed_frames.cpp of this checkout
# added to it, builds this checkout's speed_frames (in build/), and runs
# both on the same images, one after the other, R rounds (default 3):
# CPUADC, cputest and SPC700ADC from ../shared and the two picture demos
# speed_frames builds. It prints the
# best frames per second of each, the ratio new / old per image and the
# geometric mean of the ratios; with valgrind present, the instructions of
# the frames alone (callgrind, which the machine's load does not move) and
# their ratios as well. --native adds the native code of CPUADC and cputest
# (native_speed of both builds, interleaved the same way).
set -u
commit=9e72ac2
frames=600
rounds=3
native=0
while [ $# -gt 0 ]; do
  case "$1" in
    --commit) commit="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --native) native=1; shift ;;
    *) echo "usage: speed_against.sh [--commit C] [--frames N] [--rounds R] [--native]"; exit 2 ;;
  esac
done
case "$frames$rounds" in *[!0-9]*|"") echo "speed_against: --frames and --rounds take whole numbers"; exit 2 ;; esac

repo=$(cd "$(dirname "$0")/../.." && pwd)
shared="$repo/../shared/testroms"
for rom in cpu/peterlemon/CPUADC.sfc cpu/gilyon/cputest.sfc spc/peterlemon/SPC700ADC.sfc; do
  if [ ! -f "$shared/$rom" ]; then
    echo "speed_against: ../shared/testroms/$rom is absent; the shared test material is needed"
    exit 1
  fi
done
if ! git -C "$repo" rev-parse --verify -q "$commit^{commit}" > /dev/null; then
  echo "speed_against: commit $commit is not in this repository; give one with --commit"
  exit 1
fi

work=$(mktemp -d) || { echo "speed_against: cannot make a temporary folder"; exit 1; }
# the old commit's worktree beside the checkout, so that its build finds
# ../shared as this one does
base=$(mktemp -d "$(dirname "$repo")/speed_against.XXXXXX") || {
  echo "speed_against: cannot make a folder beside the checkout"
  exit 1
}
rmdir "$base"
# the end of a build log, without the paths of this machine
showLog() { tail -15 "$work/log" | sed "s|$base|<old worktree>|g; s|$work|<temporary folder>|g; s|$repo|<checkout>|g"; }
cleanup() {
  git -C "$repo" worktree remove --force "$base" > /dev/null 2>&1
  rm -rf "$work" "$base"
}
trap cleanup EXIT

echo "speed_against: building commit $commit and this checkout (Release)"
if ! git -C "$repo" worktree add --detach "$base" "$commit" > "$work/log" 2>&1; then
  echo "speed_against: cannot make a worktree of $commit:"; showLog; exit 1
fi
cp "$repo/tests/bench/speed_frames.cpp" "$base/tests/bench/"
if ! grep -q "NAME speed_frames" "$base/tests/bench/CMakeLists.txt"; then
  echo "tbq_add_test(NAME speed_frames SOURCES speed_frames.cpp BENCHMARK LINUX_ONLY)" >> "$base/tests/bench/CMakeLists.txt"
fi
targets="speed_frames"
[ $native = 1 ] && targets="speed_frames native_speed_cpuadc native_speed_cputest"
build() {  # build DIR BUILD-DIR
  { [ -f "$2/build.ninja" ] || cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release; } > "$work/log" 2>&1 &&
    cmake --build "$2" -j "$(nproc)" --target $targets >> "$work/log" 2>&1
}
if ! build "$base" "$base/build"; then
  echo "speed_against: the build of $commit failed:"; showLog; exit 1
fi
if ! build "$repo" "$repo/build"; then
  echo "speed_against: the build of this checkout failed (build/):"; showLog; exit 1
fi
old="$base/build/tests"
new="$repo/build/tests"
"$new/speed_frames" --write-demos "$work" || exit 1

names=(CPUADC cputest SPC700ADC "demo layers" "demo mode7")
images=("$shared/cpu/peterlemon/CPUADC.sfc" "$shared/cpu/gilyon/cputest.sfc" "$shared/spc/peterlemon/SPC700ADC.sfc"
        "$work/demo_layers.sfc" "$work/demo_mode7.sfc")

# seconds of the frames of one run: speed_frames prints "frames N seconds S"
seconds() { "$1" "$2" "$frames" | awk '/^frames / {print $4}'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }

declare -a oldBest newBest
for ((r = 0; r < rounds; r++)); do
  for i in "${!images[@]}"; do
    o=$(seconds "$old/speed_frames" "${images[$i]}")
    n=$(seconds "$new/speed_frames" "${images[$i]}")
    if [ -z "$o" ] || [ -z "$n" ]; then echo "speed_against: a run of ${names[$i]} FAILED"; exit 1; fi
    oldBest[$i]=$(best "${oldBest[$i]:-}" "$o")
    newBest[$i]=$(best "${newBest[$i]:-}" "$n")
  done
done

echo "speed_against: this checkout against $commit, $frames frames per run, best of $rounds, interpreter"
logSum=0
for i in "${!images[@]}"; do
  line=$(awk -v n="${names[$i]}" -v f="$frames" -v o="${oldBest[$i]}" -v w="${newBest[$i]}" \
    'BEGIN {printf "  %-12s old %7.1f frames/s, new %7.1f frames/s, ratio %.3f", n, f / o, f / w, o / w}')
  echo "$line"
  logSum=$(awk -v s="$logSum" -v o="${oldBest[$i]}" -v w="${newBest[$i]}" 'BEGIN {print s + log(o / w)}')
done
awk -v s="$logSum" -v k="${#images[@]}" 'BEGIN {printf "  geometric mean of the ratios: %.3f\n", exp(s / k)}'

if command -v valgrind > /dev/null; then
  cgFrames=$((frames / 5 > 0 ? frames / 5 : 1))
  # instructions of the frames alone (the boot not counted); the counts do
  # not depend on the load, so all runs go at once
  count() {
    valgrind --tool=callgrind --toggle-collect='snes_runFrame*' --callgrind-out-file=/dev/null "$1" "$2" "$cgFrames" 2>&1 |
      awk '/Collected/ {print $4}' > "$3"
  }
  for i in "${!images[@]}"; do
    count "$old/speed_frames" "${images[$i]}" "$work/cg_old_$i" &
    count "$new/speed_frames" "${images[$i]}" "$work/cg_new_$i" &
  done
  wait
  echo "  instructions (callgrind, $cgFrames frames):"
  logSum=0
  for i in "${!images[@]}"; do
    o=$(cat "$work/cg_old_$i")
    n=$(cat "$work/cg_new_$i")
    if [ -z "$o" ] || [ -z "$n" ] || [ "$n" = 0 ]; then echo "speed_against: callgrind on ${names[$i]} FAILED"; exit 1; fi
    awk -v m="${names[$i]}" -v o="$o" -v n="$n" \
      'BEGIN {printf "  %-12s old %12d, new %12d, ratio %.3f\n", m, o, n, o / n}'
    logSum=$(awk -v s="$logSum" -v o="$o" -v n="$n" 'BEGIN {print s + log(o / n)}')
  done
  awk -v s="$logSum" -v k="${#images[@]}" 'BEGIN {printf "  geometric mean of the ratios: %.3f\n", exp(s / k)}'
else
  echo "  (no valgrind: no instruction counts)"
fi

if [ $native = 1 ]; then
  echo "  native code (native_speed: frames/s of the native code):"
  for n in cpuadc:cpu/peterlemon/CPUADC.sfc cputest:cpu/gilyon/cputest.sfc; do
    prog="native_speed_${n%%:*}"
    if [ ! -x "$old/$prog" ] || [ ! -x "$new/$prog" ]; then echo "  $prog: not built in both"; continue; fi
    ob="" nb=""
    for ((r = 0; r < rounds; r++)); do
      o=$("$old/$prog" "$shared/${n#*:}" "$frames" | awk '/native / {print $5}')
      w=$("$new/$prog" "$shared/${n#*:}" "$frames" | awk '/native / {print $5}')
      [ -z "$o" ] || [ -z "$w" ] && { echo "speed_against: $prog FAILED"; exit 1; }
      ob=$(awk -v a="$ob" -v b="$o" 'BEGIN {print (a == "" || b > a) ? b : a}')
      nb=$(awk -v a="$nb" -v b="$w" 'BEGIN {print (a == "" || b > a) ? b : a}')
    done
    awk -v m="${n%%:*}" -v o="$ob" -v w="$nb" 'BEGIN {printf "  %-12s old %7.1f frames/s, new %7.1f frames/s, ratio %.3f\n", m, o, w, w / o}'
  done
fi
