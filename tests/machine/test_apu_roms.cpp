// Public SPC700 test ROMs run on the whole machine. Their results are read
// from what the sound program writes to its ports: gilyon's spctest writes 1
// to port 0 when every test passed (2, then 3, on a failure); blargg's tests
// send their screen text through ports 0 and 1. They are also read from the
// screen (the text in BG1's tile map), and peterlemon's SPC700 tests must end
// on the pictures of their PNGs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apu.h"
#include "dsp.h"
#include "ppu.h"
#include "romrun.h"
#include "spc.h"

namespace {

// Watches every write the sound program makes to the ports from outside the
// boot ROM, chaining to the APU's own write callback.
struct PortLog {
  static Apu* apu;
  static SpcWriteHandler next;
  static std::vector<std::pair<uint16_t, uint8_t>> writes;
  static uint8_t port1;
  static std::string text;  // blargg's text: $43 prints port 1, $42/$48 print it in hex
  static void write(void* mem, uint16_t adr, uint8_t val) {
    if (apu->spc->pc < 0xffc0 && adr >= 0xf4 && adr <= 0xf7) {
      writes.push_back({adr, val});
      if (adr == 0xf5) port1 = val;
      if (adr == 0xf4 && val != 0) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", port1);
        if (val == 0x43) text += (char)port1;
        else text += hex;
      }
    }
    next(mem, adr, val);
  }
  static void attach(Snes* snes) {
    apu = snes->apu;
    next = apu->spc->write;
    apu->spc->write = write;
    apu->spc->onApu = false;  // the callbacks are no longer only the APU's
    writes.clear();
    text.clear();
  }
};
Apu* PortLog::apu;
SpcWriteHandler PortLog::next;
std::vector<std::pair<uint16_t, uint8_t>> PortLog::writes;
uint8_t PortLog::port1;
std::string PortLog::text;

Snes* bootShared(const std::string& rel) {
  std::vector<uint8_t> rom;
  if (!rr_readFile(rr_shared(rel), rom)) return nullptr;
  return rr_boot(rom);
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(SpcRoms, GilyonSpctestReportsSuccess) {
  Snes* snes = bootShared("testroms/spc/gilyon/spctest.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/gilyon/spctest.sfc not found in the shared material";
  PortLog::attach(snes);
  rr_runFrames(snes, 300);
  bool success = false, failure = false;
  for (auto& [adr, val] : PortLog::writes) {
    if (adr != 0xf4) continue;
    success |= val == 1;
    failure |= val == 2 || val == 3;
  }
  EXPECT_TRUE(success);
  EXPECT_FALSE(failure);
  snes_free(snes);
}

TEST(SpcRoms, BlarggTimerPasses) {
  Snes* snes = bootShared("testroms/spc/blargg/spc_timer.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/blargg/spc_timer.sfc not found in the shared material";
  PortLog::attach(snes);
  rr_runFrames(snes, 400);
  EXPECT_EQ(count(PortLog::text, "Passed"), 1) << PortLog::text;
  EXPECT_EQ(count(PortLog::text, "Failed"), 0) << PortLog::text;
  snes_free(snes);
}

// Every instruction test passes. The last test prints the boot ROM and its
// CRC-32 and fails with code 02 because our boot ROM is our own program, not
// the console's: that is the one expected failure.
TEST(SpcRoms, BlarggSmpPassesAllButTheBootRomIdentity) {
  Snes* snes = bootShared("testroms/spc/blargg/spc_smp.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/blargg/spc_smp.sfc not found in the shared material";
  PortLog::attach(snes);
  rr_runFrames(snes, 1200);
  const std::string& t = PortLog::text;
  EXPECT_GE(count(t, "Passed 01"), 1) << t;
  EXPECT_EQ(count(t, "Failed"), count(t, "Failed 02")) << t;
  // the code 02 failure comes right after the CRC-32 of our boot ROM
  uint32_t crc = 0xffffffff;
  for (uint8_t b : bootRom) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  char line[32];
  snprintf(line, sizeof line, "%08x\nFailed 02", ~crc);
  EXPECT_GE(count(t, "Failed 02"), 1) << t;
  EXPECT_EQ(count(t, line), count(t, "Failed 02")) << t;
  snes_free(snes);
}

}  // namespace

namespace {

// peterlemon's SPC700ADC plays a tone while it runs. Its sound, taken the way
// the play loop takes it (534 frames per video frame), is written to a WAV in
// the tests' build directory; it must sound (not silent, moving) and the
// video-frame windows must join without a jump that the S-DSP did not make.
TEST(SpcRoms, PeterlemonToneSoundsWithoutClicks) {
  Snes* snes = bootShared("testroms/spc/peterlemon/SPC700ADC.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/peterlemon/SPC700ADC.sfc not found in the shared material";
  Dsp* dsp = snes->apu->dsp;
  std::vector<int16_t> taken, made;
  std::vector<int16_t> buf(2 * 534);
  uint16_t last = dsp->sampleOffset;
  for (int f = 0; f < 240; f++) {
    snes_runFrame(snes);
    snes_copySamples(snes, buf.data(), 534);
    taken.insert(taken.end(), buf.begin(), buf.end());
    for (; last != dsp->sampleOffset; last++) {
      made.push_back(dsp->sampleBuffer[2 * (last & 0x3ff)]);
      made.push_back(dsp->sampleBuffer[2 * (last & 0x3ff) + 1]);
    }
  }
  EXPECT_TRUE(rr_writeWav(std::string(TBQ_TEST_OUTPUT_DIR) + "/spc700adc_tone.wav", taken, 32040));
  auto maxStep = [](const std::vector<int16_t>& s, size_t from) {
    int m = 0;
    for (size_t i = from + 2; i < s.size(); i += 2) m = std::max(m, std::abs(s[i] - s[i - 2]));
    return m;
  };
  int nonzero = 0, crossings = 0;
  for (size_t i = 2; i < taken.size(); i += 2) {
    nonzero += taken[i] != 0;
    crossings += (taken[i] < 0) != (taken[i - 2] < 0);
  }
  EXPECT_GT(nonzero, (int)taken.size() / 4);
  EXPECT_GT(crossings, 100);
  // the first video frame's window reaches back before the first S-DSP frame
  EXPECT_LE(maxStep(taken, 2 * 534), maxStep(made, 0));
  snes_free(snes);
}

}  // namespace

namespace {

// peterlemon's SPC700 arithmetic tests draw a table of PASS/FAIL lines; each
// sub-test waits about a second, so 2,000 frames see them all. The final
// picture must equal the ROM's PNG.
const char* const kSpcGroups[] = {"ADC", "AND", "DEC", "EOR", "INC", "ORA", "SBC"};

class PeterlemonSpc : public ::testing::TestWithParam<const char*> {};

TEST_P(PeterlemonSpc, EndsOnTheReferencePicture) {
  const std::string name = std::string("SPC700") + GetParam();
  const std::string rom = "testroms/spc/peterlemon/" + name + ".sfc";
  const std::string png = rr_shared("testroms/spc/peterlemon/" + name + ".png");
  Snes* snes = bootShared(rom);
  if (!snes || !rr_exists(png)) {
    if (snes) snes_free(snes);
    GTEST_SKIP() << rom << " or its PNG not found in the shared material";
  }
  std::vector<uint8_t> ref;
  int w = 0, h = 0;
  ASSERT_TRUE(rr_readPng(png, ref, w, h));
  rr_runFrames(snes, 100);
  // the table is still being drawn: the comparison sees the difference
  EXPECT_GT(rr_compareReference(rr_picture(snes), ref, w, h), 0) << name;
  rr_runFrames(snes, 1900);
  EXPECT_EQ(rr_compareReference(rr_picture(snes), ref, w, h), 0) << name;
  snes_free(snes);
}

INSTANTIATE_TEST_SUITE_P(Groups, PeterlemonSpc, ::testing::ValuesIn(kSpcGroups),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

namespace {

// The text rows that BG1 shows, read from its tile map: these ROMs draw text
// on a 32 x 32 map of 8 x 8 tiles whose tile numbers are the characters, and
// scroll it only vertically. Display line y shows map line y + 1 + vScroll.
std::string screenText(const Snes* snes) {
  const Ppu* ppu = snes->ppu;
  const BgLayer& bg = ppu->bgLayer[0];
  if (bg.tilemapWider || bg.tilemapHigher || bg.bigTiles || bg.hScroll != 0) return "(layout)";
  std::string text;
  int lastRow = -1;
  for (int y = 0; y < 224; y++) {
    int row = ((y + 1 + bg.vScroll) >> 3) & 31;
    if (row == lastRow) continue;
    lastRow = row;
    std::string line;
    for (int x = 0; x < 32; x++) {
      int c = ppu->vram[(bg.tilemapAdr + 32 * row + x) & 0x7fff] & 0x3ff;
      line += (c >= 0x20 && c < 0x7f) ? (char)c : ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) text += line + "\n";
  }
  return text;
}

TEST(SpcRomScreens, GilyonSpctestShowsSuccess) {
  Snes* snes = bootShared("testroms/spc/gilyon/spctest.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/gilyon/spctest.sfc not found in the shared material";
  rr_runFrames(snes, 300);
  std::string t = screenText(snes);
  EXPECT_EQ(count(t, "Running tests... Success\n"), 1) << t;
  EXPECT_EQ(count(t, "Failed"), 0) << t;
  snes_free(snes);
}

TEST(SpcRomScreens, BlarggTimerShowsPassed) {
  Snes* snes = bootShared("testroms/spc/blargg/spc_timer.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/blargg/spc_timer.sfc not found in the shared material";
  rr_runFrames(snes, 400);
  std::string t = screenText(snes);
  EXPECT_EQ(t, "Running tests:\ntimer read vs write\nPASSED TESTS\n");
  snes_free(snes);
}

// The one failure is the boot ROM identity check: the screen ends on the CRC-32
// of our own boot ROM and "Failed 02".
TEST(SpcRomScreens, BlarggSmpShowsOnlyTheBootRomIdentityFailure) {
  Snes* snes = bootShared("testroms/spc/blargg/spc_smp.sfc");
  if (!snes) GTEST_SKIP() << "testroms/spc/blargg/spc_smp.sfc not found in the shared material";
  rr_runFrames(snes, 1200);
  std::string t = screenText(snes);
  uint32_t crc = 0xffffffff;
  for (uint8_t b : bootRom) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  char tail[32];
  snprintf(tail, sizeof tail, "%08X\nFailed 02\n", ~crc);
  EXPECT_EQ(count(t, "Failed"), 1) << t;
  ASSERT_GE(t.size(), strlen(tail));
  EXPECT_EQ(t.substr(t.size() - strlen(tail)), tail) << t;
  EXPECT_EQ(count(t, "CPU/verify IPL ROM\n"), 1) << t;
  snes_free(snes);
}

}  // namespace
