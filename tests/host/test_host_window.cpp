// The game window on small screens under a window manager that puts a frame
// around it (openbox, on a virtual X display of the test's own): the
// program itself runs there, for the public test ROM, and its window is
// looked at from outside (xwininfo and xprop): the window manager's frame,
// title bar and borders included, lies whole on the screen, centred, and the
// window has the largest size of the picture's shape that does. The window
// manager tells the frame only once it has taken the window, after the
// window is shown, and a late one only seconds after that.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "host.h"
#include "test_host_sandbox.h"

namespace {

// Starts Xvfb with one screen of w x h and, with `wm` 1, openbox on it;
// runs the game (./tbq in the sandbox) there; with `wm` 2 starts openbox only
// `late` seconds after the game's window is shown. Once the window's place
// has held for a second (and, with a window manager, the frame is told),
// prints "client X Y W H frame LEFT RIGHT TOP BOTTOM outer X Y W H": the
// client area, the frame the window manager says, and the top-level window
// that holds the client (the window manager's frame, or the window itself).
// Ends the game as closing does, then openbox and Xvfb. Every wait is bounded
// in real time; their bounds add up to 107 s at most (Xvfb 10 + 10, openbox
// 10, the game 20, a late window manager 12, the readings 30, the ends 3 x
// 5), within kScriptLimit, which leaves room for the commands run once
// each on a busy machine. The test's CTest limit holds every screen's.
constexpr double kScriptLimit = 130;
std::string windowScript(const Sandbox& box, int w, int h, int wm, int late) {
  std::string script = R"SH(set -u
cd '@DIR@'
# Microseconds since the epoch; `waitFor SECONDS COMMAND...` runs COMMAND a
# tenth of a second apart until it succeeds, for at most SECONDS of real
# time however slowly the machine runs each try (1 when it never did).
usecs() { local t=$EPOCHREALTIME; echo "${t/[.,]/}"; }
waitFor() {
  local end=$(( $(usecs) + $1 * 1000000 )); shift
  until "$@"; do [ "$(usecs)" -ge $end ] && return 1; sleep 0.1; done
}
gone() { ! kill -0 $1 2>/dev/null; }
end() {
  for p in ${game:-} ${openbox:-} ${xvfb:-}; do
    kill -TERM $p 2>/dev/null
    waitFor 5 gone $p
    kill -KILL $p 2>/dev/null
    wait $p 2>/dev/null
  done
}
trap end EXIT
Xvfb -displayfd 3 -screen 0 @SIZE@x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 & xvfb=$!
waitFor 10 test -s display.txt
[ -s display.txt ] || { echo 'Xvfb did not start'; cat xvfb.log; exit 1; }
export DISPLAY=:$(cat display.txt)
# The display's number is written as the server starts: the programs below
# start once it answers a client.
answers() { xprop -root >/dev/null 2>&1; }
waitFor 10 answers || { echo "Xvfb does not answer on $DISPLAY"; cat xvfb.log; exit 1; }
# An openbox that could not open the display at its start while the display
# answers is started once more (a start refused on a busy machine).
start_wm() {
  managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  managed_or_gone() { managed || gone $openbox; }
  for try in 1 2; do
    openbox --sm-disable >openbox.log 2>&1 & openbox=$!
    waitFor 10 managed_or_gone && managed && return 0
    [ $try = 1 ] && gone $openbox && answers && grep -q 'Failed to open the display' openbox.log || break
    echo "openbox could not open $DISPLAY at its start; it is started once more"
  done
  echo 'openbox did not start'; cat openbox.log; xprop -root >/dev/null 2>&1 || { echo "and Xvfb no longer answers:"; cat xvfb.log; }; exit 1
}
[ @WM@ = 1 ] && start_wm
env SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy ./tbq >game.log 2>&1 & game=$!
waitFor 20 grep -q '^game loop running' game.log || { echo 'the game did not start:'; cat game.log; exit 1; }
id=$(xwininfo -root -tree | awk '/"Tobrakin - native"/ {print $1; exit}')
[ -n "$id" ] || { echo 'no game window:'; xwininfo -root -tree; exit 1; }
[ @WM@ = 2 ] && { sleep @LATE@; start_wm; }
root=$(xwininfo -root | awk '/Window id:/ {print $4}')
outer() {
  top=$id
  for i in $(seq 10); do
    parent=$(xwininfo -tree -id $top | awk '/Parent window id:/ {print $4}')
    [ "$parent" = "$root" ] && break
    top=$parent
  done
  xwininfo -id $top | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF} /Border width:/ {b=$NF} END {print x, y, w + 2 * b, h + 2 * b}'
}
reading() {
  client=$(xwininfo -id $id | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}')
  frame=$(xprop -id $id _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ,)
  echo "client $client frame ${frame:-0 0 0 0} outer $(outer)"
}
# The window manager and the game may still move the window a while: it is
# read until ten readings a tenth of a second or more apart agree (with a
# window manager, once it has told the frame), for at most 30 s.
last=$(reading) same=0 until=$(( $(usecs) + 30000000 ))
while [ "$(usecs)" -lt $until ]; do
  sleep 0.1
  now=$(reading)
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  told=1; [ @WM@ != 0 ] && case $now in *' frame 0 0 0 0 '*) told=0 ;; esac
  [ $told = 1 ] && [ $same -ge 10 ] && break
done
echo "$last"
)SH";
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  };
  put("@DIR@", box.dir);
  put("@SIZE@", std::to_string(w) + "x" + std::to_string(h));
  put("@WM@", std::to_string(wm));
  put("@LATE@", std::to_string(late));
  return script;
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Whether process `pid` (a child) has ended by the time `until` (seconds);
// it is left to be reaped, so that its number still names its group.
bool endedBy(pid_t pid, double until) {
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
    if (seconds() >= until) return false;
    usleep(20000);
  }
}

// Runs `path` with bash in a process group of its own for at most `limit`
// seconds, and then ends the whole group: whatever the script left behind,
// or, when the limit passed, all of it (asked first, so that the script's
// own clean-up runs). Its output (standard output and error) and exit code,
// -1 when it did not end by itself.
int runScript(const std::string& path, double limit, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execlp("bash", "bash", path.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  setpgid(pid, pid);
  double end = seconds() + limit;
  for (bool open = true; open && seconds() < end;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) out->append(buf, (size_t)n);
      else open = false;
    }
  }
  close(fds[0]);
  bool byItself = endedBy(pid, end);
  if (!byItself) {
    kill(-pid, SIGTERM);
    endedBy(pid, seconds() + 10);
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return byItself && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(GameWindow, FitsSmallScreensWithTheWindowManagersFrame) {
  NEED_TEST_PROGRAM();
  for (const char* p : {"Xvfb", "openbox", "xprop", "xwininfo"})
    if (!haveProgram(p))
      GTEST_SKIP() << p << " is not installed: ./deps.sh --tests installs Xvfb, openbox and the X utilities";
  struct Screen {
    int w, h;
    int wm;  // 0 none, 1 openbox before the game, 2 openbox `late` seconds after the window is shown
    int late;
  };
  // Without a window manager no frame is ever told: the window keeps the
  // frame assumed until then, smaller than the screen allows but whole.
  // A late window manager starts past the second the program waits for the
  // frame at showing (4 s), or long after (12 s: a machine that starts its
  // desktop after the game).
  const Screen screens[] = {{1366, 768, 1, 0}, {1280, 720, 1, 0}, {1024, 768, 1, 0}, {1366, 768, 2, 4},
                            {1280, 720, 2, 4}, {1024, 768, 2, 12}, {1024, 768, 0, 0}};
  for (const Screen& s : screens) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) +
                 (s.wm ? (s.wm == 2 ? " with openbox " + std::to_string(s.late) + " s late" : " with openbox")
                       : " without a window manager"));
    Sandbox box;
    writeTextFile(box / "window.sh", windowScript(box, s.w, s.h, s.wm, s.late));
    std::string out;
    int code = runScript(box / "window.sh", kScriptLimit, &out);
    ASSERT_EQ(code, 0) << out;
    std::smatch m;
    std::string n = "(-?[0-9]+)";
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("client " + n + " " + n + " " + n + " " + n + " frame " + n + " " + n +
                                             " " + n + " " + n + " outer " + n + " " + n + " " + n + " " + n)))
        << out;
    int v[12];
    for (int i = 0; i < 12; i++) v[i] = std::stoi(m[i + 1]);
    int x = v[0], y = v[1], w = v[2], h = v[3], left = v[4], right = v[5], top = v[6], bottom = v[7];
    int ox = v[8], oy = v[9], ow = v[10], oh = v[11];
    EXPECT_EQ(top > 0, s.wm != 0) << "a title bar from the window manager, none without one\n" << out;
    // The window manager's frame is what it says it is around the client.
    EXPECT_EQ(ox, x - left) << out;
    EXPECT_EQ(oy, y - top) << out;
    EXPECT_EQ(ow, w + left + right) << out;
    EXPECT_EQ(oh, h + top + bottom) << out;
    // Whole on the screen, frame and all.
    EXPECT_GE(ox, 0) << out;
    EXPECT_GE(oy, 0) << out;
    EXPECT_LE(ox + ow, s.w) << out;
    EXPECT_LE(oy + oh, s.h) << out;
    // The largest size of the picture's shape that fits with this frame
    // (openbox leaves the whole screen usable), centred.
    int fw = 0, fh = 0;
    fitWindowSize(s.w, s.h, left + right, top + bottom, &fw, &fh);
    if (s.wm) {
      EXPECT_EQ(w, fw) << out;
      EXPECT_EQ(h, fh) << out;
      EXPECT_LE(std::abs(ox - (s.w - ox - ow)), 1) << out;
      EXPECT_LE(std::abs(oy - (s.h - oy - oh)), 1) << out;
    } else {
      EXPECT_LT(w, fw) << out;
      EXPECT_EQ(w * 7, h * 8) << out;
    }
  }
}
