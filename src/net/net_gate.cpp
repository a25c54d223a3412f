// The one gate a caller passes before it is sent the game (gate, its steps
// in net_host.h): at the accept (may_call) and at its valid HELLO (serve),
// in the same order, its address's account, the addresses that wait, the
// room owed behind promises, the callers' allowance, the turns of callers
// told to wait before it (net_turns.cpp) and, at the HELLO, the room
// promised to them each send it away with the wait it is told. The two
// places differ only in how they say it: the accept turns the connection
// away, the HELLO rejects the caller in its place.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net_host.h"

namespace netlink {

namespace {

// Why a caller is sent away when serving it would spend room promised to
// another (turn_room_kept).
constexpr const char* kPromisedRoom = "the room left in the callers' allowance is promised to a caller told to wait";
// What callers served beside such a promise leave of it (ms): the game
// stands still for them a whole pass of the play loop before the pass that
// counts it and cuts them, and a pass may be long on a busy PC.
constexpr int64_t kPromiseMarginMs = 250;
static_assert(kServeRoomMs > kPromiseMarginMs, "a caller sent the game has more room than what cuts it");

// Every wait a host tells a caller is at most the longest, which a joining
// PC shows as it is (longer ones as the host's word).
static_assert(NET_COOL_MS <= NET_LONGEST_WAIT_MS && NET_HOLD_SPAN_MS <= NET_LONGEST_WAIT_MS &&
                  NET_BUSY_WAIT_MS <= NET_LONGEST_WAIT_MS &&
                  NET_TURN_AHEAD_MS + NET_TURN_GRACE_MS <= NET_LONGEST_WAIT_MS &&
                  NET_HELLO_MS + NET_SERVE_MS <= NET_LONGEST_WAIT_MS &&
                  NET_HOLD_SPAN_MS + 1000 + NET_TURN_GRACE_MS <= NET_LONGEST_WAIT_MS,
              "a wait longer than a joining PC shows");

// A wait in the line as it is told: at most NET_LONGEST_WAIT_MS, the most
// a joining PC waits before it calls again. A longer one (`whole_ms`, the
// host's reckoning; kLineHorizonMs: beyond it) is told in parts: the caller
// calls again at the told time, which keeps its place, and is told the
// rest. `turn` gets the reckoning its BYE_TURN carries then, in seconds
// (kBeyondReckoning: beyond the horizon; 0: the wait is all of it).
uint32_t told_in_parts(uint32_t whole_ms, ByeTurn* turn) {
  turn->whole_s = 0;
  if (whole_ms <= NET_LONGEST_WAIT_MS) return whole_ms;
  turn->whole_s = whole_ms >= kLineHorizonMs ? kBeyondReckoning : secs_up(whole_ms);
  return NET_LONGEST_WAIT_MS;
}

}  // namespace

namespace {

// How long a caller from `ip` waits for room in the callers' allowance:
// every caller while less than kServeRoomMs of it is left (until_allowance_serves), and
// one whose turn names the room its link needs (turn_need) until that room
// is there; 0: now. `room` gets what its BYE_HELD carries behind the
// seconds for such a link, the tenths of a second it needs and its rate
// lately (kbit/s). A wait for such room is told as at most
// NET_LONGEST_WAIT_MS, `whole` getting all of it (turn_reaches).
// A caller whose turn names no room, held for the callers' allowance
// (`wait`, 0: it is not), while rooms are promised to others: its time must
// not fall in those rooms (they were reckoned without the hold it may have
// then), so it waits until the allowance has kServeRoomMs beside them, told
// as at most NET_LONGEST_WAIT_MS (`whole` gets all of it).
uint32_t held_behind_promises(Net* n, uint32_t ip, uint32_t now, uint32_t wait, uint32_t* whole) {
  bool behind = false;
  uint32_t room = wait ? until_allowance_has(n, ip, now, kServeRoomMs, &behind) : 0;
  if (!behind) return wait;
  *whole = std::max(wait, room);
  return std::min(*whole, std::max(wait, NET_LONGEST_WAIT_MS));
}

uint32_t told_for_room(Net* n, uint32_t ip, uint32_t now, ByeRoom* room_told, uint32_t* whole) {
  uint32_t kbit = 0, need = turn_need(n, ip, now, &kbit);
  uint32_t wait = until_allowance_serves(n, now);
  *room_told = ByeRoom{};
  *whole = wait;
  if (!need) return held_behind_promises(n, ip, now, wait, whole);
  uint32_t room = until_allowance_has(n, ip, now, need);
  if (room <= wait) return wait;
  *room_told = ByeRoom{true, (need + 99) / 100, kbit};
  *whole = room;
  return std::min(room, NET_LONGEST_WAIT_MS);
}

// How long a caller from `ip` waits its turn in the line, as it is told
// (told_in_parts, which fills `turn`; `whole` gets all of
// it): one whose turn is owed room (turn_owes) for that room behind every
// promise (`owed`, when given, says it is that wait), then (and any other)
// for the callers told to wait before it (until_line_clears; `early`, when given,
// says when only its own time holds one that called before it); 0: it is
// served now.
uint32_t told_for_line(Net* n, uint32_t ip, uint32_t now, ByeTurn* turn, uint32_t* whole, bool* owed = nullptr,
                   bool* early = nullptr) {
  uint32_t need = turn_owed(n, ip, now);
  *whole = need ? until_allowance_has(n, ip, now, need) : 0;
  if (owed) *owed = *whole != 0;
  if (!*whole) *whole = until_line_clears(n, ip, now, early);
  *whole = std::min(*whole, kLineHorizonMs);
  return told_in_parts(*whole, turn);
}

// ", of about N s in all" for a wait told in parts (its BYE_TURN's
// reckoning), for the host's lines; "" for one told whole.
const char* parts_text(const ByeTurn& turn, char* out, size_t size) {
  uint32_t secs = turn.whole_s;
  if (!secs) snprintf(out, size, "%s", "");
  else if (secs == kBeyondReckoning) snprintf(out, size, ", of more than %u s in all", (unsigned)(kLineHorizonMs / 1000));
  else snprintf(out, size, ", of about %u s in all", (unsigned)secs);
  return out;
}

// Why a caller waits in the line (BYE_TURN, its `reason`), as the host's
// lines say it: it is owed room behind the promises, it called before its
// own time, another PC at its address was given a later time, or callers
// told before it come first.
const char* line_text(uint8_t reason) {
  if (reason == kForPromise) return kPromisedRoom;
  if (reason == kCalledEarly) return "it called before its turn's time";
  if (reason == kToldLater) return "another PC at its address was given a later time for its turn";
  return "callers told to wait before it come first";
}

// What a caller from `ip` is told to wait now, before it is served (why
// -1: nothing). One whose turn is owed room behind the promises made to
// others (`owed`) waits for that (told_for_line); any other first for room in
// the callers' allowance (told_for_room: BYE_HELD, `room` when the wait is for
// room its link needs, `extra` then its need and rate), then for the
// callers told to wait before it (BYE_TURN, `extra` the wait's parts and,
// for one owed room or held by its own time only, the byte that says so).
// `whole` is all of the wait (turn_reaches).
struct WaitTold {
  int why;
  uint32_t wait, whole;
  bool owed, early;
  ByeTurn turn;  // for BYE_TURN
  ByeRoom room;  // for BYE_HELD
};

// What the goodbye of a wait told carries behind its seconds, written into
// `out` (kByeExtraMax bytes); its length.
int told_extra(const WaitTold& t, uint8_t* out) {
  if (t.why == BYE_TURN) return bye_turn_extra(out, t.turn);
  return t.room.told ? bye_room_extra(out, t.room.need_tenths, t.room.kbit) : 0;
}

WaitTold wait_told(Net* n, uint32_t ip, uint32_t now) {
  WaitTold t{};
  t.why = -1;
  uint32_t line_whole = 0, turn = told_for_line(n, ip, now, &t.turn, &line_whole, &t.owed, &t.early);
  if (!t.owed) {
    uint32_t whole = 0;
    if (uint32_t wait = told_for_room(n, ip, now, &t.room, &whole)) {
      t.why = BYE_HELD;
      t.wait = wait;
      t.whole = whole;
      return t;
    }
  }
  if (turn) {
    t.why = BYE_TURN;
    t.wait = turn;
    t.whole = line_whole;
    if (t.owed) t.turn.reason = kForPromise;
    else if (t.early) t.turn.reason = turn_moved_later(n, ip, now) ? kToldLater : kCalledEarly;
  }
  return t;
}

// The last game of an address whose account is spent, as `extra` (`len`
// bytes from account_slow_extra for the wait `wait_ms`) tells it.
ByeGame spent_game(const uint8_t* extra, int len, uint32_t wait_ms) {
  ByeGame game;
  bye_game_read(extra, (uint32_t)len, BYE_ACCOUNT, secs_up(wait_ms), &game);
  return game;
}

// Why an address waits for its account, as the host's lines say it: "the
// game stood still 100 s on its account in the last 5 minutes", or, when its
// last game ended as too slow for the input delay (`extra`, `len` bytes
// from account_slow_extra for the wait `wait_ms`), "its last game ran too
// slowly: the host ended it after 280 s of play, and an input delay of 7
// frames keeps full speed", or "it ended its last game as too slow after
// 280 s of play, and ..." when the partner ended it.
const char* spent_text(uint32_t still, const uint8_t* extra, int len, uint32_t wait_ms, char* out, size_t size) {
  ByeGame game = spent_game(extra, len, wait_ms);
  char keeps[64];
  if (game.helps > 0) snprintf(keeps, sizeof keeps, "an input delay of %d frames keeps", game.helps);
  else snprintf(keeps, sizeof keeps, "%s", "no input delay keeps");
  if (game.ended != BYE_LINK_TOO_SLOW)
    snprintf(out, size, "the game stood still %u s on its account in the last %u minutes", (unsigned)(still / 1000),
             (unsigned)(NET_ACCOUNT_SPAN_MS / 60000));
  else if (game.by_you)
    snprintf(out, size, "it ended its last game as too slow after %u s of play, and %s full speed",
             (unsigned)game.played_s, keeps);
  else
    snprintf(out, size, "its last game ran too slowly: the host ended it after %u s of play, and %s full speed",
             (unsigned)game.played_s, keeps);
  return out;
}

// The gate's first step: a caller from `ip`, on whose account (or all
// remote PCs') the game stood still its most lately (net_account.cpp), is
// told so with the wait, unless its address waits longer anyway (the next
// step tells that); one whose last game ended as too slow for the input
// delay is told that.
bool account_step(Net* n, uint32_t ip, uint32_t now, GateVerdict* v) {
  int why = BYE_ACCOUNT;
  uint32_t wait = until_account_room(n, ip, now, &v->still, &why);
  NetCool* w = cooling(n, ip, now);
  if (!wait || (w && cool_left(w, now) > wait)) return false;
  v->step = GATE_ACCOUNT;
  v->why = why;
  v->wait = wait;
  v->extra_len = why == BYE_ACCOUNT ? account_slow_extra(n, ip, wait, v->extra) : 0;
  return true;
}

// The second: an address that waits before it is served again (net_cool.cpp).
bool cool_step(Net* n, uint32_t ip, uint32_t now, GateVerdict* v) {
  NetCool* w = cooling(n, ip, now);
  if (!w) return false;
  v->step = GATE_COOLING;
  v->cool = w;
  v->why = w->why;
  v->wait = cool_left(w, now);
  v->extra_len = cool_extra(*w, v->wait, v->extra);
  return true;
}

// The third: the waits (wait_told): one owed room behind the promises made
// to others, then room in the callers' allowance, then the line.
bool wait_step(Net* n, uint32_t ip, uint32_t now, GateVerdict* v) {
  WaitTold t = wait_told(n, ip, now);
  if (t.why < 0) return false;
  v->step = t.owed ? GATE_OWED : t.why == BYE_HELD ? GATE_HELD : GATE_LINE;
  v->why = t.why;
  v->wait = t.wait;
  v->whole = t.whole;
  v->turn = t.turn;
  v->room = t.room;
  v->extra_len = told_extra(t, v->extra);
  return true;
}

// The last, where the caller is about to be sent the game (at its HELLO,
// when its claim on its turn is known, turn_calls): serving it would spend
// room promised to another, wherever the places of the two in the line,
// and one that holds a promise of its own is never sent away for another's.
bool promise_step(Net* n, uint32_t ip, uint32_t now, GateVerdict* v) {
  if (turn_holds_promise(n, ip, now) || turn_room_kept(n, now, ip) >= kServeRoomMs) return false;
  v->step = GATE_PROMISE;
  v->why = BYE_TURN;
  return true;
}

}  // namespace

GateVerdict gate(Net* n, uint32_t ip, uint32_t now, bool at_hello) {
  GateVerdict v{};
  v.why = -1;
  if (account_step(n, ip, now, &v) || cool_step(n, ip, now, &v) || wait_step(n, ip, now, &v)) return v;
  if (at_hello && promise_step(n, ip, now, &v)) return v;
  v.step = GATE_SERVE;
  return v;
}

const char* gate_step_name(GateStep step) {
  switch (step) {
    case GATE_ACCOUNT: return "account";
    case GATE_COOLING: return "cooling";
    case GATE_OWED: return "owed";
    case GATE_HELD: return "held";
    case GATE_LINE: return "line";
    case GATE_PROMISE: return "promise";
    case GATE_SERVE: break;
  }
  return "serve";
}

namespace {

// The accept's line for a caller the account sends away (`v`): once until
// the address is served again (account_say_turned).
void say_spent(Net* n, uint32_t ip, const GateVerdict& v) {
  char a[NS_IP_TEXT], said[160];
  if (!account_say_turned(n, ip, v.why)) return;
  if (v.why == BYE_HOST_STILL)
    printf(
        "online: turned away a caller (the game stood still %u s for remote PCs in the last %u minutes; callers "
        "are served again in %u s)\n",
        (unsigned)(v.still / 1000), (unsigned)(NET_ACCOUNT_SPAN_MS / 60000), (unsigned)secs_up(v.wait));
  else
    printf("online: turned away a caller from %s (%s; it is served again in %u s)\n", ns_ip_text(ip, a, sizeof a),
           spent_text(v.still, v.extra, v.extra_len, v.wait, said, sizeof said), (unsigned)secs_up(v.wait));
}

// The accept's line for a caller the waits send away (`v`): each waiting
// address once, and the callers' allowance each time it runs out.
void say_waits(Net* n, uint32_t ip, uint32_t now, const GateVerdict& v) {
  char a[NS_IP_TEXT], why[128], all[64];
  if (v.step == GATE_HELD && v.room.told) {
    if (log_caller(n, false))
      printf(
          "online: turned away a caller from %s (its link needs %.1f s of the callers' %u s a minute, free in %u s)\n",
          ns_ip_text(ip, a, sizeof a), v.room.need_tenths / 10.0, (unsigned)(NET_HOLD_MS / 1000),
          (unsigned)secs_up(v.whole));
  } else if (v.step == GATE_HELD) {
    if (n->hold.turned++ == 0)
      printf("online: turned away a caller (%s; callers are served again in %u s)\n",
             held_text(n, now, why, sizeof why), (unsigned)secs_up(v.wait));
  } else if (log_caller(n, false)) {
    printf("online: turned away a caller from %s (%s; it is told to try again in %u s%s)\n",
           ns_ip_text(ip, a, sizeof a), line_text(v.turn.reason), (unsigned)secs_up(v.wait),
           parts_text(v.turn, all, sizeof all));
  }
}

// The accept's line for a caller the gate sends away (`v`).
void say_turned_away(Net* n, uint32_t ip, uint32_t now, const GateVerdict& v) {
  char a[NS_IP_TEXT], why[128];
  if (v.step == GATE_ACCOUNT) say_spent(n, ip, v);
  else if (v.step != GATE_COOLING) say_waits(n, ip, now, v);
  else if (v.cool->turned++ == 0)
    printf("online: turned away a caller from %s (%s; it is served again in %u s)\n", ns_ip_text(ip, a, sizeof a),
           cool_text(*v.cool, now, why, sizeof why), (unsigned)secs_up(v.wait));
}

// A caller from `ip` the gate sends away (`v`) as at the accept: said in the
// log, told why, its connection retired.
void turned_away(Net* n, NsSocket* s, uint32_t ip, uint32_t now, const GateVerdict& v) {
  say_turned_away(n, ip, now, v);
  turn_away(n, s, ip, v.why, v.wait, v.extra, v.extra_len);
  // One sent away for another's promise waits for the room behind the
  // promises (its wait counts what callers held lately too), and is told
  // so whenever it calls before that.
  if (v.step >= GATE_OWED) turn_reaches(n, ip, now, v.whole);
}


}  // namespace

// Whether a new caller from `ip` is taken at all: the gate (at the accept)
// sends away, told why, a caller from an address that waits, every caller
// while too little of the callers' allowance is left to send it the game
// (until_allowance_serves), and one that waits its turn. The log says it once for each
// waiting address and each time the allowance runs out. A connection whose
// HELLO has not begun to come (`greeted` false) is not judged here: it
// may be a host search, which sends its question instead and must not
// take, move or use a turn, or a caller whose HELLO comes a moment later,
// which must keep its place in the line. It is taken, and the gate judges
// it at its HELLO.
bool may_call(Net* n, NsSocket* s, uint32_t ip, uint32_t now, bool greeted) {
  if (!greeted) return true;
  turn_arrives(n, ip, now);
  GateVerdict v = gate(n, ip, now, false);
  if (v.step == GATE_SERVE) {
    if (n->hold.turned) {
      printf("online: callers are served again (%u turned away meanwhile)\n", (unsigned)n->hold.turned);
      n->hold.turned = 0;
    }
    return true;
  }
  turned_away(n, s, ip, now, v);
  return false;
}



namespace {

// The most of the callers' allowance a link may need (ms): what a caller
// sent away for another's promise is owed.
constexpr uint32_t kOwedNeedMs = NET_HOLD_MS - kSteadyMarginMs;

// Caller i is sent away, told to try again in `wait` ms, for room promised
// to others: its turn is owed the room behind those promises (turn_owes).
// `turn` is what its BYE_TURN carries: the wait's parts as told_for_line gives
// them, and kForPromise.
void say_for_promise(Net* n, int i, uint32_t wait, const ByeTurn& turn) {
  char why[256], a[NS_IP_TEXT], all[64];
  snprintf(why, sizeof why, "%s; %s is told to try again in %u s%s", kPromisedRoom,
           ns_ip_text(n->handshake.callers[i].ip, a, sizeof a), (unsigned)secs_up(wait),
           parts_text(turn, all, sizeof all));
  uint8_t extra[kByeExtraMax];
  reject(n, i, why, BYE_TURN, false, wait, extra, bye_turn_extra(extra, turn));
}

// Caller i, being sent the game or about to be, would spend room promised
// to another (turn_room_kept): it goes, and its
// turn, at the back of the line, is owed the room any link may need, so
// that a promise made later cannot keep it out again; it is told the time
// that room is there. Cut without a word, it learns that time when it
// calls again at once.
void send_for_promise(Net* n, int i, uint32_t now) {
  uint32_t ip = n->handshake.callers[i].ip;
  bool sent = n->handshake.callers[i].phase != CALLER_HELLO;  // it was being sent the game
  turn_owes(n, ip, now, kOwedNeedMs);
  ByeTurn turn;
  uint32_t whole = 0, wait = std::max(told_for_line(n, ip, now, &turn, &whole), (uint32_t)1000);
  turn.reason = kForPromise;
  say_for_promise(n, i, wait, turn);
  if (!turn_owed(n, ip, now)) {
    turn_owes(n, ip, now, kOwedNeedMs);
    turn_told(n, ip, now, wait);
  }
  if (sent) turn_sent_away(n, ip, now);
  turn_reaches(n, ip, now, whole);
}

// Why caller i is sent away at its HELLO for the gate's verdict `v` (of
// the account, the cooling or the waits), as the host's line says it.
const char* hello_reason(Net* n, const GateVerdict& v, uint32_t now, char* out, size_t size) {
  char all[64];
  if (v.step == GATE_ACCOUNT)
    snprintf(out, size, "%s",
             v.why != BYE_ACCOUNT ? "the game stood still its longest for remote PCs lately"
             : !v.extra_len       ? "the game stood still its longest on its address's account lately"
             : spent_game(v.extra, v.extra_len, v.wait).by_you
                 ? "it ended its last game as too slow for the input delay"
                 : "the host ended its last game as too slow for the input delay");
  else if (v.step == GATE_COOLING) cool_text(*v.cool, now, out, size);
  else if (v.step == GATE_HELD && v.room.told)
    snprintf(out, size, "its link needs %.1f s of the callers' %u s a minute, free in %u s", v.room.need_tenths / 10.0,
             (unsigned)(NET_HOLD_MS / 1000), (unsigned)secs_up(v.whole));
  else if (v.step == GATE_HELD) held_text(n, now, out, size);
  else
    snprintf(out, size, "%s; it is told to try again in %u s%s", line_text(v.turn.reason), (unsigned)secs_up(v.wait),
             parts_text(v.turn, all, sizeof all));
  return out;
}

// Caller i is sent away at its HELLO for the gate's verdict `v`.
void refuse_at_hello(Net* n, int i, const GateVerdict& v, uint32_t now) {
  uint32_t ip = n->handshake.callers[i].ip;
  if (v.step == GATE_PROMISE) {
    send_for_promise(n, i, now);
    return;
  }
  if (v.step == GATE_OWED) {
    say_for_promise(n, i, v.wait, v.turn);
  } else {
    char why[192];
    reject(n, i, hello_reason(n, v, now, why, sizeof why), v.why, false, v.wait, v.extra, v.extra_len);
  }
  if (v.step >= GATE_OWED) turn_reaches(n, ip, now, v.whole);
}

}  // namespace

// Caller i's HELLO is valid: the gate (at the HELLO) sends it away, or it
// is sent the game (begin_sending). False when it is sent away: its
// address waits, too little of the callers' allowance is left (until_allowance_serves),
// callers told to wait before it come first, or serving it would spend
// room promised to another.
bool serve(Net* n, int i, Snes* snes) {
  uint32_t now = ns_ticks();
  GateVerdict v = gate(n, n->handshake.callers[i].ip, now, true);
  if (v.step != GATE_SERVE) {
    refuse_at_hello(n, i, v, now);
    return false;
  }
  return begin_sending(n, i, snes, now);
}

// A caller being sent the game would hold it beyond the room left beside
// what is promised to a caller told to wait for room of its own, wherever
// the places of the two in the line (turn_room_kept): it goes
// (send_for_promise). One served for room promised to it is never sent
// away for another's while its grace and need last (turn_holds_promise).
// Once none is left, the game goes on (net_host_poll).
void end_promised_hold(Net* n, uint32_t now) {
  if (!n->handshake.pend_tx) return;
  bool said = false;
  for (int k = 0; k < NET_CALLERS; k++) {
    const NetCaller& c = n->handshake.callers[k];
    if (c.sock == NS_INVALID || c.phase == CALLER_HELLO || turn_holds_promise(n, c.ip, now)) continue;
    if (turn_room_kept(n, now, c.ip) > kPromiseMarginMs) continue;
    if (!said)
      printf("online: callers being sent the game would spend room promised to a caller told to wait for it\n");
    said = true;
    send_for_promise(n, k, now);
  }
}

bool could_serve(Net* n, uint32_t ip, uint32_t now) {
  return n->state == NET_HOST_WAITING && !until_account_room(n, ip, now) && !cooling(n, ip, now) &&
         !until_allowance_serves(n, now);
}

}  // namespace netlink
