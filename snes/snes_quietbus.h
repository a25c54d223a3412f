// The short way of a CPU bus cycle, one definition for the machine's bus
// callbacks (snes_bus.cpp) and for the generated code, which takes it inline
// (gen/rc_helpers.h): a read or write of plain memory, or an idle cycle, that
// ends by quietLimit. Such a cycle only counts its clock steps (the timer
// comparator and the joypad timer stay) and takes the byte from, or puts it
// into, its page. Each function returns false, having done nothing, where
// the cycle has to go the long way.
#pragma once

#include <cstdint>

#include "snes.h"

// The long way of a cycle (snes_bus.cpp): whatever is due first (DMA, HDMA),
// the clock advanced step by step where a step is more than counting, the
// access by the address decode, and quietLimit worked out again.
uint8_t snes_cpuReadLong(Snes* snes, uint32_t adr);
void snes_cpuWriteLong(Snes* snes, uint32_t adr, uint8_t val);
void snes_cpuIdleLong(Snes* snes);

// Master cycles of a CPU idle cycle.
constexpr unsigned snes_idleCycles = 6;

// With snes_checkQuiet (snes.h) the quiet cache is checked before every
// cycle that goes the short way (snes_clock.cpp; it stops the machine with
// a message where the cache is stale).
void snes_checkQuietCycle(const Snes* snes, unsigned t);
// The long way's own checks, in the same builds: after a read that only
// counted its steps, quietLimit is what would be worked out afresh; a page
// the access time table has no time for is the system banks' page at $4000.
void snes_checkQuietLimit(const Snes* snes);
void snes_checkSplitPage(const Snes* snes, uint32_t adr);

// `t` master cycles (even) of a CPU cycle that ends at `h`, by quietLimit:
// its steps only count, and the timer comparator and the joypad timer stay.
static inline void snes_countQuietCycle(Snes* snes, unsigned h, unsigned t) {
  if (snes_checkQuiet) snes_checkQuietCycle(snes, t);
  snes->hPos = (uint16_t)h;
  snes->cycles += t;
}

// (A page whose access time is not known from the page alone is never plain
// memory.)
static inline bool snes_quietRead(Snes* snes, uint32_t adr, uint8_t* value) {
  const unsigned page = (adr >> 13) & 0x7ff;
  const uint8_t* memory = snes->readMap[page];
  const unsigned t = snes->accessTime[page];
  const unsigned h = snes->hPos + t;
  if (!memory || h > snes->quietLimit) return false;
  snes_countQuietCycle(snes, h, t);
  const uint8_t v = memory[adr & 0x1fff];
  snes->openBus = v;
  *value = v;
  return true;
}

// `count` reads of the bytes from `adr` on (in its bank) whose values are not
// wanted, as one stretch of short-way cycles: what that many snes_quietRead
// calls would do where each of them would take the short way. False, having
// done nothing, where one of them would not or the bytes leave their page (a
// bank end is a page end). (snes_quietRead is not this with a count of 1:
// the interpreter's every read goes through it, and it is the shorter.)
static inline bool snes_quietReadRun(Snes* snes, uint32_t adr, unsigned count) {
  const unsigned page = (adr >> 13) & 0x7ff;
  const uint8_t* memory = snes->readMap[page];
  const unsigned t = snes->accessTime[page] * count;
  const unsigned h = snes->hPos + t;
  const unsigned last = (adr & 0x1fff) + count - 1;
  if (!memory || last > 0x1fff || h > snes->quietLimit) return false;
  snes_countQuietCycle(snes, h, t);
  snes->openBus = memory[last];
  return true;
}

static inline bool snes_quietWrite(Snes* snes, uint32_t adr, uint8_t val) {
  const unsigned page = (adr >> 13) & 0x7ff;
  uint8_t* memory = snes->writeMap[page];
  const unsigned t = snes->accessTime[page];
  const unsigned h = snes->hPos + t;
  if (!memory || h > snes->quietLimit) return false;
  snes_countQuietCycle(snes, h, t);
  snes->openBus = val;
  memory[adr & 0x1fff] = val;
  return true;
}

static inline bool snes_quietIdle(Snes* snes) {
  const unsigned h = snes->hPos + snes_idleCycles;
  if (h > snes->quietLimit) return false;
  snes_countQuietCycle(snes, h, snes_idleCycles);
  return true;
}
