// Keyboard and game controllers: eight controller slots that follow hot-plug
// events, the two players' device choices, and each player's 12-bit SNES
// button mask.
#pragma once

#include <cstddef>
#include <cstdint>

#include <SDL.h>

struct Snes;

// SNES button bits of a button mask.
enum {
  BTN_B = 0,
  BTN_Y = 1,
  BTN_SELECT = 2,
  BTN_START = 3,
  BTN_UP = 4,
  BTN_DOWN = 5,
  BTN_LEFT = 6,
  BTN_RIGHT = 7,
  BTN_A = 8,
  BTN_X = 9,
  BTN_L = 10,
  BTN_R = 11,
};

enum InputKind { SRC_AUTO = 0, SRC_KEYBOARD = 1, SRC_PAD = 2 };

struct InputSource {
  InputKind kind;
  int pad;  // controller slot 0-7 when kind is SRC_PAD, else 0
};

constexpr int controls_maxPads = 8;
constexpr int controls_stickThreshold = 16000;

// The two players' choices (player 1 at index 0).
extern InputSource g_playerInput[2];

void controls_init();
void controls_event(const SDL_Event* ev);
bool controls_takeChanged();
int controls_padCount();
const char* controls_padName(int slot);
void controls_resolve(int player, bool* keyboard, int* pad);
void controls_choose(int player, InputKind kind, int pad);
void controls_toText(int player, char* out, size_t n);
bool controls_fromText(int player, const char* text);  // false: no choice, nothing changed
uint16_t controls_player(int player);
uint16_t controls_everything();

// Sets one player's (1 or 2) 12 SNES buttons on the machine from a button
// mask.
void applyButtons(Snes* snes, int player, uint16_t mask);

// The pure mapping steps, used by the readers above (and by the tests):
// the mask of a keyboard state array, of a controller's buttons and left
// stick, and the cancelling of opposite directions.
uint16_t controls_keyMask(const uint8_t* keys, int numKeys);
uint16_t controls_padMask(const bool buttons[SDL_CONTROLLER_BUTTON_MAX], int stickX, int stickY);
uint16_t controls_cancelOpposites(uint16_t mask);
