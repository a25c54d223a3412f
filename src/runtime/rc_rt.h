// Runtime of the generated native code: the chunk table, the exec-hook
// dispatcher, the frame runner, the coverage map and the counters.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cpu.h"

struct Snes;

// A generated chunk: the code of all entries of one 1 KiB window of a bank.
// True: one or more whole instructions ran. False: no entry for the current
// pc and M/X state, and nothing at all was done.
typedef bool (*RcChunkFn)(Cpu* cpu);

// Per bank null or a table of 64 chunks (window w covers w*$400..w*$400+$3ff).
// Defined by the generated gen/table.cpp.
extern const RcChunkFn* const rc_banks[256];
// Number of generated instruction bodies (one per address and M/X state).
extern const int rc_insn_count;

// Generated instruction bodies executed since process start (every body
// adds one; never reset). It stands apart from the record below on purpose:
// as a field of any record, GCC keeps the record's address in a register in
// some hot loops of generated code and spends an instruction more on each
// count there.
extern uint64_t rc_icount;

// The runtime's state, one for the process: the interpreter's share of the
// counters since process start, never reset, and the coverage map.
struct RcRuntime {
  uint64_t missRom;  // instructions left to the interpreter at ROM addresses
  uint64_t missRam;  // ... at RAM and register addresses
  uint64_t covNew;  // bits set in the coverage map
  // The coverage map: one byte per 24-bit address, bit s = interpreted in
  // coverage state s = e*4 + xf*2 + mf. Null until covAlloc.
  uint8_t* cov;
};
extern RcRuntime rc_runtime;
constexpr uint32_t rc_covSize = 0x1000000;

// The address class of the dispatcher: ROM unless work RAM or the low half
// of banks $00-$3f / $80-$bf (RAM mirrors and registers). Inline, so that the
// generator and the tests use it without linking a chunk table.
inline bool isRomAddress(uint8_t bank, uint16_t adr) {
  if (bank == 0x7e || bank == 0x7f) return false;
  return (bank >= 0x40 && bank <= 0x7d) || adr >= 0x8000 || bank >= 0xc0;
}

// Exec hooks: run generated code when there is some, else count and mark
// the miss; the trace hook only marks.
bool hookRecomp(Cpu* cpu);
bool hookTrace(Cpu* cpu);

// Runs one emulated frame with `hook` as the CPU's exec hook (null: the
// interpreter alone).
void runFrame(Snes* snes, CpuExecHook hook);

// Allocates the zero-filled map once; false when out of memory. Until it
// exists, covMark records nothing.
bool covAlloc();
void covMark(Cpu* cpu);
// Writes a "%06x %d" line for every recorded (address, state) to `f`, in
// ascending order; the number of lines. Whether they reached the file is the
// caller's to check.
int covLines(FILE* f);
// Writes the lines to the file `path` (in place, for the build's own trace
// tool), when any; false (with a message) when it cannot be written whole.
// The program's modes write theirs by a safe rewrite (writeCoverage).
bool covWrite(const char* path);
// The share of executed instructions that ran natively, in percent (0 when
// none ran).
double rc_recompiledShare();
// The statistics line of the bench and verify modes: `frames` in `secs`,
// the native share and the interpreter's shares from ROM and RAM.
void report(Snes* snes, double secs, uint32_t frames);
