// The steps both line renderers share that are not worth inlining: window
// masks, offset-per-tile, the Mode 7 line start and the line's output
// words.
#include <algorithm>

#include "ppu_render.h"

// ---- windows ----

static bool ppu_getWindowState(const Ppu* ppu, int layer, int x) {
  const WindowLayer* wl = &ppu->windowLayer[layer];
  // With no window enabled the answer is false even if an inversion bit is set.
  if (!wl->window1enabled && !wl->window2enabled) return false;
  // Both ends are inclusive, and left > right makes an empty window, which inversion then turns
  // into the whole line.
  bool test1 = x >= ppu->window1left && x <= ppu->window1right;
  bool test2 = x >= ppu->window2left && x <= ppu->window2right;
  if (wl->window1inversed) test1 = !test1;
  if (wl->window2inversed) test2 = !test2;
  if (!wl->window2enabled) return test1;
  if (!wl->window1enabled) return test2;
  switch (wl->maskLogic & 3) {
    case 0: return test1 || test2;
    case 1: return test1 && test2;
    case 2: return test1 != test2;
    default: return test1 == test2;
  }
}

// The state can change only at a window's edges, so it is worked out once
// for each piece between them.
void ppu_windowLine(const Ppu* ppu, int layer, bool* mask) {
  const WindowLayer* wl = &ppu->windowLayer[layer];
  if (!wl->window1enabled && !wl->window2enabled) {
    memset(mask, 0, 256);
    return;
  }
  // Right edges are inclusive, hence the + 1. Windows 10-20 and 15-30 give 0, 10, 15, 21, 31, 256.
  int edges[6] = {0, ppu->window1left, ppu->window1right + 1, ppu->window2left, ppu->window2right + 1, 256};
  std::sort(edges, edges + 6);
  for (int i = 0; i < 5; i++) {
    if (edges[i] < edges[i + 1] && edges[i] < 256)
      memset(mask + edges[i], ppu_getWindowState(ppu, layer, edges[i]), edges[i + 1] - edges[i]);
  }
}

// ---- offset-per-tile ----

// BG3's map entry at tile column `col` and row `row` from its scroll, for
// offset-per-tile.
static uint16_t ppu_getOffsetValue(const Ppu* ppu, int col, int row) {
  const BgLayer* bg3 = &ppu->bgLayer[2];
  int x = (col * 8 + bg3->hScroll) & 0x3ff;
  int y = (row * 8 + bg3->vScroll) & 0x3ff;
  int bits = bg3->bigTiles ? 4 : 3;
  int highBit = bg3->bigTiles ? 0x200 : 0x100;
  uint16_t adr = (uint16_t)(bg3->tilemapAdr + ((((y >> bits) << 5) & 0x3e0) | ((x >> bits) & 0x1f)));
  if ((x & highBit) && bg3->tilemapWider) adr = (uint16_t)(adr + 0x400);
  if ((y & highBit) && bg3->tilemapHigher) adr = (uint16_t)(adr + (bg3->tilemapWider ? 0x800 : 0x400));
  return ppu->vram[adr & 0x7fff];
}

BgPosition ppu_handleOPT(const Ppu* ppu, int layer, int lx, int ly, int ly0) {
  const int x = lx;
  int hScroll = ppu->bgLayer[layer].hScroll;
  int column;
  if (ppu->mode == 6) {
    column = ((x & ~15) - ((2 * hScroll) & 0xfff0)) >> 4;
  } else {
    // lx already contains the scroll, so its whole tiles are taken off to get the screen column:
    // dot 20 with scroll 13 has lx 33, and (32 - 8) >> 3 is 3.
    column = ((x & ~7) - (hScroll & 0xfff8)) >> 3;
  }
  if (column <= 0) return {lx, ly};
  uint16_t hOffset = ppu_getOffsetValue(ppu, column - 1, 0);
  uint16_t vOffset = 0;
  if (ppu->mode == 4) {
    // Mode 4 reads a single entry, whose bit 15 makes it vertical instead of horizontal.
    if (hOffset & 0x8000) {
      vOffset = hOffset;
      hOffset = 0;
    }
  } else {
    vOffset = ppu_getOffsetValue(ppu, column - 1, 1);
  }
  uint16_t valid = layer == 0 ? 0x2000 : 0x4000;
  if (hOffset & valid) {
    if (ppu->mode == 6) {
      lx = (2 * ((hOffset & 0x3f8) + 8 * column)) | (x & 15);
    } else {
      // The entry replaces the scroll's whole tiles but keeps the fine position: 0x2010 at column
      // 3 with x 33 gives (16 + 24) | 1 = 41.
      lx = ((hOffset & 0x3f8) + 8 * column) | (x & 7);
    }
  }
  // Built from ly0 because the entry replaces the vertical scroll instead of adding to it.
  if (vOffset & valid) ly = ly0 + (vOffset & 0x3ff);
  return {lx, ly};
}

// ---- Mode 7 ----

void ppu_calculateMode7Starts(Ppu* ppu, int y) {
  // Sign-extends the 13-bit register: 0x1fff becomes -1.
  int h = (int16_t)(ppu->m7matrix[6] << 3) >> 3;
  int v = (int16_t)(ppu->m7matrix[7] << 3) >> 3;
  int x0 = (int16_t)(ppu->m7matrix[4] << 3) >> 3;
  int y0 = (int16_t)(ppu->m7matrix[5] << 3) >> 3;
  int a = ppu->m7matrix[0], b = ppu->m7matrix[1], c = ppu->m7matrix[2], d = ppu->m7matrix[3];
  int dh = h - x0;
  int dv = v - y0;
  // Keeps ten bits plus the sign, so 1030 becomes 6 while -5 stays -5.
  dh = (dh & 0x2000) ? (dh | ~0x3ff) : (dh & 0x3ff);
  dv = (dv & 0x2000) ? (dv | ~0x3ff) : (dv & 0x3ff);
  // the rows follow BG1's mosaic
  y = ppu_mosaicRow(ppu, 0, y);
  int ry = y & 0xff;
  if (ppu->m7yFlip) ry = 255 - ry;
  // Each product loses its low six bits before the sum; truncating the sum instead would differ,
  // as 40 + 40 gives 64 and not 0. The result has eight fraction bits, hence x0 * 256.
  ppu->m7startX = ((a * dh) & ~63) + ((b * ry) & ~63) + ((b * dv) & ~63) + x0 * 256;
  ppu->m7startY = ((c * dh) & ~63) + ((d * ry) & ~63) + ((d * dv) & ~63) + y0 * 256;
}

// ---- output ----

void ppu_pixelWords(const Ppu* ppu, const uint8_t* bright, PixelWords* pw) {
  // The format must be 0 or 1: it moves the colour bytes up by one, and a larger value would shift
  // red out of the 32-bit word.
  const int shift = 8 * ppu->pixelOutputFormat;
  for (int c = 0; c < 32; c++) {
    pw->blue[c] = (uint32_t)bright[c] << shift;
    pw->green[c] = (uint32_t)bright[c] << (shift + 8);
    pw->red[c] = (uint32_t)bright[c] << (shift + 16);
  }
}
