// How long a join that the host tells to wait keeps waiting: it calls again
// by itself at the told time, up to joinWaitMs in all, counted from its
// first call.
#pragma once

#include <cstdint>

constexpr uint32_t joinWaitMs = 30 * 60000;

struct JoinWait {
  bool begun;  // the first call was made
  uint32_t since;  // at this tick count (ms)
};

// What a join does after a call that the host answered.
enum JoinWaitChoice {
  JOIN_NOT_TOLD,  // the host told it no wait: nothing to wait for
  JOIN_CALLS_AGAIN,  // at the told time
  JOIN_TURN_TOO_FAR,  // the host reckons its turn past the join's time
  JOIN_WAITED_ENOUGH,  // the told time is past the join's time
};

// A call of the join at `now` (ms): the first one starts its time.
void joinWaitCalled(JoinWait* w, uint32_t now);
// The host told the join at `now` to call again in `again` ms (0: it told
// no wait) and reckons its turn `whole` ms away (UINT32_MAX: longer than it
// reckons; no more than `again`: the wait told is all).
JoinWaitChoice joinWaitChoice(const JoinWait* w, uint32_t now, uint32_t again, uint32_t whole);
