// Interpreter speed on a CPU-heavy test ROM: emulated frames per second and
// 65816 instructions per second.
//   bench_cpu [ROM] [FRAMES]
// The ROM defaults to the CPU test ROM in the shared test material, and FRAMES
// to 160, about the time that ROM takes to run all of its tests. The
// instructions are counted by an exec hook that counts and declines, so every
// instruction still runs in the interpreter; a second run without the hook
// gives the plain frame rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu.h"
#include "romrun.h"

static uint64_t instructions = 0;

static bool countingHook(Cpu*) {
  instructions++;
  return false;
}

static double runSeconds(const std::vector<uint8_t>& rom, int frames, bool hook) {
  Snes* snes = rr_boot(rom);
  if (!snes) return -1;
  snes->cpu->execHook = hook ? countingHook : nullptr;
  auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; f++) snes_runFrame(snes);
  auto end = std::chrono::steady_clock::now();
  snes_free(snes);
  return std::chrono::duration<double>(end - start).count();
}

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : rr_shared("testroms/cpu/gilyon/cputest.sfc");
  int frames = argc > 2 ? atoi(argv[2]) : 160;
  if (frames <= 0) frames = 160;
  std::vector<uint8_t> rom;
  if (!rr_readFile(path, rom)) {
    printf("bench_cpu: cannot read the ROM image (the shared test material is expected at ../shared)\n");
    return 1;
  }
  // Best of three runs each, against the noise of a shared machine.
  double plain = runSeconds(rom, frames, false);
  if (plain < 0) {
    printf("bench_cpu: the ROM image was not accepted\n");
    return 1;
  }
  double counted = 1e30;
  for (int run = 0; run < 3; run++) {
    if (run) {
      double t = runSeconds(rom, frames, false);
      if (t < plain) plain = t;
    }
    instructions = 0;
    double t = runSeconds(rom, frames, true);
    if (t < counted) counted = t;
  }
  printf("bench_cpu: %d frames\n", frames);
  printf("  without hook: %.3f s, %.1f frames/s\n", plain, frames / plain);
  printf("  counting hook: %.3f s, %.1f frames/s, %llu instructions, %.2f million instructions/s\n", counted,
         frames / counted, (unsigned long long)instructions, instructions / counted / 1e6);
  printf("  %.0f instructions per frame\n", (double)instructions / frames);
  return 0;
}
