// The bot script that plays the game in the tool modes, the bot mode and
// the online test: the buttons it presses in each frame.
#include "bot.h"

uint32_t g_rng = 12345;
static uint16_t botHeld = 0;
static uint32_t botUntil = 0;

void botReset(uint32_t seed) {
  g_rng = seed;
  botHeld = 0;
  botUntil = 0;
}

static uint32_t rnd() {
  g_rng = g_rng * 1103515245u + 12345u;
  return g_rng >> 16;
}

// A new mix of buttons the bot holds for a while, at random: Y with a
// direction (mostly right) or alone, now and then with B or A too.
static uint16_t botNewHold() {
  uint32_t r = rnd() % 100;
  uint16_t held;
  if (r < 72) held = 0x082;
  else if (r < 82) held = 0x042;
  else if (r < 89) held = 0x012;
  else if (r < 95) held = 0x022;
  else held = 0x002;
  if (rnd() % 3 == 0) held |= 0x001;
  if (rnd() % 12 == 0) held |= 0x100;
  return held;
}

// The buttons of the first 2400 frames: nothing, then start and B by turns.
static uint16_t botOpening(uint32_t frame) {
  if (frame < 600) return 0;
  if (frame % 60 == 0 || frame % 60 == 1) return ((frame / 60) % 2 == 0) ? 0x008 : 0x001;
  return 0;
}

uint16_t botButtons(uint32_t frame) {
  if (frame < 2400) return botOpening(frame);
  uint32_t phase = frame % 1500;
  if (phase < 120) {
    if (phase & 14) return 0;
    return (phase & 16) ? 0x100 : 0x001;
  }
  if (frame % 3000 == 1400 || frame % 3000 == 1440) return 0x008;
  if (frame >= botUntil) {
    botHeld = botNewHold();
    botUntil = frame + 8 + (rnd() % 40);
  }
  uint16_t m = botHeld;
  if ((m & 0x001) && frame % 24 < 4) m &= (uint16_t)~0x001;
  return m;
}
