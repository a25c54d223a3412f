// The game's ROM image: the check of an image against the one this program
// accepts, the copy beside the program ("import"), and the machine made from
// it.
#include "rom.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "rc_rt.h"
#include "romid.h"
#include "snes.h"

// The accepted image's size and, when the build fixed it, its CRC-32: each
// program and test library links its own.
#include "romid_accepted.h"

uint8_t* g_rom = nullptr;

// The texture and screenshot layout: red in the top byte, then green, blue.
static constexpr int pixelFormatRGBX = 1;

static const uint32_t romSize = romid_acceptedSize;
static const uint32_t romBufferSize = romSize + 512 + 1;
static const bool romIsPinned = romid_acceptedPinned;
static const uint32_t romExpectedRegister = romid_acceptedRegister;
static uint32_t romCrc = 0;
static bool romUnpinnedSaid = false;

uint32_t romExpectedSize() { return romSize; }
bool romPinned() { return romIsPinned; }
uint32_t romPinnedCrc() { return ~romExpectedRegister; }
uint32_t romLoadedCrc() { return romCrc; }

uint32_t crc32(const uint8_t* data, size_t n) { return romid_crcRegister(data, n); }

// `s` as one word for the shell, whatever it holds: in single quotes, each
// quote of it written as '\'' (close, a quoted quote, open again). `out`
// holds 4 x strlen(s) + 3 bytes.
static void shellWord(const char* s, char* out) {
  size_t n = 0;
  out[n++] = '\'';
  for (; *s; s++) {
    if (*s == '\'') {
      memcpy(out + n, "'\\''", 4);
      n += 4;
    } else out[n++] = *s;
  }
  out[n++] = '\'';
  out[n] = 0;
}

// A pinned program takes the one image it was built for: says how to get a
// program for the refused file (the refusal says which image it takes and
// what the file has).
static void sayPinnedTo(const char* path) {
  // The build runs in the source checkout: the file's full path.
  char full[host_pathSize];
#ifdef _WIN32
  if (!_fullpath(full, path, sizeof full)) snprintf(full, sizeof full, "%s", path);
#else
  char* real = realpath(path, nullptr);
  snprintf(full, sizeof full, "%s", real ? real : path);
  free(real);
#endif
  static char word[4 * host_pathSize + 3];
  shellWord(full, word);
  printf(
      "to play %s, build the program for it: TBQ_ROM=%s ./run.sh in the source checkout (tools/build-windows.sh "
      "for Windows); the build checks that it is the game\n",
      path, word);
}

// Why loadRom refused its file last, as the player is told it.
static char refusal[200];
const char* romRefusal() { return refusal; }

// Notes why the file at `path` is refused and, when `say`, says it in one
// line; `detail` (or null) is added to that line for whoever keeps the
// program (where the game's byte is written down).
static bool refuse(const char* path, bool say, const char* detail, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(refusal, sizeof refusal, fmt, ap);
  va_end(ap);
  if (say) printf("%s is not the Tobrakin (USA) v1.0 ROM: %s%s\n", path, refusal, detail ? detail : "");
  return false;
}

// Opens the file of the image; null after noting (and, when `say`, saying)
// why it cannot be read.
static FILE* openRom(const char* path, bool say) {
  FileKind kind = fileKind(path, nullptr, nullptr);
  if (kind == FILE_FOLDER || kind == FILE_OTHER) {
    refuse(path, false, nullptr, "it is %s", fileKindText(kind));
    if (say) printf("%s is %s: not a ROM image\n", path, fileKindText(kind));
    return nullptr;
  }
  errno = 0;
  FILE* f = openPlain(path);
  if (!f) {
    // The system's reason: no such file, no permission, links that go round ...
    const char* why = errno ? strerror(errno) : "not readable";
    refuse(path, false, nullptr, "it cannot be opened (%s)", why);
    if (say) printf("can't open ROM: %s (%s)\n", path, why);
  }
  return f;
}

// The image read into g_rom is the game's (by its CRC-32 when the program
// is pinned, else by the game's bytes); false after noting why not.
static bool romIsTheGame(const char* path, bool say, uint32_t c) {
  if (romIsPinned) {
    if (c == romExpectedRegister) return true;
    // The CRC-32s are the usual ones (as crc32 or 7-Zip print them), not the
    // registers.
    refuse(path, say, nullptr, "its CRC-32 is %08X, and this program takes only the image with CRC-32 %08X", ~c,
           romPinnedCrc());
    sayPinnedTo(path);
    return false;
  }
  // Without a pinned checksum the game is known by its bytes: say where.
  const RomidByte* bad = nullptr;
  uint8_t got = 0;
  if (romid_fingerprintOk(g_rom, romSize, &bad, &got)) return true;
  if (!bad) return refuse(path, say, nullptr, "it is not the game");
  char detail[120];
  snprintf(detail, sizeof detail, "; the game's byte is line %d of %s", bad->line, romid_fingerprintFile);
  return refuse(path, say, detail, "it differs from the game at $%02X:%04X (it holds $%02X where the game has $%02X)",
                bad->adr >> 16, bad->adr & 0xffff, got, bad->value);
}

bool loadRom(const char* path, bool say) {
  refusal[0] = 0;
  FILE* f = openRom(path, say);
  if (!f) return false;
  if (!g_rom) {
    g_rom = (uint8_t*)malloc(romBufferSize);
    if (!g_rom) {
      fclose(f);
      if (say) printf("out of memory for the ROM image\n");
      return refuse(path, false, nullptr, "there is no memory to read it");
    }
  }
  size_t n = fread(g_rom, 1, romBufferSize, f);
  fclose(f);
  if (n == romSize + 512) memmove(g_rom, g_rom + 512, romSize);  // copier header
  if (n != romSize + 512 && n != romSize) {
    char size[64];
    snprintf(size, sizeof size, "%s%zu byte%s", n == romBufferSize ? "more than " : "", n == romBufferSize ? n - 1 : n,
             n == 1 ? "" : "s");
    return refuse(path, say, nullptr, "it has %s; the ROM has %u (or %u with a 512-byte copier header)", size, romSize,
                  romSize + 512);
  }
  uint32_t c = crc32(g_rom, romSize);
  if (!romIsTheGame(path, say, c)) return false;
  if (!romIsPinned && !romUnpinnedSaid) {
    printf(
        "ROM version not pinned in this build: accepting %s by its size and the game's bytes "
        "(CRC-32 %08X)\n",
        path, ~c);
    romUnpinnedSaid = true;
  }
  romCrc = c;
  return true;
}

// Copies the image that loadRom accepted from `from` beside the program as
// the game's file; the reason of a failure is in lastWriteError(). A copy
// that cannot replace what is there leaves no temporary file: the picked
// file still holds the image. The copy is a file of its own: a link of the
// game's name is replaced, never written through into what it points to.
bool copyRomIn(const char* from) {
  char dst[host_pathSize];
  basePath(dst, "Tobrakin (USA).sfc");
  if (plainOrMissing(dst) && sameFile(from, dst)) {
    printf("ROM already in place: %s\n", dst);
    return true;
  }
  if (!writeFileSafely(dst, g_rom, romSize, false, false)) {
    printf("can't write %s (%s)\n", dst, lastWriteError());
    return false;
  }
  printf("ROM copied to %s\n", dst);
  return true;
}

// After an import into the build folder of a program built without native
// code (./run.sh --import), the next build generates the game's native code
// from the image and compiles it before the program starts again: minutes,
// which the player is told now. A program with native code has it for the
// one image it takes (it is pinned to it); a program outside its build
// folder is not built again.
static void sayTheNextBuild() {
  char cache[host_pathSize];
  basePath(cache, "CMakeCache.txt");
  if (rc_insn_count > 0 || fileKind(cache, nullptr, nullptr) != FILE_REGULAR) return;
#ifdef _WIN32
  const char* build = "the next build of this folder (tools/build-windows.sh)";
#else
  const char* build = "the next ./run.sh";
#endif
  printf(
      "%s generates the game's native code from this image and compiles it before the game starts: that takes "
      "several minutes (2 to 4 on a machine with 8 cores to spare, 10 or more on a slower or busy one), and the build "
      "says how far it is\n",
      build);
}

bool importRom(const char* path) {
  if (!loadRom(path) || !copyRomIn(path)) return false;
  sayTheNextBuild();
  return true;
}

Snes* newSnes() {
  Snes* snes = snes_init();
  if (!snes) {
    printf("rom: no memory for the machine: close other programs and try again\n");
    exit(1);
  }
  if (!snes_loadRom(snes, g_rom, (int)romSize)) exit(1);
  snes_setPixelFormat(snes, pixelFormatRGBX);
  return snes;
}
