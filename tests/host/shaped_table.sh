#!/bin/sh
# The long measurement of joins over shaped upstreams, by hand: runs
# shaped_link.sh (beside it) for each case below, PARALLEL at a time (each in
# namespaces of its own, with its own control pair), and prints a table:
# the case, how many fresh joins got in at their first call, the control
# pair's frames a second and the load, and what the guests were told when
# they did not get in.
#
#   shaped_table.sh PROGRAM ROM RELAY OUT [CASE...]
#
# A case is RATE/QUEUE/DELAY/JOINS[/MODE[/CC]] (kbit/s, bytes, ms each way,
# fresh joins; MODE relay or proxy, CC the host's congestion control); the
# default cases are the issue's table. PARALLEL (2) sets how many run at once.
set -u
[ $# -ge 4 ] || { echo "usage: shaped_table.sh PROGRAM ROM RELAY OUT [CASE...]"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
PROGRAM=$1 ROM=$2 RELAY=$3 OUT=$4
shift 4
[ $# -gt 0 ] || set -- 256/32768/80/10 300/32768/80/10 400/32768/80/20 256/65536/80/5 300/16384/80/5 \
  300/65536/80/5 256/8192/80/5 256/32768/100/5 400/65536/100/5 128/32768/80/2 320/32768/80/3/proxy
PARALLEL=${PARALLEL:-2}
mkdir -p "$OUT" || exit 2
n=0
for c in "$@"; do
  n=$((n + 1))
  name=$(echo "$c" | tr '/' '_')
  IFS=/ read -r rate queue delay joins mode cc <<EOF
$c
EOF
  RATE=$rate QUEUE=$queue DELAY=$delay JOINS=$joins MODE=${mode:-relay} CC=${cc:-} \
    sh "$here/shaped_link.sh" "$PROGRAM" "$ROM" "$RELAY" "$OUT/$name" > "$OUT/$name.txt" 2>&1 &
  [ $((n % PARALLEL)) -eq 0 ] && wait
done
wait
echo "| upstream | queue | each way | mode | joined at the first call | control pair, load | told when not |"
echo "|---|---|---|---|---|---|---|"
for c in "$@"; do
  name=$(echo "$c" | tr '/' '_')
  f="$OUT/$name.txt"
  head=$(head -1 "$f")
  sum=$(grep '^summary: ' "$f")
  joined=$(echo "$sum" | sed -n 's/^summary: \([0-9]* of [0-9]*\) joined at the first call.*/\1/p')
  control=$(echo "$sum" | sed -n 's/.*(\([0-9.]* frames a second\)); load \(.*\)/\1, \2/p')
  mode=$(echo "$head" | sed -n 's/.*each way (\([^)]*\)).*/\1/p')
  # What the guests that did not get in were told, the most said first.
  told=$(awk '/^join /{out = $0 !~ /: joined/} out && /^  guest: online: /' "$f" |
    grep -v 'connecting to\|lockstep frames\|playing offline\|stopped waiting' | sed 's/^  guest: online: //' |
    sed 's/[0-9][0-9.]*/N/g' | cut -c1-100 | sort | uniq -c | sort -rn | head -2 |
    sed 's/^ *\([0-9]*\) /\1x "/; s/$/"/' | tr '\n' ' ')
  offline=$(awk '/^join /{out = $0 !~ /: joined/} out && /^  guest: online: playing offline/' "$f" | wc -l)
  [ "$offline" -gt 0 ] && told="$told(then offline $offline times)"
  IFS=/ read -r rate queue delay joins rest <<EOF
$c
EOF
  echo "| $rate kbit/s | $((queue / 1024)) KB | $delay ms | $mode | ${joined:-?} | ${control:-?} | ${told:--} |"
done
