// The machine's fast paths against their reference forms: a machine with
// every path in its reference form (the step-by-step clock, the general bus,
// the per-dot renderer, every sound cycle in full, the plain S-DSP voices)
// and beside it one machine for each row of a table of paths run fast (each
// path alone, the clock and bus together, all), run the same images side by
// side and must agree on the complete save state, the picture and the sound
// after every frame; and the exact sum that lets the sound increments of
// many steps be added at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "machine_record.h"
#include "rombuild.h"
#include "romrun.h"
#include "apu.h"
#include "cpu.h"
#include "dsp.h"
#include "ppu.h"
#include "snes_quietbus.h"

namespace {

struct Pair {
  const char* name;
  int frames;
};

class StepClock : public ::testing::TestWithParam<Pair> {};

// The paths a compared machine runs fast; every other path runs in its
// reference form, as all do in the machine it is compared with.
struct FastPaths {
  const char* name;
  unsigned paths;
};
const FastPaths kFastPaths[] = {
    {"clock", snes_referenceClock},
    {"bus", snes_referenceBus},
    {"clock and bus (the bus's short way)", snes_referenceClock | snes_referenceBus},
    {"renderer", snes_referenceRenderer},
    {"renderer with what it keeps between lines", snes_referenceRenderer | snes_referenceLines},
    {"sound cycles", snes_referenceSoundCycles},
    {"S-DSP voices", snes_referenceVoices},
    {"all", snes_referenceAll},
};
constexpr int kRows = sizeof kFastPaths / sizeof kFastPaths[0];

// The reference machine and one machine per row of kFastPaths, all booted
// from the same image.
struct Machines {
  Snes* reference = nullptr;
  Snes* row[kRows] = {};
  ~Machines() {
    snes_free(reference);
    for (Snes* m : row) snes_free(m);
  }
  // every machine, the reference first
  std::vector<Snes*> all() const {
    std::vector<Snes*> v{reference};
    v.insert(v.end(), row, row + kRows);
    return v;
  }
};

void boot(const std::vector<uint8_t>& rom, Machines* ms) {
  ms->reference = rr_boot(rom);
  ASSERT_TRUE(ms->reference);
  snes_useReference(ms->reference, snes_referenceAll);
  for (int r = 0; r < kRows; r++) {
    ms->row[r] = rr_boot(rom);
    ASSERT_TRUE(ms->row[r]);
    snes_useReference(ms->row[r], snes_referenceAll & ~kFastPaths[r].paths);
  }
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

// Runs `rom` in the reference machine and in one machine per row of fast
// paths, and checks that they agree on the save state, the picture and the
// sound after every frame; every 25 frames the others load the reference
// machine's state, and the reference machine loads it too, so that all of
// them start their outputs afresh alike (a load restarts the picture and the
// sound ring, which the state does not hold).
void agreeEveryFrame(const std::vector<uint8_t>& rom, int frames) {
  Machines ms;
  ASSERT_NO_FATAL_FAILURE(boot(rom, &ms));
  std::vector<uint8_t> pa(512 * 480 * 4), pb(512 * 480 * 4);
  int16_t ka[534 * 2], kb[534 * 2];
  for (int f = 0; f < frames; f++) {
    for (Snes* m : ms.all()) snes_runFrame(m);
    const std::vector<uint8_t> sa = stateOf(ms.reference);
    snes_copyPixels(ms.reference, pa.data());
    snes_copySamples(ms.reference, ka, 534);
    for (int r = 0; r < kRows; r++) {
      Snes* m = ms.row[r];
      SCOPED_TRACE(testing::Message() << "fast: " << kFastPaths[r].name);
      ASSERT_TRUE(sa == stateOf(m)) << "save states differ after frame " << f;
      snes_copyPixels(m, pb.data());
      ASSERT_TRUE(pa == pb) << "pictures differ after frame " << f;
      snes_copySamples(m, kb, 534);
      ASSERT_EQ(memcmp(ka, kb, sizeof ka), 0) << "sound differs after frame " << f;
      // now and then the fast machine goes on from the reference one's state
      if (f % 25 == 24) {
        ASSERT_TRUE(snes_loadState(m, sa.data(), (int)sa.size()));
      }
    }
    if (f % 25 == 24) {
      ASSERT_TRUE(snes_loadState(ms.reference, sa.data(), (int)sa.size()));
    }
  }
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
        0x78, 0x18,     0xfb,  // sei; clc; xce
        0xa9, v.setIni, 0x8d, 0x33, 0x21,  // lda #setini; sta $2133
        0xa9, 0x0f,     0x8d, 0x00, 0x21,  // lda #$0f; sta $2100
        0xa9, 0x50,     0x8d, 0x07, 0x42,  // lda #$50; sta $4207
        0x9c, 0x08,     0x42,  // stz $4208
        0xa9, 0x30,     0x8d, 0x09, 0x42,  // lda #$30; sta $4209
        0x9c, 0x0a,     0x42,  // stz $420a
        0xa9, 0xb1,     0x8d, 0x00, 0x42,  // lda #$b1; sta $4200
        0xcb,  // loop: wai
        0xad, 0x11,     0x42,  // lda $4211
        0xe6, 0x10,  // inc $10
        0xa5, 0x10,     0x0a, 0x8d, 0x07, 0x42,  // lda $10; asl; sta $4207
        0xa5, 0x10,     0x8d, 0x09, 0x42,  // lda $10; sta $4209
        0x4a, 0x4a,     0x4a, 0x29, 0x03, 0xaa,  // lsr; lsr; lsr; and #3; tax
        0xbd, 0x90,     0x80, 0x8d, 0x00, 0x42,  // lda $8090,x; sta $4200
        0xa5, 0x10,     0xc9, 0xc0,  // lda $10; cmp #$c0
        0xd0, 0xdd,  // bne loop
        0xdb,  // stp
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
                                           Pair{"script_pal_3", 300}, Pair{"cputest", 200}, Pair{"SPC700ADC", 200},
                                           Pair{"spc_timer", 200}),
                         pairName);

// The clock and everything it drives agree in the two machines.
bool sameClock(const Snes* a, const Snes* b) {
  return a->cycles == b->cycles && a->hPos == b->hPos && a->vPos == b->vPos && a->frames == b->frames &&
         a->irqCondition == b->irqCondition && a->inIrq == b->inIrq && a->inNmi == b->inNmi &&
         a->inVblank == b->inVblank && a->autoJoyTimer == b->autoJoyTimer && a->cpu->irqWanted == b->cpu->irqWanted &&
         a->cpu->nmiWanted == b->cpu->nmiWanted;
}

// The clock of every machine agrees with the reference machine's.
void expectSameClocks(const Machines& ms, const char* what, int i, uint32_t adr) {
  for (int r = 0; r < kRows; r++) {
    ASSERT_TRUE(sameClock(ms.reference, ms.row[r]))
        << "fast: " << kFastPaths[r].name << ": after " << what << " " << i << " (" << std::hex << adr << ")";
  }
}

void expectSameStates(const Machines& ms, const char* what, int i) {
  const std::vector<uint8_t> st = stateOf(ms.reference);
  for (int r = 0; r < kRows; r++) {
    ASSERT_TRUE(st == stateOf(ms.row[r]))
        << "fast: " << kFastPaths[r].name << ": save states differ after " << what << " " << i;
  }
}

// Random bus cycles straight into the machines, the writes aimed at the
// interrupt and timer controls (often at the line the beam is on), the
// automatic joypad enable, DMA and HDMA, the PPU, the sound ports and the
// fast ROM switch, and runs of fetches counted together: after every cycle
// all agree on the clock and everything it drives.
TEST(StepClock, RandomBusCyclesAgree) {
  for (bool pal : {false, true}) {
    Machines ms;
    ASSERT_NO_FATAL_FAILURE(boot(plainRom(pal), &ms));
    const std::vector<Snes*> all = ms.all();
    std::mt19937 rng(pal ? 11 : 5);
    for (int i = 0; i < 500000; i++) {
      uint32_t r = rng();
      uint32_t adr = 0x008000;
      uint8_t val = (uint8_t)(r >> 8);
      int kind = r % 16;
      switch ((r >> 4) % 14) {
        case 0: adr = 0x004200; break;
        case 1: adr = 0x004207 + (r >> 16) % 4; break;
        case 2:  // the V timer on the current line
          adr = 0x004209;
          val = (uint8_t)ms.reference->vPos;
          for (Snes* m : all) snes_cpuWrite(m, 0x00420a, (uint8_t)(m->vPos >> 8));
          break;
        case 3:
          adr = 0x004211;
          kind = 0;
          break;
        case 4:
          adr = 0x004212;
          kind = 0;
          break;
        case 5:  // DMA or HDMA on channels 0 and 1, short transfers
          adr = 0x00420b + (r >> 16) % 2;
          val &= 0x03;
          for (Snes* m : all) {
            snes_cpuWrite(m, 0x004305, (uint8_t)(1 + (r >> 20) % 32));
            snes_cpuWrite(m, 0x004306, 0);
            snes_cpuWrite(m, 0x004315, (uint8_t)(1 + (r >> 25) % 32));
            snes_cpuWrite(m, 0x004316, 0);
          }
          break;
        case 6: adr = 0x004300 + (r >> 16) % 0x20; break;
        case 7: adr = 0x002140 + (r >> 16) % 4; break;
        case 8: adr = 0x7e2000 + (r >> 16) % 0x1000; break;
        case 9: adr = 0x002100 + (r >> 16) % 0x40; break;  // the PPU, its counter latch and status reads among them
        case 10: adr = 0x00420d; break;  // fast ROM on and off
        case 11: adr = 0x808000 + (r >> 16) % 0x100; break;  // fast or slow ROM
        case 12: {  // both halves of the page at $4000, at their ends: the serial ports, open bus, registers
          static const uint16_t split[] = {0x4000, 0x4016, 0x4017, 0x4096, 0x41ff, 0x4200, 0x4213, 0x4380, 0x5fff};
          adr = ((r >> 24) % 2 ? 0x800000u : 0u) | split[(r >> 16) % 9];
          kind = (r >> 20) % 2 == 0 ? 0 : kind;
          break;
        }
        default: break;
      }
      if ((adr & 0xff0f) == 0x4304) val = 0x7f;  // A bus in bank $7F
      if (kind == 15 && (r & 0x100)) {
        // a run of fetches as generated code takes it where it can (the
        // reference machine never can), now and then across a page or bank end
        static const uint32_t starts[] = {0x008000, 0x009ffd, 0x80fffe, 0x7e1ffe};
        const uint32_t at = starts[(r >> 16) % 4] + (r >> 18) % 2;
        const unsigned n = 2 + (r >> 20) % 3;
        for (Snes* m : all) {
          if (snes_quietReadRun(m, at, n)) continue;
          for (unsigned k = 0; k < n; k++) snes_cpuRead(m, (at & 0xff0000) | ((at + k) & 0xffff));
        }
        ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "run of fetches", i, at));
        for (Snes* m : all) ASSERT_EQ(m->openBus, ms.reference->openBus) << "run of fetches " << i;
        continue;
      }
      for (Snes* m : all) {
        if (kind == 0) snes_cpuRead(m, adr);
        else if (kind < 4) snes_cpuIdle(m, false);
        else snes_cpuWrite(m, adr, val);
      }
      ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "bus cycle", i, adr));
      if (i % 20000 == 0) {
        ASSERT_NO_FATAL_FAILURE(expectSameStates(ms, "bus cycle", i));
      }
    }
  }
}

// The batched clock counts the steps at an event's dot on the lines where
// the event does nothing (the frame start off lines 0, 225 and 240, the
// HDMA set-up off line 0, the picture and HDMA in the vertical blank): the
// timer comparator's edges at such dots, on the lines around the blank's
// start with and without overscan, agree with the machines that take every
// step, after every cycle of a frame and a bit.
TEST(StepClock, TimerEdgesAtEventDotsAgree) {
  struct Timer {
    const char* what;
    uint8_t nmitimen;  // $4200
    uint16_t hTimer, vTimer;
    uint8_t setIni;  // $2133
  };
  const Timer cases[] = {
      {"V timer at line 0", 0x20, 0, 0, 0x00},
      {"V timer at line 1", 0x20, 0, 1, 0x00},
      {"V timer at line 225", 0x20, 0, 225, 0x00},
      {"H timer at dot 4", 0x10, 1, 0, 0x00},
      {"H timer at the picture's dot", 0x10, 128, 0, 0x00},
      {"H and V timer at dot 16 of line 240, overscan", 0x30, 4, 240, 0x04},
      {"V timer at line 239, overscan", 0xa0, 0, 239, 0x04},
  };
  for (const Timer& c : cases) {
    SCOPED_TRACE(c.what);
    Machines ms;
    ASSERT_NO_FATAL_FAILURE(boot(plainRom(false), &ms));
    for (Snes* m : ms.all()) {
      snes_cpuWrite(m, 0x002133, c.setIni);
      snes_cpuWrite(m, 0x004207, (uint8_t)c.hTimer);
      snes_cpuWrite(m, 0x004208, (uint8_t)(c.hTimer >> 8));
      snes_cpuWrite(m, 0x004209, (uint8_t)c.vTimer);
      snes_cpuWrite(m, 0x00420a, (uint8_t)(c.vTimer >> 8));
      snes_cpuWrite(m, 0x004200, c.nmitimen);
    }
    const uint32_t frame = ms.reference->frames;
    for (int i = 0; ms.reference->frames < frame + 2; i++) {
      for (Snes* m : ms.all()) {
        if (i % 16 == 15) snes_cpuRead(m, 0x004211);  // the IRQ flag read and cleared
        else snes_cpuIdle(m, false);
      }
      ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "cycle", i, 0x004211));
    }
    ASSERT_NO_FATAL_FAILURE(expectSameStates(ms, "two frames", 0));
  }
}

// DMA units move the batched clock on by themselves where they stay in a
// quiet stretch: transfers that start just before the picture's dot, the
// refresh, the HDMA dot and the line end, with the H timer's compare
// position and the joypad timer among their units, agree with the machines
// that take every step.
TEST(StepClock, DmaUnitsAroundEventsAgree) {
  const unsigned starts[] = {490, 510, 522, 528, 532, 1090, 1340};
  const uint8_t lengths[] = {1, 7, 40};
  Machines ms;
  ASSERT_NO_FATAL_FAILURE(boot(plainRom(false), &ms));
  const std::vector<Snes*> all = ms.all();
  int n = 0;
  for (const bool joypad : {false, true}) {
    for (Snes* m : all) snes_cpuWrite(m, 0x004200, joypad ? 0x11 : 0x10);  // H timer, joypad reading
    for (unsigned start : starts) {
      for (uint8_t length : lengths) {
        SCOPED_TRACE(testing::Message() << "start " << start << " length " << (int)length << " joypad " << joypad);
        // the joypad timer runs in the lines after the blank's start
        const unsigned line = joypad ? 226 : 100;
        for (Snes* m : all) {
          snes_cpuWrite(m, 0x004207, (uint8_t)((start + 4 * length) / 4));
          snes_cpuWrite(m, 0x004300, 0x00);
          snes_cpuWrite(m, 0x004301, 0x18);
          snes_cpuWrite(m, 0x004302, 0x00);
          snes_cpuWrite(m, 0x004303, 0x00);
          snes_cpuWrite(m, 0x004304, 0x7e);
          snes_cpuWrite(m, 0x004305, length);
          snes_cpuWrite(m, 0x004306, 0x00);
        }
        while (ms.reference->vPos != line || ms.reference->hPos < start) {
          for (Snes* m : all) snes_cpuIdle(m, false);
        }
        for (Snes* m : all) snes_cpuWrite(m, 0x00420b, 0x01);
        for (int i = 0; i < 40; i++) {
          for (Snes* m : all) snes_cpuIdle(m, false);
          ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "cycle after the DMA", n++, 0x00420b));
        }
        ASSERT_NO_FATAL_FAILURE(expectSameStates(ms, "the DMA", n));
      }
    }
  }
}

// A state saved at one point and loaded into both machines at another
// (mid-line, with the batched one's short way worked out for where it was):
// from then on the two go on alike. The bus cycles mix plain work RAM and
// ROM with the timer and interrupt controls, so the batched machine has a
// short way to forget.
TEST(StepClock, StateLoadedElsewhereMidLineAgrees) {
  for (bool pal : {false, true}) {
    Machines ms;
    ASSERT_NO_FATAL_FAILURE(boot(plainRom(pal), &ms));
    const std::vector<Snes*> all = ms.all();
    std::mt19937 rng(pal ? 23 : 17);
    std::vector<uint8_t> stash;
    int loads = 0;
    for (int i = 0; i < 200000; i++) {
      const uint32_t r = rng();
      if (i % 997 == 500) {
        // every other time the reference machine's state is put aside, else
        // the one put aside is loaded into all
        if (stash.empty()) {
          stash = stateOf(ms.reference);
        } else {
          for (Snes* m : all) ASSERT_TRUE(snes_loadState(m, stash.data(), (int)stash.size()));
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
      for (Snes* m : all) {
        if (kind == 0) snes_cpuRead(m, adr);
        else if (kind == 1) snes_cpuWrite(m, adr, val);
        else snes_cpuIdle(m, false);
      }
      ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "bus cycle", i, adr));
    }
    ASSERT_NO_FATAL_FAILURE(expectSameStates(ms, "the last bus cycle", 199999));
    EXPECT_GT(loads, 50);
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
  const Beam beams[] = {{false, 240, 1360}, {false, 240, 1362}, {true, 100, 1364}, {true, 311, 1366}, {true, 0, 1364}};
  for (const Beam& beam : beams) {
    const std::vector<uint8_t> rom = plainRom(beam.pal);
    Snes* source = rr_boot(rom);
    ASSERT_TRUE(source);
    source->vPos = beam.vPos;
    source->hPos = beam.hPos;
    const std::vector<uint8_t> st = stateOf(source);
    snes_free(source);
    Machines ms;
    ASSERT_NO_FATAL_FAILURE(boot(rom, &ms));
    const std::vector<Snes*> all = ms.all();
    for (Snes* m : all) ASSERT_TRUE(snes_loadState(m, st.data(), (int)st.size()));
    SCOPED_TRACE(testing::Message() << "line " << beam.vPos << " from " << beam.hPos);
    for (int i = 0; i < 2000; i++) {
      for (Snes* m : all) {
        if (i % 3 == 2) snes_cpuRead(m, 0x7e1000);
        else snes_cpuIdle(m, false);
      }
      ASSERT_NO_FATAL_FAILURE(expectSameClocks(ms, "bus cycle", i, 0x7e1000));
    }
  }
}

// A machine in the middle of a line with no event near, the short way
// known and taken a few times (null when it cannot get there).
[[maybe_unused]] static Snes* quietMidLine() {
  Snes* m = rr_boot(plainRom(false));
  if (!m) return nullptr;
  snes_useReference(m, 0);
  while (m->hPos < 600 || m->hPos > 900) snes_cpuIdle(m, false);
  EXPECT_GT(m->quietLimit, m->hPos + 100u);
  for (int i = 0; i < 4; i++) snes_cpuIdle(m, false);  // fine as it is
  return m;
}

// An image whose banks 1 and 2 hold two different random pictures' VRAM
// and bank 3 an HDMA table of one VRAM word a line (the CPU idles).
std::vector<uint8_t> twoPicturesRom() {
  RomLayout layout;
  layout.size = 0x20000;
  std::vector<uint8_t> rom = buildRom(layout);
  std::mt19937 rng(41);
  for (int i = 0x8000; i < 0x18000; i++) rom[i] = (uint8_t)rng();
  for (int i = 0; i < 200; i++) {
    rom[0x18000 + 3 * i] = 1;
    rom[0x18000 + 3 * i + 1] = (uint8_t)rng();
    rom[0x18000 + 3 * i + 2] = (uint8_t)rng();
  }
  return rom;
}

// Shows BG1 (Mode 1) from the VRAM that DMA brings from `bank` (1 or 2),
// with CGRAM from the same bank, the display on; with `hdma`, HDMA channel
// 1 writes a word of BG1's map every line from the next frame on.
void showPicture(Snes* m, int bank, bool hdma) {
  auto w = [&](uint32_t adr, int val) { snes_cpuWrite(m, adr, (uint8_t)val); };
  w(0x2100, 0x80);
  w(0x2105, 0x01);
  w(0x2107, 0x10);  // map at $1000
  w(0x210b, 0x02);  // tiles at $2000
  w(0x212c, 0x01);
  w(0x2115, 0x80);
  w(0x2116, 0x00);
  w(0x2117, 0x10);
  const int channel[] = {0x01, 0x18, 0x00, 0x80, bank, 0x00, 0x80};  // $8000 bytes to $2118/9
  for (int i = 0; i < 7; i++) w(0x4300 + i, channel[i]);
  w(0x420b, 0x01);
  w(0x2121, 0x00);
  for (int i = 0; i < 7; i++) w(0x4300 + i, i == 1 ? 0x22 : i == 0 ? 0x00 : channel[i]);  // 512 bytes to CGRAM
  w(0x4305, 0x00);
  w(0x4306, 0x02);
  w(0x420b, 0x01);
  w(0x2116, 0x40);
  w(0x2117, 0x10);  // HDMA's words into the map from row 2 on
  const int table[] = {0x01, 0x18, 0x00, 0x80, 0x03};
  for (int i = 0; i < 5; i++) w(0x4310 + i, table[i]);
  w(0x420c, hdma ? 0x02 : 0x00);
  w(0x2100, 0x0f);
}

void expectSamePictures(const Machines& ms, const char* what) {
  std::vector<uint8_t> pa(512 * 480 * 4), pb(512 * 480 * 4);
  snes_copyPixels(ms.reference, pa.data());
  const std::vector<uint8_t> st = stateOf(ms.reference);
  for (int r = 0; r < kRows; r++) {
    SCOPED_TRACE(testing::Message() << "fast: " << kFastPaths[r].name << ": " << what);
    ASSERT_TRUE(st == stateOf(ms.row[r])) << "save states differ";
    snes_copyPixels(ms.row[r], pb.data());
    ASSERT_TRUE(pa == pb) << "pictures differ";
  }
}

// Machines that have drawn one picture a few times (what the renderer keeps
// comes from its VRAM and CGRAM) go on to another with the same registers:
// loaded as a state made by another machine, after a reset, or changed by
// HDMA mid-frame. Each draws the new picture alike in every machine.
TEST(StepClock, AnotherPictureWithTheSameRegistersAgrees) {
  const std::vector<uint8_t> rom = twoPicturesRom();
  Snes* source = rr_boot(rom);
  ASSERT_TRUE(source);
  showPicture(source, 2, false);
  rr_runFrames(source, 3);
  const std::vector<uint8_t> other = stateOf(source);
  snes_free(source);
  enum { kLoad, kReset, kHdma };
  for (int how : {kLoad, kReset, kHdma}) {
    SCOPED_TRACE(how == kLoad ? "a loaded state" : how == kReset ? "a reset" : "HDMA");
    Machines ms;
    ASSERT_NO_FATAL_FAILURE(boot(rom, &ms));
    const std::vector<Snes*> all = ms.all();
    for (Snes* m : all) showPicture(m, 1, false);
    for (Snes* m : all) rr_runFrames(m, 3);
    ASSERT_NO_FATAL_FAILURE(expectSamePictures(ms, "the first picture"));
    const std::vector<uint8_t> first = rr_picture(ms.reference);
    for (Snes* m : all) {
      if (how == kLoad) {
        ASSERT_TRUE(snes_loadState(m, other.data(), (int)other.size()));
      } else {
        if (how == kReset) snes_reset(m, true);
        showPicture(m, how == kReset ? 2 : 1, how == kHdma);
      }
    }
    for (int f = 0; f < 3; f++) {
      for (Snes* m : all) rr_runFrames(m, 1);
      ASSERT_NO_FATAL_FAILURE(expectSamePictures(ms, "the second picture"));
    }
    ASSERT_TRUE(first != rr_picture(ms.reference)) << "the second picture is the first";
  }
}

// With the quiet cache checked (builds without NDEBUG, -DTBQ_CHECK_QUIET=ON),
// a change that moves a clock event or ends the bus's short way without
// forgetting what was worked out from it stops the machine at the next
// counted step, saying so.
TEST(QuietCache, AStaleCacheStopsTheMachine) {
#if defined(NDEBUG) && !defined(TBQ_CHECK_QUIET)
  GTEST_SKIP() << "the quiet cache is checked without NDEBUG or with -DTBQ_CHECK_QUIET=ON";
#else
  struct Stale {
    const char* what;
    void (*change)(Snes* m);  // behind the machine's back: nothing forgotten
  };
  const Stale cases[] = {
      {"quietEnd",
       [](Snes* m) {
         m->hIrqEnabled = true;
         m->hTimer = (uint16_t)((m->hPos + 40) / 4);
       }},
      {"quietCondition",
       [](Snes* m) {
         m->vIrqEnabled = true;
         m->vTimer = m->vPos;
       }},
      {"quietLimit", [](Snes* m) { m->autoJoyTimer = 100; }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Stale& c : cases) {
    SCOPED_TRACE(c.what);
    Snes* m = quietMidLine();
    ASSERT_TRUE(m);
    c.change(m);
    const std::string expected = std::string("the quiet cache is stale .*: ") + c.what;
    EXPECT_DEATH(
        {
          dup2(2, 1);  // the machine says why on standard output
          for (int i = 0; i < 4; i++) snes_cpuIdle(m, false);
        },
        expected);
    snes_free(m);
  }
#endif
}

// Each reference switch puts its path in the reference form, so that the
// rows above compare a fast path with what it is held to, not with itself:
// a machine with only that switch set never leaves the fast path's mark (the
// caches that only the fast path fills stay empty), one with every switch
// clear does within a few frames. (The S-DSP voices' form leaves no such
// mark; the rows above tell it apart by its cost only. The bus's page
// tables are held to the general decode in the test after this one.)
TEST(StepClock, EachSwitchTakesItsPathToTheReferenceForm) {
  struct Mark {
    const char* name;
    unsigned switches;
    bool (*fastRan)(const Snes* m);
  };
  const Mark marks[] = {
      {"clock", snes_referenceClock, [](const Snes* m) { return m->quietEnd != 0; }},
      {"bus", snes_referenceBus, [](const Snes* m) { return m->quietLimit != 0; }},
      {"sound cycles", snes_referenceSoundCycles, [](const Snes* m) { return m->apu->quietCycles != 0; }},
      // the whole-line renderer's table of output words, made once a
      // brightness has held for some lines
      {"renderer", snes_referenceRenderer, [](const Snes* m) { return m->ppu->colourWordsFor != 0xff; }},
  };
  for (const Mark& k : marks) {
    SCOPED_TRACE(k.name);
    for (const bool set : {true, false}) {
      Snes* m = rr_boot(plainRom(false));
      ASSERT_TRUE(m);
      snes_useReference(m, set ? k.switches : 0);
      snes_cpuWrite(m, 0x002100, 0x0f);  // the screen on, at full brightness
      bool ran = false;
      for (int f = 0; f < 8; f++) {
        for (int i = 0; i < 5000 && !ran; i++) {
          snes_cpuIdle(m, false);
          snes_catchupApu(m);
          ran = k.fastRan(m);
        }
        snes_runFrame(m);
      }
      EXPECT_EQ(ran, !set) << (set ? "the switch is set" : "every switch is clear");
      snes_free(m);
    }
  }
}

// The long way's own checks stop the machine, saying what is wrong: a
// quietLimit that would be worked out otherwise after a read that only
// counted its steps, and a page of plain decode without an access time.
TEST(QuietCache, TheLongWaysChecksStopTheMachine) {
#if defined(NDEBUG) && !defined(TBQ_CHECK_QUIET)
  GTEST_SKIP() << "the long way is checked without NDEBUG or with -DTBQ_CHECK_QUIET=ON";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Snes* m = quietMidLine();
  ASSERT_TRUE(m);
  ASSERT_NE(m->quietLimit, 0) << "the short way is open";
  snes_checkQuietLimit(m);  // as it is: nothing stale
  EXPECT_DEATH(
      {
        dup2(2, 1);
        m->autoJoyTimer = 100;  // behind the machine's back
        snes_checkQuietLimit(m);
      },
      "the quiet cache is stale .*: quietLimit after a read is [0-9]+, worked out afresh 0");
  snes_checkSplitPage(m, 0x804200);  // the page that has two access times
  EXPECT_DEATH(
      {
        dup2(2, 1);
        m->accessTime[0x002137 >> 13] = 0;
        snes_cpuRead(m, 0x002137);
      },
      "no time for page 1 of bank \\$00");
  snes_free(m);
#endif
}

// With the bus switch set every CPU bus cycle goes by the general address
// decode and access time, never by the page tables; with every switch clear
// the cycles of plain memory go by the tables. Here the tables say another
// memory and another access time for one page of WRAM than the decode does.
TEST(StepClock, TheBusSwitchGoesByTheGeneralDecodeNotThePageTables) {
  constexpr uint32_t adr = 0x7e0123;
  constexpr unsigned page = (adr >> 13) & 0x7ff;
  constexpr int refresh = 40;  // the one cycle of a line that crosses the DRAM refresh takes this more
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "the bus switch is set" : "every switch is clear");
    Snes* m = rr_boot(plainRom(false));
    ASSERT_TRUE(m);
    snes_useReference(m, set ? snes_referenceBus : 0);
    for (int i = 0; i < 200; i++) snes_cpuIdle(m, false);  // the short way known, where it is open
    static uint8_t elsewhere[0x2000];
    elsewhere[0x123] = 0xa5;
    m->ram[0x123] = 0x5a;
    const int decoded = snes_getAccessTime(m, adr);
    const int tabled = decoded + 16;
    m->readMap[page] = elsewhere;
    m->writeMap[page] = elsewhere;
    m->accessTime[page] = (uint8_t)tabled;
    const uint64_t before = m->cycles;
    EXPECT_EQ(snes_cpuRead(m, adr), set ? 0x5a : 0xa5) << "the byte read";
    const int took = (int)(m->cycles - before);
    const int expected = set ? decoded : tabled;
    EXPECT_TRUE(took == expected || took == expected + refresh) << "the read took " << took << " cycles";
    snes_cpuWrite(m, adr, 0x3c);
    EXPECT_EQ(m->ram[0x123], set ? 0x3c : 0x5a) << "WRAM after the write";
    EXPECT_EQ(elsewhere[0x123], set ? 0xa5 : 0x3c) << "the tables' page after the write";
    snes_free(m);
  }
}

// The sum of many equal sound increments at once is the double that adding
// them one by one gives, from sums of either sign, tiny ones, ones a few
// increments below a binade edge, for both timings' increments and for
// every count below the many-at-once path's threshold and past it.
TEST(StepSum, EqualsTheAdditionsOneByOne) {
  std::mt19937_64 rng(7);
  const double steps[] = {0.09547580964504865, 0.09635469896909832, 0.1, 0.375, 3.0e-7};
  std::vector<double> starts = {0.0,    -12.7,   -0.04,  1.0e-310, -1.0e-300, 0.9999,      1.0,
                                511.99, 1023.95, 4095.9, 8191.99,  16383.97,  1.0e6 - 3.0, 1.0e12};
  for (int e = -4; e <= 20; e++) {
    for (int below = 0; below < 4; below++) {
      starts.push_back(std::ldexp(1.0, e) - below * steps[below % 2]);
      starts.push_back(std::nextafter(std::ldexp(1.0, e), 0.0) - below * 1.0e-12);
    }
  }
  auto expectOneByOne = [](double start, double step, uint64_t count) {
    double loop = start;
    for (uint64_t k = 0; k < count; k++) loop += step;
    const double fast = snes_addSteps(start, step, count);
    ASSERT_EQ(memcmp(&loop, &fast, sizeof loop), 0) << "start " << start << " step " << step << " count " << count;
  };
  for (double step : steps) {
    for (size_t i = 0; i < 800; i++) {
      const double start = i < starts.size() ? starts[i] : std::uniform_real_distribution<double>(-20.0, 20000.0)(rng);
      const uint64_t count = i % 3 == 0 ? i % 260 : i % 3 == 1 ? rng() % 40 : rng() % 200000;
      ASSERT_NO_FATAL_FAILURE(expectOneByOne(start, step, count));
    }
    // sums so large that each addition rounds the step to a few spacings of
    // the sum, or to none
    for (double start : {0x1.0p33, 1.0e12, 0x1.0p45 + 0.5, 1.0e15 - 4.0}) {
      for (uint64_t count : {192u, 1000u, 30000u}) ASSERT_NO_FATAL_FAILURE(expectOneByOne(start, step, count));
    }
  }
  // any step below 1 from sums of every size
  for (int i = 0; i < 3000; i++) {
    const double step = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    const double start = (i % 2 ? -1.0 : 1.0) * std::ldexp(std::uniform_real_distribution<double>(0.0, 1.0)(rng), i % 48 - 8);
    ASSERT_NO_FATAL_FAILURE(expectOneByOne(start, step, rng() % 3000));
  }
}

}  // namespace
