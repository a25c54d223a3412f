// The checks of an image against the ROM fingerprint agree byte for byte: the
// code generator's (the image loaded by the machine and read through the
// cartridge mapping), the program's (the table the build makes from the
// fingerprint, at the game's LoROM offsets) and the configure step's
// (cmake/image_check.cmake), with and without a copier header. An image one of
// them takes for the game and another refuses would get native code that the
// program then refuses, or be refused although the program runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "cart.h"
#include "game_like_image.h"
#include "recomp.h"
#include "snes.h"

namespace fs = std::filesystem;

namespace {

// The checkout, as the build names it (a compiler launcher may shorten
// __FILE__ to a path relative to the build folder).
const fs::path kFingerprint = fs::path(TBQ_SOURCE_ROOT) / "gen" / "rom_fingerprint.txt";

std::vector<RgFpRecord> fileRecords() {
  std::string text, err;
  EXPECT_TRUE(rg_readText(kFingerprint.string(), text));
  std::vector<RgFpRecord> fp;
  EXPECT_TRUE(rg_parseFingerprint(text, "rom_fingerprint.txt", fp, err)) << err;
  return fp;
}

std::string verdict(uint32_t adr, uint8_t got, int line, uint8_t want) {
  char b[160];
  snprintf(b, sizeof b, "$%02X:%04X holds $%02X where rom_fingerprint.txt:%d expects $%02X", adr >> 16, adr & 0xffff,
           got, line, want);
  return b;
}

// What the program says of a file (a copier header in front of the game's
// size is dropped, as the program's ROM loading does): "" for the game.
std::string programSays(const std::vector<uint8_t>& file) {
  const size_t skip = file.size() == romid_gameSize + 512 ? 512 : 0;
  const RomidByte* bad = nullptr;
  uint8_t got = 0;
  if (romid_fingerprintOk(file.data() + skip, file.size() - skip, &bad, &got)) return "";
  if (!bad) return "the size differs";
  return verdict(bad->adr, got, bad->line, bad->value);
}

// What the generator says of the image it loaded: "" for the game.
std::string generatorSays(const RgImage& img, const std::vector<RgFpRecord>& fp,
                          const std::string& file = "rom_fingerprint.txt") {
  std::string err;
  if (rg_checkFingerprint(img, fp, file, err)) return "";
  const std::string head = "the image is not the game's: ";
  return err.rfind(head, 0) == 0 ? err.substr(head.size()) : err;
}

std::vector<uint8_t> withCopierHeader(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> file(512 + image.size(), 0);
  std::copy(image.begin(), image.end(), file.begin() + 512);
  return file;
}

#ifdef TBQ_CMAKE
// What the configure step's check (cmake/image_check.cmake, run as a script)
// says of an image file: its message with the fingerprint named by its file
// name and CMake's folding of long lines undone.
std::string configureSays(const std::vector<uint8_t>& bytes, const fs::path& fingerprint) {
  const fs::path dir = fs::temp_directory_path() / ("tbq_rom_checks_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / "image.sfc";
  {
    std::ofstream f(p, std::ios::binary);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  }
  const std::string cmd =
      std::string("'") + TBQ_CMAKE + "' -DIMAGE='" + p.string() + "' -DFINGERPRINT='" + fingerprint.string() +
      "' -P '" + (kFingerprint.parent_path().parent_path() / "cmake" / "image_check.cmake").string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  fs::remove_all(dir);
  const std::string path = fingerprint.string(), name = fingerprint.filename().string();
  for (size_t at; (at = out.find(path)) != std::string::npos;) out.replace(at, path.size(), name);
  std::string flat;
  for (char ch : out) {
    if (ch == '\n') ch = ' ';
    if (ch != ' ' || flat.empty() || flat.back() != ' ') flat += ch;
  }
  return flat;
}
#endif

// The program's table holds exactly the bytes of the fingerprint file, with
// their lines.
TEST(RomChecks, TheProgramChecksEveryByteOfTheFingerprint) {
  std::set<std::tuple<uint32_t, uint8_t, int>> file, table;
  for (const RgFpRecord& r : fileRecords())
    for (size_t i = 0; i < r.bytes.size(); i++)
      file.insert({(r.adr & 0xff0000) | ((r.adr + (uint32_t)i) & 0xffff), r.bytes[i], r.line});
  for (const RomidByte& b : romid_fingerprint) table.insert({b.adr, b.value, b.line});
  EXPECT_EQ(romid_fingerprintCount, table.size()) << "a byte twice in the table";
  EXPECT_EQ(file, table);
}

// Each fingerprint byte changed alone: both checks refuse the image and name
// that byte's address and line.
TEST(RomChecks, GeneratorAndProgramNameTheSameByte) {
  const std::vector<RgFpRecord> fp = fileRecords();
  ASSERT_FALSE(fp.empty());
  std::vector<uint8_t> image = gameLikeImage();
  for (bool copier : {false, true}) {
    SCOPED_TRACE(copier ? "after a copier header" : "no copier header");
    const std::vector<uint8_t> file = copier ? withCopierHeader(image) : image;
    RgImage img;
    std::string err;
    ASSERT_TRUE(rg_loadImage(img, file, err)) << err;
    EXPECT_EQ(programSays(file), "");
    EXPECT_EQ(generatorSays(img, fp), "");
    // The machine holds the image without its header, byte for byte.
    ASSERT_EQ(img.snes->cart->romSize, image.size());
    EXPECT_EQ(memcmp(img.snes->cart->rom, image.data(), image.size()), 0);
    rg_freeImage(img);
  }
  // Every byte, changed in the machine's copy at the offset the program checks.
  RgImage img;
  std::string err;
  ASSERT_TRUE(rg_loadImage(img, image, err)) << err;
  uint8_t* rom = img.snes->cart->rom;
  int disagree = 0;
  for (const RomidByte& b : romid_fingerprint) {
    rom[b.offset] ^= 0x01;
    image[b.offset] ^= 0x01;
    const std::string want = verdict(b.adr, b.value ^ 0x01, b.line, b.value);
    const std::string gen = generatorSays(img, fp), prog = programSays(image);
    if ((gen != want || prog != want) && disagree++ < 10)
      ADD_FAILURE() << "changed " << want << ": the generator says \"" << gen << "\", the program \"" << prog << "\"";
    rom[b.offset] ^= 0x01;
    image[b.offset] ^= 0x01;
  }
  EXPECT_EQ(disagree, 0);
  rg_freeImage(img);
}

// Two bytes changed, the file's earlier line giving the higher address: every
// check names the lower address; the whole file read and loaded again, with a
// copier header, as the build and the program see it.
TEST(RomChecks, TheLowestDifferingAddressIsNamed) {
  size_t hi = 0, lo = 0;  // table indices (address order) of an inverted pair
  for (size_t i = 0; i < romid_fingerprintCount && !hi; i++)
    for (size_t j = i + 1; j < romid_fingerprintCount; j++)
      if (romid_fingerprint[j].line < romid_fingerprint[i].line) {
        lo = i, hi = j;
        break;
      }
  ASSERT_NE(hi, 0u) << "no line of the fingerprint precedes one of a lower address";
  const RomidByte& a = romid_fingerprint[lo];
  const RomidByte& b = romid_fingerprint[hi];
  std::vector<uint8_t> image = gameLikeImage();
  image[a.offset] ^= 0x40;
  image[b.offset] ^= 0x40;
  const std::vector<uint8_t> file = withCopierHeader(image);
  const std::string want = verdict(a.adr, a.value ^ 0x40, a.line, a.value);
  EXPECT_EQ(programSays(file), want);
  RgImage img;
  std::string err;
  ASSERT_TRUE(rg_loadImage(img, file, err)) << err;
  EXPECT_EQ(generatorSays(img, fileRecords()), want);
  rg_freeImage(img);
#ifdef TBQ_CMAKE
  // The configure step's check, run as a script on the same file and on the
  // game-like image.
  const std::string said = configureSays(file, kFingerprint);
  EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
  EXPECT_NE(configureSays(withCopierHeader(gameLikeImage()), kFingerprint).find("image matches the fingerprint"),
            std::string::npos);
#endif
}

#ifdef TBQ_CMAKE
// Fingerprint bytes of the upper banks ($40-$7D, $C0-$FF at $8000-$FFFF) and
// of their mirrors are read at the same place by the generator and by the
// configure step, each naming the lowest address that differs.
TEST(RomChecks, UpperBanksAreReadAlikeByTheGeneratorAndTheConfigureStep) {
  const fs::path dir = fs::temp_directory_path() / ("tbq_rom_checks_fp_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path fpFile = dir / "fp.txt";
  const std::string text = "FF:FFFE AB\n40:9000 5C\nC0:8000 12 34\n7D:8000 77\n";
  {
    std::ofstream f(fpFile, std::ios::binary);
    f << text;
  }
  std::vector<RgFpRecord> fp;
  std::string err;
  ASSERT_TRUE(rg_parseFingerprint(text, "fp.txt", fp, err)) << err;
  // The image: a LoROM header (so that the machine maps it as the game's), the
  // bytes at the places the program's check reads them.
  std::vector<uint8_t> image = gameLikeImage();
  const std::vector<std::pair<uint32_t, uint8_t>> bytes = {
      {0x3FFFFE, 0xAB}, {0x201000, 0x5C}, {0x200000, 0x12}, {0x200001, 0x34}, {0x3E8000, 0x77}};
  for (const auto& [at, v] : bytes) image[at] = v;
  struct Case {
    const char* what;
    std::vector<uint32_t> flip;  // image offsets
    const char* says;  // "" for a match
  } cases[] = {
      {"all match", {}, ""},
      {"$C0:8001 and $FF:FFFE differ", {0x200001, 0x3FFFFE}, "$C0:8001 holds $35 where fp.txt:3 expects $34"},
      {"$7D:8000 and $C0:8000 differ", {0x3E8000, 0x200000}, "$7D:8000 holds $76 where fp.txt:4 expects $77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = image;
    for (uint32_t at : c.flip) file[at] ^= 0x01;
    for (bool copier : {false, true}) {
      const std::vector<uint8_t> f = copier ? withCopierHeader(file) : file;
      RgImage img;
      ASSERT_TRUE(rg_loadImage(img, f, err)) << err;
      EXPECT_EQ(generatorSays(img, fp, "fp.txt"), c.says);
      rg_freeImage(img);
      const std::string said = configureSays(f, fpFile);
      EXPECT_NE(said.find(*c.says ? c.says : "image matches the fingerprint"), std::string::npos) << said;
    }
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
