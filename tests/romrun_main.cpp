// romrun: load a ROM image, run frames with no exec hook, write results.
//   romrun ROM FRAMES [--png F] [--bmp F] [--wram F] [--state F] [--wav F]
//                     [--soft-reset-at N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "romfile.h"
#include "romrun.h"

// Parses the option pairs, boots the ROM, steps it one frame at a time, then writes the requested
// outputs from the final machine state. Sound is the exception, as it gathers across the whole
// run. Bad usage, a failed load or boot, or a failed write gives exit code 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    printf("usage: romrun ROM FRAMES [--png F] [--bmp F] [--wram F] [--state F] [--wav F] "
           "[--soft-reset-at N]\n");
    return 1;
  }
  std::string png, bmp, wram, state, wav;
  // The frame counter starts at 0, so -1 matches no frame and means no reset.
  long softResetAt = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--png") png = argv[i + 1];
    else if (opt == "--bmp") bmp = argv[i + 1];
    else if (opt == "--wram") wram = argv[i + 1];
    else if (opt == "--state") state = argv[i + 1];
    else if (opt == "--wav") wav = argv[i + 1];
    else if (opt == "--soft-reset-at") softResetAt = strtol(argv[i + 1], nullptr, 10);
    else {
      printf("romrun: unknown option %s\n", opt.c_str());
      return 1;
    }
  }
  std::vector<uint8_t> rom;
  std::string why;
  if (romfile_read(argv[1], rom, why) != romFileOk) {
    printf("romrun: %s\n", why.c_str());
    return 1;
  }
  Snes* snes = rr_boot(rom);
  if (!snes) return 1;
  long frames = strtol(argv[2], nullptr, 10);
  std::vector<int16_t> sound;
  for (long f = 0; f < frames; f++) {
    // The reset comes before frame N runs: with 10, frames 0 to 9 finish first.
    if (f == softResetAt) snes_reset(snes, false);
    rr_runFrames(snes, 1, wav.empty() ? nullptr : &sound);
  }
  bool ok = true;
  std::vector<uint8_t> pic = rr_picture(snes);
  // &= does not short-circuit, so one failed write still lets the later files be tried.
  if (!png.empty()) ok &= rr_writePng(png, pic, 512, 480);
  if (!bmp.empty()) ok &= rr_writeBmp(bmp, pic, 512, 480);
  if (!wram.empty()) ok &= rr_writeFile(wram, snes->ram, sizeof(snes->ram));
  if (!state.empty()) {
    // The first call, with a null buffer, gives the size; the second fills the vector.
    std::vector<uint8_t> st(snes_saveState(snes, nullptr));
    snes_saveState(snes, st.data());
    ok &= rr_writeFile(state, st.data(), st.size());
  }
  if (!wav.empty()) ok &= rr_writeWav(wav, sound, 32040);
  snes_free(snes);
  if (!ok) printf("romrun: a file could not be written\n");
  return ok ? 0 : 1;
}
