// The sound side's fast paths against their plain forms: the S-DSP voice
// shortcuts (a released voice at level 0, a voice at level 0) and the quiet
// sound cycles (only the prescalers counted down). An APU with both in their
// plain form runs beside one per row of a table of fast paths; all take the
// same random sound RAM, S-DSP register writes and timer accesses (from a
// reset, and with the prescalers out of step with the S-DSP frames), and
// must agree on every output frame, every timer read and the whole state.
// The SPC700's wait loops (whole passes taken at once with the fast sound
// cycles) are held to every instruction run in full on wait-loop programs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "state_bytes.h"
#include "apu.h"
#include "dsp.h"
#include "snes.h"
#include "spc.h"
#include "statehandler.h"

namespace {

// The fast paths a compared APU runs, as its reference switches: the paths
// not named run in their plain form, as both do in the APU it is compared
// with.
struct FastPaths {
  const char* name;
  SnesReference switches;
};
const SnesReference kPlain = {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = true, .voices = true};
const FastPaths kFastPaths[] = {
    {"S-DSP voices", {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = true, .voices = false}},
    {"sound cycles", {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = false, .voices = true}},
    {"both", {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = false, .voices = false}},
};
constexpr int kRows = sizeof kFastPaths / sizeof kFastPaths[0];

Apu* newApu(const SnesReference* switches) {
  Apu* apu = apu_init(nullptr);
  apu_reset(apu);
  apu->reference = switches;
  return apu;
}

// An APU with its voices and its sound cycles fast or in their reference
// form.
Apu* newApu(bool fastVoices, bool fastCycles) {
  static const SnesReference forms[2][2] = {
      {{.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = true, .voices = true},
       {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = false, .voices = true}},
      {{.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = true, .voices = false},
       {.clock = false, .bus = false, .renderer = false, .lines = false, .soundCycles = false, .voices = false}}};
  return newApu(&forms[fastVoices][fastCycles]);
}

std::vector<uint8_t> stateOf(Apu* apu) {
  return sb_save([&](StateHandler* sh) { apu_handleState(apu, sh); });
}

// A random S-DSP register write, leaning towards what makes voices fall
// silent or stand still: key-off, pitch 0, direct GAIN 0, the reset bit.
void randomDspWrite(std::mt19937& rng, uint8_t* adr, uint8_t* val) {
  const uint32_t r = rng();
  const int v = (r >> 8) & 7;
  *val = (uint8_t)(r >> 16);
  switch (r % 16) {
    case 0:
      *adr = 0x4c;
      *val &= (uint8_t)(r >> 24);
      break;  // KON, a few voices
    case 1: *adr = 0x5c; break;  // KOFF
    case 2:
      *adr = (uint8_t)(16 * v + 2 + ((r >> 11) & 1));
      *val = 0;
      break;  // pitch 0
    case 3: *adr = (uint8_t)(16 * v + 2 + ((r >> 11) & 1)); break;  // any pitch
    case 4:
      *adr = (uint8_t)(16 * v + 7);
      *val &= 0x7f;
      break;  // direct GAIN, often low
    case 5: *adr = (uint8_t)(16 * v + 5); break;  // ADSR1
    case 6: *adr = (uint8_t)(16 * v + 6); break;  // ADSR2
    case 7: *adr = (uint8_t)(16 * v + 7); break;  // GAIN
    case 8: *adr = (uint8_t)(16 * v + ((r >> 11) & 1)); break;  // volume
    case 9:
      *adr = (uint8_t)(16 * v + 4);
      *val &= 7;
      break;  // SRCN, one of 8
    case 10:
      *adr = 0x6c;
      *val = (uint8_t)((*val & 0x7f) | ((r >> 24) % 64 == 0 ? 0x80 : 0));
      break;
    case 11: *adr = (uint8_t)(0x2d + 16 * ((r >> 11) % 3)); break;  // PMON, NON, EON
    case 12:  // FIR, mostly 0, so that all taps are 0 now and then
      *adr = (uint8_t)(16 * v + 0x0f);
      if ((r >> 24) % 4 != 0) *val = 0;
      break;
    case 13: *adr = (uint8_t)(0x0d + 16 * ((r >> 11) & 1)); break;  // EFB, ENDX
    case 14: *adr = (uint8_t)(0x0c + 16 * ((r >> 11) & 3)); break;  // MVOL, EVOL
    default:
      *adr = 0x7d;
      *val &= 1;
      break;  // EDL, short
  }
}

// A random timer access: a target, the enables, a counter read.
void randomTimerAccess(std::mt19937& rng, std::vector<Apu*>& all, int i) {
  const uint32_t r = rng();
  const int kind = r % 4;
  if (kind == 3) {
    const uint16_t adr = (uint16_t)(0xfd + (r >> 8) % 3);
    const uint8_t want = apu_read(all[0], adr);
    for (size_t k = 1; k < all.size(); k++) {
      ASSERT_EQ(apu_read(all[k], adr), want)
          << "fast: " << kFastPaths[k - 1].name << ": timer read " << std::hex << adr << std::dec << " at access " << i;
    }
    return;
  }
  const uint16_t adr = kind == 0 ? 0xf1 : (uint16_t)(0xfa + (r >> 8) % 3);
  uint8_t val = (uint8_t)(r >> 16);
  if (adr == 0xf1) val = (uint8_t)((val & 0x07) | 0x30);  // timers, ports cleared, no ROM
  else val = (uint8_t)(val % 24);  // short periods
  for (Apu* a : all) apu_write(a, adr, val);
}

// Random sound RAM with a directory of 8 samples at $0200 whose blocks lie
// below the echo buffer: BRR blocks of every shift, filter and end/loop.
void randomSoundRam(std::mt19937& rng, std::vector<Apu*>& all) {
  std::vector<uint8_t> ram(0x10000);
  for (uint8_t& b : ram) b = (uint8_t)rng();
  for (int s = 0; s < 8; s++) {
    const uint16_t start = (uint16_t)(0x1000 + 0x400 * s + 9 * (rng() % 16));
    const uint16_t loop = (uint16_t)(0x1000 + 0x400 * s + 9 * (rng() % 32));
    ram[0x200 + 4 * s] = (uint8_t)start;
    ram[0x201 + 4 * s] = (uint8_t)(start >> 8);
    ram[0x202 + 4 * s] = (uint8_t)loop;
    ram[0x203 + 4 * s] = (uint8_t)(loop >> 8);
  }
  for (Apu* a : all) {
    memcpy(a->ram, ram.data(), ram.size());
    dsp_write(a->dsp, 0x5d, 0x02);  // DIR
    dsp_write(a->dsp, 0x6d, 0xc0);  // ESA: the echo buffer at $C000
  }
}

// How many voices the shortcuts concern in a frame (counted in the plain
// APU before the frame): released at level 0 and standing still, and at
// level 0 otherwise.
void countShortcutVoices(const Dsp* dsp, long* still, long* silent) {
  for (const DspChannel& ch : dsp->channel) {
    if (ch.startDelay != 0 || ch.gain != 0) continue;
    if (ch.adsrState == 3 && ch.pitch == 0 && ch.pitchCounter < 0x4000) (*still)++;
    else (*silent)++;
  }
}

// The sound clock, the timers and the newest output frame agree.
bool sameCycle(const Apu* a, const Apu* ref) {
  Timer timers[3], refTimers[3];
  apu_timersNow(a, timers);
  apu_timersNow(ref, refTimers);
  const int k = (ref->dsp->sampleOffset - 1) & 0x3ff;
  return a->cycles == ref->cycles && memcmp(timers, refTimers, sizeof timers) == 0 &&
         a->dsp->sampleOffset == ref->dsp->sampleOffset &&
         a->dsp->sampleBuffer[2 * k] == ref->dsp->sampleBuffer[2 * k] &&
         a->dsp->sampleBuffer[2 * k + 1] == ref->dsp->sampleBuffer[2 * k + 1];
}

// The sound clock and the prescalers at random points of their periods, as
// a loaded state may have them: after a reset the 16-cycle prescaler comes
// to 0 on every S-DSP frame, and only out of step do the quiet cycles have
// to stop for the frame on their own.
void randomPhases(std::mt19937& rng, std::vector<Apu*>& all) {
  const uint32_t cycles = rng();
  const uint8_t prescalers[3] = {(uint8_t)(rng() % 128), (uint8_t)(rng() % 128), (uint8_t)(rng() % 16)};
  for (Apu* a : all) {
    a->cycles = cycles;
    for (int i = 0; i < 3; i++) a->timer[i].cycles = prescalers[i];
  }
}

TEST(SoundPaths, FastPathsAgreeWithThePlainFormsSampleForSample) {
  struct Run {
    uint32_t seed;
    bool outOfPhase;
  };
  for (const Run& run : {Run{3, false}, Run{41, false}, Run{59, true}}) {
    const uint32_t seed = run.seed;
    SCOPED_TRACE(testing::Message() << "seed " << seed << (run.outOfPhase ? ", out of phase" : ""));
    std::mt19937 rng(seed);
    std::vector<Apu*> all{newApu(&kPlain)};
    for (const FastPaths& f : kFastPaths) all.push_back(newApu(&f.switches));
    if (run.outOfPhase) randomPhases(rng, all);
    randomSoundRam(rng, all);
    for (Apu* a : all) dsp_write(a->dsp, 0x6c, 0x00);  // out of reset, echo writes on
    long still = 0, silent = 0, heard = 0;
    const int cycles = 32 * 60000;
    for (int i = 0; i < cycles; i++) {
      const uint32_t r = rng();
      if (r % 48 == 0) {
        uint8_t adr, val;
        randomDspWrite(rng, &adr, &val);
        for (Apu* a : all) {
          apu_write(a, 0xf2, adr);
          apu_write(a, 0xf3, val);
        }
      } else if (r % 48 == 1) {
        ASSERT_NO_FATAL_FAILURE(randomTimerAccess(rng, all, i));
      }
      if ((all[0]->cycles & 31) == 0) countShortcutVoices(all[0]->dsp, &still, &silent);
      for (Apu* a : all) apu_cycle(a);
      if ((all[0]->cycles & 31) == 1 && all[0]->dsp->sampleOutL != 0) heard++;
      for (int row = 0; row < kRows; row++) {
        ASSERT_TRUE(sameCycle(all[row + 1], all[0]))
            << "fast: " << kFastPaths[row].name << ": differs after sound cycle " << i;
      }
      // now and then the whole state, the sound RAM (echo writes) among it
      if (i % 65536 == 65535) {
        const std::vector<uint8_t> st = stateOf(all[0]);
        for (int row = 0; row < kRows; row++) {
          ASSERT_TRUE(stateOf(all[row + 1]) == st)
              << "fast: " << kFastPaths[row].name << ": states differ after sound cycle " << i;
        }
      }
    }
    // the shortcuts had voices to work on, many frames' worth
    EXPECT_GT(still, 20000);
    EXPECT_GT(silent, 20000);
    EXPECT_GT(heard, 20000);  // and the others made themselves heard
    for (Apu* a : all) apu_free(a);
  }
}

// Voices that stand still for many frames (the S-DSP keeps them aside and
// only rereads their block headers), then one thing that should move one
// of them or its outputs, at either parity of the frame: the fast voices
// must follow the plain ones from there on, frame for frame.
struct StillScene {
  const char* name;
  uint8_t adr, val;  // an S-DSP register write; adr 0xff: a loaded state instead
};
const StillScene kStillScenes[] = {
    {"key-on", 0x4c, 0x08},
    {"ENVX written", 0x28, 0x55},
    {"OUTX written", 0x59, 0x7f},
    {"pitch written", 0x02, 0x40},
    {"FIR tap written (no voice register)", 0x0f, 0x20},
    {"a state with a voice keyed on loaded", 0xff, 0},
};

void runFrames(std::vector<Apu*>& all, int frames) {
  for (int i = 0; i < 32 * frames; i++) {
    for (Apu* a : all) apu_cycle(a);
  }
}

TEST(SoundPaths, StandingVoicesFollowEveryChangeLikeThePlainForm) {
  for (const StillScene& scene : kStillScenes) {
    for (int parity = 0; parity < 2; parity++) {
      SCOPED_TRACE(testing::Message() << scene.name << ", frame parity " << parity);
      std::mt19937 rng(7);
      std::vector<Apu*> all{newApu(false, false), newApu(true, false)};
      randomSoundRam(rng, all);
      for (Apu* a : all) {
        apu_write(a, 0xf2, 0x4c);
        apu_write(a, 0xf3, 0);
      }
      runFrames(all, 2);  // the reset bit releases every voice at level 0
      for (Apu* a : all) dsp_write(a->dsp, 0x6c, 0x00);
      for (int v = 0; v < 8; v++) {  // audible once they move
        for (Apu* a : all) {
          dsp_write(a->dsp, (uint8_t)(16 * v), 0x40);
          dsp_write(a->dsp, (uint8_t)(16 * v + 5), 0x00);  // GAIN, not ADSR
          dsp_write(a->dsp, (uint8_t)(16 * v + 7), 0x7f);
        }
      }
      runFrames(all, 40 + parity);
      ASSERT_EQ(all[1]->dsp->stillVoices, 0xff) << "the voices were not kept aside as standing still";
      if (scene.adr == 0xff) {
        Apu* moving = newApu(false, false);
        randomSoundRam(rng, all);
        memcpy(moving->ram, all[0]->ram, sizeof moving->ram);
        dsp_write(moving->dsp, 0x5d, 0x02);
        dsp_write(moving->dsp, 0x6c, 0x00);
        dsp_write(moving->dsp, 0x32, 0x00);
        dsp_write(moving->dsp, 0x33, 0x10);
        dsp_write(moving->dsp, 0x35, 0x00);
        dsp_write(moving->dsp, 0x37, 0x7f);
        dsp_write(moving->dsp, 0x4c, 0x08);
        std::vector<Apu*> one{moving};
        runFrames(one, 20);
        const std::vector<uint8_t> st = stateOf(moving);
        for (Apu* a : all) {
          sb_load(st.data(), (int)st.size(), [&](StateHandler* sh) { apu_handleState(a, sh); });
        }
        apu_free(moving);
      } else {
        for (Apu* a : all) {
          apu_write(a, 0xf2, scene.adr);
          apu_write(a, 0xf3, scene.val);
        }
      }
      long moved = 0;
      for (int i = 0; i < 32 * 400; i++) {
        for (Apu* a : all) apu_cycle(a);
        ASSERT_TRUE(sameCycle(all[1], all[0])) << "differs after sound cycle " << i;
        for (const DspChannel& ch : all[0]->dsp->channel) moved += ch.sampleOut != 0 || ch.pitchCounter != 0;
      }
      EXPECT_TRUE(stateOf(all[1]) == stateOf(all[0])) << "the states differ at the end";
      if (scene.adr == 0x4c || scene.adr == 0x02 || scene.adr == 0xff) {
        EXPECT_GT(moved, 0) << "the voice never moved, so the scene tried nothing";
      }
      for (Apu* a : all) apu_free(a);
    }
  }
}

// The SPC700 on the APU's bus called directly against the same through the
// callbacks (with the quiet cycles on in both, and against every cycle taken
// in full): random code over random sound RAM (STOP and SLEEP left out so
// that it keeps running), with the timers on and the S-DSP out of reset, so
// that its reads and writes land on RAM, the ports, the timers, the S-DSP
// registers and the boot ROM's place alike.
TEST(SoundPaths, TheSpc700OnTheApusOwnBusAgreesWithTheCallbacks) {
  for (uint32_t seed : {5u, 23u, 97u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // every cycle in full (through the callbacks), the APU's bus directly,
    // and the callbacks with the quiet cycles
    std::vector<Apu*> all{newApu(true, false), newApu(true, true), newApu(true, true)};
    ASSERT_TRUE(all[1]->spc->onApu);
    all[2]->spc->onApu = false;
    apu_runCycles(all[0], 1);  // past the reset sequence
    apu_runCycles(all[1], 1);
    apu_runCycles(all[2], 1);
    std::vector<uint8_t> ram(0x10000);
    for (uint8_t& b : ram) {
      b = (uint8_t)rng();
      if (b == 0xef || b == 0xff) b = 0x00;
    }
    ram[0xf1] = 0x87;  // timers on, the boot ROM mapped
    const uint16_t pc = (uint16_t)rng();
    for (Apu* a : all) {
      memcpy(a->ram, ram.data(), ram.size());
      apu_write(a, 0xf1, 0x87);
      apu_write(a, 0xfa, 3);
      apu_write(a, 0xfc, 5);
      dsp_write(a->dsp, 0x6c, 0x00);
      a->spc->pc = pc;
    }
    long ran = 0;
    for (int step = 0; step < 4000; step++) {
      const int32_t n = apu_runCycles(all[0], 64);
      ASSERT_EQ(apu_runCycles(all[1], 64), n) << "the APU's bus: cycles differ at step " << step;
      ASSERT_EQ(apu_runCycles(all[2], 64), n) << "callbacks: cycles differ at step " << step;
      ran += n;
      if (step % 100 == 99) {
        const std::vector<uint8_t> st = stateOf(all[0]);
        ASSERT_TRUE(stateOf(all[1]) == st) << "the APU's bus: states differ at step " << step;
        ASSERT_TRUE(stateOf(all[2]) == st) << "callbacks: states differ at step " << step;
      }
    }
    EXPECT_GE(ran, 4000 * 64);
    EXPECT_FALSE(all[0]->spc->stopped);
    for (Apu* a : all) apu_free(a);
  }
}

// The wait loops: a program run with every instruction in full beside the
// same with the fast sound cycles (wait loops taken pass by pass at once),
// in stretches of random length (a few cycles up to four video frames), with
// the CPU side writing the ports between them, now and then an older state
// loaded into all or sound cycles taken without the processor, and what else
// the scene changes between stretches; after each stretch the processors and
// the output frames must agree. Each program waits in a loop that one of
// those changes ends or spoils: the boot program's handshake and transfer
// (also with its ROM mapped in and out over a copy that waits for another
// value), a timer counter polled (and another left to wrap), a port
// compared with RAM (the voices' block header, so that the voices standing
// still reread it), the boot ROM's place compared while $F1 maps the ROM in and out, RAM
// polled while the S-DSP's echo writes are turned on and off, a processor
// gone to sleep, an S-DSP register polled while a voice plays (never taken
// at once), the S-DSP address polled, a counter that steps every few passes
// (a branch taken or not), a pass that ends in another state than it began
// (with timers running over long stretches), and a pass that writes (never
// taken at once).
struct LoopScene {
  const char* name;
  std::vector<uint8_t> program;  // at $0300, run from there; empty: the boot program from reset
  uint8_t portValues[4][3];  // what the CPU side writes to each port
  void (*between)(Apu* apu, uint32_t r);  // or nullptr
  void (*setup)(Apu* apu);  // after the program is in place, or nullptr
  bool neverTaken;  // the loop reads or writes what it may not: never taken at once
  bool fine;  // most stretches a few cycles long, ending at every instruction
};

void mapBootRom(Apu* apu, uint32_t r) {
  if (r % 4 == 0) apu_write(apu, 0xf1, (r >> 8) & 1 ? 0x81 : 0x01);
}

void turnEchoWrites(Apu* apu, uint32_t r) {
  if (r % 4 == 0) dsp_write(apu->dsp, 0x6c, (r >> 8) & 1 ? 0x20 : 0x00);
  if (r % 4 == 1) apu->ram[0x200] = 0x55;
}

// Voice 0 playing a looped block at $0500 (directory at $0400), heard.
void playVoice(Apu* apu) {
  const uint8_t block[9] = {0xb3, 0x17, 0x7f, 0x80, 0x3c, 0xe1, 0x52, 0x0f, 0x9a};
  memcpy(&apu->ram[0x500], block, sizeof block);
  const uint8_t entry[4] = {0x00, 0x05, 0x00, 0x05};
  memcpy(&apu->ram[0x400], entry, sizeof entry);
  const uint8_t regs[][2] = {{0x5d, 0x04}, {0x00, 0x40}, {0x01, 0x30}, {0x02, 0x00}, {0x03, 0x10}, {0x04, 0x00},
                             {0x05, 0x8f}, {0x06, 0xe0}, {0x0c, 0x50}, {0x1c, 0x50}, {0x4c, 0x01}};
  for (const auto& r : regs) dsp_write(apu->dsp, r[0], r[1]);
}

// Voice 0 keyed on and off, and the S-DSP register that $F3 reads chosen
// (its envelope, its output, ENDX, or its left volume, which stays).
void keyAndPoll(Apu* apu, uint32_t r) {
  static const uint8_t polled[4] = {0x08, 0x09, 0x7c, 0x00};
  if (r % 4 == 0) {
    dsp_write(apu->dsp, 0x5c, 0x00);
    dsp_write(apu->dsp, 0x4c, 0x01);
  }
  if (r % 4 == 1) dsp_write(apu->dsp, 0x5c, 0x01);
  if (r % 4 == 2) apu_write(apu, 0xf2, polled[(r >> 4) % 4]);
}

// The S-DSP address latch set as a program would.
void setDspAddress(Apu* apu, uint32_t r) {
  static const uint8_t adrs[3] = {0x00, 0x11, 0x22};
  if (r % 2 == 0) apu_write(apu, 0xf2, adrs[(r >> 4) % 3]);
}

// Timer 2's target (the counter polled) and timer 1's (left to run) set.
void setTargets(Apu* apu, uint32_t r) {
  static const uint8_t t2[4] = {0x01, 0x03, 0x00, 0x02};
  static const uint8_t t1[3] = {0x00, 0x01, 0x80};
  if (r % 4 == 0) apu_write(apu, 0xfc, t2[(r >> 4) % 4]);
  if (r % 4 == 1) apu_write(apu, 0xfb, t1[(r >> 4) % 3]);
}

// Under the boot ROM, the boot program with its first wait for another
// value ($DD), so that the same pcs run other code when $F1 maps the ROM out.
void bootProgramUnderRom(Apu* apu) {
  memcpy(&apu->ram[0xffc0], bootRom, 64);
  apu->ram[0xffd0] = 0xdd;
}

// All three timers on, timer 0 and timer 2 with the longest period (256
// steps), timer 1 with the shortest, none of them read.
void timersRunning(Apu* apu) {
  apu_write(apu, 0xfa, 0x00);
  apu_write(apu, 0xfb, 0x01);
  apu_write(apu, 0xfc, 0x00);
  apu_write(apu, 0xf1, 0x07);
}

const LoopScene kLoopScenes[] = {
    {"boot program",
     {},
     {{0xcc, 0x00, 0x01}, {0x01, 0x00, 0x80}, {0x00, 0x10, 0x20}, {0x02, 0x04, 0x02}},
     nullptr,
     nullptr,
     false,
     false},
    {"boot program, its ROM mapped in and out",
     {},
     {{0xcc, 0xdd, 0x01}, {0x01, 0x00, 0x80}, {0x00, 0x10, 0x20}, {0x02, 0x04, 0x02}},
     mapBootRom,
     bootProgramUnderRom,
     false,
     false},
    {"timer counters polled",
     {0x8f, 0x03, 0xfa, 0x8f, 0x02, 0xfb, 0x8f, 0x05, 0xfc, 0x8f, 0x07, 0xf1,  // targets, timers on
      0xe4, 0xfd, 0xf0, 0xfc,  // l: mov a,$fd; beq l
      0xab, 0x10,  // inc $10
      0x13, 0xff, 0xfd,  // m: bbc $ff.0,m
      0xe4, 0xf4, 0xc4, 0xfa,  // timer 0's target from port 0
      0x2f, 0xf1},  // bra l
     {{0x00, 0x01, 0x04}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     nullptr,
     nullptr,
     false,
     false},
    {"a port against RAM",
     {0xe4, 0xf4, 0x64, 0x00, 0xf0, 0xfa,  // l: mov a,$f4; cmp a,$00; beq l
      0xc4, 0x00, 0xc4, 0xf5, 0x3d, 0x2f, 0xf3},  // mov $00,a (the voices' block header); mov $f5,a; inc x; bra l
     {{0x00, 0x11, 0x22}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     nullptr,
     nullptr,
     false,
     false},
    {"the boot ROM mapped in and out",
     {0xe4, 0xf5, 0x65, 0xc2, 0xff, 0xd0, 0xf9,  // wait: mov a,$f5; cmp a,!$ffc2 (the ROM's $BD, or $C0); bne wait
      0xab, 0xf4, 0x2f, 0xf5},  // inc $f4; bra wait
     {{0x00, 0x00, 0x00}, {0x00, 0xc0, 0xbd}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     mapBootRom,
     nullptr,
     false,
     false},
    {"RAM the echo writes into",
     {0xe5, 0x00, 0x02, 0x64, 0xf5, 0xd0, 0xf9,  // wait: mov a,!$0200; cmp a,$f5; bne wait
      0xab, 0xf4, 0x2f, 0xf5},  // inc $f4; bra wait
     {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x33}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     turnEchoWrites,
     nullptr,
     false,
     false},
    {"asleep",
     {0x8f, 0x77, 0xf5, 0xef},
     {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     nullptr,
     nullptr,
     false,
     false},
    {"an S-DSP register polled while a voice plays",
     {0xe4, 0xf3, 0x64, 0xf4, 0xf0, 0xfa,  // l: mov a,$f3; cmp a,$f4; beq l
      0xc4, 0xf5, 0x2f, 0xf6},  // mov $f5,a; bra l
     {{0x00, 0x40, 0xff}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     keyAndPoll,
     playVoice,
     true,
     false},
    {"the S-DSP address polled",
     {0xe4, 0xf2, 0x64, 0xf4, 0xf0, 0xfa,  // l: mov a,$f2; cmp a,$f4; beq l
      0xc4, 0xf5, 0x2f, 0xf6},  // mov $f5,a; bra l
     {{0x00, 0x11, 0x22}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     setDspAddress,
     playVoice,
     false,
     false},
    {"a counter polled with a branch taken on some passes",
     {0x8f, 0x00, 0xfa, 0x8f, 0x01, 0xfc, 0x8f, 0x07, 0xf1,  // timer 0 every 256 periods, timer 2 every one; on
      0xf8, 0xff, 0xf0, 0x02, 0x00, 0x00,  // l: mov x,$ff; beq m; nop; nop
      0xcd, 0x00, 0x2f, 0xf6},  // m: mov x,#0; bra l
     {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     setTargets,
     nullptr,
     false,
     false},
    {"a pass that ends in another state than it began",
     {0x7d, 0xe4, 0xf4, 0x2f, 0xfb},  // l: mov x,a; mov a,$f4; bra l
     {{0x00, 0x5a, 0xa5}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
     nullptr,
     timersRunning,
     false,
     true},
    {"a pass that writes",
     {0x8f, 0x30, 0xf1, 0x2f, 0xfb},  // l: mov $f1,#$30 (the ports cleared); bra l
     {{0x00, 0x12, 0x34}, {0x00, 0x56, 0x78}, {0x00, 0x9a, 0xbc}, {0x00, 0xde, 0xf0}},
     nullptr,
     nullptr,
     true,
     false},
};

TEST(SoundPaths, WaitLoopsTakenAtOnceAgreeWithEveryInstruction) {
  for (const LoopScene& scene : kLoopScenes) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << scene.name << ", seed " << seed);
      std::mt19937 rng(seed);
      // every instruction in full, the wait loops, and with them the voices
      // standing still (from reset on)
      std::vector<Apu*> all{newApu(false, false), newApu(false, true), newApu(true, true)};
      if (!scene.program.empty()) {
        for (Apu* a : all) {
          apu_runCycles(a, 1);  // past the reset sequence
          memcpy(&a->ram[0x300], scene.program.data(), scene.program.size());
          a->ram[0xffc2] = 0xc0;
          a->ram[0x200] = 0x55;
          dsp_write(a->dsp, 0x6c, 0x20);  // out of reset, no echo writes
          dsp_write(a->dsp, 0x6d, 0x02);  // the echo buffer at $0200, 4 bytes long
          a->spc->pc = 0x300;
        }
      }
      for (Apu* a : all) {
        if (scene.setup) scene.setup(a);
      }
      std::vector<uint8_t> older = stateOf(all[0]);
      long known = 0, loaded = 0;
      for (int step = 0; step < 3000; step++) {
        const uint32_t r = rng();
        // now and then as long as a video frame or four
        const int32_t wanted = r % 4 == 0 || (scene.fine && r % 4 != 3) ? 1 + (int32_t)(r >> 8) % 8
                               : r % 64 == 1                            ? 8000 + (int32_t)(r >> 8) % 62000
                                                                        : 1 + (int32_t)(r >> 8) % 3000;
        const int32_t ran = apu_runCycles(all[0], wanted);
        ASSERT_EQ(apu_runCycles(all[1], wanted), ran) << "cycles differ at step " << step;
        ASSERT_EQ(apu_runCycles(all[2], wanted), ran) << "with the voices: cycles differ at step " << step;
        for (int k = 1; k < 3; k++) {
          ASSERT_EQ(spc_saveRegs(all[k]->spc), spc_saveRegs(all[0]->spc))
              << "APU " << k << ": the SPC700 at step " << step;
          ASSERT_EQ(all[k]->dsp->sampleOffset, all[0]->dsp->sampleOffset) << "APU " << k << " at step " << step;
          ASSERT_TRUE(memcmp(all[k]->dsp->sampleBuffer, all[0]->dsp->sampleBuffer, sizeof all[0]->dsp->sampleBuffer) ==
                      0)
              << "APU " << k << ": output frames differ at step " << step;
        }
        known += all[1]->loop.mode == ApuLoop::known;
        const uint32_t e = rng();
        if (e % 4 == 0) {
          const int port = (e >> 8) % 4;
          for (Apu* a : all) a->inPorts[port] = scene.portValues[port][(e >> 16) % 3];
        } else if (e % 4 == 1 && scene.between) {
          for (Apu* a : all) scene.between(a, e >> 2);
        } else if (e % 97 == 1) {
          older = stateOf(all[0]);
        } else if (e % 53 == 3) {  // sound cycles without the processor: a pass watched goes unmeasured
          for (Apu* a : all) {
            for (uint32_t c = 0; c < (e >> 8) % 40; c++) apu_cycle(a);
          }
        } else if (e % 89 == 2) {
          for (Apu* a : all) {
            sb_load(older.data(), (int)older.size(), [&](StateHandler* sh) { apu_handleState(a, sh); });
          }
          loaded++;
        }
        if (step % 10 == 9) {
          const std::vector<uint8_t> st = stateOf(all[0]);
          for (int k = 1; k < 3; k++) {
            ASSERT_TRUE(stateOf(all[k]) == st) << "APU " << k << ": states differ at step " << step;
            ASSERT_TRUE(memcmp(all[k]->outPorts, all[0]->outPorts, 4) == 0) << "APU " << k << ": ports differ";
          }
        }
      }
      if (scene.neverTaken) EXPECT_EQ(known, 0) << "a loop that may not be taken at once was";
      else EXPECT_GT(known, 300) << "the wait loop was seldom taken at once, so the scene tried little";
      EXPECT_GT(loaded, 5);
      for (Apu* a : all) apu_free(a);
    }
  }
}

}  // namespace
