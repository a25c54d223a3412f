// The game and its display: without one it does not play unseen, and on X
// the errors about windows other than its own pass over. The program built
// for the test ROM runs in a temporary folder.
#include <gtest/gtest.h>

#include "test_host_sandbox.h"

namespace {

bool haveXvfb() { return system("command -v Xvfb > /dev/null 2>&1") == 0; }

}  // namespace

// With no display to show its window on (none set, as over SSH, or one that
// no X server answers) the game does not run unseen on SDL's off-screen
// driver: it says so and why, and ends with exit code 1 before it plays.
// A hidden test asks for no window, and plays.
TEST(GameDisplay, WithoutADisplayTheGameSaysSoAndEnds) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    const char* env;  // run by the sandbox's env, before the program (a game that plays is ended in 30 s)
    const char* args;
    int code;
    const char* said;
  };
  const char* ends =
      ", and the game window would not be seen (SDL's \"offscreen\" driver shows nothing). Start the game on the "
      "desktop, or where a display is reachable (ssh -X, or DISPLAY=:0 for the desktop of this PC); the game ends "
      "here.\n";
  const Case cases[] = {
      {"no display set", "timeout -s TERM 30 env -u SDL_VIDEODRIVER", "", 1,
       "there is no display: DISPLAY is not set (as over SSH without -X)"},
      {"a display no X server answers", "timeout -s TERM 30 env -u SDL_VIDEODRIVER DISPLAY=:65431", "", 1,
       "there is no display: DISPLAY=:65431 names no X server that answers"},
      {"a hidden test", "timeout -s TERM 30 env -u SDL_VIDEODRIVER", "--hidden-test 5", 0, "game loop running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    Result r = box.run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << r.out;
    std::string said = c.code ? std::string(c.said) + ends : c.said;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    if (c.code) {
      EXPECT_EQ(r.out.find("game loop running"), std::string::npos) << r.out;
      EXPECT_FALSE(exists(box / "tbq1.srm")) << r.out;
    }
  }
}

// An X error about a window that is not the game's (here a drag over the
// game window from a window of the test's own, destroyed before the drag's
// messages arrive: the game's reply goes to a window that is gone) is said
// and passed over; the game plays on, and ends well when it is closed.
TEST(GameDisplay, XErrorsAboutOtherWindowsPassOver) {
  NEED_TEST_PROGRAM();
  if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  Sandbox box;
  std::string script = std::string(watchdog) + untilSaid +
                       "Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 & "
                       "xvfb=$!\n"
                       "for i in $(seq 200); do [ -s display.txt ] && break; sleep 0.05; done\n"
                       "[ -s display.txt ] || { kill $xvfb; wait $xvfb; exit 3; }\n"
                       "export DISPLAY=:$(cat display.txt) SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy\n"
                       "env --default-signal ./tbq > out.txt 2>&1 &\n"
                       "pid=$!\n"
                       "watch $pid 120\n"
                       "untilSaid $pid out.txt 'game loop running' 20\n"
                       "'" TBQ_X_WINDOW_PROGRAM
                       "' drag-gone Tobrakin > drag.txt; echo $? >> drag.txt\n"
                       "untilSaid $pid out.txt 'passed over' 20\n"
                       "kill -0 $pid && echo alive > alive.txt\n"
                       "'" TBQ_X_WINDOW_PROGRAM
                       "' close Tobrakin\n"
                       "wait $pid\n"
                       "echo $? > rc.txt\n"
                       "unwatch\n"
                       "kill $xvfb; wait $xvfb; exit 0\n";
  ASSERT_TRUE(runHere(box, script)) << readText(box / "xvfb.log");
  std::string out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "drag.txt"), "0\n") << "the game window was found";
  // BadWindow (3) of the reply (SendEvent, request 25).
  EXPECT_NE(out.find("X error 3 (request 25.0) passed over\n"), std::string::npos) << out;
  EXPECT_EQ(readText(box / "alive.txt"), "alive\n") << out;
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
  EXPECT_EQ(out.find("destroyed from outside"), std::string::npos) << out;
}
