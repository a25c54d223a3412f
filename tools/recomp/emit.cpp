// The emitter: the chunk functions of the entries (label, pc, the call of
// the instruction's one definition, the count and the continuation), the
// bank files and the chunk tables.
#include "emit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "decode.h"
#include "words.h"

void RgEmitter::line(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  out += "  ";
  out += buf;
  out += '\n';
}

std::string RgEmitter::go(uint32_t adr, int state) const {
  if (has(adr, state)) return rg_fmt("goto L_%04x_%d;", adr & 0xffff, state);
  return "return true;";
}

static const char* kExit = "if (RC_MUST_RETURN(cpu, rc_at)) return true;";

// The state REP, SEP or PLP is expected to leave, or -1 where the list says
// the PLP always returns to the dispatcher. After PLP: as the list says,
// else a state in which the next instruction has an entry here (preferring
// the entry's own).
static int expectedState(const RgEmitter& em, const RgInsnAt& at, RgCont cont) {
  if (cont == RgCont::Mode) return rg_applyMask(at.s, at.op, (uint8_t)at.v);
  auto it = em.list.plp.find(at.adr);
  if (it != em.list.plp.end() && it->second == rg_plpReturns) return -1;
  if (it != em.list.plp.end()) return it->second;
  int t = at.s;
  if (!em.has(at.nextAdr, at.s))
    for (int c = 0; c < 4; c++)
      if (em.has(at.nextAdr, c)) {
        t = c;
        break;
      }
  return t;
}

// After a conditional branch: its target or the next instruction.
static void emitBranchCont(RgEmitter& em, const RgInsnAt& at) {
  const int s = at.s;
  const uint32_t t = at.bank | rg_targetOf(at.in, at.adr);
  if (!em.has(t, s) && !em.has(at.nextAdr, s)) {
    em.line("return true;");
    return;
  }
  em.line("%s", kExit);
  if (em.has(t, s)) em.line("if (cpu->pc == 0x%04x) goto L_%04x_%d;", t & 0xffff, t & 0xffff, s);
  else em.line("if (cpu->pc == 0x%04x) return true;", t & 0xffff);
  em.line("%s", em.go(at.nextAdr, s).c_str());
}

// After REP, SEP or PLP: the next instruction's entry in the expected state
// when the new state is that one.
static void emitStateCont(RgEmitter& em, const RgInsnAt& at, RgCont cont) {
  const int t = expectedState(em, at, cont);
  if (t < 0) {
    em.line("return true;");  // the list says: always back to the dispatcher
    return;
  }
  if (em.has(at.nextAdr, t)) {
    em.line("%s", kExit);
    em.line("if (cpu->mf == %s && cpu->xf == %s) goto L_%04x_%d;", (t & 1) ? "true" : "false",
            (t & 2) ? "true" : "false", at.next, t);
  }
  em.line("return true;");
}

static void emitContinuation(RgEmitter& em, const RgInsnAt& at, RgCont cont) {
  const int s = at.s;
  switch (cont) {
    case RgCont::Next:
      if (em.has(at.nextAdr, s)) {
        em.line("%s", kExit);
        em.line("goto L_%04x_%d;", at.next, s);
      } else {
        em.line("return true;");
      }
      break;
    case RgCont::Return: em.line("return true;"); break;
    case RgCont::Branch: emitBranchCont(em, at); break;
    case RgCont::Jump: {
      const uint32_t t = at.bank | rg_targetOf(at.in, at.adr);
      if (em.has(t, s)) {
        em.line("%s", kExit);
        em.line("goto L_%04x_%d;", t & 0xffff, s);
      } else {
        em.line("return true;");
      }
      break;
    }
    case RgCont::Repeat:
      em.line("%s", kExit);
      em.line("if (cpu->pc == 0x%04x) goto L_%04x_%d;", at.a, at.a, s);
      em.line("%s", em.go(at.nextAdr, s).c_str());
      break;
    case RgCont::Mode:
    case RgCont::Plp: emitStateCont(em, at, cont); break;
  }
}

RgCont rg_contOf(uint8_t op) {
  switch (rg_flowOf(op)) {
    case cpu_flowNext: return RgCont::Next;
    case cpu_flowBranch: return RgCont::Branch;
    case cpu_flowBranchAlways:
    case cpu_flowJump: return RgCont::Jump;
    case cpu_flowMove: return RgCont::Repeat;
    case cpu_flowMode: return RgCont::Mode;
    case cpu_flowPull: return RgCont::Plp;
    case cpu_flowCall:
    case cpu_flowCallOut:
    case cpu_flowReturn:
    case cpu_flowEnd:
    case cpu_flowWait:
    case cpu_flowExchange: return RgCont::Return;
  }
  return RgCont::Return;
}

// Emits one entry: the label, pc, the instruction's one definition (opcode
// fetch, operand fetches at their addresses and the sequence, with the
// operand of this entry and its state), the count and the continuation.
static void emitEntry(RgEmitter& em, uint32_t adr, int s, const RgInsn& in) {
  const uint32_t bank = adr & 0xff0000;
  const uint16_t a = (uint16_t)adr;
  const uint16_t next = (uint16_t)(a + in.length);
  const RgInsnAt at{.in = in,
                    .op = in.op,
                    .adr = adr,
                    .s = s,
                    .bank = bank,
                    .a = a,
                    .next = next,
                    .nextAdr = bank | next,
                    .v = in.operand};
  auto n = em.list.names.find(adr);
  std::string label = rg_fmt("L_%04x_%d:", a, s);
  const std::string operand = rg_operandText(in, adr);
  std::string comment = rg_fmt(" // %s%s%s", cpu_opName(in.op), operand.empty() ? "" : " ", operand.c_str());
  if (n != em.list.names.end()) comment += " " + n->second;
  em.out += label + comment + "\n";
  em.line("cpu->pc = 0x%04x;", next);
  em.line("rc_insn<0x%02x, %d>(cpu, 0x%06xu, 0x%xu);", in.op, s, adr, in.operand);
  em.line("rc_icount++;");
  emitContinuation(em, at, rg_contOf(in.op));
}

// A jump to the label that follows at once is a fall-through: dropped.
static std::string dropFallThroughJumps(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size() - 1;
    const std::string line = text.substr(pos, eol - pos + 1);
    pos = eol + 1;
    if (line.rfind("  goto L_", 0) == 0 && line.size() > 8) {
      const std::string label = line.substr(7, line.size() - 9);  // "L_xxxx_s"
      if (text.compare(pos, label.size() + 1, label + ":") == 0) continue;
    }
    out += line;
  }
  return out;
}

std::string rg_emitChunk(const RgImage& img, const RgList& list, uint32_t window, const std::vector<RgEntry>& entries) {
  std::set<RgEntry> in(entries.begin(), entries.end());
  RgEmitter em{img, list, in, {}};
  const uint32_t idx = window >> 10;
  if (in.empty()) {
    // A declared window whose rules are not written yet: every key goes to
    // the interpreter, and nothing is touched.
    return rg_fmt("bool rc_chunk_%04x(Cpu* cpu) {\n  (void)cpu;\n  return false;\n}\n\n", idx);
  }
  em.out += rg_fmt("bool rc_chunk_%04x(Cpu* cpu) {\n", idx);
  em.out += "  [[maybe_unused]] const RcChunkEntry rc_at = rc_enterChunk(cpu);\n";
  em.out += "  switch (((uint32_t)cpu->xf << 17) | ((uint32_t)cpu->mf << 16) | cpu->pc) {\n";
  for (const RgEntry& e : in)
    em.out += rg_fmt("    case 0x%05xu: goto L_%04x_%d;\n", ((uint32_t)e.state << 16) | (e.adr & 0xffff),
                     e.adr & 0xffff, e.state);
  em.out += "    default: return false;\n  }\n";
  // Emit state by state in address order, so that straight code falls
  // through label to label.
  for (int s = 0; s < 4; s++)
    for (const RgEntry& e : in)
      if (e.state == s) emitEntry(em, e.adr, e.state, rg_decode(img, e.adr, e.state));
  em.out += "}\n\n";
  return dropFallThroughJumps(em.out);
}

static const char* kFileHead =
    "// Generated by the code generator from the ROM image and the entry list.\n"
    "// Do not edit; the build writes it again.\n";

// Every chunk's file: a listed bank's window w in part w mod N, any other
// bank's in the other file; false when there is none.
static bool assignFiles(const std::map<uint32_t, std::vector<RgEntry>>& chunks, const RgOutput& out,
                        std::map<std::string, std::vector<uint32_t>>& files, std::string& err) {
  auto fileName = [&](int bank, int part) {
    if (part == 0) return rg_fmt("bank_%02x.cpp", bank);
    return rg_fmt("bank_%02x_%d.cpp", bank, part);
  };
  for (int b : out.banks)
    for (int p = 0; p < out.parts; p++) files[fileName(b, p)];
  if (!out.otherFile.empty()) files[out.otherFile];
  for (auto& [idx, entries] : chunks) {
    const int bank = (int)(idx >> 6);
    if (std::find(out.banks.begin(), out.banks.end(), bank) != out.banks.end()) {
      const int part = (int)((idx & 63) % (uint32_t)out.parts);
      files[fileName(bank, part)].push_back(idx);
    } else if (!out.otherFile.empty()) {
      files[out.otherFile].push_back(idx);
    } else {
      err = rg_fmt("entries in bank $%02x, which has no output file", bank);
      return false;
    }
  }
  return true;
}

// table.cpp: the chunk tables of the banks that have chunks, and the count.
static std::string tableText(const std::map<uint32_t, std::vector<RgEntry>>& chunks, int entries) {
  std::string t = kFileHead;
  t += "#include \"rc_rt.h\"\n\n";
  for (auto& [idx, e] : chunks) t += rg_fmt("bool rc_chunk_%04x(Cpu* cpu);\n", idx);
  t += "\n";
  std::set<int> banks;
  for (auto& [idx, e] : chunks) banks.insert((int)(idx >> 6));
  for (int b : banks) {
    t += rg_fmt("static const RcChunkFn rc_bank_%02x[64] = {\n", b);
    for (int w = 0; w < 64; w++) {
      const uint32_t idx = (uint32_t)b * 64 + (uint32_t)w;
      if (chunks.count(idx)) t += rg_fmt("    rc_chunk_%04x,\n", idx);
      else t += "    nullptr,\n";
    }
    t += "};\n\n";
  }
  t += "const RcChunkFn* const rc_banks[256] = {\n";
  for (int b = 0; b < 256; b++) {
    if (banks.count(b)) t += rg_fmt("    rc_bank_%02x,\n", b);
    else t += "    nullptr,\n";
  }
  t += "};\n\n";
  t += rg_fmt("const int rc_insn_count = %d;\n", entries);
  return t;
}

bool rg_emit(const RgImage* img, const RgList& list, const RgResult& res, const RgOutput& out, std::string& err,
             long* linesWritten, int* filesWritten) {
  // Group the entries by chunk (bank * 64 + window).
  std::map<uint32_t, std::vector<RgEntry>> chunks;
  for (const RgEntry& e : res.entries) chunks[e.adr >> 10].push_back(e);
  // Every declared window has its chunk, with or without entries (only with
  // an image: without one the table stays null).
  if (img && img->snes)
    for (const RgWindow& w : list.windows) chunks[w.start >> 10];

  std::map<std::string, std::vector<uint32_t>> files;
  if (!assignFiles(chunks, out, files, err)) return false;

  long lines = 0;
  int written = 0;
  auto count = [&](const std::string& s) { lines += (long)std::count(s.begin(), s.end(), '\n'); };
  for (auto& [name, idxs] : files) {
    std::string text = kFileHead;
    text += "#include \"rc_helpers.h\"\n#include \"rc_rt.h\"\n\n";
    for (uint32_t idx : idxs) text += rg_emitChunk(*img, list, idx << 10, chunks[idx]);
    count(text);
    if (!rg_writeIfChanged(out.dir + "/" + name, text, err, &written)) return false;
  }
  const std::string t = tableText(chunks, (int)res.entries.size());
  count(t);
  if (!rg_writeIfChanged(out.dir + "/table.cpp", t, err, &written)) return false;
  if (linesWritten) *linesWritten = lines;
  if (filesWritten) *filesWritten = written;
  return true;
}
