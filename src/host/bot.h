// The bot script: the buttons it presses in each frame.
#pragma once

#include <cstdint>

// The bot's random numbers (a seed of its own in each run).
extern uint32_t g_rng;

uint16_t botButtons(uint32_t frame);
void botReset(uint32_t seed);
