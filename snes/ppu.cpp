// The picture processor: its lifecycle, the frame hooks, the save state,
// the line step and the copy of the finished frame to the host. The
// register file is in ppu_regs.cpp, the sprite evaluation in
// ppu_sprites.cpp, and the line renderer in two forms that share their
// steps (ppu_render.h): per dot, the reference (ppu_render_dot.cpp), and
// a line at a time (ppu_render_line.cpp).
#include "ppu.h"

#include <cstdlib>
#include <cstring>

#include "ppu_render.h"
#include "snes.h"

// ---- lifecycle ----

Ppu* ppu_init(Snes* snes) {
  Ppu* ppu = (Ppu*)calloc(1, sizeof(Ppu));
  if (!ppu) return nullptr;
  ppu->snes = snes;
  ppu->pixelOutputFormat = ppu_pixelOutputFormatBGRX;
  // 0xff marks the colour tables as not made. The zero left by calloc would not do: it is the
  // valid key of brightness 0 in format 0, and the empty tables would pass as finished.
  ppu->colourWordsFor = 0xff;
  ppu->paletteDotsFor = 0xff;
  return ppu;
}

void ppu_free(Ppu* ppu) { free(ppu); }

void ppu_reset(Ppu* ppu) {
  Snes* snes = ppu->snes;
  const uint8_t format = ppu->pixelOutputFormat;
  // Wipes the whole struct, so the owner and the host's pixel format are carried across by hand.
  // The zeroes also drop the sprite table and every kept background line (their valid flags become
  // false), which is why vramWrites may restart at 0.
  memset(ppu, 0, sizeof(Ppu));
  ppu->snes = snes;
  ppu->pixelOutputFormat = format;
  ppu->vramIncrement = 1;
  // The mosaic size stays within 1 to 16, so the zero from the memset has to be replaced.
  ppu->mosaicSize = 1;
  ppu->mosaicStartLine = 1;
  ppu->forcedBlank = true;
  ppu->colourWordsFor = 0xff;
  ppu->paletteDotsFor = 0xff;
}

void ppu_setPixelOutputFormat(Ppu* ppu, int pixelOutputFormat) {
  // Any non-zero argument selects BGRX; the value is stored as exactly 0 or 1 because it becomes
  // part of the colourWordsFor key.
  ppu->pixelOutputFormat = (uint8_t)(pixelOutputFormat ? 1 : 0);
}

// ---- frame hooks ----

bool ppu_checkOverscan(Ppu* ppu) {
  // Holds the setting for the frame: ppu_putPixels takes its line count from this copy, so a later
  // change of the register's flag does not alter the height of the picture being copied.
  ppu->frameOverscan = ppu->overscan;
  return ppu->frameOverscan;
}

void ppu_handleVblank(Ppu* ppu) {
  // Outside forced blank the OAM address returns to the last one written and the byte pair starts
  // afresh; in forced blank the port keeps its position. The interlace flag below is taken over in
  // both cases.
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
  // Without interlace this flag picks the half of pixelBuffer that ppu_putPixels shows, so it must
  // flip once per frame.
  ppu->evenFrame = !ppu->evenFrame;
}

// ---- save state ----

void ppu_handleState(Ppu* ppu, StateHandler* sh) {
  // The same calls serve saving and loading, so a field added here changes the state in both
  // directions. The picture, its pixel format and the derived tables stay out.
  sh_handleBools(sh, &ppu->vramIncrementOnHigh, &ppu->cgramSecondWrite, &ppu->oamInHigh, &ppu->oamInHighWritten,
                 &ppu->oamSecondWrite, &ppu->objPriority, &ppu->timeOver, &ppu->rangeOver, &ppu->objInterlace,
                 &ppu->m7largeField, &ppu->m7charFill, &ppu->m7xFlip, &ppu->m7yFlip, &ppu->m7extBg, &ppu->addSubscreen,
                 &ppu->subtractColor, &ppu->halfColor, &ppu->mathEnabled[0], &ppu->mathEnabled[1], &ppu->mathEnabled[2],
                 &ppu->mathEnabled[3], &ppu->mathEnabled[4], &ppu->mathEnabled[5], &ppu->forcedBlank, &ppu->bg3priority,
                 &ppu->evenFrame, &ppu->pseudoHires, &ppu->overscan, &ppu->frameOverscan, &ppu->interlace,
                 &ppu->frameInterlace, &ppu->directColor, &ppu->hCountSecond, &ppu->vCountSecond, &ppu->countersLatched,
                 nullptr);
  sh_handleBytes(sh, &ppu->vramRemapMode, &ppu->cgramPointer, &ppu->cgramBuffer, &ppu->oamAdr, &ppu->oamAdrWritten,
                 &ppu->oamBuffer, &ppu->objSize, &ppu->scrollPrev, &ppu->scrollPrev2, &ppu->mosaicSize,
                 &ppu->mosaicStartLine, &ppu->m7prev, &ppu->window1left, &ppu->window1right, &ppu->window2left,
                 &ppu->window2right, &ppu->clipMode, &ppu->preventMathMode, &ppu->fixedColorR, &ppu->fixedColorG,
                 &ppu->fixedColorB, &ppu->brightness, &ppu->mode, &ppu->ppu1openBus, &ppu->ppu2openBus, nullptr);
  sh_handleWords(sh, &ppu->vramPointer, &ppu->vramIncrement, &ppu->vramReadBuffer, &ppu->objTileAdr1, &ppu->objTileAdr2,
                 &ppu->hCount, &ppu->vCount, nullptr);
  sh_handleWordsS(sh, &ppu->m7matrix[0], &ppu->m7matrix[1], &ppu->m7matrix[2], &ppu->m7matrix[3], &ppu->m7matrix[4],
                  &ppu->m7matrix[5], &ppu->m7matrix[6], &ppu->m7matrix[7], nullptr);
  sh_handleIntsS(sh, &ppu->m7startX, &ppu->m7startY, nullptr);
  for (int i = 0; i < 4; i++) {
    BgLayer* bg = &ppu->bgLayer[i];
    sh_handleBools(sh, &bg->tilemapWider, &bg->tilemapHigher, &bg->bigTiles, &bg->mosaicEnabled, nullptr);
    sh_handleWords(sh, &bg->hScroll, &bg->vScroll, &bg->tilemapAdr, &bg->tileAdr, nullptr);
  }
  for (int i = 0; i < 5; i++) {
    Layer* l = &ppu->layer[i];
    sh_handleBools(sh, &l->mainScreenEnabled, &l->subScreenEnabled, &l->mainScreenWindowed, &l->subScreenWindowed,
                   nullptr);
  }
  for (int i = 0; i < 6; i++) {
    WindowLayer* w = &ppu->windowLayer[i];
    sh_handleBools(sh, &w->window1enabled, &w->window1inversed, &w->window2enabled, &w->window2inversed, nullptr);
    sh_handleBytes(sh, &w->maskLogic, nullptr);
  }
  sh_handleWordArray(sh, ppu->vram, 0x8000);
  sh_handleWordArray(sh, ppu->cgram, 0x100);
  sh_handleWordArray(sh, ppu->oam, 0x100);
  sh_handleByteArray(sh, ppu->highOam, 0x20);
  sh_handleByteArray(sh, ppu->objPixelBuffer, 256);
  sh_handleByteArray(sh, ppu->objPriorityBuffer, 256);

  if (!sh->saving) {
    // Loading replaces OAM and VRAM without passing through their ports, so what was derived from
    // them is dropped here: the sprite table by its flag, the kept background lines by a count
    // that no longer matches theirs.
    ppu->objLinesValid = false;
    ppu->vramWrites++;
    // A state can come from anywhere (the network): bring every field that
    // selects a table row, divides or bounds a value back into its range so
    // the renderer never reads outside its tables.
    ppu->vramRemapMode &= 3;
    ppu->objSize &= 7;
    // Clamped, not masked, since 16 is a legal size that a 4-bit mask would turn into 0: a loaded
    // 0 becomes 1, a loaded 200 becomes 16.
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
    // Entries 4 to 7 are held as 13 bits without sign extension, so a loaded -1 becomes 8191;
    // entries 0 to 3 use all 16 bits and need no trimming.
    for (int i = 4; i < 8; i++) ppu->m7matrix[i] = (int16_t)(ppu->m7matrix[i] & 0x1fff);
  }
}

// ---- a line ----

// Each 5-bit component c at each brightness b: ((c << 3) | (c >> 2)) x b / 15.
struct BrightLevels {
  uint8_t level[16][32];
  constexpr BrightLevels() : level() {
    // The shift and OR widen 5 bits to 8 so that 31 gives 255, not 248. At brightness 7 that
    // becomes 255 * 7 / 15 = 119; at 15 it stays 255, and at 0 every level is 0.
    for (int b = 0; b < 16; b++)
      for (int c = 0; c < 32; c++) level[b][c] = (uint8_t)(((c << 3) | (c >> 2)) * b / 15);
  }
};
static constexpr BrightLevels brightLevels;

void ppu_runLine(Ppu* ppu, int line) {
  if (line < 1 || line > 239) return;
  // Cleared before the forced blank test, so a blanked line leaves no sprite dots of the line
  // before in the buffer, which is also part of the saved state.
  memset(ppu->objPixelBuffer, 0, sizeof(ppu->objPixelBuffer));
  if (!ppu->forcedBlank) ppu_evaluateSprites(ppu, line - 1);
  // Also runs on blanked lines, because it comes before the early return; m7startX and m7startY
  // are saved with the state.
  if (ppu->mode == 7) ppu_calculateMode7Starts(ppu, line);
  if (ppu->forcedBlank) {
    ppu_blankLine(ppu, line);
    return;
  }
  // One row of 32 levels serves the whole line, so brightness is sampled once per line here.
  const uint8_t* bright = brightLevels.level[ppu->brightness & 15];
  if (!ppu->snes->reference.renderer) {
    ppu_drawLine(ppu, line, bright);
    return;
  }
  // the per-dot form, the reference of the whole-line one
  ppu_drawLineByDots(ppu, line, bright);
}

// ---- picture copy ----

void ppu_clearPicture(Ppu* ppu) { memset(ppu->pixelBuffer, 0, sizeof(ppu->pixelBuffer)); }

// Fills 480 rows of 2048 bytes, so `pixels` must have room for 983040 bytes. Each picture line
// makes two rows: with overscan 239 lines fill rows 2 to 479, otherwise 224 lines fill rows 16 to
// 463.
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
      // Without interlace the current field's row is shown twice, and the other field's half is
      // ignored.
      rowA = rowB = ppu->evenFrame ? y : 239 + y;
    }
    memcpy(pixels + (first + 2 * y) * rowBytes, ppu->pixelBuffer + rowA * rowBytes, rowBytes);
    memcpy(pixels + (first + 2 * y + 1) * rowBytes, ppu->pixelBuffer + rowB * rowBytes, rowBytes);
  }
  // Blackens the rows the loop did not reach, as the host's buffer may hold an older, taller
  // picture: 0 and 1 in both heights, and 2 to 15 and 464 to 479 without overscan.
  memset(pixels, 0, 2 * rowBytes);
  if (!ppu->frameOverscan) {
    memset(pixels + 2 * rowBytes, 0, 14 * rowBytes);
    memset(pixels + 464 * rowBytes, 0, 16 * rowBytes);
  }
}
