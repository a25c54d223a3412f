// A declared window without entries, in the code generated from the synthetic
// image (tools/recomp/rc_synth.h): its chunk is in the table and answers false
// to every key without touching the bus or the CPU.
#include <gtest/gtest.h>

#include "rc_rt.h"
#include "rc_synth.h"
#include "test_rc_bus.h"

namespace {

TEST(RcWindow, DeclaredEmptyWindowHasAChunk) {
  const uint32_t slot = (rcs_emptyWindow & 0xffff) >> 10;
  ASSERT_NE(rc_banks[0x00], nullptr);
  ASSERT_NE(rc_banks[0x00][slot], nullptr);
  // A window neither declared nor holding entries stays null.
  EXPECT_EQ(rc_banks[0x00][0x28], nullptr);
  EXPECT_EQ(rc_insn_count, 2076);
}

TEST(RcWindow, EmptyChunkReturnsFalseForEveryKey) {
  const RcChunkFn fn = rc_banks[0x00][(rcs_emptyWindow & 0xffff) >> 10];
  ASSERT_NE(fn, nullptr);
  RcBusCpu m;
  m.bus.rom = rc_synthImage();
  m.use();
  m.cpu.sp = 0x1ff;
  m.cpu.a = 0x1234;
  m.cpu.x = 0x5678;
  const uint64_t before = rc_icount;
  int trues = 0;
  for (int state = 0; state < 4; state++)
    for (uint32_t pc = 0; pc < 0x10000; pc++) {
      m.cpu.mf = state & 1;
      m.cpu.xf = (state >> 1) & 1;
      m.cpu.pc = (uint16_t)pc;
      const std::string cpuBefore = rcCpuText(m.cpu);
      trues += fn(&m.cpu);
      if (rcCpuText(m.cpu) != cpuBefore) {
        ADD_FAILURE() << "state " << state << " pc " << pc << ": the CPU changed";
        return;
      }
    }
  EXPECT_EQ(trues, 0);
  EXPECT_TRUE(m.bus.log.empty()) << m.bus.log.size() << " bus accesses";
  EXPECT_EQ(rc_icount, before);
}

}  // namespace
