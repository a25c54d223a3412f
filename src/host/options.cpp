// The command line: each option, the values it takes and their checks.
#include "options.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls.h"
#include "mpmenu.h"
#include "netplay.h"

// What the command line refused or passed over, printed once standard output
// is routed.
static char argErrors[4096];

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

bool playMode(const HostOptions* o) {
  return strcmp(o->mode, "play") == 0 || strcmp(o->mode, "interp") == 0 || strcmp(o->mode, "bot") == 0;
}

// The longest count of frames: about 19 days of play.
static const long maxFrames = 100000000;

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

// The options of the ROM image and the online game.
static bool placeOption(HostOptions* o, const char* a, char** argv, int& i, int rest) {
  if (strcmp(a, "--rom") == 0) {
    o->romArg = argv[++i];
    if (!o->romArg[0]) {
      optionError("--rom: the path is empty; give the file of the ROM image\n");
      o->bad = true;
    } else if (!copyBounded(o->romPath, sizeof o->romPath, o->romArg)) {
      optionError("--rom: the path is too long\n");
      o->bad = true;
    }
  } else if (strcmp(a, "--import") == 0) {
    o->mode = "import";
    o->importPath = argv[++i];
    if (!o->importPath[0]) {
      optionError("--import: the path is empty; give the file of the ROM image\n");
      o->bad = true;
    }
  } else if (strcmp(a, "--host") == 0) {
    if (rest >= 1 && argv[i + 1][0] != '-') {
      o->netHost = argv[++i];
      if (!portText("--host", o->netHost)) o->bad = true;
    } else {
      o->netHost = "";
    }
  } else if (strcmp(a, "--join") == 0) {
    o->netJoin = argv[++i];
    const char* colon = strrchr(o->netJoin, ':');
    if (strlen(o->netJoin) >= 96) {
      optionError("--join: the address is too long\n");
      o->bad = true;
    } else if (colon && !portText("--join", colon + 1)) {
      o->bad = true;
    }
  } else if (strcmp(a, "--delay") == 0) {
    delayOption(o, argv[++i]);
  } else if (strcmp(a, "--mp") == 0) {
    // "join" opens the Join dialog; any other word the Host dialog.
    o->mpStart = strcmp(argv[++i], "join") == 0 ? MP_JOIN : MP_HOST;
  } else {
    return false;
  }
  return true;
}

// The options with a count: the tool modes and the tests.
static void countOption(HostOptions* o, const char* a, char** argv, int& i) {
  if (strcmp(a, "--find-hosts") == 0) {
    o->mode = "find-hosts";
    if (!countArg("--find-hosts", argv[++i], 0, 86400, &o->frames)) o->bad = true;
  } else if (strcmp(a, "--hidden-test") == 0) {
    long v = 0;
    if (!countArg("--hidden-test", argv[++i], 0, maxFrames, &v)) o->bad = true;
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
    if (!countArg("--nettest", argv[i + 3], 0, maxFrames, &o->frames)) o->bad = true;
    i += 3;
  } else {
    // --trace, --verify, --bench, --wav, --sprites.
    o->mode = a + 2;
    // A WAV file keeps its sizes in 32 bits: 800 four-byte sample pairs a
    // frame plus the 36 header bytes must fit.
    const long maxWavFrames = (long)((UINT32_MAX - 36u) / 3200u);
    long hi = strcmp(a, "--wav") == 0 ? maxWavFrames : maxFrames;
    if (!countArg(a, argv[++i], 0, hi, &o->frames)) o->bad = true;
  }
}

// Options that have no effect together with the others are said and
// dropped.
static void dropIdleOptions(HostOptions* o) {
  if (o->netHost && o->netJoin && strcmp(o->mode, "nettest") != 0) {
    optionError("ignoring --join %.100s: --host was given too, and a game is hosted or joined, not both\n", o->netJoin);
    o->netJoin = nullptr;
  }
  if (o->virtualPads && !o->hiddenTest) {
    optionError("ignoring --virtual-pads %d: virtual controllers are attached only in a hidden test (--hidden-test)\n",
                o->virtualPads);
    o->virtualPads = 0;
  }
}

void parseOptions(HostOptions* o, int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    int rest = argc - 1 - i;
    // Words that are no option, and options without their values, are passed
    // over, each with a line that says so.
    int need = optionValues(a);
    if (need < 0) {
      optionError("ignoring %.60s: no such option\n", a);
      continue;
    }
    bool complete = rest >= need;
    for (int k = 1; k <= need && complete; k++) complete = strncmp(argv[i + k], "--", 2) != 0;
    if (!complete) {
      optionError("ignoring %s: it needs %d value%s\n", a, need, need == 1 ? "" : "s");
      continue;
    }
    if (!flagOption(o, a) && !placeOption(o, a, argv, i, rest)) countOption(o, a, argv, i);
  }
  if (strcmp(o->mode, "nettest") == 0 && (o->netHost || o->netJoin)) {
    optionError(
        "%s %.100s: the online test (--nettest) hosts or joins as its own values say; leave out --host and "
        "--join\n",
        o->netJoin ? "--join" : "--host", o->netJoin ? o->netJoin : o->netHost);
    o->bad = true;
  }
  dropIdleOptions(o);
}
