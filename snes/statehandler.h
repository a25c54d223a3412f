// Little-endian byte string through which the machine's state is written and
// read back. The same call list writes when `saving` is set and reads
// otherwise. A handler works on the caller's bytes in place: it allocates
// nothing, so it lives on the caller's stack for one save or one load.
#pragma once

#include <cstdint>

struct StateHandler {
  bool saving;
  // Position of the next byte; when saving, also the length written so far
  // (or counted: past `size`, bytes are counted and not stored).
  int32_t offset;
  uint8_t* out;       // saving: where the bytes go; null: they are only counted
  const uint8_t* in;  // loading: the string, read where it lies
  int32_t size;       // saving: the room at `out`; loading: the length of the string
  // When counting, the fields whose places in the string are asked for
  // (sh_locator): at[i] becomes the offset of fields[i] (-1 while not met).
  const void* const* fields;
  int32_t* at;
  int fieldCount;
};

// A handler that writes into the `size` bytes at `out`: with out null (or a
// string longer than `size`) what does not fit is only counted, so `offset`
// at the end is the length of the whole string either way.
StateHandler sh_saver(uint8_t* out, int size);
// A handler that reads the `size` bytes at `in` where they lie; the caller
// keeps them until the load is done. Fields past the end read as zero.
StateHandler sh_loader(const uint8_t* in, int size);
// A counting handler that notes where each of the `count` fields (pointers
// as the state functions give them) lies in the string.
StateHandler sh_locator(const void* const* fields, int32_t* at, int count);

// Scalar primitives: a list of field pointers ended by a null pointer.
void sh_handleBools(StateHandler* sh, ...);
void sh_handleBytes(StateHandler* sh, ...);
void sh_handleBytesS(StateHandler* sh, ...);
void sh_handleWords(StateHandler* sh, ...);
void sh_handleWordsS(StateHandler* sh, ...);
void sh_handleInts(StateHandler* sh, ...);
void sh_handleIntsS(StateHandler* sh, ...);
void sh_handleLongLongs(StateHandler* sh, ...);
void sh_handleDoubles(StateHandler* sh, ...);

void sh_handleByteArray(StateHandler* sh, uint8_t* data, int size);
void sh_handleWordArray(StateHandler* sh, uint16_t* data, int size);

// Writes `value` as 4 little-endian bytes at `location`, first appending zero
// bytes while the string is shorter than location + 4.
void sh_placeInt(StateHandler* sh, int location, uint32_t value);
