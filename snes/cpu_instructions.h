// Every 65816 instruction, defined once: its addressing mode and its
// sequence of bus cycles, polls and register changes. The interpreter
// (cpu.cpp) and the library of generated code (gen/rc_helpers.h) both
// instantiate these templates; each includer gets its own copy, built on its
// own copy of cpu_ops.h, which it includes first.
//
// The templates are parameterised on where an instruction's operand bytes
// come from, the operand source `Src`, which is one of two kinds:
// - the interpreter's CpuStream: each byte read at k:pc as pc moves on over
//   it, its value the byte read, the widths those of the flags at run time;
// - the generated code's source (rc_helpers.h): each byte still read on the
//   bus at its fixed address, its value the one the ROM held at generation
//   time; pc was already set to the next instruction, and the widths may be
//   those of the entry's M/X state (the same, as the state is checked).
// A source provides, as free functions found by its type:
//   cpu_srcM8 / cpu_srcX8 (src, cpu): the accumulator or index width is 8;
//   cpu_srcByte (src, cpu, i): operand fetch of byte i (1-3), in order;
//   cpu_srcWord (src, cpu, intCheck): bytes 1 and 2, polled between if asked;
//   cpu_srcImm (src, cpu, low, byte): the immediate operand's addresses;
//   cpu_srcPc (src, cpu, i): pc once i operand bytes have been fetched.
// The one opcode table (cpu_opcodes.h) gives each opcode's mode.
#pragma once

#include <cstdint>

#include "cpu.h"
#include "cpu_opcodes.h"

namespace {

// ---------------------------------------------------------------------------
// The interpreter's operand source

struct CpuStream {};

CPU_OPS_SMALL uint8_t cpu_readOpcode(Cpu* cpu) {
  uint8_t val = cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  cpu->pc++;
  return val;
}

CPU_OPS_SMALL bool cpu_srcM8(const CpuStream&, const Cpu* cpu) { return cpu->mf; }
CPU_OPS_SMALL bool cpu_srcX8(const CpuStream&, const Cpu* cpu) { return cpu->xf; }
CPU_OPS_SMALL uint8_t cpu_srcByte(CpuStream&, Cpu* cpu, int) { return cpu_readOpcode(cpu); }

// (Always inlined: the interpreter's switch would otherwise call it.)
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
CPU_OPS_SMALL uint16_t
cpu_srcWord(CpuStream&, Cpu* cpu, bool intCheck) {
  uint8_t low = cpu_readOpcode(cpu);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(low | (cpu_readOpcode(cpu) << 8));
}

// The immediate operand is read by the operation at k:pc (and the next byte
// in 16-bit width); pc moves on over it.
CPU_OPS_SMALL uint32_t cpu_srcImm(CpuStream&, Cpu* cpu, uint32_t* low, bool byte) {
  *low = ((uint32_t)cpu->k << 16) | cpu->pc;
  uint32_t high = ((uint32_t)cpu->k << 16) | (uint16_t)(cpu->pc + 1);
  cpu->pc += byte ? 1 : 2;
  return high;
}

CPU_OPS_SMALL uint16_t cpu_srcPc(const CpuStream&, const Cpu* cpu, int) { return cpu->pc; }

// ---------------------------------------------------------------------------
// Addressing modes. Each stores the 24-bit address of the operand's low byte
// in *low and returns that of its high byte.

CPU_OPS_SMALL void cpu_dpIdle(Cpu* cpu) {
  if (cpu->dp & 0xff) cpu_idle(cpu);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrImm(Cpu* cpu, Src& src, uint32_t* low, bool xFlag) {
  return cpu_srcImm(src, cpu, low, xFlag ? cpu_srcX8(src, cpu) : cpu_srcM8(src, cpu));
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrDp(Cpu* cpu, Src& src, uint32_t* low) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  *low = (uint16_t)(cpu->dp + adr);
  return (uint16_t)(cpu->dp + adr + 1);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrDpIndexed(Cpu* cpu, Src& src, uint32_t* low, uint16_t index) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  cpu_idle(cpu);
  *low = (uint16_t)(cpu->dp + adr + index);
  return (uint16_t)(cpu->dp + adr + index + 1);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrDpx(Cpu* cpu, Src& src, uint32_t* low) {
  return cpu_adrDpIndexed(cpu, src, low, cpu->x);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrDpy(Cpu* cpu, Src& src, uint32_t* low) {
  return cpu_adrDpIndexed(cpu, src, low, cpu->y);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIdp(Cpu* cpu, Src& src, uint32_t* low) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  *low = ((uint32_t)cpu->db << 16) | pointer;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIdx(Cpu* cpu, Src& src, uint32_t* low) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  cpu_idle(cpu);
  uint16_t base = (uint16_t)(cpu->dp + adr + cpu->x);
  uint16_t pointer = cpu_readWord(cpu, base, (uint16_t)(base + 1), false);
  *low = ((uint32_t)cpu->db << 16) | pointer;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIdy(Cpu* cpu, Src& src, uint32_t* low, bool write) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  if (write || !cpu->xf || (((uint32_t)pointer + cpu->y) >> 8) != ((uint32_t)pointer >> 8)) {
    cpu_idle(cpu);
  }
  *low = (((uint32_t)cpu->db << 16) + pointer + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

// The 24-bit pointer of [dp] and [dp],Y.
template <class Src>
CPU_OPS_INLINE uint32_t cpu_longPointer(Cpu* cpu, Src& src) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_dpIdle(cpu);
  uint32_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  pointer |= (uint32_t)cpu_read(cpu, (uint16_t)(cpu->dp + adr + 2)) << 16;
  return pointer;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIdl(Cpu* cpu, Src& src, uint32_t* low) {
  *low = cpu_longPointer(cpu, src);
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIly(Cpu* cpu, Src& src, uint32_t* low) {
  *low = (cpu_longPointer(cpu, src) + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrSr(Cpu* cpu, Src& src, uint32_t* low) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_idle(cpu);
  *low = (uint16_t)(cpu->sp + adr);
  return (uint16_t)(cpu->sp + adr + 1);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrIsy(Cpu* cpu, Src& src, uint32_t* low) {
  uint8_t adr = cpu_srcByte(src, cpu, 1);
  cpu_idle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->sp + adr), (uint16_t)(cpu->sp + adr + 1), false);
  cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + pointer + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAbs(Cpu* cpu, Src& src, uint32_t* low) {
  uint16_t adr = cpu_srcWord(src, cpu, false);
  *low = ((uint32_t)cpu->db << 16) | adr;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAbIndexed(Cpu* cpu, Src& src, uint32_t* low, uint16_t index, bool write) {
  uint16_t adr = cpu_srcWord(src, cpu, false);
  if (write || !cpu->xf || (((uint32_t)adr + index) >> 8) != ((uint32_t)adr >> 8)) cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + adr + index) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAbx(Cpu* cpu, Src& src, uint32_t* low, bool write) {
  return cpu_adrAbIndexed(cpu, src, low, cpu->x, write);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAby(Cpu* cpu, Src& src, uint32_t* low, bool write) {
  return cpu_adrAbIndexed(cpu, src, low, cpu->y, write);
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_longOperand(Cpu* cpu, Src& src) {
  uint32_t adr = cpu_srcWord(src, cpu, false);
  return adr | (uint32_t)cpu_srcByte(src, cpu, 3) << 16;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAbl(Cpu* cpu, Src& src, uint32_t* low) {
  *low = cpu_longOperand(cpu, src);
  return (*low + 1) & 0xffffff;
}

template <class Src>
CPU_OPS_INLINE uint32_t cpu_adrAlx(Cpu* cpu, Src& src, uint32_t* low) {
  *low = (cpu_longOperand(cpu, src) + cpu->x) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

// The addressing mode of a memory operation, by the opcode table's mode;
// `write`: the indexed modes take their extra idle cycle always.
template <CpuMode MODE, bool WRITE, class Src>
CPU_OPS_INLINE uint32_t cpu_address(Cpu* cpu, Src& src, uint32_t* low) {
  if constexpr (MODE == cpu_modeImmM) return cpu_adrImm(cpu, src, low, false);
  else if constexpr (MODE == cpu_modeImmX) return cpu_adrImm(cpu, src, low, true);
  else if constexpr (MODE == cpu_modeDp) return cpu_adrDp(cpu, src, low);
  else if constexpr (MODE == cpu_modeDpx) return cpu_adrDpx(cpu, src, low);
  else if constexpr (MODE == cpu_modeDpy) return cpu_adrDpy(cpu, src, low);
  else if constexpr (MODE == cpu_modeIdp) return cpu_adrIdp(cpu, src, low);
  else if constexpr (MODE == cpu_modeIdx) return cpu_adrIdx(cpu, src, low);
  else if constexpr (MODE == cpu_modeIdy) return cpu_adrIdy(cpu, src, low, WRITE);
  else if constexpr (MODE == cpu_modeIdl) return cpu_adrIdl(cpu, src, low);
  else if constexpr (MODE == cpu_modeIly) return cpu_adrIly(cpu, src, low);
  else if constexpr (MODE == cpu_modeSr) return cpu_adrSr(cpu, src, low);
  else if constexpr (MODE == cpu_modeIsy) return cpu_adrIsy(cpu, src, low);
  else if constexpr (MODE == cpu_modeAbs) return cpu_adrAbs(cpu, src, low);
  else if constexpr (MODE == cpu_modeAbx) return cpu_adrAbx(cpu, src, low, WRITE);
  else if constexpr (MODE == cpu_modeAby) return cpu_adrAby(cpu, src, low, WRITE);
  else if constexpr (MODE == cpu_modeAbl) return cpu_adrAbl(cpu, src, low);
  else if constexpr (MODE == cpu_modeAlx) return cpu_adrAlx(cpu, src, low);
  else static_assert(MODE != MODE, "not a mode of a memory operation");
}

// The operation of a memory instruction (cpu_ops.h).
template <CpuInsn INSN>
CPU_OPS_INLINE void cpu_operate(Cpu* cpu, uint32_t low, uint32_t high) {
  if constexpr (INSN == cpu_insnOra) cpu_ora(cpu, low, high);
  else if constexpr (INSN == cpu_insnAnd) cpu_and(cpu, low, high);
  else if constexpr (INSN == cpu_insnEor) cpu_eor(cpu, low, high);
  else if constexpr (INSN == cpu_insnAdc) cpu_adc(cpu, low, high);
  else if constexpr (INSN == cpu_insnSbc) cpu_sbc(cpu, low, high);
  else if constexpr (INSN == cpu_insnCmp) cpu_cmp(cpu, low, high);
  else if constexpr (INSN == cpu_insnCpx) cpu_cpx(cpu, low, high);
  else if constexpr (INSN == cpu_insnCpy) cpu_cpy(cpu, low, high);
  else if constexpr (INSN == cpu_insnBit) cpu_bit(cpu, low, high);
  else if constexpr (INSN == cpu_insnLda) cpu_lda(cpu, low, high);
  else if constexpr (INSN == cpu_insnLdx) cpu_ldx(cpu, low, high);
  else if constexpr (INSN == cpu_insnLdy) cpu_ldy(cpu, low, high);
  else if constexpr (INSN == cpu_insnSta) cpu_sta(cpu, low, high);
  else if constexpr (INSN == cpu_insnStx) cpu_stx(cpu, low, high);
  else if constexpr (INSN == cpu_insnSty) cpu_sty(cpu, low, high);
  else if constexpr (INSN == cpu_insnStz) cpu_stz(cpu, low, high);
  else if constexpr (INSN == cpu_insnAsl) cpu_asl(cpu, low, high);
  else if constexpr (INSN == cpu_insnLsr) cpu_lsr(cpu, low, high);
  else if constexpr (INSN == cpu_insnRol) cpu_rol(cpu, low, high);
  else if constexpr (INSN == cpu_insnRor) cpu_ror(cpu, low, high);
  else if constexpr (INSN == cpu_insnInc) cpu_inc(cpu, low, high);
  else if constexpr (INSN == cpu_insnDec) cpu_dec(cpu, low, high);
  else if constexpr (INSN == cpu_insnTsb) cpu_tsb(cpu, low, high);
  else if constexpr (INSN == cpu_insnTrb) cpu_trb(cpu, low, high);
  else static_assert(INSN != INSN, "not a memory operation");
}

// ---------------------------------------------------------------------------
// Pieces of the instructions with their own sequences

// A conditional branch: not taken, poll and then the displacement read;
// taken, the read, poll, idle and the jump (no extra cycle across a page).
template <class Src>
CPU_OPS_INLINE void cpu_doBranch(Cpu* cpu, Src& src, bool check) {
  if (!check) {
    cpu_checkInt(cpu);
    cpu_srcByte(src, cpu, 1);
    return;
  }
  uint8_t disp = cpu_srcByte(src, cpu, 1);
  cpu_checkInt(cpu);
  cpu_idle(cpu);
  cpu->pc = (uint16_t)(cpu->pc + (int8_t)disp);
}

// The accumulator forms: the low bits of A at the width, the high byte kept
// in 8-bit width.
CPU_OPS_INLINE void cpu_setAccumulator(Cpu* cpu, uint16_t value, bool byte) {
  cpu->a = byte ? (uint16_t)((cpu->a & 0xff00) | (value & 0xff)) : value;
}

CPU_OPS_INLINE void cpu_transferToIndex(Cpu* cpu, uint16_t* dst, uint16_t value, bool byte) {
  *dst = byte ? (value & 0xff) : value;
  cpu_setZN(cpu, *dst, byte);
}

CPU_OPS_INLINE void cpu_transferToA(Cpu* cpu, uint16_t value, bool byte) {
  cpu_setAccumulator(cpu, value, byte);
  cpu_setZN(cpu, cpu->a, byte);
}

CPU_OPS_INLINE void cpu_pushReg(Cpu* cpu, uint16_t value, bool byte) {
  cpu_idle(cpu);
  if (byte) {
    cpu_checkInt(cpu);
    cpu_pushByte(cpu, (uint8_t)value);
  } else {
    cpu_pushWord(cpu, value, true);
  }
}

CPU_OPS_INLINE uint16_t cpu_pullReg(Cpu* cpu, bool byte) {
  cpu_idle(cpu);
  cpu_idle(cpu);
  uint16_t value;
  if (byte) {
    cpu_checkInt(cpu);
    value = cpu_pullByte(cpu);
  } else {
    value = cpu_pullWord(cpu, true);
  }
  cpu_setZN(cpu, value, byte);
  return value;
}

// BRK and COP: the program bank is pushed and the native vector taken in
// emulation mode too.
template <class Src>
CPU_OPS_INLINE void cpu_doSoftInterrupt(Cpu* cpu, Src& src, uint16_t vector) {
  cpu_srcByte(src, cpu, 1);
  cpu_pushByte(cpu, cpu->k);
  cpu_pushWord(cpu, cpu->pc, false);
  cpu_pushByte(cpu, cpu_packFlags(cpu));
  cpu->k = 0;
  cpu->i = true;
  cpu->d = false;
  cpu->pc = cpu_readWord(cpu, vector, vector + 1, true);
}

// One byte of MVN (`step` 1) or MVP (-1); until A runs out the instruction
// stays where it is and runs again at the next step.
template <class Src>
CPU_OPS_INLINE void cpu_blockMove(Cpu* cpu, Src& src, int step) {
  cpu->db = cpu_srcByte(src, cpu, 1);
  uint8_t source = cpu_srcByte(src, cpu, 2);
  uint8_t value = cpu_read(cpu, ((uint32_t)source << 16) | cpu->x);
  cpu_write(cpu, ((uint32_t)cpu->db << 16) | cpu->y, value);
  cpu->a--;
  cpu->x = (uint16_t)(cpu->x + step);
  cpu->y = (uint16_t)(cpu->y + step);
  if (cpu->a != 0xffff) cpu->pc -= 3;
  if (cpu->xf) {
    cpu->x &= 0xff;
    cpu->y &= 0xff;
  }
  cpu_idle(cpu);
  cpu_checkInt(cpu);
  cpu_idle(cpu);
}

// JMP (abs,X) and JSR (abs,X): the pointer in the program bank.
CPU_OPS_INLINE uint16_t cpu_indexedPointer(Cpu* cpu, uint16_t adr) {
  uint32_t bank = (uint32_t)cpu->k << 16;
  return cpu_readWord(cpu, bank | (uint16_t)(adr + cpu->x), bank | (uint16_t)(adr + cpu->x + 1), true);
}

// ---------------------------------------------------------------------------
// The instructions that change the flow or the M/X state

template <uint8_t OP, class Src>
CPU_OPS_INLINE void cpu_controlSequence(Cpu* cpu, Src& src) {
  if constexpr (OP == 0x10) cpu_doBranch(cpu, src, !cpu->n);  // BPL
  else if constexpr (OP == 0x30) cpu_doBranch(cpu, src, cpu->n);  // BMI
  else if constexpr (OP == 0x50) cpu_doBranch(cpu, src, !cpu->v);  // BVC
  else if constexpr (OP == 0x70) cpu_doBranch(cpu, src, cpu->v);  // BVS
  else if constexpr (OP == 0x90) cpu_doBranch(cpu, src, !cpu->c);  // BCC
  else if constexpr (OP == 0xb0) cpu_doBranch(cpu, src, cpu->c);  // BCS
  else if constexpr (OP == 0xd0) cpu_doBranch(cpu, src, !cpu->z);  // BNE
  else if constexpr (OP == 0xf0) cpu_doBranch(cpu, src, cpu->z);  // BEQ
  else if constexpr (OP == 0x80) cpu_doBranch(cpu, src, true);  // BRA
  else if constexpr (OP == 0x82) {  // BRL: relative to the end of the instruction
    uint16_t disp = cpu_srcWord(src, cpu, false);
    cpu->pc = (uint16_t)(cpu->pc + disp);
    cpu_checkInt(cpu);
    cpu_idle(cpu);
  } else if constexpr (OP == 0x4c) {  // JMP abs
    cpu->pc = cpu_srcWord(src, cpu, true);
  } else if constexpr (OP == 0x5c) {  // JML long
    uint16_t value = cpu_srcWord(src, cpu, false);
    cpu_checkInt(cpu);
    cpu->k = cpu_srcByte(src, cpu, 3);
    cpu->pc = value;
  } else if constexpr (OP == 0x6c) {  // JMP (abs)
    uint16_t adr = cpu_srcWord(src, cpu, false);
    cpu->pc = cpu_readWord(cpu, adr, (uint16_t)(adr + 1), true);
  } else if constexpr (OP == 0x7c) {  // JMP (abs,X)
    uint16_t adr = cpu_srcWord(src, cpu, false);
    cpu_idle(cpu);
    cpu->pc = cpu_indexedPointer(cpu, adr);
  } else if constexpr (OP == 0xdc) {  // JML [abs]
    uint16_t adr = cpu_srcWord(src, cpu, false);
    uint16_t target = cpu_readWord(cpu, adr, (uint16_t)(adr + 1), false);
    cpu_checkInt(cpu);
    cpu->k = cpu_read(cpu, (uint16_t)(adr + 2));
    cpu->pc = target;
  } else if constexpr (OP == 0x20) {  // JSR abs
    uint16_t value = cpu_srcWord(src, cpu, false);
    cpu_idle(cpu);
    cpu_pushWord(cpu, (uint16_t)(cpu->pc - 1), true);
    cpu->pc = value;
  } else if constexpr (OP == 0x22) {  // JSL long
    uint16_t value = cpu_srcWord(src, cpu, false);
    cpu_pushByte(cpu, cpu->k);
    cpu_idle(cpu);
    uint8_t bank = cpu_srcByte(src, cpu, 3);
    cpu_pushWord(cpu, (uint16_t)(cpu->pc - 1), true);
    cpu->pc = value;
    cpu->k = bank;
  } else if constexpr (OP == 0xfc) {  // JSR (abs,X): pushes the address of its own last byte
    uint8_t adrl = cpu_srcByte(src, cpu, 1);
    cpu_pushWord(cpu, cpu_srcPc(src, cpu, 1), false);
    uint16_t adr = (uint16_t)(adrl | (cpu_srcByte(src, cpu, 2) << 8));
    cpu_idle(cpu);
    cpu->pc = cpu_indexedPointer(cpu, adr);
  } else if constexpr (OP == 0x60) {  // RTS
    cpu_idle(cpu);
    cpu_idle(cpu);
    cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);
    cpu_checkInt(cpu);
    cpu_idle(cpu);
  } else if constexpr (OP == 0x6b) {  // RTL
    cpu_idle(cpu);
    cpu_idle(cpu);
    cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);
    cpu_checkInt(cpu);
    cpu->k = cpu_pullByte(cpu);
  } else if constexpr (OP == 0x40) {  // RTI: the bank is pulled in emulation mode too
    cpu_idle(cpu);
    cpu_idle(cpu);
    cpu_unpackFlags(cpu, cpu_pullByte(cpu));
    cpu->pc = cpu_pullWord(cpu, false);
    cpu_checkInt(cpu);
    cpu->k = cpu_pullByte(cpu);
  } else if constexpr (OP == 0x00) {  // BRK
    cpu_doSoftInterrupt(cpu, src, 0xffe6);
  } else if constexpr (OP == 0x02) {  // COP
    cpu_doSoftInterrupt(cpu, src, 0xffe4);
  } else if constexpr (OP == 0xc2 || OP == 0xe2) {  // REP, SEP
    uint8_t value = cpu_srcByte(src, cpu, 1);
    cpu_checkInt(cpu);
    uint8_t flags = cpu_packFlags(cpu);
    cpu_unpackFlags(cpu, (uint8_t)(OP == 0xc2 ? flags & ~value : flags | value));
    cpu_idle(cpu);
  } else if constexpr (OP == 0x28) {  // PLP
    cpu_idle(cpu);
    cpu_idle(cpu);
    cpu_checkInt(cpu);
    cpu_unpackFlags(cpu, cpu_pullByte(cpu));
  } else if constexpr (OP == 0xfb) {  // XCE
    cpu_adrImp(cpu);
    bool carry = cpu->c;
    cpu->c = cpu->e;
    cpu->e = carry;
    cpu_unpackFlags(cpu, cpu_packFlags(cpu));
  } else if constexpr (OP == 0xcb || OP == 0xdb) {  // WAI, STP
    if (OP == 0xcb) cpu->waiting = true;
    else cpu->stopped = true;
    cpu_idle(cpu);
    cpu_idle(cpu);
  } else if constexpr (OP == 0x54) {  // MVN
    cpu_blockMove(cpu, src, 1);
  } else if constexpr (OP == 0x44) {  // MVP
    cpu_blockMove(cpu, src, -1);
  } else {
    static_assert(OP != OP, "an instruction that goes on at the next one");
  }
}

// ---------------------------------------------------------------------------
// The stack instructions

template <uint8_t OP, class Src>
CPU_OPS_INLINE void cpu_stackSequence(Cpu* cpu, Src& src, bool m8, bool x8) {
  if constexpr (OP == 0x08) {  // PHP
    cpu_idle(cpu);
    cpu_checkInt(cpu);
    cpu_pushByte(cpu, cpu_packFlags(cpu));
  } else if constexpr (OP == 0x48) {  // PHA
    cpu_pushReg(cpu, cpu->a, m8);
  } else if constexpr (OP == 0xda || OP == 0x5a) {  // PHX, PHY
    cpu_pushReg(cpu, OP == 0xda ? cpu->x : cpu->y, x8);
  } else if constexpr (OP == 0x68) {  // PLA
    cpu_setAccumulator(cpu, cpu_pullReg(cpu, m8), m8);
  } else if constexpr (OP == 0xfa) {  // PLX
    cpu->x = cpu_pullReg(cpu, x8);
  } else if constexpr (OP == 0x7a) {  // PLY
    cpu->y = cpu_pullReg(cpu, x8);
  } else if constexpr (OP == 0x8b || OP == 0x4b) {  // PHB, PHK
    cpu_idle(cpu);
    cpu_checkInt(cpu);
    cpu_pushByte(cpu, OP == 0x8b ? cpu->db : cpu->k);
  } else if constexpr (OP == 0xab) {  // PLB
    cpu->db = (uint8_t)cpu_pullReg(cpu, true);
  } else if constexpr (OP == 0x0b) {  // PHD
    cpu_idle(cpu);
    cpu_pushWord(cpu, cpu->dp, true);
  } else if constexpr (OP == 0x2b) {  // PLD
    cpu->dp = cpu_pullReg(cpu, false);
  } else if constexpr (OP == 0xf4) {  // PEA
    cpu_pushWord(cpu, cpu_srcWord(src, cpu, false), true);
  } else if constexpr (OP == 0xd4) {  // PEI
    uint32_t low;
    uint32_t high = cpu_adrDp(cpu, src, &low);
    cpu_pushWord(cpu, cpu_readWord(cpu, low, high, false), true);
  } else if constexpr (OP == 0x62) {  // PER
    uint16_t value = cpu_srcWord(src, cpu, false);
    cpu_idle(cpu);
    cpu_pushWord(cpu, (uint16_t)(cpu->pc + value), true);
  } else {
    static_assert(OP != OP, "not an instruction of its own sequence");
  }
}

// The accumulator forms' results.
template <CpuInsn INSN>
CPU_OPS_INLINE uint16_t cpu_accumulatorValue(Cpu* cpu, bool byte) {
  if constexpr (INSN == cpu_insnAsl) return cpu_aslValue(cpu, cpu->a, byte);
  else if constexpr (INSN == cpu_insnRol) return cpu_rolValue(cpu, cpu->a, byte);
  else if constexpr (INSN == cpu_insnLsr) return cpu_lsrValue(cpu, cpu->a, byte);
  else if constexpr (INSN == cpu_insnRor) return cpu_rorValue(cpu, cpu->a, byte);
  else if constexpr (INSN == cpu_insnInc) return cpu_incValue(cpu, cpu->a, byte);
  else if constexpr (INSN == cpu_insnDec) return cpu_decValue(cpu, cpu->a, byte);
  else static_assert(INSN != INSN, "not an accumulator form");
}

// ---------------------------------------------------------------------------
// The instructions with their own sequences that go on at the next one

template <uint8_t OP, class Src>
CPU_OPS_INLINE void cpu_ownSequence(Cpu* cpu, Src& src) {
  const bool m8 = cpu_srcM8(src, cpu), x8 = cpu_srcX8(src, cpu);
  if constexpr (cpu_opcodes[OP].mode == cpu_modeAcc) {  // ASL/ROL/LSR/ROR/INC/DEC A
    cpu_adrImp(cpu);
    cpu_setAccumulator(cpu, cpu_accumulatorValue<cpu_opcodes[OP].insn>(cpu, m8), m8);
  } else if constexpr (OP == 0x18 || OP == 0x38) {  // CLC, SEC
    cpu_adrImp(cpu);
    cpu->c = OP == 0x38;
  } else if constexpr (OP == 0x58 || OP == 0x78) {  // CLI, SEI
    cpu_adrImp(cpu);
    cpu->i = OP == 0x78;
  } else if constexpr (OP == 0xb8) {  // CLV
    cpu_adrImp(cpu);
    cpu->v = false;
  } else if constexpr (OP == 0xd8 || OP == 0xf8) {  // CLD, SED
    cpu_adrImp(cpu);
    cpu->d = OP == 0xf8;
  } else if constexpr (OP == 0xea) {  // NOP
    cpu_adrImp(cpu);
  } else if constexpr (OP == 0x1b || OP == 0x9a) {  // TCS, TXS: all 16 bits, flags kept
    cpu_adrImp(cpu);
    cpu->sp = OP == 0x1b ? cpu->a : cpu->x;
  } else if constexpr (OP == 0x3b || OP == 0x7b) {  // TSC, TDC
    cpu_adrImp(cpu);
    cpu->a = OP == 0x3b ? cpu->sp : cpu->dp;
    cpu_setZN(cpu, cpu->a, false);
  } else if constexpr (OP == 0x5b) {  // TCD
    cpu_adrImp(cpu);
    cpu->dp = cpu->a;
    cpu_setZN(cpu, cpu->dp, false);
  } else if constexpr (OP == 0xaa || OP == 0xa8 || OP == 0x9b || OP == 0xbb || OP == 0xba) {
    // TAX, TAY, TXY, TYX, TSX
    cpu_adrImp(cpu);
    uint16_t* dst = OP == 0xa8 || OP == 0x9b ? &cpu->y : &cpu->x;
    uint16_t value = OP == 0xaa || OP == 0xa8 ? cpu->a : OP == 0x9b ? cpu->x : OP == 0xbb ? cpu->y : cpu->sp;
    cpu_transferToIndex(cpu, dst, value, x8);
  } else if constexpr (OP == 0x8a || OP == 0x98) {  // TXA, TYA
    cpu_adrImp(cpu);
    cpu_transferToA(cpu, OP == 0x8a ? cpu->x : cpu->y, m8);
  } else if constexpr (OP == 0xe8 || OP == 0xc8 || OP == 0xca || OP == 0x88) {
    // INX, INY, DEX, DEY
    cpu_adrImp(cpu);
    uint16_t* reg = OP == 0xe8 || OP == 0xca ? &cpu->x : &cpu->y;
    cpu_transferToIndex(cpu, reg, (uint16_t)(*reg + (OP == 0xe8 || OP == 0xc8 ? 1 : -1)), x8);
  } else if constexpr (OP == 0xeb) {  // XBA
    cpu->a = (uint16_t)((cpu->a >> 8) | (cpu->a << 8));
    cpu_setZN(cpu, cpu->a, true);
    cpu_idle(cpu);
    cpu_checkInt(cpu);
    cpu_idle(cpu);
  } else if constexpr (OP == 0x89) {  // BIT immediate: only Z changes
    uint16_t value;
    if (m8) {
      cpu_checkInt(cpu);
      value = cpu_srcByte(src, cpu, 1);
    } else {
      value = cpu_srcWord(src, cpu, true);
    }
    cpu->z = (value & cpu->a & (m8 ? 0xff : 0xffff)) == 0;
  } else if constexpr (OP == 0x42) {  // WDM: a two-byte no-op
    cpu_checkInt(cpu);
    cpu_srcByte(src, cpu, 1);
  } else {
    cpu_stackSequence<OP>(cpu, src, m8, x8);
  }
}

// ---------------------------------------------------------------------------
// One instruction, after its opcode fetch

template <uint8_t OP, class Src>
CPU_OPS_INLINE void cpu_exec(Cpu* cpu, Src& src) {
  if constexpr (cpu_isMemoryOp(OP)) {
    uint32_t low;
    const uint32_t high = cpu_address<cpu_opcodes[OP].mode, cpu_writesAlways(OP)>(cpu, src, &low);
    cpu_operate<cpu_opcodes[OP].insn>(cpu, low, high);
  } else if constexpr (cpu_opcodes[OP].flow != cpu_flowNext) {
    cpu_controlSequence<OP>(cpu, src);
  } else {
    cpu_ownSequence<OP>(cpu, src);
  }
}

}  // namespace
