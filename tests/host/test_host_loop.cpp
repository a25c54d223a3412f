// The play loop's clocks, on a clock of the test's own: the frames that are
// due where the timer paces the game, how much of a loop that came late is
// made up, and how long a join that the host tells to wait keeps calling.
#include <gtest/gtest.h>

#include <cstdint>

#include "frame_clock.h"
#include "join_wait.h"

namespace {

// One pass of the loop `seconds` after the last: the frames it takes (all
// that are due, as passes in quick succession take them).
int passTakes(FrameClock* c, double seconds) {
  frameClockPass(c, seconds);
  int n = 0;
  while (frameClockTake(c)) n++;
  return n;
}

}  // namespace

// A loop that stood still (the PC busy, the program stopped) makes up what
// it owes only to a tenth of a second, 6 frames at once, however long it
// stood; a short stall is made up whole.
TEST(FrameClock, AStalledLoopMakesUpATenthOfASecondAtMost) {
  struct Case {
    double stallS;
    int madeUp;  // frames due at once after the stall
  };
  const Case cases[] = {{0.020, 1}, {0.050, 3}, {0.100, 6}, {2.0, 6}, {60.0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallS);
    FrameClock clock{};
    for (int ms = 0; ms < 1000; ms++) passTakes(&clock, 0.001);  // the game at its pace
    EXPECT_EQ(passTakes(&clock, c.stallS), c.madeUp);
  }
}

// A loop paced by the picture (a pass at each refresh of the display) runs
// a frame at every pass where the display is a hair faster or slower than
// the game's 60.0988 frames a second: none left out, none twice.
TEST(FrameClock, ADisplayNearTheGamesRateShowsAFrameAtEveryRefresh) {
  for (double hz : {60.2, 60.0988, 60.0, 59.94}) {
    SCOPED_TRACE(hz);
    FrameClock clock{};
    int passes = 0;
    for (int i = 0; i < 60; i++) passes += passTakes(&clock, 1.0 / hz) == 1;
    EXPECT_EQ(passes, 60);
  }
}

// A join that the host keeps telling to wait calls again at each told time
// for 30 minutes counted from its first call, a last call at exactly 30
// minutes included; a turn the host reckons past that is not waited for,
// and the time a first short wait took counts. The host here tells `againS`
// at each call (`firstS` at the first, when not 0) and reckons the turn at
// `turnAtS` from the first call (0: it reckons none).
TEST(JoinWait, AJoinCallsAgainFor30MinutesFromItsFirstCall) {
  struct Case {
    const char* what;
    uint32_t firstS, againS, turnAtS;
    int calls;
    JoinWaitChoice last;
    uint32_t lastAtS;  // the time of the last call, from the first
  };
  const Case cases[] = {
      {"told 310 s at each call", 0, 310, 0, 6, JOIN_WAITED_ENOUGH, 1550},
      {"told 300 s: the last call at 30 minutes", 0, 300, 0, 7, JOIN_WAITED_ENOUGH, 1800},
      {"told 60 s", 0, 60, 0, 31, JOIN_WAITED_ENOUGH, 1800},
      {"a turn 30 minutes away", 0, 310, 1800, 7, JOIN_NOT_TOLD, 1800},
      {"a turn a second past 30 minutes", 0, 310, 1801, 1, JOIN_TURN_TOO_FAR, 0},
      {"told 2 s first, then a turn at 1801 s", 2, 310, 1801, 2, JOIN_TURN_TOO_FAR, 2},
      {"told 2 s first, then a turn at 1800 s", 2, 310, 1800, 8, JOIN_NOT_TOLD, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t start = 4294000000u;  // the tick count wraps on the way
    JoinWait w{};
    uint32_t t = 0;
    int calls = 0;
    JoinWaitChoice choice = JOIN_CALLS_AGAIN;
    while (choice == JOIN_CALLS_AGAIN && calls < 100) {
      joinWaitCalled(&w, start + t * 1000);
      calls++;
      uint32_t again = calls == 1 && c.firstS ? c.firstS : c.againS, whole = 0;
      if (c.turnAtS && !(calls == 1 && c.firstS)) {
        whole = t < c.turnAtS ? c.turnAtS - t : 0;
        again = whole < again ? whole : again;
      }
      choice = joinWaitChoice(&w, start + t * 1000, again * 1000, whole * 1000);
      if (choice == JOIN_CALLS_AGAIN) t += again;
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(choice, c.last);
    EXPECT_EQ(t, c.lastAtS);
  }
}
