// The cartridge: the machine's copy of the ROM image, the battery RAM and the
// LoROM / HiROM / ExHiROM address decoding.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

struct Cart {
  Snes* snes;
  uint8_t type;  // 0 none, 1 LoROM, 2 HiROM, 3 ExHiROM
  uint8_t* rom;
  uint32_t romSize;
  uint8_t* ram;
  uint32_t ramSize;
};

// The largest battery RAM any of the mappings can address: the LoROM window
// is banks $70-$7D of 32 KiB each (the bank's low nibble selects, so 16 x 32 KiB).
constexpr uint32_t cart_maxRamSize = 0x80000;

Cart* cart_init(Snes* snes);
void cart_free(Cart* cart);
void cart_reset(Cart* cart);
// False, with no cartridge left in, when there is no memory for the ROM or
// the battery RAM.
bool cart_load(Cart* cart, int type, const uint8_t* rom, int romSize, int ramSize);
uint8_t cart_read(Cart* cart, uint8_t bank, uint16_t adr);
void cart_write(Cart* cart, uint8_t bank, uint16_t adr, uint8_t val);
// The 8 KiB of ROM image (or battery RAM) that page `page` (0-7) of `bank`
// reads as consecutive bytes, or null when that page is not all ROM (or
// all battery RAM) of the cartridge.
const uint8_t* cart_romPage(const Cart* cart, uint8_t bank, uint8_t page);
uint8_t* cart_ramPage(const Cart* cart, uint8_t bank, uint8_t page);
bool cart_handleBattery(Cart* cart, bool save, uint8_t* data, int* size);
bool cart_handleTypeState(Cart* cart, StateHandler* sh);
void cart_handleState(Cart* cart, StateHandler* sh);
