// The sound side as the CPU sees it: the 64 KiB sound RAM, the three timers,
// the four ports, the boot ROM overlay and catch-up with the master clock.
// The APU is the SPC700's bus: every SPC700 read, write and idle is one sound
// cycle, which steps the timers and, every 32nd cycle, the S-DSP.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;
struct SnesReference;
struct Spc;
struct Dsp;

struct Timer {
  uint8_t cycles;  // prescaler countdown
  uint8_t divider;  // prescaler periods counted towards the target
  uint8_t target;  // periods per counter step; 0 means 256
  uint8_t counter;  // the 4-bit output, 0-15
  bool enabled;
};

// Not machine state: a wait loop of the SPC700 seen once in full. From the
// processor state `regs[0]` at pc `start`, one pass runs `steps`
// instructions, passing the states `regs[k]` `at[k]` cycles in, and is back
// at `regs[0]` after `length` cycles; it writes nothing and reads only the
// bytes `src[0..reads)` (sound RAM, the boot ROM, the ports, the S-DSP
// address), finding `val` in each, and perhaps timer counters, finding 0.
// While they still hold those values (and the boot ROM is mapped as it was,
// and the S-DSP does not write its echo into the sound RAM), every further
// pass is the same up to the cycle a counter read steps, so the sound clock
// can be moved on over whole passes and the processor put at the state of
// the instruction boundary where it would be.
constexpr int apu_loopSteps = 8;
constexpr int apu_loopReads = 16;
struct ApuLoop {
  enum Mode : uint8_t { none, watching, known } mode;
  bool spoiled;  // the pass being watched wrote or read something it may not
  bool romReadable;
  bool failed;  // a watch failed `failedAt`: none is begun for a while
  uint8_t steps;
  uint8_t reads;
  // bit t: the pass reads timer t's counter (and found 0; as long as it
  // stays 0 the read clears nothing)
  uint8_t counterReads;
  uint16_t start;
  uint16_t length;
  uint32_t from;  // the sound clock at the start of the pass being watched
  uint32_t failedAt;
  uint64_t regs[apu_loopSteps];
  uint16_t at[apu_loopSteps];
  uint16_t pcs[apu_loopSteps];  // the pc of each regs[k]
  uint32_t pcBits;  // bit pc & 31 set for each of them
  const uint8_t* src[apu_loopReads];
  uint8_t val[apu_loopReads];
};

struct Apu {
  Snes* snes;  // the owner (the S-DSP reads its PAL/NTSC timing)
  Spc* spc;  // owned
  Dsp* dsp;  // owned
  uint8_t ram[0x10000];
  bool romReadable;  // the boot ROM answers reads at $FFC0-$FFFF
  uint8_t dspAdr;  // S-DSP register address latch ($F2)
  uint32_t cycles;  // sound cycles since reset (wraps)
  // 0-3: the ports written by the CPU side, read at $F4-$F7;
  // 4, 5: the bytes at $F8 and $F9.
  uint8_t inPorts[6];
  // The ports written at $F4-$F7, read by the CPU side.
  uint8_t outPorts[4];
  Timer timer[3];
  // Not machine state: how many of the next sound cycles only count down
  // the three prescalers (none of them at 0) and step no S-DSP frame; 0
  // when not known. Worked out after each cycle taken in full.
  uint8_t quietCycles;
  // Not machine state: the reference switches the sound side goes by
  // (soundCycles: every cycle in full, the quiet cycles above staying 0;
  // voices, read by the S-DSP): the machine's, or for an APU without one
  // every path fast.
  const SnesReference* reference;
  // Not machine state: the quiet cycles count the prescalers down only by
  // `cycles`; while `quietBehind` is set (from the first full cycle after a
  // reset or a state), each of the three is behind by the cycles since
  // `quietFrom` (apu_syncTimers catches them up).
  bool quietBehind;
  uint32_t quietFrom;
  ApuLoop loop;
};

// Our own 64-byte boot program, mapped at $FFC0-$FFFF while `romReadable`.
extern const uint8_t bootRom[64];

Apu* apu_init(Snes* snes);
void apu_free(Apu* apu);
void apu_reset(Apu* apu);
// Runs whole SPC700 steps until at least `wantedCycles` sound cycles have
// passed; returns the number run (0 when wantedCycles <= 0).
int32_t apu_runCycles(Apu* apu, int32_t wantedCycles);
// One sound cycle: the S-DSP on every 32nd, then the timers.
void apu_cycle(Apu* apu);
// The value each timer's prescaler reloads with when it comes to 0: timers 0
// and 1 step every 128 sound cycles, timer 2 every 16 (a period of
// apu_timerPeriod + 1 cycles).
constexpr uint8_t apu_timerPeriod[3] = {127, 127, 15};
// One sound cycle of a timer whose prescaler reloads with `period`.
void apu_cycleTimer(Timer* t, uint8_t period);
// Brings the three prescalers up to the sound clock (the quiet cycles leave
// them behind); every cycle taken in full and every state does it first.
void apu_syncTimers(Apu* apu);
// The three timers as the sound clock has them, into `timers`.
void apu_timersNow(const Apu* apu, Timer* timers);
// The registers at $F0-$FF as the SPC700 reads them.
uint8_t apu_readIo(Apu* apu, uint16_t adr);

// The SPC700's view of its address space (without the cycle).
inline uint8_t apu_read(Apu* apu, uint16_t adr) {
  if ((uint16_t)(adr - 0x100) < 0xfec0) return apu->ram[adr];  // neither page 0 nor the boot ROM's place
  if (adr >= 0xffc0) return apu->romReadable ? bootRom[adr - 0xffc0] : apu->ram[adr];
  if (adr >= 0xf0) return apu_readIo(apu, adr);
  return apu->ram[adr];
}
void apu_write(Apu* apu, uint16_t adr, uint8_t val);

// The SPC700's bus: each call one sound cycle, then the access. A quiet
// cycle is taken inline; a cycle taken in full, and the access after it, out
// of line. The SPC700's callbacks are these, and its interpreter calls them
// directly on the APU.
void apu_fullCycle(Apu* apu);
uint8_t apu_fullRead(Apu* apu, uint16_t adr);
void apu_fullWrite(Apu* apu, uint16_t adr, uint8_t val);

// A quiet cycle: only the prescalers count down, which the next full cycle
// (or state) does for all the quiet cycles at once.
inline void apu_quietStep(Apu* apu) {
  apu->quietCycles--;
  apu->cycles++;
}

inline uint8_t apu_busRead(Apu* apu, uint16_t adr) {
  if (apu->quietCycles == 0) return apu_fullRead(apu, adr);
  apu_quietStep(apu);
  return apu_read(apu, adr);
}

inline void apu_busWrite(Apu* apu, uint16_t adr, uint8_t val) {
  if (apu->quietCycles == 0) return apu_fullWrite(apu, adr, val);
  apu_quietStep(apu);
  apu_write(apu, adr, val);
}

inline void apu_busIdle(Apu* apu, bool waiting) {
  (void)waiting;
  if (apu->quietCycles == 0) return apu_fullCycle(apu);
  apu_quietStep(apu);
}
void apu_handleState(Apu* apu, StateHandler* sh);

// The wait loops (apu_loop.cpp), on with the fast sound cycles and the
// SPC700 on the APU's own bus. apu_loopSkip moves on over whole passes of
// the known loop when the processor stands at one of its instruction
// boundaries (returns the cycles moved on: those up to the first boundary at
// least `wantedCycles` away, or fewer when a counter the loop reads steps
// before; -1 when it stands at none); apu_loopBack, after a jump back to the
// pc it stands at now, does the same there or begins to watch the pass that
// starts there; apu_loopWatchStep runs one instruction of the pass watched.
int32_t apu_loopSkip(Apu* apu, int32_t wantedCycles);
int32_t apu_loopBack(Apu* apu, int32_t wantedCycles);
void apu_loopWatchStep(Apu* apu);
// The watched pass's bus: the access as apu_busRead / apu_busWrite, noted.
uint8_t apu_watchRead(Apu* apu, uint16_t adr);
void apu_watchWrite(Apu* apu, uint16_t adr, uint8_t val);
