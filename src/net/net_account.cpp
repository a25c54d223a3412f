// The host's account of the time its game stood still for each remote
// address, kept across links (see net_account.h).
//
// The time is added as it passes: a caller's handshake from its valid HELLO
// to its end, and, while it is the partner, the time the game fell behind its
// pace waiting for its input, beyond what the play loop catches up (the pace
// meter's, net_pace.h; whatever the cause: a slow link, its game stopped,
// nothing sent). A frame that waits and is then run on time costs nothing.
// An address on whose account the game stood still NET_ACCOUNT_STILL_MS in
// the last NET_ACCOUNT_SPAN_MS is not served (its caller is told how long to
// wait) and, as the partner, ends the link. The same holds for all remote
// addresses together, in one more account, so that many addresses in turn
// are bound as one. The first stops of the partner's game, up to its
// allowance, are not counted: a player may leave the game standing for one
// long pause. The allowance for stopping the game goes on from link to
// link: calling again never brings it back; only play at pace does
// (netplay.cpp), in this link or a later one, or an account left alone for a
// whole span. That one pause is the host's as well: what all partners
// together used of it comes back only with play at pace, never with a new
// address.
#include <algorithm>
#include <initializer_list>

#include "net_internal.h"

uint32_t net_played_frames = NET_PLAYED_FRAMES;

namespace netlink {
namespace {

static_assert(NET_ACCOUNT_ROOM_MS >= NET_ADDR_CALLERS * NET_SERVE_MS, "room for the handshakes of an address");

// An account with nothing added for this long has no time left in the span.
constexpr uint32_t kKeepMs = NET_LONGEST_WAIT_MS;
// A spent account that got at least this many tenths of its time in short
// waits was spent by a link too slow for the input delay (account_partner).
constexpr uint64_t kByLinkTenths = 9;

// Whether `a` is the account of the partner's link while it is counted.
bool partners(const Net* n, const NetAccount& a) { return n->acct.counted && &n->acct.addr[n->acct.counted - 1] == &a; }

// The partner's account while its link is counted, or null.
NetAccount* partner_account(Net* n) { return n->acct.counted ? &n->acct.addr[n->acct.counted - 1] : nullptr; }

bool forgotten(const Net* n, const NetAccount& a, uint32_t now) { return now - a.last >= kKeepMs && !partners(n, a); }

// The account of `ip`; with `make`, a new one when there is none (in a free
// place, or the place of the account left alone longest). Null without.
NetAccount* account_of(Net* n, uint32_t ip, uint32_t now, bool make) {
  NetAccount* spare = nullptr;
  for (NetAccount& a : n->acct.addr) {
    if (a.ip && forgotten(n, a, now)) a = NetAccount{};
    if (a.ip == ip && ip) return &a;
    if (partners(n, a)) continue;
    if (!spare || !a.ip || (spare->ip && now - a.last > now - spare->last)) spare = &a;
  }
  if (!make || !spare) return nullptr;
  *spare = NetAccount{};
  spare->ip = ip;
  spare->last = now;
  return spare;
}

// The place of the bin `id` (in NET_ACCOUNT_BIN_MS from tick 0), emptied
// when it held an older bin.
int bin_of(NetAccount* a, uint32_t id) {
  int b = (int)(id % NET_ACCOUNT_BINS);
  if (a->bin_id[b] != id) {
    a->bin_id[b] = id;
    a->bin_ms[b] = 0;
    a->bin_short[b] = 0;
  }
  return b;
}

// Adds the time from `from` to `to` to the account, in the bin of each
// part.
void add(NetAccount* a, uint32_t from, uint32_t to) {
  if (to - from > kKeepMs) from = to - kKeepMs;
  while (from != to) {
    uint32_t id = from / NET_ACCOUNT_BIN_MS;
    uint32_t part = std::min((id + 1) * NET_ACCOUNT_BIN_MS - from, to - from);
    a->bin_ms[bin_of(a, id)] += part;
    from += part;
  }
  a->last = to;
}

// The time on the account in the span, as it will be `ahead` bins from now
// when nothing is added meanwhile (with `short_waits`, only what came in a
// link's short waits). The bins cover a little more than the span, never
// less.
uint32_t still_in_span(const NetAccount* a, uint32_t now, uint32_t ahead = 0, bool short_waits = false) {
  uint32_t cur = now / NET_ACCOUNT_BIN_MS + ahead, sum = 0;
  for (int b = 0; b < NET_ACCOUNT_BINS; b++)
    if (cur - a->bin_id[b] < (uint32_t)NET_ACCOUNT_BINS) sum += short_waits ? a->bin_short[b] : a->bin_ms[b];
  return sum;
}

// How long until the account has `room` left in the span; 0: it has now.
uint32_t wait_for_room(const NetAccount* a, uint32_t now, uint32_t room) {
  for (uint32_t k = 0; k <= (uint32_t)NET_ACCOUNT_BINS; k++)
    if (still_in_span(a, now, k) + room <= NET_ACCOUNT_STILL_MS)
      return k == 0 ? 0 : k * NET_ACCOUNT_BIN_MS - now % NET_ACCOUNT_BIN_MS;
  return kKeepMs;
}

// What is left of an account's one stop that is not counted.
uint32_t free_left(const NetAccount* a) { return net_limits.pause_ms - std::min(a->free_used, net_limits.pause_ms); }

}  // namespace

// A caller waits for room on its address's account and on all remote PCs'
// (which holds its address's time too: that is counted once, there as
// part of the sum). The wait is for its own account when that is the
// longer one, or when most of what all remote PCs' holds is its own (a lone
// player: both hold its time).
uint32_t until_account_room(Net* n, uint32_t ip, uint32_t now, uint32_t* said, int* why) {
  const NetAccount* a = account_of(n, ip, now, false);
  const NetAccount* all = &n->acct.all;
  uint32_t own = a ? wait_for_room(a, now, NET_ACCOUNT_ROOM_MS) : 0;
  uint32_t host = wait_for_room(all, now, NET_ACCOUNT_ROOM_MS);
  bool mine = a && (own >= host || still_in_span(a, now) * 2 >= still_in_span(all, now));
  if (why) *why = mine ? BYE_ACCOUNT : BYE_HOST_STILL;
  if (said) *said = still_in_span(mine ? a : all, now);
  return std::max(own, host);
}

void account_host_still(Net* n, uint32_t from, uint32_t to) { add(&n->acct.all, from, to); }

void account_played(Net* n, uint32_t back) {
  NetAccount* a = partner_account(n);
  for (NetAccount* acc : {a, &n->acct.all})
    if (acc) acc->free_used -= std::min(back, acc->free_used);
}

void account_charge(Net* n, uint32_t ip, uint32_t from, uint32_t to) {
  if (NetAccount* a = account_of(n, ip, to, true)) add(a, from, to);
}

uint32_t account_pause_used(Net* n, uint32_t ip, uint32_t now) {
  const NetAccount* a = account_of(n, ip, now, false);
  return a ? a->pause_used : 0;
}

void account_link_start(Net* n, uint32_t ip, uint32_t served, uint32_t now) {
  NetAccount* a = account_of(n, ip, now, true);
  if (!a) return;
  add(a, served, now);
  n->acct.counted = (int)(a - n->acct.addr) + 1;
  a->slow = false;
  n->acct.taken = n->meter.partner_ms;
  n->acct.taken_paused = n->meter.paused_ms;
  n->acct.taken_short = n->meter.short_ms;
  n->acct.taken_link = n->meter.link_ms;
  n->acct.link_ms = now - served;
}

uint32_t account_partner(Net* n, uint32_t now, int* why, bool* by_link) {
  NetAccounts& k = n->acct;
  NetAccount* a = partner_account(n);
  if (!a) return 0;
  const NetPaceMeter& m = n->meter;
  uint32_t d = m.partner_ms - k.taken, stops = m.paused_ms - k.taken_paused;
  k.taken = m.partner_ms;
  k.taken_paused = m.paused_ms;
  if (d) {
    // The partner's first stops are not counted while both its address's
    // allowance and the host's have room.
    uint32_t free = std::min({stops, free_left(a), free_left(&k.all)});
    a->free_used += free;
    k.all.free_used += free;
    add(a, now - (d - free), now);
    add(&k.all, now - (d - free), now);
    k.link_ms += d;
  }
  // A wait while the link was silent both ways goes on no account, but it
  // draws from the one free stop as the partner's stops do, while there is
  // room (beyond it such a wait is the partner's: netplay.cpp).
  uint32_t silent = std::min({m.link_ms - k.taken_link, free_left(a), free_left(&k.all)});
  k.taken_link = m.link_ms;
  a->free_used += silent;
  k.all.free_used += silent;
  // Short waits are known once they end, a little after their time was
  // added: they count in the bin of their end.
  if (uint32_t sh = m.short_ms - k.taken_short) {
    a->bin_short[bin_of(a, now / NET_ACCOUNT_BIN_MS)] += sh;
    k.taken_short = m.short_ms;
  }
  for (const NetAccount* acc : {(const NetAccount*)a, (const NetAccount*)&k.all}) {
    uint32_t still = still_in_span(acc, now);
    if (still < NET_ACCOUNT_STILL_MS) continue;
    // Its words are those a caller from its address would be told: its
    // own account when its address holds at least half of what stood still.
    uint32_t wait = until_account_room(n, a->ip, now, nullptr, why);
    if (by_link) *by_link = still_in_span(a, now, 0, true) * 10ull >= still * kByLinkTenths;
    return wait;
  }
  return 0;
}

uint32_t account_free_left(Net* n) {
  const NetAccount* a = partner_account(n);
  return std::min(a ? free_left(a) : net_limits.pause_ms, free_left(&n->acct.all));
}

uint32_t account_partner_held(Net* n, uint32_t now) {
  const NetAccount* a = partner_account(n);
  return a ? still_in_span(a, now) : 0;
}

void account_link_end(Net* n, uint32_t now) {
  NetAccount* a = partner_account(n);
  if (!a) return;
  account_partner(n, now);
  a->pause_used = n->their_pause.ms;
  a->last = now;
  n->acct.counted = 0;
}

bool account_say_turned(Net* n, uint32_t ip, int why) {
  NetAccount* a = why == BYE_HOST_STILL ? &n->acct.all : account_of(n, ip, ns_ticks(), false);
  return a && a->turned++ == 0;
}

void account_served(Net* n, uint32_t ip, uint32_t now) {
  if (NetAccount* a = account_of(n, ip, now, false)) a->turned = 0;
  n->acct.all.turned = 0;
}

void account_ended_slow(Net* n, uint32_t ip, uint32_t played, int helps, bool by_partner) {
  if (NetAccount* a = account_of(n, ip, ns_ticks(), false)) {
    a->slow = true;
    a->slow_played = played;
    a->slow_helps = helps;
    a->slow_by_partner = by_partner;
  }
}

int account_slow_extra(Net* n, uint32_t ip, uint32_t wait_ms, uint8_t* out) {
  const NetAccount* a = account_of(n, ip, ns_ticks(), false);
  if (!a || !a->slow) return 0;
  return bye_game_extra(out, BYE_ACCOUNT, wait_ms, a->slow_played, BYE_LINK_TOO_SLOW, a->slow_helps,
                        a->slow_by_partner);
}

}  // namespace netlink
