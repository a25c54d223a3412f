// The emitter's pieces: the text of one chunk being written, the entry being
// emitted, and how its code goes on once the instruction is done.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "recomp.h"

// The text of one chunk: its entries and the lines written so far.
struct RgEmitter {
  const RgImage& img;
  const RgList& list;
  const std::set<RgEntry>& inChunk;  // entries of this chunk
  std::string out;

  // One line of the chunk body, indented.
  void line(const char* f, ...);
  bool has(uint32_t adr, int state) const { return inChunk.count({adr, state}) != 0; }
  // "goto L_xxxx_s;" when the entry exists in this chunk, else "return true;".
  std::string go(uint32_t adr, int state) const;
};

// The entry being emitted: the instruction, its address and state, and the
// addresses its continuation is written with.
struct RgInsnAt {
  const RgInsn& in;
  uint8_t op;
  uint32_t adr;  // bank << 16 | address
  int s;  // state: xf * 2 + mf
  uint32_t bank;  // bank << 16
  uint16_t a, next;  // its address and the next instruction's in the bank
  uint32_t nextAdr;  // bank << 16 | next
  uint32_t v;  // the operand
};

// How the code goes on after the instruction.
enum class RgCont {
  Next,  // on to the next instruction in the same state
  Return,  // back to the dispatcher
  Branch,  // a conditional branch: its target or the next instruction
  Jump,  // BRA, BRL and JMP abs: their target
  Repeat,  // MVN, MVP: the same entry until the move is done
  Mode,  // REP, SEP: the next instruction in the new state
  Plp,  // PLP: the next instruction in the state the list expects
};

// The continuation of an opcode, by its control flow in the opcode table:
// calls, returns, the ends of paths, WAI and XCE return to the dispatcher.
RgCont rg_contOf(uint8_t op);
