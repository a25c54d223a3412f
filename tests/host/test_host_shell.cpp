// The shell's relaunch and address checks on both systems: arguments are
// quoted so that the started program's C runtime reads back exactly the
// words it was given (blanks, double quotes, trailing backslashes, non-ASCII
// paths), a command line that does not fit is refused rather than cut short,
// a real relaunch of this program hands the words over intact, and the Join
// address check accepts host names and IPv4 addresses with an optional port.
// This test has its own main (the relaunched copy answers through it).
#define SDL_MAIN_HANDLED
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "romrun.h"
#include "shell.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The Windows C runtime's reading of a command line into arguments (after
// the program name): blanks separate; a double quote toggles quoting; 2n
// backslashes before a quote give n backslashes and the quote acts, 2n + 1
// give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> parseArgs(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= n) break;
    std::string w;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t bs = 0;
      while (i < n && line[i] == '\\') {
        bs++;
        i++;
      }
      if (i < n && line[i] == '"') {
        w.append(bs / 2, '\\');
        if (bs % 2) {
          w += '"';
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          w += '"';  // "" inside quotes: a literal quote (the newer runtime)
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        w.append(bs, '\\');
        if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) w += line[i++];
      }
    }
    out.push_back(w);
  }
  return out;
}

// Splits a command line made by shellCommandLine into the program name (read
// up to the closing quote, without escapes) and the arguments.
bool splitCommandLine(const std::string& line, std::string& program, std::vector<std::string>& args) {
  if (line.empty() || line[0] != '"') return false;
  size_t close = line.find('"', 1);
  if (close == std::string::npos) return false;
  program = line.substr(1, close - 1);
  args = parseArgs(line.substr(close + 1));
  return true;
}

std::string quote(const std::string& arg) {
  std::vector<char> buf(arg.size() * 2 + 3);
  int len = shellQuoteArg(arg.c_str(), buf.data(), buf.size());
  EXPECT_EQ(len, (int)strlen(buf.data()));
  return len < 0 ? std::string("<did not fit>") : std::string(buf.data());
}

struct QuoteCase {
  const char* arg;
  const char* quoted;
};

const QuoteCase kQuote[] = {
    {"--rom", "--rom"},
    {"7845", "7845"},
    {"D:\\roms\\", "D:\\roms\\"},  // no blank: the trailing backslash stays literal
    {"C:\\Program Files\\Tobrakin\\Tobrakin (USA).sfc", "\"C:\\Program Files\\Tobrakin\\Tobrakin (USA).sfc\""},
    {"C:\\My Games\\", "\"C:\\My Games\\\\\""},
    {"C:\\a b\\\\", "\"C:\\a b\\\\\\\\\""},
    {"\\\\server\\share\\a b\\x.sfc", "\"\\\\server\\share\\a b\\x.sfc\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"\"", "\"\\\"\""},
    {"", "\"\""},
    {"tab\there", "\"tab\there\""},
    {"C:\\Spiele\\Zo\xc3\xab\\\xe6\x97\xa5\xe6\x9c\xac\\rom.sfc",
     "C:\\Spiele\\Zo\xc3\xab\\\xe6\x97\xa5\xe6\x9c\xac\\rom.sfc"},
    {"C:\\Spiele\\Zo\xc3\xab \xe6\x97\xa5\\", "\"C:\\Spiele\\Zo\xc3\xab \xe6\x97\xa5\\\\\""},
};

TEST(Relaunch, ArgumentsAreQuotedByTheWindowsRules) {
  for (const QuoteCase& c : kQuote) {
    EXPECT_EQ(quote(c.arg), c.quoted) << c.arg;
    std::vector<std::string> back = parseArgs(quote(c.arg));
    ASSERT_EQ(back.size(), 1u) << c.arg;
    EXPECT_EQ(back[0], c.arg);
  }
}

TEST(Relaunch, AnyTextSurvivesQuotingAndReading) {
  // Random words over the awkward characters, read back unchanged.
  std::mt19937 rng(20261221);
  const char alphabet[] = {'a', 'b', ' ', '\t', '"', '\\', '\\', ':', 'x'};
  for (int i = 0; i < 3000; i++) {
    std::string w;
    int len = (int)(rng() % 12);
    for (int k = 0; k < len; k++) w += alphabet[rng() % sizeof alphabet];
    std::vector<std::string> back = parseArgs(quote(w));
    ASSERT_EQ(back.size(), 1u) << "[" << w << "]";
    ASSERT_EQ(back[0], w);
  }
}

TEST(Relaunch, QuotingThatDoesNotFitIsRefused) {
  char buf[8];
  EXPECT_EQ(shellQuoteArg("1234567", buf, sizeof buf), 7);
  EXPECT_EQ(shellQuoteArg("12345678", buf, sizeof buf), -1);
  EXPECT_EQ(shellQuoteArg("a b c d", buf, sizeof buf), -1);  // 9 bytes quoted
  EXPECT_EQ(shellQuoteArg("a b c", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "\"a b c\"");
}

struct LineCase {
  const char* program;
  const char* args;
  std::vector<std::string> words;
};

const std::vector<LineCase> kLines = {
    {"C:\\Games\\tbq.exe", "--host 7845 --delay 3", {"--host", "7845", "--delay", "3"}},
    {"C:\\Program Files (x86)\\Tobrakin\\tbq.exe", "--join 26.1.2.3:7850", {"--join", "26.1.2.3:7850"}},
    {"C:\\Games\\tbq.exe",
     "--join 10.0.0.5:7845 --rom \"C:\\My Games\\Tobrakin (USA).sfc\"",
     {"--join", "10.0.0.5:7845", "--rom", "C:\\My Games\\Tobrakin (USA).sfc"}},
    {"C:\\Games\\tbq.exe", " --rom \"C:\\trailing\\\"", {"--rom", "C:\\trailing\\"}},
    {"C:\\Games\\tbq.exe", "--rom \"\\\\server\\share\\a b\\\\\"", {"--rom", "\\\\server\\share\\a b\\\\"}},
    {"C:\\Games\\tbq.exe",
     "--rom \"C:\\Spiele\\Zo\xc3\xab \xe6\x97\xa5\\r.sfc\"",
     {"--rom", "C:\\Spiele\\Zo\xc3\xab \xe6\x97\xa5\\r.sfc"}},
    {"C:\\Games\\tbq.exe", "--rom \"\"", {"--rom", ""}},
    {"C:\\Games\\tbq.exe", "", {}},
    {"C:\\Games\\tbq.exe", nullptr, {}},
};

// The program and the words a command line gives, read as the started
// program's runtime reads them and, on Windows, as the system does.
void expectWords(const std::string& line, const std::string& wantProgram, const std::vector<std::string>& want) {
  std::string program;
  std::vector<std::string> words;
  ASSERT_TRUE(splitCommandLine(line, program, words)) << line.substr(0, 200);
  EXPECT_EQ(program, wantProgram);
  EXPECT_EQ(words, want) << line.substr(0, 200);
#ifdef _WIN32
  int wlen = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
  std::wstring wide(wlen, 0);
  MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), wlen);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, (int)want.size() + 1) << line.substr(0, 200);
  for (int i = 0; i < argc; i++) {
    std::string u(WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr), 0);
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, u.data(), (int)u.size(), nullptr, nullptr);
    u.resize(strlen(u.c_str()));
    EXPECT_EQ(u, i == 0 ? wantProgram : want[i - 1]) << line.substr(0, 200);
  }
  LocalFree(argv);
#endif
}

TEST(Relaunch, CommandLineCarriesTheProgramAndEveryWord) {
  for (const LineCase& c : kLines) {
    char out[2048];
    ASSERT_TRUE(shellCommandLine(c.program, c.args, out, sizeof out)) << (c.args ? c.args : "(null)");
    expectWords(out, c.program, c.words);
  }
}

// The relaunch's line adds the image as --rom and one word, and neither it
// nor a word of the arguments is cut short, however long.
TEST(Relaunch, TheRelaunchLineCarriesTheRomAsOneWordHoweverLong) {
  const std::string longWord = std::string(6000, 'w') + " \\ " + std::string(3000, 'v');
  const std::string longRom = "C:\\" + std::string(9000, 'r') + " with blanks\\";
  struct Case {
    std::string args;
    const char* rom;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"--host 7845 --delay 3",
       "C:\\My Games\\Tobrakin (USA).sfc",
       {"--host", "7845", "--delay", "3", "--rom", "C:\\My Games\\Tobrakin (USA).sfc"}},
      {"", "D:\\a b\\", {"--rom", "D:\\a b\\"}},
      {"--leave", "say \"hi\"", {"--leave", "--rom", "say \"hi\""}},
      {"--host 7845", nullptr, {"--host", "7845"}},
      {"--join \"" + longWord + "\"", longRom.c_str(), {"--join", longWord, "--rom", longRom}},
  };
  for (const Case& c : cases) {
    char* line = shellRelaunchLine("C:\\Games\\tbq.exe", c.args.c_str(), c.rom);
    ASSERT_NE(line, nullptr) << c.args.substr(0, 100);
    expectWords(line, "C:\\Games\\tbq.exe", c.words);
    free(line);
  }
  EXPECT_EQ(shellRelaunchLine("C:\\odd\"name.exe", "--leave", "r.sfc"), nullptr);
}

TEST(Relaunch, ACommandLineThatDoesNotFitIsNotCutShort) {
  std::string path(1990, 'p');
  std::string args = "--rom \"C:\\" + path + "\"";
  char out[2048];
  EXPECT_TRUE(shellCommandLine("C:\\Games\\tbq.exe", args.c_str(), out, sizeof out));
  std::string more = "--rom \"C:\\" + path + " with blanks and more and more\"";
  out[0] = 'x';
  EXPECT_FALSE(shellCommandLine("C:\\Games\\tbq.exe", more.c_str(), out, sizeof out));
  EXPECT_EQ(out[0], 0);
  // The boundary: exactly the size it needs, and one byte less.
  char exact[64];
  ASSERT_TRUE(shellCommandLine("C:\\t.exe", "--join \"a b\"", exact, sizeof exact));
  size_t need = strlen(exact) + 1;
  std::vector<char> buf(need);
  EXPECT_TRUE(shellCommandLine("C:\\t.exe", "--join \"a b\"", buf.data(), need));
  EXPECT_FALSE(shellCommandLine("C:\\t.exe", "--join \"a b\"", buf.data(), need - 1));
  EXPECT_FALSE(shellCommandLine("C:\\odd\"name.exe", "--leave", exact, sizeof exact));
}

// The relaunched copy of this test program writes the words it was given
// into a file (see main below).
std::string g_self;

std::vector<std::string> readWords(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) words.push_back(line);
  return words;
}

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 400; i++) {  // up to 20 s for the new process to start and write
    if (rr_exists(path)) return true;
#ifdef _WIN32
    Sleep(50);
#else
    usleep(50000);
#endif
  }
  return false;
}

// A word as the relaunch's argument text writes it: grouped by double
// quotes when it holds a blank or is empty.
std::string argText(const std::string& w) {
  return w.find_first_of(" \t") == std::string::npos && !w.empty() ? w : "\"" + w + "\"";
}

TEST(Relaunch, TheNewProcessGetsEveryWordIntact) {
  struct Case {
    std::vector<std::string> words;
    const char* rom;  // given as --rom and one word more, or null
  };
  // Longer than any buffer of a fixed size the relaunch ever had.
  const std::string longWord = std::string(3000, 'w') + " " + std::string(2000, 'v');
  const std::string longRom = "C:\\" + std::string(5000, 'r') + " with blanks\\r.sfc";
  const std::vector<Case> cases = {
      {{"--host", "7845", "--delay", "3"}, nullptr},
      {{"--join", "10.0.0.5:7845", "--rom", "C:\\My Games\\Tobrakin (USA).sfc"}, nullptr},
      {{"--rom", "C:\\trailing backslash\\"}, nullptr},
      {{"--rom", "D:\\no blank\\"}, nullptr},
      {{"--rom", "\\\\server\\share\\a b\\\\"}, nullptr},
      {{"--rom", "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\\r.sfc"}, nullptr},
      {{"--rom", ""}, nullptr},
      {{"--host", "7845"}, "C:\\My Games\\Tobrakin (USA).sfc"},
      {{}, "D:\\roms\\"},
      {{"--join", longWord}, longRom.c_str()},
#ifndef _WIN32
      // A file name here may hold a double quote: the image is a word of its own.
      {{"--host", "7845"}, "my \"best\" roms/a\\b.sfc"},
#endif
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string out = "relaunch_words_" + std::to_string(k++) + ".txt";
    remove(out.c_str());
    std::string args = "--echo-args " + out;
    for (const std::string& w : c.words) {
      args += ' ';
      args += argText(w);
    }
    std::vector<std::string> want = c.words;
    if (c.rom) want.insert(want.end(), {"--rom", c.rom});
    char why[512] = "not said";
    ASSERT_TRUE(mp_relaunch(args.c_str(), c.rom, why, (int)sizeof why)) << args.substr(0, 200) << ": " << why;
    EXPECT_STREQ(why, "");
    ASSERT_TRUE(waitForFile(out)) << "the relaunched program did not answer: " << args.substr(0, 200);
    EXPECT_EQ(readWords(out), want) << args.substr(0, 200);
    remove(out.c_str());
  }
}

// A new copy that cannot be started is said with the reason: here its
// command line, longer than the system takes.
TEST(Relaunch, ACopyThatCannotBeStartedIsSaidWithTheReason) {
#ifdef _WIN32
  const std::string rom(40000, 'r');
  const char* said = "its command line would have ";
#else
  const std::string rom(200000, 'r');  // one word may have 128 KiB at most
  const char* said = " cannot be started (Argument list too long)";
#endif
  std::string out = "relaunch_never.txt";
  remove(out.c_str());
  char why[512] = "";
  EXPECT_FALSE(mp_relaunch(("--echo-args " + out).c_str(), rom.c_str(), why, (int)sizeof why));
  EXPECT_NE(std::string(why).find(said), std::string::npos) << why;
#ifdef _WIN32
  EXPECT_NE(std::string(why).find("more than the 32766 that Windows takes"), std::string::npos) << why;
#endif
}

#ifndef _WIN32
// At the end of play a relaunch that fails is said, in the log and in a box
// (here none: there is no display, so the text goes to the log only), with
// the options that start the game as the menu asked.
TEST(Relaunch, AFailedRelaunchAtTheEndOfPlayIsSaidWithWhatToDo) {
  const char* display = getenv("DISPLAY");
  std::string oldDisplay = display ? display : "";
  unsetenv("DISPLAY");
  const std::string rom = "/games/" + std::string(200000, 'r') + ".sfc";
  testing::internal::CaptureStdout();
  bool started = playRelaunch("--host 7845 --delay 3", rom.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  if (display) setenv("DISPLAY", oldDisplay.c_str(), 1);
  EXPECT_FALSE(started);
  const std::string head = "The game could not be started again for the Multiplayer menu's choice: ";
  EXPECT_EQ(out.rfind(head, 0), 0u) << out.substr(0, 300);
  EXPECT_NE(out.find(" cannot be started (Argument list too long).\n"), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(
      out.find(".\nStart it again yourself, with these options to do the same:\n  --host 7845 --delay 3 --rom \"" +
               rom + "\"\n"),
      std::string::npos);
}
#endif

struct AddrCase {
  const char* addr;
  bool valid;
};

const AddrCase kAddr[] = {
    {"192.168.1.20", true},
    {"26.1.2.3:7845", true},
    {"my-pc.local", true},
    {"HOST", true},
    {"host:1", true},
    {"host:65535", true},
    {"", false},
    {"a b", false},
    {"a\"b", false},
    {"host:", false},
    {"host:0", false},
    {"host:65536", false},
    {"host:123456", false},
    {":7845", false},
    {"-rf", false},
    {".hidden", false},
    {"a;b", false},
    {"a:1:2", false},
    {"h\xc3\xa4.local", false},
    {"host:+5", false},
    {"host: 7845", false},
    {"10.0.0.1\t", false},
};

TEST(JoinAddress, HostNameOrIpv4WithAnOptionalPort) {
  for (const AddrCase& c : kAddr) EXPECT_EQ(shellValidAddress(c.addr), c.valid) << "[" << c.addr << "]";
  EXPECT_FALSE(shellValidAddress(nullptr));
  EXPECT_TRUE(shellValidAddress(std::string(63, 'a').c_str()));
  EXPECT_FALSE(shellValidAddress(std::string(64, 'a').c_str()));
}

#ifndef _WIN32
// A message box open during an online game holds the play loop as the
// Windows shell's loops do: while it is open, the function given to
// shellWhileHeld is called (about ten times a second), so that the link is
// kept served. The dialog program on the PATH here stands in for zenity: it
// stays open until the held function has been called three times (bounded
// at 5 s).
TEST(HeldBox, AMessageBoxKeepsCallingTheHeldFunction) {
  char dir[] = "/tmp/tbq-heldbox-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string zenity = "#!/bin/sh\necho \"$@\" > '" + d + "/args'\ni=0\nwhile [ ! -f '" + d +
                             "/go' ]; do i=$((i+1)); [ $i -gt 500 ] && exit 7; sleep 0.01; done\n";
  std::ofstream(d + "/zenity") << zenity;
  ASSERT_EQ(chmod((d + "/zenity").c_str(), 0755), 0);
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const char* display = getenv("DISPLAY");
  std::string oldDisplay = display ? display : "";
  setenv("PATH", (d + ":" + path).c_str(), 1);
  setenv("DISPLAY", ":99", 1);
  struct Held {
    std::string go;
    int calls = 0;
    int what = 0;
  } held{d + "/go"};
  shellWhileHeld(
      [](void* ctx, int what) {
        Held* h = (Held*)ctx;
        h->what = what;
        if (++h->calls == 3) std::ofstream(h->go) << "go\n";
      },
      &held);
  testing::internal::CaptureStdout();
  mp_message(nullptr, "The link is kept up.");
  std::string out = testing::internal::GetCapturedStdout();
  shellWhileHeld(nullptr, nullptr);
  setenv("PATH", path.c_str(), 1);
  if (display) setenv("DISPLAY", oldDisplay.c_str(), 1);
  else unsetenv("DISPLAY");
  std::ifstream a(d + "/args");
  std::string args((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  EXPECT_GE(held.calls, 3) << "the box was not served while it was open";
  EXPECT_EQ(held.what, SHELL_HELD_DIALOG);
  EXPECT_NE(args.find("--warning"), std::string::npos) << args;
  EXPECT_NE(args.find("The link is kept up."), std::string::npos) << args;
  EXPECT_EQ(out, "") << "online play's box leaves its text out of the log";
  for (const char* f : {"/zenity", "/args", "/go"}) unlink((d + f).c_str());
  rmdir(dir);
}

// Without zenity the box is SDL's own, which SDL wants on the thread that
// owns the game window: it is shown on the caller's thread (the play loop's),
// never on the thread that zenity's box waits on.
TEST(HeldBox, WithoutZenitySdlsBoxIsShownOnTheCallersThread) {
  char dir[] = "/tmp/tbq-heldbox-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const char* display = getenv("DISPLAY");
  std::string oldDisplay = display ? display : "";
  setenv("PATH", dir, 1);  // no zenity there
  setenv("DISPLAY", ":99", 1);
  static SDL_threadID boxThread;
  static std::string boxText;
  static int boxes;
  boxes = 0;
  auto* oldBox = shellSdlBoxHook;
  shellSdlBoxHook = [](Uint32, const char*, const char* text) {
    boxThread = SDL_ThreadID();
    boxText = text;
    boxes++;
  };
  shellWhileHeld([](void*, int) {}, nullptr);
  testing::internal::CaptureStdout();
  mp_message(nullptr, "The link is kept up.");
  std::string out = testing::internal::GetCapturedStdout();
  shellWhileHeld(nullptr, nullptr);
  shellSdlBoxHook = oldBox;
  setenv("PATH", path.c_str(), 1);
  if (display) setenv("DISPLAY", oldDisplay.c_str(), 1);
  else unsetenv("DISPLAY");
  rmdir(dir);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(boxThread, SDL_ThreadID()) << "SDL's box was shown on another thread";
  EXPECT_EQ(boxText, "The link is kept up.");
  EXPECT_EQ(out, "") << "online play's box leaves its text out of the log";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A relaunched copy: --echo-args FILE WORD... writes the words, one a line.
  if (argc >= 3 && strcmp(argv[1], "--echo-args") == 0) {
    std::string tmp = std::string(argv[2]) + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return 1;
    for (int i = 3; i < argc; i++) fprintf(f, "%s\n", argv[i]);
    fclose(f);
    return rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
  }
  g_self = argv[0];
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
