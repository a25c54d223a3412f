// The ROM image as the CPU sees it: loaded through the machine's own ROM
// loading and read through the cartridge mapping.
#include <string>
#include <vector>

#include "cart.h"
#include "rc_rt.h"
#include "recomp.h"
#include "snes.h"

bool rg_loadImage(RgImage& img, const std::vector<uint8_t>& data, std::string& err) {
  img.snes = snes_init();
  if (!snes_loadRom(img.snes, data.data(), (int)data.size())) {
    err = "the image could not be loaded";
    snes_free(img.snes);
    img.snes = nullptr;
    return false;
  }
  return true;
}

void rg_freeImage(RgImage& img) {
  snes_free(img.snes);
  img.snes = nullptr;
}

uint8_t rg_byte(const RgImage& img, uint32_t adr) {
  return cart_read(img.snes->cart, (uint8_t)(adr >> 16), (uint16_t)adr);
}

bool rg_isRom(const RgImage& img, uint32_t adr) {
  const uint8_t bank = (uint8_t)(adr >> 16);
  const uint16_t a = (uint16_t)adr;
  if (!img.snes || !isRomAddress(bank, a)) return false;
  Cart* cart = img.snes->cart;
  if (cart->type == 0 || cart->romSize == 0) return false;
  // Battery RAM answers a write; ROM does not. Probe and restore.
  const uint8_t v0 = cart_read(cart, bank, a);
  cart_write(cart, bank, a, (uint8_t)(v0 ^ 0xff));
  const uint8_t v1 = cart_read(cart, bank, a);
  if (v1 != v0) {
    cart_write(cart, bank, a, v0);
    return false;
  }
  return true;
}
