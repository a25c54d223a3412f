// Shared pieces of the online tests.
//
// Every test binary that opens sockets re-runs itself in a private user and
// network namespace (`unshare -rn`), brings its loopback interface up there
// and checks that nothing but that loopback exists before any test touches a
// socket; when that cannot be done the socket tests skip. Each test case
// runs in a network namespace of its own, under ctest (a process for each)
// as well as when the program runs whole: a port, a connection the system
// still holds or an address that one test left is never there for the next.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_settle.h"
#include "net_bye.h"
#include "netplay.h"
#include "netsys.h"
#include "rombuild.h"
#include "romrun.h"
#include "snes.h"
#include "test_net_ns.h"

inline bool g_inNetns = false;
inline std::string g_netnsWhy = "not started in a private network namespace";
inline bool g_netnsBroken = false;  // the namespace was there, one for a test could not be made

// In a test's namespace the loopback acknowledges every segment at once (its
// routes' quickack), as the system does at a connection's start: else an
// acknowledgement the system delays (40 ms of real time) decides what the
// host has seen taken at a pass of the fake clock. Without the `ip` tool
// the waits for the loopback (untilLoopbackSettled) wait for those.
inline void netnsQuickAcks() {
  for (const char* to : {"127.0.0.0/8", "127.0.0.1"}) {
    std::string cmd = std::string("ip route change local ") + to +
                      " dev lo proto kernel scope host src 127.0.0.1 table local quickack 1 >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return;
  }
}

// Gives each test a network namespace of its own before it starts.
struct FreshNetnsEachTest : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    if (g_inNetns && !netnsFresh()) {
      g_inNetns = false;
      g_netnsBroken = true;
      g_netnsWhy = "a network namespace of the test's own could not be made (unshare CLONE_NEWNET failed)";
    }
    if (g_inNetns) netnsQuickAcks();
  }
};

inline int netnsMain(int argc, char** argv) {
  const char* env = getenv("TBQ_NETNS");
  bool listing = false;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!env && !listing) {
    netnsReexec(argc, argv);
    g_netnsWhy = "unshare -rn is not available here (no user namespaces?)";
  } else if (env && strcmp(env, "1") == 0) {
    if (netnsReady()) g_inNetns = true;
    else g_netnsWhy = "the namespace has other interfaces than an active loopback";
  }
  // Tests write to pipes whose far end may go away; that must not end the run.
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshNetnsEachTest);
  return RUN_ALL_TESTS();
}

#define TBQ_NETNS_MAIN() \
  int main(int argc, char** argv) { return netnsMain(argc, argv); }

#define NEED_NETNS()                                         \
  do {                                                       \
    if (g_netnsBroken) FAIL() << g_netnsWhy;                 \
    if (!g_inNetns) {                                        \
      GTEST_SKIP() << "socket test skipped: " << g_netnsWhy; \
    }                                                        \
  } while (0)

// A tick count the test moves: each call returns the current value and then
// adds `fakeStep` to it (0: the clock stands still until the test moves it).
// The first look at it after it moved waits for the loopback to deliver
// what was sent before (untilLoopbackSettled): the fake time never runs on
// past bytes a busy machine has not carried yet.
inline std::atomic<uint32_t> fakeNow{1000};
inline std::atomic<uint32_t> fakeStep{0};
inline std::atomic<uint32_t> fakeSettledAt{0};
// The looks at the clock from threads other than the test's own (the one
// that made the clock): a thread of the test that looked again has run on.
inline std::atomic<uint32_t> fakeOtherLooks{0};
inline std::thread::id fakeOwner;
inline uint32_t fakeTicks() {
  if (std::this_thread::get_id() != fakeOwner) fakeOtherLooks++;
  uint32_t now = fakeNow.load();
  if (fakeSettledAt.exchange(now) != now) untilLoopbackSettled();
  return fakeNow.fetch_add(fakeStep.load());
}

struct FakeClock {
  explicit FakeClock(uint32_t step = 0) {
    fakeNow = 1000;
    fakeStep = step;
    fakeOwner = std::this_thread::get_id();
    ns_ticks_hook = fakeTicks;
  }
  ~FakeClock() { ns_ticks_hook = nullptr; }
  void advance(uint32_t ms) { fakeNow += ms; }
};

// Lockstep of the fake clock with another thread of the test (a join that
// runs the program's own code): `since` is fakeOtherLooks when the clock was
// last moved; waits (a bounded real time) until that thread has looked at
// the clock again or `running` went false, so that the clock never moves on
// past a thread that got no processor time. False when it did neither
// within 10 s.
inline bool untilOthersLooked(uint32_t since, const std::atomic<bool>& running) {
  for (int i = 0; i < 100000; i++) {
    if (fakeOtherLooks.load() != since || !running) return true;
    if (i >= 100) std::this_thread::sleep_for(std::chrono::microseconds(100));
    else std::this_thread::yield();
  }
  return false;
}

// The test machine: a small synthetic cartridge.
inline Snes* testMachine() {
  RomLayout romSpec;
  return rr_boot(buildRom(romSpec));
}

inline uint32_t testRamHash(const Snes* s) {
  uint32_t h = 0x811c9dc5u;
  for (size_t i = 0; i < sizeof s->ram; i++) {
    h ^= s->ram[i];
    h *= 16777619u;
  }
  return h;
}

// One frame of the "game": the pads are set, the machine runs a frame, and
// both masks are folded into work RAM so that any difference in the inputs
// two PCs apply shows in their RAM hashes.
inline void testGameFrame(Snes* s, uint16_t p1, uint16_t p2) {
  for (int b = 0; b < 12; b++) {
    snes_setButtonState(s, 1, b, (p1 >> b) & 1);
    snes_setButtonState(s, 2, b, (p2 >> b) & 1);
  }
  snes_runFrame(s);
  uint32_t x;
  memcpy(&x, s->ram + 0x1000, 4);
  x = x * 0x01000193u ^ ((uint32_t)p1 << 16 | p2);
  memcpy(s->ram + 0x1000, &x, 4);
  s->ram[0x1100 + (p1 & 0xff)]++;
  s->ram[0x1200 + (p2 & 0xff)]++;
}

// The bot of the tests: a fixed pseudo-random mask per frame and seed.
inline uint16_t testBot(uint32_t f, uint32_t seed) {
  uint32_t x = f * 2654435761u ^ seed * 40503u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return (uint16_t)(x & 0x0fff);
}

// Little-endian message building for fake peers.
inline void putMsg(std::vector<uint8_t>& out, int type, const std::vector<uint8_t>& payload, int64_t lenOverride = -1) {
  uint32_t len = lenOverride >= 0 ? (uint32_t)lenOverride : (uint32_t)payload.size();
  out.push_back((uint8_t)type);
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(len >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
}
inline std::vector<uint8_t> le32(uint32_t v) {
  return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}
inline std::vector<uint8_t> inputPayload(uint32_t f, uint16_t mask) {
  auto p = le32(f);
  p.push_back((uint8_t)mask);
  p.push_back((uint8_t)(mask >> 8));
  return p;
}
inline std::vector<uint8_t> hashPayload(uint32_t f, uint32_t h) {
  auto p = le32(f);
  auto q = le32(h);
  p.insert(p.end(), q.begin(), q.end());
  return p;
}
inline std::vector<uint8_t> helloPayload(uint32_t crc, const char* magic = "TBQ1NET1") {
  std::vector<uint8_t> p(magic, magic + 8);
  auto q = le32(crc);
  p.insert(p.end(), q.begin(), q.end());
  return p;
}

// A read of what has come on s, as an idle machine has it: when nothing is
// there, the loopback is waited for (untilLoopbackSettled) and s read again.
inline int recvSettled(NsSocket s, void* out, int len) {
  int r = ns_recv(s, out, len);
  if (r != NS_AGAIN || loopbackSettled()) return r;
  untilLoopbackSettled();
  return ns_recv(s, out, len);
}

// Blocking helpers on the non-blocking sockets of the socket layer, for fake
// peers. They give up after `ms` of real time so that a broken test ends.
inline bool sendAllRaw(NsSocket s, const std::vector<uint8_t>& d, int ms = 5000) {
  size_t at = 0;
  while (at < d.size()) {
    int r = ns_send(s, d.data() + at, (int)(d.size() - at));
    if (r > 0) {
      at += (size_t)r;
      continue;
    }
    if (r != NS_AGAIN || ms <= 0) return false;
    ns_wait(s, true, 10);
    ms -= 10;
  }
  return true;
}
inline bool recvAllRaw(NsSocket s, uint8_t* out, int len, int ms = 5000) {
  while (len > 0) {
    int r = ns_recv(s, out, len);
    if (r > 0) {
      out += r;
      len -= r;
      continue;
    }
    if (r != NS_AGAIN || ms <= 0) return false;
    ns_wait(s, false, 10);
    ms -= 10;
  }
  return true;
}
// True when the peer closed the connection (reads end of stream) within ms.
inline bool peerClosed(NsSocket s, int ms = 5000) {
  uint8_t b[256];
  while (ms > 0) {
    int r = ns_recv(s, b, sizeof b);
    if (r == 0 || r == NS_FAIL) return true;
    if (r == NS_AGAIN) {
      ns_wait(s, false, 10);
      ms -= 10;
    }
  }
  return false;
}

// A connection to 127.0.0.1:port; a receive buffer of `rcvbuf` bytes when
// given (set before connecting, so that the window stays that small).
inline NsSocket connectLoopback(int port, int rcvbuf = 0) {
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) return s;
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!ns_connect_start(s, NS_LOOPBACK, port) || ns_wait(s, true, 5000) != 1 || ns_socket_error(s) != 0) ns_close(&s);
  return s;
}

// The same from the address `from` (any 127.x.x.x is this PC's), so that a
// test can play callers from several addresses; `rcvbuf` as there.
inline NsSocket connectFrom(int port, uint32_t from, int rcvbuf = 0) {
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) return s;
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!ns_bind(s, from, 0) || !ns_connect_start(s, NS_LOOPBACK, port) || ns_wait(s, true, 5000) != 1 ||
      ns_socket_error(s) != 0)
    ns_close(&s);
  return s;
}

inline NsSocket listenLoopback(int port) {
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) return s;
  ns_set_reuse(s);
  if (!ns_bind(s, NS_LOOPBACK, port) || !ns_listen(s, 4)) ns_close(&s);
  return s;
}

inline NsSocket acceptWait(NsSocket l, int ms = 5000) {
  for (; ms > 0; ms -= 10) {
    NsSocket c = ns_accept(l);
    if (c != NS_INVALID) return c;
    ns_wait(l, false, 10);
  }
  return NS_INVALID;
}

// True when the peer has closed the connection (a look, no waiting).
inline bool closedNow(NsSocket s) {
  uint8_t b[64];
  for (;;) {
    int r = ns_recv(s, b, sizeof b);
    if (r == 0 || r == NS_FAIL) return true;
    if (r == NS_AGAIN) return false;
  }
}

inline std::vector<uint8_t> stateOf(Snes* s) {
  std::vector<uint8_t> st((size_t)snes_saveState(s, nullptr));
  snes_saveState(s, st.data());
  return st;
}

// The fixture of the tests of one end of the link: a link record, a test
// machine, the ROM identity kLinkCrc and links kept on the loopback address.
constexpr uint32_t kLinkCrc = 0x1234abcd;
struct LinkTest : testing::Test {
  Snes* snes = nullptr;
  Net* net = nullptr;
  void SetUp() override {
    net_rom_crc = kLinkCrc;
    net_loopback_only = true;
    snes = testMachine();
    ASSERT_NE(snes, nullptr);
    net = (Net*)calloc(1, sizeof(Net));
  }
  void TearDown() override {
    if (net) net_close(net);
    free(net);
    if (snes) snes_free(snes);
  }
};

// A fake host on a thread: accepts one guest on 127.0.0.1:port, reads its
// 17-byte HELLO and sends `reply`; when that ends with a RECEIPT, it reads the
// guest's receipt back (`answer`, empty when none came). The connection stays
// open (or it and the listening socket are closed when closeAfter) for the
// test to go on speaking the protocol.
struct FakeHost {
  NsSocket listen = NS_INVALID;
  NsSocket conn = NS_INVALID;
  std::vector<uint8_t> hello, answer;
  std::thread th;
  void start(int port, std::vector<uint8_t> reply, bool closeAfter = false) {
    listen = listenLoopback(port);
    th = std::thread([this, reply, closeAfter] {
      conn = acceptWait(listen);
      if (conn == NS_INVALID) return;
      hello.resize(17);
      if (!recvAllRaw(conn, hello.data(), 17)) hello.clear();
      sendAllRaw(conn, reply, 20000);
      const size_t tail = NET_HEADER + NET_RECEIPT_LEN;
      if (reply.size() >= tail && reply[reply.size() - tail] == MSG_RECEIPT) {
        answer.resize(tail);
        if (!recvAllRaw(conn, answer.data(), (int)tail)) answer.clear();
      }
      // A host that hangs up is gone: a guest that calls again finds no one.
      if (closeAfter) {
        ns_close(&conn);
        ns_close(&listen);
      }
    });
  }
  void wait() {
    if (th.joinable()) th.join();
  }
  void stop() {
    wait();
    ns_close(&conn);
    ns_close(&listen);
  }
  ~FakeHost() { stop(); }
};

// What a proper host with this machine sends a caller: the STATE message and
// the RECEIPT behind it.
inline std::vector<uint8_t> stateMessage(Snes* s, int delay) {
  std::vector<uint8_t> payload = {(uint8_t)delay};
  std::vector<uint8_t> st = stateOf(s);
  payload.insert(payload.end(), st.begin(), st.end());
  std::vector<uint8_t> m;
  putMsg(m, MSG_STATE, payload);
  putMsg(m, MSG_RECEIPT, {1, 2, 3, 4, 5, 6, 7, 8});
  return m;
}

// The bytes a host sends a caller with the game: the STATE message of a
// machine like `s` and the RECEIPT behind it.
inline size_t gameBytes(Snes* s) {
  return NET_HEADER + 1 + (size_t)snes_saveState(s, nullptr) + NET_HEADER + NET_RECEIPT_LEN;
}

// A caller's answer once it has read the game (`game`, as gameBytes long):
// the receipt sent back, then its first input (frame `delay`).
inline std::vector<uint8_t> answerTo(const std::vector<uint8_t>& game, int delay) {
  std::vector<uint8_t> m(game.end() - (NET_HEADER + NET_RECEIPT_LEN), game.end());
  putMsg(m, MSG_INPUT, inputPayload((uint32_t)delay, 0));
  return m;
}

// The partner of a host on `p` says goodbye, and the host runs its frames
// until it has left (2000 tries at most); the host is then back to waiting
// for a caller.
inline void partnerLeaves(Net* net, NsSocket* p) {
  std::vector<uint8_t> m;
  putMsg(m, MSG_BYE, {BYE_QUIT});
  sendAllRaw(*p, m);
  uint16_t p1, p2;
  for (int i = 0; i < 2000 && net->state == NET_PLAYING; i++)
    if (!net_next_frame(net, 0, &p1, &p2)) ns_sleep_ms(1);
  ns_close(p);
  EXPECT_EQ(net->state, NET_HOST_WAITING) << "the partner left";
}

// What the guest says of a goodbye (`len` bytes of payload at `p`) beyond
// its reason and wait, as the tests' calls put it: " promised" (the room is
// promised to another caller), " early" (it called before its turn's time),
// else "".
inline std::string byeMark(const uint8_t* p, uint32_t len) {
  netlink::ByeSaid said = netlink::bye_read(p, len);
  return netlink::bye_for_promise(said) ? " promised" : netlink::bye_called_early(said) ? " early" : "";
}

// Callers of the host's tests on the fake clock, calling from addresses of
// their own on the loopback, and the host's passes between their reads.
namespace fakecall {

constexpr int kPort = 7845;
constexpr int kDelay = 3;
constexpr uint32_t kPassMs = 20;  // fake time of one pass of the host's play loop
// The caller's receive buffer: small, so that what its side acknowledged is
// close to what it read.
constexpr int kRcvBuf = 4096;

// A caller from `from` with a small receive buffer (see kRcvBuf) that has
// sent its HELLO and reads the game at `rate` bytes a second of the fake
// clock, answering once it has it whole.
struct Reader {
  NsSocket s = NS_INVALID;
  size_t want = 0;
  std::vector<uint8_t> got;
  double budget = 0;
  bool closed = false, answered = false;
  size_t stopAt = SIZE_MAX;  // it takes no more than this
  void call(uint32_t from, size_t gameLen) {
    s = ns_tcp_socket();
    int buf = kRcvBuf;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (!ns_bind(s, from, 0) || !ns_connect_start(s, NS_LOOPBACK, kPort) || ns_wait(s, true, 5000) != 1) ns_close(&s);
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kLinkCrc));
    if (s != NS_INVALID) sendAllRaw(s, hello);
    want = gameLen;
    got.clear();
    budget = 0;
    closed = answered = false;
  }
  void read(uint32_t rate, uint32_t ms) {
    if (closed || s == NS_INVALID || got.size() >= stopAt) return;
    budget += rate * (double)ms / 1000;
    uint8_t buf[1 << 14];
    while (budget >= 1) {
      size_t n = std::min({sizeof buf, (size_t)budget, want > got.size() ? want - got.size() : sizeof buf});
      int r = recvSettled(s, buf, (int)n);
      if (r <= 0) {
        closed = r != NS_AGAIN;
        break;
      }
      got.insert(got.end(), buf, buf + r);
      budget -= r;
    }
    if (got.size() >= want && !answered) {
      answered = true;
      sendAllRaw(s, answerTo(std::vector<uint8_t>(got.begin(), got.begin() + (long)want), kDelay));
    }
  }
};

// The goodbye (its payload) a caller from `from` is told on a call, the
// host polled meanwhile; empty when none came.
inline std::vector<uint8_t> byeOnCall(Net* net, Snes* snes, uint32_t from) {
  Reader r;
  r.call(from, 1 << 20);
  std::vector<uint8_t> m;
  uint8_t buf[256];
  for (int i = 0; i < 2000 && r.s != NS_INVALID; i++) {
    net_host_poll(net, snes);
    int n = recvSettled(r.s, buf, sizeof buf);
    if (n > 0) m.insert(m.end(), buf, buf + n);
    else if (n != NS_AGAIN) break;
    if (m.size() >= NET_HEADER && m.size() >= NET_HEADER + (size_t)(m[1] | m[2] << 8)) break;
    ns_wait(r.s, false, 1);
  }
  ns_close(&r.s);
  if (m.size() < NET_HEADER || m[0] != MSG_BYE) return {};
  return std::vector<uint8_t>(m.begin() + NET_HEADER, m.end());
}

// `ms` of the host's passes on the fake clock, with `readers` reading at
// `rate` bytes a second; stops early once the host plays with a partner.
inline void passesWith(Net* net, Snes* snes, FakeClock& clock, std::vector<Reader*> readers, uint32_t rate,
                       uint32_t ms) {
  for (uint32_t t = 0; t < ms && net->state != NET_PLAYING; t += kPassMs) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    for (Reader* r : readers) r->read(rate, kPassMs);
  }
}

// Whether a caller from `ip` is being sent the game.
inline bool beingSent(const Net* net, uint32_t ip) {
  for (const NetCaller& c : net->handshake.callers)
    if (c.sock != NS_INVALID && c.ip == ip && c.phase != CALLER_HELLO) return true;
  return false;
}

// Whether a caller from `ip` is in the host's handshake.
inline bool inHandshake(const Net* net, uint32_t ip) {
  for (const NetCaller& c : net->handshake.callers)
    if (c.sock != NS_INVALID && c.ip == ip) return true;
  return false;
}

// The seconds a goodbye (its payload) tells a caller to wait.
inline uint32_t toldSecs(const std::vector<uint8_t>& bye) {
  if (bye.size() >= 4 && bye[1] == 255) return bye[2] | bye[3] << 8;
  return bye.size() >= 2 ? bye[1] : 0;
}

// The goodbye (its payload) a reader read instead of the game; empty when
// what it read is not one.
inline std::vector<uint8_t> goodbyeRead(const Reader& r) {
  if (r.got.size() < NET_HEADER || r.got[0] != MSG_BYE) return {};
  size_t len = std::min<size_t>(r.got[1] | r.got[2] << 8, r.got.size() - NET_HEADER);
  return std::vector<uint8_t>(r.got.begin() + NET_HEADER, r.got.begin() + NET_HEADER + (long)len);
}

// A turn set by hand in a free place of the line: the address `ip`, its
// time `at`, the room `need` its link needs (0: none) at `kbit`.
inline void placeTurn(Net* net, uint32_t ip, uint32_t at, uint32_t need = 0, uint32_t kbit = 0) {
  for (NetTurn& t : net->turns.turn)
    if (!t.ip) {
      t = NetTurn{};
      t.ip = ip;
      t.at = t.call = at;
      t.place = ++net->turns.given;
      t.need = need;
      t.kbit = kbit;
      return;
    }
  ADD_FAILURE() << "no free place";
}

}  // namespace fakecall
