#!/bin/sh
# A host and a guest joined over a link that goes silent both ways, as a
# Wi-Fi or a router that drops out does. The host runs in this script's own
# network namespace, the guest in a second one; a third between them bridges
# the two veth pairs, and the link goes silent when the bridge's ports go
# down (both PCs' own ends stay up, so each system goes on sending into the
# silence and waits for acknowledgements that do not come).
#
#   silent_link.sh PROGRAM ROM OUT
#
# PROGRAM is the program built for a test ROM, ROM that ROM, OUT a folder for
# the logs. Set in the environment:
#   MODE   gaps: GAPS silences of 1.075 s, one every 3 s, then the guest
#          leaves; outage: one silence of 6 s, then a second guest calls from
#          the same address (gaps)
#   GAPS   how many silences in the mode gaps (10)
# It prints what both PCs said ("host: online: ...", "guest: online: ...",
# "guest2: online: ...") and "silent: done" at its end.
# Run it with sh (it re-runs itself in a user and network namespace of its
# own): nothing it starts reaches anything outside them.
set -u
if [ "${TBQ_SILENT_NS:-}" != 1 ]; then
  exec env TBQ_SILENT_NS=1 unshare -rn sh "$0" "$@"
fi
[ $# -eq 3 ] || { echo "usage: silent_link.sh PROGRAM ROM OUT"; exit 2; }
PROGRAM=$1 ROM=$2 OUT=$3
MODE=${MODE:-gaps} GAPS=${GAPS:-10}
LIMIT=$((GAPS * 3 + 120))
mkdir -p "$OUT" || exit 2
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none
unset DISPLAY WAYLAND_DISPLAY

keeper= mid= host= guest= guest2=
cleanup() {
  for p in $guest2 $guest $host $mid $keeper; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 3' TERM INT

. "$(dirname "$0")/link_steps.sh"
stop() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

# ---- the link ----
ip link set lo up
unshare -n sleep "$LIMIT" &
keeper=$!
unshare -n sleep "$LIMIT" &
mid=$!
sleep 0.2
inmid() { nsenter -t "$mid" -n "$@"; }
ing() { nsenter -t "$keeper" -n "$@"; }
ip link add vh type veth peer name vm1 && ip link set vm1 netns "$mid" || { echo "silent: no veth pair here"; exit 4; }
inmid sh -c "ip link add vm2 type veth peer name vg && ip link set vg netns $keeper &&
  ip link add br0 type bridge && ip link set dev vm1 master br0 && ip link set dev vm2 master br0 &&
  ip link set br0 up && ip link set vm1 up && ip link set vm2 up" || { echo "silent: no bridge here"; exit 4; }
# Loopback-range addresses on the pair (routed there with route_localnet):
# the host listens on 127.0.0.1, which the guest's namespace reaches over
# the link.
ip addr add 127.1.0.1/24 dev vh && ip link set vh up
sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vh.route_localnet=1
ing sh -c 'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && ip addr add 127.2.0.1/32 dev lo &&
  ip addr add 127.1.0.2/24 dev vg && ip link set vg up && ip route add 127.0.0.1/32 dev vg src 127.1.0.2 &&
  sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vg.route_localnet=1' || exit 4
silence() { inmid sh -c 'ip link set vm1 down && ip link set vm2 down'; }
# Back up, each PC forgets the neighbour it could not reach meanwhile (else a
# new call is refused as having no route for a while).
speak() {
  inmid sh -c 'ip link set vm1 up && ip link set vm2 up'
  ip neigh flush dev vh
  ing ip neigh flush dev vg
}

# ---- the PCs ----
box "$OUT/host" && box "$OUT/guest" && box "$OUT/guest2" || exit 2
(cd "$OUT/host" && exec timeout -k 5 "$LIMIT" ./tbq --hidden-test 100000000 --host 7845) > "$OUT/host.txt" 2>&1 &
host=$!
untilSaid $host "$OUT/host.txt" 'waiting for player 2' 60 || { echo "silent: the host did not start"; exit 4; }
joinFrom() {
  (cd "$OUT/$1" && exec nsenter -t "$keeper" -n timeout -k 5 "$LIMIT" ./tbq --hidden-test 100000000 \
    --join 127.0.0.1:7845) > "$OUT/$1.txt" 2>&1 &
}
joinFrom guest
guest=$!
untilSaid $guest "$OUT/guest.txt" 'online: connected' 60 || { echo "silent: the guest did not join"; exit 4; }
# The frames the host ran by now: the game runs before the link goes silent.
untilSaid $host "$OUT/host.txt" 'online: connected' 10

if [ "$MODE" = outage ]; then
  sleep 2
  silence
  sleep 6
  speak
  untilSaid $host "$OUT/host.txt" 'online: connection lost' 20
  untilSaid $guest "$OUT/guest.txt" 'online: connection lost' 20
  joinFrom guest2
  guest2=$!
  untilSaid $guest2 "$OUT/guest2.txt" 'online: connected\|online: playing offline\|try again in' 60
  stop $guest2
else
  i=0
  while [ $i -lt "$GAPS" ]; do
    sleep 1.925
    silence
    sleep 1.075
    speak
    i=$((i + 1))
  done
  sleep 1
fi
stop $guest
untilSaid $host "$OUT/host.txt" 'online: the link to player 2 ran ' 20
stop $host
for w in host guest guest2; do
  [ -f "$OUT/$w.txt" ] && grep '^online: ' "$OUT/$w.txt" | grep -v 'waiting for player 2$' | sed "s/^/$w: /"
done
echo "silent: done"
