// The host program: start-up and command line, where the output goes, the
// settings, the ROM search, and the mode the command line asks for.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host.h"
#include "lan.h"
#include "modes.h"
#include "netplay.h"
#include "options.h"
#include "platform.h"
#include "rc_rt.h"
#include "rom.h"
#include "settings.h"
#include "shell.h"

// The play modes' log "tbq1.log". A second copy running from the same folder
// writes tbq1-2.log, and so on; so does a copy that finds under the first
// name something it may not empty (no plain file, a file with another name
// too, a read-only file), which it leaves alone and names in the log. When
// no name is left, standard error says so.
static void openLog() {
  const int names = 9;  // tbq1.log, tbq1-2.log ... tbq1-9.log
  static char passed[names][host_pathSize + 200];
  int npassed = 0;
  char log[host_pathSize];
  bool open = false;
  for (int k = 1; k <= names && !open; k++) {
    char name[32], why[160];
    if (k == 1) snprintf(name, sizeof name, "tbq1.log");
    else snprintf(name, sizeof name, "tbq1-%d.log", k);
    basePath(log, name);
    open = mp_logfile(log, why, (int)sizeof why);
    if (!open && why[0]) snprintf(passed[npassed++], sizeof passed[0], "%s %s", log, why);
  }
  if (!open) {
    fprintf(stderr,
            "no log: the names tbq1.log to tbq1-9.log are all taken by other running copies or cannot be used, "
            "so this run writes no log; free a name to have one\n");
    for (int i = 0; i < npassed; i++) fprintf(stderr, "  %s\n", passed[i]);
    return;
  }
  for (int i = 0; i < npassed; i++) optionError("%s: left alone, this run's log is %s\n", passed[i], log);
}

// The date and local time now, with the offset from UTC ("2026-01-31
// 18:04:05 +0100"); strftime's %z would give a zone name on Windows.
static void localTimeText(char* out, size_t n) {
  out[0] = 0;
  time_t now = time(nullptr);
  const tm* lp = localtime(&now);
  if (!lp) return;
  tm lt = *lp;
  const tm* gp = gmtime(&now);
  if (!gp) return;
  int days = lt.tm_year != gp->tm_year ? (lt.tm_year > gp->tm_year ? 1 : -1) : lt.tm_yday - gp->tm_yday;
  int minutes = days * 1440 + (lt.tm_hour - gp->tm_hour) * 60 + (lt.tm_min - gp->tm_min);
  size_t len = strftime(out, n, "%Y-%m-%d %H:%M:%S", &lt);
  snprintf(out + len, n - len, " %c%02d%02d", minutes < 0 ? '-' : '+', abs(minutes) / 60, abs(minutes) % 60);
}

// The log's first line: which program this is (its version, with the game's
// native code or without, and which image it takes) and when it started.
static void sayProgram() {
  char started[64];
  localTimeText(started, sizeof started);
  printf("program: Tobrakin version %s, started %s - ", TBQ_VERSION, started);
  char code[120];
  if (rc_insn_count > 0) snprintf(code, sizeof code, "with native code for %d instruction entries", rc_insn_count);
  else snprintf(code, sizeof code, "without native code (the whole game runs in the interpreter)");
  if (romPinned()) printf("%s, pinned to the ROM image with CRC-32 %08X\n", code, romPinnedCrc());
  else printf("%s, not pinned: it takes an image by its size and the game's bytes\n", code);
}

// The places a ROM is looked for beside the program: its folder, then the
// folder above.
static void romPlace(int k, char* out) {
#ifdef _WIN32
  const char* places[2] = {"Tobrakin (USA).sfc", "..\\Tobrakin (USA).sfc"};
#else
  const char* places[2] = {"Tobrakin (USA).sfc", "../Tobrakin (USA).sfc"};
#endif
  basePath(out, places[k]);
}

// The first file beside the program (or in the folder above) that was
// refused, and why, for the ROM request; empty when none was.
static char wrongBeside[host_pathSize], wrongWhy[200];

// In the play modes a refused file's reason is told by the ROM request
// that follows, once: the search only notes it.
static bool requestTells = false;

// Looks for the image beside the program and in the folder above; true when
// one there is accepted (its name in `out`). A place without a file is
// passed over quietly; `quiet` says nothing either when no place has one.
static bool findBeside(char* out, bool quiet) {
  static char tried[2][host_pathSize];
  bool any = false;
  for (int k = 0; k < 2; k++) {
    romPlace(k, tried[k]);
    if (fileKind(tried[k], nullptr, nullptr) == FILE_MISSING) continue;
    any = true;
    memcpy(out, tried[k], host_pathSize);
    if (loadRom(out, !requestTells)) return true;
    if (!wrongBeside[0]) {
      memcpy(wrongBeside, tried[k], host_pathSize);
      snprintf(wrongWhy, sizeof wrongWhy, "%s", romRefusal());
    }
  }
  if (!any && !quiet) printf("no ROM found: looked for %s and %s\n", tried[0], tried[1]);
  return false;
}

// Looks for the image where the command line says, else beside the program
// and in the folder above; true when one there is accepted.
static bool findRom(HostOptions* o) {
  if (o->romPath[0]) return loadRom(o->romPath, !requestTells);
  return findBeside(o->romPath, false);
}

// Asks the player for the image until one is accepted; false when they
// give up. After a refused --rom the question says so and why, and names
// the image beside the program that a start without --rom plays, if there is
// one; after a refused file beside the program it names that file and says
// why. A picked file that is refused is named in a box with the reason, and
// the question comes again.
static bool askForRom(HostOptions* o) {
  static char refused[host_pathSize], refusedWhy[200], beside[host_pathSize];
  ShellRomAsk ask = {};
  if (o->romArg) {
    // Why --rom's file was refused, before the look beside the program
    // says why another one is.
    snprintf(refused, sizeof refused, "%s", o->romPath);
    snprintf(refusedWhy, sizeof refusedWhy, "%s", romRefusal());
    ask.refused = refused;
    ask.refusedWhy = refusedWhy;
    if (findBeside(beside, true)) ask.beside = beside;
  }
  if (!ask.beside && wrongBeside[0]) {
    ask.wrong = wrongBeside;
    ask.wrongWhy = wrongWhy;
  }
  for (;;) {
    if (!mp_ask_rom(o->romPath, (int)sizeof o->romPath, &ask)) return false;
    // The box says why the picked file is refused (and the log with it).
    if (!loadRom(o->romPath, false)) {
      static char text[host_pathSize + 400];
      snprintf(text, sizeof text, "%s is not Tobrakin (USA), version 1.0: %s.\nPick another file.", o->romPath,
               romRefusal());
      shellNotice(nullptr, text);
      continue;
    }
    if (!copyRomIn(o->romPath)) {
      // The right file, but the game folder does not take the copy (a
      // folder the player may not write to, say): this run plays from the
      // picked file, and a new copy started from the menu does too.
      static char text[3 * host_pathSize + 1000];
      snprintf(text, sizeof text,
               "This is the right ROM, but it could not be copied into the game folder:\n%s.\n\n"
               "The game starts with it now and asks for it again next time.\n"
               "%s, and it is copied in when it is picked again.",
               lastWriteError(), lastWriteAdvice());
      shellNotice(nullptr, text);
      o->romArg = o->romPath;
    }
    return true;
  }
}

// --mp: the Host or Join dialog before the game starts, when the game is
// played and neither hosted nor joined already; its choice is played as if
// it had been given on the command line.
static void startDialog(HostOptions* o) {
  if (!o->mpStart || o->netHost || o->netJoin || strcmp(o->mode, "play") != 0) return;
  mp_choice c;
  memset(&c, 0, sizeof c);
  if (!mp_dialog(nullptr, o->mpStart == MP_JOIN, g_cfgPort, g_cfgDelay, g_lastHost, &c)) return;
  char args[200];
  static char choice[96];
  if (!choiceArgs(&c, args, sizeof args)) return;
  if (c.mode == MP_HOST) {
    snprintf(choice, sizeof choice, "%d", c.port);
    o->netHost = choice;
    o->netDelay = c.delay;
  } else if (copyBounded(choice, sizeof choice, args + 7)) {
    o->netJoin = choice;
  } else {
    printf("the host address is too long: %s\n", args + 7);
  }
}

// A quit signal that closed a box before the game started ends the program
// there: nothing has been played, so nothing is left to save.
static bool quitBeforePlay() {
  if (!quitSignal()) return false;
  printf("quitting on %s before the game started\n", quitSignalName(quitSignal()));
  return true;
}

// Runs the mode that needs the accepted image.
static int runMode(const HostOptions* o) {
  const char* mode = o->mode;
  uint32_t frames = (uint32_t)o->frames;
  if (strcmp(mode, "nettest") == 0) return modeNetTest(o->testRole, o->testWhere, frames, o->netDelay);
  if (strcmp(mode, "trace") == 0) return modeTrace(frames, o->shots);
  if (strcmp(mode, "verify") == 0) return modeVerify(frames);
  if (strcmp(mode, "bench") == 0) return modeBench(frames, o->shots);
  if (strcmp(mode, "sprites") == 0) return modeSprites(frames);
  if (strcmp(mode, "wav") == 0) return modeWav(frames, o->consoleFilter);
  if (strcmp(mode, "test-controls") == 0) return modeTestControls();
  return modePlay(o, strcmp(mode, "interp") == 0, strcmp(mode, "bot") == 0);
}

// The program's folder, where all its files are: false with the reason in
// `why` when it cannot be used (the files would go elsewhere).
static bool findBase(char* why, size_t n) {
  char* bp = SDL_GetBasePath();
  if (!bp) {
    snprintf(why, n,
             "Cannot tell the program's folder (%s), where its files are (settings, battery save, log).\n"
             "Start it from a folder whose path the system can give (a shorter one).",
             SDL_GetError()[0] ? SDL_GetError() : "the system does not say");
    return false;
  }
  bool ok = setBase(bp);
  if (!ok)
    snprintf(why, n,
             "The path of the program's folder has %zu characters, more than the %d that leave room for the names "
             "of its files (settings, battery save, log).\nMove the program to a folder with a shorter path.",
             strlen(bp), host_pathSize - 1 - host_nameMax);
  SDL_free(bp);
  return ok;
}

// No folder for the program's files: said (in a box too, in the play
// modes, which have no log without it), and nothing runs.
static int noBase(const HostOptions* o, const char* why) {
  if (playMode(o)) {
    shellNotice(nullptr, why);
    return 1;
  }
  mp_console();
  printf("%s\n", why);
  return 1;
}

// The quit signals are the program's own from here on: a message box open
// before the game starts (the ROM request, a dialog) closes on one too, a
// tool mode stops at its next frame, and SDL installs no handler of its own
// over them; a join that waits for its host stops too.
static void takeQuitSignals() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  watchQuitSignals();
  net_quitting = []() { return quitSignal() != 0; };
}

// Standard output to the log (the play modes) or the console, unbuffered so
// that every line reaches it at once; then the first lines: the program, and
// what the command line refused or passed over.
static void routeOutput(const HostOptions* o, bool play) {
  if (play) openLog();
  else mp_console();
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (o->help) return;
  if (play) sayProgram();
  fputs(optionErrors(), stdout);
}

// The settings, and how far online play and the host search reach.
static void takeSettings(HostOptions* o) {
  cfgLoad();
  if (o->netDelay < NET_MIN_DELAY || o->netDelay > NET_MAX_DELAY) o->netDelay = g_cfgDelay;
  if (o->loopback || o->hiddenTest || strcmp(o->mode, "nettest") == 0) net_loopback_only = true;
  lan_loopback_only = net_loopback_only;
}

// Runs a mode that needs no image: true with its exit code in `rc`.
static bool modeWithoutRom(const HostOptions* o, int* rc) {
  if (strcmp(o->mode, "find-hosts") == 0) *rc = modeFindHosts((uint32_t)o->frames);
  else if (strcmp(o->mode, "mp-selftest") == 0) *rc = mp_selftest(g_cfgPort, g_cfgDelay);
  else if (strcmp(o->mode, "import") == 0) *rc = importRom(o->importPath) ? 0 : 1;
  else return false;
  return true;
}

// Finds the image, or in the play modes asks the player for one; false when
// there is none to play (said).
static bool acceptRom(HostOptions* o, bool play) {
  requestTells = play && !o->hiddenTest;
  if (findRom(o)) return true;
  if (!requestTells) return false;
  if (askForRom(o)) return true;
  if (!quitBeforePlay())
    printf(
        "no ROM to play: the game ends here; start it again and give it your Tobrakin (USA) v1.0 ROM as the "
        "request above says\n");
  return false;
}

// The accepted image becomes the game's: said in the play modes, the
// identity of online play, the coverage map; false when there is no memory
// for the map (said).
static bool takeRom(const HostOptions* o, bool play) {
  if (play) printf("ROM: playing %s (CRC-32 %08X)\n", o->romPath, ~romLoadedCrc());
  net_rom_crc = romLoadedCrc();
  if (covAlloc()) return true;
  printf("out of memory for the coverage map\n");
  return false;
}

// A game nobody can see is no game: true, said, where the play modes have
// no display (a hidden test asks for no window).
static bool unseenGame(const HostOptions* o, bool play) {
  static char why[600];
  if (!play || o->hiddenTest || shellGameSeen(why, sizeof why)) return false;
  printf("%s; the game ends here.\n", why);
  return true;
}

// Whether this run takes the quit signals itself: a game, or a tool mode
// that says it was stopped.
static bool takesQuitSignals(const HostOptions* o, bool play) { return !o->help && (play || toolModeStops(o->mode)); }

int tbqMain(int argc, char** argv) {
  SDL_SetMainReady();
  // Pointers into it outlive this call's steps (the image a relaunch is given).
  static HostOptions options;
  HostOptions* o = &options;
  optionsDefaults(o);
  parseOptions(o, argc, argv);
  static char why[600];
  if (!o->help && !findBase(why, sizeof why)) return noBase(o, why);

  bool play = playMode(o) && !o->help;
  if (takesQuitSignals(o, play)) takeQuitSignals();
  routeOutput(o, play);
  if (o->help) {
    printUsage();
    return 0;
  }
  if (o->bad) return 1;

  takeSettings(o);
  int rc = 0;
  if (modeWithoutRom(o, &rc)) return rc;
  if (!acceptRom(o, play) || !takeRom(o, play)) return 1;
  if (unseenGame(o, play)) return 1;
  startDialog(o);
  // A tool mode says itself that it was stopped.
  if (play && quitBeforePlay()) return 0;
  return runMode(o);
}
