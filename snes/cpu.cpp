// The 65816 interpreter.
//
// Every bus cycle of an instruction goes through the owner's callbacks in the
// order the chip performs it, so the owner can charge each cycle its access
// time. The interrupt line is sampled at one fixed point in each instruction
// (as a rule just before its last bus cycle); an interrupt found there is
// entered at the following step.
//
// A few details intentionally differ from the real chip in emulation mode, and
// must stay as they are because generated native code reproduces them:
// interrupts, BRK and COP always push the program bank and use the native
// vectors, RTI always pulls the bank, TCS/TXS copy all 16 bits, direct-page
// indexing never wraps within a page, every stack access wraps in page 1, and
// branches take no extra cycle for crossing a page.
//
// The bus primitives, the flag packing, the stack and word accesses, the
// implied-mode cycle and the operations come from cpu_ops.h, and every
// instruction's addressing and sequence from cpu_instructions.h; the
// generated-code library includes both as well, so both paths put the same
// accesses on the bus in the same order and compute the same results. The
// reset, the interrupt entry and the step are the interpreter's own.
#include "cpu.h"

#include <cstdlib>

#include "cpu_ops.h"
#include "cpu_instructions.h"

// ---------------------------------------------------------------------------
// Bus steps of the interpreter's own

static inline void cpu_idleWait(Cpu* cpu) { cpu->idle(cpu->mem, true); }

// ---------------------------------------------------------------------------
// Interrupt entry

static void cpu_doInterrupt(Cpu* cpu) {
  cpu_idle(cpu);
  cpu_pushByte(cpu, cpu->k);
  cpu_pushWord(cpu, cpu->pc, false);
  cpu_pushByte(cpu, cpu_packFlags(cpu));
  cpu->i = true;
  cpu->d = false;
  cpu->k = 0;
  cpu->intWanted = false;
  if (cpu->nmiWanted) {
    cpu->nmiWanted = false;
    cpu->pc = cpu_readWord(cpu, 0xffea, 0xffeb, false);
  } else {
    cpu->pc = cpu_readWord(cpu, 0xffee, 0xffef, false);
  }
}

// ---------------------------------------------------------------------------
// Reset

static void cpu_doReset(Cpu* cpu) {
  cpu->resetWanted = false;
  cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
  cpu_idle(cpu);
  // The reset sequence runs three stack cycles as reads, without writing.
  for (int i = 0; i < 3; i++) {
    cpu_read(cpu, 0x100 | (cpu->sp & 0xff));
    cpu->sp--;
  }
  cpu->sp = (uint16_t)(0x100 | (cpu->sp & 0xff));
  cpu->e = true;
  cpu_unpackFlags(cpu, (uint8_t)((cpu_packFlags(cpu) | 0x04) & ~0x08));
  cpu->k = 0;
  cpu->pc = cpu_readWord(cpu, 0xfffc, 0xfffd, false);
}

// ---------------------------------------------------------------------------
// The opcode switch: each opcode's one definition (cpu_instructions.h), its
// operand bytes read from the instruction stream.

// clang-format off
#define CPU_CASE(op) \
  case op: cpu_exec<op>(cpu, stream); break;
#define CPU_CASES(h)                                                                      \
  CPU_CASE(h + 0x0) CPU_CASE(h + 0x1) CPU_CASE(h + 0x2) CPU_CASE(h + 0x3) CPU_CASE(h + 0x4) \
  CPU_CASE(h + 0x5) CPU_CASE(h + 0x6) CPU_CASE(h + 0x7) CPU_CASE(h + 0x8) CPU_CASE(h + 0x9) \
  CPU_CASE(h + 0xa) CPU_CASE(h + 0xb) CPU_CASE(h + 0xc) CPU_CASE(h + 0xd) CPU_CASE(h + 0xe) \
  CPU_CASE(h + 0xf)

static void cpu_doOpcode(Cpu* cpu, uint8_t opcode) {
  CpuStream stream;
  switch (opcode) {
    CPU_CASES(0x00) CPU_CASES(0x10) CPU_CASES(0x20) CPU_CASES(0x30)
    CPU_CASES(0x40) CPU_CASES(0x50) CPU_CASES(0x60) CPU_CASES(0x70)
    CPU_CASES(0x80) CPU_CASES(0x90) CPU_CASES(0xa0) CPU_CASES(0xb0)
    CPU_CASES(0xc0) CPU_CASES(0xd0) CPU_CASES(0xe0) CPU_CASES(0xf0)
  }
}
// clang-format on

#undef CPU_CASES
#undef CPU_CASE

// ---------------------------------------------------------------------------
// Lifecycle and the step

Cpu* cpu_init(void* mem, CpuReadHandler read, CpuWriteHandler write, CpuIdleHandler idle) {
  Cpu* cpu = (Cpu*)calloc(1, sizeof(Cpu));
  if (!cpu) return nullptr;
  cpu->mem = mem;
  cpu->read = read;
  cpu->write = write;
  cpu->idle = idle;
  return cpu;
}

void cpu_free(Cpu* cpu) { free(cpu); }

void cpu_reset(Cpu* cpu, bool hard) {
  if (hard) {
    cpu->a = 0;
    cpu->x = 0;
    cpu->y = 0;
    cpu->sp = 0;
    cpu->pc = 0;
    cpu->dp = 0;
    cpu->k = 0;
    cpu->db = 0;
    cpu->c = false;
    cpu->z = false;
    cpu->v = false;
    cpu->n = false;
    cpu->i = false;
    cpu->d = false;
    cpu->xf = false;
    cpu->mf = false;
    cpu->e = false;
    cpu->irqWanted = false;
  }
  cpu->waiting = false;
  cpu->stopped = false;
  cpu->nmiWanted = false;
  cpu->intWanted = false;
  cpu->resetWanted = true;
}

void cpu_runOpcode(Cpu* cpu) {
  if (cpu->resetWanted) {
    cpu_doReset(cpu);
    return;
  }
  if (cpu->stopped) {
    cpu_idleWait(cpu);
    return;
  }
  if (cpu->waiting) {
    // Any asserted interrupt line ends WAI, also an IRQ masked by I.
    if (cpu->irqWanted || cpu->nmiWanted) {
      cpu->waiting = false;
      cpu_idle(cpu);
      cpu_checkInt(cpu);
      cpu_idle(cpu);
    } else {
      cpu_idleWait(cpu);
    }
    return;
  }
  if (cpu->intWanted) {
    cpu_read(cpu, ((uint32_t)cpu->k << 16) | cpu->pc);
    cpu_doInterrupt(cpu);
    return;
  }
  CpuExecHook hook = cpu->execHook;
  if (hook && hook(cpu)) return;
  cpu_doOpcode(cpu, cpu_readOpcode(cpu));
}

void cpu_nmi(Cpu* cpu) { cpu->nmiWanted = true; }

void cpu_setIrq(Cpu* cpu, bool state) { cpu->irqWanted = state; }

void cpu_handleState(Cpu* cpu, StateHandler* sh) {
  sh_handleBools(sh, &cpu->c, &cpu->z, &cpu->v, &cpu->n, &cpu->i, &cpu->d, &cpu->xf, &cpu->mf, &cpu->e, &cpu->waiting,
                 &cpu->stopped, &cpu->irqWanted, &cpu->nmiWanted, &cpu->intWanted, &cpu->resetWanted, nullptr);
  sh_handleBytes(sh, &cpu->k, &cpu->db, nullptr);
  sh_handleWords(sh, &cpu->a, &cpu->x, &cpu->y, &cpu->sp, &cpu->pc, &cpu->dp, nullptr);
}
