#!/bin/sh
# The compile launcher of the game's generated code (rc_generate's PROGRESS
# in cmake/recomp.cmake): runs the compile command it is given and, once it
# has succeeded, prints one line of progress, so that the build of the native
# code, which takes minutes, says how far it is:
#
#   native code of the game: 12 of 54 files compiled, 2 min 5 s since they were generated
#
# A file counts as compiled when its object file is newer than it; the time
# is counted from the newest generated file (the generator writes them all
# within a few seconds). Nothing is kept between the calls: each compile's
# line counts afresh, so parallel compiles never share a file.
#
# Usage: compile_progress.sh LABEL COMPILER ARGUMENTS...
label=$1
shift
"$@" || exit $?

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
[ -n "$src" ] && [ -n "$obj" ] || exit 0
srcdir=$(dirname "$src")
objdir=$(dirname "$obj")
# The object file's ending as the build names it (.o, or .obj for Windows).
ext=${obj#"$objdir/$(basename "$src")"}

done=0
all=0
newest=0
for s in "$srcdir"/*.cpp; do
  [ -f "$s" ] || continue
  all=$((all + 1))
  [ "$objdir/$(basename "$s")$ext" -nt "$s" ] && done=$((done + 1))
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
exit 0
