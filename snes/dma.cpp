// The DMA and HDMA controller.
#include "dma.h"

#include <bit>
#include <cstdlib>

#include "ppu.h"
#include "snes.h"

// Bytes an HDMA channel moves per line, per transfer pattern.
static const int transferLength[8] = {1, 2, 2, 4, 4, 4, 2, 4};

// B-address offset of the k-th byte of a pattern (k counts 0-3 and repeats).
static const uint8_t bAdrOffsets[8][4] = {
    {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
};

static void dma_waitCycle(Dma* dma);
static void dma_doDma(Dma* dma, int cpuCycles);
static void dma_initHdma(Dma* dma, bool doSync, int cpuCycles);
static void dma_doHdma(Dma* dma, bool doSync, int cpuCycles);
static void dma_transferByte(Dma* dma, uint16_t aAdr, uint8_t aBank, uint8_t bAdr, bool fromB);
static inline void dma_moveByte(Dma* dma, uint16_t aAdr, uint8_t aBank, uint8_t bAdr, bool fromB);

Dma* dma_init(Snes* snes) {
  Dma* dma = (Dma*)calloc(1, sizeof(Dma));
  if (!dma) return nullptr;
  dma->snes = snes;
  return dma;
}

void dma_free(Dma* dma) { free(dma); }

void dma_reset(Dma* dma) {
  for (int i = 0; i < 8; i++) {
    DmaChannel* ch = &dma->channel[i];
    ch->bAdr = 0xff;
    ch->aAdr = 0xffff;
    ch->aBank = 0xff;
    ch->size = 0xffff;
    ch->indBank = 0xff;
    ch->tableAdr = 0xffff;
    ch->repCount = 0xff;
    ch->unusedByte = 0xff;
    ch->dmaActive = false;
    ch->hdmaActive = false;
    ch->mode = 7;
    ch->fixed = true;
    ch->decrement = true;
    ch->indirect = true;
    ch->fromB = true;
    ch->unusedBit = true;
    ch->doTransfer = false;
    ch->terminated = false;
  }
  dma->dmaState = 0;
  dma->hdmaInitRequested = false;
  dma->hdmaRunRequested = false;
}

uint8_t dma_read(Dma* dma, uint16_t adr) {
  const DmaChannel* ch = &dma->channel[(adr >> 4) & 7];
  switch (adr & 0xf) {
    case 0x0:
      return (uint8_t)(ch->mode | (ch->fixed << 3) | (ch->decrement << 4) | (ch->unusedBit << 5) | (ch->indirect << 6) |
                       (ch->fromB << 7));
    case 0x1: return ch->bAdr;
    case 0x2: return (uint8_t)ch->aAdr;
    case 0x3: return (uint8_t)(ch->aAdr >> 8);
    case 0x4: return ch->aBank;
    case 0x5: return (uint8_t)ch->size;
    case 0x6: return (uint8_t)(ch->size >> 8);
    case 0x7: return ch->indBank;
    case 0x8: return (uint8_t)ch->tableAdr;
    case 0x9: return (uint8_t)(ch->tableAdr >> 8);
    case 0xa: return ch->repCount;
    case 0xb:
    case 0xf: return ch->unusedByte;
    default: return dma->snes->openBus;  // $43xC-$43xE are not connected
  }
}

void dma_write(Dma* dma, uint16_t adr, uint8_t val) {
  DmaChannel* ch = &dma->channel[(adr >> 4) & 7];
  switch (adr & 0xf) {
    case 0x0:
      ch->mode = val & 7;
      ch->fixed = val & 0x08;
      ch->decrement = val & 0x10;
      ch->unusedBit = val & 0x20;
      ch->indirect = val & 0x40;
      ch->fromB = val & 0x80;
      break;
    case 0x1: ch->bAdr = val; break;
    case 0x2: ch->aAdr = (uint16_t)((ch->aAdr & 0xff00) | val); break;
    case 0x3: ch->aAdr = (uint16_t)((ch->aAdr & 0x00ff) | (val << 8)); break;
    case 0x4: ch->aBank = val; break;
    case 0x5: ch->size = (uint16_t)((ch->size & 0xff00) | val); break;
    case 0x6: ch->size = (uint16_t)((ch->size & 0x00ff) | (val << 8)); break;
    case 0x7: ch->indBank = val; break;
    case 0x8: ch->tableAdr = (uint16_t)((ch->tableAdr & 0xff00) | val); break;
    case 0x9: ch->tableAdr = (uint16_t)((ch->tableAdr & 0x00ff) | (val << 8)); break;
    case 0xa: ch->repCount = val; break;
    case 0xb:
    case 0xf: ch->unusedByte = val; break;
    default: break;
  }
}

void dma_startDma(Dma* dma, uint8_t val, bool hdma) {
  for (int i = 0; i < 8; i++) {
    bool on = (val >> i) & 1;
    if (hdma) {
      dma->channel[i].hdmaActive = on;
    } else {
      dma->channel[i].dmaActive = on;
    }
  }
  if (!hdma) dma->dmaState = val != 0 ? 1 : 0;
}

void dma_handleDma(Dma* dma, int cpuCycles) {
  if (dma->hdmaInitRequested && dma->dmaState != 2) dma_initHdma(dma, true, cpuCycles);
  if (dma->hdmaRunRequested && dma->dmaState != 2) dma_doHdma(dma, true, cpuCycles);
  if (dma->dmaState == 1) {
    // The CPU cycle right after the $420B write still runs; the block
    // transfer starts before the one after it.
    dma->dmaState = 2;
  } else if (dma->dmaState == 2) {
    dma_doDma(dma, cpuCycles);
    dma->dmaState = 0;
  }
}

// One 8-cycle unit of a general DMA. HDMA that falls due meanwhile runs
// first, in the middle of the block.
static void dma_waitCycle(Dma* dma) {
  if (dma->hdmaInitRequested) dma_initHdma(dma, false, 0);
  if (dma->hdmaRunRequested) dma_doHdma(dma, false, 0);
  snes_runCycles(dma->snes, 8);
}

static void dma_doDma(Dma* dma, int cpuCycles) {
  Snes* snes = dma->snes;
  snes_syncCycles(snes, true, 8);
  dma_waitCycle(dma);
  for (int i = 0; i < 8; i++) {
    DmaChannel* ch = &dma->channel[i];
    if (!ch->dmaActive) continue;
    dma_waitCycle(dma);
    // Only the counters move while the block runs (an HDMA of the same
    // channel in its middle included): the rest is read once.
    const uint8_t* offsets = bAdrOffsets[ch->mode];
    const uint8_t bAdr = ch->bAdr;
    const int step = ch->fixed ? 0 : ch->decrement ? -1 : 1;
    const bool fromB = ch->fromB;
    int k = 0;
    while (ch->dmaActive) {
      dma_waitCycle(dma);
      dma_moveByte(dma, ch->aAdr, ch->aBank, (uint8_t)(bAdr + offsets[k]), fromB);
      k = (k + 1) & 3;
      ch->aAdr = (uint16_t)(ch->aAdr + step);
      ch->size--;
      if (ch->size == 0) ch->dmaActive = false;
    }
  }
  // Back onto the CPU's cycle grid: the whole stop becomes a multiple of the
  // CPU cycle it held up.
  snes_syncCycles(snes, false, cpuCycles);
}

static bool anyHdmaActive(const Dma* dma) {
  for (int i = 0; i < 8; i++) {
    if (dma->channel[i].hdmaActive) return true;
  }
  return false;
}

// The indirect address of the HDMA table entry the channel begins; the
// closing entry (`closing`) of the last channel fetches only its high byte.
static void dma_hdmaIndirectAddress(Dma* dma, DmaChannel* ch, bool closing) {
  Snes* snes = dma->snes;
  if (closing) {
    ch->size = (uint16_t)(ch->size & 0xff00);
  } else {
    snes_runCycles(snes, 8);
    uint8_t lo = snes_read(snes, ((uint32_t)ch->aBank << 16) | ch->tableAdr++);
    ch->size = (uint16_t)((ch->size & 0xff00) | lo);
  }
  snes_runCycles(snes, 8);
  uint8_t hi = snes_read(snes, ((uint32_t)ch->aBank << 16) | ch->tableAdr++);
  ch->size = (uint16_t)((ch->size & 0x00ff) | (hi << 8));
}

static void dma_initHdma(Dma* dma, bool doSync, int cpuCycles) {
  Snes* snes = dma->snes;
  dma->hdmaInitRequested = false;
  for (int i = 0; i < 8; i++) {
    dma->channel[i].doTransfer = false;
    dma->channel[i].terminated = false;
  }
  if (!anyHdmaActive(dma)) return;
  if (doSync) snes_syncCycles(snes, true, 8);
  snes_runCycles(snes, 8);
  for (int i = 0; i < 8; i++) {
    DmaChannel* ch = &dma->channel[i];
    if (!ch->hdmaActive) continue;
    ch->dmaActive = false;
    snes_runCycles(snes, 8);
    ch->repCount = snes_read(snes, ((uint32_t)ch->aBank << 16) | ch->aAdr);
    ch->tableAdr = (uint16_t)(ch->aAdr + 1);
    if (ch->repCount == 0) ch->terminated = true;
    if (ch->indirect) dma_hdmaIndirectAddress(dma, ch, false);
    ch->doTransfer = true;
  }
  if (doSync) snes_syncCycles(snes, false, cpuCycles);
}

// The channels (bit i for channel i) with HDMA enabled, and in `running`
// those of them whose table has not ended.
static unsigned dma_hdmaChannels(const Dma* dma, unsigned* running) {
  unsigned active = 0;
  *running = 0;
  for (int i = 0; i < 8; i++) {
    if (!dma->channel[i].hdmaActive) continue;
    active |= 1u << i;
    if (!dma->channel[i].terminated) *running |= 1u << i;
  }
  return active;
}

// The transfer pass of an HDMA line: each `active` channel not ended that
// has a transfer due moves its unit of bytes.
static void dma_hdmaTransfers(Dma* dma, unsigned active) {
  Snes* snes = dma->snes;
  for (unsigned m = active; m; m &= m - 1) {
    DmaChannel* ch = &dma->channel[std::countr_zero(m)];
    ch->dmaActive = false;
    if (ch->terminated || !ch->doTransfer) continue;
    for (int j = 0; j < transferLength[ch->mode]; j++) {
      snes_runCycles(snes, 8);
      uint8_t b = (uint8_t)(ch->bAdr + bAdrOffsets[ch->mode][j]);
      if (ch->indirect) {
        dma_moveByte(dma, ch->size, ch->indBank, b, ch->fromB);
        ch->size++;
      } else {
        dma_moveByte(dma, ch->tableAdr, ch->aBank, b, ch->fromB);
        ch->tableAdr++;
      }
    }
  }
}

// The table pass of an HDMA line: each `running` channel counts its line,
// and one whose block has ended reads the next entry.
static void dma_hdmaTables(Dma* dma, unsigned running) {
  Snes* snes = dma->snes;
  const int lastActive = running ? std::bit_width(running) - 1 : 0;
  for (unsigned m = running; m; m &= m - 1) {
    const int i = std::countr_zero(m);
    DmaChannel* ch = &dma->channel[i];
    ch->repCount--;
    ch->doTransfer = ch->repCount & 0x80;
    snes_runCycles(snes, 8);
    uint8_t v = snes_read(snes, ((uint32_t)ch->aBank << 16) | ch->tableAdr);
    if ((ch->repCount & 0x7f) != 0) continue;
    // the block has ended: the next entry begins
    ch->repCount = v;
    ch->tableAdr++;
    if (ch->indirect) dma_hdmaIndirectAddress(dma, ch, v == 0 && i == lastActive);
    if (ch->repCount == 0) ch->terminated = true;
    ch->doTransfer = true;
  }
}

// One HDMA line. What its bytes reach cannot switch a channel on or off or
// end its table, so the channels are found once.
static void dma_doHdma(Dma* dma, bool doSync, int cpuCycles) {
  Snes* snes = dma->snes;
  dma->hdmaRunRequested = false;
  if (!anyHdmaActive(dma)) return;
  unsigned running;
  const unsigned active = dma_hdmaChannels(dma, &running);
  if (doSync) snes_syncCycles(snes, true, 8);
  snes_runCycles(snes, 8);
  dma_hdmaTransfers(dma, active);
  dma_hdmaTables(dma, running);
  if (doSync) snes_syncCycles(snes, false, cpuCycles);
}

// The A bus cannot address the B bus or the DMA controller's own registers.
static inline bool dma_aBusCannotReach(uint16_t aAdr, uint8_t aBank) {
  const bool lowBank = (aBank & 0x40) == 0;  // $00-$3F and $80-$BF
  return lowBank &&
         ((aAdr >= 0x2100 && aAdr < 0x2200) || (aAdr >= 0x4300 && aAdr < 0x4380) || aAdr == 0x420b || aAdr == 0x420c);
}

// The WRAM data port cannot reach WRAM itself in the same transfer.
static inline bool dma_inWram(uint16_t aAdr, uint8_t aBank) {
  return aBank == 0x7e || aBank == 0x7f || ((aBank & 0x40) == 0 && aAdr < 0x2000);
}

static void dma_transferByte(Dma* dma, uint16_t aAdr, uint8_t aBank, uint8_t bAdr, bool fromB) {
  Snes* snes = dma->snes;
  const uint32_t a = ((uint32_t)aBank << 16) | aAdr;
  const bool bInvalid = bAdr == 0x80 && dma_inWram(aAdr, aBank);
  const bool aInvalid = dma_aBusCannotReach(aAdr, aBank);
  if (fromB) {
    uint8_t val = bInvalid ? snes->openBus : snes_readBBus(snes, bAdr);
    if (!aInvalid) snes_write(snes, a, val);
  } else {
    uint8_t val = aInvalid ? snes->openBus : snes_read(snes, a);
    if (!bInvalid) snes_writeBBus(snes, bAdr, val);
  }
}

// Builds without NDEBUG and with TBQ_CHECK_QUIET check that no plain memory
// page the fast bus reads straight holds an address the A bus cannot reach,
// and stop the machine, saying so, where one does.
static void dma_checkPlainPage(const Snes* snes, uint16_t aAdr, uint8_t aBank) {
  if (!dma_aBusCannotReach(aAdr, aBank)) return;
  snes_stop(snes,
            "Machine stopped: the memory map gives a DMA the plain memory page of $%02X:%04X, which the A bus "
            "cannot reach. The map must leave $2000-$5FFF of banks $00-$3F and $80-$BF to the general decode.",
            aBank, aAdr);
}

// dma_transferByte from the A bus to the B bus with the fast bus: a byte of
// a plain memory page read straight (no such page holds an address the A
// bus cannot reach), a PPU register and the WRAM data port written straight.
static inline void dma_sendByte(Snes* snes, uint16_t aAdr, uint8_t aBank, uint8_t bAdr) {
  const uint32_t a = ((uint32_t)aBank << 16) | aAdr;
  const uint8_t* page = snes->readMap[a >> 13];
  uint8_t val;
  if (page) {
    if (snes_checkQuiet) dma_checkPlainPage(snes, aAdr, aBank);
    val = page[a & 0x1fff];
    snes->openBus = val;
  } else {
    val = dma_aBusCannotReach(aAdr, aBank) ? snes->openBus : snes_read(snes, a);
  }
  if (bAdr < 0x40) {
    ppu_write(snes->ppu, bAdr, val);
  } else if (bAdr != 0x80) {
    snes_writeBBus(snes, bAdr, val);
  } else if (!dma_inWram(aAdr, aBank)) {
    // the WRAM data port, from outside WRAM
    snes->ram[snes->ramAdr] = val;
    snes->ramAdr = (snes->ramAdr + 1) & 0x1ffff;
  }
}

// One byte of a DMA or HDMA transfer: the fast form from the A bus to the B
// bus, else (B to A, or the bus in its reference form) the general one.
static inline void dma_moveByte(Dma* dma, uint16_t aAdr, uint8_t aBank, uint8_t bAdr, bool fromB) {
  if (fromB || dma->snes->reference.bus) {
    dma_transferByte(dma, aAdr, aBank, bAdr, fromB);
  } else {
    dma_sendByte(dma->snes, aAdr, aBank, bAdr);
  }
}

void dma_handleState(Dma* dma, StateHandler* sh) {
  sh_handleBools(sh, &dma->hdmaInitRequested, &dma->hdmaRunRequested, nullptr);
  sh_handleBytes(sh, &dma->dmaState, nullptr);
  for (int i = 0; i < 8; i++) {
    DmaChannel* ch = &dma->channel[i];
    sh_handleBools(sh, &ch->dmaActive, &ch->hdmaActive, &ch->fixed, &ch->decrement, &ch->indirect, &ch->fromB,
                   &ch->unusedBit, &ch->doTransfer, &ch->terminated, nullptr);
    sh_handleBytes(sh, &ch->bAdr, &ch->aBank, &ch->indBank, &ch->repCount, &ch->unusedByte, &ch->mode, nullptr);
    sh_handleWords(sh, &ch->aAdr, &ch->size, &ch->tableAdr, nullptr);
  }
  if (!sh->saving) {
    // A stored state may hold anything: keep the pattern number inside the
    // pattern tables and the DMA state machine inside its three states.
    for (int i = 0; i < 8; i++) dma->channel[i].mode &= 7;
    if (dma->dmaState > 2) dma->dmaState = 0;
  }
}
