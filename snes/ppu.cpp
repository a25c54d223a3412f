// NOTE: placeholder until the picture processor lands.
#include "ppu.h"

#include <cstdlib>
#include <cstring>

Ppu* ppu_init(Snes* snes) {
  Ppu* ppu = (Ppu*)calloc(1, sizeof(Ppu));
  ppu->snes = snes;
  ppu->pixelOutputFormat = ppu_pixelOutputFormatBGRX;
  return ppu;
}
void ppu_free(Ppu* ppu) { free(ppu); }
void ppu_reset(Ppu* ppu) {
  ppu->evenFrame = false;
  ppu->frameInterlace = false;
  ppu->interlace = false;
  ppu->overscan = false;
  ppu->frameOverscan = false;
}
uint8_t ppu_read(Ppu* ppu, uint8_t adr) { (void)ppu; (void)adr; return 0; }
void ppu_write(Ppu* ppu, uint8_t adr, uint8_t val) { (void)ppu; (void)adr; (void)val; }
void ppu_setPixelOutputFormat(Ppu* ppu, int f) { ppu->pixelOutputFormat = (uint8_t)f; }
bool ppu_checkOverscan(Ppu* ppu) {
  ppu->frameOverscan = ppu->overscan;
  return ppu->frameOverscan;
}
void ppu_handleVblank(Ppu* ppu) { ppu->frameInterlace = ppu->interlace; }
void ppu_handleFrameStart(Ppu* ppu) { ppu->evenFrame = !ppu->evenFrame; }
void ppu_handleState(Ppu* ppu, StateHandler* sh) {
  static uint8_t filler[67300];
  sh_handleByteArray(sh, filler, sizeof(filler));
  (void)ppu;
}
void ppu_runLine(Ppu* ppu, int line) { (void)ppu; (void)line; }
void ppu_putPixels(Ppu* ppu, uint8_t* pixels) { (void)ppu; memset(pixels, 0, 512 * 480 * 4); }
