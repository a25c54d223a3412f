// NOTE: placeholder until the interpreter lands.
#include "cpu.h"

#include <cstdlib>

CpuExecHook cpu_execHook = nullptr;

Cpu* cpu_init(void* mem, CpuReadHandler read, CpuWriteHandler write, CpuIdleHandler idle) {
  Cpu* cpu = (Cpu*)calloc(1, sizeof(Cpu));
  cpu->mem = mem;
  cpu->read = read;
  cpu->write = write;
  cpu->idle = idle;
  return cpu;
}
void cpu_free(Cpu* cpu) { free(cpu); }
void cpu_reset(Cpu* cpu, bool hard) {
  (void)hard;
  cpu->resetWanted = true;
}
void cpu_runOpcode(Cpu* cpu) { cpu->idle(cpu->mem, false); }
void cpu_nmi(Cpu* cpu) { cpu->nmiWanted = true; }
void cpu_setIrq(Cpu* cpu, bool state) { cpu->irqWanted = state; }
uint8_t cpu_getFlags(Cpu* cpu) { (void)cpu; return 0; }
void cpu_setFlags(Cpu* cpu, uint8_t value) { (void)cpu; (void)value; }
void cpu_handleState(Cpu* cpu, StateHandler* sh) {
  sh_handleBools(sh, &cpu->c, &cpu->z, &cpu->v, &cpu->n, &cpu->i, &cpu->d, &cpu->xf, &cpu->mf,
                 &cpu->e, &cpu->waiting, &cpu->stopped, &cpu->irqWanted, &cpu->nmiWanted,
                 &cpu->intWanted, &cpu->resetWanted, nullptr);
  sh_handleBytes(sh, &cpu->k, &cpu->db, nullptr);
  sh_handleWords(sh, &cpu->a, &cpu->x, &cpu->y, &cpu->sp, &cpu->pc, &cpu->dp, nullptr);
}
