// The time the game stands still for callers (their allowance: NET_HOLD_MS
// in any NET_HOLD_SPAN_MS, all of them together), counted in a bin for each
// second, and how long until a caller, or one whose link needs more room,
// may be sent the game.
#include <algorithm>
#include <cstdio>

#include "net_host.h"

namespace netlink {

// Counts the time from `t` to `now` as time the game stood still for
// callers, in the bin of each second it fell in; with `back`, takes that
// time back out (it was a partner's, who plays).
void add_hold(Net* n, uint32_t t, uint32_t now, bool back) {
  if (now - t > NET_HOLD_BINS * 1000u) t = now - NET_HOLD_BINS * 1000u;
  while (t != now) {
    uint32_t sec = t / 1000;
    uint32_t part = (sec + 1) * 1000 - t;
    if (part > now - t) part = now - t;
    int b = (int)(sec % NET_HOLD_BINS);
    if (n->hold.sec[b] != sec && !back) {
      n->hold.sec[b] = sec;
      n->hold.ms[b] = 0;
    }
    if (n->hold.sec[b] == sec)
      n->hold.ms[b] = back ? n->hold.ms[b] - std::min(part, n->hold.ms[b]) : n->hold.ms[b] + part;
    t += part;
  }
}

// Counts the time the game stood still for callers up to `now`: in their
// allowance and on the account of all remote PCs.
void count_hold(Net* n, uint32_t now) {
  if (n->handshake.pend_tx) {
    add_hold(n, n->hold.mark, now);
    account_host_still(n, n->hold.mark, now);
  }
  n->hold.mark = now;
}

// How long until a caller may be sent the game, as far as the callers'
// allowance goes: until kServeRoomMs of it is free; 0: now. While callers
// are being sent the game, the room left (hold_room) counts as spent now,
// as it will be unless they play first.
uint32_t until_allowance_serves(const Net* n, uint32_t now) {
  uint32_t room = hold_room(n, now);
  if (room >= kServeRoomMs) return 0;
  uint32_t spending = n->handshake.pend_tx ? room : 0;
  for (uint32_t k = 1; k <= NET_HOLD_SPAN_MS / 1000 + 1; k++)
    if (held_lately(n, now, k) + spending + kServeRoomMs <= NET_HOLD_MS) return k * 1000 - now % 1000;
  return NET_HOLD_SPAN_MS;
}

// How long until the callers' allowance has `need` ms free for a caller
// from `ip`, when the game does not stand still for callers meanwhile and
// the callers promised room before its own (every one, when it holds none)
// and those being sent the game now have had theirs, and those ahead in the
// line that name none keep theirs (turn_promised); 0: now.
// Looked for up to kLineHorizonMs ahead, which it is when the room is not
// there by then.
uint32_t until_allowance_has(Net* n, uint32_t ip, uint32_t now, uint32_t need, bool* behind) {
  // Never before those promised earlier are done with their room (a time
  // that does not depend on where the search is): the search starts at the
  // first second from then, and past the minute of holds counted so far it
  // ends within a minute of it.
  uint32_t done = 0;
  turn_promised(n, ip, now, 0, &done);
  if (behind) *behind = done != 0;
  uint32_t first = done ? (done + now % 1000 + 999) / 1000 : 0;
  for (uint32_t k = first; k <= kLineHorizonMs / 1000; k++) {
    uint32_t at = k == 0 ? 0 : k * 1000 - now % 1000;
    if (held_lately(n, now, k) + turn_promised(n, ip, now, at, &done) + need <= NET_HOLD_MS) return at;
  }
  return kLineHorizonMs;
}

// Why callers wait for the callers' allowance (until_allowance_serves), as the host's
// lines say it.
const char* held_text(const Net* n, uint32_t now, char* out, size_t size) {
  uint32_t held = held_lately(n, now);
  if (held >= NET_HOLD_MS)
    snprintf(out, size, "callers that did not play held the game %u s in the last minute",
             (unsigned)(NET_HOLD_MS / 1000));
  else
    snprintf(out, size, "callers that did not play held the game %.1f s in the last minute, too near the %u s they may",
             held / 100 / 10.0, (unsigned)(NET_HOLD_MS / 1000));
  return out;
}

uint32_t held_lately(const Net* n, uint32_t now, uint32_t ahead) {
  uint32_t sec = now / 1000 + ahead, sum = 0;
  for (int b = 0; b < NET_HOLD_BINS; b++)
    if (sec - n->hold.sec[b] <= NET_HOLD_SPAN_MS / 1000) sum += n->hold.ms[b];
  return sum;
}

uint32_t hold_room(const Net* n, uint32_t now) {
  // From the start of the k-th second on, the minute holds what it held of
  // the holds before now still in it (held_lately) and the time from now:
  // the first ms at which the two reach NET_HOLD_MS, in the first second
  // they do (by NET_HOLD_MS from now: no later second begins).
  for (uint32_t k = 0;; k++) {
    uint32_t start = k ? k * 1000 - now % 1000 : 0;
    uint32_t at = NET_HOLD_MS - std::min(held_lately(n, now, k), NET_HOLD_MS - start);
    if (at < (k + 1) * 1000 - now % 1000) return at;
  }
}

}  // namespace netlink
