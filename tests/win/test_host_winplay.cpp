// The Windows program as a player meets it, each run in a folder of its own
// while this test plays the player's part through the program's own windows:
//  - without a ROM it asks for one: a file picked in the open-file dialog is
//    checked, copied beside the program and the game starts; a wrong file is
//    refused with a message box and the question comes again; the right file
//    that cannot be copied in is said with the reason and the game starts
//    with it; cancelling ends the program with exit code 1 and writes
//    nothing;
//  - a failure worth a message box (joining a game that is not there) waits
//    for the player's answer, then the game goes on offline;
//  - Alt+Return in the game window hides the menu bar (fullscreen) and shows
//    it again;
//  - online, a menu or a dialog held open does not end the game (with a host
//    that tools/test-windows.sh starts on Linux);
//  - a tool mode started from a console writes into that console;
//  - a second copy started from the same folder writes a log of its own;
//  - the battery save is written half a second after the game changed it,
//    while the game runs; a save that another program holds locked at the
//    start is left alone and never written over, also once it is let go; a
//    save that the game loads but cannot replace (another program reads it)
//    is said in the log and, at the end, in a message box, and the run
//    fails; a save the player made read-only is played from and never
//    replaced;
//  - a log name that is no plain file is left alone.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host.h"
#include "resource.h"
#include "test_host_winprog.h"

namespace {

const char* const kAsk = "Tobrakin";
const char* const kPicker = "Pick your Tobrakin (USA) ROM";
const char* const kBox = "Tobrakin - online co-op";  // the boxes of online play
const char* const kNotice = "Tobrakin";  // the others: a wrong file, a copy or a save that failed

#ifdef TBQ_TESTROM_PROGRAM

// A program folder without a ROM, the ROM elsewhere (a folder with a blank
// in its name) and a file that is no ROM; the output goes to out.txt.
struct RomRequest {
  ProgramFolder box{TBQ_TESTROM_PROGRAM, nullptr};
  std::string rom = box / "my roms\\cputest.sfc";
  std::string junk = box / "my roms\\junk.sfc";
  HANDLE out = INVALID_HANDLE_VALUE;
  RomRequest() {
    makeDir(box / "my roms");
    EXPECT_TRUE(CopyFileA(TBQ_TESTROM_IMAGE, rom.c_str(), FALSE));
    writeBytes(junk, std::vector<uint8_t>(1000, 0x42));
    out = outputFile(box / "out.txt");
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
  }
  ~RomRequest() { CloseHandle(out); }
  std::string output() const { return readLog(box / "out.txt"); }
};

// The first question: the message box that explains what is needed.
void answerTheQuestion(const Program& p, int button) {
  HWND ask = p.waitDialog(kAsk);
  ASSERT_NE(ask, nullptr) << "no ROM request";
  EXPECT_EQ(boxText(ask).rfind("Tobrakin needs your own game ROM.", 0), 0u) << boxText(ask);
  ASSERT_TRUE(press(ask, button));
}

TEST(WinRomRequest, AWrongFileIsRefusedThenThePickedRomIsImportedAndTheGameStarts) {
  RomRequest r;
  Program p(r.box.path, "", r.out);
  answerTheQuestion(p, IDOK);
  HWND picker = p.waitDialog(kPicker);
  ASSERT_NE(picker, nullptr) << "no open-file dialog";
  ASSERT_TRUE(pickFile(picker, r.junk));
  HWND refused = p.waitDialog(kNotice);
  ASSERT_NE(refused, nullptr) << r.output();
  // The box names the file and why it is not the game.
  size_t size = readBytes(TBQ_TESTROM_IMAGE).size();
  std::string refusal = r.junk + " is not Tobrakin (USA), version 1.0: it has 1000 bytes; the ROM has " +
                        std::to_string(size) + " (or " + std::to_string(size + 512) +
                        " with a 512-byte copier header).\nPick another file.";
  EXPECT_EQ(boxText(refused), refusal);
  ASSERT_TRUE(press(refused, IDOK));
  // Asked again.
  answerTheQuestion(p, IDOK);
  picker = p.waitDialog(kPicker);
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(pickFile(picker, r.rom));
  ASSERT_TRUE(waitForText(r.box / "out.txt", "game loop running")) << r.output();
  ASSERT_TRUE(closeGame(p));
  EXPECT_EQ(p.wait(), 0) << r.output();
  std::string out = r.output();
  // The boxes' texts are in the log too: the request (twice) and the
  // refusal, which is said there once.
  size_t said = out.find("\n" + refusal + "\n");
  EXPECT_NE(said, std::string::npos) << out;
  EXPECT_EQ(out.find(r.junk + " is not", said + refusal.size()), std::string::npos) << out;
  size_t asked = out.find("Tobrakin needs your own game ROM.\n\nPick your Tobrakin (USA) version 1.0 ROM file");
  ASSERT_NE(asked, std::string::npos) << out;
  EXPECT_NE(out.find("Tobrakin needs your own game ROM.", asked + 1), std::string::npos) << out;
  EXPECT_NE(out.find("ROM copied to " + r.box.path + "Tobrakin (USA).sfc\n"), std::string::npos) << out;
  EXPECT_EQ(readBytes(r.box / "Tobrakin (USA).sfc"), readBytes(TBQ_TESTROM_IMAGE));
}

TEST(WinRomRequest, TheRightRomThatCannotBeCopiedInIsSaidAndTheGameStartsWithIt) {
  RomRequest r;
  // The game's file name is taken by a file another program holds.
  std::string taken = r.box / "Tobrakin (USA).sfc";
  writeBytes(taken, std::vector<uint8_t>(1000, 0x42));
  LockedFile lock(taken);
  ASSERT_TRUE(lock.held());
  Program p(r.box.path, "", r.out);
  // The question names the file that holds the name, and why it is no game.
  HWND ask = p.waitDialog(kAsk);
  ASSERT_NE(ask, nullptr) << r.output();
  EXPECT_EQ(boxText(ask).rfind("Beside the program, " + taken + " cannot be played: it cannot be opened (", 0), 0u)
      << boxText(ask);
  ASSERT_TRUE(press(ask, IDOK));
  HWND picker = p.waitDialog(kPicker);
  ASSERT_NE(picker, nullptr) << r.output();
  ASSERT_TRUE(pickFile(picker, r.rom));
  HWND box = p.waitDialog(kNotice);
  ASSERT_NE(box, nullptr) << r.output();
  std::string text = boxText(box);
  EXPECT_EQ(text.rfind("This is the right ROM, but it could not be copied into the game folder:\ncannot replace " +
                           taken + " (Windows error ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("The game starts with it now and asks for it again next time."), std::string::npos) << text;
  ASSERT_TRUE(press(box, IDOK));
  ASSERT_TRUE(waitForText(r.box / "out.txt", "game loop running")) << r.output();
  ASSERT_TRUE(closeGame(p));
  EXPECT_EQ(p.wait(), 0) << r.output();
  EXPECT_NE(r.output().find("can't write " + taken + " (cannot replace " + taken + " (Windows error "),
            std::string::npos)
      << r.output();
  lock.release();
  EXPECT_EQ(readBytes(taken), std::vector<uint8_t>(1000, 0x42));
  EXPECT_TRUE(tmpFiles(r.box.path).empty()) << "no copy of the image is left behind";
}

// A file beside the program that is not the game: the question names it and
// says why.
TEST(WinRomRequest, AWrongFileBesideTheProgramIsNamedWithItsReason) {
  RomRequest r;
  std::string beside = r.box / "Tobrakin (USA).sfc";
  writeBytes(beside, std::vector<uint8_t>(1000, 0x42));
  Program p(r.box.path, "", r.out);
  HWND ask = p.waitDialog(kAsk);
  ASSERT_NE(ask, nullptr) << r.output();
  std::string size = std::to_string(readBytes(TBQ_TESTROM_IMAGE).size());
  EXPECT_EQ(
      boxText(ask).rfind(
          "Beside the program, " + beside + " cannot be played: it has 1000 bytes; the ROM has " + size + " (", 0),
      0u)
      << boxText(ask);
  ASSERT_TRUE(press(ask, IDCANCEL));
  EXPECT_EQ(p.wait(), 1) << r.output();
  EXPECT_EQ(readBytes(beside), std::vector<uint8_t>(1000, 0x42));
}

// A file given with --rom that is refused: the question names it and says
// why.
TEST(WinRomRequest, ARefusedRomIsNamedWithItsReason) {
  RomRequest r;
  Program p(r.box.path, "--rom \"" + r.junk + "\"", r.out);
  HWND ask = p.waitDialog(kAsk);
  ASSERT_NE(ask, nullptr) << r.output();
  std::string size = std::to_string(readBytes(TBQ_TESTROM_IMAGE).size());
  EXPECT_EQ(boxText(ask).rfind("The file given with --rom, " + r.junk +
                                   ", cannot be played: it has 1000 bytes; the ROM has " + size + " (",
                               0),
            0u)
      << boxText(ask);
  ASSERT_TRUE(press(ask, IDCANCEL));
  EXPECT_EQ(p.wait(), 1) << r.output();
}

// A path wider than the box is seen whole in it: broken into lines after
// its folder separators (a message box breaks lines only between words, and
// wine's boxes are narrow).
TEST(WinRomRequest, ALongPathIsSeenWholeInTheBox) {
  RomRequest r;
  std::string deep;
  for (int i = 0; i < 8; i++) deep += "folder-of-the-game-" + std::to_string(i) + "\\";
  std::string rom = r.box / (deep + "cputest.sfc");
  Program p(r.box.path, "--rom \"" + rom + "\"", r.out);
  HWND ask = p.waitDialog(kAsk);
  ASSERT_NE(ask, nullptr) << r.output();
  EXPECT_EQ(boxText(ask).rfind("The file given with --rom, " + rom + ", cannot be played: ", 0), 0u) << boxText(ask);
  EXPECT_EQ(cutWords(ask), "") << rawBoxText(ask);
  ASSERT_TRUE(press(ask, IDCANCEL));
  EXPECT_EQ(p.wait(), 1) << r.output();
}

TEST(WinRomRequest, CancellingEndsWithExitCode1AndWritesNothing) {
  for (bool inThePicker : {false, true}) {
    SCOPED_TRACE(inThePicker ? "cancelled in the open-file dialog" : "cancelled at the question");
    RomRequest r;
    std::vector<std::string> before = folderNames(r.box.path);
    Program p(r.box.path, "", r.out);
    answerTheQuestion(p, inThePicker ? IDOK : IDCANCEL);
    if (inThePicker) {
      HWND picker = p.waitDialog(kPicker);
      ASSERT_NE(picker, nullptr);
      ASSERT_TRUE(press(picker, IDCANCEL));
    }
    EXPECT_EQ(p.wait(), 1) << r.output();
    EXPECT_EQ(folderNames(r.box.path), before) << r.output();
    EXPECT_EQ(r.output().find("game loop running"), std::string::npos);
  }
}

TEST(WinMessages, AFailureToJoinWaitsForTheAnswerThenTheGamePlaysOffline) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  HANDLE out = outputFile(box / "out.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    // Nothing listens on port 1 of this PC.
    Program p(box.path, "--join 127.0.0.1:1", out);
    HWND msg = p.waitDialog(kBox);
    ASSERT_NE(msg, nullptr) << readLog(box / "out.txt");
    std::string text = boxText(msg);
    EXPECT_EQ(text.rfind("Could not join the game at 127.0.0.1:1:\n"
                         "nothing listens at 127.0.0.1:1 (a wrong port, or the host has not started).\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nPlaying offline."), std::string::npos) << text;
    // The title no longer says it connects.
    char title[256] = "";
    GetWindowTextA(p.gameWindow(), title, sizeof title);
    EXPECT_STREQ(title, "Tobrakin - native");
    Sleep(500);
    EXPECT_EQ(readLog(box / "out.txt").find("game loop running"), std::string::npos) << "the game waits for the answer";
    ASSERT_TRUE(press(msg, IDOK));
    ASSERT_TRUE(waitForText(box / "out.txt", "game loop running")) << readLog(box / "out.txt");
    ASSERT_TRUE(closeGame(p));
    EXPECT_EQ(p.wait(), 0) << readLog(box / "out.txt");
  }
  CloseHandle(out);
}

// Alt+Return as the keyboard sends it to the focused window.
void altReturn(HWND w) {
  PostMessageA(w, WM_SYSKEYDOWN, VK_MENU, 0x20380001);
  PostMessageA(w, WM_SYSKEYDOWN, VK_RETURN, 0x201C0001);
  PostMessageA(w, WM_SYSKEYUP, VK_RETURN, 0xE01C0001);
  PostMessageA(w, WM_KEYUP, VK_MENU, 0xC0380001);
}

TEST(WinFullscreen, AltReturnHidesTheMenuBarAndShowsItAgain) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  HANDLE out = outputFile(box / "out.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    Program p(box.path, "", out);
    ASSERT_TRUE(waitForText(box / "out.txt", "game loop running")) << readLog(box / "out.txt");
    HWND w = p.gameWindow();
    ASSERT_NE(w, nullptr);
    HMENU bar = GetMenu(w);
    ASSERT_NE(bar, nullptr) << "the menu bar is attached";
    RECT windowed;
    GetWindowRect(w, &windowed);
    altReturn(w);
    EXPECT_TRUE(waitFor([&] { return GetMenu(w) == nullptr; }, 20000)) << "fullscreen hides the menu bar";
    RECT full;
    GetWindowRect(w, &full);
    HMONITOR mon = MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi = {sizeof mi, {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoA(mon, &mi));
    EXPECT_TRUE(waitFor(
        [&] {
          GetWindowRect(w, &full);
          return EqualRect(&full, &mi.rcMonitor);
        },
        20000))
        << "the window covers the screen: " << full.right - full.left << "x" << full.bottom - full.top;
    altReturn(w);
    EXPECT_TRUE(waitFor([&] { return GetMenu(w) == bar; }, 20000)) << "windowed again, with the same menu bar";
    ASSERT_TRUE(closeGame(p));
    EXPECT_EQ(p.wait(), 0) << readLog(box / "out.txt");
  }
  CloseHandle(out);
}

// The game window opens at 1024x896 where that fits the screen's work area
// with its frame and menu bar; on a smaller screen at the largest size of the
// picture's 8:7 shape that does, centred, its title bar and menu bar on the
// screen. (tools/test-windows.sh runs this on a small screen as well.)
TEST(WinWindow, OpensAtASizeThatFitsTheScreen) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  HANDLE out = outputFile(box / "out.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    Program p(box.path, "", out);
    ASSERT_TRUE(waitForText(box / "out.txt", "game loop running")) << readLog(box / "out.txt");
    HWND w = p.gameWindow();
    ASSERT_NE(w, nullptr);
    ASSERT_NE(GetMenu(w), nullptr);
    RECT work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    RECT frame = {0, 0, 1024, 896};
    ASSERT_TRUE(
        AdjustWindowRectEx(&frame, (DWORD)GetWindowLongA(w, GWL_STYLE), TRUE, (DWORD)GetWindowLongA(w, GWL_EXSTYLE)));
    int frameW = frame.right - frame.left - 1024, frameH = frame.bottom - frame.top - 896;
    int workW = work.right - work.left, workH = work.bottom - work.top;
    int k = std::min(128, std::min((workW - frameW) / 8, (workH - frameH) / 7));
    RECT client, outer;
    GetClientRect(w, &client);
    GetWindowRect(w, &outer);
    std::string sizes = "work area " + std::to_string(workW) + "x" + std::to_string(workH) + ", window " +
                        std::to_string(outer.right - outer.left) + "x" + std::to_string(outer.bottom - outer.top) +
                        " at " + std::to_string(outer.left) + "," + std::to_string(outer.top);
    EXPECT_EQ(client.right, 8 * k) << sizes;
    EXPECT_EQ(client.bottom, 7 * k) << sizes;
    if (k < 128) {
      EXPECT_GE(outer.left, work.left) << sizes;
      EXPECT_GE(outer.top, work.top) << sizes;
      EXPECT_LE(outer.right, work.right) << sizes;
      EXPECT_LE(outer.bottom, work.bottom) << sizes;
      EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1) << sizes;
    }
    ASSERT_TRUE(closeGame(p));
    EXPECT_EQ(p.wait(), 0) << readLog(box / "out.txt");
  }
  CloseHandle(out);
}

// A key as the keyboard sends it to the focused window: down, then up.
// With `alt` it comes while Alt is held (as a system key).
void key(HWND w, WORD vk, bool alt) {
  UINT scan = MapVirtualKeyA(vk, MAPVK_VK_TO_VSC);
  LPARAM lp = 1 | (LPARAM)scan << 16 | (alt ? 1 << 29 : 0);
  PostMessageA(w, alt || vk == VK_F10 || vk == VK_MENU ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, lp);
  PostMessageA(w, alt || vk == VK_F10 || vk == VK_MENU ? WM_SYSKEYUP : WM_KEYUP, vk, lp | (LPARAM)0xC0000000);
}

void altDown(HWND w) { PostMessageA(w, WM_SYSKEYDOWN, VK_MENU, 0x20380001); }
void altUp(HWND w, bool afterAnotherKey) {
  PostMessageA(w, afterAnotherKey ? WM_KEYUP : WM_SYSKEYUP, VK_MENU, afterAnotherKey ? 0xC0380001 : 0xE0380001);
}

// The game's thread is in a menu's keyboard loop.
bool inMenu(const Program& p) {
  GUITHREADINFO gti = {sizeof gti, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
  return GetGUIThreadInfo(p.pi.dwThreadId, &gti) && (gti.flags & GUI_INMENUMODE);
}

// The menus open from the keyboard as in every Windows program: Alt or F10
// alone selects the menu bar, Alt with an underlined letter opens that
// menu, and a letter in the open menu chooses its item. Alt+Return stays
// the game's.
TEST(WinMenuKeys, AltAndF10OpenTheMenus) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  HANDLE out = outputFile(box / "out.txt");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    Program p(box.path, "", out);
    ASSERT_TRUE(waitForText(box / "out.txt", "game loop running")) << readLog(box / "out.txt");
    HWND w = p.gameWindow();
    ASSERT_NE(w, nullptr);
    struct Case {
      const char* what;
      void (*press)(HWND);
      bool popup;  // a menu is open (not only the bar selected)
    };
    const Case cases[] = {
        {"Alt alone", [](HWND g) { altDown(g), altUp(g, false); }, false},
        {"F10", [](HWND g) { key(g, VK_F10, false); }, false},
        {"Alt+M", [](HWND g) { altDown(g), key(g, 'M', true), altUp(g, true); }, true},
        {"Alt+C", [](HWND g) { altDown(g), key(g, 'C', true), altUp(g, true); }, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.press(w);
      EXPECT_TRUE(waitFor([&] { return inMenu(p); }, 20000)) << "in the menu";
      if (c.popup) {
        EXPECT_TRUE(waitFor([&] { return p.window("#32768", nullptr, true) != nullptr; }, 20000)) << "a menu open";
      }
      PostMessageA(w, WM_CANCELMODE, 0, 0);  // closes the menu (an Escape too many would end the game)
      EXPECT_TRUE(waitFor([&] { return !inMenu(p); }, 20000)) << "the menu closed";
    }
    // Alt+Return toggles fullscreen and opens no menu.
    altDown(w);
    key(w, VK_RETURN, true);
    altUp(w, true);
    EXPECT_TRUE(waitFor([&] { return GetMenu(w) == nullptr; }, 20000)) << "fullscreen";
    EXPECT_FALSE(inMenu(p));
    altDown(w);
    key(w, VK_RETURN, true);
    altUp(w, true);
    EXPECT_TRUE(waitFor([&] { return GetMenu(w) != nullptr; }, 20000)) << "windowed";
    EXPECT_FALSE(inMenu(p));
    // Alt+M, then H: the Host dialog.
    altDown(w);
    key(w, 'M', true);
    altUp(w, true);
    ASSERT_TRUE(waitFor([&] { return p.window("#32768", nullptr, true) != nullptr; }, 20000));
    key(w, 'H', false);
    HWND host = p.waitDialog("Multiplayer - Host a game");
    ASSERT_NE(host, nullptr) << readLog(box / "out.txt");
    // Its box holds the address to give the partner, once the dialog has
    // taken everything that came with its opening (the game window losing
    // the keyboard among it); where this PC is on no network (as in the
    // tests' network namespace) the loopback address, with a note that says so.
    WaitForInputIdle(p.pi.hProcess, 5000);
    char addr[128] = "", note[256] = "";
    GetDlgItemTextA(host, TBQ_IDC_ADDRESS, addr, sizeof addr);
    GetDlgItemTextA(host, TBQ_IDC_NOTE, note, sizeof note);
    EXPECT_TRUE(std::regex_match(addr, std::regex("[0-9]{1,3}(\\.[0-9]{1,3}){3}")))
        << "address box: \"" << addr << "\"";
    if (strcmp(addr, "127.0.0.1") == 0) {
      EXPECT_EQ(std::string(note).rfind("This PC has no network address", 0), 0u) << note;
    }
    ASSERT_TRUE(press(host, IDCANCEL));
    ASSERT_TRUE(closeGame(p));
    EXPECT_EQ(p.wait(), 0) << readLog(box / "out.txt");
  }
  CloseHandle(out);
}

// The game window's title.
std::string title(const Program& p) {
  char text[256] = "";
  GetWindowTextA(p.gameWindow(), text, sizeof text);
  return text;
}

// Online, a menu or a dialog open on this PC for longer than a partner waits
// for a silent PC does not end the game: the link is served while it is
// open, the title says why the game stands still, and the game goes on once
// it closes. The host is another program (tools/test-windows.sh starts one on
// Linux and names its address in TBQ_TEST_PARTNER); it runs its frames and
// then ends, and this PC is told exactly that.
TEST(WinOnline, AMenuOrDialogOpenHereDoesNotEndTheGame) {
  const char* partner = getenv("TBQ_TEST_PARTNER");
  if (!partner || !*partner) GTEST_SKIP() << "needs a host in another program: tools/test-windows.sh starts one";
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  std::string log = box / "out.txt";
  HANDLE out = outputFile(log);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    Program p(box.path, std::string("--join ") + partner, out);
    ASSERT_TRUE(waitForText(log, "online: connected, playing as player 2")) << readLog(log);
    ASSERT_TRUE(waitForText(log, "game loop running")) << readLog(log);
    HWND w = p.gameWindow();
    ASSERT_NE(w, nullptr);
    // The game this PC plays is the host's: no title of it says it is saved.
    const std::string notSaved = " - NOT SAVED: the game is the host's";
    struct Case {
      const char* what;
      char menu;  // Alt and this letter open the menu
      const char* dialog;  // H in that menu opens this dialog, or none
      DWORD holdMs;  // open this long
      std::string paused;  // the title while it is open
    };
    const Case cases[] = {
        {"the Controllers menu", 'C', nullptr, 8000,
         "Tobrakin - native - online guest - player 2 - paused: a menu is open here, player 1 waits" + notSaved},
        {"the Host dialog", 'M', "Multiplayer - Host a game", 6000,
         "Tobrakin - native - online guest - player 2 - paused: a dialog is open here, player 1 waits" + notSaved},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      altDown(w);
      key(w, (WORD)c.menu, true);
      altUp(w, true);
      ASSERT_TRUE(waitFor([&] { return p.window("#32768", nullptr, true) != nullptr; }, 20000)) << "a menu open";
      HWND dlg = nullptr;
      if (c.dialog) {
        key(w, 'H', false);
        dlg = p.waitDialog(c.dialog);
        ASSERT_NE(dlg, nullptr) << readLog(log);
      }
      // Open longer than a partner waits for a PC that says nothing.
      EXPECT_FALSE(waitForText(log, "online: connection lost", c.holdMs)) << readLog(log);
      EXPECT_EQ(title(p), c.paused);
      if (dlg) ASSERT_TRUE(press(dlg, IDCANCEL));
      else PostMessageA(w, WM_CANCELMODE, 0, 0);
      ASSERT_TRUE(waitFor([&] { return !inMenu(p) && !p.window("#32768", nullptr, true); }, 20000)) << "closed";
      EXPECT_TRUE(waitFor([&] { return title(p) == "Tobrakin - native - online guest - player 2" + notSaved; }, 20000))
          << title(p);
    }
    // The host ends after its frames: this PC is told it left.
    ASSERT_TRUE(waitForText(log, "online: connection lost (", 150000)) << readLog(log);
    ASSERT_TRUE(closeGame(p));
    EXPECT_EQ(p.wait(), 0) << readLog(log);
  }
  CloseHandle(out);
  std::string text = readLog(log);
  EXPECT_NE(text.find("online: paused: a menu is open here, player 1 waits\n"), std::string::npos) << text;
  EXPECT_NE(text.find("online: paused: a dialog is open here, player 1 waits\n"), std::string::npos) << text;
  EXPECT_NE(text.find("online: the game goes on after "), std::string::npos) << text;
  size_t lost = text.find("online: connection lost (");
  EXPECT_EQ(text.substr(lost, text.find('\n', lost) - lost),
            "online: connection lost (partner left) - continuing single-player")
      << text;
  EXPECT_EQ(text.find("partner closed the game"), std::string::npos) << text;
}

// Host from the Multiplayer menu (Alt+M, H, then Host in the dialog): the
// game ends for a new copy of the program that hosts.
void hostFromTheMenu(const Program& p) {
  HWND w = p.gameWindow();
  ASSERT_NE(w, nullptr);
  altDown(w);
  key(w, 'M', true);
  altUp(w, true);
  ASSERT_TRUE(waitFor([&] { return p.window("#32768", nullptr, true) != nullptr; }, 20000)) << "a menu open";
  key(w, 'H', false);
  HWND host = p.waitDialog("Multiplayer - Host a game");
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(press(host, IDOK));
}

// The program's file renamed while it runs (as an update might): the new
// copy cannot be started, which a box and the log say with the reason and
// the options that do the same, and the program ends with exit code 1. A
// copy that writes the log beside itself takes it back: a copy started
// while the box is open writes a log of its own.
TEST(WinRelaunch, ANewCopyThatCannotBeStartedIsSaidAndTheRunFails) {
  for (bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "output to a file" : "the log beside the program");
    ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
    std::string log = box / (toFile ? "out.txt" : "tbq1.log");
    HANDLE out = toFile ? outputFile(log) : nullptr;
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    std::string rom = box / "Tobrakin (USA).sfc";
    {
      Program p(box.path, "--rom \"" + rom + "\"", out);
      ASSERT_TRUE(waitForText(log, "game loop running")) << readLog(log);
      ASSERT_TRUE(MoveFileA((box / "tbq.exe").c_str(), (box / "renamed.exe").c_str())) << GetLastError();
      ASSERT_NO_FATAL_FAILURE(hostFromTheMenu(p));
      HWND msg = p.waitDialog(kNotice);
      ASSERT_NE(msg, nullptr) << readLog(log);
      std::string text = boxText(msg);
      EXPECT_EQ(text.rfind("The game could not be started again for the Multiplayer menu's choice: " + box.path +
                               "tbq.exe cannot be started (Windows error 2",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find(").\nStart it again yourself, with these options to do the same:\n  --host 7845 --delay "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(" --rom \"" + rom + "\""), std::string::npos) << text;
      if (!toFile) {
        ASSERT_TRUE(CopyFileA((box / "renamed.exe").c_str(), (box / "tbq.exe").c_str(), FALSE));
        Program second(box.path, "--hidden-test 30");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_NE(readLog(box / "tbq1-2.log").find("audio (new): "), std::string::npos) << readLog(box / "tbq1-2.log");
      }
      ASSERT_TRUE(press(msg, IDOK));
      EXPECT_EQ(p.wait(), 1) << readLog(log);
      std::string all = readLog(log);
      EXPECT_NE(all.find("game loop running"), std::string::npos) << "the log is this copy's from its start: " << all;
      EXPECT_NE(all.find(text + "\n"), std::string::npos) << "the log has the box's text: " << all;
    }
    if (out) CloseHandle(out);
  }
}

// The text in this program's console, its lines one after the other.
std::string consoleText() {
  HANDLE con = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return "";
  std::string text;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(con, &info)) {
    std::vector<char> row((size_t)info.dwSize.X + 1);
    for (SHORT y = 0; y < info.dwSize.Y; y++) {
      DWORD n = 0;
      if (!ReadConsoleOutputCharacterA(con, row.data(), (DWORD)info.dwSize.X, COORD{0, y}, &n)) break;
      std::string line(row.data(), n);
      line.erase(line.find_last_not_of(' ') + 1);
      text += line + "\n";
    }
  }
  CloseHandle(con);
  return text;
}

TEST(WinConsole, AToolModeStartedFromAConsoleWritesIntoIt) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  // This test program becomes the console the player types the command in;
  // the program gets no standard output and no console of its own, as a
  // program of the GUI subsystem started from a command prompt: it attaches
  // to its parent's console.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  int code = -1;
  {
    Program p(box.path, "--trace 5");
    code = p.wait();
  }
  std::string text = consoleText();
  FreeConsole();
  EXPECT_EQ(code, 0);
  EXPECT_NE(text.find("traced 5 frames in "), std::string::npos) << text;
  EXPECT_EQ(GetFileAttributesA((box / "tbq1.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WinLog, ASecondCopyInTheSameFolderWritesALogOfItsOwn) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  // Started with no standard output (from the Explorer), both write logs.
  Program first(box.path, "");
  ASSERT_TRUE(waitForText(box / "tbq1.log", "game loop running")) << readLog(box / "tbq1.log");
  Program second(box.path, "");
  ASSERT_TRUE(waitForText(box / "tbq1-2.log", "game loop running")) << readLog(box / "tbq1-2.log");
  ASSERT_TRUE(closeGame(second));
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(closeGame(first));
  EXPECT_EQ(first.wait(), 0);
  std::string a = readLog(box / "tbq1.log"), b = readLog(box / "tbq1-2.log");
  for (const std::string* log : {&a, &b}) {
    EXPECT_NE(log->find("game loop running"), std::string::npos) << *log;
    EXPECT_NE(log->find("audio (new): "), std::string::npos) << "each log runs to its copy's end: " << *log;
  }
  // The first copy's log is its own: one start, one end.
  EXPECT_EQ(a.find("game loop running"), a.rfind("game loop running")) << a;
}

// A log name that is no plain file (here a folder) is left alone: the log
// goes to the next name and says why.
TEST(WinLog, ALogNameThatIsNoPlainFileIsLeftAlone) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  ASSERT_TRUE(makeDir(box / "tbq1.log"));
  Program p(box.path, "");
  ASSERT_TRUE(waitForText(box / "tbq1-2.log", "game loop running")) << readLog(box / "tbq1-2.log");
  ASSERT_TRUE(closeGame(p));
  EXPECT_EQ(p.wait(), 0);
  std::string log = readLog(box / "tbq1-2.log");
  EXPECT_NE(
      log.find(box.path + "tbq1.log is not a plain file: left alone, this run's log is " + box.path + "tbq1-2.log\n"),
      std::string::npos)
      << log;
  DWORD a = GetFileAttributesA((box / "tbq1.log").c_str());
  EXPECT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY));
}

#endif  // TBQ_TESTROM_PROGRAM

#ifdef TBQ_BATTERY_PROGRAM

// The battery RAM of the test cartridge after `runs` starts from an empty
// save: it counts its starts in the first byte and marks the second.
std::vector<uint8_t> afterRuns(uint8_t runs) {
  std::vector<uint8_t> ram(8192, 0);
  ram[0] = runs;
  ram[1] = 0x5A;
  return ram;
}

// A save that is changed is written half a second (30 frames) after the
// game leaves it alone; this is well past that.
const DWORD kPastASave = 3000;

struct BatteryRun {
  ProgramFolder box{TBQ_BATTERY_PROGRAM, TBQ_BATTERY_IMAGE};
  std::string srm = box / "tbq1.srm";
  std::string output() const { return readLog(box / "out.txt"); }
  // Starts a run with its output in out.txt and waits for its game loop.
  bool start(std::unique_ptr<Program>& p) {
    HANDLE out = outputFile(box / "out.txt");
    if (out == INVALID_HANDLE_VALUE) return false;
    p = std::make_unique<Program>(box.path, "", out);
    CloseHandle(out);
    return waitForText(box / "out.txt", "game loop running");
  }
  // The temporary files of the save that are left in the folder.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> tmp;
    for (const std::string& n : folderNames(box.path))
      if (n.rfind("tbq1.srm.", 0) == 0) tmp.push_back(n);
    return tmp;
  }
};

TEST(WinBattery, IsWrittenWhileTheGameRunsAndSurvivesTheProgramBeingKilled) {
  BatteryRun r;
  std::unique_ptr<Program> p;
  ASSERT_TRUE(r.start(p)) << r.output();
  EXPECT_TRUE(waitFor([&] { return readBytes(r.srm) == afterRuns(1); }, 30000)) << r.output();
  EXPECT_TRUE(p->running()) << "written while the game runs";
  p->kill();
  EXPECT_EQ(readBytes(r.srm), afterRuns(1));
  // The next run goes on from it, and its end writes the change.
  ASSERT_TRUE(r.start(p)) << r.output();
  ASSERT_TRUE(closeGame(*p));
  EXPECT_EQ(p->wait(), 0) << r.output();
  EXPECT_EQ(readBytes(r.srm), afterRuns(2)) << r.output();
  EXPECT_TRUE(r.tempFiles().empty());
}

TEST(WinBattery, ASaveThatAnotherProgramHoldsAtTheStartIsLeftAlone) {
  BatteryRun r;
  // A save that this run, starting from fresh battery RAM, would not write
  // back as it is.
  writeBytes(r.srm, afterRuns(5));
  std::string before = fileIdentity(r.srm);
  ASSERT_NE(before, "");
  std::unique_ptr<Program> p;
  {
    // Held by a backup or sync tool while the game starts, let go soon after.
    LockedFile lock(r.srm);
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(r.start(p)) << r.output();
    // The player is told at once, with the reason.
    HWND msg = p->waitDialog(kNotice);
    ASSERT_NE(msg, nullptr) << r.output();
    EXPECT_NE(boxText(msg).find(r.srm + "\ncannot be opened (Permission denied)"), std::string::npos) << boxText(msg);
    ASSERT_TRUE(press(msg, IDOK));
  }
  // Not written over while the game runs, past the moment a change of the
  // battery RAM is written.
  EXPECT_FALSE(waitFor([&] { return fileIdentity(r.srm) != before; }, kPastASave)) << r.output();
  ASSERT_TRUE(closeGame(*p));
  EXPECT_EQ(p->wait(), 0) << r.output();
  std::string out = r.output();
  EXPECT_NE(out.find("battery save " + r.srm +
                     " cannot be opened (Permission denied): left alone, this run's battery RAM is not saved\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(readBytes(r.srm), afterRuns(5)) << "never written over";
  EXPECT_EQ(fileIdentity(r.srm), before);
  EXPECT_TRUE(r.tempFiles().empty()) << out;
}

TEST(WinBattery, ASaveThatCannotBeReplacedIsSaidAndFailsTheRun) {
  BatteryRun r;
  writeBytes(r.srm, afterRuns(1));
  // Another program reads the save the whole time (a backup tool, say): the
  // game loads it, but cannot replace it.
  LockedFile lock(r.srm, true);
  ASSERT_TRUE(lock.held());
  std::unique_ptr<Program> p;
  ASSERT_TRUE(r.start(p)) << r.output();
  // The write half a second after the change cannot replace the file: the
  // player is told at once, and the game goes on.
  ASSERT_TRUE(waitForText(r.box / "out.txt", "battery save: could not write " + r.srm + " (cannot replace ", 30000))
      << r.output();
  HWND told = p->waitDialog(kNotice);
  ASSERT_NE(told, nullptr) << r.output();
  EXPECT_NE(boxText(told).find("The battery save cannot be written:\n  " + r.srm + "\n(cannot replace "),
            std::string::npos)
      << boxText(told);
  ASSERT_TRUE(press(told, IDOK));
  EXPECT_TRUE(p->running());
  // Nor can the last one at the end: a box names the file and the reason,
  // and offers to try again; Cancel ends the game without the save.
  ASSERT_TRUE(closeGame(*p));
  HWND msg = p->waitDialog(kNotice);
  ASSERT_NE(msg, nullptr) << r.output();
  EXPECT_NE(boxText(msg).find(r.srm + "\n(cannot replace "), std::string::npos) << boxText(msg);
  EXPECT_NE(boxText(msg).find("press Retry to write it again"), std::string::npos) << boxText(msg);
  // Its long paths are seen whole, broken into lines where they are wider
  // than the box.
  EXPECT_EQ(cutWords(msg), "") << boxText(msg);
  ASSERT_TRUE(press(msg, IDCANCEL));
  EXPECT_EQ(p->wait(), 1) << r.output();
  std::string out = r.output();
  EXPECT_NE(out.find("battery save: COULD NOT WRITE " + r.srm + " (cannot replace "), std::string::npos) << out;
  lock.release();
  EXPECT_EQ(readBytes(r.srm), afterRuns(1)) << "the old save is whole";
  // The session's battery RAM waits in one temporary file, named in the log.
  std::vector<std::string> tmp = r.tempFiles();
  ASSERT_EQ(tmp.size(), 1u) << out;
  EXPECT_NE(out.find("the new contents are in " + r.box.path + tmp[0]), std::string::npos) << out;
  EXPECT_EQ(readBytes(r.box / tmp[0]), afterRuns(2));
}

// A save the player made read-only is played from and never replaced; the
// log says so, and the run ends well.
TEST(WinBattery, AReadOnlySaveIsPlayedFromAndLeftAlone) {
  BatteryRun r;
  writeBytes(r.srm, afterRuns(3));
  ASSERT_TRUE(SetFileAttributesA(r.srm.c_str(), FILE_ATTRIBUTE_READONLY));
  std::string before = fileIdentity(r.srm);
  std::unique_ptr<Program> p;
  ASSERT_TRUE(r.start(p)) << r.output();
  HWND msg = p->waitDialog(kNotice);
  ASSERT_NE(msg, nullptr) << r.output();
  EXPECT_NE(boxText(msg).find(r.srm + "\nis read-only"), std::string::npos) << boxText(msg);
  ASSERT_TRUE(press(msg, IDOK));
  EXPECT_FALSE(waitFor([&] { return fileIdentity(r.srm) != before; }, kPastASave)) << r.output();
  ASSERT_TRUE(closeGame(*p));
  EXPECT_EQ(p->wait(), 0) << r.output();
  std::string out = r.output();
  EXPECT_NE(out.find("battery save " + r.srm +
                     " is read-only (the game starts from it): left alone, this run's battery RAM is not saved\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(readBytes(r.srm), afterRuns(3)) << "never written over";
  EXPECT_EQ(fileIdentity(r.srm), before);
  EXPECT_TRUE(r.tempFiles().empty()) << out;
  SetFileAttributesA(r.srm.c_str(), FILE_ATTRIBUTE_NORMAL);
}

#endif  // TBQ_BATTERY_PROGRAM

}  // namespace

#else

TEST(WinPlay, WindowsOnly) {
  GTEST_SKIP() << "the Windows program's own windows: checked by the Windows build under wine";
}

#endif
