// The shell around the game window. This file holds the side for systems
// without the Windows shell: no menu bar and no dialogs; message boxes
// through SDL (on standard output when no display can show them); menu
// commands posted as SDL user events so that the play loop sees them.
#include "mpmenu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;
#endif

#include "controls.h"

int mp_decode_command(int id, int* player, int* choice) {
  if (id >= MP_ID_CONTROLLER && id < MP_ID_CONTROLLER + 64) {
    if (player) *player = (id - MP_ID_CONTROLLER) / 32;
    if (choice) *choice = (id - MP_ID_CONTROLLER) % 32;
    return MP_CONTROLLER;
  }
  switch (id) {
    case MP_ID_HOST: return MP_HOST;
    case MP_ID_JOIN: return MP_JOIN;
    case MP_ID_LEAVE: return MP_LEAVE;
    case MP_ID_TESTCMD: return MP_TESTCMD;
    default: return MP_NONE;
  }
}

#ifndef _WIN32

// The SDL event type that carries posted menu commands (code = identifier).
static Uint32 commandEvent() {
  static Uint32 type = (Uint32)-1;
  if (type == (Uint32)-1) type = SDL_RegisterEvents(1);
  return type;
}

mp_window mp_attach(SDL_Window* window, int online) {
  (void)online;
  // No menu bar here; the window itself stands for the handle so that test
  // commands can still be posted to it.
  commandEvent();
  return (mp_window)window;
}

void mp_show_menu(mp_window, int) {}
void mp_refresh_controllers(mp_window) {}

int mp_event_command(const SDL_Event* ev, int* player, int* choice) {
  Uint32 t = commandEvent();
  if (t == (Uint32)-1 || ev->type != t) return MP_NONE;
  return mp_decode_command(ev->user.code, player, choice);
}

static void showBox(Uint32 flags, const char* caption, const char* text) {
  if (SDL_ShowSimpleMessageBox(flags, caption, text, nullptr) != 0) printf("%s: %s\n", caption, text);
}

int mp_dialog(mp_window, int join, int, int, const char*, mp_choice*) {
  showBox(SDL_MESSAGEBOX_INFORMATION, join ? "Join a game" : "Host a game",
          join ? "The Join dialog is not available on this system.\n"
                 "Start the game with --join ADDRESS[:PORT] to join a game."
               : "The Host dialog is not available on this system.\n"
                 "Start the game with --host [PORT] [--delay N] to host a game.");
  return 0;
}

void mp_message(mp_window, const char* text) {
  showBox(SDL_MESSAGEBOX_WARNING, "Tobrakin - online co-op", text);
}

// What the desktop file picker gave back.
enum PickResult { PICK_OK, PICK_NONE, PICK_NO_DISPLAY, PICK_NO_PICKER, PICK_TOO_LONG };

// A desktop file picker, when the system has one (zenity).
static PickResult pickFile(char* out, int n) {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) return PICK_NO_DISPLAY;
  if (system("command -v zenity >/dev/null 2>&1") != 0) return PICK_NO_PICKER;
  FILE* p = popen("zenity --file-selection --title='Pick your Tobrakin (USA) ROM' "
                  "--file-filter='SNES ROM (*.sfc, *.smc) | *.sfc *.smc' --file-filter='All files | *' 2>/dev/null",
                  "r");
  if (!p) return PICK_NO_PICKER;
  char line[4096];
  bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) return PICK_NONE;
  size_t len = strcspn(line, "\r\n");
  line[len] = 0;
  if (len == 0) return PICK_NONE;
  if ((int)len >= n) return PICK_TOO_LONG;
  memcpy(out, line, len + 1);
  return PICK_OK;
}

int mp_ask_rom(char* out, int n) {
  if (out && n > 0) out[0] = 0;
  char* base = SDL_GetBasePath();
  char text[1600];
  snprintf(text, sizeof text,
           "Tobrakin needs your own game ROM.\n\n"
           "Pick your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc), or put it beside the program as\n"
           "%sTobrakin (USA).sfc\n"
           "or import it once with\n"
           "  tbq --import path/to/your.sfc\n"
           "It is checked and copied into the game folder.",
           base ? base : "");
  if (base) SDL_free(base);
  const SDL_MessageBoxButtonData buttons[2] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "OK"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Cancel"},
  };
  SDL_MessageBoxData box = {SDL_MESSAGEBOX_INFORMATION, nullptr, "Tobrakin", text, 2, buttons, nullptr};
  int pressed = 0;
  if (SDL_ShowMessageBox(&box, &pressed) != 0) {
    // No display to ask on: the explanation goes to the log, and nothing is picked.
    printf("Tobrakin: %s\n", text);
    return 0;
  }
  if (pressed != 1 || !out || n <= 0) return 0;
  PickResult r = pickFile(out, n);
  if (r == PICK_OK) return 1;
  char why[600];
  if (r == PICK_NO_DISPLAY || r == PICK_NO_PICKER)
    snprintf(why, sizeof why,
             "No file picker is available here (%s).\n"
             "Put the ROM beside the program as \"Tobrakin (USA).sfc\", or import it with\n"
             "  tbq --import path/to/your.sfc",
             r == PICK_NO_DISPLAY ? "no desktop display" : "zenity is not installed");
  else if (r == PICK_TOO_LONG)
    snprintf(why, sizeof why,
             "The path of the picked file is too long (at most %d characters).\n"
             "Move the ROM to a shorter path, or import it with\n"
             "  tbq --import path/to/your.sfc",
             n - 1);
  else
    return 0;  // the player cancelled the picker
  showBox(SDL_MESSAGEBOX_WARNING, "Tobrakin", why);
  return 0;
}

int mp_splitArgs(const char* args, char* buf, int bufSize, char** words, int maxWords) {
  int nw = 0;
  int j = 0;
  const char* p = args ? args : "";
  while (*p && nw < maxWords) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    if (j >= bufSize - 1) break;
    words[nw++] = buf + j;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '"') {
        quoted = !quoted;
        p++;
        continue;
      }
      if (j >= bufSize - 1) break;
      buf[j++] = *p++;
    }
    if (j >= bufSize) j = bufSize - 1;
    buf[j++] = 0;
    if (j >= bufSize) break;
  }
  return nw;
}

int mp_relaunch(const char* args) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 0;
  self[len] = 0;
  static char buf[2048];
  char* words[64];
  int n = mp_splitArgs(args, buf, (int)sizeof buf, words + 1, 62);
  words[0] = self;
  words[n + 1] = nullptr;
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, words, environ) != 0) return 0;
  return 1;
}

// Standard output goes nowhere when it is closed or is the null device.
static bool stdoutGoesNowhere() {
  struct stat st, nul;
  if (fstat(1, &st) != 0) return true;
  if (stat("/dev/null", &nul) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == nul.st_rdev) return true;
  return false;
}

void mp_console() {
  // A program started from a terminal already writes to it.
}

void mp_logfile(const char* path) {
  if (!stdoutGoesNowhere()) return;
  if (freopen(path, "w", stdout)) setvbuf(stdout, nullptr, _IONBF, 0);
}

void mp_post_testcmd(mp_window hwnd, int player, int choice) {
  int w = 0, h = 0;
  if (hwnd) SDL_GetWindowSize((SDL_Window*)hwnd, &w, &h);
  printf("window: menu bar %s, client area %ldx%ld\n", "not available on this system", (long)w, (long)h);
  Uint32 t = commandEvent();
  if (t == (Uint32)-1) return;
  SDL_Event ev;
  SDL_zero(ev);
  ev.type = t;
  ev.user.code = MP_ID_TESTCMD;
  SDL_PushEvent(&ev);
  if (player >= 0) {
    SDL_zero(ev);
    ev.type = t;
    ev.user.code = MP_ID_CONTROLLER + 32 * player + choice;
    SDL_PushEvent(&ev);
  }
}

int mp_selftest(int port, int delay) {
  printf("dialogs: the Host and Join dialogs are not available on this system (port %d, delay %d)\n",
         port, delay);
  return 1;
}

#else  // _WIN32: the native shell comes with the Windows work.

mp_window mp_attach(SDL_Window*, int) { return nullptr; }
void mp_show_menu(mp_window, int) {}
void mp_refresh_controllers(mp_window) {}
int mp_event_command(const SDL_Event*, int*, int*) { return MP_NONE; }
int mp_dialog(mp_window, int, int, int, const char*, mp_choice*) { return 0; }
void mp_message(mp_window, const char* text) { printf("%s\n", text); }
int mp_ask_rom(char* out, int n) {
  if (out && n > 0) out[0] = 0;
  return 0;
}
int mp_splitArgs(const char*, char*, int, char**, int) { return 0; }
int mp_relaunch(const char*) { return 0; }
void mp_console() {}
void mp_logfile(const char*) {}
void mp_post_testcmd(mp_window, int, int) {}
int mp_selftest(int, int) { return 1; }

#endif
