// The code generator's command line (see README.md):
//
//   recomp --out DIR [--rom IMAGE [--fingerprint FILE] --list FILE... [--strict]]
//          [--banks 00,80,...] [--parts N] [--other NAME]
//
// With --fingerprint the image is first compared with the bytes the file
// lists; a difference stops the generator before it reads the lists. A line
// the lists cannot hold stops it too. A count the image does not reproduce is
// printed with every other difference and a summary line, and the code is
// still written as the rules give it; --strict stops there instead.
// Without --rom it writes a table with every bank null and rc_insn_count 0
// (and empty files for the listed banks), which builds an interpreter-only
// program.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recomp.h"
#include "romfile.h"

static int usage(const char* why = nullptr) {
  if (why) fprintf(stderr, "recomp: %s\n", why);
  fprintf(stderr,
          "usage: recomp --out DIR [--rom IMAGE [--fingerprint FILE] --list FILE... [--strict]] "
          "[--banks 00,80,...] [--parts N] [--other NAME]\n");
  return 2;
}

static bool allOf(const std::string& s, int (*is)(int)) {
  for (char c : s)
    if (!is((unsigned char)c)) return false;
  return !s.empty();
}

int rg_command(int argc, const char* const* argv) {
  std::string rom, fingerprint;
  std::vector<std::string> lists;
  RgOutput out;
  bool strict = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--out" && (v = val())) {
      out.dir = v;
    } else if (a == "--rom" && (v = val())) {
      rom = v;
    } else if (a == "--fingerprint" && (v = val())) {
      fingerprint = v;
    } else if (a == "--list" && (v = val())) {
      lists.push_back(v);
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--parts" && (v = val())) {
      out.parts = allOf(v, isdigit) && strlen(v) <= 2 ? atoi(v) : 0;
      if (out.parts < 1 || out.parts > 64) return usage("--parts takes a number of files from 1 to 64");
    } else if (a == "--other" && (v = val())) {
      out.otherFile = v;
    } else if (a == "--banks" && (v = val())) {
      std::string s = v;
      size_t p = 0;
      while (p < s.size()) {
        size_t c = s.find_first_of(",;", p);
        if (c == std::string::npos) c = s.size();
        std::string b = s.substr(p, c - p);
        if (b.size() != 2 || !allOf(b, isxdigit))
          return usage("--banks takes banks of two hex digits, separated by commas");
        out.banks.push_back((int)strtol(b.c_str(), nullptr, 16));
        p = c + 1;
      }
    } else {
      return usage();
    }
  }
  if (out.dir.empty()) return usage();

  const auto t0 = std::chrono::steady_clock::now();
  RgList list;
  RgResult res;
  std::string err;
  RgImage img;
  struct Free {
    RgImage& img;
    ~Free() {
      if (img.snes) rg_freeImage(img);
    }
  } freeImage{img};
  if (!rom.empty()) {
    std::vector<uint8_t> bytes;
    if (romfile_read(rom, bytes, err, rg_baseName(rom)) != romFileOk) {
      fprintf(stderr, "recomp: %s\n", err.c_str());
      return 1;
    }
    if (!rg_loadImage(img, bytes, err)) {
      fprintf(stderr, "recomp: %s: %s\n", rg_baseName(rom).c_str(), err.c_str());
      return 1;
    }
    if (!fingerprint.empty()) {
      std::string text;
      std::vector<RgFpRecord> fp;
      if (!rg_readText(fingerprint, text, &err)) {
        fprintf(stderr, "recomp: cannot read the fingerprint %s (%s)\n", rg_baseName(fingerprint).c_str(), err.c_str());
        return 1;
      }
      if (!rg_parseFingerprint(text, rg_baseName(fingerprint), fp, err) ||
          !rg_checkFingerprint(img, fp, rg_baseName(fingerprint), err)) {
        fprintf(stderr, "recomp: %s: %s\n", rg_baseName(rom).c_str(), err.c_str());
        return 1;
      }
    }
    for (const std::string& l : lists) {
      std::string text;
      if (!rg_readText(l, text, &err)) {
        fprintf(stderr, "recomp: cannot read the entry list %s (%s)\n", rg_baseName(l).c_str(), err.c_str());
        return 1;
      }
      if (!rg_parseList(text, rg_baseName(l), list, err)) {
        fprintf(stderr, "recomp: %s\n", err.c_str());
        return 1;
      }
    }
    if (!rg_checkList(list, err)) {
      fprintf(stderr, "recomp: the entry lists cannot stand as written:\n%s\n", err.c_str());
      return 1;
    }
    if (!rg_resolve(img, list, res, err)) {
      if (strict || res.listErrors > 0) {
        fprintf(stderr, "recomp: the entry counts differ from the list:\n%s", err.c_str());
        return 1;
      }
      // A count that differs changes only what runs natively: an entry the
      // lists miss runs in the interpreter, an extra one is compiled from the
      // image's own bytes and guarded by its key. The build goes on.
      printf("recomp: the entry counts differ from the list:\n%s", err.c_str());
      printf(
          "recomp: %d count%s of the entry lists differ%s on this image (listed above); the code "
          "is generated as the rules give it (--strict, or -DTBQ_STRICT_ENTRIES=ON, stops "
          "here instead)\n",
          res.differences, res.differences == 1 ? "" : "s", res.differences == 1 ? "s" : "");
    }
  } else if (!lists.empty() || !fingerprint.empty()) {
    fprintf(stderr, "recomp: an entry list or a fingerprint needs a ROM image (--rom)\n");
    return 1;
  }
  long lines = 0;
  if (!rg_emit(&img, list, res, out, err, &lines)) {
    fprintf(stderr, "recomp: %s\n", err.c_str());
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::set<uint32_t> chunks;
  for (const RgEntry& e : res.entries) chunks.insert(e.adr >> 10);
  for (const RgWindow& w : list.windows) chunks.insert(w.start >> 10);
  printf("recomp: %d entries in %d chunks (%d non-ROM dropped, %d excluded); %ld lines in %.2fs\n",
         (int)res.entries.size(), (int)chunks.size(), res.droppedNonRom, res.excluded, lines, secs);
  return 0;
}
