// rc_trace: runs a ROM image in the interpreter with the trace hook for N
// frames and writes the coverage file (every ROM instruction executed, as
// "%06x %d" lines), which the generator reads as an entry list.
//
//   rc_trace IMAGE FRAMES OUTFILE
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rc_rt.h"
#include "romfile.h"
#include "snes.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: rc_trace IMAGE FRAMES OUTFILE\n");
    return 2;
  }
  std::vector<uint8_t> rom;
  std::string why;
  if (romfile_read(argv[1], rom, why) != romFileOk) {
    fprintf(stderr, "rc_trace: %s\n", why.c_str());
    return 1;
  }
  Snes* snes = snes_init();
  if (!snes_loadRom(snes, rom.data(), (int)rom.size()) || !covAlloc()) {
    fprintf(stderr, "rc_trace: cannot load %s\n", argv[1]);
    return 1;
  }
  const int frames = atoi(argv[2]);
  for (int i = 0; i < frames; i++) runFrame(snes, hookTrace);
  // An empty trace still leaves a (empty) file for the build to go on with.
  FILE* o = fopen(argv[3], "w");
  if (!o) {
    fprintf(stderr, "rc_trace: cannot write %s\n", argv[3]);
    return 1;
  }
  fclose(o);
  if (!covWrite(argv[3])) return 1;
  snes_free(snes);
  return 0;
}
