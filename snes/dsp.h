// The S-DSP: eight BRR sample voices with Gaussian interpolation, noise and
// ADSR/GAIN envelopes, the echo unit with its 8-tap FIR filter, the final mix
// and the output ring of 1024 stereo frames (one frame per 32 sound cycles).
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Apu;

struct DspChannel {
  uint16_t pitch;  // 14-bit pitch
  uint16_t pitchCounter;  // bits 12-14 sample in window, 4-11 fraction; >= $4000 asks a decode
  bool pitchModulation;
  int16_t decodeBuffer[12];  // ring of decoded samples, stored doubled
  uint8_t bufferOffset;  // first slot of the next group of 4: 0, 4 or 8
  uint8_t srcn;
  uint16_t decodeOffset;  // sound-RAM address of the current BRR block header
  uint8_t blockOffset;  // offset of the next data byte pair: 1, 3, 5, 7
  uint8_t brrHeader;
  bool useNoise;
  uint8_t startDelay;  // key-on countdown, 5 to 0
  uint8_t adsrRates[4];  // attack, decay, sustain, GAIN rate indices
  uint8_t adsrState;  // 0 attack, 1 decay, 2 sustain, 3 release
  uint8_t sustainLevel;
  uint8_t gainSustainLevel;
  bool useGain;
  uint8_t gainMode;  // 0 linear down, 1 exponential down, 2 linear up, 3 bent up
  bool directGain;
  uint16_t gainValue;
  uint16_t preclampGain;
  uint16_t gain;  // envelope level 0-$7FF
  bool keyOn;
  bool keyOff;
  int16_t sampleOut;
  int8_t volumeL;
  int8_t volumeR;
  bool echoEnable;
};

struct Dsp {
  Apu* apu;  // the owner; its RAM is the sound RAM
  uint8_t ram[0x80];  // the register file
  DspChannel channel[8];
  uint16_t counter;  // global rate counter: $7800 down to 0
  uint16_t dirPage;
  bool evenCycle;
  bool mute;
  bool reset;
  int8_t masterVolumeL;
  int8_t masterVolumeR;
  int16_t sampleOutL;
  int16_t sampleOutR;
  int16_t echoOutL;
  int16_t echoOutR;
  int16_t noiseSample;
  uint8_t noiseRate;
  bool echoWrites;
  int8_t echoVolumeL;
  int8_t echoVolumeR;
  int8_t feedbackVolume;
  uint16_t echoBufferAdr;
  uint16_t echoDelay;
  uint16_t echoLength;
  uint16_t echoBufferIndex;
  uint8_t firBufferIndex;
  int8_t firValues[8];
  int16_t firBufferL[8];
  int16_t firBufferR[8];
  int16_t sampleBuffer[0x800];  // 1024 stereo frames, left then right
  uint16_t sampleOffset;  // frames written so far (wraps)
  // Not machine state: bit v set when voice v stood still in the last frame
  // (a released voice at level 0 that does not move, its outputs 0) and
  // nothing has been written since; such a voice only rereads its block
  // header. Any register write, a reset and a loaded state clear it.
  uint8_t stillVoices;
};

Dsp* dsp_init(Apu* apu);
void dsp_free(Dsp* dsp);
void dsp_reset(Dsp* dsp);
// One stereo frame into the ring.
void dsp_cycle(Dsp* dsp);
// `frames` stereo frames, with nothing written to the sound RAM between
// the first and the last (none of the echo unit's own writes either).
void dsp_cycleFrames(Dsp* dsp, uint32_t frames);
uint8_t dsp_read(Dsp* dsp, uint8_t adr);
void dsp_write(Dsp* dsp, uint8_t adr, uint8_t val);
// Takes `samplesPerFrame` stereo frames spread evenly over the newest video
// frame's worth of the ring (534 frames NTSC, 641 PAL).
void dsp_getSamples(Dsp* dsp, int16_t* sampleData, int samplesPerFrame);
void dsp_handleState(Dsp* dsp, StateHandler* sh);
// The output ring after a loaded state, which does not hold it: silent, and
// at the offset a machine that ran from its reset to the sound clock
// `soundCycles` (an S-DSP frame at each multiple of 32) has it, so that what
// is taken from it depends on the state alone.
void dsp_restartRing(Dsp* dsp, uint32_t soundCycles);
