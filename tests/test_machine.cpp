/*
 * Builds the default synthetic image, loads it into a new machine and checks its cartridge type.
 */
#include <gtest/gtest.h>

#include "cart.h"
#include "romrun.h"
#include "rombuild.h"

TEST(Machine, BuildsAndLoads) {
  Snes* snes = snes_init();
  std::vector<uint8_t> rom = buildRom(RomSpec{});
  ASSERT_TRUE(snes_loadRom(snes, rom.data(), (int)rom.size()));
  EXPECT_EQ(snes->cart->type, 1);
  snes_free(snes);
}
