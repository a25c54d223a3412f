// The sound side inside the machine: catch-up keeps it in step with the
// master clock, the ring hands out a fixed count per video frame, a waiting
// CPU-side loop never stalls the frames, and a save state restores the sound
// bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apu.h"
#include "cpu.h"
#include "dsp.h"
#include "rombuild.h"
#include "romrun.h"
#include "spc.h"

namespace {

// A CPU-side program that waits forever for an answer the sound side never
// gives: loop: lda $2140; cmp #$42; bne loop.
std::vector<uint8_t> waitingRom() {
  return buildRom(RomLayout{}, {0x78, 0x18, 0xfb, 0xe2, 0x30, 0xad, 0x40, 0x21, 0xc9, 0x42, 0xd0, 0xf9});
}

TEST(ApuMachine, SoundKeepsStepWithTheMasterClock) {
  Snes* snes = rr_boot(waitingRom());
  ASSERT_NE(snes, nullptr);
  snes_runFrame(snes);  // up to the first vertical blank
  uint32_t startCycles = snes->apu->cycles;
  for (int f = 1; f <= 120; f++) {
    uint32_t frames = snes->frames;
    snes_runFrame(snes);
    ASSERT_EQ(snes->frames, frames + 1);  // frames keep ending
    // and the CPU side is still in its waiting loop ($8005-$800B)
    EXPECT_GE(snes->cpu->pc, 0x8005);
    EXPECT_LE(snes->cpu->pc, 0x800b);
    // owed sound cycles: the master clock's share, minus at most one instruction
    double owed = (double)snes->cycles / 2 * 0.09547580964504865;
    EXPECT_LE(std::fabs((double)snes->apu->cycles - owed), 12.0) << f;
    // one S-DSP frame per 32 sound cycles, the first on cycle 0
    EXPECT_EQ(snes->apu->dsp->sampleOffset, (uint16_t)((snes->apu->cycles + 31) / 32));
  }
  // about 533 S-DSP frames per NTSC video frame
  double perFrame = (double)(snes->apu->cycles - startCycles) / 32 / 120;
  EXPECT_NEAR(perFrame, 32040.0 / 60.0988, 1.0);
  // the boot program sits in its handshake, announcing itself
  EXPECT_EQ(snes->apu->outPorts[0], 0xaa);
  EXPECT_EQ(snes->apu->outPorts[1], 0xbb);
  EXPECT_GE(snes->apu->spc->pc, 0xffcf);
  EXPECT_LE(snes->apu->spc->pc, 0xffd4);
  snes_free(snes);
}

TEST(ApuMachine, CopySamplesHandsOutTheNewestFrames) {
  Snes* snes = rr_boot(waitingRom());
  ASSERT_NE(snes, nullptr);
  Dsp* dsp = snes->apu->dsp;
  for (int f = 0; f < 10; f++) {
    snes_runFrame(snes);
    // mark the ring so that each frame's position is visible
    for (int k = 0; k < 1024; k++) {
      dsp->sampleBuffer[2 * k] = (int16_t)k;
      dsp->sampleBuffer[2 * k + 1] = (int16_t)(k + 5000);
    }
    std::vector<int16_t> out(2 * 534);
    snes_copySamples(snes, out.data(), 534);
    for (int i = 0; i < 534; i++) {
      int k = (dsp->sampleOffset - 534 + i) & 0x3ff;
      ASSERT_EQ(out[2 * i], k) << i;
      ASSERT_EQ(out[2 * i + 1], k + 5000) << i;
    }
  }
  snes_free(snes);
}

// A sound program placed straight into sound RAM: a sample voice with echo
// and noise, and a loop that changes the pitch on every timer 0 step.
void startTune(Snes* snes) {
  Apu* apu = snes->apu;
  uint8_t* ram = apu->ram;
  // directory at $0200: sample 0 at $1000, looping on itself
  ram[0x200] = 0x00;
  ram[0x201] = 0x10;
  ram[0x202] = 0x00;
  ram[0x203] = 0x10;
  const uint8_t brr[9] = {0xb3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  for (int i = 0; i < 9; i++) ram[0x1000 + i] = brr[i];
  const uint8_t regs[][2] = {
      {0x5d, 0x02}, {0x00, 0x60}, {0x01, 0x50}, {0x02, 0x00}, {0x03, 0x08}, {0x04, 0x00}, {0x05, 0x8e},
      {0x06, 0xb4}, {0x10, 0x30}, {0x11, 0x40}, {0x13, 0x10}, {0x15, 0x00}, {0x17, 0x40}, {0x3d, 0x02},
      {0x0c, 0x7f}, {0x1c, 0x7f}, {0x2c, 0x30}, {0x3c, 0xd0}, {0x4d, 0x03}, {0x6d, 0x60}, {0x7d, 0x02},
      {0x0d, 0x50}, {0x7f, 0x40}, {0x6f, 0x20}, {0x6c, 0x1c}, {0x4c, 0x03},
  };
  std::vector<uint8_t> prog;
  for (auto& r : regs) {
    prog.insert(prog.end(), {0x8f, r[0], 0xf2, 0x8f, r[1], 0xf3});
  }
  prog.insert(prog.end(), {0x8f, 0x28, 0xfa,  // mov $fa,#40
                           0x8f, 0x01, 0xf1,  // mov $f1,#$01: timer 0 on, boot ROM off
                           0x8f, 0x02, 0xf2,  // mov $f2,#$02: pitch low of voice 0
                           0xe4, 0xfd,  // loop: mov a,$fd
                           0xf0, 0xfc,  // beq loop
                           0xab, 0x10,  // inc $10
                           0xe4, 0x10,  // mov a,$10
                           0xc4, 0xf3,  // mov $f3,a
                           0x2f, 0xf4});  // bra loop
  for (size_t i = 0; i < prog.size(); i++) ram[0x0400 + i] = prog[i];
  apu->spc->pc = 0x0400;
}

// Every S-DSP frame produced during `frames` video frames, read from the ring
// as the host's resampler reads it (from the last offset it saw).
std::vector<int16_t> produced(Snes* snes, int frames) {
  Dsp* dsp = snes->apu->dsp;
  std::vector<int16_t> out;
  uint16_t last = dsp->sampleOffset;
  for (int f = 0; f < frames; f++) {
    snes_runFrame(snes);
    for (; last != dsp->sampleOffset; last++) {
      out.push_back(dsp->sampleBuffer[2 * (last & 0x3ff)]);
      out.push_back(dsp->sampleBuffer[2 * (last & 0x3ff) + 1]);
    }
  }
  return out;
}

TEST(ApuMachine, SaveStateRestoresTheSoundBitForBit) {
  Snes* snes = rr_boot(waitingRom());
  ASSERT_NE(snes, nullptr);
  rr_runFrames(snes, 5);
  startTune(snes);
  rr_runFrames(snes, 30);
  std::vector<uint8_t> st(snes_saveState(snes, nullptr));
  snes_saveState(snes, st.data());
  std::vector<int16_t> first = produced(snes, 180);  // three seconds
  ASSERT_TRUE(snes_loadState(snes, st.data(), (int)st.size()));
  std::vector<int16_t> second = produced(snes, 180);
  ASSERT_EQ(first.size(), second.size());
  size_t diff = 0;
  while (diff < first.size() && first[diff] == second[diff]) diff++;
  EXPECT_EQ(diff, first.size());
  // it is a sound: not silent, and it moves
  int nonzero = 0, changes = 0;
  for (size_t i = 2; i < first.size(); i += 2) {
    nonzero += first[i] != 0;
    changes += first[i] != first[i - 2];
  }
  EXPECT_GT(nonzero, (int)first.size() / 4);
  EXPECT_GT(changes, (int)first.size() / 8);
  snes_free(snes);
}

}  // namespace
