// The DMA and HDMA controller.
// NOTE: interface skeleton; the full record is filled in with the DMA work.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

struct Dma {
  Snes* snes;
  uint8_t dmaState;
  bool hdmaInitRequested;
  bool hdmaRunRequested;
};

Dma* dma_init(Snes* snes);
void dma_free(Dma* dma);
void dma_reset(Dma* dma);
uint8_t dma_read(Dma* dma, uint16_t adr);
void dma_write(Dma* dma, uint16_t adr, uint8_t val);
void dma_startDma(Dma* dma, uint8_t val, bool hdma);
void dma_handleDma(Dma* dma, int cpuCycles);
void dma_handleState(Dma* dma, StateHandler* sh);
