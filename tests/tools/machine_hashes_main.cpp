// machine_hashes: runs every recorded case (public test ROMs, synthetic
// script ROMs, random renderer scenes) and writes the table of their
// fingerprints in the form of tests/machine_hashes.inc.
//   machine_hashes OUTPUT [NAME...]   (with names: only those cases)
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "machine_record.h"

// Writes one table row for each chosen case: first the cases that have a ROM image, then the
// numbered blocks of renderer scenes. main opens this shared stream before the first row and
// closes it after the last, and row() writes through it. The name filter is asked before a case is
// loaded or run, so cases left out cost nothing. An image that cannot be read ends the run with
// exit code 1.
static FILE* out = nullptr;

static bool wanted(int argc, char** argv, const std::string& name) {
  if (argc < 3) return true;
  for (int i = 2; i < argc; i++)
    if (name == argv[i]) return true;
  return false;
}

static void row(const std::string& name, int frames, const mrec::Fingerprint& fp) {
  fprintf(out, "{\"%s\", %d, 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull},\n", name.c_str(), frames,
          fp.state, fp.picture, fp.sound);
  printf("%s done\n", name.c_str());
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: machine_hashes OUTPUT [NAME...]\n");
    return 1;
  }
  // Mode "w" empties an existing table, so a run with names leaves only the rows of those cases.
  out = fopen(argv[1], "w");
  if (!out) {
    printf("machine_hashes: cannot write %s\n", argv[1]);
    return 1;
  }
  fprintf(out, "// name, frames, state, picture, sound (written by machine_hashes)\n");
  for (const mrec::Case& c : mrec::cases()) {
    if (!wanted(argc, argv, c.name)) continue;
    std::vector<uint8_t> rom;
    if (!mrec::caseImage(c, rom)) {
      fclose(out);
      printf(
          "machine_hashes: cannot read ../shared/%s; the shared test material must be "
          "present to record the table\n",
          c.sharedPath.c_str());
      return 1;
    }
    row(c.name, c.frames, mrec::runRom(rom, c.frames));
  }
  for (int b = 0; b < mrec::sceneBlocks(); b++) {
    char name[32];
    // Block 3 becomes "render_03", which is also the name to give on the command line.
    snprintf(name, sizeof name, "render_%02d", b);
    if (!wanted(argc, argv, name)) continue;
    row(name, 0, mrec::renderBlock(b));
  }
  // Buffered rows may reach the disk only here, so a write error can first show in the result of
  // fclose.
  if (fclose(out) != 0) {
    printf("machine_hashes: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
