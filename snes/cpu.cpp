// The 65816 interpreter.
//
// Every bus cycle of an instruction goes through the owner's callbacks in the
// order the chip performs it, so the owner can charge each cycle its access
// time. The interrupt line is sampled at one fixed point in each instruction
// (as a rule just before its last bus cycle); an interrupt found there is
// entered at the following step.
//
// A few details intentionally differ from the real chip in emulation mode, and
// must stay as they are because generated native code reproduces them:
// interrupts, BRK and COP always push the program bank and use the native
// vectors, RTI always pulls the bank, TCS/TXS copy all 16 bits, direct-page
// indexing never wraps within a page, every stack access wraps in page 1, and
// branches take no extra cycle for crossing a page.
//
// The bus primitives, the flag packing, the stack and word accesses, the
// implied-mode cycle and the operations come from cpu_ops.h, which the
// generated-code library includes as well, so both paths put the same
// accesses on the bus in the same order and compute the same results. The
// addressing modes, the interrupt entry and the opcode table are the
// interpreter's own.
#include "cpu.h"

#include <cstdlib>

#include "cpu_ops.h"

CpuExecHook cpu_execHook = nullptr;

uint8_t cpu_getFlags(Cpu* cpu) { return cpu_packFlags(cpu); }

void cpu_setFlags(Cpu* cpu, uint8_t val) { cpu_unpackFlags(cpu, val); }

// ---------------------------------------------------------------------------
// Bus steps of the interpreter's own

static inline void cpu_idleWait(Cpu* cpu) { cpu->idle(cpu->mem, true); }

static inline uint8_t cpu_readOpcode(Cpu* cpu) {
  uint8_t val = cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  cpu->pc++;
  return val;
}

__attribute__((always_inline)) static inline uint16_t cpu_readOpcodeWord(Cpu* cpu, bool intCheck) {
  uint8_t low = cpu_readOpcode(cpu);
  if (intCheck) cpu_checkInt(cpu);
  return (uint16_t)(low | (cpu_readOpcode(cpu) << 8));
}

static inline void cpu_doBranch(Cpu* cpu, bool check) {
  if (!check) {
    cpu_checkInt(cpu);
    cpu_readOpcode(cpu);
    return;
  }
  uint8_t disp = cpu_readOpcode(cpu);
  cpu_checkInt(cpu);
  cpu_idle(cpu);
  cpu->pc = (uint16_t)(cpu->pc + (int8_t)disp);
}

// ---------------------------------------------------------------------------
// Interrupt entry

static void cpu_doInterrupt(Cpu* cpu) {
  cpu_idle(cpu);
  cpu_pushByte(cpu, cpu->k);
  cpu_pushWord(cpu, cpu->pc, false);
  cpu_pushByte(cpu, cpu_getFlags(cpu));
  cpu->i = true;
  cpu->d = false;
  cpu->k = 0;
  cpu->intWanted = false;
  if (cpu->nmiWanted) {
    cpu->nmiWanted = false;
    cpu->pc = cpu_readWord(cpu, 0xffea, 0xffeb, false);
  } else {
    cpu->pc = cpu_readWord(cpu, 0xffee, 0xffef, false);
  }
}

// ---------------------------------------------------------------------------
// Addressing modes. Each stores the 24-bit address of the operand's low byte
// in *low and returns that of its high byte.

static inline uint32_t cpu_adrImm(Cpu* cpu, uint32_t* low, bool xFlag) {
  bool byte = xFlag ? cpu->xf : cpu->mf;
  *low = ((uint32_t)cpu->k << 16) | cpu->pc;
  uint32_t high = ((uint32_t)cpu->k << 16) | (uint16_t)(cpu->pc + 1);
  cpu->pc += byte ? 1 : 2;
  return high;
}

static inline void cpu_dpIdle(Cpu* cpu) {
  if (cpu->dp & 0xff) cpu_idle(cpu);
}

static inline uint32_t cpu_adrDp(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  *low = (uint16_t)(cpu->dp + adr);
  return (uint16_t)(cpu->dp + adr + 1);
}

static inline uint32_t cpu_adrDpx(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  cpu_idle(cpu);
  *low = (uint16_t)(cpu->dp + adr + cpu->x);
  return (uint16_t)(cpu->dp + adr + cpu->x + 1);
}

static inline uint32_t cpu_adrDpy(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  cpu_idle(cpu);
  *low = (uint16_t)(cpu->dp + adr + cpu->y);
  return (uint16_t)(cpu->dp + adr + cpu->y + 1);
}

static inline uint32_t cpu_adrIdp(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  *low = ((uint32_t)cpu->db << 16) | pointer;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrIdx(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  cpu_idle(cpu);
  uint16_t base = (uint16_t)(cpu->dp + adr + cpu->x);
  uint16_t pointer = cpu_readWord(cpu, base, (uint16_t)(base + 1), false);
  *low = ((uint32_t)cpu->db << 16) | pointer;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrIdy(Cpu* cpu, uint32_t* low, bool write) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  if (write || !cpu->xf || (((uint32_t)pointer + cpu->y) >> 8) != ((uint32_t)pointer >> 8)) {
    cpu_idle(cpu);
  }
  *low = (((uint32_t)cpu->db << 16) + pointer + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrIdl(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  uint32_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  pointer |= (uint32_t)cpu_read(cpu, (uint16_t)(cpu->dp + adr + 2)) << 16;
  *low = pointer;
  return (pointer + 1) & 0xffffff;
}

static inline uint32_t cpu_adrIly(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_dpIdle(cpu);
  uint32_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->dp + adr), (uint16_t)(cpu->dp + adr + 1), false);
  pointer |= (uint32_t)cpu_read(cpu, (uint16_t)(cpu->dp + adr + 2)) << 16;
  *low = (pointer + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrSr(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_idle(cpu);
  *low = (uint16_t)(cpu->sp + adr);
  return (uint16_t)(cpu->sp + adr + 1);
}

static inline uint32_t cpu_adrIsy(Cpu* cpu, uint32_t* low) {
  uint8_t adr = cpu_readOpcode(cpu);
  cpu_idle(cpu);
  uint16_t pointer = cpu_readWord(cpu, (uint16_t)(cpu->sp + adr), (uint16_t)(cpu->sp + adr + 1), false);
  cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + pointer + cpu->y) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrAbs(Cpu* cpu, uint32_t* low) {
  uint16_t adr = cpu_readOpcodeWord(cpu, false);
  *low = ((uint32_t)cpu->db << 16) | adr;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrAbIndexed(Cpu* cpu, uint32_t* low, uint16_t index, bool write) {
  uint16_t adr = cpu_readOpcodeWord(cpu, false);
  if (write || !cpu->xf || (((uint32_t)adr + index) >> 8) != ((uint32_t)adr >> 8)) cpu_idle(cpu);
  *low = (((uint32_t)cpu->db << 16) + adr + index) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

static inline uint32_t cpu_adrAbx(Cpu* cpu, uint32_t* low, bool write) {
  return cpu_adrAbIndexed(cpu, low, cpu->x, write);
}

static inline uint32_t cpu_adrAby(Cpu* cpu, uint32_t* low, bool write) {
  return cpu_adrAbIndexed(cpu, low, cpu->y, write);
}

static inline uint32_t cpu_adrAbl(Cpu* cpu, uint32_t* low) {
  uint32_t adr = cpu_readOpcodeWord(cpu, false);
  adr |= (uint32_t)cpu_readOpcode(cpu) << 16;
  *low = adr;
  return (adr + 1) & 0xffffff;
}

static inline uint32_t cpu_adrAlx(Cpu* cpu, uint32_t* low) {
  uint32_t adr = cpu_readOpcodeWord(cpu, false);
  adr |= (uint32_t)cpu_readOpcode(cpu) << 16;
  *low = (adr + cpu->x) & 0xffffff;
  return (*low + 1) & 0xffffff;
}

// The accumulator forms: the low `mf`-width bits of A, the high byte kept in
// 8-bit width.
static inline void cpu_setAccumulator(Cpu* cpu, uint16_t value) {
  cpu->a = cpu->mf ? (uint16_t)((cpu->a & 0xff00) | (value & 0xff)) : value;
}


// ---------------------------------------------------------------------------
// Reset

static void cpu_doReset(Cpu* cpu) {
  cpu->resetWanted = false;
  cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  cpu_idle(cpu);
  // The reset sequence runs three stack cycles as reads, without writing.
  for (int i = 0; i < 3; i++) {
    cpu_read(cpu, 0x100 | (cpu->sp & 0xff));
    cpu->sp--;
  }
  cpu->sp = (uint16_t)(0x100 | (cpu->sp & 0xff));
  cpu->e = true;
  cpu_setFlags(cpu, (uint8_t)((cpu_getFlags(cpu) | 0x04) & ~0x08));
  cpu->k = 0;
  cpu->pc = cpu_readWord(cpu, 0xfffc, 0xfffd, false);
}

// ---------------------------------------------------------------------------
// Instructions with their own sequences

static void cpu_transferToIndex(Cpu* cpu, uint16_t* dst, uint16_t value) {
  *dst = cpu->xf ? (value & 0xff) : value;
  cpu_setZN(cpu, *dst, cpu->xf);
}

static void cpu_transferToA(Cpu* cpu, uint16_t value) {
  if (cpu->mf) {
    cpu->a = (uint16_t)((cpu->a & 0xff00) | (value & 0xff));
  } else {
    cpu->a = value;
  }
  cpu_setZN(cpu, cpu->a, cpu->mf);
}

static void cpu_pushReg(Cpu* cpu, uint16_t value, bool byte) {
  cpu_idle(cpu);
  if (byte) {
    cpu_checkInt(cpu);
    cpu_pushByte(cpu, (uint8_t)value);
  } else {
    cpu_pushWord(cpu, value, true);
  }
}

static uint16_t cpu_pullReg(Cpu* cpu, bool byte) {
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

static void cpu_doSoftInterrupt(Cpu* cpu, uint16_t vector) {
  cpu_readOpcode(cpu);
  cpu_pushByte(cpu, cpu->k);
  cpu_pushWord(cpu, cpu->pc, false);
  cpu_pushByte(cpu, cpu_getFlags(cpu));
  cpu->k = 0;
  cpu->i = true;
  cpu->d = false;
  cpu->pc = cpu_readWord(cpu, vector, vector + 1, true);
}

static void cpu_blockMove(Cpu* cpu, int step) {
  cpu->db = cpu_readOpcode(cpu);
  uint8_t source = cpu_readOpcode(cpu);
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

// ---------------------------------------------------------------------------
// The opcode table

#define OP_MODE(mode, op) \
  { uint32_t low; uint32_t high = mode(cpu, &low); op(cpu, low, high); }
#define OP_MODEW(mode, write, op) \
  { uint32_t low; uint32_t high = mode(cpu, &low, write); op(cpu, low, high); }
#define OP_IMM(xFlag, op) \
  { uint32_t low; uint32_t high = cpu_adrImm(cpu, &low, xFlag); op(cpu, low, high); }
#define OP_ACC(value) \
  { cpu_adrImp(cpu); cpu_setAccumulator(cpu, value(cpu, cpu->a, cpu->mf)); }

// The eight accumulator operations share their fifteen addressing modes.
#define ACC_GROUP(base, op, writeIdx)                                       \
  case base + 0x01: OP_MODE(cpu_adrIdx, op) break;                          \
  case base + 0x03: OP_MODE(cpu_adrSr, op) break;                           \
  case base + 0x05: OP_MODE(cpu_adrDp, op) break;                           \
  case base + 0x07: OP_MODE(cpu_adrIdl, op) break;                          \
  case base + 0x0d: OP_MODE(cpu_adrAbs, op) break;                          \
  case base + 0x0f: OP_MODE(cpu_adrAbl, op) break;                          \
  case base + 0x11: OP_MODEW(cpu_adrIdy, writeIdx, op) break;               \
  case base + 0x12: OP_MODE(cpu_adrIdp, op) break;                          \
  case base + 0x13: OP_MODE(cpu_adrIsy, op) break;                          \
  case base + 0x15: OP_MODE(cpu_adrDpx, op) break;                          \
  case base + 0x17: OP_MODE(cpu_adrIly, op) break;                          \
  case base + 0x19: OP_MODEW(cpu_adrAby, writeIdx, op) break;               \
  case base + 0x1d: OP_MODEW(cpu_adrAbx, writeIdx, op) break;               \
  case base + 0x1f: OP_MODE(cpu_adrAlx, op) break;

static void cpu_doOpcode(Cpu* cpu, uint8_t opcode) {
  switch (opcode) {
    ACC_GROUP(0x00, cpu_ora, false)
    ACC_GROUP(0x20, cpu_and, false)
    ACC_GROUP(0x40, cpu_eor, false)
    ACC_GROUP(0x60, cpu_adc, false)
    ACC_GROUP(0x80, cpu_sta, true)
    ACC_GROUP(0xa0, cpu_lda, false)
    ACC_GROUP(0xc0, cpu_cmp, false)
    ACC_GROUP(0xe0, cpu_sbc, false)

    // Immediate accumulator operations.
    case 0x09: OP_IMM(false, cpu_ora) break;
    case 0x29: OP_IMM(false, cpu_and) break;
    case 0x49: OP_IMM(false, cpu_eor) break;
    case 0x69: OP_IMM(false, cpu_adc) break;
    case 0xa9: OP_IMM(false, cpu_lda) break;
    case 0xc9: OP_IMM(false, cpu_cmp) break;
    case 0xe9: OP_IMM(false, cpu_sbc) break;

    // Index loads, stores and compares.
    case 0xa2: OP_IMM(true, cpu_ldx) break;
    case 0xa6: OP_MODE(cpu_adrDp, cpu_ldx) break;
    case 0xae: OP_MODE(cpu_adrAbs, cpu_ldx) break;
    case 0xb6: OP_MODE(cpu_adrDpy, cpu_ldx) break;
    case 0xbe: OP_MODEW(cpu_adrAby, false, cpu_ldx) break;
    case 0xa0: OP_IMM(true, cpu_ldy) break;
    case 0xa4: OP_MODE(cpu_adrDp, cpu_ldy) break;
    case 0xac: OP_MODE(cpu_adrAbs, cpu_ldy) break;
    case 0xb4: OP_MODE(cpu_adrDpx, cpu_ldy) break;
    case 0xbc: OP_MODEW(cpu_adrAbx, false, cpu_ldy) break;
    case 0x86: OP_MODE(cpu_adrDp, cpu_stx) break;
    case 0x8e: OP_MODE(cpu_adrAbs, cpu_stx) break;
    case 0x96: OP_MODE(cpu_adrDpy, cpu_stx) break;
    case 0x84: OP_MODE(cpu_adrDp, cpu_sty) break;
    case 0x8c: OP_MODE(cpu_adrAbs, cpu_sty) break;
    case 0x94: OP_MODE(cpu_adrDpx, cpu_sty) break;
    case 0x64: OP_MODE(cpu_adrDp, cpu_stz) break;
    case 0x9c: OP_MODE(cpu_adrAbs, cpu_stz) break;
    case 0x74: OP_MODE(cpu_adrDpx, cpu_stz) break;
    case 0x9e: OP_MODEW(cpu_adrAbx, true, cpu_stz) break;
    case 0xe0: OP_IMM(true, cpu_cpx) break;
    case 0xe4: OP_MODE(cpu_adrDp, cpu_cpx) break;
    case 0xec: OP_MODE(cpu_adrAbs, cpu_cpx) break;
    case 0xc0: OP_IMM(true, cpu_cpy) break;
    case 0xc4: OP_MODE(cpu_adrDp, cpu_cpy) break;
    case 0xcc: OP_MODE(cpu_adrAbs, cpu_cpy) break;

    // BIT.
    case 0x24: OP_MODE(cpu_adrDp, cpu_bit) break;
    case 0x2c: OP_MODE(cpu_adrAbs, cpu_bit) break;
    case 0x34: OP_MODE(cpu_adrDpx, cpu_bit) break;
    case 0x3c: OP_MODEW(cpu_adrAbx, false, cpu_bit) break;
    case 0x89: {  // immediate: only Z changes
      uint16_t value;
      if (cpu->mf) {
        cpu_checkInt(cpu);
        value = cpu_readOpcode(cpu);
      } else {
        value = cpu_readOpcodeWord(cpu, true);
      }
      cpu->z = (value & cpu->a & (cpu->mf ? 0xff : 0xffff)) == 0;
      break;
    }

    // Read-modify-write.
    case 0x06: OP_MODE(cpu_adrDp, cpu_asl) break;
    case 0x0e: OP_MODE(cpu_adrAbs, cpu_asl) break;
    case 0x16: OP_MODE(cpu_adrDpx, cpu_asl) break;
    case 0x1e: OP_MODEW(cpu_adrAbx, true, cpu_asl) break;
    case 0x0a: OP_ACC(cpu_aslValue) break;
    case 0x26: OP_MODE(cpu_adrDp, cpu_rol) break;
    case 0x2e: OP_MODE(cpu_adrAbs, cpu_rol) break;
    case 0x36: OP_MODE(cpu_adrDpx, cpu_rol) break;
    case 0x3e: OP_MODEW(cpu_adrAbx, true, cpu_rol) break;
    case 0x2a: OP_ACC(cpu_rolValue) break;
    case 0x46: OP_MODE(cpu_adrDp, cpu_lsr) break;
    case 0x4e: OP_MODE(cpu_adrAbs, cpu_lsr) break;
    case 0x56: OP_MODE(cpu_adrDpx, cpu_lsr) break;
    case 0x5e: OP_MODEW(cpu_adrAbx, true, cpu_lsr) break;
    case 0x4a: OP_ACC(cpu_lsrValue) break;
    case 0x66: OP_MODE(cpu_adrDp, cpu_ror) break;
    case 0x6e: OP_MODE(cpu_adrAbs, cpu_ror) break;
    case 0x76: OP_MODE(cpu_adrDpx, cpu_ror) break;
    case 0x7e: OP_MODEW(cpu_adrAbx, true, cpu_ror) break;
    case 0x6a: OP_ACC(cpu_rorValue) break;
    case 0xc6: OP_MODE(cpu_adrDp, cpu_dec) break;
    case 0xce: OP_MODE(cpu_adrAbs, cpu_dec) break;
    case 0xd6: OP_MODE(cpu_adrDpx, cpu_dec) break;
    case 0xde: OP_MODEW(cpu_adrAbx, true, cpu_dec) break;
    case 0x3a: OP_ACC(cpu_decValue) break;
    case 0xe6: OP_MODE(cpu_adrDp, cpu_inc) break;
    case 0xee: OP_MODE(cpu_adrAbs, cpu_inc) break;
    case 0xf6: OP_MODE(cpu_adrDpx, cpu_inc) break;
    case 0xfe: OP_MODEW(cpu_adrAbx, true, cpu_inc) break;
    case 0x1a: OP_ACC(cpu_incValue) break;
    case 0x04: OP_MODE(cpu_adrDp, cpu_tsb) break;
    case 0x0c: OP_MODE(cpu_adrAbs, cpu_tsb) break;
    case 0x14: OP_MODE(cpu_adrDp, cpu_trb) break;
    case 0x1c: OP_MODE(cpu_adrAbs, cpu_trb) break;

    // Branches.
    case 0x10: cpu_doBranch(cpu, !cpu->n); break;
    case 0x30: cpu_doBranch(cpu, cpu->n); break;
    case 0x50: cpu_doBranch(cpu, !cpu->v); break;
    case 0x70: cpu_doBranch(cpu, cpu->v); break;
    case 0x90: cpu_doBranch(cpu, !cpu->c); break;
    case 0xb0: cpu_doBranch(cpu, cpu->c); break;
    case 0xd0: cpu_doBranch(cpu, !cpu->z); break;
    case 0xf0: cpu_doBranch(cpu, cpu->z); break;
    case 0x80: cpu_doBranch(cpu, true); break;

    // Flags.
    case 0x18: cpu_adrImp(cpu); cpu->c = false; break;
    case 0x38: cpu_adrImp(cpu); cpu->c = true; break;
    case 0x58: cpu_adrImp(cpu); cpu->i = false; break;
    case 0x78: cpu_adrImp(cpu); cpu->i = true; break;
    case 0xb8: cpu_adrImp(cpu); cpu->v = false; break;
    case 0xd8: cpu_adrImp(cpu); cpu->d = false; break;
    case 0xf8: cpu_adrImp(cpu); cpu->d = true; break;
    case 0xea: cpu_adrImp(cpu); break;
    case 0xfb: {  // XCE
      cpu_adrImp(cpu);
      bool carry = cpu->c;
      cpu->c = cpu->e;
      cpu->e = carry;
      cpu_setFlags(cpu, cpu_getFlags(cpu));
      break;
    }

    // Transfers.
    case 0x1b: cpu_adrImp(cpu); cpu->sp = cpu->a; break;
    case 0x9a: cpu_adrImp(cpu); cpu->sp = cpu->x; break;
    case 0x3b: cpu_adrImp(cpu); cpu->a = cpu->sp; cpu_setZN(cpu, cpu->a, false); break;
    case 0x5b: cpu_adrImp(cpu); cpu->dp = cpu->a; cpu_setZN(cpu, cpu->dp, false); break;
    case 0x7b: cpu_adrImp(cpu); cpu->a = cpu->dp; cpu_setZN(cpu, cpu->a, false); break;
    case 0xaa: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->x, cpu->a); break;
    case 0xa8: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->y, cpu->a); break;
    case 0x9b: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->y, cpu->x); break;
    case 0xbb: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->x, cpu->y); break;
    case 0xba: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->x, cpu->sp); break;
    case 0x8a: cpu_adrImp(cpu); cpu_transferToA(cpu, cpu->x); break;
    case 0x98: cpu_adrImp(cpu); cpu_transferToA(cpu, cpu->y); break;

    // Index increments and decrements.
    case 0xe8: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->x, (uint16_t)(cpu->x + 1)); break;
    case 0xc8: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->y, (uint16_t)(cpu->y + 1)); break;
    case 0xca: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->x, (uint16_t)(cpu->x - 1)); break;
    case 0x88: cpu_adrImp(cpu); cpu_transferToIndex(cpu, &cpu->y, (uint16_t)(cpu->y - 1)); break;

    // Stack.
    case 0x08:  // PHP
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_pushByte(cpu, cpu_getFlags(cpu));
      break;
    case 0x28:  // PLP
      cpu_idle(cpu);
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_setFlags(cpu, cpu_pullByte(cpu));
      break;
    case 0x48: cpu_pushReg(cpu, cpu->a, cpu->mf); break;
    case 0xda: cpu_pushReg(cpu, cpu->x, cpu->xf); break;
    case 0x5a: cpu_pushReg(cpu, cpu->y, cpu->xf); break;
    case 0x68: {  // PLA
      uint16_t value = cpu_pullReg(cpu, cpu->mf);
      cpu->a = cpu->mf ? (uint16_t)((cpu->a & 0xff00) | value) : value;
      break;
    }
    case 0xfa: cpu->x = cpu_pullReg(cpu, cpu->xf); break;
    case 0x7a: cpu->y = cpu_pullReg(cpu, cpu->xf); break;
    case 0x8b:  // PHB
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_pushByte(cpu, cpu->db);
      break;
    case 0xab: cpu->db = (uint8_t)cpu_pullReg(cpu, true); break;
    case 0x0b:  // PHD
      cpu_idle(cpu);
      cpu_pushWord(cpu, cpu->dp, true);
      break;
    case 0x2b: cpu->dp = cpu_pullReg(cpu, false); break;
    case 0x4b:  // PHK
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_pushByte(cpu, cpu->k);
      break;
    case 0xf4: cpu_pushWord(cpu, cpu_readOpcodeWord(cpu, false), true); break;  // PEA
    case 0xd4: {  // PEI
      uint32_t low;
      uint32_t high = cpu_adrDp(cpu, &low);
      cpu_pushWord(cpu, cpu_readWord(cpu, low, high, false), true);
      break;
    }
    case 0x62: {  // PER
      uint16_t value = cpu_readOpcodeWord(cpu, false);
      cpu_idle(cpu);
      cpu_pushWord(cpu, (uint16_t)(cpu->pc + value), true);
      break;
    }

    // Jumps, calls and returns.
    case 0x4c: cpu->pc = cpu_readOpcodeWord(cpu, true); break;  // JMP abs
    case 0x5c: {  // JML long
      uint16_t value = cpu_readOpcodeWord(cpu, false);
      cpu_checkInt(cpu);
      cpu->k = cpu_readOpcode(cpu);
      cpu->pc = value;
      break;
    }
    case 0x6c: {  // JMP (abs)
      uint16_t adr = cpu_readOpcodeWord(cpu, false);
      cpu->pc = cpu_readWord(cpu, adr, (uint16_t)(adr + 1), true);
      break;
    }
    case 0x7c: {  // JMP (abs,X)
      uint16_t adr = cpu_readOpcodeWord(cpu, false);
      cpu_idle(cpu);
      uint32_t bank = (uint32_t)cpu->k << 16;
      cpu->pc = cpu_readWord(cpu, bank | (uint16_t)(adr + cpu->x),
                             bank | (uint16_t)(adr + cpu->x + 1), true);
      break;
    }
    case 0xdc: {  // JML [abs]
      uint16_t adr = cpu_readOpcodeWord(cpu, false);
      uint16_t target = cpu_readWord(cpu, adr, (uint16_t)(adr + 1), false);
      cpu_checkInt(cpu);
      cpu->k = cpu_read(cpu, (uint16_t)(adr + 2));
      cpu->pc = target;
      break;
    }
    case 0x20: {  // JSR abs
      uint16_t value = cpu_readOpcodeWord(cpu, false);
      cpu_idle(cpu);
      cpu_pushWord(cpu, (uint16_t)(cpu->pc - 1), true);
      cpu->pc = value;
      break;
    }
    case 0x22: {  // JSL long
      uint16_t value = cpu_readOpcodeWord(cpu, false);
      cpu_pushByte(cpu, cpu->k);
      cpu_idle(cpu);
      uint8_t bank = cpu_readOpcode(cpu);
      cpu_pushWord(cpu, (uint16_t)(cpu->pc - 1), true);
      cpu->pc = value;
      cpu->k = bank;
      break;
    }
    case 0xfc: {  // JSR (abs,X): pushes the address of its own last byte
      uint8_t adrl = cpu_readOpcode(cpu);
      cpu_pushWord(cpu, cpu->pc, false);
      uint16_t adr = (uint16_t)(adrl | (cpu_readOpcode(cpu) << 8));
      cpu_idle(cpu);
      uint32_t bank = (uint32_t)cpu->k << 16;
      cpu->pc = cpu_readWord(cpu, bank | (uint16_t)(adr + cpu->x),
                             bank | (uint16_t)(adr + cpu->x + 1), true);
      break;
    }
    case 0x60:  // RTS
      cpu_idle(cpu);
      cpu_idle(cpu);
      cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);
      cpu_checkInt(cpu);
      cpu_idle(cpu);
      break;
    case 0x6b:  // RTL
      cpu_idle(cpu);
      cpu_idle(cpu);
      cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);
      cpu_checkInt(cpu);
      cpu->k = cpu_pullByte(cpu);
      break;
    case 0x40:  // RTI: the bank is pulled in emulation mode too
      cpu_idle(cpu);
      cpu_idle(cpu);
      cpu_setFlags(cpu, cpu_pullByte(cpu));
      cpu->pc = cpu_pullWord(cpu, false);
      cpu_checkInt(cpu);
      cpu->k = cpu_pullByte(cpu);
      break;
    case 0x82: {  // BRL: relative to the end of the instruction
      uint16_t disp = cpu_readOpcodeWord(cpu, false);
      cpu->pc = (uint16_t)(cpu->pc + disp);
      cpu_checkInt(cpu);
      cpu_idle(cpu);
      break;
    }

    // Software interrupts, status, waits and block moves.
    case 0x00: cpu_doSoftInterrupt(cpu, 0xffe6); break;  // BRK
    case 0x02: cpu_doSoftInterrupt(cpu, 0xffe4); break;  // COP
    case 0xc2: {  // REP
      uint8_t value = cpu_readOpcode(cpu);
      cpu_checkInt(cpu);
      cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) & ~value));
      cpu_idle(cpu);
      break;
    }
    case 0xe2: {  // SEP
      uint8_t value = cpu_readOpcode(cpu);
      cpu_checkInt(cpu);
      cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) | value));
      cpu_idle(cpu);
      break;
    }
    case 0xeb:  // XBA
      cpu->a = (uint16_t)((cpu->a >> 8) | (cpu->a << 8));
      cpu_setZN(cpu, cpu->a, true);
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_idle(cpu);
      break;
    case 0xcb:  // WAI
      cpu->waiting = true;
      cpu_idle(cpu);
      cpu_idle(cpu);
      break;
    case 0xdb:  // STP
      cpu->stopped = true;
      cpu_idle(cpu);
      cpu_idle(cpu);
      break;
    case 0x42:  // WDM: a two-byte no-op
      cpu_checkInt(cpu);
      cpu_readOpcode(cpu);
      break;
    case 0x54: cpu_blockMove(cpu, 1); break;   // MVN
    case 0x44: cpu_blockMove(cpu, -1); break;  // MVP
  }
}

// ---------------------------------------------------------------------------
// Lifecycle and the step

Cpu* cpu_init(void* mem, CpuReadHandler read, CpuWriteHandler write, CpuIdleHandler idle) {
  Cpu* cpu = (Cpu*)calloc(1, sizeof(Cpu));
  cpu->mem = mem;
  cpu->read = read;
  cpu->write = write;
  cpu->idle = idle;
  return cpu;
}

void cpu_free(Cpu* cpu) { free(cpu); }

void cpu_reset(Cpu* cpu, bool hard) {
  if (hard) {
    cpu->a = 0;
    cpu->x = 0;
    cpu->y = 0;
    cpu->sp = 0;
    cpu->pc = 0;
    cpu->dp = 0;
    cpu->k = 0;
    cpu->db = 0;
    cpu->c = false;
    cpu->z = false;
    cpu->v = false;
    cpu->n = false;
    cpu->i = false;
    cpu->d = false;
    cpu->xf = false;
    cpu->mf = false;
    cpu->e = false;
    cpu->irqWanted = false;
  }
  cpu->waiting = false;
  cpu->stopped = false;
  cpu->nmiWanted = false;
  cpu->intWanted = false;
  cpu->resetWanted = true;
}

void cpu_runOpcode(Cpu* cpu) {
  if (cpu->resetWanted) {
    cpu_doReset(cpu);
    return;
  }
  if (cpu->stopped) {
    cpu_idleWait(cpu);
    return;
  }
  if (cpu->waiting) {
    // Any asserted interrupt line ends WAI, also an IRQ masked by I.
    if (cpu->irqWanted || cpu->nmiWanted) {
      cpu->waiting = false;
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_idle(cpu);
    } else {
      cpu_idleWait(cpu);
    }
    return;
  }
  if (cpu->intWanted) {
    cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
    cpu_doInterrupt(cpu);
    return;
  }
  CpuExecHook hook = cpu_execHook;
  if (hook && hook(cpu)) return;
  cpu_doOpcode(cpu, cpu_readOpcode(cpu));
}

void cpu_nmi(Cpu* cpu) { cpu->nmiWanted = true; }

void cpu_setIrq(Cpu* cpu, bool state) { cpu->irqWanted = state; }

void cpu_handleState(Cpu* cpu, StateHandler* sh) {
  sh_handleBools(sh, &cpu->c, &cpu->z, &cpu->v, &cpu->n, &cpu->i, &cpu->d, &cpu->xf, &cpu->mf,
                 &cpu->e, &cpu->waiting, &cpu->stopped, &cpu->irqWanted, &cpu->nmiWanted,
                 &cpu->intWanted, &cpu->resetWanted, nullptr);
  sh_handleBytes(sh, &cpu->k, &cpu->db, nullptr);
  sh_handleWords(sh, &cpu->a, &cpu->x, &cpu->y, &cpu->sp, &cpu->pc, &cpu->dp, nullptr);
}
