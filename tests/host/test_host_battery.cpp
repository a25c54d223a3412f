// The battery save end to end: the program built for a small cartridge with
// battery RAM (the build makes it) plays in a temporary folder, and the save
// must survive a killed process, a closed terminal and a quit key, must never
// be written over when it could not be read, and a save that cannot be
// written must be said and fail the run.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "test_host_sandbox.h"

namespace {

const char* batteryProgram = TBQ_BATTERY_PROGRAM;
const char* batteryImage = TBQ_BATTERY_IMAGE;
// The cartridge that adds 1 to every byte of its battery RAM in a pass of
// 64 frames, over and over: 60 frames of rest after each pass while the
// bytes are below $80, none from $80 on.
const char* slowProgram = TBQ_SLOW_BATTERY_PROGRAM;
const char* slowImage = TBQ_SLOW_BATTERY_IMAGE;

// Starts the program in play mode in the background, waits until its game
// loop runs, does `then` (shell), and writes its exit code to rc.txt; the
// output goes to out.txt (both in the folder `where`, the current one by
// default). Every wait is bounded.
std::string playScript(const std::string& then, const std::string& where = "") {
  const std::string out = where + "out.txt";
  return std::string(watchdog) + untilSaid +
         "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
         "unset DISPLAY WAYLAND_DISPLAY\n"
         // $pid is the program itself (not a wrapper), so every signal below
         // reaches it and a killed program is really gone before the next run;
         // the watchdog bounds the run.
         // A background job of a script starts with SIGINT and SIGQUIT
         // ignored (the program keeps an ignored signal ignored, as it keeps
         // SIGHUP under nohup): they are set back to their defaults.
         // The output of an earlier run in this folder is no sign of this
         // one (the shell empties the file only once the job has started).
         "rm -f " +
         out + " " + where +
         "rc.txt\n"
         "env --default-signal ./tbq > " +
         out +
         " 2>&1 &\n"
         "pid=$!\n"
         "watch $pid 120\n"
         "untilSaid $pid " +
         out + " 'game loop running' 20\n" + then +
         "\nwait $pid\n"
         "echo $? > " +
         where +
         "rc.txt\n"
         "unwatch\n";
}

// The battery RAM after one run of the cartridge from an empty save.
std::vector<uint8_t> afterOneRun() {
  std::vector<uint8_t> ram(8192, 0);
  ram[0] = 1;
  ram[1] = 0x5A;
  return ram;
}

// The value all 8 KiB bytes of a save hold, or -1 when they differ (a save
// written in the middle of a pass) or the file is no whole save.
int wholeValue(const std::vector<uint8_t>& save) {
  if (save.size() != 8192) return -1;
  for (uint8_t b : save)
    if (b != save[0]) return -1;
  return save[0];
}

// The frames the play loop ran, from its summary line (-1: not said).
int framesPlayed(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("dropped blocks in ([0-9]+) frames\n"))) return -1;
  return std::stoi(m[1].str());
}

const char* ranOnLine = "battery save: the game was writing its battery RAM as it ended; it ran on ";

}  // namespace

// Closing the window, a terminal that closes, a quit key and the usual
// termination signal all end the game the same way: the save is written.
TEST(BatterySave, IsWrittenWhenTheGameIsEndedBySignal) {
  for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    Sandbox box(true, batteryProgram, batteryImage);
    // "game loop running" comes before the first frame: a moment for the
    // game to change its battery RAM, so the signal has something to save.
    ASSERT_TRUE(runHere(box, playScript(std::string("sleep 1\nkill -") + sig + " $pid")));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
    EXPECT_EQ(readBytes(box / "tbq1.srm"), afterOneRun()) << out;
  }
}

// A process that is killed outright (or a power cut) keeps what the game
// saved before: the battery RAM is written once the game has left it alone
// for a few seconds.
TEST(BatterySave, IsWrittenWhileTheGameRuns) {
  Sandbox box(true, batteryProgram, batteryImage);
  ASSERT_TRUE(
      runHere(box, playScript("j=0\n"
                              "until [ -f tbq1.srm ]; do j=$((j+1)); [ $j -gt 3000 ] && break; sleep 0.01; done\n"
                              "sleep 0.2\n"
                              "kill -KILL $pid")));
  EXPECT_EQ(readBytes(box / "tbq1.srm"), afterOneRun()) << readText(box / "out.txt");
  // The next run goes on from it. The game's change (the count to 2) is
  // waited for, as on a loaded machine the signal may otherwise come before
  // the game's first frame.
  ASSERT_TRUE(runHere(box, playScript("j=0\n"
                                      "until [ \"$(od -An -tu1 -N1 tbq1.srm | tr -d ' ')\" = 2 ]; do j=$((j+1)); "
                                      "[ $j -gt 3000 ] && break; sleep 0.01; done\n"
                                      "kill -TERM $pid")));
  std::vector<uint8_t> second = afterOneRun();
  second[0] = 2;
  EXPECT_EQ(readBytes(box / "tbq1.srm"), second) << readText(box / "out.txt");
}

// While an online caller holds the host's game (its state goes out, the
// caller has not played yet) no frame runs, but a save that falls due is
// written all the same: killed during the hold, the program keeps what the
// game saved before it. The caller greets properly and then reads nothing,
// which holds the game 10 s at the least; it calls once the game has run on
// for a while after its save at the start (2 s), and the save is due 3 s
// after it.
TEST(BatterySave, IsWrittenWhileAnOnlineCallerHoldsTheGame) {
  std::vector<uint8_t> image = readBytes(batteryImage);
  ASSERT_FALSE(image.empty());
  const std::string hello = helloForPrintf(image);
  Sandbox box(true, batteryProgram, batteryImage);
  // $pid is the program itself, which the watchdog bounds, and the caller
  // is its `sleep` (exec): the kills below end them, not a wrapper.
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "./tbq --host 7845 > out.txt 2>&1 &\n"
                       "pid=$!\n"
                       "watch $pid 60\n"
                       "untilSaid $pid out.txt 'game loop running' 20\n"
                       "sleep 2\n"
                       "bash -c 'exec 3<>/dev/tcp/127.0.0.1/7845; printf \"" +
                       hello +
                       "\" >&3; exec sleep 30' &\n"
                       "caller=$!\n"
                       "j=0\n"
                       "until [ -f tbq1.srm ]; do j=$((j+1)); [ $j -gt 800 ] && break; sleep 0.01; done\n"
                       // Still held: the caller has been neither dropped nor taken as the partner.
                       "if ! grep -q 'caller\\|connected' out.txt; then echo held > held.txt; fi\n"
                       "kill -KILL $pid\n"
                       "wait $pid\n"
                       "unwatch\n"
                       "kill $caller 2>/dev/null\n"
                       "wait $caller\n";
  std::string out;
  if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  std::string log = readText(box / "out.txt");
  EXPECT_EQ(readBytes(box / "tbq1.srm"), afterOneRun()) << log << out;
  EXPECT_EQ(readText(box / "held.txt"), "held\n") << log;
}

// A save that is there but cannot be loaded is not written over.
TEST(BatterySave, ASaveThatCannotBeLoadedIsNeverWrittenOver) {
  struct Case {
    const char* what;
    const char* make;
    const char* check;  // shell test that must still hold afterwards
  };
  const Case cases[] = {
      {"wrong size", "head -c 1000 /dev/zero > tbq1.srm", "[ $(wc -c < tbq1.srm) -eq 1000 ]"},
      {"cannot be opened", "ln -s tbq1.srm tbq1.srm", "[ -L tbq1.srm ]"},
      {"a folder", "mkdir tbq1.srm", "[ -d tbq1.srm ]"},
      // Made read-only by the player (the run may play from it).
      {"read-only", "head -c 8192 /dev/zero > tbq1.srm && chmod 444 tbq1.srm",
       "head -c 8192 /dev/zero | cmp -s - tbq1.srm && [ $(stat -c %a tbq1.srm) = 444 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, batteryProgram, batteryImage);
    ASSERT_TRUE(runHere(box, std::string(c.make) + "\n" +
                                 playScript("sleep 4\nkill -TERM $pid") +  // past the moment a change is written
                                 "if " + c.check + "; then echo kept > kept.txt; fi\n"));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "kept.txt"), "kept\n") << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("battery save .*tbq1\\.srm .*: left alone, this run's battery "
                                                  "RAM is not saved\n")))
        << out;
  }
}

// A save that is a link stays one: the file it points to is what the game
// reads and writes, also when it is not there yet.
TEST(BatterySave, ALinkedSaveIsWrittenWhereTheLinkPoints) {
  struct Case {
    const char* what;
    const char* make;
    const char* target;
    std::vector<uint8_t> after;
  };
  std::vector<uint8_t> second = afterOneRun();
  second[0] = 2;
  const Case cases[] = {
      {"to a save from an earlier run",
       "mkdir saves && printf '\\001\\132' > saves/real.srm && "
       "head -c 8190 /dev/zero >> saves/real.srm && ln -s saves/real.srm tbq1.srm",
       "saves/real.srm", second},
      {"through a link in its folder to a save not yet there",
       "mkdir saves && ln -s new.srm saves/tbq1.srm && ln -s saves/tbq1.srm tbq1.srm", "saves/new.srm", afterOneRun()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, batteryProgram, batteryImage);
    ASSERT_TRUE(runHere(box, std::string(c.make) + "\n" + playScript("kill -TERM $pid") +
                                 "if [ -L tbq1.srm ]; then echo link > kept.txt; fi\n"));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
    EXPECT_EQ(readText(box / "kept.txt"), "link\n") << out;
    EXPECT_EQ(readBytes(box / c.target), c.after) << out;
    for (const std::string& f : box.files("saves")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}

// On a full disk the save cannot be written: the run says so plainly and
// ends with exit code 1 instead of losing the session silently.
TEST(BatterySave, AFullDiskIsSaidAndFailsTheRun) {
  std::string out, rc;
  // The output goes outside, where there is room for it.
  // The game ends once the write while it runs has failed (bounded wait).
  const std::string then =
      "untilSaid $pid \"$1\"/out.txt 'battery save: could not write' 30\n"
      "kill -TERM $pid";
  if (!onFullDisk(batteryProgram, batteryImage, playScript(then, "\"$1\"/"), out, rc))
    GTEST_SKIP() << "no private user and mount namespace with a tmpfs on this machine";
  EXPECT_EQ(rc, "1\n") << out;
  EXPECT_NE(out.find("battery save: could not write "), std::string::npos) << out;
  EXPECT_NE(out.find("battery save: COULD NOT WRITE "), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
}

// A quit while the game writes its battery RAM never leaves a save made of
// two writes: the game runs on (offline, unseen and unheard) until it leaves
// the RAM alone, and that is saved. Each of the quit signals at many points
// of the first pass, the rest after it and the next pass; two copies at a
// time, each from an empty folder.
TEST(BatterySave, AQuitWhileTheGameWritesItSavesAWholeWrite) {
  const char* signals[] = {"INT", "TERM", "HUP", "QUIT"};
  const int runs = 12;
  int ranOn = 0;
  for (int k = 0; k < runs; k += 2) {
    std::unique_ptr<Sandbox> box[2];
    std::future<bool> done[2];
    for (int j = 0; j < 2; j++) {
      // 0.2 s to 2.07 s after the first frame: frames 12 to 124 or so (the
      // first pass is frames 0-63, the rest 64-123).
      char then[80];
      snprintf(then, sizeof then, "sleep %.2f\nkill -%s $pid", 0.2 + 0.17 * (k + j), signals[(k + j) % 4]);
      box[j] = std::make_unique<Sandbox>(true, slowProgram, slowImage);
      std::string script = playScript(then);
      const Sandbox* b = box[j].get();
      done[j] = std::async(std::launch::async, [b, script] { return runHere(*b, script); });
    }
    for (int j = 0; j < 2; j++) {
      SCOPED_TRACE(std::string("run ") + std::to_string(k + j) + ", SIG" + signals[(k + j) % 4]);
      ASSERT_TRUE(done[j].get());
      std::string out = readText(*box[j] / "out.txt");
      EXPECT_EQ(readText(*box[j] / "rc.txt"), "0\n") << out;
      // Whole, and never less than the first pass: the quit came after it began.
      EXPECT_GE(wholeValue(readBytes(*box[j] / "tbq1.srm")), 1) << out;
      ranOn += out.find(ranOnLine) != std::string::npos;
    }
  }
  EXPECT_GT(ranOn, 0) << "no quit came in the middle of a pass";
}

// A game that does not leave its battery RAM alone within the moment it is
// given at the end: the save holds what it last left alone (not the save it
// started from), and the log says so. From $7E the cartridge passes to $7F,
// rests, and from $80 on never rests again.
TEST(BatterySave, AGameThatGoesOnWritingKeepsWhatItLastLeftAlone) {
  Sandbox box(true, slowProgram, slowImage);
  writeBytes(box / "tbq1.srm", std::vector<uint8_t>(8192, 0x7E));
  // At 4 s the game is well into its passes without rest (from frame 188).
  ASSERT_TRUE(runHere(box, playScript("sleep 4\nkill -TERM $pid\nstart=$(date +%s%N)") +
                               "echo $(( ($(date +%s%N) - start) / 1000000 )) > ms.txt\n"));
  std::string out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
  EXPECT_EQ(wholeValue(readBytes(box / "tbq1.srm")), 0x7F) << out;
  if (framesPlayed(out) >= 190) {
    EXPECT_TRUE(std::regex_search(out, std::regex("battery save: the game was still writing its battery RAM after "
                                                  "[0-9]+ more frames \\([0-9.]+ s\\); the save holds what it "
                                                  "last left alone\\n")))
        << out;
    EXPECT_EQ(out.find(ranOnLine), std::string::npos) << out;
  } else {
    printf("the machine was too slow for the frames this test needs (%d); the log's line is not checked\n",
           framesPlayed(out));
  }
  // Bounded: the moment the game is given at the end, and the rest of the end.
  EXPECT_LT(atoi(readText(box / "ms.txt").c_str()), 6000) << out;
}

// The end of an online game: the host quits while its game writes, after
// the link is closed its game runs on alone until the write is whole. The
// partner keeps no save of its own. Three quit points, each in a network
// namespace of its own, at once.
TEST(BatterySave, TheEndOfAnOnlineGameSavesAWholeWrite) {
  const int runs = 3;
  std::unique_ptr<Sandbox> box[runs];
  std::future<bool> done[runs];
  std::string outs[runs];
  for (int k = 0; k < runs; k++) {
    box[k] = std::make_unique<Sandbox>(true, slowProgram, slowImage);
    box[k]->mkdirs("guest");
    Sandbox::sh("cp '" + *box[k] / "tbq" + "' '" + *box[k] / "guest/tbq" + "'");
    char when[16];
    snprintf(when, sizeof when, "%.2f", 0.3 + 0.45 * k);
    // $host and $guest are the programs themselves, each bounded by a
    // watchdog of its own.
    std::string script = std::string(watchdog) + untilSaid +
                         "unset DISPLAY WAYLAND_DISPLAY\n"
                         "env --default-signal ./tbq --host 7845 > out.txt 2>&1 &\n"
                         "host=$!\n"
                         "watch $host 60; hostdog=$dog\n"
                         "untilSaid $host out.txt 'waiting for player 2' 20\n"
                         "env --default-signal ./guest/tbq --join 127.0.0.1:7845 > guest/out.txt 2>&1 &\n"
                         "guest=$!\n"
                         "watch $guest 60\n"
                         "untilSaid $host out.txt 'online: connected' 20\n"
                         "sleep " +
                         when +
                         "\n"
                         "kill -TERM $host\n"
                         "wait $host\n"
                         "echo $? > rc.txt\n"
                         "kill -TERM $guest\n"
                         "wait $guest\n"
                         "unwatch; dog=$hostdog; unwatch\n";
    const Sandbox* b = box[k].get();
    done[k] = std::async(std::launch::async, [b, script, &outs, k] { return inNetNamespace(*b, script, outs[k]); });
  }
  for (int k = 0; k < runs; k++) {
    SCOPED_TRACE("run " + std::to_string(k));
    if (!done[k].get()) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
    std::string out = readText(*box[k] / "out.txt");
    ASSERT_NE(out.find("online: connected, playing as player 1"), std::string::npos) << out << outs[k];
    EXPECT_EQ(readText(*box[k] / "rc.txt"), "0\n") << out;
    EXPECT_GE(wholeValue(readBytes(*box[k] / "tbq1.srm")), 1) << out;
    EXPECT_FALSE(exists(*box[k] / "guest/tbq1.srm")) << readText(*box[k] / "guest/out.txt");
  }
}
