// The picture processor's CPU side: the register writes $2100-$2133 and the
// read ports $2134-$213F, with the VRAM, OAM and CGRAM ports.
#include "ppu.h"

#include "snes.h"

// Rotates the low 8, 9 or 10 bits of the word address left by three, so that stepping the pointer
// by 1 moves 8 words at a time: in mode 1, 0x0021 becomes 0x0009 and 0x0022 becomes 0x0011. The
// pointer itself keeps its plain value. The result can still have bit 15 set, so the callers mask
// it with 0x7fff before indexing VRAM.
static uint16_t ppu_getVramRemap(Ppu* ppu) {
  uint16_t a = ppu->vramPointer;
  switch (ppu->vramRemapMode) {
    case 1: return (uint16_t)((a & 0xff00) | ((a & 0x1f) << 3) | ((a >> 5) & 7));
    case 2: return (uint16_t)((a & 0xfe00) | ((a & 0x3f) << 3) | ((a >> 6) & 7));
    case 3: return (uint16_t)((a & 0xfc00) | ((a & 0x7f) << 3) | ((a >> 7) & 7));
    default: return a;
  }
}

// Called after the second byte of a word. When the address wraps to 0 the access moves to the
// other table, so a long run of accesses passes from oam to highOam and back.
static void ppu_stepOamAdr(Ppu* ppu) {
  ppu->oamAdr++;
  if (ppu->oamAdr == 0) ppu->oamInHigh = !ppu->oamInHigh;
}

// One of the two bytes of a latched beam counter: the low byte, then bit 8
// with the other bits from PPU2's open bus.
static uint8_t ppu_readCounter(Ppu* ppu, uint16_t count, bool* second) {
  // For count 0x154 the first read gives 0x54 and leaves it on the open bus, so a second read
  // straight after gives 0x55: bits 1-7 of 0x54 with the count's bit 8 below them.
  uint8_t ret = *second ? (uint8_t)((ppu->ppu2openBus & 0xfe) | ((count >> 8) & 1)) : (uint8_t)count;
  *second = !*second;
  ppu->ppu2openBus = ret;
  return ret;
}

// Reading is not passive: many ports move an address, flip a byte selector or clear a flag, so a
// debugger-style peek through here would disturb the program. Values that PPU1 or PPU2 supplies
// are also kept as that chip's open bus, which fills undriven bits of later reads.
uint8_t ppu_read(Ppu* ppu, uint8_t adr) {
  Snes* snes = ppu->snes;
  switch (adr) {
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x18:
    case 0x19:
    case 0x1a:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x28:
    case 0x29:
    case 0x2a: return ppu->ppu1openBus;
    case 0x34:
    case 0x35:
    case 0x36: {
      // Signed 16 by 8 bit product of the first matrix entry and the high byte of the second,
      // which is the byte last written to $211C. With 0x0003 and 0xfe00 it is 3 * -2 = -6, read as
      // 0xfa, 0xff, 0xff from $2134 to $2136.
      int32_t result = (int32_t)ppu->m7matrix[0] * (int8_t)((uint16_t)ppu->m7matrix[1] >> 8);
      ppu->ppu1openBus = (uint8_t)((result >> (8 * (adr - 0x34))) & 0xff);
      return ppu->ppu1openBus;
    }
    case 0x37:
      // Both counters are captured together, so the program can read them byte by byte while the
      // beam moves on. The read itself returns only the CPU's open bus.
      ppu->hCount = (uint16_t)(snes->hPos / 4);
      ppu->vCount = snes->vPos;
      ppu->countersLatched = true;
      return snes->openBus;
    case 0x38: {
      uint8_t ret;
      if (!ppu->oamInHigh) {
        uint16_t word = ppu->oam[ppu->oamAdr];
        ret = ppu->oamSecondWrite ? (uint8_t)(word >> 8) : (uint8_t)word;
      } else {
        // Only the low four bits of oamAdr count here, so the 32 bytes repeat through the address
        // range: address 0x13 with the second byte selected gives index 7.
        ret = ppu->highOam[((ppu->oamAdr << 1) & 0x1e) | (ppu->oamSecondWrite ? 1 : 0)];
      }
      // The step tests the selector before it is flipped, so the address moves only once both
      // bytes have been read.
      if (ppu->oamSecondWrite) ppu_stepOamAdr(ppu);
      ppu->oamSecondWrite = !ppu->oamSecondWrite;
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x39:
    case 0x3a: {
      bool high = adr == 0x3a;
      uint8_t ret = high ? (uint8_t)(ppu->vramReadBuffer >> 8) : (uint8_t)ppu->vramReadBuffer;
      if (high == ppu->vramIncrementOnHigh) {
        // The buffer is refilled before the pointer moves, so reads lag by one word. After setting
        // address 0x1000 with step 1, the first two word reads both return word 0x1000, and the
        // third returns 0x1001.
        ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
        ppu->vramPointer = (uint16_t)(ppu->vramPointer + ppu->vramIncrement);
      }
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x3b: {
      uint8_t ret;
      if (!ppu->cgramSecondWrite) {
        ret = (uint8_t)ppu->cgram[ppu->cgramPointer];
      } else {
        // A colour has 15 bits, so the top bit of its high byte comes from the open bus; straight
        // after the low byte's read, that is bit 7 of the low byte.
        ret = (uint8_t)((ppu->ppu2openBus & 0x80) | ((ppu->cgram[ppu->cgramPointer] >> 8) & 0x7f));
        ppu->cgramPointer++;
      }
      ppu->cgramSecondWrite = !ppu->cgramSecondWrite;
      ppu->ppu2openBus = ret;
      return ret;
    }
    case 0x3c: return ppu_readCounter(ppu, ppu->hCount, &ppu->hCountSecond);
    case 0x3d: return ppu_readCounter(ppu, ppu->vCount, &ppu->vCountSecond);
    case 0x3e: {
      uint8_t ret = (uint8_t)((ppu->timeOver ? 0x80 : 0) | (ppu->rangeOver ? 0x40 : 0) | (ppu->ppu1openBus & 0x10) | 1);
      ppu->ppu1openBus = ret;
      return ret;
    }
    case 0x3f: {
      uint8_t ret = (uint8_t)((ppu->evenFrame ? 0x80 : 0) | (ppu->countersLatched ? 0x40 : 0) |
                              (ppu->ppu2openBus & 0x20) | (snes->palTiming ? 0x10 : 0) | 3);
      // Cleared only after the flag has gone into ret. Resetting both selectors makes the next
      // $213C and $213D reads start at the low byte; the latched counts stay.
      ppu->countersLatched = false;
      ppu->hCountSecond = false;
      ppu->vCountSecond = false;
      ppu->ppu2openBus = ret;
      return ret;
    }
    default: return snes->openBus;
  }
}

static void ppu_writeWindowPair(Ppu* ppu, int first, uint8_t val) {
  // Each layer takes four bits, the lower ones for `first`. With 0xa3, `first` gets window 1
  // enabled and inverted, and the next layer gets both windows enabled without inversion.
  for (int i = 0; i < 2; i++) {
    WindowLayer* w = &ppu->windowLayer[first + i];
    uint8_t v = (uint8_t)(val >> (4 * i));
    w->window1inversed = v & 1;
    w->window1enabled = v & 2;
    w->window2inversed = v & 4;
    w->window2enabled = v & 8;
  }
}

void ppu_write(Ppu* ppu, uint8_t adr, uint8_t val) {
  switch (adr) {
    case 0x00:
      ppu->brightness = val & 0xf;
      ppu->forcedBlank = val & 0x80;
      break;
    case 0x01:
      ppu->objSize = val >> 5;
      ppu->objLinesValid = false;
      ppu->objTileAdr1 = (uint16_t)((val & 7) << 13);
      // The second tile table lies 0x1000 to 0x4000 words after the first: 0x0a gives 0x4000 and
      // 0x6000. Either address can pass 0x7fff, so a VRAM index built from it has to be wrapped.
      ppu->objTileAdr2 = (uint16_t)(ppu->objTileAdr1 + ((((val >> 3) & 3) + 1) << 12));
      break;
    case 0x02:
      ppu->oamAdr = val;
      ppu->oamAdrWritten = val;
      ppu->oamInHigh = ppu->oamInHighWritten;
      ppu->oamSecondWrite = false;
      break;
    case 0x03:
      ppu->objPriority = val & 0x80;
      ppu->oamInHigh = val & 1;
      ppu->oamInHighWritten = val & 1;
      // Reloads the address last written to $2102, not the one that data accesses have advanced,
      // so writing $2103 alone also restarts the access.
      ppu->oamAdr = ppu->oamAdrWritten;
      ppu->oamSecondWrite = false;
      break;
    case 0x04:
      ppu->objLinesValid = false;
      if (ppu->oamInHigh) {
        ppu->highOam[((ppu->oamAdr << 1) & 0x1e) | (ppu->oamSecondWrite ? 1 : 0)] = val;
        if (ppu->oamSecondWrite) ppu_stepOamAdr(ppu);
      } else if (!ppu->oamSecondWrite) {
        // In the low table the first byte only waits here; the word changes when the second
        // arrives. The high table above takes each byte at once.
        ppu->oamBuffer = val;
      } else {
        ppu->oam[ppu->oamAdr] = (uint16_t)((val << 8) | ppu->oamBuffer);
        ppu_stepOamAdr(ppu);
      }
      ppu->oamSecondWrite = !ppu->oamSecondWrite;
      break;
    case 0x05:
      ppu->mode = val & 7;
      ppu->bg3priority = val & 8;
      for (int i = 0; i < 4; i++) ppu->bgLayer[i].bigTiles = val & (0x10 << i);
      break;
    case 0x06:
      for (int i = 0; i < 4; i++) ppu->bgLayer[i].mosaicEnabled = val & (1 << i);
      ppu->mosaicSize = (uint8_t)((val >> 4) + 1);
      ppu->mosaicStartLine = (uint8_t)ppu->snes->vPos;
      break;
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0a: {
      BgLayer* bg = &ppu->bgLayer[adr - 7];
      bg->tilemapWider = val & 1;
      bg->tilemapHigher = val & 2;
      // The map base moves in steps of 0x400 words: 0x7d gives 0x7c00 with a wider map that is not
      // higher.
      bg->tilemapAdr = (uint16_t)((val & 0xfc) << 8);
      break;
    }
    case 0x0b:
      ppu->bgLayer[0].tileAdr = (uint16_t)((val & 0xf) << 12);
      ppu->bgLayer[1].tileAdr = (uint16_t)((val & 0xf0) << 8);
      break;
    case 0x0c:
      ppu->bgLayer[2].tileAdr = (uint16_t)((val & 0xf) << 12);
      ppu->bgLayer[3].tileAdr = (uint16_t)((val & 0xf0) << 8);
      break;
    case 0x0d:
    case 0x0f:
    case 0x11:
    case 0x13: {
      if (adr == 0x0d) {
        // This port also sets the Mode 7 scroll, which pairs with m7prev, the byte shared with
        // $211B-$2120, and not with the background scroll's own latches.
        ppu->m7matrix[6] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
        ppu->m7prev = val;
      }
      BgLayer* bg = &ppu->bgLayer[(adr - 0x0d) / 2];
      // Writing 0x34 and then 0x01 gives 0x134. Bits 0-2 come from scrollPrev2, which vertical
      // scroll writes leave alone, so a vertical write in between alters only bits 3-7.
      bg->hScroll = (uint16_t)(((val << 8) | (ppu->scrollPrev & 0xf8) | (ppu->scrollPrev2 & 7)) & 0x3ff);
      ppu->scrollPrev = val;
      ppu->scrollPrev2 = val;
      break;
    }
    case 0x0e:
    case 0x10:
    case 0x12:
    case 0x14: {
      if (adr == 0x0e) {
        ppu->m7matrix[7] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
        ppu->m7prev = val;
      }
      BgLayer* bg = &ppu->bgLayer[(adr - 0x0e) / 2];
      bg->vScroll = (uint16_t)(((val << 8) | ppu->scrollPrev) & 0x3ff);
      ppu->scrollPrev = val;
      break;
    }
    case 0x15: {
      static const uint16_t increments[4] = {1, 32, 128, 128};
      ppu->vramIncrement = increments[val & 3];
      ppu->vramRemapMode = (val >> 2) & 3;
      ppu->vramIncrementOnHigh = val & 0x80;
      break;
    }
    case 0x16:
      ppu->vramPointer = (uint16_t)((ppu->vramPointer & 0xff00) | val);
      // Writing either half of the address refills the read buffer, so the data is ready before
      // the first read.
      ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      break;
    case 0x17:
      ppu->vramPointer = (uint16_t)((ppu->vramPointer & 0x00ff) | (val << 8));
      ppu->vramReadBuffer = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      break;
    case 0x18:
    case 0x19: {
      bool high = adr == 0x19;
      // The reference is taken before the pointer steps, and only one half of the word is
      // replaced. The read buffer is not refreshed by writes.
      uint16_t& word = ppu->vram[ppu_getVramRemap(ppu) & 0x7fff];
      word = high ? (uint16_t)((word & 0x00ff) | (val << 8)) : (uint16_t)((word & 0xff00) | val);
      ppu->vramWrites++;
      // The flag must hold exactly true or false for this comparison; a raw 0x80 would never
      // match.
      if (high == ppu->vramIncrementOnHigh) {
        ppu->vramPointer = (uint16_t)(ppu->vramPointer + ppu->vramIncrement);
      }
      break;
    }
    case 0x1a:
      ppu->m7largeField = val & 0x80;
      ppu->m7charFill = val & 0x40;
      ppu->m7yFlip = val & 2;
      ppu->m7xFlip = val & 1;
      break;
    case 0x1b:
    case 0x1c:
    case 0x1d:
    case 0x1e:
      // Each write takes effect at once, with the previous byte as the low half, so between the
      // two writes the entry holds a mixed value.
      ppu->m7matrix[adr - 0x1b] = (int16_t)((val << 8) | ppu->m7prev);
      ppu->m7prev = val;
      break;
    case 0x1f:
    case 0x20:
      ppu->m7matrix[adr - 0x1b] = (int16_t)(((val << 8) | ppu->m7prev) & 0x1fff);
      ppu->m7prev = val;
      break;
    case 0x21:
      ppu->cgramPointer = val;
      ppu->cgramSecondWrite = false;
      break;
    case 0x22:
      if (!ppu->cgramSecondWrite) {
        ppu->cgramBuffer = val;
      } else {
        // The colour changes as a whole on the second byte; a lone first byte leaves CGRAM
        // untouched.
        ppu->cgram[ppu->cgramPointer] = (uint16_t)((val << 8) | ppu->cgramBuffer);
        ppu->cgramPointer++;
      }
      ppu->cgramSecondWrite = !ppu->cgramSecondWrite;
      break;
    case 0x23: ppu_writeWindowPair(ppu, 0, val); break;
    case 0x24: ppu_writeWindowPair(ppu, 2, val); break;
    case 0x25: ppu_writeWindowPair(ppu, 4, val); break;
    case 0x26: ppu->window1left = val; break;
    case 0x27: ppu->window1right = val; break;
    case 0x28: ppu->window2left = val; break;
    case 0x29: ppu->window2right = val; break;
    case 0x2a:
      for (int i = 0; i < 4; i++) ppu->windowLayer[i].maskLogic = (val >> (2 * i)) & 3;
      break;
    case 0x2b:
      ppu->windowLayer[4].maskLogic = val & 3;
      ppu->windowLayer[5].maskLogic = (val >> 2) & 3;
      break;
    case 0x2c:
      for (int i = 0; i < 5; i++) ppu->layer[i].mainScreenEnabled = val & (1 << i);
      break;
    case 0x2d:
      for (int i = 0; i < 5; i++) ppu->layer[i].subScreenEnabled = val & (1 << i);
      break;
    case 0x2e:
      for (int i = 0; i < 5; i++) ppu->layer[i].mainScreenWindowed = val & (1 << i);
      break;
    case 0x2f:
      for (int i = 0; i < 5; i++) ppu->layer[i].subScreenWindowed = val & (1 << i);
      break;
    case 0x30:
      ppu->directColor = val & 1;
      ppu->addSubscreen = val & 2;
      ppu->preventMathMode = (val >> 4) & 3;
      ppu->clipMode = val >> 6;
      break;
    case 0x31:
      ppu->subtractColor = val & 0x80;
      ppu->halfColor = val & 0x40;
      for (int i = 0; i < 6; i++) ppu->mathEnabled[i] = val & (1 << i);
      break;
    case 0x32:
      // The top three bits choose the components independently: 0xe0 clears all three, while 0x3f
      // sets only red to 31.
      if (val & 0x80) ppu->fixedColorB = val & 0x1f;
      if (val & 0x40) ppu->fixedColorG = val & 0x1f;
      if (val & 0x20) ppu->fixedColorR = val & 0x1f;
      break;
    case 0x33:
      ppu->interlace = val & 1;
      ppu->objInterlace = val & 2;
      ppu->objLinesValid = false;
      ppu->overscan = val & 4;
      ppu->pseudoHires = val & 8;
      ppu->m7extBg = val & 0x40;
      break;
    default: break;
  }
}
