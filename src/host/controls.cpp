// Keyboard and game controllers, the players' device choices and the SNES
// button mapping.
#include "controls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes.h"

// Player 2's automatic choice depends on player 1's, so controls_resolve reads both entries
// whichever player is asked for. Write them through controls_choose: it is what keeps one device
// from belonging to both players.
InputSource g_playerInput[2] = {{SRC_AUTO, 0}, {SRC_AUTO, 0}};

// Slot numbers stay put while a controller is connected. An unplugged one leaves a null hole,
// which the next controller fills, so a player's choice follows the slot and not the device. Every
// reader must expect null here.
static SDL_GameController* pads[controls_maxPads];
// Set when a slot is filled or emptied, not when a player's choice changes; controls_takeChanged
// clears it.
static bool changed;

struct KeyBit {
  int scancode;
  // A bit number, not a mask: BTN_START is 3 and becomes 0x008 by the shift in controls_keyMask.
  int bit;
};

// Keyboard layout: the face buttons on Z X A S, shoulders on D and C.
static const KeyBit keyMap[12] = {
    {SDL_SCANCODE_Z, BTN_B},           {SDL_SCANCODE_X, BTN_A},          {SDL_SCANCODE_A, BTN_Y},
    {SDL_SCANCODE_S, BTN_X},           {SDL_SCANCODE_D, BTN_L},          {SDL_SCANCODE_C, BTN_R},
    {SDL_SCANCODE_RSHIFT, BTN_SELECT}, {SDL_SCANCODE_RETURN, BTN_START}, {SDL_SCANCODE_UP, BTN_UP},
    {SDL_SCANCODE_DOWN, BTN_DOWN},     {SDL_SCANCODE_LEFT, BTN_LEFT},    {SDL_SCANCODE_RIGHT, BTN_RIGHT},
};

// Controller layout by position: the bottom face button is the SNES B, the
// right one the SNES A, as on the console's own pad.
struct PadBit {
  // Index into the button array that controls_padMask gets, in SDL's own button order.
  int button;
  int bit;
};
static const PadBit padMap[12] = {
    {SDL_CONTROLLER_BUTTON_A, BTN_B},
    {SDL_CONTROLLER_BUTTON_B, BTN_A},
    {SDL_CONTROLLER_BUTTON_X, BTN_Y},
    {SDL_CONTROLLER_BUTTON_Y, BTN_X},
    {SDL_CONTROLLER_BUTTON_BACK, BTN_SELECT},
    {SDL_CONTROLLER_BUTTON_START, BTN_START},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, BTN_L},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, BTN_R},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, BTN_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, BTN_DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, BTN_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, BTN_RIGHT},
};

static void addPad(int deviceIndex) {
  if (!SDL_IsGameController(deviceIndex)) return;
  SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(deviceIndex);
  int freeSlot = -1;
  for (int s = 0; s < controls_maxPads; s++) {
    if (pads[s]) {
      // SDL also reports controllers that were there at the start, which controls_init may have
      // opened already; without this check one device would fill two slots. The loop runs through
      // all slots because the same device may sit behind a hole.
      if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pads[s])) == id) return;
    } else if (freeSlot < 0) {
      freeSlot = s;
    }
  }
  // With all slots taken, a further controller is left unopened.
  if (freeSlot < 0) return;
  SDL_GameController* gc = SDL_GameControllerOpen(deviceIndex);
  if (!gc) return;
  pads[freeSlot] = gc;
  changed = true;
  const char* name = SDL_GameControllerName(gc);
  printf("controller %d connected: %s\n", freeSlot + 1, name ? name : "controller");
}

static void removePad(SDL_JoystickID id) {
  for (int s = 0; s < controls_maxPads; s++) {
    if (pads[s] && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pads[s])) == id) {
      printf("controller %d disconnected\n", s + 1);
      SDL_GameControllerClose(pads[s]);
      pads[s] = nullptr;
      changed = true;
      return;
    }
  }
}

void controls_init() {
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++) addPad(i);
}

void controls_event(const SDL_Event* ev) {
  // SDL puts a device index in `which` for an added controller but an instance id for a removed
  // one, hence the different parameters of addPad and removePad.
  if (ev->type == SDL_CONTROLLERDEVICEADDED) addPad(ev->cdevice.which);
  else if (ev->type == SDL_CONTROLLERDEVICEREMOVED) removePad(ev->cdevice.which);
}

// Reading clears the flag, so one caller gets each change, and several changes between two calls
// count as one.
bool controls_takeChanged() {
  bool c = changed;
  changed = false;
  return c;
}

int controls_padCount() {
  int n = 0;
  for (int s = 0; s < controls_maxPads; s++) n += pads[s] != nullptr;
  return n;
}

const char* controls_padName(int slot) {
  if (slot < 0 || slot >= controls_maxPads || !pads[slot]) return nullptr;
  const char* name = SDL_GameControllerName(pads[slot]);
  return name ? name : "controller";
}

// The lowest occupied slot other than `skip`, or -1.
static int firstFreePad(int skip) {
  for (int s = 0; s < controls_maxPads; s++)
    if (s != skip && pads[s]) return s;
  return -1;
}

// Player 1 is settled first, because an automatic player 2 takes what is left. With pads in slots
// 0 and 2 and both players automatic, player 1 gets the keyboard and slot 0, player 2 gets slot 2.
// A chosen slot is returned even when it is empty; -1 means no pad.
void controls_resolve(int player, bool* keyboard, int* pad) {
  const InputSource& c1 = g_playerInput[0];
  const InputSource& c2 = g_playerInput[1];
  bool kb1;
  int pad1;
  if (c1.kind == SRC_KEYBOARD) {
    kb1 = true;
    pad1 = -1;
  } else if (c1.kind == SRC_PAD) {
    kb1 = false;
    pad1 = c1.pad;
  } else {
    // Automatic player 1 gives way to player 2's explicit choice, for the keyboard and for the pad
    // alike.
    kb1 = c2.kind != SRC_KEYBOARD;
    pad1 = firstFreePad(c2.kind == SRC_PAD ? c2.pad : -1);
  }
  bool kb;
  int p;
  if (player == 0) {
    kb = kb1;
    p = pad1;
  } else if (c2.kind == SRC_KEYBOARD) {
    kb = true;
    p = -1;
  } else if (c2.kind == SRC_PAD) {
    kb = false;
    p = c2.pad;
  } else {
    // Automatic never gives player 2 the keyboard, even when player 1 plays on a pad alone.
    kb = false;
    p = firstFreePad(pad1);
  }
  if (keyboard) *keyboard = kb;
  if (pad) *pad = p;
}

// Whether player `player` may be given the device `kind` (`pad`, for a pad).
static bool choiceValid(int player, InputKind kind, int pad) {
  if (player != 0 && player != 1) return false;
  if (kind == SRC_PAD) return pad >= 0 && pad < controls_maxPads;
  return kind == SRC_AUTO || kind == SRC_KEYBOARD;
}

// The latest choice wins: if the other player had explicitly chosen the same device, that player
// falls back to automatic. An invalid player, kind or slot changes nothing.
void controls_choose(int player, InputKind kind, int pad) {
  if (!choiceValid(player, kind, pad)) return;
  InputSource& me = g_playerInput[player];
  InputSource& other = g_playerInput[1 - player];
  me.kind = kind;
  me.pad = kind == SRC_PAD ? pad : 0;
  // One device never belongs to both players.
  bool clash = (kind == SRC_KEYBOARD && other.kind == SRC_KEYBOARD) ||
               (kind == SRC_PAD && other.kind == SRC_PAD && other.pad == pad);
  if (clash) {
    other.kind = SRC_AUTO;
    other.pad = 0;
  }
}

void controls_toText(int player, char* out, size_t n) {
  if (!out || n == 0) return;
  const InputSource& c = g_playerInput[player & 1];
  if (c.kind == SRC_KEYBOARD) snprintf(out, n, "keyboard");
  else if (c.kind == SRC_PAD) snprintf(out, n, "controller %d", c.pad + 1);
  else snprintf(out, n, "auto");
}

// Only the start of the text is compared, so whatever follows the word or number is ignored. Slots
// count from 1 in the text: "controller 3" chooses slot 2, while "controller 9" or a missing
// number returns false.
bool controls_fromText(int player, const char* text) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') text++;
  if (strncmp(text, "keyboard", 8) == 0) {
    controls_choose(player, SRC_KEYBOARD, 0);
  } else if (strncmp(text, "controller", 10) == 0) {
    const char* p = text + 10;
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || v < 1 || v > controls_maxPads) return false;
    controls_choose(player, SRC_PAD, (int)v - 1);
  } else if (strncmp(text, "auto", 4) == 0) {
    controls_choose(player, SRC_AUTO, 0);
  } else {
    return false;
  }
  return true;
}

uint16_t controls_keyMask(const uint8_t* keys, int numKeys) {
  uint16_t m = 0;
  // A scancode past the end of the array counts as not pressed.
  auto down = [&](int sc) { return sc < numKeys && keys[sc] != 0; };
  bool alt = down(SDL_SCANCODE_LALT) || down(SDL_SCANCODE_RALT);
  for (const KeyBit& k : keyMap) {
    if (!down(k.scancode)) continue;
    if (k.scancode == SDL_SCANCODE_RETURN && alt) continue;  // Alt+Return is fullscreen
    m |= (uint16_t)(1u << k.bit);
  }
  return m;
}

uint16_t controls_padMask(const bool buttons[SDL_CONTROLLER_BUTTON_MAX], int stickX, int stickY) {
  uint16_t m = 0;
  for (const PadBit& p : padMap)
    if (buttons[p.button]) m |= (uint16_t)(1u << p.bit);
  // The stick adds to the D-pad. The threshold itself is still rest: -16000 gives nothing, -16001
  // gives left. SDL's vertical axis grows downwards, so negative is up.
  if (stickX < -controls_stickThreshold) m |= 1u << BTN_LEFT;
  if (stickX > controls_stickThreshold) m |= 1u << BTN_RIGHT;
  if (stickY < -controls_stickThreshold) m |= 1u << BTN_UP;
  if (stickY > controls_stickThreshold) m |= 1u << BTN_DOWN;
  return m;
}

// Both directions of a pair are dropped, neither wins: 0x0c1 (left, right and B) becomes 0x001.
uint16_t controls_cancelOpposites(uint16_t m) {
  const uint16_t lr = (1u << BTN_LEFT) | (1u << BTN_RIGHT);
  const uint16_t ud = (1u << BTN_UP) | (1u << BTN_DOWN);
  if ((m & lr) == lr) m &= (uint16_t)~lr;
  if ((m & ud) == ud) m &= (uint16_t)~ud;
  return m;
}

// A player's buttons before opposite directions cancel.
static uint16_t rawPlayer(int player) {
  bool kb = false;
  int pad = -1;
  controls_resolve(player, &kb, &pad);
  uint16_t m = 0;
  if (kb) {
    int numKeys = 0;
    const uint8_t* keys = SDL_GetKeyboardState(&numKeys);
    if (keys) m |= controls_keyMask(keys, numKeys);
  }
  // A chosen controller may be unplugged; its player then reads as idle until the slot is filled
  // again.
  if (pad >= 0 && pad < controls_maxPads && pads[pad]) {
    bool buttons[SDL_CONTROLLER_BUTTON_MAX];
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++)
      buttons[b] = SDL_GameControllerGetButton(pads[pad], (SDL_GameControllerButton)b) != 0;
    int x = SDL_GameControllerGetAxis(pads[pad], SDL_CONTROLLER_AXIS_LEFTX);
    int y = SDL_GameControllerGetAxis(pads[pad], SDL_CONTROLLER_AXIS_LEFTY);
    m |= controls_padMask(buttons, x, y);
  }
  return m;
}

uint16_t controls_player(int player) { return controls_cancelOpposites(rawPlayer(player & 1 ? 1 : 0)); }

// The raw masks are joined before cancelling, so left on one device and right on the other cancel
// too.
uint16_t controls_everything() { return controls_cancelOpposites((uint16_t)(rawPlayer(0) | rawPlayer(1))); }

void applyButtons(Snes* snes, int player, uint16_t mask) {
  // Bit i goes out as button number i, so the BTN_ values must match the machine's numbering.
  // Released buttons are sent as well, which clears the previous frame's presses.
  for (int i = 0; i < 12; i++) snes_setButtonState(snes, player, i, (mask >> i) & 1);
}
