// The addresses that wait before they are served again: one whose caller
// was sent the game and did not play, took it too slowly or stalled, or
// whose last game as the partner ended too soon (NET_COOL_MS).
#include <cstdio>

#include "net_host.h"

namespace netlink {

// The entry of an address that waits before it is served again, or null.
NetCool* cooling(Net* n, uint32_t ip, uint32_t now) {
  for (NetCool& w : n->cool.addr)
    if (w.since && w.ip == ip && now - w.since < NET_COOL_MS) return &w;
  return nullptr;
}

uint32_t cool_left(const NetCool* w, uint32_t now) { return NET_COOL_MS - (now - w->since); }

// What a goodbye about the address's wait, `wait_ms`, carries behind the
// seconds (see BYE_LEFT_EARLY); its length in bytes.
int cool_extra(const NetCool& w, uint32_t wait_ms, uint8_t* out) {
  if (w.why == BYE_COOLING) return 0;
  if (w.why == BYE_SEND_TOO_SLOW) return bye_send_extra(out, w.need_kbit, w.went_kbit, w.took_no_more);
  return bye_game_extra(out, w.why, wait_ms, w.played, w.ended, w.helps, w.by_partner);
}

// Why an address waits, as the host's lines say it: "it was sent the game
// 12 s ago and did not play", "it left its last game 12 s ago after 18 s of
// play", "the host ended its last game 12 s ago after 18 s of play", "it
// ended its last game 12 s ago as too slow after 18 s of play", "it took
// no more of the game it was sent 12 s ago".
const char* cool_text(const NetCool& w, uint32_t now, char* out, size_t size) {
  unsigned ago = (unsigned)((now - w.since) / 1000), s = (unsigned)w.played;
  if (w.why == BYE_LEFT_EARLY) snprintf(out, size, "it left its last game %u s ago after %u s of play", ago, s);
  else if (w.why == BYE_ENDED_EARLY && w.by_partner)
    snprintf(out, size, "it ended its last game %u s ago as too slow after %u s of play", ago, s);
  else if (w.why == BYE_ENDED_EARLY)
    snprintf(out, size, "the host ended its last game %u s ago after %u s of play", ago, s);
  else if (w.why == BYE_SEND_TOO_SLOW && w.took_no_more)
    snprintf(out, size, "it took no more of the game it was sent %u s ago", ago);
  else if (w.why == BYE_SEND_TOO_SLOW && !w.went_kbit)
    snprintf(out, size, "its link stalled while it was sent the game %u s ago", ago);
  else if (w.why == BYE_SEND_TOO_SLOW)
    snprintf(out, size,
             "its link was too slow to send the game %u s ago: about %u kbit/s came lately, sending it in time needs "
             "about %u",
             ago, (unsigned)w.went_kbit, (unsigned)w.need_kbit);
  else snprintf(out, size, "it was sent the game %u s ago and did not play", ago);
  return out;
}

// The address was sent the game and did not play, or (`how`, its why,
// played, ended and helps) its last game as the partner ended too soon: it
// waits NET_COOL_MS before it is served again, and (with `others`) its other
// callers that are sent the game go now.
namespace {

// The entry an address that waits from `now` takes: its own, else a free
// one, else the oldest.
NetCool* cool_entry(Net* n, uint32_t ip, uint32_t now) {
  if (NetCool* w = cooling(n, ip, now)) return w;
  for (NetCool& e : n->cool.addr)
    if (!e.since || now - e.since >= NET_COOL_MS) return &e;
  NetCool* w = &n->cool.addr[0];
  for (NetCool& e : n->cool.addr)
    if (now - e.since > now - w->since) w = &e;
  return w;
}

// Whether caller k is from `ip` and being sent the game.
bool sent_from(const Net* n, int k, uint32_t ip) {
  const NetCaller& c = n->handshake.callers[k];
  return c.sock != NS_INVALID && c.ip == ip && c.phase != CALLER_HELLO;
}

}  // namespace

void cool_address(Net* n, uint32_t ip, bool others, const NetCool* how) {
  uint32_t now = ns_ticks();
  NetCool* w = cool_entry(n, ip, now);
  *w = how ? *how : NetCool{0, 0, 0, BYE_COOLING, 0, -1, 0, 0, 0, false, false};
  w->ip = ip;
  w->since = now ? now : 1;
  w->turned = 0;
  char a[NS_IP_TEXT];
  if (!how && log_caller(n, true))
    printf("online: %s was sent the game and did not play: it is not served again for %u s\n",
           ns_ip_text(ip, a, sizeof a), (unsigned)(NET_COOL_MS / 1000));
  uint8_t extra[kByeExtraMax];
  int extra_len = cool_extra(*w, NET_COOL_MS, extra);
  for (int k = 0; k < NET_CALLERS && others; k++)
    if (sent_from(n, k, ip))
      reject(n, k, how ? "the last game of its address ended too soon" : "another caller from its address did not play",
             w->why, false, NET_COOL_MS, extra, extra_len);
}

}  // namespace netlink
