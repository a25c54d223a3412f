// The command line of the program: one record of every option, filled by the
// argument parser, and the lines that say what it refused or passed over.
#pragma once

#include <cstdint>

#include "platform.h"

struct HostOptions {
  // The mode: "play", "interp", "bot", "import", "test-controls",
  // "mp-selftest", "find-hosts", "nettest", "trace", "verify", "bench", "wav"
  // or "sprites".
  const char* mode;
  char romPath[host_pathSize];  // --rom, else where the image was found or picked
  const char* romArg;  // the image a relaunched copy is given (--rom, or the picked file)
  const char* importPath;  // --import
  long frames;  // the mode's count: frames (seconds for --find-hosts)
  const char* netHost;  // --host: the port text ("" for the settings' port)
  const char* netJoin;  // --join: the address
  const char* testRole;  // --nettest: "host" or "join"
  const char* testWhere;  // --nettest: the port hosted, or the address joined
  int netDelay;  // --delay (0: the settings' delay)
  int mpStart;  // --mp: MP_HOST or MP_JOIN, 0 for none
  uint32_t hiddenTest;  // --hidden-test: frames of a play test without a shown window (0: none)
  int virtualPads;  // --virtual-pads (hidden test only)
  bool shots;  // --shots
  bool audioOld;  // --audio-old
  bool consoleFilter;  // off with --no-console-filter
  bool loopback;  // --loopback: online only on this PC
  bool bad;  // a value was refused: the program ends after saying so
  bool help;  // --help or -h: the options are printed and nothing runs
  char modeGiven[100];  // the option that chose the mode, with its values ("" for play)
};

// The record as it is before any option.
void optionsDefaults(HostOptions* o);
// Fills `o` from the command line (after optionsDefaults); options that have
// no effect together with the others are said and dropped.
void parseOptions(HostOptions* o, int argc, char** argv);
// True for "play", "interp" and "bot".
bool playMode(const HostOptions* o);
// Prints the options, one a line, for --help.
void printUsage();

// Adds a line to what the start says once standard output is routed.
void optionError(const char* fmt, ...);
const char* optionErrors();
