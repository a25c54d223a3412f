// Online lockstep link.
//
// The host listens and keeps playing alone while it waits. A caller that
// connects must send a HELLO (magic "TBQ1NET1" and the ROM identity) within
// 5 s; the host then sends its input delay and its machine state, and both
// sides begin lockstep at frame 0. The host does all of this a piece on every
// poll, never waiting for a caller, and serves several callers side by side:
// every caller with a valid HELLO is sent the same snapshot, and the first
// that shows it read the whole state and plays becomes the partner, so a caller that
// is silent, trickles its bytes or stops reading never keeps a real guest
// out. From the snapshot until a partner plays the host's game stands still,
// so the partner starts from exactly the host's current machine; a partner
// is a caller that sent back the receipt of random bytes that came behind
// the state (so it read all of it), then its first input. Callers that do
// not play hold the game at most NET_HOLD_MS in any minute, all of them
// together; an address whose caller was sent the game and did not play is
// not served again for NET_COOL_MS, and an address has at most
// NET_ADDR_CALLERS places. A caller that is sent away (the host plays with a
// partner, too many callers, ...) is told why with a BYE before the
// connection closes.
//
// In lockstep each PC sends its mask for frame + delay and runs a frame only
// when it holds the partner's mask for it. Every 120 frames both hash the work
// RAM and exchange the hash; equal frames with different hashes are a desync
// (reported, not repaired). The partner counts as gone when a frame waits
// for its input for a few seconds, or when it holds the game far below its
// pace; only inputs count, not other bytes. A PC whose game stands still for
// a reason of its own (a menu or a dialog open) says so with PAUSE messages,
// and its partner waits for it, for a bounded time. A PC that ends the link
// says why in its goodbye, so the partner is told the true cause.
//
// A connection this PC is done with is shut for sending and read until the
// peer closes it (for a bounded time): closing with unread bytes would reset
// the connection, and the peer would lose the last message (the goodbye).
//
// Nothing from the network is trusted: lengths are checked against what this
// PC expects before anything is allocated or loaded, partner inputs must come
// in order, and every send gives up after a time limit instead of waiting for
// a partner that stopped reading.
#include "netplay.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lan.h"
#include "snes.h"

uint32_t net_rom_crc = 0;
bool net_loopback_only = false;
NetLimits net_limits = {NET_PACE_MS, NET_PACE_FRAMES, NET_SLOW_MS, NET_PAUSE_MS};

namespace {

const char kMagic[8] = {'T', 'B', 'Q', '1', 'N', 'E', 'T', '1'};
// The largest payload a lockstep message may announce: anything longer could
// never fit the receive buffer.
constexpr uint32_t kMaxLockstepPayload = NET_RX_SIZE - NET_HEADER;

uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

void set_mode(ns_socket s) { ns_set_nodelay(s); }

// Time left of a limit that began at `start`, 0 when it has passed.
uint32_t left(uint32_t start, uint32_t limit_ms) {
  uint32_t spent = ns_ticks() - start;
  return spent >= limit_ms ? 0 : limit_ms - spent;
}

// Sends every byte, waiting for room in the socket while the limit that began
// at `start` lasts.
bool send_all(ns_socket s, const uint8_t* data, int len, uint32_t start, uint32_t limit_ms) {
  while (len > 0) {
    int r = ns_send(s, data, len);
    if (r > 0) {
      data += r;
      len -= r;
      continue;
    }
    if (r != NS_AGAIN && r != 0) return false;
    uint32_t rest = left(start, limit_ms);
    if (rest == 0) return false;
    if (ns_wait(s, true, rest < 20 ? (int)rest : 20) < 0) return false;
  }
  return true;
}

// Results of recv_all besides success (1).
constexpr int kClosed = 0;  // the peer closed the connection
constexpr int kTimedOut = -1;  // the limit passed
constexpr int kFailed = -2;  // the connection failed (ns_last_error tells why)

// Receives exactly len bytes within the limit that began at `start`; with
// `taken`, counts there the bytes received.
int recv_all(ns_socket s, uint8_t* data, int len, uint32_t start, uint32_t limit_ms, int* taken = nullptr) {
  while (len > 0) {
    int r = ns_recv(s, data, len);
    if (r > 0) {
      data += r;
      len -= r;
      if (taken) *taken += r;
      continue;
    }
    if (r == 0) return kClosed;
    if (r != NS_AGAIN) return kFailed;
    uint32_t rest = left(start, limit_ms);
    if (rest == 0) return kTimedOut;
    if (ns_wait(s, false, rest < 20 ? (int)rest : 20) < 0) {
      // An error condition: the next receive says which.
      r = ns_recv(s, data, len);
      if (r > 0) continue;
      return r == 0 ? kClosed : kFailed;
    }
  }
  return 1;
}

// One message, sent whole within the limit that began at `start`.
bool send_msg(ns_socket s, int type, const uint8_t* payload, uint32_t len, uint32_t start, uint32_t limit_ms) {
  uint8_t small[NET_HEADER + 16];
  small[0] = (uint8_t)type;
  wr32(small + 1, len);
  if (len <= 16) {
    // Header and a short payload leave in one piece.
    if (len) memcpy(small + NET_HEADER, payload, len);
    return send_all(s, small, NET_HEADER + (int)len, start, limit_ms);
  }
  return send_all(s, small, NET_HEADER, start, limit_ms) && send_all(s, payload, (int)len, start, limit_ms);
}

// A connection this PC is done with: its sending side is shut and it is read
// until the peer closes it, for NET_CLOSE_MS at most. When every place is
// taken the one closing longest is closed at once.
void retire(Net* n, ns_socket* s) {
  if (*s == NS_INVALID) return;
  ns_shutdown_send(*s);
  int slot = -1;
  for (int i = 0; i < NET_CLOSING && slot < 0; i++)
    if (n->closing[i] == NS_INVALID) slot = i;
  if (slot < 0) {
    slot = 0;
    uint32_t now = ns_ticks();
    for (int i = 1; i < NET_CLOSING; i++)
      if (now - n->closing_since[i] > now - n->closing_since[slot]) slot = i;
    ns_close(&n->closing[slot]);
  }
  n->closing[slot] = *s;
  n->closing_since[slot] = ns_ticks();
  *s = NS_INVALID;
}

// Reads and drops what arrives on retired connections; closes each once its
// peer has closed, it failed, or its time is up.
void drain_closing(Net* n) {
  uint8_t junk[1024];
  uint32_t now = ns_ticks();
  for (int i = 0; i < NET_CLOSING; i++) {
    if (n->closing[i] == NS_INVALID) continue;
    for (int k = 0; k < 64; k++) {
      int r = ns_recv(n->closing[i], junk, sizeof junk);
      if (r > 0) continue;
      if (r != NS_AGAIN) ns_close(&n->closing[i]);
      break;
    }
    if (n->closing[i] != NS_INVALID && now - n->closing_since[i] >= NET_CLOSE_MS) ns_close(&n->closing[i]);
  }
}

int partner_of(const Net* n) { return n->is_host ? 2 : 1; }

// A limit as the texts say it: "2 minutes", or "12 s" when it is no whole
// number of minutes.
const char* limit_text(uint32_t ms, char* out, size_t size) {
  if (ms >= 60000 && ms % 60000 == 0)
    snprintf(out, size, "%u minute%s", (unsigned)(ms / 60000), ms == 60000 ? "" : "s");
  else snprintf(out, size, "%u s", (unsigned)(ms / 1000));
  return out;
}

// The partner's goodbye, as this PC's reason for the end of the link.
void bye_text(const Net* n, int code, char* out, size_t size) {
  int p = partner_of(n);
  char lim[32];
  switch (code) {
    case BYE_NO_INPUT:
      snprintf(out, size, "player %d got no input from this PC for %u s", p, (unsigned)(NET_IDLE_MS / 1000));
      break;
    case BYE_TOO_SLOW:
      snprintf(out, size, "player %d found this PC holding the game under %u frames a second", p,
               (unsigned)(net_limits.pace_frames * 1000 / net_limits.pace_ms));
      break;
    case BYE_HALF_SPEED:
      snprintf(out, size, "player %d found this PC holding the game under half its speed for %u s", p,
               (unsigned)(net_limits.slow_ms / 1000));
      break;
    case BYE_LINK_TOO_SLOW:
      snprintf(out, size,
               "player %d found the game running under half its speed: the link is too slow for an input delay of "
               "%d frames, a larger input delay (set by the host) keeps full speed",
               p, n->delay);
      break;
    case BYE_PAUSED_TOO_LONG:
      snprintf(out, size, "player %d waited over %s for a menu or dialog here", p,
               limit_text(net_limits.pause_ms, lim, sizeof lim));
      break;
    case BYE_BROKEN: snprintf(out, size, "player %d could not read what this PC sent", p); break;
    case BYE_BUSY: snprintf(out, size, "%s", "the host is already playing with another partner"); break;
    // Only a host sends these, to its callers.
    case BYE_CROWDED: snprintf(out, size, "%s", "the host has too many callers at once"); break;
    case BYE_OTHER_ROM: snprintf(out, size, "%s", "the host runs a different ROM"); break;
    case BYE_LATE:
      snprintf(out, size, "the host gave up: this PC did not take the game within %u s",
               (unsigned)(NET_SERVE_MS / 1000));
      break;
    case BYE_HELD:
      snprintf(out, size, "%s", "the host's game stood still too long for callers that did not play");
      break;
    case BYE_COOLING: snprintf(out, size, "%s", "this PC was sent the game lately and did not play"); break;
    default: snprintf(out, size, "%s", "partner left"); break;
  }
}

// Puts a passing note behind the link's status ("... - waiting for player 2").
void note(Net* n, const char* fmt, ...) {
  if (!n->shown) {
    memcpy(n->play_status, n->status, sizeof n->status);
    n->shown = true;
  }
  char text[96];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  snprintf(n->status, sizeof n->status, "%.120s - %s", n->play_status, text);
}

void unnote(Net* n) {
  if (n->shown) memcpy(n->status, n->play_status, sizeof n->status);
  n->shown = false;
}

// The game goes on from here: the waits and the pace are counted afresh.
void count_afresh(Net* n) {
  uint32_t now = ns_ticks();
  n->wait_since = now;
  n->pace = {now, 0, 0, 0};
  n->slow = {now, 0, 0, 0};
}

// Ends the link. With `bye` (a BYE_... code) the partner is told why first;
// the connection is retired, so the partner reads everything sent before.
void lose(Net* n, const char* reason, int bye = -1) {
  if (n->state == NET_PLAYING) printf("online: connection lost (%s) - continuing single-player\n", reason);
  if (bye >= 0 && n->sock != NS_INVALID) {
    uint8_t m[NET_HEADER + 1] = {MSG_BYE, 1, 0, 0, 0, (uint8_t)bye};
    ns_send(n->sock, m, sizeof m);  // small enough for any socket buffer; not waited for
  }
  retire(n, &n->sock);
  n->rx_len = 0;
  n->waiting = false;
  n->shown = false;
  n->their_pause = 0;
  n->their_pause_said = false;
  n->my_pause = 0;
  // The ordinary ends keep the plain status; any other says its reason.
  bool plain = strcmp(reason, "partner left") == 0 || strcmp(reason, "partner closed the game") == 0;
  if (n->is_host && n->listen_sock != NS_INVALID) {
    n->state = NET_HOST_WAITING;
    if (plain) snprintf(n->status, sizeof n->status, "partner left - %s", n->wait_status);
    else snprintf(n->status, sizeof n->status, "partner left (%s) - %s", reason, n->wait_status);
  } else {
    n->state = NET_LOST;
    if (plain) snprintf(n->status, sizeof n->status, "%s", "partner disconnected");
    else snprintf(n->status, sizeof n->status, "partner disconnected: %s", reason);
  }
}

// Counts the time the partner's game stood still up to `now`: it adds to the
// partner's total, and, when it held this game (`holds`: a frame waited for
// the partner's input), the current wait and the pace spans are moved on by
// it, so that neither counts it while what came before still counts. Frames
// that the partner's earlier inputs still run meanwhile are play: the spans
// keep their time.
void count_their_pause(Net* n, uint32_t now, bool holds = true) {
  uint32_t from = n->their_pause_at;
  n->their_pause_ms += now - from;
  n->their_pause_at = now;
  if (!holds) return;
  // Only the part of the stop that lies within the wait (the span) moves it.
  auto later = [](uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0 ? a : b; };
  n->wait_since += now - later(from, n->wait_since);
  n->pace.since += now - later(from, n->pace.since);
  n->slow.since += now - later(from, n->slow.since);
}

// The partner says its game stands still (kind), or goes on (0).
void their_pause(Net* n, int kind) {
  uint32_t now = ns_ticks();
  if (kind == NET_PAUSE_NONE) {
    if (n->their_pause) count_their_pause(n, now);
    if (n->their_pause_said)
      printf("online: player %d goes on after %u s\n", partner_of(n), (unsigned)((now - n->their_pause_from) / 1000));
    n->their_pause_said = false;
    n->their_pause = 0;
    return;
  }
  if (!n->their_pause) n->their_pause_at = n->their_pause_from = now;
  n->their_pause = kind;
  n->their_pause_heard = now;
}

// Takes every complete message at the start of rx. Returns the number of
// bytes consumed; the link may have been lost on the way.
int parse(Net* n) {
  int pos = 0;
  while (n->rx_len - pos >= NET_HEADER) {
    const uint8_t* m = n->rx + pos;
    int type = m[0];
    uint32_t len = rd32(m + 1);
    if (len > kMaxLockstepPayload) {
      lose(n, "partner sent an oversized message", BYE_BROKEN);
      return 0;
    }
    if ((uint32_t)(n->rx_len - pos - NET_HEADER) < len) break;
    const uint8_t* p = m + NET_HEADER;
    pos += NET_HEADER + (int)len;
    if (type == MSG_INPUT && len == 6) {
      uint32_t f = rd32(p);
      // The partner sends its frames one after another; anything else, or a
      // frame so far ahead that it would overwrite one not yet run, is broken.
      if (f != n->remote_next || f - n->frame >= 256) {
        lose(n, "partner sent inputs out of order", BYE_BROKEN);
        return 0;
      }
      n->remote[f & 0xff] = rd16(p + 4);
      n->have_remote[f & 0xff] = true;
      n->remote_next = f + 1;
    } else if (type == MSG_HASH && len == 8) {
      uint32_t f = rd32(p);
      if (f % 120 == 0) {
        int slot = (int)((f / 120) & 63);
        n->their_hash_frame[slot] = f;
        n->their_hash[slot] = rd32(p + 4);
      }
    } else if (type == MSG_PAUSE && len == 1) {
      their_pause(n, p[0]);
    } else if (type == MSG_BYE) {
      char why[192];
      bye_text(n, len >= 1 ? (int)p[0] : (int)BYE_QUIT, why, sizeof why);
      lose(n, why);
      return 0;
    }
    // Any other type, and INPUT, HASH or PAUSE of another length, is skipped.
  }
  return pos;
}

void pump(Net* n) {
  for (;;) {
    bool closed = false, full = false;
    for (;;) {
      if (n->rx_len >= NET_RX_SIZE) {
        full = true;
        break;
      }
      int r = ns_recv(n->sock, n->rx + n->rx_len, NET_RX_SIZE - n->rx_len);
      if (r > 0) {
        n->rx_len += r;
        continue;
      }
      if (r == 0) {
        closed = true;
        break;
      }
      if (r == NS_AGAIN) break;
      lose(n, "network error");
      return;
    }
    int used = parse(n);
    if (n->sock == NS_INVALID) return;
    if (used > 0) {
      memmove(n->rx, n->rx + used, (size_t)(n->rx_len - used));
      n->rx_len -= used;
    }
    if (closed) {
      lose(n, "partner closed the game");
      return;
    }
    if (!full) return;
    if (used == 0) {
      lose(n, "receive buffer full", BYE_BROKEN);
      return;
    }
  }
}

// The rings and counters of lockstep frame 0, on the connection `sock`.
void setup_lockstep(Net* n) {
  n->frame = 0;
  n->rx_len = 0;
  n->desyncs = 0;
  memset(n->have_remote, 0, sizeof n->have_remote);
  for (int i = 0; i < 64; i++) n->my_hash_frame[i] = n->their_hash_frame[i] = 0xffffffffu;
  for (int f = 0; f < n->delay; f++) {
    n->local[f & 0xff] = 0;
    n->remote[f & 0xff] = 0;
    n->have_remote[f & 0xff] = true;
  }
  n->sent_upto = (uint32_t)n->delay;
  n->remote_next = (uint32_t)n->delay;
  n->waiting = false;
  n->shown = false;
  n->their_pause = 0;
  n->their_pause_ms = 0;
  n->their_pause_said = false;
  n->my_pause = 0;
  count_afresh(n);
  set_mode(n->sock);
}

void start_playing(Net* n) {
  n->state = NET_PLAYING;
  count_afresh(n);
  if (n->is_host) lan_announce_stop();
  snprintf(n->status, sizeof n->status, "online %s - player %d", n->is_host ? "host" : "guest", n->is_host ? 1 : 2);
  printf("online: connected, playing as player %d (input delay %d frames)\n", n->is_host ? 1 : 2, n->delay);
}

void clear_record(Net* n) {
  memset(n, 0, sizeof *n);
  n->listen_sock = NS_INVALID;
  n->sock = NS_INVALID;
  for (NetCaller& c : n->callers) c.sock = NS_INVALID;
  for (ns_socket& c : n->closing) c = NS_INVALID;
}

// ---- the time the game stands still for callers ----

// Counts the time from `t` to `now` as time the game stood still for
// callers, in the bin of each second it fell in; with `back`, takes that
// time back out (it was a partner's, who plays).
void add_hold(Net* n, uint32_t t, uint32_t now, bool back = false) {
  if (now - t > NET_HOLD_BINS * 1000u) t = now - NET_HOLD_BINS * 1000u;
  while (t != now) {
    uint32_t sec = t / 1000;
    uint32_t part = (sec + 1) * 1000 - t;
    if (part > now - t) part = now - t;
    int b = (int)(sec % NET_HOLD_BINS);
    if (n->hold_sec[b] != sec && !back) {
      n->hold_sec[b] = sec;
      n->hold_ms[b] = 0;
    }
    if (n->hold_sec[b] == sec)
      n->hold_ms[b] = back ? n->hold_ms[b] - std::min(part, n->hold_ms[b]) : n->hold_ms[b] + part;
    t += part;
  }
}

// Counts the time the game stood still for callers up to `now`.
void count_hold(Net* n, uint32_t now) {
  if (n->pend_tx) add_hold(n, n->hold_mark, now);
  n->hold_mark = now;
}

// The time the game stood still for callers in the current second and the
// minute before it, as it will be `ahead` seconds from now when it does not
// stand still meanwhile.
uint32_t held_lately(const Net* n, uint32_t now, uint32_t ahead = 0) {
  uint32_t sec = now / 1000 + ahead, sum = 0;
  for (int b = 0; b < NET_HOLD_BINS; b++)
    if (sec - n->hold_sec[b] <= NET_HOLD_SPAN_MS / 1000) sum += n->hold_ms[b];
  return sum;
}

// How long until callers may hold the game again; 0: now.
uint32_t hold_wait(const Net* n, uint32_t now) {
  for (uint32_t k = 0; k <= NET_HOLD_SPAN_MS / 1000 + 1; k++)
    if (held_lately(n, now, k) < NET_HOLD_MS) return k == 0 ? 0 : k * 1000 - now % 1000;
  return NET_HOLD_SPAN_MS;
}

const char* ip_text(uint32_t ip, char out[16]) {
  snprintf(out, 16, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return out;
}

// The entry of an address that waits before it is served again, or null.
NetCool* cooling(Net* n, uint32_t ip, uint32_t now) {
  for (NetCool& w : n->cool)
    if (w.since && w.ip == ip && now - w.since < NET_COOL_MS) return &w;
  return nullptr;
}

uint32_t cool_left(const NetCool* w, uint32_t now) { return NET_COOL_MS - (now - w->since); }

// Once the minute of the log's lines about callers is over, says how many
// were left out, and a new minute begins.
void end_lines_minute(NetLines* l, uint32_t now, bool ends = false) {
  if (now - l->from < NET_HOLD_SPAN_MS && !ends) return;
  if (l->left_out)
    printf("online: %u more lines about callers in the last minute were left out of the log\n", (unsigned)l->left_out);
  *l = NetLines{now, 0, 0};
}

// With `ends` (the host stops), the minute ends now.
void end_lines_minute(Net* n, uint32_t now, bool ends = false) {
  end_lines_minute(&n->lines_new, now, ends);
  end_lines_minute(&n->lines_served, now, ends);
}

// Whether a line about one caller goes into the log: at most
// NET_CALLER_LINES of each kind in a minute (callers that were sent the game
// or not), so that callers that connect over and over fill no log; the
// others are counted.
bool log_caller(Net* n, bool served) {
  NetLines& l = served ? n->lines_served : n->lines_new;
  if (l.said >= NET_CALLER_LINES) {
    l.left_out++;
    return false;
  }
  l.said++;
  return true;
}

// Forgets the snapshot the callers were being sent.
void drop_state(Net* n) {
  count_hold(n, ns_ticks());
  free(n->pend_tx);
  n->pend_tx = nullptr;
  n->pend_tx_len = 0;
}

// Ends the handshake with caller i; its connection is retired.
void drop_caller(Net* n, int i) {
  retire(n, &n->callers[i].sock);
  n->callers[i].len = 0;
  n->callers[i].phase = CALLER_HELLO;
}

// Tells a caller why it is sent away: a BYE with the reason and, when it
// must wait, the seconds until it is served again (a short message that fits
// any socket buffer, sent without waiting).
void say_bye(ns_socket s, int why, uint32_t wait_ms) {
  uint32_t secs = (wait_ms + 999) / 1000;
  uint8_t bye[NET_HEADER + 2] = {MSG_BYE, 1, 0, 0, 0, (uint8_t)why, (uint8_t)(secs > 255 ? 255 : secs)};
  if (secs) bye[1] = 2;
  ns_send(s, bye, NET_HEADER + bye[1]);
}

// A caller that cannot be served: it is told why and the connection is
// retired.
void turn_away(Net* n, ns_socket* s, int why = BYE_BUSY, uint32_t wait_ms = 0) {
  say_bye(*s, why, wait_ms);
  retire(n, s);
}

void cool_address(Net* n, uint32_t ip, bool others);

// Whether what was sent to caller c ends between two messages, where a BYE
// may follow: not inside the state or its receipt.
bool between_messages(const Net* n, const NetCaller& c) {
  int total = n->pend_tx_len + (int)sizeof c.receipt;
  return c.phase == CALLER_HELLO || c.tx_at == 0 || c.tx_at == n->pend_tx_len || c.tx_at == total;
}

// Ends the handshake with caller i and says why in the log; with `why` (a
// BYE_...) the caller is told too, where the stream is between messages.
// With `cools`, an address whose caller was sent the game waits before it
// is served again.
void reject(Net* n, int i, const char* reason, int why = -1, bool cools = false, uint32_t wait_ms = 0) {
  NetCaller& c = n->callers[i];
  bool served = c.phase != CALLER_HELLO;
  if (log_caller(n, served))
    printf(served ? "online: dropped a caller that was sent the game (%s)\n" : "online: rejected a connection (%s)\n",
           reason);
  if (why >= 0 && between_messages(n, c)) say_bye(c.sock, why, wait_ms);
  uint32_t ip = c.ip;
  drop_caller(n, i);
  if (served && cools) cool_address(n, ip, true);
}

// The address was sent the game and did not play: it waits NET_COOL_MS
// before it is served again, and (with `others`) its other callers that are
// sent the game go now.
void cool_address(Net* n, uint32_t ip, bool others = true) {
  uint32_t now = ns_ticks();
  NetCool* w = cooling(n, ip, now);
  for (NetCool& e : n->cool) {
    if (w) break;
    if (!e.since || now - e.since >= NET_COOL_MS) w = &e;
  }
  if (!w) {
    w = &n->cool[0];
    for (NetCool& e : n->cool)
      if (now - e.since > now - w->since) w = &e;
  }
  w->ip = ip;
  w->since = now ? now : 1;
  w->turned = 0;
  char a[16];
  if (log_caller(n, true))
    printf("online: %s was sent the game and did not play: it is not served again for %u s\n", ip_text(ip, a),
           (unsigned)(NET_COOL_MS / 1000));
  for (int k = 0; k < NET_CALLERS && others; k++)
    if (n->callers[k].sock != NS_INVALID && n->callers[k].ip == ip && n->callers[k].phase != CALLER_HELLO)
      reject(n, k, "another caller from its address did not play", BYE_COOLING, false, NET_COOL_MS);
}

// Reads what has arrived of caller i's HELLO. 1 once a complete, valid HELLO
// is there; 0 while it is incomplete; -1 after rejecting the caller.
int take_hello(Net* n, int i) {
  NetCaller& c = n->callers[i];
  // Never more than a HELLO's bytes.
  const int want = NET_HEADER + NET_HELLO_LEN;
  int ended = NS_AGAIN;  // 0: the caller closed; NS_FAIL: the connection failed
  while (c.len < want) {
    int r = ns_recv(c.sock, c.rx + c.len, want - c.len);
    if (r > 0) {
      c.len += r;
      continue;
    }
    if (r != NS_AGAIN) ended = r == 0 ? 0 : NS_FAIL;
    break;
  }
  // Judge each part as soon as it is there; a caller that went away is
  // named as that, unless what it sent was no HELLO already.
  if (c.len >= NET_HEADER && (c.rx[0] != MSG_HELLO || rd32(c.rx + 1) != (uint32_t)NET_HELLO_LEN)) {
    reject(n, i, "not this game", BYE_BROKEN);
    return -1;
  }
  int have_magic = c.len - NET_HEADER;
  if (have_magic > 8) have_magic = 8;
  if (have_magic > 0 && memcmp(c.rx + NET_HEADER, kMagic, (size_t)have_magic) != 0) {
    reject(n, i, "not this game", BYE_BROKEN);
    return -1;
  }
  if (c.len < want && ended != NS_AGAIN) {
    char why[160];
    if (ended == 0)
      snprintf(why, sizeof why, "%s",
               c.len == 0 ? "it closed the connection without a HELLO"
                          : "it closed the connection before its HELLO was complete");
    else snprintf(why, sizeof why, "its connection failed: %s", ns_error_text(ns_last_error()));
    reject(n, i, why);
    return -1;
  }
  if (c.len < want) {
    if (ns_ticks() - c.since >= NET_HELLO_MS) {
      char why[64];
      snprintf(why, sizeof why, c.len == 0 ? "it sent nothing within %u s" : "its HELLO was not complete within %u s",
               (unsigned)(NET_HELLO_MS / 1000));
      reject(n, i, why, BYE_LATE);
      return -1;
    }
    return 0;
  }
  if (rd32(c.rx + NET_HEADER + 8) != net_rom_crc) {
    reject(n, i, "different ROM", BYE_OTHER_ROM);
    return -1;
  }
  return 1;
}

// Whether a new caller from `ip` is taken at all: a caller from an address
// that waits, and every caller while callers held the game NET_HOLD_MS in
// the last minute, is told so and sent away. The log says it once for each
// waiting address and each time the allowance runs out.
bool may_call(Net* n, ns_socket* s, uint32_t ip, uint32_t now) {
  char a[16];
  if (NetCool* w = cooling(n, ip, now)) {
    if (w->turned++ == 0)
      printf(
          "online: turned away a caller from %s (it was sent the game %u s ago and did not play; it is served "
          "again in %u s)\n",
          ip_text(ip, a), (unsigned)((now - w->since) / 1000), (unsigned)((cool_left(w, now) + 999) / 1000));
    turn_away(n, s, BYE_COOLING, cool_left(w, now));
    return false;
  }
  uint32_t wait = n->pend_tx ? 0 : hold_wait(n, now);
  if (wait) {
    if (n->hold_turned++ == 0)
      printf(
          "online: turned away a caller (callers that did not play held the game %u s in the last minute; "
          "callers are served again in %u s)\n",
          (unsigned)(NET_HOLD_MS / 1000), (unsigned)((wait + 999) / 1000));
    turn_away(n, s, BYE_HELD, wait);
    return false;
  }
  if (n->hold_turned) {
    printf("online: callers are served again (%u turned away meanwhile)\n", (unsigned)n->hold_turned);
    n->hold_turned = 0;
  }
  return true;
}

// A place for a new caller from `ip`, made when need be: an address has at
// most NET_ADDR_CALLERS places, its caller waiting longest for its HELLO
// making room; when every place is taken, the caller that waits longest for
// its HELLO makes room, or else the one that was sent the game longest ago
// (it had its time). -1 when every place of the address is sent the game.
int free_place(Net* n, uint32_t ip) {
  uint32_t now = ns_ticks();
  int mine = 0, mine_hello = -1, hello = -1, served = -1, free_at = -1;
  auto older = [&](int a, int b, bool by_serve) {
    if (b < 0) return true;
    const NetCaller &x = n->callers[a], &y = n->callers[b];
    return by_serve ? now - x.served > now - y.served : now - x.since > now - y.since;
  };
  for (int i = 0; i < NET_CALLERS; i++) {
    const NetCaller& c = n->callers[i];
    if (c.sock == NS_INVALID) {
      if (free_at < 0) free_at = i;
      continue;
    }
    bool waits_hello = c.phase == CALLER_HELLO;
    if (c.ip == ip) {
      mine++;
      if (waits_hello && older(i, mine_hello, false)) mine_hello = i;
    }
    if (waits_hello && older(i, hello, false)) hello = i;
    if (!waits_hello && older(i, served, true)) served = i;
  }
  if (mine >= NET_ADDR_CALLERS) {
    if (mine_hello >= 0) reject(n, mine_hello, "another caller from its address came", BYE_CROWDED);
    return mine_hello;
  }
  if (free_at >= 0) return free_at;
  if (hello >= 0) {
    reject(n, hello, "too many callers at once", BYE_CROWDED);
    return hello;
  }
  reject(n, served, "it gave up its place to a newcomer (too many callers at once)", BYE_CROWDED, true);
  return served;
}

// Takes the connections waiting at the listening socket (see free_place).
void accept_callers(Net* n) {
  for (int k = 0; k < NET_CALLERS; k++) {
    uint32_t ip = 0;
    ns_socket s = ns_accept(n->listen_sock, &ip);
    if (s == NS_INVALID) return;
    set_mode(s);
    uint32_t now = ns_ticks();
    if (!may_call(n, &s, ip, now)) continue;
    int slot = free_place(n, ip);
    if (slot < 0) {
      if (log_caller(n, false)) printf("online: turned away a caller (too many callers at once)\n");
      turn_away(n, &s, BYE_CROWDED);
      continue;
    }
    NetCaller& c = n->callers[slot];
    c.sock = s;
    c.len = 0;
    c.phase = CALLER_HELLO;
    c.since = now;
    c.ip = ip;
    c.tx_at = 0;
    c.has_read = false;
  }
}

// The snapshot every caller with a valid HELLO is sent: the STATE message
// built whole from the machine as it is now; false when there is no memory
// for it.
bool snapshot(Net* n, Snes* snes) {
  int size = snes_saveState(snes, nullptr);
  int total = NET_HEADER + 1 + size;
  uint8_t* m = (uint8_t*)malloc((size_t)total);
  if (!m) return false;
  m[0] = MSG_STATE;
  wr32(m + 1, (uint32_t)size + 1);
  m[NET_HEADER] = (uint8_t)n->delay;
  snes_saveState(snes, m + NET_HEADER + 1);
  n->pend_tx = m;
  n->pend_tx_len = total;
  return true;
}

// True when the machine is still the one in the snapshot.
bool still_the_snapshot(Net* n, Snes* snes) {
  int size = n->pend_tx_len - NET_HEADER - 1;
  if (snes_saveState(snes, nullptr) != size) return false;
  uint8_t* now = (uint8_t*)malloc((size_t)size);
  if (!now) return true;  // nothing to compare with; the game was held all along
  snes_saveState(snes, now);
  bool same = memcmp(now, n->pend_tx + NET_HEADER + 1, (size_t)size) == 0;
  free(now);
  return same;
}

// Caller i's HELLO is valid: it is sent the game, behind it a receipt of
// bytes nobody can foresee, which it sends back once it has read them (and
// so the whole state before them). The snapshot is taken now when no other
// caller is being sent it. False when the caller is sent away instead: its
// address waits, or callers held the game NET_HOLD_MS in the last minute.
bool serve(Net* n, int i, Snes* snes) {
  NetCaller& c = n->callers[i];
  uint32_t now = ns_ticks();
  if (NetCool* w = cooling(n, c.ip, now)) {
    reject(n, i, "its address was sent the game lately and did not play", BYE_COOLING, false, cool_left(w, now));
    return false;
  }
  uint32_t wait = n->pend_tx ? 0 : hold_wait(n, now);
  if (wait) {
    char why[96];
    snprintf(why, sizeof why, "callers that did not play held the game %u s in the last minute",
             (unsigned)(NET_HOLD_MS / 1000));
    reject(n, i, why, BYE_HELD, false, wait);
    return false;
  }
  c.receipt[0] = MSG_RECEIPT;
  wr32(c.receipt + 1, NET_RECEIPT_LEN);
  if (!ns_random(c.receipt + NET_HEADER, NET_RECEIPT_LEN)) {
    reject(n, i, "no random bytes for its receipt");
    return false;
  }
  if (!n->pend_tx && !snapshot(n, snes)) {
    reject(n, i, "out of memory");
    return false;
  }
  c.phase = CALLER_STATE;
  c.tx_at = 0;
  c.served = now;
  c.has_read = false;
  return true;
}

// Callers that did not play held the game NET_HOLD_MS in the last minute:
// it goes on, and every caller being sent it goes.
void end_spent_hold(Net* n, uint32_t now) {
  if (!n->pend_tx || held_lately(n, now) < NET_HOLD_MS) return;
  printf("online: callers that did not play held the game %u s in the last minute - it goes on\n",
         (unsigned)(NET_HOLD_MS / 1000));
  for (int k = 0; k < NET_CALLERS; k++)
    if (n->callers[k].sock != NS_INVALID && n->callers[k].phase != CALLER_HELLO)
      reject(n, k, "the game stood still its longest for callers that did not play", BYE_HELD, true, hold_wait(n, now));
}

// Hands caller i's socket what it takes now of the state and the receipt
// behind it, one piece at most; once the last byte is out the caller's
// receipt and first input are awaited.
void send_state(Net* n, int i) {
  NetCaller& c = n->callers[i];
  if (ns_ticks() - c.served >= NET_SERVE_MS) {
    char why[64];
    snprintf(why, sizeof why, "it did not take the game within %u s", (unsigned)(NET_SERVE_MS / 1000));
    reject(n, i, why, BYE_LATE, true);
    return;
  }
  int total = n->pend_tx_len + (int)sizeof c.receipt;
  int budget = NET_STATE_PIECE;
  while (budget > 0 && c.tx_at < total) {
    bool state = c.tx_at < n->pend_tx_len;
    const uint8_t* from = state ? n->pend_tx + c.tx_at : c.receipt + (c.tx_at - n->pend_tx_len);
    int want = (state ? n->pend_tx_len : total) - c.tx_at;
    if (want > budget) want = budget;
    int r = ns_send(c.sock, from, want);
    if (r > 0) {
      c.tx_at += r;
      budget -= r;
      continue;
    }
    if (r == NS_AGAIN) return;
    reject(n, i, ns_error_text(ns_last_error()), -1, true);
    return;
  }
  if (c.tx_at < total) return;
  c.phase = CALLER_PROVING;
  c.len = 0;
}

// Judges caller i's message after the state once its header (and, for the
// receipt, its payload) is there: the receipt it was sent, then its input
// for the first frame after the delay; a PAUSE on the way is passed over. 1:
// the caller plays; 0: go on reading; -1 after dropping the caller.
int judge_first(Net* n, int i, int need) {
  NetCaller& c = n->callers[i];
  int type = c.rx[0];
  uint32_t len = rd32(c.rx + 1);
  bool input = type == MSG_INPUT && len == 6, pause = type == MSG_PAUSE && len == 1,
       receipt = type == MSG_RECEIPT && len == NET_RECEIPT_LEN;
  if (!input && !pause && !receipt) {
    if (type == MSG_BYE) reject(n, i, "it left", -1, true);
    else reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (input && !c.has_read) {
    reject(n, i, "it played before it had read the whole game", BYE_BROKEN, true);
    return -1;
  }
  if (receipt && c.has_read) {
    reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (c.len < need) return 0;
  if (receipt && memcmp(c.rx + NET_HEADER, c.receipt + NET_HEADER, NET_RECEIPT_LEN) != 0) {
    reject(n, i, "its receipt is not the one sent behind the game", BYE_BROKEN, true);
    return -1;
  }
  if (input && rd32(c.rx + NET_HEADER) != (uint32_t)n->delay) {
    reject(n, i, "it did not start playing", BYE_BROKEN, true);
    return -1;
  }
  if (input) return 1;
  if (receipt) c.has_read = true;
  c.len = 0;
  return 0;
}

// Reads caller i's messages after the state (see judge_first). 1 once its
// first input is there; 0 while it is not; -1 after dropping the caller.
int take_first_input(Net* n, int i) {
  NetCaller& c = n->callers[i];
  for (;;) {
    int need = NET_HEADER;
    if (c.len >= NET_HEADER) {
      // judge_first drops every message but the three short ones of this
      // phase before its length counts, so no length field adds up past them
      uint32_t len = rd32(c.rx + 1);
      if (len <= NET_RECEIPT_LEN) need = NET_HEADER + (int)len;
      int got = judge_first(n, i, need);
      if (got != 0) return got;
      if (c.len == 0) continue;  // a whole receipt or PAUSE was taken
    }
    int r = ns_recv(c.sock, c.rx + c.len, need - c.len);
    if (r > 0) {
      c.len += r;
      continue;
    }
    if (r != NS_AGAIN) {
      reject(n, i, r == 0 ? "it closed the connection" : ns_error_text(ns_last_error()), -1, true);
      return -1;
    }
    break;
  }
  if (ns_ticks() - c.served >= NET_SERVE_MS) {
    char why[64];
    snprintf(why, sizeof why, "it did not start playing within %u s", (unsigned)(NET_SERVE_MS / 1000));
    reject(n, i, why, BYE_LATE, true);
    return -1;
  }
  return 0;
}

// Caller i played first: it becomes the partner, every other caller is told
// that the host now plays with a partner (the address of one that was sent
// the game and did not play waits before it is served again, unless it is
// the partner's), and lockstep begins.
bool go_live(Net* n, int i, Snes* snes) {
  NetCaller& c = n->callers[i];
  if (!still_the_snapshot(n, snes)) {
    // The game was not held while it was sent: the callers' machines are not
    // the host's, so none of them can play.
    for (int k = 0; k < NET_CALLERS; k++)
      if (n->callers[k].sock != NS_INVALID && n->callers[k].phase != CALLER_HELLO)
        reject(n, k, "the game went on while it was being sent");
    return false;
  }
  n->sock = c.sock;
  n->partner_ip = c.ip;
  // The game stood still for the partner since its HELLO: that time counts
  // with the callers' only when it does not play after all
  // (judge_gone_partner).
  n->partner_since = c.served;
  c.sock = NS_INVALID;
  c.phase = CALLER_HELLO;
  setup_lockstep(n);
  memcpy(n->rx, c.rx, (size_t)c.len);  // its first input, parsed with the rest
  n->rx_len = c.len;
  c.len = 0;
  for (NetCaller& o : n->callers) {
    if (o.sock == NS_INVALID) continue;
    if (log_caller(n, o.phase != CALLER_HELLO))
      printf("online: turned away a caller (already playing with a partner)\n");
    if (between_messages(n, o)) turn_away(n, &o.sock);
    else retire(n, &o.sock);
    if (o.phase != CALLER_HELLO && o.ip != c.ip) cool_address(n, o.ip, false);
    o.len = 0;
    o.phase = CALLER_HELLO;
  }
  drop_state(n);
  add_hold(n, c.served, ns_ticks(), true);
  start_playing(n);
  return true;
}

// The partner is gone. One that went before it sent NET_PLAYED_FRAMES
// inputs did not play either: its time as the partner counts with the
// callers' and its address waits before it is served again.
void judge_gone_partner(Net* n, uint32_t now) {
  uint32_t inputs = n->remote_next - (uint32_t)n->delay;
  if (n->partner_ip && inputs < NET_PLAYED_FRAMES) {
    char a[16];
    printf("online: player 2 at %s left after %u inputs; that counts as not playing\n", ip_text(n->partner_ip, a),
           (unsigned)inputs);
    add_hold(n, n->partner_since, now);
    cool_address(n, n->partner_ip, true);
  }
  n->partner_ip = 0;
}

// While a partner plays: callers are turned away at once.
void turn_away_callers(Net* n) {
  end_lines_minute(n, ns_ticks());
  for (int k = 0; k < 4; k++) {
    ns_socket s = ns_accept(n->listen_sock);
    if (s == NS_INVALID) break;
    if (log_caller(n, false)) printf("online: turned away a caller (already playing with a partner)\n");
    turn_away(n, &s);
  }
  drain_closing(n);
}

// Reads the partner's last bytes after the goodbye until it closes, at most
// NET_CLOSE_MS and NET_CLOSE_BYTES, then closes the connection.
void close_after_goodbye(ns_socket* s) {
  ns_shutdown_send(*s);
  uint8_t junk[4096];
  // Counted in waits of real time, so that the limit holds whatever the
  // tick count does, and in bytes, so that a partner that never stops
  // sending cannot hold the close up.
  int taken = 0;
  for (int waits = 0; waits < (int)(NET_CLOSE_MS / 20) && taken < NET_CLOSE_BYTES;) {
    int r = ns_recv(*s, junk, sizeof junk);
    if (r > 0) {
      taken += r;
      continue;
    }
    if (r != NS_AGAIN || ns_wait(*s, false, 20) < 0) break;
    waits++;
  }
  ns_close(s);
}

void say(Net* n, const char* fmt, ...);
void say_no_game(Net* n, int why);
void say_cut(Net* n, uint32_t had, uint32_t of, uint32_t start);
void say_refused(Net* n, ns_socket s, const uint8_t* head, uint32_t start);

// The receipt the host sends behind the state, sent back: the host takes
// this PC as its partner only once it knows that the whole state was read.
bool take_receipt(Net* n, ns_socket s, uint32_t start, uint32_t state_len) {
  uint8_t m[NET_HEADER + NET_RECEIPT_LEN];
  int got = recv_all(s, m, NET_HEADER, start, NET_JOIN_MS);
  if (got == 1 && m[0] == MSG_BYE) {
    say_refused(n, s, m, start);
    return false;
  }
  if (got == 1 && (m[0] != MSG_RECEIPT || rd32(m + 1) != NET_RECEIPT_LEN)) {
    say_no_game(n, kClosed);
    return false;
  }
  if (got == 1) got = recv_all(s, m + NET_HEADER, NET_RECEIPT_LEN, start, NET_JOIN_MS);
  if (got == kClosed) say_cut(n, state_len, state_len, start);
  if (got != 1) {
    if (got != kClosed) say_no_game(n, got);
    return false;
  }
  if (!send_all(s, m, sizeof m, start, NET_JOIN_MS)) {
    say(n, "could not answer the host (%s)", ns_error_text(ns_last_error()));
    return false;
  }
  return true;
}

// A line of the guest's handshake: printed, and kept in `status` for the
// caller's message to the user.
void say(Net* n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(n->status, sizeof n->status, fmt, ap);
  va_end(ap);
  printf("online: %s\n", n->status);
}

// The host sent a goodbye instead of the game (its header in `head`): the
// guest's line says why, and how long the host asks it to wait.
void say_refused(Net* n, ns_socket s, const uint8_t* head, uint32_t start) {
  uint32_t len = rd32(head + 1);
  uint8_t p[8] = {BYE_QUIT, 0};
  if (len > sizeof p || (len > 0 && recv_all(s, p, (int)len, start, NET_JOIN_MS) != 1)) len = 0;
  int why = len >= 1 ? (int)p[0] : (int)BYE_QUIT;
  unsigned wait = len >= 2 ? p[1] : 0;
  char text[120];
  if (why == BYE_BUSY) snprintf(text, sizeof text, "%s", "the host is already playing with a partner");
  else if (why == BYE_BROKEN) snprintf(text, sizeof text, "%s", "the host could not read what this PC sent");
  else if (why == BYE_QUIT) snprintf(text, sizeof text, "%s", "the host ended the connection before it sent the game");
  else if (why > BYE_COOLING) snprintf(text, sizeof text, "the host sent this PC away (reason %d)", why);
  else bye_text(n, why, text, sizeof text);
  if (wait) say(n, "%s - try again in %u s", text, wait);
  else say(n, "%s", text);
}

// The guest's line for a host that ended the connection after `had` of the
// `of` bytes of the game: it gives a caller NET_SERVE_MS to take the game,
// and it sends the game no more to the callers that lost once one plays.
void say_cut(Net* n, uint32_t had, uint32_t of, uint32_t start) {
  uint32_t spent = ns_ticks() - start;
  if (spent + 500 >= NET_SERVE_MS)
    say(n, "the host stopped sending the game after %u of %u KB in %.1f s: this link is too slow (the host gives %u s)",
        had / 1024, of / 1024, spent / 1000.0, (unsigned)(NET_SERVE_MS / 1000));
  else
    say(n, "the host stopped sending the game after %u of %u KB (another player may have joined first); try again",
        had / 1024, of / 1024);
}

// The guest's line for a handshake that did not bring the game.
void say_no_game(Net* n, int why) {
  if (why == kClosed) say(n, "the host did not send the game (is it running this same ROM?)");
  else if (why == kTimedOut) say(n, "the host did not send the game within %u s", (unsigned)(NET_JOIN_MS / 1000));
  else say(n, "the host did not send the game (%s)", ns_error_text(ns_last_error()));
}

}  // namespace

uint32_t net_ram_hash(const Snes* snes) {
  uint32_t h = 0x811c9dc5u;
  for (int i = 0; i < (int)sizeof snes->ram; i++) {
    h ^= snes->ram[i];
    h *= 0x01000193u;
  }
  return h;
}

bool net_startup() { return ns_startup(); }

bool net_host_listen(Net* n, int port, int delay) {
  clear_record(n);
  n->is_host = true;
  n->delay = delay < NET_MIN_DELAY ? NET_MIN_DELAY : delay > NET_MAX_DELAY ? NET_MAX_DELAY : delay;
  n->port = port;
  ns_socket s = ns_tcp_socket();
  if (s == NS_INVALID) return false;
  ns_set_reuse(s);
  ns_set_exclusive(s);
  bool ok = port >= 1 && port <= 65535;
  int err = 0;
  if (ok && !(ns_bind(s, net_loopback_only ? NS_LOOPBACK : NS_ANY, port) && ns_listen(s, NET_BACKLOG))) {
    err = ns_last_error();
    ok = false;
  }
  if (!ok) {
    // The reason goes into `status` too, for the caller's message to the user.
    if (port < 1 || port > 65535) snprintf(n->status, sizeof n->status, "%d is not a port number (1 to 65535)", port);
    else if (ns_error_in_use(err))
      snprintf(n->status, sizeof n->status, "port %d is already in use (is another copy hosting?)", port);
    else snprintf(n->status, sizeof n->status, "port %d cannot be opened: %s", port, ns_error_text(err));
    printf("online: cannot listen on port %d (%s)\n", port,
           port < 1 || port > 65535 ? "not a port number" : ns_error_text(err));
    ns_close(&s);
    return false;
  }
  // A host that listens on the loopback address only also announces there only.
  if (net_loopback_only) lan_loopback_only = 1;
  n->listen_sock = s;
  n->state = NET_HOST_WAITING;
  // The address callers reach this game at: the loopback address when it
  // listens there only.
  char addr[64];
  if (net_loopback_only) snprintf(addr, sizeof addr, "%s", "127.0.0.1");
  else lan_best_address(addr, sizeof addr, nullptr);
  snprintf(n->wait_status, sizeof n->wait_status, "hosting at %.40s:%d - waiting for player 2", addr, port);
  snprintf(n->status, sizeof n->status, "%s", n->wait_status);
  printf("online: hosting on port %d, waiting for player 2\n", port);
  return true;
}

bool net_host_poll(Net* n, Snes* snes) {
  if (n->state == NET_PLAYING) return true;
  if (n->state != NET_HOST_WAITING) return false;
  lan_announce(n->port, 2, 1);
  drain_closing(n);
  uint32_t now = ns_ticks();
  end_lines_minute(n, now);
  judge_gone_partner(n, now);
  count_hold(n, now);
  end_spent_hold(n, now);
  accept_callers(n);

  // Every caller as far as it has come: its HELLO; once that is valid, the
  // snapshot (taken at the first valid HELLO, while the game stands still)
  // and the receipt behind it; once they are out, the receipt sent back and
  // its first input. The first caller to play wins.
  for (int i = 0; i < NET_CALLERS; i++) {
    NetCaller& c = n->callers[i];
    if (c.sock == NS_INVALID) continue;
    if (c.phase == CALLER_HELLO) {
      if (take_hello(n, i) != 1 || !serve(n, i, snes)) continue;
    }
    if (c.phase == CALLER_STATE) send_state(n, i);
    if (c.sock != NS_INVALID && c.phase == CALLER_PROVING && take_first_input(n, i) == 1 && go_live(n, i, snes))
      return true;
  }
  bool sending = false;
  for (const NetCaller& c : n->callers)
    if (c.sock != NS_INVALID && c.phase != CALLER_HELLO) sending = true;
  if (sending) {
    snprintf(n->status, sizeof n->status, "%s", "player 2 is joining - the game waits");
  } else if (n->pend_tx) {
    // Every caller that was sent the game is gone: the game goes on alone.
    drop_state(n);
    snprintf(n->status, sizeof n->status, "%s", n->wait_status);
  }
  return false;
}

bool net_holds_game(const Net* n) { return n->state == NET_HOST_WAITING && n->pend_tx != nullptr; }

bool net_join(Net* n, const char* address, Snes* snes, int timeout_ms) {
  clear_record(n);
  char host[256], port[16];
  snprintf(host, sizeof host, "%s", address ? address : "");
  snprintf(port, sizeof port, "%d", NET_DEFAULT_PORT);
  char* colon = strrchr(host, ':');
  if (colon) {
    snprintf(port, sizeof port, "%s", colon + 1);
    *colon = 0;
  }
  uint32_t ip = 0;
  int port_num = 0;
  if (!ns_startup() || !ns_resolve(host, port, &ip, &port_num)) {
    say(n, "cannot find %s", host);
    return false;
  }
  // Restricted to the loopback address, a link never leaves this PC.
  if (net_loopback_only && (ip >> 24) != 127) {
    say(n, "%s is not this PC (this run stays on 127.0.0.1)", host);
    return false;
  }
  ns_socket s = ns_tcp_socket();
  printf("online: connecting to %s:%s ...\n", host, port);
  // A refused or failed connect shows at once as an error on the socket; the
  // time-out is counted on the tick clock.
  int ready = -1, err = 0;
  if (s == NS_INVALID || !ns_connect_start(s, ip, port_num)) {
    err = ns_last_error();
  } else {
    uint32_t t0 = ns_ticks();
    uint32_t limit = timeout_ms > 0 ? (uint32_t)timeout_ms : 0;
    for (;;) {
      uint32_t rest = left(t0, limit);
      ready = ns_wait(s, true, rest < 50 ? (int)rest : 50);
      if (ready != 0 || rest == 0) break;
    }
    if (ready != 0) err = ns_socket_error(s);
  }
  if (ready != 1 || err != 0) {
    if (ready == 0) say(n, "no answer from %s:%s (none within %.1f s)", host, port, timeout_ms / 1000.0);
    else if (err != 0) say(n, "no answer from %s:%s (%s)", host, port, ns_error_text(err));
    else say(n, "no answer from %s:%s", host, port);
    ns_close(&s);
    return false;
  }
  set_mode(s);

  // One deadline for the whole handshake: HELLO out, STATE in.
  uint32_t start = ns_ticks();
  uint8_t hello[NET_HELLO_LEN];
  memcpy(hello, kMagic, 8);
  wr32(hello + 8, net_rom_crc);
  uint8_t head[NET_HEADER];
  if (!send_msg(s, MSG_HELLO, hello, sizeof hello, start, NET_JOIN_MS)) {
    say(n, "could not greet the host (%s)", ns_error_text(ns_last_error()));
    ns_close(&s);
    return false;
  }
  int got = recv_all(s, head, NET_HEADER, start, NET_JOIN_MS);
  if (got == 1 && head[0] == MSG_BYE) {
    say_refused(n, s, head, start);
    ns_close(&s);
    return false;
  }
  if (got != 1 || head[0] != MSG_STATE || rd32(head + 1) <= 1) {
    say_no_game(n, got == 1 ? kClosed : got);
    ns_close(&s);
    return false;
  }
  // The state must be exactly as long as this machine's own: anything else
  // comes from another program or build, and nothing is allocated for it.
  const char* no_load = "could not load the host's game state";
  uint32_t want = (uint32_t)snes_saveState(snes, nullptr) + 1;
  uint32_t len = rd32(head + 1);
  if (len != want) {
    say(n, "%s", no_load);
    printf("online: the host sent %u bytes of game state, this program expects %u\n", len - 1, want - 1);
    ns_close(&s);
    return false;
  }
  uint8_t* buf = (uint8_t*)malloc(len);
  if (!buf) {
    say(n, "%s", no_load);
    printf("online: no memory for %u bytes of game state\n", len - 1);
    ns_close(&s);
    return false;
  }
  int taken = 0;
  got = recv_all(s, buf, (int)len, start, NET_JOIN_MS, &taken);
  if (got != 1) {
    free(buf);
    if (got == kClosed) say_cut(n, (uint32_t)taken, len, start);
    else say_no_game(n, got);
    ns_close(&s);
    return false;
  }
  if (!take_receipt(n, s, start, len)) {
    free(buf);
    ns_close(&s);
    return false;
  }
  int delay = buf[0];
  if (delay < NET_MIN_DELAY || delay > NET_MAX_DELAY) {
    say(n, "%s", no_load);
    printf("online: the host asked for an input delay of %d frames (%d to %d allowed)\n", delay, NET_MIN_DELAY,
           NET_MAX_DELAY);
    free(buf);
    ns_close(&s);
    return false;
  }
  if (!snes_loadState(snes, buf + 1, (int)len - 1)) {
    say(n, "%s", no_load);
    free(buf);
    ns_close(&s);
    return false;
  }
  free(buf);
  n->delay = delay;
  n->sock = s;
  n->is_host = false;
  setup_lockstep(n);
  start_playing(n);
  return true;
}

namespace {

// What stands still on this PC, and on the partner's, as status notes say it.
const char* my_pause_text(int why) {
  switch (why) {
    case NET_PAUSE_MENU: return "a menu is open";
    case NET_PAUSE_WINDOW: return "the window is being moved";
    default: return "a dialog is open";
  }
}
const char* their_pause_text(int why) {
  switch (why) {
    case NET_PAUSE_MENU: return "has a menu open";
    case NET_PAUSE_WINDOW: return "is moving its window";
    case NET_PAUSE_DIALOG: return "has a dialog open";
    default: return "has its game stopped";
  }
}

// The part of the current wait that lies within the span `s`, up to `now`.
uint32_t wait_within(const Net* n, const NetSpan& s, uint32_t now) {
  return (int32_t)(n->wait_since - s.since) > 0 ? now - n->wait_since : now - s.since;
}

// The wait for the partner's input ended at `now`: it counts in both spans.
void end_wait(Net* n, uint32_t now) {
  for (NetSpan* s : {&n->pace, &n->slow}) {
    uint32_t w = wait_within(n, *s, now);
    s->waited += w;
    if (w > s->longest) s->longest = w;
  }
}

// How long the span waited up to `now`, the current wait included, and the
// longest of its waits.
uint32_t span_waited(const Net* n, const NetSpan& s, uint32_t now, uint32_t* longest) {
  uint32_t cur = n->waiting ? wait_within(n, s, now) : 0;
  *longest = cur > s.longest ? cur : s.longest;
  return s.waited + cur;
}

// A span held below pace in short waits only: the partner's inputs came
// steadily, each too late for this input delay, as over a link slower than
// the delay allows. The input delay that would keep full speed then goes
// into `better` (0 when no larger delay is allowed).
bool delay_explains(const Net* n, const NetSpan& s, uint32_t span, uint32_t longest, int* better) {
  if (longest >= NET_SHORT_WAIT_MS || s.frames == 0) return false;
  double fps = s.frames * 1000.0 / span;
  int d = (int)(n->delay * NET_FULL_SPEED / fps) + 1;
  *better = n->delay >= NET_MAX_DELAY ? 0 : d > NET_MAX_DELAY ? NET_MAX_DELAY : d < n->delay + 1 ? n->delay + 1 : d;
  return true;
}

// Ends the link for a game held below its pace (`what` says how), adding,
// where the input delay explains it, the delay that keeps full speed.
void lose_slow(Net* n, const NetSpan& s, uint32_t span, uint32_t longest, const char* what, int bye) {
  char why[192];
  int better = 0;
  if (delay_explains(n, s, span, longest, &better)) {
    if (better)
      snprintf(why, sizeof why, "%s; an input delay of %d frames (set by the host) keeps full speed", what, better);
    else snprintf(why, sizeof why, "%s; the link is too slow even for the largest input delay", what);
    bye = BYE_LINK_TOO_SLOW;
  } else {
    snprintf(why, sizeof why, "%s", what);
  }
  lose(n, why, bye);
}

// Play at full pace with little waiting: what gives back the partner's
// allowance for stopping its game.
bool at_pace(const NetSpan& s, uint32_t span, uint32_t waited) {
  return s.frames * 1000.0 >= span * NET_FULL_SPEED * 0.9 && waited * 10 <= span;
}

// The spans of the partner's pace, judged once they are long enough. False
// when the link ended: under pace_frames frames in pace_ms, or under half
// speed for slow_ms, while most of that time went on waiting for the
// partner.
bool judge_pace(Net* n, uint32_t now) {
  int p = partner_of(n);
  char what[128];
  uint32_t longest = 0;
  uint32_t span = now - n->pace.since;
  if (span >= net_limits.pace_ms) {
    uint32_t waited = span_waited(n, n->pace, now, &longest);
    if (n->pace.frames < net_limits.pace_frames && waited >= span / 2) {
      snprintf(what, sizeof what, "player %d held the game under %u frames a second for %u s", p,
               (unsigned)(net_limits.pace_frames * 1000 / net_limits.pace_ms), (unsigned)(net_limits.pace_ms / 1000));
      lose_slow(n, n->pace, span, longest, what, BYE_TOO_SLOW);
      return false;
    }
    // A span played at pace gives back half its length of the partner's
    // allowance for stopping its game; a span of waiting gives back nothing.
    if (at_pace(n->pace, span, waited))
      n->their_pause_ms -= n->their_pause_ms < span / 2 ? n->their_pause_ms : span / 2;
    n->pace = {now, 0, 0, 0};
  }
  span = now - n->slow.since;
  if (span >= net_limits.slow_ms) {
    uint32_t waited = span_waited(n, n->slow, now, &longest);
    if (n->slow.frames * 2000.0 < span * NET_FULL_SPEED && waited >= span / 2) {
      snprintf(what, sizeof what, "the game ran at %u frames a second for %u s waiting for player %d",
               (unsigned)(n->slow.frames * 1000 / span), (unsigned)(span / 1000), p);
      lose_slow(n, n->slow, span, longest, what, BYE_HALF_SPEED);
      return false;
    }
    n->slow = {now, 0, 0, 0};
  }
  return true;
}

// Judges the partner before a frame; `waits` tells whether the frame lacks
// its input. False when the link ended: a frame waited NET_IDLE_MS for the
// partner's input; the partner held the game below its pace (judge_pace);
// or the partner's game stood still longer than its allowance (or went
// quiet while it stood still). Only the partner's inputs and its PAUSE
// messages count, no other bytes.
bool judge_partner(Net* n, uint32_t now, bool waits) {
  int p = partner_of(n);
  char why[128];
  if (waits && !n->waiting) {
    n->waiting = true;
    n->wait_since = now;
  }
  if (n->their_pause) {
    // While the partner's game stands still its waits and pace do not count.
    count_their_pause(n, now, waits);
    if (n->their_pause_ms >= net_limits.pause_ms) {
      char lim[32];
      snprintf(why, sizeof why, "player %d kept its game stopped for over %s (a menu or dialog open)", p,
               limit_text(net_limits.pause_ms, lim, sizeof lim));
      lose(n, why, BYE_PAUSED_TOO_LONG);
      return false;
    }
    if (now - n->their_pause_heard >= NET_IDLE_MS) {
      snprintf(why, sizeof why, "no word from player %d for %u s while its game stood still", p,
               (unsigned)(NET_IDLE_MS / 1000));
      lose(n, why, BYE_NO_INPUT);
      return false;
    }
    // A stop that lasts goes into the log once (a partner that stops and
    // goes on at once over and over fills no log).
    if (!n->their_pause_said && now - n->their_pause_from >= NET_WAIT_SHOWN_MS) {
      printf("online: player %d %s - the game waits\n", p, their_pause_text(n->their_pause));
      n->their_pause_said = true;
    }
    return true;
  }
  if (n->waiting && now - n->wait_since >= NET_IDLE_MS) {
    snprintf(why, sizeof why, "no input from player %d for %u s", p, (unsigned)(NET_IDLE_MS / 1000));
    lose(n, why, BYE_NO_INPUT);
    return false;
  }
  return judge_pace(n, now);
}

}  // namespace

bool net_next_frame(Net* n, uint16_t local_buttons, uint16_t* p1, uint16_t* p2) {
  if (n->state != NET_PLAYING) return false;
  if (n->my_pause) net_resume(n);
  if (n->is_host && n->listen_sock != NS_INVALID) turn_away_callers(n);
  pump(n);
  if (n->state != NET_PLAYING) return false;
  if (n->frame + (uint32_t)n->delay >= n->sent_upto) {
    uint32_t f = n->sent_upto;
    n->local[f & 0xff] = local_buttons;
    n->sent_upto = f + 1;
    uint8_t msg[6];
    wr32(msg, f);
    msg[4] = (uint8_t)local_buttons;
    msg[5] = (uint8_t)(local_buttons >> 8);
    if (!send_msg(n->sock, MSG_INPUT, msg, sizeof msg, ns_ticks(), NET_SEND_MS)) {
      lose(n, "send failed");
      return false;
    }
  }
  int at = (int)(n->frame & 0xff);
  uint32_t now = ns_ticks();
  bool ready = n->have_remote[at];
  if (!judge_partner(n, now, !ready)) return false;
  if (!ready) {
    // The frame waits for the partner; a wait of a second or more, or a
    // partner whose game stands still, shows in the status (and so in the
    // window title).
    if (n->their_pause)
      note(n, "player %d %s (%u s)", partner_of(n), their_pause_text(n->their_pause),
           (unsigned)(n->their_pause_ms / 1000));
    else if (now - n->wait_since >= NET_WAIT_SHOWN_MS)
      note(n, "waiting for player %d (%u s)", partner_of(n), (unsigned)((now - n->wait_since) / 1000));
    return false;
  }
  if (n->waiting) {
    n->waiting = false;
    end_wait(n, now);
    unnote(n);
  }
  n->pace.frames++;
  n->slow.frames++;
  n->have_remote[at] = false;
  if (n->is_host) {
    *p1 = n->local[at];
    *p2 = n->remote[at];
  } else {
    *p1 = n->remote[at];
    *p2 = n->local[at];
  }
  n->frame++;
  return true;
}

void net_pause(Net* n, Snes* snes, int why) {
  if (n->state == NET_HOST_WAITING) {
    net_host_poll(n, snes);
    return;
  }
  if (n->state != NET_PLAYING) return;
  if (why != NET_PAUSE_MENU && why != NET_PAUSE_WINDOW) why = NET_PAUSE_DIALOG;
  uint32_t now = ns_ticks();
  if (n->my_pause != why || now - n->my_pause_told >= NET_PAUSE_TELL_MS) {
    uint8_t kind = (uint8_t)why;
    if (!send_msg(n->sock, MSG_PAUSE, &kind, 1, now, NET_SEND_MS)) {
      lose(n, "send failed");
      return;
    }
    n->my_pause_told = now;
  }
  if (!n->my_pause) {
    n->my_pause_from = now;
    printf("online: paused: %s here, player %d waits\n", my_pause_text(why), partner_of(n));
  }
  n->my_pause = why;
  if (n->is_host && n->listen_sock != NS_INVALID) turn_away_callers(n);
  pump(n);
  if (n->state != NET_PLAYING) return;
  note(n, "paused: %s here, player %d waits", my_pause_text(why), partner_of(n));
}

void net_resume(Net* n) {
  if (!n->my_pause) return;
  n->my_pause = 0;
  if (n->state != NET_PLAYING) return;
  uint8_t kind = NET_PAUSE_NONE;
  uint32_t now = ns_ticks();
  if (!send_msg(n->sock, MSG_PAUSE, &kind, 1, now, NET_SEND_MS)) {
    lose(n, "send failed");
    return;
  }
  printf("online: the game goes on after %u s\n", (unsigned)((now - n->my_pause_from) / 1000));
  unnote(n);
  n->waiting = false;
  count_afresh(n);
  n->their_pause_at = ns_ticks();
}

void net_after_frame(Net* n, Snes* snes) {
  if (n->state != NET_PLAYING || n->frame == 0) return;
  uint32_t f = n->frame - 1;
  if (f % 120 == 0) {
    uint32_t h = net_ram_hash(snes);
    int slot = (int)((f / 120) & 63);
    n->my_hash_frame[slot] = f;
    n->my_hash[slot] = h;
    uint8_t msg[8];
    wr32(msg, f);
    wr32(msg + 4, h);
    // A send that fails or runs out of time may have left part of the
    // message on the stream: the link cannot go on.
    if (!send_msg(n->sock, MSG_HASH, msg, sizeof msg, ns_ticks(), NET_SEND_MS)) {
      lose(n, "send failed");
      return;
    }
  }
  for (int i = 0; i < 64; i++) {
    if (n->my_hash_frame[i] == 0xffffffffu || n->my_hash_frame[i] != n->their_hash_frame[i]) continue;
    uint32_t hf = n->my_hash_frame[i];
    if (n->my_hash[i] != n->their_hash[i]) {
      n->desyncs++;
      printf("online: DESYNC at frame %u (game RAM differs between the two PCs)\n", hf);
      snprintf(n->status, sizeof n->status, "online - DESYNC at frame %u", hf);
    }
    n->hash_frame = hf;
    n->my_hash_frame[i] = n->their_hash_frame[i] = 0xffffffffu;
  }
}

void net_close(Net* n) {
  // A record that never left NET_OFF holds no socket (it may be all zero
  // bytes, so its socket fields are not trusted).
  if (n->state != NET_OFF) {
    if (n->sock != NS_INVALID && n->state == NET_PLAYING) {
      // The goodbye, then the partner's last bytes are read until it closes:
      // closing with unread bytes would reset the connection and the
      // partner might never read the goodbye.
      send_msg(n->sock, MSG_BYE, nullptr, 0, ns_ticks(), NET_BYE_MS);
      close_after_goodbye(&n->sock);
    }
    ns_close(&n->sock);
    if (n->is_host) end_lines_minute(n, ns_ticks(), true);
    for (NetCaller& c : n->callers) ns_close(&c.sock);
    for (ns_socket& c : n->closing) ns_close(&c);
    free(n->pend_tx);
    ns_close(&n->listen_sock);
  }
  n->state = NET_OFF;
  n->sock = NS_INVALID;
  for (NetCaller& c : n->callers) {
    c.sock = NS_INVALID;
    c.len = 0;
    c.phase = CALLER_HELLO;
  }
  for (ns_socket& c : n->closing) c = NS_INVALID;
  n->pend_tx = nullptr;
  n->pend_tx_len = 0;
  n->listen_sock = NS_INVALID;
  n->rx_len = 0;
  n->waiting = false;
  n->shown = false;
  n->my_pause = 0;
  n->their_pause = 0;
  n->their_pause_said = false;
  lan_announce_stop();
}
