// The machine's own files (snes_*.cpp) share these: the clock's constants,
// the steps of the batched clock that the bus's long way takes inline, the
// quiet cache they keep, the sound increments still to be added and the
// memory map's two tables. Nothing outside the machine's own files includes
// this header.
#pragma once

#include <cstdint>

#include "cpu.h"
#include "dma.h"
#include "snes.h"
#include "snes_quietbus.h"

// Sound-processor cycles per 2-master-cycle clock step: 2 x 1025280 Hz over
// the master clock of each timing.
static const double apuStepNtsc = 0.09547580964504865;
static const double apuStepPal = 0.09635469896909832;

// The DRAM refresh: the one bus cycle, idle cycle or DMA unit of a line
// that runs the clock from at most dotRefresh to past it takes
// refreshCycles more.
constexpr int dotRefresh = 535;
constexpr int refreshCycles = 40;
// Master cycles of a CPU idle cycle.
constexpr unsigned idleCycles = snes_idleCycles;

// ---- the clock (snes_clock.cpp) ----

// One clock step except the sound increment.
void snes_clockStep(Snes* snes);
// The hPos of the next step, from the current one on, that needs the full
// treatment: a line event that does something on this line, the line end
// or the H timer compare position. The steps before it only count.
unsigned snes_nextFullStep(const Snes* snes);
// Before `count` steps are counted from hPos: the cache is known and fresh
// and the steps end by its quietEnd (or the machine stops with a message).
void snes_checkQuietSteps(const Snes* snes, unsigned count);

// The per-step sound increment, added to the catch-up sum one step at a
// time. The batched clock only counts the steps (in `cycles`) and adds
// them when the sum is next used; every addition adds the same constant, so
// the result is that of the additions made one by one (see snes_addSteps).
static inline double apuStep(const Snes* snes) { return snes->palTiming ? apuStepPal : apuStepNtsc; }

static inline void settleApuSteps(Snes* snes) {
  const uint64_t pending = (snes->cycles - snes->apuSettledCycles) / 2;
  if (pending == 0) return;
  snes->apuCatchupCycles = snes_addSteps(snes->apuCatchupCycles, apuStep(snes), pending);
  snes->apuSettledCycles = snes->cycles;
}

// The quiet cache (quietEnd, quietCondition, quietLimit) holds what the
// batched clock and the bus's short way worked out ahead; whatever changes
// what it was worked out from (a full clock step, a timer setting, a reset,
// a state load) forgets it.
static inline void forgetQuietSteps(Snes* snes) {
  snes->quietEnd = 0;
  snes->quietLimit = 0;
}

// `count` quiet steps at once: what each would do to the clock, the timer
// comparator (constant over them: no H compare position is among them, so
// it is quietCondition) and the joypad timer, without events.
static inline void countSteps(Snes* snes, unsigned count) {
  if (snes_checkQuiet) snes_checkQuietSteps(snes, count);
  snes->cycles += 2 * (uint64_t)count;
  const bool condition = snes->quietCondition;
  if (condition != snes->irqCondition) {
    if (condition) {
      snes->inIrq = true;
      cpu_setIrq(snes->cpu, true);
    }
    snes->irqCondition = condition;
  }
  const unsigned t = snes->autoJoyTimer;
  if (t != 0) {
    if (t & 1) {
      snes->autoJoyTimer = (uint16_t)(t - 2 * count);  // an odd timer never reaches 0
    } else {
      snes->autoJoyTimer = (uint16_t)(t > 2 * count ? t - 2 * count : 0);
    }
  }
  snes->hPos = (uint16_t)(snes->hPos + 2 * count);
}

// `quietEnd` caches snes_nextFullStep and `quietCondition` the timer
// comparator of the steps before it: they hold until a full step is taken
// or a timer setting is written (quietEnd 0 makes both be worked out again).
static inline void knowQuietSteps(Snes* snes) {
  if (snes->quietEnd == 0 || snes->quietEnd < snes->hPos) {
    snes->quietEnd = (uint16_t)snes_nextFullStep(snes);
    snes->quietCondition = !snes->hIrqEnabled && snes->vIrqEnabled && snes->vPos == snes->vTimer;
  }
}

// Advances the clock by `steps` steps.
static inline void runSteps(Snes* snes, unsigned steps) {
  if (snes->reference.clock) {
    while (steps-- > 0) snes_runCycle(snes);
    return;
  }
  while (steps > 0) {
    const unsigned h = snes->hPos;
    knowQuietSteps(snes);
    const unsigned end = snes->quietEnd;
    if (h == end) {
      snes_clockStep(snes);
      steps--;
    } else {
      const unsigned quiet = (end - h) / 2;
      const unsigned k = quiet < steps ? quiet : steps;
      countSteps(snes, k);
      steps -= k;
    }
  }
}

static inline void advance(Snes* snes, int cycles) {
  if (snes->hPos <= dotRefresh && snes->hPos + cycles > dotRefresh) cycles += refreshCycles;
  if (cycles > 0) runSteps(snes, ((unsigned)cycles + 1) / 2);
}

// ---- the short way's limit (the clock's checks and the bus's long way) ----

// The clock and the bus run fast and no DMA is due.
static inline bool shortWayOpen(const Snes* snes) {
  return !snes->reference.clock && !snes->reference.bus && !dma_isPending(snes->dma);
}

// The latest hPos the CPU cycles from hPos on may end at and take the
// short way of the bus (0: none may), from the quiet steps as known, where
// shortWayOpen.
static inline unsigned shortWayLimit(const Snes* snes) {
  if (snes->quietEnd == 0 || snes->quietCondition != snes->irqCondition) return 0;
  if (snes->autoJoyTimer != 0) return 0;
  return snes->hPos <= dotRefresh && snes->quietEnd > dotRefresh ? dotRefresh : snes->quietEnd;
}

// ---- the memory map (snes_map.cpp) ----

// The pages the bus reads and writes straight from memory.
void snes_mapMemory(Snes* snes);
// The access times per page, for the current fastMem.
void snes_mapTiming(Snes* snes);
