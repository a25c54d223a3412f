// The 65816 interpreter. It knows nothing of the machine: every bus access
// and internal cycle goes through the owner's three callbacks.
#pragma once

#include <cstdint>

#include "statehandler.h"

typedef uint8_t (*CpuReadHandler)(void* mem, uint32_t adr);
typedef void (*CpuWriteHandler)(void* mem, uint32_t adr, uint8_t val);
typedef void (*CpuIdleHandler)(void* mem, bool waiting);

struct Cpu;
// Asked before each ordinary instruction; true means it executed one or more
// whole instructions through the bus callbacks.
typedef bool (*CpuExecHook)(Cpu* cpu);

struct Cpu {
  void* mem;
  CpuReadHandler read;
  CpuWriteHandler write;
  CpuIdleHandler idle;
  uint16_t a;
  uint16_t x;
  uint16_t y;
  uint16_t sp;
  uint16_t pc;
  uint16_t dp;
  uint8_t k;
  uint8_t db;
  bool c;
  bool z;
  bool v;
  bool n;
  bool i;
  bool d;
  bool xf;
  bool mf;
  bool e;
  bool waiting;
  bool stopped;
  bool irqWanted;
  bool nmiWanted;
  bool intWanted;
  bool resetWanted;
  // Asked before each ordinary instruction (null: the interpreter alone);
  // not part of the machine's state.
  CpuExecHook execHook;
};

Cpu* cpu_init(void* mem, CpuReadHandler read, CpuWriteHandler write, CpuIdleHandler idle);
void cpu_free(Cpu* cpu);
void cpu_reset(Cpu* cpu, bool hard);
void cpu_runOpcode(Cpu* cpu);
void cpu_nmi(Cpu* cpu);
void cpu_setIrq(Cpu* cpu, bool state);
void cpu_handleState(Cpu* cpu, StateHandler* sh);

// The status byte that PHP pushes and PLP takes: cpu_packFlags and
// cpu_unpackFlags in cpu_ops.h.
