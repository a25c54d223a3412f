// The settings file "settings.ini" beside the program: the online port and
// input delay, the last host joined, and each player's controller choice.
#pragma once

#include <cstddef>

struct mp_choice;

extern char g_lastHost[64];
extern int g_cfgPort;
extern int g_cfgDelay;

// Reads the file; lines that are no settings are said (the first few, each
// with its number and why, then how many more).
void cfgLoad();
// Writes the commented template with the settings in use when there is no
// file (a link to a name where nothing is yet makes it there); true when it
// was written.
bool cfgMakeIfMissing();
bool cfgSave();
// Takes one line of the file: null when it is read (a setting, a blank line
// or a comment), else why it is passed over.
const char* cfgParseLine(const char* line);
// Keeps the choice of the Host or Join dialog in the settings and gives the
// command-line arguments that start the chosen game; false when they do not
// fit (or the address is too long to keep).
bool choiceArgs(const mp_choice* c, char* out, size_t n);
