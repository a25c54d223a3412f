// The link's start: the settings the program gives the link, the record
// cleared, the lockstep's rings and counters at frame 0, and play begun;
// with what counts the game's waits and pace afresh from a moment on. Both
// sides' handshakes (net_partner.cpp's go_live, net_join.cpp) begin their
// link here and the lockstep (netplay.cpp) runs it, so neither of them
// calls the other.
#include <cstdio>
#include <cstring>

#include "lan.h"
#include "net_internal.h"

uint32_t net_rom_crc = 0;
bool net_loopback_only = false;
bool (*net_quitting)() = nullptr;
NetLimits net_limits = {NET_PACE_MS, NET_PACE_FRAMES, NET_SLOW_MS, NET_PAUSE_MS};

namespace netlink {

NetSpan span_from(const Net* n, uint32_t now) { return {now, 0, n->meter.partner_ms - n->meter.paused_ms, 0}; }

void count_afresh(Net* n) {
  uint32_t now = ns_ticks();
  n->pace.wait_since = now;
  pace_afresh(&n->meter, now);
  n->pace.short_span = span_from(n, now);
  n->pace.long_span = span_from(n, now);
  n->pace.last_long_ms = 0;
}

void forget_stops(Net* n) {
  n->pace.waiting = false;
  n->status_note.shown = false;
  n->their_pause.kind = 0;
  n->their_pause.said = false;
  n->my_pause.kind = 0;
}

void say_connected(Net* n) {
  if (log_partner(n))
    printf("online: connected, playing as player %d (input delay %d frames)\n", n->is_host ? 1 : 2, n->delay);
  char playing[32];
  snprintf(playing, sizeof playing, "online %s - player %d", n->is_host ? "host" : "guest", n->is_host ? 1 : 2);
  set_play_status(n, playing);
}

void untaken_status(Net* n, uint32_t waited_ms) {
  const char* what = "the game came - waiting for the host to start";
  char text[64];
  if (waited_ms < NET_WAIT_SHOWN_MS) snprintf(text, sizeof text, "%s", what);
  else snprintf(text, sizeof text, "%s (%u s)", what, (unsigned)(waited_ms / 1000));
  set_play_status(n, text);
}

void setup_lockstep(Net* n, uint32_t pause_used) {
  n->frame = 0;
  n->rx_len = 0;
  n->desyncs = 0;
  memset(n->have_remote, 0, sizeof n->have_remote);
  for (uint32_t i = 0; i < NET_HASH_RING; i++) n->my_hash_frame[i] = n->their_hash_frame[i] = kNoFrame;
  for (int f = 0; f < n->delay; f++) {
    n->local[f] = 0;
    n->remote[f] = 0;
    n->have_remote[f] = true;
  }
  n->sent_upto = (uint32_t)n->delay;
  n->inputs.remote_next = (uint32_t)n->delay;
  n->inputs.taken = false;
  n->pace.told_slow = false;
  n->pace.told_silent = false;
  n->their_pause.ms = pause_used;
  forget_stops(n);
  pace_begin(&n->meter, ns_ticks());
  count_afresh(n);
  set_mode(n->sock);
}

void start_playing(Net* n) {
  n->state = NET_PLAYING;
  count_afresh(n);
  n->pace.begun = ns_ticks();
  if (n->is_host) lan_announce_stop();
  // A guest is connected once the host's first input shows that it took it.
  if (n->is_host) say_connected(n);
  else untaken_status(n, 0);
}

void clear_record(Net* n) {
  set_status(n, "%s", "");
  uint32_t version = n->status_version;  // never back to one shown before
  memset(n, 0, sizeof *n);
  n->status_version = version;
  n->listen_sock = NS_INVALID;
  n->sock = NS_INVALID;
  for (NetCaller& c : n->handshake.callers) c.sock = NS_INVALID;
  for (NsSocket& c : n->closing.sock) c = NS_INVALID;
}

}  // namespace netlink
