// The host application's own functions and state (all in main.cpp), declared
// for the program's tests. The program itself needs no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Snes;
struct mp_choice;

constexpr int host_pathSize = 1200;

extern char g_base[1024];
extern char g_lastHost[64];
extern int g_cfgPort;
extern int g_cfgDelay;
extern uint8_t* g_rom;
extern uint32_t g_rng;

// The accepted image's identity (fixed when the program was built).
uint32_t romExpectedSize();
bool romPinned();
uint32_t romLoadedCrc();  // checksum register of the image accepted last

bool setBase(const char* base);  // false (and g_base unchanged) when it does not fit
void basePath(char* out, const char* name);

void cfgLoad();
bool cfgSave();
void cfgParseLine(const char* line);
bool choiceArgs(const mp_choice* c, char* out, size_t n);

uint32_t crc32(const uint8_t* data, size_t n);
bool loadRom(const char* path);
bool importRom(const char* path);
Snes* newSnes();

// Writes the bytes to a temporary file beside `path` and renames it over
// `path`; false (and `path` untouched) when any step fails.
bool writeFileSafely(const char* path, const void* data, size_t n);

bool loadSram(Snes* snes, bool* refused);
bool saveSram(Snes* snes);

uint16_t botButtons(uint32_t frame);
void botReset(uint32_t seed);
void applyButtons(Snes* snes, int player, uint16_t mask);
uint32_t ramHash(Snes* snes);
void wavHeaderRate(FILE* f, uint32_t frames, uint32_t rate);

int tbqMain(int argc, char** argv);
