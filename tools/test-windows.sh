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
for d in /tmp/.X11-unix "/tmp/.wine-$(id -u)"; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=1777 tmpfs "$d"
done

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
. tools/wine-env.sh

pids=()
xvfb_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wine_stop
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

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

echo "test-windows: the Windows tests under wine"
ctest --test-dir build-win -j "$jobs" --output-on-failure

if [ ! -x build/tests/romrun ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$jobs" --target romrun
fi

passed=0
failed=0
skipped=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }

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
    if ! $tool "$path" "$frames" $extra --state "$out/$name.$side.state" --wram "$out/$name.$side.wram" \
        --wav "$out/$name.$side.wav" --bmp "$out/$name.$side.bmp" >"$out/$name.$side.log" 2>&1; then
      echo "romrun on $side failed:"
      cat "$out/$name.$side.log"
      ok=0
    fi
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
    echo "the host did not start listening on port $2 within 60 s:"
    cat "$1"
    return 1
  }

  # Tool modes: the same coverage file (line ends aside), verify result and
  # sound captures.
  L=$(sandbox linux)
  W=$(sandbox windows)
  ok=1
  for mode in "--trace 120" "--verify 120" "--wav 120"; do
    # shellcheck disable=SC2086
    run_linux "$L" $mode >"$L/out.txt" 2>&1 || { echo "linux $mode failed"; cat "$L/out.txt"; ok=0; }
    # shellcheck disable=SC2086
    run_wine "$W" $mode >"$W/out.txt" 2>&1 || { echo "wine $mode failed"; cat "$W/out.txt"; ok=0; }
    if [ "$mode" = "--verify 120" ]; then
      for d in "$L" "$W"; do
        grep -q "^verify OK: 120 frames identical to the interpreter" "$d/out.txt" || { cat "$d/out.txt"; ok=0; }
      done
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
  if tests/bench/verify_wine.sh "$out/verify-speed" "$linprog" "$winprog" "$image" 2000 5 >"$out/verify-speed.txt" 2>&1; then
    cat "$out/verify-speed.txt"
    pass "verify speed: --verify 2000 verified on Linux and under wine, 5 rounds (the figures above)"
  else
    cat "$out/verify-speed.txt"
    fail "verify speed: a --verify run failed"
  fi

  # The hidden test of play with one virtual pad: the menu bar, its dump and
  # a menu command that reaches the game loop.
  W=$(sandbox windows)
  if run_wine "$W" --hidden-test 150 --virtual-pads 1 >"$W/out.txt" 2>&1 &&
      grep -q "^window: menu bar attached, client area 1024x896" "$W/out.txt" &&
      grep -q "^      &Multiplayer" "$W/out.txt" && grep -q "^        &Join a game\.\.\." "$W/out.txt" &&
      grep -q "^      &Controllers" "$W/out.txt" &&
      grep -q "^        Player &2:  Controller 1 (Virtual Controller)" "$W/out.txt" &&
      grep -q "^      \[x\] Controller 1: Virtual Controller" "$W/out.txt" &&
      grep -q "^window: menu command reached the game loop" "$W/out.txt"; then
    pass "hidden test under wine: menu bar attached and dumped, menu commands reach the game loop"
  else
    cat "$W/out.txt"
    fail "hidden test under wine"
  fi

  # The dialog self-test with no game around.
  W=$(sandbox windows)
  if run_wine "$W" --mp-selftest >"$W/out.txt" 2>&1 && grep -q "^  Host pressed: mode 1 (1 = host)" "$W/out.txt" &&
      grep -q "^join dialog: 0 game(s) in the list" "$W/out.txt"; then
    pass "dialog self-test under wine with no game around"
  else
    cat "$W/out.txt"
    fail "dialog self-test under wine with no game around"
  fi

  # A Linux host announces itself and waits; under wine the host search and
  # the Join dialog find it, then a wine process joins it: both must end
  # with the same RAM hash.
  L=$(sandbox linux)
  W=$(sandbox windows)
  run_linux "$L" --nettest host 7850 600 >"$L/out.txt" 2>&1 &
  hostpid=$!
  pids+=("$hostpid")
  if wait_hosting "$L/out.txt" 7850 && run_wine "$W" --find-hosts 2 >"$W/find.txt" 2>&1 &&
      grep -q "^found: .* at 127\.0\.0\.1:7850, " "$W/find.txt"; then
    pass "host search under wine lists the host announced from Linux"
  else
    cat "$W/find.txt"
    fail "host search under wine"
  fi
  if run_wine "$W" --mp-selftest >"$W/self.txt" 2>&1 && grep -q "^join dialog: 1 game(s) in the list" "$W/self.txt" &&
      grep -q "^  Join pressed: mode 2 (2 = join), address 127\.0\.0\.1, port 7850" "$W/self.txt"; then
    pass "dialog self-test under wine with one game announced from Linux"
  else
    cat "$W/self.txt"
    fail "dialog self-test under wine with one announced game"
  fi
  run_wine "$W" --nettest join 127.0.0.1:7850 600 >"$W/net.txt" 2>&1 || true
  wait "$hostpid" || true
  lh=$(sed -n 's/^nettest host: 600 lockstep frames, 0 desyncs, final RAM hash \([0-9a-f]*\).*/\1/p' "$L/out.txt")
  wh=$(sed -n 's/^nettest join: 600 lockstep frames, 0 desyncs, final RAM hash \([0-9a-f]*\).*/\1/p' "$W/net.txt")
  if [ -n "$lh" ] && [ "$lh" = "$wh" ]; then
    pass "online test Linux host - wine guest: 600 lockstep frames, same final RAM hash $lh"
  else
    cat "$L/out.txt" "$W/net.txt"
    fail "online test Linux host - wine guest"
  fi

  # And the other way round: a wine host, a Linux guest.
  L=$(sandbox linux)
  W=$(sandbox windows)
  run_wine "$W" --nettest host 7851 600 >"$W/out.txt" 2>&1 &
  hostpid=$!
  pids+=("$hostpid")
  wait_hosting "$W/out.txt" 7851 && run_linux "$L" --nettest join 127.0.0.1:7851 600 >"$L/net.txt" 2>&1 || true
  wait "$hostpid" || true
  wh=$(sed -n 's/^nettest host: 600 lockstep frames, 0 desyncs, final RAM hash \([0-9a-f]*\).*/\1/p' "$W/out.txt")
  lh=$(sed -n 's/^nettest join: 600 lockstep frames, 0 desyncs, final RAM hash \([0-9a-f]*\).*/\1/p' "$L/net.txt")
  if [ -n "$wh" ] && [ "$lh" = "$wh" ]; then
    pass "online test wine host - Linux guest: 600 lockstep frames, same final RAM hash $wh"
  else
    cat "$W/out.txt" "$L/net.txt"
    fail "online test wine host - Linux guest"
  fi

  # Online with a Linux host, the wine guest's Controllers menu and then its
  # Host dialog stay open longer than a silent partner is waited for: the
  # game goes on to the host's last frame, and both logs say why it waited.
  L=$(sandbox linux)
  run_linux "$L" --nettest host 7852 180 >"$L/out.txt" 2>&1 &
  hostpid=$!
  pids+=("$hostpid")
  ok=0
  if wait_hosting "$L/out.txt" 7852 &&
      TBQ_TEST_PARTNER=127.0.0.1:7852 timeout 300 wine build-win/tests/test_host_winplay.exe \
        --gtest_filter='WinOnline.*' >"$out/held.txt" 2>&1 && grep -q "^\[  PASSED  \] 1 test" "$out/held.txt"; then
    ok=1
  fi
  wait "$hostpid" || ok=0
  grep -q "^nettest host: 180 lockstep frames, 0 desyncs" "$L/out.txt" || ok=0
  grep -q "^online: player 2 has a menu open - the game waits$" "$L/out.txt" || ok=0
  grep -q "^online: player 2 has a dialog open - the game waits$" "$L/out.txt" || ok=0
  [ "$(grep -c "^online: player 2 goes on after [0-9]* s$" "$L/out.txt")" = 2 ] || ok=0
  grep -q "connection lost\|partner closed the game" "$L/out.txt" && ok=0
  if [ $ok = 1 ]; then
    pass "online, Linux host - wine guest: a menu and a dialog open 8 s and 6 s on the guest, the game goes on"
  else
    cat "$out/held.txt" "$L/out.txt"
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
if build/tests/tbq_make_game_like_image "$native/game.sfc" "$native/other.sfc" >"$native/build.log" 2>&1 &&
    timeout 1200 cmake -S . -B "$native/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DRC_NO_FORCE_INLINE" -DTBQ_TESTS=OFF \
      -DTBQ_ROM="$PWD/$native/game.sfc" >>"$native/build.log" 2>&1 &&
    timeout 1200 cmake --build "$native/build" -j "$jobs" --target tbq >>"$native/build.log" 2>&1; then
  N=$(mktemp -d "$PWD/$out/native-XXXXXX")
  cp "$native/build/tbq.exe" build-win/SDL2.dll "$N/"
  cp "$native/game.sfc" "$N/Tobrakin (USA).sfc"
  ok=1
  (cd "$N" && SDL_AUDIODRIVER=dummy timeout 120 wine ./tbq.exe --verify 2) >"$N/game.txt" 2>&1 || ok=0
  grep -q "^verify OK: 2 frames identical to the interpreter" "$N/game.txt" || ok=0
  grep -Eq "; [1-9][0-9]* instructions recompiled" "$N/game.txt" || ok=0
  grep -q "^executed: 100\.000% recompiled" "$N/game.txt" || ok=0
  # An image that only the fingerprint accepts: refused by the pinned program.
  cp "$native/other.sfc" "$N/Tobrakin (USA).sfc"
  (cd "$N" && SDL_AUDIODRIVER=dummy timeout 120 wine ./tbq.exe --verify 2) >"$N/other.txt" 2>&1 && ok=0
  grep -q "Tobrakin (USA)\.sfc is not the Tobrakin (USA) v1\.0 ROM" "$N/other.txt" || ok=0
  if [ $ok = 1 ]; then
    pass "Windows program built with TBQ_ROM: native code, accepts only that image"
  else
    cat "$N/game.txt" "$N/other.txt"
    fail "Windows program built with TBQ_ROM"
  fi
else
  tail -30 "$native/build.log"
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
  if timeout 300 wine build-win/tests/test_host_winplay.exe --gtest_filter='WinWindow.*' >"$out/small.txt" 2>&1 &&
      grep -q "^\[  PASSED  \] 1 test" "$out/small.txt"; then
    pass "on a 1366x768 screen the game window fits the screen"
  else
    cat "$out/small.txt"
    fail "the game window on a 1366x768 screen"
  fi
fi

echo "test-windows: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
