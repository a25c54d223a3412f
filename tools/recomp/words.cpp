// The words of the generator's text files and of its messages.
#include "words.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

// Splits text lines into words and converts between hex text and addresses that carry the bank
// above the low 16 bits. rg_parseAdr strips the punctuation and leaves the digits to rg_parseHex;
// rg_adrText goes the other way through rg_fmt.
std::vector<std::string> rg_tokens(const std::string& line) {
  std::vector<std::string> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    // A '#' starts a comment only at the start of a word: "a #b" gives "a", but "a#b" stays whole.
    if (i >= line.size() || line[i] == '#') break;
    size_t j = i;
    while (j < line.size() && !isspace((unsigned char)line[j])) j++;
    t.push_back(line.substr(i, j - i));
    i = j;
  }
  return t;
}

bool rg_parseHex(const std::string& s, uint32_t& v) {
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    // On this failure v already holds the digits read so far.
    if (!isxdigit((unsigned char)c)) return false;
    v = v * 16 + (uint32_t)(isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  return true;
}

bool rg_parseAdr(std::string s, uint32_t& adr) {
  if (!s.empty() && s[0] == '$') s = s.substr(1);
  size_t colon = s.find(':');
  uint32_t bank, a;
  if (colon != std::string::npos) {
    std::string b = s.substr(0, colon), w = s.substr(colon + 1);
    if (!w.empty() && w[0] == '$') w = w.substr(1);
    if (b.size() != 2 || w.size() != 4 || !rg_parseHex(b, bank) || !rg_parseHex(w, a)) return false;
    // "80:8000" gives 0x800000 | 0x8000 = 0x808000.
    adr = (bank << 16) | a;
    return true;
  }
  // Parsing into a local leaves adr unchanged on failure.
  if (s.size() != 6 || !rg_parseHex(s, a)) return false;
  adr = a;
  return true;
}

std::string rg_fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string rg_adrText(uint32_t adr) { return rg_fmt("$%02x:%04x", adr >> 16, adr & 0xffff); }
