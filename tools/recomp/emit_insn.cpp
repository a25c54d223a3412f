// The code of each instruction in a generated entry, by kind: memory
// operations, accumulator operations, flags, register transfers, the stack,
// branches, jumps, calls and returns, the processor's own operations and the
// block moves. Each kind's function writes the instructions it knows and
// leaves the others alone.
#include <cctype>
#include <cstring>

#include "decode.h"
#include "emit.h"

// Memory operations by name, with the stores and read-modify-writes that
// take the indexed modes' extra cycle always.
static bool isMemOp(const char* n) {
  // Matching is by exact name only, so the accumulator forms of ASL, INC and the like pass this
  // test too; emitMemoryOp has to turn them away by mode.
  static const char* ops[] = {"ORA", "AND", "EOR", "ADC", "STA", "LDA", "CMP", "SBC",
                              "LDX", "LDY", "STX", "STY", "STZ", "CPX", "CPY", "BIT",
                              "ASL", "ROL", "LSR", "ROR", "DEC", "INC", "TSB", "TRB"};
  for (const char* o : ops)
    if (!strcmp(o, n)) return true;
  return false;
}

static bool writesAlways(const char* n) {
  // The answer matters only for (dp),Y, abs,X and abs,Y. STX, STY, TSB and TRB write memory as
  // well, but have none of these modes.
  static const char* ops[] = {"STA", "STZ", "ASL", "ROL", "LSR", "ROR", "DEC", "INC"};
  for (const char* o : ops)
    if (!strcmp(o, n)) return true;
  return false;
}

// Gives the suffix of the shared operation's name, so "LDA" leads to a call of cpu_lda. The
// unsigned char cast keeps tolower's argument within its defined range.
static std::string lower(const char* n) {
  std::string s = n;
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// The operand's address (through the bank's copy of the addressing modes),
// then the shared memory operation on it.
static bool emitMemoryOp(RgEmitter& em, const RgInsnAt& at) {
  const RgOpInfo& oi = rg_opInfo(at.op);
  // ASL A and its kind share a name with the memory forms and are left to emitAccumulatorOp, as is
  // 0x89, BIT immediate. This test has to come before any output, because false passes the
  // instruction on to the next function.
  if (!isMemOp(oi.name) || oi.mode == M_ACC || at.op == 0x89) return false;
  const std::string fn = "cpu_" + lower(oi.name);
  const bool w = writesAlways(oi.name);
  const uint32_t f1 = at.f1, v = at.v;
  // Each mode handled here declares the same two names, lo and hi, in the generated text, and the
  // call after the switch takes them. The lines of two instructions therefore can't share one C++
  // scope.
  switch (oi.mode) {
    // The flag selects whose width sizes the immediate: true for the index registers (LDX, LDY,
    // CPX, CPY), false for the accumulator group.
    case M_IMMM: case M_IMMX:
      em.line("uint32_t lo; uint32_t hi = rc_adrImm(cpu, 0x%06xu, 0x%xu, &lo, %s);", f1, v,
              oi.mode == M_IMMX ? "true" : "false");
      break;
    case M_DP: em.line("uint32_t lo; uint32_t hi = rc_adrDp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_DPX: em.line("uint32_t lo; uint32_t hi = rc_adrDpx(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_DPY: em.line("uint32_t lo; uint32_t hi = rc_adrDpy(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_IDP: em.line("uint32_t lo; uint32_t hi = rc_adrIdp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_IDX: em.line("uint32_t lo; uint32_t hi = rc_adrIdx(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    // A read pays the indexing cycle only on a page crossing or with 16-bit index registers, a
    // write every time. So STA ($12),Y passes true and LDA ($12),Y false; abs,X and abs,Y below
    // follow the same rule.
    case M_IDY:
      em.line("uint32_t lo; uint32_t hi = rc_adrIdy(cpu, 0x%06xu, 0x%02xu, &lo, %s);", f1, v,
              w ? "true" : "false");
      break;
    case M_IDL: em.line("uint32_t lo; uint32_t hi = rc_adrIdl(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_ILY: em.line("uint32_t lo; uint32_t hi = rc_adrIly(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_SR: em.line("uint32_t lo; uint32_t hi = rc_adrSr(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_ISY: em.line("uint32_t lo; uint32_t hi = rc_adrIsy(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
    case M_ABS: em.line("uint32_t lo; uint32_t hi = rc_adrAbs(cpu, 0x%06xu, 0x%04xu, &lo);", f1, v); break;
    case M_ABX:
      em.line("uint32_t lo; uint32_t hi = rc_adrAbx(cpu, 0x%06xu, 0x%04xu, &lo, %s);", f1, v,
              w ? "true" : "false");
      break;
    case M_ABY:
      em.line("uint32_t lo; uint32_t hi = rc_adrAby(cpu, 0x%06xu, 0x%04xu, &lo, %s);", f1, v,
              w ? "true" : "false");
      break;
    case M_ABL: em.line("uint32_t lo; uint32_t hi = rc_adrAbl(cpu, 0x%06xu, 0x%06xu, &lo);", f1, v); break;
    case M_ALX: em.line("uint32_t lo; uint32_t hi = rc_adrAlx(cpu, 0x%06xu, 0x%06xu, &lo);", f1, v); break;
    // A mode without a case declares no lo and hi for the call below, so a new mode needs its own
    // case here.
    default: break;
  }
  em.line("%s(cpu, lo, hi);", fn.c_str());
  return true;
}

// The accumulator's shifts, rotations, increment and decrement, and BIT
// immediate (its operand a constant of the entry's width).
static bool emitAccumulatorOp(RgEmitter& em, const RgInsnAt& at) {
  const uint8_t op = at.op;
  const bool m8 = at.m8;
  // The width is settled while generating: the emitted code holds just one of the two forms and no
  // width test. A8 is the same fact as source text, for the last argument of cpu_setZN.
  const char* A8 = m8 ? "true" : "false";
  const uint32_t f1 = at.f1, v = at.v;
  switch (op) {
    case 0x0a:
      em.line("cpu_adrImp(cpu);");
      // Carry is taken from the old top bit, so it must be written before a changes. The 8-bit
      // form keeps the high byte: a = 0x1281 gives 0x1202 with carry set.
      if (m8) em.line("cpu->c = cpu->a & 0x80; cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a << 1) & 0xff));");
      else em.line("cpu->c = cpu->a & 0x8000; cpu->a = (uint16_t)(cpu->a << 1);");
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    case 0x4a:
      em.line("cpu_adrImp(cpu);");
      // The low byte is masked before the shift, or bit 8 would slide into bit 7: a = 0x0180 has
      // to give 0x0140.
      if (m8) em.line("cpu->c = cpu->a & 1; cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & 0xff) >> 1));");
      else em.line("cpu->c = cpu->a & 1; cpu->a = (uint16_t)(cpu->a >> 1);");
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    case 0x2a:
      em.line("cpu_adrImp(cpu);");
      // The old carry is saved because the next line overwrites it before shifting it in. The
      // brace opened here is closed at the end of both forms below, so each must keep its closing
      // brace.
      em.line("{ const uint16_t c = cpu->c ? 1 : 0;");
      if (m8) em.line("cpu->c = cpu->a & 0x80; cpu->a = (uint16_t)((cpu->a & 0xff00) | (((cpu->a << 1) | c) & 0xff)); }");
      else em.line("cpu->c = cpu->a & 0x8000; cpu->a = (uint16_t)((cpu->a << 1) | c); }");
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    case 0x6a:
      em.line("cpu_adrImp(cpu);");
      // Here the saved carry enters at the top: 8-bit a = 0x1201 with carry set gives 0x1280, and
      // carry is set again from the old bit 0.
      em.line("{ const bool c = cpu->c; cpu->c = cpu->a & 1;");
      if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & 0xff) >> 1) | (c ? 0x80 : 0)); }");
      else em.line("cpu->a = (uint16_t)((cpu->a >> 1) | (c ? 0x8000 : 0)); }");
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    case 0x1a: case 0x3a: {
      const char* d = op == 0x1a ? "+" : "-";
      em.line("cpu_adrImp(cpu);");
      // The 8-bit count never carries into the high byte: 0x12FF plus 1 gives 0x1200. The carry
      // flag isn't touched in either width.
      if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a %s 1) & 0xff));", d);
      else em.line("cpu->a = (uint16_t)(cpu->a %s 1);", d);
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    }
    // Only Z is written. N and V keep their values, unlike with BIT on memory.
    case 0x89:
      if (m8) {
        // The interrupt check goes just before the instruction's last cycle, a pattern the other
        // kinds follow too. Where a word access comes last, the check isn't written out and the
        // word helper gets true as its final argument instead, as in the 16-bit form below.
        em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v & 0xff);
        em.line("cpu->z = (0x%02xu & (cpu->a & 0xff)) == 0;", v & 0xff);
      } else {
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, true);", f1, v & 0xffff);
        em.line("cpu->z = (0x%04xu & cpu->a) == 0;", v & 0xffff);
      }
      return true;
    default:
      return false;
  }
}

// The flag operations and NOP.
static bool emitFlagOp(RgEmitter& em, const RgInsnAt& at) {
  // cpu_adrImp is emitted ahead of the flag change, so for CLI and SEI it still runs with the old
  // i. Swapping the two would change what it sees. NOP consists of that call alone.
  switch (at.op) {
    case 0x18: em.line("cpu_adrImp(cpu); cpu->c = false;"); return true;
    case 0x38: em.line("cpu_adrImp(cpu); cpu->c = true;"); return true;
    case 0x58: em.line("cpu_adrImp(cpu); cpu->i = false;"); return true;
    case 0x78: em.line("cpu_adrImp(cpu); cpu->i = true;"); return true;
    case 0xb8: em.line("cpu_adrImp(cpu); cpu->v = false;"); return true;
    case 0xd8: em.line("cpu_adrImp(cpu); cpu->d = false;"); return true;
    case 0xf8: em.line("cpu_adrImp(cpu); cpu->d = true;"); return true;
    case 0xea: em.line("cpu_adrImp(cpu);"); return true;
    default: return false;
  }
}

// The register transfers, the index increments and decrements, and XBA.
static bool emitRegisterOp(RgEmitter& em, const RgInsnAt& at) {
  const uint8_t op = at.op;
  const bool m8 = at.m8, x8 = at.x8;
  const char* A8 = m8 ? "true" : "false";
  const char* X8 = x8 ? "true" : "false";
  switch (op) {
    // TCS and TXS leave N and Z alone. TSC, TCD and TDC set them from all 16 bits whatever the
    // accumulator's width, hence the fixed false.
    case 0x1b: em.line("cpu_adrImp(cpu); cpu->sp = cpu->a;"); return true;
    case 0x9a: em.line("cpu_adrImp(cpu); cpu->sp = cpu->x;"); return true;
    case 0x3b: em.line("cpu_adrImp(cpu); cpu->a = cpu->sp; cpu_setZN(cpu, cpu->a, false);"); return true;
    case 0x5b: em.line("cpu_adrImp(cpu); cpu->dp = cpu->a; cpu_setZN(cpu, cpu->dp, false);"); return true;
    case 0x7b: em.line("cpu_adrImp(cpu); cpu->a = cpu->dp; cpu_setZN(cpu, cpu->a, false);"); return true;
    // The destination's width rules: with 16-bit index registers the whole of a is copied, even
    // while the accumulator is 8 bits wide. With 8-bit ones the index register's high byte becomes
    // zero.
    case 0xaa: case 0xa8: {
      const char* r = op == 0xaa ? "x" : "y";
      em.line("cpu_adrImp(cpu);");
      if (x8) em.line("cpu->%s = cpu->a & 0xff;", r);
      else em.line("cpu->%s = cpu->a;", r);
      em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
      return true;
    }
    // Here the accumulator's width rules, and its high byte survives an 8-bit transfer: a = 0x1234
    // and x = 0x0056 give 0x1256.
    case 0x8a: case 0x98: {
      const char* r = op == 0x8a ? "x" : "y";
      em.line("cpu_adrImp(cpu);");
      if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | (cpu->%s & 0xff));", r);
      else em.line("cpu->a = cpu->%s;", r);
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    }
    case 0x9b: case 0xbb: {
      const char* d = op == 0x9b ? "y" : "x";
      const char* r = op == 0x9b ? "x" : "y";
      em.line("cpu_adrImp(cpu);");
      if (x8) em.line("cpu->%s = cpu->%s & 0xff;", d, r);
      else em.line("cpu->%s = cpu->%s;", d, r);
      em.line("cpu_setZN(cpu, cpu->%s, %s);", d, X8);
      return true;
    }
    case 0xba:
      em.line("cpu_adrImp(cpu);");
      // Only the low byte of the stack pointer arrives: sp = 0x01FF gives x = 0x00FF.
      if (x8) em.line("cpu->x = cpu->sp & 0xff;");
      else em.line("cpu->x = cpu->sp;");
      em.line("cpu_setZN(cpu, cpu->x, %s);", X8);
      return true;
    case 0xe8: case 0xc8: case 0xca: case 0x88: {
      const char* r = (op == 0xe8 || op == 0xca) ? "x" : "y";
      const char* d = (op == 0xe8 || op == 0xc8) ? "+" : "-";
      em.line("cpu_adrImp(cpu);");
      // The mask makes 8-bit counting wrap: INX from 0xFF gives 0, DEX from 0 gives 0xFF.
      if (x8) em.line("cpu->%s = (cpu->%s %s 1) & 0xff;", r, r, d);
      else em.line("cpu->%s = (uint16_t)(cpu->%s %s 1);", r, r, d);
      em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
      return true;
    }
    // XBA swaps both bytes in either width, but N and Z come from the new low byte, hence the
    // fixed true. a = 0x1280 becomes 0x8012 with N clear.
    case 0xeb:
      em.line("cpu->a = (uint16_t)((cpu->a >> 8) | (cpu->a << 8));");
      em.line("cpu_setZN(cpu, cpu->a, true);");
      em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_idle(cpu);");
      return true;
    default:
      return false;
  }
}

// Pushes and pulls, PEA, PEI and PER.
static bool emitStackOp(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint8_t op = at.op;
  const bool m8 = at.m8, x8 = at.x8;
  const char* A8 = m8 ? "true" : "false";
  const char* X8 = x8 ? "true" : "false";
  const uint32_t f1 = at.f1, v = at.v;
  switch (op) {
    case 0x08: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu_getFlags(cpu));"); return true;
    case 0x28:
      em.line("cpu_idle(cpu); cpu_idle(cpu); cpu_checkInt(cpu);");
      em.line("cpu_setFlags(cpu, cpu_pullByte(cpu));");
      // The pulled flags may change both widths, so the entry's state no longer holds for certain.
      // Plp makes the continuation compare the real mf and xf before it jumps to another entry.
      cont = RgCont::Plp;
      return true;
    case 0x48: case 0xda: case 0x5a: {
      const char* r = op == 0x48 ? "a" : op == 0xda ? "x" : "y";
      // PHA goes by the accumulator's width, PHX and PHY by that of the index registers.
      const bool b = op == 0x48 ? m8 : x8;
      em.line("cpu_idle(cpu);");
      if (b) em.line("cpu_checkInt(cpu); cpu_pushByte(cpu, (uint8_t)cpu->%s);", r);
      else em.line("cpu_pushWord(cpu, cpu->%s, true);", r);
      return true;
    }
    case 0x68:
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      // An 8-bit PLA replaces the low byte only, whereas PLX and PLY below assign the whole
      // register, so nothing of its old high byte remains.
      if (m8) em.line("cpu_checkInt(cpu); cpu->a = (uint16_t)((cpu->a & 0xff00) | cpu_pullByte(cpu));");
      else em.line("cpu->a = cpu_pullWord(cpu, true);");
      em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
      return true;
    case 0xfa: case 0x7a: {
      const char* r = op == 0xfa ? "x" : "y";
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      if (x8) em.line("cpu_checkInt(cpu); cpu->%s = cpu_pullByte(cpu);", r);
      else em.line("cpu->%s = cpu_pullWord(cpu, true);", r);
      em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
      return true;
    }
    case 0x8b: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu->db);"); return true;
    case 0xab:
      em.line("cpu_idle(cpu); cpu_idle(cpu); cpu_checkInt(cpu);");
      em.line("cpu->db = cpu_pullByte(cpu); cpu_setZN(cpu, cpu->db, true);");
      return true;
    case 0x0b: em.line("cpu_idle(cpu); cpu_pushWord(cpu, cpu->dp, true);"); return true;
    case 0x2b:
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      em.line("cpu->dp = cpu_pullWord(cpu, true); cpu_setZN(cpu, cpu->dp, false);");
      return true;
    case 0x4b: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu->k);"); return true;
    // PEA pushes its operand itself, written into the generated code as a constant; no data is
    // read from memory.
    case 0xf4:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      em.line("cpu_pushWord(cpu, 0x%04x, true);", v);
      return true;
    case 0xd4:
      em.line("uint32_t lo; uint32_t hi = rc_adrDp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v);
      // PEI pushes the word stored at the direct page address, not the data that word points to.
      em.line("const uint16_t w = cpu_readWord(cpu, lo, hi, false);");
      em.line("cpu_pushWord(cpu, w, true);");
      return true;
    case 0x62:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      em.line("cpu_idle(cpu);");
      // The sum is worked out while generating and wraps within the bank: next = 0x8003 with
      // operand 0xFFFD pushes 0x8000.
      em.line("cpu_pushWord(cpu, 0x%04x, true);", (at.next + v) & 0xffff);
      return true;
    default:
      return false;
  }
}

// The conditional branches, BRA and BRL.
static bool emitBranch(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint8_t op = at.op;
  const uint32_t f1 = at.f1, v = at.v;
  switch (op) {
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
    case 0x80: {
      // The opcode's top three bits index this table, so its order is fixed: BCS, 0xB0, gives 5
      // and picks "cpu->c". BRA's 0x80 would give 4, BCC's condition, and is therefore singled out
      // first.
      static const char* conds[8] = {"!cpu->n", "cpu->n", "!cpu->v", "cpu->v",
                                     "!cpu->c", "cpu->c", "!cpu->z", "cpu->z"};
      const char* c = op == 0x80 ? "true" : conds[op >> 5];
      // Narrowing to int8_t before widening keeps the sign: operand 0xFE is emitted as -2.
      em.line("rc_branch(cpu, %s, 0x%06xu, %d);", c, f1, (int)(int8_t)v);
      // Branch has the continuation compare cpu->pc with the target at run time. BRA has just one
      // outcome, so Jump can go there without a test.
      cont = op == 0x80 ? RgCont::Jump : RgCont::Branch;
      return true;
    }
    case 0x82:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      // The Jump continuation calls rg_targetOf with the same arguments to choose its label, so pc
      // and the label agree.
      em.line("cpu->pc = 0x%04x;", rg_targetOf(at.in, at.adr));
      em.line("cpu_checkInt(cpu); cpu_idle(cpu);");
      cont = RgCont::Jump;
      return true;
    default:
      return false;
  }
}

// The jumps: JMP abs goes on at its target, the others return.
static bool emitJump(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint32_t bank = at.bank, f1 = at.f1, f3 = at.f3, v = at.v;
  switch (at.op) {
    case 0x4c:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, true);", f1, v);
      em.line("cpu->pc = 0x%04x;", v);
      // JMP abs returns from its own case because its target is a constant in the same bank. The
      // cases that break share the Return after the switch: their target is read at run time or
      // names its own bank.
      cont = RgCont::Jump;
      return true;
    case 0x5c:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v & 0xffff);
      em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f3, v >> 16);
      // k and pc change only once the whole operand has been fetched. Operand 0x123456 sets k to
      // 0x12 and pc to 0x3456.
      em.line("cpu->k = 0x%02x; cpu->pc = 0x%04x;", v >> 16, v & 0xffff);
      break;
    case 0x6c:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      // The pointer lies in bank 0, and the address of its high byte wraps there: JMP ($FFFF)
      // reads 0xFFFF and then 0x0000.
      em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, true);", v, (v + 1) & 0xffff);
      break;
    case 0x7c:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      em.line("cpu_idle(cpu);");
      // This pointer lies in the program's own bank. Adding x wraps at 16 bits, and so does the
      // step to the second byte: operand 0xFFF0 with x = 0x0020 reads at 0x0010 of the same bank.
      em.line("const uint16_t p = (uint16_t)(0x%04xu + cpu->x);", v);
      em.line("cpu->pc = cpu_readWord(cpu, 0x%06xu | p, 0x%06xu | (uint16_t)(p + 1), true);", bank, bank);
      break;
    case 0xdc:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      // Three bytes are read from bank 0. The word isn't the last access, so it gets false and the
      // check is emitted before the bank byte.
      em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, false);", v, (v + 1) & 0xffff);
      em.line("cpu_checkInt(cpu);");
      em.line("cpu->k = cpu_read(cpu, 0x%04xu);", (v + 2) & 0xffff);
      break;
    default:
      return false;
  }
  cont = RgCont::Return;
  return true;
}

// The calls and returns: all go back to the dispatcher.
static bool emitCallReturn(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint32_t bank = at.bank, f1 = at.f1, f2 = at.f2, f3 = at.f3, v = at.v;
  const uint16_t next = at.next;
  switch (at.op) {
    case 0x20:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
      em.line("cpu_idle(cpu);");
      // The pushed address is that of the call's last byte, and RTS and RTL add the 1 back. A JSR
      // at 0x8000 has next = 0x8003 and pushes 0x8002.
      em.line("cpu_pushWord(cpu, 0x%04x, true);", (uint16_t)(next - 1));
      em.line("cpu->pc = 0x%04x;", v);
      break;
    case 0x22:
      em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v & 0xffff);
      // The caller's bank must be on the stack before the last line of this case overwrites k. It
      // goes below the return address, matching RTL, which pulls the word first and the bank after
      // it.
      em.line("cpu_pushByte(cpu, cpu->k);");
      em.line("cpu_idle(cpu);");
      em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f3, v >> 16);
      em.line("cpu_pushWord(cpu, 0x%04x, true);", (uint16_t)(next - 1));
      em.line("cpu->pc = 0x%04x; cpu->k = 0x%02x;", v & 0xffff, v >> 16);
      break;
    case 0xfc:
      // The return address is pushed between the two operand fetches, so they are emitted as
      // separate byte fetches. For this three-byte instruction a + 2 is the same address as next -
      // 1.
      em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v & 0xff);
      em.line("cpu_pushWord(cpu, 0x%04x, false);", (uint16_t)(at.a + 2));
      em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f2, v >> 8);
      em.line("cpu_idle(cpu);");
      em.line("const uint16_t p = (uint16_t)(0x%04xu + cpu->x);", v);
      em.line("cpu->pc = cpu_readWord(cpu, 0x%06xu | p, 0x%06xu | (uint16_t)(p + 1), true);", bank, bank);
      break;
    case 0x60:
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      em.line("cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);");
      em.line("cpu_checkInt(cpu); cpu_idle(cpu);");
      break;
    case 0x6b:
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      em.line("cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);");
      em.line("cpu_checkInt(cpu); cpu->k = cpu_pullByte(cpu);");
      break;
    case 0x40:
      em.line("cpu_idle(cpu); cpu_idle(cpu);");
      // The flags come off first, as BRK and COP push them last. The address gets no 1 added,
      // since those two push pc itself. The flags may also change the widths, which the Return
      // below allows for by leaving the choice of the next entry to the dispatcher.
      em.line("cpu_setFlags(cpu, cpu_pullByte(cpu));");
      em.line("cpu->pc = cpu_pullWord(cpu, false);");
      em.line("cpu_checkInt(cpu); cpu->k = cpu_pullByte(cpu);");
      break;
    default:
      return false;
  }
  cont = RgCont::Return;
  return true;
}

// BRK, COP, REP, SEP, XCE, WAI, STP and WDM.
static bool emitProcessorOp(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint8_t op = at.op;
  const uint32_t f1 = at.f1, v = at.v;
  switch (op) {
    case 0x00: case 0x02:
      em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
      em.line("cpu_pushByte(cpu, cpu->k);");
      // Unlike the calls, this pushes pc as it stands at run time, so pc must already be past the
      // signature byte when these lines run.
      em.line("cpu_pushWord(cpu, cpu->pc, false);");
      // The flags are saved before i and d change on the next line, so that RTI brings the old
      // ones back.
      em.line("cpu_pushByte(cpu, cpu_getFlags(cpu));");
      em.line("cpu->k = 0; cpu->i = true; cpu->d = false;");
      // The vector is the only difference between the two: BRK reads 0xFFE6 and 0xFFE7, COP 0xFFE4
      // and 0xFFE5.
      em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, true);", op == 0 ? 0xffe6 : 0xffe4,
              op == 0 ? 0xffe7 : 0xffe5);
      cont = RgCont::Return;
      return true;
    case 0xc2: case 0xe2:
      em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
      em.line("cpu_checkInt(cpu);");
      // REP clears the mask's bits and SEP sets them: with mask 0x30, REP turns flags 0xB5 into
      // 0x85, and SEP turns them back. The cast drops the high bits that the complement sets.
      if (op == 0xc2) em.line("cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) & ~0x%02xu));", v);
      else em.line("cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) | 0x%02xu));", v);
      em.line("cpu_idle(cpu);");
      cont = RgCont::Mode;
      return true;
    case 0xfb:
      em.line("cpu_adrImp(cpu);");
      em.line("{ const bool t = cpu->c; cpu->c = cpu->e; cpu->e = t; }");
      // This has to follow the swap, so that cpu_setFlags runs with the new e.
      em.line("cpu_setFlags(cpu, cpu_getFlags(cpu));");
      cont = RgCont::Return;
      return true;
    case 0xcb:
      // Returning afterwards keeps a following entry in the chunk from running straight on while
      // waiting is set; STP does the same with stopped.
      em.line("cpu->waiting = true; cpu_idle(cpu); cpu_idle(cpu);");
      cont = RgCont::Return;
      return true;
    case 0xdb:
      em.line("cpu->stopped = true; cpu_idle(cpu); cpu_idle(cpu);");
      cont = RgCont::Return;
      return true;
    case 0x42:
      em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
      // WDM does nothing but fetch its second byte, and cont keeps the caller's Next.
      return true;
    default:
      return false;
  }
}

// MVN and MVP: one byte per pass, the entry repeated until the count runs out.
static bool emitBlockMove(RgEmitter& em, const RgInsnAt& at, RgCont& cont) {
  const uint8_t op = at.op;
  if (op != 0x54 && op != 0x44) return false;
  const uint32_t v = at.v;
  // The operand's low byte is the destination bank: operand 0x7E7F moves from bank 0x7E to bank
  // 0x7F.
  const uint8_t dst = (uint8_t)v, src = (uint8_t)(v >> 8);
  // MVN steps both index registers upward, MVP downward.
  const char* d = op == 0x54 ? "+" : "-";
  em.line("rc_f8(cpu, 0x%06xu, 0x%02x); rc_f8(cpu, 0x%06xu, 0x%02x);", at.f1, dst, at.f2, src);
  // Every pass sets the data bank, so it is still the destination bank once the move is over.
  em.line("cpu->db = 0x%02x;", dst);
  em.line("const uint8_t b = cpu_read(cpu, 0x%06xu | cpu->x);", (uint32_t)src << 16);
  em.line("cpu_write(cpu, 0x%06xu | cpu->y, b);", (uint32_t)dst << 16);
  // a holds the number of bytes minus one and counts in full 16 bits whatever the accumulator's
  // width: a = 0 moves one byte, wraps to 0xFFFF and ends the move.
  em.line("cpu->a--; cpu->x = (uint16_t)(cpu->x %s 1); cpu->y = (uint16_t)(cpu->y %s 1);", d, d);
  // While bytes remain, pc goes back to this instruction, so leaving between passes resumes the
  // same move. The Repeat continuation tests this pc to tell another pass from the end.
  em.line("if (cpu->a != 0xffff) cpu->pc = 0x%04x;", at.a);
  // With 8-bit index registers the step must wrap within the byte: 0xFF plus 1 has to become 0,
  // not 0x100.
  em.line("if (cpu->xf) { cpu->x &= 0xff; cpu->y &= 0xff; }");
  em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_idle(cpu);");
  cont = RgCont::Repeat;
  return true;
}

RgCont rg_emitInsn(RgEmitter& em, const RgInsnAt& at) {
  // Next stands for the kinds that don't take cont, and for those that leave it alone, such as
  // pushes and WDM.
  RgCont cont = RgCont::Next;
  // A function that returns false has written nothing, and || stops at the first that returns
  // true, so one kind alone writes the instruction. A new kind must keep to this, or its lines
  // would mix with another's.
  if (emitMemoryOp(em, at) || emitAccumulatorOp(em, at) || emitFlagOp(em, at) ||
      emitRegisterOp(em, at) || emitStackOp(em, at, cont) || emitBranch(em, at, cont) ||
      emitJump(em, at, cont) || emitCallReturn(em, at, cont) || emitProcessorOp(em, at, cont) ||
      emitBlockMove(em, at, cont))
    return cont;
  // An opcode that no kind claims becomes an #error in the generated text, so compiling that text
  // stops with the opcode's number.
  em.line("#error unhandled opcode %02x", at.op);
  return cont;
}
