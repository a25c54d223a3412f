// The battery save end to end: the program built for a small cartridge with
// battery RAM (the build makes it) plays in a temporary folder, and the save
// must survive a killed process, a closed terminal and a quit key, must never
// be written over when it could not be read, and a save that cannot be
// written must be said and fail the run.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "test_host_sandbox.h"
#include "test_host_zenity.h"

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

const char* ranOnLine = "battery save: the game had changed its battery RAM ";

// The slow-writing cartridge's schedule: its pass v (the bytes going to v)
// writes in its frames 60 (v - 1) + 64 (v - 1) + 1 to ... + 64, and the rest
// of 60 frames follows.
int slowPassEnd(int v) { return 64 * v + 60 * (v - 1); }

// From the ran-on line: the frames since the game's last change when it
// ended, and the frames it ran on (both -1: no such line).
void ranOn(const std::string& out, int* since, int* ran) {
  std::smatch m;
  *since = *ran = -1;
  if (!std::regex_search(out, m,
                         std::regex("changed its battery RAM ([0-9]+) frames? before it ended; it ran on "
                                    "([0-9]+) frames")))
    return;
  *since = std::stoi(m[1].str());
  *ran = std::stoi(m[2].str());
}

}  // namespace

// Closing the window, a terminal that closes, a quit key and the usual
// termination signal all end the game the same way: the game quits at the
// signal, with exit code 0, and the save holds the run's progress.
TEST(BatterySave, IsWrittenWhenTheGameIsEndedBySignal) {
  for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    Sandbox box(true, batteryProgram, batteryImage);
    // "game loop running" comes before the first frame. The signal comes
    // once the game has changed its battery RAM, and left it alone for the
    // quiet frames after which the save is written while it runs: the save
    // is there, and the end must keep it whole.
    ASSERT_TRUE(runHere(box, playScript(std::string("j=0\n"
                                                    "until [ \"$(od -An -tu1 -N2 tbq1.srm 2>/dev/null | tr -s ' ')\" "
                                                    "= ' 1 90' ]; do j=$((j+1)); [ $j -gt 3000 ] && break; "
                                                    "sleep 0.01; done\n"
                                                    "kill -") +
                                        sig + " $pid")));
    std::string out = readText(box / "out.txt");
    EXPECT_NE(out.find(std::string("quitting on SIG") + sig), std::string::npos) << out;
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
    EXPECT_EQ(readBytes(box / "tbq1.srm"), afterOneRun()) << out;
  }
}

// A process that is killed outright (or a power cut) keeps what the game
// saved before: the battery RAM is written once the game has left it alone
// for a few seconds.
TEST(BatterySave, IsWrittenWhileTheGameRuns) {
  Sandbox box(true, batteryProgram, batteryImage);
  // The kill comes once the save holds the run's progress.
  writeBytes(box / "want.srm", afterOneRun());
  ASSERT_TRUE(runHere(
      box, playScript("j=0\n"
                      "until cmp -s tbq1.srm want.srm; do j=$((j+1)); [ $j -gt 3000 ] && break; sleep 0.01; done\n"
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
                       // The hold has begun once the game is on its way: bytes of
                       // it wait unread at the caller's end of the connection.
                       "sent() { awk '$3 ~ /:1EA5$/ && $4 == \"01\" { split($5, q, \":\"); "
                       "if (q[2] != \"00000000\") f = 1 } END { exit !f }' /proc/net/tcp; }\n"
                       "j=0; until sent; do j=$((j+1)); [ $j -gt 500 ] && break; sleep 0.01; done\n"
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
  int ranOns = 0;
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
      int v = wholeValue(readBytes(*box[j] / "tbq1.srm"));
      EXPECT_GE(v, 1) << out;
      // Run on, the game ends half a second (30 frames) after the last
      // frame of the pass it was in, or that it had ended.
      int since = 0, ran = 0;
      ranOn(out, &since, &ran);
      if (ran >= 0) {
        ranOns++;
        EXPECT_EQ(framesPlayed(out) + ran, slowPassEnd(v) + 30) << out;
        if (since > 0) {
          EXPECT_EQ(since + ran, 30) << out;
        }
        // What was kept is said after the write.
        EXPECT_LT(out.find(ranOnLine), out.find("battery save: " + *box[j] / "tbq1.srm written\n")) << out;
      }
    }
  }
  EXPECT_GT(ranOns, 0) << "no quit came in the middle of a pass";
}

// A game that does not leave its battery RAM alone within the moment it is
// given at the end: the save holds what it last left alone (not the save it
// started from), and the log says so. From $7E the cartridge passes to $7F,
// rests, and from $80 on never rests again.
TEST(BatterySave, AGameThatGoesOnWritingKeepsWhatItLastLeftAlone) {
  Sandbox box(true, slowProgram, slowImage);
  writeBytes(box / "tbq1.srm", std::vector<uint8_t>(8192, 0x7E));
  // The quit comes once the game is well into its passes without rest (from
  // frame 188): at frame 600, where the sound's statistics line is said.
  ASSERT_TRUE(runHere(box, playScript("untilSaid $pid out.txt '^audio queue: ' 60\n"
                                      "kill -TERM $pid\nstart=$(date +%s%N)") +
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
    // At most 240 frames or 3 seconds, whichever comes first.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("after ([0-9]+) more frames \\(([0-9.]+) s\\)"))) << out;
    int frames = std::stoi(m[1].str());
    double secs = std::stod(m[2].str());
    EXPECT_TRUE(frames == 240 ? secs < 3.0 : frames < 240 && secs >= 3.0) << out;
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
                         // Its game's first frame has run, alone or with the
                         // partner: the first pass has begun.
                         "untilSaid $host out.txt 'game loop running' 20\n"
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

namespace {

// The desktop's dialog program on the PATH in its stead: call N keeps its
// words in calls/N (each ended by a NUL) and does line N of `answers`, a
// shell command (its exit code is the answer: 0 OK or Retry, 1 Cancel or
// Quit); no line answers 0.
const char* const kAnsweringZenity =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "d=$(dirname \"$0\")/..\n"
    "n=$(($(ls \"$d/calls\" | wc -l) + 1))\n"
    "printf '%s\\0' \"$@\" > \"$d/calls/$n.tmp\" && mv \"$d/calls/$n.tmp\" \"$d/calls/$n\"\n"
    "a=$(sed -n \"${n}p\" \"$d/answers\" 2>/dev/null)\n"
    "cd \"$d\" && eval \"${a:-exit 0}\"\n";

void useAnsweringZenity(Sandbox& box, const std::string& answers) {
  putZenity(box, kAnsweringZenity, answers);
}

// Shell: `untilFile PID FILE SECONDS` waits until FILE exists, the process
// PID has ended, or SECONDS have passed.
const char* untilFile =
    "untilFile() { i=0; until [ -e \"$2\" ]; do kill -0 \"$1\" 2>/dev/null || return 0; i=$((i+1)); "
    "[ $i -gt $(($3 * 50)) ] && return 0; sleep 0.02; done; }\n";

// Shell: starts a virtual X display of the script's own (Xvfb) as $xvfb,
// with DISPLAY set; exits the script with 3 when it does not start.
const char* startXvfb =
    "Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 & xvfb=$!\n"
    "for i in $(seq 200); do [ -s display.txt ] && break; sleep 0.05; done\n"
    "[ -s display.txt ] || { kill $xvfb; wait $xvfb; exit 3; }\n"
    "export DISPLAY=:$(cat display.txt) SDL_VIDEODRIVER=x11\n";

bool haveXvfb() { return system("command -v Xvfb > /dev/null 2>&1") == 0; }

}  // namespace

// A game that keeps writing its battery RAM (the slow cartridge: a pass of
// 64 frames, then a rest of 60) has each pass on the disk while it runs: a
// program killed outright after several passes leaves a whole save of the
// last pass it finished.
TEST(BatterySave, AGameThatKeepsWritingIsSavedAfterEachPass) {
  Sandbox box(true, slowProgram, slowImage);
  // The save of the third pass, then the next one: the kill comes at once.
  const std::string then =
      "value() { od -An -tu1 -N1 tbq1.srm 2>/dev/null | tr -d ' '; }\n"
      "j=0; until [ \"$(value)\" -ge 3 ] 2>/dev/null; do j=$((j+1)); [ $j -gt 3000 ] && break; sleep 0.01; done\n"
      "v=$(value); echo $v > seen.txt\n"
      "j=0; until [ \"$(value)\" -gt \"$v\" ] 2>/dev/null; do j=$((j+1)); [ $j -gt 1000 ] && break; sleep 0.01; "
      "done\n"
      "kill -KILL $pid";
  ASSERT_TRUE(runHere(box, playScript(then)));
  std::string out = readText(box / "out.txt");
  int seen = atoi(readText(box / "seen.txt").c_str());
  ASSERT_GE(seen, 3) << "no save of the third pass while the game ran: " << out;
  int v = wholeValue(readBytes(box / "tbq1.srm"));
  EXPECT_GE(v, seen + 1) << out;
  // The kill came within a pass (2 s) of that save.
  EXPECT_LE(v, seen + 2) << out;
  EXPECT_EQ(readText(box / "rc.txt"), "137\n") << out;
}

// A save that cannot be read or written, or is left alone, is said at once
// in a box (while the game goes on) with the reason and what to do: the
// file, its size and the size expected; the folder the save goes in. One box
// a cause a session: the game's saves that fail after it bring no other,
// and after a quit signal no box waits.
TEST(BatterySave, ASaveThatCannotBeKeptIsToldAtOnce) {
  struct Case {
    const char* what;
    const char* make;
    std::vector<std::string> said;  // in the box's text
    const char* rc;
    const char* check;  // shell test that must still hold afterwards
  };
  const Case cases[] = {
      {"a save of the wrong size",
       "head -c 32768 /dev/zero > tbq1.srm",
       {"tbq1.srm\n", "32768 bytes, where this game's battery RAM is 8192 bytes", "NOT SAVED", "move the file away"},
       "0\n",
       "[ $(wc -c < tbq1.srm) -eq 32768 ]"},
      {"a folder of that name",
       "mkdir tbq1.srm",
       {"tbq1.srm\n", "is a folder", "NOT SAVED", "move it away"},
       "0\n",
       "[ -d tbq1.srm ]"},
      {"a link into a folder that is not there",
       "ln -s gone/tbq1.srm tbq1.srm",
       {"cannot be written", "tbq1.srm\n", "No such file or directory", "make that folder", "NOT BEING SAVED"},
       "1\n",
       "[ -L tbq1.srm ] && [ ! -e gone ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, batteryProgram, batteryImage);
    useAnsweringZenity(box, "");
    // A display for the boxes (the stand-in shows them); the game itself on
    // SDL's dummy driver. The box comes while the game runs; the quit comes
    // once the game has run on after it, past its next save (the cartridge
    // changes its battery RAM at the start: its save falls due half a second
    // on): the sound's statistics line says so, counting the frames.
    std::string then = std::string(untilFile) +
                       "untilFile $pid calls/1 20\n"
                       "kill -0 $pid && echo alive > alive.txt\n"
                       "untilSaid $pid out.txt '^audio queue: .* [1-9][0-9]*\\.[0-9]* video fps' 60\n"
                       "kill -TERM $pid";
    std::string script = std::string(c.make) + "\nexport DISPLAY=:65431 PATH=\"" + box.dir + "bin:$PATH\"\n" +
                         playScript(then) + "if " + c.check + "; then echo kept > kept.txt; fi\n";
    // playScript unsets DISPLAY: set it again for the program.
    for (size_t at; (at = script.find("unset DISPLAY WAYLAND_DISPLAY\n")) != std::string::npos;)
      script.replace(at, 30, "unset WAYLAND_DISPLAY\n");
    ASSERT_TRUE(runHere(box, script));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), c.rc) << out;
    EXPECT_EQ(readText(box / "alive.txt"), "alive\n") << "the box came at once, the game going on: " << out;
    EXPECT_EQ(readText(box / "kept.txt"), "kept\n") << out;
    std::vector<std::vector<std::string>> calls = zenityCalls(box);
    ASSERT_EQ(calls.size(), 1u) << out;
    EXPECT_EQ(calls[0][0], "--warning");
    std::string text = wordAfter(calls[0], "--text");
    for (const std::string& w : c.said) EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
    // The log says the same.
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_GE(framesPlayed(out), 60) << "the game ran on past its next save after the box: " << out;
  }
}

// A write that fails while the game runs (the folder the save goes in moved
// away after the first pass was saved) is told in a box, which holds the
// game; the player puts the folder back and leaves the box open: the write
// is tried again at its time (30 s on) while the box is still up, and the
// save reaches the file then, not only once the box is closed.
TEST(BatterySave, AWriteTriedAgainWhileABoxIsUpReachesTheFile) {
  Sandbox box(true, slowProgram, slowImage);
  // The box's answer: the folder back, then the box stays up until the save
  // on the disk is newer than the one the failed write left (60 s at most).
  const std::string value = "$(od -An -tu1 -N1 gone/tbq1.srm 2>/dev/null | tr -d ' ')";
  useAnsweringZenity(box, "v=$(od -An -tu1 -N1 away/tbq1.srm | tr -d ' '); mv away gone; j=0; until [ \"" + value +
                              "\" -gt \"$v\" ] 2>/dev/null; do j=$((j+1)); [ $j -gt 3000 ] && break; sleep 0.02; "
                              "done; [ $j -gt 3000 ] && echo late > seen.txt || echo up > seen.txt; exit 0\n");
  const std::string then = std::string(untilFile) + "j=0; until [ \"" + value +
                           "\" -ge 1 ] 2>/dev/null; do j=$((j+1)); [ $j -gt 3000 ] && break; sleep 0.01; done\n"
                           "mv gone away\n"
                           "untilFile $pid seen.txt 100\n"
                           "kill -TERM $pid";
  std::string script = "mkdir gone; ln -s gone/tbq1.srm tbq1.srm\nexport DISPLAY=:65431 PATH=\"" + box.dir +
                       "bin:$PATH\"\n" + playScript(then);
  // playScript unsets DISPLAY: set it again for the boxes (the stand-in
  // shows them; the game plays on SDL's dummy driver).
  for (size_t at; (at = script.find("unset DISPLAY WAYLAND_DISPLAY\n")) != std::string::npos;)
    script.replace(at, 30, "unset WAYLAND_DISPLAY\n");
  ASSERT_TRUE(runHere(box, script));
  std::string out = readText(box / "out.txt");
  std::vector<std::vector<std::string>> calls = zenityCalls(box);
  ASSERT_EQ(calls.size(), 1u) << out;
  EXPECT_NE(wordAfter(calls[0], "--text").find("No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(readText(box / "seen.txt"), "up\n") << "the save reached the file while the box was up: " << out;
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
  EXPECT_GE(wholeValue(readBytes(box / "gone/tbq1.srm")), 2) << out;
}

// The game window on a display (Xvfb) while the save cannot be written: the
// title says the game is not being saved; closed, the write at the end
// fails again, and the box names the file and the reason and asks whether
// to try again: Quit ends the program with exit code 1; Retry, once the
// player has made the folder, writes the save and the program ends well.
TEST(BatterySave, TheEndOffersToWriteTheSaveAgain) {
  if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  struct Case {
    const char* what;
    const char* endAnswer;  // what the player does at the box at the end
    const char* rc;
    bool saved;
  };
  const Case cases[] = {
      {"Quit", "exit 1", "1\n", false},
      {"the folder made, then Retry", "mkdir gone; exit 0", "0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, batteryProgram, batteryImage);
    useAnsweringZenity(box, std::string("exit 0\n") + c.endAnswer + "\n");
    std::string script = std::string(watchdog) + untilSaid + startXvfb +
                         "ln -s gone/tbq1.srm tbq1.srm\n"
                         "export SDL_AUDIODRIVER=dummy PATH=\"" +
                         box.dir +
                         "bin:$PATH\"\n"
                         "env --default-signal ./tbq > out.txt 2>&1 &\n"
                         "pid=$!\n"
                         "watch $pid 120\n"
                         "untilSaid $pid out.txt 'game loop running' 20\n"
                         "j=0; until '" TBQ_X_WINDOW_PROGRAM
                         "' title Tobrakin | grep -q 'NOT SAVED'; do "
                         "j=$((j+1)); [ $j -gt 1000 ] && break; sleep 0.02; done\n"
                         "'" TBQ_X_WINDOW_PROGRAM
                         "' title Tobrakin > title.txt\n"
                         "'" TBQ_X_WINDOW_PROGRAM
                         "' close Tobrakin\n"
                         "wait $pid\n"
                         "echo $? > rc.txt\n"
                         "unwatch\n"
                         "kill $xvfb; wait $xvfb\n";
    ASSERT_TRUE(runHere(box, script));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), c.rc) << out;
    EXPECT_NE(readText(box / "title.txt").find("NOT SAVED"), std::string::npos) << readText(box / "title.txt");
    std::vector<std::vector<std::string>> calls = zenityCalls(box);
    ASSERT_EQ(calls.size(), 2u) << out;
    const std::vector<std::string>& end = calls[1];
    EXPECT_EQ(end[0], "--question");
    EXPECT_EQ(wordAfter(end, "--ok-label"), "Retry");
    EXPECT_EQ(wordAfter(end, "--cancel-label"), "Quit");
    std::string text = wordAfter(end, "--text");
    EXPECT_NE(text.find("tbq1.srm\n"), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    if (c.saved) {
      std::vector<uint8_t> ram = afterOneRun();
      EXPECT_EQ(readBytes(box / "gone/tbq1.srm"), ram) << out;
    } else {
      EXPECT_FALSE(exists(box / "gone")) << out;
    }
  }
}

// The display lost while the game writes its battery RAM (the slow
// cartridge in its first pass): the game ends as at a quit signal, its save
// whole, with a line that says why and exit code 1; whether the X server
// ends, or the window is destroyed from outside (drawn by SDL's software
// renderer: the system's OpenGL may fail in its own way then).
TEST(BatterySave, ALostDisplayEndsTheGameAsAQuitDoes) {
  if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  struct Case {
    const char* what;
    const char* lose;
    const char* renderer;
    const char* said;
  };
  const Case cases[] = {
      {"the X server ends", "kill $xvfb; wait $xvfb", "", "quitting: the connection to the X display :"},
      {"the window destroyed",
       "j=0; until '" TBQ_X_WINDOW_PROGRAM
       "' destroy Tobrakin; do j=$((j+1)); [ $j -gt 500 ] && break; sleep 0.02; done",
       "software", "quitting: the game window was destroyed from outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, slowProgram, slowImage);
    std::string script = std::string(watchdog) + untilSaid + startXvfb +
                         "export SDL_AUDIODRIVER=dummy SDL_RENDER_DRIVER=" + c.renderer +
                         "\n"
                         "env --default-signal ./tbq > out.txt 2>&1 &\n"
                         "pid=$!\n"
                         "watch $pid 120\n"
                         // The game's first frame has run: its first pass has begun.
                         "untilSaid $pid out.txt 'game loop running' 20\n" +
                         c.lose +
                         "\n"
                         "wait $pid\n"
                         "echo $? > rc.txt\n"
                         "unwatch\n"
                         "kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; exit 0\n";
    ASSERT_TRUE(runHere(box, script));
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), "1\n") << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_GE(wholeValue(readBytes(box / "tbq1.srm")), 1) << out;
    EXPECT_NE(out.find("audio (new): "), std::string::npos) << "the end's summary: " << out;
  }
}
