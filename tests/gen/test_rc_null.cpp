// With every table null (the program built without a ROM image), a machine
// on hookRecomp runs exactly as the interpreter alone, every ROM instruction
// is counted and marked, and the coverage that hookTrace records over the
// same frames equals what the misses mark.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu.h"
#include "rc_rt.h"
#include "romrun.h"

namespace {

uint64_t g_countRom = 0, g_countRam = 0;
bool countingHook(Cpu* cpu) {
  if (isRomAddress(cpu->k, cpu->pc)) g_countRom++;
  else g_countRam++;
  return false;
}

std::vector<uint8_t> state(Snes* s) {
  std::vector<uint8_t> v((size_t)snes_saveState(s, nullptr));
  snes_saveState(s, v.data());
  return v;
}

TEST(RcNull, TableIsEmpty) {
  EXPECT_EQ(rc_insn_count, 0);
  for (int b = 0; b < 256; b++) EXPECT_EQ(rc_banks[b], nullptr);
}

TEST(RcNull, RunIsTheInterpretersAndEveryRomInstructionIsCountedAndMarked) {
  std::vector<uint8_t> rom;
  const std::string path = rr_shared("testroms/cpu/gilyon/cputest.sfc");
  if (!rr_readFile(path, rom)) GTEST_SKIP() << "test ROM absent: ../shared/testroms/cpu/gilyon/cputest.sfc";
  ASSERT_TRUE(covAlloc());
  const int frames = 40;
  Snes* ref = rr_boot(rom);
  Snes* cnt = rr_boot(rom);
  Snes* trc = rr_boot(rom);
  Snes* rec = rr_boot(rom);
  ASSERT_TRUE(ref && cnt && trc && rec);

  // The trace first; keep its map and clear it for the recompiled run.
  memset(rc_runtime.cov, 0, rc_covSize);
  rc_runtime.covNew = 0;
  for (int f = 0; f < frames; f++) runFrame(trc, hookTrace);
  std::vector<uint8_t> traced(rc_runtime.cov, rc_runtime.cov + rc_covSize);
  const uint64_t tracedNew = rc_runtime.covNew;
  EXPECT_GT(tracedNew, 100u);
  memset(rc_runtime.cov, 0, rc_covSize);
  rc_runtime.covNew = 0;

  const uint64_t rom0 = rc_runtime.missRom, ram0 = rc_runtime.missRam, ic0 = rc_icount;
  for (int f = 0; f < frames; f++) {
    runFrame(ref, nullptr);
    runFrame(cnt, countingHook);
    runFrame(rec, hookRecomp);
    const std::vector<uint8_t> s = state(ref);
    ASSERT_EQ(s, state(cnt)) << "frame " << f;
    ASSERT_EQ(s, state(rec)) << "frame " << f;
    EXPECT_EQ(rec->cpu->execHook, nullptr);
  }
  EXPECT_EQ(state(trc), state(ref));  // the trace hook changes nothing either
  EXPECT_EQ(rc_runtime.missRom - rom0, g_countRom);
  EXPECT_EQ(rc_runtime.missRam - ram0, g_countRam);
  EXPECT_EQ(rc_icount, ic0);
  EXPECT_GT(g_countRom, 10000u);
  EXPECT_EQ(rc_runtime.covNew, tracedNew);
  EXPECT_EQ(memcmp(traced.data(), rc_runtime.cov, rc_covSize), 0);

  // Without a hook nothing is counted or marked.
  const uint64_t r1 = rc_runtime.missRom, m1 = rc_runtime.missRam, c1 = rc_runtime.covNew;
  runFrame(ref, nullptr);
  EXPECT_EQ(rc_runtime.missRom, r1);
  EXPECT_EQ(rc_runtime.missRam, m1);
  EXPECT_EQ(rc_runtime.covNew, c1);
  for (Snes* s : {ref, cnt, trc, rec}) snes_free(s);
}

}  // namespace
