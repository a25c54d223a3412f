// The settings file "settings.ini" beside the program: the online port and
// input delay, the last host joined and the players' devices, read at the
// start, written from a commented template on the first play and whenever a
// setting changes (a game joined; on Windows the Multiplayer and Controllers
// menus).
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "controls.h"
#include "netplay.h"
#include "platform.h"
#include "shell.h"

char g_lastHost[64];
int g_cfgPort = NET_DEFAULT_PORT;
int g_cfgDelay = 3;

// A whole decimal number from `lo` to `hi` (an optional sign, then digits,
// nothing else); false for anything else, however long.
static bool cfgNumber(const char* text, size_t len, long lo, long hi, long* out) {
  size_t i = len > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == len) return false;
  long long v = 0;
  for (size_t k = i; k < len; k++) {
    if (text[k] < '0' || text[k] > '9') return false;
    if (v <= hi) v = v * 10 + (text[k] - '0');  // stops growing once past the range
  }
  if (text[0] == '-') v = -v;
  if (v < lo || v > hi) return false;
  *out = (long)v;
  return true;
}

// The last host, checked as --join checks the address it is given: a host
// name or IPv4 address, then :PORT if wanted. An empty value leaves the last
// host as it was.
static const char* cfgLastHost(const char* val, size_t valLen) {
  if (valLen == 0) return nullptr;
  if (valLen >= sizeof g_lastHost) return "the address is longer than 63 characters";
  char host[sizeof g_lastHost];
  memcpy(host, val, valLen);
  host[valLen] = 0;
  const char* colon = strchr(host, ':');
  long port = 0;
  if (host[0] == ':') return "the address before the port is empty (the setting is ADDRESS or ADDRESS:PORT)";
  if (colon && !cfgNumber(colon + 1, strlen(colon + 1), 1, 65535, &port))
    return "the port after the address is a number from 1 to 65535";
  if (!shellValidAddress(host))
    return "no host name or IPv4 address (letters, digits, dots and dashes, then :PORT if wanted)";
  memcpy(g_lastHost, host, valLen + 1);
  return nullptr;
}

// A device as the file names it: "auto", "keyboard" or "controller N" (N
// from 1 to controls_maxPads), nothing more; controls_fromText alone takes
// any word that begins with one of them.
static bool cfgDevice(const char* v) {
  if (strcmp(v, "auto") == 0 || strcmp(v, "keyboard") == 0) return true;
  if (strncmp(v, "controller", 10) != 0) return false;
  const char* n = v + 10 + strspn(v + 10, " \t");
  long pad = 0;
  return n > v + 10 && n[0] != '+' && n[0] != '-' && cfgNumber(n, strlen(n), 1, controls_maxPads, &pad);
}

// The length of the setting at `p`, without its comment, its line end and
// the blanks before them.
static size_t cfgTextLength(const char* p) {
  size_t len = strcspn(p, ";\r\n");
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t')) len--;
  return len;
}

// A player's device (`player` 0 or 1) as the value names it.
static const char* cfgPlayerDevice(int player, const char* val, size_t valLen) {
  char choice[64];
  bool fits = valLen < sizeof choice;
  if (fits) snprintf(choice, sizeof choice, "%.*s", (int)valLen, val);
  if (!fits || !cfgDevice(choice) || !controls_fromText(player, choice))
    return "the choices are auto, keyboard and controller 1 to 8";
  return nullptr;
}

// The online port (`port`) or input delay the value gives.
static const char* cfgNetNumber(bool port, const char* val, size_t valLen) {
  static char delayWhy[64];
  snprintf(delayWhy, sizeof delayWhy, "the delay is a number from %d to %d frames", NET_MIN_DELAY, NET_MAX_DELAY);
  long v = 0;
  if (!cfgNumber(val, valLen, port ? 1 : NET_MIN_DELAY, port ? 65535 : NET_MAX_DELAY, &v))
    return port ? "the port is a number from 1 to 65535" : delayWhy;
  if (port) g_cfgPort = (int)v;
  else g_cfgDelay = (int)v;
  return nullptr;
}

// The setting `name` (of `nameLen` characters) set to the value.
static const char* cfgSetting(const char* name, size_t nameLen, const char* val, size_t valLen) {
  auto is = [&](const char* s) { return nameLen == strlen(s) && strncmp(name, s, nameLen) == 0; };
  if (is("player1") || is("player2")) return cfgPlayerDevice(name[6] - '1', val, valLen);
  if (is("last_host")) return cfgLastHost(val, valLen);
  if (is("net_port") || is("net_delay")) return cfgNetNumber(is("net_port"), val, valLen);
  return "no such setting (the settings are net_port, net_delay, last_host, player1 and player2)";
}

const char* cfgParseLine(const char* line) {
  const char* p = line + strspn(line, " \t");
  size_t len = cfgTextLength(p);
  if (len == 0) return nullptr;  // a blank line or a comment
  size_t nameLen = strcspn(p, " \t=;\r\n");
  const char* eq = p + nameLen + strspn(p + nameLen, " \t");
  if (*eq != '=' || nameLen == 0) return "not a setting (a setting is a name, \"=\" and a value)";
  const char* val = eq + 1 + strspn(eq + 1, " \t");
  size_t valLen = val < p + len ? (size_t)(p + len - val) : 0;
  return cfgSetting(p, nameLen, val, valLen);
}

// The lines of the file that are passed over: the first few are said, each
// with its number, the text without its comment (cut short when it is long)
// and why; then how many more there were.
constexpr int cfgLinesSaid = 5;

static void cfgIgnoring(int* ignored, int number, const char* text, const char* why) {
  if (++*ignored > cfgLinesSaid) return;
  if (!text) {
    printf("settings.ini: ignoring line %d: %s\n", number, why);
    return;
  }
  text += strspn(text, " \t");
  size_t len = cfgTextLength(text);
  printf("settings.ini: ignoring line %d (%.*s%s): %s\n", number, (int)(len > 60 ? 60 : len), text,
         len > 60 ? "..." : "", why);
}

// A line of the file as it is read: up to 199 characters of it, and what
// else is known of it.
struct CfgLine {
  char text[200];
  size_t len;
  bool first;  // the file's first line (which may begin with a byte-order mark)
  bool tooLong;  // longer than the buffer
  bool nul;  // it holds a NUL byte
  int number;
  int ignored;  // the lines passed over so far
};

// One character of the line, or the note that it does not fit.
static void cfgLineChar(CfgLine* l, char c) {
  if (c == 0) l->nul = true;
  if (l->len + 1 < sizeof l->text) l->text[l->len++] = c;
  else l->tooLong = true;
}

// The line has ended: it is taken or said to be passed over (a comment
// never is), and the next one begins.
static void cfgLineEnd(CfgLine* l) {
  char* line = l->text;
  line[l->len] = 0;
  if (l->first && l->len >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) memmove(line, line + 3, l->len - 2);
  bool comment = line[strspn(line, " \t")] == ';';
  char tooLongWhy[48];
  snprintf(tooLongWhy, sizeof tooLongWhy, "longer than %d characters", (int)sizeof l->text - 1);
  if (l->tooLong && !comment) cfgIgnoring(&l->ignored, l->number, nullptr, tooLongWhy);
  else if (l->nul && !comment) cfgIgnoring(&l->ignored, l->number, nullptr, "it holds a NUL byte");
  else if (!l->tooLong && !l->nul) {
    if (const char* why = cfgParseLine(line)) cfgIgnoring(&l->ignored, l->number, line, why);
  }
  l->len = 0;
  l->first = l->tooLong = l->nul = false;
  l->number++;
}

// Reads the opened file in whole lines: a line longer than the buffer is
// passed over whole (said unless it is a comment), never read in pieces; so
// is a line holding a NUL byte, which would cut it short. A line ends with
// LF, CR LF or CR. A UTF-8 byte-order mark that an editor put in front is
// skipped. The file is read up to a bound.
static void cfgRead(FILE* f) {
  const long maxBytes = 64 * 1024;
  static CfgLine l;
  l = CfgLine{};
  l.first = true;
  l.number = 1;
  bool afterCr = false;
  long read = 0;
  for (;;) {
    int c = read < maxBytes ? fgetc(f) : EOF;
    if (c != EOF) read++;
    bool crlf = afterCr && c == '\n';
    afterCr = c == '\r';
    if (crlf) continue;  // the line ended at its CR
    if (c != EOF && c != '\n' && c != '\r') {
      cfgLineChar(&l, (char)c);
      continue;
    }
    cfgLineEnd(&l);
    if (c == EOF) break;
  }
  if (l.ignored > cfgLinesSaid)
    printf("settings.ini: ignoring %d more lines (only the first %d are said)\n", l.ignored - cfgLinesSaid,
           cfgLinesSaid);
  if (read >= maxBytes && fgetc(f) != EOF)
    printf("settings.ini: ignoring what follows the first %ld KiB\n", maxBytes / 1024);
}

void cfgLoad() {
  char path[host_pathSize];
  basePath(path, "settings.ini");
  // Only a plain file is read: a pipe or a device (or a link to one) would
  // keep the start waiting, or never end.
  int err = 0;
  FileKind kind = fileKind(path, nullptr, &err);
  if (kind == FILE_MISSING) return;
  FILE* f = kind == FILE_REGULAR ? openPlain(path) : nullptr;
  if (!f) {
    if (kind == FILE_FOLDER || kind == FILE_OTHER)
      printf("settings.ini: %s is %s: left alone, the built-in settings are used\n", path, fileKindText(kind));
    else
      printf("settings.ini: %s cannot be read (%s): the built-in settings are used\n", path,
             strerror(err ? err : errno));
    return;
  }
  cfgRead(f);
  fclose(f);
}

bool cfgMakeIfMissing() {
  char path[host_pathSize];
  basePath(path, "settings.ini");
  if (fileKind(path, nullptr, nullptr) != FILE_MISSING) return false;
  if (!cfgSave()) return false;
  printf("settings.ini: there was none; %s now holds the settings in use, each line with what it takes\n", path);
  return true;
}

bool cfgSave() {
  char path[host_pathSize];
  basePath(path, "settings.ini");
  char p1[32], p2[32];
  controls_toText(0, p1, sizeof p1);
  controls_toText(1, p2, sizeof p2);
#ifdef _WIN32
  const char* nl = "\r\n";
#else
  const char* nl = "\n";
#endif
  char text[1024];
  int len = snprintf(text, sizeof text,
                     "; Tobrakin - native: settings, read at the start (name = value; \";\" begins a comment)%s"
                     "net_port = %d    ; TCP port a hosted game listens on, 1 to 65535%s"
                     "net_delay = %d      ; frames of input delay, 1 to 30 (2 = same city, 3-4 = far away)%s"
                     "last_host = %s    ; the host joined last: a host name or IPv4 address, then :PORT if wanted%s"
                     "player1 = %s      ; auto (keyboard + first free controller), keyboard, controller N (1-8)%s"
                     "player2 = %s      ; auto (next free controller), keyboard, controller N (1-8)%s",
                     nl, g_cfgPort, nl, g_cfgDelay, nl, g_lastHost, nl, p1, nl, p2, nl);
  if (len < 0 || len >= (int)sizeof text) return false;
  if (writeFileSafely(path, text, (size_t)len)) return true;
  printf("settings not saved (%s); they hold for this run only\n", lastWriteError());
  return false;
}

bool choiceArgs(const mp_choice* c, char* out, size_t n) {
  bool ok = true;
  if (c->mode == MP_HOST) {
    g_cfgPort = c->port;
    g_cfgDelay = c->delay;
    ok = snprintf(out, n, "--host %d --delay %d", c->port, c->delay) < (int)n;
  } else {
    if (!copyBounded(g_lastHost, sizeof g_lastHost, c->addr)) {
      printf("host address too long: %s\n", c->addr);
      ok = false;
    }
    if (strchr(c->addr, ':')) ok = snprintf(out, n, "--join %s", c->addr) < (int)n && ok;
    else ok = snprintf(out, n, "--join %s:%d", c->addr, c->port) < (int)n && ok;
  }
  cfgSave();
  return ok;
}
