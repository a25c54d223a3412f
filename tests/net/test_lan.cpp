// Discovery of hosts: the address rules over a fake adapter list, and the
// announcements on UDP inside a private network namespace (its loopback, and
// a veth pair made by the test for a real adapter). The search lists a game
// once its host answers: sockets of the test answer as a host does, and one
// test floods the search against the host's own code in a child process.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <regex>
#include <set>
#include <sys/wait.h>

#include "lan.h"
#include "test_net_common.h"

namespace {

// ---- the best-address and Radmin rules over a fake adapter list ----

std::vector<NsAdapter> g_fake;
int g_scans = 0;
int fakeAdapters(NsAdapter* out, int max) {
  g_scans++;
  int n = 0;
  for (const NsAdapter& a : g_fake)
    if (n < max) out[n++] = a;
  return n;
}

uint32_t ip(int a, int b, int c, int d) {
  return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
}

// The order found games are listed in: Radmin VPN, the others, this PC's loopback.
int rank_of(const lan_game& g) { return g.radmin ? 0 : strncmp(g.addr, "127.", 4) == 0 ? 2 : 1; }

NsAdapter adapter(const char* name, uint32_t addr, int prefix = 24, bool up = true, bool loopback = false) {
  NsAdapter a;
  memset(&a, 0, sizeof a);
  snprintf(a.name, sizeof a.name, "%s", name);
  a.ip = addr;
  a.prefix = prefix;
  a.up = up;
  a.loopback = loopback;
  return a;
}

struct FakeAdapters {
  explicit FakeAdapters(std::vector<NsAdapter> list) {
    g_fake = std::move(list);
    g_scans = 0;
    ns_adapters_hook = fakeAdapters;
  }
  ~FakeAdapters() { ns_adapters_hook = nullptr; }
};

struct BestCase {
  const char* what;
  std::vector<NsAdapter> list;
  const char* addr;
  int result;
  int radmin;
};

TEST(LanAddress, BestAddressRules) {
  const BestCase cases[] = {
      {"no adapter", {}, "127.0.0.1", 0, 0},
      {"Radmin by address before private",
       {adapter("Ethernet", ip(192, 168, 1, 5)), adapter("Other", ip(26, 7, 8, 9), 8)},
       "26.7.8.9",
       1,
       1},
      {"Radmin by adapter name",
       {adapter("Intel Ethernet", ip(10, 0, 0, 2)), adapter("Radmin VPN", ip(100, 64, 3, 4), 8)},
       "100.64.3.4",
       1,
       1},
      {"the name test is case-sensitive",
       {adapter("radmin vpn", ip(100, 64, 3, 4), 8), adapter("Ethernet", ip(10, 0, 0, 2))},
       "10.0.0.2",
       1,
       0},
      {"172.15 and 100.64 are not private: the first",
       {adapter("a", ip(172, 15, 0, 1)), adapter("b", ip(100, 64, 0, 1))},
       "172.15.0.1",
       1,
       0},
      {"private after a public one",
       {adapter("a", ip(100, 64, 0, 1)), adapter("b", ip(172, 16, 0, 1))},
       "172.16.0.1",
       1,
       0},
      {"172.31 is private, 172.32 is not",
       {adapter("a", ip(172, 32, 0, 1)), adapter("b", ip(172, 31, 9, 9))},
       "172.31.9.9",
       1,
       0},
      {"192 and 10 are private",
       {adapter("a", ip(8, 8, 8, 8)), adapter("b", ip(192, 0, 2, 1)), adapter("c", ip(10, 1, 1, 1))},
       "192.0.2.1",
       1,
       0},
      {"down, loopback, link-local and 127 addresses are skipped",
       {adapter("Radmin VPN", ip(26, 1, 1, 1), 8, false), adapter("lo", ip(127, 0, 0, 1), 8, true, true),
        adapter("x", ip(169, 254, 3, 3), 16), adapter("y", ip(127, 0, 1, 1), 8), adapter("z", ip(203, 0, 113, 7))},
       "203.0.113.7",
       1,
       0},
      {"only skipped entries", {adapter("x", ip(169, 254, 3, 3), 16)}, "127.0.0.1", 0, 0},
  };
  for (const BestCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdapters fake(c.list);
    char out[64];
    int radmin = -1;
    EXPECT_EQ(lan_best_address(out, sizeof out, &radmin), c.result);
    EXPECT_STREQ(out, c.addr);
    EXPECT_EQ(radmin, c.radmin);
    EXPECT_EQ(lan_best_address(out, sizeof out, nullptr), c.result);  // a null flag is fine
  }
}

TEST(LanAddress, OnlySixteenAdaptersCount) {
  std::vector<NsAdapter> list;
  for (int i = 0; i < 20; i++) list.push_back(adapter("a", ip(100, 64, 0, 1 + i)));
  list.push_back(adapter("Radmin VPN", ip(100, 65, 0, 1)));  // the 21st: not seen
  FakeAdapters fake(list);
  char out[64];
  int radmin = -1;
  EXPECT_EQ(lan_best_address(out, sizeof out, &radmin), 1);
  EXPECT_STREQ(out, "100.64.0.1");
  EXPECT_EQ(radmin, 0);
}

// ---- announcements and the table of found games ----

// What a host of this game answers a caller it does not serve: a BYE with
// a reason.
const uint8_t kHostBye[NET_HEADER + 1] = {MSG_BYE, 1, 0, 0, 0, BYE_BROKEN};

// A socket listening at addr:port, added to `to`; false when none could be.
bool listenAt(std::vector<NsSocket>& to, uint32_t addr, int port, int backlog) {
  NsSocket s = ns_tcp_socket();
  if (s == NS_INVALID) return false;
  ns_set_reuse(s);
  if (!ns_bind(s, addr, port) || !ns_listen(s, backlog)) {
    ns_close(&s);
    return false;
  }
  to.push_back(s);
  return true;
}

// Listening sockets that answer every connection as a host of this game
// answers a caller it does not serve: with a BYE. The connections stay open
// to the end of the test.
struct Answerers {
  std::vector<NsSocket> listening, taken;
  bool add(uint32_t addr, int port) { return listenAt(listening, addr, port, 64); }
  void serve() {
    for (NsSocket l : listening)
      for (NsSocket c; (c = ns_accept(l)) != NS_INVALID;) {
        ns_send(c, kHostBye, sizeof kHostBye);
        taken.push_back(c);
      }
  }
  void close() {
    for (NsSocket& s : listening) ns_close(&s);
    for (NsSocket& s : taken) ns_close(&s);
    listening.clear();
    taken.clear();
  }
  ~Answerers() { close(); }
};

struct Lan : testing::Test {
  Answerers hosts;
  void SetUp() override {
    lan_loopback_only = 1;
    lan_announce_stop();
    lan_listen_stop();
  }
  void TearDown() override {
    lan_announce_stop();
    lan_listen_stop();
    lan_loopback_only = 0;
  }
  // Polls a while (datagrams and connections on the loopback take a
  // moment), the answering hosts answering meanwhile: the games listed.
  int pollAll(std::vector<lan_game>& out) {
    out.assign(LAN_MAX_GAMES, lan_game{});
    for (int i = 0; i < 40; i++) {
      lan_poll(out.data(), LAN_MAX_GAMES);
      hosts.serve();
      ns_sleep_ms(1);
    }
    int n = lan_poll(out.data(), LAN_MAX_GAMES);
    out.resize((size_t)n);
    return n;
  }
};

// A datagram from the given local source address to 127.0.0.1:7847.
void sendFrom(uint32_t src, const std::vector<uint8_t>& d) {
  NsSocket s = ns_udp_socket();
  ASSERT_NE(s, NS_INVALID);
  ASSERT_TRUE(ns_bind(s, src, 0)) << "source " << (src >> 24);
  EXPECT_EQ(ns_sendto(s, d.data(), (int)d.size(), NS_LOOPBACK, LAN_PORT), (int)d.size());
  ns_close(&s);
}

std::vector<uint8_t> announce(int port, const char* name, int total = 2, int joined = 1, size_t nameBytes = 0) {
  std::vector<uint8_t> d(40, 0);
  memcpy(d.data(), "TBQ1", 4);
  d[4] = (uint8_t)port;
  d[5] = (uint8_t)(port >> 8);
  d[6] = (uint8_t)total;
  d[7] = (uint8_t)joined;
  memcpy(d.data() + 8, name, nameBytes ? nameBytes : strlen(name));
  return d;
}

bool addLoopbackAddresses() {
  return system(
             "ip addr add 26.1.2.3/32 dev lo && ip addr add 192.168.1.5/32 dev lo && "
             "ip addr add 10.0.0.9/32 dev lo && ip addr add 192.168.0.2/32 dev lo") == 0;
}

bool listed(const std::vector<lan_game>& g, const char* addr, int port) {
  for (const lan_game& e : g)
    if (e.port == port && strcmp(e.addr, addr) == 0) return true;
  return false;
}

TEST_F(Lan, AnnouncementLayoutAndRate) {
  NEED_NETNS();
  FakeClock clock;
  FakeAdapters fake({adapter("Ethernet", ip(10, 9, 0, 1))});
  NsSocket rx = ns_udp_socket();
  ASSERT_TRUE(ns_bind(rx, NS_LOOPBACK, LAN_PORT));
  auto take = [&](std::vector<std::vector<uint8_t>>& got) {
    ns_sleep_ms(5);
    uint8_t b[256];
    int r;
    while ((r = ns_recvfrom(rx, b, sizeof b, nullptr)) >= 0) got.emplace_back(b, b + r);
  };
  std::vector<std::vector<uint8_t>> got;
  lan_announce(7845, 2, 1);
  take(got);
  ASSERT_EQ(got.size(), 1u);
  const std::vector<uint8_t>& d = got[0];
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(memcmp(d.data(), "TBQ1", 4), 0);
  EXPECT_EQ(d[4], 0xa5);  // 7845 little-endian
  EXPECT_EQ(d[5], 0x1e);
  EXPECT_EQ(d[6], 2);
  EXPECT_EQ(d[7], 1);
  char name[32];
  ns_computer_name(name, sizeof name);
  EXPECT_EQ(std::string((const char*)d.data() + 8), std::string(name));
  EXPECT_EQ(d[39], 0);
  for (size_t i = 8 + strlen(name); i < 40; i++) EXPECT_EQ(d[i], 0) << i;
  EXPECT_EQ(g_scans, 1);

  // At most once per 500 ms; the adapters are scanned again after 5 s.
  got.clear();
  for (int t : {100, 399}) {
    clock.advance((uint32_t)t);
    lan_announce(7845, 2, 1);
  }
  take(got);
  EXPECT_EQ(got.size(), 0u);
  clock.advance(1);
  lan_announce(7845, 2, 1);
  take(got);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(g_scans, 1);
  for (int i = 0; i < 9; i++) {
    clock.advance(500);
    lan_announce(7845, 2, 1);
  }
  take(got);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(g_scans, 2);
  // Stopping starts afresh: a new socket, name and scan, and an immediate send.
  lan_announce_stop();
  lan_announce(9000, 2, 1);
  got.clear();
  take(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][4] | got[0][5] << 8, 9000);
  EXPECT_EQ(g_scans, 3);
  ns_close(&rx);
}

TEST_F(Lan, FoundGamesAreSortedRadminFirstAndLoopbackLast) {
  NEED_NETNS();
  if (!addLoopbackAddresses()) GTEST_SKIP() << "cannot add addresses to the namespace's loopback";
  for (uint32_t a : {ip(192, 168, 1, 5), NS_LOOPBACK, ip(10, 0, 0, 9), ip(26, 1, 2, 3), ip(192, 168, 0, 2)})
    ASSERT_TRUE(hosts.add(a, 7845));
  ASSERT_EQ(lan_listen(), 0);
  EXPECT_EQ(lan_listen(), 0) << "already listening";
  sendFrom(ip(192, 168, 1, 5), announce(7845, "beta"));
  sendFrom(NS_LOOPBACK, announce(7845, "self"));
  sendFrom(ip(10, 0, 0, 9), announce(7845, "gamma"));
  sendFrom(ip(26, 1, 2, 3), announce(7845, "radmin", 2, 1));
  sendFrom(ip(192, 168, 0, 2), announce(7845, "delta"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 5);
  const char* order[] = {"26.1.2.3", "10.0.0.9", "192.168.0.2", "192.168.1.5", "127.0.0.1"};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(g[i].addr, order[i]) << i;
  EXPECT_EQ(g[0].radmin, 1);
  EXPECT_STREQ(g[0].name, "radmin");
  for (int i = 1; i < 5; i++) EXPECT_EQ(g[i].radmin, 0);
  EXPECT_EQ(g[0].port, 7845);
  EXPECT_EQ(g[0].total, 2);
  EXPECT_EQ(g[0].joined, 1);
  // A smaller max copies as many, sorted among themselves.
  lan_game two[2];
  ASSERT_EQ(lan_poll(two, 2), 2);
  EXPECT_LE(rank_of(two[0]), rank_of(two[1]));
  char more[64];
  EXPECT_FALSE(lan_left_out_line(more, sizeof more)) << more;
}

// Only a game whose host answers at its port is listed; the same address and
// port update one entry.
TEST_F(Lan, OnlyGamesWhoseHostAnswersAreListedKeyedByAddressAndPort) {
  NEED_NETNS();
  for (int p : {7845, 7846, 7849}) ASSERT_TRUE(hosts.add(NS_LOOPBACK, p));
  ASSERT_EQ(lan_listen(), 0);
  std::vector<uint8_t> shortOne = announce(7845, "short");
  shortOne.resize(39);
  std::vector<uint8_t> otherMagic = announce(7845, "magic");
  otherMagic[3] = '2';
  sendFrom(NS_LOOPBACK, shortOne);
  sendFrom(NS_LOOPBACK, otherMagic);
  std::vector<lan_game> g;
  EXPECT_EQ(pollAll(g), 0);
  sendFrom(NS_LOOPBACK, announce(7845, "one"));
  sendFrom(NS_LOOPBACK, announce(7846, "two"));
  sendFrom(NS_LOOPBACK, announce(7848, "nobody answers"));
  std::vector<uint8_t> longer = announce(7849, "long");
  longer.resize(300, 'x');  // longer datagrams are fine; only 40 bytes count
  sendFrom(NS_LOOPBACK, longer);
  ASSERT_EQ(pollAll(g), 3);
  sendFrom(NS_LOOPBACK, announce(7845, "renamed", 2, 2));
  ASSERT_EQ(pollAll(g), 3);
  for (const lan_game& e : g) {
    if (e.port == 7845) {
      EXPECT_STREQ(e.name, "renamed");
      EXPECT_EQ(e.joined, 2);
    }
  }
  EXPECT_TRUE(listed(g, "127.0.0.1", 7845) && listed(g, "127.0.0.1", 7846) && listed(g, "127.0.0.1", 7849));
  EXPECT_FALSE(listed(g, "127.0.0.1", 7848));
}

// Every byte outside the printable ASCII range becomes '?': control
// characters, DEL, and every byte from 0x80 up (a C1 control such as the
// UTF-8 bytes C2 9B is as dangerous on a terminal as ESC [).
TEST_F(Lan, NamesFromTheNetworkAreMadePrintable) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::string sent;
    std::string shown;
  };
  const Case cases[] = {
      {"control characters and DEL", "ev\nil\x1b[2J\x7f\t!",
       "ev?il?[2J?"
       "?!"},
      {"a C1 control in UTF-8",
       "a\xc2\x9b"
       "2Jb",
       "a??2Jb"},
      {"high bytes", "caf\xc3\xa9 \x80\xff~ ", "caf?? ??~ "},
      {"printable ASCII stays", " !09AZaz~", " !09AZaz~"},
      {"32 bytes with no terminator", std::string(32, 'A'), std::string(31, 'A')},
      {"a high byte last of 31", std::string(30, 'B') + "\xfe", std::string(30, 'B') + "?"},
  };
  const int kCases = (int)(sizeof cases / sizeof cases[0]);
  // Each from an address of its own: one sender holds only a few places.
  for (int k = 0; k < kCases; k++) ASSERT_TRUE(hosts.add(NS_LOOPBACK + (uint32_t)k, 9001 + k));
  ASSERT_EQ(lan_listen(), 0);
  for (int k = 0; k < kCases; k++)
    sendFrom(NS_LOOPBACK + (uint32_t)k, announce(9001 + k, cases[k].sent.c_str(), 2, 1, cases[k].sent.size()));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), kCases);
  for (const lan_game& e : g) {
    ASSERT_GE(e.port, 9001);
    ASSERT_LT(e.port, 9001 + kCases);
    const Case& c = cases[e.port - 9001];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(e.name), c.shown);
  }
}

TEST_F(Lan, FoundGamesExpireAfterFourSeconds) {
  NEED_NETNS();
  FakeClock clock;
  for (int p : {9001, 9002}) ASSERT_TRUE(hosts.add(NS_LOOPBACK, p));
  ASSERT_EQ(lan_listen(), 0);
  sendFrom(NS_LOOPBACK, announce(9001, "a"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 1);
  clock.advance(2000);
  sendFrom(NS_LOOPBACK, announce(9002, "b"));
  ASSERT_EQ(pollAll(g), 2);
  clock.advance(2000);  // game 1 is exactly 4 s old: still there
  lan_game out[16];
  EXPECT_EQ(lan_poll(out, 16), 2);
  clock.advance(1);
  ASSERT_EQ(lan_poll(out, 16), 1);
  EXPECT_EQ(out[0].port, 9002);
  // Expiry goes on when no longer listening; the table stays until then.
  lan_listen_stop();
  EXPECT_EQ(lan_poll(out, 16), 1);
  clock.advance(2000);
  EXPECT_EQ(lan_poll(out, 16), 0);
}

// One poll reads for LAN_READ_MS at most, however many datagrams wait: with a
// clock that moves 1 ms at each look, the announcement behind 200 others is
// not reached by the first poll, and is by a later one.
TEST_F(Lan, APollReadsForABoundedTime) {
  NEED_NETNS();
  FakeClock clock(1);
  ASSERT_TRUE(hosts.add(NS_LOOPBACK, 9001));
  ASSERT_EQ(lan_listen(), 0);
  std::vector<uint8_t> junk = announce(9001, "junk");
  junk[0] = 'X';
  for (int k = 0; k < 200; k++) sendFrom(NS_LOOPBACK, junk);
  sendFrom(NS_LOOPBACK, announce(9001, "behind"));
  ns_sleep_ms(20);
  lan_game out[4];
  EXPECT_EQ(lan_poll(out, 4), 0) << "the first poll read all 201 datagrams";
  ns_sleep_ms(20);
  hosts.serve();
  EXPECT_EQ(hosts.taken.size(), 0u) << "the first poll read all 201 datagrams";
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 1);
  EXPECT_STREQ(g[0].name, "behind");
}

// A game that did not answer is not asked again for 20 s; after that it
// is, and listed once its host answers.
TEST_F(Lan, AGameThatDidNotAnswerIsAskedAgainLater) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_EQ(lan_listen(), 0);
  sendFrom(NS_LOOPBACK, announce(9001, "late"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 0);
  ASSERT_TRUE(hosts.add(NS_LOOPBACK, 9001));
  for (uint32_t t = 0; t + 500 < 20000; t += 500) {
    clock.advance(500);
    sendFrom(NS_LOOPBACK, announce(9001, "late"));
    ASSERT_EQ(pollAll(g), 0) << "asked again after " << t + 500 << " ms";
  }
  clock.advance(500);
  sendFrom(NS_LOOPBACK, announce(9001, "late"));
  ASSERT_EQ(pollAll(g), 1);
  EXPECT_STREQ(g[0].name, "late");
}

// A game whose host gives no answer in the short time of its first asking is
// asked once more with the whole time: a host that answers that second
// asking late, still in time, is listed; one that never answers is not, and
// neither is an answer on a connection the search gave up. The asking never
// waits (a host that takes the connection and says nothing).
TEST_F(Lan, AHostThatAnswersLateIsAskedAgainAndOneThatSaysNothingIsNotListed) {
  NEED_NETNS();
  FakeClock clock;
  NsSocket mute = ns_tcp_socket(), mute2 = ns_tcp_socket();
  ASSERT_TRUE(ns_bind(mute, NS_LOOPBACK, 9001) && ns_listen(mute, 4));
  ASSERT_TRUE(ns_bind(mute2, NS_LOOPBACK, 9002) && ns_listen(mute2, 4));
  ASSERT_EQ(lan_listen(), 0);
  sendFrom(NS_LOOPBACK, announce(9001, "late"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 0);
  // A connection on this PC is made at once: the short time is
  // LAN_QUICK_ANSWER_MS.
  clock.advance(LAN_QUICK_ANSWER_MS - 1);
  ASSERT_EQ(pollAll(g), 0);
  NsSocket first = ns_accept(mute);
  ASSERT_NE(first, NS_INVALID);
  EXPECT_EQ(ns_accept(mute), NS_INVALID) << "asked again before the short time was over";
  clock.advance(1);
  ASSERT_EQ(pollAll(g), 0);
  NsSocket second = ns_accept(mute);
  ASSERT_NE(second, NS_INVALID) << "not asked again after the short time";
  clock.advance(LAN_PROBE_MS - 1);
  ns_send(first, kHostBye, sizeof kHostBye);
  ASSERT_EQ(pollAll(g), 0) << "an answer on a connection given up listed the game";
  ASSERT_EQ(ns_send(second, kHostBye, sizeof kHostBye), (int)sizeof kHostBye);
  sendFrom(NS_LOOPBACK, announce(9001, "late"));
  ASSERT_EQ(pollAll(g), 1);
  EXPECT_STREQ(g[0].name, "late");
  // One that never answers is given up after the short time and then
  // LAN_PROBE_MS, and not asked again meanwhile.
  sendFrom(NS_LOOPBACK, announce(9002, "mute"));
  ASSERT_EQ(pollAll(g), 1);
  clock.advance(LAN_QUICK_ANSWER_MS);
  ASSERT_EQ(pollAll(g), 1);
  clock.advance(LAN_PROBE_MS);
  sendFrom(NS_LOOPBACK, announce(9001, "late"));
  sendFrom(NS_LOOPBACK, announce(9002, "mute"));
  ASSERT_EQ(pollAll(g), 1);
  std::vector<NsSocket> asked;
  for (NsSocket c; (c = ns_accept(mute2)) != NS_INVALID;) asked.push_back(c);
  EXPECT_EQ(asked.size(), 2u) << "the game that says nothing was asked " << asked.size() << " times";
  for (NsSocket c : asked) ns_send(c, kHostBye, sizeof kHostBye);
  sendFrom(NS_LOOPBACK, announce(9002, "mute"));
  ASSERT_EQ(pollAll(g), 1) << "a late answer after the time is over lists nothing";
  for (NsSocket* c : {&first, &second, &mute, &mute2}) ns_close(c);
  for (NsSocket& c : asked) ns_close(&c);
}

// The first asking waits for the answer three times as long as the
// connection took and LAN_QUICK_ANSWER_MS more, LAN_PROBE_MS at the most,
// and then asks once more. The connection takes its time here: the game's
// queue of connections is full when the search calls (its SYN goes
// unanswered), the clock is moved on, and the queue is emptied; the
// system's retry then gets through (in about a second of real time, the
// fake clock standing still meanwhile).
TEST_F(Lan, AFirstAskingWaitsThreeTimesAsLongAsTheConnectionTookAndAQuarterSecondMore) {
  NEED_NETNS();
  struct Case {
    uint32_t connectMs;
    uint32_t waitMs;  // from the asking's start until it is given up
  } cases[] = {
      {300, 3 * 300 + 250},  // a quarter of a second more
      {900, 2000},  // the most: 3 * 900 + 250 is more, and the connection is made within its second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectMs);
    FakeClock clock;
    std::vector<NsSocket> game;
    ASSERT_TRUE(listenAt(game, NS_LOOPBACK, 9001, 0));
    NsSocket filler = connectLoopback(9001);  // the one place in the queue
    ASSERT_NE(filler, NS_INVALID);
    ASSERT_EQ(lan_listen(), 0);
    sendFrom(NS_LOOPBACK, announce(9001, "late"));
    lan_game out[4];
    for (int i = 0; i < 20; i++) {
      lan_poll(out, 4);
      ns_sleep_ms(1);
    }
    clock.advance(c.connectMs);
    NsSocket first = ns_accept(game[0]);
    ASSERT_NE(first, NS_INVALID);
    ns_close(&first);  // the filler's
    ns_close(&filler);
    NsSocket asked = NS_INVALID;
    for (int ms = 0; ms < 5000 && asked == NS_INVALID; ms += 10) {
      lan_poll(out, 4);
      asked = ns_accept(game[0]);
      if (asked == NS_INVALID) ns_sleep_ms(10);
    }
    ASSERT_NE(asked, NS_INVALID) << "the search's connection was not made";
    uint8_t said[NET_HEADER];
    int got = 0;
    for (int i = 0; i < 1000 && got < NET_HEADER; i++) {
      lan_poll(out, 4);
      int r = ns_recv(asked, said + got, NET_HEADER - got);
      if (r > 0) got += r;
      else ns_sleep_ms(1);
    }
    ASSERT_EQ(got, NET_HEADER) << "the search sent no goodbye";
    clock.advance(c.waitMs - c.connectMs - 1);
    for (int i = 0; i < 20; i++) lan_poll(out, 4);
    EXPECT_FALSE(closedNow(asked)) << "given up before " << c.waitMs << " ms";
    EXPECT_EQ(ns_accept(game[0]), NS_INVALID) << "asked again before " << c.waitMs << " ms";
    clock.advance(1);
    for (int i = 0; i < 20; i++) lan_poll(out, 4);
    EXPECT_TRUE(closedNow(asked)) << "not given up after " << c.waitMs << " ms";
    NsSocket again = acceptWait(game[0], 2000);
    EXPECT_NE(again, NS_INVALID) << "not asked again after " << c.waitMs << " ms";
    ns_close(&again);
    ns_close(&asked);
    ns_close(&game[0]);
    lan_listen_stop();
  }
}

// Only a goodbye with a reason is a host's answer: a BYE whose length is
// that of a reason alone or of a reason and the seconds to wait. The
// search's own empty goodbye sent back (a fake that echoes what it is
// sent), a longer BYE or another message of a reason's length is no host's
// answer, and the game is not listed.
TEST_F(Lan, OnlyAGoodbyeWithAReasonIsAHostsAnswer) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;  // empty: what the search sent, sent back
    bool listed;
  };
  const Case cases[] = {
      {"its own empty goodbye echoed", {}, false},
      {"a goodbye with a reason", {MSG_BYE, 1, 0, 0, 0, BYE_BUSY}, true},
      {"a goodbye with a reason and the seconds", {MSG_BYE, 2, 0, 0, 0, BYE_HELD, 30}, true},
      {"a goodbye with a reason and a long wait", {MSG_BYE, 4, 0, 0, 0, BYE_COOLING, 255, 0x2c, 0x01}, true},
      {"a goodbye of five bytes", {MSG_BYE, 5, 0, 0, 0, BYE_BUSY, 0, 0, 0, 0}, false},
      {"a pause with a reason's length", {MSG_PAUSE, 1, 0, 0, 0, 1}, false},
  };
  const int kCases = (int)(sizeof cases / sizeof cases[0]);
  std::vector<NsSocket> listening, taken;
  for (int k = 0; k < kCases; k++) ASSERT_TRUE(listenAt(listening, NS_LOOPBACK, 9001 + k, 4));
  ASSERT_EQ(lan_listen(), 0);
  for (int k = 0; k < kCases; k++) sendFrom(NS_LOOPBACK, announce(9001 + k, "answers"));
  lan_game out[LAN_MAX_GAMES];
  int n = 0;
  for (int i = 0; i < 100; i++) {
    n = lan_poll(out, LAN_MAX_GAMES);
    for (int k = 0; k < kCases; k++)
      for (NsSocket c; (c = ns_accept(listening[(size_t)k])) != NS_INVALID;) {
        uint8_t said[NET_HEADER];
        ASSERT_TRUE(recvAllRaw(c, said, NET_HEADER, 1000)) << cases[k].what << ": the search said nothing";
        std::vector<uint8_t> answer = cases[k].answer;
        if (answer.empty()) answer.assign(said, said + NET_HEADER);
        ASSERT_TRUE(sendAllRaw(c, answer, 1000));
        taken.push_back(c);
      }
    ns_sleep_ms(1);
  }
  EXPECT_EQ(taken.size(), (size_t)kCases) << "not every game was asked once";
  for (int k = 0; k < kCases; k++) {
    SCOPED_TRACE(cases[k].what);
    bool found = false;
    for (int i = 0; i < n; i++) found |= out[i].port == 9001 + k;
    EXPECT_EQ(found, cases[k].listed);
  }
  for (NsSocket& c : listening) ns_close(&c);
  for (NsSocket& c : taken) ns_close(&c);
}

// Connections of this network namespace the system still holds after they
// ended (TIME_WAIT), with the local port each keeps.
int heldConnections() {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  int held = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned state = 0;
    if (sscanf(line, " %*d: %*x:%*x %*x:%*x %x", &state) == 1 && state == 0x06) held++;
  }
  fclose(f);
  return held;
}

// The search ends each asking at once: ended normally by this side, a
// connection is held by the system for a minute or more with its local
// port, and a thousand askings a second of games that take the connection
// and say nothing would use the ports up.
TEST_F(Lan, AskingsLeaveNoConnectionHeldByTheSystem) {
  NEED_NETNS();
  FakeClock clock;
  NsSocket mute = ns_tcp_socket();
  ASSERT_TRUE(ns_bind(mute, NS_LOOPBACK, 9001) && ns_listen(mute, 4));
  ASSERT_EQ(lan_listen(), 0);
  sendFrom(NS_LOOPBACK, announce(9001, "mute"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 0);
  clock.advance(LAN_QUICK_ANSWER_MS);
  ASSERT_EQ(pollAll(g), 0);
  clock.advance(LAN_PROBE_MS);
  ASSERT_EQ(pollAll(g), 0);
  // Both askings were given up; the game's PC reads what they said and
  // ends its side of them.
  std::vector<NsSocket> taken;
  for (NsSocket c; (c = ns_accept(mute)) != NS_INVALID;) taken.push_back(c);
  EXPECT_EQ(taken.size(), 2u);
  for (NsSocket& c : taken) {
    uint8_t said[64];
    while (ns_recv(c, said, sizeof said) > 0) {
    }
    ns_close(&c);
  }
  ns_close(&mute);
  ns_sleep_ms(50);
  EXPECT_EQ(heldConnections(), 0);
}

// Announcements from an address outside this PC's networks are passed over:
// nobody is asked there. This PC's networks are the on-link networks of its
// adapters that are up and the own addresses of the others (loopback
// adapters, adapters that are down); they are looked up again after
// LAN_RESCAN_MS.
TEST_F(Lan, AnnouncementsFromOutsideThisPCsNetworksArePassedOver) {
  NEED_NETNS();
  struct Case {
    const char* addr;
    bool asked;
  } cases[] = {
      {"10.9.0.77", true},  // on the network of an adapter that is up
      {"26.1.2.3", false},  // on none
      {"10.8.0.1", true},  // the address of an adapter that is down
      {"10.8.0.77", false},  // on its network
      {"10.7.0.1", true},  // the address of a loopback adapter
      {"10.7.0.77", false},  // on its network
  };
  const char* kLater = "10.6.0.77";  // on the network of an adapter that comes up later
  std::string add = std::string("ip addr add ") + kLater + "/32 dev lo";
  for (const Case& c : cases) add += std::string(" && ip addr add ") + c.addr + "/32 dev lo";
  if (system(add.c_str()) != 0) GTEST_SKIP() << "cannot add addresses to the namespace's loopback";
  auto ipOf = [](const char* text) {
    unsigned a, b, c, d;
    return sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) == 4 ? ip((int)a, (int)b, (int)c, (int)d) : 0;
  };
  for (const Case& c : cases) ASSERT_TRUE(hosts.add(ipOf(c.addr), 7845));
  ASSERT_TRUE(hosts.add(ipOf(kLater), 7845));
  FakeClock clock;
  FakeAdapters fake({adapter("Ethernet", ip(10, 9, 0, 1), 24), adapter("Wi-Fi", ip(10, 8, 0, 1), 24, false),
                     adapter("Loop", ip(10, 7, 0, 1), 24, true, true)});
  ASSERT_EQ(lan_listen(), 0);
  for (const Case& c : cases) sendFrom(ipOf(c.addr), announce(7845, "game"));
  std::vector<lan_game> g;
  pollAll(g);
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(listed(g, c.addr, 7845), c.asked);
    asked += c.asked;
  }
  EXPECT_EQ(hosts.taken.size(), asked) << "an address outside was asked";
  // An adapter comes up: its network counts once the adapters are looked up again.
  g_fake.push_back(adapter("Ethernet 2", ip(10, 6, 0, 1), 24));
  for (uint32_t at : {LAN_RESCAN_MS - 1, LAN_RESCAN_MS}) {
    clock.advance(at == LAN_RESCAN_MS ? 1 : at);
    sendFrom(ipOf(kLater), announce(7845, "game"));
    pollAll(g);
    EXPECT_EQ(listed(g, kLater, 7845), at == LAN_RESCAN_MS) << at << " ms after the adapters were looked up";
  }
}

// Announcements of games nobody could join are dropped: port 0, no players
// in all, more players present than the game takes.
TEST_F(Lan, AnnouncementsOfImpossibleGamesAreDropped) {
  NEED_NETNS();
  struct Case {
    const char* what;
    int port, total, joined;
    bool listed;
  };
  const Case cases[] = {
      {"port 0", 0, 2, 1, false},
      {"no players in all", 9007, 0, 0, false},
      {"more present than taken", 9008, 2, 3, false},
      {"far more present", 9009, 1, 255, false},
      {"full", 9010, 2, 2, true},
      {"nobody yet", 9011, 2, 0, true},
      {"the highest port", 65535, 2, 1, true},
  };
  for (const Case& c : cases) {
    if (c.port) {
      ASSERT_TRUE(hosts.add(NS_LOOPBACK, c.port));
    }
  }
  ASSERT_EQ(lan_listen(), 0);
  for (const Case& c : cases) sendFrom(NS_LOOPBACK, announce(c.port, "x", c.total, c.joined));
  std::vector<lan_game> g;
  pollAll(g);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listed(g, "127.0.0.1", c.port), c.listed);
  }
}

// The count the left-out line says, or 0 when it says nothing.
unsigned leftOutSaid() {
  char more[64];
  if (!lan_left_out_line(more, sizeof more)) {
    EXPECT_STREQ(more, "");
    return 0;
  }
  unsigned count = 0;
  char tail[64] = "";
  EXPECT_EQ(sscanf(more, "%u %63[^\n]", &count, tail), 2) << more;
  EXPECT_STREQ(tail, "more announcements were left out");
  EXPECT_GE(count, 1u) << more;
  return count;
}

// A list full of games whose hosts answered keeps them: announcements of
// other games push none out, nobody more is asked meanwhile, and what finds
// no place is said to be left out, a host that answers once the list is
// full too. The count is of the span of LAN_EXPIRE_MS it was made in and of
// the span after it; a span begins at the first count or look after the one
// before it ended.
TEST_F(Lan, AFullListKeepsItsGamesAndSaysWhatWasLeftOut) {
  NEED_NETNS();
  FakeClock clock;
  const int kHosts = LAN_MAX_GAMES + 2;
  for (int h = 0; h < kHosts; h++) ASSERT_TRUE(hosts.add(ip(127, 0, 1, h + 1), 7845));
  ASSERT_EQ(lan_listen(), 0);
  for (int h = 0; h < LAN_MAX_GAMES - 1; h++) sendFrom(ip(127, 0, 1, h + 1), announce(7845, "listed"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES - 1);
  EXPECT_EQ(leftOutSaid(), 0u);
  // The last place and one more: both are asked, and the second to answer
  // finds the list full.
  for (int h = LAN_MAX_GAMES - 1; h <= LAN_MAX_GAMES; h++) sendFrom(ip(127, 0, 1, h + 1), announce(7845, "listed"));
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  EXPECT_EQ(leftOutSaid(), 1u);
  uint32_t now = 500;  // since the search began to listen
  clock.advance(now);
  for (int h = 0; h < 4 * LAN_MAX_GAMES; h++) sendFrom(ip(127, 0, 2 + h / 200, 1 + h % 200), announce(7845, "fake"));
  sendFrom(ip(127, 0, 1, kHosts), announce(7845, "one too many"));
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  for (const lan_game& e : g) EXPECT_STREQ(e.name, "listed") << e.addr;
  EXPECT_EQ(hosts.taken.size(), (size_t)LAN_MAX_GAMES + 1) << "a full list asks nobody more";
  EXPECT_EQ(leftOutSaid(), 1u + 4 * LAN_MAX_GAMES + 1);
  struct Row {
    uint32_t at;  // ms since the search began to listen
    int fakes;  // announced then, the listed games announcing too
    unsigned said;
  } rows[] = {
      {3999, 0, 258}, {4000, 3, 261}, {7999, 0, 261}, {8000, 0, 3}, {11999, 0, 3}, {12000, 2, 2}, {20000, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    clock.advance(r.at - now);
    now = r.at;
    for (const lan_game& e : g) {
      unsigned a, b, c, d;
      ASSERT_EQ(sscanf(e.addr, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
      sendFrom(ip((int)a, (int)b, (int)c, (int)d), announce(7845, "listed"));
    }
    for (int k = 0; k < r.fakes; k++) sendFrom(ip(127, 0, 3, 1 + k), announce(7845, "fake"));
    ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
    EXPECT_EQ(leftOutSaid(), r.said);
  }
}

// The real host's own code in a child process, on the loopback address and
// port 7845, announcing as it does while it waits for a partner; the child
// ends by itself after `ms`.
pid_t startRealHost(uint32_t ms) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!freopen("/dev/null", "w", stdout)) _exit(2);
  net_loopback_only = true;
  net_rom_crc = 0x1234abcd;
  Snes* snes = testMachine();
  Net* n = (Net*)calloc(1, sizeof(Net));
  if (!snes || !n || !net_host_listen(n, 7845, 2)) _exit(1);
  uint32_t start = ns_ticks();
  while (ns_ticks() - start < ms) {
    net_host_poll(n, snes);
    ns_sleep_ms(2);
  }
  _exit(0);
}

// Listening sockets that take every connection and never answer: games of
// a PC that says nothing. The connections wait in the system's queue until
// it is full; after that none is made (as at an address where no PC is).
struct Mutes {
  std::vector<NsSocket> listening;
  bool add(uint32_t addr, int port, int backlog = 4096) { return listenAt(listening, addr, port, backlog); }
  ~Mutes() {
    for (NsSocket& s : listening) ns_close(&s);
  }
};

// A real host is listed however many fake games are announced from its own
// address (games there that say nothing, more than one address may hold
// places for) and however many senders announce one fake game each, and
// once listed it stays; what finds no place is said.
TEST_F(Lan, FakeGamesFromTheHostsAddressAndManySendersDoNotHideIt) {
  NEED_NETNS();
  const int kOwnFakes = LAN_MAX_PER_SENDER + 16, kSenders = 4 * LAN_MAX_GAMES;
  Mutes mutes;
  for (int p = 0; p < kOwnFakes; p++) ASSERT_TRUE(mutes.add(NS_LOOPBACK, 9001 + p));
  pid_t host = startRealHost(60000);
  ASSERT_GT(host, 0);
  ASSERT_EQ(lan_listen(), 0);
  std::vector<lan_game> g(LAN_MAX_GAMES);
  // Every fake of both kinds once a round, in bursts read in between (so
  // that the socket's buffer, not the search, never drops the host's own
  // announcements).
  auto flood = [&] {
    for (int p = 0; p < kOwnFakes; p++) sendFrom(NS_LOOPBACK, announce(9001 + p, "fake"));
    for (int h = 0; h < kSenders; h++) {
      sendFrom(ip(127, 0, 1 + h / 200, 1 + h % 200), announce(7845, "fake"));
      if (h % 64 == 63) lan_poll(g.data(), LAN_MAX_GAMES);
    }
  };
  std::string leftOut;
  int rounds = 0, listedFrom = -1, lostAfter = -1;
  char name[32];
  ns_computer_name(name, sizeof name);
  // Until the host has been listed for 20 rounds, 1000 rounds at most
  // (the host's child may start late on a busy machine).
  for (; rounds < 1000 && (listedFrom < 0 || rounds < listedFrom + 20); rounds++) {
    flood();
    ns_sleep_ms(5);
    int n = lan_poll(g.data(), LAN_MAX_GAMES);
    char more[64];
    if (lan_left_out_line(more, sizeof more)) leftOut = more;
    bool real = false;
    for (int i = 0; i < n; i++) {
      EXPECT_STRNE(g[i].name, "fake") << g[i].addr << ":" << g[i].port;
      if (strcmp(g[i].addr, "127.0.0.1") == 0 && g[i].port == 7845) {
        real = true;
        EXPECT_STREQ(g[i].name, name);
      }
    }
    if (real && listedFrom < 0) listedFrom = rounds;
    if (!real && listedFrom >= 0 && lostAfter < 0) lostAfter = rounds;
  }
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  EXPECT_GE(listedFrom, 0) << "the real host was never listed in " << rounds << " rounds";
  EXPECT_LT(lostAfter, 0) << "the real host, listed from round " << listedFrom << ", was gone in round " << lostAfter;
  EXPECT_TRUE(std::regex_match(leftOut, std::regex("[1-9][0-9]* more announcements were left out"))) << leftOut;
}

// At most LAN_MAX_PROBES games are asked at once, and of those that gave no
// answer in the short time at most 64 are asked again at once: of 300 games
// that take the connection and say nothing, 256 are asked first; once their
// short time is over, 64 of them again and the 44 not asked yet. Games
// waiting to be asked that were last heard more than LAN_EXPIRE_MS ago are
// forgotten: no asking begins after that.
TEST_F(Lan, AskingsAtOnceAreBoundedAndGamesNoLongerHeardAreForgotten) {
  NEED_NETNS();
  const int kGames = 300, kAsksAgain = 64;
  FakeClock clock;
  Mutes mutes;
  ASSERT_TRUE(mutes.add(NS_ANY, 9000));
  ASSERT_EQ(lan_listen(), 0);
  for (int k = 0; k < kGames; k++) sendFrom(ip(127, 0, 1 + k / 200, 1 + k % 200), announce(9000, "mute"));
  std::vector<NsSocket> taken;
  auto newAskings = [&] {
    size_t before = taken.size();
    lan_game out[4];
    for (int i = 0; i < 40; i++) {
      lan_poll(out, 4);
      for (NsSocket c; (c = ns_accept(mutes.listening[0])) != NS_INVALID;) taken.push_back(c);
      ns_sleep_ms(1);
    }
    return (int)(taken.size() - before);
  };
  EXPECT_EQ(newAskings(), LAN_MAX_PROBES);
  clock.advance(LAN_QUICK_ANSWER_MS);
  EXPECT_EQ(newAskings(), kAsksAgain + kGames - LAN_MAX_PROBES);
  // Polls every 250 ms, and one just after the games' time is over.
  uint32_t now = LAN_QUICK_ANSWER_MS;
  std::vector<uint32_t> polls = {LAN_EXPIRE_MS + 1};
  for (uint32_t t = 2 * LAN_QUICK_ANSWER_MS; t <= 2 * LAN_EXPIRE_MS; t += LAN_QUICK_ANSWER_MS) polls.push_back(t);
  std::sort(polls.begin(), polls.end());
  for (uint32_t t : polls) {
    clock.advance(t - now);
    now = t;
    int n = newAskings();
    if (t > LAN_EXPIRE_MS) {
      EXPECT_EQ(n, 0) << "asked " << t << " ms after it was last heard";
    }
  }
  for (NsSocket& c : taken) ns_close(&c);
}

// The address and port a connection taken by a game's socket was made to.
std::pair<uint32_t, int> calledAt(NsSocket c) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname((int)c, (sockaddr*)&a, &n) != 0) return {0, 0};
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// At most 1024 games wait to be asked (or are being asked), at most 128 of
// them from one address; a newcomer takes the place of
// none that comes before it in the order: games heard once after them (here
// 1 ms later) are left out, counted, and never asked.
TEST_F(Lan, TheGamesWaitingToBeAskedAreBounded) {
  NEED_NETNS();
  struct Case {
    const char* what;
    bool oneAddress;  // else each from an address of its own
    int places;
  } cases[] = {
      {"games each from an address of its own", false, 1024},
      {"games from one address", true, 128},
  };
  const int kLater = 76;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Mutes mutes;
    const int games = c.places + kLater;
    if (c.oneAddress) {
      for (int k = 0; k < games; k++) ASSERT_TRUE(mutes.add(NS_LOOPBACK, 9001 + k));
    } else {
      ASSERT_TRUE(mutes.add(NS_ANY, 9000));
    }
    auto game = [&](int k) {
      return c.oneAddress ? std::make_pair(NS_LOOPBACK, 9001 + k)
                          : std::make_pair(ip(127, 1, k / 250, 1 + k % 250), 9000);
    };
    ASSERT_EQ(lan_listen(), 0);
    std::vector<NsSocket> taken;
    std::set<std::pair<uint32_t, int>> asked;
    lan_game out[4];
    auto poll = [&] {
      for (int i = 0; i < 20; i++) {
        lan_poll(out, 4);
        for (NsSocket l : mutes.listening)
          for (NsSocket s; (s = ns_accept(l)) != NS_INVALID;) {
            asked.insert(calledAt(s));
            taken.push_back(s);
          }
        ns_sleep_ms(1);
      }
    };
    for (int k = 0; k < games; k++) {
      if (k == c.places) clock.advance(1);
      sendFrom(game(k).first, announce(game(k).second, "mute"));
      if (k % 256 == 255 || k == c.places - 1) poll();
    }
    poll();
    char more[64];
    ASSERT_TRUE(lan_left_out_line(more, sizeof more));
    unsigned count = 0;
    EXPECT_EQ(sscanf(more, "%u more", &count), 1) << more;
    EXPECT_EQ(count, (unsigned)kLater) << more;
    for (int t = 0; t < 10; t++) {
      clock.advance(LAN_QUICK_ANSWER_MS);
      poll();
    }
    int later = 0;
    for (int k = c.places; k < games; k++) later += asked.count(game(k));
    EXPECT_EQ(later, 0) << "games heard after the places were taken were asked";
    EXPECT_GE(asked.size(), (size_t)std::min(c.places, LAN_MAX_PROBES));
    for (NsSocket& s : taken) ns_close(&s);
    lan_listen_stop();
  }
}

// Datagrams to the search from any address of the loopback network through
// one socket: the source address is chosen per datagram.
struct Flood {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Flood() {
    if (fd >= 0) close(fd);
  }
  void send(uint32_t src, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LAN_PORT);
    to.sin_addr.s_addr = htonl(NS_LOOPBACK);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{(void*)d.data(), d.size()};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(src);
    memcpy(CMSG_DATA(c), &info, sizeof info);
    // A full buffer of the search drops it, as the system does under a flood.
    sendmsg(fd, &m, 0);
  }
};

// Fake games whose ports take the connection and never answer, or where no
// connection is made (no PC at the address), cost the search a short wait
// each, and the waiting is shared fairly: a real host announcing every
// 500 ms among them (at a random place in each burst) is listed within a
// few seconds, however many there are, from how many addresses, and whether
// each is announced over and over or only once; a flood of games each
// announced once never comes before it, also when the host is first heard
// after the flood began (the games heard before it are older: only being
// heard more than once puts it first).
// The search polls every 50 ms; every fake is announced each time (more
// than a poll reads, for the largest flood: the system drops the rest, the
// host's own announcements too).
TEST_F(Lan, SlowFakeGamesHoldARealHostBackOnlyBriefly) {
  NEED_NETNS();
  struct Case {
    const char* what;
    int fakes;
    enum { EACH_ITS_ADDRESS, HOSTS_ADDRESS, NEW_EVERY_TIME } from;
    bool noPc;  // no connection is made
    // About what the askings at once allow (each fake costs at most its
    // short time: LAN_QUICK_ANSWER_MS, or LAN_QUICK_CONNECT_MS with no PC),
    // and two of the host's announcements.
    uint32_t limitMs;
    uint32_t hostFromMs = 0;  // the host's first announcement, after the flood began
  } cases[] = {
      {"256 games that say nothing, each from an address of its own", 256, Case::EACH_ITS_ADDRESS, false, 2000},
      {"1000 games that say nothing, each from an address of its own", 1000, Case::EACH_ITS_ADDRESS, false, 3000},
      {"4000 games that say nothing, each from an address of its own", 4000, Case::EACH_ITS_ADDRESS, false, 7000},
      {"1000 games at addresses with no PC", 1000, Case::EACH_ITS_ADDRESS, true, 7000},
      {"500 games that say nothing from the host's own address", 500, Case::HOSTS_ADDRESS, false, 2500},
      {"a new game that says nothing in every datagram, 1000 a poll", 1000, Case::NEW_EVERY_TIME, false, 2000},
      {"a new game at an address with no PC in every datagram, 500 a poll, the host heard 2 s after they began", 500,
       Case::NEW_EVERY_TIME, true, 2000, 2000},
  };
  const uint32_t kRoundMs = 50;
  const int kMutePort = 9000, kNoPcPort = 9500, kOwnPort = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Answerers real;
    ASSERT_TRUE(real.add(NS_LOOPBACK, 7845));
    Mutes mutes;
    ASSERT_TRUE(mutes.add(NS_ANY, kMutePort));
    ASSERT_TRUE(mutes.add(NS_ANY, kNoPcPort, 0));
    if (c.from == Case::HOSTS_ADDRESS) {
      for (int p = 0; p < c.fakes; p++) ASSERT_TRUE(mutes.add(NS_LOOPBACK, kOwnPort + p));
    }
    ASSERT_EQ(lan_listen(), 0);
    Flood flood;
    uint32_t rng = 12345;
    auto next = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      return rng;
    };
    std::vector<int> order((size_t)c.fakes);
    for (int k = 0; k < c.fakes; k++) order[(size_t)k] = k;
    const std::vector<uint8_t> hostSays = announce(7845, "real");
    std::vector<lan_game> g(LAN_MAX_GAMES);
    int rotated = 0;
    int64_t listedAt = -1;
    for (uint32_t t = 0; t <= c.hostFromMs + c.limitMs && listedAt < 0; t += kRoundMs) {
      for (int k = c.fakes - 1; k > 0; k--) std::swap(order[(size_t)k], order[next() % (uint32_t)(k + 1)]);
      const bool hostSends = t >= c.hostFromMs && (t - c.hostFromMs) % LAN_ANNOUNCE_MS == 0;
      int hostAt = hostSends ? (int)(next() % (uint32_t)(c.fakes + 1)) : -1;
      for (int i = 0; i <= c.fakes; i++) {
        if (i == hostAt) flood.send(NS_LOOPBACK, hostSays);
        if (i == c.fakes) break;
        int k = c.from == Case::NEW_EVERY_TIME ? rotated++ : order[(size_t)i];
        uint32_t from =
            c.from == Case::HOSTS_ADDRESS ? NS_LOOPBACK : ip(127, 1 + k / 62500, k / 250 % 250, 1 + k % 250);
        int port = c.from == Case::HOSTS_ADDRESS ? kOwnPort + k : c.noPc ? kNoPcPort : kMutePort;
        flood.send(from, announce(port, "fake"));
      }
      int n = lan_poll(g.data(), LAN_MAX_GAMES);
      real.serve();
      for (int i = 0; i < n; i++) {
        EXPECT_STREQ(g[(size_t)i].name, "real") << g[(size_t)i].addr << ":" << g[(size_t)i].port;
        if (g[(size_t)i].port == 7845 && strcmp(g[(size_t)i].addr, "127.0.0.1") == 0) listedAt = t;
      }
      clock.advance(kRoundMs);
    }
    EXPECT_GE(listedAt, 0) << "the real host was not listed within " << c.limitMs << " ms of its first announcement";
    lan_listen_stop();
  }
}

// A host that answers only after the short time of a first asking is over
// (600 ms after each connection) is found by its second asking, however
// many games not asked yet keep coming meanwhile: a pair of new games in
// every poll, each announced twice, or fakes first heard before the host,
// announced over and over (and asked as new ones once they may be asked
// again). The search polls every 50 ms.
TEST_F(Lan, AHostThatAnswersLateIsFoundAmongGamesNotAskedYet) {
  NEED_NETNS();
  struct Case {
    const char* what;
    int fakes;  // new ones each poll, or all of them
    bool newEachPoll;
    uint32_t hostFromMs, limitMs;
  } cases[] = {
      {"200 new games that say nothing each poll, each announced twice", 200, true, 0, 10000},
      {"1000 games that say nothing heard before the host, over and over", 1000, false, 2000, 50000},
  };
  const uint32_t kRoundMs = 50, kLateMs = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    NsSocket host = ns_tcp_socket();
    ns_set_reuse(host);
    ASSERT_TRUE(ns_bind(host, NS_LOOPBACK, 7845) && ns_listen(host, 64));
    Mutes mutes;
    ASSERT_TRUE(mutes.add(NS_ANY, 9000));
    ASSERT_EQ(lan_listen(), 0);
    Flood flood;
    auto fake = [&](int k) { flood.send(ip(127, 1 + k / 62500, k / 250 % 250, 1 + k % 250), announce(9000, "fake")); };
    std::vector<std::pair<NsSocket, uint32_t>> calls;  // to the host, and when made
    std::vector<lan_game> g(LAN_MAX_GAMES);
    int64_t listedAt = -1;
    for (uint32_t t = 0; t <= c.hostFromMs + c.limitMs && listedAt < 0; t += kRoundMs) {
      if (t >= c.hostFromMs && (t - c.hostFromMs) % LAN_ANNOUNCE_MS == 0)
        flood.send(NS_LOOPBACK, announce(7845, "real"));
      int round = (int)(t / kRoundMs);
      if (c.newEachPoll) {
        for (int k = (round - 1) * c.fakes; k < (round + 1) * c.fakes; k++)
          if (k >= 0) fake(k);
      } else {
        for (int k = round % 8; k < c.fakes; k += 8) fake(k);  // each every 400 ms
      }
      int n = lan_poll(g.data(), LAN_MAX_GAMES);
      for (NsSocket s; (s = ns_accept(host)) != NS_INVALID;) calls.push_back({s, t});
      for (auto& call : calls)
        if (call.first != NS_INVALID && t - call.second >= kLateMs) {
          ns_send(call.first, kHostBye, sizeof kHostBye);
          ns_close(&call.first);
        }
      for (int i = 0; i < n; i++) {
        EXPECT_STREQ(g[(size_t)i].name, "real") << g[(size_t)i].addr << ":" << g[(size_t)i].port;
        if (g[(size_t)i].port == 7845) listedAt = t;
      }
      clock.advance(kRoundMs);
    }
    EXPECT_GE(listedAt, 0) << "the host was not listed in " << c.limitMs << " ms (asked " << calls.size() << " times)";
    lan_listen_stop();
    for (auto& call : calls) ns_close(&call.first);
    ns_close(&host);
  }
}

// A poll reads at most LAN_READ_BUDGET datagrams, and the system keeps that
// many for the search: a host's announcement last of a budget's burst
// between two polls is read by the first poll (its host is asked), one
// behind it by the next.
TEST_F(Lan, APollReadsItsBudgetOfDatagramsAndTheSocketKeepsThem) {
  NEED_NETNS();
  FakeClock clock;  // standing still: the time a poll may read never runs out
  ASSERT_TRUE(hosts.add(NS_LOOPBACK, 7845));
  ASSERT_TRUE(hosts.add(NS_LOOPBACK, 7846));
  ASSERT_EQ(lan_listen(), 0);
  NsSocket s = ns_udp_socket();
  ASSERT_TRUE(ns_bind(s, ip(127, 0, 1, 1), 0));
  std::vector<uint8_t> junk = announce(9001, "junk");
  junk[0] = 'X';
  for (int k = 0; k < LAN_READ_BUDGET - 1; k++)
    ASSERT_EQ(ns_sendto(s, junk.data(), (int)junk.size(), NS_LOOPBACK, LAN_PORT), (int)junk.size());
  ns_close(&s);
  sendFrom(NS_LOOPBACK, announce(7845, "last"));
  sendFrom(NS_LOOPBACK, announce(7846, "behind"));
  lan_game out[4];
  lan_poll(out, 4);
  NsSocket lastAsked = acceptWait(hosts.listening[0], 1000);
  EXPECT_NE(lastAsked, NS_INVALID) << "the first poll did not read the announcement last of its budget";
  ns_close(&lastAsked);
  ns_sleep_ms(20);
  EXPECT_EQ(ns_accept(hosts.listening[1]), NS_INVALID) << "the first poll read past its budget";
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 1) << "the announcement behind " << LAN_READ_BUDGET << " others was dropped";
  EXPECT_STREQ(g[0].name, "behind");
}

// A second copy must really fail to bind the announcement port, whichever
// copy listens on which address.
TEST_F(Lan, ASecondCopyCannotListen) {
  NEED_NETNS();
  for (int firstLoop = 0; firstLoop < 2; firstLoop++) {
    SCOPED_TRACE(firstLoop ? "first on loopback" : "first on every address");
    lan_loopback_only = firstLoop;
    ASSERT_EQ(lan_listen(), 0);
    // A naive copy that asks for address reuse.
    NsSocket s = ns_udp_socket();
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_FALSE(ns_bind(s, NS_ANY, LAN_PORT));
    EXPECT_FALSE(ns_bind(s, NS_LOOPBACK, LAN_PORT));
    ns_close(&s);
    // A real second copy of this module, in a child process.
    for (int childLoop = 0; childLoop < 2; childLoop++) {
      pid_t pid = fork();
      if (pid == 0) {
        lan_listen_stop();  // the child's copy of the parent's socket
        lan_loopback_only = childLoop;
        _exit(lan_listen() == -1 ? 0 : 1);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child on loopback " << childLoop;
    }
    lan_listen_stop();
  }
  // The other way round: someone else holds the port.
  NsSocket s = ns_udp_socket();
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_TRUE(ns_bind(s, NS_ANY, LAN_PORT));
  EXPECT_EQ(lan_listen(), -1);
  ns_close(&s);
  EXPECT_EQ(lan_listen(), 0);
}

// ---- with a real adapter: a veth pair inside the namespace ----

bool makeVeth() {
  if (system("ip link add v0 type veth peer name v1 >/dev/null 2>&1 && "
             "ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && "
             "ip link set v0 up && ip link set v1 up") != 0)
    return false;
  // Wait for the carrier, so that both ends count as operational.
  for (int i = 0; i < 300; i++) {
    NsAdapter a[16];
    int n = ns_adapters(a, 16), up = 0;
    for (int k = 0; k < n; k++)
      if (a[k].up && (a[k].ip >> 8) == (ip(10, 9, 0, 0) >> 8)) up++;
    if (up == 2) return true;
    ns_sleep_ms(10);
  }
  return false;
}

// Destination addresses of the datagrams that reach port 7847.
std::vector<std::string> destinations(NsSocket s) {
  std::vector<std::string> out;
  ns_sleep_ms(20);
  for (;;) {
    uint8_t buf[256];
    char ctl[256];
    iovec io{buf, sizeof buf};
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    if (recvmsg(s, &m, MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        memcpy(&pi, CMSG_DATA(c), sizeof pi);
        char t[32];
        uint32_t d = ntohl(pi.ipi_addr.s_addr);
        snprintf(t, sizeof t, "%u.%u.%u.%u", d >> 24, (d >> 16) & 255, (d >> 8) & 255, d & 255);
        out.push_back(t);
      }
  }
  return out;
}

TEST_F(Lan, WithARealAdapterAnnouncementsBroadcastUnlessRestrictedToLoopback) {
  NEED_NETNS();
  if (!makeVeth()) GTEST_SKIP() << "cannot make a veth pair inside the namespace";
  char addr[64];
  int radmin = -1;
  EXPECT_EQ(lan_best_address(addr, sizeof addr, &radmin), 1);
  EXPECT_EQ(std::string(addr).rfind("10.9.0.", 0), 0u) << addr;  // either end of the pair
  EXPECT_EQ(radmin, 0);

  NsSocket s = ns_udp_socket();
  int on = 1;
  setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ASSERT_TRUE(ns_bind(s, NS_ANY, LAN_PORT));
  lan_loopback_only = 0;
  lan_announce(7845, 2, 1);
  std::vector<std::string> open = destinations(s);
  EXPECT_NE(std::find(open.begin(), open.end(), "10.9.0.255"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), "127.0.0.1"), open.end());

  lan_announce_stop();
  lan_loopback_only = 1;
  lan_announce(7845, 2, 1);
  std::vector<std::string> closed = destinations(s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], "127.0.0.1");
  ns_close(&s);

  // A 26.x address on the adapter is preferred and reported as Radmin VPN.
  ASSERT_EQ(system("ip addr add 26.5.5.5/8 dev v1"), 0);
  EXPECT_EQ(lan_best_address(addr, sizeof addr, &radmin), 1);
  EXPECT_STREQ(addr, "26.5.5.5");
  EXPECT_EQ(radmin, 1);
}

}  // namespace

TBQ_NETNS_MAIN()
