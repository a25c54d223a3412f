// Machine construction, ROM image loading and the machine API.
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

static void copyText(char* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; i++) {
    uint8_t c = src[i];
    dst[i] = (c < 0x20 || c > 0x7e) ? '.' : (char)c;
  }
  dst[count] = 0;
}

static void readHeader(const uint8_t* data, int length, int location, CartHeader* header) {
  const uint8_t* h = data + location;
  // version
  if (h[0x1a] == 0x33) header->headerVersion = 3;
  else if (h[0x14] == 0) header->headerVersion = 2;
  else header->headerVersion = 1;
  copyText(header->name, h, 21);
  header->speed = h[0x15] >> 4;
  header->type = h[0x15] & 0xf;
  header->coprocessor = h[0x16] >> 4;
  header->chips = h[0x16] & 0xf;
  header->romSize = 1024u << (h[0x17] & 31);
  header->ramSize = 1024u << (h[0x18] & 31);
  header->region = h[0x19];
  header->maker = h[0x1a];
  header->version = h[0x1b];
  header->checksumComplement = (uint16_t)(h[0x1c] | (h[0x1d] << 8));
  header->checksum = (uint16_t)(h[0x1e] | (h[0x1f] << 8));
  if (header->headerVersion == 3) {
    copyText(header->makerCode, h - 0x10, 2);
    copyText(header->gameCode, h - 0x0e, 4);
    header->flashSize = 1024u << (h[-4] & 31);
    header->exRamSize = 1024u << (h[-3] & 31);
    header->specialVersion = h[-2];
  }
  if (header->headerVersion >= 2) header->exCoprocessor = h[-1];
  header->pal = (header->region >= 2 && header->region <= 12) || header->region == 17;
  header->cartType = location < 0x9000 ? 1 : (location > 0x400000 ? 3 : 2);

  int score = 0;
  score += (header->speed == 2 || header->speed == 3) ? 5 : -4;
  score += (header->type <= 3 || header->type == 5) ? 5 : -2;
  score += (header->coprocessor <= 5 || header->coprocessor >= 14) ? 5 : -2;
  score += (header->chips <= 6 || header->chips == 9 || header->chips == 10) ? 5 : -2;
  score += header->region <= 20 ? 5 : -2;
  score += (header->checksum + header->checksumComplement == 0xffff) ? 8 : -6;
  uint16_t reset = (uint16_t)(h[0x3c] | (h[0x3d] << 8));
  score += reset >= 0x8000 ? 8 : -20;
  int64_t opLoc = (int64_t)location + 0x40 - 0x8000 + (reset & 0x7fff);
  uint8_t op = 0xff;
  if (opLoc >= 0 && opLoc < length) {
    op = data[opLoc];
  } else {
    score -= 14;
  }
  if (op == 0x78 || op == 0x18) score += 6;
  else if (op == 0x4c || op == 0x5c || op == 0x9c) score += 3;
  else if (op == 0x00 || op == 0xff || op == 0xdb) score -= 6;
  header->score = (int16_t)score;
}

bool snes_loadRom(Snes* snes, const uint8_t* data, int length) {
  if (length < 0x8000) {
    printf("Failed to load rom: rom to small (%d bytes)\n", length);
    return false;
  }
  // No mapping reaches past 8 MiB of ROM (ExHiROM), and the sizes below must
  // not overflow: a longer image (beyond a copier header) is refused.
  if (length > snes_maxImageLength) {
    printf("Failed to load rom: rom too big (%d bytes; the cartridge mappings address %d)\n",
           length, snes_maxRomSize);
    return false;
  }
  static const int locations[6] = {0x7fc0, 0x81c0, 0xffc0, 0x101c0, 0x40ffc0, 0x4101c0};
  CartHeader headers[6];
  memset(headers, 0, sizeof(headers));
  for (int i = 1; i < 6; i++) headers[i].score = -50;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && length <= locations[i] + 0x3f) break;
    readHeader(data, length, locations[i], &headers[i]);
  }
  int used = 0;
  int max = 0;
  for (int i = 5; i >= 0; i--) {
    if (headers[i].score > max) {
      max = headers[i].score;
      used = i;
    }
  }
  if (used & 1) {
    data += 512;
    length -= 512;
  }
  if (length > snes_maxRomSize) {
    printf("Failed to load rom: rom too big (%d bytes; the cartridge mappings address %d)\n",
           length, snes_maxRomSize);
    return false;
  }
  int newLength = 0x8000;
  while (newLength < length) newLength *= 2;
  uint8_t* newData = (uint8_t*)calloc(newLength, 1);
  memcpy(newData, data, length);
  int test = 1;
  int n = length;
  while (n != newLength) {
    if (n & test) {
      memcpy(newData + n, newData + n - test, test);
      n += test;
    }
    test *= 2;
  }
  const CartHeader* hd = &headers[used];
  static const char* typeNames[4] = {"(none)", "LoROM", "HiROM", "ExHiROM"};
  uint32_t ramSize = hd->chips != 0 ? hd->ramSize : 0;
  // A header can ask for far more RAM than any mapping reaches; the
  // cartridge keeps what the mappings can address.
  if (ramSize > cart_maxRamSize) ramSize = cart_maxRamSize;
  printf("Loaded %s rom (%s)\n", typeNames[hd->cartType], hd->pal ? "PAL" : "NTSC");
  printf("\"%s\"\n", hd->name);
  bool bank32 = used < 2;
  printf("%s banks: %d, ramsize: %d\n", bank32 ? "32K" : "64K",
         bank32 ? newLength / 0x8000 : newLength / 0x10000, (int)ramSize);
  cart_load(snes->cart, hd->cartType, newData, newLength, (int)ramSize);
  snes_reset(snes, true);
  snes->palTiming = hd->pal;
  free(newData);
  return true;
}

void snes_setButtonState(Snes* snes, int player, int button, bool pressed) {
  Input* input = player == 1 ? snes->input1 : snes->input2;
  if (button < 0 || button > 15) return;
  if (pressed) input->currentState |= (uint16_t)(1u << button);
  else input->currentState &= (uint16_t)~(1u << button);
}

void snes_setPixelFormat(Snes* snes, int pixelFormat) {
  ppu_setPixelOutputFormat(snes->ppu, pixelFormat ? ppu_pixelOutputFormatBGRX
                                                  : ppu_pixelOutputFormatXBGR);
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
  if (!std::isfinite(snes->apuCatchupCycles) || std::fabs(snes->apuCatchupCycles) > 1.0e6)
    return false;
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
