// The SPC700 sound processor interpreter.
//
// The processor knows nothing of the memory map: every bus access it makes,
// and every internal cycle, is exactly one call of one of the three callbacks
// below, so the owner can advance the sound clock by one cycle per call. An
// instruction's length in cycles is the number of calls it makes.
#pragma once

#include <cstdint>

#include "statehandler.h"

// read(owner, address) returns the byte at the address.
typedef uint8_t (*SpcReadHandler)(void* mem, uint16_t adr);
// write(owner, address, value).
typedef void (*SpcWriteHandler)(void* mem, uint16_t adr, uint8_t val);
// idle(owner, waiting): one cycle without a bus access; `waiting` is true
// only for the cycles a stopped processor spends.
typedef void (*SpcIdleHandler)(void* mem, bool waiting);

struct Spc {
  void* mem;  // the owner, passed back to every callback
  SpcReadHandler read;
  SpcWriteHandler write;
  SpcIdleHandler idle;
  uint8_t a;
  uint8_t x;
  uint8_t y;
  uint8_t sp;  // the stack lives in page 1 and grows downwards
  uint16_t pc;
  bool c;  // carry
  bool z;  // zero
  bool v;  // overflow
  bool n;  // negative
  bool i;  // interrupt enable (stored only: there is no interrupt input)
  bool h;  // half carry
  bool p;  // direct page select: page 1 when set, page 0 when clear
  bool b;  // break
  bool stopped;  // SLEEP or STOP ran: only idle cycles until a reset
  bool resetWanted;  // the reset sequence runs at the next step
  // Not state: the owner is the APU and the callbacks are its own (set by
  // apu_init; whoever puts other callbacks in clears it), so that the
  // interpreter may call the APU's bus directly.
  bool onApu;
};

// A new processor holding the owner and the callbacks; the rest of the
// record is set by spc_reset.
Spc* spc_init(void* mem, SpcReadHandler read, SpcWriteHandler write, SpcIdleHandler idle);
void spc_free(Spc* spc);
// hard: registers, pc and flags to 0. Always: leaves the stopped state and
// asks for the reset sequence at the next step.
void spc_reset(Spc* spc, bool hard);
// One step: the reset sequence, one idle cycle while stopped, or one whole
// instruction.
void spc_runOpcode(Spc* spc);
// The processor's whole state (registers, pc, flags, stopped, resetWanted)
// as one number, and back: for its owner to tell states apart and put one
// back.
uint64_t spc_saveRegs(const Spc* spc);
void spc_loadRegs(Spc* spc, uint64_t regs);
// One step as spc_runOpcode on the APU's own bus, for the APU's processor
// with the fast sound cycles (the APU has looked).
void spc_runOpcodeOnApu(Spc* spc);
// One step as spc_runOpcode on the APU's own bus, each read and write going
// through apu_watchRead and apu_watchWrite (only for the APU's processor).
void spc_runOpcodeWatched(Spc* spc);
// 16 bytes: the flags, stopped and resetWanted as bools, a, x, y, sp as
// bytes, pc as a word. The callbacks and the owner are not state.
void spc_handleState(Spc* spc, StateHandler* sh);
