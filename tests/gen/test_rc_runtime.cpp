// The dispatcher, the coverage map, the coverage file and the statistics
// line, with a chunk table of this test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cpu.h"
#include "rc_rt.h"

// A chunk for bank $B6 window $8000 with one entry: $8000 in state 0 (it only
// moves pc on and counts); any other key is refused.
static int g_chunkCalls = 0;
static bool fakeChunk(Cpu* cpu) {
  // Counted on every call, refused ones too, so an unchanged count proves that no chunk was
  // entered at all.
  g_chunkCalls++;
  // The refusal comes before pc or rc_icount is touched: a false answer has to leave the
  // instruction still to be executed, and the dispatch test expects rc_icount to stand still on a
  // miss.
  if (cpu->pc != 0x8000 || cpu->mf || cpu->xf) return false;
  cpu->pc = 0x8001;
  rc_icount++;
  return true;
}
#define RC_N10 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
// A window is 1 KiB, so the index is pc >> 10: $8000 gives 32, which is three tens and two more
// nulls ahead of fakeChunk. The windows after it are null by initialization, among them 34, where
// $8800 falls.
static const RcChunkFn fakeBankB6[64] = {RC_N10, RC_N10, RC_N10, nullptr, nullptr, fakeChunk};  // window $20: $8000
// Eighteen tens and two nulls put fakeBankB6 at index 182. Banks after it are null too, and a null
// bank means that it has no window table at all.
const RcChunkFn* const rc_banks[256] = {RC_N10, RC_N10, RC_N10,  RC_N10,  RC_N10,    RC_N10, RC_N10, RC_N10,
                                        RC_N10, RC_N10, RC_N10,  RC_N10,  RC_N10,    RC_N10, RC_N10, RC_N10,
                                        RC_N10, RC_N10, nullptr, nullptr, fakeBankB6};  // bank $B6 = 182
const int rc_insn_count = 1;

namespace {

// The counters are global and keep running from one test to the next, so the tests compare two
// snapshots or put the saved values back.
struct Counters {
  uint64_t icount, rom, ram, cov;
  static Counters now() { return {rc_icount, rc_runtime.missRom, rc_runtime.missRam, rc_runtime.covNew}; }
};

// Bit 0 of state is the M flag and bit 1 the X flag, so state 2 means mf = 0 and xf = 1. Emulation
// mode is given separately.
Cpu cpuAt(uint8_t k, uint16_t pc, int state = 0, bool e = false) {
  Cpu c{};
  c.k = k;
  c.pc = pc;
  c.mf = state & 1;
  c.xf = (state >> 1) & 1;
  c.e = e;
  return c;
}

// The map has one byte for each 24-bit address and one bit in it for each state: $B6:8800 in state
// 1 is bit 1 of cov[0xB68800].
bool marked(uint8_t k, uint16_t pc, int s) { return rc_runtime.cov[((uint32_t)k << 16) | pc] & (1u << s); }

TEST(RcRuntime, AddressClass) {
  // Many rows sit at a border: $80:7FFF is not ROM but $80:FFFF is, bank $7D is ROM down to $0000
  // while $7E is not ROM even at $8000, and $BF:4200 is refused where $C0:0000 is taken.
  struct {
    uint8_t bank;
    uint16_t adr;
    bool rom;
  } cases[] = {{0x7e, 0x8000, false}, {0x7f, 0x0000, false}, {0x00, 0x1234, false}, {0x80, 0x2000, false},
               {0x80, 0x7fff, false}, {0xbf, 0x4200, false}, {0x00, 0x8000, true},  {0x80, 0xffff, true},
               {0x40, 0x1234, true},  {0x7d, 0x0000, true},  {0xc0, 0x0000, true},  {0xff, 0x0000, true},
               {0x3f, 0x7fff, false}};
  for (auto& c : cases) EXPECT_EQ(isRomAddress(c.bank, c.adr), c.rom) << (int)c.bank << " " << c.adr;
}

TEST(RcRuntime, DispatchAndMisses) {
  ASSERT_TRUE(covAlloc());
  struct {
    uint8_t k;
    uint16_t pc;
    int state;
    bool result;
    int rom, ram;  // miss counts added
    bool mark;
  } cases[] = {
      {0x7e, 0x1000, 0, false, 0, 1, false},  // code in work RAM: no table
      {0x80, 0x2000, 0, false, 0, 1, false},  // registers / RAM mirror
      {0xb6, 0x8800, 0, false, 1, 0, true},  // ROM window without a chunk
      {0xb6, 0x8000, 0, true, 0, 0, false},  // generated entry
      {0xb6, 0x8004, 0, false, 1, 0, true},  // covered window, no entry here
      {0xb6, 0x8000, 1, false, 1, 0, true},  // entry address, other state
  };
  // Each ROM miss in the table has an address and state of its own, because covNew rises only when
  // a bit is set for the first time.
  for (auto& c : cases) {
    Cpu cpu = cpuAt(c.k, c.pc, c.state);
    const Counters b = Counters::now();
    EXPECT_EQ(hookRecomp(&cpu), c.result);
    const Counters a = Counters::now();
    EXPECT_EQ(a.rom - b.rom, (uint64_t)c.rom);
    EXPECT_EQ(a.ram - b.ram, (uint64_t)c.ram);
    EXPECT_EQ(a.icount - b.icount, c.result ? 1u : 0u);
    EXPECT_EQ(marked(c.k, c.pc, c.state), c.mark);
    EXPECT_EQ(a.cov - b.cov, c.mark ? 1u : 0u);
  }
  // A miss is counted every time, a mark only once.
  Cpu cpu = cpuAt(0xb6, 0x8800);
  // This key was already marked by the table's third row, so the check has to come after the loop.
  const Counters b = Counters::now();
  hookRecomp(&cpu);
  EXPECT_EQ(rc_runtime.missRom - b.rom, 1u);
  EXPECT_EQ(rc_runtime.covNew - b.cov, 0u);
}

TEST(RcRuntime, TraceMarksRomInstructionsByState) {
  ASSERT_TRUE(covAlloc());
  // Other tests may have called the chunk already, so the count is compared with its value here
  // and not with zero.
  const uint64_t calls = (uint64_t)g_chunkCalls;
  struct {
    uint8_t k;
    uint16_t pc;
    int state;
    bool e;
    // Bit expected in the map, or -1 for an address outside ROM. State 3 has bit 3 in native mode
    // and bit 7 in emulation mode, so the two stay apart.
    int bit;
  } cases[] = {{0x80, 0x9000, 0, false, 0},  {0x80, 0x9000, 1, false, 1}, {0x80, 0x9000, 3, false, 3},
               {0x80, 0x9000, 3, true, 7},   {0x40, 0x1234, 2, false, 2}, {0x7e, 0x9000, 0, false, -1},
               {0x00, 0x1234, 0, false, -1}, {0xb6, 0x8000, 0, false, 0}};
  for (auto& c : cases) {
    Cpu cpu = cpuAt(c.k, c.pc, c.state, c.e);
    const uint64_t before = rc_runtime.covNew;
    EXPECT_FALSE(hookTrace(&cpu));
    const uint8_t byte = rc_runtime.cov[((uint32_t)c.k << 16) | c.pc];
    if (c.bit < 0) {
      EXPECT_EQ(byte, 0);
      EXPECT_EQ(rc_runtime.covNew, before);
    } else {
      EXPECT_TRUE(byte & (1u << c.bit));
      EXPECT_EQ(rc_runtime.covNew, before + 1);
    }
  }
  // The last row is the one key that fakeChunk accepts, so running it by mistake would show here.
  EXPECT_EQ((uint64_t)g_chunkCalls, calls);  // tracing never runs generated code
}

// Gives an empty string when the file can't be opened.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RcRuntime, CoverageFile) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("rc_cov_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "cov.txt").string();
  // No new entries recorded: no file, no message, even with bits in the map.
  ASSERT_TRUE(covAlloc());
  {
    const auto saved = rc_runtime.covNew;
    // covWrite goes by this count and not by the bits, so a bit set directly in the map must not
    // lead to a file.
    rc_runtime.covNew = 0;
    rc_runtime.cov[0x008000] |= 1;
    testing::internal::CaptureStdout();
    covWrite(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(path));
    rc_runtime.covNew = saved;
  }
  // Removes the bit set by hand above, which would add a line "008000 0", and marks from earlier
  // tests, which would keep covNew from reaching 4.
  memset(rc_runtime.cov, 0, rc_covSize);
  rc_runtime.covNew = 0;
  Cpu a = cpuAt(0xb6, 0x8800, 1), b = cpuAt(0xb6, 0x8800, 0), c = cpuAt(0x00, 0x8000, 3, true),
      d = cpuAt(0x00, 0x8000, 3);
  hookTrace(&a);
  hookTrace(&b);
  hookTrace(&c);
  hookTrace(&d);
  testing::internal::CaptureStdout();
  covWrite(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrote 4 coverage entries to " + path + "\n");
  // Lines are ordered by address and then by state bit, not by the order of tracing: $B6:8800 was
  // traced in state 1 first, yet its state 0 line comes before it.
  EXPECT_EQ(readAll(path), "008000 3\n008000 7\nb68800 0\nb68800 1\n");
  // The same name again replaces the file.
  Cpu e = cpuAt(0xc0, 0x0000, 2);
  // One new mark is enough for the whole map to be written again, the four older entries included.
  hookTrace(&e);
  testing::internal::CaptureStdout();
  covWrite(path.c_str());
  // The text is dropped, but the call is needed: it ends the capture, and a second one can't start
  // before that.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(path), "008000 3\n008000 7\nb68800 0\nb68800 1\nc00000 2\n");
  // A missing folder is not created.
  const std::string bad = (dir / "missing" / "cov.txt").string();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(covWrite(bad.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't write " + bad + " (No such file or directory)\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(RcRuntime, StatisticsLine) {
  const Counters saved = Counters::now();
  // With all counts, the time and the frames at zero, the rates and shares must print as 0 and not
  // as the result of a division by zero.
  rc_icount = rc_runtime.missRom = rc_runtime.missRam = rc_runtime.covNew = 0;
  testing::internal::CaptureStdout();
  report(nullptr, 0.0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0 frames in 0.00s (0.0 fps); 1 instructions recompiled\n"
            "executed: 0.000% recompiled, 0.000% interpreted from ROM, 0.000% interpreted from "
            "RAM; 0 new coverage entries\n");
  EXPECT_EQ(rc_recompiledShare(), 0.0);
  // 997 + 2 + 1 makes 1000 executed instructions, so the shares are 99.7, 0.2 and 0.1 percent; 120
  // frames in 2 seconds give 60 fps.
  rc_icount = 997;
  rc_runtime.missRom = 2;
  rc_runtime.missRam = 1;
  rc_runtime.covNew = 12;
  testing::internal::CaptureStdout();
  report(nullptr, 2.0, 120);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "120 frames in 2.00s (60.0 fps); 1 instructions recompiled\n"
            "executed: 99.700% recompiled, 0.200% interpreted from ROM, 0.100% interpreted from "
            "RAM; 12 new coverage entries\n");
  // The share is a percentage, not a fraction of 1.
  EXPECT_DOUBLE_EQ(rc_recompiledShare(), 99.7);
  rc_icount = saved.icount;
  rc_runtime.missRom = saved.rom;
  rc_runtime.missRam = saved.ram;
  rc_runtime.covNew = saved.cov;
}

}  // namespace
