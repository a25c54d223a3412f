// Online lockstep link.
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
// Nothing from the network is trusted: lengths are checked against what this
// PC expects before anything is allocated or loaded, partner inputs must come
// in order, and every send gives up after a time limit instead of waiting for
// a partner that stopped reading.
//
// The framing is in net_frame.cpp, the host's handshake with its callers in
// net_host.cpp and its parts (net_host.h) and the guest's join in
// net_join.cpp.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lan.h"
#include "net_internal.h"
#include "snes.h"

namespace netlink {
namespace {

// The largest payload a lockstep message may announce: anything longer could
// never fit the receive buffer.
constexpr uint32_t kMaxLockstepPayload = NET_RX_SIZE - NET_HEADER;

// Reading a connection after the goodbye (close_after_goodbye): in pieces of
// this many bytes, looking again after a wait of this many ms.
constexpr int kCloseReadPiece = 4096;
constexpr uint32_t kCloseLookMs = 20;

// The status: the playing one with the passing note behind it (at most
// 280 characters of the one, so that the other fits).
void show_note(Net* n) { set_status(n, "%.280s - %s", n->status_note.play_status, n->status_note.text); }

// Puts a passing note behind the link's status ("... - waiting for player 2").
void note(Net* n, const char* fmt, ...) {
  if (!n->status_note.shown) {
    memcpy(n->status_note.play_status, n->status, sizeof n->status);
    n->status_note.shown = true;
  }
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(n->status_note.text, sizeof n->status_note.text, fmt, ap);
  va_end(ap);
  show_note(n);
}

void unnote(Net* n) {
  if (n->status_note.shown) set_status(n, "%s", n->status_note.play_status);
  n->status_note.shown = false;
}

// Puts `text` behind the link's status for as long as the link lasts
// (behind a passing note's too, so it stays when the note goes).
void status_add(Net* n, const char* text) {
  if (!n->status_note.shown) return set_status(n, "%s - %s", n->status, text);
  char* base = n->status_note.play_status;
  size_t at = strlen(base);
  snprintf(base + at, sizeof n->status_note.play_status - at, " - %s", text);
}

// The first wait of a link that the link held, silent both ways: said once,
// in the log and in the status, on each PC (each sees its own bytes go
// unacknowledged).
void tell_silent_link(Net* n) {
  if (n->pace.told_silent || !n->meter.link_ms) return;
  n->pace.told_silent = true;
  char text[192];
  snprintf(text, sizeof text, "%s at times - %s; the game waits for it and charges nobody", kSilentLink,
           kSilentAdvice);
  if (log_partner(n)) printf("online: %s\n", text);
  status_add(n, text);
}

// Whether a wait while the link is silent both ways is still the link's:
// it draws from the partner's allowance for stopping its game (on the host
// also from the one free stop of its address's account and all remote
// PCs'), and only while that has room; beyond it, such a wait is the
// partner's, as any other.
bool silence_free(Net* n) {
  return n->their_pause.ms < net_limits.pause_ms && (!n->is_host || account_free_left(n) > 0);
}

// Counts the pace meter up to `now` (`waits`: the current frame lacks the
// partner's input); the time the game stood still for the partner's stops,
// and for the link silent both ways, goes into its allowance. A wait is the
// link's from the moment the link is silent both ways (ns_unheard) to its
// end: until the partner's input comes, which after a silence waits for the
// partner's system to send it again. A guest's wait for the host's first
// input is the link's start, nobody's (took).
void count_pace(Net* n, uint32_t now, bool waits) {
  waits = waits && (n->is_host || n->inputs.taken);
  uint32_t paused = n->meter.paused_ms, silent = n->meter.link_ms;
  bool long_wait = n->pace.waiting && now - n->pace.wait_since >= NET_SHORT_WAIT_MS;
  bool unheard =
      waits && silence_free(n) && (n->meter.unheard || (n->sock != NS_INVALID && ns_unheard(n->sock)));
  pace_count(&n->meter, now, waits, n->their_pause.kind != NET_PAUSE_NONE, long_wait, unheard);
  n->their_pause.ms += n->meter.paused_ms - paused + n->meter.link_ms - silent;
  tell_silent_link(n);
}

// What the log says of a link that ends at `now`: its frames, its time, and
// how long the game stood still for the partner (on the host, what its
// address's account holds).
void say_link_end(Net* n, uint32_t now) {
  if (!log_partner(n)) return;
  uint32_t ms = now - n->pace.begun;
  char account[96] = "";
  if (n->is_host)
    snprintf(account, sizeof account, " (%.1f s on its address's account in the last %u minutes)",
             account_partner_held(n, now) / 1000.0, (unsigned)(NET_ACCOUNT_SPAN_MS / 60000));
  printf(
      "online: the link to player %d ran %u frames in %.1f s (%.1f frames a second); the game stood still %.1f s "
      "for player %d%s\n",
      partner_of(n), (unsigned)n->frame, ms / 1000.0, ms ? n->frame * 1000.0 / ms : 0.0, n->meter.partner_ms / 1000.0,
      partner_of(n), account);
}

// The link ends at `now`: the meter and the account are counted to the
// end, and the log says what the link was.
void count_link_end(Net* n, uint32_t now) {
  if (!n->my_pause.kind) count_pace(n, now, n->meter.waits);
  if (n->is_host) account_partner(n, now);
  say_link_end(n, now);
  if (n->is_host) account_link_end(n, now);
}

// The status of a link that ended for `reason`: one that this PC ended
// itself (`mine`, its goodbye says why) says so; the ordinary ends keep the
// plain status; any other says its reason. A host that `waits` for a new
// partner says so behind.
void link_end_status(Net* n, const char* reason, bool mine, bool waits) {
  bool plain = strcmp(reason, "partner left") == 0 || strcmp(reason, "partner closed the game") == 0;
  // Room for the longest of the texts below and its 260 bytes of reason,
  // so that the wait status behind it fits the status too.
  char what[sizeof "partner disconnected: " + 260];
  if (mine) snprintf(what, sizeof what, "ended the link: %.260s", reason);
  else if (plain) snprintf(what, sizeof what, "%s", waits ? "partner left" : "partner disconnected");
  else if (waits) snprintf(what, sizeof what, "partner left (%.260s)", reason);
  else snprintf(what, sizeof what, "partner disconnected: %.260s", reason);
  if (waits) set_status(n, "%s - %s", what, n->wait_status);
  else set_status(n, "%s", what);
}

// Ends the link. With `bye` (a BYE_... code) the partner is told why first,
// and with `wait_ms` how long until it is served again; a link too slow for
// the input delay (BYE_LINK_TOO_SLOW) tells it how long it was played and
// the input delay that keeps full speed (`helps`). The connection is
// retired, so the partner reads everything sent before.
void lose(Net* n, const char* reason, int bye = -1, uint32_t wait_ms = 0, int helps = 0) {
  uint32_t now = ns_ticks();
  // A guest the host never took as its partner has no game of its own to
  // go on with: the program says what it plays instead.
  bool goes_on = n->is_host || n->inputs.taken;
  if (n->state == NET_PLAYING && log_partner(n))
    printf("online: connection lost (%s)%s\n", reason, goes_on ? " - continuing single-player" : "");
  if (n->state == NET_PLAYING) count_link_end(n, now);
  if (n->is_host && n->state == NET_PLAYING) partner_ended(n, bye);
  if (bye >= 0 && n->sock != NS_INVALID) {
    uint8_t m[kByeMax], game[kByeExtraMax];
    int game_len =
        bye == BYE_LINK_TOO_SLOW ? bye_game_extra(game, bye, wait_ms, (now - n->pace.begun) / 1000, bye, helps) : 0;
    // Small enough for any socket buffer; not waited for.
    ns_send(n->sock, m, bye_message(m, bye, wait_ms, game, game_len));
  }
  retire(n, &n->sock);
  n->rx_len = 0;
  forget_stops(n);
  bool waits = n->is_host && n->listen_sock != NS_INVALID;
  n->state = waits ? NET_HOST_WAITING : NET_LOST;
  link_end_status(n, reason, bye >= 0, waits);
}

// A message to the partner begun at `from` was not sent: the link ends. One
// that ran out of its NET_SEND_MS found a partner that did not take what
// this PC sent for that long, and this PC ends the link, said as its own end
// (no goodbye gets through a connection that full); any other failure is
// the connection's.
void end_unsent(Net* n, uint32_t from) {
  if (left(from, NET_SEND_MS)) {
    lose(n, "send failed");
    return;
  }
  char why[96];
  snprintf(why, sizeof why, "player %d did not take what this PC sent for %u s", partner_of(n),
           (unsigned)(NET_SEND_MS / 1000));
  lose(n, why);
  link_end_status(n, why, true, n->state == NET_HOST_WAITING);
}

// Sends a lockstep message within NET_SEND_MS; false when the link ended
// instead (end_unsent). A send that waits for room (a partner that does not
// read what it is sent) holds the game on the partner's behalf: the pace
// meter counts up to the send as the link is, and the wait as the partner's.
bool send_to_partner(Net* n, int type, const uint8_t* payload, uint32_t len) {
  uint32_t from = ns_ticks();
  count_pace(n, from, !n->have_remote[n->frame % NET_INPUT_RING]);
  bool sent = send_msg(n->sock, type, payload, len, from, NET_SEND_MS);
  pace_send_waited(&n->meter, ns_ticks());
  if (!sent) end_unsent(n, from);
  return sent;
}

// Counts the time the partner's game stood still up to `now` (its allowance
// takes what the pace meter counts of it): when it held this game (`holds`:
// a frame waited for the partner's input), the current wait and the pace
// spans are moved on by it, so that neither counts it while what came before
// still counts. Frames that the partner's earlier inputs still run meanwhile
// are play: the spans keep their time.
void count_their_pause(Net* n, uint32_t now, bool holds = true) {
  uint32_t from = n->their_pause.at;
  n->their_pause.at = now;
  if (!holds) return;
  // Only the part of the stop that lies within the wait (the span) moves it.
  auto later = [](uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0 ? a : b; };
  n->pace.wait_since += now - later(from, n->pace.wait_since);
  n->pace.short_span.since += now - later(from, n->pace.short_span.since);
  n->pace.long_span.since += now - later(from, n->pace.long_span.since);
}

// The partner says its game stands still (kind), or goes on (0).
void their_pause(Net* n, int kind) {
  uint32_t now = ns_ticks();
  if (kind == NET_PAUSE_NONE) {
    // While this PC's own game stands still the time is this PC's: the
    // partner's stop was counted up to its start (net_pause).
    if (n->their_pause.kind && !n->my_pause.kind) count_their_pause(n, now);
    if (n->their_pause.said && log_partner(n))
      printf("online: player %d goes on after %u s\n", partner_of(n), (unsigned)((now - n->their_pause.from) / 1000));
    n->their_pause.said = false;
    n->their_pause.kind = 0;
    return;
  }
  if (!n->their_pause.kind) n->their_pause.at = n->their_pause.from = now;
  n->their_pause.kind = kind;
  n->their_pause.heard = now;
}

// The host's first input or PAUSE: it took this guest as its partner. The
// host's game began when the guest's first input reached it, so its first
// input comes a round trip after the guest's game began, later than the
// input delay covers over a long link: the wait for it is the link's start,
// held for nobody (count_pace) and no wait for the partner's input. Until
// then the status says the game came and waits for the host to start
// (untaken_status); from now on it is the playing one.
void took(Net* n) {
  if (n->is_host || n->inputs.taken) return;
  n->inputs.taken = true;
  n->pace.wait_since = ns_ticks();
  say_connected(n);
}

// The host sent this guest away after the game had come, before its first
// input took it as the partner: the line says the true cause, as a host's
// refusal; told to wait, the program calls again by itself at the told
// time, as after a refused join (net_join_again), else the guest plays on
// alone.
void refused_untaken(Net* n, const ByeSaid& bye) {
  char text[320];
  refusal_text(n, bye, true, text, sizeof text);
  printf("online: %s\n", text);
  n->state = NET_LOST;
  lose(n, text);
  set_status(n, "%s", text);
  join_told(n, bye, true);
}

// The connection ended without a goodbye (`how`). A host that ends it
// before it took this guest did not start the game with it, and said
// nothing of why: the guest calls it again at once to learn why
// (join_asks_why).
void link_broke(Net* n, const char* how) {
  if (n->is_host || n->inputs.taken) return lose(n, how);
  const char* why = "the host ended the connection after the game came, without saying why";
  printf("online: %s\n", why);
  n->state = NET_LOST;
  lose(n, why);
  set_status(n, "%s", why);
  join_asks_why(n);
}

// The partner's INPUT for frame `f`: false when it is out of order (the
// partner sends its frames one after another; anything else, or a frame so
// far ahead that it would overwrite one not yet run, is broken).
bool take_input(Net* n, const uint8_t* p) {
  uint32_t f = rd32(p);
  if (f != n->inputs.remote_next || f - n->frame >= NET_INPUT_RING) return false;
  n->remote[f % NET_INPUT_RING] = rd16(p + 4);
  n->have_remote[f % NET_INPUT_RING] = true;
  n->inputs.remote_next = f + 1;
  took(n);
  return true;
}

// The partner's HASH of its work RAM after a frame.
void take_hash(Net* n, const uint8_t* p) {
  uint32_t f = rd32(p);
  if (f % NET_HASH_FRAMES != 0) return;
  uint32_t slot = f / NET_HASH_FRAMES % NET_HASH_RING;
  n->their_hash_frame[slot] = f;
  n->their_hash[slot] = rd32(p + 4);
}

// The partner's goodbye (`len` bytes of payload at `p`): the link ends.
void take_bye(Net* n, const uint8_t* p, uint32_t len) {
  ByeSaid bye = bye_read(p, len);
  if (!n->is_host && !n->inputs.taken) {
    refused_untaken(n, bye);
    return;
  }
  char why[256], wait[96];
  bye_text(n, bye.why, why, sizeof why, bye.game.helps);
  snprintf(why + strlen(why), sizeof why - strlen(why), "%s", wait_text(bye.wait, wait, sizeof wait));
  lose(n, why);
  // A guest that ends the link as too slow ended it as the host would
  // have: its address is told so when it calls again, with the input
  // delay it named, or that none the host can set keeps full speed (0).
  bool slow = bye.why == BYE_TOO_SLOW || bye.why == BYE_HALF_SPEED || bye.why == BYE_LINK_TOO_SLOW;
  if (!n->is_host || !slow) return;
  // One that named no delay (an earlier copy) ended it below half
  // speed, as far as the host can tell.
  bool settable = bye.game.helps >= NET_MIN_DELAY && bye.game.helps <= NET_MAX_DELAY;
  bool named = bye.why == BYE_LINK_TOO_SLOW && (settable || bye.game.helps == 0);
  partner_ended(n, named || bye.why != BYE_LINK_TOO_SLOW ? bye.why : BYE_HALF_SPEED, true);
  partner_helps(n, named ? bye.game.helps : 0);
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
    if (type == MSG_INPUT && len == NET_INPUT_LEN && !take_input(n, p)) {
      lose(n, "partner sent inputs out of order", BYE_BROKEN);
      return 0;
    }
    if (type == MSG_HASH && len == NET_HASH_LEN) take_hash(n, p);
    if (type == MSG_PAUSE && len == NET_PAUSE_LEN) {
      took(n);
      their_pause(n, p[0]);
    }
    if (type == MSG_BYE) {
      take_bye(n, p, len);
      return 0;
    }
    // Any other type, and INPUT, HASH or PAUSE of another length, is skipped.
  }
  return pos;
}

// Reads what has arrived, NET_READ_PIECE bytes at most (the partner's
// judgement and the play loop come round on time however fast bytes
// arrive), and takes the complete messages.
void pump(Net* n) {
  bool closed = false;
  for (int taken = 0; taken < NET_READ_PIECE && n->rx_len < NET_RX_SIZE;) {
    int want = NET_RX_SIZE - n->rx_len;
    if (want > NET_READ_PIECE - taken) want = NET_READ_PIECE - taken;
    int r = ns_recv(n->sock, n->rx + n->rx_len, want);
    if (r > 0) {
      n->rx_len += r;
      taken += r;
      continue;
    }
    if (r == 0) closed = true;
    if (r == 0 || r == NS_AGAIN) break;
    return link_broke(n, "network error");
  }
  int used = parse(n);
  if (n->sock == NS_INVALID) return;
  if (used > 0) {
    memmove(n->rx, n->rx + used, (size_t)(n->rx_len - used));
    n->rx_len -= used;
  }
  if (closed) link_broke(n, "partner closed the game");
  else if (n->rx_len >= NET_RX_SIZE) lose(n, "receive buffer full", BYE_BROKEN);
}


// Reads the partner's last bytes after the goodbye until it closes, at most
// NET_CLOSE_MS and NET_CLOSE_BYTES, then closes the connection.
void close_after_goodbye(NsSocket* s) {
  ns_shutdown_send(*s);
  uint8_t junk[kCloseReadPiece];
  // Counted in waits of real time, so that the limit holds whatever the
  // tick count does, and in bytes, so that a partner that never stops
  // sending cannot hold the close up.
  int taken = 0;
  for (int waits = 0; waits < (int)(NET_CLOSE_MS / kCloseLookMs) && taken < NET_CLOSE_BYTES;) {
    int r = ns_recv(*s, junk, sizeof junk);
    if (r > 0) {
      taken += r;
      continue;
    }
    if (r != NS_AGAIN || ns_wait(*s, false, (int)kCloseLookMs) < 0) break;
    waits++;
  }
  ns_close(s);
}

}  // namespace
}  // namespace netlink

using namespace netlink;

uint32_t net_ram_hash(const Snes* snes) {
  uint32_t h = 0x811c9dc5u;
  for (int i = 0; i < (int)sizeof snes->ram; i++) {
    h ^= snes->ram[i];
    h *= 0x01000193u;
  }
  return h;
}

bool net_startup() { return ns_startup(); }

namespace netlink {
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
  return (int32_t)(n->pace.wait_since - s.since) > 0 ? now - n->pace.wait_since : now - s.since;
}

// The wait for the partner's input ended at `now`: it counts in both spans'
// longest.
void end_wait(Net* n, uint32_t now) {
  for (NetSpan* s : {&n->pace.short_span, &n->pace.long_span}) {
    uint32_t w = wait_within(n, *s, now);
    if (w > s->longest) s->longest = w;
  }
}

// How long the game stood still for the partner in the span, up to the last
// count of the pace meter (its stops left out), and the longest of its waits
// for the partner's input, the current one included.
uint32_t span_waited(const Net* n, const NetSpan& s, uint32_t now, uint32_t* longest) {
  uint32_t cur = n->pace.waiting ? wait_within(n, s, now) : 0;
  *longest = cur > s.longest ? cur : s.longest;
  return n->meter.partner_ms - n->meter.paused_ms - s.still_from;
}

// The input delay that keeps full speed where a link too slow for the
// current one held the game to `fps` frames a second, its longest wait
// `longest` ms; 0 when no delay the program can set does. Held by the link,
// each PC runs a frame as soon as the partner's input for it comes, and
// sends its own for the frame `delay` ahead as soon as it has run the one before: its input goes out delay + 1
// frames ahead of its frame, and the partner's answer to it (the input the
// partner sends once it has run that frame) comes back when this PC has run
// delay + 1 frames more. So the game runs 2 * (delay + 1) frames in a round
// trip of the link (the bytes both ways and each PC's time to run a frame),
// and a delay keeps full speed when its frames and one, at the game's pace,
// span half that round trip, with kDelaySpare of a frame to spare for a
// round trip that varies. No wait of such a link lasts much longer than its
// round trip (this PC's input, sent when it has run its last frame, comes
// back answered): waits of `longest` ms beyond kTripSlack times it are not
// the link's, and no delay helps with them.
constexpr double kDelaySpare = 0.25;
constexpr double kTripSlack = 1.25;
int better_delay(const Net* n, double fps, uint32_t longest) {
  if (fps <= 0) return 0;
  double trip_frames = 2.0 * (n->delay + 1) * NET_FULL_SPEED / fps;  // the round trip in frames at full speed
  if (longest * NET_FULL_SPEED / 1000.0 > trip_frames * kTripSlack) return 0;
  int d = (int)std::ceil(trip_frames / 2 + kDelaySpare) - 1;
  if (d <= n->delay) d = n->delay + 1;
  return d > NET_MAX_DELAY ? 0 : d;
}

// A span held below pace in short waits only: the partner's inputs came
// steadily, each too late for this input delay, as over a link slower than
// the delay allows. The input delay that would keep full speed then goes
// into `better`, 0 when no settable delay would; false when the waits were
// not all short (a partner silent a second or more held the game).
bool link_explains(const Net* n, const NetSpan& s, uint32_t span, uint32_t longest, int* better) {
  if (longest >= NET_SHORT_WAIT_MS || s.frames == 0) return false;
  *better = better_delay(n, s.frames * 1000.0 / span, longest);
  return true;
}

// The same, where a settable input delay keeps full speed.
bool delay_explains(const Net* n, const NetSpan& s, uint32_t span, uint32_t longest, int* better) {
  return link_explains(n, s, span, longest, better) && *better != 0;
}

// Ends the link (with `bye`, and `wait_ms` until the partner is served
// again) for a link too slow for the input delay: `what` says how, and the
// delay that keeps full speed (`better`, settable) follows, or (0) that the
// link is too slow even for the largest.
void lose_link_too_slow(Net* n, int better, const char* what, int bye, uint32_t wait_ms = 0) {
  char why[300];
  if (better)
    snprintf(why, sizeof why, "%.190s; an input delay of %d frames (set by the host) keeps full speed", what, better);
  else
    snprintf(why, sizeof why, "%.190s; the link is too slow even for the largest input delay (%d frames)", what,
             NET_MAX_DELAY);
  if (n->is_host) partner_helps(n, better);
  lose(n, why, bye, wait_ms, better);
}

// Ends the link for a game held below its pace (`what` says how, `by_link`
// as the link's, blaming no PC), as a link too slow where its waits were
// all short, with the delay that keeps full speed or that none does.
void lose_slow(Net* n, const NetSpan& s, uint32_t span, uint32_t longest, const char* what, const char* by_link,
               int bye) {
  int better = 0;
  if (link_explains(n, s, span, longest, &better)) lose_link_too_slow(n, better, by_link, BYE_LINK_TOO_SLOW);
  else lose(n, what, bye);
}

// Play at full pace with little waiting: what gives back the partner's
// allowance for stopping its game. At least this share of full speed, and
// of the span at most one part in kAtPaceWaitParts waited.
constexpr double kAtPaceSpeed = 0.9;
constexpr uint32_t kAtPaceWaitParts = 10;
bool at_pace(const NetSpan& s, uint32_t span, uint32_t waited) {
  return s.frames * 1000.0 >= span * NET_FULL_SPEED * kAtPaceSpeed && waited * kAtPaceWaitParts <= span;
}

// A long span that ran below the game's pace (by a hundredth, kToldSpeed:
// as over a link that the input delay covers only on an idle PC) for the
// partner, in short waits that fill most of what it fell short, over a link
// too slow for the input delay: both PCs see the same frames, so each says
// so, once in a link, in the log and in the status, with the input delay
// that keeps full speed. Nothing ends for it.
constexpr double kToldSpeed = 0.99;
void tell_slow_link(Net* n, const NetSpan& s, uint32_t span, uint32_t waited, uint32_t longest) {
  double full = span * NET_FULL_SPEED / 1000.0;
  if (n->pace.told_slow || s.frames >= full * kToldSpeed) return;
  uint32_t short_of = (uint32_t)((full - s.frames) * 1000.0 / NET_FULL_SPEED);
  int better = 0;
  if (waited * 2 < short_of || !delay_explains(n, s, span, longest, &better)) return;
  n->pace.told_slow = true;
  char text[160];
  snprintf(text, sizeof text,
           "the game runs at %u frames a second: the link is too slow for an input delay of %d frames; %d frames "
           "(set by the host) keep full speed",
           (unsigned)(s.frames * 1000 / span), n->delay, better);
  if (log_partner(n)) printf("online: %s (waiting for player %d)\n", text, partner_of(n));
  status_add(n, text);
}

// The spans of the partner's pace, judged once they are long enough. False
// when the link ended: under pace_frames frames in pace_ms, or under half
// speed for slow_ms, while the game stood still for the partner (the pace
// meter's) most of that time.
bool judge_pace(Net* n, uint32_t now) {
  int p = partner_of(n);
  char what[128];
  uint32_t longest = 0;
  uint32_t span = now - n->pace.short_span.since;
  if (span >= net_limits.pace_ms) {
    uint32_t waited = span_waited(n, n->pace.short_span, now, &longest);
    if (n->pace.short_span.frames < net_limits.pace_frames && waited >= span / 2) {
      unsigned fps = (unsigned)(net_limits.pace_frames * 1000 / net_limits.pace_ms), secs = net_limits.pace_ms / 1000;
      char by_link[128];
      snprintf(what, sizeof what, "player %d held the game under %u frames a second for %u s", p, fps, secs);
      snprintf(by_link, sizeof by_link, "the game ran under %u frames a second for %u s waiting for player %d", fps,
               secs, p);
      lose_slow(n, n->pace.short_span, span, longest, what, by_link, BYE_TOO_SLOW);
      return false;
    }
    // A span played at pace gives back half its length of the partner's
    // allowance for stopping its game; a span of waiting gives back nothing.
    if (at_pace(n->pace.short_span, span, waited)) {
      n->their_pause.ms -= n->their_pause.ms < span / 2 ? n->their_pause.ms : span / 2;
      account_played(n, span / 2);
    }
    n->pace.short_span = span_from(n, now);
  }
  span = now - n->pace.long_span.since;
  if (span >= net_limits.slow_ms) {
    uint32_t waited = span_waited(n, n->pace.long_span, now, &longest);
    if (n->pace.long_span.frames * 2000.0 < span * NET_FULL_SPEED && waited >= span / 2) {
      snprintf(what, sizeof what, "the game ran at %u frames a second for %u s waiting for player %d",
               (unsigned)(n->pace.long_span.frames * 1000 / span), (unsigned)(span / 1000), p);
      lose_slow(n, n->pace.long_span, span, longest, what, what, BYE_HALF_SPEED);
      return false;
    }
    tell_slow_link(n, n->pace.long_span, span, waited, longest);
    n->pace.last_long = n->pace.long_span;
    n->pace.last_long_ms = span;
    n->pace.long_span = span_from(n, now);
  }
  return true;
}

// Judges the partner before a frame; `waits` tells whether the frame lacks
// its input. False when the link ended: a frame waited NET_IDLE_MS for the
// partner's input; the partner held the game below its pace (judge_pace);
// or the partner's game stood still longer than its allowance (or went
// quiet while it stood still), or the link's silences both ways used it up.
// Only the partner's inputs and its PAUSE
// messages count, no other bytes.
bool judge_partner(Net* n, uint32_t now, bool waits) {
  int p = partner_of(n);
  char why[192];
  if (waits && !n->pace.waiting) {
    n->pace.waiting = true;
    n->pace.wait_since = now;
  }
  if (n->their_pause.kind) {
    // While the partner's game stands still its waits and pace do not count.
    count_their_pause(n, now, waits);
    if (n->their_pause.ms >= net_limits.pause_ms) {
      char lim[32];
      snprintf(why, sizeof why, "player %d kept its game stopped for over %s (a menu or dialog open)", p,
               limit_text(net_limits.pause_ms, lim, sizeof lim));
      lose(n, why, BYE_PAUSED_TOO_LONG);
      return false;
    }
    if (now - n->their_pause.heard >= NET_IDLE_MS) {
      snprintf(why, sizeof why, "no word from player %d for %u s while its game stood still", p,
               (unsigned)(NET_IDLE_MS / 1000));
      lose(n, why, BYE_NO_INPUT);
      return false;
    }
    // A stop that lasts goes into the log once (a partner that stops and
    // goes on at once over and over fills no log).
    if (!n->their_pause.said && now - n->their_pause.from >= NET_WAIT_SHOWN_MS) {
      if (log_partner(n)) printf("online: player %d %s - the game waits\n", p, their_pause_text(n->their_pause.kind));
      n->their_pause.said = true;
    }
    return true;
  }
  // The silent wait that uses the allowance up ends the link as the link's.
  if (n->meter.unheard && n->their_pause.ms >= net_limits.pause_ms) {
    bye_text(n, BYE_SILENT_TOO_LONG, why, sizeof why);
    lose(n, why, BYE_SILENT_TOO_LONG);
    return false;
  }
  if (n->pace.waiting && now - n->pace.wait_since >= NET_IDLE_MS) {
    if (n->meter.unheard) {
      bye_text(n, BYE_LINK_SILENT, why, sizeof why);
      lose(n, why, BYE_LINK_SILENT);
    } else {
      snprintf(why, sizeof why, "no input from player %d for %u s", p, (unsigned)(NET_IDLE_MS / 1000));
      lose(n, why, BYE_NO_INPUT);
    }
    return false;
  }
  return judge_pace(n, now);
}

// A link too slow for the input delay spent the account (the partner is
// served again in `wait_ms`): the link ends as that, with the game's speed
// over the last long span and the delay that keeps full speed, or that none
// the program can set does. False when the span's waits were not all short
// (nothing ended then).
bool lose_spent_by_link(Net* n, uint32_t now, uint32_t wait_ms) {
  const NetSpan* s = &n->pace.long_span;
  uint32_t span = now - s->since, longest = 0;
  if (span < net_limits.pace_ms && n->pace.last_long_ms) {
    s = &n->pace.last_long;
    span = n->pace.last_long_ms;
    longest = s->longest;
  } else {
    span_waited(n, *s, now, &longest);
  }
  if (longest >= NET_SHORT_WAIT_MS || s->frames == 0) return false;
  double fps = span ? s->frames * 1000.0 / span : 0.0;
  int better = better_delay(n, fps, longest);
  char delay[64] = "";
  if (better) snprintf(delay, sizeof delay, "the link is too slow for an input delay of %d frames: ", n->delay);
  char what[192];
  snprintf(what, sizeof what,
           "%sthe game ran at %u frames a second waiting for player %d and fell %u s behind its pace in the last %u "
           "minutes",
           delay, (unsigned)fps, partner_of(n), (unsigned)(NET_ACCOUNT_STILL_MS / 1000),
           (unsigned)(NET_ACCOUNT_SPAN_MS / 60000));
  lose_link_too_slow(n, better, what, BYE_LINK_TOO_SLOW, wait_ms);
  return true;
}

// Counts the time the game stood still for the partner on its address's
// account (net_account.cpp). False when the link ended: the account is
// spent.
bool judge_account(Net* n, uint32_t now) {
  int code = BYE_ACCOUNT;
  bool by_link = false;
  uint32_t wait = account_partner(n, now, &code, &by_link);
  if (!wait) return true;
  if (by_link && lose_spent_by_link(n, now, wait)) return false;
  char why[128];
  snprintf(why, sizeof why, "player %d held the game still for %u s of the last %u minutes%s", partner_of(n),
           (unsigned)(NET_ACCOUNT_STILL_MS / 1000), (unsigned)(NET_ACCOUNT_SPAN_MS / 60000),
           code == BYE_HOST_STILL ? ", with other PCs" : "");
  lose(n, why, code, wait);
  return false;
}

// Sends this PC's buttons for the next frame not yet sent, when it is due
// (within the input delay of the frame played). False when the link ended.
bool send_own_input(Net* n, uint16_t local_buttons) {
  if (n->frame + (uint32_t)n->delay < n->sent_upto) return true;
  uint32_t f = n->sent_upto;
  n->local[f % NET_INPUT_RING] = local_buttons;
  n->sent_upto = f + 1;
  uint8_t msg[NET_INPUT_LEN];
  wr32(msg, f);
  msg[4] = (uint8_t)local_buttons;
  msg[5] = (uint8_t)(local_buttons >> 8);
  return send_to_partner(n, MSG_INPUT, msg, sizeof msg);
}

// The frame waits for the partner; a wait of a second or more, or a
// partner whose game stands still, shows in the status (and so in the
// window title).
void show_wait(Net* n, uint32_t now) {
  if (!n->is_host && !n->inputs.taken) untaken_status(n, now - n->pace.wait_since);
  else if (n->their_pause.kind)
    note(n, "player %d %s (%u s)", partner_of(n), their_pause_text(n->their_pause.kind),
         (unsigned)((n->their_pause.ms + 500) / 1000));
  else if (now - n->pace.wait_since >= NET_WAIT_SHOWN_MS)
    note(n, "waiting for player %d (%u s)", partner_of(n), (unsigned)((now - n->pace.wait_since) / 1000));
}

// Plays the frame at ring slot `at`, both players' buttons there: a wait
// for the partner ends, the frame counts in the pace, and *p1, *p2 get the
// host's and the guest's buttons.
void play_frame(Net* n, uint32_t at, uint32_t now, uint16_t* p1, uint16_t* p2) {
  if (n->pace.waiting) {
    n->pace.waiting = false;
    pace_wait_ended(&n->meter, now - n->pace.wait_since < NET_SHORT_WAIT_MS);
    end_wait(n, now);
    unnote(n);
  }
  pace_ran(&n->meter);
  n->pace.short_span.frames++;
  n->pace.long_span.frames++;
  n->have_remote[at] = false;
  *p1 = n->is_host ? n->local[at] : n->remote[at];
  *p2 = n->is_host ? n->remote[at] : n->local[at];
  n->frame++;
}

// This PC's game stands still for `why` (NET_PAUSE_...) at `now`: the
// partner is told so when the reason changes and again every
// NET_PAUSE_TELL_MS. False when that could not be sent (the link ended).
bool tell_own_pause(Net* n, int why, uint32_t now) {
  if (n->my_pause.kind == why && now - n->my_pause.told < NET_PAUSE_TELL_MS) return true;
  uint8_t kind = (uint8_t)why;
  if (!send_msg(n->sock, MSG_PAUSE, &kind, 1, now, NET_SEND_MS)) {
    end_unsent(n, now);
    return false;
  }
  n->my_pause.told = now;
  return true;
}

// This PC's game begins to stand still for `why` at `now`: a stop of the
// partner's is counted up to here, and the log says it.
void begin_own_pause(Net* n, int why, uint32_t now) {
  if (n->their_pause.kind) count_their_pause(n, now);
  n->my_pause.from = now;
  printf("online: paused: %s here, player %d waits\n", my_pause_text(why), partner_of(n));
}

}  // namespace

void set_play_status(Net* n, const char* playing) {
  if (!n->status_note.shown) return set_status(n, "%s", playing);
  snprintf(n->status_note.play_status, sizeof n->status_note.play_status, "%s", playing);
  show_note(n);
}

}  // namespace netlink

bool net_next_frame(Net* n, uint16_t local_buttons, uint16_t* p1, uint16_t* p2) {
  if (n->state != NET_PLAYING) return false;
  if (n->my_pause.kind) net_resume(n);
  if (n->is_host && n->listen_sock != NS_INVALID) turn_away_callers(n);
  pump(n);
  if (n->state != NET_PLAYING) return false;
  if (!send_own_input(n, local_buttons)) return false;
  uint32_t at = n->frame % NET_INPUT_RING;
  uint32_t now = ns_ticks();
  if (!n->is_host) end_lines_minute(n, now);  // the host's minute ends with its callers'
  bool ready = n->have_remote[at];
  count_pace(n, now, !ready);
  if (n->is_host && !judge_account(n, now)) return false;
  if (!judge_partner(n, now, !ready)) return false;
  if (!ready) {
    show_wait(n, now);
    return false;
  }
  play_frame(n, at, now, p1, p2);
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
  // While this PC's own game stands still, the partner holds nothing up: the
  // pace is counted up to the stop, and afresh once the game goes on.
  if (!n->my_pause.kind) count_pace(n, now, n->meter.waits);
  if (n->is_host) account_partner(n, now);
  if (!tell_own_pause(n, why, now)) return;
  if (!n->my_pause.kind) begin_own_pause(n, why, now);
  n->my_pause.kind = why;
  if (n->is_host && n->listen_sock != NS_INVALID) turn_away_callers(n);
  pump(n);
  if (n->state != NET_PLAYING) return;
  note(n, "paused: %s here, player %d waits", my_pause_text(why), partner_of(n));
}

void net_resume(Net* n) {
  if (!n->my_pause.kind) return;
  n->my_pause.kind = 0;
  if (n->state != NET_PLAYING) return;
  uint8_t kind = NET_PAUSE_NONE;
  uint32_t now = ns_ticks();
  if (!send_msg(n->sock, MSG_PAUSE, &kind, 1, now, NET_SEND_MS)) {
    end_unsent(n, now);
    return;
  }
  printf("online: the game goes on after %u s\n", (unsigned)((now - n->my_pause.from) / 1000));
  unnote(n);
  n->pace.waiting = false;
  count_afresh(n);
  n->their_pause.at = ns_ticks();
}

void net_after_frame(Net* n, Snes* snes) {
  if (n->state != NET_PLAYING || n->frame == 0) return;
  uint32_t f = n->frame - 1;
  if (f % NET_HASH_FRAMES == 0) {
    uint32_t h = net_ram_hash(snes);
    uint32_t slot = f / NET_HASH_FRAMES % NET_HASH_RING;
    n->my_hash_frame[slot] = f;
    n->my_hash[slot] = h;
    uint8_t msg[NET_HASH_LEN];
    wr32(msg, f);
    wr32(msg + 4, h);
    // A send that fails or runs out of time may have left part of the
    // message on the stream: the link cannot go on.
    if (!send_to_partner(n, MSG_HASH, msg, sizeof msg)) return;
  }
  for (uint32_t i = 0; i < NET_HASH_RING; i++) {
    if (n->my_hash_frame[i] == kNoFrame || n->my_hash_frame[i] != n->their_hash_frame[i]) continue;
    uint32_t hf = n->my_hash_frame[i];
    if (n->my_hash[i] != n->their_hash[i]) {
      n->desyncs++;
      printf("online: DESYNC at frame %u (game RAM differs between the two PCs)\n", hf);
      set_status(n, "online - DESYNC at frame %u", hf);
    }
    n->hash_frame = hf;
    n->my_hash_frame[i] = n->their_hash_frame[i] = kNoFrame;
  }
}

void net_close(Net* n) {
  // A record that never left NET_OFF holds no socket (it may be all zero
  // bytes, so its socket fields are not trusted).
  if (n->state != NET_OFF) {
    if (n->sock != NS_INVALID && n->state == NET_PLAYING) {
      uint32_t now = ns_ticks();
      count_link_end(n, now);
      // The goodbye, then the partner's last bytes are read until it closes:
      // closing with unread bytes would reset the connection and the
      // partner might never read the goodbye.
      send_msg(n->sock, MSG_BYE, nullptr, 0, now, NET_BYE_MS);
      close_after_goodbye(&n->sock);
    }
    ns_close(&n->sock);
    if (n->is_host || n->log.partners.left_out) end_lines_minute(n, ns_ticks(), true);
    // A caller being sent the game is reset: a goodbye, or the end of the
    // connection, would reach it only behind what the system still holds
    // of the game, seconds later on a slow link. Reset, it calls again at
    // once and finds the host gone.
    for (NetCaller& c : n->handshake.callers)
      if (c.phase == CALLER_HELLO) ns_close(&c.sock);
      else ns_close_at_once(&c.sock);
    for (NsSocket& c : n->closing.sock) ns_close(&c);
    free(n->handshake.pend_tx);
    ns_close(&n->listen_sock);
  }
  n->state = NET_OFF;
  n->sock = NS_INVALID;
  for (NetCaller& c : n->handshake.callers) {
    c.sock = NS_INVALID;
    c.len = 0;
    c.phase = CALLER_HELLO;
  }
  for (NsSocket& c : n->closing.sock) c = NS_INVALID;
  n->handshake.pend_tx = nullptr;
  n->handshake.pend_tx_len = 0;
  n->listen_sock = NS_INVALID;
  n->rx_len = 0;
  forget_stops(n);
  lan_announce_stop();
}
