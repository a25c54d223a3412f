// The picture processor: register file, memories with their ports, the line
// renderer and the copy of the finished frame to the host.
#include "ppu.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "snes.h"

// The renderer writes 16-bit lanes and 32-bit pixels through memory as
// little-endian words.
static_assert(std::endian::native == std::endian::little);

// ---- renderer tables ----
// Effective mode: 0-7, 8 = Mode 1 with BG3 in front, 9 = Mode 7 with EXTBG.
// Layers 0-3 BG1-BG4, 4 sprites, 5 none.

static const int layerCountPerMode[10] = {12, 10, 8, 8, 8, 8, 6, 5, 10, 7};

static const int layersPerMode[10][12] = {
    {4, 0, 1, 4, 0, 1, 4, 2, 3, 4, 2, 3}, {4, 0, 1, 4, 0, 1, 4, 2, 4, 2, 5, 5},
    {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5}, {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5},
    {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5}, {4, 0, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5},
    {4, 0, 4, 4, 0, 4, 5, 5, 5, 5, 5, 5}, {4, 4, 4, 0, 4, 5, 5, 5, 5, 5, 5, 5},
    {2, 4, 0, 1, 4, 0, 1, 4, 4, 2, 5, 5}, {4, 4, 1, 4, 0, 4, 1, 5, 5, 5, 5, 5}};

static const int prioritysPerMode[10][12] = {
    {3, 1, 1, 2, 0, 0, 1, 1, 1, 0, 0, 0}, {3, 1, 1, 2, 0, 0, 1, 1, 0, 0, 5, 5},
    {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5}, {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5},
    {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5}, {3, 1, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5},
    {3, 1, 2, 1, 0, 0, 5, 5, 5, 5, 5, 5}, {3, 2, 1, 0, 0, 5, 5, 5, 5, 5, 5, 5},
    {1, 3, 1, 1, 2, 0, 0, 1, 0, 0, 5, 5}, {3, 2, 1, 1, 0, 0, 0, 5, 5, 5, 5, 5}};

// Bits per pixel of BG1-BG4; 5: the layer does not exist; 7: EXTBG.
static const int bitDepthsPerMode[10][4] = {{2, 2, 2, 2}, {4, 4, 2, 5}, {4, 4, 5, 5}, {8, 4, 5, 5},
                                            {8, 2, 5, 5}, {4, 2, 5, 5}, {4, 5, 5, 5}, {8, 5, 5, 5},
                                            {4, 4, 2, 5}, {8, 7, 5, 5}};

static const int spriteSizes[8][2] = {{8, 16},  {8, 32},  {8, 64},  {16, 32},
                                      {16, 64}, {32, 64}, {16, 32}, {16, 32}};

// A bit-plane byte spread over the 8 bytes of a 64-bit word, one bit per
// byte: byte i holds the bit of pixel i counted from the left (bit 7 - i),
// or with `flipped`, from the right (bit i). OR-ing the spread planes, each
// shifted by its plane number, gives the 8 pixel values of a tile row, byte
// i the pixel i.
struct PlaneSpread {
  uint64_t byBit[2][256];  // [flipped][plane byte]
  constexpr PlaneSpread() : byBit() {
    for (int v = 0; v < 256; v++) {
      for (int i = 0; i < 8; i++) {
        if (v & (0x80 >> i)) byBit[0][v] |= 1ull << (8 * i);
        if (v & (1 << i)) byBit[1][v] |= 1ull << (8 * i);
      }
    }
  }
};
static constexpr PlaneSpread planeSpread;

// The same spread over 16-bit lanes: pixels 0-3 in the four lanes of the
// first word, 4-7 in the second.
struct LaneSpread {
  uint64_t byBit[2][256][2];  // [flipped][plane byte][half]
  constexpr LaneSpread() : byBit() {
    for (int v = 0; v < 256; v++) {
      for (int i = 0; i < 8; i++) {
        if (v & (0x80 >> i)) byBit[0][v][i >> 2] |= 1ull << (16 * (i & 3));
        if (v & (1 << i)) byBit[1][v][i >> 2] |= 1ull << (16 * (i & 3));
      }
    }
  }
};
static constexpr LaneSpread laneSpread;

// The pixel values of one 8-pixel row from the bit-plane words `planes`
// (each the low and the high plane of a pair), pixel i in byte i.
static inline uint64_t ppu_rowPixels(const uint16_t* planes, int pairs, bool flipped) {
  const uint64_t* spread = planeSpread.byBit[flipped];
  uint64_t v = 0;
  for (int i = 0; i < pairs; i++) {
    v |= spread[planes[i] & 0xff] << (2 * i);
    v |= spread[planes[i] >> 8] << (2 * i + 1);
  }
  return v;
}

// ---- lifecycle ----

Ppu* ppu_init(Snes* snes) {
  Ppu* ppu = (Ppu*)calloc(1, sizeof(Ppu));
  ppu->snes = snes;
  ppu->pixelOutputFormat = ppu_pixelOutputFormatBGRX;
  ppu->colourWordsFor = 0xff;
  return ppu;
}

void ppu_free(Ppu* ppu) { free(ppu); }

void ppu_reset(Ppu* ppu) {
  Snes* snes = ppu->snes;
  uint8_t format = ppu->pixelOutputFormat;
  memset(ppu, 0, sizeof(Ppu));
  ppu->snes = snes;
  ppu->pixelOutputFormat = format;
  ppu->vramIncrement = 1;
  ppu->mosaicSize = 1;
  ppu->mosaicStartLine = 1;
  ppu->forcedBlank = true;
  ppu->colourWordsFor = 0xff;
}

void ppu_setPixelOutputFormat(Ppu* ppu, int pixelOutputFormat) {
  ppu->pixelOutputFormat = (uint8_t)(pixelOutputFormat ? 1 : 0);
}

// ---- frame hooks ----

bool ppu_checkOverscan(Ppu* ppu) {
  ppu->frameOverscan = ppu->overscan;
  return ppu->frameOverscan;
}

void ppu_handleVblank(Ppu* ppu) {
  if (!ppu->forcedBlank) {
    ppu->oamAdr = ppu->oamAdrWritten;
    ppu->oamInHigh = ppu->oamInHighWritten;
    ppu->oamSecondWrite = false;
  }
  ppu->frameInterlace = ppu->interlace;
}

void ppu_handleFrameStart(Ppu* ppu) {
  ppu->mosaicStartLine = 1;
  ppu->timeOver = false;
  ppu->rangeOver = false;
  ppu->evenFrame = !ppu->evenFrame;
}

// ---- save state ----

void ppu_handleState(Ppu* ppu, StateHandler* sh) {
  sh_handleBools(sh, &ppu->vramIncrementOnHigh, &ppu->cgramSecondWrite, &ppu->oamInHigh,
                 &ppu->oamInHighWritten, &ppu->oamSecondWrite, &ppu->objPriority, &ppu->timeOver,
                 &ppu->rangeOver, &ppu->objInterlace, &ppu->m7largeField, &ppu->m7charFill,
                 &ppu->m7xFlip, &ppu->m7yFlip, &ppu->m7extBg, &ppu->addSubscreen,
                 &ppu->subtractColor, &ppu->halfColor, &ppu->mathEnabled[0], &ppu->mathEnabled[1],
                 &ppu->mathEnabled[2], &ppu->mathEnabled[3], &ppu->mathEnabled[4],
                 &ppu->mathEnabled[5], &ppu->forcedBlank, &ppu->bg3priority, &ppu->evenFrame,
                 &ppu->pseudoHires, &ppu->overscan, &ppu->frameOverscan, &ppu->interlace,
                 &ppu->frameInterlace, &ppu->directColor, &ppu->hCountSecond, &ppu->vCountSecond,
                 &ppu->countersLatched, nullptr);
  sh_handleBytes(sh, &ppu->vramRemapMode, &ppu->cgramPointer, &ppu->cgramBuffer, &ppu->oamAdr,
                 &ppu->oamAdrWritten, &ppu->oamBuffer, &ppu->objSize, &ppu->scrollPrev,
                 &ppu->scrollPrev2, &ppu->mosaicSize, &ppu->mosaicStartLine, &ppu->m7prev,
                 &ppu->window1left, &ppu->window1right, &ppu->window2left, &ppu->window2right,
                 &ppu->clipMode, &ppu->preventMathMode, &ppu->fixedColorR, &ppu->fixedColorG,
                 &ppu->fixedColorB, &ppu->brightness, &ppu->mode, &ppu->ppu1openBus,
                 &ppu->ppu2openBus, nullptr);
  sh_handleWords(sh, &ppu->vramPointer, &ppu->vramIncrement, &ppu->vramReadBuffer,
                 &ppu->objTileAdr1, &ppu->objTileAdr2, &ppu->hCount, &ppu->vCount, nullptr);
  sh_handleWordsS(sh, &ppu->m7matrix[0], &ppu->m7matrix[1], &ppu->m7matrix[2], &ppu->m7matrix[3],
                  &ppu->m7matrix[4], &ppu->m7matrix[5], &ppu->m7matrix[6], &ppu->m7matrix[7],
                  nullptr);
  sh_handleIntsS(sh, &ppu->m7startX, &ppu->m7startY, nullptr);
  for (int i = 0; i < 4; i++) {
    BgLayer* bg = &ppu->bgLayer[i];
    sh_handleBools(sh, &bg->tilemapWider, &bg->tilemapHigher, &bg->bigTiles, &bg->mosaicEnabled,
                   nullptr);
    sh_handleWords(sh, &bg->hScroll, &bg->vScroll, &bg->tilemapAdr, &bg->tileAdr, nullptr);
  }
  for (int i = 0; i < 5; i++) {
    Layer* l = &ppu->layer[i];
    sh_handleBools(sh, &l->mainScreenEnabled, &l->subScreenEnabled, &l->mainScreenWindowed,
                   &l->subScreenWindowed, nullptr);
  }
  for (int i = 0; i < 6; i++) {
    WindowLayer* w = &ppu->windowLayer[i];
    sh_handleBools(sh, &w->window1enabled, &w->window1inversed, &w->window2enabled,
                   &w->window2inversed, nullptr);
    sh_handleBytes(sh, &w->maskLogic, nullptr);
  }
  sh_handleWordArray(sh, ppu->vram, 0x8000);
  sh_handleWordArray(sh, ppu->cgram, 0x100);
  sh_handleWordArray(sh, ppu->oam, 0x100);
  sh_handleByteArray(sh, ppu->highOam, 0x20);
  sh_handleByteArray(sh, ppu->objPixelBuffer, 256);
  sh_handleByteArray(sh, ppu->objPriorityBuffer, 256);

  if (!sh->saving) {
    ppu->objLinesValid = false;
    // A state can come from anywhere (the network): bring every field that
    // selects a table row, divides or bounds a value back into its range so
    // the renderer never reads outside its tables.
    ppu->vramRemapMode &= 3;
    ppu->objSize &= 7;
    if (ppu->mosaicSize < 1) ppu->mosaicSize = 1;
    if (ppu->mosaicSize > 16) ppu->mosaicSize = 16;
    ppu->clipMode &= 3;
    ppu->preventMathMode &= 3;
    ppu->fixedColorR &= 0x1f;
    ppu->fixedColorG &= 0x1f;
    ppu->fixedColorB &= 0x1f;
    ppu->brightness &= 15;
    ppu->mode &= 7;
    for (int i = 0; i < 4; i++) {
      ppu->bgLayer[i].hScroll &= 0x3ff;
      ppu->bgLayer[i].vScroll &= 0x3ff;
    }
    for (int i = 0; i < 6; i++) ppu->windowLayer[i].maskLogic &= 3;
    for (int i = 4; i < 8; i++) ppu->m7matrix[i] = (int16_t)(ppu->m7matrix[i] & 0x1fff);
  }
}

// ---- CPU-side ports ----

static uint16_t ppu_getVramRemap(Ppu* ppu) {
  uint16_t a = ppu->vramPointer;
  switch (ppu->vramRemapMode) {
    case 1: return (uint16_t)((a & 0xff00) | ((a & 0x1f) << 3) | ((a >> 5) & 7));
    case 2: return (uint16_t)((a & 0xfe00) | ((a & 0x3f) << 3) | ((a >> 6) & 7));
    case 3: return (uint16_t)((a & 0xfc00) | ((a & 0x7f) << 3) | ((a >> 7) & 7));
    default: return a;
  }
}

static void ppu_stepOamAdr(Ppu* ppu) {
  ppu->oamAdr++;
  if (ppu->oamAdr == 0) ppu->oamInHigh = !ppu->oamInHigh;
}

uint8_t ppu_read(Ppu* ppu, uint8_t adr) {
  Snes* snes = ppu->snes;
  switch (adr) {
    case 0x04: case 0x05: case 0x06: case 0x08: case 0x09: case 0x0a:
    case 0x14: case 0x15: case 0x16: case 0x18: case 0x19: case 0x1a:
    case 0x24: case 0x25: case 0x26: case 0x28: case 0x29: case 0x2a:
      return ppu->ppu1openBus;
    case 0x34: case 0x35: case 0x36: {
      int32_t result = (int32_t)ppu->m7matrix[0] * (int8_t)((uint16_t)ppu->m7matrix[1] >> 8);
      ppu->ppu1openBus = (uint8_t)((result >> (8 * (adr - 0x34))) & 0xff);
      return ppu->ppu1openBus;
    }
    case 0x37:
      ppu->hCount = (uint16_t)(snes->hPos / 4);
      ppu->vCount = snes->vPos;
      ppu->countersLatched = true;
      return snes->openBus;
    case 0x38: {
      uint8_t ret;
      if (!ppu->oamInHigh) {
        uint16_t word = ppu->oam[ppu->oamAdr];
        ret = ppu->oamSecondWrite ? (uint8_t)(word >> 8) : (uint8_t)word;
      } else {
        ret = ppu->highOam[((ppu->oamAdr << 1) & 0x1e) | (ppu->oamSecondWrite ? 1 : 0)];
      }
      if (ppu->oamSecondWrite) ppu_stepOamAdr(ppu);
      ppu->oamSecondWrite = !ppu->oamSecondWrite;
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x39: case 0x3a: {
      bool high = adr == 0x3a;
      uint8_t ret = high ? (uint8_t)(ppu->vramReadBuffer >> 8) : (uint8_t)ppu->vramReadBuffer;
      if (high == ppu->vramIncrementOnHigh) {
        ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
        ppu->vramPointer = (uint16_t)(ppu->vramPointer + ppu->vramIncrement);
      }
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x3b: {
      uint8_t ret;
      if (!ppu->cgramSecondWrite) {
        ret = (uint8_t)ppu->cgram[ppu->cgramPointer];
      } else {
        ret = (uint8_t)((ppu->ppu2openBus & 0x80) | ((ppu->cgram[ppu->cgramPointer] >> 8) & 0x7f));
        ppu->cgramPointer++;
      }
      ppu->cgramSecondWrite = !ppu->cgramSecondWrite;
      ppu->ppu2openBus = ret;
      return ret;
    }
    case 0x3c: {
      uint8_t ret = ppu->hCountSecond
                        ? (uint8_t)((ppu->ppu2openBus & 0xfe) | ((ppu->hCount >> 8) & 1))
                        : (uint8_t)ppu->hCount;
      ppu->hCountSecond = !ppu->hCountSecond;
      ppu->ppu2openBus = ret;
      return ret;
    }
    case 0x3d: {
      uint8_t ret = ppu->vCountSecond
                        ? (uint8_t)((ppu->ppu2openBus & 0xfe) | ((ppu->vCount >> 8) & 1))
                        : (uint8_t)ppu->vCount;
      ppu->vCountSecond = !ppu->vCountSecond;
      ppu->ppu2openBus = ret;
      return ret;
    }
    case 0x3e: {
      uint8_t ret = (uint8_t)((ppu->timeOver ? 0x80 : 0) | (ppu->rangeOver ? 0x40 : 0) |
                              (ppu->ppu1openBus & 0x10) | 1);
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x3f: {
      uint8_t ret = (uint8_t)((ppu->evenFrame ? 0x80 : 0) | (ppu->countersLatched ? 0x40 : 0) |
                              (ppu->ppu2openBus & 0x20) | (snes->palTiming ? 0x10 : 0) | 3);
      ppu->countersLatched = false;
      ppu->hCountSecond = false;
      ppu->vCountSecond = false;
      ppu->ppu2openBus = ret;
      return ret;
    }
    default:
      return snes->openBus;
  }
}

static void ppu_writeWindowPair(Ppu* ppu, int first, uint8_t val) {
  for (int i = 0; i < 2; i++) {
    WindowLayer* w = &ppu->windowLayer[first + i];
    uint8_t v = (uint8_t)(val >> (4 * i));
    w->window1inversed = v & 1;
    w->window1enabled = v & 2;
    w->window2inversed = v & 4;
    w->window2enabled = v & 8;
  }
}

void ppu_write(Ppu* ppu, uint8_t adr, uint8_t val) {
  switch (adr) {
    case 0x00:
      ppu->brightness = val & 0xf;
      ppu->forcedBlank = val & 0x80;
      break;
    case 0x01:
      ppu->objSize = val >> 5;
      ppu->objLinesValid = false;
      ppu->objTileAdr1 = (uint16_t)((val & 7) << 13);
      ppu->objTileAdr2 = (uint16_t)(ppu->objTileAdr1 + ((((val >> 3) & 3) + 1) << 12));
      break;
    case 0x02:
      ppu->oamAdr = val;
      ppu->oamAdrWritten = val;
      ppu->oamInHigh = ppu->oamInHighWritten;
      ppu->oamSecondWrite = false;
      break;
    case 0x03:
      ppu->objPriority = val & 0x80;
      ppu->oamInHigh = val & 1;
      ppu->oamInHighWritten = val & 1;
      ppu->oamAdr = ppu->oamAdrWritten;
      ppu->oamSecondWrite = false;
      break;
    case 0x04:
      ppu->objLinesValid = false;
      if (ppu->oamInHigh) {
        ppu->highOam[((ppu->oamAdr << 1) & 0x1e) | (ppu->oamSecondWrite ? 1 : 0)] = val;
        if (ppu->oamSecondWrite) ppu_stepOamAdr(ppu);
      } else if (!ppu->oamSecondWrite) {
        ppu->oamBuffer = val;
      } else {
        ppu->oam[ppu->oamAdr] = (uint16_t)((val << 8) | ppu->oamBuffer);
        ppu_stepOamAdr(ppu);
      }
      ppu->oamSecondWrite = !ppu->oamSecondWrite;
      break;
    case 0x05:
      ppu->mode = val & 7;
      ppu->bg3priority = val & 8;
      for (int i = 0; i < 4; i++) ppu->bgLayer[i].bigTiles = val & (0x10 << i);
      break;
    case 0x06:
      for (int i = 0; i < 4; i++) ppu->bgLayer[i].mosaicEnabled = val & (1 << i);
      ppu->mosaicSize = (uint8_t)((val >> 4) + 1);
      ppu->mosaicStartLine = (uint8_t)ppu->snes->vPos;
      break;
    case 0x07: case 0x08: case 0x09: case 0x0a: {
      BgLayer* bg = &ppu->bgLayer[adr - 7];
      bg->tilemapWider = val & 1;
      bg->tilemapHigher = val & 2;
      bg->tilemapAdr = (uint16_t)((val & 0xfc) << 8);
      break;
    }
    case 0x0b:
      ppu->bgLayer[0].tileAdr = (uint16_t)((val & 0xf) << 12);
      ppu->bgLayer[1].tileAdr = (uint16_t)((val & 0xf0) << 8);
      break;
    case 0x0c:
      ppu->bgLayer[2].tileAdr = (uint16_t)((val & 0xf) << 12);
      ppu->bgLayer[3].tileAdr = (uint16_t)((val & 0xf0) << 8);
      break;
    case 0x0d: case 0x0f: case 0x11: case 0x13: {
      if (adr == 0x0d) {
        ppu->m7matrix[6] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
        ppu->m7prev = val;
      }
      BgLayer* bg = &ppu->bgLayer[(adr - 0x0d) / 2];
      bg->hScroll = (uint16_t)(((val << 8) | (ppu->scrollPrev & 0xf8) | (ppu->scrollPrev2 & 7)) &
                               0x3ff);
      ppu->scrollPrev = val;
      ppu->scrollPrev2 = val;
      break;
    }
    case 0x0e: case 0x10: case 0x12: case 0x14: {
      if (adr == 0x0e) {
        ppu->m7matrix[7] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
        ppu->m7prev = val;
      }
      BgLayer* bg = &ppu->bgLayer[(adr - 0x0e) / 2];
      bg->vScroll = (uint16_t)(((val << 8) | ppu->scrollPrev) & 0x3ff);
      ppu->scrollPrev = val;
      break;
    }
    case 0x15: {
      static const uint16_t increments[4] = {1, 32, 128, 128};
      ppu->vramIncrement = increments[val & 3];
      ppu->vramRemapMode = (val >> 2) & 3;
      ppu->vramIncrementOnHigh = val & 0x80;
      break;
    }
    case 0x16:
      ppu->vramPointer = (uint16_t)((ppu->vramPointer & 0xff00) | val);
      ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      break;
    case 0x17:
      ppu->vramPointer = (uint16_t)((ppu->vramPointer & 0x00ff) | (val << 8));
      ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      break;
    case 0x18: case 0x19: {
      bool high = adr == 0x19;
      uint16_t& word = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      word = high ? (uint16_t)((word & 0x00ff) | (val << 8)) : (uint16_t)((word & 0xff00) | val);
      if (high == ppu->vramIncrementOnHigh) {
        ppu->vramPointer = (uint16_t)(ppu->vramPointer + ppu->vramIncrement);
      }
      break;
    }
    case 0x1a:
      ppu->m7largeField = val & 0x80;
      ppu->m7charFill = val & 0x40;
      ppu->m7yFlip = val & 2;
      ppu->m7xFlip = val & 1;
      break;
    case 0x1b: case 0x1c: case 0x1d: case 0x1e:
      ppu->m7matrix[adr - 0x1b] = (int16_t)((val << 8) | ppu->m7prev);
      ppu->m7prev = val;
      break;
    case 0x1f: case 0x20:
      ppu->m7matrix[adr - 0x1b] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
      ppu->m7prev = val;
      break;
    case 0x21:
      ppu->cgramPointer = val;
      ppu->cgramSecondWrite = false;
      break;
    case 0x22:
      if (!ppu->cgramSecondWrite) {
        ppu->cgramBuffer = val;
      } else {
        ppu->cgram[ppu->cgramPointer] = (uint16_t)((val << 8) | ppu->cgramBuffer);
        ppu->cgramPointer++;
      }
      ppu->cgramSecondWrite = !ppu->cgramSecondWrite;
      break;
    case 0x23: ppu_writeWindowPair(ppu, 0, val); break;
    case 0x24: ppu_writeWindowPair(ppu, 2, val); break;
    case 0x25: ppu_writeWindowPair(ppu, 4, val); break;
    case 0x26: ppu->window1left = val; break;
    case 0x27: ppu->window1right = val; break;
    case 0x28: ppu->window2left = val; break;
    case 0x29: ppu->window2right = val; break;
    case 0x2a:
      for (int i = 0; i < 4; i++) ppu->windowLayer[i].maskLogic = (val >> (2 * i)) & 3;
      break;
    case 0x2b:
      ppu->windowLayer[4].maskLogic = val & 3;
      ppu->windowLayer[5].maskLogic = (val >> 2) & 3;
      break;
    case 0x2c:
      for (int i = 0; i < 5; i++) ppu->layer[i].mainScreenEnabled = val & (1 << i);
      break;
    case 0x2d:
      for (int i = 0; i < 5; i++) ppu->layer[i].subScreenEnabled = val & (1 << i);
      break;
    case 0x2e:
      for (int i = 0; i < 5; i++) ppu->layer[i].mainScreenWindowed = val & (1 << i);
      break;
    case 0x2f:
      for (int i = 0; i < 5; i++) ppu->layer[i].subScreenWindowed = val & (1 << i);
      break;
    case 0x30:
      ppu->directColor = val & 1;
      ppu->addSubscreen = val & 2;
      ppu->preventMathMode = (val >> 4) & 3;
      ppu->clipMode = val >> 6;
      break;
    case 0x31:
      ppu->subtractColor = val & 0x80;
      ppu->halfColor = val & 0x40;
      for (int i = 0; i < 6; i++) ppu->mathEnabled[i] = val & (1 << i);
      break;
    case 0x32:
      if (val & 0x80) ppu->fixedColorB = val & 0x1f;
      if (val & 0x40) ppu->fixedColorG = val & 0x1f;
      if (val & 0x20) ppu->fixedColorR = val & 0x1f;
      break;
    case 0x33:
      ppu->interlace = val & 1;
      ppu->objInterlace = val & 2;
      ppu->objLinesValid = false;
      ppu->overscan = val & 4;
      ppu->pseudoHires = val & 8;
      ppu->m7extBg = val & 0x40;
      break;
    default:
      break;
  }
}

// ---- sprite evaluation ----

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
      uint8_t tile = (uint8_t)(((((attr & 0xff) >> 4) + (row >> 3)) << 4) |
                               (((attr & 0x0f) + usedCol / 8) & 0x0f));
      uint16_t w = (uint16_t)(base + 16 * tile + (row & 7));
      const uint16_t planes[2] = {ppu->vram[w & 0x7fff], ppu->vram[(uint16_t)(w + 8) & 0x7fff]};
      const uint64_t colours = ppu_rowPixels(planes, 2, hFlip);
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

// ---- line renderer ----

static bool ppu_getWindowState(Ppu* ppu, int layer, int x) {
  const WindowLayer* wl = &ppu->windowLayer[layer];
  if (!wl->window1enabled && !wl->window2enabled) return false;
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

// The window state of `layer` at every dot of the line. It can change only
// at a window's edges, so it is worked out once for each piece between
// them.
static void ppu_windowLine(Ppu* ppu, int layer, bool* mask) {
  const WindowLayer* wl = &ppu->windowLayer[layer];
  if (!wl->window1enabled && !wl->window2enabled) {
    memset(mask, 0, 256);
    return;
  }
  int edges[6] = {0, ppu->window1left, ppu->window1right + 1, ppu->window2left,
                  ppu->window2right + 1, 256};
  std::sort(edges, edges + 6);
  for (int i = 0; i < 5; i++) {
    if (edges[i] < edges[i + 1] && edges[i] < 256)
      memset(mask + edges[i], ppu_getWindowState(ppu, layer, edges[i]), edges[i + 1] - edges[i]);
  }
}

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

static uint16_t ppu_getOffsetValue(Ppu* ppu, int col, int row) {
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

static void ppu_handleOPT(Ppu* ppu, int layer, int* lx, int* ly, int ly0) {
  int x = *lx;
  int hScroll = ppu->bgLayer[layer].hScroll;
  int column;
  if (ppu->mode == 6) {
    column = ((x & ~15) - ((2 * hScroll) & 0xfff0)) >> 4;
  } else {
    column = ((x & ~7) - (hScroll & 0xfff8)) >> 3;
  }
  if (column <= 0) return;
  uint16_t hOffset = ppu_getOffsetValue(ppu, column - 1, 0);
  uint16_t vOffset = 0;
  if (ppu->mode == 4) {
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
      *lx = (2 * ((hOffset & 0x3f8) + 8 * column)) | (x & 15);
    } else {
      *lx = ((hOffset & 0x3f8) + 8 * column) | (x & 7);
    }
  }
  if (vOffset & valid) *ly = ly0 + (vOffset & 0x3ff);
}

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
  bool wide;   // 16 columns per tile (big tiles, or modes 5 and 6)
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

// Fills `out` with the map entry and bit planes under column lx and row ly
// (after scroll and offset-per-tile, masked to 10 bits) of a background in
// modes 0-6.
static inline void ppu_fetchTileRow(const Ppu* ppu, const BgGeometry& g, int lx, int ly,
                                    BgTileRow* out) {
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

// Background pixel of modes 0-6. lx: column after the horizontal scroll
// (and the hires doubling); ly0: row before the vertical scroll. Returns the
// pixel value with its palette bits (0: transparent) and stores the tile's
// priority bit; a lookup asking for the other priority sees nothing.
static int ppu_getPixelForBgLayer(Ppu* ppu, int lx, int ly0, int layer, uint8_t* priority,
                                  BgTileRow* cache) {
  const BgLayer* bg = &ppu->bgLayer[layer];
  int mode = ppu->mode;
  int ly = ly0 + bg->vScroll;
  if (mode == 2 || mode == 4 || mode == 6) ppu_handleOPT(ppu, layer, &lx, &ly, ly0);
  lx &= 0x3ff;
  ly &= 0x3ff;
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

static void ppu_calculateMode7Starts(Ppu* ppu, int y) {
  int h = (int16_t)(ppu->m7matrix[6] << 3) >> 3;
  int v = (int16_t)(ppu->m7matrix[7] << 3) >> 3;
  int x0 = (int16_t)(ppu->m7matrix[4] << 3) >> 3;
  int y0 = (int16_t)(ppu->m7matrix[5] << 3) >> 3;
  int a = ppu->m7matrix[0], b = ppu->m7matrix[1], c = ppu->m7matrix[2], d = ppu->m7matrix[3];
  int dh = h - x0;
  int dv = v - y0;
  dh = (dh & 0x2000) ? (dh | ~0x3ff) : (dh & 0x3ff);
  dv = (dv & 0x2000) ? (dv | ~0x3ff) : (dv & 0x3ff);
  if (ppu->bgLayer[0].mosaicEnabled && ppu->mosaicSize > 1) {
    y -= (y - ppu->mosaicStartLine) % ppu->mosaicSize;
  }
  int ry = y & 0xff;
  if (ppu->m7yFlip) ry = 255 - ry;
  ppu->m7startX = ((a * dh) & ~63) + ((b * ry) & ~63) + ((b * dv) & ~63) + x0 * 256;
  ppu->m7startY = ((c * dh) & ~63) + ((d * ry) & ~63) + ((d * dv) & ~63) + y0 * 256;
}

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

// Mode 7 field pixel under dot lx: all 8 bits (0 = transparent).
static int ppu_getPixelForMode7(Ppu* ppu, int lx) {
  int rx = lx & 0xff;
  if (ppu->m7xFlip) rx = 255 - rx;
  int xp = (ppu->m7matrix[0] * rx + ppu->m7startX) >> 8;
  int yp = (ppu->m7matrix[2] * rx + ppu->m7startY) >> 8;
  return ppu_mode7Field(ppu, xp, yp);
}

// The Mode 7 field pixels under the 256 dots, as ppu_getPixelForMode7 finds
// them: the products with the dot's column grow by A and C (less them
// with the field flipped) from dot to dot.
static void ppu_mode7Line(const Ppu* ppu, uint8_t* field) {
  const int a = ppu->m7matrix[0], c = ppu->m7matrix[2];
  const int step = ppu->m7xFlip ? -1 : 1;
  int sx = a * (ppu->m7xFlip ? 255 : 0) + ppu->m7startX;
  int sy = c * (ppu->m7xFlip ? 255 : 0) + ppu->m7startY;
  for (int x = 0; x < 256; x++, sx += step * a, sy += step * c)
    field[x] = (uint8_t)ppu_mode7Field(ppu, sx >> 8, sy >> 8);
}

// Fills the line's pixels of background `layer` for one screen.
static void ppu_drawBgLine(Ppu* ppu, LineCache* lc, int layer, int y, bool sub) {
  const BgLayer* bg = &ppu->bgLayer[layer];
  uint16_t* out = lc->pixel[sub][layer];
  uint8_t* prio = lc->prio[sub][layer];
  bool mosaic = bg->mosaicEnabled && ppu->mosaicSize > 1;
  int mode = ppu->mode;
  int ly = y;
  if (mosaic) ly -= (ly - ppu->mosaicStartLine) % ppu->mosaicSize;
  if (mode == 7) {
    for (int x = 0; x < 256; x++) {
      int lx = mosaic ? x - x % ppu->mosaicSize : x;
      int p = ppu_getPixelForMode7(ppu, lx);
      if (layer == 1) {
        // EXTBG: bit 7 is the pixel's priority, bits 0-6 its colour
        out[x] = (uint16_t)(p & 0x7f);
        prio[x] = (uint8_t)(p >> 7);
      } else {
        out[x] = (uint16_t)p;
        prio[x] = 0;  // BG1 of Mode 7 has a single slot, asked with priority 0
      }
    }
    return;
  }
  bool hires = mode == 5 || mode == 6;
  if (hires && ppu->interlace) ly = 2 * ly + ((ppu->evenFrame || bg->mosaicEnabled) ? 0 : 1);
  BgTileRow cache = {-1, 0, {0, 0, 0, 0}};
  for (int x = 0; x < 256; x++) {
    int lx = mosaic ? x - x % ppu->mosaicSize : x;
    lx += bg->hScroll;
    if (hires) lx = 2 * lx + ((sub || bg->mosaicEnabled) ? 0 : 1);
    out[x] = (uint16_t)ppu_getPixelForBgLayer(ppu, lx, ly, layer, &prio[x], &cache);
  }
}

static void ppu_prepareLine(Ppu* ppu, LineCache* lc, int y) {
  int mode = ppu->mode;
  int effMode = mode;
  if (mode == 1 && ppu->bg3priority) effMode = 8;
  if (mode == 7 && ppu->m7extBg) effMode = 9;
  lc->effMode = effMode;
  for (int l = 0; l < 6; l++) ppu_windowLine(ppu, l, lc->window[l]);
  bool hires = mode == 5 || mode == 6;
  for (int l = 0; l < 5; l++) {
    const Layer* lay = &ppu->layer[l];
    // a background that does not exist in this mode is never in its list
    bool exists = l == 4 || bitDepthsPerMode[effMode][l] != 5;
    lc->enabled[0][l] = exists && lay->mainScreenEnabled;
    lc->enabled[1][l] = exists && lay->subScreenEnabled;
    if (!lc->enabled[0][l] && !lc->enabled[1][l]) continue;
    if (l == 4) {
      for (int s = 0; s < 2; s++) {
        memcpy(lc->prio[s][4], ppu->objPriorityBuffer, 256);
        for (int x = 0; x < 256; x++) lc->pixel[s][4][x] = ppu->objPixelBuffer[x];
      }
    } else {
      ppu_drawBgLine(ppu, lc, l, y, false);
      // the sub screen differs only in the hires column (and not with mosaic)
      if (hires && lc->enabled[1][l] && !ppu->bgLayer[l].mosaicEnabled) {
        ppu_drawBgLine(ppu, lc, l, y, true);
      } else if (lc->enabled[1][l]) {
        memcpy(lc->pixel[1][l], lc->pixel[0][l], sizeof(lc->pixel[0][l]));
        memcpy(lc->prio[1][l], lc->prio[0][l], sizeof(lc->prio[0][l]));
      }
    }
    // a layer masked by its window shows nothing there
    for (int s = 0; s < 2; s++) {
      bool windowed = s ? lay->subScreenWindowed : lay->mainScreenWindowed;
      if (!lc->enabled[s][l] || !windowed) continue;
      for (int x = 0; x < 256; x++) {
        if (lc->window[l][x]) lc->pixel[s][l][x] = 0;
      }
    }
  }
}

// The colour (5-bit components) of the front-most pixel `pixel` of layer
// `winner` (5: the backdrop), taken from the pixel value itself when
// `direct`; returns the layer as colour math sees it: 6 for a sprite pixel
// of palettes 0-3, which never takes part.
static inline int ppu_pixelColour(const Ppu* ppu, int winner, int pixel, bool direct, int* r, int* g,
                                  int* b) {
  if (direct) {
    *r = ((pixel & 7) << 2) | ((pixel >> 7) & 2);
    *g = ((pixel >> 1) & 0x1c) | ((pixel >> 8) & 2);
    *b = ((pixel >> 3) & 0x18) | ((pixel >> 8) & 4);
  } else {
    uint16_t c = ppu->cgram[pixel & 0xff];
    *r = c & 31;
    *g = (c >> 5) & 31;
    *b = (c >> 10) & 31;
  }
  if (winner == 4 && pixel < 192) return 6;
  return winner;
}

static int ppu_getPixel(Ppu* ppu, const LineCache* lc, int x, bool sub, int* r, int* g, int* b) {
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
  return ppu_pixelColour(ppu, winner, pixel,
                         ppu->directColor && winner < 4 && bitDepthsPerMode[effMode][winner] == 8,
                         r, g, b);
}

static inline int ppu_clamp31(int c) { return c < 0 ? 0 : c > 31 ? 31 : c; }

static void ppu_handlePixel(Ppu* ppu, const LineCache* lc, const uint8_t* bright, int x, int y) {
  int r = 0, g = 0, b = 0, r2 = 0, g2 = 0, b2 = 0;
  if (!ppu->forcedBlank) {
    int mainLayer = ppu_getPixel(ppu, lc, x, false, &r, &g, &b);
    bool w = lc->window[5][x];
    int clip = ppu->clipMode;
    if (clip == 3 || (clip == 2 && w) || (clip == 1 && !w)) r = g = b = 0;
    int prevent = ppu->preventMathMode;
    bool prevented = prevent == 3 || (prevent == 2 && w) || (prevent == 1 && !w);
    bool math = mainLayer < 6 && ppu->mathEnabled[mainLayer] && !prevented;
    bool hires = ppu->pseudoHires || ppu->mode == 5 || ppu->mode == 6;
    int subLayer = 5;
    if ((math && ppu->addSubscreen) || hires) {
      subLayer = ppu_getPixel(ppu, lc, x, true, &r2, &g2, &b2);
    }
    if (math) {
      int ar, ag, ab;
      bool halve = ppu->halfColor;
      if (ppu->addSubscreen && subLayer != 5) {
        ar = r2;
        ag = g2;
        ab = b2;
      } else {
        // fixed colour; over a transparent sub screen it is never halved
        ar = ppu->fixedColorR;
        ag = ppu->fixedColorG;
        ab = ppu->fixedColorB;
        if (ppu->addSubscreen) halve = false;
      }
      if (ppu->subtractColor) {
        r -= ar;
        g -= ag;
        b -= ab;
      } else {
        r += ar;
        g += ag;
        b += ab;
      }
      if (halve) {
        r >>= 1;
        g >>= 1;
        b >>= 1;
      }
      r = ppu_clamp31(r);
      g = ppu_clamp31(g);
      b = ppu_clamp31(b);
    }
    if (!hires) {
      r2 = r;
      g2 = g;
      b2 = b;
    }
  }
  int row = ppu->evenFrame ? y - 1 : y + 238;
  uint8_t* p = &ppu->pixelBuffer[row * ppu_pixelBufferRowBytes + x * 8 + ppu->pixelOutputFormat];
  p[0] = bright[b2];
  p[1] = bright[g2];
  p[2] = bright[r2];
  p[4] = bright[b];
  p[5] = bright[g];
  p[6] = bright[r];
}

// What the dots of a line are mixed with (the whole-line form): the colour
// window choices made into the two answers for a dot inside and outside the
// colour window, and the colour math settings.
struct DotMix {
  bool clipInside, clipOutside;        // the main colour becomes black
  bool preventInside, preventOutside;  // no colour math
  bool hires;                          // the left pixel shows the sub screen
  bool addSubscreen, halfColor, subtractColor;
  bool mathEnabled[6];
  int fixedR, fixedG, fixedB;
};

static inline DotMix ppu_dotMix(const Ppu* ppu) {
  DotMix m;
  m.clipInside = ppu->clipMode == 3 || ppu->clipMode == 2;
  m.clipOutside = ppu->clipMode == 3 || ppu->clipMode == 1;
  m.preventInside = ppu->preventMathMode == 3 || ppu->preventMathMode == 2;
  m.preventOutside = ppu->preventMathMode == 3 || ppu->preventMathMode == 1;
  m.hires = ppu->pseudoHires || ppu->mode == 5 || ppu->mode == 6;
  m.addSubscreen = ppu->addSubscreen;
  m.halfColor = ppu->halfColor;
  m.subtractColor = ppu->subtractColor;
  for (int i = 0; i < 6; i++) m.mathEnabled[i] = ppu->mathEnabled[i];
  m.fixedR = ppu->fixedColorR;
  m.fixedG = ppu->fixedColorG;
  m.fixedB = ppu->fixedColorB;
  return m;
}

static inline uint8_t* ppu_lineRow(Ppu* ppu, int y) {
  int row = ppu->evenFrame ? y - 1 : y + 238;
  return &ppu->pixelBuffer[row * ppu_pixelBufferRowBytes + ppu->pixelOutputFormat];
}

// ---- line renderer, whole-line form ----
//
// The same picture as the per-dot form above, worked out a line at a time.
// Each layer's line is fetched once (backgrounds one tile row of 8 columns
// at a time) as 16-bit keys: the position of the pixel's (layer, priority)
// entry in the mode's front-to-back list in bits 11-14 (15: no entry) and
// the pixel value with its palette bits (at most 11 bits) below; kNoPixel
// where the layer is transparent. The front-most pixel of a screen is then
// the smallest key of its enabled, unmasked layers, or kBackdrop: the first
// entry of the list that has a pixel, as ppu_getPixel walks it. The dots
// are then mixed from the two screens' lines of 15-bit colours.

constexpr int16_t kNoPixel = 0x7fff;
constexpr int16_t kBackdrop = 15 << 11;

struct WholeLine {
  uint8_t entry[5][4];  // [layer][priority]: position in the list, 15: none
  uint8_t layerOf[16];  // the layer of each position, 5 (the backdrop) for 15
  bool window[6][256];
  int16_t bg[2][4][256];  // [screen][layer] keys; the sub screen's only where it differs
  bool separateSub[4];    // modes 5 and 6 without mosaic
  bool direct[4];         // colours from the pixel values (direct colour, 8 bits)
  bool objDrawn;          // a sprite pixel on the line (else obj is not filled)
  int16_t obj[256];
  int16_t key[2][256];      // per screen the front-most pixel's key
  uint16_t colour[2][256];  // and its colour
};

// The key of a pixel value of `layer` at `priority` (kBackdrop or above
// when the list has no entry for them, so it never shows).
static inline int ppu_key(const WholeLine* wl, int layer, int priority, int value) {
  return (wl->entry[layer][priority] << 11) | value;
}

// The keys of the 8 columns of the tile row under column lx (before the
// 10-bit wrap and offset-per-tile, a multiple of 8 plus the column within)
// of background `layer` in modes 0-6, left to right. The bit planes are
// spread into four 16-bit lanes per half, and each lane becomes key + value,
// or kNoPixel where the value is 0, all lanes at once.
static inline void ppu_tileKeys(Ppu* ppu, const WholeLine* wl, const BgGeometry& g, int layer,
                                int lx, int ly0, int16_t* keys) {
  const int mode = ppu->mode;
  int ly = ly0 + g.bg->vScroll;
  if (mode == 2 || mode == 4 || mode == 6) ppu_handleOPT(ppu, layer, &lx, &ly, ly0);
  lx &= 0x3ff;
  ly &= 0x3ff;
  BgTileRow tr;
  ppu_fetchTileRow(ppu, g, lx, ly, &tr);
  uint16_t anyBit = 0;
  for (int i = 0; i < g.depth / 2; i++) anyBit |= tr.planes[i];
  if (anyBit == 0) {  // every value 0: transparent
    const uint64_t none = (uint64_t)kNoPixel * 0x0001000100010001ull;
    memcpy(keys, &none, sizeof none);
    memcpy(keys + 4, &none, sizeof none);
    return;
  }
  const uint64_t(*spread)[2] = laneSpread.byBit[(tr.tile & 0x4000) != 0];
  uint64_t lanes[2] = {0, 0};
  for (int i = 0; i < g.depth / 2; i++) {
    const uint16_t plane = tr.planes[i];
    for (int h = 0; h < 2; h++) {
      lanes[h] |= spread[plane & 0xff][h] << (2 * i);
      lanes[h] |= spread[plane >> 8][h] << (2 * i + 1);
    }
  }
  const uint64_t ones = 0x0001000100010001ull;
  const uint64_t key = (uint64_t)ppu_key(wl, layer, (tr.tile >> 13) & 1,
                                         ppu_paletteOffset(mode, layer, tr.tile)) * ones;
  for (int h = 0; h < 2; h++) {
    // a lane's bit 15 after adding $7FFF: its value is not 0
    const uint64_t shown = (((lanes[h] + 0x7fff * ones) >> 15) & ones) * 0xffff;
    const uint64_t k = ((lanes[h] + key) & shown) | ((uint64_t)kNoPixel * ones & ~shown);
    memcpy(keys + 4 * h, &k, sizeof k);
  }
}

// The keys of background `layer` (modes 0-6) at the 256 dots of one screen,
// without mosaic in x: dot x shows column x + hScroll, or 2 (x + hScroll) +
// odd in modes 5 and 6. The dots on the same 8 columns share a tile row,
// also with offset-per-tile, which moves a column only in steps of 8 (16 in
// Mode 6).
static void ppu_fetchBgLine(Ppu* ppu, const WholeLine* wl, int layer, int ly0, bool hires, int odd,
                            int16_t* out) {
  const BgGeometry g = ppu_bgGeometry(ppu, layer);
  const int hScroll = g.bg->hScroll;
  if (!hires) {
    // the 33 tile rows from the one under dot 0, then the 256 dots from
    // the column of dot 0 within the first
    int16_t keys[33 * 8];
    for (int t = 0; t < 33; t++) ppu_tileKeys(ppu, wl, g, layer, (hScroll & ~7) + 8 * t, ly0, keys + 8 * t);
    memcpy(out, keys + (hScroll & 7), 256 * sizeof keys[0]);
    return;
  }
  int x = 0;
  while (x < 256) {
    const int lx = 2 * (x + hScroll) + odd;
    int n = (8 - (lx & 7) + 1) / 2;  // dots up to the next 8 columns
    if (n > 256 - x) n = 256 - x;
    int16_t keys[8];
    ppu_tileKeys(ppu, wl, g, layer, lx, ly0, keys);
    for (int i = 0, c = lx & 7; i < n; i++, c += 2) out[x + i] = keys[c];
    x += n;
  }
}

// Mosaic in x: every dot shows the first dot of its block.
static void ppu_mosaicLine(const Ppu* ppu, int16_t* keys) {
  const int m = ppu->mosaicSize;
  for (int x = 0; x < 256; x++) keys[x] = keys[x - x % m];
}

// The background lines of the enabled layers.
static void ppu_fetchBackgrounds(Ppu* ppu, WholeLine* wl, int effMode, int y) {
  const int mode = ppu->mode;
  const bool hires = mode == 5 || mode == 6;
  bool wanted[4];
  for (int l = 0; l < 4; l++) {
    const Layer* lay = &ppu->layer[l];
    wanted[l] = bitDepthsPerMode[effMode][l] != 5 && (lay->mainScreenEnabled || lay->subScreenEnabled);
    wl->direct[l] = ppu->directColor && bitDepthsPerMode[effMode][l] == 8;
    wl->separateSub[l] = false;
  }
  if (mode == 7) {
    if (!wanted[0] && !wanted[1]) return;
    // BG1 and EXTBG show the same field, each with its own mosaic
    uint8_t field[256];
    ppu_mode7Line(ppu, field);
    for (int l = 0; l < 2; l++) {
      if (!wanted[l]) continue;
      const bool mosaic = ppu->bgLayer[l].mosaicEnabled && ppu->mosaicSize > 1;
      for (int x = 0; x < 256; x++) {
        const uint8_t p = field[mosaic ? x - x % ppu->mosaicSize : x];
        // EXTBG: bit 7 is the pixel's priority, bits 0-6 its colour
        const int value = l == 1 ? (p & 0x7f) : p;
        wl->bg[0][l][x] = value ? (int16_t)ppu_key(wl, l, l == 1 ? p >> 7 : 0, value) : kNoPixel;
      }
    }
    return;
  }
  for (int l = 0; l < 4; l++) {
    if (!wanted[l]) continue;
    const Layer* lay = &ppu->layer[l];
    const BgLayer* bg = &ppu->bgLayer[l];
    const bool mosaic = bg->mosaicEnabled && ppu->mosaicSize > 1;
    int ly = y;
    if (mosaic) ly -= (ly - ppu->mosaicStartLine) % ppu->mosaicSize;
    if (hires && ppu->interlace) ly = 2 * ly + ((ppu->evenFrame || bg->mosaicEnabled) ? 0 : 1);
    if (hires && !bg->mosaicEnabled) {
      // the main screen shows the odd columns, the sub screen the even ones
      if (lay->mainScreenEnabled) ppu_fetchBgLine(ppu, wl, l, ly, true, 1, wl->bg[0][l]);
      if (lay->subScreenEnabled) ppu_fetchBgLine(ppu, wl, l, ly, true, 0, wl->bg[1][l]);
      wl->separateSub[l] = true;
    } else {
      ppu_fetchBgLine(ppu, wl, l, ly, hires, 0, wl->bg[0][l]);
      if (mosaic) ppu_mosaicLine(ppu, wl->bg[0][l]);
    }
  }
}

// One screen's front-most pixels: the smallest key of its enabled layers
// (a layer's key counting only outside its window mask where the screen
// masks it) and the backdrop's; then, if `colours`, their 15-bit colours.
static void ppu_layScreen(const Ppu* ppu, WholeLine* wl, bool sub, bool colours) {
  int16_t* out = wl->key[sub];
  for (int x = 0; x < 256; x++) out[x] = kBackdrop;
  for (int l = 0; l < 5; l++) {
    const Layer* lay = &ppu->layer[l];
    if (!(sub ? lay->subScreenEnabled : lay->mainScreenEnabled)) continue;
    if (l < 4 && wl->entry[l][0] == 15 && wl->entry[l][1] == 15) continue;  // not in this mode
    if (l == 4 && !wl->objDrawn) continue;
    const int16_t* keys = l == 4 ? wl->obj : wl->bg[sub && wl->separateSub[l]][l];
    if (sub ? lay->subScreenWindowed : lay->mainScreenWindowed) {
      const bool* masked = wl->window[l];
      for (int x = 0; x < 256; x++) {
        const int16_t k = masked[x] ? kNoPixel : keys[x];
        out[x] = k < out[x] ? k : out[x];
      }
    } else {
      for (int x = 0; x < 256; x++) out[x] = keys[x] < out[x] ? keys[x] : out[x];
    }
  }
  if (!colours) return;
  uint16_t* colour = wl->colour[sub];
  for (int x = 0; x < 256; x++) colour[x] = ppu->cgram[out[x] & 0xff] & 0x7fff;
  if (wl->direct[0] || wl->direct[1] || wl->direct[2] || wl->direct[3]) {
    for (int x = 0; x < 256; x++) {
      const int winner = wl->layerOf[out[x] >> 11];
      if (winner >= 4 || !wl->direct[winner]) continue;
      int r, g, b;
      ppu_pixelColour(ppu, winner, out[x] & 0x7ff, true, &r, &g, &b);
      colour[x] = (uint16_t)(r | (g << 5) | (b << 10));
    }
  }
}

// The output words of the colours at the line's brightness (`bright`, the
// component table of ppu_runLine): the table when it is for this
// brightness and format, else null (the caller puts the words together from
// `bright`); the table is made again once the new brightness has held for
// 16 lines.
static const uint32_t* ppu_colourWords(Ppu* ppu, const uint8_t* bright) {
  const uint8_t key = (uint8_t)(ppu->brightness | (ppu->pixelOutputFormat << 4));
  if (ppu->colourWordsFor == key) return ppu->colourWords;
  if (ppu->colourWordsNext != key) {
    ppu->colourWordsNext = key;
    ppu->colourWordsLines = 0;
  }
  if (++ppu->colourWordsLines < 16) return nullptr;
  const int shift = 8 * ppu->pixelOutputFormat;
  for (int c = 0; c < 32768; c++) {
    ppu->colourWords[c] = ((uint32_t)bright[c >> 10] | ((uint32_t)bright[(c >> 5) & 31] << 8) |
                           ((uint32_t)bright[c & 31] << 16))
                          << shift;
  }
  ppu->colourWordsFor = key;
  return ppu->colourWords;
}

static void ppu_drawLine(Ppu* ppu, int y, const uint8_t* bright) {
  uint8_t* out = ppu_lineRow(ppu, y);
  if (ppu->forcedBlank) {
    for (int x = 0; x < 256; x++) {
      uint8_t* p = out + 8 * x;
      p[0] = p[1] = p[2] = p[4] = p[5] = p[6] = bright[0];
    }
    return;
  }
  WholeLine wl;
  const int mode = ppu->mode;
  int effMode = mode;
  if (mode == 1 && ppu->bg3priority) effMode = 8;
  if (mode == 7 && ppu->m7extBg) effMode = 9;
  memset(wl.entry, 15, sizeof wl.entry);
  memset(wl.layerOf, 5, sizeof wl.layerOf);
  for (int i = layerCountPerMode[effMode] - 1; i >= 0; i--) {
    wl.entry[layersPerMode[effMode][i]][prioritysPerMode[effMode][i]] = (uint8_t)i;
    wl.layerOf[i] = (uint8_t)layersPerMode[effMode][i];
  }
  for (int l = 0; l < 6; l++) ppu_windowLine(ppu, l, wl.window[l]);
  ppu_fetchBackgrounds(ppu, &wl, effMode, y);
  // sprites (a drawn sprite pixel has a priority of 0-3)
  uint64_t drawn = 0;
  for (int i = 0; i < 32; i++) {
    uint64_t eight;
    memcpy(&eight, ppu->objPixelBuffer + 8 * i, 8);
    drawn |= eight;
  }
  wl.objDrawn = drawn != 0;
  if (wl.objDrawn) {
    int16_t base[4];
    for (int prio = 0; prio < 4; prio++) base[prio] = (int16_t)ppu_key(&wl, 4, prio, 0);
    for (int x = 0; x < 256; x++) {
      const uint8_t p = ppu->objPixelBuffer[x];
      wl.obj[x] = p ? (int16_t)(base[ppu->objPriorityBuffer[x] & 3] | p) : kNoPixel;
    }
  }
  const DotMix m = ppu_dotMix(ppu);
  bool anyMath = false;
  for (int l = 0; l < 6; l++) anyMath |= m.mathEnabled[l];
  const bool needSub = m.hires || (anyMath && m.addSubscreen);
  // colour math that changes nothing: the fixed colour 0 added or taken
  // away, not halved, and no sub screen to add
  const bool mathIdentity = !m.addSubscreen && !m.halfColor && m.fixedR == 0 && m.fixedG == 0 &&
                            m.fixedB == 0;
  const bool mathPossible = anyMath && !(m.preventInside && m.preventOutside) && !mathIdentity;
  // the two output pixels of a dot go out as two 32-bit words, each keeping
  // the byte the picture format leaves alone
  const uint32_t* words = ppu_colourWords(ppu, bright);
  const uint32_t keep = ppu->pixelOutputFormat ? 0x000000ffu : 0xff000000u;
  uint8_t* row = out - ppu->pixelOutputFormat;
  if (!mathPossible && !m.hires && words && m.clipInside == m.clipOutside &&
      !(wl.direct[0] || wl.direct[1] || wl.direct[2] || wl.direct[3])) {
    // no colour math anywhere on the line, one colour per dot, a colour
    // window that changes nothing and every colour from CGRAM: both words
    // of a dot at once, straight from the main screen's keys
    ppu_layScreen(ppu, &wl, false, false);
    const int16_t* key = wl.key[0];
    const uint64_t keepBoth = keep * 0x0000000100000001ull;
    for (int x = 0; x < 256; x++) {
      const uint64_t v = words[m.clipInside ? 0 : ppu->cgram[key[x] & 0xff] & 0x7fff];
      uint64_t px;
      memcpy(&px, row + 8 * x, 8);
      px = (px & keepBoth) | v | (v << 32);
      memcpy(row + 8 * x, &px, 8);
    }
    return;
  }
  ppu_layScreen(ppu, &wl, false, true);
  if (needSub) ppu_layScreen(ppu, &wl, true, true);
  const int16_t* mainKey = wl.key[0];
  const int16_t* subKey = wl.key[1];
  // colour math by list position: the layer's enable, not for the sprites
  // of palettes 0-3 (pixel values below 192)
  bool mathAt[16], spriteAt[16];
  for (int i = 0; i < 16; i++) {
    mathAt[i] = m.mathEnabled[wl.layerOf[i]];
    spriteAt[i] = wl.layerOf[i] == 4;
  }
  const uint16_t* mainColour = wl.colour[0];
  const uint16_t* subColour = wl.colour[1];
  const int shift = 8 * ppu->pixelOutputFormat;
  uint32_t blue[32], green[32], red[32];
  if (!words) {
    for (int c = 0; c < 32; c++) {
      blue[c] = (uint32_t)bright[c] << shift;
      green[c] = (uint32_t)bright[c] << (shift + 8);
      red[c] = (uint32_t)bright[c] << (shift + 16);
    }
  }
  auto word = [&](int c) {
    return words ? words[c] : blue[c >> 10] | green[(c >> 5) & 31] | red[c & 31];
  };
  auto put = [&](int x, uint32_t left, uint32_t right) {
    uint32_t px[2];
    memcpy(px, row + 8 * x, 8);
    px[0] = (px[0] & keep) | left;
    px[1] = (px[1] & keep) | right;
    memcpy(row + 8 * x, px, 8);
  };
  if (!mathPossible && !m.hires) {
    // no colour math anywhere on the line and one colour per dot
    for (int x = 0; x < 256; x++) {
      const bool w = wl.window[5][x];
      const uint32_t v = word((w ? m.clipInside : m.clipOutside) ? 0 : mainColour[x]);
      put(x, v, v);
    }
    return;
  }
  // the fixed colour's math for each component value: never halved over a
  // transparent sub screen
  uint8_t fixedMath[3][32];
  const int fixedHalve = m.halfColor && !m.addSubscreen ? 1 : 0;
  const int fixed[3] = {m.fixedR, m.fixedG, m.fixedB};
  for (int k = 0; k < 3; k++) {
    for (int v = 0; v < 32; v++)
      fixedMath[k][v] = (uint8_t)ppu_clamp31((m.subtractColor ? v - fixed[k] : v + fixed[k]) >> fixedHalve);
  }
  for (int x = 0; x < 256; x++) {
    const bool w = wl.window[5][x];
    const int c = (w ? m.clipInside : m.clipOutside) ? 0 : mainColour[x];
    int r = c & 31, g = (c >> 5) & 31, b = c >> 10;
    const int at = mainKey[x] >> 11;
    const bool math = mathAt[at] && !(spriteAt[at] && (mainKey[x] & 0x7ff) < 192);
    if (math && !(w ? m.preventInside : m.preventOutside)) {
      if (m.addSubscreen && (subKey[x] >> 11) != 15) {
        // the sub screen's pixel
        const int s = subColour[x];
        const int halve = m.halfColor ? 1 : 0;
        r = ppu_clamp31((m.subtractColor ? r - (s & 31) : r + (s & 31)) >> halve);
        g = ppu_clamp31((m.subtractColor ? g - ((s >> 5) & 31) : g + ((s >> 5) & 31)) >> halve);
        b = ppu_clamp31((m.subtractColor ? b - (s >> 10) : b + (s >> 10)) >> halve);
      } else {
        r = fixedMath[0][r];
        g = fixedMath[1][g];
        b = fixedMath[2][b];
      }
    }
    const uint32_t right = word(r | (g << 5) | (b << 10));
    put(x, m.hires ? word(subColour[x]) : right, right);
  }
}

void ppu_runLine(Ppu* ppu, int line) {
  if (line < 1 || line > 239) return;
  memset(ppu->objPixelBuffer, 0, sizeof(ppu->objPixelBuffer));
  if (!ppu->forcedBlank) ppu_evaluateSprites(ppu, line - 1);
  if (ppu->mode == 7) ppu_calculateMode7Starts(ppu, line);
  // each 5-bit component c becomes ((c << 3) | (c >> 2)) x brightness / 15
  uint8_t bright[32];
  for (int c = 0; c < 32; c++) bright[c] = (uint8_t)(((c << 3) | (c >> 2)) * ppu->brightness / 15);
  if (!ppu->snes->dotRenderer) {
    ppu_drawLine(ppu, line, bright);
    return;
  }
  // the per-dot form, the reference of the whole-line one
  LineCache lc;  // working data, rebuilt for every line
  if (!ppu->forcedBlank) ppu_prepareLine(ppu, &lc, line);
  for (int x = 0; x < 256; x++) ppu_handlePixel(ppu, &lc, bright, x, line);
}

// ---- picture copy ----

void ppu_putPixels(Ppu* ppu, uint8_t* pixels) {
  const int rowBytes = ppu_pixelBufferRowBytes;
  int lines = ppu->frameOverscan ? 239 : 224;
  int first = ppu->frameOverscan ? 2 : 16;
  for (int y = 0; y < lines; y++) {
    int rowA, rowB;
    if (ppu->frameInterlace) {
      rowA = y;
      rowB = 239 + y;
    } else {
      rowA = rowB = ppu->evenFrame ? y : 239 + y;
    }
    memcpy(pixels + (first + 2 * y) * rowBytes, ppu->pixelBuffer + rowA * rowBytes, rowBytes);
    memcpy(pixels + (first + 2 * y + 1) * rowBytes, ppu->pixelBuffer + rowB * rowBytes, rowBytes);
  }
  memset(pixels, 0, 2 * rowBytes);
  if (!ppu->frameOverscan) {
    memset(pixels + 2 * rowBytes, 0, 14 * rowBytes);
    memset(pixels + 464 * rowBytes, 0, 16 * rowBytes);
  }
}
