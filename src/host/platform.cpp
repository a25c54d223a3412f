// Services of the system the program stands on: the program's folder and
// the clock, files read without waiting and replaced in one step (put on the
// disk first), folders, and the signals that end the play loop and the tool
// modes.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

const char* g_base = "";

// The monotonic clock, in seconds.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Copies `src` into a buffer of `size` bytes; false (and `dst` untouched)
// when it does not fit.
bool copyBounded(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

static char* baseCopy = nullptr;  // what g_base points to, once set

bool setBase(const char* base) {
  if (!base) base = "";
  size_t n = strlen(base);
  if (n + host_nameMax >= (size_t)host_pathSize) return false;
  char* copy = (char*)malloc(n + 1);
  if (!copy) return false;
  memcpy(copy, base, n + 1);
  free(baseCopy);
  baseCopy = copy;
  g_base = copy;
  return true;
}

// setBase leaves room for the name, so the folder is never cut short.
void basePath(char* out, const char* name) { snprintf(out, host_pathSize, "%s%.*s", g_base, host_nameMax, name); }

// ---------------------------------------------------------------------------
// Files read and rewritten in place
// ---------------------------------------------------------------------------

// Why the last writeFileSafely failed, for the caller's message.
// Room for two paths (a file and its temporary file) and the words around.
static char writeError[2 * host_pathSize + 600] = "";
static WriteCause writeCause = WRITE_FAILED;
const char* lastWriteError() { return writeError; }
WriteCause lastWriteCause() { return writeCause; }

const char* lastWriteAdvice() {
  switch (writeCause) {
    case WRITE_DISK_FULL: return "Free some space on that disk";
    case WRITE_READ_ONLY_DISK:
      return "That disk takes no writes (it is write-protected, or mounted read-only): make it writable, or move "
             "the game to a folder on another disk";
    case WRITE_NOT_PERMITTED:
      return "You may not write in that folder: give yourself permission to write there, or move the game to a "
             "folder of your own";
    case WRITE_HELD:
      return "Another program holds the file (a backup or sync tool, an editor, say), or the file's permissions keep "
             "it from being replaced: close that program, or give yourself full control of the file";
    case WRITE_NO_FOLDER:
      return "The folder the file goes in is not there (a link to a folder that is gone, say): make that folder, or "
             "put the link right";
    case WRITE_READ_ONLY_FILE: return "The file is read-only: make it writable";
    case WRITE_NOT_A_FILE: return "Something that is no plain file has its name: move that away";
    default: return "Put right what the reason says";
  }
}

// The cause of a failed call of the C library, by its errno.
static WriteCause causeOfErrno(int e) {
  switch (e) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:  // over the disk quota
#endif
      return WRITE_DISK_FULL;
    case EROFS: return WRITE_READ_ONLY_DISK;
    case EACCES:
    case EPERM: return WRITE_NOT_PERMITTED;
    case ENOENT:
    case ENOTDIR: return WRITE_NO_FOLDER;
    default: return WRITE_FAILED;
  }
}

#ifdef _WIN32
// The cause of a failed call of the system by its error, as far as it says
// more than the C library's errno (which has EACCES for a write-protected
// disk, a file held by another program and no permission alike).
static WriteCause causeOfWindowsError(unsigned long e, WriteCause otherwise) {
  switch (e) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return WRITE_DISK_FULL;
    case ERROR_WRITE_PROTECT: return WRITE_READ_ONLY_DISK;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return WRITE_HELD;
    default: return otherwise;
  }
}
#endif

// Notes why a write is refused before it is tried, and its cause; false.
__attribute__((format(printf, 2, 3))) static bool writeRefused(WriteCause cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(writeError, sizeof writeError, fmt, ap);
  va_end(ap);
  writeCause = cause;
  return false;
}

static bool writeFailed(const char* what, const char* name) {
  int e = errno;
  snprintf(writeError, sizeof writeError, "%s %s: %s", what, name, strerror(e));
  writeCause = causeOfErrno(e);
#ifdef _WIN32
  // The system's own error of the call says which EACCES it is.
  if (e == EACCES) writeCause = causeOfWindowsError(_doserrno, writeCause);
#endif
  return false;
}

#ifdef _WIN32
static unsigned long processId() { return (unsigned long)GetCurrentProcessId(); }
#else
static unsigned long processId() { return (unsigned long)getpid(); }
#endif

// The name under which the contents of `path` live: a symbolic link is
// followed to the file it points to (which need not exist yet), so that a
// rewrite replaces that file and keeps the link. False when the name does not
// fit or the links go round.
static bool followLinks(const char* path, char* out, size_t size) {
  if (!copyBounded(out, size, path)) return false;
#ifndef _WIN32
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char to[host_pathSize];
    ssize_t n = readlink(out, to, sizeof to - 1);
    if (n <= 0 || n >= (ssize_t)sizeof to - 1) return false;
    to[n] = 0;
    // A relative target is named from the link's own folder.
    const char* slash = strrchr(out, '/');
    size_t dir = to[0] == '/' || !slash ? 0 : (size_t)(slash - out) + 1;
    if (dir + (size_t)n >= size) return false;
    memmove(out + dir, to, (size_t)n + 1);
  }
  return false;
#else
  return true;
#endif
}

// A file the player made read-only: no write permission for anyone (which
// also holds for an administrator, who may write anywhere).
bool readOnlyFile(const char* path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || access(path, W_OK) != 0);
#endif
}

#ifndef _WIN32
// Opens `path` with `flags` without ever waiting (on a pipe) and keeps it
// only when it is a plain file; null otherwise.
static FILE* openRegular(const char* path, int flags, const char* mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}
#endif

// Creates the temporary file of a rewrite as a new file. Whatever has that
// name already (this run's own earlier copy, one left by a crashed run of the
// same process number, or a link someone made there) loses the name first:
// only the name goes, so a file that a link of it reaches keeps its contents.
// Then the name is taken anew or not at all, never written through into a
// file that another name reaches too.
static FILE* createTemporary(const char* tmp) {
#ifdef _WIN32
  DeleteFileA(tmp);
  int fd = _open(tmp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
#else
  unlink(tmp);  // a folder of that name stays, and the creation fails
  return openRegular(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "wb");
#endif
}

// Opens a file for reading when it is a plain file (a link to one counts);
// null for anything else, so that no pipe or device is ever waited on.
FILE* openPlain(const char* path) {
#ifdef _WIN32
  return fileKind(path, nullptr, nullptr) == FILE_REGULAR ? fopen(path, "rb") : nullptr;
#else
  return openRegular(path, O_RDONLY, "rb");
#endif
}

// True when the name is a symbolic link itself.
static bool isLink(const char* path) {
#ifdef _WIN32
  (void)path;
  return false;  // Windows replaces a link itself
#else
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

bool beginSafeFile(SafeFile* sf, const char* target, bool followLink) {
  sf->f = nullptr;
  char* path = sf->path;
  bool replaceLink = !followLink && isLink(target);
  if (replaceLink) {
    // The link itself is replaced by the new file; what it points to stays.
    if (!copyBounded(path, sizeof sf->path, target)) return writeRefused(WRITE_FAILED, "the file name is too long");
  } else if (!followLinks(target, path, sizeof sf->path)) {
    return writeRefused(WRITE_FAILED, "%s is a link that leads nowhere (too long or round in a circle)", target);
  }
  // Only a plain file is replaced; anything else of that name, and a file
  // the player made read-only, stays as it is.
  FileKind kind = replaceLink ? FILE_MISSING : fileKind(path, nullptr, nullptr);
  if (kind == FILE_FOLDER || kind == FILE_OTHER)
    return writeRefused(WRITE_NOT_A_FILE, "%s is %s: left alone", path, fileKindText(kind));
  if (kind == FILE_REGULAR && readOnlyFile(path))
    return writeRefused(WRITE_READ_ONLY_FILE, "%s is read-only: left alone", path);
  // Each run has a temporary file of its own for each file it rewrites, so
  // that two copies of the program in one folder never write into the same
  // one. A run's later writes of the same file reuse it: where a failed
  // replace leaves it behind (Windows, below), it then holds the newest
  // contents, and there is never more than one.
  if (snprintf(sf->tmp, sizeof sf->tmp, "%s.%lu.tmp", path, processId()) >= (int)sizeof sf->tmp)
    return writeRefused(WRITE_FAILED, "the file name is too long");
  sf->f = createTemporary(sf->tmp);
  if (!sf->f && errno == EEXIST) {
    // What kept its name (a folder) is not ours to remove.
    return writeRefused(WRITE_NOT_A_FILE,
                        "cannot create %s: something else has that name (a folder, say); move it away", sf->tmp);
  }
  if (!sf->f) return writeFailed("cannot create", sf->tmp);
  return true;
}

// What was written to `f` is on the disk (every write worked, flushed and
// synced).
static bool putOnDisk(FILE* f) {
  if (ferror(f) || fflush(f) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return fsync(fileno(f)) == 0;
#endif
}

// True when a rename cannot replace what has the name: a folder (on Linux a
// link to one can be replaced, on Windows not).
static bool folderItself(const char* path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

bool readySafeFile(SafeFile* sf) {
  if (!sf->f) return false;
  if (!putOnDisk(sf->f)) return writeFailed("cannot write", sf->tmp);
  // Only a folder keeps its name from the new file (anything else of that
  // name loses it).
  if (folderItself(sf->path))
    return writeRefused(WRITE_NOT_A_FILE, "%s is %s: left alone", sf->path, fileKindText(FILE_FOLDER));
  return true;
}

#ifdef _WIN32
// Notes why MoveFileEx refused to replace `path` with `tmp` (the system's
// error `e`), and removes `tmp` unless the caller keeps it.
static void replaceRefused(DWORD e, const char* path, const char* tmp, bool keepUnreplaced) {
  // The system's own words, for example that another program uses the file.
  char why[240] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, why, sizeof why, nullptr);
  size_t n = strlen(why);
  while (n > 0 && (why[n - 1] == '\r' || why[n - 1] == '\n' || why[n - 1] == ' ' || why[n - 1] == '.')) why[--n] = 0;
  int len = snprintf(writeError, sizeof writeError, "cannot replace %s (Windows error %lu%s%s)", path, (unsigned long)e,
                     n ? ": " : "", why);
  // The temporary file was made in the same folder: a refused replace is
  // the file's, held by another program (or kept by its permissions).
  writeCause = causeOfWindowsError(e, e == ERROR_ACCESS_DENIED ? WRITE_HELD : WRITE_FAILED);
  if (!keepUnreplaced) remove(tmp);
  else if (len >= 0 && (size_t)len < sizeof writeError)
    snprintf(writeError + len, sizeof writeError - (size_t)len, "; the new contents are in %s", tmp);
}
#endif

bool endSafeFile(SafeFile* sf, bool ok, bool keepUnreplaced) {
  FILE* f = sf->f;
  const char* path = sf->path;
  const char* tmp = sf->tmp;
  sf->f = nullptr;
  if (!f) return false;
  // On the disk before it replaces the old file: a crash or a power cut
  // leaves the old file or the new one, never a part of the new one.
  ok = ok && putOnDisk(f);
  if (!ok) writeFailed("cannot write", tmp);
  if (fclose(f) != 0 && ok) ok = writeFailed("cannot write", tmp);
  if (!ok) {
    remove(tmp);
    return false;
  }
#ifdef _WIN32
  // Windows' rename refuses an existing target; MoveFileEx swaps the new
  // contents in one step. If it fails, the original is still there and the
  // new copy stays in the temporary file unless the caller has no use for it.
  if (MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    replaceRefused(GetLastError(), path, tmp, keepUnreplaced);
    return false;
  }
  return true;
#else
  (void)keepUnreplaced;  // a failed rename leaves nothing to keep
  if (rename(tmp, path) != 0) {
    writeFailed("cannot replace", path);
    remove(tmp);  // the original is untouched
    return false;
  }
  return true;
#endif
}

bool writeFileSafely(const char* target, const void* data, size_t n, bool keepUnreplaced, bool followLink) {
  SafeFile sf;
  if (!beginSafeFile(&sf, target, followLink)) return false;
  return endSafeFile(&sf, fwrite(data, 1, n, sf.f) == n, keepUnreplaced);
}

void setWriteError(const char* text) { writeRefused(WRITE_FAILED, "%s", text); }

// ---------------------------------------------------------------------------
// What a name stands for, and folders
// ---------------------------------------------------------------------------

FileKind fileKind(const char* path, long long* size, int* err) {
  struct stat st;
  if (size) *size = 0;
  if (err) *err = 0;
  if (stat(path, &st) != 0) {
    if (err) *err = errno;
    return errno == ENOENT || errno == ENOTDIR ? FILE_MISSING : FILE_UNREADABLE;
  }
  if (S_ISDIR(st.st_mode)) return FILE_FOLDER;
  if (!S_ISREG(st.st_mode)) return FILE_OTHER;
  if (size) *size = (long long)st.st_size;
  return FILE_REGULAR;
}

const char* fileKindText(FileKind k) {
  switch (k) {
    case FILE_MISSING: return "not there";
    case FILE_FOLDER: return "a folder, not a file";
    case FILE_OTHER: return "not a plain file";
    case FILE_UNREADABLE: return "not readable";
    default: return "a file";
  }
}

// True when both names are the same existing file.
bool sameFile(const char* a, const char* b) {
#ifndef _WIN32
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#else
  return strcmp(a, b) == 0;
#endif
}

// True when the name is a plain file itself (not a link to one) or free.
bool plainOrMissing(const char* path) {
#ifdef _WIN32
  DWORD a = GetFileAttributesA(path);
  return a == INVALID_FILE_ATTRIBUTES ||
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
#else
  struct stat st;
  return lstat(path, &st) != 0 || S_ISREG(st.st_mode);
#endif
}

// Makes the folder `rel` (and the folders above it) inside the base folder;
// true when it is there afterwards.
bool makeFolders(const char* rel) {
  char path[host_pathSize];
  basePath(path, rel);
  size_t skip = strlen(g_base);
  for (size_t i = skip;; i++) {
    char c = path[i];
    if (c != '/' && c != '\\' && c != 0) continue;
    if (i > skip) {
      path[i] = 0;
#ifdef _WIN32
      int r = _mkdir(path);
#else
      int r = mkdir(path, 0777);
#endif
      int e = errno;
      if (r != 0 && fileKind(path, nullptr, nullptr) != FILE_FOLDER) {
        errno = e;
        return false;
      }
      path[i] = c;
    }
    if (c == 0) return true;
  }
}

// ---------------------------------------------------------------------------
// Signals that end the play loop and the tool modes
// ---------------------------------------------------------------------------

// Ctrl+C (SIGINT), the termination signal (SIGTERM), a terminal that closes
// (SIGHUP) and a quit key (SIGQUIT) end the play loop the way closing the
// window does, so the battery save is written, and stop a tool mode at its
// next frame, which removes its temporary files and keeps what is complete.
// They are caught here, not by SDL, so that a message box that holds the
// program can see them too and close.
static volatile sig_atomic_t quitSignalSeen = 0;
#ifndef _WIN32
static void onQuitSignal(int sig) { quitSignalSeen = sig; }
void watchQuitSignals() {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onQuitSignal;
  // A write the signal comes in (output to a full pipe) goes on: the line
  // is not lost. Waits for sockets and time (poll, sleeps) still end at it.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // A signal the program was started to ignore (nohup, a background job)
  // stays ignored.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  // A write to what went away (the X display's connection, an output pipe
  // nobody reads) fails there, and the program ends as it does on close,
  // with its battery save: by default the signal would end it at once.
  signal(SIGPIPE, SIG_IGN);
}
#else
void watchQuitSignals() {}
#endif

int quitSignal() { return (int)quitSignalSeen; }

const char* quitSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT (Ctrl+C)";
    case SIGTERM: return "SIGTERM (the termination signal)";
#ifndef _WIN32
    case SIGHUP: return "SIGHUP (the terminal closed)";
    case SIGQUIT: return "SIGQUIT (the quit key)";
#endif
    default: return "a quit signal";
  }
}
