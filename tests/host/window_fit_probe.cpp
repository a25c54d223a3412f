// Opens the game window as the play loop does (made hidden, sized and placed,
// shown) on the X display of the environment, prints its X window id, and
// keeps it open, its events handled, until the file named by the argument
// is there (at most 30 s). The window test (test_host_window) looks at it
// from outside.
#include <SDL.h>
#include <SDL_syswm.h>
#include <unistd.h>

#include <cstdio>

#include "window_fit.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: window_fit_probe DONE-FILE\n");
    return 1;
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("Tobrakin - native", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1024, 896,
                                        SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    printf("no X11 window: %s\n", SDL_GetError());
    return 1;
  }
  windowPlace(window);
  windowShow(window);
  // as the play loop does, until the window has its place for good
  for (Uint32 start = SDL_GetTicks(); windowSettle(window) && SDL_GetTicks() - start < 15000;) {
    SDL_PumpEvents();
    SDL_Delay(10);
  }
  printf("window 0x%lx\n", (unsigned long)info.info.x11.window);
  fflush(stdout);
  for (Uint32 start = SDL_GetTicks(); access(argv[1], F_OK) != 0 && SDL_GetTicks() - start < 30000;) {
    SDL_PumpEvents();
    SDL_Delay(20);
  }
  SDL_Quit();
  return 0;
}
