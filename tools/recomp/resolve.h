// The resolver's work in progress: the entries the rules give so far, what
// each run and root gave, and the messages of the counts that differ.
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

#include "recomp.h"

struct RgResolve {
  const RgImage& img;
  const RgList& list;
  RgResult& res;
  bool windowsGiven;
  std::vector<int> runCounts;  // entries per run or root
  std::vector<std::set<RgEntry>> runEntries;  // the entries themselves
  std::vector<std::array<int, 4>> runStates;  // entries per run or root and state
  std::string msg;  // one line per difference
};

// Checks every count the lists give against the resolved entries, adding a
// line to `msg` and counting each difference (or list error) in `res`.
void rg_checkCounts(RgResolve& r);
