#!/bin/sh
# Fresh joins over a home router's upstream as the kernel shapes it, beside a
# control pair. The host runs in this script's own network namespace, the
# guest in a second one; veth pairs join them, and the link is shaped by a
# token bucket with a tail-drop queue (tc tbf), as a router's upstream is.
# The kernel here has no netem: a program of the test's own carries the
# frames late (or, in the other modes, a relay the bytes; see MODE). Each
# join is a new host and a new guest, each in a folder of its own; the
# control pair plays over the loopback all the while, so that its frames a
# second say what the machine's load did.
#
#   shaped_link.sh PROGRAM ROM RELAY OUT
#
# PROGRAM is the program built for a test ROM, ROM that ROM, RELAY the
# tbq_delay_relay tool, OUT a folder for the logs. Set in the environment:
#   RATE      the upstream in kbit/s (256)
#   QUEUE     the router's queue in bytes (32768)
#   DELAY     ms each way (80)
#   JOINS     how many fresh joins (3)
#   PLAY      seconds each joined pair plays (3)
#   PATIENCE  seconds a join may take before it counts as not joined (30)
#   MODE      path: the delay on the path itself, frames carried late by a
#             namespace between the two, the router's queue there too;
#             relay: a relay in the guest's namespace delays the bytes (the
#             host's connection then ends at the relay, a moment away);
#             proxy: a relay on the host's side of the link that takes all
#             it is sent at once, as a proxy or a link's accelerator does
#             (path)
#   CC        the host's TCP congestion control, one a namespace may set
#             (reno, or one the system allows; the system's own when unset)
#   TRACE     1: the host's connection as the kernel sees it (ss -ti),
#             every 0.1 s of each join, in OUT/jN/ss.txt (0)
#   SECOND    ms after each guest calls, a second guest from another address of
#             the guest's namespace (127.1.0.3, through a relay there that
#             adds no delay) joins the same host; its lines are printed as
#             "second:" (none when unset; mode "path" only)
#   STOP      AT/MS: AT ms after each guest calls, the upstream carries
#             8 kbit/s for MS ms, then RATE again: a near-stop, as when
#             another program on the host's PC fills its upstream a while
#             (none when unset)
# It prints a line for each join, what both PCs said, and a summary:
#   "summary: 3 of 3 joined at the first call, 0 later, 0 not; ..."
# Run it with sh (it re-runs itself in a user and network namespace of its
# own): nothing it starts reaches anything outside them.
set -u
if [ "${TBQ_SHAPED_NS:-}" != 1 ]; then
  exec env TBQ_SHAPED_NS=1 unshare -rn sh "$0" "$@"
fi
[ $# -eq 4 ] || { echo "usage: shaped_link.sh PROGRAM ROM RELAY OUT"; exit 2; }
PROGRAM=$1 ROM=$2 RELAY=$3 OUT=$4
RATE=${RATE:-256} QUEUE=${QUEUE:-32768} DELAY=${DELAY:-80} JOINS=${JOINS:-3}
PLAY=${PLAY:-3} PATIENCE=${PATIENCE:-30} MODE=${MODE:-path} TRACE=${TRACE:-0} SECOND=${SECOND:-} STOP=${STOP:-}
LIMIT=$((JOINS * (PATIENCE + PLAY + 90) + 120))
mkdir -p "$OUT" || exit 2
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none
unset DISPLAY WAYLAND_DISPLAY

keeper= mid= relay= relay2= chost= cguest= stopper=
cleanup() {
  for p in $stopper $cguest $chost $relay2 $relay $mid $keeper; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 3' TERM INT

. "$(dirname "$0")/link_steps.sh"
# `start DIR LOG ARGS...`: the program of DIR, bounded, in the background.
start() {
  sd=$1 slog=$2
  shift 2
  (cd "$sd" && exec timeout -k 5 "$LIMIT" ./tbq --hidden-test 100000000 "$@") > "$slog" 2>&1 &
}
# `stop PID`: ends a program as a player does, and waits for it.
stop() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
now() { date +%s%N | cut -c1-13; }

# ---- the link ----
ip link set lo up
sysctl -qw net.ipv4.tcp_no_metrics_save=1  # no join learns from the one before
if [ -n "${CC:-}" ]; then sysctl -qw net.ipv4.tcp_congestion_control="$CC" || exit 4; fi
CC=$(cat /proc/sys/net/ipv4/tcp_congestion_control)
unshare -n sleep "$LIMIT" &
keeper=$!
ing() { nsenter -t "$keeper" -n "$@"; }
sleep 0.2
# In the mode "path" a third namespace between them carries the frames,
# DELAY ms late each way (tbq_delay_relay --bridge): the guest's own system
# acknowledges what it takes, and the host's connection has the link's round
# trip. In the other modes one pair joins the host's and the guest's.
if [ "$MODE" = path ]; then
  unshare -n sleep "$LIMIT" &
  mid=$!
  sleep 0.2
  ip link add vh type veth peer name vm1 && ip link set vm1 netns "$mid" || { echo "shaped: no veth pair here"; exit 4; }
  nsenter -t "$mid" -n sh -c "ip link add vm2 type veth peer name vg && ip link set vg netns $keeper &&
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set vm1 up && ip link set vm2 up" || exit 4
else
  ip link add vh type veth peer name vg && ip link set vg netns "$keeper" || { echo "shaped: no veth pair here"; exit 4; }
fi
# Loopback-range addresses on the pair (routed there with route_localnet),
# so that the link is the test's alone: the host listens on 127.0.0.1 (a
# test's program keeps to the loopback range), which the guest's namespace
# reaches over the pair; its own loopback answers at 127.2.0.1.
ip addr add 127.1.0.1/24 dev vh && ip link set vh up
sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vh.route_localnet=1
ing sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && ip addr add 127.2.0.1/32 dev lo &&
  ip addr add 127.1.0.2/24 dev vg && ip link set vg up && ip route add 127.0.0.1/32 dev vg src 127.1.0.2 &&
  sysctl -qw net.ipv4.tcp_no_metrics_save=1 net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vg.route_localnet=1' ||
  exit 4
# The router's upstream: in the mode "path" on the far side of the namespace
# between (the host's own system then sends as to a router on its LAN, and
# its queue is the router's alone), else on the host's end of the pair.
# `shape add|change KBIT`: the upstream's rate.
shape() {
  if [ "$MODE" = path ]; then nsenter -t "$mid" -n tc qdisc "$1" dev vm2 root tbf rate "${2}kbit" burst 3000 limit "$QUEUE"
  else tc qdisc "$1" dev vh root tbf rate "${2}kbit" burst 3000 limit "$QUEUE"; fi
}
shape add "$RATE" || { echo "shaped: no tc tbf here"; exit 4; }

if [ "$MODE" = path ]; then
  nsenter -t "$mid" -n "$RELAY" --bridge vm1 vm2 "$DELAY" "$LIMIT" > "$OUT/relay.txt" 2>&1 &
  relay=$!
  GUEST_TO=127.0.0.1:7845
elif [ "$MODE" = proxy ]; then
  "$RELAY" 127.1.0.1:7900 127.0.0.1:7845 "$DELAY" 0 "$LIMIT" > "$OUT/relay.txt" 2>&1 &
  relay=$!
  GUEST_TO=127.1.0.1:7900
else
  nsenter -t "$keeper" -n "$RELAY" 127.2.0.1:7900 127.0.0.1:7845 "$DELAY" 65536 "$LIMIT" > "$OUT/relay.txt" 2>&1 &
  relay=$!
  GUEST_TO=127.2.0.1:7900
fi
untilSaid $relay "$OUT/relay.txt" 'relay: ' 10 || { echo "shaped: the relay did not start"; exit 4; }
if [ -n "$SECOND" ]; then
  ing ip addr add 127.1.0.3/24 dev vg || exit 4
  nsenter -t "$keeper" -n "$RELAY" 127.2.0.1:7901 127.0.0.1:7845 0 65536 "$LIMIT" 127.1.0.3 > "$OUT/relay2.txt" 2>&1 &
  relay2=$!
  untilSaid $relay2 "$OUT/relay2.txt" 'relay: ' 10 || { echo "shaped: the second relay did not start"; exit 4; }
fi

# ---- the control pair, over the loopback ----
box "$OUT/chost" && box "$OUT/cguest" || exit 2
start "$OUT/chost" "$OUT/chost.txt" --host 7846
chost=$!
untilSaid $chost "$OUT/chost.txt" 'waiting for player 2' 60 || { echo "shaped: the control host did not start"; exit 4; }
start "$OUT/cguest" "$OUT/cguest.txt" --join 127.0.0.1:7846
cguest=$!
untilSaid $cguest "$OUT/cguest.txt" 'online: connected' 60 || { echo "shaped: the control pair did not join"; exit 4; }

echo "shaped: ${RATE} kbit/s, a queue of ${QUEUE} bytes, ${DELAY} ms each way ($MODE, $CC), $JOINS fresh joins;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
first=0 later=0 not=0
for i in $(seq 1 "$JOINS"); do
  d="$OUT/j$i"
  box "$d/host" && box "$d/guest" || exit 2
  start "$d/host" "$d/host.txt" --host 7845
  host=$!
  untilSaid $host "$d/host.txt" 'waiting for player 2' 60 || { echo "shaped: host $i did not start"; exit 4; }
  t0=$(now)
  (cd "$d/guest" && exec nsenter -t "$keeper" -n timeout -k 5 "$LIMIT" ./tbq --hidden-test 100000000 \
    --join "$GUEST_TO") > "$d/guest.txt" 2>&1 &
  guest=$!
  second=
  if [ -n "$SECOND" ]; then
    box "$d/second" || exit 2
    # The second caller comes SECOND ms after the first one calls, however
    # long the first program took to start.
    untilSaid $guest "$d/guest.txt" 'online: connecting to' "$PATIENCE"
    sleep "$(awk "BEGIN { print $SECOND / 1000 }")"
    (cd "$d/second" && exec nsenter -t "$keeper" -n timeout -k 5 "$LIMIT" ./tbq --hidden-test 100000000 \
      --join 127.2.0.1:7901) > "$d/second.txt" 2>&1 &
    second=$!
  fi
  if [ -n "$STOP" ]; then
    (untilSaid $guest "$d/guest.txt" 'online: connecting to' "$PATIENCE" &&
      sleep "$(awk "BEGIN { split(\"$STOP\", s, \"/\"); print s[1] / 1000 }")" && shape change 8 &&
      echo "near-stop from $(now)" &&
      sleep "$(awk "BEGIN { split(\"$STOP\", s, \"/\"); print s[2] / 1000 }")" && shape change "$RATE" &&
      echo "near-stop to $(now)") > "$d/stop.txt" 2>&1 &
    stopper=$!
  fi
  tracer=
  if [ "$TRACE" = 1 ]; then
    (while kill -0 $guest 2>/dev/null; do
      echo "t $(now)"
      ss -tinH state established '( sport = :7845 )'
      sleep 0.1
    done) > "$d/ss.txt" 2>&1 &
    tracer=$!
  fi
  untilSaid $guest "$d/guest.txt" 'online: connected\|online: playing offline' "$PATIENCE"
  secs=$(( ($(now) - t0) / 100 ))
  calls=$(grep -c 'online: connecting to' "$d/guest.txt")
  if grep -q 'online: connected' "$d/guest.txt"; then
    sleep "$PLAY"
    if [ "$calls" -le 1 ]; then first=$((first + 1)); how="joined at the first call"
    else later=$((later + 1)); how="joined at call $calls"; fi
  else
    not=$((not + 1))
    how="not joined ($calls calls)"
    grep -q 'online: playing offline' "$d/guest.txt" && how="played offline ($calls calls)"
  fi
  if [ -n "$second" ]; then
    untilSaid $second "$d/second.txt" 'online: connected\|online: playing offline\|online: the host' "$PATIENCE"
    stop $second
  fi
  stop $guest
  [ -n "$tracer" ] && stop $tracer
  if [ -n "$stopper" ]; then
    stop $stopper
    stopper=
    shape change "$RATE"
  fi
  untilSaid $host "$d/host.txt" 'online: the link to player 2 ran \|online: dropped\|online: the caller' 5
  stop $host
  echo "join $i: $how after $((secs / 10)).$((secs % 10)) s"
  [ -n "$STOP" ] && awk -v t0="$t0" '/^near-stop / { printf "  near-stop: %s %.1f s after the call\n", $2, ($3 - t0) / 1000 }' \
    "$d/stop.txt"
  grep '^online: ' "$d/guest.txt" | grep -v '^online: connecting to' | sed 's/^/  guest: /'
  [ -n "$second" ] && grep '^online: ' "$d/second.txt" | grep -v '^online: connecting to' | sed 's/^/  second: /'
  grep '^online: ' "$d/host.txt" | grep -v 'waiting for player 2\|^online: hosting' | sed 's/^/  host: /'
done

stop $cguest
untilSaid $chost "$OUT/chost.txt" 'online: the link to player 2 ran ' 30
stop $chost
control=$(grep -o 'online: the link to player 2 ran [0-9]* frames in [0-9.]* s ([0-9.]* frames a second)' \
  "$OUT/chost.txt" | sed 's/online: the link to player 2 ran //')
echo "summary: $first of $JOINS joined at the first call, $later later, $not not;" \
  "the control pair ran ${control:-no frames (it did not say)}; load $(cut -d' ' -f1-3 /proc/loadavg)"
