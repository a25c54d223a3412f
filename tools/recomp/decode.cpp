// The decoder: an instruction's bytes by the opcode table, its targets, and
// the state after REP and SEP.
#include "decode.h"

#include "words.h"

// Turns ROM bytes into an instruction for a given register-width state, then derives its branch
// target, its text and the state that follows. State holds two bits: bit 0 for an 8-bit
// accumulator, bit 1 for 8-bit index registers. The length that rg_decode fixes from that state is
// what the target and immediate text are later worked out from.
const char* rg_mnemonic(uint8_t op) { return cpu_opName(op); }

int rg_length(uint8_t op, int state) { return cpu_opLength(op, (state & 1) != 0, (state & 2) != 0); }

// Byte 1 of an instruction at $01FFFF is at $010000, not $020000.
uint32_t rg_fetchAdr(uint32_t adr, int i) { return (adr & 0xff0000) | ((adr + (uint32_t)i) & 0xffff); }

RgInsn rg_decode(const RgImage& img, uint32_t adr, int state) {
  RgInsn in{};
  in.op = rg_byte(img, adr);
  in.length = rg_length(in.op, state);
  in.bytes[0] = in.op;
  in.operand = 0;
  // Operand bytes are little-endian: $34 $12 after the opcode give 0x1234. A one-byte instruction
  // skips the loop and keeps operand 0.
  for (int i = 1; i < in.length; i++) {
    in.bytes[i] = rg_byte(img, rg_fetchAdr(adr, i));
    in.operand |= (uint32_t)in.bytes[i] << (8 * (i - 1));
  }
  return in;
}

uint16_t rg_targetOf(const RgInsn& in, uint32_t adr) {
  // Displacements are signed and count from the following instruction: $80 $FE at $8000 has next
  // $8002 and target $8000. The bank is dropped, so callers add it back.
  const uint16_t next = (uint16_t)(adr + in.length);
  switch (cpu_opcodes[in.op].mode) {
    case cpu_modeRel: return (uint16_t)(next + (int8_t)in.operand);
    case cpu_modeRell: return (uint16_t)(next + (int16_t)in.operand);
    default: return (uint16_t)in.operand;
  }
}

// clang-format off
std::string rg_operandText(const RgInsn& in, uint32_t adr) {
  const uint32_t v = in.operand;
  switch (cpu_opcodes[in.op].mode) {
    case cpu_modeImp: return "";
    case cpu_modeAcc: return "A";
    case cpu_modeImmM: case cpu_modeImmX: case cpu_modeImm8:
      // The length settles the digits, since M and X immediates change size with the state.
      return in.length == 2 ? rg_fmt("#$%02X", v) : rg_fmt("#$%04X", v);
    case cpu_modeDp: return in.op == 0xd4 ? rg_fmt("($%02X)", v) : rg_fmt("$%02X", v);  // PEI (dp)
    case cpu_modeDpx: return rg_fmt("$%02X,X", v);
    case cpu_modeDpy: return rg_fmt("$%02X,Y", v);
    case cpu_modeIdp: return rg_fmt("($%02X)", v);
    case cpu_modeIdx: return rg_fmt("($%02X,X)", v);
    case cpu_modeIdy: return rg_fmt("($%02X),Y", v);
    case cpu_modeIdl: return rg_fmt("[$%02X]", v);
    case cpu_modeIly: return rg_fmt("[$%02X],Y", v);
    case cpu_modeSr: return rg_fmt("$%02X,S", v);
    case cpu_modeIsy: return rg_fmt("($%02X,S),Y", v);
    case cpu_modeAbs: return rg_fmt("$%04X", v);
    case cpu_modeAbx: return rg_fmt("$%04X,X", v);
    case cpu_modeAby: return rg_fmt("$%04X,Y", v);
    case cpu_modeAbl: return rg_fmt("$%06X", v);
    case cpu_modeAlx: return rg_fmt("$%06X,X", v);
    case cpu_modeRel: case cpu_modeRell: return rg_fmt("$%04X", rg_targetOf(in, adr));
    // The destination byte comes first in ROM, so the source is the operand's high byte.
    case cpu_modeBlk: return rg_fmt("$%02X,$%02X", v >> 8, v & 0xff);
    case cpu_modeInd: return rg_fmt("($%04X)", v);
    case cpu_modeIax: return rg_fmt("($%04X,X)", v);
    case cpu_modeInl: return rg_fmt("[$%04X]", v);
  }
  return "";
}
// clang-format on

int rg_applyMask(int state, uint8_t op, uint8_t mask) {
  int mf = state & 1, xf = (state >> 1) & 1;
  // Every opcode but $C2 counts as SEP. From state 3, REP #$20 gives 2 and REP #$30 gives 0.
  if (op == 0xc2) {
    if (mask & 0x20) mf = 0;
    if (mask & 0x10) xf = 0;
  } else {
    if (mask & 0x20) mf = 1;
    if (mask & 0x10) xf = 1;
  }
  return xf * 2 + mf;
}
