// What the entry lists say about one address: its declared window, the
// exclusion that covers it.
#pragma once

#include <cstdint>

#include "recomp.h"

// The declared window (`window` or `chunk` line) holding the address, if any.
const RgWindow* rg_windowOf(const RgList& list, uint32_t adr);

// The first `exclude` line that covers the address in the state, if any.
const RgExclude* rg_exclusionOf(const RgList& list, uint32_t adr, int state);
