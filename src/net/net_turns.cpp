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
// one whose caller came for its turn and is in its handshake, or one told to
// wait for the room in the callers' allowance its link needs to take the
// game (turn_needs), from the moment it is told. Others are told to try
// again once that is over, and keep their places. Rooms are promised one
// after another, in the order they are heard of (heard), whatever the
// places, so a room promised later holds no caller promised room before it
// (stands_before), and a caller sent the game on its room has used it: it
// is promised none anew unless it is named anew (turn_done). A caller
// told to wait for room of its own is told a time after every room
// promised before its own, when the allowance has room for all
// (turn_promised), and a turn ahead of it that names no room is counted the
// room a caller is served with at its time, and that caller holds no more
// than the promise leaves it (turn_room_kept: sent away for it, it is owed
// room behind it; cut for room, it keeps its place and is promised room
// after those before). A room promised to a caller cut without a word is
// heard of only when that caller calls again (it does at once, to learn
// why): until then it counts for nobody, and unheard for NET_TURN_HEARD_MS
// it is dropped, so that callers that are cut and never call again hold no
// room idle. The line decides who is served when room is free, and a room
// promised is not free: any caller not served on a promise of its own,
// wherever its place, may hold the game only for what the promises leave
// (turn_room_kept), and one sent away for them is owed the next room
// behind every promise made so far (turn_owes), which a caller behind it
// promised room later leaves it. A call more than NET_TURN_EARLY_MS before
// its time loses the place (to the back of the line), and such a caller is served no sooner than its
// time, which its early calls leave as it was: room that comes sooner than
// told is not for one that calls over and over, so calling over and over
// never comes first; being sent the game uses the turn (the address goes to
// the back, or, as the partner, leaves the line), but for one served on a
// turn that names no room and cut for room: it keeps its place for the room
// it is promised, so that a slow player is not sent behind callers that
// came after it (one cut for room with no place takes for it, then or
// later, the place it would have kept).
//
// A turn belongs to the one caller that came for it on time, its HELLO
// begun (a connection is no caller before that: a host search sends its
// question instead, and takes, moves or uses no turn): it holds the line
// while the rest of that caller's HELLO may still come (NET_HELLO_MS from
// its accept) and while it is sent the game, for as long as the host lets it
// take the game (past NET_SERVE_MS while it takes it at a steady rate, and
// NET_PROVE_MS once it has it all, within the callers' NET_HOLD_MS), so
// that nobody behind it is served alongside it and plays first; it ends
// with its handshake unless it was told to wait again. Other connections
// from the address make no claim on it, so an address that calls at its
// time and then keeps silent connections open holds nobody back beyond its
// one caller's 5 s.
//
// The table is bounded (NET_TURNS). A turn lapses NET_TURN_GRACE_MS after
// its time unless its caller is in its handshake. A newcomer takes a free or
// lapsed place, else the place of one that lost its place by calling early,
// else the place of an address that was being served or had used a turn
// lately (within NET_COOL_MS: sent the game, or come for its turn and gone
// without it) when it took it (one promised or owed no room first; for a
// room kept after a cut for room, or a place owed after a cut for
// another's promise, before the serve that was cut), so that
// addresses that play, or call at their times and say nothing, and take
// their places back never keep every place from callers that waited before
// them; when every place is held by callers that wait as told and were not
// served lately, it is told its wait without a place and is served when
// none of them holds the line (their times are due, or they wait for room
// of their own).
#include <algorithm>

#include "net_internal.h"

namespace netlink {
namespace {

bool later(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

// The caller that came for the turn `t`, while it is in its handshake, or
// null.
const NetCaller* claimer(const Net* n, const NetTurn& t) {
  if (t.caller <= 0 || t.caller > NET_CALLERS) return nullptr;
  const NetCaller& c = n->handshake.callers[t.caller - 1];
  if (c.sock == NS_INVALID || c.ip != t.ip || c.number != t.caller_number) return nullptr;
  return &c;
}

// Until when the caller that came for the turn `t` may still hold the line
// at `now`; false when none is in its handshake. Until its HELLO's time;
// once it is sent the game, until it is done with it as the host judges a
// caller that takes the game (keeps_taking, net_transfer_judge.cpp): NET_SERVE_MS
// from its HELLO, or NET_PROVE_MS from when it had the whole game when that
// is later; past its NET_SERVE_MS, one that still takes the game (at a
// steady rate, or judged in this pass) for as long as it may go on, which
// is while the callers' allowance lasts. Never beyond the room left in that
// allowance (hold_room): when it is spent, every caller being sent the game
// goes.
bool claim_until(Net* n, const NetTurn& t, uint32_t now, uint32_t* end) {
  const NetCaller* c = claimer(n, t);
  if (!c) return false;
  if (c->phase == CALLER_HELLO) {
    *end = c->since + NET_HELLO_MS;
    return true;
  }
  uint32_t last = now + hold_room(n, now);
  uint32_t until = c->served + NET_SERVE_MS;
  if (c->taken_all) {
    if (later(c->taken_all + NET_PROVE_MS, until)) until = c->taken_all + NET_PROVE_MS;
  } else if (!later(until, now)) {
    until = last;
  }
  *end = later(until, last) ? last : until;
  return true;
}

// The last time the turn's caller may have been told to call at.
uint32_t last_call(const NetTurn& t) { return t.also && later(t.also, t.call) ? t.also : t.call; }

// Whether a call at `now` comes on time for the turn: no more than
// NET_TURN_EARLY_MS before the time its caller was told.
bool on_time(const NetTurn& t, uint32_t now) { return !later(t.call, now + NET_TURN_EARLY_MS); }

// Whether the turn's caller came early (turn_arrives), and its time, which
// that call left as it was, has not come yet.
bool came_early(const NetTurn& t, uint32_t now) { return t.early && !on_time(t, now); }

// Whether a call at `now` comes at the time told to the last early call of
// the turn's address (NetTurn::also), as a call on time for it would.
bool told_then(const NetTurn& t, uint32_t now) {
  return t.also && !later(t.also, now + NET_TURN_EARLY_MS) && !later(now, t.also + NET_TURN_GRACE_MS);
}

// Whether the turn's room was promised when its caller was cut without a
// word and that caller has not called since: the promise counts in nobody's
// reckoning, for a caller that never calls again would leave that room idle.
bool unheard(const NetTurn& t) { return t.need && t.unheard; }

// A turn is over when its time and grace have passed with nobody come for
// it, when the caller that came for it went without being sent the game or
// told to wait, or when its promise went unheard for NET_TURN_HEARD_MS.
bool lapsed(const Net* n, const NetTurn& t, uint32_t now) {
  if (!t.ip) return true;
  if (unheard(t)) return !later(t.unheard_at + NET_TURN_HEARD_MS, now);
  if (t.served) return false;
  if (t.caller) return !claimer(n, t);
  return !later(last_call(t) + NET_TURN_GRACE_MS, now);
}

void note_served(Net* n, uint32_t ip, uint32_t now);

// The room the turn names or is owed is heard of now: it is promised after
// every room heard of before it (needs_ahead).
void heard(Net* n, NetTurn* t) {
  t->unheard = false;
  t->promised = ++n->turns.given;
}

NetTurn* turn_of(Net* n, uint32_t ip, uint32_t now) {
  for (NetTurn& t : n->turns.turn) {
    if (t.ip && lapsed(n, t, now)) {
      // A caller that came for its turn and went without being sent the
      // game or told to wait (it said nothing, or not what it should) used
      // the turn as one sent the game does: the place its address takes
      // next is one a newcomer may take, so that addresses that call at
      // their times and say nothing never keep every place.
      if (t.caller && !t.served) note_served(n, t.ip, now);
      t = NetTurn{};
    }
    if (t.ip == ip && ip) return &t;
  }
  return nullptr;
}

// Whether the address is being served (the partner, or a caller being sent
// the game) or used a turn (was sent the game, or came for its turn and
// went) in the last NET_COOL_MS.
bool served_lately(const Net* n, uint32_t ip, uint32_t now) {
  if (n->partner.ip == ip && n->state == NET_PLAYING) return true;
  for (const NetCaller& c : n->handshake.callers)
    if (c.sock != NS_INVALID && c.ip == ip && c.phase != CALLER_HELLO) return true;
  for (const NetServedLately& s : n->turns.lately)
    if (s.ip == ip && now - s.at < NET_COOL_MS) return true;
  return false;
}

// Whether the entry keeps a room for its address (turn_needs) still.
bool keeps_room(const NetServedLately& s, uint32_t now) { return s.ip && s.need && later(s.until, now); }

// The address's entry among those served lately (one at most), or null.
NetServedLately* entry_of(Net* n, uint32_t ip) {
  for (NetServedLately& s : n->turns.lately)
    if (s.ip == ip && ip) return &s;
  return nullptr;
}

// The room kept for the address while it has no place in the line: its
// entry among those served lately, while the room lasts; or null.
NetServedLately* room_of(Net* n, uint32_t ip, uint32_t now) {
  NetServedLately* s = entry_of(n, ip);
  return s && keeps_room(*s, now) ? s : nullptr;
}

// An entry's claim to stay in the table: none (free), an address served
// lately, one that keeps a room.
int keeps(const NetServedLately& s, uint32_t now) { return !s.ip ? 0 : keeps_room(s, now) ? 2 : 1; }

void note_served(Net* n, uint32_t ip, uint32_t now) {
  // Its own entry, else the one with the least claim, the oldest of those.
  NetServedLately* w = &n->turns.lately[0];
  for (NetServedLately& s : n->turns.lately) {
    if (s.ip == ip) {
      w = &s;
      break;
    }
    int a = keeps(s, now), b = keeps(*w, now);
    if (a < b || (a == b && now - s.at > now - w->at)) w = &s;
  }
  // A serve for a room kept without a place is its second, as one on a
  // kept place is.
  bool again = w->ip == ip && (now - w->at < NET_COOL_MS || keeps_room(*w, now));
  *w = NetServedLately{ip, now, 0, 0, 0, again};
}

// The place with the greatest number among those for which `spare` holds.
template <typename F>
NetTurn* last_of(Net* n, F spare) {
  NetTurn* best = nullptr;
  for (NetTurn& t : n->turns.turn)
    if (spare(t) && (!best || later(t.place, best->place))) best = &t;
  return best;
}

// A place for a newcomer: a free one, else one whose caller lost its place
// by calling early (the one that lost it last), else one taken by an
// address served lately (the one taken last), one promised or owed no room
// first: a promise taken without a word would send its caller, calling at
// its time, to the back behind the one that took it. Or null.
NetTurn* new_turn(Net* n) {
  for (NetTurn& t : n->turns.turn)
    if (!t.ip) return &t;
  if (NetTurn* t = last_of(n, [](const NetTurn& t) { return t.early && !t.served && !t.caller; })) return t;
  if (NetTurn* t = last_of(n, [](const NetTurn& t) { return t.again && !t.need && !t.served && !t.caller; }))
    return t;
  return last_of(n, [](const NetTurn& t) { return t.again && !t.served && !t.caller; });
}

// Until when the turn `t` holds the line for callers behind it, when it
// does (true): its caller is in its handshake, or its time is (nearly) due
// and the host could serve it.
bool holds_line(Net* n, const NetTurn& t, uint32_t now, uint32_t* until) {
  if (t.caller) return claim_until(n, t, now, until);
  if (unheard(t)) return false;
  // One told to wait for the room its link needs keeps that room from the
  // moment it is told: a caller served before its time would spend it.
  bool due = t.need ? !t.served : !later(t.at, now + NET_TURN_AHEAD_MS);
  if (!due || !could_serve(n, t.ip, now)) return false;
  // One that waits for room holds it for as long as its link needs once it
  // came.
  *until = t.at + NET_TURN_GRACE_MS + t.need;
  return true;
}

}  // namespace

void turn_arrives(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (t && unheard(*t)) heard(n, t);  // its caller still wants its room
  if (t && t->cut) {
    t->cut = false;
    return;
  }
  if (!t || t->served || t->caller) return;
  // One that comes on time waits as told again, at the place it has; one
  // that comes at a time told to an early call of its address (sooner than
  // the turn's) keeps its place too, and still waits for the turn's time.
  t->early = !on_time(*t, now);
  if (t->early && !told_then(*t, now)) t->place = ++n->turns.given;
}

void turn_calls(Net* n, uint32_t ip, int slot, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t || t->served || t->caller || !on_time(*t, now)) return;
  t->caller = slot + 1;
  t->caller_number = n->handshake.callers[slot].number;
}

namespace {

// Whether the turn `t` stands before the address `ip` (its turn `mine`, or
// null) in the line at `now`: another address's, ahead of its place, not
// lapsed; and, when `mine` holds a promise heard of, not promised room
// after it: rooms come in the order they were promised, so a later one
// lies after this caller's room and holds none of it.
bool stands_before(const Net* n, const NetTurn& t, const NetTurn* mine, uint32_t ip, uint32_t now) {
  if (!t.ip || t.ip == ip || lapsed(n, t, now)) return false;
  if (!mine) return true;
  if (!later(mine->place, t.place)) return false;
  return !(mine->need && !unheard(*mine) && t.need && later(t.promised, mine->promised));
}

}  // namespace

uint32_t until_line_clears(Net* n, uint32_t ip, uint32_t now, bool* own) {
  const NetTurn* mine = turn_of(n, ip, now);
  // One that came early is served no sooner than its time: room that comes
  // sooner than told is not for one that calls over and over.
  const uint32_t own_wait = mine && came_early(*mine, now) ? mine->call - now : 0;
  uint32_t wait = own_wait;
  for (const NetTurn& t : n->turns.turn) {
    uint32_t until = 0;
    if (!stands_before(n, t, mine, ip, now)) continue;
    if (holds_line(n, t, now, &until) && later(until, now) && until - now > wait) wait = until - now;
  }
  if (own) *own = own_wait && wait == own_wait;
  return wait;
}

namespace {

// A new place at the back of the line for the address, with its time now;
// null when no place can be had (see new_turn).
NetTurn* new_place(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = new_turn(n);
  if (!t) return nullptr;
  *t = NetTurn{};
  t->ip = ip;
  t->at = t->call = now;
  t->place = ++n->turns.given;
  t->again = served_lately(n, ip, now);
  // Cut for room when it had no place (named before this place is taken,
  // cut_for_room), it waits for that room here, in the place it would have
  // kept (turn_keeps_place_for_room): for a caller served at once on its
  // first call, one no newcomer takes.
  if (NetServedLately* s = room_of(n, ip, now)) {
    t->need = s->need;
    t->kbit = s->kbit;
    heard(n, t);
    t->again = s->again;
    s->need = s->kbit = 0;
  }
  return t;
}

}  // namespace

void turn_told(Net* n, uint32_t ip, uint32_t now, uint32_t wait_ms) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t) {
    t = new_place(n, ip, now);
    if (!t) return;
  } else if (on_time(*t, now)) {
    t->early = false;  // it came on time
  } else if (t->early) {
    // A call that came early may be another PC behind the address of the
    // joining program that was told the turn's time: that time stands, and
    // the turn is kept until the one told now too.
    t->also = now + secs_up(wait_ms) * 1000;
    return;
  }
  t->caller = 0;  // told to wait, its caller goes: the turn waits for the next
  // The time it was told: the seconds as its goodbye says them. A time told
  // to an early call of the address (another PC behind it, which may have
  // been told the turn's time itself) stands until its grace is over: that
  // PC calls then, and keeps its place.
  t->at = t->call = now + secs_up(wait_ms) * 1000;
  if (!later(t->also + NET_TURN_GRACE_MS, now)) t->also = 0;
}

void turn_reaches(Net* n, uint32_t ip, uint32_t now, uint32_t whole_ms) {
  NetTurn* t = turn_of(n, ip, now);
  uint32_t at = now + secs_up(whole_ms) * 1000;
  if (t && came_early(*t, now)) return;  // the turn's time stands (turn_told)
  if (t && later(at, t->call)) t->at = at;
}

void turn_served(Net* n, uint32_t ip, uint32_t now) {
  note_served(n, ip, now);
  if (NetTurn* t = turn_of(n, ip, now)) t->served = true;
}

void turn_done(Net* n, uint32_t ip, uint32_t now, bool partner, uint32_t wait_ms) {
  if (partner) note_served(n, ip, now);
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
  // Sent the game on its promised room, it used that room: told to wait
  // for anything but a room named anew now (turn_needs, turn_owes), its
  // next time is no promise.
  if (!t->cut) {
    t->need = t->kbit = 0;
    t->owed = false;
  }
  t->served = false;
  t->early = false;
  t->again = true;  // it was served on this turn
  t->place = ++n->turns.given;
  turn_told(n, ip, now, wait_ms);
}

bool turn_keeps_place_for_room(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t || !t->served || t->need) return false;
  t->served = false;
  t->early = false;
  t->caller = 0;  // its caller is gone: the turn waits for the next
  t->at = t->call = now;  // until it is told its time (turn_told)
  t->also = 0;
  return true;
}

void turn_needs(Net* n, uint32_t ip, uint32_t now, uint32_t need_ms, uint32_t kbit) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t) {
    // No place to name it: the address's entry among those served lately
    // (made when it was sent the game) keeps it for as long as the longest
    // wait it can be told and its grace.
    if (NetServedLately* s = entry_of(n, ip)) {
      s->need = need_ms;
      s->kbit = kbit;
      s->until = now + NET_LONGEST_WAIT_MS + NET_TURN_GRACE_MS;
    }
    return;
  }
  t->need = need_ms;
  t->kbit = kbit;
  t->owed = false;
  t->cut = true;
  heard(n, t);  // until it is cut without a word (turn_cut)
}

void turn_owes(Net* n, uint32_t ip, uint32_t now, uint32_t need_ms) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t && !(t = new_place(n, ip, now))) return;
  t->place = ++n->turns.given;
  t->early = false;
  t->need = need_ms;
  t->kbit = 0;
  t->owed = true;
  t->cut = true;
  heard(n, t);
}

void turn_sent_away(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t) return;
  // The entry its serve made says whether it had used a turn before.
  if (const NetServedLately* s = entry_of(n, ip)) t->again = s->again;
}

bool turn_holds_promise(Net* n, uint32_t ip, uint32_t now) {
  const NetTurn* t = turn_of(n, ip, now);
  if (!t || !t->need) return false;
  if (!t->served) return true;
  // Later promises count its room from its time to its grace and need
  // after it (needs_ahead): one that came early holds it no longer than
  // its grace and need from when it was sent the game.
  uint32_t from = t->at;
  if (const NetCaller* c = claimer(n, *t))
    if (later(from, c->served)) from = c->served;
  return !later(now, from + NET_TURN_GRACE_MS + t->need);
}

bool turn_moved_later(Net* n, uint32_t ip, uint32_t now) {
  const NetTurn* t = turn_of(n, ip, now);
  return t && came_early(*t, now) && told_then(*t, now);
}

uint32_t turn_owed(Net* n, uint32_t ip, uint32_t now) {
  const NetTurn* t = turn_of(n, ip, now);
  return t && t->owed ? t->need : 0;
}

namespace {

// The room promised to every other turn that waits for room of its own,
// wherever its place, as it falls in the
// NET_HOLD_SPAN_MS before `from` ms from now, and the room counted for
// each turn ahead of `mine` (the address `ip`'s turn, null: it has none)
// that names none (kServeRoomMs from its time to a second past the end of
// its grace: such a caller, served at its told time, holds that, and no
// more than the promises leave it, turn_room_kept);
// `except`'s turn is left out, and so is a promise not heard of since it
// was made (unheard). `after` gets when the last room promised before
// `mine`'s (every one when it holds none) may be done with it (ms from
// now): rooms are promised one after another, so no two overlap.
// Whether the turn `t`, another address's than `ip`'s, waits (not being
// served on it) and counts in `ip`'s reckoning: it has not lapsed, and a
// promise it holds was heard of.
bool counts_for(const Net* n, const NetTurn& t, uint32_t ip, uint32_t now) {
  return t.ip && t.ip != ip && !t.served && !unheard(t) && !lapsed(n, t, now);
}

int64_t needs_ahead(Net* n, uint32_t ip, const NetTurn* mine, uint32_t now, int64_t from, int64_t* after,
                    uint32_t except = 0) {
  bool back = !mine || mine->served;  // it takes its next place at the back
  const NetTurn* own = !back && mine->need ? mine : nullptr;  // its own promise
  int64_t sum = 0;
  for (const NetTurn& t : n->turns.turn) {
    if (t.ip == except || !counts_for(n, t, ip, now)) continue;
    int64_t start = later(t.at, now) ? t.at - now : 0, first = std::max(start, from - (int64_t)NET_HOLD_SPAN_MS);
    if (!t.need) {
      if (!back && later(t.place, mine->place)) continue;
      int64_t end = start + NET_TURN_GRACE_MS + kServeRoomMs;
      sum += std::clamp<int64_t>(std::min(end, from) - first, 0, kServeRoomMs);
      continue;
    }
    // Its caller may come until its grace is over, and hold the game for
    // the room its turn names from then.
    int64_t end = start + t.need + NET_TURN_GRACE_MS;
    if (!own || later(own->promised, t.promised)) *after = std::max(*after, end);
    sum += std::max<int64_t>(0, std::min(end, from) - first);
  }
  return sum;
}

}  // namespace

uint32_t turn_promised(Net* n, uint32_t ip, uint32_t now, uint32_t from_ms, uint32_t* not_before_ms) {
  int64_t from = from_ms, after = 0;
  int64_t sum = needs_ahead(n, ip, turn_of(n, ip, now), now, from, &after);
  // A caller being sent the game now may hold it while the callers'
  // allowance lasts.
  for (const NetCaller& c : n->handshake.callers)
    if (c.sock != NS_INVALID && c.phase != CALLER_HELLO) {
      int64_t end = hold_room(n, now);
      after = std::max(after, end);
      sum += std::max<int64_t>(0, std::min(end, from) - std::max<int64_t>(0, from - (int64_t)NET_HOLD_SPAN_MS));
      break;  // the game stands still once for all of them
    }
  *not_before_ms = (uint32_t)after;
  return (uint32_t)sum;
}

int64_t turn_room_kept(Net* n, uint32_t now, uint32_t ip) {
  // Every promise counts, wherever its place: the line decides who is
  // served when room is free, and a room promised is not free.
  int64_t kept = INT64_MAX;
  for (const NetTurn& t : n->turns.turn) {
    if (!t.need || !counts_for(n, t, ip, now)) continue;
    uint32_t ahead = later(t.at, now) ? t.at - now : 0;
    // The minute before its time counts whole seconds (held_lately), the
    // one it begins in too: what callers hold in that second counts.
    if (ahead >= NET_HOLD_SPAN_MS + 1000) continue;
    // At its time the minute before holds what callers held lately, the
    // room promised to those ahead of it and its own: what callers hold
    // from now on falls in that minute too.
    int64_t after = 0;
    int64_t room = (int64_t)NET_HOLD_MS - held_lately(n, now, (now % 1000 + ahead) / 1000) -
                   needs_ahead(n, t.ip, &t, now, ahead, &after, ip) - t.need;
    kept = std::min(kept, room);
  }
  return kept;
}

bool turn_before(Net* n, uint32_t a, uint32_t b, uint32_t now) {
  const NetTurn* ta = turn_of(n, a, now);
  const NetTurn* tb = turn_of(n, b, now);
  return ta && (!tb || later(tb->place, ta->place));
}

void turn_cut(Net* n, uint32_t ip, uint32_t now) {
  NetTurn* t = turn_of(n, ip, now);
  if (!t) return;
  t->cut = true;
  t->unheard = true;
  t->unheard_at = now;
}

uint32_t turn_need(Net* n, uint32_t ip, uint32_t now, uint32_t* kbit) {
  const NetTurn* t = turn_of(n, ip, now);
  const NetServedLately* s = t ? nullptr : room_of(n, ip, now);
  bool named = t && !t->owed;
  if (kbit) *kbit = named ? t->kbit : s ? s->kbit : 0;
  return named ? t->need : s ? s->need : 0;
}

}  // namespace netlink
