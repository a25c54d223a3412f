// The window title of a real host (the program built for the test ROM, on a
// virtual X display) follows the link's status as it changes: waiting for
// player 2, then playing with the guest that joined, then the partner gone.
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

// Shell: `untilTitle PID TEXT SECONDS` waits until the game window's title
// holds TEXT (its last title goes to title.txt), the process PID has
// ended, or SECONDS have passed.
const char* untilTitle =
    "untilTitle() { i=0; until '" TBQ_X_WINDOW_PROGRAM
    "' title Tobrakin > title.txt 2>/dev/null && grep -qF \"$2\" title.txt; do "
    "kill -0 \"$1\" 2>/dev/null || return 0; i=$((i+1)); [ $i -gt $(($3 * 50)) ] && return 0; sleep 0.02; done; }\n";

}  // namespace

TEST(LinkTitle, TheHostsTitleFollowsTheLinksStatus) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  Sandbox box;
  std::string script = std::string(watchdog) + untilSaid + untilTitle + "export DISPLAY=" + testDisplay() +
                       " SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=none\n"
                       "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
                       "host=$!; watch $host 90; hostDog=$dog\n"
                       "untilTitle $host 'waiting for player 2' 80; cp title.txt waiting.txt\n"
                       "SDL_VIDEODRIVER=dummy ./tbq --hidden-test 100000000 --join 127.0.0.1:7845 > guest.txt 2>&1 &\n"
                       "guest=$!; watch $guest 90; guestDog=$dog\n"
                       "untilTitle $host 'online host - player 1' 80; cp title.txt playing.txt\n"
                       "kill -TERM $guest; wait $guest\n"
                       "dog=$guestDog; unwatch\n"
                       "untilTitle $host 'partner left' 80; cp title.txt left.txt\n"
                       "kill -TERM $host; wait $host\n"
                       "dog=$hostDog; unwatch\n";
  ASSERT_TRUE(runHere(box, script));
  std::string logs = "host:\n" + readText(box / "host.txt") + "guest:\n" + readText(box / "guest.txt");
  EXPECT_EQ(readText(box / "waiting.txt"), "Tobrakin - native - hosting at 127.0.0.1:7845 - waiting for player 2\n")
      << logs;
  EXPECT_EQ(readText(box / "playing.txt"), "Tobrakin - native - online host - player 1\n") << logs;
  EXPECT_EQ(readText(box / "left.txt"),
            "Tobrakin - native - partner left - hosting at 127.0.0.1:7845 - waiting for player 2\n")
      << logs;
}

int main(int argc, char** argv) {
  g_inNetns = netnsTestStart(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
