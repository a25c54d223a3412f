// HDMA: table initialisation at line 0, the per-line transfers with direct
// and indirect tables and repeat, their beam position, termination, the
// cycle costs against the clock, HDMA cutting into a general DMA, and a save
// state taken in the middle of a frame.
#include <array>
#include <memory>
#include <string>

#include "ppu.h"
#include "test_dma_common.h"

namespace {

using Machine = std::unique_ptr<Snes, DmaFree>;

struct LineByte {
  int line;
  uint8_t val;
};

void expectLines(const std::vector<PortByte>& got, const std::vector<LineByte>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].line, want[i].line) << what << " byte " << i;
    EXPECT_EQ(got[i].val, want[i].val) << what << " byte " << i;
  }
}

auto untilLine(int line) {
  return [line](Snes* s) { return s->frames > 0 || s->vPos >= line; };
}

// Channel 0: pattern 0 to the WRAM port, table in battery RAM at `table`.
Snes* portHdma(const std::vector<uint8_t>& bytes, uint8_t ctrl = 0x00, uint16_t table = 0x0000) {
  Snes* s = dmaMachine();
  sramPut(s, table, bytes);
  setWramPort(s, 0x2000);
  setChannel(s, 0, ctrl, 0x80, 0x70, table, 0, 0x70);
  snes_write(s, 0x00420c, 0x01);
  return s;
}

TEST(Hdma, DirectTableLineByLineAtTheEndOfEachLine) {
  Machine m(portHdma({0x03, 0xa1, 0x82, 0xb1, 0xb2, 0x01, 0xc1, 0x00}));
  Snes* s = m.get();
  std::vector<PortByte> got = recordPort(s, untilLine(12));
  // a 3-line block that transfers on its first line, a repeated 2-line
  // block, a 1-line block, then the end of the table
  expectLines(got, {{0, 0xa1}, {3, 0xb1}, {4, 0xb2}, {5, 0xc1}}, "direct");
  // Each byte moves in the first CPU cycle that begins after master cycle
  // 1104 of its line.
  for (const PortByte& p : got) {
    EXPECT_GT(p.h, 1104) << p.line;
    EXPECT_LE(p.h, 1112) << p.line;
  }
  const DmaChannel& c = s->dma->channel[0];
  EXPECT_TRUE(c.terminated);
  EXPECT_EQ(c.tableAdr, 8);
  EXPECT_EQ(c.repCount, 0);
}

TEST(Hdma, InitialisationAtLineZero) {
  Machine m(portHdma({0x05, 0x11, 0x00}));
  Snes* s = m.get();
  DmaChannel& c5 = s->dma->channel[5];  // HDMA off: its flags are cleared too
  c5.terminated = true;
  c5.doTransfer = true;
  s->dma->channel[0].dmaActive = true;
  while (!(s->vPos == 0 && s->hPos > 16)) cpuStep(s);
  EXPECT_TRUE(s->dma->hdmaInitRequested);
  int h = s->hPos;
  cpuStep(s);
  EXPECT_LE(h, 24);
  const DmaChannel& c = s->dma->channel[0];
  EXPECT_FALSE(s->dma->hdmaInitRequested);
  EXPECT_EQ(c.repCount, 0x05);
  EXPECT_EQ(c.tableAdr, 0x0001);
  EXPECT_TRUE(c.doTransfer);
  EXPECT_FALSE(c.terminated);
  EXPECT_FALSE(c.dmaActive);
  EXPECT_FALSE(c5.terminated);
  EXPECT_FALSE(c5.doTransfer);
  EXPECT_EQ(s->ramAdr, 0x2000u);  // nothing moves before the end of line 0
}

TEST(Hdma, RepeatCounts) {
  struct Case {
    uint8_t count;
    std::vector<LineByte> want;  // d0, d1, ... are $D0 + i; the next block is $5A
  };
  const Case cases[] = {
      {0x83, {{0, 0xd0}, {1, 0xd1}, {2, 0xd2}, {3, 0x5a}}},
      {0x03, {{0, 0xd0}, {3, 0x5a}}},
      {0x81, {{0, 0xd0}, {1, 0x5a}}},
      {0x01, {{0, 0xd0}, {1, 0x5a}}},
      {0x80, {{0, 0xd0}, {128, 0x5a}}},
      {0x00, {}},  // an empty table: terminated at initialisation
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> t = {c.count};
    // a repeated block sends one byte per line, at least one
    int n = ((c.count & 0x80) && (c.count & 0x7f)) ? (c.count & 0x7f) : 1;
    for (int i = 0; i < n; i++) t.push_back((uint8_t)(0xd0 + i));
    t.insert(t.end(), {0x01, 0x5a, 0x00});
    Machine m(portHdma(t));
    std::vector<PortByte> got = recordPort(m.get(), untilLine(200));
    expectLines(got, c.want, "count " + std::to_string(c.count));
  }
}

TEST(Hdma, IndirectTableWithRepeat) {
  Machine m(portHdma({0x82, 0x00, 0x04, 0x02, 0x00, 0x05, 0x00, 0x5c, 0x7d}, 0x40, 0x0100));
  Snes* s = m.get();
  sramPut(s, 0x0400, {0xe0, 0xe1, 0xe2});
  sramPut(s, 0x0500, {0xf0, 0xf1});
  std::vector<PortByte> got = recordPort(s, untilLine(12));
  expectLines(got, {{0, 0xe0}, {1, 0xe1}, {2, 0xf0}}, "indirect");
  const DmaChannel& c = s->dma->channel[0];
  EXPECT_TRUE(c.terminated);
  // The closing entry of the only channel fetches a single address byte,
  // which becomes the high byte.
  EXPECT_EQ(c.size, 0x5c00);
  EXPECT_EQ(c.tableAdr, 0x0108);
}

TEST(Hdma, ClosingIndirectEntryReadsOneByteOnlyOnTheLastActiveChannel) {
  struct Case {
    const char* what;
    int other;  // a second channel, or -1
    std::vector<uint8_t> otherTable;
    uint16_t size, tableAdr;  // channel 2 after its table has ended
  };
  const Case cases[] = {
      {"alone", -1, {}, 0x5c00, 0x0305},
      {"below a running channel", 6, {0x7f, 0x11}, 0x7d5c, 0x0306},
      {"above a running channel", 1, {0x7f, 0x11}, 0x5c00, 0x0305},
      {"below a terminated channel", 6, {0x00}, 0x5c00, 0x0305},
  };
  for (const Case& c : cases) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    sramPut(s, 0x0300, {0x01, 0x00, 0x04, 0x00, 0x5c, 0x7d});
    sramPut(s, 0x0400, {0x42});
    setChannel(s, 2, 0x40, 0x40, 0x70, 0x0300, 0, 0x70);
    uint8_t mask = 0x04;
    if (c.other >= 0) {
      sramPut(s, 0x0600, c.otherTable);
      setChannel(s, c.other, 0x00, 0x41, 0x70, 0x0600, 0);
      mask |= (uint8_t)(1 << c.other);
    }
    snes_write(s, 0x00420c, mask);
    while (s->vPos < 2) cpuStep(s);
    const DmaChannel& ch = s->dma->channel[2];
    EXPECT_TRUE(ch.terminated) << c.what;
    EXPECT_EQ(ch.size, c.size) << c.what;
    EXPECT_EQ(ch.tableAdr, c.tableAdr) << c.what;
    EXPECT_EQ(s->apu->inPorts[0], 0x42) << c.what;
  }
}

TEST(Hdma, EveryPatternToTheSoundPorts) {
  // One line of b0-b3 to $2140: what each port holds afterwards.
  const int E = -1;
  struct Case {
    int length;
    std::array<int, 4> ports;
  };
  const Case cases[8] = {
      {1, {0, E, E, E}}, {2, {0, 1, E, E}}, {2, {1, E, E, E}}, {4, {1, 3, E, E}},
      {4, {0, 1, 2, 3}}, {4, {2, 3, E, E}}, {2, {1, E, E, E}}, {4, {1, 3, E, E}},
  };
  const uint8_t b[4] = {0x91, 0x92, 0x93, 0x94};
  for (int mode = 0; mode < 8; mode++) {
    const Case& c = cases[mode];
    Machine m(dmaMachine());
    Snes* s = m.get();
    std::vector<uint8_t> t = {0x01};
    for (int i = 0; i < c.length; i++) t.push_back(b[i]);
    t.push_back(0x00);
    t.push_back(0x6e);  // beyond the table
    sramPut(s, 0x0000, t);
    for (int p = 0; p < 4; p++) s->apu->inPorts[p] = 0xee;
    setChannel(s, 4, (uint8_t)mode, 0x40, 0x70, 0x0000, 0);
    snes_write(s, 0x00420c, 0x10);
    while (s->vPos < 3) cpuStep(s);
    for (int p = 0; p < 4; p++) {
      int want = c.ports[p] == E ? 0xee : b[c.ports[p]];
      EXPECT_EQ(s->apu->inPorts[p], want) << "mode " << mode << " port " << p;
    }
    EXPECT_EQ(s->dma->channel[4].tableAdr, 2 + c.length) << "mode " << mode;
    EXPECT_TRUE(s->dma->channel[4].terminated) << "mode " << mode;
  }
}

TEST(Hdma, FromTheBBusIntoTheTable) {
  Machine m(portHdma({0x82, 0x00, 0x00, 0x00}, 0x80));
  Snes* s = m.get();
  s->ram[0x2000] = 0x3e;
  s->ram[0x2001] = 0x4f;
  s->ram[0x2002] = 0x5d;
  recordPort(s, untilLine(4));
  // Direct B-to-A HDMA writes over the table bytes it would have sent.
  EXPECT_EQ(sramGet(s, 1), 0x3e);
  EXPECT_EQ(sramGet(s, 2), 0x4f);
  EXPECT_EQ(sramGet(s, 3), 0x00);
  EXPECT_EQ(s->ramAdr, 0x2002u);
  EXPECT_TRUE(s->dma->channel[0].terminated);
}

TEST(Hdma, EveryVisibleLineEveryFrame) {
  struct Case {
    bool overscan;
    int lines;
  };
  for (const Case& c : {Case{false, 225}, Case{true, 240}}) {
    std::vector<uint8_t> t = {0xff};
    for (int i = 0; i < 127; i++) t.push_back((uint8_t)(i + 1));
    t.push_back(0xff);
    for (int i = 0; i < 127; i++) t.push_back((uint8_t)(0x80 + i));
    t.push_back(0x00);
    Machine m(portHdma(t));
    Snes* s = m.get();
    s->ppu->overscan = c.overscan;
    std::vector<PortByte> f0 = recordPort(s, [](Snes* x) { return x->frames >= 1; });
    ASSERT_EQ((int)f0.size(), c.lines) << c.overscan;
    for (int i = 0; i < c.lines; i++) {
      EXPECT_EQ(f0[i].line, i);
      EXPECT_EQ(f0[i].val, t[1 + i + (i >= 127 ? 1 : 0)]) << i;
    }
    // The enable survives; the next frame starts the table again.
    std::vector<PortByte> f1 = recordPort(s, [](Snes* x) { return x->frames >= 2; });
    ASSERT_EQ(f1.size(), f0.size());
    for (size_t i = 0; i < f0.size(); i++) {
      EXPECT_EQ(f1[i].line, f0[i].line);
      EXPECT_EQ(f1[i].val, f0[i].val);
    }
  }
}

TEST(Hdma, RegisterWritesTakeEffectMidFrame) {
  Machine m(portHdma({0x86, 1, 2, 3, 4, 5, 6, 0x00}));
  Snes* s = m.get();
  std::vector<PortByte> a = recordPort(s, untilLine(3));
  expectLines(a, {{0, 1}, {1, 2}, {2, 3}}, "before");
  snes_write(s, 0x4301, 0x42);  // the rest goes to sound port 2
  recordPort(s, untilLine(5));
  EXPECT_EQ(s->apu->inPorts[2], 5);  // lines 3 and 4
  EXPECT_EQ(s->ramAdr, 0x2003u);
  EXPECT_EQ(s->dma->channel[0].tableAdr, 0x0006);
  snes_write(s, 0x00420c, 0x00);  // disabled: lines 5 on move nothing
  recordPort(s, untilLine(8));
  EXPECT_EQ(s->apu->inPorts[2], 5);
  EXPECT_EQ(s->dma->channel[0].tableAdr, 0x0006);
}

TEST(HdmaTiming, CostAgainstTheClock) {
  struct Chan {
    int ch;
    uint8_t ctrl;
    std::vector<uint8_t> table;
  };
  struct Case {
    const char* what;
    std::vector<Chan> chans;
    bool line;  // false: the initialisation at line 0; true: line 0's transfer
    uint64_t at;  // master cycle at which the servicing CPU cycle begins
    uint32_t access;  // that CPU cycle's address, or 0 for an idle cycle
    uint64_t cost;
  };
  // indirect data pointer $0400, direct data bytes $AA
  const std::vector<uint8_t> dirRepeat = {0x83, 0xaa, 0xaa, 0xaa, 0x00};
  const std::vector<uint8_t> dirEnds = {0x01, 0xaa, 0xaa, 0xaa, 0xaa, 0x01, 0xaa, 0x00};
  const std::vector<uint8_t> indRepeat = {0x83, 0x00, 0x04, 0x00};
  const std::vector<uint8_t> indNext = {0x01, 0x00, 0x04, 0x01, 0x00, 0x04, 0x00};
  const std::vector<uint8_t> indClose = {0x01, 0x00, 0x04, 0x00, 0x00, 0x04};
  const std::vector<uint8_t> empty = {0x00};
  const Case cases[] = {
      // initialisation: align to 8 from 18 (6), 8, 8 per channel, 16 more
      // for an indirect one, then back onto the CPU cycle grid
      {"init, one direct", {{0, 0x00, dirRepeat}}, false, 18, 0x008000, 24},
      {"init, one indirect", {{0, 0x40, indRepeat}}, false, 18, 0x008000, 40},
      {"init, one indirect, idle", {{0, 0x40, indRepeat}}, false, 18, 0, 42},
      {"init, one indirect, 12-cycle access", {{0, 0x40, indRepeat}}, false, 18, 0x004000, 48},
      {"init, direct and indirect", {{1, 0x00, dirRepeat}, {6, 0x40, indRepeat}}, false, 18, 0x008000, 48},
      {"init, empty table", {{0, 0x00, empty}}, false, 18, 0x008000, 24},
      // an indirect channel reads its data address even for a count of 0
      {"init, indirect empty table", {{0, 0x40, {0x00, 0x34, 0x12}}}, false, 18, 0x008000, 40},
      {"init, no channel", {}, false, 18, 0x008000, 0},
      // the line: align from 1106 (6), 8, 8 per byte, 8 per unterminated
      // channel, 16 more when an indirect block ends (8 for a closing entry
      // on the last channel)
      {"line, direct byte, block goes on", {{0, 0x00, dirRepeat}}, true, 1106, 0x008000, 32},
      {"line, direct byte, idle", {{0, 0x00, dirRepeat}}, true, 1106, 0, 36},
      {"line, direct 4 bytes", {{0, 0x04, dirEnds}}, true, 1106, 0x008000, 56},
      {"line, direct block ends", {{0, 0x00, dirEnds}}, true, 1106, 0x008000, 32},
      {"line, indirect block goes on", {{0, 0x40, indRepeat}}, true, 1106, 0x008000, 32},
      {"line, indirect block ends", {{0, 0x40, indNext}}, true, 1106, 0x008000, 48},
      {"line, indirect closing entry", {{0, 0x40, indClose}}, true, 1106, 0x008000, 40},
      {"line, terminated", {{0, 0x00, empty}}, true, 1106, 0x008000, 16},
      {"line, two channels", {{0, 0x01, dirRepeat}, {3, 0x40, indNext}}, true, 1106, 0x008000, 72},
      {"line, no channel", {}, true, 1106, 0x008000, 0},
  };
  for (const Case& c : cases) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    sramPut(s, 0x0400, {0x55, 0x55, 0x55, 0x55});
    uint8_t mask = 0;
    for (const Chan& ch : c.chans) {
      uint16_t table = (uint16_t)(0x0100 * (ch.ch + 1));
      sramPut(s, table, ch.table);
      setChannel(s, ch.ch, ch.ctrl, 0x40, 0x70, table, 0, 0x70);
      mask |= (uint8_t)(1 << ch.ch);
    }
    snes_write(s, 0x00420c, mask);
    if (c.line) {
      snes_runCycles(s, 18);
      cpuStep(s);  // the initialisation
      ASSERT_FALSE(s->dma->hdmaInitRequested);
    }
    while (s->hPos < c.at) snes_runCycles(s, 2);
    ASSERT_EQ(s->vPos, 0) << c.what;
    ASSERT_EQ(s->hPos, c.at) << c.what;
    ASSERT_EQ(s->cycles, c.at) << c.what;  // line 0: clock and beam agree
    ASSERT_TRUE(c.line ? s->dma->hdmaRunRequested : s->dma->hdmaInitRequested) << c.what;
    int t = c.access ? snes_getAccessTime(s, c.access) : 6;
    if (c.access) snes_cpuRead(s, c.access);
    else snes_cpuIdle(s, false);
    EXPECT_EQ(s->cycles - c.at - t, c.cost) << c.what;
    EXPECT_FALSE(s->dma->hdmaInitRequested || s->dma->hdmaRunRequested) << c.what;
  }
}

TEST(HdmaTiming, HdmaCutsIntoAGeneralDmaOnTheSameChannel) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  std::vector<uint8_t> src(0x800);
  for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(0x10 + (i % 0x60));
  src[0] = 0x01;  // the same bytes are the HDMA table: one line of $AA
  src[1] = 0xaa;
  src[2] = 0x00;
  sramPut(s, 0x0000, src);
  setWramPort(s, 0x4000);
  setChannel(s, 2, 0x00, 0x80, 0x70, 0x0000, 2000);
  snes_write(s, 0x00420c, 0x04);
  while (!(s->vPos == 0 && s->hPos >= 600)) cpuStep(s);
  ASSERT_EQ(s->ramAdr, 0x4000u);
  runDma(s, 0x04);
  // The HDMA line at 1104 clears the channel's DMA: the byte under way
  // still moves, the rest stays counted in the size register.
  const DmaChannel& c = s->dma->channel[2];
  EXPECT_EQ(s->vPos, 0);
  EXPECT_GT(s->hPos, 1104);
  EXPECT_LT(s->hPos, 1104 + 64);
  EXPECT_FALSE(c.dmaActive);
  EXPECT_EQ(s->dma->dmaState, 0);
  int moved = (int)(s->ramAdr - 0x4000);
  ASSERT_GE(moved, 3);
  EXPECT_LT(moved, 100);
  EXPECT_EQ(s->ram[0x4000 + moved - 2], 0xaa);
  for (int i = 0; i < moved - 2; i++) EXPECT_EQ(s->ram[0x4000 + i], src[i]) << i;
  EXPECT_EQ(s->ram[0x4000 + moved - 1], src[moved - 2]);
  EXPECT_EQ(c.size + (moved - 1), 2000);
  EXPECT_EQ(c.aAdr, moved - 1);
}

// A channel whose HDMA table has ended still clears its DMA at each HDMA
// line: the block stops there, the rest stays counted.
TEST(HdmaTiming, AnEndedTableStillCutsIntoAGeneralDmaOnTheSameChannel) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  std::vector<uint8_t> src(0x800, 0x33);
  src[0] = 0x00;  // the HDMA table ends at once
  sramPut(s, 0x0000, src);
  setWramPort(s, 0x4000);
  setChannel(s, 2, 0x00, 0x80, 0x70, 0x0000, 2000);
  snes_write(s, 0x00420c, 0x04);
  while (!(s->vPos == 0 && s->hPos >= 600)) cpuStep(s);
  ASSERT_TRUE(s->dma->channel[2].terminated);
  runDma(s, 0x04);
  const DmaChannel& c = s->dma->channel[2];
  EXPECT_EQ(s->vPos, 0);
  EXPECT_FALSE(c.dmaActive);
  const int moved = (int)(s->ramAdr - 0x4000);
  EXPECT_GE(moved, 3);
  EXPECT_LT(moved, 100);
  EXPECT_EQ(c.size + moved, 2000);
}

TEST(HdmaState, MidFrameStateRestoresTheSameRun) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  // channel 1: direct repeat to the WRAM port; channel 3: indirect pairs to
  // sound ports 0/1 from a table that ends mid-frame
  std::vector<uint8_t> t1 = {0xff};
  for (int i = 0; i < 127; i++) t1.push_back((uint8_t)(i * 3));
  t1.insert(t1.end(), {0x90, 0x01, 0x00});
  sramPut(s, 0x0000, t1);
  sramPut(s, 0x0400, {0x84, 0x00, 0x05, 0x0a, 0x20, 0x05, 0x00});
  std::vector<uint8_t> data(0x40);
  for (int i = 0; i < 0x40; i++) data[i] = (uint8_t)(0xa0 + i);
  sramPut(s, 0x0500, data);
  setWramPort(s, 0x3000);
  setChannel(s, 1, 0x00, 0x80, 0x70, 0x0000, 0);
  setChannel(s, 3, 0x41, 0x40, 0x70, 0x0400, 0, 0x70);
  snes_write(s, 0x00420c, 0x0a);
  recordPort(s, untilLine(100));
  const int n = snes_saveState(s, nullptr);
  std::vector<uint8_t> state(n);
  snes_saveState(s, state.data());

  auto runOn = [](Snes* x) {
    std::vector<uint8_t> ports;
    std::vector<PortByte> bytes;
    while (x->frames < 2) {
      std::vector<PortByte> b = recordPort(x, [](Snes* y) { return y->hPos >= 1200; });
      bytes.insert(bytes.end(), b.begin(), b.end());
      ports.push_back(x->apu->inPorts[0]);
      ports.push_back(x->apu->inPorts[1]);
      while (x->hPos >= 1200) cpuStep(x);
    }
    return std::make_pair(bytes, ports);
  };
  auto first = runOn(s);
  std::vector<uint8_t> end1(n);
  snes_saveState(s, end1.data());

  ASSERT_TRUE(snes_loadState(s, state.data(), n));
  auto second = runOn(s);
  std::vector<uint8_t> end2(n);
  snes_saveState(s, end2.data());

  const std::vector<PortByte>& b1 = first.first;
  const std::vector<PortByte>& b2 = second.first;
  ASSERT_GT(b1.size(), 150u);  // the rest of frame 0 and all of frame 1
  ASSERT_EQ(b1.size(), b2.size());
  for (size_t i = 0; i < b1.size(); i++) {
    EXPECT_EQ(b1[i].line, b2[i].line) << i;
    EXPECT_EQ(b1[i].h, b2[i].h) << i;
    EXPECT_EQ(b1[i].val, b2[i].val) << i;
  }
  EXPECT_EQ(first.second, second.second);
  EXPECT_TRUE(end1 == end2);
  // the indirect channel really ran: its data reached the sound ports
  bool sawData = false;
  for (uint8_t p : first.second) sawData |= (p >= 0xa0 && p < 0xe0);
  EXPECT_TRUE(sawData);
}

}  // namespace
