// The resources of the Windows program: the Host and Join dialog templates
// with every control where the shell expects it, the program icon, and the
// manifest's UTF-8 code page (a game folder with non-ASCII characters must
// work through the ANSI file functions) and DPI awareness.
#include <gtest/gtest.h>

#ifdef _WIN32

#ifndef _WIN32_WINNT
// Must come before windows.h, whose headers declare the DPI awareness context functions used below
// only for this target level or higher.
#define _WIN32_WINNT 0x0A00
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resource.h"

namespace {

// One expected control of a dialog template. checkDialog pairs these with the real child windows
// by position, so a list must keep the template's order.
struct Ctl {
  int id;  // -1: a label without an identifier
  const char* cls;  // window class
  const char* text;  // nullptr: not checked
  int x, y, w, h;  // dialog units
  // How this is compared depends on the kind of control; see the branches in checkDialog.
  LONG style;  // style bits that must be set
};

constexpr LONG kLabel = SS_LEFT;
constexpr LONG kEditH = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr LONG kEditNum = ES_NUMBER | WS_TABSTOP;

const std::vector<Ctl> kHost = {
    {-1, "Static", "You are player 1. Your partner joins as player 2 (the game's own 2-player Team mode).", 10, 8, 240,
     18, kLabel},
    {-1, "Static", "Your address (give it to your partner):", 10, 30, 240, 10, kLabel},
    {TBQ_IDC_ADDRESS, "Edit", "", 10, 42, 180, 13, kEditH},
    {TBQ_IDC_COPY, "Button", "Copy", 196, 41, 54, 15, BS_PUSHBUTTON},
    {TBQ_IDC_NOTE, "Static", "", 10, 60, 240, 20, kLabel},
    {-1, "Static", "Port:", 10, 88, 100, 10, kLabel},
    {TBQ_IDC_PORT, "Edit", "", 120, 86, 60, 13, kEditNum},
    {-1, "Static", "Input delay (frames):", 10, 106, 100, 10, kLabel},
    {TBQ_IDC_DELAY, "Edit", "", 120, 104, 60, 13, kEditNum},
    {IDOK, "Button", "Host", 140, 128, 54, 15, BS_DEFPUSHBUTTON},
    {IDCANCEL, "Button", "Cancel", 198, 128, 54, 15, BS_PUSHBUTTON},
};

const std::vector<Ctl> kJoin = {
    {TBQ_IDC_LISTCAPTION, "Static", "Games found on your network and Radmin VPN:", 10, 8, 240, 10, kLabel},
    {TBQ_IDC_LIST, "ListBox", nullptr, 10, 20, 240, 64, LBS_NOTIFY | WS_BORDER | WS_VSCROLL},
    {-1, "Static", "Host address (filled in when a game is found, you can type another):", 10, 90, 240, 10, kLabel},
    {TBQ_IDC_ADDRESS, "Edit", "", 10, 102, 240, 13, kEditH},
    {-1, "Static", "Port:", 10, 124, 100, 10, kLabel},
    {TBQ_IDC_PORT, "Edit", "", 120, 122, 60, 13, kEditNum},
    {IDOK, "Button", "Join", 140, 146, 54, 15, BS_DEFPUSHBUTTON},
    {IDCANCEL, "Button", "Cancel", 198, 146, 54, 15, BS_PUSHBUTTON},
};

// Stands in for the shell's own dialog procedure, so the controls still hold what the template
// gave them. Returning TRUE for WM_INITDIALOG leaves the first focus to the dialog manager, and
// FALSE for the rest asks for default handling.
INT_PTR CALLBACK quietProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

std::string text(HWND w) {
  char buf[512] = {};
  GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

// Creates the dialog from its resource without showing or running it, then compares the frame and
// each child with `ctls`. `w` and `h` are the client size in dialog units.
void checkDialog(int res, const char* caption, int w, int h, const std::vector<Ctl>& ctls) {
  HWND dlg = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(res), nullptr, quietProc, 0);
  ASSERT_NE(dlg, nullptr) << "dialog " << res << " could not be created, error " << GetLastError();
  EXPECT_EQ(text(dlg), caption);
  LONG style = GetWindowLongA(dlg, GWL_STYLE);
  EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU), WS_POPUP | WS_CAPTION | WS_SYSMENU);

  RECT want = {0, 0, w, h};
  // Dialog units depend on the dialog's font, so the dialog itself converts them to pixels. The
  // result is compared with the client area because a template's size leaves out caption and
  // borders.
  MapDialogRect(dlg, &want);
  RECT client;
  GetClientRect(dlg, &client);
  EXPECT_EQ(client.right, want.right) << "width of dialog " << res;
  EXPECT_EQ(client.bottom, want.bottom) << "height of dialog " << res;

  // The children come in the order of the template.
  size_t i = 0;
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT), i++) {
    // Stops before `ctls[i]` would read past the end of the list.
    ASSERT_LT(i, ctls.size()) << "dialog " << res << " has more controls than expected";
    const Ctl& e = ctls[i];
    SCOPED_TRACE("dialog " + std::to_string(res) + ", control " + std::to_string(i));
    int id = GetDlgCtrlID(c);
    // A label's -1 may be kept as 16 or 32 bits, so only the low word is compared: 0xFFFF and
    // 0xFFFFFFFF both pass.
    if (e.id >= 0) EXPECT_EQ(id, e.id);
    else EXPECT_EQ(id & 0xFFFF, 0xFFFF);
    char cls[64] = {};
    GetClassNameA(c, cls, sizeof cls);
    EXPECT_STRCASEEQ(cls, e.cls);
    if (e.text) {
      EXPECT_EQ(text(c), e.text);
    }
    LONG s = GetWindowLongA(c, GWL_STYLE);
    // BS_PUSHBUTTON and SS_LEFT are both 0, so the labels take this branch too. The low four bits
    // hold a type number, not flags, hence the exact comparison: a default button must give 1, and
    // a centred label (SS_CENTER, 1) would fail against 0.
    if (e.style == BS_PUSHBUTTON || e.style == BS_DEFPUSHBUTTON) {
      EXPECT_EQ(s & 0x0F, e.style);
    } else if (!strcmp(e.cls, "ListBox")) {
      // The border may be drawn as a sunken edge; the scroll bar shows
      // once there are more lines than fit.
      EXPECT_TRUE(s & LBS_NOTIFY);
      // Without sorting, lines added at the end stay in the order they were added.
      EXPECT_FALSE(s & LBS_SORT);
      EXPECT_TRUE((s & WS_BORDER) || (GetWindowLongA(c, GWL_EXSTYLE) & WS_EX_CLIENTEDGE));
      for (int k = 0; k < 30; k++) SendMessageA(c, LB_ADDSTRING, 0, (LPARAM) "a game");
      EXPECT_TRUE(GetWindowLongA(c, GWL_STYLE) & WS_VSCROLL);
    } else {
      EXPECT_EQ(s & e.style, e.style);
    }
    // The dialog manager converts the position and the size separately.
    RECT pos = {e.x, e.y, 0, 0}, size = {0, 0, e.w, e.h};
    // Each conversion rounds by itself. With a font 13 pixels high, y 106 and height 10 give 172 +
    // 16 = 188, while converting the bottom edge 116 at once gives 189.
    MapDialogRect(dlg, &pos);
    MapDialogRect(dlg, &size);
    RECT got;
    GetWindowRect(c, &got);
    // GetWindowRect answers in screen coordinates; the rectangle is passed as two points to bring
    // it into the dialog's client area.
    MapWindowPoints(nullptr, dlg, (POINT*)&got, 2);
    EXPECT_EQ(got.left, pos.left);
    EXPECT_EQ(got.top, pos.top);
    EXPECT_EQ(got.right - got.left, size.right);
    EXPECT_EQ(got.bottom - got.top, size.bottom);
  }
  // The loop catches only surplus controls; a template that ends early is noticed here.
  EXPECT_EQ(i, ctls.size()) << "dialog " << res << " lacks controls";
  DestroyWindow(dlg);
}

TEST(WinResources, HostDialogTemplate) { checkDialog(TBQ_IDD_HOST, "Multiplayer - Host a game", 260, 150, kHost); }

TEST(WinResources, JoinDialogTemplate) { checkDialog(TBQ_IDD_JOIN, "Multiplayer - Join a game", 260, 168, kJoin); }

TEST(WinResources, ProgramIconIsTheFirstIcon) {
  HINSTANCE inst = GetModuleHandleA(nullptr);
  EXPECT_NE(FindResourceA(inst, MAKEINTRESOURCEA(TBQ_IDI_APP), (LPCSTR)RT_GROUP_ICON), nullptr);
  for (int size : {16, 32, 48}) {
    HICON icon = (HICON)LoadImageA(inst, MAKEINTRESOURCEA(TBQ_IDI_APP), IMAGE_ICON, size, size, 0);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm = {};
    GetObjectA(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmHeight, size);
    // GetIconInfo hands out new bitmaps that the caller must delete, apart from the icon itself.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  // With index -1 and no arrays to fill, the call returns the number of icons in the file.
  EXPECT_EQ(ExtractIconExA(self, -1, nullptr, nullptr, 0), 1u) << "exactly one icon in the program";
}

TEST(WinResources, ManifestMakesAnsiUtf8AndDpiAware) {
  HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(1), (LPCSTR)RT_MANIFEST);
  ASSERT_NE(r, nullptr);
  // Resource data has no terminating zero, so the length must come from SizeofResource.
  std::string m((const char*)LockResource(LoadResource(nullptr, r)), SizeofResource(nullptr, r));
  EXPECT_NE(m.find(">UTF-8</activeCodePage>"), std::string::npos);
  EXPECT_NE(m.find("PerMonitorV2"), std::string::npos);
  // The text checks above show what the manifest says; this and the next check show that the
  // running process has it in effect.
  EXPECT_EQ(GetACP(), (UINT)CP_UTF8) << "the ANSI code page is not UTF-8";
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
  // An ANSI path with non-ASCII characters names the file the wide path names.
  char tmp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
  std::string dir = std::string(tmp) + "tbq \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";  // "tbq été 日本"
  // The result is not needed: a folder left by an earlier run will do, and if there is none the
  // fopen below fails.
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string file = dir + "\\f\xc3\xbc.txt";  // "fü.txt"
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  wchar_t wtmp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, wtmp);
  std::wstring wfile = std::wstring(wtmp) + L"tbq \u00e9t\u00e9 \u65e5\u672c\\f\u00fc.txt";
  // Looks for the file under its UTF-16 name. Under code page 1252 the bytes C3 A9 would have
  // become two characters instead of "é", and this lookup would miss.
  EXPECT_NE(GetFileAttributesW(wfile.c_str()), INVALID_FILE_ATTRIBUTES);
  // The file goes first, since only an empty folder can be removed.
  DeleteFileW(wfile.c_str());
  RemoveDirectoryW((std::wstring(wtmp) + L"tbq \u00e9t\u00e9 \u65e5\u672c").c_str());
}

}  // namespace

#else

// Elsewhere the suite still has a test, reported as skipped with the reason.
TEST(WinResources, WindowsOnly) {
  GTEST_SKIP() << "the Windows resources are checked by the Windows build (tools/test-windows.sh)";
}

#endif
