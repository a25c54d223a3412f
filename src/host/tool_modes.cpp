// The frame-driven tool modes: the coverage trace, the check of the native
// code against the interpreter, the benchmark, the sprite shots and the sound
// recording. Each runs the bot script from the start of the game.
#include "modes.h"

#include <cctype>
#include <cerrno>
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

int modeTrace(uint32_t frames, bool shots) {
  Snes* snes = newSnes();
  if (shots && !shotFolder("run")) return 1;
  double t0 = nowSeconds();
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookTrace);
    if (f % 3600 == 0) printf("frame %u, %llu entries\n", f, (unsigned long long)rc_runtime.covNew);
    if (shots && f % 600 == 0 && !saveShot(snes, f, "run")) return 1;
  }
  printf("traced %u frames in %.1fs\n", frames, nowSeconds() - t0);
  return writeCoverage("trace_bot", false) ? 0 : 1;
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
  return rc_verifyFrames(a, b, frames, hookRecomp, botOnBoth) ? 0 : 1;
}

int modeBench(uint32_t frames, bool shots) {
  Snes* snes = newSnes();
  if (shots && !shotFolder("run")) return 1;
  double t0 = nowSeconds();
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    runFrame(snes, hookRecomp);
    if (shots && f % 1200 == 0 && !saveShot(snes, f, "run")) return 1;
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

int modeSprites(uint32_t frames) {
  long mask;
  if (!shotLayers(&mask)) return 1;
  Snes* snes = newSnes();
  int need = snes_saveState(snes, nullptr);
  if (need <= 0 || need > (int)sizeof spriteState) {
    printf("sprites: a machine state of %d bytes does not fit the %d-byte buffer\n", need, (int)sizeof spriteState);
    return 1;
  }
  if (!shotFolder("full") || !shotFolder("obj")) return 1;
  uint32_t shots = 0;
  for (uint32_t f = 0; f < frames; f++) {
    applyButtons(snes, 1, botButtons(f));
    if (f >= 600 && f % 60 == 0) {
      int n = snes_saveState(snes, nullptr);
      if (n <= 0 || n > (int)sizeof spriteState) {
        printf("sprites: a machine state of %d bytes does not fit the %d-byte buffer\n", n, (int)sizeof spriteState);
        return 1;
      }
      snes_saveState(snes, spriteState);
      runFrame(snes, hookRecomp);
      if (!saveShot(snes, f, "full")) return 1;
      snes_loadState(snes, spriteState, n);
      applyButtons(snes, 1, botButtons(f));
      maskLayers(snes->ppu, mask);
      runFrame(snes, hookRecomp);
      if (!saveShot(snes, f, "obj")) return 1;
      snes_loadState(snes, spriteState, n);
      applyButtons(snes, 1, botButtons(f));
      shots++;
    }
    runFrame(snes, hookRecomp);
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

int modeWav(uint32_t frames, bool consoleFilter) {
  Snes* snes = newSnes();
  static Resampler rs;
  rs_init(&rs, snes, 48000);
  rs.console = consoleFilter;
  char pOld[host_pathSize], pNew[host_pathSize], pRaw[host_pathSize];
  basePath(pOld, "build/audio_old.wav");
  basePath(pNew, "build/audio_new.wav");
  basePath(pRaw, "build/audio_raw.wav");
  if (!outputFolder("build")) return 1;
  // Each recording is a file of its own, renamed in once it is whole: a
  // link or a file with another name too at an output name loses the name
  // and is never written into.
  static SafeFile files[3];
  const char* paths[3] = {pOld, pNew, pRaw};
  for (int i = 0; i < 3; i++) {
    if (beginSafeFile(&files[i], paths[i], false)) continue;
    printf("can't write wav files in %sbuild/ (%s)\n", g_base, lastWriteError());
    while (i-- > 0) endSafeFile(&files[i], false, false);
    return 1;
  }
  FILE* fo = files[0].f;
  FILE* fn = files[1].f;
  FILE* fr = files[2].f;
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
    snes_copySamples(snes, buf, 800);
    fwrite(buf, 2, 1600, fo);
    int n = rs_pull(&rs, snes, 1.0, buf, 4096);
    fwrite(buf, 4, (size_t)n, fn);
    newCount += (uint32_t)n;
  }
  // The headers get their real sizes; then every write must have worked, or
  // the files are no recordings (a full disk cuts them short) and none is
  // kept.
  bool ok = fseek(fo, 0, SEEK_SET) == 0 && fseek(fn, 0, SEEK_SET) == 0 && fseek(fr, 0, SEEK_SET) == 0;
  wavHeader(fo, frames * 800);
  wavHeader(fn, newCount);
  wavHeaderRate(fr, rawCount, 32040);
  char why[host_pathSize + 240] = "";
  int done = 0;
  for (int i = 0; i < 3; i++) {
    ok = endSafeFile(&files[i], ok, false);
    if (!ok && !why[0]) copyBounded(why, sizeof why, lastWriteError());
    done += ok;
  }
  if (!ok) {
    printf("can't write the wav files in %sbuild/ (%s): they are incomplete, none is kept\n", g_base, why);
    for (int i = 0; i < done; i++) remove(paths[i]);
    return 1;
  }
  double vf = snes->frames ? (double)snes->frames : 0.0;
  double cyc = vf > 0 ? (double)snes->cycles / vf : 0.0;
  printf(
      "%u video frames in %u runFrame calls; per video frame: %.1f master cycles (real NTSC ~357366), "
      "%.3f S-DSP samples (real %.3f)\n",
      snes->frames, frames, cyc, vf > 0 ? rawCount / vf : 0.0, 32040.0 * cyc / 21477272.7);
  printf("wrote %s (%u samples) and %s (%u samples, %.2f per frame)\n", pOld, frames * 800, pNew, newCount,
         frames ? (double)newCount / frames : 0.0);
  return 0;
}
