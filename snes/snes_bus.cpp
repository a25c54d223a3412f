// The CPU's bus: the three callbacks (the short way inline, from
// snes_quietbus.h, the long way here), the access time of a cycle, the DMA
// service before it, the address decode of the A bus and of the B bus, and
// the sound side's catch-up before a sound port is touched.
#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "ppu.h"
#include "snes.h"
#include "snes_internal.h"
#include "snes_quietbus.h"

int snes_getAccessTime(Snes* snes, uint32_t adr) {
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if ((bank >= 0x40 && bank < 0x80) || bank >= 0xc0 || a >= 0x8000) {
    return (snes->fastMem && bank >= 0x80) ? 6 : 8;
  }
  if (a < 0x2000) return 8;
  if (a < 0x4000) return 6;
  if (a < 0x4200) return 12;
  if (a < 0x6000) return 6;
  return 8;
}

// The page's access time; the one page of a system bank that has two
// ($4000-$41FF and $4200-$5FFF, 0 in the table) tells them apart by the
// address alone.
static inline int accessTimeOf(const Snes* snes, uint32_t adr) {
  if (snes->reference.bus) return snes_getAccessTime((Snes*)snes, adr);
  const int t = snes->accessTime[(adr >> 13) & 0x7ff];
  if (t != 0) return t;
  if (snes_checkQuiet) snes_checkSplitPage(snes, adr);
  return (uint16_t)adr < 0x4200 ? 12 : 6;
}

// The DMA service at the start of a CPU cycle; it does nothing unless a
// transfer or an HDMA step is due.
static inline void serviceDma(Snes* snes, int cpuCycles) {
  if (snes->reference.bus || dma_isPending(snes->dma)) dma_handleDma(snes->dma, cpuCycles);
}

// After a CPU cycle taken the long way: how far the following ones may go
// the short way. They may when no DMA is due, no refresh is crossed and all
// their clock steps only count (a timer comparator edge still to take or a
// running joypad timer leave it to countSteps). The short way is the fast
// bus's and counts clock steps together as the fast clock does: either in
// its reference form rules it out.
static void knowQuietLimit(Snes* snes) {
  if (!shortWayOpen(snes)) {
    snes->quietLimit = 0;
    return;
  }
  knowQuietSteps(snes);
  snes->quietLimit = (uint16_t)shortWayLimit(snes);
}

// The clock of a cycle of `t` master cycles that goes the long way (a
// register, or memory past quietLimit), before its access. A register cycle
// that ends by quietLimit has nothing due before it and its steps only
// count, as those of the short way: it counts them so (the DMA service and
// the step loop would find nothing to do).
static inline void longCycleClock(Snes* snes, int t) {
  const unsigned h = snes->hPos + (unsigned)t;
  if (h <= snes->quietLimit) {
    snes_countQuietCycle(snes, h, (unsigned)t);
    return;
  }
  serviceDma(snes, t);
  advance(snes, t);
}

// A read whose cycle has something due, or is step by step.
static __attribute__((noinline)) uint8_t readStepByStep(Snes* snes, uint32_t adr, int t) {
  serviceDma(snes, t);
  advance(snes, t);
  const uint8_t v = snes_read(snes, adr);
  knowQuietLimit(snes);
  return v;
}

static __attribute__((noinline)) uint8_t readDecoded(Snes* snes, uint32_t adr) { return snes_read(snes, adr); }

// A read that ends by quietLimit (a register, or memory with no page) only
// counts its steps; no read changes what quietLimit is worked out from (no
// DMA starts, no timer is set, the steps still to come stay as they were),
// so it holds after the read as well. (Each way ends in a call of its own,
// so that neither pays for the registers the other keeps.)
__attribute__((noinline)) uint8_t snes_cpuReadLong(Snes* snes, uint32_t adr) {
  const int t = accessTimeOf(snes, adr);
  const unsigned h = snes->hPos + (unsigned)t;
  if (h > snes->quietLimit) return readStepByStep(snes, adr, t);
  snes_countQuietCycle(snes, h, (unsigned)t);
  if (!snes_checkQuiet) return readDecoded(snes, adr);
  const uint8_t v = snes_read(snes, adr);
  snes_checkQuietLimit(snes);
  return v;
}

__attribute__((noinline)) void snes_cpuWriteLong(Snes* snes, uint32_t adr, uint8_t val) {
  longCycleClock(snes, accessTimeOf(snes, adr));
  snes_write(snes, adr, val);
  knowQuietLimit(snes);
}

__attribute__((noinline)) void snes_cpuIdleLong(Snes* snes) {
  serviceDma(snes, idleCycles);
  advance(snes, idleCycles);
  knowQuietLimit(snes);
}

void snes_cpuIdle(void* mem, bool waiting) {
  (void)waiting;
  Snes* snes = (Snes*)mem;
  if (!snes_quietIdle(snes)) snes_cpuIdleLong(snes);
}

// A cycle in a quiet stretch of the line goes the short way
// (snes_quietbus.h), any other the long way.
uint8_t snes_cpuRead(void* mem, uint32_t adr) {
  Snes* snes = (Snes*)mem;
  uint8_t v;
  return snes_quietRead(snes, adr, &v) ? v : snes_cpuReadLong(snes, adr);
}

void snes_cpuWrite(void* mem, uint32_t adr, uint8_t val) {
  Snes* snes = (Snes*)mem;
  if (!snes_quietWrite(snes, adr, val)) snes_cpuWriteLong(snes, adr, val);
}

void snes_catchupApu(Snes* snes) {
  settleApuSteps(snes);
  int32_t ran = apu_runCycles(snes->apu, (int32_t)snes->apuCatchupCycles);
  snes->apuCatchupCycles -= ran;
}

// ---- address decode ----

uint8_t snes_readBBus(Snes* snes, uint8_t adr) {
  if (adr < 0x40) return ppu_read(snes->ppu, adr);
  if (adr < 0x80) {
    snes_catchupApu(snes);
    return snes->apu->outPorts[adr & 3];
  }
  if (adr == 0x80) {
    uint8_t v = snes->ram[snes->ramAdr];
    snes->ramAdr = (snes->ramAdr + 1) & 0x1ffff;
    return v;
  }
  return snes->openBus;
}

void snes_writeBBus(Snes* snes, uint8_t adr, uint8_t val) {
  if (adr < 0x40) {
    ppu_write(snes->ppu, adr, val);
    return;
  }
  if (adr < 0x80) {
    snes_catchupApu(snes);
    snes->apu->inPorts[adr & 3] = val;
    return;
  }
  switch (adr) {
    case 0x80:
      snes->ram[snes->ramAdr] = val;
      snes->ramAdr = (snes->ramAdr + 1) & 0x1ffff;
      break;
    case 0x81: snes->ramAdr = (snes->ramAdr & 0x1ff00) | val; break;
    case 0x82: snes->ramAdr = (snes->ramAdr & 0x100ff) | ((uint32_t)val << 8); break;
    case 0x83: snes->ramAdr = (snes->ramAdr & 0x0ffff) | ((uint32_t)(val & 1) << 16); break;
    default: break;
  }
}

// (The system banks, $00-$3F and $80-$BF, are those with bit 6 clear; the
// registers are told apart by the high byte of the address.)
uint8_t snes_readKeepOpenBus(Snes* snes, uint32_t adr) {
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if (bank & 0x40) {
    if (bank == 0x7e || bank == 0x7f) return snes->ram[adr & 0x1ffff];
  } else if (a < 0x2000) {
    return snes->ram[a];
  } else {
    switch (a >> 8) {
      case 0x21: return snes_readBBus(snes, (uint8_t)a);
      case 0x40:
        if (a == 0x4016 || a == 0x4017) return snes_readReg(snes, a);
        break;
      case 0x42:
        if (a < 0x4220) return snes_readReg(snes, a);
        break;
      case 0x43:
        if (a < 0x4380) return dma_read(snes->dma, a);
        break;
      default: break;
    }
  }
  return cart_read(snes->cart, bank, a);
}

static __attribute__((noinline)) uint8_t readByDecode(Snes* snes, uint32_t adr) {
  const uint8_t v = snes_readKeepOpenBus(snes, adr);
  snes->openBus = v;
  return v;
}

// (The decode is a call of its own, so that a byte from a page saves no
// registers.)
uint8_t snes_read(Snes* snes, uint32_t adr) {
  const uint8_t* page = snes->readMap[(adr >> 13) & 0x7ff];
  if (!page || snes->reference.bus) return readByDecode(snes, adr);
  const uint8_t v = page[adr & 0x1fff];
  snes->openBus = v;
  return v;
}

void snes_write(Snes* snes, uint32_t adr, uint8_t val) {
  snes->openBus = val;
  uint8_t* page = snes->writeMap[(adr >> 13) & 0x7ff];
  if (page && !snes->reference.bus) {
    page[adr & 0x1fff] = val;
    return;
  }
  uint8_t bank = (uint8_t)(adr >> 16);
  uint16_t a = (uint16_t)adr;
  if (bank == 0x7e || bank == 0x7f) {
    snes->ram[adr & 0x1ffff] = val;
  } else if (bank < 0x40 || (bank >= 0x80 && bank < 0xc0)) {
    if (a < 0x2000) {
      snes->ram[a] = val;
    } else if (a >= 0x2100 && a < 0x2200) {
      snes_writeBBus(snes, (uint8_t)a, val);
    } else if (a == 0x4016 || (a >= 0x4200 && a < 0x4220)) {
      snes_writeReg(snes, a, val);
    } else if (a >= 0x4300 && a < 0x4380) {
      dma_write(snes->dma, a, val);
    }
  }
  cart_write(snes->cart, bank, a, val);
}
