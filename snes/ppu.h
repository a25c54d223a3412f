// The picture processor: VRAM, CGRAM, OAM, every register, the line renderer
// and the picture copy.
// NOTE: interface skeleton; the full record is filled in with the PPU work.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

enum {
  ppu_pixelOutputFormatXBGR = 0,
  ppu_pixelOutputFormatBGRX = 1,
};

struct Ppu {
  Snes* snes;
  bool evenFrame;
  bool frameInterlace;
  bool interlace;
  bool overscan;
  bool frameOverscan;
  uint8_t pixelOutputFormat;
};

Ppu* ppu_init(Snes* snes);
void ppu_free(Ppu* ppu);
void ppu_reset(Ppu* ppu);
uint8_t ppu_read(Ppu* ppu, uint8_t adr);
void ppu_write(Ppu* ppu, uint8_t adr, uint8_t val);
void ppu_setPixelOutputFormat(Ppu* ppu, int pixelOutputFormat);
bool ppu_checkOverscan(Ppu* ppu);
void ppu_handleVblank(Ppu* ppu);
void ppu_handleFrameStart(Ppu* ppu);
void ppu_handleState(Ppu* ppu, StateHandler* sh);
void ppu_runLine(Ppu* ppu, int line);
void ppu_putPixels(Ppu* ppu, uint8_t* pixels);
