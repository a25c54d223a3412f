// Speed of the machine (a benchmark, not a test), everything measured in
// this one run:
// 1. frames per second of the step-by-step machine (every path in its
//    reference form, snes_useReference) and of the batched one on five
//    images (CPUADC, cputest and SPC700ADC from the shared test material,
//    and the two picture demos built here), their ratios and the geometric
//    mean of the ratios;
// 2. generated native code against the interpreter on CPUADC and on
//    cputest (the batched machine both times; the code built as a player's
//    build is; each image's code in a program of its own, native_speed);
// 3. the time to build the over-generated program of CPUADC (every byte
//    offset of its 32 KiB in all four states, 131,072 entries) with the
//    player's compiler flags, in parallel.
// The machine against an older build of itself is speed_against.sh's, what
// save states cost beside a frame bench_state's.
//   bench_speed [FRAMES] [--jobs N] [--no-compile]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu.h"
#include "demorom.h"
#include "overgen_command.h"
#include "romrun.h"
#include "speed_measure.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 600, jobs = 8;
  bool compile = true;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--jobs") && i + 1 < argc) {
      jobs = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--no-compile")) {
      compile = false;
    } else if (atoi(argv[i]) > 0) {
      frames = atoi(argv[i]);
    } else {
      printf("usage: bench_speed [FRAMES] [--jobs N] [--no-compile]\n");
      return 1;
    }
  }
  if (jobs < 1) jobs = 1;
  // The machine prints a few lines per ROM it loads; the results go to the
  // end of the output.
  struct Image {
    const char* name;
    std::vector<uint8_t> rom;
  };
  std::vector<Image> images;
  for (const char* path : {"testroms/cpu/peterlemon/CPUADC.sfc", "testroms/cpu/gilyon/cputest.sfc",
                           "testroms/spc/peterlemon/SPC700ADC.sfc"}) {
    Image im{strrchr(path, '/') + 1, {}};
    if (!rr_readFile(rr_shared(path), im.rom)) {
      printf("bench_speed: ../shared/%s is absent; the shared test material is needed\n", path);
      return 1;
    }
    images.push_back(im);
  }
  images.push_back({"demo layers", demorom::layers()});
  images.push_back({"demo mode7", demorom::mode7()});

  std::vector<std::string> lines;
  char line[256];
  double logSum = 0;
  for (const Image& im : images) {
    double step, fast;
    sm_bestOfBoth(im.rom, frames, 3, true, nullptr, false, nullptr, &step, &fast);
    snprintf(line, sizeof line, "  %-14s step-by-step %7.1f frames/s, batched %7.1f frames/s, ratio %.2f", im.name,
             step, fast, step > 0 ? fast / step : 0.0);
    lines.push_back(line);
    logSum += std::log(fast / step);
  }
  snprintf(line, sizeof line, "  geometric mean of the ratios: %.2f", std::exp(logSum / images.size()));
  lines.push_back(line);

  // Each image's generated code is a program of its own (native_speed).
  const struct {
    const char* name;
    const char* image;
    const char* program;
  } natives[] = {{"CPUADC", "testroms/cpu/peterlemon/CPUADC.sfc", BENCH_NATIVE_CPUADC},
                 {"cputest", "testroms/cpu/gilyon/cputest.sfc", BENCH_NATIVE_CPUTEST}};
  for (const auto& n : natives) {
    std::string result = "not built (the shared test material was absent at configure time)";
    if (n.program[0] != 0) {
      result = "the measuring program FAILED";
      const std::string cmd = std::string("'") + n.program + "' '" + rr_shared(n.image) + "' " + std::to_string(frames);
      if (FILE* p = popen(cmd.c_str(), "r")) {
        std::string last;
        for (char buf[256]; fgets(buf, sizeof buf, p);) last = buf;
        if (pclose(p) == 0 && !last.empty()) result = last.substr(0, last.find('\n'));
      }
    }
    lines.push_back(std::string("  native code on ") + n.name + ": " + result);
  }

  if (compile) {
    const fs::path dir = fs::temp_directory_path() / ("bench_speed_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string rom = rr_shared("testroms/cpu/peterlemon/CPUADC.sfc");
    const std::string gen = og_command(BENCH_RECOMP, BENCH_SOURCE_DIR, rom, dir.string(), 16) + " > /dev/null";
    auto t0 = Clock::now();
    if (run(gen) != 0) {
      lines.push_back("  compile: the generator failed");
    } else {
      const double genSecs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".cpp") files.push_back(e.path());
      // a ninja file, so that the jobs run in parallel as a build's do
      FILE* nf = fopen((dir / "build.ninja").string().c_str(), "w");
      fprintf(nf, "rule cxx\n  command = %s %s -c $in -o $out\n", BENCH_CXX, BENCH_CXX_FLAGS);
      for (size_t i = 0; i < files.size(); i++) fprintf(nf, "build o%zu.o: cxx %s\n", i, files[i].string().c_str());
      fclose(nf);
      t0 = Clock::now();
      const int rc = run("ninja -j " + std::to_string(jobs) + " -C '" + dir.string() + "' > /dev/null");
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      snprintf(line, sizeof line,
               "  over-generated program (131,072 entries, %zu files): generated in %.1f s, "
               "built in %.1f s with %d jobs%s",
               files.size(), genSecs, secs, jobs, rc == 0 ? "" : " (the compiler FAILED)");
      lines.push_back(line);
    }
    fs::remove_all(dir);
  }

  printf("bench_speed: %d frames per run, best of 3\n", frames);
  for (const std::string& l : lines) printf("%s\n", l.c_str());
  return 0;
}
