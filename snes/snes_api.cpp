// Machine construction and the machine API (the reference switches,
// buttons, picture, sound, battery RAM); the ROM image is put in by
// snes_rom.cpp, the save states by snes_state.cpp.
#include <cstdlib>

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
