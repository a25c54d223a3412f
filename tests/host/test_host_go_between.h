// Stand-ins on the network for the online tests of the real programs: a
// listening socket, and a go-between that sends a guest away after the game
// came, as a host does. For tests that run in a private network namespace.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "netplay.h"

namespace {

// A socket listening on 127.0.0.1:`port`, or -1.
[[maybe_unused]] int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 4) == 0) return fd;
  close(fd);
  return -1;
}

// A go-between on 127.0.0.1:`port`: its first connection goes to a host
// at 7846, passes the game and its receipt to the guest and the guest's
// hello and receipt back, and then (`how`, SEND_AWAY) tells the guest, in
// the host's place, to wait `waitS` seconds for room (BYE_HELD; with 0, it
// sends it away without a wait) and closes both ends; or it passes a game
// that does not load (BAD_DELAY: an input delay out of range; BAD_HEADER:
// the state's first byte changed) and closes, or closes both ends halfway
// through the game (CUT). Later connections go whole to the host at 7845
// (which never saw the first).
enum Passing { SEND_AWAY, BAD_DELAY, BAD_HEADER, CUT };
struct LateRefusal {
  int listenFd = -1, waitS = 3;
  Passing how = SEND_AWAY;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread th;
  bool start(int port) {
    listenFd = listenOn(port);
    if (listenFd < 0) return false;
    th = std::thread([this] { run(); });
    return true;
  }
  ~LateRefusal() {
    stop = true;
    if (th.joinable()) th.join();
    if (listenFd >= 0) close(listenFd);
  }
  static int toHost(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons((uint16_t)port);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&t, sizeof t) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // Where the host's bytes end for the go-between, `state` the length of
  // the game's message: behind the game and its receipt, or halfway (CUT).
  size_t hostEnd(uint32_t state) const {
    return NET_HEADER + (how == CUT ? state / 2 : state + NET_HEADER + NET_RECEIPT_LEN);
  }
  // Changes the host's bytes `b` (`r` of them, from `at` on) as `how` asks:
  // the game's message holds the input delay and then the state.
  void alter(uint8_t* b, ssize_t r, size_t at) const {
    size_t spot = how == BAD_DELAY ? NET_HEADER : NET_HEADER + 1;
    if ((how == BAD_DELAY || how == BAD_HEADER) && spot >= at && spot < at + (size_t)r) b[spot - at] ^= 0xFF;
  }
  // What a pass moved: the bytes from each end, the host's first bytes (the
  // game's header) and where its bytes end for the go-between (0: not known
  // yet).
  struct Moved {
    size_t fromGuest = 0, fromHost = 0, hostWants = 0;
    std::vector<uint8_t> head;
  };
  // The guest's bytes of the handshake: its hello and receipt.
  static constexpr size_t guestWants = NET_HEADER + NET_HELLO_LEN + NET_HEADER + NET_RECEIPT_LEN;
  // How many bytes end `k` (0 the guest, 1 the host) may pass now.
  static size_t room(const Moved& m, int k, bool cut) {
    if (cut && k == 0) return guestWants - m.fromGuest;
    if (cut && k == 1 && m.hostWants) return std::min<size_t>(65536, m.hostWants - m.fromHost);
    return 65536;
  }
  // Passes what end `k` has to the other; false once an end is closed.
  bool step(int guest, int host, int k, bool cut, Moved& m) const {
    uint8_t b[65536];
    size_t n = std::min<size_t>(sizeof b, room(m, k, cut));
    if (n == 0) return true;
    ssize_t r = recv(k == 0 ? guest : host, b, n, 0);
    if (r <= 0) return false;
    if (k == 1) {
      for (ssize_t i = 0; m.head.size() < NET_HEADER && i < r; i++) m.head.push_back(b[i]);
      if (!m.hostWants && m.head.size() == NET_HEADER) m.hostWants = hostEnd(rd32le(m.head.data() + 1));
      if (cut) alter(b, r, m.fromHost);
    }
    if (send(k == 0 ? host : guest, b, (size_t)r, MSG_NOSIGNAL) != r) return false;
    (k == 0 ? m.fromGuest : m.fromHost) += (size_t)r;
    return true;
  }
  // Passes bytes both ways; with `cut`, only the handshake's bytes (the
  // guest's hello and receipt, the host's game and receipt, as `how` has
  // them), then returns.
  void pass(int guest, int host, bool cut) const {
    Moved m;
    for (int idle = 0; idle < 30000;) {
      pollfd p[2] = {{guest, POLLIN, 0}, {host, POLLIN, 0}};
      if (poll(p, 2, 1) <= 0) {
        idle++;
        continue;
      }
      for (int k = 0; k < 2; k++)
        if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) && !step(guest, host, k, cut, m)) return;
      bool guestDone = m.fromGuest == guestWants || how == CUT;
      if (cut && guestDone && m.hostWants && m.fromHost == m.hostWants) return;
    }
  }
  static uint32_t rd32le(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }
  void run() {
    while (!stop) {
      pollfd l{listenFd, POLLIN, 0};
      if (poll(&l, 1, 20) != 1) continue;
      bool first = calls++ == 0;
      int g = accept(listenFd, nullptr, nullptr), h = g >= 0 ? toHost(first ? 7846 : 7845) : -1;
      if (g >= 0 && h >= 0) pass(g, h, first);
      if (g >= 0 && first && how == SEND_AWAY) {
        uint8_t bye[] = {MSG_BYE, (uint8_t)(waitS ? 2 : 1), 0, 0, 0, BYE_HELD, (uint8_t)waitS};
        send(g, bye, waitS ? sizeof bye : sizeof bye - 1, MSG_NOSIGNAL);
        shutdown(g, SHUT_WR);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (g >= 0) close(g);
      if (h >= 0) close(h);
    }
  }
};

}  // namespace
