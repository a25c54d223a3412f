// The generator's view of the 65816 instruction set: each opcode's name and
// addressing mode, its length by state, the class of control flow it has and
// where a branch or jump goes.
#pragma once

#include <cstdint>

#include "recomp.h"

enum RgMode {
  M_IMP, M_ACC, M_IMMM, M_IMMX, M_IMM8, M_DP, M_DPX, M_DPY, M_IDP, M_IDX, M_IDY, M_IDL,
  M_ILY, M_SR, M_ISY, M_ABS, M_ABX, M_ABY, M_ABL, M_ALX, M_REL, M_RELL, M_BLK, M_IND,
  M_IAX, M_INL
};

struct RgOpInfo {
  const char* name;
  RgMode mode;
};

const RgOpInfo& rg_opInfo(uint8_t op);

// The classes of control flow that matter to the resolver and the emitter.
enum RgFlow {
  F_NEXT,     // falls through to the next instruction
  F_BCC,      // conditional branch
  F_BRA,      // BRA, BRL
  F_JMP,      // JMP abs
  F_JSR,      // JSR abs: returns to next
  F_CALL,     // JSL, JSR (abs,X): returns to next, target not followed
  F_END,      // returns, indirect and long jumps, BRK, COP, STP
  F_WAI,      // WAI: continues at next after the wait
  F_MODE,     // REP, SEP
  F_PLP,
  F_XCE,      // XCE, RTI-like state change that continues at next
  F_MOVE,     // MVN, MVP
};

RgFlow rg_flowOf(uint8_t op);

// The address of the instruction's byte i: the program counter wraps within
// the bank.
uint32_t rg_fetchAdr(uint32_t adr, int i);

// Branch or jump target within the bank.
uint16_t rg_targetOf(const RgInsn& in, uint32_t adr);

// The state after REP (op $C2) or SEP with this mask.
int rg_applyMask(int state, uint8_t op, uint8_t mask);
