// The generator's decoder, on the CPU's one opcode table (snes/cpu_opcodes.h:
// each opcode's instruction, addressing mode, length by state and control
// flow): an instruction at an address in a state, where a branch or jump
// goes, and the state after REP or SEP.
#pragma once

#include <cstdint>
#include <string>

#include "cpu_opcodes.h"
#include "recomp.h"

// The control flow of an opcode, from the table.
inline CpuFlow rg_flowOf(uint8_t op) { return cpu_opcodes[op].flow; }

// The address of the instruction's byte i: the program counter wraps within
// the bank.
uint32_t rg_fetchAdr(uint32_t adr, int i);

// Branch or jump target within the bank.
uint16_t rg_targetOf(const RgInsn& in, uint32_t adr);

// The operand as an assembler writes it ("#$38", "$0123,X", "($12),Y", a
// branch's target "$8123", the block move's "$7E,$7F": source bank, then
// destination); empty for the implied forms.
std::string rg_operandText(const RgInsn& in, uint32_t adr);

// The state after REP (op $C2) or SEP with this mask.
int rg_applyMask(int state, uint8_t op, uint8_t mask);
