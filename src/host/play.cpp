// The play loop (the modes "play", "interp" and "bot"): the window with its
// picture, the sound, the controllers, the pacing of the frames, the online
// link, the menu commands and the battery save kept on the disk.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "audio.h"
#include "battery.h"
#include "bot.h"
#include "controls.h"
#include "frame_clock.h"
#include "host.h"
#include "join_wait.h"
#include "modes.h"
#include "netplay.h"
#include "options.h"
#include "platform.h"
#include "rom.h"
#include "settings.h"
#include "shell.h"
#include "snes.h"
#include "tool_files.h"
#include "window_fit.h"

// A line for the terminal the program was started from, when standard
// output goes elsewhere (the log): standard error is the terminal then.
static void sayOnTerminal(const char* line) {
#ifndef _WIN32
  if (!isatty(1) && isatty(2)) fprintf(stderr, "%s\n", line);
#else
  (void)line;
#endif
}

// What every title ends with while this session's progress is not saved,
// with why; the play loop sets which (from the battery watch), null while
// it is saved.
static const char* const notSavedNote = " - NOT SAVED: the battery save cannot be kept";
static const char* const hostsGameNote = " - NOT SAVED: the game is the host's";

// The window's title as the play loop set it last: the note it ends with,
// its whole text, and, for the online title, the version of the link's
// status it was made from (the play loop makes it again only when the
// status moved on).
struct WindowTitle {
  SDL_Window* window;
  const char* note;  // notSavedNote, hostsGameNote or null
  char shown[sizeof(Net::status) + 300];
  bool online;  // `shown` is the online title of the link's status at `version`
  uint32_t version;
};

// The play loop's link while a loop of the system (a menu, a dialog, a
// window being moved) holds the play loop: the link is served from the
// system's timer and the game stands still, the title saying why.
// The battery save is kept on the disk meanwhile too.
struct HeldLink {
  Net* link;
  Snes* snes;
  WindowTitle* title;  // shows the link's status, or null
  BatteryWatch* battery;  // the battery save kept on the disk, or null
  Uint32 pass;  // tick count when the play loop last went round
  bool paused;
};

// Sets the window title, with the note when the game is not being saved;
// a title the window shows already is left as it is.
static void setTitle(WindowTitle* t, const char* title) {
  char full[sizeof t->shown];
  snprintf(full, sizeof full, "%s%s", title, t->note ? t->note : "");
  t->online = false;
  if (strcmp(full, t->shown) == 0) return;
  snprintf(t->shown, sizeof t->shown, "%s", full);
  SDL_SetWindowTitle(t->window, full);
}

// The window title while online: the link's status, and a passing notice
// of the play loop's when there is one.
static void showLinkStatus(WindowTitle* t, const Net* link, const char* notice = nullptr) {
  char title[sizeof link->status + 128];
  if (notice && notice[0]) snprintf(title, sizeof title, "Tobrakin - native - %s - %s", link->status, notice);
  else snprintf(title, sizeof title, "Tobrakin - native - %s", link->status);
  setTitle(t, title);
}

static void serveHeldLink(void* ctx, int what) {
  HeldLink* h = (HeldLink*)ctx;
  if (SDL_GetTicks() - h->pass < 250) return;  // the play loop goes round: nothing holds it
  if (h->battery) batteryWatchLook(h->battery, h->snes, nowSeconds());
  if (h->link->state == NET_OFF) return;
  int why = what == SHELL_HELD_MENU ? NET_PAUSE_MENU : what == SHELL_HELD_WINDOW ? NET_PAUSE_WINDOW : NET_PAUSE_DIALOG;
  net_pause(h->link, h->snes, why);
  h->paused = true;
  if (h->title && h->link->state != NET_OFF) showLinkStatus(h->title, h->link);
}

// The play loop goes round again: a link served while it was held goes on.
static void heldLinkGoesOn(HeldLink* h) {
  h->pass = SDL_GetTicks();
  if (!h->paused) return;
  h->paused = false;
  net_resume(h->link);
  if (h->title && h->link->state != NET_OFF) showLinkStatus(h->title, h->link);
}

// Everything the play loop keeps while it runs.
struct Play {
  const HostOptions* o;
  bool interp, bot;
  SDL_Window* window;
  WindowTitle title;  // the window's
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  SDL_AudioDeviceID dev;
  int rate;
  Snes* snes;
  Net link;
  bool keepSave;  // this run keeps a battery save (not a hidden test)
  // The battery save kept on the disk; it also knows whether the machine
  // holds another PC's game (batteryWatchForeignGame), which is never saved.
  BatteryWatch battery;
  bool ended;  // the end's battery write is done
  ShellWindow hwnd;
  Resampler rs;
  double target;  // samples kept queued when the sound paces the game
  int16_t samples[8192];
  Uint64 freq, last;
  FrameClock clock;  // when the timer paces the game
  uint32_t frame, underruns, drops;
  char notice[96];  // a passing notice in the online title, shown until noticeUntil (tick count)
  Uint32 noticeUntil;
  bool running, fullscreen, relaunch, testPosted;
  char relaunchArgs[200];
  // A join that waits for its turn at the host (see playJoinWait): it calls
  // again at joinAt (tick count); its time counts from its first call; the
  // seconds last shown.
  bool joinWaits;
  JoinWait joinTime;
  Uint32 joinAt, joinShown;
  bool refusedLate;  // the link's end before the host took this guest was looked at (playRefusedLate)
  // The battery save on the disk: loaded, or there but refused (why).
  bool sramLoaded, sramRefused;
  char refusal[batteryTellSize];
  int minQueued;
  uint64_t sent, sent0;
  Uint64 t0;
  uint32_t vfs;
  CpuExecHook hook;
  HeldLink held;
  const char* displayGone;  // why the display was lost, or null
};

// SDL with the window, its renderer and the texture the picture goes in; the
// game runs without sound or picture where there is none. False when SDL
// does not start at all.
static bool playOpenVideo(Play* p, bool* audioUp) {
  const HostOptions* o = p->o;
  if (o->hiddenTest && o->virtualPads) onlyVirtualPads();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return false;
  }
  // Without any audio driver the game still runs, paced by the timer.
  *audioUp = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  if (!*audioUp) printf("audio: %s; playing without sound\n", SDL_GetError());

  // Made hidden, shown once it has its renderer and the size and place that
  // fit the display. The renderer comes first: making it may make the
  // system's window anew (on X11 for OpenGL), and the new one keeps neither
  // a size and place set before nor the frame the window manager told.
  Uint32 wflags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  p->window = SDL_CreateWindow(p->interp ? "TBQ1 (interpreter)" : "Tobrakin - native", SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, 1024, 896, wflags);
  p->title = {p->window, nullptr, "", false, 0};
  p->renderer = nullptr;
  p->texture = nullptr;
  if (p->window) {
    // The game takes no text. SDL's text input, on by default, would hand
    // what the input method composes (an empty string when the game window
    // loses the keyboard) to whatever has the keyboard next: on Windows the
    // Host dialog's address box, whose selected address it wiped out.
    SDL_StopTextInput();
    p->renderer = SDL_CreateRenderer(p->window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!p->renderer) p->renderer = SDL_CreateRenderer(p->window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (p->renderer) {
    SDL_RenderSetLogicalSize(p->renderer, 512, 448);
    p->texture = SDL_CreateTexture(p->renderer, SDL_PIXELFORMAT_RGBX8888, SDL_TEXTUREACCESS_STREAMING, 512, 480);
  }
  if (p->window) {
    windowPlace(p->window);
    if (!o->hiddenTest) windowShow(p->window);
  }
  if (!p->window || !p->renderer || !p->texture) printf("video: %s; running without picture\n", SDL_GetError());
  return true;
}

// Keeps the host address of a game joined as the last host in the settings.
static void keepJoinedHost(const char* join) {
  char hostOnly[256];
  if (copyBounded(hostOnly, sizeof hostOnly, join)) {
    char* colon = strrchr(hostOnly, ':');
    if (colon) *colon = 0;
    if (copyBounded(g_lastHost, sizeof g_lastHost, hostOnly)) cfgSave();
    else printf("host address too long to keep: %s\n", hostOnly);
  } else {
    printf("host address too long to keep: %s\n", join);
  }
}

static void showJoinWait(Play* p, Uint32 left);
static bool playWaitToCall(Play* p);
static void playJoinFailed(Play* p, char* fail, size_t failSize);
static void playOffline(Play* p, char* fail, size_t failSize);

// One call of the join the command line asks for. A host that tells this PC
// to wait (its turn, a partner playing, ...) is called again by itself at
// the told time: the play loop waits meanwhile (playJoinWait). Otherwise
// `fail` gets what the player is told when the join did not work (empty
// when it worked, or when the program is quitting).
static void playJoin(Play* p, char* fail, size_t failSize) {
  const HostOptions* o = p->o;
  p->joinWaits = false;
  net_close(&p->link);  // what is left of a link the host ended before its game began
  joinWaitCalled(&p->joinTime, SDL_GetTicks());
  if (p->window) {
    // Without the note, and set whatever the next title is.
    SDL_SetWindowTitle(p->window, "Tobrakin - native - connecting ...");
    p->title.shown[0] = 0;
    p->title.online = false;
  }
  if (net_join(&p->link, o->netJoin, p->snes, 10000)) {
    // The machine holds the host's game from here on: none of it is ever
    // written over this PC's own battery save.
    batteryWatchForeign(&p->battery);
    if (p->keepSave) printf("battery save: not kept while this PC plays the host's game\n");
    if (!o->hiddenTest) keepJoinedHost(o->netJoin);
    p->refusedLate = false;
    return;
  }
  if (p->window) setTitle(&p->title, p->interp ? "TBQ1 (interpreter)" : "Tobrakin - native");
  // A join that a quit signal stopped is no failure to tell: the program
  // ends, and says so.
  if (quitSignal()) return;
  if (playWaitToCall(p)) return;
  playJoinFailed(p, fail, failSize);
}

// What the player is told when the join did not work.
static void playJoinFailed(Play* p, char* fail, size_t failSize) {
  snprintf(fail, failSize, "Could not join the game at %s:\n%s.\nPlaying offline.", p->o->netJoin, p->link.status);
}

// A host told this PC to wait (net_join_again): it waits for the told time
// to call again, when that is within the join's 30 minutes (true then).
static bool playWaitToCall(Play* p) {
  Uint32 again = net_join_again(&p->link), whole = net_join_whole(&p->link), now = SDL_GetTicks();
  JoinWaitChoice choice = joinWaitChoice(&p->joinTime, now, again, whole);
  if (choice == JOIN_TURN_TOO_FAR) {
    char away[64] = "longer than it reckons";
    if (whole != UINT32_MAX) snprintf(away, sizeof away, "%u s", (unsigned)((whole + 999) / 1000));
    printf("online: gave up waiting for a turn at the host: by its reckoning this PC's turn is %s away, past the %u "
           "minutes it waits\n",
           away, (unsigned)(joinWaitMs / 60000));
    return false;
  }
  if (choice == JOIN_CALLS_AGAIN) {
    p->joinWaits = true;
    p->joinAt = now + again;
    p->joinShown = 0;
    net_join_waiting(&p->link, again);
    printf(
        "online: %s; it calls again by itself then (Esc or closing the window ends the program, "
        "Multiplayer > Leave plays offline)\n",
        p->link.status);
    showJoinWait(p, again);
    return true;
  }
  if (choice == JOIN_WAITED_ENOUGH)
    printf("online: gave up waiting for a turn at the host after %u s\n", (now - p->joinTime.since) / 1000);
  return false;
}

// A guest the host sent away after the game had come, before it took it
// as its partner: told to wait, it waits and calls again by itself, as
// after a refused join (the game stands still meanwhile); else it plays
// offline from this PC's own battery save, as a refused join does.
static void playRefusedLate(Play* p) {
  if (!p->o->netJoin || p->joinWaits || p->refusedLate || p->link.state != NET_LOST || p->link.inputs.taken) return;
  p->refusedLate = true;  // looked at once for each link
  if (playWaitToCall(p)) return;
  char fail[sizeof(Net::status) + 2 * 256];
  playJoinFailed(p, fail, sizeof fail);
  playOffline(p, fail, sizeof fail);
}

// The title, and every 10 s the log, while a join waits for its turn:
// where it stands, counting the seconds.
static void showJoinWait(Play* p, Uint32 left) {
  Uint32 secs = (left + 999) / 1000;
  if (secs == p->joinShown) return;
  p->joinShown = secs;
  net_join_waiting(&p->link, left);
  if (secs % 10 == 0 && left + 1000 < net_join_again(&p->link)) printf("online: %s\n", p->link.status);
  if (p->window && !p->interp) {
    char title[sizeof p->link.status + 64];
    snprintf(title, sizeof title, "Tobrakin - native - %s", p->link.status);
    setTitle(&p->title, title);
  }
}

// Hosts or joins the game the command line asks for; `fail` gets what the
// player is told when that did not work (empty when it did, or when the
// game is played offline anyway, or the program is quitting). The log has
// the reason then already, from the link's own line.
static void playConnect(Play* p, char* fail, size_t failSize) {
  const HostOptions* o = p->o;
  memset(&p->link, 0, sizeof p->link);
  fail[0] = 0;
  if (!o->netHost && !o->netJoin) return;
  if (!net_startup()) {
#ifdef _WIN32
    snprintf(fail, failSize, "Windows networking failed to start.\nPlaying offline.");
#else
    snprintf(fail, failSize, "Networking failed to start.\nPlaying offline.");
#endif
    printf("online: networking failed to start\n");
  } else if (o->netHost) {
    int port = o->netHost[0] ? atoi(o->netHost) : g_cfgPort;
    if (!net_host_listen(&p->link, port, o->netDelay))
      snprintf(fail, failSize, "Could not host: %s.\nPlaying offline.", p->link.status);
  } else {
    p->joinTime = JoinWait{};
    playJoin(p, fail, failSize);
  }
}

// The machine made from the ROM with this PC's own battery save, and the
// watch that keeps that save on the disk (not in a hidden test): at the
// start, and again for a join that ended before its game began
// (playOffline). A file that could not be loaded is left alone (the watch
// writes nothing then, and the player is told).
static void playOwnMachine(Play* p) {
  batteryWatchStop(&p->battery);
  if (p->snes) snes_free(p->snes);
  p->snes = newSnes();
  p->sramRefused = false;
  p->sramLoaded = loadSram(p->snes, &p->sramRefused, p->refusal, sizeof p->refusal);
  if (p->keepSave) batteryWatchStart(&p->battery, p->snes, p->sramLoaded, p->sramRefused ? p->refusal : nullptr);
}

// Everything up to the first pass of the loop: SDL, window and sound, the
// controllers, the machine with its battery save, the online link, the
// menu bar and the resampler. False when SDL does not start.
static bool playStart(Play* p) {
  const HostOptions* o = p->o;
  bool audioUp = false;
  if (!playOpenVideo(p, &audioUp)) return false;
  p->dev = audio_openDevice(audioUp, &p->rate);

  if (o->hiddenTest)
    for (int i = 0; i < o->virtualPads; i++)
      if (attachVirtualPad() < 0) printf("no virtual joystick: %s\n", SDL_GetError());

  SDL_version v;
  SDL_GetVersion(&v);
  printf("SDL %d.%d.%d, %d joystick device(s) at start\n", v.major, v.minor, v.patch, SDL_NumJoysticks());
  controls_init();
  // The first game played writes the settings file, for the player to find
  // and edit (a hidden test writes none).
  if (!o->hiddenTest) cfgMakeIfMissing();
  p->keepSave = !o->hiddenTest;
  p->snes = nullptr;
  playOwnMachine(p);

  char fail[sizeof(Net::status) + 2 * 256];  // the link's status with the address and the words around it
  playConnect(p, fail, sizeof fail);
  p->title.note = nullptr;
  p->ended = false;
  p->hwnd = p->window ? mp_attach(p->window, p->link.state != NET_OFF || p->joinWaits) : nullptr;
  if (p->hwnd) windowPlace(p->window);  // the menu bar took client height
  if (fail[0]) playOffline(p, fail, sizeof fail);

  rs_init(&p->rs, p->snes, p->rate);
  p->rs.console = o->consoleFilter;
  p->target = p->rate * 0.05;

  p->freq = SDL_GetPerformanceFrequency();
  p->last = SDL_GetPerformanceCounter();
  frameClockAfresh(&p->clock);
  p->frame = p->underruns = p->drops = 0;
  p->notice[0] = 0;
  p->running = true;
  p->fullscreen = p->relaunch = p->testPosted = false;
  p->relaunchArgs[0] = 0;
  p->minQueued = 1 << 30;
  p->sent = p->sent0 = 0;
  if (p->joinWaits) p->joinShown = 0;  // the title of the wait, shown again in the loop
  p->t0 = 0;
  p->vfs = 0;
  p->hook = p->interp ? hookTrace : hookRecomp;
  return true;
}

// The online title while the notice lasts (and the link's status alone
// after it).
static void playLinkTitle(Play* p) {
  if (p->interp || !p->window) return;
  WindowTitle* t = &p->title;
  if (p->notice[0] && (Sint32)(SDL_GetTicks() - p->noticeUntil) >= 0) {
    p->notice[0] = 0;
    t->online = false;
  }
  if (t->online && t->version == p->link.status_version) return;
  showLinkStatus(t, &p->link, p->notice);
  t->online = true;
  t->version = p->link.status_version;
}

// Says in the log and, for a few seconds, in the online title why a key did
// nothing.
static void playNotice(Play* p, const char* text) {
  printf("online: %s\n", text);
  snprintf(p->notice, sizeof p->notice, "%s", text);
  p->noticeUntil = SDL_GetTicks() + 4000;
  p->title.online = false;
  playLinkTitle(p);
}

// A key of the play loop: Esc ends it, Alt+Enter switches full screen, F1
// resets the machine (offline), F2 switches the console's DAC filter.
static void playKey(Play* p, const SDL_Event& ev) {
  SDL_Keycode k = ev.key.keysym.sym;
  if (k == SDLK_ESCAPE) {
    p->running = false;
  } else if (k == SDLK_RETURN && (ev.key.keysym.mod & KMOD_ALT)) {
    p->fullscreen = !p->fullscreen;
    if (p->fullscreen) {
      SDL_SetWindowFullscreen(p->window, SDL_WINDOW_FULLSCREEN_DESKTOP);
      mp_show_menu(p->hwnd, false);
    } else {
      mp_show_menu(p->hwnd, true);
      SDL_SetWindowFullscreen(p->window, 0);
    }
  } else if (k == SDLK_F1) {
    if (p->link.state != NET_PLAYING) snes_reset(p->snes, false);
    else playNotice(p, "F1 (reset) works offline only: both PCs must run the same game");
  } else if (k == SDLK_F2) {
    p->rs.console = !p->rs.console;
    printf("console DAC filter %s\n", p->rs.console ? "on" : "off");
  }
}

// Handles the waiting events; returns the menu command that the loop acts
// on (MP_NONE when there is none).
static int playEvents(Play* p) {
  int menuCmd = 0;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    int pl = 0, ch = 0;
    int cmd = mp_event_command(&ev, &pl, &ch);
    if (ev.type == SDL_QUIT) {
      p->running = false;
    } else if (ev.type == SDL_KEYDOWN) {
      playKey(p, ev);
    } else if (ev.type == SDL_KEYUP) {
    } else if (ev.type == SDL_SYSWMEVENT || cmd != MP_NONE) {
      if (cmd == MP_TESTCMD) {
        printf("window: menu command reached the game loop\n");
      } else if (cmd == MP_CONTROLLER) {
        controls_choose(pl, ch == 0 ? SRC_AUTO : ch == 1 ? SRC_KEYBOARD : SRC_PAD, ch - 2);
        mp_refresh_controllers(p->hwnd);
        if (!p->o->hiddenTest) cfgSave();
      } else if (cmd != MP_NONE) {
        menuCmd = cmd;
      }
    } else {
      controls_event(&ev);
    }
  }
  return menuCmd;
}

// Acts on a command of the Multiplayer menu; true when the loop ends for a
// new copy of the program (another game, or offline again).
static bool playMenuCommand(Play* p, int menuCmd) {
  if (menuCmd == MP_LEAVE) {
    p->relaunch = true;
    p->relaunchArgs[0] = 0;
    return true;
  }
  if (menuCmd != MP_HOST && menuCmd != MP_JOIN) return false;
  mp_choice c;
  memset(&c, 0, sizeof c);
  net_pause(&p->link, p->snes, NET_PAUSE_DIALOG);
  bool chosen = mp_dialog(p->hwnd, menuCmd == MP_JOIN, g_cfgPort, g_cfgDelay, g_lastHost, &c);
  heldLinkGoesOn(&p->held);
  net_resume(&p->link);
  if (chosen) {
    if (choiceArgs(&c, p->relaunchArgs, sizeof p->relaunchArgs)) {
      p->relaunch = true;
      return true;
    }
    p->relaunchArgs[0] = 0;
  }
  p->last = SDL_GetPerformanceCounter();
  frameClockAfresh(&p->clock);
  return false;
}

// The hidden test: a test command through the menu after 60 frames; true
// once its frames have run.
static bool playHiddenTest(Play* p) {
  const HostOptions* o = p->o;
  if (!o->hiddenTest) return false;
  if (!p->testPosted && p->hwnd && p->frame >= 60) {
    mp_post_testcmd(p->hwnd, o->virtualPads ? 1 : -1, 2);
    p->testPosted = true;
  }
  if (p->frame >= o->hiddenTest) {
    if (p->hwnd && o->virtualPads) mp_post_testcmd(p->hwnd, -1, 0);
    return true;
  }
  return false;
}

// The sound of the frame just run, into the device's queue (`queued`: the
// sample pairs that were in it before the frame), with the queue's figures
// every 600 frames.
static void playSound(Play* p, int queued) {
  Snes* snes = p->snes;
  if (!p->o->audioOld) {
    int n = rs_pull(&p->rs, snes, 1.0, p->samples, 4096);
    SDL_QueueAudio(p->dev, p->samples, (Uint32)n * 4);
    if (p->frame > 120 && queued < p->minQueued) p->minQueued = queued;
    p->sent += (uint64_t)n;
    if (p->frame > 120 && p->frame % 600 == 0) {
      Uint64 tn = SDL_GetPerformanceCounter();
      double secs = p->t0 ? (double)(tn - p->t0) / (double)p->freq : 0.0;
      printf("audio queue: lowest %d (%.1f ms), target %.0f | %.3f video fps, %.1f samples/s\n", p->minQueued,
             p->minQueued * 1000.0 / p->rate, p->target, secs > 0 ? (snes->frames - p->vfs) / secs : 0.0,
             secs > 0 ? (p->sent - p->sent0) / secs : 0.0);
      p->minQueued = 1 << 30;
      p->t0 = tn;
      p->sent0 = p->sent;
      p->vfs = snes->frames;
    }
  } else {
    snes_copySamples(snes, p->samples, 800);
    if (queued <= 4800) SDL_QueueAudio(p->dev, p->samples, 3200);
    else p->drops++;
  }
}

// The title of the native game offline: its recompiled share.
static void playNativeTitle(Play* p) {
  char title[200];
  snprintf(title, sizeof title, "Tobrakin - native (%.2f%% recompiled)", rc_recompiledShare());
  setTitle(&p->title, title);
}

// The frame's picture into the window's texture.
static void playPicture(Play* p) {
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(p->texture, nullptr, &pixels, &pitch) == 0) {
    snes_copyPixels(p->snes, (uint8_t*)pixels);
    SDL_UnlockTexture(p->texture);
  }
}

// Runs one frame with the buttons `p1` and `p2` and puts out its sound,
// picture and title.
static void playFrame(Play* p, uint16_t p1, uint16_t p2, int queued, bool audioPaced) {
  Snes* snes = p->snes;
  if (p->dev && p->frame > 120 && queued == 0) {
    p->underruns++;
    printf("audio underrun at frame %u (video frame %u)\n", p->frame, snes->frames);
  }
  applyButtons(snes, 1, p1);
  applyButtons(snes, 2, p2);
  uint32_t vf0 = snes->frames;
  runFrame(snes, p->hook);
  net_after_frame(&p->link, snes);
  if (p->keepSave) batteryWatchFrame(&p->battery, snes, nowSeconds());
  if (!audioPaced) frameClockRan(&p->clock, snes->frames - vf0);
  p->frame++;
  if (p->frame == 1) printf("game loop running\n");
  if (p->dev) playSound(p, queued);
  if (p->texture) playPicture(p);
  if (p->interp || !p->window) return;
  // Online the title follows the status as it changes (a guest's turns
  // to the playing one once the host's first input shows it took it).
  if (p->link.state != NET_OFF) playLinkTitle(p);
  else if (p->frame % 300 == 0) playNativeTitle(p);
}

// Whether a frame is due: paced by the sound queue (`queued` sample pairs)
// where there is sound, else by the timer, whose due time it takes.
static bool playFrameDue(Play* p, bool audioPaced, int queued) {
  if (audioPaced) return queued < p->target;
  return frameClockTake(&p->clock);
}

// The buttons of this PC's player: the bot's, or online every device's.
static uint16_t playLocalButtons(const Play* p) {
  if (p->bot) return botButtons(p->frame);
  return p->link.state == NET_PLAYING ? controls_everything() : controls_player(0);
}

// Runs the frames that are due (at most NET_PASS_FRAMES): paced by the sound queue
// where there is sound, else by the timer. Returns how many ran.
static int playDueFrames(Play* p, bool audioPaced) {
  const HostOptions* o = p->o;
  int ran = 0;
  while (ran < NET_PASS_FRAMES) {
    if (o->hiddenTest && p->frame >= o->hiddenTest) break;  // a hidden test runs exactly its frames
    int queued = p->dev ? (int)(SDL_GetQueuedAudioSize(p->dev) / 4) : 0;
    if (!playFrameDue(p, audioPaced, queued)) break;
    uint16_t local = playLocalButtons(p);
    uint16_t p1 = local, p2 = controls_player(1);
    if (p->link.is_host && p->link.state == NET_HOST_WAITING) net_host_poll(&p->link, p->snes);
    // The game stands still while its machine goes to a joining partner,
    // and waits for the partner's input in lockstep.
    if (net_holds_game(&p->link) || (p->link.state == NET_PLAYING && !net_next_frame(&p->link, local, &p1, &p2))) {
      if (!audioPaced) frameClockGiveBack(&p->clock);
      // The game stands still for the link: the title says why (the
      // status counts the seconds), and says it when the link ends.
      playLinkTitle(p);
      break;
    }
    ran++;
    playFrame(p, p1, p2, queued, audioPaced);
  }
  return ran;
}

// The window title as it stands now (the recompiled share offline, the
// link's status online), with the note while the game is not being saved.
static void playTitle(Play* p) {
  if (!p->window) return;
  p->title.online = false;
  if (p->interp) {
    setTitle(&p->title, "TBQ1 (interpreter)");
  } else if (p->link.state != NET_OFF) {
    playLinkTitle(p);
  } else {
    playNativeTitle(p);
  }
}

// What the battery save has for the player: a box at once, once a session
// for each cause (the save left alone, a write that failed), with the
// reason and what to do; and the title while the game is not being saved.
// The game goes on after the box; the time it was open is not made up.
static void playBatteryNews(Play* p) {
  if (!p->keepSave) return;
  const char* note = batteryWatchForeignGame(&p->battery) ? hostsGameNote
                     : batteryWatchSaving(&p->battery)   ? nullptr
                                                         : notSavedNote;
  if (note != p->title.note) {
    p->title.note = note;
    playTitle(p);
  }
  const char* news = batteryWatchNews(&p->battery);
  if (!news) return;
  net_pause(&p->link, p->snes, NET_PAUSE_DIALOG);
  shellNotice(p->hwnd, news);
  heldLinkGoesOn(&p->held);
  net_resume(&p->link);
  p->last = SDL_GetPerformanceCounter();
  frameClockAfresh(&p->clock);
}

// While a join waits for its turn at the host: the game stands still, the
// title counts the seconds, and at the told time the host is called again.
// A call that fails without a wait plays offline, as a first call would.
// True while it waits (no frame runs).
static bool playJoinWait(Play* p) {
  if (!p->joinWaits) return false;
  Uint32 now = SDL_GetTicks();
  if ((Sint32)(now - p->joinAt) < 0) {
    showJoinWait(p, p->joinAt - now);
    return true;
  }
  char fail[sizeof(Net::status) + 2 * 256];
  playJoin(p, fail, sizeof fail);
  if (p->joinWaits || quitSignal()) return true;
  p->last = SDL_GetPerformanceCounter();
  frameClockAfresh(&p->clock);
  if (p->link.state != NET_PLAYING) playOffline(p, fail, sizeof fail);
  else if (p->window && !p->interp) showLinkStatus(&p->title, &p->link);
  return false;
}

// What the machine made afresh from this PC's own files starts from.
static const char* ownSaveWords(const Play* p) {
  if (p->sramLoaded) return "from this PC's own battery save";
  if (p->sramRefused) return "without this PC's battery save, which could not be read (see above)";
  return "with no battery save (this PC has none yet)";
}

// Plays offline when hosting or a join did not work; a box tells the
// player why (`fail`), the log has it already. A join that ended after the
// host's game came (sent away before its game began, or refused when it
// called again) plays from this PC's own battery save: the machine that
// holds the host's game is made afresh from the ROM with that save, and
// the log and the box say so.
static void playOffline(Play* p, char* fail, size_t failSize) {
  net_close(&p->link);
  bool afresh = batteryWatchForeignGame(&p->battery);
  if (afresh) {
    playOwnMachine(p);
    p->held.snes = p->snes;
    bool console = p->rs.console;
    rs_init(&p->rs, p->snes, p->rate);
    p->rs.console = console;
    size_t len = strlen(fail);
    snprintf(fail + len, failSize - len, "\nThe game starts afresh, %s.", ownSaveWords(p));
    printf("online: playing offline %s: the game starts afresh, nothing of the host's game is kept\n", ownSaveWords(p));
  } else {
    printf("online: playing offline\n");
  }
  if (p->hwnd && !p->o->hiddenTest) mp_message(p->hwnd, fail);
  playTitle(p);
}

// The loop: events, menu commands, the frames that are due, the picture.
static void playLoop(Play* p) {
  const SDL_Rect src = {0, 16, 512, 448};
  while (p->running) {
    heldLinkGoesOn(&p->held);
    if (quitSignal()) {
      printf("quitting on %s\n", quitSignalName(quitSignal()));
      break;
    }
    if ((p->displayGone = shellDisplayGone()) != nullptr) {
      printf("quitting: %s\n", p->displayGone);
      break;
    }
    int menuCmd = playEvents(p);
    heldLinkGoesOn(&p->held);
    if (p->window) windowSettle(p->window);
    if (controls_takeChanged()) mp_refresh_controllers(p->hwnd);
    if (playMenuCommand(p, menuCmd)) break;
    if (playHiddenTest(p)) break;

    bool audioPaced = p->dev && !p->o->audioOld;
    Uint64 now = SDL_GetPerformanceCounter();
    frameClockPass(&p->clock, (double)(now - p->last) / (double)p->freq);
    playRefusedLate(p);
    int ran = playJoinWait(p) ? 0 : playDueFrames(p, audioPaced);
    // Whether frames ran or the game is held (a wait for the partner, a
    // state going out), a battery save that is due is written.
    if (p->keepSave) batteryWatchLook(&p->battery, p->snes, nowSeconds());
    playBatteryNews(p);
    if (ran == 0) SDL_Delay(1);
    p->last = now;
    if (p->renderer) {
      SDL_RenderClear(p->renderer);
      if (p->texture) SDL_RenderCopy(p->renderer, p->texture, &src, nullptr);
      SDL_RenderPresent(p->renderer);
    }
  }
}

// A frame of the game after the play loop has ended, for the battery save's
// last write: the link is closed, nothing is shown or heard, the pads stay
// as they were.
static void playRunOn(void* ctx) {
  Play* p = (Play*)ctx;
  runFrame(p->snes, p->hook);
}

// Asks the player whether to write the battery save again after the write
// at the end failed: not after a quit signal or with the display lost,
// where no box can wait.
static bool playAskRetry(void* ctx, const char* text) {
  Play* p = (Play*)ctx;
  if (quitSignal() || p->displayGone) return false;
  return shellAskRetry(p->hwnd, text);
}

// The battery save's last write, and the summary of the sound. Where it
// failed and no box asked the player (a quit signal, a display lost), the
// log says so already; a terminal besides the log is told too.
static bool playEndSave(Play* p, bool canAsk) {
  const HostOptions* o = p->o;
  Snes* snes = p->snes;
  p->ended = true;
  if (p->joinWaits) printf("online: stopped waiting for a turn at the host\n");
  if (p->link.state != NET_OFF)
    printf("online: %s, %u lockstep frames, %u desyncs, final RAM hash %08x\n", p->link.status, p->link.frame,
           p->link.desyncs, ramHash(snes));
  net_close(&p->link);
  if (p->dev) SDL_PauseAudioDevice(p->dev, 1);
  bool saved = !p->keepSave || batteryWatchFinish(&p->battery, snes, playRunOn, p, canAsk ? playAskRetry : nullptr, p);
  if (!saved && (!canAsk || quitSignal()))
    sayOnTerminal(
        "battery save: COULD NOT WRITE it at the end (the log says "
        "why): the game's progress of this session is not saved");
  printf("audio (%s): %u underruns, %u dropped blocks in %u frames\n", o->audioOld ? "old" : "new", p->underruns,
         p->drops, p->frame);
  return saved;
}

// The connection to the display broke: the game ends as at a quit signal,
// from inside the system's call that found it.
static int playDisplayLost(void* ctx, const char* why) {
  Play* p = (Play*)ctx;
  p->displayGone = why;
  printf("quitting: %s\n", why);
  if (!p->ended) {
    shellWhileHeld(nullptr, nullptr);
    playEndSave(p, false);
    if (!p->o->hiddenTest) writeCoverage("play", true);
  }
  return 1;
}

// The end of play: the summaries, the battery save's last write, and a new
// copy of the program when the menu asked for one. The exit code.
static int playFinish(Play* p) {
  const HostOptions* o = p->o;
  shellWhileHeld(nullptr, nullptr);
  bool saved = playEndSave(p, true);
  if (!o->hiddenTest) writeCoverage("play", true);
  // A window gone from the display is not closed again (the system would
  // end the program on the failed request).
  if (!p->displayGone) SDL_Quit();
  bool relaunched = !p->relaunch || playRelaunch(p->relaunchArgs, o->romArg);
  return saved && relaunched && !p->displayGone ? 0 : 1;
}

bool playRelaunch(const char* args, const char* rom) {
  // The reason names the program's file, whose path may be as long as the
  // system allows (32,767 characters on Windows, in UTF-8 up to three bytes
  // each).
  static char why[3 * 32768 + 1000];
  if (mp_relaunch(args, rom, why, (int)sizeof why)) return true;
  // What to do: start it again, with the options that do what the menu
  // asked (none: offline).
  const char* head = "The game could not be started again for the Multiplayer menu's choice:";
  size_t n = strlen(head) + strlen(why) + strlen(args) + (rom ? strlen(rom) : 0) + 200;
  char* text = (char*)malloc(n);
  if (!text) {
    printf("%s %s.\n", head, why);
    return false;
  }
  int len = snprintf(text, n, "%s %s.\n", head, why);
  if (!args[0] && !rom) snprintf(text + len, n - (size_t)len, "Start it again yourself: it plays offline.");
  else
    snprintf(text + len, n - (size_t)len, "Start it again yourself, with these options to do the same:\n  %s%s%s%s%s",
             args, args[0] && rom ? " " : "", rom ? "--rom \"" : "", rom ? rom : "", rom ? "\"" : "");
  shellNotice(nullptr, text);
  free(text);
  return false;
}

int modePlay(const HostOptions* o, bool interp, bool bot) {
  // Large, and kept where the system's loops reach it (the held link).
  static Play play;
  Play* p = &play;
  p->o = o;
  p->interp = interp;
  p->bot = bot;
  if (!playStart(p)) return 1;

  // While a menu, dialog or window move of the system holds this loop, the
  // link is kept served and the partner told why the game stands still.
  p->held = {&p->link,       p->snes, interp || !p->window ? nullptr : &p->title, p->keepSave ? &p->battery : nullptr,
             SDL_GetTicks(), false};
  shellWhileHeld(serveHeldLink, &p->held);
  p->displayGone = nullptr;
  shellWatchDisplay(playDisplayLost, p);

  playLoop(p);
  return playFinish(p);
}
