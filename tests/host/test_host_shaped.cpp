// Fresh joins of the real programs over a home router's upstream as the
// kernel shapes it (tests/host/shaped_link.sh: veth pairs between network
// namespaces, the link shaped by tc tbf with a tail-drop queue and every
// frame carried some ms late each way), beside a control pair that
// plays over the loopback at the same time. A host whose upstream carries
// the rate docs/online.md names sends the game to every fresh guest at its first
// call, also through a near-stop of its upstream; a host whose upstream is
// too slow says so, with the rate it needs, and the guest hears it.
//
// The long measurement (many joins, other rates, queues and delays, and a
// guest behind a relay that takes the game at once, as a proxy does) is
// tests/host/shaped_table.sh, run by hand: see its head.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_host_first.h"
#include "test_host_sandbox.h"

namespace {

#ifdef TBQ_DELAY_RELAY_PROGRAM
const char* relayPath = TBQ_DELAY_RELAY_PROGRAM;
#else
const char* relayPath = nullptr;
#endif

struct ShapedCase {
  const char* name;
  int kbit, queue, delayMs, joins;
  const char* mode;  // "path", "relay" or "proxy" (see the script)
  const char* cc;  // the host's congestion control ("": the system's)
  bool joinsAll;  // every join gets in at its first call; else each is told the link is too slow
  int secondMs = 0;  // a second guest from another address calls this many ms after each (0: none)
  const char* stop = "";  // AT/MS: the upstream nearly stops MS ms from AT ms after each call ("": never)
};
const ShapedCase kShaped[] = {
    // Reno loses packets at the router's queue as a home PC's system does.
    {"Up256Queue32k", 256, 32768, 80, 3, "path", "reno", true},
    {"Up128Queue32k", 128, 32768, 80, 1, "path", "reno", false},
    // A second caller 0.2 s after the first, while the first one's game
    // fills the upstream: told to wait for it, never charged for it.
    {"Up256SecondCaller", 256, 32768, 80, 2, "path", "reno", true, 200},
    // BBR loses nothing as the upstream nearly stops for 2 s just before
    // the fifth second (no recovery told): the link has shown 400 kbit/s,
    // and the game comes in time at that.
    {"Up400NearStopBbr", 400, 32768, 80, 1, "path", "bbr", true, 0, "2500/2000"},
};
void PrintTo(const ShapedCase& c, std::ostream* os) { *os << c.name; }

struct ShapedLink : testing::TestWithParam<ShapedCase> {};

// Runs the script for the case; its output.
std::string runShaped(const ShapedCase& c, const Sandbox& box) {
  std::string cmd = "RATE=" + std::to_string(c.kbit) + " QUEUE=" + std::to_string(c.queue) +
                    " DELAY=" + std::to_string(c.delayMs) + " JOINS=" + std::to_string(c.joins) +
                    " MODE=" + c.mode + " CC=" + c.cc + (c.secondMs ? " SECOND=" + std::to_string(c.secondMs) : "") +
                    " STOP=" + c.stop +
                    " PATIENCE=40 sh '" TBQ_SOURCE_DIR "/tests/host/shaped_link.sh' '" +
                    programPath + "' '" + imagePath + "' '" + relayPath + "' '" + box.dir + "out' 2>&1";
  int st = -1;
  return commandOutput(cmd, &st);
}

TEST_P(ShapedLink, EachFreshJoinIsSentTheGameOrToldTheTrueCause) {
  NEED_TEST_PROGRAM();
  if (!relayPath || system("unshare -rn tc -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and network namespaces with tc here";
  const ShapedCase& c = GetParam();
  int st = -1;
  std::string ccs = commandOutput("cat /proc/sys/net/ipv4/tcp_available_congestion_control", &st);
  if (*c.cc && ccs.find(c.cc) == std::string::npos) GTEST_SKIP() << "no " << c.cc << " congestion control here";
  // The joins and the control pair run in real time: the processor first
  // for them (before the script enters its namespaces).
  programsFirst();
  printf("the programs ran %s\n", firstWords(programsGotFirst()));
  Sandbox box(false);
  std::string out = runShaped(c, box);
  printf("%s", out.c_str());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("\nsummary: ([0-9]+) of ([0-9]+) joined at the first call, ([0-9]+) later, "
                                           "([0-9]+) not; the control pair ran [0-9]+ frames in [0-9.]+ s \\(([0-9.]+) "
                                           "frames a second\\)")))
      << out;
  EXPECT_EQ(std::stoi(m[2].str()), c.joins);
  // The control pair played at full speed: the machine was not too busy for
  // the measure to mean anything.
  EXPECT_GE(std::stod(m[5].str()), 50.0);
  // A guest that reads all it is sent never took no more.
  for (const char* never :
       {"other callers held", "did not play", "stalled", "took no more", "460 kbit/s", "the 5 s this host"})
    EXPECT_EQ(out.find(never), std::string::npos) << never;
  if (c.secondMs) {
    // Each second caller is told the host sends the game to the first.
    std::regex told("\n  second: online: the host is sending the game to another caller - try again in [0-9]+ s\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), told), std::sregex_iterator()), c.joins)
        << "a second caller was not told the host sends the game to another";
  }
  if (c.joinsAll) {
    EXPECT_EQ(std::stoi(m[1].str()), c.joins);
    EXPECT_EQ(out.find("too slow"), std::string::npos);
    return;
  }
  EXPECT_EQ(std::stoi(m[1].str()) + std::stoi(m[3].str()), 0);
  // Both PCs say the link is too slow to send the game, and the rate the host needs.
  EXPECT_TRUE(std::regex_search(out, std::regex("  host: online: dropped a caller that was sent the game \\(the link "
                                                "is too slow to send the game: [^\n]*needs about 2[0-9]0 kbit/s")))
      << "the host does not say the link is too slow";
  EXPECT_TRUE(std::regex_search(out, std::regex("  guest: online: the link is too slow to send the game: [^\n]*the "
                                                "host needs about 2[0-9]0 kbit/s upstream")))
      << "the guest is not told the link is too slow";
}

INSTANTIATE_TEST_SUITE_P(Tbf, ShapedLink, testing::ValuesIn(kShaped),
                         [](const testing::TestParamInfo<ShapedCase>& i) { return std::string(i.param.name); });

// ---- a link that goes silent both ways (tests/host/silent_link.sh) ----

// Runs the script in `mode` ("gaps" or "outage"); its output.
std::string runSilent(const char* mode, int gaps, const Sandbox& box) {
  std::string cmd = std::string("MODE=") + mode + " GAPS=" + std::to_string(gaps) + " sh '" TBQ_SOURCE_DIR
                    "/tests/host/silent_link.sh' '" + programPath + "' '" + imagePath + "' '" + box.dir + "out' 2>&1";
  int st = -1;
  return commandOutput(cmd, &st);
}

const char* const kSilentSaid =
    "online: the link between the PCs carried nothing either way at times - look at the network (the Wi-Fi, the "
    "cables, the router): neither PC is at fault; the game waits for it and charges nobody\n";
const char* const kSilentEnd =
    "online: connection lost (the link between the PCs carried nothing either way for 5 s - look at the network (the "
    "Wi-Fi, the cables, the router): neither PC is at fault) - continuing single-player\n";

bool saidBy(const std::string& out, const std::string& who, const std::string& line) {
  return out.find("\n" + who + ": " + line) != std::string::npos;
}

// Ten silences of 1.075 s, one every 3 s: both PCs say the link goes silent,
// with the network as the advice, and the host's account holds next to
// nothing for the guest (each silence would put about half a second there
// if it were the guest's).
TEST(SilentLink, SilencesBothWaysAreSaidAsTheLinkAndChargeNobody) {
  NEED_TEST_PROGRAM();
  if (system("unshare -rn ip link add br0 type bridge > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and network namespaces with bridges here";
  Sandbox box(false);
  std::string out = runSilent("gaps", 10, box);
  printf("%s", out.c_str());
  ASSERT_NE(out.find("\nsilent: done"), std::string::npos) << out;
  EXPECT_TRUE(saidBy(out, "host", kSilentSaid)) << out;
  EXPECT_TRUE(saidBy(out, "guest", kSilentSaid)) << out;
  EXPECT_EQ(out.find("held the game"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("\nhost: online: the link to player 2 ran [0-9]+ frames in ([0-9.]+) s .*\\(([0-9.]+) "
                                           "s on its address's account")))
      << out;
  EXPECT_GE(std::stod(m[1].str()), 30.0) << "the guest left before the silences were over";
  EXPECT_LE(std::stod(m[2].str()), 1.5);
}

// An outage of 6 s: both PCs end the link as the link's, with the network as
// the advice, and a new call from the guest's address right after it plays
// (it is not made to wait, nor told its PC sent no input).
TEST(SilentLink, AnOutageEndsTheLinkAsTheLinksAndTheNextCallPlays) {
  NEED_TEST_PROGRAM();
  if (system("unshare -rn ip link add br0 type bridge > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and network namespaces with bridges here";
  Sandbox box(false);
  std::string out = runSilent("outage", 0, box);
  printf("%s", out.c_str());
  ASSERT_NE(out.find("\nsilent: done"), std::string::npos) << out;
  EXPECT_TRUE(saidBy(out, "host", kSilentEnd)) << out;
  EXPECT_TRUE(saidBy(out, "guest", kSilentEnd)) << out;
  EXPECT_TRUE(saidBy(out, "guest2", "online: connected, playing as player 2")) << out;
  EXPECT_EQ(out.find("no input"), std::string::npos) << out;
}

}  // namespace
