// The battery save "tbq1.srm" beside the program.
#pragma once

#include <cstddef>
#include <cstdint>

struct Snes;

// loadSram: false when nothing was loaded; *refused says that a file is there
// that must be left alone (also when it was loaded: a save the player made
// read-only). Its line goes to the log; `tell` (when not null) gets what the
// player is told of a refusal in a box: the reason and what to do.
bool loadSram(Snes* snes, bool* refused, char* tell = nullptr, size_t tellSize = 0);
bool saveSram(Snes* snes);

// The battery RAM kept on the disk while the game runs. What the game left
// alone is what stood unchanged for batteryQuietFrames frames after a change
// (half a second): a game that writes its save over several frames is not
// caught in the middle. It is written as soon as it is known (after the
// frame that completes the quiet spell), so each save of the game's that is
// followed by a rest of batteryQuietFrames frames reaches the disk. The
// play loop also looks every batteryLookSeconds, also while no frame runs,
// for a write that is due (one tried again after batteryRetrySeconds).
constexpr uint32_t batteryQuietFrames = 30;
constexpr double batteryLookSeconds = 0.5;
constexpr double batteryRetrySeconds = 30.0;  // after a failed write
// At the end, a game that changed its battery RAM less than
// batteryQuietFrames frames before runs on, unseen and unheard, until the
// RAM stood unchanged that long, for at most this many frames and seconds.
constexpr uint32_t batteryEndFrames = 240;
constexpr double batteryEndSeconds = 3.0;
// The room for what the player is told of the battery save.
constexpr size_t batteryTellSize = 3 * 4352 + 1200;

// The watch is the play loop's; batteryWatchStart fills it and
// batteryWatchFinish (or batteryWatchStop) frees it.
struct BatteryWatch {
  int size;  // bytes of battery RAM (0: none)
  uint8_t* seen;  // at the last look or frame
  uint8_t* whole;  // what the game last left alone (batteryQuietFrames frames unchanged)
  uint8_t* disk;  // what the file holds, when diskKnown
  uint8_t* now;  // scratch
  bool seenWhole;  // whole holds seen
  bool wholeAtStart;  // whole is what the game started from (it left nothing alone since)
  bool diskKnown;
  uint32_t changedFrame;  // the machine's frame count at the last change
  double retryAt;  // no write before this (after a failed one)
  double lookedAt;  // when batteryWatchLook last looked
  bool failing;  // the last write failed (said in the log once until one works)
  bool refused;  // the file is left alone: nothing is ever written
  bool told;  // the player was told in a box that this session is not saved
  bool tellNew;  // `tell` holds news for the player not taken yet
  bool sayWritten;  // the log says so when the write works
  bool foreign;  // the machine holds another PC's game (batteryWatchForeign): nothing is written
  double (*clock)();  // the clock the end's time bound is measured on (nowSeconds)
  char tell[batteryTellSize];
};
// `onDisk`: the file holds the battery RAM as loaded. `refusedTell`: the
// file is left alone, and this is what the player is told (null: it is not).
// The folder is tried at once (a file is made beside the save and removed):
// one that cannot be written is news for the player before the first save.
void batteryWatchStart(BatteryWatch* w, Snes* snes, bool onDisk, const char* refusedTell = nullptr);
// After each frame the play loop runs (`t`, seconds): notes a change at
// once, and writes what the game left alone once it is (as
// batteryWatchLook).
int batteryWatchFrame(BatteryWatch* w, Snes* snes, double t);
// Looks at the battery RAM once batteryLookSeconds have passed since the
// last look (`t`, seconds), and writes what the game last left alone when it
// differs from the file (and no failed write waits for its next try). It needs no frame to run: the play loop calls it on
// every pass, and while the game is held (a menu, a dialog, a wait for the
// partner). 1 written, 0 nothing to do, -1 a write failed (said in the log
// once, tried again after batteryRetrySeconds).
int batteryWatchLook(BatteryWatch* w, Snes* snes, double t);
// The text for a box the player must see now, once a session for each
// cause (the save left alone at the start; a write that failed); null when
// there is none. Taking it clears it.
const char* batteryWatchNews(BatteryWatch* w);
// False once this session is known not to be saved (the file left alone,
// the last write failed, or the game is another PC's), for the window title.
bool batteryWatchSaving(const BatteryWatch* w);
// The machine now holds another PC's game (a host's, that a join loaded):
// from here on nothing is written, at the end neither, whatever the game
// does, and news of this PC's own file waits for a machine of its own
// (batteryWatchStart). It marks a watch that was never started as well (a
// run that keeps no save), for batteryWatchForeignGame.
void batteryWatchForeign(BatteryWatch* w);
bool batteryWatchForeignGame(const BatteryWatch* w);
// Ends the watch without a write: the machine it watched is put away.
void batteryWatchStop(BatteryWatch* w);
// Runs one more frame of the game at the end (no picture, no sound, no link).
typedef void (*BatteryRunOn)(void* ctx);
// Asks the player, when the write at the end failed, whether to try again
// (true) or quit; `text` says what failed and why.
typedef bool (*BatteryAskRetry)(void* ctx, const char* text);
// The write at the end (when the RAM differs from the file); false when it
// failed. A game in the middle of a change runs on by `runOn` (null: it
// cannot) until the RAM stood unchanged batteryQuietFrames frames, within
// batteryEndFrames and batteryEndSeconds; else what it last left alone is
// written. The log says which, and then whether it was written. A failed
// write is offered again by `ask` (null: none) as long as it says so; the
// log says that the session is not saved once no try is left.
bool batteryWatchFinish(BatteryWatch* w, Snes* snes, BatteryRunOn runOn = nullptr, void* ctx = nullptr,
                        BatteryAskRetry ask = nullptr, void* askCtx = nullptr);
