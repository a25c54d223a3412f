// The game window on small screens under a window manager that puts a frame
// around it (openbox, on a virtual X display of the test's own): the window,
// title bar and borders included, lies whole on the screen, and has the
// largest size of the picture's shape that does. The window manager tells
// the frame only once it has taken the window, after the window is shown.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>
#include <string>

#include "host.h"
#include "test_host_files.h"

namespace {

// Starts Xvfb with one screen of w x h and (with `wm`) openbox on it (with
// `late`, only 2 s after the probe showed its window), runs the probe
// there and prints the X window's client geometry and frame as
// "geometry X Y W H frame LEFT RIGHT TOP BOTTOM". Every wait is bounded.
std::string probeScript(const TempDir& dir, int w, int h, bool wm, bool late) {
  std::string script = R"(set -u
cd '@DIR@'
Xvfb -displayfd 3 -screen 0 @SIZE@x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 & xvfb=$!
trap 'kill $xvfb ${wm:-} 2>/dev/null' EXIT
for i in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || { echo 'Xvfb did not start'; cat xvfb.log; exit 1; }
export DISPLAY=:$(cat display.txt)
start_wm() {
  openbox --sm-disable >openbox.log 2>&1 & wm=$!
  managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  for i in $(seq 100); do managed && break; sleep 0.1; done
  managed || { echo 'openbox did not start'; cat openbox.log; exit 1; }
}
[ @WM@ = 1 ] && start_wm
SDL_VIDEODRIVER=x11 '@PROBE@' done >probe.txt 2>&1 & probe=$!
# A window manager that takes the window only after showing it gave up
# waiting for the frame (a busy machine's).
if [ @WM@ = 2 ]; then sleep 2; start_wm; fi
for i in $(seq 150); do grep -q '^window 0x' probe.txt && break; sleep 0.1; done
id=$(sed -n 's/^window //p' probe.txt)
[ -n "$id" ] || { echo 'no window:'; cat probe.txt; touch done; exit 1; }
geo() {
  xwininfo -id $id | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
                          /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}
# Until the window manager has done with the window its geometry may still
# change: it is read until two readings agree.
last=$(geo)
for i in $(seq 50); do sleep 0.1; now=$(geo); [ "$now" = "$last" ] && break; last=$now; done
frame=$(xprop -id $id _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ,)
frame=${frame:-0 0 0 0}
touch done
wait $probe
echo "geometry $last frame $frame"
)";
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  };
  put("@DIR@", dir.path);
  put("@SIZE@", std::to_string(w) + "x" + std::to_string(h));
  put("@PROBE@", TBQ_WINDOW_PROBE);
  put("@WM@", wm ? (late ? "2" : "1") : "0");
  return script;
}

bool haveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(GameWindow, FitsSmallScreensWithTheWindowManagersFrame) {
  for (const char* p : {"Xvfb", "openbox", "xprop", "xwininfo"})
    if (!haveProgram(p))
      GTEST_SKIP() << p << " is not installed: ./deps.sh --tests installs Xvfb, openbox and the X utilities";
  struct Screen {
    int w, h;
    bool wm, late;
  };
  // Without a window manager no frame is ever told: the window keeps the
  // frame assumed until then, smaller than the screen allows but whole.
  const Screen screens[] = {{1366, 768, true, false},
                            {1280, 720, true, false},
                            {1024, 768, true, false},
                            {1024, 768, true, true},
                            {1024, 768, false, false}};
  for (const Screen& s : screens) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) +
                 (s.wm ? (s.late ? " with openbox, late" : " with openbox") : " without a window manager"));
    TempDir dir;
    writeTextFile(dir / "probe.sh", probeScript(dir, s.w, s.h, s.wm, s.late));
    int st = 0;
    std::string out = commandOutput("timeout -s KILL 60 bash '" + dir / "probe.sh" + "' 2>&1", &st);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex("geometry (-?[0-9]+) (-?[0-9]+) ([0-9]+) ([0-9]+) frame ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)")))
        << out;
    int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
    int left = std::stoi(m[5]), right = std::stoi(m[6]), top = std::stoi(m[7]), bottom = std::stoi(m[8]);
    EXPECT_EQ(top > 0, s.wm) << "a title bar from the window manager, none without one\n" << out;
    // Whole on the screen, frame and all.
    EXPECT_GE(x - left, 0) << out;
    EXPECT_GE(y - top, 0) << out;
    EXPECT_LE(x + w + right, s.w) << out;
    EXPECT_LE(y + h + bottom, s.h) << out;
    // The largest size of the picture's shape that fits with this frame
    // (openbox leaves the whole screen usable).
    int fw = 0, fh = 0;
    fitWindowSize(s.w, s.h, left + right, top + bottom, &fw, &fh);
    if (s.wm) {
      EXPECT_EQ(w, fw) << out;
      EXPECT_EQ(h, fh) << out;
    } else {
      EXPECT_LT(w, fw) << out;
      EXPECT_EQ(w * 7, h * 8) << out;
    }
  }
}
