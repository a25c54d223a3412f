// Fresh joins of the real programs over a home router's upstream as the
// kernel shapes it (tests/host/shaped_link.sh: veth pairs between network
// namespaces, the link shaped by tc tbf with a tail-drop queue and every
// frame carried some ms late each way), beside a control pair that
// plays over the loopback at the same time. A host whose upstream carries
// the rate the README names sends the game to every fresh guest at its first
// call; a host whose upstream is too slow says so, with the rate it needs,
// and the guest hears it.
//
// The long measurement (many joins, other rates, queues and delays, and a
// guest behind a relay that takes the game at once, as a proxy does) is
// tests/host/shaped_table.sh, run by hand: see its head.
#include <gtest/gtest.h>

#include <regex>
#include <string>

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
};
const ShapedCase kShaped[] = {
    // Reno loses packets at the router's queue as a home PC's system does.
    {"Up256Queue32k", 256, 32768, 80, 3, "path", "reno", true},
    {"Up128Queue32k", 128, 32768, 80, 1, "path", "reno", false},
};
void PrintTo(const ShapedCase& c, std::ostream* os) { *os << c.name; }

struct ShapedLink : testing::TestWithParam<ShapedCase> {};

// Runs the script for the case; its output.
std::string runShaped(const ShapedCase& c, const Sandbox& box) {
  std::string cmd = "RATE=" + std::to_string(c.kbit) + " QUEUE=" + std::to_string(c.queue) +
                    " DELAY=" + std::to_string(c.delayMs) + " JOINS=" + std::to_string(c.joins) +
                    " MODE=" + c.mode + " CC=" + c.cc + " PATIENCE=40 sh '" TBQ_SOURCE_DIR "/tests/host/shaped_link.sh' '" +
                    programPath + "' '" + imagePath + "' '" + relayPath + "' '" + box.dir + "out' 2>&1";
  int st = -1;
  return commandOutput(cmd, &st);
}

TEST_P(ShapedLink, EachFreshJoinIsSentTheGameOrToldTheTrueCause) {
  NEED_TEST_PROGRAM();
  if (!relayPath || system("unshare -rn tc -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and network namespaces with tc here";
  const ShapedCase& c = GetParam();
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
  for (const char* never : {"other callers held", "did not play", "stalled", "460 kbit/s", "the 5 s this host"})
    EXPECT_EQ(out.find(never), std::string::npos) << never;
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

}  // namespace
