// The line renderer in its whole-line form, the one the machine draws with:
// the same picture as the per-dot form (ppu_render_dot.cpp), worked out a
// line at a time.
//
// Each layer's line is fetched once (backgrounds one tile row of 8 columns
// at a time) as 16-bit keys: the position of the pixel's (layer, priority)
// entry in the mode's front-to-back list in bits 11-14 (15: no entry) and
// the pixel value with its palette bits (at most 11 bits) below; kNoPixel
// where the layer is transparent. The front-most pixel of a screen is then
// the smallest key of its enabled, unmasked layers, or kBackdrop: the first
// entry of the list that has a pixel, as the per-dot form walks it. The
// dots are then mixed from the two screens' front-most keys, their colours
// looked up on the way (laid in lines of 15-bit colours first for direct
// colour).

#include "ppu_render.h"
#include "snes.h"

// Bit planes spread over bytes: pixel i in byte i.
static constexpr PlaneSpread<8> byteSpread;

constexpr int16_t kNoPixel = 0x7fff;
constexpr int16_t kBackdrop = 15 << 11;

// Eight keys and eight bytes (pixel values, window states, sprite pixels),
// as the compiler's vectors (plain code where the target has no vector
// unit).
typedef int16_t KeyRow __attribute__((vector_size(16)));
typedef uint8_t ByteRow __attribute__((vector_size(8)));

typedef uint64_t DotPair __attribute__((vector_size(16)));  // two dots' output words

static inline KeyRow ppu_keyRow(int16_t k) { return KeyRow{k, k, k, k, k, k, k, k}; }

// The positions of an effective mode's front-to-back list.
struct ListPositions {
  uint8_t entry[5][4];  // [layer][priority]: position in the list, 15: none
  uint8_t layerOf[16];  // the layer of each position, 5 (the backdrop) for 15
};

struct ModeLists {
  ListPositions mode[10];
  constexpr ModeLists() : mode() {
    for (int m = 0; m < 10; m++) {
      ListPositions& p = mode[m];
      for (auto& layer : p.entry)
        for (uint8_t& e : layer) e = 15;
      for (uint8_t& l : p.layerOf) l = 5;
      for (int i = layerCountPerMode[m] - 1; i >= 0; i--) {
        p.entry[layersPerMode[m][i]][prioritysPerMode[m][i]] = (uint8_t)i;
        p.layerOf[i] = (uint8_t)layersPerMode[m][i];
      }
    }
  }
};
static constexpr ModeLists modeLists;

struct WholeLine {
  int effMode;
  const ListPositions* list;  // the effective mode's
  bool window[6][256];  // each only where it is used (ppu_drawLine)
  int16_t bg[2][4][256];  // [screen][layer] keys; the sub screen's only where it differs
  const int16_t* bgKeys[2][4];  // the keys of each: in bg or a kept line (Ppu::bgLines)
  bool direct[4];  // colours from the pixel values (direct colour, 8 bits)
  bool objDrawn;  // a sprite pixel on the line (else obj is not filled)
  int16_t obj[256];
  int16_t key[2][256];  // per screen the front-most pixel's key
  uint16_t colour[2][256];  // and its colour
};

// The key of a pixel value of `layer` at `priority` (kBackdrop or above
// when the list has no entry for them, so it never shows).
static inline int ppu_key(const WholeLine* wl, int layer, int priority, int value) {
  return (wl->list->entry[layer][priority] << 11) | value;
}

// The keys of the 8 columns of the tile row under column lx (ppu_bgColumn,
// a multiple of 8 plus the column within) of row ly0 (ppu_bgRow) of
// background `layer` in modes 0-6, left to right. The bit planes are spread
// into the 8 bytes of a word, widened to 16-bit lanes, and each lane becomes
// key + value, or kNoPixel where the value is 0, all lanes at once;
// `keyBase` is the key of value 0 by the map entry's bits 10-13 (palette and
// priority).
template <int kDepth>  // g.depth
static inline void ppu_tileKeys(const Ppu* ppu, const int16_t* keyBase, const BgGeometry& g, int layer, int lx, int ly0,
                                int16_t* keys) {
  const BgPosition at = ppu_bgPosition(ppu, layer, lx, ly0);
  BgTileRow tr;
  ppu_fetchTileRow(ppu, g, at.lx, at.ly, &tr);
  uint16_t anyBit = 0;
  for (int i = 0; i < kDepth / 2; i++) anyBit |= tr.planes[i];
  if (anyBit == 0) {  // every value 0: transparent
    const KeyRow none = ppu_keyRow(kNoPixel);
    memcpy(keys, &none, sizeof none);
    return;
  }
  const uint64_t(*spread)[1] = byteSpread.byBit[(tr.tile & 0x4000) != 0];
  uint64_t values = 0;
  for (int i = 0; i < kDepth / 2; i++) {
    const uint16_t plane = tr.planes[i];
    values |= spread[plane & 0xff][0] << (2 * i);
    values |= spread[plane >> 8][0] << (2 * i + 1);
  }
  ByteRow bytes;
  memcpy(&bytes, &values, sizeof bytes);
  const KeyRow v = __builtin_convertvector(bytes, KeyRow);
  // (kNoPixel, all bits of a key, where the value is 0)
  const KeyRow k = (v + keyBase[(tr.tile >> 10) & 15]) | ((v == 0) & kNoPixel);
  memcpy(keys, &k, sizeof k);
}

// The keys of background `layer` (modes 0-6) at the 256 dots of one screen,
// without mosaic in x (ppu_bgColumn of each dot itself). The dots on the
// same 8 columns share a tile row, also with offset-per-tile, which moves a
// column only in steps of 8 (16 in Mode 6).
template <int kDepth>  // the layer's bits per pixel
static void ppu_fetchBgLineOf(const Ppu* ppu, const WholeLine* wl, int layer, int ly0, bool sub, int16_t* out) {
  BgGeometry g = ppu_bgGeometry(ppu, layer);
  g.depth = kDepth;  // the same, known to the compiler
  int16_t keyBase[16];
  for (int i = 0; i < 16; i++)
    keyBase[i] = (int16_t)ppu_key(wl, layer, i >> 3, ppu_paletteOffset(ppu->mode, layer, (uint16_t)(i << 10)));
  if (!ppu_hiresMode(ppu)) {
    // the 33 tile rows from the one under dot 0, then the 256 dots from
    // the column of dot 0 within the first
    const int lx0 = ppu_bgColumn(ppu, layer, 0, sub);
    int16_t keys[33 * 8];
    for (int t = 0; t < 33; t++) ppu_tileKeys<kDepth>(ppu, keyBase, g, layer, (lx0 & ~7) + 8 * t, ly0, keys + 8 * t);
    memcpy(out, keys + (lx0 & 7), 256 * sizeof keys[0]);
    return;
  }
  int x = 0;
  while (x < 256) {
    const int lx = ppu_bgColumn(ppu, layer, x, sub);
    int n = (8 - (lx & 7) + 1) / 2;  // dots up to the next 8 columns
    if (n > 256 - x) n = 256 - x;
    int16_t keys[8];
    ppu_tileKeys<kDepth>(ppu, keyBase, g, layer, lx, ly0, keys);
    for (int i = 0, c = lx & 7; i < n; i++, c += 2) out[x + i] = keys[c];
    x += n;
  }
}

// The keys of background `layer` as ppu_fetchBgLineOf gives them for its
// bits per pixel. (Kept out of the callers, whose other lines would pay for
// its registers.)
__attribute__((noinline)) static void ppu_fetchBgLine(const Ppu* ppu, const WholeLine* wl, int layer, int ly0, bool sub,
                                                      int16_t* out) {
  const int depth = bitDepthsPerMode[ppu->mode][layer];
  if (depth == 2) ppu_fetchBgLineOf<2>(ppu, wl, layer, ly0, sub, out);
  else if (depth == 4) ppu_fetchBgLineOf<4>(ppu, wl, layer, ly0, sub, out);
  else ppu_fetchBgLineOf<8>(ppu, wl, layer, ly0, sub, out);
}

// Mosaic in x: every dot shows the first dot of its block.
static void ppu_mosaicKeys(const Ppu* ppu, int16_t* keys) {
  const int m = ppu->mosaicSize;
  for (int x = 0; x < 256; x++) keys[x] = keys[ppu_mosaicDot(x, m)];
}

// The Mode 7 field pixels under the 256 dots, each given to put(x, pixel):
// the products with the dot's column grow by A and C (less them with the
// field flipped) from dot to dot.
template <class Put>
static void ppu_mode7Line(const Ppu* ppu, Put put) {
  const int a = ppu->m7matrix[0], c = ppu->m7matrix[2];
  const int step = ppu->m7xFlip ? -1 : 1;
  int sx = a * (ppu->m7xFlip ? 255 : 0) + ppu->m7startX;
  int sy = c * (ppu->m7xFlip ? 255 : 0) + ppu->m7startY;
  // The positions move in a straight line, so with both ends of the line
  // inside the field every dot is; with the small field (it repeats) none
  // is outside at all. Then each dot's pixel needs no test.
  auto inField = [](int p) { return p >= 0 && p <= 1023; };
  const int ex = sx + 255 * step * a, ey = sy + 255 * step * c;
  if (!ppu->m7largeField || (inField(sx >> 8) && inField(sy >> 8) && inField(ex >> 8) && inField(ey >> 8))) {
    const uint16_t* vram = ppu->vram;
    for (int x = 0; x < 256; x++, sx += step * a, sy += step * c) {
      const int xp = sx >> 8, yp = sy >> 8;
      const int tile = vram[((yp >> 3) & 127) * 128 + ((xp >> 3) & 127)] & 0xff;
      put(x, vram[tile * 64 + (yp & 7) * 8 + (xp & 7)] >> 8);
    }
    return;
  }
  for (int x = 0; x < 256; x++, sx += step * a, sy += step * c) put(x, ppu_mode7Field(ppu, sx >> 8, sy >> 8));
}

// The keys of BG1 and EXTBG in Mode 7 (the `wanted` ones): the same field,
// each with its own mosaic; BG1 alone without mosaic straight from the
// field.
static void ppu_fetchMode7(const Ppu* ppu, WholeLine* wl, const bool* wanted) {
  if (!wanted[0] && !wanted[1]) return;
  if (!wanted[1] && !ppu_mosaicOn(ppu, 0)) {
    const int base = ppu_key(wl, 0, 0, 0);  // BG1: all 8 bits, priority slot 0 (ppu_mode7Value)
    int16_t* keys = wl->bg[0][0];
    ppu_mode7Line(ppu, [&](int x, int p) { keys[x] = p ? (int16_t)(base | p) : kNoPixel; });
    return;
  }
  uint8_t field[256];
  ppu_mode7Line(ppu, [&](int x, int p) { field[x] = (uint8_t)p; });
  for (int l = 0; l < 2; l++) {
    if (!wanted[l]) continue;
    const bool mosaic = ppu_mosaicOn(ppu, l);
    for (int x = 0; x < 256; x++) {
      int priority;
      const int value = ppu_mode7Value(l, field[mosaic ? ppu_mosaicDot(x, ppu->mosaicSize) : x], &priority);
      wl->bg[0][l][x] = value ? (int16_t)ppu_key(wl, l, priority, value) : kNoPixel;
    }
  }
}

// Builds without NDEBUG and with TBQ_CHECK_QUIET fetch a kept background
// line afresh each time it is taken and stop the machine, saying so, where
// the two differ.
// The line of background `layer` (modes 0-6, not the hires columns) at row
// `row` (ppu_bgRow), mosaic in x included.
static void ppu_freshBgLine(const Ppu* ppu, const WholeLine* wl, int layer, int row, int16_t* out) {
  ppu_fetchBgLine(ppu, wl, layer, row, false, out);
  if (ppu_mosaicOn(ppu, layer)) ppu_mosaicKeys(ppu, out);
}

static BgLineInputs ppu_bgLineInputs(const Ppu* ppu, const WholeLine* wl, int layer, int row) {
  BgLineInputs in;
  memset(&in, 0, sizeof in);
  in.vramWrites = ppu->vramWrites;
  in.bg = ppu->bgLayer[layer];
  const int mode = ppu->mode;
  if (mode == 2 || mode == 4 || mode == 6) in.bg3 = ppu->bgLayer[2];
  in.row = (int16_t)row;
  in.mode = (uint8_t)mode;
  in.entry[0] = wl->list->entry[layer][0];
  in.entry[1] = wl->list->entry[layer][1];
  in.mosaic = (uint8_t)(ppu_mosaicOn(ppu, layer) ? ppu->mosaicSize : 1);
  in.valid = true;
  return in;
}

static void ppu_checkKeptLine(const Ppu* ppu, const WholeLine* wl, int layer, int row, int y, const int16_t* kept) {
  int16_t fresh[256];
  ppu_freshBgLine(ppu, wl, layer, row, fresh);
  if (memcmp(fresh, kept, sizeof fresh) == 0) return;
  snes_stop(ppu->snes,
            "Machine stopped: the kept line %d of BG%d is stale: it differs from the line fetched afresh. Whatever "
            "changes VRAM other than through its port must count the change (Ppu::vramWrites).",
            y, layer + 1);
}

// The keys of background `layer` (modes 0-6, one set for both screens) on
// line y: the line kept from the last frame when it was made from the same
// inputs and VRAM has not changed since, else fetched and kept.
static const int16_t* ppu_bgLineKeys(Ppu* ppu, WholeLine* wl, int layer, int row, int y) {
  if (ppu->snes->reference.lines) {
    ppu_freshBgLine(ppu, wl, layer, row, wl->bg[0][layer]);
    return wl->bg[0][layer];
  }
  BgLine* kept = &ppu->bgLines[layer][y];
  const BgLineInputs in = ppu_bgLineInputs(ppu, wl, layer, row);
  if (memcmp(&in, &kept->inputs, sizeof in) == 0) {
    if (snes_checkQuiet) ppu_checkKeptLine(ppu, wl, layer, row, y, kept->keys);
    return kept->keys;
  }
  ppu_freshBgLine(ppu, wl, layer, row, kept->keys);
  kept->inputs = in;
  return kept->keys;
}

// The background lines of the enabled layers.
static void ppu_fetchBackgrounds(Ppu* ppu, WholeLine* wl, int y) {
  bool wanted[4];
  for (int l = 0; l < 4; l++) {
    const Layer* lay = &ppu->layer[l];
    wanted[l] = ppu_layerExists(wl->effMode, l) && (lay->mainScreenEnabled || lay->subScreenEnabled);
    wl->direct[l] = ppu_directColour(ppu, wl->effMode, l);
    wl->bgKeys[0][l] = wl->bgKeys[1][l] = wl->bg[0][l];
  }
  if (ppu->mode == 7) {
    ppu_fetchMode7(ppu, wl, wanted);
    return;
  }
  for (int l = 0; l < 4; l++) {
    if (!wanted[l]) continue;
    const Layer* lay = &ppu->layer[l];
    const int ly = ppu_bgRow(ppu, l, y);
    if (ppu_hiresMode(ppu) && !ppu->bgLayer[l].mosaicEnabled) {
      // the main screen shows the odd columns, the sub screen the even ones
      if (lay->mainScreenEnabled) ppu_fetchBgLine(ppu, wl, l, ly, false, wl->bg[0][l]);
      if (lay->subScreenEnabled) ppu_fetchBgLine(ppu, wl, l, ly, true, wl->bg[1][l]);
      wl->bgKeys[1][l] = wl->bg[1][l];
    } else {
      wl->bgKeys[0][l] = wl->bgKeys[1][l] = ppu_bgLineKeys(ppu, wl, l, ly, y);
    }
  }
}

// The sprite keys (a drawn sprite pixel has a priority of 0-3), eight dots
// at a time where a sprite pixel is among them. A pixel p (128-255) is its
// key's value with bit 6 (palettes 4-7, the only ones colour math takes)
// again in bit 10, where the key's list position is found together with it
// (ppu_mixIndex). (Kept out of ppu_drawLine, whose lines without sprites
// would pay for its registers.)
__attribute__((noinline)) static void ppu_spriteLine(const Ppu* ppu, WholeLine* wl) {
  KeyRow base[4];
  for (int prio = 0; prio < 4; prio++) base[prio] = ppu_keyRow((int16_t)ppu_key(wl, 4, prio, 0));
  const KeyRow none = ppu_keyRow(kNoPixel);
  for (int x0 = 0; x0 < 256; x0 += 8) {
    uint64_t eight;
    memcpy(&eight, ppu->objPixelBuffer + x0, 8);
    if (eight == 0) {
      memcpy(wl->obj + x0, &none, sizeof none);
      continue;
    }
    ByteRow pixels, prios;
    memcpy(&pixels, ppu->objPixelBuffer + x0, sizeof pixels);
    memcpy(&prios, ppu->objPriorityBuffer + x0, sizeof prios);
    const KeyRow p = __builtin_convertvector(pixels, KeyRow), q = __builtin_convertvector(prios, KeyRow) & 3;
    const KeyRow k = (q == 0 ? base[0] : q == 1 ? base[1] : q == 2 ? base[2] : base[3]) | p | ((p & 0x40) << 4);
    const KeyRow keys = p != 0 ? k : none;
    memcpy(wl->obj + x0, &keys, sizeof keys);
  }
}

// The sprite keys, where the line has a sprite pixel (ppu_spriteLine).
static void ppu_spriteKeys(const Ppu* ppu, WholeLine* wl) {
  uint64_t drawn = 0;
  for (int i = 0; i < 32; i++) {
    uint64_t eight;
    memcpy(&eight, ppu->objPixelBuffer + 8 * i, 8);
    drawn |= eight;
  }
  wl->objDrawn = drawn != 0;
  if (wl->objDrawn) ppu_spriteLine(ppu, wl);
}

// One layer's keys laid into a screen's, eight dots at a time: each key
// (kNoPixel where `masked`, if given) where it is smaller, or with `first`,
// the smaller of it and the backdrop's.
static void ppu_layLayer(int16_t* out, const int16_t* keys, const bool* masked, bool first) {
  const KeyRow backdrop = ppu_keyRow(kBackdrop);
  for (int x = 0; x < 256; x += 8) {
    KeyRow k, o = backdrop;
    memcpy(&k, keys + x, sizeof k);
    if (masked) {
      ByteRow m;  // each 0 or 1
      memcpy(&m, masked + x, sizeof m);
      k |= __builtin_convertvector(m, KeyRow) * kNoPixel;
    }
    if (!first) memcpy(&o, out + x, sizeof o);
    k = k < o ? k : o;
    memcpy(out + x, &k, sizeof k);
  }
}

// Whether a background of the line takes its colours directly.
static bool ppu_anyDirect(const WholeLine& wl) { return wl.direct[0] || wl.direct[1] || wl.direct[2] || wl.direct[3]; }

// One screen's front-most pixels: the smallest key of its enabled layers
// (a layer's key counting only outside its window mask where the screen
// masks it) and the backdrop's.
static void ppu_layKeys(const Ppu* ppu, WholeLine* wl, bool sub) {
  int16_t* out = wl->key[sub];
  bool laid = false;  // out holds the keys of a layer (else the backdrop is put in)
  for (int l = 0; l < 5; l++) {
    const Layer* lay = &ppu->layer[l];
    if (!ppu_layerExists(wl->effMode, l) || !ppu_screenEnabled(lay, sub)) continue;
    if (l == 4 && !wl->objDrawn) continue;
    const int16_t* keys = l == 4 ? wl->obj : wl->bgKeys[sub][l];
    ppu_layLayer(out, keys, ppu_screenWindowed(lay, sub) ? wl->window[l] : nullptr, !laid);
    laid = true;
  }
  if (!laid)
    for (int x = 0; x < 256; x++) out[x] = kBackdrop;
}

// The 15-bit colours of a screen's front-most pixels.
static void ppu_screenColours(const Ppu* ppu, WholeLine* wl, bool sub) {
  const int16_t* out = wl->key[sub];
  uint16_t* colour = wl->colour[sub];
  for (int x = 0; x < 256; x++) colour[x] = (uint16_t)ppu_pixelColour(ppu, out[x] & 0x7ff, false);
  if (!ppu_anyDirect(*wl)) return;
  for (int x = 0; x < 256; x++) {
    const int winner = wl->list->layerOf[out[x] >> 11];
    if (winner >= 4 || !wl->direct[winner]) continue;
    colour[x] = (uint16_t)ppu_pixelColour(ppu, out[x] & 0x7ff, true);
  }
}

// One screen's front-most pixels (ppu_layKeys); then, if `colours`, their
// 15-bit colours.
static void ppu_layScreen(const Ppu* ppu, WholeLine* wl, bool sub, bool colours) {
  ppu_layKeys(ppu, wl, sub);
  if (colours) ppu_screenColours(ppu, wl, sub);
}

// The output words of the colours at the line's brightness (`bright`): the
// table when it is for this brightness and format, else null (the caller
// puts the words together with ppu_pixelWords); the table is made again once
// the new brightness has held for 16 lines.
static const uint32_t* ppu_colourWords(Ppu* ppu, const uint8_t* bright) {
  const uint8_t key = (uint8_t)(ppu->brightness | (ppu->pixelOutputFormat << 4));
  if (ppu->colourWordsFor == key) return ppu->colourWords;
  if (ppu->colourWordsNext != key) {
    ppu->colourWordsNext = key;
    ppu->colourWordsLines = 0;
  }
  if (++ppu->colourWordsLines < 16) return nullptr;
  PixelWords pw;
  ppu_pixelWords(ppu, bright, &pw);
  for (int c = 0; c < 32768; c++) ppu->colourWords[c] = ppu_pixelWord(&pw, c);
  ppu->colourWordsFor = key;
  return ppu->colourWords;
}

// The two output pixels (left | right << 32) of each CGRAM colour in the
// output words `words`: the table kept in the Ppu while CGRAM and the words
// are those it was made from (a copy of CGRAM kept beside it is compared
// every line, so a change by any way is seen).
static const uint64_t* ppu_paletteDots(Ppu* ppu, const uint32_t* words) {
  if (ppu->paletteDotsFor == ppu->colourWordsFor && !memcmp(ppu->paletteDotsCgram, ppu->cgram, sizeof ppu->cgram))
    return ppu->paletteDots;
  memcpy(ppu->paletteDotsCgram, ppu->cgram, sizeof ppu->cgram);
  ppu->paletteDotsFor = ppu->colourWordsFor;
  for (int i = 0; i < 256; i++) ppu->paletteDots[i] = (uint64_t)words[ppu->cgram[i] & 0x7fff] * 0x0000000100000001ull;
  return ppu->paletteDots;
}

// A line with no colour math anywhere, one colour per dot, a colour window
// that changes nothing and every colour from CGRAM: each dot's two words
// straight from the main screen's keys.
static void ppu_plainLine(Ppu* ppu, WholeLine* wl, const DotMix& m, const uint32_t* words, uint8_t* row,
                          uint64_t keep) {
  ppu_layScreen(ppu, wl, false, false);
  const int16_t* key = wl->key[0];
  if (ppu_clip(m, false, 1) == 0) {  // clipped alike inside and outside the colour window
    const uint32_t black = words[0];
    for (int x = 0; x < 256; x++) ppu_putOutputDot(row, x, black, black, keep);
    return;
  }
  if (ppu->snes->reference.lines) {
    for (int x = 0; x < 256; x++) {
      const uint32_t v = words[ppu_pixelColour(ppu, key[x] & 0x7ff, false)];
      ppu_putOutputDot(row, x, v, v, keep);
    }
    return;
  }
  const uint64_t* dots = ppu_paletteDots(ppu, words);
  // two dots (16 bytes of the row) at a time, four to a loop step
  const DotPair keeps = {keep, keep};
  auto put2 = [&](int x) {
    DotPair px;
    memcpy(&px, row + 8 * x, sizeof px);
    px = (px & keeps) | DotPair{dots[key[x] & 0xff], dots[key[x + 1] & 0xff]};
    memcpy(row + 8 * x, &px, sizeof px);
  };
  for (int x = 0; x < 256; x += 8) {
    put2(x);
    put2(x + 2);
    put2(x + 4);
    put2(x + 6);
  }
}

// Colour math on all three components of 15-bit colours at once
// (ppu_mathComponent on each).
//
// Per component (c + s) / 2 rounded down: the bits both have plus half the
// others, each component's low bit dropped before the shift so that none
// reaches the component below.
static inline int ppu_halfSum15(int c, int s) { return (c & s) + (((c ^ s) & 0x7bde) >> 1); }

// Per component c + s, 31 where it reaches 32 (where bit 4 of its half sum
// is set): the sum less 32 there, with all of its bits set.
static inline int ppu_sum15(int c, int s) {
  const int over = ppu_halfSum15(c, s) & 0x4210;
  return (c + s - (over << 1)) | ((over >> 4) * 31);
}

// Colour math on the main colour c with the colour s (both 15-bit): taking
// away as 31 less the sum of 31 - c and s (so 0 where s is the greater),
// halved per component.
static inline int ppu_math15(bool subtract, int halve, int c, int s) {
  if (subtract) {
    const int d = ppu_sum15(c ^ 0x7fff, s) ^ 0x7fff;
    return halve ? (d >> 1) & 0x3def : d;
  }
  return halve ? ppu_halfSum15(c, s) : ppu_sum15(c, s);
}

// What a dot does with its main pixel, by ppu_mixIndex: colour math
// (kMixMath), and the bits its main colour keeps (0x7fff, or 0 where it is
// clipped to black).
constexpr uint16_t kMixMath = 0x8000;

// The index of a dot in the line's mix flags: inside the colour window, the
// key's list position and its value's bit 10: for a sprite pixel whether it
// is of palettes 4-7 (ppu_spriteKeys), for other layers no matter.
static inline int ppu_mixIndex(bool inWindow, int key) { return (inWindow << 5) | (key >> 10); }

static void ppu_mixFlags(const WholeLine* wl, const DotMix& m, bool mathPossible, uint16_t* flags) {
  for (int w = 0; w < 2; w++) {
    const uint16_t kept = ppu_clip(m, w, 0x7fff);
    for (int pos = 0; pos < 16; pos++) {
      const int layer = wl->list->layerOf[pos], at = ppu_mixIndex(w, pos << 11);
      flags[at] = kept | (mathPossible && ppu_mathApplies(m, ppu_mathLayer(layer, 128), w) ? kMixMath : 0);
      flags[at + 1] = kept | (mathPossible && ppu_mathApplies(m, ppu_mathLayer(layer, 192), w) ? kMixMath : 0);
    }
  }
}

// The forms of the dot loop, one for each of these settings of a line.
enum : unsigned { kMixWords = 1, kMixSubOnLeft = 2, kMixDirect = 4, kMixAddSub = 8, kMixSubtract = 16 };

// The dots of a line from the two screens' front-most keys (the sub
// screen's laid where it shows on the left or the line adds it): clip,
// colour math, output; the colours from CGRAM, or with kMixDirect from the
// screens' colour lines; the output words from `words`, or without
// kMixWords put together from `pw`. (Each form a function of its own: the
// compiler does each loop best alone.)
template <unsigned kForm>
__attribute__((noinline)) static void ppu_mixDots(const Ppu* ppu, const WholeLine* wl, const DotMix& m,
                                                  const uint16_t* flags, const uint32_t* words, const PixelWords* pw,
                                                  uint8_t* row, uint64_t keep) {
  constexpr bool kWords = kForm & kMixWords, kSubOnLeft = kForm & kMixSubOnLeft, kDirect = kForm & kMixDirect;
  constexpr bool kAddSub = kForm & kMixAddSub, kSubtract = kForm & kMixSubtract;
  const int16_t* mainKey = wl->key[0];
  const int16_t* subKey = wl->key[1];
  const bool* window = wl->window[5];
  const int fixed = m.fixedR | (m.fixedG << 5) | (m.fixedB << 10);
  const int halveSub = m.halfColor ? 1 : 0;
  const int halveFixed = m.halfColor && !kAddSub ? 1 : 0;
  // (a CGRAM word's bit 15 is for the caller to drop, with the flags' mask)
  auto colourOf = [&](bool sub, int x, int key) -> int {
    return kDirect ? wl->colour[sub][x] : ppu->cgram[key & 0xff];
  };
  auto word = [&](int c) -> uint32_t { return kWords ? words[c] : ppu_pixelWord(pw, c); };
  auto dot = [&](int x) -> uint64_t {  // the left output pixel | the right one << 32
    const int key = mainKey[x];
    const int f = flags[ppu_mixIndex(window[x], key)];
    int c = colourOf(false, x, key) & f & 0x7fff;
    if (f & kMixMath) {
      const bool subPixel = kAddSub && subKey[x] < kBackdrop;  // the sub screen has a pixel
      const int other = subPixel ? colourOf(true, x, subKey[x]) & 0x7fff : fixed;
      c = ppu_math15(kSubtract, subPixel ? halveSub : halveFixed, c, other);
    }
    const uint32_t right = word(c);
    return (kSubOnLeft ? word(colourOf(true, x, subKey[x]) & 0x7fff) : right) | (uint64_t)right << 32;
  };
  const DotPair keeps = {keep, keep};
  for (int x = 0; x < 256; x += 2) {  // two dots (16 bytes of the row) at a time
    DotPair px;
    memcpy(&px, row + 8 * x, sizeof px);
    px = (px & keeps) | DotPair{dot(x), dot(x + 1)};
    memcpy(row + 8 * x, &px, sizeof px);
  }
}

// ppu_mixDots<form>, from the form's bits below kBit on (kForm: those above).
template <unsigned kForm, unsigned kBit>
static void ppu_mixDotsOf(unsigned form, const Ppu* ppu, const WholeLine* wl, const DotMix& m, const uint16_t* flags,
                          const uint32_t* words, const PixelWords* pw, uint8_t* row, uint64_t keep) {
  if constexpr (kBit > kMixSubtract) {
    ppu_mixDots<kForm>(ppu, wl, m, flags, words, pw, row, keep);
  } else if (form & kBit) {
    ppu_mixDotsOf<kForm | kBit, kBit * 2>(form, ppu, wl, m, flags, words, pw, row, keep);
  } else {
    ppu_mixDotsOf<kForm, kBit * 2>(form, ppu, wl, m, flags, words, pw, row, keep);
  }
}

// (Kept out of ppu_drawLine, whose plain lines would pay for its registers.)
__attribute__((noinline)) static void ppu_mixLine(const Ppu* ppu, const WholeLine* wl, const DotMix& m,
                                                  bool mathPossible, bool direct, const uint32_t* words,
                                                  const uint8_t* bright, uint8_t* row, uint64_t keep) {
  PixelWords pw;
  if (!words) ppu_pixelWords(ppu, bright, &pw);
  if (!mathPossible && !m.subOnLeft) {
    // no colour math anywhere on the line and one colour per dot
    for (int x = 0; x < 256; x++) {
      const int key = wl->key[0][x];
      const int c = ppu_clip(m, wl->window[5][x], direct ? wl->colour[0][x] : ppu->cgram[key & 0xff] & 0x7fff);
      const uint32_t v = words ? words[c] : ppu_pixelWord(&pw, c);
      ppu_putOutputDot(row, x, v, v, keep);
    }
    return;
  }
  uint16_t flags[64];
  ppu_mixFlags(wl, m, mathPossible, flags);
  const unsigned form = (words ? kMixWords : 0u) | (m.subOnLeft ? kMixSubOnLeft : 0u) | (direct ? kMixDirect : 0u) |
                        (m.addSubscreen ? kMixAddSub : 0u) | (m.subtractColor ? kMixSubtract : 0u);
  ppu_mixDotsOf<0, 1>(form, ppu, wl, m, flags, words, &pw, row, keep);
}

// The window masks of the layers that a screen masks.
static void ppu_layerWindows(Ppu* ppu, WholeLine* wl) {
  for (int l = 0; l < 5; l++) {
    const Layer* lay = &ppu->layer[l];
    if (ppu_layerExists(wl->effMode, l) &&
        ((lay->mainScreenEnabled && lay->mainScreenWindowed) || (lay->subScreenEnabled && lay->subScreenWindowed)))
      ppu_windowLine(ppu, l, wl->window[l]);
  }
}

// Whether colour math can change a dot: it is on somewhere, and is not the
// math that changes nothing (the fixed colour 0 added or taken away, not
// halved, and no sub screen to add).
static bool ppu_mathPossible(const DotMix& m) {
  const bool mathIdentity = !m.addSubscreen && !m.halfColor && m.fixedR == 0 && m.fixedG == 0 && m.fixedB == 0;
  return m.anyMath && !(m.preventInside && m.preventOutside) && !mathIdentity;
}

void ppu_drawLine(Ppu* ppu, int y, const uint8_t* bright) {
  uint8_t* row = ppu_lineRow(ppu, y);
  const uint64_t keep = ppu_keptBytes(ppu);
  WholeLine wl;
  wl.effMode = ppu_effectiveMode(ppu);
  wl.list = &modeLists.mode[wl.effMode];
  ppu_layerWindows(ppu, &wl);
  ppu_fetchBackgrounds(ppu, &wl, y);
  ppu_spriteKeys(ppu, &wl);
  const DotMix m = ppu_dotMix(ppu);
  const bool mathPossible = ppu_mathPossible(m);
  const uint32_t* words = ppu_colourWords(ppu, bright);
  // the colours are looked up while mixing, but for direct colour
  const bool direct = ppu_anyDirect(wl);
  if (!mathPossible && !m.subOnLeft && words && m.clipInside == m.clipOutside && !direct) {
    ppu_plainLine(ppu, &wl, m, words, row, keep);
    return;
  }
  ppu_windowLine(ppu, 5, wl.window[5]);  // the colour window
  ppu_layScreen(ppu, &wl, false, direct);
  if (m.subOnLeft || (m.anyMath && m.addSubscreen)) ppu_layScreen(ppu, &wl, true, direct);
  ppu_mixLine(ppu, &wl, m, mathPossible, direct, words, bright, row, keep);
}
