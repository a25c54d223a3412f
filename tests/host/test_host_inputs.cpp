// End to end: files of the program's folder that are not what they should
// be (a pipe, a link, a device), and command lines whose options would do
// nothing, run on a copy of the program built for a public test ROM. Each
// is said, and nothing waits on the outside.
#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <string>
#include <vector>

#include "test_host_sandbox.h"

namespace {

// Runs the program in the sandbox with a time bound; standard output goes
// to `to` (a file of the folder, or /dev/null so that the program writes its
// log) and is returned.
// With `offline`, in a private network namespace of its own (a command line
// that went wrong could go online).
Result runBounded(const Sandbox& box, const std::string& args, const std::string& to = "out.txt",
                  bool offline = false) {
  std::string cmd = "cd '" + box.dir + "' && " + (offline ? "unshare -rn " : "") +
                    "env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "
                    "timeout -s KILL 120 ./tbq " +
                    args + " > " + to + " 2>&1; echo $? > rc.txt";
  int st = system(cmd.c_str());
  Result r{-1, to == "out.txt" ? readText(box / "out.txt") : ""};
  if (st == 0) r.code = atoi(readText(box / "rc.txt").c_str());
  return r;
}

void shell(const Sandbox& box, const std::string& cmd) {
  ASSERT_EQ(system(("cd '" + box.dir + "' && " + cmd).c_str()), 0) << cmd;
}

}  // namespace

// A settings file that is a pipe, a device or a folder is said and left
// alone; the game starts with the built-in settings.
TEST(HostInputs, SettingsThatAreNoPlainFileAreLeftAlone) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    const char* make;
    const char* still;  // shell test that holds afterwards
    const char* said;
  };
  const Case cases[] = {
      {"a pipe", "mkfifo settings.ini", "[ -p settings.ini ]", "settings.ini is not a plain file"},
      {"a link to an endless device", "ln -s /dev/zero settings.ini", "[ -L settings.ini ]",
       "settings.ini is not a plain file"},
      {"a folder", "mkdir settings.ini", "[ -d settings.ini ]", "settings.ini is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    shell(box, c.make);
    Result r = runBounded(box, "--hidden-test 2");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(
        r.out.find(std::string("settings.ini: ") + box.dir + c.said + ": left alone, the built-in settings are used\n"),
        std::string::npos)
        << r.out;
    shell(box, c.still);
  }
}

// A log name the program may not empty is left alone (a pipe is not waited
// on, the file a link of either kind reaches is not emptied, a read-only file
// stays as the player made it); the log goes to the next name and says why.
TEST(HostInputs, ALogNameThatIsNoPlainFileIsLeftAlone) {
  NEED_TEST_PROGRAM();
  struct Case {
    const char* what;
    const char* make;
    const char* still;
    std::vector<std::string> passed;  // the names left alone, each with its reason
    const char* log;  // the name the log goes to
  };
  const std::string other = "is another name of a file that has more (a hard link)";
  const Case cases[] = {
      {"a pipe", "mkfifo tbq1.log", "[ -p tbq1.log ]", {"tbq1.log is not a plain file"}, "tbq1-2.log"},
      {"a link to a file",
       "echo keep me > precious.txt && ln -s precious.txt tbq1.log",
       "[ -L tbq1.log ] && [ \"$(cat precious.txt)\" = 'keep me' ]",
       {"tbq1.log is not a plain file"},
       "tbq1-2.log"},
      {"a folder", "mkdir tbq1.log", "[ -d tbq1.log ]", {"tbq1.log is not a plain file"}, "tbq1-2.log"},
      {"a hard link to a file",
       "echo keep me > precious.txt && ln precious.txt tbq1.log",
       "[ tbq1.log -ef precious.txt ] && [ \"$(cat precious.txt)\" = 'keep me' ]",
       {"tbq1.log " + other},
       "tbq1-2.log"},
      {"a read-only file",
       "echo mine > tbq1.log && chmod 444 tbq1.log",
       "[ \"$(cat tbq1.log)\" = mine ]",
       {"tbq1.log is read-only"},
       "tbq1-2.log"},
      {"a folder, then a hard link",
       "mkdir tbq1.log && echo keep me > precious.txt && ln precious.txt tbq1-2.log",
       "[ \"$(cat precious.txt)\" = 'keep me' ]",
       {"tbq1.log is not a plain file", "tbq1-2.log " + other},
       "tbq1-3.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    shell(box, c.make);
    // Standard output goes nowhere: the program writes its log.
    Result r = runBounded(box, "--hidden-test 2", "/dev/null");
    std::string log = readText(box / c.log);
    EXPECT_EQ(r.code, 0) << log;
    for (const std::string& p : c.passed)
      EXPECT_NE(log.find(box.dir + p + ": left alone, this run's log is " + box.dir + c.log + "\n"), std::string::npos)
          << p << "\n"
          << log;
    EXPECT_NE(log.find("audio (new):"), std::string::npos) << log;
    shell(box, c.still);
  }
}

// With every log name taken or unusable, the game plays without a log and
// standard error says so, with each name's reason.
TEST(HostInputs, NoLogNameLeftIsSaid) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  shell(box,
        "mkdir tbq1.log && for k in 2 3 4 5 6 7 8; do mkdir tbq1-$k.log; done && echo mine > tbq1-9.log && "
        "chmod 444 tbq1-9.log");
  shell(box,
        "env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -s KILL 120 "
        "./tbq --hidden-test 2 > /dev/null 2> err.txt; echo $? > rc.txt");
  std::string err = readText(box / "err.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n") << err;
  EXPECT_NE(err.find("no log: the names tbq1.log to tbq1-9.log are all taken by other running copies or cannot be "
                     "used, so this run writes no log; free a name to have one\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  " + box.dir + "tbq1.log is not a plain file\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  " + box.dir + "tbq1-8.log is not a plain file\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  " + box.dir + "tbq1-9.log is read-only\n"), std::string::npos) << err;
  shell(box, "[ \"$(cat tbq1-9.log)\" = mine ]");
}

// Standard output that nobody reads any more (a pipe whose reader is
// gone, as a lost X display's connection is to Xlib) ends no game early:
// the write fails, and the game runs on to its end as it would (ended at
// the write, it would keep no battery save).
TEST(HostInputs, AnOutputNobodyReadsEndsNothing) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  shell(box,
        "mkfifo out && exec 4<>out && exec 5>out && exec 4<&- && "
        "env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -s KILL 120 "
        "env --default-signal ./tbq --hidden-test 2 >&5 2>&5; echo $? > rc.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n");
}

namespace {

// A command line, the exit code it ends with and what it says.
struct OptionCase {
  const char* args;
  int code;
  const char* said;  // a line of the output
  const char* notSaid;  // a text that must not appear, or null
};

// Runs the program on each case's command line, offline.
void expectOptions(std::span<const OptionCase> cases) {
  if (system("unshare -rn true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no private network namespace here";
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.args);
    Sandbox box;
    box.mkdirs("coverage");
    box.mkdirs("build");
    Result r = runBounded(box, c.args, "out.txt", true);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.notSaid) {
      EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    }
  }
}

}  // namespace

// Options that would be passed over, would do nothing or would run something
// else than was meant say so; each command line runs offline.
TEST(HostInputs, OptionsSayWhatTheyDidOrWhyNot) {
  NEED_TEST_PROGRAM();
  const OptionCase cases[] = {
      // An empty ROM path is no path: the default places are not searched.
      {"--rom '' --bench 1", 1, "--rom: the path is empty; give the file of the ROM image\n", "frames in"},
      {"--import ''", 1, "--import: the path is empty; give the file of the ROM image\n", "can't open"},
      {"--bench 1 --host --join 127.0.0.1:9", 0,
       "ignoring --join 127.0.0.1:9: --host was given too, and a game is hosted or joined, not both\n", nullptr},
      {"--bench 1 --join 127.0.0.1:9 --host 7900", 0,
       "ignoring --join 127.0.0.1:9: --host was given too, and a game is hosted or joined, not both\n", nullptr},
      {"--bench 1 --virtual-pads 2", 0,
       "ignoring --virtual-pads 2: virtual controllers are attached only in a hidden test (--hidden-test)\n", nullptr},
      {"--hidden-test 2 --virtual-pads 1", 0, "controller 1 connected: ", "ignoring --virtual-pads"},
      {"--sprites 10", 0, "sprites: no shots in 10 frames: the first is taken at frame 600, then one every 60 frames\n",
       nullptr},
  };
  expectOptions(cases);
}

// Command lines that would run something else than was meant, or nothing at
// all, are refused with the reason; --help prints the options and runs
// nothing.
TEST(HostInputs, CommandLinesThatWouldRunSomethingElseAreRefused) {
  NEED_TEST_PROGRAM();
  const OptionCase cases[] = {
      // Command lines that would run something else than was meant, or
      // nothing at all, are refused with the reason; --help prints the
      // options and runs nothing; options the mode does not use are named.
      {"--help", 0, "  --help, -h              print these lines\n", "Loaded"},
      {"-h --bench 3", 0, "usage: tbq [OPTION...]   (no option: play the game)\n", "Loaded"},
      {"--bench 3 --help", 0, "  --bench N               N bot frames on native code; prints the statistics line\n",
       "Loaded"},
      {"--hidden-test 0", 1, "--hidden-test 0: the value must be from 1 to 100000000\n", "Loaded"},
      {"--host -1 --hidden-test 1", 1, "--host -1: the value must be from 1 to 65535\n", "hosting"},
      {"--join '' --hidden-test 1", 1,
       "--join: the address is empty; give the host's address (ADDRESS or ADDRESS:PORT)\n", "cannot find"},
      {"--join :7845 --hidden-test 1", 1, "--join :7845: the address before the port is empty; give ADDRESS:PORT\n",
       "cannot find"},
      {"--join 'a b' --hidden-test 1", 1,
       "--join a b: no host name or IPv4 address (letters, digits, dots and dashes, then :PORT if wanted)\n",
       "cannot find"},
      {"--verify 3 --interp", 1, "--interp: --verify 3 was given too; the program runs one mode at a time\n", "Loaded"},
      {"--trace 5 --bench 5", 1, "--bench 5: --trace 5 was given too; the program runs one mode at a time\n",
       "frames in"},
      {"--nettest host 7845 10 --find-hosts 1", 1,
       "--find-hosts 1: --nettest host 7845 10 was given too; the program runs one mode at a time\n", nullptr},
      {"--rom a.sfc --rom b.sfc --bench 1", 1, "--rom b.sfc: --rom a.sfc was given too; give one image\n",
       "can't open"},
      {"--host 7000 --host 8000 --hidden-test 1", 1, "--host 8000: --host 7000 was given too; give one port\n",
       "hosting"},
      {"--host 7000 --host --hidden-test 1", 1, "--host: --host 7000 was given too; give one port\n", "hosting"},
      {"--join 127.0.0.1:9 --join 127.0.0.2:9 --hidden-test 1", 1,
       "--join 127.0.0.2:9: --join 127.0.0.1:9 was given too; give one address\n", "online:"},
  };
  expectOptions(cases);
}

// A value joined on by "=", or a word that no option takes, is said for
// what it is.
TEST(HostInputs, AValueJoinedOnOrAStrayWordIsSaidForWhatItIs) {
  NEED_TEST_PROGRAM();
  const OptionCase cases[] = {
      // An option with its value joined on by "=" is that option without
      // its value: a mode is refused, not the game played in its place.
      {"--bench=5", 1, "--bench=5: the value goes after a blank (--bench 5)\n", "Loaded"},
      {"--hidden-test=5", 1, "--hidden-test=5: the value goes after a blank (--hidden-test 5)\n", "Loaded"},
      {"--host=7000 --hidden-test 1", 1, "--host=7000: the value goes after a blank (--host 7000)\n", "hosting"},
      {"--interp=1", 1, "--interp=1: --interp takes no value\n", "Loaded"},
      {"--delay=3 --hidden-test 1", 0, "ignoring --delay=3: the value goes after a blank (--delay 3)\n", nullptr},
      {"--frob=1 --hidden-test 1", 0, "ignoring --frob=1: no such option\n", nullptr},
      // A word that no option takes says what it is: no option, or a value.
      {"--bench 1 5", 0, "ignoring 5: a value with no option before it\n", "no such option"},
      {"--hidden-test 1 --audio-old 7", 0, "ignoring 7: a value with no option before it (--audio-old takes none)\n",
       "no such option"},
  };
  expectOptions(cases);
}

// A value that an option does not take, or too few values, are refused.
TEST(HostInputs, AWrongOrMissingValueIsRefused) {
  NEED_TEST_PROGRAM();
  const OptionCase cases[] = {
      // Only the two dialogs open at start.
      {"--mp foo --hidden-test 1", 1, "--mp foo: the value must be host or join (the dialog to open at start)\n",
       "game loop running"},
      {"--mp '' --hidden-test 1", 1, "--mp \"\": the value must be host or join (the dialog to open at start)\n",
       "game loop running"},
      {"--verify", 1, "--verify: it needs 1 value (--help lists the options)\n", "Loaded"},
      {"--find-hosts", 1, "--find-hosts: it needs 1 value (--help lists the options)\n", "Loaded"},
      {"--bench --interp", 1, "--bench: it needs 1 value (--help lists the options)\n", "Loaded"},
      {"--nettest host 7845", 1, "--nettest host 7845: it needs 3 values, 2 given (--help lists the options)\n",
       "Loaded"},
      // The values given short are the option's: none is a stray word.
      {"--nettest host 22030", 1, "--nettest host 22030: it needs 3 values, 2 given (--help lists the options)\n",
       "a value with no option before it"},
      {"--nettest join --interp", 1, "--nettest join: it needs 3 values, 1 given (--help lists the options)\n",
       "ignoring join"},
      {"--hidden-test", 1, "--hidden-test: it needs 1 value (--help lists the options)\n", "Loaded"},
  };
  expectOptions(cases);
}

// Options the mode does not use are named.
TEST(HostInputs, OptionsTheModeDoesNotUseAreNamed) {
  NEED_TEST_PROGRAM();
  const OptionCase cases[] = {
      {"--import 'Tobrakin (USA).sfc' --host 7900", 0,
       "ignoring --host 7900: it has no effect with --import Tobrakin (USA).sfc\n", "hosting"},
      {"--bench 1 --join 127.0.0.1:9 --delay 4 --mp join --shots --audio-old --hidden-test 5", 0,
       "ignoring --hidden-test 5: it has no effect with --bench 1\n", nullptr},
      {"--bench 1 --delay 4", 0, "ignoring --delay 4: it has no effect with --bench 1\n", nullptr},
      {"--trace 1 --mp join", 0, "ignoring --mp join: it has no effect with --trace 1\n", nullptr},
      {"--wav 1 --shots", 0, "ignoring --shots: it has no effect with --wav 1\n", nullptr},
      {"--hidden-test 1 --shots", 0, "ignoring --shots: it has no effect when the game is played\n", nullptr},
      {"--bench 1 --no-console-filter", 0, "ignoring --no-console-filter: it has no effect with --bench 1\n", nullptr},
      {"--trace 1 --audio-old", 0, "ignoring --audio-old: it has no effect with --trace 1\n", nullptr},
      {"--bench 1 --host", 0, "ignoring --host: it has no effect with --bench 1\n", nullptr},
      {"--rom other.sfc --import 'Tobrakin (USA).sfc'", 0,
       "ignoring --rom other.sfc: it has no effect with --import Tobrakin (USA).sfc\n", nullptr},
  };
  expectOptions(cases);
}

// The program's folder is used as it is, however long its path: the log
// (and every other file) goes beside the program, never into the working
// folder. A folder whose path the system cannot give (longer than its 4096
// bytes) is said, and nothing runs and nothing is written elsewhere.
TEST(HostInputs, TheProgramsFolderIsUsedHoweverLongItsPath) {
  NEED_TEST_PROGRAM();
  Sandbox box;
  const std::string name(250, 'd');
  std::string rel;
  for (int i = 0; i < 5; i++) rel += name + "/";  // 1255 characters below the sandbox
  shell(box, "mkdir -p '" + rel + "' && cp tbq 'Tobrakin (USA).sfc' '" + rel + "'");
  const std::string env =
      "env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -s KILL 120 ";
  shell(box, env + "'./" + rel + "tbq' --hidden-test 2 > /dev/null 2>&1; echo $? > rc.txt");
  EXPECT_EQ(readText(box / "rc.txt"), "0\n");
  std::string log = readText(box / (rel + "tbq1.log"));
  EXPECT_NE(log.find("ROM: playing " + box.dir + rel + "Tobrakin (USA).sfc ("), std::string::npos) << log;
  EXPECT_FALSE(exists(box / "tbq1.log")) << "the log went to the working folder";
  // Twelve folders more (4267 characters): the program is started from the
  // folder above its own.
  std::string script = "set -e\nsrc=$(pwd)\ncd '" + rel + "'\nfor i in $(seq 11); do mkdir " + name + "; cd " + name +
                       "; done\nmkdir " + name + "\ncp \"$src/tbq\" \"$src/Tobrakin (USA).sfc\" " + name +
                       "/\nset +e\n" + env + "./" + name + "/tbq --hidden-test 2 > /dev/null 2>&1; echo \"rc=$?\"\n" +
                       env + "./" + name + "/tbq --hidden-test 2 2>&1; echo \"rc=$?\"\nls -A . " + name + "\n";
  writeTextFile(box / "deep.sh", script);
  int st = 0;
  std::string out = commandOutput("cd '" + box.dir + "' && sh deep.sh", &st);
  EXPECT_NE(out.find("rc=1\nCannot tell the program's folder ("), std::string::npos) << out;
  EXPECT_NE(out.find("), where its files are (settings, battery save, log).\nStart it from a folder whose path the "
                     "system can give (a shorter one).\nrc=1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tbq1.log"), std::string::npos) << "a log was written: " << out;
  EXPECT_EQ(out.find("game loop running"), std::string::npos) << out;
}

// An import says what is wrong with the file and why a copy cannot be made.
TEST(HostInputs, AnImportSaysWhyItFails) {
  NEED_TEST_PROGRAM();
  Sandbox box(false);
  std::vector<uint8_t> img = readBytes(imagePath);
  std::string size = std::to_string(img.size()), headered = std::to_string(img.size() + 512);
  std::vector<uint8_t> shortImg(img.begin(), img.end() - 100);
  writeBytes(box / "short.sfc", shortImg);
  Result r = runBounded(box, "--import short.sfc");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("short.sfc is not the Tobrakin (USA) v1.0 ROM: it has " + std::to_string(shortImg.size()) +
                       " bytes; the ROM has " + size + " (or " + headered + " with a 512-byte copier header)\n"),
            std::string::npos)
      << r.out;
  // Into a folder that cannot be written (here read-only in a mount
  // namespace of its own): the reason is said.
  if (system("unshare -rm true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  writeBytes(box / "picked.sfc", img);
  std::string cmd = "cd '" + box.dir +
                    "' && unshare -rm sh -c 'mount --bind . . && mount -o remount,bind,ro . && cd . && "
                    "timeout -s KILL 60 ./tbq --import picked.sfc' > /tmp/tbq_import_ro_" +
                    std::to_string(getpid()) + ".txt 2>&1";
  int st = system(cmd.c_str());
  std::string outPath = "/tmp/tbq_import_ro_" + std::to_string(getpid()) + ".txt";
  std::string out = readText(outPath);
  remove(outPath.c_str());
  ASSERT_TRUE(WIFEXITED(st)) << out;
  EXPECT_EQ(WEXITSTATUS(st), 1) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("can't write .*Tobrakin \\(USA\\)\\.sfc \\(cannot create .*Tobrakin "
                                                "\\(USA\\)\\.sfc\\.[0-9]+\\.tmp: Read-only file system\\)\n")))
      << out;
  EXPECT_FALSE(exists(box / "Tobrakin (USA).sfc"));
}
