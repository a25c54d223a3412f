// The code generator on synthetic images: the entry-list format, runs and
// roots, exclusions, the ROM check, the count checks and the emitted text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "rombuild.h"
#include "decode.h"
#include "recomp.h"

namespace {

struct Image {
  RgImage img;
  explicit Image(const std::vector<uint8_t>& code) {
    std::string err;
    EXPECT_TRUE(rg_loadImage(img, buildRom(RomLayout{}, code), err)) << err;
  }
  ~Image() { rg_freeImage(img); }
};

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
  const char* bad[] = {"entry 80:8000", "entry 80:8000 4", "run 80:8000 81:8000 0", "run 80:9000 80:8000 0",
                       "window 80:8100 1 2 3 4", "808000 8", "root 80:8000 0 = x", "frobnicate 80:8000",
                       "name 80:8000 a-b", "span 80:8000 80:8010 4",
                       // the lines of facts about ranges
                       "states 80:8000 4", "states 80:8000 all", "states 80:8000 010", "states 80:8000",
                       "addresses 80:8000 3", "addresses 80:8000-00:8000 1", "count 80:8000-80:8003 3 = 1 1 1 1",
                       "count 3 = 1 1 1 0", "count 80:8000-80:8003 3 = 1 1 1", "ends 80:8000-80:8003 80:8005 -",
                       "ends 80:8000-80:8003 80:8003 80:8001", "ends 80:8000-80:8003 -"};
  for (const char* line : bad) {
    RgList list;
    std::string err;
    EXPECT_FALSE(rg_parseList(std::string("# comment\n\n") + line + "\n", "list.txt", list, err)) << line;
    EXPECT_NE(err.find("list.txt:3: "), std::string::npos) << err;
  }
}

TEST(RcGen, AddressFormsAndCoverageLines) {
  RgList list;
  std::string err;
  ASSERT_TRUE(
      rg_parseList("entry $80:8000 1\nentry 808001 2\n808002 7\n808003 4  # note\n"
                   "entry 80:$8004 0",
                   "l", list, err))
      << err;
  ASSERT_EQ(list.entries.size(), 5u);
  EXPECT_EQ(list.entries[0], (RgEntry{0x808000, 1}));
  EXPECT_EQ(list.entries[1], (RgEntry{0x808001, 2}));
  EXPECT_EQ(list.entries[2], (RgEntry{0x808002, 3}));  // emulation state 7 -> 3
  EXPECT_EQ(list.entries[3], (RgEntry{0x808003, 0}));
  EXPECT_EQ(list.entries[4], (RgEntry{0x808004, 0}));
}

TEST(RcGen, RunsFollowRepAndSep) {
  // REP #$30; LDA #$1234; SEP #$20; LDA #$12; NOP
  Image im({0xc2, 0x30, 0xa9, 0x34, 0x12, 0xe2, 0x20, 0xa9, 0x12, 0xea});
  EXPECT_EQ(entriesText(resolve(im.img, "run 00:8000 00:8009 3 = 5\n")),
            "008000:3 008002:0 008005:0 008007:1 008009:1 ");
}

TEST(RcGen, RootsFollowBranchesAndDirectJumpsOnly) {
  std::vector<uint8_t> code(0x200, 0xdb);
  auto put = [&](int at, std::vector<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) code[(size_t)at + i] = b[i];
  };
  put(0x000, {0xd0, 0x02});  // $8000 BNE $8004
  put(0x002, {0x80, 0x10});  // $8002 BRA $8014
  put(0x004, {0x20, 0x20, 0x80});  // $8004 JSR $8020
  put(0x007, {0x4c, 0x30, 0x80});  // $8007 JMP $8030
  put(0x014, {0x60});  // $8014 RTS
  put(0x020, {0x6c, 0x00, 0x90});  // $8020 JMP ($9000): not followed
  put(0x030, {0x22, 0x00, 0x90, 0x00});  // $8030 JSL $009000: target not followed
  put(0x034, {0x00, 0x00});  // $8034 BRK
  put(0x036, {0xea});  // unreachable
  Image im(code);
  auto s = resolve(im.img, "root 00:8000 0 = 8\n");
  EXPECT_EQ(entriesText(s), "008000:0 008002:0 008004:0 008007:0 008014:0 008020:0 008030:0 008034:0 ");
}

TEST(RcGen, RootsStopAtStpAndKeepToTheWindows) {
  std::vector<uint8_t> code(0x800, 0xdb);
  auto put = [&](int at, std::vector<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) code[(size_t)at + i] = b[i];
  };
  put(0x3fc, {0xea, 0xea, 0x80, 0x00});  // $83FC NOP; NOP; BRA $8400 (the next window)
  put(0x400, {0xea, 0xdb, 0xea});  // $8400 NOP; STP; NOP (after the stop)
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
  resolve(im.img, "window 00:8000 - 1 - -\nroot 00:83fe 1\nentry 00:8400 1\n", &err, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("entry $00:8400 state 1 lies in no declared window"), std::string::npos) << err;
}

TEST(RcGen, RootsGoOnAfterPlpOnlyWithTheExpectedState) {
  // $8000 PLP; NOP; STP
  Image im({0x28, 0xea, 0xdb});
  EXPECT_EQ(entriesText(resolve(im.img, "root 00:8000 0\n")), "008000:0 ");
  EXPECT_EQ(entriesText(resolve(im.img, "plp 00:8000 3\nroot 00:8000 0\n")), "008000:0 008001:3 008002:3 ");
}

TEST(RcGen, ExclusionsAndTheRomCheck) {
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
  EXPECT_EQ(entriesText(s), "008000:0 008001:0 008004:0 008005:0 008007:0 401234:2 c00000:3 ");
}

TEST(RcGen, BatteryRamIsNotRom) {
  RomLayout romSpec;
  romSpec.ramShift = 3;  // 8 KiB of battery RAM at $70:0000
  std::string err;
  RgImage img;
  ASSERT_TRUE(rg_loadImage(img, buildRom(romSpec), err));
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
  resolve(im.img,
          "window 00:8000 3 0 0 -\n"
          "run 00:8000 00:8003 0 = 3\n"
          "total 7\n",
          &err, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("run $00:8000-$8003 state 0 (line 2): expected 3 entries, got 4"), std::string::npos) << err;
  EXPECT_NE(err.find("chunk rc_chunk_0020 ($00:8000, line 1) state 0: expected 3 entries, got 4"), std::string::npos)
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
  ASSERT_TRUE(rg_parseList("run 00:8000 00:8009 0\nname 00:8000 start_here\n", "l", list, err));
  RgResult res;
  ASSERT_TRUE(rg_resolve(im.img, list, res, err)) << err;
  std::vector<RgEntry> v(res.entries.begin(), res.entries.end());
  const std::string t = rg_emitChunk(im.img, list, 0x008000, v);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  EXPECT_TRUE(has("bool rc_chunk_0020(Cpu* cpu) {"));
  EXPECT_TRUE(has("case 0x08000u: goto L_8000_0;"));
  EXPECT_TRUE(has("L_8000_0: // SEC start_here"));
  // The label comment shows the operand as an assembler writes it.
  EXPECT_TRUE(has("L_8001_0: // BIT #$8001\n"));
  EXPECT_TRUE(has("L_8004_0: // PEA $80B9\n"));
  EXPECT_TRUE(has("L_8007_0: // BNE $8000\n"));
  EXPECT_TRUE(has("L_8009_0: // JSR $8000\n"));
  // The chunk notes the machine once, and every exit test reads that note.
  EXPECT_TRUE(has("  [[maybe_unused]] const RcChunkEntry rc_at = rc_enterChunk(cpu);\n"));
  EXPECT_TRUE(has("  if (RC_MUST_RETURN(cpu, rc_at)) return true;\n"));
  // Each entry: pc, then the instruction's definition with the opcode, the
  // state, the instruction's address and its operand as constants.
  EXPECT_TRUE(has("cpu->pc = 0x8004;\n  rc_insn<0x89, 0>(cpu, 0x008001u, 0x8001u);"));  // BIT #imm
  EXPECT_TRUE(has("cpu->pc = 0x8007;\n  rc_insn<0xf4, 0>(cpu, 0x008004u, 0x80b9u);"));  // PEA
  EXPECT_TRUE(has("if (cpu->pc == 0x8000) goto L_8000_0;"));
  EXPECT_TRUE(has("cpu->pc = 0x800c;\n  rc_insn<0x20, 0>(cpu, 0x008009u, 0x8000u);"));  // JSR
  EXPECT_TRUE(has("default: return false;"));
  EXPECT_FALSE(has("#error"));
}

// Every form of operand, in the state of the entry: (bytes at $00:8000,
// state) -> the text after the mnemonic.
TEST(RcGen, OperandTextByMode) {
  struct Case {
    std::vector<uint8_t> code;
    int state;
    const char* text;
  };
  const Case cases[] = {
      {{0xc2, 0x38}, 0, "#$38"},  // REP
      {{0xa9, 0x34, 0x12}, 0, "#$1234"},  // LDA # 16-bit
      {{0xa9, 0x34}, 1, "#$34"},  // LDA # 8-bit
      {{0xa2, 0x34, 0x12}, 1, "#$1234"},  // LDX #: by xf, not mf
      {{0xbd, 0x23, 0x01}, 0, "$0123,X"},  // LDA abs,X
      {{0xb9, 0xff, 0xff}, 0, "$FFFF,Y"},  // LDA abs,Y
      {{0xa5, 0x12}, 0, "$12"},  // LDA dp
      {{0xb6, 0x12}, 0, "$12,Y"},  // LDX dp,Y
      {{0xb1, 0x12}, 0, "($12),Y"},  // LDA (dp),Y
      {{0xa1, 0x12}, 0, "($12,X)"},  // LDA (dp,X)
      {{0xb2, 0x12}, 0, "($12)"},  // LDA (dp)
      {{0xb7, 0x12}, 0, "[$12],Y"},  // LDA [dp],Y
      {{0xa7, 0x12}, 0, "[$12]"},  // LDA [dp]
      {{0xa3, 0x03}, 0, "$03,S"},  // LDA sr,S
      {{0xd4, 0x12}, 0, "($12)"},  // PEI: the pointer's direct-page address, written as indirect
      {{0xb3, 0x03}, 0, "($03,S),Y"},  // LDA (sr,S),Y
      {{0xaf, 0x56, 0x34, 0x7e}, 0, "$7E3456"},  // LDA long
      {{0xbf, 0x56, 0x34, 0x7e}, 0, "$7E3456,X"},  // LDA long,X
      {{0xd0, 0xfe}, 0, "$8000"},  // BNE to itself: the target
      {{0x82, 0x00, 0x80}, 0, "$0003"},  // BRL: the target, wrapped in the bank
      {{0x54, 0x7f, 0x7e}, 0, "$7E,$7F"},  // MVN: source bank, then destination
      {{0x6c, 0x00, 0x10}, 0, "($1000)"},  // JMP (abs)
      {{0xfc, 0x00, 0x10}, 0, "($1000,X)"},  // JSR (abs,X)
      {{0xdc, 0x00, 0x10}, 0, "[$1000]"},  // JML [abs]
      {{0x0a}, 0, "A"},  // ASL A
      {{0xea}, 0, ""},  // NOP
  };
  for (const Case& k : cases) {
    Image im(k.code);
    const RgInsn in = rg_decode(im.img, 0x008000, k.state);
    EXPECT_EQ(rg_operandText(in, 0x008000), k.text) << rg_mnemonic(k.code[0]) << " state " << k.state;
  }
}

TEST(RcGen, EveryOpcodeEmits) {
  std::vector<uint8_t> code;
  for (int op = 0; op < 256; op++) {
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
  const std::string t = rg_emitChunk(im.img, list, 0x8000, v);
  // After the key switch, only what is particular to generated code: labels,
  // pc, the call of the instruction's one definition, the count and the
  // continuation; no register or flag arithmetic.
  const std::string keys = "    default: return false;\n  }\n";
  const size_t body = t.find(keys);
  ASSERT_NE(body, std::string::npos);
  static const char* forms[] = {"L_",
                                "  cpu->pc = 0x",
                                "  rc_insn<0x",
                                "  rc_icount++;",
                                "  if (RC_MUST_RETURN(cpu, rc_at)) return true;",
                                "  goto L_",
                                "  return true;",
                                "  if (cpu->pc == 0x",
                                "  if (cpu->mf == ",
                                "}"};
  std::istringstream lines(t.substr(body + keys.size()));
  int insns = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    bool known = false;
    for (const char* f : forms) known = known || l.rfind(f, 0) == 0;
    EXPECT_TRUE(known) << l;
    insns += l.rfind("  rc_insn<0x", 0) == 0;
  }
  EXPECT_EQ(insns, 1024);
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
  const fs::path dir = fs::temp_directory_path() / ("rc_gen_null_" + std::to_string(getpid()));
  fs::create_directories(dir);
  RgList list;
  RgResult res;
  RgOutput out;
  out.dir = dir.string();
  out.banks = {0x80};
  std::string err;
  RgImage none;
  ASSERT_TRUE(rg_emit(&none, list, res, out, err)) << err;
  std::ifstream f(dir / "table.cpp");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string t = ss.str();
  EXPECT_NE(t.find("const int rc_insn_count = 0;"), std::string::npos);
  EXPECT_EQ(t.find("rc_bank_"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "bank_80.cpp"));
  f.close();  // an open file cannot be removed on Windows
  fs::remove_all(dir);
}

// ---- chunk declarations, group and routine counts, bounds, PLP that returns

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RcGen, ChunkLinesNameTheirWindowAndSlot) {
  const char* bad[] = {"chunk rc_chunk_0021 00:8000 slot 20",  // name of another window
                       "chunk rc_chunk_0020 00:8000 slot 21",  // slot of another window
                       "chunk rc_chunk_0020 00:8000 slot 20 total 3 = 1 1 1 1",  // sum
                       "chunk rc_chunk_0020 00:8000 slot 20 done",
                       "root 00:8000 0 = 3 : 1 1 0 0",  // sum
                       "root 00:8000 0 in 00:8000",
                       "plp 00:8000 never",
                       "group 00:8000-00:8400 1 = 1 0 0 0",  // two windows
                       "routine r 2 = 1 0 0"};
  for (const char* line : bad) {
    RgList list;
    std::string err;
    EXPECT_FALSE(rg_parseList(std::string(line) + "\n", "list.txt", list, err)) << line;
    EXPECT_NE(err.find("list.txt:1: "), std::string::npos) << err;
  }
  RgList list;
  std::string err;
  ASSERT_TRUE(
      rg_parseList("chunk rc_chunk_2021 80:8400 slot 21 total 3 = 1 - 0 0\n"
                   "chunk rc_chunk_2022 80:8800 slot 22 total 5 = 5 0 0 0 complete\n"
                   "root 80:8800 0 = 5 : 5 - 0 0 in 80:8800-80:8810 in 80:9000-80:9010\n"
                   "plp 80:8805 none\n",
                   "l", list, err))
      << err;
  ASSERT_EQ(list.windows.size(), 2u);
  EXPECT_FALSE(list.windows[0].checked);
  EXPECT_EQ(list.windows[0].total, 3);
  EXPECT_EQ(list.windows[0].counts[1], -1);
  EXPECT_TRUE(list.windows[1].checked);
  ASSERT_EQ(list.runs.size(), 1u);
  EXPECT_EQ(list.runs[0].within.size(), 2u);
  EXPECT_EQ(list.runs[0].expectStates[0], 5);
  EXPECT_EQ(list.plp.at(0x808805), rg_plpReturns);
}

TEST(RcGen, DeclaredEmptyWindowGetsAChunkThatReturnsFalse) {
  namespace fs = std::filesystem;
  Image im({0xea, 0xea, 0x60});
  RgList list;
  std::string err;
  ASSERT_TRUE(
      rg_parseList("chunk rc_chunk_0020 00:8000 slot 20 total 3 = 3 0 0 0 complete\n"
                   "chunk rc_chunk_0023 00:8c00 slot 23 total 9 = 9 0 0 0\n"
                   "root 00:8000 0 = 3\n",
                   "l", list, err))
      << err;
  RgResult res;
  ASSERT_TRUE(rg_resolve(im.img, list, res, err)) << err;  // the empty chunk is not checked
  const fs::path dir = fs::temp_directory_path() / ("rc_gen_empty_" + std::to_string(getpid()));
  fs::create_directories(dir);
  RgOutput out;
  out.dir = dir.string();
  out.banks = {0x00};
  ASSERT_TRUE(rg_emit(&im.img, list, res, out, err)) << err;
  const std::string bank = slurp(dir / "bank_00.cpp");
  const std::string table = slurp(dir / "table.cpp");
  EXPECT_NE(bank.find("bool rc_chunk_0023(Cpu* cpu) {\n  (void)cpu;\n  return false;\n}\n"), std::string::npos) << bank;
  EXPECT_NE(bank.find("bool rc_chunk_0020(Cpu* cpu) {"), std::string::npos);
  // Slots $20 and $23 of bank $00 hold the two chunks, the others are null.
  const size_t t0 = table.find("rc_bank_00[64] = {\n");
  ASSERT_NE(t0, std::string::npos) << table;
  std::vector<std::string> slots;
  std::istringstream ts(table.substr(t0 + 19));
  std::string l;
  while (slots.size() < 64 && std::getline(ts, l)) slots.push_back(l);
  for (int w = 0; w < 64; w++) {
    const char* want = w == 0x20 ? "    rc_chunk_0020," : w == 0x23 ? "    rc_chunk_0023," : "    nullptr,";
    EXPECT_EQ(slots[(size_t)w], want) << "slot " << w;
  }
  EXPECT_NE(table.find("const int rc_insn_count = 3;"), std::string::npos);
  // Without an image the same declarations leave the table null.
  RgImage none;
  ASSERT_TRUE(rg_emit(&none, list, RgResult{}, out, err)) << err;
  EXPECT_EQ(slurp(dir / "table.cpp").find("rc_bank_"), std::string::npos);
  EXPECT_NE(slurp(dir / "table.cpp").find("const int rc_insn_count = 0;"), std::string::npos);
  fs::remove_all(dir);
}

TEST(RcGen, RootsEnterOnlyCompleteChunksAndTheirBounds) {
  std::vector<uint8_t> code(0xc00, 0xdb);
  code[0x000] = 0x20, code[0x001] = 0x00, code[0x002] = 0x84;  // $8000 JSR $8400
  code[0x003] = 0x20, code[0x004] = 0x00, code[0x005] = 0x88;  // $8003 JSR $8800
  code[0x006] = 0x20, code[0x007] = 0x10, code[0x008] = 0x80;  // $8006 JSR $8010
  code[0x009] = 0x60;  // $8009 RTS
  code[0x010] = 0x60;  // $8010 RTS
  code[0x400] = 0x60;  // $8400 RTS
  code[0x800] = 0x60;  // $8800 RTS
  Image im(code);
  const std::string windows =
      "chunk rc_chunk_0020 00:8000 slot 20 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21\n"
      "chunk rc_chunk_0022 00:8800 slot 22 complete\n";
  EXPECT_EQ(entriesText(resolve(im.img, windows + "root 00:8000 0 = 6\n")),
            "008000:0 008003:0 008006:0 008009:0 008010:0 008800:0 ");
  EXPECT_EQ(entriesText(resolve(im.img, windows + "root 00:8000 0 = 4 in 00:8000-00:8009\n")),
            "008000:0 008003:0 008006:0 008009:0 ");
  EXPECT_EQ(entriesText(resolve(im.img, windows + "root 00:8000 0 in 00:8000-00:8009 in 00:8800-00:8800\n")),
            "008000:0 008003:0 008006:0 008009:0 008800:0 ");
}

TEST(RcGen, PlpThatAlwaysReturns) {
  // $8000 PLP; NOP; NOP
  Image im({0x28, 0xea, 0xea});
  RgList list;
  std::string err;
  ASSERT_TRUE(rg_parseList("plp 00:8000 none\nroot 00:8000 2 = 1\nentry 00:8001 2\n", "l", list, err));
  RgResult res;
  ASSERT_TRUE(rg_resolve(im.img, list, res, err)) << err;
  EXPECT_EQ(entriesText(res.entries), "008000:2 008001:2 ");
  std::vector<RgEntry> v(res.entries.begin(), res.entries.end());
  const std::string t = rg_emitChunk(im.img, list, 0x008000, v);
  const size_t at = t.find("L_8000_2:");
  const size_t next = t.find("L_8001_2:");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(next, std::string::npos);
  const std::string body = t.substr(at, next - at);
  EXPECT_EQ(body.find("goto"), std::string::npos) << body;
  EXPECT_NE(body.find("return true;"), std::string::npos) << body;
  // Without the line the PLP goes on to the entry of the next address.
  RgList plain;
  ASSERT_TRUE(rg_parseList("entry 00:8000 2\nentry 00:8001 2\n", "l", plain, err));
  const std::string t2 = rg_emitChunk(im.img, plain, 0x008000, v);
  EXPECT_NE(t2.find("goto L_8001_2;"), std::string::npos) << t2;
}

TEST(RcGen, GroupRoutineAndRuleCountsAreChecked) {
  // $8000 SEP #$20; NOP; REP #$20; NOP; RTS ... $8400 NOP; RTS
  std::vector<uint8_t> code(0x800, 0xdb);
  const uint8_t head[] = {0xe2, 0x20, 0xea, 0xc2, 0x20, 0xea, 0x4c, 0x00, 0x84};
  for (size_t i = 0; i < sizeof head; i++) code[i] = head[i];
  code[0x400] = 0xea;
  code[0x401] = 0x60;
  Image im(code);
  const std::string good =
      "chunk rc_chunk_0020 00:8000 slot 20 total 5 = 3 2 0 0 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21 total 2 = 2 0 0 0 complete\n"
      "root 00:8000 0 = 7 : 5 2 0 0\n"
      "group 00:8000-00:8005 4 = 2 2 0 0\n"
      "group 00:8006-00:8006 1 = 1 0 0 0 routine tail\n"
      "group 00:8400-00:8401 2 = 2 - 0 0 routine tail\n"
      "routine tail 3 = 3 0 0 0\n";
  bool ok = false;
  std::string err;
  resolve(im.img, good, &err, &ok);
  EXPECT_TRUE(ok) << err;
  const std::string bad =
      "chunk rc_chunk_0020 00:8000 slot 20 total 6 = 3 2 - 0 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21 total 2 = 2 0 0 0 complete\n"
      "root 00:8000 0 = 7 : 4 3 0 0\n"
      "group 00:8000-00:8005 4 = 3 1 0 0\n"
      "group 00:8006-00:8006 1 = 1 0 0 0 routine tail\n"
      "group 00:8400-00:8401 2 = 2 - 0 0 routine tail\n"
      "routine tail 4 = 3 1 0 0\n";
  resolve(im.img, bad, &err, &ok);
  EXPECT_FALSE(ok);
  for (const char* want : {"list.txt: chunk rc_chunk_0020 ($00:8000, line 1): expected 6 entries in all, got 5",
                           "  root $00:8000 state 0 (line 3) gave 7 entries, 5 of them in this chunk",
                           "list.txt: root $00:8000 state 0 (line 3, in chunk rc_chunk_0020) state 0: expected 4 "
                           "entries, got 5",
                           "list.txt: root $00:8000 state 0 (line 3, in chunk rc_chunk_0020) state 1: expected 3 "
                           "entries, got 2",
                           "list.txt: group $00:8000-$8005 in chunk rc_chunk_0020 (line 4) state 0: expected 3 "
                           "entries, got 2",
                           "list.txt: group $00:8000-$8005 in chunk rc_chunk_0020 (line 4) state 1: expected 1 "
                           "entries, got 2",
                           "list.txt:7: routine tail state 1: expected 1 entries, got 0",
                           "list.txt:7: routine tail: expected 4 entries in all, got 3"})
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  // A group in a chunk whose rules are not written is not checked.
  resolve(im.img, "chunk rc_chunk_0020 00:8000 slot 20\nentry 00:8000 3\ngroup 00:8000-00:8005 9 = 9 0 0 0\n", &err,
          &ok);
  EXPECT_TRUE(ok) << err;
}

TEST(RcGen, TwinGroupsHaveTheSameEntries) {
  // Banks $00 and $80 show the same bytes: NOP; NOP; RTS.
  Image im({0xea, 0xea, 0x60});
  const std::string windows =
      "window 00:8000 - - - -\nwindow 80:8000 - - - -\n"
      "group 00:8000-00:8002 3 = 3 0 0 0 twin t\n"
      "group 80:8000-80:8002 3 = - - - - twin t\n";
  bool ok = false;
  std::string err;
  resolve(im.img, windows + "root 00:8000 0\nroot 80:8000 0\n", &err, &ok);
  EXPECT_TRUE(ok) << err;
  resolve(im.img, windows + "root 00:8000 0\nentry 80:8000 0\nentry 80:8001 0\nentry 80:8002 1\n", &err, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("the twins t do not have the same entries"), std::string::npos) << err;
}

// ---- states, addresses, count and ends

// $8000 SEP #$20; NOP; REP #$20; NOP; RTS and $8400 NOP; RTS: with an extra
// entry at $8002 in state 0 the set is $8000:0 $8002:0 $8002:1 $8003:1 $8005:0
// $8006:0 $8400:0 $8401:0 (eight entries at seven addresses).
std::vector<uint8_t> factsCode() {
  std::vector<uint8_t> code(0x402, 0xdb);
  const uint8_t head[] = {0xe2, 0x20, 0xea, 0xc2, 0x20, 0xea, 0x60};
  for (size_t i = 0; i < sizeof head; i++) code[i] = head[i];
  code[0x400] = 0xea;
  code[0x401] = 0x60;
  return code;
}

const char* kFactsRules = "run 00:8000 00:8006 0\nentry 00:8002 0\nrun 00:8400 00:8401 0\n";

TEST(RcGen, RangeFactsAreCheckedOnTheImage) {
  Image im(factsCode());
  const std::string windows =
      "chunk rc_chunk_0020 00:8000 slot 20 total 6 = 4 2 0 0 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21 total 2 = 2 0 0 0 complete\n";
  struct Case {
    const char* line;
    std::vector<const char*> diffs;  // empty: the image agrees
  } cases[] = {
      {"states 00:8002 01", {}},
      {"states 00:8000 0", {}},
      {"states 00:8002 0", {"list.txt:6: states $00:8002: expected 0, got 01"}},
      {"states 00:8001 1", {"list.txt:6: states $00:8001: expected 1, got none"}},
      {"addresses 00:8000-00:FFFF 7", {}},
      {"addresses 00:0000-FF:FFFF 7", {}},
      {"addresses 00:8000-00:83FF 6",
       {"list.txt:6: addresses $00:8000-$00:83ff: expected 6 addresses with entries, got 5"}},
      {"count 00:8000-00:8003 00:8400-00:8400 5 = 3 2 0 0", {}},
      {"count 00:8000-00:8005 00:8002-00:8401 8 = 6 2 0 0", {}},  // overlapping ranges count once
      {"count 00:8000-00:8003 00:8400-00:8400 5 = 4 1 - 0",
       {"list.txt:6: count $00:8000-$00:8003 $00:8400-$00:8400 state 0: expected 4 entries, got 3",
        "list.txt:6: count $00:8000-$00:8003 $00:8400-$00:8400 state 1: expected 1 entries, got 2"}},
      {"count 00:8000-00:8001 2 = - - - -", {"list.txt:6: count $00:8000-$00:8001: expected 2 entries in all, got 1"}},
      {"ends 00:8000-00:83FF 00:8000 00:8006", {}},
      {"ends 00:8001-00:8400 00:8002 -", {}},
      {"ends 00:8001-00:8400 00:8003 00:8006",
       {"list.txt:6: ends $00:8001-$00:8400: expected the first entry at $00:8003, got $00:8002",
        "list.txt:6: ends $00:8001-$00:8400: expected the last entry at $00:8006, got $00:8400"}},
      {"ends 00:8007-00:83FF 00:8010 -",
       {"list.txt:6: ends $00:8007-$00:83ff: expected the first entry at $00:8010, got no entry in "
        "the range"}},
      // a plp line names a PLP
      {"plp 00:8002 0", {"list.txt:6: plp $00:8002: the image holds $EA (NOP) there, not PLP"}},
  };
  for (const Case& c : cases) {
    // With the windows declared complete, and with no windows at all.
    for (const std::string& head : {windows, std::string("# no windows\n#\n")}) {
      RgList list;
      std::string err;
      ASSERT_TRUE(rg_parseList(head + kFactsRules + c.line + "\n", "list.txt", list, err)) << err;
      ASSERT_TRUE(rg_checkList(list, err)) << err;
      RgResult res;
      const bool ok = rg_resolve(im.img, list, res, err);
      EXPECT_EQ(res.entries.size(), 8u);
      EXPECT_EQ(ok, c.diffs.empty()) << c.line << "\n" << err;
      EXPECT_EQ(res.differences, (int)c.diffs.size()) << c.line << "\n" << err;
      for (const char* d : c.diffs) EXPECT_NE(err.find(d), std::string::npos) << d << "\n" << err;
    }
  }
}

TEST(RcGen, RangeFactsWaitForCompleteWindows) {
  Image im(factsCode());
  // $00:8400 is declared without its rules: lines that touch it are not
  // checked yet, and a states line there is refused.
  const std::string head =
      "chunk rc_chunk_0020 00:8000 slot 20 total 5 = 3 2 0 0 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21\n"
      "run 00:8000 00:8006 0\n";
  for (const char* line : {"count 00:8000-00:8400 99 = - - - -", "addresses 00:0000-FF:FFFF 99",
                           "ends 00:83FF-00:8400 00:8400 -", "count 00:8000-00:8001 00:8400-00:8401 9 = 9 0 0 0"}) {
    RgList list;
    std::string err;
    ASSERT_TRUE(rg_parseList(head + line + "\n", "list.txt", list, err)) << err;
    ASSERT_TRUE(rg_checkList(list, err)) << err;
    RgResult res;
    EXPECT_TRUE(rg_resolve(im.img, list, res, err)) << line << "\n" << err;
  }
  // The same kind of line on the complete window alone is checked.
  RgList list;
  std::string err;
  ASSERT_TRUE(rg_parseList(head + "count 00:8000-00:83FF 99 = - - - -\n", "list.txt", list, err));
  RgResult res;
  EXPECT_FALSE(rg_resolve(im.img, list, res, err));
  EXPECT_EQ(res.differences, 1) << err;
  // A states line needs its address in a complete chunk.
  RgList refused;
  ASSERT_TRUE(rg_parseList(head + "states 00:8400 0\n", "list.txt", refused, err));
  EXPECT_FALSE(rg_checkList(refused, err));
  EXPECT_EQ(err, "list.txt:4: states: $00:8400 lies in no complete chunk (its rules are not written yet)");
  // Two states lines for one address are refused when read.
  RgList twice;
  EXPECT_FALSE(rg_parseList("states 00:8000 0\nstates 00:8000 0\n", "list.txt", twice, err));
  EXPECT_EQ(err.rfind("list.txt:2: the states of this address are given at list.txt:1", 0), 0u) << err;
}

// ---- the command line: refusals, differences, strict mode

namespace fs = std::filesystem;

// A folder of its own for one test, removed afterwards.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* name)
      : dir(fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream f(dir / name, std::ios::binary);
    f << text;
    return (dir / name).string();
  }
  std::string put(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream f(dir / name, std::ios::binary);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return (dir / name).string();
  }
};

struct Ran {
  int code;
  std::string out, err;
};

Ran runRecomp(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"recomp"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Ran r;
  r.code = rg_command((int)argv.size(), argv.data());
  fflush(stdout);
  fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(RcGen, CommandLineRefusesListsThatCannotStand) {
  Scratch sc("rc_gen_refuse");
  const std::string rom = sc.put("image.sfc", buildRom(RomLayout{}, std::vector<uint8_t>(0x800, 0xea)));
  const std::string head =
      "chunk rc_chunk_0020 00:8000 slot 20 total 4 = 4 0 0 0 complete\n"
      "chunk rc_chunk_0021 00:8400 slot 21\n";
  struct Case {
    const char* lines;
    const char* want;  // in the error output
  } cases[] = {
      {"run 00:83fe 00:8401 0",
       "list.txt:3: run $00:83fe-$8401: $00:8400 lies in rc_chunk_0021, which is not complete"},
      {"entry 00:8400 0", "list.txt:3: entry $00:8400 0: $00:8400 lies in rc_chunk_0021, which is not complete"},
      {"span 00:8400 00:8401 01", "list.txt:3: span $00:8400-$8401: $00:8400 lies in rc_chunk_0021"},
      {"root 00:8400 0", "list.txt:3: root $00:8400 0: $00:8400 lies in rc_chunk_0021"},
      {"entry 00:8800 0", "list.txt:3: entry $00:8800 0: $00:8800 lies in no declared window"},
      {"run 00:8000 00:8001 0\nroot 00:8000 0 in 00:8000-00:8801",
       "list.txt:4: root $00:8000 0 bound: $00:8800 lies in no declared window"},
      {"root 00:8000 0 in 00:8002-00:8010", "list.txt:3: root $00:8000 0: the root starts outside its own bounds"},
      {"008000 0", "list.txt:3: a coverage-file line in lists that declare chunks"},
      {"exclude 00:8000 00:8001 0\nentry 00:8001 0", "list.txt:4: entry $00:8001 0: excluded by list.txt:3"},
      {"exclude 00:8800 00:8801", "list.txt:3: exclude $00:8800-$8801: $00:8800 lies in no declared window"},
      {"plp 00:8800 0", "list.txt:3: plp $00:8800: $00:8800 lies in no declared window"},
      {"group 00:8000-00:8001 2 = 2 0 0 0 twin t", "list.txt:3: twin t is on 1 group:"},
      {"group 00:8000-00:8001 2 = 2 0 0 0 twin t\ngroup 00:8002-00:8003 2 = 2 0 0 0 twin t\n"
       "group 00:8004-00:8005 2 = 2 0 0 0 twin t",
       "list.txt:5: twin t is on 3 groups:"},
      {"group 00:8000-00:8003 4 = 4 0 0 0\ngroup 00:8003-00:8005 3 = 3 0 0 0",
       "list.txt:4: the group overlaps the group at list.txt:3"},
      {"group 00:8000-00:8001 2 = 2 0 0 0 routine r\nroutine r 2 = 2 0 0 0", "list.txt:4: routine r needs its groups"},
      {"group 00:8000-00:8001 2 = 2 0 0 0 routine r", "list.txt:3: routine r has no routine line"},
      {"states 00:8400 0", "list.txt:3: states: $00:8400 lies in no complete chunk"},
      {"name 00:8800 here", "list.txt:3: name $00:8800: $00:8800 lies in no declared window"},
      // a complete chunk is one whose counts are checked: it gives them
      {"chunk rc_chunk_0022 00:8800 slot 22 complete",
       "list.txt:3: rc_chunk_0022 is complete but gives no counts (total N = N0 N1 N2 N3)"},
      // groups are stretches of their chunk: together they hold no more than it
      {"group 00:8400-00:8401 2 = 2 0 0 0",
       "list.txt:3: group $00:8400-$8401: rc_chunk_0021 gives no counts for its groups to lie within"},
      {"group 00:8000-00:8001 3 = 3 0 0 0\ngroup 00:8002-00:8003 2 = 2 0 0 0",
       "list.txt:1: rc_chunk_0020: its groups hold 5 entries, more than its 4"},
      {"group 00:8000-00:8001 2 = 1 1 0 0",
       "list.txt:1: rc_chunk_0020 state 1: its groups hold 1 entries, more than its 0"},
      // refused as they are read
      {"name 00:8000 a\nname 00:8000 b", "list.txt:4: this address is already named a at list.txt:3"},
      {"plp 00:8000 0\nplp 00:8000 none", "list.txt:4: the PLP at this address is already given at list.txt:3"},
      {"exclude 00:8000 80:8000", "list.txt:3: an exclusion ends in the bank it starts in"},
      {"group 00:8000-00:8001 2 = 1 0 0 0", "list.txt:3: the counts per state do not add up to the count"},
      {"ends 00:8000-00:83FF - -", "list.txt:3: an ends line states FIRST, LAST or both"},
      {"entry 00:800 0", "list.txt:3: expected: entry BB:AAAA STATE"},
      {"run 0:8000 00:8003 0", "list.txt:3: bad start address"},
  };
  for (const Case& c : cases) {
    const std::string out = (sc.dir / "out").string();
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string list = sc.put("list.txt", head + c.lines + "\n");
    const Ran r = runRecomp({"--rom", rom, "--list", list, "--out", out, "--banks", "00"});
    EXPECT_EQ(r.code, 1) << c.lines;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
    EXPECT_FALSE(fs::exists(fs::path(out) / "table.cpp")) << c.lines;
  }
  // The same head with rules in the complete chunk only is accepted.
  const std::string out = (sc.dir / "out").string();
  const Ran ok = runRecomp(
      {"--rom", rom, "--list", sc.put("list.txt", head + "run 00:8000 00:8003 0\n"), "--out", out, "--banks", "00"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("recomp: 4 entries in 2 chunks"), std::string::npos) << ok.out;
}

TEST(RcGen, CountThatDiffersWarnsByDefaultAndStopsWhenStrict) {
  Scratch sc("rc_gen_strict");
  const std::vector<uint8_t> image = buildRom(RomLayout{}, std::vector<uint8_t>(16, 0xea));
  const std::string rom = sc.put("image.sfc", image);
  // Four NOPs where the chunk line says nine entries.
  const std::string list = sc.put("list.txt",
                                  "chunk rc_chunk_0020 00:8000 slot 20 total 9 = 9 0 0 0 complete\n"
                                  "run 00:8000 00:8003 0\n");
  const char* diff = "list.txt: chunk rc_chunk_0020 ($00:8000, line 1) state 0: expected 9 entries, got 4";
  {
    const std::string out = (sc.dir / "default").string();
    fs::create_directories(out);
    const std::vector<std::string> args{
        "--rom", rom, "--list", list, "--out", out, "--banks", "00", "--written-note", "the build compiles them next"};
    const Ran r = runRecomp(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Each difference is in the file the summary line names, not in the
    // output (an image far from the lists' gives thousands).
    const fs::path listed = fs::path(out) / "entry_differences.txt";
    EXPECT_NE(slurp(listed).find(diff), std::string::npos) << slurp(listed);
    EXPECT_EQ(r.out.find(diff), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("recomp: 2 counts of the entry lists differ on this image (each with its file and line in " +
                         listed.string() + "); the code is generated as the rules give it"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; 2 files written anew\nthe build compiles them next\n"), std::string::npos) << r.out;
    // Run again, nothing is written anew, and the note that says what
    // follows a new file is left out.
    const Ran again = runRecomp(args);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("; 0 files written anew\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("the build compiles"), std::string::npos) << again.out;
    EXPECT_NE(slurp(listed).find(diff), std::string::npos);
    // Every entry the rules give is generated.
    EXPECT_NE(slurp(fs::path(out) / "table.cpp").find("const int rc_insn_count = 4;"), std::string::npos);
    EXPECT_NE(slurp(fs::path(out) / "bank_00.cpp").find("L_8003_0:"), std::string::npos);
  }
  {
    const std::string out = (sc.dir / "strict").string();
    fs::create_directories(out);
    // A differences file of an earlier run does not outlive it.
    std::ofstream(fs::path(out) / "entry_differences.txt") << "old\n";
    const Ran r = runRecomp({"--rom", rom, "--list", list, "--out", out, "--banks", "00", "--strict"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(diff), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::path(out) / "table.cpp"));
    EXPECT_FALSE(fs::exists(fs::path(out) / "entry_differences.txt"));
  }
  {
    // An image that is not the one the lists describe stops the build in
    // either mode.
    const std::string out = (sc.dir / "fingerprint").string();
    fs::create_directories(out);
    const std::string fp = sc.put("fp.txt", "00:8000 EA EA 60\n");
    const Ran r = runRecomp({"--rom", rom, "--fingerprint", fp, "--list", list, "--out", out, "--banks", "00"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the image is not the game's: $00:8002 holds $EA where fp.txt:1 expects $60"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(fs::path(out) / "table.cpp"));
  }
}

// A command line with a word that does not say what it should is refused
// with the usage, before anything is read or written.
TEST(RcGen, CommandLineRefusesWordsItCannotRead) {
  Scratch sc("rc_gen_usage");
  const std::string out = (sc.dir / "out").string();
  fs::create_directories(out);
  struct Case {
    std::vector<std::string> args;
    const char* says;  // "" for the usage alone
  } cases[] = {
      {{"--out", out, "--banks", "00,8O"}, "recomp: --banks takes banks of two hex digits, separated by commas\n"},
      {{"--out", out, "--banks", "0"}, "recomp: --banks takes banks of two hex digits, separated by commas\n"},
      {{"--out", out, "--banks", "00,,80"}, "recomp: --banks takes banks of two hex digits, separated by commas\n"},
      {{"--out", out, "--parts", "2x"}, "recomp: --parts takes a number of files from 1 to 64\n"},
      {{"--out", out, "--parts", "65"}, "recomp: --parts takes a number of files from 1 to 64\n"},
      {{"--out", out, "--parts", "0"}, "recomp: --parts takes a number of files from 1 to 64\n"},
      {{"--out", out, "--frobnicate"}, ""},
      {{"--out"}, ""},
  };
  for (const Case& c : cases) {
    const Ran r = runRecomp(c.args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: recomp --out DIR"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::path(out) / "table.cpp"));
  }
  // The same words, written right, are taken.
  const Ran ok = runRecomp({"--out", out, "--banks", "00,8a", "--parts", "2"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(fs::path(out) / "bank_8a_1.cpp"));
}

// A generated file that cannot be written whole is a failure, not a file
// left short: the build would compile what is there.
TEST(RcGen, AWriteThatFailsIsReported) {
  std::string err;
  Scratch sc("rc_gen_write");
  const std::string path = (sc.dir / "kept.cpp").string();
  ASSERT_TRUE(rg_writeIfChanged(path, "int a;\n", err)) << err;
  const auto old = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, old);
  ASSERT_TRUE(rg_writeIfChanged(path, "int a;\n", err)) << err;
  EXPECT_EQ(fs::last_write_time(path), old) << "an unchanged file is left alone";
  ASSERT_TRUE(rg_writeIfChanged(path, "int a;\nint b;\n", err)) << err;
  ASSERT_TRUE(rg_writeIfChanged(path, "int a;\n", err)) << err;  // a longer file is rewritten
  std::string back;
  ASSERT_TRUE(rg_readText(path, back));
  EXPECT_EQ(back, "int a;\n");
  EXPECT_FALSE(rg_writeIfChanged((sc.dir / "no" / "such.cpp").string(), "x", err));
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
#ifdef __linux__
  // The device that is always full: opening works, the data never lands.
  err.clear();
  EXPECT_FALSE(rg_writeIfChanged("/dev/full", std::string(100000, 'x'), err));
  EXPECT_EQ(err, "cannot write /dev/full");
#endif
}

TEST(RcGen, CommandLineRefusesAnImageLongerThanAnyMapping) {
  Scratch sc("rc_gen_big");
  // A 1 GiB file that holds no data (sparse where the file system allows):
  // refused by its size, before anything is read.
  const fs::path big = sc.dir / "big.sfc";
  { std::ofstream(big, std::ios::binary).put('\0'); }
  fs::resize_file(big, (uintmax_t)1 << 30);
  const Ran r = runRecomp({"--rom", big.string(), "--out", (sc.dir).string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "recomp: big.sfc has 1073741824 bytes, longer than any ROM image (at most 8389120 bytes)\n");
}

// An entry list or fingerprint that is no plain file is refused with the
// reason, at once: a pipe is never waited on.
TEST(RcGen, CommandLineReadsOnlyPlainFiles) {
  Scratch sc("rc_gen_plain");
  const std::string rom = sc.put("image.sfc", buildRom(RomLayout{}, std::vector<uint8_t>(16, 0xea)));
  const std::string list = sc.put("list.txt", "run 00:8000 00:8003 0\n");
  fs::create_directories(sc.dir / "folder");
  const std::string folder = (sc.dir / "folder").string();
  const std::string missing = (sc.dir / "missing.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"--list", folder}, "recomp: cannot read the entry list folder (a folder, not a file)\n"},
      {{"--list", missing}, "recomp: cannot read the entry list missing.txt (" + std::string(strerror(ENOENT)) + ")\n"},
      {{"--fingerprint", folder, "--list", list},
       "recomp: cannot read the fingerprint folder (a folder, not a file)\n"},
  };
#ifndef _WIN32
  const std::string pipe = (sc.dir / "pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  cases.push_back({{"--list", pipe}, "recomp: cannot read the entry list pipe (a pipe or a device, not a file)\n"});
  cases.push_back({{"--fingerprint", pipe, "--list", list},
                   "recomp: cannot read the fingerprint pipe (a pipe or a device, not a file)\n"});
#endif
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rom", rom};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--out", (sc.dir / "out").string(), "--banks", "00"});
    const Ran r = runRecomp(args);
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_EQ(r.err, c.says);
  }
}

// A run meets an exclusion at an instruction start: the excluded bytes are not
// decoded, the run goes on after them in the state it had. An instruction
// whose operand bytes lie in an exclusion is an ordinary entry.
TEST(RcGen, RunsDoNotDecodeExcludedBytes) {
  // $8000 SEP #$20; $8002-$8003 data ($22 $00: JSL if decoded); $8004 LDA #$12
  // (8-bit); $8006 NOP; $8007 LDA #$3456 (state 0 in the last case); $800A NOP
  Image im({0xe2, 0x20, 0x22, 0x00, 0xa9, 0x12, 0xea, 0xa9, 0x56, 0x34, 0xea});
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {
      {"run 00:8000 00:8006 0\nexclude 00:8002 00:8003\n", "008000:0 008004:1 008006:1 "},
      // two exclusions one after the other
      {"run 00:8000 00:8006 0\nexclude 00:8002\nexclude 00:8003 00:8003 1\n", "008000:0 008004:1 008006:1 "},
      // an exclusion of other states does not stop the decoding
      {"run 00:8000 00:8006 0\nexclude 00:8002 00:8003 0\n", "008000:0 008002:1 008006:1 "},
      // the operand of LDA #$3456 is excluded, the instruction is an entry
      {"run 00:8007 00:800a 0\nexclude 00:8008 00:8009\n", "008007:0 00800a:0 "},
      // an exclusion that reaches past the end of the run ends it
      {"run 00:8000 00:8004 0\nexclude 00:8002 00:8005\n", "008000:0 "},
  };
  for (const auto& c : cases) EXPECT_EQ(entriesText(resolve(im.img, c.list)), c.want) << c.list;
}

// ---- the fingerprint

TEST(RcGen, FingerprintNamesTheFirstDifferingAddress) {
  Image im({0x18, 0xfb, 0x78, 0xc2, 0x20});
  std::vector<RgFpRecord> fp;
  std::string err;
  ASSERT_TRUE(rg_parseFingerprint("# vectors and head\n80:8003 C2 20\n00:8000 18 FB 78\n", "fp.txt", fp, err)) << err;
  EXPECT_TRUE(rg_checkFingerprint(im.img, fp, "fp.txt", err)) << err;
  fp.clear();
  ASSERT_TRUE(rg_parseFingerprint("80:8003 C2 30\n00:8000 18 FB 58 C2\n", "fp.txt", fp, err));
  EXPECT_FALSE(rg_checkFingerprint(im.img, fp, "fp.txt", err));
  EXPECT_EQ(err, "the image is not the game's: $00:8002 holds $78 where fp.txt:2 expects $58");
  // Only ROM that every check of the image (the program's among them) reads
  // at the same place can be listed: $8000-$FFFF of a bank other than the
  // work RAM's; a byte listed twice (also through a mirror: bank $80 shows
  // bank $00, $C0 shows $40) has one value.
  struct Bad {
    const char* text;
    const char* says;
  } bad[] = {
      {"7E:8000 00\n", "fp.txt:1: $7E:8000 is not ROM: a fingerprint names $8000-$FFFF of a bank other than"},
      {"7F:FFFF 00\n", "fp.txt:1: $7F:FFFF is not ROM: a fingerprint names $8000-$FFFF of a bank other than"},
      {"80:7FFE 00 00 00\n", "fp.txt:1: $80:7FFE is not ROM: a fingerprint names $8000-$FFFF of a bank other than"},
      {"C0:0000 00\n", "fp.txt:1: $C0:0000 is not ROM: a fingerprint names $8000-$FFFF of a bank other than"},
      {"00:8000 01\n# mirror\n80:8000 02\n", "fp.txt:3: $80:8000 is given as $01 at fp.txt:1"},
      {"40:8000 01\nC0:8000 02\n", "fp.txt:2: $C0:8000 is given as $01 at fp.txt:1"},
      {"00:9000 01 02\n00:9001 03\n", "fp.txt:2: $00:9001 is given as $02 at fp.txt:1"},
      {"80:8000\n", "fp.txt:1: expected BB:AAAA BYTES"},
      {"80:8000 1\n", "fp.txt:1: a byte is two hex digits"},
      {"80:FFFF 00 00\n", "fp.txt:1: the bytes run past the end of the bank"},
      {"x 00\n", "fp.txt:1: expected BB:AAAA BYTES"},
      {"# only\n", "fp.txt: no bytes"},
  };
  for (const Bad& b : bad) {
    fp.clear();
    EXPECT_FALSE(rg_parseFingerprint(b.text, "fp.txt", fp, err)) << b.text;
    EXPECT_EQ(err.rfind(b.says, 0), 0u) << b.says << "\n" << err;
  }
  // The same byte twice with the same value is the same fact; the upper banks
  // are ROM as well.
  fp.clear();
  EXPECT_TRUE(rg_parseFingerprint("00:9000 01 02\n80:9001 02\n40:8000 01\nFF:FFFF 01\n", "fp.txt", fp, err)) << err;
}

}  // namespace
