// The set-up scripts: their package installation (tools/apt.sh, used by
// ./deps.sh and tools/build-windows.sh), where apt-get waits a bounded time
// for another package manager that holds the locks and says which program
// holds them (apt-get is a stand-in here that notes how it was called; the
// lock is a file of the test's own that another process holds), and what
// ./run.sh hands the build.
#include <gtest/gtest.h>

#include <cstring>

#include <sys/wait.h>

#include <regex>
#include <string>

#include "test_host_files.h"

TEST(SetupScripts, AptWaitsForTheLockAndSaysWhatHoldsIt) {
  struct Case {
    const char* what;
    const char* wait;  // TBQ_APT_WAIT
    bool held;  // another program holds the lock all along
    int aptCode;  // what the stand-in apt-get exits with
    int code;  // what apt_get returns
    const char* calls;  // how apt-get was called
    const char* said;  // a regular expression the output must hold, or null
  };
  const Case cases[] = {
      {"the lock is free", "1", false, 0, 0, "-o DPkg::Lock::Timeout=1 install -y somepkg\n", nullptr},
      {"apt-get fails on its own", "1", false, 100, 100, "-o DPkg::Lock::Timeout=1 install -y somepkg\n", nullptr},
      {"another program holds the lock", "1", true, 0, 1, "",
       "waiting \\(up to 1 s\\) for the package manager, which sleep \\(process ([0-9]+)\\) holds\n"
       ".*the package manager is still held by sleep \\(process \\1\\) after 1 s\\.\n"
       ".*let it finish .* or wait longer with TBQ_APT_WAIT=SECONDS\\.\n"},
      // apt-get would wait for ever with a negative time-out: no wait that is
      // not a whole number of seconds is passed on.
      {"a negative wait", "-1", false, 0, 1, "",
       "TBQ_APT_WAIT is \"-1\", which is no number of seconds: give it a whole number \\(0 or more\\), or "
       "leave it out to wait up to 600 s for another package manager\\.\n"},
      {"a wait that is no number", "ten", false, 0, 1, "", "TBQ_APT_WAIT is \"ten\", which is no number of seconds"},
      // Beyond the shell's integers a wait would not compare (and the lock
      // would be "still held" at once); beyond 32 bits apt-get would read
      // it as another number, a negative one for 3000000000.
      {"a wait beyond the shell's integers", "99999999999999999999", true, 0, 1, "",
       "^[^\n]*TBQ_APT_WAIT is 99999999999999999999, more seconds than apt-get takes: give it a whole number of at "
       "most 2147483647 \\(some 68 years\\), or leave it out to wait up to 600 s for another package manager\\.\n"
       "rc=1\n$"},
      {"a wait beyond what apt-get takes", "3000000000", false, 0, 1, "",
       "TBQ_APT_WAIT is 3000000000, more seconds than apt-get takes"},
      {"the longest wait", "2147483647", false, 0, 0, "-o DPkg::Lock::Timeout=2147483647 install -y somepkg\n",
       nullptr},
      {"a wait with zeros in front", "0002", false, 0, 0, "-o DPkg::Lock::Timeout=2 install -y somepkg\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(makeDir(dir / "bin"));
    writeTextFile(dir / "bin/apt-get",
                  "#!/bin/sh\necho \"$*\" >> '" + dir / "calls" + "'\nexit " + std::to_string(c.aptCode) + "\n");
    writeTextFile(dir / "calls", "");
    writeTextFile(dir / "lock", "");
    // The holder takes the lock and becomes `sleep`, which keeps it until
    // it is stopped.
    std::string hold = c.held ? "perl -e '$^F = 255; use Fcntl \":flock\"; open(my $f, \">>\", $ARGV[0]) or die; "
                                "flock($f, LOCK_EX) or die; exec \"sleep\", \"60\"' '" +
                                    dir / "lock" +
                                    "' </dev/null >/dev/null 2>&1 & holder=$!\n"
                                    "for i in $(seq 100); do [ -n \"$(apt_lock_holders '" +
                                    dir / "lock" + "')\" ] && break; sleep 0.1; done\n"
                              : "";
    writeTextFile(dir / "t.sh", "export PATH='" + dir / "bin" + "':$PATH SUDO= TBQ_APT_WAIT='" + c.wait + "'\n" +
                                    "chmod +x '" + dir / "bin/apt-get" + "'\n" + "source '" + TBQ_SOURCE_DIR +
                                    "/tools/apt.sh'\n" + "apt_locks=('" + dir / "lock" + "')\n" + hold +
                                    "rc=0; apt_get install -y somepkg || rc=$?\n"
                                    "[ -z \"${holder:-}\" ] || kill $holder\n"
                                    "echo \"rc=$rc\"\n");
    int st = 0;
    std::string out = commandOutput("bash '" + dir / "t.sh" + "' 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("rc=" + std::to_string(c.code) + "\n"), std::string::npos) << out;
    std::string calls;
    {
      std::vector<uint8_t> b = readBytes(dir / "calls");
      calls.assign(b.begin(), b.end());
    }
    EXPECT_EQ(calls, c.calls) << out;
    if (c.said) EXPECT_TRUE(std::regex_search(out, std::regex(c.said))) << out;
    else EXPECT_EQ(out.find("package manager"), std::string::npos) << out;
  }
}

// ./run.sh builds in the checkout, whatever folder it was started from: an
// image given as TBQ_ROM is named from where it was started. The script runs
// here in a folder of the test's own, with stand-ins for what it calls
// (./deps.sh, cmake and the program).
TEST(SetupScripts, RunTakesTbqRomFromWhereItWasStarted) {
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "checkout"));
  ASSERT_TRUE(makeDir(dir / "checkout/build"));
  ASSERT_TRUE(makeDir(dir / "bin"));
  ASSERT_TRUE(makeDir(dir / "roms"));
  std::vector<uint8_t> script = readBytes(std::string(TBQ_SOURCE_DIR) + "/run.sh");
  ASSERT_FALSE(script.empty());
  writeBytes(dir / "checkout/run.sh", script);
  writeTextFile(dir / "checkout/deps.sh", "#!/bin/sh\n");
  writeTextFile(dir / "checkout/build/tbq", "#!/bin/sh\necho \"tbq $*\"\n");
  writeTextFile(dir / "bin/cmake", "#!/bin/sh\necho \"cmake $*\"\n");
  std::string out;
  int st = 0;
  out = commandOutput("chmod +x '" + dir / "checkout/run.sh" + "' '" + dir / "checkout/deps.sh" + "' '" +
                          dir / "checkout/build/tbq" + "' '" + dir / "bin/cmake" + "' && cd '" + dir / "roms" +
                          "' && PATH='" + dir / "bin" +
                          "':$PATH TBQ_ROM='my game.sfc' ../checkout/run.sh --frames 1 2>&1",
                      &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(
      out.find("cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTBQ_ROM=" + dir / "roms/my game.sfc" + "\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("tbq --frames 1\n"), std::string::npos) << out;
}

// Paths given to ./run.sh for the options that take one (--rom, --import)
// are taken from the folder it was started in, as TBQ_ROM is; other words,
// absolute paths, empty values and a next option in a value's place are
// passed on as they are.
TEST(SetupScripts, RunTakesThePathsOfTheOptionsFromWhereItWasStarted) {
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "checkout"));
  ASSERT_TRUE(makeDir(dir / "checkout/build"));
  ASSERT_TRUE(makeDir(dir / "bin"));
  ASSERT_TRUE(makeDir(dir / "roms"));
  writeBytes(dir / "checkout/run.sh", readBytes(std::string(TBQ_SOURCE_DIR) + "/run.sh"));
  writeTextFile(dir / "checkout/deps.sh", "#!/bin/sh\n");
  // The stand-in program prints each word it is given on a line of its own.
  writeTextFile(dir / "checkout/build/tbq", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  writeTextFile(dir / "bin/cmake", "#!/bin/sh\n");
  struct Case {
    const char* args;  // as the shell reads them
    std::string words;  // what the program is given, "@" the folder it was started in
  };
  const Case cases[] = {
      {"--import imgs/game.sfc", "[--import]\n[@/imgs/game.sfc]\n"},
      {"--rom 'my imgs/game.sfc' --bench 5", "[--rom]\n[@/my imgs/game.sfc]\n[--bench]\n[5]\n"},
      {"--rom ../game.sfc --join host:7845", "[--rom]\n[@/../game.sfc]\n[--join]\n[host:7845]\n"},
      {"--rom /abs/game.sfc", "[--rom]\n[/abs/game.sfc]\n"},
      {"--rom '' --import -odd.sfc", "[--rom]\n[]\n[--import]\n[@/-odd.sfc]\n"},
      {"--rom --import x.sfc", "[--rom]\n[--import]\n[@/x.sfc]\n"},
      {"game.sfc --trace 5", "[game.sfc]\n[--trace]\n[5]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int st = 0;
    std::string out =
        commandOutput("chmod +x '" + dir / "checkout/run.sh" + "' '" + dir / "checkout/deps.sh" + "' '" +
                          dir / "checkout/build/tbq" + "' '" + dir / "bin/cmake" + "' && cd '" + dir / "roms" +
                          "' && PATH='" + dir / "bin" + "':$PATH ../checkout/run.sh " + c.args + " 2>&1",
                      &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::string want = c.words;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir / "roms");
    EXPECT_EQ(out, want);
  }
}

// ./deps.sh says a TBQ_APT_WAIT that is no wait and stops, even when
// nothing is missing (dpkg-query is a stand-in here that finds every package
// installed); a good one, with nothing missing, runs nothing and says
// nothing.
TEST(SetupScripts, DepsSaysAWrongWaitWhenNothingIsMissing) {
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "checkout"));
  ASSERT_TRUE(makeDir(dir / "checkout/tools"));
  ASSERT_TRUE(makeDir(dir / "bin"));
  writeBytes(dir / "checkout/deps.sh", readBytes(std::string(TBQ_SOURCE_DIR) + "/deps.sh"));
  writeBytes(dir / "checkout/tools/apt.sh", readBytes(std::string(TBQ_SOURCE_DIR) + "/tools/apt.sh"));
  writeTextFile(dir / "bin/dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n");
  writeTextFile(dir / "bin/apt-get", "#!/bin/sh\necho \"apt-get $*\"\n");
  struct Case {
    const char* wait;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {"abc", 1,
       "deps.sh: TBQ_APT_WAIT is \"abc\", which is no number of seconds: give it a whole number (0 or more), or "
       "leave it out to wait up to 600 s for another package manager.\n"},
      {"99999999999", 1,
       "deps.sh: TBQ_APT_WAIT is 99999999999, more seconds than apt-get takes: give it a whole number of at most "
       "2147483647 (some 68 years), or leave it out to wait up to 600 s for another package manager.\n"},
      {"30", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    int st = 0;
    std::string out = commandOutput("chmod +x '" + dir / "checkout/deps.sh" + "' '" + dir / "bin/dpkg-query" + "' '" +
                                        dir / "bin/apt-get" + "' && PATH='" + dir / "bin" + "':$PATH TBQ_APT_WAIT='" +
                                        c.wait + "' '" + dir / "checkout/deps.sh" + "' --tests 2>&1",
                                    &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.code) << out;
    EXPECT_EQ(out, c.said);
  }
  // The Windows build's script checks it first as well, before it looks at
  // what is missing.
  writeBytes(dir / "checkout/tools/build-windows.sh",
             readBytes(std::string(TBQ_SOURCE_DIR) + "/tools/build-windows.sh"));
  for (const Case& c : cases) {
    if (c.code == 0) continue;
    SCOPED_TRACE(std::string("build-windows.sh ") + c.wait);
    int st = 0;
    std::string out = commandOutput("PATH='" + dir / "bin" + "':$PATH TBQ_APT_WAIT='" + c.wait + "' bash '" +
                                        dir / "checkout/tools/build-windows.sh" + "' --deps-only 2>&1",
                                    &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
    EXPECT_EQ(out, std::string("build-windows.sh: ") + (c.said + strlen("deps.sh: "))) << out;
  }
}

// Without the network the Windows build cannot fetch the sources of its
// libraries: after apt-get's own errors it says, in a line of its own, what
// the sources are for, that they need the network, and what to do. apt-get,
// apt-cache and dpkg-query are stand-ins here (every package installed, no
// network), and so is tee, through which the script would add a source
// entry to the system's lists.
TEST(SetupScripts, BuildWindowsSaysItsLibrariesNeedTheNetwork) {
  struct Case {
    const char* what;
    int updateCode;  // apt-get update's exit code
    int code;  // the script's
  };
  const Case cases[] = {
      {"apt-get update fails", 100, 100},
      {"apt-get update passes over what it cannot reach, the download fails", 0, 1},
  };
  const std::string line =
      "build-windows: the Windows libraries are built once from Debian's source packages, which apt-get fetches "
      "from the network: connect this PC to the network (or let apt-get reach its mirrors) and run "
      "tools/build-windows.sh again; later runs reuse the libraries built in ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(makeDir(dir / "checkout"));
    ASSERT_TRUE(makeDir(dir / "checkout/tools"));
    ASSERT_TRUE(makeDir(dir / "bin"));
    for (const char* f : {"tools/build-windows.sh", "tools/apt.sh"})
      writeBytes(dir / (std::string("checkout/") + f), readBytes(std::string(TBQ_SOURCE_DIR) + "/" + f));
    writeTextFile(dir / "bin/dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n");
    writeTextFile(dir / "bin/apt-get",
                  "#!/bin/sh\n"
                  "[ \"$3\" = update ] && { echo 'E: Temporary failure resolving deb.debian.org' >&2; exit " +
                      std::to_string(c.updateCode) +
                      "; }\n"
                      "echo \"E: Unable to find a source package for $3\" >&2; exit 100\n");
    writeTextFile(dir / "bin/apt-cache", "#!/bin/sh\nexit 0\n");
    writeTextFile(dir / "bin/tee", "#!/bin/sh\ncat > /dev/null\n");
    int st = 0;
    std::string out = commandOutput("chmod +x '" + dir / "bin" + "'/* && PATH='" + dir / "bin" +
                                        "':$PATH SUDO= TBQ_APT_WAIT=120 TBQ_WIN_CACHE='" + dir / "cache" + "' bash '" +
                                        dir / "checkout/tools/build-windows.sh" + "' --deps-only 2>&1",
                                    &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.code) << out;
    EXPECT_TRUE(out.size() >= line.size() && out.rfind(line + dir / "cache\n") == out.size() - line.size() -
                                                   (dir / "cache\n").size())
        << out;
  }
}

// The progress line of the native code's compile counts one file more at
// each compile, also when several end together: each waits here, once its
// object file is written, until all four are, so that every count is taken
// with all four objects there. A file compiled again with its object file
// newer already (the first build with the game's image compiles again the
// files the generator left as they were: the compile command is another)
// counts as compiled all along and says nothing.
TEST(SetupScripts, CompileProgressCountsEachFileOnce) {
  struct Case {
    const char* what;
    const char* before;  // the object files there before, newer than their sources
    int first;  // the count of the first line
  };
  const Case cases[] = {
      {"the first build", "", 1},
      {"two files left as they were and compiled again", "obj/c.cpp.o obj/d.cpp.o", 3},
  };
  const char* names[] = {"a", "b", "c", "d"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(makeDir(dir / "gen"));
    ASSERT_TRUE(makeDir(dir / "obj"));
    for (const char* n : names) writeTextFile(dir / ("gen/" + std::string(n) + ".cpp"), "");
    writeTextFile(dir / "cc",
                  "#!/bin/sh\n"
                  "prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && obj=$a; prev=$a; done\n"
                  "touch \"$obj\"\n"
                  "d=$(dirname \"$obj\")\n"
                  "i=0; until [ -e \"$d/a.cpp.o\" ] && [ -e \"$d/b.cpp.o\" ] && [ -e \"$d/c.cpp.o\" ] && "
                  "[ -e \"$d/d.cpp.o\" ]; do i=$((i+1)); [ $i -gt 1000 ] && break; sleep 0.01; done\n");
    std::string script = "chmod +x cc\ntouch -d '1 minute ago' gen/*.cpp\n";
    if (*c.before) script += std::string("touch ") + c.before + "\n";
    for (const char* n : names)
      script += std::string("sh '") + TBQ_SOURCE_DIR + "/cmake/compile_progress.sh' 'native code' ./cc -c gen/" + n +
                ".cpp -o obj/" + n + ".cpp.o > " + n + ".line &\n";
    script += "wait\ncat a.line b.line c.line d.line | sort\n";
    writeTextFile(dir / "t.sh", script);
    int st = 0;
    std::string out = commandOutput("cd '" + dir.path + "' && sh t.sh 2>&1", &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::string want;
    for (int k = c.first; k <= 4; k++)
      want += "native code: " + std::to_string(k) + " of 4 files compiled, 1 min 0 s since they were generated\n";
    EXPECT_EQ(std::regex_replace(out, std::regex("1 min [0-9]+ s"), "1 min 0 s"), want);
    // Every object file is there, and no mark of a compile is left.
    EXPECT_EQ(commandOutput("cd '" + dir.path + "' && ls obj | grep -v '^compile_progress.lock$'", &st),
              "a.cpp.o\nb.cpp.o\nc.cpp.o\nd.cpp.o\n");
  }
}
