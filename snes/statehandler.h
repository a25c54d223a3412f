// Growable little-endian byte buffer through which the machine's state and
// battery RAM are written and read back. The same call list writes when
// `saving` is set and reads otherwise.
#pragma once

#include <cstdint>

struct StateHandler {
  bool saving;
  int32_t offset;
  uint8_t* data;
  int32_t allocSize;
};

// saving: an empty handler with a 1 KiB buffer (data and size ignored).
// loading: the handler takes its own copy of the `size` bytes at `data`.
StateHandler* sh_init(bool saving, const uint8_t* data, int size);
void sh_free(StateHandler* sh);

// Scalar primitives: a list of field pointers ended by a null pointer.
void sh_handleBools(StateHandler* sh, ...);
void sh_handleBytes(StateHandler* sh, ...);
void sh_handleBytesS(StateHandler* sh, ...);
void sh_handleWords(StateHandler* sh, ...);
void sh_handleWordsS(StateHandler* sh, ...);
void sh_handleInts(StateHandler* sh, ...);
void sh_handleIntsS(StateHandler* sh, ...);
void sh_handleLongLongs(StateHandler* sh, ...);
void sh_handleFloats(StateHandler* sh, ...);
void sh_handleDoubles(StateHandler* sh, ...);

void sh_handleByteArray(StateHandler* sh, uint8_t* data, int size);
void sh_handleWordArray(StateHandler* sh, uint16_t* data, int size);

// Writes `value` as 4 little-endian bytes at `location`, first appending zero
// bytes while the string is shorter than location + 4.
void sh_placeInt(StateHandler* sh, int location, uint32_t value);
