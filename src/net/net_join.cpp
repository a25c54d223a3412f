// The guest's join: connect, send the HELLO, take the host's input delay and
// state, send back the receipt behind it, and begin lockstep.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_internal.h"
#include "snes.h"

namespace netlink {
namespace {

// A connect under way looks whether the program is ending at least this
// often (ms).
constexpr uint32_t kConnectLookMs = 50;
// A host that ended the connection inside the state this close to the
// NET_SERVE_MS it gives a caller (ms) did so for a link too slow (too_slow).
constexpr uint32_t kSlowMarginMs = 500;
// A host that had too many callers at once is called again this much later
// (ms).
constexpr uint32_t kCrowdedAgainMs = 2000;
// A host that ended the connection without a word after the game came is
// called again this much later (ms): at once, well within the time it keeps
// a caller's turn for the call that asks why.
constexpr uint32_t kAskWhyMs = 500;

// A state the host stopped sending midway: `had` of its `of` bytes came (`of`
// 0: none was cut) in `ms`, from its header to its last byte. `again`: this is the call made
// again to learn why.
struct Cut {
  uint32_t had = 0, of = 0;
  bool again = false;
  uint32_t ms = 0;
};

void say(Net* n, const char* fmt, ...);
void say_quitting(Net* n);
void say_no_game(Net* n, int why);
bool too_slow(uint32_t ms);
void say_cut(Net* n, const Cut& cut);
void say_gone(Net* n, const Cut& cut);
void say_refused(Net* n, NsSocket s, const uint8_t* head, uint32_t start, bool after_state, const Cut* cut = nullptr);

// The receipt the host sends behind the state, sent back: the host takes
// this PC as its partner only once it knows that the whole state was read.
bool take_receipt(Net* n, NsSocket s, uint32_t start, uint32_t state_len) {
  uint8_t m[NET_HEADER + NET_RECEIPT_LEN];
  int got = recv_all(s, m, NET_HEADER, start, NET_JOIN_MS);
  if (got == 1 && m[0] == MSG_BYE) {
    say_refused(n, s, m, start, true);
    return false;
  }
  if (got == 1 && (m[0] != MSG_RECEIPT || rd32(m + 1) != NET_RECEIPT_LEN)) {
    say_no_game(n, kClosed);
    return false;
  }
  if (got == 1) got = recv_all(s, m + NET_HEADER, NET_RECEIPT_LEN, start, NET_JOIN_MS);
  // The whole game came, and the host ended the connection before the
  // receipt behind it was whole, without a goodbye that says why.
  if (got == kClosed || got == kFailed) {
    say(n, "the host ended the connection after sending all %u KB of the game, without saying why", state_len / 1024);
    join_asks_why(n);
  } else if (got != 1) say_no_game(n, got);
  if (got != 1) return false;
  if (!send_all(s, m, sizeof m, start, NET_JOIN_MS)) {
    say(n, "could not answer the host (%s)", ns_error_text(ns_last_error()));
    return false;
  }
  return true;
}

// A line of the guest's handshake: printed, and kept in `status` for the
// caller's message to the user.
void say(Net* n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset_status(n, fmt, ap);
  va_end(ap);
  printf("online: %s\n", n->status);
}

// A join that the program's end stopped: the status says so, without a
// line of its own, as the program says that it quits.
void say_quitting(Net* n) { set_status(n, "%s", "the program is quitting"); }

// The rate (kbit/s) of `bytes` in `ms`.
uint32_t kbit_of(uint32_t bytes, uint32_t ms) { return ms ? (uint32_t)((uint64_t)bytes * 8 / ms) : 0; }

// The host told this PC to call again in `secs` for `reason`: the join's
// turn keeps it, so that the program calls again by itself then (a wait
// longer than the longest a host tells is none).
void turn_told_for(Net* n, uint32_t secs, bool or_later, const char* reason) {
  n->join_turn.told_ms = n->join_turn.whole_ms = secs * 1000 <= NET_LONGEST_WAIT_MS ? secs * 1000 : 0;
  n->join_turn.or_later = or_later;
  snprintf(n->join_turn.reason, sizeof n->join_turn.reason, "%s", reason);
}

// The line of a host of an earlier version, which gives every caller
// NET_SERVE_MS, that cut the state (`cut`) that late and then called this
// PC one that did not play: what came and the upstream that host needs,
// and the wait it asked (`wait`, as wait_text says it).
void say_cut_late(Net* n, const Cut* cut, const char* wait) {
  // The earlier host's NET_SERVE_MS, a twentieth more for what the network
  // adds to every packet.
  uint32_t need = (uint32_t)((uint64_t)cut->of * 8 * 21 / 20 / NET_SERVE_MS + 10) / 10 * 10;
  say(n,
      "the link is too slow to send the game in the %u s this host gives: %u of %u KB came in %.1f s (about %u "
      "kbit/s), and it needs about %u kbit/s upstream%s",
      (unsigned)(NET_SERVE_MS / 1000), cut->had / 1024, cut->of / 1024, cut->ms / 1000.0, kbit_of(cut->had, cut->ms),
      need, wait);
}

// Whether the host cut the state (`cut`) for a link too slow to send it:
// it says so (BYE_SEND_TOO_SLOW), or a host of an earlier version, which
// gives every caller NET_SERVE_MS, cut it that late and then calls this PC
// one that did not play. The line says so, what came and the upstream the
// host needs; false for any other goodbye, and for a BYE_SEND_TOO_SLOW with
// no game of this PC's own cut: the host keeps that wait by address, so it
// may speak of another PC's link behind the same router, and the refusal
// says it of a PC at this address.
bool say_too_slow(Net* n, const ByeSaid& bye, const Cut* cut) {
  bool own = cut && cut->of;
  bool cut_late = own && cut->had < cut->of && too_slow(cut->ms);
  if (!own || (bye.why != BYE_SEND_TOO_SLOW && !(bye.why == BYE_COOLING && cut_late))) return false;
  char wait[96], came[96], what[sizeof n->join_turn.reason];
  wait_text(bye.wait, wait, sizeof wait);
  if (bye.why == BYE_COOLING) {
    say_cut_late(n, cut, wait);
    turn_told_for(n, bye.wait, false, "the link is too slow to send the game");
    return true;
  }
  snprintf(came, sizeof came, ": %u of %u KB came in %.1f s (about %u kbit/s on average)", cut->had / 1024,
           cut->of / 1024, cut->ms / 1000.0, kbit_of(cut->had, cut->ms));
  send_slow_text(bye.send, came, what, sizeof what);
  say(n, "%s%s", what, wait);
  // It waits as told and calls again by itself (a link that stalled may do
  // better then).
  turn_told_for(n, bye.wait, false, what);
  return true;
}

// Whether the host told this PC to wait for room in its callers' allowance
// for the link of its address (BYE_HELD carrying the tenths of a second the
// link needs of it and its rate lately): it says so; false for any other
// goodbye. The wait and the reason go to the join's turn (the caller calls
// again then). The host keeps that room by address: the link is this PC's
// only on the call made again after its own game was cut (`cut`), else a
// PC's at this address (this one on an earlier call, or another behind the
// same router).
bool say_held(Net* n, const ByeSaid& bye, const Cut* cut) {
  if (bye.why != BYE_HELD || !bye.room.told) return false;
  uint32_t kbit = bye.room.kbit;
  char wait[96], reason[sizeof n->join_turn.reason];
  wait_text(bye.wait, wait, sizeof wait);
  // The time callers held the host's game may be this PC's own (a call cut
  // before): the words name no one.
  snprintf(reason, sizeof reason,
           "the host's time for callers ran short: at about %u kbit/s %s takes %.1f s of the %u s a minute the host "
           "gives callers, and the host has room for that later",
           (unsigned)kbit, cut && cut->of ? "this link" : "the link of a PC at this address", bye.room.need_tenths / 10.0,
           (unsigned)(NET_HOLD_MS / 1000));
  say(n, "%s%s", reason, wait);
  // A host tells room beyond the longest wait as that wait: it tells the
  // rest when this PC calls again then.
  turn_told_for(n, bye.wait, bye.wait * 1000 == NET_LONGEST_WAIT_MS, reason);
  return true;
}

}  // namespace

void join_asks_why(Net* n) {
  n->join_turn = NetJoinTurn{};
  n->join_turn.told_ms = n->join_turn.whole_ms = kAskWhyMs;
  n->join_turn.asks_why = true;
}

void join_told(Net* n, ByeSaid bye, bool after_state) {
  // A host with too many callers at once names no wait: a moment later it
  // has room again.
  uint32_t wait = bye.why == BYE_CROWDED && !bye.wait ? kCrowdedAgainMs : bye.wait * 1000;
  n->join_turn.told_ms = wait <= NET_LONGEST_WAIT_MS ? wait : 0;
  n->join_turn.or_later = bye_in_parts(bye);
  n->join_turn.whole_ms = !n->join_turn.or_later          ? n->join_turn.told_ms
                          : bye.turn.whole_s == kBeyondReckoning ? UINT32_MAX
                                                                 : bye.turn.whole_s * 1000;
  bye.wait = 0;
  refusal_text(n, bye, after_state, n->join_turn.reason, sizeof n->join_turn.reason);
}

namespace {

// The host sent a goodbye instead of the game, or (`after_state`) instead of
// the receipt behind it (its header in `head`): the guest's line says why,
// and how long the host asks it to wait; `cut`, what came of a state the
// host cut before this goodbye.
void say_refused(Net* n, NsSocket s, const uint8_t* head, uint32_t start, bool after_state, const Cut* cut) {
  uint32_t len = rd32(head + 1);
  uint8_t p[kByeMax - NET_HEADER] = {BYE_QUIT, 0};
  if (len > sizeof p || (len > 0 && recv_all(s, p, (int)len, start, NET_JOIN_MS) != 1)) len = 0;
  ByeSaid bye = bye_read(p, len);
  if (say_too_slow(n, bye, cut) || say_held(n, bye, cut)) return;
  char text[384];
  refusal_text(n, bye, after_state, text, sizeof text);
  say(n, "%s", text);
  join_told(n, bye, after_state);
}

// Whether a host of an earlier version, which gives a caller NET_SERVE_MS,
// ended the connection inside the state, the game having come for `ms`
// (a round trip less than since the HELLO), for a link too slow to take it
// in that time.
bool too_slow(uint32_t ms) { return ms + kSlowMarginMs >= NET_SERVE_MS; }

// The guest's line for a host that ended the connection inside the state
// again on the call made again.
void say_cut(Net* n, const Cut& cut) {
  say(n, "the host stopped sending the game after %u of %u KB again; try again", cut.had / 1024, cut.of / 1024);
}

// The guest's line for a host that ended the connection inside the state
// and did not answer when called again.
void say_gone(Net* n, const Cut& cut) {
  if (!cut.of) say(n, "%s", "the host ended the connection after the game came and then did not answer");
  else
    say(n, "the host stopped sending the game after %u of %u KB and then did not answer", cut.had / 1024,
        cut.of / 1024);
}

// A call that the host did not answer: false. One made to learn why the
// host ended the last connection (Cut::again) says so.
bool unanswered(Net* n, const Cut& cut) {
  if (cut.again) say_gone(n, cut);
  return false;
}

// The guest's line for a handshake that did not bring the game.
void say_no_game(Net* n, int why) {
  if (why == kClosed) say(n, "the host did not send the game (is it running this same ROM?)");
  else if (why == kTimedOut) say(n, "the host did not send the game within %u s", (unsigned)(NET_JOIN_MS / 1000));
  else if (why == kQuitting) say_quitting(n);
  else say(n, "the host did not send the game (%s)", ns_error_text(ns_last_error()));
}

// The host and the port that `address` names ("host" or "host:port"; the
// default port when it names none).
void split_address(const char* address, char* host, size_t host_size, char* port, size_t port_size) {
  snprintf(host, host_size, "%s", address ? address : "");
  snprintf(port, port_size, "%d", NET_DEFAULT_PORT);
  char* colon = strrchr(host, ':');
  if (colon) {
    snprintf(port, port_size, "%s", colon + 1);
    *colon = 0;
  }
}

// Waits for the connect on `s` to end within timeout_ms: as ns_wait says
// it (0: no end within the time, or the program is ending).
int connect_wait(NsSocket s, int timeout_ms) {
  uint32_t t0 = ns_ticks();
  uint32_t limit = timeout_ms > 0 ? (uint32_t)timeout_ms : 0;
  for (;;) {
    uint32_t rest = left(t0, limit);
    int ready = ns_wait(s, true, rest < kConnectLookMs ? (int)rest : (int)kConnectLookMs);
    if (ready != 0 || rest == 0 || quitting()) return ready;
  }
}

// Says why a call to `host`:`port` got no connection (`ready`, what
// connect_wait said, -1: it never began; `err`, the socket's error).
void say_no_connection(Net* n, const char* host, const char* port, int ready, int err, int timeout_ms) {
  if (ready == 0 && quitting()) say_quitting(n);
  else if (ready == 0) say(n, "no answer from %s:%s (none within %.1f s)", host, port, timeout_ms / 1000.0);
  // A refusal is the other PC's answer that nothing takes calls there.
  else if (ns_error_refused(err))
    say(n, "nothing listens at %s:%s (a wrong port, or the host has not started)", host, port);
  // No route: the call never left this PC.
  else if (ns_error_no_route(err))
    say(n,
        "cannot call %s:%s: this PC has no route to that address (%s), so the call did not leave this PC; check the "
        "address, and that this PC is on the host's network (or on the VPN you both use, such as Radmin VPN)",
        host, port, ns_error_text(err));
  else if (err != 0) say(n, "no answer from %s:%s (%s)", host, port, ns_error_text(err));
  else say(n, "no answer from %s:%s", host, port);
}

// Connects to the host at ip:port_num (`host`:`port` as the user wrote it)
// within timeout_ms. The connected socket, or NS_INVALID after saying why.
NsSocket connect_host(Net* n, const char* host, const char* port, uint32_t ip, int port_num, int timeout_ms) {
  NsSocket s = ns_tcp_socket();
  printf("online: connecting to %s:%s ...\n", host, port);
  // A refused or failed connect shows at once as an error on the socket; the
  // time-out is counted on the tick clock.
  int ready = -1, err = 0;
  if (s == NS_INVALID || !ns_connect_start(s, ip, port_num)) {
    err = ns_last_error();
  } else {
    ready = connect_wait(s, timeout_ms);
    if (ready != 0) err = ns_socket_error(s);
  }
  if (ready != 1 || err != 0) {
    say_no_connection(n, host, port, ready, err, timeout_ms);
    ns_close(&s);
    return NS_INVALID;
  }
  set_mode(s);
  return s;
}

// The HELLO: the magic and this PC's ROM identity.
bool send_hello(Net* n, NsSocket s, uint32_t start) {
  uint8_t hello[NET_HELLO_LEN];
  memcpy(hello, kMagic, sizeof kMagic);
  wr32(hello + sizeof kMagic, net_rom_crc);
  if (!send_msg(s, MSG_HELLO, hello, sizeof hello, start, NET_JOIN_MS)) {
    say(n, "could not greet the host (%s)", ns_error_text(ns_last_error()));
    return false;
  }
  return true;
}

const char* const kNoLoad = "could not load the host's game state";

// The state's `len` bytes read whole into memory the caller frees; null
// after saying why they did not come, or with the cut noted in `cut` (see
// take_state).
uint8_t* take_state_bytes(Net* n, NsSocket s, uint32_t start, uint32_t len, Cut* cut) {
  uint8_t* buf = (uint8_t*)malloc(len);
  if (!buf) {
    say(n, "%s", kNoLoad);
    printf("online: no memory for %u bytes of game state\n", len - 1);
    return nullptr;
  }
  int taken = 0;
  // What came is counted from its header to its last byte: the time the
  // game took over the link, not the router's queue before its first byte
  // nor the host's reset behind its last.
  uint32_t first_at = ns_ticks(), came_at = first_at;
  int got = recv_all(s, buf, (int)len, start, NET_JOIN_MS, &taken, &came_at);
  // A host cuts a caller inside the game at once (a reset), so that the rest
  // is not sent on; an earlier host closed the connection.
  if (got == kFailed) got = kClosed;
  if (got != 1) {
    free(buf);
    if (got != kClosed) say_no_game(n, got);
    else if (!cut->again) *cut = Cut{(uint32_t)taken, len, false, came_at - first_at};
    else say_cut(n, Cut{(uint32_t)taken, len, true});
    return nullptr;
  }
  return buf;
}

// The payload of the host's STATE message (the input delay, then the
// machine), read whole into memory the caller frees, its length in `len`;
// null after saying why it did not come. A host that ends the connection
// inside the state is noted in `cut` without a line (see net_join); on the
// call made again, its goodbye says what stopped the game, and no answer is
// said as that.
uint8_t* take_state(Net* n, NsSocket s, Snes* snes, uint32_t start, uint32_t* len_out, Cut* cut) {
  uint8_t head[NET_HEADER];
  int got = recv_all(s, head, NET_HEADER, start, NET_JOIN_MS);
  if (got == 1 && head[0] == MSG_BYE) {
    say_refused(n, s, head, start, cut->again, cut);
    return nullptr;
  }
  if (got != 1 && cut->again) {
    say_gone(n, *cut);
    return nullptr;
  }
  if (got != 1 || head[0] != MSG_STATE || rd32(head + 1) <= 1) {
    say_no_game(n, got == 1 ? kClosed : got);
    return nullptr;
  }
  // The state must be exactly as long as this machine's own: anything else
  // comes from another program or build, and nothing is allocated for it.
  uint32_t want = (uint32_t)snes_saveState(snes, nullptr) + 1;
  uint32_t len = rd32(head + 1);
  if (len != want) {
    say(n, "%s", kNoLoad);
    printf("online: the host sent %u bytes of game state, this program expects %u\n", len - 1, want - 1);
    return nullptr;
  }
  uint8_t* buf = take_state_bytes(n, s, start, len, cut);
  if (buf) *len_out = len;
  return buf;
}

// Loads the host's STATE payload (see take_state) into this machine and takes
// its input delay; false after saying why not.
bool load_host_state(Net* n, Snes* snes, const uint8_t* buf, uint32_t len) {
  int delay = buf[0];
  if (delay < NET_MIN_DELAY || delay > NET_MAX_DELAY) {
    say(n, "%s", kNoLoad);
    printf("online: the host asked for an input delay of %d frames (%d to %d allowed)\n", delay, NET_MIN_DELAY,
           NET_MAX_DELAY);
    return false;
  }
  if (!snes_loadState(snes, buf + 1, (int)len - 1)) {
    say(n, "%s", kNoLoad);
    return false;
  }
  n->delay = delay;
  return true;
}

// One call's handshake on the connected socket `s`: HELLO out, STATE in, the
// receipt back, the state loaded; false after saying why not, or with the
// state cut noted in `cut` (see take_state).
bool shake_hands(Net* n, NsSocket s, Snes* snes, uint32_t start, Cut* cut) {
  uint32_t len = 0;
  uint8_t* buf = nullptr;
  bool greeted = send_hello(n, s, start);
  if (!greeted && cut->again) say_gone(n, *cut);
  bool ok = greeted && (buf = take_state(n, s, snes, start, &len, cut)) != nullptr && take_receipt(n, s, start, len) &&
            load_host_state(n, snes, buf, len);
  free(buf);
  return ok;
}

}  // namespace
}  // namespace netlink

using namespace netlink;

bool net_join(Net* n, const char* address, Snes* snes, int timeout_ms) {
  // A call made to learn why the host ended the connection after the game
  // came (join_asks_why) is told the host's goodbye as after the game.
  Cut cut;
  cut.again = n->join_turn.asks_why;
  clear_record(n);
  char host[256], port[16];
  split_address(address, host, sizeof host, port, sizeof port);
  uint32_t ip = 0;
  int port_num = 0;
  if (!ns_startup() || !ns_resolve(host, port, &ip, &port_num)) {
    say(n, "cannot find %s: %s", host, ns_resolve_error());
    return false;
  }
  // Restricted to the loopback address, a link never leaves this PC.
  if (net_loopback_only && (ip >> 24) != (NS_LOOPBACK >> 24)) {
    say(n,
        "%s is not this PC's loopback address (127.x.x.x), and this run keeps online play on that address (as "
        "--loopback, --hidden-test and --nettest do)",
        host);
    return false;
  }
  NsSocket s = connect_host(n, host, port, ip, port_num, timeout_ms);
  if (s == NS_INVALID) return unanswered(n, cut);

  // One deadline for the whole handshake: HELLO out, STATE in, the receipt
  // back.
  uint32_t start = ns_ticks();
  bool ok = shake_hands(n, s, snes, start, &cut);
  if (!ok && cut.of) {
    // A host that ends the connection inside the state cannot say why there
    // (a goodbye would read as game). Called again at once, once, within
    // what is left of the deadline, it says why it refuses (another player
    // joined, callers held its game too long, the link is too slow to send
    // the game, ...) before any game, which
    // costs it no time; or it takes this PC after all.
    ns_close(&s);
    cut.again = true;
    printf("online: the host stopped sending the game after %u of %u KB; calling it again to learn why\n",
           cut.had / 1024, cut.of / 1024);
    uint32_t rest = left(start, NET_JOIN_MS);
    if (timeout_ms > 0 && rest > (uint32_t)timeout_ms) rest = (uint32_t)timeout_ms;
    s = rest ? connect_host(n, host, port, ip, port_num, (int)rest) : NS_INVALID;
    ok = s == NS_INVALID ? unanswered(n, cut) : shake_hands(n, s, snes, start, &cut);
  }
  if (!ok) {
    ns_close(&s);
    return false;
  }
  n->sock = s;
  n->is_host = false;
  setup_lockstep(n, 0);
  start_playing(n);
  return true;
}

uint32_t net_join_again(const Net* n) { return n->join_turn.told_ms; }

uint32_t net_join_whole(const Net* n) { return n->join_turn.told_ms ? n->join_turn.whole_ms : 0; }

void net_join_waiting(Net* n, uint32_t left_ms) {
  if (n->join_turn.asks_why)
    set_status(n, "%s",
             "the host ended the connection after the game came, without saying why: calling it again to learn why");
  else
    set_status(n, "the host lets this PC in at its turn, in %u s%s (%s)",
             (unsigned)secs_up(left_ms), n->join_turn.or_later ? " or later" : "", n->join_turn.reason);
}
