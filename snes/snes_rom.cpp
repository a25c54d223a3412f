// The ROM image put in the machine: the cartridge header found by its
// score among the places a LoROM, HiROM or ExHiROM image (with or without a
// copier header) keeps it, the image mirrored up to a power of two, and the
// cartridge loaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cart.h"
#include "snes.h"

static void copyText(char* dst, const uint8_t* src, int count) {
  for (int i = 0; i < count; i++) {
    uint8_t c = src[i];
    dst[i] = (c < 0x20 || c > 0x7e) ? '.' : (char)c;
  }
  dst[count] = 0;
}

static int headerVersionOf(const uint8_t* h) {
  if (h[0x1a] == 0x33) return 3;
  if (h[0x14] == 0) return 2;
  return 1;
}

// The fields of the header at `location`; the later header versions keep
// more of them in the bytes before it.
static void readHeaderFields(const uint8_t* h, int location, CartHeader* header) {
  header->headerVersion = headerVersionOf(h);
  copyText(header->name, h, 21);
  header->speed = h[0x15] >> 4;
  header->type = h[0x15] & 0xf;
  header->coprocessor = h[0x16] >> 4;
  header->chips = h[0x16] & 0xf;
  header->romSize = 1024u << (h[0x17] & 31);
  header->ramSize = 1024u << (h[0x18] & 31);
  header->region = h[0x19];
  header->maker = h[0x1a];
  header->version = h[0x1b];
  header->checksumComplement = (uint16_t)(h[0x1c] | (h[0x1d] << 8));
  header->checksum = (uint16_t)(h[0x1e] | (h[0x1f] << 8));
  if (header->headerVersion == 3) {
    copyText(header->makerCode, h - 0x10, 2);
    copyText(header->gameCode, h - 0x0e, 4);
    header->flashSize = 1024u << (h[-4] & 31);
    header->exRamSize = 1024u << (h[-3] & 31);
    header->specialVersion = h[-2];
  }
  if (header->headerVersion >= 2) header->exCoprocessor = h[-1];
  header->pal = (header->region >= 2 && header->region <= 12) || header->region == 17;
  header->cartType = location < 0x9000 ? 1 : (location > 0x400000 ? 3 : 2);
}

// How much the header's fields look like those of a real cartridge.
static int fieldsScore(const CartHeader* header) {
  int score = 0;
  score += (header->speed == 2 || header->speed == 3) ? 5 : -4;
  score += (header->type <= 3 || header->type == 5) ? 5 : -2;
  score += (header->coprocessor <= 5 || header->coprocessor >= 14) ? 5 : -2;
  score += (header->chips <= 6 || header->chips == 9 || header->chips == 10) ? 5 : -2;
  score += header->region <= 20 ? 5 : -2;
  score += (header->checksum + header->checksumComplement == 0xffff) ? 8 : -6;
  return score;
}

// How much the first instruction at the reset vector looks like the start
// of a program.
static int firstOpScore(uint8_t op) {
  if (op == 0x78 || op == 0x18) return 6;
  if (op == 0x4c || op == 0x5c || op == 0x9c) return 3;
  if (op == 0x00 || op == 0xff || op == 0xdb) return -6;
  return 0;
}

// How much the reset vector of the header at `location` looks like one:
// in the upper half of the bank, leading to an instruction inside the image.
static int resetScore(const uint8_t* data, int length, int location) {
  const uint8_t* h = data + location;
  uint16_t reset = (uint16_t)(h[0x3c] | (h[0x3d] << 8));
  int score = reset >= 0x8000 ? 8 : -20;
  int64_t opLoc = (int64_t)location + 0x40 - 0x8000 + (reset & 0x7fff);
  uint8_t op = 0xff;
  if (opLoc >= 0 && opLoc < length) {
    op = data[opLoc];
  } else {
    score -= 14;
  }
  return score + firstOpScore(op);
}

static void readHeader(const uint8_t* data, int length, int location, CartHeader* header) {
  readHeaderFields(data + location, location, header);
  header->score = (int16_t)(fieldsScore(header) + resetScore(data, length, location));
}

static void tooBig(Snes* snes, int length) {
  snes_log(snes,
           "rom image: too big, %d bytes (the cartridge mappings address %d): give the image file without "
           "anything appended",
           length, snes_maxRomSize);
}

// Which of the six places the header is kept at looks most like a header
// (the first of them when none scores above zero); `headers` gets what each
// says.
static int bestHeader(const uint8_t* data, int length, CartHeader headers[6]) {
  static const int locations[6] = {0x7fc0, 0x81c0, 0xffc0, 0x101c0, 0x40ffc0, 0x4101c0};
  memset(headers, 0, 6 * sizeof(CartHeader));
  for (int i = 1; i < 6; i++) headers[i].score = -50;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && length <= locations[i] + 0x3f) break;
    readHeader(data, length, locations[i], &headers[i]);
  }
  int used = 0;
  int max = 0;
  for (int i = 5; i >= 0; i--) {
    if (headers[i].score > max) {
      max = headers[i].score;
      used = i;
    }
  }
  return used;
}

// Fills `image` (of a power of two `size`, the first `length` bytes already
// the ROM) with mirrors of the ROM's last parts, as the cartridge repeats
// them.
static void mirrorImage(uint8_t* image, int length, int size) {
  int test = 1;
  int n = length;
  while (n != size) {
    if (n & test) {
      memcpy(image + n, image + n - test, test);
      n += test;
    }
    test *= 2;
  }
}

// The ROM `data` of `length` bytes mirrored up to a power of two (`*size`),
// or null (said in the log) when there is no memory for it.
static uint8_t* paddedImage(Snes* snes, const uint8_t* data, int length, int* size) {
  int newLength = 0x8000;
  while (newLength < length) newLength *= 2;
  uint8_t* newData = (uint8_t*)calloc(newLength, 1);
  if (!newData) {
    snes_log(snes, "rom image: no memory for the %d bytes of the padded image: close other programs and try again",
             newLength);
    return nullptr;
  }
  memcpy(newData, data, length);
  mirrorImage(newData, length, newLength);
  *size = newLength;
  return newData;
}

// Whether the image's length is one the machine takes; the log says why not.
static bool imageLengthFits(Snes* snes, int length) {
  if (length < 0x8000) {
    snes_log(snes, "rom image: too small, %d bytes (a ROM image has at least 32768): give the whole image file",
             length);
    return false;
  }
  // No mapping reaches past 8 MiB of ROM (ExHiROM), and the sizes below must
  // not overflow: a longer image (beyond a copier header) is refused.
  if (length > snes_maxImageLength) {
    tooBig(snes, length);
    return false;
  }
  return true;
}

// The log's lines on the cartridge the header `hd` (found at place `used`)
// describes, `size` bytes of ROM and `ramSize` of battery RAM.
static void logCartridge(Snes* snes, const CartHeader* hd, int used, int size, uint32_t ramSize) {
  static const char* typeNames[4] = {"(none)", "LoROM", "HiROM", "ExHiROM"};
  snes_log(snes, "rom image: %s, %s, title \"%s\"", typeNames[hd->cartType], hd->pal ? "PAL" : "NTSC", hd->name);
  bool bank32 = used < 2;
  snes_log(snes, "rom image: %d banks of %s, %d bytes of battery RAM", bank32 ? size / 0x8000 : size / 0x10000,
           bank32 ? "32K" : "64K", (int)ramSize);
}

bool snes_loadRom(Snes* snes, const uint8_t* data, int length) {
  if (!imageLengthFits(snes, length)) return false;
  CartHeader headers[6];
  int used = bestHeader(data, length, headers);
  if (used & 1) {
    data += 512;
    length -= 512;
  }
  if (length > snes_maxRomSize) {
    tooBig(snes, length);
    return false;
  }
  int newLength = 0;
  uint8_t* newData = paddedImage(snes, data, length, &newLength);
  if (!newData) return false;
  const CartHeader* hd = &headers[used];
  uint32_t ramSize = hd->chips != 0 ? hd->ramSize : 0;
  // A header can ask for far more RAM than any mapping reaches; the
  // cartridge keeps what the mappings can address.
  if (ramSize > cart_maxRamSize) ramSize = cart_maxRamSize;
  logCartridge(snes, hd, used, newLength, ramSize);
  const bool loaded = cart_load(snes->cart, hd->cartType, newData, newLength, (int)ramSize);
  free(newData);
  if (!loaded) {
    snes_log(snes,
             "rom image: no memory for the cartridge's %d bytes of ROM and %d of battery RAM: close other "
             "programs and try again",
             newLength, (int)ramSize);
    return false;
  }
  snes_reset(snes, true);
  snes->palTiming = hd->pal;
  return true;
}
