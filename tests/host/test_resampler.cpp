// The resampler from the S-DSP's 32,040 Hz ring to the output rate: output
// counts, the 900-frame bound, clamping, counter wrapping, the DAC filter and
// a tone that keeps its frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio.h"

namespace {

// A stand-in for the S-DSP's ring: 1024 stereo frames and the free-running
// count of frames written.
struct Ring {
  int16_t data[2048] = {};
  uint16_t offset = 0;
  void push(int16_t l, int16_t r) {
    data[2 * (offset & 1023)] = l;
    data[2 * (offset & 1023) + 1] = r;
    offset++;
  }
};

int pull(Resampler* rs, Ring& ring, int16_t* out, int max, double ratio = 1.0) {
  return rs_pullRing(rs, ring.data, ring.offset, ratio, out, max);
}

}  // namespace

TEST(Resampler, StartsFiveFramesBehindAndOutputsNothingWithoutNewFrames) {
  Ring ring;
  ring.offset = 5000;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 48000);
  EXPECT_EQ(rs.read, 5u);
  EXPECT_EQ(rs.write, 10u);
  EXPECT_EQ(rs.frac, 0.0);
  EXPECT_DOUBLE_EQ(rs.step, 32040.0 / 48000.0);
  EXPECT_TRUE(rs.console);
  int16_t out[8192];
  EXPECT_EQ(pull(&rs, ring, out, 4096), 0);
  // One new frame gives about 1 / step output frames.
  ring.push(0, 0);
  int n = pull(&rs, ring, out, 4096);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 2);
  EXPECT_EQ(pull(&rs, ring, out, 0), 0);
  EXPECT_EQ(pull(&rs, ring, out, -3), 0);
}

TEST(Resampler, OneVideoFrameOfSoundGivesAbout800OutputFrames) {
  Ring ring;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 48000);
  int16_t out[8192];
  long total = 0;
  // 600 video frames of 534 or 535 source frames (32040 / 60.0988 per frame).
  double src = 0;
  for (int f = 0; f < 600; f++) {
    double next = (f + 1) * 32040.0 / 60.0988;
    int k = (int)next - (int)src;
    src = next;
    for (int i = 0; i < k; i++) ring.push(100, -100);
    int n = pull(&rs, ring, out, 4096);
    EXPECT_GE(n, 797) << f;
    EXPECT_LE(n, 803) << f;
    total += n;
  }
  // 48,000 / 60.0988 per video frame on average.
  EXPECT_NEAR(total / 600.0, 48000.0 / 60.0988, 0.1);
}

TEST(Resampler, AToneKeepsItsFrequency) {
  for (bool console : {false, true}) {
    for (double hz : {440.0, 1000.0, 5000.0}) {
      Ring ring;
      Resampler rs;
      rs_initRing(&rs, ring.offset, 48000);
      rs.console = console;
      std::vector<int16_t> left;
      int16_t out[8192];
      long t = 0;
      for (int block = 0; block < 300; block++) {
        for (int i = 0; i < 534; i++, t++) ring.push((int16_t)lround(12000 * sin(2 * M_PI * hz * t / 32040.0)), 0);
        int n = pull(&rs, ring, out, 4096);
        for (int i = 0; i < n; i++) left.push_back(out[2 * i]);
      }
      // Count rising zero crossings over the output, skipping the start.
      int crossings = 0;
      size_t first = 0, last = 0;
      for (size_t i = 4801; i < left.size(); i++)
        if (left[i - 1] < 0 && left[i] >= 0) {
          if (!crossings) first = i;
          last = i;
          crossings++;
        }
      ASSERT_GT(crossings, 10);
      double measured = (crossings - 1) * 48000.0 / (double)(last - first);
      EXPECT_NEAR(measured, hz, hz * 0.002) << hz << (console ? " filtered" : "");
    }
  }
}

TEST(Resampler, WithoutTheFilterAFrameOnTheGridIsTheSourceFrame) {
  Ring ring;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 32040);  // step 1: every output frame sits on a source frame
  rs.console = false;
  for (int i = 0; i < 20; i++) ring.push((int16_t)(i * 1000 - 7000), (int16_t)(-i * 333));
  int16_t out[64];
  int n = pull(&rs, ring, out, 32);
  // Counters start at read 5, write 10: counter c is ring frame c - 10, so the
  // first five outputs are the silence that was in the ring before, and the
  // last five frames wait for later data (read + 5 < write).
  ASSERT_EQ(n, 20);
  for (int i = 0; i < n; i++) {
    int frameNo = i - 5;
    int16_t l = frameNo < 0 ? 0 : (int16_t)(frameNo * 1000 - 7000);
    int16_t r = frameNo < 0 ? 0 : (int16_t)(-frameNo * 333);
    EXPECT_EQ(out[2 * i], l) << i;
    EXPECT_EQ(out[2 * i + 1], r) << i;
  }
}

TEST(Resampler, DacFilterWeightsTheNeighbours) {
  Ring ring;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 32040);
  for (int i = 0; i < 40; i++) ring.push(0, 0);
  pull(&rs, ring, nullptr, 0);  // catch up: nothing is written with room 0
  int16_t out[256];
  int n = pull(&rs, ring, out, 128);
  (void)n;
  // An impulse of 10000 gives the seven taps around it.
  for (int i = 0; i < 20; i++) ring.push(i == 10 ? 10000 : 0, 0);
  n = pull(&rs, ring, out, 128);
  std::vector<int> got;
  for (int i = 0; i < n; i++)
    if (out[2 * i]) got.push_back(out[2 * i]);
  std::vector<int> want;
  for (double tapv : zohTaps) want.push_back((int)(10000 * tapv));
  EXPECT_EQ(got, want);
}

TEST(Resampler, OvershootClampsInsteadOfWrapping) {
  Ring ring;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 64080);  // step 0.5: outputs on and halfway between source frames
  rs.console = false;
  // Pairs of full-scale values: halfway inside a pair the cubic overshoots
  // to about +-40959, which must clamp, not wrap to the other sign.
  for (int i = 0; i < 400; i++) {
    int16_t v = ((i / 2) & 1) ? 32767 : -32768;
    ring.push(v, (int16_t)(v == 32767 ? -32768 : 32767));
  }
  int16_t out[8192];
  int n = pull(&rs, ring, out, 4096);
  ASSERT_GT(n, 700);
  int top = 0, bottom = 0;
  for (int i = 40; i < 2 * n; i++) {
    int v = out[i];
    EXPECT_FALSE((v > 20000 && v < 32767) || (v < -20000 && v > -32768)) << i << ": " << v;
    top += v == 32767;
    bottom += v == -32768;
  }
  EXPECT_GT(top, 300);
  EXPECT_GT(bottom, 300);
}

TEST(Resampler, BacklogIsBoundedTo900SourceFrames) {
  Ring ring;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 48000);
  // 1000 frames without a call: the oldest 110 (beyond 900 plus the 10 the
  // counters start with) are skipped.
  for (int i = 0; i < 1000; i++) ring.push(1, 1);
  int16_t out[8192];
  pull(&rs, ring, out, 0);
  EXPECT_EQ(rs.write - rs.read, 900u);
  int n = pull(&rs, ring, out, 4096);
  // What remains (895 frames that may be read) comes out at 48/32.04.
  EXPECT_NEAR(n, 895 * 48000.0 / 32040.0, 2);
  EXPECT_LE(rs.write - rs.read, 6u);
}

TEST(Resampler, RingCounterWrapDoesNotDisturbTheCounters) {
  Ring ring;
  ring.offset = 65536 - 300;
  Resampler rs;
  rs_initRing(&rs, ring.offset, 48000);
  int16_t out[8192];
  long total = 0;
  for (int k = 0; k < 4; k++) {
    for (int i = 0; i < 534; i++) ring.push(5, 5);
    total += pull(&rs, ring, out, 4096);
  }
  EXPECT_EQ(rs.write, 10u + 4 * 534);
  EXPECT_NEAR(total, (4 * 534) * 48000.0 / 32040.0, 3);
  EXPECT_EQ(rs.lastOffset, ring.offset);
}

TEST(Resampler, RatioScalesTheStep) {
  Ring ring;
  Resampler a, b;
  rs_initRing(&a, ring.offset, 48000);
  rs_initRing(&b, ring.offset, 48000);
  for (int i = 0; i < 534; i++) ring.push(0, 0);
  int16_t out[8192];
  int na = pull(&a, ring, out, 4096, 1.0);
  int nb = pull(&b, ring, out, 4096, 2.0);
  EXPECT_NEAR(nb, na / 2.0, 2);
}
