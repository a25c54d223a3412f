// Save states against the frames they are taken between, as the verify loop
// takes them: each round runs an interpreted frame, saves the machine twice
// (one save for each of the two machines the loop compares) and loads one
// of the saves back, each step timed on its own, all in one run.
//   bench_state [ROM] [FRAMES]
// The ROM defaults to the CPU test ROM in the shared test material, FRAMES
// to 600. The figures are ratios of times measured side by side, so the
// load of the computer moves them little.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "romrun.h"
#include "snes.h"

using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : rr_shared("testroms/cpu/gilyon/cputest.sfc");
  int frames = argc > 2 ? atoi(argv[2]) : 600;
  if (frames <= 0) frames = 600;
  std::vector<uint8_t> rom;
  if (!rr_readFile(path, rom)) {
    printf("bench_state: cannot read the ROM image %s (the shared test material is expected at ../shared)\n",
           path.c_str());
    return 1;
  }
  Snes* snes = rr_boot(rom);
  if (!snes) {
    printf("bench_state: the ROM image %s was not accepted\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> a((size_t)snes_saveState(snes, nullptr)), b(a.size());
  double frameSecs = 0, saveSecs = 0, loadSecs = 0;
  for (int f = 0; f < frames; f++) {
    Clock::time_point t0 = Clock::now();
    snes_runFrame(snes);
    frameSecs += since(t0);
    t0 = Clock::now();
    snes_saveState(snes, a.data());
    snes_saveState(snes, b.data());
    saveSecs += since(t0);
    t0 = Clock::now();
    const bool loaded = snes_loadState(snes, b.data(), (int)b.size());
    loadSecs += since(t0);
    if (!loaded) {
      printf("bench_state: the machine refused its own state at frame %d\n", f);
      snes_free(snes);
      return 1;
    }
  }
  snes_free(snes);
  const double frame = frameSecs / frames, twoSaves = saveSecs / frames, load = loadSecs / frames;
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  printf("bench_state: %d frames of %s, a state of %zu bytes\n", frames, name.c_str(), a.size());
  printf("  interpreted frame %.1f us, two saves %.1f us, a load %.1f us\n", frame * 1e6, twoSaves * 1e6, load * 1e6);
  printf("  two saves against a frame and the two saves: %.3f (the goal: at most 0.100)\n",
         twoSaves / (frame + twoSaves));
  printf("  a save against a frame: %.3f, a load against a frame: %.3f\n", twoSaves / 2 / frame, load / frame);
  return 0;
}
