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
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "romid.h"
#include "test_host_files.h"

namespace {

// Shell functions: `watch PID SECONDS` starts a watchdog ($dog) that kills
// the process PID once SECONDS have passed; `unwatch` ends the watchdog $dog
// and waits for it. The watchdog is one process that looks ten times a
// second and ends by itself once PID is gone or it is told to by a file of
// its own (a signal could come before a trap was set, and leave a timer
// running on past the test).
[[maybe_unused]] const char* watchdog =
    "watch() { sh -c 'i=0; while [ $i -lt $(($2 * 10)) ]; do [ -e \"${TMPDIR:-/tmp}/tbq_unwatch.$$\" ] && exit 0; "
    "kill -0 \"$1\" || exit 0; sleep 0.1; i=$((i+1)); done; kill -KILL \"$1\"' watch \"$1\" \"$2\" "
    "> /dev/null 2>&1 & dog=$!; }\n"
    "unwatch() { : > \"${TMPDIR:-/tmp}/tbq_unwatch.$dog\"; wait $dog 2>/dev/null; "
    "rm -f \"${TMPDIR:-/tmp}/tbq_unwatch.$dog\"; }\n";

// Shell function: `untilSaid PID FILE PATTERN SECONDS` waits until FILE has
// a line that matches PATTERN (grep's), the process PID has ended, or
// SECONDS have passed, whichever comes first.
[[maybe_unused]] const char* untilSaid =
    "untilSaid() { i=0; until grep -q \"$3\" \"$2\" 2>/dev/null; do kill -0 \"$1\" 2>/dev/null || return 0; "
    "i=$((i+1)); [ $i -gt $(($4 * 50)) ] && return 0; sleep 0.02; done; }\n";

#ifdef TBQ_TESTROM_PROGRAM
[[maybe_unused]] const char* programPath = TBQ_TESTROM_PROGRAM;
[[maybe_unused]] const char* faultProgramPath = TBQ_TESTROM_FAULT_PROGRAM;
[[maybe_unused]] const char* imagePath = TBQ_TESTROM_IMAGE;
#else
[[maybe_unused]] const char* programPath = nullptr;
[[maybe_unused]] const char* faultProgramPath = nullptr;
[[maybe_unused]] const char* imagePath = nullptr;
#endif

#define NEED_TEST_PROGRAM()                                                                             \
  do {                                                                                                  \
    if (!programPath || !exists(programPath) || !imagePath || !exists(imagePath))                       \
      GTEST_SKIP() << "the public test ROM (../shared/testroms/cpu/gilyon/cputest.sfc) is not present"; \
  } while (0)

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline std::string readText(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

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
  static void sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "command failed";
  }
  void mkdirs(const char* rel) { sh("mkdir -p '" + dir + rel + "'"); }
  std::string operator/(const std::string& n) const { return dir + n; }
  Result run(const std::string& args, const std::string& env = "") const {
    std::string cmd = "cd '" + dir +
                      "' && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + env +
                      " ./tbq " + args + " 2>&1";
    int st = -1;
    Result r{-1, commandOutput(cmd, &st)};
    r.code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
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

// Runs a shell script (sh) in the sandbox's folder, its output dropped;
// true when it ended with exit code 0.
inline bool runHere(const Sandbox& box, const std::string& script) {
  std::string path = box / "run.sh";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs(script.c_str(), f);
  fclose(f);
  return system(("cd '" + box.dir + "' && sh run.sh > /dev/null 2>&1").c_str()) == 0;
}

// Runs a shell script in a private network namespace with only the loopback
// interface up; false when namespaces are not available here.
inline bool inNetNamespace(const Sandbox& box, const std::string& script, std::string& out) {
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
  return true;
}

// A caller's HELLO for the ROM `image`, as printf escapes for a shell
// script (empty when the image is empty: it could not be read).
inline std::string helloForPrintf(const std::vector<uint8_t>& image) {
  if (image.empty()) return "";
  uint32_t crc = romid_crcRegister(image.data(), image.size());
  char hello[200] = "\\x01\\x0c\\x00\\x00\\x00TBQ1NET1";
  for (int i = 0; i < 4; i++) snprintf(hello + strlen(hello), 8, "\\x%02x", (crc >> (8 * i)) & 0xff);
  return hello;
}

// Runs `script` (sh) in a folder that is a small tmpfs of its own (a private
// user and mount namespace) holding only a copy of `program` as "tbq" and of
// `image` as the game's ROM, filled up so that nothing more fits. The script
// gets a folder with room as $1: its out.txt and rc.txt are returned in
// `out` and `rc`. False when no such namespace can be made here.
inline bool onFullDisk(const std::string& program, const std::string& image, const std::string& script,
                       std::string& out, std::string& rc) {
  if (system("unshare -rm true > /dev/null 2>&1") != 0) return false;
  struct stat ps, is;
  if (stat(program.c_str(), &ps) != 0 || stat(image.c_str(), &is) != 0) return false;
  Sandbox box(false, program.c_str(), image.c_str());
  box.mkdirs("disk");
  box.mkdirs("room");
  long kib = (long)((ps.st_size + is.st_size) / 1024) + 256;
  std::string inner =
      "d=$(pwd)\n"
      "mount -t tmpfs -o size=" +
      std::to_string(kib) +
      "k tmpfs \"$d\" || exit 3\n"
      "cd / && cd \"$d\" || exit 4\n"
      "cp '" +
      program + "' tbq && cp '" + image +
      "' 'Tobrakin (USA).sfc' || exit 4\n"
      "dd if=/dev/zero of=filler bs=4096 > /dev/null 2>&1\n"
      "dd if=/dev/zero of=filler2 bs=1 > /dev/null 2>&1\n"
      "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy\n"
      "unset DISPLAY WAYLAND_DISPLAY\n" +
      script + "\n";
  FILE* f = fopen((box / "inner.sh").c_str(), "w");
  if (!f) return false;
  fputs(inner.c_str(), f);
  fclose(f);
  std::string cmd = "cd '" + box.dir + "disk' && unshare -rm sh ../inner.sh '" + box.dir + "room' > /dev/null 2>&1";
  int st = system(cmd.c_str());
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 3) return false;
  out = readText(box / "room/out.txt");
  rc = readText(box / "room/rc.txt");
  return true;
}

}  // namespace
