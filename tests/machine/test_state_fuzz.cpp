// Save states arrive from the network (the online guest loads the host's
// machine), so a state of the right size must never make the machine read or
// write outside its memories or hang, whatever its fields hold. This test
// mutates valid states at random and loads and runs them; the test script
// also runs it under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "fuzz_rounds.h"
#include "apu.h"
#include "ppu.h"
#include "rombuild.h"
#include "romrun.h"

namespace {

// A state of a machine that has run for a while, with its large memories
// filled with marker patterns so that the bulk regions can be found in it.
struct Sample {
  std::vector<uint8_t> state;
  std::vector<std::pair<size_t, size_t>> bulk;  // [start, end) of large arrays
};

void fillMarker(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)rng();
}

void findBulk(Sample& s, const uint8_t* mem, size_t n) {
  const uint8_t* begin = s.state.data();
  const uint8_t* end = begin + s.state.size();
  const uint8_t* hit = std::search(begin, end, mem, mem + 256);
  if (hit != end) {
    size_t start = (size_t)(hit - s.state.data());
    s.bulk.push_back({start, start + n});
  }
}

Snes* bootSample(std::vector<uint8_t>& rom) {
  std::string path = rr_shared("testroms/cpu/peterlemon/CPUADC.sfc");
  if (!rr_readFile(path, rom)) rom = buildRom(RomLayout{});
  Snes* snes = rr_boot(rom);
  return snes;
}

Sample makeSample(Snes* snes, int frames) {
  rr_runFrames(snes, frames);
  fillMarker(snes->ram, sizeof(snes->ram), 1);
  fillMarker(snes->apu->ram, sizeof(snes->apu->ram), 2);
  fillMarker((uint8_t*)snes->ppu->vram, sizeof(snes->ppu->vram), 3);
  Sample s;
  s.state.resize(snes_saveState(snes, nullptr));
  snes_saveState(snes, s.state.data());
  findBulk(s, snes->ram, sizeof(snes->ram));
  findBulk(s, snes->apu->ram, sizeof(snes->apu->ram));
  findBulk(s, (const uint8_t*)snes->ppu->vram, sizeof(snes->ppu->vram));
  return s;
}

bool inBulk(const Sample& s, size_t off) {
  for (auto& [a, b] : s.bulk)
    if (off >= a && off < b) return true;
  return false;
}

}  // namespace

TEST(StateFuzz, MutatedStatesNeverBreakTheMachine) {
  std::vector<uint8_t> rom;
  Snes* snes = bootSample(rom);
  ASSERT_NE(snes, nullptr);
  std::vector<Sample> samples;
  samples.push_back(makeSample(snes, 3));
  samples.push_back(makeSample(snes, 40));
  ASSERT_EQ(samples[0].bulk.size(), 3u);

  // The small fields: every offset outside the bulk arrays.
  std::vector<std::vector<size_t>> small(samples.size());
  for (size_t k = 0; k < samples.size(); k++)
    for (size_t i = 0; i < samples[k].state.size(); i++)
      if (!inBulk(samples[k], i)) small[k].push_back(i);

  std::mt19937 rng(12345);
  int loaded = 0;
  const int rounds = fuzzRounds(600);
  for (int round = 0; round < rounds; round++) {
    size_t k = (size_t)round % samples.size();
    std::vector<uint8_t> st = samples[k].state;
    int mutations = 1 + (int)(rng() % 8);
    for (int m = 0; m < mutations; m++) {
      size_t off = (rng() % 5 == 0) ? rng() % st.size() : small[k][rng() % small[k].size()];
      if (off < 21) continue;  // header and identity: covered by the refusal tests
      switch (rng() % 4) {
        case 0: st[off] = 0xff; break;
        case 1: st[off] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 2: st[off] = 0x80; break;
        default: st[off] = (uint8_t)rng(); break;
      }
    }
    if (snes_loadState(snes, st.data(), (int)st.size())) {
      loaded++;
      rr_runFrames(snes, 2);
      // whatever was loaded, the machine still saves a state of its size
      EXPECT_EQ(snes_saveState(snes, nullptr), (int)st.size());
    }
  }
  // most mutations hit fields that any value is valid for
  EXPECT_GT(loaded, rounds / 2);
  snes_free(snes);
}
