// The settings file "settings.ini" beside the program: the online port and
// input delay, the last host joined, and each player's controller choice.
#pragma once

#include <cstddef>

struct mp_choice;

extern char g_lastHost[64];
extern int g_cfgPort;
extern int g_cfgDelay;

void cfgLoad();
bool cfgSave();
void cfgParseLine(const char* line);
// Keeps the choice of the Host or Join dialog in the settings and gives the
// command-line arguments that start the chosen game; false when they do not
// fit (or the address is too long to keep).
bool choiceArgs(const mp_choice* c, char* out, size_t n);
