// The battery save "tbq1.srm": loaded at the start, and kept on the disk
// while the game runs (written each time the game has changed it and then
// left it alone for a moment, and at the end).
#include "battery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cart.h"
#include "platform.h"
#include "snes.h"

static void sramPath(char* out) { basePath(out, "tbq1.srm"); }

// The box's text for a save that is left alone: `what` is what is wrong with
// it, `todo` what the player can do.
static void tellRefusal(char* tell, size_t n, const char* path, const char* what, const char* todo) {
  if (!tell || n == 0) return;
  snprintf(tell, n,
           "The battery save\n  %s\n%s.\n\n"
           "It is left as it is, and the progress of this session is NOT SAVED.\n%s",
           path, what, todo);
}

// A save being loaded: where it is, the box's text (`tell`, of `tellSize`
// bytes) and whether it was left alone.
struct SramLoad {
  char path[host_pathSize];
  char* tell;
  size_t tellSize;
  bool refused;
};

// The file is there but cannot be loaded: said in the log (and in `tell`).
static void refuseSram(SramLoad* l, const char* line, const char* what, const char* todo) {
  printf("battery save %s %s: left alone, this run's battery RAM is not saved\n", l->path, line);
  tellRefusal(l->tell, l->tellSize, l->path, what, todo);
  l->refused = true;
}

static const char* const kStartAgain = "To play from it and save, %s, then start the game again.";

// The save's name is taken by something that is no file to read (`kind`,
// with `err` when it cannot be looked at).
static void refuseOtherKind(SramLoad* l, FileKind kind, int err) {
  char line[300], what[300], todo[400];
  if (kind == FILE_UNREADABLE) {
    snprintf(line, sizeof line, "cannot be read (%s)", strerror(err));
    snprintf(what, sizeof what, "cannot be read (%s); the game starts from an empty battery RAM", strerror(err));
    snprintf(todo, sizeof todo, kStartAgain, "give yourself permission to read and write it");
  } else {
    snprintf(line, sizeof line, "is %s", fileKindText(kind));
    snprintf(what, sizeof what, "is %s; the game starts from an empty battery RAM", fileKindText(kind));
    snprintf(todo, sizeof todo,
             "To be saved, move it away (the game then makes a new save there), then start "
             "the game again.");
  }
  refuseSram(l, line, what, todo);
}

// The file cannot be opened (`e`, the errno).
static void refuseUnopened(SramLoad* l, int e) {
  char line[300], what[300], todo[400];
  snprintf(line, sizeof line, "cannot be opened (%s)", strerror(e));
  snprintf(what, sizeof what, "cannot be opened (%s); the game starts from an empty battery RAM", strerror(e));
  snprintf(todo, sizeof todo, kStartAgain,
           "close the program that holds it, or give yourself permission to read and write it");
  refuseSram(l, line, what, todo);
}

// The file holds `has` bytes where the game's battery RAM is `want`.
static void refuseWrongSize(SramLoad* l, long long has, int want) {
  char line[300], what[300], todo[400];
  snprintf(line, sizeof line, "has the wrong size (%lld byte%s, expected %d)", has, has == 1 ? "" : "s", want);
  snprintf(what, sizeof what,
           "has the wrong size: %lld byte%s, where this game's battery RAM is %d bytes (a save of another game, "
           "or of another program, say); the game starts from an empty battery RAM",
           has, has == 1 ? "" : "s", want);
  snprintf(todo, sizeof todo,
           "To play from a save, put one of %d bytes of this game there; to start afresh and be saved, move the "
           "file away. Then start the game again.",
           want);
  refuseSram(l, line, what, todo);
}

// Up to `cap` bytes of the file into `buf`: how many, or -1 when it is
// gone since the look or cannot be read (then refused).
static long readSramBytes(SramLoad* l, uint8_t* buf, size_t cap) {
  FILE* f = openPlain(l->path);
  if (!f) {
    if (errno != ENOENT) refuseUnopened(l, errno);  // ENOENT: gone since the look
    return -1;
  }
  size_t n = fread(buf, 1, cap, f);
  bool readFailed = ferror(f) != 0;
  fclose(f);
  if (readFailed) {
    refuseSram(l, "cannot be read", "cannot be read; the game starts from an empty battery RAM",
               "To play from it and save, copy it to a sound disk, then start the game again.");
    return -1;
  }
  return (long)n;
}

// Loads the save at l->path into the machine; false when there is none or
// it is left alone.
static bool loadSramFile(Snes* snes, SramLoad* l) {
  int want = snes_saveBattery(snes, nullptr);
  long long size = 0;
  int err = 0;
  // Only a save that is not there is "no save". Anything else that keeps it
  // from loading (a folder of that name, no permission, locked by another
  // program, the wrong size) leaves the file alone, and this run does not
  // write over it.
  FileKind kind = fileKind(l->path, &size, &err);
  if (kind == FILE_MISSING) return false;
  if (kind != FILE_REGULAR) {
    refuseOtherKind(l, kind, err);
    return false;
  }
  static uint8_t buf[cart_maxRamSize + 1];
  long n = readSramBytes(l, buf, sizeof buf);
  if (n < 0) return false;
  if (size != want || (int)n != want || !snes_loadBattery(snes, buf, (int)n)) {
    refuseWrongSize(l, size > (long long)n ? size : (long long)n, want);
    return false;
  }
  // A save the player made read-only is theirs to keep as it is: it is
  // played from, never replaced.
  if (readOnlyFile(l->path))
    refuseSram(l, "is read-only (the game starts from it)", "is read-only: the game starts from it",
               "To be saved, make the file writable, then start the game again.");
  return true;
}

bool loadSram(Snes* snes, bool* refused, char* tell, size_t tellSize) {
  if (tell && tellSize) tell[0] = 0;
  SramLoad l = {};
  sramPath(l.path);
  l.tell = tell;
  l.tellSize = tellSize;
  bool loaded = loadSramFile(snes, &l);
  if (refused) *refused = l.refused;
  return loaded;
}

bool saveSram(Snes* snes) {
  int n = snes_saveBattery(snes, nullptr);
  if (n <= 0) return true;  // no battery RAM: nothing to keep
  uint8_t* data = (uint8_t*)malloc((size_t)n);
  if (!data) {
    setWriteError("out of memory");
    return false;
  }
  snes_saveBattery(snes, data);
  char path[host_pathSize];
  sramPath(path);
  bool ok = writeFileSafely(path, data, (size_t)n);
  free(data);
  return ok;
}

// The box's text for the write that failed last: while the game runs, or
// at the end (`last`), where the player may try again. The game stands
// still while the box is open.
static void tellWriteFailed(BatteryWatch* w, const char* path, bool last) {
  if (last)
    snprintf(w->tell, sizeof w->tell,
             "The battery save cannot be written:\n  %s\n(%s).\n\n"
             "The progress of this session is still in memory. %s, then press Retry to write it again.\n"
             "Ending the game without it loses the progress of this session.",
             path, lastWriteError(), lastWriteAdvice());
  else
    snprintf(w->tell, sizeof w->tell,
             "The battery save cannot be written:\n  %s\n(%s).\n\n"
             "The game stands still while this box is open and goes on once it is closed, but its progress is NOT "
             "BEING SAVED. The save is tried again every %.0f seconds and when the game ends.\n"
             "%s: the next try saves the game.",
             path, lastWriteError(), batteryRetrySeconds, lastWriteAdvice());
}

// The news of a cause the player was not told of yet.
static void batteryNews(BatteryWatch* w) {
  if (w->told) return;
  w->told = true;
  w->tellNew = true;
}

// Whether a file can be made beside the save: the folder it goes in is
// there and may be written. Nothing stays behind.
static void batteryTryFolder(BatteryWatch* w) {
  char path[host_pathSize];
  sramPath(path);
  SafeFile sf;
  if (beginSafeFile(&sf, path, true)) {
    endSafeFile(&sf, false, false);  // removes the file made
    return;
  }
  printf("battery save: could not write %s (%s); trying again when the game saves\n", path, lastWriteError());
  w->failing = true;
  tellWriteFailed(w, path, false);
  batteryNews(w);
}

void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk, const char* refusedTell) {
  memset(w, 0, sizeof *w);
  w->clock = nowSeconds;
  if (refusedTell) {
    w->refused = true;
    snprintf(w->tell, sizeof w->tell, "%s", refusedTell);
    batteryNews(w);
    return;
  }
  w->size = snes_saveBattery(snes, nullptr);
  if (w->size <= 0) return;
  uint8_t** buffers[] = {&w->seen, &w->whole, &w->disk, &w->now};
  bool ok = true;
  for (uint8_t** b : buffers) ok = (*b = (uint8_t*)calloc((size_t)w->size, 1)) != nullptr && ok;
  if (!ok) {
    for (uint8_t** b : buffers) free(*b);
    memset(w, 0, sizeof *w);
    w->clock = nowSeconds;
    printf("battery save: out of memory, it is written at the end only\n");
    return;
  }
  snes_saveBattery(snes, w->seen);
  // What the game starts from is whole: it has not written yet.
  memcpy(w->whole, w->seen, (size_t)w->size);
  memcpy(w->disk, w->seen, (size_t)w->size);
  w->diskKnown = onDisk;
  w->seenWhole = true;
  w->wholeAtStart = true;
  w->changedFrame = snes->frames;
  batteryTryFolder(w);
}

// Writes `data` now; on failure says why in the log, once until a write
// works, and has the player told (once a session). `last`: the write at the
// end, whose failure is said every time.
static bool batteryWrite(BatteryWatch* w, const uint8_t* data, bool last) {
  char path[host_pathSize];
  sramPath(path);
  if (!writeFileSafely(path, data, (size_t)w->size)) {
    if (last) printf("battery save: COULD NOT WRITE %s (%s)\n", path, lastWriteError());
    else if (!w->failing)
      printf("battery save: could not write %s (%s); trying again in %.0f s\n", path, lastWriteError(),
             batteryRetrySeconds);
    if (!w->failing || last) tellWriteFailed(w, path, last);
    w->failing = true;
    batteryNews(w);
    return false;
  }
  if (w->failing || w->sayWritten) printf("battery save: %s written\n", path);
  w->failing = false;
  memcpy(w->disk, data, (size_t)w->size);
  w->diskKnown = true;
  return true;
}

// Compares the battery RAM with the last look: a change starts the quiet
// spell again, and what stood unchanged for batteryQuietFrames frames is
// what the game left alone. True when that is new.
static bool batteryNotice(BatteryWatch* w, Snes* snes) {
  // A reset (F1) counts the frames from 0 again: the frames since a change
  // before it count from there.
  if (snes->frames < w->changedFrame) w->changedFrame = snes->frames;
  snes_saveBattery(snes, w->now);
  if (memcmp(w->now, w->seen, (size_t)w->size) != 0) {
    memcpy(w->seen, w->now, (size_t)w->size);
    w->changedFrame = snes->frames;
    w->seenWhole = false;
  } else if (!w->seenWhole && snes->frames - w->changedFrame >= batteryQuietFrames) {
    memcpy(w->whole, w->seen, (size_t)w->size);
    w->seenWhole = true;
    w->wholeAtStart = false;
    return true;
  }
  return false;
}

// Writes what the game last left alone when the file differs from it (and
// no failed write waits for its next try).
static int batteryWriteWhole(BatteryWatch* w, double t) {
  if (w->foreign) return 0;  // nothing of another PC's game goes over this PC's save
  if (w->diskKnown && memcmp(w->whole, w->disk, (size_t)w->size) == 0) return 0;
  if (w->wholeAtStart) return 0;  // nothing left alone since the start: the file holds the start, or nothing
  if (t < w->retryAt) return 0;
  if (!batteryWrite(w, w->whole, false)) {
    w->retryAt = t + batteryRetrySeconds;
    return -1;
  }
  return 1;
}

int batteryWatchFrame(BatteryWatch* w, Snes* snes, double t) {
  if (w->size <= 0) return 0;
  return batteryNotice(w, snes) ? batteryWriteWhole(w, t) : 0;
}

int batteryWatchLook(BatteryWatch* w, Snes* snes, double t) {
  if (w->lookedAt != 0.0 && t - w->lookedAt < batteryLookSeconds) return 0;
  w->lookedAt = t;
  if (w->size <= 0) return 0;
  // Looked at by the clock, also while no frame runs: only frames run make
  // a change whole, so a game held in the middle of a write is not written.
  batteryNotice(w, snes);
  return batteryWriteWhole(w, t);
}

const char* batteryWatchNews(BatteryWatch* w) {
  if (!w->tellNew) return nullptr;
  w->tellNew = false;
  return w->tell;
}

bool batteryWatchSaving(const BatteryWatch* w) { return !w->refused && !w->failing && !w->foreign; }

void batteryWatchForeign(BatteryWatch* w) {
  w->foreign = true;
  w->tellNew = false;
}

bool batteryWatchForeignGame(const BatteryWatch* w) { return w->foreign; }

// What the write at the end holds: the battery RAM when the game has left it
// alone; else the game runs on until it does, or, when it does not within the
// bounds, what it last left alone. Says which when the game was writing.
static const uint8_t* batteryAtEnd(BatteryWatch* w, Snes* snes, BatteryRunOn runOn, void* ctx) {
  double t0 = w->clock();
  batteryNotice(w, snes);
  if (memcmp(w->seen, w->whole, (size_t)w->size) == 0) return w->whole;
  uint32_t f0 = snes->frames;
  uint32_t since = f0 - w->changedFrame;  // frames since the last change, at the end
  double t = t0;
  w->sayWritten = true;  // the lines below say what is kept; the write's outcome follows
  while (runOn && snes->frames - f0 < batteryEndFrames && t - t0 < batteryEndSeconds) {
    runOn(ctx);
    batteryNotice(w, snes);
    t = w->clock();
    if (memcmp(w->seen, w->whole, (size_t)w->size) == 0) {
      printf(
          "battery save: the game had changed its battery RAM %u frame%s before it ended; it ran on %u frames "
          "(%.2f s), until the RAM stood unchanged for %u frames\n",
          since, since == 1 ? "" : "s", snes->frames - f0, t - t0, batteryQuietFrames);
      return w->whole;
    }
  }
  if (w->wholeAtStart)
    printf(
        "battery save: the game was still writing its battery RAM after %u more frames (%.2f s) and never left it "
        "alone since it started: the save stays as the game started from it, none of this session's changes are "
        "saved\n",
        snes->frames - f0, t - t0);
  else
    printf(
        "battery save: the game was still writing its battery RAM after %u more frames (%.2f s); the save holds "
        "what it last left alone\n",
        snes->frames - f0, t - t0);
  return w->whole;
}

static void batteryFree(BatteryWatch* w) {
  free(w->seen);
  free(w->whole);
  free(w->disk);
  free(w->now);
  w->seen = w->whole = w->disk = w->now = nullptr;
  w->size = 0;
}

void batteryWatchStop(BatteryWatch* w) {
  batteryFree(w);
  memset(w, 0, sizeof *w);
}

bool batteryWatchFinish(BatteryWatch* w, Snes* snes, BatteryRunOn runOn, void* ctx, BatteryAskRetry ask, void* askCtx) {
  bool ok = true;
  char path[host_pathSize];
  sramPath(path);
  if (w->foreign) {
    printf("battery save: %s stays as it was: this run played the host's game, which is not saved here\n", path);
  } else if (w->refused) {
    printf("battery save: %s was left alone (see above): this session's progress is not saved\n", path);
  } else if (w->size <= 0) {
    ok = saveSram(snes);
  } else {
    const uint8_t* keep = batteryAtEnd(w, snes, runOn, ctx);
    if (!w->diskKnown || memcmp(keep, w->disk, (size_t)w->size) != 0) {
      ok = batteryWrite(w, keep, true);
      while (!ok && ask && ask(askCtx, w->tell)) ok = batteryWrite(w, keep, true);
      if (!ok) printf("battery save: the game's progress of this session is not saved\n");
    }
  }
  batteryFree(w);
  return ok;
}
