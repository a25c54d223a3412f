// How each caller takes the game: within NET_SERVE_MS of its HELLO, or at a
// steady rate after that while the callers' allowance lasts; cut for room
// (its link has shown a rate that would fit a fresh allowance), too slow,
// or stalled; and every caller going when the allowance is spent.
#include <algorithm>
#include <cstdio>

#include "net_host.h"

namespace netlink {

namespace {

// How a caller takes the game once NET_SERVE_MS have passed since its HELLO:
// it goes on; nothing came lately; its link would send the whole game
// within a fresh allowance but the allowance has no room left for the rest;
// its link is too slow even for that; its rate would let it go on, but
// nothing comes now (its link stalled).
enum { TAKES_ON, TAKES_STALLED, TAKES_NO_ROOM, TAKES_TOO_SLOW, TAKES_PAUSED };
// A caller that took nothing for this long (ms) while its connection
// recovers no loss and has nothing in flight (its side shut its window):
// its link stalled. Where the system tells neither a recovery nor what came
// behind the lost packet, or while it recovers or waits on its retransmit
// timer, kRecoveryMs.
constexpr uint32_t kStalledMs = 1000;

// The bytes caller c has taken of what its connection took: that, less
// what its side has not acknowledged yet, with what it acknowledged behind
// a lost packet (that packet's recovery holds the acknowledged count still
// for a round trip and a router's queue, while the rest arrives). Notes
// whether its connection may recover a loss now.
int taken_now(NetCaller& c) {
  int taken = c.tx_at - ns_unacked(c.sock, c.tx_at, &c.taken_known);
  NsDelivery d;
  bool told = ns_delivery(c.sock, &d);
  // With segments in flight and none acknowledged, the connection waits on
  // its retransmit timer: it recovers as much as one that says so.
  c.may_recover = !told || d.recovering || d.in_flight;
  c.in_flight = told ? d.in_flight : -1;
  if (taken < 0) taken = 0;
  if (d.beyond > 0 && taken < c.tx_at) taken = std::min(taken + d.beyond, c.tx_at - 1);
  return taken;
}

// Caller c's bytes taken now (taken_now) of the state and the receipt
// behind it (`total`): moves its marks on and its steady rate up (see
// NetCaller), and notes when it has them all: when its side acknowledged
// them, or, where the system does not tell that, when its receipt came
// back. A rate is steady once it held over two spans between marks in a
// row: neither what its side acknowledges a few segments at a time, nor
// what buffers on the way take at once after its HELLO, nor, where the
// system does not tell what came behind a lost packet, a span after a
// recovery that holds at once what the link carried during it decides it.
// Where the system does not tell what its side acknowledged, the count is
// a guess: no rate is steady.
int mark_taking(NetCaller& c, int total, uint32_t now) {
  int taken = taken_now(c);
  if (((c.taken_known && taken >= total) || c.has_read) && !c.taken_all) c.taken_all = now ? now : 1;
  if (taken != c.last_taken) {
    c.last_taken = taken;
    c.moved_at = now;
  }
  if (now - c.mark_at[1] >= NET_STEADY_MS) {
    double rate = c.taken_known ? (double)(taken - c.mark_taken[1]) / (now - c.mark_at[1]) : 0;
    c.best_rate = std::max(c.best_rate, std::min(rate, c.mark_rate));
    c.mark_rate = rate;
    c.mark_at[0] = c.mark_at[1];
    c.mark_taken[0] = c.mark_taken[1];
    c.mark_at[1] = now;
    c.mark_taken[1] = taken;
  }
  return taken;
}

// Caller c's rate (bytes a ms) since its older mark (the last
// NET_STEADY_MS or so), `taken` bytes taken now.
double rate_lately(const NetCaller& c, int taken, uint32_t now) {
  uint32_t lately = now - c.mark_at[0];
  return lately && taken > c.mark_taken[0] ? (double)(taken - c.mark_taken[0]) / lately : 0;
}

// The rate (bytes a ms) caller c is judged by, `taken` bytes taken now:
// the best of its rate since its HELLO until it last took something (the
// whole transfer, but for a pause in it now), its rate lately (rate_lately)
// and its steady rate (what its link has shown it carries, see NetCaller),
// so that neither a slow start nor a loss recovery nor a near-stop of a
// few seconds decides it; 0 when nothing came.
double rate_judged(const NetCaller& c, int taken, uint32_t now) {
  uint32_t whole = c.moved_at - c.served;
  return std::max({whole ? (double)taken / whole : 0, rate_lately(c, taken, now), c.best_rate});
}

// The ms from `now` until caller c has `bytes` more at `rate`. While it may
// recover a loss, counted from when it last took something: a packet lost
// and sent again holds what its side acknowledged still while the data
// behind it arrives, where the system does not tell of that data.
double ms_for(const NetCaller& c, double rate, int bytes, uint32_t now) {
  return bytes / rate - (c.may_recover ? (double)(now - c.moved_at) : 0);
}

// Caller c's rate (kbit/s of the game's bytes) since its older mark.
uint32_t kbit_lately(const NetCaller& c, int taken, uint32_t now) { return (uint32_t)(rate_lately(c, taken, now) * 8); }

// Caller c, NET_SERVE_MS or more after its HELLO, with `taken` of `total`
// bytes: it goes on while it has had everything less than NET_PROVE_MS;
// while it was handed all of it and what its side took of the end is
// unknown (never judged as one that had it all and did not play); and while
// at the rate it is judged by (rate_judged) the rest comes (ms_for) within
// the room in the callers' NET_HOLD_MS from now on (all of them together,
// this one included; hold_room: older holds leave the minute meanwhile),
// kSteadyMarginMs kept free, unless nothing came for kStalledMs
// while it recovers no loss (paused: its link stalled). It stalled when
// nothing came at all, or for kRecoveryMs. Else, at that rate the whole
// game comes within a fresh allowance (no room now; so a link that has
// shown a rate above what is needed is never too slow, whatever its own
// time held), or it does not (too slow).
int judge_taking(const Net* n, const NetCaller& c, int taken, int total, uint32_t now) {
  if (c.taken_all) return now - c.taken_all < NET_PROVE_MS ? TAKES_ON : TAKES_STALLED;
  if (!c.taken_known && c.tx_at >= total) return TAKES_ON;
  double rate = rate_judged(c, taken, now);
  if (rate <= 0 || now - c.moved_at >= kRecoveryMs) return TAKES_STALLED;
  double rest = ms_for(c, rate, total - taken, now) + kSteadyMarginMs;
  if (rest <= hold_room(n, now)) return c.may_recover || now - c.moved_at < kStalledMs ? TAKES_ON : TAKES_PAUSED;
  return total / rate + kSteadyMarginMs > NET_HOLD_MS ? TAKES_TOO_SLOW : TAKES_NO_ROOM;
}

// The rate (kbit/s, rounded up to 10) that sends `total` bytes within the
// callers' NET_HOLD_MS less kSteadyMarginMs, with a twentieth more for what
// the network adds to every packet: above the rate of the game's bytes of
// any link judged too slow (judge_taking).
uint32_t needed_kbit(int total) {
  double kbit = (double)total * 8 * 1.05 / (NET_HOLD_MS - kSteadyMarginMs);
  return ((uint32_t)kbit + 10) / 10 * 10;
}

// Caller c's rate (kbit/s of the game's bytes) since its HELLO.
uint32_t kbit_since_hello(const NetCaller& c, int taken, uint32_t now) {
  return (uint32_t)((uint64_t)taken * 8 / std::max(now - c.served, 1u));
}

// What the host's line says of how caller c took `taken` of `total` bytes:
// "164 of 258 KB in 5.0 s (about 264 kbit/s since its HELLO, 120 kbit/s in
// the last 1.4 s, 300 kbit/s at best)", the last the rate it is judged by
// (rate_judged), as the host's window says it.
const char* taking_text(const NetCaller& c, int taken, int total, uint32_t now, char* out, size_t size) {
  snprintf(out, size,
           "%u of %u KB in %.1f s (about %u kbit/s since its HELLO, %u kbit/s in the last %.1f s, %u kbit/s at best)",
           (unsigned)(taken / 1024), (unsigned)(total / 1024), (now - c.served) / 1000.0,
           (unsigned)kbit_since_hello(c, taken, now), (unsigned)kbit_lately(c, taken, now),
           (now - c.mark_at[0]) / 1000.0, (unsigned)(rate_judged(c, taken, now) * 8));
  return out;
}

// The host's window says why caller c, cut for room, did not join yet:
// other callers held `held_ms` of the callers' allowance lately beside its
// own `own_ms`, or (a second or less of it theirs) the game came at its
// rate since its HELLO, below the `kbit` it was judged by (its link slowed
// or nearly stopped a while), and did not come in what was left.
void note_room_join(Net* n, const NetCaller& c, int taken, uint32_t kbit, uint32_t need_ms, uint32_t held_ms,
                    uint32_t own_ms, uint32_t now) {
  if (held_ms - own_ms > kServeRoomMs)
    note_failed_join(n, now,
                     "player 2 did not join yet: other callers held %.1f s of the %u s a minute the host gives callers, "
                     "and at about %u kbit/s the game takes %.1f s",
                     (held_ms - own_ms) / 1000.0, (unsigned)(NET_HOLD_MS / 1000), (unsigned)kbit,
                     (need_ms + 99) / 100 / 10.0);
  else
    note_failed_join(n, now,
                     "player 2 did not join yet: the game came at about %u kbit/s on average, below the %u kbit/s its "
                     "link carried at best, and would not come within the %u s a minute the host gives callers",
                     (unsigned)kbit_since_hello(c, taken, now), (unsigned)kbit, (unsigned)(NET_HOLD_MS / 1000));
}

// Caller i's link would send the whole game within a fresh allowance, but
// what callers held of it lately leaves no room for the rest: it is cut at
// once (what the system holds for it would take seconds more), its address
// does not wait as one that did not play, and its turn names the room it
// needs, told when it calls again to learn why.
void cut_for_room(Net* n, int i, int taken, int total, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  // A caller is sent the game only with kServeRoomMs of room: its room is
  // never less.
  double rate = rate_judged(c, taken, now);
  uint32_t need = std::max((uint32_t)(total / rate) + kSteadyMarginMs, kServeRoomMs);
  uint32_t kbit = (uint32_t)(rate * 8), ip = c.ip, held = held_lately(n, now);
  uint32_t own = std::min(held, now - c.served);
  char took[160], a[NS_IP_TEXT];
  taking_text(c, taken, total, now, took, sizeof took);
  drop_caller(n, i, true);
  // Told when it calls again, as at its HELLO (told_for_room), from the place
  // it has then: the one it keeps, or one at the back. Named before the
  // place is taken, so that one without a place takes the place it would
  // have kept (new_place).
  bool kept = turn_keeps_place_for_room(n, ip, now);
  uint32_t whole = std::max(until_allowance_has(n, ip, now, need), (uint32_t)1000);
  uint32_t wait = std::min(whole, NET_LONGEST_WAIT_MS);
  turn_needs(n, ip, now, need, kbit);
  if (kept) turn_told(n, ip, now, wait);
  else turn_done(n, ip, now, false, wait);
  turn_cut(n, ip, now);  // it calls again at once to learn why
  turn_reaches(n, ip, now, whole);
  note_room_join(n, c, taken, kbit, need, held, own, now);
  // Counted down from the time its turn was told, as it is told that
  // when it calls again to learn why.
  n->join_note_calls_at = now + wait ? now + wait : 1;
  char when[64];
  if (whole > NET_LONGEST_WAIT_MS)
    snprintf(when, sizeof when, "%u s, of the %u s until there is room", (unsigned)(NET_LONGEST_WAIT_MS / 1000),
             (unsigned)secs_up(whole));
  else snprintf(when, sizeof when, "%u s, when there is room", (unsigned)secs_up(whole));
  if (log_caller(n, true))
    printf(
        "online: the caller from %s took %s; at that rate the game takes %.1f s of the callers' %u s a minute, "
        "and callers held it %.1f s in the last minute, %.1f s of them this one's own: it is told to call again in "
        "%s\n",
        ns_ip_text(ip, a, sizeof a), took, (need + 99) / 100 / 10.0, (unsigned)(NET_HOLD_MS / 1000), held / 1000.0,
        own / 1000.0, when);
}

// How a caller is cut as slow (cut_slow_link): its link too slow to send
// the game; its link stalled (segments in flight not acknowledged, a loss
// recovered, or a system that does not tell: which end stalled, the host
// cannot tell); or its side took no more (nothing lost or in flight: its
// window stayed shut, so the program there, or a proxy on its way, reads
// none of it now, whatever it read before).
enum { CUT_TOO_SLOW, CUT_STALLED, CUT_TOOK_NO_MORE };

// The host's window says why caller c's join failed (`how`, as above), and
// the `need_kbit` of this PC's upstream that sends the game in time where
// that upstream may be the cause: its link stalled (a busy upstream is the
// end the host can free), or this PC's upstream sent `taken` bytes at a
// rate below that even at its best (the rate it was judged by, rate_judged:
// never a rate the link has shown it carries). A caller that took no more
// had all this PC's upstream sent it.
void note_slow_join(Net* n, const NetCaller& c, int how, int taken, int total, uint32_t need_kbit, uint32_t now) {
  if (how == CUT_TOOK_NO_MORE)
    note_failed_join(n, now,
                     "player 2 did not join: its side took no more of the game after %u of %u KB, with nothing lost "
                     "on the way (not this PC's upstream)",
                     (unsigned)(taken / 1024), (unsigned)(total / 1024));
  else if (how == CUT_STALLED)
    note_failed_join(n, now,
                     "player 2 did not join: the link stalled while the game was sent; if this PC's upstream is busy, "
                     "free it (sending the game in time needs about %u kbit/s of it)",
                     (unsigned)need_kbit);
  else
    note_failed_join(n, now,
                     "player 2 did not join: this PC's upstream sent the game at about %u kbit/s at best, and sending "
                     "it in time needs about %u kbit/s",
                     (unsigned)(rate_judged(c, taken, now) * 8), (unsigned)need_kbit);
}

// Why caller c is cut (`how`, as above), as the host's log says it.
void slow_cut_why(const NetCaller& c, int how, int taken, int total, uint32_t now, uint32_t need_kbit, char* out,
                  size_t size) {
  char took[160];
  const char* what =
      how == CUT_TOOK_NO_MORE ? "its side took no more of the game: nothing" : "its link stalled: nothing came";
  if (how != CUT_TOO_SLOW) {
    snprintf(out, size, "%s for %.1f s after %u of %u KB in %.1f s%s", what, (now - c.moved_at) / 1000.0,
             (unsigned)(taken / 1024), (unsigned)(total / 1024), (c.moved_at - c.served) / 1000.0,
             how == CUT_TOOK_NO_MORE ? ", with nothing lost or on its way" : "");
    return;
  }
  taking_text(c, taken, total, now, took, sizeof took);
  snprintf(out, size,
           "the link is too slow to send the game: %s%s; "
           "sending it in time needs about %u kbit/s of this PC's upstream",
           took, c.steady ? ", slower than when it went on" : "", (unsigned)need_kbit);
}

// Cuts caller i, whose link is too slow to send the game, or that stalled
// or took no more after it went on (`how`, as above), having taken `taken`
// of `total` bytes: it is told so where it can be, and its address waits
// NET_COOL_MS, its callers told what happened and, when too slow, the rate
// it needs.
void cut_slow_link(Net* n, int i, int how, int taken, int total, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  char why[320];
  bool slow = how == CUT_TOO_SLOW;
  NetCool cool{0,     0, 0, BYE_SEND_TOO_SLOW, 0, -1, 0, needed_kbit(total), slow ? kbit_lately(c, taken, now) : 0,
               false, how == CUT_TOOK_NO_MORE};
  slow_cut_why(c, how, taken, total, now, cool.need_kbit, why, sizeof why);
  // Cut at once, without a goodbye even where one would fit: what the
  // system holds for it would take seconds more over this link. Calling
  // again, it is told why (its address waits).
  uint32_t ip = c.ip;
  note_slow_join(n, c, how, taken, total, cool.need_kbit, now);
  if (log_caller(n, true)) printf("online: dropped a caller that was sent the game (%s)\n", why);
  drop_caller(n, i, true);
  turn_done(n, ip, now, false, 0);
  cool_address(n, ip, true, &cool);
  char a[NS_IP_TEXT];
  const char* said = slow                ? "is too slow to send the game"
                     : cool.took_no_more ? "took no more of the game it was sent"
                                         : "stalled while it was sent the game";
  if (log_caller(n, true))
    printf("online: %s%s %s: it is not served again for %u s\n", cool.took_no_more ? "" : "the link to ",
           ns_ip_text(ip, a, sizeof a), said, (unsigned)(NET_COOL_MS / 1000));
}

// Cuts caller i, which did not play in time: it had all of the game and
// did not play within NET_PROVE_MS (told so, its address waits), or it did
// not take the game or did not play within NET_SERVE_MS.
void cut_late(Net* n, int i) {
  const NetCaller& c = n->handshake.callers[i];
  char why[320];
  if (c.taken_all && c.steady) {
    snprintf(why, sizeof why, "it did not start playing within %u s of taking the whole game",
             (unsigned)(NET_PROVE_MS / 1000));
    // It took the game and did not play: told so, as its address will say.
    reject(n, i, why, BYE_COOLING, true, NET_COOL_MS);
    return;
  }
  unsigned secs = (unsigned)(NET_SERVE_MS / 1000);
  if (!c.taken_all) snprintf(why, sizeof why, "it did not take the game within %u s", secs);
  else snprintf(why, sizeof why, "it did not start playing within %u s", secs);
  reject(n, i, why, BYE_LATE, true);
}

// Caller i is cut as `how` judged it (judge_taking), having taken `taken`
// of `total` bytes: one with no room waits for room (cut_for_room), one too
// slow or whose link stalled after it went on is cut as that
// (cut_slow_link); one that stalled within its first NET_SERVE_MS, or that
// had all of it and did not play, did not play (cut_late).
void cut_caller(Net* n, int i, int how, int taken, int total, uint32_t now) {
  const NetCaller& c = n->handshake.callers[i];
  if (how == TAKES_NO_ROOM) return cut_for_room(n, i, taken, total, now);
  // A link that stalls after it went on held the game past NET_SERVE_MS
  // and did not play: its address waits, as for any caller that did not
  // play, but it is told what happened.
  // With nothing lost or in flight, its side's window stayed shut: it
  // took no more.
  bool stalled = how == TAKES_PAUSED || (how == TAKES_STALLED && c.steady && !c.taken_all);
  if (stalled) return cut_slow_link(n, i, c.may_recover ? CUT_STALLED : CUT_TOOK_NO_MORE, taken, total, now);
  if (how == TAKES_TOO_SLOW) return cut_slow_link(n, i, CUT_TOO_SLOW, taken, total, now);
  cut_late(n, i);
}

// Caller i goes as the callers' allowance is spent, most often before it
// was judged (within NET_SERVE_MS of its HELLO). Judged now (with nothing
// left of the allowance for the rest), one whose link would take the whole
// game within a fresh allowance is cut for room and promised it
// (cut_for_room); one judged to go on before is cut as it would be were the
// allowance not spent (cut_caller: its link stalled or slowed, or it had
// the whole game and did not play); true when so. One that went on and is
// judged to go on still without the whole game took nothing for as long as
// the rest needed (ms_for): its link stalled. Any other goes as one the
// game stood still for: a slow player served with little of the allowance
// left is not sent to the back of the line with nothing.
bool cut_as_judged(Net* n, int i, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  int taken = mark_taking(c, total, now);
  int how = judge_taking(n, c, taken, total, now);
  if (how == TAKES_ON && c.steady && c.taken_known && !c.taken_all) how = TAKES_PAUSED;
  if (how == TAKES_ON || (how != TAKES_NO_ROOM && !c.steady)) return false;
  cut_caller(n, i, how, taken, total, now);
  return true;
}

}  // namespace

// Whether caller i still takes the game: within NET_SERVE_MS of its HELLO,
// or after that at a steady rate (judge_taking); false after cutting it.
// The log says once that it goes on, with the rates it was judged by.
bool keeps_taking(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  uint32_t now = ns_ticks();
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  int taken = mark_taking(c, total, now);
  if (now - c.served < NET_SERVE_MS) return true;
  int how = judge_taking(n, c, taken, total, now);
  if (how != TAKES_ON) {
    cut_caller(n, i, how, taken, total, now);
    return false;
  }
  char a[NS_IP_TEXT], took[160];
  if (!c.steady && log_caller(n, true))
    printf("online: a caller from %s takes the game at a steady rate (%s): it may go on while that rate holds\n",
           ns_ip_text(c.ip, a, sizeof a), taking_text(c, taken, total, now, took, sizeof took));
  c.steady = true;
  return true;
}

bool caller_takes(const Net* n, const NetCaller& c, uint32_t now) {
  if (c.sock == NS_INVALID || c.phase == CALLER_HELLO || c.taken_all || now - c.moved_at >= kRecoveryMs) return false;
  if (c.in_flight >= 0) return c.in_flight;
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  // Served this same ms, it has no rate yet.
  return c.last_taken > 0 && now != c.served &&
         (double)c.last_taken * (NET_HOLD_MS - kSteadyMarginMs) >= (double)total * (now - c.served);
}

// Callers that did not play held the game NET_HOLD_MS in the last minute:
// it goes on, and every caller being sent it goes, each as it is judged
// then (cut_as_judged).
// The snapshot goes at once, so that one of them calling again in this same
// pass is told why too.
void end_spent_hold(Net* n, uint32_t now) {
  if (!n->handshake.pend_tx || held_lately(n, now) < NET_HOLD_MS) return;
  printf("online: the game stood still %u s in the last minute for callers being sent it, all it may - it goes on\n",
         (unsigned)(NET_HOLD_MS / 1000));
  // In the order of their turns in the line, so that those sent to its back
  // keep that order there (the rooms promised to those cut for room are
  // reckoned when they call again to learn why, in the order they call).
  int order[NET_CALLERS], count = 0;
  for (int k = 0; k < NET_CALLERS; k++) {
    const NetCaller& c = n->handshake.callers[k];
    if (c.sock == NS_INVALID || c.phase == CALLER_HELLO) continue;
    int at = count++;
    for (; at > 0 && turn_before(n, c.ip, n->handshake.callers[order[at - 1]].ip, now); at--) order[at] = order[at - 1];
    order[at] = k;
  }
  // Said in the host's window unless a cut for room below says more.
  note_failed_join(n, now, "player 2 did not join: callers that did not play held the game %u s in the last minute",
                   (unsigned)(NET_HOLD_MS / 1000));
  // One that went on past NET_SERVE_MS and has had the whole game did not
  // play in the time it was given: its address waits, as for any caller
  // that did not play.
  for (int j = 0; j < count; j++) {
    const int k = order[j];
    if (!cut_as_judged(n, k, now))
      reject(n, k, "the game stood still its longest for callers that did not play", BYE_HELD,
             n->handshake.callers[k].steady && n->handshake.callers[k].taken_all, until_allowance_serves(n, now));
  }
  drop_state(n);
  idle_status(n, now);
}

}  // namespace netlink
