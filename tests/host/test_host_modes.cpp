// End to end: every mode of the program, run headless on a copy of a program
// built for a public test ROM (the build fixes that ROM's size and CRC as the
// accepted identity), each in a fresh temporary folder, because the program
// names all its files from its own folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <SDL.h>

#include "host.h"
#include "romid.h"
#include "romrun.h"
#include "test_host_sandbox.h"
#include "test_host_xvfb.h"

namespace {

const std::regex statsLine(
    "[0-9]+ frames in [0-9]+\\.[0-9]{2}s \\([0-9]+\\.[0-9] fps\\); -?[0-9]+ instructions recompiled\n"
    "executed: [0-9]+\\.[0-9]{3}% recompiled, [0-9]+\\.[0-9]{3}% interpreted from ROM, "
    "[0-9]+\\.[0-9]{3}% interpreted from RAM; [0-9]+ new coverage entries\n");

}  // namespace

TEST(HostModes, TraceWritesItsCoverageFile) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("coverage");
  Result r = box.run("--trace 60");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nframe 0, [0-9]+ entries\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("traced 60 frames in [0-9]+\\.[0-9]s\n"))) << r.out;
  std::vector<std::string> files = box.files("coverage");
  ASSERT_EQ(files.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(files[0], std::regex("trace_bot_[0-9]+\\.txt"))) << files[0];
  std::string text = readText(box / ("coverage/" + files[0]));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("wrote ([0-9]+) coverage entries to ")));
  int lines = 0;
  std::string prev;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-9a-f]{6} [0-7]"))) << line;
    EXPECT_LT(prev, line);  // ascending by address, then state
    prev = line;
    pos = nl + 1;
    lines++;
  }
  EXPECT_GT(lines, 100);
  EXPECT_EQ(std::to_string(lines), m[1].str());
  // The test ROM starts at $00:8000 in emulation mode with 8-bit registers.
  EXPECT_EQ(text.substr(0, 9), "008000 7\n");
}

// The tool modes make the folders they write to.
TEST(HostModes, ToolModesMakeTheFoldersTheyWriteTo) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* args;
    std::vector<std::string> files;  // patterns, below the program's folder
  };
  const Case cases[] = {
      {"--trace 2", {"coverage/trace_bot_[0-9]+\\.txt"}},
      {"--trace 601 --shots", {"build/shots_run/f000000\\.bmp", "build/shots_run/f000600\\.bmp"}},
      {"--sprites 601", {"build/shots_full/f000600\\.bmp", "build/shots_obj/f000600\\.bmp"}},
      {"--wav 10", {"build/audio_old\\.wav", "build/audio_new\\.wav", "build/audio_raw\\.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Sandbox box;
    Result r = box.run(c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    for (const std::string& pattern : c.files) {
      std::string folder = pattern.substr(0, pattern.rfind('/'));
      std::string name = pattern.substr(pattern.rfind('/') + 1);
      bool found = false;
      for (const std::string& f : box.files(folder.c_str())) found = found || std::regex_match(f, std::regex(name));
      EXPECT_TRUE(found) << pattern << "\n" << r.out;
    }
  }
}

// On a full disk a tool mode fails with a message and exit code 1, does not
// claim to have written what it could not, and leaves no file behind: none
// cut short or empty, no temporary one.
TEST(HostModes, ToolModesOnAFullDiskFailAndSaySo) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--wav 600", "can't write the wav files in "},
      {"--trace 60", "can't write "},
      {"--sprites 601", "can't write the screenshot "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out, rc;
    if (!onFullDisk(programPath, imagePath,
                    std::string("./tbq ") + c.args +
                        " > \"$1\"/out.txt 2>&1\necho $? > \"$1\"/rc.txt\n"
                        "echo \"left: $(find coverage build -type f 2>/dev/null | tr '\\n' ' ')\" >> \"$1\"/out.txt",
                    out, rc))
      GTEST_SKIP() << "no private user and mount namespace with a tmpfs on this machine";
    EXPECT_EQ(rc, "1\n") << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("wrote "), std::string::npos) << out;
    EXPECT_NE(out.find("\nleft: \n"), std::string::npos) << out;
  }
}

// A recording that fails at its end keeps the three of an earlier run as
// they were: none is renamed in before all are on the disk and their names
// can take them. Here a folder takes one of the names while it records.
TEST(HostModes, AFailedRecordingKeepsTheEarlierOnes) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  // $pid is the program itself, bounded by the watchdog.
  const std::string script = std::string(watchdog) +
                             "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
                             "unset DISPLAY WAYLAND_DISPLAY\n"
                             "mkdir -p build\n"
                             "for k in old new raw; do echo \"an earlier $k recording\" > build/audio_$k.wav; done\n"
                             "./tbq --wav 6000 > out.txt 2>&1 &\n"
                             "pid=$!\n"
                             "watch $pid 120\n"
                             "i=0; until ls build/audio_raw.wav.*.tmp > /dev/null 2>&1; do i=$((i+1)); "
                             "[ $i -gt 1500 ] && break; sleep 0.02; done\n"
                             "rm build/audio_new.wav && mkdir build/audio_new.wav\n"
                             "wait $pid\n"
                             "echo $? > rc.txt\n"
                             "unwatch\n";
  ASSERT_TRUE(runHere(box, script));
  std::string out = readText(box / "out.txt");
  if (readText(box / "rc.txt") == "0\n" && out.find("wrote ") != std::string::npos)
    GTEST_SKIP() << "the recording ended before the folder was made (a very slow machine)";
  EXPECT_EQ(readText(box / "rc.txt"), "1\n") << out;
  EXPECT_NE(out.find("can't write the wav files in " + box.dir + "build/ (" + box.dir +
                     "build/audio_new.wav is a folder, not a file: left alone): none is kept, the ones there are as "
                     "they were\n"),
            std::string::npos)
      << out;
  for (const char* k : {"old", "raw"})
    EXPECT_EQ(readText(box / ("build/audio_" + std::string(k) + ".wav")),
              "an earlier " + std::string(k) + " recording\n")
        << k << "\n"
        << out;
  for (const std::string& f : box.files("build")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// A tool mode never writes through a link at an output name: a symbolic link
// or a file with another name too (a hard link) there loses the name to a
// new file of the mode's own, and the file it reached keeps its contents.
TEST(HostModes, ToolModesNeverWriteThroughALinkAtAnOutputName) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* args;
    std::vector<std::string> files;  // below the program's folder
    const char* magic;  // how each file starts
  };
  const Case cases[] = {
      {"--wav 10", {"build/audio_old.wav", "build/audio_new.wav", "build/audio_raw.wav"}, "RIFF"},
      {"--sprites 601", {"build/shots_full/f000600.bmp", "build/shots_obj/f000600.bmp"}, "BM"},
      {"--trace 601 --shots", {"build/shots_run/f000000.bmp", "build/shots_run/f000600.bmp"}, "BM"},
  };
  const std::string kept = "a file of the player's own\n";
  for (const Case& c : cases)
    for (const char* link : {"ln -s", "ln"}) {
      SCOPED_TRACE(std::string(c.args) + ", planted with " + link);
      Sandbox box;
      box.mkdirs("mine");
      for (size_t i = 0; i < c.files.size(); i++) {
        const std::string mine = box / ("mine/" + std::to_string(i));
        std::ofstream(mine) << kept;
        const std::string& f = c.files[i];
        box.mkdirs(f.substr(0, f.rfind('/')).c_str());
        Sandbox::sh(std::string(link) + " '" + mine + "' '" + (box / f) + "'");
      }
      Result r = box.run(c.args);
      EXPECT_EQ(r.code, 0) << r.out;
      for (size_t i = 0; i < c.files.size(); i++) {
        const std::string& f = c.files[i];
        EXPECT_TRUE(readText(box / ("mine/" + std::to_string(i))) == kept) << f << " was written through\n" << r.out;
        struct stat st;
        ASSERT_EQ(lstat((box / f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << f << " is not a file of its own";
        EXPECT_EQ(readText(box / f).rfind(c.magic, 0), 0u) << f;
      }
      for (const std::string& f : c.files)
        for (const std::string& left : box.files(f.substr(0, f.rfind('/')).c_str()))
          EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;
    }
}

// Two runs in the same second write coverage files of their own.
TEST(HostModes, CoverageFilesOfTwoRunsNeverShareAName) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string cmd =
      "cd '" + box.dir + "' && (./tbq --trace 1 & ./tbq --trace 1 & ./tbq --trace 1 & wait) > out.txt 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(box.files("coverage").size(), 3u) << readText(box / "out.txt");
}

TEST(HostModes, VerifyFindsTheRecompiledPathIdentical) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  Result r = box.run("--verify 30");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("verify OK: 30 frames identical to the interpreter (full machine state)\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, statsLine)) << r.out;
}

TEST(HostModes, VerifyReportsABrokenRecompiledPath) {
  NEED_TEST_PROGRAM();
  Sandbox box(true, faultProgramPath);
  Result r = box.run("--verify 30");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("MISMATCH after frame [0-9]+ at state offset [0-9]+ "
                                                  "\\(cpu a: k=[0-9a-f]{2} pc=[0-9a-f]{4}  b: k=[0-9a-f]{2} "
                                                  "pc=[0-9a-f]{4}\\)\n")))
      << r.out;
  EXPECT_EQ(r.out.find("verify OK"), std::string::npos);
}

TEST(HostModes, BenchPrintsTheStatisticsLine) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("coverage");
  Result r = box.run("--bench 30");
  EXPECT_EQ(r.code, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, statsLine)) << r.out;
  EXPECT_NE(r.out.find("30 frames in "), std::string::npos);
  // The test program carries native code for what its test ROM runs.
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex("executed: ([0-9.]+)% recompiled.* ([0-9]+) new coverage entries")));
  EXPECT_GT(std::stod(m[1].str()), 90.0) << r.out;
  // Instructions left to the interpreter are written out; none, no file.
  std::vector<std::string> files = box.files("coverage");
  if (m[2].str() == "0") {
    EXPECT_TRUE(files.empty());
    EXPECT_NE(r.out.find("no new coverage entries: no coverage file written\n"), std::string::npos) << r.out;
  } else {
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(files[0], std::regex("bench_[0-9]+\\.txt"))) << files[0];
  }
}

TEST(HostModes, WavWritesThreeCaptures) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("build");
  Result r = box.run("--wav 600");
  ASSERT_EQ(r.code, 0) << r.out;
  std::vector<uint8_t> oldF = readBytes(box / "build/audio_old.wav");
  std::vector<uint8_t> newF = readBytes(box / "build/audio_new.wav");
  std::vector<uint8_t> rawF = readBytes(box / "build/audio_raw.wav");
  ASSERT_EQ(oldF.size(), 1920044u);  // 480,000 sample frames of 4 bytes and the header
  struct File {
    const std::vector<uint8_t>* b;
    uint32_t rate;
  };
  for (File f : {File{&oldF, 48000}, File{&newF, 48000}, File{&rawF, 32040}}) {
    const std::vector<uint8_t>& b = *f.b;
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 24), f.rate);
    EXPECT_EQ(u32(b, 28), f.rate * 4);
    EXPECT_EQ(u32(b, 40), b.size() - 44);
    EXPECT_EQ(u32(b, 4), b.size() - 8);
  }
  EXPECT_EQ(u32(oldF, 40) / 4, 480000u);
  uint32_t newFrames = u32(newF, 40) / 4, rawFrames = u32(rawF, 40) / 4;
  // The resampler's output follows the sound processor's output at 48/32.04.
  EXPECT_NEAR((double)newFrames, rawFrames * 48000.0 / 32040.0, 48000.0 * 0.03);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("[0-9]+ video frames in 600 runFrame calls; per video frame: [0-9.]+ master cycles "
                        "\\(real NTSC ~357366\\), [0-9.]+ S-DSP samples \\(real [0-9.]+\\)\n")))
      << r.out;
  // The last line names the three files, each with its samples.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nwrote .*build/audio_old\\.wav \\(480000 samples\\), "
                        ".*build/audio_new\\.wav \\(" +
                        std::to_string(newFrames) + " samples, [0-9.]+ per frame\\) and .*build/audio_raw\\.wav \\(" +
                        std::to_string(rawFrames) + " samples at 32040 Hz\\)\n$")))
      << r.out;
}

TEST(HostModes, SpritesWritesFullAndSpriteOnlyShots) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("build/shots_full");
  box.mkdirs("build/shots_obj");
  Result r = box.run("--sprites 661");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("sprites: wrote 2 pictures of the whole screen to " + box.dir +
                       "build/shots_full/ and as "
                       "many of the chosen layers (TBQ_SHOT_LAYERS 0x10) to " +
                       box.dir + "build/shots_obj/\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(box.files("build/shots_full"), (std::vector<std::string>{"f000600.bmp", "f000660.bmp"}));
  EXPECT_EQ(box.files("build/shots_obj"), (std::vector<std::string>{"f000600.bmp", "f000660.bmp"}));
  for (const char* f : {"build/shots_full/f000600.bmp", "build/shots_obj/f000660.bmp"}) {
    std::vector<uint8_t> b = readBytes(box / f);
    ASSERT_GE(b.size(), 54u) << f;
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(u32(b, 18), 512u);
    EXPECT_EQ(u32(b, 22) == 480u || u32(b, 22) == (uint32_t)-480, true);
  }
}

TEST(HostModes, HiddenTestRunsItsFramesWithVirtualPads) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("coverage");
  Result r = box.run("--hidden-test 150 --virtual-pads 1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("controller 1 connected: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("window: menu command reached the game loop\n"), std::string::npos) << r.out;
  // The window fits the display (SDL's headless one here).
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Rect area;
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &area), 0) << SDL_GetError();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  int w = 0, h = 0;
  fitWindowSize(area.w, area.h, 0, 0, &w, &h);
  EXPECT_NE(r.out.find("client area " + std::to_string(w) + "x" + std::to_string(h) + "\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("audio \\(new\\): [0-9]+ underruns, [0-9]+ dropped blocks in 150 "
                                                  "frames\n")))
      << r.out;
  // A hidden test writes no battery, settings or coverage file.
  EXPECT_FALSE(exists(box / "tbq1.srm"));
  EXPECT_FALSE(exists(box / "settings.ini"));
  EXPECT_TRUE(box.files("coverage").empty());
}

TEST(HostModes, HiddenTestWithTheOldSoundPathAndNoAudioDriver) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  // No audio driver at all: the game starts without sound, paced by the timer.
  Result r = box.run("--hidden-test 70 --audio-old --no-console-filter");
  EXPECT_EQ(r.code, 0) << r.out;
  // The dummy driver drains the queue by the wall clock, so on a loaded machine
  // the counts vary; the summary line itself must be there.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("audio \\(old\\): [0-9]+ underruns, [0-9]+ dropped blocks in 70 "
                                                  "frames\n")))
      << r.out;
  std::string cmd = "cd '" + box.dir +
                    "' && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none "
                    "./tbq --hidden-test 30 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("playing without sound"), std::string::npos) << out;
  EXPECT_NE(out.find("audio (new): 0 underruns, 0 dropped blocks in 30 frames\n"), std::string::npos) << out;
}

// On the test ROM, which reads its pads, every check passes; the battery
// cartridge never turns its joypad read on: the six port checks fail, and the
// run says that the game did not read the pads.
TEST(HostModes, ControllerSelfTestSaysWhetherTheGameReadThePads) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    const char* program;
    const char* image;
    int code;
    int oks;  // button rows, player lines, the everything line that pass
    const char* verdict;
  };
  const Case cases[] = {
      {"a game that reads its pads", programPath, imagePath, 0, 6 + 7 + 1, "controls test passed\n"},
      {"a cartridge that never reads them", TBQ_BATTERY_PROGRAM, TBQ_BATTERY_IMAGE, 1, 7 + 1,
       "controls test FAILED (6): the game did not read the pads\n"},
  };
  const std::string notRead = "the game did not read the pads: it never turned its automatic joypad read on";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, c.program, c.image);
    Result r = box.run("--test-controls");
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(notRead) != std::string::npos, c.code != 0) << r.out;
    int ok = 0;
    for (size_t p = r.out.find("  OK\n"); p != std::string::npos; p = r.out.find("  OK\n", p + 1)) ok++;
    EXPECT_EQ(ok, c.oks) << r.out;
  }
}

// The first lines of a play mode's output say which program this is (its
// version and when it started, native code or not, the image it is pinned
// to) and which ROM file it plays.
TEST(HostModes, ThePlayLogSaysWhichProgramPlaysWhichRom) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    const char* program;
    const char* image;
    const char* code;
  };
  const Case cases[] = {
      {"native code", programPath, imagePath, "with native code for [1-9][0-9]* instruction entries"},
      {"no native code", TBQ_BATTERY_PROGRAM, TBQ_BATTERY_IMAGE,
       "without native code \\(the whole game runs in the interpreter\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, c.program, c.image);
    std::vector<uint8_t> img = readBytes(c.image);
    char crc[9];
    snprintf(crc, sizeof crc, "%08X", ~romid_crcRegister(img.data(), img.size()));
    Result r = box.run("--hidden-test 5");
    EXPECT_EQ(r.code, 0) << r.out;
    std::string want = std::string(
                           "^program: Tobrakin version [0-9]+\\.[0-9]+\\.[0-9]+, started "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4} - ") +
                       c.code + ", pinned to the ROM image with CRC-32 " + crc +
                       "\nROM: playing .*Tobrakin \\(USA\\)\\.sfc \\(CRC-32 " + crc + "\\)\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(want))) << want << "\n" << r.out;
  }
}

TEST(HostModes, MissingRomEndsTheToolModesAndTheHiddenTest) {
  NEED_TEST_PROGRAM();
  Sandbox box(false);
  for (const char* args : {"--trace 5", "--hidden-test 10", "--rom nothing.sfc --bench 5", "--test-controls"}) {
    Result r = box.run(args);
    EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("can't open ROM: .*nothing\\.sfc \\(No such file or directory\\)\n|"
                                            "no ROM found: looked for "
                                            ".*Tobrakin \\(USA\\)\\.sfc and .*\\.\\./Tobrakin \\(USA\\)\\.sfc\n")))
        << args << "\n"
        << r.out;
    EXPECT_EQ(r.out.find("needs your own game ROM"), std::string::npos) << args;
  }
}

// The ROM one folder up is found without a word about the place beside the
// program; a folder with the ROM's name is no ROM and says so.
TEST(HostModes, TheRomOneFolderUpIsFoundQuietly) {
  NEED_TEST_PROGRAM();
  for (bool folderBeside : {false, true}) {
    SCOPED_TRACE(folderBeside ? "a folder of that name beside the program" : "nothing beside the program");
    Sandbox box;
    box.mkdirs("game/coverage");
    Sandbox::sh("cp '" + box.dir + "tbq' '" + box.dir + "game/tbq'");
    if (folderBeside) box.mkdirs("game/Tobrakin (USA).sfc");
    std::string cmd =
        "cd '" + box.dir + "game' && env -u DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ./tbq --bench 2 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_EQ(out.find("can't open ROM"), std::string::npos) << out;
    EXPECT_EQ(out.find("no ROM found"), std::string::npos) << out;
    EXPECT_EQ(out.find("is a folder, not a file: not a ROM image") != std::string::npos, folderBeside) << out;
  }
}

namespace {

// The desktops a question may meet: without a display, with one that no X
// server answers, or with one that answers (Xvfb of the test's own), with
// or without the dialog program (zenity) on the PATH. The one on the PATH
// here stands in for it: each call adds its first argument as a line to
// zenity.calls, and the answer of call k is line k of zenity.answers
// ("CODE" or "CODE TEXT", TEXT printed); no line is a Cancel.
enum DisplayKind { NO_DISPLAY, SILENT_DISPLAY, REAL_DISPLAY };
struct Desktop {
  const char* what;
  DisplayKind display;
  bool picker;
};
const Desktop kDesktops[] = {
    {"no display, no picker", NO_DISPLAY, false},
    {"no display, a picker on the PATH", NO_DISPLAY, true},
    {"a display no X server answers, a picker on the PATH", SILENT_DISPLAY, true},
    {"a display, no picker", REAL_DISPLAY, false},
    {"a display and a picker", REAL_DISPLAY, true},
};
const Desktop& kOnADesktop = kDesktops[4];

// True, said, for a case on a display that answers where Xvfb is missing.
bool skipped(const Desktop& d) {
  if (d.display != REAL_DISPLAY || !testDisplay().empty()) return false;
  printf("not run where Xvfb is not installed (./deps.sh --tests installs it): %s\n", d.what);
  return true;
}

// The environment for a run on `d`: a PATH with the stand-in or with nothing
// in it, and the display. Without the stand-in SDL shows its own box on a
// display that answers: the program runs under a watcher that closes each
// box once it is on the display, as its close button does (bounded: 60 s).
std::string desktopEnv(Sandbox& box, const Desktop& d, const std::string& answers = "") {
  box.mkdirs("bin");
  if (d.picker) {
    writeTextFile(box / "bin/zenity",
                  "#!/bin/sh\n"
                  "PATH=/usr/bin:/bin\n"
                  "d=$(dirname \"$0\")/..\n"
                  "echo \"$1\" >> \"$d/zenity.calls\"\n"
                  "n=$(wc -l < \"$d/zenity.calls\")\n"
                  "a=$(sed -n \"${n}p\" \"$d/zenity.answers\" 2>/dev/null)\n"
                  "[ -n \"$a\" ] || exit 1\n"
                  "t=${a#* }\n"
                  "[ \"$t\" = \"$a\" ] || printf '%s\\n' \"$t\"\n"
                  "exit ${a%% *}\n");
    chmod((box / "bin/zenity").c_str(), 0755);
    writeTextFile(box / "zenity.answers", answers);
  }
  std::string env = "PATH='" + box / "bin" + "'";
  if (d.display == SILENT_DISPLAY) env += " DISPLAY=:65431";
  if (d.display == REAL_DISPLAY) env += " DISPLAY=" + testDisplay();
  if (d.display != REAL_DISPLAY || d.picker) return env;
  writeTextFile(box / "closer.sh",
                "path=$PATH\n"
                "PATH=/usr/bin:/bin\n"
                "env PATH=\"$path\" \"$@\" & pid=$!\n"
                "i=0\n"
                "while kill -0 $pid 2>/dev/null && [ $i -lt 1200 ]; do\n"
                "  '" TBQ_X_WINDOW_PROGRAM "' close '' > /dev/null 2>&1 && echo closed >> '" +
                    box / "closed.txt" +
                    "'\n"
                    "  sleep 0.05; i=$((i+1))\n"
                    "done\n"
                    "wait $pid\n");
  return env + " /bin/sh '" + box / "closer.sh" + "'";
}

}  // namespace

// The first box says what the desktop can do: pick the file where there is
// a display and a picker; elsewhere where to put the file or how to import
// it, and, on a display without zenity, that installing it gives a picker.
TEST(HostModes, PlayWithoutRomAsksForOne) {
  NEED_TEST_PROGRAM();
  const std::string put = "\nPut your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) beside the program as\n";
  const std::string unset =
      "No file can be picked here: there is no display: DISPLAY is not set (as over SSH "
      "without -X)." +
      put;
  const std::string said[] = {
      unset,
      unset,
      "No file can be picked here: there is no display: DISPLAY=:65431 names no X server that answers." + put,
      "No file can be picked here: zenity is not installed (installing it, for example with \"sudo apt-get install "
      "zenity\", gives a file picker)." +
          put,
      "Pick your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) in the next window, or put it beside the "
      "program as\n",
  };
  for (size_t k = 0; k < std::size(kDesktops); k++) {
    const Desktop& d = kDesktops[k];
    SCOPED_TRACE(d.what);
    if (skipped(d)) continue;
    Sandbox box(false);
    Result r = box.run("", desktopEnv(box, d));
    EXPECT_EQ(r.code, 1) << r.out;
    // The explanation is in the log on every desktop, a line of its own
    // (the box's title is not in front of it).
    EXPECT_NE(r.out.find("\nTobrakin needs your own game ROM.\n\n" + said[k]), std::string::npos) << r.out;
    bool asked = d.display == REAL_DISPLAY && d.picker;
    EXPECT_EQ(r.out.find("Pick your") != std::string::npos, asked) << r.out;
    EXPECT_EQ(r.out.find("and start the game again.") != std::string::npos, !asked) << r.out;
    EXPECT_NE(r.out.find("Tobrakin (USA).sfc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--import path/to/your.sfc"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(box / "Tobrakin (USA).sfc"));
    // Only a display that answers is asked; there the picker's Cancel ends
    // the request. Without zenity SDL's box said it there.
    EXPECT_EQ(readText(box / "zenity.calls"), asked ? "--question\n" : "") << r.out;
    EXPECT_EQ(readText(box / "closed.txt"), d.display == REAL_DISPLAY && !d.picker ? "closed\n" : "") << r.out;
  }
}

// After a refused --rom the request says so and why, and where an accepted
// image lies beside the program it names that one (played without --rom) and
// the other choices, instead of asking for a file to be put where it already
// is.
TEST(HostModes, ARefusedRomNamesTheImageBesideTheProgram) {
  NEED_TEST_PROGRAM();
  for (size_t k : {0, 4}) {  // no display; a display and a picker
    const Desktop& d = kDesktops[k];
    SCOPED_TRACE(d.what);
    if (skipped(d)) continue;
    Sandbox box(true);
    writeTextFile(box / "junk.sfc", std::string(1000, 'B'));
    Result r = box.run("--rom junk.sfc", desktopEnv(box, d, "1\n"));
    EXPECT_EQ(r.code, 1) << r.out;
    size_t size = readBytes(imagePath).size();
    std::string said =
        "\nThe file given with --rom, junk.sfc, cannot be played: it has 1000 bytes; the ROM has " +
        std::to_string(size) + " (or " + std::to_string(size + 512) +
        " with a 512-byte copier header).\n\n"
        "Started without --rom, the game plays the image beside the program:\n  " +
        box / "Tobrakin (USA).sfc" + "\n" +
        (d.picker ? "Or pick another file in the next window." : "Or start it with --rom and another file.");
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    EXPECT_EQ(r.out.find("beside the program as"), std::string::npos) << r.out;
  }
}

// On a display with the picker: a file that is not the game is said and the
// question comes again; a Cancel in the question or in the picker ends the
// program with exit code 1 and nothing copied.
TEST(HostModes, TheRomRequestOnADesktop) {
  NEED_TEST_PROGRAM();
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  struct Case {
    const char* what;
    const char* answers;  // the picked file is junk.sfc, in the program's folder
    const char* calls;
  };
  const Case cases[] = {
      {"cancelled at the question", "1\n", "--question\n"},
      {"cancelled in the picker", "0\n1\n", "--question\n--file-selection\n"},
      {"a wrong file, then cancelled", "0\n0 @junk.sfc\n0\n1\n",
       "--question\n--file-selection\n--warning\n--question\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(false);
    writeTextFile(box / "junk.sfc", std::string(1000, 'B'));
    std::string answers = c.answers;
    size_t at = answers.find('@');
    if (at != std::string::npos) answers.replace(at, 1, box.dir);
    Result r = box.run("", desktopEnv(box, kOnADesktop, answers));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(readText(box / "zenity.calls"), c.calls) << r.out;
    bool wrong = strstr(c.calls, "--warning") != nullptr;
    // The box names the file and why it is not the game.
    std::string said = "\n" + box.dir + "junk.sfc is not Tobrakin (USA), version 1.0: it has 1000 bytes; the ROM has ";
    EXPECT_EQ(r.out.find(said) != std::string::npos, wrong) << r.out;
    // The Cancel ends the program with a last line that says so.
    const char* ends =
        "\nno ROM to play: the game ends here; start it again and give it your Tobrakin (USA) v1.0 ROM as the "
        "request above says\n";
    EXPECT_EQ(r.out.size() >= strlen(ends) ? r.out.substr(r.out.size() - strlen(ends)) : r.out, ends) << r.out;
    EXPECT_FALSE(exists(box / "Tobrakin (USA).sfc"));
  }
}

// A ROM file that is refused is said with the reason: the system's for one
// that cannot be opened, its size, with "byte" for one.
TEST(HostModes, ARefusedRomIsSaidWithItsReason) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  writeTextFile(box / "one.sfc", "B");
  writeTextFile(box / "two.sfc", "BB");
  ASSERT_EQ(symlink("loop.sfc", (box / "loop.sfc").c_str()), 0);
  struct Case {
    const char* file;
    const char* said;
  };
  const Case cases[] = {
      {"missing.sfc", "can't open ROM: missing.sfc (No such file or directory)\n"},
      {"loop.sfc", "can't open ROM: loop.sfc (Too many levels of symbolic links)\n"},
      {"one.sfc", "one.sfc is not the Tobrakin (USA) v1.0 ROM: it has 1 byte; the ROM has "},
      {"two.sfc", "two.sfc is not the Tobrakin (USA) v1.0 ROM: it has 2 bytes; the ROM has "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = box.run(std::string("--bench 1 --rom ") + c.file);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

namespace {

// How often `what` is in `text`.
int timesSaid(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// A refused file's reason is said once, in the terminal and the log alike:
// by the ROM request where one follows (the play modes), else in the one
// line that refuses the file.
TEST(HostModes, ARefusalsReasonIsSaidOnce) {
  NEED_TEST_PROGRAM();
  std::vector<uint8_t> img = readBytes(imagePath);
  ASSERT_FALSE(img.empty());
  std::vector<uint8_t> other = img;
  other[1000] ^= 0x40;
  char crc[9];
  snprintf(crc, sizeof crc, "%08X", ~romid_crcRegister(other.data(), other.size()));
  struct Case {
    const char* what;
    const char* args;
    bool beside;  // the other image lies beside the program, else the test ROM does
    const char* reason;  // a part of the reason that nothing else says; "@" is the other image's CRC-32
    const char* by;  // what says it
  };
  const Case cases[] = {
      {"--rom of another size, played", "--rom junk.sfc", false, "has 1000 bytes", "The file given with --rom"},
      {"--rom of another image, played", "--rom other.sfc", false, "@", "The file given with --rom"},
      {"another image beside the program, played", "", true, "@", "Beside the program, "},
      {"--rom of another image, a tool mode", "--rom other.sfc --bench 1", false, "@",
       "other.sfc is not the Tobrakin (USA) v1.0 ROM: its CRC-32 is "},
      {"another image imported", "--import other.sfc", false, "@",
       "other.sfc is not the Tobrakin (USA) v1.0 ROM: its CRC-32 is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(!c.beside);
    writeTextFile(box / "junk.sfc", std::string(1000, 'B'));
    ASSERT_TRUE(rr_writeFile(box / (c.beside ? "Tobrakin (USA).sfc" : "other.sfc"), other.data(), other.size()));
    Result r = box.run(c.args, desktopEnv(box, kDesktops[0]));
    EXPECT_EQ(r.code, 1) << r.out;
    std::string reason = strcmp(c.reason, "@") == 0 ? std::string(crc) : c.reason;
    EXPECT_EQ(timesSaid(r.out, reason), 1) << r.out;
    EXPECT_EQ(timesSaid(r.out, c.by), 1) << r.out;
  }
}

// A file beside the program that is not the game: the request names it and
// says why (its size, or its CRC-32 against the one this program takes), and
// asks for the ROM in its place.
TEST(HostModes, TheRomRequestSaysWhyTheFileBesideTheProgramIsRefused) {
  NEED_TEST_PROGRAM();
  std::vector<uint8_t> img = readBytes(imagePath);
  ASSERT_FALSE(img.empty());
  std::vector<uint8_t> other = img;
  other[1000] ^= 0x40;
  char crcs[200];
  snprintf(crcs, sizeof crcs, "its CRC-32 is %08X, and this program takes only the image with CRC-32 %08X",
           ~romid_crcRegister(other.data(), other.size()), ~romid_crcRegister(img.data(), img.size()));
  std::string size = "it has 1000 bytes; the ROM has " + std::to_string(img.size()) + " (or " +
                     std::to_string(img.size() + 512) + " with a 512-byte copier header)";
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string why;
  };
  const Case cases[] = {
      {"a file of another size", std::vector<uint8_t>(1000, 0x42), size},
      {"another image", other, crcs},
  };
  for (const Case& c : cases) {
    for (size_t k : {0, 4}) {  // no display; a display and a picker
      const Desktop& d = kDesktops[k];
      SCOPED_TRACE(std::string(c.what) + ", " + d.what);
      if (skipped(d)) continue;
      Sandbox box(false);
      ASSERT_TRUE(rr_writeFile(box / "Tobrakin (USA).sfc", c.file.data(), c.file.size()));
      Result r = box.run("", desktopEnv(box, d));
      EXPECT_EQ(r.code, 1) << r.out;
      std::string said =
          "\nBeside the program, " + box / "Tobrakin (USA).sfc" + " cannot be played: " + c.why + ".\n\n" +
          (d.picker ? "Pick your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) in the next window, "
                      "or put it in place of the one there\nor import it once with\n"
                    : "No file can be picked here: there is no display: DISPLAY is not set (as over SSH without "
                      "-X).\nPut your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc) in place of the one "
                      "there\nor import it once with\n");
      EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
      EXPECT_EQ(r.out.find("beside the program as"), std::string::npos) << r.out;
      EXPECT_EQ(readBytes(box / "Tobrakin (USA).sfc"), c.file);
    }
  }
}

TEST(HostModes, ImportChecksAndCopies) {
  NEED_TEST_PROGRAM();
  Sandbox box(false);
  // In its build folder too: a program with native code has it for its
  // image already, no build follows (see test_host_unpinned).
  writeTextFile(box / "CMakeCache.txt", "");
  std::vector<uint8_t> img = readBytes(imagePath);
  // The image behind a copier header is accepted and copied without it.
  std::vector<uint8_t> headered(512 + img.size(), 0);
  memcpy(headered.data() + 512, img.data(), img.size());
  ASSERT_TRUE(rr_writeFile(box / "picked.smc", headered.data(), headered.size()));
  Result r = box.run("--import picked.smc");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ROM copied to "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("native code"), std::string::npos) << r.out;
  EXPECT_EQ(readBytes(box / "Tobrakin (USA).sfc"), img);
  // Importing the copy in place changes nothing.
  r = box.run("--import 'Tobrakin (USA).sfc'");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ROM already in place: "), std::string::npos) << r.out;
  EXPECT_EQ(readBytes(box / "Tobrakin (USA).sfc"), img);
  // Another image is refused, and the copy stays.
  std::vector<uint8_t> other = img;
  other[1000] ^= 0x40;
  ASSERT_TRUE(rr_writeFile(box / "other.sfc", other.data(), other.size()));
  r = box.run("--import other.sfc");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("other.sfc is not the Tobrakin (USA) v1.0 ROM: its CRC-32 is "), std::string::npos) << r.out;
  EXPECT_EQ(readBytes(box / "Tobrakin (USA).sfc"), img);
  r = box.run("--import missing.sfc");
  EXPECT_EQ(r.code, 1);
  // The imported copy is found by the next start.
  box.mkdirs("coverage");
  r = box.run("--bench 2");
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST(HostModes, OutOfRangeValuesAreRefused) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--virtual-pads 9 --hidden-test 10", "--virtual-pads 9: the value must be from 0 to 8\n"},
      {"--host 70000", "--host 70000: the value must be from 1 to 65535\n"},
      {"--host 0", "--host 0: the value must be from 1 to 65535\n"},
      {"--join example.org:99999", "--join 99999: the value must be from 1 to 65535\n"},
      {"--trace -1", "--trace -1: the value must be from 1 to 100000000\n"},
      {"--wav 1342178", "--wav 1342178: the value must be from 1 to 1342177\n"},
      {"--wav 100000000", "--wav 100000000: the value must be from 1 to 1342177\n"},
      {"--hidden-test 99999999999", "--hidden-test 99999999999: the value must be from 1 to 100000000\n"},
      // Numbers with anything else in them are no numbers.
      {"--hidden-test 3OO", "--hidden-test 3OO: the value must be from 1 to 100000000\n"},
      {"--bench 10x", "--bench 10x: the value must be from 1 to 100000000\n"},
      {"--delay 2.5 --hidden-test 1", "--delay 2.5: the value must be from 1 to 30\n"},
      {"--host 80a", "--host 80a: the value must be from 1 to 65535\n"},
  };
  for (const Case& c : cases) {
    Result r = box.run(c.args);
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // Every count of frames is at least 1, said the same way; a refused one
  // writes nothing (no folder, no empty recording).
  // (The online test's, should it be taken, would listen: it runs in a
  // network namespace of its own.)
  const char* frameCounts[] = {"--hidden-test", "--trace", "--verify", "--bench", "--wav", "--sprites", "--nettest"};
  for (const char* opt : frameCounts) {
    bool net = strcmp(opt, "--nettest") == 0;
    std::string args = std::string(opt) + (net ? " host 7845 0" : " 0");
    std::string max = strcmp(opt, "--wav") == 0 ? "1342177" : "100000000";
    Result r{-1, ""};
    if (!net) {
      r = box.run(args);
    } else if (!inNetNamespace(box, "timeout -s KILL 60 ./tbq " + args + " 2>&1; echo \"rc=$?\"", r.out)) {
      printf("skipped (%s): no private network namespace (unshare -rn) on this machine\n", opt);
      continue;
    } else {
      r.code = r.out.find("rc=1\n") != std::string::npos ? 1 : -1;
    }
    EXPECT_EQ(r.code, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string(opt) + " 0: the value must be from 1 to " + max + "\n"), std::string::npos)
        << args << "\n"
        << r.out;
    EXPECT_FALSE(exists(box / "build")) << args << "\n" << r.out;
    EXPECT_EQ(r.out.find("waiting for player 2"), std::string::npos) << args << "\n" << r.out;
  }
  std::string longRom = "--rom " + std::string(host_pathSize + 100, 'r');
  Result r = box.run(longRom);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("--rom: the path is too long\n"), std::string::npos) << r.out;
}

TEST(HostModes, UnknownArgumentsAndIncompleteOptionsAreIgnored) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("coverage");
  // Each word passed over gets a line of its own, which says what the word
  // is: no option, or a value that no option takes. A delay out of its
  // range leaves the settings' delay in force. A setting without its value
  // is passed over.
  Result r = box.run("--frobnicate --hidden-test 3 --delay 31 --delay --hiddentest 5 --mp join");
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* line : {"ignoring --frobnicate: no such option\n",
                           "ignoring --delay 31: the delay is from 1 to 30 frames; the one in settings.ini is used\n",
                           "ignoring --delay: it needs 1 value\n", "ignoring --hiddentest: no such option\n",
                           "ignoring 5: a value with no option before it\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("ignoring --mp"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ignoring join"), std::string::npos) << r.out;
  // At the end too.
  r = box.run("--hidden-test 2 --virtual-pads");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ignoring --virtual-pads: it needs 1 value\n"), std::string::npos) << r.out;
}

// "--mp join" opens the Join dialog, "--mp host" the Host dialog (here each
// says that it is not available; any other word is refused, see
// OutOfRangeValuesAreRefused); outside play mode no dialog opens.
TEST(HostModes, MpOpensTheJoinDialogOnlyForJoin) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* args;
    const char* dialog;  // the dialog that says it is not there, or null for none
  };
  const Case cases[] = {
      {"--mp host", "Host"},
      {"--mp join", "Join"},
      {"--mp join --bot", nullptr},
  };
  for (const Desktop& d : kDesktops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.what) + ": " + c.args);
      if (skipped(d)) continue;
      Sandbox box;
      Result r = box.run(std::string(c.args) + " --hidden-test 1", desktopEnv(box, d, "0\n"));
      EXPECT_EQ(r.code, 0) << r.out;
      for (const char* dialog : {"Host", "Join"}) {
        bool shown = r.out.find(std::string("\nThe ") + dialog + " dialog is not available") != std::string::npos;
        EXPECT_EQ(shown, c.dialog && strcmp(c.dialog, dialog) == 0) << dialog << "\n" << r.out;
      }
      // The notice is a box only on a display (this one's zenity, or SDL's
      // on a display that answers); zenity on one that does not fails.
      bool shown = d.display != NO_DISPLAY && c.dialog;
      EXPECT_EQ(readText(box / "zenity.calls"), shown && d.picker ? "--info\n" : "") << r.out;
      EXPECT_EQ(readText(box / "closed.txt"), shown && !d.picker ? "closed\n" : "") << r.out;
    }
  }
}

// Waits (the shell of a test script) until the host started as $host with
// its output in host.txt says it listens: a refused connect fails at once.
const std::string kUntilHosting = std::string(untilSaid) + "untilSaid $host host.txt 'waiting for player 2' 300\n";

// Two copies in lockstep; the online test passes only when every frame it
// was asked for ran: a host whose partner leaves early fails.
TEST(HostModes, NetTestTwoCopiesStayInLockstep) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    int hostFrames, joinFrames;
    const char* hostRc;
    const char* hostRan;  // the host's lockstep frames, a pattern
    const char* hostLine;  // a line the host prints (a pattern), or null
    const char* hostArgs;  // more options of the host
    const char* settings;  // the host's settings.ini, or null
    int delay;  // the input delay the guest is given
  };
  const Case cases[] = {
      {"both play to the end", 300, 300, "0\n", "300", nullptr, "", nullptr, 3},
      // The host may run as many frames ahead as the input delay lets it.
      {"the partner leaves early", 600, 100, "1\n", "10[0-9]",
       "nettest host: failed, the link ended after 10[0-9] of 600 frames\n", "", nullptr, 3},
      {"a delay out of its range leaves the settings' delay", 120, 120, "0\n", "120", nullptr, "--delay 31",
       "net_delay = 5\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (c.settings) {
      ASSERT_TRUE(rr_writeFile(box / "settings.ini", c.settings, strlen(c.settings)));
    }
    std::string out;
    char script[1200];
    snprintf(script, sizeof script,
             "timeout -s KILL 300 ./tbq --nettest host 7845 %d %s > host.txt 2>&1 &\n"
             "host=$!\n"
             // Join only once the host says it listens (a refused connect fails at once).
             "%s"
             "timeout -s KILL 300 ./tbq --nettest join 127.0.0.1:7845 %d > join.txt 2>&1\n"
             "echo $? > join.rc\n"
             "wait $host\n"
             "echo $? > host.rc\n",
             c.hostFrames, c.hostArgs, kUntilHosting.c_str(), c.joinFrames);
    bool ran = inNetNamespace(box, script, out);
    if (!ran) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
    std::string host = readText(box / "host.txt"), join = readText(box / "join.txt");
    EXPECT_EQ(readText(box / "host.rc"), c.hostRc) << host;
    EXPECT_EQ(readText(box / "join.rc"), "0\n") << join;
    std::smatch mh, mj;
    const std::regex summary(
        "nettest (host|join): ([0-9]+) lockstep frames, ([0-9]+) desyncs, final RAM hash ([0-9a-f]{8})\n");
    ASSERT_TRUE(std::regex_search(host, mh, summary)) << host;
    ASSERT_TRUE(std::regex_search(join, mj, summary)) << join;
    EXPECT_EQ(mh[1].str(), "host");
    EXPECT_EQ(mj[1].str(), "join");
    EXPECT_TRUE(std::regex_match(mh[2].str(), std::regex(c.hostRan))) << host;
    EXPECT_EQ(mj[2].str(), std::to_string(c.joinFrames));
    EXPECT_EQ(mh[3].str(), "0");
    EXPECT_EQ(mj[3].str(), "0");
    EXPECT_EQ(mh[4].str(), mj[4].str());
    EXPECT_NE(
        join.find("online: connected, playing as player 2 (input delay " + std::to_string(c.delay) + " frames)\n"),
        std::string::npos)
        << join;
    if (c.hostLine) {
      EXPECT_TRUE(std::regex_search(host, std::regex(c.hostLine))) << host;
      EXPECT_NE(host.find("online: connection lost (partner left)"), std::string::npos) << host;
    }
  }
}

// A program that greets the host properly and then does not play: one that
// takes the game and never sends an input is no partner and is dropped; one
// that sends its first input and falls silent is dropped a few seconds later.
// Either way the host's game goes on alone and the hidden test ends with its
// frames.
TEST(HostModes, AHostWhoseCallerDoesNotPlayPlaysOnAlone) {
  NEED_TEST_PROGRAM();
  const std::string hello = helloForPrintf(readBytes(imagePath));
  ASSERT_FALSE(hello.empty());
  struct Case {
    const char* what;
    const char* sends;  // what the caller sends after its HELLO
    const char* line;  // the host's line about it
    bool played;
  };
  const Case cases[] = {
      {"never plays", "", "online: dropped a caller that was sent the game (it did not start playing within 5 s)",
       false},
      // Its input for frame 2, the first after the delay of 2, with its
      // HELLO: it did not read the game (nor send back the receipt behind it).
      {"plays at once, before it read the game", "\\x03\\x06\\x00\\x00\\x00\\x02\\x00\\x00\\x00\\x00\\x00",
       "online: dropped a caller that was sent the game (it played before it had read the whole game)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string script = std::string(untilSaid) +
                         "timeout -s KILL 120 ./tbq --hidden-test 300 --host 7845 --delay 2 > host.txt 2>&1 &\n"
                         "host=$!\n"
                         "untilSaid $host host.txt 'waiting for player 2' 60\n"
                         // The caller: its HELLO, then what it sends; it reads the game.
                         "bash -c 'exec 3<>/dev/tcp/127.0.0.1/7845; printf \"" +
                         hello + c.sends +
                         "\" >&3; exec cat <&3 > /dev/null' &\n"
                         "guest=$!\n"
                         "wait $host\n"
                         "echo $? > host.rc\n"
                         "kill $guest 2>/dev/null\n"
                         "wait $guest\n";
    std::string out;
    if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
    std::string host = readText(box / "host.txt");
    EXPECT_EQ(readText(box / "host.rc"), "0\n") << host << out;
    EXPECT_EQ(host.find("online: connected, playing as player 1") != std::string::npos, c.played) << host;
    EXPECT_NE(host.find(c.line), std::string::npos) << host;
  }
}

// A remote party that sends without a break, as fast as the link takes it,
// never keeps the host program from its frame loop: the termination signal,
// sent while a caller floods PAUSE messages once the game went out to it, or
// while a partner in lockstep does, ends the program at once (within a second
// on an idle machine; the test allows a few), with exit code 0.
TEST(HostModes, AFloodFromTheLinkDoesNotHoldUpTheTerminationSignal) {
  NEED_TEST_PROGRAM();
  const std::string hello = helloForPrintf(readBytes(imagePath));
  ASSERT_FALSE(hello.empty());
  struct Case {
    const char* what;
    const char* plays;  // what the caller does after its HELLO, before the flood
    const char* ready;  // the host's line once the flood may begin, or null
  };
  const Case cases[] = {
      {"a caller after the state", "cat <&3 > /dev/null &\n", nullptr},
      // It reads the game, sends back the receipt behind it and its first
      // input (frame 2, the first after the delay of 2): the partner.
      {"a partner in lockstep",
       "head -c 5 <&3 > h\n"
       "len=$(od -An -tu4 -j1 -N4 h | tr -d ' ')\n"
       "head -c $len <&3 > /dev/null\n"
       "head -c 13 <&3 > r\n"
       "cat r >&3\n"
       "printf '\\x03\\x06\\x00\\x00\\x00\\x02\\x00\\x00\\x00\\x00\\x00' >&3\n"
       "cat <&3 > /dev/null &\n",
       "online: connected, playing as player 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string caller = std::string("exec 3<>/dev/tcp/127.0.0.1/7845\nprintf '") + hello + "' >&3\n" + c.plays +
                         "reader=$!\ntrap 'kill $reader 2>/dev/null' EXIT\n"
                         "while :; do cat flood.bin || exit 0; done >&3 2>/dev/null\n";
    ASSERT_TRUE(rr_writeFile(box / "caller.sh", caller.data(), caller.size()));
    std::string script = std::string(watchdog) + untilSaid +
                         "unset DISPLAY WAYLAND_DISPLAY\n"
                         // 200,000 PAUSE messages (a menu is open), sent over and over.
                         "printf '\\006\\001\\000\\000\\000\\001%.0s' $(seq 1 200000) > flood.bin\n"
                         "./tbq --hidden-test 1000000 --host 7845 --delay 2 > host.txt 2>&1 &\n"
                         "pid=$!\n"
                         "watch $pid 60\n"
                         "untilSaid $pid host.txt 'waiting for player 2' 60\n"
                         "bash caller.sh &\n"
                         "caller=$!\n" +
                         std::string(c.ready ? std::string("untilSaid $pid host.txt '") + c.ready + "' 10\n" : "") +
                         // The flood is under way once the program has read 100,000 of its
                         // messages (what its socket received less what still waits there), with
                         // the caller still sending; a caller after the state is dropped 5 s after
                         // it was sent the game, and then no socket is left to show it.
                         "taken() { ss -tinH state established '( sport = :7845 )' | awk 'NR == 1 {q = $1} "
                         "{for (i = 1; i <= NF; i++) if ($i ~ /^bytes_received:/) r = substr($i, 16)} "
                         "END {print r - q + 0}'; }\n"
                         "i=0\n"
                         "until [ $(taken) -ge 600000 ] || [ $i -ge 1000 ]; do i=$((i+1)); sleep 0.02; done\n"
                         "taken > taken.txt\n"
                         "t0=$(date +%s%N)\n"
                         "kill -TERM $pid\n"
                         "i=0\n"
                         "while kill -0 $pid 2>/dev/null && [ $i -lt 500 ]; do i=$((i+1)); sleep 0.02; done\n"
                         "echo $(( ($(date +%s%N) - t0) / 1000000 )) > ms.txt\n"
                         "kill -KILL $pid 2>/dev/null\n"
                         "wait $pid\n"
                         "echo $? > rc.txt\n"
                         "unwatch\n"
                         "wait $caller\n";
    std::string out;
    if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
    std::string host = readText(box / "host.txt");
    int ms = atoi(readText(box / "ms.txt").c_str());
    printf("%s: the program ended %d ms after the termination signal\n", c.what, ms);
    if (c.ready) {
      EXPECT_NE(host.find(c.ready), std::string::npos) << host << out;
    }
    // The signal came with the flood under way.
    EXPECT_GE(atol(readText(box / "taken.txt").c_str()), 600000) << host << out;
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << host << out;
    EXPECT_LT(ms, 5000) << host << out;
  }
}

TEST(HostModes, NetTestJoinerWithoutHostFails) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string out;
  if (!inNetNamespace(box, "./tbq --nettest join 127.0.0.1:7845 100; echo rc=$?", out))
    GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("nettest join:"), std::string::npos) << out;
}

// A host with no partner gives up after a bounded wait, as the joiner does.
TEST(HostModes, NetTestHostWithoutPartnerGivesUp) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string out;
  if (!inNetNamespace(box, "timeout -s KILL 300 ./tbq --nettest host 7845 100; echo rc=$?", out))
    GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  EXPECT_NE(out.find("nettest host: failed, no partner joined within 60 s\nrc=1\n"), std::string::npos) << out;
}

// The online test takes only its two roles, a port, and for joining an
// address of this PC: the test never reaches another machine.
TEST(HostModes, NetTestChecksItsRoleAndPlace) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--nettest guest 127.0.0.1:7845 10", "--nettest guest: the role must be host or join\n"},
      {"--nettest host 0 10", "--nettest host 0: the value must be from 1 to 65535\n"},
      {"--nettest host 127.0.0.1:7845 10", "--nettest host 127.0.0.1:7845: the value must be from 1 to 65535\n"},
      {"--nettest join 10.0.0.5:7845 10",
       "--nettest join 10.0.0.5:7845: the online test joins only a host on this PC (127.0.0.1)\n"},
      {"--nettest join example.org 10",
       "--nettest join example.org: the online test joins only a host on this PC (127.0.0.1)\n"},
      {"--nettest join 127.0.0.1:70000 10", "--nettest join 70000: the value must be from 1 to 65535\n"},
  };
  for (const Case& c : cases) {
    Result r = box.run(c.args);
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("online: connecting"), std::string::npos) << c.args << "\n" << r.out;
  }
}

// --host and --join never change what the online test does: beside
// --nettest they are refused before any connection is made.
TEST(HostModes, NetTestRefusesHostAndJoinBesideIt) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string out;
  if (!inNetNamespace(box,
                      "timeout -s KILL 300 ./tbq --nettest host 7845 10 --join 10.0.0.5; echo rc=$?; "
                      "timeout -s KILL 300 ./tbq --host 9000 --nettest join 127.0.0.1 10; echo rc=$?",
                      out))
    GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  const char* why = ": the online test (--nettest) hosts or joins as its own values say; leave out --host and --join\n";
  EXPECT_EQ(out, std::string("--join 10.0.0.5") + why + "rc=1\n--host 9000" + why + "rc=1\n");
}

// The search names the address it searches from: this PC's network address,
// or with --loopback the loopback address, whatever networks the PC is on
// (here a pair of virtual adapters in the namespace, 10.9.0.1 and .2).
TEST(HostModes, FindHostsWithNoGameAround) {
  NEED_TEST_PROGRAM();
  Sandbox box(false);
  std::string out;
  const std::string script =
      "ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && "
      "ip link set v0 up && ip link set v1 up || echo no-veth\n"
      "i=0; until [ \"$(cat /sys/class/net/v1/operstate 2>/dev/null)\" = up ] || [ $i -gt 300 ]; do "
      "i=$((i+1)); sleep 0.01; done\n"
      "./tbq --find-hosts 0; echo rc=$?; ./tbq --find-hosts 1; echo rc=$?; ./tbq --find-hosts 0 --loopback; "
      "echo rc=$?\n";
  if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  bool veth = out.find("no-veth") == std::string::npos;
  EXPECT_TRUE(std::regex_search(out, std::regex(veth ? "^this PC: 10\\.9\\.0\\.[12]\nno games found\nrc=0\n"
                                                     : "this PC: [0-9.]+\nno games found\nrc=0\n")))
      << out;
  size_t first = out.find("rc=0\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("no games found\nrc=0\n", first + 5), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0\nthis PC: 127.0.0.1 (the loopback address: the search keeps to this PC)\n"
                     "no games found\nrc=0\n"),
            std::string::npos)
      << out;
}

// The host search finds a real host (the program hosting on this PC) while
// fake games are announced from the same address, over and over and from
// before the search starts.
TEST(HostModes, FindHostsListsTheRealHostAmongFakeGamesFromItsAddress) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  const std::string script =
      std::string(
          "./tbq --nettest host 7845 100 > host.txt 2>&1 &\n"
          "host=$!\n") +
      kUntilHosting +
      // 16 fake games from 127.0.0.1 (ports 9001 to 9016) every 20 ms, from
      // before the search starts: it starts once all 16 have gone out.
      "bash -c 'exec 3>/dev/udp/127.0.0.1/7847; d=(); for p in $(seq 9001 9016); do "
      "d+=(\"TBQ1\\x$(printf %02x $((p & 255)))\\x$(printf %02x $((p >> 8)))\\x02\\x01fake\"); done; "
      "while :; do for m in \"${d[@]}\"; do printf \"$m%036d\" 0 >&3; done; [ -e flooding ] || : > flooding; "
      "sleep 0.02; done' &\n"
      "flood=$!\n"
      "i=0\n"
      "until [ -e flooding ] || [ $i -gt 1000 ]; do i=$((i+1)); sleep 0.01; done\n"
      "./tbq --find-hosts 3 > find.txt 2>&1\n"
      "echo $? > find.rc\n"
      "kill -KILL $flood $host\n"
      "wait $flood $host\n";
  std::string out;
  if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  std::string find = readText(box / "find.txt");
  EXPECT_EQ(readText(box / "find.rc"), "0\n") << find;
  EXPECT_TRUE(std::regex_search(find, std::regex("\nfound: [^\n]* at 127\\.0\\.0\\.1:7845, 1 of 2 players\n")))
      << find << readText(box / "host.txt");
  EXPECT_EQ(find.find("found: fake"), std::string::npos) << find;
  EXPECT_NE(
      readText(box / "host.txt").find("online: rejected a connection (a host search asked whether a game is here)"),
      std::string::npos);
}

TEST(HostModes, PlayEndsCleanlyOnQuitAndLeavesAWrongBatterySaveAlone) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("coverage");
  // A battery save that does not fit this cartridge (the test ROM has none).
  std::vector<uint8_t> junk(100, 0x3C);
  ASSERT_TRUE(rr_writeFile(box / "tbq1.srm", junk.data(), junk.size()));
  // SDL turns the termination signal into a quit event: the loop ends normally.
  // $pid is the program itself, which the watchdog bounds.
  std::string script = std::string(watchdog) + untilSaid +
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "./tbq --bot > out.txt 2>&1 &\n"
                       "pid=$!\n"
                       "watch $pid 300\n"
                       // Signal only once the first frame has run, however slow the machine is.
                       "untilSaid $pid out.txt 'game loop running' 300\n"
                       "kill -TERM $pid\n"
                       "wait $pid\n"
                       "echo $? > rc.txt\n"
                       "unwatch\n";
  ASSERT_TRUE(runHere(box, script));
  std::string out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
  EXPECT_NE(out.find("has the wrong size"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("audio \\(new\\): [0-9]+ underruns, [0-9]+ dropped blocks in [1-9][0-9]* frames\n")))
      << out;
  EXPECT_EQ(readBytes(box / "tbq1.srm"), junk);
  for (const std::string& f : box.files("")) EXPECT_FALSE(std::regex_search(f, std::regex("\\.tmp$"))) << f;
}

// Two copies started from one folder each write a log of their own (the
// first one's is not cut short by the second), and play mode makes the
// coverage folder it writes to.
TEST(HostModes, TwoCopiesInOneFolderKeepTheirOwnLogs) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string script = std::string(watchdog) + untilSaid +
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       // Standard output goes nowhere, so each copy writes its log.
                       // $a and $b are the copies themselves, each bounded by a watchdog.
                       "./tbq --interp > /dev/null 2>&1 &\n"
                       "a=$!\n"
                       "watch $a 120\n"
                       "dogA=$dog\n"
                       "untilSaid $a tbq1.log 'game loop running' 30\n"
                       "./tbq --interp > /dev/null 2>&1 &\n"
                       "b=$!\n"
                       "watch $b 120\n"
                       "untilSaid $b tbq1-2.log 'game loop running' 30\n"
                       "kill -TERM $b; wait $b\n"
                       "unwatch\n"
                       // The first copy's exit code is the script's.
                       "kill -TERM $a; wait $a; rc=$?\n"
                       "dog=$dogA; unwatch\n"
                       "exit $rc\n";
  ASSERT_TRUE(runHere(box, script));
  std::string first = readText(box / "tbq1.log"), second = readText(box / "tbq1-2.log");
  EXPECT_NE(first.find("game loop running"), std::string::npos) << first;
  EXPECT_NE(second.find("game loop running"), std::string::npos) << second;
  EXPECT_NE(first.find("audio (new):"), std::string::npos) << "the first copy's log runs to its end: " << first;
  // Both played in the interpreter: each left a coverage file of its own.
  std::vector<std::string> cov = box.files("coverage");
  EXPECT_EQ(cov.size(), 2u) << first << second;
  for (const std::string& f : cov) EXPECT_TRUE(std::regex_match(f, std::regex("play_[0-9]+(_[0-9]+)?\\.txt"))) << f;
}

namespace {

// The colour of pixel (x, y) of a BMP as SDL writes it (24 or 32 bits).
bool bmpPixel(const std::vector<uint8_t>& b, int x, int y, int& r, int& g, int& bl) {
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
  uint32_t off = u32(b, 10), w = u32(b, 18);
  int32_t h = (int32_t)u32(b, 22);
  int bpp = b[28] | b[29] << 8;
  if (bpp != 24 && bpp != 32) return false;
  uint32_t stride = (w * (bpp / 8) + 3) & ~3u;
  int row = h > 0 ? h - 1 - y : y;
  size_t p = off + (size_t)row * stride + (size_t)x * (bpp / 8);
  if (p + 3 > b.size()) return false;
  bl = b[p];
  g = b[p + 1];
  r = b[p + 2];
  return true;
}

}  // namespace

TEST(HostModes, SpriteShotShowsOnlyTheChosenLayersOnMagenta) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  box.mkdirs("build/shots_full");
  box.mkdirs("build/shots_obj");
  Result r = box.run("--sprites 601");
  ASSERT_EQ(r.code, 0) << r.out;
  std::vector<uint8_t> full = readBytes(box / "build/shots_full/f000600.bmp");
  std::vector<uint8_t> obj = readBytes(box / "build/shots_obj/f000600.bmp");
  // The test ROM shows text on a background layer and has no sprites.
  int lit = 0, magenta = 0, total = 0;
  for (int y = 16; y < 464; y += 8)
    for (int x = 0; x < 512; x += 8) {
      int fr, fg, fb, orr, og, ob;
      ASSERT_TRUE(bmpPixel(full, x, y, fr, fg, fb));
      ASSERT_TRUE(bmpPixel(obj, x, y, orr, og, ob));
      lit += (fr | fg | fb) != 0;
      magenta += orr > 200 && og < 40 && ob > 200;
      total++;
    }
  if (lit == 0) GTEST_SKIP() << "the picture processor draws nothing yet";
  EXPECT_EQ(magenta, total);
  // With BG1 chosen as well, the text stays on the magenta backdrop.
  r = box.run("--sprites 601", "TBQ_SHOT_LAYERS=0x11");
  ASSERT_EQ(r.code, 0) << r.out;
  obj = readBytes(box / "build/shots_obj/f000600.bmp");
  int same = 0, magenta2 = 0;
  for (int y = 16; y < 464; y += 8)
    for (int x = 0; x < 512; x += 8) {
      int fr, fg, fb, orr, og, ob;
      ASSERT_TRUE(bmpPixel(full, x, y, fr, fg, fb));
      ASSERT_TRUE(bmpPixel(obj, x, y, orr, og, ob));
      bool isMagenta = orr > 200 && og < 40 && ob > 200;
      magenta2 += isMagenta;
      same += !isMagenta && fr == orr && fg == og && fb == ob;
    }
  EXPECT_GT(magenta2, 0);
  EXPECT_GT(same, 0);
  EXPECT_EQ(same + magenta2, total);
}

// TBQ_SHOT_LAYERS is a whole number from 0 to 31 (decimal, or hexadecimal
// after 0x): anything else is refused before a frame runs, with the range and
// what the value means.
TEST(HostModes, ShotLayersOutsideTheirRangeAreRefused) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  const std::string why =
      ": the value must be a whole number from 0 to 31 (0x1f, decimal or 0x hexadecimal): the layers the sprite shots "
      "keep, bits 0 to 3 for BG1 to BG4 and bit 4 for the sprites (0x10, the default, keeps the sprites alone)\n";
  for (const char* v : {"abc", "-1", "+5", "32", "0x20", "", "5x", " 5", "0x", "0x-1", "1f", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("'") + v + "'");
    Result r = box.run("--sprites 601", std::string("TBQ_SHOT_LAYERS='") + v + "'");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("TBQ_SHOT_LAYERS ") + v + why), std::string::npos) << r.out;
    EXPECT_TRUE(box.files("build/shots_obj").empty()) << r.out;
  }
  struct Taken {
    const char* value;
    const char* said;
  };
  for (const Taken& t : {Taken{"0", "0"}, Taken{"31", "0x1f"}, Taken{"0x11", "0x11"}, Taken{"010", "0xa"}}) {
    SCOPED_TRACE(t.value);
    Result r = box.run("--sprites 601", std::string("TBQ_SHOT_LAYERS=") + t.value);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("(TBQ_SHOT_LAYERS ") + t.said + ")"), std::string::npos) << r.out;
  }
}

// The end of a link says its time and its pace from one measure: the
// seconds to a tenth, and the frames a second that those frames in that
// time make.
TEST(HostModes, TheLinksEndSaysItsTimeAndPaceAsOneMeasure) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  std::string out;
  std::string script =
      "timeout -s KILL 300 ./tbq --nettest host 7845 1500 > host.txt 2>&1 &\n"
      "host=$!\n" +
      kUntilHosting +
      "timeout -s KILL 300 ./tbq --nettest join 127.0.0.1:7845 1500 > join.txt 2>&1\n"
      "wait $host\n";
  if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  for (const char* side : {"host.txt", "join.txt"}) {
    SCOPED_TRACE(side);
    std::string said = readText(box / side);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        said, m,
        std::regex("online: the link to player [12] ran ([0-9]+) frames in ([0-9]+\\.[0-9]) s \\(([0-9]+\\.[0-9]) "
                   "frames a second\\)")))
        << said;
    double frames = std::stod(m[1].str()), secs = std::stod(m[2].str()), rate = std::stod(m[3].str());
    EXPECT_EQ(frames, 1500) << said;
    ASSERT_GT(secs, 0) << said;
    // The seconds are rounded to a tenth, the rate to a tenth.
    EXPECT_LE(frames / (secs + 0.05) - 0.05, rate) << said;
    EXPECT_GE(frames / (secs - 0.05 > 0 ? secs - 0.05 : 0.01) + 0.05, rate) << said;
  }
}

// A join whose call cannot leave this PC (no network, or no route to the
// address) says so and what to do; a name that cannot be found says why and
// what to give instead. Each once, in place of a bare "no answer" or
// "cannot find".
TEST(HostModes, AJoinThatCannotStartSaysWhyAndWhatToDo) {
  NEED_TEST_PROGRAM();
  const char* hint =
      "so the call did not leave this PC; check the address, and that this PC is on the host's network (or on the "
      "VPN you both use, such as Radmin VPN)\n";
  struct Case {
    const char* what;
    const char* address;
    const char* said;  // a regular expression
  };
  const Case cases[] = {
      {"no network to the address", "10.1.2.3:7845",
       "online: cannot call 10\\.1\\.2\\.3:7845: this PC has no route to that address \\(Network is unreachable\\), "},
      {"no route to the address", "10.9.1.1:7000",
       "online: cannot call 10\\.9\\.1\\.1:7000: this PC has no route to that address \\(No route to host\\), "},
      {"a name that is not found", "nosuch.invalid",
       "online: cannot find nosuch\\.invalid: (no PC of that name is known here|no name server answered \\(is this "
       "PC on a network\\?\\)); check the name, or give the host's address in digits \\(such as 192\\.168\\.1\\.20\\), "
       "as the host's window shows it \\(\"hosting at \\.\\.\\.\"\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string out;
    // The game plays on offline after the failed join: it is ended once it
    // says so.
    std::string script = std::string(watchdog) + untilSaid +
                         "ip route add unreachable 10.9.0.0/16\n"
                         "./tbq --join " +
                         c.address +
                         " > out.txt 2>&1 &\n"
                         "pid=$!\n"
                         "watch $pid 120\n"
                         "untilSaid $pid out.txt 'online: playing offline' 60\n"
                         "kill -TERM $pid; wait $pid\n"
                         "unwatch\n";
    if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
    std::string said = readText(box / "out.txt");
    std::string want = c.said;
    if (strncmp(c.address, "10.", 3) == 0) want += std::regex_replace(hint, std::regex("[().?]"), "\\$&");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex(want))) << want << "\n" << said;
    EXPECT_EQ(timesSaid(said, m[0].str()), 1) << said;
    EXPECT_EQ(said.find("no answer from"), std::string::npos) << said;
  }
}

// A quit signal that comes while the recording goes to the disk at its end
// stops the run all the same: no recording is put in place, the earlier ones
// stay, exit code 1. (strace holds each write to the disk for a second,
// so that the signal comes inside the first.)
TEST(HostModes, WavStoppedWhileItsFilesAreWrittenKeepsTheOldOnes) {
  NEED_TEST_PROGRAM();
  if (system("strace -o /dev/null -e inject=fsync:delay_enter=1 true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here (./deps.sh --tests installs it)";
  Sandbox box;
  std::string script = std::string(watchdog) +
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "mkdir -p build; for k in old new raw; do echo \"an earlier $k recording\" > "
                       "build/audio_$k.wav; done\n"
                       "strace -f -o trace.txt -e trace=fsync -e inject=fsync:delay_enter=1000000 ./tbq --wav 30 "
                       "> out.txt 2>&1 &\n"
                       "tracer=$!\n"
                       "watch $tracer 120\n"
                       "i=0; until grep -q 'fsync(' trace.txt 2>/dev/null; do i=$((i+1)); [ $i -gt 3000 ] && break; "
                       "sleep 0.02; done\n"
                       "kill -TERM $(grep -m1 'fsync(' trace.txt | cut -d' ' -f1)\n"
                       "wait $tracer; echo $? > rc.txt\n"
                       "unwatch\n";
  runHere(box, script);
  std::string out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "1\n") << out;
  EXPECT_NE(out.find("\n--wav stopped by SIGTERM (the termination signal) after all 30 frames, as the files were "
                     "written: no wav file written (the ones in " +
                     box.dir + "build/ are as they were)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("wrote "), std::string::npos) << out;
  for (const char* k : {"old", "new", "raw"})
    EXPECT_EQ(readText(box / ("build/audio_" + std::string(k) + ".wav")),
              "an earlier " + std::string(k) + " recording\n")
        << out;
  int st = 0;
  EXPECT_EQ(commandOutput("cd '" + box.dir + "' && find . -name '*.tmp'", &st), "") << out;
}
