// The checks of an image against the ROM fingerprint agree byte for byte: the
// code generator's (the image loaded by the machine and read through the
// cartridge mapping), the program's (the table the build makes from the
// fingerprint, at the game's LoROM offsets) and the configure step's
// (cmake/image_check.cmake), with and without a copier header. An image one of
// them takes for the game and another refuses would get native code that the
// program then refuses, or be refused although the program runs it.
#include <gtest/gtest.h>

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

const fs::path kFingerprint = fs::path(__FILE__).parent_path().parent_path() / "gen" / "rom_fingerprint.txt";

std::vector<RgFpRecord> fileRecords() {
  std::string text, err;
  EXPECT_TRUE(rg_readText(kFingerprint.string(), text));
  std::vector<RgFpRecord> fp;
  EXPECT_TRUE(rg_parseFingerprint(text, "rom_fingerprint.txt", fp, err)) << err;
  return fp;
}

std::string verdict(uint32_t adr, uint8_t got, int line, uint8_t want) {
  char b[160];
  snprintf(b, sizeof b, "$%02X:%04X holds $%02X where rom_fingerprint.txt:%d expects $%02X", adr >> 16,
           adr & 0xffff, got, line, want);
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
std::string generatorSays(const RgImage& img, const std::vector<RgFpRecord>& fp) {
  std::string err;
  if (rg_checkFingerprint(img, fp, "rom_fingerprint.txt", err)) return "";
  const std::string head = "the image is not the game's: ";
  return err.rfind(head, 0) == 0 ? err.substr(head.size()) : err;
}

std::vector<uint8_t> withCopierHeader(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> file(512, 0);
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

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
  const fs::path dir = fs::temp_directory_path() / ("tbq_rom_checks_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto configureSays = [&](const std::vector<uint8_t>& bytes) {
    const fs::path p = dir / "image.sfc";
    {
      std::ofstream f(p, std::ios::binary);
      f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    const std::string cmd = std::string("'") + TBQ_CMAKE + "' -DIMAGE='" + p.string() + "' -DFINGERPRINT='" +
                            kFingerprint.string() + "' -P '" +
                            (kFingerprint.parent_path().parent_path() / "cmake" / "image_check.cmake").string() +
                            "' 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return std::string("cannot run cmake");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    // The script names the fingerprint by the path it was given, and CMake
    // folds a long message over lines.
    const std::string path = kFingerprint.string();
    for (size_t at; (at = out.find(path)) != std::string::npos;) out.replace(at, path.size(), "rom_fingerprint.txt");
    std::string flat;
    for (char ch : out) {
      if (ch == '\n') ch = ' ';
      if (ch != ' ' || flat.empty() || flat.back() != ' ') flat += ch;
    }
    return flat;
  };
  const std::string said = configureSays(file);
  EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
  EXPECT_NE(configureSays(withCopierHeader(gameLikeImage())).find("image matches the fingerprint"), std::string::npos);
  fs::remove_all(dir);
#endif
}

}  // namespace
