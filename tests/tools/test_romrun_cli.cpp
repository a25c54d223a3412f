// The ROM runner's command line: whatever it is given, it ends, and a
// command it cannot carry out fails with a line that says why.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_host_files.h"

namespace {

struct Outcome {
  int code;
  std::string out;
};

// `args` reaches the shell as it stands, so callers quote their paths. Error output is joined to
// the rest, and a run killed after 60 seconds cannot give the code 1 that the test expects.
Outcome romrun(const std::string& args) {
  std::string cmd = "timeout -s KILL 60 '" TBQ_ROMRUN_PROGRAM "' " + args + " 2>&1";
  int st = -1;
  Outcome r{-1, commandOutput(cmd, &st)};
  // -1 lies outside the exit codes 0 to 255, so a missing status or a death by signal cannot pass
  // for a normal end.
  r.code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(RomrunCommandLine, RefusesWhatItCannotDo) {
  const std::string rom = "'" TBQ_SHARED_DIR "/testroms/cpu/gilyon/cputest.sfc'";
  struct Case {
    std::string args;
    const char* message;
  };
  // Only the /dev/zero row gets as far as reading an image; the others are refused while the
  // arguments are parsed.
  const Case cases[] = {
      {"/dev/zero 10", "romrun: /dev/zero is a device or a pipe, not a ROM image file"},
      {rom + " 10x", "10x: FRAMES must be a number from 0 to 100000000"},
      {rom + " -1", "-1: FRAMES must be a number from 0 to 100000000"},
      {rom + " 2 --bogus x", "romrun: unknown option --bogus"},
      {rom + " 2 --png", "romrun: --png needs a value"},
      {rom + " 2 --soft-reset-at 1y", "romrun: --soft-reset-at 1y: the value must be a frame number"},
  };
  for (const Case& c : cases) {
    Outcome r = romrun(c.args);
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out;
    // The message is searched for within the output because the usage text can follow it.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
}
