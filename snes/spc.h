// The SPC700 sound processor interpreter.
// NOTE: interface skeleton; the full record is filled in with the sound work.
#pragma once

#include <cstdint>

#include "statehandler.h"

typedef uint8_t (*SpcReadHandler)(void* mem, uint16_t adr);
typedef void (*SpcWriteHandler)(void* mem, uint16_t adr, uint8_t val);
typedef void (*SpcIdleHandler)(void* mem, bool waiting);

struct Spc {
  void* mem;
  SpcReadHandler read;
  SpcWriteHandler write;
  SpcIdleHandler idle;
};

Spc* spc_init(void* mem, SpcReadHandler read, SpcWriteHandler write, SpcIdleHandler idle);
void spc_free(Spc* spc);
void spc_reset(Spc* spc, bool hard);
void spc_runOpcode(Spc* spc);
void spc_handleState(Spc* spc, StateHandler* sh);
