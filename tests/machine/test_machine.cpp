// Machine core: ROM loading, cartridge mapping, battery RAM, save states,
// the master clock and the CPU-side registers, driven through the machine API.
#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "apu.h"
#include "cart.h"
#include "cpu.h"
#include "dma.h"
#include "dsp.h"
#include "input.h"
#include "ppu.h"
#include "rombuild.h"
#include "romfile.h"
#include "romrun.h"
#include "scriptrom.h"

namespace {

struct Loaded {
  Snes* snes = nullptr;
  std::string log;
  bool ok = false;
};

// Collects the machine's report lines, each with its newline.
void keepLine(void* owner, const char* line) {
  std::string* log = (std::string*)owner;
  *log += line;
  *log += '\n';
}

// Loads an image and captures the lines the loader reports.
Loaded load(const std::vector<uint8_t>& img) {
  Loaded r;
  r.snes = snes_init();
  snes_setLogger(r.snes, keepLine, &r.log);
  r.ok = snes_loadRom(r.snes, img.data(), (int)img.size());
  snes_setLogger(r.snes, nullptr, nullptr);
  return r;
}

Snes* bootLoRom(int ramShift = 3) {
  RomLayout s;
  s.ramShift = ramShift;
  std::vector<uint8_t> img = buildRom(s);
  Snes* snes = snes_init();
  EXPECT_TRUE(snes_loadRom(snes, img.data(), (int)img.size()));
  return snes;
}

std::vector<uint8_t> saveState(Snes* snes) {
  std::vector<uint8_t> st(snes_saveState(snes, nullptr));
  snes_saveState(snes, st.data());
  return st;
}

}  // namespace

// ---- ROM loading ----

struct LoadCase {
  const char* what;
  RomLayout layout;
  int length;  // image length after building (0: as built)
  uint8_t cartType;
  uint32_t romSize;
  const char* kind;   // mapping and timing, in the first line
  const char* banks;  // the second line
};

TEST(RomLoading, HeaderChoiceMappingAndPadding) {
  auto lo = [] {
    RomLayout s;
    s.size = 0x80000;
    return s;
  }();
  auto hi = [] {
    RomLayout s;
    s.size = 0x400000;
    s.headerAt = 0xffc0;
    s.mapMode = 0x21;
    s.ramShift = 3;
    return s;
  }();
  auto hiCopier = hi;
  hiCopier.copier = 512;
  auto three = [] {
    RomLayout s;
    s.size = 0x300000;
    s.headerAt = 0xffc0;
    s.mapMode = 0x21;
    s.chips = 0;
    return s;
  }();
  auto ex = [] {
    RomLayout s;
    s.size = 0x600000;
    s.headerAt = 0x40ffc0;
    s.mapMode = 0x25;
    return s;
  }();
  auto bad = [] {
    RomLayout s;
    s.size = 0x10000;
    s.checksumOk = false;
    s.reset = 0x1000;
    s.region = 0x40;
    s.mapMode = 0xf7;
    s.chips = 0xf7;
    return s;
  }();
  auto pal = [] {
    RomLayout s;
    s.region = 2;
    return s;
  }();
  const LoadCase cases[] = {
      {"LoROM 512 KiB", lo, 0, 1, 0x80000, "LoROM, NTSC", "16 banks of 32K, 8192 bytes of battery RAM"},
      {"HiROM 4 MiB", hi, 0, 2, 0x400000, "HiROM, NTSC", "64 banks of 64K, 8192 bytes of battery RAM"},
      {"HiROM 4 MiB with copier header", hiCopier, 0, 2, 0x400000, "HiROM, NTSC",
       "64 banks of 64K, 8192 bytes of battery RAM"},
      {"3 MiB padded to 4 MiB", three, 0, 2, 0x400000, "HiROM, NTSC", "64 banks of 64K, 0 bytes of battery RAM"},
      {"ExHiROM 6 MiB", ex, 0, 3, 0x800000, "ExHiROM, NTSC", "128 banks of 64K, 8192 bytes of battery RAM"},
      {"no candidate scores: LoROM from candidate 0", bad, 0, 1, 0x10000, "LoROM, NTSC",
       "2 banks of 32K, 8192 bytes of battery RAM"},
      {"PAL region", pal, 0, 1, 0x8000, "LoROM, PAL", "1 banks of 32K, 8192 bytes of battery RAM"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = buildRom(c.layout);
    Loaded r = load(img);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.snes->cart->type, c.cartType);
    EXPECT_EQ(r.snes->cart->romSize, c.romSize);
    size_t nl1 = r.log.find('\n');
    ASSERT_NE(nl1, std::string::npos);
    const std::string first = r.log.substr(0, nl1);
    const std::string kind = std::string("rom image: ") + c.kind + ", title \"";
    EXPECT_EQ(first.substr(0, kind.size()), kind);
    if (c.layout.checksumOk) {
      EXPECT_EQ(first, kind + "TEST ROM             \"");
    }
    EXPECT_EQ(r.log.substr(nl1 + 1), std::string("rom image: ") + c.banks + "\n");
    EXPECT_EQ(r.snes->palTiming, c.layout.region == 2);
    snes_free(r.snes);
  }
}

TEST(RomLoading, CopierHeaderIsSkippedAndPaddingMirrorsTheLastBlock) {
  RomLayout s;
  s.size = 0x300000;
  s.headerAt = 0xffc0;
  s.mapMode = 0x21;
  s.copier = 512;
  std::vector<uint8_t> img = buildRom(s);
  for (size_t i = 512; i < img.size(); i += 0x10000) img[i] = (uint8_t)((i - 512) >> 16);
  Loaded r = load(img);
  ASSERT_TRUE(r.ok);
  Cart* cart = r.snes->cart;
  ASSERT_EQ(cart->romSize, 0x400000u);
  // offset 0 comes from byte 512 of the file
  EXPECT_EQ(cart->rom[0], 0);
  EXPECT_EQ(cart->rom[0x250000], 0x25);
  // the last 1 MiB (offsets 2-3 MiB) repeats at 3-4 MiB
  EXPECT_EQ(cart->rom[0x350000], 0x25);
  EXPECT_EQ(cart->rom[0x3f0000], 0x2f);
  snes_free(r.snes);
}

TEST(RomLoading, TooSmallImageIsRefusedAndChangesNothing) {
  std::vector<uint8_t> img(32767, 0xea);
  Loaded r = load(img);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log,
            "rom image: too small, 32767 bytes (a ROM image has at least 32768): give the whole image file\n");
  EXPECT_EQ(r.snes->cart->type, 0);
  snes_free(r.snes);
}

// Without a logger of the host's, the machine's report lines are plain lines
// on standard output (the test tools show them so).
TEST(RomLoading, ReportLinesGoToStandardOutputByDefault) {
  std::vector<uint8_t> img(32767, 0xea);
  Snes* snes = snes_init();
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(snes_loadRom(snes, img.data(), (int)img.size()));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rom image: too small, 32767 bytes (a ROM image has at least 32768): give the whole image file\n");
  snes_free(snes);
}

// No mapping reaches past 8 MiB of ROM: a longer image is refused before the
// padding loop (whose sizes would overflow from 1 GiB on), with one line and
// no change to the machine; 8 MiB behind a copier header still loads.
TEST(RomLoading, ImageLongerThanTheMappingsIsRefused) {
  struct Case {
    const char* what;
    int size, headerAt, copier;
    uint8_t mapMode;
    bool ok;
    const char* log;  // the whole output when refused
  } cases[] = {
      {"8 MiB ExHiROM", 0x800000, 0x40ffc0, 0, 0x25, true, nullptr},
      {"8 MiB ExHiROM after a copier header", 0x800000, 0x40ffc0, 512, 0x25, true, nullptr},
      {"8 MiB and 512 bytes, no copier header", 0x800200, 0x40ffc0, 0, 0x25, false,
       "rom image: too big, 8389120 bytes (the cartridge mappings address 8388608): give the image file without "
       "anything appended\n"},
      {"8 MiB and 513 bytes", 0x800201, 0x40ffc0, 0, 0x25, false,
       "rom image: too big, 8389121 bytes (the cartridge mappings address 8388608): give the image file without "
       "anything appended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RomLayout s;
    s.size = c.size;
    s.headerAt = c.headerAt;
    s.mapMode = c.mapMode;
    s.copier = c.copier;
    Loaded r = load(buildRom(s));
    EXPECT_EQ(r.ok, c.ok) << r.log;
    if (c.ok) {
      EXPECT_EQ(r.snes->cart->romSize, 0x800000u);
    } else {
      EXPECT_EQ(r.log, c.log);
      EXPECT_EQ(r.snes->cart->type, 0);
    }
    snes_free(r.snes);
  }
}

// The programs that load an image from a file (romrun, the generator, the
// trace and verify tools) refuse a file by its size before reading it.
TEST(RomLoading, ImageFileLongerThanAnyImageIsRefusedUnread) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tbq_romfile_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path big = dir / "big.sfc", small = dir / "small.sfc";
  { std::ofstream(big, std::ios::binary).put('\0'); }
  fs::resize_file(big, (uintmax_t)1 << 30);  // no data: sparse where the file system allows
  {
    std::ofstream f(small, std::ios::binary);
    f << "abc";
  }
  std::vector<uint8_t> data{1, 2};
  std::string why;
  EXPECT_EQ(romfile_read(big.string(), data, why, "big.sfc"), romFileTooBig);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2}));  // nothing was read
  EXPECT_EQ(why, "big.sfc has 1073741824 bytes, longer than any ROM image (at most 8389120 bytes)");
  EXPECT_EQ(romfile_read(small.string(), data, why), romFileOk);
  EXPECT_EQ(data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(romfile_read((dir / "missing.sfc").string(), data, why, "missing.sfc"), romFileUnreadable);
  EXPECT_EQ(why, "cannot read the ROM image missing.sfc");
  EXPECT_EQ(romfile_read(dir.string(), data, why, "dir"), romFileUnreadable);
  EXPECT_EQ(why, "dir is a folder, not a ROM image");
#ifndef _WIN32
  // A pipe is not opened: its open and reads would wait for a writer. (Should
  // it be read after all, a writer that gives three bytes and goes keeps this
  // test from waiting for ever.)
  const fs::path pipe = dir / "pipe.sfc";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  std::promise<void> done;
  std::thread closer([writer, back = done.get_future()] {
    back.wait_for(std::chrono::seconds(5));
    close(writer);
  });
  data = {1, 2};
  const RomFileResult got = romfile_read(pipe.string(), data, why, "pipe.sfc");
  done.set_value();
  closer.join();
  EXPECT_EQ(got, romFileUnreadable);
  EXPECT_EQ(why, "pipe.sfc is a device or a pipe, not a ROM image file");
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2}));
#endif
  fs::remove_all(dir);
}

TEST(RomLoading, AbsurdRamSizeIsCappedAtTheMappableSize) {
  for (int shift : {21, 20}) {  // 2 GiB, 1 GiB
    SCOPED_TRACE(shift);
    RomLayout s;
    s.ramShift = (uint8_t)shift;
    Loaded r = load(buildRom(s));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.snes->cart->ramSize, cart_maxRamSize);
    EXPECT_NE(r.log.find(", 524288 bytes of battery RAM"), std::string::npos) << r.log;
    // every LoROM RAM bank addresses its own 32 KiB
    snes_write(r.snes, 0x7d7fff, 0x5a);
    EXPECT_EQ(r.snes->cart->ram[0x6ffff], 0x5a);
    snes_free(r.snes);
  }
}

// ---- cartridge mapping ----

struct MapCase {
  uint32_t adr;
  int ramIndex;  // -1: not RAM
  int64_t romIndex;  // -1: not ROM (open bus when ramIndex is -1 too)
};

static void checkMap(Snes* snes, const std::vector<MapCase>& cases) {
  Cart* cart = snes->cart;
  for (uint32_t i = 0; i < cart->romSize; i += 0x1000) cart->rom[i] = (uint8_t)(i >> 12);
  for (const MapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address $" << c.adr);
    uint8_t bank = (uint8_t)(c.adr >> 16);
    uint16_t a = (uint16_t)c.adr;
    snes->openBus = 0xa5;
    if (c.ramIndex >= 0) {
      cart->ram[c.ramIndex] = 0x11;
      EXPECT_EQ(cart_read(cart, bank, a), 0x11);
      cart_write(cart, bank, a, 0x22);
      EXPECT_EQ(cart->ram[c.ramIndex], 0x22);
      cart->ram[c.ramIndex] = 0;
    } else if (c.romIndex >= 0) {
      cart->rom[c.romIndex] = 0x77;
      EXPECT_EQ(cart_read(cart, bank, a), 0x77);
      cart->rom[c.romIndex] = 0;
    } else {
      EXPECT_EQ(cart_read(cart, bank, a), 0xa5);
    }
  }
}

TEST(CartMapping, LoRom) {
  Snes* snes = bootLoRom(3);  // 32 KiB image, 8 KiB RAM
  checkMap(snes, {
                     {0x700000, 0, -1},
                     {0xf00000, 0, -1},
                     {0x701fff, 0x1fff, -1},
                     {0x702000, 0, -1},  // 8 KiB mirrors
                     {0x708000, -1, 0},
                     {0x008000, -1, 0},
                     {0x400000, -1, 0},
                     {0x006000, -1, -1},
                 });
  snes_free(snes);
}

TEST(CartMapping, HiRomAndExHiRomRamWindows) {
  RomLayout hi;
  hi.size = 0x10000;
  hi.headerAt = 0xffc0;
  hi.mapMode = 0x21;
  hi.ramShift = 3;  // 8 KiB
  Loaded r = load(buildRom(hi));
  ASSERT_TRUE(r.ok);
  checkMap(r.snes, {
                       {0x006000, 0, -1},
                       {0x016000, 0, -1},
                       {0x806000, 0, -1},
                       {0x005fff, -1, -1},
                       {0x406000, -1, 0x6000},
                       {0x00ffc0, -1, 0xffc0},
                   });
  snes_free(r.snes);

  hi.ramShift = 5;  // 32 KiB
  r = load(buildRom(hi));
  ASSERT_TRUE(r.ok);
  checkMap(r.snes, {{0x037fff, 0x7fff, -1}, {0x046000, 0, -1}});
  snes_free(r.snes);

  hi.chips = 0;  // no RAM: the window reads the open bus and drops writes
  r = load(buildRom(hi));
  ASSERT_TRUE(r.ok);
  checkMap(r.snes, {{0x006000, -1, -1}});
  EXPECT_EQ(snes_saveBattery(r.snes, nullptr), 0);
  EXPECT_TRUE(snes_loadBattery(r.snes, nullptr, 0));
  snes_free(r.snes);

  RomLayout ex;
  ex.size = 0x800000;
  ex.headerAt = 0x40ffc0;
  ex.mapMode = 0x25;
  r = load(buildRom(ex));
  ASSERT_TRUE(r.ok);
  checkMap(r.snes, {{0x400000, -1, 0x400000}, {0xc00000, -1, 0}, {0x006000, 0, -1}});
  snes_free(r.snes);
}

TEST(CartMapping, EmptyCartridgeReadsOpenBus) {
  Snes* snes = snes_init();
  snes->openBus = 0x3c;
  EXPECT_EQ(cart_read(snes->cart, 0x00, 0x8000), 0x3c);
  EXPECT_EQ(cart_read(snes->cart, 0xc0, 0x0000), 0x3c);
  snes_free(snes);
}

TEST(Battery, ImageRoundTripAndSizeCheck) {
  Snes* snes = bootLoRom(1);  // 2 KiB
  ASSERT_EQ(snes_saveBattery(snes, nullptr), 2048);
  std::vector<uint8_t> img(2048);
  for (int i = 0; i < 2048; i++) img[i] = (uint8_t)(i * 7);
  EXPECT_TRUE(snes_loadBattery(snes, img.data(), 2048));
  std::vector<uint8_t> out(2048);
  EXPECT_EQ(snes_saveBattery(snes, out.data()), 2048);
  EXPECT_EQ(out, img);
  std::vector<uint8_t> other(2049, 0xff);
  EXPECT_FALSE(snes_loadBattery(snes, other.data(), 2049));
  EXPECT_FALSE(snes_loadBattery(snes, other.data(), 2047));
  snes_saveBattery(snes, out.data());
  EXPECT_EQ(out, img);
  snes_free(snes);
}

// ---- save states ----

TEST(SaveState, SizeHeaderAndRoundTrip) {
  for (int shift : {0, 3}) {
    SCOPED_TRACE(shift);
    RomLayout s;
    s.ramShift = (uint8_t)shift;
    s.chips = shift ? 2 : 0;
    Snes* snes = snes_init();
    std::vector<uint8_t> img = buildRom(s);
    ASSERT_TRUE(snes_loadRom(snes, img.data(), (int)img.size()));
    rr_runFrames(snes, 3);
    int ram = (int)snes->cart->ramSize;
    std::vector<uint8_t> a = saveState(snes);
    ASSERT_EQ((int)a.size(), 264938 + ram);
    EXPECT_EQ(memcmp(a.data(), "QZVM", 4), 0);
    EXPECT_EQ(a[4], 2);
    uint32_t len = a[8] | (a[9] << 8) | (a[10] << 16) | ((uint32_t)a[11] << 24);
    EXPECT_EQ(len, a.size());
    EXPECT_EQ(snes_stateSize(snes), (int)a.size());
    // Written straight into the caller's buffer: its bytes and not one more.
    std::vector<uint8_t> room(a.size() + 64, 0xa5);
    EXPECT_EQ(snes_saveState(snes, room.data()), (int)a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), room.begin()));
    for (size_t i = a.size(); i < room.size(); i++) ASSERT_EQ(room[i], 0xa5) << i;
    ASSERT_TRUE(snes_loadState(snes, a.data(), (int)a.size()));
    EXPECT_EQ(saveState(snes), a);
    snes_free(snes);
  }
}

TEST(SaveState, RefusedStatesChangeNothing) {
  Snes* snes = bootLoRom(3);
  rr_runFrames(snes, 2);
  snes->ram[0x1234] = 0x42;
  std::vector<uint8_t> good = saveState(snes);
  snes->ram[0x1234] = 0x43;
  std::vector<uint8_t> before = saveState(snes);

  std::vector<std::pair<const char*, std::vector<uint8_t>>> bad;
  bad.push_back({"empty", {}});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  bad.push_back({"one byte longer", longer});
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  bad.push_back({"one byte shorter", shorter});
  std::vector<uint8_t> lenField = good;
  lenField[8] ^= 1;
  bad.push_back({"length field changed", lenField});
  std::vector<uint8_t> magic = good;
  magic[0] = 'X';
  bad.push_back({"magic", magic});
  std::vector<uint8_t> version = good;
  version[4] = 3;
  bad.push_back({"version", version});
  std::vector<uint8_t> romSize = good;
  romSize[13 + 2] ^= 1;
  bad.push_back({"other ROM size", romSize});
  std::vector<uint8_t> cartType = good;
  cartType[12] = 2;
  bad.push_back({"other layout", cartType});
  std::vector<uint8_t> oddBeam = good;
  oddBeam[21 + 11 + 2] |= 1;  // hPos: after 11 bools and 2 bytes
  bad.push_back({"odd beam position", oddBeam});
  std::vector<uint8_t> lateLine = good;
  lateLine[21 + 11 + 2 + 2] = 0xff;
  lateLine[21 + 11 + 2 + 3] = 0x7f;
  bad.push_back({"line beyond the frame", lateLine});
  // Cut short or extended with the length word set to match: the length is
  // that of this machine's state or nothing.
  auto withLength = [](std::vector<uint8_t> st, size_t n) {
    st.resize(n, 0);
    for (int i = 0; i < 4; i++) st[8 + i] = (uint8_t)(n >> (8 * i));
    return st;
  };
  bad.push_back({"header and identity only, length word 21", withLength(good, 21)});
  bad.push_back({"cut short by a byte, length word to match", withLength(good, good.size() - 1)});
  bad.push_back({"half a state, length word to match", withLength(good, good.size() / 2)});
  bad.push_back({"one byte longer, length word to match", withLength(good, good.size() + 1)});
  std::vector<uint8_t> nanCatchup = good;
  size_t dbl = 21 + 11 + 2 + 24 + 8 + 16;
  for (int i = 0; i < 8; i++) nanCatchup[dbl + i] = 0xff;
  bad.push_back({"non-finite sound catch-up", nanCatchup});
  std::vector<uint8_t> oddJoypad = good;
  oddJoypad[21 + 11 + 2 + 16] |= 1;  // autoJoyTimer: the ninth word
  bad.push_back({"odd joypad timer", oddJoypad});
  // line 300 lies beyond an NTSC frame (the state's own timing flag decides)
  std::vector<uint8_t> ntscLine300 = good;
  ntscLine300[21] = 0;
  ntscLine300[21 + 11 + 2 + 2] = 300 & 0xff;
  ntscLine300[21 + 11 + 2 + 3] = 300 >> 8;
  bad.push_back({"NTSC state on line 300", ntscLine300});

  for (auto& [what, st] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(snes_loadState(snes, st.data(), (int)st.size()));
    EXPECT_EQ(saveState(snes), before);
  }
  // A PAL frame has that line: the same state with the PAL flag loads.
  std::vector<uint8_t> palLine300 = bad.back().second;
  palLine300[21] = 1;
  EXPECT_TRUE(snes_loadState(snes, palLine300.data(), (int)palLine300.size()));
  EXPECT_TRUE(snes->palTiming);
  EXPECT_EQ(snes->vPos, 300);
  ASSERT_TRUE(snes_loadState(snes, before.data(), (int)before.size()));
  // a state for a machine with another battery RAM size
  Snes* other = bootLoRom(4);
  EXPECT_FALSE(snes_loadState(other, good.data(), (int)good.size()));
  snes_free(other);

  EXPECT_TRUE(snes_loadState(snes, good.data(), (int)good.size()));
  EXPECT_EQ(snes->ram[0x1234], 0x42);
  snes_free(snes);
}

// The beam, joypad-timer and catch-up fields at the last value a state may
// hold and the first it may not, for the state's own timing (any non-zero
// timing byte is PAL): the one is loaded as it stands, the other refused
// with nothing changed.
TEST(SaveState, CheckedFieldsAtTheirLimits) {
  Snes* snes = bootLoRom(3);
  rr_runFrames(snes, 2);
  const std::vector<uint8_t> good = saveState(snes);
  const size_t palAt = 21, hPosAt = 21 + 11 + 2, vPosAt = hPosAt + 2, joyAt = hPosAt + 16;
  const size_t catchupAt = 21 + 11 + 2 + 24 + 8 + 16;
  enum Field { hPos, vPos, joy, catchup };
  struct Case {
    const char* what;
    uint8_t pal;
    Field field;
    double value;
    bool loads;
  };
  const Case cases[] = {
      {"NTSC last dot", 0, hPos, 1362, true},
      {"NTSC line length", 0, hPos, 1364, false},
      {"PAL last dot", 0x5a, hPos, 1366, true},
      {"PAL line length", 0x5a, hPos, 1368, false},
      {"NTSC last line", 0, vPos, 262, true},
      {"NTSC frame length", 0, vPos, 263, false},
      {"PAL last line", 0x5a, vPos, 312, true},
      {"PAL frame length", 0x5a, vPos, 313, false},
      {"joypad timer at its end", 0, joy, 4224, true},
      {"joypad timer past its end", 0, joy, 4226, false},
      {"joypad timer, high byte only", 0, joy, 0x1100, false},
      {"catch-up at its limit", 0, catchup, 1.0e6, true},
      {"catch-up at its negative limit", 0, catchup, -1.0e6, true},
      {"catch-up past its limit", 0, catchup, 1.0e6 + 0.5, false},
      {"catch-up past its negative limit", 0, catchup, -1.0e6 - 0.5, false},
      {"catch-up infinite", 0, catchup, INFINITY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> st = good;
    st[palAt] = c.pal;
    const uint16_t word = (uint16_t)c.value;
    const size_t wordAt[] = {hPosAt, vPosAt, joyAt};
    if (c.field == catchup) memcpy(&st[catchupAt], &c.value, 8);
    else memcpy(&st[wordAt[c.field]], &word, 2);
    const std::vector<uint8_t> before = saveState(snes);
    ASSERT_EQ(snes_loadState(snes, st.data(), (int)st.size()), c.loads);
    if (!c.loads) {
      EXPECT_EQ(saveState(snes), before);
      continue;
    }
    EXPECT_EQ(snes->palTiming, c.pal != 0);
    const double loaded[] = {(double)snes->hPos, (double)snes->vPos, (double)snes->autoJoyTimer,
                             snes->apuCatchupCycles};
    EXPECT_EQ(loaded[c.field], c.value);
    ASSERT_TRUE(snes_loadState(snes, good.data(), (int)good.size()));
  }
  snes_free(snes);
}

// After a load the machine's output is what the state alone gives: a fresh
// machine and one that ran on elsewhere before take the same state and give
// the same sound (also as the play loop takes it, 800 a frame) and the same
// pictures in every frame after it, for a state taken in the middle of a
// frame and for one of an interlaced picture, whose other field was drawn
// before the state was taken.
TEST(SaveState, TheOutputAfterALoadIsTheStatesAlone) {
  const std::vector<uint8_t> rom = scriptrom::build(7, false);
  struct Case {
    const char* what;
    bool (*toState)(Snes* m);  // from a booted machine to where the state is taken
    bool interlaced;
  };
  const Case cases[] = {
      {"mid-frame",
       [](Snes* m) {
         rr_runFrames(m, 40);
         while (m->vPos != 120) cpu_runOpcode(m->cpu);
         return true;
       },
       false},
      {"before an interlaced frame",  // (the script sets and clears interlace at random)
       [](Snes* m) {
         rr_runFrames(m, 40);
         for (int f = 0; f < 300; f++) {
           const std::vector<uint8_t> st = saveState(m);
           rr_runFrames(m, 1);
           if (m->ppu->frameInterlace) return snes_loadState(m, st.data(), (int)st.size());
         }
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snes* source = rr_boot(rom);
    ASSERT_TRUE(source);
    ASSERT_TRUE(c.toState(source));
    const std::vector<uint8_t> st = saveState(source);
    Snes* fresh = rr_boot(rom);
    Snes* used = rr_boot(rom);
    ASSERT_TRUE(fresh && used);
    // another picture, both fields of it drawn, and other sound before the load
    rr_runFrames(used, 60);
    ppu_write(used->ppu, 0x33, 0x01);
    rr_runFrames(used, 15);
    while (used->vPos != 30) cpu_runOpcode(used->cpu);
    ASSERT_TRUE(snes_loadState(fresh, st.data(), (int)st.size()));
    ASSERT_TRUE(snes_loadState(used, st.data(), (int)st.size()));
    bool heard = false;
    for (int f = 0; f < 20; f++) {
      SCOPED_TRACE("frame " + std::to_string(f + 1) + " after the load");
      snes_runFrame(fresh);
      snes_runFrame(used);
      for (int n : {534, 800}) {
        std::vector<int16_t> a(2 * n), b(2 * n);
        snes_copySamples(fresh, a.data(), n);
        snes_copySamples(used, b.data(), n);
        ASSERT_EQ(a, b) << n << " samples";
        for (int16_t v : a) heard |= v != 0;
      }
      if (f == 0 && c.interlaced) {
        ASSERT_TRUE(fresh->ppu->frameInterlace);
      }
      ASSERT_EQ(rr_picture(fresh), rr_picture(used));
    }
    EXPECT_TRUE(heard) << "the script makes sound";
    snes_free(source);
    snes_free(fresh);
    snes_free(used);
  }
}

// A load puts the S-DSP's output ring where the machine that took the state
// had it, at any sound clock: the state is taken from a machine that ran
// from its reset, at odd points of the sound frames, with the fast paths and
// in the reference forms, and loaded into a machine that ran on elsewhere.
TEST(SaveState, ALoadPutsTheSoundRingWhereTheMachineHadIt) {
  for (bool pal : {false, true})
    for (unsigned reference : {0u, snes_referenceAll}) {
      SCOPED_TRACE(std::string(pal ? "PAL" : "NTSC") + (reference ? ", reference forms" : ""));
      const std::vector<uint8_t> rom = scriptrom::build(11, pal);
      Snes* source = rr_boot(rom);
      Snes* loaded = rr_boot(rom);
      ASSERT_TRUE(source && loaded);
      snes_useReference(source, reference);
      rr_runFrames(loaded, 3);
      uint32_t rng = 12345;
      for (int i = 0; i < 300; i++) {
        rng = rng * 1103515245 + 12345;
        const int opcodes = 1 + (int)((rng >> 16) % 977);
        for (int k = 0; k < opcodes; k++) cpu_runOpcode(source->cpu);
        if (i % 40 == 39) snes_runFrame(source);
        const std::vector<uint8_t> st = saveState(source);
        ASSERT_TRUE(snes_loadState(loaded, st.data(), (int)st.size()));
        ASSERT_EQ(loaded->apu->dsp->sampleOffset, source->apu->dsp->sampleOffset)
            << "at sound cycle " << source->apu->cycles;
      }
      snes_free(source);
      snes_free(loaded);
    }
}

// ---- master clock ----

static uint64_t runToNextFrame(Snes* snes) {
  uint32_t f = snes->frames;
  uint64_t start = snes->cycles;
  while (snes->frames == f) snes_runCycle(snes);
  return snes->cycles - start;
}

TEST(Clock, FrameLengths) {
  struct Case {
    bool pal, interlace;
    uint64_t even, odd;
  } cases[] = {
      {false, false, 357368, 357364},
      {false, true, 358732, 357368},
      {true, false, 425568, 425568},
      {true, true, 426932, 425572},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pal " << c.pal << " interlace " << c.interlace);
    Snes* snes = bootLoRom();
    snes->palTiming = c.pal;
    snes->ppu->interlace = c.interlace;
    runToNextFrame(snes);  // the interlace setting is latched at vertical blank
    for (int i = 0; i < 2; i++) {
      while (snes->hPos != 2 || snes->vPos != 0) snes_runCycle(snes);
      bool even = snes->ppu->evenFrame;
      uint64_t len = runToNextFrame(snes) + 2;
      EXPECT_EQ(len, even ? c.even : c.odd) << (even ? "even" : "odd");
      // realign: runToNextFrame stopped at hPos 0 of line 0 of the next frame
    }
    snes_free(snes);
  }
}

TEST(Clock, RefreshPauseAndAccessTimes) {
  Snes* snes = bootLoRom();
  struct {
    uint16_t h;
    int cycles;
    uint64_t cost;
  } refresh[] = {
      {530, 8, 48}, {536, 8, 8}, {528, 8, 48}, {0, 6, 6}, {534, 2, 42},
  };
  for (auto& c : refresh) {
    SCOPED_TRACE(c.h);
    while (snes->hPos != c.h) snes_runCycle(snes);
    uint64_t before = snes->cycles;
    snes_runCycles(snes, c.cycles);
    EXPECT_EQ(snes->cycles - before, c.cost);
  }
  struct {
    uint32_t adr;
    bool fast;
    int t;
  } access[] = {
      {0x808000, true, 6},  {0x808000, false, 8}, {0x008000, true, 8},  {0xc00000, true, 6},
      {0x400000, true, 8},  {0x000000, false, 8}, {0x002100, false, 6}, {0x004016, false, 12},
      {0x004200, false, 6}, {0x006000, false, 8}, {0x7e0000, true, 8},  {0x800000, true, 8},
  };
  for (auto& c : access) {
    SCOPED_TRACE(testing::Message() << std::hex << c.adr << " fast " << c.fast);
    snes->fastMem = c.fast;
    EXPECT_EQ(snes_getAccessTime(snes, c.adr), c.t);
  }
  snes_free(snes);
}

TEST(Clock, VerticalBlankNmiAndTimerIrq) {
  Snes* snes = bootLoRom();
  snes_write(snes, 0x4200, 0x80);
  while (!snes->inVblank) snes_runCycle(snes);
  EXPECT_EQ(snes->vPos, 225);
  EXPECT_TRUE(snes->cpu->nmiWanted);
  EXPECT_EQ(snes_read(snes, 0x4210) & 0x8f, 0x82);
  EXPECT_EQ(snes_read(snes, 0x4210) & 0x8f, 0x02);

  // V-only timer at line 0 fires at the first step of each frame
  snes_write(snes, 0x4209, 0);
  snes_write(snes, 0x420a, 0);
  snes_write(snes, 0x4200, 0x20);
  while (snes->vPos != 0) snes_runCycle(snes);
  EXPECT_FALSE(snes->inIrq);
  snes_runCycle(snes);
  EXPECT_TRUE(snes->inIrq);
  EXPECT_TRUE(snes->cpu->irqWanted);
  EXPECT_EQ(snes_read(snes, 0x4211) & 0x80, 0x80);
  EXPECT_FALSE(snes->cpu->irqWanted);
  EXPECT_EQ(snes_read(snes, 0x4211) & 0x80, 0);
  // re-enabling on the matching line fires again
  snes_write(snes, 0x4200, 0x00);
  snes_runCycle(snes);
  snes_write(snes, 0x4200, 0x20);
  snes_runCycle(snes);
  EXPECT_TRUE(snes->inIrq);
  snes_free(snes);
}

TEST(Clock, AutoJoypadBusyWindow) {
  Snes* snes = bootLoRom();
  snes_setButtonState(snes, 1, 3, true);  // Start
  snes_write(snes, 0x4200, 0x01);
  while (!(snes->vPos == 225 && snes->hPos == 0)) snes_runCycle(snes);
  uint64_t start = snes->cycles;
  snes_runCycle(snes);
  EXPECT_EQ(snes_read(snes, 0x4212) & 1, 1);
  EXPECT_EQ(snes_read(snes, 0x4218), 0x00);
  EXPECT_EQ(snes_read(snes, 0x4219), 0x10);
  EXPECT_EQ(snes_read(snes, 0x421c), 0x00);
  while (snes_read(snes, 0x4212) & 1) snes_runCycle(snes);
  EXPECT_EQ(snes->cycles - start, 4224u);
  // after the automatic read the shift registers return 1
  EXPECT_EQ(snes_read(snes, 0x4016) & 1, 1);
  snes_free(snes);
}

// ---- CPU-side registers ----

TEST(Registers, MultiplyDivideAndWramPort) {
  Snes* snes = bootLoRom();
  snes_write(snes, 0x4204, 0x34);
  snes_write(snes, 0x4205, 0x12);
  snes_write(snes, 0x4206, 0);
  EXPECT_EQ(snes_read(snes, 0x4214), 0xff);
  EXPECT_EQ(snes_read(snes, 0x4215), 0xff);
  EXPECT_EQ(snes_read(snes, 0x4216), 0x34);
  EXPECT_EQ(snes_read(snes, 0x4217), 0x12);
  snes_write(snes, 0x4206, 0x10);
  EXPECT_EQ(snes_read(snes, 0x4214), 0x23);
  EXPECT_EQ(snes_read(snes, 0x4215), 0x01);
  EXPECT_EQ(snes_read(snes, 0x4216), 0x04);
  snes_write(snes, 0x4202, 0xfe);
  snes_write(snes, 0x4203, 0x03);
  snes_write(snes, 0x4203, 0x03);
  EXPECT_EQ(snes_read(snes, 0x4216), 0xfa);
  EXPECT_EQ(snes_read(snes, 0x4217), 0x02);
  EXPECT_EQ(snes->multiplyA, 0xfe);

  snes_write(snes, 0x2181, 0xff);
  snes_write(snes, 0x2182, 0xff);
  snes_write(snes, 0x2183, 0x01);
  snes_write(snes, 0x2180, 0xab);
  EXPECT_EQ(snes->ram[0x1ffff], 0xab);
  EXPECT_EQ(snes->ramAdr, 0u);
  snes_write(snes, 0x2180, 0xcd);
  EXPECT_EQ(snes->ram[0], 0xcd);
  snes_write(snes, 0x2181, 0x00);
  snes_write(snes, 0x2182, 0x00);
  snes_write(snes, 0x2183, 0x01);
  snes->ram[0x10000] = 0x99;
  EXPECT_EQ(snes_read(snes, 0x2180), 0x99);
  EXPECT_EQ(snes->ramAdr, 0x10001u);
  // bank $7E addresses work RAM, not the B bus
  snes_write(snes, 0x7e2100, 0x0f);
  EXPECT_EQ(snes->ram[0x2100], 0x0f);
  // the low 8 KiB mirror
  snes_write(snes, 0x801234, 0x66);
  EXPECT_EQ(snes->ram[0x1234], 0x66);
  EXPECT_EQ(snes_read(snes, 0x7e1234), 0x66);
  snes_free(snes);
}

TEST(Registers, OpenBusAndSoundPorts) {
  Snes* snes = bootLoRom();
  snes_write(snes, 0x000000, 0xf0);
  EXPECT_EQ(snes_read(snes, 0x004200), 0xf0);  // write-only register
  snes->openBus = 0xfc;
  EXPECT_EQ(snes_read(snes, 0x004017) & 0xfe, 0xfc);  // bits 2-4 set, 5-7 open bus, bit 1 clear
  snes->openBus = 0xff;
  EXPECT_EQ(snes_read(snes, 0x004210), 0x72);
  snes->apu->outPorts[2] = 0x5e;
  EXPECT_EQ(snes_read(snes, 0x002142), 0x5e);
  EXPECT_EQ(snes_read(snes, 0x00217e), 0x5e);
  snes_write(snes, 0x002141, 0x77);
  EXPECT_EQ(snes->apu->inPorts[1], 0x77);
  snes_free(snes);
}

// Every class of address reads from where it belongs, by the general decode
// (the bus switch set: no page tables) and by the page tables with it (every
// switch clear): work RAM and its mirror, the B bus (the WRAM port, the sound
// ports, nothing past them), the serial ports, the CPU's registers, the DMA
// registers, the cartridge (ROM, battery RAM, nothing) and open bus in every
// gap, at both ends and in the middle of each, in every group of banks, for
// a LoROM and a HiROM image with battery RAM.
TEST(Registers, EveryAddressClassReadsFromItsPlace) {
  enum Source { kRam, kWramPort, kSoundPort, kSerial1, kSerial2, kNmiFlag, kRegister, kDma, kOpen, kCart };
  struct Range {
    uint16_t first, last;
    Source source;
  };
  // the banks $00-$3F and $80-$BF
  const Range system[] = {
      {0x0000, 0x1fff, kRam},     {0x2000, 0x20ff, kOpen},    {0x2140, 0x217f, kSoundPort},
      {0x2180, 0x2180, kWramPort}, {0x2181, 0x21ff, kOpen},    {0x2200, 0x3fff, kOpen},
      {0x4000, 0x4015, kOpen},    {0x4016, 0x4016, kSerial1}, {0x4017, 0x4017, kSerial2},
      {0x4018, 0x41ff, kOpen},    {0x4200, 0x420f, kOpen},    {0x4210, 0x4210, kNmiFlag},
      {0x4214, 0x421f, kRegister}, {0x4220, 0x42ff, kOpen},   {0x4300, 0x437f, kDma},
      {0x4380, 0x5fff, kOpen},    {0x6000, 0xffff, kCart},
  };
  constexpr uint8_t open = 0x5a;
  struct Image {
    const char* what;
    uint8_t mapMode;
    int headerAt;
  };
  for (const Image& image : {Image{"LoROM", 0x20, 0x7fc0}, Image{"HiROM", 0x21, 0xffc0}}) {
    for (const bool general : {true, false}) {
      SCOPED_TRACE(testing::Message() << image.what << (general ? ", the bus switch set" : ", every switch clear"));
      RomLayout layout;
      layout.size = 0x20000;
      layout.mapMode = image.mapMode;
      layout.headerAt = image.headerAt;
      std::vector<uint8_t> img = buildRom(layout);
      for (size_t i = 0; i < img.size(); i++) {
        if (i < (size_t)image.headerAt || i >= (size_t)image.headerAt + 0x40) img[i] = (uint8_t)(i * 7 + (i >> 9));
      }
      Snes* snes = snes_init();
      ASSERT_TRUE(snes_loadRom(snes, img.data(), (int)img.size()));
      snes_useReference(snes, general ? snes_referenceBus : 0);
      for (uint32_t i = 0; i < 0x20000; i++) snes->ram[i] = (uint8_t)(0x80 | (i * 5 + (i >> 8) + (i >> 16)));
      for (uint32_t i = 0; i < snes->cart->ramSize; i++) snes->cart->ram[i] = (uint8_t)(0x40 | (i * 3));
      snes_catchupApu(snes);  // the sound side is up to the clock, which reads do not move
      for (int i = 0; i < 4; i++) snes->apu->outPorts[i] = (uint8_t)(0xa0 + i);
      snes->multiplyResult = 0x1234;
      snes->divideResult = 0x5678;
      for (int i = 0; i < 4; i++) snes->portAutoRead[i] = (uint16_t)(0x9a0b + 0x1111 * i);
      for (uint16_t a = 0x4300; a < 0x4380; a++) {
        if ((a & 0xf) != 0 && (a & 0xf) < 0xc) snes_write(snes, a, (uint8_t)(a * 3));
      }
      auto expected = [&](uint8_t bank, uint16_t a, Source s) -> int {
        switch (s) {
          case kRam: return snes->ram[bank == 0x7e || bank == 0x7f ? ((bank & 1) << 16 | a) : a];
          case kWramPort: return snes->ram[snes->ramAdr];
          case kSoundPort: return snes->apu->outPorts[a & 3];
          case kNmiFlag: return (snes->inNmi ? 0x80 : 0) | (open & 0x70) | 0x02;
          case kRegister: return snes_readReg(snes, a);  // side-effect free from $4214 on
          case kDma: return dma_read(snes->dma, a);
          case kOpen: return open;
          case kCart: return cart_read(snes->cart, bank, a);
          default: return -1;  // the serial ports: checked by their bits
        }
      };
      auto check = [&](uint8_t bank, uint16_t a, Source s) {
        snes->openBus = open;
        const int want = expected(bank, a, s);
        snes->openBus = open;
        const uint8_t got = snes_read(snes, (uint32_t)bank << 16 | a);
        if (s == kSerial1 || s == kSerial2) {
          EXPECT_EQ(got & 0xfc, s == kSerial1 ? (open & 0xfc) : (open & 0xe0) | 0x1c)
              << std::hex << "serial port at $" << (int)bank << ":" << a;
        } else {
          EXPECT_EQ(got, want) << std::hex << "at $" << (int)bank << ":" << a << " (class " << std::dec << s << ")";
        }
      };
      for (const uint8_t bank : {0x00, 0x01, 0x3f, 0x80, 0xbf}) {
        for (const Range& r : system) {
          for (const uint16_t a : {r.first, (uint16_t)((r.first + r.last) / 2), r.last}) check(bank, a, r.source);
        }
      }
      for (const uint8_t bank : {0x40, 0x6f, 0x70, 0x7d, 0x7e, 0x7f, 0xc0, 0xf0, 0xfe, 0xff}) {
        for (const Range& r : system) {
          for (const uint16_t a : {r.first, r.last}) check(bank, a, bank == 0x7e || bank == 0x7f ? kRam : kCart);
        }
      }
      snes_free(snes);
    }
  }
}

// ---- pads ----

TEST(Pads, SerialReadsAndLatch) {
  Snes* snes = bootLoRom();
  const uint16_t held = (1 << 0) | (1 << 4) | (1 << 11);  // B, Up, R
  for (int b = 0; b < 12; b++) snes_setButtonState(snes, 1, b, (held >> b) & 1);
  snes_write(snes, 0x4016, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(snes_read(snes, 0x4016) & 1, 1);  // latch high: B
  snes_write(snes, 0x4016, 1);
  snes_write(snes, 0x4016, 0);
  for (int i = 0; i < 17; i++) {
    int expect = i < 12 ? (held >> i) & 1 : (i < 16 ? 0 : 1);
    EXPECT_EQ(snes_read(snes, 0x4016) & 1, expect) << "read " << i;
  }
  // port 2 has nothing held
  snes_write(snes, 0x4016, 1);
  snes_write(snes, 0x4016, 0);
  EXPECT_EQ(snes_read(snes, 0x4017) & 1, 0);
  // buttons stay held across a soft reset
  snes_reset(snes, false);
  EXPECT_EQ(snes->input1->currentState, held);
  snes_free(snes);
}
