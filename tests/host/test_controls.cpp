// Controls: the keyboard and controller button maps, opposite directions,
// the players' device choices and their settings text, with SDL's virtual
// controllers standing in for real ones.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <vector>

#include "controls.h"

namespace {

void resetChoices() {
  g_playerInput[0] = {SRC_AUTO, 0};
  g_playerInput[1] = {SRC_AUTO, 0};
}

// Virtual controllers opened by the controls, as the play loop would see them.
struct Pads : testing::Test {
  std::vector<SDL_JoystickID> ids;
  static void SetUpTestSuite() {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    resetChoices();
    pump();
    ASSERT_EQ(controls_padCount(), 0);
  }
  void TearDown() override {
    while (!ids.empty()) unplug(0);
    resetChoices();
  }
  void pump() {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) controls_event(&ev);
    controls_takeChanged();
  }
  int plug() {
    int dev = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0);
    EXPECT_GE(dev, 0) << SDL_GetError();
    ids.push_back(SDL_JoystickGetDeviceInstanceID(dev));
    pump();
    return (int)ids.size() - 1;
  }
  void unplug(int k) {
    SDL_JoystickID id = ids[k];
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    ids.erase(ids.begin() + k);
    pump();
  }
  void press(int k, int button) {
    SDL_Joystick* j = SDL_JoystickFromInstanceID(ids[k]);
    for (int b = 0; b < 21; b++) SDL_JoystickSetVirtualButton(j, b, b == button);
    SDL_GameControllerUpdate();
  }
  void stick(int k, int axis, int value) {
    SDL_JoystickSetVirtualAxis(SDL_JoystickFromInstanceID(ids[k]), axis, (Sint16)value);
    SDL_GameControllerUpdate();
  }
  static void resolve(int player, bool& kb, int& pad) { controls_resolve(player, &kb, &pad); }
};

}  // namespace

TEST(ControlsMap, KeyboardKeysGiveTheirButtons) {
  struct Case {
    int scancode;
    uint16_t mask;
  };
  const Case cases[] = {
      {SDL_SCANCODE_Z, 1u << BTN_B},
      {SDL_SCANCODE_X, 1u << BTN_A},
      {SDL_SCANCODE_A, 1u << BTN_Y},
      {SDL_SCANCODE_S, 1u << BTN_X},
      {SDL_SCANCODE_D, 1u << BTN_L},
      {SDL_SCANCODE_C, 1u << BTN_R},
      {SDL_SCANCODE_RSHIFT, 1u << BTN_SELECT},
      {SDL_SCANCODE_RETURN, 1u << BTN_START},
      {SDL_SCANCODE_UP, 1u << BTN_UP},
      {SDL_SCANCODE_DOWN, 1u << BTN_DOWN},
      {SDL_SCANCODE_LEFT, 1u << BTN_LEFT},
      {SDL_SCANCODE_RIGHT, 1u << BTN_RIGHT},
      {SDL_SCANCODE_LSHIFT, 0},
      {SDL_SCANCODE_Q, 0},
  };
  for (const Case& c : cases) {
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    keys[c.scancode] = 1;
    EXPECT_EQ(controls_keyMask(keys, SDL_NUM_SCANCODES), c.mask) << c.scancode;
  }
  // Return with either Alt key held is the fullscreen toggle, not Start.
  for (int alt : {SDL_SCANCODE_LALT, SDL_SCANCODE_RALT}) {
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    keys[SDL_SCANCODE_RETURN] = 1;
    keys[SDL_SCANCODE_Z] = 1;
    keys[alt] = 1;
    EXPECT_EQ(controls_keyMask(keys, SDL_NUM_SCANCODES), 1u << BTN_B);
  }
  // A short keyboard state array is never read past its end.
  uint8_t few[10] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(controls_keyMask(few, 10), 1u << BTN_Y);
}

TEST(ControlsMap, ControllerButtonsCrossOverByPosition) {
  struct Case {
    int button;
    uint16_t mask;
  };
  const Case cases[] = {
      {SDL_CONTROLLER_BUTTON_A, 1u << BTN_B},
      {SDL_CONTROLLER_BUTTON_B, 1u << BTN_A},
      {SDL_CONTROLLER_BUTTON_X, 1u << BTN_Y},
      {SDL_CONTROLLER_BUTTON_Y, 1u << BTN_X},
      {SDL_CONTROLLER_BUTTON_BACK, 1u << BTN_SELECT},
      {SDL_CONTROLLER_BUTTON_START, 1u << BTN_START},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1u << BTN_L},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 1u << BTN_R},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, 1u << BTN_UP},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1u << BTN_DOWN},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1u << BTN_LEFT},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 1u << BTN_RIGHT},
      {SDL_CONTROLLER_BUTTON_GUIDE, 0},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0},
  };
  for (const Case& c : cases) {
    bool b[SDL_CONTROLLER_BUTTON_MAX] = {};
    b[c.button] = true;
    EXPECT_EQ(controls_padMask(b, 0, 0), c.mask) << c.button;
  }
}

TEST(ControlsMap, StickThresholdIsExclusive) {
  bool none[SDL_CONTROLLER_BUTTON_MAX] = {};
  struct Case {
    int x, y;
    uint16_t mask;
  };
  const Case cases[] = {
      {16000, 0, 0},
      {-16000, 0, 0},
      {0, 16000, 0},
      {0, -16000, 0},
      {16001, 0, 1u << BTN_RIGHT},
      {-16001, 0, 1u << BTN_LEFT},
      {0, 16001, 1u << BTN_DOWN},
      {0, -16001, 1u << BTN_UP},
      {-32768, -32768, (1u << BTN_LEFT) | (1u << BTN_UP)},
      {32767, 32767, (1u << BTN_RIGHT) | (1u << BTN_DOWN)},
  };
  for (const Case& c : cases) EXPECT_EQ(controls_padMask(none, c.x, c.y), c.mask) << c.x << "," << c.y;
}

TEST(ControlsMap, OppositeDirectionsCancel) {
  const uint16_t L = 1u << BTN_LEFT, R = 1u << BTN_RIGHT, U = 1u << BTN_UP, D = 1u << BTN_DOWN;
  const uint16_t B = 1u << BTN_B;
  struct Case {
    uint16_t in, out;
  };
  const Case cases[] = {
      {(uint16_t)(L | R), 0},
      {(uint16_t)(U | D), 0},
      {(uint16_t)(L | R | U), U},
      {(uint16_t)(L | R | U | D | B), B},
      {(uint16_t)(L | U), (uint16_t)(L | U)},
      {B, B},
  };
  for (const Case& c : cases) EXPECT_EQ(controls_cancelOpposites(c.in), c.out) << c.in;
  // Left on the D-pad with the stick pushed right gives neither.
  bool b[SDL_CONTROLLER_BUTTON_MAX] = {};
  b[SDL_CONTROLLER_BUTTON_DPAD_LEFT] = true;
  EXPECT_EQ(controls_cancelOpposites(controls_padMask(b, 30000, 0)), 0);
}

TEST(ControlsChoice, ADeviceNeverBelongsToBothPlayers) {
  struct Step {
    int player;
    InputKind kind;
    int pad;
    InputSource p1, p2;  // choices after the step
  };
  const Step steps[] = {
      {0, SRC_PAD, 1, {SRC_PAD, 1}, {SRC_AUTO, 0}},
      {1, SRC_PAD, 1, {SRC_AUTO, 0}, {SRC_PAD, 1}},  // takes slot 1 from player 1
      {0, SRC_KEYBOARD, 0, {SRC_KEYBOARD, 0}, {SRC_PAD, 1}},
      {1, SRC_KEYBOARD, 0, {SRC_AUTO, 0}, {SRC_KEYBOARD, 0}},  // takes the keyboard
      {0, SRC_PAD, 8, {SRC_AUTO, 0}, {SRC_KEYBOARD, 0}},  // slot out of range: ignored
      {0, SRC_PAD, -1, {SRC_AUTO, 0}, {SRC_KEYBOARD, 0}},
      {2, SRC_PAD, 0, {SRC_AUTO, 0}, {SRC_KEYBOARD, 0}},  // no third player
      {0, SRC_PAD, 7, {SRC_PAD, 7}, {SRC_KEYBOARD, 0}},
      {1, SRC_AUTO, 5, {SRC_PAD, 7}, {SRC_AUTO, 0}},  // automatic keeps no slot
  };
  resetChoices();
  for (const Step& s : steps) {
    controls_choose(s.player, s.kind, s.pad);
    EXPECT_EQ(g_playerInput[0].kind, s.p1.kind);
    EXPECT_EQ(g_playerInput[0].pad, s.p1.pad);
    EXPECT_EQ(g_playerInput[1].kind, s.p2.kind);
    EXPECT_EQ(g_playerInput[1].pad, s.p2.pad);
  }
  resetChoices();
}

// Every choice outside the two players, the three kinds and the eight slots
// is refused for either player and leaves both players' choices as they were.
TEST(ControlsChoice, AnInvalidChoiceChangesNeitherPlayer) {
  struct Case {
    int player;
    int kind;
    int pad;
  };
  const Case cases[] = {
      {0, 3, 0},  {1, 3, 0},  {0, -1, 0}, {1, -1, 0}, {0, 7, 2},  {1, 7, 3},
      {0, SRC_PAD, 8}, {1, SRC_PAD, 8}, {0, SRC_PAD, -1}, {1, SRC_PAD, -1},
      {1, SRC_PAD, 100}, {-1, SRC_KEYBOARD, 0}, {2, SRC_KEYBOARD, 0}, {3, SRC_PAD, 2},
  };
  for (const Case& c : cases) {
    g_playerInput[0] = {SRC_PAD, 2};
    g_playerInput[1] = {SRC_PAD, 3};
    controls_choose(c.player, (InputKind)c.kind, c.pad);
    EXPECT_EQ(g_playerInput[0].kind, SRC_PAD) << c.player << " " << c.kind << " " << c.pad;
    EXPECT_EQ(g_playerInput[0].pad, 2) << c.player << " " << c.kind << " " << c.pad;
    EXPECT_EQ(g_playerInput[1].kind, SRC_PAD) << c.player << " " << c.kind << " " << c.pad;
    EXPECT_EQ(g_playerInput[1].pad, 3) << c.player << " " << c.kind << " " << c.pad;
  }
  resetChoices();
}

TEST(ControlsChoice, SettingsText) {
  struct Case {
    const char* text;
    InputKind kind;
    int pad;
  };
  const Case cases[] = {
      {"keyboard", SRC_KEYBOARD, 0},
      {"  keyboard", SRC_KEYBOARD, 0},
      {"\tkeyboard      ; comment", SRC_KEYBOARD, 0},
      {"controller 3      ; auto, keyboard, controller N", SRC_PAD, 2},
      {"controller1", SRC_PAD, 0},
      {"controller   8", SRC_PAD, 7},
      {"controller +2", SRC_PAD, 1},
      {"controller 9", SRC_PAD, 4},  // out of range: unchanged (slot 4 from before)
      {"controller 0", SRC_PAD, 4},
      {"controller", SRC_PAD, 4},
      {"gamepad", SRC_PAD, 4},
      {"Keyboard", SRC_PAD, 4},
      {"", SRC_PAD, 4},
      {"auto", SRC_AUTO, 0},
      {"automatic", SRC_AUTO, 0},
  };
  for (const Case& c : cases) {
    resetChoices();
    controls_choose(0, SRC_PAD, 4);
    bool taken = !(c.kind == SRC_PAD && c.pad == 4);  // slot 4 only from before
    EXPECT_EQ(controls_fromText(0, c.text), taken) << c.text;
    EXPECT_EQ(g_playerInput[0].kind, c.kind) << c.text;
    EXPECT_EQ(g_playerInput[0].pad, c.pad) << c.text;
  }
  struct Out {
    InputSource src;
    const char* text;
  };
  const Out outs[] = {{{SRC_AUTO, 0}, "auto"},
                      {{SRC_KEYBOARD, 0}, "keyboard"},
                      {{SRC_PAD, 0}, "controller 1"},
                      {{SRC_PAD, 7}, "controller 8"}};
  for (const Out& o : outs) {
    resetChoices();
    g_playerInput[1] = o.src;
    char t[32];
    controls_toText(1, t, sizeof t);
    EXPECT_STREQ(t, o.text);
    controls_toText(3, t, sizeof t);  // player number taken modulo 2
    EXPECT_STREQ(t, o.text);
    resetChoices();
    controls_fromText(1, t);
    EXPECT_EQ(g_playerInput[1].kind, o.src.kind);
    EXPECT_EQ(g_playerInput[1].pad, o.src.pad);
  }
  resetChoices();
}

TEST_F(Pads, AutomaticChoicesShareTheConnectedControllers) {
  bool kb;
  int pad;
  // No controller: player 1 on the keyboard alone, player 2 has nothing.
  resolve(0, kb, pad);
  EXPECT_TRUE(kb);
  EXPECT_EQ(pad, -1);
  resolve(1, kb, pad);
  EXPECT_FALSE(kb);
  EXPECT_EQ(pad, -1);
  EXPECT_EQ(controls_player(1), 0);

  // One controller: player 1 takes it, player 2 still has nothing.
  plug();
  EXPECT_EQ(controls_padCount(), 1);
  resolve(0, kb, pad);
  EXPECT_TRUE(kb);
  EXPECT_EQ(pad, 0);
  resolve(1, kb, pad);
  EXPECT_EQ(pad, -1);
  press(0, SDL_CONTROLLER_BUTTON_A);
  EXPECT_EQ(controls_player(0), 1u << BTN_B);
  EXPECT_EQ(controls_player(1), 0);

  // Player 2 on the keyboard: player 1 keeps only the controller.
  controls_choose(1, SRC_KEYBOARD, 0);
  resolve(0, kb, pad);
  EXPECT_FALSE(kb);
  EXPECT_EQ(pad, 0);

  // Two more: player 2 (automatic) gets the next one after player 1's.
  resetChoices();
  plug();
  plug();
  resolve(1, kb, pad);
  EXPECT_EQ(pad, 1);
  press(1, SDL_CONTROLLER_BUTTON_B);
  EXPECT_EQ(controls_player(1), 1u << BTN_A);
  EXPECT_EQ(controls_everything(), (1u << BTN_B) | (1u << BTN_A));

  // Player 1 on slot 2, player 2 automatic: player 2 gets slot 0.
  controls_choose(0, SRC_PAD, 2);
  resolve(1, kb, pad);
  EXPECT_EQ(pad, 0);
  // Player 2 on slot 0, player 1 automatic: player 1 skips it.
  resetChoices();
  controls_choose(1, SRC_PAD, 0);
  resolve(0, kb, pad);
  EXPECT_TRUE(kb);
  EXPECT_EQ(pad, 1);
}

TEST_F(Pads, UnpluggingKeepsTheChoiceAndReopensInTheLowestFreeSlot) {
  plug();
  plug();
  ASSERT_EQ(controls_padCount(), 2);
  EXPECT_NE(controls_padName(0), nullptr);
  EXPECT_EQ(controls_padName(2), nullptr);
  EXPECT_EQ(controls_padName(-1), nullptr);
  EXPECT_EQ(controls_padName(8), nullptr);
  controls_choose(1, SRC_PAD, 1);
  press(1, SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(controls_player(1), 1u << BTN_START);

  // The first controller goes: slot 0 is free, player 2 keeps slot 1.
  unplug(0);
  EXPECT_EQ(controls_padCount(), 1);
  EXPECT_EQ(controls_padName(0), nullptr);
  EXPECT_EQ(controls_player(1), 1u << BTN_START);
  bool kb;
  int pad;
  resolve(0, kb, pad);
  EXPECT_EQ(pad, -1);  // slot 1 is player 2's

  // Player 2's controller goes: the choice stays, the player reads 0.
  unplug(0);
  EXPECT_EQ(g_playerInput[1].kind, SRC_PAD);
  EXPECT_EQ(g_playerInput[1].pad, 1);
  EXPECT_EQ(controls_player(1), 0);

  // Plugged in again, it opens in the lowest free slot (0), not its old one.
  plug();
  EXPECT_NE(controls_padName(0), nullptr);
  EXPECT_EQ(controls_padName(1), nullptr);
}

TEST_F(Pads, StickAndDpadThroughARealControllerState) {
  plug();
  press(0, -1);
  stick(0, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  EXPECT_EQ(controls_player(0), 1u << BTN_LEFT);
  stick(0, SDL_CONTROLLER_AXIS_LEFTX, 16000);
  EXPECT_EQ(controls_player(0), 0);
  stick(0, SDL_CONTROLLER_AXIS_LEFTX, 20000);
  press(0, SDL_CONTROLLER_BUTTON_DPAD_LEFT);  // the stick stays pushed right
  EXPECT_EQ(controls_player(0), 0);  // left and right cancel
}

TEST_F(Pads, ANinthControllerIsNotOpened) {
  for (int i = 0; i < 9; i++) plug();
  EXPECT_EQ(controls_padCount(), 8);
  EXPECT_TRUE(ids.size() == 9);
}
