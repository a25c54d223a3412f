// The DMA and HDMA controller: eight channels that copy bytes between the A
// bus (the CPU address space) and the B bus ($2100-$21FF), either as one
// block while the CPU stands still (general DMA, $420B) or a few bytes at the
// end of every visible line from a table re-read each frame (HDMA, $420C).
// The controller has no clock of its own: it is serviced at the start of
// every CPU bus and idle cycle and advances the master clock itself.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

struct DmaChannel {
  uint8_t bAdr;  // $43x1: B-bus address (low byte of $21xx)
  uint16_t aAdr;  // $43x2/3: A-bus address; HDMA table start
  uint8_t aBank;  // $43x4: A-bus bank; HDMA table bank
  uint16_t size;  // $43x5/6: DMA byte count (0 = 65,536); indirect HDMA data address
  uint8_t indBank;  // $43x7: bank of indirect HDMA data
  uint16_t tableAdr;  // $43x8/9: current HDMA table address
  uint8_t repCount;  // $43xA: HDMA line counter, bit 7 repeat, bits 0-6 lines left
  uint8_t unusedByte;  // $43xB/$43xF: spare read/write byte
  bool dmaActive;  // general DMA pending or running on this channel
  bool hdmaActive;  // HDMA enabled on this channel
  uint8_t mode;  // $43x0 bits 0-2: transfer pattern 0-7
  bool fixed;  // $43x0 bit 3: the A address does not move
  bool decrement;  // $43x0 bit 4: the A address counts down
  bool indirect;  // $43x0 bit 6: HDMA table entries point to the data
  bool fromB;  // $43x0 bit 7: B bus to A bus
  bool unusedBit;  // $43x0 bit 5: stored and read back only
  bool doTransfer;  // HDMA: transfer on this line
  bool terminated;  // HDMA: the table has ended for this frame
};

struct Dma {
  Snes* snes;
  DmaChannel channel[8];
  uint8_t dmaState;  // 0 idle; 1 started, waiting one CPU cycle; 2 runs at the next service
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
// Whether dma_handleDma has anything to do: a general DMA started or due,
// or an HDMA initialisation or line requested.
inline bool dma_isPending(const Dma* dma) {
  return dma->dmaState != 0 || dma->hdmaInitRequested || dma->hdmaRunRequested;
}
void dma_handleState(Dma* dma, StateHandler* sh);
