// Test build only: a recompiled path that goes wrong once, so that the
// verification mode has a difference to find. In the tenth frame it flips a
// work-RAM byte that the interpreter leaves alone.
#ifdef TBQ_BROKEN_RECOMP
#include "cpu.h"
#include "rc_rt.h"
#include "snes.h"

bool hookRecompBroken(Cpu* cpu);

bool hookRecompBroken(Cpu* cpu) {
  static bool done = false;
  Snes* snes = (Snes*)cpu->mem;
  if (!done && snes->frames >= 10) {
    done = true;
    snes->ram[0x1ffff] ^= 0xa5;
  }
  return hookRecomp(cpu);
}
#endif
