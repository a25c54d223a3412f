// The sound side as the CPU sees it: sound RAM, timers, the four ports, the
// boot ROM overlay and catch-up with the master clock.
// NOTE: interface skeleton; the full record is filled in with the sound work.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;
struct Spc;
struct Dsp;

struct Apu {
  Snes* snes;
  Spc* spc;
  Dsp* dsp;
  uint8_t ram[0x10000];
  uint8_t inPorts[6];
  uint8_t outPorts[4];
};

Apu* apu_init(Snes* snes);
void apu_free(Apu* apu);
void apu_reset(Apu* apu);
int32_t apu_runCycles(Apu* apu, int32_t wantedCycles);
void apu_handleState(Apu* apu, StateHandler* sh);
