// The files the game keeps beside the program, end to end: settings.ini is
// written from its template on the first game played, for the player to find
// and edit; a link the player made at tbq1.srm or settings.ini is followed
// for both alike (the file it points to is replaced the safe way, the link
// stays, a link to a name where nothing is yet makes the file there).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host_sandbox.h"

namespace {

const char* batteryProgram = TBQ_BATTERY_PROGRAM;
const char* batteryImage = TBQ_BATTERY_IMAGE;

// Plays the cartridge with battery RAM with `args` until its game loop runs
// (or, with `waitFor`, until its output says that), then ends it with
// SIGTERM; `before` runs first. Output in out.txt, exit code in rc.txt. Every
// wait is bounded.
std::string playAndQuit(const std::string& before, const std::string& args = "",
                        const std::string& waitFor = "game loop running") {
  return before + "\n" + watchdog + untilSaid +
         "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
         "unset DISPLAY WAYLAND_DISPLAY\n"
         // The output of an earlier run in this folder is no sign of this
         // one (the shell empties the file only once the job has started).
         "rm -f out.txt rc.txt\n"
         "./tbq " +
         args +
         " > out.txt 2>&1 &\n"
         "pid=$!\n"
         "watch $pid 60\n"
         "untilSaid $pid out.txt '" +
         waitFor +
         "' 20\n"
         "kill -TERM $pid\n"
         "wait $pid\n"
         "echo $? > rc.txt\n"
         "unwatch\n";
}

const char* templateLines[] = {
    "; Tobrakin - native: settings, read at the start (name = value; \";\" begins a comment)\n",
    "net_port = 7845    ; TCP port a hosted game listens on, 1 to 65535\n",
    "net_delay = 3      ; frames of input delay, 1 to 30 (2 = same city, 3-4 = far away)\n",
    "last_host =     ; the host joined last: a host name or IPv4 address, then :PORT if wanted\n",
    "player1 = auto      ; auto (keyboard + first free controller), keyboard, controller N (1-8)\n",
    "player2 = auto      ; auto (next free controller), keyboard, controller N (1-8)\n",
};

std::string templateText() {
  std::string t;
  for (const char* l : templateLines) t += l;
  return t;
}

}  // namespace

// The first game played writes settings.ini with the settings in use and
// what each line takes, and says so; a file that is there is read and left
// as it is, whatever it holds.
TEST(FilesBeside, TheFirstGamePlayedWritesTheSettingsTemplate) {
  Sandbox box(true, batteryProgram, batteryImage);
  ASSERT_TRUE(runHere(box, playAndQuit("")));
  std::string out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out;
  EXPECT_EQ(readText(box / "settings.ini"), templateText()) << out;
  EXPECT_NE(out.find("settings.ini: there was none; " + box.dir +
                     "settings.ini now holds the settings in use, each line with what it takes\n"),
            std::string::npos)
      << out;
  // Edited by the player: read, never written over at the start.
  const std::string edited = "net_delay = 5\nlast_host = 10.0.0.7:7900\nnonsense\n";
  writeBytes(box / "settings.ini", std::vector<uint8_t>(edited.begin(), edited.end()));
  ASSERT_TRUE(runHere(box, playAndQuit("")));
  out = readText(box / "out.txt");
  EXPECT_EQ(readText(box / "settings.ini"), edited) << out;
  EXPECT_EQ(out.find("settings.ini: there was none"), std::string::npos) << out;
  EXPECT_NE(out.find("settings.ini: ignoring line 3 (nonsense): not a setting"), std::string::npos) << out;
}

// A link at either file is followed, the same way for both: the file it
// points to (in another folder here) is what the game reads and replaces,
// with the temporary file beside it; the link stays. The settings are
// rewritten after a game joined (the last host), or made from the template
// when the link points where nothing is yet.
TEST(FilesBeside, ALinkAtTheSaveOrTheSettingsIsFollowed) {
  std::vector<uint8_t> save(8192, 0);
  save[0] = 1;
  save[1] = 0x5A;
  std::vector<uint8_t> secondSave = save;
  secondSave[0] = 2;
  const std::string secondText(secondSave.begin(), secondSave.end()), firstText(save.begin(), save.end());
  std::string joined = templateText();
  joined.replace(joined.find("net_delay = 3 "), 14, "net_delay = 5 ");
  joined.replace(joined.find("last_host = "), 12, "last_host = 127.0.0.1");
  struct Case {
    const char* what;
    const char* name;  // the link beside the program
    bool targetThere;
    bool join;  // the settings are rewritten by a join
    std::string after;  // what the target holds afterwards
  };
  const Case cases[] = {
      {"a save, to an earlier one", "tbq1.srm", true, false, secondText},
      {"a save, to a name where nothing is yet", "tbq1.srm", false, false, firstText},
      {"the settings, to a file there", "settings.ini", true, true, joined},
      {"the settings, to a name where nothing is yet", "settings.ini", false, false, templateText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(true, batteryProgram, batteryImage);
    box.mkdirs("synced");
    std::string target = std::string("synced/") + c.name;
    if (c.targetThere) {
      std::string before = c.join ? "net_delay = 5\n" : firstText;
      writeBytes(box / target, std::vector<uint8_t>(before.begin(), before.end()));
    }
    std::string link = "ln -s " + target + " " + c.name;
    // The joining program says it once the host's first input has come,
    // which on a busy machine is a while after its game loop runs: the
    // signal waits for what is checked.
    const char* kJoined = "online: connected, playing as player 2";
    std::string log;
    if (!c.join) {
      ASSERT_TRUE(runHere(box, playAndQuit(link)));
    } else {
      // A host of the same game in a folder of its own, in a network
      // namespace of the test's own; $host is the program, bounded by its
      // own watchdog.
      box.mkdirs("host");
      Sandbox::sh("cp '" + box / "tbq" + "' '" + box / "Tobrakin (USA).sfc" + "' '" + box / "host/" + "'");
      std::string script = std::string(watchdog) + untilSaid +
                           "unset DISPLAY WAYLAND_DISPLAY\n"
                           "./host/tbq --host 7845 > host.txt 2>&1 &\n"
                           "host=$!\n"
                           "watch $host 60; hostdog=$dog\n"
                           "untilSaid $host host.txt 'waiting for player 2' 20\n" +
                           playAndQuit(link, "--join 127.0.0.1:7845", kJoined) +
                           "kill -TERM $host\n"
                           "wait $host\n"
                           "dog=$hostdog; unwatch\n";
      if (!inNetNamespace(box, script, log)) GTEST_SKIP() << "no private network namespace (unshare -rn) here";
    }
    std::string out = readText(box / "out.txt");
    EXPECT_EQ(readText(box / "rc.txt"), "0\n") << out << log;
    if (c.join) {
      EXPECT_NE(out.find(kJoined), std::string::npos) << out;
    }
    EXPECT_EQ(readText(box / target), c.after) << out;
    EXPECT_EQ(system(("[ -L '" + box / c.name + "' ]").c_str()), 0) << "the link stays";
    EXPECT_EQ(readText(box / c.name), c.after);
    for (const char* folder : {"", "synced"})
      for (const std::string& f : box.files(folder)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}
