// The frame-by-frame comparison of the native code with the interpreter.
#include "rc_verify.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "snes.h"

// The first offset at which two states of `size` bytes differ (size when none).
static int firstDifference(const uint8_t* a, const uint8_t* b, int size) {
  // The bound is tested before the bytes, so equal states end at size without a read past either
  // buffer.
  int off = 0;
  while (off < size && a[off] == b[off]) off++;
  return off;
}

bool rc_verifyFrames(Snes* reference, Snes* tested, uint32_t frames, CpuExecHook hook, RcFrameInputs inputs,
                     bool (*stop)(), uint32_t* compared) {
  if (compared) *compared = 0;
  // A null buffer asks for the size alone. Both machines must keep returning this size, or the
  // frame counts as a mismatch.
  const int size = snes_saveState(reference, nullptr);
  uint8_t* sa = (uint8_t*)malloc((size_t)size);
  uint8_t* sb = (uint8_t*)malloc((size_t)size);
  if (!sa || !sb) {
    printf("out of memory for the verification states\n");
    free(sa);
    free(sb);
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool same = true;
  uint32_t f = 0;
  // The stop is asked only while all frames so far agree. If it ends the run before frame index
  // 10, f is 10 and frames 0 to 9 were compared.
  for (; f < frames && same && !(stop && stop()); f++) {
    if (inputs) inputs(reference, tested, f);
    runFrame(reference, nullptr);
    runFrame(tested, hook);
    const int na = snes_saveState(reference, sa);
    const int nb = snes_saveState(tested, sb);
    // The lengths come first, so memcmp runs only when both saves returned the expected size.
    same = na == size && nb == size && memcmp(sa, sb, (size_t)size) == 0;
    if (!same)
      printf("MISMATCH after frame %u at state offset %d (cpu a: k=%02x pc=%04x  b: k=%02x pc=%04x)\n", f,
             firstDifference(sa, sb, size), reference->cpu->k, reference->cpu->pc, tested->cpu->k, tested->cpu->pc);
  }
  free(sa);
  free(sb);
  // After a mismatch `compared` keeps the 0 set at the start.
  if (!same) return false;
  if (compared) *compared = f;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (f == frames) printf("verify OK: %u frames identical to the interpreter (full machine state)\n", frames);
  report(tested, secs, f);
  return true;
}
