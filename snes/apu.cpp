// NOTE: placeholder until the sound side lands.
#include "apu.h"

#include <cstdlib>
#include <cstring>

#include "dsp.h"
#include "spc.h"

static uint8_t apu_spcRead(void* mem, uint16_t adr) { return ((Apu*)mem)->ram[adr]; }
static void apu_spcWrite(void* mem, uint16_t adr, uint8_t val) { ((Apu*)mem)->ram[adr] = val; }
static void apu_spcIdle(void* mem, bool waiting) { (void)mem; (void)waiting; }

Apu* apu_init(Snes* snes) {
  Apu* apu = (Apu*)calloc(1, sizeof(Apu));
  apu->snes = snes;
  apu->spc = spc_init(apu, apu_spcRead, apu_spcWrite, apu_spcIdle);
  apu->dsp = dsp_init(apu);
  return apu;
}
void apu_free(Apu* apu) {
  spc_free(apu->spc);
  dsp_free(apu->dsp);
  free(apu);
}
void apu_reset(Apu* apu) {
  spc_reset(apu->spc, true);
  dsp_reset(apu->dsp);
  memset(apu->ram, 0, sizeof(apu->ram));
  memset(apu->inPorts, 0, sizeof(apu->inPorts));
  memset(apu->outPorts, 0, sizeof(apu->outPorts));
}
int32_t apu_runCycles(Apu* apu, int32_t wantedCycles) {
  (void)apu;
  return wantedCycles > 0 ? wantedCycles : 0;
}
void apu_handleState(Apu* apu, StateHandler* sh) {
  static uint8_t filler[65567];
  sh_handleByteArray(sh, filler, sizeof(filler));
  spc_handleState(apu->spc, sh);
  dsp_handleState(apu->dsp, sh);
}
