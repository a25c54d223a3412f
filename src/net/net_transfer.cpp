// The game sent to the callers: the snapshot of the host's machine, the
// state and the receipt behind it handed to each caller's socket a piece at
// a time, where a goodbye still fits, and the caller's receipt and first
// input read back.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_host.h"
#include "snes.h"

namespace netlink {

// Forgets the snapshot the callers were being sent.
void drop_state(Net* n) {
  count_hold(n, ns_ticks());
  free(n->handshake.pend_tx);
  n->handshake.pend_tx = nullptr;
  n->handshake.pend_tx_len = 0;
}

void idle_status(Net* n, uint32_t now) {
  if (n->join_note_until && (int32_t)(now - n->join_note_until) >= 0) n->join_note_until = 0;
  char calls[48] = "";
  uint32_t calls_in = n->join_note_calls_at - now;
  if (n->join_note_calls_at && (int32_t)calls_in > 0)
    snprintf(calls, sizeof calls, ", and it calls again in %u s", (unsigned)secs_up(calls_in));
  if (n->join_note_until)
    set_status(n, "%s - %s%s", n->wait_status, n->join_note, calls);
  else set_status(n, "%s", n->wait_status);
}

void note_failed_join(Net* n, uint32_t now, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(n->join_note, sizeof n->join_note, fmt, ap);
  va_end(ap);
  n->join_note_until = now + kJoinNoteMs ? now + kJoinNoteMs : 1;
  n->join_note_calls_at = 0;
}

// Whether what was sent to caller c ends between two messages, where a BYE
// may follow: not inside the state or its receipt.
bool between_messages(const Net* n, const NetCaller& c) {
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  return c.phase == CALLER_HELLO || c.tx_at == 0 || c.tx_at == n->handshake.pend_tx_len || c.tx_at == total;
}

// A caller cut while the receipt behind the state goes out gets the rest of
// it when its socket takes it now (a few bytes), so that a goodbye can follow
// and tell it why.
void finish_receipt(const Net* n, NetCaller& c) {
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  if (c.phase != CALLER_STATE || c.tx_at <= n->handshake.pend_tx_len || c.tx_at >= total) return;
  int r = ns_send(c.sock, c.receipt + (c.tx_at - n->handshake.pend_tx_len), total - c.tx_at);
  if (r > 0) c.tx_at += r;
}

// What caller c's side has not yet acknowledged of what its connection
// took, beyond which a goodbye would come late (bytes: half a second at
// 256 kbit/s).
constexpr int kByeBehindBytes = 16384;

// Whether a goodbye to caller c would wait behind more than
// kByeBehindBytes of the game its side has not taken, as far as the system
// tells.
bool goodbye_late(NetCaller& c) {
  if (c.phase == CALLER_HELLO) return false;
  bool known = false;
  int unacked = ns_unacked(c.sock, c.tx_at, &known);
  return known && unacked > kByeBehindBytes;
}

// The snapshot every caller with a valid HELLO is sent: the STATE message
// built whole from the machine as it is now. Null once it is taken, else
// why not.
const char* snapshot(Net* n, Snes* snes) {
  int size = snes_saveState(snes, nullptr);
  int total = NET_HEADER + 1 + size;
  uint8_t* m = (uint8_t*)malloc((size_t)total);
  if (!m) return "out of memory";
  m[0] = MSG_STATE;
  wr32(m + 1, (uint32_t)size + 1);
  m[NET_HEADER] = (uint8_t)n->delay;
  if (snes_saveState(snes, m + NET_HEADER + 1) != size) {
    free(m);
    return "the game's state did not come out whole";
  }
  n->handshake.pend_tx = m;
  n->handshake.pend_tx_len = total;
  return nullptr;
}

// True when the machine is still the one in the snapshot.
bool still_the_snapshot(Net* n, Snes* snes) {
  int size = n->handshake.pend_tx_len - NET_HEADER - 1;
  if (snes_saveState(snes, nullptr) != size) return false;
  uint8_t* now = (uint8_t*)malloc((size_t)size);
  if (!now) return true;  // nothing to compare with; the game was held all along
  // A state that does not come out whole is taken as another machine.
  bool same =
      snes_saveState(snes, now) == size && memcmp(now, n->handshake.pend_tx + NET_HEADER + 1, (size_t)size) == 0;
  free(now);
  return same;
}

// Hands caller i's socket what it takes now of the state and the receipt
// behind it, one piece at most; once the last byte is out the caller's
// receipt and first input are awaited.
void send_state(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  if (!keeps_taking(n, i)) return;
  int total = n->handshake.pend_tx_len + (int)sizeof c.receipt;
  int budget = NET_STATE_PIECE;
  while (budget > 0 && c.tx_at < total) {
    bool state = c.tx_at < n->handshake.pend_tx_len;
    const uint8_t* from = state ? n->handshake.pend_tx + c.tx_at : c.receipt + (c.tx_at - n->handshake.pend_tx_len);
    int want = (state ? n->handshake.pend_tx_len : total) - c.tx_at;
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

namespace {

// What a message after the state is, by its header: the caller's input for
// the first frame, a PAUSE, the receipt it was sent, or none of these.
enum FirstKind { FIRST_BAD, FIRST_INPUT, FIRST_PAUSE, FIRST_RECEIPT };

int first_kind(const uint8_t* rx) {
  int type = rx[0];
  uint32_t len = rd32(rx + 1);
  if (type == MSG_INPUT && len == NET_INPUT_LEN) return FIRST_INPUT;
  if (type == MSG_PAUSE && len == NET_PAUSE_LEN) return FIRST_PAUSE;
  if (type == MSG_RECEIPT && len == NET_RECEIPT_LEN) return FIRST_RECEIPT;
  return FIRST_BAD;
}

// Why caller c is dropped for a message of kind `kind` by its header alone,
// with the goodbye it is told in *bye; nullptr while it may go on.
const char* first_header_fault(const NetCaller& c, int kind, int* bye) {
  *bye = BYE_BROKEN;
  if (kind == FIRST_BAD && c.rx[0] == MSG_BYE) {
    *bye = -1;
    return "it left";
  }
  if (kind == FIRST_BAD) return "it did not start playing";
  if (kind == FIRST_INPUT && !c.has_read) return "it played before it had read the whole game";
  if (kind == FIRST_RECEIPT && c.has_read) return "it did not start playing";
  return nullptr;
}

// Why caller c is dropped for the whole message of kind `kind`: a receipt
// other than the one sent, or a first input for another frame than the
// delay's; nullptr when it holds.
const char* first_payload_fault(const Net* n, const NetCaller& c, int kind) {
  if (kind == FIRST_RECEIPT && memcmp(c.rx + NET_HEADER, c.receipt + NET_HEADER, NET_RECEIPT_LEN) != 0)
    return "its receipt is not the one sent behind the game";
  if (kind == FIRST_INPUT && rd32(c.rx + NET_HEADER) != (uint32_t)n->delay) return "it did not start playing";
  return nullptr;
}

// Judges caller i's message after the state once its header (and, for the
// receipt, its payload) is there: the receipt it was sent, then its input
// for the first frame after the delay; a PAUSE on the way is passed over. 1:
// the caller plays; 0: go on reading; -1 after dropping the caller.
int judge_first(Net* n, int i, int need) {
  NetCaller& c = n->handshake.callers[i];
  int kind = first_kind(c.rx), bye;
  const char* why = first_header_fault(c, kind, &bye);
  if (why) {
    reject(n, i, why, bye, true);
    return -1;
  }
  if (c.len < need) return 0;
  why = first_payload_fault(n, c, kind);
  if (why) {
    reject(n, i, why, BYE_BROKEN, true);
    return -1;
  }
  if (kind == FIRST_INPUT) return 1;
  if (kind == FIRST_RECEIPT) c.has_read = true;
  c.len = 0;
  return 0;
}

}  // namespace

// Reads caller i's messages after the state (see judge_first). 1 once its
// first input is there; 0 while it is not; -1 after dropping the caller.
int take_first_input(Net* n, int i) {
  NetCaller& c = n->handshake.callers[i];
  // At most NET_READ_PIECE bytes a poll: a caller that sends without a break
  // (PAUSE after PAUSE) keeps neither the deadline below, nor the other
  // callers, nor the play loop waiting.
  for (int taken = 0; taken < NET_READ_PIECE;) {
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
      taken += r;
      continue;
    }
    if (r != NS_AGAIN) {
      reject(n, i, r == 0 ? "it closed the connection" : ns_error_text(ns_last_error()), -1, true);
      return -1;
    }
    break;
  }
  return keeps_taking(n, i) ? 0 : -1;
}

namespace {

// Whether a caller other than i takes the game now (caller_takes). One
// that takes nothing uses none of the host's upstream.
bool other_taking(const Net* n, int i, uint32_t now) {
  for (int k = 0; k < NET_CALLERS; k++)
    if (k != i && caller_takes(n, n->handshake.callers[k], now)) return true;
  return false;
}

// Caller i comes while caller `other` is being sent the game: the game goes
// to one caller at a time, as a home upstream sends it in time to one
// (two sharing it would each take it too slowly, the later one nothing at
// all behind the other's queue). It is told that and to call again when
// that transfer is over at the most (the callers' allowance is spent),
// keeping its place; it took nothing, so nothing is charged to it.
void wait_for_other(Net* n, int i, uint32_t now) {
  uint32_t wait = std::max(hold_room(n, now), (uint32_t)1000);
  ByeTurn turn;
  turn.reason = kSendingOther;
  uint8_t extra[kByeExtraMax];
  int len = bye_turn_extra(extra, turn);
  char why[128];
  snprintf(why, sizeof why, "the host is sending the game to another caller; it is told to try again in %u s",
           (unsigned)secs_up(wait));
  reject(n, i, why, BYE_TURN, false, wait, extra, len);
}

}  // namespace

bool begin_sending(Net* n, int i, Snes* snes, uint32_t now) {
  NetCaller& c = n->handshake.callers[i];
  if (other_taking(n, i, now)) {
    wait_for_other(n, i, now);
    return false;
  }
  c.receipt[0] = MSG_RECEIPT;
  wr32(c.receipt + 1, NET_RECEIPT_LEN);
  if (!ns_random(c.receipt + NET_HEADER, NET_RECEIPT_LEN)) {
    reject(n, i, "no random bytes for its receipt");
    return false;
  }
  if (const char* fault = n->handshake.pend_tx ? nullptr : snapshot(n, snes)) {
    reject(n, i, fault);
    return false;
  }
  c.phase = CALLER_STATE;
  c.tx_at = 0;
  c.served = now;
  c.has_read = false;
  c.mark_at[0] = c.mark_at[1] = now;
  c.mark_taken[0] = c.mark_taken[1] = 0;
  c.taken_all = 0;
  c.last_taken = 0;
  c.moved_at = now;
  c.mark_rate = 0;
  c.best_rate = 0;
  c.in_flight = -1;
  c.steady = false;
  turn_served(n, c.ip, now);
  account_served(n, c.ip, now);
  return true;
}

}  // namespace netlink
