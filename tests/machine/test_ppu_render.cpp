// The line renderer: palettes and direct colour, brightness, colour math with
// half colour, windows with clip and prevent modes, hires halves, mosaic,
// offset-per-tile, Mode 7 wrap and clip, pixel-buffer rows and the frame copy;
// and the per-dot and the whole-line form side by side on random scenes.
#include <cstring>

#include "ppu_render.h"
#include "scriptrom.h"
#include "test_ppu_support.h"

namespace {

// Tile maps and tile data of BG1-BG3 used by these tests.
constexpr int kMap1 = 0x1000, kMap2 = 0x1400, kMap3 = 0x1800, kMap4 = 0x1c00;
constexpr int kTiles1 = 0x2000, kTiles2 = 0x3000, kTiles3 = 0x4000, kTiles4 = 0x5000;

class RenderTest : public PpuTest {
 protected:
  void SetUp() override {
    PpuTest::SetUp();
    configure();
  }
  // Map and tile addresses, display on, an even frame (line L goes to
  // pixel-buffer row L - 1).
  void configure() {
    w(0x2107, kMap1 >> 8);
    w(0x2108, kMap2 >> 8);
    w(0x2109, kMap3 >> 8);
    w(0x210a, kMap4 >> 8);
    w(0x210b, (kTiles1 >> 12) | ((kTiles2 >> 12) << 4));
    w(0x210c, (kTiles3 >> 12) | ((kTiles4 >> 12) << 4));
    w(0x2100, 0x0f);
    ppu_handleFrameStart(ppu);
  }
  static int mapOf(int layer) {
    const int maps[4] = {kMap1, kMap2, kMap3, kMap4};
    return maps[layer];
  }
  static int tilesOf(int layer) {
    const int tiles[4] = {kTiles1, kTiles2, kTiles3, kTiles4};
    return tiles[layer];
  }
  // Whole layer of one solid tile: tile 1 with colour `value` and `palette`.
  void solidLayer(int layer, int depth, int value, int palette = 0) {
    solidTile(tilesOf(layer), 1, depth, value);
    fillMap(mapOf(layer), (uint16_t)(1 | (palette << 10)));
  }
};

}  // namespace

// ---- palettes, direct colour, brightness ----

TEST_F(RenderTest, BackdropAndBrightness) {
  struct Case {
    uint8_t reg2100;
    Rgb expect;
  };
  const Case cases[] = {
      {0x0f, {255, 132, 0}},
      {0x00, {0, 0, 0}},  // brightness 0 without forced blank
      {0x08, {255 * 8 / 15, 132 * 8 / 15, 0}},
      {0x8f, {0, 0, 0}},  // forced blank
  };
  cgramWord(0, bgr15(31, 16, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reg2100);
    w(0x2100, c.reg2100);
    ppu_runLine(ppu, 10);
    EXPECT_EQ(mainPixel(10, 0), c.expect);
    EXPECT_EQ(subPixel(10, 255), c.expect);
  }
}

TEST_F(RenderTest, PaletteIndexPerModeAndLayer) {
  struct Case {
    int mode, layer, depth, palette, value, cgramIndex;
  };
  const Case cases[] = {
      {0, 1, 2, 0, 1, 33},  // each Mode 0 background has its own 32 entries
      {0, 3, 2, 2, 2, 106}, {0, 0, 2, 7, 3, 31},    {1, 2, 2, 7, 3, 31},  // Mode 1 BG3 shares the first 32
      {1, 0, 4, 3, 5, 53},  {3, 0, 8, 5, 200, 200},  // 8 bits: the palette number does not count
      {4, 1, 2, 1, 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " layer " << c.layer);
    ppu_reset(ppu);
    configure();
    for (int i = 0; i < 256; i++) cgramWord(i, 0);
    cgramWord(c.cgramIndex, bgr15(7, 19, 26));
    w(0x2105, c.mode);
    w(0x212c, 1 << c.layer);
    solidLayer(c.layer, c.depth, c.value, c.palette);
    ppu_runLine(ppu, 20);
    EXPECT_EQ(mainPixel(20, 100), full(7, 19, 26));
  }
}

TEST_F(RenderTest, DirectColour) {
  struct Case {
    int mode, palette, value;
    bool direct;
    Rgb expect;
  };
  const Case cases[] = {
      {3, 7, 0xff, true, full(30, 30, 28)}, {3, 0, 0xff, true, full(28, 28, 24)},
      {3, 0, 0x5a, true, full(8, 12, 8)},  // r = (2 << 2), g = (0x2d & 0x1c), b = (0x0b & 0x18)
      {3, 7, 0xff, false, full(1, 2, 3)},  // CGRAM 255
      {1, 2, 5, true, full(4, 5, 6)},  // 4-bit layers keep using CGRAM (entry 37)
  };
  cgramWord(255, bgr15(1, 2, 3));
  cgramWord(37, bgr15(4, 5, 6));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.palette << " " << c.value);
    w(0x2105, c.mode);
    w(0x2130, c.direct ? 1 : 0);
    w(0x212c, 1);
    solidLayer(0, c.mode == 3 ? 8 : 4, c.value, c.palette);
    ppu_runLine(ppu, 30);
    EXPECT_EQ(mainPixel(30, 40), c.expect);
  }
}

// ---- colour math ----

TEST_F(RenderTest, ColourMath) {
  struct Case {
    const char* name;
    bool mainOn, subOn;
    uint8_t reg2130, reg2131;
    Rgb expect;  // 5-bit
  };
  // main BG1 (20, 10, 4), sub BG2 (8, 6, 30), fixed colour (3, 3, 3), backdrop (1, 2, 3)
  const Case cases[] = {
      {"add sub", true, true, 0x02, 0x01, {28, 16, 31}},
      {"add sub half", true, true, 0x02, 0x41, {14, 8, 17}},
      {"subtract sub", true, true, 0x02, 0x81, {12, 4, 0}},
      {"subtract sub half", true, true, 0x02, 0xc1, {6, 2, 0}},
      {"add fixed", true, true, 0x00, 0x01, {23, 13, 7}},
      {"add fixed half", true, true, 0x00, 0x41, {11, 6, 3}},
      {"subtract fixed", true, true, 0x00, 0x81, {17, 7, 1}},
      {"transparent sub adds fixed unhalved", true, false, 0x02, 0x41, {23, 13, 7}},
      {"transparent sub subtracts fixed unhalved", true, false, 0x02, 0xc1, {17, 7, 1}},
      {"math off for BG1", true, true, 0x02, 0x02, {20, 10, 4}},
      {"prevent everywhere", true, true, 0x32, 0x01, {20, 10, 4}},
      {"clip everywhere then add fixed", true, true, 0xc0, 0x01, {3, 3, 3}},
      {"backdrop with math", false, true, 0x02, 0x20, {9, 8, 31}},
      {"backdrop without math", false, true, 0x02, 0x01, {1, 2, 3}},
  };
  cgramWord(0, bgr15(1, 2, 3));
  cgramWord(1, bgr15(20, 10, 4));
  cgramWord(17, bgr15(8, 6, 30));
  w(0x2105, 1);
  solidLayer(0, 4, 1, 0);
  solidLayer(1, 4, 1, 1);
  w(0x2132, 0xe3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w(0x212c, c.mainOn ? 1 : 0);
    w(0x212d, c.subOn ? 2 : 0);
    w(0x2130, c.reg2130);
    w(0x2131, c.reg2131);
    ppu_runLine(ppu, 40);
    EXPECT_EQ(mainPixel(40, 77), full(c.expect.r, c.expect.g, c.expect.b));
  }
}

// ---- windows ----

TEST_F(RenderTest, WindowMaskLogic) {
  struct Case {
    uint8_t reg2123, logic;
    const char* masked;  // x = 5, 12, 17, 25, 40
  };
  const Case cases[] = {
      {0x02, 0, "01100"},  // window 1 only
      {0x03, 0, "10011"},  // window 1 inverted
      {0x08, 0, "00110"},  // window 2 only
      {0x0a, 0, "01110"},  // OR
      {0x0a, 1, "00100"},  // AND
      {0x0a, 2, "01010"},  // XOR
      {0x0a, 3, "10101"},  // XNOR
      {0x0b, 1, "00010"},  // inverted window 1 AND window 2
      {0x00, 0, "00000"},  // no window enabled
  };
  const int xs[5] = {5, 12, 17, 25, 40};
  cgramWord(0, 0);
  cgramWord(1, bgr15(31, 31, 31));
  w(0x2105, 1);
  solidLayer(0, 4, 1);
  w(0x212c, 1);
  w(0x212e, 1);
  w(0x2126, 10);
  w(0x2127, 20);
  w(0x2128, 15);
  w(0x2129, 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)c.reg2123 << " logic " << (int)c.logic);
    w(0x2123, c.reg2123);
    w(0x212a, c.logic);
    ppu_runLine(ppu, 50);
    for (int i = 0; i < 5; i++) {
      bool masked = mainPixel(50, xs[i]) == Rgb{0, 0, 0};
      EXPECT_EQ(masked, c.masked[i] == '1') << "x " << xs[i];
    }
  }
  // the sub-screen window flag does not touch the main screen
  w(0x2123, 0x02);
  w(0x212e, 0);
  w(0x212f, 1);
  ppu_runLine(ppu, 50);
  EXPECT_EQ(mainPixel(50, 12), full(31, 31, 31));
  // a left edge past the right edge makes an empty window
  w(0x212e, 1);
  w(0x2126, 30);
  w(0x2127, 20);
  ppu_runLine(ppu, 50);
  EXPECT_EQ(mainPixel(50, 25), full(31, 31, 31));
  w(0x2123, 0x03);
  ppu_runLine(ppu, 50);
  EXPECT_EQ(mainPixel(50, 25), Rgb({0, 0, 0}));
}

TEST_F(RenderTest, ColourWindowDrivesClipAndPrevent) {
  struct Case {
    uint8_t reg2130;
    Rgb inside, outside;  // 5-bit, x = 50 inside window 1 [0, 99], x = 150 outside
  };
  // main (20, 10, 4), math adds fixed (3, 3, 3)
  const Case cases[] = {
      {0x00, {23, 13, 7}, {23, 13, 7}}, {0x40, {23, 13, 7}, {3, 3, 3}},  // clip outside
      {0x80, {3, 3, 3}, {23, 13, 7}},  // clip inside
      {0x10, {23, 13, 7}, {20, 10, 4}},  // prevent outside
      {0x20, {20, 10, 4}, {23, 13, 7}},  // prevent inside
      {0xa0, {0, 0, 0}, {23, 13, 7}},  // clip and prevent inside
  };
  cgramWord(1, bgr15(20, 10, 4));
  w(0x2105, 1);
  solidLayer(0, 4, 1);
  w(0x212c, 1);
  w(0x2131, 0x01);
  w(0x2132, 0xe3);
  w(0x2125, 0x20);  // colour window: window 1
  w(0x2126, 0);
  w(0x2127, 99);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)c.reg2130);
    w(0x2130, c.reg2130);
    ppu_runLine(ppu, 60);
    EXPECT_EQ(mainPixel(60, 50), full(c.inside.r, c.inside.g, c.inside.b));
    EXPECT_EQ(mainPixel(60, 150), full(c.outside.r, c.outside.g, c.outside.b));
  }
}

// ---- hires ----

TEST_F(RenderTest, Mode5HiresHalves) {
  struct Case {
    bool mainOn, subOn;
    int hScroll;
    Rgb left, right;
  };
  const Rgb red = full(31, 0, 0), green = full(0, 31, 0), blue = full(0, 0, 31);
  const Case cases[] = {
      {true, true, 0, red, green},  // left: sub screen at column 2x, right: main at 2x + 1
      {false, true, 0, red, blue},
      {true, false, 0, blue, green},
      {true, true, 3, red, green},
  };
  cgramWord(0, bgr15(0, 0, 31));
  cgramWord(1, bgr15(31, 0, 0));
  cgramWord(2, bgr15(0, 31, 0));
  w(0x2105, 5);
  stripedTile(kTiles1, 1, 4, 1, 2);
  stripedTile(kTiles1, 2, 4, 1, 2);
  fillMap(kMap1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mainOn << c.subOn << " scroll " << c.hScroll);
    w(0x212c, c.mainOn ? 1 : 0);
    w(0x212d, c.subOn ? 1 : 0);
    w(0x210d, c.hScroll);
    w(0x210d, 0);
    ppu_runLine(ppu, 70);
    for (int x : {0, 7, 200}) {
      EXPECT_EQ(subPixel(70, x), c.left) << x;
      EXPECT_EQ(mainPixel(70, x), c.right) << x;
    }
  }
}

TEST_F(RenderTest, Mode5ColumnsFollowTheScroll) {
  // tile 1 covers hires columns 0-7 (colour 1), tile 2 columns 8-15 (colour 2)
  cgramWord(1, bgr15(31, 0, 0));
  cgramWord(2, bgr15(0, 31, 0));
  w(0x2105, 5);
  solidTile(kTiles1, 1, 4, 1);
  solidTile(kTiles1, 2, 4, 2);
  fillMap(kMap1, 1);
  w(0x212c, 1);
  w(0x212d, 1);
  w(0x210d, 2);  // dot x shows columns 2(x + 2) and 2(x + 2) + 1
  w(0x210d, 0);
  ppu_runLine(ppu, 70);
  EXPECT_EQ(mainPixel(70, 1), full(31, 0, 0));  // columns 6, 7
  EXPECT_EQ(subPixel(70, 2), full(0, 31, 0));  // columns 8, 9
}

TEST_F(RenderTest, Mode5InterlaceDoublesTheRow) {
  // tile rows alternate: even rows colour 1, odd rows colour 2
  for (int t = 1; t <= 2; t++) {
    for (int row = 0; row < 8; row++) {
      vramWord(kTiles1 + 16 * t + row, (row & 1) ? 0xff00 : 0x00ff);
      vramWord(kTiles1 + 16 * t + 8 + row, 0);
    }
  }
  cgramWord(1, bgr15(31, 0, 0));
  cgramWord(2, bgr15(0, 31, 0));
  w(0x2105, 5);
  fillMap(kMap1, 1);
  w(0x212c, 1);
  struct Case {
    bool interlace, even;
    int line;
    Rgb expect;
  };
  const Case cases[] = {
      {false, true, 71, full(0, 31, 0)},  // row 71
      {true, true, 71, full(31, 0, 0)},  // row 142
      {true, false, 71, full(0, 31, 0)},  // row 143 in the odd field
      {false, false, 70, full(31, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interlace << c.even << " line " << c.line);
    w(0x2133, c.interlace ? 1 : 0);
    ppu->evenFrame = c.even;
    ppu_runLine(ppu, c.line);
    EXPECT_EQ(mainPixel(c.line, 33), c.expect);
  }
}

TEST_F(RenderTest, PseudoHiresShowsTheSubScreenOnTheLeft) {
  cgramWord(0, bgr15(0, 0, 31));
  cgramWord(1, bgr15(31, 0, 0));
  w(0x2105, 1);
  solidLayer(0, 4, 1);
  w(0x212c, 1);
  w(0x212d, 0);
  ppu_runLine(ppu, 80);
  EXPECT_EQ(subPixel(80, 9), full(31, 0, 0));
  w(0x2133, 0x08);
  ppu_runLine(ppu, 80);
  EXPECT_EQ(subPixel(80, 9), full(0, 0, 31));
  EXPECT_EQ(mainPixel(80, 9), full(31, 0, 0));
}

// ---- mosaic and offset-per-tile ----

TEST_F(RenderTest, Mosaic) {
  // tile pixel (col, row) has colour 1 + (col >> 1) + 4 * ((row >> 2) & 1)
  for (int row = 0; row < 8; row++) {
    int lo = 0, hi = 0, lo2 = 0, hi2 = 0;
    for (int col = 0; col < 8; col++) {
      int v = 1 + (col >> 1) + 4 * ((row >> 2) & 1);
      if (v & 1) lo |= 0x80 >> col;
      if (v & 2) hi |= 0x80 >> col;
      if (v & 4) lo2 |= 0x80 >> col;
      if (v & 8) hi2 |= 0x80 >> col;
    }
    vramWord(kTiles1 + 16 + row, (uint16_t)(lo | (hi << 8)));
    vramWord(kTiles1 + 16 + 8 + row, (uint16_t)(lo2 | (hi2 << 8)));
  }
  for (int i = 1; i < 16; i++) cgramWord(i, bgr15(i, 0, 0));
  w(0x2105, 1);
  fillMap(kMap1, 1);
  w(0x212c, 1);
  struct Case {
    uint8_t reg2106;
    int line, x, colour;
  };
  const Case cases[] = {
      {0x00, 4, 3, 6},  // row 4, column 3
      {0x31, 4, 3, 1},  // blocks of 4 from line 1: row 1, column 0
      {0x31, 5, 6, 7},  // row 5, column 4
      {0x31, 8, 7, 7}, {0x32, 4, 3, 6},  // mosaic on BG2 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)c.reg2106 << " line " << c.line);
    snes->vPos = 0;
    w(0x2106, c.reg2106);
    ppu_handleFrameStart(ppu);
    ppu_handleFrameStart(ppu);
    ppu_runLine(ppu, c.line);
    EXPECT_EQ(mainPixel(c.line, c.x), full(c.colour, 0, 0));
  }
}

TEST_F(RenderTest, OffsetPerTileInMode2) {
  // BG1 map entry (col, row) is tile 1 + ((row + col) & 7) of that solid colour
  for (int t = 1; t <= 8; t++) solidTile(kTiles1, t, 4, t);
  for (int i = 1; i < 16; i++) cgramWord(i, bgr15(0, i, 0));
  for (int row = 0; row < 32; row++) {
    for (int col = 0; col < 32; col++) vramWord(kMap1 + row * 32 + col, (uint16_t)(1 + ((row + col) & 7)));
  }
  fillMap(kMap3, 0);
  vramWord(kMap3 + 32 + 0, 0x2000 | 16);  // column 1: vertical offset 16, valid for BG1
  vramWord(kMap3 + 1, 0x2000 | 72);  // column 2: horizontal offset 72, valid for BG1
  vramWord(kMap3 + 32 + 2, 0x4000 | 16);  // column 3: valid for BG2 only
  w(0x2105, 2);
  w(0x212c, 1);
  w(0x210e, 8);  // BG1 vScroll 8
  w(0x210e, 0);
  struct Case {
    int x, colour;
  };
  const Case cases[] = {
      {3, 2},  // first column never changes: row 1, col 0
      {10, 4},  // offset 16 replaces the scroll: row 2, col 1 (added it would be row 3)
      {18, 5},  // lx = 72 + 16 + 2: col 11, row 1
      {27, 5},  // BG2's valid bit is ignored by BG1: row 1, col 3
  };
  ppu_runLine(ppu, 1);
  for (const auto& c : cases) EXPECT_EQ(mainPixel(1, c.x), full(0, c.colour, 0)) << c.x;
}

// ---- Mode 7 ----

TEST_F(RenderTest, Mode7WrapAndClip) {
  // map: column 0 tile 1, other columns tile 3; chars: tile 0 colour 9,
  // tile 1 colour 5, tile 3 colour 7
  w(0x2115, 0x00);
  w(0x2116, 0);
  w(0x2117, 0);
  for (int a = 0; a < 0x8000; a++) {
    int lo = (a & 127) == 0 ? 1 : 3;
    int hi = a < 64 ? 9 : a < 128 ? 5 : (a >= 192 && a < 256) ? 7 : 0;
    w(0x2119, hi);
    w(0x2118, lo);
  }
  cgramWord(0, 0);
  cgramWord(5, bgr15(10, 0, 0));
  cgramWord(7, bgr15(0, 0, 10));
  cgramWord(9, bgr15(0, 10, 0));
  w(0x2105, 7);
  w(0x212c, 1);
  w16(0x211b, 0x0100);  // A
  w16(0x211c, 0);
  w16(0x211d, 0);
  w16(0x211e, 0x0100);  // D
  struct Case {
    int hScroll;
    uint8_t reg211a;
    int x, colour;
  };
  const Case cases[] = {
      {1020, 0x00, 2, 7},  // field x 1022
      {1020, 0x00, 10, 5},  // field x 1030 repeats as column 0
      {1020, 0x80, 10, 0},  // large field: nothing outside
      {1020, 0xc0, 10, 9},  // large field with fill: tile 0
      {1020, 0x80, 2, 7},  // inside is unaffected
      {0x1ff8, 0x80, 3, 0},  // -8: field x -5 is outside
      {0x1ff8, 0x00, 3, 7},  // repeats as column 127
      {0x1ff8, 0x00, 8, 5}, {0, 0x01, 255, 5},  // x flip: dot 255 is field x 0
      {0, 0x01, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hScroll << " " << std::hex << (int)c.reg211a << " x " << c.x);
    w16(0x210d, c.hScroll);
    w(0x211a, c.reg211a);
    ppu_runLine(ppu, 90);
    Rgb expect = c.colour == 5   ? full(10, 0, 0)
                 : c.colour == 7 ? full(0, 0, 10)
                 : c.colour == 9 ? full(0, 10, 0)
                                 : Rgb{0, 0, 0};
    EXPECT_EQ(mainPixel(90, c.x), expect);
  }
  // direct colour applies to Mode 7's 8-bit pixels
  w16(0x210d, 1020);
  w(0x211a, 0xc0);
  w(0x2130, 1);
  ppu_runLine(ppu, 90);
  EXPECT_EQ(mainPixel(90, 10), full(4, 4, 0));  // 9: r = 1 << 2, g = 8 >> 1 & 0x1c
}

TEST_F(RenderTest, Mode7ExtBgUsesBit7AsPriority) {
  // every pixel of every char is $85: EXTBG colour 5 in the high-priority slot
  w(0x2115, 0x00);
  w(0x2116, 0);
  w(0x2117, 0);
  for (int a = 0; a < 0x8000; a++) {
    w(0x2119, 0x85);
    w(0x2118, 0);
  }
  cgramWord(5, bgr15(10, 0, 0));
  cgramWord(0x85, bgr15(0, 10, 0));
  w(0x2105, 7);
  w16(0x211b, 0x0100);
  w16(0x211e, 0x0100);
  w(0x2133, 0x40);
  w(0x212c, 2);
  ppu_runLine(ppu, 100);
  EXPECT_EQ(mainPixel(100, 50), full(10, 0, 0));
  w(0x212c, 1);
  ppu_runLine(ppu, 100);
  EXPECT_EQ(mainPixel(100, 50), full(0, 10, 0));
}

// ---- pixel buffer rows and the frame copy ----

TEST_F(RenderTest, PixelBufferFormats) {
  cgramWord(0, bgr15(31, 16, 8));
  for (int format : {ppu_pixelOutputFormatXBGR, ppu_pixelOutputFormatBGRX}) {
    ppu_reset(ppu);
    configure();
    ppu_setPixelOutputFormat(ppu, format);
    cgramWord(0, bgr15(31, 16, 8));
    ppu_runLine(ppu, 5);
    const uint8_t* p = &ppu->pixelBuffer[4 * 2048 + 3 * 8];
    const int expect[2][4] = {{expand5(8), expand5(16), 255, 0}, {0, expand5(8), expand5(16), 255}};
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], expect[format][i & 3]) << format << " " << i;
  }
}

TEST_F(RenderTest, FieldRowsAndFrameCopy) {
  // even frame: red = line, odd frame: blue = line (5 bits, mod 32)
  auto fill = [&](bool blue) {
    for (int line = 1; line <= 239; line++) {
      cgramWord(0, blue ? bgr15(0, 0, (line * 3) & 31) : bgr15((line * 3) & 31, 0, 0));
      ppu_runLine(ppu, line);
    }
  };
  ASSERT_TRUE(ppu->evenFrame);
  fill(false);
  EXPECT_EQ(ppu->pixelBuffer[0 * 2048 + 3], expand5(3));  // line 1 -> row 0
  EXPECT_EQ(ppu->pixelBuffer[238 * 2048 + 3], expand5((239 * 3) & 31));
  ppu_handleFrameStart(ppu);
  fill(true);
  EXPECT_EQ(ppu->pixelBuffer[239 * 2048 + 1], expand5(3));  // line 1 -> row 239
  EXPECT_EQ(ppu->pixelBuffer[477 * 2048 + 1], expand5((239 * 3) & 31));

  struct Case {
    bool overscan, interlace, even;
  };
  const Case cases[] = {{false, false, true}, {false, false, false}, {false, true, true},
                        {true, false, true},  {true, false, false},  {true, true, false}};
  std::vector<uint8_t> pic(512 * 480 * 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "overscan " << c.overscan << " interlace " << c.interlace << " even " << c.even);
    w(0x2133, (c.overscan ? 4 : 0) | (c.interlace ? 1 : 0));
    ppu_checkOverscan(ppu);
    ppu_handleVblank(ppu);
    ppu->evenFrame = c.even;
    memset(pic.data(), 0xee, pic.size());
    ppu_putPixels(ppu, pic.data());
    int lines = c.overscan ? 239 : 224, first = c.overscan ? 2 : 16;
    for (int row = 0; row < 480; row++) {
      const uint8_t* p = &pic[row * 2048 + 100 * 4];
      int red = 0, blue = 0;
      if (row >= first && row < first + 2 * lines) {
        int y = (row - first) / 2;
        bool secondRow = (row - first) & 1;
        bool fromOdd = c.interlace ? secondRow : !c.even;
        int v = expand5(((y + 1) * 3) & 31);
        (fromOdd ? blue : red) = v;
      }
      ASSERT_EQ(p[3], red) << "row " << row;
      ASSERT_EQ(p[1], blue) << "row " << row;
    }
  }
}

// ---- the two forms side by side ----

namespace {

class BothFormsTest : public RenderTest {
 protected:
  // Random memories: VRAM with a chosen share of zero words and bytes (so that
  // layers are transparent here and there), CGRAM, and OAM through its port.
  void randomMemories(scriptrom::Rng& r) {
    static const uint32_t kZeroPercent[5] = {0, 30, 60, 85, 97};
    const uint32_t zero = kZeroPercent[r.below(5)];
    vramAddr(0);  // through the port, as the renderer's kept lines see VRAM change
    for (int i = 0; i < 0x8000; i++) {
      uint16_t v = (uint16_t)r.next();
      if (r.below(100) < zero) v = 0;
      else if (r.below(100) < zero) v &= r.below(2) ? 0xff00 : 0x00ff;
      w(0x2118, v & 0xff);
      w(0x2119, v >> 8);
    }
    for (int i = 0; i < 256; i++) ppu->cgram[i] = (uint16_t)r.next();
    const bool spread = r.below(2);  // sprites over the whole screen
    w(0x2102, 0);
    w(0x2103, 0);
    for (int s = 0; s < 128; s++) {
      w(0x2104, spread ? r.below(256) : r.next());
      w(0x2104, spread ? r.below(256) : r.next());
      w(0x2104, r.next());
      w(0x2104, r.next());
    }
    for (int i = 0; i < 32; i++) w(0x2104, r.next());
  }

  // Random settings of every register but the memory ports, a third of the
  // scenes without colour math, clipping, direct colour or hires, so that
  // both the plain and the general way of the whole-line form are taken.
  void randomRegisters(scriptrom::Rng& r) {
    w(0x2101, r.next());
    w(0x2103, r.below(2) ? 0x80 | r.below(2) : r.below(2));
    w(0x2102, r.next());
    const uint32_t mode = r.below(3) == 0 ? 5 + r.below(3) : r.below(8);  // more of 5-7
    w(0x2105, mode | (r.next() & 0xf8));
    w(0x2106, r.below(2) ? (r.next() & 0x0f) : r.next());
    for (int reg = 0x2107; reg <= 0x210c; reg++) w(reg, r.next());
    for (int reg = 0x210d; reg <= 0x2114; reg++) w16(reg, r.next() & 0x3ff);
    w(0x211a, r.next());
    for (int reg = 0x211b; reg <= 0x2120; reg++)
      w16(reg, r.below(2) ? r.next() : (reg == 0x211b || reg == 0x211e ? 0xe0 : 0) + r.below(64));
    for (int reg = 0x2123; reg <= 0x2133; reg++) w(reg, r.next());
    if (r.below(3) == 0) {
      w(0x2130, r.below(2) ? 0 : (r.next() & 0x30));
      w(0x2131, r.below(2) ? 0 : (r.next() & 0x3f));
      w(0x2132, 0xe0);
      w(0x2133, r.next() & 0x05);
      if (mode == 5 || mode == 6) w(0x2105, r.below(5) | (r.next() & 0xf8));
    }
    w(0x2100, r.below(20) == 0 ? 0x80 : r.below(2) ? 0x0f : r.below(16));
  }

  // Line `line` drawn by the per-dot form and then by the whole-line form
  // from the same registers and sprite buffers: how many bytes from the
  // row's start are alike. Each form draws over the same bytes (as a row
  // drawn in the other output format leaves them): a dot it leaves out
  // shows, and so does the byte of each pixel that the format leaves alone.
  int bytesAlike(int line) {
    uint8_t bright[32];
    for (int c = 0; c < 32; c++) bright[c] = (uint8_t)(((c << 3) | (c >> 2)) * ppu->brightness / 15);
    uint8_t* row = ppu_lineRow(ppu, line);
    auto fill = [&] {
      for (int i = 0; i < ppu_pixelBufferRowBytes; i++) row[i] = (uint8_t)(0x5a + 37 * i + line);
    };
    fill();
    ppu_drawLineByDots(ppu, line, bright);
    std::vector<uint8_t> byDots(row, row + ppu_pixelBufferRowBytes);
    fill();
    ppu_drawLine(ppu, line, bright);
    int alike = 0;
    while (alike < ppu_pixelBufferRowBytes && row[alike] == byDots[alike]) alike++;
    return alike;
  }

  // Sprites 0-15 (8x8, tiles 1 and 2) on line `line` at the edges of the
  // 8-dot spans, at dots 0 and 255 and partly off the line, of palettes 0-3
  // or with `upperHalf` 4-7, at random priorities, flips and rows; the
  // others off the line.
  void edgeSprites(scriptrom::Rng& r, int line, bool upperHalf) {
    static const int kSpriteX[16] = {0, 1, 6, 7, 8, 9, 15, 16, 100, 247, 248, 249, 255, -1, -7, 120};
    w(0x2102, 0);
    w(0x2103, 0);
    for (int x : kSpriteX) {
      w(0x2104, x & 0xff);
      w(0x2104, line - 1 - (int)r.below(8));
      w(0x2104, 1 + (int)r.below(2));
      w(0x2104, (int)((r.next() & 0xf0) | ((4 * upperHalf + r.below(4)) << 1)));
    }
    for (int s = 16; s < 128; s++) {
      w(0x2104, 0);
      w(0x2104, 0xf0);
      w(0x2104, 0);
      w(0x2104, 0);
    }
    w(0x2102, 0);
    w(0x2103, 1);
    for (int i = 0; i < 32; i++) w(0x2104, i == 3 ? 0x14 : 0);  // x bit 8: sprites 13 and 14 (-1, -7)
  }

  // A few writes between two lines, as HDMA makes them.
  void betweenLines(scriptrom::Rng& r) {
    static const int kRegs[] = {0x2100, 0x2105, 0x2106, 0x210d, 0x210e, 0x210f, 0x2110, 0x2126,
                                0x2128, 0x212c, 0x212d, 0x2130, 0x2131, 0x2132, 0x211b, 0x2133};
    for (int n = 1 + (int)r.below(4); n > 0; n--) {
      const int reg = kRegs[r.below(sizeof kRegs / sizeof kRegs[0])];
      if (reg == 0x2100) w(reg, r.below(16));
      else w(reg, r.next());
    }
  }
};

}  // namespace

// Each line is drawn by the per-dot form and then by the whole-line form from
// the same registers and sprite buffers (ppu_runLine evaluated them): every
// byte of the row is alike.
TEST_F(BothFormsTest, RandomScenesDrawAlike) {
  scriptrom::Rng r{0x2545f4914f6cdd1dull};
  int compared = 0;
  for (int scene = 0; scene < 400; scene++) {
    ppu_setPixelOutputFormat(ppu, r.below(4) ? ppu_pixelOutputFormatBGRX : ppu_pixelOutputFormatXBGR);
    if (scene % 4 == 0) randomMemories(r);
    snes->vPos = (uint16_t)r.below(262);  // where the mosaic starts
    randomRegisters(r);
    if (r.below(3) == 0) ppu_handleFrameStart(ppu);
    const bool writesBetween = r.below(2);
    for (int line = 1 + (int)r.below(8); line <= 239; line += 1 + (int)r.below(12)) {
      if (writesBetween && r.below(5) == 0) {
        snes->vPos = (uint16_t)line;
        betweenLines(r);
      }
      ppu_runLine(ppu, line);
      if (ppu->forcedBlank) continue;
      const int differs = bytesAlike(line);
      ASSERT_EQ(differs, ppu_pixelBufferRowBytes) << "scene " << scene << " line " << line << ": dot " << differs / 8
                                                  << " differs (mode " << (int)ppu->mode << ")";
      compared++;
    }
  }
  EXPECT_GT(compared, 8000);
}

// Mode 7 lines whose first or last dot lies on the large field's edge or
// just past it, in x or in y, either way along the line and with the field
// flipped: the whole-line form (which tests no dot of a line with both
// ends inside) draws each like the per-dot form, outside transparent, with
// tile 0 or repeating.
TEST_F(BothFormsTest, Mode7LinesAtTheFieldsEdgesDrawAlike) {
  scriptrom::Rng r{0x243f6a8885a308d3ull};
  randomMemories(r);
  w(0x2105, 7);
  w(0x212c, 0x01);
  w(0x2130, 0);
  w(0x2131, 0);
  w16(0x211f, 0);  // the centre at 0: dot 0 of line y is at field (scroll x, scroll y + y)
  w16(0x2120, 0);
  struct Walk {
    int a, c;  // along the line
  };
  const Walk walks[] = {{0x100, 0}, {-0x100, 0}, {0, 0x100}, {0, -0x100}, {0x40, 0x40}};
  // scrolls that put dot 0 or dot 255 at -1, 0, 1023 or 1024
  const int scrolls[] = {-2, -1, 0, 1, 767, 768, 769, 1022, 1023, 1024, -257, -256, -255};
  const int line = 10;
  int compared = 0;
  for (const Walk& wk : walks)
    for (uint8_t reg211a : {0x80, 0xc0, 0x81, 0xc1, 0x00})
      for (int sx : scrolls)
        for (int sy : scrolls) {
          SCOPED_TRACE(testing::Message() << "A " << wk.a << " C " << wk.c << " $211A " << std::hex << (int)reg211a
                                          << std::dec << " scroll " << sx << ", " << sy);
          w16(0x211b, wk.a & 0xffff);
          w16(0x211c, 0);
          w16(0x211d, wk.c & 0xffff);
          w16(0x211e, 0x100);
          w(0x211a, reg211a);
          w16(0x210d, sx & 0x1fff);
          w16(0x210e, (sy - line) & 0x1fff);
          ppu_runLine(ppu, line);
          ASSERT_EQ(bytesAlike(line), ppu_pixelBufferRowBytes);
          compared++;
        }
  EXPECT_EQ(compared, 5 * 5 * 13 * 13);
}

// Every setting of colour math and the colour window that the whole-line
// form folds into its per-line tables and its three-components-at-once sums:
// clipping and prevention inside, outside, always or never; adding or taking
// away the sub screen or the fixed colour, halved or not; direct colour
// (Mode 3); the sub screen on the left (Mode 5 and pseudo-hires); and each at
// a brightness just changed (the output words put together per line) and
// held (the table). Every line draws as the per-dot form draws it.
TEST_F(BothFormsTest, ColourMathSettingsDrawAlike) {
  scriptrom::Rng r{0x6a09e667f3bcc908ull};
  randomMemories(r);
  randomRegisters(r);
  w(0x2126, 40);  // window 1 over dots 40-169 for the colour window and the layers
  w(0x2127, 169);
  w(0x2125, 0x20);
  w(0x2123, 0x22);
  w(0x2124, 0x22);
  w(0x2106, 0);
  int compared = 0;
  for (int brightness : {15, 6}) {
    for (int mode : {1, 3, 5}) {
      for (uint8_t reg2130 = 0; reg2130 < 0x20; reg2130 = (uint8_t)(reg2130 + 1)) {
        SCOPED_TRACE(testing::Message() << "brightness " << brightness << " mode " << mode << " $2130 " << std::hex
                                        << (int)(reg2130 << 3));
        w(0x2100, brightness);
        w(0x2105, mode);
        w(0x212c, 0x10 | r.below(16));
        w(0x212d, 0x10 | r.below(16));
        w(0x212e, r.below(32));
        w(0x212f, r.below(32));
        // clip and prevent modes, adding the sub screen, direct colour
        w(0x2130, (reg2130 << 3) | (r.below(2) ? 0x02 : 0) | (reg2130 & 1));
        for (uint8_t math : {0x3f, 0x7f, 0xbf, 0xff, 0x20, 0xd0}) {  // add, halve, subtract, subtract halved
          w(0x2131, math);
          w(0x2132, 0x20 | r.below(32));
          w(0x2132, 0x40 | r.below(32));
          w(0x2132, 0x80 | r.below(32));
          w(0x2133, r.below(2) ? 0x08 : 0);  // pseudo-hires
          const int line = 1 + (int)r.below(224);
          ppu_runLine(ppu, line);
          ASSERT_EQ(bytesAlike(line), ppu_pixelBufferRowBytes)
              << "$2131 " << std::hex << (int)math << " line " << std::dec << line;
          compared++;
        }
      }
    }
  }
  EXPECT_EQ(compared, 2 * 3 * 32 * 6);
}

// Each mode (Mode 1 with BG3 in front, Mode 7 with EXTBG), with and without
// direct colour, against every clip and prevent setting and each way of
// colour math, with the fixed colour or the sub screen: sprites of palettes
// 0-3 and of 4-7 (only these take colour math) at the edges of the 8-dot
// spans and at dots 0 and 255 (and partly off the line), over backgrounds
// and the backdrop; colours at their extremes (every component 0, 1, 30 or
// 31, CGRAM's unused bit 15 set); brightness 0, 15 and between, held and
// just changed; both output formats; pseudo-hires, interlace, mosaic and
// Mode 7's field settings as the registers fall. Every line draws as the
// per-dot form draws it.
TEST_F(BothFormsTest, SpritesAndColourMathInEveryModeDrawAlike) {
  scriptrom::Rng r{0xbb67ae8584caa73bull};
  static const int kModes[] = {0x00, 0x01, 0x09, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x107};  // 0x100: EXTBG
  static const int kComponent[] = {0, 1, 30, 31};
  int compared = 0, spriteEdges = 0;
  for (int mode : kModes) {
    randomMemories(r);
    for (int i = 0; i < 256; i++) {  // extreme colours, some with bit 15 set
      const int c = kComponent[r.below(4)] | (kComponent[r.below(4)] << 5) | (kComponent[r.below(4)] << 10);
      ppu->cgram[i] = (uint16_t)(c | (r.below(4) == 0 ? 0x8000 : 0));
    }
    // sprite tiles 1 (transparent at columns 2 and 5 only) and 2 (solid),
    // alike in every row
    for (int row = 0; row < 8; row++) {
      vramWord(16 + row, 0x99c3);
      vramWord(24 + row, (uint16_t)(r.below(2) ? 0x0f00 : 0x00f0));
      vramWord(32 + row, 0xffff);
      vramWord(40 + row, 0xffff);
    }
    for (int direct = 0; direct < 2; direct++)
      for (int spriteHalf = 0; spriteHalf < 2; spriteHalf++)
        for (int rules = 0; rules < 16; rules++)  // clip and prevent: never, outside, inside, always
          for (int math = 0; math < 8; math++) {  // subtract, halve, the sub screen
            randomRegisters(r);
            const int line = 1 + (int)r.below(224);
            w(0x2101, 0);  // 8x8 sprites, their tiles from VRAM word 0
            w(0x2105, (mode & 0xff) | (int)(r.next() & 0xf0));
            w(0x2133, (mode & 0x100 ? 0x40 : 0) | (int)(r.next() & 0x0b));  // pseudo-hires, interlace
            edgeSprites(r, line, spriteHalf);
            w(0x212c, 0x10 | (r.below(3) == 0 ? 0 : (int)r.below(16)));  // some dots the backdrop
            w(0x212d, r.below(3) == 0 ? 0 : (int)r.next() & 0x1f);  // some lines no sub screen
            w(0x2130, (rules << 4) | ((math & 4) ? 0x02 : 0) | direct);
            w(0x2131, ((math & 1) ? 0x80 : 0) | ((math & 2) ? 0x40 : 0) | 0x10 | (int)(r.next() & 0x2f));
            w(0x2132, 0x20 | kComponent[r.below(4)]);
            w(0x2132, 0x40 | kComponent[r.below(4)]);
            w(0x2132, 0x80 | kComponent[r.below(4)]);
            // brightness held for a while (the output words' table) or just
            // changed; each output format
            const int brightness[3] = {15, 0, 7};
            w(0x2100, r.below(8) == 0 ? (int)r.below(16) : brightness[(compared / 40) % 3]);
            ppu_setPixelOutputFormat(ppu, (compared / 7) % 2 ? ppu_pixelOutputFormatBGRX : ppu_pixelOutputFormatXBGR);
            ppu_runLine(ppu, line);
            spriteEdges +=
                ppu->objPixelBuffer[0] && ppu->objPixelBuffer[7] && ppu->objPixelBuffer[8] && ppu->objPixelBuffer[255];
            const int alike = bytesAlike(line);
            ASSERT_EQ(alike, ppu_pixelBufferRowBytes)
                << "mode " << std::hex << mode << " $2130 " << (int)((rules << 4) | ((math & 4) ? 2 : 0) | direct)
                << " $2131 math " << math << " sprite palettes " << (spriteHalf ? "4-7" : "0-3") << std::dec << " line "
                << line << ": dot " << alike / 8 << " differs";
            compared++;
          }
  }
  EXPECT_EQ(compared, 10 * 2 * 2 * 16 * 8);
  EXPECT_GT(spriteEdges, compared / 2);  // the scenes have their sprite pixels at the span edges
}

// ---- what the whole-line form keeps between frames ----

namespace {

// A change between two frames or between two lines of a frame, of the kinds
// that decide a kept background line (and some that do not).
void keptLineChange(scriptrom::Rng& r, Ppu* ppu, int kind) {
  auto w = [&](int reg, int val) { ppu_write(ppu, (uint8_t)(reg & 0xff), (uint8_t)val); };
  switch (kind) {
    case 0: {  // a VRAM word through the port: map entries or tile data in use
      const int bases[4] = {ppu->bgLayer[r.below(4)].tilemapAdr, ppu->bgLayer[r.below(4)].tileAdr,
                            ppu->bgLayer[2].tilemapAdr, (int)r.below(0x8000)};
      const int adr = (bases[r.below(4)] + (int)r.below(0x800)) & 0x7fff;
      w(0x2115, 0x80);
      w(0x2116, adr & 0xff);
      w(0x2117, adr >> 8);
      w(0x2118, r.next());
      w(0x2119, r.next());
      break;
    }
    case 1: {  // one byte of VRAM: low or high alone, the address remapped or not
      w(0x2115, (r.below(2) ? 0x80 : 0x00) | (int)(r.below(4) << 2));
      w(0x2116, r.next());
      w(0x2117, r.below(0x80));
      w(r.below(2) ? 0x2118 : 0x2119, r.next());
      break;
    }
    case 2: {  // a scroll register
      const int reg = 0x210d + (int)r.below(8);
      w(reg, r.next());
      w(reg, r.below(4));
      break;
    }
    case 3: w(0x2105, r.below(7) | (r.next() & 0xf8)); break;  // mode, BG3 priority, tile sizes
    case 4: w(0x2106, r.next()); break;  // mosaic
    case 5: w(0x2107 + (int)r.below(6), r.next()); break;  // map and tile addresses
    case 6: ppu_handleFrameStart(ppu); break;  // the other field, the mosaic start line
    case 7: w(0x212c + (int)r.below(2), r.next()); break;  // screen enables
    case 8:  // window registers, as HDMA writes them
      w(0x2123 + (int)r.below(3), r.next());
      w(0x2126 + (int)r.below(4), r.next());
      break;
    case 9: {  // BG3's priority alone: in Mode 1 the list positions move, nothing else
      int v = ppu->mode | (ppu->bg3priority ? 0 : 0x08);
      for (int i = 0; i < 4; i++) v |= ppu->bgLayer[i].bigTiles ? 0x10 << i : 0;
      w(0x2105, v);
      break;
    }
    default: break;  // nothing: the kept lines are taken as they are
  }
}

}  // namespace

// The same scene drawn frame after frame, with one change between frames
// (and with some, changes between lines, as HDMA makes them), each line by
// the per-dot form and by the whole-line form with what it keeps: every row
// is alike. The changes are the ones a kept line depends on (VRAM through
// its port, scrolls, mode, mosaic, addresses, the field) and some it does
// not (enables, windows); BG3's priority moves the list positions alone.
TEST_F(BothFormsTest, KeptLinesFollowEveryChange) {
  scriptrom::Rng r{0x9e3779b97f4a7c15ull};
  ASSERT_FALSE(ppu->snes->reference.lines);
  std::vector<uint8_t> byDots(ppu_pixelBufferRowBytes);
  int compared = 0;
  for (int scene = 0; scene < 12; scene++) {
    randomMemories(r);
    randomRegisters(r);
    w(0x2100, 0x0f);
    w(0x2105, r.below(7) | (r.next() & 0xf8));  // modes 0-6: the kept lines' modes
    for (int frame = 0; frame < 40; frame++) {
      keptLineChange(r, ppu, (int)r.below(12));
      const bool betweenLines = r.below(4) == 0;
      for (int line = 1; line <= 224; line++) {
        if (betweenLines && r.below(16) == 0) keptLineChange(r, ppu, (int)r.below(12));
        ppu_runLine(ppu, line);
        if (ppu->forcedBlank || ppu->mode == 7) continue;
        uint8_t bright[32];
        for (int c = 0; c < 32; c++) bright[c] = (uint8_t)(((c << 3) | (c >> 2)) * ppu->brightness / 15);
        uint8_t* row = ppu_lineRow(ppu, line);
        memcpy(byDots.data(), row, byDots.size());
        ppu_drawLineByDots(ppu, line, bright);
        ASSERT_EQ(memcmp(byDots.data(), row, byDots.size()), 0)
            << "scene " << scene << " frame " << frame << " line " << line << " (mode " << (int)ppu->mode << ")";
        compared++;
      }
    }
  }
  EXPECT_GT(compared, 80000);
}

// The count of VRAM changes never comes back to the count a kept line was
// made at: after 2^32 writes through the port (the count moved on as that
// many would move it) a line of VRAM that is not the kept one's is drawn
// from VRAM.
TEST_F(RenderTest, KeptLinesOutlastTheCountOfVramChanges) {
  cgramWord(0, 0);
  cgramWord(1, bgr15(31, 0, 0));
  solidLayer(0, 2, 1);
  w(0x212c, 0x01);
  for (int frame = 0; frame < 2; frame++) ppu_runLine(ppu, 1);  // kept, then taken
  ASSERT_EQ(mainPixel(1, 0), full(31, 0, 0));
  vramAddr(kMap1);
  w(0x2118, 0);  // tile 0 under dot 0: transparent
  w(0x2119, 0);
  ppu->vramWrites += 0xfffffffeu;  // the other 2^32 - 2 writes
  ppu_runLine(ppu, 1);
  EXPECT_EQ(mainPixel(1, 0), full(0, 0, 0)) << "the line kept from before the 2^32 writes was taken";
}
