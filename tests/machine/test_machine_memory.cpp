// The machine when memory runs out: every allocation of building a machine
// and of loading a ROM image is made to fail in turn; the machine says so
// (null, or false with a line) and never writes through a null pointer.
// The allocator is replaced in this program (glibc's own stays underneath),
// so the test runs on Linux only and not under AddressSanitizer, which
// replaces it too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cart.h"
#include "rombuild.h"
#include "snes.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define TBQ_FAILING_ALLOCATOR 1

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {
// While `armed`, the allocation numbered `failAt` (from 0, malloc and calloc
// counted together) returns null; `made` counts the allocations.
bool armed = false;
int failAt = -1;
int made = 0;

bool failNow() {
  if (!armed) return false;
  return made++ == failAt;
}
}  // namespace

extern "C" void* malloc(size_t size) { return failNow() ? nullptr : __libc_malloc(size); }
extern "C" void* calloc(size_t count, size_t size) { return failNow() ? nullptr : __libc_calloc(count, size); }
#endif

namespace {

// Keeps the machine's report lines in a string with room for them (so that
// keeping them allocates nothing).
void keepLine(void* owner, const char* line) {
  std::string* log = (std::string*)owner;
  log->append(line);
  log->push_back('\n');
}

// The number of allocations `run` makes with nothing failing.
template <class Run>
int allocationsOf(Run run) {
#ifdef TBQ_FAILING_ALLOCATOR
  made = 0;
  failAt = -1;
  armed = true;
  run();
  armed = false;
  return made;
#else
  (void)run;
  return 0;
#endif
}

// Runs `run` with allocation number `n` failing.
template <class Run>
void withFailing(int n, Run run) {
#ifdef TBQ_FAILING_ALLOCATOR
  made = 0;
  failAt = n;
  armed = true;
  run();
  armed = false;
#else
  (void)n;
  (void)run;
#endif
}

}  // namespace

TEST(OutOfMemory, EveryAllocationOfANewMachine) {
#ifndef TBQ_FAILING_ALLOCATOR
  GTEST_SKIP() << "needs glibc's allocator, without AddressSanitizer";
#else
  const int count = allocationsOf([] { snes_free(snes_init()); });
  ASSERT_GE(count, 9);  // the machine, its chips and the sound unit's two
  for (int n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    Snes* snes = (Snes*)1;
    withFailing(n, [&] { snes = snes_init(); });
    EXPECT_EQ(snes, nullptr);
  }
#endif
}

TEST(OutOfMemory, EveryAllocationOfARomLoad) {
#ifndef TBQ_FAILING_ALLOCATOR
  GTEST_SKIP() << "needs glibc's allocator, without AddressSanitizer";
#else
  RomLayout layout;
  layout.ramShift = 3;  // 8 KiB of battery RAM: three allocations
  const std::vector<uint8_t> img = buildRom(layout);
  std::string log;
  log.reserve(4096);
  auto fresh = [&] {
    Snes* snes = snes_init();
    snes_setLogger(snes, keepLine, &log);
    return snes;
  };
  Snes* snes = fresh();
  ASSERT_NE(snes, nullptr);
  const int count = allocationsOf([&] { snes_loadRom(snes, img.data(), (int)img.size()); });
  snes_free(snes);
  ASSERT_GE(count, 3);
  for (int n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    snes = fresh();
    log.clear();
    bool loaded = true;
    withFailing(n, [&] { loaded = snes_loadRom(snes, img.data(), (int)img.size()); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(log.find("no memory"), std::string::npos) << log;
    // no cartridge, not half of one
    EXPECT_EQ(snes->cart->rom, nullptr);
    EXPECT_EQ(snes->cart->ram, nullptr);
    EXPECT_EQ(snes->cart->romSize, 0u);
    EXPECT_EQ(snes->cart->ramSize, 0u);
    // and the next load, with memory, works
    EXPECT_TRUE(snes_loadRom(snes, img.data(), (int)img.size()));
    EXPECT_EQ(snes->cart->ramSize, 8192u);
    snes_free(snes);
  }
#endif
}
