// How far the game fell behind its own pace in lockstep (net_pace.cpp), and
// on whose behalf. The game is meant to run NET_FULL_SPEED frames a second
// from a start point; when its frames come later than that, the play loop
// catches up what it can (it owes itself at most NET_CATCH_UP_MS and runs
// up to NET_PASS_FRAMES frames a pass: the host's frame clock), and only what lies beyond that is time
// the game really stood still. A frame that waits for the partner's input
// and then runs on time, or is caught up at once, costs nothing.
//
// Time the game fell behind while its frame waited for the partner's input
// is the partner's (its stops, a slow link, nothing sent) unless the link
// was silent both ways then (this PC's own bytes unacknowledged too: the
// network's, nobody's; netsys's ns_unheard), and so is time it
// fell behind while this PC waited to send to the partner (a partner that
// does not read); time it fell behind while the input was there otherwise
// (this PC's own loop late, a busy PC) is nobody's. The limits that sum the partner's waits (its address's account
// and that of all remote PCs, its allowance for stopping its game, the pace
// rules, the callers' minute of a partner that left early) take their
// figures from here.
#pragma once

#include <cstdint>

// The most of a game behind its pace that the play loop catches up: the time
// it owes itself is capped at this (the host's frame clock), and it runs at most
// NET_PASS_FRAMES frames in one pass, so that a game behind by that much is
// back on its pace within a few passes.
constexpr uint32_t NET_CATCH_UP_MS = 100;
constexpr int NET_PASS_FRAMES = 4;
// The play loop looks for the partner's input every few milliseconds while
// a frame waits. A look more than this after the one before (a busy PC),
// when the input had come by then: the partner held the game at most until
// this long after the earlier look, the rest was this PC's own lateness (no
// more than the play loop catches up, so a busy PC charges the partner
// next to nothing).
constexpr uint32_t NET_LOOP_PASS_MS = 100;

// The meter of one link. The sums are milliseconds since the link began, of
// the time the game stood still beyond what the play loop catches up.
// Owner: net_pace.cpp (netplay.cpp feeds it through the functions below as
// the link goes: its start, each frame, this PC's stops and its end; the
// pace rules, the pause allowance and the account read its sums).
struct NetPaceMeter {
  uint32_t at;  // tick count it is counted up to
  double behind;  // ms the game was behind its pace at `at`: 0 to NET_CATCH_UP_MS (and under a ms more)
  bool waits;  // at `at` the frame waited for the partner's input
  bool paused;  // and the partner's game stood still (its PAUSE)
  uint32_t partner_ms;  // while a frame waited for the partner's input, its stops included
  uint32_t paused_ms;  // of that, while the partner's game stood still
  // Of that, in waits that ended shorter than NET_SHORT_WAIT_MS with its
  // game not stopped; the current wait's part waits in `in_wait` until the
  // wait ends (pace_wait_ended): a wait that lasts is no short wait, not
  // even its first second.
  uint32_t short_ms;
  uint32_t in_wait;
  bool unheard;  // at `at` the link was silent both ways (ns_unheard)
  uint32_t link_ms;  // while a frame waited with the link silent both ways: nobody's
};

namespace netlink {

// The link begins at `now`: nothing behind, nothing counted.
void pace_begin(NetPaceMeter* m, uint32_t now);
// The game goes on from `now` (after this PC's own stop): nothing behind,
// the sums kept.
void pace_afresh(NetPaceMeter* m, uint32_t now);
// Counts up to `now`, the time since the last count going to whoever held
// the game then; then takes the link as it is now: `waits`, the current
// frame lacks the partner's input; `paused`, the partner's game stands
// still; `long_wait`, the current wait has lasted NET_SHORT_WAIT_MS or more
// (what it holds from then on is never short); `unheard`, the link is
// silent both ways (what a wait holds then is the link's).
void pace_count(NetPaceMeter* m, uint32_t now, bool waits, bool paused, bool long_wait, bool unheard = false);
// The current wait for the partner's input ended (`was_short`: shorter than
// NET_SHORT_WAIT_MS): what it held counts as short waits only then.
void pace_wait_ended(NetPaceMeter* m, bool was_short);
// A frame ran: the game is a frame further on its pace.
void pace_ran(NetPaceMeter* m);
// This PC waited from the last count to `now` for room to send to the
// partner (the partner does not read what it is sent): that time is the
// partner's, as a wait that is neither a stop of its game nor short; the
// link is then taken as it was.
void pace_send_waited(NetPaceMeter* m, uint32_t now);

}  // namespace netlink
