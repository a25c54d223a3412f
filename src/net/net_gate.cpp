// The gate a caller passes before it is sent the game: at the accept
// (may_call) and at its valid HELLO (serve), its address's account, the
// addresses that wait, the callers' allowance, the turns of callers told to
// wait before it (net_turns.cpp) and the room promised to them each send it
// away with the wait it is told.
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
// every caller while less than kServeRoomMs of it is left (hold_wait), and
// one whose turn names the room its link needs (turn_need) until that room
// is there; 0: now. `room` gets what its BYE_HELD carries behind the
// seconds for such a link, the tenths of a second it needs and its rate
// lately (kbit/s). A wait for such room is told as at most
// NET_LONGEST_WAIT_MS, `whole` getting all of it (turn_reaches).
uint32_t room_wait(Net* n, uint32_t ip, uint32_t now, ByeRoom* room_told, uint32_t* whole) {
  uint32_t kbit = 0, need = turn_need(n, ip, now, &kbit);
  uint32_t wait = hold_wait(n, now);
  *room_told = ByeRoom{};
  *whole = wait;
  if (!need) return wait;
  uint32_t room = need_wait(n, ip, now, need, kLineHorizonMs);
  if (room <= wait) return wait;
  *room_told = ByeRoom{true, (need + 99) / 100, kbit};
  *whole = room;
  return std::min(room, NET_LONGEST_WAIT_MS);
}

// How long a caller from `ip` waits its turn in the line, as it is told
// (told_in_parts, which fills `turn`; `whole` gets all of
// it): one whose turn is owed room (turn_owes) for that room behind every
// promise (`owed`, when given, says it is that wait), then (and any other)
// for the callers told to wait before it (turn_wait; `early`, when given,
// says when only its own time holds one that called before it); 0: it is
// served now.
uint32_t line_wait(Net* n, uint32_t ip, uint32_t now, ByeTurn* turn, uint32_t* whole, bool* owed = nullptr,
                   bool* early = nullptr) {
  uint32_t need = turn_owed(n, ip, now);
  *whole = need ? need_wait(n, ip, now, need, kLineHorizonMs) : 0;
  if (owed) *owed = *whole != 0;
  if (!*whole) *whole = turn_wait(n, ip, now, early);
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

// Why a caller waits in the line (BYE_TURN), as the host's lines say it:
// it is owed room behind the promises, it called before its own time
// (`early`), or callers told before it come first.
const char* line_text(bool owed, bool early) {
  if (owed) return kPromisedRoom;
  return early ? "it called before its turn's time" : "callers told to wait before it come first";
}

// What a caller from `ip` is told to wait now, before it is served (why
// -1: nothing). One whose turn is owed room behind the promises made to
// others (`owed`) waits for that (line_wait); any other first for room in
// the callers' allowance (room_wait: BYE_HELD, `room` when the wait is for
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
  uint32_t line_whole = 0, turn = line_wait(n, ip, now, &t.turn, &line_whole, &t.owed, &t.early);
  if (!t.owed) {
    uint32_t whole = 0;
    if (uint32_t wait = room_wait(n, ip, now, &t.room, &whole)) {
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
    if (t.owed || t.early) t.turn.reason = t.owed ? kForPromise : kCalledEarly;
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

// A caller from `ip`, on whose account (or all remote PCs') the game stood
// still its most lately (net_account.cpp), is told so with the wait and sent away, unless
// its address waits longer anyway; one whose last game the host ended as too
// slow for the input delay is told that. The log says it once until it is
// served again.
bool refuse_spent(Net* n, NsSocket* s, uint32_t ip, uint32_t now) {
  int why = BYE_ACCOUNT;
  uint32_t still = 0, wait = account_wait(n, ip, now, &still, &why);
  NetCool* w = cooling(n, ip, now);
  if (!wait || (w && cool_left(w, now) > wait)) return false;
  char a[NS_IP_TEXT], said[160];
  uint8_t extra[kByeExtraMax];
  int extra_len = why == BYE_ACCOUNT ? account_slow_extra(n, ip, wait, extra) : 0;
  bool say = account_say_turned(n, ip, why);
  if (why == BYE_HOST_STILL) {
    if (say)
      printf(
          "online: turned away a caller (the game stood still %u s for remote PCs in the last %u minutes; callers "
          "are served again in %u s)\n",
          (unsigned)(still / 1000), (unsigned)(NET_ACCOUNT_SPAN_MS / 60000), (unsigned)secs_up(wait));
  } else if (say)
    printf("online: turned away a caller from %s (%s; it is served again in %u s)\n", ns_ip_text(ip, a, sizeof a),
           spent_text(still, extra, extra_len, wait, said, sizeof said), (unsigned)secs_up(wait));
  turn_away(n, s, ip, why, wait, extra, extra_len);
  return true;
}

}  // namespace

// Whether a new caller from `ip` is taken at all: a caller from an address
// that waits, and every caller while too little of the callers' allowance
// is left to send it the game (hold_wait), is told so and sent away. The
// log says it once for each waiting address and each time the allowance
// runs out.
bool may_call(Net* n, NsSocket* s, uint32_t ip, uint32_t now) {
  char a[NS_IP_TEXT], why[128];
  turn_arrives(n, ip, now);
  if (refuse_spent(n, s, ip, now)) return false;
  if (NetCool* w = cooling(n, ip, now)) {
    if (w->turned++ == 0)
      printf("online: turned away a caller from %s (%s; it is served again in %u s)\n", ns_ip_text(ip, a, sizeof a),
             cool_text(*w, now, why, sizeof why), (unsigned)secs_up(cool_left(w, now)));
    uint8_t extra[kByeExtraMax];
    int extra_len = cool_extra(*w, cool_left(w, now), extra);
    turn_away(n, s, ip, w->why, cool_left(w, now), extra, extra_len);
    return false;
  }
  // One sent away for another's promise waits for the room behind the
  // promises (its wait counts what callers held lately too), and is told
  // so whenever it calls before that.
  WaitTold t = wait_told(n, ip, now);
  if (t.why == BYE_HELD && t.room.told) {
    if (log_caller(n, false))
      printf(
          "online: turned away a caller from %s (its link needs %.1f s of the callers' %u s a minute, free in %u s)\n",
          ns_ip_text(ip, a, sizeof a), t.room.need_tenths / 10.0, (unsigned)(NET_HOLD_MS / 1000),
          (unsigned)secs_up(t.whole));
  } else if (t.why == BYE_HELD) {
    if (n->hold.turned++ == 0)
      printf("online: turned away a caller (%s; callers are served again in %u s)\n",
             held_text(n, now, why, sizeof why), (unsigned)secs_up(t.wait));
  } else if (t.why == BYE_TURN) {
    char all[64];
    if (log_caller(n, false))
      printf("online: turned away a caller from %s (%s; it is told to try again in %u s%s)\n",
             ns_ip_text(ip, a, sizeof a), line_text(t.owed, t.early), (unsigned)secs_up(t.wait),
             parts_text(t.turn, all, sizeof all));
  }
  if (t.why >= 0) {
    uint8_t extra[kByeExtraMax];
    turn_away(n, s, ip, t.why, t.wait, extra, told_extra(t, extra));
    turn_reaches(n, ip, now, t.whole);
    return false;
  }
  if (n->hold.turned) {
    printf("online: callers are served again (%u turned away meanwhile)\n", (unsigned)n->hold.turned);
    n->hold.turned = 0;
  }
  return true;
}

namespace {

// The most of the callers' allowance a link may need (ms): what a caller
// sent away for another's promise is owed.
constexpr uint32_t kOwedNeedMs = NET_HOLD_MS - kSteadyMarginMs;

// Caller i is sent away, told to try again in `wait` ms, for room promised
// to others: its turn is owed the room behind those promises (turn_owes).
// `turn` is what its BYE_TURN carries: the wait's parts as line_wait gives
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
// to another ahead of it in the line (turn_room_kept): it goes, and its
// turn, at the back of the line, is owed the room any link may need, so
// that a promise made later cannot keep it out again; it is told the time
// that room is there. Cut without a word, it learns that time when it
// calls again at once.
void send_for_promise(Net* n, int i, uint32_t now) {
  uint32_t ip = n->handshake.callers[i].ip;
  bool sent = n->handshake.callers[i].phase != CALLER_HELLO;  // it was being sent the game
  turn_owes(n, ip, now, kOwedNeedMs);
  ByeTurn turn;
  uint32_t whole = 0, wait = std::max(line_wait(n, ip, now, &turn, &whole), (uint32_t)1000);
  turn.reason = kForPromise;
  say_for_promise(n, i, wait, turn);
  if (!turn_owed(n, ip, now)) {
    turn_owes(n, ip, now, kOwedNeedMs);
    turn_told(n, ip, now, wait);
  }
  if (sent) turn_sent_away(n, ip, now);
  turn_reaches(n, ip, now, whole);
}

// Caller i's HELLO is valid and nothing bars its address: it is told to
// wait (true) while its room in the callers' allowance is not there
// (room_wait) or callers told to wait before it come first (line_wait);
// one sent away for another's promise waits for the room behind the
// promises (its wait counts what callers held lately too), and is told so
// whenever it calls before that.
bool sent_to_wait(Net* n, int i, uint32_t now) {
  const uint32_t ip = n->handshake.callers[i].ip;
  WaitTold t = wait_told(n, ip, now);
  char why[160], all[64];
  uint8_t extra[kByeExtraMax];
  int extra_len = told_extra(t, extra);
  if (t.owed) {
    say_for_promise(n, i, t.wait, t.turn);
  } else if (t.why == BYE_HELD) {
    if (t.room.told)
      snprintf(why, sizeof why, "its link needs %.1f s of the callers' %u s a minute, free in %u s",
               t.room.need_tenths / 10.0, (unsigned)(NET_HOLD_MS / 1000), (unsigned)secs_up(t.whole));
    else
      held_text(n, now, why, sizeof why);
    reject(n, i, why, BYE_HELD, false, t.wait, extra, extra_len);
  } else if (t.why == BYE_TURN) {
    snprintf(why, sizeof why, "%s; it is told to try again in %u s%s", line_text(false, t.early),
             (unsigned)secs_up(t.wait), parts_text(t.turn, all, sizeof all));
    reject(n, i, why, BYE_TURN, false, t.wait, extra, extra_len);
  } else {
    return false;
  }
  turn_reaches(n, ip, now, t.whole);
  return true;
}

}  // namespace

// Caller i's HELLO is valid: it is sent the game, behind it a receipt of
// bytes nobody can foresee, which it sends back once it has read them (and
// so the whole state before them). The snapshot is taken now when no other
// caller is being sent it. False when the caller is sent away instead: its
// address waits, too little of the callers' allowance is left (hold_wait),
// callers told to wait before it come first, or serving it would spend
// room promised to another ahead of it in the line.
bool serve(Net* n, int i, Snes* snes) {
  NetCaller& c = n->handshake.callers[i];
  uint32_t now = ns_ticks();
  int why = BYE_ACCOUNT;
  if (uint32_t spent = account_wait(n, c.ip, now, nullptr, &why)) {
    uint8_t extra[kByeExtraMax];
    int extra_len = why == BYE_ACCOUNT ? account_slow_extra(n, c.ip, spent, extra) : 0;
    reject(n, i,
           why != BYE_ACCOUNT ? "the game stood still its longest for remote PCs lately"
           : !extra_len       ? "the game stood still its longest on its address's account lately"
           : spent_game(extra, extra_len, spent).by_you
               ? "it ended its last game as too slow for the input delay"
               : "the host ended its last game as too slow for the input delay",
           why, false, spent, extra, extra_len);
    return false;
  }
  if (NetCool* w = cooling(n, c.ip, now)) {
    char why[128];
    uint8_t extra[kByeExtraMax];
    int extra_len = cool_extra(*w, cool_left(w, now), extra);
    reject(n, i, cool_text(*w, now, why, sizeof why), w->why, false, cool_left(w, now), extra, extra_len);
    return false;
  }
  if (sent_to_wait(n, i, now)) return false;
  if (!turn_holds_promise(n, c.ip, now) && turn_room_kept(n, now, c.ip) < kServeRoomMs) {
    send_for_promise(n, i, now);
    return false;
  }
  c.receipt[0] = MSG_RECEIPT;
  wr32(c.receipt + 1, NET_RECEIPT_LEN);
  if (!ns_random(c.receipt + NET_HEADER, NET_RECEIPT_LEN)) {
    reject(n, i, "no random bytes for its receipt");
    return false;
  }
  if (const char* fault = n->handshake.pend_tx ? nullptr : snapshot(n, snes)) {
    reject(n, i, fault);
    return false;
  }
  c.phase = CALLER_STATE;
  c.tx_at = 0;
  c.served = now;
  c.has_read = false;
  c.mark_at[0] = c.mark_at[1] = now;
  c.mark_taken[0] = c.mark_taken[1] = 0;
  c.taken_all = 0;
  c.last_taken = 0;
  c.moved_at = now;
  c.steady = false;
  turn_served(n, c.ip, now);
  account_served(n, c.ip, now);
  return true;
}

// A caller being sent the game would hold it beyond the room left beside
// what is promised to a caller told to wait for room of its own ahead of
// it in the line (turn_room_kept): it goes (send_for_promise). One served
// for room promised to it is never sent away for another's, nor is a
// caller ahead of a promise in the line: the promised caller waits for its
// room. Once none is left, the game goes on (net_host_poll).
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
  return n->state == NET_HOST_WAITING && !account_wait(n, ip, now) && !cooling(n, ip, now) &&
         !hold_wait(n, now);
}

}  // namespace netlink
