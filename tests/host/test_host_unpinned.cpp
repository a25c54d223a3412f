// Host application built without a fixed checksum: the game's image is
// recognised by its size and the bytes of the ROM fingerprint
// (gen/rom_fingerprint.txt, the table romid.h is built with); and the battery
// save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "game_like_image.h"
#include "host.h"
#include "romid.h"
#include "test_host_files.h"
#include "snes.h"

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The fingerprint byte at an image offset.
const RomidByte* fingerprintAt(uint32_t offset) {
  for (const RomidByte& b : romid_fingerprint)
    if (b.offset == offset) return &b;
  return nullptr;
}

// Loads the game-like image from a file in `dir` (the base of the run's
// files), quietly; the machines are made by the caller.
void loadGameIn(const TempDir& dir) {
  ASSERT_TRUE(setBase(dir.path.c_str()));
  std::string p = dir / "game.sfc";
  writeBytes(p, gameLikeImage());
  testing::internal::CaptureStdout();
  bool loaded = loadRom(p.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded);
}

// A battery test: the game-like image loaded from a fresh folder (the base
// of the run's files) and a machine `s` for it; the base is put back after.
struct Battery : testing::Test {
  TempDir dir;
  std::string srm = dir / "tbq1.srm";
  Snes* s = nullptr;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadGameIn(dir));
    s = newSnes();
  }
  void TearDown() override {
    if (s) snes_free(s);
    setBase("");
  }
};

}  // namespace

TEST(RomCheckUnpinned, AcceptsTheGameBySizeAndFingerprint) {
  EXPECT_FALSE(romPinned());
  EXPECT_EQ(romExpectedSize(), 4194304u);
  // The table holds the whole fingerprint, not a few bytes of it: the reset
  // path, the vectors and the bytes of bank $80 the lists rely on.
  ASSERT_GE(romid_fingerprintCount, 200u);
  TempDir dir;
  std::vector<uint8_t> img = gameLikeImage();
  struct Case {
    const char* name;
    int offset;  // byte to change, -1 for none
    bool accepted;
  };
  const RomidByte& last = romid_fingerprint[romid_fingerprintCount - 1];
  const Case cases[] = {
      {"good.sfc", -1, true},
      {"clc.sfc", 0, false},
      {"rep.sfc", 4, false},
      {"plb.sfc", 14, false},
      {"vector_lo.sfc", 0x7FFC, false},
      {"vector_hi.sfc", 0x7FFD, false},
      {"elsewhere.sfc", 123456, true},
      {"bank80_cmp.sfc", 0x3FFE, false},  // $80:BFFE, the CMP at the end of the boot screen's window
      {"last.sfc", (int)last.offset, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    std::vector<uint8_t> file = img;
    if (c.offset >= 0) file[c.offset] ^= 0x01;
    std::string p = dir / c.name;
    writeBytes(p, file);
    testing::internal::CaptureStdout();
    bool ok = loadRom(p.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.accepted) << c.name;
    if (!c.accepted) {
      // The refusal names the address that differs, in one line with the
      // fingerprint line; the ROM request gives the player the same reason
      // in its box.
      const RomidByte* b = fingerprintAt((uint32_t)c.offset);
      ASSERT_TRUE(b) << c.name;
      char detail[200];
      snprintf(detail, sizeof detail,
               "it differs from the game at $%02X:%04X (it holds $%02X where the game has $%02X)", b->adr >> 16,
               b->adr & 0xffff, file[c.offset], b->value);
      EXPECT_EQ(std::string(romRefusal()), detail) << c.name;
      char line[100];
      snprintf(line, sizeof line, "; the game's byte is line %d of %s\n", b->line, romid_fingerprintFile);
      EXPECT_EQ(out, p + " is not the Tobrakin (USA) v1.0 ROM: " + detail + line) << c.name;
    } else {
      // The log says once that the version was not pinned.
      EXPECT_EQ(out.find("ROM version not pinned") != std::string::npos, first) << out;
      first = false;
      EXPECT_EQ(romLoadedCrc(), crc32(file.data(), file.size()));
    }
  }
}

TEST_F(Battery, SurvivesASaveAndALoadByteForByte) {
  Snes* a = s;
  Snes* b = newSnes();
  int n = snes_saveBattery(a, nullptr);
  ASSERT_EQ(n, 8192);
  std::vector<uint8_t> battery(n);
  for (int i = 0; i < n; i++) battery[i] = (uint8_t)(i * 13 + 5);
  ASSERT_TRUE(snes_loadBattery(a, battery.data(), n));
  ASSERT_TRUE(saveSram(a));
  EXPECT_EQ(readBytes(dir / "tbq1.srm"), battery);
  bool refused = true;
  ASSERT_TRUE(loadSram(b, &refused));
  EXPECT_FALSE(refused);
  std::vector<uint8_t> back(n);
  snes_saveBattery(b, back.data());
  EXPECT_EQ(back, battery);
  snes_free(b);
}

// Only a save that is not there is "no save": whatever else keeps it from
// loading leaves it alone (and the run does not write over it), and the
// message says what the name stands for, with the file's real size.
TEST_F(Battery, ASaveThatCannotBeLoadedIsLeftAloneAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;  // null: no message, nothing refused
    bool loaded;
  };
  auto sized = [&](int n) { return [&, n] { writeBytes(srm, std::vector<uint8_t>((size_t)n, 0x5A)); }; };
#ifdef _WIN32
  // A save that another program holds open without sharing it (a backup or
  // sync tool, say).
  std::unique_ptr<LockedFile> lock;
  auto locked = [&] {
    writeBytes(srm, std::vector<uint8_t>(8192, 0x5A));
    lock = std::make_unique<LockedFile>(srm);
    ASSERT_TRUE(lock->held());
  };
#endif
  const Case cases[] = {
      {"no file", [] {}, nullptr, false},
      {"too short", sized(100), "has the wrong size (100 bytes, expected 8192)", false},
      {"a single byte", sized(1), "has the wrong size (1 byte, expected 8192)", false},
      {"one byte short", sized(8191), "has the wrong size (8191 bytes, expected 8192)", false},
      {"one byte long", sized(8193), "has the wrong size (8193 bytes, expected 8192)", false},
      {"1 MiB", sized(1 << 20), "has the wrong size (1048576 bytes, expected 8192)", false},
      {"a folder", [&] { makeDir(srm); }, "is a folder, not a file", false},
#ifdef _WIN32
      {"locked by another program", locked, "cannot be opened (Permission denied)", false},
#else
      {"cannot be opened", [&] { symlink("tbq1.srm", srm.c_str()); },
       "cannot be read (Too many levels of symbolic links)", false},
#endif
      {"the right size", sized(8192), nullptr, true},
      // Made read-only by the player: played from, never replaced.
      {"read-only",
       [&] {
         sized(8192)();
         std::filesystem::permissions(srm, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
       },
       "is read-only (the game starts from it)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll(srm);
    ASSERT_FALSE(exists(srm));
    c.make();
    bool refused = !c.message;
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadSram(s, &refused), c.loaded);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused, c.message != nullptr);
    if (c.message) {
      EXPECT_EQ(out, "battery save " + srm + " " + c.message + ": left alone, this run's battery RAM is not saved\n");
    } else {
      EXPECT_EQ(out, "");
    }
#ifdef _WIN32
    lock.reset();
#endif
    std::error_code ec;
    std::filesystem::permissions(srm, std::filesystem::perms::owner_all, ec);
  }
  removeAll(srm);
}

namespace {

// The game as the battery tests play it, on the machine of the game-like
// image: frames at the console's rate (60.0988 a second) on a clock of the
// test's own, each noted by the watch, which the play loop looks with on
// every pass (here: after every frame).
struct WatchedGame {
  Snes* snes;
  BatteryWatch* w;
  std::vector<uint8_t> ram = std::vector<uint8_t>(8192, 0);
  double t = 1000.0;
  int looked = 0;  // what the last look gave
  // The watch starts on the game's battery RAM as `ram` holds it.
  void start() {
    ASSERT_TRUE(snes_loadBattery(snes, ram.data(), (int)ram.size()));
    batteryWatchStart(w, snes, false);
  }
  // The game changes its battery RAM (as if in the frame before).
  void change(size_t at, uint8_t v) {
    ram[at] = v;
    ASSERT_TRUE(snes_loadBattery(snes, ram.data(), (int)ram.size()));
  }
  // A frame in which the game changes its battery RAM.
  void write(size_t at, uint8_t v) {
    change(at, v);
    frames(1);
  }
  void frames(int n, const std::function<void()>& each = {}) {
    for (int i = 0; i < n; i++) {
      snes->frames++;
      t += 1 / 60.0988;
      looked = batteryWatchFrame(w, snes, t);
      if (looked == 0) looked = batteryWatchLook(w, snes, t);
      if (each) each();
    }
  }
};

}  // namespace

// While the game runs, what it left alone (unchanged for half a second, 30
// frames, after a change) is written within the next half second; a change
// that the game follows up sooner (a save written over several frames) is
// never written on its own. A game that writes every 2 s, with a rest of a
// second, has each of its saves on the disk.
TEST_F(Battery, IsWrittenOnceTheGameHasLeftItAloneForHalfASecond) {
  struct Case {
    const char* what;
    int rest;  // frames between the game's first change and its second
    bool firstWritten;
  };
  const Case cases[] = {
      {"followed up after 29 frames", 29, false},
      {"left alone for 30 frames", 30, true},
      {"left alone for a second", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll(srm);
    BatteryWatch w;
    WatchedGame g{s, &w};
    ASSERT_NO_FATAL_FAILURE(g.start());
    EXPECT_EQ(batteryWatchNews(&w), nullptr) << "the folder can be written";
    g.frames(60);
    EXPECT_FALSE(exists(srm)) << "nothing changed yet";
    // The contents the file took, in order, and the frame each came at.
    std::vector<uint8_t> seen;
    std::vector<int> at;
    int frame = 0;
    auto watchFile = [&] {
      frame++;
      std::vector<uint8_t> now = readBytes(srm);
      if (now.size() == 8192 && (seen.empty() || seen.back() != now[0])) {
        seen.push_back(now[0]);
        at.push_back(frame);
      }
    };
    g.write(0, 1);
    g.frames(c.rest, watchFile);
    g.write(0, 2);
    g.frames(120, watchFile);
    std::vector<uint8_t> expected = c.firstWritten ? std::vector<uint8_t>{1, 2} : std::vector<uint8_t>{2};
    EXPECT_EQ(seen, expected);
    // Once the game left it alone for 30 frames, at once (the second change
    // comes in the frame after the rest).
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at[0], c.firstWritten ? 30 : c.rest + 30);
    batteryWatchFinish(&w, s);
  }
}

// The play loop looks at the battery RAM by the clock, also while the game is
// held and no frame runs (a menu, a dialog, a wait for the partner). A change
// is written only when the game ran on for half a second (30 frames) after
// it: held right after a change, the game may be in the middle of a save,
// and that is not written, however long the hold; once it ran on, the save
// is written.
TEST_F(Battery, IsWrittenWhileTheGameIsHeldOnlyWhenItRanOnAfterTheChange) {
  struct Case {
    const char* what;
    int ranOn;  // frames run after the change before the hold
    bool written;  // before and after a hold of 20 s
  };
  const Case cases[] = {
      {"held at once", 0, false},
      {"held a few frames later", 29, false},
      {"held after half a second of play", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll(srm);
    BatteryWatch w;
    WatchedGame g{s, &w};
    ASSERT_NO_FATAL_FAILURE(g.start());
    g.frames(10);
    g.write(0, (uint8_t)(g.ram[0] + 1));
    g.frames(c.ranOn);
    EXPECT_EQ(exists(srm), c.written);
    for (int i = 0; i < 200; i++) batteryWatchLook(&w, s, g.t += 0.1);
    EXPECT_EQ(exists(srm), c.written);
    // The game runs on after the hold: the save is written then.
    g.frames(60);
    EXPECT_EQ(readBytes(srm), g.ram);
    batteryWatchFinish(&w, s);
  }
}

// A save that cannot be written: the player is told at once, in one box a
// session (the folder is tried at the start, before the first save); the
// write is tried again every 30 seconds, said once in the log until one
// works (the start's try counts); and the session counts as not saved (the
// title says so) while the writes fail.
TEST_F(Battery, AWriteThatFailsIsToldOnceAndTriedAgainEvery30Seconds) {
  std::string other = dir / "gone/";
  ASSERT_TRUE(setBase(other.c_str()));
  BatteryWatch w;
  WatchedGame g{s, &w};
  testing::internal::CaptureStdout();
  batteryWatchStart(&w, s, false);
  const char* news = batteryWatchNews(&w);
  ASSERT_NE(news, nullptr) << "told at the start";
  std::string text = news;
  EXPECT_NE(text.find(other + "tbq1.srm"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("make that folder"), std::string::npos) << text;
  EXPECT_EQ(batteryWatchNews(&w), nullptr) << "taken";
  EXPECT_FALSE(batteryWatchSaving(&w));
  // The game saves: the write fails (no second box), and the next try comes
  // 30 seconds later, not sooner, however often the game saves meanwhile.
  std::vector<double> tries;
  auto noteTries = [&] {
    if (g.looked == -1) tries.push_back(g.t);
  };
  for (int k = 1; k <= 30; k++) {
    g.write(1, (uint8_t)k);
    g.frames(90, noteTries);  // a save every 1.5 s
  }
  ASSERT_GE(tries.size(), 2u);
  EXPECT_LE(tries.size(), 2u) << "45 s of saves, tried at the first and 30 s later";
  EXPECT_GE(tries[1] - tries[0], 30.0);
  EXPECT_LT(tries[1] - tries[0], 30.0 + 0.5 + 0.02) << "at the first look (every half second) after 30 s";
  EXPECT_EQ(batteryWatchNews(&w), nullptr) << "one box a cause";
  // The folder is made: the next try writes the last save, and says so.
  ASSERT_TRUE(makeDir(other));
  int written = 0;
  g.frames(31 * 60, [&] { written += g.looked == 1; });
  EXPECT_GE(written, 1);
  EXPECT_EQ(readBytes(other + "tbq1.srm"), g.ram);
  EXPECT_TRUE(batteryWatchSaving(&w));
  // It goes again: the log says so again, but no second box comes.
  removeAll(other);
  g.write(1, 99);
  g.frames(60);
  EXPECT_FALSE(batteryWatchSaving(&w));
  EXPECT_EQ(batteryWatchNews(&w), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string failLine = "battery save: could not write " + other + "tbq1.srm (";
  size_t first = out.find(failLine);
  ASSERT_NE(first, std::string::npos) << out;
  size_t writtenAt = out.find("battery save: " + other + "tbq1.srm written\n");
  ASSERT_NE(writtenAt, std::string::npos) << out;
  size_t second = out.find(failLine, first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_GT(second, writtenAt) << "said once until a write works: " << out;
  EXPECT_EQ(out.find(failLine, second + 1), std::string::npos) << out;
  removeAll(other);
  batteryWatchFinish(&w, s);
}

// A write that failed is tried again 30 s later also while the game is held
// and no frame runs: the play loop's looks (here every 50 ms) take it within
// the next half second, wherever the failed write fell between two looks of
// the frames before.
TEST_F(Battery, AWriteTriedAgainWhileTheGameIsHeldComesWithinHalfASecond) {
  std::string other = dir / "gone/";
  for (int before : {0, 10, 20, 30, 40, 50}) {
    SCOPED_TRACE(before);
    removeAll(other);
    ASSERT_TRUE(setBase(other.c_str()));
    BatteryWatch w;
    WatchedGame g{s, &w};
    testing::internal::CaptureStdout();
    batteryWatchStart(&w, s, false);
    g.frames(40 * 60 + before);  // past the try at the start and the 30 s after it
    double failedAt = 0;
    g.write(1, (uint8_t)(before + 1));
    g.frames(60, [&] {
      if (g.looked == -1 && failedAt == 0) failedAt = g.t;
    });
    ASSERT_NE(failedAt, 0.0) << "the save was tried once the game left it alone";
    ASSERT_TRUE(makeDir(other));
    double writtenAt = 0;
    for (int i = 0; i < 40 * 20 && writtenAt == 0; i++)
      if (batteryWatchLook(&w, s, g.t += 0.05) == 1) writtenAt = g.t;
    testing::internal::GetCapturedStdout();
    ASSERT_NE(writtenAt, 0.0);
    EXPECT_EQ(readBytes(other + "tbq1.srm"), g.ram);
    EXPECT_GE(writtenAt - failedAt, 30.0);
    EXPECT_LE(writtenAt - failedAt, 30.0 + 0.5 + 0.05 + 0.01);
    batteryWatchFinish(&w, s);
  }
  removeAll(other);
}

// A session begun without a save ends with one, also when its game never
// changed the battery RAM: what the game holds differs from no file, and
// the end writes what differs from the file. Nothing is written before:
// the game left no change alone.
TEST_F(Battery, ASessionBegunWithoutASaveEndsWithOne) {
  removeAll(srm);
  BatteryWatch w;
  WatchedGame g{s, &w};
  g.ram.assign(g.ram.size(), 0x3C);
  ASSERT_NO_FATAL_FAILURE(g.start());
  g.frames(120);
  EXPECT_FALSE(exists(srm)) << "nothing changed yet";
  testing::internal::CaptureStdout();
  bool ok = batteryWatchFinish(&w, s);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(readBytes(srm), g.ram) << out;
}

// A save that is left alone at the start (here one of the wrong size) is
// news for the player at once: the file, its size and the size expected;
// nothing is written all session, at the end neither.
TEST_F(Battery, ASaveLeftAloneIsToldAtOnceAndNeverWritten) {
  writeBytes(srm, std::vector<uint8_t>(32768, 7));
  bool refused = false;
  char tell[batteryTellSize];
  testing::internal::CaptureStdout();
  EXPECT_FALSE(loadSram(s, &refused, tell, sizeof tell));
  ASSERT_TRUE(refused);
  BatteryWatch w;
  WatchedGame g{s, &w};
  batteryWatchStart(&w, s, false, tell);
  const char* news = batteryWatchNews(&w);
  ASSERT_NE(news, nullptr);
  std::string text = news;
  EXPECT_NE(text.find(srm), std::string::npos) << text;
  EXPECT_NE(text.find("32768 bytes, where this game's battery RAM is 8192 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("NOT SAVED"), std::string::npos) << text;
  EXPECT_FALSE(batteryWatchSaving(&w));
  g.write(0, 1);
  g.frames(120);
  EXPECT_TRUE(batteryWatchFinish(&w, s));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readBytes(srm), std::vector<uint8_t>(32768, 7));
}

namespace {

// The clock of the end's time bound, as the test moves it.
double g_endClock = 0.0;
double endClock() { return g_endClock; }

// The game as the end's tests play it: each frame it runs on adds 1 to byte
// 0 (carried into byte 1) while `writes` lasts (-1: for ever), and takes
// `seconds` of the clock.
struct EndGame {
  Snes* snes;
  std::vector<uint8_t> ram;
  int writes;
  uint32_t ranOn;
  double seconds;
  void frame() {
    if (writes != 0) {
      if (++ram[0] == 0) ram[1]++;  // never the same contents twice
      ASSERT_TRUE(snes_loadBattery(snes, ram.data(), (int)ram.size()));
      if (writes > 0) writes--;
    }
    snes->frames++;
    g_endClock += seconds;
  }
};

struct EndCase {
  const char* what;
  uint32_t before;  // frames run after the last change before the end
  int writes;  // frames the game goes on writing once it runs on
  bool canRunOn;
  uint8_t saved;  // byte 0 of the save (it starts from 10, left alone at 11)
  uint32_t ranOn;
  const char* said;  // the start of the line said, or null
  bool reset = false;  // the machine is reset (F1) right after the change
  bool fromStart = false;  // the game writes from the start on, never leaving the RAM alone
  const char* ends = nullptr;  // how the line said ends, or null
  double seconds = 0.0;  // of the clock, each frame run on
};

const char* const ranOnLine = "battery save: the game had changed its battery RAM ";
const char* const keptLine = "battery save: the game was still writing its battery RAM after ";

// Plays the case to the end's write and returns what the end said; `g` is
// the game as it ended, `spent` the seconds of the clock the end took.
std::string playToTheEnd(Snes* s, const std::string& srm, const EndCase& c, EndGame* g, double* spent) {
  BatteryRunOn runOn = [](void* ctx) {
    ((EndGame*)ctx)->ranOn++;
    ((EndGame*)ctx)->frame();
  };
  *g = EndGame{s, std::vector<uint8_t>(8192, 10), 0, 0, 0.0};
  writeBytes(srm, g->ram);
  EXPECT_TRUE(snes_loadBattery(s, g->ram.data(), (int)g->ram.size()));
  BatteryWatch w;
  batteryWatchStart(&w, s, true);
  w.clock = endClock;
  // 11, left alone for a while: whole; then 12 and `before` frames (or
  // from the start on a write every frame).
  g->writes = c.fromStart ? -1 : 1;
  for (int f = 0; f < 60; f++) {
    g->frame();
    batteryWatchFrame(&w, s, 0.0);
  }
  if (!c.fromStart) g->writes = 1;
  for (uint32_t f = 0; f < c.before + 1; f++) {
    g->frame();
    batteryWatchFrame(&w, s, 0.0);
    if (c.reset && f == 0) s->frames = 0;
  }
  g->writes = c.writes;
  g->seconds = c.seconds;
  double t0 = g_endClock;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(batteryWatchFinish(&w, s, c.canRunOn ? runOn : nullptr, g));
  *spent = g_endClock - t0;
  return testing::internal::GetCapturedStdout();
}

// What the end said of case `c`: the line and its counts, and that the
// write is said after it.
void checkEndSaid(const std::string& out, const EndCase& c, const std::string& srm) {
  if (c.said) {
    EXPECT_EQ(out.rfind(c.said, 0), 0u) << out;
  } else {
    EXPECT_EQ(out, "");
  }
  // The line says how many frames it ran on (and, at first, since when
  // the game had left the RAM alone).
  char counted[80];
  snprintf(counted, sizeof counted, c.said == ranOnLine ? "it ran on %u frames " : "after %u more frames ", c.ranOn);
  if (c.said) {
    EXPECT_NE(out.find(counted), std::string::npos) << out;
  }
  if (c.said == ranOnLine && !c.reset) {
    EXPECT_EQ(out.rfind(ranOnLine + std::to_string(c.before) + " frame", 0), 0u) << out;
  }
  if (c.ends) {
    EXPECT_NE(out.find(c.ends), std::string::npos) << out;
  }
  // What was saved is said after the write.
  const std::string writtenEnd = "battery save: " + srm + " written\n";
  if (c.said == ranOnLine) {
    EXPECT_TRUE(out.size() > writtenEnd.size() &&
                out.compare(out.size() - writtenEnd.size(), std::string::npos, writtenEnd) == 0)
        << out;
  }
}

}  // namespace

// The write at the end holds a whole write of the game's: a game that
// changed its battery RAM less than 30 frames before runs on until the RAM
// stood unchanged for 30 frames, for at most 240 frames or 3 seconds, or
// else what it last left alone is written; the log says which, and then
// whether it was written.
TEST_F(Battery, TheWriteAtTheEndWaitsForTheGameToLeaveTheRamAlone) {
  // How the line that says what was kept ends.
  const char* keptEnd = "; the save holds what it last left alone\n";
  const char* startEnd =
      " and never left it alone since it started: the save stays as the game started from it, none of this "
      "session's changes are saved\n";
  const EndCase cases[] = {
      {"left alone before the end", 30, 0, true, 12, 0, nullptr},
      {"changed just before the end", 29, 0, true, 12, 1, ranOnLine},
      {"changed at the end", 0, 0, true, 12, 30, ranOnLine},
      {"writing at the end for a while", 0, 20, true, 32, 20 + 30, ranOnLine},
      {"writing on and on", 0, -1, true, 11, 240, keptLine, false, false, keptEnd},
      {"writing on and on, slowly", 0, -1, true, 11, 30, keptLine, false, false, keptEnd, 0.1},
      {"writing at the end, no running on", 0, 20, false, 11, 0, keptLine, false, false, keptEnd},
      // A reset starts the frame count again: the frames since the change
      // count from the reset (here 4 of them before the end).
      {"changed just before a reset", 5, 0, true, 12, 30 - 4, ranOnLine, true},
      // Nothing whole since the start: the save stays as it was, and the
      // line says that none of the session is in it.
      {"writing from the start on", 0, -1, true, 10, 240, keptLine, false, true, startEnd},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    EndGame g{};
    double spent = 0.0;
    std::string out = playToTheEnd(s, srm, c, &g, &spent);
    std::vector<uint8_t> save = readBytes(srm);
    ASSERT_EQ(save.size(), 8192u);
    EXPECT_EQ(save[0], c.saved) << out;
    EXPECT_EQ(g.ranOn, c.ranOn);
    if (c.seconds > 0) {
      EXPECT_NEAR(spent, 3.0, 1e-9);
    }
    checkEndSaid(out, c, srm);
  }
}

// The write at the end that fails: said after the write, and offered again
// for as long as the player asks; what the player is asked names the file
// and the reason.
TEST_F(Battery, AWriteAtTheEndThatFailsIsOfferedAgain) {
  std::string other = dir / "gone/";
  struct Ask {
    std::string folder;
    int asked = 0;
    int makeFolderAt;  // the ask that makes the folder first (0: none)
    int answers;  // how many asks say Retry
    std::string text;
  };
  BatteryAskRetry ask = [](void* ctx, const char* text) {
    Ask* a = (Ask*)ctx;
    a->text = text;
    if (++a->asked == a->makeFolderAt) makeDir(a->folder);
    return a->asked <= a->answers;
  };
  struct Case {
    const char* what;
    int makeFolderAt, answers;
    bool saved;
    int asked;
  };
  const Case cases[] = {
      {"quit at once", 0, 0, false, 1},
      {"tried twice, then quit", 0, 2, false, 3},
      {"the folder made, then Retry", 2, 5, true, 2},
  };
  BatteryRunOn leavesItAlone = [](void* ctx) { ((Snes*)ctx)->frames++; };
  uint8_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll(other);
    ASSERT_TRUE(setBase(other.c_str()));
    testing::internal::CaptureStdout();
    BatteryWatch w;
    WatchedGame g{s, &w};
    batteryWatchStart(&w, s, false);
    g.change(2, ++count);
    Ask a{other, 0, c.makeFolderAt, c.answers, ""};
    EXPECT_EQ(batteryWatchFinish(&w, s, leavesItAlone, s, ask, &a), c.saved);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.asked, c.asked) << out;
    EXPECT_NE(a.text.find(other + "tbq1.srm"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("No such file or directory"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("Retry"), std::string::npos) << a.text;
    size_t ranOn = out.find("it ran on 30 frames");
    size_t failed = out.find("battery save: COULD NOT WRITE " + other + "tbq1.srm (");
    ASSERT_NE(ranOn, std::string::npos) << out;
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_LT(ranOn, failed) << "said after the write: " << out;
    // Not saved is said once no try is left (and only then).
    const std::string lost = "battery save: the game's progress of this session is not saved\n";
    EXPECT_EQ(out.find(lost) != std::string::npos, !c.saved) << out;
    if (!c.saved) {
      EXPECT_EQ(out.compare(out.size() - lost.size(), lost.size(), lost), 0) << out;
    }
    if (c.saved) {
      EXPECT_EQ(readBytes(other + "tbq1.srm"), g.ram);
      EXPECT_NE(out.find("battery save: " + other + "tbq1.srm written\n", failed), std::string::npos) << out;
    }
  }
  removeAll(other);
}

#if defined(TBQ_SOURCE_DIR) && !defined(_WIN32)
namespace {

// CMake folds long message lines: they are compared with the line breaks
// (and runs of blanks) taken out.
std::string flat(const std::string& out) {
  std::string f;
  for (char ch : out) {
    if (ch == '\n') ch = ' ';
    if (ch != ' ' || f.empty() || f.back() != ' ') f += ch;
  }
  return f;
}

}  // namespace

// An import into the build folder of a program built without an image says
// that the next build generates and compiles the native code, and about how
// long that takes; elsewhere (a program copied out of its build folder) no
// build follows and nothing more is said.
TEST(RomImport, IntoItsBuildFolderSaysWhatTheNextBuildDoes) {
#ifdef _WIN32
  const std::string build = "the next build of this folder (tools/build-windows.sh)";
#else
  const std::string build = "the next ./run.sh";
#endif
  const std::string said =
      build +
      " generates the game's native code from this image and compiles it before the game starts: that takes several "
      "minutes (2 to 4 on a machine with 8 cores to spare, 10 or more on a slower or busy one), and the build says how "
      "far "
      "it is\n";
  for (bool buildFolder : {true, false}) {
    SCOPED_TRACE(buildFolder ? "in its build folder" : "elsewhere");
    TempDir dir;
    ASSERT_TRUE(setBase(dir.path.c_str()));
    if (buildFolder) writeTextFile(dir / "CMakeCache.txt", "# the build's settings\n");
    writeBytes(dir / "picked.sfc", gameLikeImage());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(importRom((dir / "picked.sfc").c_str()));
    std::string out = testing::internal::GetCapturedStdout();
    std::string copied = "ROM copied to " + dir / "Tobrakin (USA).sfc" + "\n";
    size_t at = out.find("ROM copied");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), buildFolder ? copied + said : copied) << out;
  }
}

// Configuring with an imported image that the fingerprint refuses names the
// file and the first difference and goes on without native code, instead of
// failing every later build; the game's image is used.
TEST(RomImportBuild, AnImportedImageThatIsNotTheGameBuildsWithoutNativeCode) {
  std::vector<uint8_t> img = gameLikeImage();
  const RomidByte& b = romid_fingerprint[romid_fingerprintCount / 2];
  struct Case {
    const char* what;
    int flip;  // image offset of the byte to change, -1 none
    const char* expect;
  };
  char differs[300];
  snprintf(differs, sizeof differs, "($%02X:%04X holds $%02X where ", b.adr >> 16, b.adr & 0xffff, b.value ^ 0x01);
  const Case cases[] = {
      {"the game", -1, "Native code: generating from the imported image beside the program"},
      {"one byte differs", (int)b.offset, differs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<uint8_t> file = img;
    if (c.flip >= 0) file[(size_t)c.flip] ^= 0x01;
    writeBytes(dir / "Tobrakin (USA).sfc", file);
    int st = 0;
    std::string out = commandOutput(
        std::string("'") + TBQ_CMAKE + "' -S '" + TBQ_SOURCE_DIR + "' -B '" + dir.path + "' -G Ninja 2>&1", &st);
    // CMake folds long warning lines: compare with the line breaks taken out.
    std::string flat;
    for (char ch : out) {
      if (ch == '\n') ch = ' ';
      if (ch != ' ' || flat.empty() || flat.back() != ' ') flat += ch;
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(flat.find(c.expect), std::string::npos) << out;
    if (c.flip >= 0) {
      EXPECT_NE(flat.find("Remove that file and import the Tobrakin (USA) v1.0 image again."), std::string::npos)
          << out;
      EXPECT_NE(flat.find("ROM identity: not pinned"), std::string::npos) << out;
    }
  }
}

// An image given as TBQ_ROM that configuring accepts is copied beside the
// program (the build folder), where the program looks for it, and later
// configures without TBQ_ROM generate the native code from that copy. One it
// refuses is named with the reason and not kept in the cache; the image
// accepted before stays, and the refusal says which image the build keeps.
TEST(RomImportBuild, TheBuildKeepsTheImageItAcceptedBesideTheProgram) {
  std::vector<uint8_t> img = gameLikeImage();
  const RomidByte& b = romid_fingerprint[romid_fingerprintCount / 3];
  char differs[300];
  snprintf(differs, sizeof differs, "is not the Tobrakin (USA) v1.0 image ($%02X:%04X holds $%02X where ", b.adr >> 16,
           b.adr & 0xffff, b.value ^ 0x10);
  struct Case {
    const char* what;
    int bytes;  // the file's length, -1 no file
    int flip;  // image offset of a byte to change, -1 none
    const char* said;
  };
  const Case cases[] = {
      {"the game", 4194304, -1, "Native code: generating from "},
      {"one byte differs", 4194304, (int)b.offset, differs},
      {"too short", 4194303, -1, "(it has 4194303 bytes, the game's image 4194304)"},
      {"no file", -1, -1, "image.sfc, which is no file."},
  };
  const char* identity = "ROM identity: taken from the image the native code is generated from";
  for (bool acceptedBefore : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (acceptedBefore ? ", after the game was accepted" : ", in a new build"));
      TempDir dir;
      std::string configure = std::string("'") + TBQ_CMAKE + "' -S '" + TBQ_SOURCE_DIR + "' -B '" + dir.path +
                              "build' -G Ninja -DTBQ_TESTS=OFF";
      std::string kept = dir.path + "build/Tobrakin (USA).sfc";
      int st = 0;
      if (acceptedBefore) {
        writeBytes(dir / "game.sfc", img);
        std::string out = commandOutput(configure + " -DTBQ_ROM='" + dir.path + "game.sfc' 2>&1", &st);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
      }
      if (c.bytes >= 0) {
        std::vector<uint8_t> file(img.begin(), img.begin() + c.bytes);
        if (c.flip >= 0) file[(size_t)c.flip] ^= 0x10;
        writeBytes(dir / "image.sfc", file);
      }
      std::string out = flat(commandOutput(configure + " -DTBQ_ROM='" + dir.path + "image.sfc' 2>&1", &st));
      bool accepted = c.flip < 0 && c.bytes == 4194304;
      EXPECT_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, accepted) << out;
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
      if (!accepted) {
        std::string which = acceptedBefore ? "The build keeps the image it accepted before, " + kept +
                                                 " (copied from " + dir.path +
                                                 "game.sfc): a later build without "
                                                 "TBQ_ROM generates the native code from it."
                                           : "No image is kept: a later build without TBQ_ROM is made without "
                                             "native code (until the game's image is imported beside the "
                                             "program). Give TBQ_ROM";
        EXPECT_NE(out.find(which), std::string::npos) << out;
      }
      // The program finds the image it was built for beside itself.
      bool keeps = accepted || acceptedBefore;
      EXPECT_EQ(exists(kept), keeps);
      if (keeps) {
        EXPECT_EQ(readBytes(kept), img);
      }
      out = commandOutput(configure + " 2>&1", &st);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
      EXPECT_NE(out.find(keeps ? identity : "ROM identity: not pinned"), std::string::npos) << out;
      EXPECT_EQ(out.find("Native code: generating from the imported image beside the program") != std::string::npos,
                keeps)
          << out;
      if (!keeps) continue;
      // Where the kept image is removed, the next build configures again
      // (without native code) instead of stopping at the missing file.
      ASSERT_EQ(std::remove(kept.c_str()), 0);
      out = commandOutput(std::string("'") + TBQ_CMAKE + "' --build '" + dir.path + "build' --target build.ninja 2>&1",
                          &st);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
      EXPECT_NE(out.find("ROM identity: not pinned"), std::string::npos) << out;
    }
  }
}

// CMake takes a semicolon in a name for a list separator: a TBQ_ROM whose
// name holds one is refused with that reason, not as a file that is not
// there, and the image accepted before stays.
TEST(RomImportBuild, ATbqRomWithASemicolonInItsNameIsSaidSo) {
  TempDir dir;
  std::vector<uint8_t> img = gameLikeImage();
  writeBytes(dir / "game.sfc", img);
  writeBytes(dir / "my;game.sfc", img);
  std::string configure = std::string("'") + TBQ_CMAKE + "' -S '" + TBQ_SOURCE_DIR + "' -B '" + dir.path +
                          "build' -G Ninja -DTBQ_TESTS=OFF";
  int st = 0;
  std::string out = commandOutput(configure + " -DTBQ_ROM='" + dir.path + "game.sfc' 2>&1", &st);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  out = commandOutput(configure + " -DTBQ_ROM='" + dir.path + "my;game.sfc' 2>&1", &st);
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(
      flat(out).find("TBQ_ROM names a file with a semicolon in its name, which the build cannot pass on: rename the "
                     "file (or a copy of it) without one. The build keeps the image it accepted before"),
      std::string::npos)
      << out;
  EXPECT_EQ(readBytes(dir / "build/Tobrakin (USA).sfc"), img);
}

// The image the build keeps beside the program is a file of its own: where
// that name is a link (to the given image itself, or to another file), the
// link is replaced and what it pointed to is left as it was.
TEST(RomImportBuild, TheKeptImageIsAFileOfItsOwn) {
  std::vector<uint8_t> img = gameLikeImage();
  const std::vector<uint8_t> other = {'o', 't', 'h', 'e', 'r', '\n'};
  for (bool toTheImage : {true, false}) {
    SCOPED_TRACE(toTheImage ? "a link to the given image" : "a link to another file");
    TempDir dir;
    writeBytes(dir / "game.sfc", img);
    writeBytes(dir / "other.txt", other);
    ASSERT_TRUE(makeDir(dir / "build"));
    std::string kept = dir / "build/Tobrakin (USA).sfc";
    std::string target = toTheImage ? dir / "game.sfc" : dir / "other.txt";
    ASSERT_EQ(symlink(target.c_str(), kept.c_str()), 0);
    int st = 0;
    std::string out = commandOutput(std::string("'") + TBQ_CMAKE + "' -S '" + TBQ_SOURCE_DIR + "' -B '" + dir.path +
                                        "build' -G Ninja -DTBQ_TESTS=OFF -DTBQ_ROM='" + dir.path + "game.sfc' 2>&1",
                                    &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    struct stat ls;
    ASSERT_EQ(lstat(kept.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISREG(ls.st_mode)) << "still a link";
    EXPECT_EQ(readBytes(kept), img);
    EXPECT_EQ(readBytes(dir / "game.sfc"), img);
    EXPECT_EQ(readBytes(dir / "other.txt"), other);
  }
}

// The configure-time check of an image reads a fingerprint the way the
// program's check does: a byte of bank $BB at $AAAA stands at image offset
// (BB AND $7F) x $8000 + AAAA - $8000, behind a copier header when there is
// one, so the upper banks of a 4 MiB image ($C0-$FF) count as well.
TEST(RomImportBuild, TheConfigureCheckReadsEveryBankOfTheImage) {
  struct Case {
    const char* what;
    const char* record;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // image offset, value
    bool header;
    const char* expect;
  };
  const Case cases[] = {
      {"bank $80", "80:8000 12 34", {{0x000000, 0x12}, {0x000001, 0x34}}, false, "image matches the fingerprint"},
      {"bank $C0", "C0:8000 12 34", {{0x200000, 0x12}, {0x200001, 0x34}}, false, "image matches the fingerprint"},
      {"bank $FF", "FF:FFFE AB", {{0x3FFFFE, 0xAB}}, false, "image matches the fingerprint"},
      {"bank $40", "40:9000 5C", {{0x201000, 0x5C}}, false, "image matches the fingerprint"},
      {"behind a header", "C0:8000 12", {{0x200000 + 512, 0x12}}, true, "image matches the fingerprint"},
      {"a byte differs",
       "C0:8000 12 34",
       {{0x200000, 0x12}, {0x200001, 0x35}},
       false,
       "$C0:8001 holds $35 where FP:2 expects $34"},
      {"work RAM", "7E:8000 00", {}, false, "names $7E:8000, which is no ROM address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<uint8_t> img(c.header ? 4194816 : 4194304, 0);
    for (const auto& [at, v] : c.bytes) img[at] = v;
    writeBytes(dir / "image.sfc", img);
    writeTextFile(dir / "FP", std::string("# a test fingerprint\n") + c.record + "\n");
    int st = 0;
    std::string out = commandOutput(std::string("cd '") + dir.path + "' && '" + TBQ_CMAKE +
                                        "' -DIMAGE=image.sfc -DFINGERPRINT=FP -P '" + TBQ_SOURCE_DIR +
                                        "/cmake/image_check.cmake' 2>&1",
                                    &st);
    bool matches = strcmp(c.expect, "image matches the fingerprint") == 0;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == (matches ? 0 : 1)) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
}
#endif

#if defined(TBQ_ROMID_PROGRAM) && !defined(_WIN32)
// The build step that fixes the identity from the user's image: it refuses an
// image that is not the game and writes the CRC-32 of the one that is.
TEST(RomIdentityTool, ChecksTheGameAndWritesItsCrc) {
  TempDir dir;
  std::vector<uint8_t> img = gameLikeImage();
  std::vector<uint8_t> other = img;
  other[2] = 0xEA;
  writeBytes(dir / "game.sfc", img);
  {
    std::ofstream f(dir / "game.smc", std::ios::binary);  // a copier header, then the image
    std::vector<char> header(512, 0);
    f.write(header.data(), 512);
    f.write((const char*)img.data(), (std::streamsize)img.size());
  }
  writeBytes(dir / "other.sfc", other);
  char want[64];
  snprintf(want, sizeof want, "#define TBQ_ROM_CRC32 0x%08Xu", ~crc32(img.data(), img.size()));
  // A CRC-32 pinned as well must be the image's own.
  char right[32], rightLower[32], wrong[32];
  snprintf(right, sizeof right, "--expect 0x%08X", ~crc32(img.data(), img.size()));
  snprintf(rightLower, sizeof rightLower, "--expect 0x%08x", ~crc32(img.data(), img.size()));
  snprintf(wrong, sizeof wrong, "--expect 0x%08X", ~crc32(img.data(), img.size()) ^ 1u);
  // One fingerprint byte of bank $80 changed: refused with its address.
  std::vector<uint8_t> bank80 = img;
  bank80[0x296C] ^= 0x01;  // $80:A96C, REP #$30 at the head of the NMI handler
  writeBytes(dir / "bank80.sfc", bank80);
  writeBytes(dir / "short.sfc", std::vector<uint8_t>(img.begin(), img.end() - 1));
  const RomidByte* rep = fingerprintAt(0x296C);
  ASSERT_TRUE(rep);
  char bank80Says[200];
  snprintf(bank80Says, sizeof bank80Says, "$80:A96C holds $C3 where %s:%d expects $C2", romid_fingerprintFile,
           rep->line);
  struct Case {
    const char* kind;
    const char* file;
    int code;
    bool header;
    const char* extra;
    const char* says = "";  // in the error output
  };
  const Case cases[] = {{"--game", "game.sfc", 0, true, ""},
                        {"--game", "game.smc", 0, true, ""},
                        {"--game", "other.sfc", 1, false, "", "$00:8002 holds $EA where rom_fingerprint.txt:"},
                        {"--game", "bank80.sfc", 1, false, "", bank80Says},
                        {"--game", "short.sfc", 1, false, "", "it has 4194303 bytes, not 4194304"},
                        {"--any", "other.sfc", 0, false, ""},
                        {"--game", "missing.sfc", 1, false, ""},
                        {"--game", "game.sfc", 0, true, right},
                        {"--game", "game.smc", 0, true, rightLower},
                        {"--game", "game.sfc", 1, false, wrong},
                        {"--game", "game.sfc", 1, false, "--expect"},
                        {"--game", "game.sfc", 1, false, "--expect 0xZZ"}};
  for (const Case& c : cases) {
    std::string out = dir / "id.h";
    unlink(out.c_str());
    std::string cmd = std::string("'") + TBQ_ROMID_PROGRAM + "' " + c.kind + " '" + (dir / c.file) + "' '" + out +
                      "' " + c.extra + " >/dev/null 2>'" + (dir / "err.txt") + "'";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), c.code) << c.file << " " << c.extra;
    const std::vector<uint8_t> err = readBytes(dir / "err.txt");
    EXPECT_NE(std::string(err.begin(), err.end()).find(c.says), std::string::npos) << c.says;
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (c.header) {
      EXPECT_NE(text.find("#define TBQ_ROM_SIZE 4194304u"), std::string::npos) << text;
      EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    if (c.code != 0) {
      EXPECT_TRUE(text.empty()) << c.file;
    }
  }
  // A header that cannot be written whole fails the step (the device that is
  // always full takes the open and refuses the data).
  std::string cmd = std::string("'") + TBQ_ROMID_PROGRAM + "' --game '" + (dir / "game.sfc") +
                    "' /dev/full >/dev/null 2>'" + (dir / "err.txt") + "'";
  int st = system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::vector<uint8_t> err = readBytes(dir / "err.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()), "tbq_romid: can't write /dev/full\n");
}
#endif
