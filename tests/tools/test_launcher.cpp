// Runs one test and holds it to ending everything it started:
//
//   tbq_test_launcher PROGRAM [ARGUMENTS...]
//
// The launcher makes itself a child subreaper, so every process the test
// starts stays below it, also one whose parent ends first (a background job
// of a script, a process under `timeout`). Once the test's own process has
// ended, a process of the test still alive after a short grace is named on
// standard output and killed, and the launcher exits 1 (the test fails);
// otherwise it exits as the test did (128 + the signal's number for a test
// killed by a signal). Ended itself (CTest's time limit, Ctrl+C), it ends
// the test's processes first. Linux only: it reads /proc.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Proc {
  pid_t parent;
  char state;
};

// Every process of the system with its parent and state, from /proc.
std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> all;
  DIR* d = opendir("/proc");
  if (!d) return all;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses.
    const char* close = strrchr(buf, ')');
    char state = 0;
    long parent = 0;
    if (close && sscanf(close + 1, " %c %ld", &state, &parent) == 2) all[(pid_t)pid] = {(pid_t)parent, state};
  }
  closedir(d);
  return all;
}

// The launcher's living descendants (zombies are dead and only wait to be
// reaped).
std::vector<pid_t> livingDescendants() {
  std::map<pid_t, Proc> all = processes();
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (const auto& [pid, p] : all) {
    if (p.state == 'Z' || p.state == 'X') continue;
    pid_t up = p.parent;
    for (int hops = 0; up > 1 && up != self && hops < 4096; hops++) {
      auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.parent;
    }
    if (up == self) found.push_back(pid);
  }
  return found;
}

std::string commandLine(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return "?";
  char buf[400];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  for (size_t i = 0; i + 1 < n; i++)
    if (buf[i] == 0) buf[i] = ' ';
  buf[n] = 0;
  return n ? buf : "?";
}

void reapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Kills the test's processes until none is left (bounded), and reaps them:
// once this returns, a killed process is gone, not a zombie that ended after
// the last reaping and waits for the launcher's own parent. False when some
// could not be ended.
bool killAll() {
  for (int round = 0; round < 200; round++) {
    std::vector<pid_t> left = livingDescendants();
    if (left.empty()) {
      reapAll();
      return true;
    }
    for (pid_t p : left) kill(p, SIGKILL);
    usleep(10000);
    reapAll();
  }
  return livingDescendants().empty();
}

// Waits for the test's process; orphans that end on the way are reaped.
// `signals` (blocked) are SIGCHLD and the signals that stop the launcher:
// a stop signal is taken as it comes, also one that came before the wait,
// and gives -1 with its number in `stop`.
int waitForTest(pid_t test, const sigset_t* signals, int* stop) {
  for (;;) {
    int st = 0;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0)
      if (p == test) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    if (p < 0 && errno == ECHILD) return 1;
    int sig = sigwaitinfo(signals, nullptr);
    if (sig > 0 && sig != SIGCHLD) {
      *stop = sig;
      return -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: tbq_test_launcher PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    printf("test launcher: cannot keep the test's processes below it (%s)\n", strerror(errno));
    return 1;
  }
  // Taken with sigwaitinfo while the test runs; the test starts with the
  // launcher's own signal mask.
  sigset_t signals, before;
  sigemptyset(&signals);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  sigprocmask(SIG_BLOCK, &signals, &before);
  fflush(stdout);
  pid_t test = fork();
  if (test < 0) {
    printf("test launcher: cannot start %s (%s)\n", argv[1], strerror(errno));
    return 1;
  }
  if (test == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    setenv("TBQ_TEST_LAUNCHER", "1", 1);
    execvp(argv[1], argv + 1);
    printf("test launcher: cannot start %s (%s)\n", argv[1], strerror(errno));
    fflush(stdout);
    _exit(127);
  }
  int stop = 0;
  int code = waitForTest(test, &signals, &stop);
  if (code < 0) {
    killAll();
    return 128 + stop;
  }
  // A process the test has just ended may take a moment to go.
  std::vector<pid_t> left;
  for (int i = 0; i < 200; i++) {
    reapAll();
    left = livingDescendants();
    if (left.empty()) return code;
    usleep(10000);
  }
  printf(
      "test launcher: the test left %zu process%s running at its end (each test must end every process it "
      "starts); ended now:\n",
      left.size(), left.size() == 1 ? "" : "es");
  for (pid_t p : left) printf("  process %d: %s\n", (int)p, commandLine(p).c_str());
  if (!killAll()) printf("test launcher: some of them could not be ended\n");
  return code ? code : 1;
}
