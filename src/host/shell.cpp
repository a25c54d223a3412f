// The desktop shell around the game window: what both of its forms share
// (menu command identifiers, the relaunch's argument words and Windows
// command line, the check of a host address). The form for systems without
// the Windows shell is in shell_linux.cpp, the native Windows shell in
// shell_win.cpp.
#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int shellDecodeCommand(int id, int* player, int* choice) {
  if (id >= SHELL_ID_CONTROLLER && id < SHELL_ID_CONTROLLER + 64) {
    if (player) *player = (id - SHELL_ID_CONTROLLER) / 32;
    if (choice) *choice = (id - SHELL_ID_CONTROLLER) % 32;
    return MP_CONTROLLER;
  }
  switch (id) {
    case SHELL_ID_HOST: return MP_HOST;
    case SHELL_ID_JOIN: return MP_JOIN;
    case SHELL_ID_LEAVE: return MP_LEAVE;
    case SHELL_ID_TESTCMD: return MP_TESTCMD;
    default: return MP_NONE;
  }
}

typedef int (*TextWidth)(void* ctx, const char* s, int len);

// How many bytes of the word `w` (len bytes, wider than `most`) go on its
// first line: all that fit (one at least), cut after the last path
// separator among them where there is one.
static int fittingPart(const char* w, int len, int most, TextWidth width, void* ctx) {
  int fit = 1;
  while (fit < len && width(ctx, w, fit + 1) <= most) fit++;
  int cut = fit;
  while (cut > 0 && w[cut - 1] != '\\' && w[cut - 1] != '/') cut--;
  return cut > 0 ? cut : fit;
}

// Appends `len` bytes of `s` to `out` (n bytes) at *at, as far as they fit.
static void appendPart(char* out, size_t n, size_t* at, const char* s, size_t len) {
  if (*at + len >= n) len = n - 1 - *at;
  memcpy(out + *at, s, len);
  *at += len;
  out[*at] = 0;
}

void shellBreakLongWords(const char* text, int most, TextWidth width, void* ctx, char* out, size_t n) {
  if (n == 0) return;
  size_t at = 0;
  out[0] = 0;
  for (const char* p = text; *p;) {
    size_t blanks = strspn(p, " \t\r\n");
    appendPart(out, n, &at, p, blanks);
    p += blanks;
    int len = (int)strcspn(p, " \t\r\n");
    while (len > 0) {
      int part = width(ctx, p, len) <= most ? len : fittingPart(p, len, most, width, ctx);
      appendPart(out, n, &at, p, (size_t)part);
      p += part;
      len -= part;
      if (len > 0) appendPart(out, n, &at, "\n", 1);
    }
  }
}

// Copies the word at *pp into `buf` from `j` on, as far as it fits
// (double quotes group blanks into it and are dropped); *pp moves past what
// was read. Returns where the copy ends.
static int splitWord(const char** pp, char* buf, int j, int bufSize) {
  const char* p = *pp;
  bool quoted = false;
  while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
    if (*p == '"') {
      quoted = !quoted;
      p++;
      continue;
    }
    if (j >= bufSize - 1) break;
    buf[j++] = *p++;
  }
  *pp = p;
  return j;
}

int shellSplitArgs(const char* args, char* buf, int bufSize, char** words, int maxWords) {
  int nw = 0;
  int j = 0;
  const char* p = args ? args : "";
  while (*p && nw < maxWords) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    if (j >= bufSize - 1) break;
    words[nw++] = buf + j;
    j = splitWord(&p, buf, j, bufSize);
    if (j >= bufSize) j = bufSize - 1;
    buf[j++] = 0;
    if (j >= bufSize) break;
  }
  return nw;
}

// Appends `len` bytes of `text` at *pos; false when they do not fit.
static bool put(char* out, size_t n, size_t* pos, const char* text, size_t len) {
  if (*pos + len >= n) return false;
  memcpy(out + *pos, text, len);
  *pos += len;
  out[*pos] = 0;
  return true;
}

// Appends `count` backslashes at *pos; false when they do not fit.
static bool putBackslashes(char* out, size_t n, size_t* pos, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (!put(out, n, pos, "\\", 1)) return false;
  return true;
}

// Windows splits a command line back into arguments by the rules of its C
// runtime: blanks separate, double quotes group, a double quote inside is
// written as \" and backslashes are literal unless they stand before a
// double quote, where each pair becomes one backslash. So an argument is
// quoted when it is empty or holds a blank, a tab or a double quote; inside
// the quotes every run of backslashes before a double quote (or before the
// closing quote) is doubled and the double quote gets one more backslash.
int shellQuoteArg(const char* arg, char* out, size_t n) {
  size_t pos = 0;
  if (n == 0) return -1;
  out[0] = 0;
  if (arg[0] && !strpbrk(arg, " \t\n\v\"")) return put(out, n, &pos, arg, strlen(arg)) ? (int)pos : -1;
  if (!put(out, n, &pos, "\"", 1)) return -1;
  for (const char* p = arg;; p++) {
    size_t bs = strspn(p, "\\");
    p += bs;
    bool quote = *p == '"';
    if (!putBackslashes(out, n, &pos, *p == 0 || quote ? bs * 2 + quote : bs)) return -1;
    if (*p == 0) break;
    if (!put(out, n, &pos, p, 1)) return -1;
  }
  if (!put(out, n, &pos, "\"", 1)) return -1;
  return (int)pos;
}

// Appends the words of `args` at *pos as the relaunch splits them, each
// after a blank and quoted for Windows; false when they do not fit.
static bool putArgs(char* out, size_t n, size_t* pos, const char* args) {
  // However long, each word is at most the text, and there are at most
  // half as many words as characters, and one.
  size_t len = args ? strlen(args) : 0;
  char* buf = (char*)malloc(len + 2);
  char** words = (char**)malloc(sizeof(char*) * (len / 2 + 2));
  bool ok = buf && words;
  int nw = ok ? shellSplitArgs(args, buf, (int)len + 2, words, (int)(len / 2 + 2)) : 0;
  for (int i = 0; i < nw && ok; i++) {
    int q = put(out, n, pos, " ", 1) ? shellQuoteArg(words[i], out + *pos, n - *pos) : -1;
    ok = q >= 0;
    if (ok) *pos += (size_t)q;
  }
  free(buf);
  free(words);
  return ok;
}

bool shellCommandLine(const char* program, const char* args, char* out, size_t n) {
  size_t pos = 0;
  if (n == 0) return false;
  out[0] = 0;
  // The program name is read up to the next double quote, without escapes;
  // a file name cannot hold a double quote.
  if (strchr(program, '"')) return false;
  bool ok = put(out, n, &pos, "\"", 1) && put(out, n, &pos, program, strlen(program)) && put(out, n, &pos, "\"", 1);
  ok = ok && putArgs(out, n, &pos, args);
  if (!ok) out[0] = 0;
  return ok;
}

char* shellRelaunchLine(const char* program, const char* args, const char* rom) {
  // Quoting at most doubles a word and adds two quotes; with the blank in
  // front of each word the arguments take at most four times their text
  // and five bytes.
  size_t n = strlen(program) + 3 + 4 * (args ? strlen(args) : 0) + 5;
  if (rom) n += sizeof " --rom " + 2 * strlen(rom) + 3;
  char* out = (char*)malloc(n);
  if (!out) return nullptr;
  size_t pos = 0;
  bool ok = shellCommandLine(program, args, out, n);
  if (ok && rom) {
    pos = strlen(out);
    int q = put(out, n, &pos, " --rom ", 7) ? shellQuoteArg(rom, out + pos, n - pos) : -1;
    ok = q >= 0;
  }
  if (!ok) {
    free(out);
    return nullptr;
  }
  return out;
}

// A host name or IPv4 address as typed: 1 to 63 letters, digits, dots and
// dashes, not beginning with a dash or a dot.
static bool valid_host(const char* host, size_t len) {
  if (len == 0 || len > 63) return false;
  if (host[0] == '-' || host[0] == '.') return false;
  for (size_t i = 0; i < len; i++) {
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A port as typed: 1 to 5 digits, a number from 1 to 65535.
static bool valid_port(const char* port) {
  size_t digits = strlen(port);
  if (digits == 0 || digits > 5) return false;
  long v = 0;
  for (size_t i = 0; i < digits; i++) {
    if (port[i] < '0' || port[i] > '9') return false;
    v = v * 10 + (port[i] - '0');
  }
  return v >= 1 && v <= 65535;
}

bool shellValidAddress(const char* addr) {
  if (!addr || !addr[0]) return false;
  const char* colon = strchr(addr, ':');
  size_t hostLen = colon ? (size_t)(colon - addr) : strlen(addr);
  return valid_host(addr, hostLen) && (!colon || valid_port(colon + 1));
}
