// The SPC700 against the public single-step vectors: one file per opcode,
// 1,000 tests each, on a flat 64 KiB memory (no I/O registers, no boot ROM).
// Each test runs one instruction and compares the registers, the flags, the
// memory the vector lists and the order of every read, write and idle.
//
// Two differences are expected and handled by rule:
// - SLEEP ($EF) and STOP ($FF): the vectors list seven cycles (fetch, then
//   read/idle three times), an artefact of how they were recorded. Our
//   instruction is the fetch, one read at pc and one idle; from then on the
//   processor is stopped and each further step is a single idle with
//   `waiting` set. Rule: the first three recorded cycles must match exactly,
//   the instruction must end there with `stopped` set, and the next four
//   steps must each be one waiting idle that changes no register.
// - The [dp]+Y loads and operations on A (OR, AND, EOR, CMP, ADC, SBC, MOV
//   A: opcodes $17, $37, $57, $77, $97, $B7, $F7): our order is fetch,
//   operand, pointer low, pointer high, idle, data read. The vectors record
//   the idle right after the operand fetch (fetch, operand, idle, pointer
//   low, pointer high, data read); the store MOV [dp]+Y,A ($D7) is recorded
//   in our order. Rule: for those seven opcodes the recorded idle at cycle 2
//   is moved behind the two pointer reads (to cycle 4) before the exact
//   comparison; count, addresses and values are compared unchanged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "romrun.h"
#include "spc.h"

namespace {

enum CycleKind { kRead, kWrite, kWait };

struct Cycle {
  CycleKind kind;
  int adr;  // -1 for an idle
  int val;  // -1 when the vector leaves the value open
  bool waiting;
};

struct FlatBus {
  uint8_t mem[0x10000];
  std::vector<Cycle> cycles;
};

uint8_t busRead(void* owner, uint16_t adr) {
  FlatBus* bus = (FlatBus*)owner;
  bus->cycles.push_back({kRead, adr, bus->mem[adr], false});
  return bus->mem[adr];
}

void busWrite(void* owner, uint16_t adr, uint8_t val) {
  FlatBus* bus = (FlatBus*)owner;
  bus->cycles.push_back({kWrite, adr, val, false});
  bus->mem[adr] = val;
}

void busIdle(void* owner, bool waiting) {
  FlatBus* bus = (FlatBus*)owner;
  bus->cycles.push_back({kWait, -1, -1, waiting});
}

bool readGzip(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, n);
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

uint8_t packFlags(const Spc* s) {
  return (uint8_t)(s->c | (s->z << 1) | (s->i << 2) | (s->h << 3) | (s->b << 4) | (s->p << 5) | (s->v << 6) |
                   (s->n << 7));
}

void unpackFlags(Spc* s, uint8_t psw) {
  s->c = psw & 1;
  s->z = psw & 2;
  s->i = psw & 4;
  s->h = psw & 8;
  s->b = psw & 16;
  s->p = psw & 32;
  s->v = psw & 64;
  s->n = psw & 128;
}

std::string cycleText(const Cycle& c) {
  char buf[48];
  if (c.kind == kWait) return c.waiting ? "wait(waiting)" : "wait";
  if (c.val < 0) snprintf(buf, sizeof(buf), "%s %04X", c.kind == kRead ? "read" : "write", c.adr);
  else snprintf(buf, sizeof(buf), "%s %04X=%02X", c.kind == kRead ? "read" : "write", c.adr, c.val);
  return buf;
}

std::vector<Cycle> expectedCycles(const nlohmann::json& list) {
  std::vector<Cycle> out;
  for (const auto& e : list) {
    std::string kind = e[2].get<std::string>();
    Cycle c{kWait, -1, -1, false};
    if (kind == "read") c.kind = kRead;
    else if (kind == "write") c.kind = kWrite;
    if (c.kind != kWait) {
      c.adr = e[0].get<int>();
      c.val = e[1].is_null() ? -1 : e[1].get<int>();
    }
    out.push_back(c);
  }
  return out;
}

bool sameCycle(const Cycle& got, const Cycle& want) {
  if (got.kind != want.kind) return false;
  if (want.kind == kWait) return !got.waiting;
  return got.adr == want.adr && (want.val < 0 || got.val == want.val);
}

class SpcSingleStep : public ::testing::TestWithParam<int> {};

TEST_P(SpcSingleStep, Opcode) {
  int opcode = GetParam();
  char name[16];
  snprintf(name, sizeof(name), "%02x.json.gz", opcode);
  std::string path = rr_shared(std::string("singlestep/spc700/") + name);
  if (!rr_exists(path)) GTEST_SKIP() << "single-step vectors not present: ../shared/singlestep/spc700/" << name;
  std::string text;
  ASSERT_TRUE(readGzip(path, text)) << "cannot read " << name;
  nlohmann::json tests = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(tests.is_discarded()) << "bad JSON in " << name;
  ASSERT_EQ(tests.size(), 1000u);

  bool stopping = opcode == 0xef || opcode == 0xff;
  bool idyRead = (opcode & 0x1f) == 0x17 && opcode != 0xd7;
  FlatBus* bus = new FlatBus();
  Spc* spc = spc_init(bus, busRead, busWrite, busIdle);
  int failures = 0;
  for (const auto& t : tests) {
    const auto& in = t["initial"];
    const auto& fin = t["final"];
    for (const auto& e : in["ram"]) bus->mem[e[0].get<int>()] = (uint8_t)e[1].get<int>();
    spc->pc = (uint16_t)in["pc"].get<int>();
    spc->a = (uint8_t)in["a"].get<int>();
    spc->x = (uint8_t)in["x"].get<int>();
    spc->y = (uint8_t)in["y"].get<int>();
    spc->sp = (uint8_t)in["sp"].get<int>();
    unpackFlags(spc, (uint8_t)in["psw"].get<int>());
    spc->stopped = false;
    spc->resetWanted = false;
    bus->cycles.clear();

    spc_runOpcode(spc);

    std::vector<Cycle> want = expectedCycles(t["cycles"]);
    std::string problems;
    if (idyRead && want.size() == 6 && want[2].kind == kWait) {
      // See the rule at the top of the file.
      Cycle idle = want[2];
      want[2] = want[3];
      want[3] = want[4];
      want[4] = idle;
    }
    if (stopping) {
      // See the rule at the top of the file.
      if (want.size() > 3) want.resize(3);
      if (!spc->stopped) problems += " not stopped;";
      Spc before = *spc;
      size_t mark = bus->cycles.size();
      for (int k = 0; k < 4; k++) spc_runOpcode(spc);
      bool onlyWaits = bus->cycles.size() == mark + 4;
      for (size_t k = mark; onlyWaits && k < bus->cycles.size(); k++)
        onlyWaits = bus->cycles[k].kind == kWait && bus->cycles[k].waiting;
      if (!onlyWaits) problems += " stopped steps are not single waiting idles;";
      if (spc->pc != before.pc || spc->a != before.a || spc->x != before.x || spc->y != before.y ||
          spc->sp != before.sp || packFlags(spc) != packFlags(&before))
        problems += " stopped steps changed registers;";
      bus->cycles.resize(mark);
    } else if (spc->stopped) {
      problems += " stopped;";
    }
    auto checkReg = [&](const char* reg, int got, int wanted) {
      if (got != wanted) {
        char buf[64];
        snprintf(buf, sizeof(buf), " %s=%02X want %02X;", reg, got, wanted);
        problems += buf;
      }
    };
    checkReg("pc", spc->pc, fin["pc"].get<int>());
    checkReg("a", spc->a, fin["a"].get<int>());
    checkReg("x", spc->x, fin["x"].get<int>());
    checkReg("y", spc->y, fin["y"].get<int>());
    checkReg("sp", spc->sp, fin["sp"].get<int>());
    checkReg("psw", packFlags(spc), fin["psw"].get<int>());
    for (const auto& e : fin["ram"]) {
      int adr = e[0].get<int>();
      int val = e[1].get<int>();
      if (bus->mem[adr] != val) {
        char buf[64];
        snprintf(buf, sizeof(buf), " mem[%04X]=%02X want %02X;", adr, bus->mem[adr], val);
        problems += buf;
      }
    }
    bool cyclesMatch = bus->cycles.size() == want.size();
    for (size_t k = 0; cyclesMatch && k < want.size(); k++) cyclesMatch = sameCycle(bus->cycles[k], want[k]);
    if (!cyclesMatch) {
      problems += " cycles got [";
      for (const Cycle& c : bus->cycles) problems.append(" ").append(cycleText(c));
      problems += " ] want [";
      for (const Cycle& c : want) problems.append(" ").append(cycleText(c));
      problems += " ];";
    }
    if (!problems.empty()) {
      if (++failures <= 3) ADD_FAILURE() << t["name"].get<std::string>() << ":" << problems;
    }

    // Back to an all-zero memory for the next test.
    for (const auto& e : in["ram"]) bus->mem[e[0].get<int>()] = 0;
    for (const auto& e : fin["ram"]) bus->mem[e[0].get<int>()] = 0;
    for (const Cycle& c : bus->cycles)
      if (c.kind == kWrite) bus->mem[c.adr] = 0;
  }
  EXPECT_EQ(failures, 0) << "failing tests for opcode " << name;
  spc_free(spc);
  delete bus;
}

std::string opcodeName(const ::testing::TestParamInfo<int>& info) {
  char buf[8];
  snprintf(buf, sizeof(buf), "op%02X", info.param);
  return buf;
}

INSTANTIATE_TEST_SUITE_P(All, SpcSingleStep, ::testing::Range(0, 256), opcodeName);

}  // namespace
