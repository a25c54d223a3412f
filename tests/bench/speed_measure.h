// Frames per second of the machine on an image, for the speed benchmarks:
// one way of running, and the best of alternated runs of two ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "cpu.h"
#include "romrun.h"
#include "snes.h"

// `step`: every path of the machine in its reference form; `hook`: the exec
// hook (null: the interpreter alone).
inline double sm_framesPerSecond(const std::vector<uint8_t>& rom, int frames, bool step, CpuExecHook hook) {
  Snes* snes = rr_boot(rom);
  if (!snes) return 0;
  snes_useReference(snes, step ? snes_referenceAll : 0);
  snes->cpu->execHook = hook;
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; f++) snes_runFrame(snes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  snes_free(snes);
  return secs > 0 ? frames / secs : 0;
}

// The best of `rounds` runs of each of two ways of running, alternated so
// that both see the same load of a shared machine.
inline void sm_bestOfBoth(const std::vector<uint8_t>& rom, int frames, int rounds, bool stepA, CpuExecHook hookA,
                          bool stepB, CpuExecHook hookB, double* a, double* b) {
  *a = *b = 0;
  for (int r = 0; r < rounds; r++) {
    double fa = sm_framesPerSecond(rom, frames, stepA, hookA);
    double fb = sm_framesPerSecond(rom, frames, stepB, hookB);
    if (fa > *a) *a = fa;
    if (fb > *b) *b = fb;
  }
}
