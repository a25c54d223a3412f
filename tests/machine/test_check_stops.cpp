// The stops of a check build (-DTBQ_CHECK_QUIET=ON, or any build without
// NDEBUG): every check that holds what a fast path keeps against what it
// would work out afresh stops the machine where the two differ, and the line
// that says why is a report line of the machine: it goes to the logger the
// program set (the host's log), not past it to standard output or standard
// error. Each row changes something behind the machine's back and runs into
// one stop; the logger marks what it is handed, so a stop that said its line
// anywhere else, or said none, or did not stop, fails its row.
#include <cstdio>
#include <string>

#include "apu.h"
#include "dsp.h"
#include "ppu.h"
#include "rombuild.h"
#include "romrun.h"
#include "snes.h"
#include "spc.h"
#include "test_dma_common.h"

namespace {

// A machine with every fast path on, its lines to the host's log (marked),
// its clock some way into a line where the bus's short way is open.
[[maybe_unused]] Snes* loggedMachine() {
  Snes* m = rr_boot(buildRom(RomLayout{}));
  if (!m) return nullptr;
  snes_useReference(m, 0);
  snes_setLogger(
      m, [](void*, const char* line) { fprintf(stderr, "host log: %s\n", line); }, nullptr);
  while (m->hPos < 600 || m->hPos > 900) snes_cpuIdle(m, false);
  return m;
}

// BG1 in mode 0 of one solid tile on the main screen, lines 1-8 drawn twice:
// the second time from the kept lines.
void keepBgLines(Ppu* ppu) {
  ppu_write(ppu, 0x07, 0x10);  // BG1's map at $1000
  ppu_write(ppu, 0x0b, 0x02);  // its tiles at $2000
  ppu_write(ppu, 0x2c, 0x01);  // BG1 on the main screen
  ppu_write(ppu, 0x00, 0x0f);
  for (int row = 0; row < 8; row++) ppu->vram[0x2000 + 8 + row] = 0x00ff;  // tile 1: colour 1
  for (int i = 0; i < 1024; i++) ppu->vram[0x1000 + i] = 1;
  ppu_handleFrameStart(ppu);
  for (int pass = 0; pass < 2; pass++)
    for (int line = 1; line <= 8; line++) ppu_runLine(ppu, line);
}

// The eight S-DSP voices keyed off and standing still, the echo written at
// $0000 (where each voice's block header is read) every frame.
void stillVoicesOverTheEcho(Dsp* dsp) {
  dsp_write(dsp, 0x6c, 0x00);  // FLG: no reset, no mute, echo writes on
  dsp_write(dsp, 0x6d, 0x00);  // ESA: the echo buffer at $0000
  dsp_write(dsp, 0x7d, 0x00);  // EDL: four bytes
  dsp_write(dsp, 0x5c, 0xff);  // KOF
  for (int f = 0; f < 64 && dsp->stillVoices != 0xff; f++) dsp_cycle(dsp);
}

struct Stop {
  const char* site;
  void (*provoke)(Snes* m);
  const char* line;
};

const Stop kStops[] = {
    {"the clock's quiet cache",
     [](Snes* m) {
       m->autoJoyTimer = 100;
       for (int i = 0; i < 4; i++) snes_cpuIdle(m, false);
     },
     "Machine stopped: the quiet cache is stale .*: quietLimit"},
    {"the access time of the page at $4000",
     [](Snes* m) {
       m->accessTime[0x002137 >> 13] = 0;
       snes_cpuRead(m, 0x002137);
     },
     "Machine stopped: the access time table has no time for page 1 of bank \\$00"},
    {"a kept background line",
     [](Snes* m) {
       keepBgLines(m->ppu);
       m->ppu->vram[0x1000] = 0;  // the map entry under dot 0 of line 1, not counted
       ppu_runLine(m->ppu, 1);
     },
     "Machine stopped: the kept line 1 of BG1 is stale"},
    {"the sprite table",
     [](Snes* m) {
       ppu_evaluateSprites(m->ppu, 100);  // the sprite table made
       m->ppu->oam[0] = 100 << 8 | 40;  // sprite 0 onto the line
       ppu_evaluateSprites(m->ppu, 100);
     },
     "Machine stopped: the sprite table taken for sprite line 100 is stale"},
    {"the plain page a DMA reads",
     [](Snes* m) {
       static uint8_t elsewhere[0x2000];
       m->readMap[(0x802000 >> 13) & 0x7ff] = elsewhere;
       setChannel(m, 0, 0x00, 0x04, 0x80, 0x20f8, 16);  // work RAM's mirror up into the B bus
       runDma(m, 0x01);
     },
     "Machine stopped: the memory map gives a DMA the plain memory page of \\$80:2100, which the A bus cannot "
     "reach"},
    {"an S-DSP voice set aside",
     [](Snes* m) {
       m->apu->dsp->stillVoices = 1;  // voice 0 taken as standing still ...
       m->apu->dsp->channel[0].pitch = 0x1000;  // ... but it moves
       dsp_cycle(m->apu->dsp);
     },
     "Sound stopped: S-DSP voice 0 is taken as standing still but has moved"},
    {"the block headers of the S-DSP frames taken at once",
     [](Snes* m) {
       Dsp* dsp = m->apu->dsp;
       stillVoicesOverTheEcho(dsp);
       m->apu->ram[0] = 0x8c;  // a header the echo overwrites in the first of the frames
       dsp_cycleFrames(dsp, 2);
     },
     "Sound stopped: S-DSP voice 0 stands still but its block header has changed in sound RAM"},
    {"the prescalers the quiet sound cycles leave behind",
     [](Snes* m) {
       Apu* apu = m->apu;
       do apu_fullCycle(apu);
       while (apu->quietCycles == 0);
       apu_cycle(apu);  // a quiet cycle
       apu->timer[0].cycles = 0;  // set without catching it up
       for (int i = 0; i < 40; i++) apu_cycle(apu);  // on to the next cycle taken in full
     },
     "Sound stopped: [0-9]+ quiet sound cycles were taken but timer 0's prescaler stood at 0"},
    {"the timers of a sound wait loop's passes taken at once",
     [](Snes* m) {
       // A known loop that reads timer 0's counter, whose record has the
       // pass begin 90 cycles in: its passes are measured wrongly and run
       // past the counter's step, 6 cycles on.
       Apu* apu = m->apu;
       apu_syncTimers(apu);
       apu->timer[0] = Timer{5, 0, 1, 0, true};
       apu->dsp->echoWrites = false;
       ApuLoop& l = apu->loop;
       const uint16_t pc = apu->spc->pc;
       const uint64_t regs = spc_saveRegs(apu->spc);
       l = ApuLoop{};
       l.mode = ApuLoop::known;
       l.romReadable = apu->romReadable;
       l.steps = 2;
       l.counterReads = 1;
       l.start = pc;
       l.length = 100;
       l.pcs[0] = (uint16_t)(pc + 1);
       l.regs[0] = regs;
       l.at[0] = 90;
       l.pcs[1] = pc;
       l.regs[1] = regs;
       l.at[1] = 98;
       apu_loopSkip(apu, 1000);
     },
     "Sound stopped: timer 0 stepped its counter within the passes of a wait loop that reads it"},
};

TEST(CheckStops, EachStopsTheMachineWithItsLineInTheHostsLog) {
#if defined(NDEBUG) && !defined(TBQ_CHECK_QUIET)
  GTEST_SKIP() << "the checks stop the machine without NDEBUG or with -DTBQ_CHECK_QUIET=ON";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Stop& c : kStops) {
    SCOPED_TRACE(c.site);
    Snes* m = loggedMachine();
    ASSERT_TRUE(m);
    EXPECT_DEATH(c.provoke(m), std::string("host log: ") + c.line);
    snes_free(m);
  }
#endif
}

}  // namespace
