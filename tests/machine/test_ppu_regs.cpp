// Register file and memory ports of the picture processor: VRAM, OAM and
// CGRAM latches, address remapping, read buffers, the counter latch, open
// bus groups, and the save-state stream.
#include <cstring>

#include "state_bytes.h"
#include "test_ppu_support.h"

// ---- VRAM ----

struct VramStepCase {
  uint8_t mode2115;
  uint16_t wordAtA, wordAtA1, pointerAfter;
};

TEST_F(PpuTest, VramWriteStepsOnTheChosenByte) {
  const VramStepCase cases[] = {
      {0x80, 0xbbaa, 0x0000, 0x1235},  // step after the high byte
      {0x00, 0x00aa, 0xbb00, 0x1235},  // step after the low byte: high byte lands one word on
      {0x81, 0xbbaa, 0x0000, 0x1254},  // step of 32
      {0x82, 0xbbaa, 0x0000, 0x12b4},  // step of 128
      {0x83, 0xbbaa, 0x0000, 0x12b4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode2115);
    ppu_reset(ppu);
    w(0x2115, c.mode2115);
    w(0x2116, 0x34);
    w(0x2117, 0x12);
    w(0x2118, 0xaa);
    w(0x2119, 0xbb);
    EXPECT_EQ(ppu->vram[0x1234], c.wordAtA);
    EXPECT_EQ(ppu->vram[0x1235], c.wordAtA1);
    EXPECT_EQ(ppu->vramPointer, c.pointerAfter);
  }
}

TEST_F(PpuTest, VramReadsGoThroughThePrefetchBuffer) {
  for (int i = 0; i < 4; i++) vramWord(0x2000 + i, (uint16_t)(0x1100 * (i + 1) + i));
  // stepping on the low byte: A, A, A+1, A+2
  w(0x2115, 0x00);
  w(0x2116, 0x00);
  w(0x2117, 0x20);
  const uint8_t expectLow[] = {0x00, 0x00, 0x01, 0x02};
  for (int i = 0; i < 4; i++) EXPECT_EQ(r(0x2139), expectLow[i]) << i;
  // high-byte reads do not step in that mode and return the buffer's high byte
  uint8_t h1 = r(0x213a), h2 = r(0x213a);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(h1, 0x44);  // buffer holds word A+3 after the third step
  // stepping on the high byte
  w(0x2115, 0x80);
  w(0x2116, 0x00);
  w(0x2117, 0x20);
  const uint8_t expectHigh[] = {0x11, 0x11, 0x22, 0x33};
  for (int i = 0; i < 4; i++) EXPECT_EQ(r(0x213a), expectHigh[i]) << i;
  EXPECT_EQ(ppu->ppu1openBus, 0x33);
}

TEST_F(PpuTest, VramAddressAliasesAboveWord7FFF) {
  vramWord(0x8123, 0xbeef);
  EXPECT_EQ(ppu->vram[0x0123], 0xbeef);
  vramAddr(0x8123);
  EXPECT_EQ(r(0x2139), 0xef);
}

TEST_F(PpuTest, VramRemapModesTranslateTheAddress) {
  struct Case {
    uint8_t remap;
    uint16_t pointer, index;
  };
  const Case cases[] = {
      {0, 0x1234, 0x1234}, {1, 0x1234, 0x12a1},  // (a & ff00) | (a & 1f) << 3 | (a >> 5) & 7
      {2, 0x1234, 0x13a0},  // (a & fe00) | (a & 3f) << 3 | (a >> 6) & 7
      {3, 0x1234, 0x11a4},  // (a & fc00) | (a & 7f) << 3 | (a >> 7) & 7
      {1, 0xffff, 0x7fff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remap);
    ppu_reset(ppu);
    w(0x2115, 0x80 | (c.remap << 2));
    w(0x2116, c.pointer & 0xff);
    w(0x2117, c.pointer >> 8);
    w(0x2118, 0x5a);
    w(0x2119, 0xa5);
    EXPECT_EQ(ppu->vram[c.index], 0xa55a);
    // the step applies to the untranslated pointer
    EXPECT_EQ(ppu->vramPointer, (uint16_t)(c.pointer + 1));
  }
}

// ---- OAM ----

TEST_F(PpuTest, OamWritesFillLowThenRepeatingHighTable) {
  w(0x2102, 0);
  w(0x2103, 0);
  for (int i = 0; i < 544; i++) w(0x2104, i & 0xff);
  for (int i = 0; i < 256; i++) {
    EXPECT_EQ(ppu->oam[i], (uint16_t)(((2 * i + 1) & 0xff) << 8 | ((2 * i) & 0xff))) << i;
  }
  for (int i = 0; i < 32; i++) EXPECT_EQ(ppu->highOam[i], (512 + i) & 0xff) << i;
  EXPECT_TRUE(ppu->oamInHigh);
  // the high table repeats every 16 addresses until oamAdr wraps after 512
  // high-table bytes in all
  for (int i = 0; i < 480; i++) w(0x2104, 0x80 | (i & 0x1f));
  for (int i = 0; i < 32; i++) EXPECT_EQ(ppu->highOam[i], 0x80 | i) << i;
  EXPECT_FALSE(ppu->oamInHigh);
  EXPECT_EQ(ppu->oamAdr, 0);
  // and the next pair goes to the low table again
  w(0x2104, 0x12);
  w(0x2104, 0x34);
  EXPECT_EQ(ppu->oam[0], 0x3412);
}

TEST_F(PpuTest, OamReadBetweenWritesShiftsThePairing) {
  w(0x2102, 5);
  w(0x2103, 0);
  w(0x2104, 0x11);
  r(0x2138);  // second access of the pair: steps the address
  w(0x2104, 0x22);  // first byte of a new pair
  w(0x2104, 0x33);
  EXPECT_EQ(ppu->oam[5], 0x0000);
  EXPECT_EQ(ppu->oam[6], 0x3322);
}

TEST_F(PpuTest, OamReadsAndAddressReload) {
  w(0x2102, 3);
  w(0x2103, 0);
  w(0x2104, 0xab);
  w(0x2104, 0xcd);
  w(0x2102, 3);
  EXPECT_EQ(r(0x2138), 0xab);
  EXPECT_EQ(r(0x2138), 0xcd);
  EXPECT_EQ(ppu->oamAdr, 4);
  EXPECT_EQ(ppu->ppu1openBus, 0xcd);
  // high table through $2103 bit 0
  ppu->highOam[6] = 0x5e;
  ppu->highOam[7] = 0x7f;
  w(0x2102, 0x13);  // (0x13 << 1) & 0x1e = 6
  w(0x2103, 1);
  EXPECT_EQ(r(0x2138), 0x5e);
  EXPECT_EQ(r(0x2138), 0x7f);
  // vertical blank reloads the written address unless the screen is blanked
  EXPECT_TRUE(ppu->forcedBlank);
  ppu_handleVblank(ppu);
  EXPECT_EQ(ppu->oamAdr, 0x14);
  w(0x2100, 0x0f);
  ppu_handleVblank(ppu);
  EXPECT_EQ(ppu->oamAdr, 0x13);
  EXPECT_TRUE(ppu->oamInHigh);
  EXPECT_FALSE(ppu->oamSecondWrite);
  // $2103 bit 7 selects sprite priority rotation
  w(0x2103, 0x80);
  EXPECT_TRUE(ppu->objPriority);
  EXPECT_FALSE(ppu->oamInHigh);
}

// ---- CGRAM ----

TEST_F(PpuTest, CgramPortPairsBytesAndReadsBit7FromOpenBus) {
  cgramWord(0xff, 0xfedc);
  EXPECT_EQ(ppu->cgram[0xff], 0xfedc);
  EXPECT_EQ(ppu->cgramPointer, 0);  // 8-bit wrap
  w(0x2121, 0xff);
  ppu->ppu2openBus = 0x00;
  EXPECT_EQ(r(0x213b), 0xdc);
  EXPECT_EQ(r(0x213b), 0xfe);  // bit 7 is the previous PPU2 value (0xdc has bit 7 set)
  w(0x2121, 0xff);
  ppu->ppu2openBus = 0x00;
  ppu->cgram[0xff] = 0x7f00;
  EXPECT_EQ(r(0x213b), 0x00);
  EXPECT_EQ(r(0x213b), 0x7f);
  // a write of $2121 restarts the pairing
  w(0x2121, 1);
  w(0x2122, 0x11);
  w(0x2121, 2);
  w(0x2122, 0x22);
  w(0x2122, 0x33);
  EXPECT_EQ(ppu->cgram[1], 0);
  EXPECT_EQ(ppu->cgram[2], 0x3322);
}

// ---- counters ----

TEST_F(PpuTest, CounterLatchAndTwoByteReads) {
  snes->hPos = 1362;
  snes->vPos = 0x105;
  snes->openBus = 0x77;
  EXPECT_EQ(r(0x2137), 0x77);  // returns the CPU open bus
  EXPECT_EQ(ppu->hCount, 340);
  EXPECT_EQ(ppu->vCount, 0x105);
  ppu->ppu2openBus = 0xf0;
  EXPECT_EQ(r(0x213c), 340 & 0xff);
  EXPECT_EQ(r(0x213c), (340 & 0xff & 0xfe) | 1);  // bit 8, bits 1-7 of the previous read
  EXPECT_EQ(r(0x213d), 0x05);
  uint8_t stat = r(0x213f);
  EXPECT_EQ(stat & 0x40, 0x40);  // latched since the last read
  EXPECT_EQ(stat & 0x0f, 3);
  EXPECT_EQ(r(0x213f) & 0x40, 0);
  // $213F reset both to the low byte
  EXPECT_EQ(r(0x213c), 340 & 0xff);
  EXPECT_EQ(r(0x213d), 0x05);
  EXPECT_EQ(r(0x213d), (0x05 & 0xfe) | 1);
}

TEST_F(PpuTest, StatusRegisters) {
  ppu->ppu1openBus = 0x10;
  EXPECT_EQ(r(0x213e), 0x11);
  ppu->timeOver = true;
  ppu->rangeOver = true;
  ppu->ppu1openBus = 0x00;
  EXPECT_EQ(r(0x213e), 0xc1);
  ppu->evenFrame = true;
  snes->palTiming = true;
  ppu->ppu2openBus = 0x20;
  EXPECT_EQ(r(0x213f), 0xb3);
  ppu_handleFrameStart(ppu);
  EXPECT_FALSE(ppu->evenFrame);
  EXPECT_FALSE(ppu->timeOver);
  EXPECT_FALSE(ppu->rangeOver);
}

TEST_F(PpuTest, OpenBusGroups) {
  ppu->ppu1openBus = 0x5a;
  snes->openBus = 0xc3;
  const int ppu1Regs[] = {0x2104, 0x2105, 0x2106, 0x2108, 0x2109, 0x210a, 0x2114, 0x2115, 0x2116,
                          0x2118, 0x2119, 0x211a, 0x2124, 0x2125, 0x2126, 0x2128, 0x2129, 0x212a};
  for (int reg : ppu1Regs) EXPECT_EQ(r(reg), 0x5a) << std::hex << reg;
  const int cpuRegs[] = {0x2100, 0x2101, 0x2102, 0x2103, 0x2107, 0x210b, 0x2113,
                         0x2117, 0x211b, 0x2123, 0x2127, 0x212b, 0x2130, 0x2133};
  for (int reg : cpuRegs) EXPECT_EQ(r(reg), 0xc3) << std::hex << reg;
}

// ---- other registers ----

TEST_F(PpuTest, MultiplierResult) {
  struct Case {
    int a, b;
    int32_t product;
  };
  const Case cases[] = {{0x0100, 0xff, -256}, {0x7fff, 0x7f, 0x7fff * 0x7f}, {-2, 0x80, 256}};
  for (const auto& c : cases) {
    w(0x211b, c.a & 0xff);
    w(0x211b, (c.a >> 8) & 0xff);
    w(0x211c, c.b);
    EXPECT_EQ(r(0x2134), c.product & 0xff);
    EXPECT_EQ(r(0x2135), (c.product >> 8) & 0xff);
    EXPECT_EQ(r(0x2136), (c.product >> 16) & 0xff);
    EXPECT_EQ(ppu->ppu1openBus, (c.product >> 16) & 0xff);
  }
}

TEST_F(PpuTest, FixedColourComponentsBySelectBits) {
  struct Case {
    uint8_t val, r, g, b;
  };
  const Case cases[] = {{0xe0, 0, 0, 0}, {0x3f, 31, 0, 0}, {0x85, 31, 0, 5}, {0x4a, 31, 10, 5}};
  for (const auto& c : cases) {
    w(0x2132, c.val);
    EXPECT_EQ(ppu->fixedColorR, c.r);
    EXPECT_EQ(ppu->fixedColorG, c.g);
    EXPECT_EQ(ppu->fixedColorB, c.b);
  }
}

TEST_F(PpuTest, ScrollRegistersShareTheirLatches) {
  w(0x210f, 0x12);
  w(0x210f, 0x03);  // BG2 h = (3 << 8) | (0x12 & f8) | (0x12 & 7)
  EXPECT_EQ(ppu->bgLayer[1].hScroll, 0x312);
  w(0x2110, 0xff);
  w(0x2110, 0x07);  // v uses the previous byte whole, 10 bits kept
  EXPECT_EQ(ppu->bgLayer[1].vScroll, 0x3ff);
  w(0x2112, 0x05);  // scrollPrev = 5
  w(0x2111, 0x01);  // h = 0x100 | (5 & f8) | (scrollPrev2 & 7) where scrollPrev2 = 3
  EXPECT_EQ(ppu->bgLayer[2].hScroll, 0x103);
  // BG1 also feeds the Mode 7 scroll with its own latch
  w(0x210d, 0x34);
  w(0x210d, 0x12);
  EXPECT_EQ(ppu->m7matrix[6], 0x1234);
  w(0x210e, 0xff);
  w(0x210e, 0xff);
  EXPECT_EQ(ppu->m7matrix[7], 0x1fff);
  w(0x211f, 0xcd);
  w(0x211f, 0xab);
  EXPECT_EQ(ppu->m7matrix[4], 0xbcd);
}

TEST_F(PpuTest, MosaicStartLineFollowsTheBeam) {
  snes->vPos = 123;
  w(0x2106, 0x31);
  EXPECT_EQ(ppu->mosaicSize, 4);
  EXPECT_TRUE(ppu->bgLayer[0].mosaicEnabled);
  EXPECT_EQ(ppu->mosaicStartLine, 123);
  ppu_handleFrameStart(ppu);
  EXPECT_EQ(ppu->mosaicStartLine, 1);
}

TEST_F(PpuTest, SpriteTileAddresses) {
  struct Case {
    uint8_t val, size;
    uint16_t adr1, adr2;
  };
  const Case cases[] = {{0x00, 0, 0x0000, 0x1000}, {0xbb, 5, 0x6000, 0xa000}, {0xff, 7, 0xe000, 0x2000}};
  for (const auto& c : cases) {
    w(0x2101, c.val);
    EXPECT_EQ(ppu->objSize, c.size);
    EXPECT_EQ(ppu->objTileAdr1, c.adr1);
    EXPECT_EQ(ppu->objTileAdr2, c.adr2);
  }
}

TEST_F(PpuTest, OverscanAndInterlaceAreSampledByTheFrameHooks) {
  w(0x2133, 0x05);
  EXPECT_FALSE(ppu->frameInterlace);
  EXPECT_TRUE(ppu_checkOverscan(ppu));
  ppu_handleVblank(ppu);
  EXPECT_TRUE(ppu->frameInterlace);
  w(0x2133, 0x00);
  EXPECT_TRUE(ppu->frameOverscan);
  EXPECT_FALSE(ppu_checkOverscan(ppu));
}

TEST_F(PpuTest, ResetValues) {
  w(0x2105, 0x07);
  vramWord(5, 0x1234);
  ppu_reset(ppu);
  EXPECT_TRUE(ppu->forcedBlank);
  EXPECT_EQ(ppu->vramIncrement, 1);
  EXPECT_EQ(ppu->mosaicSize, 1);
  EXPECT_EQ(ppu->mosaicStartLine, 1);
  EXPECT_EQ(ppu->mode, 0);
  EXPECT_EQ(ppu->vram[5], 0);
  EXPECT_EQ(ppu->snes, snes);
  EXPECT_EQ(ppu->pixelOutputFormat, ppu_pixelOutputFormatBGRX);
}

// ---- save state ----

TEST_F(PpuTest, StateRoundTripGivesIdenticalBytes) {
  // put something into every area of the state
  for (int i = 0; i < 0x34; i++) w(0x2100 + i, (i * 37 + 11) & 0xff);
  for (int i = 0; i < 300; i++) vramWord(i * 97, (uint16_t)(i * 1234));
  for (int i = 0; i < 40; i++) cgramWord(i * 5, (uint16_t)(i * 777));
  w(0x2102, 0);
  for (int i = 0; i < 600; i++) w(0x2104, i * 7);
  w(0x2100, 0x0f);
  ppu_runLine(ppu, 50);
  std::vector<uint8_t> a = saveState();
  EXPECT_EQ(a.size(), 67300u);

  Snes* other = rr_boot(buildRom(RomLayout{}));
  ASSERT_NE(other, nullptr);
  sb_load(a.data(), (int)a.size(), [&](StateHandler* sh) { ppu_handleState(other->ppu, sh); });
  std::vector<uint8_t> b = sb_save([&](StateHandler* sh) { ppu_handleState(other->ppu, sh); });
  EXPECT_EQ(a, b);
  // the loaded machine renders the same line
  ppu_runLine(other->ppu, 50);
  ppu_runLine(ppu, 50);
  int row = ppu->evenFrame ? 49 : 50 + 238;
  EXPECT_EQ(memcmp(&ppu->pixelBuffer[row * 2048], &other->ppu->pixelBuffer[row * 2048], 2048), 0);
  snes_free(other);
}

TEST_F(PpuTest, LoadingHostileStateKeepsIndexesInRange) {
  std::vector<uint8_t> junk(67300, 0xff);
  loadState(junk);
  EXPECT_EQ(ppu->mode, 7);
  EXPECT_EQ(ppu->objSize, 7);
  EXPECT_EQ(ppu->vramRemapMode, 3);
  EXPECT_EQ(ppu->brightness, 15);
  EXPECT_EQ(ppu->mosaicSize, 16);
  EXPECT_EQ(ppu->bgLayer[0].hScroll, 0x3ff);
  EXPECT_EQ(ppu->windowLayer[5].maskLogic, 3);
  EXPECT_EQ(ppu->fixedColorR, 31);
  // a zero mosaic size would divide by zero
  std::vector<uint8_t> zeros(67300, 0);
  loadState(zeros);
  EXPECT_EQ(ppu->mosaicSize, 1);
  // every mode renders every line without leaving the memories
  for (int mode = 0; mode < 8; mode++) {
    loadState(junk);
    ppu->mode = (uint8_t)mode;
    ppu->forcedBlank = false;
    for (int line = 1; line <= 239; line += 17) ppu_runLine(ppu, line);
  }
  // a short state reads zeros past its end and stays in range
  loadState(std::vector<uint8_t>(100, 0xff));
  EXPECT_EQ(ppu->mosaicSize, 16);
}
