// NOTE: placeholder until the S-DSP lands.
#include "dsp.h"

#include <cstdlib>
#include <cstring>

Dsp* dsp_init(Apu* apu) {
  Dsp* dsp = (Dsp*)calloc(1, sizeof(Dsp));
  dsp->apu = apu;
  return dsp;
}
void dsp_free(Dsp* dsp) { free(dsp); }
void dsp_reset(Dsp* dsp) { (void)dsp; }
void dsp_cycle(Dsp* dsp) { (void)dsp; }
uint8_t dsp_read(Dsp* dsp, uint8_t adr) { (void)dsp; (void)adr; return 0; }
void dsp_write(Dsp* dsp, uint8_t adr, uint8_t val) { (void)dsp; (void)adr; (void)val; }
void dsp_getSamples(Dsp* dsp, int16_t* sampleData, int samplesPerFrame) {
  (void)dsp;
  memset(sampleData, 0, sizeof(int16_t) * 2 * samplesPerFrame);
}
void dsp_handleState(Dsp* dsp, StateHandler* sh) {
  static uint8_t filler[681];
  sh_handleByteArray(sh, filler, sizeof(filler));
  (void)dsp;
}
