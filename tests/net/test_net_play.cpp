// The two-process online test: a hosting process and a joining process play
// the lockstep protocol over the loopback address of a private network
// namespace, both driven by a bot, the way the program's online test mode
// runs, and must end with the same work-RAM hash.
#include <sys/wait.h>

#include <cinttypes>

#include "lan.h"
#include "test_net_common.h"

namespace {

constexpr uint32_t kCrc = 0x7b0b0b0b;

// The machine both processes run: a public test ROM when the shared test
// material is there, else the synthetic cartridge.
Snes* playMachine() {
  std::vector<uint8_t> rom;
  if (rr_readFile(rr_shared("testroms/cpu/gilyon/cputest.sfc"), rom)) return rr_boot(rom);
  return testMachine();
}

// One process of the online test; the summary line goes to `out`.
int onlineTest(bool host, const char* where, int delay, uint32_t frames, int out) {
  net_rom_crc = kCrc;
  net_loopback_only = true;
  lan_loopback_only = 1;
  if (!net_startup()) return 1;
  Snes* snes = playMachine();
  Net* n = (Net*)calloc(1, sizeof(Net));
  uint32_t seed = 1;
  if (host) {
    if (!net_host_listen(n, atoi(where), delay)) return 1;
    // The host's game runs on alone, unpaced, until a partner joins; it
    // stands still while the partner is sent it.
    for (uint32_t f = 0; !net_host_poll(n, snes);) {
      if (net_holds_game(n)) ns_sleep_ms(1);
      else testGameFrame(snes, testBot(f++, 9), 0);
    }
  } else {
    seed = 777;
    if (!net_join(n, where, snes, 10000)) return 1;
  }
  uint32_t f = 600;
  while (n->state == NET_PLAYING && n->frame < frames) {
    uint16_t p1, p2;
    if (!net_next_frame(n, testBot(f, seed), &p1, &p2)) {
      ns_sleep_ms(0);
      continue;
    }
    f++;
    testGameFrame(snes, p1, p2);
    net_after_frame(n, snes);
  }
  dprintf(out, "nettest %s: %u lockstep frames, %u desyncs, final RAM hash %08x\n", host ? "host" : "join", n->frame,
          n->desyncs, testRamHash(snes));
  // Give the partner time to run its last frames before the goodbye.
  ns_sleep_ms(1500);
  uint32_t desyncs = n->desyncs;
  net_close(n);
  return desyncs ? 1 : 0;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
  int status = -1;
  std::string out;
};

Child spawn(bool host, const char* where, int delay, uint32_t frames) {
  int p[2];
  Child c;
  if (pipe(p) != 0) return c;
  fflush(stdout);
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    _exit(onlineTest(host, where, delay, frames, p[1]));
  }
  close(p[1]);
  c.fd = p[0];
  return c;
}

// Waits for the child at most `ms` (then ends it); collects its line.
void finish(Child& c, int ms) {
  for (; ms > 0; ms -= 10) {
    if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) break;
    ns_sleep_ms(10);
  }
  if (ms <= 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
  }
  char buf[512];
  ssize_t r;
  while ((r = read(c.fd, buf, sizeof buf)) > 0) c.out.append(buf, (size_t)r);
  close(c.fd);
}

std::string hashOf(const std::string& line) {
  size_t at = line.find("final RAM hash ");
  return at == std::string::npos ? "" : line.substr(at + 15, 8);
}

class OnlineTest : public testing::TestWithParam<int> {};

TEST_P(OnlineTest, HostAndJoinerEndWithTheSameRamHash) {
  NEED_NETNS();
  const int delay = GetParam();
  Child host = spawn(true, "7845", delay, 600);
  ns_sleep_ms(50);  // the joiner retries below if the host is not listening yet
  Child join;
  for (int attempt = 0; attempt < 20; attempt++) {
    join = spawn(false, "127.0.0.1:7845", delay, 600);
    finish(join, 120000);
    if (WIFEXITED(join.status) && WEXITSTATUS(join.status) == 0) break;
    if (!join.out.empty()) break;  // it connected: no retry
    ns_sleep_ms(50);
  }
  finish(host, 120000);
  EXPECT_TRUE(WIFEXITED(host.status) && WEXITSTATUS(host.status) == 0) << host.out;
  EXPECT_TRUE(WIFEXITED(join.status) && WEXITSTATUS(join.status) == 0) << join.out;
  EXPECT_NE(host.out.find("nettest host: 600 lockstep frames, 0 desyncs, final RAM hash "), std::string::npos)
      << host.out;
  EXPECT_NE(join.out.find("nettest join: 600 lockstep frames, 0 desyncs, final RAM hash "), std::string::npos)
      << join.out;
  EXPECT_EQ(hashOf(host.out), hashOf(join.out));
  EXPECT_EQ(hashOf(host.out).size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(InputDelay, OnlineTest, testing::Values(1, 3, 30));

TEST(OnlineTestAlone, AJoinerWithNoHostExitsWithOne) {
  NEED_NETNS();
  Child join = spawn(false, "127.0.0.1:7845", 2, 600);
  finish(join, 30000);
  EXPECT_TRUE(WIFEXITED(join.status));
  EXPECT_EQ(WEXITSTATUS(join.status), 1);
  EXPECT_EQ(join.out, "") << "no summary without a link";
}

TEST(OnlineTestAlone, AHostWithNoJoinerRunsUntilItIsEnded) {
  NEED_NETNS();
  Child host = spawn(true, "7845", 2, 600);
  ns_sleep_ms(300);
  EXPECT_EQ(waitpid(host.pid, &host.status, WNOHANG), 0) << "the host keeps waiting";
  finish(host, 0);  // the test's own limit ends it
  EXPECT_TRUE(WIFSIGNALED(host.status));
  EXPECT_EQ(host.out, "");
}

}  // namespace

TBQ_NETNS_MAIN()
