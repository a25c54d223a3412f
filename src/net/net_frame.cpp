// The online link's framing: whole messages sent and received within a time
// limit, the connections this PC is done with, and the goodbye texts.
//
// A connection this PC is done with is shut for sending and read until the
// peer closes it (for a bounded time): closing with unread bytes would reset
// the connection, and the peer would lose the last message (the goodbye).
#include <cstdio>
#include <cstring>

#include "net_internal.h"

namespace netlink {
namespace {

// A message whose payload is at most this long leaves with its header in one
// piece (send_msg).
constexpr uint32_t kSmallPayload = 16;
// A wait for room in a socket or for its bytes looks whether the limit has
// passed, or the program is ending, at least this often (ms).
constexpr uint32_t kLookMs = 20;
// A finished connection is read in pieces of this many bytes, at most this
// many pieces in a pass (drain_closing).
constexpr int kDrainPiece = 1024;
constexpr int kDrainPieces = 64;
// A goodbye's wait is one byte, the seconds; from this many seconds on it is
// this byte and then the seconds as uint16 (bye_message).
constexpr uint32_t kLongWait = 255;
// A goodbye about a game that the receiver ended itself says so: in the byte
// behind the game's four, or in the top bit of the byte of its end
// (bye_game_extra).
constexpr uint8_t kByReceiver = 1;
constexpr uint8_t kEndedByReceiver = 0x80;

// The seconds a goodbye says for a wait of `wait_ms`, at most 65535.
uint32_t wait_secs(uint32_t wait_ms) {
  uint32_t secs = secs_up(wait_ms);
  return secs > UINT16_MAX ? UINT16_MAX : secs;
}

}  // namespace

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

// Without it a connection still works; its short messages may only leave a
// little later, so what the call returns is not looked at.
void set_mode(NsSocket s) { ns_set_nodelay(s); }

// Time left of a limit that began at `start`, 0 when it has passed.
uint32_t left(uint32_t start, uint32_t limit_ms) {
  uint32_t spent = ns_ticks() - start;
  return spent >= limit_ms ? 0 : limit_ms - spent;
}

bool quitting() { return ::net_quitting && ::net_quitting(); }

// Sends every byte, waiting for room in the socket while the limit that began
// at `start` lasts.
bool send_all(NsSocket s, const uint8_t* data, int len, uint32_t start, uint32_t limit_ms) {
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
    if (ns_wait(s, true, rest < kLookMs ? (int)rest : (int)kLookMs) < 0) return false;
  }
  return true;
}

// Receives exactly len bytes within the limit that began at `start`; with
// `taken`, counts there the bytes received (`came_at`: when the last came).
int recv_all(NsSocket s, uint8_t* data, int len, uint32_t start, uint32_t limit_ms, int* taken, uint32_t* came_at) {
  // After an error condition (a reset that came behind bytes not read yet)
  // the receives go on while they bring bytes; then they say which.
  bool failing = false;
  while (len > 0) {
    int r = ns_recv(s, data, len);
    if (r > 0) {
      data += r;
      len -= r;
      if (taken) *taken += r;
      if (came_at) *came_at = ns_ticks();
      continue;
    }
    if (r == 0) return kClosed;
    if (r != NS_AGAIN || failing) return kFailed;
    uint32_t rest = left(start, limit_ms);
    if (rest == 0) return kTimedOut;
    if (quitting()) return kQuitting;
    failing = ns_wait(s, false, rest < kLookMs ? (int)rest : (int)kLookMs) < 0;
  }
  return 1;
}

// One message, sent whole within the limit that began at `start`.
bool send_msg(NsSocket s, int type, const uint8_t* payload, uint32_t len, uint32_t start, uint32_t limit_ms) {
  uint8_t small[NET_HEADER + kSmallPayload];
  small[0] = (uint8_t)type;
  wr32(small + 1, len);
  if (len <= kSmallPayload) {
    // Header and a short payload leave in one piece.
    if (len) memcpy(small + NET_HEADER, payload, len);
    return send_all(s, small, NET_HEADER + (int)len, start, limit_ms);
  }
  return send_all(s, small, NET_HEADER, start, limit_ms) && send_all(s, payload, (int)len, start, limit_ms);
}

// A connection this PC is done with: its sending side is shut and it is read
// until the peer closes it, for NET_CLOSE_MS at most. When every place is
// taken the one closing longest is closed at once.
void retire(Net* n, NsSocket* s) {
  if (*s == NS_INVALID) return;
  ns_shutdown_send(*s);
  int slot = -1;
  for (int i = 0; i < NET_CLOSING && slot < 0; i++)
    if (n->closing.sock[i] == NS_INVALID) slot = i;
  if (slot < 0) {
    slot = 0;
    uint32_t now = ns_ticks();
    for (int i = 1; i < NET_CLOSING; i++)
      if (now - n->closing.since[i] > now - n->closing.since[slot]) slot = i;
    ns_close(&n->closing.sock[slot]);
  }
  n->closing.sock[slot] = *s;
  n->closing.since[slot] = ns_ticks();
  *s = NS_INVALID;
}

// Reads and drops what arrives on retired connections; closes each once its
// peer has closed, it failed, or its time is up.
void drain_closing(Net* n) {
  uint8_t junk[kDrainPiece];
  uint32_t now = ns_ticks();
  for (int i = 0; i < NET_CLOSING; i++) {
    if (n->closing.sock[i] == NS_INVALID) continue;
    for (int k = 0; k < kDrainPieces; k++) {
      int r = ns_recv(n->closing.sock[i], junk, sizeof junk);
      if (r > 0) continue;
      if (r != NS_AGAIN) ns_close(&n->closing.sock[i]);
      break;
    }
    if (n->closing.sock[i] != NS_INVALID && now - n->closing.since[i] >= NET_CLOSE_MS) ns_close(&n->closing.sock[i]);
  }
}
int partner_of(const Net* n) { return n->is_host ? 2 : 1; }

const char* const kSilentLink = "the link between the PCs carried nothing either way";
const char* const kSilentAdvice = "look at the network (the Wi-Fi, the cables, the router): neither PC is at fault";

// A limit as the texts say it: "2 minutes", or "12 s" when it is no whole
// number of minutes.
const char* limit_text(uint32_t ms, char* out, size_t size) {
  if (ms >= 60000 && ms % 60000 == 0)
    snprintf(out, size, "%u minute%s", (unsigned)(ms / 60000), ms == 60000 ? "" : "s");
  else snprintf(out, size, "%u s", (unsigned)(ms / 1000));
  return out;
}

// The partner's goodbye, as this PC's reason for the end of the link.
bool bye_text(const Net* n, int code, char* out, size_t size, int helps) {
  int p = partner_of(n);
  char lim[32];
  switch (code) {
    case BYE_NO_INPUT:
      snprintf(out, size, "player %d got no input from this PC for %u s", p, (unsigned)(NET_IDLE_MS / 1000));
      break;
    case BYE_LINK_SILENT:
      snprintf(out, size, "%s for %u s - %s", kSilentLink, (unsigned)(NET_IDLE_MS / 1000), kSilentAdvice);
      break;
    case BYE_SILENT_TOO_LONG:
      snprintf(out, size, "%s for over %s in all - %s", kSilentLink, limit_text(net_limits.pause_ms, lim, sizeof lim),
               kSilentAdvice);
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
      if (helps >= NET_MIN_DELAY && helps <= NET_MAX_DELAY) {
        snprintf(out, size,
                 "player %d found the game running below full speed: the link is too slow for an input delay of "
                 "%d frames; an input delay of %d frames (set by the host) keeps full speed",
                 p, n->delay, helps);
        break;
      }
      if (helps == 0) {
        snprintf(out, size,
                 "player %d found the game running below full speed: the link is too slow even for the largest "
                 "input delay (%d frames)",
                 p, NET_MAX_DELAY);
        break;
      }
      // An earlier copy names no delay.
      snprintf(out, size,
               "player %d found the game running below full speed: the link is too slow for an input delay of "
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
    case BYE_COOLING:
      snprintf(out, size, "%s", "a PC at this address was sent the game lately and did not play");
      break;
    case BYE_QUIT: snprintf(out, size, "%s", "partner left"); break;
    case BYE_ACCOUNT: snprintf(out, size, "%s", "a PC at this address held the host's game too long lately"); break;
    case BYE_HOST_STILL: snprintf(out, size, "%s", "the host's game stood still too long lately for other PCs"); break;
    // What follows these is said by refusal_text.
    case BYE_LEFT_EARLY: snprintf(out, size, "%s", "a PC at this address left its last game here too soon"); break;
    case BYE_ENDED_EARLY:
      snprintf(out, size, "%s", "the host ended the last game here of a PC at this address too soon");
      break;
    case BYE_TURN: snprintf(out, size, "%s", "callers told to wait before this PC come first"); break;
    default: snprintf(out, size, "%s", "partner left"); return false;
  }
  return true;
}

namespace {

// A goodbye about the last game with the host of a PC at this PC's address
// (the host keeps its accounts by address: it may have been another PC
// behind the same router), which ended before it counted as play
// (BYE_LEFT_EARLY, BYE_ENDED_EARLY) or which ended as too slow for the
// input delay, told with a spent account (BYE_ACCOUNT): how long it was
// played, who ended it and why.
// "the last game here of a PC at this address ran too slowly: the host
// ended it after 30 s of play", and the input delay that keeps full speed
// when the game says one the program can set, or that none does (`after`:
// " after N s of play", or "").
void slow_game_text(const ByeGame& g, const char* after, char* out, size_t size) {
  int at = snprintf(out, size, "the last game here of a PC at this address ran too slowly: %s ended it%s",
                    g.by_you ? "that PC" : "the host", after);
  size_t rest = at > 0 && (size_t)at < size ? size - (size_t)at : 0;
  if (g.ended != BYE_LINK_TOO_SLOW || !rest) return;
  if (g.helps >= NET_MIN_DELAY && g.helps <= NET_MAX_DELAY)
    snprintf(out + at, rest, "; an input delay of %d frames (set by the host) keeps full speed", g.helps);
  else if (!g.helps)
    snprintf(out + at, rest, "; the link is too slow even for the largest input delay (%d frames)", NET_MAX_DELAY);
}

bool ended_slow(const ByeGame& g) {
  return g.ended == BYE_TOO_SLOW || g.ended == BYE_HALF_SPEED || g.ended == BYE_LINK_TOO_SLOW;
}

// The partner's reason for the end of a link (bye_text), said of the PC
// that played that game: "this PC" in it becomes "that PC".
void of_that_pc(char* why) {
  for (char* at = strstr(why, "this PC"); at; at = strstr(at + 4, "this PC")) memcpy(at, "that", 4);
}

void short_game_text(const Net* n, const ByeSaid& b, char* out, size_t size) {
  char lim[32], cool[32], why[192], after[48] = "";
  // A goodbye cut short says no seconds and no delay; a delay the program
  // cannot set is no advice.
  if (b.game.told_played) snprintf(after, sizeof after, " after %u s of play", (unsigned)b.game.played_s);
  const char* when = b.game.told_played ? after : " too soon";
  if (b.why == BYE_LEFT_EARLY) {
    snprintf(out, size, "a PC at this address left its last game here%s (a PC that leaves within %s waits %s)", when,
             limit_text(net_played_frames / 60 * 1000, lim, sizeof lim), limit_text(NET_COOL_MS, cool, sizeof cool));
  } else if (ended_slow(b.game)) {
    slow_game_text(b.game, after, out, size);
  } else if (b.game.by_you) {
    // The reasons are said as the partner that ends a link sees them.
    snprintf(out, size, "a PC at this address ended its last game here%s", when);
  } else if (b.game.ended >= 0 && bye_text(n, b.game.ended, why, sizeof why)) {
    of_that_pc(why);
    snprintf(out, size, "the host ended the last game here of a PC at this address%s: %s", after, why);
  } else {
    snprintf(out, size, "the host ended the last game here of a PC at this address%s", when);
  }
}

// A busy host's goodbye: another player joined first (`after_state`), or
// the host plays with a partner, for as long as the goodbye says when it
// says it (in seconds under 2 minutes, else in whole minutes).
void busy_text(const ByeSaid& b, bool after_state, char* out, size_t size) {
  char lim[32];
  if (after_state) snprintf(out, size, "%s", "another player joined first");
  else if (b.game.told_played && b.game.played_s > 0)
    snprintf(out, size, "the host is already playing with a partner (for %s so far)",
             limit_text(b.game.played_s < 120 ? b.game.played_s * 1000 : b.game.played_s / 60 * 60000, lim,
                        sizeof lim));
  else snprintf(out, size, "%s", "the host is already playing with a partner");
}

}  // namespace

namespace {

// A BYE_SEND_TOO_SLOW with no rate that went, as send_slow_text says it:
// the side the game was sent to took no more, said of it; else the link
// stalled. Of a game sent to another call from this address, which end
// stalled the host cannot tell (its own upstream may be the one): the words
// blame neither, and say what helps.
void send_stall_text(const ByeSend& s, const char* came, char* out, size_t size) {
  if (s.took_no_more)
    snprintf(out, size, "%s took no more of the game%s, with nothing lost on the way, and the host gave up on it",
             came ? "this PC's side" : "a PC at this address", came ? came : " it was sent");
  else if (came) snprintf(out, size, "the link stalled while the game came%s, and the host gave up on it", came);
  else
    snprintf(out, size, "%s",
             "the link between the PCs stalled while the host sent the game to a PC at this address, and the host "
             "gave up on it (a steadier network, or a freer upstream at the host, helps)");
}

}  // namespace

void send_slow_text(const ByeSend& s, const char* came, char* out, size_t size) {
  if (s.rated && !s.went_kbit) return send_stall_text(s, came, out, size);
  const char* link = came ? "the link" : "the link of a PC at this address";
  if (!came) came = "";
  char lately[64] = "", needs[96] = "";
  if (s.rated)
    snprintf(lately, sizeof lately, "%sabout %u kbit/s of it came lately", came[0] ? ", " : ": ", (unsigned)s.went_kbit);
  if (s.need_kbit)
    snprintf(needs, sizeof needs, "%s the host needs about %u kbit/s upstream to send it in time",
             came[0] || lately[0] ? ", and" : ":", (unsigned)s.need_kbit);
  snprintf(out, size, "%s %s too slow to send the game%s%s%s", link, came[0] ? "is" : "was", came, lately, needs);
}

namespace {

// The words of a host's goodbye whose reason, or the byte that marks its
// wait in the line, alone says it all (`after_state`: once the game had
// come); null for any other.
const char* plain_refusal(const ByeSaid& b, bool after_state) {
  if (b.why == BYE_BROKEN) return "the host could not read what this PC sent";
  if (b.why == BYE_QUIT)
    return after_state ? "the host ended the connection" : "the host ended the connection before it sent the game";
  if (bye_for_promise(b)) return "the room the host gives callers is promised to another caller told to wait";
  if (bye_called_early(b)) return "a PC at this address called before its turn's time";
  if (bye_told_later(b)) return "another PC at this address was given a later time for its turn";
  if (bye_sending_other(b)) return "the host is sending the game to another caller";
  return nullptr;
}

// Why a host sent this PC away, as its line says it, without the wait.
void refusal_reason(const Net* n, const ByeSaid& b, bool after_state, char* text, size_t size) {
  int why = b.why;
  if (why == BYE_BUSY) busy_text(b, after_state, text, size);
  else if (const char* plain = plain_refusal(b, after_state)) snprintf(text, size, "%s", plain);
  else if (why == BYE_LATE && after_state)
    // The whole game came before the goodbye: this PC had it, and what the
    // host waited for was its start.
    snprintf(text, size, "the host gave up: this PC had the game but did not start playing within %u s",
             (unsigned)(NET_SERVE_MS / 1000));
  else if (why == BYE_LEFT_EARLY || why == BYE_ENDED_EARLY || (why == BYE_ACCOUNT && b.game.ended == BYE_LINK_TOO_SLOW))
    short_game_text(n, b, text, size);
  else if (why == BYE_SEND_TOO_SLOW) send_slow_text(b.send, nullptr, text, size);
  else if (!bye_text(n, why, text, size))
    snprintf(text, size, "%s", "the host gave no reason this version knows");
}

}  // namespace

// A host's goodbye to this PC as a caller, as the guest's line says it.
void refusal_text(const Net* n, const ByeSaid& b, bool after_state, char* out, size_t size) {
  char text[256];
  refusal_reason(n, b, after_state, text, sizeof text);
  size_t at = strlen(text);
  if (bye_in_parts(b) && b.turn.whole_s == kBeyondReckoning)
    snprintf(text + at, sizeof text - at, "%s", ", for longer than the host reckons");
  else if (bye_in_parts(b))
    snprintf(text + at, sizeof text - at, ", about %u s in all by the host's reckoning", (unsigned)b.turn.whole_s);
  char wait[96];
  wait_text(b.wait, wait, sizeof wait);
  if (after_state) snprintf(out, size, "the host stopped before the game started: %s%s", text, wait);
  else snprintf(out, size, "%s%s", text, wait);
}

const char* wait_text(uint32_t secs, char* out, size_t size) {
  const uint32_t longest = secs_up(NET_LONGEST_WAIT_MS);
  if (secs == 0) snprintf(out, size, "%s", "");
  else if (secs <= longest) snprintf(out, size, " - try again in %u s", (unsigned)secs);
  else snprintf(out, size, " - try again in %u s (the host asked for %u s)", (unsigned)longest, (unsigned)secs);
  return out;
}

int bye_message(uint8_t* out, int why, uint32_t wait_ms, const uint8_t* extra, int extra_len) {
  uint32_t secs = wait_secs(wait_ms);
  int room = kByePayloadMax - 1 - (secs >= kLongWait ? 3 : 1);
  if (extra_len > room) extra_len = room;
  out[0] = MSG_BYE;
  out[NET_HEADER] = (uint8_t)why;
  uint32_t len = 1;
  // A wait always comes before what follows it, even none.
  if (secs || extra_len > 0) out[NET_HEADER + len++] = (uint8_t)(secs >= kLongWait ? kLongWait : secs);
  // A copy that knows one byte only reads the 255 and waits at least that.
  // The byte 255 always has the seconds behind it, so that what follows a
  // wait is never read as one.
  if (secs >= kLongWait) {
    out[NET_HEADER + len++] = (uint8_t)secs;
    out[NET_HEADER + len++] = (uint8_t)(secs >> 8);
  }
  for (int k = 0; k < extra_len; k++) out[NET_HEADER + len++] = extra[k];
  wr32(out + 1, len);
  return NET_HEADER + (int)len;
}

int bye_game_extra(uint8_t* out, int why, uint32_t wait_ms, uint32_t played, int ended, int helps, bool by_receiver) {
  uint32_t s = played > UINT16_MAX ? UINT16_MAX : played;
  out[0] = (uint8_t)s;
  out[1] = (uint8_t)(s >> 8);
  if (why == BYE_LEFT_EARLY) return 2;
  out[2] = (uint8_t)(ended < 0 ? 0 : ended);
  out[3] = (uint8_t)(helps < 0 ? 0 : helps);
  if (!by_receiver) return 4;
  if (wait_secs(wait_ms) < kLongWait) {
    out[4] = kByReceiver;
    return 5;
  }
  out[2] |= kEndedByReceiver;
  return 4;
}

void bye_game_read(const uint8_t* p, uint32_t len, int why, uint32_t wait_s, ByeGame* g) {
  g->told_played = len >= 2;
  if (len >= 2) g->played_s = rd16(p);
  if (len >= 3) g->ended = p[2];
  if (len >= 4) g->helps = p[3];
  if (len >= 5) g->by_you = p[4] == kByReceiver;
  // Behind a long wait, where bye_game_extra puts it, the end's byte (a
  // reason, under 128) may say it in its top bit.
  bool about_game = why == BYE_ENDED_EARLY || why == BYE_ACCOUNT;
  if (len >= 3 && about_game && wait_s >= kLongWait && (p[2] & kEndedByReceiver)) {
    g->ended = p[2] & ~kEndedByReceiver;
    g->by_you = true;
  }
}

namespace {

// Two numbers as a goodbye carries them behind its wait (uint16 each, least
// significant byte first, at most 65535); its length in bytes.
int two_numbers(uint8_t* out, uint32_t a, uint32_t b) {
  a = a > UINT16_MAX ? UINT16_MAX : a;
  b = b > UINT16_MAX ? UINT16_MAX : b;
  out[0] = (uint8_t)a;
  out[1] = (uint8_t)(a >> 8);
  out[2] = (uint8_t)b;
  out[3] = (uint8_t)(b >> 8);
  return 4;
}

// Reads those numbers (`len` bytes as came): true when both came.
bool read_two_numbers(const uint8_t* p, uint32_t len, uint32_t* a, uint32_t* b) {
  if (len < 4) return false;
  *a = rd16(p);
  *b = rd16(p + 2);
  return true;
}

}  // namespace

int bye_turn_extra(uint8_t* out, const ByeTurn& t) {
  if (!t.whole_s && !t.reason) return 0;
  out[0] = (uint8_t)t.whole_s;
  out[1] = (uint8_t)(t.whole_s >> 8);
  if (!t.reason) return 2;
  out[2] = t.reason;
  return 3;
}

void bye_turn_read(const uint8_t* p, uint32_t len, ByeTurn* t) {
  if (len >= 2) t->whole_s = rd16(p);
  if (len >= 3) t->reason = p[2];
}

int bye_room_extra(uint8_t* out, uint32_t need_tenths, uint32_t kbit) { return two_numbers(out, need_tenths, kbit); }

void bye_room_read(const uint8_t* p, uint32_t len, ByeRoom* r) {
  r->told = read_two_numbers(p, len, &r->need_tenths, &r->kbit);
}

int bye_send_extra(uint8_t* out, uint32_t need_kbit, uint32_t went_kbit, bool took_no_more) {
  int len = two_numbers(out, need_kbit, went_kbit);
  if (took_no_more) out[len++] = 1;
  return len;
}

void bye_send_read(const uint8_t* p, uint32_t len, ByeSend* s) {
  if (len >= 2) s->need_kbit = rd16(p);
  s->rated = read_two_numbers(p, len, &s->need_kbit, &s->went_kbit);
  s->took_no_more = len >= 5 && p[4] == 1;
}

bool bye_in_parts(const ByeSaid& b) { return b.why == BYE_TURN && b.turn.whole_s > b.wait; }

bool bye_for_promise(const ByeSaid& b) { return b.why == BYE_TURN && b.turn.reason == kForPromise; }

bool bye_called_early(const ByeSaid& b) { return b.why == BYE_TURN && b.turn.reason == kCalledEarly; }

bool bye_sending_other(const ByeSaid& b) { return b.why == BYE_TURN && b.turn.reason == kSendingOther; }

bool bye_told_later(const ByeSaid& b) { return b.why == BYE_TURN && b.turn.reason == kToldLater; }

uint32_t bye_asked_secs(const uint8_t* p, uint32_t len) {
  if (len >= 4 && p[1] == kLongWait) return (uint32_t)p[2] | (uint32_t)p[3] << 8;
  return len >= 2 ? p[1] : 0;
}

ByeSaid bye_read(const uint8_t* p, uint32_t len) {
  ByeSaid b;
  b.why = len >= 1 ? (int)p[0] : (int)BYE_QUIT;
  b.wait = bye_asked_secs(p, len);
  uint32_t at = len < 2 ? len : (p[1] == kLongWait && len >= 4) ? 4 : 2;
  const uint8_t* extra = p + at;
  uint32_t n = len - at;
  switch (b.why) {
    case BYE_LEFT_EARLY:
    case BYE_ENDED_EARLY:
    case BYE_ACCOUNT:
    case BYE_LINK_TOO_SLOW:
    // A busy host's: the seconds its partner has played, as a game's.
    case BYE_BUSY: bye_game_read(extra, n, b.why, b.wait, &b.game); break;
    case BYE_TURN: bye_turn_read(extra, n, &b.turn); break;
    case BYE_HELD: bye_room_read(extra, n, &b.room); break;
    case BYE_SEND_TOO_SLOW: bye_send_read(extra, n, &b.send); break;
    default: break;
  }
  return b;
}

}  // namespace netlink
