// Every opcode, in every M/X state (and emulation mode), generated code
// against the interpreter: the same bus cycles in the same order (with the
// interrupt-poll result at each one) and the same CPU state afterwards.
//
// The code is generated at build time from the synthetic image's opcode
// sweep (tools/recomp/rc_synth.h): slot k holds opcode k / 2 with one of two
// operand variants, and every slot is an entry in all four states.
// Once on a logging bus, and once on the machine's own bus, where the
// generated code takes the quiet cycles inline.
#include <gtest/gtest.h>

#include <random>

#include "rc_rt.h"
#include "rc_synth.h"
#include "test_rc_bus.h"

namespace {

struct Trial {
  Cpu start;
  std::unordered_map<uint32_t, uint8_t> mem;
};

Trial makeTrial(std::mt19937& rng, uint16_t pc, int state, bool e) {
  Trial t{};
  Cpu& c = t.start;
  c = Cpu{};
  auto r16 = [&] { return (uint16_t)rng(); };
  c.a = r16();
  c.x = r16();
  c.y = r16();
  // Often small indexes, so that indexed modes both cross pages and do not.
  if (rng() & 1) c.x &= 0x0f;
  if (rng() & 1) c.y &= 0x0f;
  c.sp = r16();
  c.dp = (rng() & 1) ? (uint16_t)(r16() & 0xff00) : r16();
  c.db = (uint8_t)rng();
  c.k = 0x00;
  c.pc = pc;
  c.c = rng() & 1;
  c.z = rng() & 1;
  c.v = rng() & 1;
  c.n = rng() & 1;
  c.i = rng() & 1;
  c.d = rng() & 1;
  // Often values at the edges, for the wraps: direct page, stack and index
  // sums past $FFFF, data bank carries past $7F and $FF.
  if (rng() % 3 == 0) {
    static const uint16_t dps[] = {0xfff0, 0xff00, 0xffff, 0x0001};
    static const uint16_t idx[] = {0xfff8, 0x00ff, 0xffff, 0x0080};
    static const uint8_t dbs[] = {0x7f, 0xff, 0x7e, 0x00};
    c.dp = dps[rng() % 4];
    c.x = idx[rng() % 4];
    c.y = idx[rng() % 4];
    c.db = dbs[rng() % 4];
    c.sp = (rng() & 1) ? 0xfffe : 0x0001;
  }
  c.mf = state & 1;
  c.xf = (state >> 1) & 1;
  c.e = e;
  if (c.xf) {
    c.x &= 0xff;
    c.y &= 0xff;
  }
  if (c.e) c.sp = (uint16_t)(0x100 | (c.sp & 0xff));
  // Sometimes a pending interrupt line, so that the polls matter.
  const uint32_t p = rng() % 8;
  c.irqWanted = p == 1 || p == 3;
  c.nmiWanted = p == 2;
  // Keep block moves short.
  if (rng() & 1) c.a &= 0x7;
  return t;
}

struct Outcome {
  std::vector<RcBusEvent> log;
  Cpu end;
  uint64_t count;
  bool result;
};

// The trial's CPU on the logging bus, over the image and the trial's memory.
void setUp(RcBusCpu& m, const Trial& t, const std::vector<uint8_t>& rom) {
  m.bus.rom = rom;
  m.bus.mem = t.mem;
  Cpu c = t.start;
  c.mem = m.snes;
  c.read = rcBusRead;
  c.write = rcBusWrite;
  c.idle = rcBusIdle;
  m.cpu = c;
  m.use();
}

Outcome runGenerated(const Trial& t, const std::vector<uint8_t>& rom) {
  RcBusCpu m;
  setUp(m, t, rom);
  const uint64_t before = rc_icount;
  Outcome r{};
  RcChunkFn f = rc_banks[m.cpu.k] ? rc_banks[m.cpu.k][m.cpu.pc >> 10] : nullptr;
  r.result = f && f(&m.cpu);
  r.count = rc_icount - before;
  r.log = m.bus.log;
  r.end = m.cpu;
  return r;
}

Outcome runInterpreter(const Trial& t, const std::vector<uint8_t>& rom, uint64_t steps) {
  RcBusCpu m;
  setUp(m, t, rom);
  m.cpu.execHook = nullptr;
  for (uint64_t i = 0; i < steps; i++) cpu_runOpcode(&m.cpu);
  Outcome r{};
  r.log = m.bus.log;
  r.end = m.cpu;
  r.count = steps;
  r.result = true;
  return r;
}

std::string logText(const std::vector<RcBusEvent>& log) {
  std::string s;
  for (size_t i = 0; i < log.size() && i < 40; i++) s += rcEventText(log[i]) + "\n";
  if (log.size() > 40) s += "...\n";
  return s;
}

TEST(RcOps, EveryOpcodeMatchesTheInterpreter) {
  const std::vector<uint8_t> rom = rc_synthImage();
  std::mt19937 rng(12345);
  int failures = 0;
  for (int slot = 0; slot < rcs_sweepSlots && failures < 10; slot++) {
    const uint16_t pc = (uint16_t)(rcs_sweepBase + 16 * slot);
    const int op = slot / 2;
    for (int state = 0; state < 4; state++) {
      for (int trial = 0; trial < 16; trial++) {
        const bool e = state == 3 && (trial & 1);
        Trial t = makeTrial(rng, pc, state, e);
        Outcome g = runGenerated(t, rom);
        ASSERT_TRUE(g.result) << "no entry for slot " << slot << " state " << state;
        ASSERT_GE(g.count, 1u);
        Outcome in = runInterpreter(t, rom, g.count);
        const bool same = g.log == in.log && rcCpuText(g.end) == rcCpuText(in.end);
        if (!same) {
          failures++;
          ADD_FAILURE() << "opcode " << std::hex << op << " (" << slot % 2 << ") state " << state
                        << (e ? " emulation" : "") << " after " << std::dec << g.count
                        << " instruction(s)\nstart       " << rcCpuText(t.start) << "\ngenerated   " << rcCpuText(g.end)
                        << "\ninterpreter " << rcCpuText(in.end) << "\n--- generated bus\n"
                        << logText(g.log) << "--- interpreter bus\n"
                        << logText(in.log);
        }
      }
    }
  }
}

// The same sweep on the machine's own bus: with the machine's callbacks the
// generated code takes the quiet cycles inline, and the machine must come out
// exactly as under the interpreter (whole machine state, clock included).
// A state load forgets what the machine knows of the quiet cycles ahead, so
// the opcode fetch would always go the long way: in half the trials of every
// opcode and state one idle cycle first makes it known again, so that the
// opcode and its leading operand fetches can go the short way together.
TEST(RcOps, EveryOpcodeOnTheMachineBusMatchesTheInterpreter) {
  const std::vector<uint8_t> rom = rc_synthImage();
  Snes* gen = snes_init();
  Snes* ref = snes_init();
  ASSERT_TRUE(snes_loadRom(gen, rom.data(), (int)rom.size()));
  ASSERT_TRUE(snes_loadRom(ref, rom.data(), (int)rom.size()));
  std::mt19937 rng(2024);
  for (uint8_t& b : gen->ram) b = (uint8_t)rng();
  const int size = snes_saveState(gen, nullptr);
  std::vector<uint8_t> before((size_t)size), sg((size_t)size), sr((size_t)size);
  int failures = 0;
  for (int slot = 0; slot < rcs_sweepSlots && failures < 10; slot++) {
    const uint16_t pc = (uint16_t)(rcs_sweepBase + 16 * slot);
    for (int state = 0; state < 4; state++) {
      for (int trial = 0; trial < 2; trial++) {
        const bool e = state == 3 && (trial & 1);
        const Trial t = makeTrial(rng, pc, state, e);
        Cpu* c = gen->cpu;
        const Cpu keep = *c;
        *c = t.start;
        c->mem = keep.mem;
        c->read = keep.read;
        c->write = keep.write;
        c->idle = keep.idle;
        snes_saveState(gen, before.data());
        ASSERT_TRUE(snes_loadState(ref, before.data(), size));
        const bool warm = (trial ^ slot) & 1;
        if (warm) {
          snes_cpuIdle(gen, false);
          snes_cpuIdle(ref, false);
        }
        const uint64_t n0 = rc_icount;
        ASSERT_TRUE(rc_banks[0][pc >> 10](c)) << "no entry for slot " << slot;
        const uint64_t n = rc_icount - n0;
        ref->cpu->execHook = nullptr;
        for (uint64_t i = 0; i < n; i++) cpu_runOpcode(ref->cpu);
        snes_saveState(gen, sg.data());
        snes_saveState(ref, sr.data());
        if (sg != sr) {
          failures++;
          ADD_FAILURE() << "opcode " << std::hex << slot / 2 << " (" << slot % 2 << ") state " << state
                        << (e ? " emulation" : "") << (warm ? " after an idle cycle" : "") << "\nstart       "
                        << rcCpuText(t.start) << "\ngenerated   " << rcCpuText(*gen->cpu) << "\ninterpreter "
                        << rcCpuText(*ref->cpu) << std::dec << "\nclock " << gen->cycles << " against " << ref->cycles;
          ASSERT_TRUE(snes_loadState(gen, sr.data(), size));  // go on from the same machine
        }
      }
    }
  }
  snes_free(gen);
  snes_free(ref);
}

}  // namespace
