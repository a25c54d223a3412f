// Machine construction and the machine API (buttons, picture, sound, battery
// RAM, save states); the ROM image is put in by snes_rom.cpp.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "dsp.h"
#include "input.h"
#include "ppu.h"
#include "snes.h"
#include "spc.h"

Snes* snes_init() {
  Snes* snes = (Snes*)calloc(1, sizeof(Snes));
  snes->cpu = cpu_init(snes, snes_cpuRead, snes_cpuWrite, snes_cpuIdle);
  snes->apu = apu_init(snes);
  snes->dma = dma_init(snes);
  snes->ppu = ppu_init(snes);
  snes->cart = cart_init(snes);
  snes->input1 = input_init(snes);
  snes->input2 = input_init(snes);
  snes->palTiming = false;
#ifdef TBQ_STEP_CLOCK
  snes_useReference(snes, snes_pathsAll);
#else
  snes_useReference(snes, 0);
#endif
  return snes;
}

void snes_useReference(Snes* snes, unsigned paths) {
  snes->stepClock = (paths & snes_pathClock) != 0;
  snes->generalBus = (paths & snes_pathBus) != 0;
  snes->dotRenderer = (paths & snes_pathRenderer) != 0;
  snes->apu->fullCycles = (paths & snes_pathSound) != 0;
  snes->apu->dsp->plainVoices = (paths & snes_pathVoices) != 0;
  snes->ppu->freshLines = (paths & snes_pathLines) != 0;
  // what the fast paths worked out ahead is worked out again as they now run
  snes->quietLimit = 0;
  snes->apu->quietCycles = 0;
}

void snes_free(Snes* snes) {
  if (!snes) return;
  cpu_free(snes->cpu);
  apu_free(snes->apu);
  dma_free(snes->dma);
  ppu_free(snes->ppu);
  cart_free(snes->cart);
  input_free(snes->input1);
  input_free(snes->input2);
  free(snes);
}

void snes_setButtonState(Snes* snes, int player, int button, bool pressed) {
  Input* input = player == 1 ? snes->input1 : snes->input2;
  if (button < 0 || button > 15) return;
  if (pressed) input->currentState |= (uint16_t)(1u << button);
  else input->currentState &= (uint16_t) ~(1u << button);
}

void snes_setPixelFormat(Snes* snes, int pixelFormat) {
  ppu_setPixelOutputFormat(snes->ppu, pixelFormat ? ppu_pixelOutputFormatBGRX : ppu_pixelOutputFormatXBGR);
}

void snes_setPixels(Snes* snes, uint8_t* pixelData) { ppu_putPixels(snes->ppu, pixelData); }

void snes_setSamples(Snes* snes, int16_t* sampleData, int samplesPerFrame) {
  dsp_getSamples(snes->apu->dsp, sampleData, samplesPerFrame);
}

int snes_saveBattery(Snes* snes, uint8_t* data) {
  int size = 0;
  cart_handleBattery(snes->cart, true, data, &size);
  return size;
}

bool snes_loadBattery(Snes* snes, const uint8_t* data, int size) {
  return cart_handleBattery(snes->cart, false, (uint8_t*)data, &size);
}

int snes_saveState(Snes* snes, uint8_t* data) {
  StateHandler* sh = sh_init(true, nullptr, 0);
  uint32_t id = snes_stateMagic, version = snes_stateVersion, placeholder = snes_stateVersion;
  sh_handleInts(sh, &id, &version, &placeholder, nullptr);
  cart_handleTypeState(snes->cart, sh);
  snes_handleState(snes, sh);
  sh_placeInt(sh, 8, (uint32_t)sh->offset);
  int size = sh->offset;
  if (data) memcpy(data, sh->data, size);
  sh_free(sh);
  return size;
}

// The machine's own fields that cannot be made safe by masking: a state
// holding any of these is refused.
static bool machineStateSane(const Snes* snes) {
  const int lineLength = snes->palTiming ? 1368 : 1364;
  const int frameLines = snes->palTiming ? 313 : 263;
  if ((snes->hPos & 1) || snes->hPos >= lineLength) return false;
  if (snes->vPos >= frameLines) return false;
  if ((snes->autoJoyTimer & 1) || snes->autoJoyTimer > 4224) return false;
  if (!std::isfinite(snes->apuCatchupCycles) || std::fabs(snes->apuCatchupCycles) > 1.0e6) return false;
  return true;
}

bool snes_loadState(Snes* snes, const uint8_t* data, int size) {
  if (!data || size < 0) return false;
  // A state of this machine has exactly the length of the machine's own
  // state: a shorter one (its length word set to match) would read as zeros
  // wherever it ends.
  int backupSize = snes_saveState(snes, nullptr);
  if (size != backupSize) return false;
  StateHandler* sh = sh_init(false, data, size);
  uint32_t id = 0, version = 0, length = 0;
  sh_handleInts(sh, &id, &version, &length, nullptr);
  bool identity = cart_handleTypeState(snes->cart, sh);
  // Keep the current machine so that a state whose contents are out of range
  // leaves it exactly as it was.
  uint8_t* backup = nullptr;
  if (id == snes_stateMagic && version == snes_stateVersion && length == (uint32_t)size && identity)
    backup = (uint8_t*)malloc(backupSize);
  if (!backup) {
    sh_free(sh);
    return false;
  }
  snes_saveState(snes, backup);
  snes_handleState(snes, sh);
  sh_free(sh);
  bool ok = machineStateSane(snes);
  if (!ok) {
    StateHandler* restore = sh_init(false, backup, backupSize);
    uint32_t skip[3];
    sh_handleInts(restore, &skip[0], &skip[1], &skip[2], nullptr);
    cart_handleTypeState(snes->cart, restore);
    snes_handleState(snes, restore);
    sh_free(restore);
  }
  free(backup);
  return ok;
}

void snes_runCpuCycle(Snes* snes) { cpu_runOpcode(snes->cpu); }

void snes_runSpcCycle(Snes* snes) { spc_runOpcode(snes->apu->spc); }
