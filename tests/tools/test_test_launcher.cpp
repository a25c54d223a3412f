// The test launcher every CTest test runs under (test_launcher.cpp): a test
// that leaves a process running fails with the process named, and the
// process is gone afterwards; a test that ends everything keeps its exit
// code.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* launcher = TBQ_TEST_LAUNCHER_PROGRAM;

struct Outcome {
  int code;
  std::string out;
};

// Runs the shell script under the launcher.
Outcome underLauncher(const std::string& script) {
  std::string cmd = std::string("'") + launcher + "' sh -c '" + script + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{-1, ""};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

// Whatever the test ran, the tests of this build run under the launcher.
TEST(TestLauncher, EveryTestRunsUnderIt) {
  EXPECT_NE(getenv("TBQ_TEST_LAUNCHER"), nullptr)
      << "this test does not run under the test launcher: run it with ctest (tests/CMakeLists.txt puts every test "
         "under it)";
}

TEST(TestLauncher, KeepsTheExitCodeOfATestThatEndsEverything) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"sleep 0.1 & wait", 0},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome r = underLauncher(c.script);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out.find("test launcher"), std::string::npos) << r.out;
  }
}

// A background job, an orphan whose parent ended, and the program under a
// `timeout` whose timer was killed instead of it: each fails the test, is
// named and is gone afterwards.
TEST(TestLauncher, FailsATestThatLeavesAProcessAndEndsIt) {
  const char* cases[] = {
      "sleep 61 & echo $! > PIDFILE",
      "(sleep 61 & echo $! > PIDFILE) ; exit 0",
      "timeout -s KILL 60 sleep 61 & t=$!; sleep 0.2; pgrep -P $t > PIDFILE; kill -KILL $t",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    char dir[] = "/tmp/tbq_launcher_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pid";
    std::string script = c;
    script.replace(script.find("PIDFILE"), 7, pidFile);
    Outcome r = underLauncher(script);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("test launcher: the test left 1 process running at its end"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": sleep 61\n"), std::string::npos) << r.out;
    FILE* f = fopen(pidFile.c_str(), "r");
    int pid = 0;
    ASSERT_TRUE(f);
    EXPECT_EQ(fscanf(f, "%d", &pid), 1);
    fclose(f);
    ASSERT_GT(pid, 1);
    EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " is still there";
    remove(pidFile.c_str());
    rmdir(dir);
  }
}
