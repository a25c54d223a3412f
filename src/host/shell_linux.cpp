// The desktop shell around the game window for systems without the Windows
// shell: no menu bar and no dialogs; message boxes and the ROM picker through
// the desktop's zenity or SDL, their texts also on standard output (and only
// there without a display), closed by a quit signal; menu commands posted as
// SDL user events so that the play loop sees them; relaunching; the log file.
#include "shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL_syswm.h>

#include "platform.h"

extern char** environ;

// The SDL event type that carries posted menu commands (code = identifier).
static Uint32 command_event() {
  static Uint32 type = (Uint32)-1;
  if (type == (Uint32)-1) type = SDL_RegisterEvents(1);
  return type;
}

ShellWindow mp_attach(SDL_Window* window, bool online) {
  (void)online;
  // No menu bar here; the window itself stands for the handle so that test
  // commands can still be posted to it.
  command_event();
  return (ShellWindow)window;
}

ShellFrame shellWindowFrame(SDL_Window* window) {
  ShellFrame f = {0, 0, 0, 0};
  if (!window || SDL_GetWindowBordersSize(window, &f.top, &f.left, &f.bottom, &f.right) != 0) f = {0, 0, 0, 0};
  return f;
}

void mp_show_menu(ShellWindow, bool) {}
void mp_refresh_controllers(ShellWindow) {}

int mp_event_command(const SDL_Event* ev, int* player, int* choice) {
  Uint32 t = command_event();
  if (t == (Uint32)-1 || ev->type != t) return MP_NONE;
  return shellDecodeCommand(ev->user.code, player, choice);
}

// A desktop session to show boxes on (X11 or Wayland). Without one (a
// terminal over SSH, a CI machine) no box is tried: SDL hands its boxes to a
// helper program there, which fails, and SDL counts the box as shown.
static bool have_display() {
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// Why no display answers here, for the texts that say so.
static void no_display_why(char* why, size_t n) {
  const char* x = getenv("DISPLAY");
  if (x && *x) snprintf(why, n, "DISPLAY=%s names no X server that answers", x);
  else snprintf(why, n, "DISPLAY is not set (as over SSH without -X)");
}

// Whether the X server that DISPLAY names takes a connection: one opened
// and closed again through the X library (loaded for it, and left loaded:
// SDL takes the same one for the game window). Without the library nothing
// can be told, and the display is taken to answer.
static bool x_answers() {
  void* x = dlopen("libX11.so.6", RTLD_NOW);
  if (!x) return true;
  auto open = (void* (*)(const char*))dlsym(x, "XOpenDisplay");
  auto close = (int (*)(void*))dlsym(x, "XCloseDisplay");
  if (!open || !close) return true;
  void* display = open(nullptr);
  if (display) close(display);
  return display != nullptr;
}

// A desktop session that answers: Wayland's (taken as it is named), or the
// X server that DISPLAY names. Null when there is one, else why not.
static const char* no_display() {
  static char why[300];
  const char* w = getenv("WAYLAND_DISPLAY");
  if (w && *w) return nullptr;
  const char* x = getenv("DISPLAY");
  if (x && *x && x_answers()) return nullptr;
  no_display_why(why, sizeof why);
  return why;
}

bool shellGameSeen(char* why, size_t n) {
  const char* asked = getenv("SDL_VIDEODRIVER");
  if (asked && *asked) return true;
  // The driver SDL takes of its own accord, tried as the game's start does.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return true;  // the start says why
  const char* driver = SDL_GetCurrentVideoDriver();
  bool unseen = driver && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0);
  if (unseen) {
    static char where[300];
    no_display_why(where, sizeof where);
    snprintf(why, n,
             "there is no display: %s, and the game window would not be seen (SDL's \"%s\" driver shows nothing). "
             "Start the game on the desktop, or where a display is reachable (ssh -X, or DISPLAY=:0 for the "
             "desktop of this PC)",
             where, driver);
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return !unseen;
}

// What run_zenity gives back besides the program's exit code.
enum { ZENITY_MISSING = -1, ZENITY_QUIT = -2 };

// Ends a child that a quit signal left without a caller: first asked to end,
// then, after a second, killed.
static void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    SDL_Delay(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Starts the desktop's dialog program (zenity) with `args` (null-terminated,
// at most 14), its output into a pipe (*out, read end) and its errors to
// nowhere, with the signals at their defaults whatever this program catches
// or ignores. False when it could not be started.
static bool zenity_start(const char* const* args, pid_t* pid, int* out) {
  char* argv[16];
  int argc = 0;
  argv[argc++] = (char*)"zenity";
  for (int i = 0; args[i] && argc < 15; i++) argv[argc++] = (char*)args[i];
  argv[argc] = nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(pid, "zenity", &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  *out = fds[0];
  return true;
}

// Reads what the program prints into `out` (up to n - 1 bytes, the rest is
// read and dropped) until it closes its output; false when a quit signal
// came first (platform.h).
static bool zenity_read(int fd, char* out, size_t n) {
  size_t len = 0;
  char chunk[512];
  bool quit = false;
  for (;;) {
    if (quitSignal()) {
      quit = true;
      break;
    }
    pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;  // nothing yet, or a signal came
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && out && len + 1 < n; i++) out[len++] = chunk[i];
  }
  if (out && n) out[len] = 0;
  return !quit;
}

// The program's exit code once it has ended, or ZENITY_MISSING when it did
// not run (ended by a signal, or the child could not run it at all).
static int zenity_end(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return ZENITY_MISSING;
  if (!WIFEXITED(st)) return ZENITY_MISSING;
  return WEXITSTATUS(st) == 127 ? ZENITY_MISSING : WEXITSTATUS(st);
}

// Runs the desktop's dialog program (zenity) with `args` (null-terminated)
// and waits for the user to answer it, or for a quit signal (platform.h),
// which ends the program's window and gives ZENITY_QUIT. What it prints goes
// to `out` (up to n - 1 bytes, the rest is read and dropped). Its exit code,
// or ZENITY_MISSING when it is not installed or could not be started.
static int run_zenity(const char* const* args, char* out, size_t n) {
  if (out && n) out[0] = 0;
  pid_t pid;
  int fd;
  if (!zenity_start(args, &pid, &fd)) return ZENITY_MISSING;
  bool answered = zenity_read(fd, out, n);
  close(fd);
  if (!answered) {
    end_child(pid);
    return ZENITY_QUIT;
  }
  return zenity_end(pid);
}

// The desktop's message box (zenity); false when there is none.
static bool zenity_box(Uint32 flags, const char* caption, const char* text) {
  const char* args[] = {(flags & SDL_MESSAGEBOX_INFORMATION) ? "--info" : "--warning",
                        "--no-markup",
                        "--title",
                        caption,
                        "--text",
                        text,
                        nullptr};
  return run_zenity(args, nullptr, 0) != ZENITY_MISSING;
}

// The processes that are this program's children now (at most `max`).
static int child_processes(pid_t* out, int max) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || n >= max) continue;
    char path[300], stat[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) continue;
    stat[got] = 0;
    // "pid (name) state ppid ...": the name may hold anything, so the
    // fields after it are read from its last parenthesis.
    const char* end = strrchr(stat, ')');
    char state = 0;
    int ppid = 0;
    if (end && sscanf(end + 1, " %c %d", &state, &ppid) == 2 && ppid == self) out[n++] = (pid_t)atoi(e->d_name);
  }
  closedir(d);
  return n;
}

// SDL shows its own box in a child process of its own (on X11 a copy of this
// one, on Wayland the desktop's zenity) and waits for it, deaf to signals.
// While it is open, a watcher thread looks for a quit signal and then ends
// the children that came with the box, so that SDL's call returns and the
// program ends as on close.
struct BoxWatch {
  pid_t before[64];
  int nbefore;
  SDL_atomic_t done;
  SDL_Thread* thread;
};

static int box_watch_thread(void* arg) {
  BoxWatch* w = (BoxWatch*)arg;
  while (!SDL_AtomicGet(&w->done)) {
    SDL_Delay(50);
    if (!quitSignal()) continue;
    pid_t now[64];
    int n = child_processes(now, 64);
    for (int i = 0; i < n; i++) {
      bool old = false;
      for (int k = 0; k < w->nbefore && !old; k++) old = now[i] == w->before[k];
      // A copy of this program keeps this program's handlers: killed, not asked.
      if (!old) kill(now[i], SIGKILL);
    }
  }
  return 0;
}

static void box_watch_start(BoxWatch* w) {
  w->nbefore = child_processes(w->before, 64);
  SDL_AtomicSet(&w->done, 0);
  w->thread = SDL_CreateThread(box_watch_thread, "box watch", w);
}

static void box_watch_stop(BoxWatch* w) {
  SDL_AtomicSet(&w->done, 1);
  if (w->thread) SDL_WaitThread(w->thread, nullptr);
}

static void sdl_box(Uint32 flags, const char* caption, const char* text) {
  BoxWatch w;
  box_watch_start(&w);
  // The text is in the log already; a box that could not be shown says why.
  if (SDL_ShowSimpleMessageBox(flags, caption, text, nullptr) != 0)
    printf("message box \"%s\" could not be shown: %s\n", caption, SDL_GetError());
  box_watch_stop(&w);
}
void (*shellSdlBoxHook)(Uint32 flags, const char* caption, const char* text) = sdl_box;

// Whether a box can be shown: on a display, and not once a quit signal came
// (the program is ending).
static bool can_show_box() { return have_display() && !quitSignal(); }

// A message box; its text also goes to standard output (the log) unless
// `logged` (the log said it already), and stays there when no box can be
// shown.
static void show_box(Uint32 flags, const char* caption, const char* text, bool logged = false) {
  if (!logged) printf("%s\n", text);
  if (can_show_box() && !zenity_box(flags, caption, text)) shellSdlBoxHook(flags, caption, text);
}

// What shellWhileHeld was given: called while a box holds the play loop.
static void (*heldFn)(void*, int) = nullptr;
static void* heldCtx = nullptr;

struct HeldBox {
  Uint32 flags;
  const char* caption;
  const char* text;
  bool shown;  // zenity showed it
  SDL_atomic_t done;
};

static int held_box_thread(void* arg) {
  HeldBox* b = (HeldBox*)arg;
  b->shown = zenity_box(b->flags, b->caption, b->text);
  SDL_AtomicSet(&b->done, 1);
  return 0;
}

// A box that holds the play loop: while zenity shows it (on a thread of its
// own) this thread calls the held function about ten times a second, as the
// Windows shell's timer does, so that an online game is kept served and the
// partner told why the game stands still. SDL's own box, where there is no
// zenity, wants this thread (it touches the game window), so it is shown
// here, without those calls.
static void show_held_box(Uint32 flags, const char* caption, const char* text, bool logged = false) {
  HeldBox b = {flags, caption, text, false, {0}};
  SDL_Thread* t = heldFn && can_show_box() ? SDL_CreateThread(held_box_thread, "box", &b) : nullptr;
  if (!t) {
    show_box(flags, caption, text, logged);
    return;
  }
  if (!logged) printf("%s\n", text);
  while (!SDL_AtomicGet(&b.done)) {
    SDL_Delay(100);
    if (heldFn && !SDL_AtomicGet(&b.done)) heldFn(heldCtx, SHELL_HELD_DIALOG);
  }
  SDL_WaitThread(t, nullptr);
  if (!b.shown) shellSdlBoxHook(flags, caption, text);
}

bool mp_dialog(ShellWindow, bool join, int, int, const char*, mp_choice*) {
  show_held_box(SDL_MESSAGEBOX_INFORMATION, join ? "Join a game" : "Host a game",
                join ? "The Join dialog is not available on this system.\n"
                       "Start the game with --join ADDRESS[:PORT] to join a game."
                     : "The Host dialog is not available on this system.\n"
                       "Start the game with --host [PORT] [--delay N] to host a game.");
  return false;
}

// Online play's box: the log has its reason already.
void mp_message(ShellWindow, const char* text) {
  show_held_box(SDL_MESSAGEBOX_WARNING, "Tobrakin - online co-op", text, true);
}
void shellNotice(ShellWindow, const char* text) { show_held_box(SDL_MESSAGEBOX_WARNING, "Tobrakin", text); }

// SDL's own box with two buttons, where zenity is missing: true for `yes`
// (Return), false for `no` (Escape), closing it, or a box that cannot show.
static bool sdl_ask(Uint32 kind, const char* text, const char* yes, const char* no) {
  const SDL_MessageBoxButtonData buttons[2] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, yes},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, no},
  };
  SDL_MessageBoxData box = {kind, nullptr, "Tobrakin", text, 2, buttons, nullptr};
  int pressed = 0;
  BoxWatch w;
  box_watch_start(&w);
  bool chose = SDL_ShowMessageBox(&box, &pressed) == 0 && pressed == 1;
  box_watch_stop(&w);
  return chose;
}

bool shellAskRetry(ShellWindow, const char* text) {
  printf("%s\n", text);
  if (!can_show_box()) return false;
  const char* args[] = {"--question", "--no-markup", "--icon-name", "dialog-warning", "--title", "Tobrakin", "--text",
                        text,         "--ok-label",  "Retry",       "--cancel-label", "Quit",    nullptr};
  int rc = run_zenity(args, nullptr, 0);
  if (rc != ZENITY_MISSING) return rc == 0;
  return sdl_ask(SDL_MESSAGEBOX_WARNING, text, "Retry", "Quit") && !quitSignal();
}

// What the desktop file picker gave back.
enum PickResult { PICK_OK, PICK_NONE, PICK_NO_PICKER, PICK_TOO_LONG };

// The desktop file picker (zenity).
static PickResult pick_file(char* out, int n) {
  const char* args[] = {"--file-selection",
                        "--title",
                        "Pick your Tobrakin (USA) ROM",
                        "--file-filter",
                        "SNES ROM (*.sfc, *.smc) | *.sfc *.smc",
                        "--file-filter",
                        "All files | *",
                        nullptr};
  char line[4096];
  int rc = run_zenity(args, line, sizeof line);
  if (rc == ZENITY_MISSING) return PICK_NO_PICKER;
  if (rc != 0) return PICK_NONE;
  size_t len = strcspn(line, "\r\n");
  line[len] = 0;
  if (len == 0) return PICK_NONE;
  if ((int)len >= n) return PICK_TOO_LONG;
  memcpy(out, line, len + 1);
  return PICK_OK;
}

// The question before the picker: true for OK, false for anything else.
static bool ask_ok_cancel(const char* text) {
  const char* args[] = {"--question", "--no-markup", "--title",        "Tobrakin", "--text", text,
                        "--ok-label", "OK",          "--cancel-label", "Cancel",   nullptr};
  int rc = run_zenity(args, nullptr, 0);
  if (rc != ZENITY_MISSING) return rc == 0;
  if (quitSignal()) return false;
  return sdl_ask(SDL_MESSAGEBOX_INFORMATION, text, "OK", "Cancel");
}

// Whether the desktop's dialog program (zenity) is on the PATH, so that the
// player can pick the file here.
static bool have_picker() {
  const char* path = getenv("PATH");
  if (!path) return false;
  for (const char* p = path; *p;) {
    size_t len = strcspn(p, ":");
    char name[4096];
    if (len > 0 && len + sizeof "/zenity" <= sizeof name) {
      memcpy(name, p, len);
      memcpy(name + len, "/zenity", sizeof "/zenity");
      if (access(name, X_OK) == 0) return true;
    }
    p += len;
    if (*p == ':') p++;
  }
  return false;
}

// The request's first lines: what was refused, or what the game needs.
static void rom_request_first(char* first, size_t n, const ShellRomAsk& ask) {
  int len = 0;
  if (ask.refused)
    len = snprintf(first, n, "The file given with --rom, %s, cannot be played: %s.", ask.refused,
                   ask.refusedWhy && ask.refusedWhy[0] ? ask.refusedWhy : "it is not the game");
  if (ask.wrong && len >= 0 && (size_t)len < n)
    snprintf(first + len, n - (size_t)len, "%sBeside the program, %s cannot be played: %s.", len ? "\n" : "", ask.wrong,
             ask.wrongWhy ? ask.wrongWhy : "it is not the game");
  if (!ask.refused && !ask.wrong) snprintf(first, n, "Tobrakin needs your own game ROM.");
}

// The request's first box says what this machine can do: pick the file (a
// display and a picker), or, where nothing can be picked, where to put the
// file, how to import it and what would give a picker. After a refused --rom
// it says so first, and why; where an accepted image lies beside the
// program, it names that one (played when the game is started without
// --rom) and the other choices instead of asking for a file there. A refused
// file beside the program is named with its reason, and the ROM goes in its
// place.
static void rom_request_text(char* text, size_t n, const char* noDisplay, bool picker, const char* base,
                             const ShellRomAsk& ask) {
  bool display = !noDisplay;
  static char first[3 * host_pathSize + 600];
  rom_request_first(first, sizeof first, ask);
  const char* beside = ask.beside;
  if (beside) {
    snprintf(text, n,
             "%s\n\n"
             "Started without --rom, the game plays the image beside the program:\n  %s\n%s",
             first, beside,
             display && picker
                 ? "Or pick another file in the next window. It is checked and copied into the game folder."
             : display ? "Or start it with --rom and another file. (No file can be picked here: zenity is not "
                         "installed; installing it, for example with \"sudo apt-get install zenity\", gives a file "
                         "picker.)"
                       : "Or start it with --rom and another file.");
    return;
  }
  static char how[500];
  if (display && picker)
    snprintf(how, sizeof how,
             "Pick your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) in the next window, or put it ");
  else
    snprintf(how, sizeof how,
             "No file can be picked here: %s%s.\nPut your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) ",
             display ? "zenity is not installed (installing it, for example with \"sudo apt-get install zenity\", "
                       "gives a file picker)"
                     : "there is no display: ",
             display ? "" : noDisplay);
  // Where the file goes: beside the program, or where the refused one is.
  static char place[host_pathSize + 100];
  if (ask.wrong) snprintf(place, sizeof place, "in place of the one there\n");
  else snprintf(place, sizeof place, "beside the program as\n%sTobrakin (USA).sfc\n", base);
  snprintf(text, n,
           "%s\n\n"
           "%s%s"
           "or import it once with\n"
           "  ./run.sh --import path/to/your.sfc   (in the source checkout)\n"
           "  %stbq --import path/to/your.sfc\n"
           "%s",
           first, how, place, base,
           display && picker ? "It is checked and copied into the game folder."
                             : "and start the game again. It is checked and copied into the game folder.");
}

// The picker, once the player said OK: true with the picked file in `out`
// (n bytes); a picker that could not be started, or a path too long, is
// said in a box.
static bool pick_rom(char* out, int n) {
  PickResult r = pick_file(out, n);
  if (r == PICK_OK) return true;
  char why[600];
  if (r == PICK_NO_PICKER)
    snprintf(why, sizeof why,
             "The file picker (zenity) could not be started.\n"
             "Put the ROM beside the program as \"Tobrakin (USA).sfc\", or import it with\n"
             "  ./run.sh --import path/to/your.sfc   (in the source checkout)");
  else if (r == PICK_TOO_LONG)
    snprintf(why, sizeof why,
             "The path of the picked file is too long (at most %d characters).\n"
             "Move the ROM to a shorter path, or import it with\n"
             "  ./run.sh --import path/to/your.sfc   (in the source checkout)",
             n - 1);
  else return false;  // the player cancelled the picker
  show_box(SDL_MESSAGEBOX_WARNING, "Tobrakin", why);
  return false;
}

bool mp_ask_rom(char* out, int n, const ShellRomAsk* ask) {
  if (out && n > 0) out[0] = 0;
  char* base = SDL_GetBasePath();
  // A display that answers, where a window is promised.
  const char* noDisplay = no_display();
  bool display = !noDisplay, picker = display && have_picker();
  static char text[5 * host_pathSize + 1600];
  const ShellRomAsk none = {};
  rom_request_text(text, sizeof text, noDisplay, picker, base ? base : "", ask ? *ask : none);
  if (base) SDL_free(base);
  // The explanation is in the log however the question goes.
  if (!display) {
    printf("%s\n", text);
    return false;
  }
  if (!picker) {
    show_box(SDL_MESSAGEBOX_INFORMATION, "Tobrakin", text);
    return false;
  }
  printf("%s\n", text);
  return ask_ok_cancel(text) && out && n > 0 && pick_rom(out, n);
}

// The program's own file; false with the reason in `why`. A file that was
// removed or replaced (by a new build, say) while the program runs the
// system names "PATH (deleted)": the new copy is started from PATH.
static bool own_path(char* self, size_t n, char* why, int whySize) {
  ssize_t len = readlink("/proc/self/exe", self, n);
  if (len <= 0 || (size_t)len >= n) {
    snprintf(why, (size_t)whySize, "the system does not give the program's own path (%s)",
             len < 0 ? strerror(errno) : "it is too long");
    return false;
  }
  self[len] = 0;
  const char* deleted = " (deleted)";
  size_t d = strlen(deleted);
  if ((size_t)len > d && strcmp(self + len - d, deleted) == 0 && access(self, F_OK) != 0) self[len - d] = 0;
  return true;
}

// The new copy gets this copy's standard output as it is, and with it the
// log: the file and its lock, which stays held while either copy runs, so
// nothing is handed over and nothing is taken back.
bool mp_relaunch(const char* args, const char* rom, char* why, int whySize) {
  why[0] = 0;
  static char self[4096];
  if (!own_path(self, sizeof self, why, whySize)) return false;
  // However long the words: each is at most the text, and there are at most
  // half as many as characters, and one.
  size_t len = args ? strlen(args) : 0;
  size_t max = len / 2 + 2;
  char* buf = (char*)malloc(len + 2);
  char** words = (char**)malloc(sizeof(char*) * (max + 4));
  int rc = ENOMEM;
  if (buf && words) {
    int n = shellSplitArgs(args, buf, (int)len + 2, words + 1, (int)max);
    words[0] = self;
    if (rom) {
      words[++n] = (char*)"--rom";
      words[++n] = (char*)rom;
    }
    words[n + 1] = nullptr;
    pid_t pid;
    rc = posix_spawn(&pid, self, nullptr, nullptr, words, environ);
  }
  free(buf);
  free(words);
  if (rc != 0) snprintf(why, (size_t)whySize, "%s cannot be started (%s)", self, strerror(rc));
  return rc == 0;
}

// Standard output goes nowhere when it is closed or is the null device.
static bool stdout_goes_nowhere() {
  struct stat st, nul;
  if (fstat(1, &st) != 0) return true;
  if (stat("/dev/null", &nul) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == nul.st_rdev) return true;
  return false;
}

void mp_console() {
  // A program started from a terminal already writes to it.
}

static int logLock = -1;

// Why the log file at `path` could not be opened (`e`, the errno).
static void logOpenRefusal(const char* path, int e, char* why, int whySize) {
  struct stat st;
  bool readOnly = e == EACCES && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
  if (e == ELOOP || e == ENXIO || e == EISDIR) snprintf(why, (size_t)whySize, "is not a plain file");
  else if (readOnly) snprintf(why, (size_t)whySize, "is read-only");
  else snprintf(why, (size_t)whySize, "cannot be written (%s)", strerror(e));
}

// Why the opened log file `fd` is not taken, or null when it is. A file
// that another name reaches too (a hard link) would be emptied for all of
// its names; a read-only one is the player's.
static const char* logFileRefusal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "is not a plain file";
  if (st.st_nlink > 1) return "is another name of a file that has more (a hard link)";
  if ((st.st_mode & 0222) == 0) return "is read-only";
  if (fcntl(fd, F_SETFL, 0) != 0) return "cannot be written";
  return nullptr;
}

// The log file `fd` locked, emptied and made the standard output; false
// with `why` (empty when another copy holds the lock) when it is not.
static bool logFileTaken(int fd, char* why, int whySize) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) snprintf(why, (size_t)whySize, "cannot be locked (%s)", strerror(errno));
    return false;
  }
  if (ftruncate(fd, 0) != 0 || dup2(fd, 1) < 0) {
    snprintf(why, (size_t)whySize, "cannot be written (%s)", strerror(errno));
    return false;
  }
  return true;
}

bool mp_logfile(const char* path, char* why, int whySize) {
  why[0] = 0;
  if (!stdout_goes_nowhere()) return true;
  // The log is locked while this copy runs: a second copy started from the
  // same folder sees the lock and writes a log of its own.
  // Only a plain file of that name becomes the log: a link is not followed
  // (the file it points to is not emptied) and a pipe is not waited on; such
  // a name is left alone and the next name is tried.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    logOpenRefusal(path, errno, why, whySize);
    return false;
  }
  const char* refused = logFileRefusal(fd);
  if (refused) snprintf(why, (size_t)whySize, "%s", refused);
  if (refused || !logFileTaken(fd, why, whySize)) {
    close(fd);
    return false;
  }
  // The descriptor stays open, and the lock with it, until the program ends.
  logLock = fd;
  setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

void mp_post_testcmd(ShellWindow hwnd, int player, int choice) {
  int w = 0, h = 0;
  if (hwnd) SDL_GetWindowSize((SDL_Window*)hwnd, &w, &h);
  printf("window: menu bar %s, client area %ldx%ld\n", "not available on this system", (long)w, (long)h);
  Uint32 t = command_event();
  if (t == (Uint32)-1) return;
  SDL_Event ev;
  SDL_zero(ev);
  ev.type = t;
  ev.user.code = SHELL_ID_TESTCMD;
  SDL_PushEvent(&ev);
  if (player >= 0) {
    SDL_zero(ev);
    ev.type = t;
    ev.user.code = SHELL_ID_CONTROLLER + 32 * player + choice;
    SDL_PushEvent(&ev);
  }
}

int mp_selftest(int port, int delay) {
  printf("dialogs: the Host and Join dialogs are not available on this system (port %d, delay %d)\n", port, delay);
  return 1;
}

void shellWhileHeld(void (*fn)(void*, int), void* ctx) {
  heldFn = fn;
  heldCtx = ctx;
}

// The X display the window is on, through the X library SDL has loaded (the
// program itself does not link it). Its default handlers end the process
// when the connection breaks or a request fails: with no write of the
// battery save at the end. These end the game as a quit signal does.
namespace {

// The start of Xlib's XErrorEvent, as its ABI has it.
struct XErrorHead {
  int type;
  void* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};
typedef int (*XIOHandler)(void* display);
typedef int (*XErrHandler)(void* display, XErrorHead* e);

int (*displayLost)(void* ctx, const char* why) = nullptr;
void* displayLostCtx = nullptr;
char displayGone[200] = "";
const char* (*displayName)(void* display) = nullptr;

int on_io_error(void* display) {
  static char why[300];
  const char* name = displayName ? displayName(display) : nullptr;
  snprintf(why, sizeof why, "the connection to the X display %s broke (the X server ended, or the window was killed)",
           name ? name : "");
  int rc = displayLost ? displayLost(displayLostCtx, why) : 1;
  fflush(stdout);
  _exit(rc);
}

// Whether `id` is the X window of one of SDL's windows (the game window):
// SDL's own lists, no request to the X server (none may be made here).
bool gameWindow(unsigned long id) {
  for (Uint32 n = 1; n <= 64; n++) {
    SDL_Window* w = SDL_GetWindowFromID(n);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (w && SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.window == id)
      return true;
  }
  return false;
}

int on_x_error(void*, XErrorHead* e) {
  // BadWindow and BadDrawable of the game window: it is gone (destroyed
  // from outside). Those of other windows (the source of a drag that was
  // closed, a clipboard owner that went) and other failed requests are said
  // and passed over, as the game plays on.
  if ((e->error_code == 3 || e->error_code == 9) && gameWindow(e->resourceid)) {
    if (!displayGone[0])
      snprintf(displayGone, sizeof displayGone, "the game window was destroyed from outside (X error %u, request %u)",
               e->error_code, e->request_code);
  } else {
    static int said = 0;
    if (said++ < 5) printf("X error %u (request %u.%u) passed over\n", e->error_code, e->request_code, e->minor_code);
  }
  return 0;
}

}  // namespace

void shellWatchDisplay(int (*lost)(void* ctx, const char* why), void* ctx) {
  displayLost = lost;
  displayLostCtx = ctx;
  void* x = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!x) return;  // not on X (the dummy or Wayland driver)
  auto setIo = (XIOHandler(*)(XIOHandler))dlsym(x, "XSetIOErrorHandler");
  auto setErr = (XErrHandler(*)(XErrHandler))dlsym(x, "XSetErrorHandler");
  displayName = (const char* (*)(void*))dlsym(x, "XDisplayString");
  if (setIo) setIo(on_io_error);
  if (setErr) setErr(on_x_error);
  dlclose(x);  // SDL keeps it loaded
}

const char* shellDisplayGone() { return displayGone[0] ? displayGone : nullptr; }
