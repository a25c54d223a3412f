// The synthetic test image of the generated-code tests (see synth_main.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

constexpr uint16_t rcs_sweepBase = 0x8000;
constexpr int rcs_sweepSlots = 512;

inline void rcs_slotOperands(int variant, uint8_t out[3]) {
  static const uint8_t v0[3] = {0x35, 0x7b, 0x12};
  static const uint8_t v1[3] = {0xfb, 0xff, 0x80};
  memcpy(out, variant ? v1 : v0, 3);
}

// Contract programs, at their addresses in bank $00.
struct RcsProgram {
  uint16_t at;
  std::vector<uint8_t> bytes;
};

inline std::vector<RcsProgram> rcs_programs() {
  return {
      // $C000: LDX #$0005; loop: DEX; BNE loop; WAI
      {0xc000, {0xa2, 0x05, 0x00, 0xca, 0xd0, 0xfd, 0xcb}},
      // $C010: MVN $7E,$7F (destination $7E, source $7F); $C014: MVP $7E,$7F
      {0xc010, {0x54, 0x7e, 0x7f, 0xea, 0x44, 0x7e, 0x7f, 0xea}},
      // $C020: JSR $C030 ... $C030: NOP
      {0xc020, {0x20, 0x30, 0xc0}},
      {0xc030, {0xea, 0xea}},
      // $C040: REP #$20; NOP; NOP
      {0xc040, {0xc2, 0x20, 0xea, 0xea}},
      // $C050: WAI; BRA $C050
      {0xc050, {0xcb, 0x80, 0xfd}},
      // $C060: CLC; XCE; NOP
      {0xc060, {0x18, 0xfb, 0xea}},
      // $C070: PLP; NOP; NOP
      {0xc070, {0x28, 0xea, 0xea}},
      // $C080: loop: LDA $2000; BRA loop (a wait on a hardware flag)
      {0xc080, {0xad, 0x00, 0x20, 0x80, 0xfb}},
      // $C090: BEQ $C0F0 (same window, no entry); NOP
      {0xc090, {0xf0, 0x5e, 0xea}},
      // $C0A0: NOP; STP; NOP
      {0xc0a0, {0xea, 0xdb, 0xea}},
      // $C3FF: NOP, the last byte of its window; $C400: NOP
      {0xc3ff, {0xea, 0xea}},
  };
}

inline std::string rcs_programList() {
  return "# contract programs\n"
         "root 00:c000 0 = 5\n"
         "run 00:c010 00:c010 0 = 1\n"
         "run 00:c014 00:c014 0 = 1\n"
         "entry 00:c020 0\n"
         "entry 00:c030 0\n"
         "run 00:c040 00:c042 3 = 2\n"
         "entry 00:c042 3\n"
         "root 00:c050 0 = 2\n"
         "root 00:c060 3 = 4\n"
         "entry 00:c062 3\n"
         "plp 00:c070 0\n"
         "run 00:c070 00:c071 0 = 2\n"
         "root 00:c080 0 = 2\n"
         "entry 00:c090 0\n"
         "entry 00:c092 0\n"
         "root 00:c0a0 0 = 2\n"
         "entry 00:c3ff 0\n"
         "entry 00:c400 0\n"
         "total 2076\n"
         "name 00:c000 count_loop\n";
}

inline std::vector<uint8_t> rc_synthImage() {
  std::vector<uint8_t> img(0x8000, 0xdb);  // STP between the pieces: roots stop there
  for (int k = 0; k < rcs_sweepSlots; k++) {
    uint8_t* p = img.data() + (rcs_sweepBase - 0x8000) + 16 * k;
    p[0] = (uint8_t)(k / 2);
    rcs_slotOperands(k % 2, p + 1);
  }
  for (const RcsProgram& pr : rcs_programs()) memcpy(img.data() + (pr.at - 0x8000), pr.bytes.data(), pr.bytes.size());
  // The header: LoROM, no battery RAM, reset at $8000 (the sweep's BRK slot).
  uint8_t* h = img.data() + 0x7fc0;
  memset(h, ' ', 21);
  memcpy(h, "RC SYNTH", 8);
  h[0x15] = 0x20;
  h[0x16] = 0x00;
  h[0x17] = 0x05;
  h[0x18] = 0x00;
  h[0x19] = 0x01;
  h[0x1a] = 0x00;
  h[0x1b] = 0x00;
  h[0x1c] = 0xcb;
  h[0x1d] = 0xed;
  h[0x1e] = 0x34;
  h[0x1f] = 0x12;
  for (int i = 0x20; i < 0x40; i++) h[i] = 0;
  h[0x3c] = 0x00;
  h[0x3d] = 0x80;
  return img;
}

inline std::string rc_synthList() {
  std::string s = "# opcode sweep: every slot in every state\n";
  char buf[64];
  for (int k = 0; k < rcs_sweepSlots; k++) {
    snprintf(buf, sizeof buf, "span 00:%04x 00:%04x all\n", rcs_sweepBase + 16 * k, rcs_sweepBase + 16 * k);
    s += buf;
  }
  // The windows of the set, and one declared without entries ($00:B000),
  // whose chunk returns false for every key.
  for (int w = 0x8000; w < 0xa000; w += 0x400) {
    snprintf(buf, sizeof buf, "window 00:%04x - - - -\n", w);
    s += buf;
  }
  s += "window 00:c000 - - - -\nwindow 00:c400 - - - -\n";
  s += "chunk rc_chunk_002c 00:b000 slot 2c\n";
  return s + rcs_programList();
}

// The declared window of the synthetic set that has no entries.
constexpr uint32_t rcs_emptyWindow = 0x00b000;
