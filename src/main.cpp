// The host application: start-up and command line, settings, the ROM search,
// check and import, the play loop with window, pacing, picture and sound, the
// battery save, the bot script and every tool mode.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cart.h"
#include "cpu.h"
#include "ppu.h"
#include "snes.h"

#include "audio.h"
#include "controls.h"
#include "host.h"
#include "mpmenu.h"
#include "romid.h"

// The accepted image's size and, when the build fixed it, its CRC-32: each
// program and test library links its own.
#include "romid_accepted.h"

#include "lan.h"
#include "netplay.h"
#include "rc_rt.h"

// ---------------------------------------------------------------------------
// Start-up state
// ---------------------------------------------------------------------------

char g_base[1024];
const char* g_romArg = nullptr;
const char* g_netHost = nullptr;
const char* g_netJoin = nullptr;
int g_netDelay = 0;
int g_mpStart = 0;
uint32_t g_hiddenTest = 0;
int g_virtualPads = 0;
bool g_shots = false;
bool g_audioOld = false;
bool g_consoleFilter = true;
const char* g_shotTag = "run";
char g_lastHost[64];
int g_cfgPort = 7845;
int g_cfgDelay = 3;
uint8_t* g_rom = nullptr;

// The texture and screenshot layout: red in the top byte, then green, blue.
static constexpr int pixelFormatRGBX = 1;

// The monotonic clock, in seconds.
static double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Copies `src` into a buffer of `size` bytes; false (and `dst` untouched)
// when it does not fit.
static bool copyBounded(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

bool setBase(const char* base) { return copyBounded(g_base, sizeof g_base, base ? base : ""); }

// Names are short, so base folder (at most 1023) plus name always fit.
void basePath(char* out, const char* name) { snprintf(out, host_pathSize, "%s%.170s", g_base, name); }

// The native code runs under the hook the program links: hookRecomp, or in
// one test program a broken form of it.
#include "recomp_hook.h"
#define hookRecomp host_recompHook

// ---------------------------------------------------------------------------
// Files read and rewritten in place
// ---------------------------------------------------------------------------

// Why the last writeFileSafely failed, for the caller's message.
static char writeError[host_pathSize + 240] = "";
const char* lastWriteError() { return writeError; }

static bool writeFailed(const char* what, const char* name) {
  int e = errno;
  snprintf(writeError, sizeof writeError, "%s %.1260s: %s", what, name, strerror(e));
  return false;
}

#ifdef _WIN32
static unsigned long processId() { return (unsigned long)GetCurrentProcessId(); }
#else
static unsigned long processId() { return (unsigned long)getpid(); }
#endif

// The name under which the contents of `path` live: a symbolic link is
// followed to the file it points to (which need not exist yet), so that a
// rewrite replaces that file and keeps the link. False when the name does not
// fit or the links go round.
static bool followLinks(const char* path, char* out, size_t size) {
  if (!copyBounded(out, size, path)) return false;
#ifndef _WIN32
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char to[host_pathSize];
    ssize_t n = readlink(out, to, sizeof to - 1);
    if (n <= 0 || n >= (ssize_t)sizeof to - 1) return false;
    to[n] = 0;
    // A relative target is named from the link's own folder.
    const char* slash = strrchr(out, '/');
    size_t dir = to[0] == '/' || !slash ? 0 : (size_t)(slash - out) + 1;
    if (dir + (size_t)n >= size) return false;
    memmove(out + dir, to, (size_t)n + 1);
  }
  return false;
#else
  return true;
#endif
}

// A file the player made read-only: no write permission for anyone (which
// also holds for an administrator, who may write anywhere).
static bool readOnlyFile(const char* path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || access(path, W_OK) != 0);
#endif
}

#ifndef _WIN32
// Opens `path` with `flags` without ever waiting (on a pipe) and keeps it
// only when it is a plain file; null otherwise.
static FILE* openRegular(const char* path, int flags, const char* mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}
#endif

// Creates (or empties) the temporary file of a rewrite: a plain file of
// that name only, never a link, a pipe or a device found there.
static FILE* createTemporary(const char* tmp) {
#ifdef _WIN32
  return fopen(tmp, "wb");
#else
  return openRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, "wb");
#endif
}

// Opens a file for reading when it is a plain file (a link to one counts);
// null for anything else, so that no pipe or device is ever waited on.
static FILE* openPlain(const char* path) {
#ifdef _WIN32
  return fileKind(path, nullptr, nullptr) == FILE_REGULAR ? fopen(path, "rb") : nullptr;
#else
  return openRegular(path, O_RDONLY, "rb");
#endif
}

bool writeFileSafely(const char* target, const void* data, size_t n, bool keepUnreplaced) {
  char path[host_pathSize];
  if (!followLinks(target, path, sizeof path)) {
    snprintf(writeError, sizeof writeError, "%.1100s is a link that leads nowhere (too long or round in a circle)",
             target);
    return false;
  }
  // Only a plain file is replaced; anything else of that name, and a file
  // the player made read-only, stays as it is.
  FileKind kind = fileKind(path, nullptr, nullptr);
  if (kind == FILE_FOLDER || kind == FILE_OTHER) {
    snprintf(writeError, sizeof writeError, "%.1100s is %s: left alone", path, fileKindText(kind));
    return false;
  }
  if (kind == FILE_REGULAR && readOnlyFile(path)) {
    snprintf(writeError, sizeof writeError, "%.1100s is read-only: left alone", path);
    return false;
  }
  // Each run has a temporary file of its own for each file it rewrites, so
  // that two copies of the program in one folder never write into the same
  // one. A run's later writes of the same file reuse it: where a failed
  // replace leaves it behind (Windows, below), it then holds the newest
  // contents, and there is never more than one.
  char tmp[host_pathSize + 40];
  if (snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, processId()) >= (int)sizeof tmp) {
    snprintf(writeError, sizeof writeError, "the file name is too long");
    return false;
  }
  FILE* f = createTemporary(tmp);
  if (!f) return writeFailed("cannot create", tmp);
  bool ok = fwrite(data, 1, n, f) == n && fflush(f) == 0;
  // On the disk before it replaces the old file: a crash or a power cut
  // leaves the old file or the new one, never a part of the new one.
#ifdef _WIN32
  ok = ok && _commit(_fileno(f)) == 0;
#else
  ok = ok && fsync(fileno(f)) == 0;
#endif
  if (!ok) writeFailed("cannot write", tmp);
  if (fclose(f) != 0 && ok) ok = writeFailed("cannot write", tmp);
  if (!ok) {
    remove(tmp);
    return false;
  }
#ifdef _WIN32
  // Windows' rename refuses an existing target; MoveFileEx swaps the new
  // contents in one step. If it fails, the original is still there and the
  // new copy stays in the temporary file unless the caller has no use for it.
  if (MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    DWORD e = GetLastError();
    // The system's own words, for example that another program uses the file.
    char why[240] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, why, sizeof why,
                   nullptr);
    size_t n = strlen(why);
    while (n > 0 && (why[n - 1] == '\r' || why[n - 1] == '\n' || why[n - 1] == ' ' || why[n - 1] == '.')) why[--n] = 0;
    int len = snprintf(writeError, sizeof writeError, "cannot replace %s (Windows error %lu%s%s)", path,
                       (unsigned long)e, n ? ": " : "", why);
    if (!keepUnreplaced) remove(tmp);
    else if (len >= 0 && (size_t)len < sizeof writeError)
      snprintf(writeError + len, sizeof writeError - (size_t)len, "; the new contents are in %s", tmp);
    return false;
  }
  return true;
#else
  (void)keepUnreplaced;  // a failed rename leaves nothing to keep
  if (rename(tmp, path) != 0) {
    writeFailed("cannot replace", path);
    remove(tmp);  // the original is untouched
    return false;
  }
  return true;
#endif
}

// ---------------------------------------------------------------------------
// Settings file
// ---------------------------------------------------------------------------

// Says that a settings line is passed over, and why; the line is shown
// without its comment, cut short when it is long.
static void cfgIgnoring(const char* text, size_t len, const char* why) {
  printf("settings.ini: ignoring %.*s%s: %s\n", (int)(len > 60 ? 60 : len), text, len > 60 ? "..." : "", why);
}

// A whole decimal number from `lo` to `hi` (an optional sign, then digits,
// nothing else); false for anything else, however long.
static bool cfgNumber(const char* text, size_t len, long lo, long hi, long* out) {
  size_t i = len > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == len) return false;
  long long v = 0;
  for (size_t k = i; k < len; k++) {
    if (text[k] < '0' || text[k] > '9') return false;
    if (v <= hi) v = v * 10 + (text[k] - '0');  // stops growing once past the range
  }
  if (text[0] == '-') v = -v;
  if (v < lo || v > hi) return false;
  *out = (long)v;
  return true;
}

void cfgParseLine(const char* line) {
  const char* p = line + strspn(line, " \t");
  // The setting without its comment and line end.
  size_t len = strcspn(p, ";\r\n");
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t')) len--;
  if (len == 0) return;  // a blank line or a comment
  size_t nameLen = strcspn(p, " \t=;\r\n");
  const char* eq = p + nameLen + strspn(p + nameLen, " \t");
  if (*eq != '=' || nameLen == 0) {
    cfgIgnoring(p, len, "not a setting (a setting is a name, \"=\" and a value)");
    return;
  }
  const char* val = eq + 1 + strspn(eq + 1, " \t");
  size_t valLen = val < p + len ? (size_t)(p + len - val) : 0;
  auto is = [&](const char* name) { return nameLen == strlen(name) && strncmp(p, name, nameLen) == 0; };
  if (is("player1") || is("player2")) {
    char choice[64];
    bool fits = valLen < sizeof choice;
    if (fits) snprintf(choice, sizeof choice, "%.*s", (int)valLen, val);
    if (!fits || !controls_fromText(p[6] - '1', choice))
      cfgIgnoring(p, len, "the choices are auto, keyboard and controller 1 to 8");
  } else if (is("last_host")) {
    // The address is one word; an empty one leaves the last host as it was.
    size_t hostLen = strcspn(val, " \t;\r\n");
    if (hostLen == 0) return;
    if (hostLen >= sizeof g_lastHost) {
      cfgIgnoring(p, len, "the address is longer than 63 characters");
      return;
    }
    memcpy(g_lastHost, val, hostLen);
    g_lastHost[hostLen] = 0;
  } else if (is("net_port") || is("net_delay")) {
    bool port = is("net_port");
    long v = 0;
    if (!cfgNumber(val, valLen, 1, port ? 65535 : 30, &v))
      cfgIgnoring(p, len, port ? "the port is a number from 1 to 65535" : "the delay is a number from 1 to 30 frames");
    else if (port) g_cfgPort = (int)v;
    else g_cfgDelay = (int)v;
  } else {
    cfgIgnoring(p, len, "no such setting (the settings are net_port, net_delay, last_host, player1 and player2)");
  }
}

void cfgLoad() {
  char path[host_pathSize];
  basePath(path, "settings.ini");
  // Only a plain file is read: a pipe or a device (or a link to one) would
  // keep the start waiting, or never end.
  int err = 0;
  FileKind kind = fileKind(path, nullptr, &err);
  if (kind == FILE_MISSING) return;
  FILE* f = kind == FILE_REGULAR ? openPlain(path) : nullptr;
  if (!f) {
    if (kind == FILE_FOLDER || kind == FILE_OTHER)
      printf("settings.ini: %s is %s: left alone, the built-in settings are used\n", path, fileKindText(kind));
    else
      printf("settings.ini: %s cannot be read (%s): the built-in settings are used\n", path,
             strerror(err ? err : errno));
    return;
  }
  // Whole lines: a line longer than the buffer is passed over whole (said
  // unless it is a comment), never read in pieces; so is a line holding a
  // NUL byte, which would cut it short. A line ends with LF, CR LF or CR. A
  // UTF-8 byte-order mark that an editor put in front is skipped. The file is
  // read up to a bound.
  const long maxBytes = 64 * 1024;
  char line[200];
  size_t len = 0;
  bool first = true, tooLong = false, nul = false, afterCr = false;
  long read = 0;
  int number = 1;
  for (;;) {
    int c = read < maxBytes ? fgetc(f) : EOF;
    if (c != EOF) read++;
    bool crlf = afterCr && c == '\n';
    afterCr = c == '\r';
    if (crlf) continue;  // the line ended at its CR
    if (c == EOF || c == '\n' || c == '\r') {
      line[len] = 0;
      if (first && len >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) memmove(line, line + 3, len - 2);
      bool comment = line[strspn(line, " \t")] == ';';
      if (tooLong && !comment)
        printf("settings.ini: ignoring line %d: longer than %d characters\n", number, (int)sizeof line - 1);
      else if (nul && !comment)
        printf("settings.ini: ignoring line %d: it holds a NUL byte\n", number);
      else if (!tooLong && !nul)
        cfgParseLine(line);
      if (c == EOF) break;
      len = 0;
      first = tooLong = nul = false;
      number++;
      continue;
    }
    if (c == 0) nul = true;
    if (len + 1 < sizeof line) line[len++] = (char)c;
    else tooLong = true;
  }
  if (read >= maxBytes && fgetc(f) != EOF)
    printf("settings.ini: ignoring what follows the first %ld KiB\n", maxBytes / 1024);
  fclose(f);
}

bool cfgSave() {
  char path[host_pathSize];
  basePath(path, "settings.ini");
  char p1[32], p2[32];
  controls_toText(0, p1, sizeof p1);
  controls_toText(1, p2, sizeof p2);
#ifdef _WIN32
  const char* nl = "\r\n";
#else
  const char* nl = "\n";
#endif
  char text[1024];
  int len = snprintf(text, sizeof text,
                     "; Tobrakin - native: settings (Multiplayer and Controllers menus)%s"
                     "net_port = %d    ; TCP port a hosted game listens on%s"
                     "net_delay = %d      ; frames of input delay (2 = same city, 3-4 = far away)%s"
                     "last_host = %s%s"
                     "player1 = %s      ; auto (keyboard + first free controller), keyboard, controller N%s"
                     "player2 = %s      ; auto (next free controller), keyboard, controller N%s",
                     nl, g_cfgPort, nl, g_cfgDelay, nl, g_lastHost, nl, p1, nl, p2, nl);
  if (len < 0 || len >= (int)sizeof text) return false;
  if (writeFileSafely(path, text, (size_t)len)) return true;
  printf("settings not saved (%s); they hold for this run only\n", lastWriteError());
  return false;
}

bool choiceArgs(const mp_choice* c, char* out, size_t n) {
  bool ok = true;
  if (c->mode == MP_HOST) {
    g_cfgPort = c->port;
    g_cfgDelay = c->delay;
    ok = snprintf(out, n, "--host %d --delay %d", c->port, c->delay) < (int)n;
  } else {
    if (!copyBounded(g_lastHost, sizeof g_lastHost, c->addr)) {
      printf("host address too long: %s\n", c->addr);
      ok = false;
    }
    if (strchr(c->addr, ':')) ok = snprintf(out, n, "--join %s", c->addr) < (int)n && ok;
    else ok = snprintf(out, n, "--join %s:%d", c->addr, c->port) < (int)n && ok;
  }
  cfgSave();
  return ok;
}

// ---------------------------------------------------------------------------
// ROM search, check and import
// ---------------------------------------------------------------------------

static const uint32_t romSize = romid_acceptedSize;
static const uint32_t romBufferSize = romSize + 512 + 1;
static const bool romIsPinned = romid_acceptedPinned;
static const uint32_t romExpectedRegister = romid_acceptedRegister;
static uint32_t romCrc = 0;
static bool romUnpinnedSaid = false;

uint32_t romExpectedSize() { return romSize; }
bool romPinned() { return romIsPinned; }
uint32_t romLoadedCrc() { return romCrc; }

uint32_t crc32(const uint8_t* data, size_t n) { return romid_crcRegister(data, n); }

bool loadRom(const char* path) {
  FileKind kind = fileKind(path, nullptr, nullptr);
  if (kind == FILE_FOLDER || kind == FILE_OTHER) {
    printf("%s is %s: not a ROM image\n", path, fileKindText(kind));
    return false;
  }
  FILE* f = openPlain(path);
  if (!f) {
    printf("can't open ROM: %s\n", path);
    return false;
  }
  if (!g_rom) {
    g_rom = (uint8_t*)malloc(romBufferSize);
    if (!g_rom) {
      fclose(f);
      printf("out of memory for the ROM image\n");
      return false;
    }
  }
  size_t n = fread(g_rom, 1, romBufferSize, f);
  fclose(f);
  if (n == romSize + 512) memmove(g_rom, g_rom + 512, romSize);  // copier header
  if (n != romSize + 512 && n != romSize) {
    printf("%s is not the Tobrakin (USA) v1.0 ROM\n", path);
    printf("%s has %s%zu bytes; the ROM has %u (or %u with a 512-byte copier header)\n", path,
           n == romBufferSize ? "more than " : "", n == romBufferSize ? n - 1 : n, romSize, romSize + 512);
    return false;
  }
  uint32_t c = crc32(g_rom, romSize);
  const RomidByte* bad = nullptr;
  uint8_t got = 0;
  bool ok = romIsPinned ? c == romExpectedRegister : romid_fingerprintOk(g_rom, romSize, &bad, &got);
  if (!ok) {
    printf("%s is not the Tobrakin (USA) v1.0 ROM\n", path);
    // Without a pinned checksum the game is known by its bytes: say where.
    if (bad)
      printf("%s differs from the game at $%02X:%04X: it holds $%02X where %s:%d has $%02X\n", path,
             bad->adr >> 16, bad->adr & 0xffff, got, romid_fingerprintFile, bad->line, bad->value);
    return false;
  }
  if (!romIsPinned && !romUnpinnedSaid) {
    printf("ROM version not pinned in this build: accepting %s by its size and the game's bytes "
           "(CRC-32 %08X)\n",
           path, ~c);
    romUnpinnedSaid = true;
  }
  romCrc = c;
  return true;
}

// True when both names are the same existing file.
static bool sameFile(const char* a, const char* b) {
#ifndef _WIN32
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#else
  return strcmp(a, b) == 0;
#endif
}

// Copies the image that loadRom accepted from `from` beside the program as
// the game's file; the reason of a failure is in lastWriteError(). A copy
// that cannot replace what is there leaves no temporary file: the picked
// file still holds the image.
static bool copyRomIn(const char* from) {
  char dst[host_pathSize];
  basePath(dst, "Tobrakin (USA).sfc");
  if (sameFile(from, dst)) {
    printf("ROM already in place: %s\n", dst);
    return true;
  }
  if (!writeFileSafely(dst, g_rom, romSize, false)) {
    printf("can't write %s (%s)\n", dst, lastWriteError());
    return false;
  }
  printf("ROM copied to %s\n", dst);
  return true;
}

bool importRom(const char* path) { return loadRom(path) && copyRomIn(path); }

Snes* newSnes() {
  Snes* snes = snes_init();
  if (!snes_loadRom(snes, g_rom, (int)romSize)) exit(1);
  snes_setPixelFormat(snes, pixelFormatRGBX);
  return snes;
}

// ---------------------------------------------------------------------------
// Battery save
// ---------------------------------------------------------------------------

static void sramPath(char* out) { basePath(out, "tbq1.srm"); }

FileKind fileKind(const char* path, long long* size, int* err) {
  struct stat st;
  if (size) *size = 0;
  if (err) *err = 0;
  if (stat(path, &st) != 0) {
    if (err) *err = errno;
    return errno == ENOENT || errno == ENOTDIR ? FILE_MISSING : FILE_UNREADABLE;
  }
  if (S_ISDIR(st.st_mode)) return FILE_FOLDER;
  if (!S_ISREG(st.st_mode)) return FILE_OTHER;
  if (size) *size = (long long)st.st_size;
  return FILE_REGULAR;
}

const char* fileKindText(FileKind k) {
  switch (k) {
    case FILE_MISSING: return "not there";
    case FILE_FOLDER: return "a folder, not a file";
    case FILE_OTHER: return "not a plain file";
    case FILE_UNREADABLE: return "not readable";
    default: return "a file";
  }
}

bool loadSram(Snes* snes, bool* refused) {
  if (refused) *refused = false;
  char path[host_pathSize];
  sramPath(path);
  int want = snes_saveBattery(snes, nullptr);
  long long size = 0;
  int err = 0;
  // Only a save that is not there is "no save". Anything else that keeps it
  // from loading (a folder of that name, no permission, locked by another
  // program, the wrong size) leaves the file alone, and this run does not
  // write over it.
  FileKind kind = fileKind(path, &size, &err);
  if (kind == FILE_MISSING) return false;
  const char* keep = "left alone, this run's battery RAM is not saved";
  if (kind != FILE_REGULAR) {
    if (kind == FILE_UNREADABLE)
      printf("battery save %s cannot be read (%s): %s\n", path, strerror(err), keep);
    else
      printf("battery save %s is %s: %s\n", path, fileKindText(kind), keep);
    if (refused) *refused = true;
    return false;
  }
  FILE* f = openPlain(path);
  if (!f) {
    if (errno == ENOENT) return false;  // gone since the look
    printf("battery save %s cannot be opened (%s): %s\n", path, strerror(errno), keep);
    if (refused) *refused = true;
    return false;
  }
  static uint8_t buf[cart_maxRamSize + 1];
  size_t n = fread(buf, 1, sizeof buf, f);
  bool readFailed = ferror(f) != 0;
  fclose(f);
  if (readFailed) {
    printf("battery save %s cannot be read: %s\n", path, keep);
    if (refused) *refused = true;
    return false;
  }
  if (size != want || (int)n != want || !snes_loadBattery(snes, buf, (int)n)) {
    printf("battery save %s has the wrong size (%lld bytes, expected %d): %s\n", path,
           (long long)(size > (long long)n ? size : (long long)n), want, keep);
    if (refused) *refused = true;
    return false;
  }
  // A save the player made read-only is theirs to keep as it is: it is
  // played from, never replaced.
  if (readOnlyFile(path)) {
    printf("battery save %s is read-only (the game starts from it): left alone, this run's battery RAM is "
           "not saved\n",
           path);
    if (refused) *refused = true;
  }
  return true;
}

bool saveSram(Snes* snes) {
  int n = snes_saveBattery(snes, nullptr);
  if (n <= 0) return true;  // no battery RAM: nothing to keep
  uint8_t* data = (uint8_t*)malloc((size_t)n);
  if (!data) {
    snprintf(writeError, sizeof writeError, "out of memory");
    return false;
  }
  snes_saveBattery(snes, data);
  char path[host_pathSize];
  sramPath(path);
  bool ok = writeFileSafely(path, data, (size_t)n);
  free(data);
  return ok;
}

// The battery RAM as the play loop keeps it on the disk: besides the write at
// the end, it is written once the game has changed it and then left it alone
// for batteryQuietSeconds, so that a crash, a killed process or a power cut
// loses at most the last moments.
void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk) {
  memset(w, 0, sizeof *w);
  w->size = snes_saveBattery(snes, nullptr);
  if (w->size <= 0) return;
  w->seen = (uint8_t*)calloc((size_t)w->size, 1);
  w->disk = (uint8_t*)calloc((size_t)w->size, 1);
  w->now = (uint8_t*)calloc((size_t)w->size, 1);
  if (!w->seen || !w->disk || !w->now) {
    free(w->seen);
    free(w->disk);
    free(w->now);
    memset(w, 0, sizeof *w);
    printf("battery save: out of memory, it is written at the end only\n");
    return;
  }
  snes_saveBattery(snes, w->seen);
  memcpy(w->disk, w->seen, (size_t)w->size);
  w->diskKnown = onDisk;
}

// Writes the battery RAM now; on failure says why, once until a write works.
static bool batteryWrite(BatteryWatch* w, Snes* snes, bool last) {
  char path[host_pathSize];
  sramPath(path);
  if (!saveSram(snes)) {
    if (last)
      printf("battery save: COULD NOT WRITE %s (%s): the game's progress of this session is not saved\n", path,
             lastWriteError());
    else if (!w->failSaid)
      printf("battery save: could not write %s (%s); trying again later\n", path, lastWriteError());
    w->failSaid = true;
    return false;
  }
  if (w->failSaid) printf("battery save: %s written\n", path);
  w->failSaid = false;
  if (w->size > 0) {
    snes_saveBattery(snes, w->disk);
    w->diskKnown = true;
  }
  return true;
}

int batteryWatchStep(BatteryWatch* w, Snes* snes, double t) {
  if (w->size <= 0) return 0;
  snes_saveBattery(snes, w->now);
  if (memcmp(w->now, w->seen, (size_t)w->size) != 0) {
    memcpy(w->seen, w->now, (size_t)w->size);
    w->changedAt = t;
    w->changed = true;
  }
  if (!w->changed) return 0;
  if (w->diskKnown && memcmp(w->seen, w->disk, (size_t)w->size) == 0) {
    w->changed = false;  // changed and changed back
    return 0;
  }
  if (t - w->changedAt < batteryQuietSeconds || t < w->retryAt) return 0;
  if (!batteryWrite(w, snes, false)) {
    w->retryAt = t + batteryRetrySeconds;
    return -1;
  }
  w->changed = false;
  return 1;
}

bool batteryWatchFinish(BatteryWatch* w, Snes* snes) {
  bool ok = true;
  if (w->size <= 0) {
    ok = saveSram(snes);
  } else {
    snes_saveBattery(snes, w->now);
    if (!w->diskKnown || memcmp(w->now, w->disk, (size_t)w->size) != 0) ok = batteryWrite(w, snes, true);
  }
  free(w->seen);
  free(w->disk);
  free(w->now);
  memset(w, 0, sizeof *w);
  return ok;
}

// ---------------------------------------------------------------------------
// Bot script, buttons and files of the tool modes
// ---------------------------------------------------------------------------

uint32_t g_rng = 12345;
static uint16_t botHeld = 0;
static uint32_t botUntil = 0;

void botReset(uint32_t seed) {
  g_rng = seed;
  botHeld = 0;
  botUntil = 0;
}

static uint32_t rnd() {
  g_rng = g_rng * 1103515245u + 12345u;
  return g_rng >> 16;
}

uint16_t botButtons(uint32_t frame) {
  if (frame < 600) return 0;
  if (frame < 2400) {
    if (frame % 60 == 0 || frame % 60 == 1) return ((frame / 60) % 2 == 0) ? 0x008 : 0x001;
    return 0;
  }
  uint32_t phase = frame % 1500;
  if (phase < 120) {
    if (phase & 14) return 0;
    return (phase & 16) ? 0x100 : 0x001;
  }
  if (frame % 3000 == 1400 || frame % 3000 == 1440) return 0x008;
  if (frame >= botUntil) {
    uint32_t r = rnd() % 100;
    if (r < 72) botHeld = 0x082;
    else if (r < 82) botHeld = 0x042;
    else if (r < 89) botHeld = 0x012;
    else if (r < 95) botHeld = 0x022;
    else botHeld = 0x002;
    if (rnd() % 3 == 0) botHeld |= 0x001;
    if (rnd() % 12 == 0) botHeld |= 0x100;
    botUntil = frame + 8 + (rnd() % 40);
  }
  uint16_t m = botHeld;
  if ((m & 0x001) && frame % 24 < 4) m &= (uint16_t)~0x001;
  return m;
}

void applyButtons(Snes* snes, int player, uint16_t mask) {
  for (int i = 0; i < 12; i++) snes_setButtonState(snes, player, i, (mask >> i) & 1);
}

uint32_t ramHash(Snes* snes) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < 0x20000; i++) {
    h ^= snes->ram[i];
    h *= 16777619u;
  }
  return h;
}

static uint8_t shotBuf[512 * 480 * 4];

// The shot of a frame, "build/shots_TAG/fNNNNNN.bmp"; false with a message
// when it cannot be written.
static bool saveShot(Snes* snes, uint32_t frame) {
  snes_setPixels(snes, shotBuf);
  char path[host_pathSize];
  char name[200];
  snprintf(name, sizeof name, "build/shots_%s/f%06u.bmp", g_shotTag, frame);
  basePath(path, name);
  SDL_Surface* s =
      SDL_CreateRGBSurfaceWithFormatFrom(shotBuf, 512, 480, 32, 2048, SDL_PIXELFORMAT_RGBX8888);
  bool ok = false;
  if (s) {
    SDL_RWops* rw = SDL_RWFromFile(path, "wb");
    ok = rw && SDL_SaveBMP_RW(s, rw, 1) == 0;
    SDL_FreeSurface(s);
  }
  if (!ok) printf("can't write the screenshot %s (%s)\n", path, SDL_GetError());
  return ok;
}

static bool outputFolder(const char* rel);

static bool shotFolder(const char* tag) {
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

static void wavHeader(FILE* f, uint32_t frames) { wavHeaderRate(f, frames, 48000); }

// Makes the folder `rel` (and the folders above it) inside the base folder;
// true when it is there afterwards.
bool makeFolders(const char* rel) {
  char path[host_pathSize];
  basePath(path, rel);
  size_t skip = strlen(g_base);
  for (size_t i = skip;; i++) {
    char c = path[i];
    if (c != '/' && c != '\\' && c != 0) continue;
    if (i > skip) {
      path[i] = 0;
#ifdef _WIN32
      int r = _mkdir(path);
#else
      int r = mkdir(path, 0777);
#endif
      int e = errno;
      if (r != 0 && fileKind(path, nullptr, nullptr) != FILE_FOLDER) {
        errno = e;
        return false;
      }
      path[i] = c;
    }
    if (c == 0) return true;
  }
}

// Makes an output folder of a tool mode; false with a message when it cannot.
static bool outputFolder(const char* rel) {
  if (makeFolders(rel)) return true;
  int e = errno;
  char path[host_pathSize];
  basePath(path, rel);
  printf("can't make the folder %s (%s)\n", path, strerror(e));
  return false;
}

// Writes the coverage file "coverage/KIND_TIME.txt" when there are new
// entries, making the folder when it is missing; a second run in the same
// second gets "KIND_TIME_2.txt" and so on, never another run's file. With
// `quiet` (play mode) a folder that cannot be made is passed over without a
// word; otherwise it is a failure.
static bool writeCoverage(const char* kind, bool quiet) {
  if (g_covNew == 0) {
    if (!quiet) printf("no new coverage entries: no coverage file written\n");
    return true;
  }
  if (!makeFolders("coverage")) {
    if (quiet) return true;
    return outputFolder("coverage");
  }
  unsigned t = (unsigned)time(nullptr);
  char path[host_pathSize];
  for (int k = 1;; k++) {
    char name[200];
    if (k == 1) snprintf(name, sizeof name, "coverage/%s_%u.txt", kind, t);
    else snprintf(name, sizeof name, "coverage/%s_%u_%d.txt", kind, t, k);
    basePath(path, name);
    // Taking the name and creating the file are one step.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EEXIST || k >= 1000) {
      if (quiet) return true;
      printf("can't write %s (%s)\n", path, strerror(errno));
      return false;
    }
  }
  return covWrite(path);
}

// ---------------------------------------------------------------------------
// Frame-driven tool modes
// ---------------------------------------------------------------------------

static int modeTrace(uint32_t frames) {
  Snes* snes = newSnes();
  if (g_shots && !shotFolder(g_shotTag)) return 1;
  double t0 = nowSeconds();
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookTrace);
    if (f % 3600 == 0) printf("frame %u, %llu entries\n", f, (unsigned long long)g_covNew);
    if (g_shots && f % 600 == 0 && !saveShot(snes, f)) return 1;
  }
  printf("traced %u frames in %.1fs\n", frames, nowSeconds() - t0);
  return writeCoverage("trace_bot", false) ? 0 : 1;
}

static int modeVerify(uint32_t frames) {
  Snes* a = newSnes();
  Snes* b = newSnes();
  int size = snes_saveState(a, nullptr);
  uint8_t* sa = (uint8_t*)malloc((size_t)size);
  uint8_t* sb = (uint8_t*)malloc((size_t)size);
  if (!sa || !sb) {
    printf("out of memory for the verification states\n");
    return 1;
  }
  double t0 = nowSeconds();
  for (uint32_t f = 0; f < frames; f++) {
    uint16_t btn = botButtons(f);
    applyButtons(a, 1, btn);
    applyButtons(b, 1, btn);
    runFrame(a, nullptr);
    runFrame(b, hookRecomp);
    int na = snes_saveState(a, sa);
    int nb = snes_saveState(b, sb);
    if (na != size || nb != size || memcmp(sa, sb, (size_t)size) != 0) {
      int off = 0;
      while (off < size && sa[off] == sb[off]) off++;
      printf("MISMATCH after frame %u at state offset %d (cpu a: k=%02x pc=%04x  b: k=%02x pc=%04x)\n", f,
             off, a->cpu->k, a->cpu->pc, b->cpu->k, b->cpu->pc);
      return 1;
    }
  }
  printf("verify OK: %u frames identical to the interpreter (full machine state)\n", frames);
  report(a, nowSeconds() - t0, frames);
  return 0;
}

static int modeBench(uint32_t frames) {
  Snes* snes = newSnes();
  if (g_shots && !shotFolder(g_shotTag)) return 1;
  double t0 = nowSeconds();
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookRecomp);
    if (g_shots && f % 1200 == 0 && !saveShot(snes, f)) return 1;
  }
  report(snes, nowSeconds() - t0, frames);
  return writeCoverage("bench", false) ? 0 : 1;
}

// The sprites-only shot: keeps the main-screen layers of `mask` (bits 0-3
// BG1-BG4, bit 4 the sprites), turns the sub screen off and paints the
// backdrop magenta.
static void maskLayers(Ppu* ppu, long mask) {
  for (int i = 0; i < 5; i++) {
    ppu->layer[i].mainScreenEnabled = ppu->layer[i].mainScreenEnabled && ((mask >> i) & 1);
    ppu->layer[i].subScreenEnabled = false;
  }
  ppu->cgram[0] = 0x7C1F;
}

static uint8_t spriteState[1 << 20];

static int modeSprites(uint32_t frames) {
  Snes* snes = newSnes();
  int need = snes_saveState(snes, nullptr);
  if (need <= 0 || need > (int)sizeof spriteState) {
    printf("sprites: a machine state of %d bytes does not fit the %d-byte buffer\n", need,
           (int)sizeof spriteState);
    return 1;
  }
  const char* env = getenv("TBQ_SHOT_LAYERS");
  long mask = env ? strtol(env, nullptr, 0) : 0x10;
  if (!shotFolder("full") || !shotFolder("obj")) return 1;
  uint32_t shots = 0;
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    if (f >= 600 && f % 60 == 0) {
      int n = snes_saveState(snes, nullptr);
      if (n <= 0 || n > (int)sizeof spriteState) {
        printf("sprites: a machine state of %d bytes does not fit the %d-byte buffer\n", n,
               (int)sizeof spriteState);
        return 1;
      }
      snes_saveState(snes, spriteState);
      runFrame(snes, hookRecomp);
      g_shotTag = "full";
      if (!saveShot(snes, f)) return 1;
      snes_loadState(snes, spriteState, n);
      applyButtons(snes, 1, botButtons(f));
      maskLayers(snes->ppu, mask);
      runFrame(snes, hookRecomp);
      g_shotTag = "obj";
      if (!saveShot(snes, f)) return 1;
      snes_loadState(snes, spriteState, n);
      applyButtons(snes, 1, botButtons(f));
      shots++;
    }
    runFrame(snes, hookRecomp);
  }
  if (shots == 0)
    printf("sprites: no shots in %u frames: the first is taken at frame 600, then one every 60 frames\n", frames);
  else
    printf("sprites: wrote %u picture%s of the whole screen to %sbuild/shots_full/ and as many of the chosen "
           "layers (TBQ_SHOT_LAYERS %#lx) to %sbuild/shots_obj/\n",
           shots, shots == 1 ? "" : "s", g_base, mask, g_base);
  return 0;
}

static int modeWav(uint32_t frames) {
  Snes* snes = newSnes();
  static Resampler rs;
  rs_init(&rs, snes, 48000);
  rs.console = g_consoleFilter;
  char pOld[host_pathSize], pNew[host_pathSize], pRaw[host_pathSize];
  basePath(pOld, "build/audio_old.wav");
  basePath(pNew, "build/audio_new.wav");
  basePath(pRaw, "build/audio_raw.wav");
  if (!outputFolder("build")) return 1;
  FILE* fo = fopen(pOld, "wb");
  FILE* fn = fopen(pNew, "wb");
  FILE* fr = fopen(pRaw, "wb");
  if (!fo || !fn || !fr) {
    int e = errno;
    if (fo) fclose(fo);
    if (fn) fclose(fn);
    if (fr) fclose(fr);
    printf("can't write wav files in %sbuild/ (%s)\n", g_base, strerror(e));
    return 1;
  }
  wavHeader(fo, 0);
  wavHeader(fn, 0);
  wavHeaderRate(fr, 0, 32040);
  static int16_t buf[8192];
  uint16_t rawPos = audio_ringOffset(snes);
  uint32_t rawCount = 0, newCount = 0;
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookRecomp);
    const int16_t* ring = audio_ring(snes);
    uint16_t w = audio_ringOffset(snes);
    for (; rawPos != w; rawPos++) {
      fwrite(ring + 2 * (rawPos & 1023), 2, 2, fr);
      rawCount++;
    }
    snes_setSamples(snes, buf, 800);
    fwrite(buf, 2, 1600, fo);
    int n = rs_pull(&rs, snes, 1.0, buf, 4096);
    fwrite(buf, 4, (size_t)n, fn);
    newCount += (uint32_t)n;
  }
  // The headers get their real sizes; then every write and close must have
  // worked, or the files are no recordings (a full disk cuts them short).
  bool ok = fseek(fo, 0, SEEK_SET) == 0 && fseek(fn, 0, SEEK_SET) == 0 && fseek(fr, 0, SEEK_SET) == 0;
  wavHeader(fo, frames * 800);
  wavHeader(fn, newCount);
  wavHeaderRate(fr, rawCount, 32040);
  ok = ok && !ferror(fo) && !ferror(fn) && !ferror(fr);
  int e = errno;
  if (fclose(fo) != 0 && ok) ok = false, e = errno;
  if (fclose(fn) != 0 && ok) ok = false, e = errno;
  if (fclose(fr) != 0 && ok) ok = false, e = errno;
  if (!ok) {
    printf("can't write the wav files in %sbuild/ (%s): they are incomplete\n", g_base, strerror(e));
    remove(pOld);
    remove(pNew);
    remove(pRaw);
    return 1;
  }
  double vf = snes->frames ? (double)snes->frames : 0.0;
  double cyc = vf > 0 ? (double)snes->cycles / vf : 0.0;
  printf("%u video frames in %u runFrame calls; per video frame: %.1f master cycles (real NTSC ~357366), "
         "%.3f S-DSP samples (real %.3f)\n",
         snes->frames, frames, cyc, vf > 0 ? rawCount / vf : 0.0, 32040.0 * cyc / 21477272.7);
  printf("wrote %s (%u samples) and %s (%u samples, %.2f per frame)\n", pOld, frames * 800, pNew, newCount,
         frames ? (double)newCount / frames : 0.0);
  return 0;
}

// ---------------------------------------------------------------------------
// Controller self-test
// ---------------------------------------------------------------------------

static void onlyVirtualPads() {
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  SDL_SetHint("SDL_XINPUT_ENABLED", "0");
  SDL_SetHint("SDL_DIRECTINPUT_ENABLED", "0");
  SDL_SetHint("SDL_JOYSTICK_WGI", "0");
}

static int attachVirtualPad() {
  return SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0);
}

static void padPress(SDL_Joystick* joy, int button) {
  for (int b = 0; b < 21; b++) SDL_JoystickSetVirtualButton(joy, b, b == button ? 1 : 0);
  for (int a = 0; a < 6; a++) SDL_JoystickSetVirtualAxis(joy, a, 0);
}

static int expectPlayers(const char* label, uint16_t e1, uint16_t e2) {
  SDL_GameControllerUpdate();
  uint16_t p1 = controls_player(0), p2 = controls_player(1);
  bool ok = p1 == e1 && p2 == e2;
  printf("%-58s player1=%03x player2=%03x  %s\n", label, p1, p2, ok ? "OK" : "FAIL");
  return ok ? 0 : 1;
}

static void detachVirtual(SDL_JoystickID id) {
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) {
      SDL_JoystickDetachVirtual(i);
      return;
    }
}

static void pumpControls() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) controls_event(&ev);
}

static uint16_t mirror16(uint16_t mask) {
  uint16_t r = 0;
  for (int b = 0; b < 16; b++)
    if (mask & (1u << b)) r |= (uint16_t)(1u << (15 - b));
  return r;
}

static int modeTestControls() {
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  onlyVirtualPads();
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return 1;
  }
  int fails = 0;
  int d1 = attachVirtualPad();
  if (d1 < 0) {
    printf("no virtual joystick: %s\n", SDL_GetError());
    return 1;
  }
  controls_init();
  SDL_JoystickID id1 = SDL_JoystickGetDeviceInstanceID(d1);
  SDL_Joystick* j1 = SDL_JoystickFromInstanceID(id1);
  controls_choose(0, SRC_AUTO, 0);
  controls_choose(1, SRC_AUTO, 0);
  padPress(j1, 0);
  fails += expectPlayers("one pad, both automatic: pad -> player 1", 0x001, 0x000);
  controls_choose(1, SRC_PAD, 0);

  Snes* snes = newSnes();
  for (int f = 0; f < 400; f++) runFrame(snes, hookRecomp);
  struct Row {
    const char* label;
    int button;
    int axis;
    int value;
    uint16_t mask;
  };
  static const Row rows[6] = {
      {"pad A (bottom) -> SNES B", 0, -1, 0, 0x001}, {"pad B (right) -> SNES A", 1, -1, 0, 0x100},
      {"pad X (left) -> SNES Y", 2, -1, 0, 0x002},   {"pad Start -> SNES Start", 6, -1, 0, 0x008},
      {"pad D-pad right -> SNES Right", 14, -1, 0, 0x080},
      {"left stick left -> SNES Left", -1, 0, -32768, 0x040},
  };
  for (const Row& r : rows) {
    padPress(j1, r.button);
    if (r.button < 0) SDL_JoystickSetVirtualAxis(j1, r.axis, (Sint16)r.value);
    SDL_GameControllerUpdate();
    uint16_t p1 = controls_player(0), p2 = controls_player(1);
    applyButtons(snes, 1, p1);
    applyButtons(snes, 2, p2);
    runFrame(snes, hookRecomp);
    uint16_t port1 = snes->portAutoRead[0], port2 = snes->portAutoRead[1];
    bool ok = p2 == r.mask && p1 == 0 && port1 == 0 && port2 == mirror16(r.mask);
    printf("%-32s player2=%03x player1=%03x  game reads port2=%04x port1=%04x  %s\n", r.label, p2, p1, port2,
           port1, ok ? "OK" : "FAIL");
    if (!ok) fails++;
  }

  int d2 = attachVirtualPad();
  SDL_JoystickID id2 = d2 >= 0 ? SDL_JoystickGetDeviceInstanceID(d2) : -1;
  pumpControls();
  SDL_Joystick* j2 = d2 >= 0 ? SDL_JoystickFromInstanceID(id2) : nullptr;
  const char* n1 = controls_padName(0);
  const char* n2 = controls_padName(1);
  printf("controllers: 1 = %s, 2 = %s\n", n1 ? n1 : "-", n2 ? n2 : "-");
  bool twoPads = controls_padCount() == 2 && j2;
  if (!twoPads) {
    // Count it and go on: only the steps that need the second pad are left out.
    printf("second controller: %d controller(s) seen, 2 expected  FAIL (two-controller steps skipped)\n",
           controls_padCount());
    fails++;
  } else {
    controls_choose(0, SRC_AUTO, 0);
    controls_choose(1, SRC_AUTO, 0);
    padPress(j1, 0);
    padPress(j2, 1);
    fails += expectPlayers("two same pads, both automatic: pad 1 -> P1, pad 2 -> P2", 0x001, 0x100);
    controls_choose(0, SRC_PAD, 1);
    fails += expectPlayers("player 1 picks controller 2: P2 (automatic) gets pad 1", 0x100, 0x001);
    controls_choose(1, SRC_PAD, 1);
    fails += expectPlayers("player 2 picks controller 2 too: P1 back on automatic", 0x001, 0x100);
    controls_choose(0, SRC_KEYBOARD, 0);
    fails += expectPlayers("player 1 keyboard only: pad 1 unused", 0x000, 0x100);
    controls_choose(1, SRC_KEYBOARD, 0);
    fails += expectPlayers("player 2 takes the keyboard: P1 automatic, pad 1", 0x001, 0x000);

    controls_choose(0, SRC_PAD, 0);
    controls_choose(1, SRC_PAD, 1);
    SDL_GameControllerUpdate();
    uint16_t ev = controls_everything();
    printf("%-58s everything=%03x          %s\n", "online: both chosen devices drive this PC's player", ev,
           ev == 0x101 ? "OK" : "FAIL");
    if (ev != 0x101) fails++;

    detachVirtual(id1);
    pumpControls();
    fails += expectPlayers("pad 1 unplugged: P2 keeps controller 2, P1 has none", 0x000, 0x100);
  }

  // The chosen devices survive a round trip through the settings text.
  controls_choose(0, SRC_PAD, 0);
  controls_choose(1, SRC_PAD, 1);
  char t1[32], t2[32];
  controls_toText(0, t1, sizeof t1);
  controls_toText(1, t2, sizeof t2);
  controls_choose(0, SRC_AUTO, 0);
  controls_choose(1, SRC_AUTO, 0);
  controls_fromText(0, t1);
  controls_fromText(1, t2);
  bool ok = g_playerInput[0].kind == SRC_PAD && g_playerInput[0].pad == 0 && g_playerInput[1].kind == SRC_PAD &&
            g_playerInput[1].pad == 1;
  printf("settings text \"%s\" / \"%s\" reads back the same: %s\n", t1, t2, ok ? "OK" : "FAIL");
  if (!ok) fails++;

  if (!twoPads) detachVirtual(id1);
  if (d2 >= 0) detachVirtual(id2);
  pumpControls();
  SDL_GameControllerUpdate();
  ok = controls_padCount() == 0 && controls_player(0) == 0 && controls_player(1) == 0;
  printf("all controllers unplugged -> both players idle: %s\n", ok ? "OK" : "FAIL");
  if (!ok) fails++;
  if (fails == 0) printf("controls test passed\n");
  else printf("controls test FAILED (%d)\n", fails);
  SDL_Quit();
  return fails == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Online test and host search
// ---------------------------------------------------------------------------

// The longest the online test's host waits for its partner.
static constexpr uint32_t netTestWaitMs = 60000;

static int modeNetTest(const char* role, const char* where, uint32_t frames) {
  if (!net_startup()) {
    printf("winsock failed\n");
    return 1;
  }
  Snes* snes = newSnes();
  net_loopback_only = true;
  static Net link;
  memset(&link, 0, sizeof link);
  bool host = strcmp(role, "host") == 0;
  if (host) {
    if (!net_host_listen(&link, atoi(where), g_netDelay)) return 1;
    // The game runs on alone while it waits, and stands still while a
    // partner is being sent it; the wait is bounded.
    Uint32 t0 = SDL_GetTicks();
    for (uint32_t f = 0; !net_host_poll(&link, snes);) {
      if (SDL_GetTicks() - t0 >= netTestWaitMs) {
        printf("nettest host: failed, no partner joined within %u s\n", (unsigned)(netTestWaitMs / 1000));
        net_close(&link);
        return 1;
      }
      if (net_holds_game(&link)) {
        SDL_Delay(1);
        continue;
      }
      applyButtons(snes, 1, botButtons(f++));
      runFrame(snes, hookRecomp);
    }
  } else {
    g_rng = 777;
    if (!net_join(&link, where, snes, 10000)) return 1;
  }
  uint32_t f = 600;
  while (link.state == NET_PLAYING && link.frame < frames) {
    uint16_t p1 = 0, p2 = 0;
    if (!net_next_frame(&link, botButtons(f), &p1, &p2)) {
      SDL_Delay(0);
      continue;
    }
    f++;
    applyButtons(snes, 1, p1);
    applyButtons(snes, 2, p2);
    runFrame(snes, hookRecomp);
    net_after_frame(&link, snes);
  }
  printf("nettest %s: %u lockstep frames, %u desyncs, final RAM hash %08x\n", role, link.frame, link.desyncs,
         ramHash(snes));
  // It passes only when every frame asked for ran in lockstep, without a desync.
  bool passed = link.frame >= frames && link.desyncs == 0;
  if (link.frame < frames)
    printf("nettest %s: failed, the link ended after %u of %u frames\n", role, link.frame, frames);
  else if (link.desyncs)
    printf("nettest %s: failed, %u desyncs\n", role, link.desyncs);
  SDL_Delay(1500);
  net_close(&link);
  return passed ? 0 : 1;
}

static int modeFindHosts(uint32_t seconds) {
  char addr[64];
  int radmin = 0;
  lan_best_address(addr, sizeof addr, &radmin);
  printf("this PC: %s%s\n", addr, radmin ? " (Radmin VPN)" : "");
  if (lan_listen() != 0) {
    printf("cannot listen for games (another copy is searching)\n");
    return 1;
  }
  static lan_game games[16];
  int n = 0;
  for (uint32_t i = 0; i < seconds * 10; i++) {
    SDL_Delay(100);
    n = lan_poll(games, 16);
  }
  for (int i = 0; i < n; i++)
    printf("found: %s at %s:%d, %d of %d players\n", games[i].name, games[i].addr, games[i].port,
           games[i].joined, games[i].total);
  if (n == 0) printf("no games found\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Play loop
// ---------------------------------------------------------------------------

static constexpr double framePeriod = 1.0 / 60.0988;

// A terminal that closes (SIGHUP) or a quit key (SIGQUIT) ends the play loop
// the way closing the window does, so the battery save is written. SIGINT
// and SIGTERM reach the loop as SDL's quit event.
static volatile sig_atomic_t quitSignal = 0;
#ifndef _WIN32
static void onQuitSignal(int sig) { quitSignal = sig; }
static void watchQuitSignals() {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  // A signal the program was started to ignore (nohup, a background job)
  // stays ignored.
  for (int sig : {SIGHUP, SIGQUIT})
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
}
#else
static void watchQuitSignals() {}
#endif

// The play loop's link while a loop of the system (a menu, a dialog, a
// window being moved) holds the play loop: the link is served from the
// system's timer and the game stands still, the title saying why.
struct HeldLink {
  Net* link;
  Snes* snes;
  SDL_Window* window;  // its title shows the link's status, or null
  Uint32 pass;         // tick count when the play loop last went round
  bool paused;
};

static void serveHeldLink(void* ctx, int what) {
  HeldLink* h = (HeldLink*)ctx;
  if (SDL_GetTicks() - h->pass < 250) return;  // the play loop goes round: nothing holds it
  int why = what == MP_HELD_MENU ? NET_PAUSE_MENU : what == MP_HELD_WINDOW ? NET_PAUSE_WINDOW : NET_PAUSE_DIALOG;
  net_pause(h->link, h->snes, why);
  h->paused = true;
  if (h->window && h->link->state != NET_OFF) {
    char title[200];
    snprintf(title, sizeof title, "Tobrakin - native - %s", h->link->status);
    SDL_SetWindowTitle(h->window, title);
  }
}

// The play loop goes round again: a link served while it was held goes on.
static void heldLinkGoesOn(HeldLink* h) {
  h->pass = SDL_GetTicks();
  if (!h->paused) return;
  h->paused = false;
  net_resume(h->link);
  if (h->window && h->link->state != NET_OFF) {
    char title[200];
    snprintf(title, sizeof title, "Tobrakin - native - %s", h->link->status);
    SDL_SetWindowTitle(h->window, title);
  }
}

// The window's client size: 1024x896 when that with the frame fits the
// usable area (the display without its task bars); otherwise the largest
// size of the picture's 8:7 shape that does, down to 256x224 at the least.
void fitWindowSize(int usableW, int usableH, int frameW, int frameH, int* w, int* h) {
  int k = std::min((usableW - frameW) / 8, (usableH - frameH) / 7);
  k = std::clamp(k, 32, 128);
  *w = 8 * k;
  *h = 7 * k;
}

// Sizes and centres the game window: at 1024x896, centred, where the window
// fits the display's usable area whole; else at the size that fits, its
// frame centred in that area, so that the title bar and the menu bar are on
// the screen.
static void placeWindow(SDL_Window* window) {
  int display = SDL_GetWindowDisplayIndex(window);
  SDL_Rect area;
  mp_frame f = mp_window_frame(window);
  int w = 1024, h = 896;
  if (display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0)
    fitWindowSize(area.w, area.h, f.left + f.right, f.top + f.bottom, &w, &h);
  SDL_SetWindowSize(window, w, h);
  if (w == 1024) {
    SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    return;
  }
  SDL_SetWindowPosition(window, area.x + (area.w - (w + f.left + f.right)) / 2 + f.left,
                        area.y + (area.h - (h + f.top + f.bottom)) / 2 + f.top);
}

static int modePlay(bool interp, bool bot) {
  if (g_hiddenTest && g_virtualPads) onlyVirtualPads();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return 1;
  }
  // Without any audio driver the game still runs, paced by the timer.
  bool audioUp = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  if (!audioUp) printf("audio: %s; playing without sound\n", SDL_GetError());

  // Made hidden, shown once it has the size and place that fit the display.
  Uint32 wflags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  SDL_Window* window = SDL_CreateWindow(interp ? "TBQ1 (interpreter)" : "Tobrakin - native", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, 1024, 896, wflags);
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  if (window) {
    placeWindow(window);
    if (!g_hiddenTest) SDL_ShowWindow(window);
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (renderer) {
    SDL_RenderSetLogicalSize(renderer, 512, 448);
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBX8888, SDL_TEXTUREACCESS_STREAMING, 512, 480);
  }
  if (!window || !renderer || !texture) printf("video: %s; running without picture\n", SDL_GetError());

  SDL_AudioDeviceID dev = 0;
  SDL_AudioSpec have;
  SDL_zero(have);
  if (audioUp) {
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 512;
    want.callback = nullptr;
    dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev) SDL_PauseAudioDevice(dev, 0);
    else printf("audio: no device (%s); pacing by the timer\n", SDL_GetError());
  }
  int rate = dev ? have.freq : 48000;

  if (g_hiddenTest)
    for (int i = 0; i < g_virtualPads; i++)
      if (attachVirtualPad() < 0) printf("no virtual joystick: %s\n", SDL_GetError());

  SDL_version v;
  SDL_GetVersion(&v);
  printf("SDL %d.%d.%d, %d joystick device(s) at start\n", v.major, v.minor, v.patch, SDL_NumJoysticks());
  controls_init();
  Snes* snes = newSnes();
  bool sramRefused = false;
  bool sramLoaded = loadSram(snes, &sramRefused);

  static Net link;
  memset(&link, 0, sizeof link);
  char fail[400] = "";
  if (g_netHost || g_netJoin) {
    if (!net_startup()) {
#ifdef _WIN32
      snprintf(fail, sizeof fail, "Windows networking failed to start.\nPlaying offline.");
#else
      snprintf(fail, sizeof fail, "Networking failed to start.\nPlaying offline.");
#endif
    } else if (g_netHost) {
      int port = g_netHost[0] ? atoi(g_netHost) : g_cfgPort;
      if (!net_host_listen(&link, port, g_netDelay))
        snprintf(fail, sizeof fail, "Could not host: %s.\nPlaying offline.", link.status);
    } else {
      if (window) SDL_SetWindowTitle(window, "Tobrakin - native - connecting ...");
      if (!net_join(&link, g_netJoin, snes, 10000)) {
        if (window) SDL_SetWindowTitle(window, interp ? "TBQ1 (interpreter)" : "Tobrakin - native");
        snprintf(fail, sizeof fail, "Could not join the game at %s:\n%s.\nPlaying offline.", g_netJoin,
                 link.status);
      } else if (!g_hiddenTest) {
        char hostOnly[256];
        if (copyBounded(hostOnly, sizeof hostOnly, g_netJoin)) {
          char* colon = strrchr(hostOnly, ':');
          if (colon) *colon = 0;
          if (copyBounded(g_lastHost, sizeof g_lastHost, hostOnly)) cfgSave();
          else printf("host address too long to keep: %s\n", hostOnly);
        } else {
          printf("host address too long to keep: %s\n", g_netJoin);
        }
      }
    }
  }
  bool guest = g_netJoin && link.state == NET_PLAYING;
  // The battery save is this PC's own: not kept as a guest (the game is the
  // host's), nor in a hidden test, nor over a file that could not be loaded.
  bool keepSave = !guest && !g_hiddenTest && !sramRefused;
  static BatteryWatch battery;
  batteryWatchStart(&battery, snes, sramLoaded);
  mp_window hwnd = window ? mp_attach(window, link.state != NET_OFF) : nullptr;
  if (hwnd) placeWindow(window);  // the menu bar took client height
  if (fail[0]) {
    printf("online: %s\n", fail);
    if (hwnd && !g_hiddenTest) mp_message(hwnd, fail);
  }

  static Resampler rs;
  rs_init(&rs, snes, rate);
  rs.console = g_consoleFilter;
  double target = rate * 0.05;
  static int16_t samples[8192];

  Uint64 freq = SDL_GetPerformanceFrequency();
  Uint64 last = SDL_GetPerformanceCounter();
  double acc = 0.0;
  uint32_t frame = 0, underruns = 0, drops = 0;
  char waitTitle[sizeof link.status] = "";  // the link status last shown while the game waited
  bool running = true, fullscreen = false, relaunch = false, testPosted = false;
  char relaunchArgs[200] = "";
  int minQueued = 1 << 30;
  uint64_t sent = 0, sent0 = 0;
  Uint64 t0 = 0;
  uint32_t vfs = 0;
  CpuExecHook hook = interp ? hookTrace : hookRecomp;
  const SDL_Rect src = {0, 16, 512, 448};

  // While a menu, dialog or window move of the system holds this loop, the
  // link is kept served and the partner told why the game stands still.
  static HeldLink held;
  held = {&link, snes, interp ? nullptr : window, SDL_GetTicks(), false};
  mp_while_held(serveHeldLink, &held);

  watchQuitSignals();
  while (running) {
    heldLinkGoesOn(&held);
    if (quitSignal) {
      printf("quitting on signal %d\n", (int)quitSignal);
      break;
    }
    int menuCmd = 0;
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      int pl = 0, ch = 0;
      int cmd = mp_event_command(&ev, &pl, &ch);
      if (ev.type == SDL_QUIT) {
        running = false;
      } else if (ev.type == SDL_KEYDOWN) {
        SDL_Keycode k = ev.key.keysym.sym;
        if (k == SDLK_ESCAPE) {
          running = false;
        } else if (k == SDLK_RETURN && (ev.key.keysym.mod & KMOD_ALT)) {
          fullscreen = !fullscreen;
          if (fullscreen) {
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
            mp_show_menu(hwnd, 0);
          } else {
            mp_show_menu(hwnd, 1);
            SDL_SetWindowFullscreen(window, 0);
          }
        } else if (k == SDLK_F1) {
          if (link.state != NET_PLAYING) snes_reset(snes, false);
        } else if (k == SDLK_F2) {
          rs.console = !rs.console;
          printf("console DAC filter %s\n", rs.console ? "on" : "off");
        }
      } else if (ev.type == SDL_KEYUP) {
      } else if (ev.type == SDL_SYSWMEVENT || cmd != MP_NONE) {
        if (cmd == MP_TESTCMD) {
          printf("window: menu command reached the game loop\n");
        } else if (cmd == MP_CONTROLLER) {
          controls_choose(pl, ch == 0 ? SRC_AUTO : ch == 1 ? SRC_KEYBOARD : SRC_PAD, ch - 2);
          mp_refresh_controllers(hwnd);
          if (!g_hiddenTest) cfgSave();
        } else if (cmd != MP_NONE) {
          menuCmd = cmd;
        }
      } else {
        controls_event(&ev);
      }
    }
    heldLinkGoesOn(&held);
    if (controls_takeChanged()) mp_refresh_controllers(hwnd);

    if (menuCmd == MP_LEAVE) {
      relaunch = true;
      relaunchArgs[0] = 0;
      break;
    }
    if (menuCmd == MP_HOST || menuCmd == MP_JOIN) {
      mp_choice c;
      memset(&c, 0, sizeof c);
      net_pause(&link, snes, NET_PAUSE_DIALOG);
      int chosen = mp_dialog(hwnd, menuCmd == MP_JOIN, g_cfgPort, g_cfgDelay, g_lastHost, &c);
      heldLinkGoesOn(&held);
      net_resume(&link);
      if (chosen) {
        if (choiceArgs(&c, relaunchArgs, sizeof relaunchArgs)) {
          relaunch = true;
          break;
        }
        relaunchArgs[0] = 0;
      }
      last = SDL_GetPerformanceCounter();
      acc = 0.0;
    }

    if (g_hiddenTest) {
      if (!testPosted && hwnd && frame >= 60) {
        mp_post_testcmd(hwnd, g_virtualPads ? 1 : -1, 2);
        testPosted = true;
      }
      if (frame >= g_hiddenTest) {
        if (hwnd && g_virtualPads) mp_post_testcmd(hwnd, -1, 0);
        break;
      }
    }

    bool audioPaced = dev && !g_audioOld;
    Uint64 now = SDL_GetPerformanceCounter();
    acc += (double)(now - last) / (double)freq;
    if (acc > 0.1) acc = 0.1;
    int ran = 0;
    for (;;) {
      if (g_hiddenTest && frame >= g_hiddenTest) break;  // a hidden test runs exactly its frames
      int queued = dev ? (int)(SDL_GetQueuedAudioSize(dev) / 4) : 0;
      if (audioPaced) {
        if (queued >= target) break;
      } else {
        if (acc < framePeriod - 0.002) break;
        acc -= framePeriod;
      }
      uint16_t local = bot ? botButtons(frame) : link.state == NET_PLAYING ? controls_everything() : controls_player(0);
      uint16_t p1 = local, p2 = controls_player(1);
      if (link.is_host && link.state == NET_HOST_WAITING) net_host_poll(&link, snes);
      // The game stands still while its machine goes to a joining partner,
      // and waits for the partner's input in lockstep.
      if (net_holds_game(&link) || (link.state == NET_PLAYING && !net_next_frame(&link, local, &p1, &p2))) {
        if (!audioPaced) acc += framePeriod;
        // The title says why (the status counts the seconds), and says it
        // when the link ends.
        if (!interp && window && strcmp(link.status, waitTitle) != 0) {
          snprintf(waitTitle, sizeof waitTitle, "%s", link.status);
          char title[200];
          snprintf(title, sizeof title, "Tobrakin - native - %s", link.status);
          SDL_SetWindowTitle(window, title);
        }
        break;
      }
      ran++;
      if (dev && frame > 120 && queued == 0) {
        underruns++;
        printf("audio underrun at frame %u (video frame %u)\n", frame, snes->frames);
      }
      applyButtons(snes, 1, p1);
      applyButtons(snes, 2, p2);
      uint32_t vf0 = snes->frames;
      runFrame(snes, hook);
      net_after_frame(&link, snes);
      if (keepSave && frame % 30 == 0) batteryWatchStep(&battery, snes, nowSeconds());
      if (!audioPaced) {
        uint32_t d = snes->frames - vf0;
        if (d >= 2) acc -= (d - 1) / 60.0988;
      }
      frame++;
      if (frame == 1) printf("game loop running\n");
      if (dev) {
        if (!g_audioOld) {
          int n = rs_pull(&rs, snes, 1.0, samples, 4096);
          SDL_QueueAudio(dev, samples, (Uint32)n * 4);
          if (frame > 120 && queued < minQueued) minQueued = queued;
          sent += (uint64_t)n;
          if (frame > 120 && frame % 600 == 0) {
            Uint64 tn = SDL_GetPerformanceCounter();
            double secs = t0 ? (double)(tn - t0) / (double)freq : 0.0;
            printf("audio queue: lowest %d (%.1f ms), target %.0f | %.3f video fps, %.1f samples/s\n", minQueued,
                   minQueued * 1000.0 / rate, target, secs > 0 ? (snes->frames - vfs) / secs : 0.0,
                   secs > 0 ? (sent - sent0) / secs : 0.0);
            minQueued = 1 << 30;
            t0 = tn;
            sent0 = sent;
            vfs = snes->frames;
          }
        } else {
          snes_setSamples(snes, samples, 800);
          if (queued <= 4800) SDL_QueueAudio(dev, samples, 3200);
          else drops++;
        }
      }
      if (texture) {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) == 0) {
          snes_setPixels(snes, (uint8_t*)pixels);
          SDL_UnlockTexture(texture);
        }
      }
      if (!interp && window) {
        char title[200];
        if (frame % 30 == 0 && link.state != NET_OFF) {
          snprintf(title, sizeof title, "Tobrakin - native - %s", link.status);
          SDL_SetWindowTitle(window, title);
        } else if (frame % 300 == 0) {
          snprintf(title, sizeof title, "Tobrakin - native (%.2f%% recompiled)", rc_recompiledShare());
          SDL_SetWindowTitle(window, title);
        }
      }
      if (ran >= 4) break;
    }
    if (ran == 0) SDL_Delay(1);
    last = now;
    if (renderer) {
      SDL_RenderClear(renderer);
      if (texture) SDL_RenderCopy(renderer, texture, &src, nullptr);
      SDL_RenderPresent(renderer);
    }
  }

  mp_while_held(nullptr, nullptr);
  if (link.state != NET_OFF)
    printf("online: %s, %u lockstep frames, %u desyncs, final RAM hash %08x\n", link.status, link.frame,
           link.desyncs, ramHash(snes));
  net_close(&link);
  bool saved = !keepSave || batteryWatchFinish(&battery, snes);
  printf("audio (%s): %u underruns, %u dropped blocks in %u frames\n", g_audioOld ? "old" : "new", underruns, drops,
         frame);
  if (!g_hiddenTest) writeCoverage("play", true);
  if (!saved && hwnd)
    mp_message(hwnd, "The battery save could not be written, so the progress of this session is lost.\n"
                     "The program's log says why.");
  SDL_Quit();
  if (relaunch) {
    char cmd[1500];
    if (g_romArg) snprintf(cmd, sizeof cmd, "%s --rom \"%s\"", relaunchArgs, g_romArg);
    else snprintf(cmd, sizeof cmd, "%s", relaunchArgs);
    // The new copy takes over this one's log.
    mp_logfile_release();
    mp_relaunch(cmd);
  }
  return saved ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Start-up and command line
// ---------------------------------------------------------------------------

// What the command line refused or passed over, printed once standard output
// is routed.
static char argErrors[4096];

static void argError(const char* fmt, ...) {
  size_t used = strlen(argErrors);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(argErrors + used, sizeof argErrors - used, fmt, ap);
  va_end(ap);
}

// Reads a count option's value: a decimal number from `lo` to `hi`, all
// digits. Anything else (no number, trailing characters, out of range) is
// refused.
static bool allDigits(const char* text) {
  bool digits = text[0] != 0 && strlen(text) <= 18;
  for (const char* c = text; *c && digits; c++) digits = *c >= '0' && *c <= '9';
  return digits;
}

static bool countArg(const char* opt, const char* text, long lo, long hi, long* out) {
  bool digits = allDigits(text);
  long v = digits ? strtol(text, nullptr, 10) : 0;
  if (!digits || v < lo || v > hi) {
    argError("%s %.40s: the value must be from %ld to %ld\n", opt, text, lo, hi);
    return false;
  }
  *out = v;
  return true;
}

// The number of values an option takes (--host: its port is optional), or -1
// for a word that is no option of the program.
static int optionValues(const char* a) {
  static const struct {
    const char* name;
    int values;
  } options[] = {
      {"--rom", 1},           {"--import", 1},     {"--interp", 0},       {"--bot", 0},
      {"--test-controls", 0}, {"--shots", 0},      {"--audio-old", 0},    {"--no-console-filter", 0},
      {"--host", 0},          {"--join", 1},       {"--delay", 1},        {"--mp", 1},
      {"--mp-selftest", 0},   {"--find-hosts", 1}, {"--hidden-test", 1},  {"--virtual-pads", 1},
      {"--loopback", 0},      {"--nettest", 3},    {"--trace", 1},        {"--verify", 1},
      {"--bench", 1},         {"--wav", 1},        {"--sprites", 1},
  };
  for (const auto& o : options)
    if (strcmp(a, o.name) == 0) return o.values;
  return -1;
}

// True when the name is a plain file itself (not a link to one) or free.
static bool plainOrMissing(const char* path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesA(path);
  return a == INVALID_FILE_ATTRIBUTES ||
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
#else
  struct stat st;
  return lstat(path, &st) != 0 || S_ISREG(st.st_mode);
#endif
}

// Options that have no effect together with the others are said and
// dropped.
static void dropIdleOptions(const char* mode) {
  if (g_netHost && g_netJoin && strcmp(mode, "nettest") != 0) {
    argError("ignoring --join %.100s: --host was given too, and a game is hosted or joined, not both\n", g_netJoin);
    g_netJoin = nullptr;
  }
  if (g_virtualPads && !g_hiddenTest) {
    argError("ignoring --virtual-pads %d: virtual controllers are attached only in a hidden test (--hidden-test)\n",
             g_virtualPads);
    g_virtualPads = 0;
  }
}

// The play modes' log "tbq1.log". A second copy running from the same folder
// writes tbq1-2.log, and so on; so does a copy that finds no plain file under
// the first name, which it leaves alone.
static void openLog() {
  char log[host_pathSize], passed[host_pathSize] = "";
  basePath(log, "tbq1.log");
  for (int k = 2; !mp_logfile(log) && k <= 9; k++) {
    if (!passed[0] && !plainOrMissing(log)) memcpy(passed, log, sizeof passed);
    char name[32];
    snprintf(name, sizeof name, "tbq1-%d.log", k);
    basePath(log, name);
  }
  if (passed[0]) argError("%s is not a plain file: left alone, this run's log is %s\n", passed, log);
}

static bool portText(const char* opt, const char* text) {
  long v = 0;
  return countArg(opt, text, 1, 65535, &v);
}

// Checks the online test's role and place: "host" with a port, or "join"
// with an address of this PC, optionally followed by a colon and a port.
static bool netTestArgs(const char* role, const char* where) {
  if (strcmp(role, "host") == 0) return portText("--nettest host", where);
  if (strcmp(role, "join") != 0) {
    argError("--nettest %.40s: the role must be host or join\n", role);
    return false;
  }
  const char* colon = strrchr(where, ':');
  size_t hostLen = colon ? (size_t)(colon - where) : strlen(where);
  bool local = (hostLen == 9 && strncmp(where, "localhost", 9) == 0) || strncmp(where, "127.", 4) == 0;
  if (!local || hostLen >= 64) {
    argError("--nettest join %.60s: the online test joins only a host on this PC (127.0.0.1)\n", where);
    return false;
  }
  return !colon || portText("--nettest join", colon + 1);
}

int tbqMain(int argc, char** argv) {
  SDL_SetMainReady();
  char* bp = SDL_GetBasePath();
  if (bp) {
    if (!setBase(bp)) argError("the program's folder name is too long; using the working folder\n");
    SDL_free(bp);
  }

  static char romPath[host_pathSize];
  romPath[0] = 0;
  const char* mode = "play";
  const char* importPath = nullptr;
  // The online test's role ("host" or "join") and place, kept apart from
  // --host and --join.
  const char* testRole = nullptr;
  const char* testWhere = nullptr;
  long frames = 0;
  static const long maxFrames = 100000000;  // about 19 days of play
  bool bad = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    int rest = argc - 1 - i;
    // Words that are no option, and options without their values, are passed
    // over, each with a line that says so.
    int need = optionValues(a);
    if (need < 0) {
      argError("ignoring %.60s: no such option\n", a);
      continue;
    }
    bool complete = rest >= need;
    for (int k = 1; k <= need && complete; k++) complete = strncmp(argv[i + k], "--", 2) != 0;
    if (!complete) {
      argError("ignoring %s: it needs %d value%s\n", a, need, need == 1 ? "" : "s");
      continue;
    }
    auto is = [&](const char* o, int values) { return strcmp(a, o) == 0 && rest >= values; };
    if (is("--rom", 1)) {
      g_romArg = argv[++i];
      if (!g_romArg[0]) {
        argError("--rom: the path is empty; give the file of the ROM image\n");
        bad = true;
      } else if (!copyBounded(romPath, sizeof romPath, g_romArg)) {
        argError("--rom: the path is too long\n");
        bad = true;
      }
    } else if (is("--import", 1)) {
      mode = "import";
      importPath = argv[++i];
      if (!importPath[0]) {
        argError("--import: the path is empty; give the file of the ROM image\n");
        bad = true;
      }
    } else if (is("--interp", 0)) {
      mode = "interp";
    } else if (is("--bot", 0)) {
      mode = "bot";
    } else if (is("--test-controls", 0)) {
      mode = "test-controls";
    } else if (is("--shots", 0)) {
      g_shots = true;
    } else if (is("--audio-old", 0)) {
      g_audioOld = true;
    } else if (is("--no-console-filter", 0)) {
      g_consoleFilter = false;
    } else if (is("--host", 0)) {
      if (rest >= 1 && argv[i + 1][0] != '-') {
        g_netHost = argv[++i];
        if (!portText("--host", g_netHost)) bad = true;
      } else {
        g_netHost = "";
      }
    } else if (is("--join", 1)) {
      g_netJoin = argv[++i];
      const char* colon = strrchr(g_netJoin, ':');
      if (strlen(g_netJoin) >= 96) {
        argError("--join: the address is too long\n");
        bad = true;
      } else if (colon && !portText("--join", colon + 1)) {
        bad = true;
      }
    } else if (is("--delay", 1)) {
      // A whole number outside 1 to 30 leaves the delay of the settings in
      // force; anything else is no number.
      const char* t = argv[++i];
      long v = allDigits(t) ? strtol(t, nullptr, 10) : -1;
      if (v < 0) {
        argError("--delay %.40s: the value must be from 1 to 30\n", t);
        bad = true;
      } else if (v < 1 || v > 30) {
        argError("ignoring --delay %.40s: the delay is from 1 to 30 frames; the one in settings.ini is used\n", t);
      }
      g_netDelay = v < 1 || v > 30 ? 0 : (int)v;
    } else if (is("--mp", 1)) {
      // "join" opens the Join dialog; any other word the Host dialog.
      g_mpStart = strcmp(argv[++i], "join") == 0 ? MP_JOIN : MP_HOST;
    } else if (is("--mp-selftest", 0)) {
      mode = "mp-selftest";
    } else if (is("--find-hosts", 1)) {
      mode = "find-hosts";
      if (!countArg("--find-hosts", argv[++i], 0, 86400, &frames)) bad = true;
    } else if (is("--hidden-test", 1)) {
      long v = 0;
      if (!countArg("--hidden-test", argv[++i], 0, maxFrames, &v)) bad = true;
      g_hiddenTest = (uint32_t)v;
    } else if (is("--virtual-pads", 1)) {
      long v = 0;
      if (!countArg("--virtual-pads", argv[++i], 0, controls_maxPads, &v)) bad = true;
      g_virtualPads = (int)v;
    } else if (is("--loopback", 0)) {
      net_loopback_only = true;
    } else if (is("--nettest", 3)) {
      mode = "nettest";
      testRole = argv[i + 1];
      testWhere = argv[i + 2];
      if (!netTestArgs(testRole, testWhere)) bad = true;
      if (!countArg("--nettest", argv[i + 3], 0, maxFrames, &frames)) bad = true;
      i += 3;
    } else if (is("--trace", 1) || is("--verify", 1) || is("--bench", 1) || is("--wav", 1) || is("--sprites", 1)) {
      mode = a + 2;
      // A WAV file keeps its sizes in 32 bits: 800 four-byte sample pairs a
      // frame plus the 36 header bytes must fit.
      const long maxWavFrames = (long)((UINT32_MAX - 36u) / 3200u);
      long hi = strcmp(a, "--wav") == 0 ? maxWavFrames : maxFrames;
      if (!countArg(a, argv[++i], 0, hi, &frames)) bad = true;
    }
  }

  if (strcmp(mode, "nettest") == 0 && (g_netHost || g_netJoin)) {
    argError("%s %.100s: the online test (--nettest) hosts or joins as its own values say; leave out --host and --join\n",
             g_netJoin ? "--join" : "--host", g_netJoin ? g_netJoin : g_netHost);
    bad = true;
  }
  dropIdleOptions(mode);

  bool playMode = strcmp(mode, "play") == 0 || strcmp(mode, "interp") == 0 || strcmp(mode, "bot") == 0;
  if (playMode) openLog();
  else mp_console();
  setvbuf(stdout, nullptr, _IONBF, 0);
  fputs(argErrors, stdout);
  if (bad) return 1;

  cfgLoad();
  if (g_netDelay < 1 || g_netDelay > 30) g_netDelay = g_cfgDelay;
  if (g_hiddenTest || strcmp(mode, "nettest") == 0) net_loopback_only = true;
  lan_loopback_only = net_loopback_only;

  if (strcmp(mode, "find-hosts") == 0) return modeFindHosts((uint32_t)frames);
  if (strcmp(mode, "mp-selftest") == 0) return mp_selftest(g_cfgPort, g_cfgDelay);
  if (strcmp(mode, "import") == 0) return importRom(importPath) ? 0 : 1;

  bool found = false;
  if (romPath[0]) {
    found = loadRom(romPath);
  } else {
    // The places a ROM is looked for; a place without a file is passed over
    // quietly, and the search is told only when no place had one.
#ifdef _WIN32
    const char* places[2] = {"Tobrakin (USA).sfc", "..\\Tobrakin (USA).sfc"};
#else
    const char* places[2] = {"Tobrakin (USA).sfc", "../Tobrakin (USA).sfc"};
#endif
    static char tried[2][host_pathSize];
    bool any = false;
    for (int k = 0; k < 2 && !found; k++) {
      basePath(tried[k], places[k]);
      if (fileKind(tried[k], nullptr, nullptr) == FILE_MISSING) continue;
      any = true;
      memcpy(romPath, tried[k], sizeof romPath);
      found = loadRom(romPath);
    }
    if (!any) printf("no ROM found: looked for %s and %s\n", tried[0], tried[1]);
  }
  if (!found) {
    if (!playMode || g_hiddenTest) return 1;
    for (;;) {
      if (!mp_ask_rom(romPath, (int)sizeof romPath)) return 1;
      if (!loadRom(romPath)) {
        mp_message(nullptr, "That file is not Tobrakin (USA), version 1.0.\nPick another file.");
        continue;
      }
      if (!copyRomIn(romPath)) {
        // The right file, but the game folder does not take the copy (a
        // folder the player may not write to, say): this run plays from the
        // picked file, and a new copy started from the menu does too.
        static char text[host_pathSize + 1000];
        snprintf(text, sizeof text,
                 "This is the right ROM, but it could not be copied into the game folder:\n%s.\n\n"
                 "The game starts with it now and asks for it again next time.\n"
                 "To keep it, move the game to a folder you can write to.",
                 lastWriteError());
        mp_message(nullptr, text);
        g_romArg = romPath;
      }
      break;
    }
  }

  net_rom_crc = romLoadedCrc();
  if (!covAlloc()) {
    printf("out of memory for the coverage map\n");
    return 1;
  }

  if (g_mpStart && !g_netHost && !g_netJoin && strcmp(mode, "play") == 0) {
    mp_choice c;
    memset(&c, 0, sizeof c);
    if (mp_dialog(nullptr, g_mpStart == MP_JOIN, g_cfgPort, g_cfgDelay, g_lastHost, &c)) {
      char args[200];
      static char choice[96];
      if (choiceArgs(&c, args, sizeof args)) {
        if (c.mode == MP_HOST) {
          snprintf(choice, sizeof choice, "%d", c.port);
          g_netHost = choice;
          g_netDelay = c.delay;
        } else if (copyBounded(choice, sizeof choice, args + 7)) {
          g_netJoin = choice;
        } else {
          printf("the host address is too long: %s\n", args + 7);
        }
      }
    }
  }

  if (strcmp(mode, "nettest") == 0) return modeNetTest(testRole, testWhere, (uint32_t)frames);
  if (strcmp(mode, "trace") == 0) return modeTrace((uint32_t)frames);
  if (strcmp(mode, "verify") == 0) return modeVerify((uint32_t)frames);
  if (strcmp(mode, "bench") == 0) return modeBench((uint32_t)frames);
  if (strcmp(mode, "sprites") == 0) return modeSprites((uint32_t)frames);
  if (strcmp(mode, "wav") == 0) return modeWav((uint32_t)frames);
  if (strcmp(mode, "test-controls") == 0) return modeTestControls();
  return modePlay(strcmp(mode, "interp") == 0, strcmp(mode, "bot") == 0);
}
