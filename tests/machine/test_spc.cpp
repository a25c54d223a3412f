// The SPC700 on a flat 64 KiB memory: the reset sequence, the stopped state,
// direct-page and stack wrapping, arithmetic corner cases, the instructions
// whose bus order matters to the sound side's registers, and the 16-byte
// state (including states full of arbitrary bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state_bytes.h"
#include "spc.h"
#include "statehandler.h"

namespace {

// A flat memory that logs every bus call as text: "Rxxxx", "Wxxxx=vv", "I"
// (idle) and "Iw" (idle while stopped), separated by spaces.
struct FlatBus {
  // One byte for each value of a uint16_t, so no address the processor passes can index outside
  // the array.
  uint8_t mem[0x10000];
  std::string log;
  // Counts separately from the text: clearing the log leaves this number alone, so a test that
  // checks it zeroes it first.
  int calls;
};

// The separator goes in front of every entry but the first, so a cleared log fills again without a
// leading space and can be compared to the expected string as a whole.
void logCall(FlatBus* bus, const char* text) {
  if (!bus->log.empty()) bus->log += ' ';
  bus->log += text;
  bus->calls++;
}

// Reads are logged too, so a dummy read whose value is thrown away still shows up in the expected
// text.
uint8_t busRead(void* owner, uint16_t adr) {
  FlatBus* bus = (FlatBus*)owner;
  char buf[8];
  snprintf(buf, sizeof(buf), "R%04X", adr);
  logCall(bus, buf);
  return bus->mem[adr];
}

// The longest text, such as "W01EF=04", is eight characters and a terminator, which fits the
// buffer. The byte is stored as well as logged, so later reads see it.
void busWrite(void* owner, uint16_t adr, uint8_t val) {
  FlatBus* bus = (FlatBus*)owner;
  char buf[12];
  snprintf(buf, sizeof(buf), "W%04X=%02X", adr, val);
  logCall(bus, buf);
  bus->mem[adr] = val;
}

void busIdle(void* owner, bool waiting) { logCall((FlatBus*)owner, waiting ? "Iw" : "I"); }

// Packs the separate flags into one byte, c in bit 0 up to n in bit 7, the same bits the Psw
// constants name. This needs each flag to be exactly 0 or 1: c, p and v set give 1 + 32 + 64 =
// 0x61.
uint8_t flagsOf(const Spc* s) {
  return (uint8_t)(s->c | (s->z << 1) | (s->i << 2) | (s->h << 3) | (s->b << 4) | (s->p << 5) | (s->v << 6) |
                   (s->n << 7));
}

// The inverse of flagsOf. The masked bits are not shifted down; the flags being bools turns any
// nonzero result, such as 128 for n, into 1.
void setFlags(Spc* s, uint8_t psw) {
  s->c = psw & 1;
  s->z = psw & 2;
  s->i = psw & 4;
  s->h = psw & 8;
  s->b = psw & 16;
  s->p = psw & 32;
  s->v = psw & 64;
  s->n = psw & 128;
}

// Owns both objects, but has no destructor: each makeMachine needs its freeMachine. A copy shares
// the same two pointers.
struct Machine {
  FlatBus* bus;
  Spc* spc;
};

Machine makeMachine() {
  Machine m;
  // The parentheses matter: they zero the memory and the call count, which a plain `new FlatBus`
  // would leave indeterminate. Tests that poke only a few bytes rely on the rest being 0.
  m.bus = new FlatBus();
  m.spc = spc_init(m.bus, busRead, busWrite, busIdle);
  return m;
}

// The processor goes first because it holds the bus as its callback owner.
void freeMachine(Machine& m) {
  spc_free(m.spc);
  delete m.bus;
}

// An unscoped enum, so flags combine with | into an int that compares directly with flagsOf.
enum Psw : uint8_t { C = 1, Z = 2, I = 4, H = 8, B = 16, P = 32, V = 64, N = 128 };

// One instruction run from a known state. Memory pokes are (address, value)
// pairs; the program goes at `pc`. Expected registers of -1 are not checked.
struct Poke {
  uint16_t adr;
  uint8_t val;
};

// A row reads as start state, then end state, then bus order. In the first one P puts the direct
// page at $0100, and operand $FF plus X = 1 wraps to offset $00, so the read is at $0100 and not
// $0200. In the BRK row the pushed flags are I | C = 0x05, three pushes take sp from $EF to $EC,
// and the flags end as B | C.
struct Case {
  const char* what;
  uint16_t pc;
  std::vector<uint8_t> program;
  std::vector<Poke> pokes;
  uint8_t a, x, y, sp, psw;
  int wantA, wantX, wantY, wantSp, wantPc, wantPsw;
  // Compared as one string, so an extra, missing or reordered cycle fails even when the registers
  // come out right.
  const char* wantLog;
};

// clang-format off
const Case kCases[] = {
    {"dp+X wraps within page 1", 0x0200, {0xf4, 0xff}, {{0x0100, 0x5a}},
     0, 1, 0, 0xef, P, 0x5a, 1, 0, 0xef, 0x0202, P, "R0200 R0201 I R0100"},
    {"[dp]+Y pointer high byte wraps to $0100", 0x0400, {0xf7, 0xff},
     {{0x01ff, 0x34}, {0x0100, 0x12}, {0x1235, 0x80}}, 0, 0, 1, 0xef, P, 0x80, 0, 1, 0xef, 0x0402,
     P | N, "R0400 R0401 R01FF R0100 I R1235"},
    {"[dp+X] pointer wraps within page 0", 0x0400, {0xe7, 0xfe},
     {{0x00ff, 0x00}, {0x0000, 0x20}, {0x2000, 0x00}}, 0x11, 1, 0, 0xef, N, 0x00, 1, 0, 0xef,
     0x0402, Z, "R0400 R0401 I R00FF R0000 R2000"},
    {"abs+Y wraps at $FFFF", 0x0400, {0xf6, 0xff, 0xff}, {{0x0001, 0x42}}, 0, 0, 2, 0xef, 0, 0x42, 0,
     2, 0xef, 0x0403, 0, "R0400 R0401 R0402 I R0001"},
    {"pc wraps from $FFFF to $0000", 0xffff, {0x00}, {}, 0, 0, 0, 0xef, 0, 0, 0, 0, 0xef, 0x0000, 0,
     "RFFFF R0000"},
    {"push with sp $00 writes $0100", 0x0400, {0x2d}, {}, 0x99, 0, 0, 0x00, 0, 0x99, 0, 0, 0xff,
     0x0401, 0, "R0400 R0401 W0100=99 I"},
    {"pull with sp $FF reads $0100, no flags", 0x0400, {0xae}, {{0x0100, 0x00}}, 0x99, 0, 0, 0xff, N,
     0x00, 0, 0, 0x00, 0x0401, N, "R0400 R0401 I R0100"},
    {"MOV X,SP sets the flags", 0x0400, {0x9d}, {}, 0, 0, 0, 0x80, Z, 0, 0x80, 0, 0x80, 0x0401, N,
     "R0400 R0401"},
    {"ADC $7F + $00 + carry", 0x0400, {0x88, 0x00}, {}, 0x7f, 0, 0, 0xef, C, 0x80, 0, 0, 0xef, 0x0402,
     V | H | N, "R0400 R0401"},
    {"SBC $00 - $00 with borrow", 0x0400, {0xa8, 0x00}, {}, 0x00, 0, 0, 0xef, 0, 0xff, 0, 0, 0xef,
     0x0402, N, "R0400 R0401"},
    {"CMP keeps v and h", 0x0400, {0x68, 0x01}, {}, 0x01, 0, 0, 0xef, V | H, 0x01, 0, 0, 0xef, 0x0402,
     V | H | Z | C, "R0400 R0401"},
    {"DAA after $9A", 0x0400, {0xdf}, {}, 0x9a, 0, 0, 0xef, 0, 0x00, 0, 0, 0xef, 0x0401, C | Z,
     "R0400 R0401 I"},
    {"DAS after $00 with borrow", 0x0400, {0xbe}, {}, 0x00, 0, 0, 0xef, 0, 0x9a, 0, 0, 0xef, 0x0401, N,
     "R0400 R0401 I"},
    {"DIV 100 / 7", 0x0400, {0x9e}, {}, 100, 7, 0, 0xef, 0, 14, 7, 2, 0xef, 0x0401, 0,
     "R0400 R0401 I I I I I I I I I I"},
    {"DIV by zero", 0x0400, {0x9e}, {}, 0x34, 0, 0x12, 0xef, 0, 0xed, 0, 0x34, 0xef, 0x0401,
     V | H | N, "R0400 R0401 I I I I I I I I I I"},
    {"MUL flags from the high byte", 0x0400, {0xcf}, {}, 0x10, 0, 0x10, 0xef, Z, 0x00, 0, 0x01, 0xef,
     0x0401, 0, "R0400 R0401 I I I I I I I"},
    {"DBNZ Y from 1 falls through", 0x0400, {0xfe, 0x10}, {}, 0, 0, 1, 0xef, 0, 0, 0, 0, 0xef, 0x0402,
     0, "R0400 R0401 I R0401"},
    {"DBNZ Y from 0 wraps and branches", 0x0400, {0xfe, 0xfc}, {}, 0, 0, 0, 0xef, 0, 0, 0, 0xff, 0xef,
     0x03fe, 0, "R0400 R0401 I R0401 I I"},
    {"DECW dp $FF takes its high byte at $0000", 0x0400, {0x1a, 0xff}, {{0x00ff, 0x00}, {0x0000, 0x01}},
     0, 0, 0, 0xef, Z, 0, 0, 0, 0xef, 0x0402, 0, "R0400 R0401 R00FF W00FF=FF R0000 W0000=00"},
    {"INCW dp reaching zero", 0x0400, {0x3a, 0x10}, {{0x0010, 0xff}, {0x0011, 0xff}}, 0, 0, 0, 0xef, N,
     0, 0, 0, 0xef, 0x0402, Z, "R0400 R0401 R0010 W0010=00 R0011 W0011=00"},
    {"TCALL 15 reads its vector at $FFC0", 0x0400, {0xf1}, {{0xffc0, 0x34}, {0xffc1, 0x12}}, 0, 0, 0,
     0xef, 0, 0, 0, 0, 0xed, 0x1234, 0, "R0400 R0401 I W01EF=04 W01EE=01 I RFFC0 RFFC1"},
    {"BRK pushes the old flags and takes TCALL 0's vector", 0x0400, {0x0f},
     {{0xffde, 0x00}, {0xffdf, 0x30}}, 0, 0, 0, 0xef, I | C, 0, 0, 0, 0xec, 0x3000, B | C,
     "R0400 R0401 W01EF=04 W01EE=01 W01ED=05 I RFFDE RFFDF"},
    {"RETI restores flags and pc", 0x0400, {0x7f}, {{0x01f0, 0xff}, {0x01f1, 0x78}, {0x01f2, 0x56}}, 0,
     0, 0, 0xef, 0, 0, 0, 0, 0xf2, 0x5678, 0xff, "R0400 R0401 I R01F0 R01F1 R01F2"},
    {"a store reads its target first and changes no flag", 0x0400, {0xc4, 0xfd}, {}, 0x00, 0, 0, 0xef,
     N | V | H | C, 0x00, 0, 0, 0xef, 0x0402, N | V | H | C, "R0400 R0401 R00FD W00FD=00"},
    {"MOV dp,dp does not read its target", 0x0400, {0xfa, 0x10, 0xfd}, {{0x0010, 0x66}}, 0, 0, 0, 0xef,
     0, 0, 0, 0, 0xef, 0x0403, 0, "R0400 R0401 R0010 R0402 W00FD=66"},
    {"MOV (X)+,A does not read its target", 0x0400, {0xaf}, {}, 0x55, 0xff, 0, 0xef, P, 0x55, 0x00, 0,
     0xef, 0x0401, P, "R0400 R0401 I W01FF=55"},
    {"TSET1 reads twice before writing", 0x0400, {0x0e, 0x00, 0x20}, {{0x2000, 0x0f}}, 0xf0, 0, 0,
     0xef, 0, 0xf0, 0, 0, 0xef, 0x0403, N, "R0400 R0401 R0402 R2000 R2000 W2000=FF"},
    {"MOV1 mem.bit,C: 13-bit address, bit from the top", 0x0400, {0xca, 0x34, 0xf2}, {{0x1234, 0x00}},
     0, 0, 0, 0xef, C, 0, 0, 0, 0xef, 0x0403, C, "R0400 R0401 R0402 R1234 I W1234=80"},
    {"CMP dp,#imm idles instead of writing", 0x0400, {0x78, 0x05, 0x20}, {{0x0020, 0x05}}, 0, 0, 0,
     0xef, N, 0, 0, 0, 0xef, 0x0403, Z | C, "R0400 R0401 R0402 R0020 I"},
};
// clang-format on

TEST(Spc, Instructions) {
  // One machine serves the whole table, so the loop has to set again everything an earlier row may
  // have changed: memory, registers, flags and the two control bools.
  Machine m = makeMachine();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    memset(m.bus->mem, 0, sizeof(m.bus->mem));
    // The cast wraps the address like the processor's pc, so a program placed at $FFFF goes on at
    // $0000 instead of past the array.
    for (size_t k = 0; k < c.program.size(); k++) m.bus->mem[(uint16_t)(c.pc + k)] = c.program[k];
    // Pokes come after the program and win where the two overlap.
    for (const Poke& p : c.pokes) m.bus->mem[p.adr] = p.val;
    Spc* s = m.spc;
    s->a = c.a;
    s->x = c.x;
    s->y = c.y;
    s->sp = c.sp;
    s->pc = c.pc;
    setFlags(s, c.psw);
    // With either of these left set, the step could be a waiting idle or the reset sequence
    // instead of the row's instruction.
    s->stopped = false;
    s->resetWanted = false;
    m.bus->log.clear();
    spc_runOpcode(s);
    EXPECT_EQ(m.bus->log, c.wantLog);
    EXPECT_EQ(s->a, c.wantA);
    EXPECT_EQ(s->x, c.wantX);
    EXPECT_EQ(s->y, c.wantY);
    EXPECT_EQ(s->sp, c.wantSp);
    EXPECT_EQ(s->pc, c.wantPc);
    EXPECT_EQ(flagsOf(s), c.wantPsw);
    EXPECT_FALSE(s->stopped);
  }
  freeMachine(m);
}

TEST(Spc, HardResetSequence) {
  Machine m = makeMachine();
  // The reset vector is stored low byte first, so these two bytes make $FFC0.
  m.bus->mem[0xfffe] = 0xc0;
  m.bus->mem[0xffff] = 0xff;
  // Values the hard reset has to replace: the fetches expected below are at $0000, not $3456, and
  // a and the flags end at 0.
  m.spc->a = 0x12;
  m.spc->pc = 0x3456;
  setFlags(m.spc, 0xff);
  m.spc->stopped = true;
  // This call only requests the sequence and ends the stopped state. The log is not cleared
  // afterwards, so the exact match below also shows that the call itself makes no bus cycle; the
  // next spc_runOpcode makes all eight.
  spc_reset(m.spc, true);
  EXPECT_FALSE(m.spc->stopped);
  spc_runOpcode(m.spc);
  // Three stack reads stand where pushes would be: sp starts at $00 and wraps inside page 1
  // through $FF and $FE, ending at $FD with nothing written.
  EXPECT_EQ(m.bus->log, "R0000 R0000 R0100 R01FF R01FE I RFFFE RFFFF");
  EXPECT_EQ(m.spc->sp, 0xfd);
  EXPECT_EQ(m.spc->pc, 0xffc0);
  EXPECT_EQ(m.spc->a, 0);
  EXPECT_EQ(flagsOf(m.spc), 0);
  // The request is used up by the sequence, so the next step is an ordinary instruction.
  EXPECT_FALSE(m.spc->resetWanted);
  freeMachine(m);
}

TEST(Spc, SoftResetKeepsRegistersAndClearsOnlyI) {
  Machine m = makeMachine();
  m.bus->mem[0xfffe] = 0x00;
  m.bus->mem[0xffff] = 0x02;
  Spc* s = m.spc;
  s->a = 1;
  s->x = 2;
  s->y = 3;
  s->sp = 0x40;
  s->pc = 0x1234;
  setFlags(s, 0xff);
  s->stopped = true;
  spc_reset(s, false);
  spc_runOpcode(s);
  // The same eight cycles as after a hard reset, but from the kept pc and sp: the dummy fetches
  // are at $1234, and sp counts from $40 down to $3D.
  EXPECT_EQ(m.bus->log, "R1234 R1234 R0140 R013F R013E I RFFFE RFFFF");
  EXPECT_EQ(s->a, 1);
  EXPECT_EQ(s->x, 2);
  EXPECT_EQ(s->y, 3);
  EXPECT_EQ(s->sp, 0x3d);
  EXPECT_EQ(s->pc, 0x0200);
  // 0xFF without bit 2 is 0xFB; even b and p stay set.
  EXPECT_EQ(flagsOf(s), 0xff & ~I);
  freeMachine(m);
}

TEST(Spc, StoppedOnlyIdlesUntilReset) {
  // SLEEP and STOP are held to the same behaviour, each on a fresh machine.
  for (uint8_t opcode : {0xef, 0xff}) {
    Machine m = makeMachine();
    Spc* s = m.spc;
    m.bus->mem[0x0200] = opcode;
    m.bus->mem[0x0201] = 0xbc;  // INC A, never reached
    s->pc = 0x0200;
    s->sp = 0xef;
    spc_runOpcode(s);
    EXPECT_EQ(m.bus->log, "R0200 R0201 I");
    EXPECT_TRUE(s->stopped);
    // The byte after the opcode was read but not consumed, so pc stays on it.
    EXPECT_EQ(s->pc, 0x0201);
    for (int k = 0; k < 5; k++) {
      m.bus->log.clear();
      spc_runOpcode(s);
      EXPECT_EQ(m.bus->log, "Iw");
    }
    EXPECT_EQ(s->a, 0);
    EXPECT_EQ(s->pc, 0x0201);
    // Neither opcode wakes by itself here; the reset is what ends the stopped state.
    spc_reset(s, true);
    m.bus->log.clear();
    m.bus->calls = 0;
    spc_runOpcode(s);
    // The reset sequence's length: two fetches, three stack reads, one idle and two vector reads.
    EXPECT_EQ(m.bus->calls, 8);
    EXPECT_FALSE(s->stopped);
    freeMachine(m);
  }
}

TEST(Spc, StateIsSixteenBytesInOrder) {
  Machine m = makeMachine();
  Spc* s = m.spc;
  setFlags(s, C | V | P);  // c, v, p set: bools c z v n i h p b
  s->stopped = true;
  s->resetWanted = false;
  s->a = 0x11;
  s->x = 0x22;
  s->y = 0x33;
  s->sp = 0x44;
  s->pc = 0xbeef;
  const std::vector<uint8_t> st = sb_save([&](StateHandler* sh) { spc_handleState(s, sh); });
  // Eight flags, then stopped and resetWanted, then a, x, y and sp, then pc low byte first: $BEEF
  // is saved as EF BE. Changing the order or a width breaks states already saved.
  const uint8_t want[16] = {1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0x11, 0x22, 0x33, 0x44, 0xef, 0xbe};
  // Has to be an ASSERT, because the memcmp after it reads 16 bytes.
  ASSERT_EQ(st.size(), 16u);
  EXPECT_EQ(memcmp(st.data(), want, 16), 0);

  // A second machine with its own bus, so that a match can only come from the loaded bytes.
  Machine m2 = makeMachine();
  EXPECT_EQ(sb_load(st.data(), (int)st.size(), [&](StateHandler* sh) { spc_handleState(m2.spc, sh); }), 16);
  EXPECT_EQ(flagsOf(m2.spc), flagsOf(s));
  EXPECT_EQ(m2.spc->stopped, true);
  EXPECT_EQ(m2.spc->resetWanted, false);
  EXPECT_EQ(m2.spc->a, 0x11);
  EXPECT_EQ(m2.spc->x, 0x22);
  EXPECT_EQ(m2.spc->y, 0x33);
  EXPECT_EQ(m2.spc->sp, 0x44);
  EXPECT_EQ(m2.spc->pc, 0xbeef);
  EXPECT_EQ(m2.spc->mem, m2.bus);  // the owner and callbacks are not state
  freeMachine(m);
  freeMachine(m2);
}

// A state is 16 arbitrary bytes when it comes from the network: every field
// is a full-width register or a bool, so any string loads into a processor
// that runs on. Random strings (and cut ones) are loaded and then run for a
// while; a load followed by a save gives back the same bytes with the bools
// normalised to 0 or 1.
TEST(Spc, ArbitraryStatesLoadAndRun) {
  Machine m = makeMachine();
  uint32_t seed = 12345;
  // A fixed seed makes every run repeat the same bytes. Bits 16 to 23 are taken because the low
  // bits of such a generator repeat after short periods.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (uint8_t)(seed >> 16);
  };
  for (int k = 0; k < 0x10000; k++) m.bus->mem[k] = next();
  for (int round = 0; round < 200; round++) {
    uint8_t data[16];
    for (uint8_t& b : data) b = next();
    // Every 17th round is cut. Round 17k has size k, so the twelve cut rounds, 0 to 187, cover the
    // sizes 0 to 11.
    int size = round % 17 == 0 ? round % 16 : 16;
    // a cut string is read to its end and no further
    ASSERT_EQ(sb_load(data, size, [&](StateHandler* sh) { spc_handleState(m.spc, sh); }), size);
    const std::vector<uint8_t> out = sb_save([&](StateHandler* sh) { spc_handleState(m.spc, sh); });
    ASSERT_EQ(out.size(), 16u);
    for (int k = 0; k < 16; k++) {
      // Fields past the end of a cut string load as 0, not as what the previous round left in
      // them.
      uint8_t loaded = k < size ? data[k] : 0;
      // The first ten bytes are bools, so 0x80 comes back as 1; the six register bytes come back
      // unchanged.
      uint8_t expect = k < 10 ? (loaded != 0) : loaded;
      ASSERT_EQ(out[k], expect) << "byte " << k << " of round " << round;
    }
    // No result is checked here; the steps only have to return. What they write stays in memory,
    // so later rounds run on changed contents.
    for (int step = 0; step < 500; step++) spc_runOpcode(m.spc);
  }
  freeMachine(m);
}

}  // namespace
