// Temporary folders and whole-file reads and writes for the host tests, on
// Linux and on Windows; on Linux also a tiny disk of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const char kSep = '\\';
inline unsigned long thisProcess() { return (unsigned long)GetCurrentProcessId(); }
#else
const char kSep = '/';
inline unsigned long thisProcess() { return (unsigned long)getpid(); }
#endif

// A fresh folder in the system's temporary folder, removed with everything
// in it at the end; its path ends in the separator.
struct TempDir {
  std::string path;
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    static unsigned serial = 0;
    for (;;) {
      std::string name = "tbq_host_" + std::to_string(thisProcess()) + "_" + std::to_string(++serial);
      std::filesystem::path p = base / name;
      if (std::filesystem::create_directory(p, ec)) {
        path = p.string();
        break;
      }
      if (ec || serial > 100000) {
        fprintf(stderr, "cannot make a temporary folder in %s\n", base.string().c_str());
        abort();
      }
    }
    if (path.back() != kSep) path += kSep;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& n) const { return path + n; }
};

inline void writeBytes(const std::string& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write((const char*)d.data(), (std::streamsize)d.size());
}

inline std::vector<uint8_t> readBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

#ifndef _WIN32
// Runs a shell command; its output (standard output and whatever the command
// sends there) and its wait status.
inline std::string commandOutput(const std::string& cmd, int* status) {
  std::string out;
  *status = -1;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}
#endif

inline void writeTextFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

inline bool makeDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::create_directory(p, ec);
}

inline void removeAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// The names in a folder (without "." and "..").
inline std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// The names of the temporary files of safe rewrites ("*.tmp") in `dir`.
inline std::vector<std::string> tmpFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : folderNames(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) names.push_back(n);
  return names;
}

// What tells one file from another: the same name rewritten through a new
// file gets a new identity. Empty when the file is not there.
inline std::string fileIdentity(const std::string& p) {
#ifdef _WIN32
  HANDLE h = CreateFileA(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return "";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
#else
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return "";
  return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
#endif
}

#ifdef _WIN32
// A file held open by "another program" that shares it with nobody: no one
// else can open, replace or delete it until it is let go. With `readers`,
// it is held the way a backup tool reads it: others may read it too, but no
// one can replace or delete it.
struct LockedFile {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit LockedFile(const std::string& p, bool readers = false) {
    h = CreateFileA(p.c_str(), readers ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, readers ? FILE_SHARE_READ : 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~LockedFile() { release(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  bool held() const { return h != INVALID_HANDLE_VALUE; }
  void release() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};
#endif

#ifndef _WIN32
// Runs `body` in a child process in which the folder `dir` is a fresh tmpfs
// of `kib` KiB (a private user and mount namespace; nothing outside sees it),
// so that writes there run out of space. Returns what body returns (empty:
// passed, else what went wrong), or "skip: ..." when no such namespace can be
// made on this machine.
inline std::string onTinyDisk(const std::string& dir, int kib, const std::function<std::string()>& body) {
  int fd[2];
  if (pipe(fd) != 0) return "pipe failed";
  fflush(stdout);
  uid_t uid = getuid();
  gid_t gid = getgid();
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fd[0]);
    auto say = [&](const std::string& m) {
      if (write(fd[1], m.data(), m.size()) < 0) {
      }
      _exit(0);
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("skip: no private user and mount namespace here");
    auto put = [](const char* file, const std::string& text) {
      FILE* f = fopen(file, "w");
      if (!f) return false;
      bool ok = fputs(text.c_str(), f) >= 0;
      return fclose(f) == 0 && ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      say("skip: cannot map this user into a namespace");
    std::string opts = "size=" + std::to_string(kib) + "k";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      say("skip: cannot mount a tmpfs in a private namespace");
    say(body());
  }
  close(fd[1]);
  std::string out;
  char buf[512];
  ssize_t r;
  while ((r = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
  close(fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return "the child process died";
  return out;
}

// Fills the file system of `dir` until nothing more fits.
inline void fillDisk(const std::string& dir) {
  FILE* f = fopen((dir + "filler").c_str(), "wb");
  if (!f) return;
  static char block[4096];
  while (fwrite(block, 1, sizeof block, f) == sizeof block) {
  }
  fclose(f);
  // The last few bytes of a page.
  f = fopen((dir + "filler2").c_str(), "wb");
  if (f) {
    while (fputc(0, f) != EOF && fflush(f) == 0) {
    }
    fclose(f);
  }
}
#endif

}  // namespace
