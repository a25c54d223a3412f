// The code generator's decoder, entry-list reader, resolver and emitter.
#include "recomp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>

#include "cart.h"
#include "rc_rt.h"
#include "snes.h"

// ------------------------------------------------------------------ image

bool rg_loadImage(RgImage& img, const std::vector<uint8_t>& data, std::string& err) {
  img.snes = snes_init();
  if (!snes_loadRom(img.snes, data.data(), (int)data.size())) {
    err = "the image could not be loaded";
    snes_free(img.snes);
    img.snes = nullptr;
    return false;
  }
  return true;
}

void rg_freeImage(RgImage& img) {
  snes_free(img.snes);
  img.snes = nullptr;
}

uint8_t rg_byte(const RgImage& img, uint32_t adr) {
  return cart_read(img.snes->cart, (uint8_t)(adr >> 16), (uint16_t)adr);
}

bool rg_isRom(const RgImage& img, uint32_t adr) {
  const uint8_t bank = (uint8_t)(adr >> 16);
  const uint16_t a = (uint16_t)adr;
  if (!img.snes || !isRomAddress(bank, a)) return false;
  Cart* cart = img.snes->cart;
  if (cart->type == 0 || cart->romSize == 0) return false;
  // Battery RAM answers a write; ROM does not. Probe and restore.
  const uint8_t v0 = cart_read(cart, bank, a);
  cart_write(cart, bank, a, (uint8_t)(v0 ^ 0xff));
  const uint8_t v1 = cart_read(cart, bank, a);
  if (v1 != v0) {
    cart_write(cart, bank, a, v0);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ opcodes

enum Mode {
  M_IMP, M_ACC, M_IMMM, M_IMMX, M_IMM8, M_DP, M_DPX, M_DPY, M_IDP, M_IDX, M_IDY, M_IDL,
  M_ILY, M_SR, M_ISY, M_ABS, M_ABX, M_ABY, M_ABL, M_ALX, M_REL, M_RELL, M_BLK, M_IND,
  M_IAX, M_INL
};

struct OpInfo {
  const char* name;
  Mode mode;
};

static const OpInfo kOps[256] = {
    {"BRK", M_IMM8}, {"ORA", M_IDX}, {"COP", M_IMM8}, {"ORA", M_SR},  {"TSB", M_DP},
    {"ORA", M_DP},   {"ASL", M_DP},  {"ORA", M_IDL},  {"PHP", M_IMP}, {"ORA", M_IMMM},
    {"ASL", M_ACC},  {"PHD", M_IMP}, {"TSB", M_ABS},  {"ORA", M_ABS}, {"ASL", M_ABS},
    {"ORA", M_ABL},  // 0x
    {"BPL", M_REL},  {"ORA", M_IDY}, {"ORA", M_IDP},  {"ORA", M_ISY}, {"TRB", M_DP},
    {"ORA", M_DPX},  {"ASL", M_DPX}, {"ORA", M_ILY},  {"CLC", M_IMP}, {"ORA", M_ABY},
    {"INC", M_ACC},  {"TCS", M_IMP}, {"TRB", M_ABS},  {"ORA", M_ABX}, {"ASL", M_ABX},
    {"ORA", M_ALX},  // 1x
    {"JSR", M_ABS},  {"AND", M_IDX}, {"JSL", M_ABL},  {"AND", M_SR},  {"BIT", M_DP},
    {"AND", M_DP},   {"ROL", M_DP},  {"AND", M_IDL},  {"PLP", M_IMP}, {"AND", M_IMMM},
    {"ROL", M_ACC},  {"PLD", M_IMP}, {"BIT", M_ABS},  {"AND", M_ABS}, {"ROL", M_ABS},
    {"AND", M_ABL},  // 2x
    {"BMI", M_REL},  {"AND", M_IDY}, {"AND", M_IDP},  {"AND", M_ISY}, {"BIT", M_DPX},
    {"AND", M_DPX},  {"ROL", M_DPX}, {"AND", M_ILY},  {"SEC", M_IMP}, {"AND", M_ABY},
    {"DEC", M_ACC},  {"TSC", M_IMP}, {"BIT", M_ABX},  {"AND", M_ABX}, {"ROL", M_ABX},
    {"AND", M_ALX},  // 3x
    {"RTI", M_IMP},  {"EOR", M_IDX}, {"WDM", M_IMM8}, {"EOR", M_SR},  {"MVP", M_BLK},
    {"EOR", M_DP},   {"LSR", M_DP},  {"EOR", M_IDL},  {"PHA", M_IMP}, {"EOR", M_IMMM},
    {"LSR", M_ACC},  {"PHK", M_IMP}, {"JMP", M_ABS},  {"EOR", M_ABS}, {"LSR", M_ABS},
    {"EOR", M_ABL},  // 4x
    {"BVC", M_REL},  {"EOR", M_IDY}, {"EOR", M_IDP},  {"EOR", M_ISY}, {"MVN", M_BLK},
    {"EOR", M_DPX},  {"LSR", M_DPX}, {"EOR", M_ILY},  {"CLI", M_IMP}, {"EOR", M_ABY},
    {"PHY", M_IMP},  {"TCD", M_IMP}, {"JML", M_ABL},  {"EOR", M_ABX}, {"LSR", M_ABX},
    {"EOR", M_ALX},  // 5x
    {"RTS", M_IMP},  {"ADC", M_IDX}, {"PER", M_RELL}, {"ADC", M_SR},  {"STZ", M_DP},
    {"ADC", M_DP},   {"ROR", M_DP},  {"ADC", M_IDL},  {"PLA", M_IMP}, {"ADC", M_IMMM},
    {"ROR", M_ACC},  {"RTL", M_IMP}, {"JMP", M_IND},  {"ADC", M_ABS}, {"ROR", M_ABS},
    {"ADC", M_ABL},  // 6x
    {"BVS", M_REL},  {"ADC", M_IDY}, {"ADC", M_IDP},  {"ADC", M_ISY}, {"STZ", M_DPX},
    {"ADC", M_DPX},  {"ROR", M_DPX}, {"ADC", M_ILY},  {"SEI", M_IMP}, {"ADC", M_ABY},
    {"PLY", M_IMP},  {"TDC", M_IMP}, {"JMP", M_IAX},  {"ADC", M_ABX}, {"ROR", M_ABX},
    {"ADC", M_ALX},  // 7x
    {"BRA", M_REL},  {"STA", M_IDX}, {"BRL", M_RELL}, {"STA", M_SR},  {"STY", M_DP},
    {"STA", M_DP},   {"STX", M_DP},  {"STA", M_IDL},  {"DEY", M_IMP}, {"BIT", M_IMMM},
    {"TXA", M_IMP},  {"PHB", M_IMP}, {"STY", M_ABS},  {"STA", M_ABS}, {"STX", M_ABS},
    {"STA", M_ABL},  // 8x
    {"BCC", M_REL},  {"STA", M_IDY}, {"STA", M_IDP},  {"STA", M_ISY}, {"STY", M_DPX},
    {"STA", M_DPX},  {"STX", M_DPY}, {"STA", M_ILY},  {"TYA", M_IMP}, {"STA", M_ABY},
    {"TXS", M_IMP},  {"TXY", M_IMP}, {"STZ", M_ABS},  {"STA", M_ABX}, {"STZ", M_ABX},
    {"STA", M_ALX},  // 9x
    {"LDY", M_IMMX}, {"LDA", M_IDX}, {"LDX", M_IMMX}, {"LDA", M_SR},  {"LDY", M_DP},
    {"LDA", M_DP},   {"LDX", M_DP},  {"LDA", M_IDL},  {"TAY", M_IMP}, {"LDA", M_IMMM},
    {"TAX", M_IMP},  {"PLB", M_IMP}, {"LDY", M_ABS},  {"LDA", M_ABS}, {"LDX", M_ABS},
    {"LDA", M_ABL},  // Ax
    {"BCS", M_REL},  {"LDA", M_IDY}, {"LDA", M_IDP},  {"LDA", M_ISY}, {"LDY", M_DPX},
    {"LDA", M_DPX},  {"LDX", M_DPY}, {"LDA", M_ILY},  {"CLV", M_IMP}, {"LDA", M_ABY},
    {"TSX", M_IMP},  {"TYX", M_IMP}, {"LDY", M_ABX},  {"LDA", M_ABX}, {"LDX", M_ABY},
    {"LDA", M_ALX},  // Bx
    {"CPY", M_IMMX}, {"CMP", M_IDX}, {"REP", M_IMM8}, {"CMP", M_SR},  {"CPY", M_DP},
    {"CMP", M_DP},   {"DEC", M_DP},  {"CMP", M_IDL},  {"INY", M_IMP}, {"CMP", M_IMMM},
    {"DEX", M_IMP},  {"WAI", M_IMP}, {"CPY", M_ABS},  {"CMP", M_ABS}, {"DEC", M_ABS},
    {"CMP", M_ABL},  // Cx
    {"BNE", M_REL},  {"CMP", M_IDY}, {"CMP", M_IDP},  {"CMP", M_ISY}, {"PEI", M_DP},
    {"CMP", M_DPX},  {"DEC", M_DPX}, {"CMP", M_ILY},  {"CLD", M_IMP}, {"CMP", M_ABY},
    {"PHX", M_IMP},  {"STP", M_IMP}, {"JML", M_INL},  {"CMP", M_ABX}, {"DEC", M_ABX},
    {"CMP", M_ALX},  // Dx
    {"CPX", M_IMMX}, {"SBC", M_IDX}, {"SEP", M_IMM8}, {"SBC", M_SR},  {"CPX", M_DP},
    {"SBC", M_DP},   {"INC", M_DP},  {"SBC", M_IDL},  {"INX", M_IMP}, {"SBC", M_IMMM},
    {"NOP", M_IMP},  {"XBA", M_IMP}, {"CPX", M_ABS},  {"SBC", M_ABS}, {"INC", M_ABS},
    {"SBC", M_ABL},  // Ex
    {"BEQ", M_REL},  {"SBC", M_IDY}, {"SBC", M_IDP},  {"SBC", M_ISY}, {"PEA", M_ABS},
    {"SBC", M_DPX},  {"INC", M_DPX}, {"SBC", M_ILY},  {"SED", M_IMP}, {"SBC", M_ABY},
    {"PLX", M_IMP},  {"XCE", M_IMP}, {"JSR", M_IAX},  {"SBC", M_ABX}, {"INC", M_ABX},
    {"SBC", M_ALX},  // Fx
};

const char* rg_mnemonic(uint8_t op) { return kOps[op].name; }

int rg_length(uint8_t op, int state) {
  switch (kOps[op].mode) {
    case M_IMP: case M_ACC: return 1;
    case M_IMMM: return (state & 1) ? 2 : 3;
    case M_IMMX: return (state & 2) ? 2 : 3;
    case M_IMM8: case M_DP: case M_DPX: case M_DPY: case M_IDP: case M_IDX: case M_IDY:
    case M_IDL: case M_ILY: case M_SR: case M_ISY: case M_REL:
      return 2;
    case M_ABS: case M_ABX: case M_ABY: case M_RELL: case M_BLK: case M_IND: case M_IAX:
    case M_INL:
      return 3;
    case M_ABL: case M_ALX: return 4;
  }
  return 1;
}

static uint32_t fa(uint32_t adr, int i) {
  return (adr & 0xff0000) | ((adr + (uint32_t)i) & 0xffff);
}

RgInsn rg_decode(const RgImage& img, uint32_t adr, int state) {
  RgInsn in{};
  in.op = rg_byte(img, adr);
  in.length = rg_length(in.op, state);
  in.bytes[0] = in.op;
  in.operand = 0;
  for (int i = 1; i < in.length; i++) {
    in.bytes[i] = rg_byte(img, fa(adr, i));
    in.operand |= (uint32_t)in.bytes[i] << (8 * (i - 1));
  }
  return in;
}

// The classes of control flow that matter to the resolver and the emitter.
enum Flow {
  F_NEXT,     // falls through to the next instruction
  F_BCC,      // conditional branch
  F_BRA,      // BRA, BRL
  F_JMP,      // JMP abs
  F_JSR,      // JSR abs: returns to next
  F_CALL,     // JSL, JSR (abs,X): returns to next, target not followed
  F_END,      // returns, indirect and long jumps, BRK, COP, STP
  F_WAI,      // WAI: continues at next after the wait
  F_MODE,     // REP, SEP
  F_PLP,
  F_XCE,      // XCE, RTI-like state change that continues at next
  F_MOVE,     // MVN, MVP
};

static Flow flowOf(uint8_t op) {
  switch (op) {
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
      return F_BCC;
    case 0x80: case 0x82: return F_BRA;
    case 0x4c: return F_JMP;
    case 0x20: return F_JSR;
    case 0x22: case 0xfc: return F_CALL;
    case 0x00: case 0x02: case 0x40: case 0x60: case 0x6b: case 0x5c: case 0x6c: case 0x7c:
    case 0xdc: case 0xdb:
      return F_END;
    case 0xcb: return F_WAI;
    case 0xc2: case 0xe2: return F_MODE;
    case 0x28: return F_PLP;
    case 0xfb: return F_XCE;
    case 0x44: case 0x54: return F_MOVE;
    default: return F_NEXT;
  }
}

// Branch or jump target within the bank.
static uint16_t targetOf(const RgInsn& in, uint32_t adr) {
  const uint16_t next = (uint16_t)(adr + in.length);
  switch (kOps[in.op].mode) {
    case M_REL: return (uint16_t)(next + (int8_t)in.operand);
    case M_RELL: return (uint16_t)(next + (int16_t)in.operand);
    default: return (uint16_t)in.operand;
  }
}

// ------------------------------------------------------------------ list reader

static std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    if (i >= line.size() || line[i] == '#') break;
    size_t j = i;
    while (j < line.size() && !isspace((unsigned char)line[j])) j++;
    t.push_back(line.substr(i, j - i));
    i = j;
  }
  return t;
}

static bool parseHex(const std::string& s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    if (!isxdigit((unsigned char)c)) return false;
    v = v * 16 + (uint32_t)(isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  return true;
}

// "80:8000", "$80:8000" or "808000": two digits of bank and four of address
// (a digit too few, as in "80:800", is a slip, not $80:0800).
static bool parseAdr(std::string s, uint32_t& adr) {
  if (!s.empty() && s[0] == '$') s = s.substr(1);
  size_t colon = s.find(':');
  uint32_t bank, a;
  if (colon != std::string::npos) {
    std::string b = s.substr(0, colon), w = s.substr(colon + 1);
    if (!w.empty() && w[0] == '$') w = w.substr(1);
    if (b.size() != 2 || w.size() != 4 || !parseHex(b, bank) || !parseHex(w, a)) return false;
    adr = (bank << 16) | a;
    return true;
  }
  if (s.size() != 6 || !parseHex(s, a)) return false;
  adr = a;
  return true;
}

static bool parseInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  int r = 0;
  for (char c : s) {
    if (!isdigit((unsigned char)c)) return false;
    r = r * 10 + (c - '0');
    if (r > 100000000) return false;
  }
  v = r;
  return true;
}

// "0123", "all" or one digit: a mask of states 0-3.
static bool parseStates(const std::string& s, int& mask) {
  if (s == "all") {
    mask = 15;
    return true;
  }
  mask = 0;
  for (char c : s) {
    if (c < '0' || c > '3') return false;
    mask |= 1 << (c - '0');
  }
  return mask != 0;
}

static bool parseState(const std::string& s, int& st) {
  return s.size() == 1 && s[0] >= '0' && s[0] <= '3' && (st = s[0] - '0', true);
}

static std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// "N0 N1 N2 N3" at t[i], '-' for a count that is not checked.
static bool parseCounts(const std::vector<std::string>& t, size_t i, int c[4]) {
  if (i + 4 > t.size()) return false;
  for (int s = 0; s < 4; s++) {
    if (t[i + s] == "-") c[s] = -1;
    else if (!parseInt(t[i + s], c[s])) return false;
  }
  return true;
}

// The counts per state add up to the total when all are given, and never
// exceed it.
static bool countsAddUp(int total, const int c[4]) {
  int sum = 0;
  bool all = true;
  for (int s = 0; s < 4; s++) {
    if (c[s] < 0) all = false;
    else sum += c[s];
  }
  return all ? sum == total : sum <= total;
}

// "START-END" within one bank.
static bool parseRange(const std::string& s, uint32_t& a, uint32_t& b) {
  const size_t d = s.find('-');
  return d != std::string::npos && parseAdr(s.substr(0, d), a) && parseAdr(s.substr(d + 1), b) &&
         (a >> 16) == (b >> 16) && a <= b;
}

// "START-END" that may span banks.
static bool parseSpan(const std::string& s, uint32_t& a, uint32_t& b) {
  const size_t d = s.find('-');
  return d != std::string::npos && parseAdr(s.substr(0, d), a) && parseAdr(s.substr(d + 1), b) &&
         a <= b;
}

static bool isName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum((unsigned char)c) && c != '_') return false;
  return true;
}

bool rg_parseList(const std::string& text, const std::string& file, RgList& list,
                  std::string& err) {
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    lineNo++;
    std::vector<std::string> t = tokens(line);
    if (t.empty()) {
      if (eol >= text.size()) break;
      continue;
    }
    char where[64];
    snprintf(where, sizeof where, ":%d: ", lineNo);
    auto fail = [&](const char* what) {
      err = file + where + what + ": " + line;
      return false;
    };
    const std::string& kw = t[0];
    uint32_t a1 = 0, a2 = 0;
    int st = 0, n = 0;
    if (t.size() == 2 && parseAdr(kw, a1)) {
      // A coverage file line: address and coverage state (e*4 + xf*2 + mf).
      if (!parseInt(t[1], n) || n > 7) return fail("bad coverage state");
      RgEntryLine e;
      e.adr = a1;
      e.state = n & 3;
      e.where = file + ":" + std::to_string(lineNo);
      e.coverage = true;
      list.entries.push_back(e);
    } else if (kw == "entry") {
      if (t.size() != 3 || !parseAdr(t[1], a1) || !parseState(t[2], st))
        return fail("expected: entry BB:AAAA STATE");
      RgEntryLine e;
      e.adr = a1;
      e.state = st;
      e.where = file + ":" + std::to_string(lineNo);
      list.entries.push_back(e);
    } else if (kw == "run" || kw == "root") {
      const bool root = kw == "root";
      size_t i = 1;
      RgRun r{};
      r.root = root;
      r.line = lineNo;
      r.where = file + ":" + std::to_string(lineNo);
      r.expect = -1;
      for (int s = 0; s < 4; s++) r.expectStates[s] = -1;
      if (t.size() < 3 || !parseAdr(t[i++], r.start)) return fail("bad start address");
      if (!root) {
        if (!parseAdr(t[i++], r.end)) return fail("bad end address");
        if ((r.end >> 16) != (r.start >> 16) || r.end < r.start)
          return fail("a run ends in the bank it starts in, not before its start");
      }
      if (i >= t.size() || !parseState(t[i++], r.state)) return fail("bad state");
      if (i < t.size() && t[i] == "=") {
        if (i + 1 >= t.size() || !parseInt(t[i + 1], r.expect))
          return fail("expected '= COUNT' after the state");
        i += 2;
        if (i < t.size() && t[i] == ":") {
          if (!parseCounts(t, i + 1, r.expectStates)) return fail("expected ': N0 N1 N2 N3'");
          if (!countsAddUp(r.expect, r.expectStates))
            return fail("the counts per state do not add up to the count");
          i += 5;
        }
      }
      while (root && i < t.size() && t[i] == "in") {
        uint32_t lo, hi;
        if (i + 1 >= t.size() || !parseRange(t[i + 1], lo, hi))
          return fail("expected 'in BB:AAAA-BB:AAAA'");
        r.within.push_back({lo, hi});
        i += 2;
      }
      if (i != t.size()) return fail(root ? "expected: root BB:AAAA STATE [= N [: N0 N1 N2 N3]] [in RANGE]..."
                                          : "expected: run BB:AAAA BB:AAAA STATE [= N [: N0 N1 N2 N3]]");
      list.runs.push_back(r);
    } else if (kw == "span") {
      RgSpan s{};
      s.line = lineNo;
      s.where = file + ":" + std::to_string(lineNo);
      if (t.size() != 4 || !parseAdr(t[1], s.start) || !parseAdr(t[2], s.end) ||
          !parseStates(t[3], s.stateMask) || (s.end >> 16) != (s.start >> 16) || s.end < s.start)
        return fail("expected: span BB:AAAA BB:AAAA STATES");
      list.spans.push_back(s);
    } else if (kw == "exclude") {
      RgExclude x{};
      x.stateMask = 15;
      x.where = file + ":" + std::to_string(lineNo);
      size_t i = 1;
      if (t.size() < 2 || !parseAdr(t[i++], x.start)) return fail("bad address");
      x.end = x.start;
      if (i < t.size() && parseAdr(t[i], a2)) {
        x.end = a2;
        i++;
      }
      if (i < t.size() && !parseStates(t[i++], x.stateMask)) return fail("bad states");
      if (i != t.size() || x.end < x.start) return fail("expected: exclude BB:AAAA [BB:AAAA] [STATES]");
      if ((x.end >> 16) != (x.start >> 16)) return fail("an exclusion ends in the bank it starts in");
      list.excludes.push_back(x);
    } else if (kw == "plp") {
      if (t.size() != 3 || !parseAdr(t[1], a1) || (t[2] != "none" && !parseState(t[2], st)))
        return fail("expected: plp BB:AAAA STATE|none");
      if (list.plpWhere.count(a1))
        return fail(("the PLP at this address is already given at " + list.plpWhere[a1]).c_str());
      list.plp[a1] = t[2] == "none" ? rg_plpReturns : st;
      list.plpWhere[a1] = file + ":" + std::to_string(lineNo);
    } else if (kw == "window" || kw == "chunk") {
      RgWindow w{};
      w.line = lineNo;
      w.where = file + ":" + std::to_string(lineNo);
      for (int s = 0; s < 4; s++) w.counts[s] = -1;
      w.total = -1;
      w.checked = true;
      if (kw == "window") {
        if (t.size() != 6 || !parseAdr(t[1], w.start) || (w.start & 0x3ff) != 0)
          return fail("expected: window BB:AAAA N0 N1 N2 N3 (address a multiple of $400)");
        if (!parseCounts(t, 2, w.counts)) return fail("bad count");
      } else {
        uint32_t slot = 0;
        if (t.size() < 5 || !parseAdr(t[2], w.start) || (w.start & 0x3ff) != 0 || t[3] != "slot" ||
            !parseHex(t[4], slot))
          return fail("expected: chunk NAME BB:AAAA slot SS [total N = N0 N1 N2 N3] [complete]");
        w.name = t[1];
        const std::string want = fmt("rc_chunk_%04x", w.start >> 10);
        if (w.name != want) return fail(("the chunk of this window is " + want).c_str());
        if (slot != ((w.start & 0xffff) >> 10)) return fail("the slot is not the window's");
        size_t i = 5;
        if (i < t.size() && t[i] == "total") {
          if (i + 7 > t.size() || !parseInt(t[i + 1], w.total) || t[i + 2] != "=" ||
              !parseCounts(t, i + 3, w.counts))
            return fail("expected: total N = N0 N1 N2 N3");
          if (!countsAddUp(w.total, w.counts))
            return fail("the counts per state do not add up to the total");
          i += 7;
        }
        w.checked = false;
        if (i < t.size() && t[i] == "complete") {
          w.checked = true;
          i++;
        }
        if (i != t.size()) return fail("unexpected words after the chunk declaration");
      }
      for (const RgWindow& o : list.windows)
        if (o.start == w.start) return fail("window declared twice");
      list.windows.push_back(w);
    } else if (kw == "group") {
      RgGroup g{};
      g.where = file + ":" + std::to_string(lineNo);
      if (t.size() < 8 || !parseRange(t[1], g.start, g.end) || !parseInt(t[2], g.total) ||
          t[3] != "=" || !parseCounts(t, 4, g.counts))
        return fail("expected: group BB:AAAA-BB:AAAA N = N0 N1 N2 N3 [routine NAME] [twin TAG]");
      if ((g.start & ~0x3ffu) != (g.end & ~0x3ffu)) return fail("a group lies in one window");
      if (!countsAddUp(g.total, g.counts)) return fail("the counts per state do not add up to the count");
      for (size_t i = 8; i < t.size(); i += 2) {
        if (i + 1 >= t.size() || !isName(t[i + 1])) return fail("expected: routine NAME / twin TAG");
        if (t[i] == "routine") g.routine = t[i + 1];
        else if (t[i] == "twin") g.twin = t[i + 1];
        else return fail("expected: routine NAME / twin TAG");
      }
      list.groups.push_back(g);
    } else if (kw == "routine") {
      RgRoutine r{};
      r.where = file + ":" + std::to_string(lineNo);
      if (t.size() != 8 || !isName(t[1]) || !parseInt(t[2], r.total) || t[3] != "=" ||
          !parseCounts(t, 4, r.counts))
        return fail("expected: routine NAME N = N0 N1 N2 N3");
      if (!countsAddUp(r.total, r.counts)) return fail("the counts per state do not add up to the count");
      r.name = t[1];
      for (const RgRoutine& o : list.routines)
        if (o.name == r.name) return fail("routine counted twice");
      list.routines.push_back(r);
    } else if (kw == "states") {
      RgStatesLine l{0, 0, file + ":" + std::to_string(lineNo)};
      if (t.size() != 3 || !parseAdr(t[1], l.adr) || t[2] == "all" || !parseStates(t[2], l.mask))
        return fail("expected: states BB:AAAA DIGITS (the states 0-3 the address has, e.g. 01)");
      for (size_t i = 0; i < t[2].size(); i++)
        if (t[2].find(t[2][i], i + 1) != std::string::npos) return fail("a state named twice");
      for (const RgStatesLine& o : list.states)
        if (o.adr == l.adr) return fail(("the states of this address are given at " + o.where).c_str());
      list.states.push_back(l);
    } else if (kw == "addresses") {
      RgAddressesLine l{0, 0, 0, file + ":" + std::to_string(lineNo)};
      if (t.size() != 3 || !parseSpan(t[1], l.start, l.end) || !parseInt(t[2], l.n))
        return fail("expected: addresses BB:AAAA-BB:AAAA N");
      list.addresses.push_back(l);
    } else if (kw == "count") {
      RgCountLine l{};
      l.where = file + ":" + std::to_string(lineNo);
      size_t i = 1;
      uint32_t lo, hi;
      while (i < t.size() && parseSpan(t[i], lo, hi)) {
        l.ranges.push_back({lo, hi});
        i++;
      }
      if (l.ranges.empty() || i + 6 != t.size() || !parseInt(t[i], l.total) || t[i + 1] != "=" ||
          !parseCounts(t, i + 2, l.counts))
        return fail("expected: count BB:AAAA-BB:AAAA [BB:AAAA-BB:AAAA...] N = N0 N1 N2 N3");
      if (!countsAddUp(l.total, l.counts))
        return fail("the counts per state do not add up to the count");
      list.counts.push_back(l);
    } else if (kw == "ends") {
      RgEndsLine l{0, 0, -1, -1, file + ":" + std::to_string(lineNo)};
      if (t.size() != 4 || !parseSpan(t[1], l.start, l.end))
        return fail("expected: ends BB:AAAA-BB:AAAA FIRST LAST (addresses, '-' for one not stated)");
      for (int k = 0; k < 2; k++) {
        const std::string& v = t[2 + k];
        if (v == "-") continue;
        if (!parseAdr(v, a1)) return fail("expected an address or '-' for FIRST and LAST");
        if (a1 < l.start || a1 > l.end) return fail("FIRST and LAST lie inside the range");
        (k == 0 ? l.first : l.last) = (int32_t)a1;
      }
      if (l.first < 0 && l.last < 0) return fail("an ends line states FIRST, LAST or both");
      if (l.first >= 0 && l.last >= 0 && l.first > l.last) return fail("FIRST lies after LAST");
      list.ends.push_back(l);
    } else if (kw == "total") {
      if (t.size() != 2 || !parseInt(t[1], n)) return fail("expected: total COUNT");
      if (!list.totalWhere.empty())
        return fail(("the total is already given at " + list.totalWhere).c_str());
      list.total = n;
      list.totalWhere = file + ":" + std::to_string(lineNo);
    } else if (kw == "name") {
      if (t.size() != 3 || !parseAdr(t[1], a1)) return fail("expected: name BB:AAAA NAME");
      for (char c : t[2])
        if (!isalnum((unsigned char)c) && c != '_') return fail("a name is letters, digits and _");
      if (list.names.count(a1))
        return fail(("this address is already named " + list.names[a1] + " at " + list.nameWhere[a1])
                        .c_str());
      list.names[a1] = t[2];
      list.nameWhere[a1] = file + ":" + std::to_string(lineNo);
    } else {
      return fail("unknown line");
    }
    if (eol >= text.size()) break;
  }
  return true;
}

// ------------------------------------------------------------------ list check

static const RgWindow* windowOf(const RgList& list, uint32_t adr);
static const RgExclude* exclusionOf(const RgList& list, uint32_t adr, int state);

bool rg_checkList(const RgList& list, std::string& err) {
  err.clear();
  auto refuse = [&](const std::string& where, const std::string& what) {
    err += where + ": " + what + "\n";
  };
  auto adrText = [](uint32_t a) { return fmt("$%02x:%04x", a >> 16, a & 0xffff); };
  const bool windowsGiven = !list.windows.empty();
  bool chunksGiven = false;
  for (const RgWindow& w : list.windows) chunksGiven = chunksGiven || !w.name.empty();

  // Where the lists declare windows, rules give entries only in complete
  // ones: every window from `lo` to `hi` is declared and complete.
  auto inCompleteWindows = [&](const std::string& where, const std::string& what, uint32_t lo,
                               uint32_t hi) {
    if (!windowsGiven) return;
    for (uint32_t w = lo & ~0x3ffu; w <= hi; w += 0x400) {
      const RgWindow* win = windowOf(list, w);
      if (!win) {
        refuse(where, what + ": " + adrText(std::max(w, lo)) + " lies in no declared window");
        return;
      }
      if (!win->checked) {
        refuse(where, what + ": " + adrText(std::max(w, lo)) + " lies in " +
                          fmt("rc_chunk_%04x", w >> 10) +
                          ", which is not complete (mark it complete once its rules are written)");
        return;
      }
    }
  };
  auto inDeclaredWindows = [&](const std::string& where, const std::string& what, uint32_t lo,
                               uint32_t hi) {
    if (!windowsGiven) return;
    for (uint32_t w = lo & ~0x3ffu; w <= hi; w += 0x400)
      if (!windowOf(list, w)) {
        refuse(where, what + ": " + adrText(std::max(w, lo)) + " lies in no declared window");
        return;
      }
  };

  for (const RgEntryLine& e : list.entries) {
    if (e.coverage && chunksGiven) {
      refuse(e.where, "a coverage-file line in lists that declare chunks (write entry " +
                          adrText(e.adr) + " " + std::to_string(e.state) + ")");
      continue;
    }
    const std::string what = fmt("entry $%02x:%04x %d", e.adr >> 16, e.adr & 0xffff, e.state);
    inCompleteWindows(e.where, what, e.adr, e.adr);
    if (const RgExclude* x = exclusionOf(list, e.adr, e.state))
      refuse(e.where, what + ": excluded by " + x->where);
  }
  for (const RgRun& r : list.runs) {
    const std::string what =
        r.root ? fmt("root $%02x:%04x %d", r.start >> 16, r.start & 0xffff, r.state)
               : fmt("run $%02x:%04x-$%04x", r.start >> 16, r.start & 0xffff, r.end & 0xffff);
    inCompleteWindows(r.where, what, r.start, r.root ? r.start : r.end);
    if (const RgExclude* x = exclusionOf(list, r.start, r.state))
      refuse(r.where, what + ": its start is excluded by " + x->where);
    bool inBound = r.within.empty();
    for (auto [lo, hi] : r.within) {
      inDeclaredWindows(r.where, what + " bound", lo, hi);
      inBound = inBound || (r.start >= lo && r.start <= hi);
    }
    if (!inBound) refuse(r.where, what + ": the root starts outside its own bounds");
  }
  for (const RgSpan& sp : list.spans)
    inCompleteWindows(sp.where,
                      fmt("span $%02x:%04x-$%04x", sp.start >> 16, sp.start & 0xffff, sp.end & 0xffff),
                      sp.start, sp.end);
  for (const RgExclude& x : list.excludes)
    inDeclaredWindows(x.where, fmt("exclude $%02x:%04x-$%04x", x.start >> 16, x.start & 0xffff,
                                   x.end & 0xffff),
                      x.start, x.end);
  for (const auto& [adr, where] : list.plpWhere) inDeclaredWindows(where, "plp " + adrText(adr), adr, adr);
  for (const auto& [adr, where] : list.nameWhere) inDeclaredWindows(where, "name " + adrText(adr), adr, adr);
  // A complete chunk is one whose counts are checked: it gives them.
  for (const RgWindow& w : list.windows)
    if (!w.name.empty() && w.checked && w.total < 0)
      refuse(w.where, w.name + " is complete but gives no counts (total N = N0 N1 N2 N3)");

  // Groups: in a declared window, not overlapping one another; routines and
  // twins as their lines say.
  std::vector<const RgGroup*> groups;
  for (const RgGroup& g : list.groups) {
    inDeclaredWindows(g.where, fmt("group $%02x:%04x-$%04x", g.start >> 16, g.start & 0xffff,
                                   g.end & 0xffff),
                      g.start, g.end);
    groups.push_back(&g);
  }
  std::sort(groups.begin(), groups.end(),
            [](const RgGroup* a, const RgGroup* b) { return a->start < b->start; });
  for (size_t i = 1; i < groups.size(); i++)
    if (groups[i]->start <= groups[i - 1]->end)
      refuse(groups[i]->where, "the group overlaps the group at " + groups[i - 1]->where);
  for (const RgGroup& g : list.groups) {
    if (g.routine.empty()) continue;
    bool found = false;
    for (const RgRoutine& rt : list.routines) found = found || rt.name == g.routine;
    if (!found) refuse(g.where, "routine " + g.routine + " has no routine line");
  }
  for (const RgRoutine& rt : list.routines) {
    int n = 0, total = 0, sum[4] = {0, 0, 0, 0};
    bool known[4] = {true, true, true, true};
    for (const RgGroup& g : list.groups) {
      if (g.routine != rt.name) continue;
      n++;
      total += g.total;
      for (int s = 0; s < 4; s++) {
        if (g.counts[s] < 0) known[s] = false;
        else sum[s] += g.counts[s];
      }
    }
    if (n < 2) {
      refuse(rt.where, "routine " + rt.name + " needs its groups (two or more lines `group ... routine " +
                           rt.name + "`), it has " + std::to_string(n));
      continue;
    }
    if (total != rt.total)
      refuse(rt.where, fmt("routine %s: its groups hold %d entries, not %d", rt.name.c_str(), total,
                           rt.total));
    for (int s = 0; s < 4; s++)
      if (rt.counts[s] >= 0 && (known[s] ? sum[s] != rt.counts[s] : sum[s] > rt.counts[s]))
        refuse(rt.where, fmt("routine %s state %d: its groups hold %d entries, not %d", rt.name.c_str(),
                             s, sum[s], rt.counts[s]));
  }
  // The groups of a chunk are disjoint stretches of it: together they hold no
  // more entries than its counts say, so a chunk with groups gives its counts.
  for (const RgWindow& w : list.windows) {
    int total = 0, sum[4] = {0, 0, 0, 0};
    bool any = false;
    for (const RgGroup& g : list.groups) {
      if ((g.start & ~0x3ffu) != w.start) continue;
      if (!w.name.empty() && w.total < 0) {
        refuse(g.where, fmt("group $%02x:%04x-$%04x: %s gives no counts for its groups to lie within",
                            g.start >> 16, g.start & 0xffff, g.end & 0xffff, w.name.c_str()));
        continue;
      }
      any = true;
      total += g.total;
      for (int s = 0; s < 4; s++) sum[s] += std::max(g.counts[s], 0);
    }
    if (!any) continue;
    const std::string chunk = w.name.empty() ? fmt("window $%02x:%04x", w.start >> 16, w.start & 0xffff) : w.name;
    if (w.total >= 0 && total > w.total)
      refuse(w.where, fmt("%s: its groups hold %d entries, more than its %d", chunk.c_str(), total, w.total));
    for (int s = 0; s < 4; s++)
      if (w.counts[s] >= 0 && sum[s] > w.counts[s])
        refuse(w.where, fmt("%s state %d: its groups hold %d entries, more than its %d", chunk.c_str(), s,
                            sum[s], w.counts[s]));
  }
  std::map<std::string, std::vector<const RgGroup*>> twins;
  for (const RgGroup& g : list.groups)
    if (!g.twin.empty()) twins[g.twin].push_back(&g);
  for (const auto& [tag, gs] : twins) {
    if (gs.size() != 2) {
      refuse(gs.back()->where, fmt("twin %s is on %d group%s: a twin pair is two groups, one in bank "
                                   "$00 and one in bank $80",
                                   tag.c_str(), (int)gs.size(), gs.size() == 1 ? "" : "s"));
      continue;
    }
    const RgGroup& a = *gs[0];
    const RgGroup& b = *gs[1];
    const uint32_t banks = (a.start >> 16) << 8 | (b.start >> 16);
    if ((banks != 0x0080 && banks != 0x8000) || (a.start & 0xffff) != (b.start & 0xffff) ||
        (a.end & 0xffff) != (b.end & 0xffff))
      refuse(b.where, "twin " + tag + ": the two groups span the same addresses, one in bank $00 "
                                      "and one in bank $80 (the other is at " + a.where + ")");
    bool same = a.total == b.total;
    for (int s = 0; s < 4; s++)
      same = same && (a.counts[s] < 0 || b.counts[s] < 0 || a.counts[s] == b.counts[s]);
    if (!same) refuse(b.where, "twin " + tag + ": the counts differ from those at " + a.where);
  }

  for (const RgStatesLine& l : list.states) {
    const RgWindow* w = windowOf(list, l.adr);
    if (windowsGiven && (!w || !w->checked))
      refuse(l.where, "states: " + adrText(l.adr) +
                          " lies in no complete chunk (its rules are not written yet)");
  }
  if (!err.empty()) err.pop_back();  // the last newline
  return err.empty();
}

// ------------------------------------------------------------------ resolver


static const RgExclude* exclusionOf(const RgList& list, uint32_t adr, int state) {
  for (const RgExclude& x : list.excludes)
    if (adr >= x.start && adr <= x.end && (x.stateMask & (1 << state))) return &x;
  return nullptr;
}

static bool isExcluded(const RgList& list, uint32_t adr, int state) {
  return exclusionOf(list, adr, state) != nullptr;
}

static const RgWindow* windowOf(const RgList& list, uint32_t adr) {
  for (const RgWindow& w : list.windows)
    if ((adr & ~0x3ffu) == w.start) return &w;
  return nullptr;
}

static int applyMask(int state, uint8_t op, uint8_t mask) {
  int mf = state & 1, xf = (state >> 1) & 1;
  if (op == 0xc2) {
    if (mask & 0x20) mf = 0;
    if (mask & 0x10) xf = 0;
  } else {
    if (mask & 0x20) mf = 1;
    if (mask & 0x10) xf = 1;
  }
  return xf * 2 + mf;
}

std::string rg_statesText(int mask) {
  std::string t;
  for (int s = 0; s < 4; s++)
    if (mask & (1 << s)) t += (char)('0' + s);
  return t.empty() ? "none" : t;
}

bool rg_resolve(const RgImage& img, const RgList& list, RgResult& res, std::string& err) {
  res = RgResult{};
  std::vector<int> runCounts(list.runs.size(), 0);
  std::vector<std::set<RgEntry>> runEntries(list.runs.size());
  std::vector<std::array<int, 4>> runStates(list.runs.size(), std::array<int, 4>{0, 0, 0, 0});
  const bool windowsGiven = !list.windows.empty();

  // Adds one candidate entry; returns whether it is accepted.
  auto add = [&](uint32_t adr, int state) -> bool {
    if (isExcluded(list, adr, state)) {
      res.excluded++;
      return false;
    }
    if (!rg_isRom(img, adr)) {
      res.droppedNonRom++;
      return false;
    }
    res.entries.insert({adr, state});
    return true;
  };

  for (const RgEntry& e : list.entries) add(e.adr, e.state);
  for (const RgSpan& s : list.spans)
    for (uint32_t a = s.start; a <= s.end; a++)
      for (int st = 0; st < 4; st++)
        if (s.stateMask & (1 << st)) add(a, st);

  for (size_t ri = 0; ri < list.runs.size(); ri++) {
    const RgRun& r = list.runs[ri];
    std::set<RgEntry> mine;
    if (!r.root) {
      uint32_t a = r.start;
      int st = r.state;
      while (a <= r.end) {
        // An instruction start inside an exclusion: the excluded bytes are
        // not decoded; the run goes on after the range in the state it had.
        if (const RgExclude* x = exclusionOf(list, a, st)) {
          res.excluded++;
          if ((x->end & 0xffff) == 0xffff) break;
          a = x->end + 1;
          continue;
        }
        if (add(a, st)) mine.insert({a, st});
        const RgInsn in = rg_decode(img, a, st);
        const Flow f = flowOf(in.op);
        if (f == F_MODE) st = applyMask(st, in.op, (uint8_t)in.operand);
        if (f == F_PLP) {
          auto it = list.plp.find(a);
          if (it != list.plp.end() && it->second != rg_plpReturns) st = it->second;
        }
        const uint32_t next = a + (uint32_t)in.length;
        if ((next >> 16) != (a >> 16)) break;  // the run does not wrap within its bank
        a = next;
      }
    } else {
      std::vector<RgEntry> work{{r.start, r.state}};
      std::set<RgEntry> seen;
      auto follow = [&](uint32_t adr, int st) {
        if (windowsGiven) {
          const RgWindow* w = windowOf(list, adr);
          if (!w || !w->checked) return;
        }
        if (!r.within.empty()) {
          bool in = false;
          for (auto [lo, hi] : r.within) in = in || (adr >= lo && adr <= hi);
          if (!in) return;
        }
        if (!rg_isRom(img, adr) || isExcluded(list, adr, st)) return;
        if (seen.insert({adr, st}).second) work.push_back({adr, st});
      };
      seen.insert({r.start, r.state});
      while (!work.empty()) {
        RgEntry e = work.back();
        work.pop_back();
        if (!add(e.adr, e.state)) continue;
        mine.insert(e);
        const RgInsn in = rg_decode(img, e.adr, e.state);
        const uint32_t bank = e.adr & 0xff0000;
        const uint32_t next = bank | ((e.adr + (uint32_t)in.length) & 0xffff);
        const uint32_t target = bank | targetOf(in, e.adr);
        switch (flowOf(in.op)) {
          case F_NEXT: case F_WAI: case F_XCE: case F_CALL: case F_MOVE:
            follow(next, e.state);
            break;
          case F_BCC:
            follow(target, e.state);
            follow(next, e.state);
            break;
          case F_BRA: case F_JMP:
            follow(target, e.state);
            break;
          case F_JSR:
            follow(target, e.state);
            follow(next, e.state);
            break;
          case F_MODE:
            follow(next, applyMask(e.state, in.op, (uint8_t)in.operand));
            break;
          case F_PLP: {
            auto it = list.plp.find(e.adr);
            if (it != list.plp.end() && it->second != rg_plpReturns) follow(next, it->second);
            break;
          }
          case F_END:
            break;
        }
      }
    }
    runCounts[ri] = (int)mine.size();
    for (const RgEntry& e : mine) runStates[ri][e.state]++;
    runEntries[ri] = std::move(mine);
  }

  std::string msg;
  auto fileOf = [](const std::string& where) { return where.substr(0, where.rfind(':')); };
  auto ruleText = [&](const RgRun& r) {
    if (r.root) return fmt("root $%02x:%04x state %d", r.start >> 16, r.start & 0xffff, r.state);
    return fmt("run $%02x:%04x-$%04x state %d", r.start >> 16, r.start & 0xffff, r.end & 0xffff,
               r.state);
  };
  for (size_t ri = 0; ri < list.runs.size(); ri++) {
    const RgRun& r = list.runs[ri];
    if (r.expect >= 0 && r.expect != runCounts[ri]) {
      msg += fmt("%s: %s (line %d): expected %d entries, got %d\n", fileOf(r.where).c_str(),
                 ruleText(r).c_str(), r.line, r.expect, runCounts[ri]);
      res.differences++;
    }
    for (int s = 0; s < 4; s++) {
      if (r.expectStates[s] >= 0 && r.expectStates[s] != runStates[ri][s]) {
        const RgWindow* w = windowOf(list, r.start);
        msg += fmt("%s: %s (line %d, in chunk rc_chunk_%04x) state %d: expected %d entries, got %d\n",
                   fileOf(r.where).c_str(), ruleText(r).c_str(), r.line,
                   (w ? w->start : r.start) >> 10, s, r.expectStates[s], runStates[ri][s]);
        res.differences++;
      }
    }
  }
  if (windowsGiven) {
    for (const RgEntry& e : res.entries) {
      if (!windowOf(list, e.adr)) {
        msg += fmt("entry $%02x:%04x state %d lies in no declared window\n", e.adr >> 16,
                   e.adr & 0xffff, e.state);
        res.listErrors++;
      }
    }
    for (const RgWindow& w : list.windows) {
      if (!w.checked) continue;
      int got[4] = {0, 0, 0, 0};
      for (auto it = res.entries.lower_bound({w.start, 0});
           it != res.entries.end() && it->adr < w.start + 0x400; ++it)
        got[it->state]++;
      // The runs and roots that start in this window or give entries in it.
      auto contributors = [&](int s) {
        for (size_t ri = 0; ri < list.runs.size(); ri++) {
          const RgRun& r = list.runs[ri];
          int here = 0;
          for (auto it = runEntries[ri].lower_bound({w.start, 0});
               it != runEntries[ri].end() && it->adr < w.start + 0x400; ++it)
            here += s < 0 || it->state == s;
          if ((r.start & ~0x3ffu) == w.start || here)
            msg += fmt("  %s $%02x:%04x state %d (line %d) gave %d entries, %d of them in this "
                       "chunk%s\n",
                       r.root ? "root" : "run", r.start >> 16, r.start & 0xffff, r.state, r.line,
                       runCounts[ri], here, s < 0 ? "" : " and state");
        }
      };
      const std::string head = fmt("%s: chunk rc_chunk_%04x ($%02x:%04x, line %d)",
                                   fileOf(w.where).c_str(), w.start >> 10, w.start >> 16,
                                   w.start & 0xffff, w.line);
      for (int s = 0; s < 4; s++) {
        if (w.counts[s] >= 0 && w.counts[s] != got[s]) {
          msg += fmt("%s state %d: expected %d entries, got %d\n", head.c_str(), s, w.counts[s],
                     got[s]);
          contributors(s);
          res.differences++;
        }
      }
      const int all = got[0] + got[1] + got[2] + got[3];
      if (w.total >= 0 && w.total != all) {
        msg += fmt("%s: expected %d entries in all, got %d\n", head.c_str(), w.total, all);
        contributors(-1);
        res.differences++;
      }
    }
  }

  // Groups, routines and twins, in the windows whose counts are checked.
  auto groupChecked = [&](const RgGroup& g) {
    const RgWindow* w = windowOf(list, g.start);
    return !windowsGiven || (w && w->checked);
  };
  auto groupCounts = [&](const RgGroup& g, int got[4], std::vector<RgEntry>* set) {
    for (int s = 0; s < 4; s++) got[s] = 0;
    for (auto it = res.entries.lower_bound({g.start, 0});
         it != res.entries.end() && it->adr <= g.end; ++it) {
      got[it->state]++;
      if (set) set->push_back({it->adr & 0xffff, it->state});
    }
  };
  std::map<std::string, std::vector<const RgGroup*>> twins;
  for (const RgGroup& g : list.groups) {
    if (!groupChecked(g)) continue;
    int got[4];
    groupCounts(g, got, nullptr);
    const RgWindow* w = windowOf(list, g.start);
    const std::string head =
        fmt("%s: group $%02x:%04x-$%04x in chunk rc_chunk_%04x", fileOf(g.where).c_str(),
            g.start >> 16, g.start & 0xffff, g.end & 0xffff, (w ? w->start : g.start) >> 10);
    for (int s = 0; s < 4; s++)
      if (g.counts[s] >= 0 && g.counts[s] != got[s]) {
        msg += fmt("%s (line %s) state %d: expected %d entries, got %d\n", head.c_str(),
                   g.where.substr(g.where.rfind(':') + 1).c_str(), s, g.counts[s], got[s]);
        res.differences++;
      }
    const int all = got[0] + got[1] + got[2] + got[3];
    if (g.total != all) {
      msg += fmt("%s (line %s): expected %d entries in all, got %d\n", head.c_str(),
                 g.where.substr(g.where.rfind(':') + 1).c_str(), g.total, all);
      res.differences++;
    }
    if (!g.twin.empty()) twins[g.twin].push_back(&g);
  }
  for (const RgRoutine& rt : list.routines) {
    int sum[4] = {0, 0, 0, 0}, n = 0;
    bool checked = true;
    for (const RgGroup& g : list.groups) {
      if (g.routine != rt.name) continue;
      n++;
      if (!groupChecked(g)) checked = false;
      int got[4];
      groupCounts(g, got, nullptr);
      for (int s = 0; s < 4; s++) sum[s] += got[s];
    }
    if (n == 0) {
      msg += fmt("%s: routine %s has no groups\n", rt.where.c_str(), rt.name.c_str());
      res.listErrors++;
      continue;
    }
    if (!checked) continue;
    for (int s = 0; s < 4; s++)
      if (rt.counts[s] >= 0 && rt.counts[s] != sum[s]) {
        msg += fmt("%s: routine %s state %d: expected %d entries, got %d\n", rt.where.c_str(),
                   rt.name.c_str(), s, rt.counts[s], sum[s]);
        res.differences++;
      }
    const int all = sum[0] + sum[1] + sum[2] + sum[3];
    if (rt.total != all) {
      msg += fmt("%s: routine %s: expected %d entries in all, got %d\n", rt.where.c_str(),
                 rt.name.c_str(), rt.total, all);
      res.differences++;
    }
  }
  for (const auto& [tag, gs] : twins) {
    if (gs.size() != 2) continue;
    std::vector<RgEntry> a, b;
    int got[4];
    groupCounts(*gs[0], got, &a);
    groupCounts(*gs[1], got, &b);
    if (a != b) {
      msg += fmt("%s and %s: the twins %s do not have the same entries\n", gs[0]->where.c_str(),
                 gs[1]->where.c_str(), tag.c_str());
      res.differences++;
    }
  }
  if (list.total >= 0 && (int)res.entries.size() != list.total) {
    msg += fmt("total: expected %d entries, got %d\n", list.total, (int)res.entries.size());
    res.differences++;
  }

  // states, addresses, count and ends: once every declared window their
  // ranges touch is complete.
  auto rangesChecked = [&](const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    for (const RgWindow& w : list.windows)
      for (auto [lo, hi] : ranges)
        if (!w.checked && w.start <= hi && w.start + 0x3ff >= lo) return false;
    return true;
  };
  auto rangeText = [](uint32_t lo, uint32_t hi) {
    return fmt("$%02x:%04x-$%02x:%04x", lo >> 16, lo & 0xffff, hi >> 16, hi & 0xffff);
  };
  auto adrText = [](uint32_t a) { return fmt("$%02x:%04x", a >> 16, a & 0xffff); };
  for (const RgStatesLine& l : list.states) {
    if (!rangesChecked({{l.adr, l.adr}})) continue;
    int got = 0;
    for (auto it = res.entries.lower_bound({l.adr, 0}); it != res.entries.end() && it->adr == l.adr;
         ++it)
      got |= 1 << it->state;
    if (got != l.mask) {
      msg += fmt("%s: states %s: expected %s, got %s\n", l.where.c_str(), adrText(l.adr).c_str(),
                 rg_statesText(l.mask).c_str(), rg_statesText(got).c_str());
      res.differences++;
    }
  }
  for (const RgAddressesLine& l : list.addresses) {
    if (!rangesChecked({{l.start, l.end}})) continue;
    int got = 0;
    uint32_t last = 0xffffffffu;
    for (auto it = res.entries.lower_bound({l.start, 0}); it != res.entries.end() && it->adr <= l.end;
         ++it)
      if (it->adr != last) got++, last = it->adr;
    if (got != l.n) {
      msg += fmt("%s: addresses %s: expected %d addresses with entries, got %d\n", l.where.c_str(),
                 rangeText(l.start, l.end).c_str(), l.n, got);
      res.differences++;
    }
  }
  for (const RgCountLine& l : list.counts) {
    if (!rangesChecked(l.ranges)) continue;
    int got[4] = {0, 0, 0, 0};
    for (const RgEntry& e : res.entries)
      for (auto [lo, hi] : l.ranges)
        if (e.adr >= lo && e.adr <= hi) {
          got[e.state]++;
          break;
        }
    std::string head = l.where + ": count";
    for (auto [lo, hi] : l.ranges) {
      head += ' ';
      head += rangeText(lo, hi);
    }
    for (int s = 0; s < 4; s++)
      if (l.counts[s] >= 0 && l.counts[s] != got[s]) {
        msg += fmt("%s state %d: expected %d entries, got %d\n", head.c_str(), s, l.counts[s], got[s]);
        res.differences++;
      }
    const int all = got[0] + got[1] + got[2] + got[3];
    if (all != l.total) {
      msg += fmt("%s: expected %d entries in all, got %d\n", head.c_str(), l.total, all);
      res.differences++;
    }
  }
  for (const RgEndsLine& l : list.ends) {
    if (!rangesChecked({{l.start, l.end}})) continue;
    auto lo = res.entries.lower_bound({l.start, 0});
    const bool any = lo != res.entries.end() && lo->adr <= l.end;
    uint32_t first = 0, last = 0;
    if (any) {
      first = lo->adr;
      auto hi = res.entries.lower_bound({l.end + 1, 0});
      last = std::prev(hi)->adr;
    }
    const std::string head = l.where + ": ends " + rangeText(l.start, l.end);
    for (int k = 0; k < 2; k++) {
      const int32_t want = k == 0 ? l.first : l.last;
      if (want < 0) continue;
      const uint32_t got = k == 0 ? first : last;
      if (!any) {
        msg += fmt("%s: expected the %s entry at %s, got no entry in the range\n", head.c_str(),
                   k == 0 ? "first" : "last", adrText((uint32_t)want).c_str());
        res.differences++;
      } else if (got != (uint32_t)want) {
        msg += fmt("%s: expected the %s entry at %s, got %s\n", head.c_str(), k == 0 ? "first" : "last",
                   adrText((uint32_t)want).c_str(), adrText(got).c_str());
        res.differences++;
      }
    }
  }
  // A plp line names a PLP: at another address (a slip of a digit) it would
  // say nothing, and the PLP it meant would go without its state.
  for (const auto& [adr, where] : list.plpWhere) {
    if (!rangesChecked({{adr, adr}})) continue;
    const uint8_t op = rg_byte(img, adr);
    if (!rg_isRom(img, adr)) {
      msg += fmt("%s: plp %s: the image has no ROM there\n", where.c_str(), adrText(adr).c_str());
      res.differences++;
    } else if (op != 0x28) {
      msg += fmt("%s: plp %s: the image holds $%02X (%s) there, not PLP\n", where.c_str(), adrText(adr).c_str(),
                 op, rg_mnemonic(op));
      res.differences++;
    }
  }
  err = msg;
  return res.differences == 0 && res.listErrors == 0;
}

// ------------------------------------------------------------------ emitter

namespace {

struct Emitter {
  const RgImage& img;
  const RgList& list;
  const std::set<RgEntry>& inChunk;  // entries of this chunk
  std::string out;

  void line(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    out += "  ";
    out += buf;
    out += '\n';
  }

  bool has(uint32_t adr, int state) const { return inChunk.count({adr, state}) != 0; }

  // "goto L_xxxx_s;" when the entry exists in this chunk, else "return true;".
  std::string go(uint32_t adr, int state) const {
    if (has(adr, state)) return fmt("goto L_%04x_%d;", adr & 0xffff, state);
    return "return true;";
  }
};

const char* kExit = "if (RC_EXIT(cpu)) return true;";

// Memory operations by name, with the stores and read-modify-writes that
// take the indexed modes' extra cycle always.
bool isMemOp(const char* n) {
  static const char* ops[] = {"ORA", "AND", "EOR", "ADC", "STA", "LDA", "CMP", "SBC",
                              "LDX", "LDY", "STX", "STY", "STZ", "CPX", "CPY", "BIT",
                              "ASL", "ROL", "LSR", "ROR", "DEC", "INC", "TSB", "TRB"};
  for (const char* o : ops)
    if (!strcmp(o, n)) return true;
  return false;
}

bool writesAlways(const char* n) {
  static const char* ops[] = {"STA", "STZ", "ASL", "ROL", "LSR", "ROR", "DEC", "INC"};
  for (const char* o : ops)
    if (!strcmp(o, n)) return true;
  return false;
}

std::string lower(const char* n) {
  std::string s = n;
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

}  // namespace

// Emits one entry: pc, opcode fetch, body, count and continuation.
static void emitEntry(Emitter& em, uint32_t adr, int s, const RgInsn& in) {
  const uint32_t bank = adr & 0xff0000;
  const uint16_t a = (uint16_t)adr;
  const uint16_t next = (uint16_t)(a + in.length);
  const uint32_t nextAdr = bank | next;
  const OpInfo& oi = kOps[in.op];
  const bool m8 = s & 1, x8 = (s >> 1) & 1;
  const uint32_t f1 = fa(adr, 1), f2 = fa(adr, 2), f3 = fa(adr, 3);
  const uint32_t v = in.operand;

  auto n = em.list.names.find(adr);
  std::string label = fmt("L_%04x_%d:", a, s);
  std::string comment = fmt(" // %s", oi.name);
  if (n != em.list.names.end()) comment += " " + n->second;
  em.out += label + comment + "\n";
  em.line("{");
  em.line("cpu->pc = 0x%04x;", next);
  em.line("cpu_read(cpu, 0x%06xu);", adr);

  // The continuation, by kind: 'n' next in state s, 'r' return true, others
  // handled inline below.
  char cont = 'n';

  auto memop = [&](const char* fn, Mode mode) {
    const bool w = writesAlways(oi.name);
    switch (mode) {
      case M_IMMM: case M_IMMX:
        em.line("uint32_t lo; uint32_t hi = rc_adrImm(cpu, 0x%06xu, 0x%xu, &lo, %s);", f1, v,
                mode == M_IMMX ? "true" : "false");
        break;
      case M_DP: em.line("uint32_t lo; uint32_t hi = rc_adrDp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
      case M_DPX: em.line("uint32_t lo; uint32_t hi = rc_adrDpx(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
      case M_DPY: em.line("uint32_t lo; uint32_t hi = rc_adrDpy(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
      case M_IDP: em.line("uint32_t lo; uint32_t hi = rc_adrIdp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
      case M_IDX: em.line("uint32_t lo; uint32_t hi = rc_adrIdx(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v); break;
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
      default: break;
    }
    em.line("%s(cpu, lo, hi);", fn);
  };

  const uint8_t op = in.op;
  if (isMemOp(oi.name) && oi.mode != M_ACC && op != 0x89) {
    memop(("cpu_" + lower(oi.name)).c_str(), oi.mode);
  } else {
    const char* A8 = m8 ? "true" : "false";
    const char* X8 = x8 ? "true" : "false";
    switch (op) {
      // accumulator shifts and increments
      case 0x0a:
        em.line("cpu_adrImp(cpu);");
        if (m8) em.line("cpu->c = cpu->a & 0x80; cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a << 1) & 0xff));");
        else em.line("cpu->c = cpu->a & 0x8000; cpu->a = (uint16_t)(cpu->a << 1);");
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      case 0x4a:
        em.line("cpu_adrImp(cpu);");
        if (m8) em.line("cpu->c = cpu->a & 1; cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & 0xff) >> 1));");
        else em.line("cpu->c = cpu->a & 1; cpu->a = (uint16_t)(cpu->a >> 1);");
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      case 0x2a:
        em.line("cpu_adrImp(cpu);");
        em.line("{ const uint16_t c = cpu->c ? 1 : 0;");
        if (m8) em.line("cpu->c = cpu->a & 0x80; cpu->a = (uint16_t)((cpu->a & 0xff00) | (((cpu->a << 1) | c) & 0xff)); }");
        else em.line("cpu->c = cpu->a & 0x8000; cpu->a = (uint16_t)((cpu->a << 1) | c); }");
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      case 0x6a:
        em.line("cpu_adrImp(cpu);");
        em.line("{ const bool c = cpu->c; cpu->c = cpu->a & 1;");
        if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a & 0xff) >> 1) | (c ? 0x80 : 0)); }");
        else em.line("cpu->a = (uint16_t)((cpu->a >> 1) | (c ? 0x8000 : 0)); }");
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      case 0x1a: case 0x3a: {
        const char* d = op == 0x1a ? "+" : "-";
        em.line("cpu_adrImp(cpu);");
        if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | ((cpu->a %s 1) & 0xff));", d);
        else em.line("cpu->a = (uint16_t)(cpu->a %s 1);", d);
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      }
      // flags
      case 0x18: em.line("cpu_adrImp(cpu); cpu->c = false;"); break;
      case 0x38: em.line("cpu_adrImp(cpu); cpu->c = true;"); break;
      case 0x58: em.line("cpu_adrImp(cpu); cpu->i = false;"); break;
      case 0x78: em.line("cpu_adrImp(cpu); cpu->i = true;"); break;
      case 0xb8: em.line("cpu_adrImp(cpu); cpu->v = false;"); break;
      case 0xd8: em.line("cpu_adrImp(cpu); cpu->d = false;"); break;
      case 0xf8: em.line("cpu_adrImp(cpu); cpu->d = true;"); break;
      case 0xea: em.line("cpu_adrImp(cpu);"); break;
      // transfers
      case 0x1b: em.line("cpu_adrImp(cpu); cpu->sp = cpu->a;"); break;
      case 0x9a: em.line("cpu_adrImp(cpu); cpu->sp = cpu->x;"); break;
      case 0x3b: em.line("cpu_adrImp(cpu); cpu->a = cpu->sp; cpu_setZN(cpu, cpu->a, false);"); break;
      case 0x5b: em.line("cpu_adrImp(cpu); cpu->dp = cpu->a; cpu_setZN(cpu, cpu->dp, false);"); break;
      case 0x7b: em.line("cpu_adrImp(cpu); cpu->a = cpu->dp; cpu_setZN(cpu, cpu->a, false);"); break;
      case 0xaa: case 0xa8: {
        const char* r = op == 0xaa ? "x" : "y";
        em.line("cpu_adrImp(cpu);");
        if (x8) em.line("cpu->%s = cpu->a & 0xff;", r);
        else em.line("cpu->%s = cpu->a;", r);
        em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
        break;
      }
      case 0x8a: case 0x98: {
        const char* r = op == 0x8a ? "x" : "y";
        em.line("cpu_adrImp(cpu);");
        if (m8) em.line("cpu->a = (uint16_t)((cpu->a & 0xff00) | (cpu->%s & 0xff));", r);
        else em.line("cpu->a = cpu->%s;", r);
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      }
      case 0x9b: case 0xbb: {
        const char* d = op == 0x9b ? "y" : "x";
        const char* r = op == 0x9b ? "x" : "y";
        em.line("cpu_adrImp(cpu);");
        if (x8) em.line("cpu->%s = cpu->%s & 0xff;", d, r);
        else em.line("cpu->%s = cpu->%s;", d, r);
        em.line("cpu_setZN(cpu, cpu->%s, %s);", d, X8);
        break;
      }
      case 0xba:
        em.line("cpu_adrImp(cpu);");
        if (x8) em.line("cpu->x = cpu->sp & 0xff;");
        else em.line("cpu->x = cpu->sp;");
        em.line("cpu_setZN(cpu, cpu->x, %s);", X8);
        break;
      case 0xe8: case 0xc8: case 0xca: case 0x88: {
        const char* r = (op == 0xe8 || op == 0xca) ? "x" : "y";
        const char* d = (op == 0xe8 || op == 0xc8) ? "+" : "-";
        em.line("cpu_adrImp(cpu);");
        if (x8) em.line("cpu->%s = (cpu->%s %s 1) & 0xff;", r, r, d);
        else em.line("cpu->%s = (uint16_t)(cpu->%s %s 1);", r, r, d);
        em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
        break;
      }
      case 0xeb:
        em.line("cpu->a = (uint16_t)((cpu->a >> 8) | (cpu->a << 8));");
        em.line("cpu_setZN(cpu, cpu->a, true);");
        em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_idle(cpu);");
        break;
      case 0xfb:
        em.line("cpu_adrImp(cpu);");
        em.line("{ const bool t = cpu->c; cpu->c = cpu->e; cpu->e = t; }");
        em.line("cpu_setFlags(cpu, cpu_getFlags(cpu));");
        cont = 'r';
        break;
      // BIT immediate: the operand is a constant of the entry's width
      case 0x89:
        if (m8) {
          em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v & 0xff);
          em.line("cpu->z = (0x%02xu & (cpu->a & 0xff)) == 0;", v & 0xff);
        } else {
          em.line("rc_f16(cpu, 0x%06xu, 0x%04x, true);", f1, v & 0xffff);
          em.line("cpu->z = (0x%04xu & cpu->a) == 0;", v & 0xffff);
        }
        break;
      // stack
      case 0x08: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu_getFlags(cpu));"); break;
      case 0x28:
        em.line("cpu_idle(cpu); cpu_idle(cpu); cpu_checkInt(cpu);");
        em.line("cpu_setFlags(cpu, cpu_pullByte(cpu));");
        cont = 'p';
        break;
      case 0x48: case 0xda: case 0x5a: {
        const char* r = op == 0x48 ? "a" : op == 0xda ? "x" : "y";
        const bool b = op == 0x48 ? m8 : x8;
        em.line("cpu_idle(cpu);");
        if (b) em.line("cpu_checkInt(cpu); cpu_pushByte(cpu, (uint8_t)cpu->%s);", r);
        else em.line("cpu_pushWord(cpu, cpu->%s, true);", r);
        break;
      }
      case 0x68:
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        if (m8) em.line("cpu_checkInt(cpu); cpu->a = (uint16_t)((cpu->a & 0xff00) | cpu_pullByte(cpu));");
        else em.line("cpu->a = cpu_pullWord(cpu, true);");
        em.line("cpu_setZN(cpu, cpu->a, %s);", A8);
        break;
      case 0xfa: case 0x7a: {
        const char* r = op == 0xfa ? "x" : "y";
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        if (x8) em.line("cpu_checkInt(cpu); cpu->%s = cpu_pullByte(cpu);", r);
        else em.line("cpu->%s = cpu_pullWord(cpu, true);", r);
        em.line("cpu_setZN(cpu, cpu->%s, %s);", r, X8);
        break;
      }
      case 0x8b: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu->db);"); break;
      case 0xab:
        em.line("cpu_idle(cpu); cpu_idle(cpu); cpu_checkInt(cpu);");
        em.line("cpu->db = cpu_pullByte(cpu); cpu_setZN(cpu, cpu->db, true);");
        break;
      case 0x0b: em.line("cpu_idle(cpu); cpu_pushWord(cpu, cpu->dp, true);"); break;
      case 0x2b:
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        em.line("cpu->dp = cpu_pullWord(cpu, true); cpu_setZN(cpu, cpu->dp, false);");
        break;
      case 0x4b: em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_pushByte(cpu, cpu->k);"); break;
      case 0xf4:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu_pushWord(cpu, 0x%04x, true);", v);
        break;
      case 0xd4:
        em.line("uint32_t lo; uint32_t hi = rc_adrDp(cpu, 0x%06xu, 0x%02xu, &lo);", f1, v);
        em.line("const uint16_t w = cpu_readWord(cpu, lo, hi, false);");
        em.line("cpu_pushWord(cpu, w, true);");
        break;
      case 0x62:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu_idle(cpu);");
        em.line("cpu_pushWord(cpu, 0x%04x, true);", (next + v) & 0xffff);
        break;
      // branches
      case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
      case 0x80: {
        static const char* conds[8] = {"!cpu->n", "cpu->n", "!cpu->v", "cpu->v",
                                       "!cpu->c", "cpu->c", "!cpu->z", "cpu->z"};
        const char* c = op == 0x80 ? "true" : conds[op >> 5];
        em.line("rc_branch(cpu, %s, 0x%06xu, %d);", c, f1, (int)(int8_t)v);
        cont = op == 0x80 ? 'b' : 'c';
        break;
      }
      case 0x82:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu->pc = 0x%04x;", targetOf(in, adr));
        em.line("cpu_checkInt(cpu); cpu_idle(cpu);");
        cont = 'b';
        break;
      // jumps and calls
      case 0x4c:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, true);", f1, v);
        em.line("cpu->pc = 0x%04x;", v);
        cont = 'b';
        break;
      case 0x5c:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v & 0xffff);
        em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f3, v >> 16);
        em.line("cpu->k = 0x%02x; cpu->pc = 0x%04x;", v >> 16, v & 0xffff);
        cont = 'r';
        break;
      case 0x6c:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, true);", v, (v + 1) & 0xffff);
        cont = 'r';
        break;
      case 0x7c:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu_idle(cpu);");
        em.line("const uint16_t p = (uint16_t)(0x%04xu + cpu->x);", v);
        em.line("cpu->pc = cpu_readWord(cpu, 0x%06xu | p, 0x%06xu | (uint16_t)(p + 1), true);", bank, bank);
        cont = 'r';
        break;
      case 0xdc:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, false);", v, (v + 1) & 0xffff);
        em.line("cpu_checkInt(cpu);");
        em.line("cpu->k = cpu_read(cpu, 0x%04xu);", (v + 2) & 0xffff);
        cont = 'r';
        break;
      case 0x20:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v);
        em.line("cpu_idle(cpu);");
        em.line("cpu_pushWord(cpu, 0x%04x, true);", (uint16_t)(next - 1));
        em.line("cpu->pc = 0x%04x;", v);
        cont = 'r';
        break;
      case 0x22:
        em.line("rc_f16(cpu, 0x%06xu, 0x%04x, false);", f1, v & 0xffff);
        em.line("cpu_pushByte(cpu, cpu->k);");
        em.line("cpu_idle(cpu);");
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f3, v >> 16);
        em.line("cpu_pushWord(cpu, 0x%04x, true);", (uint16_t)(next - 1));
        em.line("cpu->pc = 0x%04x; cpu->k = 0x%02x;", v & 0xffff, v >> 16);
        cont = 'r';
        break;
      case 0xfc:
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v & 0xff);
        em.line("cpu_pushWord(cpu, 0x%04x, false);", (uint16_t)(a + 2));
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f2, v >> 8);
        em.line("cpu_idle(cpu);");
        em.line("const uint16_t p = (uint16_t)(0x%04xu + cpu->x);", v);
        em.line("cpu->pc = cpu_readWord(cpu, 0x%06xu | p, 0x%06xu | (uint16_t)(p + 1), true);", bank, bank);
        cont = 'r';
        break;
      case 0x60:
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        em.line("cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);");
        em.line("cpu_checkInt(cpu); cpu_idle(cpu);");
        cont = 'r';
        break;
      case 0x6b:
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        em.line("cpu->pc = (uint16_t)(cpu_pullWord(cpu, false) + 1);");
        em.line("cpu_checkInt(cpu); cpu->k = cpu_pullByte(cpu);");
        cont = 'r';
        break;
      case 0x40:
        em.line("cpu_idle(cpu); cpu_idle(cpu);");
        em.line("cpu_setFlags(cpu, cpu_pullByte(cpu));");
        em.line("cpu->pc = cpu_pullWord(cpu, false);");
        em.line("cpu_checkInt(cpu); cpu->k = cpu_pullByte(cpu);");
        cont = 'r';
        break;
      case 0x00: case 0x02:
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
        em.line("cpu_pushByte(cpu, cpu->k);");
        em.line("cpu_pushWord(cpu, cpu->pc, false);");
        em.line("cpu_pushByte(cpu, cpu_getFlags(cpu));");
        em.line("cpu->k = 0; cpu->i = true; cpu->d = false;");
        em.line("cpu->pc = cpu_readWord(cpu, 0x%04xu, 0x%04xu, true);", op == 0 ? 0xffe6 : 0xffe4,
                op == 0 ? 0xffe7 : 0xffe5);
        cont = 'r';
        break;
      case 0xc2: case 0xe2:
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
        em.line("cpu_checkInt(cpu);");
        if (op == 0xc2) em.line("cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) & ~0x%02xu));", v);
        else em.line("cpu_setFlags(cpu, (uint8_t)(cpu_getFlags(cpu) | 0x%02xu));", v);
        em.line("cpu_idle(cpu);");
        cont = 'm';
        break;
      case 0xcb:
        em.line("cpu->waiting = true; cpu_idle(cpu); cpu_idle(cpu);");
        cont = 'r';
        break;
      case 0xdb:
        em.line("cpu->stopped = true; cpu_idle(cpu); cpu_idle(cpu);");
        cont = 'r';
        break;
      case 0x42:
        em.line("cpu_checkInt(cpu); rc_f8(cpu, 0x%06xu, 0x%02x);", f1, v);
        break;
      case 0x54: case 0x44: {
        const uint8_t dst = (uint8_t)v, src = (uint8_t)(v >> 8);
        const char* d = op == 0x54 ? "+" : "-";
        em.line("rc_f8(cpu, 0x%06xu, 0x%02x); rc_f8(cpu, 0x%06xu, 0x%02x);", f1, dst, f2, src);
        em.line("cpu->db = 0x%02x;", dst);
        em.line("const uint8_t b = cpu_read(cpu, 0x%06xu | cpu->x);", (uint32_t)src << 16);
        em.line("cpu_write(cpu, 0x%06xu | cpu->y, b);", (uint32_t)dst << 16);
        em.line("cpu->a--; cpu->x = (uint16_t)(cpu->x %s 1); cpu->y = (uint16_t)(cpu->y %s 1);", d, d);
        em.line("if (cpu->a != 0xffff) cpu->pc = 0x%04x;", a);
        em.line("if (cpu->xf) { cpu->x &= 0xff; cpu->y &= 0xff; }");
        em.line("cpu_idle(cpu); cpu_checkInt(cpu); cpu_idle(cpu);");
        cont = 'v';
        break;
      }
      default:
        em.line("#error unhandled opcode %02x", op);
        break;
    }
  }
  em.line("}");
  em.line("rc_icount++;");

  switch (cont) {
    case 'n':
      if (em.has(nextAdr, s)) {
        em.line("%s", kExit);
        em.line("goto L_%04x_%d;", next, s);
      } else {
        em.line("return true;");
      }
      break;
    case 'r':
      em.line("return true;");
      break;
    case 'c': {
      const uint32_t t = bank | targetOf(in, adr);
      if (!em.has(t, s) && !em.has(nextAdr, s)) {
        em.line("return true;");
        break;
      }
      em.line("%s", kExit);
      if (em.has(t, s)) em.line("if (cpu->pc == 0x%04x) goto L_%04x_%d;", t & 0xffff, t & 0xffff, s);
      else em.line("if (cpu->pc == 0x%04x) return true;", t & 0xffff);
      em.line("%s", em.go(nextAdr, s).c_str());
      break;
    }
    case 'b': {
      const uint32_t t = bank | targetOf(in, adr);
      if (em.has(t, s)) {
        em.line("%s", kExit);
        em.line("goto L_%04x_%d;", t & 0xffff, s);
      } else {
        em.line("return true;");
      }
      break;
    }
    case 'v':
      em.line("%s", kExit);
      em.line("if (cpu->pc == 0x%04x) goto L_%04x_%d;", a, a, s);
      em.line("%s", em.go(nextAdr, s).c_str());
      break;
    case 'm':
    case 'p': {
      int t;
      if (cont == 'm') {
        t = applyMask(s, op, (uint8_t)v);
      } else {
        // The expected state after PLP: as the list says, else a state in
        // which the next instruction has an entry here (preferring s).
        auto it = em.list.plp.find(adr);
        if (it != em.list.plp.end() && it->second == rg_plpReturns) {
          em.line("return true;");  // the list says: always back to the dispatcher
          break;
        }
        if (it != em.list.plp.end()) {
          t = it->second;
        } else {
          t = s;
          if (!em.has(nextAdr, s))
            for (int c = 0; c < 4; c++)
              if (em.has(nextAdr, c)) {
                t = c;
                break;
              }
        }
      }
      if (em.has(nextAdr, t)) {
        em.line("%s", kExit);
        em.line("if (cpu->mf == %s && cpu->xf == %s) goto L_%04x_%d;", (t & 1) ? "true" : "false",
                (t & 2) ? "true" : "false", next, t);
      }
      em.line("return true;");
      break;
    }
  }
}

std::string rg_emitChunk(const RgImage& img, const RgList& list, uint32_t window,
                         const std::vector<RgEntry>& entries) {
  std::set<RgEntry> in(entries.begin(), entries.end());
  Emitter em{img, list, in, {}};
  const uint32_t idx = window >> 10;
  if (in.empty()) {
    // A declared window whose rules are not written yet: every key goes to
    // the interpreter, and nothing is touched.
    return fmt("bool rc_chunk_%04x(Cpu* cpu) {\n  (void)cpu;\n  return false;\n}\n\n", idx);
  }
  em.out += fmt("bool rc_chunk_%04x(Cpu* cpu) {\n", idx);
  em.out += "  Snes* const rc_s = (Snes*)cpu->mem;\n";
  em.out += "  const bool rc_v0 = rc_s->inVblank;\n";
  em.out += "  const uint32_t rc_f0 = rc_s->frames;\n";
  em.out += "  (void)rc_v0;\n  (void)rc_f0;\n";
  em.out += "  switch (((uint32_t)cpu->xf << 17) | ((uint32_t)cpu->mf << 16) | cpu->pc) {\n";
  for (const RgEntry& e : in)
    em.out += fmt("    case 0x%05xu: goto L_%04x_%d;\n", ((uint32_t)e.state << 16) | (e.adr & 0xffff),
                  e.adr & 0xffff, e.state);
  em.out += "    default: return false;\n  }\n";
  // Emit state by state in address order, so that straight code falls
  // through label to label.
  for (int s = 0; s < 4; s++)
    for (const RgEntry& e : in)
      if (e.state == s) emitEntry(em, e.adr, e.state, rg_decode(img, e.adr, e.state));
  em.out += "}\n\n";
  // A jump to the label that follows at once is a fall-through.
  std::string out;
  out.reserve(em.out.size());
  size_t pos = 0;
  while (pos < em.out.size()) {
    size_t eol = em.out.find('\n', pos);
    if (eol == std::string::npos) eol = em.out.size() - 1;
    const std::string line = em.out.substr(pos, eol - pos + 1);
    pos = eol + 1;
    if (line.rfind("  goto L_", 0) == 0 && line.size() > 8) {
      const std::string label = line.substr(7, line.size() - 9);  // "L_xxxx_s"
      if (em.out.compare(pos, label.size() + 1, label + ":") == 0) continue;
    }
    out += line;
  }
  return out;
}

bool rg_readText(const std::string& path, std::string& out, std::string* why) {
  // Only a plain file, and only up to a bound: a pipe or a device would keep
  // the tool waiting or reading for ever.
  const size_t maxBytes = (size_t)64 << 20;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    if (why) *why = std::filesystem::is_directory(st) ? "a folder, not a file" : "a pipe or a device, not a file";
    return false;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    if (why) *why = strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  out.clear();
  while (out.size() <= maxBytes && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = ferror(f) == 0 && out.size() <= maxBytes;
  if (why) *why = out.size() > maxBytes ? "longer than 64 MiB" : "a read failed";
  fclose(f);
  return ok;
}

bool rg_writeIfChanged(const std::string& path, const std::string& text, std::string& err) {
  // Leave an unchanged file alone, so that the build does not recompile it.
  // (At most one byte more than the text is read: the old file may be long.)
  if (FILE* old = fopen(path.c_str(), "rb")) {
    std::string had(text.size() + 1, '\0');
    const size_t n = fread(had.data(), 1, had.size(), old);
    fclose(old);
    if (n == text.size() && had.compare(0, n, text) == 0) return true;
  }
  FILE* f = fopen(path.c_str(), "wb");
  const bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  if ((f && fclose(f) != 0) || !ok) {
    err = "cannot write " + path;
    return false;
  }
  return true;
}

std::string rg_baseName(const std::string& path) {
  const size_t s = path.find_last_of("/\\");
  return s == std::string::npos ? path : path.substr(s + 1);
}

static const char* kFileHead =
    "// Generated by the code generator from the ROM image and the entry list.\n"
    "// Do not edit; the build writes it again.\n";

bool rg_emit(const RgImage* img, const RgList& list, const RgResult& res, const RgOutput& out,
             std::string& err, long* linesWritten) {
  // Group the entries by chunk (bank * 64 + window).
  std::map<uint32_t, std::vector<RgEntry>> chunks;
  for (const RgEntry& e : res.entries) chunks[e.adr >> 10].push_back(e);
  // Every declared window has its chunk, with or without entries (only with
  // an image: without one the table stays null).
  if (img && img->snes)
    for (const RgWindow& w : list.windows) chunks[w.start >> 10];

  // Assign every chunk a file.
  std::map<std::string, std::vector<uint32_t>> files;
  auto fileName = [&](int bank, int part) {
    if (part == 0) return fmt("bank_%02x.cpp", bank);
    return fmt("bank_%02x_%d.cpp", bank, part);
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
      err = fmt("entries in bank $%02x, which has no output file", bank);
      return false;
    }
  }

  long lines = 0;
  auto count = [&](const std::string& s) { lines += (long)std::count(s.begin(), s.end(), '\n'); };
  for (auto& [name, idxs] : files) {
    std::string text = kFileHead;
    text += "#include \"rc_helpers.h\"\n#include \"rc_rt.h\"\n\n";
    for (uint32_t idx : idxs) text += rg_emitChunk(*img, list, idx << 10, chunks[idx]);
    count(text);
    if (!rg_writeIfChanged(out.dir + "/" + name, text, err)) return false;
  }

  std::string t = kFileHead;
  t += "#include \"rc_rt.h\"\n\n";
  for (auto& [idx, entries] : chunks) t += fmt("bool rc_chunk_%04x(Cpu* cpu);\n", idx);
  t += "\n";
  std::set<int> banks;
  for (auto& [idx, entries] : chunks) banks.insert((int)(idx >> 6));
  for (int b : banks) {
    t += fmt("static const RcChunkFn rc_bank_%02x[64] = {\n", b);
    for (int w = 0; w < 64; w++) {
      const uint32_t idx = (uint32_t)b * 64 + (uint32_t)w;
      if (chunks.count(idx)) t += fmt("    rc_chunk_%04x,\n", idx);
      else t += "    nullptr,\n";
    }
    t += "};\n\n";
  }
  t += "const RcChunkFn* const rc_banks[256] = {\n";
  for (int b = 0; b < 256; b++) {
    if (banks.count(b)) t += fmt("    rc_bank_%02x,\n", b);
    else t += "    nullptr,\n";
  }
  t += "};\n\n";
  t += fmt("const int rc_insn_count = %d;\n", (int)res.entries.size());
  count(t);
  if (!rg_writeIfChanged(out.dir + "/table.cpp", t, err)) return false;
  if (linesWritten) *linesWritten = lines;
  return true;
}

// ------------------------------------------------------------------ fingerprint

bool rg_parseFingerprint(const std::string& text, const std::string& file,
                         std::vector<RgFpRecord>& out, std::string& err) {
  // Each ROM byte once, keyed by its bank without bit 7 (banks $80 and up show
  // the bytes of banks $00-$7F): its value and line.
  std::map<uint32_t, std::pair<uint8_t, int>> given;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    lineNo++;
    const std::vector<std::string> t = tokens(line);
    if (t.empty()) continue;
    RgFpRecord r{0, {}, lineNo};
    if (t.size() < 2 || !parseAdr(t[0], r.adr)) {
      err = fmt("%s:%d: expected BB:AAAA BYTES: %s", file.c_str(), lineNo, line.c_str());
      return false;
    }
    for (size_t i = 1; i < t.size(); i++) {
      uint32_t v;
      if (t[i].size() != 2 || !parseHex(t[i], v)) {
        err = fmt("%s:%d: a byte is two hex digits: %s", file.c_str(), lineNo, line.c_str());
        return false;
      }
      r.bytes.push_back((uint8_t)v);
    }
    if ((r.adr & 0xffff) + r.bytes.size() > 0x10000) {
      err = fmt("%s:%d: the bytes run past the end of the bank", file.c_str(), lineNo);
      return false;
    }
    // Only the ROM that the game's LoROM mapping shows at $8000-$FFFF of every
    // bank but the work RAM's: the bytes the program's own check and the
    // configure step's read at (bank AND $7F) x $8000 + address - $8000.
    const uint32_t bank = r.adr >> 16;
    if (bank == 0x7e || bank == 0x7f || (r.adr & 0xffff) < 0x8000) {
      err = fmt("%s:%d: $%02X:%04X is not ROM: a fingerprint names $8000-$FFFF of a bank other than $7E "
                "and $7F",
                file.c_str(), lineNo, r.adr >> 16, r.adr & 0xffff);
      return false;
    }
    for (size_t i = 0; i < r.bytes.size(); i++) {
      const uint32_t a = r.adr + (uint32_t)i;
      const auto [it, fresh] = given.insert({a & 0x7fffff, {r.bytes[i], lineNo}});
      if (!fresh && it->second.first != r.bytes[i]) {
        err = fmt("%s:%d: $%02X:%04X is given as $%02X at %s:%d", file.c_str(), lineNo, a >> 16, a & 0xffff,
                  it->second.first, file.c_str(), it->second.second);
        return false;
      }
    }
    out.push_back(r);
  }
  if (out.empty()) {
    err = file + ": no bytes";
    return false;
  }
  return true;
}

bool rg_checkFingerprint(const RgImage& img, const std::vector<RgFpRecord>& fp,
                         const std::string& file, std::string& err) {
  // The first differing address in address order, whatever the file's order.
  bool bad = false;
  uint32_t badAdr = 0;
  uint8_t want = 0, got = 0;
  int line = 0;
  for (const RgFpRecord& r : fp)
    for (size_t i = 0; i < r.bytes.size(); i++) {
      const uint32_t a = (r.adr & 0xff0000) | ((r.adr + (uint32_t)i) & 0xffff);
      const uint8_t v = img.snes ? rg_byte(img, a) : 0;
      if ((!img.snes || !rg_isRom(img, a) || v != r.bytes[i]) && (!bad || a < badAdr)) {
        bad = true;
        badAdr = a;
        want = r.bytes[i];
        got = v;
        line = r.line;
      }
    }
  if (!bad) return true;
  err = fmt("the image is not the game's: $%02X:%04X holds $%02X where %s:%d expects $%02X",
            badAdr >> 16, badAdr & 0xffff, got, file.c_str(), line, want);
  return false;
}
