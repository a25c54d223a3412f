// A generated test program: the verify loop (an interpreter-only machine
// against one that runs the generated code, complete save states compared
// after every frame, then the statistics line), and a check of the share of
// instructions that ran natively.
//
//   <program> IMAGE FRAMES [--min-share PERCENT]
//   <program> IMAGE FRAMES --bench
//
// --bench runs the two machines one after the other over the same frames
// and prints their speeds and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rc_rt.h"
#include "rc_verify.h"
#include "romfile.h"
#include "snes.h"

// The file name of a path, without its folders (messages never show where the
// image lies on this machine).
static const char* fileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The options after IMAGE FRAMES into `minShare` and `bench`; false when
// they are not one of the two.
static bool readOptions(int argc, char** argv, double* minShare, bool* bench) {
  if (argc == 4) {
    if (strcmp(argv[3], "--bench") != 0) return false;
    *bench = true;
  }
  if (argc == 5) {
    if (strcmp(argv[3], "--min-share") != 0) return false;
    *minShare = atof(argv[4]);
  }
  return true;
}

// Reads the image at `path` into `rom`: 0, or the exit code (77 when the
// shared test material is not there: nothing to verify).
static int readImage(const char* path, std::vector<uint8_t>& rom) {
  std::string why;
  const RomFileResult got = romfile_read(path, rom, why, fileName(path));
  if (got == romFileUnreadable) {
    const char* t = strstr(path, "testroms/");
    printf("SKIPPED: test ROM %s%s is absent\n", t ? "../shared/" : "", t ? t : fileName(path));
    return 77;
  }
  if (got != romFileOk) {
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return 0;
}

// Runs `frames` frames on `a` in the interpreter and on `b` with the
// recompiled code, and says the speed of each.
static void benchBoth(Snes* a, Snes* b, uint32_t frames) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  for (uint32_t fr = 0; fr < frames; fr++) runFrame(a, nullptr);
  const auto t1 = clock::now();
  for (uint32_t fr = 0; fr < frames; fr++) runFrame(b, hookRecomp);
  const auto t2 = clock::now();
  const double si = std::chrono::duration<double>(t1 - t0).count();
  const double sr = std::chrono::duration<double>(t2 - t1).count();
  const double fi = si > 0 ? frames / si : 0, fr = sr > 0 ? frames / sr : 0;
  printf("interpreter %.1f fps, recompiled %.1f fps, ratio %.2f (%.2f%% native)\n", fi, fr, fi > 0 ? fr / fi : 0.0,
         rc_recompiledShare());
}

int main(int argc, char** argv) {
  double minShare = -1.0;
  bool bench = false;
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: %s IMAGE FRAMES [--min-share PERCENT | --bench]\n", argv[0]);
    return 2;
  }
  if (!readOptions(argc, argv, &minShare, &bench)) return 2;
  std::vector<uint8_t> rom;
  if (int rc = readImage(argv[1], rom)) return rc;
  const uint32_t frames = (uint32_t)atoi(argv[2]);
  Snes* a = snes_init();
  Snes* b = snes_init();
  if (!snes_loadRom(a, rom.data(), (int)rom.size()) || !snes_loadRom(b, rom.data(), (int)rom.size()) || !covAlloc()) {
    fprintf(stderr, "cannot load %s\n", fileName(argv[1]));
    return 1;
  }
  if (bench) {
    benchBoth(a, b, frames);
    return 0;
  }
  if (!rc_verifyFrames(a, b, frames, hookRecomp, nullptr)) return 1;
  if (minShare >= 0.0 && rc_recompiledShare() < minShare) {
    printf("FAILED: %.3f%% of the executed instructions ran natively, below %.1f%%\n", rc_recompiledShare(), minShare);
    return 1;
  }
  snes_free(a);
  snes_free(b);
  return 0;
}
