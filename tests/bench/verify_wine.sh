#!/usr/bin/env bash
# The speed of --verify under wine beside Linux: the program built for one
# image, its Linux and its Windows build, runs the same `--verify FRAMES`,
# Linux and wine one after the other, for a few rounds; the best round of
# each side counts. The figures are the verify loop's own (its statistics
# line: frames over the seconds of the loop), so the program's start-up and
# wine's are left out. Prints both figures and their ratio; performance is
# printed, never judged: the script fails only when a run fails or does not
# verify.
#
# Usage: tests/bench/verify_wine.sh DIR LINUX_PROGRAM WINDOWS_PROGRAM IMAGE [FRAMES [ROUNDS]]
# DIR is a folder for the runs (made, emptied); SDL2.dll is taken from beside
# WINDOWS_PROGRAM. Wine runs as the caller set it up (tools/wine-env.sh).
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 DIR LINUX_PROGRAM WINDOWS_PROGRAM IMAGE [FRAMES [ROUNDS]]"
  exit 2
fi
dir=$1 linprog=$2 winprog=$3 image=$4 frames=${5:-2000} rounds=${6:-3}

for f in "$linprog" "$winprog" "$(dirname "$winprog")/SDL2.dll" "$image"; do
  [ -f "$f" ] || { echo "verify speed: $f not found (the programs come from the Linux and the Windows build)"; exit 1; }
done
rm -rf "$dir"
mkdir -p "$dir/linux" "$dir/windows"
cp "$linprog" "$dir/linux/tbq"
cp "$winprog" "$dir/windows/tbq.exe"
cp "$(dirname "$winprog")/SDL2.dll" "$dir/windows/"
cp "$image" "$dir/linux/Tobrakin (USA).sfc"
cp "$image" "$dir/windows/Tobrakin (USA).sfc"

# One verify run on a side (round $2), bounded in time: sets fps to its
# frames per second, or says why it failed (its exit code, its standard
# error and its output) and returns false.
verify_run() {
  local side=$1 log=$dir/$1.$2.txt rc=0
  if [ "$side" = linux ]; then
    (cd "$dir/linux" && env -u DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 ./tbq --verify "$frames") \
      >"$log" 2>"$log.err" || rc=$?
  else
    (cd "$dir/windows" && SDL_AUDIODRIVER=dummy timeout 300 wine ./tbq.exe --verify "$frames") >"$log" 2>"$log.err" ||
      rc=$?
  fi
  fps=$(tr -d '\r' <"$log" | sed -n "s/^$frames frames in [0-9.]*s (\([0-9.]*\) fps);.*/\1/p")
  if [ "$rc" -ne 0 ] || ! tr -d '\r' <"$log" | grep -q "^verify OK: $frames frames identical to the interpreter" ||
      [ -z "$fps" ]; then
    local why=""
    [ "$rc" -eq 124 ] && why=" (it did not end within 300 s)"
    echo "verify speed: the $side run of --verify $frames did not verify: exit code $rc$why; its standard error:"
    tr -d '\r' <"$log.err"
    echo "its output:"
    tr -d '\r' <"$log"
    return 1
  fi
}

# The larger of two figures.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

best_linux=0
best_windows=0
for r in $(seq 1 "$rounds"); do
  verify_run linux "$r"
  l=$fps
  verify_run windows "$r"
  w=$fps
  echo "verify speed, round $r: Linux $l frames/s, Windows under wine $w frames/s"
  best_linux=$(best "$best_linux" "$l")
  best_windows=$(best "$best_windows" "$w")
done
ratio=$(awk -v l="$best_linux" -v w="$best_windows" 'BEGIN { printf "%.3f", w / l }')
echo "verify speed ($frames frames, best of $rounds, start-up left out): Linux $best_linux frames/s," \
  "Windows under wine $best_windows frames/s, ratio $ratio"
