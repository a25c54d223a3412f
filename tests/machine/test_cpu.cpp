// Edge cases of the 65816 interpreter on a flat memory whose callbacks record
// every bus cycle: where the interrupt poll sits, the read-modify-write order,
// operand address wraps, WAI and interrupt entry, decimal arithmetic, block
// moves, calls, emulation-mode rules, resets, the exec hook and the save-state
// fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state_bytes.h"
#include "cpu.h"
#include "cpu_ops.h"

namespace {

// One bus cycle as the CPU asked for it. adr is kept exactly as passed, without the 24-bit mask
// the memory access applies, so a comparison also sees stray upper bits. Idle cycles carry 0 in
// adr and val, and waiting has a meaning for idles alone: reads and writes record false there.
struct Ev {
  char kind;  // 'r' read, 'w' write, 'i' idle
  uint32_t adr;
  uint8_t val;
  bool waiting;
};

// The CPU's whole outside world: 16 MB without mirrors or registers, and the log of cycles. Its
// address is what the callbacks receive as their memory pointer, so it must not move while cpu
// exists. raiseAt is compared with positions in log; the default -1 matches no event, so nothing
// is raised.
struct Harness {
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 24, 0);
  std::vector<Ev> log;
  int raiseAt = -1;  // during this bus event (0-based), raise the line below
  bool raiseNmi = true;
  Cpu* cpu = nullptr;
};

// Logs the cycle first, so its own index is size - 1, then raises the chosen line if that index is
// raiseAt. This runs inside the callback, with the CPU halfway through its instruction: a poll
// later in the same instruction sees the line, one already done does not.
void event(Harness* h, Ev e) {
  h->log.push_back(e);
  if ((int)h->log.size() - 1 == h->raiseAt) {
    if (h->raiseNmi) {
      cpu_nmi(h->cpu);
    } else {
      // The IRQ is a level: it stays asserted after this cycle until something calls cpu_setIrq
      // with false.
      cpu_setIrq(h->cpu, true);
    }
  }
}

// The byte is taken from memory before the event is logged. The mask keeps the index within the 16
// MB, while the log gets the address as it came.
uint8_t hRead(void* m, uint32_t adr) {
  Harness* h = (Harness*)m;
  uint8_t v = h->mem[adr & 0xffffff];
  event(h, {'r', adr, v, false});
  return v;
}

// Memory is already changed when the event is logged, so an interrupt raised during a write cycle
// comes after the store.
void hWrite(void* m, uint32_t adr, uint8_t val) {
  Harness* h = (Harness*)m;
  h->mem[adr & 0xffffff] = val;
  event(h, {'w', adr, val, false});
}

// The waiting argument goes into the log unchanged; the WAI and STP tests use it to tell a
// sleeping CPU's idle from an instruction's internal cycle.
void hIdle(void* m, bool waiting) { event((Harness*)m, {'i', 0, 0, waiting}); }

// A CPU in a known state at $00:8000 with the code given there, no reset
// pending. Native mode unless `e`. Every rigInit is paired with a rigFree.
struct Rig {
  Harness h;
};

// Stores the bytes at rising linear addresses and logs nothing. There is no wrap at a bank end or
// at the end of memory, so a caller that wants bytes on both sides of a bank wrap loads them
// separately. Vectors and pointers are given low byte first.
void rigLoad(Rig* r, uint32_t adr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) r->h.mem[adr + i] = bytes[i];
}

// The hard reset gives defined registers but leaves a reset pending; clearing resetWanted makes
// the first rigStep run the given code instead of the reset sequence. The flags byte holds M and X
// alone, so I, D, C and the rest start clear and an IRQ can be taken unless a test sets i. The CPU
// keeps a pointer into r, so the Rig must stay where it is until rigFree.
void rigInit(Rig* r, const std::vector<uint8_t>& code, bool e = false, bool mf = true, bool xf = true) {
  r->h.cpu = cpu_init(&r->h, hRead, hWrite, hIdle);
  cpu_reset(r->h.cpu, true);
  r->h.cpu->resetWanted = false;
  r->h.cpu->e = e;
  r->h.cpu->sp = 0x01ff;
  cpu_unpackFlags(r->h.cpu, (uint8_t)((mf ? 0x20 : 0) | (xf ? 0x10 : 0)));
  r->h.cpu->pc = 0x8000;
  rigLoad(r, 0x008000, code);
}

// Releases the CPU alone; the memory and the log belong to the Rig and go with it.
void rigFree(Rig* r) {
  cpu_free(r->h.cpu);
  r->h.cpu = nullptr;
}

// Clears the log first, so log[0] is the first cycle of this step and raiseAt counts from there.
// One step is not always one instruction: it can also be an interrupt entry, the reset sequence, a
// single idle of a waiting or stopped CPU, or one byte of a block move.
void rigStep(Rig* r) {
  r->h.log.clear();
  cpu_runOpcode(r->h.cpu);
}

// One letter per cycle, in order, so a whole bus sequence compares as a string. Tests assert on it
// before they index into the log, which also guarantees that the entries exist.
std::string rigKinds(const Rig* r) {
  std::string s;
  for (const Ev& e : r->h.log) s += e.kind;
  return s;
}

// Bus pattern and poll position of single instructions. The pattern lists the
// cycles after which the poll runs with '|'. An NMI raised during the cycle
// just before the poll is seen by it; one raised during the cycle just after
// is not.

struct PollCase {
  const char* name;
  std::vector<uint8_t> code;
  bool mf, xf;
  // The position of the bar is the number of cycles before the poll. In "rr|r" it is 2: cycles 0
  // and 1 come before the poll, cycle 2 after it.
  const char* pattern;
  // Called after rigInit, so it can replace registers and memory that rigInit set; null where the
  // plain starting state will do.
  void (*setup)(Rig&);
};

// Makes (dp),Y cross a page: the pointer at $10 reads $00F0, and $00F0 + $FF = $01EF lies in the
// next page. With 8-bit index registers that crossing costs a read one more idle cycle, which the
// row with the same code and no setup lacks.
void setY_FF_pointerF0(Rig& r) {
  r.h.cpu->y = 0xff;
  r.h.mem[0x10] = 0xf0;
}
// Z set makes BEQ branch, which adds the idle cycle that the untaken row does not have.
void setBranchZ(Rig& r) { r.h.cpu->z = true; }
// A direct page register whose low byte is not zero costs one idle cycle for the extra addition.
void setDpLow(Rig& r) { r.h.cpu->dp = 0x0001; }
// D is not zero here but its low byte is, so no idle cycle may appear: the cost depends on the low
// byte, not on D as a whole.
void setDpPage(Rig& r) { r.h.cpu->dp = 0x0100; }

// Every row runs in native mode and has exactly one cycle after the bar, since the poll comes just
// before an instruction's last cycle. INC abs 16, "rrrrriw|w", reads three instruction bytes and
// two data bytes, idles, writes the high byte, polls, then writes the low byte. Where a row does
// not clear mf or xf, the registers are 8 bits wide, and a 16-bit form adds its cycles before the
// bar.
const PollCase pollCases[] = {
    {"CLC", {0x18}, true, true, "r|i", nullptr},
    {"INX", {0xe8}, true, true, "r|i", nullptr},
    {"ASL A", {0x0a}, true, true, "r|i", nullptr},
    {"XCE", {0xfb}, true, true, "r|i", nullptr},
    {"LDA #imm 8", {0xa9, 0x12}, true, true, "r|r", nullptr},
    {"LDA #imm 16", {0xa9, 0x12, 0x34}, false, true, "rr|r", nullptr},
    {"LDX #imm 16", {0xa2, 0x12, 0x34}, true, false, "rr|r", nullptr},
    {"BIT #imm 16", {0x89, 0x12, 0x34}, false, true, "rr|r", nullptr},
    {"LDA abs 8", {0xad, 0x00, 0x20}, true, true, "rrr|r", nullptr},
    {"LDA dp 8, DL != 0", {0xa5, 0x10}, true, true, "rri|r", setDpLow},
    {"LDA dp 8, D = $0100 (DL = 0)", {0xa5, 0x10}, true, true, "rr|r", setDpPage},
    {"STA abs 16", {0x8d, 0x00, 0x20}, false, true, "rrrw|w", nullptr},
    {"STA abs,X 8 (write: idle always)", {0x9d, 0x00, 0x20}, true, true, "rrri|w", nullptr},
    {"STA abs,Y 8 (write)", {0x99, 0x00, 0x20}, true, true, "rrri|w", nullptr},
    {"STZ abs,X 8 (write)", {0x9e, 0x00, 0x20}, true, true, "rrri|w", nullptr},
    {"STA (dp),Y 8, xf set, same page (write)", {0x91, 0x10}, true, true, "rrrri|w", nullptr},
    {"ASL abs,X 8 (write)", {0x1e, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"ROL abs,X 8 (write)", {0x3e, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"LSR abs,X 8 (write)", {0x5e, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"ROR abs,X 8 (write)", {0x7e, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"DEC abs,X 8 (write)", {0xde, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"INC abs,X 8 (write)", {0xfe, 0x00, 0x20}, true, true, "rrriri|w", nullptr},
    {"LDA abs,X 8, same page", {0xbd, 0x00, 0x20}, true, true, "rrr|r", nullptr},
    {"LDA abs,X 8, xf clear", {0xbd, 0x00, 0x20}, true, false, "rrri|r", nullptr},
    {"LDA (dp),Y 8, xf set, same page", {0xb1, 0x10}, true, true, "rrrr|r", nullptr},
    {"LDA (dp),Y 8, xf set, page crossed", {0xb1, 0x10}, true, true, "rrrri|r", setY_FF_pointerF0},
    {"LDA (dp),Y 8, xf clear", {0xb1, 0x10}, true, false, "rrrri|r", nullptr},
    {"LDA (dp),Y 16", {0xb1, 0x10}, false, true, "rrrrr|r", nullptr},
    {"LDA [dp],Y 8", {0xb7, 0x10}, true, true, "rrrrr|r", nullptr},
    {"LDA (sr,S),Y 8", {0xb3, 0x01}, true, true, "rrirri|r", nullptr},
    {"LDA long,X 16", {0xbf, 0x00, 0x20, 0x7e}, false, true, "rrrrr|r", nullptr},
    {"INC abs 8", {0xee, 0x00, 0x20}, true, true, "rrrri|w", nullptr},
    {"INC abs 16", {0xee, 0x00, 0x20}, false, true, "rrrrriw|w", nullptr},
    {"TSB dp 8", {0x04, 0x10}, true, true, "rrri|w", nullptr},
    {"JMP abs", {0x4c, 0x00, 0x90}, true, true, "rr|r", nullptr},
    {"JML long", {0x5c, 0x00, 0x90, 0x01}, true, true, "rrr|r", nullptr},
    {"JMP (abs)", {0x6c, 0x00, 0x20}, true, true, "rrrr|r", nullptr},
    {"JMP (abs,X)", {0x7c, 0x00, 0x20}, true, true, "rrrir|r", nullptr},
    {"JML [abs]", {0xdc, 0x00, 0x20}, true, true, "rrrrr|r", nullptr},
    {"JSR abs", {0x20, 0x00, 0x90}, true, true, "rrriw|w", nullptr},
    {"JSL long", {0x22, 0x00, 0x90, 0x01}, true, true, "rrrwirw|w", nullptr},
    {"JSR (abs,X)", {0xfc, 0x00, 0x20}, true, true, "rrwwrir|r", nullptr},
    {"RTS", {0x60}, true, true, "riirr|i", nullptr},
    {"RTL", {0x6b}, true, true, "riirr|r", nullptr},
    {"RTI", {0x40}, true, true, "riirrr|r", nullptr},
    {"BRA taken", {0x80, 0x10}, true, true, "rr|i", nullptr},
    {"BEQ not taken", {0xf0, 0x10}, true, true, "r|r", nullptr},
    {"BEQ taken", {0xf0, 0x10}, true, true, "rr|i", setBranchZ},
    {"BRL", {0x82, 0x00, 0x10}, true, true, "rrr|i", nullptr},
    {"PHP", {0x08}, true, true, "ri|w", nullptr},
    {"PLP", {0x28}, true, true, "rii|r", nullptr},
    {"PHA 16", {0x48}, false, true, "riw|w", nullptr},
    {"PLA 8", {0x68}, true, true, "rii|r", nullptr},
    {"PLX 16", {0xfa}, true, false, "riir|r", nullptr},
    {"PHD", {0x0b}, true, true, "riw|w", nullptr},
    {"PLD", {0x2b}, true, true, "riir|r", nullptr},
    {"PHB", {0x8b}, true, true, "ri|w", nullptr},
    {"PLB", {0xab}, true, true, "rii|r", nullptr},
    {"PHK", {0x4b}, true, true, "ri|w", nullptr},
    {"PEA", {0xf4, 0x34, 0x12}, true, true, "rrrw|w", nullptr},
    {"PEI", {0xd4, 0x10}, true, true, "rrrrw|w", nullptr},
    {"PER", {0x62, 0x34, 0x12}, true, true, "rrriw|w", nullptr},
    {"BRK", {0x00, 0x00}, true, true, "rrwwwwr|r", nullptr},
    {"COP", {0x02, 0x00}, true, true, "rrwwwwr|r", nullptr},
    {"REP", {0xc2, 0x00}, true, true, "rr|i", nullptr},
    {"SEP", {0xe2, 0x00}, true, true, "rr|i", nullptr},
    {"XBA", {0xeb}, true, true, "ri|i", nullptr},
    {"WDM", {0x42, 0x00}, true, true, "r|r", nullptr},
    {"MVN", {0x54, 0x7e, 0x7f}, true, true, "rrrrwi|i", nullptr},
    {"MVP", {0x44, 0x7e, 0x7f}, true, true, "rrrrwi|i", nullptr},
};

// Runs each row three times on a fresh Rig: without an interrupt to compare the bus pattern, then
// with an NMI in the cycle before the poll and in the cycle after it. For "r|i" the poll is at 1,
// so the NMI comes in cycle 0 and must be found, then in cycle 1 and must be missed. Together the
// two runs pin the poll to one place.
TEST(Cpu, BusPatternAndPollPosition) {
  for (const PollCase& pc : pollCases) {
    SCOPED_TRACE(pc.name);
    std::string pattern = pc.pattern;
    int poll = (int)pattern.find('|');
    // With the bar gone, index poll in the string is the first cycle after the poll, the same
    // numbering as raiseAt. A row without a bar would make erase throw.
    pattern.erase(poll, 1);
    for (int raise : {-1, poll - 1, poll}) {
      Rig r;
      rigInit(&r, pc.code, false, pc.mf, pc.xf);
      if (pc.setup) pc.setup(r);
      r.h.raiseAt = raise;
      rigStep(&r);
      if (raise < 0) {
        // The pattern is compared in the undisturbed run alone, because a pending interrupt
        // changes it: an implied instruction then reads where it would otherwise idle.
        EXPECT_EQ(rigKinds(&r), pattern);
        EXPECT_FALSE(r.h.cpu->intWanted);
      } else {
        EXPECT_EQ(r.h.cpu->intWanted, raise < poll) << "NMI raised during cycle " << raise;
      }
      rigFree(&r);
    }
  }
}

// A 16-bit read-modify-write reads low then high and writes the result back
// high byte first.
struct RmwCase {
  const char* name;
  uint8_t opcode;  // abs
  // Matters to TSB and TRB, which combine A with the memory word; the shifts, INC and DEC leave it
  // aside.
  uint16_t a;
  bool cIn;
  uint16_t value, result;
  // INC, DEC, TSB and TRB must leave the carry alone, so their rows have cOut equal to cIn.
  bool cOut, zOut;
};

// ROR of $8001 with carry in shifts to $4000, takes the carry into bit 15 for $C000 and drops bit
// 0 into the carry. For TSB and TRB, Z comes from A AND the old memory word, not from the result:
// $0F0F AND $F000 is 0, so Z is set although $FF0F is written. The INC and DEC rows carry and
// borrow between the two bytes.
const RmwCase rmwCases[] = {
    {"ASL", 0x0e, 0x0000, false, 0x8001, 0x0002, true, false},
    {"LSR", 0x4e, 0x0000, false, 0x8001, 0x4000, true, false},
    {"ROL", 0x2e, 0x0000, true, 0x8001, 0x0003, true, false},
    {"ROR", 0x6e, 0x0000, true, 0x8001, 0xc000, true, false},
    {"INC", 0xee, 0x0000, false, 0x12ff, 0x1300, false, false},
    {"DEC", 0xce, 0x0000, true, 0x1300, 0x12ff, true, false},
    {"TSB", 0x0c, 0x0f0f, false, 0xf000, 0xff0f, false, true},
    {"TRB", 0x1c, 0x0f0f, false, 0xff0f, 0xf000, false, false},
};

// The data bank is $7E while the code is in bank $00, so the addresses also show that the operand
// goes through DB. Entries 3 and 4 of the log are the reads, 5 the idle, 6 and 7 the writes.
TEST(Cpu, ReadModifyWrite16WritesHighByteFirst) {
  for (const RmwCase& c : rmwCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, {c.opcode, 0x00, 0x20}, false, false);
    r.h.cpu->db = 0x7e;
    r.h.cpu->a = c.a;
    r.h.cpu->c = c.cIn;
    rigLoad(&r, 0x7e2000, {(uint8_t)c.value, (uint8_t)(c.value >> 8)});
    rigStep(&r);
    ASSERT_EQ(rigKinds(&r), "rrrrriww");
    EXPECT_EQ(r.h.log[3].adr, 0x7e2000u);
    EXPECT_EQ(r.h.log[4].adr, 0x7e2001u);
    EXPECT_EQ(r.h.log[6].adr, 0x7e2001u);
    EXPECT_EQ(r.h.log[6].val, c.result >> 8);
    EXPECT_EQ(r.h.log[7].adr, 0x7e2000u);
    EXPECT_EQ(r.h.log[7].val, c.result & 0xff);
    EXPECT_EQ(r.h.cpu->c, c.cOut);
    EXPECT_EQ(r.h.cpu->z, c.zOut);
    rigFree(&r);
  }
}

// The high byte of a long operand is the next 24-bit address; an immediate
// operand stays in the program bank.
TEST(Cpu, OperandHighByteAcrossBankEnds) {
  Rig r;
  // $7EFFF0 + $0F = $7EFFFF, so the high byte has to come from $7F0000. The $99 at $7E0000 is what
  // a wrap within the bank would pick up, giving $9934 instead of $1234.
  rigInit(&r, {0xbf, 0xf0, 0xff, 0x7e}, false, false, true);  // LDA $7EFFF0,X
  r.h.cpu->x = 0x0f;
  r.h.mem[0x7effff] = 0x34;
  r.h.mem[0x7f0000] = 0x12;
  r.h.mem[0x7e0000] = 0x99;
  rigStep(&r);
  ASSERT_EQ(rigKinds(&r), "rrrrrr");
  EXPECT_EQ(r.h.log[4].adr, 0x7effffu);
  EXPECT_EQ(r.h.log[5].adr, 0x7f0000u);
  EXPECT_EQ(r.h.cpu->a, 0x1234);
  rigFree(&r);

  Rig s;
  // The opposite rule for instruction bytes: PC wraps from $FFFF to $0000 and K does not change.
  // The second operand byte must come from $120000; $130000 holds $99 to expose a carry into the
  // bank. The opcode and two operand bytes take PC from $FFFE to $0001.
  rigInit(&s, {}, false, false, true);
  s.h.cpu->k = 0x12;
  s.h.cpu->pc = 0xfffe;
  rigLoad(&s, 0x12fffe, {0xa9, 0x34});  // LDA #imm16 with its operand at $FFFF
  s.h.mem[0x120000] = 0x12;
  s.h.mem[0x130000] = 0x99;
  rigStep(&s);
  ASSERT_EQ(rigKinds(&s), "rrr");
  EXPECT_EQ(s.h.log[1].adr, 0x12ffffu);
  EXPECT_EQ(s.h.log[2].adr, 0x120000u);
  EXPECT_EQ(s.h.cpu->a, 0x1234);
  EXPECT_EQ(s.h.cpu->pc, 0x0001);
  EXPECT_EQ(s.h.cpu->k, 0x12);
  rigFree(&s);
}

// Direct-page and stack-relative addresses, and the pointer bytes read there,
// wrap within bank $00 at $FFFF, in native mode as in emulation mode.
struct WrapCase {
  const char* name;
  std::vector<uint8_t> code;
  bool mf;
  // Together with the operand byte in code these place the access: $FFFE + 0 + X of 1 gives $FFFF
  // for the (dp,X) row, and S of $FFF0 + $0F gives $FFFF for the stack rows.
  uint16_t dp, sp, x;
  std::vector<uint32_t> reads;  // every read after the instruction's own bytes
};

// Memory holds $11 $22 $33 $44 from $FFFE round to $0001. A two-byte pointer read at $FFFF is
// therefore $22 then $33, which with the data bank gives $7E3322. A long pointer from $FFFF takes
// its bank from $0001 and gives $443322; one from $FFFE gives $332211. Y is 0 in all rows, so the
// last address is the pointer itself.
const WrapCase wrapCases[] = {
    {"LDA dp 16", {0xa5, 0x00}, false, 0xffff, 0x01ff, 0, {0x00ffff, 0x000000}},
    {"LDA dp,X 16", {0xb5, 0x00}, false, 0xff00, 0x01ff, 0xff, {0x00ffff, 0x000000}},
    {"LDA sr,S 16", {0xa3, 0x0f}, false, 0x0000, 0xfff0, 0, {0x00ffff, 0x000000}},
    {"LDA (dp) 8", {0xb2, 0x00}, true, 0xffff, 0x01ff, 0, {0x00ffff, 0x000000, 0x7e3322}},
    {"LDA (dp,X) 8", {0xa1, 0x00}, true, 0xfffe, 0x01ff, 1, {0x00ffff, 0x000000, 0x7e3322}},
    {"LDA (dp),Y 8", {0xb1, 0x00}, true, 0xffff, 0x01ff, 0, {0x00ffff, 0x000000, 0x7e3322}},
    {"LDA (sr,S),Y 8", {0xb3, 0x0f}, true, 0x0000, 0xfff0, 0, {0x00ffff, 0x000000, 0x7e3322}},
    {"LDA [dp] 8, second byte wraps", {0xa7, 0x00}, true, 0xffff, 0x01ff, 0, {0x00ffff, 0x000000, 0x000001, 0x443322}},
    {"LDA [dp] 8, third byte wraps", {0xa7, 0x00}, true, 0xfffe, 0x01ff, 0, {0x00fffe, 0x00ffff, 0x000000, 0x332211}},
    {"LDA [dp],Y 8, third byte wraps", {0xb7, 0x00}, true, 0xfffe, 0x01ff, 0, {0x00fffe, 0x00ffff, 0x000000, 0x332211}},
    {"PEI", {0xd4, 0x00}, true, 0xffff, 0x01ff, 0, {0x00ffff, 0x000000}},
};

// The final data read reveals the pointer that was assembled, so a row fails both when a pointer
// byte is read from the wrong place and when the bytes are put together in the wrong order. DB is
// set to $7E so that pointers taking their bank from DB differ from those reading their own.
TEST(Cpu, DirectPageAndStackRelativeWrapInBankZero) {
  for (const WrapCase& c : wrapCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, c.code, false, c.mf, true);
    r.h.cpu->dp = c.dp;
    r.h.cpu->sp = c.sp;
    r.h.cpu->x = c.x;
    r.h.cpu->db = 0x7e;
    rigLoad(&r, 0x00fffe, {0x11, 0x22});
    rigLoad(&r, 0x000000, {0x33, 0x44});
    rigLoad(&r, 0x010000, {0x55, 0x66});  // where an unwrapped sum would land
    rigStep(&r);
    std::vector<uint32_t> reads;
    // In these instructions the opcode and operand bytes are the first code.size() cycles.
    // Skipping them leaves the pointer and data reads; idles and PEI's pushes drop out by kind.
    for (size_t n = c.code.size(); n < r.h.log.size(); n++)
      if (r.h.log[n].kind == 'r') reads.push_back(r.h.log[n].adr);
    EXPECT_EQ(reads, c.reads);
    rigFree(&r);
  }
}

// An interrupt that becomes pending during a two-cycle implied instruction
// turns its idle cycle into a read at K:PC; the step after enters it.
struct ImpliedIrqCase {
  uint8_t opcode;
  bool iBefore;
  bool taken;  // the poll finds the IRQ
};

const ImpliedIrqCase impliedIrqCases[] = {
    {0x18, false, true},  // CLC
    {0xea, false, true},  // NOP
    {0xaa, false, true},  // TAX
    {0x78, false, true},  // SEI: polls before I is set
    {0x58, true, false},  // CLI: polls before I is cleared
    {0x18, true, false},  // CLC with I set
};

TEST(Cpu, IrqDuringImpliedInstruction) {
  for (const ImpliedIrqCase& c : impliedIrqCases) {
    SCOPED_TRACE(testing::Message() << "opcode " << std::hex << (int)c.opcode << " i=" << c.iBefore);
    Rig r;
    rigInit(&r, {c.opcode});
    r.h.cpu->i = c.iBefore;
    r.h.raiseNmi = false;
    r.h.raiseAt = 0;
    rigStep(&r);
    ASSERT_EQ(r.h.log.size(), 2u);
    EXPECT_EQ(r.h.cpu->intWanted, c.taken);
    if (c.taken) {
      EXPECT_EQ(r.h.log[1].kind, 'r');
      EXPECT_EQ(r.h.log[1].adr, 0x008001u);
      // The extra read at K:PC does not advance PC, so the byte read there is still the next
      // instruction, and the interrupt entry reads it and discards it once more.
      EXPECT_EQ(r.h.cpu->pc, 0x8001);
      rigStep(&r);  // interrupt entry: discarded read at K:PC, then the IRQ vector
      EXPECT_EQ(rigKinds(&r), "riwwwwrr");
      EXPECT_EQ(r.h.log[0].adr, 0x008001u);
      EXPECT_EQ(r.h.log[6].adr, 0x00ffeeu);
    } else {
      EXPECT_EQ(r.h.log[1].kind, 'i');
    }
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// WAI

struct WaiCase {
  const char* name;
  // Decides whether an IRQ is taken, not whether it wakes the CPU. An NMI ignores it, which is why
  // the NMI row has it set.
  bool iFlag;
  bool nmi;
  bool entersInterrupt;
};

const WaiCase waiCases[] = {
    {"IRQ with I set wakes and continues", true, false, false},
    {"IRQ with I clear wakes and is taken", false, false, true},
    {"NMI wakes and is taken", true, true, true},
};

// Follows WAI through its stages, one rigStep each: the instruction itself, three steps of one
// waiting idle, the wake-up, then the interrupt or the INX behind WAI. The two vectors differ,
// $A000 for NMI and $B000 for IRQ, so PC tells which one was entered.
TEST(Cpu, WaiWakeUp) {
  for (const WaiCase& c : waiCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, {0xcb, 0xe8});  // WAI; INX
    rigLoad(&r, 0x00ffea, {0x00, 0xa0});
    rigLoad(&r, 0x00ffee, {0x00, 0xb0});
    r.h.cpu->i = c.iFlag;
    rigStep(&r);
    EXPECT_EQ(rigKinds(&r), "rii");
    EXPECT_TRUE(r.h.cpu->waiting);
    for (int n = 0; n < 3; n++) {
      rigStep(&r);
      ASSERT_EQ(r.h.log.size(), 1u);
      EXPECT_EQ(r.h.log[0].kind, 'i');
      EXPECT_TRUE(r.h.log[0].waiting);
    }
    if (c.nmi) {
      cpu_nmi(r.h.cpu);
    } else {
      cpu_setIrq(r.h.cpu, true);
    }
    rigStep(&r);  // wake-up: idle, poll, idle
    EXPECT_EQ(rigKinds(&r), "ii");
    // From the wake-up on, idles count as ordinary internal cycles again, so waiting is already
    // false in the first of the two.
    EXPECT_FALSE(r.h.log[0].waiting);
    EXPECT_FALSE(r.h.cpu->waiting);
    EXPECT_EQ(r.h.cpu->intWanted, c.entersInterrupt);
    rigStep(&r);
    if (c.entersInterrupt) {
      EXPECT_EQ(r.h.cpu->pc, c.nmi ? 0xa000 : 0xb000);
      // X still 0 shows that the interrupt came before the INX after WAI.
      EXPECT_EQ(r.h.cpu->x, 0);
    } else {
      EXPECT_EQ(rigKinds(&r), "ri");  // INX runs
      EXPECT_EQ(r.h.cpu->x, 1);
    }
    rigFree(&r);
  }
}

// Unlike WAI, STP ignores both interrupt lines: with IRQ and NMI raised, each step is still one
// waiting idle. A soft reset is enough to end it, and the step that runs the reset sequence loads
// PC from $FFFC.
TEST(Cpu, StopIdlesUntilReset) {
  Rig r;
  rigInit(&r, {0xdb});
  rigLoad(&r, 0x00fffc, {0x00, 0x90});
  rigStep(&r);
  EXPECT_TRUE(r.h.cpu->stopped);
  cpu_setIrq(r.h.cpu, true);
  cpu_nmi(r.h.cpu);
  for (int n = 0; n < 3; n++) {
    rigStep(&r);
    ASSERT_EQ(rigKinds(&r), "i");
    EXPECT_TRUE(r.h.log[0].waiting);
  }
  cpu_reset(r.h.cpu, false);
  rigStep(&r);
  EXPECT_FALSE(r.h.cpu->stopped);
  EXPECT_EQ(r.h.cpu->pc, 0x9000);
  rigFree(&r);
}

// ---------------------------------------------------------------------------
// Interrupt entry

struct EntryCase {
  const char* name;
  bool e;
  bool nmi;
  uint16_t sp;
  std::vector<uint32_t> pushAdr;  // the four pushes
  uint16_t spAfter;
  // The address in bank $00 of the vector's low byte; the high byte is read from the next address.
  uint32_t vector;
};

// Both modes push four bytes, the program bank included, and use the same two vectors. What
// differs is the stack: from $0101 the emulation row goes $0101, $0100, $01FF, $01FE and ends at
// $01FD, while the native row runs on down through $00FF and $00FE to $00FD.
const EntryCase entryCases[] = {
    {"emulation IRQ", true, false, 0x01ff, {0x01ff, 0x01fe, 0x01fd, 0x01fc}, 0x01fb, 0xffee},
    {"emulation NMI", true, true, 0x01ff, {0x01ff, 0x01fe, 0x01fd, 0x01fc}, 0x01fb, 0xffea},
    {"emulation, stack wraps in page 1", true, false, 0x0101, {0x0101, 0x0100, 0x01ff, 0x01fe}, 0x01fd, 0xffee},
    {"native IRQ, stack crosses a page", false, false, 0x0101, {0x0101, 0x0100, 0x00ff, 0x00fe}, 0x00fd, 0xffee},
    {"native NMI", false, true, 0x1234, {0x1234, 0x1233, 0x1232, 0x1231}, 0x1230, 0xffea},
};

TEST(Cpu, InterruptEntry) {
  for (const EntryCase& c : entryCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, {}, c.e);
    r.h.cpu->k = 0x12;
    r.h.cpu->pc = 0x3456;
    r.h.cpu->sp = c.sp;
    r.h.cpu->d = true;
    r.h.cpu->c = true;
    rigLoad(&r, c.vector, {0x78, 0x56});
    if (c.nmi) {
      cpu_nmi(r.h.cpu);
      cpu_setIrq(r.h.cpu, true);  // NMI has priority
    } else {
      cpu_setIrq(r.h.cpu, true);
    }
    // Takes the place of a poll that found the interrupt, so the next step goes straight to the
    // entry sequence without running an instruction first.
    r.h.cpu->intWanted = true;
    uint8_t flags = cpu_packFlags(r.h.cpu);
    rigStep(&r);
    ASSERT_EQ(rigKinds(&r), "riwwwwrr");
    EXPECT_EQ(r.h.log[0].adr, 0x123456u);
    // The order on the stack is program bank, PC high, PC low, flags; RTI pulls them in reverse.
    const uint8_t pushed[4] = {0x12, 0x34, 0x56, flags};
    for (int n = 0; n < 4; n++) {
      EXPECT_EQ(r.h.log[2 + n].adr, c.pushAdr[n]);
      EXPECT_EQ(r.h.log[2 + n].val, pushed[n]);
    }
    EXPECT_EQ(r.h.log[6].adr, c.vector);
    EXPECT_EQ(r.h.log[7].adr, c.vector + 1);
    EXPECT_EQ(r.h.cpu->sp, c.spAfter);
    EXPECT_EQ(r.h.cpu->pc, 0x5678);
    EXPECT_EQ(r.h.cpu->k, 0);
    EXPECT_TRUE(r.h.cpu->i);
    EXPECT_FALSE(r.h.cpu->d);
    EXPECT_FALSE(r.h.cpu->intWanted);
    EXPECT_FALSE(r.h.cpu->nmiWanted);
    EXPECT_EQ(r.h.cpu->irqWanted, true);  // level: stays until the machine releases it
    rigFree(&r);
  }
}

// RTI pulls the program bank in emulation mode too; a still asserted IRQ is
// taken again once I is clear.
TEST(Cpu, RtiPullsBankAndLevelIrqRepeats) {
  Rig r;
  rigInit(&r, {}, true);
  rigLoad(&r, 0x00ffee, {0x00, 0xb0});
  rigLoad(&r, 0x00b000, {0x40});  // RTI
  r.h.cpu->k = 0x12;
  r.h.cpu->pc = 0x3456;
  cpu_setIrq(r.h.cpu, true);
  r.h.cpu->intWanted = true;
  rigStep(&r);
  EXPECT_EQ(r.h.cpu->pc, 0xb000);
  rigStep(&r);
  // Four pulls follow the two idles: flags, PC low, PC high and program bank. S is back at $01FF,
  // which balances the four pushes of the entry.
  EXPECT_EQ(rigKinds(&r), "riirrrr");
  EXPECT_EQ(r.h.cpu->k, 0x12);
  EXPECT_EQ(r.h.cpu->pc, 0x3456);
  EXPECT_EQ(r.h.cpu->sp, 0x01ff);
  EXPECT_FALSE(r.h.cpu->i);
  EXPECT_TRUE(r.h.cpu->intWanted);
  rigFree(&r);
}

TEST(Cpu, BrkCopPushBankAndUseNativeVectorsInEmulation) {
  for (uint8_t op : {0x00, 0x02}) {
    Rig r;
    rigInit(&r, {}, true);
    r.h.cpu->k = 0x05;
    r.h.cpu->pc = 0x1000;
    rigLoad(&r, 0x051000, {op, 0xaa});
    r.h.cpu->n = true;
    r.h.cpu->d = true;
    r.h.cpu->z = true;
    r.h.cpu->c = true;
    rigStep(&r);
    ASSERT_EQ(rigKinds(&r), "rrwwwwrr");
    EXPECT_EQ(r.h.log[2].val, 0x05);  // program bank
    EXPECT_EQ(r.h.log[3].val, 0x10);
    EXPECT_EQ(r.h.log[4].val, 0x02);  // after the signature byte
    EXPECT_EQ(r.h.log[5].val, 0xbb);  // N, M, X, D, Z, C as before the instruction
    EXPECT_EQ(r.h.log[6].adr, op == 0 ? 0x00ffe6u : 0x00ffe4u);
    EXPECT_EQ(r.h.cpu->k, 0);
    EXPECT_TRUE(r.h.cpu->i);
    EXPECT_FALSE(r.h.cpu->d);
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// Arithmetic

struct ArithCase {
  uint8_t opcode;  // immediate ADC or SBC
  bool d, mf;
  uint16_t a, operand;
  // For SBC the carry is an inverted borrow: true on the way in means nothing extra is subtracted,
  // false on the way out means a borrow happened.
  bool cIn;
  uint16_t aOut;
  bool cOut, vOut;
};

// Operands with digits above 9 are defined too and are corrected digit by digit. In $0000 - $0B00
// the third digit is 0 - $B, which wraps to 5; less the correction of 6 it becomes $F and borrows,
// so the top digit 0 - 1 ends as 9 and the result is $9F00. In $8F + $05 the low digit gives $A
// and a carry into the high digit, hence $9A.
const ArithCase arithCases[] = {
    {0x69, true, true, 0x0009, 0x01, false, 0x0010, false, false},
    {0x69, true, true, 0x0099, 0x01, false, 0x0000, true, false},
    {0x69, true, true, 0xab58, 0x46, true, 0xab05, true, true},  // high byte kept; V from the uncorrected sum
    {0x69, true, true, 0x0079, 0x10, false, 0x0089, false, true},
    {0x69, true, true, 0x008f, 0x05, false, 0x009a, false, false},  // no correction up to $9F
    {0xe9, true, true, 0x0010, 0x01, true, 0x0009, true, false},
    {0xe9, true, true, 0x0000, 0x01, true, 0x0099, false, false},
    {0xe9, true, true, 0x0046, 0x12, true, 0x0034, true, false},
    {0x69, true, false, 0x0999, 0x0001, false, 0x1000, false, false},
    {0x69, true, false, 0x9999, 0x0001, false, 0x0000, true, false},
    {0x69, true, false, 0x1234, 0x4321, true, 0x5556, false, false},
    {0xe9, true, false, 0x1000, 0x0001, true, 0x0999, true, false},
    {0xe9, true, false, 0x0000, 0x0001, true, 0x9999, false, false},
    {0xe9, true, false, 0x0000, 0x0b00, true, 0x9f00, false, false},  // borrow through a digit
    {0x69, false, true, 0x007f, 0x01, false, 0x0080, false, true},
    {0x69, false, true, 0x00ff, 0x01, false, 0x0000, true, false},
    {0xe9, false, true, 0x0080, 0x01, true, 0x007f, true, true},
    {0x69, false, false, 0x7fff, 0x0001, false, 0x8000, false, true},
    {0xe9, false, false, 0x0000, 0x0001, true, 0xffff, false, false},
};

TEST(Cpu, AdcSbc) {
  for (const ArithCase& c : arithCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "op " << (int)c.opcode << " d=" << c.d << " m=" << c.mf
                                    << " a=" << c.a << " m=" << c.operand);
    Rig r;
    // Both operand bytes are stored in every case. With an 8-bit accumulator the second one is not
    // consumed, which the check on PC at the end confirms: $8002 against $8003.
    rigInit(&r, {c.opcode, (uint8_t)c.operand, (uint8_t)(c.operand >> 8)}, false, c.mf);
    r.h.cpu->a = c.a;
    r.h.cpu->d = c.d;
    r.h.cpu->c = c.cIn;
    rigStep(&r);
    EXPECT_EQ(r.h.cpu->a, c.aOut);
    EXPECT_EQ(r.h.cpu->c, c.cOut);
    EXPECT_EQ(r.h.cpu->v, c.vOut);
    // Z and N follow the decimal-corrected result at the accumulator's width. $99 + $01 gives $00
    // and sets Z, and in the row that ends at $AB05 the kept high byte counts for neither flag.
    EXPECT_EQ(r.h.cpu->z, (c.aOut & (c.mf ? 0xff : 0xffff)) == 0);
    EXPECT_EQ(r.h.cpu->n, (c.aOut & (c.mf ? 0x80 : 0x8000)) != 0);
    EXPECT_EQ(r.h.cpu->pc, c.mf ? 0x8002 : 0x8003);
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// Block moves

struct MoveCase {
  const char* name;
  uint8_t opcode;
  bool xf;
  uint16_t a, x, y;
  // One step moves one byte, and the count is A + 1, because the move ends when A passes from 0 to
  // $FFFF.
  int steps;  // until the instruction falls through
  uint16_t xOut, yOut;
};

// MVN counts X and Y up, MVP counts them down, so an MVP row starts at the last byte of each
// block. With 8-bit index registers they wrap within the low byte: X goes $FF, $00, $01 in the MVN
// row and $00, $FF, $FE in the MVP row.
const MoveCase moveCases[] = {
    {"MVN one byte", 0x54, false, 0x0000, 0x1000, 0x2000, 1, 0x1001, 0x2001},
    {"MVN three bytes", 0x54, false, 0x0002, 0x1000, 0x2000, 3, 0x1003, 0x2003},
    {"MVP three bytes", 0x44, false, 0x0002, 0x1002, 0x2002, 3, 0x0fff, 0x1fff},
    {"MVN with 8-bit index wraps at $FF", 0x54, true, 0x0001, 0x00ff, 0x00fe, 2, 0x0001, 0x0000},
    {"MVP with 8-bit index wraps at $00", 0x44, true, 0x0001, 0x0000, 0x0001, 2, 0x00fe, 0x00ff},
    {"MVN with A = $FFFF moves 65,536 bytes", 0x54, false, 0xffff, 0x0000, 0x0000, 65536, 0x0000, 0x0000},
};

// The instruction leaves PC on itself until the last byte, so every byte repeats the full seven
// cycles and an interrupt can come between two of them. The accumulator is 8 bits wide in these
// rows, yet all 16 bits of A count. The destination bank is the first operand byte, and DB is left
// holding it.
TEST(Cpu, BlockMoves) {
  for (const MoveCase& c : moveCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, {c.opcode, 0x7f, 0x7e}, false, true, c.xf);  // destination $7F, source $7E
    r.h.cpu->a = c.a;
    r.h.cpu->x = c.x;
    r.h.cpu->y = c.y;
    // Multiplying by an odd number gives 256 different values in any 256 neighbouring addresses,
    // so a read that is off by a few bytes yields a wrong value. The whole bank is filled because
    // the last row moves all of it.
    for (int n = 0; n < 65536; n++) r.h.mem[0x7e0000 + n] = (uint8_t)(n * 7 + 3);
    int steps = 0;
    do {
      // Taken before the step, which changes both registers; the read and the write must use the
      // old values.
      uint16_t x = r.h.cpu->x, y = r.h.cpu->y;
      rigStep(&r);
      steps++;
      ASSERT_EQ(rigKinds(&r), "rrrrwii");
      ASSERT_EQ(r.h.log[3].adr, 0x7e0000u | x);
      ASSERT_EQ(r.h.log[4].adr, 0x7f0000u | y);
      ASSERT_EQ(r.h.log[4].val, r.h.log[3].val);
    } while (r.h.cpu->pc == 0x8000 && steps <= 70000);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(r.h.cpu->pc, 0x8003);
    EXPECT_EQ(r.h.cpu->a, 0xffff);
    EXPECT_EQ(r.h.cpu->x, c.xOut);
    EXPECT_EQ(r.h.cpu->y, c.yOut);
    EXPECT_EQ(r.h.cpu->db, 0x7f);
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// Calls and emulation-mode rules

TEST(Cpu, JsrIndirectIndexedPushesItsLastByte) {
  // The return address is pushed between the two operand reads, yet it is $8002, the address of
  // the operand's high byte. RTS adds one to what it pulls and lands on $8003, the instruction
  // after. The jump target is read at $2000 + X = $2004.
  Rig r;
  rigInit(&r, {0xfc, 0x00, 0x20, 0x00}, false, true, true);
  r.h.cpu->x = 0x04;
  rigLoad(&r, 0x002004, {0x00, 0x90});  // the table in the program bank
  rigLoad(&r, 0x009000, {0x60});  // RTS
  rigStep(&r);
  ASSERT_EQ(rigKinds(&r), "rrwwrirr");
  EXPECT_EQ(r.h.log[2].adr, 0x0001ffu);
  EXPECT_EQ(r.h.log[2].val, 0x80);
  EXPECT_EQ(r.h.log[3].adr, 0x0001feu);
  EXPECT_EQ(r.h.log[3].val, 0x02);
  EXPECT_EQ(r.h.log[6].adr, 0x002004u);
  EXPECT_EQ(r.h.cpu->pc, 0x9000);
  rigStep(&r);
  EXPECT_EQ(r.h.cpu->pc, 0x8003);
  EXPECT_EQ(r.h.cpu->sp, 0x01ff);
  rigFree(&r);
}

TEST(Cpu, RepSepInEmulationMode) {
  struct Case {
    uint8_t opcode, operand;
    bool e;
    bool mf, xf;
    uint16_t x;
  } cases[] = {
      {0xc2, 0x10, true, true, true, 0x0034},  // REP #$10: emulation keeps 8-bit index
      {0xc2, 0x30, true, true, true, 0x0034},  // REP #$30: both stay set
      {0xc2, 0x30, false, false, false, 0x0034},  // native: both cleared
      {0xe2, 0x10, false, false, true, 0x0034},  // SEP #$10 clears the index high bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)c.opcode << " #" << (int)c.operand << " e=" << c.e);
    Rig r;
    // The widths start opposite to what the opcode would write: REP starts with both flags set,
    // SEP with both clear. Any change it makes, or is wrongly allowed to make in emulation mode,
    // is then visible.
    rigInit(&r, {c.opcode, c.operand}, c.e, c.opcode == 0xc2, c.opcode == 0xc2);
    r.h.cpu->x = 0x0034;
    rigStep(&r);
    EXPECT_EQ(r.h.cpu->mf, c.mf);
    EXPECT_EQ(r.h.cpu->xf, c.xf);
    EXPECT_EQ(r.h.cpu->x, c.x);
    EXPECT_EQ(r.h.cpu->e, c.e);
    rigFree(&r);
  }
  // Setting X drops the high bytes of both index registers for good: $1234 becomes $0034 and $ABCD
  // becomes $00CD. The table above uses a value that fits in 8 bits, so it could not show this.
  Rig r;
  rigInit(&r, {0xe2, 0x10}, false, false, false);
  r.h.cpu->x = 0x1234;
  r.h.cpu->y = 0xabcd;
  rigStep(&r);
  EXPECT_EQ(r.h.cpu->x, 0x0034);
  EXPECT_EQ(r.h.cpu->y, 0x00cd);
  rigFree(&r);
}

// In emulation mode every push and pull keeps S in page 1, also those of the
// 65816's own stack instructions. The listed accesses are all writes and the
// reads in $00:00F0-$00:02FF.
TEST(Cpu, EmulationStackStaysInPageOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;  // a TCS or NOP first, then the instruction
    uint16_t a;
    uint16_t sp;
    // The stack accesses in order, a letter for the direction and the address in hex. In the first
    // row TCS loads S with $1234 whole, PHA still writes there, and the decrement then forces page
    // 1: $34 - 1 = $33 gives $0133.
    const char* stack;
    uint16_t spAfter;
  } cases[] = {
      {"TCS keeps 16 bits, PHA then wraps", {0x1b, 0x48}, 0x1234, 0x01ff, "w1234", 0x0133},
      {"PHA at $0100", {0xea, 0x48}, 0x0000, 0x0100, "w0100", 0x01ff},
      {"PEA at $0100", {0xea, 0xf4, 0x34, 0x12}, 0x0000, 0x0100, "w0100 w01ff", 0x01fe},
      {"PEI at $0100", {0xea, 0xd4, 0x10}, 0x0000, 0x0100, "w0100 w01ff", 0x01fe},
      {"PER at $0100", {0xea, 0x62, 0x00, 0x10}, 0x0000, 0x0100, "w0100 w01ff", 0x01fe},
      {"PHD at $0100", {0xea, 0x0b}, 0x0000, 0x0100, "w0100 w01ff", 0x01fe},
      {"JSR (abs,X) at $0100", {0xea, 0xfc, 0x00, 0x20}, 0x0000, 0x0100, "w0100 w01ff", 0x01fe},
      {"JSL at $0101", {0xea, 0x22, 0x00, 0x90, 0x00}, 0x0000, 0x0101, "w0101 w0100 w01ff", 0x01fe},
      {"BRK at $0101", {0xea, 0x00, 0x00}, 0x0000, 0x0101, "w0101 w0100 w01ff w01fe", 0x01fd},
      {"COP at $0101", {0xea, 0x02, 0x00}, 0x0000, 0x0101, "w0101 w0100 w01ff w01fe", 0x01fd},
      {"PLA at $01FF", {0xea, 0x68}, 0x0000, 0x01ff, "r0100", 0x0100},
      {"PLB at $01FF", {0xea, 0xab}, 0x0000, 0x01ff, "r0100", 0x0100},
      {"PLD at $01FF", {0xea, 0x2b}, 0x0000, 0x01ff, "r0100 r0101", 0x0101},
      {"RTL at $01FE", {0xea, 0x6b}, 0x0000, 0x01fe, "r01ff r0100 r0101", 0x0101},
      {"RTL at $01FD", {0xea, 0x6b}, 0x0000, 0x01fd, "r01fe r01ff r0100", 0x0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    rigInit(&r, c.code, true);
    r.h.cpu->a = c.a;
    r.h.cpu->sp = c.sp;
    rigStep(&r);  // TCS or NOP
    rigStep(&r);
    std::string stack;
    for (const Ev& e : r.h.log) {
      // The window holds page 1 and its surroundings, so a pull that left the page would be listed
      // as well. It shuts out the code at $8000, PEI's pointer at $0010, the jump table at $2000
      // and the vectors.
      if (e.kind == 'w' || (e.kind == 'r' && e.adr >= 0xf0 && e.adr < 0x300)) {
        // Room for the letter, six hex digits of a 24-bit address and the terminator.
        char s[8];
        snprintf(s, sizeof s, "%c%04x", e.kind, e.adr);
        if (!stack.empty()) stack += ' ';
        stack += s;
      }
    }
    EXPECT_EQ(stack, c.stack);
    EXPECT_EQ(r.h.cpu->sp, c.spAfter);
    rigFree(&r);
  }
}

// TXS in emulation mode copies X as it is, so S becomes $0042 and not $0142. XCE exchanges C and
// E: with C clear it leaves emulation mode and C comes out set. Entering emulation mode is what
// forces the page, $1234 becoming $0134, and cuts X from $ABCD to $00CD.
TEST(Cpu, TxsKeeps16BitsAndXceForcesPageOne) {
  Rig r;
  rigInit(&r, {0x9a, 0xfb}, true);
  r.h.cpu->x = 0x0042;
  rigStep(&r);
  EXPECT_EQ(r.h.cpu->sp, 0x0042);
  // XCE with carry clear leaves emulation mode: the stack keeps its value.
  rigStep(&r);
  EXPECT_FALSE(r.h.cpu->e);
  EXPECT_TRUE(r.h.cpu->c);
  EXPECT_EQ(r.h.cpu->sp, 0x0042);
  // Back into emulation mode: 8-bit registers, S in page 1, index high bytes 0.
  Rig s;
  rigInit(&s, {0xfb}, false, false, false);
  s.h.cpu->c = true;
  s.h.cpu->sp = 0x1234;
  s.h.cpu->x = 0xabcd;
  rigStep(&s);
  EXPECT_TRUE(s.h.cpu->e);
  EXPECT_FALSE(s.h.cpu->c);
  EXPECT_TRUE(s.h.cpu->mf);
  EXPECT_TRUE(s.h.cpu->xf);
  EXPECT_EQ(s.h.cpu->sp, 0x0134);
  EXPECT_EQ(s.h.cpu->x, 0x00cd);
  rigFree(&r);
  rigFree(&s);
}

// D is 0, so $F0 + $20 must reach $0110. A wrap within the page would read $0010, which holds 0
// and not $77.
TEST(Cpu, DirectPageIndexingDoesNotWrapInEmulation) {
  Rig r;
  rigInit(&r, {0xb5, 0xf0}, true);  // LDA dp,X
  r.h.cpu->x = 0x20;
  r.h.mem[0x0110] = 0x77;
  rigStep(&r);
  EXPECT_EQ(r.h.log.back().adr, 0x000110u);
  EXPECT_EQ(r.h.cpu->a & 0xff, 0x77);
  rigFree(&r);
}

// The displacement $FE is -2, counted from the next instruction at $8100, so the target $80FE lies
// in the page before. The pattern stays at three cycles although the CPU is in emulation mode.
// Running it three times shows that no state builds up in a loop onto itself.
TEST(Cpu, BranchToItself) {
  Rig r;
  rigInit(&r, {0x80, 0xfe}, true);
  r.h.cpu->pc = 0x80fe;  // a page-crossing target costs nothing extra
  rigLoad(&r, 0x0080fe, {0x80, 0xfe});
  for (int n = 0; n < 3; n++) {
    rigStep(&r);
    EXPECT_EQ(rigKinds(&r), "rri");
    EXPECT_EQ(r.h.cpu->pc, 0x80fe);
  }
  rigFree(&r);
}

// The target is PC + 3 + displacement in 16 bits. $8003 + $FFFD wraps to $8000, the instruction
// itself, and $F003 + $7FFF wraps to $7002 without a carry into the program bank.
TEST(Cpu, BranchLongIsRelativeToTheNextInstruction) {
  struct Case {
    uint16_t pc, disp, target;
  } cases[] = {{0x8000, 0x0010, 0x8013}, {0x8000, 0xfffd, 0x8000}, {0xf000, 0x7fff, 0x7002}};
  for (const Case& c : cases) {
    Rig r;
    rigInit(&r, {});
    r.h.cpu->pc = c.pc;
    rigLoad(&r, c.pc, {0x82, (uint8_t)c.disp, (uint8_t)(c.disp >> 8)});
    rigStep(&r);
    EXPECT_EQ(r.h.cpu->pc, c.target) << std::hex << c.pc << " + " << c.disp;
    EXPECT_EQ(r.h.cpu->k, 0);
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// Resets

TEST(Cpu, HardAndSoftReset) {
  // cpu_reset drops what was pending at once, and the next step runs the sequence that reads the
  // vector. A soft reset keeps A, D, DB and the carry, but X and Y lose their high bytes because
  // emulation mode makes them 8 bits wide. The IRQ line belongs to the machine, so it outlives a
  // soft reset.
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard" : "soft");
    Rig r;
    rigInit(&r, {}, false, false, false);
    Cpu* cpu = r.h.cpu;
    cpu->a = 0x1234;
    cpu->x = 0x5678;
    cpu->y = 0x9abc;
    cpu->dp = 0x4321;
    cpu->db = 0x7e;
    cpu->k = 0x80;
    cpu->pc = 0x1111;
    cpu->sp = 0x1ff5;
    cpu->d = true;
    cpu->c = true;
    cpu->waiting = true;
    cpu->nmiWanted = true;
    cpu->intWanted = true;
    cpu_setIrq(cpu, true);
    rigLoad(&r, 0x00fffc, {0x00, 0x90});
    rigLoad(&r, 0x801111, {0xea});
    cpu_reset(cpu, hard);
    EXPECT_FALSE(cpu->waiting);
    EXPECT_FALSE(cpu->nmiWanted);
    EXPECT_FALSE(cpu->intWanted);
    EXPECT_EQ(cpu->irqWanted, !hard);
    rigStep(&r);
    ASSERT_EQ(rigKinds(&r), "rirrrrr");
    // The first read is discarded, at the old K:PC. A hard reset has already zeroed both; after a
    // soft one the old address $801111 is still there.
    EXPECT_EQ(r.h.log[0].adr, hard ? 0x000000u : 0x801111u);
    // The sequence steps S down three times as an interrupt would, but reads instead of writing,
    // and stays in page 1. From the zeroed S of a hard reset that is $0100, $01FF, $01FE, ending
    // at $01FD; from $1FF5 it is $01F5 to $01F3, ending at $01F2.
    const uint32_t stackReads[2][3] = {{0x0100, 0x01ff, 0x01fe}, {0x01f5, 0x01f4, 0x01f3}};
    for (int n = 0; n < 3; n++) EXPECT_EQ(r.h.log[2 + n].adr, stackReads[hard ? 0 : 1][n]);
    EXPECT_EQ(r.h.log[5].adr, 0x00fffcu);
    EXPECT_EQ(cpu->pc, 0x9000);
    EXPECT_EQ(cpu->k, 0);
    EXPECT_TRUE(cpu->e);
    EXPECT_TRUE(cpu->mf);
    EXPECT_TRUE(cpu->xf);
    EXPECT_TRUE(cpu->i);
    EXPECT_FALSE(cpu->d);
    EXPECT_EQ(cpu->c, !hard);
    EXPECT_EQ(cpu->sp, hard ? 0x01fd : 0x01f2);
    EXPECT_EQ(cpu->a, hard ? 0 : 0x1234);
    EXPECT_EQ(cpu->x, hard ? 0 : 0x0078);
    EXPECT_EQ(cpu->y, hard ? 0 : 0x00bc);
    EXPECT_EQ(cpu->dp, hard ? 0 : 0x4321);
    EXPECT_EQ(cpu->db, hard ? 0 : 0x7e);
    rigFree(&r);
  }
}

// ---------------------------------------------------------------------------
// The exec hook

struct HookLog {
  std::vector<uint16_t> pcs;
  // What the hook returns: true tells the interpreter that the hook has run the instruction
  // itself.
  bool result = false;
  Harness* h = nullptr;
};
// Global because the hook is handed the Cpu alone. A test that uses it has to reset it first, or
// it would see the calls of an earlier one.
HookLog hookLog;

// Checks on every call that nothing else is due: no interrupt, no wait, no stop, no reset. When
// result is set it has to do all the work of INX itself, including the bus cycles and the step of
// PC, since the interpreter adds nothing.
bool recordingHook(Cpu* cpu) {
  hookLog.pcs.push_back(cpu->pc);
  EXPECT_FALSE(cpu->intWanted);
  EXPECT_FALSE(cpu->waiting);
  EXPECT_FALSE(cpu->stopped);
  EXPECT_FALSE(cpu->resetWanted);
  if (hookLog.result) {
    // Runs one INX "natively" through the callbacks.
    cpu->read(cpu->mem, ((uint32_t)cpu->k << 16) | cpu->pc);
    cpu->pc++;
    cpu->idle(cpu->mem, false);
    cpu->x++;
    return true;
  }
  return false;
}

// Seven steps, of which three call the hook: the two INX and the WAI. The reset sequence, the
// waiting idle, the wake-up and the NMI entry are steps but not instructions. The NMI vector
// points at the second INX, so the recorded addresses are simply $8000, $8001 and $8002.
TEST(Cpu, ExecHookAtInstructionBoundariesOnly) {
  Rig r;
  rigInit(&r, {0xe8, 0xcb, 0xe8});  // INX; WAI; INX
  rigLoad(&r, 0x00fffc, {0x00, 0x80});
  rigLoad(&r, 0x00ffea, {0x02, 0x80});  // NMI vector: the second INX
  hookLog = HookLog{};
  r.h.cpu->execHook = recordingHook;
  cpu_reset(r.h.cpu, true);
  rigStep(&r);  // reset sequence: no hook
  EXPECT_TRUE(hookLog.pcs.empty());
  rigStep(&r);  // INX
  rigStep(&r);  // WAI
  rigStep(&r);  // waiting: no hook
  cpu_nmi(r.h.cpu);
  rigStep(&r);  // wake-up: no hook
  rigStep(&r);  // NMI entry: no hook
  EXPECT_EQ(r.h.cpu->pc, 0x8002);
  rigStep(&r);  // INX
  EXPECT_EQ(hookLog.pcs, (std::vector<uint16_t>{0x8000, 0x8001, 0x8002}));
  EXPECT_EQ(r.h.cpu->x, 2);

  // A true result ends the step: the interpreter fetches nothing itself.
  hookLog.result = true;
  r.h.cpu->pc = 0x8000;
  rigStep(&r);
  EXPECT_EQ(rigKinds(&r), "ri");
  EXPECT_EQ(r.h.cpu->x, 3);
  EXPECT_EQ(r.h.cpu->pc, 0x8001);
  rigFree(&r);
}

// ---------------------------------------------------------------------------
// Save state

// Fifteen bools, two bytes and six little-endian words, in this order.
bool Cpu::*const stateBools[15] = {&Cpu::c,       &Cpu::z,         &Cpu::v,         &Cpu::n,         &Cpu::i,
                                   &Cpu::d,       &Cpu::xf,        &Cpu::mf,        &Cpu::e,         &Cpu::waiting,
                                   &Cpu::stopped, &Cpu::irqWanted, &Cpu::nmiWanted, &Cpu::intWanted, &Cpu::resetWanted};

// Writes the state into a byte vector; cpu_handleState serves both directions, and the handler
// passed in decides which.
std::vector<uint8_t> saveCpu(Cpu* cpu) {
  return sb_save([&](StateHandler* sh) { cpu_handleState(cpu, sh); });
}

// Pins the layout: 15 bools of one byte, then k and db, then a, x, y, sp, pc and dp low byte
// first, 15 + 2 + 12 = 29 bytes. A field that is added, dropped or moved fails here. Every word
// has two different bytes, so a swapped byte order shows.
TEST(Cpu, StateFieldsInOrder) {
  Harness h;
  Cpu* cpu = cpu_init(&h, hRead, hWrite, hIdle);
  cpu_reset(cpu, true);
  cpu->k = 0x12;
  cpu->db = 0x34;
  cpu->a = 0x5678;
  cpu->x = 0x9abc;
  cpu->y = 0xdef0;
  cpu->sp = 0x1357;
  cpu->pc = 0x2468;
  cpu->dp = 0xace1;
  const uint8_t scalars[14] = {0x12, 0x34, 0x78, 0x56, 0xbc, 0x9a, 0xf0, 0xde, 0x57, 0x13, 0x68, 0x24, 0xe1, 0xac};
  // Each bool alone, so two of them cannot trade places unnoticed.
  for (int b = 0; b < 15; b++) {
    SCOPED_TRACE(testing::Message() << "bool " << b);
    // This makes combinations that a running CPU would not hold, such as xf set while x is $9ABC.
    // Loading has to take them as stored and must not cut the registers to fit the flags.
    for (int n = 0; n < 15; n++) cpu->*stateBools[n] = n == b;
    std::vector<uint8_t> data = saveCpu(cpu);
    ASSERT_EQ(data.size(), 29u);
    for (int n = 0; n < 15; n++) EXPECT_EQ(data[n], n == b ? 1 : 0) << "byte " << n;
    EXPECT_EQ(memcmp(data.data() + 15, scalars, 14), 0);

    // A second CPU without a reset, so the values checked below have to come from the loaded
    // bytes.
    Cpu* other = cpu_init(&h, hRead, hWrite, hIdle);
    EXPECT_EQ(sb_load(data.data(), (int)data.size(), [&](StateHandler* sh) { cpu_handleState(other, sh); }), 29);
    for (int n = 0; n < 15; n++) EXPECT_EQ(other->*stateBools[n], n == b) << "bool " << n;
    EXPECT_EQ(other->k, 0x12);
    EXPECT_EQ(other->db, 0x34);
    EXPECT_EQ(other->a, 0x5678);
    EXPECT_EQ(other->x, 0x9abc);
    EXPECT_EQ(other->y, 0xdef0);
    EXPECT_EQ(other->sp, 0x1357);
    EXPECT_EQ(other->pc, 0x2468);
    EXPECT_EQ(other->dp, 0xace1);
    // Saving the loaded CPU must give the same bytes, so the two directions agree on all 29.
    EXPECT_EQ(saveCpu(other), data);
    cpu_free(other);
  }
  cpu_free(cpu);
}

}  // namespace
