// A chip's state as a byte string and back, through its state function.
#pragma once

#include <cstdint>
#include <vector>

#include "statehandler.h"

// The string `handle` (a call of the state function on a handler) writes:
// counted first, then written into a string of that length.
template <class Handle>
std::vector<uint8_t> sb_save(Handle handle) {
  StateHandler count = sh_saver(nullptr, 0);
  handle(&count);
  std::vector<uint8_t> out((size_t)count.offset);
  StateHandler sh = sh_saver(out.data(), (int)out.size());
  handle(&sh);
  out.resize((size_t)sh.offset);
  return out;
}

// Reads the `size` bytes at `data` through `handle`; returns the number of
// bytes read.
template <class Handle>
int sb_load(const uint8_t* data, int size, Handle handle) {
  StateHandler sh = sh_loader(data, size);
  handle(&sh);
  return sh.offset;
}
