// What the entry lists say about one address.
#include "list_query.h"

const RgExclude* rg_exclusionOf(const RgList& list, uint32_t adr, int state) {
  // The first match in list order wins; state 2 tests mask value 4.
  for (const RgExclude& x : list.excludes)
    if (adr >= x.start && adr <= x.end && (x.stateMask & (1 << state))) return &x;
  return nullptr;
}

const RgWindow* rg_windowOf(const RgList& list, uint32_t adr) {
  // Clearing the low ten bits turns $80:8567 into its window's start, $80:8400.
  for (const RgWindow& w : list.windows)
    if ((adr & ~0x3ffu) == w.start) return &w;
  return nullptr;
}
