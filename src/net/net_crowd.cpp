// How often each address calls the host.
//
// The host serves NET_CALLERS callers at once during the handshake, and when
// every place is taken a newcomer may take the place of a caller that still
// waits for its HELLO, so that callers that connect and say nothing never
// keep a real player out. But a program that calls again the moment it is
// sent away would then take the place of every caller whose HELLO comes a
// little later (over a slow link, a tenth of a second and more): from a few
// dozen addresses it would churn the places faster than any real player can
// say hello. So the host counts the calls of each address over the last
// NET_CALLS_SPAN_MS or so, and a newcomer takes a place only from a caller
// whose address called as often or more (net_host.cpp, free_place): a player
// that calls at its told times is never displaced by those that call over
// and over.
//
// The table is bounded (NET_CALL_ADDRS). An address that called in neither
// span gives its entry first; else the one that called least, so that those
// that call most are the last to be forgotten.
#include "net_internal.h"

namespace netlink {
namespace {

// Moves the entry's spans on to the one `now` falls in.
void roll(NetCallCount& e, uint32_t now) {
  uint32_t spans = (now - e.window) / NET_CALLS_SPAN_MS;
  if (spans == 0) return;
  e.before = spans == 1 ? e.now_calls : 0;
  e.now_calls = 0;
  e.window += spans * NET_CALLS_SPAN_MS;
}

uint32_t count_of(const NetCallCount& e) { return e.now_calls + e.before; }

NetCallCount* find(Net* n, uint32_t ip, uint32_t now) {
  for (NetCallCount& e : n->calls.addr)
    if (e.ip && e.ip == ip) {
      roll(e, now);
      return &e;
    }
  return nullptr;
}

// The entry an address new to the table takes (see above).
NetCallCount* room_for(Net* n, uint32_t now) {
  NetCallCount* w = &n->calls.addr[0];
  for (NetCallCount& e : n->calls.addr) {
    if (!e.ip) return &e;
    roll(e, now);
    if (count_of(e) < count_of(*w)) w = &e;
  }
  return w;
}

}  // namespace

void call_counted(Net* n, uint32_t ip, uint32_t now) {
  NetCallCount* e = find(n, ip, now);
  if (!e) {
    e = room_for(n, now);
    *e = NetCallCount{ip, now, 0, 0};
  }
  e->now_calls++;
}

uint32_t calls_lately(Net* n, uint32_t ip, uint32_t now) {
  const NetCallCount* e = find(n, ip, now);
  return e ? count_of(*e) : 0;
}

}  // namespace netlink
