// The reset of every chip and of the machine's own state.
#include <cstring>

#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "input.h"
#include "ppu.h"
#include "snes.h"
#include "snes_internal.h"

// A soft reset keeps work RAM; a hard one zeroes it. palTiming is not touched here, and
// snes_loadRom sets it after its hard reset.
void snes_reset(Snes* snes, bool hard) {
  cpu_reset(snes->cpu, hard);
  apu_reset(snes->apu);
  dma_reset(snes->dma);
  ppu_reset(snes->ppu);
  input_reset(snes->input1);
  input_reset(snes->input2);
  cart_reset(snes->cart);
  if (hard) memset(snes->ram, 0, sizeof(snes->ram));
  snes->ramAdr = 0;
  snes->hPos = 0;
  snes->vPos = 0;
  snes->frames = 0;
  snes->cycles = 0;
  snes->syncCycle = 0;
  snes->apuCatchupCycles = 0.0;
  snes->apuSettledCycles = 0;
  forgetQuietSteps(snes);
  snes->hIrqEnabled = false;
  snes->vIrqEnabled = false;
  snes->nmiEnabled = false;
  // 0x1ff is the largest value the nine-bit timers hold.
  snes->hTimer = 0x1ff;
  snes->vTimer = 0x1ff;
  snes->inNmi = false;
  snes->irqCondition = false;
  snes->inIrq = false;
  snes->inVblank = false;
  memset(snes->portAutoRead, 0, sizeof(snes->portAutoRead));
  snes->autoJoyRead = false;
  snes->autoJoyTimer = 0;
  snes->ppuLatch = false;
  snes->multiplyA = 0xff;
  // These values agree with the operands: 0xff * 0xff is 0xfe01, and 0xffff / 0xff is 0x0101.
  snes->multiplyResult = 0xfe01;
  snes->divideA = 0xffff;
  snes->divideResult = 0x0101;
  snes->fastMem = false;
  snes->openBus = 0;
  snes_mapMemory(snes);
  // Has to follow the clearing of fastMem, or the access times would still reflect the old speed
  // setting.
  snes_mapTiming(snes);
}
