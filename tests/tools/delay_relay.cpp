// A TCP relay for the tests of shaped links (tests/host/shaped_link.sh):
// every connection to LISTEN is joined to a connection of its own to
// TARGET, and every byte read on one side is written to the other DELAY ms
// later, in order.
//
//   tbq_delay_relay LISTEN_IP:PORT TARGET_IP:PORT DELAY_MS [QUEUE_BYTES] [SECONDS] [FROM_IP]
//
// QUEUE_BYTES (default 65536) is the most each way holds that is not yet
// written on: beyond it the relay reads no more, so the side that sends sees
// in what is acknowledged the pace at which the other side takes it. 0 lifts
// the bound, and the relay takes all it is sent at once, as a proxy or a
// link's accelerator does (its sockets keep the system's default buffers).
// It ends by itself after SECONDS (default 3600), or at SIGTERM. FROM_IP,
// an address of this namespace, is where its connections to TARGET come
// from (a second caller from another address); the system's choice when
// it is not given.
//
//   tbq_delay_relay --bridge IF_A IF_B DELAY_MS [SECONDS]
//
// joins two network interfaces of its namespace instead, as a link does:
// every frame that comes in on one goes out on the other DELAY ms later, so
// that the connections across keep their own ends (each side's system
// acknowledges what it took) and see the link's delay in their round trips.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tcp_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;

int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool parseAddr(const char* text, sockaddr_in* out) {
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)atoi(s.c_str() + colon + 1));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1 && out->sin_port != 0;
}

using Way = tcprelay::Way;
using Pair = tcprelay::Pair<Way>;

struct Relay {
  int listenFd = -1, delayMs = 0;
  size_t queueMax = 65536;  // 0: no bound
  sockaddr_in target{}, from{};
  std::vector<Pair> pairs;

  // What a way may read now: what its queue has room for.
  size_t room(const Way& w) const {
    if (!queueMax) return SIZE_MAX;
    return w.queued < queueMax ? queueMax - w.queued : 0;
  }

  void accept1() {
    int a = accept(listenFd, nullptr, nullptr);
    if (a < 0) return;
    int b = socket(AF_INET, SOCK_STREAM, 0);
    bool bound = b >= 0 && (!from.sin_addr.s_addr || bind(b, (sockaddr*)&from, sizeof from) == 0);
    if (!bound || connect(b, (sockaddr*)&target, sizeof target) != 0) {
      close(a);
      if (b >= 0) close(b);
      return;
    }
    int one = 1;
    for (int fd : {a, b}) {
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    Pair p;
    p.ab.from = p.ba.to = a;
    p.ab.to = p.ba.from = b;
    pairs.push_back(p);
  }

  void pollOnce() {
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    int64_t now = nowMs(), next = now + 100;
    for (Pair& p : pairs)
      for (Way* w : {&p.ab, &p.ba}) {
        short ev = (short)((w->ended || !room(*w) ? 0 : POLLIN) | (w->queue.empty() ? 0 : POLLOUT));
        fds.push_back({w->from, (short)(ev & POLLIN), 0});
        fds.push_back({w->to, (short)(ev & POLLOUT), 0});
        if (!w->queue.empty()) next = std::min(next, w->queue.front().due);
      }
    poll(fds.data(), fds.size(), (int)std::max<int64_t>(1, next - now));
    now = nowMs();
    if (fds[0].revents & POLLIN) accept1();
    auto roomOf = [this](const Way& w) { return room(w); };
    auto due = [&](const Way&, size_t) { return now + delayMs; };
    auto handed = [](const Way&, const tcprelay::Piece&) {};
    tcprelay::servePairs(pairs, [&](Pair& p) {
      return tcprelay::take(p.ab, roomOf, due) && tcprelay::take(p.ba, roomOf, due) &&
             tcprelay::give(p.ab, now, handed) && tcprelay::give(p.ba, now, handed);
    });
  }
};

// A raw socket on interface `name` that takes every frame it carries, or -1.
// Each frame comes with the header that says what its sender left for the
// interface to do (a checksum to fill in, segments to cut), and goes out
// with it unchanged, so the side that takes it does that.
int frameSocket(const char* name) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  int one = 1;
  if (fd >= 0 && setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = (int)if_nametoindex(name);
  if (fd < 0 || at.sll_ifindex == 0 || bind(fd, (sockaddr*)&at, sizeof at) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Frames from `from`, due on `to` DELAY ms after they came.
struct FrameWay {
  int from = -1, to = -1;
  std::deque<tcprelay::Piece> queue;
};

// Takes the frames that came in on w.from (not those sent there) and sends
// those due on w.to; a frame the other side has no room for is dropped, as
// on a wire.
void bridgeOnce(FrameWay& w, int delayMs, int64_t now) {
  char buf[65536];
  for (;;) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t r = recvfrom(w.from, buf, sizeof buf, 0, (sockaddr*)&from, &len);
    if (r <= 0) break;
    if (from.sll_pkttype != PACKET_OUTGOING) w.queue.push_back({now + delayMs, std::string(buf, (size_t)r)});
  }
  while (!w.queue.empty() && w.queue.front().due <= now) {
    send(w.to, w.queue.front().bytes.data(), w.queue.front().bytes.size(), 0);
    w.queue.pop_front();
  }
}

int runBridge(const char* a, const char* b, int delayMs, int64_t end) {
  FrameWay ab, ba;
  ab.from = ba.to = frameSocket(a);
  ab.to = ba.from = frameSocket(b);
  if (ab.from < 0 || ab.to < 0) {
    fprintf(stderr, "tbq_delay_relay: cannot take the frames of %s and %s: %s\n", a, b, strerror(errno));
    return 1;
  }
  printf("relay: bridging %s and %s\n", a, b);
  fflush(stdout);
  while (!g_stop && nowMs() < end) {
    int64_t now = nowMs(), next = now + 100;
    for (FrameWay* w : {&ab, &ba})
      if (!w->queue.empty()) next = std::min(next, w->queue.front().due);
    pollfd fds[2] = {{ab.from, POLLIN, 0}, {ba.from, POLLIN, 0}};
    poll(fds, 2, (int)std::max<int64_t>(0, next - now));
    now = nowMs();
    bridgeOnce(ab, delayMs, now);
    bridgeOnce(ba, delayMs, now);
  }
  return 0;
}

void onTerm(int) { g_stop = 1; }

}  // namespace

// The relay's arguments (see the head) read into `relay` and `at`, the
// address it listens on; false after saying what is wrong.
bool readRelayArgs(int argc, char** argv, Relay* relay, sockaddr_in* at) {
  if (argc < 4 || !parseAddr(argv[1], at) || !parseAddr(argv[2], &relay->target)) {
    fprintf(stderr,
            "usage: tbq_delay_relay LISTEN_IP:PORT TARGET_IP:PORT DELAY_MS [QUEUE_BYTES] [SECONDS] [FROM_IP]\n"
            "       tbq_delay_relay --bridge IF_A IF_B DELAY_MS [SECONDS]\n");
    return false;
  }
  relay->delayMs = atoi(argv[3]);
  if (argc > 4) relay->queueMax = (size_t)atol(argv[4]);
  relay->from.sin_family = AF_INET;
  if (argc > 6 && inet_pton(AF_INET, argv[6], &relay->from.sin_addr) != 1) {
    fprintf(stderr, "tbq_delay_relay: %s is no IPv4 address\n", argv[6]);
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  signal(SIGTERM, onTerm);
  signal(SIGINT, onTerm);
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && strcmp(argv[1], "--bridge") == 0)
    return runBridge(argv[2], argv[3], atoi(argv[4]), nowMs() + 1000LL * (argc > 5 ? atoi(argv[5]) : 3600));
  Relay relay;
  sockaddr_in at{};
  if (!readRelayArgs(argc, argv, &relay, &at)) return 2;
  const int64_t end = nowMs() + 1000LL * (argc > 5 ? atoi(argv[5]) : 3600);
  relay.listenFd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(relay.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(relay.listenFd, (sockaddr*)&at, sizeof at) != 0 || listen(relay.listenFd, 8) != 0) {
    fprintf(stderr, "tbq_delay_relay: cannot listen on %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  fcntl(relay.listenFd, F_SETFL, O_NONBLOCK);
  printf("relay: listening on %s\n", argv[1]);
  fflush(stdout);
  while (!g_stop && nowMs() < end) relay.pollOnce();
  for (Pair& p : relay.pairs) tcprelay::closePair(p);
  close(relay.listenFd);
  return 0;
}
