// The line renderer in its per-dot form, the reference the whole-line form
// (ppu_render_line.cpp) is held to: for each dot, each screen walks the
// mode's layers front to back until one has a pixel at the entry's
// priority, then the dot is mixed. Machines with SnesReference::renderer draw
// with it.
#include "ppu_render.h"

// Per-line working set. The registers cannot change while a line is being
// drawn, so every window state and every background pixel of the line can
// be worked out once per dot and then looked up while the layers are walked
// in priority order; the picture is the same as fetching them per lookup.
struct LineCache {
  bool window[6][256];
  // per screen (main [0], sub [1]) and layer (BG1-BG4, sprites): whether the
  // layer is enabled, and per dot its pixel (colour value with palette bits,
  // 0 = transparent or masked by its window) and the priority it is drawn at
  bool enabled[2][5];
  uint16_t pixel[2][5][256];
  uint8_t prio[2][5][256];
  int effMode;
};

// Background pixel of modes 0-6 at `column` (ppu_bgColumn) of row ly0
// (ppu_bgRow). Returns the pixel value with its palette bits (0:
// transparent) and stores the tile's priority bit; a lookup asking for the
// other priority sees nothing.
static int ppu_getPixelForBgLayer(const Ppu* ppu, int column, int ly0, int layer, uint8_t* priority, BgTileRow* cache) {
  const int mode = ppu->mode;
  const BgPosition at = ppu_bgPosition(ppu, layer, column, ly0);
  const int lx = at.lx, ly = at.ly;
  int depth = bitDepthsPerMode[mode][layer];
  // the tile and its row depend only on the 8-dot column and the row
  if (((lx >> 3) | (ly << 8)) != cache->key) ppu_fetchTileRow(ppu, ppu_bgGeometry(ppu, layer), lx, ly, cache);
  uint16_t tile = cache->tile;
  *priority = (tile >> 13) & 1;
  int bit = (tile & 0x4000) ? (lx & 7) : 7 - (lx & 7);
  int value = 0;
  for (int i = 0; i < depth / 2; i++) {
    uint16_t plane = cache->planes[i];
    value |= (((plane >> bit) & 1) | (((plane >> (8 + bit)) & 1) << 1)) << (2 * i);
  }
  if (value == 0) return 0;
  return value + ppu_paletteOffset(mode, layer, tile);
}

// Mode 7 field pixel under dot lx: all 8 bits (0 = transparent).
static int ppu_getPixelForMode7(const Ppu* ppu, int lx) {
  int rx = lx & 0xff;
  if (ppu->m7xFlip) rx = 255 - rx;
  int xp = (ppu->m7matrix[0] * rx + ppu->m7startX) >> 8;
  int yp = (ppu->m7matrix[2] * rx + ppu->m7startY) >> 8;
  return ppu_mode7Field(ppu, xp, yp);
}

// Fills the line's pixels of background `layer` for one screen.
static void ppu_drawBgLine(const Ppu* ppu, LineCache* lc, int layer, int y, bool sub) {
  uint16_t* out = lc->pixel[sub][layer];
  uint8_t* prio = lc->prio[sub][layer];
  const bool mosaic = ppu_mosaicOn(ppu, layer);
  if (ppu->mode == 7) {
    for (int x = 0; x < 256; x++) {
      int priority;
      out[x] = (uint16_t)ppu_mode7Value(
          layer, ppu_getPixelForMode7(ppu, mosaic ? ppu_mosaicDot(x, ppu->mosaicSize) : x), &priority);
      prio[x] = (uint8_t)priority;
    }
    return;
  }
  const int ly = ppu_bgRow(ppu, layer, y);
  BgTileRow cache = {-1, 0, {0, 0, 0, 0}};
  for (int x = 0; x < 256; x++) {
    const int lx = ppu_bgColumn(ppu, layer, mosaic ? ppu_mosaicDot(x, ppu->mosaicSize) : x, sub);
    out[x] = (uint16_t)ppu_getPixelForBgLayer(ppu, lx, ly, layer, &prio[x], &cache);
  }
}

// The sprites' pixels of the line, for both screens.
static void ppu_objLine(const Ppu* ppu, LineCache* lc) {
  for (int s = 0; s < 2; s++) {
    memcpy(lc->prio[s][4], ppu->objPriorityBuffer, 256);
    for (int x = 0; x < 256; x++) lc->pixel[s][4][x] = ppu->objPixelBuffer[x];
  }
}

// A background's pixels of the line, for the screens it is on: the sub
// screen differs only in the hires column (and not with mosaic).
static void ppu_bgScreensLine(const Ppu* ppu, LineCache* lc, int l, int y) {
  ppu_drawBgLine(ppu, lc, l, y, false);
  if (ppu_hiresMode(ppu) && lc->enabled[1][l] && !ppu->bgLayer[l].mosaicEnabled) {
    ppu_drawBgLine(ppu, lc, l, y, true);
  } else if (lc->enabled[1][l]) {
    memcpy(lc->pixel[1][l], lc->pixel[0][l], sizeof(lc->pixel[0][l]));
    memcpy(lc->prio[1][l], lc->prio[0][l], sizeof(lc->prio[0][l]));
  }
}

// A layer masked by its window shows nothing there.
static void ppu_maskLayer(const Ppu* ppu, LineCache* lc, int l) {
  const Layer* lay = &ppu->layer[l];
  for (int s = 0; s < 2; s++) {
    if (!lc->enabled[s][l] || !ppu_screenWindowed(lay, s)) continue;
    for (int x = 0; x < 256; x++) {
      if (lc->window[l][x]) lc->pixel[s][l][x] = 0;
    }
  }
}

static void ppu_prepareLine(const Ppu* ppu, LineCache* lc, int y) {
  const int effMode = ppu_effectiveMode(ppu);
  lc->effMode = effMode;
  for (int l = 0; l < 6; l++) ppu_windowLine(ppu, l, lc->window[l]);
  for (int l = 0; l < 5; l++) {
    const Layer* lay = &ppu->layer[l];
    for (int s = 0; s < 2; s++) lc->enabled[s][l] = ppu_layerExists(effMode, l) && ppu_screenEnabled(lay, s);
    if (!lc->enabled[0][l] && !lc->enabled[1][l]) continue;
    if (l == 4) ppu_objLine(ppu, lc);
    else ppu_bgScreensLine(ppu, lc, l, y);
    ppu_maskLayer(ppu, lc, l);
  }
}

// The front-most pixel of one screen at dot x: returns its layer as colour
// math sees it (ppu_mathLayer; 5 the backdrop) and stores its colour.
static int ppu_getPixel(const Ppu* ppu, const LineCache* lc, int x, bool sub, int* colour) {
  int effMode = lc->effMode;
  int winner = 5;
  int pixel = 0;
  for (int i = 0; i < layerCountPerMode[effMode]; i++) {
    int l = layersPerMode[effMode][i];
    int prio = prioritysPerMode[effMode][i];
    if (!lc->enabled[sub][l]) continue;
    int p = lc->prio[sub][l][x] == prio ? lc->pixel[sub][l][x] : 0;
    if (p > 0) {
      winner = l;
      pixel = p;
      break;
    }
  }
  *colour = ppu_pixelColour(ppu, pixel, ppu_directColour(ppu, effMode, winner));
  return ppu_mathLayer(winner, pixel);
}

// The two output colours of dot x, left then right.
static void ppu_handlePixel(const Ppu* ppu, const LineCache* lc, const DotMix& m, const uint8_t (*fixedMath)[32], int x,
                            int* left, int* right) {
  int c;
  const int mainLayer = ppu_getPixel(ppu, lc, x, false, &c);
  const bool w = lc->window[5][x];
  const bool math = ppu_mathApplies(m, mainLayer, w);
  int subLayer = 5, s = 0;
  if ((math && m.addSubscreen) || m.subOnLeft) subLayer = ppu_getPixel(ppu, lc, x, true, &s);
  c = ppu_clip(m, w, c);
  if (math) c = ppu_colourMath(m, fixedMath, c, m.addSubscreen && subLayer != 5, s);
  *right = c;
  *left = m.subOnLeft ? s : c;
}

void ppu_drawLineByDots(Ppu* ppu, int y, const uint8_t* bright) {
  uint8_t* row = ppu_lineRow(ppu, y);
  const uint64_t keep = ppu_keptBytes(ppu);
  LineCache lc;  // working data, rebuilt for every line
  ppu_prepareLine(ppu, &lc, y);
  const DotMix m = ppu_dotMix(ppu);
  uint8_t fixedMath[3][32];
  ppu_fixedMath(m, fixedMath);
  PixelWords pw;
  ppu_pixelWords(ppu, bright, &pw);
  for (int x = 0; x < 256; x++) {
    int left, right;
    ppu_handlePixel(ppu, &lc, m, fixedMath, x, &left, &right);
    ppu_putOutputDot(row, x, ppu_pixelWord(&pw, left), ppu_pixelWord(&pw, right), keep);
  }
}
