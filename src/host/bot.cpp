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

uint16_t botButtons(uint32_t frame) {
  if (frame < 600) return 0;
  if (frame < 2400) {
    if (frame % 60 == 0 || frame % 60 == 1) return ((frame / 60) % 2 == 0) ? 0x008 : 0x001;
    return 0;
  }
  uint32_t phase = frame % 1500;
  if (phase < 120) {
    if (phase & 14) return 0;
    return (phase & 16) ? 0x100 : 0x001;
  }
  if (frame % 3000 == 1400 || frame % 3000 == 1440) return 0x008;
  if (frame >= botUntil) {
    uint32_t r = rnd() % 100;
    if (r < 72) botHeld = 0x082;
    else if (r < 82) botHeld = 0x042;
    else if (r < 89) botHeld = 0x012;
    else if (r < 95) botHeld = 0x022;
    else botHeld = 0x002;
    if (rnd() % 3 == 0) botHeld |= 0x001;
    if (rnd() % 12 == 0) botHeld |= 0x100;
    botUntil = frame + 8 + (rnd() % 40);
  }
  uint16_t m = botHeld;
  if ((m & 0x001) && frame % 24 < 4) m &= (uint16_t)~0x001;
  return m;
}
