#!/usr/bin/env bash
# Runs the Windows build's tests under wine, on a virtual X display, and
# checks that the Windows and the Linux builds behave alike:
#  - the Windows tests (ctest in build-win/: the unit tests, the host tests
#    and the program played through its own windows);
#  - public test ROMs run for the same frames with the Linux romrun and the
#    Windows romrun.exe leave the same machine state, work RAM, picture and
#    sound, byte for byte;
#  - the program built for a public test ROM (tbq_testrom) gives the same
#    coverage file, verify result and sound captures on both, and its
#    --verify speed under wine beside Linux is printed as a ratio (a figure,
#    not judged: tests/bench/verify_wine.sh); under wine its dialog
#    self-test passes with no game around and with one announced from
#    Linux, its hidden test shows the menu bar and a menu command reaching the
#    game loop, its host search lists a host announced from Linux, and an
#    online test between a Linux and a wine process ends with the same RAM
#    hash on both, and a menu and a dialog held open on the wine side do not
#    end an online game with a Linux host;
#  - the Windows program built with TBQ_ROM (from an image that holds the
#    game's fingerprint) runs native code and accepts only that image;
#  - on a small screen the game window opens at a size that fits it.
#
# Everything runs inside a network namespace of its own (only its loopback
# interface, brought up here), with a wine server and X display of its own.
#
# Expects the Linux build in build/ and the Windows build in build-win/
# (tools/build-windows.sh); builds the Linux test tool when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TBQ_IN_NETNS:-}" ]; then
  exec unshare -rnm env TBQ_IN_NETNS=1 "$PWD/tools/test-windows.sh" "$@"
fi
ip link set lo up
# Folders of this run's own for the X display's socket and the wine
# server's socket, so that the display and wine here are always this
# namespace's own (a server already running outside would have made its
# sockets out there) and nothing is left in the real /tmp however the run
# ends. Only these two folders: the checkout itself may lie below /tmp.
# Wine 8 makes its server's folder in $TMPDIR (tools/wine-env.sh): the
# temporary folder of everything here is the second of them. A folder made
# here for them is removed at the end.
made=()
for d in /tmp/.X11-unix "/tmp/.wine-$(id -u)"; do
  [ -d "$d" ] || made+=("$d")
  mkdir -p "$d"
  mount -t tmpfs -o mode=1777 tmpfs "$d"
done
export TMPDIR="/tmp/.wine-$(id -u)"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
. tools/wine-env.sh

pids=()
xvfb_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wine_stop
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # (Detached even while a program that is ending still uses it.)
  for d in "${made[@]}"; do umount -l "$d" 2>/dev/null && rmdir "$d" 2>/dev/null || true; done
}
trap cleanup EXIT

# Each step's standard output goes to a file of its own, FILE, and its
# standard error to FILE.err. A step that fails says so with its exit code
# (124: its time limit ran out), its standard error and its output.
#   say_failed WHAT CODE FILE
say_failed() {
  local why=""
  [ "$2" -eq 124 ] && why=" (its time limit ran out)"
  echo "$1 failed with exit code $2$why"
  say_output "$3"
}
# say_output FILE: a step's standard error and output, indented; of a long
# one (a build's, say) the last 60 lines, and where the rest is.
say_output() {
  local f n
  for f in "$1.err" "$1"; do
    if [ "$f" = "$1.err" ]; then echo "  its standard error:"; else echo "  its output:"; fi
    n=0
    [ -f "$f" ] && n=$(wc -l <"$f")
    if [ ! -s "$f" ]; then
      echo "    (nothing)"
      continue
    fi
    [ "$n" -gt 60 ] && echo "    (the last 60 of its $n lines; all of them in ${f#"$PWD/"})"
    tail -n 60 "$f" | tr -d '\r' | sed 's/^/    /'
  done
}
# run_step WHAT FILE COMMAND...: runs the command as above; false (with
# what say_failed says) when it fails.
run_step() {
  local what=$1 file=$2 rc=0
  shift 2
  "$@" >"$file" 2>"$file.err" || rc=$?
  [ "$rc" -eq 0 ] && return 0
  say_failed "$what" "$rc" "$file"
  return "$rc"
}
# has_lines WHAT FILE PATTERN...: true when a line of the step's output
# FILE matches each pattern (grep's); else names the first that none
# matches, with the step's standard error and output.
has_lines() {
  local what=$1 file=$2 p
  shift 2
  for p in "$@"; do
    grep -q -- "$p" "$file" && continue
    echo "$what: no line of its output matches \"$p\""
    say_output "$file"
    return 1
  done
}

# A virtual display of our own for the programs that open windows (its
# socket is in this run's /tmp and network namespace: the number is free).
Xvfb :91 -screen 0 1280x1024x24 -nolisten tcp -nolock >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -e /tmp/.X11-unix/X91 ] && break
  sleep 0.1
done
[ -e /tmp/.X11-unix/X91 ] || { echo "test-windows: the virtual display (Xvfb) did not start within 10 s"; exit 1; }
export DISPLAY=:91

wine_start

# The Windows tests: ctest prints the output of each test that fails; the
# steps below run after a failure too.
echo "test-windows: the Windows tests under wine"
ctest_rc=0
ctest --test-dir build-win -j "$jobs" --output-on-failure || ctest_rc=$?

if [ ! -x build/tests/romrun ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$jobs" --target romrun
fi

passed=0
failed=0
skipped=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
if [ "$ctest_rc" -eq 0 ]; then
  pass "the Windows tests (ctest in build-win/)"
else
  fail "the Windows tests (ctest in build-win/): exit code $ctest_rc, the output of the tests that failed is above"
fi

# --- The machine: Linux romrun against Windows romrun.exe -------------------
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
    run_step "romrun on $side ($rom, $frames frames)" "$out/$name.$side.log" $tool "$path" "$frames" $extra \
      --state "$out/$name.$side.state" --wram "$out/$name.$side.wram" --wav "$out/$name.$side.wav" \
      --bmp "$out/$name.$side.bmp" || ok=0
  done
  if [ $ok = 1 ]; then
    for kind in state wram wav bmp; do
      if ! cmp "$out/$name.linux.$kind" "$out/$name.windows.$kind"; then
        echo "the $kind after $frames frames differs between Linux and Windows"
        ok=0
      fi
    done
  fi
  if [ $ok = 1 ]; then pass "$rom: $frames frames, state, work RAM, picture and sound identical"
  else fail "$rom: Linux and Windows differ"; fi
done

# --- The program built for a public test ROM --------------------------------
linprog=build/tests/tbq_testrom
winprog=build-win/tests/tbq_testrom.exe
image=../shared/testroms/cpu/gilyon/cputest.sfc
if [ ! -f "$image" ] || [ ! -x "$linprog" ] || [ ! -f "$winprog" ]; then
  echo "SKIP the program tests: the public test ROM or the program built for it is absent"
  skipped=$((skipped + 1))
else
  # A folder of its own for each run: the program names its files from its
  # own folder. Prints the folder.
  sandbox() {
    local side=$1 dir
    dir=$(mktemp -d "$PWD/$out/prog-$side-XXXXXX")
    if [ "$side" = linux ]; then
      cp "$linprog" "$dir/tbq"
    else
      cp "$winprog" "$dir/tbq.exe"
      cp build-win/SDL2.dll "$dir/"
    fi
    cp "$image" "$dir/Tobrakin (USA).sfc"
    mkdir -p "$dir/coverage" "$dir/build"
    echo "$dir"
  }
  # Each run is bounded in time, so that a hang fails instead of waiting.
  run_linux() { (cd "$1" && shift && env -u DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 ./tbq "$@"); }
  run_wine() { (cd "$1" && shift && SDL_AUDIODRIVER=dummy timeout 120 wine ./tbq.exe "$@"); }
  # Waits up to 60 s until the host started in the background, writing to
  # the file $1, is listening on port $2 (a partner started before that is
  # refused at once); false when it did not come to that.
  wait_hosting() {
    local _
    for _ in $(seq 1 600); do
      grep -q "^online: hosting on port $2, waiting for player 2" "$1" 2>/dev/null && return 0
      sleep 0.1
    done
    echo "the host did not start listening on port $2 within 60 s"
    say_output "$1"
    return 1
  }
  # Waits for the host started in the background as process $1 (what $2
  # names, its files $3); false, with what say_failed says, when it failed.
  wait_host() {
    local rc=0
    wait "$1" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    say_failed "$2" "$rc" "$3"
    return 1
  }
  # The final RAM hash of a --nettest ROLE run of 600 frames in lockstep
  # without a desync, from its output $2 (nothing otherwise).
  net_hash() { sed -n "s/^nettest $1: 600 lockstep frames, 0 desyncs, final RAM hash \([0-9a-f]*\).*/\1/p" "$2"; }

  # Tool modes: the same coverage file (line ends aside), verify result and
  # sound captures.
  L=$(sandbox linux)
  W=$(sandbox windows)
  ok=1
  for mode in "--trace 120" "--verify 120" "--wav 120"; do
    # shellcheck disable=SC2086
    run_step "the Linux program's $mode" "$L/out.txt" run_linux "$L" $mode || ok=0
    # shellcheck disable=SC2086
    run_step "the Windows program's $mode under wine" "$W/out.txt" run_wine "$W" $mode || ok=0
    if [ "$mode" = "--verify 120" ]; then
      has_lines "$mode on Linux" "$L/out.txt" "^verify OK: 120 frames identical to the interpreter" || ok=0
      has_lines "$mode under wine" "$W/out.txt" "^verify OK: 120 frames identical to the interpreter" || ok=0
    fi
  done
  lcov=$(ls "$L"/coverage/trace_bot_*.txt 2>/dev/null | head -1)
  wcov=$(ls "$W"/coverage/trace_bot_*.txt 2>/dev/null | head -1)
  if [ -z "$lcov" ] || [ -z "$wcov" ] || ! cmp <(tr -d '\r' <"$lcov") <(tr -d '\r' <"$wcov"); then
    echo "the trace coverage files differ"
    ok=0
  fi
  for f in audio_old audio_new audio_raw; do
    cmp "$L/build/$f.wav" "$W/build/$f.wav" || ok=0
  done
  if [ $ok = 1 ]; then pass "tool modes: trace coverage, verify and sound captures identical on Linux and Windows"
  else fail "tool modes differ between Linux and Windows"; fi

  # The speed of --verify under wine beside Linux, from the verify loop's own
  # timing (start-up left out): printed, never judged; only a run that fails
  # or does not verify fails the step.
  if run_step "tests/bench/verify_wine.sh" "$out/verify-speed.txt" \
      tests/bench/verify_wine.sh "$out/verify-speed" "$linprog" "$winprog" "$image" 2000 5; then
    cat "$out/verify-speed.txt"
    pass "verify speed: --verify 2000 verified on Linux and under wine, 5 rounds (the figures above)"
  else
    fail "verify speed: a --verify run failed"
  fi

  # The hidden test of play with one virtual pad: the menu bar, its dump and
  # a menu command that reaches the game loop.
  W=$(sandbox windows)
  what="the hidden test under wine (--hidden-test 150 --virtual-pads 1)"
  if run_step "$what" "$W/out.txt" run_wine "$W" --hidden-test 150 --virtual-pads 1 &&
      has_lines "$what" "$W/out.txt" "^window: menu bar attached, client area 1024x896" "^      &Multiplayer" \
        "^        &Join a game\.\.\." "^      &Controllers" "^        Player &2:  Controller 1 (Virtual Controller)" \
        "^      \[x\] Controller 1: Virtual Controller" "^window: menu command reached the game loop"; then
    pass "hidden test under wine: menu bar attached and dumped, menu commands reach the game loop"
  else
    fail "hidden test under wine"
  fi

  # The dialog self-test with no game around.
  W=$(sandbox windows)
  what="the dialog self-test under wine with no game around (--mp-selftest)"
  if run_step "$what" "$W/out.txt" run_wine "$W" --mp-selftest &&
      has_lines "$what" "$W/out.txt" "^  Host pressed: mode 1 (1 = host)" "^join dialog: 0 game(s) in the list"; then
    pass "dialog self-test under wine with no game around"
  else
    fail "dialog self-test under wine with no game around"
  fi

  # A Linux host announces itself and waits; under wine the host search and
  # the Join dialog find it, then a wine process joins it: both must end
  # with the same RAM hash.
  L=$(sandbox linux)
  W=$(sandbox windows)
  run_linux "$L" --nettest host 7850 600 >"$L/out.txt" 2>"$L/out.txt.err" &
  hostpid=$!
  pids+=("$hostpid")
  what="the host search under wine (--find-hosts 2)"
  if wait_hosting "$L/out.txt" 7850 && run_step "$what" "$W/find.txt" run_wine "$W" --find-hosts 2 &&
      has_lines "$what" "$W/find.txt" "^found: .* at 127\.0\.0\.1:7850, "; then
    pass "host search under wine lists the host announced from Linux"
  else
    fail "host search under wine"
  fi
  what="the dialog self-test under wine with a game announced (--mp-selftest)"
  if run_step "$what" "$W/self.txt" run_wine "$W" --mp-selftest &&
      has_lines "$what" "$W/self.txt" "^join dialog: 1 game(s) in the list" \
        "^  Join pressed: mode 2 (2 = join), address 127\.0\.0\.1, port 7850"; then
    pass "dialog self-test under wine with one game announced from Linux"
  else
    fail "dialog self-test under wine with one announced game"
  fi
  ok=1
  run_step "the wine guest (--nettest join 127.0.0.1:7850 600)" "$W/net.txt" \
    run_wine "$W" --nettest join 127.0.0.1:7850 600 || ok=0
  wait_host "$hostpid" "the Linux host (--nettest host 7850 600)" "$L/out.txt" || ok=0
  lh=$(net_hash host "$L/out.txt")
  wh=$(net_hash join "$W/net.txt")
  if [ $ok = 1 ] && [ -n "$lh" ] && [ "$lh" = "$wh" ]; then
    pass "online test Linux host - wine guest: 600 lockstep frames, same final RAM hash $lh"
  else
    if [ $ok = 1 ]; then
      echo "the Linux host and the wine guest did not both end 600 frames in lockstep with the same RAM hash"
      echo "the host:" && say_output "$L/out.txt"
      echo "the guest:" && say_output "$W/net.txt"
    fi
    fail "online test Linux host - wine guest"
  fi

  # And the other way round: a wine host, a Linux guest.
  L=$(sandbox linux)
  W=$(sandbox windows)
  run_wine "$W" --nettest host 7851 600 >"$W/out.txt" 2>"$W/out.txt.err" &
  hostpid=$!
  pids+=("$hostpid")
  ok=1
  if wait_hosting "$W/out.txt" 7851; then
    run_step "the Linux guest (--nettest join 127.0.0.1:7851 600)" "$L/net.txt" \
      run_linux "$L" --nettest join 127.0.0.1:7851 600 || ok=0
  else
    ok=0
  fi
  wait_host "$hostpid" "the wine host (--nettest host 7851 600)" "$W/out.txt" || ok=0
  wh=$(net_hash host "$W/out.txt")
  lh=$(net_hash join "$L/net.txt")
  if [ $ok = 1 ] && [ -n "$wh" ] && [ "$lh" = "$wh" ]; then
    pass "online test wine host - Linux guest: 600 lockstep frames, same final RAM hash $wh"
  else
    if [ $ok = 1 ]; then
      echo "the wine host and the Linux guest did not both end 600 frames in lockstep with the same RAM hash"
      echo "the host:" && say_output "$W/out.txt"
      echo "the guest:" && say_output "$L/net.txt"
    fi
    fail "online test wine host - Linux guest"
  fi

  # Online with a Linux host, the wine guest's Controllers menu and then its
  # Host dialog stay open longer than a silent partner is waited for: the
  # game goes on to the host's last frame, and both logs say why it waited.
  # The host's 1800 frames (30 s of play) leave the guest room to open the
  # dialog after the menu closes, also when wine is slow to open it.
  L=$(sandbox linux)
  run_linux "$L" --nettest host 7852 1800 >"$L/out.txt" 2>"$L/out.txt.err" &
  hostpid=$!
  pids+=("$hostpid")
  ok=1
  what="test_host_winplay.exe WinOnline.* under wine"
  if wait_hosting "$L/out.txt" 7852; then
    run_step "$what" "$out/held.txt" env TBQ_TEST_PARTNER=127.0.0.1:7852 timeout 300 \
      wine build-win/tests/test_host_winplay.exe --gtest_filter='WinOnline.*' &&
      has_lines "$what" "$out/held.txt" "^\[  PASSED  \] 1 test" || ok=0
  else
    ok=0
  fi
  what="the Linux host (--nettest host 7852 1800)"
  wait_host "$hostpid" "$what" "$L/out.txt" || ok=0
  if [ $ok = 1 ]; then
    has_lines "$what" "$L/out.txt" "^nettest host: 1800 lockstep frames, 0 desyncs" \
      "^online: player 2 has a menu open - the game waits$" "^online: player 2 has a dialog open - the game waits$" ||
      ok=0
  fi
  if [ $ok = 1 ] && { [ "$(grep -c "^online: player 2 goes on after [0-9]* s$" "$L/out.txt")" != 2 ] ||
      grep -q "connection lost\|partner closed the game" "$L/out.txt"; }; then
    echo "$what: not two lines \"online: player 2 goes on after N s\", or the link was lost"
    say_output "$L/out.txt"
    ok=0
  fi
  if [ $ok = 1 ]; then
    pass "online, Linux host - wine guest: a menu and a dialog open 8 s and 6 s on the guest, the game goes on"
  else
    fail "online, Linux host - wine guest, a menu and a dialog open on the guest"
  fi
fi

# --- The Windows program with native code ---------------------------------
# TBQ_ROM gives the Windows build native code as it gives the Linux one: from
# an image that holds the game's fingerprint (the tests' stand-in for the
# game) the build generates the native code and pins the program to that
# image. The native code is compiled without optimisation here, which keeps
# this step short.
native=build-win/native
mkdir -p "$native"
if [ ! -x build/tests/tbq_make_game_like_image ]; then
  cmake --build build -j "$jobs" --target tbq_make_game_like_image
fi
export TBQ_WIN_PREFIX=${TBQ_WIN_CACHE:-$HOME/.cache/tbq-win}/prefix
if run_step "build/tests/tbq_make_game_like_image" "$native/image.log" \
      build/tests/tbq_make_game_like_image "$native/game.sfc" "$native/other.sfc" &&
    run_step "configuring the Windows build with TBQ_ROM" "$native/configure.log" \
      timeout 1200 cmake -S . -B "$native/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DRC_NO_FORCE_INLINE" -DTBQ_TESTS=OFF \
      -DTBQ_ROM="$PWD/$native/game.sfc" &&
    run_step "the Windows build with TBQ_ROM" "$native/build.log" \
      timeout 1200 cmake --build "$native/build" -j "$jobs" --target tbq; then
  N=$(mktemp -d "$PWD/$out/native-XXXXXX")
  cp "$native/build/tbq.exe" build-win/SDL2.dll "$N/"
  cp "$native/game.sfc" "$N/Tobrakin (USA).sfc"
  ok=1
  what="the Windows program built with TBQ_ROM, --verify 2 under wine"
  run_step "$what" "$N/game.txt" \
    env -C "$N" SDL_AUDIODRIVER=dummy timeout 120 wine ./tbq.exe --verify 2 &&
    has_lines "$what" "$N/game.txt" "^verify OK: 2 frames identical to the interpreter" \
      "; [1-9][0-9]* instructions recompiled" "^executed: 100\.000% recompiled" || ok=0
  # An image that only the fingerprint accepts: refused by the pinned program.
  cp "$native/other.sfc" "$N/Tobrakin (USA).sfc"
  what="the Windows program built with TBQ_ROM, --verify 2 of another image under wine"
  if env -C "$N" SDL_AUDIODRIVER=dummy timeout 120 wine ./tbq.exe --verify 2 >"$N/other.txt" 2>"$N/other.txt.err"; then
    echo "$what: exit code 0, where the image must be refused"
    say_output "$N/other.txt"
    ok=0
  else
    has_lines "$what" "$N/other.txt" "Tobrakin (USA)\.sfc is not the Tobrakin (USA) v1\.0 ROM" || ok=0
  fi
  if [ $ok = 1 ]; then
    pass "Windows program built with TBQ_ROM: native code, accepts only that image"
  else
    fail "Windows program built with TBQ_ROM"
  fi
else
  fail "Windows program built with TBQ_ROM: the build failed"
fi

# --- A small screen ----------------------------------------------------------
# On a 1366x768 screen the game window opens smaller, whole on the screen
# (title bar and menu bar included). Wine takes the screen of the display it
# was started with: it is started again on a second virtual display.
if [ ! -f "$image" ] || [ ! -x "$linprog" ] || [ ! -f "$winprog" ]; then
  echo "SKIP the game window on a small screen: the public test ROM or the program built for it is absent"
  skipped=$((skipped + 1))
else
  wine_stop
  Xvfb :92 -screen 0 1366x768x24 -nolisten tcp -nolock >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    [ -e /tmp/.X11-unix/X92 ] && break
    sleep 0.1
  done
  export DISPLAY=:92
  wine_start
  what="test_host_winplay.exe WinWindow.* under wine on a 1366x768 screen"
  if run_step "$what" "$out/small.txt" timeout 300 wine build-win/tests/test_host_winplay.exe --gtest_filter='WinWindow.*' &&
      has_lines "$what" "$out/small.txt" "^\[  PASSED  \] 1 test"; then
    pass "on a 1366x768 screen the game window fits the screen"
  else
    fail "the game window on a 1366x768 screen"
  fi
fi

echo "test-windows: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
