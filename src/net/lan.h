// Discovery of hosts on the network: a hosting PC announces itself with a
// small UDP datagram every 500 ms; a PC that wants to join listens and keeps a
// table of the games it heard of in the last 4 s. Radmin VPN networks (an
// adapter named "...Radmin..." or an address 26.x.x.x) are preferred.
#pragma once

#include <cstdint>

constexpr int LAN_PORT = 7847;
constexpr int LAN_ANNOUNCE_LEN = 40;
constexpr int LAN_MAX_GAMES = 64;  // games the table holds: every sender finds a place
constexpr int LAN_MAX_PER_SENDER = 4;  // games one address may hold in the table
constexpr int LAN_MAX_IFACES = 16;
constexpr uint32_t LAN_ANNOUNCE_MS = 500;
constexpr uint32_t LAN_RESCAN_MS = 5000;
constexpr uint32_t LAN_EXPIRE_MS = 4000;

// One announced game found on the network.
struct lan_game {
  char addr[32];  // sender's address, dotted decimal
  char name[32];  // computer name, bytes outside printable ASCII replaced by '?'
  int port;
  int total;
  int joined;
  int radmin;  // the sender's address is 26.x.x.x
  uint32_t seen;  // tick count of the last announcement
};

// When non-zero the listener binds to 127.0.0.1 and announcements go to
// 127.0.0.1 only.
extern int lan_loopback_only;

int lan_best_address(char* out, int n, int* is_radmin);
void lan_announce(int port, int total, int joined);
void lan_announce_stop();
int lan_listen();
int lan_poll(lan_game* out, int max);
void lan_listen_stop();
