// How long a join that the host tells to wait keeps waiting (join_wait.h).
#include "join_wait.h"

void joinWaitCalled(JoinWait* w, uint32_t now) {
  if (w->begun) return;
  w->begun = true;
  w->since = now;
}

JoinWaitChoice joinWaitChoice(const JoinWait* w, uint32_t now, uint32_t again, uint32_t whole) {
  if (!again) return JOIN_NOT_TOLD;
  uint32_t waited = now - w->since;
  // A host that tells its wait in parts reckons the whole: past the join's
  // time, it is not waited for at all.
  if (whole > again && (whole > joinWaitMs || waited + whole > joinWaitMs)) return JOIN_TURN_TOO_FAR;
  return waited + again <= joinWaitMs ? JOIN_CALLS_AGAIN : JOIN_WAITED_ENOUGH;
}
