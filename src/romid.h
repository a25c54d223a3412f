// The identity of the one ROM image the program accepts: its size and its
// checksum, fixed when the program is built, and the bytes of the game's reset
// path that identify the game when no checksum was fixed.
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

// The game's reset path as it stands at $00:8000 (file offset 0): CLC, XCE,
// SEI, REP #$20, LDA #$0000, TCD, SEP #$20, LDA #$00, PHA, PLB; and the
// emulation-mode reset vector at $00:FFFC (file offset $7FFC) pointing at it.
inline bool romid_fingerprintOk(const uint8_t* image, size_t n) {
  static const uint8_t resetPath[15] = {0x18, 0xFB, 0x78, 0xC2, 0x20, 0xA9, 0x00, 0x00,
                                        0x5B, 0xE2, 0x20, 0xA9, 0x00, 0x48, 0xAB};
  if (n != romid_gameSize) return false;
  for (int i = 0; i < 15; i++)
    if (image[i] != resetPath[i]) return false;
  return image[0x7FFC] == 0x00 && image[0x7FFD] == 0x80;
}
