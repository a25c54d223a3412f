// The frame-driven tool modes: the coverage trace, the check of the native
// code against the interpreter, the benchmark, the sprite shots and the sound
// recording. Each runs the bot script from the start of the game, and a quit
// signal stops each at its next frame with a line that says what it kept.
#include "modes.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "bot.h"
#include "controls.h"
#include "platform.h"
#include "ppu.h"
#include "rc_verify.h"
#include "rom.h"
#include "snes.h"
#include "tool_files.h"

// The modes that stop at a quit signal and say what they kept.
bool toolModeStops(const char* mode) {
  static const char* const modes[] = {"trace",   "verify",        "bench",   "wav",
                                      "sprites", "test-controls", "nettest", "find-hosts"};
  for (const char* m : modes)
    if (strcmp(mode, m) == 0) return true;
  return false;
}

bool toolStopped() { return quitSignal() != 0; }

void sayStopped(const char* mode, const char* fmt, ...) {
  printf("%s stopped by %s ", mode, quitSignalName(quitSignal()));
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
}

// The coverage file at the end of a run of `done` of `frames` frames; a run
// that a quit signal cut short says so, with what it wrote (`before`: what
// else it kept, said first), and so does one whose signal came once all its
// frames had run, as the file was written. The exit code.
static int finishCoverage(const char* mode, const char* kind, uint32_t done, uint32_t frames, const char* before) {
  char said[host_pathSize + 400];
  bool written = writeCoverage(kind, false, said, sizeof said);
  if (done == frames && !toolStopped()) {
    printf("%s\n", said);
    return written ? 0 : 1;
  }
  if (done == frames) sayStopped(mode, "after all %u frames, as the coverage was written: %s%s", frames, before, said);
  else sayStopped(mode, "after %u of %u frames: %s%s", done, frames, before, said);
  return 1;
}

// What a run cut short kept of its screenshots, for the line that says so.
static void shotsKept(char* out, size_t size, bool shots, uint32_t taken) {
  out[0] = 0;
  if (shots)
    snprintf(out, size, "its %u screenshot%s in %sbuild/shots_run/; ", taken, taken == 1 ? " is" : "s are", g_base);
}

static int traceFrames(Snes* snes, uint32_t frames, bool shots) {
  if (shots && !shotFolder("run")) return 1;
  double t0 = nowSeconds();
  uint32_t f = 0, taken = 0;
  for (; f < frames && !toolStopped(); f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookTrace);
    if (f % 3600 == 0) printf("frame %u, %llu entries\n", f, (unsigned long long)rc_runtime.covNew);
    if (shots && f % 600 == 0) {
      if (!saveShot(snes, f, "run")) return 1;
      taken++;
    }
  }
  printf("traced %u frames in %.1fs\n", f, nowSeconds() - t0);
  char kept[host_pathSize + 100];
  shotsKept(kept, sizeof kept, shots, taken);
  return finishCoverage("--trace", "trace_bot", f, frames, kept);
}

int modeTrace(uint32_t frames, bool shots) {
  Snes* snes = newSnes();
  int rc = traceFrames(snes, frames, shots);
  snes_free(snes);
  return rc;
}

// The bot's buttons for the frame, asked once, on player 1 of both machines;
// then the native path's fault, in the one test program that has one.
static void botOnBoth(Snes* a, Snes* b, uint32_t frame) {
  uint16_t btn = botButtons(frame);
  applyButtons(a, 1, btn);
  applyButtons(b, 1, btn);
  injectNativeFault(b);
}

int modeVerify(uint32_t frames) {
  Snes* a = newSnes();
  Snes* b = newSnes();
  uint32_t done = 0;
  bool same = rc_verifyFrames(a, b, frames, hookRecomp, botOnBoth, toolStopped, &done);
  snes_free(a);
  snes_free(b);
  if (same && done < frames) {
    sayStopped("--verify",
               "after %u of %u frames: those were identical to the interpreter (the statistics above are theirs); "
               "nothing is written",
               done, frames);
    return 1;
  }
  return same ? 0 : 1;
}

static int benchFrames(Snes* snes, uint32_t frames, bool shots) {
  if (shots && !shotFolder("run")) return 1;
  double t0 = nowSeconds();
  uint32_t f = 0, taken = 0;
  for (; f < frames && !toolStopped(); f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookRecomp);
    if (shots && f % 1200 == 0) {
      if (!saveShot(snes, f, "run")) return 1;
      taken++;
    }
  }
  report(snes, nowSeconds() - t0, f);
  char kept[host_pathSize + 200];
  shotsKept(kept, sizeof kept, shots, taken);
  size_t used = strlen(kept);
  snprintf(kept + used, sizeof kept - used, "the statistics above are of those frames; ");
  return finishCoverage("--bench", "bench", f, frames, kept);
}

int modeBench(uint32_t frames, bool shots) {
  Snes* snes = newSnes();
  int rc = benchFrames(snes, frames, shots);
  snes_free(snes);
  return rc;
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

// The layers the sprite shots keep, from TBQ_SHOT_LAYERS (0x10, the
// sprites alone, when it is not set); false, with the reason, for a value
// that is not a whole number from 0 to 31.
static bool shotLayers(long* mask) {
  *mask = 0x10;
  const char* env = getenv("TBQ_SHOT_LAYERS");
  if (!env) return true;
  // Decimal digits, or hexadecimal ones after 0x; nothing else (no sign,
  // no blank, no octal).
  bool hex = env[0] == '0' && (env[1] == 'x' || env[1] == 'X');
  const char* digits = hex ? env + 2 : env;
  char* end = nullptr;
  errno = 0;
  long v = isxdigit((unsigned char)digits[0]) ? strtol(digits, &end, hex ? 16 : 10) : -1;
  if (end && *end == 0 && errno == 0 && v >= 0 && v <= 31) {
    *mask = v;
    return true;
  }
  printf(
      "TBQ_SHOT_LAYERS %.40s: the value must be a whole number from 0 to 31 (0x1f, decimal or 0x hexadecimal): "
      "the layers the sprite shots keep, bits 0 to 3 for BG1 to BG4 and bit 4 for the sprites (0x10, the "
      "default, keeps the sprites alone)\n",
      env);
  return false;
}

static uint8_t spriteState[1 << 20];

// The machine's state into spriteState; its size, or 0 (with the reason
// said) when it does not fit.
static int saveSpriteState(Snes* snes) {
  int n = snes_saveState(snes, nullptr);
  if (n <= 0 || n > (int)sizeof spriteState) {
    printf("sprites: a machine state of %d bytes does not fit the %d-byte buffer\n", n, (int)sizeof spriteState);
    return 0;
  }
  snes_saveState(snes, spriteState);
  return n;
}

// The two shots of frame `f`, each run from the state before it: the whole
// screen, then the layers of `mask` alone; the machine is left as before.
static bool spriteShots(Snes* snes, uint32_t f, long mask) {
  int n = saveSpriteState(snes);
  if (n == 0) return false;
  runFrame(snes, hookRecomp);
  if (!saveShot(snes, f, "full")) return false;
  snes_loadState(snes, spriteState, n);
  applyButtons(snes, 1, botButtons(f));
  maskLayers(snes->ppu, mask);
  runFrame(snes, hookRecomp);
  if (!saveShot(snes, f, "obj")) return false;
  snes_loadState(snes, spriteState, n);
  applyButtons(snes, 1, botButtons(f));
  return true;
}

// From frame 600 every 60 frames the two shots; the exit code.
static int spriteFrames(Snes* snes, uint32_t frames, long mask) {
  if (!shotFolder("full") || !shotFolder("obj")) return 1;
  uint32_t shots = 0, f = 0;
  for (; f < frames && !toolStopped(); f++) {
    applyButtons(snes, 1, botButtons(f));
    if (f >= 600 && f % 60 == 0) {
      if (!spriteShots(snes, f, mask)) return 1;
      shots++;
    }
    runFrame(snes, hookRecomp);
  }
  if (f < frames) {
    sayStopped("--sprites",
               "after %u of %u frames: the %u pair%s of pictures taken so far %s in %sbuild/shots_full/ and "
               "%sbuild/shots_obj/",
               f, frames, shots, shots == 1 ? "" : "s", shots == 1 ? "is" : "are", g_base, g_base);
    return 1;
  }
  if (shots == 0)
    printf("sprites: no shots in %u frames: the first is taken at frame 600, then one every 60 frames\n", frames);
  else
    printf(
        "sprites: wrote %u picture%s of the whole screen to %sbuild/shots_full/ and as many of the chosen "
        "layers (TBQ_SHOT_LAYERS %#lx) to %sbuild/shots_obj/\n",
        shots, shots == 1 ? "" : "s", g_base, mask, g_base);
  return 0;
}

int modeSprites(uint32_t frames) {
  long mask;
  if (!shotLayers(&mask)) return 1;
  Snes* snes = newSnes();
  int rc = saveSpriteState(snes) ? spriteFrames(snes, frames, mask) : 1;
  snes_free(snes);
  return rc;
}

// The three recordings of --wav: the fixed-count path, the resampler's and
// the sound processor's own output.
struct WavFiles {
  SafeFile files[3];  // old, new, raw
  const char* paths[3];
  uint32_t rawCount, newCount;
};

// Records `frames` frames (fewer when a quit signal stops it); the frames
// recorded.
static uint32_t wavRecord(Snes* snes, Resampler* rs, WavFiles* w, uint32_t frames) {
  FILE* fo = w->files[0].f;
  FILE* fn = w->files[1].f;
  FILE* fr = w->files[2].f;
  static int16_t buf[8192];
  uint16_t rawPos = audio_ringOffset(snes);
  uint32_t f = 0;
  for (; f < frames && !toolStopped(); f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookRecomp);
    const int16_t* ring = audio_ring(snes);
    uint16_t end = audio_ringOffset(snes);
    for (; rawPos != end; rawPos++) {
      fwrite(ring + 2 * (rawPos & 1023), 2, 2, fr);
      w->rawCount++;
    }
    snes_copySamples(snes, buf, 800);
    fwrite(buf, 2, 1600, fo);
    int n = rs_pull(rs, snes, 1.0, buf, 4096);
    fwrite(buf, 4, (size_t)n, fn);
    w->newCount += (uint32_t)n;
  }
  return f;
}

// The headers get their real sizes, and every write must have worked, or
// the files are no recordings (a full disk cuts them short); false with
// `why` (of `whySize` bytes) when one did not.
static bool wavReady(WavFiles* w, uint32_t frames, char* why, size_t whySize) {
  FILE* fo = w->files[0].f;
  FILE* fn = w->files[1].f;
  FILE* fr = w->files[2].f;
  bool ok = fseek(fo, 0, SEEK_SET) == 0 && fseek(fn, 0, SEEK_SET) == 0 && fseek(fr, 0, SEEK_SET) == 0;
  if (!ok) snprintf(why, whySize, "cannot go back to write the headers: %s", strerror(errno));
  wavHeader(fo, frames * 800);
  wavHeader(fn, w->newCount);
  wavHeaderRate(fr, w->rawCount, 32040);
  for (int i = 0; i < 3 && ok; i++)
    if (!(ok = readySafeFile(&w->files[i]))) copyBounded(why, whySize, lastWriteError());
  return ok;
}

// The three files are renamed in; when one is not (something changed the
// folder meanwhile), those put in place are removed again, so that no set
// of two runs is left, and `why` says what went wrong.
static bool wavInPlace(WavFiles* w, char* why, size_t whySize) {
  bool ok = true;
  int done = 0;
  for (int i = 0; i < 3; i++) {
    ok = endSafeFile(&w->files[i], ok, false);
    if (!ok && !why[0]) copyBounded(why, whySize, lastWriteError());
    done += ok;
  }
  if (!ok)
    for (int i = 0; i < done; i++) remove(w->paths[i]);
  return ok;
}

// The log's lines on the recording of `frames` frames.
static void wavSay(const Snes* snes, const WavFiles* w, uint32_t frames) {
  double vf = snes->frames ? (double)snes->frames : 0.0;
  double cyc = vf > 0 ? (double)snes->cycles / vf : 0.0;
  printf(
      "%u video frames in %u runFrame calls; per video frame: %.1f master cycles (real NTSC ~357366), "
      "%.3f S-DSP samples (real %.3f)\n",
      snes->frames, frames, cyc, vf > 0 ? w->rawCount / vf : 0.0, 32040.0 * cyc / 21477272.7);
  printf("wrote %s (%u samples), %s (%u samples, %.2f per frame) and %s (%u samples at 32040 Hz)\n", w->paths[0],
         frames * 800, w->paths[1], w->newCount, frames ? (double)w->newCount / frames : 0.0, w->paths[2], w->rawCount);
}

// The recording is finished: all three are on the disk, and their names
// free for them, before the first is renamed in, so that a recording that
// fails keeps those of an earlier run as they were, and none is kept. The
// exit code.
static int wavFinish(Snes* snes, WavFiles* w, uint32_t frames) {
  char why[host_pathSize + 240] = "";
  if (!wavReady(w, frames, why, sizeof why)) {
    for (SafeFile& sf : w->files) endSafeFile(&sf, false, false);
    printf("can't write the wav files in %sbuild/ (%s): none is kept, the ones there are as they were\n", g_base, why);
    return 1;
  }
  // A quit signal while the files went to the disk stops the run before
  // they are put in place.
  if (toolStopped()) {
    for (SafeFile& sf : w->files) endSafeFile(&sf, false, false);
    sayStopped("--wav",
               "after all %u frames, as the files were written: no wav file written (the ones in %sbuild/ are as "
               "they were)",
               frames, g_base);
    return 1;
  }
  if (!wavInPlace(w, why, sizeof why)) {
    printf("can't put the wav files in place in %sbuild/ (%s): none is kept\n", g_base, why);
    return 1;
  }
  wavSay(snes, w, frames);
  // One that came while they were put in place: they are whole all the same.
  if (toolStopped()) {
    sayStopped("--wav", "after all %u frames, as the files were put in place: the three above are whole", frames);
    return 1;
  }
  return 0;
}

static int wavFrames(Snes* snes, uint32_t frames, bool consoleFilter) {
  static Resampler rs;
  rs_init(&rs, snes, 48000);
  rs.console = consoleFilter;
  char pOld[host_pathSize], pNew[host_pathSize], pRaw[host_pathSize];
  basePath(pOld, "build/audio_old.wav");
  basePath(pNew, "build/audio_new.wav");
  basePath(pRaw, "build/audio_raw.wav");
  // Each recording is a file of its own, renamed in once it is whole: a
  // link or a file with another name too at an output name loses the name
  // and is never written into.
  static WavFiles w;
  w = WavFiles{{}, {pOld, pNew, pRaw}, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (beginSafeFile(&w.files[i], w.paths[i], false)) continue;
    printf("can't write wav files in %sbuild/ (%s)\n", g_base, lastWriteError());
    while (i-- > 0) endSafeFile(&w.files[i], false, false);
    return 1;
  }
  wavHeader(w.files[0].f, 0);
  wavHeader(w.files[1].f, 0);
  wavHeaderRate(w.files[2].f, 0, 32040);
  uint32_t done = wavRecord(snes, &rs, &w, frames);
  if (done == frames) return wavFinish(snes, &w, frames);
  // A recording cut short is no recording: the temporary files go, and the
  // files from before stay as they were.
  for (SafeFile& sf : w.files) endSafeFile(&sf, false, false);
  sayStopped("--wav", "after %u of %u frames: no wav file written (the ones in %sbuild/ are as they were)", done,
             frames, g_base);
  return 1;
}

int modeWav(uint32_t frames, bool consoleFilter) {
  // A run that writes no recording leaves no folder it made either.
  bool made = false;
  if (!outputFolder("build", &made)) return 1;
  Snes* snes = newSnes();
  int rc = wavFrames(snes, frames, consoleFilter);
  snes_free(snes);
  if (rc != 0 && made) removeEmptyFolder("build");
  return rc;
}
