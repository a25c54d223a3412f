// Online lockstep link (being written).
#include "netplay.h"

#include <cstring>

// Puts a link record into its empty state and reports that no link was made. Hosting and joining
// both zero the whole record, then set its three sockets to NS_INVALID explicitly.
uint32_t net_rom_crc = 0;
bool net_loopback_only = false;

bool net_startup() { return ns_startup(); }
bool net_host_listen(Net* n, int, int) { memset(n, 0, sizeof *n); n->listen_sock = n->sock = n->pend_sock = NS_INVALID; return false; }
bool net_host_poll(Net* n, Snes*) { return n->state == NET_PLAYING; }
bool net_join(Net* n, const char*, Snes*, int) { memset(n, 0, sizeof *n); n->listen_sock = n->sock = n->pend_sock = NS_INVALID; return false; }
bool net_next_frame(Net*, uint16_t, uint16_t*, uint16_t*) { return false; }
void net_after_frame(Net*, Snes*) {}
void net_close(Net* n) { n->state = NET_OFF; }
