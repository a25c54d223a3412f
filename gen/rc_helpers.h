// The operation and addressing library of generated code. Every generated
// bank file includes this header and so gets its own private copy of these
// functions; a chunk never calls into the interpreter.
//
// Section 1 repeats the interpreter's bus primitives, flag, stack and word
// helpers, the implied-mode cycle and the 24 operations under the same names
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

RC_SMALL uint8_t cpu_read(Cpu* cpu, uint32_t adr) { return cpu->read(cpu->mem, adr); }
RC_SMALL void cpu_write(Cpu* cpu, uint32_t adr, uint8_t val) { cpu->write(cpu->mem, adr, val); }
RC_SMALL void cpu_idle(Cpu* cpu) { cpu->idle(cpu->mem, false); }
RC_SMALL void cpu_checkInt(Cpu* cpu) {
  cpu->intWanted = cpu->nmiWanted || (cpu->irqWanted && !cpu->i);
}

RC_INLINE uint8_t cpu_getFlags(Cpu* cpu) {
  uint8_t v = 0;
  if (cpu->n) v |= 0x80;
  if (cpu->v) v |= 0x40;
  if (cpu->mf) v |= 0x20;
  if (cpu->xf) v |= 0x10;
  if (cpu->d) v |= 0x08;
  if (cpu->i) v |= 0x04;
  if (cpu->z) v |= 0x02;
  if (cpu->c) v |= 0x01;
  return v;
}

RC_INLINE void cpu_setFlags(Cpu* cpu, uint8_t val) {
  cpu->n = val & 0x80;
  cpu->v = val & 0x40;
  cpu->mf = val & 0x20;
  cpu->xf = val & 0x10;
  cpu->d = val & 0x08;
  cpu->i = val & 0x04;
  cpu->z = val & 0x02;
  cpu->c = val & 0x01;
  if (cpu->e) {
    cpu->mf = true;
    cpu->xf = true;
    cpu->sp = (uint16_t)((cpu->sp & 0xff) | 0x100);
  }
  if (cpu->xf) {
    cpu->x &= 0xff;
    cpu->y &= 0xff;
  }
}

RC_SMALL void cpu_setZN(Cpu* cpu, uint16_t value, bool byte) {
  if (byte) {
    cpu->z = (value & 0xff) == 0;
    cpu->n = value & 0x80;
  } else {
    cpu->z = value == 0;
    cpu->n = value & 0x8000;
  }
}

RC_SMALL uint8_t cpu_pullByte(Cpu* cpu) {
  cpu->sp++;
  if (cpu->e) cpu->sp = (uint16_t)((cpu->sp & 0xff) | 0x100);
  return cpu_read(cpu, cpu->sp);
}

RC_SMALL void cpu_pushByte(Cpu* cpu, uint8_t val) {
  cpu_write(cpu, cpu->sp, val);
  cpu->sp--;
  if (cpu->e) cpu->sp = (uint16_t)((cpu->sp & 0xff) | 0x100);
}

RC_INLINE uint16_t cpu_pullWord(Cpu* cpu, bool intCheck) {
  uint8_t lo = cpu_pullByte(cpu);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(lo | (cpu_pullByte(cpu) << 8));
}

RC_INLINE void cpu_pushWord(Cpu* cpu, uint16_t val, bool intCheck) {
  cpu_pushByte(cpu, (uint8_t)(val >> 8));
  if (intCheck) cpu_checkInt(cpu);
  cpu_pushByte(cpu, (uint8_t)val);
}

RC_INLINE uint16_t cpu_readWord(Cpu* cpu, uint32_t adrl, uint32_t adrh, bool intCheck) {
  uint8_t lo = cpu_read(cpu, adrl);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(lo | (cpu_read(cpu, adrh) << 8));
}

RC_INLINE void cpu_writeWord(Cpu* cpu, uint32_t adrl, uint32_t adrh, uint16_t val, bool reversed,
                             bool intCheck) {
  if (reversed) {
    cpu_write(cpu, adrh, (uint8_t)(val >> 8));
    if (intCheck) cpu_checkInt(cpu);
    cpu_write(cpu, adrl, (uint8_t)val);
  } else {
    cpu_write(cpu, adrl, (uint8_t)val);
    if (intCheck) cpu_checkInt(cpu);
    cpu_write(cpu, adrh, (uint8_t)(val >> 8));
  }
}

// The second cycle of a two-cycle implied instruction: a pending interrupt
// turns the idle cycle into a read of the next opcode byte.
RC_INLINE void cpu_adrImp(Cpu* cpu) {
  cpu_checkInt(cpu);
  if (cpu->intWanted) {
    cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  } else {
    cpu_idle(cpu);
  }
}

// Operand read of the read operations: 8-bit polls before the byte, 16-bit
// between the two bytes.
RC_SMALL uint16_t rc_readOp(Cpu* cpu, uint32_t low, uint32_t high, bool byte) {
  if (byte) {
    cpu_checkInt(cpu);
    return cpu_read(cpu, low);
  }
  return cpu_readWord(cpu, low, high, true);
}

RC_INLINE void cpu_and(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t v = (uint8_t)rc_readOp(cpu, low, high, true);
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & v) & 0xff));
  } else {
    cpu->a &= rc_readOp(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_INLINE void cpu_ora(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t v = (uint8_t)rc_readOp(cpu, low, high, true);
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a | v) & 0xff));
  } else {
    cpu->a |= rc_readOp(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_INLINE void cpu_eor(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t v = (uint8_t)rc_readOp(cpu, low, high, true);
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a ^ v) & 0xff));
  } else {
    cpu->a ^= rc_readOp(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_OUTLINE void cpu_adc(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    const int value = rc_readOp(cpu, low, high, true);
    const int a = cpu->a & 0xff;
    int r;
    if (cpu->d) {
      r = (a & 0xf) + (value & 0xf) + cpu->c;
      if (r >= 0xa) r = ((r + 0x6) & 0xf) + 0x10;
      r = (a & 0xf0) + (value & 0xf0) + r;
    } else {
      r = a + value + cpu->c;
    }
    cpu->v = (a & 0x80) == (value & 0x80) && (value & 0x80) != (r & 0x80);
    if (cpu->d && r > 0x9f) r += 0x60;
    cpu->c = r > 0xff;
    cpu->a = (uint16_t)((cpu->a & 0xff00) | (r & 0xff));
  } else {
    const int value = rc_readOp(cpu, low, high, false);
    const int a = cpu->a;
    int r;
    if (cpu->d) {
      r = (a & 0xf) + (value & 0xf) + cpu->c;
      if (r >= 0xa) r = ((r + 0x6) & 0xf) + 0x10;
      r = (a & 0xf0) + (value & 0xf0) + r;
      if (r >= 0xa0) r = ((r + 0x60) & 0xff) + 0x100;
      r = (a & 0xf00) + (value & 0xf00) + r;
      if (r >= 0xa00) r = ((r + 0x600) & 0xfff) + 0x1000;
      r = (a & 0xf000) + (value & 0xf000) + r;
    } else {
      r = a + value + cpu->c;
    }
    cpu->v = (a & 0x8000) == (value & 0x8000) && (value & 0x8000) != (r & 0x8000);
    if (cpu->d && r > 0x9fff) r += 0x6000;
    cpu->c = r > 0xffff;
    cpu->a = (uint16_t)r;
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_OUTLINE void cpu_sbc(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    const int value = rc_readOp(cpu, low, high, true) ^ 0xff;
    const int a = cpu->a & 0xff;
    int r;
    if (cpu->d) {
      r = (a & 0xf) + (value & 0xf) + cpu->c;
      if (r < 0x10) r = (r - 0x6) & ((r - 0x6 < 0) ? 0xf : 0x1f);
      r = (a & 0xf0) + (value & 0xf0) + r;
    } else {
      r = a + value + cpu->c;
    }
    cpu->v = (a & 0x80) == (value & 0x80) && (value & 0x80) != (r & 0x80);
    if (cpu->d && r < 0x100) r -= 0x60;
    cpu->c = r > 0xff;
    cpu->a = (uint16_t)((cpu->a & 0xff00) | (r & 0xff));
  } else {
    const int value = rc_readOp(cpu, low, high, false) ^ 0xffff;
    const int a = cpu->a;
    int r;
    if (cpu->d) {
      r = (a & 0xf) + (value & 0xf) + cpu->c;
      if (r < 0x10) r = (r - 0x6) & ((r - 0x6 < 0) ? 0xf : 0x1f);
      r = (a & 0xf0) + (value & 0xf0) + r;
      if (r < 0x100) r = (r - 0x60) & ((r - 0x60 < 0) ? 0xff : 0x1ff);
      r = (a & 0xf00) + (value & 0xf00) + r;
      if (r < 0x1000) r = (r - 0x600) & ((r - 0x600 < 0) ? 0xfff : 0x1fff);
      r = (a & 0xf000) + (value & 0xf000) + r;
    } else {
      r = a + value + cpu->c;
    }
    cpu->v = (a & 0x8000) == (value & 0x8000) && (value & 0x8000) != (r & 0x8000);
    if (cpu->d && r < 0x10000) r -= 0x6000;
    cpu->c = r > 0xffff;
    cpu->a = (uint16_t)r;
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_INLINE void rc_compare(Cpu* cpu, uint16_t reg, uint32_t low, uint32_t high, bool byte) {
  const uint16_t value = rc_readOp(cpu, low, high, byte);
  int r;
  if (byte) {
    r = (reg & 0xff) + ((value ^ 0xff) & 0xff) + 1;
    cpu->c = r > 0xff;
  } else {
    r = reg + (value ^ 0xffff) + 1;
    cpu->c = r > 0xffff;
  }
  cpu_setZN(cpu, (uint16_t)r, byte);
}

RC_INLINE void cpu_cmp(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_compare(cpu, cpu->a, low, high, cpu->mf);
}
RC_INLINE void cpu_cpx(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_compare(cpu, cpu->x, low, high, cpu->xf);
}
RC_INLINE void cpu_cpy(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_compare(cpu, cpu->y, low, high, cpu->xf);
}

RC_INLINE void cpu_bit(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    const uint8_t value = (uint8_t)rc_readOp(cpu, low, high, true);
    cpu->z = (value & (cpu->a & 0xff)) == 0;
    cpu->n = value & 0x80;
    cpu->v = value & 0x40;
  } else {
    const uint16_t value = rc_readOp(cpu, low, high, false);
    cpu->z = (value & cpu->a) == 0;
    cpu->n = value & 0x8000;
    cpu->v = value & 0x4000;
  }
}

RC_INLINE void cpu_lda(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    cpu->a = (uint16_t)((cpu->a & 0xff00) | rc_readOp(cpu, low, high, true));
  } else {
    cpu->a = rc_readOp(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

RC_INLINE void cpu_ldx(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu->x = rc_readOp(cpu, low, high, cpu->xf);
  cpu_setZN(cpu, cpu->x, cpu->xf);
}

RC_INLINE void cpu_ldy(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu->y = rc_readOp(cpu, low, high, cpu->xf);
  cpu_setZN(cpu, cpu->y, cpu->xf);
}

RC_INLINE void rc_store(Cpu* cpu, uint16_t val, uint32_t low, uint32_t high, bool byte) {
  if (byte) {
    cpu_checkInt(cpu);
    cpu_write(cpu, low, (uint8_t)val);
  } else {
    cpu_writeWord(cpu, low, high, val, false, true);
  }
}

RC_INLINE void cpu_sta(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_store(cpu, cpu->a, low, high, cpu->mf);
}
RC_INLINE void cpu_stx(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_store(cpu, cpu->x, low, high, cpu->xf);
}
RC_INLINE void cpu_sty(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_store(cpu, cpu->y, low, high, cpu->xf);
}
RC_INLINE void cpu_stz(Cpu* cpu, uint32_t low, uint32_t high) {
  rc_store(cpu, 0, low, high, cpu->mf);
}

// Read-modify-write frame: 8-bit read, idle, op, poll, write; 16-bit read
// low, read high, idle, op, then the high byte first with the poll between.
RC_INLINE uint16_t rc_rmwRead(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t v;
  if (cpu->mf) {
    v = cpu_read(cpu, low);
  } else {
    v = cpu_read(cpu, low);
    v = (uint16_t)(v | (cpu_read(cpu, high) << 8));
  }
  cpu_idle(cpu);
  return v;
}

RC_INLINE void rc_rmwWrite(Cpu* cpu, uint32_t low, uint32_t high, uint16_t v) {
  if (cpu->mf) {
    cpu_checkInt(cpu);
    cpu_write(cpu, low, (uint8_t)v);
  } else {
    cpu_writeWord(cpu, low, high, v, true, true);
  }
}

RC_INLINE void cpu_asl(Cpu* cpu, uint32_t low, uint32_t high) {
  uint32_t v = rc_rmwRead(cpu, low, high);
  if (cpu->mf) {
    cpu->c = v & 0x80;
    v = (v << 1) & 0xff;
  } else {
    cpu->c = v & 0x8000;
    v = (v << 1) & 0xffff;
  }
  cpu_setZN(cpu, (uint16_t)v, cpu->mf);
  rc_rmwWrite(cpu, low, high, (uint16_t)v);
}

RC_INLINE void cpu_lsr(Cpu* cpu, uint32_t low, uint32_t high) {
  uint32_t v = rc_rmwRead(cpu, low, high);
  cpu->c = v & 1;
  v >>= 1;
  cpu_setZN(cpu, (uint16_t)v, cpu->mf);
  rc_rmwWrite(cpu, low, high, (uint16_t)v);
}

RC_INLINE void cpu_rol(Cpu* cpu, uint32_t low, uint32_t high) {
  uint32_t v = rc_rmwRead(cpu, low, high);
  const uint32_t c = cpu->c ? 1 : 0;
  if (cpu->mf) {
    cpu->c = v & 0x80;
    v = ((v << 1) | c) & 0xff;
  } else {
    cpu->c = v & 0x8000;
    v = ((v << 1) | c) & 0xffff;
  }
  cpu_setZN(cpu, (uint16_t)v, cpu->mf);
  rc_rmwWrite(cpu, low, high, (uint16_t)v);
}

RC_INLINE void cpu_ror(Cpu* cpu, uint32_t low, uint32_t high) {
  uint32_t v = rc_rmwRead(cpu, low, high);
  const bool c = cpu->c;
  cpu->c = v & 1;
  if (cpu->mf) {
    v = (v >> 1) | (c ? 0x80u : 0u);
  } else {
    v = (v >> 1) | (c ? 0x8000u : 0u);
  }
  cpu_setZN(cpu, (uint16_t)v, cpu->mf);
  rc_rmwWrite(cpu, low, high, (uint16_t)v);
}

RC_INLINE void cpu_inc(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t v = (uint16_t)(rc_rmwRead(cpu, low, high) + 1);
  if (cpu->mf) v &= 0xff;
  cpu_setZN(cpu, v, cpu->mf);
  rc_rmwWrite(cpu, low, high, v);
}

RC_INLINE void cpu_dec(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t v = (uint16_t)(rc_rmwRead(cpu, low, high) - 1);
  if (cpu->mf) v &= 0xff;
  cpu_setZN(cpu, v, cpu->mf);
  rc_rmwWrite(cpu, low, high, v);
}

RC_INLINE void cpu_tsb(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t v = rc_rmwRead(cpu, low, high);
  const uint16_t a = cpu->mf ? (uint16_t)(cpu->a & 0xff) : cpu->a;
  cpu->z = (v & a) == 0;
  v = (uint16_t)(v | a);
  rc_rmwWrite(cpu, low, high, v);
}

RC_INLINE void cpu_trb(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t v = rc_rmwRead(cpu, low, high);
  const uint16_t a = cpu->mf ? (uint16_t)(cpu->a & 0xff) : cpu->a;
  cpu->z = (v & a) == 0;
  v = (uint16_t)(v & ~a);
  rc_rmwWrite(cpu, low, high, v);
}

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
