// The battery save "tbq1.srm": loaded at the start, and kept on the disk
// while the game runs (written once the game has changed it and then left it
// alone for a while, and at the end).
#include "battery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cart.h"
#include "platform.h"
#include "snes.h"

static void sramPath(char* out) { basePath(out, "tbq1.srm"); }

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
    if (kind == FILE_UNREADABLE) printf("battery save %s cannot be read (%s): %s\n", path, strerror(err), keep);
    else printf("battery save %s is %s: %s\n", path, fileKindText(kind), keep);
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
    long long has = size > (long long)n ? size : (long long)n;
    printf("battery save %s has the wrong size (%lld byte%s, expected %d): %s\n", path, has, has == 1 ? "" : "s", want,
           keep);
    if (refused) *refused = true;
    return false;
  }
  // A save the player made read-only is theirs to keep as it is: it is
  // played from, never replaced.
  if (readOnlyFile(path)) {
    printf(
        "battery save %s is read-only (the game starts from it): left alone, this run's battery RAM is "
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

// The battery RAM as the play loop keeps it on the disk: besides the write at
// the end, it is written once the game has changed it and then left it alone
// for batteryQuietSeconds, so that a crash, a killed process or a power cut
// loses at most the last moments.
void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk) {
  memset(w, 0, sizeof *w);
  w->size = snes_saveBattery(snes, nullptr);
  if (w->size <= 0) return;
  uint8_t** buffers[] = {&w->seen, &w->whole, &w->disk, &w->now};
  bool ok = true;
  for (uint8_t** b : buffers) ok = (*b = (uint8_t*)calloc((size_t)w->size, 1)) != nullptr && ok;
  if (!ok) {
    for (uint8_t** b : buffers) free(*b);
    memset(w, 0, sizeof *w);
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
}

// Writes `data` (the battery RAM as seen) now; on failure says why, once
// until a write works.
static bool batteryWrite(BatteryWatch* w, const uint8_t* data, bool last) {
  char path[host_pathSize];
  sramPath(path);
  if (!writeFileSafely(path, data, (size_t)w->size)) {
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
  memcpy(w->disk, data, (size_t)w->size);
  w->diskKnown = true;
  return true;
}

// Compares the battery RAM with the last look: a change starts the quiet
// time again, and what stood unchanged for batteryQuietFrames frames is what
// the game left alone.
static void batteryNotice(BatteryWatch* w, Snes* snes, double t) {
  // A reset (F1) counts the frames from 0 again: the frames since a change
  // before it count from there.
  if (snes->frames < w->changedFrame) w->changedFrame = snes->frames;
  snes_saveBattery(snes, w->now);
  if (memcmp(w->now, w->seen, (size_t)w->size) != 0) {
    memcpy(w->seen, w->now, (size_t)w->size);
    w->changedAt = t;
    w->changedFrame = snes->frames;
    w->changed = true;
    w->seenWhole = false;
  } else if (!w->seenWhole && snes->frames - w->changedFrame >= batteryQuietFrames) {
    memcpy(w->whole, w->seen, (size_t)w->size);
    w->seenWhole = true;
    w->wholeAtStart = false;
  }
}

void batteryWatchFrame(BatteryWatch* w, Snes* snes) {
  if (w->size > 0) batteryNotice(w, snes, nowSeconds());
}

// Writes a change that has been left alone long enough.
static int batteryWriteDue(BatteryWatch* w, double t) {
  if (!w->changed) return 0;
  if (w->diskKnown && memcmp(w->seen, w->disk, (size_t)w->size) == 0) {
    w->changed = false;  // changed and changed back
    return 0;
  }
  if (t - w->changedAt < batteryQuietSeconds || t < w->retryAt) return 0;
  if (!batteryWrite(w, w->seen, false)) {
    w->retryAt = t + batteryRetrySeconds;
    return -1;
  }
  // Written as left alone: the end keeps it should the game be writing then.
  memcpy(w->whole, w->seen, (size_t)w->size);
  w->seenWhole = true;
  w->wholeAtStart = false;
  w->changed = false;
  return 1;
}

int batteryWatchStep(BatteryWatch* w, Snes* snes, double t) {
  if (w->size <= 0) return 0;
  batteryNotice(w, snes, t);
  return batteryWriteDue(w, t);
}

int batteryWatchLook(BatteryWatch* w, Snes* snes, double t) {
  if (w->lookedAt != 0.0 && t - w->lookedAt < batteryLookSeconds) return 0;
  w->lookedAt = t;
  if (w->size <= 0) return 0;
  batteryNotice(w, snes, t);
  // Looked at by the clock, also while no frame runs: the game must have run
  // on after the change too (as when the looks went by frames).
  if (w->changed && snes->frames - w->changedFrame < batteryQuietFrames) return 0;
  return batteryWriteDue(w, t);
}

// What the write at the end holds: the battery RAM when the game has left it
// alone; else the game runs on until it does, or, when it does not within the
// bounds, what it last left alone. Says which when the game was writing.
static const uint8_t* batteryAtEnd(BatteryWatch* w, Snes* snes, BatteryRunOn runOn, void* ctx) {
  double t0 = nowSeconds();
  batteryNotice(w, snes, t0);
  if (memcmp(w->seen, w->whole, (size_t)w->size) == 0) return w->whole;
  uint32_t f0 = snes->frames;
  double t = t0;
  while (runOn && snes->frames - f0 < batteryEndFrames && t - t0 < batteryEndSeconds) {
    runOn(ctx);
    batteryNotice(w, snes, t = nowSeconds());
    if (memcmp(w->seen, w->whole, (size_t)w->size) == 0) {
      printf(
          "battery save: the game was writing its battery RAM as it ended; it ran on %u frames (%.2f s) until it "
          "left the RAM alone, and that is saved\n",
          snes->frames - f0, t - t0);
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

bool batteryWatchFinish(BatteryWatch* w, Snes* snes, BatteryRunOn runOn, void* ctx) {
  bool ok = true;
  if (w->size <= 0) {
    ok = saveSram(snes);
  } else {
    const uint8_t* keep = batteryAtEnd(w, snes, runOn, ctx);
    if (!w->diskKnown || memcmp(keep, w->disk, (size_t)w->size) != 0) ok = batteryWrite(w, keep, true);
  }
  free(w->seen);
  free(w->whole);
  free(w->disk);
  free(w->now);
  memset(w, 0, sizeof *w);
  return ok;
}
