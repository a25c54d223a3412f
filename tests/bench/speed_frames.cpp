// The machine's own time on one image, for comparing two builds of the
// machine (tests/bench/speed_against.sh builds this same source against an
// older commit's machine too): runs FRAMES frames of IMAGE with every path
// fast (or every path in its reference form with --reference) and prints
// one line, "frames N seconds S", the time of the frames alone (not of the
// boot). Under callgrind, --toggle-collect=snes_runFrame counts the frames
// alone as well.
//   speed_frames IMAGE FRAMES [--reference]
//   speed_frames --write-demos DIR   (writes the picture demos built here,
//                                     demo_*.sfc, for the comparison)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demorom.h"
#include "romrun.h"
#include "snes.h"

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "--write-demos")) {
    const std::string dir = argv[2];
    const std::vector<uint8_t> layers = demorom::layers(), mode7 = demorom::mode7();
    if (!rr_writeFile(dir + "/demo_layers.sfc", layers.data(), layers.size()) ||
        !rr_writeFile(dir + "/demo_mode7.sfc", mode7.data(), mode7.size())) {
      printf("speed_frames: cannot write the demo images into %s; is it a folder that can be written?\n", dir.c_str());
      return 1;
    }
    return 0;
  }
  const bool reference = argc == 4 && !strcmp(argv[3], "--reference");
  if ((argc != 3 && !reference) || atoi(argv[2]) <= 0) {
    printf("usage: speed_frames IMAGE FRAMES [--reference] | speed_frames --write-demos DIR\n");
    return 2;
  }
  std::vector<uint8_t> rom;
  if (!rr_readFile(argv[1], rom)) {
    printf("speed_frames: cannot read the image %s\n", argv[1]);
    return 1;
  }
  Snes* snes = rr_boot(rom);
  if (!snes) {
    printf("speed_frames: the machine does not take the image %s\n", argv[1]);
    return 1;
  }
  // every switch, in this build and in the older ones speed_against.sh builds this file against
  snes_useReference(snes, reference ? ~0u : 0);
  const int frames = atoi(argv[2]);
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; f++) snes_runFrame(snes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  snes_free(snes);
  printf("frames %d seconds %.6f\n", frames, secs);
  return 0;
}
