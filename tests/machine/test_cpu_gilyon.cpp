// Runs the public 65C816 test ROM (../shared/testroms/cpu/gilyon/cputest.sfc)
// on the whole machine. It runs 1,610 numbered tests of every opcode in every
// addressing mode, in native and emulation mode, and stops at the first
// failure. This CPU deliberately differs from the chip in a few emulation-mode
// details, so the harness watches every instruction through the exec hook,
// notes when a test executes an instruction of such a class, and when the ROM
// reports a failure:
//   - a failing test that executed an instruction of class 1 or 2 is counted
//     under each of those classes it executed and skipped (the ROM's failure
//     exit is stepped over and its stack reset);
//   - any other failure fails this test.
// The classes, each recognised from the instruction and the CPU state before
// it, in emulation mode only:
//   1. direct-page indexing and pointers never wrap within the page of D: the
//      instruction's direct-page bytes lie outside that page;
//   2. every stack access wraps in page 1, also for the 65816's own stack
//      instructions (PEA, PEI, PER, PHD, PLD, PHB, PLB, JSL, RTL, JSR (abs,X)):
//      the bytes they push or pull would leave page 1 without the wrap;
//   3. BRK and COP push the program bank and use the native vectors: the ROM's
//      native vectors stop the CPU, so the harness carries out the chip's
//      emulation-mode sequence for them instead (three bytes, $FFFE/$FFF4);
//   4. RTI pulls the program bank: the ROM returns with RTI from the BRK and
//      COP handlers, so the harness carries out the chip's RTI as well;
//   5. TCS and TXS copy all 16 bits to S (when the source's high byte is not
//      $01); the ROM's stack would then be elsewhere, so the harness keeps S
//      in page 1 as the chip does.
// Classes 3 to 5 change the control flow of the ROM, so they are carried out
// the chip's way (by the hook, through the same bus callbacks) and counted
// whether or not the test then fails, and they never excuse a failure;
// classes 1 and 2 run as this CPU defines them and are counted when the test
// fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpu.h"
#include "cpu_ops.h"
#include "romrun.h"

namespace {

// ROM facts: the failure exit every test jumps to (JML $0081AE), the WRAM word
// holding the number of the running test, and the message strings.
constexpr uint32_t failExit = 0x0081ae;
constexpr uint32_t testNumberAdr = 0x0010;
constexpr uint32_t successText = 0x00ccd3;
constexpr uint32_t failedText = 0x00ccdb;
constexpr uint32_t orderText = 0x00cce2;
constexpr int testCount = 0x0649;

const char* const classNames[] = {
    "",
    "emulation mode: direct-page indexing and pointers do not wrap within the page",
    "emulation mode: every stack access wraps in page 1, including the 65816's own stack "
    "instructions",
    "emulation mode: BRK and COP push the program bank and use the native vectors",
    "emulation mode: RTI pulls the program bank",
    "emulation mode: TCS and TXS copy all 16 bits to S",
};

struct RomRun {
  Snes* snes = nullptr;
  CpuReadHandler read = nullptr;
  bool success = false, failed = false, badOrder = false;
  std::map<int, std::set<int>> testClass;  // test number -> classes 1 and 2 it executed
  std::map<int, std::vector<int>> skipped;  // class -> failed tests
  std::map<int, std::vector<int>> chipWay;  // class -> tests where the hook ran it
  std::vector<std::string> failures;
  char recent[8][96] = {};
  int recentPos = 0;
};
RomRun* run = nullptr;

uint8_t peek(uint32_t adr) { return snes_readKeepOpenBus(run->snes, adr & 0xffffff); }

int testNumber() { return run->snes->ram[testNumberAdr] | run->snes->ram[testNumberAdr + 1] << 8; }

uint8_t watchRead(void* mem, uint32_t adr) {
  uint32_t a = adr & 0x7fffff;  // the strings are read through bank $00 or $80
  if (a == successText) run->success = true;
  if (a == failedText) run->failed = true;
  if (a == orderText) run->badOrder = true;
  return run->read(mem, adr);
}

// Whether the instruction's direct-page bytes leave the page of D, for the
// direct-page modes the 6502 already had with an index or a pointer: dp,X,
// dp,Y, (dp,X), (dp) and (dp),Y. ([dp] and PEI are the 65816's own and do not
// wrap on the chip either.)
bool leavesDirectPage(Cpu* cpu, uint8_t op, uint8_t operand) {
  int index = 0, bytes = 1;
  uint8_t low = op & 0x1f;
  if (low == 0x01) {
    index = cpu->x;  // (dp,X) of the accumulator group
    bytes = 2;
  } else if (low == 0x11 || low == 0x12) {
    bytes = 2;  // (dp),Y and (dp)
  } else if (low == 0x15 || op == 0x16 || op == 0x36 || op == 0x56 || op == 0x76 || op == 0xd6 || op == 0xf6 ||
             op == 0x34 || op == 0x74 || op == 0x94 || op == 0xb4) {
    index = cpu->x;  // dp,X
  } else if (op == 0x96 || op == 0xb6) {
    index = cpu->y;  // dp,Y
  } else {
    return false;
  }
  for (int n = 0; n < bytes; n++) {
    uint16_t adr = (uint16_t)(cpu->dp + operand + index + n);
    if ((adr >> 8) != (cpu->dp >> 8)) return true;
  }
  return false;
}

// Bytes pushed (positive) or pulled (negative) by the 65816's own stack
// instructions.
int stackBytes(uint8_t op) {
  switch (op) {
    case 0xf4:
    case 0xd4:
    case 0x62:
    case 0x0b:
    case 0xfc: return 2;
    case 0x8b: return 1;
    case 0x22: return 3;
    case 0x2b: return -2;
    case 0xab: return -1;
    case 0x6b: return -3;
  }
  return 0;
}

int differingClass(Cpu* cpu, uint8_t op, uint8_t operand) {
  if (!cpu->e) return 0;
  if (leavesDirectPage(cpu, op, operand)) return 1;
  int n = stackBytes(op);
  if (n > 0 && cpu->sp - n + 1 < 0x100) return 2;
  if (n < 0 && cpu->sp - n > 0x1ff) return 2;
  if (op == 0x00 || op == 0x02) return 3;
  if (op == 0x40) return 4;
  if (op == 0x1b && (cpu->a >> 8) != 0x01) return 5;
  if (op == 0x9a && (cpu->x >> 8) != 0x01) return 5;
  return 0;
}

// The chip's emulation-mode BRK/COP: no bank pushed, emulation vectors.
void chipSoftInterrupt(Cpu* cpu, uint8_t op) {
  auto busRead = [&](uint32_t adr) { return cpu->read(cpu->mem, adr); };
  auto push = [&](uint8_t v) {
    cpu->write(cpu->mem, cpu->sp, v);
    cpu->sp = (uint16_t)(0x100 | ((cpu->sp - 1) & 0xff));
  };
  busRead(((uint32_t)cpu->k << 16) | cpu->pc);
  cpu->pc++;
  busRead(((uint32_t)cpu->k << 16) | cpu->pc);
  cpu->pc++;
  push((uint8_t)(cpu->pc >> 8));
  push((uint8_t)cpu->pc);
  push(cpu_packFlags(cpu));
  cpu->k = 0;
  cpu->i = true;
  cpu->d = false;
  uint16_t vector = op == 0x00 ? 0xfffe : 0xfff4;
  cpu->pc = (uint16_t)(busRead(vector) | busRead(vector + 1) << 8);
}

// The chip's emulation-mode RTI: no bank pulled.
void chipReturnFromInterrupt(Cpu* cpu) {
  auto pull = [&]() {
    cpu->sp = (uint16_t)(0x100 | ((cpu->sp + 1) & 0xff));
    return cpu->read(cpu->mem, cpu->sp);
  };
  cpu->read(cpu->mem, ((uint32_t)cpu->k << 16) | cpu->pc);
  cpu->pc++;
  cpu->idle(cpu->mem, false);
  cpu->idle(cpu->mem, false);
  cpu_unpackFlags(cpu, pull());
  uint8_t low = pull();
  cpu->pc = (uint16_t)(low | pull() << 8);
}

bool watchHook(Cpu* cpu) {
  uint32_t adr = ((uint32_t)cpu->k << 16) | cpu->pc;
  uint8_t op = peek(adr), operand = peek(adr + 1);
  snprintf(run->recent[run->recentPos++ & 7], sizeof run->recent[0],
           "%06x: %02x %02x %02x  a=%04x x=%04x y=%04x s=%04x d=%04x db=%02x p=%02x e=%d", adr, op, operand,
           peek(adr + 2), cpu->a, cpu->x, cpu->y, cpu->sp, cpu->dp, cpu->db, cpu_packFlags(cpu), cpu->e);
  if (op == 0x5c && peek(adr + 1) == (failExit & 0xff) && peek(adr + 2) == ((failExit >> 8) & 0xff) &&
      peek(adr + 3) == (failExit >> 16)) {
    int test = testNumber();
    auto it = run->testClass.find(test);
    if (it != run->testClass.end()) {
      for (int cls : it->second) run->skipped[cls].push_back(test);
    } else {
      std::string s = "ROM test " + std::to_string(test) + " failed; last instructions:";
      for (int n = 0; n < 8; n++) s += std::string("\n  ") + run->recent[(run->recentPos + n) & 7];
      run->failures.push_back(s);
    }
    // Step over the failure exit, as the ROM does after a passed test, with
    // the stack the exit would have set up.
    cpu->pc = (uint16_t)(cpu->pc + 4);
    cpu->sp = 0x01ef;
    return false;
  }
  int cls = differingClass(cpu, op, operand);
  if (cls && cls < 3) run->testClass[testNumber()].insert(cls);
  if (cls >= 3) run->chipWay[cls].push_back(testNumber());
  if (cls == 3) {
    chipSoftInterrupt(cpu, op);
    return true;
  }
  if (cls == 4) {
    chipReturnFromInterrupt(cpu);
    return true;
  }
  if (cls == 5) {  // the chip keeps S in page 1
    cpu->read(cpu->mem, adr);
    cpu->pc++;
    cpu->idle(cpu->mem, false);
    cpu->sp = (uint16_t)(0x100 | ((op == 0x1b ? cpu->a : cpu->x) & 0xff));
    return true;
  }
  return false;
}

}  // namespace

TEST(CpuTestRom, GilyonAllTestsPassButTheDeliberateDifferences) {
  std::string path = rr_shared("testroms/cpu/gilyon/cputest.sfc");
  std::vector<uint8_t> rom;
  if (!rr_readFile(path, rom)) GTEST_SKIP() << "test ROM not found at ../shared/testroms/cpu/gilyon/cputest.sfc";
  RomRun r;
  run = &r;
  r.snes = rr_boot(rom);
  ASSERT_NE(r.snes, nullptr);
  r.read = r.snes->cpu->read;
  r.snes->cpu->read = watchRead;
  r.snes->cpu->execHook = watchHook;
  int frames = 0;
  while (!r.success && !r.failed && !r.badOrder && frames < 3000) {
    snes_runFrame(r.snes);
    frames++;
  }
  r.snes->cpu->execHook = nullptr;
  printf("cputest: %s after %d frames, last test %d\n", r.success ? "success" : "no success", frames, testNumber());
  for (auto& [cls, tests] : r.skipped) {
    printf("  by design (%zu tests): %s:", tests.size(), classNames[cls]);
    for (int t : tests) printf(" %d", t);
    printf("\n");
  }
  for (auto& [cls, tests] : r.chipWay) {
    printf("  run the chip's way (%zu instructions): %s: tests", tests.size(), classNames[cls]);
    for (int t : tests) printf(" %d", t);
    printf("\n");
  }
  for (const std::string& f : r.failures) ADD_FAILURE() << f;
  if (!r.success) {
    std::string s = "the ROM did not finish; last instructions:";
    for (int n = 0; n < 8; n++) s += std::string("\n  ") + r.recent[(r.recentPos + n) & 7];
    ADD_FAILURE() << s;
  }
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.badOrder);
  EXPECT_EQ(testNumber(), testCount);
  // The deliberate differences account for exactly these tests, 67 of class 1
  // and 9 of class 2; a change here means the CPU changed.
  const std::map<int, std::vector<int>> expectedSkipped = {
      {1, {36,   37,   39,   63,   113,  114,  116,  140,  176,  188,  215,  226,  348,  349,  351,  375,  402,
           404,  428,  477,  491,  531,  532,  534,  558,  598,  612,  713,  714,  716,  740,  760,  770,  858,
           870,  916,  917,  919,  943,  1037, 1049, 1075, 1087, 1132, 1133, 1135, 1159, 1245, 1246, 1248, 1272,
           1291, 1298, 1302, 1304, 1328, 1347, 1354, 1372, 1487, 1488, 1490, 1514, 1566, 1567, 1569, 1593}},
      {2, {628, 631, 962, 964, 967, 985, 988, 1005, 1094}},
  };
  EXPECT_EQ(r.skipped, expectedSkipped);
  snes_free(r.snes);
  run = nullptr;
}
