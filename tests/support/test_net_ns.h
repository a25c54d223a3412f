// The private network namespace of the online tests and the network benchmark.
//
// A program that opens sockets re-runs itself in a private user and network
// namespace (`unshare -rn`), brings its loopback interface up there and checks
// that nothing but that loopback exists before it touches a socket. This
// header needs nothing but the system, so the benchmark can use it too.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// True when every interface is the loopback one and it is up.
inline bool netnsOnlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true, sawLo = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_LOOPBACK)) ok = false;
    if ((a->ifa_flags & IFF_LOOPBACK) && (a->ifa_flags & IFF_UP)) sawLo = true;
  }
  freeifaddrs(list);
  return ok && sawLo;
}

inline void netnsLoopbackUp() {
  if (system("ip link set lo up >/dev/null 2>&1") == 0) return;
  // No `ip` tool: set the flag directly.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq r;
  memset(&r, 0, sizeof r);
  snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
    r.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &r);
  }
  close(fd);
}

// Outside the namespace (TBQ_NETNS unset): re-runs this program under
// `unshare -rn` with the same arguments and does not return when that works.
// Returns false when no namespace can be made.
inline bool netnsReexec(int argc, char** argv) {
  if (system("unshare -rn true >/dev/null 2>&1") != 0) return false;
  setenv("TBQ_NETNS", "1", 1);
  static char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<char*> args;
  args.push_back((char*)"unshare");
  args.push_back((char*)"-rn");
  args.push_back(n > 0 ? self : argv[0]);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  return false;
}

// Inside the namespace: the loopback is brought up; true when it is the only
// interface there.
inline bool netnsReady() {
  const char* env = getenv("TBQ_NETNS");
  if (!env || strcmp(env, "1") != 0) return false;
  netnsLoopbackUp();
  return netnsOnlyLoopback();
}

// Inside the namespace: moves the calling thread (and what it starts later)
// into a new network namespace of its own with only its loopback up, so
// that no port, connection the system still holds, or address that an
// earlier test left is there. True when that worked.
inline bool netnsFresh() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  netnsLoopbackUp();
  return netnsOnlyLoopback();
}

// The start of a test program whose cases open sockets: outside the
// namespace it re-runs itself in one (not to list its cases: that opens
// none), as netnsReexec. True inside a namespace that is ready
// (netnsReady); false where none can be made, and the cases skip.
inline bool netnsTestStart(int argc, char** argv) {
  const char* env = getenv("TBQ_NETNS");
  bool listing = false;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!env && !listing) netnsReexec(argc, argv);
  return env && strcmp(env, "1") == 0 && netnsReady();
}
