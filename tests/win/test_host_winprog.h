// Runs copies of the Windows program the way a player starts them (from the
// Explorer with no standard output, or with it going to a file), each in a
// folder of its own, and lets a test play the player's part: find the
// program's message boxes, dialogs and game window, read them and answer
// them. Every wait is bounded.
#pragma once

#ifdef _WIN32

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_host_files.h"

namespace {

// A temporary folder holding a copy of `program` as tbq.exe with SDL2.dll
// beside it and, when `image` is given, that image under the game's file name.
struct ProgramFolder : TempDir {
  ProgramFolder(const char* program, const char* image) {
    std::string prog = program;
    std::string progDir = prog.substr(0, prog.find_last_of("/\\") + 1);
    EXPECT_TRUE(CopyFileA(prog.c_str(), (path + "tbq.exe").c_str(), FALSE)) << prog;
    EXPECT_TRUE(CopyFileA((progDir + "SDL2.dll").c_str(), (path + "SDL2.dll").c_str(), FALSE)) << progDir;
    if (image) {
      EXPECT_TRUE(CopyFileA(image, (path + "Tobrakin (USA).sfc").c_str(), FALSE)) << image;
    }
  }
};

// A text file the program wrote (its log, its output), lines ending in LF.
inline std::string readLog(const std::string& p) {
  std::vector<uint8_t> b = readBytes(p);
  std::string text;
  for (uint8_t c : b)
    if (c != '\r') text += (char)c;
  return text;
}

// Asks `done` every 50 ms until it says yes or `ms` have passed.
inline bool waitFor(const std::function<bool()>& done, DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    if (done()) return true;
    if (GetTickCount() - start >= ms) return false;
    Sleep(50);
  }
}

// A file that a started program gets as its standard output and error.
inline HANDLE outputFile(const std::string& p) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True when `w` is of the window class `cls`, has the caption `caption` when
// one is given, and is shown when `visibleOnly`.
inline bool windowIs(HWND w, const char* cls, const char* caption, bool visibleOnly) {
  char text[256] = "";
  if (visibleOnly && !IsWindowVisible(w)) return false;
  if (!GetClassNameA(w, text, sizeof text) || strcmp(text, cls) != 0) return false;
  if (!caption) return true;
  GetWindowTextA(w, text, sizeof text);
  return strcmp(text, caption) == 0;
}

// One started copy of the program; ended by force when the test is done
// with it while it still runs.
struct Program {
  PROCESS_INFORMATION pi{};
  bool started = false;

  // Starts `dir`tbq.exe with `args` in `dir`, without sound; its standard
  // output and error go to `out`, or nowhere when `out` is null. Like any
  // program of the GUI subsystem started on Windows, it starts without a
  // console (wine would otherwise hand it this program's console).
  Program(const std::string& dir, const std::string& args, HANDLE out = nullptr) {
    std::string cmd = "\"" + dir + "tbq.exe\" " + args;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = out;
    SetEnvironmentVariableA("SDL_AUDIODRIVER", "dummy");
    // Wine on a busy machine now and then refuses a start that works a
    // moment later: the start is what the tests need, not what they check,
    // so it is tried a few times, and the system's error said when it fails.
    DWORD err = 0;
    for (int tries = 0; tries < 3 && !started; tries++) {
      if (tries) Sleep(500);
      started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, out != nullptr, DETACHED_PROCESS, nullptr,
                               dir.c_str(), &si, &pi) != 0;
      if (!started) err = GetLastError();
    }
    EXPECT_TRUE(started) << cmd << " (error " << err << ")";
  }
  ~Program() {
    if (!started) return;
    if (running()) TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return started && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }

  // The exit code; -1 when the program did not end within `ms` (it is then
  // ended by force).
  int wait(DWORD ms = 120000) {
    if (!started) return -1;
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 10000);
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
  }

  // Ends it at once, as a crash or the task manager would.
  void kill() {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
  }

  // A top-level window of this program of the window class `cls`, with the
  // caption `caption` when one is given and visible when `visibleOnly`.
  HWND window(const char* cls, const char* caption, bool visibleOnly) const {
    struct Look {
      DWORD pid;
      const char* cls;
      const char* caption;
      bool visibleOnly;
      HWND found;
    } look = {pi.dwProcessId, cls, caption, visibleOnly, nullptr};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          Look& l = *(Look*)lp;
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid != l.pid || !windowIs(w, l.cls, l.caption, l.visibleOnly)) return TRUE;
          l.found = w;
          return FALSE;
        },
        (LPARAM)&look);
    return look.found;
  }

  // The game window (SDL's), shown or hidden.
  HWND gameWindow() const { return window("SDL_app", nullptr, false); }

  // Waits up to `ms` for a shown dialog or message box with this caption.
  HWND waitDialog(const char* caption, DWORD ms = 60000) const {
    HWND found = nullptr;
    waitFor([&] { return (found = window("#32770", caption, true)) != nullptr || !running(); }, ms);
    return found;
  }
};

// The text of a message box as the program put it in.
inline std::string rawBoxText(HWND box) {
  char text[4096] = "";
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  return text;
}

// The text of a message box as it is read: a path that the program broke
// into lines after a separator (to show it whole, see cutWords) read as one.
inline std::string boxText(HWND box) {
  std::string text = rawBoxText(box);
  for (size_t at = 0; (at = text.find('\n', at + 1)) != std::string::npos;)
    if (text[at - 1] == '\\' || text[at - 1] == '/') text.erase(at--, 1);
  return text;
}

// The words of a message box's text that are wider than the box's text
// (cut at its right edge), each with its width and the text's, in the
// box's own font; "" when every word is seen whole.
inline std::string cutWords(HWND box) {
  HWND t = GetDlgItem(box, 0xFFFF);
  RECT r = {0, 0, 0, 0};
  if (!t || !GetClientRect(t, &r)) return "no text in the box";
  std::string text = rawBoxText(box), cut;
  HDC dc = GetDC(t);
  HGDIOBJ old = SelectObject(dc, (HGDIOBJ)SendMessageA(t, WM_GETFONT, 0, 0));
  for (size_t at = 0; at < text.size();) {
    size_t len = strcspn(text.c_str() + at, " \t\r\n");
    SIZE size = {0, 0};
    GetTextExtentPoint32A(dc, text.c_str() + at, (int)len, &size);
    if (size.cx > r.right)
      cut += text.substr(at, len) + " (" + std::to_string(size.cx) + " > " + std::to_string(r.right) + ")\n";
    at += len + (len == 0);
  }
  SelectObject(dc, old);
  ReleaseDC(t, dc);
  return cut;
}

// Presses a button of a dialog or message box (IDOK, IDCANCEL) and waits
// until it has gone.
inline bool press(HWND dlg, int button) {
  PostMessageA(dlg, WM_COMMAND, (WPARAM)button, 0);
  return waitFor([&] { return !IsWindow(dlg) || !IsWindowVisible(dlg); }, 30000);
}

// Types a file name into the open-file dialog (its file name field) and
// presses Open.
inline bool pickFile(HWND dlg, const std::string& file) {
  // cmb13 holds the file name in the dialogs with the Explorer look, edt1 in
  // the older ones.
  HWND field = GetDlgItem(dlg, 0x47C);
  if (!field) field = GetDlgItem(dlg, 0x480);
  if (!field) return false;
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutA(field, WM_SETTEXT, 0, (LPARAM)file.c_str(), SMTO_ABORTIFHUNG, 10000, &r)) return false;
  return press(dlg, IDOK);
}

// Waits up to `ms` until the text file holds `text`.
inline bool waitForText(const std::string& file, const std::string& text, DWORD ms = 60000) {
  return waitFor([&] { return readLog(file).find(text) != std::string::npos; }, ms);
}

// Closes the game window as the player does (its close button): the game
// ends the way it ends normally.
inline bool closeGame(const Program& p) {
  HWND w = p.gameWindow();
  if (!w) return false;
  return PostMessageA(w, WM_CLOSE, 0, 0) != 0;
}

}  // namespace

#endif  // _WIN32
