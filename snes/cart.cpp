/*
 * Holds the cartridge's ROM copy and battery RAM and turns a bank and 16-bit address into an
 * offset in one of them. Reads, writes and the page lookups share two index helpers, whose -1
 * means not mapped; reads then give the machine's open bus value and writes are dropped. cart_load
 * sets the type and sizes that the decoding depends on, so until it succeeds nothing is mapped.
 */
#include "cart.h"

#include <cstdlib>
#include <cstring>

#include "snes.h"

Cart* cart_init(Snes* snes) {
  Cart* cart = (Cart*)calloc(1, sizeof(Cart));
  if (!cart) return nullptr;
  cart->snes = snes;
  return cart;
}

void cart_free(Cart* cart) {
  if (!cart) return;
  free(cart->rom);
  free(cart->ram);
  free(cart);
}

void cart_reset(Cart* cart) { (void)cart; }

// The old buffers are freed before the new image is copied, so `rom` must not point into the
// cartridge's own ROM.
bool cart_load(Cart* cart, int type, const uint8_t* rom, int romSize, int ramSize) {
  free(cart->rom);
  free(cart->ram);
  cart->rom = nullptr;
  cart->ram = nullptr;
  if (romSize < 0) romSize = 0;
  if (ramSize < 0) ramSize = 0;
  if ((uint32_t)ramSize > cart_maxRamSize) ramSize = (int)cart_maxRamSize;
  // malloc(0) may return null, which the check below would take for lack of memory, so an empty
  // ROM still gets one byte.
  cart->rom = (uint8_t*)malloc(romSize > 0 ? romSize : 1);
  if (ramSize > 0) cart->ram = (uint8_t*)calloc(ramSize, 1);
  if (!cart->rom || (ramSize > 0 && !cart->ram)) {
    // no cartridge rather than half of one
    free(cart->rom);
    free(cart->ram);
    cart->rom = nullptr;
    cart->ram = nullptr;
    cart->type = 0;
    cart->romSize = cart->ramSize = 0;
    return false;
  }
  if (romSize > 0) memcpy(cart->rom, rom, romSize);
  cart->type = (uint8_t)type;
  cart->romSize = (uint32_t)romSize;
  cart->ramSize = (uint32_t)ramSize;
  return true;
}

// Index into battery RAM for a CPU address, or -1 outside the RAM window.
static int32_t ramIndex(const Cart* cart, uint8_t bank, uint16_t adr) {
  if (cart->ramSize == 0) return -1;
  switch (cart->type) {
    case 1:
      // Bank 0x71, address 0x0010 gives 0x8010; with 8 KiB of RAM the mask folds that to 0x0010.
      if (((bank >= 0x70 && bank < 0x7e) || bank >= 0xf0) && adr < 0x8000)
        return (int32_t)((((uint32_t)(bank & 0x0f) << 15) | adr) & (cart->ramSize - 1));
      return -1;
    case 2:
    case 3:
      // Each bank adds 8 KiB: bank 0x21, address 0x6123 gives 0x42123 before the mask.
      if ((bank & 0x40) == 0 && adr >= 0x6000 && adr < 0x8000)
        return (int32_t)((((uint32_t)(bank & 0x3f) << 13) | (adr & 0x1fff)) & (cart->ramSize - 1));
      return -1;
    default: return -1;
  }
}

// Index into the ROM image for a CPU address, or -1 where the ROM is not
// mapped (battery RAM and the system area take precedence).
static int64_t romIndex(const Cart* cart, uint8_t bank, uint16_t adr) {
  if (cart->type == 0 || cart->romSize == 0) return -1;
  if (ramIndex(cart, bank, adr) >= 0) return -1;
  bool romArea = (bank & 0x40) != 0 || adr >= 0x8000;
  if (!romArea) return -1;
  uint32_t index;
  switch (cart->type) {
    case 1: index = ((uint32_t)(bank & 0x7f) << 15) | (adr & 0x7fff); break;
    case 2: index = ((uint32_t)(bank & 0x3f) << 16) | adr; break;
    // Banks below 0x80 reach the image from 4 MiB up: bank 0x40, address 0 gives 0x400000, while
    // bank 0xc0 gives 0.
    default: index = ((uint32_t)(bank & 0x3f) << 16) | (bank < 0x80 ? 0x400000u : 0u) | adr; break;
  }
  return index & (cart->romSize - 1);
}

uint8_t cart_read(Cart* cart, uint8_t bank, uint16_t adr) {
  if (cart->type == 0 || cart->romSize == 0) return cart->snes->openBus;
  int32_t ri = ramIndex(cart, bank, adr);
  if (ri >= 0) return cart->ram[ri];
  int64_t index = romIndex(cart, bank, adr);
  return index >= 0 ? cart->rom[index] : cart->snes->openBus;
}

// A page is one run of 8 KiB: every address of it maps to consecutive bytes
// of the ROM image (or of the battery RAM) exactly when the first and the
// last do and their distance is the page's, as every mapping is linear
// between wraps.
static bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

const uint8_t* cart_romPage(const Cart* cart, uint8_t bank, uint8_t page) {
  // The size mask repeats the image evenly only for a power of two, and an image under 8 KiB would
  // wrap inside the page.
  if (!isPowerOfTwo(cart->romSize) || cart->romSize < 0x2000) return nullptr;
  const uint16_t first = (uint16_t)(page << 13), last = (uint16_t)(first + 0x1fff);
  int64_t a = romIndex(cart, bank, first), b = romIndex(cart, bank, last);
  if (a < 0 || b != a + 0x1fff) return nullptr;
  return cart->rom + a;
}

uint8_t* cart_ramPage(const Cart* cart, uint8_t bank, uint8_t page) {
  if (!isPowerOfTwo(cart->ramSize) || cart->ramSize < 0x2000) return nullptr;
  const uint16_t first = (uint16_t)(page << 13), last = (uint16_t)(first + 0x1fff);
  int32_t a = ramIndex(cart, bank, first), b = ramIndex(cart, bank, last);
  if (a < 0 || b != a + 0x1fff) return nullptr;
  return cart->ram + a;
}

void cart_write(Cart* cart, uint8_t bank, uint16_t adr, uint8_t val) {
  int32_t ri = ramIndex(cart, bank, adr);
  if (ri >= 0) cart->ram[ri] = val;
}

// Saving with null `data` only reports the size, so a caller can ask first and allocate after.
// Loading takes only an exact size match and otherwise leaves the RAM untouched.
bool cart_handleBattery(Cart* cart, bool save, uint8_t* data, int* size) {
  if (save) {
    *size = (int)cart->ramSize;
    if (data && cart->ram) memcpy(data, cart->ram, cart->ramSize);
    return true;
  }
  if (*size < 0 || (uint32_t)*size != cart->ramSize) return false;
  if (cart->ram && cart->ramSize > 0) memcpy(cart->ram, data, cart->ramSize);
  return true;
}

// Loading reads into locals and compares, so a mismatch returns false with the cartridge
// unchanged.
bool cart_handleTypeState(Cart* cart, StateHandler* sh) {
  if (sh->saving) {
    sh_handleBytes(sh, &cart->type, nullptr);
    sh_handleInts(sh, &cart->romSize, &cart->ramSize, nullptr);
    return true;
  }
  uint8_t type = 0;
  uint32_t romSize = 0, ramSize = 0;
  sh_handleBytes(sh, &type, nullptr);
  sh_handleInts(sh, &romSize, &ramSize, nullptr);
  return type == cart->type && romSize == cart->romSize && ramSize == cart->ramSize;
}

// The length comes from the loaded cartridge, not the state, so on loading cart_handleTypeState
// must have matched first.
void cart_handleState(Cart* cart, StateHandler* sh) {
  if (cart->ram && cart->ramSize > 0) sh_handleByteArray(sh, cart->ram, (int)cart->ramSize);
}
