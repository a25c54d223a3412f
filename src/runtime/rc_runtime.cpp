// The exec-hook dispatcher, the frame runner, the coverage map and the
// execution statistics of the generated native code.
#include "rc_rt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "cpu.h"
#include "snes.h"

// Chooses at each hook call between generated code and the interpreter, and keeps the counts
// behind the statistics. A chunk that declines leads to a counted miss and a mark in the coverage
// map, which covWrite later turns into text.
uint64_t rc_icount = 0;
RcRuntime rc_runtime = {};

bool covAlloc() {
  if (!rc_runtime.cov) rc_runtime.cov = (uint8_t*)calloc(rc_covSize, 1);
  return rc_runtime.cov != nullptr;
}

void covMark(Cpu* cpu) {
  if (!rc_runtime.cov || !isRomAddress(cpu->k, cpu->pc)) return;
  // With e=0, xf=1 and mf=1, s is 3 and the bit is 0x08.
  const uint32_t s = (cpu->e ? 4u : 0u) | (cpu->xf ? 2u : 0u) | (cpu->mf ? 1u : 0u);
  uint8_t& b = rc_runtime.cov[((uint32_t)cpu->k << 16) | cpu->pc];
  const uint8_t bit = (uint8_t)(1u << s);
  // A repeat leaves before the counter, so covNew counts distinct pairs of address and state.
  if (b & bit) return;
  b |= bit;
  rc_runtime.covNew++;
}

bool hookRecomp(Cpu* cpu) {
  const RcChunkFn* t = rc_banks[cpu->k];
  if (t) {
    // The shift gives a window from 0 to 63: pc $8421 falls in window 33.
    RcChunkFn f = t[cpu->pc >> 10];
    if (f && f(cpu)) return true;
  }
  if (isRomAddress(cpu->k, cpu->pc)) {
    rc_runtime.missRom++;
  } else {
    rc_runtime.missRam++;
  }
  // Marked before returning, while pc still names the instruction the interpreter is about to run.
  covMark(cpu);
  return false;
}

bool hookTrace(Cpu* cpu) {
  covMark(cpu);
  return false;
}

void runFrame(Snes* snes, CpuExecHook hook) {
  snes->cpu->execHook = hook;
  snes_runFrame(snes);
  // The hook lasts for this frame only; a later run without one is purely interpreted.
  snes->cpu->execHook = nullptr;
}

int covLines(FILE* f) {
  int lines = 0;
  if (!rc_runtime.cov) return 0;
  for (uint32_t adr = 0; adr < rc_covSize; adr++) {
    const uint8_t b = rc_runtime.cov[adr];
    if (!b) continue;
    for (int s = 0; s < 8; s++) {
      if (b & (1u << s)) {
        fprintf(f, "%06x %d\n", adr, s);
        lines++;
      }
    }
  }
  return lines;
}

bool covWrite(const char* path) {
  // With nothing recorded this succeeds without opening the path, so an existing file keeps its
  // contents.
  if (rc_runtime.covNew == 0 || !rc_runtime.cov) return true;
  FILE* f = fopen(path, "w");
  if (!f) {
    printf("can't write %s (%s)\n", path, strerror(errno));
    return false;
  }
  int lines = covLines(f);
  bool ok = !ferror(f);
  // Saved here because fclose may change errno. Buffered text may reach the disk only at fclose,
  // so its result counts too.
  int err = errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    printf("can't write %s (%s): the coverage file is incomplete\n", path, strerror(err));
    return false;
  }
  printf("wrote %d coverage entries to %s\n", lines, path);
  return true;
}

// `part` of the executed instructions, in percent (0 when none ran).
static double shareOf(uint64_t part) {
  const uint64_t total = rc_icount + rc_runtime.missRom + rc_runtime.missRam;
  return total == 0 ? 0.0 : (double)part * 100.0 / (double)total;
}

double rc_recompiledShare() { return shareOf(rc_icount); }

void report(Snes* /*snes: not used*/, double secs, uint32_t frames) {
  // A zero measured time shows 0 fps rather than infinity.
  const double fps = secs > 0.0 ? (double)frames / secs : 0.0;
  printf(
      "%u frames in %.2fs (%.1f fps); %d instructions recompiled\n"
      "executed: %.3f%% recompiled, %.3f%% interpreted from ROM, %.3f%% interpreted from RAM; "
      "%llu new coverage entries\n",
      frames, secs, fps, rc_insn_count, rc_recompiledShare(), shareOf(rc_runtime.missRom), shareOf(rc_runtime.missRam),
      (unsigned long long)rc_runtime.covNew);
}
