// The window titles of a real host and guest (the program built for the
// test ROM, on a virtual X display): the host's follows the link's status as
// it changes (waiting for player 2, then playing with the guest that
// joined, then the partner gone); the guest's carries the note that the
// host's game is not saved, and a passing notice for its few seconds.
//
// The test runs in a private network namespace of its own (it re-runs itself
// under `unshare -rn`), the display and both programs inside it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "test_host_sandbox.h"
#include "test_host_xvfb.h"
#include "test_net_ns.h"

namespace {

bool g_inNetns = false;

// Shell: `untilTitle PID PREFIX TEXT SECONDS` waits until the title of the
// window whose title begins with PREFIX holds TEXT (its last title goes to
// title.txt), the process PID has ended, or SECONDS have passed.
const char* untilTitle =
    "untilTitle() { i=0; until '" TBQ_X_WINDOW_PROGRAM
    "' title \"$2\" > title.txt 2>/dev/null && grep -qF \"$3\" title.txt; do "
    "kill -0 \"$1\" 2>/dev/null || return 0; i=$((i+1)); [ $i -gt $(($4 * 50)) ] && return 0; sleep 0.02; done; }\n";

// The script's start: a host on the test's display waiting for player 2
// (its title then in waiting.txt), and a guest, run as `guest` says, that
// joins it; $host and $guest are theirs, $hostDog and $guestDog their
// watchdogs.
std::string hostAndGuest(const std::string& guest) {
  return std::string(watchdog) + untilSaid + untilTitle + "export DISPLAY=" + testDisplay() +
         " SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=none\n"
         "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
         "host=$!; watch $host 90; hostDog=$dog\n"
         "untilTitle $host Tobrakin 'waiting for player 2' 80; cp title.txt waiting.txt\n" +
         guest +
         " --join 127.0.0.1:7845 > guest.txt 2>&1 &\n"
         "guest=$!; watch $guest 90; guestDog=$dog\n";
}

// The script's end: the guest, then the host ended.
const char* endGuest = "kill -TERM $guest; wait $guest\ndog=$guestDog; unwatch\n";
const char* endHost = "kill -TERM $host; wait $host\ndog=$hostDog; unwatch\n";

// The logs of both programs, for a failure's message.
std::string bothLogs(const Sandbox& box) {
  return "host:\n" + readText(box / "host.txt") + "guest:\n" + readText(box / "guest.txt");
}

}  // namespace

TEST(LinkTitle, TheHostsTitleFollowsTheLinksStatus) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  Sandbox box;
  std::string script = hostAndGuest("SDL_VIDEODRIVER=dummy ./tbq --hidden-test 100000000") +
                       "untilTitle $host Tobrakin 'online host - player 1' 80; cp title.txt playing.txt\n" + endGuest +
                       "untilTitle $host Tobrakin 'partner left' 80; cp title.txt left.txt\n" + endHost;
  ASSERT_TRUE(runHere(box, script));
  std::string logs = bothLogs(box);
  EXPECT_EQ(readText(box / "waiting.txt"), "Tobrakin - native - hosting at 127.0.0.1:7845 - waiting for player 2\n")
      << logs;
  EXPECT_EQ(readText(box / "playing.txt"), "Tobrakin - native - online host - player 1\n") << logs;
  EXPECT_EQ(readText(box / "left.txt"),
            "Tobrakin - native - partner left - hosting at 127.0.0.1:7845 - waiting for player 2\n")
      << logs;
}

// A guest that keeps a battery save (no hidden test) plays the host's game:
// its online title ends with the note that nothing is saved. F1, which
// does nothing online, says so in the title for a few seconds; then the
// title is the status with the note again.
TEST(LinkTitle, TheGuestsTitleHasTheNoteAndAPassingNotice) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  Sandbox box;
  const std::string guestTitle = "'Tobrakin - native - online guest'";
  std::string script = hostAndGuest("env --default-signal ./tbq") + "untilTitle $guest " + guestTitle +
                       " 'NOT SAVED' 80; cp title.txt noted.txt\n"
                       "'" TBQ_X_WINDOW_PROGRAM "' f1 " +
                       guestTitle +
                       "\n"
                       "untilTitle $guest " +
                       guestTitle +
                       " 'F1 (reset)' 20; cp title.txt notice.txt\n"
                       "untilTitle $guest " +
                       guestTitle + " 'player 2 - NOT SAVED' 20; cp title.txt after.txt\n" + endGuest + endHost;
  ASSERT_TRUE(runHere(box, script));
  std::string logs = bothLogs(box);
  const std::string noted = "Tobrakin - native - online guest - player 2 - NOT SAVED: the game is the host's\n";
  EXPECT_EQ(readText(box / "noted.txt"), noted) << logs;
  EXPECT_EQ(readText(box / "notice.txt"),
            "Tobrakin - native - online guest - player 2 - F1 (reset) works offline only: both PCs must run the same "
            "game - NOT SAVED: the game is the host's\n")
      << logs;
  EXPECT_EQ(readText(box / "after.txt"), noted) << logs;
}

int main(int argc, char** argv) {
  g_inNetns = netnsTestStart(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
