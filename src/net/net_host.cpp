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
//
// This file holds listening, the poll, the accept and the HELLO, and the
// ends of a caller's handshake; net_host.h lists the parts of the rest.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "lan.h"
#include "net_host.h"
#include "snes.h"

namespace netlink {

namespace {

// While a partner plays, callers turned away in one pass of the play loop
// at most (turn_away_callers).
constexpr int kBusyAccepts = 4;
// What a waiting host announces: a game of two players, one of them (the
// host) in.
constexpr int kPlayers = 2;
constexpr int kPlayersIn = 1;

}  // namespace

// Ends a connection cut inside the game, where no goodbye fits: at once, so
// that what the system still holds of the game is not sent on (over a slow
// link that would keep the caller taking it for seconds before it learns
// that it was cut and calls again to hear why).
void cut_inside(NsSocket* s) { ns_close_at_once(s); }

// Ends the handshake with caller i; its connection is retired, or (`inside`:
// it is cut inside the game) ended at once.
void drop_caller(Net* n, int i, bool inside) {
  if (n->handshake.callers[i].phase != CALLER_HELLO)
    account_charge(n, n->handshake.callers[i].ip, n->handshake.callers[i].served, ns_ticks());
  if (inside) cut_inside(&n->handshake.callers[i].sock);
  else retire(n, &n->handshake.callers[i].sock);
  n->handshake.callers[i].len = 0;
  n->handshake.callers[i].phase = CALLER_HELLO;
}

namespace {

// Tells a caller why it is sent away: a BYE with the reason and, when it
// must wait, the seconds until it is served again (a short message that fits
// any socket buffer, sent without waiting). What the send returns is not
// looked at: the connection is retired either way, and a caller that does
// not take its goodbye is not waited for.
void say_bye(NsSocket s, int why, uint32_t wait_ms, const uint8_t* extra = nullptr, int extra_len = 0) {
  uint8_t bye[kByeMax];
  ns_send(s, bye, bye_message(bye, why, wait_ms, extra, extra_len));
}

}  // namespace

// A caller from `ip` that cannot be served: it is told why and the
// connection is retired; told to wait, its address keeps its turn.
void turn_away(Net* n, NsSocket* s, uint32_t ip, int why, uint32_t wait_ms, const uint8_t* extra, int extra_len,
               bool greeted) {
  say_bye(*s, why, wait_ms, extra, extra_len);
  if (wait_ms && greeted) turn_told(n, ip, ns_ticks(), wait_ms);
  retire(n, s);
}

// A connection is judged as its address's caller only once its HELLO has
// begun to come: a host search sends its question instead, and is told
// what a caller would be without taking, moving or using a turn.
int read_first(NsSocket s, uint8_t* out) {
  int len = 0;
  while (len < NET_HEADER + NET_HELLO_LEN) {
    int r = ns_recv(s, out + len, NET_HEADER + NET_HELLO_LEN - len);
    if (r <= 0) break;
    len += r;
  }
  return len;
}

bool greets(const uint8_t* first, int len) { return len > 0 && first[0] == MSG_HELLO; }

namespace {

// Tells caller c why it goes (`why`, a BYE_...; -1: nothing) where the
// stream is between messages: true when it was told. A goodbye behind much
// of the game its side has not taken yet would come seconds late over a
// slow link, and its wait with it (`late`): such a caller is cut at once
// instead, and told why (and the wait, from then) when it calls again to
// learn it, losing no place.
bool tell_caller(Net* n, NetCaller& c, int why, uint32_t wait_ms, const uint8_t* extra, int extra_len, bool* late) {
  *late = why >= 0 && goodbye_late(c);
  if (why < 0 || *late) return false;
  finish_receipt(n, c);
  if (!between_messages(n, c)) return false;
  say_bye(c.sock, why, wait_ms, extra, extra_len);
  return true;
}

}  // namespace

// Ends the handshake with caller i and says why in the log; with `why` (a
// BYE_...) the caller is told too, where the stream is between messages.
// With `cools`, an address whose caller was sent the game waits before it
// is served again.
// A caller told to wait keeps its turn; one that was sent the game used it.
void reject(Net* n, int i, const char* reason, int why, bool cools, uint32_t wait_ms, const uint8_t* extra,
            int extra_len) {
  NetCaller& c = n->handshake.callers[i];
  bool served = c.phase != CALLER_HELLO, late = false;
  if (log_caller(n, served))
    printf(served ? "online: dropped a caller that was sent the game (%s)\n" : "online: rejected a connection (%s)\n",
           reason);
  bool told = tell_caller(n, c, why, wait_ms, extra, extra_len, &late);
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

namespace {

// Reads what has arrived of caller c's HELLO, never more than its bytes
// (`want`): NS_AGAIN while the connection is there, 0 when the caller
// closed it, NS_FAIL when it failed.
int read_hello(NetCaller& c, int want) {
  while (c.len < want) {
    int r = ns_recv(c.sock, c.rx + c.len, want - c.len);
    if (r > 0) {
      c.len += r;
      continue;
    }
    if (r != NS_AGAIN) return r == 0 ? 0 : NS_FAIL;
    break;
  }
  return NS_AGAIN;
}

// What is wrong with the part of caller c's HELLO that has come (each part
// judged as soon as it is there), null: nothing yet. A host search says
// goodbye at once, to learn whether a host answers here.
const char* hello_wrong(const NetCaller& c) {
  if (c.len >= NET_HEADER && c.rx[0] == MSG_BYE) return "a host search asked whether a game is here";
  if (c.len >= NET_HEADER && (c.rx[0] != MSG_HELLO || rd32(c.rx + 1) != (uint32_t)NET_HELLO_LEN))
    return "not this game";
  int have_magic = std::min(c.len - NET_HEADER, (int)sizeof kMagic);
  if (have_magic > 0 && memcmp(c.rx + NET_HEADER, kMagic, (size_t)have_magic) != 0) return "not this game";
  return nullptr;
}

// Why caller c's HELLO did not come whole (`ended`, as read_hello says):
// the caller closed the connection, or it failed.
const char* hello_cut_text(const NetCaller& c, int ended, char* out, size_t size) {
  if (ended == 0)
    snprintf(out, size, "%s",
             c.len == 0 ? "it closed the connection without a HELLO"
                        : "it closed the connection before its HELLO was complete");
  else snprintf(out, size, "its connection failed: %s", ns_error_text(ns_last_error()));
  return out;
}

// Caller i's HELLO has begun to come after its accept: the gate judges it
// now as it judges one whose HELLO had begun at the accept, sending it
// away as there, or it comes for its address's turn. False when it was
// sent away.
bool greeted_late(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  if (c.greeted || !greets(c.rx, c.len)) return true;
  c.greeted = true;
  uint32_t now = ns_ticks();
  if (!may_call(n, &c.sock, c.ip, now, true)) {
    drop_caller(n, i);
    return false;
  }
  turn_calls(n, c.ip, i, now);
  return true;
}

// Reads what has arrived of caller i's HELLO. 1 once a complete, valid HELLO
// is there; 0 while it is incomplete; -1 after rejecting the caller. A
// caller that went away is named as that, unless what it sent was no HELLO
// already.
int take_hello(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  const int want = NET_HEADER + NET_HELLO_LEN;
  int ended = read_hello(c, want);
  if (!greeted_late(n, i)) return -1;
  char why[160];
  if (const char* wrong = hello_wrong(c)) {
    reject(n, i, wrong, BYE_BROKEN);
    return -1;
  }
  if (c.len < want && ended != NS_AGAIN) {
    reject(n, i, hello_cut_text(c, ended, why, sizeof why));
    return -1;
  }
  if (c.len < want) {
    if (ns_ticks() - c.since < NET_HELLO_MS) return 0;
    snprintf(why, sizeof why, c.len == 0 ? "it sent nothing within %u s" : "its HELLO was not complete within %u s",
             (unsigned)(NET_HELLO_MS / 1000));
    reject(n, i, why, BYE_LATE);
    return -1;
  }
  if (rd32(c.rx + NET_HEADER + sizeof kMagic) != net_rom_crc) {
    reject(n, i, "different ROM", BYE_OTHER_ROM);
    return -1;
  }
  return 1;
}

// A place for a new caller from `ip`, made when need be: an address has at
// most NET_ADDR_CALLERS places, its caller waiting longest for its HELLO
// making room; when every place is taken, the caller that waits longest for
// its HELLO among those whose address had called again soon makes room,
// else the one that waits longest, if it came NET_HELLO_KEEP_MS ago or
// more, and not for a newcomer whose address called again `soon`
// (net_crowd.cpp): callers that call over and over lose places to one
// that does not, whose HELLO may come late over a long link. A caller
// that is being sent the game never does. kNoPlace when no place can be
// made; kCrowdedNow when one can be later (the newcomer is told when).
constexpr int kNoPlace = -1;
constexpr int kCrowdedNow = -2;

// The handshake's places as a newcomer from `ip` finds them: how many its
// address holds, its caller that waits longest for its HELLO, the caller
// that does among those older than NET_HELLO_KEEP_MS, and among those
// whose address had called again soon, the first free place (-1: none of
// each), and whether a newer caller waits for its HELLO.
struct Places {
  int mine = 0, mine_hello = -1, hello = -1, soon_hello = -1, free_at = -1;
  bool new_hello = false;
};

// Caller i, waiting for its HELLO, as the newcomer from `ip` finds it.
void scan_hello(const Net* n, int i, uint32_t ip, uint32_t now, Places* p) {
  const NetCaller& c = n->handshake.callers[i];
  auto older = [&](int b) { return b < 0 || now - c.since > now - n->handshake.callers[b].since; };
  if (c.ip == ip && older(p->mine_hello)) p->mine_hello = i;
  if (c.soon && older(p->soon_hello)) p->soon_hello = i;
  if (now - c.since < NET_HELLO_KEEP_MS) p->new_hello = true;
  else if (older(p->hello)) p->hello = i;
}

Places scan_places(const Net* n, uint32_t ip, uint32_t now) {
  Places p;
  for (int i = 0; i < NET_CALLERS; i++) {
    const NetCaller& c = n->handshake.callers[i];
    if (c.sock == NS_INVALID) {
      if (p.free_at < 0) p.free_at = i;
      continue;
    }
    if (c.ip == ip) p.mine++;
    if (c.phase == CALLER_HELLO) scan_hello(n, i, ip, now, &p);
  }
  return p;
}

int free_place(Net* n, uint32_t ip, uint32_t now, bool soon) {
  Places p = scan_places(n, ip, now);
  if (p.mine >= NET_ADDR_CALLERS) {
    if (p.mine_hello >= 0) reject(n, p.mine_hello, "another caller from its address came", BYE_CROWDED);
    return p.mine_hello >= 0 ? p.mine_hello : kNoPlace;
  }
  if (p.free_at >= 0) return p.free_at;
  int gives = p.soon_hello >= 0 ? p.soon_hello : p.hello;
  if (gives < 0 || soon) return gives >= 0 || p.new_hello ? kCrowdedNow : kNoPlace;
  reject(n, gives, "too many callers at once", BYE_CROWDED);
  return gives;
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
    uint8_t first[NET_HEADER + NET_HELLO_LEN];
    int got = read_first(s, first);
    bool greeted = greets(first, got);
    uint32_t now = ns_ticks();
    bool soon = call_again_soon(n, ip, now);
    if (!may_call(n, &s, ip, now, greeted)) continue;
    int slot = free_place(n, ip, now, soon);
    if (slot < 0) {
      turn_away_crowded(n, &s, ip, slot, soon);
      continue;
    }
    NetCaller& c = n->handshake.callers[slot];
    c.sock = s;
    memcpy(c.rx, first, (size_t)got);
    c.len = got;
    c.greeted = greeted;
    c.soon = soon;
    c.phase = CALLER_HELLO;
    c.since = now;
    c.ip = ip;
    c.tx_at = 0;
    c.has_read = false;
    c.number = ++n->handshake.taken;
    if (greeted) turn_calls(n, ip, slot, now);
  }
}

}  // namespace

namespace {

// A caller from `ip` turned away while a partner plays; `greeted`: its
// HELLO has begun, and its address keeps its turn.
void turn_away_busy(Net* n, NsSocket* s, uint32_t ip, bool greeted) {
  if (greeted) turn_arrives(n, ip, ns_ticks());
  if (log_caller(n, false)) printf("online: turned away a caller (already playing with a partner)\n");
  // Behind the wait, how long the partner has played: the host cannot
  // know when it ends, the caller can judge its chances (an older copy
  // reads only the wait).
  uint8_t played[2];
  bye_game_extra(played, BYE_LEFT_EARLY, NET_BUSY_WAIT_MS, (ns_ticks() - n->pace.begun) / 1000, 0, 0, false);
  turn_away(n, s, ip, BYE_BUSY, NET_BUSY_WAIT_MS, played, sizeof played, greeted);
}

// The connections taken while a partner plays whose HELLO had not begun:
// each waits in a place of the handshake (free while a partner plays) for
// its first bytes, NET_HELLO_KEEP_MS at most, so that a player whose HELLO
// comes a moment after its connection keeps its turn and a host search
// takes none; each is then turned away.
void turn_away_pending(Net* n, uint32_t now) {
  for (NetCaller& c : n->handshake.callers) {
    if (c.sock == NS_INVALID) continue;
    int ended = read_hello(c, NET_HEADER + NET_HELLO_LEN);
    if (ended == NS_AGAIN && c.len == 0 && now - c.since < NET_HELLO_KEEP_MS) continue;
    turn_away_busy(n, &c.sock, c.ip, greets(c.rx, c.len));
    c.len = 0;
  }
}

// Keeps a connection taken while a partner plays in a free place until its
// HELLO begins (turn_away_pending); false when no place is free.
bool keep_pending(Net* n, NsSocket s, uint32_t ip, uint32_t now) {
  for (NetCaller& c : n->handshake.callers) {
    if (c.sock != NS_INVALID) continue;
    c = NetCaller{};
    c.sock = s;
    c.ip = ip;
    c.since = now;
    c.phase = CALLER_HELLO;
    c.number = ++n->handshake.taken;
    return true;
  }
  return false;
}

}  // namespace

// While a partner plays: callers are turned away at once, at most
// kBusyAccepts in a pass of the play loop (the others wait in the system's
// backlog for the next pass), so that a flood of callers never holds a frame
// up; one whose HELLO has not begun waits for it a moment
// (turn_away_pending).
void turn_away_callers(Net* n) {
  uint32_t now = ns_ticks();
  end_lines_minute(n, now);
  turn_away_pending(n, now);
  for (int k = 0; k < kBusyAccepts; k++) {
    uint32_t ip = 0;
    NsSocket s = ns_accept(n->listen_sock, &ip);
    if (s == NS_INVALID) break;
    uint8_t first[NET_HEADER + NET_HELLO_LEN];
    int got = read_first(s, first);
    bool greeted = greets(first, got);
    if (greeted || got > 0 || !keep_pending(n, s, ip, now)) turn_away_busy(n, &s, ip, greeted);
  }
  drain_closing(n);
}

}  // namespace netlink

using namespace netlink;

namespace {

// Binds `s` to `port` and listens; false when it cannot, said in the log
// and in `status` (for the caller's message to the user).
bool listen_at(Net* n, NsSocket s, int port) {
  bool in_range = port >= 1 && port <= 65535;
  if (in_range && ns_bind(s, net_loopback_only ? NS_LOOPBACK : NS_ANY, port) && ns_listen(s, NET_BACKLOG)) return true;
  int err = in_range ? ns_last_error() : 0;
  if (!in_range) set_status(n, "%d is not a port number (1 to 65535)", port);
  else if (ns_error_in_use(err))
    set_status(n, "port %d is already in use (is another copy hosting?)", port);
  else set_status(n, "port %d cannot be opened: %s", port, ns_error_text(err));
  printf("online: cannot listen on port %d (%s)\n", port, in_range ? ns_error_text(err) : "not a port number");
  return false;
}

// The address callers reach this game at: the loopback address when it
// listens there only.
void reached_at(char* out, size_t size) {
  if (net_loopback_only) snprintf(out, size, "%s", "127.0.0.1");
  else lan_best_address(out, size, nullptr);
}

}  // namespace

bool net_host_listen(Net* n, int port, int delay) {
  clear_record(n);
  n->is_host = true;
  n->delay = delay < NET_MIN_DELAY ? NET_MIN_DELAY : delay > NET_MAX_DELAY ? NET_MAX_DELAY : delay;
  n->port = port;
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) {
    set_status(n, "no socket for the game: %s", ns_error_text(ns_last_error()));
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
  if (!listen_at(n, s, port)) {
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
  char addr[64];
  reached_at(addr, sizeof addr);
  snprintf(n->wait_status, sizeof n->wait_status, "hosting at %.40s:%d - waiting for player 2", addr, port);
  set_status(n, "%s", n->wait_status);
  printf("online: hosting on port %d, waiting for player 2\n", port);
  return true;
}

namespace {

// Caller i as far as it has come: its HELLO; once that is valid, the
// snapshot (taken at the first valid HELLO, while the game stands still)
// and the receipt behind it; once they are out, the receipt sent back and
// its first input. True once it plays: the first caller to play wins.
bool caller_plays(Net* n, int i, Snes* snes) {
  NetCaller& c = n->handshake.callers[i];
  if (c.phase == CALLER_HELLO && (take_hello(n, i) != 1 || !serve(n, i, snes))) return false;
  if (c.phase == CALLER_STATE) send_state(n, i);
  return c.sock != NS_INVALID && c.phase == CALLER_PROVING && take_first_input(n, i) == 1 && go_live(n, i, snes);
}

// The status while callers are sent the game; once every caller that was
// sent it is gone, the game goes on alone (with why the last join failed,
// for a while).
void say_joining(Net* n) {
  bool sending = false;
  for (const NetCaller& c : n->handshake.callers)
    if (c.sock != NS_INVALID && c.phase != CALLER_HELLO) sending = true;
  if (sending) {
    set_status(n, "%s", "player 2 is joining - the game waits");
  } else if (n->handshake.pend_tx) {
    drop_state(n);
    idle_status(n, ns_ticks());
  } else if (n->join_note_until && (n->join_note_calls_at || (int32_t)(ns_ticks() - n->join_note_until) >= 0)) {
    // The note of a failed join has been said long enough, or counts down
    // the seconds until its caller calls again.
    idle_status(n, ns_ticks());
  }
}

}  // namespace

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

  for (int i = 0; i < NET_CALLERS; i++)
    if (n->handshake.callers[i].sock != NS_INVALID && caller_plays(n, i, snes)) return true;
  say_joining(n);
  return false;
}

bool net_holds_game(const Net* n) { return n->state == NET_HOST_WAITING && n->handshake.pend_tx != nullptr; }
