/*
 * Keeps a pad's button word and gives it out one bit per read, lowest first; while the latch line
 * is high, reads take bit 0 of the live word instead.
 */
#include "input.h"

#include <cstdlib>

Input* input_init(Snes* snes) {
  Input* input = (Input*)calloc(1, sizeof(Input));
  if (!input) return nullptr;
  input->snes = snes;
  input->type = 1;
  input->currentState = 0;
  return input;
}

void input_free(Input* input) { free(input); }

void input_reset(Input* input) {
  input->latchLine = false;
  input->latchedState = 0;
}

void input_latch(Input* input, bool value) {
  input->latchLine = value;
  if (value) input->latchedState = input->currentState;
}

uint8_t input_read(Input* input) {
  uint16_t s = input->latchLine ? input->currentState : input->latchedState;
  // Ones enter at the top: a latched 0x0005 reads 1, 0, 1, thirteen zeros, then 1 until the next
  // latch.
  input->latchedState = (uint16_t)((s >> 1) | 0x8000);
  return s & 1;
}

void input_handleState(Input* input, StateHandler* sh) {
  sh_handleBytes(sh, &input->type, nullptr);
  sh_handleBools(sh, &input->latchLine, nullptr);
  sh_handleWords(sh, &input->currentState, &input->latchedState, nullptr);
}
