// The CPU's own system registers: the serial controller ports, interrupt
// and timer control, multiply and divide, the status flags and the
// automatic joypad reading with its results.
#include <cstring>

#include "cpu.h"
#include "dma.h"
#include "input.h"
#include "ppu.h"
#include "snes.h"
#include "snes_internal.h"

// (The reads that call out are functions of their own, so that the others,
// the status polled most, call nothing.)
static __attribute__((noinline)) uint8_t readSerialPort(Snes* snes, uint16_t adr) {
  // Port 1 drives only the low two bits; the upper six keep whatever was last on the bus.
  if (adr == 0x4016) return (uint8_t)(input_read(snes->input1) | (snes->openBus & 0xfc));
  return (uint8_t)(input_read(snes->input2) | 0x1c | (snes->openBus & 0xe0));
}

// Reading the flag also acknowledges the interrupt: the value is built first, then the flag and
// the CPU's IRQ line drop, so a second read shows bit 7 clear.
static __attribute__((noinline)) uint8_t readIrqFlag(Snes* snes) {
  uint8_t v = (uint8_t)((snes->inIrq ? 0x80 : 0) | (snes->openBus & 0x7f));
  snes->inIrq = false;
  cpu_setIrq(snes->cpu, false);
  return v;
}

uint8_t snes_readReg(Snes* snes, uint16_t adr) {
  switch (adr) {
    case 0x4016:
    case 0x4017: return readSerialPort(snes, adr);
    // The read clears the NMI flag. With open bus 0x42 and the flag set it gives 0xc2, and the
    // next read with the same open bus gives 0x42.
    case 0x4210: {
      uint8_t v = (uint8_t)((snes->inNmi ? 0x80 : 0) | (snes->openBus & 0x70) | 0x02);
      snes->inNmi = false;
      return v;
    }
    case 0x4211: return readIrqFlag(snes);
    case 0x4212: {
      bool hblank = snes->hPos < 4 || snes->hPos >= 1096;
      return (uint8_t)((snes->inVblank ? 0x80 : 0) | (hblank ? 0x40 : 0) | (snes->openBus & 0x3e) |
                       (snes->autoJoyTimer != 0 ? 1 : 0));
    }
    case 0x4213: return snes->ppuLatch ? 0x80 : 0;
    case 0x4214: return (uint8_t)snes->divideResult;
    case 0x4215: return (uint8_t)(snes->divideResult >> 8);
    case 0x4216: return (uint8_t)snes->multiplyResult;
    case 0x4217: return (uint8_t)(snes->multiplyResult >> 8);
    case 0x4218:
    case 0x421a:
    case 0x421c:
    // Even addresses give low bytes: 0x421c gives index 2, the second data line of port 1 as
    // snes_doAutoJoypad stores it.
    case 0x421e: return (uint8_t)snes->portAutoRead[(adr - 0x4218) / 2];
    case 0x4219:
    case 0x421b:
    case 0x421d:
    case 0x421f: return (uint8_t)(snes->portAutoRead[(adr - 0x4219) / 2] >> 8);
    default: return snes->openBus;
  }
}

void snes_writeReg(Snes* snes, uint16_t adr, uint8_t val) {
  if (adr == 0x4200 || (adr >= 0x4207 && adr <= 0x420a)) forgetQuietSteps(snes);  // timer settings
  // With the limit at 0 the next CPU cycle ends past it and so goes the long way, which handles
  // what is due and works the limit out again.
  snes->quietLimit = 0;  // a DMA started, the joypad timer stopped
  switch (adr) {
    case 0x4016:
      input_latch(snes->input1, val & 1);
      input_latch(snes->input2, val & 1);
      break;
    case 0x4200:
      snes->autoJoyRead = val & 1;
      if (!snes->autoJoyRead) snes->autoJoyTimer = 0;
      snes->hIrqEnabled = val & 0x10;
      snes->vIrqEnabled = val & 0x20;
      // A pending IRQ is dropped only when both timer sources are off; switching off just one
      // leaves it pending.
      if (!snes->hIrqEnabled && !snes->vIrqEnabled) {
        snes->inIrq = false;
        cpu_setIrq(snes->cpu, false);
      }
      // Tests the old enable bit, so it must come before the assignment below. Enabling NMI while
      // the flag is still set raises one at once; writing 0x80 again while enabled raises no
      // second.
      if (!snes->nmiEnabled && (val & 0x80) && snes->inNmi) cpu_nmi(snes->cpu);
      snes->nmiEnabled = val & 0x80;
      break;
    case 0x4201:
      // Only a fall of bit 7 from 1 to 0 counts, so the old ppuLatch is tested before the new one
      // is stored.
      if (!(val & 0x80) && snes->ppuLatch) ppu_read(snes->ppu, 0x37);
      snes->ppuLatch = val & 0x80;
      break;
    case 0x4202: snes->multiplyA = val; break;
    case 0x4203: snes->multiplyResult = (uint16_t)(snes->multiplyA * val); break;
    case 0x4204: snes->divideA = (uint16_t)((snes->divideA & 0xff00) | val); break;
    case 0x4205: snes->divideA = (uint16_t)((snes->divideA & 0x00ff) | (val << 8)); break;
    case 0x4206:
      // Division by zero gives quotient 0xffff and the dividend as remainder. The remainder shares
      // multiplyResult with the product, so each division overwrites the last product: 1000 / 7
      // leaves 142 and 6.
      if (val == 0) {
        snes->divideResult = 0xffff;
        snes->multiplyResult = snes->divideA;
      } else {
        snes->divideResult = (uint16_t)(snes->divideA / val);
        snes->multiplyResult = (uint16_t)(snes->divideA % val);
      }
      break;
    // The timers are nine bits wide and written in two parts, each keeping the other: 0x2c here
    // and 1 to 0x4208 make 0x12c, or 300.
    case 0x4207: snes->hTimer = (uint16_t)((snes->hTimer & 0x100) | val); break;
    case 0x4208: snes->hTimer = (uint16_t)((snes->hTimer & 0x0ff) | ((val & 1) << 8)); break;
    case 0x4209: snes->vTimer = (uint16_t)((snes->vTimer & 0x100) | val); break;
    case 0x420a: snes->vTimer = (uint16_t)((snes->vTimer & 0x0ff) | ((val & 1) << 8)); break;
    case 0x420b: dma_startDma(snes->dma, val, false); break;
    case 0x420c: dma_startDma(snes->dma, val, true); break;
    case 0x420d:
      snes->fastMem = val & 1;
      // Access times depend on fastMem, so the table must be refreshed after the bit changes.
      snes_mapTiming(snes);
      break;
    default: break;
  }
}

// Pulses the latch of both ports high then low, then reads each 16 times. The results are cleared
// first because the bits are ORed in.
void snes_doAutoJoypad(Snes* snes) {
  memset(snes->portAutoRead, 0, sizeof(snes->portAutoRead));
  input_latch(snes->input1, true);
  input_latch(snes->input2, true);
  input_latch(snes->input1, false);
  input_latch(snes->input2, false);
  // The first bit read lands in bit 15: a 1 on that read alone gives 0x8000, so 0x4219 returns
  // 0x80 for port 1.
  for (int p = 15; p >= 0; p--) {
    uint8_t v1 = input_read(snes->input1);
    snes->portAutoRead[0] |= (uint16_t)((v1 & 1) << p);
    snes->portAutoRead[2] |= (uint16_t)(((v1 >> 1) & 1) << p);
    uint8_t v2 = input_read(snes->input2);
    snes->portAutoRead[1] |= (uint16_t)((v2 & 1) << p);
    snes->portAutoRead[3] |= (uint16_t)(((v2 >> 1) & 1) << p);
  }
}
