// The batched clock against the step-by-step one: two machines, one with
// `stepClock` set, run the same images side by side and must agree on the
// complete save state, the picture and the sound after every frame; and the
// exact sum that lets the sound increments of many steps be added at once.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "machine_record.h"
#include "rombuild.h"
#include "romrun.h"
#include "cpu.h"

namespace {

struct Pair {
  const char* name;
  int frames;
};

class StepClock : public ::testing::TestWithParam<Pair> {};

// Two machines booted from `rom`, `step` taking every clock step on its own.
void bootPair(const std::vector<uint8_t>& rom, Snes** step, Snes** fast) {
  *step = rr_boot(rom);
  *fast = rr_boot(rom);
  ASSERT_TRUE(*step && *fast);
  (*step)->stepClock = true;
  (*fast)->stepClock = false;
}

// An image holding only its header and a stopped start, NTSC or PAL.
std::vector<uint8_t> plainRom(bool pal) {
  RomLayout layout;
  layout.region = pal ? 2 : 1;
  return buildRom(layout);
}

std::vector<uint8_t> stateOf(Snes* m) {
  std::vector<uint8_t> st(snes_saveState(m, nullptr));
  snes_saveState(m, st.data());
  return st;
}

// Runs `rom` in two machines, one step by step, and checks that they agree
// on the save state, the picture and the sound after every frame; every 25
// frames the batched machine loads the step-by-step one's state.
void agreeEveryFrame(const std::vector<uint8_t>& rom, int frames) {
  Snes *step, *fast;
  ASSERT_NO_FATAL_FAILURE(bootPair(rom, &step, &fast));
  std::vector<uint8_t> pa(512 * 480 * 4), pb(512 * 480 * 4);
  int16_t ka[534 * 2], kb[534 * 2];
  for (int f = 0; f < frames; f++) {
    snes_runFrame(step);
    snes_runFrame(fast);
    const std::vector<uint8_t> sa = stateOf(step);
    ASSERT_TRUE(sa == stateOf(fast)) << "save states differ after frame " << f;
    snes_setPixels(step, pa.data());
    snes_setPixels(fast, pb.data());
    ASSERT_TRUE(pa == pb) << "pictures differ after frame " << f;
    snes_setSamples(step, ka, 534);
    snes_setSamples(fast, kb, 534);
    ASSERT_EQ(memcmp(ka, kb, sizeof ka), 0) << "sound differs after frame " << f;
    // now and then the batched machine goes on from the other one's state
    if (f % 25 == 24) {
      ASSERT_TRUE(snes_loadState(fast, sa.data(), (int)sa.size()));
    }
  }
  snes_free(step);
  snes_free(fast);
}

TEST_P(StepClock, BatchedMachineAgreesEveryFrame) {
  const Pair& p = GetParam();
  const mrec::Case* c = nullptr;
  for (const mrec::Case& k : mrec::cases())
    if (k.name == p.name) c = &k;
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> rom;
  if (!mrec::caseImage(*c, rom)) GTEST_SKIP() << "test ROM not present: ../shared/" << c->sharedPath;
  agreeEveryFrame(rom, p.frames);
}

// A CPU that waits for interrupts and at last stops, while the timer IRQ
// moves: each wake-up reads $4211, moves the H and V compare positions and
// switches between H and V, H only, V only and no timer IRQ (NMI and the
// automatic joypad reading stay on); after 192 wake-ups STP, with the IRQ
// line still raised now and then. The idle cycles of WAI and STP are what
// the batched machine takes together.
TEST(StepClock, WaitingAndStoppedCpuAgrees) {
  struct Variant {
    uint8_t region;
    uint8_t setIni;  // $2133: interlace and overscan
  };
  for (const Variant& v : {Variant{1, 0x00}, Variant{1, 0x05}, Variant{2, 0x01}, Variant{2, 0x04}}) {
    const std::vector<uint8_t> code = {
        0x78, 0x18, 0xfb,                    // sei; clc; xce
        0xa9, v.setIni, 0x8d, 0x33, 0x21,    // lda #setini; sta $2133
        0xa9, 0x0f, 0x8d, 0x00, 0x21,        // lda #$0f; sta $2100
        0xa9, 0x50, 0x8d, 0x07, 0x42,        // lda #$50; sta $4207
        0x9c, 0x08, 0x42,                    // stz $4208
        0xa9, 0x30, 0x8d, 0x09, 0x42,        // lda #$30; sta $4209
        0x9c, 0x0a, 0x42,                    // stz $420a
        0xa9, 0xb1, 0x8d, 0x00, 0x42,        // lda #$b1; sta $4200
        0xcb,                                // loop: wai
        0xad, 0x11, 0x42,                    // lda $4211
        0xe6, 0x10,                          // inc $10
        0xa5, 0x10, 0x0a, 0x8d, 0x07, 0x42,  // lda $10; asl; sta $4207
        0xa5, 0x10, 0x8d, 0x09, 0x42,        // lda $10; sta $4209
        0x4a, 0x4a, 0x4a, 0x29, 0x03, 0xaa,  // lsr; lsr; lsr; and #3; tax
        0xbd, 0x90, 0x80, 0x8d, 0x00, 0x42,  // lda $8090,x; sta $4200
        0xa5, 0x10, 0xc9, 0xc0,              // lda $10; cmp #$c0
        0xd0, 0xdd,                          // bne loop
        0xdb,                                // stp
    };
    ASSERT_EQ(code.size(), 70u);
    RomLayout layout;
    layout.region = v.region;
    std::vector<uint8_t> rom = buildRom(layout, code);
    const size_t bank = (size_t)layout.headerAt + 0x40 - 0x8000;  // image offset of $8000
    const uint8_t table[] = {0xb1, 0x91, 0xa1, 0x81};
    memcpy(&rom[bank + 0x90], table, sizeof table);
    const uint8_t nmi[] = {0xad, 0x10, 0x42, 0x40};  // $8080: lda $4210; rti
    memcpy(&rom[bank + 0x80], nmi, sizeof nmi);
    rom[(size_t)layout.headerAt + 0x2a] = 0x80;  // native NMI vector ($FFEA): $8080
    rom[(size_t)layout.headerAt + 0x2b] = 0x80;
    SCOPED_TRACE(testing::Message() << "region " << (int)v.region << " $2133 " << (int)v.setIni);
    agreeEveryFrame(rom, 160);
  }
}

std::string pairName(const ::testing::TestParamInfo<Pair>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Roms, StepClock,
                         ::testing::Values(Pair{"script_ntsc_1", 300}, Pair{"script_ntsc_2", 300},
                                           Pair{"script_pal_3", 300}, Pair{"cputest", 200},
                                           Pair{"SPC700ADC", 200}, Pair{"spc_timer", 200}),
                         pairName);

// The clock and everything it drives agree in the two machines.
bool sameClock(const Snes* a, const Snes* b) {
  return a->cycles == b->cycles && a->hPos == b->hPos && a->vPos == b->vPos &&
         a->frames == b->frames && a->irqCondition == b->irqCondition && a->inIrq == b->inIrq &&
         a->inNmi == b->inNmi && a->inVblank == b->inVblank &&
         a->autoJoyTimer == b->autoJoyTimer && a->cpu->irqWanted == b->cpu->irqWanted &&
         a->cpu->nmiWanted == b->cpu->nmiWanted;
}

// Random bus cycles straight into two machines, the writes aimed at the
// interrupt and timer controls (often at the line the beam is on), the
// automatic joypad enable, DMA and HDMA, the PPU, the sound ports and the
// fast ROM switch: after every cycle both agree on the clock and everything
// it drives.
TEST(StepClock, RandomBusCyclesAgree) {
  for (bool pal : {false, true}) {
    Snes *step, *fast;
    ASSERT_NO_FATAL_FAILURE(bootPair(plainRom(pal), &step, &fast));
    std::mt19937 rng(pal ? 11 : 5);
    auto same = [&]() { return sameClock(step, fast); };
    for (int i = 0; i < 500000; i++) {
      uint32_t r = rng();
      uint32_t adr = 0x008000;
      uint8_t val = (uint8_t)(r >> 8);
      int kind = r % 16;
      switch ((r >> 4) % 13) {
        case 0: adr = 0x004200; break;
        case 1: adr = 0x004207 + (r >> 16) % 4; break;
        case 2:  // the V timer on the current line
          adr = 0x004209;
          val = (uint8_t)step->vPos;
          for (Snes* m : {step, fast}) snes_cpuWrite(m, 0x00420a, (uint8_t)(m->vPos >> 8));
          break;
        case 3: adr = 0x004211; kind = 0; break;
        case 4: adr = 0x004212; kind = 0; break;
        case 5:  // DMA or HDMA on channels 0 and 1, short transfers
          adr = 0x00420b + (r >> 16) % 2;
          val &= 0x03;
          for (Snes* m : {step, fast}) {
            snes_cpuWrite(m, 0x004305, (uint8_t)(1 + (r >> 20) % 32));
            snes_cpuWrite(m, 0x004306, 0);
            snes_cpuWrite(m, 0x004315, (uint8_t)(1 + (r >> 25) % 32));
            snes_cpuWrite(m, 0x004316, 0);
          }
          break;
        case 6: adr = 0x004300 + (r >> 16) % 0x20; break;
        case 7: adr = 0x002140 + (r >> 16) % 4; break;
        case 8: adr = 0x7e2000 + (r >> 16) % 0x1000; break;
        case 9: adr = 0x002100 + (r >> 16) % 0x34; break;
        case 10: adr = 0x00420d; break;                  // fast ROM on and off
        case 11: adr = 0x808000 + (r >> 16) % 0x100; break;  // fast or slow ROM
        default: break;
      }
      if ((adr & 0xff0f) == 0x4304) val = 0x7f;  // A bus in bank $7F
      if (kind == 0) {
        snes_cpuRead(step, adr);
        snes_cpuRead(fast, adr);
      } else if (kind < 4) {
        snes_cpuIdle(step, false);
        snes_cpuIdle(fast, false);
      } else {
        snes_cpuWrite(step, adr, val);
        snes_cpuWrite(fast, adr, val);
      }
      ASSERT_TRUE(same()) << "after bus cycle " << i << " (" << std::hex << adr << ")";
      if (i % 20000 == 0) {
        ASSERT_TRUE(stateOf(step) == stateOf(fast)) << "save states differ after bus cycle " << i;
      }
    }
    snes_free(step);
    snes_free(fast);
  }
}

// A state saved at one point and loaded into both machines at another
// (mid-line, with the batched one's short way worked out for where it was):
// from then on the two go on alike. The bus cycles mix plain work RAM and
// ROM with the timer and interrupt controls, so the batched machine has a
// short way to forget.
TEST(StepClock, StateLoadedElsewhereMidLineAgrees) {
  for (bool pal : {false, true}) {
    Snes *step, *fast;
    ASSERT_NO_FATAL_FAILURE(bootPair(plainRom(pal), &step, &fast));
    std::mt19937 rng(pal ? 23 : 17);
    std::vector<uint8_t> stash;
    int loads = 0;
    for (int i = 0; i < 200000; i++) {
      const uint32_t r = rng();
      if (i % 997 == 500) {
        // every other time the step machine's state is put aside, else the
        // one put aside is loaded into both
        if (stash.empty()) {
          stash = stateOf(step);
        } else {
          for (Snes* m : {step, fast}) ASSERT_TRUE(snes_loadState(m, stash.data(), (int)stash.size()));
          stash.clear();
          loads++;
        }
        continue;
      }
      uint32_t adr = (r >> 8) % 4 == 0 ? 0x808000 + (r >> 12) % 0x8000 : 0x7e0000 + (r >> 12) % 0x2000;
      uint8_t val = (uint8_t)(r >> 20);
      int kind = r % 3;  // read, write, idle
      if ((r >> 4) % 16 == 0) {
        adr = 0x004200 + (r >> 12) % 11;  // $4200-$420A
        if (adr == 0x004200) val &= 0xb1;
        kind = 1;
      }
      if (kind == 1 && adr >= 0x800000) kind = 0;
      for (Snes* m : {step, fast}) {
        if (kind == 0) snes_cpuRead(m, adr);
        else if (kind == 1) snes_cpuWrite(m, adr, val);
        else snes_cpuIdle(m, false);
      }
      ASSERT_TRUE(sameClock(step, fast)) << "after bus cycle " << i << " (" << std::hex << adr << ")";
    }
    EXPECT_TRUE(stateOf(step) == stateOf(fast));
    EXPECT_GT(loads, 50);
    snes_free(step);
    snes_free(fast);
  }
}

// A loaded state may hold any even beam position below the longest line,
// also one past the last step of the line it is on (the short NTSC line,
// a PAL line that is not the long one): the step-by-step clock ends that
// line at the longest line's end, and so must the batched one.
TEST(StepClock, LoadedBeamPastTheLineEndAgrees) {
  struct Beam {
    bool pal;
    uint16_t vPos, hPos;
  };
  // a fresh machine is in an odd frame without interlace
  const Beam beams[] = {{false, 240, 1360}, {false, 240, 1362}, {true, 100, 1364},
                        {true, 311, 1366}, {true, 0, 1364}};
  for (const Beam& beam : beams) {
    const std::vector<uint8_t> rom = plainRom(beam.pal);
    Snes* source = rr_boot(rom);
    ASSERT_TRUE(source);
    source->vPos = beam.vPos;
    source->hPos = beam.hPos;
    const std::vector<uint8_t> st = stateOf(source);
    snes_free(source);
    Snes *step, *fast;
    ASSERT_NO_FATAL_FAILURE(bootPair(rom, &step, &fast));
    ASSERT_TRUE(snes_loadState(step, st.data(), (int)st.size()));
    ASSERT_TRUE(snes_loadState(fast, st.data(), (int)st.size()));
    for (int i = 0; i < 2000; i++) {
      for (Snes* m : {step, fast}) {
        if (i % 3 == 2) snes_cpuRead(m, 0x7e1000);
        else snes_cpuIdle(m, false);
      }
      ASSERT_TRUE(sameClock(step, fast)) << "line " << beam.vPos << " from " << beam.hPos
                                         << ": after bus cycle " << i;
    }
    snes_free(step);
    snes_free(fast);
  }
}

// The sum of many equal sound increments at once is the double that adding
// them one by one gives, from sums of either sign, near binade edges and
// for both timings' increments.
TEST(StepSum, EqualsTheAdditionsOneByOne) {
  std::mt19937_64 rng(7);
  const double steps[] = {0.09547580964504865, 0.09635469896909832, 0.1, 0.375, 3.0e-7};
  const double starts[] = {0.0, -12.7, -0.04, 0.9999, 1.0, 511.99, 1023.95, 4095.9, 8191.99,
                           16383.97, 1.0e6 - 3.0};
  for (double step : steps) {
    for (int i = 0; i < 400; i++) {
      double start = i < (int)(sizeof starts / sizeof starts[0])
                         ? starts[i]
                         : std::uniform_real_distribution<double>(-20.0, 20000.0)(rng);
      uint64_t count = i % 3 == 0 ? rng() % 40 : rng() % 200000;
      double loop = start;
      for (uint64_t k = 0; k < count; k++) loop += step;
      double fast = snes_addSteps(start, step, count);
      ASSERT_EQ(memcmp(&loop, &fast, sizeof loop), 0)
          << "start " << start << " step " << step << " count " << count;
    }
  }
}

}  // namespace
