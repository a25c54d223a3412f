// The battery save "tbq1.srm" beside the program.
#pragma once

#include <cstdint>

struct Snes;

// loadSram: false when nothing was loaded; *refused says that a file is there
// that must be left alone (also when it was loaded: a save the player made
// read-only).
bool loadSram(Snes* snes, bool* refused);
bool saveSram(Snes* snes);

// The battery RAM kept on the disk while the game runs.
constexpr double batteryQuietSeconds = 3.0;  // written once unchanged this long after a change
constexpr double batteryRetrySeconds = 30.0;  // after a failed write
constexpr double batteryLookSeconds = 0.5;  // how often the play loop looks at it
// The frames the game runs on after a change before it is written: a game
// held (no frames) right after a change may be in the middle of one. The
// contents that stood that long unchanged are the ones the game left alone.
constexpr uint32_t batteryQuietFrames = 30;
// At the end, a game that changed its battery RAM less than
// batteryQuietFrames frames before runs on, unseen and unheard, until it
// leaves the RAM alone, for at most this many frames and seconds.
constexpr uint32_t batteryEndFrames = 240;
constexpr double batteryEndSeconds = 3.0;
// The watch is the play loop's; batteryWatchStart fills it and
// batteryWatchFinish frees it.
struct BatteryWatch {
  int size;  // bytes of battery RAM (0: none)
  uint8_t* seen;  // at the last look or frame
  uint8_t* whole;  // what the game last left alone (batteryQuietFrames frames unchanged)
  uint8_t* disk;  // what the file holds, when diskKnown
  uint8_t* now;  // scratch
  bool seenWhole;  // whole holds seen
  bool wholeAtStart;  // whole is what the game started from (it left nothing alone since)
  bool diskKnown;
  bool changed;  // differs from the file since changedAt
  double changedAt;
  uint32_t changedFrame;  // the machine's frame count at changedAt
  double retryAt;
  double lookedAt;  // when batteryWatchLook last looked
  bool failSaid;
};
void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk);
// After each frame the play loop runs: notes a change at once, so that what
// the game left alone is known frame by frame.
void batteryWatchFrame(BatteryWatch* w, Snes* snes);
// 1 written, 0 nothing to do, -1 a write failed (said once).
int batteryWatchStep(BatteryWatch* w, Snes* snes, double t);
// batteryWatchStep once batteryLookSeconds have passed since the last look
// (0 otherwise). It needs no frame to run: the play loop calls it on every
// pass, and while the game is held (a menu, a dialog, a wait for the partner).
// A change is written only once the game has also run batteryQuietFrames
// frames after it.
int batteryWatchLook(BatteryWatch* w, Snes* snes, double t);
// Runs one more frame of the game at the end (no picture, no sound, no link).
typedef void (*BatteryRunOn)(void* ctx);
// The write at the end (when the RAM differs from the file); false when it
// failed. A game in the middle of a change runs on by `runOn` (null: it
// cannot) until it leaves the RAM alone, within batteryEndFrames and
// batteryEndSeconds; else what it last left alone is written. The log says
// which.
bool batteryWatchFinish(BatteryWatch* w, Snes* snes, BatteryRunOn runOn = nullptr, void* ctx = nullptr);
