// The operation and addressing library of generated code. Every generated
// bank file includes this header and so gets its own private copy of these
// functions; a chunk never calls into the interpreter.
//
// Section 1 is the interpreter's own source of the bus primitives, flag,
// stack and word helpers, the implied-mode cycle and the 24 operations
// (snes/cpu_ops.h, included by the interpreter too), under the same names
// and with the same bus behaviour. Section 2 holds the generator's own
// helpers: they fetch operand bytes at constant addresses and use operand
// values fixed at generation time.
#pragma once

#include <cstdint>

// The interpreter's public cpu.h declares its own cpu_getFlags/cpu_setFlags;
// this library defines file-local twins with the same names, so the
// interpreter's declarations are moved out of the way while the record type
// is taken from the header.
#define cpu_getFlags cpu_getFlags_interpreter
#define cpu_setFlags cpu_setFlags_interpreter
#include "cpu.h"
#undef cpu_getFlags
#undef cpu_setFlags
#include "rc_rt.h"
#include "snes.h"

// RC_SMALL: bus primitives and flag helpers, always inlined. RC_INLINE: the
// addressing modes and operations, left to the compiler (forcing them into
// chunks of thousands of entries makes the build far slower for little gain).
// RC_OUTLINE: large operations, one out-of-line copy per bank file.
#if defined(__GNUC__) && !defined(RC_NO_FORCE_INLINE)
#define RC_SMALL static inline __attribute__((always_inline))
#define RC_INLINE static inline
#define RC_OUTLINE static inline __attribute__((noinline))
#elif defined(__GNUC__)
#define RC_SMALL static inline
#define RC_INLINE static inline
#define RC_OUTLINE static inline __attribute__((noinline))
#else
#define RC_SMALL static inline
#define RC_INLINE static inline
#define RC_OUTLINE static inline
#endif

// ---------------------------------------------------------------- section 1

// The interpreter's bus primitives, flag packing, stack and word helpers,
// implied-mode cycle and operations: the one shared source, here as this
// file's own copy.
#define CPU_OPS_SMALL RC_SMALL
#define CPU_OPS_INLINE RC_INLINE
#define CPU_OPS_OUTLINE RC_OUTLINE
#include "cpu_ops.h"

RC_INLINE uint8_t cpu_getFlags(Cpu* cpu) { return cpu_packFlags(cpu); }
RC_INLINE void cpu_setFlags(Cpu* cpu, uint8_t val) { cpu_unpackFlags(cpu, val); }

// ---------------------------------------------------------------- section 2

// The address `i` bytes after `fa`, wrapping within its bank.
RC_SMALL uint32_t rc_fa(uint32_t fa, int i) {
  return (fa & 0xff0000) | ((fa + (uint32_t)i) & 0xffff);
}

RC_SMALL uint8_t rc_f8(Cpu* cpu, uint32_t fa, uint8_t v) {
  cpu_read(cpu, fa);
  return v;
}

RC_INLINE uint16_t rc_f16(Cpu* cpu, uint32_t fa, uint16_t v, bool intCheck) {
  cpu_read(cpu, fa);
  if (intCheck) cpu_checkInt(cpu);
  cpu_read(cpu, rc_fa(fa, 1));
  return v;
}

// A conditional branch with the displacement known; pc is already at the
// next instruction.
RC_INLINE void rc_branch(Cpu* cpu, bool check, uint32_t fa, int8_t off) {
  if (check) {
    cpu_read(cpu, fa);
    cpu_checkInt(cpu);
    cpu_idle(cpu);
    cpu->pc = (uint16_t)(cpu->pc + off);
  } else {
    cpu_checkInt(cpu);
    cpu_read(cpu, fa);
  }
}

// The extra idle cycle of the direct-page modes when dp is not page-aligned.
RC_SMALL void rc_dl(Cpu* cpu) {
  if (cpu->dp & 0xff) cpu_idle(cpu);
}

RC_SMALL uint32_t rc_adrImm(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool xFlag) {
  (void)v;
  *low = fa;
  if (xFlag ? cpu->xf : cpu->mf) return 0;
  return rc_fa(fa, 1);
}

RC_INLINE uint32_t rc_adrDp(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  *low = (cpu->dp + v) & 0xffff;
  return (cpu->dp + v + 1) & 0xffff;
}

RC_INLINE uint32_t rc_adrDpx(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  cpu_idle(cpu);
  *low = (cpu->dp + v + cpu->x) & 0xffff;
  return (*low + 1) & 0xffff;
}

RC_INLINE uint32_t rc_adrDpy(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  cpu_idle(cpu);
  *low = (cpu->dp + v + cpu->y) & 0xffff;
  return (*low + 1) & 0xffff;
}

RC_INLINE uint32_t rc_adrIdp(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  const uint32_t p = (cpu->dp + v) & 0xffff;
  const uint16_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  *low = ((uint32_t)cpu->db << 16) | ptr;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrIdx(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  cpu_idle(cpu);
  const uint32_t p = (cpu->dp + v + cpu->x) & 0xffff;
  const uint16_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  *low = ((uint32_t)cpu->db << 16) | ptr;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrIdy(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool write) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  const uint32_t p = (cpu->dp + v) & 0xffff;
  const uint16_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  if (write || !cpu->xf || ((ptr >> 8) != ((ptr + cpu->y) >> 8))) cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + ptr + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrIdl(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  const uint32_t p = (cpu->dp + v) & 0xffff;
  uint32_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  ptr |= (uint32_t)cpu_read(cpu, (p + 2) & 0xffff) << 16;
  *low = ptr;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrIly(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  rc_dl(cpu);
  const uint32_t p = (cpu->dp + v) & 0xffff;
  uint32_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  ptr |= (uint32_t)cpu_read(cpu, (p + 2) & 0xffff) << 16;
  *low = (ptr + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrSr(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  cpu_idle(cpu);
  *low = (cpu->sp + v) & 0xffff;
  return (cpu->sp + v + 1) & 0xffff;
}

RC_INLINE uint32_t rc_adrIsy(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  cpu_idle(cpu);
  const uint32_t p = (cpu->sp + v) & 0xffff;
  const uint16_t ptr = cpu_readWord(cpu, p, (p + 1) & 0xffff, false);
  cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + ptr + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrAbs(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  cpu_read(cpu, rc_fa(fa, 1));
  *low = ((uint32_t)cpu->db << 16) | (v & 0xffff);
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrAbx(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool write) {
  cpu_read(cpu, fa);
  cpu_read(cpu, rc_fa(fa, 1));
  if (write || !cpu->xf || (((v & 0xffff) >> 8) != (((v & 0xffff) + cpu->x) >> 8))) cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + (v & 0xffff) + cpu->x) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrAby(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool write) {
  cpu_read(cpu, fa);
  cpu_read(cpu, rc_fa(fa, 1));
  if (write || !cpu->xf || (((v & 0xffff) >> 8) != (((v & 0xffff) + cpu->y) >> 8))) cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + (v & 0xffff) + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrAbl(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  cpu_read(cpu, rc_fa(fa, 1));
  cpu_read(cpu, rc_fa(fa, 2));
  *low = v & 0xffffff;
  return (*low + 1) & 0xffffff;
}

RC_INLINE uint32_t rc_adrAlx(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) {
  cpu_read(cpu, fa);
  cpu_read(cpu, rc_fa(fa, 1));
  cpu_read(cpu, rc_fa(fa, 2));
  *low = (v + cpu->x) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

// True when the machine needs control back at this instruction boundary:
// an interrupt was seen by the last poll, WAI or STP ran, or the vertical
// blank flag or the frame counter moved since the chunk was entered.
#define RC_EXIT(cpu)                                                                     \
  ((cpu)->intWanted || (cpu)->waiting || (cpu)->stopped || rc_s->inVblank != rc_v0 || \
   rc_s->frames != rc_f0)
