// The battery save end to end: the program built for a small cartridge with
// battery RAM (the build makes it) plays in a temporary folder, and the save
// must survive a killed process, a closed terminal and a quit key, must never
// be written over when it could not be read, and a save that cannot be
// written must be said and fail the run.
#include <gtest/gtest.h>

#include <regex>

#include "test_host_sandbox.h"

namespace {

const char* batteryProgram = TBQ_BATTERY_PROGRAM;
const char* batteryImage = TBQ_BATTERY_IMAGE;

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
