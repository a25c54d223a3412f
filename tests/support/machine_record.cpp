/*
 * Boots ROM images or drives the PPU directly, and folds what the machine produces into 64-bit
 * hashes that a test can compare. A case from the list yields its image through caseImage, and
 * runRom boots that image and hashes it frame by frame. renderBlock runs no program: a seeded
 * generator fills the video memories and registers, and single lines are drawn and hashed. Both
 * depend on a fixed order of random draws and hash additions, so a change to either order changes
 * the fingerprints. A failed boot returns a fingerprint of zeros.
 */
#include "machine_record.h"

#include <cstring>

#include "ppu.h"
#include "rombuild.h"
#include "romrun.h"
#include "scriptrom.h"

namespace mrec {

// The running hash seeds the lanes and is replaced at the end, so the split into calls matters:
// two adds of 16 bytes need not equal one add of 32. An add of 70 bytes takes two 32-byte blocks
// through the lanes, then a tail of 6.
void Hash::add(const void* data, size_t size) {
  const uint8_t* p = (const uint8_t*)data;
  const uint64_t k = 0x9e3779b97f4a7c15ull;
  // four lanes over 32-byte blocks, then the rest one word at a time
  uint64_t lane[4] = {h, h ^ 0x243f6a8885a308d3ull, h ^ 0x13198a2e03707344ull, h ^ 0xa4093822299f31d0ull};
  while (size >= 32) {
    for (int i = 0; i < 4; i++) {
      uint64_t w;
      memcpy(&w, p + 8 * i, 8);
      lane[i] = (lane[i] ^ w) * k;
      lane[i] ^= lane[i] >> 29;
    }
    p += 32;
    size -= 32;
  }
  uint64_t x = h;
  for (int i = 0; i < 4; i++) x = ((x ^ lane[i]) * k) ^ (x >> 31);
  while (size > 0) {
    uint64_t w = 0;
    size_t n = size < 8 ? size : 8;
    memcpy(&w, p, n);
    // The tail's length (1 to 8) goes into bits 59 to 62, so the byte 01 and the bytes 01 00,
    // which load as the same word, hash differently.
    x = ((x ^ w ^ ((uint64_t)n << 59)) * k);
    x ^= x >> 29;
    p += n;
    size -= n;
  }
  h = x;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> list = [] {
    std::vector<Case> v;
    static const char* cpu[] = {"ADC", "AND", "ASL", "BIT", "BRA", "CMP", "DEC", "EOR", "INC", "JMP", "LDR", "LSR",
                                "MOV", "MSC", "ORA", "PHL", "PSR", "RET", "ROL", "ROR", "SBC", "STR", "TRN"};
    for (const char* n : cpu)
      v.push_back({std::string("CPU") + n, std::string("testroms/cpu/peterlemon/CPU") + n + ".sfc", 200});
    v.push_back({"cputest", "testroms/cpu/gilyon/cputest.sfc", 400});
    static const char* spc[] = {"ADC", "AND", "DEC", "EOR", "INC", "ORA", "SBC"};
    for (const char* n : spc)
      v.push_back({std::string("SPC700") + n, std::string("testroms/spc/peterlemon/SPC700") + n + ".sfc", 300});
    v.push_back({"spctest", "testroms/spc/gilyon/spctest.sfc", 300});
    v.push_back({"spc_smp", "testroms/spc/blargg/spc_smp.sfc", 300});
    v.push_back({"spc_timer", "testroms/spc/blargg/spc_timer.sfc", 300});
    v.push_back({"script_ntsc_1", "", 300});
    v.push_back({"script_ntsc_2", "", 300});
    v.push_back({"script_pal_3", "", 300});
    return v;
  }();
  return list;
}

bool caseImage(const Case& c, std::vector<uint8_t>& rom) {
  if (!c.sharedPath.empty()) return rr_readFile(rr_shared(c.sharedPath), rom);
  // script_<timing>_<seed>
  bool pal = c.name.find("_pal_") != std::string::npos;
  // The seed is the number after the last underscore: script_pal_3 gives seed 3 with PAL timing.
  // Renaming a synthetic case therefore changes its image.
  uint64_t seed = strtoull(c.name.substr(c.name.rfind('_') + 1).c_str(), nullptr, 10);
  rom = scriptrom::build(seed, pal);
  return true;
}

Fingerprint runRom(const std::vector<uint8_t>& rom, int frames, void (*configure)(Snes*)) {
  Fingerprint fp;
  Snes* snes = rr_boot(rom);
  if (!snes) return fp;
  if (configure) configure(snes);
  Hash state, picture, sound;
  std::vector<uint8_t> st, pic(512 * 480 * 4);
  int16_t samples[534 * 2];
  for (int f = 0; f < frames; f++) {
    snes_runFrame(snes);
    // The call with null only asks for the size; it is repeated each frame so that the buffer fits
    // the state the next line writes.
    st.resize((size_t)snes_saveState(snes, nullptr));
    snes_saveState(snes, st.data());
    state.add(st.data(), st.size());
    snes_copyPixels(snes, pic.data());
    picture.add(pic.data(), pic.size());
    snes_copySamples(snes, samples, 534);
    sound.add(samples, sizeof samples);
  }
  snes_free(snes);
  fp.state = state.h;
  fp.picture = picture.h;
  fp.sound = sound.h;
  return fp;
}

// ---- renderer scenes

namespace {

constexpr int kBlocks = 16;
constexpr int kScenesPerBlock = 100;
constexpr int kLinesPerScene = 12;

// Cuts both arguments to 8 bits, so callers can pass a full 32-bit random draw.
void put(Ppu* ppu, int reg, uint32_t val) { ppu_write(ppu, (uint8_t)reg, (uint8_t)val); }

}  // namespace

int sceneBlocks() { return kBlocks; }

Fingerprint renderBlock(int block, bool reference) {
  Fingerprint fp;
  Snes* snes = rr_boot(buildRom(RomLayout{}));
  if (!snes) return fp;
  snes_useReference(snes, reference ? snes_referenceAll : 0);
  Ppu* ppu = snes->ppu;
  // The + 1 keeps block 0 from seeding the generator with 0, a state its shifts and xors would
  // never leave.
  scriptrom::Rng r{0x5851f42d4c957f2dull * (uint64_t)(block + 1)};
  // random memories
  put(ppu, 0x15, 0x80);
  put(ppu, 0x16, 0);
  put(ppu, 0x17, 0);
  // With $2115 at $80 the address steps after the high byte, so each pair of writes fills one word
  // and 0x8000 pairs fill all 64 KiB of VRAM.
  for (int i = 0; i < 0x8000; i++) {
    put(ppu, 0x18, r.next());
    put(ppu, 0x19, r.next());
  }
  put(ppu, 0x21, 0);
  for (int i = 0; i < 512; i++) put(ppu, 0x22, r.next());
  put(ppu, 0x02, 0);
  put(ppu, 0x03, 0);
  // 512 bytes of sprite entries and the 32-byte high table.
  for (int i = 0; i < 544; i++) put(ppu, 0x04, r.next());
  Hash state, picture;
  for (int s = 0; s < kScenesPerBlock; s++) {
    // a few sprites move, then random register writes; the data ports are
    // left alone so the memories stay random
    put(ppu, 0x02, r.below(256));
    put(ppu, 0x03, r.below(2));
    for (int i = 0; i < 8; i++) put(ppu, 0x04, r.next());
    int writes = 20 + (int)r.below(40);
    for (int i = 0; i < writes; i++) {
      int reg = 0x01 + (int)r.below(0x33);
      // A skipped register still uses up one of the 20 to 59 tries but draws no value, so editing
      // this list shifts the random sequence for the rest of the block.
      if (reg == 0x02 || reg == 0x03 || reg == 0x04 || reg == 0x18 || reg == 0x19 || reg == 0x22 || reg == 0x16 ||
          reg == 0x17 || reg == 0x21 || reg == 0x15)
        continue;
      put(ppu, reg, r.next());
    }
    // the screen on (sometimes blanked) with a random brightness
    put(ppu, 0x00, r.below(10) == 0 ? 0x80 : r.below(16));
    if (r.below(4) == 0) ppu_handleFrameStart(ppu);
    if (r.below(8) == 0) ppu_handleVblank(ppu);
    int line = 1 + (int)r.below(20);
    for (int l = 0; l < kLinesPerScene && line <= 239; l++) {
      ppu_runLine(ppu, line);
      int row = ppu->evenFrame ? line - 1 : line + 238;
      picture.add(ppu->pixelBuffer + (size_t)row * ppu_pixelBufferRowBytes, ppu_pixelBufferRowBytes);
      state.add(ppu->objPixelBuffer, sizeof ppu->objPixelBuffer);
      state.add(ppu->objPriorityBuffer, sizeof ppu->objPriorityBuffer);
      // The cast through uint32_t keeps a negative start value from spreading its sign into the
      // upper bits.
      state.add64((uint64_t)ppu->timeOver | ((uint64_t)ppu->rangeOver << 1) | ((uint64_t)(uint32_t)ppu->m7startX << 2));
      state.add64((uint64_t)(uint32_t)ppu->m7startY);
      line += 1 + (int)r.below(30);
    }
  }
  snes_free(snes);
  fp.state = state.h;
  fp.picture = picture.h;
  return fp;
}

}  // namespace mrec
