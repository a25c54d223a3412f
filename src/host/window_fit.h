// The game window's size and place: whole on the screen together with the
// frame the system puts around it (title bar, borders and, on Windows, the
// menu bar).
#pragma once

#include <SDL.h>

// Sizes and places the window for its frame. Where the frame is not known
// yet (on X11 the window manager says it only once it has taken the window,
// after the window is shown), a frame as large as the usual desktops' is
// assumed. Called once the window has its renderer: making one may make the
// system's window anew, which keeps neither the size and place nor the frame.
void windowPlace(SDL_Window* window);
// Shows the window. Where it was placed for an assumed frame that made it
// smaller, waits (a bounded time) for the window manager to say the real
// frame, and sizes and places the window again for that.
void windowShow(SDL_Window* window);
// Where showing the window gave up waiting for the window manager's frame,
// looks for it again (the play loop calls this on every pass): once it is
// told, sizes and places the window for it (when it is not fullscreen).
// True while it still looks, as long as the window has no frame told (no
// window manager, or one started later).
bool windowSettle(SDL_Window* window);
