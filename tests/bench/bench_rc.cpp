// Benchmark of the generated code (not a test): for the CPU-heavy test ROMs
// the speed on generated code against the interpreter alone, measured in one
// run of each generated test program; then the generator's time and the
// compile time of the over-generated set of one 32 KiB CPU ROM, as lines of
// generated code per second of compilation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "overgen_command.h"
#include "romrun.h"

namespace fs = std::filesystem;

// Runs cmd through the shell and returns what it wrote to standard output; standard error is not
// collected. *status receives the raw wait status from pclose, and if popen fails it keeps its old
// value and the result is empty.
static std::string capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Skips trailing newlines, then cuts after the newline before them: for "a\nb\n" e is 2 and b is
// 1, so one character from index 2, "b", is returned. Text that is empty or all newlines gives "".
static std::string lastLine(const std::string& s) {
  size_t e = s.find_last_not_of('\n');
  if (e == std::string::npos) return "";
  size_t b = s.rfind('\n', e);
  return s.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1) + 1);
}

// Counts newline characters, so a last line without one is not counted; a file that cannot be
// opened counts as 0.
static long countLines(const fs::path& p) {
  FILE* f = fopen(p.string().c_str(), "rb");
  if (!f) return 0;
  long n = 0;
  int c;
  while ((c = fgetc(f)) != EOF) n += c == '\n';
  fclose(f);
  return n;
}

int main() {
  const std::string build = RC_BUILD_DIR, src = RC_SOURCE_DIR;
  struct Rom {
    const char* name;
    const char* path;
    int frames;
  } roms[] = {{"cputest", "testroms/cpu/gilyon/cputest.sfc", 600},
              {"cpu_ADC", "testroms/cpu/peterlemon/CPUADC.sfc", 120},
              {"cpu_MOV", "testroms/cpu/peterlemon/CPUMOV.sfc", 120},
              {"cpu_PHL", "testroms/cpu/peterlemon/CPUPHL.sfc", 120},
              {"spc_ADC", "testroms/spc/peterlemon/SPC700ADC.sfc", 600}};
  for (const Rom& r : roms) {
    const std::string rom = rr_shared(r.path);
    const std::string prog = build + "/rcv_" + r.name;
    // Either file may be absent; that row is then reported as skipped and the other ROMs still
    // run.
    if (!rr_exists(rom) || !rr_exists(prog)) {
      printf("%-10s skipped (ROM or its generated program absent)\n", r.name);
      continue;
    }
    int st = 0;
    const std::string out = capture("'" + prog + "' '" + rom + "' " + std::to_string(r.frames) + " --bench", &st);
    printf("%-10s %d frames: %s\n", r.name, r.frames, lastLine(out).c_str());
  }

  // The generator and the compiler on the over-generated set.
  const std::string rom = rr_shared("testroms/cpu/peterlemon/CPUADC.sfc");
  if (!rr_exists(rom)) {
    printf("over-generation skipped (ROM absent)\n");
    return 0;
  }
  // The process id in the name keeps two runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("bench_rc_" + std::to_string(getpid()));
  fs::create_directories(dir);
  int st = 0;
  auto t0 = std::chrono::steady_clock::now();
  const std::string gen = capture(og_command(build + "/recomp", src, rom, dir.string(), 32), &st);
  const double genSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("generator: %s (%.2f s wall)\n", lastLine(gen).substr(8).c_str(), genSecs);

  std::vector<fs::path> files;
  long lines = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Sources of 100 lines or fewer are neither compiled nor counted in the totals.
    if (e.path().extension() == ".cpp" && countLines(e.path()) > 100) {
      files.push_back(e.path());
      lines += countLines(e.path());
    }
  }
  const std::string inc = " -I'" + src + "/gen' -I'" + src + "/src' -I'" + src + "/snes'";
  struct Flags {
    const char* name;
    const char* flags;
    bool all;
  } flagSets[] = {{"-O0 (as the test builds it)", "-O0 -DRC_NO_FORCE_INLINE", true},
                  {"-O1, one file (one chunk)", "-O1", false},
                  {"-O2, one file (one chunk)", "-O2", false}};
  // The files are compiled one after another, so the time is their sum. A set without `all` stops
  // after files[0], which is the same file for -O1 and -O2, so those two rates compare directly.
  for (const Flags& f : flagSets) {
    long l = 0;
    t0 = std::chrono::steady_clock::now();
    for (const fs::path& p : files) {
      const std::string cmd = std::string(RC_CXX) + " -std=c++20 -ffp-contract=off " + f.flags + inc + " -c '" +
                              p.string() + "' -o /dev/null";
      capture(cmd, &st);
      l += countLines(p);
      if (!f.all) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rate uses only the lines this set compiled: 50,000 lines in 20 s print as 2500 lines/s.
    printf("compile %s: %ld lines in %.1f s, %.0f lines/s\n", f.name, l, secs, secs > 0 ? l / secs : 0.0);
  }
  printf("over-generated set: %ld lines in %zu files\n", lines, files.size());
  // Only now can the folder go, since every compile above reads its sources from there.
  fs::remove_all(dir);
  return 0;
}
