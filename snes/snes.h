// The machine: one record owning every chip of the console, the work RAM and
// the CPU-side system registers, with the master clock and the machine API.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Cpu;
struct Apu;
struct Ppu;
struct Dma;
struct Cart;
struct Input;

// The reference switches. Each of the machine's fast paths has a reference
// form, the plain way of doing the same that the fast path is held to; a
// set switch runs its path in that form, and with every switch clear every
// path runs fast. They are not machine state (never saved) and change
// nothing the machine computes, so they may be set at any time
// (snes_useReference); test_step_clock and test_sound_paths run each fast
// path beside its reference form.
struct SnesReference {
  // Every 2-cycle clock step on its own, where the fast clock counts the
  // steps between two events of a line together.
  bool clock;
  // Every CPU bus cycle through the general address decode and access
  // time, with the DMA service asked each time, where the fast bus reads
  // and writes plain memory pages straight and lets the cycles that end
  // before the next clock event (with the fast clock) only count.
  bool bus;
  // Every line drawn dot by dot and every sprite range-tested at every
  // line, where the fast renderer draws the whole line at once (and takes a
  // line's sprites from a table kept while OAM and the sprite settings are
  // unchanged, and puts a sprite sliver wholly on the line into the sprite
  // buffers 8 dots at once).
  bool renderer;
  // Every palette table and background line of the whole-line renderer made
  // afresh for its line, where the fast renderer keeps them (a palette table
  // while CGRAM is unchanged, each background line for the next frame's same
  // line while the layer's registers and VRAM are unchanged).
  bool lines;
  // Every sound cycle taken in full and every SPC700 instruction run, where
  // the fast sound cycles only count down the timers' prescalers up to the
  // next cycle that does more, and take the passes of a wait loop seen once
  // (apu_loop.cpp) at once.
  bool soundCycles;
  // Every S-DSP voice worked out in full, where the fast voices skip a
  // released voice at level 0 and the sums of a voice whose output is 0.
  bool voices;
};

// Receives one report line of the machine (no newline at its end); `owner`
// is what the host gave with it to snes_setLogger.
typedef void (*SnesLogFn)(void* owner, const char* line);

struct Snes {
  Cpu* cpu;
  Apu* apu;
  Ppu* ppu;
  Dma* dma;
  Cart* cart;
  bool palTiming;
  Input* input1;
  Input* input2;
  uint8_t ram[0x20000];
  uint32_t ramAdr;
  uint16_t hPos;
  uint16_t vPos;
  uint32_t frames;
  uint64_t cycles;
  uint64_t syncCycle;
  double apuCatchupCycles;
  bool hIrqEnabled;
  bool vIrqEnabled;
  bool nmiEnabled;
  uint16_t hTimer;
  uint16_t vTimer;
  bool inNmi;
  bool irqCondition;
  bool inIrq;
  bool inVblank;
  uint16_t portAutoRead[4];
  bool autoJoyRead;
  uint16_t autoJoyTimer;
  bool ppuLatch;
  uint8_t multiplyA;
  uint16_t multiplyResult;
  uint16_t divideA;
  uint16_t divideResult;
  bool fastMem;
  uint8_t openBus;

  // Not machine state (never saved): which fast paths run in their
  // reference form (the sound side reads its two through Apu::reference).
  SnesReference reference;
  // `cycles` when every clock step's sound increment was last in
  // apuCatchupCycles: the steps since, (cycles - apuSettledCycles) / 2, are
  // still to be added.
  uint64_t apuSettledCycles;
  // The quiet cache, what the batched clock and the bus's short way work
  // out ahead (not machine state). Whatever changes what it is worked out
  // from forgets it (forgetQuietSteps in snes_internal.h: a full clock step, a
  // timer setting, a reset, a state load); builds without NDEBUG and with
  // TBQ_CHECK_QUIET check it at every counted step against what would be
  // worked out afresh, so a change that moves an event without forgetting
  // it stops the machine there.
  // The hPos of the next clock step that is more than counting (0: not
  // known yet), and the timer comparator's value on the steps before it.
  uint16_t quietEnd;
  bool quietCondition;
  // The latest hPos a CPU cycle may end at and take the short way of the
  // bus (only count its steps): quietEnd, or the refresh position when that
  // comes first. 0 (no cycle may) while it is not known, a DMA is due, the
  // timer comparator has an edge to take, the joypad timer runs, or the
  // clock or the bus runs in its reference form. Worked out after each cycle
  // taken the long way; set to 0 by whatever changes what it depends on (it
  // is 0 after a reset, a state load or a change of the reference switches).
  uint16_t quietLimit;
  // Per 8 KiB page of the address space (address >> 13): the memory that a
  // read there returns without any side effect (work RAM, ROM, battery RAM)
  // and the memory that a write there only stores into (work RAM, battery
  // RAM); null where the address decode has to decide. Set by snes_reset.
  const uint8_t* readMap[2048];
  uint8_t* writeMap[2048];
  // Per 8 KiB page the access time of a CPU bus cycle there, 0 where it
  // differs within the page; set with fastMem.
  uint8_t accessTime[2048];
  // Where the machine's report lines go (snes_setLogger); null: standard
  // output.
  SnesLogFn logFn;
  void* logOwner;
};

// The parsed internal header of one candidate position.
struct CartHeader {
  uint8_t headerVersion;
  char name[22];
  uint8_t speed;
  uint8_t type;
  uint8_t coprocessor;
  uint8_t chips;
  uint32_t romSize;
  uint32_t ramSize;
  uint8_t region;
  uint8_t maker;
  uint8_t version;
  uint16_t checksumComplement;
  uint16_t checksum;
  char makerCode[3];
  char gameCode[5];
  uint32_t flashSize;
  uint32_t exRamSize;
  uint8_t specialVersion;
  uint8_t exCoprocessor;
  int16_t score;
  bool pal;
  uint8_t cartType;
};

// Save-state header words.
constexpr uint32_t snes_stateMagic = 0x4d565a51;  // "QZVM" read as a little-endian word
constexpr uint32_t snes_stateVersion = 2;

// ---- clock and frame stepping (snes_clock.cpp) ----
void snes_runCycle(Snes* snes);
void snes_runCycles(Snes* snes, int cycles);
void snes_syncCycles(Snes* snes, bool start, int syncCycles);
void snes_runFrame(Snes* snes);
// `sum` with `step` added `count` times, one addition after the other (the
// same double as that loop, computed without it).
double snes_addSteps(double sum, double step, uint64_t count);

// ---- reset (snes_reset.cpp) ----
void snes_reset(Snes* snes, bool hard);

// ---- system bus (snes_bus.cpp) ----
int snes_getAccessTime(Snes* snes, uint32_t adr);
uint8_t snes_cpuRead(void* mem, uint32_t adr);
void snes_cpuWrite(void* mem, uint32_t adr, uint8_t val);
void snes_cpuIdle(void* mem, bool waiting);
void snes_catchupApu(Snes* snes);
// A read or write at a 24-bit address of the A bus without a clock step, as
// a DMA makes it: by the page tables where they hold the address, else by
// the address decode; the byte read or written is left on the open bus.
uint8_t snes_read(Snes* snes, uint32_t adr);
void snes_write(Snes* snes, uint32_t adr, uint8_t val);
// The byte the address decode gives (with a register read's side effects),
// the open bus left as it was: a look at the memory (tests, tools) that the
// bus does not see.
uint8_t snes_readKeepOpenBus(Snes* snes, uint32_t adr);
uint8_t snes_readBBus(Snes* snes, uint8_t adr);
void snes_writeBBus(Snes* snes, uint8_t adr, uint8_t val);

// ---- system registers (snes_regs.cpp) ----
uint8_t snes_readReg(Snes* snes, uint16_t adr);
void snes_writeReg(Snes* snes, uint16_t adr, uint8_t val);
void snes_doAutoJoypad(Snes* snes);

// The most ROM any cartridge mapping addresses (ExHiROM: 8 MiB), and the
// longest image snes_loadRom takes (that and a 512-byte copier header).
constexpr int snes_maxRomSize = 0x800000;
constexpr int snes_maxImageLength = snes_maxRomSize + 512;

// The reference switches as a set of bits, one per switch of SnesReference
// (snes_useReference maps each bit to its field, and checks at compile time
// that every field has one bit of its own).
constexpr unsigned snes_referenceClock = 1;
constexpr unsigned snes_referenceBus = 2;
constexpr unsigned snes_referenceRenderer = 4;
constexpr unsigned snes_referenceSoundCycles = 8;
constexpr unsigned snes_referenceVoices = 16;
constexpr unsigned snes_referenceLines = 32;
// Every switch: a bit for each field of SnesReference, all of them bools.
constexpr unsigned snes_referenceAll = (1u << sizeof(SnesReference)) - 1;

// Builds without NDEBUG and with TBQ_CHECK_QUIET check what each fast path
// keeps against what it would work out afresh (the clock's quiet cache, kept
// background lines, the sprite table, the pages DMA reads straight, voices
// set aside, the prescalers and wait loops of the quiet sound cycles) and
// stop the machine with a message where it is stale.
#if !defined(NDEBUG) || defined(TBQ_CHECK_QUIET)
constexpr bool snes_checkQuiet = true;
#else
constexpr bool snes_checkQuiet = false;
#endif

// ---- construction and the machine API (snes_api.cpp; ROM loading in
// snes_rom.cpp) ----
// A new machine starts with every reference switch set when the build says
// so (TBQ_REFERENCE_ALL), else with every switch clear. Null when there is
// no memory for it.
Snes* snes_init();
// Sets the reference switches given in `switches` (snes_reference bits) and
// clears the others.
void snes_useReference(Snes* snes, unsigned switches);
void snes_free(Snes* snes);
bool snes_loadRom(Snes* snes, const uint8_t* data, int length);
void snes_setButtonState(Snes* snes, int player, int button, bool pressed);
void snes_setPixelFormat(Snes* snes, int pixelFormat);
void snes_copyPixels(Snes* snes, uint8_t* pixelData);
void snes_copySamples(Snes* snes, int16_t* sampleData, int samplesPerFrame);
int snes_saveBattery(Snes* snes, uint8_t* data);
bool snes_loadBattery(Snes* snes, const uint8_t* data, int size);

// ---- save states (snes_state.cpp) ----
// The machine's state function: saves or restores the machine's own state
// and every chip's through `sh`.
void snes_handleState(Snes* snes, StateHandler* sh);
// The length of this machine's state (fixed for a cartridge),
// worked out without writing one.
int snes_stateSize(Snes* snes);
// Writes the state straight into `data`, which holds snes_stateSize bytes,
// and returns its length; with null, only the length.
int snes_saveState(Snes* snes, uint8_t* data);
// Loads a state from the caller's bytes, read where they lie: only a state
// of exactly this machine's length, with the right header, cartridge and
// beam position; otherwise false, with nothing changed. The outputs, which a
// state does not hold, start afresh: the picture black until its lines are
// drawn again, the S-DSP's output ring silent (ppu_clearPicture,
// dsp_restartRing), so that the frames after a load give what the state
// alone decides.
bool snes_loadState(Snes* snes, const uint8_t* data, int size);

// ---- report lines (snes_log.cpp) ----
// The machine's report lines (what a ROM load found or why it refused the
// image, and why a checked build stopped the machine) go to `fn`, with
// `owner`; a null `fn` prints each as a plain line on standard output, which
// is also where a new machine's go.
void snes_setLogger(Snes* snes, SnesLogFn fn, void* owner);
// Formats one report line (printf-style, without the newline) and hands it on.
void snes_log(const Snes* snes, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A check build's stop, the one every check of snes_checkQuiet calls: says
// why as a report line of `snes` (to standard output when `snes` is null,
// as for a chip made without a machine), flushes standard output and aborts.
[[noreturn]] void snes_stop(const Snes* snes, const char* format, ...) __attribute__((format(printf, 2, 3)));
