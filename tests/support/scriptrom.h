// A synthetic LoROM image that drives the whole machine at random: a small
// 65816 loop walks a script of accesses (write, read, write-and-read back,
// or wait for an interrupt) with a random delay before each, aimed at the
// PPU, the sound ports, the WRAM port, the system registers (interrupt and
// timer control, multiply and divide, automatic joypad reading, fast ROM),
// the DMA and HDMA channels and the controller ports. NMI and IRQ handlers
// acknowledge their flags and move a scroll register, so interrupts land at
// arbitrary points of lines and instructions. The image holds random data
// for DMA sources and HDMA tables.
//
// The script never points the CPU or a DMA at the work RAM the loop itself
// uses (direct page, stack): everything else is fair game, and the run is
// deterministic whatever happens.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rombuild.h"

namespace scriptrom {

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// One script entry: op (bits 0-1 kind, bits 2-7 delay), 24-bit address, value.
struct Entry {
  uint8_t op;
  uint32_t adr;
  uint8_t val;
};

// Kinds of entries.
enum { kWrite = 0, kRead = 1, kWait = 2, kWriteRead = 3 };

inline Entry randomEntry(Rng& r) {
  Entry e;
  uint8_t kind = kWrite;
  uint32_t pick = r.below(1000);
  e.val = (uint8_t)r.next();
  if (pick < 340) {
    // PPU registers, the data ports more often
    static const uint8_t ports[] = {0x04, 0x18, 0x19, 0x22, 0x18, 0x19, 0x22, 0x0d, 0x0e, 0x1b};
    uint8_t reg = r.below(3) == 0 ? ports[r.below(sizeof(ports))] : (uint8_t)r.below(0x34);
    // keep the screen visible most of the time
    if (reg == 0x00 && r.below(4) != 0) e.val &= 0x0f;
    e.adr = 0x002100 | reg;
  } else if (pick < 440) {
    e.adr = 0x002140 | r.below(4);  // sound ports
    kind = r.below(2) ? kWrite : kRead;
  } else if (pick < 500) {
    // WRAM port, kept in the upper 64 KiB
    uint8_t reg = (uint8_t)(0x80 + r.below(4));
    if (reg == 0x83) e.val = 1;
    e.adr = 0x002100 | reg;
    kind = r.below(3) ? kWrite : kRead;
  } else if (pick < 620) {
    // system registers
    static const uint16_t regs[] = {0x4200, 0x4200, 0x4201, 0x4202, 0x4203, 0x4204, 0x4205, 0x4206, 0x4207,
                                    0x4208, 0x4209, 0x420a, 0x420b, 0x420c, 0x420c, 0x420d, 0x4016};
    e.adr = regs[r.below(sizeof(regs) / sizeof(regs[0]))];
    if (e.adr == 0x4200 && r.below(3) != 0) e.val |= 0x80;  // NMI on, mostly
    if (e.adr == 0x4208 || e.adr == 0x420a) e.val &= 1;
    if (e.adr == 0x4209) e.val = (uint8_t)r.below(240);
  } else if (pick < 760) {
    // DMA and HDMA channel registers; A-bus banks are ROM-only banks,
    // battery RAM and bank $7F, so no transfer reaches a register or the
    // loop's own work RAM
    uint8_t ch = (uint8_t)r.below(8), reg = (uint8_t)r.below(12);
    e.adr = 0x4300 | (ch << 4) | reg;
    if (reg == 0x04 || reg == 0x07) {
      static const uint8_t banks[] = {0xc1, 0xc2, 0xc3, 0xf0, 0x7f};
      e.val = banks[r.below(sizeof(banks))];
    }
    if (reg == 0x06) e.val &= 0x07;  // DMA sizes up to 2 KiB
    if (reg == 0x01 && r.below(2)) {
      static const uint8_t targets[] = {0x18, 0x04, 0x22, 0x0d, 0x0f, 0x26, 0x32, 0x80, 0x00, 0x2c, 0x40};
      e.val = targets[r.below(sizeof(targets))];
    }
  } else if (pick < 925) {
    // status and data reads
    static const uint16_t regs[] = {0x4210, 0x4211, 0x4212, 0x4212, 0x4214, 0x4215, 0x4216, 0x4217, 0x4218,
                                    0x4219, 0x421a, 0x4016, 0x4017, 0x2137, 0x213c, 0x213d, 0x213e, 0x213f,
                                    0x2138, 0x2139, 0x213a, 0x213b, 0x2134, 0x4300, 0x430a};
    e.adr = regs[r.below(sizeof(regs) / sizeof(regs[0]))];
    kind = kRead;
  } else if (pick < 960) {
    e.adr = 0x7f0000 | r.below(0x10000);  // upper work RAM
    kind = kWriteRead;
  } else if (pick < 994) {
    e.adr = 0x028000 | r.below(0x8000);  // the image, slow and fast banks
    if (r.below(2)) e.adr |= 0x800000;
    kind = kRead;
  } else {
    e.adr = 0x004200;
    kind = kWait;
  }
  e.op = (uint8_t)(kind | (r.below(64) << 2));
  return e;
}

// The sound program, uploaded to $0200 of sound RAM: it sets up the S-DSP
// from a table (eight voices playing random BRR data, noise, pitch
// modulation, echo into $8000-$8FFF), starts the three timers and then
// loops: the S-DSP register named in port 1 gets the value in port 2
// (except FLG, ESA and EDL, so echo never overwrites the program), and the
// timer counters and port 3 go back out on ports 0-3.
constexpr uint16_t kSoundBytes = 0x0b00;  // $0200-$0CFF

inline std::vector<uint8_t> soundProgram(Rng& r) {
  std::vector<uint8_t> p(kSoundBytes, 0);
  const uint8_t code[] = {
      0xcd, 0x00,  // 0200 mov x,#0
      0xf5, 0x00, 0x03,  // 0202 mov a,$0300+x
      0x68, 0xff,  // 0205 cmp a,#$ff
      0xf0, 0x0b,  // 0207 beq 0214
      0xc4, 0xf2,  // 0209 mov $f2,a
      0x3d,  // 020b inc x
      0xf5, 0x00, 0x03,  // 020c mov a,$0300+x
      0xc4, 0xf3,  // 020f mov $f3,a
      0x3d,  // 0211 inc x
      0x2f, 0xee,  // 0212 bra 0202
      0x8f, 0x20, 0xfa,  // 0214 mov $fa,#$20
      0x8f, 0x80, 0xfb,  // 0217 mov $fb,#$80
      0x8f, 0x10, 0xfc,  // 021a mov $fc,#$10
      0x8f, 0x07, 0xf1,  // 021d mov $f1,#$07 (timers on, boot ROM off)
      0xf8, 0xf5,  // 0220 mov x,$f5
      0xc8, 0x6c,  // 0222 cmp x,#$6c
      0xf0, 0x10,  // 0224 beq 0236
      0xc8, 0x6d,  // 0226 cmp x,#$6d
      0xf0, 0x0c,  // 0228 beq 0236
      0xc8, 0x7d,  // 022a cmp x,#$7d
      0xf0, 0x08,  // 022c beq 0236
      0xd8, 0xf2,  // 022e mov $f2,x
      0xe4, 0xf6,  // 0230 mov a,$f6
      0xc4, 0xf3,  // 0232 mov $f3,a
      0x00, 0x00,  // 0234 nop; nop
      0xe4, 0xfd, 0xc4, 0xf4,  // 0236 mov a,$fd; mov $f4,a
      0xe4, 0xfe, 0xc4, 0xf5,  // 023a mov a,$fe; mov $f5,a
      0xe4, 0xff, 0xc4, 0xf6,  // 023e mov a,$ff; mov $f6,a
      0xe4, 0xf7, 0xc4, 0xf7,  // 0242 mov a,$f7; mov $f7,a
      0x2f, 0xd8,  // 0246 bra 0220
  };
  memcpy(p.data(), code, sizeof code);
  // S-DSP set-up table at $0300: (register, value) pairs, $FF ends it
  std::vector<uint8_t> t;
  auto reg = [&](uint8_t a, uint8_t v) {
    t.push_back(a);
    t.push_back(v);
  };
  for (uint8_t v = 0; v < 8; v++) {
    uint8_t b = (uint8_t)(v << 4);
    reg(b | 0, (uint8_t)r.below(0x80));
    reg(b | 1, (uint8_t)r.below(0x80));
    reg(b | 2, (uint8_t)r.next());
    reg(b | 3, (uint8_t)r.below(0x40));
    reg(b | 4, (uint8_t)r.below(64));
    reg(b | 5, (uint8_t)(r.next() | (r.below(4) ? 0x80 : 0)));
    reg(b | 6, (uint8_t)r.next());
    reg(b | 7, (uint8_t)r.next());
    reg(b | 0xf, (uint8_t)(r.next() >> 1));  // FIR
  }
  reg(0x0c, 0x50);
  reg(0x1c, 0x50);
  reg(0x2c, (uint8_t)r.below(0x40));
  reg(0x3c, (uint8_t)r.below(0x40));
  reg(0x0d, (uint8_t)r.below(0x60));
  reg(0x2d, (uint8_t)(r.next() & 0xfe));
  reg(0x3d, (uint8_t)r.next());
  reg(0x4d, (uint8_t)r.next());
  reg(0x5d, 0x04);  // directory at $0400
  reg(0x6d, 0x80);  // echo at $8000
  reg(0x7d, 0x02);
  reg(0x6c, 0x0a);  // running, echo writes on, noise rate 10
  reg(0x5c, 0x00);
  reg(0x4c, 0xff);
  t.push_back(0xff);
  memcpy(&p[0x100], t.data(), t.size());
  // directory at $0400: 64 entries into the BRR data at $0500-$0CFF
  for (int i = 0; i < 64; i++) {
    uint16_t start = (uint16_t)(0x0500 + 9 * r.below(224));
    uint16_t loop = (uint16_t)(0x0500 + 9 * r.below(224));
    p[0x200 + 4 * i] = (uint8_t)start;
    p[0x201 + 4 * i] = (uint8_t)(start >> 8);
    p[0x202 + 4 * i] = (uint8_t)loop;
    p[0x203 + 4 * i] = (uint8_t)(loop >> 8);
  }
  for (int i = 0x300; i < kSoundBytes; i++) p[i] = (uint8_t)r.next();
  return p;
}

// A little assembler for the loop: bytes, labels and 8-bit branches.
struct Asm {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<std::string, size_t>> labels, branches;
  void emit(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); }
  void label(const std::string& name) { labels.push_back({name, bytes.size()}); }
  void branch(uint8_t opcode, const std::string& target) {
    bytes.push_back(opcode);
    branches.push_back({target, bytes.size()});
    bytes.push_back(0);
  }
  size_t at(const std::string& name) const {
    for (const auto& l : labels)
      if (l.first == name) return l.second;
    return 0;
  }
  void resolve() {
    for (const auto& b : branches) bytes[b.second] = (uint8_t)(at(b.first) - (b.second + 1));
  }
};

// Work RAM of the loop: $00-$02 the 24-bit target, $03 the op, $04 the
// value, $10 the NMI count; stack at $1FFF. The code starts at $00:8000.
inline Asm code(uint16_t scriptBytes) {
  Asm a;
  a.emit({0x78, 0x18, 0xfb});  // sei; clc; xce
  a.emit({0xc2, 0x30});  // rep #$30
  a.emit({0xa9, 0xff, 0x1f, 0x1b});  // lda #$1fff; tcs
  a.emit({0xa9, 0x00, 0x00, 0x5b});  // lda #$0000; tcd
  a.emit({0xe2, 0x20});  // sep #$20
  // Upload the sound program with the boot ROM's protocol and start it.
  a.label("ready");
  a.emit({0xad, 0x40, 0x21, 0xc9, 0xaa});  // lda $2140; cmp #$aa
  a.branch(0xd0, "ready");
  a.label("ready2");
  a.emit({0xad, 0x41, 0x21, 0xc9, 0xbb});  // lda $2141; cmp #$bb
  a.branch(0xd0, "ready2");
  a.emit({0x9c, 0x42, 0x21, 0xa9, 0x02, 0x8d, 0x43, 0x21});  // address $0200
  a.emit({0xa9, 0x01, 0x8d, 0x41, 0x21});  // block command
  a.emit({0xa9, 0xcc, 0x8d, 0x40, 0x21});  // kick
  a.label("kicked");
  a.emit({0xcd, 0x40, 0x21});  // cmp $2140
  a.branch(0xd0, "kicked");
  a.emit({0xa2, 0x00, 0x00});  // ldx #0
  a.label("byte");
  a.emit({0xbf, 0x00, 0x80, 0x03});  // lda $038000,x
  a.emit({0x8d, 0x41, 0x21, 0x8a, 0x8d, 0x40, 0x21});  // sta $2141; txa; sta $2140
  a.label("echo");
  a.emit({0xcd, 0x40, 0x21});  // cmp $2140
  a.branch(0xd0, "echo");
  a.emit({0xe8, 0xe0, (uint8_t)kSoundBytes, (uint8_t)(kSoundBytes >> 8)});  // inx; cpx #len
  a.branch(0xd0, "byte");
  a.emit({0x9c, 0x42, 0x21, 0xa9, 0x02, 0x8d, 0x43, 0x21});  // address $0200
  a.emit({0x9c, 0x41, 0x21});  // stz $2141: jump command
  a.emit({0x8a, 0x18, 0x69, 0x02, 0x8d, 0x40, 0x21});  // txa; clc; adc #2; sta $2140
  a.label("started");
  a.emit({0xcd, 0x40, 0x21});  // cmp $2140
  a.branch(0xd0, "started");
  a.emit({0xa9, 0x01, 0x48, 0xab});  // lda #$01; pha; plb (script bank)
  a.emit({0x58});  // cli
  a.emit({0xa2, 0x00, 0x00});  // ldx #0
  a.label("next");
  a.emit({0xbd, 0x00, 0x80, 0x85, 0x03});  // lda $8000,x; sta $03
  a.emit({0x4a, 0x4a, 0xa8});  // lsr; lsr; tay (the delay)
  a.branch(0xf0, "go");  // beq go
  a.label("delay");
  a.emit({0x88});  // dey
  a.branch(0xd0, "delay");  // bne delay
  a.label("go");
  a.emit({0xbd, 0x01, 0x80, 0x85, 0x00});  // target low
  a.emit({0xbd, 0x02, 0x80, 0x85, 0x01});  // target high
  a.emit({0xbd, 0x03, 0x80, 0x85, 0x02});  // target bank
  a.emit({0xbd, 0x04, 0x80, 0x85, 0x04});  // value
  a.emit({0xa5, 0x03, 0x29, 0x03});  // lda $03; and #3
  a.branch(0xf0, "write");
  a.emit({0xc9, 0x01});
  a.branch(0xf0, "read");
  a.emit({0xc9, 0x02});
  a.branch(0xf0, "wait");
  a.emit({0xa5, 0x04, 0x87, 0x00});  // write and read back: lda $04; sta [$00]
  a.label("read");
  a.emit({0xa7, 0x00});  // lda [$00]
  a.branch(0x80, "advance");
  a.label("write");
  a.emit({0xa5, 0x04, 0x87, 0x00});  // lda $04; sta [$00]
  a.branch(0x80, "advance");
  a.label("wait");
  a.emit({0xa9, 0x81, 0x8d, 0x00, 0x42});  // lda #$81; sta $4200 (NMI on)
  a.emit({0xcb});  // wai
  a.label("advance");
  a.emit({0xe8, 0xe8, 0xe8, 0xe8, 0xe8});  // inx x 5
  a.emit({0xe0, (uint8_t)scriptBytes, (uint8_t)(scriptBytes >> 8)});  // cpx #len
  a.branch(0xd0, "next");
  a.emit({0xa2, 0x00, 0x00});  // ldx #0
  a.branch(0x80, "next");
  a.label("nmi");  // pha; lda $4210; inc $10; pla; rti
  a.emit({0x48, 0xad, 0x10, 0x42, 0xe6, 0x10, 0x68, 0x40});
  a.label("irq");  // pha; lda $4211; lda $10; sta $210e; stz $210e; pla; rti
  a.emit({0x48, 0xad, 0x11, 0x42, 0xa5, 0x10, 0x8d, 0x0e, 0x21, 0x9c, 0x0e, 0x21, 0x68, 0x40});
  a.label("rti");
  a.emit({0x40});
  a.resolve();
  return a;
}

// The image: 128 KiB LoROM; code in bank $00, the script in bank $01 from
// $8000 (entries of 5 bytes), random data in banks $02 and $03.
inline std::vector<uint8_t> build(uint64_t seed, bool pal) {
  RomLayout layout;
  layout.size = 0x20000;
  layout.region = pal ? 2 : 1;
  const int entries = 0x8000 / 5;
  Asm a = code((uint16_t)(entries * 5));
  std::vector<uint8_t> img = buildRom(layout, a.bytes);
  auto vec = [&](int at, uint16_t target) {
    img[0x7fc0 + at] = (uint8_t)target;
    img[0x7fc0 + at + 1] = (uint8_t)(target >> 8);
  };
  vec(0x24, (uint16_t)(0x8000 + a.at("rti")));  // COP
  vec(0x26, (uint16_t)(0x8000 + a.at("rti")));  // BRK
  vec(0x2a, (uint16_t)(0x8000 + a.at("nmi")));
  vec(0x2e, (uint16_t)(0x8000 + a.at("irq")));
  Rng r{seed * 0x9e3779b97f4a7c15ull + 1};
  for (int i = 0; i < entries; i++) {
    Entry e = randomEntry(r);
    uint8_t* p = &img[0x8000 + 5 * i];
    p[0] = e.op;
    p[1] = (uint8_t)e.adr;
    p[2] = (uint8_t)(e.adr >> 8);
    p[3] = (uint8_t)(e.adr >> 16);
    p[4] = e.val;
  }
  for (int i = 0x10000; i < 0x20000; i++) img[i] = (uint8_t)r.next();
  std::vector<uint8_t> sound = soundProgram(r);
  memcpy(&img[0x18000], sound.data(), sound.size());
  return img;
}

}  // namespace scriptrom
