// The SPC700's wait loops: a short pass that jumps back to where it began,
// writes nothing and reads only bytes nothing but the processor itself can
// change (while the S-DSP writes no echo), or timer counters that stay 0,
// is watched once; while the processor stands at one of its instruction
// boundaries with every byte the pass read unchanged, whole passes are
// taken at once: the sound clock (the timers and the S-DSP frames) moves on
// over their cycles and the processor is put at the boundary where the
// passes would have left it.
#include "apu.h"
#include "dsp.h"
#include "snes.h"
#include "spc.h"

#include <cstring>

namespace {

// Builds without NDEBUG and with TBQ_CHECK_QUIET check the timers moved on
// at once against the same cycles taken one by one, and that no counter the
// loop reads has stepped when its passes have been taken.
[[noreturn]] void apu_loopStale(const Apu* apu, int timer, const char* what) {
  snes_stop(apu->snes, "Sound stopped: timer %d %s", timer, what);
}

// After a watch fails, the cycles before another one is begun.
constexpr uint32_t kWatchPause = 1024;

void apu_loopFail(Apu* apu) {
  apu->loop.mode = ApuLoop::none;
  apu->loop.failed = true;
  apu->loop.failedAt = apu->cycles;
}

// A timer over `cycles` sound cycles: the prescaler comes to 0 at cycle
// prescaler + 1 and then every period + 1 (the reload value `period`), and
// each such cycle steps the divider of an enabled timer; the counter steps
// where the divider comes to the target, which sets the divider to 0.
void apu_advanceTimer(Timer* t, uint32_t period, uint32_t cycles) {
  if (cycles <= t->cycles) {
    t->cycles = (uint8_t)(t->cycles - cycles);
    return;
  }
  const uint32_t after = cycles - t->cycles - 1;  // cycles after the first reload
  const uint32_t reloads = 1 + after / (period + 1);
  t->cycles = (uint8_t)(period - after % (period + 1));
  if (!t->enabled) return;
  const uint32_t first = (uint8_t)(t->target - t->divider - 1) + 1u;  // the reload that meets the target
  if (reloads < first) {
    t->divider = (uint8_t)(t->divider + reloads);
    return;
  }
  const uint32_t every = t->target == 0 ? 256 : t->target;
  const uint32_t steps = 1 + (reloads - first) / every;
  t->divider = (uint8_t)((reloads - first) % every);
  t->counter = (uint8_t)((t->counter + steps) & 15);
}

// `cycles` sound cycles as that many idle ones: the S-DSP frame at each
// cycle count that is a multiple of 32, the timers moved on at once.
void apu_skipCycles(Apu* apu, uint32_t cycles) {
  apu_syncTimers(apu);
  for (int i = 0; i < 3; i++) {
    const uint8_t period = apu_timerPeriod[i];
    Timer stepped = apu->timer[i];
    apu_advanceTimer(&apu->timer[i], period, cycles);
    if (!snes_checkQuiet) continue;
    for (uint32_t c = 0; c < cycles; c++) apu_cycleTimer(&stepped, period);
    if (memcmp(&stepped, &apu->timer[i], sizeof stepped) != 0) {
      apu_loopStale(apu, i,
                    "moved on at once differs from the same cycles taken one by one; apu_advanceTimer must follow "
                    "apu_cycleTimer.");
    }
  }
  const uint32_t firstFrame = -apu->cycles & 31;
  const uint32_t frames = firstFrame < cycles ? 1 + (cycles - 1 - firstFrame) / 32 : 0;
  dsp_cycleFrames(apu->dsp, frames);  // the loop writes nothing, and the S-DSP no echo
  apu->cycles += cycles;
  apu->quietCycles = 0;
  apu->quietBehind = true;
  apu->quietFrom = apu->cycles;
}

// The boundary of the known loop the processor stands at, or -1 (also when
// a byte the pass reads has changed or a counter it reads is not 0).
int apu_loopBoundary(const Apu* apu) {
  const ApuLoop* l = &apu->loop;
  if (l->mode != ApuLoop::known) return -1;
  const uint16_t pc = apu->spc->pc;
  int k = 0;
  while (k < l->steps && l->pcs[k] != pc) k++;
  if (k == l->steps || l->romReadable != apu->romReadable || apu->dsp->echoWrites) return -1;
  const uint64_t now = spc_saveRegs(apu->spc);
  while (k < l->steps && l->regs[k] != now) k++;
  if (k == l->steps) return -1;
  for (int i = 0; i < l->reads; i++) {
    if (*l->src[i] != l->val[i]) return -1;
  }
  for (int t = 0; t < 3; t++) {
    if (((l->counterReads >> t) & 1) && apu->timer[t].counter != 0) return -1;
  }
  return k;
}

// The sound cycles from now until the first cycle after which a counter the
// loop reads is no longer 0 (UINT32_MAX when none will step).
uint32_t apu_counterHorizon(const Apu* apu) {
  uint32_t horizon = UINT32_MAX;
  if (apu->loop.counterReads == 0) return horizon;
  Timer timers[3];
  apu_timersNow(apu, timers);
  for (int t = 0; t < 3; t++) {
    const Timer* tm = &timers[t];
    if (!((apu->loop.counterReads >> t) & 1) || !tm->enabled) continue;
    // the prescaler comes to 0 at cycle cycles + 1, then every period + 1
    // cycles (the reload value `period`); each such cycle steps the divider,
    // and the one that brings it to the target steps the counter
    const uint32_t every = apu_timerPeriod[t] + 1u;
    const uint32_t periods = (uint8_t)(tm->target - tm->divider - 1);
    const uint32_t at = tm->cycles + 1 + periods * every;
    horizon = at < horizon ? at : horizon;
  }
  return horizon;
}

// The cycles from boundary `k` to the first boundary at least `cycles` on
// (`atLeast`) or to the last boundary at most `cycles` on; `*to` is that
// boundary.
uint32_t apu_loopDistance(const ApuLoop* l, int k, uint32_t cycles, bool atLeast, int* to) {
  const uint32_t target = l->at[k] + cycles;
  uint32_t passes = target / l->length;
  const uint32_t into = target % l->length;
  int b = 0;
  if (atLeast) {
    while (b < l->steps && l->at[b] < into) b++;
    if (b == l->steps) {
      b = 0;
      passes++;
    }
  } else {
    while (b + 1 < l->steps && l->at[b + 1] <= into) b++;
  }
  *to = b;
  return passes * l->length + l->at[b] - l->at[k];
}

}  // namespace

int32_t apu_loopSkip(Apu* apu, int32_t wantedCycles) {
  const int k = apu_loopBoundary(apu);
  if (k < 0) return -1;
  if (wantedCycles <= 0) return 0;
  const ApuLoop* l = &apu->loop;
  int to;
  uint32_t moved = apu_loopDistance(l, k, (uint32_t)wantedCycles, true, &to);
  const uint32_t horizon = apu_counterHorizon(apu);
  if (moved >= horizon) moved = apu_loopDistance(l, k, horizon - 1, false, &to);
  if (moved == 0) return 0;
  apu_skipCycles(apu, moved);
  for (int t = 0; t < 3 && snes_checkQuiet; t++) {
    if (((l->counterReads >> t) & 1) && apu->timer[t].counter != 0) {
      apu_loopStale(apu, t,
                    "stepped its counter within the passes of a wait loop that reads it; apu_counterHorizon must end "
                    "the passes before the step.");
    }
  }
  spc_loadRegs(apu->spc, l->regs[to]);
  return (int32_t)moved;
}

int32_t apu_loopBack(Apu* apu, int32_t wantedCycles) {
  ApuLoop* l = &apu->loop;
  if (l->mode == ApuLoop::watching) return 0;
  const uint16_t pc = apu->spc->pc;
  if (l->mode == ApuLoop::known && l->start == pc) {
    const int32_t moved = apu_loopSkip(apu, wantedCycles);
    if (moved >= 0) return moved;
  }
  if (l->failed && apu->cycles - l->failedAt < kWatchPause) return 0;
  if (apu->dsp->echoWrites) return 0;
  l->failed = false;
  l->mode = ApuLoop::watching;
  l->spoiled = false;
  l->romReadable = apu->romReadable;
  l->steps = 1;
  l->reads = 0;
  l->counterReads = 0;
  l->start = pc;
  l->from = apu->cycles;
  l->regs[0] = spc_saveRegs(apu->spc);
  l->pcs[0] = pc;
  l->pcBits = 1u << (pc & 31);
  l->at[0] = 0;
  return 0;
}

void apu_loopWatchStep(Apu* apu) {
  ApuLoop* l = &apu->loop;
  Spc* spc = apu->spc;
  // the processor must go on from where and when the last step left it
  if (spc_saveRegs(spc) != l->regs[l->steps - 1] || apu->cycles - l->from != l->at[l->steps - 1] ||
      apu->romReadable != l->romReadable) {
    l->mode = ApuLoop::none;
    spc_runOpcode(spc);
    return;
  }
  spc_runOpcodeWatched(spc);
  const uint64_t now = spc_saveRegs(spc);
  const uint32_t taken = apu->cycles - l->from;
  if (l->spoiled || taken > 0xffff) return apu_loopFail(apu);
  if (spc->pc == l->start) {
    if (now != l->regs[0]) return apu_loopFail(apu);
    l->length = (uint16_t)taken;
    l->mode = ApuLoop::known;
    return;
  }
  if (l->steps == apu_loopSteps) return apu_loopFail(apu);
  l->regs[l->steps] = now;
  l->pcs[l->steps] = spc->pc;
  l->pcBits |= 1u << (spc->pc & 31);
  l->at[l->steps] = (uint16_t)taken;
  l->steps++;
}

uint8_t apu_watchRead(Apu* apu, uint16_t adr) {
  const uint8_t val = apu_busRead(apu, adr);
  ApuLoop* l = &apu->loop;
  const uint8_t* src;
  if (adr >= 0xf0 && adr <= 0xff) {
    if (adr == 0xf2) {
      src = &apu->dspAdr;
    } else if (adr >= 0xf4 && adr <= 0xf9) {
      src = &apu->inPorts[adr - 0xf4];
    } else if (adr >= 0xfd) {
      if (val != 0) l->spoiled = true;  // the read cleared the counter
      l->counterReads |= (uint8_t)(1 << (adr - 0xfd));
      return val;
    } else if (adr == 0xf3) {  // the S-DSP's registers move on their own
      l->spoiled = true;
      return val;
    } else {
      return val;  // $F0, $F1, $FA-$FC always read 0
    }
  } else if (adr >= 0xffc0 && apu->romReadable) {
    src = &bootRom[adr - 0xffc0];
  } else {
    src = &apu->ram[adr];
  }
  if (l->reads == apu_loopReads) {
    l->spoiled = true;
    return val;
  }
  l->src[l->reads] = src;
  l->val[l->reads] = val;
  l->reads++;
  return val;
}

void apu_watchWrite(Apu* apu, uint16_t adr, uint8_t val) {
  apu->loop.spoiled = true;
  apu_busWrite(apu, adr, val);
}
