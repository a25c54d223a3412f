// The host program's functions and state, declared for its tests (each
// part's own header says more). The program itself starts in main.cpp.
#pragma once

#include "battery.h"
#include "bot.h"
#include "platform.h"
#include "rom.h"
#include "settings.h"
#include "tool_files.h"

// The game window's client size for a display's usable area and the
// window's frame (their widths and heights).
void fitWindowSize(int usableW, int usableH, int frameW, int frameH, int* w, int* h);

int tbqMain(int argc, char** argv);

// Starts the new copy of the program that the Multiplayer menu asked for
// (the words of `args`, and --rom `rom` when this run was given its image),
// at the end of play; false when it could not be started, which the log and
// a box then say, with the options to start it with by hand.
bool playRelaunch(const char* args, const char* rom);
