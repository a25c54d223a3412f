// The partner: the caller that played first becomes it and lockstep
// begins; once its link ends, one that played too short a game is judged
// (its time counts with the callers' and its address waits).
#include <cstdio>
#include <cstring>

#include "net_host.h"
#include "snes.h"

namespace netlink {

// Caller i played first: it becomes the partner, every other caller is told
// that the host now plays with a partner (one that was being sent the game
// lost no turn of its own: its address does not wait), and lockstep begins.
namespace {

// Caller o is sent away: the host plays with a partner now. As in reject: a
// goodbye behind much of the game its side has not taken would come
// seconds late, and it would miss its turn; such a caller is cut at once
// and told when it calls again, losing no place.
void send_away_busy(Net* n, NetCaller& o) {
  if (log_caller(n, o.phase != CALLER_HELLO)) printf("online: turned away a caller (already playing with a partner)\n");
  bool late = goodbye_late(o);
  if (!late) finish_receipt(n, o);
  bool told = !late && between_messages(n, o);
  if (o.phase != CALLER_HELLO) {
    account_charge(n, o.ip, o.served, ns_ticks());
    turn_done(n, o.ip, ns_ticks(), false, told || late ? NET_BUSY_WAIT_MS : 0);
    if (late) turn_cut(n, o.ip, ns_ticks());
  }
  if (told) turn_away(n, &o.sock, o.ip, BYE_BUSY, NET_BUSY_WAIT_MS);
  else cut_inside(&o.sock);
  o.len = 0;
  o.phase = CALLER_HELLO;
}

// The game was not held while it was sent: the callers' machines are not
// the host's, so none of them can play.
void reject_all_sent(Net* n) {
  for (int k = 0; k < NET_CALLERS; k++)
    if (n->handshake.callers[k].sock != NS_INVALID && n->handshake.callers[k].phase != CALLER_HELLO)
      reject(n, k, "the game went on while it was being sent");
}

}  // namespace

bool go_live(Net* n, int i, Snes* snes) {
  NetCaller& c = n->handshake.callers[i];
  if (!still_the_snapshot(n, snes)) {
    reject_all_sent(n);
    return false;
  }
  // The guest's machine started its picture and sound ring afresh when it
  // loaded the state; the host's still hold what it ran before. The host
  // loads its own snapshot (the machine it is) so that both PCs give the
  // same sound and pictures from the first frame on.
  // The machine is the snapshot (checked above), so a load that fails leaves
  // both PCs the same machine, only their first pictures and sounds differ.
  const int size = n->handshake.pend_tx_len - NET_HEADER - 1;
  if (!snes_loadState(snes, n->handshake.pend_tx + NET_HEADER + 1, size))
    printf("online: the host could not load the game it sent - the first frames' picture and sound may differ\n");
  n->sock = c.sock;
  n->partner.ip = c.ip;
  n->partner.live = ns_ticks();
  n->partner.ended = -1;
  n->partner.by_partner = false;
  n->partner.helps = 0;
  c.sock = NS_INVALID;
  c.phase = CALLER_HELLO;
  setup_lockstep(n, account_pause_used(n, c.ip, n->partner.live));
  account_link_start(n, c.ip, c.served, ns_ticks());
  turn_done(n, c.ip, ns_ticks(), true, 0);
  memcpy(n->rx, c.rx, (size_t)c.len);  // its first input, parsed with the rest
  n->rx_len = c.len;
  c.len = 0;
  for (NetCaller& o : n->handshake.callers)
    if (o.sock != NS_INVALID) send_away_busy(n, o);
  drop_state(n);
  // The game stood still for the partner since its HELLO: that time counts
  // with the callers' only when it does not play after all
  // (judge_gone_partner, from the account's link_ms).
  add_hold(n, c.served, ns_ticks(), true);
  start_playing(n);
  return true;
}

// The partner is gone. One that went before it sent net_played_frames
// inputs played too short a game: unless it played at its pace, the time
// the game stood still for it counts with the callers' who did not play; and
// its address waits before it is served again, told how long it played and
// how its game ended.
void judge_gone_partner(Net* n, uint32_t now) {
  uint32_t inputs = n->inputs.remote_next - (uint32_t)n->delay;
  if (n->partner.ip && n->partner.ended == BYE_LINK_TOO_SLOW)
    account_ended_slow(n, n->partner.ip, (n->partner.ended_at - n->partner.live) / 1000, n->partner.helps,
                       n->partner.by_partner);
  // A game the network ended (silent both ways) is nobody's short game.
  if (n->partner.ip && inputs < net_played_frames && n->partner.ended != BYE_LINK_SILENT) {
    char a[NS_IP_TEXT], lim[32];
    const NetLastPartner& p = n->partner;
    NetCool how{};
    how.why = p.ended < 0 ? BYE_LEFT_EARLY : BYE_ENDED_EARLY;
    how.played = (p.ended_at - p.live) / 1000;
    how.ended = p.ended;
    how.helps = p.helps;
    how.by_partner = p.by_partner;
    // Its play is said in seconds: of the link, and of the game its inputs
    // made at the game's pace, which must reach the limit to count.
    double game_s = inputs / NET_FULL_SPEED;
    const char* line = p.ended < 0 ? "online: player 2 at %s left after %u s of play (%.1f s of the game at its pace, "
                                     "under %s): it is not served again for %u s\n"
                       : p.by_partner
                           ? "online: player 2 at %s ended its game as too slow after %u s of play (%.1f s of the "
                             "game at its pace, under %s): it is not served again for %u s\n"
                           : "online: the host ended the game of player 2 at %s after %u s of play (%.1f s of the "
                             "game at its pace, under %s): it is not served again for %u s\n";
    if (log_partner(n))
      printf(line, ns_ip_text(p.ip, a, sizeof a), (unsigned)how.played, game_s,
             limit_text(net_played_frames / 60 * 1000, lim, sizeof lim), (unsigned)(NET_COOL_MS / 1000));
    // One that played at its pace (the game stood still for it a quarter
    // of its play at most) held nobody's game but its own: the time it held
    // stays on its address's account, not among the callers' who did not
    // play.
    if (game_s * 1000 * 4 < (double)(p.ended_at - p.live) * 3) add_hold(n, now - n->acct.link_ms, now);
    cool_address(n, p.ip, true, &how);
  }
  n->partner.ip = 0;
}

void partner_ended(Net* n, int bye, bool by_partner) {
  n->partner.ended_at = ns_ticks();
  n->partner.ended = bye;
  n->partner.by_partner = by_partner;
}

void partner_helps(Net* n, int delay) { n->partner.helps = delay; }

}  // namespace netlink
