// The operation and addressing library of generated code on a logging bus:
// the bus cycles, their order, the poll positions and the addresses.
#include "rc_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <utility>

#include "test_rc_bus.h"

namespace {

// The generated code's operand source with the widths of the flags of the
// moment (generated code takes them from its entry's state).
struct FlagsOperand : RcOperand<0> {};
// The shared definitions are templates over the operand source and find these overloads by
// argument type, so they must stay in the same namespace as FlagsOperand. Naming the derived type
// makes them a better match than a version written for its base. Each call reads the Cpu afresh,
// so a test picks the width just by setting mf or xf.
bool cpu_srcM8(const FlagsOperand&, const Cpu* cpu) { return cpu->mf; }
bool cpu_srcX8(const FlagsOperand&, const Cpu* cpu) { return cpu->xf; }

// The fetches and addressing modes of generated code on their own, with the
// flags of the moment: the instruction definitions' pieces run on the
// generated code's operand source with a fixed operand (the generated code
// itself reaches them only through rc_insn).
uint8_t rc_f8(Cpu* cpu, uint32_t fa, uint8_t v) {
  // fa is the bus address of the first operand byte, not of the opcode, and v is the value that
  // comes back. The fetch still shows up in the bus log, but its data comes from v, so a test need
  // not put operand bytes into memory.
  FlagsOperand o{{fa, v}};
  return cpu_srcByte(o, cpu, 1);
}

// The two fetches stay in one bank: with fa 0x00ffff the second goes to 0x000000. With intCheck
// the interrupt poll falls between them, so only the second access can carry the '!' mark.
uint16_t rc_f16(Cpu* cpu, uint32_t fa, uint16_t v, bool intCheck) {
  FlagsOperand o{{fa, v}};
  return cpu_srcWord(o, cpu, intCheck);
}

// A conditional branch with the displacement known; pc is already at the
// next instruction.
void rc_branch(Cpu* cpu, bool check, uint32_t fa, int8_t off) {
  // The cast passes the raw operand byte, so -4 goes in as 0xfc without its sign spreading into
  // the wider operand value. cpu_doBranch treats the byte as signed again: -2 from pc 0x9000 lands
  // on 0x8ffe.
  FlagsOperand o{{fa, (uint8_t)off}};
  cpu_doBranch(cpu, o, check);
}

// xFlag chooses which width flag counts: xf when true, mf when false. The mode makes no bus cycle
// at all; it hands back the operand's own address, and the operation that follows does the
// reading. In the 8-bit form the returned high address is 0, since there is no second byte.
uint32_t rc_adrImm(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool xFlag) {
  FlagsOperand o{{fa, v}};
  return cpu_adrImm(cpu, o, low, xFlag);
}

// Wraps a mode without a read/write distinction. The address of the low byte goes out through low
// and that of the high byte is the return value. The high address is not simply low + 1, because
// direct page and stack modes wrap at 16 bits while the others carry into the next bank.
#define RC_ADR(name, mode)                                          \
  uint32_t name(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low) { \
    FlagsOperand o{{fa, v}};                                         \
    return mode(cpu, o, low);                                       \
  }
// For the indexed modes whose cycle count depends on the access. write forces the extra idle
// cycle; a read pays it only when the index is 16 bits wide or the sum crosses a page.
#define RC_ADRW(name, mode)                                                     \
  uint32_t name(Cpu* cpu, uint32_t fa, uint32_t v, uint32_t* low, bool write) { \
    FlagsOperand o{{fa, v}};                                                     \
    return mode(cpu, o, low, write);                                            \
  }
RC_ADR(rc_adrDp, cpu_adrDp)
RC_ADR(rc_adrDpx, cpu_adrDpx)
RC_ADR(rc_adrDpy, cpu_adrDpy)
RC_ADR(rc_adrIdp, cpu_adrIdp)
RC_ADR(rc_adrIdx, cpu_adrIdx)
RC_ADRW(rc_adrIdy, cpu_adrIdy)
RC_ADR(rc_adrIdl, cpu_adrIdl)
RC_ADR(rc_adrIly, cpu_adrIly)
RC_ADR(rc_adrSr, cpu_adrSr)
RC_ADR(rc_adrIsy, cpu_adrIsy)
RC_ADR(rc_adrAbs, cpu_adrAbs)
RC_ADRW(rc_adrAbx, cpu_adrAbx)
RC_ADRW(rc_adrAby, cpu_adrAby)
RC_ADR(rc_adrAbl, cpu_adrAbl)
RC_ADR(rc_adrAlx, cpu_adrAlx)
#undef RC_ADR
#undef RC_ADRW

// The bus log as text: "r00c001" reads, "w001234" writes, "i" idle cycles; a
// '!' after an access means the last poll had found an interrupt by then.
std::string cycles(const RcBus& b) {
  // The text holds order, kind and address, so one string comparison checks a whole sequence of
  // bus cycles. Data values are not in it and have to be checked through memory or registers.
  std::string s;
  // Large enough for any 32-bit address: one letter, at most eight hex digits and the terminator
  // make ten characters.
  char t[16];
  for (const RcBusEvent& e : b.log) {
    if (!s.empty()) s += ' ';
    if (e.kind == 'i') snprintf(t, sizeof t, "i");
    else snprintf(t, sizeof t, "%c%06x", e.kind, e.adr);
    s += t;
    // The mark reflects the state recorded with that event, and idle cycles can carry it too. A
    // poll just before the last cycle marks that cycle alone; a poll made too early would mark the
    // ones before it as well.
    if (e.intWanted) s += '!';
  }
  return s;
}

// Starting registers of one row. The rows use designated initializers, which C++ requires in
// declaration order, so moving a field here breaks the rows that name it. Fields left out keep
// these defaults, which means 16-bit registers, since xf and mf are false.
struct Regs {
  uint16_t dp = 0, sp = 0x1f0, x = 0, y = 0;
  uint8_t db = 0;
  bool xf = false, mf = false;
};

// One addressing mode with its inputs and expected outcome. mem holds just the pointer bytes that
// indirect modes read; an empty map suits modes that only compute. cycles is in the text form that
// cycles() produces.
struct AdrCase {
  const char* name;
  Regs r;
  std::function<uint32_t(Cpu*, uint32_t*)> call;
  std::unordered_map<uint32_t, uint8_t> mem;
  const char* cycles;
  uint32_t low, high;
};

TEST(RcHelpers, AddressingModes) {
  // Bank 0x80 differs from the data banks in the rows, so a mix-up of program and data bank shows
  // in the addresses. Worked rows: dp 0xfff0 + 0x0f + x 0x20 is 0x1001f, which wraps to 0x001f,
  // with one idle for the nonzero low byte of dp and one for the index. For (dp),y, bank 0x7f with
  // pointer 0xffff plus y 2 carries to 0x800001. For [dp],y, 0xffff01 + 0xff wraps at 24 bits to
  // 0.
  const uint32_t fa = 0x80c001;
  // clang-format off
  std::vector<AdrCase> cases = {
      {"dp aligned", {.dp = 0x0100}, [&](Cpu* c, uint32_t* l) { return rc_adrDp(c, fa, 0x12, l); }, {},
       "r80c001", 0x0112, 0x0113},
      {"dp unaligned", {.dp = 0x0001}, [&](Cpu* c, uint32_t* l) { return rc_adrDp(c, fa, 0x12, l); }, {},
       "r80c001 i", 0x0013, 0x0014},
      {"dp wrap", {.dp = 0xff00}, [&](Cpu* c, uint32_t* l) { return rc_adrDp(c, fa, 0xff, l); }, {},
       "r80c001", 0xffff, 0x0000},
      {"dp,x", {.dp = 0x0100, .x = 0x0020}, [&](Cpu* c, uint32_t* l) { return rc_adrDpx(c, fa, 0x12, l); }, {},
       "r80c001 i", 0x0132, 0x0133},
      {"dp,x unaligned wrap", {.dp = 0xfff0, .x = 0x0020}, [&](Cpu* c, uint32_t* l) { return rc_adrDpx(c, fa, 0x0f, l); }, {},
       "r80c001 i i", 0x001f, 0x0020},
      {"dp,y", {.dp = 0x0000, .y = 0x0005}, [&](Cpu* c, uint32_t* l) { return rc_adrDpy(c, fa, 0x12, l); }, {},
       "r80c001 i", 0x0017, 0x0018},
      {"(dp)", {.dp = 0x0200, .db = 0x7e}, [&](Cpu* c, uint32_t* l) { return rc_adrIdp(c, fa, 0x10, l); },
       {{0x000210, 0x34}, {0x000211, 0x12}}, "r80c001 r000210 r000211", 0x7e1234, 0x7e1235},
      {"(dp) pointer wrap", {.dp = 0xff00, .db = 0x01}, [&](Cpu* c, uint32_t* l) { return rc_adrIdp(c, fa, 0xff, l); },
       {{0x00ffff, 0xff}, {0x000000, 0xff}}, "r80c001 r00ffff r000000", 0x01ffff, 0x020000},
      {"(dp,x)", {.dp = 0x0201, .x = 0x0004, .db = 0x12}, [&](Cpu* c, uint32_t* l) { return rc_adrIdx(c, fa, 0x10, l); },
       {{0x000215, 0x00}, {0x000216, 0x80}}, "r80c001 i i r000215 r000216", 0x128000, 0x128001},
      {"(dp),y read same page", {.dp = 0, .y = 0x10, .db = 0x7e, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrIdy(c, fa, 0x20, l, false); },
       {{0x000020, 0x00}, {0x000021, 0x30}}, "r80c001 r000020 r000021", 0x7e3010, 0x7e3011},
      {"(dp),y read page cross", {.dp = 0, .y = 0x10, .db = 0x7e, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrIdy(c, fa, 0x20, l, false); },
       {{0x000020, 0xf8}, {0x000021, 0x30}}, "r80c001 r000020 r000021 i", 0x7e3108, 0x7e3109},
      {"(dp),y 16-bit index", {.dp = 0, .y = 0x10, .db = 0x7e},
       [&](Cpu* c, uint32_t* l) { return rc_adrIdy(c, fa, 0x20, l, false); },
       {{0x000020, 0x00}, {0x000021, 0x30}}, "r80c001 r000020 r000021 i", 0x7e3010, 0x7e3011},
      {"(dp),y write", {.dp = 0, .y = 0x10, .db = 0x7e, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrIdy(c, fa, 0x20, l, true); },
       {{0x000020, 0x00}, {0x000021, 0x30}}, "r80c001 r000020 r000021 i", 0x7e3010, 0x7e3011},
      {"(dp),y bank carry", {.dp = 0, .y = 0x0002, .db = 0x7f},
       [&](Cpu* c, uint32_t* l) { return rc_adrIdy(c, fa, 0x20, l, false); },
       {{0x000020, 0xff}, {0x000021, 0xff}}, "r80c001 r000020 r000021 i", 0x800001, 0x800002},
      {"[dp]", {.dp = 0x0300}, [&](Cpu* c, uint32_t* l) { return rc_adrIdl(c, fa, 0x40, l); },
       {{0x000340, 0x56}, {0x000341, 0x34}, {0x000342, 0x12}}, "r80c001 r000340 r000341 r000342", 0x123456, 0x123457},
      {"[dp],y", {.dp = 0x0301, .y = 0x00ff}, [&](Cpu* c, uint32_t* l) { return rc_adrIly(c, fa, 0x3f, l); },
       {{0x000340, 0x01}, {0x000341, 0xff}, {0x000342, 0xff}}, "r80c001 i r000340 r000341 r000342", 0x000000, 0x000001},
      {"sr,s", {.sp = 0x01f0}, [&](Cpu* c, uint32_t* l) { return rc_adrSr(c, fa, 0x03, l); }, {},
       "r80c001 i", 0x01f3, 0x01f4},
      {"sr,s wrap", {.sp = 0xffff}, [&](Cpu* c, uint32_t* l) { return rc_adrSr(c, fa, 0x01, l); }, {},
       "r80c001 i", 0x0000, 0x0001},
      {"(sr,s),y", {.sp = 0x01f0, .y = 0x0004, .db = 0x7e}, [&](Cpu* c, uint32_t* l) { return rc_adrIsy(c, fa, 0x02, l); },
       {{0x0001f2, 0x00}, {0x0001f3, 0x20}}, "r80c001 i r0001f2 r0001f3 i", 0x7e2004, 0x7e2005},
      {"abs", {.db = 0x7e}, [&](Cpu* c, uint32_t* l) { return rc_adrAbs(c, fa, 0x1234, l); }, {},
       "r80c001 r80c002", 0x7e1234, 0x7e1235},
      {"abs bank carry", {.db = 0x7f}, [&](Cpu* c, uint32_t* l) { return rc_adrAbs(c, fa, 0xffff, l); }, {},
       "r80c001 r80c002", 0x7fffff, 0x800000},
      {"abs operand wraps in the bank", {.db = 0x00}, [&](Cpu* c, uint32_t* l) { return rc_adrAbs(c, 0x80ffff, 0x1234, l); }, {},
       "r80ffff r800000", 0x001234, 0x001235},
      {"abs,x page cross", {.x = 0x0020, .db = 0x01, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrAbx(c, fa, 0x12f0, l, false); }, {}, "r80c001 r80c002 i", 0x011310, 0x011311},
      {"abs,x same page", {.x = 0x000f, .db = 0x01, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrAbx(c, fa, 0x12f0, l, false); }, {}, "r80c001 r80c002", 0x0112ff, 0x011300},
      {"abs,x store", {.x = 0x000f, .db = 0x01, .xf = true},
       [&](Cpu* c, uint32_t* l) { return rc_adrAbx(c, fa, 0x12f0, l, true); }, {}, "r80c001 r80c002 i", 0x0112ff, 0x011300},
      {"abs,x 16-bit index", {.x = 0x000f, .db = 0x01},
       [&](Cpu* c, uint32_t* l) { return rc_adrAbx(c, fa, 0x12f0, l, false); }, {}, "r80c001 r80c002 i", 0x0112ff, 0x011300},
      {"abs,y bank carry", {.y = 0x0010, .db = 0x7f},
       [&](Cpu* c, uint32_t* l) { return rc_adrAby(c, fa, 0xfff8, l, false); }, {}, "r80c001 r80c002 i", 0x800008, 0x800009},
      {"long", {}, [&](Cpu* c, uint32_t* l) { return rc_adrAbl(c, fa, 0x7effff, l); }, {},
       "r80c001 r80c002 r80c003", 0x7effff, 0x7f0000},
      {"long,x wraps 24 bits", {.x = 0x0002}, [&](Cpu* c, uint32_t* l) { return rc_adrAlx(c, fa, 0xffffff, l); }, {},
       "r80c001 r80c002 r80c003", 0x000001, 0x000002},
      {"immediate 8-bit", {.mf = true}, [&](Cpu* c, uint32_t* l) { return rc_adrImm(c, fa, 0x12, l, false); }, {},
       "", 0x80c001, 0},
      {"immediate 16-bit", {}, [&](Cpu* c, uint32_t* l) { return rc_adrImm(c, 0x80ffff, 0x1234, l, false); }, {},
       "", 0x80ffff, 0x800000},
      {"immediate index", {.xf = true, .mf = false}, [&](Cpu* c, uint32_t* l) { return rc_adrImm(c, fa, 0x12, l, true); }, {},
       "", 0x80c001, 0},
  };
  // clang-format on
  for (const AdrCase& k : cases) {
    // A new bus and Cpu for each row, so neither the log nor register changes carry over to the
    // next one.
    RcBusCpu m;
    m.bus.mem = k.mem;
    m.cpu.dp = k.r.dp;
    m.cpu.sp = k.r.sp;
    m.cpu.x = k.r.x;
    m.cpu.y = k.r.y;
    m.cpu.db = k.r.db;
    m.cpu.xf = k.r.xf;
    m.cpu.mf = k.r.mf;
    // Matches none of the operand addresses, which come from fa alone; a helper that advanced pc
    // would be caught by the last check.
    m.cpu.pc = 0xc004;
    // A marker no row expects, so a helper that forgets to write low fails instead of passing on a
    // leftover value.
    uint32_t low = 0xdeadbeef;
    const uint32_t high = k.call(&m.cpu, &low);
    EXPECT_EQ(cycles(m.bus), k.cycles) << k.name;
    EXPECT_EQ(low, k.low) << k.name;
    EXPECT_EQ(high, k.high) << k.name;
    EXPECT_EQ(m.cpu.pc, 0xc004) << k.name;  // the helpers never move pc
  }
}

TEST(RcHelpers, FetchesAndBranches) {
  {
    RcBusCpu m;
    // The NMI request stands before the fetch starts, so the place of the '!' tells exactly when
    // the poll happened: after the first byte, before the second.
    m.cpu.nmiWanted = true;
    EXPECT_EQ(rc_f16(&m.cpu, 0x00ffff, 0xbeef, true), 0xbeef);
    EXPECT_EQ(cycles(m.bus), "r00ffff r000000!");
  }
  {
    RcBusCpu m;
    m.cpu.nmiWanted = true;
    rc_f16(&m.cpu, 0x008000, 0xbeef, false);
    EXPECT_EQ(cycles(m.bus), "r008000 r008001");
    // The request is still pending, but without a poll it is not latched into intWanted.
    EXPECT_FALSE(m.cpu.intWanted);
  }
  {
    RcBusCpu m;
    // The value comes from the operand, not from memory, which this bus was never given.
    EXPECT_EQ(rc_f8(&m.cpu, 0x123456, 0x42), 0x42);
    EXPECT_EQ(cycles(m.bus), "r123456");
  }
  {
    RcBusCpu m;  // not taken: poll first, then the displacement
    m.cpu.irqWanted = true;
    m.cpu.pc = 0x8002;
    rc_branch(&m.cpu, false, 0x008001, -4);
    EXPECT_EQ(cycles(m.bus), "r008001!");
    EXPECT_EQ(m.cpu.pc, 0x8002);
  }
  {
    RcBusCpu m;  // taken: displacement, poll, idle; 16-bit wrap, no page penalty
    m.cpu.irqWanted = true;
    // 0xfffe + 4 is 0x10002; pc keeps 16 bits, so the branch ends at 0x0002 of the same bank.
    m.cpu.pc = 0xfffe;
    rc_branch(&m.cpu, true, 0x00fffd, 4);
    EXPECT_EQ(cycles(m.bus), "r00fffd i!");
    EXPECT_EQ(m.cpu.pc, 0x0002);
  }
  {
    RcBusCpu m;  // the IRQ line is masked by i
    m.cpu.irqWanted = true;
    // The poll still takes place, but with i set it does not accept the IRQ, so no '!' appears.
    // The target 0x8ffe lies in another page than 0x9000 and still costs just the one idle cycle.
    m.cpu.i = true;
    m.cpu.pc = 0x9000;
    rc_branch(&m.cpu, true, 0x008fff, -2);
    EXPECT_EQ(cycles(m.bus), "r008fff i");
    EXPECT_EQ(m.cpu.pc, 0x8ffe);
  }
  // Only the low 16 bits advance: 0xfffe + 3 is 0x10001, which becomes 0x0001 while bank 0x80
  // stays.
  EXPECT_EQ(rc_fa(0x80fffe, 3), 0x800001u);
  EXPECT_EQ(rc_fa(0x7e1234, 1), 0x7e1235u);
}

// The implied cycle depends on the poll made inside it. With nothing pending it is a plain idle;
// once the IRQ line is up, the second call turns it into a read at k:pc, here 0x809001. The
// request must therefore be raised between the two calls.
TEST(RcHelpers, ImpliedCycle) {
  RcBusCpu m;
  m.cpu.k = 0x80;
  m.cpu.pc = 0x9001;
  cpu_adrImp(&m.cpu);
  m.cpu.irqWanted = true;
  cpu_adrImp(&m.cpu);
  EXPECT_EQ(cycles(m.bus), "i r809001!");
}

// Both flags are given in each row because the operations differ in which one sets their width:
// accumulator and memory operations follow mf, index register operations follow xf.
struct OpCase {
  const char* name;
  bool mf, xf;
  std::function<void(Cpu*)> call;
  const char* cycles;
};

TEST(RcHelpers, OperationCycles) {
  // The operations take finished addresses, so the rows contain data cycles only, without operand
  // fetches. Read-modify-write operations read low then high, idle once, and write back high then
  // low; a plain 16-bit store writes low first.
  const uint32_t lo = 0x7e0010, hi = 0x7e0011;
  std::vector<OpCase> cases = {
      {"lda 8", true, true, [&](Cpu* c) { cpu_lda(c, lo, hi); }, "r7e0010!"},
      {"lda 16", false, false, [&](Cpu* c) { cpu_lda(c, lo, hi); }, "r7e0010 r7e0011!"},
      {"ldx 8 by xf", false, true, [&](Cpu* c) { cpu_ldx(c, lo, hi); }, "r7e0010!"},
      {"cpy 16 by xf", true, false, [&](Cpu* c) { cpu_cpy(c, lo, hi); }, "r7e0010 r7e0011!"},
      {"sta 8", true, false, [&](Cpu* c) { cpu_sta(c, lo, hi); }, "w7e0010!"},
      {"stz 16", false, true, [&](Cpu* c) { cpu_stz(c, lo, hi); }, "w7e0010 w7e0011!"},
      {"sty 8 by xf", false, true, [&](Cpu* c) { cpu_sty(c, lo, hi); }, "w7e0010!"},
      {"inc 8", true, true, [&](Cpu* c) { cpu_inc(c, lo, hi); }, "r7e0010 i w7e0010!"},
      {"asl 16", false, false, [&](Cpu* c) { cpu_asl(c, lo, hi); }, "r7e0010 r7e0011 i w7e0011 w7e0010!"},
      {"tsb 16", false, false, [&](Cpu* c) { cpu_tsb(c, lo, hi); }, "r7e0010 r7e0011 i w7e0011 w7e0010!"},
      {"bit 16", false, false, [&](Cpu* c) { cpu_bit(c, lo, hi); }, "r7e0010 r7e0011!"},
  };
  for (const OpCase& k : cases) {
    RcBusCpu m;
    m.cpu.mf = k.mf;
    m.cpu.xf = k.xf;
    // With a request pending from the start, the poll's position becomes visible. Each row expects
    // '!' on the last cycle alone, so polling before an earlier cycle, or not at all, changes the
    // text.
    m.cpu.nmiWanted = true;
    k.call(&m.cpu);
    EXPECT_EQ(cycles(m.bus), k.cycles) << k.name;
    // Also checks that the latch is still set when the operation returns, not just recorded in the
    // log.
    EXPECT_TRUE(m.cpu.intWanted) << k.name;
  }
}

// Values through the operations: (mf, d, c, a, operand) -> (a, c, v, z, n).
struct AluCase {
  // m is the memory operand and the r fields are the expected results. In 8-bit rows a may have a
  // nonzero high byte, which must survive: 0xab7f + 1 gives 0xab80, not 0xac80 or 0x0080. For
  // subtraction and compare, a set carry means no borrow: decimal 0x00 - 0x01 gives 0x99 with
  // carry clear.
  const char* op;
  bool mf, d, c;
  uint16_t a, m;
  uint16_t ra;
  bool rc, rv, rz, rn;
};

TEST(RcHelpers, ArithmeticResults) {
  const AluCase cases[] = {
      {"adc", true, true, false, 0x0009, 0x01, 0x0010, false, false, false, false},
      {"adc", true, true, false, 0x0099, 0x01, 0x0000, true, false, true, false},
      {"sbc", true, true, true, 0x0010, 0x01, 0x0009, true, false, false, false},
      {"sbc", true, true, true, 0x0000, 0x01, 0x0099, false, false, false, true},
      {"adc", true, false, false, 0xab7f, 0x01, 0xab80, false, true, false, true},
      {"adc", false, false, true, 0xffff, 0x0000, 0x0000, true, false, true, false},
      {"adc", false, true, false, 0x0999, 0x0001, 0x1000, false, false, false, false},
      {"adc", false, true, false, 0x9999, 0x0001, 0x0000, true, false, true, false},
      {"sbc", false, true, true, 0x1000, 0x0001, 0x0999, true, false, false, false},
      {"sbc", false, false, true, 0x8000, 0x0001, 0x7fff, true, true, false, false},
      {"sbc", false, false, false, 0x0000, 0x0000, 0xffff, false, false, false, true},
      {"cmp", true, false, false, 0x1240, 0x40, 0x1240, true, false, true, false},
      {"cmp", false, false, false, 0x0001, 0x0002, 0x0001, false, false, false, true},
      {"and", true, false, false, 0x12f0, 0x3c, 0x1230, false, false, false, false},
      {"eor", false, false, false, 0x8001, 0x0001, 0x8000, false, false, false, true},
      {"ora", true, false, false, 0xff00, 0x00, 0xff00, false, false, true, false},
  };
  for (const AluCase& k : cases) {
    RcBusCpu m;
    // Stored low byte first. The high byte is written for 8-bit rows too, where it is 0 and takes
    // no part in the result.
    m.bus.mem[0x000010] = (uint8_t)k.m;
    m.bus.mem[0x000011] = (uint8_t)(k.m >> 8);
    m.cpu.mf = k.mf;
    m.cpu.d = k.d;
    m.cpu.c = k.c;
    m.cpu.a = k.a;
    const std::string op = k.op;
    // The row's name selects the call, so a new operation needs its own line here as well as its
    // rows.
    if (op == "adc") cpu_adc(&m.cpu, 0x10, 0x11);
    if (op == "sbc") cpu_sbc(&m.cpu, 0x10, 0x11);
    if (op == "cmp") cpu_cmp(&m.cpu, 0x10, 0x11);
    if (op == "and") cpu_and(&m.cpu, 0x10, 0x11);
    if (op == "eor") cpu_eor(&m.cpu, 0x10, 0x11);
    if (op == "ora") cpu_ora(&m.cpu, 0x10, 0x11);
    const std::string what = op + " " + std::to_string(k.a) + " " + std::to_string(k.m);
    EXPECT_EQ(m.cpu.a, k.ra) << what;
    // The logical operations are not checked for carry, so rc in their rows has no effect; rv
    // likewise counts for adc and sbc alone.
    if (op != "and" && op != "eor" && op != "ora") {
      EXPECT_EQ(m.cpu.c, k.rc) << what;
    }
    if (op == "adc" || op == "sbc") {
      EXPECT_EQ(m.cpu.v, k.rv) << what;
    }
    EXPECT_EQ(m.cpu.z, k.rz) << what;
    EXPECT_EQ(m.cpu.n, k.rn) << what;
  }
}

// One Cpu runs through the whole sequence, and each step takes its memory byte and carry from the
// step before. Inserting or reordering a step changes the expected values of those after it.
TEST(RcHelpers, ShiftsAndBitTests) {
  RcBusCpu m;
  m.bus.mem[0x20] = 0x81;
  m.cpu.mf = true;
  m.cpu.c = false;
  cpu_ror(&m.cpu, 0x20, 0x21);  // 0x81 -> 0x40, carry 1
  EXPECT_EQ(m.bus.mem[0x20], 0x40);
  EXPECT_TRUE(m.cpu.c);
  // The carry left by the rotate before comes in at bit 0: 0x40 shifted left is 0x80, plus 1 is
  // 0x81.
  cpu_rol(&m.cpu, 0x20, 0x21);  // 0x40 -> 0x81, carry 0
  EXPECT_EQ(m.bus.mem[0x20], 0x81);
  EXPECT_FALSE(m.cpu.c);
  EXPECT_TRUE(m.cpu.n);
  cpu_lsr(&m.cpu, 0x20, 0x21);
  EXPECT_EQ(m.bus.mem[0x20], 0x40);
  EXPECT_TRUE(m.cpu.c);
  EXPECT_FALSE(m.cpu.n);
  // The high byte 0xff must play no part in the 8-bit operation; n is set beforehand so that a
  // change to it would be noticed.
  m.cpu.a = 0xff41;
  m.cpu.n = true;
  cpu_trb(&m.cpu, 0x20, 0x21);  // 0x40 AND NOT 0x41 = 0
  EXPECT_EQ(m.bus.mem[0x20], 0x00);
  // Z comes from A AND memory before the bits are cleared, 0x41 AND 0x40 = 0x40, and not from the
  // stored result, which is 0.
  EXPECT_FALSE(m.cpu.z);
  EXPECT_TRUE(m.cpu.n);  // TRB leaves N alone
  m.cpu.mf = false;
  m.bus.mem[0x20] = 0x00;
  m.bus.mem[0x21] = 0xc0;
  // A shares no bit with 0xc000, so Z is set, while N and V are copied from bits 15 and 14 of the
  // memory word, independent of A.
  m.cpu.a = 0x00ff;
  cpu_bit(&m.cpu, 0x20, 0x21);
  EXPECT_TRUE(m.cpu.z);
  EXPECT_TRUE(m.cpu.n);
  EXPECT_TRUE(m.cpu.v);
  // The borrow has to cross the byte boundary: 0xc000 - 1 is 0xbfff, stored as 0xff and 0xbf.
  cpu_dec(&m.cpu, 0x20, 0x21);  // $C000 - 1
  EXPECT_EQ(m.bus.mem[0x20], 0xff);
  EXPECT_EQ(m.bus.mem[0x21], 0xbf);
}

TEST(RcHelpers, StackAndFlags) {
  RcBusCpu m;
  m.cpu.e = true;
  // The lowest address of page 1. The push writes there first and then decrements, giving 0x01ff
  // instead of 0x00ff; the pull increments first and so wraps back to 0x0100.
  m.cpu.sp = 0x0100;
  cpu_pushByte(&m.cpu, 0x12);  // page 1 wrap in emulation mode
  EXPECT_EQ(m.cpu.sp, 0x01ff);
  EXPECT_EQ(m.bus.mem[0x000100], 0x12);
  EXPECT_EQ(cpu_pullByte(&m.cpu), 0x12);
  EXPECT_EQ(m.cpu.sp, 0x0100);
  m.cpu.nmiWanted = true;
  // Drops the cycles of the single push and pull so that the comparison covers the word push
  // alone.
  m.bus.log.clear();
  // The high byte goes first, to 0x0100, and the low byte follows at the wrapped 0x01ff, with the
  // poll between the two writes.
  cpu_pushWord(&m.cpu, 0xabcd, true);
  EXPECT_EQ(cycles(m.bus), "w000100 w0001ff!");
  m.cpu.x = 0x1234;
  m.cpu.y = 0x5678;
  cpu_unpackFlags(&m.cpu, 0x00);  // emulation forces 8-bit registers
  EXPECT_TRUE(m.cpu.mf);
  EXPECT_TRUE(m.cpu.xf);
  // Switching to 8-bit index registers discards their high bytes for good, so 0x1234 becomes 0x34.
  EXPECT_EQ(m.cpu.x, 0x34);
  EXPECT_EQ(m.cpu.y, 0x78);
  EXPECT_EQ(cpu_packFlags(&m.cpu), 0x30);
  m.cpu.e = false;
  m.cpu.sp = 0x1234;
  // 0xcf has every bit set except 0x20 and 0x10, the two width flags. Outside emulation mode they
  // can be clear, so the byte packs back unchanged.
  cpu_unpackFlags(&m.cpu, 0xcf);
  EXPECT_EQ(cpu_packFlags(&m.cpu), 0xcf);
  EXPECT_EQ(m.cpu.sp, 0x1234);
}

// ---------------------------------------------------------------------------
// The run of operand fetches that generated code takes together with the
// opcode (cpu_leadingFetches) against the instruction definitions: every
// opcode in every M/X state (and emulation mode) runs its one definition on
// an operand source that marks each operand fetch with the number of the
// byte, on a bus that marks every other cycle; the fetches before the first
// other cycle are the run, and they are the instruction's bytes in order.

struct FetchSource {
  // The widths are fixed by the test and not read from the Cpu, so they must agree with the flags
  // set up there.
  bool m8, x8;
  std::string* marks;  // '1'-'3' the fetch of that operand byte, 'b' any other bus cycle
};

bool cpu_srcM8(const FetchSource& s, const Cpu*) { return s.m8; }
bool cpu_srcX8(const FetchSource& s, const Cpu*) { return s.x8; }

// Adds the byte's number and leaves the bus callbacks alone, so an operand fetch never shows up as
// 'b'.
uint8_t cpu_srcByte(FetchSource& s, Cpu*, int i) {
  *s.marks += (char)('0' + i);
  return (uint8_t)(0x5a + i);
}

// Two marks for the two bytes, in fetch order. The poll between them is kept for its effect on the
// Cpu but leaves no mark, as it is not a bus cycle.
uint16_t cpu_srcWord(FetchSource& s, Cpu* cpu, bool intCheck) {
  *s.marks += '1';
  if (intCheck) cpu_checkInt(cpu);
  *s.marks += '2';
  return 0x5b5c;
}

// Making the address costs no cycle and so leaves no mark. The operation then reads the immediate
// value through the bus, which counts as 'b' and ends the run.
uint32_t cpu_srcImm(FetchSource&, Cpu* cpu, uint32_t* low, bool byte) {
  *low = ((uint32_t)cpu->k << 16) | cpu->pc;
  return byte ? 0 : *low + 1;
}

uint16_t cpu_srcPc(const FetchSource&, const Cpu* cpu, int i) { return (uint16_t)(cpu->pc + i); }

// The bus callbacks are plain functions without a link to the operand source, so they reach the
// string through this pointer. It must point to the same string as FetchSource::marks, or the
// order between fetches and other cycles is lost.
std::string* g_marks = nullptr;
uint8_t markRead(void*, uint32_t) {
  *g_marks += 'b';
  return 0x00;
}
void markWrite(void*, uint32_t, uint8_t) { *g_marks += 'b'; }
void markIdle(void*, bool) { *g_marks += 'b'; }

// cpu_exec takes the opcode as a template argument, which a loop variable cannot supply. Each
// instantiation gives one opcode an ordinary function address.
template <int OP>
void execMarked(Cpu* cpu, FetchSource& src) {
  cpu_exec<(uint8_t)OP>(cpu, src);
}

// Builds the table in sequence order, so with the sequence 0 to 255 the index is the opcode.
template <int... OPS>
constexpr auto markedTable(std::integer_sequence<int, OPS...>) {
  return std::array<void (*)(Cpu*, FetchSource&), sizeof...(OPS)>{execMarked<OPS>...};
}

TEST(RcHelpers, LeadingFetchesFollowTheDefinitions) {
  static const auto exec = markedTable(std::make_integer_sequence<int, 256>{});
  // The fixed seed makes each run use the same register values, so a failure can be repeated.
  std::mt19937 rng(33);
  std::string stale;
  for (int op = 0; op < 256; op++) {
    for (int state = 0; state < 5; state++) {  // 4: emulation mode
      // Bit 0 of state is the M width and bit 1 the X width, so states 0 to 3 cover the four
      // combinations; state 4 needs both to be 8 bits.
      const bool m8 = state == 4 || (state & 1), x8 = state == 4 || (state & 2);
      for (int trial = 0; trial < 8; trial++) {  // the flags a branch tests, the direct page, ...
        std::string marks;
        g_marks = &marks;
        Cpu cpu{};
        cpu.read = markRead;
        cpu.write = markWrite;
        cpu.idle = markIdle;
        cpu.a = (uint16_t)rng();
        cpu.x = (uint16_t)rng();
        cpu.y = (uint16_t)rng();
        // Even trials use an aligned direct page, without the extra idle cycle; odd ones take a
        // random value, which is nearly always unaligned.
        cpu.dp = (trial & 1) ? (uint16_t)rng() : 0;
        cpu.sp = 0x1ff;
        cpu.pc = 0x8001;
        cpu.k = 0x80;
        // The mask 0xcf keeps the random flags away from the two width bits, which come from state
        // instead. This way the Cpu's widths match those given to FetchSource below, while
        // conditional branches see both taken and untaken cases.
        cpu_unpackFlags(&cpu, (uint8_t)((rng() & 0xcf) | (m8 ? 0x20 : 0) | (x8 ? 0x10 : 0)));
        cpu.e = state == 4;
        FetchSource src{m8, x8, &marks};
        exec[op](&cpu, src);
        // If there is no 'b', find returns npos and substr takes the whole string, so an
        // instruction with nothing but operand fetches counts all of them.
        const std::string run = marks.substr(0, marks.find('b'));
        const int table = cpu_leadingFetches((uint8_t)op, m8, x8);
        // The table's run, byte by byte: as long as the count, however long
        // that is, so that a count above the fetches made never passes.
        std::string want;
        for (int i = 1; i <= table; i++) want += (char)('0' + i);
        // A negative count would build an empty want and could match an empty run, so it is tested
        // separately. The length includes the opcode, so a valid count is always below it: a
        // three-byte instruction allows at most 2.
        if (run != want || table < 0 || table >= cpu_opLength((uint8_t)op, m8, x8)) {
          char b[112];
          snprintf(b, sizeof b, "opcode %02x state %d: fetches of bytes [%s] before another cycle, the table says %d\n",
                   op, state, run.c_str(), table);
          stale += b;
          // Leaves the trial loop only: one message per opcode and state is enough, and the
          // remaining states still run.
          break;
        }
      }
    }
  }
  // The strings it pointed to were local to the trials and no longer exist.
  g_marks = nullptr;
  // Mismatches are gathered and compared once, so a failure lists every affected opcode and state
  // together.
  EXPECT_EQ(stale, "");
}

}  // namespace
