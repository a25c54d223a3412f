// The code generator on synthetic images: the entry-list format, runs and
// roots, exclusions, the ROM check, the count checks and the emitted text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "rombuild.h"
#include "recomp.h"

namespace {

// Owns a loaded image for one test and frees it at the end of the scope. The tests address the
// first byte of `code` as $00:8000. A failed load is recorded but does not stop the test.
struct Image {
  RgImage img;
  explicit Image(const std::vector<uint8_t>& code) {
    std::string err;
    EXPECT_TRUE(rg_loadImage(img, buildRom(RomSpec{}, code), err)) << err;
  }
  ~Image() { rg_freeImage(img); }
};

// Parses and resolves a list. The list must parse in any case; a failed resolve counts as a test
// failure unless the caller passes `ok` and judges the result itself. The entries are returned
// either way.
std::set<RgEntry> resolve(const RgImage& img, const std::string& text, std::string* errOut = nullptr,
                          bool* ok = nullptr) {
  RgList list;
  std::string err;
  EXPECT_TRUE(rg_parseList(text, "list.txt", list, err)) << err;
  RgResult res;
  const bool r = rg_resolve(img, list, res, err);
  if (ok) *ok = r;
  else EXPECT_TRUE(r) << err;
  if (errOut) *errOut = err;
  return res.entries;
}

// Writes each entry as address:state with a space after it, the last one too, in the order of the
// set. The expected strings therefore list ascending addresses and end in a space.
std::string entriesText(const std::set<RgEntry>& s) {
  std::string t;
  char b[32];
  for (const RgEntry& e : s) {
    snprintf(b, sizeof b, "%06x:%d ", e.adr, e.state);
    t += b;
  }
  return t;
}

TEST(RcGen, SyntaxErrorsNameFileAndLine) {
  // Each line breaks one rule, among them a missing state, a run across two banks and a run that
  // ends before it starts.
  const char* bad[] = {"entry 80:8000",   "entry 80:8000 4",        "run 80:8000 81:8000 0",
                       "run 80:9000 80:8000 0", "window 80:8100 1 2 3 4", "808000 8",
                       "root 80:8000 0 = x",    "frobnicate 80:8000",     "name 80:8000 a-b",
                       "span 80:8000 80:8010 4"};
  for (const char* line : bad) {
    RgList list;
    std::string err;
    // The comment and the empty line in front put the bad line third, so the expected "list.txt:3"
    // also shows that both are counted.
    EXPECT_FALSE(rg_parseList(std::string("# comment\n\n") + line + "\n", "list.txt", list, err))
        << line;
    EXPECT_NE(err.find("list.txt:3: "), std::string::npos) << err;
  }
}

TEST(RcGen, AddressFormsAndCoverageLines) {
  RgList list;
  std::string err;
  ASSERT_TRUE(rg_parseList("entry $80:8000 1\nentry 808001 2\n808002 7\n808003 4  # note\n"
                           "entry 80:$8004 0",
                           "l", list, err))
      << err;
  ASSERT_EQ(list.entries.size(), 5u);
  EXPECT_EQ(list.entries[0], (RgEntry{0x808000, 1}));
  EXPECT_EQ(list.entries[1], (RgEntry{0x808001, 2}));
  EXPECT_EQ(list.entries[2], (RgEntry{0x808002, 3}));  // emulation state 7 -> 3
  // The bare form takes 4 to 7 as well and keeps the low two bits: 7 & 3 = 3 and 4 & 3 = 0.
  EXPECT_EQ(list.entries[3], (RgEntry{0x808003, 0}));
  EXPECT_EQ(list.entries[4], (RgEntry{0x808004, 0}));
}

TEST(RcGen, RunsFollowRepAndSep) {
  // REP #$30; LDA #$1234; SEP #$20; LDA #$12; NOP
  Image im({0xc2, 0x30, 0xa9, 0x34, 0x12, 0xe2, 0x20, 0xa9, 0x12, 0xea});
  // Bit 0 of a state means an 8-bit accumulator, bit 1 8-bit index registers. The run starts in 3;
  // REP clears both, so LDA at $8002 is in state 0 and takes three bytes, up to $8005. SEP #$20
  // sets bit 0, so LDA at $8007 takes two and NOP follows at $8009. "= 5" is the expected count.
  EXPECT_EQ(entriesText(resolve(im.img, "run 00:8000 00:8009 3 = 5\n")),
            "008000:3 008002:0 008005:0 008007:1 008009:1 ");
}

TEST(RcGen, RootsFollowBranchesAndDirectJumpsOnly) {
  // The filler is STP, so a walk that strays from the listed code adds a wrong entry and stops
  // there.
  std::vector<uint8_t> code(0x200, 0xdb);
  auto put = [&](int at, std::vector<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) code[(size_t)at + i] = b[i];
  };
  put(0x000, {0xd0, 0x02});        // $8000 BNE $8004
  put(0x002, {0x80, 0x10});        // $8002 BRA $8014
  put(0x004, {0x20, 0x20, 0x80});  // $8004 JSR $8020
  put(0x007, {0x4c, 0x30, 0x80});  // $8007 JMP $8030
  put(0x014, {0x60});              // $8014 RTS
  put(0x020, {0x6c, 0x00, 0x90});  // $8020 JMP ($9000): not followed
  put(0x030, {0x22, 0x00, 0x90, 0x00});  // $8030 JSL $009000: target not followed
  put(0x034, {0x00, 0x00});        // $8034 BRK
  put(0x036, {0xea});              // unreachable
  Image im(code);
  auto s = resolve(im.img, "root 00:8000 0 = 8\n");
  // BNE leads to both $8002 and $8004, BRA to its target alone. JSR leads to its target $8020 and
  // on to $8007. JSL leads on to $8034 without its target. RTS, the indirect JMP and BRK end their
  // paths, so $8036 stays out.
  EXPECT_EQ(entriesText(s),
            "008000:0 008002:0 008004:0 008007:0 008014:0 008020:0 008030:0 008034:0 ");
}

TEST(RcGen, RootsStopAtStpAndKeepToTheWindows) {
  std::vector<uint8_t> code(0x800, 0xdb);
  auto put = [&](int at, std::vector<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) code[(size_t)at + i] = b[i];
  };
  // The branch offset is 0, so its target is the address right after it: $83FE + 2 = $8400, the
  // first byte of the next window of 0x400 bytes.
  put(0x3fc, {0xea, 0xea, 0x80, 0x00});  // $83FC NOP; NOP; BRA $8400 (the next window)
  put(0x400, {0xea, 0xdb, 0xea});        // $8400 NOP; STP; NOP (after the stop)
  Image im(code);
  struct {
    const char* list;
    const char* want;
  } cases[] = {
      // No windows: the branch leads on, the NOP falls through into STP, nothing after it.
      {"root 00:83fc 1\n", "0083fc:1 0083fd:1 0083fe:1 008400:1 008401:1 "},
      // A declared window confines the root to it.
      {"window 00:8000 - - - -\nroot 00:83fc 1\n", "0083fc:1 0083fd:1 0083fe:1 "},
      // Both windows declared: the root crosses into the second.
      {"window 00:8000 - - - -\nwindow 00:8400 - - - -\nroot 00:83fc 1\n",
       "0083fc:1 0083fd:1 0083fe:1 008400:1 008401:1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(entriesText(resolve(im.img, c.list)), c.want) << c.list;
  // Declared windows confine the roots; an entry outside them is an error.
  bool ok = true;
  std::string err;
  // The root's own step to $8400 is just left out, and its one entry at $83FE meets the expected
  // count of 1 for state 1. The error comes from the explicit entry alone. "-" leaves a count
  // unchecked.
  resolve(im.img, "window 00:8000 - 1 - -\nroot 00:83fe 1\nentry 00:8400 1\n", &err, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("entry $00:8400 state 1 lies in no declared window"), std::string::npos)
      << err;
}

TEST(RcGen, RootsGoOnAfterPlpOnlyWithTheExpectedState) {
  // $8000 PLP; NOP; STP
  Image im({0x28, 0xea, 0xdb});
  // PLP takes the register widths from the stack, so the walk cannot know the length of what
  // follows and ends there. The plp line supplies the state, here 3, for $8001 onwards.
  EXPECT_EQ(entriesText(resolve(im.img, "root 00:8000 0\n")), "008000:0 ");
  EXPECT_EQ(entriesText(resolve(im.img, "plp 00:8000 3\nroot 00:8000 0\n")),
            "008000:0 008001:3 008002:3 ");
}

TEST(RcGen, ExclusionsAndTheRomCheck) {
  // NOP is one byte long, so every address of the run is an entry and each gap in the result comes
  // from an exclusion.
  Image im(std::vector<uint8_t>(16, 0xea));
  auto s = resolve(im.img,
                   "run 00:8000 00:8007 0\n"
                   "exclude 00:8002 00:8003\n"
                   "exclude 00:8005 1\n"
                   "exclude 00:8006 0\n"
                   "entry 00:8005 0\n"
                   "entry 7e:8000 0\n"  // work RAM
                   "entry 00:1234 0\n"  // RAM mirror
                   "entry 80:2100 0\n"  // registers
                   "entry 40:1234 2\n"  // ROM in the upper banks
                   "entry c0:0000 3\n");
  // The exclusion of $8005 names state 1 and leaves its state 0 entry, which the run and the entry
  // line both give and the set holds once. The three entries outside ROM are dropped without an
  // error: resolve gets no `ok` here and would report one.
  EXPECT_EQ(entriesText(s), "008000:0 008001:0 008004:0 008005:0 008007:0 401234:2 c00000:3 ");
}

TEST(RcGen, BatteryRamIsNotRom) {
  RomSpec spec;
  spec.ramShift = 3;  // 8 KiB of battery RAM at $70:0000
  std::string err;
  RgImage img;
  ASSERT_TRUE(rg_loadImage(img, buildRom(spec), err));
  // The RAM takes addresses below $8000 in bank $70; the same bank from $8000 up is still ROM, so
  // a check by bank number alone would fail one of these two lines.
  EXPECT_FALSE(rg_isRom(img, 0x700000));
  EXPECT_TRUE(rg_isRom(img, 0x708000));
  EXPECT_TRUE(rg_isRom(img, 0x008000));
  EXPECT_FALSE(rg_isRom(img, 0x7e8000));
  rg_freeImage(img);
}

TEST(RcGen, CountMismatchesNameChunkStateAndRun) {
  Image im(std::vector<uint8_t>(16, 0xea));
  bool ok = true;
  std::string err;
  // The run of four NOPs gives 4 entries, against 3 for the window's state 0, 3 for the run and 7
  // in total. All the mismatches must come in one message, not just the first.
  resolve(im.img,
          "window 00:8000 3 0 0 -\n"
          "run 00:8000 00:8003 0 = 3\n"
          "total 7\n",
          &err, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("run $00:8000-$8003 state 0 (line 2): expected 3 entries, got 4"),
            std::string::npos)
      << err;
  // The chunk's number is its address divided by the window size, in hex: 0x8000 / 0x400 = 0x20.
  EXPECT_NE(err.find("chunk rc_chunk_0020 ($00:8000, line 1) state 0: expected 3 entries, got 4"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  run $00:8000 state 0 (line 2) gave 4 entries"), std::string::npos) << err;
  EXPECT_NE(err.find("total: expected 7 entries, got 4"), std::string::npos) << err;
  resolve(im.img, "window 00:8000 4 0 0 -\nrun 00:8000 00:8003 0 = 4\ntotal 4\n", &err, &ok);
  EXPECT_TRUE(ok) << err;
}

TEST(RcGen, EmittedChunkText) {
  // $8000 SEC; BIT #$8001 (16-bit); PEA $80B9; BNE $8000; JSR $8000
  Image im({0x38, 0x89, 0x01, 0x80, 0xf4, 0xb9, 0x80, 0xd0, 0xf7, 0x20, 0x00, 0x80});
  RgList list;
  std::string err;
  // The run's end is the address of its last instruction, the JSR at $8009, whose operands reach
  // to $800B.
  ASSERT_TRUE(rg_parseList("run 00:8000 00:8009 0\nname 00:8000 start_here\n", "l", list, err));
  RgResult res;
  ASSERT_TRUE(rg_resolve(im.img, list, res, err)) << err;
  std::vector<RgEntry> v(res.entries.begin(), res.entries.end());
  const std::string t = rg_emitChunk(im.img, list, 0x008000, v);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  EXPECT_TRUE(has("bool rc_chunk_0020(Cpu* cpu) {"));
  EXPECT_TRUE(has("case 0x08000u: goto L_8000_0;"));
  EXPECT_TRUE(has("L_8000_0: // SEC start_here"));
  EXPECT_TRUE(has("cpu->z = (0x8001u & cpu->a) == 0;"));  // BIT #imm: a constant
  EXPECT_TRUE(has("cpu_pushWord(cpu, 0x80b9, true);"));   // PEA: a constant
  // The offset 0xF7 is -9, counted from the next instruction: $8009 - 9 = $8000. The target has an
  // entry in this chunk, so the text can jump to its label.
  EXPECT_TRUE(has("if (cpu->pc == 0x8000) goto L_8000_0;"));
  EXPECT_TRUE(has("cpu_pushWord(cpu, 0x800b, true);"));   // JSR pushes next - 1
  EXPECT_TRUE(has("default: return false;"));
  EXPECT_FALSE(has("#error"));
}

TEST(RcGen, EveryOpcodeEmits) {
  std::vector<uint8_t> code;
  for (int op = 0; op < 256; op++) {
    // Each opcode gets a slot of four bytes, the longest instruction length, so the next opcode is
    // never read as an operand. 256 slots fill 0x400 bytes, one window.
    code.push_back((uint8_t)op);
    code.push_back(0x12);
    code.push_back(0x34);
    code.push_back(0x56);
  }
  Image im(code);
  std::vector<RgEntry> v;
  for (int op = 0; op < 256; op++)
    for (int s = 0; s < 4; s++) v.push_back({(uint32_t)(0x8000 + 4 * op), s});
  RgList list;
  // One pass covers the whole range, with all 1024 pairs of opcode and state in it.
  for (uint32_t w = 0x8000; w < 0x8400; w += 0x400) {
    const std::string t = rg_emitChunk(im.img, list, w, v);
    EXPECT_EQ(t.find("#error"), std::string::npos);
  }
  // Immediate operands follow the register width: LDA (A9) shrinks with bit 0 of the state, LDX
  // (A2) with bit 1 and not with bit 0. The operand of REP (C2) stays one byte even in state 0.
  EXPECT_EQ(rg_length(0xa9, 0), 3);
  EXPECT_EQ(rg_length(0xa9, 1), 2);
  EXPECT_EQ(rg_length(0xa2, 1), 3);
  EXPECT_EQ(rg_length(0xa2, 2), 2);
  EXPECT_EQ(rg_length(0x5c, 3), 4);
  EXPECT_EQ(rg_length(0x44, 0), 3);
  EXPECT_EQ(rg_length(0xc2, 0), 2);
}

TEST(RcGen, NullTableWithoutImage) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("rc_gen_null_" + std::to_string(getpid()));
  fs::create_directories(dir);
  RgList list;
  RgResult res;
  RgOutput out;
  out.dir = dir.string();
  out.banks = {0x80};
  std::string err;
  // Never loaded, so there is nothing to free. It stands for a build without a ROM, which must
  // still get its files.
  RgImage none;
  ASSERT_TRUE(rg_emit(&none, list, res, out, err)) << err;
  std::ifstream f(dir / "table.cpp");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string t = ss.str();
  EXPECT_NE(t.find("const int rc_insn_count = 0;"), std::string::npos);
  EXPECT_EQ(t.find("rc_bank_"), std::string::npos);
  // The bank file is written because out.banks asks for it, though the table names no bank.
  EXPECT_TRUE(fs::exists(dir / "bank_80.cpp"));
  fs::remove_all(dir);
}

}  // namespace
