// What the two line renderers of the picture processor share: the per-dot
// form (ppu_render_dot.cpp, the reference) and the whole-line form
// (ppu_render_line.cpp, the one the machine runs) draw the same picture and
// differ only in how they find each screen's front-most pixel. Everything
// else is here, written once: the mode tables and the effective mode, the
// row and column of a background that a dot shows (mosaic, hires columns,
// interlaced rows), tile rows with offset-per-tile, the Mode 7 field, the
// window masks, colour math with clipping and prevention, and the output of
// a line's row; with the bit-plane spreads that the sprite drawing uses as
// well. Internal to the picture processor's sources.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "ppu.h"

// The renderers write 16-bit lanes and 32-bit pixels through memory as
// little-endian words.
static_assert(std::endian::native == std::endian::little);

// ---- bit planes ----

// A bit-plane byte spread one bit per pixel over lanes of `laneBits` bits
// in 64-bit words: lane i holds the bit of pixel i counted from the left
// (bit 7 - i), or with `flipped`, from the right (bit i). OR-ing the spread
// planes, each shifted by its plane number, gives the 8 pixel values of a
// tile row, lane i the pixel i.
template <int laneBits>
struct PlaneSpread {
  static constexpr int kLanes = 64 / laneBits;  // per word
  uint64_t byBit[2][256][8 / kLanes];  // [flipped][plane byte][word]
  constexpr PlaneSpread() : byBit() {
    for (int v = 0; v < 256; v++) {
      for (int i = 0; i < 8; i++) {
        const uint64_t bit = 1ull << (laneBits * (i % kLanes));
        if (v & (0x80 >> i)) byBit[0][v][i / kLanes] |= bit;
        if (v & (1 << i)) byBit[1][v][i / kLanes] |= bit;
      }
    }
  }
};

// ---- mode tables ----
// Effective mode: 0-7, 8 = Mode 1 with BG3 in front, 9 = Mode 7 with EXTBG.
// Layers 0-3 BG1-BG4, 4 sprites, 5 none.

inline constexpr int layerCountPerMode[10] = {12, 10, 8, 8, 8, 8, 6, 5, 10, 7};

inline constexpr int layersPerMode[10][12] = {
    {4, 0, 1, 4, 0, 1, 4, 2, 3, 4, 2, 3}, {4, 0, 1, 4, 0, 1, 4, 2, 4, 2, 5, 5}, {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5},
    {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5}, {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5}, {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5},
    {4, 0, 4, 4, 0, 4, 5, 5, 5, 5, 5, 5}, {4, 4, 4, 0, 4, 5, 5, 5, 5, 5, 5, 5}, {2, 4, 0, 1, 4, 0, 1, 4, 4, 2, 5, 5},
    {4, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5, 5}};

inline constexpr int prioritysPerMode[10][12] = {
    {3, 1, 1, 2, 0, 0, 1, 1, 1, 0, 0, 0}, {3, 1, 1, 2, 0, 0, 1, 1, 0, 0, 5, 5}, {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5},
    {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5}, {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5}, {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5},
    {3, 1, 2, 1, 0, 0, 5, 5, 5, 5, 5, 5}, {3, 2, 1, 0, 0, 5, 5, 5, 5, 5, 5, 5}, {1, 3, 1, 1, 2, 0, 0, 1, 0, 0, 5, 5},
    {3, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5, 5}};

// Bits per pixel of BG1-BG4; 5: the layer does not exist; 7: EXTBG.
inline constexpr int bitDepthsPerMode[10][4] = {{2, 2, 2, 2}, {4, 4, 2, 5}, {4, 4, 5, 5}, {8, 4, 5, 5}, {8, 2, 5, 5},
                                                {4, 2, 5, 5}, {4, 5, 5, 5}, {8, 5, 5, 5}, {4, 4, 2, 5}, {8, 7, 5, 5}};

static inline int ppu_effectiveMode(const Ppu* ppu) {
  if (ppu->mode == 1 && ppu->bg3priority) return 8;
  if (ppu->mode == 7 && ppu->m7extBg) return 9;
  return ppu->mode;
}

// Modes 5 and 6 draw their backgrounds at twice the columns.
static inline bool ppu_hiresMode(const Ppu* ppu) { return ppu->mode == 5 || ppu->mode == 6; }

// A layer that is in the effective mode's list (sprites always are; a
// background that does not exist in the mode never shows).
static inline bool ppu_layerExists(int effMode, int layer) {
  return layer == 4 || bitDepthsPerMode[effMode][layer] != 5;
}

static inline bool ppu_screenEnabled(const Layer* lay, bool sub) {
  return sub ? lay->subScreenEnabled : lay->mainScreenEnabled;
}

static inline bool ppu_screenWindowed(const Layer* lay, bool sub) {
  return sub ? lay->subScreenWindowed : lay->mainScreenWindowed;
}

// A background whose colours come from its pixel values (direct colour,
// 8 bits per pixel).
static inline bool ppu_directColour(const Ppu* ppu, int effMode, int layer) {
  return ppu->directColor && layer < 4 && bitDepthsPerMode[effMode][layer] == 8;
}

// ---- the row and column a dot shows ----

static inline bool ppu_mosaicOn(const Ppu* ppu, int layer) {
  return ppu->bgLayer[layer].mosaicEnabled && ppu->mosaicSize > 1;
}

// The first dot of the mosaic block of dot x.
static inline int ppu_mosaicDot(int x, int size) { return x - x % size; }

// The line of background `layer` that line y shows: the first line of its
// mosaic block.
static inline int ppu_mosaicRow(const Ppu* ppu, int layer, int y) {
  return ppu_mosaicOn(ppu, layer) ? y - (y - ppu->mosaicStartLine) % ppu->mosaicSize : y;
}

// The row of background `layer` (modes 0-6) that line y shows, before the
// vertical scroll: its mosaic row, doubled in the interlaced hires modes
// (plus one in odd frames, not with mosaic).
static inline int ppu_bgRow(const Ppu* ppu, int layer, int y) {
  int ly = ppu_mosaicRow(ppu, layer, y);
  if (ppu_hiresMode(ppu) && ppu->interlace)
    ly = 2 * ly + ((ppu->evenFrame || ppu->bgLayer[layer].mosaicEnabled) ? 0 : 1);
  return ly;
}

// The column of background `layer` (modes 0-6) that dot x shows (x the
// first dot of its mosaic block), after the horizontal scroll: doubled in
// the hires modes, the main screen showing the odd column (not with
// mosaic), the sub screen the even one.
static inline int ppu_bgColumn(const Ppu* ppu, int layer, int x, bool sub) {
  const BgLayer* bg = &ppu->bgLayer[layer];
  const int lx = x + bg->hScroll;
  return ppu_hiresMode(ppu) ? 2 * lx + ((sub || bg->mosaicEnabled) ? 0 : 1) : lx;
}

// ---- tile rows of modes 0-6 ----

// The tile-map entry and the bit-plane words of one row of one tile; a
// background line reuses them for every dot of the same tile row.
struct BgTileRow {
  int key;  // (column >> 3) | (row << 8) after the scroll, -1: none
  uint16_t tile;
  uint16_t planes[4];
};

// The tile geometry of a background in modes 0-6: its bit depth and the
// shifts and high bits of its map columns and rows.
struct BgGeometry {
  const BgLayer* bg;
  int depth;
  bool wide;  // 16 columns per tile (big tiles, or modes 5 and 6)
  int sx, sy;  // column and row shift to the map entry
  int hx, hy;  // the column and row bits that select the next map
};

static inline BgGeometry ppu_bgGeometry(const Ppu* ppu, int layer) {
  BgGeometry g;
  g.bg = &ppu->bgLayer[layer];
  int mode = ppu->mode;
  g.depth = bitDepthsPerMode[mode][layer];
  g.wide = g.bg->bigTiles || mode == 5 || mode == 6;
  g.sx = g.wide ? 4 : 3;
  g.sy = g.bg->bigTiles ? 4 : 3;
  g.hx = g.wide ? 0x200 : 0x100;
  g.hy = g.bg->bigTiles ? 0x200 : 0x100;
  return g;
}

// A background's map position: column and row.
struct BgPosition {
  int lx, ly;
};

// Offset-per-tile (BG1 and BG2 in modes 2, 4 and 6): the column lx and row
// ly of a dot as BG3's entries for its tile column move them; ly0 is the
// row before the vertical scroll. The first column never moves. (Pure: it
// only reads the PPU, which lets the callers keep their values at hand.)
[[gnu::pure]] BgPosition ppu_handleOPT(const Ppu* ppu, int layer, int lx, int ly, int ly0);

// The map position of background `layer` (modes 0-6) under column lx
// (ppu_bgColumn) of row ly0 (ppu_bgRow): after the vertical scroll and
// offset-per-tile, each wrapped to 10 bits.
static inline BgPosition ppu_bgPosition(const Ppu* ppu, int layer, int lx, int ly0) {
  BgPosition p = {lx, ly0 + ppu->bgLayer[layer].vScroll};
  const int mode = ppu->mode;
  if (mode == 2 || mode == 4 || mode == 6) p = ppu_handleOPT(ppu, layer, p.lx, p.ly, ly0);
  p.lx &= 0x3ff;
  p.ly &= 0x3ff;
  return p;
}

// Fills `out` with the map entry and bit planes under map position (lx, ly)
// (ppu_bgPosition) of a background in modes 0-6.
static inline void ppu_fetchTileRow(const Ppu* ppu, const BgGeometry& g, int lx, int ly, BgTileRow* out) {
  const BgLayer* bg = g.bg;
  out->key = (lx >> 3) | (ly << 8);
  uint16_t adr = (uint16_t)(bg->tilemapAdr + ((((ly >> g.sy) << 5) & 0x3e0) | ((lx >> g.sx) & 0x1f)));
  if ((lx & g.hx) && bg->tilemapWider) adr = (uint16_t)(adr + 0x400);
  if ((ly & g.hy) && bg->tilemapHigher) adr = (uint16_t)(adr + (bg->tilemapWider ? 0x800 : 0x400));
  uint16_t tile = ppu->vram[adr & 0x7fff];
  out->tile = tile;
  bool xFlip = tile & 0x4000;
  bool yFlip = tile & 0x8000;
  int n = tile & 0x3ff;
  if (g.wide && ((lx & 8) != 0) != xFlip) n += 1;
  if (bg->bigTiles && ((ly & 8) != 0) != yFlip) n += 16;
  n &= 0x3ff;
  int row = yFlip ? 7 - (ly & 7) : (ly & 7);
  uint16_t w = (uint16_t)(bg->tileAdr + row + n * g.depth * 4);
  for (int i = 0; i < g.depth / 2; i++) out->planes[i] = ppu->vram[(uint16_t)(w + 8 * i) & 0x7fff];
}

// The palette offset of a background pixel value of a tile.
static inline int ppu_paletteOffset(int mode, int layer, uint16_t tile) {
  int depth = bitDepthsPerMode[mode][layer];
  int palette = (tile >> 10) & 7;
  if (mode == 0) palette += 8 * layer;
  int size = depth == 2 ? 4 : depth == 4 ? 16 : 256;
  return palette * size;
}

// ---- Mode 7 ----

// The line's field position of its first dot (m7startX, m7startY).
void ppu_calculateMode7Starts(Ppu* ppu, int y);

// The Mode 7 field pixel at field position (xp, yp): all 8 bits (0 =
// transparent).
static inline int ppu_mode7Field(const Ppu* ppu, int xp, int yp) {
  bool outside = xp < 0 || xp > 1023 || yp < 0 || yp > 1023;
  int tile;
  if (outside && ppu->m7largeField) {
    if (!ppu->m7charFill) return 0;
    tile = 0;
  } else {
    tile = ppu->vram[((yp >> 3) & 127) * 128 + ((xp >> 3) & 127)] & 0xff;
  }
  return ppu->vram[tile * 64 + (yp & 7) * 8 + (xp & 7)] >> 8;
}

// A Mode 7 field pixel p as background `layer` shows it: BG1 all 8 bits at
// its single priority slot 0; EXTBG bits 0-6, with bit 7 its priority.
static inline int ppu_mode7Value(int layer, int p, int* priority) {
  *priority = layer == 1 ? p >> 7 : 0;
  return layer == 1 ? (p & 0x7f) : p;
}

// ---- windows ----

// The window state of `layer` (0-3 BG1-BG4, 4 sprites, 5 the colour window)
// at every dot of the line.
void ppu_windowLine(const Ppu* ppu, int layer, bool* mask);

// ---- colours and colour math ----

// The colour (15-bit) of a front-most pixel value: from CGRAM, or with
// `direct` from the value itself (bits 8-10 the tile's palette).
static inline int ppu_pixelColour(const Ppu* ppu, int pixel, bool direct) {
  if (!direct) return ppu->cgram[pixel & 0xff] & 0x7fff;
  const int r = ((pixel & 7) << 2) | ((pixel >> 7) & 2);
  const int g = ((pixel >> 1) & 0x1c) | ((pixel >> 8) & 2);
  const int b = ((pixel >> 3) & 0x18) | ((pixel >> 8) & 4);
  return r | (g << 5) | (b << 10);
}

// The layer of a front-most pixel as colour math sees it (5: the
// backdrop): 6 for a sprite pixel of palettes 0-3, which never takes part.
static inline int ppu_mathLayer(int layer, int pixel) { return layer == 4 && pixel < 192 ? 6 : layer; }

// What the dots of a line are mixed with: the colour window's settings made
// into their answers for a dot inside and outside the window, and the
// colour math settings.
struct DotMix {
  bool clipInside, clipOutside;  // the main colour becomes black
  bool preventInside, preventOutside;  // no colour math
  bool subOnLeft;  // the left pixel shows the sub screen
  bool addSubscreen, halfColor, subtractColor;
  bool anyMath;  // colour math is enabled for some layer
  bool math[7];  // by layer as colour math sees it (ppu_mathLayer)
  int fixedR, fixedG, fixedB;
};

// A window rule of $2130 (clip or prevent): 0 never, 1 outside the colour
// window, 2 inside it, 3 always.
static inline bool ppu_windowRule(int rule, bool inside) {
  return rule == 3 || (rule == 2 && inside) || (rule == 1 && !inside);
}

static inline DotMix ppu_dotMix(const Ppu* ppu) {
  DotMix m;
  m.clipInside = ppu_windowRule(ppu->clipMode, true);
  m.clipOutside = ppu_windowRule(ppu->clipMode, false);
  m.preventInside = ppu_windowRule(ppu->preventMathMode, true);
  m.preventOutside = ppu_windowRule(ppu->preventMathMode, false);
  m.subOnLeft = ppu->pseudoHires || ppu_hiresMode(ppu);
  m.addSubscreen = ppu->addSubscreen;
  m.halfColor = ppu->halfColor;
  m.subtractColor = ppu->subtractColor;
  m.anyMath = false;
  for (int i = 0; i < 6; i++) {
    m.math[i] = ppu->mathEnabled[i];
    m.anyMath |= m.math[i];
  }
  m.math[6] = false;
  m.fixedR = ppu->fixedColorR;
  m.fixedG = ppu->fixedColorG;
  m.fixedB = ppu->fixedColorB;
  return m;
}

static inline int ppu_clamp31(int c) { return c < 0 ? 0 : c > 31 ? 31 : c; }

static inline int ppu_mathComponent(bool subtract, int halve, int c, int other) {
  return ppu_clamp31((subtract ? c - other : c + other) >> halve);
}

// Each component value 0-31 with the fixed colour added or taken away,
// halved with half colour unless the line adds the sub screen (then the
// fixed colour stands in for a transparent sub screen and is never halved).
static inline void ppu_fixedMath(const DotMix& m, uint8_t fixedMath[3][32]) {
  const int halve = m.halfColor && !m.addSubscreen ? 1 : 0;
  const int fixed[3] = {m.fixedR, m.fixedG, m.fixedB};
  for (int k = 0; k < 3; k++) {
    for (int v = 0; v < 32; v++) fixedMath[k][v] = (uint8_t)ppu_mathComponent(m.subtractColor, halve, v, fixed[k]);
  }
}

// The main colour c (15-bit) of a dot, black where the colour window clips
// it (`inWindow`: the dot is inside the colour window).
static inline int ppu_clip(const DotMix& m, bool inWindow, int c) {
  return (inWindow ? m.clipInside : m.clipOutside) ? 0 : c;
}

// Colour math applies to a dot of `mathLayer` (ppu_mathLayer) unless the
// colour window prevents it.
static inline bool ppu_mathApplies(const DotMix& m, int mathLayer, bool inWindow) {
  return m.math[mathLayer] && !(inWindow ? m.preventInside : m.preventOutside);
}

// Colour math on the main colour c (15-bit, after clipping): with the sub
// screen's colour s where `subPixel` (the line adds the sub screen and it
// has a pixel at the dot), else with the fixed colour (`fixedMath`).
static inline int ppu_colourMath(const DotMix& m, const uint8_t (*fixedMath)[32], int c, bool subPixel, int s) {
  int r = c & 31, g = (c >> 5) & 31, b = c >> 10;
  if (subPixel) {
    const int halve = m.halfColor ? 1 : 0;
    r = ppu_mathComponent(m.subtractColor, halve, r, s & 31);
    g = ppu_mathComponent(m.subtractColor, halve, g, (s >> 5) & 31);
    b = ppu_mathComponent(m.subtractColor, halve, b, s >> 10);
  } else {
    r = fixedMath[0][r];
    g = fixedMath[1][g];
    b = fixedMath[2][b];
  }
  return r | (g << 5) | (b << 10);
}

// ---- output ----

// The output words of the 15-bit colours at the line's brightness, one
// table per component: the bytes of the picture format in place, the byte
// it leaves alone 0.
struct PixelWords {
  uint32_t blue[32], green[32], red[32];
};

// `bright`: each 5-bit component at the line's brightness (ppu_runLine).
void ppu_pixelWords(const Ppu* ppu, const uint8_t* bright, PixelWords* pw);

static inline uint32_t ppu_pixelWord(const PixelWords* pw, int c) {
  return pw->blue[c >> 10] | pw->green[(c >> 5) & 31] | pw->red[c & 31];
}

// The first byte of the pixel-buffer row of line y (the field by
// evenFrame).
static inline uint8_t* ppu_lineRow(Ppu* ppu, int y) {
  int row = ppu->evenFrame ? y - 1 : y + 238;
  return &ppu->pixelBuffer[row * ppu_pixelBufferRowBytes];
}

// The byte of each of a dot's two output pixels that the picture format
// leaves alone.
static inline uint64_t ppu_keptBytes(const Ppu* ppu) {
  const uint32_t keep = ppu->pixelOutputFormat ? 0x000000ffu : 0xff000000u;
  return keep * 0x0000000100000001ull;
}

// Writes the two output pixels of dot x (the left one first) into its row
// of the picture buffer (the sprite buffers take a sprite's dots through
// ppu_putSliver and ppu_putSliverClipped, ppu_sprites.cpp).
static inline void ppu_putOutputDot(uint8_t* row, int x, uint32_t left, uint32_t right, uint64_t keep) {
  uint64_t px;
  memcpy(&px, row + 8 * x, 8);
  px = (px & keep) | left | ((uint64_t)right << 32);
  memcpy(row + 8 * x, &px, 8);
}

// Line y in forced blank: every output pixel black.
static inline void ppu_blankLine(Ppu* ppu, int y) {
  uint8_t* row = ppu_lineRow(ppu, y);
  const uint64_t keep = ppu_keptBytes(ppu);
  for (int x = 0; x < 256; x++) ppu_putOutputDot(row, x, 0, 0, keep);
}

// ---- the two renderers ----

// Both draw line y (1-239), not in forced blank, into the pixel buffer from
// the sprite buffers and the registers; `bright` is each 5-bit component at
// the line's brightness.
void ppu_drawLine(Ppu* ppu, int y, const uint8_t* bright);  // whole-line form
void ppu_drawLineByDots(Ppu* ppu, int y, const uint8_t* bright);  // per-dot reference
