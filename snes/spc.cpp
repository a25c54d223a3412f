// The SPC700 interpreter: bus primitives, the step with its reset sequence,
// the addressing modes, the operations they feed and the 256-opcode table.
//
// Every read, write and idle below is one callback call and one sound cycle;
// the order of the calls is part of the behaviour (the owner's timers, ports
// and S-DSP see them in that order), so each instruction lists its calls
// exactly as the hardware makes them, dummy reads included.
#include "spc.h"

#include <cstdlib>

#include "apu.h"
#include "snes.h"

// ---------------------------------------------------------------------------
// The two ways to the bus: the owner's callbacks, or, on the APU with its
// quiet cycles on, the APU's own bus functions called here directly (the
// very functions its callbacks are), so that a quiet cycle costs no call.

struct SpcCallbackBus {
  static uint8_t read(Spc* spc, uint16_t adr) { return spc->read(spc->mem, adr); }
  static void write(Spc* spc, uint16_t adr, uint8_t val) { spc->write(spc->mem, adr, val); }
  static void idle(Spc* spc, bool waiting) { spc->idle(spc->mem, waiting); }
};

struct SpcApuBus {
  static uint8_t read(Spc* spc, uint16_t adr) { return apu_busRead((Apu*)spc->mem, adr); }
  static void write(Spc* spc, uint16_t adr, uint8_t val) { apu_busWrite((Apu*)spc->mem, adr, val); }
  static void idle(Spc* spc, bool waiting) { apu_busIdle((Apu*)spc->mem, waiting); }
};

// The APU's bus with every access noted, for the wait loops.
struct SpcWatchBus {
  static uint8_t read(Spc* spc, uint16_t adr) { return apu_watchRead((Apu*)spc->mem, adr); }
  static void write(Spc* spc, uint16_t adr, uint8_t val) { apu_watchWrite((Apu*)spc->mem, adr, val); }
  static void idle(Spc* spc, bool waiting) { apu_busIdle((Apu*)spc->mem, waiting); }
};

// Whether the interpreter takes the APU's bus directly; with every sound
// cycle taken in full (the reference form) it goes through the callbacks.
static inline bool spc_apuBus(const Spc* spc) { return spc->onApu && !((const Apu*)spc->mem)->reference->soundCycles; }

// The interpreter, once for each way to the bus.
template <class Bus>
struct SpcExec {
// ---------------------------------------------------------------------------
// Bus primitives

static inline uint8_t spc_read(Spc* spc, uint16_t adr) { return Bus::read(spc, adr); }

static inline void spc_write(Spc* spc, uint16_t adr, uint8_t val) { Bus::write(spc, adr, val); }

static inline void spc_idle(Spc* spc) { Bus::idle(spc, false); }

static inline void spc_idleWait(Spc* spc) { Bus::idle(spc, true); }

// The next program byte; pc wraps at $FFFF.
static inline uint8_t spc_readOpcode(Spc* spc) { return spc_read(spc, spc->pc++); }

static inline uint16_t spc_readOpcodeWord(Spc* spc) {
  uint8_t low = spc_readOpcode(spc);
  uint8_t high = spc_readOpcode(spc);
  return (uint16_t)(low | (high << 8));
}

static inline uint16_t spc_readWord(Spc* spc, uint16_t adrl, uint16_t adrh) {
  uint8_t low = spc_read(spc, adrl);
  uint8_t high = spc_read(spc, adrh);
  return (uint16_t)(low | (high << 8));
}

static inline void spc_pushByte(Spc* spc, uint8_t val) {
  spc_write(spc, (uint16_t)(0x100 | spc->sp), val);
  spc->sp--;
}

static inline uint8_t spc_pullByte(Spc* spc) {
  spc->sp++;
  return spc_read(spc, (uint16_t)(0x100 | spc->sp));
}

static inline void spc_pushWord(Spc* spc, uint16_t val) {
  spc_pushByte(spc, (uint8_t)(val >> 8));
  spc_pushByte(spc, (uint8_t)val);
}

static inline uint16_t spc_pullWord(Spc* spc) {
  uint8_t low = spc_pullByte(spc);
  uint8_t high = spc_pullByte(spc);
  return (uint16_t)(low | (high << 8));
}

static inline void spc_setZN(Spc* spc, uint8_t val) {
  spc->z = val == 0;
  spc->n = (val & 0x80) != 0;
}

// A taken branch costs two internal cycles before pc moves.
static inline void spc_doBranch(Spc* spc, uint8_t offset, bool condition) {
  if (condition) {
    spc_idle(spc);
    spc_idle(spc);
    spc->pc = (uint16_t)(spc->pc + (int8_t)offset);
  }
}

static inline uint8_t spc_getFlags(Spc* spc) {
  return (uint8_t)(spc->c | (spc->z << 1) | (spc->i << 2) | (spc->h << 3) | (spc->b << 4) | (spc->p << 5) |
                   (spc->v << 6) | (spc->n << 7));
}

static inline void spc_setFlags(Spc* spc, uint8_t val) {
  spc->c = val & 0x01;
  spc->z = val & 0x02;
  spc->i = val & 0x04;
  spc->h = val & 0x08;
  spc->b = val & 0x10;
  spc->p = val & 0x20;
  spc->v = val & 0x40;
  spc->n = val & 0x80;
}

// A direct-page address: page 0 or 1 by the p flag; the offset wraps within
// the page.
static inline uint16_t spc_dp(Spc* spc, unsigned offset) { return (uint16_t)((spc->p ? 0x100 : 0) | (offset & 0xff)); }

// ---------------------------------------------------------------------------
// Addressing modes

static inline uint16_t spc_adrDp(Spc* spc) { return spc_dp(spc, spc_readOpcode(spc)); }

static inline uint16_t spc_adrAbs(Spc* spc) { return spc_readOpcodeWord(spc); }

// (X): a dummy read of the next program byte, then the address in X.
static inline uint16_t spc_adrInd(Spc* spc) {
  spc_read(spc, spc->pc);
  return spc_dp(spc, spc->x);
}

// [dp+X]: a pointer in the direct page, both its bytes wrapping in the page.
static inline uint16_t spc_adrIdx(Spc* spc) {
  uint8_t pointer = spc_readOpcode(spc);
  spc_idle(spc);
  return spc_readWord(spc, spc_dp(spc, pointer + spc->x), spc_dp(spc, pointer + spc->x + 1));
}

// #imm: the operation's own read fetches the operand.
static inline uint16_t spc_adrImm(Spc* spc) { return spc->pc++; }

static inline uint16_t spc_adrDpx(Spc* spc) {
  uint8_t offset = spc_readOpcode(spc);
  spc_idle(spc);
  return spc_dp(spc, offset + spc->x);
}

static inline uint16_t spc_adrDpy(Spc* spc) {
  uint8_t offset = spc_readOpcode(spc);
  spc_idle(spc);
  return spc_dp(spc, offset + spc->y);
}

static inline uint16_t spc_adrAbx(Spc* spc) {
  uint16_t base = spc_readOpcodeWord(spc);
  spc_idle(spc);
  return (uint16_t)(base + spc->x);
}

static inline uint16_t spc_adrAby(Spc* spc) {
  uint16_t base = spc_readOpcodeWord(spc);
  spc_idle(spc);
  return (uint16_t)(base + spc->y);
}

// [dp]+Y: the pointer bytes wrap in the page, the indexed address in 16 bits.
static inline uint16_t spc_adrIdy(Spc* spc) {
  uint8_t pointer = spc_readOpcode(spc);
  uint16_t base = spc_readWord(spc, spc_dp(spc, pointer), spc_dp(spc, pointer + 1));
  spc_idle(spc);
  return (uint16_t)(base + spc->y);
}

// dp,dp: the first operand byte is the source, read at once; the second is
// the destination.
static inline uint16_t spc_adrDpDp(Spc* spc, uint8_t* srcVal) {
  uint8_t src = spc_readOpcode(spc);
  *srcVal = spc_read(spc, spc_dp(spc, src));
  uint8_t dst = spc_readOpcode(spc);
  return spc_dp(spc, dst);
}

static inline uint16_t spc_adrDpImm(Spc* spc, uint8_t* srcVal) {
  *srcVal = spc_readOpcode(spc);
  uint8_t dst = spc_readOpcode(spc);
  return spc_dp(spc, dst);
}

static inline uint16_t spc_adrIndInd(Spc* spc, uint8_t* srcVal) {
  spc_read(spc, spc->pc);
  *srcVal = spc_read(spc, spc_dp(spc, spc->y));
  return spc_dp(spc, spc->x);
}

// mem.bit: a 13-bit address with the bit number in the top three bits.
static inline uint16_t spc_adrAbsBit(Spc* spc, uint8_t* bit) {
  uint16_t word = spc_readOpcodeWord(spc);
  *bit = (uint8_t)(word >> 13);
  return word & 0x1fff;
}

// A word in the direct page: the high byte's address wraps in the page.
static inline uint16_t spc_adrDpWord(Spc* spc, uint16_t* high) {
  uint8_t offset = spc_readOpcode(spc);
  *high = spc_dp(spc, offset + 1);
  return spc_dp(spc, offset);
}

static inline uint16_t spc_adrIndP(Spc* spc) {
  spc_read(spc, spc->pc);
  return spc_dp(spc, spc->x++);
}

// ---------------------------------------------------------------------------
// Operations

// Binary addition with carry in, setting v, h and c; the core of ADC, SBC
// and their memory forms (SBC adds the inverted operand).
static inline uint8_t spc_addCarry(Spc* spc, uint8_t left, uint8_t right) {
  int sum = left + right + spc->c;
  spc->v = ((left ^ right) & 0x80) == 0 && ((left ^ sum) & 0x80) != 0;
  spc->h = (left & 0xf) + (right & 0xf) + spc->c > 0xf;
  spc->c = sum > 0xff;
  return (uint8_t)sum;
}

static inline void spc_or(Spc* spc, uint16_t adr) {
  spc->a |= spc_read(spc, adr);
  spc_setZN(spc, spc->a);
}

static inline void spc_and(Spc* spc, uint16_t adr) {
  spc->a &= spc_read(spc, adr);
  spc_setZN(spc, spc->a);
}

static inline void spc_eor(Spc* spc, uint16_t adr) {
  spc->a ^= spc_read(spc, adr);
  spc_setZN(spc, spc->a);
}

static inline void spc_orm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t result = spc_read(spc, dst) | val;
  spc_write(spc, dst, result);
  spc_setZN(spc, result);
}

static inline void spc_andm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t result = spc_read(spc, dst) & val;
  spc_write(spc, dst, result);
  spc_setZN(spc, result);
}

static inline void spc_eorm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t result = spc_read(spc, dst) ^ val;
  spc_write(spc, dst, result);
  spc_setZN(spc, result);
}

static inline void spc_adc(Spc* spc, uint16_t adr) {
  uint8_t m = spc_read(spc, adr);
  spc->a = spc_addCarry(spc, spc->a, m);
  spc_setZN(spc, spc->a);
}

static inline void spc_sbc(Spc* spc, uint16_t adr) {
  uint8_t m = spc_read(spc, adr) ^ 0xff;
  spc->a = spc_addCarry(spc, spc->a, m);
  spc_setZN(spc, spc->a);
}

static inline void spc_adcm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t d = spc_read(spc, dst);
  uint8_t result = spc_addCarry(spc, d, val);
  spc_write(spc, dst, result);
  spc_setZN(spc, result);
}

static inline void spc_sbcm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t d = spc_read(spc, dst);
  uint8_t result = spc_addCarry(spc, d, val ^ 0xff);
  spc_write(spc, dst, result);
  spc_setZN(spc, result);
}

// Compare: register - m without borrow in; only c, z and n change.
static inline void spc_compare(Spc* spc, uint8_t reg, uint8_t m) {
  int diff = reg + (m ^ 0xff) + 1;
  spc->c = diff > 0xff;
  spc_setZN(spc, (uint8_t)diff);
}

static inline void spc_cmp(Spc* spc, uint16_t adr) { spc_compare(spc, spc->a, spc_read(spc, adr)); }

static inline void spc_cmpx(Spc* spc, uint16_t adr) { spc_compare(spc, spc->x, spc_read(spc, adr)); }

static inline void spc_cmpy(Spc* spc, uint16_t adr) { spc_compare(spc, spc->y, spc_read(spc, adr)); }

// The memory compare spends an internal cycle where the other memory
// operations write.
static inline void spc_cmpm(Spc* spc, uint16_t dst, uint8_t val) {
  uint8_t d = spc_read(spc, dst);
  spc_idle(spc);
  spc_compare(spc, d, val);
}

static inline void spc_mov(Spc* spc, uint16_t adr) {
  spc->a = spc_read(spc, adr);
  spc_setZN(spc, spc->a);
}

static inline void spc_movx(Spc* spc, uint16_t adr) {
  spc->x = spc_read(spc, adr);
  spc_setZN(spc, spc->x);
}

static inline void spc_movy(Spc* spc, uint16_t adr) {
  spc->y = spc_read(spc, adr);
  spc_setZN(spc, spc->y);
}

// Stores read their target first (the value is thrown away), then write.
static inline void spc_movs(Spc* spc, uint16_t adr) {
  spc_read(spc, adr);
  spc_write(spc, adr, spc->a);
}

static inline void spc_movsx(Spc* spc, uint16_t adr) {
  spc_read(spc, adr);
  spc_write(spc, adr, spc->x);
}

static inline void spc_movsy(Spc* spc, uint16_t adr) {
  spc_read(spc, adr);
  spc_write(spc, adr, spc->y);
}

// Shifts and rotates on a value, setting c (z and n are set by the caller).
static inline uint8_t spc_aslValue(Spc* spc, uint8_t m) {
  spc->c = m & 0x80;
  return (uint8_t)(m << 1);
}

static inline uint8_t spc_lsrValue(Spc* spc, uint8_t m) {
  spc->c = m & 0x01;
  return (uint8_t)(m >> 1);
}

static inline uint8_t spc_rolValue(Spc* spc, uint8_t m) {
  uint8_t result = (uint8_t)((m << 1) | spc->c);
  spc->c = m & 0x80;
  return result;
}

static inline uint8_t spc_rorValue(Spc* spc, uint8_t m) {
  uint8_t result = (uint8_t)((m >> 1) | (spc->c << 7));
  spc->c = m & 0x01;
  return result;
}

static inline void spc_asl(Spc* spc, uint16_t adr) {
  uint8_t result = spc_aslValue(spc, spc_read(spc, adr));
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

static inline void spc_lsr(Spc* spc, uint16_t adr) {
  uint8_t result = spc_lsrValue(spc, spc_read(spc, adr));
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

static inline void spc_rol(Spc* spc, uint16_t adr) {
  uint8_t result = spc_rolValue(spc, spc_read(spc, adr));
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

static inline void spc_ror(Spc* spc, uint16_t adr) {
  uint8_t result = spc_rorValue(spc, spc_read(spc, adr));
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

static inline void spc_inc(Spc* spc, uint16_t adr) {
  uint8_t result = (uint8_t)(spc_read(spc, adr) + 1);
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

static inline void spc_dec(Spc* spc, uint16_t adr) {
  uint8_t result = (uint8_t)(spc_read(spc, adr) - 1);
  spc_write(spc, adr, result);
  spc_setZN(spc, result);
}

// ---------------------------------------------------------------------------
// Instructions with their own sequences

// BBS / BBC dp.bit, rel.
static inline void spc_branchBit(Spc* spc, int bit, bool set) {
  uint8_t val = spc_read(spc, spc_adrDp(spc));
  spc_idle(spc);
  uint8_t offset = spc_readOpcode(spc);
  spc_doBranch(spc, offset, (((val >> bit) & 1) != 0) == set);
}

// SET1 / CLR1 dp.bit.
static inline void spc_changeBit(Spc* spc, int bit, bool set) {
  uint16_t adr = spc_adrDp(spc);
  uint8_t val = spc_read(spc, adr);
  val = set ? (uint8_t)(val | (1 << bit)) : (uint8_t)(val & ~(1 << bit));
  spc_write(spc, adr, val);
}

// TCALL n: the vector table runs downwards from $FFDE.
static inline void spc_tcall(Spc* spc, int n) {
  spc_read(spc, spc->pc);
  spc_idle(spc);
  spc_pushWord(spc, spc->pc);
  spc_idle(spc);
  uint16_t vector = (uint16_t)(0xffde - 2 * n);
  spc->pc = spc_readWord(spc, vector, (uint16_t)(vector + 1));
}

// The one-bit carry operations read the addressed byte and pick the bit.
static inline bool spc_readBit(Spc* spc, uint16_t adr, uint8_t bit) { return ((spc_read(spc, adr) >> bit) & 1) != 0; }

// ADDW / SUBW: 16-bit addition of YA and a word with carry in `carry`.
static inline void spc_addWord(Spc* spc, uint16_t word, int carry) {
  int ya = spc->a | (spc->y << 8);
  int sum = ya + word + carry;
  spc->v = ((ya ^ word) & 0x8000) == 0 && ((ya ^ sum) & 0x8000) != 0;
  spc->h = (ya & 0xfff) + (word & 0xfff) + carry > 0xfff;
  spc->c = sum > 0xffff;
  spc->a = (uint8_t)sum;
  spc->y = (uint8_t)(sum >> 8);
  spc->z = (sum & 0xffff) == 0;
  spc->n = (sum & 0x8000) != 0;
}

// DIV YA,X as the divider works it: a nine-step shift-and-subtract on a
// 17-bit value against X shifted up by nine. For quotients that fit in
// nine bits this is ordinary division (the ninth bit lands in v); otherwise,
// and for X = 0, it yields the same odd values the chip does.
static inline void spc_divide(Spc* spc) {
  spc->h = (spc->y & 0xf) >= (spc->x & 0xf);
  uint32_t t = (uint32_t)(spc->y << 8) | spc->a;
  uint32_t d = (uint32_t)spc->x << 9;
  for (int step = 0; step < 9; step++) {
    t = ((t << 1) | (t >> 16)) & 0x1ffff;
    if (t >= d) t ^= 1;
    if (t & 1) t = (t - d) & 0x1ffff;
  }
  spc->a = (uint8_t)t;
  spc->v = (t & 0x100) != 0;
  spc->y = (uint8_t)(t >> 9);
  spc_setZN(spc, spc->a);
}

// ---------------------------------------------------------------------------
// The opcode table

// clang-format off
__attribute__((flatten)) static void spc_doOpcode(Spc* spc, uint8_t opcode) {
  uint8_t val;
  uint16_t adr;
  uint16_t adrh;
  uint8_t bit;
  switch (opcode) {
    // Accumulator operations: OR, AND, EOR, CMP, ADC, SBC.
    case 0x04: spc_or(spc, spc_adrDp(spc)); break;
    case 0x05: spc_or(spc, spc_adrAbs(spc)); break;
    case 0x06: spc_or(spc, spc_adrInd(spc)); break;
    case 0x07: spc_or(spc, spc_adrIdx(spc)); break;
    case 0x08: spc_or(spc, spc_adrImm(spc)); break;
    case 0x14: spc_or(spc, spc_adrDpx(spc)); break;
    case 0x15: spc_or(spc, spc_adrAbx(spc)); break;
    case 0x16: spc_or(spc, spc_adrAby(spc)); break;
    case 0x17: spc_or(spc, spc_adrIdy(spc)); break;
    case 0x24: spc_and(spc, spc_adrDp(spc)); break;
    case 0x25: spc_and(spc, spc_adrAbs(spc)); break;
    case 0x26: spc_and(spc, spc_adrInd(spc)); break;
    case 0x27: spc_and(spc, spc_adrIdx(spc)); break;
    case 0x28: spc_and(spc, spc_adrImm(spc)); break;
    case 0x34: spc_and(spc, spc_adrDpx(spc)); break;
    case 0x35: spc_and(spc, spc_adrAbx(spc)); break;
    case 0x36: spc_and(spc, spc_adrAby(spc)); break;
    case 0x37: spc_and(spc, spc_adrIdy(spc)); break;
    case 0x44: spc_eor(spc, spc_adrDp(spc)); break;
    case 0x45: spc_eor(spc, spc_adrAbs(spc)); break;
    case 0x46: spc_eor(spc, spc_adrInd(spc)); break;
    case 0x47: spc_eor(spc, spc_adrIdx(spc)); break;
    case 0x48: spc_eor(spc, spc_adrImm(spc)); break;
    case 0x54: spc_eor(spc, spc_adrDpx(spc)); break;
    case 0x55: spc_eor(spc, spc_adrAbx(spc)); break;
    case 0x56: spc_eor(spc, spc_adrAby(spc)); break;
    case 0x57: spc_eor(spc, spc_adrIdy(spc)); break;
    case 0x64: spc_cmp(spc, spc_adrDp(spc)); break;
    case 0x65: spc_cmp(spc, spc_adrAbs(spc)); break;
    case 0x66: spc_cmp(spc, spc_adrInd(spc)); break;
    case 0x67: spc_cmp(spc, spc_adrIdx(spc)); break;
    case 0x68: spc_cmp(spc, spc_adrImm(spc)); break;
    case 0x74: spc_cmp(spc, spc_adrDpx(spc)); break;
    case 0x75: spc_cmp(spc, spc_adrAbx(spc)); break;
    case 0x76: spc_cmp(spc, spc_adrAby(spc)); break;
    case 0x77: spc_cmp(spc, spc_adrIdy(spc)); break;
    case 0x84: spc_adc(spc, spc_adrDp(spc)); break;
    case 0x85: spc_adc(spc, spc_adrAbs(spc)); break;
    case 0x86: spc_adc(spc, spc_adrInd(spc)); break;
    case 0x87: spc_adc(spc, spc_adrIdx(spc)); break;
    case 0x88: spc_adc(spc, spc_adrImm(spc)); break;
    case 0x94: spc_adc(spc, spc_adrDpx(spc)); break;
    case 0x95: spc_adc(spc, spc_adrAbx(spc)); break;
    case 0x96: spc_adc(spc, spc_adrAby(spc)); break;
    case 0x97: spc_adc(spc, spc_adrIdy(spc)); break;
    case 0xa4: spc_sbc(spc, spc_adrDp(spc)); break;
    case 0xa5: spc_sbc(spc, spc_adrAbs(spc)); break;
    case 0xa6: spc_sbc(spc, spc_adrInd(spc)); break;
    case 0xa7: spc_sbc(spc, spc_adrIdx(spc)); break;
    case 0xa8: spc_sbc(spc, spc_adrImm(spc)); break;
    case 0xb4: spc_sbc(spc, spc_adrDpx(spc)); break;
    case 0xb5: spc_sbc(spc, spc_adrAbx(spc)); break;
    case 0xb6: spc_sbc(spc, spc_adrAby(spc)); break;
    case 0xb7: spc_sbc(spc, spc_adrIdy(spc)); break;

    // Memory-to-memory operations.
    case 0x09: adr = spc_adrDpDp(spc, &val); spc_orm(spc, adr, val); break;
    case 0x18: adr = spc_adrDpImm(spc, &val); spc_orm(spc, adr, val); break;
    case 0x19: adr = spc_adrIndInd(spc, &val); spc_orm(spc, adr, val); break;
    case 0x29: adr = spc_adrDpDp(spc, &val); spc_andm(spc, adr, val); break;
    case 0x38: adr = spc_adrDpImm(spc, &val); spc_andm(spc, adr, val); break;
    case 0x39: adr = spc_adrIndInd(spc, &val); spc_andm(spc, adr, val); break;
    case 0x49: adr = spc_adrDpDp(spc, &val); spc_eorm(spc, adr, val); break;
    case 0x58: adr = spc_adrDpImm(spc, &val); spc_eorm(spc, adr, val); break;
    case 0x59: adr = spc_adrIndInd(spc, &val); spc_eorm(spc, adr, val); break;
    case 0x69: adr = spc_adrDpDp(spc, &val); spc_cmpm(spc, adr, val); break;
    case 0x78: adr = spc_adrDpImm(spc, &val); spc_cmpm(spc, adr, val); break;
    case 0x79: adr = spc_adrIndInd(spc, &val); spc_cmpm(spc, adr, val); break;
    case 0x89: adr = spc_adrDpDp(spc, &val); spc_adcm(spc, adr, val); break;
    case 0x98: adr = spc_adrDpImm(spc, &val); spc_adcm(spc, adr, val); break;
    case 0x99: adr = spc_adrIndInd(spc, &val); spc_adcm(spc, adr, val); break;
    case 0xa9: adr = spc_adrDpDp(spc, &val); spc_sbcm(spc, adr, val); break;
    case 0xb8: adr = spc_adrDpImm(spc, &val); spc_sbcm(spc, adr, val); break;
    case 0xb9: adr = spc_adrIndInd(spc, &val); spc_sbcm(spc, adr, val); break;

    // Read-modify-write: memory forms.
    case 0x0b: spc_asl(spc, spc_adrDp(spc)); break;
    case 0x1b: spc_asl(spc, spc_adrDpx(spc)); break;
    case 0x0c: spc_asl(spc, spc_adrAbs(spc)); break;
    case 0x2b: spc_rol(spc, spc_adrDp(spc)); break;
    case 0x3b: spc_rol(spc, spc_adrDpx(spc)); break;
    case 0x2c: spc_rol(spc, spc_adrAbs(spc)); break;
    case 0x4b: spc_lsr(spc, spc_adrDp(spc)); break;
    case 0x5b: spc_lsr(spc, spc_adrDpx(spc)); break;
    case 0x4c: spc_lsr(spc, spc_adrAbs(spc)); break;
    case 0x6b: spc_ror(spc, spc_adrDp(spc)); break;
    case 0x7b: spc_ror(spc, spc_adrDpx(spc)); break;
    case 0x6c: spc_ror(spc, spc_adrAbs(spc)); break;
    case 0x8b: spc_dec(spc, spc_adrDp(spc)); break;
    case 0x9b: spc_dec(spc, spc_adrDpx(spc)); break;
    case 0x8c: spc_dec(spc, spc_adrAbs(spc)); break;
    case 0xab: spc_inc(spc, spc_adrDp(spc)); break;
    case 0xbb: spc_inc(spc, spc_adrDpx(spc)); break;
    case 0xac: spc_inc(spc, spc_adrAbs(spc)); break;

    // Read-modify-write: register forms.
    case 0x1c: spc_read(spc, spc->pc); spc->a = spc_aslValue(spc, spc->a); spc_setZN(spc, spc->a); break;
    case 0x3c: spc_read(spc, spc->pc); spc->a = spc_rolValue(spc, spc->a); spc_setZN(spc, spc->a); break;
    case 0x5c: spc_read(spc, spc->pc); spc->a = spc_lsrValue(spc, spc->a); spc_setZN(spc, spc->a); break;
    case 0x7c: spc_read(spc, spc->pc); spc->a = spc_rorValue(spc, spc->a); spc_setZN(spc, spc->a); break;
    case 0x9c: spc_read(spc, spc->pc); spc->a--; spc_setZN(spc, spc->a); break;
    case 0xbc: spc_read(spc, spc->pc); spc->a++; spc_setZN(spc, spc->a); break;
    case 0x1d: spc_read(spc, spc->pc); spc->x--; spc_setZN(spc, spc->x); break;
    case 0x3d: spc_read(spc, spc->pc); spc->x++; spc_setZN(spc, spc->x); break;
    case 0xdc: spc_read(spc, spc->pc); spc->y--; spc_setZN(spc, spc->y); break;
    case 0xfc: spc_read(spc, spc->pc); spc->y++; spc_setZN(spc, spc->y); break;

    // Loads.
    case 0xe8: spc_mov(spc, spc_adrImm(spc)); break;
    case 0xe4: spc_mov(spc, spc_adrDp(spc)); break;
    case 0xe5: spc_mov(spc, spc_adrAbs(spc)); break;
    case 0xe6: spc_mov(spc, spc_adrInd(spc)); break;
    case 0xe7: spc_mov(spc, spc_adrIdx(spc)); break;
    case 0xf4: spc_mov(spc, spc_adrDpx(spc)); break;
    case 0xf5: spc_mov(spc, spc_adrAbx(spc)); break;
    case 0xf6: spc_mov(spc, spc_adrAby(spc)); break;
    case 0xf7: spc_mov(spc, spc_adrIdy(spc)); break;
    case 0xcd: spc_movx(spc, spc_adrImm(spc)); break;
    case 0xf8: spc_movx(spc, spc_adrDp(spc)); break;
    case 0xe9: spc_movx(spc, spc_adrAbs(spc)); break;
    case 0xf9: spc_movx(spc, spc_adrDpy(spc)); break;
    case 0x8d: spc_movy(spc, spc_adrImm(spc)); break;
    case 0xeb: spc_movy(spc, spc_adrDp(spc)); break;
    case 0xec: spc_movy(spc, spc_adrAbs(spc)); break;
    case 0xfb: spc_movy(spc, spc_adrDpx(spc)); break;

    // Index compares.
    case 0xc8: spc_cmpx(spc, spc_adrImm(spc)); break;
    case 0x3e: spc_cmpx(spc, spc_adrDp(spc)); break;
    case 0x1e: spc_cmpx(spc, spc_adrAbs(spc)); break;
    case 0xad: spc_cmpy(spc, spc_adrImm(spc)); break;
    case 0x7e: spc_cmpy(spc, spc_adrDp(spc)); break;
    case 0x5e: spc_cmpy(spc, spc_adrAbs(spc)); break;

    // Stores.
    case 0xc4: spc_movs(spc, spc_adrDp(spc)); break;
    case 0xc5: spc_movs(spc, spc_adrAbs(spc)); break;
    case 0xc6: spc_movs(spc, spc_adrInd(spc)); break;
    case 0xc7: spc_movs(spc, spc_adrIdx(spc)); break;
    case 0xd4: spc_movs(spc, spc_adrDpx(spc)); break;
    case 0xd5: spc_movs(spc, spc_adrAbx(spc)); break;
    case 0xd6: spc_movs(spc, spc_adrAby(spc)); break;
    case 0xd7: spc_movs(spc, spc_adrIdy(spc)); break;
    case 0xd8: spc_movsx(spc, spc_adrDp(spc)); break;
    case 0xc9: spc_movsx(spc, spc_adrAbs(spc)); break;
    case 0xd9: spc_movsx(spc, spc_adrDpy(spc)); break;
    case 0xcb: spc_movsy(spc, spc_adrDp(spc)); break;
    case 0xcc: spc_movsy(spc, spc_adrAbs(spc)); break;
    case 0xdb: spc_movsy(spc, spc_adrDpx(spc)); break;

    // One-byte instructions.
    case 0x00: spc_read(spc, spc->pc); break;  // NOP
    case 0x20: spc_read(spc, spc->pc); spc->p = false; break;  // CLRP
    case 0x40: spc_read(spc, spc->pc); spc->p = true; break;   // SETP
    case 0x60: spc_read(spc, spc->pc); spc->c = false; break;  // CLRC
    case 0x80: spc_read(spc, spc->pc); spc->c = true; break;   // SETC
    case 0xe0:  // CLRV
      spc_read(spc, spc->pc);
      spc->v = false;
      spc->h = false;
      break;
    case 0x5d: spc_read(spc, spc->pc); spc->x = spc->a; spc_setZN(spc, spc->x); break;   // MOV X,A
    case 0x7d: spc_read(spc, spc->pc); spc->a = spc->x; spc_setZN(spc, spc->a); break;   // MOV A,X
    case 0xdd: spc_read(spc, spc->pc); spc->a = spc->y; spc_setZN(spc, spc->a); break;   // MOV A,Y
    case 0xfd: spc_read(spc, spc->pc); spc->y = spc->a; spc_setZN(spc, spc->y); break;   // MOV Y,A
    case 0x9d: spc_read(spc, spc->pc); spc->x = spc->sp; spc_setZN(spc, spc->x); break;  // MOV X,SP
    case 0xbd: spc_read(spc, spc->pc); spc->sp = spc->x; break;                          // MOV SP,X
    case 0xa0: spc_read(spc, spc->pc); spc_idle(spc); spc->i = true; break;    // EI
    case 0xc0: spc_read(spc, spc->pc); spc_idle(spc); spc->i = false; break;   // DI
    case 0xed: spc_read(spc, spc->pc); spc_idle(spc); spc->c = !spc->c; break;  // NOTC
    case 0xdf:  // DAA: decimal adjust after an addition
      spc_read(spc, spc->pc);
      spc_idle(spc);
      if (spc->a > 0x99 || spc->c) {
        spc->a += 0x60;
        spc->c = true;
      }
      if ((spc->a & 0xf) > 9 || spc->h) spc->a += 6;
      spc_setZN(spc, spc->a);
      break;
    case 0xbe:  // DAS: decimal adjust after a subtraction
      spc_read(spc, spc->pc);
      spc_idle(spc);
      if (spc->a > 0x99 || !spc->c) {
        spc->a -= 0x60;
        spc->c = false;
      }
      if ((spc->a & 0xf) > 9 || !spc->h) spc->a -= 6;
      spc_setZN(spc, spc->a);
      break;
    case 0x9f:  // XCN
      spc_read(spc, spc->pc);
      spc_idle(spc);
      spc_idle(spc);
      spc_idle(spc);
      spc->a = (uint8_t)((spc->a >> 4) | (spc->a << 4));
      spc_setZN(spc, spc->a);
      break;
    case 0xcf: {  // MUL YA: the flags come from the high byte
      spc_read(spc, spc->pc);
      for (int k = 0; k < 7; k++) spc_idle(spc);
      unsigned product = (unsigned)spc->y * spc->a;
      spc->a = (uint8_t)product;
      spc->y = (uint8_t)(product >> 8);
      spc_setZN(spc, spc->y);
      break;
    }
    case 0x9e:  // DIV YA,X
      spc_read(spc, spc->pc);
      for (int k = 0; k < 10; k++) spc_idle(spc);
      spc_divide(spc);
      break;
    case 0xef:  // SLEEP
    case 0xff:  // STOP
      spc_read(spc, spc->pc);
      spc_idle(spc);
      spc->stopped = true;
      break;

    // Stack.
    case 0x0d: spc_read(spc, spc->pc); spc_pushByte(spc, spc_getFlags(spc)); spc_idle(spc); break;
    case 0x2d: spc_read(spc, spc->pc); spc_pushByte(spc, spc->a); spc_idle(spc); break;
    case 0x4d: spc_read(spc, spc->pc); spc_pushByte(spc, spc->x); spc_idle(spc); break;
    case 0x6d: spc_read(spc, spc->pc); spc_pushByte(spc, spc->y); spc_idle(spc); break;
    case 0x8e: spc_read(spc, spc->pc); spc_idle(spc); spc_setFlags(spc, spc_pullByte(spc)); break;
    case 0xae: spc_read(spc, spc->pc); spc_idle(spc); spc->a = spc_pullByte(spc); break;
    case 0xce: spc_read(spc, spc->pc); spc_idle(spc); spc->x = spc_pullByte(spc); break;
    case 0xee: spc_read(spc, spc->pc); spc_idle(spc); spc->y = spc_pullByte(spc); break;

    // Branches.
    case 0x10: val = spc_readOpcode(spc); spc_doBranch(spc, val, !spc->n); break;  // BPL
    case 0x30: val = spc_readOpcode(spc); spc_doBranch(spc, val, spc->n); break;   // BMI
    case 0x50: val = spc_readOpcode(spc); spc_doBranch(spc, val, !spc->v); break;  // BVC
    case 0x70: val = spc_readOpcode(spc); spc_doBranch(spc, val, spc->v); break;   // BVS
    case 0x90: val = spc_readOpcode(spc); spc_doBranch(spc, val, !spc->c); break;  // BCC
    case 0xb0: val = spc_readOpcode(spc); spc_doBranch(spc, val, spc->c); break;   // BCS
    case 0xd0: val = spc_readOpcode(spc); spc_doBranch(spc, val, !spc->z); break;  // BNE
    case 0xf0: val = spc_readOpcode(spc); spc_doBranch(spc, val, spc->z); break;   // BEQ
    case 0x2f: val = spc_readOpcode(spc); spc_doBranch(spc, val, true); break;     // BRA
    case 0x03: case 0x23: case 0x43: case 0x63: case 0x83: case 0xa3: case 0xc3: case 0xe3:
      spc_branchBit(spc, opcode >> 5, true);  // BBS
      break;
    case 0x13: case 0x33: case 0x53: case 0x73: case 0x93: case 0xb3: case 0xd3: case 0xf3:
      spc_branchBit(spc, opcode >> 5, false);  // BBC
      break;
    case 0x2e: {  // CBNE dp
      uint8_t m = spc_read(spc, spc_adrDp(spc));
      spc_idle(spc);
      val = spc_readOpcode(spc);
      spc_doBranch(spc, val, m != spc->a);
      break;
    }
    case 0xde: {  // CBNE dp+X
      uint8_t m = spc_read(spc, spc_adrDpx(spc));
      spc_idle(spc);
      val = spc_readOpcode(spc);
      spc_doBranch(spc, val, m != spc->a);
      break;
    }
    case 0x6e: {  // DBNZ dp
      adr = spc_adrDp(spc);
      uint8_t m = (uint8_t)(spc_read(spc, adr) - 1);
      spc_write(spc, adr, m);
      val = spc_readOpcode(spc);
      spc_doBranch(spc, val, m != 0);
      break;
    }
    case 0xfe:  // DBNZ Y
      spc_read(spc, spc->pc);
      spc_idle(spc);
      spc->y--;
      val = spc_readOpcode(spc);
      spc_doBranch(spc, val, spc->y != 0);
      break;

    // Jumps, calls and returns.
    case 0x5f: spc->pc = spc_readOpcodeWord(spc); break;  // JMP abs
    case 0x1f:  // JMP [abs+X]
      adr = (uint16_t)(spc_readOpcodeWord(spc) + spc->x);
      spc_idle(spc);
      spc->pc = spc_readWord(spc, adr, (uint16_t)(adr + 1));
      break;
    case 0x3f:  // CALL abs
      adr = spc_readOpcodeWord(spc);
      spc_idle(spc);
      spc_pushWord(spc, spc->pc);
      spc_idle(spc);
      spc_idle(spc);
      spc->pc = adr;
      break;
    case 0x4f:  // PCALL
      val = spc_readOpcode(spc);
      spc_idle(spc);
      spc_pushWord(spc, spc->pc);
      spc_idle(spc);
      spc->pc = (uint16_t)(0xff00 | val);
      break;
    case 0x01: case 0x11: case 0x21: case 0x31: case 0x41: case 0x51: case 0x61: case 0x71:
    case 0x81: case 0x91: case 0xa1: case 0xb1: case 0xc1: case 0xd1: case 0xe1: case 0xf1:
      spc_tcall(spc, opcode >> 4);
      break;
    case 0x0f:  // BRK: pushes the flags as they were, then takes TCALL 0's vector
      spc_read(spc, spc->pc);
      spc_pushWord(spc, spc->pc);
      spc_pushByte(spc, spc_getFlags(spc));
      spc_idle(spc);
      spc->i = false;
      spc->b = true;
      spc->pc = spc_readWord(spc, 0xffde, 0xffdf);
      break;
    case 0x6f:  // RET
      spc_read(spc, spc->pc);
      spc_idle(spc);
      spc->pc = spc_pullWord(spc);
      break;
    case 0x7f:  // RETI
      spc_read(spc, spc->pc);
      spc_idle(spc);
      spc_setFlags(spc, spc_pullByte(spc));
      spc->pc = spc_pullWord(spc);
      break;

    // Bit instructions.
    case 0x02: case 0x22: case 0x42: case 0x62: case 0x82: case 0xa2: case 0xc2: case 0xe2:
      spc_changeBit(spc, opcode >> 5, true);  // SET1
      break;
    case 0x12: case 0x32: case 0x52: case 0x72: case 0x92: case 0xb2: case 0xd2: case 0xf2:
      spc_changeBit(spc, opcode >> 5, false);  // CLR1
      break;
    case 0x0e:  // TSET1 abs: the flags compare A with the old value
    case 0x4e:  // TCLR1 abs
      adr = spc_adrAbs(spc);
      val = spc_read(spc, adr);
      spc_read(spc, adr);
      spc_setZN(spc, (uint8_t)(spc->a - val));
      spc_write(spc, adr, opcode == 0x0e ? (uint8_t)(val | spc->a) : (uint8_t)(val & ~spc->a));
      break;
    case 0x0a:  // OR1 C,mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = spc_readBit(spc, adr, bit) || spc->c;
      spc_idle(spc);
      break;
    case 0x2a:  // OR1 C,/mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = !spc_readBit(spc, adr, bit) || spc->c;
      spc_idle(spc);
      break;
    case 0x4a:  // AND1 C,mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = spc_readBit(spc, adr, bit) && spc->c;
      break;
    case 0x6a:  // AND1 C,/mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = !spc_readBit(spc, adr, bit) && spc->c;
      break;
    case 0x8a:  // EOR1 C,mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = spc_readBit(spc, adr, bit) != spc->c;
      spc_idle(spc);
      break;
    case 0xaa:  // MOV1 C,mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      spc->c = spc_readBit(spc, adr, bit);
      break;
    case 0xca:  // MOV1 mem.bit,C
      adr = spc_adrAbsBit(spc, &bit);
      val = spc_read(spc, adr);
      spc_idle(spc);
      val = (uint8_t)((val & ~(1 << bit)) | (spc->c << bit));
      spc_write(spc, adr, val);
      break;
    case 0xea:  // NOT1 mem.bit
      adr = spc_adrAbsBit(spc, &bit);
      val = spc_read(spc, adr);
      spc_write(spc, adr, (uint8_t)(val ^ (1 << bit)));
      break;

    // Word instructions.
    case 0x1a:    // DECW dp
    case 0x3a: {  // INCW dp: the low byte is written before the high byte is read
      adr = spc_adrDpWord(spc, &adrh);
      int delta = opcode == 0x3a ? 1 : -1;
      uint8_t low = spc_read(spc, adr);
      spc_write(spc, adr, (uint8_t)(low + delta));
      uint8_t high = spc_read(spc, adrh);
      uint16_t word = (uint16_t)(((high << 8) | low) + delta);
      spc_write(spc, adrh, (uint8_t)(word >> 8));
      spc->z = word == 0;
      spc->n = (word & 0x8000) != 0;
      break;
    }
    case 0x5a: {  // CMPW YA,dp
      adr = spc_adrDpWord(spc, &adrh);
      uint16_t word = spc_readWord(spc, adr, adrh);
      int ya = spc->a | (spc->y << 8);
      int diff = ya + (word ^ 0xffff) + 1;
      spc->c = diff > 0xffff;
      spc->z = (diff & 0xffff) == 0;
      spc->n = (diff & 0x8000) != 0;
      break;
    }
    case 0x7a:    // ADDW YA,dp
    case 0x9a:    // SUBW YA,dp
    case 0xba: {  // MOVW YA,dp
      adr = spc_adrDpWord(spc, &adrh);
      uint8_t low = spc_read(spc, adr);
      spc_idle(spc);
      uint8_t high = spc_read(spc, adrh);
      uint16_t word = (uint16_t)(low | (high << 8));
      if (opcode == 0x7a) {
        spc_addWord(spc, word, 0);
      } else if (opcode == 0x9a) {
        spc_addWord(spc, (uint16_t)(word ^ 0xffff), 1);
      } else {
        spc->a = low;
        spc->y = high;
        spc->z = word == 0;
        spc->n = (high & 0x80) != 0;
      }
      break;
    }
    case 0xda:  // MOVW dp,YA
      adr = spc_adrDpWord(spc, &adrh);
      spc_read(spc, adr);
      spc_write(spc, adr, spc->a);
      spc_write(spc, adrh, spc->y);
      break;

    // Moves without a read of the target.
    case 0xfa:  // MOV dp,dp
      adr = spc_adrDpDp(spc, &val);
      spc_write(spc, adr, val);
      break;
    case 0x8f:  // MOV dp,#imm: this one does read its target
      adr = spc_adrDpImm(spc, &val);
      spc_read(spc, adr);
      spc_write(spc, adr, val);
      break;
    case 0xaf:  // MOV (X)+,A
      adr = spc_adrIndP(spc);
      spc_idle(spc);
      spc_write(spc, adr, spc->a);
      break;
    case 0xbf:  // MOV A,(X)+
      adr = spc_adrIndP(spc);
      spc->a = spc_read(spc, adr);
      spc_idle(spc);
      spc_setZN(spc, spc->a);
      break;
  }
}
// clang-format on

// One step: the reset sequence, one idle cycle while stopped, or one whole
// instruction.
static void spc_step(Spc* spc) {
  if (spc->resetWanted) {
    // The reset sequence: two reads at pc, three stack reads moving sp down
    // as if pushing, an internal cycle, then the vector at $FFFE.
    spc->resetWanted = false;
    spc_read(spc, spc->pc);
    spc_read(spc, spc->pc);
    for (int k = 0; k < 3; k++) {
      spc_read(spc, (uint16_t)(0x100 | spc->sp));
      spc->sp--;
    }
    spc_idle(spc);
    spc->i = false;
    spc->pc = spc_readWord(spc, 0xfffe, 0xffff);
    return;
  }
  if (spc->stopped) {
    spc_idleWait(spc);
    return;
  }
  spc_doOpcode(spc, spc_readOpcode(spc));
}
};

// ---------------------------------------------------------------------------
// Life cycle

Spc* spc_init(void* mem, SpcReadHandler read, SpcWriteHandler write, SpcIdleHandler idle) {
  Spc* spc = (Spc*)calloc(1, sizeof(Spc));
  if (!spc) return nullptr;
  spc->mem = mem;
  spc->read = read;
  spc->write = write;
  spc->idle = idle;
  return spc;
}

void spc_free(Spc* spc) { free(spc); }

void spc_reset(Spc* spc, bool hard) {
  if (hard) {
    spc->a = 0;
    spc->x = 0;
    spc->y = 0;
    spc->sp = 0;
    spc->pc = 0;
    SpcExec<SpcCallbackBus>::spc_setFlags(spc, 0);
  }
  spc->stopped = false;
  spc->resetWanted = true;
}

void spc_runOpcode(Spc* spc) {
  if (spc_apuBus(spc)) SpcExec<SpcApuBus>::spc_step(spc);
  else SpcExec<SpcCallbackBus>::spc_step(spc);
}

void spc_runOpcodeOnApu(Spc* spc) { SpcExec<SpcApuBus>::spc_step(spc); }

void spc_runOpcodeWatched(Spc* spc) { SpcExec<SpcWatchBus>::spc_step(spc); }

uint64_t spc_saveRegs(const Spc* spc) {
  const uint64_t flags = SpcExec<SpcCallbackBus>::spc_getFlags((Spc*)spc);
  return spc->a | (uint64_t)spc->x << 8 | (uint64_t)spc->y << 16 | (uint64_t)spc->sp << 24 | flags << 32 |
         (uint64_t)spc->pc << 40 | (uint64_t)spc->stopped << 56 | (uint64_t)spc->resetWanted << 57;
}

void spc_loadRegs(Spc* spc, uint64_t regs) {
  spc->a = (uint8_t)regs;
  spc->x = (uint8_t)(regs >> 8);
  spc->y = (uint8_t)(regs >> 16);
  spc->sp = (uint8_t)(regs >> 24);
  SpcExec<SpcCallbackBus>::spc_setFlags(spc, (uint8_t)(regs >> 32));
  spc->pc = (uint16_t)(regs >> 40);
  spc->stopped = (regs >> 56) & 1;
  spc->resetWanted = (regs >> 57) & 1;
}

void spc_handleState(Spc* spc, StateHandler* sh) {
  sh_handleBools(sh, &spc->c, &spc->z, &spc->v, &spc->n, &spc->i, &spc->h, &spc->p, &spc->b, &spc->stopped,
                 &spc->resetWanted, nullptr);
  sh_handleBytes(sh, &spc->a, &spc->x, &spc->y, &spc->sp, nullptr);
  sh_handleWords(sh, &spc->pc, nullptr);
}
