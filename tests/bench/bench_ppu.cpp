// Picture-processor benchmark: runs whole frames of a graphics-heavy scene
// (three backgrounds, 128 large sprites, sub-screen colour math with half
// colour, windows; then a Mode 7 scene) and prints frames per second and
// the share of the frame time spent drawing lines.
//
// The machine runs a ROM that only loops, so the frame time is the clock
// plus the renderer. Within the same run the lines of each frame are drawn
// a second time on their own and timed, which gives the renderer's share.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ppu.h"
#include "rombuild.h"
#include "romrun.h"
#include "snes.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t rng = 12345;
uint32_t next() {
  rng = rng * 1103515245u + 12345u;
  return rng >> 8;
}

void w(Ppu* ppu, int reg, int val) { ppu_write(ppu, (uint8_t)(reg & 0xff), (uint8_t)val); }

void fillVramRandom(Ppu* ppu) {
  w(ppu, 0x2115, 0x80);
  w(ppu, 0x2116, 0);
  w(ppu, 0x2117, 0);
  for (int i = 0; i < 0x8000; i++) {
    w(ppu, 0x2118, next() & 0xff);
    w(ppu, 0x2119, next() & 0xff);
  }
  w(ppu, 0x2121, 0);
  for (int i = 0; i < 512; i++) w(ppu, 0x2122, next() & 0xff);
}

void layeredScene(Ppu* ppu) {
  fillVramRandom(ppu);
  w(ppu, 0x2105, 0x09);  // Mode 1, BG3 in front
  w(ppu, 0x2107, 0x40);
  w(ppu, 0x2108, 0x44);
  w(ppu, 0x2109, 0x48);
  w(ppu, 0x210b, 0x10);
  w(ppu, 0x210c, 0x02);
  w(ppu, 0x2101, 0x62);  // 16/32 sprites
  w(ppu, 0x2102, 0);
  w(ppu, 0x2103, 0);
  for (int i = 0; i < 128; i++) {
    w(ppu, 0x2104, next() & 0xff);
    w(ppu, 0x2104, next() % 224);
    w(ppu, 0x2104, next() & 0xff);
    w(ppu, 0x2104, next() & 0xff);
  }
  for (int i = 0; i < 32; i++) w(ppu, 0x2104, 0xaa);  // all large
  w(ppu, 0x212c, 0x13);  // main: BG1, BG2, sprites
  w(ppu, 0x212d, 0x06);  // sub: BG2, BG3
  w(ppu, 0x212e, 0x02);
  w(ppu, 0x2123, 0x20);
  w(ppu, 0x2126, 40);
  w(ppu, 0x2127, 200);
  w(ppu, 0x2130, 0x02);
  w(ppu, 0x2131, 0x61);  // add sub screen, half, BG1 and backdrop
  w(ppu, 0x2100, 0x0f);
}

void mode7Scene(Ppu* ppu) {
  w(ppu, 0x2105, 0x07);
  w(ppu, 0x211b, 0xb5);
  w(ppu, 0x211b, 0x00);
  w(ppu, 0x211c, 0x4a);
  w(ppu, 0x211c, 0xff);
  w(ppu, 0x211d, 0xb6);
  w(ppu, 0x211d, 0x00);
  w(ppu, 0x211e, 0xb5);
  w(ppu, 0x211e, 0x00);
  w(ppu, 0x211a, 0xc0);
  w(ppu, 0x212c, 0x11);
  w(ppu, 0x212d, 0x00);
  w(ppu, 0x2131, 0x00);
}

struct Result {
  double fps, renderShare;
};

Result run(Snes* snes, int frames) {
  Ppu* ppu = snes->ppu;
  double frameSeconds = 0, renderSeconds = 0;
  for (int f = 0; f < frames; f++) {
    auto t0 = Clock::now();
    snes_runFrame(snes);
    auto t1 = Clock::now();
    int lines = ppu->frameOverscan ? 239 : 224;
    for (int line = 1; line <= lines; line++) ppu_runLine(ppu, line);
    auto t2 = Clock::now();
    frameSeconds += std::chrono::duration<double>(t1 - t0).count();
    renderSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  return {frames / frameSeconds, renderSeconds / frameSeconds};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : 300;
  if (frames < 1) frames = 1;
  RomLayout layout;
  // SEI, then BRA to itself
  Snes* snes = rr_boot(buildRom(layout, {0x78, 0x80, 0xfe}));
  if (!snes) {
    printf("could not build the machine\n");
    return 1;
  }
  snes_setPixelFormat(snes, ppu_pixelOutputFormatBGRX);
  std::vector<uint8_t> pic(512 * 480 * 4);

  layeredScene(snes->ppu);
  snes_runFrame(snes);
  Result a = run(snes, frames);
  snes_copyPixels(snes, pic.data());
  printf("layered scene (Mode 1, 3 layers, 128 sprites, colour math): %.1f frames/s, renderer %.1f%% of frame time\n",
         a.fps, 100.0 * a.renderShare);

  mode7Scene(snes->ppu);
  snes_runFrame(snes);
  Result b = run(snes, frames);
  printf("Mode 7 scene with sprites: %.1f frames/s, renderer %.1f%% of frame time\n", b.fps, 100.0 * b.renderShare);
  snes_free(snes);
  return 0;
}
