#!/bin/sh
# The compile launcher of the game's generated code (rc_generate's PROGRESS
# in cmake/recomp.cmake): runs the compile command it is given and, once it
# has succeeded, prints one line of progress, so that the build of the native
# code, which takes minutes, says how far it is:
#
#   native code of the game: 12 of 54 files compiled, 2 min 5 s since they were generated
#
# A file counts as compiled when its object file is newer than it and its
# compile has said its line. Only a file written anew (newer than its object
# file, or without one) has a line: one compiled again with its object file
# newer already (after the compile command or a header changed, say: the
# first build with the game's image compiles every file again, also those the
# generator left as they were) counts as compiled all along and says
# nothing. While a compile with a line runs, a mark beside its object file
# (OBJECT.compiling) keeps it out of the count, and the compiles that end
# together count one after the other (under a lock in the object folder), so
# that each line counts one file more than the one before. The time is
# counted from the newest generated file (the generator writes them all
# within a few seconds).
#
# Usage: compile_progress.sh LABEL COMPILER ARGUMENTS...
label=$1
shift

# The source (after -c) and the object file (after -o) of this compile.
src=""
obj=""
prev=""
for a in "$@"; do
  case $prev in
    -c) src=$a ;;
    -o) obj=$a ;;
  esac
  prev=$a
done
[ -n "$src" ] && [ -n "$obj" ] || exec "$@"
srcdir=$(dirname "$src")
objdir=$(dirname "$obj")
# The object file's ending as the build names it (.o, or .obj for Windows).
ext=${obj#"$objdir/$(basename "$src")"}
# A file compiled again with its object file newer already has no line.
[ "$obj" -nt "$src" ] && exec "$@"

mark="$obj.compiling"
mkdir -p "$objdir" 2>/dev/null
: > "$mark" 2>/dev/null
trap 'rm -f "$mark"' EXIT
trap 'rm -f "$mark"; exit 1' HUP INT TERM
"$@" || exit $?

# The line of this compile, once its mark is gone.
say_progress() {
  rm -f "$mark"
  done=0
  all=0
  newest=0
  for s in "$srcdir"/*.cpp; do
    [ -f "$s" ] || continue
    all=$((all + 1))
    o="$objdir/$(basename "$s")$ext"
    [ "$o" -nt "$s" ] && ! [ -e "$o.compiling" ] && done=$((done + 1))
    t=$(date -r "$s" +%s 2>/dev/null) || t=0
    [ "$t" -gt "$newest" ] && newest=$t
  done
  secs=$(($(date +%s) - newest))
  [ "$secs" -ge 0 ] || secs=0
  if [ "$secs" -ge 60 ]; then
    took="$((secs / 60)) min $((secs % 60)) s"
  else
    took="$secs s"
  fi
  echo "$label: $done of $all files compiled, $took since they were generated"
}

# One compile counts at a time (flock, of util-linux); where there is no
# flock or no lock file can be made, the count is taken as it is.
if command -v flock > /dev/null 2>&1; then
  { flock 9 && say_progress; } 9> "$objdir/compile_progress.lock" 2> /dev/null || say_progress
else
  say_progress
fi
exit 0
