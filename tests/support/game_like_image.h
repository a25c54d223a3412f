// A 4 MiB LoROM image that holds every byte of the game's ROM fingerprint
// (the table romid.h is built with) and nothing else of the game, with a
// cartridge header asking for 8 KiB of battery RAM.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "romid.h"

inline std::vector<uint8_t> gameLikeImage() {
  std::vector<uint8_t> img(4194304);
  for (uint32_t i = 0; i < img.size(); i++) img[i] = (uint8_t)(i * 7u + (i >> 12));
  img[15] = 0x80;  // after the reset code's first instructions: BRA to itself
  img[16] = 0xFE;
  uint8_t* h = img.data() + 0x7FC0;
  memcpy(h, "TOBRAKIN TEST        ", 21);
  h[0x15] = 0x20;  // LoROM
  h[0x16] = 0x02;  // ROM, RAM and battery
  h[0x17] = 0x0C;  // 4 MiB
  h[0x18] = 0x03;  // 8 KiB
  h[0x19] = 0x01;
  h[0x1C] = 0xFF;
  h[0x1D] = 0xFF;
  h[0x1E] = 0x00;
  h[0x1F] = 0x00;
  h[0x3C] = 0x00;
  h[0x3D] = 0x80;
  for (const RomidByte& b : romid_fingerprint) img[b.offset] = b.value;
  return img;
}
