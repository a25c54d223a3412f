// The search for hosts: the announcements heard on port 7847, the short
// exchange that tells a real host from a fake announcement, and the list of
// games found.
//
// Anyone on the network can send an announcement, from any source address,
// so an announcement alone lists nothing. The search asks each announced
// game's port whether a host of this game answers there: it connects and says
// goodbye before any HELLO (an empty BYE), and a host of this game answers
// every caller it does not serve with a BYE of its own. A game whose host
// answered is listed while it announces; its place in the list is never
// given to a game that did not answer.
//
// Fake games cost the search only the time it waits for their answer, so
// that time is kept short and the waiting is shared fairly:
// - LAN_MAX_PROBES games are asked at once. The first asking of a game waits
//   for its answer a little longer than the connection took to make
//   (LAN_QUICK_CONNECT_MS, LAN_QUICK_ANSWER_MS); a game that gave no answer
//   in that time is asked once more with the whole LAN_PROBE_MS, in its
//   place in the order but no more than kMaxAsksAgain such askings at once,
//   so that a host that was busy a moment is still found however many games
//   not asked yet keep coming. A game that did not answer then, or refused,
//   or answered what no host says, is not asked again for LAN_REFUTED_MS,
//   and then counts as first heard anew.
// - Games are asked in the order they were first heard, games heard more
//   than once before games heard once: a real host announces every
//   LAN_ANNOUNCE_MS, so a flood of games each announced once (a new address
//   or port in every datagram) never comes before it, and a flood of games
//   announced over and over is asked through once and then passed over.
//   Announcing more often or earlier gains no more than that place in the
//   order.
// - LAN_MAX_HEARD games wait to be asked, at most LAN_MAX_PER_SENDER of them
//   from one address; when the places are taken, a game takes the place of
//   the one that comes last in the order (of its own address when that
//   address holds all its places), if that one comes after it. A game being
//   asked keeps its place, but among one address's games a second asking
//   gives it up; and the next kMaxAsksAgain games waiting to be asked again
//   keep theirs as games not asked yet do.
// - The games heard lately are remembered (LAN_MAX_RECENT of them, in a
//   table whose layout senders cannot foresee; the one heard longest ago
//   gives its place up): when each was first heard, whether it was asked in
//   vain. A game that gave its waiting place up keeps its order.
//
// Announcements from an address outside this PC's networks are passed over: a
// real announcement is a broadcast and so comes from a PC on one of them (or
// from this PC), and the search connects to no address beyond them that a
// datagram named. Announcements of games nobody can join are dropped. What
// finds no place is counted and said ("N more announcements were left out").
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "netplay.h"
#include "netsys.h"

namespace {

// A game heard of lately (see the top of this file); last == 0: a free place.
struct Recent {
  uint32_t ip;
  uint16_t port;
  bool twice;  // heard more than once
  uint8_t tries;  // askings it gave no answer to in the short time (0 or 1)
  uint32_t first;  // tick count when first heard: the order games are asked in
  uint32_t last;  // tick count when last heard
  uint32_t refuted;  // tick count when it was found to be no host; 0: it was not
};

// An announced game whose host has not answered yet: waiting to be asked, or
// being asked (sock open).
struct Heard {
  lan_game game;
  uint32_t ip;
  uint32_t first;  // as in Recent
  bool twice;
  uint8_t tries;
  bool next_again;  // among the games to be asked again next (see mark_next_again)
  NsSocket sock;  // the connection asking it, NS_INVALID while it waits
  uint32_t asked;  // tick count when the asking began
  uint32_t connected;  // and when its connection was made (once sent)
  bool sent;  // the BYE went out
  int got;  // bytes of the answer's header received
  uint8_t answer[NET_HEADER];
};

// Where a game comes in the order games are asked in: lower comes first.
struct Order {
  int cls;  // heard more than once, not asked in vain: 0; asked in vain: +1; heard once: +2
  uint32_t age;  // how long ago it was first heard
};

bool comes_after(Order a, Order b) { return a.cls != b.cls ? a.cls > b.cls : a.age < b.age; }

Order order_of(bool twice, int tries, uint32_t first, uint32_t now) {
  return Order{(twice ? 0 : 2) + (tries > 0 ? 1 : 0), now - first};
}

// An address range of this PC: its own address exactly (loopback adapters,
// adapters that are down) or the on-link network of an adapter that is up.
struct Range {
  uint32_t ip;
  uint32_t mask;
};

// Everything the search keeps. lan_listen begins it, lan_poll moves it on,
// lan_listen_stop ends the listening; this file is its one owner.
struct Search {
  NsSocket sock = NS_INVALID;
  lan_game games[LAN_MAX_GAMES] = {};  // the games listed, in arrival order
  int ngames = 0;
  Heard heard[LAN_MAX_HEARD] = {};
  int nheard = 0;
  Recent recent[LAN_MAX_RECENT] = {};
  uint32_t salt = 0;  // where a game goes in `recent`, unknown to senders
  Range ranges[LAN_MAX_ADAPTERS] = {};  // one for each adapter
  int nranges = 0;
  uint32_t ranges_scan = 0;
  bool scanned = false;
  uint32_t left_from = 0;  // the span of LAN_EXPIRE_MS the count below is of
  uint32_t left_now = 0;  // announcements left out in that span
  uint32_t left_before = 0;  // and in the span before it
};

Search search;

constexpr int kRecentWays = 8;  // places a game may take in `recent`
constexpr int kBeginsPerCall = 64;  // askings one call of ask() begins at most
// Second askings at once at most: they take the whole time, and games not
// asked yet must not wait for them.
constexpr int kMaxAsksAgain = LAN_MAX_PROBES / 4;

// Names come from anyone on the network and end up on the console and in
// the dialog: every byte outside printable ASCII (controls, DEL and all bytes
// from 0x80 up, which include the C1 controls of UTF-8 such as C2 9B) becomes
// '?'.
void sanitise(char* s) {
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c < 0x20 || c > 0x7e) *s = '?';
  }
}

int rank(const lan_game& g) {
  if (g.radmin) return 0;
  if (strncmp(g.addr, "127.", 4) == 0) return 2;
  return 1;
}

// ---- where announcements may come from ----

void scan_ranges(Search& s, uint32_t now) {
  NsAdapter list[LAN_MAX_ADAPTERS];
  int n = ns_adapters(list, LAN_MAX_ADAPTERS);
  s.nranges = 0;
  for (int i = 0; i < n; i++) {
    const NsAdapter& a = list[i];
    bool whole = a.up && !a.loopback;
    Range& r = s.ranges[s.nranges++];
    r.ip = a.ip;
    r.mask = whole ? ns_adapter_mask(a) : 0xffffffffu;
  }
  s.ranges_scan = now;
  s.scanned = true;
}

// Whether `ip` is this PC or a PC on one of its networks.
bool from_here(Search& s, uint32_t ip, uint32_t now) {
  if ((ip >> 24) == 127) return true;
  if (!s.scanned || now - s.ranges_scan >= LAN_RESCAN_MS) scan_ranges(s, now);
  for (int i = 0; i < s.nranges; i++)
    if ((ip & s.ranges[i].mask) == (s.ranges[i].ip & s.ranges[i].mask)) return true;
  return false;
}

// ---- games heard of lately ----

Recent* recent_ways(Search& s, uint32_t ip, int port) {
  uint32_t h = (ip ^ s.salt) * 2654435761u;
  h ^= ((uint32_t)port + (s.salt >> 16)) * 40503u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return &s.recent[(h % (LAN_MAX_RECENT / kRecentWays)) * kRecentWays];
}

Recent* recent_find(Search& s, uint32_t ip, int port) {
  Recent* w = recent_ways(s, ip, port);
  for (int k = 0; k < kRecentWays; k++)
    if (w[k].last && w[k].ip == ip && w[k].port == port) return &w[k];
  return nullptr;
}

// The game heard now: found, or taking the place of the one heard longest
// ago among those it may take.
Recent* recent_heard(Search& s, uint32_t ip, int port, uint32_t now) {
  uint32_t stamp = now ? now : 1;
  Recent* r = recent_find(s, ip, port);
  if (r) {
    r->twice = true;
    r->last = stamp;
    return r;
  }
  Recent* w = recent_ways(s, ip, port);
  r = &w[0];
  for (int k = 0; k < kRecentWays && r->last; k++)
    if (!w[k].last || now - w[k].last > now - r->last) r = &w[k];
  *r = Recent{ip, (uint16_t)port, false, 0, now, stamp, 0};
  return r;
}

// Whether the game was found to be no host lately; once that is over it is
// asked as a game first heard now, so that fakes that come back cannot come
// before a host heard after them over and over.
bool still_refuted(Recent& r, uint32_t now) {
  if (!r.refuted) return false;
  if (now - r.refuted < LAN_REFUTED_MS) return true;
  r.refuted = 0;
  r.tries = 0;
  r.first = now;
  return false;
}

// ---- the count of what found no place ----

void roll_left_out(Search& s, uint32_t now) {
  if (now - s.left_from < LAN_EXPIRE_MS) return;
  s.left_before = now - s.left_from < 2 * LAN_EXPIRE_MS ? s.left_now : 0;
  s.left_now = 0;
  s.left_from = now;
}

void left_out(Search& s, uint32_t now) {
  roll_left_out(s, now);
  s.left_now++;
}

// ---- the games heard of ----

// Ends the asking of a heard game, if it is being asked.
void end_asking(Heard& h) {
  // A thousand askings a second, each ended by this side, would leave as
  // many local ports held by the system for minutes, and a PC that has used
  // them up makes no connection at all.
  ns_close_at_once(&h.sock);
}

void forget_heard(Search& s, int i) {
  end_asking(s.heard[i]);
  s.heard[i] = s.heard[--s.nheard];
}

Order order_of(const Heard& h, uint32_t now) { return order_of(h.twice, h.tries, h.first, now); }

// The games to be asked again next: the first kMaxAsksAgain, in the order,
// of those waiting to be asked again are marked `next_again`, and `edge` is
// the order of the last one marked. `any` is false when fewer than that
// wait: then every one is marked, and any newcomer waiting to be asked
// again counts as one of them.
struct AgainEdge {
  bool any;
  Order edge;
};

AgainEdge mark_next_again(Search& s, uint32_t now) {
  int at[LAN_MAX_HEARD];
  int n = 0;
  for (int i = 0; i < s.nheard; i++) {
    Heard& h = s.heard[i];
    h.next_again = false;
    if (h.sock == NS_INVALID && h.tries > 0) at[n++] = i;
  }
  if (n < kMaxAsksAgain) {
    for (int k = 0; k < n; k++) s.heard[at[k]].next_again = true;
    return AgainEdge{false, {}};
  }
  auto before = [&](int a, int b) {
    Order oa = order_of(s.heard[a], now), ob = order_of(s.heard[b], now);
    return comes_after(ob, oa) || (!comes_after(oa, ob) && a < b);
  };
  std::nth_element(at, at + kMaxAsksAgain - 1, at + n, before);
  for (int k = 0; k < kMaxAsksAgain; k++) s.heard[at[k]].next_again = true;
  return AgainEdge{true, order_of(s.heard[at[kMaxAsksAgain - 1]], now)};
}

// Where a game comes in the order for a place among all games (`edge`
// given) or among its address's (null). Among all, a game to be asked
// again next holds its place as a game not asked yet does: else, while
// games not asked yet keep coming, it would never be asked again.
Order place_order(const Heard& h, const AgainEdge* edge, uint32_t now) {
  return order_of(h.twice, edge && h.next_again ? 0 : h.tries, h.first, now);
}

// The same for a game that has no place (r).
Order place_order(const Recent& r, const AgainEdge* edge, uint32_t now) {
  Order o = order_of(r.twice, r.tries, r.first, now);
  bool next = edge && r.tries > 0 && (!edge->any || comes_after(edge->edge, o));
  return next ? order_of(r.twice, 0, r.first, now) : o;
}

// The entry of `heard` that comes last in that order among those that may
// give their place up (of the address `ip` only, when `edge` is null):
// those waiting to be asked, and among an address's games those asked a
// second time too (a game not asked yet must not wait for that); -1 when
// there is none.
int last_yielding(const Search& s, uint32_t ip, const AgainEdge* edge, uint32_t now) {
  int at = -1;
  Order last{};
  for (int i = 0; i < s.nheard; i++) {
    const Heard& h = s.heard[i];
    if ((!edge && h.ip != ip) || (h.sock != NS_INVALID && (h.tries == 0 || edge))) continue;
    Order o = place_order(h, edge, now);
    if (at < 0 || comes_after(o, last)) {
      at = i;
      last = o;
    }
  }
  return at;
}

// The place for game `r` among those waiting to be asked, or null when it is
// left out (see the top of this file). A game it takes the place of is left
// out.
Heard* place_for(Search& s, const Recent& r, uint32_t now) {
  int own = 0;
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].ip == r.ip) own++;
  bool full_own = own >= LAN_MAX_PER_SENDER;
  if (!full_own && s.nheard < LAN_MAX_HEARD) return &s.heard[s.nheard++];
  AgainEdge all{};
  if (!full_own) all = mark_next_again(s, now);
  const AgainEdge* edge = full_own ? nullptr : &all;
  int at = last_yielding(s, r.ip, edge, now);
  left_out(s, now);  // the newcomer, or the game whose place it takes
  if (at < 0) return nullptr;
  Heard& h = s.heard[at];
  if (!comes_after(place_order(h, edge, now), place_order(r, edge, now))) return nullptr;
  end_asking(h);
  return &h;
}

// Copies an announcement into a game.
void fill(lan_game& g, const char* addr, uint32_t ip, uint8_t* buf, uint32_t now) {
  snprintf(g.addr, sizeof g.addr, "%s", addr);
  g.port = buf[4] | (buf[5] << 8);
  buf[8 + 31] = 0;
  snprintf(g.name, sizeof g.name, "%.31s", (const char*)buf + 8);
  sanitise(g.name);
  g.total = buf[6];
  g.joined = buf[7];
  g.seen = now;
  g.radmin = (ip >> 24) == 26 ? 1 : 0;
}

// One announcement of `ip` (40 bytes or more, magic checked).
void take_announcement(Search& s, uint32_t ip, uint8_t* buf, uint32_t now) {
  int port = buf[4] | (buf[5] << 8);
  // A game nobody can join is no game: port 0, no players in all, or more
  // players present than it takes.
  if (port == 0 || buf[6] == 0 || buf[7] > buf[6]) return;
  if (!from_here(s, ip, now)) return;
  char addr[32];
  ns_ip_text(ip, addr, sizeof addr);
  for (int i = 0; i < s.ngames; i++)
    if (s.games[i].port == port && strcmp(s.games[i].addr, addr) == 0) {
      fill(s.games[i], addr, ip, buf, now);
      return;
    }
  // Remembered even while it waits, in its order (also when a flood pushed
  // it out of `recent` meanwhile), so that it keeps that order when it
  // gives its place up.
  Recent* r = recent_heard(s, ip, port, now);
  for (int i = 0; i < s.nheard; i++) {
    Heard& h = s.heard[i];
    if (h.game.port == port && h.ip == ip) {
      fill(h.game, addr, ip, buf, now);
      h.twice = true;
      r->first = h.first;
      r->tries = h.tries;
      return;
    }
  }
  if (still_refuted(*r, now)) return;
  if (s.ngames >= LAN_MAX_GAMES) {
    left_out(s, now);  // the list is full: nobody is asked meanwhile
    return;
  }
  Heard* h = place_for(s, *r, now);
  if (!h) return;
  *h = Heard{};
  h->sock = NS_INVALID;
  h->ip = ip;
  h->first = r->first;
  h->twice = r->twice;
  h->tries = r->tries;
  fill(h->game, addr, ip, buf, now);
}

void ask(Search& s, uint32_t now);

// Reads the datagrams that arrived: at most LAN_READ_BUDGET of them and for
// at most LAN_READ_MS (the clock looked at every kClockEvery datagrams), so
// that a flood of datagrams cannot hold the caller. The games heard are
// asked every kAskEvery datagrams too: a PC refuses a connection to a port
// where nothing listens at once, so the fake games of a real host's own
// address give their places up in the same pass. A datagram is read into
// kDatagramBytes (an announcement is LAN_ANNOUNCE_LEN).
constexpr int kClockEvery = 16;
constexpr int kAskEvery = 64;
constexpr int kDatagramBytes = 256;
void read_announcements(Search& s, uint32_t now) {
  uint8_t buf[kDatagramBytes];
  for (int k = 0; k < LAN_READ_BUDGET; k++) {
    if (k % kClockEvery == kClockEvery - 1 && ns_ticks() - now >= LAN_READ_MS) break;
    if (k % kAskEvery == kAskEvery - 1) ask(s, now);
    uint32_t from = 0;
    int r = ns_recvfrom(s.sock, buf, sizeof buf, &from);
    if (r < 0) break;
    if (r < LAN_ANNOUNCE_LEN || memcmp(buf, "TBQ1", 4) != 0) continue;
    take_announcement(s, from, buf, now);
  }
}

// ---- asking whether a host answers ----

// The host of heard game i answered: the game is listed (or left out when
// the list is full).
void confirm(Search& s, int i, uint32_t now) {
  if (s.ngames < LAN_MAX_GAMES) s.games[s.ngames++] = s.heard[i].game;
  else left_out(s, now);
  forget_heard(s, i);
}

// What is remembered of a heard game (remembered again, in its order, if it
// gave its place in `recent` up while it waited).
Recent& recent_of(Search& s, const Heard& h, uint32_t now) {
  Recent* r = recent_find(s, h.ip, h.game.port);
  if (!r) {
    r = recent_heard(s, h.ip, h.game.port, now);
    r->first = h.first;
    r->twice = h.twice;
  }
  return *r;
}

// Nobody answered as a host of heard game i does.
void deny(Search& s, int i, uint32_t now) {
  recent_of(s, s.heard[i], now).refuted = now ? now : 1;
  forget_heard(s, i);
}

// Heard game i gave no answer in the short time: it waits to be asked once
// more, with the whole time.
void ask_again(Search& s, int i, uint32_t now) {
  Heard& h = s.heard[i];
  end_asking(h);
  h.tries = 1;
  recent_of(s, h, now).tries = 1;
}

// How long heard game i is waited for as its asking stands.
uint32_t answer_time(const Heard& h) {
  if (h.tries > 0) return LAN_PROBE_MS;
  if (!h.sent) return LAN_QUICK_CONNECT_MS;
  uint32_t t = 3 * (h.connected - h.asked) + LAN_QUICK_ANSWER_MS;
  return t < LAN_PROBE_MS ? t : LAN_PROBE_MS;
}

// The results of ask_step.
enum Step { ASK_GOES_ON, ASK_ANSWERED, ASK_REFUTED, ASK_TIMED_OUT };

// One step of asking heard game i, never waiting.
// Once the connection to heard game h is made, the question (a goodbye) is
// sent: false when the connection or the send failed.
bool ask_once_connected(Heard& h, uint32_t now) {
  int w = ns_wait(h.sock, true, 0);
  if (w < 0 || (w == 1 && ns_socket_error(h.sock) != 0)) return false;
  if (w != 1) return true;
  const uint8_t bye[NET_HEADER] = {MSG_BYE, 0, 0, 0, 0};
  if (ns_send(h.sock, bye, NET_HEADER) != NET_HEADER) return false;
  h.sent = true;
  h.connected = now;
  return true;
}

// Reads what has come of heard game h's answer, its header at most: false
// when the connection ended or what came is no goodbye.
bool read_answer(Heard& h) {
  while (h.sent && h.got < NET_HEADER) {
    int r = ns_recv(h.sock, h.answer + h.got, NET_HEADER - h.got);
    if (r == NS_AGAIN) break;
    if (r <= 0) return false;
    h.got += r;
    if (h.answer[0] != MSG_BYE) return false;
  }
  return true;
}

Step ask_step(Heard& h, uint32_t now) {
  if (!h.sent && !ask_once_connected(h, now)) return ASK_REFUTED;
  if (!read_answer(h)) return ASK_REFUTED;
  if (h.got == NET_HEADER) {
    uint32_t len = h.answer[1] | h.answer[2] << 8 | h.answer[3] << 16 | (uint32_t)h.answer[4] << 24;
    // A reason, with or without the seconds to wait (one byte, or 255 and
    // two more for a longer wait).
    return len >= 1 && len <= 4 ? ASK_ANSWERED : ASK_REFUTED;
  }
  if (now - h.asked < answer_time(h)) return ASK_GOES_ON;
  return h.tries == 0 ? ASK_TIMED_OUT : ASK_REFUTED;
}

// Whether heard game a is asked before b: games heard more than once
// first, each kind in the order they were first heard in, whether asked in
// vain or not (while fewer than kMaxAsksAgain are asked again), so that
// games not asked yet, however many keep coming, cannot hold a host that
// was busy a moment back for good.
bool asked_before(const Heard& a, const Heard& b, uint32_t now) {
  return comes_after(order_of(b.twice, 0, b.first, now), order_of(a.twice, 0, a.first, now));
}

// The heard game waiting to be asked that comes first, or -1 (games to be
// asked again only while fewer than kMaxAsksAgain are); `asking`: the games
// being asked now.
int first_waiting(const Search& s, uint32_t now, int* asking) {
  int first = -1, first_new = -1, again = 0;
  *asking = 0;
  for (int i = 0; i < s.nheard; i++) {
    const Heard& h = s.heard[i];
    if (h.sock != NS_INVALID) {
      ++*asking;
      if (h.tries > 0) again++;
      continue;
    }
    if (first < 0 || asked_before(h, s.heard[first], now)) first = i;
    if (h.tries == 0 && (first_new < 0 || asked_before(h, s.heard[first_new], now))) first_new = i;
  }
  return again < kMaxAsksAgain ? first : first_new;
}

// Heard game i as far as its asking got; whether it is still there.
bool settle(Search& s, int i, Step got, uint32_t now) {
  switch (got) {
    case ASK_GOES_ON: return true;
    case ASK_ANSWERED: confirm(s, i, now); return false;
    case ASK_REFUTED: deny(s, i, now); return false;
    case ASK_TIMED_OUT: ask_again(s, i, now); return true;
  }
  return true;
}

// Moves every asking on a step and begins new ones in the order, at most
// LAN_MAX_PROBES at a time and kBeginsPerCall in one call.
void ask(Search& s, uint32_t now) {
  for (int i = 0; i < s.nheard;) {
    bool stays = s.heard[i].sock == NS_INVALID || settle(s, i, ask_step(s.heard[i], now), now);
    if (stays) i++;
  }
  for (int begun = 0; begun < kBeginsPerCall; begun++) {
    int asking = 0;
    int i = first_waiting(s, now, &asking);
    if (i < 0 || asking >= LAN_MAX_PROBES) break;
    Heard& h = s.heard[i];
    h.sock = ns_tcp_socket();
    if (h.sock == NS_INVALID) break;  // none to be had now: next time
    h.asked = now;
    h.sent = false;
    h.got = 0;
    // A connection on this PC is often made (or refused) at once.
    settle(s, i, ns_connect_start(h.sock, h.ip, h.game.port) ? ask_step(h, now) : ASK_REFUTED, now);
  }
}

void expire(Search& s, uint32_t now) {
  for (int i = 0; i < s.ngames;) {
    if (now - s.games[i].seen > LAN_EXPIRE_MS) s.games[i] = s.games[--s.ngames];
    else i++;
  }
  for (int i = 0; i < s.nheard;) {
    if (s.heard[i].sock == NS_INVALID && now - s.heard[i].game.seen > LAN_EXPIRE_MS) forget_heard(s, i);
    else i++;
  }
}

void stop_asking(Search& s) {
  while (s.nheard > 0) forget_heard(s, s.nheard - 1);
}

}  // namespace

int lan_listen() {
  Search& s = search;
  if (!ns_startup()) return -1;
  if (s.sock != NS_INVALID) return 0;
  s.sock = ns_udp_socket();
  if (s.sock == NS_INVALID) return -1;
  // No address reuse: a second copy must fail to bind so that it knows
  // another copy is already searching.
  ns_set_exclusive(s.sock);
  // Room for a poll's whole budget of datagrams, kDatagramShare bytes each
  // (the system's share of each is far more than its bytes): under a flood
  // the system drops what does not fit, a real host's announcements among
  // them, and the budget is then never reached.
  constexpr int kDatagramShare = 1024;
  ns_set_receive_buffer(s.sock, LAN_READ_BUDGET * kDatagramShare);
  if (!ns_bind(s.sock, lan_loopback_only ? NS_LOOPBACK : NS_ANY, LAN_PORT)) {
    ns_close(&s.sock);
    return -1;
  }
  stop_asking(s);
  s.ngames = 0;
  memset(s.recent, 0, sizeof s.recent);
  uint32_t seed = 0;
  if (!ns_random(&seed, sizeof seed)) seed = ns_ticks();
  s.salt = seed;
  s.scanned = false;
  s.left_from = ns_ticks();
  s.left_now = s.left_before = 0;
  return 0;
}

int lan_poll(lan_game* out, int max) {
  Search& s = search;
  uint32_t now = ns_ticks();
  if (s.sock != NS_INVALID) {
    read_announcements(s, now);
    ask(s, now);
  }
  expire(s, now);
  int n = s.ngames < max ? s.ngames : (max > 0 ? max : 0);
  for (int i = 0; i < n; i++) out[i] = s.games[i];
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      int ri = rank(out[i]), rj = rank(out[j]);
      if (rj < ri || (rj == ri && strcmp(out[j].addr, out[i].addr) < 0)) {
        lan_game t = out[i];
        out[i] = out[j];
        out[j] = t;
      }
    }
  return n;
}

bool lan_left_out_line(char* out, size_t n) {
  Search& s = search;
  roll_left_out(s, ns_ticks());
  uint32_t count = s.left_now + s.left_before;
  if (n > 0) out[0] = 0;
  if (count == 0) return false;
  snprintf(out, n, "%u more announcements were left out", (unsigned)count);
  return true;
}

void lan_listen_stop() {
  ns_close(&search.sock);
  stop_asking(search);
}
