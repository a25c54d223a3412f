// The native Windows desktop shell around the game window: the menu bar of
// the game window, the Host and Join dialogs of the resources and their
// self-test, message boxes, the open-file dialog of the ROM request,
// relaunching, and where standard output goes (the console, the log file).
#include "shell.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <fcntl.h>
#include <io.h>

#include <SDL_syswm.h>

#include "lan.h"
#include "net_defaults.h"
#include "platform.h"
#include "resource.h"

namespace {

mp_choice ch;  // what the dialog procedures fill
char last_host[64];  // the address the Join dialog starts with
int edited;  // the user typed in the Join dialog's address field
lan_game found[LAN_MAX_GAMES];
int nfound;
char found_more[64];  // the list's last line: announcements left out, or empty
HMENU menubar;
HMENU ctlmenu;

const char* const kCaption = "Tobrakin - online co-op";

void common_controls() {
  static bool done = false;
  if (done) return;
  done = true;
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
}

// The choice number of a player's device choice: 0 automatic, 1 keyboard,
// 2 + slot for a controller slot.
int choice_of(int player) {
  const InputSource& c = g_playerInput[player];
  if (c.kind == SRC_KEYBOARD) return 1;
  if (c.kind == SRC_PAD) return 2 + c.pad;
  return 0;
}

UINT_PTR item_id(int player, int choice) { return (UINT_PTR)(SHELL_ID_CONTROLLER + 32 * player + choice); }

// What a player's devices are now.
void describe_player(int player, char* out, size_t n) {
  bool keyboard = false;
  int pad = -1;
  controls_resolve(player, &keyboard, &pad);
  const char* name = pad >= 0 ? controls_padName(pad) : nullptr;
  const InputSource& c = g_playerInput[player];
  if (name) snprintf(out, n, "%sController %d (%s)", keyboard ? "keyboard + " : "", pad + 1, name);
  else if (keyboard) snprintf(out, n, "keyboard");
  else if (c.kind == SRC_PAD) snprintf(out, n, "Controller %d (not connected)", c.pad + 1);
  else snprintf(out, n, "no controller");
}

void fill_controllers() {
  while (GetMenuItemCount(ctlmenu) > 0) DeleteMenu(ctlmenu, 0, MF_BYPOSITION);
  for (int p = 0; p < 2; p++) {
    int choice = choice_of(p);
    HMENU sub = CreatePopupMenu();
    AppendMenuA(sub, MF_STRING | (choice == 0 ? MF_CHECKED : 0), item_id(p, 0),
                p == 0 ? "Automatic: keyboard + the first free controller" : "Automatic: the next free controller");
    AppendMenuA(sub, MF_STRING | (choice == 1 ? MF_CHECKED : 0), item_id(p, 1), "Keyboard");
    AppendMenuA(sub, MF_SEPARATOR, 0, nullptr);
    int added = 0;
    for (int k = 0; k < controls_maxPads; k++) {
      const char* name = controls_padName(k);
      bool chosen = choice == 2 + k;
      if (!name && !chosen) continue;
      char text[160];
      snprintf(text, sizeof text, "Controller %d: %s", k + 1, name ? name : "(not connected)");
      AppendMenuA(sub, MF_STRING | (chosen ? MF_CHECKED : 0), item_id(p, 2 + k), text);
      added++;
    }
    if (!added) AppendMenuA(sub, MF_STRING | MF_GRAYED, 0, "(no controller connected)");
    char desc[160], title[200];
    describe_player(p, desc, sizeof desc);
    snprintf(title, sizeof title, "Player &%d:  %s", p + 1, desc);
    AppendMenuA(ctlmenu, MF_POPUP, (UINT_PTR)sub, title);
  }
  AppendMenuA(ctlmenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(ctlmenu, MF_STRING | MF_GRAYED, 0, "Online: both choices control your own player");
}

void prepare(int port, int delay, const char* lasthost) {
  memset(&ch, 0, sizeof ch);
  ch.port = port;
  ch.delay = delay;
  snprintf(last_host, sizeof last_host, "%s", lasthost ? lasthost : "");
}

// An unsigned number field; empty or unreadable text reads as 0.
UINT number_field(HWND dlg, int id) {
  BOOL ok = FALSE;
  UINT v = GetDlgItemInt(dlg, id, &ok, FALSE);
  return ok ? v : 0;
}

// The Host dialog's note where this PC is on no network (its address is
// then the loopback address, which reaches only this PC).
const char* const kNoAddressNote =
    "This PC has no network address: connect it to a network or to Radmin VPN first (127.0.0.1 reaches this PC only).";

INT_PTR CALLBACK host_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    char addr[64] = "";
    int radmin = 0;
    bool networked = lan_best_address(addr, sizeof addr, &radmin) != 0;
    SetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, addr);
    SetDlgItemTextA(dlg, TBQ_IDC_NOTE,
                    !networked ? kNoAddressNote
                    : radmin   ? "Radmin VPN found: your partner will see this game in the Join list."
                               : "No Radmin VPN found: this is your network address. A partner on another network "
                                 "needs Radmin VPN or a forwarded TCP port.");
    SetDlgItemInt(dlg, TBQ_IDC_PORT, (UINT)ch.port, FALSE);
    SetDlgItemInt(dlg, TBQ_IDC_DELAY, (UINT)ch.delay, FALSE);
    return TRUE;
  }
  if (msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    case TBQ_IDC_COPY: {
      char text[64] = "";
      GetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, text, sizeof text);
      if (!OpenClipboard(dlg)) return TRUE;
      EmptyClipboard();
      size_t len = strlen(text) + 1;
      HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, len);
      if (mem) {
        memcpy(GlobalLock(mem), text, len);
        GlobalUnlock(mem);
        if (!SetClipboardData(CF_TEXT, mem)) GlobalFree(mem);
      }
      CloseClipboard();
      return TRUE;
    }
    case IDOK: {
      UINT port = number_field(dlg, TBQ_IDC_PORT);
      UINT delay = number_field(dlg, TBQ_IDC_DELAY);
      if (port < 1 || port > 65535) {
        MessageBoxA(dlg, "The port must be between 1 and 65535.", "Host a game", MB_OK | MB_ICONWARNING);
        return TRUE;
      }
      ch.port = (int)port;
      ch.mode = MP_HOST;
      ch.delay = delay < NET_MIN_DELAY ? NET_MIN_DELAY : delay > NET_MAX_DELAY ? NET_MAX_DELAY : (int)delay;
      EndDialog(dlg, IDOK);
      return TRUE;
    }
    case IDCANCEL: EndDialog(dlg, 0); return TRUE;
  }
  return FALSE;
}

void show_game(HWND dlg, const lan_game& g) {
  SetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, g.addr);
  SetDlgItemInt(dlg, TBQ_IDC_PORT, (UINT)g.port, FALSE);
}

// Whether the games found now (`n` of them, and the line `more` on those
// left out) differ from those the list shows.
bool list_changed(const lan_game* now, int n, const char* more) {
  if (n != nfound || strcmp(more, found_more) != 0) return true;
  for (int i = 0; i < n; i++)
    if (strcmp(now[i].addr, found[i].addr) != 0 || now[i].port != found[i].port || now[i].joined != found[i].joined)
      return true;
  return false;
}

// One timer tick of the Join dialog: the list is rebuilt only when a game
// came or went or one's address, port or joined count changed, or the count
// of announcements left out (said in a last line of its own).
void refresh_list(HWND dlg) {
  lan_game now[LAN_MAX_GAMES];
  int n = lan_poll(now, LAN_MAX_GAMES);
  if (n < 0) n = 0;
  char more[64];
  lan_left_out_line(more, sizeof more);
  if (!list_changed(now, n, more)) return;
  HWND list = GetDlgItem(dlg, TBQ_IDC_LIST);
  int sel = (int)SendMessageA(list, LB_GETCURSEL, 0, 0);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  for (int i = 0; i < n; i++) {
    char line[160];
    snprintf(line, sizeof line, "%s  -  %s%s  -  %d of %d players", now[i].name, now[i].addr,
             now[i].radmin ? " (Radmin)" : "", now[i].joined, now[i].total);
    SendMessageA(list, LB_ADDSTRING, 0, (LPARAM)line);
  }
  if (more[0]) SendMessageA(list, LB_ADDSTRING, 0, (LPARAM)more);
  memcpy(found, now, sizeof(lan_game) * (size_t)n);
  nfound = n;
  snprintf(found_more, sizeof found_more, "%s", more);
  if (n == 0) return;
  if (sel < 0 || sel >= n) sel = 0;
  SendMessageA(list, LB_SETCURSEL, (WPARAM)sel, 0);
  if (!edited) show_game(dlg, found[sel]);
}

void end_join(HWND dlg, INT_PTR result) {
  KillTimer(dlg, 1);
  lan_listen_stop();
  EndDialog(dlg, result);
}

// The Join dialog opens: the last host's address, the port, and the search
// for games on the LAN, the list looked at every 300 ms.
void join_init(HWND dlg) {
  SetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, last_host);
  SetDlgItemInt(dlg, TBQ_IDC_PORT, (UINT)ch.port, FALSE);
  edited = 0;
  nfound = 0;
  found_more[0] = 0;
  if (lan_listen() != 0)
    SetDlgItemTextA(dlg, TBQ_IDC_LISTCAPTION,
                    "Games found: (search not available - another copy is already searching)");
  SetTimer(dlg, 1, 300, nullptr);
}

// Join pressed: the address and port are checked and the dialog ends with
// them chosen; a bad one is said and the dialog stays.
void join_ok(HWND dlg) {
  char addr[64] = "";
  GetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, addr, sizeof addr);
  UINT port = number_field(dlg, TBQ_IDC_PORT);
  // A host name or IPv4 address, optionally with :port; anything else
  // would reach the relaunched command line.
  if (!shellValidAddress(addr)) {
    MessageBoxA(dlg, "Type the host's address, or wait for the game to appear in the list.", "Join a game",
                MB_OK | MB_ICONWARNING);
    return;
  }
  if (port < 1 || port > 65535) {
    MessageBoxA(dlg, "The port must be between 1 and 65535.", "Join a game", MB_OK | MB_ICONWARNING);
    return;
  }
  ch.port = (int)port;
  ch.mode = MP_JOIN;
  snprintf(ch.addr, sizeof ch.addr, "%s", addr);
  end_join(dlg, IDOK);
}

// A command of the Join dialog's control `id` (`code`, its notification):
// TRUE when it was handled.
INT_PTR join_command(HWND dlg, int id, int code) {
  if (id == TBQ_IDC_LIST && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
    int sel = (int)SendDlgItemMessageA(dlg, TBQ_IDC_LIST, LB_GETCURSEL, 0, 0);
    if (sel < 0 || sel >= nfound) return TRUE;
    if (code == LBN_DBLCLK) {
      PostMessageA(dlg, WM_COMMAND, IDOK, 0);
      return TRUE;
    }
    show_game(dlg, found[sel]);
    edited = 0;
    return TRUE;
  }
  if (id == TBQ_IDC_ADDRESS && code == EN_CHANGE) {
    // Only the user's typing counts, not the fields the list fills in.
    if (GetFocus() == GetDlgItem(dlg, TBQ_IDC_ADDRESS)) edited = 1;
    return TRUE;
  }
  if (id == IDOK) join_ok(dlg);
  else if (id == IDCANCEL) end_join(dlg, 0);
  else return FALSE;
  return TRUE;
}

INT_PTR CALLBACK join_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: join_init(dlg); return TRUE;
    case WM_TIMER:
      if (wp == 1) refresh_list(dlg);
      return TRUE;
    case WM_COMMAND: return join_command(dlg, LOWORD(wp), HIWORD(wp));
    default: return FALSE;
  }
}

// Points a standard stream (and its system handle) at a file or the
// console. A program started without standard output may have no C stream
// behind stdout at all, so that freopen refuses it; then the stream takes over
// a stream newly opened on the file.
bool redirect(FILE* stream, DWORD which, const char* path, bool console) {
  if (freopen(path, "w", stream)) return true;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         console ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  int fd = _open_osfhandle((intptr_t)h, _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return false;
  }
  FILE* f = _fdopen(fd, "w");
  if (!f) {
    _close(fd);
    return false;
  }
  *stream = *f;
  SetStdHandle(which, h);
  return true;
}

// Standard output goes somewhere when its handle is set and is a file, a
// pipe or a console.
bool stdout_goes_somewhere() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The menu bar from the keyboard, as in every Windows program: Alt or F10
// pressed and let go alone selects the bar, Alt with an underlined letter
// opens that menu, Alt+Space the window menu. SDL's window procedure keeps
// the key messages from the system and drops its menu requests
// (SC_KEYMENU), so the game window's procedure is wrapped: the keys still
// reach SDL first, and the requests that are the menus' go to the system.
WNDPROC sdl_proc;  // SDL's procedure of the game window
bool alt_alone;  // Alt went down and no other key since

// A top-level item of the bar whose underlined letter is `key`.
bool menu_letter(HMENU bar, WPARAM key) {
  for (int i = 0, n = GetMenuItemCount(bar); i < n; i++) {
    char text[64] = "";
    GetMenuStringA(bar, (UINT)i, text, sizeof text, MF_BYPOSITION);
    const char* amp = strchr(text, '&');
    if (amp && amp[1] && tolower((unsigned char)amp[1]) == tolower((int)(key & 0xFF))) return true;
  }
  return false;
}

LRESULT CALLBACK menu_keys_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HMENU bar = GetMenu(hwnd);
  switch (msg) {
    case WM_SYSCOMMAND:
      // lp is the key: 0 for Alt or F10 alone, else the character.
      if ((wp & 0xFFF0) == SC_KEYMENU && bar && (lp == 0 || lp == ' ' || menu_letter(bar, (WPARAM)lp)))
        return DefWindowProcW(hwnd, msg, wp, lp);
      break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (wp != VK_MENU) alt_alone = false;
      else if (!(lp & (1 << 30))) alt_alone = true;  // not a repeat of a held Alt
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      LRESULT r = CallWindowProcW(sdl_proc, hwnd, msg, wp, lp);  // SDL sees the key go up first
      bool open = bar && ((wp == VK_MENU && alt_alone) || (wp == VK_F10 && GetKeyState(VK_SHIFT) >= 0));
      alt_alone = false;
      if (open) SendMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, 0);
      return r;
    }
    case WM_EXITMENULOOP: {
      // The keys let go while a menu was open never reached SDL.
      LRESULT r = CallWindowProcW(sdl_proc, hwnd, msg, wp, lp);
      SDL_ResetKeyboard();
      return r;
    }
  }
  return CallWindowProcW(sdl_proc, hwnd, msg, wp, lp);
}

void keyboard_menus(HWND hwnd) {
  if (sdl_proc) return;
  sdl_proc = (WNDPROC)SetWindowLongPtrW(hwnd, GWLP_WNDPROC, (LONG_PTR)menu_keys_proc);
}

}  // namespace

ShellWindow mp_attach(SDL_Window* window, bool online) {
  if (!window) return nullptr;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return nullptr;
  HWND hwnd = info.info.win.window;
  HMENU bar = CreateMenu();
  HMENU mp = CreatePopupMenu();
  AppendMenuA(mp, MF_STRING, SHELL_ID_HOST, "&Host a game...");
  AppendMenuA(mp, MF_STRING, SHELL_ID_JOIN, "&Join a game...");
  if (online) {
    AppendMenuA(mp, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(mp, MF_STRING, SHELL_ID_LEAVE, "&Leave and play offline");
  }
  AppendMenuA(bar, MF_POPUP, (UINT_PTR)mp, "&Multiplayer");
  HMENU ctl = CreatePopupMenu();
  AppendMenuA(bar, MF_POPUP, (UINT_PTR)ctl, "&Controllers");
  ctlmenu = ctl;
  fill_controllers();
  if (!SetMenu(hwnd, bar)) {
    DestroyMenu(bar);
    ctlmenu = nullptr;
    return nullptr;
  }
  menubar = bar;
  keyboard_menus(hwnd);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return (ShellWindow)hwnd;
}

ShellFrame shellWindowFrame(SDL_Window* window) {
  // A game window of SDL's (resizable) with the menu bar, before as after
  // it is attached.
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, ex = 0;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_WINDOWS) {
    style = (DWORD)GetWindowLongW(info.info.win.window, GWL_STYLE);
    ex = (DWORD)GetWindowLongW(info.info.win.window, GWL_EXSTYLE);
  }
  RECT r = {0, 0, 1024, 896};
  if (!AdjustWindowRectEx(&r, style, TRUE, ex)) return {0, 0, 0, 0};
  return {(int)-r.left, (int)-r.top, (int)r.right - 1024, (int)r.bottom - 896};
}

void mp_show_menu(ShellWindow hwnd, bool show) {
  if (!hwnd || !menubar) return;
  SetMenu((HWND)hwnd, show ? menubar : nullptr);
}

void mp_refresh_controllers(ShellWindow hwnd) {
  if (!ctlmenu) return;
  fill_controllers();
  if (hwnd) DrawMenuBar((HWND)hwnd);
}

int mp_event_command(const SDL_Event* ev, int* player, int* choice) {
  if (!ev || ev->type != SDL_SYSWMEVENT || !ev->syswm.msg) return MP_NONE;
  const SDL_SysWMmsg* m = ev->syswm.msg;
  if (m->subsystem != SDL_SYSWM_WINDOWS) return MP_NONE;
  // A menu or accelerator command, not a control's notification.
  if (m->msg.win.msg != WM_COMMAND || m->msg.win.lParam != 0) return MP_NONE;
  return shellDecodeCommand(LOWORD(m->msg.win.wParam), player, choice);
}

bool mp_dialog(ShellWindow owner, bool join, int port, int delay, const char* lasthost, mp_choice* out) {
  common_controls();
  prepare(port, delay, lasthost);
  INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(join ? TBQ_IDD_JOIN : TBQ_IDD_HOST),
                              (HWND)owner, join ? join_proc : host_proc, 0);
  if (r != IDOK) return false;
  if (out) *out = ch;
  return true;
}

// The fonts a message box's text may be drawn in, on a screen DC: the
// message font (Windows sets it on the box's text) and the System font
// (wine's boxes leave their text's font unset).
struct BoxFonts {
  HDC dc;
  HFONT message;
};

// The width of the first `len` bytes of `s` in the wider of those fonts.
static int box_text_width(void* ctx, const char* s, int len) {
  const BoxFonts* f = (const BoxFonts*)ctx;
  SIZE system = {0, 0}, message = {0, 0};
  HGDIOBJ old = SelectObject(f->dc, GetStockObject(SYSTEM_FONT));
  GetTextExtentPoint32A(f->dc, s, len, &system);
  if (f->message) {
    SelectObject(f->dc, f->message);
    GetTextExtentPoint32A(f->dc, s, len, &message);
  }
  SelectObject(f->dc, old);
  return (int)(system.cx > message.cx ? system.cx : message.cx);
}

// The widest a line of a message box's text may be (in pixels) to be shown
// whole in any box: the narrowest (wine's) has its text about 44 average
// characters of the message font wide, whatever the screen; 40 of them, and
// at most a third of the screen's work area.
static int box_line_width(const BoxFonts& f) {
  HGDIOBJ old = f.message ? SelectObject(f.dc, f.message) : nullptr;
  SIZE letters = {0, 0};
  GetTextExtentPoint32A(f.dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
  if (old) SelectObject(f.dc, old);
  RECT area = {0, 0, 1024, 768};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  int chars = (int)letters.cx * 40 / 52, third = (int)(area.right - area.left) / 3;
  return chars > 0 && chars < third ? chars : third;
}

// A message box whose text it shows whole: it breaks its lines only between
// words and cuts a word wider than itself at its right edge (a long path).
// Such words are broken here first.
static int show_box(HWND owner, const char* text, const char* caption, UINT flags) {
  static char fitted[8192];
  NONCLIENTMETRICSA m;
  m.cbSize = sizeof m;
  BoxFonts f = {GetDC(nullptr), nullptr};
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0))
    f.message = CreateFontIndirectA(&m.lfMessageFont);
  shellBreakLongWords(text, box_line_width(f), box_text_width, &f, fitted, sizeof fitted);
  ReleaseDC(nullptr, f.dc);
  if (f.message) DeleteObject(f.message);
  return MessageBoxA(owner, fitted, caption, flags);
}

// Online play's box: the log has its reason already.
void mp_message(ShellWindow owner, const char* text) { show_box((HWND)owner, text, kCaption, MB_OK | MB_ICONWARNING); }
void shellNotice(ShellWindow owner, const char* text) {
  printf("%s\n", text);
  show_box((HWND)owner, text, "Tobrakin", MB_OK | MB_ICONWARNING);
}

bool shellAskRetry(ShellWindow owner, const char* text) {
  printf("%s\n", text);
  return show_box((HWND)owner, text, "Tobrakin", MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}

// The window lives as long as the program on Windows: closing it is a quit.
bool shellGameSeen(char*, size_t) { return true; }
void shellWatchDisplay(int (*)(void*, const char*), void*) {}
const char* shellDisplayGone() { return nullptr; }

// The ROM request's text: after a refused --rom it says so, and why; where
// an accepted image lies beside the program it names that one (played
// without --rom) instead of asking for a file there. A refused file beside
// the program is named with its reason.
static const char* rom_request_text(const ShellRomAsk* ask) {
  const char *refused = ask->refused, *beside = ask->beside, *wrong = ask->wrong;
  static char text[5 * host_pathSize + 800];
  int len = 0;
  if (refused)
    len = snprintf(text, sizeof text, "The file given with --rom, %s, cannot be played: %s.\n\n", refused,
                   ask->refusedWhy && ask->refusedWhy[0] ? ask->refusedWhy : "it is not the game");
  if (wrong && len >= 0 && (size_t)len < sizeof text)
    len += snprintf(text + len, sizeof text - (size_t)len, "Beside the program, %s cannot be played: %s.\n\n", wrong,
                    ask->wrongWhy ? ask->wrongWhy : "it is not the game");
  if (!refused && !wrong) len = snprintf(text, sizeof text, "Tobrakin needs your own game ROM.\n\n");
  if (len < 0 || (size_t)len >= sizeof text) len = 0;
  if (beside)
    snprintf(text + len, sizeof text - (size_t)len,
             "Started without --rom, the game plays the image beside the program:\n  %s\n"
             "Or pick another file (.sfc or .smc). It is checked and copied into the game folder.",
             beside);
  else
    snprintf(text + len, sizeof text - (size_t)len,
             "Pick your Tobrakin (USA) version 1.0 ROM file (.sfc or .smc).\n"
             "It is checked and copied into the game folder.");
  return text;
}

bool mp_ask_rom(char* out, int n, const ShellRomAsk* ask) {
  if (!out || n <= 0) return false;
  out[0] = 0;
  const ShellRomAsk none = {};
  const char* text = rom_request_text(ask ? ask : &none);
  // The explanation is in the log too, as on the other systems.
  printf("%s\n", text);
  int r = show_box(nullptr, text, "Tobrakin", MB_OKCANCEL | MB_ICONINFORMATION);
  if (r != IDOK) return false;
  OPENFILENAMEA ofn;
  memset(&ofn, 0, sizeof ofn);
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = "SNES ROM (*.sfc;*.smc)\0*.sfc;*.smc\0All files\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = out;
  ofn.nMaxFile = (DWORD)n;
  ofn.lpstrTitle = "Pick your Tobrakin (USA) ROM";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  return GetOpenFileNameA(&ofn) != 0;
}

void dump_menu(void* menu, int depth) {
  HMENU m = (HMENU)menu;
  int count = GetMenuItemCount(m);
  for (int i = 0; i < count; i++) {
    char text[240] = "";
    MENUITEMINFOA mi;
    memset(&mi, 0, sizeof mi);
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
    mi.dwTypeData = text;
    mi.cch = sizeof text;
    if (!GetMenuItemInfoA(m, (UINT)i, TRUE, &mi)) continue;
    if (mi.fType & MFT_SEPARATOR) continue;
    printf("  %*s%s %s%s\n", 2 * depth, "", (mi.fState & MFS_CHECKED) ? "[x]" : "   ", text,
           (mi.fState & (MFS_GRAYED | MFS_DISABLED)) ? "  (grey)" : "");
    if (mi.hSubMenu) dump_menu(mi.hSubMenu, depth + 1);
  }
}

// The system's words for an error ("Windows error 2: The system cannot find
// the file specified"), into `out`.
static void windows_error(DWORD e, char* out, size_t n) {
  char text[240] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text, sizeof text, nullptr);
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == ' ' || text[len - 1] == '.'))
    text[--len] = 0;
  snprintf(out, n, "Windows error %lu%s%s", (unsigned long)e, len ? ": " : "", text);
}

// UTF-8 text as the wide text of the system's W functions, in a buffer of its
// own; null when there is no memory.
static wchar_t* wide(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  wchar_t* w = n > 0 ? (wchar_t*)malloc(sizeof(wchar_t) * (size_t)n) : nullptr;
  if (w && MultiByteToWideChar(CP_UTF8, 0, text, -1, w, n) != n) {
    free(w);
    w = nullptr;
  }
  return w;
}

// The program's own path in UTF-8, however long (the system gives paths of
// up to 32,767 characters), in a buffer of its own; null with the reason in
// `why`.
static char* own_path(char* why, int whySize) {
  wchar_t* w = nullptr;
  DWORD len = 0, e = 0;
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    wchar_t* grown = (wchar_t*)realloc(w, sizeof(wchar_t) * size);
    if (!grown) {
      e = 0;
      break;
    }
    w = grown;
    len = GetModuleFileNameW(nullptr, w, size);
    e = GetLastError();
    if (len == 0 || len < size) break;  // an error, or the whole path
    len = 0;  // cut short: a larger buffer
  }
  char* self = nullptr;
  int n = len > 0 ? WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr) : 0;
  if (n > 0) self = (char*)malloc((size_t)n);
  if (self) WideCharToMultiByte(CP_UTF8, 0, w, -1, self, n, nullptr, nullptr);
  free(w);
  if (self) return self;
  if (e && len == 0) {
    char text[300];
    windows_error(e, text, sizeof text);
    snprintf(why, (size_t)whySize, "the system does not give the program's own path (%s)", text);
  } else {
    snprintf(why, (size_t)whySize, "there is no memory for the program's own path");
  }
  return nullptr;
}

// The name Windows starts the program file by: for a path of MAX_PATH
// characters or more the long-path form ("\\?\C:\...", "\\?\UNC\server\..."),
// which the system takes beyond MAX_PATH.
static wchar_t* start_name(const char* self) {
  wchar_t* w = wide(self);
  if (!w || wcslen(w) < MAX_PATH || wcsncmp(w, L"\\\\?\\", 4) == 0) return w;
  bool unc = wcsncmp(w, L"\\\\", 2) == 0;
  const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  size_t n = wcslen(prefix) + wcslen(w) + 1;
  wchar_t* longForm = (wchar_t*)malloc(sizeof(wchar_t) * n);
  if (longForm) {
    wcscpy(longForm, prefix);
    wcscat(longForm, unc ? w + 1 : w);  // "\\server" after "\\?\UNC" keeps one backslash
  }
  free(w);
  return longForm;
}

// The longest command line Windows starts a program with, in characters.
static const size_t kMaxCommandLine = 32767;

static void logfile_release();
static void logfile_take_back();

// The new copy is started without this copy's standard output: where that
// went nowhere, the new copy takes the log's name when this copy lets it go,
// just before it starts; should it not start, this copy takes the name back.
bool mp_relaunch(const char* args, const char* rom, char* why, int whySize) {
  why[0] = 0;
  char* self = own_path(why, whySize);
  if (!self) return false;
  char* cmd = shellRelaunchLine(self, args, rom);
  wchar_t* wself = start_name(self);
  wchar_t* wcmd = cmd ? wide(cmd) : nullptr;
  bool started = false;
  if (!cmd || !wself || !wcmd) {
    snprintf(why, (size_t)whySize, "there is no memory for the new copy's command line");
  } else if (wcslen(wcmd) >= kMaxCommandLine) {
    snprintf(why, (size_t)whySize,
             "its command line would have %zu characters, more than the %zu that Windows takes (a shorter path of "
             "the ROM or of the game folder fits)",
             wcslen(wcmd), kMaxCommandLine - 1);
  } else {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    logfile_release();
    started = CreateProcessW(wself, wcmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
    if (started) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      char e[300];
      windows_error(GetLastError(), e, sizeof e);
      logfile_take_back();
      snprintf(why, (size_t)whySize, "%s cannot be started (%s)", self, e);
    }
  }
  free(wcmd);
  free(wself);
  free(cmd);
  free(self);
  return started;
}

void mp_console() {
  if (stdout_goes_somewhere()) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  redirect(stdout, STD_OUTPUT_HANDLE, "CONOUT$", true);
  redirect(stderr, STD_ERROR_HANDLE, "CONOUT$", true);
}

// The log's mutex while this copy writes the log beside the program, and
// its name.
static HANDLE logMutex = nullptr;
static char logMutexName[64];

// The number of names of an existing file (more than one: hard links); 0
// when it cannot be opened to ask.
static DWORD file_names(const char* path) {
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD n = GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 0;
  CloseHandle(h);
  return n;
}

// Why the file at `path` may not become the log, or null when it may. Only
// a plain file of that name becomes the log: a folder, a device or a link
// is left alone and the next name is tried; so is a file that another name
// reaches too (a hard link: emptying it would empty that name's file) and
// one the player made read-only.
static const char* log_refused(const char* path) {
  DWORD attr = GetFileAttributesA(path);
  if (attr == INVALID_FILE_ATTRIBUTES) return nullptr;
  if (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return "is not a plain file";
  if (attr & FILE_ATTRIBUTE_READONLY) return "is read-only";
  if (file_names(path) > 1) return "is another name of a file that has more (a hard link)";
  return nullptr;
}

bool mp_logfile(const char* path, char* why, int whySize) {
  why[0] = 0;
  if (stdout_goes_somewhere()) return true;
  if (const char* refused = log_refused(path)) {
    snprintf(why, (size_t)whySize, "%s", refused);
    return false;
  }
  // While this copy runs it holds a named mutex for its log: a second copy
  // started from the same folder finds it and writes a log of its own.
  char name[64];
  uint32_t h = 2166136261u;
  for (const char* c = path; *c; c++) h = (h ^ (uint8_t)(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c)) * 16777619u;
  snprintf(name, sizeof name, "Local\\tbq-log-%08x", (unsigned)h);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  // The handle stays open until the program ends.
  if (!redirect(stdout, STD_OUTPUT_HANDLE, path, false)) {
    snprintf(why, (size_t)whySize, "cannot be written (Windows error %lu)", (unsigned long)GetLastError());
    if (mutex) CloseHandle(mutex);
    return false;
  }
  logMutex = mutex;
  snprintf(logMutexName, sizeof logMutexName, "%s", name);
  setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

// Lets another copy take this copy's log (a relaunched one).
static void logfile_release() {
  if (logMutex) CloseHandle(logMutex);
  logMutex = nullptr;
}

// Takes the log back after a relaunch that did not start. Should another
// copy have taken its name meanwhile (and emptied the file for its own
// lines), this copy's lines go nowhere from here on.
static void logfile_take_back() {
  if (!logMutexName[0] || logMutex) return;
  HANDLE m = CreateMutexA(nullptr, FALSE, logMutexName);
  if (m && GetLastError() != ERROR_ALREADY_EXISTS) {
    logMutex = m;
    return;
  }
  if (m) CloseHandle(m);
  FILE* nowhere = freopen("NUL", "w", stdout);
  (void)nowhere;
}

// A thread timer: the system's own loops (menus, dialogs, message boxes,
// moving the window) dispatch its ticks too, so the callback runs while they
// hold the thread.
static void (*heldFn)(void*, int) = nullptr;
static void* heldCtx = nullptr;
static UINT_PTR heldTimer = 0;

static VOID CALLBACK held_tick(HWND, UINT, UINT_PTR, DWORD) {
  if (!heldFn) return;
  GUITHREADINFO gi;
  memset(&gi, 0, sizeof gi);
  gi.cbSize = sizeof gi;
  int what = SHELL_HELD_DIALOG;
  if (GetGUIThreadInfo(GetCurrentThreadId(), &gi)) {
    if (gi.flags & (GUI_INMENUMODE | GUI_POPUPMENUMODE | GUI_SYSTEMMENUMODE)) what = SHELL_HELD_MENU;
    else if (gi.flags & GUI_INMOVESIZE) what = SHELL_HELD_WINDOW;
  }
  heldFn(heldCtx, what);
}

void shellWhileHeld(void (*fn)(void*, int), void* ctx) {
  heldFn = fn;
  heldCtx = ctx;
  if (fn && !heldTimer) heldTimer = SetTimer(nullptr, 0, 100, held_tick);
  if (!fn && heldTimer) {
    KillTimer(nullptr, heldTimer);
    heldTimer = 0;
  }
}

void mp_post_testcmd(ShellWindow hwnd, int player, int choice) {
  HWND h = (HWND)hwnd;
  RECT rc = {0, 0, 0, 0};
  GetClientRect(h, &rc);
  HMENU bar = GetMenu(h);
  printf("window: menu bar %s, client area %ldx%ld\n", bar ? "attached" : "MISSING", (long)(rc.right - rc.left),
         (long)(rc.bottom - rc.top));
  if (bar) dump_menu(bar, 0);
  PostMessageA(h, WM_COMMAND, SHELL_ID_TESTCMD, 0);
  if (player >= 0) PostMessageA(h, WM_COMMAND, (WPARAM)(SHELL_ID_CONTROLLER + 32 * player + choice), 0);
}

int mp_selftest(int port, int delay) {
  common_controls();
  HINSTANCE inst = GetModuleHandleA(nullptr);
  bool failed = false;

  prepare(port, delay, nullptr);
  HWND dlg = CreateDialogParamA(inst, MAKEINTRESOURCEA(TBQ_IDD_HOST), nullptr, host_proc, 0);
  if (!dlg) {
    printf("host dialog: could not be created (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  char addr[64] = "", note[240] = "";
  GetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, addr, sizeof addr);
  GetDlgItemTextA(dlg, TBQ_IDC_NOTE, note, sizeof note);
  UINT shownDelay = number_field(dlg, TBQ_IDC_DELAY);
  UINT shownPort = number_field(dlg, TBQ_IDC_PORT);
  printf("host dialog: address %s, port %u, delay %u\n  note: %s\n", addr, shownPort, shownDelay, note);
  SendMessageA(dlg, WM_COMMAND, IDOK, 0);
  printf("  Host pressed: mode %d (1 = host), port %d, delay %d\n", ch.mode, ch.port, ch.delay);
  if (ch.mode != MP_HOST || ch.port != port || ch.delay != delay || !addr[0]) failed = true;
  DestroyWindow(dlg);

  prepare(port, delay, nullptr);
  dlg = CreateDialogParamA(inst, MAKEINTRESOURCEA(TBQ_IDD_JOIN), nullptr, join_proc, 0);
  if (!dlg) {
    printf("join dialog: could not be created (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  for (int i = 0; i < 10; i++) {
    Sleep(300);
    SendMessageA(dlg, WM_TIMER, 1, 0);
  }
  HWND list = GetDlgItem(dlg, TBQ_IDC_LIST);
  int n = (int)SendMessageA(list, LB_GETCOUNT, 0, 0);  // the games, and a line of what was left out
  printf("join dialog: %d game(s) in the list\n", nfound);
  for (int i = 0; i < n; i++) {
    char line[256] = "";
    if (SendMessageA(list, LB_GETTEXTLEN, (WPARAM)i, 0) < (LRESULT)sizeof line)
      SendMessageA(list, LB_GETTEXT, (WPARAM)i, (LPARAM)line);
    printf("  %s\n", line);
  }
  GetDlgItemTextA(dlg, TBQ_IDC_ADDRESS, addr, sizeof addr);
  printf("  address field: \"%s\", port field: %u\n", addr, number_field(dlg, TBQ_IDC_PORT));
  if (addr[0]) {
    SendMessageA(dlg, WM_COMMAND, IDOK, 0);
    printf("  Join pressed: mode %d (2 = join), address %s, port %d\n", ch.mode, ch.addr, ch.port);
    if (ch.mode != MP_JOIN || !ch.addr[0]) failed = true;
  } else {
    SendMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
  }
  DestroyWindow(dlg);
  lan_listen_stop();
  return failed ? 1 : 0;
}
