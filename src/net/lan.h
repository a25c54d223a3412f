// Discovery of hosts on the network: a hosting PC announces itself with a
// small UDP datagram every 500 ms; a PC that wants to join listens, asks each
// announced game's port whether a host answers there (a short TCP exchange)
// and lists the games that answered and were heard of in the last 4 s.
// Radmin VPN networks (an adapter named "...Radmin..." or an address
// 26.x.x.x) are preferred.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LAN_PORT = 7847;
constexpr int LAN_ANNOUNCE_LEN = 40;
constexpr int LAN_MAX_GAMES = 64;  // games the list holds: only games whose host answered
constexpr int LAN_MAX_HEARD = 1024;  // announced games waiting to be asked, or being asked
constexpr int LAN_MAX_PER_SENDER = 128;  // places one address holds among those
constexpr int LAN_MAX_PROBES = 256;  // games asked at once
constexpr int LAN_MAX_RECENT = 32768;  // announced games remembered: first heard, asked, refuted
constexpr int LAN_MAX_IFACES = 16;
constexpr int LAN_MAX_ADAPTERS = 64;  // adapters looked at (the announcer's and the search's scans)
constexpr int LAN_READ_BUDGET = 1024;  // datagrams one poll reads at most
constexpr uint32_t LAN_READ_MS = 10;  // and for at most this long
constexpr uint32_t LAN_ANNOUNCE_MS = 500;
constexpr uint32_t LAN_RESCAN_MS = 5000;
constexpr uint32_t LAN_EXPIRE_MS = 4000;
constexpr uint32_t LAN_PROBE_MS = 2000;  // a host has this long to answer when asked again
// A game is first asked in a shorter time: the connection must be made in
// LAN_QUICK_CONNECT_MS, and the answer come in three times the time the
// connection took and LAN_QUICK_ANSWER_MS more (at most LAN_PROBE_MS in
// all). A game that gave no answer in that time is asked once more with
// LAN_PROBE_MS.
constexpr uint32_t LAN_QUICK_CONNECT_MS = 1000;
constexpr uint32_t LAN_QUICK_ANSWER_MS = 250;
constexpr uint32_t LAN_REFUTED_MS = 20000;  // a game that did not answer is not asked again meanwhile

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
// The search: 0 when listening (also when already listening), -1 when the
// port is taken (another copy searches).
int lan_listen();
// Reads what arrived (a bounded share per call), goes on asking the
// announced games, and copies up to max games whose host answered, sorted
// (Radmin VPN first, this PC's loopback last); the number copied.
int lan_poll(lan_game* out, int max);
// "N more announcements were left out" while announcements find no place
// (they were left out in the last 4 to 8 s); false and an empty text when
// none were.
bool lan_left_out_line(char* out, size_t n);
void lan_listen_stop();
