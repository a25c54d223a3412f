// Discovery of hosts: the address rules over a fake adapter list, and the
// announcements on UDP inside a private network namespace (its loopback, and
// a veth pair made by the test for a real adapter).
#include <netinet/in.h>
#include <algorithm>
#include <map>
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

struct Lan : testing::Test {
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
};

// A datagram from the given local source address to 127.0.0.1:7847.
void sendFrom(uint32_t src, const std::vector<uint8_t>& d) {
  ns_socket s = ns_udp_socket();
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

int pollAll(std::vector<lan_game>& out) {
  out.assign(LAN_MAX_GAMES, lan_game{});
  int n = 0;
  for (int i = 0; i < 20; i++) {  // datagrams on the loopback arrive at once; allow a moment
    n = lan_poll(out.data(), LAN_MAX_GAMES);
    ns_sleep_ms(1);
  }
  n = lan_poll(out.data(), LAN_MAX_GAMES);
  out.resize((size_t)n);
  return n;
}

bool addLoopbackAddresses() {
  return system(
             "ip addr add 26.1.2.3/32 dev lo && ip addr add 192.168.1.5/32 dev lo && "
             "ip addr add 10.0.0.9/32 dev lo && ip addr add 192.168.0.2/32 dev lo") == 0;
}

TEST_F(Lan, AnnouncementLayoutAndRate) {
  NEED_NETNS();
  FakeClock clock;
  FakeAdapters fake({adapter("Ethernet", ip(10, 9, 0, 1))});
  ns_socket rx = ns_udp_socket();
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
  // A smaller max copies the first entries of the table, then sorts them.
  lan_game two[2];
  EXPECT_EQ(lan_poll(two, 2), 2);
  EXPECT_STREQ(two[0].addr, "192.168.1.5");
  EXPECT_STREQ(two[1].addr, "127.0.0.1");
}

TEST_F(Lan, EntriesAreKeyedByAddressAndPortAndBadDatagramsAddNothing) {
  NEED_NETNS();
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
  sendFrom(NS_LOOPBACK, announce(7845, "renamed", 2, 2));
  std::vector<uint8_t> longer = announce(7847, "long");
  longer.resize(300, 'x');  // longer datagrams are fine; only 40 bytes count
  sendFrom(NS_LOOPBACK, longer);
  ASSERT_EQ(pollAll(g), 3);
  int seen = 0;
  for (const lan_game& e : g) {
    if (e.port == 7845) {
      EXPECT_STREQ(e.name, "renamed");
      EXPECT_EQ(e.joined, 2);
      seen |= 1;
    }
    if (e.port == 7846) seen |= 2;
    if (e.port == 7847) seen |= 4;
  }
  EXPECT_EQ(seen, 7);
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
  ASSERT_EQ(lan_listen(), 0);
  int port = 1;
  // Each from an address of its own: one sender holds only a few places.
  for (const Case& c : cases) {
    sendFrom(NS_LOOPBACK + (uint32_t)port, announce(port, c.sent.c_str(), 2, 1, c.sent.size()));
    port++;
  }
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), (int)(sizeof cases / sizeof cases[0]));
  for (const lan_game& e : g) {
    ASSERT_GE(e.port, 1);
    ASSERT_LE(e.port, (int)(sizeof cases / sizeof cases[0]));
    const Case& c = cases[e.port - 1];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(e.name), c.shown);
  }
}

TEST_F(Lan, FoundGamesExpireAfterFourSeconds) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_EQ(lan_listen(), 0);
  sendFrom(NS_LOOPBACK, announce(1, "a"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), 1);
  clock.advance(2000);
  sendFrom(NS_LOOPBACK, announce(2, "b"));
  ASSERT_EQ(pollAll(g), 2);
  clock.advance(2000);  // game 1 is exactly 4 s old: still there
  lan_game out[16];
  EXPECT_EQ(lan_poll(out, 16), 2);
  clock.advance(1);
  ASSERT_EQ(lan_poll(out, 16), 1);
  EXPECT_EQ(out[0].port, 2);
  // Expiry goes on when no longer listening; the table stays until then.
  lan_listen_stop();
  EXPECT_EQ(lan_poll(out, 16), 1);
  clock.advance(2000);
  EXPECT_EQ(lan_poll(out, 16), 0);
}

// One sender holds at most four places, so that one PC announcing many
// games cannot keep the others out.
TEST_F(Lan, OneSenderHoldsFewPlaces) {
  NEED_NETNS();
  ASSERT_EQ(lan_listen(), 0);
  for (int p = 1; p <= 18; p++) sendFrom(NS_LOOPBACK, announce(p, "g"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), LAN_MAX_PER_SENDER);
  for (const lan_game& e : g) EXPECT_LE(e.port, LAN_MAX_PER_SENDER);
}

// Senders that fill the table with fake games (each as many as it may) do
// not keep a real host out: a sender new to a full table takes a place of
// one that holds several, until each holds one. The real host, once listed,
// stays listed while it announces.
TEST_F(Lan, FakeSendersThatFillTheTableKeepNoRealHostOut) {
  NEED_NETNS();
  FakeClock clock;
  struct Case {
    const char* what;
    int fakeSenders;  // each announces LAN_MAX_PER_SENDER games
    int realHosts;  // after the fakes, one game each
  };
  const Case cases[] = {
      {"four fake senders, as in the report", 4, 1},
      {"fakes filling the table", LAN_MAX_GAMES / LAN_MAX_PER_SENDER, 1},
      {"fakes filling the table, then many real hosts", LAN_MAX_GAMES / LAN_MAX_PER_SENDER,
       LAN_MAX_GAMES - LAN_MAX_GAMES / LAN_MAX_PER_SENDER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lan_listen(), 0);
    auto fakes = [&] {
      for (int s = 0; s < c.fakeSenders; s++)
        for (int p = 1; p <= LAN_MAX_PER_SENDER; p++) sendFrom(ip(127, 0, 1, s + 1), announce(9000 + p, "fake"));
    };
    fakes();
    std::vector<lan_game> g;
    ASSERT_EQ(pollAll(g), std::min(LAN_MAX_GAMES, c.fakeSenders * LAN_MAX_PER_SENDER));
    // The fakes go on announcing between the real hosts' announcements.
    for (int round = 0; round < 3; round++) {
      for (int h = 0; h < c.realHosts; h++) sendFrom(ip(127, 0, 2 + h / 200, 1 + h % 200), announce(7845, "real"));
      ASSERT_GT(pollAll(g), 0);
      fakes();
      ASSERT_GT(pollAll(g), 0);
      clock.advance(500);
    }
    std::vector<int> real(c.realHosts, 0);
    std::map<std::string, int> perSender;
    for (const lan_game& e : g) {
      perSender[e.addr]++;
      if (strcmp(e.name, "real") != 0) continue;
      int third = 0, last = 0;
      ASSERT_EQ(sscanf(e.addr, "127.0.%d.%d", &third, &last), 2) << e.addr;
      real[(size_t)((third - 2) * 200 + last - 1)]++;
    }
    for (int h = 0; h < c.realHosts; h++) EXPECT_EQ(real[(size_t)h], 1) << "real host " << h << " is not listed";
    // Every fake sender keeps a place too.
    for (int s = 0; s < c.fakeSenders; s++) {
      char a[32];
      snprintf(a, sizeof a, "127.0.1.%d", s + 1);
      EXPECT_GE(perSender[a], 1) << a;
    }
    lan_listen_stop();
  }
}

// A table full of senders that each hold one place keeps them: more senders
// (a flood of spoofed sources, say) find no place and push no listed host
// out.
TEST_F(Lan, ListedHostsStayWhenMoreSendersThanPlacesArrive) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_EQ(lan_listen(), 0);
  for (int h = 0; h < LAN_MAX_GAMES; h++) sendFrom(ip(127, 0, 1, h + 1), announce(7845, "listed"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  clock.advance(500);
  for (int h = 0; h < LAN_MAX_GAMES; h++) sendFrom(ip(127, 0, 2, h + 1), announce(7845, "flood"));
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  for (const lan_game& e : g) EXPECT_STREQ(e.name, "listed") << e.addr;
}

// The place a new sender takes from one that holds several is the game of
// that sender heard of longest ago (one that stopped announcing, say), not
// one it still announces.
TEST_F(Lan, ANewSenderTakesThePlaceHeardOfLongestAgo) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_EQ(lan_listen(), 0);
  // One sender with four games, the others with three, fill the table.
  const int others = (LAN_MAX_GAMES - LAN_MAX_PER_SENDER) / (LAN_MAX_PER_SENDER - 1);
  ASSERT_EQ(LAN_MAX_PER_SENDER + others * (LAN_MAX_PER_SENDER - 1), LAN_MAX_GAMES);
  for (int p = 1; p <= LAN_MAX_PER_SENDER; p++) sendFrom(ip(127, 0, 1, 1), announce(p, "many"));
  for (int s = 0; s < others; s++)
    for (int p = 1; p < LAN_MAX_PER_SENDER; p++) sendFrom(ip(127, 0, 2, s + 1), announce(p, "three"));
  std::vector<lan_game> g;
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  // The first sender goes on announcing all but its last game.
  clock.advance(1000);
  for (int p = 1; p < LAN_MAX_PER_SENDER; p++) sendFrom(ip(127, 0, 1, 1), announce(p, "many"));
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  sendFrom(ip(127, 0, 3, 1), announce(7845, "new"));
  ASSERT_EQ(pollAll(g), LAN_MAX_GAMES);
  std::vector<int> ports;
  bool newListed = false;
  for (const lan_game& e : g) {
    if (strcmp(e.addr, "127.0.1.1") == 0) ports.push_back(e.port);
    newListed = newListed || strcmp(e.name, "new") == 0;
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_TRUE(newListed);
  EXPECT_EQ(ports, std::vector<int>({1, 2, 3})) << "the game not heard of for 1 s goes";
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
      {"no players in all", 7, 0, 0, false},
      {"more present than taken", 8, 2, 3, false},
      {"far more present", 9, 1, 255, false},
      {"full", 10, 2, 2, true},
      {"nobody yet", 11, 2, 0, true},
      {"the highest port", 65535, 2, 1, true},
  };
  ASSERT_EQ(lan_listen(), 0);
  uint32_t src = NS_LOOPBACK;
  for (const Case& c : cases) sendFrom(src++, announce(c.port, "x", c.total, c.joined));
  std::vector<lan_game> g;
  pollAll(g);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool found = false;
    for (const lan_game& e : g)
      if (e.port == c.port) found = true;
    EXPECT_EQ(found, c.listed);
  }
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
    ns_socket s = ns_udp_socket();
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
  ns_socket s = ns_udp_socket();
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
std::vector<std::string> destinations(ns_socket s) {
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

  ns_socket s = ns_udp_socket();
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
