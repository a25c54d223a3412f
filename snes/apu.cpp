#include "apu.h"

#include <cstdlib>
#include <cstring>

#include "dsp.h"
#include "snes.h"
#include "spc.h"

// Our own boot program (not the console's). After reset it sets the stack to
// $EF, clears $0001-$00EF, announces itself with $AA/$BB on ports 0/1 and
// waits for $CC on port 0. Each command then takes an address from ports 2/3
// and a command byte from port 1, and echoes the port 0 value. A non-zero
// command is a block transfer: the bytes come in port 1 with their index
// (0, 1, 2, ...) in port 0; each is stored at address + index and its index
// echoed. A port 0 value ahead of the expected index by 1 to 128, seen on two
// successive reads, ends the block and is the next command's kick. A zero
// command jumps to the address with A = X = Y = 0. Only when the program was
// started from reset is PSW then $02 and the stack at $EF: the jump path sets
// N and C to 0 and Z to 1, and nothing in it touches the other flags or the
// stack, so a program that re-enters at $FFC9 keeps its own V, H, I, P and B
// and its own stack pointer. $FFC9 re-enters the $AA/$BB handshake without
// clearing memory.
//
// The zero page $00/$01 holds the running store address. The index is kept
// in X and the store goes through [$00]+Y with Y = 0; the address is stepped
// with INCW, which carries into the high byte when the index passes 255.
// A and Y are zeroed by reading the word at $F0/$F1, which always reads 0.
//
// While the ROM is mapped, TCALL and BRK read their vectors ($FFC0-$FFDF)
// from these bytes: they are whatever code bytes lie there, not a table.
const uint8_t bootRom[64] = {
    0xcd, 0xef,  // $FFC0  mov x,#$ef
    0xbd,  // $FFC2  mov sp,x
    0xe8, 0x00,  // $FFC3  mov a,#$00
    0xc6,  // $FFC5  clear: mov (x),a
    0x1d,  // $FFC6  dec x
    0xd0, 0xfc,  // $FFC7  bne clear
    0x8f, 0xaa, 0xf4,  // $FFC9  ready: mov $f4,#$aa
    0x8f, 0xbb, 0xf5,  // $FFCC  mov $f5,#$bb
    0x78, 0xcc, 0xf4,  // $FFCF  waitcc: cmp $f4,#$cc
    0xd0, 0xfb,  // $FFD2  bne waitcc
    0xba, 0xf6,  // $FFD4  command: movw ya,$f6    ; address
    0xda, 0x00,  // $FFD6  movw $00,ya
    0xba, 0xf0,  // $FFD8  movw ya,$f0           ; a = y = 0
    0xf8, 0xf5,  // $FFDA  mov x,$f5             ; command byte
    0xfa, 0xf4, 0xf4,  // $FFDC  mov $f4,$f4           ; echo the kick
    0xf0, 0x19,  // $FFDF  beq start
    0xf8, 0xf4,  // $FFE1  first: mov x,$f4        ; wait for index 0
    0xd0, 0xfc,  // $FFE3  bne first
    0xe4, 0xf5,  // $FFE5  byte: mov a,$f5
    0xd7, 0x00,  // $FFE7  mov [$00]+y,a
    0xd8, 0xf4,  // $FFE9  mov $f4,x             ; echo the index
    0x3d,  // $FFEB  inc x
    0x3a, 0x00,  // $FFEC  incw $00
    0x3e, 0xf4,  // $FFEE  next: cmp x,$f4
    0xf0, 0xf3,  // $FFF0  beq byte
    0x10, 0xfa,  // $FFF2  bpl next              ; behind: keep waiting
    0x3e, 0xf4,  // $FFF4  cmp x,$f4             ; ahead: look again
    0x10, 0xf6,  // $FFF6  bpl next
    0x2f, 0xda,  // $FFF8  bra command
    0x60,  // $FFFA  start: clrc
    0x1f, 0x00, 0x00,  // $FFFB  jmp [$0000+x]
    0xc0, 0xff,  // $FFFE  reset vector: $FFC0
};

void apu_cycleTimer(Timer* t, uint8_t period) {
  if (t->cycles != 0) {
    t->cycles--;
    return;
  }
  t->cycles = period;
  if (t->enabled) {
    t->divider++;
    if (t->divider == t->target) {
      t->divider = 0;
      t->counter = (t->counter + 1) & 15;
    }
  }
}

// Builds without NDEBUG and with TBQ_CHECK_QUIET check that the quiet
// cycles taken since the last full one brought no prescaler to 0.
[[noreturn]] static void apu_quietStale(const Apu* apu, int timer, unsigned taken) {
  snes_stop(apu->snes,
            "Sound stopped: %u quiet sound cycles were taken but timer %d's prescaler stood at %u. Whatever sets or "
            "reads a prescaler must catch the quiet cycles up first (apu_syncTimers).",
            taken, timer, (unsigned)apu->timer[timer].cycles);
}

void apu_timersNow(const Apu* apu, Timer* timers) {
  const unsigned taken = apu->quietBehind ? apu->cycles - apu->quietFrom : 0;
  for (int i = 0; i < 3; i++) {
    if (snes_checkQuiet && apu->timer[i].cycles < taken) apu_quietStale(apu, i, taken);
    timers[i] = apu->timer[i];
    timers[i].cycles = (uint8_t)(apu->timer[i].cycles - taken);
  }
}

void apu_syncTimers(Apu* apu) {
  apu_timersNow(apu, apu->timer);
  apu->quietFrom = apu->cycles;
}

// A sound cycle taken in full, and the quiet cycles after it.
__attribute__((noinline)) void apu_fullCycle(Apu* apu) {
  Timer* t = apu->timer;
  apu_syncTimers(apu);
  if ((apu->cycles & 31) == 0) dsp_cycle(apu->dsp);
  apu_cycleTimer(&t[0], apu_timerPeriod[0]);
  apu_cycleTimer(&t[1], apu_timerPeriod[1]);
  apu_cycleTimer(&t[2], apu_timerPeriod[2]);
  apu->cycles++;
  // the cycles before the next S-DSP frame and before a prescaler's 0
  unsigned quiet = -apu->cycles & 31;
  for (int i = 0; i < 3; i++) quiet = t[i].cycles < quiet ? t[i].cycles : quiet;
  apu->quietCycles = apu->reference->soundCycles ? 0 : (uint8_t)quiet;
  apu->quietBehind = true;
  apu->quietFrom = apu->cycles;
}

void apu_cycle(Apu* apu) { apu_busIdle(apu, false); }

// The registers at $F0-$FF.
__attribute__((noinline)) uint8_t apu_readIo(Apu* apu, uint16_t adr) {
  switch (adr) {
    case 0xf0:
    case 0xf1:
    case 0xfa:
    case 0xfb:
    case 0xfc: return 0;
    case 0xf2: return apu->dspAdr;
    case 0xf3: return dsp_read(apu->dsp, apu->dspAdr & 0x7f);
    case 0xf4:
    case 0xf5:
    case 0xf6:
    case 0xf7:
    case 0xf8:
    case 0xf9: return apu->inPorts[adr - 0xf4];
    default: {  // $FD-$FF: reading a timer counter clears it
      Timer* t = &apu->timer[adr - 0xfd];
      uint8_t val = t->counter;
      t->counter = 0;
      return val;
    }
  }
}

void apu_write(Apu* apu, uint16_t adr, uint8_t val) {
  if (adr >= 0xf0 && adr <= 0xff) {
    switch (adr) {
      case 0xf1:
        for (int i = 0; i < 3; i++) {
          bool on = (val >> i) & 1;
          if (on && !apu->timer[i].enabled) {
            apu->timer[i].divider = 0;
            apu->timer[i].counter = 0;
          }
          apu->timer[i].enabled = on;
        }
        if (val & 0x10) apu->inPorts[0] = apu->inPorts[1] = 0;
        if (val & 0x20) apu->inPorts[2] = apu->inPorts[3] = 0;
        apu->romReadable = (val & 0x80) != 0;
        break;
      case 0xf2: apu->dspAdr = val; break;
      case 0xf3:
        if (apu->dspAdr < 0x80) dsp_write(apu->dsp, apu->dspAdr, val);
        break;
      case 0xf4:
      case 0xf5:
      case 0xf6:
      case 0xf7: apu->outPorts[adr - 0xf4] = val; break;
      case 0xf8:
      case 0xf9: apu->inPorts[adr - 0xf4] = val; break;
      case 0xfa:
      case 0xfb:
      case 0xfc: apu->timer[adr - 0xfa].target = val; break;
      default:  // $F0 and $FD-$FF: no effect besides the RAM copy
        break;
    }
  }
  apu->ram[adr] = val;
}

// A cycle taken in full and the access after it, out of line (so that the
// quiet way needs no frame).
__attribute__((noinline)) uint8_t apu_fullRead(Apu* apu, uint16_t adr) {
  apu_fullCycle(apu);
  return apu_read(apu, adr);
}

__attribute__((noinline)) void apu_fullWrite(Apu* apu, uint16_t adr, uint8_t val) {
  apu_fullCycle(apu);
  apu_write(apu, adr, val);
}

// The SPC700's bus callbacks.
static uint8_t apu_spcRead(void* mem, uint16_t adr) { return apu_busRead((Apu*)mem, adr); }

static void apu_spcWrite(void* mem, uint16_t adr, uint8_t val) { apu_busWrite((Apu*)mem, adr, val); }

static void apu_spcIdle(void* mem, bool waiting) { apu_busIdle((Apu*)mem, waiting); }

// The reference switches of an APU without a machine: every path fast.
static const SnesReference allFast = {};

Apu* apu_init(Snes* snes) {
  Apu* apu = (Apu*)calloc(1, sizeof(Apu));
  if (!apu) return nullptr;
  apu->snes = snes;
  apu->reference = snes ? &snes->reference : &allFast;
  apu->spc = spc_init(apu, apu_spcRead, apu_spcWrite, apu_spcIdle);
  apu->dsp = dsp_init(apu);
  if (!apu->spc || !apu->dsp) {
    apu_free(apu);
    return nullptr;
  }
  apu->spc->onApu = true;
  return apu;
}

void apu_free(Apu* apu) {
  if (!apu) return;
  spc_free(apu->spc);
  dsp_free(apu->dsp);
  free(apu);
}

void apu_reset(Apu* apu) {
  spc_reset(apu->spc, true);
  dsp_reset(apu->dsp);
  memset(apu->ram, 0, sizeof(apu->ram));
  apu->cycles = 0;
  apu->romReadable = true;
  apu->dspAdr = 0;
  memset(apu->inPorts, 0, sizeof(apu->inPorts));
  memset(apu->outPorts, 0, sizeof(apu->outPorts));
  memset(apu->timer, 0, sizeof(apu->timer));
  apu->quietCycles = 0;
  apu->quietBehind = false;
  memset(&apu->loop, 0, sizeof(apu->loop));
}

// Every instruction in full.
__attribute__((noinline)) static int32_t apu_runSteps(Apu* apu, int32_t wantedCycles) {
  int32_t ran = 0;
  while (ran < wantedCycles) {
    uint32_t before = apu->cycles;
    spc_runOpcode(apu->spc);
    ran += (int32_t)(apu->cycles - before);
  }
  return ran;
}

// With the wait loops: after each jump back by at most a short way (or to
// the same pc), the loop there is taken at once or watched.
__attribute__((noinline)) static int32_t apu_runWithLoops(Apu* apu, int32_t wantedCycles) {
  Spc* spc = apu->spc;
  int32_t ran = 0;
  while (ran < wantedCycles) {
    const uint32_t before = apu->cycles;
    const uint16_t pc = spc->pc;
    const bool watching = apu->loop.mode == ApuLoop::watching;
    if (watching) apu_loopWatchStep(apu);
    else spc_runOpcodeOnApu(spc);
    ran += (int32_t)(apu->cycles - before);
    if (ran >= wantedCycles) break;
    if (watching) {
      if (apu->loop.mode == ApuLoop::known) ran += apu_loopBack(apu, wantedCycles - ran);
    } else if ((uint16_t)(pc - spc->pc) <= 64) {
      ran += apu_loopBack(apu, wantedCycles - ran);
    }
  }
  return ran;
}

int32_t apu_runCycles(Apu* apu, int32_t wantedCycles) {
  if (wantedCycles <= 0) return 0;
  if (apu->reference->soundCycles || !apu->spc->onApu) return apu_runSteps(apu, wantedCycles);
  // standing at what may be a boundary of the known loop
  const ApuLoop* l = &apu->loop;
  if (l->mode == ApuLoop::known && ((l->pcBits >> (apu->spc->pc & 31)) & 1)) {
    const int32_t moved = apu_loopSkip(apu, wantedCycles);
    if (moved >= wantedCycles) return moved;
    if (moved > 0) return moved + apu_runWithLoops(apu, wantedCycles - moved);
  }
  return apu_runWithLoops(apu, wantedCycles);
}

void apu_handleState(Apu* apu, StateHandler* sh) {
  apu_syncTimers(apu);
  apu->quietCycles = 0;
  apu->quietBehind = false;  // a loaded clock starts afresh
  memset(&apu->loop, 0, sizeof(apu->loop));
  sh_handleBools(sh, &apu->romReadable, nullptr);
  sh_handleBytes(sh, &apu->dspAdr, &apu->inPorts[0], &apu->inPorts[1], &apu->inPorts[2], &apu->inPorts[3],
                 &apu->inPorts[4], &apu->inPorts[5], &apu->outPorts[0], &apu->outPorts[1], &apu->outPorts[2],
                 &apu->outPorts[3], nullptr);
  sh_handleInts(sh, &apu->cycles, nullptr);
  for (int i = 0; i < 3; i++) {
    Timer* t = &apu->timer[i];
    sh_handleBools(sh, &t->enabled, nullptr);
    sh_handleBytes(sh, &t->cycles, &t->divider, &t->target, &t->counter, nullptr);
  }
  sh_handleByteArray(sh, apu->ram, sizeof(apu->ram));
  spc_handleState(apu->spc, sh);
  dsp_handleState(apu->dsp, sh);
}
