// The resampler: turns the S-DSP's 32,040 Hz stereo output, read in place from
// the machine's sample ring, into frames at the output device's rate by cubic
// Hermite interpolation, optionally through a model of the console's DAC
// filter.
#pragma once

#include <cstdint>

struct Snes;

struct Resampler {
  uint32_t read;  // counter of the source frame interpolation stands at
  uint32_t write;  // counter of source frames produced (wraps)
  uint16_t lastOffset;  // the ring's write counter at the previous call
  double frac;  // position between frame `read` and the next, 0 <= frac < 1
  double step;  // source frames per output frame
  bool console;  // apply the console DAC filter
};

constexpr int rs_sourceRate = 32040;
constexpr uint32_t rs_maxBacklog = 900;  // source frames that may wait for output

// The seven taps of the DAC filter, centred on the frame itself.
extern const double zohTaps[7];

void rs_init(Resampler* rs, Snes* snes, int outRate);
int rs_pull(Resampler* rs, Snes* snes, double ratio, int16_t* out, int maxOut);

// The same conversion on a bare ring (1024 stereo frames, interleaved, with
// its free-running write counter); rs_pull reads the machine's ring this way.
void rs_initRing(Resampler* rs, uint16_t sampleOffset, int outRate);
int rs_pullRing(Resampler* rs, const int16_t* ring, uint16_t sampleOffset, double ratio, int16_t* out, int maxOut);
