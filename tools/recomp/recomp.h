// The code generator: reads a ROM image through the machine's own loading
// and cartridge mapping and an entry list, resolves the instruction entries
// and writes the generated chunk files (gen/bank_XX.cpp, gen/table.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct Snes;

// 24-bit address (bank << 16 | address) and M/X state (xf * 2 + mf).
struct RgEntry {
  uint32_t adr;
  int state;
  bool operator<(const RgEntry& o) const { return adr != o.adr ? adr < o.adr : state < o.state; }
  bool operator==(const RgEntry& o) const { return adr == o.adr && state == o.state; }
};

// One decoded instruction.
struct RgInsn {
  uint8_t op;
  int length;  // bytes, by the state for the immediates
  uint32_t operand;  // operand value as it stands in the ROM (little endian)
  uint8_t bytes[4];
};

// Source of the image: the ROM bytes as the CPU sees them through the
// cartridge mapping.
struct RgImage {
  Snes* snes = nullptr;
};

bool rg_loadImage(RgImage& img, const std::vector<uint8_t>& data, std::string& err);
void rg_freeImage(RgImage& img);
// True when the machine's mapping shows a ROM byte at this address.
bool rg_isRom(const RgImage& img, uint32_t adr);
uint8_t rg_byte(const RgImage& img, uint32_t adr);

// Instruction length of an opcode in a state.
int rg_length(uint8_t op, int state);
const char* rg_mnemonic(uint8_t op);
RgInsn rg_decode(const RgImage& img, uint32_t adr, int state);

// A chunk window and its expected entry counts (-1: not checked). A `window`
// line declares one whose counts are checked; a `chunk` line names it and its
// slot, and its counts are checked when it is marked complete (its rules are
// written). Roots follow only into checked windows.
struct RgWindow {
  uint32_t start;  // bank << 16 | window * $400
  int counts[4];
  int total = -1;
  bool checked = true;
  std::string name;  // chunk lines: rc_chunk_XXXX
  std::string where;  // file:line
  int line;
};

struct RgRun {
  uint32_t start, end;
  int state;
  int expect;  // -1: not checked
  int expectStates[4];  // -1: not checked
  bool root;  // follow control flow instead of decoding a straight run
  std::vector<std::pair<uint32_t, uint32_t>> within;  // a root's bounds (empty: none)
  std::string where;
  int line;
};

struct RgSpan {
  uint32_t start, end;
  int stateMask;
  int line;
  std::string where;
};

struct RgExclude {
  uint32_t start, end;
  int stateMask;
  std::string where;
};

// An `entry` line or a coverage-file line.
struct RgEntryLine : RgEntry {
  std::string where;
  bool coverage = false;
};

// A stretch of one window's entries with its expected counts, optionally
// part of a routine that spans several stretches, or the twin of a stretch
// in the other bank that shows the same bytes.
struct RgGroup {
  uint32_t start, end;
  int total;
  int counts[4];
  std::string routine, twin;
  std::string where;
};

struct RgRoutine {
  std::string name;
  int total;
  int counts[4];
  std::string where;
};

// Facts about the entries of address ranges, each checked on the image. The
// ranges of `addresses`, `count` and `ends` may span banks; such a line is
// checked once every declared window its ranges touch is complete (always
// when the lists declare no windows).
struct RgStatesLine {  // states ADR DIGITS: exactly these states at ADR
  uint32_t adr;
  int mask;
  std::string where;  // file:line
};

struct RgAddressesLine {  // addresses START-END N: distinct addresses with entries
  uint32_t start, end;
  int n;
  std::string where;
};

struct RgCountLine {  // count RANGE... N = N0 N1 N2 N3: entries in the union
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  int total;
  int counts[4];  // -1: not stated
  std::string where;
};

struct RgEndsLine {  // ends START-END FIRST LAST: lowest and highest entry address
  uint32_t start, end;
  int32_t first, last;  // -1: not stated
  std::string where;
};

// The PLP continuation that a `plp ADR none` line gives: the generated code
// always returns to the dispatcher after it.
constexpr int rg_plpReturns = -1;

struct RgList {
  std::vector<RgEntryLine> entries;  // explicit entries and coverage lines
  std::vector<RgRun> runs;  // runs and roots
  std::vector<RgSpan> spans;  // every byte offset of a range
  std::vector<RgExclude> excludes;
  std::map<uint32_t, int> plp;  // expected state after the PLP at an address (or rg_plpReturns)
  std::map<uint32_t, std::string> plpWhere;
  std::vector<RgWindow> windows;
  std::vector<RgGroup> groups;
  std::vector<RgRoutine> routines;
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, std::string> nameWhere;
  std::vector<RgStatesLine> states;
  std::vector<RgAddressesLine> addresses;
  std::vector<RgCountLine> counts;
  std::vector<RgEndsLine> ends;
  int total = -1;  // expected number of entries in all
  std::string totalWhere;
};

// Parses one entry-list text into `list` (appending); false with a message
// naming the file and line on a syntax error.
bool rg_parseList(const std::string& text, const std::string& file, RgList& list, std::string& err);

// Checks the lines of all lists against each other, without the image: false
// with a message naming the file and line of the first line that cannot stand
// (a `states` line outside the complete chunks, ...).
bool rg_checkList(const RgList& list, std::string& err);

struct RgResult {
  std::set<RgEntry> entries;
  int droppedNonRom = 0;
  int excluded = 0;
  int differences = 0;  // counts (and states, ends) the image does not reproduce
  int listErrors = 0;  // entries the lists put where they cannot be
};

// Resolves the list into the final set of entries and checks every count the
// list gives; false when anything differs, and `err` then says which window,
// state, run or line differs, one line each. The entries are complete either
// way: a count that differs changes nothing of the set the rules give.
bool rg_resolve(const RgImage& img, const RgList& list, RgResult& res, std::string& err);

// "013" for a mask of states ("none" for 0).
std::string rg_statesText(int mask);

struct RgOutput {
  std::string dir;
  std::vector<int> banks;  // banks that get a file of their own
  int parts = 1;  // files per listed bank
  std::string otherFile;  // file for the chunks of unlisted banks ("" = error)
};

// Writes the bank files and table.cpp; a null image writes a table with every
// bank null and no bank files' chunks. With an image, every declared window
// gets its chunk, one without entries a chunk that returns false for every key.
// `filesWritten`, when given, is set to the number of files written anew
// (the others held the same text already and were left alone).
bool rg_emit(const RgImage* img, const RgList& list, const RgResult& res, const RgOutput& out, std::string& err,
             long* linesWritten = nullptr, int* filesWritten = nullptr);

// The ROM fingerprint: bytes the game's image holds at known CPU addresses.
struct RgFpRecord {
  uint32_t adr;
  std::vector<uint8_t> bytes;
  int line;
};

bool rg_parseFingerprint(const std::string& text, const std::string& file, std::vector<RgFpRecord>& out,
                         std::string& err);
// Compares the image (through the cartridge mapping) with the fingerprint;
// false with a message naming the first differing address.
bool rg_checkFingerprint(const RgImage& img, const std::vector<RgFpRecord>& fp, const std::string& file,
                         std::string& err);

// The C++ text of one chunk (all entries of `entries` in one window).
std::string rg_emitChunk(const RgImage& img, const RgList& list, uint32_t window, const std::vector<RgEntry>& entries);

// Whole-file text reading; writing that leaves a file with the same text
// alone (so the build does not recompile it); the last part of a path, for
// messages that name files without the folders above them.
bool rg_readText(const std::string& path, std::string& out, std::string* why = nullptr);  // why: when false
// `written`, when given, counts the files written anew.
bool rg_writeIfChanged(const std::string& path, const std::string& text, std::string& err, int* written = nullptr);
std::string rg_baseName(const std::string& path);

// The command line of `recomp` (README.md): 0 on success, 1 when the image,
// a list or the output stops it, 2 on a usage error.
int rg_command(int argc, const char* const* argv);
