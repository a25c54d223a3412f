// Discovery of hosts on the network: the address a host shows, and its
// announcements (the search for them is lan_search.cpp).
//
// A hosting PC sends a 40-byte UDP announcement to port 7847 every 500 ms: to
// the limited broadcast address, to the directed broadcast address of each
// adapter and to itself (only to itself when restricted to the loopback
// address).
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

// What the host's announcing keeps between its sends. The hosting link
// drives it (lan_announce while it waits for a partner, lan_announce_stop);
// this file is its one owner.
struct Announcer {
  NsSocket sock = NS_INVALID;
  uint32_t last = 0;  // tick count of the last send
  uint32_t last_scan = 0;  // tick count of the last adapter scan
  char pc_name[32] = {};
  Iface ifaces[LAN_MAX_IFACES] = {};
  int nifaces = 0;
};

Announcer announcer;

int ifaces(Iface* out, int max) {
  if (!ns_startup()) return 0;
  NsAdapter list[LAN_MAX_ADAPTERS];
  int n = ns_adapters(list, LAN_MAX_ADAPTERS);
  int count = 0;
  for (int i = 0; i < n && count < max; i++) {
    const NsAdapter& a = list[i];
    if (!a.up || a.loopback) continue;
    uint32_t first = a.ip >> 24;
    if (first == 169 || first == 127) continue;
    Iface& e = out[count++];
    e.ip = a.ip;
    e.mask = ns_adapter_mask(a);
    char name[sizeof a.name + 1];
    memcpy(name, a.name, sizeof a.name);
    name[sizeof a.name] = 0;
    e.radmin = (strstr(name, "Radmin") != nullptr || first == 26) ? 1 : 0;
  }
  return count;
}

bool is_private(uint32_t ip) {
  uint32_t a = ip >> 24, b = (ip >> 16) & 0xff;
  return a == 192 || a == 10 || (a == 172 && b >= 16 && b <= 31);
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
  if (n > 0) ns_ip_text(tab[pick].ip, out, (size_t)n);
  if (is_radmin) *is_radmin = tab[pick].radmin;
  return 1;
}

void lan_announce(int port, int total, int joined) {
  Announcer& a = announcer;
  uint32_t now = ns_ticks();
  if (a.sock != NS_INVALID && now - a.last < LAN_ANNOUNCE_MS) return;
  if (a.sock == NS_INVALID) {
    if (!ns_startup()) return;
    a.sock = ns_udp_socket();
    if (a.sock == NS_INVALID) return;
    ns_set_broadcast(a.sock);
    if (!ns_computer_name(a.pc_name, sizeof a.pc_name)) a.pc_name[0] = 0;
    a.nifaces = ifaces(a.ifaces, LAN_MAX_IFACES);
    a.last_scan = now;
  } else if (now - a.last_scan >= LAN_RESCAN_MS) {
    a.nifaces = ifaces(a.ifaces, LAN_MAX_IFACES);
    a.last_scan = now;
  }
  a.last = now;

  uint8_t msg[LAN_ANNOUNCE_LEN];
  memset(msg, 0, sizeof msg);
  memcpy(msg, "TBQ1", 4);
  msg[4] = (uint8_t)(port & 0xff);
  msg[5] = (uint8_t)((port >> 8) & 0xff);
  msg[6] = (uint8_t)total;
  msg[7] = (uint8_t)joined;
  size_t len = strnlen(a.pc_name, sizeof a.pc_name - 1);
  memcpy(msg + 8, a.pc_name, len);

  if (!lan_loopback_only) {
    ns_sendto(a.sock, msg, sizeof msg, NS_BROADCAST, LAN_PORT);
    for (int i = 0; i < a.nifaces; i++)
      ns_sendto(a.sock, msg, sizeof msg, a.ifaces[i].ip | ~a.ifaces[i].mask, LAN_PORT);
  }
  ns_sendto(a.sock, msg, sizeof msg, NS_LOOPBACK, LAN_PORT);
}

void lan_announce_stop() { ns_close(&announcer.sock); }
