// Sprite evaluation: the sprites of a line from OAM, the limits of 32
// sprites and 34 slivers per line, and their pixels drawn into the line's
// sprite buffers for the renderers.
#include <bit>
#include <cstring>

#include "ppu.h"
#include "ppu_render.h"
#include "snes.h"

static const int spriteSizes[8][2] = {{8, 16}, {8, 32}, {8, 64}, {16, 32}, {16, 64}, {32, 64}, {16, 32}, {16, 32}};

// Bit planes spread over the 8 bytes of a 64-bit word.
static constexpr PlaneSpread<8> planeSpread;

// The pixel values of one 8-pixel row from the bit-plane words `planes`
// (each the low and the high plane of a pair), pixel i in byte i.
static inline uint64_t ppu_rowPixels(const uint16_t* planes, int pairs, bool flipped) {
  const uint64_t(*spread)[1] = planeSpread.byBit[flipped];
  uint64_t v = 0;
  for (int i = 0; i < pairs; i++) {
    v |= spread[planes[i] & 0xff][0] << (2 * i);
    v |= spread[planes[i] >> 8][0] << (2 * i + 1);
  }
  return v;
}

// The 8 dots of a sliver from dot sx on (all on the line), pixel values
// `colours` (byte i the value of dot sx + i, 0-15): where a value is not 0,
// the sprite buffers take paletteBits + value and the priority.
static inline void ppu_putSliver(Ppu* ppu, int sx, uint64_t colours, uint8_t paletteBits, uint8_t priority) {
  const uint64_t ones = 0x0101010101010101ull;
  // a byte's bit 7 after adding $7F: its value (at most 15) is not 0
  const uint64_t shown = (((colours + 0x7f * ones) >> 7) & ones) * 0xff;
  uint64_t pixels, priorities;
  memcpy(&pixels, ppu->objPixelBuffer + sx, 8);
  memcpy(&priorities, ppu->objPriorityBuffer + sx, 8);
  pixels = (pixels & ~shown) | ((colours + paletteBits * ones) & shown);
  priorities = (priorities & ~shown) | (priority * ones & shown);
  memcpy(ppu->objPixelBuffer + sx, &pixels, 8);
  memcpy(ppu->objPriorityBuffer + sx, &priorities, 8);
}

// For every sprite line (0-255), the sprites whose rows cover it: bit s of
// the two words for sprite s. Made from OAM, the sprite size and the
// interlace setting when they have changed.
static void ppu_sortSpriteLines(Ppu* ppu) {
  memset(ppu->objLines, 0, sizeof ppu->objLines);
  for (int s = 0; s < 128; s++) {
    const int index = 2 * s;
    const uint8_t high = ppu->highOam[index >> 3];
    const int size = spriteSizes[ppu->objSize & 7][(high >> ((index & 7) + 1)) & 1];
    const int height = ppu->objInterlace ? size / 2 : size;
    const int y = ppu->oam[index] >> 8;
    for (int row = 0; row < height; row++) ppu->objLines[(y + row) & 0xff][s >> 6] |= 1ull << (s & 63);
  }
  ppu->objLinesValid = true;
}

void ppu_evaluateSprites(Ppu* ppu, int line) {
  if (!ppu->objLinesValid) ppu_sortSpriteLines(ppu);
  uint8_t index = ppu->objPriority ? (uint8_t)(ppu->oamAdr & 0xfe) : 0;
  uint8_t found[32];
  int foundCount = 0;
  // the sprites on the line in OAM order from `index`, wrapping: those
  // from its sprite number up, then those below it
  const uint64_t* onLine = ppu->objLines[(uint8_t)line];
  const int first = index >> 1;
  for (int pass = 0; pass < 2 && foundCount <= 32; pass++) {
    for (int word = 0; word < 2; word++) {
      uint64_t bits = onLine[word];
      // pass 0: sprites >= first; pass 1: sprites < first
      const int base = 64 * word;
      if (pass == 0) bits &= first >= base + 64 ? 0 : first <= base ? ~0ull : ~0ull << (first - base);
      else bits &= first >= base + 64 ? ~0ull : first <= base ? 0 : ~(~0ull << (first - base));
      while (bits) {
        const int s = base + std::countr_zero(bits);
        bits &= bits - 1;
        const uint8_t at = (uint8_t)(2 * s);
        const uint8_t high = ppu->highOam[at >> 3];
        const int size = spriteSizes[ppu->objSize & 7][(high >> ((at & 7) + 1)) & 1];
        int x = (ppu->oam[at] & 0xff) | (((high >> (at & 7)) & 1) << 8);
        if (x > 255) x -= 512;
        if (x > -size) {
          if (foundCount == 32) {
            ppu->rangeOver = true;
            foundCount = 33;
            break;
          }
          found[foundCount++] = at;
        }
      }
      if (foundCount > 32) break;
    }
  }
  if (foundCount > 32) foundCount = 32;
  // Draw from the last found to the first, so earlier sprites end up on top.
  // A sliver wholly on the line goes in 8 dots at once, not for the per-dot
  // renderer (the reference form).
  const bool wholeSlivers = !ppu->snes->reference.renderer;
  int slivers = 0;
  for (int f = foundCount - 1; f >= 0; f--) {
    index = found[f];
    uint8_t high = ppu->highOam[index >> 3];
    int size = spriteSizes[ppu->objSize & 7][(high >> ((index & 7) + 1)) & 1];
    int row = (uint8_t)(line - (ppu->oam[index] >> 8));
    int x = (ppu->oam[index] & 0xff) | (((high >> (index & 7)) & 1) << 8);
    if (x > 255) x -= 512;
    if (ppu->objInterlace) row = row * 2 + (ppu->evenFrame ? 0 : 1);
    uint16_t attr = ppu->oam[(uint8_t)(index + 1)];
    if (attr & 0x8000) row = size - 1 - row;
    bool hFlip = attr & 0x4000;
    uint16_t base = (attr & 0x100) ? ppu->objTileAdr2 : ppu->objTileAdr1;
    uint8_t paletteBits = (uint8_t)(128 + 16 * ((attr >> 9) & 7));
    uint8_t priority = (attr >> 12) & 3;
    for (int col = 0; col < size; col += 8) {
      int sx = x + col;
      if (sx <= -8 || sx > 255) continue;
      slivers++;
      if (slivers > 34) {
        ppu->timeOver = true;
        return;
      }
      int usedCol = hFlip ? size - 1 - col : col;
      uint8_t tile = (uint8_t)(((((attr & 0xff) >> 4) + (row >> 3)) << 4) | (((attr & 0x0f) + usedCol / 8) & 0x0f));
      uint16_t w = (uint16_t)(base + 16 * tile + (row & 7));
      const uint16_t planes[2] = {ppu->vram[w & 0x7fff], ppu->vram[(uint16_t)(w + 8) & 0x7fff]};
      const uint64_t colours = ppu_rowPixels(planes, 2, hFlip);
      if (wholeSlivers && sx >= 0 && sx <= 248) {  // the whole sliver on the line: its 8 dots at once
        ppu_putSliver(ppu, sx, colours, paletteBits, priority);
        continue;
      }
      for (int d = 0; d < 8; d++) {
        int colour = (int)(colours >> (8 * d)) & 0xff;
        int px = sx + d;
        if (colour != 0 && px >= 0 && px <= 255) {
          ppu->objPixelBuffer[px] = (uint8_t)(paletteBits + colour);
          ppu->objPriorityBuffer[px] = priority;
        }
      }
    }
  }
}
