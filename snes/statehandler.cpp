#include "statehandler.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <bit>

static_assert(std::endian::native == std::endian::little, "save states are written in host byte order");

StateHandler* sh_init(bool saving, const uint8_t* data, int size) {
  StateHandler* sh = (StateHandler*)malloc(sizeof(StateHandler));
  sh->saving = saving;
  sh->offset = 0;
  if (saving) {
    sh->allocSize = 1024;
    sh->data = (uint8_t*)malloc(1024);
  } else {
    if (size < 0 || data == nullptr) size = 0;
    sh->allocSize = size;
    sh->data = (uint8_t*)malloc(size > 0 ? size : 1);
    if (size > 0) memcpy(sh->data, data, size);
  }
  return sh;
}

void sh_free(StateHandler* sh) {
  if (!sh) return;
  free(sh->data);
  free(sh);
}

static void writeByte(StateHandler* sh, uint8_t b) {
  if (sh->offset >= sh->allocSize) {
    sh->allocSize *= 2;
    sh->data = (uint8_t*)realloc(sh->data, sh->allocSize);
  }
  sh->data[sh->offset++] = b;
}

static uint8_t readByte(StateHandler* sh) {
  if (sh->offset < sh->allocSize) return sh->data[sh->offset++];
  return 0;
}

// Moves `bytes` bytes of the value at `p` (little-endian on disk, host order
// in memory) in the handler's direction.
static void handleValue(StateHandler* sh, void* p, int bytes) {
  // Host byte order is little-endian on every supported system; the value
  // is moved byte by byte so a field cut off by the end reads zeros above.
  uint8_t* b = (uint8_t*)p;
  if (sh->saving) {
    for (int i = 0; i < bytes; i++) writeByte(sh, b[i]);
  } else {
    for (int i = 0; i < bytes; i++) b[i] = readByte(sh);
  }
}

void sh_handleBools(StateHandler* sh, ...) {
  va_list ap;
  va_start(ap, sh);
  for (bool* p = va_arg(ap, bool*); p; p = va_arg(ap, bool*)) {
    if (sh->saving) {
      writeByte(sh, *p ? 1 : 0);
    } else {
      *p = readByte(sh) != 0;
    }
  }
  va_end(ap);
}

#define SH_SCALAR(name, type)                                                                          \
  void name(StateHandler* sh, ...) {                                                                   \
    va_list ap;                                                                                        \
    va_start(ap, sh);                                                                                  \
    for (type* p = va_arg(ap, type*); p; p = va_arg(ap, type*)) handleValue(sh, p, (int)sizeof(type)); \
    va_end(ap);                                                                                        \
  }

SH_SCALAR(sh_handleBytes, uint8_t)
SH_SCALAR(sh_handleBytesS, int8_t)
SH_SCALAR(sh_handleWords, uint16_t)
SH_SCALAR(sh_handleWordsS, int16_t)
SH_SCALAR(sh_handleInts, uint32_t)
SH_SCALAR(sh_handleIntsS, int32_t)
SH_SCALAR(sh_handleLongLongs, uint64_t)
SH_SCALAR(sh_handleFloats, float)
SH_SCALAR(sh_handleDoubles, double)

void sh_handleByteArray(StateHandler* sh, uint8_t* data, int size) {
  if (size <= 0) return;
  if (sh->saving) {
    while (sh->offset + size > sh->allocSize) {
      sh->allocSize *= 2;
      sh->data = (uint8_t*)realloc(sh->data, sh->allocSize);
    }
    memcpy(sh->data + sh->offset, data, size);
    sh->offset += size;
  } else {
    int avail = sh->allocSize - sh->offset;
    if (avail < 0) avail = 0;
    int n = size < avail ? size : avail;
    memcpy(data, sh->data + sh->offset, n);
    if (n < size) memset(data + n, 0, size - n);
    sh->offset += n;
  }
}

void sh_handleWordArray(StateHandler* sh, uint16_t* data, int size) {
  for (int i = 0; i < size; i++) handleValue(sh, &data[i], 2);
}

void sh_placeInt(StateHandler* sh, int location, uint32_t value) {
  while (sh->offset < location + 4) writeByte(sh, 0);
  for (int i = 0; i < 4; i++) sh->data[location + i] = (uint8_t)(value >> (8 * i));
}
