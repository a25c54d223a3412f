// Generated native code against the interpreter on the one image whose code
// this program is built with (the batched machine both times, the code built
// as a player's build is), for bench_speed: one line with both speeds, their
// ratio and the share of the instructions that ran natively.
//   native_speed IMAGE FRAMES
#include <cstdio>
#include <cstdlib>

#include "rc_rt.h"
#include "speed_measure.h"

int main(int argc, char** argv) {
  std::vector<uint8_t> rom;
  if (argc != 3 || atoi(argv[2]) <= 0) {
    printf("usage: %s IMAGE FRAMES\n", argc > 0 ? argv[0] : "native_speed");
    return 2;
  }
  if (!rr_readFile(argv[1], rom)) {
    printf("native_speed: cannot read the image; the shared test material is needed\n");
    return 1;
  }
  if (!covAlloc()) {
    printf("native_speed: out of memory for the coverage map\n");
    return 1;
  }
  double interp, native;
  sm_bestOfBoth(rom, atoi(argv[2]), 3, false, nullptr, false, hookRecomp, &interp, &native);
  printf("interpreter %.1f frames/s, native %.1f frames/s, ratio %.2f (%.2f%% of the instructions native)\n", interp,
         native, interp > 0 ? native / interp : 0.0, rc_recompiledShare());
  return 0;
}
