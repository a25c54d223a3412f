// Temporary folders and whole-file reads and writes for the host tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/tbq_host_XXXXXX";
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& n) const { return path + n; }
};

void writeBytes(const std::string& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write((const char*)d.data(), (std::streamsize)d.size());
}

std::vector<uint8_t> readBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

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

// The names of the temporary files of safe rewrites ("*.tmp") in `dir`.
inline std::vector<std::string> tmpFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::string cmd = "ls -1a '" + dir + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::string n(line);
    if (!n.empty() && n.back() == '\n') n.pop_back();
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) names.push_back(n);
  }
  if (p) pclose(p);
  return names;
}

inline void writeTextFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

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

}  // namespace
