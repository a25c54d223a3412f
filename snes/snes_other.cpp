// Machine construction and the machine API (buttons, picture, sound, battery
// RAM, save states); the ROM image is put in by snes_rom.cpp.
#include <climits>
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

Snes* snes_init() {
  Snes* snes = (Snes*)calloc(1, sizeof(Snes));
  if (!snes) return nullptr;
  snes->cpu = cpu_init(snes, snes_cpuRead, snes_cpuWrite, snes_cpuIdle);
  snes->apu = apu_init(snes);
  snes->dma = dma_init(snes);
  snes->ppu = ppu_init(snes);
  snes->cart = cart_init(snes);
  snes->input1 = input_init(snes);
  snes->input2 = input_init(snes);
  if (!snes->cpu || !snes->apu || !snes->dma || !snes->ppu || !snes->cart || !snes->input1 || !snes->input2) {
    snes_free(snes);
    return nullptr;
  }
  snes->palTiming = false;
#ifdef TBQ_REFERENCE_ALL
  snes_useReference(snes, snes_referenceAll);
#else
  snes_useReference(snes, 0);
#endif
  return snes;
}

// Each reference switch's bit and its field of SnesReference.
struct ReferenceSwitch {
  unsigned bit;
  bool SnesReference::*field;
};
// clang-format off
static constexpr ReferenceSwitch referenceSwitches[] = {
    {snes_referenceClock, &SnesReference::clock},
    {snes_referenceBus, &SnesReference::bus},
    {snes_referenceRenderer, &SnesReference::renderer},
    {snes_referenceSoundCycles, &SnesReference::soundCycles},
    {snes_referenceVoices, &SnesReference::voices},
    {snes_referenceLines, &SnesReference::lines},
};
// clang-format on

// Whether the list gives every field of SnesReference once, each with a bit
// of its own, and the bits together are snes_referenceAll.
static constexpr bool referenceSwitchesWhole() {
  constexpr int count = sizeof referenceSwitches / sizeof referenceSwitches[0];
  if (count != (int)sizeof(SnesReference)) return false;
  unsigned bits = 0;
  for (int i = 0; i < count; i++) {
    const unsigned bit = referenceSwitches[i].bit;
    if (bit == 0 || (bit & (bit - 1)) != 0 || (bits & bit) != 0) return false;
    bits |= bit;
    for (int j = 0; j < i; j++)
      if (referenceSwitches[j].field == referenceSwitches[i].field) return false;
  }
  return bits == snes_referenceAll;
}
static_assert(referenceSwitchesWhole(), "each field of SnesReference needs one bit of its own in referenceSwitches");

void snes_useReference(Snes* snes, unsigned switches) {
  for (const ReferenceSwitch& s : referenceSwitches) snes->reference.*s.field = (switches & s.bit) != 0;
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

void snes_copyPixels(Snes* snes, uint8_t* pixelData) { ppu_putPixels(snes->ppu, pixelData); }

void snes_copySamples(Snes* snes, int16_t* sampleData, int samplesPerFrame) {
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
  return true;
}
