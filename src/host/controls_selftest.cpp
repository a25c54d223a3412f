// The controller self-test (--test-controls): virtual controllers plugged
// in, pressed, chosen and unplugged, with what each player and the game see;
// a quit signal stops it between its frames and steps.
// The play loop's hidden test attaches the same virtual controllers.
#include "modes.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "controls.h"
#include "rom.h"
#include "snes.h"

void onlyVirtualPads() {
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  SDL_SetHint("SDL_XINPUT_ENABLED", "0");
  SDL_SetHint("SDL_DIRECTINPUT_ENABLED", "0");
  SDL_SetHint("SDL_JOYSTICK_WGI", "0");
}

int attachVirtualPad() { return SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0); }

static void padPress(SDL_Joystick* joy, int button) {
  for (int b = 0; b < 21; b++) SDL_JoystickSetVirtualButton(joy, b, b == button ? 1 : 0);
  for (int a = 0; a < 6; a++) SDL_JoystickSetVirtualAxis(joy, a, 0);
}

// A check's line says OK or FAIL; the steps below count the FAILs.
static const char* verdict(bool ok) { return ok ? "OK" : "FAIL"; }

// Whether the two players' masks are the expected ones, with its line.
static bool expectPlayers(const char* label, uint16_t e1, uint16_t e2) {
  SDL_GameControllerUpdate();
  uint16_t p1 = controls_player(0), p2 = controls_player(1);
  bool ok = p1 == e1 && p2 == e2;
  printf("%-58s player1=%03x player2=%03x  %s\n", label, p1, p2, verdict(ok));
  return ok;
}

static void detachVirtual(SDL_JoystickID id) {
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) {
      SDL_JoystickDetachVirtual(i);
      return;
    }
}

static void pumpControls() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) controls_event(&ev);
}

static uint16_t mirror16(uint16_t mask) {
  uint16_t r = 0;
  for (int b = 0; b < 16; b++)
    if (mask & (1u << b)) r |= (uint16_t)(1u << (15 - b));
  return r;
}

// The hints, SDL's controllers and the first virtual controller; false (with
// the reason said) when SDL or the virtual joystick cannot start.
static bool startFirstPad(SDL_JoystickID* id1) {
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  onlyVirtualPads();
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
    printf("SDL init failed: %s\n", SDL_GetError());
    return false;
  }
  int d1 = attachVirtualPad();
  if (d1 < 0) {
    printf("no virtual joystick: %s\n", SDL_GetError());
    return false;
  }
  controls_init();
  *id1 = SDL_JoystickGetDeviceInstanceID(d1);
  return true;
}

// The frames the game runs before the button rows (time to turn its pad
// reading on); TBQ_TEST_CONTROLS_FRAMES sets more, for the end-to-end test
// of the stop at a quit signal in the middle of them.
static int framesBeforeTheRows() {
  const char* env = getenv("TBQ_TEST_CONTROLS_FRAMES");
  if (!env) return 400;
  char* end = nullptr;
  errno = 0;
  long n = strtol(env, &end, 10);
  if (end != env && *end == 0 && errno == 0 && n > 400 && n <= 100000000) return (int)n;
  printf(
      "TBQ_TEST_CONTROLS_FRAMES %.40s: passed over (a whole number from 401 to 100000000 is taken); the game "
      "runs 400 frames\n",
      env);
  return 400;
}

// The button rows: player 2 picks the only pad, and each press must reach
// player 2 and the game's port 2 (mirrored into the joypad register order).
// Sets `padsRead` when the game turned its automatic joypad read on.
static int checkButtonRows(SDL_Joystick* j1, bool* padsRead) {
  controls_choose(1, SRC_PAD, 0);
  Snes* snes = newSnes();
  for (int f = 0, frames = framesBeforeTheRows(); f < frames && !toolStopped(); f++) runFrame(snes, hookRecomp);
  // Whether the game reads its pads at all (an image that never turns the
  // automatic read on leaves every port at 0).
  *padsRead = snes->autoJoyRead;
  struct Row {
    const char* label;
    int button;
    int axis;
    int value;
    uint16_t mask;
  };
  static const Row rows[6] = {
      {"pad A (bottom) -> SNES B", 0, -1, 0, 0x001},       {"pad B (right) -> SNES A", 1, -1, 0, 0x100},
      {"pad X (left) -> SNES Y", 2, -1, 0, 0x002},         {"pad Start -> SNES Start", 6, -1, 0, 0x008},
      {"pad D-pad right -> SNES Right", 14, -1, 0, 0x080}, {"left stick left -> SNES Left", -1, 0, -32768, 0x040},
  };
  int fails = 0;
  for (const Row& r : rows) {
    if (toolStopped()) break;
    padPress(j1, r.button);
    if (r.button < 0) SDL_JoystickSetVirtualAxis(j1, r.axis, (Sint16)r.value);
    SDL_GameControllerUpdate();
    uint16_t p1 = controls_player(0), p2 = controls_player(1);
    applyButtons(snes, 1, p1);
    applyButtons(snes, 2, p2);
    runFrame(snes, hookRecomp);
    uint16_t port1 = snes->portAutoRead[0], port2 = snes->portAutoRead[1];
    bool ok = p2 == r.mask && p1 == 0 && port1 == 0 && port2 == mirror16(r.mask);
    printf("%-32s player2=%03x player1=%03x  game reads port2=%04x port1=%04x  %s\n", r.label, p2, p1, port2, port1,
           verdict(ok));
    fails += !ok;
    *padsRead = *padsRead || snes->autoJoyRead;
  }
  snes_free(snes);
  if (toolStopped()) return fails;
  if (!*padsRead)
    printf(
        "the game did not read the pads: it never turned its automatic joypad read on, so what it reads in "
        "its ports cannot be checked with this ROM image\n");
  return fails;
}

// The two players' choices with two pads: which pad each player gets, what
// online play takes, and unplugging pad 1.
static int checkTwoPads(SDL_Joystick* j1, SDL_JoystickID id1, SDL_Joystick* j2) {
  int fails = 0;
  controls_choose(0, SRC_AUTO, 0);
  controls_choose(1, SRC_AUTO, 0);
  padPress(j1, 0);
  padPress(j2, 1);
  fails += !expectPlayers("two same pads, both automatic: pad 1 -> P1, pad 2 -> P2", 0x001, 0x100);
  controls_choose(0, SRC_PAD, 1);
  fails += !expectPlayers("player 1 picks controller 2: P2 (automatic) gets pad 1", 0x100, 0x001);
  controls_choose(1, SRC_PAD, 1);
  fails += !expectPlayers("player 2 picks controller 2 too: P1 back on automatic", 0x001, 0x100);
  controls_choose(0, SRC_KEYBOARD, 0);
  fails += !expectPlayers("player 1 keyboard only: pad 1 unused", 0x000, 0x100);
  controls_choose(1, SRC_KEYBOARD, 0);
  fails += !expectPlayers("player 2 takes the keyboard: P1 automatic, pad 1", 0x001, 0x000);

  controls_choose(0, SRC_PAD, 0);
  controls_choose(1, SRC_PAD, 1);
  SDL_GameControllerUpdate();
  uint16_t ev = controls_everything();
  printf("%-58s everything=%03x          %s\n", "online: both chosen devices drive this PC's player", ev,
         verdict(ev == 0x101));
  fails += ev != 0x101;

  detachVirtual(id1);
  pumpControls();
  fails += !expectPlayers("pad 1 unplugged: P2 keeps controller 2, P1 has none", 0x000, 0x100);
  return fails;
}

// The chosen devices survive a round trip through the settings text.
static bool checkSettingsText() {
  controls_choose(0, SRC_PAD, 0);
  controls_choose(1, SRC_PAD, 1);
  char t1[32], t2[32];
  controls_toText(0, t1, sizeof t1);
  controls_toText(1, t2, sizeof t2);
  controls_choose(0, SRC_AUTO, 0);
  controls_choose(1, SRC_AUTO, 0);
  controls_fromText(0, t1);
  controls_fromText(1, t2);
  bool ok = g_playerInput[0].kind == SRC_PAD && g_playerInput[0].pad == 0 && g_playerInput[1].kind == SRC_PAD &&
            g_playerInput[1].pad == 1;
  printf("settings text \"%s\" / \"%s\" reads back the same: %s\n", t1, t2, verdict(ok));
  return ok;
}

// With every controller gone both players are idle.
static bool checkAllUnplugged() {
  pumpControls();
  SDL_GameControllerUpdate();
  bool ok = controls_padCount() == 0 && controls_player(0) == 0 && controls_player(1) == 0;
  printf("all controllers unplugged -> both players idle: %s\n", verdict(ok));
  return ok;
}

// A quit signal between the steps: the run ends without a verdict.
static int controlsStopped() {
  sayStopped("--test-controls", "before its checks were done: no verdict; nothing is written");
  SDL_Quit();
  return 1;
}

int modeTestControls() {
  SDL_JoystickID id1;
  if (!startFirstPad(&id1)) {
    SDL_Quit();
    return 1;
  }
  SDL_Joystick* j1 = SDL_JoystickFromInstanceID(id1);
  int fails = 0;
  controls_choose(0, SRC_AUTO, 0);
  controls_choose(1, SRC_AUTO, 0);
  padPress(j1, 0);
  fails += !expectPlayers("one pad, both automatic: pad -> player 1", 0x001, 0x000);

  bool padsRead = false;
  fails += checkButtonRows(j1, &padsRead);
  if (toolStopped()) return controlsStopped();

  int d2 = attachVirtualPad();
  SDL_JoystickID id2 = d2 >= 0 ? SDL_JoystickGetDeviceInstanceID(d2) : -1;
  pumpControls();
  SDL_Joystick* j2 = d2 >= 0 ? SDL_JoystickFromInstanceID(id2) : nullptr;
  const char* n1 = controls_padName(0);
  const char* n2 = controls_padName(1);
  printf("controllers: 1 = %s, 2 = %s\n", n1 ? n1 : "-", n2 ? n2 : "-");
  bool twoPads = controls_padCount() == 2 && j2;
  if (twoPads) {
    fails += checkTwoPads(j1, id1, j2);
  } else {
    // Count it and go on: only the steps that need the second pad are left out.
    printf("second controller: %d controller(s) seen, 2 expected  FAIL (two-controller steps skipped)\n",
           controls_padCount());
    fails++;
  }

  fails += !checkSettingsText();
  if (!twoPads) detachVirtual(id1);
  if (d2 >= 0) detachVirtual(id2);
  fails += !checkAllUnplugged();
  if (fails == 0) printf("controls test passed\n");
  else if (!padsRead) printf("controls test FAILED (%d): the game did not read the pads\n", fails);
  else printf("controls test FAILED (%d)\n", fails);
  SDL_Quit();
  return fails == 0 ? 0 : 1;
}
