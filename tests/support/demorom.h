// Two synthetic picture demos for the benchmarks, LoROM images built here:
// - layers: Mode 1 with three backgrounds, 128 moving sprites (16 and 32
//   pixels), colour math with the sub screen at half, a window on BG2, and
//   HDMA per line on the BG1 scroll, the fixed colour and the window edges;
//   the NMI handler copies the sprite table by DMA and scrolls BG2 and BG3,
//   the main loop moves the sprites in work RAM.
// - mode7: a rotating Mode 7 plane with perspective from four HDMA channels
//   on the matrix (the tables of 32 angles lie in the image and the NMI
//   handler points the channels at the next one), the 128 moving sprites on
//   top.
// The graphics are random data from the image.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "scriptrom.h"

namespace demorom {

using scriptrom::Asm;

// Common start: native mode, stack, direct page 0, A 8-bit, X/Y 16-bit,
// forced blank; VRAM from $01:8000 (64 KiB from banks $01-$02), CGRAM from
// $03:8000, the sprite table in work RAM $0200 from $03:8200; the PPU
// registers from the (register, value) list at `regs` (ends with $FF).
inline void start(Asm& a) {
  a.emit({0x78, 0x18, 0xfb, 0xc2, 0x30});  // sei; clc; xce; rep #$30
  a.emit({0xa9, 0xff, 0x1f, 0x1b});  // lda #$1fff; tcs
  a.emit({0xa9, 0x00, 0x00, 0x5b, 0xe2, 0x20});  // lda #0; tcd; sep #$20
  a.emit({0xa9, 0x80, 0x8d, 0x00, 0x21});  // forced blank
  // VRAM: two 32 KiB DMAs of mode 1 to $2118
  a.emit({0xa9, 0x80, 0x8d, 0x15, 0x21, 0x9c, 0x16, 0x21, 0x9c, 0x17, 0x21});
  for (uint8_t bank : {0x01, 0x02}) {
    a.emit({0xa2, 0x01, 0x18, 0x8e, 0x00, 0x43});  // ldx #$1801; stx $4300
    a.emit({0xa2, 0x00, 0x80, 0x8e, 0x02, 0x43});  // ldx #$8000; stx $4302
    a.emit({0xa9, bank, 0x8d, 0x04, 0x43});  // lda #bank; sta $4304
    a.emit({0xa2, 0x00, 0x80, 0x8e, 0x05, 0x43});  // ldx #$8000; stx $4305
    a.emit({0xa9, 0x01, 0x8d, 0x0b, 0x42});  // lda #1; sta $420b
  }
  // CGRAM: 512 bytes to $2122
  a.emit({0x9c, 0x21, 0x21, 0xa2, 0x00, 0x22, 0x8e, 0x00, 0x43, 0xa2, 0x00, 0x80, 0x8e, 0x02, 0x43});
  a.emit({0xa9, 0x03, 0x8d, 0x04, 0x43, 0xa2, 0x00, 0x02, 0x8e, 0x05, 0x43});
  a.emit({0xa9, 0x01, 0x8d, 0x0b, 0x42});
  // the sprite table into work RAM $0200
  a.emit({0xa2, 0x00, 0x00});
  a.label("oamcopy");
  a.emit(
      {0xbf, 0x00, 0x82, 0x03, 0x9d, 0x00, 0x02, 0xe8, 0xe0, 0x20, 0x02});  // lda $038200,x; sta $0200,x; inx; cpx #544
  a.branch(0xd0, "oamcopy");
  // the register list
  a.emit({0xa2, 0x00, 0x00});
  a.label("regs");
  a.emit({0xbf, 0x00, 0x84, 0x03, 0xc9, 0xff});  // lda $038400,x; cmp #$ff
  a.branch(0xf0, "regsdone");
  a.emit({0xa8, 0xbf, 0x01, 0x84, 0x03, 0x99, 0x00, 0x21, 0xe8, 0xe8});  // tay; lda $038401,x; sta $2100,y; inx; inx
  a.branch(0x80, "regs");
  a.label("regsdone");
}

// The main loop: wait for the NMI, then move the 128 sprites (x += the low
// bits of the tile number + 1), forever.
inline void mainLoop(Asm& a) {
  a.emit({0xa9, 0x81, 0x8d, 0x00, 0x42});  // NMI and joypad reading on
  a.emit({0xa9, 0x0f, 0x8d, 0x00, 0x21});  // screen on
  a.label("main");
  a.emit({0xcb, 0xa2, 0x00, 0x00});  // wai; ldx #0
  a.label("move");
  a.emit({0xbd, 0x02, 0x02, 0x29, 0x03, 0x1a, 0x18, 0x7d, 0x00, 0x02, 0x9d, 0x00, 0x02});
  // lda $0202,x; and #3; inc; clc; adc $0200,x; sta $0200,x
  a.emit({0xe8, 0xe8, 0xe8, 0xe8, 0xe0, 0x00, 0x02});  // inx x4; cpx #512
  a.branch(0xd0, "move");
  a.branch(0x80, "main");
}

// NMI handler start: save A and X, acknowledge, copy the sprite table.
inline void nmiStart(Asm& a) {
  a.label("nmi");
  a.emit({0x48, 0xda, 0xad, 0x10, 0x42});  // pha; phx; lda $4210
  a.emit({0x9c, 0x02, 0x21, 0x9c, 0x03, 0x21});
  a.emit({0xa2, 0x00, 0x04, 0x8e, 0x00, 0x43, 0xa2, 0x00, 0x02, 0x8e, 0x02, 0x43});
  a.emit({0x9c, 0x04, 0x43, 0xa2, 0x20, 0x02, 0x8e, 0x05, 0x43, 0xa9, 0x01, 0x8d, 0x0b, 0x42});
  a.emit({0xe6, 0x10});  // inc $10: the frame count
}

inline void nmiEnd(Asm& a) { a.emit({0xfa, 0x68, 0x40}); }  // plx; pla; rti

inline void put16(std::vector<uint8_t>& img, size_t at, uint16_t v) {
  img[at] = (uint8_t)v;
  img[at + 1] = (uint8_t)(v >> 8);
}

// The image around the code: random graphics in banks $01-$03, the
// register list at $03:8400, the vectors.
inline std::vector<uint8_t> image(int size, Asm& a, const std::vector<uint8_t>& regs, uint64_t seed) {
  a.resolve();
  RomLayout layout;
  layout.size = size;
  std::vector<uint8_t> img = buildRom(layout, a.bytes);
  scriptrom::Rng r{seed};
  for (int i = 0x8000; i < 0x20000; i++) img[i] = (uint8_t)r.next();
  for (int i = 0; i < 128; i++) img[0x18200 + 4 * i + 1] = (uint8_t)r.below(224);  // on screen
  for (int i = 0; i < 32; i++) img[0x18200 + 512 + i] = (uint8_t)r.next();
  for (size_t i = 0; i < regs.size(); i++) img[0x18400 + i] = regs[i];
  img[0x18400 + regs.size()] = 0xff;
  put16(img, 0x7fea, (uint16_t)(0x8000 + a.at("nmi")));
  return img;
}

inline std::vector<uint8_t> layers() {
  Asm a;
  start(a);
  // HDMA: channel 2 BG1 H scroll (mode 2), 3 fixed colour (mode 0), 4 the
  // window 1 edges (mode 1), tables in bank $04
  const uint8_t ch[3][3] = {{0x02, 0x0d, 0x00}, {0x00, 0x32, 0x08}, {0x01, 0x26, 0x10}};
  for (int c = 0; c < 3; c++) {
    uint8_t base = (uint8_t)(0x20 + 0x10 * c);
    a.emit({0xa9, ch[c][0], 0x8d, base, 0x43, 0xa9, ch[c][1], 0x8d, (uint8_t)(base + 1), 0x43});
    a.emit({0xa2, 0x00, (uint8_t)(0x80 + ch[c][2]), 0x8e, (uint8_t)(base + 2), 0x43});
    a.emit({0xa9, 0x04, 0x8d, (uint8_t)(base + 4), 0x43});
  }
  mainLoop(a);
  nmiStart(a);
  a.emit({0xa9, 0x1c, 0x8d, 0x0c, 0x42});  // HDMA channels 2-4
  a.emit({0xa5, 0x10, 0x8d, 0x0f, 0x21, 0x9c, 0x0f, 0x21, 0x8d, 0x12, 0x21, 0x9c, 0x12, 0x21});
  nmiEnd(a);
  const std::vector<uint8_t> regs = {
      0x05, 0x09,  // Mode 1, BG3 in front
      0x07, 0x50, 0x08, 0x58, 0x09, 0x60,  // maps
      0x0b, 0x21, 0x0c, 0x04,  // tiles
      0x01, 0x63,  // sprites 16/32 at $6000
      0x2c, 0x13, 0x2d, 0x06,  // main BG1, BG2, sprites; sub BG2, BG3
      0x23, 0x20, 0x2e, 0x02,  // window 1 on BG2 (main)
      0x30, 0x02, 0x31, 0x61,  // add the sub screen at half to BG1 and the backdrop
  };
  std::vector<uint8_t> img = image(0x28000, a, regs, 21);
  // HDMA tables at $04:8000 (scroll), $04:8800 (fixed colour), $04:9000 (window)
  size_t at = 0x20000;
  for (int y = 0; y < 224; y++) {
    int16_t s = (int16_t)(24.0 * std::sin(y * 0.11));
    img[at++] = 1;
    img[at++] = (uint8_t)s;
    img[at++] = (uint8_t)(s >> 8);
  }
  img[at] = 0;
  at = 0x20800;
  for (int y = 0; y < 224; y++) {
    img[at++] = 1;
    img[at++] = (uint8_t)(0x20 | (y / 8 % 32)) | (y & 0x40 ? 0x80 : 0x40);
  }
  img[at] = 0;
  at = 0x21000;
  for (int y = 0; y < 224; y++) {
    img[at++] = 1;
    img[at++] = (uint8_t)(64 + 40 * std::sin(y * 0.05));
    img[at++] = (uint8_t)(160 + 40 * std::cos(y * 0.07));
  }
  img[at] = 0;
  return img;
}

inline std::vector<uint8_t> mode7() {
  constexpr int kAngles = 32;
  Asm a;
  start(a);
  // HDMA channels 2-5 on the matrix registers A-D, mode 2
  for (int c = 0; c < 4; c++) {
    uint8_t base = (uint8_t)(0x20 + 0x10 * c);
    a.emit({0xa9, 0x02, 0x8d, base, 0x43, 0xa9, (uint8_t)(0x1b + c), 0x8d, (uint8_t)(base + 1), 0x43});
  }
  mainLoop(a);
  nmiStart(a);
  // the channels' tables for angle ($10 mod 32): pointers at $03:8800,
  // 16 bytes per angle (4 x address and bank, padded)
  a.emit({0xa5, 0x10, 0x29, kAngles - 1, 0xc2, 0x20, 0x29, 0xff, 0x00, 0x0a, 0x0a, 0x0a, 0x0a, 0xaa, 0xe2, 0x20});
  // lda $10; and #31; rep #$20; and #$00ff; asl x4; tax; sep #$20
  for (int c = 0; c < 4; c++) {
    uint8_t base = (uint8_t)(0x20 + 0x10 * c);
    for (int k = 0; k < 3; k++) a.emit({0xbf, (uint8_t)(4 * c + k), 0x88, 0x03, 0x8d, (uint8_t)(base + 2 + k), 0x43});
  }
  a.emit({0xa9, 0x3c, 0x8d, 0x0c, 0x42});  // HDMA channels 2-5
  nmiEnd(a);
  const std::vector<uint8_t> regs = {
      0x05, 0x07, 0x1a, 0x00,  // Mode 7, repeating field
      0x1f, 0x80, 0x1f, 0x00, 0x20, 0x80, 0x20, 0x00,  // centre
      0x0d, 0x00, 0x0d, 0x00, 0x0e, 0x40, 0x0e, 0x00,  // scroll
      0x01, 0x63, 0x2c, 0x11,  // sprites; main BG1 and sprites
  };
  std::vector<uint8_t> img = image(0x80000, a, regs, 77);
  // the matrix tables from bank $04 on, 48 tables of 673 bytes per bank
  size_t table = 0;
  for (int k = 0; k < kAngles; k++) {
    const double angle = k * 2 * 3.14159265358979323846 / kAngles;
    for (int c = 0; c < 4; c++, table++) {
      const size_t bank = 4 + table / 48;
      const uint16_t adr = (uint16_t)(0x8000 + 673 * (table % 48));
      size_t at = bank * 0x8000 + (adr - 0x8000);
      const size_t ptr = 0x18800 + 16 * k + 4 * c;
      put16(img, ptr, adr);
      img[ptr + 2] = (uint8_t)bank;
      for (int y = 0; y < 224; y++) {
        const double scale = 256.0 * 64.0 / (y + 40.0);
        const double v[4] = {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle)};
        const int16_t m = (int16_t)std::lround(v[c] * scale);
        img[at++] = 1;
        img[at++] = (uint8_t)m;
        img[at++] = (uint8_t)(m >> 8);
      }
      img[at] = 0;
    }
  }
  return img;
}

}  // namespace demorom
