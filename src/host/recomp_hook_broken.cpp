// Test build only: a recompiled path that goes wrong once, so that the
// verification mode has a difference to find. In the tenth frame it flips a
// work-RAM byte that the interpreter leaves alone.
#include "recomp_hook.h"

#include "cpu.h"
#include "snes.h"

static bool hookRecompBroken(Cpu* cpu) {
  static bool done = false;
  Snes* snes = (Snes*)cpu->mem;
  if (!done && snes->frames >= 10) {
    done = true;
    snes->ram[0x1ffff] ^= 0xa5;
  }
  return hookRecomp(cpu);
}

extern const CpuExecHook host_recompHook = hookRecompBroken;
