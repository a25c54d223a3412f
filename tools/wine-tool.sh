#!/bin/sh
# Runs one of the build's own tools (the code generator, the tracer) under
# wine for the Windows build:  wine-tool.sh WINE TOOL.exe ARGS...
#
# A tool of ours that fails says why. Under wine with many processes started
# at once, now and then a tool ends at once with a failure and no output at
# all: wine did not start it. Such a run is tried once more (the tools write
# their files anew each time); any run that said something, or succeeded,
# stands as it ended.
wine=$1
shift
out=$(mktemp) || exit 1
err=$(mktemp) || { rm -f "$out"; exit 1; }
try=1
while :; do
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
  cat "$out"
  cat "$err" >&2
  if [ $rc -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ $try -eq 2 ]; then
    break
  fi
  echo "wine-tool: $(basename "$1") ended with code $rc and said nothing (wine did not start it); running it once more"
  try=2
done
rm -f "$out" "$err"
exit $rc
