// Runs copies of the program end to end: each in a fresh temporary folder
// (the program names all its files from its own folder), headless with
// SDL's dummy drivers.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#ifdef TBQ_TESTROM_PROGRAM
// These paths are fixed when the tests are compiled. In a build without the macros they are null,
// which NEED_TEST_PROGRAM turns into a skip.
[[maybe_unused]] const char* programPath = TBQ_TESTROM_PROGRAM;
[[maybe_unused]] const char* faultProgramPath = TBQ_TESTROM_FAULT_PROGRAM;
[[maybe_unused]] const char* imagePath = TBQ_TESTROM_IMAGE;
#else
[[maybe_unused]] const char* programPath = nullptr;
[[maybe_unused]] const char* faultProgramPath = nullptr;
[[maybe_unused]] const char* imagePath = nullptr;
#endif

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the first Sandbox: the constructor makes strings of these paths and must not get null.
// The fault program's path is not checked here.
#define NEED_TEST_PROGRAM()                                                                            \
  do {                                                                                                 \
    if (!programPath || !exists(programPath) || !imagePath || !exists(imagePath))                     \
      GTEST_SKIP() << "the public test ROM (../shared/testroms/cpu/gilyon/cputest.sfc) is not present"; \
  } while (0)

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline std::vector<uint8_t> readBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::string readText(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Little-endian: 78 56 34 12 reads as 0x12345678. The caller makes sure that o + 3 is inside b.
// The top byte is widened to unsigned before its shift, since a value of 0x80 or more would not
// fit an int.
inline uint32_t u32(const std::vector<uint8_t>& b, size_t o) {
  return (uint32_t)(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (uint32_t)b[o + 3] << 24);
}

struct Result {
  int code;
  std::string out;
};

// A temporary folder holding a copy of the program and, unless asked not to,
// the test ROM under the game's file name.
struct Sandbox {
  std::string dir;
  explicit Sandbox(bool withRom = true, const char* program = programPath, const char* image = imagePath) {
    char t[] = "/tmp/tbq_modes_XXXXXX";
    dir = mkdtemp(t);
    dir += "/";
    sh("cp '" + std::string(program) + "' '" + dir + "tbq'");
    if (withRom) sh("cp '" + std::string(image) + "' '" + dir + "Tobrakin (USA).sfc'");
  }
  ~Sandbox() { sh("rm -rf '" + dir + "'"); }
  // ADD_FAILURE records the failure and goes on, so this can serve the constructor and the
  // destructor, where an ASSERT, which returns, cannot stand.
  static void sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "command failed";
  }
  void mkdirs(const char* rel) { sh("mkdir -p '" + dir + rel + "'"); }
  std::string operator/(const std::string& n) const { return dir + n; }
  // args and env go to the shell unquoted, so each may hold several words. env comes after the
  // dummy drivers, and a later assignment of the same name wins, so a test can choose another
  // driver.
  Result run(const std::string& args, const std::string& env = "") const {
    std::string cmd = "cd '" + dir +
                      "' && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + env +
                      " ./tbq " + args + " 2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // An exit with 3 gives 3. If a signal ends the shell, the code is -1; a shell that outlives
    // the program reports 128 plus the signal instead, as 139 for signal 11.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // A missing folder gives an empty list, as ls prints no names and its message is dropped. Names
  // that start with a dot are left out.
  std::vector<std::string> files(const char* rel) const {
    std::vector<std::string> names;
    std::string cmd = "ls -1 '" + dir + rel + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      names.push_back(s);
    }
    if (p) pclose(p);
    return names;
  }
};


// Runs a shell script in a private network namespace with only the loopback
// interface up; false when namespaces are not available here.
inline bool inNetNamespace(const Sandbox& box, const std::string& script, std::string& out) {
  // A trial run first, so that a refused namespace is told apart from a failing script. -r maps
  // the user to root inside, which the script needs to bring the interface up.
  if (system("unshare -rn true >/dev/null 2>&1") != 0) return false;
  std::string path = box / "run.sh";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  fprintf(f, "ip link set lo up\nexport SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n%s\n", script.c_str());
  fclose(f);
  std::string cmd = "cd '" + box.dir + "' && unshare -rn sh run.sh 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // True says that the script was started, not that it succeeded: its exit status is dropped, so
  // the caller judges by the text added to out.
  return true;
}

}  // namespace
