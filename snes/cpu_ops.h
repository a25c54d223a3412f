// The 65816 operations shared by the interpreter (cpu.cpp) and the library
// of generated code (gen/rc_helpers.h), one source for both: the bus
// primitives, the packing of the status flags, the stack and word accesses,
// the implied-mode cycle and the 24 operations with their results. Each
// includer gets its own file-local copy; CPU_OPS_SMALL, CPU_OPS_INLINE and
// CPU_OPS_OUTLINE, defined before the include, choose how the small helpers,
// the operations and the two large ones are inlined (static inline when
// not defined), and CPU_OPS_BUS_READ/_WRITE/_IDLE the way to the bus (the
// callbacks when not defined). Apart from the Cpu record the block needs
// nothing outside itself.
#pragma once

#include <cstdint>

#include "cpu.h"

#ifndef CPU_OPS_SMALL
// Each of the three macros has its own guard, so an includer can override one and leave the others
// at the default.
#define CPU_OPS_SMALL static inline
#endif
#ifndef CPU_OPS_INLINE
#define CPU_OPS_INLINE static inline
#endif
#ifndef CPU_OPS_OUTLINE
#define CPU_OPS_OUTLINE static inline
#endif

// ---------------------------------------------------------------------------
// Status flags: the byte that PHP pushes, from the separate flags, and back

CPU_OPS_INLINE uint8_t cpu_packFlags(const Cpu* cpu) {
  // The shifts need flags that hold exactly 0 or 1, since any other value would spill into
  // neighbouring bits. With n, mf, xf and c set and the rest clear the byte is 0x80 | 0x20 | 0x10
  // | 0x01 = 0xb1.
  uint8_t val = cpu->n << 7;
  val |= cpu->v << 6;
  val |= cpu->mf << 5;
  val |= cpu->xf << 4;
  val |= cpu->d << 3;
  val |= cpu->i << 2;
  val |= cpu->z << 1;
  val |= cpu->c;
  return val;
}

// Besides the flags this restores what depends on them: register widths and, in emulation mode,
// the stack page. The accumulator keeps its high byte whatever mf becomes, while x and y lose
// theirs.
CPU_OPS_INLINE void cpu_unpackFlags(Cpu* cpu, uint8_t val) {
  cpu->n = val & 0x80;
  cpu->v = val & 0x40;
  cpu->mf = val & 0x20;
  cpu->xf = val & 0x10;
  cpu->d = val & 8;
  cpu->i = val & 4;
  cpu->z = val & 2;
  cpu->c = val & 1;
  // Emulation mode overrides bits 5 and 4 of the byte. This has to come before the xf test below,
  // so that the index registers are cut even when the byte had bit 4 clear.
  if (cpu->e) {
    cpu->mf = true;
    cpu->xf = true;
    cpu->sp = (uint16_t)(0x100 | (cpu->sp & 0xff));
  }
  // With 8-bit index registers the high bytes are zero. They are lost here, not hidden: 0x1234
  // becomes 0x0034 and stays so after a later switch to 16 bits.
  if (cpu->xf) {
    cpu->x &= 0xff;
    cpu->y &= 0xff;
  }
}

// ---------------------------------------------------------------------------
// Bus primitives, stack and words

// Every cycle goes to the owner's callbacks, unless the includer puts a bus
// of its own in front of them: CPU_OPS_BUS_READ(cpu, adr), _WRITE(cpu, adr,
// val) and _IDLE(cpu), which must behave exactly as the callbacks do.
#ifndef CPU_OPS_BUS_READ
#define CPU_OPS_BUS_READ(cpu, adr) (cpu)->read((cpu)->mem, adr)
// Only CPU_OPS_BUS_READ is tested, so the three macros go together: an includer that defines the
// read has to define the write and the idle as well.
#define CPU_OPS_BUS_WRITE(cpu, adr, val) (cpu)->write((cpu)->mem, adr, val)
#define CPU_OPS_BUS_IDLE(cpu) (cpu)->idle((cpu)->mem, false)
#endif

CPU_OPS_SMALL uint8_t cpu_read(Cpu* cpu, uint32_t adr) { return CPU_OPS_BUS_READ(cpu, adr); }

CPU_OPS_SMALL void cpu_write(Cpu* cpu, uint32_t adr, uint8_t val) { CPU_OPS_BUS_WRITE(cpu, adr, val); }

CPU_OPS_SMALL void cpu_idle(Cpu* cpu) { CPU_OPS_BUS_IDLE(cpu); }

// Latches whether an interrupt is due: an NMI regardless of the i flag, an IRQ only with i clear.
// The operations call this just before their last bus cycle, so a request raised during that cycle
// waits for the next poll.
CPU_OPS_SMALL void cpu_checkInt(Cpu* cpu) { cpu->intWanted = cpu->nmiWanted || (cpu->irqWanted && !cpu->i); }

// The caller gives both addresses, so any wrap within a page or bank is settled before the call.
// The low byte is read in a statement of its own because the order of two reads within one
// expression is not fixed. Pass intCheck only when the high byte is the instruction's last cycle.
CPU_OPS_INLINE uint16_t cpu_readWord(Cpu* cpu, uint32_t adrl, uint32_t adrh, bool intCheck) {
  uint8_t low = cpu_read(cpu, adrl);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(low | (cpu_read(cpu, adrh) << 8));
}

// The poll sits between the two writes in either order, so it comes before the last one. Plain
// stores write low byte first; read-modify-writes pass reversed.
CPU_OPS_INLINE void cpu_writeWord(Cpu* cpu, uint32_t adrl, uint32_t adrh, uint16_t value, bool reversed,
                                  bool intCheck) {
  if (reversed) {
    cpu_write(cpu, adrh, (uint8_t)(value >> 8));
    if (intCheck) cpu_checkInt(cpu);
    cpu_write(cpu, adrl, (uint8_t)value);
  } else {
    cpu_write(cpu, adrl, (uint8_t)value);
    if (intCheck) cpu_checkInt(cpu);
    cpu_write(cpu, adrh, (uint8_t)(value >> 8));
  }
}

// In emulation mode the stack lives in page 1 for every push and pull.
CPU_OPS_SMALL void cpu_pushByte(Cpu* cpu, uint8_t value) {
  cpu_write(cpu, cpu->sp, value);
  // sp names the next free byte, so the write comes before the decrement. In emulation mode a push
  // at 0x100 steps to 0xff and is put back to 0x1ff.
  cpu->sp--;
  if (cpu->e) cpu->sp = (uint16_t)(0x100 | (cpu->sp & 0xff));
}

CPU_OPS_SMALL uint8_t cpu_pullByte(Cpu* cpu) {
  cpu->sp++;
  // The wrap must precede the read, as sp is the address: in emulation mode 0x1ff steps to 0x200
  // and the byte comes from 0x100.
  if (cpu->e) cpu->sp = (uint16_t)(0x100 | (cpu->sp & 0xff));
  return cpu_read(cpu, cpu->sp);
}

// High byte first, so that the word lies in memory with its low byte at the lower address;
// cpu_pullWord relies on this order.
CPU_OPS_INLINE void cpu_pushWord(Cpu* cpu, uint16_t value, bool intCheck) {
  cpu_pushByte(cpu, (uint8_t)(value >> 8));
  if (intCheck) cpu_checkInt(cpu);
  cpu_pushByte(cpu, (uint8_t)value);
}

CPU_OPS_INLINE uint16_t cpu_pullWord(Cpu* cpu, bool intCheck) {
  uint8_t low = cpu_pullByte(cpu);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(low | (cpu_pullByte(cpu) << 8));
}

// With byte set the high half of value is ignored, so callers may pass the whole accumulator:
// 0x1200 sets z.
CPU_OPS_SMALL void cpu_setZN(Cpu* cpu, uint16_t value, bool byte) {
  if (byte) {
    cpu->z = (value & 0xff) == 0;
    cpu->n = (value & 0x80) != 0;
  } else {
    cpu->z = value == 0;
    cpu->n = (value & 0x8000) != 0;
  }
}

// The one cycle of an instruction without operand. With an interrupt due it becomes a read at the
// program counter, whose result is dropped and which does not advance pc; otherwise it is an idle
// cycle. The poll must come first because it makes that choice.
CPU_OPS_INLINE void cpu_adrImp(Cpu* cpu) {
  cpu_checkInt(cpu);
  if (cpu->intWanted) {
    cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  } else {
    cpu_idle(cpu);
  }
}

// ---------------------------------------------------------------------------
// Operations

// Read of an operand of the given width with the poll before its last byte.
CPU_OPS_INLINE uint16_t cpu_readOperand(Cpu* cpu, uint32_t low, uint32_t high, bool byte) {
  // At byte width the high address is not used, and the result has a zero high byte.
  if (byte) {
    cpu_checkInt(cpu);
    return cpu_read(cpu, low);
  }
  return cpu_readWord(cpu, low, high, true);
}

CPU_OPS_INLINE void cpu_storeOperand(Cpu* cpu, uint32_t low, uint32_t high, uint16_t value, bool byte) {
  if (byte) {
    cpu_checkInt(cpu);
    cpu_write(cpu, low, (uint8_t)value);
  } else {
    cpu_writeWord(cpu, low, high, value, false, true);
  }
}

CPU_OPS_INLINE void cpu_and(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t value = (uint8_t)cpu_readOperand(cpu, low, high, true);
    // The high byte of the accumulator survives an 8-bit operation: 0x12f0 and operand 0x3c give
    // 0x1230.
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & value) & 0xff));
  } else {
    cpu->a &= cpu_readOperand(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

CPU_OPS_INLINE void cpu_ora(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t value = (uint8_t)cpu_readOperand(cpu, low, high, true);
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a | value) & 0xff));
  } else {
    cpu->a |= cpu_readOperand(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

CPU_OPS_INLINE void cpu_eor(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t value = (uint8_t)cpu_readOperand(cpu, low, high, true);
    cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a ^ value) & 0xff));
  } else {
    cpu->a ^= cpu_readOperand(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

// Adds value and carry to the accumulator, in binary or, with d set, digit by digit. value must
// already fit the current width, because the carry is found by comparing the sum with 0xff or
// 0xffff.
CPU_OPS_OUTLINE void cpu_adcValue(Cpu* cpu, int value) {
  int carry = cpu->c ? 1 : 0;
  int result;
  if (cpu->mf) {
    int a = cpu->a & 0xff;
    if (cpu->d) {
      // Decimal, 0x58 + 0x46 with carry: the low digits give 15, which becomes 5 plus a carry of
      // 0x10, and the high digits bring the sum to 0xa5. The last correction below makes it 0x105,
      // so a is 0x05 with c set.
      result = (a & 0xf) + (value & 0xf) + carry;
      if (result >= 0xa) result = ((result + 0x6) & 0xf) + 0x10;
      result = (a & 0xf0) + (value & 0xf0) + result;
    } else {
      result = a + value + carry;
    }
    // Overflow is taken before the top digit is corrected, so in decimal mode v reflects the
    // intermediate sum. Moving the next line above this one would change the flag.
    cpu->v = ((a & 0x80) == (value & 0x80)) && ((value & 0x80) != (result & 0x80));
    if (cpu->d && result > 0x9f) result += 0x60;
    cpu->c = result > 0xff;
    cpu->a = (uint16_t)((cpu->a & 0xff00) | (result & 0xff));
  } else {
    int a = cpu->a;
    if (cpu->d) {
      result = (a & 0xf) + (value & 0xf) + carry;
      if (result >= 0xa) result = ((result + 0x6) & 0xf) + 0x10;
      result = (a & 0xf0) + (value & 0xf0) + result;
      // Each digit is corrected and its carry passed on before the next is added. For 0x1999 + 1
      // the running result goes 0x10, 0x100, 0x1000 and ends at 0x2000.
      if (result >= 0xa0) result = ((result + 0x60) & 0xff) + 0x100;
      result = (a & 0xf00) + (value & 0xf00) + result;
      if (result >= 0xa00) result = ((result + 0x600) & 0xfff) + 0x1000;
      result = (a & 0xf000) + (value & 0xf000) + result;
    } else {
      result = a + value + carry;
    }
    cpu->v = ((a & 0x8000) == (value & 0x8000)) && ((value & 0x8000) != (result & 0x8000));
    if (cpu->d && result > 0x9fff) result += 0x6000;
    cpu->c = result > 0xffff;
    cpu->a = (uint16_t)result;
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

// Subtracts by adding the complement of value, so a set carry means no borrow, both on entry and
// on exit. Binary 0x50 - 0x10 with c set is 0x50 + 0xef + 1 = 0x140: a becomes 0x40 and c stays
// set.
CPU_OPS_OUTLINE void cpu_sbcValue(Cpu* cpu, int value) {
  int carry = cpu->c ? 1 : 0;
  int result;
  if (cpu->mf) {
    value = ~value & 0xff;
    int a = cpu->a & 0xff;
    if (cpu->d) {
      result = (a & 0xf) + (value & 0xf) + carry;
      // A digit sum below 0x10 means a borrow, corrected by taking off 6; the narrower mask wraps
      // a negative digit without disturbing the ones above. For 0x42 - 0x15 with c set, 2 + 0xa +
      // 1 = 13 becomes 7, and the total 0x127 leaves 0x27.
      if (result < 0x10) result = (result - 0x6) & ((result - 0x6 < 0) ? 0xf : 0x1f);
      result = (a & 0xf0) + (value & 0xf0) + result;
    } else {
      result = a + value + carry;
    }
    cpu->v = ((a & 0x80) == (value & 0x80)) && ((value & 0x80) != (result & 0x80));
    // The same correction for the top digit, after v is taken. 0x15 - 0x42 with c set reaches
    // 0xd3, drops to 0x73 and clears c. The result can go below zero here; the carry test then
    // fails as it should and the mask keeps the low byte.
    if (cpu->d && result < 0x100) result -= 0x60;
    cpu->c = result > 0xff;
    cpu->a = (uint16_t)((cpu->a & 0xff00) | (result & 0xff));
  } else {
    value = ~value & 0xffff;
    int a = cpu->a;
    if (cpu->d) {
      result = (a & 0xf) + (value & 0xf) + carry;
      if (result < 0x10) result = (result - 0x6) & ((result - 0x6 < 0) ? 0xf : 0x1f);
      result = (a & 0xf0) + (value & 0xf0) + result;
      if (result < 0x100) result = (result - 0x60) & ((result - 0x60 < 0) ? 0xff : 0x1ff);
      result = (a & 0xf00) + (value & 0xf00) + result;
      if (result < 0x1000) result = (result - 0x600) & ((result - 0x600 < 0) ? 0xfff : 0x1fff);
      result = (a & 0xf000) + (value & 0xf000) + result;
    } else {
      result = a + value + carry;
    }
    cpu->v = ((a & 0x8000) == (value & 0x8000)) && ((value & 0x8000) != (result & 0x8000));
    if (cpu->d && result < 0x10000) result -= 0x6000;
    cpu->c = result > 0xffff;
    cpu->a = (uint16_t)(result & 0xffff);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

CPU_OPS_INLINE void cpu_adc(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu_adcValue(cpu, cpu_readOperand(cpu, low, high, cpu->mf));
}

CPU_OPS_INLINE void cpu_sbc(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu_sbcValue(cpu, cpu_readOperand(cpu, low, high, cpu->mf));
}

// A subtraction that keeps only the flags: c is set when reg is at least the operand, and v, d and
// the register play no part. At byte width 0x40 against 0x41 gives 0x40 + 0xbe + 1 = 0xff, so c is
// clear and n set; equal values give 0x100, so c and z are set.
CPU_OPS_INLINE void cpu_compare(Cpu* cpu, uint16_t reg, uint32_t low, uint32_t high, bool byte) {
  uint32_t mask = byte ? 0xff : 0xffff;
  uint32_t value = cpu_readOperand(cpu, low, high, byte);
  uint32_t result = (reg & mask) + (~value & mask) + 1;
  cpu->c = result > mask;
  cpu_setZN(cpu, (uint16_t)(result & mask), byte);
}

CPU_OPS_INLINE void cpu_cmp(Cpu* cpu, uint32_t low, uint32_t high) { cpu_compare(cpu, cpu->a, low, high, cpu->mf); }

CPU_OPS_INLINE void cpu_cpx(Cpu* cpu, uint32_t low, uint32_t high) { cpu_compare(cpu, cpu->x, low, high, cpu->xf); }

CPU_OPS_INLINE void cpu_cpy(Cpu* cpu, uint32_t low, uint32_t high) { cpu_compare(cpu, cpu->y, low, high, cpu->xf); }

// Only z depends on the accumulator; n and v are copied from the top two bits of the operand. With
// a = 0x0f and operand 0xc0 all three are set.
CPU_OPS_INLINE void cpu_bit(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    uint8_t value = (uint8_t)cpu_readOperand(cpu, low, high, true);
    cpu->z = (value & cpu->a & 0xff) == 0;
    cpu->n = value & 0x80;
    cpu->v = value & 0x40;
  } else {
    uint16_t value = cpu_readOperand(cpu, low, high, false);
    cpu->z = (value & cpu->a) == 0;
    cpu->n = value & 0x8000;
    cpu->v = value & 0x4000;
  }
}

CPU_OPS_INLINE void cpu_lda(Cpu* cpu, uint32_t low, uint32_t high) {
  if (cpu->mf) {
    cpu->a = (uint16_t)((cpu->a & 0xff00) | cpu_readOperand(cpu, low, high, true));
  } else {
    cpu->a = cpu_readOperand(cpu, low, high, false);
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

CPU_OPS_INLINE void cpu_ldx(Cpu* cpu, uint32_t low, uint32_t high) {
  // The whole register is replaced, unlike an 8-bit LDA: the zero high byte of a byte read keeps x
  // within 0xff while xf is set.
  cpu->x = cpu_readOperand(cpu, low, high, cpu->xf);
  cpu_setZN(cpu, cpu->x, cpu->xf);
}

CPU_OPS_INLINE void cpu_ldy(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu->y = cpu_readOperand(cpu, low, high, cpu->xf);
  cpu_setZN(cpu, cpu->y, cpu->xf);
}

CPU_OPS_INLINE void cpu_sta(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu_storeOperand(cpu, low, high, cpu->a, cpu->mf);
}

CPU_OPS_INLINE void cpu_stx(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu_storeOperand(cpu, low, high, cpu->x, cpu->xf);
}

CPU_OPS_INLINE void cpu_sty(Cpu* cpu, uint32_t low, uint32_t high) {
  cpu_storeOperand(cpu, low, high, cpu->y, cpu->xf);
}

CPU_OPS_INLINE void cpu_stz(Cpu* cpu, uint32_t low, uint32_t high) { cpu_storeOperand(cpu, low, high, 0, cpu->mf); }

// Read-modify-write. The memory forms read the operand, spend one internal
// cycle, and write the result back; a 16-bit result goes high byte first.

CPU_OPS_INLINE uint16_t cpu_rmwRead(Cpu* cpu, uint32_t low, uint32_t high) {
  // No poll here, because the last cycle of the instruction is in cpu_rmwWrite, which does the
  // polling.
  uint16_t value = cpu->mf ? cpu_read(cpu, low) : cpu_readWord(cpu, low, high, false);
  cpu_idle(cpu);
  return value;
}

CPU_OPS_INLINE void cpu_rmwWrite(Cpu* cpu, uint32_t low, uint32_t high, uint16_t result) {
  if (cpu->mf) {
    cpu_checkInt(cpu);
    cpu_write(cpu, low, (uint8_t)result);
  } else {
    cpu_writeWord(cpu, low, high, result, true, true);
  }
}

// The results at width `byte` (only the low 8 bits of `value` count then);
// the accumulator forms use them too.
CPU_OPS_INLINE uint16_t cpu_aslValue(Cpu* cpu, uint16_t value, bool byte) {
  uint32_t mask = byte ? 0xff : 0xffff;
  value &= mask;
  cpu->c = value & (byte ? 0x80 : 0x8000);
  uint16_t result = (uint16_t)((value << 1) & mask);
  cpu_setZN(cpu, result, byte);
  return result;
}

// A zero enters at the top, so n ends up clear at either width.
CPU_OPS_INLINE uint16_t cpu_lsrValue(Cpu* cpu, uint16_t value, bool byte) {
  value &= byte ? 0xff : 0xffff;
  cpu->c = value & 1;
  uint16_t result = (uint16_t)(value >> 1);
  cpu_setZN(cpu, result, byte);
  return result;
}

CPU_OPS_INLINE uint16_t cpu_rolValue(Cpu* cpu, uint16_t value, bool byte) {
  uint32_t mask = byte ? 0xff : 0xffff;
  value &= mask;
  // The old carry is saved first, since the next line replaces it with the bit shifted out.
  bool carry = cpu->c;
  cpu->c = value & (byte ? 0x80 : 0x8000);
  uint16_t result = (uint16_t)(((value << 1) | (carry ? 1 : 0)) & mask);
  cpu_setZN(cpu, result, byte);
  return result;
}

CPU_OPS_INLINE uint16_t cpu_rorValue(Cpu* cpu, uint16_t value, bool byte) {
  value &= byte ? 0xff : 0xffff;
  bool carry = cpu->c;
  cpu->c = value & 1;
  // The old carry enters at the top bit of the current width: byte 0x01 with c set gives 0x80,
  // with c and n set.
  uint16_t result = (uint16_t)((value >> 1) | (carry ? (byte ? 0x80 : 0x8000) : 0));
  cpu_setZN(cpu, result, byte);
  return result;
}

// Wraps within the width and leaves c and v alone: byte 0xff becomes 0x00 and sets z.
CPU_OPS_INLINE uint16_t cpu_incValue(Cpu* cpu, uint16_t value, bool byte) {
  uint16_t result = (uint16_t)((value + 1) & (byte ? 0xff : 0xffff));
  cpu_setZN(cpu, result, byte);
  return result;
}

CPU_OPS_INLINE uint16_t cpu_decValue(Cpu* cpu, uint16_t value, bool byte) {
  uint16_t result = (uint16_t)((value - 1) & (byte ? 0xff : 0xffff));
  cpu_setZN(cpu, result, byte);
  return result;
}

// A read-modify-write operation with the result function of its width.
CPU_OPS_INLINE void cpu_rmw(Cpu* cpu, uint32_t low, uint32_t high, uint16_t (*result)(Cpu*, uint16_t, bool)) {
  uint16_t value = cpu_rmwRead(cpu, low, high);
  // The result function runs as an argument, so the flags are set after the idle cycle and before
  // the first write.
  cpu_rmwWrite(cpu, low, high, result(cpu, value, cpu->mf));
}

CPU_OPS_INLINE void cpu_asl(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_aslValue); }
CPU_OPS_INLINE void cpu_lsr(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_lsrValue); }
CPU_OPS_INLINE void cpu_rol(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_rolValue); }
CPU_OPS_INLINE void cpu_ror(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_rorValue); }
CPU_OPS_INLINE void cpu_inc(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_incValue); }
CPU_OPS_INLINE void cpu_dec(Cpu* cpu, uint32_t low, uint32_t high) { cpu_rmw(cpu, low, high, cpu_decValue); }

// TSB and TRB set Z from the bits the value shares with A; N and V stay.
CPU_OPS_INLINE void cpu_tsb(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t mask = cpu->mf ? 0xff : 0xffff;
  uint16_t value = cpu_rmwRead(cpu, low, high);
  // z is tested on the value as read, before the bits are set: a = 0x0f with byte 0x30 sets z and
  // writes 0x3f.
  cpu->z = (value & cpu->a & mask) == 0;
  cpu_rmwWrite(cpu, low, high, (uint16_t)((value | cpu->a) & mask));
}

CPU_OPS_INLINE void cpu_trb(Cpu* cpu, uint32_t low, uint32_t high) {
  uint16_t mask = cpu->mf ? 0xff : 0xffff;
  uint16_t value = cpu_rmwRead(cpu, low, high);
  cpu->z = (value & cpu->a & mask) == 0;
  // Clears the bits that are set in the accumulator: a = 0x0f with byte 0x3c writes 0x30, and z is
  // clear because 0x0c was shared.
  cpu_rmwWrite(cpu, low, high, (uint16_t)(value & ~cpu->a & mask));
}
