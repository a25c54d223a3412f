// Benchmark: what the play loop spends per frame outside the machine (events,
// input, resampling, picture upload), as a share of the 16.64 ms frame.
// Runs headless with SDL's dummy video driver and a software renderer.
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio.h"
#include "controls.h"
#include "snes.h"

namespace {

// Seconds from a steady clock, so setting the system time can't distort an interval.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  // The final 0 keeps a video driver already chosen in the environment.
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* w = SDL_CreateWindow("bench", 0, 0, 1024, 896, SDL_WINDOW_HIDDEN);
  SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  // A failed step passes null down the chain, so the one test of t covers window, renderer and
  // texture.
  SDL_Texture* t = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_RGBX8888, SDL_TEXTUREACCESS_STREAMING, 512, 480) : nullptr;
  if (!t) {
    printf("no texture: %s\n", SDL_GetError());
    return 1;
  }
  SDL_RenderSetLogicalSize(r, 512, 448);
  // A virtual pad with 6 axes and 21 buttons, attached first so that a controller exists when
  // controls_init runs.
  SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0);
  controls_init();

  // A machine with a small image, for the picture copy.
  std::vector<uint8_t> rom(0x8000, 0xEA);
  // The reset vector, low byte first, points at $8000. The loop below copies pictures but never
  // runs the machine.
  rom[0x7FFC] = 0x00;
  rom[0x7FFD] = 0x80;
  Snes* snes = snes_init();
  snes_loadRom(snes, rom.data(), (int)rom.size());
  snes_setPixelFormat(snes, 1);

  // The resampler on a ring fed with 534 or 535 new frames per video frame.
  static int16_t ring[2048];
  // Counts stereo frames and wraps at 65536, a multiple of the ring's 1024, so the masked position
  // continues without a jump.
  uint16_t offset = 0;
  Resampler rs;
  rs_initRing(&rs, offset, 48000);
  static int16_t out[8192];

  const int frames = 3000;
  double tEvents = 0, tInput = 0, tSound = 0, tUpload = 0, tPresent = 0;
  double src = 0;
  // Collects results and is printed at the end, so the compiler can't drop the measured calls as
  // unused.
  uint32_t sink = 0;
  for (int f = 0; f < frames; f++) {
    double a = now();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) controls_event(&ev);
    controls_takeChanged();
    double b = now();
    sink += controls_player(0) + controls_player(1);
    double c = now();
    // Differences of truncated running totals lose no fractions. A frame needs about 533.12
    // samples, so k is 533 at first and 534 at f = 8, when the fractions pass a whole sample.
    double next = (f + 1) * 32040.0 / 60.0988;
    int k = (int)next - (int)src;
    src = next;
    for (int i = 0; i < k; i++, offset++) {
      ring[2 * (offset & 1023)] = (int16_t)(8000 * sin(offset * 0.05));
      ring[2 * (offset & 1023) + 1] = ring[2 * (offset & 1023)];
    }
    // A fresh time stamp keeps the making of the test tone out of the resampling time.
    double c2 = now();
    sink += (uint32_t)rs_pullRing(&rs, ring, offset, 1.0, out, 4096);
    double d = now();
    void* px = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(t, nullptr, &px, &pitch) == 0) {
      snes_copyPixels(snes, (uint8_t*)px);
      SDL_UnlockTexture(t);
    }
    double e = now();
    // Skips the top 16 of the texture's 480 rows and shows the next 448.
    SDL_Rect srcRect = {0, 16, 512, 448};
    SDL_RenderClear(r);
    SDL_RenderCopy(r, t, &srcRect, nullptr);
    SDL_RenderPresent(r);
    double g = now();
    tEvents += b - a;
    tInput += c - b;
    tSound += d - c2;
    tUpload += e - d;
    tPresent += g - e;
  }
  const double period = 1.0 / 60.0988;
  // Turns a total in seconds into a mean per frame: 0.3 s over 3000 frames is 100 us, about 0.60%
  // of the period.
  auto line = [&](const char* what, double total) {
    double per = total / frames;
    printf("%-36s %8.1f us per frame  %6.2f%% of the frame time\n", what, per * 1e6, per / period * 100);
  };
  printf("play loop cost outside the machine, %d frames:\n", frames);
  line("events and hot-plug", tEvents);
  line("input (both players)", tInput);
  line("resampling (about 800 frames out)", tSound);
  line("picture into the texture", tUpload);
  // Presenting is left out of this sum and gets its own line.
  double loop = tEvents + tInput + tSound + tUpload;
  line("total outside the machine", loop);
  line("present (software renderer)", tPresent);
  printf("(checksum %u)\n", sink);
  SDL_Quit();
  return 0;
}
