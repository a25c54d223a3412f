// The joining player's battery save through every way a join ends offline:
// the real joining program (built for the slow-writing battery test
// cartridge, which adds 1 to every byte of its battery RAM in a pass of 64
// frames, over and over) keeps a save of its own, not a hidden test, and
// joins a real host whose save is another. However the join ends, the
// player's file never holds the host's game: before the game began the
// player plays from their own save again, after it the run keeps no save.
//
// The test runs in a private network namespace of its own (it re-runs itself
// under `unshare -rn`), each case in a fresh one, the go-between on a thread
// of the test, the programs beside it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_host_go_between.h"
#include "test_host_sandbox.h"
#include "test_net_ns.h"

namespace {

bool g_inNetns = false;

// The player's own save and the host's: every byte the same.
constexpr uint8_t kOwn = 0x60, kHosts = 0x10;

// The value all 8 KiB bytes of a save hold, or -1 when they differ or the
// file is no whole save.
int wholeValue(const std::vector<uint8_t>& save) {
  if (save.size() != 8192) return -1;
  for (uint8_t b : save)
    if (b != save[0]) return -1;
  return save[0];
}

struct Case {
  const char* what;
  bool otherRom;  // a host of another game on 7845 (its refusal has no wait)
  int lateWait;  // the go-between on 7900 sends the guest away after the game, with this wait (s); -1: none there
  const char* join;  // where the guest calls
  const char* inPlay;  // done to the host once the guest plays in lockstep (shell), or null
  const char* decided;  // the guest's line that says how the join ended
  bool ownGame;  // the guest plays its own game afresh (else the host's, alone)
  bool noSave = false;  // the player has no save yet: the own game starts from empty battery RAM
  Passing how = SEND_AWAY;  // what the go-between on 7900 does with the game
  const char* said = nullptr;  // a line the guest says why the game did not load, or null
};

// The script of a case: the hosts, the guest, the end of its join, and the
// guest ended once it is decided and has played on: its own game until its
// save holds that game's first pass; the host's game alone until the log's
// line of the sound queue (every 600 frames) comes, in which time the game
// changes its battery RAM and leaves it alone over and over. Every wait is
// bounded.
std::string caseScript(const Case& c) {
  std::string s = std::string(watchdog) + untilSaid +
                  "unset DISPLAY WAYLAND_DISPLAY\n"
                  "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                  "(cd host && exec env --default-signal ./tbq --hidden-test 100000000 --host 7846 > out.txt 2>&1) &\n"
                  "host=$!; watch $host 90; hostDog=$dog\n"
                  "untilSaid $host host/out.txt 'waiting for player 2' 30\n";
  if (c.otherRom)
    s += "(cd other && exec env --default-signal ./tbq --hidden-test 100000000 --host 7845 > out.txt 2>&1) &\n"
         "other=$!; watch $other 90; otherDog=$dog\n"
         "untilSaid $other other/out.txt 'waiting for player 2' 30\n";
  s += std::string("env --default-signal SDL_AUDIODRIVER=dummy ./tbq --join ") + c.join +
       " > out.txt 2>&1 &\n"
       "guest=$!; watch $guest 90; guestDog=$dog\n";
  if (c.inPlay)
    s += std::string("untilSaid $guest out.txt 'online: connected, playing as player 2' 30\n") + c.inPlay + "\n";
  s += std::string("untilSaid $guest out.txt '") + c.decided + "' 30\n";
  if (c.ownGame)
    s += "value() { od -An -tu1 -N1 tbq1.srm 2>/dev/null | tr -d ' '; }\n"
         "j=0; until [ \"$(value)\" -gt " +
         std::to_string(c.noSave ? 0 : kOwn) +
         " ] 2>/dev/null; do j=$((j+1)); [ $j -gt 1500 ] && break; sleep 0.02; done\n";
  else
    s += std::string("alone() { awk 'index($0, \"") + c.decided +
         "\") { d = 1 } d && /^audio queue/ { a = 1 } END { exit !a }' out.txt; }\n"
         "j=0; until alone; do j=$((j+1)); [ $j -gt 1500 ] && break; sleep 0.02; done\n";
  s += "kill -TERM $guest; wait $guest; echo $? > rc.txt\n"
       "dog=$guestDog; unwatch\n"
       "kill -CONT $host; kill -TERM $host; wait $host\n"
       "dog=$hostDog; unwatch\n";
  if (c.otherRom) s += "kill -TERM $other; wait $other\ndog=$otherDog; unwatch\n";
  return s;
}

}  // namespace

// Each way a join ends offline, and what the player's save file holds
// afterwards, byte for byte: where the join ended before its game began
// (refused at once; sent away after the game came, told to wait and then
// refused; sent away without a wait), a whole save of the player's own game
// played on from their save, and so where the game came but did not load (a
// state that is refused, or cut halfway); where it ended after (the link lost in play:
// the host's PC stops answering; the host left the game), the player's file
// as it was. The host's game, which keeps writing, never reaches it.
TEST(BatterySaveOnline, AJoinThatEndsOfflineNeverSavesTheHostsGame) {
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  const char* playOffline = "online: playing offline";
  const char* alone = "continuing single-player";
  const Case cases[] = {
      {"refused before the game", true, -1, "127.0.0.1:7845", nullptr, playOffline, true},
      {"sent away after the game came, then refused", true, 2, "127.0.0.1:7900", nullptr, playOffline, true},
      {"sent away after the game came, without a wait", false, 0, "127.0.0.1:7900", nullptr, playOffline, true},
      {"the link lost in play", false, -1, "127.0.0.1:7846", "kill -STOP $host", alone, false},
      {"the host left the game", false, -1, "127.0.0.1:7846", "kill -TERM $host", alone, false},
      {"sent away after the game came, with no save yet", false, 0, "127.0.0.1:7900", nullptr, playOffline, true, true},
      // A game that came but does not load leaves the player's machine as
      // it was: nothing of the host's is in it.
      {"the game's input delay out of range", false, 0, "127.0.0.1:7900", nullptr, playOffline, true, false, BAD_DELAY,
       "online: the host asked for an input delay of 252 frames (1 to 30 allowed)"},
      {"the game's state with a wrong header", false, 0, "127.0.0.1:7900", nullptr, playOffline, true, false,
       BAD_HEADER, "could not load the host's game state"},
      // Called again, the host of another game refuses at once.
      {"the game cut halfway", true, 0, "127.0.0.1:7900", nullptr, playOffline, true, false, CUT,
       "online: the host stopped sending the game after "},
  };
  const std::vector<uint8_t> own(8192, kOwn), hosts(8192, kHosts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(netnsFresh());
    LateRefusal go;
    if (c.lateWait >= 0) {
      go.waitS = c.lateWait;
      go.how = c.how;
      ASSERT_TRUE(go.start(7900));
    }
    Sandbox box(true, TBQ_SLOW_BATTERY_PROGRAM, TBQ_SLOW_BATTERY_IMAGE);
    box.mkdirs("host");
    box.mkdirs("other");
    Sandbox::sh("cp '" + box / "tbq" + "' '" + box / "Tobrakin (USA).sfc" + "' '" + box / "host/" + "'");
    Sandbox::sh("cp '" TBQ_BATTERY_PROGRAM "' '" + box / "other/tbq" + "'");
    Sandbox::sh("cp '" TBQ_BATTERY_IMAGE "' '" + box / "other/Tobrakin (USA).sfc" + "'");
    if (!c.noSave) writeBytes(box / "tbq1.srm", own);
    writeBytes(box / "host/tbq1.srm", hosts);
    ASSERT_TRUE(runHere(box, caseScript(c)));
    std::string out = readText(box / "out.txt"), host = readText(box / "host/out.txt");
    EXPECT_NE(out.find(c.decided), std::string::npos) << out << "host:\n" << host;
    std::vector<uint8_t> save = readBytes(box / "tbq1.srm");
    if (c.ownGame) {
      // Each byte the same, past the player's (or the empty RAM's) and below
      // where the game stops resting, or below the host's when the player's
      // game started from nothing (the host's is far below the player's).
      int v = wholeValue(save);
      EXPECT_GT(v, c.noSave ? 0 : kOwn) << out << "host:\n" << host;
      EXPECT_LT(v, c.noSave ? kHosts : 0x80) << out << "host:\n" << host;
    } else {
      EXPECT_NE(out.find("audio queue", out.find(c.decided)), std::string::npos) << out;
      EXPECT_EQ(save, own) << out << "host:\n" << host;
    }
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
    // The host's game came, and the guest played it or was sent away.
    if (!c.ownGame) {
      EXPECT_NE(out.find("online: connected, playing as player 2"), std::string::npos) << out;
    }
    if (c.said) {
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
    if (c.lateWait >= 0 && c.how == SEND_AWAY) {
      EXPECT_NE(out.find("online: the host stopped before the game started"), std::string::npos) << out;
      const char* from = c.noSave ? "with no battery save (this PC has none yet)" : "from this PC's own battery save";
      EXPECT_NE(out.find(std::string("online: playing offline ") + from + ": the game starts afresh"),
                std::string::npos)
          << out;
    }
    if (!c.ownGame) {
      EXPECT_TRUE(out.find("tbq1.srm stays as it was: this run played the host's game") != std::string::npos) << out;
    }
  }
}

int main(int argc, char** argv) {
  g_inNetns = netnsTestStart(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
