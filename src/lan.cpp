// Discovery of hosts (being written).
#include "lan.h"

#include <cstring>

int lan_loopback_only = 0;

int lan_best_address(char* out, int n, int* is_radmin) {
  // strncpy leaves a cut text unterminated, so the last byte is set: n = 4 gives "127".
  if (n > 0) { strncpy(out, "127.0.0.1", n - 1); out[n - 1] = 0; }
  if (is_radmin) *is_radmin = 0;
  return 0;
}
void lan_announce(int, int, int) {}
void lan_announce_stop() {}
// A nonzero result makes modeFindHosts return 1 before it polls.
int lan_listen() { return -1; }
int lan_poll(lan_game*, int) { return 0; }
void lan_listen_stop() {}
