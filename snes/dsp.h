// The S-DSP: voices, echo, mixing and the output sample ring.
// NOTE: interface skeleton; the full record is filled in with the sound work.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Apu;

struct Dsp {
  Apu* apu;
};

Dsp* dsp_init(Apu* apu);
void dsp_free(Dsp* dsp);
void dsp_reset(Dsp* dsp);
void dsp_cycle(Dsp* dsp);
uint8_t dsp_read(Dsp* dsp, uint8_t adr);
void dsp_write(Dsp* dsp, uint8_t adr, uint8_t val);
void dsp_getSamples(Dsp* dsp, int16_t* sampleData, int samplesPerFrame);
void dsp_handleState(Dsp* dsp, StateHandler* sh);
