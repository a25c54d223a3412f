// The host's turns for callers told to wait.
//
// When room for a caller opens (the callers' allowance, the account of all
// remote PCs, the end of a partner's link), the first to call would get it,
// and a program that calls every tenth of a second would always come before
// a player who waits the seconds it was told. So every caller the host tells
// to wait gets a turn: the time it was told, and a place in the line. A
// caller that the host could serve is served only when no caller before it
// in the line is due: one whose time has come (or comes within
// NET_TURN_AHEAD_MS, when room came sooner than told) and whom the host
// could serve then, kept for it until NET_TURN_GRACE_MS after its time, or
// one whose caller is in its handshake. Others are told to try again once
// that is over, and keep their places. A call more than NET_TURN_EARLY_MS
// before its time loses the place (to the back of the line), so calling
// over and over never comes first; being sent the game uses the turn (the
// address goes to the back, or, as the partner, leaves the line).
//
// The table is bounded (NET_TURNS). A turn lapses NET_TURN_GRACE_MS after
// its time unless its caller is in its handshake. A newcomer takes a free or
// lapsed place, else the place of one that lost its place by calling early;
// when every place is held by callers that wait as told, it is told its
// wait without a place and is served after them.
#include "net_internal.h"

namespace netlink {
namespace {

bool later(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

// Whether caller i of the handshake is from `ip`, and how long its
// handshake may still last (until the end of its HELLO's time and then of
// its NET_SERVE_MS).
bool in_handshake(const Net* n, uint32_t ip, uint32_t* end) {
  bool any = false;
  for (const NetCaller& c : n->handshake.callers) {
    if (c.sock == NS_INVALID || c.ip != ip) continue;
    uint32_t e = c.phase == CALLER_HELLO ? c.since + NET_HELLO_MS + NET_SERVE_MS : c.served + NET_SERVE_MS;
    if (!any || later(e, *end)) *end = e;
    any = true;
  }
  return any;
}

bool lapsed(const Net* n, const NetTurn& t, uint32_t now) {
  uint32_t end = 0;
  return !t.ip || (!t.served && !later(t.at + NET_TURN_GRACE_MS, now) && !in_handshake(n, t.ip, &end));
}

NetTurn* turn_of(Net* n, uint32_t ip, uint32_t now) {
  for (NetTurn& t : n->turns.turn) {
    if (t.ip && lapsed(n, t, now)) t = NetTurn{};
    if (t.ip == ip && ip) return &t;
  }
  return nullptr;
}

// A place for a newcomer: a free one, else one whose caller lost its place
// by calling early (the one that lost it last), or null.
NetTurn* new_turn(Net* n) {
  NetTurn* spare = nullptr;
  for (NetTurn& t : n->turns.turn) {
    if (!t.ip) return &t;
    if (t.early && !t.served && (!spare || later(t.place, spare->place))) spare = &t;
  }
  return spare;
}

// Until when the turn `t` holds the line for callers behind it, when it
// does (true): its caller is in its handshake, or its time is (nearly) due
// and the host could serve it.
bool holds_line(Net* n, const NetTurn& t, uint32_t now, uint32_t* until) {
  if (in_handshake(n, t.ip, until)) return true;
  if (later(t.at, now + NET_TURN_AHEAD_MS) || !could_serve(n, t.ip, now)) return false;
  *until = t.at + NET_TURN_GRACE_MS;
  return true;
}

}  // namespace

void turn_arrives(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t || t->served || !later(t->at, now + NET_TURN_EARLY_MS)) return;
  t->place = ++n->turns.given;
  t->early = true;
}

uint32_t turn_wait(Net* n, uint32_t ip, uint32_t now) {
  const NetTurn* mine = turn_of(n, ip, now);
  uint32_t wait = 0;
  for (const NetTurn& t : n->turns.turn) {
    uint32_t until = 0;
    if (!t.ip || t.ip == ip || (mine && !later(mine->place, t.place))) continue;
    if (holds_line(n, t, now, &until) && later(until, now) && until - now > wait) wait = until - now;
  }
  return wait;
}

void turn_told(Net* n, uint32_t ip, uint32_t now, uint32_t wait_ms) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t) {
    t = new_turn(n);
    if (!t) return;
    *t = NetTurn{ip, 0, ++n->turns.given, false, false};
  } else if (!later(t->at, now + NET_TURN_EARLY_MS)) {
    t->early = false;  // it came on time
  }
  // The time it was told: the seconds as its goodbye says them.
  t->at = now + (wait_ms + 999) / 1000 * 1000;
}

void turn_served(Net* n, uint32_t ip) {
  if (NetTurn* t = turn_of(n, ip, ns_ticks())) t->served = true;
}

void turn_done(Net* n, uint32_t ip, uint32_t now, bool partner, uint32_t wait_ms) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t || !t->served) {
    if (t && partner) *t = NetTurn{};
    else if (wait_ms) turn_told(n, ip, now, wait_ms);
    return;
  }
  if (partner || !wait_ms) {
    *t = NetTurn{};
    return;
  }
  t->served = false;
  t->early = false;
  t->place = ++n->turns.given;
  turn_told(n, ip, now, wait_ms);
}

}  // namespace netlink
