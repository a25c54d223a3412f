// romrun: load a ROM image, run frames with no exec hook, write results.
//   romrun ROM FRAMES [--png F] [--bmp F] [--wram F] [--state F] [--wav F]
//                     [--soft-reset-at N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "romfile.h"
#include "romrun.h"

// A count given on the command line: all digits, at most `hi`.
static bool count(const char* text, long hi, long* out) {
  size_t n = strlen(text);
  // The digit loop would accept an empty text, so it is refused here. Twelve digits fit a 64-bit
  // long, so strtol cannot overflow there before the comparison with `hi`.
  if (n == 0 || n > 12) return false;
  for (size_t i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  *out = strtol(text, nullptr, 10);
  return *out <= hi;
}

int main(int argc, char** argv) {
  const char* usage =
      "usage: romrun ROM FRAMES [--png F] [--bmp F] [--wram F] [--state F] [--wav F] [--soft-reset-at N]\n";
  if (argc < 3) {
    printf("%s", usage);
    return 1;
  }
  const long maxFrames = 100000000;
  long frames = 0;
  if (!count(argv[2], maxFrames, &frames)) {
    printf("romrun: %s: FRAMES must be a number from 0 to %ld\n", argv[2], maxFrames);
    return 1;
  }
  std::string png, bmp, wram, state, wav;
  // No frame has the number -1, so without the option the loop below never resets.
  long softResetAt = -1;
  // Each option takes exactly one value, hence the step of 2. When an option is repeated, the last
  // value wins.
  for (int i = 3; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      printf("romrun: %s needs a value\n%s", opt.c_str(), usage);
      return 1;
    }
    if (opt == "--png") png = argv[i + 1];
    else if (opt == "--bmp") bmp = argv[i + 1];
    else if (opt == "--wram") wram = argv[i + 1];
    else if (opt == "--state") state = argv[i + 1];
    else if (opt == "--wav") wav = argv[i + 1];
    else if (opt == "--soft-reset-at") {
      if (!count(argv[i + 1], maxFrames, &softResetAt)) {
        printf("romrun: --soft-reset-at %s: the value must be a frame number\n", argv[i + 1]);
        return 1;
      }
    } else {
      printf("romrun: unknown option %s\n%s", opt.c_str(), usage);
      return 1;
    }
  }
  std::vector<uint8_t> rom;
  std::string why;
  // The image is read only after the whole command line has been accepted, so a mistake in an
  // option is reported first.
  if (romfile_read(argv[1], rom, why) != romFileOk) {
    printf("romrun: %s\n", why.c_str());
    return 1;
  }
  Snes* snes = rr_boot(rom);
  if (!snes) return 1;
  std::vector<int16_t> sound;
  for (long f = 0; f < frames; f++) {
    // The reset comes before the frame of that number: with 2, frames 0 and 1 run, then the reset,
    // then frame 2. A number not below FRAMES gives no reset.
    if (f == softResetAt) snes_reset(snes, false);
    // Running one frame a call lets the reset fall between two frames. Sound is gathered only when
    // --wav asks for it.
    rr_runFrames(snes, 1, wav.empty() ? nullptr : &sound);
  }
  bool ok = true;
  std::vector<uint8_t> pic = rr_picture(snes);
  // `&=` does not short-circuit, so after one failed file the others are still written, and the
  // exit code tells of the failure.
  if (!png.empty()) ok &= rr_writePng(png, pic, 512, 480);
  if (!bmp.empty()) ok &= rr_writeBmp(bmp, pic, 512, 480);
  if (!wram.empty()) ok &= rr_writeFile(wram, snes->ram, sizeof(snes->ram));
  if (!state.empty()) {
    // The first call, without a buffer, gives the size for the vector; the second fills it.
    std::vector<uint8_t> st(snes_saveState(snes, nullptr));
    snes_saveState(snes, st.data());
    ok &= rr_writeFile(state, st.data(), st.size());
  }
  if (!wav.empty()) ok &= rr_writeWav(wav, sound, 32040);
  snes_free(snes);
  if (!ok) printf("romrun: a file could not be written\n");
  return ok ? 0 : 1;
}
