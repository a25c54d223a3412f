#include "loopback_settle.h"

#ifdef __linux__
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The system's states of a connection that has nothing of the test's on its
// way (those of <netinet/tcp.h>, which this header's record cannot share a
// file with).
constexpr int kSynSent = 2, kSynRecv = 3, kListen = 10;

// What a connection of this process tells of itself.
struct Conn {
  sockaddr_in local, remote;
  uint32_t unacked;  // segments sent and not acknowledged
  bool windows;  // it has a peer, and the system told both windows below
  uint32_t sndWnd;  // the peer's window as this end last saw it (bytes)
  uint32_t rcvWnd;  // the window this end last advertised (bytes)
};

bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The connection on `fd`, false when it is none (or a listening socket, or
// one still being made: nothing of the test's is on its way there).
bool connOf(int fd, Conn& c) {
  // The system's record of the connection may be longer than this header
  // knows: the window this end advertised follows the peer's.
  alignas(8) unsigned char raw[512];
  socklen_t len = sizeof raw;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, raw, &len) != 0 || len < sizeof(tcp_info::tcpi_state)) return false;
  tcp_info ti;
  memset(&ti, 0, sizeof ti);
  memcpy(&ti, raw, len < sizeof ti ? len : sizeof ti);
  if (ti.tcpi_state == kListen || ti.tcpi_state == kSynSent || ti.tcpi_state == kSynRecv) return false;
  socklen_t al = sizeof c.local, bl = sizeof c.remote;
  // A connection that no longer has a peer (reset, say) has no windows to
  // match either.
  bool peer = getsockname(fd, (sockaddr*)&c.local, &al) == 0 && getpeername(fd, (sockaddr*)&c.remote, &bl) == 0;
  // Bytes the system resends or probes a closed window with wait for a
  // timer of real time (the peer stopped reading): not for the loopback.
  c.unacked = ti.tcpi_retransmits || ti.tcpi_probes || ti.tcpi_backoff ? 0 : ti.tcpi_unacked;
  const size_t snd = offsetof(tcp_info, tcpi_snd_wnd), rcv = snd + sizeof(uint32_t);
  c.windows = peer && len >= rcv + sizeof(uint32_t);
  c.sndWnd = c.rcvWnd = 0;
  if (c.windows) {
    memcpy(&c.sndWnd, raw + snd, sizeof c.sndWnd);
    memcpy(&c.rcvWnd, raw + rcv, sizeof c.rcvWnd);
  }
  return true;
}

std::vector<Conn> connsOfThisProcess() {
  std::vector<Conn> conns;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return conns;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    Conn c;
    if (fd > 2 && fd != dirfd(d) && connOf(fd, c)) conns.push_back(c);
  }
  closedir(d);
  return conns;
}

}  // namespace

bool loopbackSettled() {
  std::vector<Conn> conns = connsOfThisProcess();
  for (const Conn& a : conns) {
    if (a.unacked) return false;
    for (const Conn& b : conns)
      if (a.windows && b.windows && sameAddr(a.local, b.remote) && sameAddr(a.remote, b.local) && a.sndWnd != b.rcvWnd)
        return false;
  }
  return true;
}

void untilLoopbackSettled() {
  for (int i = 0; i < 20000 && !loopbackSettled(); i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

#else

bool loopbackSettled() { return true; }
void untilLoopbackSettled() {}

#endif
