// A message box open when the termination signal comes: the program ends at
// once as closing the window ends it, and the box's process goes with it,
// whatever box is open: the desktop's zenity (a stand-in on the PATH that
// only sleeps) or, without zenity, SDL's own box (on a virtual X display of
// the test's own, when Xvfb is installed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_host_files.h"
#include "test_host_sandbox.h"
#include "test_host_xvfb.h"
#include "test_host_zenity.h"

namespace {

struct Case {
  const char* what;
  const char* args;
  bool rom;  // the game's image beside the program
  bool zenity;  // the stand-in zenity on the PATH (else none: SDL's own box on Xvfb)
  bool online;  // needs a network namespace
  const char* rc;  // the exit code
  const char* ended;  // a line the ending prints
  bool silentHost = false;  // a host on port 7000 that takes the connection and never answers
  const char* notSaid = nullptr;  // a text the output must not hold
  const char* sdlBox = nullptr;  // the title of SDL's own box, or null (zenity's box)
};

// The display the zenity stand-in shows its boxes on: the test's own, else
// one that no X server answers (where a case needs none).
std::string zenityDisplay() { return testDisplay().empty() ? ":65431" : testDisplay(); }

// True, said, for a case that `needs` a display that answers (the ROM
// request asks only there, SDL's box shows only there) where there is none.
bool noDisplayFor(const char* what, bool needs) {
  if (!needs || !testDisplay().empty()) return false;
  printf("skipped (%s): Xvfb is not installed (./deps.sh --tests installs it)\n", what);
  return true;
}

// Starts the program, waits until its box is open (a process of the
// program's own: zenity, which it reads from as it starts it, or the process
// SDL shows its box in, once the box is on the display), sends SIGTERM and
// gives the program 2 s to end. Every wait is bounded; what went
// wrong goes to fail.txt, and whatever is still running then is killed.
std::string boxScript(const Case& c, const std::string& bin) {
  std::string script = R"(set -u
alive() { s=$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null); [ -n "$s" ] && [ "$s" != Z ]; }
ms() { echo $(($(date +%s%N) / 1000000)); }
xvfb=
if [ @ZENITY@ = 0 ]; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 & xvfb=$!
  for i in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
  [ -s display.txt ] || { echo 'Xvfb did not start' >> fail.txt; kill $xvfb; wait $xvfb; exit 0; }
  export DISPLAY=:$(cat display.txt) SDL_VIDEODRIVER=x11
else
  # The stand-in shows the boxes, on the test's display where there is one
  # (the ROM request asks only where a display answers); the game itself
  # plays on SDL's dummy driver.
  export DISPLAY=@DISPLAY@ SDL_VIDEODRIVER=dummy
fi
host=
if [ @SILENT@ = 1 ]; then
  # A copy of the program hosting, stopped once it listens: the system takes
  # the connection for it, and nothing answers.
  mkdir host && cp tbq host/ && cp 'Tobrakin (USA).sfc' host/
  (cd host && exec env --default-signal ./tbq --nettest host 7000 100000 > out.txt 2>&1) & host=$!
  end=$(($(ms) + 10000))
  until grep -q 'waiting for player 2' host/out.txt 2>/dev/null || [ $(ms) -gt $end ]; do sleep 0.01; done
  kill -STOP $host
fi
env --default-signal PATH='@BIN@' ./tbq @ARGS@ > out.txt 2>&1 & pid=$!
box=
end=$(($(ms) + 20000))
if [ @SILENT@ = 1 ]; then
  # The join waits for the game once its connection is made: no box is open yet.
  joined() { awk '$3 ~ /:1B58$/ && $4 == "01" { f = 1 } END { exit !f }' /proc/net/tcp; }
  until joined || [ $(ms) -gt $end ]; do sleep 0.01; done
else
  if [ -n '@SDLBOX@' ]; then
    until '@XWINDOW@' title '@SDLBOX@' > /dev/null || [ $(ms) -gt $end ]; do sleep 0.01; done
  fi
  while alive $pid && [ -z "$box" ] && [ $(ms) -lt $end ]; do
    box=$(awk -v p=$pid '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null | head -n 1)
    sleep 0.01
  done
  [ -n "$box" ] || echo 'no box opened' >> fail.txt
fi
kill -TERM $pid
end=$(($(ms) + 2000))
while alive $pid && [ $(ms) -lt $end ]; do sleep 0.01; done
alive $pid && { echo 'still running 2 s after SIGTERM' >> fail.txt; kill -KILL $pid; }
wait $pid
echo $? > rc.txt
sleep 0.2
[ -n "$box" ] && alive $box && { echo "the box's process is still there" >> fail.txt; kill -KILL $box; }
[ -n "$xvfb" ] && { kill $xvfb; wait $xvfb; }
[ -n "$host" ] && { kill -KILL $host; wait $host; }
exit 0
)";
  auto put = [&](const std::string& key, const std::string& value) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  };
  put("@ZENITY@", c.zenity ? "1" : "0");
  put("@DISPLAY@", zenityDisplay());
  put("@BIN@", bin);
  put("@ARGS@", c.args);
  put("@SILENT@", c.silentHost ? "1" : "0");
  put("@SDLBOX@", c.sdlBox ? c.sdlBox : "");
  put("@XWINDOW@", TBQ_X_WINDOW_PROGRAM);
  return script;
}

}  // namespace

TEST(MessageBoxes, TheTerminationSignalEndsTheProgramAndItsBox) {
  NEED_TEST_PROGRAM();
  const Case cases[] = {
      {"the Host dialog's notice in zenity", "--mp host", true, true, false, "0\n",
       "quitting on SIGTERM (the termination signal) before the game started\n"},
      {"the ROM request in zenity", "", false, true, false, "1\n",
       "quitting on SIGTERM (the termination signal) before the game started\n"},
      // The play loop has started: it ends as on close, with its summary.
      {"a failed join in zenity", "--join 127.0.0.1:9", true, true, true, "0\n",
       "quitting on SIGTERM (the termination signal)\naudio (new): "},
      // Before the failed join's box: the wait for a host that never answers.
      // The program quits, and says so once: the join is no failure to tell.
      {"the join's wait for the game", "--join 127.0.0.1:7000", true, true, true, "0\n",
       "online: connecting to 127.0.0.1:7000 ...\nquitting on SIGTERM (the termination signal)\n", true, "ffline"},
      {"the Host dialog's notice in SDL's box", "--mp host", true, false, false, "0\n",
       "quitting on SIGTERM (the termination signal) before the game started\n", false, nullptr, "Host a game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SDL's box, and the ROM request (no image beside the program), want a
    // display that answers.
    if (noDisplayFor(c.what, !c.zenity || !c.rom)) continue;
    Sandbox box(c.rom);
    box.mkdirs("bin");
    if (c.zenity) {
      writeTextFile(box / "bin/zenity", "#!/bin/sh\nPATH=/usr/bin:/bin\nexec sleep 60\n");
      chmod((box / "bin/zenity").c_str(), 0755);
    }
    std::string script = boxScript(c, box / "bin");
    if (c.online) {
      std::string out;
      // The network namespace's own script sets the dummy drivers.
      if (!inNetNamespace(box, "export SDL_VIDEODRIVER=dummy\n" + script, out)) {
        printf("skipped (%s): no private network namespace (unshare -rn) on this machine\n", c.what);
        continue;
      }
    } else {
      ASSERT_TRUE(runHere(box, "export SDL_AUDIODRIVER=dummy\n" + script));
    }
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "fail.txt"), "") << out;
    EXPECT_EQ(readText(box / "rc.txt"), c.rc) << out;
    EXPECT_NE(out.find(c.ended), std::string::npos) << out;
    if (c.notSaid) {
      EXPECT_EQ(out.find(c.notSaid), std::string::npos) << out;
    }
  }
}

namespace {

// The dialog program on the PATH in its stead: call N keeps its words in
// calls/N (each ended by a NUL) and answers with line N of `answers`
// ("CODE" or "CODE TEXT", TEXT printed); no line is a Cancel.
const char* const kRecordingZenity =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "d=$(dirname \"$0\")/..\n"
    "n=$(($(ls \"$d/calls\" | wc -l) + 1))\n"
    "printf '%s\\0' \"$@\" > \"$d/calls/$n\"\n"
    "a=$(sed -n \"${n}p\" \"$d/answers\" 2>/dev/null)\n"
    "[ -n \"$a\" ] || exit 1\n"
    "t=${a#* }\n"
    "[ \"$t\" = \"$a\" ] || printf '%s\\n' \"$t\"\n"
    "exit ${a%% *}\n";

// Puts the recording stand-in on the box's PATH, answering with `answers`
// ("@" stands for the box's folder).
void useRecordingZenity(Sandbox& box, std::string answers) {
  for (size_t at; (at = answers.find('@')) != std::string::npos;) answers.replace(at, 1, box.dir);
  putZenity(box, kRecordingZenity, answers);
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace

// Each warning box says its text once, under its caption: the online ones
// "Tobrakin - online co-op", the others the ROM request's "Tobrakin". A
// failed host or join gives its reason once in the log (the link's line)
// and once in the box, whose text does not go to the log again; the other
// boxes' texts go to the log once.
TEST(MessageBoxes, EachSaysItsTextOnceUnderItsCaption) {
  NEED_TEST_PROGRAM();
  struct BoxCase {
    const char* what;
    const char* args;
    bool rom;  // the game's image beside the program
    const char* setup;  // shell, before the program starts
    const char* answers;  // the stand-in's answers ("@" is the sandbox's folder)
    const char* caption;
    const char* text;  // the box's text, or how it begins (`whole` false)
    bool whole;
    const char* logOnce;  // a text the log holds exactly once, or null
    const char* notLogged;  // a text the log does not hold, or null
  };
  const char* const online = "Tobrakin - online co-op";
  const BoxCase cases[] = {
      {"a join where nothing listens", "--join 127.0.0.1:7902", true, "", "0\n", online,
       "Could not join the game at 127.0.0.1:7902:\n"
       "nothing listens at 127.0.0.1:7902 (a wrong port, or the host has not started).\nPlaying offline.",
       true, "nothing listens at 127.0.0.1:7902", "Playing offline."},
      // The port is held by a copy of the program that hosts there.
      {"a host on a port in use", "--host 7903", true,
       "mkdir host && cp tbq 'Tobrakin (USA).sfc' host/\n"
       "(cd host && exec ./tbq --nettest host 7903 100000 > out.txt 2>&1) & holder=$!\n"
       "untilSaid $holder host/out.txt 'waiting for player 2' 20\n",
       "0\n", online, "Could not host: port 7903 is already in use (is another copy hosting?).\nPlaying offline.", true,
       "already in use", "Playing offline."},
      // The box names the file and why it is refused; the log has it once,
      // the box's text.
      {"a wrong file picked", "", false, "head -c 1000 /dev/zero > junk.sfc\n", "0\n0 @junk.sfc\n0\n1\n", "Tobrakin",
       "@junk.sfc is not Tobrakin (USA), version 1.0: it has 1000 bytes; the ROM has @SIZE (or @HEADERED with a "
       "512-byte copier header).\nPick another file.",
       true, "junk.sfc is not ", nullptr},
      // A folder has the game's file name: the right ROM cannot be copied in,
      // and the box says why and what to do about it.
      {"a ROM that cannot be copied in", "", false, "mkdir 'Tobrakin (USA).sfc' && cp \"$IMAGE\" picked.sfc\n",
       "0\n0 @picked.sfc\n0\n", "Tobrakin",
       "This is the right ROM, but it could not be copied into the game folder:\n@Tobrakin (USA).sfc is a folder, "
       "not a file: left alone.\n\nThe game starts with it now and asks for it again next time.\nSomething that is no "
       "plain file has its name: move that away, and it is copied in when it is picked again.",
       true, "This is the right ROM, but it could not be copied into the game folder:\n", nullptr},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (noDisplayFor(c.what, !c.rom)) continue;
    Sandbox box(c.rom);
    useRecordingZenity(box, c.answers);
    // The program runs until its game loop runs (or it ends by itself),
    // then the termination signal ends it.
    std::string script = std::string(watchdog) + untilSaid + "IMAGE='" + imagePath + "'\nholder=\n" + c.setup +
                         "env --default-signal PATH='" + box / "bin" + "' DISPLAY=" + zenityDisplay() +
                         " SDL_VIDEODRIVER=dummy ./tbq " + c.args +
                         " > out.txt 2>&1 & pid=$!\n"
                         "watch $pid 60\n"
                         "untilSaid $pid out.txt 'game loop running' 30\n"
                         "kill -TERM $pid 2>/dev/null\n"
                         "wait $pid\n"
                         "unwatch\n"
                         "[ -z \"$holder\" ] || { kill -KILL $holder; wait $holder; }\n";
    std::string ignored;
    if (!inNetNamespace(box, "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n" + script, ignored)) {
      printf("skipped (%s): no private network namespace (unshare -rn) on this machine\n", c.what);
      continue;
    }
    std::string out = readText(box / "out.txt");
    // "@SIZE" and "@HEADERED" stand for the sizes the game's image may have,
    // "@" for the sandbox's folder.
    size_t size = readBytes(imagePath).size();
    std::string want = c.text;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@SIZE", std::to_string(size)},
                                     {"@HEADERED", std::to_string(size + 512)},
                                     {"@", box.dir}})
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    int shown = 0;
    for (const auto& call : zenityCalls(box)) {
      if (call.empty() || call[0] != "--warning") continue;
      std::string text = wordAfter(call, "--text");
      EXPECT_EQ(wordAfter(call, "--title"), c.caption) << text;
      if (c.whole ? text == want : text.rfind(want, 0) == 0) shown++;
    }
    EXPECT_EQ(shown, 1) << out;
    if (c.logOnce) {
      EXPECT_EQ(countOf(out, c.logOnce), 1u) << out;
    }
    if (c.notLogged) {
      EXPECT_EQ(out.find(c.notLogged), std::string::npos) << out;
    }
  }
}

// After a refused --rom the ROM request's box says why that file cannot be
// played, the reason the log gives too; a wrong file beside the program is
// named with a reason of its own.
TEST(MessageBoxes, TheRomRequestSaysWhyTheFileGivenWithRomIsRefused) {
  NEED_TEST_PROGRAM();
  // It asks only on a display that answers.
  if (testDisplay().empty()) GTEST_SKIP() << "Xvfb is not installed (./deps.sh --tests installs it)";
  size_t size = readBytes(imagePath).size();
  std::string sizes = "; the ROM has " + std::to_string(size) + " (or " + std::to_string(size + 512) +
                      " with a 512-byte copier header)";
  struct Case {
    const char* what;
    const char* args;
    bool rom;  // the game's image beside the program
    const char* beside;  // else a file of this many bytes there, or null
    std::string first;  // how the box's text begins
  };
  const Case cases[] = {
      {"no such file", "--rom missing.sfc", false, nullptr,
       "The file given with --rom, missing.sfc, cannot be played: it cannot be opened (No such file or "
       "directory).\n\nPick your"},
      {"a file of another size, the image beside", "--rom junk.sfc", true, nullptr,
       "The file given with --rom, junk.sfc, cannot be played: it has 1000 bytes" + sizes +
           ".\n\nStarted without --rom, the game plays the image beside the program:\n"},
      {"a file of another size, a wrong file beside", "--rom junk.sfc", false, "2",
       "The file given with --rom, junk.sfc, cannot be played: it has 1000 bytes" + sizes +
           ".\nBeside the program, @Tobrakin (USA).sfc cannot be played: it has 2 bytes" + sizes + ".\n\nPick your"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(c.rom);
    useRecordingZenity(box, "1\n");  // Cancel at the question
    writeTextFile(box / "junk.sfc", std::string(1000, 'B'));
    if (c.beside) writeTextFile(box / "Tobrakin (USA).sfc", std::string((size_t)atoi(c.beside), 'B'));
    std::string first = c.first;
    for (size_t at; (at = first.find('@')) != std::string::npos;) first.replace(at, 1, box.dir);
    Result r = box.run(c.args, "PATH='" + box / "bin" + "' DISPLAY=" + testDisplay());
    EXPECT_EQ(r.code, 1) << r.out;
    auto calls = zenityCalls(box);
    ASSERT_EQ(calls.size(), 1u) << r.out;
    ASSERT_FALSE(calls[0].empty());
    EXPECT_EQ(calls[0][0], "--question");
    std::string text = wordAfter(calls[0], "--text");
    EXPECT_EQ(text.rfind(first, 0), 0u) << first << "\n---\n" << text;
    EXPECT_EQ(text.find("the log says why"), std::string::npos) << text;
    // The log has the same text.
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
}
