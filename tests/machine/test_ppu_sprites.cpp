// Sprite evaluation: the 32-sprite range limit and the 34-sliver time limit,
// positions at the screen edges and the row wrap, scan rotation, overlap
// order, tile selection, interlaced sprites, sprite colour math, and the
// fast form (the sprite table kept between lines) against the reference form.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "dma.h"
#include "test_ppu_support.h"

namespace {

constexpr int kLine = 100;  // display line drawn by the tests (sprite line 99)
constexpr int kY = kLine - 1;

class SpriteTest : public PpuTest {
 protected:
  uint8_t high[32] = {};

  void SetUp() override {
    PpuTest::SetUp();
    w(0x2101, 0x00);  // sizes 8/16, tiles at 0 and 0x1000
    w(0x2100, 0x0f);
    ppu_handleFrameStart(ppu);  // even frame
    // every tile of the first page is solid colour 1
    for (int t = 0; t < 256; t++) tile(0, t, [](int, int) { return 1; });
    for (int n = 0; n < 128; n++) sprite(n, 0, 200, 0, 0);
    flushHigh();
  }
  // Writes tile `n` of page `page` with colour f(col, row).
  void tile(int page, int n, const std::function<int(int, int)>& f) {
    int base = (page ? 0x1000 : 0) + 16 * n;
    for (int row = 0; row < 8; row++) {
      int p[4] = {0, 0, 0, 0};
      for (int col = 0; col < 8; col++) {
        int v = f(col, row);
        for (int b = 0; b < 4; b++) {
          if ((v >> b) & 1) p[b] |= 0x80 >> col;
        }
      }
      vramWord(base + row, (uint16_t)(p[0] | (p[1] << 8)));
      vramWord(base + 8 + row, (uint16_t)(p[2] | (p[3] << 8)));
    }
  }
  // x may be -256..511 (bit 8 goes to the high table); attr is the second word.
  void sprite(int n, int x, int y, uint16_t attr, bool large) {
    w(0x2102, 2 * n);
    w(0x2103, 0);
    w(0x2104, x & 0xff);
    w(0x2104, y);
    w(0x2104, attr & 0xff);
    w(0x2104, attr >> 8);
    int shift = 2 * (n & 3);
    high[n / 4] =
        (uint8_t)((high[n / 4] & ~(3 << shift)) | (((x >> 8) & 1) << shift) | ((large ? 1 : 0) << (shift + 1)));
  }
  void flushHigh() {
    w(0x2102, 0);
    w(0x2103, 1);
    for (int i = 0; i < 32; i++) w(0x2104, high[i]);
    w(0x2103, 0);
  }
  static uint16_t pal(int palette, int priority = 0) { return (uint16_t)((palette << 9) | (priority << 12)); }
  int dot(int x) { return ppu->objPixelBuffer[x]; }
  uint32_t seed = 0x9e3779b9u;
  uint32_t next() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  }
  // Random tiles in both name tables, with transparent dots.
  void randomTiles() {
    for (int t = 0; t < 256; t++) {
      const uint32_t v = next();
      tile((int)(v & 1), t, [&](int col, int row) { return (v >> ((col + row) & 15)) & 1 ? 0 : (int)(next() & 15); });
    }
  }
  // Random OAM: many sprites near the line's ends, wholly left of it, at
  // the wrap of the 9-bit x, and over each other.
  void randomSprites() {
    for (int n = 0; n < 128; n++) {
      const uint32_t v = next();
      static const int kNear[] = {-256, -64, -63, -33, -32, -16, -9,  -8,  -7, -1,
                                  0,    1,   240, 247, 248, 249, 250, 255, 256};
      const int x = v % 2 == 0 ? (int)(next() % 512) - 256 : kNear[next() % 19];
      sprite(n, x, (int)(next() % 256), (uint16_t)next(), (v >> 8) & 1);
    }
    flushHigh();
  }
  // Evaluates sprite line `line` in the fast form and in the reference form
  // (the per-dot renderer's) from the same state and expects the same
  // sprite buffers and limit flags; returns the sprite dots drawn.
  int expectFormsAgree(int line) {
    uint8_t pixels[2][256], priorities[2][256];
    bool flags[2][2];
    const bool reference = snes->reference.renderer;
    for (int form = 0; form < 2; form++) {
      snes->reference.renderer = form == 1;
      memset(ppu->objPixelBuffer, 0, sizeof ppu->objPixelBuffer);
      memset(ppu->objPriorityBuffer, 0, sizeof ppu->objPriorityBuffer);
      ppu->rangeOver = ppu->timeOver = false;
      ppu_evaluateSprites(ppu, line);
      memcpy(pixels[form], ppu->objPixelBuffer, 256);
      memcpy(priorities[form], ppu->objPriorityBuffer, 256);
      flags[form][0] = ppu->rangeOver;
      flags[form][1] = ppu->timeOver;
    }
    snes->reference.renderer = reference;
    EXPECT_EQ(memcmp(pixels[0], pixels[1], 256), 0) << "sprite line " << line;
    EXPECT_EQ(memcmp(priorities[0], priorities[1], 256), 0) << "sprite line " << line;
    EXPECT_EQ(flags[0][0], flags[1][0]) << "range over, sprite line " << line;
    EXPECT_EQ(flags[0][1], flags[1][1]) << "time over, sprite line " << line;
    int drawn = 0;
    for (int x = 0; x < 256; x++) drawn += pixels[0][x] != 0;
    return drawn;
  }
  // palette of the sprite drawn at dot x, -1 when none
  int paletteAt(int x) { return dot(x) ? (dot(x) - 128) / 16 : -1; }
};

}  // namespace

TEST_F(SpriteTest, RangeOverAt33SpritesOnALine) {
  struct Case {
    int count, offscreen;
    bool rangeOver, lastDrawn;
  };
  const Case cases[] = {
      {32, 0, false, true},
      {32, 1, false, true},  // a sprite wholly left of the screen is not in range
      {33, 0, true, false},  // the 33rd in scan order is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " + " << c.offscreen);
    for (int n = 0; n < 128; n++) sprite(n, 0, 200, 0, false);
    int n = 0;
    for (; n < c.offscreen; n++) sprite(n, -8, kY, pal(1), false);
    for (int i = 0; i < c.count - 1; i++, n++) sprite(n, 4 * i, kY, pal(2), false);
    sprite(n, 200, kY, pal(5), false);
    flushHigh();
    ppu_handleFrameStart(ppu);
    ppu_handleFrameStart(ppu);
    ppu_runLine(ppu, kLine);
    EXPECT_EQ(ppu->rangeOver, c.rangeOver);
    EXPECT_FALSE(ppu->timeOver);
    EXPECT_EQ((r(0x213e) & 0x40) != 0, c.rangeOver);
    EXPECT_EQ(paletteAt(200), c.lastDrawn ? 5 : -1);
    EXPECT_EQ(paletteAt(0), 2);
  }
  // the flag (set by the last case) holds for the rest of the frame and
  // clears at the next one
  ppu_runLine(ppu, kLine + 50);
  EXPECT_TRUE(ppu->rangeOver);
  ppu_handleFrameStart(ppu);
  EXPECT_FALSE(ppu->rangeOver);
}

TEST_F(SpriteTest, TimeOverAt35Slivers) {
  struct Case {
    int large, small;
    bool timeOver;
    int emptyFrom, emptyTo;  // dots of sprite 0 left undrawn
  };
  const Case cases[] = {
      {8, 2, false, -1, -1},  // 32 + 2 = 34 slivers: all drawn
      {8, 3, true, 24, 27},  // 35: the first-found sprite loses its last sliver
      {9, 0, true, 16, 27},  // nine 32-dot sprites: 36 slivers, sprite 0 keeps 2
  };
  w(0x2101, 0x20);  // sizes 8/32
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.large << " large " << c.small << " small");
    for (int n = 0; n < 128; n++) sprite(n, 0, 200, 0, false);
    int n = 0;
    for (int i = 0; i < c.large; i++, n++) sprite(n, 28 * i, kY, pal(n & 7), true);
    for (int i = 0; i < c.small; i++, n++) sprite(n, 232 + 8 * i, kY, pal(n & 7), false);
    flushHigh();
    ppu_handleFrameStart(ppu);
    ppu_handleFrameStart(ppu);
    ppu_runLine(ppu, kLine);
    EXPECT_EQ(ppu->timeOver, c.timeOver);
    EXPECT_FALSE(ppu->rangeOver);
    EXPECT_EQ((r(0x213e) & 0x80) != 0, c.timeOver);
    EXPECT_EQ(paletteAt(3), 0);  // sprite 0's first sliver is always drawn
    for (int x = 8; x < 28; x++) {
      bool empty = x >= c.emptyFrom && x <= c.emptyTo;
      EXPECT_EQ(paletteAt(x), empty ? -1 : 0) << "dot " << x;
    }
    EXPECT_EQ(paletteAt(30), c.timeOver ? 1 : 0);  // sprite 0 covers 28-31 when whole
    for (int i = 0; i < c.small; i++) EXPECT_EQ(paletteAt(232 + 8 * i), (c.large + i) & 7);
  }
}

TEST_F(SpriteTest, LeftEdgeSliversAreNotCounted) {
  // a 16-dot sprite at x = 500 is at -12: its sliver at -12 is neither drawn
  // nor counted, the one at -4 is. 16 more 16-dot sprites and one 8-dot
  // sprite make 34 counted slivers.
  tile(0, 0, [](int col, int) { return col + 1; });
  tile(0, 1, [](int col, int) { return col + 8; });
  sprite(0, 500, kY, pal(3), true);
  for (int i = 0; i < 16; i++) sprite(1 + i, 16 * i, kY, pal(1) | 0x20, true);
  sprite(17, 100, kY, pal(2) | 0x20, false);
  flushHigh();
  ppu_runLine(ppu, kLine);
  EXPECT_FALSE(ppu->timeOver);
  EXPECT_EQ(dot(0), 128 + 3 * 16 + 12);  // sprite column 12: right tile column 4
  EXPECT_EQ(dot(3), 128 + 3 * 16 + 15);
  EXPECT_EQ(paletteAt(4), 1);
  // one more sliver is too many
  sprite(18, 120, kY, pal(2) | 0x20, false);
  flushHigh();
  ppu_runLine(ppu, kLine);
  EXPECT_TRUE(ppu->timeOver);
}

TEST_F(SpriteTest, RowArithmeticWrapsAt256) {
  // top tiles: row r has colour r + 1; bottom tiles: 8 + r
  tile(0, 0, [](int, int row) { return row + 1; });
  tile(0, 16, [](int, int row) { return row + 8; });
  sprite(0, 40, 250, pal(0), true);
  flushHigh();
  struct Case {
    int line, colour;
  };
  const Case cases[] = {{1, 7}, {2, 8}, {3, 8}, {10, 15}, {11, 0}, {239, 0}};
  for (const auto& c : cases) {
    ppu_runLine(ppu, c.line);
    EXPECT_EQ(dot(40), c.colour ? 128 + c.colour : 0) << "line " << c.line;
  }
}

TEST_F(SpriteTest, TileSelectionFlipsAndPages) {
  tile(0, 0x0f, [](int, int) { return 3; });
  tile(0, 0x00, [](int, int) { return 4; });
  tile(0, 0x10, [](int, int) { return 5; });
  tile(1, 0x00, [](int, int) { return 6; });
  tile(0, 0x20, [](int col, int) { return col + 1; });
  tile(0, 0x21, [](int col, int) { return col + 8; });
  tile(0, 0x30, [](int, int row) { return row + 1; });
  tile(0, 0x40, [](int, int row) { return row + 8; });
  struct Case {
    const char* name;
    uint16_t attr;
    int dx, dy;  // dot offset in the 16-dot sprite, sprite row shown
    int colour;
  };
  const Case cases[] = {
      {"column wraps within the page", 0x0f, 8, 0, 4},
      {"first column", 0x0f, 0, 0, 3},
      {"second table", 0x100, 0, 0, 6},
      {"no flip", 0x20, 0, 0, 1},
      {"horizontal flip", 0x4020, 0, 0, 15},
      {"horizontal flip, right half", 0x4020, 15, 0, 1},
      {"no vertical flip", 0x30, 0, 2, 3},
      {"vertical flip", 0x8030, 0, 2, 13},  // row 13: bottom tile row 5
      {"vertical flip, bottom", 0x8030, 0, 15, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sprite(0, 60, kY - c.dy, c.attr, true);
    flushHigh();
    ppu_runLine(ppu, kLine);
    EXPECT_EQ(dot(60 + c.dx), 128 + c.colour);
  }
}

TEST_F(SpriteTest, ScanRotationAndOverlapOrder) {
  sprite(3, 80, kY, pal(3, 0), false);
  sprite(4, 80, kY, pal(4, 3), false);
  flushHigh();
  struct Case {
    uint8_t reg2102, reg2103;
    int palette, priority;
  };
  const Case cases[] = {
      {0, 0x00, 3, 0},  // sprite 3 found first covers sprite 4 despite its lower priority
      {9, 0x80, 4, 3},  // rotation from word 8: sprite 4 first
      {9, 0x00, 3, 0},  // the address alone changes nothing
      {7, 0x80, 3, 0},  // rotation from word 6: sprite 3 first again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (int)c.reg2102 << " " << (int)c.reg2103);
    w(0x2102, c.reg2102);
    w(0x2103, c.reg2103);
    ppu_runLine(ppu, kLine);
    EXPECT_EQ(paletteAt(80), c.palette);
    EXPECT_EQ(ppu->objPriorityBuffer[80], c.priority);
  }
  // the renderer shows the covering pixel only in its own priority slot
  cgramWord(0, 0);
  cgramWord(128 + 3 * 16 + 1, bgr15(31, 0, 0));
  cgramWord(1, bgr15(0, 31, 0));
  w(0x2105, 1);
  w(0x2107, 0x10);
  w(0x210b, 0x02);
  solidTile(0x2000, 1, 4, 1);
  fillMap(0x1000, 0x2001);  // BG1 high-priority tiles: in front of sprite priority 0 and 1
  w(0x2102, 0);
  w(0x2103, 0);
  w(0x212c, 0x11);
  ppu_runLine(ppu, kLine);
  EXPECT_EQ(mainPixel(kLine, 80), full(0, 31, 0));
  w(0x212c, 0x10);
  ppu_runLine(ppu, kLine);
  EXPECT_EQ(mainPixel(kLine, 80), full(31, 0, 0));
}

TEST_F(SpriteTest, InterlacedSpritesShowEveryOtherRow) {
  tile(0, 0, [](int, int row) { return row + 1; });
  tile(0, 16, [](int, int row) { return row + 8; });
  sprite(0, 40, kY, pal(0), true);
  flushHigh();
  w(0x2133, 0x02);
  struct Case {
    bool even;
    int line, colour;
  };
  const Case cases[] = {{true, kLine, 1},     {true, kLine + 1, 3}, {true, kLine + 7, 14},
                        {true, kLine + 8, 0}, {false, kLine, 2},    {false, kLine + 7, 15}};
  for (const auto& c : cases) {
    ppu->evenFrame = c.even;
    ppu_runLine(ppu, c.line);
    EXPECT_EQ(dot(40), c.colour ? 128 + c.colour : 0) << c.even << " line " << c.line;
  }
}

TEST_F(SpriteTest, OnlyPalettes4To7TakePartInColourMath) {
  cgramWord(128 + 3 * 16 + 1, bgr15(10, 10, 10));
  cgramWord(128 + 4 * 16 + 1, bgr15(10, 10, 10));
  w(0x212c, 0x10);
  w(0x2131, 0x10);
  w(0x2132, 0xe5);
  struct Case {
    int palette;
    Rgb expect;
  };
  const Case cases[] = {{3, full(10, 10, 10)}, {4, full(15, 15, 15)}, {7, full(5, 5, 5)}};
  cgramWord(128 + 7 * 16 + 1, 0);
  for (const auto& c : cases) {
    sprite(0, 10, kY, pal(c.palette), false);
    flushHigh();
    ppu_runLine(ppu, kLine);
    EXPECT_EQ(mainPixel(kLine, 12), c.expect) << c.palette;
  }
}

TEST_F(SpriteTest, ForcedBlankSkipsEvaluation) {
  for (int n = 0; n < 40; n++) sprite(n, 4 * n, kY, pal(1), false);
  flushHigh();
  w(0x2100, 0x8f);
  ppu_runLine(ppu, kLine);
  EXPECT_FALSE(ppu->rangeOver);
  EXPECT_EQ(dot(0), 0);
  EXPECT_EQ(mainPixel(kLine, 0), Rgb({0, 0, 0}));
  w(0x2100, 0x0f);
  ppu_runLine(ppu, kLine);
  EXPECT_TRUE(ppu->rangeOver);
}

// Random OAM, sizes and tiles, many sprites near the line's ends and over
// each other, tiles with transparent dots: every line's sprite buffers and
// limit flags are the same in the fast form (the sprite table, each sliver
// wholly on the line put in 8 dots at once) and in the reference form (the
// range test of every sprite, dot by dot).
TEST_F(SpriteTest, FastFormFillsTheBuffersAsTheReference) {
  int drawn = 0;
  for (int scene = 0; scene < 24; scene++) {
    w(0x2101, (int)(next() & 0xe0));  // sizes; the tiles at 0 and $1000
    w(0x2133, scene % 4 == 3 ? 0x02 : 0x00);  // interlaced sprites now and then
    randomTiles();
    randomSprites();
    for (int line = 0; line < 256; line++) {
      SCOPED_TRACE(testing::Message() << "scene " << scene);
      drawn += expectFormsAgree(line);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(drawn, 200000);
}

// The sprite table the fast form keeps is made again after every change it
// is made from, whatever the change comes through: OAM written between
// lines through the port (low and high table) and by DMA, the sprite size
// and name select, the interlace setting, the scan rotation, the field, a
// state loaded and a reset.
TEST_F(SpriteTest, SpriteTableFollowsEveryChangeMidFrame) {
  enum Change { kOamBytes, kHighTable, kDma, kSizeAndNames, kInterlace, kRotation, kField, kStateLoad, kReset, kCount };
  randomTiles();
  randomSprites();
  const std::vector<uint8_t> other = sb_save([&](StateHandler* sh) { ppu_handleState(ppu, sh); });
  randomSprites();
  int drawn = 0;
  int seen[kCount] = {};
  for (int round = 0; round < 12; round++) {
    for (int line = 0; line < 256; line++) {
      drawn += expectFormsAgree(line);
      if (HasFailure()) return;
      const Change change = (Change)(next() % kCount);
      seen[change]++;
      switch (change) {
        case kOamBytes: {
          w(0x2102, (int)(next() & 0xff));
          w(0x2103, 0);
          for (int i = 0, n = 1 + (int)(next() % 8); i < n; i++) w(0x2104, (int)(next() & 0xff));
          break;
        }
        case kHighTable:
          w(0x2102, (int)(next() & 0x0f));
          w(0x2103, 1);
          for (int i = 0; i < 4; i++) w(0x2104, (int)(next() & 0xff));
          break;
        case kDma: {
          // 32 bytes of OAM from work RAM $7E:1000 by channel 0
          for (int i = 0; i < 32; i++) snes->ram[0x1000 + i] = (uint8_t)next();
          w(0x2102, (int)(next() & 0xff));
          w(0x2103, next() & 1);
          const uint8_t regs[] = {0x00, 0x04, 0x00, 0x10, 0x7e, 32, 0};
          for (int i = 0; i < 7; i++) snes_write(snes, 0x4300 + i, regs[i]);
          snes_cpuWrite(snes, 0x00420b, 1);
          snes_cpuRead(snes, 0x008000);
          snes_cpuRead(snes, 0x008000);
          ASSERT_FALSE(snes->dma->channel[0].dmaActive);
          break;
        }
        case kSizeAndNames: w(0x2101, (int)(next() & 0xf8)); break;  // the first table stays at 0
        case kInterlace: w(0x2133, (int)(next() & 0x02)); break;
        case kRotation:
          w(0x2102, (int)(next() & 0xff));
          w(0x2103, (int)(next() & 0x80));
          break;
        case kField: ppu->evenFrame = !ppu->evenFrame; break;
        case kStateLoad: {
          const std::vector<uint8_t> now = sb_save([&](StateHandler* sh) { ppu_handleState(ppu, sh); });
          sb_load(other.data(), (int)other.size(), [&](StateHandler* sh) { ppu_handleState(ppu, sh); });
          drawn += expectFormsAgree(line);
          sb_load(now.data(), (int)now.size(), [&](StateHandler* sh) { ppu_handleState(ppu, sh); });
          break;
        }
        case kReset:
          if (next() % 8 == 0) {  // seldom: it leaves OAM empty
            ppu_reset(ppu);
            drawn += expectFormsAgree(line);
            randomTiles();
            randomSprites();
          }
          break;
        default: break;
      }
    }
  }
  for (int c = 0; c < kCount; c++) EXPECT_GT(seen[c], 0) << "change " << c;
  EXPECT_GT(drawn, 50000);
}

// With the sprite table checked (builds without NDEBUG, -DTBQ_CHECK_QUIET=ON),
// what the table is made from changed behind the registers' back (the table
// not cleared) stops the machine at the next line it evaluates, saying so:
// a change of the lines a sprite is on, of a sprite's decoded form alone,
// and of the lines alone.
TEST_F(SpriteTest, AStaleSpriteTableStopsTheMachine) {
#if defined(NDEBUG) && !defined(TBQ_CHECK_QUIET)
  GTEST_SKIP() << "the sprite table is checked without NDEBUG or with -DTBQ_CHECK_QUIET=ON";
#else
  struct Case {
    const char* what;
    std::function<void(Ppu*)> change;
  };
  const Case cases[] = {
      {"sprite 0 moved down 20 lines", [](Ppu* p) { p->oam[0] = (uint16_t)((kY + 20) << 8 | 40); }},
      {"sprite 0's palette", [](Ppu* p) { p->oam[1] = pal(5); }},
      {"the first name table", [](Ppu* p) { p->objTileAdr1 = 0x2000; }},
      {"sprites interlaced", [](Ppu* p) { p->objInterlace = true; }},
  };
  sprite(0, 40, kY, pal(1), false);
  flushHigh();
  ppu_runLine(ppu, kLine);
  ppu_runLine(ppu, kLine);  // the table taken again: fine
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          dup2(2, 1);  // the machine says why on standard output
          c.change(ppu);
          ppu_runLine(ppu, kLine);
        },
        "the sprite table taken for sprite line 99 is stale")
        << c.what;
  }
#endif
}

// The reference form takes no sprite table: OAM changed behind the port's
// back after the fast form has made its table is drawn as it is now (and a
// check build does not stop), and the table is left as it was.
TEST_F(SpriteTest, TheReferenceFormTakesNoTable) {
  sprite(0, 40, kY, pal(1), false);
  flushHigh();
  ppu_runLine(ppu, kLine);
  ASSERT_EQ(paletteAt(40), 1);
  ASSERT_TRUE(ppu->objLinesValid);
  snes->reference.renderer = true;
  ppu->oam[0] = (uint16_t)(kY << 8 | 80);  // sprite 0 moved right to x = 80
  ppu->oam[1] = pal(2);
  ppu_runLine(ppu, kLine);
  EXPECT_EQ(paletteAt(40), -1);
  EXPECT_EQ(paletteAt(80), 2);
  EXPECT_EQ(paletteAt(87), 2);
  EXPECT_EQ(ppu->objSprites[0].x, 40) << "the table was made again";
}
