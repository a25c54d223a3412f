// The operation and addressing library of generated code. Every generated
// bank file includes this header and so gets its own private copy of these
// functions; a chunk never calls into the interpreter.
//
// Section 1 is the interpreter's own source of the bus primitives, flag,
// stack and word helpers, the implied-mode cycle and the 24 operations
// (snes/cpu_ops.h, included by the interpreter too), under the same names
// and with the same bus behaviour. Section 2 holds the generator's own
// helpers: the operand source with which every instruction's one definition
// (snes/cpu_instructions.h, the interpreter's too) runs in generated code,
// fetching the operand bytes at constant addresses and using the operand
// values fixed at generation time, one instruction of an entry (rc_insn),
// and the note a chunk takes when it is entered with the test of whether it
// must return at an instruction boundary.
#pragma once

#include <cstdint>

#include "cpu.h"
#include "rc_rt.h"
#include "snes.h"
#include "snes_quietbus.h"

// RC_SMALL: bus primitives and flag helpers, always inlined. RC_INLINE: the
// addressing modes and operations, left to the compiler (forcing them into
// chunks of thousands of entries makes the build far slower for little gain).
// RC_OUTLINE: large operations, one out-of-line copy per bank file.
// RC_FLAT: one instruction's code (rc_insn) made of its pieces inlined into
// it, whether or not it is itself inlined into the chunk.
#if defined(__GNUC__) && !defined(RC_NO_FORCE_INLINE)
#define RC_SMALL static inline __attribute__((always_inline))
#define RC_INLINE static inline
#define RC_OUTLINE static inline __attribute__((noinline))
#define RC_FLAT static inline __attribute__((flatten))
#elif defined(__GNUC__)
#define RC_SMALL static inline
#define RC_INLINE static inline
#define RC_OUTLINE static inline __attribute__((noinline))
#define RC_FLAT static inline
#else
#define RC_SMALL static inline
#define RC_INLINE static inline
#define RC_OUTLINE static inline
#define RC_FLAT static inline
#endif

// ---------------------------------------------------------------- section 1

// The bus: with the machine's own callbacks, a cycle that is quiet (plain
// memory, nothing due before it ends) goes the short way inline and any
// other the long way, as those callbacks do (snes_quietbus.h, the machine's
// one definition of both); with other callbacks (a test's logging bus),
// every cycle goes to them.
RC_SMALL uint8_t rc_busRead(Cpu* cpu, uint32_t adr) {
  if (cpu->read != snes_cpuRead) return cpu->read(cpu->mem, adr);
  Snes* snes = (Snes*)cpu->mem;
  uint8_t v;
  return snes_quietRead(snes, adr, &v) ? v : snes_cpuReadLong(snes, adr);
}

RC_SMALL void rc_busWrite(Cpu* cpu, uint32_t adr, uint8_t val) {
  if (cpu->write != snes_cpuWrite) return cpu->write(cpu->mem, adr, val);
  Snes* snes = (Snes*)cpu->mem;
  if (!snes_quietWrite(snes, adr, val)) snes_cpuWriteLong(snes, adr, val);
}

RC_SMALL void rc_busIdle(Cpu* cpu) {
  if (cpu->idle != snes_cpuIdle) return cpu->idle(cpu->mem, false);
  Snes* snes = (Snes*)cpu->mem;
  if (!snes_quietIdle(snes)) snes_cpuIdleLong(snes);
}

// `count` fetches from `adr` on as one stretch of short-way cycles where
// each would go the short way (false, nothing done, where not).
RC_SMALL bool rc_busReadRun(Cpu* cpu, uint32_t adr, unsigned count) {
  return cpu->read == snes_cpuRead && snes_quietReadRun((Snes*)cpu->mem, adr, count);
}

// The interpreter's bus primitives, flag packing, stack and word helpers,
// implied-mode cycle and operations: the one shared source, here as this
// file's own copy, on the bus above.
#define CPU_OPS_BUS_READ(cpu, adr) rc_busRead(cpu, adr)
#define CPU_OPS_BUS_WRITE(cpu, adr, val) rc_busWrite(cpu, adr, val)
#define CPU_OPS_BUS_IDLE(cpu) rc_busIdle(cpu)
#define CPU_OPS_SMALL RC_SMALL
#define CPU_OPS_INLINE RC_INLINE
#define CPU_OPS_OUTLINE RC_OUTLINE
#include "cpu_ops.h"

// ---------------------------------------------------------------- section 2

// The address `i` bytes after `fa`, wrapping within its bank.
RC_SMALL uint32_t rc_fa(uint32_t fa, int i) { return (fa & 0xff0000) | ((fa + (uint32_t)i) & 0xffff); }

namespace {

// The generated code's operand source for the instruction definitions of
// cpu_instructions.h: the operand bytes are read at their fixed addresses,
// `fa` that of the first one (24-bit), and their value is `v`, the bytes as
// they stood in the ROM at generation time (little endian). The widths are
// those of the entry's M/X state S (xf * 2 + mf). pc already stands at the
// next instruction. The first `counted` bytes were fetched already, together
// with the opcode.
template <int S>
struct RcOperand {
  uint32_t fa;
  uint32_t v;
  int counted = 0;
};

template <int S>
RC_SMALL bool cpu_srcM8(const RcOperand<S>&, const Cpu*) {
  return (S & 1) != 0;
}

template <int S>
RC_SMALL bool cpu_srcX8(const RcOperand<S>&, const Cpu*) {
  return (S & 2) != 0;
}

template <int S>
RC_SMALL uint8_t cpu_srcByte(RcOperand<S>& o, Cpu* cpu, int i) {
  if (i > o.counted) cpu_read(cpu, rc_fa(o.fa, i - 1));
  return (uint8_t)(o.v >> (8 * (i - 1)));
}

template <int S>
RC_SMALL uint16_t cpu_srcWord(RcOperand<S>& o, Cpu* cpu, bool intCheck) {
  if (o.counted < 1) cpu_read(cpu, o.fa);
  if (intCheck) cpu_checkInt(cpu);
  if (o.counted < 2) cpu_read(cpu, rc_fa(o.fa, 1));
  return (uint16_t)o.v;
}

// The immediate operand's addresses (no second byte in 8-bit width); the
// operation reads it from the bus.
template <int S>
RC_SMALL uint32_t cpu_srcImm(RcOperand<S>& o, Cpu*, uint32_t* low, bool byte) {
  *low = o.fa;
  return byte ? 0 : rc_fa(o.fa, 1);
}

template <int S>
RC_SMALL uint16_t cpu_srcPc(const RcOperand<S>& o, const Cpu*, int i) {
  return (uint16_t)(o.fa + (uint32_t)i);
}

}  // namespace

#include "cpu_instructions.h"

// One instruction of an entry, once pc stands at the next one: the opcode
// read at `at`, then the instruction's one definition with its operand bytes
// read at the addresses after it and `v` their value. The opcode and the
// operand bytes fetched straight after it take one stretch of short-way
// cycles where every one of them would take the short way.
template <uint8_t OP, int S>
RC_FLAT void rc_insn(Cpu* cpu, uint32_t at, uint32_t v) {
  constexpr int leading = cpu_leadingFetches(OP, (S & 1) != 0, (S & 2) != 0);
  RcOperand<S> src{rc_fa(at, 1), v};
  if (leading > 0 && rc_busReadRun(cpu, at, leading + 1)) src.counted = leading;
  else cpu_read(cpu, at);
  cpu_exec<OP>(cpu, src);
}

// What a chunk notes when it is entered: the machine, and its vertical-blank
// flag and frame counter at that moment.
struct RcChunkEntry {
  const Snes* s;
  bool v0;  // inVblank
  uint32_t f0;  // frames
};

RC_SMALL RcChunkEntry rc_enterChunk(const Cpu* cpu) {
  const Snes* s = (const Snes*)cpu->mem;
  return {s, s->inVblank, s->frames};
}

// True when the machine needs control back at this instruction boundary:
// an interrupt was seen by the last poll, WAI or STP ran, or the vertical
// blank flag or the frame counter moved since the chunk noted them (`at`).
// A macro over its two arguments rather than an inline function: inlined as
// a function, the test leaves GCC another block order in hot loops, and
// generated code ran 0.3% more instructions on a test ROM.
#define RC_MUST_RETURN(cpu, at) \
  ((cpu)->intWanted || (cpu)->waiting || (cpu)->stopped || (at).s->inVblank != (at).v0 || (at).s->frames != (at).f0)
