// How far the game fell behind its own pace in lockstep, and on whose behalf
// (see net_pace.h).
//
// The meter keeps how far the game is behind its pace: every count adds the
// time since the last one, every frame run takes a frame's time off, and it
// never goes below nothing (play ahead of the pace is no credit for later).
// What goes beyond NET_CATCH_UP_MS the play loop never catches up: the game
// stood still for that long, and the meter stays at the most it catches up.
// That time is the partner's when the frame was waiting for its input at the
// last count, unless the link was silent both ways then: the link's. What a wait holds counts as short waits once it has ended
// short (pace_wait_ended); a wait that lasts NET_SHORT_WAIT_MS is long from
// its first millisecond.
#include <algorithm>

#include "net_internal.h"

namespace netlink {

void pace_begin(NetPaceMeter* m, uint32_t now) {
  *m = NetPaceMeter{};
  pace_afresh(m, now);
}

void pace_afresh(NetPaceMeter* m, uint32_t now) {
  m->at = now;
  m->behind = 0;
  m->waits = false;
  m->paused = false;
  m->unheard = false;
  m->in_wait = 0;
}

void pace_count(NetPaceMeter* m, uint32_t now, bool waits, bool paused, bool long_wait, bool unheard) {
  uint32_t gap = now - m->at;
  m->behind += gap;
  // Whole milliseconds leave the meter; the fraction stays with it.
  if (m->behind >= NET_CATCH_UP_MS + 1.0) {
    uint32_t lost = (uint32_t)(m->behind - NET_CATCH_UP_MS);
    m->behind -= lost;
    uint32_t theirs = m->waits ? lost : 0;
    // The input came between the two looks: the partner's part ends a pass
    // of the play loop after the first (the lost time is the end of the gap).
    // (gap > NET_LOOP_PASS_MS, so that part is less than what was lost.)
    if (m->waits && !waits && gap > NET_LOOP_PASS_MS)
      theirs = lost + NET_LOOP_PASS_MS > gap ? lost + NET_LOOP_PASS_MS - gap : 0;
    if (m->unheard) {
      m->link_ms += theirs;
      theirs = 0;
    }
    m->partner_ms += theirs;
    if (m->paused) m->paused_ms += theirs;
    else if (!long_wait) m->in_wait += theirs;
  }
  m->at = now;
  m->waits = waits;
  m->paused = paused;
  m->unheard = unheard;
}

void pace_wait_ended(NetPaceMeter* m, bool was_short) {
  if (was_short) m->short_ms += m->in_wait;
  m->in_wait = 0;
}

void pace_ran(NetPaceMeter* m) { m->behind = std::max(0.0, m->behind - 1000.0 / NET_FULL_SPEED); }

void pace_send_waited(NetPaceMeter* m, uint32_t now) {
  bool waits = m->waits, paused = m->paused;
  m->waits = true;
  m->paused = false;
  pace_count(m, now, true, false, true, m->unheard);
  m->waits = waits;
  m->paused = paused;
}

}  // namespace netlink
