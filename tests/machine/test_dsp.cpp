// The S-DSP heard through its fields and its output: BRR decoding, key-on and
// key-off timing, the end and loop flags, envelopes, noise, pitch modulation,
// echo and FIR, mute and reset, the output ring and the save state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "state_bytes.h"
#include "apu.h"
#include "dsp.h"
#include "snes.h"
#include "statehandler.h"

namespace {

struct DspBox {
  Apu* apu;
  Dsp* dsp;
  DspBox() {
    apu = apu_init(nullptr);
    apu_reset(apu);
    dsp = apu->dsp;
  }
  ~DspBox() { apu_free(apu); }
  void reg(uint8_t adr, uint8_t val) { dsp_write(dsp, adr, val); }
  void frames(int n) {
    for (int i = 0; i < n; i++) dsp_cycle(dsp);
  }
  DspChannel& ch(int v) { return dsp->channel[v]; }
  // Directory at $0200: sample `srcn` starts at `start` and loops at `loop`.
  void dirEntry(int srcn, uint16_t start, uint16_t loop) {
    reg(0x5d, 0x02);
    uint8_t* e = apu->ram + 0x200 + 4 * srcn;
    e[0] = start & 0xff;
    e[1] = start >> 8;
    e[2] = loop & 0xff;
    e[3] = loop >> 8;
  }
  void block(uint16_t adr, uint8_t header, uint8_t data) {
    apu->ram[adr] = header;
    for (int i = 1; i < 9; i++) apu->ram[adr + i] = data;
  }
  // Voice v plays a constant endless sample (every decoded value 4096) at one
  // sample per frame, full volume, with the given envelope registers.
  void constantVoice(int v, uint8_t adsr1, uint8_t adsr2, uint8_t gain, uint16_t adr = 0x1000) {
    dirEntry(v, adr, adr);
    block(adr, 0xa3, 0x44);  // shift 10, filter 0, end + loop
    reg((uint8_t)(16 * v + 0), 127);
    reg((uint8_t)(16 * v + 1), 127);
    reg((uint8_t)(16 * v + 2), 0x00);
    reg((uint8_t)(16 * v + 3), 0x10);
    reg((uint8_t)(16 * v + 4), (uint8_t)v);
    reg((uint8_t)(16 * v + 5), adsr1);
    reg((uint8_t)(16 * v + 6), adsr2);
    reg((uint8_t)(16 * v + 7), gain);
  }
  // Plays on: no reset, no mute, echo writes off, master volume full. Two
  // frames with the reset bit still set put every voice into release first,
  // as the time between the sound side's reset and the program's FLG write does.
  void run() {
    frames(2);
    reg(0x6c, 0x20);
    reg(0x0c, 127);
    reg(0x1c, 127);
  }
  // Keys voice v on so that the key-on is taken on the next frame.
  void keyOn(int v) {
    if (!dsp->evenCycle) frames(1);
    reg(0x4c, (uint8_t)(1 << v));
  }
};

// ---- BRR ----

TEST(DspBrr, FiltersShiftsAndClamp) {
  struct Case {
    uint8_t header;
    uint8_t data[2];
    int16_t older, old;  // decodeBuffer[10] and [11]
    int16_t expect[4];
  } cases[] = {
      {0xc0, {0x78, 0x1f}, 0, 0, {28672, -32768, 4096, -4096}},  // shift 12, nibbles 7 8 1 F
      {0xd0, {0x87, 0x78}, 0, 0, {-8192, 0, 0, -8192}},  // shift 13: -4096 or 0
      {0xf0, {0x87, 0x80}, 0, 0, {-8192, 0, -8192, 0}},  // shift 15 likewise
      {0x00, {0x71, 0xf8}, 0, 0, {6, 0, -2, -8}},  // shift 0 halves
      {0x04, {0x00, 0x00}, 0, 2000, {1874, 1756, 1646, 1542}},  // filter 1
      {0x08, {0x00, 0x00}, 1000, 2000, {2874, 3602, 4170, 4570}},  // filter 2
      {0x0c, {0x00, 0x00}, 1000, 2000, {2778, 3364, 3786, 4068}},  // filter 3
      {0x48, {0x31, 0xfe}, -3000, 5000, {12390, 18946, 24482, 28874}},
      {0x7c, {0x9a, 0x5c}, 2000, -6000, {-13304, -19800, -24132, -27790}},
      // the sum saturates to 16 bits, then the doubling wraps
      {0xc8, {0x70, 0x00}, 0, 32000, {-2, -30004, 8340, -21510}},
      {0xc8, {0x80, 0x00}, 0, -32768, {0, 30720, -6976, 23438}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << std::hex << (int)c.header);
    DspBox b;
    DspChannel& ch = b.ch(0);
    b.apu->ram[0x1000] = c.header;
    b.apu->ram[0x1001] = c.data[0];
    b.apu->ram[0x1002] = c.data[1];
    ch.decodeOffset = 0x1000;
    ch.blockOffset = 1;
    ch.bufferOffset = 0;
    ch.pitchCounter = 0x4000;
    ch.decodeBuffer[10] = c.older;
    ch.decodeBuffer[11] = c.old;
    b.frames(1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ch.decodeBuffer[i], c.expect[i]) << i;
    EXPECT_EQ(ch.bufferOffset, 4);
    EXPECT_EQ(ch.blockOffset, 3);
  }
}

// ---- Gaussian interpolation ----

// A voice with a held position: pitch 0, no decode pending, level $7F0. Its
// output in one frame is the interpolation of four decodeBuffer slots from
// (pitchCounter >> 12) + bufferOffset on (mod 12), weighed by the table at the
// fraction (pitchCounter >> 4) & $FF, times $7F0 / $800, with bit 0 cleared.
TEST(DspGauss, InterpolationCases) {
  struct Case {
    const char* name;
    int16_t slots[12];
    uint8_t bufferOffset;
    uint16_t pitchCounter;
    int16_t sampleOut;
  } cases[] = {
      // taps 370 + 1305 + 374 (+ 0): 740 + 2610 + 748 = 4098
      {"constant, f 0", {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096}, 0, 0x0000, 4064},
      // the first three taps give 5919 + 20878 + 5983 = 32780, which wraps
      // to -32756 before the fourth (weight 0) is added
      {"three-tap wrap",
       {32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766},
       0,
       0x0000,
       -32502},
      // f $FF: 0 + 5983 + 20878 = 26861, then + 5919 = 32780 saturates
      {"fourth tap saturates",
       {32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766},
       0,
       0x0ff0,
       32510},
      // -5920 - 20880 - 5984 = -32784 wraps to 32752
      {"negative wrap",
       {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
       0,
       0x0000,
       32496},
      {"negative saturation",
       {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
       0,
       0x0ff0,
       -32512},
      // each negative product shifts down to -1: -3, bit 0 cleared -4
      {"arithmetic shifts", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 0, 0x0000, -4},
      // slots 5-8 = 0, 1000, 2000, 3000 at f $40 (taps 168, 1210, 659, 11):
      // 0 + 590 + 643 + 16 = 1249, bit 0 cleared 1248
      {"position 1 + offset 4",
       {-5000, -4000, -3000, -2000, -1000, 0, 1000, 2000, 3000, 4000, 5000, 6000},
       4,
       0x1400,
       1238},
      // position 3 + offset 8 = 11: slots 11, 0, 1, 2 at f $80
      {"window wraps the ring",
       {-5000, -4000, -3000, -2000, -1000, 0, 1000, 2000, 3000, 4000, 5000, 6000},
       8,
       0x3800,
       -4138},
      {"position 2, f $FF",
       {-5000, -4000, -3000, -2000, -1000, 0, 1000, 2000, 3000, 4000, 5000, 6000},
       0,
       0x2ff0,
       -998},
      {"alternating, f $80",
       {20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000},
       0,
       0x0800,
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspBox b;
    b.reg(0x6c, 0x20);  // out of reset
    b.reg(0x07, 0x7f);  // direct level $7F0
    DspChannel& ch = b.ch(0);
    memcpy(ch.decodeBuffer, c.slots, sizeof(ch.decodeBuffer));
    ch.bufferOffset = c.bufferOffset;
    ch.pitchCounter = c.pitchCounter;
    ch.gain = 0x7f0;
    b.frames(1);
    EXPECT_EQ(ch.sampleOut, c.sampleOut);
    EXPECT_EQ(ch.pitchCounter, c.pitchCounter);  // pitch 0 holds the position
  }
}

// ---- key-on, key-off, end and loop ----

TEST(DspVoice, KeyOnTimeline) {
  DspBox b;
  b.constantVoice(0, 0x8f, 0xe0, 0);  // attack rate 31
  b.run();
  b.reg(0x7c, 0);
  b.dsp->ram[0x7c] = 0x01;  // as if the voice had ended before
  b.keyOn(0);
  DspChannel& ch = b.ch(0);
  struct Row {
    int startDelay;
    uint16_t gain;
    bool endx;
    bool sounding;
  } rows[] = {
      {5, 0, true, false},  // the key-on is taken, the voice still in its old state
      {4, 0, false, false},  // restart at the start address, end flag cleared
      {3, 0, false, false},  // three frames decode the first 12 samples
      {2, 0, false, false},    {1, 0, false, false},
      {0, 1024, false, false},  // the delay ends and the envelope takes its first step
      {0, 2047, false, true},  // first output, from the level before this frame's step
      {0, 2047, false, true},  // decay: sustain level 7 at once; its slow rate lets no step through
      {0, 2047, false, true},  // sustain rate 0 holds
  };
  for (size_t f = 0; f < sizeof(rows) / sizeof(rows[0]); f++) {
    SCOPED_TRACE(f);
    b.frames(1);
    EXPECT_EQ(ch.startDelay, rows[f].startDelay);
    EXPECT_EQ(ch.gain, rows[f].gain);
    EXPECT_EQ((b.dsp->ram[0x7c] & 1) != 0, rows[f].endx);
    EXPECT_EQ(ch.sampleOut != 0, rows[f].sounding);
    EXPECT_EQ(b.dsp->ram[0x08], ch.gain >> 4);  // ENVX
    EXPECT_EQ(b.dsp->ram[0x09], (uint8_t)(ch.sampleOut >> 8));  // OUTX
  }
  // full level of a constant 4096 sample: the taps give 4098, x $7FF >> 11
  // is 4095, bit 0 cleared 4094
  EXPECT_EQ(ch.sampleOut, 4094);
}

TEST(DspVoice, KeyOnWithdrawnBeforeAnEvenFrameStartsNothing) {
  DspBox b;
  b.constantVoice(0, 0x8f, 0xe0, 0);
  b.run();
  b.frames(1);  // now odd
  ASSERT_FALSE(b.dsp->evenCycle);
  b.reg(0x4c, 0x01);
  b.frames(1);  // odd frame: not taken
  EXPECT_TRUE(b.ch(0).keyOn);
  b.reg(0x4c, 0x00);
  b.frames(20);
  EXPECT_EQ(b.ch(0).startDelay, 0);
  EXPECT_EQ(b.ch(0).gain, 0);
  // the same key-on left in place is taken on the even frame
  b.reg(0x4c, 0x01);
  b.frames(1);
  EXPECT_EQ(b.ch(0).startDelay, 5);
}

TEST(DspVoice, KeyOffReleasesOnEvenFramesIn256Frames) {
  DspBox b;
  b.constantVoice(0, 0x8f, 0xe0, 0);  // attack 31, sustain level 7, sustain rate 0
  b.run();
  b.keyOn(0);
  b.frames(12);
  ASSERT_EQ(b.ch(0).gain, 0x7ff);
  ASSERT_EQ(b.ch(0).adsrState, 2);
  if (!b.dsp->evenCycle) b.frames(1);
  b.reg(0x5c, 0x01);
  int n = 0;
  while (b.ch(0).gain != 0 && n < 1000) {
    b.frames(1);
    n++;
    EXPECT_EQ(b.ch(0).adsrState, 3);
  }
  EXPECT_EQ(n, 256);
  // key-off held: a key-on wins for its frame only, then release again
  b.reg(0x4c, 0x01);
  if (!b.dsp->evenCycle) b.frames(1);
  b.frames(1);
  EXPECT_EQ(b.ch(0).adsrState, 0);
  b.frames(1);  // odd
  b.frames(1);  // even: key-off forces release
  EXPECT_EQ(b.ch(0).adsrState, 3);
}

TEST(DspVoice, EndAndLoopFlags) {
  DspBox b;
  // block A (no flags) at $1000, block B at $1009 with end + loop; loop at $1009
  b.dirEntry(0, 0x1000, 0x1009);
  b.block(0x1000, 0xa0, 0x11);
  b.block(0x1009, 0xa3, 0x22);
  b.reg(0x00, 127);
  b.reg(0x03, 0x10);
  b.reg(0x05, 0x8f);
  b.reg(0x06, 0xe0);
  b.run();
  b.reg(0x7c, 0);
  b.keyOn(0);
  DspChannel& ch = b.ch(0);
  // pitch $1000: 4 samples per 4 frames, so a 16-sample block lasts 16 frames;
  // the first block's last pair is decoded 10 frames after the key-on frame
  std::vector<int> endxFrames;
  std::vector<uint16_t> offsets;
  for (int f = 0; f < 60; f++) {
    uint8_t before = b.dsp->ram[0x7c];
    b.frames(1);
    if (!(before & 1) && (b.dsp->ram[0x7c] & 1)) {
      endxFrames.push_back(f);
      b.reg(0x7c, 0x55);  // any write clears every end flag
      EXPECT_EQ(b.dsp->ram[0x7c], 0);
    }
    offsets.push_back(ch.decodeOffset);
  }
  ASSERT_GE(offsets.size(), 12u);
  EXPECT_EQ(offsets[9], 0x1000);
  EXPECT_EQ(offsets[10], 0x1009);  // block A done: the next block
  EXPECT_EQ(endxFrames, (std::vector<int>{26, 42, 58}));  // block B ends and loops to itself
  EXPECT_EQ(offsets[26], 0x1009);
  EXPECT_GT(ch.gain, 0);
  EXPECT_NE(ch.adsrState, 3);

  // end without loop: silenced when the block becomes current
  DspBox c;
  c.dirEntry(0, 0x1000, 0x1000);
  c.block(0x1000, 0xa1, 0x33);
  c.reg(0x00, 127);
  c.reg(0x03, 0x10);
  c.reg(0x05, 0x8f);
  c.run();
  c.keyOn(0);
  c.frames(2);
  EXPECT_EQ(c.ch(0).adsrState, 0);
  c.frames(1);  // the header is read from the block
  EXPECT_EQ(c.ch(0).adsrState, 3);
  c.frames(40);
  EXPECT_EQ(c.ch(0).gain, 0);
  EXPECT_EQ(c.dsp->ram[0x7c] & 1, 1);
}

TEST(DspVoice, EndxIsFFAfterReset) {
  DspBox b;
  EXPECT_EQ(dsp_read(b.dsp, 0x7c), 0xff);
  b.reg(0x7c, 0x12);
  EXPECT_EQ(dsp_read(b.dsp, 0x7c), 0);
  // every other register reads back what was written
  b.reg(0x2a, 0x9c);
  b.reg(0x1d, 0x31);
  EXPECT_EQ(dsp_read(b.dsp, 0x2a), 0x9c);
  EXPECT_EQ(dsp_read(b.dsp, 0x1d), 0x31);
}

// ---- envelopes ----

// Starts voice 0 and runs until its envelope has taken its first step.
void startEnvelope(DspBox& b, uint8_t adsr1, uint8_t adsr2, uint8_t gain) {
  b.constantVoice(0, adsr1, adsr2, gain);
  b.run();
  b.keyOn(0);
  b.frames(6);
  ASSERT_EQ(b.ch(0).startDelay, 0);
}

TEST(DspEnvelope, AttackStepsOf32AtTheRatePeriod) {
  struct Case {
    int ar;
    int period;
  } cases[] = {{14, 3}, {12, 8}, {10, 20}, {8, 48}, {6, 128}, {4, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ar);
    DspBox b;
    startEnvelope(b, (uint8_t)(0x80 | c.ar), 0xe0, 0);
    DspChannel& ch = b.ch(0);
    int steps = 0, last = -1, f = 0;
    uint16_t prev = ch.gain;
    for (; f < c.period * 70 && ch.adsrState == 0; f++) {
      b.frames(1);
      if (ch.gain != prev) {
        EXPECT_EQ(ch.gain, prev + 32);
        if (last >= 0) {
          EXPECT_EQ(f - last, c.period);
        }
        last = f;
        steps++;
        prev = ch.gain;
      }
    }
    // 63 steps reach 2016; the next frame's step would pass $7FF, which ends
    // the attack on that frame even though the rate lets no step through
    EXPECT_EQ(steps, 63);
    EXPECT_EQ(ch.gain, 2016);
    EXPECT_EQ(ch.adsrState, 1);
    EXPECT_EQ(f - 1 - last, 1);
  }
  // rate 31 adds 1024 per frame: 0, 1024, then $7FF
  DspBox b;
  startEnvelope(b, 0x8f, 0xe0, 0);
  EXPECT_EQ(b.ch(0).gain, 1024);
  b.frames(1);
  EXPECT_EQ(b.ch(0).gain, 0x7ff);
  EXPECT_EQ(b.ch(0).adsrState, 1);
}

TEST(DspEnvelope, DecayStopsAtTheSustainLevel) {
  // Exponential steps from $7FF until a computed step lands in the band whose
  // top 3 bits equal SL: the state turns to sustain on that frame, and the
  // level takes the step only when the rate fires on it. A decay period is 2
  // frames or more, so once a step has been taken the next frame (which does
  // not fire) already computes the step into the band: the level then holds
  // one step above the band. Only the very first step (SL 7) can land on a
  // firing frame, depending on the counter's phase.
  struct Case {
    int sl;
    uint16_t counter;  // at the first decay frame; decay rate 30 fires on even values
    int changes;  // steps the level takes
    int level;  // the level held in sustain
    int frames;  // decay frames until the state turns
  } cases[] = {
      {0, 30712, 439, 256, 878}, {1, 30712, 311, 513, 622}, {3, 30712, 162, 1025, 324}, {5, 30712, 68, 1539, 136},
      {6, 30712, 31, 1799, 62},  {6, 30711, 31, 1799, 63},  {7, 30712, 1, 2039, 1},     {7, 30711, 0, 2047, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SL " << c.sl << " counter " << c.counter);
    DspBox b;
    // attack 31, decay rate 30 (every other frame), sustain rate 0 (holds)
    startEnvelope(b, 0xff, (uint8_t)(c.sl << 5), 0);
    DspChannel& ch = b.ch(0);
    ASSERT_EQ(ch.gain, 1024);
    b.frames(1);
    ASSERT_EQ(ch.gain, 0x7ff);
    ASSERT_EQ(ch.adsrState, 1);
    b.dsp->counter = c.counter;
    int changes = 0, f = 0;
    uint16_t prev = ch.gain;
    for (; f < 2000 && ch.adsrState == 1; f++) {
      b.frames(1);
      if (ch.gain != prev) {
        EXPECT_EQ(ch.gain, prev - ((prev - 1) >> 8) - 1);
        changes++;
      }
      prev = ch.gain;
    }
    EXPECT_EQ(ch.adsrState, 2);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(ch.gain, c.level);
    EXPECT_EQ(f, c.frames);
    b.frames(3000);
    EXPECT_EQ(ch.gain, c.level);  // sustain rate 0 never fires
    EXPECT_EQ(ch.adsrState, 2);
  }
}

TEST(DspEnvelope, SustainWithARateKeepsFallingToZero) {
  // SL 7: the first decay step already lands in the band, so sustain starts
  // at once and falls exponentially at its own rate down to 0, where it stays.
  struct Case {
    int sr;
    int period;
    uint16_t counter;  // at the first decay frame
    int startLevel;  // the level when sustain begins
    int steps;  // exponential steps from there to 0
  } cases[] = {
      {31, 1, 30712, 2039, 694},
      {28, 4, 30712, 2039, 694},
      {26, 6, 30712, 2039, 694},
      {21, 20, 30711, 2047, 695},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sr);
    DspBox b;
    startEnvelope(b, 0xff, (uint8_t)(0xe0 | c.sr), 0);
    DspChannel& ch = b.ch(0);
    b.frames(1);
    ASSERT_EQ(ch.gain, 0x7ff);
    b.dsp->counter = c.counter;
    b.frames(1);
    ASSERT_EQ(ch.adsrState, 2);
    EXPECT_EQ(ch.gain, c.startLevel);
    int steps = 0, last = -1, f = 0;
    uint16_t prev = ch.gain;
    for (; f < 40 * 1024 && ch.gain != 0; f++) {
      b.frames(1);
      if (ch.gain != prev) {
        EXPECT_EQ(ch.gain, prev - ((prev - 1) >> 8) - 1);
        if (last >= 0) {
          EXPECT_EQ(f - last, c.period);
        }
        last = f;
        steps++;
        prev = ch.gain;
      }
      EXPECT_EQ(ch.adsrState, 2);
    }
    EXPECT_EQ(ch.gain, 0);
    EXPECT_EQ(steps, c.steps);
    b.frames(100);
    EXPECT_EQ(ch.gain, 0);
    EXPECT_EQ(ch.adsrState, 2);
  }
}

TEST(DspEnvelope, GainModesReachTheirLevels) {
  struct Case {
    const char* name;
    uint8_t gain;
    uint16_t from;
    uint16_t to;
    int frames;
  } cases[] = {
      {"direct", 0x40, 0, 0x400, 1},
      {"direct max", 0x7f, 0x123, 0x7f0, 1},
      {"linear increase", 0xdf, 0, 0x7ff, 64},
      {"bent increase", 0xff, 0, 0x7ff, 112},
      {"bent increase to $600", 0xff, 0, 0x600, 48},
      {"linear decrease", 0x9f, 0x7ff, 0, 64},
      {"exponential decrease", 0xbf, 0x7ff, 0, 695},
      // rate 28 fires when the counter is a multiple of 4; it stands at
      // $77F9 when the GAIN write lands, so the first step comes on the
      // second frame and the 64th on frame 2 + 63 x 4
      {"linear increase, rate 28 (every 4th frame)", 0xdc, 0, 0x7ff, 2 + 63 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspBox b;
    startEnvelope(b, 0x00, 0x00, 0x00);  // GAIN mode, direct 0
    DspChannel& ch = b.ch(0);
    ASSERT_EQ(b.dsp->counter, 0x77f9);
    ch.gain = c.from;
    ch.preclampGain = c.from;
    b.reg(0x07, c.gain);
    int f = 0;
    while (ch.gain != c.to && f < 5000) {
      b.frames(1);
      f++;
    }
    EXPECT_EQ(f, c.frames);
  }
}

TEST(DspEnvelope, GainRateZeroHoldsTheLevel) {
  DspBox b;
  startEnvelope(b, 0x00, 0x00, 0x20);  // direct $20 -> $200
  ASSERT_EQ(b.ch(0).gain, 0x200);
  b.reg(0x07, 0xc0);  // linear increase, rate 0
  b.frames(40000);
  EXPECT_EQ(b.ch(0).gain, 0x200);
}

TEST(DspEnvelope, CounterSequenceAndRateOne) {
  DspBox b;
  EXPECT_EQ(b.dsp->counter, 0);
  b.frames(1);
  EXPECT_EQ(b.dsp->counter, 0x7800);
  b.frames(1);
  EXPECT_EQ(b.dsp->counter, 0x77ff);
  b.frames(0x77ff);
  EXPECT_EQ(b.dsp->counter, 0);
  b.frames(1);
  EXPECT_EQ(b.dsp->counter, 0x7800);

  // A GAIN voice in linear increase at rate 1 across the wrap: it steps on the
  // frames whose counter (before the frame's count) is a multiple of 2048,
  // so on both the frame with 0 and the next one with $7800, and otherwise
  // 2048 frames apart.
  DspBox c;
  startEnvelope(c, 0x00, 0x00, 0x00);
  DspChannel& ch = c.ch(0);
  c.reg(0x07, 0xc1);
  for (int f = 0; f < 0x7801 && c.dsp->counter != 0x1001; f++) c.frames(1);
  ASSERT_EQ(c.dsp->counter, 0x1001);
  struct Step {
    int frame;
    uint16_t counter;
  };
  std::vector<Step> steps;
  uint16_t prev = ch.gain;
  for (int f = 0; f < 5 * 2048 + 2; f++) {
    uint16_t counter = c.dsp->counter;
    c.frames(1);
    if (ch.gain != prev) {
      EXPECT_EQ(ch.gain, prev + 32);
      steps.push_back({f, counter});
      prev = ch.gain;
    }
  }
  ASSERT_EQ(steps.size(), 6u);
  Step want[] = {{1, 0x1000}, {2049, 0x0800}, {4097, 0}, {4098, 0x7800}, {6146, 0x7000}, {8194, 0x6800}};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(steps[i].frame, want[i].frame) << i;
    EXPECT_EQ(steps[i].counter, want[i].counter) << i;
  }
}

// ---- noise, pitch modulation ----

TEST(DspNoise, SequenceAndVoiceOutput) {
  DspBox b;
  EXPECT_EQ(b.dsp->noiseSample, 0x4000);
  b.reg(0x6c, 0x3f);  // rate 31: every frame, echo writes off
  int16_t expect[] = {0x2000, 0x1000, 0x0800, 0x0400, 0x0200, 0x0100, 0x0080, 0x0040,
                      0x0020, 0x0010, 0x0008, 0x0004, 0x0002, 0x4001, 0x6000};
  for (int16_t e : expect) {
    b.frames(1);
    EXPECT_EQ(b.dsp->noiseSample, e);
  }
  // rate 0: the generator holds
  b.reg(0x6c, 0x20);
  b.frames(100);
  EXPECT_EQ(b.dsp->noiseSample, 0x6000);
  // a noise voice outputs the generator scaled by its level
  DspBox c;
  c.constantVoice(0, 0x00, 0x00, 0x7f);  // direct $7F0
  c.reg(0x3d, 0x01);
  c.run();
  c.reg(0x6c, 0x3f);
  c.keyOn(0);
  c.frames(12);
  for (int i = 0; i < 20; i++) {
    int16_t n = c.dsp->noiseSample;
    c.frames(1);
    int32_t s = (int16_t)(uint16_t)(n * 2);
    EXPECT_EQ(c.ch(0).sampleOut, ((s * 0x7f0) >> 11) & ~1);
  }
}

TEST(DspPitch, ModulationByThePreviousVoice) {
  struct Case {
    uint16_t pitch;
    uint8_t pmon;
  } cases[] = {{0x1000, 0x02}, {0x0800, 0x02}, {0x3fff, 0x02}, {0x1000, 0x01}, {0x1000, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pitch << " pmon " << (int)c.pmon);
    DspBox b;
    b.constantVoice(0, 0x00, 0x00, 0x7f);
    b.constantVoice(1, 0x00, 0x00, 0x7f, 0x1100);
    b.reg(0x12, c.pitch & 0xff);
    b.reg(0x13, c.pitch >> 8);
    b.reg(0x02, c.pitch & 0xff);
    b.reg(0x03, c.pitch >> 8);
    b.block(0x1000, 0xb3, 0xcc);  // voice 0: a negative constant
    b.reg(0x2d, c.pmon);
    b.run();
    b.reg(0x4c, 0x03);
    b.frames(14);
    for (int i = 0; i < 30; i++) {
      uint16_t pc0 = b.ch(0).pitchCounter, pc1 = b.ch(1).pitchCounter;
      b.frames(1);
      int32_t mod = (c.pmon & 2) ? ((b.ch(0).sampleOut >> 5) * c.pitch) >> 10 : 0;
      uint16_t p1 = (uint16_t)(c.pitch + mod);
      uint16_t want1 = (uint16_t)((pc1 & 0x3fff) + p1);
      if (want1 & 0x8000) want1 = 0x7fff;
      EXPECT_EQ(b.ch(1).pitchCounter, want1);
      EXPECT_EQ(b.ch(0).pitchCounter, (uint16_t)((pc0 & 0x3fff) + c.pitch));  // never modulated
      EXPECT_LE(b.ch(1).pitchCounter, 0x7fff);
    }
  }
  // the ceiling: pitch $3FFF with a strongly positive modulator
  DspBox b;
  b.constantVoice(0, 0x00, 0x00, 0x7f);
  b.constantVoice(1, 0x00, 0x00, 0x7f, 0x1100);
  b.block(0x1000, 0xc3, 0x77);  // large positive
  b.reg(0x12, 0xff);
  b.reg(0x13, 0x3f);
  b.reg(0x2d, 0x02);
  b.run();
  b.reg(0x4c, 0x03);
  b.frames(20);
  ASSERT_GT(b.ch(0).sampleOut, 8000);
  b.ch(1).pitchCounter = 0x3fff;
  b.frames(1);
  EXPECT_EQ(b.ch(1).pitchCounter, 0x7fff);
}

// ---- echo, mute, reset ----

// Echo input only: no voices, master volume 0, echo volume full, the word at
// ESA x 256 set by the test before each frame.
TEST(DspEcho, FirTapsWeighNewestAndOldest) {
  struct Case {
    int tap;
    int delay;
  } cases[] = {{7, 0}, {0, 7}, {3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tap);
    DspBox b;
    b.reg(0x6c, 0x20);
    b.reg(0x6d, 0x40);  // ESA $4000, EDL 0
    b.reg(0x2c, 127);
    b.reg(0x3c, 127);
    b.reg((uint8_t)(0x0f + 16 * c.tap), 0x7f);
    std::vector<int16_t> in;
    for (int f = 0; f < 30; f++) {
      int16_t w = (int16_t)(1000 * f - 9000);
      in.push_back(w);
      b.apu->ram[0x4000] = w & 0xff;
      b.apu->ram[0x4001] = (uint16_t)w >> 8;
      b.apu->ram[0x4002] = (uint16_t)(-w) & 0xff;
      b.apu->ram[0x4003] = (uint16_t)(-w) >> 8;
      b.frames(1);
      int16_t src = f >= c.delay ? in[f - c.delay] : 0;
      int32_t sumL = (((src >> 1) * 127) >> 6) & ~1;
      int32_t sumR = ((((int16_t)-src >> 1) * 127) >> 6) & ~1;
      EXPECT_EQ(b.dsp->sampleOutL, (sumL * 127) >> 7) << f;
      EXPECT_EQ(b.dsp->sampleOutR, (sumR * 127) >> 7) << f;
    }
  }
}

// Every echo word $7FFE on the left (history 16383) and $8000 on the right
// (history -16384); EVOL -128 puts exactly minus the filter sum on the output.
// One tap of $7F gives (16383 x 127) >> 6 = 32510 on the left and -32512 on
// the right. The running sum wraps to 16 bits after the seventh tap; the eighth
// is added unwrapped and the total saturates.
TEST(DspEcho, FirSumWrapsAfterSevenTapsThenSaturates) {
  struct Case {
    const char* name;
    int8_t coef[8];
    int16_t outL, outR;  // -sumL, -sumR (saturated)
  } cases[] = {
      // 65020 wraps to -516; -65024 wraps to 512
      {"C5 = C6 = $7F", {0, 0, 0, 0, 0, 0x7f, 0x7f, 0}, 516, -512},
      // seven taps 227570 wrap to 30962, + 32510 = 63472 saturates to 32767,
      // bit 0 cleared 32766; the right: -227584 wraps to -30976, - 32512
      // saturates to -32768, and its negation saturates to 32767
      {"all eight $7F", {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f}, -32766, 32767},
      {"C7 alone", {0, 0, 0, 0, 0, 0, 0, 0x7f}, -32510, 32512},
      // two taps wrap only when they are among the first seven
      {"C6 = C7 = $7F", {0, 0, 0, 0, 0, 0, 0x7f, 0x7f}, -32766, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspBox b;
    b.reg(0x6c, 0x20);  // echo writes off: the words stay
    b.reg(0x6d, 0x40);  // ESA $4000, EDL 0
    b.reg(0x2c, 0x80);
    b.reg(0x3c, 0x80);
    for (int i = 0; i < 8; i++) b.reg((uint8_t)(0x0f + 16 * i), (uint8_t)c.coef[i]);
    const uint8_t words[4] = {0xfe, 0x7f, 0x00, 0x80};
    memcpy(b.apu->ram + 0x4000, words, 4);
    b.frames(8);  // the whole history holds the words now
    for (int f = 0; f < 3; f++) {
      b.frames(1);
      EXPECT_EQ(b.dsp->sampleOutL, c.outL) << f;
      EXPECT_EQ(b.dsp->sampleOutR, c.outR) << f;
    }
  }
}

TEST(DspEcho, EdlZeroRewritesTheSameFourBytes) {
  DspBox b;
  b.reg(0x6c, 0x00);  // echo writes on
  b.reg(0x6d, 0x30);
  b.reg(0x7d, 0x00);
  for (int i = 0; i < 8; i++) b.apu->ram[0x3000 + i] = 0x11;
  b.frames(50);
  for (int i = 0; i < 4; i++) EXPECT_EQ(b.apu->ram[0x3000 + i], 0);
  for (int i = 4; i < 8; i++) EXPECT_EQ(b.apu->ram[0x3000 + i], 0x11);
  EXPECT_EQ(b.dsp->echoBufferIndex, 0);
}

TEST(DspEcho, NewDelayTakesEffectWhenTheBufferStartsOver) {
  DspBox b;
  b.reg(0x6c, 0x20);
  b.reg(0x7d, 0x02);  // 1024 frames
  b.frames(100);
  EXPECT_EQ(b.dsp->echoLength, 4096);
  b.reg(0x7d, 0x01);
  int wrapAt = -1;
  for (int f = 0; f < 2000; f++) {
    b.frames(1);
    if (b.dsp->echoBufferIndex == 0 && wrapAt < 0) wrapAt = f;
  }
  EXPECT_EQ(wrapAt, 1024 - 100 - 1);
  EXPECT_EQ(b.dsp->echoLength, 2048);
  // from then on the buffer is 512 frames long
  int zeros = 0;
  for (int f = 0; f < 1024; f++) {
    b.frames(1);
    if (b.dsp->echoBufferIndex == 0) zeros++;
  }
  EXPECT_EQ(zeros, 2);
}

TEST(DspEcho, FeedbackAndEchoedVoice) {
  DspBox b;
  b.constantVoice(0, 0x00, 0x00, 0x7f);
  b.run();
  b.reg(0x6c, 0x00);  // echo writes on
  b.reg(0x4d, 0x01);  // voice 0 into the echo
  b.reg(0x6d, 0x50);
  b.reg(0x7d, 0x00);
  b.reg(0x0d, 0x40);  // feedback one half
  b.reg(0x7f, 0x7f);  // C7: the newest sample
  b.keyOn(0);
  b.frames(20);
  int16_t echoIn = (int16_t)(b.apu->ram[0x5000] | b.apu->ram[0x5001] << 8);
  b.frames(1);
  int32_t sum = (((echoIn >> 1) * 127) >> 6) & ~1;
  int32_t voice = (b.ch(0).sampleOut * 127) >> 7;
  int32_t want = std::min(32767, voice + ((sum * 0x40) >> 7)) & ~1;
  int16_t written = (int16_t)(b.apu->ram[0x5000] | b.apu->ram[0x5001] << 8);
  EXPECT_EQ(written, want);
  EXPECT_GT(written, voice);
}

TEST(DspMix, MuteZeroesTheRingButTheEchoIsStillWritten) {
  DspBox b;
  b.constantVoice(0, 0x00, 0x00, 0x7f);
  b.run();
  b.reg(0x4d, 0x01);
  b.reg(0x6d, 0x60);
  b.reg(0x7d, 0x00);
  b.reg(0x6c, 0x40);  // mute, echo writes on
  b.keyOn(0);
  uint16_t start = b.dsp->sampleOffset;
  b.frames(30);
  EXPECT_NE(b.ch(0).sampleOut, 0);
  for (uint16_t k = start; k != b.dsp->sampleOffset; k++) {
    EXPECT_EQ(b.dsp->sampleBuffer[2 * (k & 0x3ff)], 0);
    EXPECT_EQ(b.dsp->sampleBuffer[2 * (k & 0x3ff) + 1], 0);
  }
  EXPECT_NE(b.apu->ram[0x6000] | b.apu->ram[0x6001] << 8, 0);
  // unmuted, the same voice reaches the ring
  b.reg(0x6c, 0x00);
  b.frames(1);
  EXPECT_NE(b.dsp->sampleBuffer[2 * ((b.dsp->sampleOffset - 1) & 0x3ff)], 0);
}

// Each voice's share is added into the main and echo sums with saturation
// after every voice, so the order matters: two loud positive voices pin the
// sum at 32767 and a third, negative one then pulls it down from there.
TEST(DspMix, SumsSaturateAfterEveryVoice) {
  DspBox b;
  b.constantVoice(0, 0x00, 0x00, 0x7f, 0x1000);
  b.constantVoice(1, 0x00, 0x00, 0x7f, 0x1100);
  b.constantVoice(2, 0x00, 0x00, 0x7f, 0x1200);
  b.block(0x1000, 0xc3, 0x77);  // shift 12, nibble 7: 28672
  b.block(0x1100, 0xc3, 0x77);
  b.block(0x1200, 0xc3, 0x99);  // nibble -7: -28672
  b.run();
  b.reg(0x0c, 0x80);  // MVOLL -128: the output is exactly minus the main sum
  b.reg(0x1c, 0x80);
  b.reg(0x4d, 0x07);  // all three into the echo sum too
  b.reg(0x6d, 0x50);  // ESA $5000, EDL 0, EFB 0, FIR 0: the echo sum is written as it is
  b.reg(0x6c, 0x00);  // echo writes on
  b.reg(0x4c, 0x07);
  b.frames(20);
  // taps 370 + 1305 + 374 on a constant 28672: 28686; x $7F0 >> 11: 28460
  ASSERT_EQ(b.ch(0).sampleOut, 28460);
  ASSERT_EQ(b.ch(1).sampleOut, 28460);
  ASSERT_EQ(b.ch(2).sampleOut, -28462);
  b.frames(1);
  // x 127 >> 7: 28237 each; the pair saturates to 32767; the third adds
  // -28240: 4527. Saturating only once at the end would give 28234.
  EXPECT_EQ(b.dsp->sampleOutL, -4527);
  EXPECT_EQ(b.dsp->sampleOutR, -4527);
  EXPECT_EQ(b.dsp->echoOutL, 4527);
  EXPECT_EQ(b.dsp->echoOutR, 4527);
  EXPECT_EQ((int16_t)(b.apu->ram[0x5000] | b.apu->ram[0x5001] << 8), 4526);
  EXPECT_EQ((int16_t)(b.apu->ram[0x5002] | b.apu->ram[0x5003] << 8), 4526);
}

TEST(DspMix, ResetBitSilencesEveryVoice) {
  DspBox b;
  b.constantVoice(0, 0x8f, 0xe0, 0);
  b.constantVoice(3, 0x00, 0x00, 0x7f, 0x1200);
  b.run();
  b.reg(0x4c, 0x09);
  b.frames(20);
  ASSERT_GT(b.ch(0).gain, 0);
  ASSERT_GT(b.ch(3).gain, 0);
  b.reg(0x6c, 0x80);
  b.frames(1);
  for (int v : {0, 3}) {
    EXPECT_EQ(b.ch(v).gain, 0);
    EXPECT_EQ(b.ch(v).adsrState, 3);
  }
  b.frames(1);
  EXPECT_EQ(b.ch(0).sampleOut, 0);
  EXPECT_EQ(b.ch(3).sampleOut, 0);
}

// ---- the output ring ----

TEST(DspRing, GetSamplesPicksTheNewestVideoFrame) {
  DspBox b;
  for (int k = 0; k < 1024; k++) {
    b.dsp->sampleBuffer[2 * k] = (int16_t)k;
    b.dsp->sampleBuffer[2 * k + 1] = (int16_t)(-k);
  }
  struct Case {
    uint16_t offset;
    int n;
    std::vector<int> firstFrames;
    int lastFrame;
  } cases[] = {
      {100, 534, {590, 591, 592}, 99},
      {1024, 534, {490, 491, 492}, 1023},
      {2000, 267, {442, 444, 446}, 974},
      {600, 1068, {66, 66, 67}, 599},
      {0, 1, {490}, 490},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.n);
    b.dsp->sampleOffset = c.offset;
    std::vector<int16_t> out(2 * c.n + 2, 0x7777);
    dsp_getSamples(b.dsp, out.data(), c.n);
    for (size_t i = 0; i < c.firstFrames.size() && (int)i < c.n; i++) {
      EXPECT_EQ(out[2 * i], c.firstFrames[i]);
      EXPECT_EQ(out[2 * i + 1], -c.firstFrames[i]);
    }
    EXPECT_EQ(out[2 * (c.n - 1)], c.lastFrame);
    EXPECT_EQ(out[2 * c.n], 0x7777);  // exactly n frames written
  }
  std::vector<int16_t> none(4, 0x7777);
  dsp_getSamples(b.dsp, none.data(), 0);
  EXPECT_EQ(none[0], 0x7777);
}

TEST(DspRing, PalTakesSixHundredFortyOneFrames) {
  DspBox b;
  Snes* snes = snes_init();
  snes->palTiming = true;
  b.apu->snes = snes;
  for (int k = 0; k < 1024; k++) b.dsp->sampleBuffer[2 * k] = (int16_t)k;
  b.dsp->sampleOffset = 2048 + 700;
  std::vector<int16_t> all(2 * 641), some(2 * 534);
  dsp_getSamples(b.dsp, all.data(), 641);
  for (int i = 0; i < 641; i++) ASSERT_EQ(all[2 * i], 59 + i);
  dsp_getSamples(b.dsp, some.data(), 534);
  EXPECT_EQ(some[0], 59);
  EXPECT_EQ(some[2], 60);  // 1.2 frames per step
  EXPECT_EQ(some[8], 63);  // position 4.8
  EXPECT_EQ(some[10], 65);  // position 6.0
  EXPECT_EQ(some[2 * 533], 59 + 639);
  b.apu->snes = nullptr;
  snes_free(snes);
}

TEST(DspRing, FramesLandAtTheOffset) {
  DspBox b;
  b.constantVoice(0, 0x00, 0x00, 0x7f);
  b.run();
  b.keyOn(0);
  b.dsp->sampleOffset = 1020;
  b.frames(10);
  EXPECT_EQ(b.dsp->sampleOffset, 1030);
  EXPECT_EQ(b.dsp->sampleBuffer[2 * 1023], b.dsp->sampleBuffer[2 * 1023 + 1]);
  EXPECT_EQ(b.dsp->sampleBuffer[2 * 5], b.dsp->sampleOutL);
}

// ---- save state ----

std::vector<uint8_t> saveDsp(Dsp* dsp) {
  return sb_save([&](StateHandler* sh) { dsp_handleState(dsp, sh); });
}

void loadDsp(Dsp* dsp, const std::vector<uint8_t>& st) {
  sb_load(st.data(), (int)st.size(), [&](StateHandler* sh) { dsp_handleState(dsp, sh); });
}

std::vector<int16_t> collect(DspBox& b, int n) {
  std::vector<int16_t> out;
  for (int i = 0; i < n; i++) {
    b.frames(1);
    int k = (b.dsp->sampleOffset - 1) & 0x3ff;
    out.push_back(b.dsp->sampleBuffer[2 * k]);
    out.push_back(b.dsp->sampleBuffer[2 * k + 1]);
  }
  return out;
}

TEST(DspState, RestoresTheSoundBitForBit) {
  DspBox b;
  b.constantVoice(0, 0x8a, 0x6c, 0);
  b.constantVoice(1, 0x00, 0x00, 0xdc, 0x1100);
  b.block(0x1100, 0x97, 0x3c);
  b.constantVoice(2, 0x00, 0x00, 0x50, 0x1200);
  b.run();
  b.reg(0x3d, 0x04);
  b.reg(0x2d, 0x02);
  b.reg(0x4d, 0x07);
  b.reg(0x6d, 0x70);
  b.reg(0x7d, 0x02);
  b.reg(0x0d, 0x50);
  b.reg(0x2c, 0x40);
  b.reg(0x3c, 0xc0);
  for (int i = 0; i < 8; i++) b.reg((uint8_t)(0x0f + 16 * i), (uint8_t)(i * 9 - 20));
  b.reg(0x6c, 0x1a);
  b.reg(0x4c, 0x07);
  b.frames(3000);
  std::vector<uint8_t> st = saveDsp(b.dsp);
  EXPECT_EQ(st.size(), 681u);
  std::vector<uint8_t> ram(b.apu->ram, b.apu->ram + 0x10000);
  std::vector<int16_t> first = collect(b, 40000);
  uint16_t offsetBefore = b.dsp->sampleOffset;
  loadDsp(b.dsp, st);
  memcpy(b.apu->ram, ram.data(), ram.size());
  EXPECT_EQ(b.dsp->sampleOffset, offsetBefore);  // the ring is not part of the state
  std::vector<int16_t> second = collect(b, 40000);
  EXPECT_EQ(first, second);
  int nonzero = 0;
  for (int16_t s : first) nonzero += s != 0;
  EXPECT_GT(nonzero, 40000);
}

// A loaded state is taken as it is, except the fields that index tables or
// buffers: the rate indices and the envelope state are masked, the decode
// buffer offset is brought to 0, 4 or 8. Saving a loaded hostile state gives
// back its bytes with only those changed (and bools as 0 or 1); running it
// stays inside the memories (the test script runs this under the sanitizers).
TEST(DspState, HostileStatesStayInRange) {
  // byte offsets in the state: 4 bools, noiseRate at 4, ...; the voices start
  // at 73, 60 bytes each: 7 bools, then bufferOffset at +7, the rates at
  // +12..+15 and adsrState at +16
  const size_t noiseRateAt = 4, voicesAt = 73, voiceSize = 60;
  std::mt19937 rng(7);
  DspBox b;
  size_t n = saveDsp(b.dsp).size();
  ASSERT_EQ(n, 681u);
  for (int round = 0; round < 40; round++) {
    std::vector<uint8_t> st(n);
    for (auto& x : st) x = round == 0 ? 0xff : (uint8_t)rng();
    std::vector<uint8_t> want = st;
    for (size_t i : {0, 1, 2, 3}) want[i] = st[i] != 0;
    want[noiseRateAt] &= 0x1f;
    for (int v = 0; v < 8; v++) {
      size_t at = voicesAt + voiceSize * v;
      for (size_t i = 0; i < 7; i++) want[at + i] = st[at + i] != 0;
      want[at + 7] = (uint8_t)(((st[at + 7] >> 2) % 3) << 2);
      for (size_t i = 12; i < 16; i++) want[at + i] &= 0x1f;
      want[at + 16] &= 3;
    }
    loadDsp(b.dsp, st);
    EXPECT_EQ(saveDsp(b.dsp), want);
    for (int v = 0; v < 8; v++) {
      const DspChannel& ch = b.ch(v);
      EXPECT_TRUE(ch.bufferOffset == 0 || ch.bufferOffset == 4 || ch.bufferOffset == 8);
      EXPECT_LE(ch.adsrState, 3);
      for (int i = 0; i < 4; i++) EXPECT_LE(ch.adsrRates[i], 31);
    }
    EXPECT_LE(b.dsp->noiseRate, 31);
    b.frames(2000);  // runs (under the sanitizers as well) without leaving its memories
  }
}

}  // namespace
