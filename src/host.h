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

// Writes the bytes to a temporary file beside `path` (a name of this run's
// own), puts them on the disk and renames the file over `path`; false (and
// `path` untouched) when any step fails, with the reason in lastWriteError().
// A link is followed: the file it points to is replaced, beside which the
// temporary file is made. Only a plain file is replaced, and never one that
// is read-only.
// Where the old file cannot be replaced (Windows: another program holds it),
// the new contents stay in the temporary file when `keepUnreplaced`, else it
// is removed.
bool writeFileSafely(const char* path, const void* data, size_t n, bool keepUnreplaced = true);
const char* lastWriteError();

// What a name in the file system stands for.
enum FileKind { FILE_MISSING, FILE_REGULAR, FILE_FOLDER, FILE_OTHER, FILE_UNREADABLE };
FileKind fileKind(const char* path, long long* size, int* err);
const char* fileKindText(FileKind k);

// The battery save "tbq1.srm". loadSram: false when nothing was loaded;
// *refused says that a file is there that must be left alone (also when it
// was loaded: a save the player made read-only).
bool loadSram(Snes* snes, bool* refused);
bool saveSram(Snes* snes);

// The battery RAM kept on the disk while the game runs.
constexpr double batteryQuietSeconds = 3.0;  // written once unchanged this long after a change
constexpr double batteryRetrySeconds = 30.0; // after a failed write
struct BatteryWatch {
  int size;         // bytes of battery RAM (0: none)
  uint8_t* seen;    // at the last look
  uint8_t* disk;    // what the file holds, when diskKnown
  uint8_t* now;     // scratch
  bool diskKnown;
  bool changed;     // differs from the file since changedAt
  double changedAt;
  double retryAt;
  bool failSaid;
};
void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk);
// 1 written, 0 nothing to do, -1 a write failed (said once).
int batteryWatchStep(BatteryWatch* w, Snes* snes, double t);
// The write at the end (when the RAM differs from the file); false when it failed.
bool batteryWatchFinish(BatteryWatch* w, Snes* snes);

uint16_t botButtons(uint32_t frame);
void botReset(uint32_t seed);
void applyButtons(Snes* snes, int player, uint16_t mask);
uint32_t ramHash(Snes* snes);
void wavHeaderRate(FILE* f, uint32_t frames, uint32_t rate);

// The game window's client size for a display's usable area and the
// window's frame (their widths and heights).
void fitWindowSize(int usableW, int usableH, int frameW, int frameH, int* w, int* h);

int tbqMain(int argc, char** argv);
