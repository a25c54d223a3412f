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

// ppu_putSliver for a sliver that is not all on the line: those of its dots
// from dot sx on that are, one by one (out of line: the fast form takes it
// only at the line's two ends).
__attribute__((noinline)) static void ppu_putSliverClipped(Ppu* ppu, int sx, uint64_t colours, uint8_t paletteBits,
                                                           uint8_t priority) {
  for (int d = 0; d < 8; d++) {
    int colour = (int)(colours >> (8 * d)) & 0xff;
    int px = sx + d;
    if (colour != 0 && px >= 0 && px <= 255) {
      ppu->objPixelBuffer[px] = (uint8_t)(paletteBits + colour);
      ppu->objPriorityBuffer[px] = priority;
    }
  }
}

// The sprites of a line, the reference form: the range test of all 128 in
// OAM order from the rotation start `index`, wrapping; at most 32 go into
// `found`, a 33rd sets rangeOver. Returns how many were found.
static int ppu_findSpritesPlain(Ppu* ppu, int line, uint8_t index, uint8_t* found) {
  int foundCount = 0;
  for (int i = 0; i < 128; i++, index = (uint8_t)(index + 2)) {
    const uint8_t high = ppu->highOam[index >> 3];
    const int size = spriteSizes[ppu->objSize & 7][(high >> ((index & 7) + 1)) & 1];
    const int height = ppu->objInterlace ? size / 2 : size;
    if ((uint8_t)(line - (ppu->oam[index] >> 8)) >= height) continue;
    int x = (ppu->oam[index] & 0xff) | (((high >> (index & 7)) & 1) << 8);
    if (x > 255) x -= 512;
    if (x <= -size) continue;
    if (foundCount == 32) {
      ppu->rangeOver = true;
      break;
    }
    found[foundCount++] = index;
  }
  return foundCount;
}

// Draws the found sprites (OAM word indexes) from the last to the first, so
// earlier sprites end up on top, dot by dot; the 35th sliver on the line
// sets timeOver and ends the line.
static void ppu_drawSpritesPlain(Ppu* ppu, int line, const uint8_t* found, int foundCount) {
  int slivers = 0;
  for (int f = foundCount - 1; f >= 0; f--) {
    const uint8_t index = found[f];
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
      ppu_putSliverClipped(ppu, sx, ppu_rowPixels(planes, 2, hFlip), paletteBits, priority);
    }
  }
}

// Sprite `s` decoded into `o` (every byte set).
static void ppu_decodeSprite(const Ppu* ppu, int s, Ppu::ObjSprite* o) {
  const int index = 2 * s;
  const uint8_t high = ppu->highOam[index >> 3];
  const int size = spriteSizes[ppu->objSize & 7][(high >> ((index & 7) + 1)) & 1];
  int x = (ppu->oam[index] & 0xff) | (((high >> (index & 7)) & 1) << 8);
  if (x > 255) x -= 512;
  const uint16_t attr = ppu->oam[index + 1];
  memset(o, 0, sizeof *o);
  o->x = (int16_t)x;
  o->tileAdr = (attr & 0x100) ? ppu->objTileAdr2 : ppu->objTileAdr1;
  o->y = (uint8_t)(ppu->oam[index] >> 8);
  o->size = (uint8_t)size;
  o->tileRow = (uint8_t)((attr >> 4) & 0x0f);
  o->tileCol = (uint8_t)(attr & 0x0f);
  int first = 0, cols = 0;  // the columns with dots -7..255
  for (int c = 0; c < size / 8; c++) {
    const int sx = x + 8 * c;
    if (sx <= -8 || sx > 255) continue;
    if (cols == 0) first = c;
    cols++;
  }
  o->firstCol = (uint8_t)first;
  o->cols = (uint8_t)cols;
  o->paletteBits = (uint8_t)(128 + 16 * ((attr >> 9) & 7));
  o->priority = (uint8_t)((attr >> 12) & 3);
  o->hFlip = attr & 0x4000;
  o->vFlip = attr & 0x8000;
}

// The sprite table from OAM, the sprite size, the name select and the
// interlace setting: the sprites decoded and, per sprite line, those in range
// (rows covering it, not wholly left of the screen).
static void ppu_makeSpriteTable(const Ppu* ppu, uint64_t (*lines)[2], Ppu::ObjSprite* sprites) {
  memset(lines, 0, sizeof(uint64_t[256][2]));
  for (int s = 0; s < 128; s++) {
    Ppu::ObjSprite* o = &sprites[s];
    ppu_decodeSprite(ppu, s, o);
    if (o->x <= -o->size) continue;
    const int height = ppu->objInterlace ? o->size / 2 : o->size;
    for (int row = 0; row < height; row++) lines[(o->y + row) & 0xff][s >> 6] |= 1ull << (s & 63);
  }
}

// Builds without NDEBUG and with TBQ_CHECK_QUIET make the sprite table
// afresh at every line it is taken for and stop the machine, saying so,
// where the kept one differs.
static void ppu_checkSpriteTable(const Ppu* ppu, int line) {
  uint64_t lines[256][2];
  Ppu::ObjSprite sprites[128];
  ppu_makeSpriteTable(ppu, lines, sprites);
  if (memcmp(lines, ppu->objLines, sizeof lines) == 0 && memcmp(sprites, ppu->objSprites, sizeof sprites) == 0) return;
  snes_stop(ppu->snes,
            "Machine stopped: the sprite table taken for sprite line %d is stale: it differs from the one made "
            "afresh. Whatever changes OAM, the sprite size, the name select or the interlace setting must clear "
            "Ppu::objLinesValid.",
            line);
}

// The sprites of a line from the sprite table, in OAM order from sprite
// `first` on, wrapping: at most 32 go into `found` (sprite numbers), a 33rd
// sets rangeOver. Returns how many were found.
static int ppu_findSprites(Ppu* ppu, int line, int first, uint8_t* found) {
  const uint64_t* onLine = ppu->objLines[(uint8_t)line];
  // sprites first-127, then 0 up to first
  const uint64_t from[2] = {first >= 64 ? 0 : ~0ull << first, first < 64 ? ~0ull : ~0ull << (first - 64)};
  const uint64_t order[4] = {onLine[0] & from[0], onLine[1] & from[1], onLine[0] & ~from[0], onLine[1] & ~from[1]};
  int foundCount = 0;
  for (int k = 0; k < 4; k++) {
    uint64_t bits = order[k];
    while (bits) {
      if (foundCount == 32) {
        ppu->rangeOver = true;
        return foundCount;
      }
      found[foundCount++] = (uint8_t)(64 * (k & 1) + std::countr_zero(bits));
      bits &= bits - 1;
    }
  }
  return foundCount;
}

// The first `cols` of the on-line columns of sprite `o` on sprite line
// `line`, a column wholly on the line in 8 dots at once.
static void ppu_drawSprite(Ppu* ppu, const Ppu::ObjSprite* o, int line, int cols) {
  int row = (uint8_t)(line - o->y);
  if (ppu->objInterlace) row = row * 2 + (ppu->evenFrame ? 0 : 1);
  if (o->vFlip) row = o->size - 1 - row;
  const int rowAdr = o->tileAdr + (((o->tileRow + (row >> 3)) & 0x0f) << 8) + (row & 7);
  const int lastCol = o->size / 8 - 1;
  for (int c = o->firstCol; c < o->firstCol + cols; c++) {
    const int w = rowAdr + (((o->tileCol + (o->hFlip ? lastCol - c : c)) & 0x0f) << 4);
    const uint16_t planes[2] = {ppu->vram[w & 0x7fff], ppu->vram[(w + 8) & 0x7fff]};
    const uint64_t colours = ppu_rowPixels(planes, 2, o->hFlip);
    const int sx = o->x + 8 * c;
    if (sx >= 0 && sx <= 248) {
      ppu_putSliver(ppu, sx, colours, o->paletteBits, o->priority);
    } else {
      ppu_putSliverClipped(ppu, sx, colours, o->paletteBits, o->priority);
    }
  }
}

void ppu_evaluateSprites(Ppu* ppu, int line) {
  const uint8_t index = ppu->objPriority ? (uint8_t)(ppu->oamAdr & 0xfe) : 0;
  uint8_t found[32];
  if (ppu->snes->reference.renderer) {
    ppu_drawSpritesPlain(ppu, line, found, ppu_findSpritesPlain(ppu, line, index, found));
    return;
  }
  if (!ppu->objLinesValid) {
    ppu_makeSpriteTable(ppu, ppu->objLines, ppu->objSprites);
    ppu->objLinesValid = true;
  } else if (snes_checkQuiet) {
    ppu_checkSpriteTable(ppu, line);
  }
  const int foundCount = ppu_findSprites(ppu, line, index >> 1, found);
  // From the last found to the first, so earlier sprites end up on top; the
  // 35th sliver on the line sets timeOver and ends the line.
  int slivers = 0;
  for (int f = foundCount - 1; f >= 0; f--) {
    const Ppu::ObjSprite* o = &ppu->objSprites[found[f]];
    const bool over = slivers + o->cols > 34;
    const int cols = over ? 34 - slivers : o->cols;
    ppu_drawSprite(ppu, o, line, cols);
    slivers += cols;
    if (over) {
      ppu->timeOver = true;
      return;
    }
  }
}
