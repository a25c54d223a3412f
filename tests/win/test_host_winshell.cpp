// The Win32 shell as the user meets it (Windows).
//
// The Host and Join dialogs: each dialog
// runs modally through mp_dialog while a timer of this thread plays the user,
// typing into the fields and pressing buttons, and reads and closes every
// message box the dialog shows. Wrong ports and addresses are refused with
// the right box and the dialog stays open; the input delay is clamped; an
// address with a port is taken as it is; Copy puts the address on the
// clipboard; Cancel gives 0.
//
// Where standard output goes: started with no standard output (as from the
// Explorer), a play mode writes its log beside the program; started with its
// output going to a file, both a play mode and a tool mode keep writing to
// that file and no log is made.
#include <gtest/gtest.h>

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "resource.h"
#include "shell.h"
#include "test_host_winprog.h"

namespace {

struct Step {
  const char* addr;  // text for the address field, or null to leave it
  const char* port;  // likewise for the port field
  const char* delay;  // likewise for the delay field (Host dialog)
  int button;  // the command to press
};

struct Driver {
  const char* caption = nullptr;  // the dialog's caption
  std::vector<Step> steps;
  size_t next = 0;
  std::vector<std::string> boxes;  // "caption: text" of each message box
  int ticks = 0;
};

Driver* g_drv = nullptr;

// A shown dialog or message box of this thread with this caption. The
// dialog under test and its message boxes belong to this thread: a window of
// another program (or another test) with the same caption is never answered.
HWND visible(const char* caption) {
  struct Look {
    const char* caption;
    HWND found;
  } look = {caption, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM lp) -> BOOL {
        Look& l = *(Look*)lp;
        if (!windowIs(w, "#32770", l.caption, true)) return TRUE;
        l.found = w;
        return FALSE;
      },
      (LPARAM)&look);
  return look.found;
}

VOID CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  Driver& d = *g_drv;
  if (++d.ticks > 1000) {  // the script went wrong: get out of the dialog
    if (HWND dlg = visible(d.caption)) PostMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
  }
  for (const char* boxCaption : {"Host a game", "Join a game"}) {
    if (HWND box = visible(boxCaption)) {
      char text[256] = "";
      GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
      d.boxes.push_back(std::string(boxCaption) + ": " + text);
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      return;
    }
  }
  HWND dlg = visible(d.caption);
  if (!dlg || d.next >= d.steps.size()) return;
  const Step& s = d.steps[d.next++];
  if (s.addr) SetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, s.addr);
  if (s.port) SetDlgItemTextA(dlg, TBQ_IDC_PORT, s.port);
  if (s.delay) SetDlgItemTextA(dlg, TBQ_IDC_DELAY, s.delay);
  PostMessageA(dlg, WM_COMMAND, (WPARAM)s.button, 0);
}

struct Outcome {
  bool result;
  mp_choice choice;
  std::vector<std::string> boxes;
  size_t stepsDone;
};

Outcome runDialog(bool join, const char* lasthost, const std::vector<Step>& steps) {
  Driver d;
  d.caption = join ? "Multiplayer - Join a game" : "Multiplayer - Host a game";
  d.steps = steps;
  g_drv = &d;
  UINT_PTR timer = SetTimer(nullptr, 0, 20, tick);
  Outcome o;
  memset(&o.choice, 0, sizeof o.choice);
  o.result = mp_dialog(nullptr, join, 7845, 3, lasthost, &o.choice);
  KillTimer(nullptr, timer);
  g_drv = nullptr;
  o.boxes = d.boxes;
  o.stepsDone = d.next;
  return o;
}

const std::string kPortBoxHost = "Host a game: The port must be between 1 and 65535.";
const std::string kPortBoxJoin = "Join a game: The port must be between 1 and 65535.";
const std::string kAddrBox = "Join a game: Type the host's address, or wait for the game to appear in the list.";

TEST(WinDialogs, HostRefusesPortsOutsideTheRangeAndStaysOpen) {
  Outcome o = runDialog(false, nullptr,
                        {{nullptr, "0", "5", IDOK},
                         {nullptr, "70000", nullptr, IDOK},
                         {nullptr, "", nullptr, IDOK},
                         {nullptr, "7850", nullptr, IDOK}});
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.stepsDone, 4u);
  EXPECT_EQ(o.boxes, (std::vector<std::string>{kPortBoxHost, kPortBoxHost, kPortBoxHost}));
  EXPECT_EQ(o.choice.mode, MP_HOST);
  EXPECT_EQ(o.choice.port, 7850);
  EXPECT_EQ(o.choice.delay, 5);
}

TEST(WinDialogs, HostClampsTheDelayWithoutAMessage) {
  struct Case {
    const char* delay;
    int want;
  };
  for (Case c : {Case{"0", 1}, Case{"99", 30}, Case{"", 1}, Case{"30", 30}, Case{"1", 1}}) {
    Outcome o = runDialog(false, nullptr, {{nullptr, "65535", c.delay, IDOK}});
    EXPECT_TRUE(o.result) << c.delay;
    EXPECT_TRUE(o.boxes.empty()) << c.delay;
    EXPECT_EQ(o.choice.port, 65535);
    EXPECT_EQ(o.choice.delay, c.want) << c.delay;
  }
}

TEST(WinDialogs, HostShowsThePortAndDelayItWasGiven) {
  // Pressing Host at once confirms what the dialog was opened with.
  Outcome o = runDialog(false, nullptr, {{nullptr, nullptr, nullptr, IDOK}});
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.choice.port, 7845);
  EXPECT_EQ(o.choice.delay, 3);
}

TEST(WinDialogs, CancelGivesFalse) {
  for (bool join : {false, true}) {
    Outcome o = runDialog(join, "10.0.0.9", {{nullptr, nullptr, nullptr, IDCANCEL}});
    EXPECT_FALSE(o.result) << join;
    EXPECT_TRUE(o.boxes.empty());
  }
}

TEST(WinDialogs, CopyPutsTheAddressOnTheClipboard) {
  Outcome o =
      runDialog(false, nullptr, {{"10.1.2.3", nullptr, nullptr, TBQ_IDC_COPY}, {nullptr, nullptr, nullptr, IDCANCEL}});
  EXPECT_FALSE(o.result);
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_TEXT);
  std::string text = h ? std::string((const char*)GlobalLock(h)) : std::string("(empty)");
  if (h) GlobalUnlock(h);
  CloseClipboard();
  EXPECT_EQ(text, "10.1.2.3");
}

TEST(WinDialogs, JoinRefusesAddressesThatAreNoHostNameOrIpv4) {
  Outcome o = runDialog(true, nullptr,
                        {{"", "7845", nullptr, IDOK},
                         {"my host", nullptr, nullptr, IDOK},
                         {"a\"b", nullptr, nullptr, IDOK},
                         {"host;calc", nullptr, nullptr, IDOK},
                         {"host:99999", nullptr, nullptr, IDOK},
                         {"10.0.0.5", "0", nullptr, IDOK},
                         {"10.0.0.5:7850", "7845", nullptr, IDOK}});
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.stepsDone, 7u);
  EXPECT_EQ(o.boxes, (std::vector<std::string>{kAddrBox, kAddrBox, kAddrBox, kAddrBox, kAddrBox, kPortBoxJoin}));
  EXPECT_EQ(o.choice.mode, MP_JOIN);
  EXPECT_STREQ(o.choice.addr, "10.0.0.5:7850");  // taken as it is
  EXPECT_EQ(o.choice.port, 7845);
}

TEST(WinDialogs, JoinStartsWithTheLastHost) {
  Outcome o = runDialog(true, "192.168.1.44", {{nullptr, nullptr, nullptr, IDOK}});
  EXPECT_TRUE(o.result);
  EXPECT_TRUE(o.boxes.empty());
  EXPECT_STREQ(o.choice.addr, "192.168.1.44");
  EXPECT_EQ(o.choice.port, 7845);
}

#ifdef TBQ_TESTROM_PROGRAM

TEST(WinOutput, PlayWithoutStandardOutputWritesTheLog) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  Program p(box.path, "--hidden-test 70");
  EXPECT_EQ(p.wait(), 0);
  std::string log = readLog(box / "tbq1.log");
  EXPECT_NE(log.find("audio (new): "), std::string::npos) << log;
  EXPECT_NE(log.find("window: menu bar attached"), std::string::npos) << log;
}

TEST(WinOutput, OutputToAFileStaysThereInPlayAndToolModes) {
  ProgramFolder box(TBQ_TESTROM_PROGRAM, TBQ_TESTROM_IMAGE);
  for (const char* args : {"--hidden-test 30", "--trace 5"}) {
    HANDLE out = outputFile(box / "out.txt");
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    int code = -1;
    {
      Program p(box.path, args, out);
      code = p.wait();
    }
    CloseHandle(out);
    EXPECT_EQ(code, 0) << args;
    std::string text = readLog(box / "out.txt");
    EXPECT_NE(text.find(strcmp(args, "--trace 5") == 0 ? "traced 5 frames" : "audio (new): "), std::string::npos)
        << args << ": " << text;
    EXPECT_EQ(GetFileAttributesA((box / "tbq1.log").c_str()), INVALID_FILE_ATTRIBUTES) << args;
  }
}

#endif  // TBQ_TESTROM_PROGRAM

}  // namespace

#else

TEST(WinDialogs, WindowsOnly) {
  GTEST_SKIP() << "the Host and Join dialogs are Windows dialogs: checked by the Windows build under wine";
}

#endif
