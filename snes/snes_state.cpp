// The save state: the machine's state function, which saves and restores
// the machine's own state and every chip's, and the API's saving, sizing
// and loading of a whole state with its header.
#include <climits>
#include <cmath>
#include <cstring>

#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "dsp.h"
#include "input.h"
#include "ppu.h"
#include "snes.h"
#include "snes_internal.h"

void snes_handleState(Snes* snes, StateHandler* sh) {
  settleApuSteps(snes);
  forgetQuietSteps(snes);
  sh_handleBools(sh, &snes->palTiming, &snes->hIrqEnabled, &snes->vIrqEnabled, &snes->nmiEnabled, &snes->inNmi,
                 &snes->irqCondition, &snes->inIrq, &snes->inVblank, &snes->autoJoyRead, &snes->ppuLatch,
                 &snes->fastMem, nullptr);
  sh_handleBytes(sh, &snes->multiplyA, &snes->openBus, nullptr);
  sh_handleWords(sh, &snes->hPos, &snes->vPos, &snes->hTimer, &snes->vTimer, &snes->portAutoRead[0],
                 &snes->portAutoRead[1], &snes->portAutoRead[2], &snes->portAutoRead[3], &snes->autoJoyTimer,
                 &snes->multiplyResult, &snes->divideA, &snes->divideResult, nullptr);
  sh_handleInts(sh, &snes->ramAdr, &snes->frames, nullptr);
  sh_handleLongLongs(sh, &snes->cycles, &snes->syncCycle, nullptr);
  if (!sh->saving) snes->apuSettledCycles = snes->cycles;  // settled above
  sh_handleDoubles(sh, &snes->apuCatchupCycles, nullptr);
  sh_handleByteArray(sh, snes->ram, sizeof(snes->ram));
  // The WRAM port address indexes work RAM: keep it in range whatever the
  // string held.
  if (!sh->saving) snes->ramAdr &= 0x1ffff;
  if (!sh->saving) snes_mapTiming(snes);
  cpu_handleState(snes->cpu, sh);
  dma_handleState(snes->dma, sh);
  ppu_handleState(snes->ppu, sh);
  apu_handleState(snes->apu, sh);
  input_handleState(snes->input1, sh);
  input_handleState(snes->input2, sh);
  cart_handleState(snes->cart, sh);
}

// The whole state through `sh`: the header (magic, version and the total
// length, patched in at the end), the cartridge identity and every chip.
static void saveWhole(Snes* snes, StateHandler* sh) {
  uint32_t id = snes_stateMagic, version = snes_stateVersion, placeholder = snes_stateVersion;
  sh_handleInts(sh, &id, &version, &placeholder, nullptr);
  cart_handleTypeState(snes->cart, sh);
  snes_handleState(snes, sh);
  sh_placeInt(sh, 8, (uint32_t)sh->offset);
}

int snes_stateSize(Snes* snes) {
  StateHandler sh = sh_saver(nullptr, 0);
  saveWhole(snes, &sh);
  return sh.offset;
}

int snes_saveState(Snes* snes, uint8_t* data) {
  if (!data) return snes_stateSize(snes);
  // The caller's buffer holds snes_stateSize bytes (its room is the
  // caller's to know): the state is written straight into it.
  StateHandler sh = sh_saver(data, INT32_MAX);
  saveWhole(snes, &sh);
  return sh.offset;
}

// The machine's own fields that cannot be made safe by masking: a state
// holding any of these out of range is refused.
struct StateTiming {
  bool palTiming;
  uint16_t hPos, vPos, autoJoyTimer;
  double apuCatchupCycles;
};

static bool machineStateSane(const StateTiming& t) {
  const int lineLength = t.palTiming ? 1368 : 1364;
  const int frameLines = t.palTiming ? 313 : 263;
  if ((t.hPos & 1) || t.hPos >= lineLength) return false;
  if (t.vPos >= frameLines) return false;
  if ((t.autoJoyTimer & 1) || t.autoJoyTimer > 4224) return false;
  if (!std::isfinite(t.apuCatchupCycles) || std::fabs(t.apuCatchupCycles) > 1.0e6) return false;
  return true;
}

// The values of those fields in a state of this machine's length, taken
// from the places that the machine's own state gives them in the string.
static StateTiming stateTiming(const uint8_t* data, const int32_t* at) {
  StateTiming t;
  t.palTiming = data[at[0]] != 0;
  memcpy(&t.hPos, data + at[1], 2);
  memcpy(&t.vPos, data + at[2], 2);
  memcpy(&t.autoJoyTimer, data + at[3], 2);
  memcpy(&t.apuCatchupCycles, data + at[4], 8);
  return t;
}

bool snes_loadState(Snes* snes, const uint8_t* data, int size) {
  if (!data || size < 0) return false;
  // A state of this machine has exactly the length of the machine's own
  // state (a shorter one, its length word set to match, would read as zeros
  // wherever it ends); the same pass finds where the checked fields lie.
  const void* fields[5] = {&snes->palTiming, &snes->hPos, &snes->vPos, &snes->autoJoyTimer,
                           &snes->apuCatchupCycles};
  int32_t at[5];
  StateHandler own = sh_locator(fields, at, 5);
  saveWhole(snes, &own);
  if (size != own.offset) return false;
  for (int32_t a : at)
    if (a < 0) return false;
  StateHandler sh = sh_loader(data, size);
  uint32_t id = 0, version = 0, length = 0;
  sh_handleInts(&sh, &id, &version, &length, nullptr);
  // Only the cartridge identity is read before the state is known good: it
  // is compared, and nothing of the machine changes.
  bool identity = cart_handleTypeState(snes->cart, &sh);
  if (id != snes_stateMagic || version != snes_stateVersion || length != (uint32_t)size || !identity) return false;
  if (!machineStateSane(stateTiming(data, at))) return false;
  snes_handleState(snes, &sh);
  // The outputs that the state does not hold start afresh, so that the
  // frames after the load give the same picture and sound whatever the
  // machine held before it.
  ppu_clearPicture(snes->ppu);
  dsp_restartRing(snes->apu->dsp, snes->apu->cycles);
  return true;
}
