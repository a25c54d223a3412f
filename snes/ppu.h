// The picture processor: VRAM, CGRAM, OAM, every register, the line renderer
// and the picture copy.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

enum {
  ppu_pixelOutputFormatXBGR = 0,
  ppu_pixelOutputFormatBGRX = 1,
};

// Two fields of 239 rows, 256 dots of two 4-byte output pixels per row.
constexpr int ppu_pixelBufferRowBytes = 2048;
constexpr int ppu_pixelBufferSize = 478 * ppu_pixelBufferRowBytes;

struct BgLayer {
  uint16_t hScroll;
  uint16_t vScroll;
  bool tilemapWider;
  bool tilemapHigher;
  uint16_t tilemapAdr;
  uint16_t tileAdr;
  bool bigTiles;
  bool mosaicEnabled;
};

struct Layer {
  bool mainScreenEnabled;
  bool subScreenEnabled;
  bool mainScreenWindowed;
  bool subScreenWindowed;
};

struct WindowLayer {
  bool window1enabled;
  bool window2enabled;
  bool window1inversed;
  bool window2inversed;
  uint8_t maskLogic;
};

// What a background line of the whole-line renderer (modes 0-6, one set of
// keys for both screens) is made from besides VRAM: kept beside the line's
// keys so that the next frame's same line can take them while nothing of it
// changed. Made with every byte set (memset first), compared as bytes.
struct BgLineInputs {
  uint64_t vramWrites;  // Ppu::vramWrites when the keys were made
  BgLayer bg;
  BgLayer bg3;  // offset-per-tile modes only (else zero)
  int16_t row;  // ppu_bgRow
  uint8_t mode;
  uint8_t entry[2];  // the list positions of the layer's two priorities
  uint8_t mosaic;  // mosaicSize with mosaic on, else 1
  bool valid;
  uint8_t zero;
};

struct BgLine {
  BgLineInputs inputs;
  int16_t keys[256];
};

struct Ppu {
  Snes* snes;
  // VRAM and its port
  uint16_t vram[0x8000];
  uint16_t vramPointer;
  bool vramIncrementOnHigh;
  uint16_t vramIncrement;
  uint8_t vramRemapMode;
  uint16_t vramReadBuffer;
  // CGRAM and its port
  uint16_t cgram[0x100];
  uint8_t cgramPointer;
  bool cgramSecondWrite;
  uint8_t cgramBuffer;
  // OAM and its port
  uint16_t oam[0x100];
  uint8_t highOam[0x20];
  uint8_t oamAdr;
  uint8_t oamAdrWritten;
  bool oamInHigh;
  bool oamInHighWritten;
  bool oamSecondWrite;
  uint8_t oamBuffer;
  // sprites
  bool objPriority;
  uint16_t objTileAdr1;
  uint16_t objTileAdr2;
  uint8_t objSize;
  uint8_t objPixelBuffer[256];
  uint8_t objPriorityBuffer[256];
  bool timeOver;
  bool rangeOver;
  bool objInterlace;
  // backgrounds
  BgLayer bgLayer[4];
  uint8_t scrollPrev;
  uint8_t scrollPrev2;
  uint8_t mosaicSize;
  uint8_t mosaicStartLine;
  // screen enables
  Layer layer[5];
  // Mode 7
  int16_t m7matrix[8];
  uint8_t m7prev;
  bool m7largeField;
  bool m7charFill;
  bool m7xFlip;
  bool m7yFlip;
  bool m7extBg;
  int32_t m7startX;
  int32_t m7startY;
  // windows
  WindowLayer windowLayer[6];
  uint8_t window1left;
  uint8_t window1right;
  uint8_t window2left;
  uint8_t window2right;
  // colour math
  uint8_t clipMode;
  uint8_t preventMathMode;
  bool addSubscreen;
  bool subtractColor;
  bool halfColor;
  bool mathEnabled[6];
  uint8_t fixedColorR;
  uint8_t fixedColorG;
  uint8_t fixedColorB;
  // display settings
  bool forcedBlank;
  uint8_t brightness;
  uint8_t mode;
  bool bg3priority;
  bool evenFrame;
  bool pseudoHires;
  bool overscan;
  bool frameOverscan;
  bool interlace;
  bool frameInterlace;
  bool directColor;
  // beam counters latch
  uint16_t hCount;
  uint16_t vCount;
  bool hCountSecond;
  bool vCountSecond;
  bool countersLatched;
  uint8_t ppu1openBus;
  uint8_t ppu2openBus;
  // picture
  uint8_t pixelBuffer[ppu_pixelBufferSize];
  uint8_t pixelOutputFormat;
  // Not machine state: the output pixel word of each 15-bit colour at one
  // brightness in the current format (the bytes of the picture format in
  // place, the byte it leaves alone 0), for the whole-line renderer;
  // colourWordsFor is the brightness | format << 4 they were made for, 0xff
  // when none. They are made again once a new brightness has held for
  // colourWordsLines lines, so that a brightness changed per line (by HDMA)
  // costs no table per line.
  uint32_t colourWords[32768];
  // Not machine state: the sprite table of the fast sprite evaluation: for
  // each sprite line the sprites in range on it (bit s for sprite s; a
  // sprite wholly left of the screen is in range on no line) and each
  // sprite decoded, valid while objLinesValid (cleared by every OAM, sprite
  // size, name select or interlace change, a reset and a state load).
  uint64_t objLines[256][2];
  // One sprite as the fast sprite evaluation draws it, decoded from OAM, the
  // sprite size and the name select. Made with every byte set (no padding).
  struct ObjSprite {
    int16_t x;  // -256..255
    uint16_t tileAdr;  // objTileAdr1 or objTileAdr2
    uint8_t y;
    uint8_t size;  // width and height in dots
    uint8_t tileRow;  // the name's high and low nibbles
    uint8_t tileCol;
    uint8_t firstCol;  // the first of its 8-dot columns on the line (dots -7..255)
    uint8_t cols;  // how many are
    uint8_t paletteBits;  // 128 + 16 * palette
    uint8_t priority;
    bool hFlip;
    bool vFlip;
    uint8_t zero[2];
  };
  ObjSprite objSprites[128];
  bool objLinesValid;
  uint8_t colourWordsFor;
  uint8_t colourWordsNext;
  uint8_t colourWordsLines;
  // Not machine state: the two output pixels of each CGRAM entry in the
  // colour words made for paletteDotsFor (a colourWordsFor; 0xff: none),
  // from the copy of CGRAM beside them, for lines without colour math.
  uint64_t paletteDots[256];
  uint16_t paletteDotsCgram[256];
  uint8_t paletteDotsFor;
  // Not machine state: changes of VRAM counted (every write through the
  // port, a state load); a kept background line is taken only while the
  // count is the one it was made at. 64 bits: it never comes back to a
  // count it had (32 bits wrap after half an hour of DMA into VRAM).
  uint64_t vramWrites;
  // Not machine state: the background lines of the whole-line renderer
  // kept from the last frame, by layer and display line.
  BgLine bgLines[4][240];
};

Ppu* ppu_init(Snes* snes);
void ppu_free(Ppu* ppu);
void ppu_reset(Ppu* ppu);
uint8_t ppu_read(Ppu* ppu, uint8_t adr);
void ppu_write(Ppu* ppu, uint8_t adr, uint8_t val);
void ppu_setPixelOutputFormat(Ppu* ppu, int pixelOutputFormat);
bool ppu_checkOverscan(Ppu* ppu);
void ppu_handleVblank(Ppu* ppu);
void ppu_handleFrameStart(Ppu* ppu);
void ppu_handleState(Ppu* ppu, StateHandler* sh);
void ppu_runLine(Ppu* ppu, int line);
void ppu_putPixels(Ppu* ppu, uint8_t* pixels);
// The picture after a loaded state, which does not hold it: black, as a
// reset leaves it, until the lines are drawn again, so that what is copied
// from it depends on the state alone.
void ppu_clearPicture(Ppu* ppu);

// Sprite evaluation and drawing for sprite line `line` (display line - 1):
// fills objPixelBuffer/objPriorityBuffer and may set rangeOver/timeOver.
void ppu_evaluateSprites(Ppu* ppu, int line);
