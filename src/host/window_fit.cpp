// The game window's size and place: whole on the screen together with the
// frame the system puts around it. Windows tells the frame before the window
// is shown; an X11 window manager only once it has taken the window, so
// until then a frame as large as the usual desktops' is assumed, and once it
// is told the window is sized and placed again.
#include "window_fit.h"

#include <algorithm>
#include <cstring>

#include "host.h"
#include "shell.h"

// The window's client size: 1024x896 when that with the frame fits the
// usable area (the display without its task bars); otherwise the largest
// size of the picture's 8:7 shape that does, down to 256x224 at the least.
void fitWindowSize(int usableW, int usableH, int frameW, int frameH, int* w, int* h) {
  int k = std::min((usableW - frameW) / 8, (usableH - frameH) / 7);
  k = std::clamp(k, 32, 128);
  *w = 8 * k;
  *h = 7 * k;
}

// Borders and a title bar of the usual desktops' sizes (openbox, Xfce, GNOME
// and KDE draw 19 to 37 pixels of title bar, borders of 0 to 6).
static const ShellFrame assumedFrame = {8, 40, 8, 8};
// How long showing the window waits for the window manager to say the
// frame; after that the play loop looks for it until it is told.
static const Uint32 frameWaitMs = 1000;
// Whether the frame is still to be told (the play loop looks for it:
// windowSettle).
static bool frameLooked = false;

// Whether the frame is still to be told: an X11 window that the window
// manager has not taken yet, or one without a window manager.
static bool frameUnknown(const ShellFrame& f) {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver && strcmp(driver, "x11") == 0 && f.left == 0 && f.top == 0 && f.right == 0 && f.bottom == 0;
}

// At 1024x896, centred, where the window fits the display's usable area
// whole with the frame `f`; else at the size that fits, its frame centred in
// that area, so that the title bar and the menu bar are on the screen. The
// client width it was given.
static int placeFor(SDL_Window* window, const ShellFrame& f) {
  int display = SDL_GetWindowDisplayIndex(window);
  SDL_Rect area;
  int w = 1024, h = 896;
  if (display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0)
    fitWindowSize(area.w, area.h, f.left + f.right, f.top + f.bottom, &w, &h);
  SDL_SetWindowSize(window, w, h);
  if (w == 1024) {
    SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    return w;
  }
  SDL_SetWindowPosition(window, area.x + (area.w - (w + f.left + f.right)) / 2 + f.left,
                        area.y + (area.h - (h + f.top + f.bottom)) / 2 + f.top);
  return w;
}

void windowPlace(SDL_Window* window) {
  ShellFrame f = shellWindowFrame(window);
  placeFor(window, frameUnknown(f) ? assumedFrame : f);
}

void windowShow(SDL_Window* window) {
  ShellFrame f = shellWindowFrame(window);
  bool assumed = frameUnknown(f);
  // The assumed frame changed nothing where the window has its full size.
  bool smaller = assumed && placeFor(window, assumedFrame) < 1024;
  SDL_ShowWindow(window);
  if (!smaller) return;
  Uint32 start = SDL_GetTicks();
  do {
    SDL_PumpEvents();
    f = shellWindowFrame(window);
    if (!frameUnknown(f)) {
      placeFor(window, f);
      return;
    }
    SDL_Delay(10);
  } while (SDL_GetTicks() - start < frameWaitMs);
  // A window manager that has not said its frame yet, or none: the window
  // keeps the assumed frame, a little smaller than it could be, while the
  // play loop still looks for the frame. It looks for as long as it takes:
  // a window manager that starts later (a busy machine's, or one started
  // after the game) puts its frame where the window was, which with the
  // assumed frame's place reaches below a small screen.
  frameLooked = true;
}

bool windowSettle(SDL_Window* window) {
  if (!frameLooked) return false;
  // Fullscreen has no frame; the window is placed once it is a window again.
  if (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) return true;
  ShellFrame f = shellWindowFrame(window);
  if (frameUnknown(f)) return true;  // SDL keeps the frame it was told: looking costs nothing
  placeFor(window, f);
  frameLooked = false;
  return false;
}
