// The bot script, the buttons it presses, and the work-RAM hash.
#pragma once

#include <cstdint>

struct Snes;

// The bot's random numbers (a seed of its own in each run).
extern uint32_t g_rng;

uint16_t botButtons(uint32_t frame);
void botReset(uint32_t seed);
// Sets one player's 12 SNES buttons from a button mask.
void applyButtons(Snes* snes, int player, uint16_t mask);
// The work-RAM hash printed in the online summaries (the one the link
// compares).
uint32_t ramHash(Snes* snes);
