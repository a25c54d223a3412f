// The code generator's command line (see README.md):
//
//   recomp --out DIR [--rom IMAGE [--fingerprint FILE] --list FILE... [--strict]]
//          [--banks 00,80,...] [--parts N] [--other NAME] [--written-note TEXT]
//
// With --fingerprint the image is first compared with the bytes the file
// lists; a difference stops the generator before it reads the lists. A line
// the lists cannot hold stops it too. A count the image does not reproduce is
// written with every other difference into DIR/entry_differences.txt, which a
// summary line names, and the code is still written as the rules give it;
// --strict stops there instead, with the differences on standard error.
// --written-note is printed last when any file was written anew (what the
// build does with them next).
// Without --rom it writes a table with every bank null and rc_insn_count 0
// (and empty files for the listed banks), which builds an interpreter-only
// program.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recomp.h"
#include "romfile.h"

static int usage(const char* why = nullptr) {
  if (why) fprintf(stderr, "recomp: %s\n", why);
  fprintf(stderr,
          "usage: recomp --out DIR [--rom IMAGE [--fingerprint FILE] --list FILE... [--strict]] "
          "[--banks 00,80,...] [--parts N] [--other NAME] [--written-note TEXT]\n");
  return 2;
}

static bool allOf(const std::string& s, int (*is)(int)) {
  for (char c : s)
    if (!is((unsigned char)c)) return false;
  return !s.empty();
}

// What the command line asks for.
struct RgOptions {
  std::string rom, fingerprint;
  std::vector<std::string> lists;
  RgOutput out;
  bool strict = false;
  std::string writtenNote;  // said when a file was written anew
};

// "00,80;7e" into bank numbers; false on a bank that is not two hex digits.
static bool parseBanks(const std::string& s, std::vector<int>& banks) {
  size_t p = 0;
  while (p < s.size()) {
    size_t c = s.find_first_of(",;", p);
    if (c == std::string::npos) c = s.size();
    std::string b = s.substr(p, c - p);
    if (b.size() != 2 || !allOf(b, isxdigit)) return false;
    banks.push_back((int)strtol(b.c_str(), nullptr, 16));
    p = c + 1;
  }
  return true;
}

// The option `a` with its value `v` into `o`: 0 when it stands, -1 when
// there is no such option, else the usage error's exit code.
static int valueOption(const std::string& a, const char* v, RgOptions& o) {
  if (a == "--out") {
    o.out.dir = v;
  } else if (a == "--rom") {
    o.rom = v;
  } else if (a == "--fingerprint") {
    o.fingerprint = v;
  } else if (a == "--list") {
    o.lists.push_back(v);
  } else if (a == "--parts") {
    o.out.parts = allOf(v, isdigit) && strlen(v) <= 2 ? atoi(v) : 0;
    if (o.out.parts < 1 || o.out.parts > 64) return usage("--parts takes a number of files from 1 to 64");
  } else if (a == "--other") {
    o.out.otherFile = v;
  } else if (a == "--written-note") {
    o.writtenNote = v;
  } else if (a == "--banks") {
    if (!parseBanks(v, o.out.banks)) return usage("--banks takes banks of two hex digits, separated by commas");
  } else {
    return -1;
  }
  return 0;
}

// The arguments into `o`: 0 when they stand, else the usage error's exit code.
static int parseArgs(int argc, const char* const* argv, RgOptions& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--strict") {
      o.strict = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    int rc = valueOption(a, argv[++i], o);
    if (rc != 0) return rc < 0 ? usage() : rc;
  }
  if (o.out.dir.empty()) return usage();
  return 0;
}

// Reads and decodes the image; false (said why) when it cannot stand.
static bool loadImage(const std::string& rom, RgImage& img) {
  std::string err;
  std::vector<uint8_t> bytes;
  if (romfile_read(rom, bytes, err, rg_baseName(rom)) != romFileOk) {
    fprintf(stderr, "recomp: %s\n", err.c_str());
    return false;
  }
  if (!rg_loadImage(img, bytes, err)) {
    fprintf(stderr, "recomp: %s: %s\n", rg_baseName(rom).c_str(), err.c_str());
    return false;
  }
  return true;
}

// Compares the image with the fingerprint file; false (said why) on a
// difference or a file that cannot be read.
static bool checkFingerprint(const RgOptions& o, const RgImage& img) {
  std::string text, err;
  std::vector<RgFpRecord> fp;
  const std::string name = rg_baseName(o.fingerprint);
  if (!rg_readText(o.fingerprint, text, &err)) {
    fprintf(stderr, "recomp: cannot read the fingerprint %s (%s)\n", name.c_str(), err.c_str());
    return false;
  }
  if (!rg_parseFingerprint(text, name, fp, err) || !rg_checkFingerprint(img, fp, name, err)) {
    fprintf(stderr, "recomp: %s: %s\n", rg_baseName(o.rom).c_str(), err.c_str());
    return false;
  }
  return true;
}

// Reads every entry list into `list` and checks the whole; false (said why)
// on a file that cannot be read or a line the lists cannot hold.
static bool readLists(const RgOptions& o, RgList& list) {
  std::string err;
  for (const std::string& l : o.lists) {
    std::string text;
    if (!rg_readText(l, text, &err)) {
      fprintf(stderr, "recomp: cannot read the entry list %s (%s)\n", rg_baseName(l).c_str(), err.c_str());
      return false;
    }
    if (!rg_parseList(text, rg_baseName(l), list, err)) {
      fprintf(stderr, "recomp: %s\n", err.c_str());
      return false;
    }
  }
  if (!rg_checkList(list, err)) {
    fprintf(stderr, "recomp: the entry lists cannot stand as written:\n%s\n", err.c_str());
    return false;
  }
  return true;
}

// Where a run that goes on despite differing counts lists them: an image far
// from the game's (the tests' stand-in, say) gives thousands, one line each,
// which would bury the build's own lines.
static std::string differencesFile(const RgOptions& o) {
  return (std::filesystem::path(o.out.dir) / "entry_differences.txt").string();
}

// Resolves the entries; counts that differ from the lists stop it (false)
// under --strict or beside a list error, and are only reported otherwise:
// in the differences file, named by one summary line. The file an earlier
// run left goes first, so that it never outlives the differences it lists.
static bool resolveEntries(const RgOptions& o, const RgImage& img, const RgList& list, RgResult& res) {
  std::string err;
  const std::string file = differencesFile(o);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (rg_resolve(img, list, res, err)) return true;
  if (o.strict || res.listErrors > 0) {
    fprintf(stderr, "recomp: the entry counts differ from the list:\n%s", err.c_str());
    return false;
  }
  // A count that differs changes only what runs natively: an entry the
  // lists miss runs in the interpreter, an extra one is compiled from the
  // image's own bytes and guarded by its key. The build goes on.
  std::string why;
  if (!rg_writeIfChanged(file, "the entry counts differ from the list:\n" + err, why)) {
    fprintf(stderr, "recomp: %s, where the %d differences of the entry counts go: make the folder writable\n",
            why.c_str(), res.differences);
    return false;
  }
  printf(
      "recomp: %d count%s of the entry lists differ%s on this image (each with its file and line in %s); the "
      "code is generated as the rules give it (--strict, or -DTBQ_STRICT_ENTRIES=ON, stops here instead)\n",
      res.differences, res.differences == 1 ? "" : "s", res.differences == 1 ? "s" : "", file.c_str());
  return true;
}

// The image, its fingerprint check, the lists and the resolved entries;
// false (said why) when any of them stops the generator.
static bool prepare(const RgOptions& o, RgImage& img, RgList& list, RgResult& res) {
  if (o.rom.empty()) {
    if (o.lists.empty() && o.fingerprint.empty()) return true;
    fprintf(stderr, "recomp: an entry list or a fingerprint needs a ROM image (--rom)\n");
    return false;
  }
  if (!loadImage(o.rom, img)) return false;
  if (!o.fingerprint.empty() && !checkFingerprint(o, img)) return false;
  return readLists(o, list) && resolveEntries(o, img, list, res);
}

// The summary line: entries, chunks, what was left out, lines, time and the
// files written anew; then the note for a run that wrote any.
static void report(const RgOptions& o, const RgList& list, const RgResult& res, long lines, int written, double secs) {
  std::set<uint32_t> chunks;
  for (const RgEntry& e : res.entries) chunks.insert(e.adr >> 10);
  for (const RgWindow& w : list.windows) chunks.insert(w.start >> 10);
  printf(
      "recomp: %d entries in %d chunks (%d non-ROM dropped, %d excluded); %ld lines in %.2fs; %d file%s written anew\n",
      (int)res.entries.size(), (int)chunks.size(), res.droppedNonRom, res.excluded, lines, secs, written,
      written == 1 ? "" : "s");
  if (written > 0 && !o.writtenNote.empty()) printf("%s\n", o.writtenNote.c_str());
}

int rg_command(int argc, const char* const* argv) {
  RgOptions o;
  if (int code = parseArgs(argc, argv, o)) return code;

  const auto t0 = std::chrono::steady_clock::now();
  RgList list;
  RgResult res;
  RgImage img;
  struct Free {
    RgImage& img;
    ~Free() {
      if (img.snes) rg_freeImage(img);
    }
  } freeImage{img};
  if (!prepare(o, img, list, res)) return 1;
  std::string err;
  long lines = 0;
  int written = 0;
  if (!rg_emit(&img, list, res, o.out, err, &lines, &written)) {
    fprintf(stderr, "recomp: %s\n", err.c_str());
    return 1;
  }
  report(o, list, res, lines, written, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
