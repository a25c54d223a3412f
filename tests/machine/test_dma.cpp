// General DMA: registers, every transfer pattern in both directions, address
// stepping, the byte count, suppressed sides, the start delay, the cycle
// costs against the master clock, and the controller's part of a state.
#include <algorithm>
#include <array>
#include <memory>

#include "ppu.h"
#include "state_bytes.h"
#include "test_dma_common.h"

namespace {

using Machine = std::unique_ptr<Snes, DmaFree>;

// B-address offsets of the k-th byte for patterns 0-7.
const uint8_t kOffsets[8][4] = {
    {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
};

// The WRAM data port as seen from the B bus: $80 data, $81-$83 address.
struct PortModel {
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x20000, 0);
  uint32_t adr = 0;
  void write(uint8_t b, uint8_t v) {
    switch (b) {
      case 0x80:
        ram[adr] = v;
        adr = (adr + 1) & 0x1ffff;
        break;
      case 0x81: adr = (adr & 0x1ff00) | v; break;
      case 0x82: adr = (adr & 0x100ff) | (uint32_t)(v << 8); break;
      case 0x83: adr = (adr & 0x0ffff) | (uint32_t)((v & 1) << 16); break;
    }
  }
};

TEST(DmaRegisters, ResetValuesAndReadBack) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  // After reset every channel reads $FF in all of its registers.
  for (int ch = 0; ch < 8; ch++) {
    for (int r : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15})
      EXPECT_EQ(snes_read(s, 0x4300 + 0x10 * ch + r), 0xff) << ch << " " << r;
  }
  // Each register keeps what was written; $43xB and $43xF are one byte.
  struct Case {
    int reg;
    uint8_t val;
  };
  const Case cases[] = {{1, 0x18}, {2, 0x34}, {3, 0x12}, {4, 0x7e},  {5, 0xcd}, {6, 0xab},
                        {7, 0x55}, {8, 0x9a}, {9, 0x78}, {10, 0x83}, {11, 0x5a}};
  for (const Case& c : cases) {
    snes_write(s, 0x4350 + c.reg, c.val);
    EXPECT_EQ(snes_read(s, 0x4350 + c.reg), c.val) << c.reg;
  }
  EXPECT_EQ(s->dma->channel[5].aAdr, 0x1234);
  EXPECT_EQ(s->dma->channel[5].size, 0xabcd);
  EXPECT_EQ(s->dma->channel[5].tableAdr, 0x789a);
  EXPECT_EQ(snes_read(s, 0x435f), 0x5a);
  snes_write(s, 0x435f, 0xa5);
  EXPECT_EQ(snes_read(s, 0x435b), 0xa5);
  // Every control value comes back whole, split into its fields.
  for (int v = 0; v < 256; v++) {
    snes_write(s, 0x4320, (uint8_t)v);
    const DmaChannel& c = s->dma->channel[2];
    ASSERT_EQ(c.mode, v & 7);
    ASSERT_EQ(c.fixed, (v & 0x08) != 0);
    ASSERT_EQ(c.decrement, (v & 0x10) != 0);
    ASSERT_EQ(c.unusedBit, (v & 0x20) != 0);
    ASSERT_EQ(c.indirect, (v & 0x40) != 0);
    ASSERT_EQ(c.fromB, (v & 0x80) != 0);
    ASSERT_EQ(snes_read(s, 0x4320), v);
  }
  // $43xC-$43xE are not connected: they read as the last bus value and
  // ignore writes.
  for (int r = 12; r <= 14; r++) {
    snes_write(s, 0x4340 + r, 0x11);
    snes_write(s, 0x0010, 0x3c);  // puts $3C on the bus
    EXPECT_EQ(snes_read(s, 0x4340 + r), 0x3c) << r;
  }
  EXPECT_EQ(snes_read(s, 0x434b), 0xff);
}

TEST(DmaTransfer, EveryPatternToTheWramPort) {
  for (int mode = 0; mode < 8; mode++) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    setWramPort(s, 0x1000);
    const int n = 12;
    setChannel(s, 0, (uint8_t)mode, 0x80, 0x00, 0x8100, n);
    runDma(s, 0x01);
    PortModel model;
    model.adr = 0x1000;
    for (int k = 0; k < n; k++) model.write((uint8_t)(0x80 + kOffsets[mode][k & 3]), romByte(0x100 + k));
    EXPECT_EQ(s->ramAdr, model.adr) << "mode " << mode;
    EXPECT_TRUE(std::equal(model.ram.begin(), model.ram.end(), s->ram)) << "mode " << mode;
    EXPECT_EQ(s->dma->channel[0].size, 0);
    EXPECT_EQ(s->dma->channel[0].aAdr, 0x8100 + n);
    EXPECT_FALSE(s->dma->channel[0].dmaActive);
    EXPECT_EQ(s->dma->dmaState, 0);
  }
}

TEST(DmaTransfer, EveryPatternToTheSoundPorts) {
  // Eight bytes b0-b7 to $2140: the last byte each port received.
  const int E = -1;  // port untouched
  const std::array<int, 4> expect[8] = {
      {7, E, E, E}, {6, 7, E, E}, {7, E, E, E}, {5, 7, E, E}, {4, 5, 6, 7}, {6, 7, E, E}, {7, E, E, E}, {5, 7, E, E},
  };
  for (int mode = 0; mode < 8; mode++) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    for (int p = 0; p < 4; p++) s->apu->inPorts[p] = 0xee;
    setChannel(s, 3, (uint8_t)mode, 0x40, 0x80, 0x8200, 8);
    runDma(s, 0x08);
    for (int p = 0; p < 4; p++) {
      int want = expect[mode][p] == E ? 0xee : romByte(0x200 + expect[mode][p]);
      EXPECT_EQ(s->apu->inPorts[p], want) << "mode " << mode << " port " << p;
    }
  }
}

TEST(DmaTransfer, EveryPatternFromTheWramPort) {
  for (int mode = 0; mode < 8; mode++) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    for (int i = 0; i < 64; i++) s->ram[0x3000 + i] = (uint8_t)(0xc0 + i);
    setWramPort(s, 0x3000);
    const int n = 12;
    setChannel(s, 1, (uint8_t)(0x80 | mode), 0x80, 0x70, 0x0200, n);
    runDma(s, 0x02);
    // $2180 gives the next WRAM byte; $2181-$2183 read as the bus, which
    // holds the byte moved before (the CPU's ROM read $78 at first).
    uint32_t adr = 0x3000;
    uint8_t bus = 0x78;
    for (int k = 0; k < n; k++) {
      uint8_t v = kOffsets[mode][k & 3] == 0 ? s->ram[adr++] : bus;
      EXPECT_EQ(sramGet(s, (uint16_t)(0x200 + k)), v) << "mode " << mode << " byte " << k;
      bus = v;
    }
    EXPECT_EQ(s->ramAdr, adr) << "mode " << mode;
    EXPECT_EQ(sramGet(s, 0x200 + n), 0) << "mode " << mode;
  }
}

TEST(DmaTransfer, AddressStepping) {
  struct Case {
    uint8_t ctrl;
    uint16_t endAdr;
    int step;
  };
  const Case cases[] = {
      {0x00, 0x8108, +1},  // increment
      {0x10, 0x80f8, -1},  // decrement
      {0x08, 0x8100, 0},  // fixed
      {0x18, 0x8100, 0},  // fixed wins over decrement
  };
  for (const Case& c : cases) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    setWramPort(s, 0x0400);
    setChannel(s, 0, c.ctrl, 0x80, 0x00, 0x8100, 8);
    runDma(s, 0x01);
    for (int k = 0; k < 8; k++) EXPECT_EQ(s->ram[0x400 + k], romByte(0x100 + c.step * k)) << int(c.ctrl) << " " << k;
    EXPECT_EQ(s->dma->channel[0].aAdr, c.endAdr) << int(c.ctrl);
    EXPECT_EQ(s->ramAdr, 0x408u);
  }
}

TEST(DmaTransfer, AddressWrapsInsideTheBank) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  s->ram[0xfffe] = 0x11;
  s->ram[0xffff] = 0x22;
  s->ram[0x0000] = 0x33;
  s->ram[0x0001] = 0x44;
  s->ram[0x10000] = 0x99;  // the next bank's first byte, not reached
  setChannel(s, 0, 0x04, 0x40, 0x7e, 0xfffe, 4);
  runDma(s, 0x01);
  EXPECT_EQ(s->apu->inPorts[0], 0x11);
  EXPECT_EQ(s->apu->inPorts[1], 0x22);
  EXPECT_EQ(s->apu->inPorts[2], 0x33);
  EXPECT_EQ(s->apu->inPorts[3], 0x44);
  EXPECT_EQ(s->dma->channel[0].aAdr, 0x0002);
  EXPECT_EQ(s->dma->channel[0].aBank, 0x7e);
}

TEST(DmaTransfer, SizeZeroMovesAWholeBank) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  for (int i = 0; i < 0x2000; i++) snes_write(s, sramBase + i, (uint8_t)(i ^ (i >> 8)));
  setWramPort(s, 0x00000);
  setChannel(s, 0, 0x00, 0x80, 0x70, 0x0000, 0);
  uint64_t c0 = s->cycles;
  runDma(s, 0x01);
  // 65,536 bytes: the port lands exactly on the upper 64 KiB.
  EXPECT_EQ(s->ramAdr, 0x10000u);
  EXPECT_EQ(s->ram[0x10000], 0);
  for (int i : {0, 1, 0x1fff, 0x2000, 0x7fff}) EXPECT_EQ(s->ram[i], (uint8_t)((i & 0x1fff) ^ ((i & 0x1fff) >> 8))) << i;
  EXPECT_EQ(s->ram[0x8000], romByte(0));  // bank $70 upper half is ROM
  EXPECT_EQ(s->ram[0xbfff], romByte(0x3fff));
  EXPECT_EQ(s->dma->channel[0].size, 0);
  EXPECT_EQ(s->dma->channel[0].aAdr, 0x0000);
  EXPECT_GT(s->cycles - c0, 65536u * 8);
}

TEST(DmaTransfer, SuppressedSides) {
  struct Case {
    const char* what;
    uint8_t ctrl, bAdr, bank;
    uint16_t aAdr;
  };
  const Case cases[] = {
      {"WRAM to its own port", 0x00, 0x80, 0x7e, 0x0100},
      {"low WRAM mirror to its own port", 0x00, 0x80, 0x00, 0x0100},
      {"port to WRAM", 0x80, 0x80, 0x7f, 0x0100},
      {"port to the low WRAM mirror", 0x80, 0x80, 0x80, 0x1f00},
      {"B bus through the A bus", 0x00, 0x80, 0x00, 0x2140},
      {"DMA registers as the source", 0x00, 0x80, 0x80, 0x4312},
      {"port to the DMA registers", 0x80, 0x80, 0x00, 0x4312},
      {"port to $420B", 0x88, 0x80, 0x00, 0x420b},
      {"port to $420C", 0x88, 0x80, 0x00, 0x420c},
  };
  for (const Case& c : cases) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    for (int i = 0; i < 0x20000; i++) s->ram[i] = (uint8_t)(i * 13 + 1);
    std::vector<uint8_t> before(s->ram, s->ram + 0x20000);
    setWramPort(s, 0x5000);
    setChannel(s, 0, c.ctrl, c.bAdr, c.bank, c.aAdr, 4);
    setChannel(s, 1, 0x01, 0x02, 0x03, 0x0405, 0x0607, 0x08);
    // start, one CPU cycle, then the service alone (no CPU read after it)
    snes_cpuWrite(s, 0x00420b, 0x01);
    cpuStep(s);
    dma_handleDma(s->dma, 8);
    uint32_t a = ((uint32_t)c.bank << 16) | c.aAdr;
    uint32_t wram = (c.bank == 0x7e || c.bank == 0x7f) ? (a & 0x1ffff) : c.aAdr;
    const bool toWram = (c.ctrl & 0x80) && c.aAdr < 0x2000;
    const bool fromWram = !(c.ctrl & 0x80) && c.aAdr < 0x2000;
    if (fromWram) {
      // Read, but nothing reaches the port: port and WRAM are unchanged,
      // and the bus holds the last byte read.
      EXPECT_EQ(s->ramAdr, 0x5000u) << c.what;
      EXPECT_TRUE(std::equal(before.begin(), before.end(), s->ram)) << c.what;
      EXPECT_EQ(s->openBus, before[wram + 3]) << c.what;
    } else if (toWram) {
      // The port is not read: it stays where it was, and WRAM receives the
      // bus value, the CPU's last read ($78).
      EXPECT_EQ(s->ramAdr, 0x5000u) << c.what;
      for (int k = 0; k < 4; k++) EXPECT_EQ(s->ram[wram + k], 0x78) << c.what;
      EXPECT_EQ(s->ram[wram + 4], before[wram + 4]) << c.what;
    } else if (c.ctrl & 0x80) {
      // The port is read (it moves) but the register side takes nothing.
      EXPECT_EQ(s->ramAdr, 0x5004u) << c.what;
      EXPECT_EQ(snes_read(s, 0x4312), 0x05) << c.what;
      EXPECT_EQ(snes_read(s, 0x4310), 0x01) << c.what;
      EXPECT_EQ(s->dma->dmaState, 0) << c.what;
      for (int ch = 0; ch < 8; ch++) {
        EXPECT_FALSE(s->dma->channel[ch].hdmaActive) << c.what << " " << ch;
        EXPECT_FALSE(s->dma->channel[ch].dmaActive) << c.what << " " << ch;
      }
    } else {
      // Not read from the A bus: the port receives the bus value ($78).
      EXPECT_EQ(s->ramAdr, 0x5004u) << c.what;
      for (int k = 0; k < 4; k++) EXPECT_EQ(s->ram[0x5000 + k], 0x78) << c.what;
    }
  }
}

// The fast bus (a plain memory page read straight, a PPU register written
// straight) against the general one: the same transfers from every kind of
// A-bus place (work RAM and its mirror, ROM, battery RAM, the registers,
// the places the A bus cannot reach, runs that cross into and out of them)
// to every kind of B-bus place (PPU memories and registers, the sound
// ports, the WRAM data port, nothing), and back, leave the same machine.
TEST(DmaTransfer, FastBusMovesEveryByteAsTheGeneralBus) {
  struct Case {
    const char* what;
    uint8_t ctrl, bAdr, bank;
    uint16_t aAdr, size;
  };
  const Case cases[] = {
      {"WRAM to OAM", 0x00, 0x04, 0x7e, 0x1000, 544},
      {"ROM to VRAM, pattern 1", 0x01, 0x18, 0x00, 0x8000, 0x800},
      {"battery RAM to CGRAM", 0x00, 0x22, 0x70, 0x0000, 512},
      {"low WRAM mirror, on into the registers, to OAM", 0x00, 0x04, 0x80, 0x1ff0, 0x130},
      {"down from the B bus into low WRAM, to VRAM", 0x11, 0x18, 0x00, 0x2108, 32},
      {"the DMA registers and on, to OAM", 0x00, 0x04, 0x00, 0x42f8, 0x100},
      {"fixed $420B to OAM", 0x08, 0x04, 0x80, 0x420b, 8},
      {"system registers ($4016, $4200 up) to OAM", 0x00, 0x04, 0x00, 0x4010, 0x220},
      {"pattern 4 across the PPU's last register into the sound ports", 0x04, 0x3e, 0x00, 0x8100, 64},
      {"ROM to the sound ports", 0x03, 0x40, 0x00, 0x8000, 64},
      {"ROM to the WRAM data port", 0x00, 0x80, 0x00, 0x8000, 0x400},
      {"WRAM to its own port", 0x00, 0x80, 0x7f, 0x0100, 16},
      {"low WRAM mirror to its own port", 0x00, 0x80, 0x00, 0x1ff8, 16},
      {"ROM to the WRAM port's address", 0x02, 0x81, 0x00, 0x8000, 16},
      {"ROM to nothing ($21FF)", 0x00, 0xff, 0x00, 0x8000, 16},
      {"bank $C0 to OAM", 0x00, 0x04, 0xc0, 0x0000, 64},
      {"OAM into WRAM", 0x80, 0x38, 0x7e, 0x2000, 544},
      {"the WRAM port into battery RAM", 0x80, 0x80, 0x70, 0x0100, 64},
      {"bank $80's low WRAM mirror to its own port", 0x00, 0x80, 0x80, 0x1ff8, 16},
      {"the sound ports and the WRAM port on the A bus, to OAM", 0x00, 0x04, 0x00, 0x2138, 0x60},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> states[2];
    for (int form = 0; form < 2; form++) {
      Machine m(dmaMachine());
      Snes* s = m.get();
      snes_useReference(s, form == 1 ? snes_referenceBus : 0);
      for (int i = 0; i < 0x20000; i++) s->ram[i] = (uint8_t)(i * 13 + 1);
      for (int i = 0; i < 0x2000; i++) snes_write(s, sramBase + (uint32_t)i, (uint8_t)(i * 7 + 5));
      setWramPort(s, 0x1e000);
      snes_write(s, 0x2115, 0x80);
      setChannel(s, 0, c.ctrl, c.bAdr, c.bank, c.aAdr, c.size);
      runDma(s, 0x01);
      EXPECT_FALSE(s->dma->channel[0].dmaActive) << c.what;
      states[form].resize((size_t)snes_stateSize(s));
      snes_saveState(s, states[form].data());
    }
    EXPECT_TRUE(states[0] == states[1]) << c.what;
  }
}

// With the bus switch set a DMA byte comes through the general decode, not
// the page tables: a page table that says other memory than the decode is
// read only with the switch clear.
TEST(DmaTransfer, TheBusSwitchReadsThroughTheGeneralDecode) {
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "the bus switch is set" : "every switch is clear");
    Machine m(dmaMachine());
    Snes* s = m.get();
    snes_useReference(s, set ? snes_referenceBus : 0);
    static uint8_t elsewhere[0x2000];
    for (int i = 0; i < 16; i++) {
      s->ram[0x1000 + i] = (uint8_t)(0x50 + i);
      elsewhere[0x1000 + i] = (uint8_t)(0xa0 + i);
    }
    s->readMap[(0x7e1000 >> 13) & 0x7ff] = elsewhere;
    snes_write(s, 0x2102, 0);
    snes_write(s, 0x2103, 0);
    setChannel(s, 0, 0x00, 0x04, 0x7e, 0x1000, 16);
    runDma(s, 0x01);
    for (int i = 0; i < 8; i++) {
      const int lo = (set ? 0x50 : 0xa0) + 2 * i;
      EXPECT_EQ(s->ppu->oam[i], (uint16_t)((lo + 1) << 8 | lo)) << "OAM word " << i;
    }
  }
}

TEST(DmaStart, RunsBeforeTheSecondCpuCycleAndCanBeCancelled) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  setWramPort(s, 0x0100);
  setChannel(s, 0, 0x00, 0x80, 0x00, 0x8100, 4);
  snes_cpuWrite(s, 0x00420b, 0x01);
  EXPECT_EQ(s->dma->dmaState, 1);
  uint64_t c0 = s->cycles;
  cpuStep(s);  // runs normally
  EXPECT_EQ(s->cycles - c0, 8u);
  EXPECT_EQ(s->ramAdr, 0x100u);
  EXPECT_EQ(s->dma->dmaState, 2);
  cpuStep(s);  // the block moves before this one
  EXPECT_EQ(s->ramAdr, 0x104u);
  EXPECT_EQ(s->dma->dmaState, 0);

  // A write of 0 in the cycle between cancels the transfer.
  setChannel(s, 0, 0x00, 0x80, 0x00, 0x8100, 4);
  snes_cpuWrite(s, 0x00420b, 0x01);
  snes_cpuWrite(s, 0x00420b, 0x00);
  c0 = s->cycles;
  for (int i = 0; i < 4; i++) cpuStep(s);
  EXPECT_EQ(s->cycles - c0, 32u);
  EXPECT_EQ(s->ramAdr, 0x104u);
  EXPECT_FALSE(s->dma->channel[0].dmaActive);
  EXPECT_EQ(s->dma->channel[0].size, 4);
}

TEST(DmaTiming, CostAgainstTheClock) {
  struct Chan {
    int ch;
    uint8_t mode;
    uint16_t size;
  };
  struct Case {
    const char* what;
    std::vector<Chan> chans;
    uint64_t at;  // master cycle at which the servicing CPU cycle begins
    uint32_t access;  // that CPU cycle's address, or 0 for an idle cycle
    uint64_t cost;  // master cycles the service takes before the CPU cycle
  };
  const Case cases[] = {
      // 8 align + 8 start + 8 channel + 64 bytes + 8 align
      {"8 bytes, aligned, 8-cycle access", {{0, 1, 8}}, 32, 0x008000, 96},
      {"8 bytes, aligned, 6-cycle idle", {{0, 1, 8}}, 32, 0, 90},
      {"8 bytes, aligned, 12-cycle access", {{0, 1, 8}}, 32, 0x004000, 96},
      {"8 bytes, clock at 2 mod 8", {{0, 1, 8}}, 34, 0x008000, 88},
      {"8 bytes, clock at 6 mod 8", {{0, 1, 8}}, 38, 0x008000, 88},
      {"two channels", {{0, 0, 3}, {2, 4, 5}}, 32, 0x008000, 104},
      {"one byte, 8-cycle access", {{5, 0, 1}}, 32, 0x008000, 40},
      {"one byte, 6-cycle idle", {{5, 0, 1}}, 32, 0, 36},
      {"two bytes, clock at 4 mod 8, idle", {{0, 0, 2}}, 36, 0, 42},
      {"no channel", {}, 32, 0x008000, 0},
      // the start unit 528-536 crosses the refresh pause
      {"across the refresh, 8-cycle access", {{0, 0, 8}}, 520, 0x008000, 136},
      {"across the refresh, idle", {{0, 0, 8}}, 520, 0, 132},
      // the alignment itself crosses it
      {"alignment across the refresh", {{0, 0, 1}}, 534, 0x008000, 72},
  };
  for (const Case& c : cases) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    uint8_t mask = 0;
    for (const Chan& ch : c.chans) {
      setChannel(s, ch.ch, ch.mode, 0x40, 0x00, 0x8000, ch.size);
      mask |= (uint8_t)(1 << ch.ch);
    }
    snes_cpuWrite(s, 0x00420b, mask);
    cpuStep(s);
    ASSERT_LE(s->cycles, c.at);
    snes_runCycles(s, (int)(c.at - s->cycles));
    ASSERT_EQ(s->cycles, c.at) << c.what;
    int t = c.access ? snes_getAccessTime(s, c.access) : 6;
    if (c.access) snes_cpuRead(s, c.access);
    else snes_cpuIdle(s, false);
    EXPECT_EQ(s->cycles - c.at - t, c.cost) << c.what;
    for (const Chan& ch : c.chans) EXPECT_EQ(s->dma->channel[ch.ch].size, 0) << c.what;
  }
}

TEST(DmaState, LayoutIs171Bytes) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  Dma* d = s->dma;
  d->hdmaInitRequested = false;
  d->hdmaRunRequested = true;
  d->dmaState = 2;
  DmaChannel& c = d->channel[3];
  c = DmaChannel{};
  c.bAdr = 0x18;
  c.aAdr = 0x1234;
  c.aBank = 0x7e;
  c.size = 0xabcd;
  c.indBank = 0x56;
  c.tableAdr = 0x9876;
  c.repCount = 0x83;
  c.unusedByte = 0x42;
  c.hdmaActive = true;
  c.mode = 5;
  c.indirect = true;
  c.terminated = true;
  const std::vector<uint8_t> st = sb_save([&](StateHandler* sh) { dma_handleState(d, sh); });
  ASSERT_EQ(st.size(), 171u);
  const uint8_t* b = st.data();
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 2);
  const uint8_t* ch = b + 3 + 21 * 3;
  const uint8_t expect[21] = {0,    1,    0,    0, 1,    0,    0,    0,    1,    0x18, 0x7e,
                              0x56, 0x83, 0x42, 5, 0x34, 0x12, 0xcd, 0xab, 0x76, 0x98};
  for (int i = 0; i < 21; i++) EXPECT_EQ(ch[i], expect[i]) << i;
}

TEST(DmaState, RoundTripAndMaskingOnLoad) {
  Machine m(dmaMachine());
  Snes* s = m.get();
  Dma* d = s->dma;
  // A state string with a byte pattern in every field.
  uint8_t raw[171];
  for (int i = 0; i < 171; i++) raw[i] = (uint8_t)(i * 37 + 11);
  // fields that are indices: out of range in the string
  raw[2] = 0x47;  // dmaState
  for (int ch = 0; ch < 8; ch++) raw[3 + 21 * ch + 14] = (uint8_t)(0xf8 | ch);  // mode
  EXPECT_EQ(sb_load(raw, 171, [&](StateHandler* sh) { dma_handleState(d, sh); }), 171);
  EXPECT_EQ(d->dmaState, 0);
  for (int ch = 0; ch < 8; ch++) EXPECT_EQ(d->channel[ch].mode, ch) << ch;
  EXPECT_EQ(d->channel[0].bAdr, raw[3 + 9]);
  EXPECT_EQ(d->channel[7].tableAdr, raw[3 + 21 * 7 + 19] | (raw[3 + 21 * 7 + 20] << 8));

  // Saving again gives the string back except for the masked fields.
  const std::vector<uint8_t> again = sb_save([&](StateHandler* sh) { dma_handleState(d, sh); });
  ASSERT_EQ(again.size(), 171u);
  for (int i = 0; i < 171; i++) {
    int field = (i - 3) % 21;
    uint8_t want = raw[i];
    if (i < 2) want = raw[i] != 0;
    else if (i == 2) want = 0;
    else if (i >= 3 && field < 9) want = raw[i] != 0;
    else if (i >= 3 && field == 14) want = raw[i] & 7;
    EXPECT_EQ(again[i], want) << i;
  }

  // Whatever was loaded, the controller keeps running in bounded time.
  uint32_t f = s->frames;
  while (s->frames == f) cpuStep(s);
  cpuStep(s);
  EXPECT_EQ(s->frames, f + 1);
}

TEST(DmaState, AnyLoadedStringRunsInBoundedTime) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (uint8_t)(seed >> 16);
  };
  for (int round = 0; round < 12; round++) {
    Machine m(dmaMachine());
    Snes* s = m.get();
    uint8_t raw[171];
    for (uint8_t& b : raw) b = next();
    if (round == 0) {
      // every channel in a full-bank DMA about to run
      raw[2] = 2;
      for (int ch = 0; ch < 8; ch++) {
        raw[3 + 21 * ch] = 1;
        raw[3 + 21 * ch + 1] = 0;
        raw[3 + 21 * ch + 17] = raw[3 + 21 * ch + 18] = 0;
      }
    }
    sb_load(raw, 171, [&](StateHandler* sh) { dma_handleState(s->dma, sh); });
    for (int ch = 0; ch < 8; ch++) ASSERT_LT(s->dma->channel[ch].mode, 8);
    ASSERT_LE(s->dma->dmaState, 2);
    uint32_t f = s->frames;
    uint64_t steps = 0;
    while (s->frames < f + 2 && steps < 2000000) {
      cpuStep(s);
      steps++;
    }
    EXPECT_GE(s->frames, f + 2) << round;
  }
}

}  // namespace
