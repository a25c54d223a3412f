// Portable socket layer (being written).
#include "netsys.h"

// Opens no sockets: the calls that create, connect or transfer answer with NS_INVALID, false or
// NS_FAIL. Only the tick count and the adapter list can carry real values, through two hooks that
// may be set from outside.
uint32_t (*ns_ticks_hook)() = nullptr;
int (*ns_adapters_hook)(NsAdapter* out, int max) = nullptr;

bool ns_startup() { return true; }
ns_socket ns_tcp_socket() { return NS_INVALID; }
ns_socket ns_udp_socket() { return NS_INVALID; }
// Takes a pointer so that the caller's own handle becomes NS_INVALID and can't be used again.
void ns_close(ns_socket* s) { *s = NS_INVALID; }
int ns_last_error() { return 0; }
bool ns_set_nodelay(ns_socket) { return false; }
bool ns_set_broadcast(ns_socket) { return false; }
bool ns_set_reuse(ns_socket) { return false; }
bool ns_set_exclusive(ns_socket) { return false; }
bool ns_bind(ns_socket, uint32_t, int) { return false; }
bool ns_listen(ns_socket, int) { return false; }
ns_socket ns_accept(ns_socket) { return NS_INVALID; }
bool ns_connect_start(ns_socket, uint32_t, int) { return false; }
int ns_socket_error(ns_socket) { return 0; }
int ns_wait(ns_socket, bool, int) { return -1; }
int ns_send(ns_socket, const void*, int) { return NS_FAIL; }
int ns_recv(ns_socket, void*, int) { return NS_FAIL; }
int ns_sendto(ns_socket, const void*, int, uint32_t, int) { return NS_FAIL; }
int ns_recvfrom(ns_socket, void*, int, uint32_t*) { return NS_FAIL; }
bool ns_resolve(const char*, const char*, uint32_t*, int*) { return false; }
// Without a hook the clock stands at 0, so every measured interval is 0.
uint32_t ns_ticks() { return ns_ticks_hook ? ns_ticks_hook() : 0; }
void ns_sleep_ms(int) {}
bool ns_computer_name(char* out, int n) { if (n > 0) out[0] = 0; return false; }
int ns_adapters(NsAdapter* out, int max) { return ns_adapters_hook ? ns_adapters_hook(out, max) : 0; }
