// The files the tool modes write: screenshots, WAV recordings, the coverage
// file of new entry points, and the folders they go in.
#include "tool_files.h"

#include <SDL.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform.h"
#include "rc_rt.h"
#include "snes.h"

static uint8_t shotBuf[512 * 480 * 4];
static uint8_t bmpBuf[1 << 20];  // the picture as a BMP file (24 bits a pixel: 737,334 bytes)

// The shot is made in memory and written as a file of its own: whatever had
// its name (a link, a file with another name too) loses the name and is
// never written into.
bool saveShot(Snes* snes, uint32_t frame, const char* tag) {
  snes_copyPixels(snes, shotBuf);
  char path[host_pathSize];
  char name[200];
  snprintf(name, sizeof name, "build/shots_%s/f%06u.bmp", tag, frame);
  basePath(path, name);
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(shotBuf, 512, 480, 32, 2048, SDL_PIXELFORMAT_RGBX8888);
  Sint64 size = -1;
  if (s) {
    SDL_RWops* rw = SDL_RWFromMem(bmpBuf, (int)sizeof bmpBuf);
    if (rw && SDL_SaveBMP_RW(s, rw, 0) == 0) size = SDL_RWtell(rw);
    if (rw) SDL_RWclose(rw);
    SDL_FreeSurface(s);
  }
  if (size <= 0) {
    printf("can't write the screenshot %s (%s)\n", path, SDL_GetError());
    return false;
  }
  if (writeFileSafely(path, bmpBuf, (size_t)size, false, false)) return true;
  printf("can't write the screenshot %s (%s)\n", path, lastWriteError());
  return false;
}

bool shotFolder(const char* tag) {
  char rel[64];
  snprintf(rel, sizeof rel, "build/shots_%s", tag);
  return outputFolder(rel);
}

static void put32(FILE* f, uint32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  fwrite(b, 1, 4, f);
}
static void put16(FILE* f, uint16_t v) {
  uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  fwrite(b, 1, 2, f);
}

void wavHeaderRate(FILE* f, uint32_t frames, uint32_t rate) {
  fwrite("RIFF", 1, 4, f);
  put32(f, frames * 4 + 36);
  fwrite("WAVEfmt ", 1, 8, f);
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, rate);
  put32(f, rate * 4);
  put16(f, 4);
  put16(f, 16);
  fwrite("data", 1, 4, f);
  put32(f, frames * 4);
}

void wavHeader(FILE* f, uint32_t frames) { wavHeaderRate(f, frames, 48000); }

bool outputFolder(const char* rel, bool* made) {
  char path[host_pathSize];
  basePath(path, rel);
  bool there = fileKind(path, nullptr, nullptr) == FILE_FOLDER;
  if (made) *made = false;
  if (makeFolders(rel)) {
    if (made) *made = !there;
    return true;
  }
  int e = errno;
  printf("can't make the folder %s (%s)\n", path, strerror(e));
  return false;
}

void removeEmptyFolder(const char* rel) {
  char path[host_pathSize];
  basePath(path, rel);
  // Only an empty folder goes: the system refuses any other.
#ifdef _WIN32
  _rmdir(path);
#else
  rmdir(path);
#endif
}

// A line of writeCoverage's: on standard output, or into the caller's
// buffer (without the line end).
static void coverageSays(char* said, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (said) {
    vsnprintf(said, size, fmt, ap);
  } else {
    vprintf(fmt, ap);
    putchar('\n');
  }
  va_end(ap);
}

// Takes a free name "coverage/KIND_TIME.txt" (or "KIND_TIME_K.txt") for this
// run: the name is taken by creating an empty file of it, in one step, so
// that two runs in the same second never share one. False (and a line,
// unless `quiet`) when no name can be taken.
static bool takeCoverageName(const char* kind, char* path, bool quiet, char* said, size_t saidSize) {
  unsigned t = (unsigned)time(nullptr);
  for (int k = 1;; k++) {
    char name[200];
    if (k == 1) snprintf(name, sizeof name, "coverage/%s_%u.txt", kind, t);
    else snprintf(name, sizeof name, "coverage/%s_%u_%d.txt", kind, t, k);
    basePath(path, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno != EEXIST || k >= 1000) {
      if (!quiet) coverageSays(said, saidSize, "can't write %s (%s): no coverage file written", path, strerror(errno));
      return false;
    }
  }
}

// Writes the coverage file "coverage/KIND_TIME.txt" when there are new
// entries, making the folder when it is missing; a second run in the same
// second gets "KIND_TIME_2.txt" and so on, never another run's file. The
// entries go to a temporary file, on the disk before it is renamed over the
// name taken: a file that cannot be written whole (a full disk) leaves no
// coverage file at all. With `quiet` (play mode) a folder that cannot be
// made, or a name that cannot be taken, is passed over without a word;
// otherwise it is a failure. With `said` the line that says what was written
// goes there instead of standard output.
bool writeCoverage(const char* kind, bool quiet, char* said, size_t saidSize) {
  if (rc_runtime.covNew == 0) {
    if (!quiet) coverageSays(said, saidSize, "no new coverage entries: no coverage file written");
    return true;
  }
  char path[host_pathSize];
  if (!makeFolders("coverage")) {
    if (quiet) return true;
    int e = errno;
    basePath(path, "coverage");
    coverageSays(said, saidSize, "can't make the folder %s (%s): no coverage file written", path, strerror(e));
    return false;
  }
  if (!takeCoverageName(kind, path, quiet, said, saidSize)) return quiet;
  SafeFile sf;
  bool ok = beginSafeFile(&sf, path, false);
#ifdef _WIN32
  if (ok) _setmode(_fileno(sf.f), _O_TEXT);  // a text file of the system's own, with CR LF line ends
#endif
  int lines = ok ? covLines(sf.f) : 0;
  if (ok) ok = endSafeFile(&sf, true, false);
  if (!ok) {
    remove(path);  // the empty file that held the name, this run's own
    coverageSays(said, saidSize, "can't write %s (%s): no coverage file written", path, lastWriteError());
    return false;
  }
  coverageSays(said, saidSize, "wrote %d coverage entries to %s", lines, path);
  return true;
}
