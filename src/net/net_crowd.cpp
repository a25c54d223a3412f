// How soon each address calls the host again.
//
// The host serves NET_CALLERS callers at once during the handshake, and when
// every place is taken a newcomer may take the place of a caller that still
// waits for its HELLO, so that callers that connect and say nothing never
// keep a real player out. But programs that call again the moment they are
// sent away would then take the place of every caller whose HELLO comes a
// little later (over a slow link, a tenth of a second and more): from a few
// dozen addresses they churn the places faster than any real player can say
// hello. So a newcomer whose address called less than NET_CALL_GAP_MS before
// takes nobody's place (net_host.cpp, free_place), and a caller that came
// so is the first whose place a newcomer takes: this program never calls
// again that soon by itself (it waits the seconds it was told, 2 s when
// there are too many callers). And any other caller keeps its place for
// NET_HELLO_KEEP_MS at least, so that callers from many addresses, each
// calling now and then, displace only callers that waited that long for
// their HELLO (every such place may go in one pass), never a player whose
// HELLO comes within it, as over a long link.
//
// The table is bounded (NET_CALL_ADDRS); the address whose last call is the
// oldest gives its entry. An address forgotten so counts as one that did
// not call lately: it may displace a caller, as any may once it waited.
#include "net_internal.h"

namespace netlink {

bool call_again_soon(Net* n, uint32_t ip, uint32_t now) {
  NetLastCall* w = &n->calls.addr[0];
  for (NetLastCall& e : n->calls.addr) {
    if (e.ip == ip && ip) {
      w = &e;
      break;
    }
    if (!e.ip) {
      if (w->ip) w = &e;
    } else if (w->ip && now - e.at > now - w->at) {
      w = &e;
    }
  }
  bool soon = w->ip == ip && ip && now - w->at < NET_CALL_GAP_MS;
  *w = NetLastCall{ip, now};
  return soon;
}

}  // namespace netlink
