// The chunk contract, on code generated at build time from the synthetic
// image (tools/recomp/rc_synth.h), run on a logging bus.
#include <gtest/gtest.h>

#include "rc_rt.h"
#include "rc_synth.h"
#include "test_rc_bus.h"

namespace {

struct Machine : RcBusCpu {
  Machine(int state, bool e = false) {
    bus.rom = rc_synthImage();
    cpu.mf = state & 1;
    cpu.xf = (state >> 1) & 1;
    cpu.e = e;
    cpu.sp = 0x1ff;
    cpu.i = true;
  }
  // One dispatch through the chunk table; counts the instructions run.
  bool run(uint16_t pc, uint64_t* count = nullptr) {
    use();
    cpu.pc = pc;
    const RcChunkFn* t = rc_banks[cpu.k];
    if (!t || !t[cpu.pc >> 10]) return false;
    const uint64_t before = rc_icount;
    const bool r = t[cpu.pc >> 10](&cpu);
    if (count) *count = rc_icount - before;
    return r;
  }
  int reads(uint32_t adr) const {
    int n = 0;
    for (const RcBusEvent& e : bus.log) n += e.kind == 'r' && e.adr == adr;
    return n;
  }
};

TEST(RcChunk, TableHoldsTheSyntheticSet) {
  EXPECT_EQ(rc_insn_count, 2076);
  ASSERT_NE(rc_banks[0x00], nullptr);
  EXPECT_EQ(rc_banks[0x80], nullptr);
  EXPECT_NE(rc_banks[0x00][0x20], nullptr);  // $8000
  EXPECT_EQ(rc_banks[0x00][0x28], nullptr);  // $A000: no entries
  EXPECT_NE(rc_banks[0x00][0x31], nullptr);  // $C400
}

TEST(RcChunk, UnknownKeyDoesNothing) {
  for (auto [state, pc] : {std::pair{0, 0xc001}, {1, 0xc000}, {3, 0xc000}, {0, 0xc3fe}}) {
    Machine m(state);
    m.cpu.a = 0x1234;
    uint64_t n = 99;
    m.cpu.pc = (uint16_t)pc;
    const Cpu withPc = m.cpu;
    EXPECT_FALSE(m.run((uint16_t)pc, &n)) << state << " " << pc;
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(m.bus.log.empty());
    EXPECT_EQ(rcCpuText(m.cpu), rcCpuText(withPc));
  }
}

TEST(RcChunk, LoopRunsInsideOneCallUntilWai) {
  Machine m(0);
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc000, &n));
  EXPECT_EQ(n, 12u);  // LDX, 5 x (DEX, BNE), WAI
  EXPECT_TRUE(m.cpu.waiting);
  EXPECT_EQ(m.cpu.pc, 0xc007);
  EXPECT_EQ(m.cpu.x, 0);
  EXPECT_EQ(m.reads(0x00c003), 5);
}

TEST(RcChunk, IrqDuringLoopReturnsAfterThePollingInstruction) {
  Machine m(0);
  m.cpu.i = false;
  // Raise the IRQ line during the second opcode fetch of DEX: its implied
  // cycle polls, sees it, and reads the next opcode byte instead of idling.
  m.bus.after = [](RcBus& b) {
    const RcBusEvent& e = b.log.back();
    int fetches = 0;
    for (const RcBusEvent& x : b.log) fetches += x.kind == 'r' && x.adr == 0x00c003;
    if (e.kind == 'r' && e.adr == 0x00c003 && fetches == 2) b.cpu->irqWanted = true;
  };
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc000, &n));
  EXPECT_EQ(n, 4u);  // LDX, DEX, BNE, DEX
  EXPECT_TRUE(m.cpu.intWanted);
  EXPECT_EQ(m.cpu.pc, 0xc004);
  EXPECT_EQ(m.cpu.x, 3);
  ASSERT_FALSE(m.bus.log.empty());
  EXPECT_EQ(rcEventText(m.bus.log.back()), "r 00c004 d0 [int]");
}

TEST(RcChunk, NmiDuringLoopReturnsAfterThePollingInstruction) {
  // The NMI is taken even with interrupts disabled (the machine starts with I set).
  Machine m(0);
  m.bus.after = [](RcBus& b) {
    const RcBusEvent& e = b.log.back();
    int fetches = 0;
    for (const RcBusEvent& x : b.log) fetches += x.kind == 'r' && x.adr == 0x00c003;
    if (e.kind == 'r' && e.adr == 0x00c003 && fetches == 3) b.cpu->nmiWanted = true;
  };
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc000, &n));
  EXPECT_EQ(n, 6u);  // LDX, DEX, BNE, DEX, BNE, DEX
  EXPECT_TRUE(m.cpu.intWanted);
  EXPECT_TRUE(m.cpu.nmiWanted);
  EXPECT_EQ(m.cpu.pc, 0xc004);
  EXPECT_EQ(m.cpu.x, 2);
  ASSERT_FALSE(m.bus.log.empty());
  EXPECT_EQ(rcEventText(m.bus.log.back()), "r 00c004 d0 [int]");
}

TEST(RcChunk, StpReturnsStopped) {
  Machine m(0);
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc0a0, &n));
  EXPECT_EQ(n, 2u);  // NOP, STP; the NOP after it is never fetched
  EXPECT_TRUE(m.cpu.stopped);
  EXPECT_EQ(m.cpu.pc, 0xc0a2);
  EXPECT_EQ(m.reads(0x00c0a2), 0);
}

TEST(RcChunk, VblankChangeReturnsAtTheNextBoundary) {
  Machine m(0);
  Snes* s = m.snes;
  m.bus.after = [s](RcBus& b) {
    int fetches = 0;
    for (const RcBusEvent& x : b.log) fetches += x.kind == 'r' && x.adr == 0x00c003;
    if (fetches == 2) s->inVblank = true;
  };
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc000, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(m.cpu.intWanted);
  EXPECT_EQ(m.cpu.pc, 0xc004);
}

TEST(RcChunk, FrameChangeReturnsAtTheNextBoundary) {
  Machine m(0);
  Snes* s = m.snes;
  m.bus.after = [s](RcBus& b) {
    if (b.log.size() == 4) s->frames++;  // during the first DEX
  };
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc000, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m.cpu.pc, 0xc004);
}

TEST(RcChunk, HardwareWaitLoopRunsUntilTheFlagChanges) {
  Machine m(0);
  Snes* s = m.snes;
  m.bus.after = [s](RcBus& b) {
    int polls = 0;
    for (const RcBusEvent& x : b.log) polls += x.kind == 'r' && x.adr == 0x002000;
    if (polls == 50) s->inVblank = true;
  };
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc080, &n));
  EXPECT_EQ(n, 99u);  // 50 loads, 49 branches back
  EXPECT_EQ(m.cpu.pc, 0xc083);
}

TEST(RcChunk, BlockMoveCountsEveryPass) {
  struct Case {
    uint16_t pc, a;
    int passes;
    int step;
  } cases[] = {{0xc010, 0, 1, 1}, {0xc010, 3, 4, 1}, {0xc014, 0, 1, -1}, {0xc014, 3, 4, -1}};
  for (const Case& c : cases) {
    Machine m(0);
    m.cpu.a = c.a;
    m.cpu.x = 0x100;
    m.cpu.y = 0x200;
    uint64_t n = 0;
    EXPECT_TRUE(m.run(c.pc, &n));
    EXPECT_EQ(n, (uint64_t)c.passes) << c.pc << " " << c.a;
    EXPECT_EQ(m.cpu.pc, c.pc + 3);
    EXPECT_EQ(m.cpu.a, 0xffff);
    EXPECT_EQ(m.cpu.x, 0x100 + c.step * c.passes);
    EXPECT_EQ(m.cpu.y, 0x200 + c.step * c.passes);
    EXPECT_EQ(m.cpu.db, 0x7e);
    // Every pass: opcode and both bank bytes, source read, destination write,
    // idle, idle.
    ASSERT_EQ(m.bus.log.size(), (size_t)(7 * c.passes));
    EXPECT_EQ(m.bus.log[3].adr, 0x7f0100u);
    EXPECT_EQ(m.bus.log[4].kind, 'w');
    EXPECT_EQ(m.bus.log[4].adr, 0x7e0200u);
    EXPECT_EQ(m.bus.log[4].val, m.bus.log[3].val);
  }
}

TEST(RcChunk, JsrWithinTheWindowStillReturns) {
  Machine m(0);
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc020, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m.cpu.pc, 0xc030);
  EXPECT_EQ(m.cpu.sp, 0x1fd);
  EXPECT_EQ(m.bus.mem[0x0001ff], 0xc0);
  EXPECT_EQ(m.bus.mem[0x0001fe], 0x22);
}

TEST(RcChunk, RepContinuesInTheNewStateOnlyInNativeMode) {
  {
    Machine m(3);
    uint64_t n = 0;
    EXPECT_TRUE(m.run(0xc040, &n));
    EXPECT_EQ(n, 2u);  // REP, then NOP in state 2
    EXPECT_FALSE(m.cpu.mf);
    EXPECT_EQ(m.cpu.pc, 0xc043);
  }
  {
    Machine m(3, true);
    uint64_t n = 0;
    EXPECT_TRUE(m.run(0xc040, &n));
    EXPECT_EQ(n, 1u);  // emulation mode keeps 8 bits: state 3, so return
    EXPECT_TRUE(m.cpu.mf);
    EXPECT_EQ(m.cpu.pc, 0xc042);
  }
}

TEST(RcChunk, WaiReturnsAtOnceAndTheBranchBackIsAFreshDispatch) {
  Machine m(0);
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc050, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(m.cpu.waiting);
  m.cpu.waiting = false;
  EXPECT_TRUE(m.run(0xc051, &n));
  EXPECT_EQ(n, 2u);  // BRA back, WAI
  EXPECT_TRUE(m.cpu.waiting);
  EXPECT_EQ(m.cpu.pc, 0xc051);
}

TEST(RcChunk, XceReturnsAtOnce) {
  Machine m(3, true);
  m.cpu.sp = 0x1f0;
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc060, &n));
  EXPECT_EQ(n, 2u);  // CLC, XCE
  EXPECT_FALSE(m.cpu.e);
  EXPECT_TRUE(m.cpu.c);
  EXPECT_EQ(m.cpu.pc, 0xc062);
}

TEST(RcChunk, PlpContinuesOnlyInTheExpectedState) {
  for (auto [pulled, count, mf] : {std::tuple{0x00, 3, false}, {0x30, 1, true}}) {
    Machine m(0);
    m.bus.mem[0x000200] = (uint8_t)pulled;
    uint64_t n = 0;
    EXPECT_TRUE(m.run(0xc070, &n));
    // PLP; then, in state 0, the NOP at $C071 (its successor has no entry).
    EXPECT_EQ(n, (uint64_t)(count == 3 ? 2 : 1));
    EXPECT_EQ(m.cpu.mf, mf);
    EXPECT_EQ(m.cpu.pc, count == 3 ? 0xc072 : 0xc071);
  }
}

TEST(RcChunk, BranchToAnAddressWithoutEntryReturns) {
  for (bool taken : {true, false}) {
    Machine m(0);
    m.cpu.z = taken;
    uint64_t n = 0;
    EXPECT_TRUE(m.run(0xc090, &n));
    EXPECT_EQ(n, taken ? 1u : 2u);
    EXPECT_EQ(m.cpu.pc, taken ? 0xc0f0 : 0xc093);
  }
}

TEST(RcChunk, InstructionAtTheWindowEndHandsOver) {
  Machine m(0);
  uint64_t n = 0;
  EXPECT_TRUE(m.run(0xc3ff, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m.cpu.pc, 0xc400);
  EXPECT_TRUE(m.run(0xc400, &n));
  EXPECT_EQ(n, 1u);
}

}  // namespace
