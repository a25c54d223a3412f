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
// A link silent both ways (BYE_LINK_SILENT) as both PCs say it: what the
// link did, and the advice that helps.
extern const char* const kSilentLink;
extern const char* const kSilentAdvice;
// What a goodbye about the receiver's last game with the host carries
// behind the wait (BYE_LEFT_EARLY, BYE_ENDED_EARLY, BYE_ACCOUNT after a
// link too slow, BYE_LINK_TOO_SLOW; a busy host's BYE_BUSY carries the
// seconds its partner has played as `played_s`): bye_game_extra writes it,
// bye_game_read reads it.
struct ByeGame {
  bool told_played = false;  // the goodbye carried `played_s`
  uint32_t played_s = 0;  // seconds that game was played
  int ended = -1;  // the goodbye that game ended with (the host's, or by_you, the receiver's own); -1: not carried
  int helps = -1;  // the input delay that keeps full speed on that link, 0: none; -1: not carried
  bool by_you = false;  // the receiver ended that game itself (as too slow), not the host
};
// What a BYE_TURN carries behind the wait: the host's reckoning of the
// whole wait when it tells it in parts, and why the caller waits other than
// for callers told before it (bye_turn_extra, bye_turn_read).
struct ByeTurn {
  uint32_t whole_s = 0;  // seconds of the whole wait; 0: told whole; kBeyondReckoning: beyond the host's reckoning
  uint8_t reason = 0;  // 0, kForPromise, kCalledEarly, kSendingOther or kToldLater
};
// What a BYE_HELD for room the receiver's own link needs carries behind the
// wait (bye_room_extra, bye_room_read); an older host's BYE_HELD carries
// none of it.
struct ByeRoom {
  bool told = false;  // the goodbye carried both numbers
  uint32_t need_tenths = 0;  // tenths of a second of the callers' allowance the link needs
  uint32_t kbit = 0;  // the rate the link took the game at lately (kbit/s)
};
// What a BYE_SEND_TOO_SLOW carries behind the wait (bye_send_extra,
// bye_send_read).
struct ByeSend {
  uint32_t need_kbit = 0;  // the upstream the host needs to send the game in time; 0: not told
  bool rated = false;  // the goodbye carried `went_kbit`
  uint32_t went_kbit = 0;  // the rate of the game's bytes that went lately (0: none, the link stalled)
  // With no rate that went: the link did not stall, the side the game was
  // sent to took no more (nothing lost or in flight). An earlier host never
  // says it.
  bool took_no_more = false;
};
// What a goodbye says: its reason, the seconds it asks to wait, and what
// it carries behind them, read into the type of its reason (the others
// stay as they are made).
struct ByeSaid {
  int why = BYE_QUIT;  // BYE_...
  uint32_t wait = 0;  // seconds; 0: none
  ByeGame game;
  ByeTurn turn;
  ByeRoom room;
  ByeSend send;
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
// The host ended the connection without a word after the game came, before
// it took this PC as its partner: it cut this PC for a reason it tells when
// called again (a goodbye would read as game), or it stopped. The program
// calls it again at once, by itself (net_join_again), to learn which.
void join_asks_why(Net* n);
// What a BYE_SEND_TOO_SLOW says, without the wait: of this PC's own link,
// with what came of its game the host cut (`came`, ": 78 of 266 KB came in
// 5.0 s (about 128 kbit/s on average)"), or, with `came` null, of the link
// of a PC at this PC's address, which the host keeps that wait for (this
// one on an earlier call, or another behind the same router: "the link of
// a PC at this address was too slow to send the game: ..."); then the rate
// that went lately and the rate the host needs, that the link stalled
// (with `came` null, said of the link between the PCs, as the stall may be
// either end's), or that the side it was sent to took no more.
void send_slow_text(const ByeSend& s, const char* came, char* out, size_t size);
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
// Reads those bytes (`len` of them, as many as came) into `g`; `why` and
// `wait_s` (the goodbye's) tell whether the top bit of the end's byte says
// by_you; what did not come stays as it was.
void bye_game_read(const uint8_t* p, uint32_t len, int why, uint32_t wait_s, ByeGame* g);
// What a BYE_TURN carries behind the wait, written into `out` (kByeExtraMax
// bytes at most), its length in bytes: the reckoning of the whole wait
// (uint16; 0: told whole), when there is one or a reason follows, then the
// reason's byte, when there is one. An earlier copy reads the wait only.
int bye_turn_extra(uint8_t* out, const ByeTurn& t);
void bye_turn_read(const uint8_t* p, uint32_t len, ByeTurn* t);
// What a BYE_HELD for room of the receiver's own link carries: the tenths
// of a second it needs and its rate lately (uint16 each, at most 65535).
int bye_room_extra(uint8_t* out, uint32_t need_tenths, uint32_t kbit);
void bye_room_read(const uint8_t* p, uint32_t len, ByeRoom* r);
// What a BYE_SEND_TOO_SLOW carries: the rate the game needs and the rate
// that went lately (kbit/s, uint16 each, at most 65535), then, when the
// side the game was sent to took no more (`took_no_more`), a byte 1. An
// earlier copy reads the two numbers only, and says a stall.
int bye_send_extra(uint8_t* out, uint32_t need_kbit, uint32_t went_kbit, bool took_no_more = false);
void bye_send_read(const uint8_t* p, uint32_t len, ByeSend* s);
// Whether the goodbye tells a wait for this PC's turn in parts (BYE_TURN
// carrying, behind the seconds, the host's reckoning of the whole wait):
// the host lets this PC in at the told time or later, and tells it the
// rest when it calls again then.
bool bye_in_parts(const ByeSaid& b);
constexpr uint32_t kBeyondReckoning = 65535;
// A BYE_TURN to a caller sent away because serving it would spend room
// promised to another carries, behind the reckoning (0: the wait is told
// whole), this byte (ByeTurn's `reason`): the guest says that, not that
// callers told before it come first. An earlier copy says the latter.
constexpr uint8_t kForPromise = 1;
bool bye_for_promise(const ByeSaid& b);
// In that place, this byte says the caller called before the time it was
// told, and only that time holds it: the guest says so. An earlier copy
// says that callers told before it come first.
constexpr uint8_t kCalledEarly = 2;
bool bye_called_early(const ByeSaid& b);
// In that place, this byte says the host is sending the game to another
// caller, which its upstream carries one at a time: the guest says so and
// calls again at the wait. An earlier copy says that callers told before it
// come first.
constexpr uint8_t kSendingOther = 3;
bool bye_sending_other(const ByeSaid& b);
// In that place, this byte says the caller came at the time it was told,
// and another PC at its address was given a later time for the address's
// turn since, which holds it: the guest says so. An earlier copy says that
// callers told before it come first.
constexpr uint8_t kToldLater = 4;
bool bye_told_later(const ByeSaid& b);
// The seconds a goodbye's payload (`len` bytes) asks to wait; 0: none.
uint32_t bye_asked_secs(const uint8_t* p, uint32_t len);

}  // namespace netlink
