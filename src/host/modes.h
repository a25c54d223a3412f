// The program's modes, each run by tbqMain once the ROM image is accepted
// (the ROM-less ones before): the play loop, the tool modes, the controller
// self-test and the online test. Each returns the program's exit code, and
// frees what it made.
#pragma once

#include <cstdint>

#include "rc_rt.h"
#include "native_fault.h"

struct HostOptions;
struct Snes;

// The play loop (the modes "play", "interp" and "bot").
int modePlay(const HostOptions* o, bool interp, bool bot);

// Frame-driven tool modes (tool_modes.cpp).
int modeTrace(uint32_t frames, bool shots);
int modeVerify(uint32_t frames);
int modeBench(uint32_t frames, bool shots);
int modeSprites(uint32_t frames);
int modeWav(uint32_t frames, bool consoleFilter);

// A quit signal stops the tool modes (these names of HostOptions::mode) at
// their next frame or step: toolStopped says that one came, and each mode
// ends with sayStopped's line, "MODE stopped by SIGNAL " and what follows
// (printf's format), which says what it kept; it then exits with code 1.
bool toolModeStops(const char* mode);
bool toolStopped();
void sayStopped(const char* mode, const char* fmt, ...);

// The controller self-test (controls_selftest.cpp), and the virtual
// controllers the play loop's hidden test uses as well.
int modeTestControls();
void onlyVirtualPads();
int attachVirtualPad();

// The online test and the search for games (online_modes.cpp).
int modeNetTest(const char* role, const char* where, uint32_t frames, int delay);
int modeFindHosts(uint32_t seconds);
// The work-RAM hash printed in the online summaries (the one the link
// compares).
uint32_t ramHash(Snes* snes);
