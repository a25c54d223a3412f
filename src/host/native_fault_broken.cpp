// Test build only: a native path that goes wrong once. Before the first
// frame that starts with the machine's frame counter at 10 or more, it flips
// a work-RAM byte that the interpreter leaves alone.
#include "native_fault.h"

#include "snes.h"

void injectNativeFault(Snes* snes) {
  static bool done = false;
  if (!done && snes->frames >= 10) {
    done = true;
    snes->ram[0x1ffff] ^= 0xa5;
  }
}
