// NOTE: placeholder until the sound processor lands.
#include "spc.h"

#include <cstdlib>

Spc* spc_init(void* mem, SpcReadHandler read, SpcWriteHandler write, SpcIdleHandler idle) {
  Spc* spc = (Spc*)calloc(1, sizeof(Spc));
  spc->mem = mem;
  spc->read = read;
  spc->write = write;
  spc->idle = idle;
  return spc;
}
void spc_free(Spc* spc) { free(spc); }
void spc_reset(Spc* spc, bool hard) { (void)spc; (void)hard; }
void spc_runOpcode(Spc* spc) { spc->idle(spc->mem, false); }
void spc_handleState(Spc* spc, StateHandler* sh) {
  static uint8_t filler[16];
  sh_handleByteArray(sh, filler, sizeof(filler));
  (void)spc;
}
