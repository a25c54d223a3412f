// The sound's way out of the machine: its sample ring, and the output device
// the play loop queues the resampled sound to (resampler.h).
#pragma once

#include <SDL.h>

#include <cstdint>

#include "resampler.h"

struct Snes;

// The machine's sample ring (1024 stereo frames at 32,040 Hz, interleaved)
// and its free-running write counter.
const int16_t* audio_ring(Snes* snes);
uint16_t audio_ringOffset(Snes* snes);

// Opens the output device: 48 kHz, 16-bit stereo, queued (no callback), and
// starts it. 0 when there is none (said on standard output); *rate is the
// device's rate, 48000 without one. `audioUp`: SDL's audio started.
SDL_AudioDeviceID audio_openDevice(bool audioUp, int* rate);
