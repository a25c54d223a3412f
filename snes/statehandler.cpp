#include "statehandler.h"

#include <bit>
#include <cstdarg>
#include <cstring>

// Values are moved as their bytes in memory: the string's byte order is the
// host's.
static_assert(std::endian::native == std::endian::little, "save states are written in host byte order");

StateHandler sh_saver(uint8_t* out, int size) {
  StateHandler sh{};
  sh.saving = true;
  sh.out = out;
  sh.size = out && size > 0 ? size : 0;
  return sh;
}

StateHandler sh_loader(const uint8_t* in, int size) {
  StateHandler sh{};
  sh.saving = false;
  sh.in = in;
  sh.size = in && size > 0 ? size : 0;
  return sh;
}

StateHandler sh_locator(const void* const* fields, int32_t* at, int count) {
  StateHandler sh = sh_saver(nullptr, 0);
  sh.fields = fields;
  sh.at = at;
  sh.fieldCount = count;
  for (int i = 0; i < count; i++) at[i] = -1;
  return sh;
}

// Notes the place of `p` when it is one of the fields asked for.
static void locate(StateHandler* sh, const void* p) {
  for (int i = 0; i < sh->fieldCount; i++)
    if (sh->fields[i] == p && sh->at[i] < 0) sh->at[i] = sh->offset;
}

// Moves `bytes` bytes at `p` in the handler's direction.
static void handleBytes(StateHandler* sh, void* p, int bytes) {
  if (sh->saving) {
    if (sh->fields) locate(sh, p);
    if (sh->offset + bytes <= sh->size) memcpy(sh->out + sh->offset, p, (size_t)bytes);
    sh->offset += bytes;
    return;
  }
  // Reading: what lies past the end of the string reads as zero, so a value
  // cut off by the end keeps the bytes that were present.
  int avail = sh->size - sh->offset;
  if (avail < 0) avail = 0;
  const int n = bytes < avail ? bytes : avail;
  if (n > 0) memcpy(p, sh->in + sh->offset, (size_t)n);
  if (n < bytes) memset((uint8_t*)p + n, 0, (size_t)(bytes - n));
  sh->offset += n;
}

void sh_handleBools(StateHandler* sh, ...) {
  va_list ap;
  va_start(ap, sh);
  for (bool* p = va_arg(ap, bool*); p; p = va_arg(ap, bool*)) {
    uint8_t b = *p ? 1 : 0;
    if (sh->saving && sh->fields) locate(sh, p);
    handleBytes(sh, &b, 1);
    if (!sh->saving) *p = b != 0;
  }
  va_end(ap);
}

#define SH_SCALAR(name, type)                                                                          \
  void name(StateHandler* sh, ...) {                                                                   \
    va_list ap;                                                                                        \
    va_start(ap, sh);                                                                                  \
    for (type* p = va_arg(ap, type*); p; p = va_arg(ap, type*)) handleBytes(sh, p, (int)sizeof(type)); \
    va_end(ap);                                                                                        \
  }

SH_SCALAR(sh_handleBytes, uint8_t)
SH_SCALAR(sh_handleBytesS, int8_t)
SH_SCALAR(sh_handleWords, uint16_t)
SH_SCALAR(sh_handleWordsS, int16_t)
SH_SCALAR(sh_handleInts, uint32_t)
SH_SCALAR(sh_handleIntsS, int32_t)
SH_SCALAR(sh_handleLongLongs, uint64_t)
SH_SCALAR(sh_handleDoubles, double)

void sh_handleByteArray(StateHandler* sh, uint8_t* data, int size) {
  if (size > 0) handleBytes(sh, data, size);
}

void sh_handleWordArray(StateHandler* sh, uint16_t* data, int size) {
  if (size > 0) handleBytes(sh, data, 2 * size);
}

void sh_placeInt(StateHandler* sh, int location, uint32_t value) {
  while (sh->offset < location + 4) {
    uint8_t zero = 0;
    handleBytes(sh, &zero, 1);
  }
  uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(value >> (8 * i));
  if (sh->saving && location >= 0 && location + 4 <= sh->size) memcpy(sh->out + location, b, 4);
}
