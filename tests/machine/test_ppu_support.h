// Helpers shared by the picture-processor tests: a machine built from a
// synthetic ROM, register-level writers for the memories, and readers for the
// rendered pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "state_bytes.h"
#include "ppu.h"
#include "rombuild.h"
#include "romrun.h"
#include "snes.h"

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// A 5-bit component as the renderer puts it out at full brightness.
inline int expand5(int c) { return (c << 3) | (c >> 2); }
inline Rgb full(int r, int g, int b) { return {expand5(r), expand5(g), expand5(b)}; }
inline uint16_t bgr15(int r, int g, int b) { return (uint16_t)(r | (g << 5) | (b << 10)); }

class PpuTest : public ::testing::Test {
 protected:
  Snes* snes = nullptr;
  Ppu* ppu = nullptr;

  void SetUp() override {
    snes = rr_boot(buildRom(RomLayout{}));
    ASSERT_NE(snes, nullptr);
    ppu = snes->ppu;
    ppu_setPixelOutputFormat(ppu, ppu_pixelOutputFormatBGRX);  // the host's format
  }
  void TearDown() override {
    if (snes) snes_free(snes);
  }

  void w(int reg, int val) { ppu_write(ppu, (uint8_t)(reg & 0xff), (uint8_t)val); }
  uint8_t r(int reg) { return ppu_read(ppu, (uint8_t)(reg & 0xff)); }
  void w16(int reg, int val) {
    w(reg, val & 0xff);
    w(reg, (val >> 8) & 0xff);
  }

  void vramAddr(int adr) {
    w(0x2115, 0x80);
    w(0x2116, adr & 0xff);
    w(0x2117, (adr >> 8) & 0xff);
  }
  void vramWord(int adr, uint16_t val) {
    vramAddr(adr);
    w(0x2118, val & 0xff);
    w(0x2119, val >> 8);
  }
  void cgramWord(int index, uint16_t val) {
    w(0x2121, index);
    w(0x2122, val & 0xff);
    w(0x2122, val >> 8);
  }
  // A tile of `depth` bits per pixel whose every pixel has colour `value`,
  // stored at tile number `n` of the tile data at `tileAdr`.
  void solidTile(int tileAdr, int n, int depth, int value) {
    int base = tileAdr + n * depth * 4;
    for (int plane = 0; plane < depth; plane += 2) {
      uint16_t word = (uint16_t)(((value >> plane) & 1 ? 0x00ff : 0) | ((value >> (plane + 1)) & 1 ? 0xff00 : 0));
      for (int row = 0; row < 8; row++) vramWord(base + plane * 4 + row, word);
    }
  }
  // A tile whose pixel columns alternate between colour a (even) and b (odd).
  void stripedTile(int tileAdr, int n, int depth, int a, int b) {
    int base = tileAdr + n * depth * 4;
    for (int plane = 0; plane < depth; plane += 2) {
      int lo = 0, hi = 0;
      for (int px = 0; px < 8; px++) {
        int v = (px & 1) ? b : a;
        if ((v >> plane) & 1) lo |= 0x80 >> px;
        if ((v >> (plane + 1)) & 1) hi |= 0x80 >> px;
      }
      for (int row = 0; row < 8; row++) vramWord(base + plane * 4 + row, (uint16_t)(lo | (hi << 8)));
    }
  }
  // Fills the 32x32 tile map at word address `mapAdr` with one entry.
  void fillMap(int mapAdr, uint16_t entry) {
    for (int i = 0; i < 1024; i++) vramWord(mapAdr + i, entry);
  }

  // The two output pixels of dot x on the pixel-buffer row of `line`.
  Rgb outPixel(int line, int x, bool right) {
    int row = ppu->evenFrame ? line - 1 : line + 238;
    const uint8_t* p = &ppu->pixelBuffer[row * 2048 + x * 8 + (right ? 4 : 0) + ppu->pixelOutputFormat];
    return {p[2], p[1], p[0]};
  }
  Rgb mainPixel(int line, int x) { return outPixel(line, x, true); }
  Rgb subPixel(int line, int x) { return outPixel(line, x, false); }

  std::vector<uint8_t> saveState() {
    return sb_save([&](StateHandler* sh) { ppu_handleState(ppu, sh); });
  }
  void loadState(const std::vector<uint8_t>& data) {
    sb_load(data.data(), (int)data.size(), [&](StateHandler* sh) { ppu_handleState(ppu, sh); });
  }
};
