// Checks of the entry lists (gen/entries/*.txt) and the ROM fingerprint
// (gen/rom_fingerprint.txt) that need no ROM image: the chunk table, the entry
// counts and how they add up, where the rules lie, the names, the reset and
// interrupt entries, and the facts about ranges (states, addresses, count,
// ends) against the other lines. The lists are read by the generator's own
// reader and checked by its own list check; the "#@" lines, which only this
// test reads, hold the facts the generator cannot check. With the game's image
// configured (TBQ_ROM at configure time, or the environment variable TBQ_ROM),
// the fingerprint is compared with the image and the generator expands the
// lists on it and checks every count, the difference the lists knowingly keep
// told apart from any other; on the tests' stand-in for the game only what a
// stand-in can show is checked.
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

#include "game_like_image.h"
#include "recomp.h"
#include "snes.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ reading

// The checkout, as the build names it (a compiler launcher may shorten
// __FILE__ to a path relative to the build folder).
fs::path sourceRoot() { return fs::path(TBQ_SOURCE_ROOT); }

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitTokens(const std::string& s) {
  std::vector<std::string> t;
  std::istringstream in(s);
  std::string w;
  while (in >> w) t.push_back(w);
  return t;
}

bool parseHex(std::string s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    if (!isxdigit((unsigned char)c)) return false;
    v = v * 16 + (uint32_t)(isdigit((unsigned char)c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return true;
}

// "80:8000", "$80:8000", "$80:$8000" or "808000" (two digits of bank, four of address).
bool parseAdr(std::string s, uint32_t& adr) {
  if (!s.empty() && s[0] == '$') s = s.substr(1);
  size_t c = s.find(':');
  if (c == std::string::npos) return s.size() == 6 && parseHex(s, adr);
  std::string b = s.substr(0, c), a = s.substr(c + 1);
  if (!a.empty() && a[0] == '$') a = a.substr(1);
  uint32_t bv, av;
  if (b.size() != 2 || a.size() != 4 || !parseHex(b, bv) || !parseHex(a, av)) return false;
  adr = bv << 16 | av;
  return true;
}

bool parseInt(const std::string& s, int& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    if (!isdigit((unsigned char)c)) return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

struct Counts {
  int total = -1;
  int s[4] = {-1, -1, -1, -1};
};

// "N = N0 N1 N2 N3" at t[i], '-' for unknown (-1).
bool parseTotalCounts(const std::vector<std::string>& t, size_t i, Counts& c) {
  if (i + 6 > t.size() || !parseInt(t[i], c.total) || t[i + 1] != "=") return false;
  for (int s = 0; s < 4; s++) {
    if (t[i + 2 + s] == "-") c.s[s] = -1;
    else if (!parseInt(t[i + 2 + s], c.s[s])) return false;
  }
  return true;
}

std::string hexAdr(uint32_t a) {
  char b[16];
  snprintf(b, sizeof b, "$%02X:%04X", a >> 16, a & 0xffff);
  return b;
}

int popcount(int m) {
  int n = 0;
  for (int s = 0; s < 4; s++) n += (m >> s) & 1;
  return n;
}

// The "#@" lines: facts about the whole set and about banks that the
// generator does not read.
struct Ext {
  std::vector<std::string> errors;
  std::map<int, std::pair<int, std::string>> bankTotals, twins;
  std::map<uint32_t, int> twinsIn;
  Counts unaccounted;  // entries of the total that no chunk's counts hold
  std::vector<std::pair<uint32_t, uint32_t>> unaccountedIn;  // the windows that difference lies among
  int chunkCount = -1;
  std::vector<int> banks;
  struct NameCount {
    uint32_t start, end;
    int n;
    std::string where;
  };
  std::vector<NameCount> nameCounts;  // routine entry points of a range
};

void parseExtLine(const std::vector<std::string>& t, const std::string& where, Ext& X) {
  auto bad = [&](const std::string& what) { X.errors.push_back(where + ": " + what); };
  const std::string& kw = t[0];
  uint32_t a = 0;
  int n = 0;
  if (kw == "banktotal" || kw == "twins") {
    if (t.size() != 3 || !parseHex(t[1], a) || a > 0xff || !parseInt(t[2], n)) return bad("expected: " + kw + " BB N");
    (kw == "banktotal" ? X.bankTotals : X.twins)[(int)a] = {n, where};
  } else if (kw == "twinsin") {
    if (t.size() != 3 || !parseAdr(t[1], a) || (a & 0x3ff) || !parseInt(t[2], n))
      return bad("expected: twinsin BB:AAAA N");
    X.twinsIn[a] = n;
  } else if (kw == "unaccounted") {
    if (t.size() != 7 || !parseTotalCounts(t, 1, X.unaccounted)) return bad("expected: unaccounted N = N0 N1 N2 N3");
  } else if (kw == "unaccountedin") {
    for (size_t i = 1; i < t.size(); i++) {
      const size_t dash = t[i].find('-');
      uint32_t b = 0;
      if (dash == std::string::npos || !parseAdr(t[i].substr(0, dash), a) || !parseAdr(t[i].substr(dash + 1), b) ||
          b < a || (a & 0x3ff) || (b & 0x3ff) != 0x3ff)
        return bad("expected: unaccountedin BB:AAAA-BB:AAAA... (whole windows)");
      X.unaccountedIn.push_back({a, b});
    }
    if (X.unaccountedIn.empty()) return bad("expected: unaccountedin BB:AAAA-BB:AAAA...");
  } else if (kw == "names") {
    const size_t dash = t.size() == 3 ? t[1].find('-') : std::string::npos;
    uint32_t b = 0;
    if (dash == std::string::npos || !parseAdr(t[1].substr(0, dash), a) || !parseAdr(t[1].substr(dash + 1), b) ||
        b < a || !parseInt(t[2], n))
      return bad("expected: names BB:AAAA-BB:AAAA N");
    X.nameCounts.push_back({a, b, n, where});
  } else if (kw == "chunks") {
    if (t.size() != 2 || !parseInt(t[1], X.chunkCount)) return bad("expected: chunks N");
  } else if (kw == "banks") {
    for (size_t i = 1; i < t.size(); i++) {
      if (!parseHex(t[i], a) || a > 0xff) return bad("bad bank");
      X.banks.push_back((int)a);
    }
  } else {
    // rangetotal, total, reset and allstates are generator lines now: count
    // and states.
    bad("unknown #@ line");
  }
}

struct Game {
  RgList list;
  Ext ext;
  std::vector<std::string> errors;  // what the reader and its list check refuse
  std::vector<std::string> files;
};

const Game& game() {
  static Game G;
  static bool done = false;
  if (done) return G;
  done = true;
  const fs::path dir = sourceRoot() / "gen" / "entries";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    const std::string name = p.filename().string();
    G.files.push_back(name);
    const std::string text = readText(p);
    std::string err;
    if (!rg_parseList(text, name, G.list, err)) G.errors.push_back(err);
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
      no++;
      const size_t i = line.find_first_not_of(" \t\r");
      if (i == std::string::npos || line.compare(i, 2, "#@") != 0) continue;
      const std::vector<std::string> t = splitTokens(line.substr(i + 2));
      if (!t.empty()) parseExtLine(t, name + ":" + std::to_string(no), G.ext);
    }
  }
  std::string err;
  if (!rg_checkList(G.list, err)) G.errors.push_back(err);
  return G;
}

const RgList& lists() { return game().list; }

const RgWindow* chunkOf(const RgList& L, uint32_t adr) {
  for (const RgWindow& w : L.windows)
    if (w.start == (adr & ~0x3ffu)) return &w;
  return nullptr;
}

bool overlaps(uint32_t lo, uint32_t hi, uint32_t a, uint32_t b) { return lo <= b && a <= hi; }

bool inRanges(const std::vector<std::pair<uint32_t, uint32_t>>& r, uint32_t a) {
  for (auto [lo, hi] : r)
    if (a >= lo && a <= hi) return true;
  return false;
}

bool insideRanges(const std::vector<std::pair<uint32_t, uint32_t>>& r, uint32_t a, uint32_t b) {
  for (auto [lo, hi] : r)
    if (a >= lo && b <= hi) return true;
  return false;
}

// The addresses the rules name as entry starts, with their states: entry
// lines, roots and the first instruction of each run.
std::vector<std::pair<RgEntry, std::string>> namedStarts(const RgList& L) {
  std::vector<std::pair<RgEntry, std::string>> v;
  for (const RgEntryLine& e : L.entries) v.push_back({{e.adr, e.state}, e.where});
  for (const RgRun& r : L.runs) v.push_back({{r.start, r.state}, r.where});
  return v;
}

// The addresses in all four states and the reset entry, from the states lines.
std::vector<uint32_t> allStateAddresses(const RgList& L) {
  std::vector<uint32_t> v;
  for (const RgStatesLine& l : L.states)
    if (l.mask == 15) v.push_back(l.adr);
  return v;
}

// What the chunk declarations say of the windows that ranges touch: their
// summed counts (-1 where a window's count is not known), whether the ranges
// cover each of them whole, and whether they are every declared window.
struct Span {
  Counts sum;
  bool whole = true;  // every touched window lies inside the ranges
  bool all = false;  // the ranges touch every declared window
  int windows = 0;
};

Span spanOf(const RgList& L, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  Span sp;
  sp.sum.total = 0;
  for (int s = 0; s < 4; s++) sp.sum.s[s] = 0;
  for (const RgWindow& w : L.windows) {
    bool touched = false;
    for (auto [lo, hi] : ranges) touched = touched || overlaps(lo, hi, w.start, w.start + 0x3ff);
    if (!touched) continue;
    sp.windows++;
    sp.whole = sp.whole && insideRanges(ranges, w.start, w.start + 0x3ff);
    sp.sum.total = (sp.sum.total < 0 || w.total < 0) ? -1 : sp.sum.total + w.total;
    for (int s = 0; s < 4; s++) sp.sum.s[s] = (sp.sum.s[s] < 0 || w.counts[s] < 0) ? -1 : sp.sum.s[s] + w.counts[s];
  }
  sp.all = sp.windows == (int)L.windows.size();
  return sp;
}

// The entries of the groups that lie inside the ranges (a lower bound of the
// entries there) and of those that touch them (an upper bound where every
// touched window is complete, since the groups of a complete chunk hold all
// its entries). -1 in a state some group does not give.
struct GroupBounds {
  Counts inside, touching;
};

GroupBounds groupBounds(const RgList& L, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  GroupBounds b;
  for (Counts* c : {&b.inside, &b.touching}) {
    c->total = 0;
    for (int s = 0; s < 4; s++) c->s[s] = 0;
  }
  auto add = [](Counts& c, const RgGroup& g) {
    c.total += g.total;
    for (int s = 0; s < 4; s++) c.s[s] = (c.s[s] < 0 || g.counts[s] < 0) ? -1 : c.s[s] + g.counts[s];
  };
  for (const RgGroup& g : L.groups) {
    bool touch = false;
    for (auto [lo, hi] : ranges) touch = touch || overlaps(lo, hi, g.start, g.end);
    if (!touch) continue;
    add(b.touching, g);
    if (insideRanges(ranges, g.start, g.end)) add(b.inside, g);
  }
  return b;
}

bool rangesComplete(const RgList& L, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  for (const RgWindow& w : L.windows)
    for (auto [lo, hi] : ranges)
      if (!w.checked && overlaps(lo, hi, w.start, w.start + 0x3ff)) return false;
  return true;
}

// Whether the address lies in a group that holds entries: in a complete chunk
// the groups hold every entry, so an entry a line names must lie in one.
bool inGroupWithEntries(const RgList& L, uint32_t a) {
  for (const RgGroup& g : L.groups)
    if (a >= g.start && a <= g.end && g.total > 0) return true;
  return false;
}

// The whole set's count line: one range over every address.
const RgCountLine* wholeSetCount(const RgList& L) {
  for (const RgCountLine& c : L.counts)
    if (c.ranges.size() == 1 && c.ranges[0].first == 0 && c.ranges[0].second == 0xffffff) return &c;
  return nullptr;
}

// ------------------------------------------------------------------ the chunk table
//
// The 173 windows that hold generated code: per bank, ranges of window start
// addresses (stepping by $400) with the windows that are left out.

struct BankWindows {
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

// Whether any rule gives entries in this chunk window.
bool hasRulesFor(const RgList& L, uint32_t window) {
  for (const auto& [e, where] : namedStarts(L))
    if ((e.adr & ~0x3ffu) == window) return true;
  for (const RgSpan& s : L.spans)
    if ((s.start & ~0x3ffu) == window) return true;
  return false;
}

// ------------------------------------------------------------------ tests

TEST(Entries, ListsAreReadable) {
  const Game& G = game();
  ASSERT_FALSE(G.files.empty()) << "no entry lists found in gen/entries";
  EXPECT_NE(std::find(G.files.begin(), G.files.end(), "bank_00.txt"), G.files.end());
  EXPECT_NE(std::find(G.files.begin(), G.files.end(), "game.txt"), G.files.end());
  // The generator's reader and its list check accept every line.
  for (const std::string& e : G.errors) ADD_FAILURE() << e;
  for (const std::string& e : G.ext.errors) ADD_FAILURE() << e;
  // The PLP that always returns.
  auto it = G.list.plp.find(0x8AB12C);
  ASSERT_NE(it, G.list.plp.end());
  EXPECT_EQ(it->second, rg_plpReturns);
}

TEST(Entries, ChunkTableIsTheWholeTable) {
  const Game& G = game();
  const RgList& L = G.list;
  const std::set<uint32_t> want = tableWindows();
  ASSERT_EQ(want.size(), 173u);
  EXPECT_EQ(G.ext.chunkCount, 173);
  std::set<int> banks;
  for (uint32_t w : want) banks.insert((int)(w >> 16));
  EXPECT_EQ(std::set<int>(G.ext.banks.begin(), G.ext.banks.end()), banks);
  EXPECT_EQ(G.ext.banks.size(), 13u);

  std::set<uint32_t> got;
  for (const RgWindow& w : L.windows) {
    got.insert(w.start);
    char name[32];
    snprintf(name, sizeof name, "rc_chunk_%04x", (w.start >> 16) * 64 + ((w.start & 0xffff) >> 10));
    EXPECT_EQ(w.name, name) << "window " << hexAdr(w.start) << " (" << w.where << "): each window is a chunk line";
    EXPECT_GE(w.start & 0xffff, 0x8000u) << w.name << ": only the upper half of a bank has chunks";
  }
  EXPECT_EQ(L.windows.size(), got.size()) << "one declaration per chunk";
  EXPECT_EQ(got, want);
}

TEST(Entries, CountsAddUp) {
  const Game& G = game();
  const RgList& L = G.list;
  int sum[5] = {0, 0, 0, 0, 0};
  bool allKnown = true;
  std::map<int, int> bankSum, bankKnown;
  for (const RgWindow& w : L.windows) {
    if (w.total < 0) {
      allKnown = false;
      EXPECT_FALSE(w.checked) << w.name << ": complete without counts";
      continue;
    }
    bool statesKnown = true;
    for (int s = 0; s < 4; s++) {
      if (w.counts[s] < 0) statesKnown = false;
      else sum[s] += w.counts[s];
    }
    if (!statesKnown) allKnown = false;
    sum[4] += w.total;
    bankSum[(int)(w.start >> 16)] += w.total;
    bankKnown[(int)(w.start >> 16)]++;
    // A window with rules checks its counts in the generator.
    if (hasRulesFor(L, w.start)) {
      EXPECT_TRUE(w.checked) << w.name << ": rules without counts";
    }
  }
  const RgCountLine* whole = wholeSetCount(L);
  ASSERT_TRUE(whole) << "game.txt gives the whole set: count 00:0000-FF:FFFF N = N0 N1 N2 N3";
  for (int s = 0; s < 4; s++) ASSERT_GE(whole->counts[s], 0) << whole->where << " state " << s;
  for (int s = 0; s < 4; s++) EXPECT_LE(sum[s], whole->counts[s]) << "state " << s;
  // A recorded difference between the chunks' counts and the total.
  const Counts& un = G.ext.unaccounted;
  const int missing = std::max(un.total, 0);
  if (allKnown) {
    EXPECT_EQ(sum[4] + missing, whole->total);
    for (int s = 0; s < 4; s++) {
      EXPECT_EQ(sum[s] + std::max(un.s[s], 0), whole->counts[s]) << "state " << s;
    }
  } else {
    EXPECT_LE(sum[4], whole->total);
  }
  for (const auto& [bank, v] : G.ext.bankTotals) {
    int windows = 0;
    for (const RgWindow& w : L.windows)
      if ((int)(w.start >> 16) == bank) windows++;
    EXPECT_EQ(bankKnown[bank], windows) << v.second << ": every chunk of the bank needs its counts";
    EXPECT_EQ(bankSum[bank], v.first) << v.second;
  }
}

// A count line against the chunk declarations and the groups: equal to the
// chunks' counts where its ranges cover whole windows whose counts are known
// (the whole set with the recorded difference), never more than them where
// they are partly known; at least the groups inside it; at most the groups
// that touch it once every window it touches is complete (for the whole set,
// with the recorded difference); at least the states lines inside it give.
TEST(Entries, CountLinesAgreeWithChunksAndGroups) {
  const Game& G = game();
  const RgList& L = G.list;
  for (const RgCountLine& c : L.counts) {
    const Span sp = spanOf(L, c.ranges);
    const Counts& un = G.ext.unaccounted;
    if (sp.whole) {
      const int extra = sp.all ? std::max(un.total, 0) : 0;
      if (sp.sum.total >= 0) {
        EXPECT_EQ(sp.sum.total + extra, c.total) << c.where;
      }
      for (int s = 0; s < 4; s++) {
        if (c.counts[s] < 0 || sp.sum.s[s] < 0) continue;
        EXPECT_EQ(sp.sum.s[s] + (sp.all ? std::max(un.s[s], 0) : 0), c.counts[s]) << c.where << " state " << s;
      }
      // Partly known: what is known does not exceed the count.
      int known = 0;
      for (const RgWindow& w : L.windows)
        if (w.total >= 0 && insideRanges(c.ranges, w.start, w.start + 0x3ff)) known += w.total;
      EXPECT_LE(known, c.total) << c.where;
    } else if (sp.sum.total >= 0) {
      EXPECT_LE(c.total, sp.sum.total) << c.where << ": more entries than the windows it touches hold";
    }
    const GroupBounds gb = groupBounds(L, c.ranges);
    EXPECT_GE(c.total, gb.inside.total) << c.where << ": fewer entries than its groups hold";
    const bool complete = rangesComplete(L, c.ranges);
    if (complete) {
      EXPECT_LE(c.total, gb.touching.total + (sp.all ? std::max(un.total, 0) : 0))
          << c.where << ": more entries than the groups it touches hold";
    }
    int fromStates[4] = {0, 0, 0, 0};
    for (const RgStatesLine& l : L.states)
      if (inRanges(c.ranges, l.adr))
        for (int s = 0; s < 4; s++) fromStates[s] += (l.mask >> s) & 1;
    for (int s = 0; s < 4; s++) {
      if (c.counts[s] < 0) continue;
      if (gb.inside.s[s] >= 0) {
        EXPECT_GE(c.counts[s], gb.inside.s[s]) << c.where << " state " << s;
      }
      if (complete && gb.touching.s[s] >= 0) {
        EXPECT_LE(c.counts[s], gb.touching.s[s] + (sp.all ? std::max(un.s[s], 0) : 0)) << c.where << " state " << s;
      }
      EXPECT_GE(c.counts[s], fromStates[s]) << c.where << " state " << s << ": fewer than its states lines give";
    }
  }
}

// A states line against the groups, the rules and the exclusions: it lies in a
// group of its chunk (whose groups hold all its entries), no state of it is one
// its group counts 0 in, every rule that names the address does so in one of
// its states, and no exclusion takes one of its states away.
TEST(Entries, StatesLinesAgreeWithTheOtherLines) {
  const RgList& L = lists();
  ASSERT_FALSE(L.states.empty());
  for (const RgStatesLine& l : L.states) {
    EXPECT_TRUE(inGroupWithEntries(L, l.adr)) << l.where << ": " << hexAdr(l.adr) << " lies in no group of its chunk";
    for (const RgGroup& g : L.groups) {
      if (l.adr < g.start || l.adr > g.end) continue;
      for (int s = 0; s < 4; s++)
        if ((l.mask >> s & 1) && g.counts[s] == 0)
          ADD_FAILURE() << l.where << ": state " << s << " at " << hexAdr(l.adr) << ", where the group at " << g.where
                        << " has no entry in state " << s;
      if (g.total < popcount(l.mask))
        ADD_FAILURE() << l.where << ": more states than the group at " << g.where << " holds";
    }
    for (const auto& [e, where] : namedStarts(L))
      if (e.adr == l.adr && !(l.mask >> e.state & 1))
        ADD_FAILURE() << where << " gives " << hexAdr(l.adr) << " in state " << e.state << ", which " << l.where
                      << " does not list";
    for (const RgExclude& x : L.excludes)
      if (l.adr >= x.start && l.adr <= x.end && (x.stateMask & l.mask))
        ADD_FAILURE() << x.where << " excludes a state that " << l.where << " lists";
  }
  // Every address the rules start in all four states says so, and every
  // address said to have all four states is started by a rule in each.
  std::map<uint32_t, int> masks;
  for (const auto& [e, where] : namedStarts(L)) masks[e.adr] |= 1 << e.state;
  const std::vector<uint32_t> four = allStateAddresses(L);
  for (const auto& [a, m] : masks)
    if (m == 15) {
      EXPECT_NE(std::find(four.begin(), four.end(), a), four.end())
          << hexAdr(a) << " is given in all four states without a states line";
    }
  for (uint32_t a : four) EXPECT_EQ(masks[a], 15) << hexAdr(a) << " needs an entry or root in every state";
}

// An addresses line: no more addresses than entries in the same span, no
// fewer than the largest count of one state there, nor than the states lines
// inside it; with the entries known, the states lines' extra states fit in
// the difference.
TEST(Entries, AddressesLinesAgreeWithTheCounts) {
  const Game& G = game();
  const RgList& L = G.list;
  for (const RgAddressesLine& a : L.addresses) {
    const std::vector<std::pair<uint32_t, uint32_t>> r{{a.start, a.end}};
    Counts entries;  // the entries of the same span, where lines give them
    for (const RgCountLine& c : L.counts)
      if (c.ranges == r) {
        entries.total = c.total;
        std::copy(c.counts, c.counts + 4, entries.s);
      }
    const Span sp = spanOf(L, r);
    if (entries.total < 0 && sp.whole && sp.sum.total >= 0 && !sp.all) {
      entries.total = sp.sum.total;
      std::copy(sp.sum.s, sp.sum.s + 4, entries.s);
    }
    int statesInside = 0, extra = 0;
    for (const RgStatesLine& l : L.states)
      if (l.adr >= a.start && l.adr <= a.end) statesInside++, extra += popcount(l.mask) - 1;
    EXPECT_GE(a.n, statesInside) << a.where;
    if (entries.total >= 0) {
      EXPECT_LE(a.n, entries.total) << a.where;
      EXPECT_LE(extra, entries.total - a.n) << a.where
                                            << ": the states lines give more entries than "
                                               "addresses and entries leave room for";
    }
    for (int s = 0; s < 4; s++)
      if (entries.s[s] >= 0) {
        EXPECT_GE(a.n, entries.s[s]) << a.where << " state " << s;
      }
    // The groups bound it too: the entries of one state inside it lie at as
    // many addresses, and once its windows are complete the groups it touches
    // hold every entry there (for the whole set, with the recorded
    // difference).
    const GroupBounds gb = groupBounds(L, r);
    for (int s = 0; s < 4; s++)
      if (gb.inside.s[s] >= 0) {
        EXPECT_GE(a.n, gb.inside.s[s]) << a.where << " state " << s << ": fewer addresses than its groups' entries";
      }
    if (rangesComplete(L, r)) {
      EXPECT_LE(a.n + extra, gb.touching.total + (sp.all ? std::max(G.ext.unaccounted.total, 0) : 0))
          << a.where << ": more addresses (and extra states) than the groups it touches hold entries";
    }
  }
}

// An ends line against the lines inside its range: its first and last entries
// are not excluded in every state and, once the windows are complete, lie in
// groups with entries; no rule names an entry before its first or after its
// last, no group with entries lies wholly before its first or after its last,
// and no states line names an address outside them.
TEST(Entries, EndsLinesAgreeWithTheOtherLines) {
  const RgList& L = lists();
  for (const RgEndsLine& e : L.ends) {
    const uint32_t first = e.first >= 0 ? (uint32_t)e.first : e.start;
    const uint32_t last = e.last >= 0 ? (uint32_t)e.last : e.end;
    const bool complete = rangesComplete(L, {{e.start, e.end}});
    for (int32_t a : {e.first, e.last}) {
      if (a < 0) continue;
      if (complete) {
        EXPECT_TRUE(inGroupWithEntries(L, (uint32_t)a))
            << e.where << ": " << hexAdr((uint32_t)a) << " lies in no group with entries";
      }
      int mask = 0;
      for (const RgExclude& x : L.excludes)
        if ((uint32_t)a >= x.start && (uint32_t)a <= x.end) mask |= x.stateMask;
      EXPECT_NE(mask, 15) << e.where << ": " << hexAdr((uint32_t)a) << " is excluded in every state";
    }
    auto outside = [&](uint32_t a) { return a >= e.start && a <= e.end && (a < first || a > last); };
    for (const auto& [en, where] : namedStarts(L))
      EXPECT_FALSE(outside(en.adr)) << where << " gives " << hexAdr(en.adr) << ", outside the ends of " << e.where;
    for (const RgStatesLine& l : L.states)
      EXPECT_FALSE(outside(l.adr)) << l.where << " names " << hexAdr(l.adr) << ", outside the ends of " << e.where;
    for (const RgGroup& g : L.groups)
      if (g.total > 0 && g.start >= e.start && g.end <= e.end) {
        EXPECT_FALSE(g.end < first || g.start > last) << g.where << ": a group outside the ends of " << e.where;
      }
  }
}

TEST(Entries, GroupsAddUpToTheirChunks) {
  const RgList& L = lists();
  std::map<uint32_t, std::vector<const RgGroup*>> byChunk;
  for (const RgGroup& g : L.groups) {
    const RgWindow* ch = chunkOf(L, g.start);
    ASSERT_TRUE(ch) << g.where << ": group outside every declared window";
    byChunk[ch->start].push_back(&g);
  }
  for (auto& [w, gs] : byChunk) {
    const RgWindow& ch = *chunkOf(L, w);
    ASSERT_GE(ch.total, 0) << ch.name << ": groups in a chunk without counts";
    int total = 0, st[4] = {0, 0, 0, 0};
    bool known[4] = {true, true, true, true};
    for (const RgGroup* g : gs) {
      total += g->total;
      for (int s = 0; s < 4; s++) {
        if (g->counts[s] < 0) known[s] = false;
        else st[s] += g->counts[s];
      }
    }
    for (int s = 0; s < 4; s++) {
      if (ch.counts[s] < 0) continue;
      if (ch.checked && known[s]) {
        EXPECT_EQ(st[s], ch.counts[s]) << ch.name << " state " << s;
      } else {
        EXPECT_LE(st[s], ch.counts[s]) << ch.name << " state " << s;
      }
    }
    if (ch.checked) {
      EXPECT_EQ(total, ch.total) << ch.name;
    } else {
      EXPECT_LE(total, ch.total) << ch.name;
    }
  }
  for (const RgWindow& w : L.windows)
    if (w.checked) {
      EXPECT_TRUE(byChunk.count(w.start)) << w.name << ": complete without groups";
    }
}

TEST(Entries, TwinsOfBankZeroMatch) {
  const Game& G = game();
  const RgList& L = G.list;
  for (const auto& [bank, v] : G.ext.twins) {
    int sum = 0;
    for (const auto& [w, n] : G.ext.twinsIn) {
      if ((int)(w >> 16) != bank) continue;
      sum += n;
      const RgWindow* ch = chunkOf(L, w);
      ASSERT_TRUE(ch) << hexAdr(w);
      EXPECT_LE(n, ch->total) << ch->name;
      int inGroups = 0;
      for (const RgGroup& g : L.groups)
        if (!g.twin.empty() && (g.start & ~0x3ffu) == w) inGroups += g.total;
      EXPECT_LE(inGroups, n) << ch->name;
    }
    EXPECT_EQ(sum, v.first) << v.second;
    const auto bt = G.ext.bankTotals.find(bank);
    if (bt != G.ext.bankTotals.end()) {
      EXPECT_LE(v.first, bt->second.first);
    }
  }
  // The pairs themselves (one group in each bank, same addresses and counts)
  // are the generator's list check.
  int tagged = 0;
  for (const RgGroup& g : L.groups) tagged += !g.twin.empty();
  EXPECT_GT(tagged, 0);
  EXPECT_EQ(tagged % 2, 0);
}

TEST(Entries, OneNamePerAddress) {
  const RgList& L = lists();
  ASSERT_FALSE(L.names.empty());
  for (const auto& [adr, name] : L.names) EXPECT_GE(adr & 0xffff, 0x8000u) << L.nameWhere.at(adr);
  // The same name on two addresses only for the bank $00 / $80 twins. (Two
  // names for one address are refused by the reader.)
  std::map<std::string, std::vector<uint32_t>> byName;
  for (const auto& [adr, name] : L.names) byName[name].push_back(adr);
  for (const auto& [name, adrs] : byName) {
    ASSERT_LE(adrs.size(), 2u) << name;
    if (adrs.size() == 2) {
      EXPECT_EQ(adrs[0] >> 16, 0x00u) << name;
      EXPECT_EQ(adrs[1] >> 16, 0x80u) << name;
      EXPECT_EQ(adrs[0] & 0xffff, adrs[1] & 0xffff) << name;
    }
  }
}

// A plp line names a PLP that has an entry: in a complete chunk, whose groups
// hold all its entries, it lies in a group with entries (the generator checks
// the opcode on the image). A name may stand where no entry starts (a routine
// whose first instruction is left to the interpreter).
TEST(Entries, PlpLinesLieInStretchesWithEntries) {
  const RgList& L = lists();
  for (const auto& [adr, where] : L.plpWhere) {
    const RgWindow* ch = chunkOf(L, adr);
    ASSERT_TRUE(ch) << where;
    if (ch->checked) {
      EXPECT_TRUE(inGroupWithEntries(L, adr)) << where << ": " << hexAdr(adr) << " lies in no group with entries";
    }
  }
}

// Where the number of routine entry points of a range is known, the range has
// that many name lines.
TEST(Entries, NamesCountTheRoutineEntryPoints) {
  const Game& G = game();
  for (const Ext::NameCount& c : G.ext.nameCounts) {
    int n = 0;
    for (const auto& [adr, name] : G.list.names) n += adr >= c.start && adr <= c.end;
    EXPECT_EQ(n, c.n) << c.where << ": name lines in " << hexAdr(c.start) << "-" << hexAdr(c.end);
  }
}

// The reset entry exists in state 3 only; the five interrupt entries in all
// four states, and no other address.
TEST(Entries, ResetAndInterruptEntries) {
  const RgList& L = lists();
  const RgStatesLine* reset = nullptr;
  for (const RgStatesLine& l : L.states)
    if (l.adr == 0x008000) reset = &l;
  ASSERT_TRUE(reset) << "states 00:8000 3 (the reset entry)";
  EXPECT_EQ(reset->mask, 1 << 3) << reset->where;
  int found = 0;
  for (const auto& [e, where] : namedStarts(L))
    if (e.adr == reset->adr && e.state == 3) found++;
  for (const RgRun& r : L.runs)
    if (!r.root && r.start < reset->adr && r.end >= reset->adr)
      ADD_FAILURE() << r.where << ": a run through the reset entry";
  EXPECT_GE(found, 1) << "no rule gives the reset entry";
  const std::vector<uint32_t> four = allStateAddresses(L);
  EXPECT_EQ(std::set<uint32_t>(four.begin(), four.end()),
            (std::set<uint32_t>{0x00A968, 0x00A990, 0x00A991, 0x00F800, 0x80A96C}));
}

// The whole set (38,984 entries: 35,782 / 2,650 / 221 / 331) once the rules of
// every chunk are written: game.txt then carries the generator's own total
// line, so the last entry list cannot leave it out.
TEST(Entries, WholeSetOnceEveryChunkIsComplete) {
  const RgList& L = lists();
  const RgCountLine* whole = wholeSetCount(L);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->total, 38984) << whole->where;
  EXPECT_EQ(std::vector<int>(whole->counts, whole->counts + 4), (std::vector<int>{35782, 2650, 221, 331}))
      << whole->where;
  int incomplete = 0;
  for (const RgWindow& w : L.windows) incomplete += !w.checked;
  if (incomplete > 0)
    GTEST_SKIP() << incomplete << " of " << L.windows.size()
                 << " chunks are not complete yet; once all are, game.txt must hold the line total 38984";
  EXPECT_EQ(L.total, 38984) << "game.txt gives the whole set's total: total 38984";
  EXPECT_EQ(L.totalWhere.rfind("game.txt:", 0), 0u) << L.totalWhere;
  // 38,935 distinct addresses; 39 of them have entries in two or more states,
  // and every one of those has its states line: their extra states make up
  // the difference to the 38,984 entries.
  const RgAddressesLine* addresses = nullptr;
  for (const RgAddressesLine& a : L.addresses)
    if (a.start == 0x000000 && a.end == 0xFFFFFF) addresses = &a;
  ASSERT_TRUE(addresses) << "game.txt gives the whole set's distinct addresses";
  EXPECT_EQ(addresses->n, 38935) << addresses->where;
  int multi = 0, extra = 0;
  for (const RgStatesLine& l : L.states)
    if (popcount(l.mask) >= 2) {
      multi++;
      extra += popcount(l.mask) - 1;
    }
  EXPECT_EQ(multi, 39) << "states lines with two or more states";
  EXPECT_EQ(extra, whole->total - addresses->n) << "the extra states of the multi-state addresses";
}

// ------------------------------------------------------------------ fingerprint

std::vector<RgFpRecord> fingerprint(std::string& err) {
  std::vector<RgFpRecord> fp;
  if (!rg_parseFingerprint(readText(sourceRoot() / "gen" / "rom_fingerprint.txt"), "rom_fingerprint.txt", fp, err))
    fp.clear();
  return fp;
}

TEST(Fingerprint, Readable) {
  std::string err;
  const std::vector<RgFpRecord> fp = fingerprint(err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_GE(fp.size(), 10u);
  // The byte as the ROM holds it: banks $00-$3F show the bytes of banks
  // $80-$BF at $8000-$FFFF, so both name the same byte.
  auto romKey = [](uint32_t adr) { return (adr >> 16) < 0x40 ? adr | 0x800000 : adr; };
  std::map<uint32_t, std::pair<uint8_t, int>> bytes;
  for (const RgFpRecord& f : fp) {
    const int bank = (int)(f.adr >> 16);
    EXPECT_TRUE(bank < 0x40 || bank >= 0x80) << "line " << f.line << ": not a ROM bank";
    if (bank < 0xC0) {
      EXPECT_GE(f.adr & 0xffff, 0x8000u) << "line " << f.line << ": not a ROM address";
    }
    EXPECT_LE((f.adr & 0xffff) + f.bytes.size(), 0x10000u) << "line " << f.line;
    for (size_t i = 0; i < f.bytes.size(); i++) {
      const uint32_t a = romKey(f.adr + (uint32_t)i);
      EXPECT_FALSE(bytes.count(a)) << "line " << f.line << " overlaps line " << bytes[a].second;
      bytes[a] = {f.bytes[i], f.line};
    }
  }
  auto byteAt = [&](uint32_t adr) { return bytes[romKey(adr)].first; };
  auto has = [&](uint32_t adr) { return bytes.count(romKey(adr)) != 0; };
  // The vectors lead to the reset entry (state 3 only) and to the NMI vector
  // entry (all four states).
  const RgList& L = lists();
  ASSERT_TRUE(has(0xFFFC) && has(0xFFFD));
  const uint32_t reset = (uint32_t)(byteAt(0xFFFC) | byteAt(0xFFFD) << 8);
  bool resetStates = false;
  for (const RgStatesLine& l : L.states) resetStates = resetStates || (l.adr == reset && l.mask == 1 << 3);
  EXPECT_TRUE(resetStates) << "no states line gives " << hexAdr(reset) << " in state 3 only";
  ASSERT_TRUE(has(0xFFEA) && has(0xFFEB));
  const uint32_t nmi = (uint32_t)(byteAt(0xFFEA) | byteAt(0xFFEB) << 8);
  const std::vector<uint32_t> four = allStateAddresses(L);
  EXPECT_NE(std::find(four.begin(), four.end(), nmi), four.end()) << "the NMI vector target is entered in any state";
  // The JML at the NMI entry leads to the other four-state address in bank $80.
  ASSERT_TRUE(has(nmi) && byteAt(nmi) == 0x5C);
  const uint32_t handler = (uint32_t)byteAt(nmi + 3) << 16 | byteAt(nmi + 1) | byteAt(nmi + 2) << 8;
  EXPECT_NE(std::find(four.begin(), four.end(), handler), four.end());
  // A fingerprinted JSR, JMP or BRL leads into a chunk window, a JSL into one
  // or out of the chunks; where all of that chunk's entries are described,
  // into one of its groups.
  for (const RgFpRecord& f : fp) {
    const uint8_t op = f.bytes[0];
    const uint32_t bank = f.adr & 0xff0000;
    uint32_t target = 0;
    if ((op == 0x20 || op == 0x4C) && f.bytes.size() >= 3) {
      target = bank | f.bytes[1] | f.bytes[2] << 8;
    } else if (op == 0x82 && f.bytes.size() >= 3) {
      const int16_t d = (int16_t)(f.bytes[1] | f.bytes[2] << 8);
      target = bank | ((f.adr + 3 + (uint32_t)d) & 0xffff);
    } else if (op == 0x22 && f.bytes.size() >= 4) {
      target = (uint32_t)f.bytes[3] << 16 | f.bytes[1] | f.bytes[2] << 8;
    } else {
      continue;
    }
    const RgWindow* ch = chunkOf(L, target);
    if (!ch && op == 0x22) continue;
    ASSERT_TRUE(ch) << "line " << f.line << ": a jump to " << hexAdr(target) << " outside the chunks";
    if (!ch->checked) continue;
    bool inGroup = false;
    for (const RgGroup& g : L.groups)
      if (target >= g.start && target <= g.end) inGroup = true;
    EXPECT_TRUE(inGroup) << "line " << f.line << ": " << hexAdr(target) << " lies in no stretch of " << ch->name;
  }
}

// The game's image: the environment variable TBQ_ROM, else the image the
// build was configured with.
std::string romPath() {
  const char* env = getenv("TBQ_ROM");
  if (env && *env) return env;
#ifdef TBQ_GAME_ROM
  return TBQ_GAME_ROM;
#else
  return "";
#endif
}

TEST(Fingerprint, MatchesTheRomImage) {
  const std::string path = romPath();
  if (path.empty()) GTEST_SKIP() << "no ROM image configured (set TBQ_ROM to the game's image)";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "the ROM image named by TBQ_ROM cannot be read";
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Snes* snes = snes_init();
  ASSERT_TRUE(snes_loadRom(snes, data.data(), (int)data.size()));
  std::string err;
  for (const RgFpRecord& fp : fingerprint(err))
    for (size_t i = 0; i < fp.bytes.size(); i++) {
      const uint32_t a = (fp.adr & 0xff0000) | ((fp.adr + (uint32_t)i) & 0xffff);
      EXPECT_EQ(snes_read(snes, a), fp.bytes[i]) << hexAdr(a) << " (line " << fp.line << ")";
    }
  snes_free(snes);
}

// ------------------------------------------------------------------ with the image

// The configured image, read whole; empty (with the reason in `skip`) when
// there is none or it cannot be read.
std::vector<uint8_t> configuredImage(std::string& skip) {
  const std::string path = romPath();
  if (path.empty()) {
    skip = "no ROM image configured (set TBQ_ROM to the game's image): the generator's count check on the game's "
           "code was not run";
    return {};
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) skip = "the ROM image named by TBQ_ROM cannot be read";
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The game-like image the tests make in place of the game
// (tests/support/game_like_image.h), with or without a copier header.
bool isStandIn(const std::vector<uint8_t>& data) {
  static const std::vector<uint8_t> standIn = gameLikeImage();
  if (data.size() == standIn.size() + 512) return std::equal(standIn.begin(), standIn.end(), data.begin() + 512);
  return data == standIn;
}

// The figures the lists knowingly keep twice: the whole set's count (with
// `total` and the whole set's `addresses`) and the windows' own counts, which
// add up to fewer entries (game.txt's `#@ unaccounted`), the difference lying
// among the windows that no other stated sum covers. On the game's image one
// of the two sides is off by that difference.
struct KnownDifference {
  enum Side { NONE, WHOLE_SET, WINDOWS } off = NONE;
  std::vector<const RgWindow*> windows;  // WINDOWS: those whose counts the image shows off
  std::string text;  // what the image shows, for the output
};

std::string countsText(const int c[4]) {
  char b[96];
  snprintf(b, sizeof b, "%d = %d %d %d %d", c[0] + c[1] + c[2] + c[3], c[0], c[1], c[2], c[3]);
  return b;
}

// The windows game.txt names (`#@ unaccountedin`) as those the difference
// lies among.
std::set<uint32_t> windowsOfTheDifference(const Game& G) {
  std::set<uint32_t> out;
  for (const RgWindow& w : G.list.windows)
    if (insideRanges(G.ext.unaccountedIn, w.start, w.start + 0x3ff)) out.insert(w.start);
  return out;
}

KnownDifference knownDifference(const Game& G, const RgResult& res) {
  const RgList& L = G.list;
  KnownDifference k;
  const RgCountLine* whole = wholeSetCount(L);
  if (!whole) return k;
  int got[4] = {0, 0, 0, 0}, windows[4] = {0, 0, 0, 0}, stated[4];
  for (const RgEntry& e : res.entries) got[e.state]++;
  for (const RgWindow& w : L.windows)
    for (int s = 0; s < 4; s++) windows[s] += std::max(w.counts[s], 0);
  for (int s = 0; s < 4; s++) stated[s] = whole->counts[s];
  const bool wholeRight = std::equal(got, got + 4, stated), windowsRight = std::equal(got, got + 4, windows);
  k.text = "the image has " + countsText(got) + " entries; the whole set's count (" + whole->where + ") says " +
           countsText(stated) + ", the windows' counts add up to " + countsText(windows) + "\n";
  if (windowsRight) {
    k.off = KnownDifference::WHOLE_SET;
    k.text += "the difference the lists knowingly keep: the image agrees with the windows' counts, so the whole "
              "set's count, its total and its number of addresses are the figures that are off\n";
  } else if (wholeRight) {
    k.off = KnownDifference::WINDOWS;
    k.text += "the difference the lists knowingly keep: the image agrees with the whole set's count; the windows "
              "that no other sum covers and whose counts are off (their groups and the counts inside them go "
              "with them):\n";
    const std::set<uint32_t> open = windowsOfTheDifference(G);
    for (const RgWindow& w : L.windows) {
      if (!open.count(w.start)) continue;
      int in[4] = {0, 0, 0, 0};
      for (auto it = res.entries.lower_bound({w.start, 0}); it != res.entries.end() && it->adr < w.start + 0x400; ++it)
        in[it->state]++;
      if (std::equal(in, in + 4, w.counts)) continue;
      k.windows.push_back(&w);
      k.text += "  " + w.name + " (" + w.where + "): the list " + countsText(w.counts) + ", the image " +
                countsText(in) + "\n";
    }
  }
  return k;
}

bool insideWindows(const std::vector<const RgWindow*>& ws, uint32_t lo, uint32_t hi) {
  for (const RgWindow* w : ws)
    if (lo >= w->start && hi <= w->start + 0x3ff) return true;
  return false;
}

// The lists without the side of the known difference that the image shows
// off: all their other counts stay.
RgList withoutKnownDifference(const RgList& L, const KnownDifference& k) {
  RgList out = L;
  auto erase = [](auto& v, auto pred) { v.erase(std::remove_if(v.begin(), v.end(), pred), v.end()); };
  if (k.off == KnownDifference::WHOLE_SET) {
    out.total = -1;
    erase(out.counts, [](const RgCountLine& c) {
      return c.ranges.size() == 1 && c.ranges[0].first == 0 && c.ranges[0].second == 0xffffff;
    });
    erase(out.addresses, [](const RgAddressesLine& a) { return a.start == 0 && a.end == 0xffffff; });
    return out;
  }
  for (RgWindow& w : out.windows)
    if (insideWindows(k.windows, w.start, w.start + 0x3ff)) {
      w.total = -1;
      for (int& c : w.counts) c = -1;
    }
  std::set<std::string> routines;
  for (const RgGroup& g : out.groups)
    if (insideWindows(k.windows, g.start, g.end) && !g.routine.empty()) routines.insert(g.routine);
  erase(out.groups, [&](const RgGroup& g) { return insideWindows(k.windows, g.start, g.end); });
  erase(out.routines, [&](const RgRoutine& r) { return routines.count(r.name) > 0; });
  erase(out.counts, [&](const RgCountLine& c) {
    for (auto [lo, hi] : c.ranges)
      if (!insideWindows(k.windows, lo, hi)) return false;
    return true;
  });
  erase(out.addresses, [&](const RgAddressesLine& a) { return insideWindows(k.windows, a.start, a.end); });
  return out;
}

// What the stand-in can show: it holds the fingerprint's bytes and nothing
// else of the game, so the facts that rest on those bytes alone hold on it:
// the reset entry and the interrupt entries have their states, and every plp
// line finds its PLP.
void checkWhatTheStandInShows(const RgImage& img, const RgList& L, const RgResult& res) {
  for (const RgStatesLine& l : L.states) {
    if (l.adr != 0x008000 && l.mask != 15) continue;
    int got = 0;
    for (auto it = res.entries.lower_bound({l.adr, 0}); it != res.entries.end() && it->adr == l.adr; ++it)
      got |= 1 << it->state;
    EXPECT_EQ(got, l.mask) << l.where << ": the states of " << hexAdr(l.adr);
  }
  for (const auto& [adr, where] : L.plpWhere)
    EXPECT_TRUE(rg_isRom(img, adr) && rg_byte(img, adr) == 0x28) << where << ": no PLP at " << hexAdr(adr);
}

// The difference the lists knowingly keep, told apart on made-up results:
// it lies among whole windows that game.txt names; an image that agrees with the
// windows puts the whole set's figures aside, one that agrees with the whole
// set puts aside only the windows that differ among those, and every other
// count stays.
TEST(Entries, TheKnownDifferenceIsToldApart) {
  const Game& G = game();
  const RgList& L = G.list;
  // Whole declared windows, none of them inside a count line but the whole
  // set's (such a line would settle it).
  const std::set<uint32_t> open = windowsOfTheDifference(G);
  ASSERT_FALSE(open.empty()) << "game.txt: #@ unaccountedin names the windows the difference lies among";
  for (const RgCountLine& c : L.counts)
    for (uint32_t w : open)
      EXPECT_TRUE(&c == wholeSetCount(L) || !insideRanges(c.ranges, w, w + 0x3ff)) << c.where << " covers " << hexAdr(w);
  const Counts& un = G.ext.unaccounted;
  ASSERT_GT(un.total, 0);
  // Entries as the windows' counts give them.
  RgResult asWindows;
  for (const RgWindow& w : L.windows)
    for (int s = 0; s < 4; s++)
      for (int i = 0; i < w.counts[s]; i++) asWindows.entries.insert({w.start + (uint32_t)i, s});
  KnownDifference k = knownDifference(G, asWindows);
  EXPECT_EQ(k.off, KnownDifference::WHOLE_SET) << k.text;
  RgList rest = withoutKnownDifference(L, k);
  EXPECT_EQ(rest.total, -1);
  EXPECT_EQ(wholeSetCount(rest), nullptr);
  EXPECT_EQ(rest.counts.size() + 1, L.counts.size());
  EXPECT_EQ(rest.groups.size(), L.groups.size());
  // The rest of the whole set in one of those windows, and in one that a sum
  // covers.
  for (uint32_t where : {*open.begin(), 0x008000u}) {
    SCOPED_TRACE(hexAdr(where));
    RgResult asWhole = asWindows;
    for (int s = 0; s < 4; s++)
      for (int i = 0; i < std::max(un.s[s], 0); i++) asWhole.entries.insert({where + 0x3ff - (uint32_t)i, s});
    k = knownDifference(G, asWhole);
    EXPECT_EQ(k.off, KnownDifference::WINDOWS) << k.text;
    const bool known = open.count(where) > 0;
    ASSERT_EQ(k.windows.size(), known ? 1u : 0u) << k.text;
    rest = withoutKnownDifference(L, k);
    for (size_t i = 0; i < L.windows.size(); i++)
      EXPECT_EQ(rest.windows[i].total < 0, known && L.windows[i].start == where) << L.windows[i].name;
    size_t groupsThere = 0;
    for (const RgGroup& g : L.groups) groupsThere += known && (g.start & ~0x3ffu) == where;
    EXPECT_EQ(rest.groups.size() + groupsThere, L.groups.size());
    EXPECT_EQ(rest.total, L.total);
  }
  // Neither side.
  RgResult neither = asWindows;
  neither.entries.insert({0x7e0000, 0});
  EXPECT_EQ(knownDifference(G, neither).off, KnownDifference::NONE);
}

// The generator on the configured image, as the build runs it: the
// fingerprint first, then every list, every count checked. The difference
// the lists knowingly keep is said apart and fails nothing; any other fails.
// On the stand-in image of the tests only what it can show is checked.
TEST(EntriesOnTheImage, GeneratorCountsMatch) {
  std::string skip;
  const std::vector<uint8_t> data = configuredImage(skip);
  if (data.empty()) GTEST_SKIP() << skip;
  RgImage img;
  std::string err;
  ASSERT_TRUE(rg_loadImage(img, data, err)) << err;
  std::vector<RgFpRecord> fp;
  ASSERT_TRUE(
      rg_parseFingerprint(readText(sourceRoot() / "gen" / "rom_fingerprint.txt"), "rom_fingerprint.txt", fp, err))
      << err;
  ASSERT_TRUE(rg_checkFingerprint(img, fp, "rom_fingerprint.txt", err)) << err;
  const Game& G = game();
  const RgList& list = G.list;
  ASSERT_TRUE(G.errors.empty());
  EXPECT_EQ(list.windows.size(), 173u);
  RgResult res;
  const bool same = rg_resolve(img, list, res, err);
  EXPECT_EQ(res.listErrors, 0) << err;
  // Every entry lies in a complete chunk: the others have no rules yet.
  for (const RgEntry& e : res.entries) {
    const RgWindow* ch = chunkOf(list, e.adr);
    ASSERT_TRUE(ch) << hexAdr(e.adr);
    EXPECT_TRUE(ch->checked) << hexAdr(e.adr) << " state " << e.state << " in " << ch->name;
  }
  if (isStandIn(data)) {
    printf("the configured image is the tests' stand-in for the game (tests/support/game_like_image.h): it holds "
           "the fingerprint's bytes and none of the game's code, so the lists' counts cannot be checked on it (%d "
           "differ there); checked instead: the fingerprint, that every entry lies in a complete chunk, the states "
           "of the reset and interrupt entries, and every plp line's PLP\n",
           res.differences);
    checkWhatTheStandInShows(img, list, res);
  } else if (!same) {
    const KnownDifference k = knownDifference(G, res);
    printf("%s", k.text.c_str());
    if (k.off == KnownDifference::NONE) {
      ADD_FAILURE() << "neither side of the difference the lists knowingly keep (game.txt) agrees with the image; "
                       "every difference:\n"
                    << err;
    } else {
      RgResult rest;
      std::string other;
      EXPECT_TRUE(rg_resolve(img, withoutKnownDifference(list, k), rest, other))
          << "beyond the difference the lists knowingly keep (said above), these counts differ on the image:\n"
          << other;
    }
  }
  rg_freeImage(img);
}

// The program's verify mode: 3,000 frames of the bot script, the machine on
// the generated code against the interpreter, the full state compared after
// every frame.
TEST(EntriesOnTheImage, BotVerify3000Frames) {
#if defined(TBQ_GAME_ROM) && defined(TBQ_GAME_PROGRAM)
  const std::string cmd = std::string("\"") + TBQ_GAME_PROGRAM + "\" --rom \"" + TBQ_GAME_ROM + "\" --verify 3000 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p) << "the program could not be started";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("verify OK: 3000 frames"), std::string::npos) << out;
#else
  GTEST_SKIP() << "no ROM image configured (configure with TBQ_ROM set to the game's image): the "
                  "3,000-frame bot verify was not run";
#endif
}

}  // namespace
