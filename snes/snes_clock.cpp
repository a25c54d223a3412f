// The master clock: the line and its events, the clock step, the batched
// clock's quiet steps and the checks on what it caches, the sound
// increments added many at once, and frame stepping.
#include <cstring>

#include "cpu.h"
#include "dma.h"
#include "ppu.h"
#include "snes.h"
#include "snes_internal.h"

// ---- the line ----
// Positions in a line are hPos values: master cycles since the line began,
// even. A clock step at one of the event dots below does that event's work;
// every other step of a line only counts, except the one at the H timer's
// compare position and the line's last step.
constexpr unsigned dotFrameStart = 0;  // line 0: the frame starts; lines 225, 240: vertical blank
constexpr unsigned dotHdmaInit = 16;  // line 0: HDMA set up
constexpr unsigned dotRender = 512;  // the PPU draws the line
constexpr unsigned dotHdmaRun = 1104;  // HDMA transfer for the line
// A line is 1364 master cycles; NTSC has one short line (line 240 of an odd
// frame without interlace) and PAL one long line (line 311 of an odd frame
// with interlace).
constexpr unsigned lineCycles = 1364;
constexpr unsigned shortLineCycles = 1360;
constexpr unsigned longLineCycles = 1368;
// Lines of a frame; an even frame with interlace has one more.
constexpr unsigned ntscFrameLines = 262;
constexpr unsigned palFrameLines = 312;

static void handleVblankStart(Snes* snes) {
  ppu_handleVblank(snes->ppu);
  snes->inVblank = true;
  snes->inNmi = true;
  if (snes->autoJoyRead) {
    snes->autoJoyTimer = 4224;
    snes_doAutoJoypad(snes);
  }
  if (snes->nmiEnabled) cpu_nmi(snes->cpu);
}

static void frameStartEvent(Snes* snes, unsigned v) {
  if (v == 0) {
    snes->inVblank = false;
    snes->inNmi = false;
    ppu_handleFrameStart(snes->ppu);
  } else if (v == 225) {
    if (!ppu_checkOverscan(snes->ppu)) handleVblankStart(snes);
  } else if (v == 240) {
    if (!snes->inVblank) handleVblankStart(snes);
  }
}

static void hdmaInitEvent(Snes* snes, unsigned v) {
  if (v == 0) snes->dma->hdmaInitRequested = true;
}

static void renderEvent(Snes* snes, unsigned v) {
  if (!snes->inVblank && v != 0) ppu_runLine(snes->ppu, (int)v);
}

static void hdmaRunEvent(Snes* snes, unsigned v) {
  (void)v;
  if (!snes->inVblank) snes->dma->hdmaRunRequested = true;
}

// Whether each event does anything on line v. What they ask (the line, the
// vertical blank) only changes at a line's first step, so after it the
// answer holds for the rest of the line.
static bool frameStartActs(const Snes* snes, unsigned v) {
  (void)snes;
  return v == 0 || v == 225 || v == 240;
}
static bool hdmaInitActs(const Snes* snes, unsigned v) {
  (void)snes;
  return v == 0;
}
static bool renderActs(const Snes* snes, unsigned v) { return !snes->inVblank && v != 0; }
static bool hdmaRunActs(const Snes* snes, unsigned v) {
  (void)v;
  return !snes->inVblank;
}

// The events of a line in the order of the line, each at the step that
// begins at its dot, doing what it does on line v (on most lines nothing).
// The step-by-step clock takes them from here, and the batched one counts
// the steps up to the next of them that does something on the line.
struct LineEvent {
  uint16_t dot;
  void (*run)(Snes* snes, unsigned v);
  bool (*acts)(const Snes* snes, unsigned v);
};
static constexpr LineEvent lineEvents[] = {
    {dotFrameStart, frameStartEvent, frameStartActs},
    {dotHdmaInit, hdmaInitEvent, hdmaInitActs},
    {dotRender, renderEvent, renderActs},
    {dotHdmaRun, hdmaRunEvent, hdmaRunActs},
};

// 2 to the power `e` (a normal double), built from its bits.
static inline double powerOfTwo(int e) {
  const uint64_t bits = (uint64_t)(e + 1023) << 52;
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// `count` additions of `step` to `sum`, one after the other: the few left
// over from the eights first, then eight to a round (the same additions in
// the same order, with less counting).
static inline double addOneByOne(double sum, double step, uint64_t count) {
  switch (count & 7) {
    case 7: sum += step; [[fallthrough]];
    case 6: sum += step; [[fallthrough]];
    case 5: sum += step; [[fallthrough]];
    case 4: sum += step; [[fallthrough]];
    case 3: sum += step; [[fallthrough]];
    case 2: sum += step; [[fallthrough]];
    case 1: sum += step; [[fallthrough]];
    default: break;
  }
  for (count >>= 3; count > 0; count--) {
    sum += step;
    sum += step;
    sum += step;
    sum += step;
    sum += step;
    sum += step;
    sum += step;
    sum += step;
  }
  return sum;
}

double snes_addSteps(double sum, double step, uint64_t count) {
  // Where sum and every partial sum lie in one binade [2^(e-1), 2^e) of
  // doubles, each addition rounds `step` to the same multiple d of the
  // binade's spacing (unless step falls exactly half-way, where the parity
  // of the sum decides): k additions then equal sum + k x d, which is exact.
  // Elsewhere (small or negative sums, near the binade's top, few steps
  // left) the additions are made one at a time. Below some 200 steps from a
  // small sum (the sound ports polled) they cost less than the work per
  // binade does.
  if (count < 192 || !(step > 0.0 && step < 1.0)) return addOneByOne(sum, step, count);
  while (count > 0) {
    for (; count > 0 && !(sum >= 1.0 && sum < 1.0e15); count--) sum += step;
    if (count < 16) return addOneByOne(sum, step, count);
    uint64_t bits;
    memcpy(&bits, &sum, sizeof bits);
    const int e = (int)((bits >> 52) & 0x7ff) - 1022;  // sum in [2^(e-1), 2^e)
    const double spacing = powerOfTwo(e - 53);
    const double top = powerOfTwo(e);
    const double q = step / spacing;  // exact: a power-of-two scaling
    const double whole = (double)(int64_t)q;  // q is below 2^53
    const double frac = q - whole;
    const double room = top - sum - step - 2 * spacing;
    const double d = (frac < 0.5 ? whole : whole + 1.0) * spacing;
    const double fit = frac == 0.5 || room <= 0.0 || d == 0.0 ? 0.0 : (double)(int64_t)(room / d);  // below 2^53
    if (fit < 2.0) {
      sum += step;
      count--;
      continue;
    }
    // one step of margin against the rounding of room / d
    const uint64_t k = fit - 1.0 < (double)count ? (uint64_t)(fit - 1.0) : count;
    sum += (double)k * d;
    count -= k;
  }
  return sum;
}

// The hPos of the last step of the current line (the step that ends it).
// A beam already past the short line's last step (a loaded state may put it
// there) only ends the line where the longest line of the timing ends.
static inline unsigned lastStepOfLine(const Snes* snes) {
  const bool odd = !snes->ppu->evenFrame;
  const bool interlace = snes->ppu->frameInterlace;
  unsigned length = lineCycles;
  if (!snes->palTiming && snes->vPos == 240 && odd && !interlace) length = shortLineCycles;
  if (snes->palTiming && snes->vPos == 311 && odd && interlace) length = longLineCycles;
  if (snes->hPos > length - 2) length = snes->palTiming ? longLineCycles : lineCycles;
  return length - 2;
}

// The timer comparator at the step that begins at hPos h of line v.
static inline bool timerCondition(const Snes* snes, unsigned h, unsigned v) {
  return (snes->hIrqEnabled || snes->vIrqEnabled) && (!snes->vIrqEnabled || v == snes->vTimer) &&
         (!snes->hIrqEnabled || h == 4u * snes->hTimer);
}

void snes_clockStep(Snes* snes) {
  forgetQuietSteps(snes);
  snes->cycles += 2;
  const uint16_t h = snes->hPos;
  const uint16_t v = snes->vPos;

  // timer comparator, edge triggered
  const bool condition = timerCondition(snes, h, v);
  if (condition && !snes->irqCondition) {
    snes->inIrq = true;
    cpu_setIrq(snes->cpu, true);
  }
  snes->irqCondition = condition;

  for (const LineEvent& e : lineEvents) {
    if (h == e.dot) {
      e.run(snes, v);
      break;
    }
  }

  if (snes->autoJoyTimer != 0) snes->autoJoyTimer -= 2;

  // (no line ends before the short line's last step)
  if (h < shortLineCycles - 2 || h != lastStepOfLine(snes)) {
    snes->hPos = (uint16_t)(h + 2);
    return;
  }
  snes->hPos = 0;
  snes->vPos++;
  const unsigned lines = snes->palTiming ? palFrameLines : ntscFrameLines;
  const bool moreLines = snes->ppu->evenFrame && snes->ppu->frameInterlace;
  if ((snes->vPos == lines && !moreLines) || snes->vPos == lines + 1) {
    snes->vPos = 0;
    snes->frames++;
  }
}

void snes_runCycle(Snes* snes) {
  snes->apuCatchupCycles += apuStep(snes);
  snes->apuSettledCycles += 2;  // this step's increment is in
  snes_clockStep(snes);
}

unsigned snes_nextFullStep(const Snes* snes) {
  const unsigned h = snes->hPos;
  const LineEvent* event = nullptr;
  for (const LineEvent& e : lineEvents) {
    if (h <= e.dot && e.acts(snes, snes->vPos)) {
      event = &e;
      break;
    }
  }
  unsigned next = event ? event->dot : lastStepOfLine(snes);  // past the line's last event that acts
  if (snes->hIrqEnabled) {
    const unsigned irqH = 4u * snes->hTimer;
    if (irqH >= h && irqH < next) next = irqH;
  }
  return next;
}

// The quiet cache against what it is worked out from: in debug builds and
// with TBQ_CHECK_QUIET, every counted step checks that what is cached is
// what would be worked out afresh, so that a change that moves an event
// without forgetting the cache stops the machine where it happens.
[[noreturn]] static void quietCacheStale(const Snes* snes, const char* what, unsigned cached, unsigned fresh) {
  snes_stop(snes,
            "Machine stopped: the quiet cache is stale at line %u, hPos %u: %s is %u, worked out "
            "afresh %u. Whatever changed what it depends on must forget it (forgetQuietSteps).",
            (unsigned)snes->vPos, (unsigned)snes->hPos, what, cached, fresh);
}

void snes_checkQuietSteps(const Snes* snes, unsigned count) {
  const unsigned h = snes->hPos;
  const unsigned fresh = snes_nextFullStep(snes);
  if (snes->quietEnd == 0 || snes->quietEnd != fresh) {
    quietCacheStale(snes, "quietEnd", snes->quietEnd, fresh);
  }
  const bool condition = timerCondition(snes, h, snes->vPos);
  if (snes->quietCondition != condition) {
    quietCacheStale(snes, "quietCondition", snes->quietCondition, condition);
  }
  if (h + 2 * count > fresh) {
    quietCacheStale(snes, "the end of the counted steps", h + 2 * count, fresh);
  }
}

// Before a CPU cycle of `t` master cycles goes the short way
// (snes_quietbus.h): its steps are quiet steps as worked out afresh, and so
// is the limit it goes by.
void snes_checkQuietCycle(const Snes* snes, unsigned t) {
  snes_checkQuietSteps(snes, t / 2);
  const unsigned fresh = shortWayOpen(snes) ? shortWayLimit(snes) : 0;
  if (snes->quietLimit != fresh) quietCacheStale(snes, "quietLimit", snes->quietLimit, fresh);
}

void snes_checkQuietLimit(const Snes* snes) {
  const unsigned fresh = shortWayOpen(snes) ? shortWayLimit(snes) : 0;
  if (snes->quietLimit != fresh) quietCacheStale(snes, "quietLimit after a read", snes->quietLimit, fresh);
}

void snes_checkSplitPage(const Snes* snes, uint32_t adr) {
  const unsigned bank = (adr >> 16) & 0xff;
  const unsigned page = (adr >> 13) & 7;
  if ((bank < 0x40 || (bank >= 0x80 && bank < 0xc0)) && page == 2) return;
  snes_stop(snes,
            "Machine stopped: the access time table has no time for page %u of bank $%02X, which is not the "
            "system banks' page at $4000. The table must come from snes_mapTiming.",
            page, bank);
}

// (A DMA unit's run that stays in a quiet stretch, crosses no refresh and
// has neither a comparator edge nor the joypad timer to take only moves the
// clock on: countSteps's work without its questions.)
// (The other runs go by a call of their own, so that this way does not pay
// for the registers that one keeps.)
static __attribute__((noinline)) void runCyclesStepByStep(Snes* snes, int cycles) { advance(snes, cycles); }

void snes_runCycles(Snes* snes, int cycles) {
  const unsigned h = snes->hPos;
  const unsigned end = h + (unsigned)cycles;
  const bool counts = !snes->reference.clock && cycles > 0 && (cycles & 1) == 0 && end <= snes->quietEnd &&
                      (h > dotRefresh || end <= dotRefresh) && snes->quietCondition == snes->irqCondition &&
                      snes->autoJoyTimer == 0;
  if (!counts) return runCyclesStepByStep(snes, cycles);
  if (snes_checkQuiet) snes_checkQuietSteps(snes, (unsigned)cycles / 2);
  snes->hPos = (uint16_t)end;
  snes->cycles += (unsigned)cycles;
}

void snes_syncCycles(Snes* snes, bool start, int syncCycles) {
  uint64_t offset;
  if (start) {
    snes->syncCycle = snes->cycles;
    offset = snes->cycles % (uint64_t)syncCycles;
  } else {
    offset = (snes->cycles - snes->syncCycle) % (uint64_t)syncCycles;
  }
  snes_runCycles(snes, syncCycles - (int)offset);
}

// Whether the CPU's next step is an idle cycle of WAI or STP: no reset due
// and, while waiting, no interrupt line raised.
static inline bool cpuIdles(const Cpu* cpu) {
  if (!(cpu->stopped | cpu->waiting)) return false;  // the common case: running
  return !cpu->resetWanted && (cpu->stopped || (!cpu->irqWanted && !cpu->nmiWanted));
}

// Several idle cycles of a waiting or stopped CPU at once, where they only
// count: no DMA is due, no step of theirs needs more than counting, none
// crosses the refresh and the timer comparator has no edge to take. False
// (nothing done) when fewer than two qualify. Like the bus's short way it
// needs the fast clock and the fast bus: the general bus asks the DMA
// service at every cycle.
static bool idleTogether(Snes* snes) {
  if (!shortWayOpen(snes)) return false;
  const unsigned h = snes->hPos;
  if (snes->quietEnd == 0 || snes->quietEnd < h) return false;
  if (snes->quietCondition != snes->irqCondition) return false;
  unsigned k = (snes->quietEnd - h) / idleCycles;
  if (h <= dotRefresh && (dotRefresh - h) / idleCycles < k) k = (dotRefresh - h) / idleCycles;
  if (k < 2) return false;
  countSteps(snes, k * idleCycles / 2);
  return true;
}

void snes_runFrame(Snes* snes) {
  Cpu* cpu = snes->cpu;
  while (snes->inVblank) {
    if (!(cpuIdles(cpu) && idleTogether(snes))) cpu_runOpcode(cpu);
  }
  uint32_t frame = snes->frames;
  do {
    if (!(cpuIdles(cpu) && idleTogether(snes))) cpu_runOpcode(cpu);
  } while (!snes->inVblank && snes->frames == frame);
  snes_catchupApu(snes);
}
