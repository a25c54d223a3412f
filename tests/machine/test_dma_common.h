// Shared helpers of the DMA and HDMA tests: a machine with a small LoROM
// image and 8 KiB of battery RAM, channel set-up through the register
// window, and a recorder of the bytes that arrive at the WRAM data port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "apu.h"
#include "dma.h"
#include "rombuild.h"
#include "snes.h"

// $00:8000 onwards holds 0x78 and then the pattern (i * 7 + 3) & 0xff.
inline uint8_t romByte(int i) { return i == 0 ? 0x78 : (uint8_t)(i * 7 + 3); }

inline Snes* dmaMachine() {
  std::vector<uint8_t> code(0x4000);
  for (int i = 0; i < (int)code.size(); i++) code[i] = romByte(i);
  RomLayout layout;  // 32 KiB LoROM, 8 KiB battery RAM at $70:0000-$1FFF
  std::vector<uint8_t> rom = buildRom(layout, code);
  Snes* snes = snes_init();
  EXPECT_TRUE(snes_loadRom(snes, rom.data(), (int)rom.size()));
  return snes;
}

struct DmaFree {
  void operator()(Snes* s) const { snes_free(s); }
};

// Battery RAM (bank $70) as the writable A-bus memory outside work RAM.
constexpr uint32_t sramBase = 0x700000;

inline void sramPut(Snes* snes, uint16_t adr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) snes_write(snes, sramBase + adr + (uint32_t)i, bytes[i]);
}

inline uint8_t sramGet(Snes* snes, uint16_t adr) { return snes_readKeepOpenBus(snes, sramBase + adr); }

// Channel registers through the $43x0 window (untimed writes).
inline void setChannel(Snes* snes, int ch, uint8_t ctrl, uint8_t bAdr, uint8_t bank, uint16_t aAdr, uint16_t size,
                       uint8_t indBank = 0) {
  uint32_t base = 0x4300 + 0x10 * ch;
  snes_write(snes, base + 0, ctrl);
  snes_write(snes, base + 1, bAdr);
  snes_write(snes, base + 2, (uint8_t)aAdr);
  snes_write(snes, base + 3, (uint8_t)(aAdr >> 8));
  snes_write(snes, base + 4, bank);
  snes_write(snes, base + 5, (uint8_t)size);
  snes_write(snes, base + 6, (uint8_t)(size >> 8));
  snes_write(snes, base + 7, indBank);
}

inline void setWramPort(Snes* snes, uint32_t adr) {
  snes_write(snes, 0x2181, (uint8_t)adr);
  snes_write(snes, 0x2182, (uint8_t)(adr >> 8));
  snes_write(snes, 0x2183, (uint8_t)(adr >> 16));
}

// One timed CPU read of ROM (8 master cycles).
inline void cpuStep(Snes* snes) { snes_cpuRead(snes, 0x008000); }

// Starts a general DMA the way the CPU does and lets it run: the $420B
// write, one ordinary CPU cycle, then the cycle before which it runs.
inline void runDma(Snes* snes, uint8_t mask) {
  snes_cpuWrite(snes, 0x00420b, mask);
  cpuStep(snes);
  cpuStep(snes);
}

// A byte that reached the WRAM data port, with the beam position at which
// the CPU cycle whose service performed it began.
struct PortByte {
  int line;
  int h;
  uint8_t val;
};

// Steps the CPU with 8-cycle reads until `stop` returns true, collecting
// every byte written through $2180 (the port address moves by one per byte).
template <typename Stop>
std::vector<PortByte> recordPort(Snes* snes, Stop stop) {
  std::vector<PortByte> out;
  while (!stop(snes)) {
    uint32_t before = snes->ramAdr;
    int line = snes->vPos, h = snes->hPos;
    cpuStep(snes);
    for (uint32_t a = before; a != snes->ramAdr; a = (a + 1) & 0x1ffff) out.push_back({line, h, snes->ram[a]});
  }
  return out;
}
