// The search for hosts: the announcements heard on port 7847, the short
// exchange that tells a real host from a fake announcement, and the list of
// games found.
//
// Anyone on the network can send an announcement, from any source address,
// so an announcement alone lists nothing. The search asks each announced
// game's port whether a host of this game answers there: it connects and says
// goodbye before any HELLO (an empty BYE), and a host of this game answers
// every caller it does not serve with a BYE of its own. A game whose host
// answered within LAN_PROBE_MS is listed while it announces; its place in the
// list is never given to a game that did not answer. A game that did not
// answer is not asked again for LAN_REFUTED_MS (LAN_MAX_REFUTED of them are
// remembered), so fake games from whichever address each take a place among
// the games waiting to be asked once in that time, and a real host's turn
// comes.
//
// Announcements from an address outside this PC's networks are passed over: a
// real announcement is a broadcast and so comes from a PC on one of them (or
// from this PC), and the search connects to no address beyond them that a
// datagram named. Announcements of games nobody can join are
// dropped. One sender holds at most LAN_MAX_PER_SENDER places among the games
// waiting to be asked; when the places are taken a new game takes one at
// random from the games not yet being asked, so that announcing first or
// more often keeps no game out for good. What finds no place is counted
// and said ("N more announcements were left out").
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "netplay.h"
#include "netsys.h"

namespace {

// An announced game whose host has not answered yet: waiting to be asked, or
// being asked (sock open).
struct Heard {
  lan_game game;
  uint32_t ip;
  uint32_t first;  // tick count when first heard: games are asked oldest first
  NsSocket sock;  // the connection asking it, NS_INVALID while it waits
  uint32_t asked;  // tick count when the asking began
  bool sent;  // the BYE went out
  int got;  // bytes of the answer's header received
  uint8_t answer[NET_HEADER];
};

// A game that did not answer; since 0: a free place.
struct Refuted {
  uint32_t ip;
  int port;
  uint32_t since;
};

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
  int asking = 0;  // entries of `heard` being asked
  Refuted refuted[LAN_MAX_REFUTED] = {};
  uint32_t salt = 0;  // where a game goes in `refuted`, unknown to senders
  uint32_t rng = 1;
  Range ranges[64] = {};
  int nranges = 0;
  uint32_t ranges_scan = 0;
  bool scanned = false;
  uint32_t left_from = 0;  // the span of LAN_EXPIRE_MS the count below is of
  uint32_t left_now = 0;  // announcements left out in that span
  uint32_t left_before = 0;  // and in the span before it
};

Search search;

constexpr int kWays = 4;  // places a game may take in `refuted`

uint32_t next_random(Search& s) {
  s.rng ^= s.rng << 13;
  s.rng ^= s.rng >> 17;
  s.rng ^= s.rng << 5;
  return s.rng;
}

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
  NsAdapter list[64];
  int n = ns_adapters(list, 64);
  s.nranges = 0;
  for (int i = 0; i < n; i++) {
    const NsAdapter& a = list[i];
    int prefix = a.prefix < 0 ? 0 : a.prefix > 32 ? 32 : a.prefix;
    bool whole = a.up && !a.loopback;
    Range& r = s.ranges[s.nranges++];
    r.ip = a.ip;
    r.mask = !whole ? 0xffffffffu : prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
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

// ---- games that did not answer ----

Refuted* refuted_ways(Search& s, uint32_t ip, int port) {
  uint32_t h = (ip ^ s.salt) * 2654435761u;
  h ^= ((uint32_t)port + s.salt) * 40503u;
  h ^= h >> 15;
  return &s.refuted[(h % (LAN_MAX_REFUTED / kWays)) * kWays];
}

bool is_refuted(Search& s, uint32_t ip, int port, uint32_t now) {
  Refuted* w = refuted_ways(s, ip, port);
  for (int k = 0; k < kWays; k++)
    if (w[k].since && w[k].ip == ip && w[k].port == port && now - w[k].since < LAN_REFUTED_MS) return true;
  return false;
}

void refute(Search& s, uint32_t ip, int port, uint32_t now) {
  Refuted* w = refuted_ways(s, ip, port);
  Refuted* at = &w[0];
  for (int k = 0; k < kWays; k++) {
    if (!w[k].since || now - w[k].since >= LAN_REFUTED_MS) {
      at = &w[k];
      break;
    }
    if (now - w[k].since > now - at->since) at = &w[k];
  }
  *at = Refuted{ip, port, now ? now : 1};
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

void forget_heard(Search& s, int i) {
  if (s.heard[i].sock != NS_INVALID) s.asking--;
  ns_close(&s.heard[i].sock);
  s.heard[i] = s.heard[--s.nheard];
}

// A random one of the entries not being asked among `heard` (of the address
// `ip` only, when `own`); -1 when every one is being asked.
int random_waiting(Search& s, uint32_t ip, bool own) {
  int count = 0;
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].sock == NS_INVALID && (!own || s.heard[i].ip == ip)) count++;
  if (count == 0) return -1;
  int pick = (int)(next_random(s) % (uint32_t)count);
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].sock == NS_INVALID && (!own || s.heard[i].ip == ip) && pick-- == 0) return i;
  return -1;
}

// The place for a game not heard of before, or null when it is left out
// (see the top of this file). A game it takes the place of is left out.
Heard* place_for(Search& s, uint32_t ip, uint32_t now) {
  int own = 0;
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].ip == ip) own++;
  int at = -1;
  if (own >= LAN_MAX_PER_SENDER) at = random_waiting(s, ip, true);
  else if (s.nheard < LAN_MAX_HEARD) return &s.heard[s.nheard++];
  else at = random_waiting(s, ip, false);
  left_out(s, now);  // the newcomer, or the game whose place it takes
  return at < 0 ? nullptr : &s.heard[at];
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
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].game.port == port && s.heard[i].ip == ip) {
      fill(s.heard[i].game, addr, ip, buf, now);
      return;
    }
  if (is_refuted(s, ip, port, now)) return;
  if (s.ngames >= LAN_MAX_GAMES) {
    left_out(s, now);  // the list is full: nobody is asked meanwhile
    return;
  }
  Heard* h = place_for(s, ip, now);
  if (!h) return;
  *h = Heard{};
  h->sock = NS_INVALID;
  h->ip = ip;
  h->first = now;
  fill(h->game, addr, ip, buf, now);
}

void ask(Search& s, uint32_t now);

// Reads the datagrams that arrived: at most LAN_READ_BUDGET of them and for
// at most LAN_READ_MS, so that a flood of datagrams cannot hold the caller.
// The games heard are asked every 64 datagrams too: a PC refuses a
// connection to a port where nothing listens at once, so the fake games of
// a real host's own address give their places up in the same pass.
void read_announcements(Search& s, uint32_t now) {
  uint8_t buf[256];
  for (int k = 0; k < LAN_READ_BUDGET; k++) {
    if ((k & 15) == 15 && ns_ticks() - now >= LAN_READ_MS) break;
    if ((k & 63) == 63) ask(s, now);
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

// Nobody answered as a host of heard game i does.
void deny(Search& s, int i, uint32_t now) {
  refute(s, s.heard[i].ip, s.heard[i].game.port, now);
  forget_heard(s, i);
}

// One step of asking heard game i, never waiting: 1 answered, -1 not, 0
// not yet.
int ask_step(Heard& h, uint32_t now) {
  if (!h.sent) {
    int w = ns_wait(h.sock, true, 0);
    if (w < 0 || (w == 1 && ns_socket_error(h.sock) != 0)) return -1;
    if (w == 1) {
      const uint8_t bye[NET_HEADER] = {MSG_BYE, 0, 0, 0, 0};
      if (ns_send(h.sock, bye, NET_HEADER) != NET_HEADER) return -1;
      h.sent = true;
    }
  }
  while (h.sent && h.got < NET_HEADER) {
    int r = ns_recv(h.sock, h.answer + h.got, NET_HEADER - h.got);
    if (r == NS_AGAIN) break;
    if (r <= 0) return -1;
    h.got += r;
  }
  if (h.got == NET_HEADER) {
    uint32_t len = h.answer[1] | h.answer[2] << 8 | h.answer[3] << 16 | (uint32_t)h.answer[4] << 24;
    // A reason, with or without the seconds to wait (one byte, or 255 and
    // two more for a longer wait).
    return h.answer[0] == MSG_BYE && len >= 1 && len <= 4 ? 1 : -1;
  }
  return now - h.asked >= LAN_PROBE_MS ? -1 : 0;
}

// The heard game waiting longest to be asked, or -1.
int oldest_waiting(const Search& s, uint32_t now) {
  int at = -1;
  for (int i = 0; i < s.nheard; i++)
    if (s.heard[i].sock == NS_INVALID && (at < 0 || now - s.heard[i].first > now - s.heard[at].first)) at = i;
  return at;
}

// Heard game i as far as its asking got (see ask_step).
void settle(Search& s, int i, int got, uint32_t now) {
  if (got > 0) confirm(s, i, now);
  else if (got < 0) deny(s, i, now);
}

// Moves every asking on a step and begins new ones, oldest first, at most
// LAN_MAX_PROBES at a time and 4 * LAN_MAX_PROBES begun in one call.
void ask(Search& s, uint32_t now) {
  for (int i = 0; i < s.nheard;) {
    int got = s.heard[i].sock == NS_INVALID ? 0 : ask_step(s.heard[i], now);
    settle(s, i, got, now);
    if (got == 0) i++;
  }
  for (int begun = 0; begun < 4 * LAN_MAX_PROBES && s.asking < LAN_MAX_PROBES; begun++) {
    int i = oldest_waiting(s, now);
    if (i < 0) break;
    Heard& h = s.heard[i];
    h.sock = ns_tcp_socket();
    if (h.sock == NS_INVALID) break;  // none to be had now: next time
    s.asking++;
    h.asked = now;
    h.sent = false;
    h.got = 0;
    // A connection on this PC is often made (or refused) at once.
    settle(s, i, ns_connect_start(h.sock, h.ip, h.game.port) ? ask_step(h, now) : -1, now);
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
  s.asking = 0;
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
  // Room for a poll's whole budget of datagrams (the system's share of each
  // is far more than its bytes): under a flood the system drops what does
  // not fit, a real host's announcements among them, and the budget is
  // then never reached.
  ns_set_receive_buffer(s.sock, LAN_READ_BUDGET * 1024);
  if (!ns_bind(s.sock, lan_loopback_only ? NS_LOOPBACK : NS_ANY, LAN_PORT)) {
    ns_close(&s.sock);
    return -1;
  }
  stop_asking(s);
  s.ngames = 0;
  memset(s.refuted, 0, sizeof s.refuted);
  uint32_t seed[2] = {0, 0};
  if (!ns_random(seed, sizeof seed)) seed[0] = seed[1] = ns_ticks();
  s.salt = seed[0];
  s.rng = seed[1] | 1;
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
