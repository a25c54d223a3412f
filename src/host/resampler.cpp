// The resampler from the S-DSP's 32,040 Hz to the output rate.
#include "resampler.h"

#include "audio.h"

const double zohTaps[7] = {0.005946, -0.016621, 0.074294, 0.87276, 0.074294, -0.016621, 0.005946};

void rs_initRing(Resampler* rs, uint16_t sampleOffset, int outRate) {
  rs->lastOffset = sampleOffset;
  // Start five frames behind the newest data, on frames already in the ring.
  rs->read = 5;
  rs->write = 10;
  rs->frac = 0.0;
  rs->step = (double)rs_sourceRate / (double)outRate;
  rs->console = true;
}

void rs_init(Resampler* rs, Snes* snes, int outRate) { rs_initRing(rs, audio_ringOffset(snes), outRate); }

static inline double tap(const int16_t* ring, uint16_t pos, int ch) { return ring[2 * (pos & 1023) + ch]; }

// One source value at ring position q, through the DAC filter when asked.
static inline double sourceValue(const int16_t* ring, uint16_t q, int ch, bool console) {
  if (!console) return tap(ring, q, ch);
  double s = 0.0;
  for (int i = 0; i < 7; i++) s += zohTaps[i] * tap(ring, (uint16_t)(q - 3 + i), ch);
  return s;
}

int rs_pullRing(Resampler* rs, const int16_t* ring, uint16_t o, double ratio, int16_t* out, int maxOut) {
  rs->write += (uint16_t)(o - rs->lastOffset);
  rs->lastOffset = o;
  if (rs->write - rs->read > rs_maxBacklog) rs->read = rs->write - rs_maxBacklog;
  if (maxOut <= 0) return 0;
  int n = 0;
  // Every access, filter taps included, stays on frames already written.
  while ((int32_t)(rs->write - (rs->read + 5)) > 0 && n < maxOut) {
    uint16_t p = (uint16_t)(o - (uint16_t)(rs->write - rs->read));
    double t = rs->frac;
    for (int ch = 0; ch < 2; ch++) {
      double y0 = sourceValue(ring, (uint16_t)(p - 1), ch, rs->console);
      double y1 = sourceValue(ring, p, ch, rs->console);
      double y2 = sourceValue(ring, (uint16_t)(p + 1), ch, rs->console);
      double y3 = sourceValue(ring, (uint16_t)(p + 2), ch, rs->console);
      double c0 = y1;
      double c1 = 0.5 * (y2 - y0);
      double c2 = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
      double c3 = 0.5 * (y3 - y0) + 1.5 * (y1 - y2);
      double v = ((c3 * t + c2) * t + c1) * t + c0;
      int16_t s;
      if (v > 32767.0) s = 32767;
      else if (v < -32768.0) s = -32768;
      else s = (int16_t)(int)v;
      out[2 * n + ch] = s;
    }
    n++;
    rs->frac += rs->step * ratio;
    while (rs->frac >= 1.0) {
      rs->frac -= 1.0;
      rs->read += 1;
    }
  }
  return n;
}

int rs_pull(Resampler* rs, Snes* snes, double ratio, int16_t* out, int maxOut) {
  return rs_pullRing(rs, audio_ring(snes), audio_ringOffset(snes), ratio, out, maxOut);
}
