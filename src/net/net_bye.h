// The goodbye (net_frame.cpp): the bytes of a BYE message, the one writer
// and the one reader of them, and what this PC says of a goodbye it got. The
// link's own files have it through net_internal.h; the tests of the
// goodbye's bytes and words include it themselves. In the namespace
// netlink, as the link's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay.h"

namespace netlink {

// The partner's goodbye, as this PC's reason for the end of the link; false
// when this version does not know the code.
// `helps`: for BYE_LINK_TOO_SLOW, the input delay the partner named (0: no
// delay the host can set keeps full speed; less: none named, as by an
// earlier copy).
bool bye_text(const Net* n, int code, char* out, size_t size, int helps = -1);
// What a goodbye says: its reason, the seconds it asks to wait, and what
// a goodbye about a game carries behind them (BYE_LEFT_EARLY,
// BYE_ENDED_EARLY, BYE_ACCOUNT after a link too slow, BYE_LINK_TOO_SLOW).
struct ByeSaid {
  int why;  // BYE_...
  uint32_t wait;  // seconds; 0: none
  uint32_t played;  // seconds the receiver's last game with the host was played
  int ended;  // the goodbye that game ended with (the host's, or by_you, the receiver's own)
  int helps;  // the input delay that keeps full speed on that link, 0: none; -1: not carried
  bool told_played;  // the goodbye carried `played`
  bool by_you = false;  // the receiver ended that game itself (as too slow), not the host
};
// A goodbye's payload (`len` bytes) read; an empty one is BYE_QUIT.
ByeSaid bye_read(const uint8_t* p, uint32_t len);
// A host's goodbye to this PC as a caller, as the guest's line says it:
// before the game came, or (`after_state`) once it had come and before the
// host took this PC as its partner.
void refusal_text(const Net* n, const ByeSaid& bye, bool after_state, char* out, size_t size);
// A guest sent away with `bye` (`after_state`: after the game had come):
// the wait the host asked and why go to the join's turn, so that the
// program calls again by itself then (net_join_again, net_join_waiting).
void join_told(Net* n, ByeSaid bye, bool after_state);
// " - try again in N s" for the seconds a host asked this PC to wait: at
// most NET_LONGEST_WAIT_MS as the seconds, and what the host asked beyond
// that said as its word.
const char* wait_text(uint32_t secs, char* out, size_t size);
// The most bytes of a goodbye's payload: what every copy of the program
// reads (an earlier one takes a longer goodbye for one without a reason).
constexpr int kByePayloadMax = 8;
// The most bytes a goodbye carries behind its wait (see bye_message): behind
// a wait of one byte; behind one of three, a byte less.
constexpr int kByeExtraMax = 5;
static_assert(1 + 1 + kByeExtraMax <= kByePayloadMax && 1 + 3 + kByeExtraMax - 1 <= kByePayloadMax,
              "a goodbye that every copy reads");
// The most bytes bye_message writes: the header, the reason, the wait (one
// byte, or three from 255 s on) and what follows it.
constexpr int kByeMax = NET_HEADER + kByePayloadMax;
// A BYE message with the reason `why` and, when the receiver must wait, the
// seconds until it is served again, then `extra_len` bytes of `extra` (as
// many as fit kByePayloadMax); its length in bytes.
int bye_message(uint8_t* out, int why, uint32_t wait_ms, const uint8_t* extra = nullptr, int extra_len = 0);
// What a goodbye about a game, with the wait `wait_ms`, carries behind the
// wait, written into `out` (kByeExtraMax bytes at most), its length in
// bytes: the seconds the game was played (uint16, at most 65535); for
// every reason but BYE_LEFT_EARLY (`why`) then the goodbye it ended with
// (`ended`; 0: the partner left) and the input delay that keeps full speed
// on its link (0: none); and, when the receiver ended that game itself
// (`by_receiver`, as too slow), a byte that says so. An earlier copy reads
// the first four bytes only, so it reads what it always read. Behind a wait
// of three bytes that byte would take the goodbye past kByePayloadMax: the
// byte of the goodbye it ended with says it instead, in its top bit (an
// earlier copy then knows no such end and names none). The one writer of
// these bytes; bye_game_read the one reader.
int bye_game_extra(uint8_t* out, int why, uint32_t wait_ms, uint32_t played, int ended, int helps,
                   bool by_receiver = false);
// Reads those bytes (`len` of them, as many as came) into b's played,
// told_played, ended, helps and by_you (b's `why` and `wait` tell whether
// the top bit of the end's byte says by_you); what did not come stays as it
// was.
void bye_game_read(const uint8_t* p, uint32_t len, ByeSaid* b);
// Whether the goodbye tells a wait for this PC's turn in parts (BYE_TURN
// carrying, behind the seconds, the host's reckoning of the whole wait, in
// seconds, as `played`; kBeyondReckoning: longer than it reckons): the
// host lets this PC in at the told time or later, and tells it the rest
// when it calls again then. An earlier copy reads the wait only.
bool bye_in_parts(const ByeSaid& b);
constexpr uint32_t kBeyondReckoning = 65535;
// A BYE_TURN to a caller sent away because serving it would spend room
// promised to another carries, behind the reckoning (0: the wait is told
// whole), this byte (read as `ended`): the guest says that, not that
// callers told before it come first. An earlier copy says the latter.
constexpr uint8_t kForPromise = 1;
bool bye_for_promise(const ByeSaid& b);
// In that place, this byte says the caller called before the time it was
// told, and only that time holds it: the guest says so. An earlier copy
// says that callers told before it come first.
constexpr uint8_t kCalledEarly = 2;
bool bye_called_early(const ByeSaid& b);
// The seconds a goodbye's payload (`len` bytes) asks to wait; 0: none.
uint32_t bye_wait(const uint8_t* p, uint32_t len);

}  // namespace netlink
