// The ROM fingerprint: the bytes the game's image holds at known CPU
// addresses, read from its file and compared with an image.
#include <map>

#include "recomp.h"
#include "words.h"

// Each ROM byte once, keyed by its bank without bit 7 (banks $80 and up show
// the bytes of banks $00-$7F): its value and line.
using FpGiven = std::map<uint32_t, std::pair<uint8_t, int>>;

// The record of a line's words `t` (an address and its bytes) into `r`;
// false with `err` when they are none.
static bool parseFpRecord(const std::vector<std::string>& t, const std::string& line, const std::string& file,
                          RgFpRecord& r, std::string& err) {
  if (t.size() < 2 || !rg_parseAdr(t[0], r.adr)) {
    err = rg_fmt("%s:%d: expected BB:AAAA BYTES: %s", file.c_str(), r.line, line.c_str());
    return false;
  }
  for (size_t i = 1; i < t.size(); i++) {
    uint32_t v;
    if (t[i].size() != 2 || !rg_parseHex(t[i], v)) {
      err = rg_fmt("%s:%d: a byte is two hex digits: %s", file.c_str(), r.line, line.c_str());
      return false;
    }
    r.bytes.push_back((uint8_t)v);
  }
  if ((r.adr & 0xffff) + r.bytes.size() > 0x10000) {
    err = rg_fmt("%s:%d: the bytes run past the end of the bank", file.c_str(), r.line);
    return false;
  }
  return true;
}

// Whether the record names only the ROM that the game's LoROM mapping shows
// at $8000-$FFFF of every bank but the work RAM's: the bytes the program's
// own check and the configure step's read at (bank AND $7F) x $8000 +
// address - $8000.
static bool fpRecordInRom(const RgFpRecord& r, const std::string& file, std::string& err) {
  const uint32_t bank = r.adr >> 16;
  if (bank != 0x7e && bank != 0x7f && (r.adr & 0xffff) >= 0x8000) return true;
  err = rg_fmt(
      "%s:%d: $%02X:%04X is not ROM: a fingerprint names $8000-$FFFF of a bank other than $7E "
      "and $7F",
      file.c_str(), r.line, r.adr >> 16, r.adr & 0xffff);
  return false;
}

// Whether the record's bytes agree with those given before (`given`, which
// takes them).
static bool fpRecordAgrees(const RgFpRecord& r, FpGiven& given, const std::string& file, std::string& err) {
  for (size_t i = 0; i < r.bytes.size(); i++) {
    const uint32_t a = r.adr + (uint32_t)i;
    const auto [it, fresh] = given.insert({a & 0x7fffff, {r.bytes[i], r.line}});
    if (!fresh && it->second.first != r.bytes[i]) {
      err = rg_fmt("%s:%d: $%02X:%04X is given as $%02X at %s:%d", file.c_str(), r.line, a >> 16, a & 0xffff,
                   it->second.first, file.c_str(), it->second.second);
      return false;
    }
  }
  return true;
}

bool rg_parseFingerprint(const std::string& text, const std::string& file, std::vector<RgFpRecord>& out,
                         std::string& err) {
  FpGiven given;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    lineNo++;
    const std::vector<std::string> t = rg_tokens(line);
    if (t.empty()) continue;
    RgFpRecord r{0, {}, lineNo};
    if (!parseFpRecord(t, line, file, r, err) || !fpRecordInRom(r, file, err) || !fpRecordAgrees(r, given, file, err))
      return false;
    out.push_back(r);
  }
  if (out.empty()) {
    err = file + ": no bytes";
    return false;
  }
  return true;
}

bool rg_checkFingerprint(const RgImage& img, const std::vector<RgFpRecord>& fp, const std::string& file,
                         std::string& err) {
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
  err = rg_fmt("the image is not the game's: $%02X:%04X holds $%02X where %s:%d expects $%02X", badAdr >> 16,
               badAdr & 0xffff, got, file.c_str(), line, want);
  return false;
}
