// The sound's way out of the machine: its sample ring and the output device.
#include "audio.h"

#include <cstdio>

#include "apu.h"
#include "dsp.h"
#include "snes.h"

// Hands out the DSP's own buffer rather than a copy, so later sound overwrites what the pointer
// shows.
const int16_t* audio_ring(Snes* snes) { return snes->apu->dsp->sampleBuffer; }
uint16_t audio_ringOffset(Snes* snes) { return snes->apu->dsp->sampleOffset; }

SDL_AudioDeviceID audio_openDevice(bool audioUp, int* rate) {
  SDL_AudioDeviceID dev = 0;
  SDL_AudioSpec have;
  SDL_zero(have);
  if (audioUp) {
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    // Counted in stereo frames: 512 / 48000 is about 10.7 ms per device buffer.
    want.samples = 512;
    want.callback = nullptr;
    // Allowed changes are 0, so SDL converts where the hardware differs and have.freq stays 48000.
    dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    // SDL opens devices paused; queued sound would not play without this.
    if (dev) SDL_PauseAudioDevice(dev, 0);
    else printf("audio: no device (%s); pacing by the timer\n", SDL_GetError());
  }
  *rate = dev ? have.freq : 48000;
  return dev;
}
