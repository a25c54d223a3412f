// The host's handshake with its callers.
//
// The host listens and keeps playing alone while it waits. A caller that
// connects must send a HELLO (magic "TBQ1NET1" and the ROM identity) within
// 5 s; the host then sends its input delay and its machine state, and both
// sides begin lockstep at frame 0. The host does all of this a piece on every
// poll, never waiting for a caller, and serves several callers side by side:
// every caller with a valid HELLO is sent the same snapshot, and the first
// that shows it read the whole state and plays becomes the partner, so a caller that
// is silent, trickles its bytes or stops reading never keeps a real guest
// out. From the snapshot until a partner plays the host's game stands still,
// so the partner starts from exactly the host's current machine; a partner
// is a caller that sent back the receipt of random bytes that came behind
// the state (so it read all of it), then its first input. Callers that do
// not play hold the game at most NET_HOLD_MS in any minute, all of them
// together; an address whose caller was sent the game and did not play is
// not served again for NET_COOL_MS, and an address has at most
// NET_ADDR_CALLERS places. A caller that is sent away (the host plays with a
// partner, too many callers, ...) is told why with a BYE before the
// connection closes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lan.h"
#include "net_internal.h"
#include "snes.h"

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
// While a partner plays, callers turned away in one pass of the play loop
// at most (turn_away_callers).
constexpr int kBusyAccepts = 4;
// What a waiting host announces: a game of two players, one of them (the
// host) in.
constexpr int kPlayers = 2;
constexpr int kPlayersIn = 1;

// Every wait a host tells a caller is at most the longest, which a joining
// PC shows as it is (longer ones as the host's word).
static_assert(NET_COOL_MS <= NET_LONGEST_WAIT_MS && NET_HOLD_SPAN_MS <= NET_LONGEST_WAIT_MS &&
                  NET_BUSY_WAIT_MS <= NET_LONGEST_WAIT_MS &&
                  NET_TURN_AHEAD_MS + NET_TURN_GRACE_MS <= NET_LONGEST_WAIT_MS &&
                  NET_HELLO_MS + NET_SERVE_MS <= NET_LONGEST_WAIT_MS &&
                  NET_HOLD_SPAN_MS + 1000 + NET_TURN_GRACE_MS <= NET_LONGEST_WAIT_MS,
              "a wait longer than a joining PC shows");

// ---- the time the game stands still for callers ----

// Counts the time from `t` to `now` as time the game stood still for
// callers, in the bin of each second it fell in; with `back`, takes that
// time back out (it was a partner's, who plays).
void add_hold(Net* n, uint32_t t, uint32_t now, bool back = false) {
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
// are being sent the game, what is left of it counts as spent now, as it
// will be unless they play first.
uint32_t hold_wait(const Net* n, uint32_t now) {
  if (hold_left(n, now) >= kServeRoomMs) return 0;
  uint32_t spending = n->handshake.pend_tx ? hold_left(n, now) : 0;
  for (uint32_t k = 1; k <= NET_HOLD_SPAN_MS / 1000 + 1; k++)
    if (held_lately(n, now, k) + spending + kServeRoomMs <= NET_HOLD_MS) return k * 1000 - now % 1000;
  return NET_HOLD_SPAN_MS;
}

// How long until the callers' allowance has `need` ms free for a caller
// from `ip`, when the game does not stand still for callers meanwhile and
// the callers ahead of it in the line that wait for room of their own, and
// those being sent the game now, have had theirs, and those ahead that name
// none keep theirs (turn_promised); 0: now.
// Looked for up to `horizon_ms` ahead, which it is when the room is not
// there by then.
uint32_t need_wait(Net* n, uint32_t ip, uint32_t now, uint32_t need, uint32_t horizon_ms = NET_LONGEST_WAIT_MS) {
  // Never before those ahead are done with their room: the search starts
  // there, and past the minute of holds counted so far it ends within a
  // minute of it.
  uint32_t done = 0;
  turn_promised(n, ip, now, 0, &done);
  uint32_t first = done ? (done + now % 1000 + 999) / 1000 : 0;
  for (uint32_t k = first; k <= horizon_ms / 1000; k++) {
    uint32_t at = k == 0 ? 0 : k * 1000 - now % 1000, after = 0;
    uint32_t promised = turn_promised(n, ip, now, at, &after);
    if (at >= after && held_lately(n, now, k) + promised + need <= NET_HOLD_MS) return at;
  }
  return horizon_ms;
}

// How far ahead the host reckons a wait in its line (ms): a minute of room
// for each place and the longest wait beyond. A wait it reckons beyond that
// it calls unknown.
constexpr uint32_t kLineHorizonMs = NET_TURNS * NET_HOLD_SPAN_MS + NET_LONGEST_WAIT_MS;
static_assert(kLineHorizonMs / 1000 < kBeyondReckoning, "a reckoning a goodbye carries");

// A wait in the line as it is told: at most NET_LONGEST_WAIT_MS, the most
// a joining PC waits before it calls again. A longer one (`whole_ms`, the
// host's reckoning; kLineHorizonMs: beyond it) is told in parts: the caller
// calls again at the told time, which keeps its place, and is told the
// rest. `extra` (kByeExtraMax bytes) gets what its BYE_TURN carries behind
// the seconds then, the reckoning in seconds (kBeyondReckoning: beyond the
// horizon), its length in `extra_len` (0: none, the wait is all of it).
uint32_t told_in_parts(uint32_t whole_ms, uint8_t* extra, int* extra_len) {
  *extra_len = 0;
  if (whole_ms <= NET_LONGEST_WAIT_MS) return whole_ms;
  uint32_t secs = whole_ms >= kLineHorizonMs ? kBeyondReckoning : secs_up(whole_ms);
  extra[0] = (uint8_t)secs;
  extra[1] = (uint8_t)(secs >> 8);
  *extra_len = 2;
  return NET_LONGEST_WAIT_MS;
}

// Two numbers as a goodbye carries them behind its seconds (uint16 each,
// least significant byte first); its length in bytes.
int two_numbers(uint8_t* out, uint32_t a, uint32_t b) {
  a = std::min(a, (uint32_t)UINT16_MAX);
  b = std::min(b, (uint32_t)UINT16_MAX);
  out[0] = (uint8_t)a;
  out[1] = (uint8_t)(a >> 8);
  out[2] = (uint8_t)b;
  out[3] = (uint8_t)(b >> 8);
  return 4;
}

// How long a caller from `ip` waits for room in the callers' allowance:
// every caller while less than kServeRoomMs of it is left (hold_wait), and
// one whose turn names the room its link needs (turn_need) until that room
// is there; 0: now. `extra`
// (kByeExtraMax bytes) gets what its BYE_HELD carries behind the seconds for
// such a link, the tenths of a second it needs and its rate lately (kbit/s),
// its length in `extra_len`. A wait for such room is told as at most
// NET_LONGEST_WAIT_MS, `whole` getting all of it (turn_reaches).
uint32_t room_wait(Net* n, uint32_t ip, uint32_t now, uint8_t* extra, int* extra_len, uint32_t* whole) {
  uint32_t kbit = 0, need = turn_need(n, ip, now, &kbit);
  uint32_t wait = hold_wait(n, now);
  *extra_len = 0;
  *whole = wait;
  if (!need) return wait;
  uint32_t room = need_wait(n, ip, now, need, kLineHorizonMs);
  if (room <= wait) return wait;
  *extra_len = two_numbers(extra, (need + 99) / 100, kbit);
  *whole = room;
  return std::min(room, NET_LONGEST_WAIT_MS);
}

// How long a caller from `ip` waits its turn in the line, as it is told
// (told_in_parts, which fills `extra` and `extra_len`; `whole` gets all of
// it): one whose turn is owed room (turn_owes) for that room behind every
// promise (`owed`, when given, says it is that wait), then (and any other)
// for the callers told to wait before it (turn_wait; `early`, when given,
// says when only its own time holds one that called before it); 0: it is
// served now.
uint32_t line_wait(Net* n, uint32_t ip, uint32_t now, uint8_t* extra, int* extra_len, uint32_t* whole,
                   bool* owed = nullptr, bool* early = nullptr) {
  uint32_t need = turn_owed(n, ip, now);
  *whole = need ? need_wait(n, ip, now, need, kLineHorizonMs) : 0;
  if (owed) *owed = *whole != 0;
  if (!*whole) *whole = turn_wait(n, ip, now, early);
  *whole = std::min(*whole, kLineHorizonMs);
  return told_in_parts(*whole, extra, extra_len);
}

// ", of about N s in all" for a wait told in parts (its BYE_TURN's `extra`,
// `len` bytes), for the host's lines; "" for one told whole.
const char* parts_text(const uint8_t* extra, int len, char* out, size_t size) {
  uint32_t secs = len >= 2 ? (uint32_t)(extra[0] | extra[1] << 8) : 0;
  if (!secs) snprintf(out, size, "%s", "");
  else if (secs == kBeyondReckoning) snprintf(out, size, ", of more than %u s in all", (unsigned)(kLineHorizonMs / 1000));
  else snprintf(out, size, ", of about %u s in all", (unsigned)secs);
  return out;
}

// A BYE_TURN's `extra` (kByeExtraMax bytes, `len` of them a wait's parts
// as told_in_parts gives them) that says why the caller waits other than
// for callers told before it (kForPromise, kCalledEarly): the byte `why`
// goes behind the parts; its new length.
int turn_reason(uint8_t* extra, int len, uint8_t why) {
  if (!len) extra[0] = extra[1] = 0;
  extra[2] = why;
  return 3;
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
  bool owed, room, early;
  uint8_t extra[kByeExtraMax];
  int extra_len;
};

WaitTold wait_told(Net* n, uint32_t ip, uint32_t now) {
  WaitTold t{};
  t.why = -1;
  uint32_t line_whole = 0, turn = line_wait(n, ip, now, t.extra, &t.extra_len, &line_whole, &t.owed, &t.early);
  if (!t.owed) {
    uint8_t room[kByeExtraMax];
    int room_len = 0;
    uint32_t whole = 0;
    if (uint32_t wait = room_wait(n, ip, now, room, &room_len, &whole)) {
      t.why = BYE_HELD;
      t.wait = wait;
      t.whole = whole;
      t.room = room_len != 0;
      memcpy(t.extra, room, (size_t)room_len);
      t.extra_len = room_len;
      return t;
    }
  }
  if (turn) {
    t.why = BYE_TURN;
    t.wait = turn;
    t.whole = line_whole;
    if (t.owed || t.early) t.extra_len = turn_reason(t.extra, t.extra_len, t.owed ? kForPromise : kCalledEarly);
  }
  return t;
}

// Why callers wait for the callers' allowance (hold_wait), as the host's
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

// The entry of an address that waits before it is served again, or null.
NetCool* cooling(Net* n, uint32_t ip, uint32_t now) {
  for (NetCool& w : n->cool.addr)
    if (w.since && w.ip == ip && now - w.since < NET_COOL_MS) return &w;
  return nullptr;
}

uint32_t cool_left(const NetCool* w, uint32_t now) { return NET_COOL_MS - (now - w->since); }

// Whether one more line of the kind `l` counts goes into the log this minute.
bool log_line(NetLines* l) {
  if (l->said >= NET_CALLER_LINES) {
    l->left_out++;
    return false;
  }
  l->said++;
  return true;
}

// Whether a line about one caller goes into the log: at most
// NET_CALLER_LINES of each kind in a minute (callers that were sent the game
// or not), so that callers that connect over and over fill no log; the
// others are counted.
bool log_caller(Net* n, bool served) { return log_line(served ? &n->log.served : &n->log.unserved); }

// Forgets the snapshot the callers were being sent.
void drop_state(Net* n) {
  count_hold(n, ns_ticks());
  free(n->handshake.pend_tx);
  n->handshake.pend_tx = nullptr;
  n->handshake.pend_tx_len = 0;
}

// Ends a connection cut inside the game, where no goodbye fits: at once, so
// that what the system still holds of the game is not sent on (over a slow
// link that would keep the caller taking it for seconds before it learns
// that it was cut and calls again to hear why).
void cut_inside(NsSocket* s) { ns_close_at_once(s); }

// Ends the handshake with caller i; its connection is retired, or (`inside`:
// it is cut inside the game) ended at once.
void drop_caller(Net* n, int i, bool inside = false) {
  if (n->handshake.callers[i].phase != CALLER_HELLO)
    account_charge(n, n->handshake.callers[i].ip, n->handshake.callers[i].served, ns_ticks());
  if (inside) cut_inside(&n->handshake.callers[i].sock);
  else retire(n, &n->handshake.callers[i].sock);
  n->handshake.callers[i].len = 0;
  n->handshake.callers[i].phase = CALLER_HELLO;
}

// Tells a caller why it is sent away: a BYE with the reason and, when it
// must wait, the seconds until it is served again (a short message that fits
// any socket buffer, sent without waiting). What the send returns is not
// looked at: the connection is retired either way, and a caller that does
// not take its goodbye is not waited for.
void say_bye(NsSocket s, int why, uint32_t wait_ms, const uint8_t* extra = nullptr, int extra_len = 0) {
  uint8_t bye[kByeMax];
  ns_send(s, bye, bye_message(bye, why, wait_ms, extra, extra_len));
}

// A caller from `ip` that cannot be served: it is told why and the
// connection is retired; told to wait, its address keeps its turn.
void turn_away(Net* n, NsSocket* s, uint32_t ip, int why, uint32_t wait_ms = 0, const uint8_t* extra = nullptr,
               int extra_len = 0) {
  say_bye(*s, why, wait_ms, extra, extra_len);
  if (wait_ms) turn_told(n, ip, ns_ticks(), wait_ms);
  retire(n, s);
}

// What a goodbye about the address's wait, `wait_ms`, carries behind the
// seconds (see BYE_LEFT_EARLY); its length in bytes.
int cool_extra(const NetCool& w, uint32_t wait_ms, uint8_t* out) {
  if (w.why == BYE_COOLING) return 0;
  if (w.why == BYE_SEND_TOO_SLOW) return two_numbers(out, w.need_kbit, w.went_kbit);
  return bye_game_extra(out, w.why, wait_ms, w.played, w.ended, w.helps, w.by_partner);
}

// Why an address waits, as the host's lines say it: "it was sent the game
// 12 s ago and did not play", "it left its last game 12 s ago after 18 s of
// play", "the host ended its last game 12 s ago after 18 s of play", "it
// ended its last game 12 s ago as too slow after 18 s of play".
const char* cool_text(const NetCool& w, uint32_t now, char* out, size_t size) {
  unsigned ago = (unsigned)((now - w.since) / 1000), s = (unsigned)w.played;
  if (w.why == BYE_LEFT_EARLY) snprintf(out, size, "it left its last game %u s ago after %u s of play", ago, s);
  else if (w.why == BYE_ENDED_EARLY && w.by_partner)
    snprintf(out, size, "it ended its last game %u s ago as too slow after %u s of play", ago, s);
  else if (w.why == BYE_ENDED_EARLY)
    snprintf(out, size, "the host ended its last game %u s ago after %u s of play", ago, s);
  else if (w.why == BYE_SEND_TOO_SLOW && !w.went_kbit)
    snprintf(out, size, "its link stalled while it was sent the game %u s ago", ago);
  else if (w.why == BYE_SEND_TOO_SLOW)
    snprintf(out, size,
             "its link was too slow to send the game %u s ago: about %u kbit/s came lately, sending it in time needs "
             "about %u",
             ago, (unsigned)w.went_kbit, (unsigned)w.need_kbit);
  else snprintf(out, size, "it was sent the game %u s ago and did not play", ago);
  return out;
}

// Whether what was sent to caller c ends between two messages, where a BYE
// may follow: not inside the state or its receipt.
bool between_messages(const Net* n, const NetCaller& c) {
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  return c.phase == CALLER_HELLO || c.tx_at == 0 || c.tx_at == n->handshake.pend_tx_len || c.tx_at == total;
}

void cool_address(Net* n, uint32_t ip, bool others, const NetCool* how = nullptr);

// A caller cut while the receipt behind the state goes out gets the rest of
// it when its socket takes it now (a few bytes), so that a goodbye can follow
// and tell it why.
void finish_receipt(const Net* n, NetCaller& c) {
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  if (c.phase != CALLER_STATE || c.tx_at <= n->handshake.pend_tx_len || c.tx_at >= total) return;
  int r = ns_send(c.sock, c.receipt + (c.tx_at - n->handshake.pend_tx_len), total - c.tx_at);
  if (r > 0) c.tx_at += r;
}

// What caller c's side has not yet acknowledged of what its connection
// took, beyond which a goodbye would come late (bytes: half a second at
// 256 kbit/s).
constexpr int kByeBehindBytes = 16384;

// Whether a goodbye to caller c would wait behind more than
// kByeBehindBytes of the game its side has not taken, as far as the system
// tells.
bool goodbye_late(NetCaller& c) {
  if (c.phase == CALLER_HELLO) return false;
  bool known = false;
  int unacked = ns_unacked(c.sock, c.tx_at, &known);
  return known && unacked > kByeBehindBytes;
}

// Ends the handshake with caller i and says why in the log; with `why` (a
// BYE_...) the caller is told too, where the stream is between messages.
// With `cools`, an address whose caller was sent the game waits before it
// is served again.
// A caller told to wait keeps its turn; one that was sent the game used it.
void reject(Net* n, int i, const char* reason, int why = -1, bool cools = false, uint32_t wait_ms = 0,
            const uint8_t* extra = nullptr, int extra_len = 0) {
  NetCaller& c = n->handshake.callers[i];
  bool served = c.phase != CALLER_HELLO, told = false;
  if (log_caller(n, served))
    printf(served ? "online: dropped a caller that was sent the game (%s)\n" : "online: rejected a connection (%s)\n",
           reason);
  // A goodbye behind much of the game its side has not taken yet would come
  // seconds late over a slow link, and its wait with it: such a caller is
  // cut at once instead, and told why (and the wait, from then) when it
  // calls again to learn it, losing no place.
  bool late = why >= 0 && goodbye_late(c);
  if (why >= 0 && !late) finish_receipt(n, c);
  if (why >= 0 && !late && between_messages(n, c)) {
    say_bye(c.sock, why, wait_ms, extra, extra_len);
    told = true;
  }
  uint32_t ip = c.ip;
  bool reset = late || !between_messages(n, c);
  // Told while it is still in its handshake, a caller that came for its
  // turn keeps it; one that goes untold ends it.
  if (served) turn_done(n, ip, ns_ticks(), false, told || late ? wait_ms : 0);
  else if (told && wait_ms) turn_told(n, ip, ns_ticks(), wait_ms);
  if (late) turn_cut(n, ip, ns_ticks());
  drop_caller(n, i, reset);
  if (served && cools) cool_address(n, ip, true);
}

// The address was sent the game and did not play, or (`how`, its why,
// played, ended and helps) its last game as the partner ended too soon: it
// waits NET_COOL_MS before it is served again, and (with `others`) its other
// callers that are sent the game go now.
void cool_address(Net* n, uint32_t ip, bool others, const NetCool* how) {
  uint32_t now = ns_ticks();
  NetCool* w = cooling(n, ip, now);
  for (NetCool& e : n->cool.addr) {
    if (w) break;
    if (!e.since || now - e.since >= NET_COOL_MS) w = &e;
  }
  if (!w) {
    w = &n->cool.addr[0];
    for (NetCool& e : n->cool.addr)
      if (now - e.since > now - w->since) w = &e;
  }
  *w = how ? *how : NetCool{0, 0, 0, BYE_COOLING, 0, -1, 0, 0, 0, false};
  w->ip = ip;
  w->since = now ? now : 1;
  w->turned = 0;
  char a[NS_IP_TEXT];
  if (!how && log_caller(n, true))
    printf("online: %s was sent the game and did not play: it is not served again for %u s\n",
           ns_ip_text(ip, a, sizeof a), (unsigned)(NET_COOL_MS / 1000));
  uint8_t extra[kByeExtraMax];
  int extra_len = cool_extra(*w, NET_COOL_MS, extra);
  for (int k = 0; k < NET_CALLERS && others; k++)
    if (n->handshake.callers[k].sock != NS_INVALID && n->handshake.callers[k].ip == ip &&
        n->handshake.callers[k].phase != CALLER_HELLO)
      reject(n, k, how ? "the last game of its address ended too soon" : "another caller from its address did not play",
             w->why, false, NET_COOL_MS, extra, extra_len);
}

// Reads what has arrived of caller i's HELLO. 1 once a complete, valid HELLO
// is there; 0 while it is incomplete; -1 after rejecting the caller.
int take_hello(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  // Never more than a HELLO's bytes.
  const int want = NET_HEADER + NET_HELLO_LEN;
  int ended = NS_AGAIN;  // 0: the caller closed; NS_FAIL: the connection failed
  while (c.len < want) {
    int r = ns_recv(c.sock, c.rx + c.len, want - c.len);
    if (r > 0) {
      c.len += r;
      continue;
    }
    if (r != NS_AGAIN) ended = r == 0 ? 0 : NS_FAIL;
    break;
  }
  // Judge each part as soon as it is there; a caller that went away is
  // named as that, unless what it sent was no HELLO already. A host search
  // says goodbye at once, to learn whether a host answers here.
  if (c.len >= NET_HEADER && c.rx[0] == MSG_BYE) {
    reject(n, i, "a host search asked whether a game is here", BYE_BROKEN);
    return -1;
  }
  if (c.len >= NET_HEADER && (c.rx[0] != MSG_HELLO || rd32(c.rx + 1) != (uint32_t)NET_HELLO_LEN)) {
    reject(n, i, "not this game", BYE_BROKEN);
    return -1;
  }
  int have_magic = c.len - NET_HEADER;
  if (have_magic > (int)sizeof kMagic) have_magic = (int)sizeof kMagic;
  if (have_magic > 0 && memcmp(c.rx + NET_HEADER, kMagic, (size_t)have_magic) != 0) {
    reject(n, i, "not this game", BYE_BROKEN);
    return -1;
  }
  if (c.len < want && ended != NS_AGAIN) {
    char why[160];
    if (ended == 0)
      snprintf(why, sizeof why, "%s",
               c.len == 0 ? "it closed the connection without a HELLO"
                          : "it closed the connection before its HELLO was complete");
    else snprintf(why, sizeof why, "its connection failed: %s", ns_error_text(ns_last_error()));
    reject(n, i, why);
    return -1;
  }
  if (c.len < want) {
    if (ns_ticks() - c.since >= NET_HELLO_MS) {
      char why[64];
      snprintf(why, sizeof why, c.len == 0 ? "it sent nothing within %u s" : "its HELLO was not complete within %u s",
               (unsigned)(NET_HELLO_MS / 1000));
      reject(n, i, why, BYE_LATE);
      return -1;
    }
    return 0;
  }
  if (rd32(c.rx + NET_HEADER + sizeof kMagic) != net_rom_crc) {
    reject(n, i, "different ROM", BYE_OTHER_ROM);
    return -1;
  }
  return 1;
}

// The last game of an address whose account is spent, as `extra` (`len`
// bytes from account_slow_extra for the wait `wait_ms`) tells it.
ByeSaid spent_game(const uint8_t* extra, int len, uint32_t wait_ms) {
  ByeSaid game{BYE_ACCOUNT, secs_up(wait_ms), 0, -1, -1, false, false};
  bye_game_read(extra, (uint32_t)len, &game);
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
  ByeSaid game = spent_game(extra, len, wait_ms);
  char keeps[64];
  if (game.helps > 0) snprintf(keeps, sizeof keeps, "an input delay of %d frames keeps", game.helps);
  else snprintf(keeps, sizeof keeps, "%s", "no input delay keeps");
  if (game.ended != BYE_LINK_TOO_SLOW)
    snprintf(out, size, "the game stood still %u s on its account in the last %u minutes", (unsigned)(still / 1000),
             (unsigned)(NET_ACCOUNT_SPAN_MS / 60000));
  else if (game.by_you)
    snprintf(out, size, "it ended its last game as too slow after %u s of play, and %s full speed",
             (unsigned)game.played, keeps);
  else
    snprintf(out, size, "its last game ran too slowly: the host ended it after %u s of play, and %s full speed",
             (unsigned)game.played, keeps);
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
  if (t.why == BYE_HELD && t.room) {
    if (log_caller(n, false))
      printf(
          "online: turned away a caller from %s (its link needs %.1f s of the callers' %u s a minute, free in %u s)\n",
          ns_ip_text(ip, a, sizeof a), (t.extra[0] | t.extra[1] << 8) / 10.0, (unsigned)(NET_HOLD_MS / 1000),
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
             parts_text(t.extra, t.extra_len, all, sizeof all));
  }
  if (t.why >= 0) {
    turn_away(n, s, ip, t.why, t.wait, t.extra, t.extra_len);
    turn_reaches(n, ip, now, t.whole);
    return false;
  }
  if (n->hold.turned) {
    printf("online: callers are served again (%u turned away meanwhile)\n", (unsigned)n->hold.turned);
    n->hold.turned = 0;
  }
  return true;
}

// A place for a new caller from `ip`, made when need be: an address has at
// most NET_ADDR_CALLERS places, its caller waiting longest for its HELLO
// making room; when every place is taken, the caller that waits longest for
// its HELLO makes room, if it came NET_HELLO_KEEP_MS ago or more, and not
// for a newcomer whose address called again `soon` (net_crowd.cpp). A caller
// that is being sent the game never does. kNoPlace when no place can be
// made; kCrowdedNow when one can be later (the newcomer is told when).
constexpr int kNoPlace = -1;
constexpr int kCrowdedNow = -2;

int free_place(Net* n, uint32_t ip, uint32_t now, bool soon) {
  int mine = 0, mine_hello = -1, hello = -1, free_at = -1;
  bool new_hello = false;  // a caller that waits for its HELLO came too lately to make room
  auto older = [&](int a, int b) {
    return b < 0 || now - n->handshake.callers[a].since > now - n->handshake.callers[b].since;
  };
  for (int i = 0; i < NET_CALLERS; i++) {
    const NetCaller& c = n->handshake.callers[i];
    if (c.sock == NS_INVALID) {
      if (free_at < 0) free_at = i;
      continue;
    }
    bool waits_hello = c.phase == CALLER_HELLO;
    if (c.ip == ip) {
      mine++;
      if (waits_hello && older(i, mine_hello)) mine_hello = i;
    }
    if (waits_hello && now - c.since < NET_HELLO_KEEP_MS) new_hello = true;
    else if (waits_hello && older(i, hello)) hello = i;
  }
  if (mine >= NET_ADDR_CALLERS) {
    if (mine_hello >= 0) reject(n, mine_hello, "another caller from its address came", BYE_CROWDED);
    return mine_hello >= 0 ? mine_hello : kNoPlace;
  }
  if (free_at >= 0) return free_at;
  if (hello < 0 || soon) return hello >= 0 || new_hello ? kCrowdedNow : kNoPlace;
  reject(n, hello, "too many callers at once", BYE_CROWDED);
  return hello;
}

// A caller from `ip` finds no place in the handshake (`why`, from
// free_place; `soon`, its address called again soon): it is told so; where
// a place may be made later, it is told to call again in
// NET_CROWDED_WAIT_MS, which gives it no turn.
void turn_away_crowded(Net* n, NsSocket* s, uint32_t ip, int why, bool soon) {
  char a[NS_IP_TEXT];
  if (why == kNoPlace) {
    if (log_caller(n, false)) printf("online: turned away a caller (too many callers at once)\n");
    turn_away(n, s, ip, BYE_CROWDED);
    return;
  }
  if (log_caller(n, false))
    printf("online: turned away a caller from %s (too many callers at once, %s: it is told to call again in %u s)\n",
           ns_ip_text(ip, a, sizeof a),
           soon ? "and its address called again within a second" : "all of those waiting for their HELLO new",
           (unsigned)(NET_CROWDED_WAIT_MS / 1000));
  say_bye(*s, BYE_CROWDED, NET_CROWDED_WAIT_MS);
  retire(n, s);
}

// Takes the connections waiting at the listening socket (see free_place).
void accept_callers(Net* n) {
  for (int k = 0; k < NET_CALLERS; k++) {
    uint32_t ip = 0;
    NsSocket s = ns_accept(n->listen_sock, &ip);
    if (s == NS_INVALID) return;
    set_mode(s);
    uint32_t now = ns_ticks();
    bool soon = call_again_soon(n, ip, now);
    if (!may_call(n, &s, ip, now)) continue;
    int slot = free_place(n, ip, now, soon);
    if (slot < 0) {
      turn_away_crowded(n, &s, ip, slot, soon);
      continue;
    }
    NetCaller& c = n->handshake.callers[slot];
    c.sock = s;
    c.len = 0;
    c.phase = CALLER_HELLO;
    c.since = now;
    c.ip = ip;
    c.tx_at = 0;
    c.has_read = false;
    c.number = ++n->handshake.taken;
    turn_calls(n, ip, slot, now);
  }
}

// The snapshot every caller with a valid HELLO is sent: the STATE message
// built whole from the machine as it is now. Null once it is taken, else
// why not.
const char* snapshot(Net* n, Snes* snes) {
  int size = snes_saveState(snes, nullptr);
  int total = NET_HEADER + 1 + size;
  uint8_t* m = (uint8_t*)malloc((size_t)total);
  if (!m) return "out of memory";
  m[0] = MSG_STATE;
  wr32(m + 1, (uint32_t)size + 1);
  m[NET_HEADER] = (uint8_t)n->delay;
  if (snes_saveState(snes, m + NET_HEADER + 1) != size) {
    free(m);
    return "the game's state did not come out whole";
  }
  n->handshake.pend_tx = m;
  n->handshake.pend_tx_len = total;
  return nullptr;
}

// True when the machine is still the one in the snapshot.
bool still_the_snapshot(Net* n, Snes* snes) {
  int size = n->handshake.pend_tx_len - NET_HEADER - 1;
  if (snes_saveState(snes, nullptr) != size) return false;
  uint8_t* now = (uint8_t*)malloc((size_t)size);
  if (!now) return true;  // nothing to compare with; the game was held all along
  // A state that does not come out whole is taken as another machine.
  bool same =
      snes_saveState(snes, now) == size && memcmp(now, n->handshake.pend_tx + NET_HEADER + 1, (size_t)size) == 0;
  free(now);
  return same;
}

void send_for_promise(Net* n, int i, uint32_t now);
void say_for_promise(Net* n, int i, uint32_t wait, const uint8_t* parts, int parts_len);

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
  if (t.owed) {
    say_for_promise(n, i, t.wait, t.extra, t.extra_len);
  } else if (t.why == BYE_HELD) {
    if (t.room)
      snprintf(why, sizeof why, "its link needs %.1f s of the callers' %u s a minute, free in %u s",
               (t.extra[0] | t.extra[1] << 8) / 10.0, (unsigned)(NET_HOLD_MS / 1000), (unsigned)secs_up(t.whole));
    else
      held_text(n, now, why, sizeof why);
    reject(n, i, why, BYE_HELD, false, t.wait, t.extra, t.extra_len);
  } else if (t.why == BYE_TURN) {
    snprintf(why, sizeof why, "%s; it is told to try again in %u s%s", line_text(false, t.early),
             (unsigned)secs_up(t.wait), parts_text(t.extra, t.extra_len, all, sizeof all));
    reject(n, i, why, BYE_TURN, false, t.wait, t.extra, t.extra_len);
  } else {
    return false;
  }
  turn_reaches(n, ip, now, t.whole);
  return true;
}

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

bool cut_for_fresh_room(Net* n, int i, uint32_t now);

// Callers that did not play held the game NET_HOLD_MS in the last minute:
// it goes on, and every caller being sent it goes, one whose link would
// take the game within a fresh allowance cut for room (cut_for_fresh_room).
// The snapshot goes at once, so that one of them calling again in this same
// pass is told why too.
void end_spent_hold(Net* n, uint32_t now) {
  if (!n->handshake.pend_tx || held_lately(n, now) < NET_HOLD_MS) return;
  printf("online: callers that did not play held the game %u s in the last minute - it goes on\n",
         (unsigned)(NET_HOLD_MS / 1000));
  // In the order of their turns in the line, so that rooms promised to
  // them keep that order.
  int order[NET_CALLERS], count = 0;
  for (int k = 0; k < NET_CALLERS; k++) {
    const NetCaller& c = n->handshake.callers[k];
    if (c.sock == NS_INVALID || c.phase == CALLER_HELLO) continue;
    int at = count++;
    for (; at > 0 && turn_before(n, c.ip, n->handshake.callers[order[at - 1]].ip, now); at--) order[at] = order[at - 1];
    order[at] = k;
  }
  // One that went on past NET_SERVE_MS and has had the whole game did not
  // play in the time it was given: its address waits, as for any caller
  // that did not play.
  for (int j = 0; j < count; j++) {
    const int k = order[j];
    if (!cut_for_fresh_room(n, k, now))
      reject(n, k, "the game stood still its longest for callers that did not play", BYE_HELD,
             n->handshake.callers[k].steady && n->handshake.callers[k].taken_all, hold_wait(n, now));
  }
  drop_state(n);
  snprintf(n->status, sizeof n->status, "%s", n->wait_status);
}

// ---- how a caller takes the game ----

// How a caller takes the game once NET_SERVE_MS have passed since its HELLO:
// it goes on; nothing came lately; its link would send the whole game
// within a fresh allowance but the allowance has no room left for the rest;
// its link is too slow even for that; its rate would let it go on, but
// nothing comes now (its link stalled).
enum { TAKES_ON, TAKES_STALLED, TAKES_NO_ROOM, TAKES_TOO_SLOW, TAKES_PAUSED };
// What the projection of a steady caller keeps free of the time left (ms).
constexpr uint32_t kSteadyMarginMs = 500;
// A caller that went on and took nothing for this long when it is cut
// (ms): its link stalled, whatever its rate of the last second or two.
constexpr uint32_t kStalledMs = 500;

// The bytes of the state and the receipt behind it (`total`) that caller c
// has taken: what its connection took, less what its side has not
// acknowledged yet. Moves its marks on (see NetCaller) and notes when it has
// them all: when its side acknowledged them, or, where the system does not
// tell that, when its receipt came back.
int mark_taking(NetCaller& c, int total, uint32_t now) {
  int taken = c.tx_at - ns_unacked(c.sock, c.tx_at, &c.taken_known);
  if (taken < 0) taken = 0;
  if (((c.taken_known && taken >= total) || c.has_read) && !c.taken_all) c.taken_all = now ? now : 1;
  if (taken != c.last_taken) {
    c.last_taken = taken;
    c.moved_at = now;
  }
  if (now - c.mark_at[1] >= NET_STEADY_MS) {
    c.mark_at[0] = c.mark_at[1];
    c.mark_taken[0] = c.mark_taken[1];
    c.mark_at[1] = now;
    c.mark_taken[1] = taken;
  }
  return taken;
}

// The ms caller c's link takes for `bytes` at its rate since its older
// mark (the last NET_STEADY_MS or so), `taken` bytes taken now; 0 when
// nothing came since that mark.
double ms_for(const NetCaller& c, int taken, int bytes, uint32_t now) {
  int lately = taken - c.mark_taken[0];
  uint32_t span = now - c.mark_at[0];
  return lately > 0 && span ? (double)bytes * span / lately : 0;
}

// Caller c's rate (kbit/s of the game's bytes) since its older mark.
uint32_t kbit_lately(const NetCaller& c, int taken, uint32_t now) {
  uint32_t span = now - c.mark_at[0];
  return span && taken > c.mark_taken[0] ? (uint32_t)((uint64_t)(taken - c.mark_taken[0]) * 8 / span) : 0;
}

// Caller c, NET_SERVE_MS or more after its HELLO, with `taken` of `total`
// bytes: it goes on while it has had everything less than NET_PROVE_MS, or
// while at its rate since its older mark the rest comes within what is left
// of the callers' NET_HOLD_MS (all of them together, this one included),
// kSteadyMarginMs kept free; it stalled when nothing came since that mark,
// or when, judged for the first time, it would go on but took nothing for
// kStalledMs.
// Else at that rate the whole game comes within a fresh allowance (no
// room now: others spent it), or it does not (too slow).
int judge_taking(const Net* n, const NetCaller& c, int taken, int total, uint32_t now) {
  if (c.taken_all) return now - c.taken_all < NET_PROVE_MS ? TAKES_ON : TAKES_STALLED;
  // All of it handed over, and what its side took of the end unknown: it
  // goes on while the callers' allowance lasts, never judged as one that had
  // it all and did not play.
  if (!c.taken_known && c.tx_at >= total) return TAKES_ON;
  double need = ms_for(c, taken, total - taken, now);
  if (need <= 0) return TAKES_STALLED;
  uint32_t held = held_lately(n, now);
  uint32_t rest = held < NET_HOLD_MS ? NET_HOLD_MS - held : 0;
  // Not let go on when nothing comes now, to be cut as stalled a moment
  // later.
  if (need + kSteadyMarginMs <= rest) return c.steady || now - c.moved_at < kStalledMs ? TAKES_ON : TAKES_PAUSED;
  return ms_for(c, taken, total, now) + kSteadyMarginMs <= NET_HOLD_MS ? TAKES_NO_ROOM : TAKES_TOO_SLOW;
}

// The rate (kbit/s, rounded up to 10) that sends `total` bytes within the
// callers' NET_HOLD_MS less kSteadyMarginMs, with a twentieth more for what
// the network adds to every packet: above the rate of the game's bytes of
// any link judged too slow (judge_taking).
uint32_t needed_kbit(int total) {
  double kbit = (double)total * 8 * 1.05 / (NET_HOLD_MS - kSteadyMarginMs);
  return ((uint32_t)kbit + 10) / 10 * 10;
}

// What the host's line says of how caller c took `taken` of `total` bytes:
// "164 of 258 KB in 5.0 s (about 264 kbit/s since its HELLO, 120 kbit/s in
// the last 1.4 s)".
const char* taking_text(const NetCaller& c, int taken, int total, uint32_t now, char* out, size_t size) {
  uint32_t spent = now - c.served;
  snprintf(out, size, "%u of %u KB in %.1f s (about %u kbit/s since its HELLO, %u kbit/s in the last %.1f s)",
           (unsigned)(taken / 1024), (unsigned)(total / 1024), spent / 1000.0,
           spent ? (unsigned)((uint64_t)taken * 8 / spent) : 0u, (unsigned)kbit_lately(c, taken, now),
           (now - c.mark_at[0]) / 1000.0);
  return out;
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
  uint32_t need = std::max((uint32_t)ms_for(c, taken, total, now) + kSteadyMarginMs, kServeRoomMs);
  uint32_t kbit = kbit_lately(c, taken, now), ip = c.ip, held = held_lately(n, now);
  char took[160], a[NS_IP_TEXT];
  taking_text(c, taken, total, now, took, sizeof took);
  drop_caller(n, i, true);
  // Told when it calls again, as at its HELLO (room_wait), from the place
  // it has then: the one it keeps, or one at the back. Named before the
  // place is taken, so that one without a place takes the place it would
  // have kept (new_place).
  bool kept = turn_keeps_place_for_room(n, ip, now);
  uint32_t whole = std::max(need_wait(n, ip, now, need, kLineHorizonMs), (uint32_t)1000);
  uint32_t wait = std::min(whole, NET_LONGEST_WAIT_MS);
  turn_needs(n, ip, now, need, kbit);
  if (kept) turn_told(n, ip, now, wait);
  else turn_done(n, ip, now, false, wait);
  turn_cut(n, ip, now);  // it calls again at once to learn why
  turn_reaches(n, ip, now, whole);
  char when[64];
  if (whole > NET_LONGEST_WAIT_MS)
    snprintf(when, sizeof when, "%u s, of the %u s until there is room", (unsigned)(NET_LONGEST_WAIT_MS / 1000),
             (unsigned)secs_up(whole));
  else snprintf(when, sizeof when, "%u s, when there is room", (unsigned)secs_up(whole));
  if (log_caller(n, true))
    printf(
        "online: the caller from %s took %s; at that rate the game takes %.1f s of the callers' %u s a minute, "
        "and callers held it %.1f s in the last minute: it is told to call again in %s\n",
        ns_ip_text(ip, a, sizeof a), took, (need + 99) / 100 / 10.0, (unsigned)(NET_HOLD_MS / 1000), held / 1000.0,
        when);
}

// Caller i goes as the callers' allowance is spent, most often before it
// was judged (within NET_SERVE_MS of its HELLO): when it does not have the
// whole game (nor was handed all of it, its end unconfirmed) and its rate
// since its older mark would bring all of it within a fresh allowance, it
// is cut for room and promised it (cut_for_room), as a caller judged so is
// (true); a slow player served with little of the allowance left is not
// sent to the back of the line with nothing.
bool cut_for_fresh_room(Net* n, int i, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  int taken = mark_taking(c, total, now);
  // The allowance is spent, so nothing is left for the rest: judged now, a
  // caller whose link would take the game within a fresh allowance has no
  // room, and any other (one that has it all, or was handed all of it with
  // its end unknown, or is too slow) is not cut for room.
  if (judge_taking(n, c, taken, total, now) != TAKES_NO_ROOM) return false;
  cut_for_room(n, i, taken, total, now);
  return true;
}

// Caller i is cut as `how` judged it (judge_taking), having taken `taken`
// of `total` bytes: one too slow is told so where it can be, and its
// address waits NET_COOL_MS, its callers told that the link is too slow to
// send the game and the rate it needs; one whose link stalled after it went
// on is told that; one that stalled within its first NET_SERVE_MS, or that
// had all of it and did not play, did not play.
void cut_caller(Net* n, int i, int how, int taken, int total, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  if (how == TAKES_NO_ROOM) return cut_for_room(n, i, taken, total, now);
  char took[160], why[320];
  taking_text(c, taken, total, now, took, sizeof took);
  // A link that stalls after it went on held the game past NET_SERVE_MS
  // and did not play: its address waits, as for any caller that did not
  // play, but it is told what happened.
  bool stalled =
      how == TAKES_PAUSED || (c.steady && !c.taken_all && (how == TAKES_STALLED || now - c.moved_at >= kStalledMs));
  if (how == TAKES_TOO_SLOW || stalled) {
    NetCool cool{0,    0, 0, BYE_SEND_TOO_SLOW, 0, -1, 0, needed_kbit(total), stalled ? 0 : kbit_lately(c, taken, now),
                 false};
    if (stalled)
      snprintf(why, sizeof why, "its link stalled: nothing came for %.1f s after %u of %u KB in %.1f s",
               (now - c.moved_at) / 1000.0, (unsigned)(taken / 1024), (unsigned)(total / 1024),
               (c.moved_at - c.served) / 1000.0);
    else
      snprintf(why, sizeof why,
               "the link is too slow to send the game: %s%s; sending it in time needs about %u kbit/s of this PC's "
               "upstream",
               took, c.steady ? ", slower than when it went on" : "", (unsigned)cool.need_kbit);
    // Cut at once, without a goodbye even where one would fit: what the
    // system holds for it would take seconds more over this link. Calling
    // again, it is told why (its address waits).
    uint32_t ip = c.ip;
    if (log_caller(n, true)) printf("online: dropped a caller that was sent the game (%s)\n", why);
    drop_caller(n, i, true);
    turn_done(n, ip, now, false, 0);
    cool_address(n, ip, true, &cool);
    char a[NS_IP_TEXT];
    if (log_caller(n, true))
      printf("online: the link to %s %s: it is not served again for %u s\n", ns_ip_text(ip, a, sizeof a),
             stalled ? "stalled while it was sent the game" : "is too slow to send the game",
             (unsigned)(NET_COOL_MS / 1000));
    return;
  }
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

// The most of the callers' allowance a link may need (ms): what a caller
// sent away for another's promise is owed.
constexpr uint32_t kOwedNeedMs = NET_HOLD_MS - kSteadyMarginMs;

// Caller i is sent away, told to try again in `wait` ms, for room promised
// to others: its turn is owed the room behind those promises (turn_owes).
// `parts` (`parts_len` bytes) are the wait's parts as line_wait gives them
// with the byte that says so behind them (turn_reason).
void say_for_promise(Net* n, int i, uint32_t wait, const uint8_t* parts, int parts_len) {
  char why[256], a[NS_IP_TEXT], all[64];
  snprintf(why, sizeof why, "%s; %s is told to try again in %u s%s", kPromisedRoom,
           ns_ip_text(n->handshake.callers[i].ip, a, sizeof a), (unsigned)secs_up(wait),
           parts_text(parts, parts_len, all, sizeof all));
  reject(n, i, why, BYE_TURN, false, wait, parts, parts_len);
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
  uint8_t parts[kByeExtraMax];
  int parts_len = 0;
  uint32_t whole = 0, wait = std::max(line_wait(n, ip, now, parts, &parts_len, &whole), (uint32_t)1000);
  parts_len = turn_reason(parts, parts_len, kForPromise);
  say_for_promise(n, i, wait, parts, parts_len);
  if (!turn_owed(n, ip, now)) {
    turn_owes(n, ip, now, kOwedNeedMs);
    turn_told(n, ip, now, wait);
  }
  if (sent) turn_sent_away(n, ip, now);
  turn_reaches(n, ip, now, whole);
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

// Hands caller i's socket what it takes now of the state and the receipt
// behind it, one piece at most; once the last byte is out the caller's
// receipt and first input are awaited.
void send_state(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  if (!keeps_taking(n, i)) return;
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  int budget = NET_STATE_PIECE;
  while (budget > 0 && c.tx_at < total) {
    bool state = c.tx_at < n->handshake.pend_tx_len;
    const uint8_t* from = state ? n->handshake.pend_tx + c.tx_at : c.receipt + (c.tx_at - n->handshake.pend_tx_len);
    int want = (state ? n->handshake.pend_tx_len : total) - c.tx_at;
    if (want > budget) want = budget;
    int r = ns_send(c.sock, from, want);
    if (r > 0) {
      c.tx_at += r;
      budget -= r;
      continue;
    }
    if (r == NS_AGAIN) return;
    reject(n, i, ns_error_text(ns_last_error()), -1, true);
    return;
  }
  if (c.tx_at < total) return;
  c.phase = CALLER_PROVING;
  c.len = 0;
}

// Judges caller i's message after the state once its header (and, for the
// receipt, its payload) is there: the receipt it was sent, then its input
// for the first frame after the delay; a PAUSE on the way is passed over. 1:
// the caller plays; 0: go on reading; -1 after dropping the caller.
int judge_first(Net* n, int i, int need) {
  NetCaller& c = n->handshake.callers[i];
  int type = c.rx[0];
  uint32_t len = rd32(c.rx + 1);
  bool input = type == MSG_INPUT && len == NET_INPUT_LEN, pause = type == MSG_PAUSE && len == NET_PAUSE_LEN,
       receipt = type == MSG_RECEIPT && len == NET_RECEIPT_LEN;
  if (!input && !pause && !receipt) {
    if (type == MSG_BYE) reject(n, i, "it left", -1, true);
    else reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (input && !c.has_read) {
    reject(n, i, "it played before it had read the whole game", BYE_BROKEN, true);
    return -1;
  }
  if (receipt && c.has_read) {
    reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (c.len < need) return 0;
  if (receipt && memcmp(c.rx + NET_HEADER, c.receipt + NET_HEADER, NET_RECEIPT_LEN) != 0) {
    reject(n, i, "its receipt is not the one sent behind the game", BYE_BROKEN, true);
    return -1;
  }
  if (input && rd32(c.rx + NET_HEADER) != (uint32_t)n->delay) {
    reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (input) return 1;
  if (receipt) c.has_read = true;
  c.len = 0;
  return 0;
}

// Reads caller i's messages after the state (see judge_first). 1 once its
// first input is there; 0 while it is not; -1 after dropping the caller.
int take_first_input(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  // At most NET_READ_PIECE bytes a poll: a caller that sends without a break
  // (PAUSE after PAUSE) keeps neither the deadline below, nor the other
  // callers, nor the play loop waiting.
  for (int taken = 0; taken < NET_READ_PIECE;) {
    int need = NET_HEADER;
    if (c.len >= NET_HEADER) {
      // judge_first drops every message but the three short ones of this
      // phase before its length counts, so no length field adds up past them
      uint32_t len = rd32(c.rx + 1);
      if (len <= NET_RECEIPT_LEN) need = NET_HEADER + (int)len;
      int got = judge_first(n, i, need);
      if (got != 0) return got;
      if (c.len == 0) continue;  // a whole receipt or PAUSE was taken
    }
    int r = ns_recv(c.sock, c.rx + c.len, need - c.len);
    if (r > 0) {
      c.len += r;
      taken += r;
      continue;
    }
    if (r != NS_AGAIN) {
      reject(n, i, r == 0 ? "it closed the connection" : ns_error_text(ns_last_error()), -1, true);
      return -1;
    }
    break;
  }
  return keeps_taking(n, i) ? 0 : -1;
}

// Caller i played first: it becomes the partner, every other caller is told
// that the host now plays with a partner (one that was being sent the game
// lost no turn of its own: its address does not wait), and lockstep begins.
bool go_live(Net* n, int i, Snes* snes) {
  NetCaller& c = n->handshake.callers[i];
  if (!still_the_snapshot(n, snes)) {
    // The game was not held while it was sent: the callers' machines are not
    // the host's, so none of them can play.
    for (int k = 0; k < NET_CALLERS; k++)
      if (n->handshake.callers[k].sock != NS_INVALID && n->handshake.callers[k].phase != CALLER_HELLO)
        reject(n, k, "the game went on while it was being sent");
    return false;
  }
  // The guest's machine started its picture and sound ring afresh when it
  // loaded the state; the host's still hold what it ran before. The host
  // loads its own snapshot (the machine it is) so that both PCs give the
  // same sound and pictures from the first frame on.
  // The machine is the snapshot (checked above), so a load that fails leaves
  // both PCs the same machine, only their first pictures and sounds differ.
  const int size = n->handshake.pend_tx_len - NET_HEADER - 1;
  if (!snes_loadState(snes, n->handshake.pend_tx + NET_HEADER + 1, size))
    printf("online: the host could not load the game it sent - the first frames' picture and sound may differ\n");
  n->sock = c.sock;
  n->partner.ip = c.ip;
  n->partner.live = ns_ticks();
  n->partner.ended = -1;
  n->partner.by_partner = false;
  n->partner.helps = 0;
  c.sock = NS_INVALID;
  c.phase = CALLER_HELLO;
  setup_lockstep(n, account_pause_used(n, c.ip, n->partner.live));
  account_link_start(n, c.ip, c.served, ns_ticks());
  turn_done(n, c.ip, ns_ticks(), true, 0);
  memcpy(n->rx, c.rx, (size_t)c.len);  // its first input, parsed with the rest
  n->rx_len = c.len;
  c.len = 0;
  for (NetCaller& o : n->handshake.callers) {
    if (o.sock == NS_INVALID) continue;
    if (log_caller(n, o.phase != CALLER_HELLO))
      printf("online: turned away a caller (already playing with a partner)\n");
    // As in reject: a goodbye behind much of the game its side has not
    // taken would come seconds late, and it would miss its turn; such a
    // caller is cut at once and told when it calls again, losing no place.
    bool late = goodbye_late(o);
    if (!late) finish_receipt(n, o);
    bool told = !late && between_messages(n, o);
    if (o.phase != CALLER_HELLO) {
      account_charge(n, o.ip, o.served, ns_ticks());
      turn_done(n, o.ip, ns_ticks(), false, told || late ? NET_BUSY_WAIT_MS : 0);
      if (late) turn_cut(n, o.ip, ns_ticks());
    }
    if (told) turn_away(n, &o.sock, o.ip, BYE_BUSY, NET_BUSY_WAIT_MS);
    else cut_inside(&o.sock);
    o.len = 0;
    o.phase = CALLER_HELLO;
  }
  drop_state(n);
  // The game stood still for the partner since its HELLO: that time counts
  // with the callers' only when it does not play after all
  // (judge_gone_partner, from the account's link_ms).
  add_hold(n, c.served, ns_ticks(), true);
  start_playing(n);
  return true;
}

// The partner is gone. One that went before it sent net_played_frames
// inputs played too short a game: the time the game stood still for it
// counts with the callers' who did not play, and its address waits before it
// is served again, told how long it played and how its game ended.
void judge_gone_partner(Net* n, uint32_t now) {
  uint32_t inputs = n->inputs.remote_next - (uint32_t)n->delay;
  if (n->partner.ip && n->partner.ended == BYE_LINK_TOO_SLOW)
    account_ended_slow(n, n->partner.ip, (n->partner.ended_at - n->partner.live) / 1000, n->partner.helps,
                       n->partner.by_partner);
  if (n->partner.ip && inputs < net_played_frames) {
    char a[NS_IP_TEXT], lim[32];
    const NetLastPartner& p = n->partner;
    NetCool how{};
    how.why = p.ended < 0 ? BYE_LEFT_EARLY : BYE_ENDED_EARLY;
    how.played = (p.ended_at - p.live) / 1000;
    how.ended = p.ended;
    how.helps = p.helps;
    how.by_partner = p.by_partner;
    // Its play is said in seconds: of the link, and of the game its inputs
    // made at the game's pace, which must reach the limit to count.
    double game_s = inputs / NET_FULL_SPEED;
    const char* line = p.ended < 0 ? "online: player 2 at %s left after %u s of play (%.1f s of the game at its pace, "
                                     "under %s): it is not served again for %u s\n"
                       : p.by_partner
                           ? "online: player 2 at %s ended its game as too slow after %u s of play (%.1f s of the "
                             "game at its pace, under %s): it is not served again for %u s\n"
                           : "online: the host ended the game of player 2 at %s after %u s of play (%.1f s of the "
                             "game at its pace, under %s): it is not served again for %u s\n";
    if (log_partner(n))
      printf(line, ns_ip_text(p.ip, a, sizeof a), (unsigned)how.played, game_s,
             limit_text(net_played_frames / 60 * 1000, lim, sizeof lim), (unsigned)(NET_COOL_MS / 1000));
    add_hold(n, now - n->acct.link_ms, now);
    cool_address(n, p.ip, true, &how);
  }
  n->partner.ip = 0;
}

}  // namespace

// While a partner plays: callers are turned away at once, at most
// kBusyAccepts in a pass of the play loop (the others wait in the system's
// backlog for the next pass), so that a flood of callers never holds a frame
// up.
void turn_away_callers(Net* n) {
  end_lines_minute(n, ns_ticks());
  for (int k = 0; k < kBusyAccepts; k++) {
    uint32_t ip = 0;
    NsSocket s = ns_accept(n->listen_sock, &ip);
    if (s == NS_INVALID) break;
    turn_arrives(n, ip, ns_ticks());
    if (log_caller(n, false)) printf("online: turned away a caller (already playing with a partner)\n");
    turn_away(n, &s, ip, BYE_BUSY, NET_BUSY_WAIT_MS);
  }
  drain_closing(n);
}

uint32_t held_lately(const Net* n, uint32_t now, uint32_t ahead) {
  uint32_t sec = now / 1000 + ahead, sum = 0;
  for (int b = 0; b < NET_HOLD_BINS; b++)
    if (sec - n->hold.sec[b] <= NET_HOLD_SPAN_MS / 1000) sum += n->hold.ms[b];
  return sum;
}

bool could_serve(Net* n, uint32_t ip, uint32_t now) {
  return n->state == NET_HOST_WAITING && !account_wait(n, ip, now) && !cooling(n, ip, now) &&
         !hold_wait(n, now);
}

uint32_t hold_left(const Net* n, uint32_t now) {
  uint32_t held = held_lately(n, now);
  return held < NET_HOLD_MS ? NET_HOLD_MS - held : 0;
}

void partner_ended(Net* n, int bye, bool by_partner) {
  n->partner.ended_at = ns_ticks();
  n->partner.ended = bye;
  n->partner.by_partner = by_partner;
}

void partner_helps(Net* n, int delay) { n->partner.helps = delay; }

}  // namespace netlink

using namespace netlink;

bool net_host_listen(Net* n, int port, int delay) {
  clear_record(n);
  n->is_host = true;
  n->delay = delay < NET_MIN_DELAY ? NET_MIN_DELAY : delay > NET_MAX_DELAY ? NET_MAX_DELAY : delay;
  n->port = port;
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) {
    snprintf(n->status, sizeof n->status, "no socket for the game: %s", ns_error_text(ns_last_error()));
    printf("online: cannot host (%s)\n", n->status);
    return false;
  }
  // Without the reuse a restarted host may find its port still held by old
  // connections for a while: the bind below says so.
  ns_set_reuse(s);
  // Without the exclusive use (Windows) another program could bind the same
  // port and take its callers: said once listening, and hosted all the same.
  bool alone = ns_set_exclusive(s);
  int alone_err = alone ? 0 : ns_last_error();
  bool ok = port >= 1 && port <= 65535;
  int err = 0;
  if (ok && !(ns_bind(s, net_loopback_only ? NS_LOOPBACK : NS_ANY, port) && ns_listen(s, NET_BACKLOG))) {
    err = ns_last_error();
    ok = false;
  }
  if (!ok) {
    // The reason goes into `status` too, for the caller's message to the user.
    if (port < 1 || port > 65535) snprintf(n->status, sizeof n->status, "%d is not a port number (1 to 65535)", port);
    else if (ns_error_in_use(err))
      snprintf(n->status, sizeof n->status, "port %d is already in use (is another copy hosting?)", port);
    else snprintf(n->status, sizeof n->status, "port %d cannot be opened: %s", port, ns_error_text(err));
    printf("online: cannot listen on port %d (%s)\n", port,
           port < 1 || port > 65535 ? "not a port number" : ns_error_text(err));
    ns_close(&s);
    return false;
  }
  if (!alone)
    printf("online: port %d is not kept for this game alone (%s): another program could take its callers\n", port,
           ns_error_text(alone_err));
  // A host that listens on the loopback address only also announces there only.
  if (net_loopback_only) lan_loopback_only = 1;
  n->listen_sock = s;
  n->state = NET_HOST_WAITING;
  // The address callers reach this game at: the loopback address when it
  // listens there only.
  char addr[64];
  if (net_loopback_only) snprintf(addr, sizeof addr, "%s", "127.0.0.1");
  else lan_best_address(addr, sizeof addr, nullptr);
  snprintf(n->wait_status, sizeof n->wait_status, "hosting at %.40s:%d - waiting for player 2", addr, port);
  snprintf(n->status, sizeof n->status, "%s", n->wait_status);
  printf("online: hosting on port %d, waiting for player 2\n", port);
  return true;
}

bool net_host_poll(Net* n, Snes* snes) {
  if (n->state == NET_PLAYING) return true;
  if (n->state != NET_HOST_WAITING) return false;
  lan_announce(n->port, kPlayers, kPlayersIn);
  drain_closing(n);
  uint32_t now = ns_ticks();
  end_lines_minute(n, now);
  judge_gone_partner(n, now);
  count_hold(n, now);
  end_spent_hold(n, now);
  end_promised_hold(n, now);
  accept_callers(n);

  // Every caller as far as it has come: its HELLO; once that is valid, the
  // snapshot (taken at the first valid HELLO, while the game stands still)
  // and the receipt behind it; once they are out, the receipt sent back and
  // its first input. The first caller to play wins.
  for (int i = 0; i < NET_CALLERS; i++) {
    NetCaller& c = n->handshake.callers[i];
    if (c.sock == NS_INVALID) continue;
    if (c.phase == CALLER_HELLO) {
      if (take_hello(n, i) != 1 || !serve(n, i, snes)) continue;
    }
    if (c.phase == CALLER_STATE) send_state(n, i);
    if (c.sock != NS_INVALID && c.phase == CALLER_PROVING && take_first_input(n, i) == 1 && go_live(n, i, snes))
      return true;
  }
  bool sending = false;
  for (const NetCaller& c : n->handshake.callers)
    if (c.sock != NS_INVALID && c.phase != CALLER_HELLO) sending = true;
  if (sending) {
    snprintf(n->status, sizeof n->status, "%s", "player 2 is joining - the game waits");
  } else if (n->handshake.pend_tx) {
    // Every caller that was sent the game is gone: the game goes on alone.
    drop_state(n);
    snprintf(n->status, sizeof n->status, "%s", n->wait_status);
  }
  return false;
}

bool net_holds_game(const Net* n) { return n->state == NET_HOST_WAITING && n->handshake.pend_tx != nullptr; }

namespace netlink {

// Each kind of lines whose minute is over says how many of its lines were
// left out, and begins a new minute.
void end_lines_minute(Net* n, uint32_t now, bool ends) {
  struct Kind {
    NetLines* lines;
    const char* about;
  };
  const Kind kinds[] = {{&n->log.unserved, "callers"}, {&n->log.served, "callers"}, {&n->log.partners, "partners"}};
  for (const Kind& k : kinds) {
    NetLines* l = k.lines;
    if (now - l->from < NET_LOG_SPAN_MS && !ends) continue;
    if (l->left_out)
      printf("online: %u more lines about %s in the last minute were left out of the log\n", (unsigned)l->left_out,
             k.about);
    *l = NetLines{now, 0, 0};
  }
}

bool log_partner(Net* n) { return log_line(&n->log.partners); }

}  // namespace netlink
