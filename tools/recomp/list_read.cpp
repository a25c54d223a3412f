// The entry-list reader: one function per kind of line, found by its first
// word in a table; a coverage-file line (address and coverage state) has no
// keyword.
#include <cctype>
#include <cstdio>

#include "recomp.h"
#include "words.h"

// Turns entry-list text into records of an RgList, line by line, stopping at the first line that
// cannot stand. rg_parseList cuts out lines and words, readLine picks the reader, and the reader
// checks the words and appends a record. The parse helpers only return false; the readers turn
// that into a message through ListLine::fail, which writes the caller's err. Helpers for optional
// parts share one word index, so they must run in the order the words stand. Checks here concern a
// single line or a duplicate; agreement between different kinds of line is left to rg_checkList
// and rg_resolve.
static bool parseInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  int r = 0;
  for (char c : s) {
    if (!isdigit((unsigned char)c)) return false;
    r = r * 10 + (c - '0');
    // Checked after each digit, so r is at most 100000000 before the next multiplication and the
    // result, at most 1000000009, still fits an int.
    if (r > 100000000) return false;
  }
  v = r;
  return true;
}

// "0123", "all" or one digit: a mask of states 0-3.
static bool parseStates(const std::string& s, int& mask) {
  if (s == "all") {
    mask = 15;
    return true;
  }
  mask = 0;
  for (char c : s) {
    if (c < '0' || c > '3') return false;
    // Digits may come in any order, and a repeated one sets the same bit again: "02" gives 1 | 4 =
    // 5.
    mask |= 1 << (c - '0');
  }
  // An empty string leaves the mask at 0 and is refused here.
  return mask != 0;
}

static bool parseState(const std::string& s, int& st) {
  // The comma expression assigns st only once the tests have passed, so a failed parse leaves it
  // as it was.
  return s.size() == 1 && s[0] >= '0' && s[0] <= '3' && (st = s[0] - '0', true);
}

// "N0 N1 N2 N3" at t[i], '-' for a count that is not checked.
static bool parseCounts(const std::vector<std::string>& t, size_t i, int c[4]) {
  // The bound is checked for the four words together, so the loop can index without further tests.
  // On a bad word the counts before it have already been written.
  if (i + 4 > t.size()) return false;
  for (int s = 0; s < 4; s++) {
    if (t[i + s] == "-") c[s] = -1;
    else if (!parseInt(t[i + s], c[s])) return false;
  }
  return true;
}

// The counts per state add up to the total when all are given, and never
// exceed it.
static bool countsAddUp(int total, const int c[4]) {
  int sum = 0;
  bool all = true;
  for (int s = 0; s < 4; s++) {
    // A negative count means "not checked" and turns the exact comparison into an upper bound.
    // With total 5, "2 - 3 -" passes (5 <= 5), "2 1 3 0" fails (6 is not 5) and "4 - 3 -" fails (7
    // > 5).
    if (c[s] < 0) all = false;
    else sum += c[s];
  }
  return all ? sum == total : sum <= total;
}

// "START-END" within one bank.
static bool parseRange(const std::string& s, uint32_t& a, uint32_t& b) {
  const size_t d = s.find('-');
  // The first '-' splits the word. The conditions run left to right, so a and b are compared only
  // after both have been parsed.
  return d != std::string::npos && rg_parseAdr(s.substr(0, d), a) && rg_parseAdr(s.substr(d + 1), b) &&
         (a >> 16) == (b >> 16) && a <= b;
}

// "START-END" that may span banks.
static bool parseSpan(const std::string& s, uint32_t& a, uint32_t& b) {
  const size_t d = s.find('-');
  return d != std::string::npos && rg_parseAdr(s.substr(0, d), a) && rg_parseAdr(s.substr(d + 1), b) && a <= b;
}

static bool isName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum((unsigned char)c) && c != '_') return false;
  return true;
}

namespace {

// One line being read: its words, its place, and the message of a line that
// cannot stand ("FILE:LINE: what: the line").
struct ListLine {
  // The members are references, err included: a ListLine is valid only while the words and text of
  // the current line live, and whatever a record keeps must be copied out of it.
  const std::vector<std::string>& t;
  const std::string& text;
  const std::string& file;
  int lineNo;
  std::string& err;

  // rg_resolve cuts this text at its last ':' to get the file name back, so the line number has to
  // stay the last part.
  std::string where() const { return file + ":" + std::to_string(lineNo); }
  // Returns false so that a reader can report and give up in one statement. Only the line number
  // goes through the fixed buffer; the file name and the line are joined as strings and are not
  // cut short.
  bool fail(const char* what) const {
    char at[64];
    snprintf(at, sizeof at, ":%d: ", lineNo);
    err = file + at + what + ": " + text;
    return false;
  }
  bool fail(const std::string& what) const { return fail(what.c_str()); }
};

}  // namespace

// A coverage file line: address and coverage state (e*4 + xf*2 + mf).
static bool readCoverage(const ListLine& l, uint32_t adr, RgList& list) {
  int n = 0;
  if (!parseInt(l.t[1], n) || n > 7) return l.fail("bad coverage state");
  RgEntryLine e;
  e.adr = adr;
  // Keeps xf and mf and drops the e bit: coverage state 6 becomes state 2, and 5 becomes 1.
  e.state = n & 3;
  e.where = l.where();
  // rg_checkList uses this mark to refuse such lines in lists that declare chunks.
  e.coverage = true;
  list.entries.push_back(e);
  return true;
}

static bool readEntry(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  uint32_t a1 = 0;
  int st = 0;
  if (t.size() != 3 || !rg_parseAdr(t[1], a1) || !parseState(t[2], st)) return l.fail("expected: entry BB:AAAA STATE");
  RgEntryLine e;
  e.adr = a1;
  e.state = st;
  e.where = l.where();
  list.entries.push_back(e);
  return true;
}

// The run's addresses and state from word `i` on (a root has no end);
// `i` moves past them.
static bool readRunStart(const ListLine& l, RgRun& r, size_t& i) {
  const std::vector<std::string>& t = l.t;
  // Three words are enough to read t[1] and, for a run, t[2]; the state may be a fourth word and
  // gets its own bound check below.
  if (t.size() < 3 || !rg_parseAdr(t[i++], r.start)) return l.fail("bad start address");
  if (!r.root) {
    if (!rg_parseAdr(t[i++], r.end)) return l.fail("bad end address");
    if ((r.end >> 16) != (r.start >> 16) || r.end < r.start)
      return l.fail("a run ends in the bank it starts in, not before its start");
  }
  if (i >= t.size() || !parseState(t[i++], r.state)) return l.fail("bad state");
  return true;
}

// The counts the run is expected to have, if given: "= N", then
// ": N0 N1 N2 N3" per state if wanted; `i` moves past them.
static bool readRunCounts(const ListLine& l, RgRun& r, size_t& i) {
  const std::vector<std::string>& t = l.t;
  // Without "=" the expected count stays at -1, which rg_resolve does not compare.
  if (i >= t.size() || t[i] != "=") return true;
  if (i + 1 >= t.size() || !parseInt(t[i + 1], r.expect)) return l.fail("expected '= COUNT' after the state");
  i += 2;
  if (i >= t.size() || t[i] != ":") return true;
  if (!parseCounts(t, i + 1, r.expectStates)) return l.fail("expected ': N0 N1 N2 N3'");
  if (!countsAddUp(r.expect, r.expectStates)) return l.fail("the counts per state do not add up to the count");
  // Steps over ":" and four counts. In "root 00:c000 0 = 5 : 5 0 0 0" the index goes from 3 to 5
  // and then to 10, the number of words.
  i += 5;
  return true;
}

// The ranges a root's run is kept in ("in BB:AAAA-BB:AAAA", any number);
// `i` moves past them.
static bool readRunRanges(const ListLine& l, RgRun& r, size_t& i) {
  const std::vector<std::string>& t = l.t;
  // For a run the loop does not start, so an "in" there is left over and readRun refuses the line.
  while (r.root && i < t.size() && t[i] == "in") {
    uint32_t lo, hi;
    if (i + 1 >= t.size() || !parseRange(t[i + 1], lo, hi)) return l.fail("expected 'in BB:AAAA-BB:AAAA'");
    r.within.push_back({lo, hi});
    i += 2;
  }
  return true;
}

// Serves both keywords. The three helpers pass the index along, each beginning where the one
// before stopped.
static bool readRun(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  const bool root = t[0] == "root";
  size_t i = 1;
  RgRun r{};
  r.root = root;
  r.line = l.lineNo;
  r.where = l.where();
  // The record starts zeroed, and 0 would be a real expectation of no entries, so "not given" has
  // to be set to -1 explicitly.
  r.expect = -1;
  for (int s = 0; s < 4; s++) r.expectStates[s] = -1;
  if (!readRunStart(l, r, i) || !readRunCounts(l, r, i) || !readRunRanges(l, r, i)) return false;
  // Words that no helper consumed end up here, so a misspelt or misplaced option is an error and
  // is not silently ignored.
  if (i != t.size())
    return l.fail(root ? "expected: root BB:AAAA STATE [= N [: N0 N1 N2 N3]] [in RANGE]..."
                       : "expected: run BB:AAAA BB:AAAA STATE [= N [: N0 N1 N2 N3]]");
  list.runs.push_back(r);
  return true;
}

static bool readSpan(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgSpan s{};
  s.line = l.lineNo;
  s.where = l.where();
  // The addresses are compared only after both have parsed, since the conditions stop at the first
  // failure.
  if (t.size() != 4 || !rg_parseAdr(t[1], s.start) || !rg_parseAdr(t[2], s.end) || !parseStates(t[3], s.stateMask) ||
      (s.end >> 16) != (s.start >> 16) || s.end < s.start)
    return l.fail("expected: span BB:AAAA BB:AAAA STATES");
  list.spans.push_back(s);
  return true;
}

static bool readExclude(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  uint32_t a2 = 0;
  RgExclude x{};
  // Without a states word the exclusion covers all four states.
  x.stateMask = 15;
  x.where = l.where();
  size_t i = 1;
  if (t.size() < 2 || !rg_parseAdr(t[i++], x.start)) return l.fail("bad address");
  x.end = x.start;
  // The second word is tried as an address first and, if it is not one, is left for the states.
  // "exclude 00:c010 13" thus covers one address in states 1 and 3, mask 2 | 8 = 10.
  if (i < t.size() && rg_parseAdr(t[i], a2)) {
    x.end = a2;
    i++;
  }
  if (i < t.size() && !parseStates(t[i++], x.stateMask)) return l.fail("bad states");
  if (i != t.size() || x.end < x.start) return l.fail("expected: exclude BB:AAAA [BB:AAAA] [STATES]");
  if ((x.end >> 16) != (x.start >> 16)) return l.fail("an exclusion ends in the bank it starts in");
  list.excludes.push_back(x);
  return true;
}

static bool readPlp(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  uint32_t a1 = 0;
  int st = 0;
  if (t.size() != 3 || !rg_parseAdr(t[1], a1) || (t[2] != "none" && !parseState(t[2], st)))
    return l.fail("expected: plp BB:AAAA STATE|none");
  // plp and plpWhere are filled together under the same key, so the message can look up where the
  // first line stands.
  if (list.plpWhere.count(a1)) return l.fail("the PLP at this address is already given at " + list.plpWhere[a1]);
  // "none" is stored as a value of its own, not left out: for an address missing from the map
  // emitEntry picks a likely state itself, while for rg_plpReturns it emits a plain return.
  list.plp[a1] = t[2] == "none" ? rg_plpReturns : st;
  list.plpWhere[a1] = l.where();
  return true;
}

// The common start of window and chunk lines: no counts stated (-1), and checked. readChunk later
// clears the checked flag unless the line says "complete".
static RgWindow newWindow(const ListLine& l) {
  RgWindow w{};
  w.line = l.lineNo;
  w.where = l.where();
  for (int s = 0; s < 4; s++) w.counts[s] = -1;
  w.total = -1;
  w.checked = true;
  return w;
}

static bool addWindow(const ListLine& l, const RgWindow& w, RgList& list) {
  // Window and chunk lines share this list, so a window given once by each keyword is refused too.
  for (const RgWindow& o : list.windows)
    if (o.start == w.start) return l.fail("window declared twice");
  list.windows.push_back(w);
  return true;
}

static bool readWindow(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgWindow w = newWindow(l);
  // The low ten bits must be zero: 00:c400 passes, 00:c410 leaves $10 and fails.
  if (t.size() != 6 || !rg_parseAdr(t[1], w.start) || (w.start & 0x3ff) != 0)
    return l.fail("expected: window BB:AAAA N0 N1 N2 N3 (address a multiple of $400)");
  if (!parseCounts(t, 2, w.counts)) return l.fail("bad count");
  return addWindow(l, w, list);
}

// The chunk's counts, if given ("total N = N0 N1 N2 N3" from word `i`);
// `i` moves past them.
static bool readChunkTotal(const ListLine& l, RgWindow& w, size_t& i) {
  const std::vector<std::string>& t = l.t;
  if (i >= t.size() || t[i] != "total") return true;
  // The seven words are "total", N, "=" and four counts; their presence is checked before any of
  // them is read.
  if (i + 7 > t.size() || !parseInt(t[i + 1], w.total) || t[i + 2] != "=" || !parseCounts(t, i + 3, w.counts))
    return l.fail("expected: total N = N0 N1 N2 N3");
  if (!countsAddUp(w.total, w.counts)) return l.fail("the counts per state do not add up to the total");
  i += 7;
  return true;
}

static bool readChunk(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgWindow w = newWindow(l);
  uint32_t slot = 0;
  if (t.size() < 5 || !rg_parseAdr(t[2], w.start) || (w.start & 0x3ff) != 0 || t[3] != "slot" ||
      !rg_parseHex(t[4], slot))
    return l.fail("expected: chunk NAME BB:AAAA slot SS [total N = N0 N1 N2 N3] [complete]");
  w.name = t[1];
  // The number in the name includes the bank, the slot does not: 00:b000 gives rc_chunk_002c and
  // 80:b000 gives rc_chunk_202c, both with slot 2c. rg_emitChunk forms the function name in the
  // same way.
  const std::string want = rg_fmt("rc_chunk_%04x", w.start >> 10);
  if (w.name != want) return l.fail("the chunk of this window is " + want);
  if (slot != ((w.start & 0xffff) >> 10)) return l.fail("the slot is not the window's");
  size_t i = 5;
  if (!readChunkTotal(l, w, i)) return false;
  // While a chunk is not complete, rg_resolve does not compare its counts and roots do not follow
  // code into it.
  w.checked = false;
  if (i < t.size() && t[i] == "complete") {
    w.checked = true;
    i++;
  }
  if (i != t.size()) return l.fail("unexpected words after the chunk declaration");
  return addWindow(l, w, list);
}

static bool readGroup(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgGroup g{};
  g.where = l.where();
  if (t.size() < 8 || !parseRange(t[1], g.start, g.end) || !parseInt(t[2], g.total) || t[3] != "=" ||
      !parseCounts(t, 4, g.counts))
    return l.fail("expected: group BB:AAAA-BB:AAAA N = N0 N1 N2 N3 [routine NAME] [twin TAG]");
  // Clearing the low ten bits gives the window of each end; the two must be equal. 00:c3f0-00:c40f
  // spans $C000 and $C400 and is refused.
  if ((g.start & ~0x3ffu) != (g.end & ~0x3ffu)) return l.fail("a group lies in one window");
  if (!countsAddUp(g.total, g.counts)) return l.fail("the counts per state do not add up to the count");
  // The options come in pairs after the eight fixed words, in either order; if one is repeated,
  // the last one counts. Whether the routine has a line of its own is checked in rg_checkList,
  // because that line may come later.
  for (size_t i = 8; i < t.size(); i += 2) {
    if (i + 1 >= t.size() || !isName(t[i + 1])) return l.fail("expected: routine NAME / twin TAG");
    if (t[i] == "routine") g.routine = t[i + 1];
    else if (t[i] == "twin") g.twin = t[i + 1];
    else return l.fail("expected: routine NAME / twin TAG");
  }
  list.groups.push_back(g);
  return true;
}

static bool readRoutine(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgRoutine r{};
  r.where = l.where();
  if (t.size() != 8 || !isName(t[1]) || !parseInt(t[2], r.total) || t[3] != "=" || !parseCounts(t, 4, r.counts))
    return l.fail("expected: routine NAME N = N0 N1 N2 N3");
  if (!countsAddUp(r.total, r.counts)) return l.fail("the counts per state do not add up to the count");
  r.name = t[1];
  // rg_resolve adds up the groups by routine name, so one name may have only one set of expected
  // counts.
  for (const RgRoutine& o : list.routines)
    if (o.name == r.name) return l.fail("routine counted twice");
  list.routines.push_back(r);
  return true;
}

static bool readStates(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgStatesLine s{0, 0, l.where()};
  // parseStates would accept "all", so it is refused here by name: this line wants the digits
  // written out.
  if (t.size() != 3 || !rg_parseAdr(t[1], s.adr) || t[2] == "all" || !parseStates(t[2], s.mask))
    return l.fail("expected: states BB:AAAA DIGITS (the states 0-3 the address has, e.g. 01)");
  // The mask cannot show a repeated digit, so the text is searched: in "010" the first 0 is found
  // again at index 2.
  for (size_t i = 0; i < t[2].size(); i++)
    if (t[2].find(t[2][i], i + 1) != std::string::npos) return l.fail("a state named twice");
  for (const RgStatesLine& o : list.states)
    if (o.adr == s.adr) return l.fail("the states of this address are given at " + o.where);
  list.states.push_back(s);
  return true;
}

static bool readAddresses(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgAddressesLine a{0, 0, 0, l.where()};
  if (t.size() != 3 || !parseSpan(t[1], a.start, a.end) || !parseInt(t[2], a.n))
    return l.fail("expected: addresses BB:AAAA-BB:AAAA N");
  list.addresses.push_back(a);
  return true;
}

static bool readCount(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  RgCountLine c{};
  c.where = l.where();
  size_t i = 1;
  uint32_t lo, hi;
  // Takes ranges until a word does not parse as one; that word must be the total. In "count A B 9
  // = 4 5 0 0", with A and B as ranges, i stops at 3 and 3 + 6 matches the nine words.
  while (i < t.size() && parseSpan(t[i], lo, hi)) {
    c.ranges.push_back({lo, hi});
    i++;
  }
  if (c.ranges.empty() || i + 6 != t.size() || !parseInt(t[i], c.total) || t[i + 1] != "=" ||
      !parseCounts(t, i + 2, c.counts))
    return l.fail("expected: count BB:AAAA-BB:AAAA [BB:AAAA-BB:AAAA...] N = N0 N1 N2 N3");
  if (!countsAddUp(c.total, c.counts)) return l.fail("the counts per state do not add up to the count");
  list.counts.push_back(c);
  return true;
}

static bool readEnds(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  // -1 marks an end that is not stated. Addresses are bank and offset, 24 bits, so they stay
  // positive as int32_t and cannot be mistaken for it.
  RgEndsLine e{0, 0, -1, -1, l.where()};
  if (t.size() != 4 || !parseSpan(t[1], e.start, e.end))
    return l.fail("expected: ends BB:AAAA-BB:AAAA FIRST LAST (addresses, '-' for one not stated)");
  for (int k = 0; k < 2; k++) {
    const std::string& v = t[2 + k];
    if (v == "-") continue;
    uint32_t a1 = 0;
    if (!rg_parseAdr(v, a1)) return l.fail("expected an address or '-' for FIRST and LAST");
    if (a1 < e.start || a1 > e.end) return l.fail("FIRST and LAST lie inside the range");
    (k == 0 ? e.first : e.last) = (int32_t)a1;
  }
  // With '-' twice the line would check nothing, so it is refused.
  if (e.first < 0 && e.last < 0) return l.fail("an ends line states FIRST, LAST or both");
  if (e.first >= 0 && e.last >= 0 && e.first > e.last) return l.fail("FIRST lies after LAST");
  list.ends.push_back(e);
  return true;
}

static bool readTotal(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  int n = 0;
  if (t.size() != 2 || !parseInt(t[1], n)) return l.fail("expected: total COUNT");
  // The place, not the number, tells whether a total was given, since 0 is a valid total.
  if (!list.totalWhere.empty()) return l.fail("the total is already given at " + list.totalWhere);
  list.total = n;
  list.totalWhere = l.where();
  return true;
}

static bool readName(const ListLine& l, RgList& list) {
  const std::vector<std::string>& t = l.t;
  uint32_t a1 = 0;
  if (t.size() != 3 || !rg_parseAdr(t[1], a1)) return l.fail("expected: name BB:AAAA NAME");
  for (char c : t[2])
    if (!isalnum((unsigned char)c) && c != '_') return l.fail("a name is letters, digits and _");
  // One name per address; the same name at two addresses is not refused. emitEntry writes the name
  // into the comment beside the entry's label.
  if (list.names.count(a1))
    return l.fail("this address is already named " + list.names[a1] + " at " + list.nameWhere[a1]);
  list.names[a1] = t[2];
  list.nameWhere[a1] = l.where();
  return true;
}

// A new kind of line needs its reader and a row here. "run" and "root" share a reader, which tells
// them apart by the first word.
static const struct {
  const char* keyword;
  bool (*read)(const ListLine& l, RgList& list);
} kLineKinds[] = {
    {"entry", readEntry},     {"run", readRun},         {"root", readRun},      {"span", readSpan},
    {"exclude", readExclude}, {"plp", readPlp},         {"window", readWindow}, {"chunk", readChunk},
    {"group", readGroup},     {"routine", readRoutine}, {"states", readStates}, {"addresses", readAddresses},
    {"count", readCount},     {"ends", readEnds},       {"total", readTotal},   {"name", readName},
};

static bool readLine(const ListLine& l, RgList& list) {
  uint32_t adr = 0;
  // Tried before the keywords; a two-word line such as "total 2076" gets past it because its first
  // word is not an address. The words must not be empty, which rg_parseList ensures.
  if (l.t.size() == 2 && rg_parseAdr(l.t[0], adr)) return readCoverage(l, adr, list);
  for (const auto& k : kLineKinds)
    if (l.t[0] == k.keyword) return k.read(l, list);
  return l.fail("unknown line");
}

// Appends to the list without clearing it, so several texts can be read into one list and
// duplicates between them are still found. After a failure the records of the earlier lines remain
// in it.
bool rg_parseList(const std::string& text, const std::string& file, RgList& list, std::string& err) {
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Counted before blank and comment lines are skipped, so that messages give the line's true
    // place in the file.
    lineNo++;
    const std::vector<std::string> t = rg_tokens(line);
    if (t.empty()) {
      if (eol >= text.size()) break;
      continue;
    }
    if (!readLine(ListLine{t, line, file, lineNo, err}, list)) return false;
    if (eol >= text.size()) break;
  }
  return true;
}
