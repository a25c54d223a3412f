// Runs the public 65816 single-step vectors against the interpreter on a flat
// 16 MiB memory: final registers, final memory, and the bus sequence (reads
// and writes by address and value in order, idle cycles by count and
// position).
//
// A few details of this CPU deliberately differ from the chip the vectors
// were recorded from: WDM's second cycle in both modes, and TCS and TXS in
// emulation mode. Such a test is recognised by a precise rule on its opcode
// and initial state (see `knownDifference`), counted and listed by class;
// for those the vector's expectation is rewritten to what this CPU is meant to
// do and the whole test is still checked, so an excluded class cannot hide any
// other error.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cpu.h"
#include "cpu_ops.h"
#include "romrun.h"

using nlohmann::json;

namespace {

enum BusKind { busRead, busWrite, busIdle };

struct BusEvent {
  BusKind kind;
  uint32_t adr;
  uint8_t val;
  bool operator==(const BusEvent& o) const {
    return kind == o.kind && (kind == busIdle || (adr == o.adr && val == o.val));
  }
};

struct FlatBus {
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 24, 0);
  std::vector<BusEvent> log;
  std::vector<uint32_t> touched;
};

uint8_t busReadFn(void* m, uint32_t adr) {
  FlatBus* bus = (FlatBus*)m;
  uint8_t val = bus->mem[adr & 0xffffff];
  bus->log.push_back({busRead, adr, val});
  return val;
}

void busWriteFn(void* m, uint32_t adr, uint8_t val) {
  FlatBus* bus = (FlatBus*)m;
  bus->mem[adr & 0xffffff] = val;
  bus->touched.push_back(adr & 0xffffff);
  bus->log.push_back({busWrite, adr, val});
}

void busIdleFn(void* m, bool) { ((FlatBus*)m)->log.push_back({busIdle, 0, 0}); }

std::string describe(const BusEvent& e) {
  char buf[48];
  if (e.kind == busIdle) return "idle";
  snprintf(buf, sizeof buf, "%s %06x=%02x", e.kind == busRead ? "read" : "write", e.adr, e.val);
  return buf;
}

std::string describe(const std::vector<BusEvent>& list) {
  std::string s;
  for (const BusEvent& e : list) {
    s += describe(e);
    s += "; ";
  }
  return s;
}

bool readGzip(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return n == 0;
}

struct Regs {
  uint16_t pc, s, a, x, y, d;
  uint8_t p, dbr, pbr;
  bool e;
};

Regs regsFrom(const json& j) {
  Regs r;
  r.pc = j["pc"];
  r.s = j["s"];
  r.a = j["a"];
  r.x = j["x"];
  r.y = j["y"];
  r.d = j["d"];
  r.p = j["p"];
  r.dbr = j["dbr"];
  r.pbr = j["pbr"];
  r.e = j["e"].get<int>() != 0;
  return r;
}

Regs regsOf(Cpu* cpu) {
  return Regs{cpu->pc, cpu->sp, cpu->a, cpu->x, cpu->y, cpu->dp, cpu_packFlags(cpu), cpu->db, cpu->k, cpu->e};
}

std::string describe(const Regs& r) {
  char buf[128];
  snprintf(buf, sizeof buf, "pc=%04x s=%04x p=%02x a=%04x x=%04x y=%04x dbr=%02x d=%04x pbr=%02x e=%d", r.pc, r.s, r.p,
           r.a, r.x, r.y, r.dbr, r.d, r.pbr, r.e);
  return buf;
}

bool sameRegs(const Regs& a, const Regs& b) {
  return a.pc == b.pc && a.s == b.s && a.a == b.a && a.x == b.x && a.y == b.y && a.d == b.d && a.p == b.p &&
         a.dbr == b.dbr && a.pbr == b.pbr && a.e == b.e;
}

struct Expected {
  Regs regs;
  std::vector<std::pair<uint32_t, uint8_t>> ram;
  std::vector<BusEvent> bus;
};

// The deliberate differences, each recognised from the opcode and the initial
// state alone. Each rewrites the vector's expectation to this CPU's defined
// behaviour and returns the name of its class, or returns null.
const char* knownDifference(uint8_t opcode, const Regs& init, const FlatBus& bus, Expected& exp) {
  if (opcode == 0x42 && exp.bus.size() == 2 && exp.bus[1].kind == busIdle) {
    // WDM fetches its second byte as an operand read at K:PC (both modes);
    // the vectors record that cycle as an internal one.
    uint32_t adr = ((uint32_t)init.pbr << 16) | (uint16_t)(init.pc + 1);
    exp.bus[1] = {busRead, adr, bus.mem[adr]};
    return "WDM reads its second byte as an operand fetch (vectors: internal cycle)";
  }
  if (init.e) {
    // TCS and TXS copy all 16 bits to S in emulation mode too; the chip
    // keeps S in page 1. Differs whenever the source's high byte is not $01
    // (for TXS always, since X is 8 bits wide in emulation mode).
    if (opcode == 0x1b && (init.a >> 8) != 0x01) {
      exp.regs.s = init.a;
      return "TCS in emulation mode copies all 16 bits of A to S";
    }
    if (opcode == 0x9a && (init.x >> 8) != 0x01) {
      exp.regs.s = init.x;
      return "TXS in emulation mode copies all 16 bits of X to S";
    }
  }
  return nullptr;
}

struct FileResult {
  int tests = 0;
  int failures = 0;
  std::map<std::string, int> classes;
};

std::vector<BusEvent> busFrom(const json& cycles) {
  std::vector<BusEvent> list;
  for (const json& c : cycles) {
    std::string sig = c[2];
    bool active = sig[0] == 'd' || sig[1] == 'p' || sig[2] == 'v';
    if (!active) {
      list.push_back({busIdle, 0, 0});
    } else {
      uint32_t adr = c[0];
      uint8_t val = c[1].is_null() ? 0 : c[1].get<int>();
      list.push_back({sig[3] == 'w' ? busWrite : busRead, adr, val});
    }
  }
  return list;
}

void runFile(const std::string& path, FlatBus& bus, Cpu* cpu, FileResult& res) {
  std::string text;
  ASSERT_TRUE(readGzip(path, text)) << "cannot read " << path;
  json tests = json::parse(text, nullptr, false);
  ASSERT_FALSE(tests.is_discarded()) << "bad JSON in " << path;
  int reported = 0;
  for (const json& t : tests) {
    res.tests++;
    const json& ini = t["initial"];
    const json& fin = t["final"];
    Regs init = regsFrom(ini);
    if (init.e) init.s = (uint16_t)(0x100 | (init.s & 0xff));
    for (const json& m : ini["ram"]) {
      uint32_t adr = m[0];
      bus.mem[adr] = m[1].get<int>();
      bus.touched.push_back(adr);
    }
    uint8_t opcode = bus.mem[((uint32_t)init.pbr << 16) | init.pc];

    cpu->e = init.e;
    cpu->sp = init.s;
    cpu_unpackFlags(cpu, init.p);
    cpu->pc = init.pc;
    cpu->a = init.a;
    cpu->x = init.x;
    cpu->y = init.y;
    cpu->dp = init.d;
    cpu->db = init.dbr;
    cpu->k = init.pbr;
    cpu->waiting = cpu->stopped = cpu->irqWanted = cpu->nmiWanted = false;
    cpu->intWanted = cpu->resetWanted = false;

    Expected exp;
    exp.regs = regsFrom(fin);
    for (const json& m : fin["ram"]) exp.ram.push_back({m[0].get<uint32_t>(), (uint8_t)m[1].get<int>()});
    exp.bus = busFrom(t["cycles"]);
    const char* cls = knownDifference(opcode, init, bus, exp);
    if (cls) res.classes[cls]++;

    bus.log.clear();
    cpu_runOpcode(cpu);

    Regs got = regsOf(cpu);
    bool ok = sameRegs(got, exp.regs);
    std::string why;
    if (!ok) why += "\n  registers: got " + describe(got) + "\n       expected " + describe(exp.regs);
    for (auto& [adr, val] : exp.ram) {
      if (bus.mem[adr] != val) {
        ok = false;
        char buf[64];
        snprintf(buf, sizeof buf, "\n  memory %06x: got %02x expected %02x", adr, bus.mem[adr], val);
        why += buf;
      }
    }
    if (bus.log != exp.bus) {
      ok = false;
      why += "\n  bus: got " + describe(bus.log) + "\n  expected " + describe(exp.bus);
    }
    if (!ok) {
      res.failures++;
      if (reported++ < 3) ADD_FAILURE() << t["name"].get<std::string>() << why;
    }
    for (uint32_t adr : bus.touched) bus.mem[adr] = 0;
    bus.touched.clear();
  }
}

void runMode(char mode) {
  std::string dir = rr_shared("singlestep/65816");
  if (!rr_exists(dir)) GTEST_SKIP() << "65816 single-step vectors not found at ../shared/singlestep/65816";
  FlatBus bus;
  Cpu* cpu = cpu_init(&bus, busReadFn, busWriteFn, busIdleFn);
  int files = 0, tests = 0, failures = 0;
  std::map<std::string, int> classes;
  for (int op = 0; op < 256; op++) {
    char name[32];
    snprintf(name, sizeof name, "/%02x.%c.json.gz", op, mode);
    std::string path = dir + name;
    if (!rr_exists(path)) continue;
    FileResult res;
    runFile(path, bus, cpu, res);
    files++;
    tests += res.tests;
    failures += res.failures;
    for (auto& [k, v] : res.classes) classes[k] += v;
    if (res.failures) printf("%02x.%c: %d of %d failed\n", op, mode, res.failures, res.tests);
  }
  cpu_free(cpu);
  printf("%c-mode vectors: %d files, %d tests, %d failures\n", mode, files, tests, failures);
  for (auto& [k, v] : classes) printf("  by design (%d tests): %s\n", v, k.c_str());
  EXPECT_GT(files, 0);
  EXPECT_EQ(failures, 0);
}

}  // namespace

TEST(CpuSingleStep, NativeMode) { runMode('n'); }

TEST(CpuSingleStep, EmulationMode) { runMode('e'); }
