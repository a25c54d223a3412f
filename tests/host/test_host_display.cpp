// The game and its display: without one it does not play unseen, and on X
// the errors about windows other than its own pass over. The program built
// for the test ROM runs in a temporary folder.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "shell.h"
#include "test_host_sandbox.h"
#include "test_host_xvfb.h"

namespace {

bool haveXvfb() { return system("command -v Xvfb > /dev/null 2>&1") == 0; }

// A request of the game's own X connection that fails about a window gone
// from the display: which window, and which request.
struct GoneRequest {
  const char* what;
  bool gameWindow;  // the game window destroyed from outside, else a window of another client's
  bool geometry;  // GetGeometry (request 14: BadDrawable), else GetWindowAttributes (3: BadWindow)
  const char* said;  // shellDisplayGone's text, or the line said when passed over
};

// The X library's calls the cases make, from the copy SDL has loaded.
struct Xlib {
  void* (*open)(const char*);
  unsigned long (*make)(void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  unsigned long (*root)(void*);
  int (*destroy)(void*, unsigned long);
  int (*sync)(void*, int);
  int (*geometry)(void*, unsigned long, unsigned long*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);
  int (*attributes)(void*, unsigned long, void*);
};

bool loadXlib(Xlib* x) {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  x->open = (decltype(x->open))dlsym(lib, "XOpenDisplay");
  x->make = (decltype(x->make))dlsym(lib, "XCreateSimpleWindow");
  x->root = (decltype(x->root))dlsym(lib, "XDefaultRootWindow");
  x->destroy = (decltype(x->destroy))dlsym(lib, "XDestroyWindow");
  x->sync = (decltype(x->sync))dlsym(lib, "XSync");
  x->geometry = (decltype(x->geometry))dlsym(lib, "XGetGeometry");
  x->attributes = (decltype(x->attributes))dlsym(lib, "XGetWindowAttributes");
  return x->open && x->make && x->root && x->destroy && x->sync && x->geometry && x->attributes;
}

// In a child of the test program (the handler's record lasts the process): a
// game window on `display`, the program's X error handlers, then the
// request about a window destroyed by another connection. What the handlers
// made of it goes to `fd`: shellDisplayGone's text, or "" after what was
// said. Exit code 3 where there is no game window on the display.
void failRequestIn(const GoneRequest& c, const std::string& display, int fd) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) _exit(3);
  SDL_Window* w = SDL_CreateWindow("Tobrakin - native", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  Xlib x;
  if (!w || !SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11 || !loadXlib(&x)) _exit(3);
  void* other = x.open(nullptr);
  if (!other) _exit(3);
  shellWatchDisplay([](void*, const char*) { return 1; }, nullptr);
  void* d = info.info.x11.display;
  unsigned long gone = c.gameWindow ? info.info.x11.window : x.make(other, x.root(other), 0, 0, 8, 8, 0, 0, 0);
  x.sync(d, 0);  // SDL's own requests about its window are done before it goes
  x.sync(other, 0);
  x.destroy(other, gone);
  x.sync(other, 0);
  fflush(stdout);
  dup2(fd, 1);  // what the handler says goes to the test
  unsigned long r;
  int xy;
  unsigned u;
  alignas(16) char attrs[512];
  if (c.geometry) x.geometry(d, gone, &r, &xy, &xy, &u, &u, &u, &u);
  else x.attributes(d, gone, attrs);
  x.sync(d, 0);
  const char* why = shellDisplayGone();
  printf("%s\n", why ? why : "");
  fflush(stdout);
  _exit(0);
}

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

// A request of the game's own that fails because its window is gone from
// the display (destroyed from outside) ends the game, whether X says
// BadWindow or BadDrawable of it (which SDL meets depends on what it asks
// first); the same of another client's window is said and passed over.
TEST(GameDisplay, AGoneGameWindowEndsTheGameWhicheverErrorSaysIt) {
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  const GoneRequest cases[] = {
      {"BadDrawable of the game window", true, true,
       "the game window was destroyed from outside (X error 9, request 14)\n"},
      {"BadWindow of the game window", true, false,
       "the game window was destroyed from outside (X error 3, request 3)\n"},
      {"BadDrawable of another window", false, true, "X error 9 (request 14.0) passed over\n\n"},
      {"BadWindow of another window", false, false, "X error 3 (request 3.0) passed over\n\n"},
  };
  for (const GoneRequest& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      failRequestIn(c, testDisplay(), fds[1]);
    }
    close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no game window on the display: " << status;
    EXPECT_EQ(said, c.said);
  }
}
