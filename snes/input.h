// A controller port holding one standard pad: a 16-bit parallel-in,
// serial-out shift register.
#pragma once

#include <cstdint>

#include "statehandler.h"

struct Snes;

struct Input {
  Snes* snes;
  uint8_t type;
  bool latchLine;
  uint16_t currentState;
  uint16_t latchedState;
};

Input* input_init(Snes* snes);
void input_free(Input* input);
void input_reset(Input* input);
void input_latch(Input* input, bool value);
uint8_t input_read(Input* input);
void input_handleState(Input* input, StateHandler* sh);
