// Host application: ROM check and import, files rewritten safely, the
// settings file, the relaunch arguments and the bot script. This build of the
// host accepts one 64 KiB synthetic image that the tests make themselves.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "controls.h"
#include "host.h"
#include "shell.h"
#include "test_host_files.h"

namespace {

std::vector<uint8_t> syntheticImage() {
  std::vector<uint8_t> img(65536);
  for (uint32_t i = 0; i < img.size(); i++) img[i] = (uint8_t)((i * 131u) ^ (i >> 8));
  return img;
}

// The image behind a 512-byte copier header.
std::vector<uint8_t> withHeader(const std::vector<uint8_t>& img, uint8_t fill) {
  std::vector<uint8_t> out(512 + img.size(), fill);
  memcpy(out.data() + 512, img.data(), img.size());
  return out;
}

std::string readText(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void resetSettings() {
  g_cfgPort = 7845;
  g_cfgDelay = 3;
  g_lastHost[0] = 0;
  g_playerInput[0] = {SRC_AUTO, 0};
  g_playerInput[1] = {SRC_AUTO, 0};
}

}  // namespace

TEST(RomCheck, ChecksumRegisterIsTheComplementOfTheUsualCrc) {
  EXPECT_EQ(crc32((const uint8_t*)"abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(crc32(nullptr, 0), 0xFFFFFFFFu);
  std::vector<uint8_t> img = syntheticImage();
  EXPECT_EQ(~crc32(img.data(), img.size()), 0x59C6C650u);  // the identity this build fixes
  EXPECT_TRUE(romPinned());
  EXPECT_EQ(romExpectedSize(), 65536u);
}

TEST(RomCheck, AcceptsTheImageAloneOrBehindACopierHeader) {
  TempDir dir;
  std::vector<uint8_t> img = syntheticImage();
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool accepted;
    const char* size;  // how the size is said when the size is wrong
  };
  std::vector<uint8_t> headered = withHeader(img, 0xEE);
  std::vector<uint8_t> changed = img;
  changed[40000] ^= 1;
  std::vector<uint8_t> plusOne = img;
  plusOne.push_back(0);
  std::vector<uint8_t> headerPlusOne = headered;
  headerPlusOne.push_back(0);
  std::vector<uint8_t> doubled = img;
  doubled.insert(doubled.end(), img.begin(), img.end());
  std::vector<uint8_t> shortImg(img.begin(), img.end() - 1);
  const Case cases[] = {
      {"bare.sfc", img, true, nullptr},
      {"headered.smc", headered, true, nullptr},
      {"changed.sfc", changed, false, nullptr},  // the right size: the checksum refuses it
      {"it's changed $HOME.sfc", changed, false, nullptr},  // the build hint is one word for the shell
      {"plus_one.sfc", plusOne, false, "65537"},
      {"header_plus_one.smc", headerPlusOne, false, "more than 66048"},
      {"doubled.sfc", doubled, false, "more than 66048"},
      {"short.sfc", shortImg, false, "65535"},
      {"empty.sfc", {}, false, "0"},
  };
  for (const Case& c : cases) {
    std::string p = dir / c.name;
    writeBytes(p, c.file);
    testing::internal::CaptureStdout();
    bool ok = loadRom(p.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(memcmp(g_rom, img.data(), img.size()), 0) << c.name;
      EXPECT_EQ(romLoadedCrc(), crc32(img.data(), img.size()));
      EXPECT_EQ(out, "");
    } else {
      // The refusal is one line with its reason, the one the ROM request
      // gives (romRefusal). A file of the right size is refused by its
      // CRC-32: the line says what this file has and which image the program
      // was built for, and the next one how to build for it.
      std::string said = p + " is not the Tobrakin (USA) v1.0 ROM: " + romRefusal() + "\n";
      if (c.size) {
        EXPECT_EQ(std::string(romRefusal()), std::string("it has ") + c.size +
                                                 " bytes; the ROM has 65536 (or 66048 with a 512-byte copier header)")
            << c.name;
        EXPECT_EQ(out, said) << c.name;
        continue;
      }
      char pinned[300];
      snprintf(pinned, sizeof pinned, "its CRC-32 is %08X, and this program takes only the image with CRC-32 59C6C650",
               ~crc32(c.file.data(), c.file.size()));
      EXPECT_EQ(std::string(romRefusal()), pinned) << c.name;
      // The hint names the file as one word that a shell reads back as the
      // file's path, whatever the name holds.
      std::string hint = said + "to play " + p + ", build the program for it: TBQ_ROM=";
      std::string tail =
          " ./run.sh in the source checkout (tools/build-windows.sh for Windows); the build checks that it is the "
          "game\n";
      ASSERT_GT(out.size(), hint.size() + tail.size()) << out;
      EXPECT_EQ(out.substr(0, hint.size()), hint) << c.name;
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.name;
#ifndef _WIN32
      std::string word = out.substr(hint.size(), out.size() - hint.size() - tail.size());
      writeTextFile(dir / "word.sh", "TBQ_ROM=" + word + "\nprintf %s \"$TBQ_ROM\"\n");
      int st = 0;
      EXPECT_EQ(commandOutput("sh '" + dir / "word.sh" + "'", &st), p) << word;
#endif
    }
  }
#ifndef _WIN32
  // A file named from the working folder is given to the build by its full
  // path, as the build runs in the source checkout.
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(loadRom("changed.sfc"));
  std::string relative = testing::internal::GetCapturedStdout();
  EXPECT_EQ(chdir(here), 0);
  free(here);
  char* real = realpath((dir / "changed.sfc").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_NE(
      relative.find("to play changed.sfc, build the program for it: TBQ_ROM='" + std::string(real) + "' ./run.sh"),
      std::string::npos)
      << relative;
  free(real);
#endif
  testing::internal::CaptureStdout();
  std::string missing = dir / "missing.sfc";
  EXPECT_FALSE(loadRom(missing.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't open ROM: " + missing + " (No such file or directory)\n");
  EXPECT_EQ(std::string(romRefusal()), "it cannot be opened (No such file or directory)");
}

TEST(RomImport, CopiesTheImageWithoutHeaderBesideTheProgram) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  std::vector<uint8_t> img = syntheticImage();
  std::vector<uint8_t> headered = withHeader(img, 0x11);
  std::string src = dir / "picked.smc";
  writeBytes(src, headered);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(importRom(src.c_str()));
  std::string out = testing::internal::GetCapturedStdout();
  std::string dst = dir / "Tobrakin (USA).sfc";
  EXPECT_EQ(out, "ROM copied to " + dst + "\n");
  EXPECT_EQ(readBytes(dst), img);
  EXPECT_TRUE(tmpFiles(dir.path).empty());

  // Importing the copy that is already in place is a no-op.
  std::string before = fileIdentity(dst);
  ASSERT_NE(before, "");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(importRom(dst.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ROM already in place: " + dst + "\n");
  EXPECT_EQ(fileIdentity(dst), before) << "the copy was not rewritten";
  EXPECT_EQ(readBytes(dst), img);

  // Importing another file over the copy replaces it with a new file.
  std::string again = dir / "again.sfc";
  writeBytes(again, img);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(importRom(again.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ROM copied to " + dst + "\n");
  EXPECT_NE(fileIdentity(dst), before);
  EXPECT_EQ(readBytes(dst), img);

  // A refused file leaves the copy alone.
  std::vector<uint8_t> other = img;
  other[0] ^= 0xFF;
  std::string bad = dir / "other.sfc";
  writeBytes(bad, other);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(importRom(bad.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readBytes(dst), img);
  setBase("");
}

#ifndef _WIN32
// The game's file name is a link: the import writes a file of its own in
// its place, and whatever the link pointed to stays as it was.
TEST(RomImport, ALinkOfTheGamesNameIsReplacedNotWrittenThrough) {
  struct Case {
    const char* what;
    const char* make;  // shell, in the folder
    const char* still;  // shell test that holds afterwards
  };
  const Case cases[] = {
      {"a link to another file", "echo precious > other.txt && ln -s other.txt 'Tobrakin (USA).sfc'",
       "[ \"$(cat other.txt)\" = precious ]"},
      {"a link to a file not there yet", "mkdir elsewhere && ln -s elsewhere/new.sfc 'Tobrakin (USA).sfc'",
       "[ ! -e elsewhere/new.sfc ]"},
      {"a link to the picked file", "ln -s picked.sfc 'Tobrakin (USA).sfc'", "[ -f picked.sfc ]"},
      {"a link to a folder", "mkdir folder && ln -s folder 'Tobrakin (USA).sfc'", "[ -d folder ]"},
  };
  std::vector<uint8_t> img = syntheticImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(setBase(dir.path.c_str()));
    std::string src = dir / "picked.sfc", dst = dir / "Tobrakin (USA).sfc";
    writeBytes(src, img);
    ASSERT_EQ(system(("cd '" + dir.path + "' && " + c.make).c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(importRom(src.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ROM copied to " + dst + "\n");
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the copy is a file of its own";
    EXPECT_EQ(readBytes(dst), img);
    EXPECT_EQ(readBytes(src), img);
    EXPECT_EQ(system(("cd '" + dir.path + "' && " + c.still).c_str()), 0);
    EXPECT_TRUE(tmpFiles(dir.path).empty());
    setBase("");
  }
}
#endif

TEST(RomImport, ReportsACopyThatCannotBeWritten) {
  TempDir dir;
  std::string base = dir / "no_such_folder/";
  ASSERT_TRUE(setBase(base.c_str()));
  std::string src = dir / "picked.sfc";
  writeBytes(src, syntheticImage());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(importRom(src.c_str()));
  // The reason is said with the name.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't write " + base + "Tobrakin (USA).sfc (cannot create " +
                                                        base + "Tobrakin (USA).sfc." + std::to_string(thisProcess()) +
                                                        ".tmp: " + strerror(ENOENT) + ")\n");
  setBase("");
}

// The game's file name is taken by something the copy cannot replace (here a
// folder; on Windows also a file another program holds): the import fails
// and says why, and leaves no temporary copy of the image behind (the picked
// file is still where it was).
TEST(RomImport, ACopyThatCannotReplaceWhatIsThereLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  std::string dst = dir / "Tobrakin (USA).sfc";
  ASSERT_TRUE(makeDir(dst));
  std::string src = dir / "picked.sfc";
  writeBytes(src, syntheticImage());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(importRom(src.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "can't write " + dst + " (" + dst + " is a folder, not a file: left alone)\n");
  EXPECT_EQ(std::string(lastWriteError()), dst + " is a folder, not a file: left alone");
  EXPECT_EQ(std::string(lastWriteError()).find(".tmp"), std::string::npos) << lastWriteError();
  EXPECT_TRUE(tmpFiles(dir.path).empty());
  setBase("");
}

TEST(SafeWrite, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  std::string p = dir / "data.bin";
  ASSERT_TRUE(writeFileSafely(p.c_str(), "first", 5));
  EXPECT_EQ(readText(p), "first");
  ASSERT_TRUE(writeFileSafely(p.c_str(), "second!", 7));
  EXPECT_EQ(readText(p), "second!");
  // Nothing but the file is left behind: the temporary files are gone.
  EXPECT_EQ(folderNames(dir.path), std::vector<std::string>{"data.bin"});
  // The folder is gone: the write fails and says why.
  std::string gone = dir / "no_such_folder/data.bin";
  EXPECT_FALSE(writeFileSafely(gone.c_str(), "third", 5));
  EXPECT_NE(std::string(lastWriteError()).find("No such file or directory"), std::string::npos) << lastWriteError();
}

#ifdef _WIN32
// A file that another program holds open without sharing it cannot be
// replaced: the write fails and says why, the file keeps its contents, and the
// new contents wait in one temporary file (a later write reuses it).
TEST(SafeWrite, AFileLockedByAnotherProgramIsLeftAlone) {
  TempDir dir;
  std::string p = dir / "tbq1.srm";
  ASSERT_TRUE(writeFileSafely(p.c_str(), "old contents", 12));
  {
    LockedFile lock(p);
    ASSERT_TRUE(lock.held());
    for (const char* text : {"newer", "newest"}) {
      EXPECT_FALSE(writeFileSafely(p.c_str(), text, strlen(text))) << text;
      // The reason in the system's own words.
      std::string why = lastWriteError();
      std::string head = "cannot replace " + p + " (Windows error ";
      ASSERT_EQ(why.rfind(head, 0), 0u) << why;
      std::smatch m;
      std::string rest = why.substr(head.size());
      ASSERT_TRUE(std::regex_match(rest, m, std::regex("[0-9]+: [^)]+\\); the new contents are in (.*)"))) << why;
      std::string kept = m[1];
      EXPECT_EQ(readText(kept), text);
    }
    EXPECT_EQ(folderNames(dir.path).size(), 2u) << "the file and one temporary file";
  }
  EXPECT_EQ(readText(p), "old contents");
  // Once the other program lets go, the next write replaces the file.
  ASSERT_TRUE(writeFileSafely(p.c_str(), "later", 5)) << lastWriteError();
  EXPECT_EQ(readText(p), "later");
}
#else
// On a full disk the write fails, says so, and the old file keeps its
// contents (nothing is cut short).
TEST(SafeWrite, AFullDiskLeavesTheOldFile) {
  TempDir dir;
  std::string failure = onTinyDisk(dir.path, 64, [&]() -> std::string {
    std::string p = dir / "data.bin";
    if (!writeFileSafely(p.c_str(), "old contents", 12)) return "the first write failed";
    fillDisk(dir.path);
    std::string big(32768, 'n');
    if (writeFileSafely(p.c_str(), big.data(), big.size())) return "a write to a full disk passed";
    if (!strstr(lastWriteError(), "No space left on device")) return std::string("reason: ") + lastWriteError();
    if (readText(p) != "old contents") return "the old file changed";
    if (!tmpFiles(dir.path).empty()) return "the temporary file is left behind";
    return "";
  });
  if (failure.rfind("skip:", 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

// A failed write is advised by its cause: a read-only disk is not a
// folder the player lacks permission for, a full disk needs space.
TEST(SafeWrite, EachFailedWriteIsAdvisedByItsCause) {
  struct Case {
    const char* what;
    const char* advice;  // how lastWriteAdvice begins
    const char* name;  // the file written, in the folder
    bool onOwnDisk;  // on a small disk of its own (a private namespace)
    std::function<void(const std::string& dir)> make;
  };
  const Case cases[] = {
      {"a folder that is not there", "The folder the file goes in is not there", "gone/data.bin", false,
       [](const std::string&) {}},
      {"a read-only file", "The file is read-only: make it writable", "data.bin", false,
       [](const std::string& d) {
         writeTextFile(d + "data.bin", "old");
         chmod((d + "data.bin").c_str(), 0444);
       }},
      {"a folder of its name", "Something that is no plain file has its name", "data.bin", false,
       [](const std::string& d) { makeDir(d + "data.bin"); }},
      {"a full disk", "Free some space on that disk", "data.bin", true, [](const std::string& d) { fillDisk(d); }},
      {"a read-only disk", "That disk takes no writes", "data.bin", true,
       [](const std::string& d) { mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string target = dir / c.name;
    auto body = [&]() -> std::string {
      c.make(dir.path);
      std::string big(32768, 'n');
      if (writeFileSafely(target.c_str(), big.data(), big.size())) return "the write passed";
      std::string advice = lastWriteAdvice();
      if (advice.rfind(c.advice, 0) != 0) return "advice: " + advice + " (reason: " + lastWriteError() + ")";
      return "";
    };
    std::string failure = c.onOwnDisk ? onTinyDisk(dir.path, 64, body) : body();
    if (failure.rfind("skip:", 0) == 0) {
      printf("%s skipped: %s\n", c.what, failure.c_str());
      continue;
    }
    EXPECT_EQ(failure, "");
    chmod(target.c_str(), 0644);
  }
}
#endif

// The temporary file of a rewrite is made new: a name made there before it
// (a hard link or a symbolic link to another file, a file left behind by an
// earlier process of the same number) is taken away, and the file it reaches
// keeps its contents; a folder there makes the write fail, and says so.
TEST(SafeWrite, TheTemporaryFileIsAlwaysANewFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const std::string& tmp, const std::string& other)> make;
    bool written;
  };
  const Case cases[] = {
      {"a hard link to another file", [](const std::string& t, const std::string& o) { fs::create_hard_link(o, t); },
       true},
#ifndef _WIN32
      {"a symbolic link to another file", [](const std::string& t, const std::string& o) { fs::create_symlink(o, t); },
       true},
#endif
      {"a file left behind", [](const std::string& t, const std::string&) { writeTextFile(t, "stale and longer"); },
       true},
      {"a folder", [](const std::string& t, const std::string&) { makeDir(t); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string p = dir / "tbq1.srm", other = dir / "other.txt";
    std::string tmp = p + "." + std::to_string(thisProcess()) + ".tmp";
    writeTextFile(p, "old save");
    writeTextFile(other, "another file");
    c.make(tmp, other);
    EXPECT_EQ(writeFileSafely(p.c_str(), "new save", 8), c.written) << lastWriteError();
    EXPECT_EQ(readText(other), "another file");
    EXPECT_EQ(readText(p), c.written ? "new save" : "old save");
    if (c.written) {
      EXPECT_FALSE(fs::exists(tmp));
      std::error_code ec;
      EXPECT_EQ(fs::hard_link_count(p, ec), 1u) << "the save is a file of its own";
    } else {
      EXPECT_EQ(std::string(lastWriteError()),
                "cannot create " + tmp + ": something else has that name (a folder, say); move it away");
      EXPECT_TRUE(fs::is_directory(tmp));
    }
  }
}

// A file the player made read-only is never replaced, and says so.
TEST(SafeWrite, AReadOnlyFileIsLeftAlone) {
  TempDir dir;
  std::string p = dir / "tbq1.srm";
  ASSERT_TRUE(writeFileSafely(p.c_str(), "kept", 4));
  namespace fs = std::filesystem;
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string before = fileIdentity(p);
  EXPECT_FALSE(writeFileSafely(p.c_str(), "replaced", 8));
  EXPECT_EQ(std::string(lastWriteError()), p + " is read-only: left alone");
  EXPECT_EQ(readText(p), "kept");
  EXPECT_EQ(fileIdentity(p), before);
  EXPECT_TRUE(tmpFiles(dir.path).empty());
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

#ifndef _WIN32
// A link is followed: the file it points to gets the new contents (made when
// it is not there yet) and the link stays. Anything but a plain file at the
// end of the name is left alone and said, at once (a pipe is never waited on).
TEST(SafeWrite, ALinkIsFollowedAndOnlyAPlainFileIsReplaced) {
  struct Case {
    const char* what;
    const char* make;  // shell, in the folder
    const char* target;  // the file that must get the contents, or null when refused
    const char* why;  // the reason when refused, after the folder
  };
  const Case cases[] = {
      {"a link to a file", "echo old > real.bin && ln -s real.bin data.bin", "real.bin", nullptr},
      {"a link into another folder", "mkdir saves && echo old > saves/real.bin && ln -s saves/real.bin data.bin",
       "saves/real.bin", nullptr},
      {"a link to a link",
       "mkdir saves && echo old > saves/real.bin && ln -s real.bin saves/link.bin && "
       "ln -s saves/link.bin data.bin",
       "saves/real.bin", nullptr},
      {"a link to a file not yet there", "mkdir saves && ln -s saves/new.bin data.bin", "saves/new.bin", nullptr},
      {"a link round in a circle", "ln -s data.bin data.bin", nullptr,
       "data.bin is a link that leads nowhere (too long or round in a circle)"},
      {"a pipe", "mkfifo data.bin", nullptr, "data.bin is not a plain file: left alone"},
      {"a link to a pipe", "mkfifo pipe && ln -s pipe data.bin", nullptr, "pipe is not a plain file: left alone"},
      {"a folder", "mkdir data.bin", nullptr, "data.bin is a folder, not a file: left alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(system(("cd '" + dir.path + "' && " + c.make).c_str()), 0);
    std::string p = dir / "data.bin";
    bool ok = writeFileSafely(p.c_str(), "new", 3);
    EXPECT_EQ(ok, c.target != nullptr) << lastWriteError();
    if (c.target) {
      EXPECT_EQ(readText(dir / c.target), "new");
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    } else {
      EXPECT_EQ(std::string(lastWriteError()), dir.path + c.why);
    }
    int status = 0;
    EXPECT_EQ(commandOutput("cd '" + dir.path + "' && find . -name '*.tmp'", &status), "");
  }
  // The temporary file is made beside the file the link points to.
  TempDir dir;
  ASSERT_EQ(system(("cd '" + dir.path + "' && mkdir saves && ln -s saves/real.bin data.bin").c_str()), 0);
  ASSERT_EQ(system(("cd '" + dir.path + "' && mkdir saves/real.bin." + std::to_string(thisProcess()) + ".tmp").c_str()),
            0);
  EXPECT_FALSE(writeFileSafely((dir / "data.bin").c_str(), "new", 3));
  EXPECT_EQ(std::string(lastWriteError()).rfind("cannot create " + dir.path + "saves/real.bin.", 0), 0u)
      << lastWriteError();
}
#endif

// A folder is taken as it is, however long, as long as the names of the
// files in it fit; one longer is refused, never cut short.
TEST(BaseFolder, ANameThatDoesNotFitIsRefused) {
  std::string longest(host_pathSize - 1 - host_nameMax, 'a');
  EXPECT_FALSE(setBase((longest + "/").c_str()));
  EXPECT_TRUE(setBase(longest.c_str()));
  char out[host_pathSize];
  basePath(out, std::string(host_nameMax, 'n').c_str());
  EXPECT_EQ(std::string(out), longest + std::string(host_nameMax, 'n'));
  std::string beyondTheOldSize(1500, 'b');
  EXPECT_TRUE(setBase((beyondTheOldSize + "/").c_str()));
  basePath(out, "settings.ini");
  EXPECT_EQ(std::string(out), beyondTheOldSize + "/settings.ini");
  setBase("");
}

TEST(Settings, FileWrittenFromTheTemplateReadsBack) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  resetSettings();
  g_cfgPort = 7850;
  g_cfgDelay = 4;
  strcpy(g_lastHost, "192.168.1.20");
  controls_choose(0, SRC_PAD, 2);
  controls_choose(1, SRC_KEYBOARD, 0);
  ASSERT_TRUE(cfgSave());
  // Each line ends as text files end on the system: CR LF on Windows.
#ifdef _WIN32
  const std::string nl = "\r\n";
#else
  const std::string nl = "\n";
#endif
  std::string want =
      "; Tobrakin - native: settings, read at the start (name = value; \";\" begins a comment)" + nl +
      "net_port = 7850    ; TCP port a hosted game listens on, 1 to 65535" + nl +
      "net_delay = 4      ; frames of input delay, 1 to 30 (2 = same city, 3-4 = far away)" + nl +
      "last_host = 192.168.1.20    ; the host joined last: a host name or IPv4 address, then :PORT if wanted" + nl +
      "player1 = controller 3      ; auto (keyboard + first free controller), keyboard, controller N (1-8)" + nl +
      "player2 = keyboard      ; auto (next free controller), keyboard, controller N (1-8)" + nl;
  EXPECT_EQ(readBytes(dir / "settings.ini"), std::vector<uint8_t>(want.begin(), want.end()));
  EXPECT_TRUE(tmpFiles(dir.path).empty());
  resetSettings();
  cfgLoad();
  EXPECT_EQ(g_cfgPort, 7850);
  EXPECT_EQ(g_cfgDelay, 4);
  EXPECT_STREQ(g_lastHost, "192.168.1.20");
  EXPECT_EQ(g_playerInput[0].kind, SRC_PAD);
  EXPECT_EQ(g_playerInput[0].pad, 2);
  EXPECT_EQ(g_playerInput[1].kind, SRC_KEYBOARD);
  resetSettings();
  setBase("");
}

namespace {

// A line of settings.ini read alone, and what it leaves: the port, the
// delay, the last host, player 1's device, and the reason said in the
// "ignoring" line (null: nothing said).
struct SettingLine {
  const char* line;
  int port, delay;
  const char* lastHost;
  InputKind p1;
  int pad1;
  const char* why;
};

// The reasons said for the lines passed over.
const char* const kPortWhy = "the port is a number from 1 to 65535";
const char* const kDelayWhy = "the delay is a number from 1 to 30 frames";
const char* const kChoiceWhy = "the choices are auto, keyboard and controller 1 to 8";
const char* const kNoSuchWhy = "no such setting (the settings are net_port, net_delay, last_host, player1 and player2)";
const char* const kNotSettingWhy = "not a setting (a setting is a name, \"=\" and a value)";
const char* const kNoHostBeforePortWhy =
    "the address before the port is empty (the setting is ADDRESS or ADDRESS:PORT)";
const char* const kHostPortWhy = "the port after the address is a number from 1 to 65535";
const char* const kNoHostWhy = "no host name or IPv4 address (letters, digits, dots and dashes, then :PORT if wanted)";

const SettingLine kSettingLines[] = {
    {"net_port=9000", 9000, 3, "", SRC_AUTO, 0, nullptr},
    {"  net_port   =   9001  ; comment", 9001, 3, "", SRC_AUTO, 0, nullptr},
    {"net_port = 0", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = 70000", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = 65535", 65535, 3, "", SRC_AUTO, 0, nullptr},
    // Numbers never wrap: 4294974941 is 2^32 + 7645.
    {"net_port = 4294974941", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = 18446744073709559461", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = -7845", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = 78x", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port = 78 45", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"net_port =", 7845, 3, "", SRC_AUTO, 0, kPortWhy},
    {"Net_Port = 9000", 7845, 3, "", SRC_AUTO, 0, kNoSuchWhy},
    {"net_delay = 31", 7845, 3, "", SRC_AUTO, 0, kDelayWhy},
    {"net_delay = 4294967299", 7845, 3, "", SRC_AUTO, 0, kDelayWhy},
    {"net_delay = 30", 7845, 30, "", SRC_AUTO, 0, nullptr},
    {"net_delay = 1", 7845, 1, "", SRC_AUTO, 0, nullptr},
    {"last_host = ", 7845, 3, "", SRC_AUTO, 0, nullptr},
    {"last_host = example.org:7000 ; note", 7845, 3, "example.org:7000", SRC_AUTO, 0, nullptr},
    {"player1 = controller 3   ; comment", 7845, 3, "", SRC_PAD, 2, nullptr},
    {"player1 = controller 9", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = joystick", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = gamepad", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 =   keyboard", 7845, 3, "", SRC_KEYBOARD, 0, nullptr},
    {"player1 = controller   8", 7845, 3, "", SRC_PAD, 7, nullptr},
    {"player1 = auto ; comment", 7845, 3, "", SRC_AUTO, 0, nullptr},
    // Only the choices themselves, nothing that merely begins with one.
    {"player1 = keyboards", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = keyboard 2", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = automatic", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = controller 3x", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = controller 3 4", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = controller +2", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = controller2", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player1 = controller", 7845, 3, "", SRC_AUTO, 0, kChoiceWhy},
    {"player3 = keyboard", 7845, 3, "", SRC_AUTO, 0, kNoSuchWhy},
    {"; net_port = 9000", 7845, 3, "", SRC_AUTO, 0, nullptr},
    {"   ; a comment", 7845, 3, "", SRC_AUTO, 0, nullptr},
    {"garbage line", 7845, 3, "", SRC_AUTO, 0, kNotSettingWhy},
    {"", 7845, 3, "", SRC_AUTO, 0, nullptr},
    {"other_key = 5", 7845, 3, "", SRC_AUTO, 0, kNoSuchWhy},
    // The last host is checked as --join checks its address.
    {"last_host = 10.0.0.5:7850", 7845, 3, "10.0.0.5:7850", SRC_AUTO, 0, nullptr},
    {"last_host = host-1.example", 7845, 3, "host-1.example", SRC_AUTO, 0, nullptr},
    {"last_host = :7845", 7845, 3, "", SRC_AUTO, 0, kNoHostBeforePortWhy},
    {"last_host = 10.0.0.5:0", 7845, 3, "", SRC_AUTO, 0, kHostPortWhy},
    {"last_host = 10.0.0.5:70000", 7845, 3, "", SRC_AUTO, 0, kHostPortWhy},
    {"last_host = 10.0.0.5:", 7845, 3, "", SRC_AUTO, 0, kHostPortWhy},
    {"last_host = 10.0.0.5:x", 7845, 3, "", SRC_AUTO, 0, kHostPortWhy},
    {"last_host = -rm", 7845, 3, "", SRC_AUTO, 0, kNoHostWhy},
    {"last_host = .example", 7845, 3, "", SRC_AUTO, 0, kNoHostWhy},
    {"last_host = two words", 7845, 3, "", SRC_AUTO, 0, kNoHostWhy},
    {"last_host = a\"b", 7845, 3, "", SRC_AUTO, 0, kNoHostWhy},
    {"last_host = host_name", 7845, 3, "", SRC_AUTO, 0, kNoHostWhy},
};

// Reads the line from the defaults: the settings are then as `c` says, and
// the line itself says nothing (cfgLoad says it, with the line's number).
void expectLineRead(const SettingLine& c) {
  resetSettings();
  testing::internal::CaptureStdout();
  const char* why = cfgParseLine(c.line);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "cfgLoad says it, with the line's number";
  EXPECT_EQ(g_cfgPort, c.port) << c.line;
  EXPECT_EQ(g_cfgDelay, c.delay) << c.line;
  EXPECT_STREQ(g_lastHost, c.lastHost) << c.line;
  EXPECT_EQ(g_playerInput[0].kind, c.p1) << c.line;
  EXPECT_EQ(g_playerInput[0].pad, c.pad1) << c.line;
  EXPECT_STREQ(why, c.why) << c.line;
}

}  // namespace

TEST(Settings, LinesTakeEffectOrAreIgnored) {
  for (const SettingLine& c : kSettingLines) expectLineRead(c);
  resetSettings();
}

// The second player's line is read the same way.
TEST(Settings, ThePlayer2LineIsReadAsPlayer1s) {
  resetSettings();
  EXPECT_STREQ(cfgParseLine("player2 = controller 9"), kChoiceWhy);
  EXPECT_EQ(g_playerInput[1].kind, SRC_AUTO);
  resetSettings();
}

// An empty last_host leaves the earlier value; a host name longer than 63
// characters is refused, never cut.
TEST(Settings, TheLastHostIsKeptWhenEmptyAndNeverCut) {
  resetSettings();
  cfgParseLine("last_host = keep.me");
  cfgParseLine("last_host = ");
  EXPECT_STREQ(g_lastHost, "keep.me");
  resetSettings();
  std::string host63 = "last_host = " + std::string(63, 'h');
  cfgParseLine(host63.c_str());
  EXPECT_EQ(strlen(g_lastHost), 63u);
  resetSettings();
  std::string longHost = "last_host = " + std::string(70, 'h');
  EXPECT_STREQ(cfgParseLine(longHost.c_str()), "the address is longer than 63 characters");
  EXPECT_STREQ(g_lastHost, "");
  resetSettings();
}

// The file is read in whole lines: the tail of a long comment is no setting
// of its own, a byte-order mark does not hide the first line, and Windows
// line ends work.
TEST(Settings, TheFileIsReadInWholeLines) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  std::string text = "\xEF\xBB\xBFnet_port = 9100\r\n";
  text += "; " + std::string(300, 'x') + " net_delay = 9 " + std::string(100, 'y') + "\r\n";
  text += std::string(250, ' ') + "net_port = 9200\n";
  // One character too long: never read as its first 199 ("net_port = 78").
  text += std::string(186, ' ') + "net_port = 7845\n";
  text += "last_host = example.net\r\n";
  text += "player1 = keyboard";  // no line end at the end of the file
  writeBytes(dir / "settings.ini", std::vector<uint8_t>(text.begin(), text.end()));
  resetSettings();
  testing::internal::CaptureStdout();
  cfgLoad();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "settings.ini: ignoring line 3: longer than 199 characters\n"
            "settings.ini: ignoring line 4: longer than 199 characters\n")
      << "a long comment is no setting and is not named";
  EXPECT_EQ(g_cfgPort, 9100) << "the first line counts, the overlong ones do not";
  EXPECT_EQ(g_cfgDelay, 3) << "no setting from the tail of a comment";
  EXPECT_STREQ(g_lastHost, "example.net");
  EXPECT_EQ(g_playerInput[0].kind, SRC_KEYBOARD);
  resetSettings();
  setBase("");
}

// Line ends and odd bytes: CR LF and a lone CR end a line as LF does (the CR
// is not part of the line's length), and a line with a NUL byte is passed
// over whole and named, never read as cut short at it.
TEST(Settings, LineEndsAndNulBytes) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  struct Case {
    std::string text;
    int port, delay;
    const char* out;
  };
  const std::string pad199 = std::string(199 - 15, ' ');  // with "net_port = 9nnn", 199 characters
  const Case cases[] = {
      {pad199 + "net_port = 9001\n", 9001, 3, ""},
      {pad199 + "net_port = 9002\r\n", 9002, 3, ""},
      {" " + pad199 + "net_port = 9003\r\n", 7845, 3, "settings.ini: ignoring line 1: longer than 199 characters\n"},
      {"net_delay = 4\rnet_port = 9004\r", 9004, 4, ""},
      {"net_delay = 5\r\n\r\n" + std::string(250, 'x') + "\r\n", 7845, 5,
       "settings.ini: ignoring line 3: longer than 199 characters\n"},
      {std::string("net_port = 90\0", 14) + "05\nnet_delay = 6\n", 7845, 6,
       "settings.ini: ignoring line 1: it holds a NUL byte\n"},
      {std::string("net_port\0 = 9006\n; a comment \0\n", 31), 7845, 3,
       "settings.ini: ignoring line 1: it holds a NUL byte\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    writeBytes(dir / "settings.ini", std::vector<uint8_t>(c.text.begin(), c.text.end()));
    resetSettings();
    testing::internal::CaptureStdout();
    cfgLoad();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(g_cfgPort, c.port);
    EXPECT_EQ(g_cfgDelay, c.delay);
  }
  resetSettings();
  setBase("");
}

// Only so much of the file is read: what follows is named, not read.
TEST(Settings, OnlyTheFirst64KiBAreRead) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  std::string text = "net_delay = 7\n";
  while (text.size() < 64 * 1024) text += "; padding padding padding padding padding padding padding\n";
  text += "net_port = 9300\n";
  writeBytes(dir / "settings.ini", std::vector<uint8_t>(text.begin(), text.end()));
  resetSettings();
  testing::internal::CaptureStdout();
  cfgLoad();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("settings.ini: ignoring what follows the first 64 KiB\n"), std::string::npos) << out;
  EXPECT_EQ(g_cfgDelay, 7);
  EXPECT_EQ(g_cfgPort, 7845);
  resetSettings();
  setBase("");
}

// The lines that are passed over are said with their numbers, as written
// (without the comment, a long one cut short), and why; the first five, and
// then how many more there were. The other lines still count.
TEST(Settings, LinesPassedOverAreSaidWithTheirNumbersUpToAFew) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  const std::string noSuch = "no such setting (the settings are net_port, net_delay, last_host, player1 and player2)";
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  };
  const Case cases[] = {
      {"two, among settings and comments",
       "; comment\nnet_port = 9400\ngarbage line ; note\n\nnet_delay = 99\nnet_delay = 6\n",
       "settings.ini: ignoring line 3 (garbage line): not a setting (a setting is a name, \"=\" and a value)\n"
       "settings.ini: ignoring line 5 (net_delay = 99): the delay is a number from 1 to 30 frames\n"},
      {"a long one is cut short", "x_" + std::string(70, 'y') + " = 1\n",
       "settings.ini: ignoring line 1 (x_" + std::string(58, 'y') + "...): " + noSuch + "\n"},
      {"five are said", "a = 1\nb = 2\nnet_port = 9400\nc = 3\nd = 4\ne = 5\n",
       "settings.ini: ignoring line 1 (a = 1): " + noSuch + "\nsettings.ini: ignoring line 2 (b = 2): " + noSuch +
           "\nsettings.ini: ignoring line 4 (c = 3): " + noSuch + "\nsettings.ini: ignoring line 5 (d = 4): " + noSuch +
           "\nsettings.ini: ignoring line 6 (e = 5): " + noSuch + "\n"},
      {"then the count of the rest, long lines and NUL bytes among them",
       "a = 1\nb = 2\n" + std::string(250, 'x') + "\nc = 3\nd = 4\nnet_port = 9400\ne = 5\n" +
           std::string("f\0 = 6\n", 7) + "g = 7\n",
       "settings.ini: ignoring line 1 (a = 1): " + noSuch + "\nsettings.ini: ignoring line 2 (b = 2): " + noSuch +
           "\nsettings.ini: ignoring line 3: longer than 199 characters\nsettings.ini: ignoring line 4 (c = 3): " +
           noSuch + "\nsettings.ini: ignoring line 5 (d = 4): " + noSuch +
           "\nsettings.ini: ignoring 3 more lines (only the first 5 are said)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir / "settings.ini", std::vector<uint8_t>(c.text.begin(), c.text.end()));
    resetSettings();
    testing::internal::CaptureStdout();
    cfgLoad();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(g_cfgPort, c.text.find("net_port = 9400") != std::string::npos ? 9400 : 7845);
  }
  resetSettings();
  setBase("");
}

TEST(Settings, SecondPlayerLineTakesTheDeviceFromTheFirst) {
  resetSettings();
  cfgParseLine("player1 = keyboard");
  cfgParseLine("player2 = keyboard");
  EXPECT_EQ(g_playerInput[0].kind, SRC_AUTO);
  EXPECT_EQ(g_playerInput[1].kind, SRC_KEYBOARD);
  resetSettings();
}

TEST(Settings, MissingFileKeepsTheDefaults) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  resetSettings();
  cfgLoad();
  EXPECT_EQ(g_cfgPort, 7845);
  EXPECT_EQ(g_cfgDelay, 3);
  setBase("");
}

TEST(Settings, ChoiceArgumentsForHostAndJoin) {
  TempDir dir;
  ASSERT_TRUE(setBase(dir.path.c_str()));
  struct Case {
    int mode, port, delay;
    const char* addr;
    const char* args;
    const char* lastHost;
  };
  const Case cases[] = {
      {MP_HOST, 7850, 4, "", "--host 7850 --delay 4", ""},
      {MP_JOIN, 7845, 3, "10.0.0.5", "--join 10.0.0.5:7845", "10.0.0.5"},
      {MP_JOIN, 7845, 3, "10.0.0.5:9000", "--join 10.0.0.5:9000", "10.0.0.5:9000"},
  };
  for (const Case& c : cases) {
    resetSettings();
    mp_choice ch;
    memset(&ch, 0, sizeof ch);
    ch.mode = c.mode;
    ch.port = c.port;
    ch.delay = c.delay;
    strcpy(ch.addr, c.addr);
    char out[200];
    EXPECT_TRUE(choiceArgs(&ch, out, sizeof out));
    EXPECT_STREQ(out, c.args);
    EXPECT_STREQ(g_lastHost, c.lastHost);
    std::string text = readText(dir / "settings.ini");
    if (c.mode == MP_HOST) {
      EXPECT_NE(text.find("net_port = 7850 "), std::string::npos);
      EXPECT_NE(text.find("net_delay = 4 "), std::string::npos);
    } else {
      EXPECT_NE(text.find(std::string("last_host = ") + c.lastHost + "    ; "), std::string::npos);
    }
  }
  resetSettings();
  setBase("");
}

TEST(Bot, FrameTable) {
  botReset(12345);
  struct Case {
    uint32_t frame;
    uint16_t mask;
  };
  const Case early[] = {{0, 0},       {599, 0},     {600, 0x008}, {601, 0x008}, {602, 0},     {659, 0},
                        {660, 0x001}, {661, 0x001}, {662, 0},     {720, 0x008}, {721, 0x008}, {2399, 0}};
  for (const Case& c : early) EXPECT_EQ(botButtons(c.frame), c.mask) << c.frame;
  // From frame 2400 on: random steps, with fixed taps at phases below 120 and
  // Start at 1400 and 1440 of every 3000.
  botReset(12345);
  std::vector<uint16_t> run;
  for (uint32_t f = 0; f < 6000; f++) run.push_back(botButtons(f));
  EXPECT_EQ(run[3000], 0x001);
  EXPECT_EQ(run[3001], 0x001);
  EXPECT_EQ(run[3002], 0);
  EXPECT_EQ(run[3016], 0x100);
  EXPECT_EQ(run[3017], 0x100);
  EXPECT_EQ(run[3032], 0x001);
  EXPECT_EQ(run[4400], 0x008);
  EXPECT_EQ(run[4440], 0x008);
  // Random steps always hold Y with at most one direction.
  for (uint32_t f = 2400; f < 6000; f++) {
    uint32_t phase = f % 1500;
    if (phase < 120 || f % 3000 == 1400 || f % 3000 == 1440) continue;
    uint16_t m = run[f];
    EXPECT_TRUE(m & 0x002) << f;
    EXPECT_EQ(m & ~0x1F3u, 0u) << f;
    int dirs = __builtin_popcount(m & 0xF0);
    EXPECT_LE(dirs, 1) << f;
    if (f % 24 < 4) {
      EXPECT_FALSE(m & 0x001) << f;
    }
  }
  // The same start value gives the same masks; another one gives others.
  botReset(12345);
  std::vector<uint16_t> again;
  for (uint32_t f = 0; f < 6000; f++) again.push_back(botButtons(f));
  EXPECT_EQ(run, again);
  botReset(777);
  std::vector<uint16_t> other;
  for (uint32_t f = 0; f < 6000; f++) other.push_back(botButtons(f));
  EXPECT_NE(run, other);
  botReset(12345);
}

TEST(Bot, FirstRandomStepFollowsTheGenerator) {
  // The first step at frame 2400 (phase 900) takes four draws of the
  // linear congruential generator.
  botReset(12345);
  uint32_t r = 12345;
  auto draw = [&]() {
    r = r * 1103515245u + 12345u;
    return r >> 16;
  };
  uint32_t d = draw() % 100;
  uint16_t held = d < 72 ? 0x082 : d < 82 ? 0x042 : d < 89 ? 0x012 : d < 95 ? 0x022 : 0x002;
  if (draw() % 3 == 0) held |= 0x001;
  if (draw() % 12 == 0) held |= 0x100;
  uint32_t until = 2400 + 8 + draw() % 40;
  for (uint32_t f = 0; f < 2400; f++) botButtons(f);
  for (uint32_t f = 2400; f < until; f++) {
    uint16_t want = held;
    if ((want & 1) && f % 24 < 4) want &= (uint16_t)~1u;
    EXPECT_EQ(botButtons(f), want) << f;
  }
  EXPECT_EQ(g_rng, r);
  botReset(12345);
}

TEST(Wav, HeaderLayout) {
  TempDir dir;
  std::string p = dir / "h.wav";
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  wavHeaderRate(f, 480000, 48000);
  fclose(f);
  std::vector<uint8_t> h = readBytes(p);
  ASSERT_EQ(h.size(), 44u);
  auto u32 = [&](int o) { return (uint32_t)(h[o] | h[o + 1] << 8 | h[o + 2] << 16 | (uint32_t)h[o + 3] << 24); };
  auto u16 = [&](int o) { return (uint32_t)(h[o] | h[o + 1] << 8); };
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 480000u * 4 + 36);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u32(28), 192000u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
  EXPECT_EQ(u32(40), 1920000u);
}

// The window's client size: 1024x896 where it fits with its frame, else the
// largest 8:7 size that does, at least 256x224.
TEST(Window, TheClientSizeFitsTheUsableArea) {
  struct Case {
    int usableW, usableH, frameW, frameH, w, h;
  };
  const Case cases[] = {
      {1920, 1040, 16, 59, 1024, 896},  // a large screen
      {1040, 955, 16, 59, 1024, 896},  // exactly
      {1040, 954, 16, 59, 1016, 889},  // one pixel short
      {1366, 728, 16, 59, 760, 665},  // 1366x768 with a task bar
      {1366, 768, 0, 0, 872, 763},  // no frame
      {320, 240, 0, 0, 272, 238},      {100, 100, 16, 59, 256, 224},  // nothing fits: the smallest
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    fitWindowSize(c.usableW, c.usableH, c.frameW, c.frameH, &w, &h);
    EXPECT_EQ(w, c.w) << c.usableW << "x" << c.usableH;
    EXPECT_EQ(h, c.h) << c.usableW << "x" << c.usableH;
  }
}

TEST(Menu, CommandIdentifiersDecode) {
  struct Case {
    int id, mode, player, choice;
  };
  const Case cases[] = {
      {2001, MP_HOST, -1, -1},     {2002, MP_JOIN, -1, -1},      {2003, MP_LEAVE, -1, -1},
      {2999, MP_TESTCMD, -1, -1},  {2100, MP_CONTROLLER, 0, 0},  {2101, MP_CONTROLLER, 0, 1},
      {2135, MP_CONTROLLER, 1, 3}, {2163, MP_CONTROLLER, 1, 31}, {2164, MP_NONE, -1, -1},
      {2004, MP_NONE, -1, -1},     {0, MP_NONE, -1, -1},
  };
  for (const Case& c : cases) {
    int p = -1, ch = -1;
    EXPECT_EQ(shellDecodeCommand(c.id, &p, &ch), c.mode) << c.id;
    EXPECT_EQ(p, c.player) << c.id;
    EXPECT_EQ(ch, c.choice) << c.id;
  }
}

TEST(Menu, RelaunchArgumentsSplitLikeACommandLine) {
  char buf[256];
  char* w[8];
  int n = shellSplitArgs("--host 7850 --delay 4 --rom \"my games/Tobrakin (USA).sfc\"", buf, sizeof buf, w, 8);
  ASSERT_EQ(n, 6);
  EXPECT_STREQ(w[0], "--host");
  EXPECT_STREQ(w[3], "4");
  EXPECT_STREQ(w[5], "my games/Tobrakin (USA).sfc");
  EXPECT_EQ(shellSplitArgs("   ", buf, sizeof buf, w, 8), 0);
  EXPECT_EQ(shellSplitArgs(" --rom \"a b\"", buf, sizeof buf, w, 8), 2);
  EXPECT_STREQ(w[1], "a b");
}

// A message box breaks lines only between words: a word wider than the
// box (here one byte is one unit wide, the box 10) is broken into lines that
// fit, after a path separator where one fits; others stay as they are.
TEST(Menu, WordsWiderThanABoxAreBrokenIntoLinesThatFit) {
  struct Case {
    const char* text;
    const char* broken;
  };
  const Case cases[] = {
      {"short words\nstay  as\tthey are", "short words\nstay  as\tthey are"},
      {"in C:\\Users\\player\\tbq1.srm.", "in C:\\Users\\\nplayer\\\ntbq1.srm."},
      {"(/home/me/games/tbq/tbq1.srm)", "(/home/me/\ngames/tbq/\ntbq1.srm)"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghij\nklmnopqrst\nuvwxyz"},
      {"0123456789 /aaaaaaaaaaaaaaa", "0123456789 /\naaaaaaaaaa\naaaaa"},
  };
  auto width = [](void*, const char*, int len) { return len; };
  for (const Case& c : cases) {
    char out[200];
    shellBreakLongWords(c.text, 10, width, nullptr, out, sizeof out);
    EXPECT_STREQ(out, c.broken) << c.text;
  }
  char small[8];
  shellBreakLongWords("abcdefghijklmnop", 4, width, nullptr, small, sizeof small);
  EXPECT_STREQ(small, "abcd\nef") << "cut where the room ends, and ended";
}

#include "input.h"
#include "modes.h"
#include "snes.h"

TEST(Machine, ButtonsReachThePadsAndTheRamHashIsFnv1a) {
  TempDir dir;
  std::string p = dir / "img.sfc";
  writeBytes(p, syntheticImage());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(loadRom(p.c_str()));
  Snes* s = newSnes();
  testing::internal::GetCapturedStdout();
  struct Case {
    int player;
    uint16_t mask;
  };
  const Case cases[] = {{1, 0x001}, {1, 0xFFF}, {2, 0x840}, {1, 0x000}, {2, 0x123}};
  for (const Case& c : cases) {
    applyButtons(s, c.player, c.mask);
    Input* in = c.player == 1 ? s->input1 : s->input2;
    EXPECT_EQ(in->currentState & 0xFFF, c.mask) << c.player;
  }
  EXPECT_EQ(s->input1->currentState & 0xFFF, 0x000);
  memset(s->ram, 0, sizeof s->ram);
  EXPECT_EQ(ramHash(s), 0x3B849DC5u);
  for (int i = 0; i < 0x20000; i++) s->ram[i] = (uint8_t)(i * 3);
  EXPECT_EQ(ramHash(s), 0xBCA69DC5u);
  snes_free(s);
}
