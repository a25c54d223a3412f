// Services of the system the program stands on: the program's folder and the
// clock, files read without waiting and replaced in one step, folders, and
// the signals that end the play loop and the tool modes.
#pragma once

#include <cstddef>
#include <cstdio>

// Room for the path of a file: the longest path the system opens (4096
// bytes on Linux) and a file name more.
constexpr int host_pathSize = 4096 + 256;
// The longest file name basePath puts after the folder.
constexpr int host_nameMax = 170;

// The folder the program's files are in, with a trailing separator (empty:
// the working folder). setBase is its one owner; it is never cut short.
extern const char* g_base;
// False (and g_base unchanged) when the names of the files in it would not
// fit in host_pathSize, or there is no memory for it.
bool setBase(const char* base);
// `out` (host_pathSize bytes) = the folder and `name` (at most host_nameMax).
void basePath(char* out, const char* name);

// Copies `src` into a buffer of `size` bytes; false (and `dst` untouched)
// when it does not fit.
bool copyBounded(char* dst, size_t size, const char* src);

// The monotonic clock, in seconds.
double nowSeconds();

// Writes the bytes to a temporary file beside `path` (a name of this run's
// own), puts them on the disk and renames the file over `path`; false (and
// `path` untouched) when any step fails, with the reason in lastWriteError().
// A link is followed: the file it points to is replaced, beside which the
// temporary file is made. Only a plain file is replaced, and never one that
// is read-only. The temporary file is always a new file: whatever had its
// name (a link to another file, say) loses the name, and is never written.
// Where the old file cannot be replaced (Windows: another program holds it),
// the new contents stay in the temporary file when `keepUnreplaced`, else it
// is removed.
// Without `followLink`, a link of that name is not followed: the new file
// takes the link's place, and the file it pointed to stays as it is.
bool writeFileSafely(const char* path, const void* data, size_t n, bool keepUnreplaced = true, bool followLink = true);
// The same in two steps, for a file written piece by piece: beginSafeFile
// checks the name and creates the temporary file (`f`), endSafeFile puts
// what was written on the disk and renames it over the target when `ok`
// and every write worked; otherwise, and on any failure, the temporary file
// goes and the target stays as it was. Both false with the reason in
// lastWriteError().
struct SafeFile {
  FILE* f = nullptr;
  char path[host_pathSize];
  char tmp[host_pathSize + 40];
};
bool beginSafeFile(SafeFile* sf, const char* path, bool followLink);
// For files that are put in place together: puts what was written on the
// disk and checks that the target can still take the file (no folder has
// its name now), the file staying open for endSafeFile; false with the
// reason in lastWriteError(). When each one of a set is ready, the
// renames that follow fail only where something changes the folder
// meanwhile.
bool readySafeFile(SafeFile* sf);
bool endSafeFile(SafeFile* sf, bool ok, bool keepUnreplaced);
const char* lastWriteError();
void setWriteError(const char* text);  // the reason of a failed write that is not the file's
// What kept the last write from being made, as far as the system tells.
enum WriteCause {
  WRITE_FAILED,  // anything else: the reason says what
  WRITE_DISK_FULL,  // no room left on the disk (or over the quota)
  WRITE_READ_ONLY_DISK,  // a disk that takes no writes (mounted read-only, write-protected)
  WRITE_NOT_PERMITTED,  // no permission to write in the folder
  WRITE_HELD,  // another program holds the file (Windows)
  WRITE_NO_FOLDER,  // the folder the file goes in is not there
  WRITE_READ_ONLY_FILE,  // a file the player made read-only, left alone
  WRITE_NOT_A_FILE,  // something that is no plain file has the name (a folder, say)
};
WriteCause lastWriteCause();
// What the player can do about the last failed write, in words that fit its
// cause ("Free some space on that disk"): a sentence without its full stop.
const char* lastWriteAdvice();

// Opens a file for reading when it is a plain file (a link to one counts);
// null for anything else, so that no pipe or device is ever waited on.
FILE* openPlain(const char* path);
// A file the player made read-only.
bool readOnlyFile(const char* path);

// What a name in the file system stands for.
enum FileKind { FILE_MISSING, FILE_REGULAR, FILE_FOLDER, FILE_OTHER, FILE_UNREADABLE };
FileKind fileKind(const char* path, long long* size, int* err);
const char* fileKindText(FileKind k);
// True when both names are the same existing file.
bool sameFile(const char* a, const char* b);
// True when the name is a plain file itself (not a link to one) or free.
bool plainOrMissing(const char* path);

// Makes the folder `rel` (and the folders above it) inside the base folder;
// true when it is there afterwards.
bool makeFolders(const char* rel);

// Ctrl+C, the termination signal, a terminal that closes (SIGHUP) or a quit
// key (SIGQUIT) ends the play loop the way closing the window does, and
// closes a message box that is open; a tool mode stops at its next frame
// (or step) and says what it kept. watchQuitSignals catches them (where
// the program was not started to ignore them; before SDL starts, so that SDL
// leaves them alone) and quitSignal says which came (0: none).
void watchQuitSignals();
int quitSignal();
// The signal's name with what sends it, for the line that says what it
// stopped ("SIGINT (Ctrl+C)").
const char* quitSignalName(int sig);
