// Does to a window on the X display ($DISPLAY) what the desktop or another
// program may do to it, for the tests of the game window: `title PREFIX`
// prints the title of the first window whose title begins with PREFIX,
// `close PREFIX` asks it to close (as the window manager's close button
// does), `destroy PREFIX` destroys it from outside, `drag-gone PREFIX` starts
// a drag over it from a window of this program's own that is destroyed
// before the drag's messages arrive (as when the window a drag came from
// closes): the window's reply to the drag goes to a window that is gone;
// `f1 PREFIX` sends it a press and release of the F1 key.
// Exit code 0 when such a
// window was found, 1 when none, 2 when there is no display (or no X
// library). The X library is loaded at run time, so no development files
// are needed to build this.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

typedef unsigned long XWindow;
typedef unsigned long XAtom;

// Xlib's XClientMessageEvent, within the size of an XEvent (24 longs).
struct ClientMessage {
  int type;
  unsigned long serial;
  int send_event;
  void* display;
  XWindow window;
  XAtom message_type;
  int format;
  long l[5];
  long pad[24];
};

// Xlib's XKeyEvent, within the size of an XEvent.
struct KeyEvent {
  int type;
  unsigned long serial;
  int send_event;
  void* display;
  XWindow window, root, subwindow;
  unsigned long time;
  int x, y, xRoot, yRoot;
  unsigned state, keycode;
  int sameScreen;
  long pad[24];
};

struct X {
  void* (*open)(const char*);
  XWindow (*root)(void*);
  int (*queryTree)(void*, XWindow, XWindow*, XWindow*, XWindow**, unsigned*);
  int (*fetchName)(void*, XWindow, char**);
  int (*free)(void*);
  XAtom (*atom)(void*, const char*, int);
  int (*send)(void*, XWindow, int, long, void*);
  int (*destroy)(void*, XWindow);
  XWindow (*create)(void*, XWindow, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
  int (*sync)(void*, int);
  int (*close)(void*);
  unsigned char (*keycode)(void*, unsigned long);
  int (*property)(void*, XWindow, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*, unsigned long*,
                  unsigned char**);
  XAtom netName;  // _NET_WM_NAME, once the display is open
};

bool load(X* x) {
  void* lib = dlopen("libX11.so.6", RTLD_NOW);
  if (!lib) return false;
  x->open = (void* (*)(const char*))dlsym(lib, "XOpenDisplay");
  x->root = (XWindow(*)(void*))dlsym(lib, "XDefaultRootWindow");
  x->queryTree = (int (*)(void*, XWindow, XWindow*, XWindow*, XWindow**, unsigned*))dlsym(lib, "XQueryTree");
  x->fetchName = (int (*)(void*, XWindow, char**))dlsym(lib, "XFetchName");
  x->free = (int (*)(void*))dlsym(lib, "XFree");
  x->atom = (XAtom(*)(void*, const char*, int))dlsym(lib, "XInternAtom");
  x->send = (int (*)(void*, XWindow, int, long, void*))dlsym(lib, "XSendEvent");
  x->destroy = (int (*)(void*, XWindow))dlsym(lib, "XDestroyWindow");
  x->create = (XWindow(*)(void*, XWindow, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long))dlsym(
      lib, "XCreateSimpleWindow");
  x->sync = (int (*)(void*, int))dlsym(lib, "XSync");
  x->close = (int (*)(void*))dlsym(lib, "XCloseDisplay");
  x->keycode = (unsigned char (*)(void*, unsigned long))dlsym(lib, "XKeysymToKeycode");
  x->property = (int (*)(void*, XWindow, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*, unsigned long*,
                         unsigned char**))dlsym(lib, "XGetWindowProperty");
  return x->open && x->root && x->queryTree && x->fetchName && x->free && x->atom && x->send && x->destroy &&
         x->create && x->sync && x->close && x->keycode && x->property;
}

// The title of `w` into `out`: its WM_NAME as plain text, else its
// _NET_WM_NAME (UTF-8, as SDL's own message box sets it); false when it has
// neither.
bool titleOf(const X& x, void* d, XWindow w, char* out, size_t n) {
  char* name = nullptr;
  if (x.fetchName(d, w, &name) && name) {
    snprintf(out, n, "%s", name);
    x.free(name);
    return true;
  }
  XAtom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* text = nullptr;
  // AnyPropertyType (0), at most 1024 bytes (256 longs).
  bool got = x.property(d, w, x.netName, 0, 256, 0, 0, &type, &format, &items, &after, &text) == 0 && text &&
             format == 8 && items > 0;
  if (got) snprintf(out, n, "%.*s", (int)items, (const char*)text);
  if (text) x.free(text);
  return got;
}

// The first window below `w` (itself included) whose title begins with
// `prefix`; 0 when none. Its title goes to `title`.
XWindow find(const X& x, void* d, XWindow w, const char* prefix, char* title, size_t n) {
  char name[1024];
  if (titleOf(x, d, w, name, sizeof name) && strncmp(name, prefix, strlen(prefix)) == 0) {
    snprintf(title, n, "%s", name);
    return w;
  }
  XWindow root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  XWindow found = 0;
  if (x.queryTree(d, w, &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count && !found; i++) found = find(x, d, kids[i], prefix, title, n);
    if (kids) x.free(kids);
  }
  return found;
}

// Sends `w` the drag message `type` (XDND) from `source`, with `l1` to `l3`.
void dragMessage(const X& x, void* d, XWindow w, const char* type, XWindow source, long l1, long l2, long l3) {
  ClientMessage m;
  memset(&m, 0, sizeof m);
  m.type = 33;  // ClientMessage
  m.window = w;
  m.message_type = x.atom(d, type, 0);
  m.format = 32;
  m.l[0] = (long)source;
  m.l[1] = l1;
  m.l[2] = l2;
  m.l[3] = l3;
  x.send(d, w, 0, 0, &m);
}

// A drag over `w` from a window made here and destroyed at once: the drag
// enters (version 5, one type of text), then moves over the window's middle.
void dragFromGone(const X& x, void* d, XWindow w) {
  XWindow source = x.create(d, x.root(d), 0, 0, 10, 10, 0, 0, 0);
  x.sync(d, 0);
  x.destroy(d, source);
  x.sync(d, 0);
  dragMessage(x, d, w, "XdndEnter", source, 5L << 24, (long)x.atom(d, "text/plain", 0), 0);
  dragMessage(x, d, w, "XdndPosition", source, 0, (100L << 16) | 100, 0);
}

// A press and a release of F1 sent to `w` (KeyPress 2, KeyRelease 3, with
// their event masks 1 and 2).
void pressF1(const X& x, void* d, XWindow w) {
  KeyEvent k;
  memset(&k, 0, sizeof k);
  k.window = w;
  k.root = x.root(d);
  k.keycode = x.keycode(d, 0xFFBE);  // XK_F1
  k.sameScreen = 1;
  k.type = 2;
  x.send(d, w, 1, 1, &k);
  k.type = 3;
  x.send(d, w, 1, 2, &k);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "title") && strcmp(argv[1], "close") && strcmp(argv[1], "destroy") &&
                    strcmp(argv[1], "drag-gone") && strcmp(argv[1], "f1"))) {
    printf("usage: tbq_x_window title|close|destroy|drag-gone|f1 TITLE-PREFIX\n");
    return 2;
  }
  X x;
  if (!load(&x)) {
    printf("no X library\n");
    return 2;
  }
  void* d = x.open(nullptr);
  if (!d) {
    printf("no X display\n");
    return 2;
  }
  x.netName = x.atom(d, "_NET_WM_NAME", 0);
  char title[1024] = "";
  XWindow w = find(x, d, x.root(d), argv[2], title, sizeof title);
  if (!w) {
    x.close(d);
    return 1;
  }
  if (!strcmp(argv[1], "title")) {
    printf("%s\n", title);
  } else if (!strcmp(argv[1], "close")) {
    ClientMessage m;
    memset(&m, 0, sizeof m);
    m.type = 33;  // ClientMessage
    m.window = w;
    m.message_type = x.atom(d, "WM_PROTOCOLS", 0);
    m.format = 32;
    m.l[0] = (long)x.atom(d, "WM_DELETE_WINDOW", 0);
    m.l[1] = 0;  // CurrentTime
    x.send(d, w, 0, 0, &m);
  } else if (!strcmp(argv[1], "drag-gone")) {
    dragFromGone(x, d, w);
  } else if (!strcmp(argv[1], "f1")) {
    pressF1(x, d, w);
  } else {
    x.destroy(d, w);
  }
  x.sync(d, 0);
  x.close(d);
  return 0;
}
