// The resolver: the entries that the lines of the entry lists give on the
// image (entries, spans, runs and roots), after the exclusions and the ROM
// check; the counts the lists give are then checked (resolve_counts.cpp).
#include "resolve.h"

#include "decode.h"
#include "list_query.h"

// Adds one candidate entry; returns whether it is accepted.
static bool addEntry(RgResolve& r, uint32_t adr, int state) {
  if (rg_exclusionOf(r.list, adr, state) != nullptr) {
    r.res.excluded++;
    return false;
  }
  if (!rg_isRom(r.img, adr)) {
    r.res.droppedNonRom++;
    return false;
  }
  r.res.entries.insert({adr, state});
  return true;
}

// A run: one instruction after another from its start while it starts at or
// before its end.
static void expandRun(RgResolve& rs, const RgRun& r, std::set<RgEntry>& mine) {
  uint32_t a = r.start;
  int st = r.state;
  while (a <= r.end) {
    // An instruction start inside an exclusion: the excluded bytes are
    // not decoded; the run goes on after the range in the state it had.
    if (const RgExclude* x = rg_exclusionOf(rs.list, a, st)) {
      rs.res.excluded++;
      if ((x->end & 0xffff) == 0xffff) break;
      a = x->end + 1;
      continue;
    }
    if (addEntry(rs, a, st)) mine.insert({a, st});
    const RgInsn in = rg_decode(rs.img, a, st);
    const CpuFlow f = rg_flowOf(in.op);
    if (f == cpu_flowMode) st = rg_applyMask(st, in.op, (uint8_t)in.operand);
    if (f == cpu_flowPull) {
      auto it = rs.list.plp.find(a);
      if (it != rs.list.plp.end() && it->second != rg_plpReturns) st = it->second;
    }
    const uint32_t next = a + (uint32_t)in.length;
    if ((next >> 16) != (a >> 16)) break;  // the run does not wrap within its bank
    a = next;
  }
}

// Whether the root `r` may follow its code to `adr` in state `st`: ROM,
// not excluded, in a complete window where windows are given, and inside
// the root's own bounds if it has any.
static bool rootMayEnter(const RgResolve& rs, const RgRun& r, uint32_t adr, int st) {
  if (rs.windowsGiven) {
    const RgWindow* w = rg_windowOf(rs.list, adr);
    if (!w || !w->checked) return false;
  }
  if (!r.within.empty()) {
    bool in = false;
    for (auto [lo, hi] : r.within) in = in || (adr >= lo && adr <= hi);
    if (!in) return false;
  }
  return rg_isRom(rs.img, adr) && rg_exclusionOf(rs.list, adr, st) == nullptr;
}

// A root: the code followed from its start through fall-through, branches,
// direct jumps and calls, within the windows and bounds it may enter.
static void expandRoot(RgResolve& rs, const RgRun& r, std::set<RgEntry>& mine) {
  const RgList& list = rs.list;
  std::vector<RgEntry> work{{r.start, r.state}};
  std::set<RgEntry> seen;
  auto follow = [&](uint32_t adr, int st) {
    if (rootMayEnter(rs, r, adr, st) && seen.insert({adr, st}).second) work.push_back({adr, st});
  };
  seen.insert({r.start, r.state});
  while (!work.empty()) {
    RgEntry e = work.back();
    work.pop_back();
    if (!addEntry(rs, e.adr, e.state)) continue;
    mine.insert(e);
    const RgInsn in = rg_decode(rs.img, e.adr, e.state);
    const uint32_t bank = e.adr & 0xff0000;
    const uint32_t next = bank | ((e.adr + (uint32_t)in.length) & 0xffff);
    const uint32_t target = bank | rg_targetOf(in, e.adr);
    switch (rg_flowOf(in.op)) {
      case cpu_flowNext:
      case cpu_flowWait:
      case cpu_flowExchange:
      case cpu_flowCallOut:
      case cpu_flowMove: follow(next, e.state); break;
      case cpu_flowBranch:
        follow(target, e.state);
        follow(next, e.state);
        break;
      case cpu_flowBranchAlways:
      case cpu_flowJump: follow(target, e.state); break;
      case cpu_flowCall:
        follow(target, e.state);
        follow(next, e.state);
        break;
      case cpu_flowMode: follow(next, rg_applyMask(e.state, in.op, (uint8_t)in.operand)); break;
      case cpu_flowPull: {
        auto it = list.plp.find(e.adr);
        if (it != list.plp.end() && it->second != rg_plpReturns) follow(next, it->second);
        break;
      }
      case cpu_flowReturn:
      case cpu_flowEnd: break;
    }
  }
}

bool rg_resolve(const RgImage& img, const RgList& list, RgResult& res, std::string& err) {
  res = RgResult{};
  const size_t n = list.runs.size();
  RgResolve rs{img,
               list,
               res,
               !list.windows.empty(),
               std::vector<int>(n, 0),
               std::vector<std::set<RgEntry>>(n),
               std::vector<std::array<int, 4>>(n, std::array<int, 4>{0, 0, 0, 0}),
               {}};
  for (const RgEntry& e : list.entries) addEntry(rs, e.adr, e.state);
  for (const RgSpan& s : list.spans)
    for (uint32_t a = s.start; a <= s.end; a++)
      for (int st = 0; st < 4; st++)
        if (s.stateMask & (1 << st)) addEntry(rs, a, st);
  for (size_t ri = 0; ri < n; ri++) {
    const RgRun& r = list.runs[ri];
    std::set<RgEntry> mine;
    if (!r.root) expandRun(rs, r, mine);
    else expandRoot(rs, r, mine);
    rs.runCounts[ri] = (int)mine.size();
    for (const RgEntry& e : mine) rs.runStates[ri][e.state]++;
    rs.runEntries[ri] = std::move(mine);
  }
  rg_checkCounts(rs);
  err = rs.msg;
  return res.differences == 0 && res.listErrors == 0;
}
