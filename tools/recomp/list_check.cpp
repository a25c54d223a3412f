// The check of the entry lists against each other, before the image is
// used: every line that cannot stand, with its file and line.
#include <algorithm>

#include "list_query.h"
#include "recomp.h"
#include "words.h"

namespace {

struct ListCheck {
  const RgList& list;
  std::string& err;
  bool windowsGiven;

  void refuse(const std::string& where, const std::string& what) { err += where + ": " + what + "\n"; }

  // Where the lists declare windows, rules give entries only in complete
  // ones: every window from `lo` to `hi` is declared and complete.
  void inCompleteWindows(const std::string& where, const std::string& what, uint32_t lo, uint32_t hi) {
    if (!windowsGiven) return;
    for (uint32_t w = lo & ~0x3ffu; w <= hi; w += 0x400) {
      const RgWindow* win = rg_windowOf(list, w);
      if (!win) {
        refuse(where, what + ": " + rg_adrText(std::max(w, lo)) + " lies in no declared window");
        return;
      }
      if (!win->checked) {
        refuse(where, what + ": " + rg_adrText(std::max(w, lo)) + " lies in " + rg_fmt("rc_chunk_%04x", w >> 10) +
                          ", which is not complete (mark it complete once its rules are written)");
        return;
      }
    }
  }

  void inDeclaredWindows(const std::string& where, const std::string& what, uint32_t lo, uint32_t hi) {
    if (!windowsGiven) return;
    for (uint32_t w = lo & ~0x3ffu; w <= hi; w += 0x400)
      if (!rg_windowOf(list, w)) {
        refuse(where, what + ": " + rg_adrText(std::max(w, lo)) + " lies in no declared window");
        return;
      }
  }
};

}  // namespace

// Entries in complete windows, not excluded, and no coverage-file lines
// where chunks are declared.
static void checkEntryPlaces(ListCheck& c, bool chunksGiven) {
  const RgList& list = c.list;
  for (const RgEntryLine& e : list.entries) {
    if (e.coverage && chunksGiven) {
      c.refuse(e.where, "a coverage-file line in lists that declare chunks (write entry " + rg_adrText(e.adr) + " " +
                            std::to_string(e.state) + ")");
      continue;
    }
    const std::string what = rg_fmt("entry $%02x:%04x %d", e.adr >> 16, e.adr & 0xffff, e.state);
    c.inCompleteWindows(e.where, what, e.adr, e.adr);
    if (const RgExclude* x = rg_exclusionOf(list, e.adr, e.state))
      c.refuse(e.where, what + ": excluded by " + x->where);
  }
}

// Runs and roots in complete windows, their starts not excluded; a root's
// bounds in declared windows and its start inside them.
static void checkRunPlaces(ListCheck& c) {
  const RgList& list = c.list;
  for (const RgRun& r : list.runs) {
    const std::string what = r.root ? rg_fmt("root $%02x:%04x %d", r.start >> 16, r.start & 0xffff, r.state)
                                    : rg_fmt("run $%02x:%04x-$%04x", r.start >> 16, r.start & 0xffff, r.end & 0xffff);
    c.inCompleteWindows(r.where, what, r.start, r.root ? r.start : r.end);
    if (const RgExclude* x = rg_exclusionOf(list, r.start, r.state))
      c.refuse(r.where, what + ": its start is excluded by " + x->where);
    bool inBound = r.within.empty();
    for (auto [lo, hi] : r.within) {
      c.inDeclaredWindows(r.where, what + " bound", lo, hi);
      inBound = inBound || (r.start >= lo && r.start <= hi);
    }
    if (!inBound) c.refuse(r.where, what + ": the root starts outside its own bounds");
  }
}

// Entries, runs, roots and spans in complete windows; the other lines that
// name addresses in declared ones.
static void checkPlacement(ListCheck& c) {
  const RgList& list = c.list;
  bool chunksGiven = false;
  for (const RgWindow& w : list.windows) chunksGiven = chunksGiven || !w.name.empty();
  checkEntryPlaces(c, chunksGiven);
  checkRunPlaces(c);
  for (const RgSpan& sp : list.spans)
    c.inCompleteWindows(sp.where, rg_fmt("span $%02x:%04x-$%04x", sp.start >> 16, sp.start & 0xffff, sp.end & 0xffff),
                        sp.start, sp.end);
  for (const RgExclude& x : list.excludes)
    c.inDeclaredWindows(x.where, rg_fmt("exclude $%02x:%04x-$%04x", x.start >> 16, x.start & 0xffff, x.end & 0xffff),
                        x.start, x.end);
  for (const auto& [adr, where] : list.plpWhere) c.inDeclaredWindows(where, "plp " + rg_adrText(adr), adr, adr);
  for (const auto& [adr, where] : list.nameWhere) c.inDeclaredWindows(where, "name " + rg_adrText(adr), adr, adr);
  // A complete chunk is one whose counts are checked: it gives them.
  for (const RgWindow& w : list.windows)
    if (!w.name.empty() && w.checked && w.total < 0)
      c.refuse(w.where, w.name + " is complete but gives no counts (total N = N0 N1 N2 N3)");
}

// Groups: in a declared window, not overlapping one another, naming a
// routine that has its line.
static void checkGroupPlaces(ListCheck& c) {
  const RgList& list = c.list;
  std::vector<const RgGroup*> groups;
  for (const RgGroup& g : list.groups) {
    c.inDeclaredWindows(g.where, rg_fmt("group $%02x:%04x-$%04x", g.start >> 16, g.start & 0xffff, g.end & 0xffff),
                        g.start, g.end);
    groups.push_back(&g);
  }
  std::sort(groups.begin(), groups.end(), [](const RgGroup* a, const RgGroup* b) { return a->start < b->start; });
  for (size_t i = 1; i < groups.size(); i++)
    if (groups[i]->start <= groups[i - 1]->end)
      c.refuse(groups[i]->where, "the group overlaps the group at " + groups[i - 1]->where);
  for (const RgGroup& g : list.groups) {
    if (g.routine.empty()) continue;
    bool found = false;
    for (const RgRoutine& rt : list.routines) found = found || rt.name == g.routine;
    if (!found) c.refuse(g.where, "routine " + g.routine + " has no routine line");
  }
}

// A routine has two groups or more, and its counts are theirs.
static void checkRoutines(ListCheck& c) {
  const RgList& list = c.list;
  for (const RgRoutine& rt : list.routines) {
    int n = 0, total = 0, sum[4] = {0, 0, 0, 0};
    bool known[4] = {true, true, true, true};
    for (const RgGroup& g : list.groups) {
      if (g.routine != rt.name) continue;
      n++;
      total += g.total;
      for (int s = 0; s < 4; s++) {
        if (g.counts[s] < 0) known[s] = false;
        else sum[s] += g.counts[s];
      }
    }
    if (n < 2) {
      c.refuse(rt.where, "routine " + rt.name + " needs its groups (two or more lines `group ... routine " + rt.name +
                             "`), it has " + std::to_string(n));
      continue;
    }
    if (total != rt.total)
      c.refuse(rt.where, rg_fmt("routine %s: its groups hold %d entries, not %d", rt.name.c_str(), total, rt.total));
    for (int s = 0; s < 4; s++)
      if (rt.counts[s] >= 0 && (known[s] ? sum[s] != rt.counts[s] : sum[s] > rt.counts[s]))
        c.refuse(rt.where, rg_fmt("routine %s state %d: its groups hold %d entries, not %d", rt.name.c_str(), s, sum[s],
                                  rt.counts[s]));
  }
}

// The groups of a chunk are disjoint stretches of it: together they hold no
// more entries than its counts say, so a chunk with groups gives its counts.
static void checkGroupSums(ListCheck& c) {
  const RgList& list = c.list;
  for (const RgWindow& w : list.windows) {
    int total = 0, sum[4] = {0, 0, 0, 0};
    bool any = false;
    for (const RgGroup& g : list.groups) {
      if ((g.start & ~0x3ffu) != w.start) continue;
      if (!w.name.empty() && w.total < 0) {
        c.refuse(g.where, rg_fmt("group $%02x:%04x-$%04x: %s gives no counts for its groups to lie within",
                                 g.start >> 16, g.start & 0xffff, g.end & 0xffff, w.name.c_str()));
        continue;
      }
      any = true;
      total += g.total;
      for (int s = 0; s < 4; s++) sum[s] += std::max(g.counts[s], 0);
    }
    if (!any) continue;
    const std::string chunk = w.name.empty() ? rg_fmt("window $%02x:%04x", w.start >> 16, w.start & 0xffff) : w.name;
    if (w.total >= 0 && total > w.total)
      c.refuse(w.where, rg_fmt("%s: its groups hold %d entries, more than its %d", chunk.c_str(), total, w.total));
    for (int s = 0; s < 4; s++)
      if (w.counts[s] >= 0 && sum[s] > w.counts[s])
        c.refuse(w.where, rg_fmt("%s state %d: its groups hold %d entries, more than its %d", chunk.c_str(), s, sum[s],
                                 w.counts[s]));
  }
}

// A twin tag is on two groups over the same addresses of banks $00 and $80,
// with the same counts.
static void checkTwins(ListCheck& c) {
  std::map<std::string, std::vector<const RgGroup*>> twins;
  for (const RgGroup& g : c.list.groups)
    if (!g.twin.empty()) twins[g.twin].push_back(&g);
  for (const auto& [tag, gs] : twins) {
    if (gs.size() != 2) {
      c.refuse(gs.back()->where, rg_fmt("twin %s is on %d group%s: a twin pair is two groups, one in bank "
                                        "$00 and one in bank $80",
                                        tag.c_str(), (int)gs.size(), gs.size() == 1 ? "" : "s"));
      continue;
    }
    const RgGroup& a = *gs[0];
    const RgGroup& b = *gs[1];
    const uint32_t banks = (a.start >> 16) << 8 | (b.start >> 16);
    if ((banks != 0x0080 && banks != 0x8000) || (a.start & 0xffff) != (b.start & 0xffff) ||
        (a.end & 0xffff) != (b.end & 0xffff))
      c.refuse(b.where, "twin " + tag +
                            ": the two groups span the same addresses, one in bank $00 "
                            "and one in bank $80 (the other is at " +
                            a.where + ")");
    bool same = a.total == b.total;
    for (int s = 0; s < 4; s++) same = same && (a.counts[s] < 0 || b.counts[s] < 0 || a.counts[s] == b.counts[s]);
    if (!same) c.refuse(b.where, "twin " + tag + ": the counts differ from those at " + a.where);
  }
}

bool rg_checkList(const RgList& list, std::string& err) {
  err.clear();
  ListCheck c{list, err, !list.windows.empty()};
  checkPlacement(c);
  checkGroupPlaces(c);
  checkRoutines(c);
  checkGroupSums(c);
  checkTwins(c);
  for (const RgStatesLine& l : list.states) {
    const RgWindow* w = rg_windowOf(list, l.adr);
    if (c.windowsGiven && (!w || !w->checked))
      c.refuse(l.where, "states: " + rg_adrText(l.adr) + " lies in no complete chunk (its rules are not written yet)");
  }
  if (!err.empty()) err.pop_back();  // the last newline
  return err.empty();
}
