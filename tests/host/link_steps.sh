# Steps the link scripts (shaped_link.sh, silent_link.sh) share; sourced,
# with PROGRAM and ROM set.

# `untilSaid PID FILE PATTERN SECONDS`: until FILE has a line matching
# PATTERN, PID has ended, or SECONDS have passed.
untilSaid() {
  ui=0
  until grep -q "$3" "$2" 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || return 1
    ui=$((ui + 1))
    [ $ui -gt $(($4 * 20)) ] && return 1
    sleep 0.05
  done
}
# `box DIR`: a folder with the program and the ROM under the game's name.
box() { mkdir -p "$1" && cp "$PROGRAM" "$1/tbq" && cp "$ROM" "$1/Tobrakin (USA).sfc"; }
