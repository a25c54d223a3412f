// Discovery of hosts on the network.
//
// A hosting PC sends a 40-byte UDP announcement to port 7847 every 500 ms: to
// the limited broadcast address, to the directed broadcast address of each
// adapter and to itself (only to itself when restricted to the loopback
// address). A PC that wants to join listens on that port and keeps a table of
// the games heard of in the last 4 s. Announcements of games nobody can join
// are dropped, and one sender holds at most a few places in the table; a full
// table still takes a new sender, in a place of one that holds several.
//
// Announcement layout: "TBQ1", the host's TCP port as uint16 little-endian,
// players in all, players present, and the computer name in 32 bytes
// (NUL-terminated, zero-padded).
#include "lan.h"

#include <cstdio>
#include <cstring>

#include "netsys.h"

int lan_loopback_only = 0;

namespace {

struct Iface {
  uint32_t ip;  // host order
  uint32_t mask;  // on-link prefix as a mask, host order
  int radmin;
};

// Announcing.
ns_socket as = NS_INVALID;
uint32_t last = 0;
uint32_t last_scan = 0;
char pc_name[32];
Iface iface_tab[LAN_MAX_IFACES];
int niface = 0;

// Listening.
ns_socket ls = NS_INVALID;
lan_game games[LAN_MAX_GAMES];
int ngames = 0;

bool wsa() { return ns_startup(); }

int ifaces(Iface* out, int max) {
  if (!wsa()) return 0;
  NsAdapter list[64];
  int n = ns_adapters(list, 64);
  int count = 0;
  for (int i = 0; i < n && count < max; i++) {
    const NsAdapter& a = list[i];
    if (!a.up || a.loopback) continue;
    uint32_t first = a.ip >> 24;
    if (first == 169 || first == 127) continue;
    Iface& e = out[count++];
    e.ip = a.ip;
    int prefix = a.prefix < 0 ? 0 : a.prefix > 32 ? 32 : a.prefix;
    e.mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    char name[sizeof a.name + 1];
    memcpy(name, a.name, sizeof a.name);
    name[sizeof a.name] = 0;
    e.radmin = (strstr(name, "Radmin") != nullptr || first == 26) ? 1 : 0;
  }
  return count;
}

void ipstr(uint32_t ip, char* out, size_t n) {
  snprintf(out, n, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

bool is_private(uint32_t ip) {
  uint32_t a = ip >> 24, b = (ip >> 16) & 0xff;
  return a == 192 || a == 10 || (a == 172 && b >= 16 && b <= 31);
}

int rank(const lan_game& g) {
  if (g.radmin) return 0;
  if (strncmp(g.addr, "127.", 4) == 0) return 2;
  return 1;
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

}  // namespace

int lan_best_address(char* out, int n, int* is_radmin) {
  Iface tab[LAN_MAX_IFACES];
  int count = ifaces(tab, LAN_MAX_IFACES);
  if (count == 0) {
    if (n > 0) snprintf(out, (size_t)n, "%s", "127.0.0.1");
    if (is_radmin) *is_radmin = 0;
    return 0;
  }
  int pick = -1;
  for (int i = 0; i < count && pick < 0; i++)
    if (tab[i].radmin) pick = i;
  for (int i = 0; i < count && pick < 0; i++)
    if (is_private(tab[i].ip)) pick = i;
  if (pick < 0) pick = 0;
  if (n > 0) ipstr(tab[pick].ip, out, (size_t)n);
  if (is_radmin) *is_radmin = tab[pick].radmin;
  return 1;
}

void lan_announce(int port, int total, int joined) {
  uint32_t now = ns_ticks();
  if (as != NS_INVALID && now - last < LAN_ANNOUNCE_MS) return;
  if (as == NS_INVALID) {
    if (!wsa()) return;
    as = ns_udp_socket();
    if (as == NS_INVALID) return;
    ns_set_broadcast(as);
    if (!ns_computer_name(pc_name, sizeof pc_name)) pc_name[0] = 0;
    niface = ifaces(iface_tab, LAN_MAX_IFACES);
    last_scan = now;
  } else if (now - last_scan >= LAN_RESCAN_MS) {
    niface = ifaces(iface_tab, LAN_MAX_IFACES);
    last_scan = now;
  }
  last = now;

  uint8_t msg[LAN_ANNOUNCE_LEN];
  memset(msg, 0, sizeof msg);
  memcpy(msg, "TBQ1", 4);
  msg[4] = (uint8_t)(port & 0xff);
  msg[5] = (uint8_t)((port >> 8) & 0xff);
  msg[6] = (uint8_t)total;
  msg[7] = (uint8_t)joined;
  size_t len = strnlen(pc_name, sizeof pc_name - 1);
  memcpy(msg + 8, pc_name, len);

  if (!lan_loopback_only) {
    ns_sendto(as, msg, sizeof msg, NS_BROADCAST, LAN_PORT);
    for (int i = 0; i < niface; i++) ns_sendto(as, msg, sizeof msg, iface_tab[i].ip | ~iface_tab[i].mask, LAN_PORT);
  }
  ns_sendto(as, msg, sizeof msg, NS_LOOPBACK, LAN_PORT);
}

void lan_announce_stop() { ns_close(&as); }

int lan_listen() {
  if (!wsa()) return -1;
  if (ls != NS_INVALID) return 0;
  ls = ns_udp_socket();
  if (ls == NS_INVALID) return -1;
  // No address reuse: a second copy must fail to bind so that it knows
  // another copy is already searching.
  ns_set_exclusive(ls);
  if (!ns_bind(ls, lan_loopback_only ? NS_LOOPBACK : NS_ANY, LAN_PORT)) {
    ns_close(&ls);
    return -1;
  }
  ngames = 0;
  return 0;
}

namespace {

// The entries of one sender: how many, and the one heard of longest ago.
int sender_entries(const char* addr, uint32_t now, int* oldest) {
  int count = 0;
  *oldest = -1;
  for (int i = 0; i < ngames; i++) {
    if (strcmp(games[i].addr, addr) != 0) continue;
    if (*oldest < 0 || now - games[i].seen > now - games[*oldest].seen) *oldest = i;
    count++;
  }
  return count;
}

// The entry an announcement of `addr` and `port` goes into, or null when it
// is passed over. A sender holds at most a few places; when the table is
// full, a sender not yet in it takes the place heard of longest ago of the
// sender holding the most, as long as that one holds more than one: so every
// sender up to the table's size is listed, each with its newest games.
lan_game* place_of(const char* addr, int port) {
  for (int i = 0; i < ngames; i++)
    if (games[i].port == port && strcmp(games[i].addr, addr) == 0) return &games[i];
  uint32_t now = ns_ticks();
  int oldest = -1;
  int own = sender_entries(addr, now, &oldest);
  lan_game* g = nullptr;
  if (own >= LAN_MAX_PER_SENDER) return nullptr;
  if (ngames < LAN_MAX_GAMES) {
    g = &games[ngames++];
  } else if (own == 0) {
    int most = 1, from = -1;
    for (int i = 0; i < ngames; i++) {
      int at = -1;
      int n = sender_entries(games[i].addr, now, &at);
      if (n > most) {
        most = n;
        from = at;
      }
    }
    if (from < 0) return nullptr;  // every place is a sender's only one
    g = &games[from];
  } else {
    return nullptr;  // this sender is listed already
  }
  memset(g, 0, sizeof *g);
  return g;
}

}  // namespace

int lan_poll(lan_game* out, int max) {
  uint32_t now = ns_ticks();
  if (ls != NS_INVALID) {
    uint8_t buf[256];
    // Bounded, so that a flood of datagrams cannot hold the caller here.
    for (int k = 0; k < 1024; k++) {
      uint32_t from = 0;
      int r = ns_recvfrom(ls, buf, sizeof buf, &from);
      if (r < 0) break;
      if (r < LAN_ANNOUNCE_LEN || memcmp(buf, "TBQ1", 4) != 0) continue;
      int port = buf[4] | (buf[5] << 8);
      // A game nobody can join is no game: port 0, no players in all, or
      // more players present than it takes.
      if (port == 0 || buf[6] == 0 || buf[7] > buf[6]) continue;
      char addr[32];
      ipstr(from, addr, sizeof addr);
      lan_game* g = place_of(addr, port);
      if (!g) continue;
      snprintf(g->addr, sizeof g->addr, "%s", addr);
      g->port = port;
      buf[8 + 31] = 0;
      snprintf(g->name, sizeof g->name, "%.31s", (const char*)buf + 8);
      sanitise(g->name);
      g->total = buf[6];
      g->joined = buf[7];
      g->seen = now;
      g->radmin = (from >> 24) == 26 ? 1 : 0;
    }
  }
  for (int i = 0; i < ngames;) {
    if (now - games[i].seen > LAN_EXPIRE_MS) games[i] = games[--ngames];
    else i++;
  }
  int n = ngames < max ? ngames : (max > 0 ? max : 0);
  for (int i = 0; i < n; i++) out[i] = games[i];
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

void lan_listen_stop() { ns_close(&ls); }
