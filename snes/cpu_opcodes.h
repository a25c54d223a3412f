// The 65816 opcode table: for each of the 256 opcodes its instruction, its
// addressing mode (which gives its length in each M/X state) and what follows
// it in the program. The interpreter's instruction definitions
// (cpu_instructions.h) take the mode from here, and the code generator's
// decoder and emitter take names, lengths and the control flow from here.
#pragma once

#include <cstdint>

// clang-format off
enum CpuInsn : uint8_t {
  cpu_insnAdc, cpu_insnAnd, cpu_insnAsl, cpu_insnBcc, cpu_insnBcs, cpu_insnBeq, cpu_insnBit,
  cpu_insnBmi, cpu_insnBne, cpu_insnBpl, cpu_insnBra, cpu_insnBrk, cpu_insnBrl, cpu_insnBvc,
  cpu_insnBvs, cpu_insnClc, cpu_insnCld, cpu_insnCli, cpu_insnClv, cpu_insnCmp, cpu_insnCop,
  cpu_insnCpx, cpu_insnCpy, cpu_insnDec, cpu_insnDex, cpu_insnDey, cpu_insnEor, cpu_insnInc,
  cpu_insnInx, cpu_insnIny, cpu_insnJml, cpu_insnJmp, cpu_insnJsl, cpu_insnJsr, cpu_insnLda,
  cpu_insnLdx, cpu_insnLdy, cpu_insnLsr, cpu_insnMvn, cpu_insnMvp, cpu_insnNop, cpu_insnOra,
  cpu_insnPea, cpu_insnPei, cpu_insnPer, cpu_insnPha, cpu_insnPhb, cpu_insnPhd, cpu_insnPhk,
  cpu_insnPhp, cpu_insnPhx, cpu_insnPhy, cpu_insnPla, cpu_insnPlb, cpu_insnPld, cpu_insnPlp,
  cpu_insnPlx, cpu_insnPly, cpu_insnRep, cpu_insnRol, cpu_insnRor, cpu_insnRti, cpu_insnRtl,
  cpu_insnRts, cpu_insnSbc, cpu_insnSec, cpu_insnSed, cpu_insnSei, cpu_insnSep, cpu_insnSta,
  cpu_insnStp, cpu_insnStx, cpu_insnSty, cpu_insnStz, cpu_insnTax, cpu_insnTay, cpu_insnTcd,
  cpu_insnTcs, cpu_insnTdc, cpu_insnTrb, cpu_insnTsb, cpu_insnTsc, cpu_insnTsx, cpu_insnTxa,
  cpu_insnTxs, cpu_insnTxy, cpu_insnTya, cpu_insnTyx, cpu_insnWai, cpu_insnWdm, cpu_insnXba,
  cpu_insnXce,
};

inline constexpr const char* cpu_insnNames[] = {
    "ADC", "AND", "ASL", "BCC", "BCS", "BEQ", "BIT", "BMI", "BNE", "BPL", "BRA", "BRK", "BRL",
    "BVC", "BVS", "CLC", "CLD", "CLI", "CLV", "CMP", "COP", "CPX", "CPY", "DEC", "DEX", "DEY",
    "EOR", "INC", "INX", "INY", "JML", "JMP", "JSL", "JSR", "LDA", "LDX", "LDY", "LSR", "MVN",
    "MVP", "NOP", "ORA", "PEA", "PEI", "PER", "PHA", "PHB", "PHD", "PHK", "PHP", "PHX", "PHY",
    "PLA", "PLB", "PLD", "PLP", "PLX", "PLY", "REP", "ROL", "ROR", "RTI", "RTL", "RTS", "SBC",
    "SEC", "SED", "SEI", "SEP", "STA", "STP", "STX", "STY", "STZ", "TAX", "TAY", "TCD", "TCS",
    "TDC", "TRB", "TSB", "TSC", "TSX", "TXA", "TXS", "TXY", "TYA", "TYX", "WAI", "WDM", "XBA",
    "XCE",
};

// Addressing modes by the form of the operand that follows the opcode.
enum CpuMode : uint8_t {
  cpu_modeImp,   // no operand
  cpu_modeAcc,   // the accumulator forms of the shifts and increments
  cpu_modeImmM,  // immediate, 1 byte with mf set, else 2
  cpu_modeImmX,  // immediate, 1 byte with xf set, else 2
  cpu_modeImm8,  // one byte: BRK and COP signature, REP/SEP mask, WDM
  cpu_modeDp, cpu_modeDpx, cpu_modeDpy, cpu_modeIdp, cpu_modeIdx, cpu_modeIdy, cpu_modeIdl,
  cpu_modeIly, cpu_modeSr, cpu_modeIsy,
  cpu_modeAbs, cpu_modeAbx, cpu_modeAby, cpu_modeAbl, cpu_modeAlx,
  cpu_modeRel,   // 8-bit displacement
  cpu_modeRell,  // 16-bit displacement (BRL, PER)
  cpu_modeBlk,   // the two bank bytes of a block move
  cpu_modeInd,   // JMP (abs)
  cpu_modeIax,   // JMP (abs,X), JSR (abs,X)
  cpu_modeInl,   // JML [abs]
};

// What follows an instruction in the program.
enum CpuFlow : uint8_t {
  cpu_flowNext,          // the next instruction
  cpu_flowBranch,        // Bcc: the target or the next instruction
  cpu_flowBranchAlways,  // BRA, BRL: the target
  cpu_flowJump,          // JMP abs: the target in the same bank
  cpu_flowCall,          // JSR abs: the target, and later the next instruction
  cpu_flowCallOut,       // JSL, JSR (abs,X): a call whose target is not known here
  cpu_flowReturn,        // RTS, RTL, RTI
  cpu_flowEnd,           // BRK, COP, STP and the long and indirect jumps: the path ends
  cpu_flowWait,          // WAI: the next instruction after the wait
  cpu_flowMode,          // REP, SEP: the next instruction in a state the mask gives
  cpu_flowPull,          // PLP: the next instruction in the pulled state
  cpu_flowExchange,      // XCE: the next instruction in the exchanged state
  cpu_flowMove,          // MVN, MVP: the same instruction until the move ends
};

struct CpuOpcode {
  CpuInsn insn;
  CpuMode mode;
  CpuFlow flow;
};

namespace cpu_opcodeTable {
#define O(i, m) {cpu_insn##i, cpu_mode##m, cpu_flowNext}
#define OF(i, m, f) {cpu_insn##i, cpu_mode##m, cpu_flow##f}
inline constexpr CpuOpcode table[256] = {
    // 0x
    OF(Brk, Imm8, End), O(Ora, Idx), OF(Cop, Imm8, End), O(Ora, Sr), O(Tsb, Dp), O(Ora, Dp),
    O(Asl, Dp), O(Ora, Idl), O(Php, Imp), O(Ora, ImmM), O(Asl, Acc), O(Phd, Imp), O(Tsb, Abs),
    O(Ora, Abs), O(Asl, Abs), O(Ora, Abl),
    // 1x
    OF(Bpl, Rel, Branch), O(Ora, Idy), O(Ora, Idp), O(Ora, Isy), O(Trb, Dp), O(Ora, Dpx),
    O(Asl, Dpx), O(Ora, Ily), O(Clc, Imp), O(Ora, Aby), O(Inc, Acc), O(Tcs, Imp), O(Trb, Abs),
    O(Ora, Abx), O(Asl, Abx), O(Ora, Alx),
    // 2x
    OF(Jsr, Abs, Call), O(And, Idx), OF(Jsl, Abl, CallOut), O(And, Sr), O(Bit, Dp), O(And, Dp),
    O(Rol, Dp), O(And, Idl), OF(Plp, Imp, Pull), O(And, ImmM), O(Rol, Acc), O(Pld, Imp),
    O(Bit, Abs), O(And, Abs), O(Rol, Abs), O(And, Abl),
    // 3x
    OF(Bmi, Rel, Branch), O(And, Idy), O(And, Idp), O(And, Isy), O(Bit, Dpx), O(And, Dpx),
    O(Rol, Dpx), O(And, Ily), O(Sec, Imp), O(And, Aby), O(Dec, Acc), O(Tsc, Imp), O(Bit, Abx),
    O(And, Abx), O(Rol, Abx), O(And, Alx),
    // 4x
    OF(Rti, Imp, Return), O(Eor, Idx), O(Wdm, Imm8), O(Eor, Sr), OF(Mvp, Blk, Move), O(Eor, Dp),
    O(Lsr, Dp), O(Eor, Idl), O(Pha, Imp), O(Eor, ImmM), O(Lsr, Acc), O(Phk, Imp),
    OF(Jmp, Abs, Jump), O(Eor, Abs), O(Lsr, Abs), O(Eor, Abl),
    // 5x
    OF(Bvc, Rel, Branch), O(Eor, Idy), O(Eor, Idp), O(Eor, Isy), OF(Mvn, Blk, Move),
    O(Eor, Dpx), O(Lsr, Dpx), O(Eor, Ily), O(Cli, Imp), O(Eor, Aby), O(Phy, Imp), O(Tcd, Imp),
    OF(Jml, Abl, End), O(Eor, Abx), O(Lsr, Abx), O(Eor, Alx),
    // 6x
    OF(Rts, Imp, Return), O(Adc, Idx), O(Per, Rell), O(Adc, Sr), O(Stz, Dp), O(Adc, Dp),
    O(Ror, Dp), O(Adc, Idl), O(Pla, Imp), O(Adc, ImmM), O(Ror, Acc), OF(Rtl, Imp, Return),
    OF(Jmp, Ind, End), O(Adc, Abs), O(Ror, Abs), O(Adc, Abl),
    // 7x
    OF(Bvs, Rel, Branch), O(Adc, Idy), O(Adc, Idp), O(Adc, Isy), O(Stz, Dpx), O(Adc, Dpx),
    O(Ror, Dpx), O(Adc, Ily), O(Sei, Imp), O(Adc, Aby), O(Ply, Imp), O(Tdc, Imp),
    OF(Jmp, Iax, End), O(Adc, Abx), O(Ror, Abx), O(Adc, Alx),
    // 8x
    OF(Bra, Rel, BranchAlways), O(Sta, Idx), OF(Brl, Rell, BranchAlways), O(Sta, Sr),
    O(Sty, Dp), O(Sta, Dp), O(Stx, Dp), O(Sta, Idl), O(Dey, Imp), O(Bit, ImmM), O(Txa, Imp),
    O(Phb, Imp), O(Sty, Abs), O(Sta, Abs), O(Stx, Abs), O(Sta, Abl),
    // 9x
    OF(Bcc, Rel, Branch), O(Sta, Idy), O(Sta, Idp), O(Sta, Isy), O(Sty, Dpx), O(Sta, Dpx),
    O(Stx, Dpy), O(Sta, Ily), O(Tya, Imp), O(Sta, Aby), O(Txs, Imp), O(Txy, Imp), O(Stz, Abs),
    O(Sta, Abx), O(Stz, Abx), O(Sta, Alx),
    // Ax
    O(Ldy, ImmX), O(Lda, Idx), O(Ldx, ImmX), O(Lda, Sr), O(Ldy, Dp), O(Lda, Dp), O(Ldx, Dp),
    O(Lda, Idl), O(Tay, Imp), O(Lda, ImmM), O(Tax, Imp), O(Plb, Imp), O(Ldy, Abs), O(Lda, Abs),
    O(Ldx, Abs), O(Lda, Abl),
    // Bx
    OF(Bcs, Rel, Branch), O(Lda, Idy), O(Lda, Idp), O(Lda, Isy), O(Ldy, Dpx), O(Lda, Dpx),
    O(Ldx, Dpy), O(Lda, Ily), O(Clv, Imp), O(Lda, Aby), O(Tsx, Imp), O(Tyx, Imp), O(Ldy, Abx),
    O(Lda, Abx), O(Ldx, Aby), O(Lda, Alx),
    // Cx
    O(Cpy, ImmX), O(Cmp, Idx), OF(Rep, Imm8, Mode), O(Cmp, Sr), O(Cpy, Dp), O(Cmp, Dp),
    O(Dec, Dp), O(Cmp, Idl), O(Iny, Imp), O(Cmp, ImmM), O(Dex, Imp), OF(Wai, Imp, Wait),
    O(Cpy, Abs), O(Cmp, Abs), O(Dec, Abs), O(Cmp, Abl),
    // Dx
    OF(Bne, Rel, Branch), O(Cmp, Idy), O(Cmp, Idp), O(Cmp, Isy), O(Pei, Dp), O(Cmp, Dpx),
    O(Dec, Dpx), O(Cmp, Ily), O(Cld, Imp), O(Cmp, Aby), O(Phx, Imp), OF(Stp, Imp, End),
    OF(Jml, Inl, End), O(Cmp, Abx), O(Dec, Abx), O(Cmp, Alx),
    // Ex
    O(Cpx, ImmX), O(Sbc, Idx), OF(Sep, Imm8, Mode), O(Sbc, Sr), O(Cpx, Dp), O(Sbc, Dp),
    O(Inc, Dp), O(Sbc, Idl), O(Inx, Imp), O(Sbc, ImmM), O(Nop, Imp), O(Xba, Imp), O(Cpx, Abs),
    O(Sbc, Abs), O(Inc, Abs), O(Sbc, Abl),
    // Fx
    OF(Beq, Rel, Branch), O(Sbc, Idy), O(Sbc, Idp), O(Sbc, Isy), O(Pea, Abs), O(Sbc, Dpx),
    O(Inc, Dpx), O(Sbc, Ily), O(Sed, Imp), O(Sbc, Aby), O(Plx, Imp), OF(Xce, Imp, Exchange),
    OF(Jsr, Iax, CallOut), O(Sbc, Abx), O(Inc, Abx), O(Sbc, Alx),
};
#undef O
#undef OF
}  // namespace cpu_opcodeTable

inline constexpr const CpuOpcode* cpu_opcodes = cpu_opcodeTable::table;

constexpr const char* cpu_opName(uint8_t op) { return cpu_insnNames[cpu_opcodes[op].insn]; }

// Bytes of the instruction, opcode included, with the accumulator 8 bits wide
// (`m8`) or not and the index registers likewise (`x8`).
constexpr int cpu_opLength(uint8_t op, bool m8, bool x8) {
  switch (cpu_opcodes[op].mode) {
    case cpu_modeImp: case cpu_modeAcc: return 1;
    case cpu_modeImmM: return m8 ? 2 : 3;
    case cpu_modeImmX: return x8 ? 2 : 3;
    case cpu_modeImm8: case cpu_modeDp: case cpu_modeDpx: case cpu_modeDpy: case cpu_modeIdp:
    case cpu_modeIdx: case cpu_modeIdy: case cpu_modeIdl: case cpu_modeIly: case cpu_modeSr:
    case cpu_modeIsy: case cpu_modeRel:
      return 2;
    case cpu_modeAbs: case cpu_modeAbx: case cpu_modeAby: case cpu_modeRell: case cpu_modeBlk:
    case cpu_modeInd: case cpu_modeIax: case cpu_modeInl:
      return 3;
    case cpu_modeAbl: case cpu_modeAlx: return 4;
  }
  return 1;
}

// The 24 operations on a memory operand (cpu_ops.h), which follow their
// addressing mode; every other instruction has a sequence of its own. BIT
// immediate (89) and the accumulator forms are among the latter.
constexpr bool cpu_isMemoryOp(uint8_t op) {
  const CpuOpcode& o = cpu_opcodes[op];
  if (o.mode == cpu_modeAcc || op == 0x89) return false;
  switch (o.insn) {
    case cpu_insnOra: case cpu_insnAnd: case cpu_insnEor: case cpu_insnAdc: case cpu_insnSta:
    case cpu_insnLda: case cpu_insnCmp: case cpu_insnSbc: case cpu_insnLdx: case cpu_insnLdy:
    case cpu_insnStx: case cpu_insnSty: case cpu_insnStz: case cpu_insnCpx: case cpu_insnCpy:
    case cpu_insnBit: case cpu_insnAsl: case cpu_insnRol: case cpu_insnLsr: case cpu_insnRor:
    case cpu_insnDec: case cpu_insnInc: case cpu_insnTsb: case cpu_insnTrb:
      return true;
    default:
      return false;
  }
}

// The memory operations whose indexed modes take the extra idle cycle always
// (stores and read-modify-writes; TSB and TRB have no indexed forms).
constexpr bool cpu_writesAlways(uint8_t op) {
  switch (cpu_opcodes[op].insn) {
    case cpu_insnSta: case cpu_insnStz: case cpu_insnAsl: case cpu_insnRol: case cpu_insnLsr:
    case cpu_insnRor: case cpu_insnDec: case cpu_insnInc:
      return true;
    default:
      return false;
  }
}

// The operand bytes an instruction fetches straight after its opcode, before
// any other bus cycle (a poll between them is no bus cycle): all of them,
// except that the operations read an immediate operand themselves, JSL pushes
// the program bank before its bank byte and JSR (abs,X) pushes pc before its
// second byte. Generated code may count this run of fetches together. The
// count restates the instruction definitions (cpu_instructions.h): the test
// RcHelpers.LeadingFetchesFollowTheDefinitions runs every definition in
// every state and fails where the two part.
constexpr int cpu_leadingFetches(uint8_t op, bool m8, bool x8) {
  const CpuMode mode = cpu_opcodes[op].mode;
  if (cpu_isMemoryOp(op) && (mode == cpu_modeImmM || mode == cpu_modeImmX)) return 0;
  if (op == 0x22) return 2;  // JSL
  if (op == 0xfc) return 1;  // JSR (abs,X)
  return cpu_opLength(op, m8, x8) - 1;
}
// clang-format on
