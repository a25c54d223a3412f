// The memory map: per 8 KiB page of the address space, the memory a read
// or write there goes to straight, and the access time of a cycle there.
#include "cart.h"
#include "snes.h"
#include "snes_internal.h"

void snes_mapMemory(Snes* snes) {
  for (int bank = 0; bank < 256; bank++) {
    for (int page = 0; page < 8; page++) {
      const uint8_t* read = nullptr;
      uint8_t* write = nullptr;
      const bool systemBank = bank < 0x40 || (bank >= 0x80 && bank < 0xc0);
      if (bank == 0x7e || bank == 0x7f) {
        write = snes->ram + ((bank & 1) << 16) + (page << 13);
      } else if (systemBank && page == 0) {
        write = snes->ram;
      } else if (!systemBank || page >= 3) {
        write = cart_ramPage(snes->cart, (uint8_t)bank, (uint8_t)page);
        read = cart_romPage(snes->cart, (uint8_t)bank, (uint8_t)page);
      }
      snes->readMap[bank * 8 + page] = write ? write : read;
      snes->writeMap[bank * 8 + page] = write;
    }
  }
}

void snes_mapTiming(Snes* snes) {
  for (int page = 0; page < 2048; page++) {
    const int bank = page >> 3;
    const bool systemBank = bank < 0x40 || (bank >= 0x80 && bank < 0xc0);
    // $4000-$41FF and $4200-$5FFF share a page but not their access time
    snes->accessTime[page] =
        systemBank && (page & 7) == 2 ? 0 : (uint8_t)snes_getAccessTime(snes, (uint32_t)page << 13);
  }
}
