// The desktop shell around the game window: the menu bar and its commands,
// the Host and Join dialogs and their self-test, message boxes, the ROM
// request, relaunching, and where standard output goes (the log file). On Windows these use the native shell; elsewhere they
// do what SDL and the system offer (no menu bar and no dialogs; menu commands
// can still be posted to the play loop as SDL user events).
#pragma once

#include <SDL.h>

#include <cstddef>

enum { MP_NONE = 0, MP_HOST = 1, MP_JOIN = 2, MP_LEAVE = 3, MP_CONTROLLER = 4, MP_TESTCMD = 5 };

// Menu command identifiers.
enum {
  SHELL_ID_HOST = 2001,
  SHELL_ID_JOIN = 2002,
  SHELL_ID_LEAVE = 2003,
  SHELL_ID_TESTCMD = 2999,
  SHELL_ID_CONTROLLER = 2100,  // + 32 x player + choice
};

struct mp_choice {
  int mode;
  int port;
  int delay;
  char addr[64];
};

// A native window handle (the window the menu bar belongs to), or null.
typedef void* ShellWindow;

ShellWindow mp_attach(SDL_Window* window, bool online);
// The frame the system puts around the game window's client area (borders,
// title bar and, on Windows, the menu bar mp_attach adds), in pixels; zero
// where the system does not tell.
struct ShellFrame {
  int left, top, right, bottom;
};
ShellFrame shellWindowFrame(SDL_Window* window);
void mp_show_menu(ShellWindow hwnd, bool show);
void mp_refresh_controllers(ShellWindow hwnd);
int mp_event_command(const SDL_Event* ev, int* player, int* choice);
// Decodes a menu command identifier as mp_event_command does.
int shellDecodeCommand(int id, int* player, int* choice);
bool mp_dialog(ShellWindow owner, bool join, int port, int delay, const char* lasthost, mp_choice* out);
// Message boxes with the warning icon, the same on every system:
// - mp_message, the box of online play (a host or join that failed), under
//   the caption "Tobrakin - online co-op": the link's own line has put its
//   reason in the log already, so its text is not logged again;
// - shellNotice, every other box (a wrong file picked, a ROM that could not
//   be copied, a battery save that could not be written, a relaunch that
//   failed), under the ROM request's caption "Tobrakin": its text goes to
//   standard output (the log) as well, and stays there where no box can be
//   shown.
void mp_message(ShellWindow owner, const char* text);
void shellNotice(ShellWindow owner, const char* text);
// A box that asks whether to try again: Retry (true) or Quit (false), as
// the system's boxes offer them, under the caption "Tobrakin"; its text goes
// to standard output (the log) as well. Where no box can be shown (no
// display, or a quit signal came) it is not asked: false.
bool shellAskRetry(ShellWindow owner, const char* text);
// Whether the game window can be seen: false, with why and what to do in
// `why`, where SDL finds no display (none set, as over SSH, or one that
// does not answer) and falls back to a driver that shows nothing, which the
// game would run on unseen. A driver named in SDL_VIDEODRIVER is the
// player's choice, shown or not. Always true on Windows.
bool shellGameSeen(char* why, size_t n);
// The display the game window is on: `lost` is called when the connection
// to it breaks (an X server that ends, a window killed from outside), from
// inside the system's call that found it; it ends the game as a quit signal
// does and returns the exit code, and the program then ends with it, as the
// system leaves nothing else to do. shellDisplayGone says why (null while
// the display is there) when the system reported the window gone without
// breaking the connection: the play loop ends then. Nothing on Windows.
void shellWatchDisplay(int (*lost)(void* ctx, const char* why), void* ctx);
const char* shellDisplayGone();
// What the ROM request says before it asks (each null when there is none):
// the file given with --rom that was refused, and why; the accepted image
// beside the program that a start without --rom plays; a file beside the
// program (or in the folder above) that was refused, and why.
struct ShellRomAsk {
  const char* refused;
  const char* refusedWhy;
  const char* beside;
  const char* wrong;
  const char* wrongWhy;
};
// Asks the player for the ROM image; true with its name in `out`.
bool mp_ask_rom(char* out, int n, const ShellRomAsk* ask);

// What holds the thread in a loop of the system's own.
enum { SHELL_HELD_MENU = 1, SHELL_HELD_DIALOG = 2, SHELL_HELD_WINDOW = 3 };
// While a menu, a dialog or message box, or a window being moved or sized
// holds the thread in a loop of the system's own, `fn` is called about ten
// times a second with `ctx` and what holds it (SHELL_HELD_...); it may be
// called from the program's own event handling too, so it checks for itself
// whether its loop is held. A null `fn` stops the calls. On Windows these
// are the system's own loops; elsewhere the message boxes (mp_message,
// shellNotice, and the box mp_dialog shows there).
void shellWhileHeld(void (*fn)(void* ctx, int what), void* ctx);
#ifndef _WIN32
// SDL's message box, where the desktop has no zenity; tests may replace it.
extern void (*shellSdlBoxHook)(Uint32 flags, const char* caption, const char* text);
#endif

// Starts a new copy of the program with the words of `args` (split as
// shellSplitArgs does) and, when `rom` is not null, --rom and `rom` as one
// word more, however long. The new copy takes over this copy's log. False
// when no copy was started, with the reason in `why`: the log is this
// copy's then.
bool mp_relaunch(const char* args, const char* rom, char* why, int whySize);
void mp_console();
// Sends standard output to the log file `path` when it goes nowhere; false
// when another running copy of the program writes that log (`why` empty), or
// when the name is left alone, with the reason in `why` ("is not a plain
// file" for a link, a pipe or a folder; a file that another name reaches too
// (a hard link), a read-only file, one that cannot be opened): the caller
// then takes a log of its own.
bool mp_logfile(const char* path, char* why, int whySize);
void mp_post_testcmd(ShellWindow hwnd, int player, int choice);
int mp_selftest(int port, int delay);

// Splits a relaunch argument text into words: blanks separate, double
// quotation marks group. Returns the number of words (at most maxWords);
// the words point into `buf`, which receives a copy of the text.
int shellSplitArgs(const char* args, char* buf, int bufSize, char** words, int maxWords);

// Copies `text` into `out` (n bytes, always ended) with each word (a run
// between blanks and line ends) that is wider than `most` broken into lines
// that are not: after the last path separator that fits, else where the
// width runs out. `width` measures the first `len` bytes of `s`. A message
// box breaks its lines only between words and cuts a wider word at its edge.
void shellBreakLongWords(const char* text, int most, int (*width)(void* ctx, const char* s, int len), void* ctx,
                         char* out, size_t n);

// Quotes one argument for a Windows command line so that the C runtime of
// the started program reads it back unchanged (blanks, double quotes,
// trailing backslashes). Returns its length, or -1 when it does not fit in
// n bytes.
int shellQuoteArg(const char* arg, char* out, size_t n);
// The command line that starts `program` with the words of `args` (split as
// shellSplitArgs does), each quoted by shellQuoteArg. True when it fits in n
// bytes, else false with `out` empty: a command line is never cut short.
bool shellCommandLine(const char* program, const char* args, char* out, size_t n);
// The relaunch's command line: shellCommandLine's, and when `rom` is not
// null --rom and `rom` as one word more, in a buffer of its own (the caller
// frees it), however long; null when the program name holds a double quote
// or there is no memory.
char* shellRelaunchLine(const char* program, const char* args, const char* rom);
// A host address the Join dialog accepts: a host name or IPv4 address
// (letters, digits, dots and dashes), optionally followed by :port (1-65535).
bool shellValidAddress(const char* addr);
#ifdef _WIN32
// Prints a menu and its sub-menus (the window self-test uses it).
void dump_menu(void* menu, int depth);
#endif
