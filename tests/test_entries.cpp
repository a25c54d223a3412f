// Checks of the entry lists (gen/entries/*.txt) and the ROM fingerprint
// (gen/rom_fingerprint.txt) that need no ROM image: the chunk table, the entry
// counts and how they add up, where the rules lie, the names, the reset and
// interrupt entries. With the game's image configured (TBQ_ROM at configure
// time, or the environment variable TBQ_ROM), the fingerprint is compared with
// the image and the generator expands the lists on it and checks every count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recomp.h"
#include "snes.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ reading

struct Line {
  // One input line cut into tokens. readLines keeps a line only when it has at least one token, so
  // the parsers can take t[0] without a check.
  std::string file;
  int no = 0;
  std::vector<std::string> t;  // tokens
  bool ext = false;            // a "#@" line
  // File and line number, as in "game.txt:12". Parse errors carry it, and so do most of the
  // records built from a line, so that a failed check points to the list line behind it.
  std::string where() const { return file + ":" + std::to_string(no); }
};

// Splits at any white space, so runs of blanks, tabs and the carriage return of a CRLF line end
// give no tokens of their own.
std::vector<std::string> splitTokens(const std::string& s) {
  std::vector<std::string> t;
  std::istringstream in(s);
  std::string w;
  while (in >> w) t.push_back(w);
  return t;
}

// Goes from this source file's own path up past its folder: /x/tests/test_entries.cpp gives /x.
// The lists are therefore found from any working directory, as long as __FILE__ still names an
// existing path when the test runs.
fs::path sourceRoot() { return fs::path(__FILE__).parent_path().parent_path(); }

// Sorts lines into two kinds. A line whose first visible characters are "#@" holds extra data for
// these tests, anything else is a generator line with "#" starting a comment. A file that cannot
// be opened gives no lines and no error, so callers have to notice an empty result themselves.
std::vector<Line> readLines(const fs::path& p) {
  std::vector<Line> out;
  std::ifstream f(p);
  std::string s;
  int no = 0;
  while (std::getline(f, s)) {
    no++;
    Line l;
    l.file = p.filename().string();
    l.no = no;
    size_t i = s.find_first_not_of(" \t\r");
    // The mark counts only at the start of the line. A "#@" after other words is cut off as an
    // ordinary comment by the branch below.
    if (i != std::string::npos && s.compare(i, 2, "#@") == 0) {
      l.ext = true;
      // The rest is taken whole: "#" does not start a comment on a "#@" line, and words after one
      // would be read as tokens.
      l.t = splitTokens(s.substr(i + 2));
    } else {
      size_t h = s.find('#');
      l.t = splitTokens(h == std::string::npos ? s : s.substr(0, h));
    }
    // Blank and comment-only lines are dropped here, but `no` has counted them already, so the
    // numbers in messages match the file.
    if (!l.t.empty()) out.push_back(l);
  }
  return out;
}

// Reads plain hex digits with no prefix. Eight digits is the most that fits 32 bits, so the length
// limit stands in for an overflow check. On a bad digit `v` is left partly built, so it may be
// used only after true.
bool parseHex(std::string s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    if (!isxdigit((unsigned char)c)) return false;
    v = v * 16 + (uint32_t)(isdigit((unsigned char)c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return true;
}

// "80:8000", "$80:8000", "$80:$8000" or "808000".
bool parseAdr(std::string s, uint32_t& adr) {
  if (!s.empty() && s[0] == '$') s = s.substr(1);
  size_t c = s.find(':');
  // Without a colon exactly six digits are asked for. This keeps short words such as a state "3"
  // or a state list "0123" from passing as an address, which the optional end address of an
  // exclude line depends on.
  if (c == std::string::npos) return s.size() == 6 && parseHex(s, adr);
  std::string b = s.substr(0, c), a = s.substr(c + 1);
  if (!a.empty() && a[0] == '$') a = a.substr(1);
  uint32_t bv, av;
  if (b.size() > 2 || a.size() > 4 || !parseHex(b, bv) || !parseHex(a, av)) return false;
  // Bank in bits 16 to 23, offset below: "80:8000" gives 0x808000. Every address in these tests
  // has this form, so comparing two of them orders by bank first and then by offset.
  adr = bv << 16 | av;
  return true;
}

// Decimal digits only, no sign. With at most eight digits the largest value is 99999999, which
// fits an int, so the loop cannot overflow. A negative value can't come from a list, which leaves
// -1 free to mean unknown.
bool parseInt(const std::string& s, int& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    if (!isdigit((unsigned char)c)) return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool parseState(const std::string& s, int& st) {
  if (s.size() != 1 || s[0] < '0' || s[0] > '3') return false;
  st = s[0] - '0';
  return true;
}

// Turns state digits into a bit mask, bit s for state s: "013" gives 1 + 2 + 8 = 11, and "all"
// gives 15. Repeated digits do no harm. An empty string gives mask 0 and is refused.
bool parseStates(const std::string& s, int& mask) {
  if (s == "all") return mask = 15, true;
  mask = 0;
  for (char c : s) {
    if (c < '0' || c > '3') return false;
    mask |= 1 << (c - '0');
  }
  return mask != 0;
}

// "N0 N1 N2 N3" with '-' for unknown (-1).
bool parseCounts(const std::vector<std::string>& t, size_t i, int c[4]) {
  // All four places must be there before any is read. Tokens after them are left for the caller to
  // judge.
  if (i + 4 > t.size()) return false;
  for (int s = 0; s < 4; s++) {
    if (t[i + s] == "-") c[s] = -1;
    else if (!parseInt(t[i + s], c[s])) return false;
  }
  return true;
}

// A letter or underscore first, then letters, digits and underscores: a name that can stand as a C
// identifier.
bool isIdent(const std::string& s) {
  if (s.empty() || isdigit((unsigned char)s[0])) return false;
  for (char c : s)
    if (!isalnum((unsigned char)c) && c != '_') return false;
  return true;
}

// The reverse of parseAdr for messages: 0x80FFEA becomes "$80:FFEA".
std::string hexAdr(uint32_t a) {
  char b[16];
  snprintf(b, sizeof b, "$%02X:%04X", a >> 16, a & 0xffff);
  return b;
}

// A total and its split over the four states, where -1 stands for a number not given. Code that
// sums these has to test for -1 first, or an unknown would quietly lower the sum by one.
struct Counts {
  int total = -1;
  int s[4] = {-1, -1, -1, -1};
};

// One declared window of $400 bytes, keyed in Lists::chunks by its start address. `complete` says
// that the groups describe all of its entries, which turns several "at most" checks below into
// "equal".
struct Chunk {
  std::string name, where;
  uint32_t window = 0;
  int slot = -1;
  Counts c;
  bool complete = false;
  int windowLines = 0;
  // Set from `complete`. Rules that give entries may start only in windows where this is true,
  // which RulesLieInDeclaredWindows checks.
  bool windowHasCounts = false;
  int windowCounts[4] = {-1, -1, -1, -1};
};

// A stretch of code inside one window with its entry counts; `end` is the last address in it, not
// the one after. `routine` ties together stretches of one routine that runs over several windows,
// `twin` pairs a stretch with its copy in the other of banks $00 and $80.
struct Group {
  uint32_t start = 0, end = 0;
  Counts c;
  std::string routine, twin, where;
};

// One line that adds, removes or qualifies entries. For kinds with a single address `end` equals
// `start`, so range checks work on every kind alike. `state` stays -1 for an exclude, which uses
// `mask` instead.
struct Rule {
  std::string kind, where;  // entry, root, run, exclude, plp
  uint32_t start = 0, end = 0;
  int state = -1;           // entry, root, run, plp
  int mask = 15;            // exclude
  Counts count;             // root, run: "= N : N0 N1 N2 N3"
  std::vector<std::pair<uint32_t, uint32_t>> within;  // root: "in RANGE"
};

// All that the list files say, merged over the files. The parsers only collect and note syntax
// errors here; whether the numbers agree is left to the tests. Keyed members hold one value per
// key, while the vectors keep duplicates for a test to find.
struct Lists {
  std::vector<std::string> errors;  // syntax errors
  std::map<uint32_t, Chunk> chunks;  // by window address
  std::vector<Group> groups;
  std::map<std::string, std::pair<Counts, std::string>> routines;
  std::vector<Rule> rules;
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> names;  // adr, name, where
  std::map<int, std::pair<int, std::string>> bankTotals, twins;
  std::map<uint32_t, int> twinsIn;
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<Counts, std::string>>> rangeTotals;
  Counts total;
  Counts unaccounted;  // entries of the total that no chunk's counts hold
  int chunkCount = -1;
  std::vector<int> banks;
  std::vector<std::pair<uint32_t, int>> reset;
  std::vector<uint32_t> allStates;
  std::vector<std::string> files;
};

// Both ends belong to the range and must lie in one bank, so 80:8000-80:83FF is one whole window.
// The first "-" splits the text, which is unambiguous because an address has none.
bool parseRange(const std::string& s, uint32_t& a, uint32_t& b) {
  size_t d = s.find('-');
  return d != std::string::npos && parseAdr(s.substr(0, d), a) && parseAdr(s.substr(d + 1), b) &&
         (a >> 16) == (b >> 16) && a <= b;
}

// "N = N0 N1 N2 N3" at t[i].
bool parseTotalCounts(const std::vector<std::string>& t, size_t i, Counts& c) {
  // Takes six tokens: the total, "=", and four state counts. The total must be a number, while a
  // state may be "-". The sum isn't checked here, since an unknown state would leave it open.
  return i + 6 <= t.size() && parseInt(t[i], c.total) && t[i + 1] == "=" && parseCounts(t, i + 2, c.s);
}

// The count lines that the generator reads as well: chunk, group, routine.
void parseCountLine(const Line& l, Lists& L) {
  const auto& t = l.t;
  auto bad = [&](const std::string& what) { L.errors.push_back(l.where() + ": " + what); };
  const std::string& kw = t[0];
  uint32_t a = 0, b = 0;
  if (kw == "chunk") {
    // The low ten bits must be zero because windows start at multiples of $400. chunkOf masks
    // those same bits off to find a window, so a chunk stored under another address could never be
    // looked up.
    if (t.size() < 5 || !parseAdr(t[2], a) || (a & 0x3ff) || t[3] != "slot" || !parseHex(t[4], b))
      return bad("expected: chunk NAME BB:AAAA slot SS ...");
    // Indexing creates the record, and an empty name tells a fresh one from a repeat. A second
    // declaration is reported and leaves the first as it was.
    Chunk& ch = L.chunks[a];
    if (!ch.name.empty()) return bad("chunk declared twice");
    ch.name = t[1];
    ch.window = a;
    ch.slot = (int)b;
    ch.where = l.where();
    size_t i = 5;
    if (i < t.size() && t[i] == "total") {
      if (!parseTotalCounts(t, i + 1, ch.c)) return bad("expected: total N = N0 N1 N2 N3");
      // Steps over seven tokens: the word "total" and the six that parseTotalCounts read.
      i += 7;
    }
    if (i < t.size() && t[i] == "complete") ch.complete = true, i++;
    if (i != t.size()) bad("unexpected words after the chunk declaration");
    // The generator checks the counts of a complete chunk.
    ch.windowLines++;
    ch.windowHasCounts = ch.complete;
    // A plain copy of the declared counts, so it holds -1 wherever the declaration has "-" or no
    // counts at all.
    if (ch.complete) std::copy(ch.c.s, ch.c.s + 4, ch.windowCounts);
  } else if (kw == "group") {
    Group g;
    g.where = l.where();
    if (t.size() < 8 || !parseRange(t[1], g.start, g.end) || !parseTotalCounts(t, 2, g.c))
      return bad("expected: group BB:AAAA-BB:AAAA N = N0 N1 N2 N3");
    // What follows the counts comes in pairs of a word and a name, in either order. A word without
    // its name is an error, not ignored.
    for (size_t i = 8; i < t.size(); i += 2) {
      if (i + 1 >= t.size() || !isIdent(t[i + 1])) return bad("expected: routine NAME / twin TAG");
      if (t[i] == "routine") g.routine = t[i + 1];
      else if (t[i] == "twin") g.twin = t[i + 1];
      else return bad("unknown word " + t[i]);
    }
    L.groups.push_back(g);
  } else if (kw == "routine") {
    Counts c;
    if (t.size() != 8 || !isIdent(t[1]) || !parseTotalCounts(t, 2, c))
      return bad("expected: routine NAME N = N0 N1 N2 N3");
    // Routine totals are kept by name, and a later line with the same name replaces the earlier
    // one.
    L.routines[t[1]] = {c, l.where()};
  }
}

// Reads a line of the generator's own syntax a second time, independently of rg_parseList, so that
// GeneratorReadsTheLists can compare the two readings. Each branch adds its result to `L` only
// after the whole line was accepted, and a refused line leaves a message in L.errors, which
// ListsAreReadable turns into a failure.
void parseGenLine(const Line& l, Lists& L) {
  const auto& t = l.t;
  auto bad = [&](const std::string& what) { L.errors.push_back(l.where() + ": " + what); };
  uint32_t a = 0, b = 0;
  int st = 0, n = 0;
  const std::string& kw = t[0];
  // Tested before the keywords, because such a line starts with an address and has no keyword at
  // all.
  if (t.size() == 2 && parseAdr(kw, a)) {
    bad("coverage lines do not belong in these lists");
  } else if (kw == "root" || kw == "run") {
    Rule r;
    r.kind = kw;
    r.where = l.where();
    size_t i = 1;
    if (t.size() < 3 || !parseAdr(t[i++], r.start)) return bad("bad start address");
    // A root has no end address of its own. For a run the next statement overwrites this with the
    // one given.
    r.end = r.start;
    if (kw == "run" && (i >= t.size() || !parseAdr(t[i++], r.end))) return bad("bad end address");
    if ((r.end >> 16) != (r.start >> 16) || r.end < r.start)
      return bad("a run ends in its own bank, not before its start");
    if (i >= t.size() || !parseState(t[i++], r.state)) return bad("bad state");
    // The count is optional and so is its split by state. "= 12 : 3 3 3 3" moves i by 2 and then
    // by 5, leaving it on whatever comes next; "= 12" alone leaves the four states unknown.
    if (i < t.size() && t[i] == "=") {
      if (i + 1 >= t.size() || !parseInt(t[i + 1], r.count.total)) return bad("expected '= COUNT' after the state");
      i += 2;
      if (i < t.size() && t[i] == ":") {
        if (!parseCounts(t, i + 1, r.count.s)) return bad("expected ': N0 N1 N2 N3'");
        i += 5;
      }
    }
    // Only roots take bounds, and they may have several. On a run line "in" is left unread, and
    // the check for unexpected words reports it.
    while (kw == "root" && i + 1 < t.size() && t[i] == "in") {
      uint32_t lo, hi;
      if (!parseRange(t[i + 1], lo, hi)) return bad("expected 'in BB:AAAA-BB:AAAA'");
      r.within.push_back({lo, hi});
      i += 2;
    }
    if (i != t.size()) return bad("unexpected words after the rule");
    L.rules.push_back(r);
  } else if (kw == "chunk" || kw == "group" || kw == "routine") {
    parseCountLine(l, L);
  } else if (kw == "plp" && t.size() == 3 && t[2] == "none") {
    // This form is checked for syntax and makes no rule. Its effect is looked at through the
    // generator's own list, in GeneratorReadsTheLists.
    if (!parseAdr(t[1], a)) return bad("expected: plp BB:AAAA none");
  } else if (kw == "entry" || kw == "plp") {
    Rule r;
    r.kind = kw;
    r.where = l.where();
    if (t.size() != 3 || !parseAdr(t[1], r.start) || !parseState(t[2], r.state))
      return bad("expected: " + kw + " BB:AAAA STATE");
    r.end = r.start;
    L.rules.push_back(r);
  } else if (kw == "exclude") {
    Rule r;
    r.kind = kw;
    r.where = l.where();
    size_t i = 1;
    if (t.size() < 2 || !parseAdr(t[i++], r.start)) return bad("bad address");
    r.end = r.start;
    // The second address is optional. If this token isn't an address, i stays where it is and the
    // same token is read as states on the next line. With neither, the exclusion covers one
    // address in all four states, from the default mask of 15.
    if (i < t.size() && parseAdr(t[i], b)) r.end = b, i++;
    if (i < t.size() && !parseStates(t[i++], r.mask)) return bad("bad states");
    if (i != t.size() || r.end < r.start || (r.end >> 16) != (r.start >> 16))
      return bad("expected: exclude BB:AAAA [BB:AAAA] [STATES]");
    L.rules.push_back(r);
  } else if (kw == "name") {
    if (t.size() != 3 || !parseAdr(t[1], a) || !isIdent(t[2])) return bad("expected: name BB:AAAA NAME");
    L.names.push_back({a, {t[2], l.where()}});
  } else if (kw == "total") {
    // Checked for form only. The total that the tests compare with comes from the "#@ total" line.
    if (t.size() != 2 || !parseInt(t[1], n)) return bad("expected: total COUNT");
  } else if (kw == "states" || kw == "addresses" || kw == "count" || kw == "ends") {
    // Read as the generator reads them.
    std::string text;
    // Puts the tokens together again, without any comment, so the generator's own parser can judge
    // the line. The parsed list is thrown away: only the verdict counts here, and
    // StatesCountsAndEndsAgreeWithTheChunks reads the contents from the files.
    for (const std::string& w : t) text += w + " ";
    RgList one;
    std::string err;
    if (!rg_parseList(text, l.where(), one, err)) return bad(err);
  } else {
    bad("unknown line");
  }
  (void)st;
}

// Reads the figures that only these tests use. Being comments by their leading "#", they can stand
// in the same files as the rules they describe. They give totals to hold the chunk and group
// counts against.
void parseExtLine(const Line& l, Lists& L) {
  const auto& t = l.t;
  auto bad = [&](const std::string& what) { L.errors.push_back(l.where() + ": " + what); };
  const std::string& kw = t[0];
  uint32_t a = 0, b = 0;
  int n = 0;
  if (kw == "banktotal" || kw == "twins") {
    // The bank is in hex and the count in decimal. Both keywords have the same shape and differ
    // only in the map that takes the result.
    if (t.size() != 3 || !parseHex(t[1], a) || a > 0xff || !parseInt(t[2], n))
      return bad("expected: " + kw + " BB N");
    (kw == "banktotal" ? L.bankTotals : L.twins)[(int)a] = {n, l.where()};
  } else if (kw == "rangetotal") {
    Counts c;
    if (t.size() != 8 || !parseRange(t[1], a, b) || !parseTotalCounts(t, 2, c))
      return bad("expected: rangetotal BB:AAAA-BB:AAAA N = N0 N1 N2 N3");
    L.rangeTotals.push_back({{a, b}, {c, l.where()}});
  } else if (kw == "twinsin") {
    if (t.size() != 3 || !parseAdr(t[1], a) || (a & 0x3ff) || !parseInt(t[2], n))
      return bad("expected: twinsin BB:AAAA N");
    L.twinsIn[a] = n;
  } else if (kw == "total") {
    if (t.size() != 7 || !parseTotalCounts(t, 1, L.total)) return bad("expected: total N = N0 N1 N2 N3");
  } else if (kw == "unaccounted") {
    if (t.size() != 7 || !parseTotalCounts(t, 1, L.unaccounted)) return bad("expected: unaccounted N = N0 N1 N2 N3");
  } else if (kw == "chunks") {
    if (t.size() != 2 || !parseInt(t[1], L.chunkCount)) return bad("expected: chunks N");
  } else if (kw == "banks") {
    for (size_t i = 1; i < t.size(); i++) {
      if (!parseHex(t[i], a) || a > 0xff) return bad("bad bank");
      L.banks.push_back((int)a);
    }
  } else if (kw == "reset") {
    int st;
    if (t.size() != 3 || !parseAdr(t[1], a) || !parseState(t[2], st)) return bad("expected: reset BB:AAAA S");
    // Every reset line is kept, so ResetAndInterruptEntries can insist that there is exactly one.
    L.reset.push_back({a, st});
  } else if (kw == "allstates") {
    for (size_t i = 1; i < t.size(); i++) {
      if (!parseAdr(t[i], a)) return bad("bad address");
      L.allStates.push_back(a);
    }
  } else {
    bad("unknown #@ line");
  }
}

// Reads the files on the first call and hands the same object to every later one, so all tests see
// one reading and its errors are gathered once. A missing folder gives an empty result here, and
// ListsAreReadable fails on it with a clear message.
const Lists& lists() {
  static Lists L;
  static bool done = false;
  if (done) return L;
  done = true;
  const fs::path dir = sourceRoot() / "gen" / "entries";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".txt") files.push_back(e.path());
  // Directory order is not specified. Sorting makes the order of messages the same everywhere, and
  // with it which line wins where a later one replaces an earlier one.
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    L.files.push_back(p.filename().string());
    for (const Line& l : readLines(p)) {
      if (l.ext) parseExtLine(l, L);
      else parseGenLine(l, L);
    }
  }
  return L;
}

// ------------------------------------------------------------------ the chunk table
//
// The 173 windows that hold generated code: per bank, ranges of window start
// addresses (stepping by $400) with the windows that are left out.

struct BankWindows {
  // A range holds window starts, both ends included: {0xB800, 0xC000} means the three windows
  // $B800, $BC00 and $C000. `count` repeats the result by hand, as a guard against a slip in
  // `ranges` or `gaps`.
  int bank;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<uint32_t> gaps;
  int count;
};

const std::vector<BankWindows>& chunkTable() {
  static const std::vector<BankWindows> t = {
      {0x00, {{0x8000, 0x8000}, {0xA800, 0xA800}, {0xB800, 0xC000}, {0xF800, 0xF800}}, {}, 6},
      {0x80, {{0x8000, 0xD400}, {0xDC00, 0xFC00}}, {}, 31},
      {0x81, {{0x8000, 0x9800}, {0xA800, 0xA800}, {0xC800, 0xD800}, {0xEC00, 0xEC00}}, {}, 14},
      {0x8A, {{0xB000, 0xB400}}, {}, 2},
      {0xB5, {{0x8000, 0x8400}}, {}, 2},
      {0xB6, {{0x8000, 0xFC00}}, {0x8800, 0x8C00, 0x9800, 0xAC00, 0xD800, 0xE800}, 26},
      {0xB8, {{0x8000, 0xBC00}}, {0x8800, 0x8C00, 0xAC00, 0xB000}, 12},
      {0xB9, {{0x8000, 0x9800}, {0xA400, 0xAC00}}, {}, 10},
      {0xBB, {{0xA400, 0xB000}}, {}, 4},
      {0xBC, {{0xB000, 0xBC00}, {0xE000, 0xF000}}, {}, 9},
      {0xBD, {{0xF000, 0xFC00}}, {}, 4},
      {0xBE, {{0x8000, 0xE400}}, {0xAC00, 0xC000, 0xC400, 0xC800}, 22},
      {0xBF, {{0x8000, 0xFC00}}, {0xE400}, 31},
  };
  return t;
}

// Expands the table into full window addresses and checks each bank's count on the way. Bank $BE
// runs from $8000 to $E400, which is 26 steps, less 4 gaps gives 22. EXPECT is needed here, as
// ASSERT can't be used in a function that returns a value.
std::set<uint32_t> tableWindows() {
  std::set<uint32_t> w;
  for (const BankWindows& b : chunkTable()) {
    int n = 0;
    for (auto [lo, hi] : b.ranges)
      for (uint32_t a = lo; a <= hi; a += 0x400)
        if (std::find(b.gaps.begin(), b.gaps.end(), a) == b.gaps.end()) {
          w.insert((uint32_t)b.bank << 16 | a);
          n++;
        }
    EXPECT_EQ(n, b.count) << "bank " << b.bank;
  }
  return w;
}

const Chunk* chunkOf(const Lists& L, uint32_t adr) {
  // Clearing the low ten bits gives the start of the window: $80:87FF looks up $80:8400. Null
  // means that no list declares that window, so callers test the pointer first.
  auto it = L.chunks.find(adr & ~0x3ffu);
  return it == L.chunks.end() ? nullptr : &it->second;
}

// Whether any rule gives entries in this chunk window.
bool hasRulesFor(const Lists& L, uint32_t window) {
  // Judges by the first address alone, so a run counts for the window it starts in and not for
  // those it goes on into. Exclude and plp rules give no entries and are passed over.
  for (const Rule& r : L.rules)
    if (r.kind != "exclude" && r.kind != "plp" && (r.start & ~0x3ffu) == window) return true;
  return false;
}

// ------------------------------------------------------------------ tests

TEST(Entries, ListsAreReadable) {
  const Lists& L = lists();
  ASSERT_FALSE(L.files.empty()) << "no entry lists found in gen/entries";
  EXPECT_NE(std::find(L.files.begin(), L.files.end(), "bank_00.txt"), L.files.end());
  EXPECT_NE(std::find(L.files.begin(), L.files.end(), "game.txt"), L.files.end());
  for (const std::string& e : L.errors) ADD_FAILURE() << e;
}

// Holds the declared chunks against the table written in this file, which is independent of the
// lists. A window that is missing, extra or misnamed in the lists fails here instead of shifting
// the sums in later tests.
TEST(Entries, ChunkTableIsTheWholeTable) {
  const Lists& L = lists();
  const std::set<uint32_t> want = tableWindows();
  ASSERT_EQ(want.size(), 173u);
  EXPECT_EQ(L.chunkCount, 173);
  std::set<int> banks;
  for (uint32_t w : want) banks.insert((int)(w >> 16));
  EXPECT_EQ(std::set<int>(L.banks.begin(), L.banks.end()), banks);
  EXPECT_EQ(L.banks.size(), 13u);

  std::set<uint32_t> got;
  for (const auto& [w, ch] : L.chunks) {
    got.insert(w);
    char name[32];
    // The number in the name is the address divided by $400. For $80:8400 that is 0x80 * 64 + 0x21
    // = 0x2021, so the name must be rc_chunk_2021, and the slot is the part within the bank, 0x21.
    snprintf(name, sizeof name, "rc_chunk_%04x", (w >> 16) * 64 + ((w & 0xffff) >> 10));
    EXPECT_EQ(ch.name, name) << "window " << hexAdr(w) << " (" << ch.where << ")";
    EXPECT_EQ(ch.slot, (int)((w & 0xffff) >> 10)) << ch.name;
    EXPECT_GE(w & 0xffff, 0x8000u) << ch.name << ": only the upper half of a bank has chunks";
    EXPECT_EQ(ch.windowLines, 1) << ch.name << ": one declaration per chunk";
    if (ch.windowHasCounts) {
      for (int s = 0; s < 4; s++) {
        EXPECT_EQ(ch.windowCounts[s], ch.c.s[s]) << ch.name << " state " << s;
      }
    }
  }
  EXPECT_EQ(got, want);
}

// Compares sums from the bottom up: states to chunk, then chunks to the whole, to ranges and to
// banks. Where a count is still unknown the sum can only be too small, so the check is "at most";
// with everything known it becomes "equal".
TEST(Entries, CountsAddUp) {
  const Lists& L = lists();
  // Places 0 to 3 add up the states over all chunks, place 4 the chunk totals.
  int sum[5] = {0, 0, 0, 0, 0};
  bool allKnown = true;
  std::map<int, int> bankSum, bankKnown;
  for (const auto& [w, ch] : L.chunks) {
    if (ch.c.total < 0) {
      allKnown = false;
      EXPECT_FALSE(ch.complete) << ch.name << ": complete without counts";
      EXPECT_FALSE(ch.windowHasCounts) << ch.name;
      continue;
    }
    int st = 0;
    bool statesKnown = true;
    for (int s = 0; s < 4; s++) {
      // Adds known states both to this chunk's sum and to the overall one. A chunk with only some
      // states known still adds those, which is why the overall check per state comes before the
      // question whether all is known.
      if (ch.c.s[s] < 0) statesKnown = false;
      else st += ch.c.s[s], sum[s] += ch.c.s[s];
    }
    if (statesKnown) {
      EXPECT_EQ(st, ch.c.total) << ch.name << ": states add up to the total";
    } else {
      EXPECT_LE(st, ch.c.total) << ch.name;
    }
    if (!statesKnown) allKnown = false;
    sum[4] += ch.c.total;
    bankSum[(int)(w >> 16)] += ch.c.total;
    bankKnown[(int)(w >> 16)]++;
    // A window with rules checks its counts in the generator.
    if (hasRulesFor(L, w)) {
      EXPECT_TRUE(ch.windowHasCounts) << ch.name << ": rules without counts";
    }
  }
  ASSERT_GE(L.total.total, 0) << "game.txt gives the total";
  for (int s = 0; s < 4; s++) EXPECT_LE(sum[s], L.total.s[s]) << "state " << s;
  EXPECT_EQ(L.total.s[0] + L.total.s[1] + L.total.s[2] + L.total.s[3], L.total.total);
  // A recorded difference between the chunks' counts and the total.
  const int missing = std::max(L.unaccounted.total, 0);
  if (allKnown) {
    EXPECT_EQ(sum[4] + missing, L.total.total);
    for (int s = 0; s < 4; s++) {
      EXPECT_EQ(sum[s] + std::max(L.unaccounted.s[s], 0), L.total.s[s]) << "state " << s;
    }
  } else {
    EXPECT_LE(sum[4], L.total.total);
  }
  for (const auto& [range, v] : L.rangeTotals) {
    // Equal once every chunk of the range has its counts, never more before.
    int n = 0, st[4] = {0, 0, 0, 0};
    bool known = true;
    for (const auto& [w, ch] : L.chunks) {
      // A chunk belongs to the range when its start address does. A range of 80:8000-80:87FF takes
      // in the chunks at $8000 and $8400.
      if (w < range.first || w > range.second) continue;
      if (ch.c.total < 0) {
        known = false;
        continue;
      }
      n += ch.c.total;
      for (int s = 0; s < 4; s++) st[s] += std::max(ch.c.s[s], 0);
    }
    for (int s = 0; s < 4; s++) {
      if (v.first.s[s] < 0) continue;
      if (known) {
        EXPECT_EQ(st[s], v.first.s[s]) << v.second << " state " << s;
      } else {
        EXPECT_LE(st[s], v.first.s[s]) << v.second << " state " << s;
      }
    }
    if (known) {
      EXPECT_EQ(n, v.first.total) << v.second;
    } else {
      EXPECT_LE(n, v.first.total) << v.second;
    }
  }
  for (const auto& [bank, v] : L.bankTotals) {
    int windows = 0;
    for (const auto& [w, ch] : L.chunks)
      if ((int)(w >> 16) == bank) windows++;
    // A bank total is given only for a finished bank, so all its windows must have counts. Without
    // this check a missing count would show up merely as a wrong sum.
    EXPECT_EQ(bankKnown[bank], windows) << v.second << ": every chunk of the bank needs its counts";
    EXPECT_EQ(bankSum[bank], v.first) << v.second;
  }
}

// Checks the stretches against the chunk they lie in, then the routines that are spread over
// several chunks. The groups are first collected by window, because the lists may give them in any
// order and in different files.
TEST(Entries, GroupsAddUpToTheirChunks) {
  const Lists& L = lists();
  std::map<uint32_t, std::vector<const Group*>> byChunk;
  for (const Group& g : L.groups) {
    const Chunk* ch = chunkOf(L, g.start);
    ASSERT_TRUE(ch) << g.where << ": group outside every declared window";
    // The chunk is found from the start address only. A group reaching into the next window would
    // put all its entries on the first one's account.
    EXPECT_EQ(g.start & ~0x3ffu, g.end & ~0x3ffu) << g.where << ": a group lies in one window";
    int st = 0;
    bool known = true;
    for (int s = 0; s < 4; s++) {
      if (g.c.s[s] < 0) known = false;
      else st += g.c.s[s];
    }
    if (known) {
      EXPECT_EQ(st, g.c.total) << g.where;
    } else {
      EXPECT_LE(st, g.c.total) << g.where;
    }
    byChunk[ch->window].push_back(&g);
  }
  for (auto& [w, gs] : byChunk) {
    const Chunk& ch = L.chunks.at(w);
    ASSERT_GE(ch.c.total, 0) << ch.name << ": groups in a chunk without counts";
    // Sorted by start so that comparing neighbours is enough to find an overlap. Since `end`
    // belongs to the group, the next start must be strictly greater: after $8000-$80FF the next
    // may begin at $8100.
    std::sort(gs.begin(), gs.end(), [](const Group* a, const Group* b) { return a->start < b->start; });
    int total = 0, st[4] = {0, 0, 0, 0};
    bool known[4] = {true, true, true, true};
    for (size_t i = 0; i < gs.size(); i++) {
      if (i) {
        EXPECT_GT(gs[i]->start, gs[i - 1]->end) << gs[i]->where << ": groups overlap";
      }
      total += gs[i]->c.total;
      for (int s = 0; s < 4; s++) {
        if (gs[i]->c.s[s] < 0) known[s] = false;
        else st[s] += gs[i]->c.s[s];
      }
    }
    for (int s = 0; s < 4; s++) {
      if (ch.c.s[s] < 0) continue;
      // Equality needs both a chunk said to be complete and a known count from every group in this
      // state. One "-" among the groups weakens the check for that state alone, and the others
      // stay exact.
      if (ch.complete && known[s]) {
        EXPECT_EQ(st[s], ch.c.s[s]) << ch.name << " state " << s;
      } else {
        EXPECT_LE(st[s], ch.c.s[s]) << ch.name << " state " << s;
      }
    }
    if (ch.complete) {
      EXPECT_EQ(total, ch.c.total) << ch.name;
    } else {
      EXPECT_LE(total, ch.c.total) << ch.name;
    }
  }
  for (const auto& [w, ch] : L.chunks)
    if (ch.complete) {
      EXPECT_TRUE(byChunk.count(w)) << ch.name << ": complete without groups";
    }

  // Routines that run across windows.
  for (const auto& [name, v] : L.routines) {
    Counts sum;
    sum.total = 0;
    for (int s = 0; s < 4; s++) sum.s[s] = 0;
    int n = 0;
    for (const Group& g : L.groups)
      if (g.routine == name) {
        n++;
        sum.total += g.c.total;
        for (int s = 0; s < 4; s++) sum.s[s] += g.c.s[s];
      }
    // A routine total is there for code that crosses windows. With a single group it would say no
    // more than the group's own line does.
    EXPECT_GE(n, 2) << v.second << ": a routine total needs its groups";
    EXPECT_EQ(sum.total, v.first.total) << v.second;
    for (int s = 0; s < 4; s++) EXPECT_EQ(sum.s[s], v.first.s[s]) << v.second << " state " << s;
  }
  for (const Group& g : L.groups)
    if (!g.routine.empty()) {
      EXPECT_TRUE(L.routines.count(g.routine)) << g.where << ": no routine total";
    }
}

// Checks code that appears in both bank $00 and bank $80. Two groups with one tag must match in
// offsets and counts. A tag used once is accepted, and only its bank is checked.
TEST(Entries, TwinsOfBankZeroMatch) {
  const Lists& L = lists();
  std::map<std::string, std::vector<const Group*>> tags;
  for (const Group& g : L.groups)
    if (!g.twin.empty()) tags[g.twin].push_back(&g);
  for (const auto& [tag, gs] : tags) {
    ASSERT_LE(gs.size(), 2u) << tag;
    for (const Group* g : gs) {
      const int bank = (int)(g->start >> 16);
      EXPECT_TRUE(bank == 0x00 || bank == 0x80) << g->where;
    }
    if (gs.size() == 2) {
      const Group& a = *gs[0];
      const Group& b = *gs[1];
      EXPECT_NE(a.start >> 16, b.start >> 16) << tag << ": one in each bank";
      EXPECT_EQ(a.start & 0xffff, b.start & 0xffff) << tag;
      EXPECT_EQ(a.end & 0xffff, b.end & 0xffff) << tag;
      EXPECT_EQ(a.c.total, b.c.total) << tag;
      for (int s = 0; s < 4; s++) EXPECT_EQ(a.c.s[s], b.c.s[s]) << tag << " state " << s;
    }
  }
  for (const auto& [bank, v] : L.twins) {
    int sum = 0;
    for (const auto& [w, n] : L.twinsIn) {
      if ((int)(w >> 16) != bank) continue;
      sum += n;
      const Chunk* ch = chunkOf(L, w);
      ASSERT_TRUE(ch) << hexAdr(w);
      EXPECT_LE(n, ch->c.total) << ch->name;
      int inGroups = 0;
      for (const Group& g : L.groups)
        if (!g.twin.empty() && (g.start & ~0x3ffu) == w) inGroups += g.c.total;
      // The twinsin figure is for the whole window, while tagged groups may describe just part of
      // it, so they may fall short of it but not exceed it.
      EXPECT_LE(inGroups, n) << ch->name;
    }
    EXPECT_EQ(sum, v.first) << v.second;
    const auto bt = L.bankTotals.find(bank);
    if (bt != L.bankTotals.end()) {
      EXPECT_LE(v.first, bt->second.first);
    }
  }
}

TEST(Entries, RulesLieInDeclaredWindows) {
  const Lists& L = lists();
  ASSERT_FALSE(L.rules.empty());
  for (const Rule& r : L.rules) {
    // An exclude has no single state and keeps -1, so -1 is the lower limit for that kind. For all
    // others it would mean a state that was never read.
    EXPECT_GE(r.state, r.kind == "exclude" ? -1 : 0) << r.where;
    EXPECT_LE(r.state, 3) << r.where;
    const Chunk* a = chunkOf(L, r.start);
    const Chunk* b = chunkOf(L, r.end);
    EXPECT_TRUE(a && b) << r.where << ": " << r.kind << " " << hexAdr(r.start) << " lies outside the declared windows";
    if (r.kind == "run") {
      // Starts at the beginning of the first window and steps by whole windows, so gaps in the
      // middle are found too. For a run from $83F0 to $8810 it looks at $8000, $8400 and $8800.
      for (uint32_t w = r.start & ~0x3ffu; w <= r.end; w += 0x400) {
        EXPECT_TRUE(chunkOf(L, w)) << r.where << ": the run crosses an undeclared window";
      }
    }
    // A rule's counts per state add up to its count.
    int sum = 0;
    bool all = true;
    for (int s = 0; s < 4; s++) {
      if (r.count.s[s] < 0) all = false;
      else sum += r.count.s[s];
    }
    if (r.count.total >= 0 && all) {
      EXPECT_EQ(sum, r.count.total) << r.where;
    }
    if (r.count.total >= 0) {
      EXPECT_LE(sum, r.count.total) << r.where;
    }
    for (auto [lo, hi] : r.within) {
      EXPECT_TRUE(chunkOf(L, lo) && chunkOf(L, hi)) << r.where << ": a root's bound outside the chunks";
      // The ends of a bound are included, and each bound of a root must contain the root's start,
      // not just one of them.
      EXPECT_TRUE(r.start >= lo && r.start <= hi) << r.where << ": a root outside its own bound";
    }
    // Entries of a rule count in a chunk whose counts are checked.
    if (a && (r.kind == "entry" || r.kind == "root" || r.kind == "run")) {
      EXPECT_TRUE(a->windowHasCounts) << r.where << ": " << a->name << " has no expected counts";
    }
  }
  // An explicit entry inside an exclusion would be dropped.
  for (const Rule& e : L.rules) {
    if (e.kind != "entry" && e.kind != "root") continue;
    for (const Rule& x : L.rules) {
      if (x.kind == "exclude" && e.start >= x.start && e.start <= x.end) {
        // A conflict exists only for the states in the exclusion's mask. With mask 3, covering
        // states 0 and 1, an explicit entry in state 2 at the same address is fine.
        EXPECT_FALSE(x.mask & (1 << e.state)) << e.where << " is excluded by " << x.where;
      }
    }
  }
}

TEST(Entries, OneNamePerAddress) {
  const Lists& L = lists();
  ASSERT_FALSE(L.names.empty());
  std::map<uint32_t, std::string> seen;
  for (const auto& [adr, nw] : L.names) {
    const auto& [name, where] = nw;
    auto it = seen.find(adr);
    EXPECT_TRUE(it == seen.end()) << where << ": " << hexAdr(adr) << " is already named "
                                  << (it == seen.end() ? "" : it->second);
    seen[adr] = name;
    EXPECT_GE(adr & 0xffff, 0x8000u) << where;
  }
  // The same name on two addresses only for the bank $00 / $80 twins.
  std::map<std::string, std::vector<uint32_t>> byName;
  // `seen` is ordered by address, so each name's list comes out ascending. That is why the bank
  // $00 address is expected first and the bank $80 one second.
  for (const auto& [adr, name] : seen) byName[name].push_back(adr);
  for (const auto& [name, adrs] : byName) {
    ASSERT_LE(adrs.size(), 2u) << name;
    if (adrs.size() == 2) {
      EXPECT_EQ(adrs[0] >> 16, 0x00u) << name;
      EXPECT_EQ(adrs[1] >> 16, 0x80u) << name;
      EXPECT_EQ(adrs[0] & 0xffff, adrs[1] & 0xffff) << name;
    }
  }
}

TEST(Entries, ResetAndInterruptEntries) {
  const Lists& L = lists();
  ASSERT_EQ(L.reset.size(), 1u);
  const auto [resetAdr, resetState] = L.reset[0];
  int found = 0;
  for (const Rule& r : L.rules) {
    if ((r.kind == "entry" || r.kind == "root" || r.kind == "run") && r.start == resetAdr) {
      // A rule for another state at this address would fail here, and so would a run that starts
      // on it in another state.
      EXPECT_EQ(r.state, resetState) << r.where << ": the reset entry exists in state " << resetState << " only";
      found++;
    }
    if (r.kind == "run" && r.start < resetAdr && r.end >= resetAdr)
      ADD_FAILURE() << r.where << ": a run through the reset entry";
  }
  EXPECT_GE(found, 1) << "no rule gives the reset entry";
  EXPECT_EQ(resetState, 3);

  ASSERT_FALSE(L.allStates.empty());
  for (uint32_t a : L.allStates) {
    int mask = 0;
    for (const Rule& r : L.rules)
      if ((r.kind == "entry" || r.kind == "root") && r.start == a) mask |= 1 << r.state;
    EXPECT_EQ(mask, 15) << hexAdr(a) << " needs an entry or root in every state";
  }
  // No other address is given explicitly in all four states.
  std::map<uint32_t, int> masks;
  // The same sum for every address, to check the other direction: an address given in all four
  // states must also be on the "allstates" line. Together the two checks make the two sets equal.
  for (const Rule& r : L.rules)
    if (r.kind == "entry" || r.kind == "root") masks[r.start] |= 1 << r.state;
  for (const auto& [a, m] : masks) {
    if (m == 15) {
      EXPECT_NE(std::find(L.allStates.begin(), L.allStates.end(), a), L.allStates.end()) << hexAdr(a);
    }
  }
}

// ------------------------------------------------------------------ fingerprint

struct Fp {
  // Known bytes of the image, one after another from `adr`. `line` is the line in the fingerprint
  // file, for messages.
  uint32_t adr;
  std::vector<uint8_t> bytes;
  int line;
};

std::vector<Fp> fingerprint(std::vector<std::string>& errors) {
  std::vector<Fp> out;
  const fs::path p = sourceRoot() / "gen" / "rom_fingerprint.txt";
  for (const Line& l : readLines(p)) {
    Fp f{0, {}, l.no};
    // At least one byte must follow the address, so each record that is kept has a first byte, and
    // the jump check in Readable can take bytes[0] freely.
    if (l.ext || l.t.size() < 2 || !parseAdr(l.t[0], f.adr)) {
      errors.push_back(l.where() + ": expected BB:AAAA BYTES");
      continue;
    }
    for (size_t i = 1; i < l.t.size(); i++) {
      uint32_t v;
      if (l.t[i].size() != 2 || !parseHex(l.t[i], v)) errors.push_back(l.where() + ": bad byte");
      f.bytes.push_back((uint8_t)v);
    }
    out.push_back(f);
  }
  return out;
}

TEST(Fingerprint, Readable) {
  std::vector<std::string> errors;
  const std::vector<Fp> fp = fingerprint(errors);
  for (const std::string& e : errors) ADD_FAILURE() << e;
  ASSERT_GE(fp.size(), 10u);
  // Keyed by address, bank $80 seen as its mirror bank $00.
  std::map<uint32_t, std::pair<uint8_t, int>> bytes;
  const Lists& L = lists();
  for (const Fp& f : fp) {
    EXPECT_GE(f.adr & 0xffff, 0x8000u) << "line " << f.line << ": not a ROM address";
    const int bank = (int)(f.adr >> 16);
    EXPECT_NE(std::find(L.banks.begin(), L.banks.end(), bank), L.banks.end())
        << "line " << f.line << ": a bank without generated code";
    // A record must end within its bank. Two bytes at $FFFE reach exactly 0x10000 and pass, three
    // would run over.
    EXPECT_LE((f.adr & 0xffff) + f.bytes.size(), 0x10000u) << "line " << f.line;
    // Bytes given for $80:FFEA are stored under $00:FFEA. Overlaps between the two views of the
    // same memory are found this way, and the vectors can be looked up in bank $00 whichever bank
    // the file used.
    const uint32_t view = (uint32_t)(bank == 0x80 ? 0x00 : bank) << 16;
    for (size_t i = 0; i < f.bytes.size(); i++) {
      const uint32_t a = view | ((f.adr & 0xffff) + (uint32_t)i);
      EXPECT_FALSE(bytes.count(a)) << "line " << f.line << " overlaps line " << bytes[a].second;
      bytes[a] = {f.bytes[i], f.line};
    }
  }
  // The vectors lead to the reset entry and to the NMI vector entry.
  ASSERT_TRUE(bytes.count(0xFFFC) && bytes.count(0xFFFD));
  ASSERT_FALSE(L.reset.empty());
  // Vectors are stored low byte first, so $34 at $FFFC and $92 at $FFFD would mean $9234. A vector
  // has no bank, hence only the low 16 bits of the reset entry are compared.
  EXPECT_EQ((uint32_t)(bytes[0xFFFC].first | bytes[0xFFFD].first << 8), L.reset[0].first & 0xffff);
  ASSERT_TRUE(bytes.count(0xFFEA) && bytes.count(0xFFEB));
  const uint32_t nmi = (uint32_t)(bytes[0xFFEA].first | bytes[0xFFEB].first << 8);
  EXPECT_NE(std::find(L.allStates.begin(), L.allStates.end(), nmi), L.allStates.end())
      << "the NMI vector target is entered in any state";
  // The JML at the NMI entry leads to the other four-state address in bank $80.
  ASSERT_TRUE(bytes.count(nmi) && bytes[nmi].first == 0x5C);
  // The operand of a long jump is low byte, high byte, bank: 5C 00 90 80 jumps to $80:9000.
  const uint32_t handler = (uint32_t)bytes[nmi + 3].first << 16 | bytes[nmi + 1].first | bytes[nmi + 2].first << 8;
  EXPECT_NE(std::find(L.allStates.begin(), L.allStates.end(), handler), L.allStates.end());
  // A fingerprinted JSR, JMP or BRL leads into a chunk window, a JSL into one
  // or out of the chunks; where all of that chunk's entries are described,
  // into one of its stretches. A JMP (abs,X) there reads its table from bytes
  // that the lists exclude in every state.
  auto excluded = [&](uint32_t a) {
    for (const Rule& r : L.rules)
      if (r.kind == "exclude" && a >= r.start && a <= r.end && r.mask == 15) return true;
    return false;
  };
  for (const Fp& f : fp) {
    const uint8_t op = f.bytes[0];
    const uint32_t bank = f.adr & 0xff0000;
    uint32_t target = 0;
    if ((op == 0x20 || op == 0x4C || op == 0x7C) && f.bytes.size() >= 3) {
      target = bank | f.bytes[1] | f.bytes[2] << 8;
    } else if (op == 0x82 && f.bytes.size() >= 3) {
      const int16_t d = (int16_t)(f.bytes[1] | f.bytes[2] << 8);
      // A BRL counts from the address after its three bytes and wraps within the bank. At $80:9000
      // the bytes 82 FD FF hold -3, and 0x9000 + 3 - 3 leads back to $80:9000.
      target = bank | ((f.adr + 3 + (uint32_t)d) & 0xffff);
    } else if (op == 0x22 && f.bytes.size() >= 4) {
      target = (uint32_t)f.bytes[3] << 16 | f.bytes[1] | f.bytes[2] << 8;
    } else {
      continue;
    }
    const Chunk* ch = chunkOf(L, target);
    if (!ch && op == 0x22) continue;
    ASSERT_TRUE(ch) << "line " << f.line << ": a jump to " << hexAdr(target) << " outside the chunks";
    if (!ch->complete) continue;
    if (op == 0x7C) {
      // Both bytes of the table's first pointer are tested. X may select others, but the
      // fingerprint does not tell how long the table is.
      EXPECT_TRUE(excluded(target) && excluded(target + 1))
          << "line " << f.line << ": the table at " << hexAdr(target) << " is not excluded from " << ch->name;
      continue;
    }
    bool inGroup = false;
    for (const Group& g : L.groups)
      if (target >= g.start && target <= g.end) inGroup = true;
    EXPECT_TRUE(inGroup) << "line " << f.line << ": " << hexAdr(target) << " lies in no stretch of " << ch->name;
  }
}

// The game's image: the environment variable TBQ_ROM, else the image the
// build was configured with.
std::string romPath() {
  const char* env = getenv("TBQ_ROM");
  // An empty variable counts as not set, and the configured image is used instead.
  if (env && *env) return env;
#ifdef TBQ_GAME_ROM
  return TBQ_GAME_ROM;
#else
  return "";
#endif
}

// Reads the bytes back through the emulated machine's address space rather than at file offsets,
// so the cartridge mapping is checked as well. Syntax errors in the fingerprint aren't reported
// here, since Readable does that.
TEST(Fingerprint, MatchesTheRomImage) {
  const std::string path = romPath();
  if (path.empty()) GTEST_SKIP() << "no ROM image configured (set TBQ_ROM to the game's image)";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "the ROM image named by TBQ_ROM cannot be read";
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Snes* snes = snes_init();
  ASSERT_TRUE(snes_loadRom(snes, data.data(), (int)data.size()));
  std::vector<std::string> errors;
  for (const Fp& fp : fingerprint(errors))
    for (size_t i = 0; i < fp.bytes.size(); i++) {
      const uint32_t a = (fp.adr & 0xff0000) | ((fp.adr + (uint32_t)i) & 0xffff);
      EXPECT_EQ(snes_read(snes, a), fp.bytes[i]) << hexAdr(a) << " (line " << fp.line << ")";
    }
  snes_free(snes);
}

// ------------------------------------------------------------------ the generator's reading

// The generator reads every list as it stands: the 173 chunk declarations with
// their names and slots, the counts of the complete ones checked.
TEST(Entries, GeneratorReadsTheLists) {
  RgList list;
  std::string err;
  // All files go into one list, one after the other. rg_checkList comes after the loop because the
  // counts and declarations of one file may concern those of another.
  for (const std::string& name : lists().files) {
    std::ifstream in(sourceRoot() / "gen" / "entries" / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(rg_parseList(text, name, list, err)) << err;
  }
  ASSERT_EQ(list.windows.size(), 173u);
  for (const RgWindow& w : list.windows) {
    const Chunk* ch = chunkOf(lists(), w.start);
    ASSERT_TRUE(ch) << w.where;
    EXPECT_EQ(w.name, ch->name) << w.where;
    EXPECT_EQ(w.checked, ch->complete) << w.where;
    EXPECT_EQ(w.total, ch->c.total) << w.where;
    for (int s = 0; s < 4; s++) EXPECT_EQ(w.counts[s], ch->c.s[s]) << w.where << " state " << s;
  }
  EXPECT_TRUE(rg_checkList(list, err)) << err;
  // The entries of these lists are counted by both parsers. A difference means that one of them
  // skips or refuses a line that the other accepts.
  EXPECT_EQ(list.groups.size(), lists().groups.size());
  EXPECT_EQ(list.routines.size(), lists().routines.size());
  // The PLP that always returns.
  auto it = list.plp.find(0x8AB12C);
  ASSERT_NE(it, list.plp.end());
  EXPECT_EQ(it->second, rg_plpReturns);
}

// The states, count and ends lines against the chunk and group counts: a
// state named at an address is one its chunk and its stretch have entries
// in; a count over whole windows is the sum of their chunks' counts (never
// more than those of the windows it touches); the first and last entry of a
// range lie in stretches of it, and no stretch with entries lies wholly
// before the first or after the last.
TEST(Entries, StatesCountsAndEndsAgreeWithTheChunks) {
  const Lists& L = lists();
  RgList list;
  std::string err;
  for (const std::string& name : L.files) {
    std::ifstream in(sourceRoot() / "gen" / "entries" / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(rg_parseList(text, name, list, err)) << err;
  }
  auto groupOf = [&](uint32_t a) -> const Group* {
    for (const Group& g : L.groups)
      if (a >= g.start && a <= g.end) return &g;
    return nullptr;
  };
  for (const RgStatesLine& l : list.states) {
    const Chunk* ch = chunkOf(L, l.adr);
    ASSERT_TRUE(ch) << l.where;
    const Group* g = groupOf(l.adr);
    for (int s = 0; s < 4; s++) {
      if (!(l.mask & (1 << s))) continue;
      // Only a known zero is a contradiction. An unknown count is -1 and passes.
      EXPECT_NE(ch->c.s[s], 0) << l.where << ": " << ch->name << " has no entry in state " << s;
      if (g) {
        EXPECT_NE(g->c.s[s], 0) << l.where << ": the stretch at " << g->where << " has no entry in state " << s;
      }
    }
  }
  for (const RgCountLine& l : list.counts) {
    int sum = 0, st[4] = {0, 0, 0, 0};
    bool whole = true, known = true;
    for (const auto& [w, ch] : L.chunks) {
      bool touched = false, inside = false;
      for (auto [lo, hi] : l.ranges) {
        // A window spans w to w + 0x3ff. The range $8000-$85FF contains the window at $8000 and
        // only touches the one at $8400, so `whole` becomes false and the sum of both is just an
        // upper limit.
        touched = touched || (w <= hi && w + 0x3ff >= lo);
        inside = inside || (w >= lo && w + 0x3ff <= hi);
      }
      if (!touched) continue;
      whole = whole && inside;
      if (ch.c.total < 0) {
        known = false;
        continue;
      }
      sum += ch.c.total;
      for (int s = 0; s < 4; s++) st[s] += std::max(ch.c.s[s], 0);
    }
    // One touched chunk without counts makes the sum too small even for an upper limit, so the
    // line can't be judged yet.
    if (!known) continue;
    if (whole) {
      EXPECT_EQ(l.total, sum) << l.where;
      for (int s = 0; s < 4; s++) {
        if (l.counts[s] >= 0) {
          EXPECT_EQ(l.counts[s], st[s]) << l.where << " state " << s;
        }
      }
    } else {
      EXPECT_LE(l.total, sum) << l.where;
    }
  }
  for (const RgEndsLine& l : list.ends) {
    for (int32_t a : {l.first, l.last}) {
      // Negative means that this end was not given. Real addresses have 24 bits and stay positive
      // in an int32_t.
      if (a < 0) continue;
      EXPECT_TRUE((uint32_t)a >= l.start && (uint32_t)a <= l.end) << l.where << ": outside its range";
      const Chunk* ch = chunkOf(L, (uint32_t)a);
      if (!ch || !ch->complete) continue;
      EXPECT_TRUE(groupOf((uint32_t)a)) << l.where << ": " << hexAdr((uint32_t)a) << " lies in no stretch";
    }
    for (const Group& g : L.groups) {
      // Stretches that reach beyond the range say nothing about its ends, and neither do those
      // without entries.
      if (g.start < l.start || g.end > l.end || g.c.total == 0) continue;
      if (l.first >= 0) {
        EXPECT_GE(g.end, (uint32_t)l.first) << l.where << ": the stretch at " << g.where << " lies before the first entry";
      }
      if (l.last >= 0) {
        EXPECT_LE(g.start, (uint32_t)l.last) << l.where << ": the stretch at " << g.where << " lies after the last entry";
      }
    }
  }
}

// ------------------------------------------------------------------ with the image

// The generator on the game's image, as the build runs it: the fingerprint
// first, then every list, every count checked.
TEST(EntriesOnTheImage, GeneratorCountsMatch) {
  const std::string path = romPath();
  if (path.empty())
    GTEST_SKIP() << "no ROM image configured (set TBQ_ROM to the game's image): the generator's "
                    "count check on the game's code was not run";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "the ROM image named by TBQ_ROM cannot be read";
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  RgImage img;
  std::string err;
  ASSERT_TRUE(rg_loadImage(img, data, err)) << err;
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::vector<RgFpRecord> fp;
  ASSERT_TRUE(rg_parseFingerprint(text(sourceRoot() / "gen" / "rom_fingerprint.txt"),
                                  "rom_fingerprint.txt", fp, err))
      << err;
  // Asserted before any list is resolved: on a different image the counts would fail in many
  // places, and the fingerprint gives the one real cause.
  ASSERT_TRUE(rg_checkFingerprint(img, fp, "rom_fingerprint.txt", err)) << err;
  RgList list;
  for (const std::string& name : lists().files)
    ASSERT_TRUE(rg_parseList(text(sourceRoot() / "gen" / "entries" / name), name, list, err)) << err;
  EXPECT_EQ(list.windows.size(), 173u);
  RgResult res;
  EXPECT_TRUE(rg_resolve(img, list, res, err)) << err;
  // Every entry lies in a complete chunk: the others have no rules yet.
  for (const RgEntry& e : res.entries) {
    const Chunk* ch = chunkOf(lists(), e.adr);
    ASSERT_TRUE(ch) << hexAdr(e.adr);
    EXPECT_TRUE(ch->complete) << hexAdr(e.adr) << " state " << e.state << " in " << ch->name;
  }
  rg_freeImage(img);
}

// The program's verify mode: 3,000 frames of the bot script, the machine on
// the generated code against the interpreter, the full state compared after
// every frame.
TEST(EntriesOnTheImage, BotVerify3000Frames) {
#if defined(TBQ_GAME_ROM) && defined(TBQ_GAME_PROGRAM)
  const std::string cmd = std::string("\"") + TBQ_GAME_PROGRAM + "\" --rom \"" + TBQ_GAME_ROM +
                          "\" --verify 3000 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p) << "the program could not be started";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the program cannot hang on a full pipe while
  // pclose waits for it.
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // The closing message is required besides the exit code, so a program that ends early with code
  // 0 doesn't pass.
  EXPECT_NE(out.find("verify OK: 3000 frames"), std::string::npos) << out;
#else
  GTEST_SKIP() << "no ROM image configured (configure with TBQ_ROM set to the game's image): the "
                  "3,000-frame bot verify was not run";
#endif
}

}  // namespace
