// What the host's files share, beside what the whole link shares
// (net_internal.h): the host's handshake is in parts by concern, and each
// part's state has one owner.
//   net_host.cpp      listening, the poll, the accept, the HELLO, and the
//                     ends of a caller's handshake (reject, turn_away)
//   net_gate.cpp      the gate a caller passes before it is sent the game:
//                     the account, the waiting addresses, the callers'
//                     allowance, the turns and the promises of room
//   net_cool.cpp      the addresses that wait before they are served again
//                     (owner of NetCooling)
//   net_hold.cpp      the time the game stands still for callers, and the
//                     callers' allowance of it (owner of NetHold)
//   net_transfer.cpp  the game sent: the snapshot, the state and receipt
//                     handed out, the caller's receipt and first input
//   net_transfer_judge.cpp  how each caller takes the game: its rate, cut for
//                     room, too slow or stalled, and the allowance spent
//   net_partner.cpp   the caller that plays first becomes the partner, and
//                     the host judges its end (owner of NetLastPartner)
//   net_log.cpp       the log's line budgets (owner of NetLog)
// The handshake's record (NetHandshake): net_host.cpp gives a caller its
// place and ends it; the transfer's two files move it through its phases
// and keep its marks, and own the snapshot. In the namespace netlink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_internal.h"

struct Snes;

namespace netlink {

// How far ahead the host reckons a wait in its line (ms): a minute of room
// for each place and the longest wait beyond. A wait it reckons beyond that
// it calls unknown.
constexpr uint32_t kLineHorizonMs = NET_TURNS * NET_HOLD_SPAN_MS + NET_LONGEST_WAIT_MS;
static_assert(kLineHorizonMs / 1000 < kBeyondReckoning, "a reckoning a goodbye carries");

// What the projection of a steady caller keeps free of the time left (ms).
constexpr uint32_t kSteadyMarginMs = 500;
// The longest a caller's connection may take nothing while it recovers a
// loss (ms): longer than a recovery through a full router queue of 64 KB at
// 256 kbit/s and its round trip.
constexpr uint32_t kRecoveryMs = 2500;

// ---- net_host.cpp ----

// Ends a connection cut inside the game, where no goodbye fits (at once).
void cut_inside(NsSocket* s);
// Ends the handshake with caller i; `inside`: it is cut inside the game.
void drop_caller(Net* n, int i, bool inside = false);
// A caller from `ip` that cannot be served is told why and its connection
// retired; told to wait, its address keeps its turn. A connection whose
// HELLO has not begun to come (`greeted` false: it may be a host search)
// is told the same and leaves the turns as they are.
void turn_away(Net* n, NsSocket* s, uint32_t ip, int why, uint32_t wait_ms = 0, const uint8_t* extra = nullptr,
               int extra_len = 0, bool greeted = true);
// What has come of a new connection's first message, read into `out`
// (NetCaller::rx, never more than a HELLO): its length.
int read_first(NsSocket s, uint8_t* out);
// Whether those bytes begin a HELLO: a caller, where a host search sends
// its question (an empty goodbye) instead.
bool greets(const uint8_t* first, int len);
// Ends the handshake with caller i, says why in the log, and (with `why`)
// tells the caller where it can; with `cools` its address waits.
void reject(Net* n, int i, const char* reason, int why = -1, bool cools = false, uint32_t wait_ms = 0,
            const uint8_t* extra = nullptr, int extra_len = 0);

// ---- net_gate.cpp ----

// The gate every caller passes, at the accept and at its valid HELLO, its
// steps in this order; the first that holds a caller sends it away, told
// why and how long to wait:
//   GATE_ACCOUNT  its address's account, or all remote PCs', is spent
//                 (BYE_ACCOUNT, BYE_HOST_STILL), unless its address waits
//                 longer anyway (then the next step says that);
//   GATE_COOLING  its address waits before it is served again (NetCool's why);
//   GATE_OWED     its turn is owed room behind the promises made to others
//                 (BYE_TURN, kForPromise);
//   GATE_HELD     too little of the callers' allowance is left, or the room
//                 its turn names is not there yet (BYE_HELD);
//   GATE_LINE     callers told to wait before it come first, or it called
//                 before its turn's time (BYE_TURN);
//   GATE_PROMISE  at the HELLO only, where it would be sent the game:
//                 serving it would spend room promised to another (BYE_TURN,
//                 kForPromise; send_for_promise reckons its wait);
//   GATE_SERVE    nothing holds it.
// The steps from GATE_OWED on are the turns' (the caller's wait reaches
// into its turn, turn_reaches).
enum GateStep { GATE_ACCOUNT, GATE_COOLING, GATE_OWED, GATE_HELD, GATE_LINE, GATE_PROMISE, GATE_SERVE };
// The gate's verdict on a caller: its step, and what the caller is told.
struct GateVerdict {
  GateStep step;
  int why;  // the goodbye's BYE_..., -1 for GATE_SERVE
  uint32_t wait;  // ms told
  uint32_t whole;  // all of a wait told in parts or for room (turn_reaches)
  uint32_t still;  // GATE_ACCOUNT: the time the game stood still on the account (ms)
  NetCool* cool;  // GATE_COOLING: its address's entry
  ByeTurn turn;  // GATE_OWED, GATE_LINE: what the BYE_TURN carries
  ByeRoom room;  // GATE_HELD: the room its link needs, when its turn names one
  uint8_t extra[kByeExtraMax];  // the goodbye's bytes behind the wait
  int extra_len;
};
// The gate's verdict on a caller from `ip` now; `at_hello`: at its valid
// HELLO (else at the accept). It changes nothing.
GateVerdict gate(Net* n, uint32_t ip, uint32_t now, bool at_hello);
// The step's name, for the tests' lines: "account", "cooling", ...
const char* gate_step_name(GateStep step);
// Whether a new caller from `ip` is taken at all (the gate at the accept);
// one whose HELLO has not begun to come (`greeted` false) is taken, and
// judged at its HELLO.
bool may_call(Net* n, NsSocket* s, uint32_t ip, uint32_t now, bool greeted);
// Caller i's HELLO is valid: the gate (at the HELLO) sends it away
// (false), or it is sent the game.
bool serve(Net* n, int i, Snes* snes);
// Callers being sent the game that would spend room promised to another go.
void end_promised_hold(Net* n, uint32_t now);

// ---- net_cool.cpp ----

// The entry of an address that waits before it is served again, or null.
NetCool* cooling(Net* n, uint32_t ip, uint32_t now);
uint32_t cool_left(const NetCool* w, uint32_t now);
// What a goodbye about the address's wait carries behind the seconds.
int cool_extra(const NetCool& w, uint32_t wait_ms, uint8_t* out);
// Why an address waits, as the host's lines say it.
const char* cool_text(const NetCool& w, uint32_t now, char* out, size_t size);
// The address waits NET_COOL_MS before it is served again (`how`: why).
void cool_address(Net* n, uint32_t ip, bool others, const NetCool* how = nullptr);

// ---- net_hold.cpp ----

// Counts (or, `back`, takes back) the time from `t` to `now` as held by callers.
void add_hold(Net* n, uint32_t t, uint32_t now, bool back = false);
// Counts the time the game stood still for callers up to `now`.
void count_hold(Net* n, uint32_t now);
// How long until any caller may be sent the game, as far as the callers'
// allowance goes; 0: now.
uint32_t until_allowance_serves(const Net* n, uint32_t now);
// How long until the allowance has `need` ms free for a caller from `ip`,
// behind what is promised ahead of it; looked for up to kLineHorizonMs.
// `behind`, when given, says whether rooms promised before its own (or the
// room of callers being sent the game) come first.
uint32_t until_allowance_has(Net* n, uint32_t ip, uint32_t now, uint32_t need, bool* behind = nullptr);
// Why callers wait for the callers' allowance, as the host's lines say it.
const char* held_text(const Net* n, uint32_t now, char* out, size_t size);

// ---- net_transfer.cpp ----

// The host's window, while no caller is sent the game: waiting for player 2,
// with why the last join failed for kJoinNoteMs after it did.
constexpr uint32_t kJoinNoteMs = 30000;
void idle_status(Net* n, uint32_t now);
// Notes why a join failed (printf-style), for the host's window.
void note_failed_join(Net* n, uint32_t now, const char* fmt, ...);

// Forgets the snapshot the callers were being sent.
void drop_state(Net* n);
// Whether what was sent to caller c ends between two messages.
bool between_messages(const Net* n, const NetCaller& c);
// Sends the rest of caller c's receipt when its socket takes it now.
void finish_receipt(const Net* n, NetCaller& c);
// Whether a goodbye to caller c would come late behind the game.
bool goodbye_late(NetCaller& c);
// Takes the snapshot the callers are sent; null, or why not.
const char* snapshot(Net* n, Snes* snes);
// True when the machine is still the one in the snapshot.
bool still_the_snapshot(Net* n, Snes* snes);
// Caller i, which the gate let through, is sent the game from now on: its
// receipt made, the snapshot taken; false after rejecting it when either
// cannot be made, or after telling it to wait while another caller is
// being sent the game (one at a time).
bool begin_sending(Net* n, int i, Snes* snes, uint32_t now);
// Hands caller i's socket what it takes now of the state and receipt.
void send_state(Net* n, int i);
// Reads caller i's messages after the state: 1 once its first input is there.
int take_first_input(Net* n, int i);

// ---- net_transfer_judge.cpp ----

// Whether caller i still takes the game; false after cutting it.
bool keeps_taking(Net* n, int i);
// Whether caller c takes the game now: it is being sent it, does not have
// all of it, took some of it within kRecoveryMs, and its system tells
// segments in flight to it (none while its side holds its window shut, as
// one that reads nothing does); where the system does not tell, at its
// rate since its HELLO it would have all of it within the callers'
// allowance (its margin kept): a joiner that needs the host's upstream.
bool caller_takes(const Net* n, const NetCaller& c, uint32_t now);
// The callers' allowance is spent: every caller being sent the game goes.
void end_spent_hold(Net* n, uint32_t now);

// ---- net_partner.cpp ----

// Caller i played first: it becomes the partner (false: the game went on).
bool go_live(Net* n, int i, Snes* snes);
// The partner is gone: one that played too short a game is judged.
void judge_gone_partner(Net* n, uint32_t now);

// ---- net_log.cpp ----

// Whether a line about one caller goes into the log this minute.
bool log_caller(Net* n, bool served);

}  // namespace netlink
