// Writes the small cartridge that the battery save's end-to-end tests play:
// 32 KiB LoROM with 8 KiB of battery RAM. Its program counts its starts in
// the first byte of that RAM, marks the second with $5A and then waits for
// ever, so the battery RAM changes once at the start of every run.
#include <cstdio>

#include "rombuild.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: make_battery_rom OUTPUT\n");
    return 1;
  }
  RomLayout layout;
  layout.ramShift = 3;  // 8 KiB
  const std::vector<uint8_t> code = {
      0x78,  // SEI
      0x18, 0xFB,  // CLC; XCE (native mode, 8-bit registers)
      0xAF, 0x00, 0x00, 0x70,  // LDA $70:0000
      0x1A,  // INC A
      0x8F, 0x00, 0x00, 0x70,  // STA $70:0000
      0xA9, 0x5A,  // LDA #$5A
      0x8F, 0x01, 0x00, 0x70,  // STA $70:0001
      0x80, 0xFE,  // BRA to itself
  };
  std::vector<uint8_t> rom = buildRom(layout, code);
  return writeImageFile("make_battery_rom", argv[1], rom) ? 0 : 1;
}
