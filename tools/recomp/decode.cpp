// The 65816 opcode table, the decoder and the control flow of each opcode.
#include "decode.h"

static const RgOpInfo kOps[256] = {
    {"BRK", M_IMM8}, {"ORA", M_IDX}, {"COP", M_IMM8}, {"ORA", M_SR},  {"TSB", M_DP},
    {"ORA", M_DP},   {"ASL", M_DP},  {"ORA", M_IDL},  {"PHP", M_IMP}, {"ORA", M_IMMM},
    {"ASL", M_ACC},  {"PHD", M_IMP}, {"TSB", M_ABS},  {"ORA", M_ABS}, {"ASL", M_ABS},
    {"ORA", M_ABL},  // 0x
    {"BPL", M_REL},  {"ORA", M_IDY}, {"ORA", M_IDP},  {"ORA", M_ISY}, {"TRB", M_DP},
    {"ORA", M_DPX},  {"ASL", M_DPX}, {"ORA", M_ILY},  {"CLC", M_IMP}, {"ORA", M_ABY},
    {"INC", M_ACC},  {"TCS", M_IMP}, {"TRB", M_ABS},  {"ORA", M_ABX}, {"ASL", M_ABX},
    {"ORA", M_ALX},  // 1x
    {"JSR", M_ABS},  {"AND", M_IDX}, {"JSL", M_ABL},  {"AND", M_SR},  {"BIT", M_DP},
    {"AND", M_DP},   {"ROL", M_DP},  {"AND", M_IDL},  {"PLP", M_IMP}, {"AND", M_IMMM},
    {"ROL", M_ACC},  {"PLD", M_IMP}, {"BIT", M_ABS},  {"AND", M_ABS}, {"ROL", M_ABS},
    {"AND", M_ABL},  // 2x
    {"BMI", M_REL},  {"AND", M_IDY}, {"AND", M_IDP},  {"AND", M_ISY}, {"BIT", M_DPX},
    {"AND", M_DPX},  {"ROL", M_DPX}, {"AND", M_ILY},  {"SEC", M_IMP}, {"AND", M_ABY},
    {"DEC", M_ACC},  {"TSC", M_IMP}, {"BIT", M_ABX},  {"AND", M_ABX}, {"ROL", M_ABX},
    {"AND", M_ALX},  // 3x
    {"RTI", M_IMP},  {"EOR", M_IDX}, {"WDM", M_IMM8}, {"EOR", M_SR},  {"MVP", M_BLK},
    {"EOR", M_DP},   {"LSR", M_DP},  {"EOR", M_IDL},  {"PHA", M_IMP}, {"EOR", M_IMMM},
    {"LSR", M_ACC},  {"PHK", M_IMP}, {"JMP", M_ABS},  {"EOR", M_ABS}, {"LSR", M_ABS},
    {"EOR", M_ABL},  // 4x
    {"BVC", M_REL},  {"EOR", M_IDY}, {"EOR", M_IDP},  {"EOR", M_ISY}, {"MVN", M_BLK},
    {"EOR", M_DPX},  {"LSR", M_DPX}, {"EOR", M_ILY},  {"CLI", M_IMP}, {"EOR", M_ABY},
    {"PHY", M_IMP},  {"TCD", M_IMP}, {"JML", M_ABL},  {"EOR", M_ABX}, {"LSR", M_ABX},
    {"EOR", M_ALX},  // 5x
    {"RTS", M_IMP},  {"ADC", M_IDX}, {"PER", M_RELL}, {"ADC", M_SR},  {"STZ", M_DP},
    {"ADC", M_DP},   {"ROR", M_DP},  {"ADC", M_IDL},  {"PLA", M_IMP}, {"ADC", M_IMMM},
    {"ROR", M_ACC},  {"RTL", M_IMP}, {"JMP", M_IND},  {"ADC", M_ABS}, {"ROR", M_ABS},
    {"ADC", M_ABL},  // 6x
    {"BVS", M_REL},  {"ADC", M_IDY}, {"ADC", M_IDP},  {"ADC", M_ISY}, {"STZ", M_DPX},
    {"ADC", M_DPX},  {"ROR", M_DPX}, {"ADC", M_ILY},  {"SEI", M_IMP}, {"ADC", M_ABY},
    {"PLY", M_IMP},  {"TDC", M_IMP}, {"JMP", M_IAX},  {"ADC", M_ABX}, {"ROR", M_ABX},
    {"ADC", M_ALX},  // 7x
    {"BRA", M_REL},  {"STA", M_IDX}, {"BRL", M_RELL}, {"STA", M_SR},  {"STY", M_DP},
    {"STA", M_DP},   {"STX", M_DP},  {"STA", M_IDL},  {"DEY", M_IMP}, {"BIT", M_IMMM},
    {"TXA", M_IMP},  {"PHB", M_IMP}, {"STY", M_ABS},  {"STA", M_ABS}, {"STX", M_ABS},
    {"STA", M_ABL},  // 8x
    {"BCC", M_REL},  {"STA", M_IDY}, {"STA", M_IDP},  {"STA", M_ISY}, {"STY", M_DPX},
    {"STA", M_DPX},  {"STX", M_DPY}, {"STA", M_ILY},  {"TYA", M_IMP}, {"STA", M_ABY},
    {"TXS", M_IMP},  {"TXY", M_IMP}, {"STZ", M_ABS},  {"STA", M_ABX}, {"STZ", M_ABX},
    {"STA", M_ALX},  // 9x
    {"LDY", M_IMMX}, {"LDA", M_IDX}, {"LDX", M_IMMX}, {"LDA", M_SR},  {"LDY", M_DP},
    {"LDA", M_DP},   {"LDX", M_DP},  {"LDA", M_IDL},  {"TAY", M_IMP}, {"LDA", M_IMMM},
    {"TAX", M_IMP},  {"PLB", M_IMP}, {"LDY", M_ABS},  {"LDA", M_ABS}, {"LDX", M_ABS},
    {"LDA", M_ABL},  // Ax
    {"BCS", M_REL},  {"LDA", M_IDY}, {"LDA", M_IDP},  {"LDA", M_ISY}, {"LDY", M_DPX},
    {"LDA", M_DPX},  {"LDX", M_DPY}, {"LDA", M_ILY},  {"CLV", M_IMP}, {"LDA", M_ABY},
    {"TSX", M_IMP},  {"TYX", M_IMP}, {"LDY", M_ABX},  {"LDA", M_ABX}, {"LDX", M_ABY},
    {"LDA", M_ALX},  // Bx
    {"CPY", M_IMMX}, {"CMP", M_IDX}, {"REP", M_IMM8}, {"CMP", M_SR},  {"CPY", M_DP},
    {"CMP", M_DP},   {"DEC", M_DP},  {"CMP", M_IDL},  {"INY", M_IMP}, {"CMP", M_IMMM},
    {"DEX", M_IMP},  {"WAI", M_IMP}, {"CPY", M_ABS},  {"CMP", M_ABS}, {"DEC", M_ABS},
    {"CMP", M_ABL},  // Cx
    {"BNE", M_REL},  {"CMP", M_IDY}, {"CMP", M_IDP},  {"CMP", M_ISY}, {"PEI", M_DP},
    {"CMP", M_DPX},  {"DEC", M_DPX}, {"CMP", M_ILY},  {"CLD", M_IMP}, {"CMP", M_ABY},
    {"PHX", M_IMP},  {"STP", M_IMP}, {"JML", M_INL},  {"CMP", M_ABX}, {"DEC", M_ABX},
    {"CMP", M_ALX},  // Dx
    {"CPX", M_IMMX}, {"SBC", M_IDX}, {"SEP", M_IMM8}, {"SBC", M_SR},  {"CPX", M_DP},
    {"SBC", M_DP},   {"INC", M_DP},  {"SBC", M_IDL},  {"INX", M_IMP}, {"SBC", M_IMMM},
    {"NOP", M_IMP},  {"XBA", M_IMP}, {"CPX", M_ABS},  {"SBC", M_ABS}, {"INC", M_ABS},
    {"SBC", M_ABL},  // Ex
    {"BEQ", M_REL},  {"SBC", M_IDY}, {"SBC", M_IDP},  {"SBC", M_ISY}, {"PEA", M_ABS},
    {"SBC", M_DPX},  {"INC", M_DPX}, {"SBC", M_ILY},  {"SED", M_IMP}, {"SBC", M_ABY},
    {"PLX", M_IMP},  {"XCE", M_IMP}, {"JSR", M_IAX},  {"SBC", M_ABX}, {"INC", M_ABX},
    {"SBC", M_ALX},  // Fx
};

const RgOpInfo& rg_opInfo(uint8_t op) { return kOps[op]; }

const char* rg_mnemonic(uint8_t op) { return kOps[op].name; }

int rg_length(uint8_t op, int state) {
  switch (kOps[op].mode) {
    case M_IMP: case M_ACC: return 1;
    case M_IMMM: return (state & 1) ? 2 : 3;
    case M_IMMX: return (state & 2) ? 2 : 3;
    case M_IMM8: case M_DP: case M_DPX: case M_DPY: case M_IDP: case M_IDX: case M_IDY:
    case M_IDL: case M_ILY: case M_SR: case M_ISY: case M_REL:
      return 2;
    case M_ABS: case M_ABX: case M_ABY: case M_RELL: case M_BLK: case M_IND: case M_IAX:
    case M_INL:
      return 3;
    case M_ABL: case M_ALX: return 4;
  }
  return 1;
}

uint32_t rg_fetchAdr(uint32_t adr, int i) {
  return (adr & 0xff0000) | ((adr + (uint32_t)i) & 0xffff);
}

RgInsn rg_decode(const RgImage& img, uint32_t adr, int state) {
  RgInsn in{};
  in.op = rg_byte(img, adr);
  in.length = rg_length(in.op, state);
  in.bytes[0] = in.op;
  in.operand = 0;
  for (int i = 1; i < in.length; i++) {
    in.bytes[i] = rg_byte(img, rg_fetchAdr(adr, i));
    in.operand |= (uint32_t)in.bytes[i] << (8 * (i - 1));
  }
  return in;
}

RgFlow rg_flowOf(uint8_t op) {
  switch (op) {
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
      return F_BCC;
    case 0x80: case 0x82: return F_BRA;
    case 0x4c: return F_JMP;
    case 0x20: return F_JSR;
    case 0x22: case 0xfc: return F_CALL;
    case 0x00: case 0x02: case 0x40: case 0x60: case 0x6b: case 0x5c: case 0x6c: case 0x7c:
    case 0xdc: case 0xdb:
      return F_END;
    case 0xcb: return F_WAI;
    case 0xc2: case 0xe2: return F_MODE;
    case 0x28: return F_PLP;
    case 0xfb: return F_XCE;
    case 0x44: case 0x54: return F_MOVE;
    default: return F_NEXT;
  }
}

uint16_t rg_targetOf(const RgInsn& in, uint32_t adr) {
  const uint16_t next = (uint16_t)(adr + in.length);
  switch (kOps[in.op].mode) {
    case M_REL: return (uint16_t)(next + (int8_t)in.operand);
    case M_RELL: return (uint16_t)(next + (int16_t)in.operand);
    default: return (uint16_t)in.operand;
  }
}

int rg_applyMask(int state, uint8_t op, uint8_t mask) {
  int mf = state & 1, xf = (state >> 1) & 1;
  if (op == 0xc2) {
    if (mask & 0x20) mf = 0;
    if (mask & 0x10) xf = 0;
  } else {
    if (mask & 0x20) mf = 1;
    if (mask & 0x10) xf = 1;
  }
  return xf * 2 + mf;
}

