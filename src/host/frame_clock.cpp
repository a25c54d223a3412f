// The play loop's clock where the timer paces the game (frame_clock.h).
#include "frame_clock.h"

#include "net_pace.h"
#include "netplay.h"

static constexpr double framePeriod = 1.0 / NET_FULL_SPEED;

void frameClockPass(FrameClock* c, double seconds) {
  c->owed += seconds;
  if (c->owed > NET_CATCH_UP_MS / 1000.0) c->owed = NET_CATCH_UP_MS / 1000.0;
}

bool frameClockTake(FrameClock* c) {
  if (c->owed < framePeriod - 0.002) return false;
  // A whole period comes off even for a frame taken early, so `owed` may dip to about -0.002 and
  // the average pace holds.
  c->owed -= framePeriod;
  return true;
}

void frameClockGiveBack(FrameClock* c) { c->owed += framePeriod; }

void frameClockRan(FrameClock* c, uint32_t pictures) {
  // The test also keeps the unsigned `pictures - 1` from wrapping at 0.
  if (pictures >= 2) c->owed -= (pictures - 1) * framePeriod;
}

void frameClockAfresh(FrameClock* c) { c->owed = 0.0; }
