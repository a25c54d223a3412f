// The command line: each option, the values it takes and their checks.
#include "options.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls.h"
#include "netplay.h"
#include "shell.h"

// What the command line refused or passed over, printed once standard output
// is routed: room for the log names passed over too, each with two paths
// (main.cpp's openLog).
static char argErrors[24 * host_pathSize];

void optionError(const char* fmt, ...) {
  size_t used = strlen(argErrors);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(argErrors + used, sizeof argErrors - used, fmt, ap);
  va_end(ap);
}

// Reads a count option's value: a decimal number from `lo` to `hi`, all
// digits. Anything else (no number, trailing characters, out of range) is
// refused.
static bool allDigits(const char* text) {
  bool digits = text[0] != 0 && strlen(text) <= 18;
  for (const char* c = text; *c && digits; c++) digits = *c >= '0' && *c <= '9';
  return digits;
}

static bool countArg(const char* opt, const char* text, long lo, long hi, long* out) {
  bool digits = allDigits(text);
  long v = digits ? strtol(text, nullptr, 10) : 0;
  if (!digits || v < lo || v > hi) {
    optionError("%s %.40s: the value must be from %ld to %ld\n", opt, text, lo, hi);
    return false;
  }
  *out = v;
  return true;
}

// The number of values an option takes (--host: its port is optional), or -1
// for a word that is no option of the program.
static int optionValues(const char* a) {
  static const struct {
    const char* name;
    int values;
  } options[] = {
      {"--rom", 1},           {"--import", 1},     {"--interp", 0},      {"--bot", 0},
      {"--test-controls", 0}, {"--shots", 0},      {"--audio-old", 0},   {"--no-console-filter", 0},
      {"--host", 0},          {"--join", 1},       {"--delay", 1},       {"--mp", 1},
      {"--mp-selftest", 0},   {"--find-hosts", 1}, {"--hidden-test", 1}, {"--virtual-pads", 1},
      {"--loopback", 0},      {"--nettest", 3},    {"--trace", 1},       {"--verify", 1},
      {"--bench", 1},         {"--wav", 1},        {"--sprites", 1},
  };
  for (const auto& o : options)
    if (strcmp(a, o.name) == 0) return o.values;
  return -1;
}

// The longest count of frames: about 19 days of play.
static const long maxFrames = 100000000;

// A count of frames, of every option that takes one: at least 1 (0 frames
// would be no test, no recording, nothing to trace), at most `hi`.
static bool frameCount(const char* opt, const char* text, long hi, long* out) {
  return countArg(opt, text, 1, hi, out);
}

static bool portText(const char* opt, const char* text) {
  long v = 0;
  return countArg(opt, text, 1, 65535, &v);
}

// Checks the online test's role and place: "host" with a port, or "join"
// with an address of this PC, optionally followed by a colon and a port.
static bool netTestArgs(const char* role, const char* where) {
  if (strcmp(role, "host") == 0) return portText("--nettest host", where);
  if (strcmp(role, "join") != 0) {
    optionError("--nettest %.40s: the role must be host or join\n", role);
    return false;
  }
  const char* colon = strrchr(where, ':');
  size_t hostLen = colon ? (size_t)(colon - where) : strlen(where);
  bool local = (hostLen == 9 && strncmp(where, "localhost", 9) == 0) || strncmp(where, "127.", 4) == 0;
  if (!local || hostLen >= 64) {
    optionError("--nettest join %.60s: the online test joins only a host on this PC (127.0.0.1)\n", where);
    return false;
  }
  return !colon || portText("--nettest join", colon + 1);
}

const char* optionErrors() { return argErrors; }

void optionsDefaults(HostOptions* o) {
  memset(o, 0, sizeof *o);
  o->mode = "play";
  o->consoleFilter = true;
}

void printUsage() {
  static const char* const lines[] = {
      "usage: tbq [OPTION...]   (no option: play the game)",
      "  --rom PATH              use this ROM file (only this one is tried)",
      "  --import PATH           check a ROM and copy it beside the program",
      "  --interp                play with every instruction in the interpreter",
      "  --bot                   play with player 1 driven by the bot script",
      "  --host [PORT]           host an online game (port 1 to 65535; default from settings.ini)",
      "  --join ADDRESS[:PORT]   join the online game of that host",
      "  --delay N               input delay of a hosted game, 1 to 30 frames",
      "  --mp host|join          open the Host or Join dialog at start",
      "  --loopback              keep online play and the host search on this PC (127.0.0.1)",
      "  --mp-selftest           self-test of the Host and Join dialogs",
      "  --audio-old             fixed-count sound path",
      "  --no-console-filter     console DAC filter off at start",
      "  --hidden-test N         play N frames (1 or more) in a hidden window, then exit",
      "  --virtual-pads K        attach K virtual controllers (hidden test only)",
      "  --trace N               N bot frames in the interpreter; writes a coverage file",
      "  --verify N              interpreter and native code side by side for N frames",
      "  --bench N               N bot frames on native code; prints the statistics line",
      "  --wav N                 N frames of sound into three WAV files",
      "  --sprites N             screenshots of the whole picture and of the sprites",
      "  --shots                 trace and bench also save screenshots",
      "  --test-controls         controller self-test with virtual controllers",
      "  --nettest host PORT N   two-process online test: host N frames on this PC",
      "  --nettest join ADDR[:PORT] N   the same, joining a host on this PC",
      "  --find-hosts SECONDS    list the games announced on the network",
      "  --help, -h              print these lines",
      "One mode at a time: --import, --interp, --bot, --mp-selftest, --test-controls, --trace, --verify,",
      "--bench, --wav, --sprites, --nettest and --find-hosts exclude one another.",
  };
  for (const char* l : lines) printf("%s\n", l);
}

bool playMode(const HostOptions* o) {
  return strcmp(o->mode, "play") == 0 || strcmp(o->mode, "interp") == 0 || strcmp(o->mode, "bot") == 0;
}

// Reads --delay: a whole number outside the delay range leaves the delay of
// the settings in force; anything else is no number.
static void delayOption(HostOptions* o, const char* t) {
  long v = allDigits(t) ? strtol(t, nullptr, 10) : -1;
  bool inRange = v >= NET_MIN_DELAY && v <= NET_MAX_DELAY;
  if (v < 0) {
    optionError("--delay %.40s: the value must be from %d to %d\n", t, NET_MIN_DELAY, NET_MAX_DELAY);
    o->bad = true;
  } else if (!inRange) {
    optionError("ignoring --delay %.40s: the delay is from %d to %d frames; the one in settings.ini is used\n", t,
                NET_MIN_DELAY, NET_MAX_DELAY);
  }
  o->netDelay = inRange ? (int)v : 0;
}

// The options that choose a mode or switch something on, and take no value.
static bool flagOption(HostOptions* o, const char* a) {
  if (strcmp(a, "--interp") == 0) o->mode = "interp";
  else if (strcmp(a, "--bot") == 0) o->mode = "bot";
  else if (strcmp(a, "--test-controls") == 0) o->mode = "test-controls";
  else if (strcmp(a, "--mp-selftest") == 0) o->mode = "mp-selftest";
  else if (strcmp(a, "--shots") == 0) o->shots = true;
  else if (strcmp(a, "--audio-old") == 0) o->audioOld = true;
  else if (strcmp(a, "--no-console-filter") == 0) o->consoleFilter = false;
  else if (strcmp(a, "--loopback") == 0) o->loopback = true;
  else return false;
  return true;
}

// --rom PATH: the one image to try.
static void romOption(HostOptions* o, const char* path) {
  if (o->romArg) {
    optionError("--rom %.100s: --rom %.100s was given too; give one image\n", path, o->romArg);
    o->bad = true;
  }
  o->romArg = path;
  if (!path[0]) {
    optionError("--rom: the path is empty; give the file of the ROM image\n");
    o->bad = true;
  } else if (!copyBounded(o->romPath, sizeof o->romPath, path)) {
    optionError("--rom: the path is too long\n");
    o->bad = true;
  }
}

// --import PATH: the mode that checks the image and copies it in.
static void importOption(HostOptions* o, const char* path) {
  o->mode = "import";
  o->importPath = path;
  if (!path[0]) {
    optionError("--import: the path is empty; give the file of the ROM image\n");
    o->bad = true;
  }
}

// --host [PORT]: the next word is the port unless it is another option;
// "-1" is a port, and a wrong one.
static void hostOption(HostOptions* o, char** argv, int& i, int rest) {
  const char* next = rest >= 1 ? argv[i + 1] : "-";
  const char* before = o->netHost;
  if (next[0] != '-' || (next[1] >= '0' && next[1] <= '9')) {
    o->netHost = argv[++i];
    if (!portText("--host", o->netHost)) o->bad = true;
  } else {
    o->netHost = "";
  }
  if (before) {
    optionError("--host%s%.40s: --host%s%.40s was given too; give one port\n", o->netHost[0] ? " " : "", o->netHost,
                before[0] ? " " : "", before);
    o->bad = true;
  }
}

// Why the address --join was given is refused, or null when it is a host
// name or IPv4 address, then :PORT if wanted (a wrong port is said by
// portText itself, and gives "").
static const char* joinAddressFault(const char* addr) {
  const char* colon = strrchr(addr, ':');
  if (strlen(addr) >= 96) return "--join: the address is too long\n";
  if (!addr[0]) return "--join: the address is empty; give the host's address (ADDRESS or ADDRESS:PORT)\n";
  if (addr[0] == ':') return "--join %.40s: the address before the port is empty; give ADDRESS:PORT\n";
  if (colon && !portText("--join", colon + 1)) return "";
  if (!shellValidAddress(addr))
    return "--join %.100s: no host name or IPv4 address (letters, digits, dots and dashes, then :PORT if wanted)\n";
  return nullptr;
}

// --join ADDRESS[:PORT]: the game to join.
static void joinOption(HostOptions* o, const char* addr) {
  if (o->netJoin) {
    optionError("--join %.100s: --join %.100s was given too; give one address\n", addr, o->netJoin);
    o->bad = true;
  }
  o->netJoin = addr;
  if (const char* fault = joinAddressFault(addr)) {
    if (fault[0]) optionError(fault, addr);
    o->bad = true;
  }
}

// --mp host|join: the dialog to open at start, nothing else.
static void mpOption(HostOptions* o, const char* v) {
  if (strcmp(v, "host") == 0 || strcmp(v, "join") == 0) {
    o->mpStart = v[0] == 'j' ? MP_JOIN : MP_HOST;
    return;
  }
  optionError("--mp %s%.40s%s: the value must be host or join (the dialog to open at start)\n", v[0] ? "" : "\"", v,
              v[0] ? "" : "\"");
  o->bad = true;
}

// The options of the ROM image and the online game.
static bool placeOption(HostOptions* o, const char* a, char** argv, int& i, int rest) {
  if (strcmp(a, "--rom") == 0) romOption(o, argv[++i]);
  else if (strcmp(a, "--import") == 0) importOption(o, argv[++i]);
  else if (strcmp(a, "--host") == 0) hostOption(o, argv, i, rest);
  else if (strcmp(a, "--join") == 0) joinOption(o, argv[++i]);
  else if (strcmp(a, "--delay") == 0) delayOption(o, argv[++i]);
  else if (strcmp(a, "--mp") == 0) mpOption(o, argv[++i]);
  else return false;
  return true;
}

// The options with a count: the tool modes and the tests.
static void countOption(HostOptions* o, const char* a, char** argv, int& i) {
  if (strcmp(a, "--find-hosts") == 0) {
    o->mode = "find-hosts";
    if (!countArg("--find-hosts", argv[++i], 0, 86400, &o->frames)) o->bad = true;
  } else if (strcmp(a, "--hidden-test") == 0) {
    long v = 0;
    if (!frameCount("--hidden-test", argv[++i], maxFrames, &v)) o->bad = true;
    o->hiddenTest = (uint32_t)v;
  } else if (strcmp(a, "--virtual-pads") == 0) {
    long v = 0;
    if (!countArg("--virtual-pads", argv[++i], 0, controls_maxPads, &v)) o->bad = true;
    o->virtualPads = (int)v;
  } else if (strcmp(a, "--nettest") == 0) {
    o->mode = "nettest";
    o->testRole = argv[i + 1];
    o->testWhere = argv[i + 2];
    if (!netTestArgs(o->testRole, o->testWhere)) o->bad = true;
    if (!frameCount("--nettest", argv[i + 3], maxFrames, &o->frames)) o->bad = true;
    i += 3;
  } else {
    // --trace, --verify, --bench, --wav, --sprites.
    o->mode = a + 2;
    // A WAV file keeps its sizes in 32 bits: 800 four-byte sample pairs a
    // frame plus the 36 header bytes must fit.
    const long maxWavFrames = (long)((UINT32_MAX - 36u) / 3200u);
    long hi = strcmp(a, "--wav") == 0 ? maxWavFrames : maxFrames;
    if (!frameCount(a, argv[++i], hi, &o->frames)) o->bad = true;
  }
}

// Whether an option (`text`) that was `given` is dropped: so when the mode
// does not use it, and the log says so.
static bool dropUnused(const HostOptions* o, bool given, bool used, const char* text) {
  if (given && !used)
    optionError("ignoring %s: it has no effect %s%s\n", text, o->modeGiven[0] ? "with " : "when the game is played",
                o->modeGiven);
  return given && !used;
}

// The online options, used only when the game is played.
static void dropOnlineOptions(HostOptions* o, bool play) {
  char text[140];
  snprintf(text, sizeof text, "--host%s%.100s", o->netHost && o->netHost[0] ? " " : "", o->netHost ? o->netHost : "");
  if (dropUnused(o, o->netHost != nullptr, play, text)) o->netHost = nullptr;
  snprintf(text, sizeof text, "--join %.100s", o->netJoin ? o->netJoin : "");
  if (dropUnused(o, o->netJoin != nullptr, play, text)) o->netJoin = nullptr;
  const char* mp = o->mpStart == MP_JOIN ? "--mp join" : "--mp host";
  if (dropUnused(o, o->mpStart != 0, strcmp(o->mode, "play") == 0, mp)) o->mpStart = 0;
  snprintf(text, sizeof text, "--delay %d", o->netDelay);
  if (dropUnused(o, o->netDelay != 0, play, text)) o->netDelay = 0;
  snprintf(text, sizeof text, "--hidden-test %u", (unsigned)o->hiddenTest);
  if (dropUnused(o, o->hiddenTest != 0, play, text)) o->hiddenTest = 0;
}

// The options of what is shown and heard.
static void dropOutputOptions(HostOptions* o, bool play) {
  const char* m = o->mode;
  if (dropUnused(o, o->shots, strcmp(m, "trace") == 0 || strcmp(m, "bench") == 0, "--shots")) o->shots = false;
  if (dropUnused(o, o->audioOld, play, "--audio-old")) o->audioOld = false;
  if (dropUnused(o, !o->consoleFilter, play || strcmp(m, "wav") == 0, "--no-console-filter")) o->consoleFilter = true;
}

// The image, used by all but the modes that need none: the import takes
// its own file.
static void dropRomOption(HostOptions* o) {
  const char* m = o->mode;
  bool noImage = strcmp(m, "import") == 0 || strcmp(m, "find-hosts") == 0 || strcmp(m, "mp-selftest") == 0;
  char text[140];
  snprintf(text, sizeof text, "--rom %.100s", o->romArg ? o->romArg : "");
  if (dropUnused(o, o->romArg != nullptr, !noImage, text)) {
    o->romArg = nullptr;
    o->romPath[0] = 0;
  }
}

// Options of the game that a tool mode does not use are said and dropped
// (the online test refuses --host and --join itself).
static void dropOptionsOfOtherModes(HostOptions* o) {
  bool play = playMode(o);
  dropOnlineOptions(o, play);
  dropOutputOptions(o, play);
  dropRomOption(o);
}

// Options that have no effect together with the others are said and
// dropped.
static void dropIdleOptions(HostOptions* o) {
  if (o->netHost && o->netJoin && strcmp(o->mode, "nettest") != 0) {
    optionError("ignoring --join %.100s: --host was given too, and a game is hosted or joined, not both\n", o->netJoin);
    o->netJoin = nullptr;
  }
  if (strcmp(o->mode, "nettest") != 0) dropOptionsOfOtherModes(o);
  if (o->virtualPads && !o->hiddenTest) {
    optionError("ignoring --virtual-pads %d: virtual controllers are attached only in a hidden test (--hidden-test)\n",
                o->virtualPads);
    o->virtualPads = 0;
  }
}

// The options that choose the mode; one of them at most is given.
static bool modeOption(const char* a) {
  static const char* const names[] = {"--import",      "--interp",     "--bot",     "--test-controls",
                                      "--mp-selftest", "--find-hosts", "--nettest", "--trace",
                                      "--verify",      "--bench",      "--wav",     "--sprites"};
  for (const char* n : names)
    if (strcmp(a, n) == 0) return true;
  return false;
}

// A setting without its value is passed over; an option that chooses what
// runs (a mode, the image, a test, the game to join) is refused, so that
// nothing runs in place of what was meant.
static bool settingOption(const char* a) {
  return strcmp(a, "--delay") == 0 || strcmp(a, "--virtual-pads") == 0 || strcmp(a, "--mp") == 0;
}

// Takes note of the option that chooses the mode; a second one is refused.
static void noteMode(HostOptions* o, char** argv, int i, int values) {
  char text[sizeof o->modeGiven];
  int len = snprintf(text, sizeof text, "%s", argv[i]);
  for (int k = 1; k <= values && len >= 0 && (size_t)len < sizeof text; k++)
    len += snprintf(text + len, sizeof text - (size_t)len, " %.40s", argv[i + k]);
  if (o->modeGiven[0]) {
    optionError("%s: %s was given too; the program runs one mode at a time\n", text, o->modeGiven);
    o->bad = true;
    return;
  }
  memcpy(o->modeGiven, text, sizeof text);
}

// "--bench=5" is an option of the program with its value joined on: it is
// taken as that option without its value (so a mode is refused rather than
// the game played in its place), and the line says how to write it.
static bool valueAfterEquals(HostOptions* o, const char* a) {
  const char* eq = strchr(a, '=');
  char name[32];
  if (strncmp(a, "--", 2) != 0 || !eq || eq - a >= (long)sizeof name) return false;
  snprintf(name, sizeof name, "%.*s", (int)(eq - a), a);
  int need = optionValues(name);
  if (need < 0) return false;
  bool setting = settingOption(name);
  if (need == 0 && strcmp(name, "--host") != 0)
    optionError("%s%.60s: %s takes no value\n", setting ? "ignoring " : "", a, name);
  else optionError("%s%.60s: the value goes after a blank (%s %.40s)\n", setting ? "ignoring " : "", a, name, eq + 1);
  if (!setting) o->bad = true;
  return true;
}

// A word that no option takes: a word of dashes that is no option of the
// program, or a value that no option before it takes (after an option that
// takes none, the line names that one).
static void strayWord(char** argv, int i) {
  const char* a = argv[i];
  if (a[0] == '-') {
    optionError("ignoring %.60s: no such option\n", a);
    return;
  }
  const char* before = i > 1 ? argv[i - 1] : "";
  if (optionValues(before) == 0 && strcmp(before, "--host") != 0)
    optionError("ignoring %.60s: a value with no option before it (%s takes none)\n", a, before);
  else optionError("ignoring %.60s: a value with no option before it\n", a);
}

// An option followed by fewer values than it takes (`given` of `need`, the
// words up to the next option): said with those values; a setting is passed
// over, anything else refused.
static void shortOfValues(HostOptions* o, char** argv, int i, int need, int given) {
  const char* a = argv[i];
  bool setting = settingOption(a);
  char values[200] = "";
  for (int k = 1; k <= given; k++) {
    size_t used = strlen(values);
    snprintf(values + used, sizeof values - used, " %.40s", argv[i + k]);
  }
  char count[40] = "";
  if (given) snprintf(count, sizeof count, ", %d given", given);
  optionError("%s%s%s: it needs %d value%s%s%s\n", setting ? "ignoring " : "", a, values, need, need == 1 ? "" : "s",
              count, setting ? "" : " (--help lists the options)");
  if (!setting) o->bad = true;
}

// Reads the option at argv[i] with its values; returns the index of the
// last word it took.
static int parseOption(HostOptions* o, int argc, char** argv, int i) {
  const char* a = argv[i];
  int rest = argc - 1 - i;
  if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
    o->help = true;
    return i;
  }
  // Words that are no option, and settings without their values, are
  // passed over, each with a line that says so.
  int need = optionValues(a);
  if (need < 0 && valueAfterEquals(o, a)) return i;
  if (need < 0) {
    strayWord(argv, i);
    return i;
  }
  int given = 0;
  while (given < need && given < rest && strncmp(argv[i + 1 + given], "--", 2) != 0) given++;
  if (given < need) {
    shortOfValues(o, argv, i, need, given);
    return i + given;  // its values, given short, are no stray words
  }
  if (modeOption(a)) noteMode(o, argv, i, need);
  if (!flagOption(o, a) && !placeOption(o, a, argv, i, rest)) countOption(o, a, argv, i);
  return i;
}

void parseOptions(HostOptions* o, int argc, char** argv) {
  for (int i = 1; i < argc; i++) i = parseOption(o, argc, argv, i);
  if (strcmp(o->mode, "nettest") == 0 && (o->netHost || o->netJoin)) {
    optionError(
        "%s %.100s: the online test (--nettest) hosts or joins as its own values say; leave out --host and "
        "--join\n",
        o->netJoin ? "--join" : "--host", o->netJoin ? o->netJoin : o->netHost);
    o->bad = true;
  }
  dropIdleOptions(o);
}
