// The play loop's clock where the timer paces the game (no sound queue to
// pace it): the play time the loop owes itself, the frames that are due,
// and how much of a loop that came late is made up.
#pragma once

#include <cstdint>

struct FrameClock {
  double owed;  // seconds of play time owed
};

// The loop goes round `seconds` after its last pass: that much play time is
// owed, but never more than the loop catches up (NET_CATCH_UP_MS): a loop
// that stood still longer goes on from there, and the link's pace meter
// counts the rest as time the game stood still.
void frameClockPass(FrameClock* c, double seconds);
// Whether a frame is due now, or within 2 ms (a loop paced by a display a
// hair faster than the game still runs a frame at each pass); a due frame
// is taken from what is owed.
bool frameClockTake(FrameClock* c);
// A frame taken that did not run (the game held for the link): owed again.
void frameClockGiveBack(FrameClock* c);
// The frame that ran made `pictures` frames of the machine: each one past
// the first was play time too.
void frameClockRan(FrameClock* c, uint32_t pictures);
// The game goes on afresh (after a box, a dialog, a wait for a turn): the
// time it stood still is not made up.
void frameClockAfresh(FrameClock* c);
