// A logging bus for the tests of the generated code: the CPU's three
// callbacks record every access (with the interrupt-poll result at that
// moment), reads come from a LoROM image, written bytes, or a fixed pattern.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu.h"
#include "snes.h"

struct RcBusEvent {
  char kind;  // 'r', 'w', 'i'
  uint32_t adr;
  uint8_t val;
  bool intWanted;
  bool operator==(const RcBusEvent& o) const {
    return kind == o.kind && adr == o.adr && val == o.val && intWanted == o.intWanted;
  }
};

inline std::string rcEventText(const RcBusEvent& e) {
  char b[48];
  if (e.kind == 'i') snprintf(b, sizeof b, "idle%s", e.intWanted ? " [int]" : "");
  else snprintf(b, sizeof b, "%c %06x %02x%s", e.kind, e.adr, e.val, e.intWanted ? " [int]" : "");
  return b;
}

struct RcBus {
  std::vector<uint8_t> rom;
  std::unordered_map<uint32_t, uint8_t> mem;
  std::vector<RcBusEvent> log;
  Cpu* cpu = nullptr;
  std::function<void(RcBus&)> after;  // called after every event
};

inline RcBus*& rcBus() {
  static RcBus* b = nullptr;
  return b;
}

inline uint8_t rcBusPeek(RcBus& b, uint32_t adr) {
  const uint8_t bank = (uint8_t)(adr >> 16);
  const uint16_t a = (uint16_t)adr;
  auto it = b.mem.find(adr);
  if (it != b.mem.end()) return it->second;
  if (!b.rom.empty() && a >= 0x8000 && (bank & 0x7f) < 0x7e) {
    const uint32_t i = (((uint32_t)(bank & 0x7f) << 15) | (a & 0x7fff)) % b.rom.size();
    return b.rom[i];
  }
  return (uint8_t)((adr * 0x9e3779b1u) >> 24);
}

inline uint8_t rcBusRead(void*, uint32_t adr) {
  RcBus& b = *rcBus();
  const uint8_t v = rcBusPeek(b, adr);
  b.log.push_back({'r', adr, v, b.cpu->intWanted});
  if (b.after) b.after(b);
  return v;
}

inline void rcBusWrite(void*, uint32_t adr, uint8_t val) {
  RcBus& b = *rcBus();
  b.mem[adr] = val;
  b.log.push_back({'w', adr, val, b.cpu->intWanted});
  if (b.after) b.after(b);
}

inline void rcBusIdle(void*, bool waiting) {
  RcBus& b = *rcBus();
  b.log.push_back({'i', waiting ? 1u : 0u, 0, b.cpu->intWanted});
  if (b.after) b.after(b);
}

// A CPU on the logging bus whose owner is a bare machine record (the chunks
// read only its vertical-blank flag and frame counter).
struct RcBusCpu {
  Snes* snes;
  Cpu cpu;
  RcBus bus;
  RcBusCpu() {
    snes = (Snes*)calloc(1, sizeof(Snes));
    cpu = Cpu{};
    cpu.mem = snes;
    cpu.read = rcBusRead;
    cpu.write = rcBusWrite;
    cpu.idle = rcBusIdle;
    bus.cpu = &cpu;
    rcBus() = &bus;
  }
  ~RcBusCpu() {
    if (rcBus() == &bus) rcBus() = nullptr;
    free(snes);
  }
  RcBusCpu(const RcBusCpu&) = delete;
  RcBusCpu& operator=(const RcBusCpu&) = delete;
  void use() {
    rcBus() = &bus;
    bus.cpu = &cpu;
  }
};

// The register and flag part of the CPU record (everything but the owner and
// the callbacks), for comparisons.
inline std::string rcCpuText(const Cpu& c) {
  char b[256];
  snprintf(b, sizeof b,
           "a=%04x x=%04x y=%04x sp=%04x pc=%04x dp=%04x k=%02x db=%02x "
           "c%d z%d v%d n%d i%d d%d xf%d mf%d e%d wait%d stop%d irq%d nmi%d int%d rst%d",
           c.a, c.x, c.y, c.sp, c.pc, c.dp, c.k, c.db, c.c, c.z, c.v, c.n, c.i, c.d, c.xf, c.mf, c.e, c.waiting,
           c.stopped, c.irqWanted, c.nmiWanted, c.intWanted, c.resetWanted);
  return b;
}
