// A virtual X display of the test program's own (Xvfb, on a display number
// it finds free), started at its first use and ended with the program: for
// the cases that need a display that answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The display's name (":N") once Xvfb takes connections (it writes its
// number then), or "" when it is not installed or not ready within 10 s.
inline std::string testDisplay() {
  static std::string name;
  static bool tried = false;
  if (tried) return name;
  tried = true;
  int fds[2];
  if (pipe(fds) != 0) return name;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // it ends with the test program
    dup2(fds[1], 3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Without -noreset the server resets when its last client goes, and a
    // case that connects just then finds no display.
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  char ch;
  while (pid > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  if (!number.empty()) name = ":" + number;
  else if (pid > 0) kill(pid, SIGKILL);
  return name;
}

}  // namespace
