// Master clock, line events, frame stepping and the system bus.
#include "snes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "input.h"
#include "ppu.h"
#include "snes_quietbus.h"

// Sound-processor cycles per 2-master-cycle clock step: 2 x 1025280 Hz over
// the master clock of each timing.
static const double apuStepNtsc = 0.09547580964504865;
static const double apuStepPal = 0.09635469896909832;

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
// The DRAM refresh: the one bus cycle, idle cycle or DMA unit of a line
// that runs the clock from at most dotRefresh to past it takes
// refreshCycles more.
constexpr int dotRefresh = 535;
constexpr int refreshCycles = 40;
// Master cycles of a CPU idle cycle.
constexpr unsigned idleCycles = snes_idleCycles;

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

// The events of a line in the order of the line, each at the step that
// begins at its dot, doing what it does on line v (on most lines nothing).
// The step-by-step clock takes them from here, and the batched one counts
// the steps up to the next of them.
struct LineEvent {
  uint16_t dot;
  void (*run)(Snes* snes, unsigned v);
};
static constexpr LineEvent lineEvents[] = {
    {dotFrameStart, frameStartEvent},
    {dotHdmaInit, hdmaInitEvent},
    {dotRender, renderEvent},
    {dotHdmaRun, hdmaRunEvent},
};

// The per-step sound increment, added to the catch-up sum one step at a
// time. The batched clock only counts the steps (in `cycles`) and adds
// them when the sum is next used; every addition adds the same constant, so
// the result is that of the additions made one by one (see snes_addSteps).
static inline double apuStep(const Snes* snes) { return snes->palTiming ? apuStepPal : apuStepNtsc; }

// 2 to the power `e` (a normal double), built from its bits.
static inline double powerOfTwo(int e) {
  const uint64_t bits = (uint64_t)(e + 1023) << 52;
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

double snes_addSteps(double sum, double step, uint64_t count) {
  // Where sum and every partial sum lie in one binade [2^(e-1), 2^e) of
  // doubles, each addition rounds `step` to the same multiple d of the
  // binade's spacing (unless step falls exactly half-way, where the parity
  // of the sum decides): k additions then equal sum + k x d, which is exact.
  // Elsewhere (small or negative sums, near the binade's top, few steps
  // left) the additions are made one at a time.
  if (count < 64 || !(step > 0.0 && step < 1.0)) {
    for (; count > 0; count--) sum += step;
    return sum;
  }
  while (count > 0) {
    for (; count > 0 && !(sum >= 1.0 && sum < 1.0e15); count--) sum += step;
    if (count < 16) {
      for (; count > 0; count--) sum += step;
      break;
    }
    uint64_t bits;
    memcpy(&bits, &sum, sizeof bits);
    const int e = (int)((bits >> 52) & 0x7ff) - 1022;  // sum in [2^(e-1), 2^e)
    const double spacing = powerOfTwo(e - 53);
    const double top = powerOfTwo(e);
    const double q = step / spacing;  // exact: a power-of-two scaling
    const double whole = (double)(uint64_t)q;  // q is below 2^53
    const double frac = q - whole;
    const double room = top - sum - step - 2 * spacing;
    const double d = (frac < 0.5 ? whole : whole + 1.0) * spacing;
    const double fit = frac == 0.5 || room <= 0.0 ? 0.0 : (double)(uint64_t)(room / d);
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

static inline void settleApuSteps(Snes* snes) {
  const uint64_t pending = (snes->cycles - snes->apuSettledCycles) / 2;
  if (pending == 0) return;
  snes->apuCatchupCycles = snes_addSteps(snes->apuCatchupCycles, apuStep(snes), pending);
  snes->apuSettledCycles = snes->cycles;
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

// The quiet cache (quietEnd, quietCondition, quietLimit) holds what the
// batched clock and the bus's short way worked out ahead; whatever changes
// what it was worked out from (a full clock step, a timer setting, a reset,
// a state load) forgets it.
static inline void forgetQuietSteps(Snes* snes) {
  snes->quietEnd = 0;
  snes->quietLimit = 0;
}

// One clock step except the sound increment.
static void clockStep(Snes* snes) {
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
  clockStep(snes);
}

// The hPos of the next step, from the current one on, that needs the full
// treatment: a line event, the line end or the H timer compare position.
// The steps before it only count.
static inline unsigned nextFullStep(const Snes* snes) {
  const unsigned h = snes->hPos;
  unsigned next = 0;
  for (const LineEvent& e : lineEvents) {
    if (h <= e.dot) {
      next = e.dot;
      break;
    }
  }
  if (h > next) next = lastStepOfLine(snes);  // past the line's last event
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
#if !defined(NDEBUG) || defined(TBQ_CHECK_QUIET)
constexpr bool checkQuiet = true;
#else
constexpr bool checkQuiet = false;
#endif

[[noreturn]] static void quietCacheStale(const Snes* snes, const char* what, unsigned cached, unsigned fresh) {
  snes_log(snes,
           "Machine stopped: the quiet cache is stale at line %u, hPos %u: %s is %u, worked out "
           "afresh %u. Whatever changed what it depends on must forget it (forgetQuietSteps).",
           (unsigned)snes->vPos, (unsigned)snes->hPos, what, cached, fresh);
  fflush(stdout);
  abort();
}

// Before `count` steps are counted from hPos: the cache is known and fresh
// and the steps end by its quietEnd.
static void checkQuietSteps(const Snes* snes, unsigned count) {
  const unsigned h = snes->hPos;
  const unsigned fresh = nextFullStep(snes);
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

// `count` quiet steps at once: what each would do to the clock, the timer
// comparator (constant over them: no H compare position is among them, so
// it is quietCondition) and the joypad timer, without events.
static inline void countSteps(Snes* snes, unsigned count) {
  if (checkQuiet) checkQuietSteps(snes, count);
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

// `quietEnd` caches nextFullStep and `quietCondition` the timer comparator
// of the steps before it: they hold until a full step is taken or a timer
// setting is written (quietEnd 0 makes both be worked out again).
static inline void knowQuietSteps(Snes* snes) {
  if (snes->quietEnd == 0 || snes->quietEnd < snes->hPos) {
    snes->quietEnd = (uint16_t)nextFullStep(snes);
    snes->quietCondition = !snes->hIrqEnabled && snes->vIrqEnabled && snes->vPos == snes->vTimer;
  }
}

// Advances the clock by `steps` steps.
static inline void runSteps(Snes* snes, unsigned steps) {
  if (snes->stepClock) {
    while (steps-- > 0) snes_runCycle(snes);
    return;
  }
  while (steps > 0) {
    const unsigned h = snes->hPos;
    knowQuietSteps(snes);
    const unsigned end = snes->quietEnd;
    if (h == end) {
      clockStep(snes);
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

void snes_runCycles(Snes* snes, int cycles) { advance(snes, cycles); }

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

int snes_getAccessTime(Snes* snes, uint32_t adr) {
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if ((bank >= 0x40 && bank < 0x80) || bank >= 0xc0 || a >= 0x8000) {
    return (snes->fastMem && bank >= 0x80) ? 6 : 8;
  }
  if (a < 0x2000) return 8;
  if (a < 0x4000) return 6;
  if (a < 0x4200) return 12;
  if (a < 0x6000) return 6;
  return 8;
}

static inline void serviceDma(Snes* snes, int cpuCycles);
static void knowQuietLimit(Snes* snes);

// The clock and the bus run fast and no DMA is due.
static inline bool shortWayOpen(const Snes* snes) {
  return !snes->stepClock && !snes->generalBus && !dma_isPending(snes->dma);
}

// The latest hPos the CPU cycles from hPos on may end at and take the
// short way of the bus (0: none may), from the quiet steps as known, where
// shortWayOpen.
static inline unsigned shortWayLimit(const Snes* snes) {
  if (snes->quietEnd == 0 || snes->quietCondition != snes->irqCondition) return 0;
  if (snes->autoJoyTimer != 0) return 0;
  return snes->hPos <= dotRefresh && snes->quietEnd > dotRefresh ? dotRefresh : snes->quietEnd;
}

// Before a CPU cycle of `t` master cycles goes the short way
// (snes_quietbus.h): its steps are quiet steps as worked out afresh, and so
// is the limit it goes by.
void snes_checkQuietCycle(const Snes* snes, unsigned t) {
  checkQuietSteps(snes, t / 2);
  const unsigned fresh = shortWayOpen(snes) ? shortWayLimit(snes) : 0;
  if (snes->quietLimit != fresh) quietCacheStale(snes, "quietLimit", snes->quietLimit, fresh);
}

__attribute__((noinline)) void snes_cpuIdleLong(Snes* snes) {
  serviceDma(snes, idleCycles);
  advance(snes, idleCycles);
  knowQuietLimit(snes);
}

void snes_cpuIdle(void* mem, bool waiting) {
  (void)waiting;
  Snes* snes = (Snes*)mem;
  if (!snes_quietIdle(snes)) snes_cpuIdleLong(snes);
}

void snes_catchupApu(Snes* snes) {
  settleApuSteps(snes);
  int32_t ran = apu_runCycles(snes->apu, (int32_t)snes->apuCatchupCycles);
  snes->apuCatchupCycles -= ran;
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

void snes_doAutoJoypad(Snes* snes) {
  memset(snes->portAutoRead, 0, sizeof(snes->portAutoRead));
  input_latch(snes->input1, true);
  input_latch(snes->input2, true);
  input_latch(snes->input1, false);
  input_latch(snes->input2, false);
  for (int p = 15; p >= 0; p--) {
    uint8_t v1 = input_read(snes->input1);
    snes->portAutoRead[0] |= (uint16_t)((v1 & 1) << p);
    snes->portAutoRead[2] |= (uint16_t)(((v1 >> 1) & 1) << p);
    uint8_t v2 = input_read(snes->input2);
    snes->portAutoRead[1] |= (uint16_t)((v2 & 1) << p);
    snes->portAutoRead[3] |= (uint16_t)(((v2 >> 1) & 1) << p);
  }
}

// The pages the bus reads and writes straight from memory.
static void mapMemory(Snes* snes) {
  for (int bank = 0; bank < 256; bank++) {
    for (int page = 0; page < 8; page++) {
      const uint8_t* read = nullptr;
      uint8_t* write = nullptr;
      const bool systemBank = bank < 0x40 || (bank >= 0x80 && bank < 0xc0);
      if (bank == 0x7e || bank == 0x7f) {
        write = snes->ram + ((bank & 1) << 16) + (page << 13);
      } else if (systemBank && page == 0) {
        write = snes->ram;
      } else if (!systemBank || page >= 3) {
        write = cart_ramPage(snes->cart, (uint8_t)bank, (uint8_t)page);
        read = cart_romPage(snes->cart, (uint8_t)bank, (uint8_t)page);
      }
      snes->readMap[bank * 8 + page] = write ? write : read;
      snes->writeMap[bank * 8 + page] = write;
    }
  }
}

// The access times per page, for the current fastMem.
static void mapTiming(Snes* snes) {
  for (int page = 0; page < 2048; page++) {
    const int bank = page >> 3;
    const bool systemBank = bank < 0x40 || (bank >= 0x80 && bank < 0xc0);
    // $4000-$41FF and $4200-$5FFF share a page but not their access time
    snes->accessTime[page] =
        systemBank && (page & 7) == 2 ? 0 : (uint8_t)snes_getAccessTime(snes, (uint32_t)page << 13);
  }
}

static inline int accessTimeOf(const Snes* snes, uint32_t adr) {
  const int t = snes->accessTime[(adr >> 13) & 0x7ff];
  return t != 0 && !snes->generalBus ? t : snes_getAccessTime((Snes*)snes, adr);
}

void snes_reset(Snes* snes, bool hard) {
  cpu_reset(snes->cpu, hard);
  apu_reset(snes->apu);
  dma_reset(snes->dma);
  ppu_reset(snes->ppu);
  input_reset(snes->input1);
  input_reset(snes->input2);
  cart_reset(snes->cart);
  if (hard) memset(snes->ram, 0, sizeof(snes->ram));
  snes->ramAdr = 0;
  snes->hPos = 0;
  snes->vPos = 0;
  snes->frames = 0;
  snes->cycles = 0;
  snes->syncCycle = 0;
  snes->apuCatchupCycles = 0.0;
  snes->apuSettledCycles = 0;
  forgetQuietSteps(snes);
  snes->hIrqEnabled = false;
  snes->vIrqEnabled = false;
  snes->nmiEnabled = false;
  snes->hTimer = 0x1ff;
  snes->vTimer = 0x1ff;
  snes->inNmi = false;
  snes->irqCondition = false;
  snes->inIrq = false;
  snes->inVblank = false;
  memset(snes->portAutoRead, 0, sizeof(snes->portAutoRead));
  snes->autoJoyRead = false;
  snes->autoJoyTimer = 0;
  snes->ppuLatch = false;
  snes->multiplyA = 0xff;
  snes->multiplyResult = 0xfe01;
  snes->divideA = 0xffff;
  snes->divideResult = 0x0101;
  snes->fastMem = false;
  snes->openBus = 0;
  mapMemory(snes);
  mapTiming(snes);
}

void snes_handleState(Snes* snes, StateHandler* sh) {
  settleApuSteps(snes);
  forgetQuietSteps(snes);
  sh_handleBools(sh, &snes->palTiming, &snes->hIrqEnabled, &snes->vIrqEnabled, &snes->nmiEnabled, &snes->inNmi,
                 &snes->irqCondition, &snes->inIrq, &snes->inVblank, &snes->autoJoyRead, &snes->ppuLatch,
                 &snes->fastMem, nullptr);
  sh_handleBytes(sh, &snes->multiplyA, &snes->openBus, nullptr);
  sh_handleWords(sh, &snes->hPos, &snes->vPos, &snes->hTimer, &snes->vTimer, &snes->portAutoRead[0],
                 &snes->portAutoRead[1], &snes->portAutoRead[2], &snes->portAutoRead[3], &snes->autoJoyTimer,
                 &snes->multiplyResult, &snes->divideA, &snes->divideResult, nullptr);
  sh_handleInts(sh, &snes->ramAdr, &snes->frames, nullptr);
  sh_handleLongLongs(sh, &snes->cycles, &snes->syncCycle, nullptr);
  if (!sh->saving) snes->apuSettledCycles = snes->cycles;  // settled above
  sh_handleDoubles(sh, &snes->apuCatchupCycles, nullptr);
  sh_handleByteArray(sh, snes->ram, sizeof(snes->ram));
  // The WRAM port address indexes work RAM: keep it in range whatever the
  // string held.
  if (!sh->saving) snes->ramAdr &= 0x1ffff;
  if (!sh->saving) mapTiming(snes);
  cpu_handleState(snes->cpu, sh);
  dma_handleState(snes->dma, sh);
  ppu_handleState(snes->ppu, sh);
  apu_handleState(snes->apu, sh);
  input_handleState(snes->input1, sh);
  input_handleState(snes->input2, sh);
  cart_handleState(snes->cart, sh);
}

// ---- system bus ----

uint8_t snes_readBBus(Snes* snes, uint8_t adr) {
  if (adr < 0x40) return ppu_read(snes->ppu, adr);
  if (adr < 0x80) {
    snes_catchupApu(snes);
    return snes->apu->outPorts[adr & 3];
  }
  if (adr == 0x80) {
    uint8_t v = snes->ram[snes->ramAdr];
    snes->ramAdr = (snes->ramAdr + 1) & 0x1ffff;
    return v;
  }
  return snes->openBus;
}

void snes_writeBBus(Snes* snes, uint8_t adr, uint8_t val) {
  if (adr < 0x40) {
    ppu_write(snes->ppu, adr, val);
    return;
  }
  if (adr < 0x80) {
    snes_catchupApu(snes);
    snes->apu->inPorts[adr & 3] = val;
    return;
  }
  switch (adr) {
    case 0x80:
      snes->ram[snes->ramAdr] = val;
      snes->ramAdr = (snes->ramAdr + 1) & 0x1ffff;
      break;
    case 0x81: snes->ramAdr = (snes->ramAdr & 0x1ff00) | val; break;
    case 0x82: snes->ramAdr = (snes->ramAdr & 0x100ff) | ((uint32_t)val << 8); break;
    case 0x83: snes->ramAdr = (snes->ramAdr & 0x0ffff) | ((uint32_t)(val & 1) << 16); break;
    default: break;
  }
}

uint8_t snes_readReg(Snes* snes, uint16_t adr) {
  switch (adr) {
    case 0x4016: return (uint8_t)(input_read(snes->input1) | (snes->openBus & 0xfc));
    case 0x4017: return (uint8_t)(input_read(snes->input2) | 0x1c | (snes->openBus & 0xe0));
    case 0x4210: {
      uint8_t v = (uint8_t)((snes->inNmi ? 0x80 : 0) | (snes->openBus & 0x70) | 0x02);
      snes->inNmi = false;
      return v;
    }
    case 0x4211: {
      uint8_t v = (uint8_t)((snes->inIrq ? 0x80 : 0) | (snes->openBus & 0x7f));
      snes->inIrq = false;
      cpu_setIrq(snes->cpu, false);
      return v;
    }
    case 0x4212: {
      bool hblank = snes->hPos < 4 || snes->hPos >= 1096;
      return (uint8_t)((snes->inVblank ? 0x80 : 0) | (hblank ? 0x40 : 0) | (snes->openBus & 0x3e) |
                       (snes->autoJoyTimer != 0 ? 1 : 0));
    }
    case 0x4213: return snes->ppuLatch ? 0x80 : 0;
    case 0x4214: return (uint8_t)snes->divideResult;
    case 0x4215: return (uint8_t)(snes->divideResult >> 8);
    case 0x4216: return (uint8_t)snes->multiplyResult;
    case 0x4217: return (uint8_t)(snes->multiplyResult >> 8);
    case 0x4218:
    case 0x421a:
    case 0x421c:
    case 0x421e: return (uint8_t)snes->portAutoRead[(adr - 0x4218) / 2];
    case 0x4219:
    case 0x421b:
    case 0x421d:
    case 0x421f: return (uint8_t)(snes->portAutoRead[(adr - 0x4219) / 2] >> 8);
    default: return snes->openBus;
  }
}

void snes_writeReg(Snes* snes, uint16_t adr, uint8_t val) {
  if (adr == 0x4200 || (adr >= 0x4207 && adr <= 0x420a)) forgetQuietSteps(snes);  // timer settings
  snes->quietLimit = 0;  // a DMA started, the joypad timer stopped
  switch (adr) {
    case 0x4016:
      input_latch(snes->input1, val & 1);
      input_latch(snes->input2, val & 1);
      break;
    case 0x4200:
      snes->autoJoyRead = val & 1;
      if (!snes->autoJoyRead) snes->autoJoyTimer = 0;
      snes->hIrqEnabled = val & 0x10;
      snes->vIrqEnabled = val & 0x20;
      if (!snes->hIrqEnabled && !snes->vIrqEnabled) {
        snes->inIrq = false;
        cpu_setIrq(snes->cpu, false);
      }
      if (!snes->nmiEnabled && (val & 0x80) && snes->inNmi) cpu_nmi(snes->cpu);
      snes->nmiEnabled = val & 0x80;
      break;
    case 0x4201:
      if (!(val & 0x80) && snes->ppuLatch) ppu_read(snes->ppu, 0x37);
      snes->ppuLatch = val & 0x80;
      break;
    case 0x4202: snes->multiplyA = val; break;
    case 0x4203: snes->multiplyResult = (uint16_t)(snes->multiplyA * val); break;
    case 0x4204: snes->divideA = (uint16_t)((snes->divideA & 0xff00) | val); break;
    case 0x4205: snes->divideA = (uint16_t)((snes->divideA & 0x00ff) | (val << 8)); break;
    case 0x4206:
      if (val == 0) {
        snes->divideResult = 0xffff;
        snes->multiplyResult = snes->divideA;
      } else {
        snes->divideResult = (uint16_t)(snes->divideA / val);
        snes->multiplyResult = (uint16_t)(snes->divideA % val);
      }
      break;
    case 0x4207: snes->hTimer = (uint16_t)((snes->hTimer & 0x100) | val); break;
    case 0x4208: snes->hTimer = (uint16_t)((snes->hTimer & 0x0ff) | ((val & 1) << 8)); break;
    case 0x4209: snes->vTimer = (uint16_t)((snes->vTimer & 0x100) | val); break;
    case 0x420a: snes->vTimer = (uint16_t)((snes->vTimer & 0x0ff) | ((val & 1) << 8)); break;
    case 0x420b: dma_startDma(snes->dma, val, false); break;
    case 0x420c: dma_startDma(snes->dma, val, true); break;
    case 0x420d:
      snes->fastMem = val & 1;
      mapTiming(snes);
      break;
    default: break;
  }
}

uint8_t snes_rread(Snes* snes, uint32_t adr) {
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if (bank == 0x7e || bank == 0x7f) return snes->ram[adr & 0x1ffff];
  if (bank < 0x40 || (bank >= 0x80 && bank < 0xc0)) {
    if (a < 0x2000) return snes->ram[a];
    if (a >= 0x2100 && a < 0x2200) return snes_readBBus(snes, (uint8_t)a);
    if (a == 0x4016 || a == 0x4017 || (a >= 0x4200 && a < 0x4220)) return snes_readReg(snes, a);
    if (a >= 0x4300 && a < 0x4380) return dma_read(snes->dma, a);
  }
  return cart_read(snes->cart, bank, a);
}

uint8_t snes_read(Snes* snes, uint32_t adr) {
  const uint8_t* page = snes->readMap[(adr >> 13) & 0x7ff];
  uint8_t v = page && !snes->generalBus ? page[adr & 0x1fff] : snes_rread(snes, adr);
  snes->openBus = v;
  return v;
}

void snes_write(Snes* snes, uint32_t adr, uint8_t val) {
  snes->openBus = val;
  uint8_t* page = snes->writeMap[(adr >> 13) & 0x7ff];
  if (page && !snes->generalBus) {
    page[adr & 0x1fff] = val;
    return;
  }
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if (bank == 0x7e || bank == 0x7f) {
    snes->ram[adr & 0x1ffff] = val;
  } else if (bank < 0x40 || (bank >= 0x80 && bank < 0xc0)) {
    if (a < 0x2000) {
      snes->ram[a] = val;
    } else if (a >= 0x2100 && a < 0x2200) {
      snes_writeBBus(snes, (uint8_t)a, val);
    } else if (a == 0x4016 || (a >= 0x4200 && a < 0x4220)) {
      snes_writeReg(snes, a, val);
    } else if (a >= 0x4300 && a < 0x4380) {
      dma_write(snes->dma, a, val);
    }
  }
  cart_write(snes->cart, bank, a, val);
}

// The DMA service at the start of a CPU cycle; it does nothing unless a
// transfer or an HDMA step is due.
static inline void serviceDma(Snes* snes, int cpuCycles) {
  if (snes->generalBus || dma_isPending(snes->dma)) dma_handleDma(snes->dma, cpuCycles);
}

// After a CPU cycle taken the long way: how far the following ones may go
// the short way. They may when no DMA is due, no refresh is crossed and all
// their clock steps only count (a timer comparator edge still to take or a
// running joypad timer leave it to countSteps). The short way is the fast
// bus's and counts clock steps together as the fast clock does: either in
// its reference form rules it out.
static void knowQuietLimit(Snes* snes) {
  snes->quietLimit = 0;
  if (!shortWayOpen(snes)) return;
  knowQuietSteps(snes);
  snes->quietLimit = (uint16_t)shortWayLimit(snes);
}

// The clock of a cycle of `t` master cycles that goes the long way (a
// register, or memory past quietLimit), before its access. A register cycle
// that ends by quietLimit has nothing due before it and its steps only
// count, as those of the short way: it counts them so (the DMA service and
// the step loop would find nothing to do).
static inline void longCycleClock(Snes* snes, int t) {
  const unsigned h = snes->hPos + (unsigned)t;
  if (h <= snes->quietLimit) {
    snes_countQuietCycle(snes, h, (unsigned)t);
    return;
  }
  serviceDma(snes, t);
  advance(snes, t);
}

__attribute__((noinline)) uint8_t snes_cpuReadLong(Snes* snes, uint32_t adr) {
  longCycleClock(snes, accessTimeOf(snes, adr));
  const uint8_t v = snes_read(snes, adr);
  knowQuietLimit(snes);
  return v;
}

__attribute__((noinline)) void snes_cpuWriteLong(Snes* snes, uint32_t adr, uint8_t val) {
  longCycleClock(snes, accessTimeOf(snes, adr));
  snes_write(snes, adr, val);
  knowQuietLimit(snes);
}

// A cycle in a quiet stretch of the line goes the short way
// (snes_quietbus.h), any other the long way.
uint8_t snes_cpuRead(void* mem, uint32_t adr) {
  Snes* snes = (Snes*)mem;
  uint8_t v;
  return snes_quietRead(snes, adr, &v) ? v : snes_cpuReadLong(snes, adr);
}

void snes_cpuWrite(void* mem, uint32_t adr, uint8_t val) {
  Snes* snes = (Snes*)mem;
  if (!snes_quietWrite(snes, adr, val)) snes_cpuWriteLong(snes, adr, val);
}
