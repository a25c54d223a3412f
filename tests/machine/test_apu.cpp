// The APU bus, timers, ports, boot ROM overlay, catch-up, and the boot
// program's upload protocol driven from the CPU side through the ports.
#include <gtest/gtest.h>

#include <vector>

#include "state_bytes.h"
#include "apu.h"
#include "dsp.h"
#include "spc.h"
#include "statehandler.h"

namespace {

struct ApuBox {
  Apu* apu;
  ApuBox() {
    apu = apu_init(nullptr);
    apu_reset(apu);
  }
  ~ApuBox() { apu_free(apu); }
};

// ---- bus and registers ----

TEST(ApuBus, TimerCounterReadClears) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_write(apu, 0xfa, 1);  // timer 0: one step per 128 cycles
  apu_write(apu, 0xf1, 0x01);
  // the prescaler stands at 0 after reset, so the first step comes on the
  // first cycle and the next ones at 128, 256, 384 and 512
  for (int i = 0; i < 128 * 5; i++) apu_cycle(apu);
  EXPECT_EQ(apu_read(apu, 0xfd), 5);
  EXPECT_EQ(apu_read(apu, 0xfd), 0);
}

TEST(ApuBus, TimerPeriods) {
  struct Case {
    int timer;
    uint8_t target;
    int cyclesPerStep;
  } cases[] = {
      {0, 1, 128}, {0, 0, 256 * 128}, {1, 3, 3 * 128}, {2, 1, 16}, {2, 10, 160}, {2, 0, 256 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timer " << c.timer << " target " << (int)c.target);
    ApuBox b;
    Apu* apu = b.apu;
    apu_write(apu, 0xfa + c.timer, c.target);
    apu_write(apu, 0xf1, (uint8_t)(1 << c.timer));
    // find the first step, then the next ones must come exactly a period apart
    int last = -1;
    int steps = 0;
    for (int i = 0; i < c.cyclesPerStep * 4 + 200 && steps < 3; i++) {
      apu_cycle(apu);
      if (apu->timer[c.timer].counter != 0) {
        apu->timer[c.timer].counter = 0;
        if (last >= 0) {
          EXPECT_EQ(i - last, c.cyclesPerStep);
        }
        last = i;
        steps++;
      }
    }
    EXPECT_EQ(steps, 3);
  }
}

TEST(ApuBus, TimerCounterWrapsAtSixteen) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_write(apu, 0xfc, 1);
  apu_write(apu, 0xf1, 0x04);
  // the prescaler starts at 0, so the first step comes on the first cycle
  for (int i = 0; i < 16 * 15; i++) apu_cycle(apu);
  EXPECT_EQ(apu->timer[2].counter, 15);
  for (int i = 0; i < 16; i++) apu_cycle(apu);
  EXPECT_EQ(apu->timer[2].counter, 0);
  for (int i = 0; i < 16; i++) apu_cycle(apu);
  EXPECT_EQ(apu_read(apu, 0xff), 1);
}

TEST(ApuBus, EnablingATimerZeroesItsCountsOnlyFromDisabled) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_write(apu, 0xfa, 4);
  apu_write(apu, 0xf1, 0x01);
  for (int i = 0; i < 128 * 6; i++) apu_cycle(apu);
  Timer before = apu->timer[0];
  EXPECT_EQ(before.counter, 1);
  EXPECT_NE(before.divider, 0);
  apu_write(apu, 0xf1, 0x01);  // already on: nothing changes
  EXPECT_EQ(apu->timer[0].counter, before.counter);
  EXPECT_EQ(apu->timer[0].divider, before.divider);
  apu_write(apu, 0xf1, 0x00);
  apu_write(apu, 0xf1, 0x01);  // off then on: both zeroed, prescaler kept
  EXPECT_EQ(apu->timer[0].counter, 0);
  EXPECT_EQ(apu->timer[0].divider, 0);
  EXPECT_EQ(apu->timer[0].cycles, before.cycles);
}

TEST(ApuBus, ControlClearsTheInputPorts) {
  struct Case {
    uint8_t f1;
    uint8_t expect[4];
  } cases[] = {
      {0x10, {0, 0, 3, 4}},
      {0x20, {1, 2, 0, 0}},
      {0x30, {0, 0, 0, 0}},
      {0x00, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.f1);
    ApuBox b;
    Apu* apu = b.apu;
    for (int i = 0; i < 4; i++) apu->inPorts[i] = (uint8_t)(i + 1);
    for (int i = 0; i < 4; i++) apu->outPorts[i] = (uint8_t)(0x10 + i);
    apu_write(apu, 0xf1, c.f1 | 0x80);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(apu_read(apu, (uint16_t)(0xf4 + i)), c.expect[i]);
      EXPECT_EQ(apu->outPorts[i], 0x10 + i);  // what the CPU side reads is untouched
    }
  }
}

TEST(ApuBus, RegisterMap) {
  ApuBox b;
  Apu* apu = b.apu;
  // every register write also lands in RAM, $F1 and $F3 included
  for (int a = 0xf0; a <= 0xff; a++) {
    if (a == 0xf1 || a == 0xf3) continue;
    apu_write(apu, (uint16_t)a, 0x5a);
    EXPECT_EQ(apu->ram[a], 0x5a) << a;
  }
  EXPECT_EQ(apu->outPorts[0], 0x5a);
  EXPECT_EQ(apu->inPorts[4], 0x5a);
  EXPECT_EQ(apu_read(apu, 0xf8), 0x5a);
  EXPECT_EQ(apu->timer[2].target, 0x5a);
  EXPECT_EQ(apu_read(apu, 0xf0), 0);
  EXPECT_EQ(apu_read(apu, 0xf1), 0);
  EXPECT_EQ(apu_read(apu, 0xfa), 0);
  EXPECT_EQ(apu_read(apu, 0xf2), 0x5a);
  apu_write(apu, 0xf1, 0x83);  // timers 0 and 1 on, boot ROM kept
  EXPECT_EQ(apu->ram[0xf1], 0x83);
  EXPECT_TRUE(apu->timer[0].enabled);
  EXPECT_TRUE(apu->timer[1].enabled);
  EXPECT_FALSE(apu->timer[2].enabled);
  EXPECT_TRUE(apu->romReadable);
  apu_write(apu, 0xf3, 0x3c);  // S-DSP register $5A (dspAdr $5A from above)
  EXPECT_EQ(apu->ram[0xf3], 0x3c);
  EXPECT_EQ(apu->dsp->ram[0x5a], 0x3c);
  apu_write(apu, 0xf2, 0xda);  // above $7F: no S-DSP write, the RAM copy still
  apu_write(apu, 0xf3, 0x77);
  EXPECT_EQ(apu->ram[0xf3], 0x77);
  EXPECT_EQ(apu->dsp->ram[0x5a], 0x3c);
  // the registers sit at the exact addresses only
  apu->ram[0x1f4] = 0x77;
  EXPECT_EQ(apu_read(apu, 0x1f4), 0x77);
}

TEST(ApuBus, DspAddressAboveSeventyFReadsMirrorWritesNothing) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_write(apu, 0xf2, 0x0c);
  apu_write(apu, 0xf3, 0x40);
  apu_write(apu, 0xf2, 0x8c);
  apu_write(apu, 0xf3, 0x11);
  EXPECT_EQ(apu->dsp->ram[0x0c], 0x40);
  EXPECT_EQ(apu->dsp->masterVolumeL, 0x40);
  EXPECT_EQ(apu_read(apu, 0xf3), 0x40);
}

TEST(ApuBus, BootRomOverlay) {
  ApuBox b;
  Apu* apu = b.apu;
  EXPECT_EQ(apu_read(apu, 0xfffe), 0xc0);
  EXPECT_EQ(apu_read(apu, 0xffff), 0xff);
  apu_write(apu, 0xfffe, 0x12);
  EXPECT_EQ(apu->ram[0xfffe], 0x12);
  EXPECT_EQ(apu_read(apu, 0xfffe), 0xc0);
  apu_write(apu, 0xf1, 0x00);
  EXPECT_EQ(apu_read(apu, 0xfffe), 0x12);
  apu_write(apu, 0xf1, 0x80);
  EXPECT_EQ(apu_read(apu, 0xffc0), bootRom[0]);
  EXPECT_EQ(apu_read(apu, 0xffbf), 0);
}

TEST(ApuBus, DspRunsOnTheFirstCycleThenEveryThirtySecond) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_cycle(apu);
  EXPECT_EQ(apu->dsp->sampleOffset, 1);
  for (int i = 0; i < 31; i++) apu_cycle(apu);
  EXPECT_EQ(apu->dsp->sampleOffset, 1);
  apu_cycle(apu);
  EXPECT_EQ(apu->dsp->sampleOffset, 2);
  for (int i = 0; i < 32 * 100; i++) apu_cycle(apu);
  EXPECT_EQ(apu->dsp->sampleOffset, 102);
}

TEST(ApuBus, RunCyclesRunsWholeSteps) {
  ApuBox b;
  Apu* apu = b.apu;
  EXPECT_EQ(apu_runCycles(apu, 0), 0);
  EXPECT_EQ(apu_runCycles(apu, -5), 0);
  EXPECT_EQ(apu->cycles, 0u);
  EXPECT_EQ(apu_runCycles(apu, 1), 8);  // the reset sequence
  EXPECT_EQ(apu->spc->pc, 0xffc0);
  int32_t n = apu_runCycles(apu, 1);  // mov x,#$ef
  EXPECT_EQ(n, 2);
  int32_t total = 0;
  for (int i = 0; i < 50; i++) {
    int32_t want = 1 + i % 7;
    int32_t ran = apu_runCycles(apu, want);
    EXPECT_GE(ran, want);
    EXPECT_LE(ran, want + 11);  // at most one instruction beyond
    total += ran;
  }
  EXPECT_EQ(apu->cycles, (uint32_t)(8 + 2 + total));
  apu->spc->stopped = true;
  EXPECT_EQ(apu_runCycles(apu, 1), 1);
}

// ---- the boot program, driven as a CPU-side program would ----

// Runs the sound side until the CPU-side port `port` reads `val`; false when
// that does not happen within a generous bound.
bool waitPort(Apu* apu, int port, uint8_t val, int maxCycles = 200000) {
  for (int ran = 0; ran < maxCycles;) {
    if (apu->outPorts[port] == val) return true;
    ran += apu_runCycles(apu, 1 + ran % 5);
  }
  return apu->outPorts[port] == val;
}

// The usual CPU-side upload: blocks of (address, bytes), then a jump.
struct Block {
  uint16_t adr;
  std::vector<uint8_t> data;
};

// Returns false when some handshake does not arrive. Writes port 0 first and
// port 1 right after it, as a 16-bit store from the CPU side does.
// `gap` sound cycles pass between the two writes.
bool upload(Apu* apu, const std::vector<Block>& blocks, uint16_t start, int gap = 1) {
  if (!waitPort(apu, 1, 0xbb) || apu->outPorts[0] != 0xaa) return false;
  uint8_t kick = 0xcc;
  for (const Block& blk : blocks) {
    apu->inPorts[2] = blk.adr & 0xff;
    apu->inPorts[3] = blk.adr >> 8;
    apu->inPorts[0] = kick;
    apu_runCycles(apu, gap);
    apu->inPorts[1] = 1;
    if (!waitPort(apu, 0, kick)) return false;
    uint8_t idx = 0;
    for (size_t i = 0; i < blk.data.size(); i++) {
      idx = (uint8_t)i;
      apu->inPorts[0] = idx;
      apu_runCycles(apu, gap);
      apu->inPorts[1] = blk.data[i];
      if (!waitPort(apu, 0, idx)) return false;
    }
    kick = (uint8_t)(idx + 2);
    if (kick == 0) kick++;
  }
  apu->inPorts[2] = start & 0xff;
  apu->inPorts[3] = start >> 8;
  apu->inPorts[0] = kick;
  apu_runCycles(apu, gap);
  apu->inPorts[1] = 0;
  return waitPort(apu, 0, kick);
}

// Runs until the SPC700 reaches `pc` at an instruction boundary.
bool runTo(Apu* apu, uint16_t pc, int maxSteps = 100000) {
  for (int i = 0; i < maxSteps; i++) {
    if (apu->spc->pc == pc && !apu->spc->resetWanted) return true;
    spc_runOpcode(apu->spc);
  }
  return false;
}

uint8_t psw(const Spc* s) {
  return (uint8_t)(s->c | s->z << 1 | s->i << 2 | s->h << 3 | s->b << 4 | s->p << 5 | s->v << 6 | s->n << 7);
}

TEST(BootRom, ClearsZeroPageSetsStackAndAnnounces) {
  ApuBox b;
  Apu* apu = b.apu;
  for (int i = 0; i < 0x200; i++) apu->ram[i] = 0x55;
  ASSERT_TRUE(waitPort(apu, 1, 0xbb));
  EXPECT_EQ(apu->outPorts[0], 0xaa);
  EXPECT_EQ(apu->ram[0x0000], 0x55);  // work space, left alone
  for (int i = 1; i <= 0xef; i++) ASSERT_EQ(apu->ram[i], 0) << i;
  // above $EF only the two port writes land in RAM
  for (int i = 0xf0; i < 0x200; i++) ASSERT_EQ(apu->ram[i], i == 0xf4 ? 0xaa : i == 0xf5 ? 0xbb : 0x55) << i;
  EXPECT_EQ(apu->spc->sp, 0xef);
  // it keeps waiting for $CC, whatever else arrives
  for (uint8_t v : {0x00, 0x01, 0xcb, 0xcd, 0xff}) {
    apu->inPorts[0] = v;
    apu_runCycles(apu, 500);
    EXPECT_EQ(apu->outPorts[0], 0xaa);
  }
}

TEST(BootRom, UploadsBlocksAndJumps) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
  };
  std::vector<uint8_t> big(300), edge(255), one = {0x42};
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 7 + 3);
  for (size_t i = 0; i < edge.size(); i++) edge[i] = (uint8_t)(0xff - i);
  Case cases[] = {
      {"one byte", {{0x0400, one}}},
      {"carry into the high byte", {{0x02f0, big}}},
      {"last index $FE", {{0x1000, edge}}},
      {"three blocks", {{0x0300, one}, {0x2000, big}, {0x5000, edge}}},
  };
  // the started program: mov $f5,#$99; stop
  std::vector<uint8_t> prog = {0x8f, 0x99, 0xf5, 0xff};
  for (const Case& c : cases)
    for (int gap : {1, 3, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", port 1 written " << gap << " cycles late");
      ApuBox b;
      Apu* apu = b.apu;
      std::vector<Block> blocks = c.blocks;
      blocks.push_back({0x0800, prog});
      ASSERT_TRUE(upload(apu, blocks, 0x0800, gap));
      ASSERT_TRUE(runTo(apu, 0x0800));
      const Spc* s = apu->spc;
      EXPECT_EQ(s->a, 0);
      EXPECT_EQ(s->x, 0);
      EXPECT_EQ(s->y, 0);
      EXPECT_EQ(s->sp, 0xef);
      EXPECT_EQ(psw(s), 0x02);
      for (const Block& blk : c.blocks)
        for (size_t i = 0; i < blk.data.size(); i++)
          ASSERT_EQ(apu->ram[(uint16_t)(blk.adr + i)], blk.data[i]) << blk.adr << "+" << i;
      // nothing written around the blocks
      EXPECT_EQ(apu->ram[(uint16_t)(c.blocks[0].adr - 1)], 0);
      EXPECT_EQ(apu->ram[(uint16_t)(c.blocks[0].adr + c.blocks[0].data.size())], 0);
      ASSERT_TRUE(waitPort(apu, 1, 0x99));
    }
}

TEST(BootRom, ReentryAtFFC9KeepsMemory) {
  ApuBox b;
  Apu* apu = b.apu;
  // the program scribbles the zero page, sets I and V and moves the stack,
  // then jumps back into the handshake
  std::vector<uint8_t> prog = {0x8f, 0x33, 0x10,  // mov $10,#$33
                               0xa0,  // ei
                               0xe8, 0x7f,  // mov a,#$7f
                               0x60,  // clrc
                               0x88, 0x01,  // adc a,#$01 (sets V and H)
                               0xcd, 0x80,  // mov x,#$80
                               0xbd,  // mov sp,x
                               0x5f, 0xc9, 0xff};  // jmp $ffc9
  ASSERT_TRUE(upload(apu, {{0x0600, prog}}, 0x0600));
  apu->inPorts[0] = 0;
  ASSERT_TRUE(waitPort(apu, 0, 0xaa));
  ASSERT_TRUE(waitPort(apu, 1, 0xbb));
  EXPECT_EQ(apu->ram[0x10], 0x33);
  std::vector<uint8_t> second = {0x8f, 0x44, 0xf6, 0xff};  // mov $f6,#$44; stop
  ASSERT_TRUE(upload(apu, {{0x0700, second}}, 0x0700));
  // the jump leaves N and C clear and Z set, and keeps the caller's other
  // flags and stack: PSW $02 and the stack at $EF hold only from reset
  ASSERT_TRUE(runTo(apu, 0x0700));
  EXPECT_EQ(psw(apu->spc), 0x4e);
  EXPECT_EQ(apu->spc->sp, 0x80);
  ASSERT_TRUE(waitPort(apu, 2, 0x44));
  EXPECT_EQ(apu->ram[0x0600], 0x8f);
}

TEST(BootRom, StaleIndexIsIgnoredAndFarAheadValueIsNotAnEnd) {
  ApuBox b;
  Apu* apu = b.apu;
  ASSERT_TRUE(waitPort(apu, 1, 0xbb));
  apu->inPorts[2] = 0x00;
  apu->inPorts[3] = 0x30;
  apu->inPorts[1] = 1;
  apu->inPorts[0] = 0xcc;
  ASSERT_TRUE(waitPort(apu, 0, 0xcc));
  for (int i = 0; i < 3; i++) {
    apu->inPorts[1] = (uint8_t)(0xa0 + i);
    apu->inPorts[0] = (uint8_t)i;
    ASSERT_TRUE(waitPort(apu, 0, (uint8_t)i));
  }
  // index 2 was the last: a value behind (1) or more than 128 ahead of the
  // expected 3 keeps the program waiting for index 3
  apu->inPorts[1] = 0xee;
  for (uint8_t v : {(uint8_t)1, (uint8_t)(3 + 129), (uint8_t)(3 + 200)}) {
    apu->inPorts[0] = v;
    apu_runCycles(apu, 300);
    EXPECT_EQ(apu->outPorts[0], 2);
  }
  EXPECT_EQ(apu->ram[0x3003], 0);
  apu->inPorts[1] = 0xa3;
  apu->inPorts[0] = 3;
  ASSERT_TRUE(waitPort(apu, 0, 3));
  EXPECT_EQ(apu->ram[0x3003], 0xa3);
  // 128 ahead of the expected index 4 ends the block
  apu->inPorts[2] = 0x34;
  apu->inPorts[3] = 0x12;
  apu->inPorts[1] = 0;
  apu->inPorts[0] = (uint8_t)(4 + 128);
  ASSERT_TRUE(waitPort(apu, 0, (uint8_t)(4 + 128)));
  apu->ram[0x1234] = 0xff;  // stop there
  EXPECT_TRUE(runTo(apu, 0x1234));
}

// ---- save state ----

TEST(ApuState, SizeAndRoundTrip) {
  ApuBox b;
  Apu* apu = b.apu;
  apu_runCycles(apu, 5000);
  std::vector<uint8_t> st = sb_save([&](StateHandler* sh) { apu_handleState(apu, sh); });
  EXPECT_EQ(st.size(), 65567u + 16 + 681);
  ApuBox other;
  EXPECT_EQ(sb_load(st.data(), (int)st.size(), [&](StateHandler* sh) { apu_handleState(other.apu, sh); }),
            (int)st.size());
  EXPECT_EQ(sb_save([&](StateHandler* sh) { apu_handleState(other.apu, sh); }), st);
}

// A loaded state is taken as it is: timer bytes out of the hardware's range
// stay as they were loaded, and the timers still run from them.
TEST(ApuState, TimerBytesLoadUnchanged) {
  ApuBox b;
  std::vector<uint8_t> st = sb_save([&](StateHandler* sh) { apu_handleState(b.apu, sh); });
  // timer records start after 1 + 11 + 4 bytes: enabled, cycles, divider,
  // target, counter
  for (int t = 0; t < 3; t++) {
    st[16 + 5 * t] = 1;
    st[16 + 5 * t + 1] = 0xff;
    st[16 + 5 * t + 4] = 0xf0;
  }
  sb_load(st.data(), (int)st.size(), [&](StateHandler* sh) { apu_handleState(b.apu, sh); });
  EXPECT_EQ(sb_save([&](StateHandler* sh) { apu_handleState(b.apu, sh); }), st);
  // the countdown from 255 reaches 0 in 255 cycles and starts its period on
  // the next one; target 0 counts 256 periods
  Timer now[3];
  for (int i = 0; i < 255; i++) apu_cycle(b.apu);
  apu_timersNow(b.apu, now);
  EXPECT_EQ(now[0].cycles, 0);
  apu_cycle(b.apu);
  apu_timersNow(b.apu, now);
  EXPECT_EQ(now[0].cycles, 127);
  EXPECT_EQ(now[2].cycles, 15);
  EXPECT_EQ(now[0].divider, 1);
  EXPECT_EQ(apu_read(b.apu, 0xfd), 0xf0);
}

}  // namespace
