// The identity of the one ROM image the program accepts: its size and its
// checksum, fixed when the program is built, and the bytes of the game that
// identify it when no checksum was fixed. Those bytes are the ROM fingerprint
// (gen/rom_fingerprint.txt), turned into a table at build time: every byte
// the generated code and the entry lists rely on.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum register: reflected polynomial 0xEDB88320, start 0xFFFFFFFF,
// no final inversion (the complement of the usual CRC-32 of the bytes).
inline uint32_t romid_crcRegister(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= data[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
  }
  return c;
}

constexpr uint32_t romid_gameSize = 4194304;  // the game's image: 4 MiB, LoROM

// One byte of the fingerprint: its CPU address, its offset in the image (the
// game's LoROM mapping), its value and the fingerprint line that gives it.
struct RomidByte {
  uint32_t adr;
  uint32_t offset;
  uint8_t value;
  int line;
};

#include "rom_fingerprint.h"  // romid_fingerprint[], romid_fingerprintFile (generated)

constexpr size_t romid_fingerprintCount = sizeof romid_fingerprint / sizeof romid_fingerprint[0];

// True when the image has the game's size and holds every fingerprint byte.
// Otherwise false; for an image of the right size `bad` (when given) is the
// record of the lowest address that differs and `got` the byte found there.
inline bool romid_fingerprintOk(const uint8_t* image, size_t n, const RomidByte** bad = nullptr,
                                uint8_t* got = nullptr) {
  if (bad) *bad = nullptr;
  if (n != romid_gameSize) return false;
  for (const RomidByte& b : romid_fingerprint)  // in address order
    if (image[b.offset] != b.value) {
      if (bad) *bad = &b;
      if (got) *got = image[b.offset];
      return false;
    }
  return true;
}
