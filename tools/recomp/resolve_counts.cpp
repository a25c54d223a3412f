// The counts the entry lists give, checked on the resolved entries: runs and
// roots, windows, groups, routines and twins, the total, and the `states`,
// `addresses`, `count`, `ends` and `plp` lines. Each difference is one line
// of the message, with the file and line that gives the count.
#include <iterator>
#include <map>

#include "decode.h"
#include "list_query.h"
#include "resolve.h"
#include "words.h"

// Tests bits 0 to 3 in rising order, so the digits come out sorted: mask 9 (1 + 8) gives "03".
// Higher bits add nothing to the text.
std::string rg_statesText(int mask) {
  std::string t;
  for (int s = 0; s < 4; s++)
    if (mask & (1 << s)) t += (char)('0' + s);
  return t.empty() ? "none" : t;
}

// Cuts at the last colon, because `where` is "file:line" and the path itself may hold a colon.
// Text without a colon comes back whole.
static std::string fileOf(const std::string& where) { return where.substr(0, where.rfind(':')); }

// A run's end is printed without a bank: expandRun stops at the end of the bank it starts in, so
// the start's bank holds for both.
static std::string ruleText(const RgRun& r) {
  if (r.root) return rg_fmt("root $%02x:%04x state %d", r.start >> 16, r.start & 0xffff, r.state);
  return rg_fmt("run $%02x:%04x-$%04x state %d", r.start >> 16, r.start & 0xffff, r.end & 0xffff, r.state);
}

// Prints a bank on both sides, since the ranges of `addresses`, `count` and `ends` lines may cross
// from one bank into another.
static std::string rangeText(uint32_t lo, uint32_t hi) {
  return rg_fmt("$%02x:%04x-$%02x:%04x", lo >> 16, lo & 0xffff, hi >> 16, hi & 0xffff);
}

// Compares each run or root with what it reached itself. runCounts and runStates share the index
// of list.runs, and an entry that an earlier rule had already given still counts here: two runs
// over the same 5 instructions have 5 entries each, though the result holds them once.
static void checkRuns(RgResolve& rs) {
  const RgList& list = rs.list;
  for (size_t ri = 0; ri < list.runs.size(); ri++) {
    const RgRun& r = list.runs[ri];
    // Any negative count means "not checked"; 0 is a real expectation, that the rule gives
    // nothing.
    if (r.expect >= 0 && r.expect != rs.runCounts[ri]) {
      rs.msg += rg_fmt("%s: %s (line %d): expected %d entries, got %d\n", fileOf(r.where).c_str(), ruleText(r).c_str(),
                       r.line, r.expect, rs.runCounts[ri]);
      rs.res.differences++;
    }
    for (int s = 0; s < 4; s++) {
      if (r.expectStates[s] >= 0 && r.expectStates[s] != rs.runStates[ri][s]) {
        // A chunk's number is its address divided by $400: $01:8400 is 0x018400, and shifted right
        // by 10 that is 0x61, so rc_chunk_0061. Without a declared window the rule's own start
        // address gives the number.
        const RgWindow* w = rg_windowOf(list, r.start);
        rs.msg += rg_fmt("%s: %s (line %d, in chunk rc_chunk_%04x) state %d: expected %d entries, got %d\n",
                         fileOf(r.where).c_str(), ruleText(r).c_str(), r.line, (w ? w->start : r.start) >> 10, s,
                         r.expectStates[s], rs.runStates[ri][s]);
        rs.res.differences++;
      }
    }
  }
}

// The runs and roots that start in the window or give entries in it (in
// state s; all states for s < 0), one line each under a window's difference.
static void contributors(RgResolve& rs, const RgWindow& w, int s) {
  // Adds text but counts nothing, so the caller counts the difference itself and has to write its
  // own line first for these to stand under it.
  const RgList& list = rs.list;
  for (size_t ri = 0; ri < list.runs.size(); ri++) {
    const RgRun& r = list.runs[ri];
    int here = 0;
    // Entries are sorted by address and then state, so {w.start, 0} is the lowest key the window
    // can hold and the walk can stop at the first address past its $400 bytes.
    for (auto it = rs.runEntries[ri].lower_bound({w.start, 0});
         it != rs.runEntries[ri].end() && it->adr < w.start + 0x400; ++it)
      here += s < 0 || it->state == s;
    // Masking the low 10 bits gives the window the rule starts in. A rule that starts here is
    // listed even with 0 entries in the chunk, since it may be the one that came up short.
    if ((r.start & ~0x3ffu) == w.start || here)
      rs.msg += rg_fmt(
          "  %s $%02x:%04x state %d (line %d) gave %d entries, %d of them in this "
          "chunk%s\n",
          r.root ? "root" : "run", r.start >> 16, r.start & 0xffff, r.state, r.line, rs.runCounts[ri], here,
          s < 0 ? "" : " and state");
  }
}

// Every entry in a declared window; the counts of every window whose counts
// are checked.
static void checkWindows(RgResolve& rs) {
  const RgList& list = rs.list;
  const RgResult& res = rs.res;
  // Covers the entries of unchecked windows too. A stray entry counts as a list error rather than
  // a difference; either one makes rg_resolve return false.
  for (const RgEntry& e : res.entries) {
    if (!rg_windowOf(list, e.adr)) {
      rs.msg += rg_fmt("entry $%02x:%04x state %d lies in no declared window\n", e.adr >> 16, e.adr & 0xffff, e.state);
      rs.res.listErrors++;
    }
  }
  for (const RgWindow& w : list.windows) {
    // A chunk not yet marked complete may still lack rules, so its counts are not held against it.
    if (!w.checked) continue;
    int got[4] = {0, 0, 0, 0};
    for (auto it = res.entries.lower_bound({w.start, 0}); it != res.entries.end() && it->adr < w.start + 0x400; ++it)
      got[it->state]++;
    const std::string head = rg_fmt("%s: chunk rc_chunk_%04x ($%02x:%04x, line %d)", fileOf(w.where).c_str(),
                                    w.start >> 10, w.start >> 16, w.start & 0xffff, w.line);
    for (int s = 0; s < 4; s++) {
      if (w.counts[s] >= 0 && w.counts[s] != got[s]) {
        rs.msg += rg_fmt("%s state %d: expected %d entries, got %d\n", head.c_str(), s, w.counts[s], got[s]);
        contributors(rs, w, s);
        rs.res.differences++;
      }
    }
    const int all = got[0] + got[1] + got[2] + got[3];
    // Compared separately from the states, so one surplus entry can count twice: expected 3 0 0 1
    // with total 4, got 4 0 0 1, gives a line for state 0 and one for the total.
    if (w.total >= 0 && w.total != all) {
      rs.msg += rg_fmt("%s: expected %d entries in all, got %d\n", head.c_str(), w.total, all);
      contributors(rs, w, -1);
      rs.res.differences++;
    }
  }
}

// Groups, routines and twins are checked in the windows whose counts are.
static bool groupChecked(const RgResolve& rs, const RgGroup& g) {
  // The group's start address alone picks the window that decides. With no windows declared every
  // group is checked; with windows declared, a group starting outside them is not.
  const RgWindow* w = rg_windowOf(rs.list, g.start);
  return !rs.windowsGiven || (w && w->checked);
}

// The group's entries per state (and, with `set`, their 16-bit addresses).
static void groupCounts(const RgResolve& rs, const RgGroup& g, int got[4], std::vector<RgEntry>* set) {
  // Callers pass an uninitialised array, so it is cleared here. Unlike a window's limit, g.end is
  // inclusive.
  for (int s = 0; s < 4; s++) got[s] = 0;
  for (auto it = rs.res.entries.lower_bound({g.start, 0}); it != rs.res.entries.end() && it->adr <= g.end; ++it) {
    got[it->state]++;
    // Dropping the bank lets twins compare equal: $01:8123 and $81:8123 both become 0x8123. The
    // set's order carries over, so the two lists can be compared element by element.
    if (set) set->push_back({it->adr & 0xffff, it->state});
  }
}

// The groups' counts; the checked twin groups by tag.
static void checkGroups(RgResolve& rs, std::map<std::string, std::vector<const RgGroup*>>& twins) {
  // Also fills `twins` for checkTwins, with checked groups only. The pointers lead into
  // rs.list.groups, which must not change while the map is in use.
  for (const RgGroup& g : rs.list.groups) {
    if (!groupChecked(rs, g)) continue;
    int got[4];
    groupCounts(rs, g, got, nullptr);
    const RgWindow* w = rg_windowOf(rs.list, g.start);
    const std::string head = rg_fmt("%s: group $%02x:%04x-$%04x in chunk rc_chunk_%04x", fileOf(g.where).c_str(),
                                    g.start >> 16, g.start & 0xffff, g.end & 0xffff, (w ? w->start : g.start) >> 10);
    for (int s = 0; s < 4; s++)
      if (g.counts[s] >= 0 && g.counts[s] != got[s]) {
        rs.msg += rg_fmt("%s (line %s) state %d: expected %d entries, got %d\n", head.c_str(),
                         g.where.substr(g.where.rfind(':') + 1).c_str(), s, g.counts[s], got[s]);
        rs.res.differences++;
      }
    const int all = got[0] + got[1] + got[2] + got[3];
    // A group's total has no "not checked" value, unlike its state counts, so it is compared every
    // time.
    if (g.total != all) {
      rs.msg += rg_fmt("%s (line %s): expected %d entries in all, got %d\n", head.c_str(),
                       g.where.substr(g.where.rfind(':') + 1).c_str(), g.total, all);
      rs.res.differences++;
    }
    if (!g.twin.empty()) twins[g.twin].push_back(&g);
  }
}

// Adds up the groups that carry the routine's name. Each group is counted by itself, so an entry
// lying in two groups of one routine counts twice.
static void checkRoutines(RgResolve& rs) {
  for (const RgRoutine& rt : rs.list.routines) {
    int sum[4] = {0, 0, 0, 0}, n = 0;
    bool checked = true;
    for (const RgGroup& g : rs.list.groups) {
      if (g.routine != rt.name) continue;
      n++;
      // One group in an incomplete window leaves the sum without meaning, so the whole routine is
      // then passed over.
      if (!groupChecked(rs, g)) checked = false;
      int got[4];
      groupCounts(rs, g, got, nullptr);
      for (int s = 0; s < 4; s++) sum[s] += got[s];
    }
    // Comes before the `checked` test, so a routine name that no group uses is reported however
    // far the windows are. It is a list error, as no image could satisfy it.
    if (n == 0) {
      rs.msg += rg_fmt("%s: routine %s has no groups\n", rt.where.c_str(), rt.name.c_str());
      rs.res.listErrors++;
      continue;
    }
    if (!checked) continue;
    for (int s = 0; s < 4; s++)
      if (rt.counts[s] >= 0 && rt.counts[s] != sum[s]) {
        rs.msg += rg_fmt("%s: routine %s state %d: expected %d entries, got %d\n", rt.where.c_str(), rt.name.c_str(), s,
                         rt.counts[s], sum[s]);
        rs.res.differences++;
      }
    const int all = sum[0] + sum[1] + sum[2] + sum[3];
    if (rt.total != all) {
      rs.msg += rg_fmt("%s: routine %s: expected %d entries in all, got %d\n", rt.where.c_str(), rt.name.c_str(),
                       rt.total, all);
      rs.res.differences++;
    }
  }
}

static void checkTwins(RgResolve& rs, const std::map<std::string, std::vector<const RgGroup*>>& twins) {
  for (const auto& [tag, gs] : twins) {
    // A twin whose partner lies in an unchecked window stands alone under its tag and has nothing
    // to be compared with yet.
    if (gs.size() != 2) continue;
    std::vector<RgEntry> a, b;
    int got[4];
    groupCounts(rs, *gs[0], got, &a);
    groupCounts(rs, *gs[1], got, &b);
    // Compares addresses and states, not just counts: entries at 0x8123 in one and 0x8124 in the
    // other differ although both counts are 1.
    if (a != b) {
      rs.msg += rg_fmt("%s and %s: the twins %s do not have the same entries\n", gs[0]->where.c_str(),
                       gs[1]->where.c_str(), tag.c_str());
      rs.res.differences++;
    }
  }
}

// states, addresses, count and ends lines are checked once every declared
// window their ranges touch is complete.
static bool rangesChecked(const RgList& list, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // Two inclusive ranges overlap when each starts no later than the other ends. An unchecked
  // window at 0x018400 ends at 0x0187ff, so it holds back a range 0x018700-0x0188ff but not one
  // from 0x018800. Without windows the answer is true.
  for (const RgWindow& w : list.windows)
    for (auto [lo, hi] : ranges)
      if (!w.checked && w.start <= hi && w.start + 0x3ff >= lo) return false;
  return true;
}

static void checkStatesLines(RgResolve& rs) {
  const std::set<RgEntry>& entries = rs.res.entries;
  for (const RgStatesLine& l : rs.list.states) {
    if (!rangesChecked(rs.list, {{l.adr, l.adr}})) continue;
    int got = 0;
    // Gathers the states at this one address into a mask: states 0 and 2 give 1 + 4 = 5. No entry
    // leaves 0, which matches a line that expects none.
    for (auto it = entries.lower_bound({l.adr, 0}); it != entries.end() && it->adr == l.adr; ++it)
      got |= 1 << it->state;
    if (got != l.mask) {
      rs.msg += rg_fmt("%s: states %s: expected %s, got %s\n", l.where.c_str(), rg_adrText(l.adr).c_str(),
                       rg_statesText(l.mask).c_str(), rg_statesText(got).c_str());
      rs.res.differences++;
    }
  }
}

static void checkAddressesLines(RgResolve& rs) {
  const std::set<RgEntry>& entries = rs.res.entries;
  for (const RgAddressesLine& l : rs.list.addresses) {
    if (!rangesChecked(rs.list, {{l.start, l.end}})) continue;
    int got = 0;
    // No 24-bit address equals this start value, so the first entry always counts. Equal addresses
    // are neighbours in the set, so remembering the previous one is enough to count an address
    // once for its several states.
    uint32_t last = 0xffffffffu;
    for (auto it = entries.lower_bound({l.start, 0}); it != entries.end() && it->adr <= l.end; ++it)
      if (it->adr != last) got++, last = it->adr;
    if (got != l.n) {
      rs.msg += rg_fmt("%s: addresses %s: expected %d addresses with entries, got %d\n", l.where.c_str(),
                       rangeText(l.start, l.end).c_str(), l.n, got);
      rs.res.differences++;
    }
  }
}

static void checkCountLines(RgResolve& rs) {
  for (const RgCountLine& l : rs.list.counts) {
    if (!rangesChecked(rs.list, l.ranges)) continue;
    int got[4] = {0, 0, 0, 0};
    // Goes through the entries on the outside and leaves the ranges at the first hit, so
    // overlapping ranges form a union: with $8000-$80ff and $8080-$81ff, an entry at $8090 counts
    // once.
    for (const RgEntry& e : rs.res.entries)
      for (auto [lo, hi] : l.ranges)
        if (e.adr >= lo && e.adr <= hi) {
          got[e.state]++;
          break;
        }
    std::string head = l.where + ": count";
    for (auto [lo, hi] : l.ranges) {
      head += ' ';
      head += rangeText(lo, hi);
    }
    for (int s = 0; s < 4; s++)
      if (l.counts[s] >= 0 && l.counts[s] != got[s]) {
        rs.msg += rg_fmt("%s state %d: expected %d entries, got %d\n", head.c_str(), s, l.counts[s], got[s]);
        rs.res.differences++;
      }
    const int all = got[0] + got[1] + got[2] + got[3];
    if (all != l.total) {
      rs.msg += rg_fmt("%s: expected %d entries in all, got %d\n", head.c_str(), l.total, all);
      rs.res.differences++;
    }
  }
}

static void checkEndsLines(RgResolve& rs) {
  const std::set<RgEntry>& entries = rs.res.entries;
  for (const RgEndsLine& l : rs.list.ends) {
    if (!rangesChecked(rs.list, {{l.start, l.end}})) continue;
    auto lo = entries.lower_bound({l.start, 0});
    // lower_bound may land beyond the range, so the end is tested too. `first` and `last` mean
    // something only when this is true.
    const bool any = lo != entries.end() && lo->adr <= l.end;
    uint32_t first = 0, last = 0;
    if (any) {
      first = lo->adr;
      // Finds the first entry past the range; the one before it is the last inside. `any`
      // guarantees such an entry, even when `hi` is the end of the set. With entries at $8000,
      // $8003 and $8010, the range $8000-$800f gives $8000 and $8003.
      auto hi = entries.lower_bound({l.end + 1, 0});
      last = std::prev(hi)->adr;
    }
    const std::string head = l.where + ": ends " + rangeText(l.start, l.end);
    for (int k = 0; k < 2; k++) {
      const int32_t want = k == 0 ? l.first : l.last;
      if (want < 0) continue;
      const uint32_t got = k == 0 ? first : last;
      // With an empty range each stated end is a difference of its own, so a line that gives both
      // counts two.
      if (!any) {
        rs.msg += rg_fmt("%s: expected the %s entry at %s, got no entry in the range\n", head.c_str(),
                         k == 0 ? "first" : "last", rg_adrText((uint32_t)want).c_str());
        rs.res.differences++;
      } else if (got != (uint32_t)want) {
        rs.msg += rg_fmt("%s: expected the %s entry at %s, got %s\n", head.c_str(), k == 0 ? "first" : "last",
                         rg_adrText((uint32_t)want).c_str(), rg_adrText(got).c_str());
        rs.res.differences++;
      }
    }
  }
}

// A plp line names a PLP: at another address (a slip of a digit) it would
// say nothing, and the PLP it meant would go without its state.
static void checkPlpLines(RgResolve& rs) {
  for (const auto& [adr, where] : rs.list.plpWhere) {
    if (!rangesChecked(rs.list, {{adr, adr}})) continue;
    const uint8_t op = rg_byte(rs.img, adr);
    // Tested before the opcode, so a $28 read from a place that is not ROM does not pass for a
    // PLP.
    if (!rg_isRom(rs.img, adr)) {
      rs.msg += rg_fmt("%s: plp %s: the image has no ROM there\n", where.c_str(), rg_adrText(adr).c_str());
      rs.res.differences++;
    } else if (op != 0x28) {
      rs.msg += rg_fmt("%s: plp %s: the image holds $%02X (%s) there, not PLP\n", where.c_str(),
                       rg_adrText(adr).c_str(), op, rg_mnemonic(op));
      rs.res.differences++;
    }
  }
}

// Runs every check instead of stopping at the first difference, so one pass reports them together,
// in this order. checkGroups must come before checkTwins, which works on the map it fills.
void rg_checkCounts(RgResolve& rs) {
  checkRuns(rs);
  // Without declared windows every entry would be reported as lying outside them.
  if (rs.windowsGiven) checkWindows(rs);
  std::map<std::string, std::vector<const RgGroup*>> twins;
  checkGroups(rs, twins);
  checkRoutines(rs);
  checkTwins(rs, twins);
  // Counts distinct pairs of address and state, so an address with entries in two states adds 2.
  if (rs.list.total >= 0 && (int)rs.res.entries.size() != rs.list.total) {
    rs.msg += rg_fmt("total: expected %d entries, got %d\n", rs.list.total, (int)rs.res.entries.size());
    rs.res.differences++;
  }
  checkStatesLines(rs);
  checkAddressesLines(rs);
  checkCountLines(rs);
  checkEndsLines(rs);
  checkPlpLines(rs);
}
