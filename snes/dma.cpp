// NOTE: placeholder until the DMA controller lands.
#include "dma.h"

#include <cstdlib>

Dma* dma_init(Snes* snes) {
  Dma* dma = (Dma*)calloc(1, sizeof(Dma));
  dma->snes = snes;
  return dma;
}
void dma_free(Dma* dma) { free(dma); }
void dma_reset(Dma* dma) {
  dma->dmaState = 0;
  dma->hdmaInitRequested = false;
  dma->hdmaRunRequested = false;
}
uint8_t dma_read(Dma* dma, uint16_t adr) { (void)dma; (void)adr; return 0; }
void dma_write(Dma* dma, uint16_t adr, uint8_t val) { (void)dma; (void)adr; (void)val; }
void dma_startDma(Dma* dma, uint8_t val, bool hdma) { (void)dma; (void)val; (void)hdma; }
void dma_handleDma(Dma* dma, int cpuCycles) {
  (void)cpuCycles;
  dma->hdmaInitRequested = false;
  dma->hdmaRunRequested = false;
}
void dma_handleState(Dma* dma, StateHandler* sh) {
  static uint8_t filler[171];
  sh_handleByteArray(sh, filler, sizeof(filler));
  (void)dma;
}
