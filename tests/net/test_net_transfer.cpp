// The game sent to a caller over links of several speeds, on the fake clock:
// a caller that still takes the game at a steady rate when its first 5 s
// are over goes on within what is left of the callers' allowance, and
// becomes the partner when it has it in time; one too slow for that is cut,
// told that the link is too slow to send the game and the upstream it needs,
// and never that it did not play; one that stops taking it within its first
// 5 s is cut as one that did not play, within the bounds that held before,
// and one that stops taking it after it went on is cut as one that took no
// more (nothing lost or in flight), or, its segments in flight, as one
// whose link stalled. One
// whose link has shown a rate that would take the game within a fresh
// allowance, spent by others or by a slow spell or near-stop of its own, is
// never too slow: it waits its turn for that room and plays then. Where the host's system does
// not tell what the caller's side acknowledged, a caller that takes the game
// steadily is never cut as one that had it all and did not play while a send
// buffer of it may still be on its way.
#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "net_bye.h"
#include "net_host.h"
#include "net_internal.h"
#include "test_net_common.h"

namespace {

using namespace fakecall;

// The host's send buffer where its system does not tell what the caller's
// side acknowledged (the system makes it twice that: some 3 s of the game
// at 256 kbit/s, more than NET_PROVE_MS).
constexpr int kUntoldBuffer = 49152;

// Every test leaves the system's word on its connections as it found it.
struct Transfer : LinkTest {
  void TearDown() override {
    ns_delivery_hook = nullptr;
    LinkTest::TearDown();
  }
  // A fresh host for the next case of a test that runs several, listening
  // on the case's fake clock (made before this), its lines captured;
  // `want`: the bytes of the game it sends.
  void hostAfresh(size_t* want) {
    TearDown();
    SetUp();
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    *want = gameBytes(snes);
  }
};

// A caller that reads the game at `rate` bytes a second of the fake clock
// until `changeAt` ms after its HELLO, then at `after`; it plays (its
// receipt and first input) as soon as it has the whole game.
struct RateCase {
  const char* name;
  uint32_t rate;
  uint32_t changeAt;
  uint32_t after;
  // STOPS_LATE: it took the game at a rate that would let it go on past
  // its first 5 s, and then took nothing. HELD: cut when the callers'
  // allowance is spent or has no room left for it, its address not made to
  // wait as one that did not play.
  enum { PLAYS, TOO_SLOW, STALLED, STOPS_LATE, HELD } ends;
  uint32_t cutFrom, cutBy;  // the fake ms after its HELLO it is cut or plays within
  std::string line;  // what the host's log says of it, a pattern
  bool answers = true;  // it plays once it has the whole game
  // The host's system does not tell what the caller's side acknowledged
  // (as Windows before 10 1703), and its sockets have a send buffer of
  // kUntoldBuffer.
  bool untold = false;
  bool receiptOnly = false;  // it sends its receipt back and never its first input
  // From `pauseAt` ms after its HELLO it takes nothing for `pauseMs`, and
  // then at once what it would have taken meanwhile: as a packet lost and
  // sent again holds what its side acknowledged still while the data
  // behind it arrives, where the system tells nothing of that data.
  uint32_t pauseAt = 0, pauseMs = 0;
};

// The host's lines, as patterns: a caller dropped while it was sent the
// game, and why; one taking it at a steady rate; an address made to wait.
const std::string kDropped = "online: dropped a caller that was sent the game \\(";
const std::string kNotIn5s = kDropped + "it did not take the game within 5 s\\)\n";
const std::string kTooSlow = kDropped + "the link is too slow to send the game: ";
const std::string kStoodStill = kDropped + "the game stood still its longest for callers that did not play\\)\n";
const std::string kSteady =
    "online: a caller from 127\\.0\\.0\\.1 takes the game at a steady rate \\([0-9]+ of 266 KB in 5\\.0 s \\(about ";
const std::string kGoesOn = "\\)\\): it may go on while that rate holds\n";
// The rate it is judged by (the best of the others), after its rates since
// its HELLO and lately.
const std::string kBest = ", [0-9]+ kbit/s at best";
const std::string kStalled = kDropped + "its link stalled: nothing came for ";
const std::string kNoMore = kDropped + "its side took no more of the game: nothing for ";
const std::string kDidNotPlay =
    "online: 127\\.0\\.0\\.1 was sent the game and did not play: it is not served again for 60 s\n";

const RateCase kRates[] = {
    // 256 kbit/s: the game takes about 8.5 s, within the callers' 10 s.
    {"Steady256kbit", 32000, 0, 32000, RateCase::PLAYS, NET_SERVE_MS, NET_HOLD_MS,
     kSteady + "2[4-6][0-9] kbit/s since its HELLO, 2[3-6][0-9] kbit/s in the last 1\\.[0-9] s, 2[3-6][0-9] kbit/s at best" +
         kGoesOn},
    // 128 kbit/s: about 17 s, which no allowance gives: cut at 5 s.
    {"Steady128kbit", 16000, 0, 16000, RateCase::TOO_SLOW, NET_SERVE_MS, NET_SERVE_MS + kPassMs,
     kTooSlow + "[0-9]+ of 266 KB in 5\\.0 s \\(about 1[23][0-9] kbit/s since its HELLO, [0-9]+ kbit/s in the last "
                "1\\.[0-9] s, 1[0-9][0-9] kbit/s at best\\); sending it in time needs about 250 kbit/s of this PC's "
                "upstream\\)\n"
                "online: the link to 127\\.0\\.0\\.1 is too slow to send the game: it is not served again for 60 s\n"},
    // 32 kbit/s for most of its first 4 s, then 400 kbit/s: at 5 s its rate
    // lately is too slow still, and told with the rates it was judged by.
    {"FastTooLate", 4000, 4500, 50000, RateCase::TOO_SLOW, NET_SERVE_MS, NET_SERVE_MS + kPassMs,
     kTooSlow + "[0-9]+ of 266 KB in 5\\.0 s \\(about [0-9]+ kbit/s since its HELLO, [0-9]+ kbit/s in the last "
                "[0-9.]+ s, [0-9]+ kbit/s at best\\)"},
    // A few bytes at a time open no window the host sees: it takes nothing.
    {"Trickles", 200, 0, 200, RateCase::STALLED, NET_SERVE_MS, NET_SERVE_MS + kPassMs, kNotIn5s},
    // Steady past 5 s, then slower than the rest of the allowance takes:
    // its link has shown a rate above what is needed, so it is not too
    // slow: it waits for room in a fresh allowance, the line saying the
    // rates.
    {"SlowsDown", 32000, 6000, 8000, RateCase::HELD, 6000, 8000,
     "it may go on while that rate holds\n(.|\n)*online: the caller from 127\\.0\\.0\\.1 took [0-9]+ of 266 KB in "
     "[0-9.]+ s \\(about [0-9]+ kbit/s since its HELLO, [0-9]+ kbit/s in the last [0-9.]+ s, 2[4-6][0-9] kbit/s at "
     "best\\); at that rate the game takes [0-9.]+ s of the callers' 10 s a minute"},
    // It stops reading just before its fifth second, at a rate that would
    // let it go on: it goes on (that may be a loss recovered), and once it
    // took nothing for a second, nothing lost or in flight (the kernel says
    // so of this connection), it is cut as one that took no more, not as a
    // stalled link.
    {"StopsReadingAtItsFifthSecond", 48000, 4400, 0, RateCase::STOPS_LATE, 5300, 5400 + kPassMs,
     kSteady + "[0-9]+ kbit/s since its HELLO, [0-9]+ kbit/s in the last 1\\.[0-9] s" + kBest + kGoesOn + kNoMore +
         "1\\.0 s after [0-9]+ of 266 KB in 4\\.[0-9] s, with nothing lost or on its way\\)\n"},
    // Past 5 s at 320 kbit/s, near the end, it stops reading: said so, and
    // its address waits, told that as its address's wait.
    {"StopsReadingAfterGoingOn", 40000, 6000, 0, RateCase::STOPS_LATE, 6500, 8000,
     kNoMore +
         "[12]\\.[0-9] s after [0-9]+ of 266 KB in [5-7]\\.[0-9] s, with nothing lost or on its way\\)\n"
         "online: 127\\.0\\.0\\.1 took no more of the game it was sent: it is not served again for 60 s\n"
         "online: turned away a caller from 127\\.0\\.0\\.1 \\(it took no more of the game it was sent 0 s ago; it "
         "is served again in 60 s\\)\n"},
    // At 256 kbit/s a second with nothing acknowledged, then the rest at
    // once, as a loss recovered where the system does not tell: judged at
    // its fifth second inside that second, it is neither a slow link nor a
    // stalled one, and plays.
    {"RecoversALossAtItsFifthSecond", 32000, 0, 32000, RateCase::PLAYS, NET_SERVE_MS, NET_HOLD_MS,
     kSteady + "[12][0-9][0-9] kbit/s since its HELLO, [0-9]+ kbit/s in the last 1\\.[0-9] s" + kBest + kGoesOn, true,
     true,
     false, 4300, 1000},
    // Takes a part at once and then nothing: as before, it did not play.
    {"StopsEarly", 64000, 1500, 0, RateCase::STALLED, NET_SERVE_MS, NET_SERVE_MS + kPassMs, kNotIn5s + kDidNotPlay},
    {"ReadsNothing", 0, 0, 0, RateCase::STALLED, NET_SERVE_MS, NET_SERVE_MS + kPassMs, kNotIn5s},
    // Takes it all steadily and never plays: cut when the callers' 10 s are
    // spent, and its address waits as one that did not play.
    {"TakesAllNeverPlays", 32000, 0, 32000, RateCase::STALLED, NET_HOLD_MS - kPassMs, NET_HOLD_MS + kPassMs,
     kStoodStill + kDidNotPlay, false},
    // The same where the system does not tell: every byte handed over
    // counted as taken, it would seem to have had it all some 2 s before it
    // has, and be cut as one that did not play.
    {"Steady256kbitUntold", 32000, 0, 32000, RateCase::PLAYS, NET_SERVE_MS, NET_HOLD_MS,
     kSteady + "2[0-6][0-9] kbit/s since its HELLO, 2[0-6][0-9] kbit/s in the last 1\\.[0-9] s" + kBest + kGoesOn, true,
     true},
    // Never playing there, it is not known to have had it all: it is cut
    // when the callers' 10 s are spent, and not told that it did not play.
    {"TakesAllNeverPlaysUntold", 32000, 0, 32000, RateCase::HELD, NET_HOLD_MS - kPassMs, NET_HOLD_MS + kPassMs,
     kStoodStill, false, true},
    // Its receipt says it had it all: 2 s later without its first input it
    // did not play.
    {"ReceiptOnlyUntold", 64000, 0, 64000, RateCase::STALLED, NET_SERVE_MS, NET_SERVE_MS + NET_PROVE_MS,
     kDropped +
         "it did not start playing within 2 s of taking the whole "
         "game\\)\n" +
         kDidNotPlay,
     true, true, true},
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

struct Rates : Transfer, testing::WithParamInterface<RateCase> {
  void TearDown() override {
    ns_unacked_untold = false;
    Transfer::TearDown();
  }
};

TEST_P(Rates, ACallerTakingTheGameSteadilyGoesOnAndOneTooSlowIsToldSo) {
  NEED_NETNS();
  const RateCase& c = GetParam();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  ns_unacked_untold = c.untold;
  if (c.untold) {
    // The callers' sockets take it from the listening one.
    ASSERT_EQ(setsockopt(net->listen_sock, SOL_SOCKET, SO_SNDBUF, &kUntoldBuffer, sizeof kUntoldBuffer), 0);
  }
  testing::internal::CaptureStdout();
  NsSocket s = connectLoopback(kPort, kRcvBuf);
  ASSERT_NE(s, NS_INVALID);
  std::vector<uint8_t> hello, game, buf(1 << 16);
  putMsg(hello, MSG_HELLO, helloPayload(kLinkCrc));
  ASSERT_TRUE(sendAllRaw(s, hello));
  const size_t want = gameBytes(snes);
  uint32_t served = 0, endedAt = 0;
  double budget = 0;
  bool closed = false;
  for (uint32_t t = 0; t < 3 * NET_HOLD_MS && !endedAt; t += kPassMs) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    if (!served && net->handshake.callers[0].phase != CALLER_HELLO) served = net->handshake.callers[0].served;
    if (net->state == NET_PLAYING || (served && net->handshake.callers[0].sock == NS_INVALID)) {
      endedAt = fakeNow - served;
      break;
    }
    if (!served || closed) continue;
    budget += (fakeNow - served < c.changeAt ? c.rate : c.after) * (double)kPassMs / 1000;
    if (fakeNow - served >= c.pauseAt && fakeNow - served < c.pauseAt + c.pauseMs) continue;
    while (budget >= 1 && game.size() < want) {
      int r = recvSettled(s, buf.data(), (int)std::min({buf.size(), want - game.size(), (size_t)budget}));
      if (r <= 0) {
        closed = r != NS_AGAIN;
        break;
      }
      game.insert(game.end(), buf.begin(), buf.begin() + r);
      budget -= r;
    }
    if (game.size() == want && c.answers) {
      std::vector<uint8_t> answer = answerTo(game, kDelay);
      if (c.receiptOnly) answer.resize(NET_HEADER + NET_RECEIPT_LEN);
      ASSERT_TRUE(sendAllRaw(s, answer));
      game.push_back(0);  // answered once
    }
  }
  ASSERT_NE(endedAt, 0u) << testing::internal::GetCapturedStdout();
  EXPECT_GE(endedAt, c.cutFrom);
  EXPECT_LE(endedAt, c.cutBy);
  EXPECT_EQ(net->state == NET_PLAYING, c.ends == RateCase::PLAYS);
  // The same address calls again (from a new connection) after the cut.
  std::vector<uint8_t> bye;
  if (c.ends != RateCase::PLAYS) {
    NsSocket again = connectLoopback(kPort);
    ASSERT_TRUE(sendAllRaw(again, hello));
    // Until the whole goodbye came (its header says its length).
    auto whole = [&] { return bye.size() >= NET_HEADER && bye.size() >= NET_HEADER + netlink::rd32(bye.data() + 1); };
    for (int i = 0; i < 2000 && !whole(); i++) {
      net_host_poll(net, snes);
      int r = recvSettled(again, buf.data(), (int)buf.size());
      if (r > 0) bye.insert(bye.end(), buf.begin(), buf.begin() + r);
      else if (r != NS_AGAIN) break;
      else ns_wait(again, false, 1);
    }
    ns_close(&again);
  }
  std::string out = testing::internal::GetCapturedStdout();
  printf("%s: %s %u ms after its HELLO\n", c.name, c.ends == RateCase::PLAYS ? "plays" : "cut", (unsigned)endedAt);
  EXPECT_TRUE(std::regex_search(out, std::regex(c.line))) << out;
  if (c.ends == RateCase::PLAYS) {
    EXPECT_EQ(out.find("online: connected, playing as player 1"), out.rfind("online: ")) << out;
  }
  if (c.ends == RateCase::TOO_SLOW) {
    EXPECT_EQ(out.find("did not play"), std::string::npos) << out;
    // Told the same, with the rate the game needs and the rate that went.
    ASSERT_EQ(bye.size(), (size_t)NET_HEADER + 6) << out;
    EXPECT_EQ(bye[0], MSG_BYE);
    EXPECT_EQ(bye[NET_HEADER], BYE_SEND_TOO_SLOW);
    EXPECT_GE(bye[NET_HEADER + 1], NET_COOL_MS / 1000 - (c.cutBy + 999) / 1000);
    uint32_t need = bye[NET_HEADER + 2] | bye[NET_HEADER + 3] << 8,
             went = bye[NET_HEADER + 4] | bye[NET_HEADER + 5] << 8;
    EXPECT_EQ(need, 250u);
    EXPECT_LE(went, std::max(c.rate, c.after) * 8 / 1000 + 20);
    // The host's window says why, and the upstream it needs, for a while.
    EXPECT_TRUE(std::regex_match(net->status,
                                 std::regex(".* - waiting for player 2 - player 2 did not join: this PC's upstream sent "
                                            "the game at about 1[0-9][0-9] kbit/s at best, and sending it in time "
                                            "needs about 250 kbit/s")))
        << net->status;
    // Both name the one rate it was judged by, the best of the rates the
    // log gives.
    std::smatch logged, shown;
    ASSERT_TRUE(std::regex_search(out, logged, std::regex("kbit/s since its HELLO, ([0-9]+) kbit/s in the last "
                                                          "[0-9.]+ s, ([0-9]+) kbit/s at best\\)"))) << out;
    std::string status = net->status;
    ASSERT_TRUE(std::regex_search(status, shown, std::regex("about ([0-9]+) kbit/s at best"))) << status;
    EXPECT_EQ(logged[2], shown[1]) << out << status;
    EXPECT_GE(std::stoi(logged[2]), std::stoi(logged[1])) << out;
    clock.advance(30000);
    net_host_poll(net, snes);
    EXPECT_EQ(std::string(net->status), std::string(net->wait_status));
  }
  if (c.ends == RateCase::HELD) {
    EXPECT_EQ(out.find("did not play: it is not served again"), std::string::npos) << out;
    ASSERT_GE(bye.size(), (size_t)NET_HEADER + 2) << out;
    EXPECT_EQ(bye[NET_HEADER], BYE_HELD);
  }
  if (c.ends == RateCase::STALLED) {
    ASSERT_GE(bye.size(), (size_t)NET_HEADER + 2) << out;
    EXPECT_EQ(bye[NET_HEADER], BYE_COOLING);
  }
  if (c.ends == RateCase::STOPS_LATE) {
    EXPECT_EQ(out.find("within 5 s"), std::string::npos) << out;
    // Told that its side took no more: the rate that came is none, and
    // the byte behind it says so.
    ASSERT_EQ(bye.size(), (size_t)NET_HEADER + 7) << out;
    EXPECT_EQ(bye[NET_HEADER + 6], 1);
    EXPECT_EQ(bye[NET_HEADER], BYE_SEND_TOO_SLOW);
    EXPECT_GE(bye[NET_HEADER + 1], NET_COOL_MS / 1000 - 1);
    EXPECT_EQ(bye[NET_HEADER + 4] | bye[NET_HEADER + 5] << 8, 0);
    EXPECT_EQ(bye[NET_HEADER + 2] | bye[NET_HEADER + 3] << 8, 250);
    // The host's window says so, and that its upstream is not the cause
    // (it sent all it was let): no advice to free it.
    EXPECT_TRUE(std::regex_match(net->status,
                                 std::regex(".* - waiting for player 2 - player 2 did not join: its side took no more "
                                            "of the game after [0-9]+ of 266 KB, with nothing lost on the way \\(not "
                                            "this PC's upstream\\)")))
        << net->status;
  }
  ns_close(&s);
}

INSTANTIATE_TEST_SUITE_P(Transfer, Rates, testing::ValuesIn(kRates),
                         [](const testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// What the fake system tells of a caller's connection while `told` is set
// (a loss recovery, segments in flight): ns_delivery's replacement.
NsDelivery fakeTold;
bool fakeDelivery(NsSocket, NsDelivery* d) {
  *d = fakeTold;
  return true;
}

// A caller that takes the game at `rate` bytes a second of the fake clock
// but for `stopMs` from `stopAt` ms after its HELLO, when it takes it at
// `stopRate` (with `catchUp`, then at once what it did not take meanwhile),
// its system telling `told` then and nothing else before or after.
struct StopCase {
  const char* name;
  uint32_t rate, stopAt, stopMs, stopRate;
  bool catchUp;
  NsDelivery told;
  bool plays;
  const char* line;  // what the host's log says, a pattern
  const char* status = nullptr;  // what the host's window says after, a pattern (nullptr: not looked at)
};
const StopCase kStops[] = {
    // 400 kbit/s, then 3 s at some 48 kbit/s while the connection
    // recovers losses, judged at its fifth second inside that: its rate
    // since its HELLO is too slow, but its link carried 400 kbit/s before
    // the recovery, and the rest comes in time at that.
    {"NearStopWhileRecovering", 50000, 2000, 3000, 6000, false, {0, true, true}, true, "it may go on while"},
    // 320 kbit/s, then a lost tail: its segments in flight, the system
    // waiting on its retransmit timer for 1.5 s, then the rest at once.
    {"LostTailOnItsTimer", 40000, 5500, 1500, 0, true, {0, false, true}, true, "it may go on while"},
    // The same with nothing in flight (its side's window shut: it reads
    // nothing): it took no more, after a second; the link did not stall.
    {"StopWithNothingInFlight", 40000, 5500, 1500, 0, true, {0, false, false}, false,
     "its side took no more of the game: nothing for 1\\.0 s after [0-9]+ of 266 KB in 5\\.[0-9] s, with nothing "
     "lost or on its way\\)\nonline: 127\\.0\\.0\\.2 took no more of the game it was sent: it is not served again",
     ".* - player 2 did not join: its side took no more of the game after [0-9]+ of 266 KB, with nothing lost on the "
     "way \\(not this PC's upstream\\)"},
    // Segments in flight and none acknowledged for 2.5 s: its link
    // stalled, which end the host cannot tell; its window names the end it
    // can free.
    {"StallWithSegmentsInFlight", 40000, 5500, 4000, 0, false, {0, false, true}, false,
     "its link stalled: nothing came for 2\\.5 s after [0-9]+ of 266 KB in 5\\.[0-9] s\\)\nonline: the link to "
     "127\\.0\\.0\\.2 stalled while it was sent the game: it is not served again",
     ".* - player 2 did not join: the link stalled while the game was sent; if this PC's upstream is busy, free it "
     "\\(sending the game in time needs about 250 kbit/s of it\\)"},
    // 400 kbit/s, then 2.7 s with nothing acknowledged and no loss told
    // (segments in flight, as the upstream nearly stops under a congestion
    // control that loses nothing), judged at its fifth second just after:
    // its rates since its HELLO and lately are too slow, but its link has
    // shown 400 kbit/s, and the rest comes in time at that.
    {"NearStopWithoutALoss", 50000, 2000, 2700, 0, false, {0, false, true}, true, "it may go on while"},
    // The same at 300 kbit/s: the stop leaves too little of the callers'
    // 10 s for the rest, but a fresh allowance would do: it waits for
    // room, and the host's window says the game came slower than the link
    // carried at best.
    {"NearStopWithoutALossAt300kbit", 37500, 2000, 2700, 0, false, {0, false, true}, false,
     "at that rate the game takes [0-9.]+ s of the callers' 10 s a minute, and callers held it [0-9.]+ s in the "
     "last minute, [0-9.]+ s of them this one's own: it is told to call again in",
     ".* - player 2 did not join yet: the game came at about [0-9]+ kbit/s on average, below the 2[89][0-9] kbit/s "
     "its link carried at best, and would not come within the 10 s a minute the host gives callers.*"},
    // 272 kbit/s, then nothing acknowledged from 7.7 s on (no loss told,
    // segments in flight) until the callers' 10 s, its own, are spent, the
    // rest not come in as long as it needed: its link stalled after it went
    // on, and it is told that, not that callers held the game and did not
    // play.
    {"LateNearStopSpendsTheAllowance", 34000, 7700, 5000, 0, false, {0, false, true}, false,
     "its link stalled: nothing came for 2\\.[0-4] s",
     ".* - player 2 did not join: the link stalled while the game was sent; if this PC's upstream is busy, free it "
     "\\(sending the game in time needs about 250 kbit/s of it\\)"},
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
struct Stops : Transfer, testing::WithParamInterface<StopCase> {};

TEST_P(Stops, ALinkThatRecoversIsJudgedByWhatItCarries) {
  NEED_NETNS();
  const StopCase& c = GetParam();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  Reader r;
  r.call(NS_LOOPBACK + 1, want);
  uint32_t served = 0;
  for (uint32_t t = 0; t < 2 * NET_HOLD_MS && net->state != NET_PLAYING && !r.closed; t += kPassMs) {
    uint32_t at = served ? fakeNow + kPassMs - served : 0;
    bool stopped = served && at >= c.stopAt && at < c.stopAt + c.stopMs;
    // Told until what it takes after the stop is seen, a pass later.
    fakeTold = c.told;
    ns_delivery_hook = served && at >= c.stopAt && at < c.stopAt + c.stopMs + kPassMs ? fakeDelivery : nullptr;
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    if (!served && net->handshake.callers[0].phase != CALLER_HELLO) served = net->handshake.callers[0].served;
    if (!served) continue;
    if (!stopped) r.read(c.rate, kPassMs);
    else if (c.catchUp) r.budget += c.rate * (double)kPassMs / 1000;
    else r.read(c.stopRate, kPassMs);
  }
  ns_delivery_hook = nullptr;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(net->state == NET_PLAYING, c.plays) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(c.line))) << out;
  EXPECT_EQ(out.find("too slow"), std::string::npos) << out;
  if (c.status) {
    EXPECT_TRUE(std::regex_match(net->status, std::regex(c.status))) << net->status;
  }
  ns_close(&r.s);
}

INSTANTIATE_TEST_SUITE_P(Transfer, Stops, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// What TCP_INFO's fields say: a loss the connection knows of in fast
// recovery or after its retransmit timer ran out; segments in flight (it
// waits on that timer when nothing is acknowledged); none while the peer's
// window is shut.
TEST(Delivery, TcpInfoSaysARecoveryOrSegmentsInFlight) {
  struct Case {
    int caState;
    uint32_t unacked, sacked;
    bool recovering, inFlight;
  };
  const Case cases[] = {
      {0, 0, 0, false, false},  // open, all acknowledged (or the window shut)
      {0, 4, 0, false, true},   // open, a tail in flight
      {1, 6, 2, false, true},   // disorder: duplicate acknowledgements
      {3, 8, 5, true, true},    // fast recovery
      {4, 8, 0, true, true},    // its retransmit timer ran out
  };
  for (const Case& c : cases) {
    NsDelivery d = ns_delivery_of(c.caState, c.unacked, c.sacked, 1448);
    EXPECT_EQ(d.recovering, c.recovering) << c.caState;
    EXPECT_EQ(d.in_flight, c.inFlight) << c.caState;
    EXPECT_EQ(d.beyond, (int)(c.sacked * 1448)) << c.caState;
  }
}

// A caller from another address sends its HELLO `head` ms before an honest
// 256 kbit/s joiner and reads nothing. The time it held the game is not the
// joiner's: the joiner plays on its first call, or is told (on the call made
// again to learn why) to wait for the room its link needs, with that need
// and its rate, never as too slow and never as one that did not play; its
// turn keeps that room from other callers meanwhile (one from a fresh
// address is told to wait its turn), and at its time it plays.
TEST_F(Transfer, ACallerThatReadsNothingFirstNeverKnocksOutAnHonestJoiner) {
  NEED_NETNS();
  const uint32_t attacker = NS_LOOPBACK + 1, joiner = NS_LOOPBACK + 2, another = NS_LOOPBACK + 3;
  for (uint32_t head : {0u, 1000u, 2500u, 4000u}) {
    SCOPED_TRACE(head);
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    Reader bad, good;
    bad.call(attacker, want);
    for (uint32_t t = 0; t < 3 * NET_HOLD_MS && !good.closed && net->state != NET_PLAYING; t += kPassMs) {
      if (t == head) good.call(joiner, want);
      clock.advance(kPassMs);
      net_host_poll(net, snes);
      good.read(32000, kPassMs);
    }
    bool first = net->state == NET_PLAYING;
    std::vector<uint8_t> told, turn;
    if (!first) {
      told = byeOnCall(net, snes, joiner);
      ASSERT_EQ(told.size(), 6u) << testing::internal::GetCapturedStdout();
      EXPECT_EQ(told[0], BYE_HELD);
      uint32_t need = told[2] | told[3] << 8, kbit = told[4] | told[5] << 8;
      EXPECT_GE(need, 80u);  // tenths of a second: the game over 256 kbit/s,
      EXPECT_LE(need, 95u);  // its margin kept free
      EXPECT_GE(kbit, 200u);
      EXPECT_LE(kbit, 270u);
      // Before its time another caller is told to wait its turn.
      clock.advance(told[1] * 1000u / 2);
      turn = byeOnCall(net, snes, another);
      clock.advance(told[1] * 1000u - told[1] * 1000u / 2);
      good.call(joiner, want);
      for (uint32_t t = 0; t < 2 * NET_HOLD_MS && !good.closed && net->state != NET_PLAYING; t += kPassMs) {
        clock.advance(kPassMs);
        net_host_poll(net, snes);
        good.read(32000, kPassMs);
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(net->state, NET_PLAYING) << out;
    EXPECT_EQ(first, head == 0) << out;
    if (!first) {
      ASSERT_GE(turn.size(), 2u) << out;
      EXPECT_EQ(turn[0], BYE_TURN) << out;
    }
    EXPECT_EQ(out.find("127.0.0.3 was sent the game and did not play"), std::string::npos) << out;
    EXPECT_EQ(out.find("too slow"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.2 was sent the game and did not play"), std::string::npos) << out;
    ns_close(&bad.s);
    ns_close(&good.s);
  }
}

// A caller that calls 0.2 s after another that takes the game (a home
// upstream carries it in time to one caller) is not sent it beside the
// other, where it would take nothing behind the other's queue: it is told
// that the host is sending the game to another caller, to call again when
// that is over at the most, and nothing is charged to it. When the first
// plays, the second never held the game; when the first stops taking it
// (and goes at its fifth second), the second, calling at its time, is sent
// the game and plays.
TEST_F(Transfer, ACallerWhileAnotherTakesTheGameIsToldToWaitForIt) {
  NEED_NETNS();
  for (bool firstPlays : {true, false}) {
    SCOPED_TRACE(firstPlays ? "the first plays" : "the first stops");
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    const uint32_t firstIp = NS_LOOPBACK + 1, secondIp = NS_LOOPBACK + 2;
    Reader first, second;
    // Its connection has segments in flight, as over a link with a round
    // trip (on the loopback every segment is acknowledged at once).
    fakeTold = NsDelivery{0, false, true};
    ns_delivery_hook = fakeDelivery;
    first.call(firstIp, want);
    if (!firstPlays) first.stopAt = 48000;
    passesWith(net, snes, clock, {&first}, 32000, 200);
    second.call(secondIp, want);
    passesWith(net, snes, clock, {&first, &second}, 32000, 200);
    netlink::ByeSaid bye;
    if (second.got.size() > NET_HEADER && second.got[0] == MSG_BYE)
      bye = netlink::bye_read(second.got.data() + NET_HEADER, (uint32_t)(second.got.size() - NET_HEADER));
    char text[256];
    netlink::refusal_text(net, bye, false, text, sizeof text);
    ns_close(&second.s);
    passesWith(net, snes, clock, {&first}, 32000, bye.wait * 1000);
    if (!firstPlays) {
      second.call(secondIp, want);
      passesWith(net, snes, clock, {&second}, 64000, NET_HOLD_MS);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(netlink::bye_sending_other(bye)) << out;
    EXPECT_GE(bye.wait, 1u);
    EXPECT_LE(bye.wait, NET_HOLD_MS / 1000);
    EXPECT_EQ(std::string(text), "the host is sending the game to another caller - try again in " +
                                     std::to_string(bye.wait) + " s");
    EXPECT_EQ(net->state, NET_PLAYING) << out;
    EXPECT_EQ(net->partner.ip, firstPlays ? firstIp : secondIp) << out;
    EXPECT_EQ(out.find("127.0.0.3 was sent the game"), std::string::npos) << out;
    EXPECT_EQ(out.find("127.0.0.3 stalled"), std::string::npos) << out;
    ns_delivery_hook = nullptr;
    ns_close(&first.s);
    ns_close(&second.s);
  }
}

// A caller from kSpender that reads nothing, and 1.5 s later two from
// kFirst and kSecond that read at kRoomRate (about 8.5 s for the game: room
// in a fresh allowance only); `ms` of the host's passes from their calls.
constexpr uint32_t kSpender = NS_LOOPBACK + 3, kFirst = NS_LOOPBACK + 1, kSecond = NS_LOOPBACK + 2;
constexpr uint32_t kRoomRate = 32000;
void spenderThenTwo(Net* net, Snes* snes, FakeClock& clock, Reader& idle, Reader& a, Reader& b, uint32_t ms) {
  const size_t want = gameBytes(snes);
  idle.call(kSpender, want);
  passesWith(net, snes, clock, {}, 0, 1500);
  a.call(kFirst, want);
  b.call(kSecond, want);
  passesWith(net, snes, clock, {&a, &b}, kRoomRate, ms);
}

// Two callers whose links would each take the game within a fresh
// allowance, cut together for room once a caller that reads nothing spent
// most of it, are each told to wait for that room. The room is promised to
// one of them at a time: the one told the earlier time comes then, takes
// nearly all of the game and stops (it holds the allowance as long as it
// may), and the other, calling once at the time it was told, is sent the
// game and plays: its told time was true.
TEST_F(Transfer, RoomPromisedToOneCallerIsNotPromisedToAnother) {
  NEED_NETNS();
  // The first comes at its time, or late within its grace: its room is
  // its own either way.
  for (uint32_t lateBy : {0u, NET_TURN_GRACE_MS - 500}) {
    SCOPED_TRACE(lateBy);
    const uint32_t first = kFirst, second = kSecond, kRate = kRoomRate;
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    Reader idle, a, b;
    spenderThenTwo(net, snes, clock, idle, a, b, NET_SERVE_MS + 1000);
    // Each calls again to learn why it was cut.
    std::vector<uint8_t> toldA = byeOnCall(net, snes, first), toldB = byeOnCall(net, snes, second);
    const uint32_t toldAt = fakeNow;
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(toldA.size(), 6u) << out;
    ASSERT_EQ(toldB.size(), 6u) << out;
    ASSERT_EQ(toldA[0], BYE_HELD) << out;
    ASSERT_EQ(toldB[0], BYE_HELD) << out;
    uint32_t waitA = toldA[1], waitB = toldB[1];
    // A caller from a fresh address, behind both, is told a time when both
    // are done with their room.
    std::vector<uint8_t> toldC = byeOnCall(net, snes, NS_LOOPBACK + 4);
    ASSERT_GE(toldC.size(), 2u) << out;
    EXPECT_EQ(toldC[0], BYE_TURN) << out;
    uint32_t lastNeed = waitA < waitB ? (toldB[2] | toldB[3] << 8) : (toldA[2] | toldA[3] << 8);  // tenths of a second
    printf("told to wait for room: %u s and %u s; the caller behind them %u s\n", waitA, waitB, toldC[1]);
    EXPECT_GE(toldC[1] * 10u, (std::max(waitA, waitB) + NET_TURN_GRACE_MS / 1000) * 10 + lastNeed) << out;
    ASSERT_NE(waitA, waitB) << "the same room promised twice\n" << out;
    Reader* early = waitA < waitB ? &a : &b;
    Reader* late = waitA < waitB ? &b : &a;
    uint32_t earlyAt = toldAt + std::min(waitA, waitB) * 1000, lateAt = toldAt + std::max(waitA, waitB) * 1000;
    uint32_t earlyIp = waitA < waitB ? first : second, lateIp = waitA < waitB ? second : first;
    ns_close(&a.s);
    ns_close(&b.s);
    testing::internal::CaptureStdout();
    // The first comes and takes 95 % of the game.
    passesWith(net, snes, clock, {}, 0, earlyAt + lateBy - fakeNow);
    early->call(earlyIp, want);
    early->stopAt = want * 95 / 100;  // it never plays
    passesWith(net, snes, clock, {early}, kRate, 2 * NET_HOLD_MS);
    ASSERT_LE(fakeNow, lateAt) << testing::internal::GetCapturedStdout();
    // The other calls once, at its time.
    passesWith(net, snes, clock, {}, 0, lateAt - fakeNow);
    late->call(lateIp, want);
    passesWith(net, snes, clock, {late}, kRate, 2 * NET_HOLD_MS);
    out = testing::internal::GetCapturedStdout();
    EXPECT_GE(early->got.size(), want * 9 / 10) << "the first took its room\n" << out;
    EXPECT_EQ(net->state, NET_PLAYING) << out;
    EXPECT_FALSE(late->closed) << out;
    ns_close(&idle.s);
    ns_close(&early->s);
    ns_close(&late->s);
  }
}

// A caller from `ip` comes at `at`, sends nothing back for `silentMs` and
// then reads the game at `rate` until the host plays or it is sent away;
// then what it was told (empty: it plays): the goodbye it read instead of
// the game, or, cut inside the game, what it is told on calling again at
// once.
std::vector<uint8_t> comeAt(Net* net, Snes* snes, FakeClock& clock, Reader& r, uint32_t ip, uint32_t at,
                            uint32_t silentMs, uint32_t rate = kRoomRate) {
  if ((int32_t)(at - fakeNow) > 0) passesWith(net, snes, clock, {}, 0, at - fakeNow);
  r.call(ip, gameBytes(snes));
  passesWith(net, snes, clock, {}, 0, silentMs);
  // It is taken at the host's next pass; it goes on until it is sent away.
  for (uint32_t t = 0; t < 2 * NET_HOLD_MS && net->state != NET_PLAYING && (t < 10 * kPassMs || inHandshake(net, ip));
       t += kPassMs)
    passesWith(net, snes, clock, {&r}, rate, kPassMs);
  ns_close(&r.s);
  if (net->state == NET_PLAYING) return {};
  std::vector<uint8_t> told = goodbyeRead(r);
  if (told.empty()) told = byeOnCall(net, snes, ip);
  return told;
}

// A caller whose link takes the game in a fresh allowance is cut for room
// and told the time that room is there. A caller ahead of it in the line
// whose turn names no room (its address waited as one that did not play)
// comes at its own time, just before that. It is sent the game as any
// caller is, and holds it only for what the promise behind it leaves: it
// plays, or, on a slow link, is sent away for the promise and owed room
// behind it, told a time once that room's grace and need are over. The one
// promised room comes at its time (after the partner left, when the first
// played), or late within its grace, keeps its place, and, calling at each
// time it is told, plays at the second call at the latest: before the
// first one's next turn.
TEST_F(Transfer, ATurnAheadOfAPromiseHoldsOnlyWhatThePromiseLeaves) {
  NEED_NETNS();
  struct Case {
    uint32_t rate;  // the room-waiter's, bytes a second
    uint32_t startMs;  // when it first calls, after the caller ahead
    uint32_t lateBy;  // how late it comes for its promised room
    uint32_t aheadRate;  // the caller ahead's at its time, bytes a second
    uint32_t aheadSilentMs = 0;  // it sends nothing back for this long first
  };
  // 256 kbit/s (some 8.5 s for the game) on time and 1.5 s late; 320
  // kbit/s (a need well inside the turn's look-ahead) on time; and 256
  // kbit/s from a time that leaves the caller ahead next to nothing beside
  // the promise, there on a link as slow, on one as slow that says nothing
  // for its first 2.5 s (the rest then needs more than the allowance has
  // left: it is cut for room) and on one of 8 Mbit/s.
  for (const Case& k :
       {Case{32000, 1500, 0, 32000}, Case{32000, 1500, 1500, 32000}, Case{40000, 4000, 0, 40000},
        Case{32000, 1800, 0, 32000}, Case{32000, 1800, 0, 32000, 2500}, Case{32000, 1800, 0, 1000000}}) {
    SCOPED_TRACE(testing::Message() << k.rate << " B/s from " << k.startMs << " ms, " << k.lateBy
                                    << " ms late; the caller ahead at " << k.aheadRate << " B/s after "
                                    << k.aheadSilentMs << " ms");
    const uint32_t ahead = NS_LOOPBACK + 1, waiter = NS_LOOPBACK + 2;
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    const uint32_t t0 = fakeNow;
    Reader first, room;
    first.call(ahead, want);  // reads nothing: cut at 5 s, its address waits
    passesWith(net, snes, clock, {}, 0, k.startMs);
    room.call(waiter, want);
    passesWith(net, snes, clock, {&room}, k.rate, t0 + NET_SERVE_MS + 2 * kPassMs - fakeNow);
    std::vector<uint8_t> toldFirst = byeOnCall(net, snes, ahead);
    const uint32_t firstToldAt = fakeNow;
    passesWith(net, snes, clock, {&room}, k.rate, t0 + k.startMs + NET_SERVE_MS + 2 * kPassMs - fakeNow);
    std::vector<uint8_t> toldRoom = byeOnCall(net, snes, waiter);
    const uint32_t roomToldAt = fakeNow;
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(toldFirst.size(), 2u) << out;
    ASSERT_EQ(toldFirst[0], BYE_COOLING) << out;
    ASSERT_EQ(toldRoom.size(), 6u) << out;
    ASSERT_EQ(toldRoom[0], BYE_HELD) << out;
    const uint32_t firstAt = firstToldAt + toldFirst[1] * 1000u;
    uint32_t roomAt = roomToldAt + toldRoom[1] * 1000u;
    ASSERT_LT(firstAt, roomAt) << "the turn that names no room is not the earlier\n" << out;
    ns_close(&first.s);
    ns_close(&room.s);
    testing::internal::CaptureStdout();
    // The first comes at its time and reads until it plays or goes.
    std::vector<uint8_t> toldAhead = comeAt(net, snes, clock, first, ahead, firstAt, k.aheadSilentMs, k.aheadRate);
    const size_t taken = first.got.size();
    const bool aheadPlays = net->state == NET_PLAYING;
    if (aheadPlays) partnerLeaves(net, &first.s);
    uint32_t aheadNext = toldAhead.size() >= 2 ? fakeNow + toldSecs(toldAhead) * 1000u : 0;
    // The other calls at its time, or late within its grace, and at each
    // time it is told after that.
    int calls = 0;
    std::string trail;
    for (uint32_t at = roomAt + k.lateBy; calls < 4 && net->state != NET_PLAYING; calls++) {
      std::vector<uint8_t> told = comeAt(net, snes, clock, room, waiter, at, 0, k.rate);
      if (told.size() < 2) break;
      trail += "told " + std::to_string(told[0]) + ", " + std::to_string(toldSecs(told)) + " s at " +
               std::to_string(fakeNow) + " ms\n";
      at = fakeNow + toldSecs(told) * 1000u;
    }
    out = testing::internal::GetCapturedStdout();
    printf("the caller ahead took %zu bytes and %s; the room-waiter called %d times\n%s", taken,
           aheadPlays ? "played" : "was told to wait", calls + 1, trail.c_str());
    if (!aheadPlays) {
      // It held the game for the second the promise left its turn, and was
      // sent away for the promise, owed room behind it.
      EXPECT_LT(taken, (size_t)k.aheadRate * 2) << out;
      ASSERT_GE(toldAhead.size(), 2u) << out;
      EXPECT_EQ(toldAhead[0], BYE_TURN) << out;
      EXPECT_EQ(byeMark(toldAhead.data(), (uint32_t)toldAhead.size()), " promised") << out;
      // Never the other's room: its own begins when that one's grace and
      // need are over.
      const uint32_t roomNeed = (toldRoom[2] | toldRoom[3] << 8) * 100u;
      EXPECT_GE((int32_t)(aheadNext - (roomAt + NET_TURN_GRACE_MS + roomNeed)), 0) << out;
    }
    EXPECT_EQ(net->state, NET_PLAYING) << trail << out;
    EXPECT_EQ(net->partner.ip, waiter) << trail << out;
    EXPECT_LE(calls + 1, 2) << trail << out;
    EXPECT_FALSE(room.closed) << out;
    ns_close(&room.s);
  }
}

// Two callers that read nothing hold the game all but 1.3 s of the callers'
// allowance between them.
void spendAllButMoments(Net* net, Snes* snes, FakeClock& clock) {
  const size_t want = gameBytes(snes);
  Reader idle, idle2;
  idle.call(kSpender, want);
  passesWith(net, snes, clock, {}, 0, NET_HOLD_MS - 1300 - NET_SERVE_MS);
  idle2.call(kSpender + 1, want);
  passesWith(net, snes, clock, {}, 0, NET_SERVE_MS);
  ns_close(&idle.s);
  ns_close(&idle2.s);
}

// The same; then a caller from `ip` calls and reads the game at kRoomRate
// until it is sent it.
void spendAllButMomentsThenCall(Net* net, Snes* snes, FakeClock& clock, Reader& r, uint32_t ip) {
  spendAllButMoments(net, snes, clock);
  const size_t want = gameBytes(snes);
  r.call(ip, want);
  for (int t = 0; t < 200 && !inHandshake(net, ip); t++) passesWith(net, snes, clock, {&r}, kRoomRate, kPassMs);
}

// A player on a slow link (256 kbit/s, some 8.5 s for the game) is served
// with about 1.3 s of the callers' allowance left, callers that read
// nothing having held the rest. When the allowance ends, before the player's 5 s,
// the rate it took the game at fits a fresh allowance: it is promised that
// room (told, calling again at once, the room its link needs and the time),
// and, calling once at that time, plays. Told only the callers' wait, it
// would be served again with about a second of the allowance left, the
// holds of the minute before sliding out one by one, and cut again.
TEST_F(Transfer, ASlowPlayerServedAsTheAllowanceEndsIsPromisedRoom) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  const uint32_t player = NS_LOOPBACK + 1;
  Reader p;
  spendAllButMomentsThenCall(net, snes, clock, p, player);
  passesWith(net, snes, clock, {&p}, kRoomRate, 2000);
  const bool cutBefore5s = !inHandshake(net, player) && p.got.size() < want;
  ns_close(&p.s);
  // It calls again to learn why once the reset came behind a router's
  // queue: the host's window says the wait it is told then.
  passesWith(net, snes, clock, {}, 0, 1300);
  std::vector<uint8_t> told = byeOnCall(net, snes, player);
  net_host_poll(net, snes);
  const std::string status = net->status;
  const uint32_t playerAt = fakeNow + toldSecs(told) * 1000u;
  std::vector<uint8_t> last = comeAt(net, snes, clock, p, player, playerAt, 0, kRoomRate);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cutBefore5s) << out;
  ASSERT_EQ(told.size(), 6u) << out;
  EXPECT_EQ(told[0], BYE_HELD) << out;
  const std::string calls = ", and it calls again in " + std::to_string(toldSecs(told)) + " s";
  EXPECT_EQ(status.substr(status.size() - std::min(status.size(), calls.size())), calls) << status;
  EXPECT_EQ(net->state, NET_PLAYING) << (last.empty() ? 0 : last[0]) << "\n" << out;
  EXPECT_EQ(net->partner.ip, player) << out;
  ns_close(&p.s);
}

// A first caller held the game `heldMs` from `agoMs` before a second
// caller's HELLO (the second's served at a whole second); the second reads
// the game in `gameMs` at a steady rate.
struct AheadCase {
  const char* name;
  uint32_t heldMs, agoMs, gameMs;
  bool joins;  // else cut for room at its fifth second
};

// The second caller, still taking the game at its fifth second, goes on
// while the rest fits the room the callers' allowance has from then on, the
// first caller's time leaving the minute as fast as its own adds: when that
// first time leaves it before the two reach the 10 s, it joins, never cut
// by the allowance running out meanwhile. When they reach it a millisecond
// before, it is cut for room, and calling again to learn why it is told a
// time at which the room its link needs is there, and, called once then,
// it plays.
TEST_F(Transfer, TheRoomCountsTheOlderHoldsThatLeaveTheMinuteWhileTheGameIsSent) {
  NEED_NETNS();
  const AheadCase cases[] = {
      // 3 s 54 s before: all of them in the minute at its fifth second (old
      // reckoning: 2 s left), but the first leaves 2 s later, when the two
      // reach 10 s.
      {"3 s, leaving as the two reach 10 s", 3000, 54000, 8500, true},
      {"3 s, a millisecond earlier reached", 3000, 53999, 8500, false},
      // The first of those seconds leaves in time, but for a millisecond: the
      // room is 2.999 s, enough for a faster link only.
      {"3 s, a millisecond before, a faster link", 3000, 53999, 7100, true},
      // The 5 s a caller that reads nothing holds.
      {"5 s, its first second left at the fifth", 5000, 56000, 8500, true},
      {"5 s, a millisecond later", 5000, 55999, 8500, false},
  };
  for (const AheadCase& row : cases) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    FakeClock clock;
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    const size_t want = gameBytes(snes);
    const uint32_t rate = (uint32_t)(want * 1000 / row.gameMs), ip = NS_LOOPBACK + 2;
    clock.advance(100000 - fakeNow);
    netlink::add_hold(net, fakeNow - row.agoMs, fakeNow - row.agoMs + row.heldMs);
    Reader r;
    r.call(ip, want);
    for (int i = 0; i < 2000 && !beingSent(net, ip); i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    ASSERT_EQ(fakeNow, 100000u) << "served at the whole second\n" << testing::internal::GetCapturedStdout();
    for (uint32_t t = 0; t < 2 * NET_HOLD_MS && inHandshake(net, ip) && net->state != NET_PLAYING; t += kPassMs)
      passesWith(net, snes, clock, {&r}, rate, kPassMs);
    const uint32_t cutAt = fakeNow - 100000;
    ns_close(&r.s);
    if (row.joins) {
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(net->state, NET_PLAYING) << out;
      EXPECT_EQ(net->partner.ip, ip) << out;
      continue;
    }
    std::vector<uint8_t> told = byeOnCall(net, snes, ip);
    const uint32_t at = fakeNow + toldSecs(told) * 1000u;
    const uint32_t need = told.size() == 6 ? (told[2] | told[3] << 8) * 100u : 0;
    passesWith(net, snes, clock, {}, 0, at - fakeNow);
    const uint32_t room = netlink::hold_room(net, fakeNow);
    std::vector<uint8_t> last = comeAt(net, snes, clock, r, ip, at, 0, rate);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cutAt, NET_SERVE_MS) << out;
    ASSERT_EQ(told.size(), 6u) << out;
    EXPECT_EQ(told[0], BYE_HELD) << out;
    EXPECT_GE(room, need) << "told a time without the room it needs\n" << out;
    EXPECT_EQ(net->state, NET_PLAYING) << (last.empty() ? 0 : last[0]) << "\n" << out;
    ns_close(&r.s);
  }
}

// A caller that names a link slower than it is (it says nothing for the
// first 2.5 s of each call) is cut for room at each time it is told, and
// is promised room anew each time, a minute on. A player on a link as slow
// waits its turn behind the first promise; ahead of the next one in the
// line, it is served at its time and holds the game while the allowance
// lasts, and is cut for room when it ends, promised room of its own before
// the other's next promise: it plays at the time it is told then, at its
// second call.
TEST_F(Transfer, ACallerPromisedRoomAnewEachTimeKeepsAPlayerAheadOutOnceAtMost) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const uint32_t hog = kFirst, player = kSecond;
  Reader idle, h, p;
  idle.call(kSpender, gameBytes(snes));  // reads nothing: the allowance is half spent
  std::vector<uint8_t> toldH = comeAt(net, snes, clock, h, hog, fakeNow + 1500, 0);
  const uint32_t hogToldAt = fakeNow;
  std::vector<uint8_t> toldP = byeOnCall(net, snes, player);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(toldH.size(), 6u) << out;
  ASSERT_EQ(toldH[0], BYE_HELD) << out;
  ASSERT_GE(toldP.size(), 2u) << out;
  ASSERT_EQ(toldP[0], BYE_TURN) << out;
  uint32_t hogAt = hogToldAt + toldH[1] * 1000u, playerAt = fakeNow + toldP[1] * 1000u;
  ASSERT_GT(playerAt, hogAt) << out;
  ns_close(&idle.s);
  testing::internal::CaptureStdout();
  std::vector<std::string> said;
  int calls = 0, toldPromised = 0, toldRoom = 0;
  for (int round = 0; round < 6 && net->state != NET_PLAYING; round++) {
    // Whichever is due first comes; each calls at the time it was told.
    bool hogFirst = (int32_t)(hogAt - playerAt) < 0;
    uint32_t ip = hogFirst ? hog : player;
    std::vector<uint8_t> told = comeAt(net, snes, clock, hogFirst ? h : p, ip, hogFirst ? hogAt : playerAt,
                                       hogFirst ? 2500 : 0);
    if (!hogFirst) calls++;
    if (told.size() < 2) break;
    if (!hogFirst) {
      toldPromised += netlink::bye_for_promise(netlink::bye_read(told.data(), (uint32_t)told.size()));
      toldRoom += told[0] == BYE_HELD && told.size() == 6;
    }
    said.push_back(std::string(hogFirst ? "hog" : "player") + " told " + std::to_string(told[0]) + ", " +
                   std::to_string(told[1]) + " s at " + std::to_string(fakeNow / 1000) + " s");
    (hogFirst ? hogAt : playerAt) = fakeNow + told[1] * 1000u;
  }
  out = testing::internal::GetCapturedStdout();
  std::string trail;
  for (const std::string& l : said) trail += l + "\n";
  printf("%sthe player called %d times at its told times\n", trail.c_str(), calls);
  EXPECT_EQ(net->state, NET_PLAYING) << trail << out;
  EXPECT_EQ(net->partner.ip, player) << trail << out;
  EXPECT_LE(calls, 2) << trail << out;
  // Never sent away for the hog's promise: promised room of its own.
  EXPECT_EQ(toldPromised, 0) << trail << out;
  EXPECT_EQ(toldRoom, 1) << trail << out;
  ns_close(&h.s);
  ns_close(&p.s);
}

// A caller from `ip` calls at `at` and reads the game at `rate` until it has
// `stopAt` bytes, for as long as it is in the host's handshake: the goodbye
// it was told instead of the game (its payload), or empty when it was sent
// the game.
std::vector<uint8_t> visit(Net* net, Snes* snes, FakeClock& clock, Reader& r, uint32_t ip, uint32_t at, uint32_t rate,
                           size_t stopAt) {
  if ((int32_t)(at - fakeNow) > 0) passesWith(net, snes, clock, {}, 0, at - fakeNow);
  r.call(ip, gameBytes(snes));
  r.stopAt = stopAt;
  for (uint32_t t = 0; t < 3 * NET_HOLD_MS && net->state != NET_PLAYING && !r.closed; t += kPassMs) {
    passesWith(net, snes, clock, {&r}, rate, kPassMs);
    if (t >= 10 * kPassMs && !inHandshake(net, ip)) break;
  }
  ns_close(&r.s);
  return goodbyeRead(r);
}

// Seven callers whose links each need most of a fresh allowance are cut for
// room together and promised it a minute apart: a player from a fresh
// address behind them waits longer than a joining PC is told at once. It
// is told the longest wait with the host's reckoning of the whole. Every
// caller then calls at each time it is told: those promised room beyond
// the longest wait keep their places and are told the rest, each takes
// nearly all of the game in its room, and the player, keeping its place
// at the end of its first part, plays at the time the host reckoned at
// first.
TEST_F(Transfer, AWaitLongerThanTheLongestIsToldInPartsAndKept) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  constexpr int kSlow = 7;
  const uint32_t player = NS_LOOPBACK + 20;
  Reader idle, r;
  idle.call(kSpender, want);
  passesWith(net, snes, clock, {}, 0, 1500);
  Reader slow[kSlow];
  std::vector<Reader*> readers;
  for (int k = 0; k < kSlow; k++) {
    slow[k].call(NS_LOOPBACK + 10 + (uint32_t)k, want);
    readers.push_back(&slow[k]);
  }
  passesWith(net, snes, clock, readers, kRoomRate, NET_SERVE_MS + 1000);
  ns_close(&idle.s);
  // Each is told when to call: at once, to learn why it was cut.
  struct Caller {
    uint32_t ip, at;
    bool player, done;
    int calls;
  };
  std::vector<Caller> line;
  for (int k = 0; k < kSlow; k++) {
    ns_close(&slow[k].s);
    line.push_back({NS_LOOPBACK + 10 + (uint32_t)k, fakeNow, false, false, 0});
  }
  line.push_back({player, fakeNow, true, false, 0});
  uint32_t firstAt = 0, reckoned = 0, told = 0, playedAt = 0;
  std::string trail;
  for (int round = 0; round < 60 && !playedAt; round++) {
    Caller* c = nullptr;
    for (Caller& k : line)
      if (!k.done && (!c || (int32_t)(k.at - c->at) < 0)) c = &k;
    if (!c) break;
    // The others take 95 % of the game at 256 kbit/s and never play; the
    // player takes it fast and plays.
    std::vector<uint8_t> bye = visit(net, snes, clock, r, c->ip, c->at, c->player ? 400000 : kRoomRate,
                                     c->player ? SIZE_MAX : want * 95 / 100);
    c->calls++;
    if (bye.size() < 2) {
      c->done = true;
      if (c->player && net->state == NET_PLAYING) playedAt = fakeNow;
      trail += std::to_string(c->ip & 0xff) + " sent the game at " + std::to_string(fakeNow / 1000) + " s\n";
      continue;
    }
    uint32_t wait = bye[1] == 255 && bye.size() >= 4 ? (bye[2] | bye[3] << 8) : bye[1];
    trail += std::to_string(c->ip & 0xff) + " told " + std::to_string(bye[0]) + ", " + std::to_string(wait) +
             " s at " + std::to_string(fakeNow / 1000) + " s\n";
    if (c->player && c->calls == 1) {
      firstAt = fakeNow;
      told = wait;
      ASSERT_EQ(bye.size(), 6u) << trail << testing::internal::GetCapturedStdout();
      ASSERT_EQ(bye[0], BYE_TURN) << trail << testing::internal::GetCapturedStdout();
      reckoned = bye[4] | bye[5] << 8;
      // The real joining code's words for it.
      auto guest = std::make_unique<Net>();
      netlink::join_told(guest.get(), netlink::bye_read(bye.data(), (uint32_t)bye.size()), false);
      net_join_waiting(guest.get(), wait * 1000);
      EXPECT_TRUE(std::regex_match(guest->status,
                                   std::regex("the host lets this PC in at its turn, in 310 s or later \\(callers told "
                                              "to wait before this PC come first, about [0-9]+ s in all by the "
                                              "host's reckoning\\)")))
          << guest->status;
    }
    c->at = fakeNow + wait * 1000;
  }
  std::string out = testing::internal::GetCapturedStdout();
  printf("%sthe player told %u s of about %u s; it plays %u s after it was first told\n", trail.c_str(), told, reckoned,
         (playedAt - firstAt) / 1000);
  int served = 0;
  for (const Caller& k : line) served += !k.player && k.done;
  EXPECT_EQ(told, NET_LONGEST_WAIT_MS / 1000) << trail << out;
  EXPECT_EQ(served, kSlow) << "every promised room was there\n" << trail << out;
  EXPECT_EQ(net->state, NET_PLAYING) << trail << out;
  EXPECT_EQ(net->partner.ip, player) << trail << out;
  EXPECT_NEAR(playedAt, firstAt + reckoned * 1000.0, 2500) << trail << out;
}

// A caller that reads nothing holds the game, and `k` callers whose links
// each need most of a fresh allowance are served beside it and cut for room
// together; they never call again, so the rooms they were to be promised
// are never heard of. A player from a fresh address, started as they are
// cut, calls at each time it is told. Those unheard promises hold neither
// the line nor the allowance: it plays within 90 s of its first call, and
// within 10 s more for each of them than beside none.
TEST_F(Transfer, PromisesNobodyCallsForHoldNoRoomIdle) {
  NEED_NETNS();
  const uint32_t player = NS_LOOPBACK + 20;
  std::vector<std::pair<int, uint32_t>> inAfter;  // unheard promises, ms from the player's first call to its game
  for (int k : {0, 1, 3, 7}) {
    SCOPED_TRACE(k);
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    Reader idle, r, slow[7];
    idle.call(kSpender, want);
    passesWith(net, snes, clock, {}, 0, 1500);
    std::vector<Reader*> readers;
    for (int j = 0; j < k; j++) {
      slow[j].call(NS_LOOPBACK + 10 + (uint32_t)j, want);
      readers.push_back(&slow[j]);
    }
    passesWith(net, snes, clock, readers, kRoomRate, NET_SERVE_MS + 1000);
    ns_close(&idle.s);
    for (int j = 0; j < k; j++) ns_close(&slow[j].s);
    const uint32_t firstAt = fakeNow;
    uint32_t at = fakeNow;
    std::string trail;
    for (int calls = 0; calls < 20 && net->state != NET_PLAYING; calls++) {
      std::vector<uint8_t> bye = visit(net, snes, clock, r, player, at, 400000, SIZE_MAX);
      if (bye.size() < 2) break;
      trail += "told " + std::to_string(bye[0]) + ", " + std::to_string(toldSecs(bye)) + " s at " +
               std::to_string((fakeNow - firstAt) / 1000) + " s\n";
      at = fakeNow + toldSecs(bye) * 1000;
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(net->state, NET_PLAYING) << trail << out;
    EXPECT_EQ(net->partner.ip, player) << trail << out;
    inAfter.push_back({k, fakeNow - firstAt});
    printf("beside %d unheard promises the player plays %.1f s after its first call\n%s", k,
           (fakeNow - firstAt) / 1000.0, trail.c_str());
    EXPECT_LE(fakeNow - firstAt, 90000u) << trail << out;
  }
  for (const auto& [k, ms] : inAfter) EXPECT_LE(ms, inAfter[0].second + (uint32_t)k * 10000) << k;
}

// The callers' allowance runs out a second and a half after a caller on a
// 256 kbit/s link was sent the game, with much of what the host handed its
// socket not taken yet: a goodbye behind that would reach it seconds
// later, and its wait would start late. It is cut at once instead, and
// calling again to learn why it is told to wait for the allowance, the
// wait from then.
TEST_F(Transfer, ACallerCutWhenTheAllowanceRunsOutLearnsItAtOnce) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  Reader idle1, idle2, slow;
  idle1.call(NS_LOOPBACK + 1, want);
  passesWith(net, snes, clock, {}, 0, NET_SERVE_MS + 2 * kPassMs);
  idle2.call(NS_LOOPBACK + 2, want);
  passesWith(net, snes, clock, {}, 0, NET_HOLD_MS - NET_SERVE_MS - 1500);
  slow.call(NS_LOOPBACK + 3, want);
  const uint32_t calledAt = fakeNow;
  uint32_t cutAt = 0, learnedAt = 0;
  for (uint32_t t = 0; t < 20000 && !learnedAt; t += kPassMs) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    bool in = false;
    for (const NetCaller& c : net->handshake.callers) in = in || (c.sock != NS_INVALID && c.ip == NS_LOOPBACK + 3);
    if (!in && !cutAt) cutAt = fakeNow;
    slow.read(32000, kPassMs);
    bool bye = slow.got.size() > want && slow.got[want] == MSG_BYE;
    if (cutAt && (slow.closed || bye)) learnedAt = fakeNow;
  }
  std::vector<uint8_t> told = byeOnCall(net, snes, NS_LOOPBACK + 3);
  std::string out = testing::internal::GetCapturedStdout();
  printf("cut %u ms after its HELLO; it learned it %u ms later, after %zu of %zu bytes\n", cutAt - calledAt,
         learnedAt - cutAt, slow.got.size(), want);
  ASSERT_NE(cutAt, 0u) << out;
  ASSERT_NE(learnedAt, 0u) << out;
  // Cut when the allowance ran out, not before.
  EXPECT_GE(cutAt - calledAt, 1500u - 2 * kPassMs) << out;
  EXPECT_LE(cutAt - calledAt, 1500u + 3 * kPassMs) << out;
  EXPECT_LE(learnedAt - cutAt, 500u) << "no more than its own small buffer holds\n" << out;
  EXPECT_LT(slow.got.size(), want) << out;
  ASSERT_GE(told.size(), 2u) << out;
  EXPECT_EQ(told[0], BYE_HELD) << out;
  EXPECT_GE(told[1], NET_HOLD_SPAN_MS / 1000 - NET_HOLD_MS / 1000 - 1) << out;
  ns_close(&idle1.s);
  ns_close(&idle2.s);
  ns_close(&slow.s);
}

// A caller on a 256 kbit/s link is being sent the game, with much of what
// the host handed its socket not taken yet, when a caller on a fast link
// that called just after it plays first. A goodbye behind that would reach
// it seconds later, past its turn: it is cut at once instead, and calling
// again to learn why it is told the host plays with a partner, to try
// again in 10 s from then, its place kept.
TEST_F(Transfer, ACallerCutWhenAnotherPlaysFirstLearnsItAtOnce) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  Reader slow, fast;
  // At 128 kbit/s it does not take the game in time (one that does would
  // make the other wait for it).
  slow.call(NS_LOOPBACK + 1, want);
  passesWith(net, snes, clock, {&slow}, 16000, 1000);
  fast.call(NS_LOOPBACK + 2, want);
  uint32_t liveAt = 0, learnedAt = 0;
  for (uint32_t t = 0; t < 5000 && !learnedAt; t += kPassMs) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    fast.read(4000000, kPassMs);
    if (!liveAt && net->state == NET_PLAYING) liveAt = fakeNow;
    slow.read(16000, kPassMs);
    bool bye = slow.got.size() > want && slow.got[want] == MSG_BYE;
    if (liveAt && (slow.closed || bye)) learnedAt = fakeNow;
  }
  // It calls again at once; the host, playing, answers callers as its
  // frames go on.
  Reader again;
  again.call(NS_LOOPBACK + 1, want);
  for (int i = 0; i < 2000 && again.s != NS_INVALID && again.got.size() < NET_HEADER + 2 && !again.closed; i++) {
    netlink::turn_away_callers(net);
    again.read(1 << 20, 1);
    ns_wait(again.s, false, 1);
  }
  std::vector<uint8_t> told;
  if (again.got.size() >= NET_HEADER + 2 && again.got[0] == MSG_BYE)
    told.assign(again.got.begin() + NET_HEADER, again.got.end());
  std::string out = testing::internal::GetCapturedStdout();
  if (learnedAt)
    printf("it learned it %u ms after the other played, after %zu of %zu bytes\n", learnedAt - liveAt,
           slow.got.size(), want);
  ASSERT_NE(liveAt, 0u) << out;
  EXPECT_EQ(net->partner.ip, NS_LOOPBACK + 2) << out;
  ASSERT_NE(learnedAt, 0u) << out;
  EXPECT_LE(learnedAt - liveAt, 500u) << "no more than its own small buffer holds\n" << out;
  EXPECT_LT(slow.got.size(), want) << out;
  ASSERT_GE(told.size(), 2u) << out;
  EXPECT_EQ(told[0], BYE_BUSY) << out;
  EXPECT_EQ(told[1], NET_BUSY_WAIT_MS / 1000) << out;
  ns_close(&slow.s);
  ns_close(&fast.s);
  ns_close(&again.s);
}

// The host stops (its program ends) while a caller on a slow link is sent
// the game: the caller's connection is reset, so that it learns it at once,
// not after the rest of the game the host's system still holds for it. It
// reads no more than its own small buffer held.
TEST_F(Transfer, ACallerBeingSentTheGameWhenTheHostStopsLearnsItAtOnce) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  Reader slow;
  slow.call(NS_LOOPBACK + 1, want);
  passesWith(net, snes, clock, {&slow}, 32000, 2000);
  int handed = 0;
  for (const NetCaller& c : net->handshake.callers)
    if (c.sock != NS_INVALID && c.phase != CALLER_HELLO) handed = c.tx_at;
  const size_t before = slow.got.size();
  net_close(net);
  // It reads what comes until the connection ends.
  uint8_t buf[1 << 14];
  int r = NS_AGAIN;
  size_t after = 0;
  for (int i = 0; i < 2000 && slow.s != NS_INVALID; i++) {
    r = recvSettled(slow.s, buf, sizeof buf);
    if (r > 0) after += (size_t)r;
    else if (r != NS_AGAIN) break;
    else ns_wait(slow.s, false, 1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  printf("the host had handed %d bytes over; the caller had read %zu and read %zu more\n", handed, before, after);
  ASSERT_GT(handed, (int)(before + 3 * kRcvBuf)) << "the system held nothing more for it\n" << out;
  EXPECT_LT(r, 0) << "its connection was not reset\n" << out;
  EXPECT_LE(after, (size_t)4 * kRcvBuf) << out;
  EXPECT_LT(before + after, want) << out;
  ns_close(&slow.s);
}

// Two callers that read nothing have held the game all but half a second
// of the callers' allowance: the second has gone, or is still being sent
// the game. A player that calls then is not sent any of it, to be cut a
// moment later: it is told at once to wait until there is room, the time a
// second of the allowance is free, and called then it plays.
TEST_F(Transfer, ACallerIsSentTheGameOnlyWithRoomToTakeIt) {
  NEED_NETNS();
  constexpr uint32_t kFast = 400000;  // bytes a second: the game in under a second
  for (bool secondStays : {false, true}) {
    SCOPED_TRACE(secondStays ? "the second is still sent the game" : "the second has gone");
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    const uint32_t t0 = fakeNow, player = NS_LOOPBACK + 3;
    Reader idle1, idle2, p;
    idle1.call(NS_LOOPBACK + 1, want);
    passesWith(net, snes, clock, {}, 0, NET_SERVE_MS + 2 * kPassMs);
    idle2.call(NS_LOOPBACK + 2, want);
    passesWith(net, snes, clock, {}, 0, NET_HOLD_MS - NET_SERVE_MS - 500 - 2 * kPassMs);
    if (!secondStays) {
      ns_close(&idle2.s);
      passesWith(net, snes, clock, {}, 0, 2 * kPassMs);
    }
    p.call(player, want);
    passesWith(net, snes, clock, {&p}, kFast, 10 * kPassMs);
    const uint32_t toldAt = fakeNow;
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(p.got.size(), (size_t)NET_HEADER + 2) << out;
    ASSERT_EQ(p.got[0], MSG_BYE) << "it was sent the game\n" << out;
    ASSERT_EQ(p.got[NET_HEADER], BYE_HELD) << out;
    const uint32_t at = toldAt + p.got[NET_HEADER + 1] * 1000u;
    // A second of the allowance is free once the first second of the
    // holds has left the minute (counted in whole seconds).
    EXPECT_GE(at, t0 + NET_HOLD_SPAN_MS) << out;
    EXPECT_LE(at, t0 + NET_HOLD_SPAN_MS + 4000) << out;
    ns_close(&p.s);
    testing::internal::CaptureStdout();
    passesWith(net, snes, clock, {}, 0, at - fakeNow);
    p.call(player, want);
    passesWith(net, snes, clock, {&p}, kFast, NET_SERVE_MS);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(net->state, NET_PLAYING) << out;
    EXPECT_EQ(net->partner.ip, player) << out;
    ns_close(&idle1.s);
    ns_close(&idle2.s);
    ns_close(&p.s);
  }
}

// A host that cuts the game `cutMs` of the fake clock after the guest's
// HELLO, after `sent` bytes of it, and on the call made again sends the
// goodbye `bye` (its payload): the guest says what came, the host's cause,
// and never that it did not play unless the host says so and did not cut it
// late. What came is reckoned until its last byte, not until the cut that
// comes behind it.
TEST_F(Transfer, AGuestCutInsideTheGameSaysTheLinkIsTooSlowAndWhatItNeeds) {
  NEED_NETNS();
  struct Case {
    const char* what;
    uint32_t cutMs;
    std::vector<uint8_t> bye;
    const char* told;  // a pattern
    uint32_t callsAgainMs = 0;  // when the join calls again by itself
  };
  const Case cases[] = {
      {"this version's host",
       5000,
       {BYE_SEND_TOO_SLOW, 60, 250, 0, 150, 0},
       "the link is too slow to send the game: 97 of 266 KB came in 5\\.0 s \\(about 1[56][0-9] kbit/s on average\\), "
       "about 150 kbit/s of it came lately, and the host needs about 250 kbit/s upstream to send it in time - try "
       "again in 60 s"},
      // An earlier host gives every caller 5 s and then calls it one that
      // did not play.
      {"an earlier host",
       5000,
       {BYE_COOLING, 55},
       "the link is too slow to send the game in the 5 s this host gives: 97 of 266 KB came in 5\\.0 s \\(about "
       "1[56][0-9] "
       "kbit/s\\), and it needs about 460 kbit/s upstream - try again in 55 s"},
      // From half a second before those 5 s on, a cut is that host's own
      // judge of a link too slow; before, the host's word.
      {"an earlier host, half a second before its 5 s",
       4500,
       {BYE_COOLING, 55},
       "the link is too slow to send the game in the 5 s this host gives: 97 of 266 KB came in 4\\.5 s \\(about "
       "1[67][0-9] kbit/s\\), and it needs about 460 kbit/s upstream - try again in 55 s"},
      {"an earlier host, a moment sooner",
       4499,
       {BYE_COOLING, 55},
       "the host stopped before the game started: a PC at this address was sent the game lately and did not play - try "
       "again in 55 s"},
      // Its link stalled after it went on: a later call may do better.
      {"a stalled link",
       7000,
       {BYE_SEND_TOO_SLOW, 60, 250, 0, 0, 0},
       "the link stalled while the game came: 97 of 266 KB came in 7\\.0 s \\(about 1[01][0-9] kbit/s on average\\), "
       "and the host gave up on it - try again in 60 s",
       60000},
      // Its side took no more after it went on (nothing lost or in
      // flight): said of this PC's side, not of the link.
      {"its side took no more",
       7000,
       {BYE_SEND_TOO_SLOW, 60, 250, 0, 0, 0, 1},
       "this PC's side took no more of the game: 97 of 266 KB came in 7\\.0 s \\(about 1[01][0-9] kbit/s on "
       "average\\), with nothing lost on the way, and the host gave up on it - try again in 60 s",
       60000},
      // Others spent the allowance: it waits for the room its link needs.
      {"no room for its link",
       5000,
       {BYE_HELD, 55, 89, 0, 250, 0},
       "the host's time for callers ran short: at about 250 kbit/s this link takes 8\\.9 s of the 10 s a minute "
       "the host gives callers, and the host has room for that later - try again in 55 s",
       55000},
      // Cut early, for another cause: the host's word.
      {"cut early",
       1000,
       {BYE_COOLING, 55},
       "the host stopped before the game started: a PC at this address was sent the game lately and did not play - try "
       "again in 55 "
       "s"},
  };
  Snes* hostMachine = testMachine();
  std::vector<uint8_t> game = stateMessage(hostMachine, kDelay);
  snes_free(hostMachine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    NsSocket l = listenLoopback(kPort);
    ASSERT_NE(l, NS_INVALID);
    std::thread host([&] {
      uint8_t hello[NET_HEADER + NET_HELLO_LEN];
      NsSocket a = acceptWait(l);
      recvAllRaw(a, hello, sizeof hello);
      // The last bytes come at the cut; the end of the connection a second
      // later, as a reset behind a router's queue: what came is reckoned
      // until the last byte.
      sendAllRaw(a, std::vector<uint8_t>(game.begin(), game.begin() + 90000));
      ns_sleep_ms(50);
      clock.advance(c.cutMs);
      sendAllRaw(a, std::vector<uint8_t>(game.begin() + 90000, game.begin() + 100000));
      ns_sleep_ms(50);
      clock.advance(1000);
      ns_shutdown_send(a);
      peerClosed(a, 2000);
      ns_close(&a);
      NsSocket b = acceptWait(l);
      recvAllRaw(b, hello, sizeof hello);
      std::vector<uint8_t> bye;
      putMsg(bye, MSG_BYE, c.bye);
      sendAllRaw(b, bye);
      peerClosed(b);
      ns_close(&b);
    });
    testing::internal::CaptureStdout();
    bool ok = net_join(net, "127.0.0.1", snes, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    host.join();
    ns_close(&l);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::regex_match(net->status, std::regex(c.told))) << net->status << "\n" << out;
    if (c.callsAgainMs) {
      EXPECT_EQ(net->join_turn.told_ms, c.callsAgainMs);
    }
    EXPECT_NE(out.find("online: the host stopped sending the game after 97 of 266 KB; calling it again to learn "
                       "why\n"),
              std::string::npos)
        << out;
  }
}

// Readers that read nothing until the fake time `from` and then the game at
// their own rates; `ms` of the host's passes.
struct Paced {
  Reader* r;
  uint32_t from, rate;
};
void pacedPasses(Net* net, Snes* snes, FakeClock& clock, const std::vector<Paced>& ps, uint32_t ms) {
  for (uint32_t t = 0; t < ms && net->state != NET_PLAYING; t += kPassMs) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    for (const Paced& p : ps)
      if ((int32_t)(fakeNow - p.from) >= 0) p.r->read(p.rate, kPassMs);
  }
}

// A caller from kSpendsFirst reads nothing and holds the game 4.9 s; then
// two others call, say nothing for 3.9 s and read the game fast, the one
// from kRoomWaiter at some 420 kbit/s and the one from kBehindIt at some
// 1.3 Mbit/s. Cut for room when callers held it 9.9 s, they need some 5.4 s
// and 2.2 s, both within one minute: the one behind is promised room a few
// seconds after the first one's. The first caller does not call again, so
// no turn is ahead of both; the others call again to learn why once they
// are cut. `p` gets what each was told.
constexpr uint32_t kSpendsFirst = NS_LOOPBACK + 1, kRoomWaiter = NS_LOOPBACK + 2, kBehindIt = NS_LOOPBACK + 3;
struct NearPromises {
  uint32_t firstAt, laterAt;  // the times they were told (fake ms)
  uint32_t firstNeed, laterNeed;  // the room each promise names (ms)
};
void nearPromises(Net* net, Snes* snes, FakeClock& clock, NearPromises* p) {
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  Reader y, r, s;
  y.call(kSpendsFirst, want);
  passesWith(net, snes, clock, {}, 0, 4900);
  r.call(kRoomWaiter, want);
  s.call(kBehindIt, want);
  const std::vector<Paced> both{{&r, fakeNow + 3900, 53000}, {&s, fakeNow + 3900, 160000}};
  pacedPasses(net, snes, clock, both, NET_SERVE_MS + 10 * kPassMs);
  // The room-waiters call again to learn why 0.6 s into a second: the
  // times they are told, in whole seconds from then, are 0.6 s past the
  // second from which their room is there, so one may come early.
  passesWith(net, snes, clock, {}, 0, 1600 - fakeNow % 1000);
  std::vector<uint8_t> toldR = byeOnCall(net, snes, kRoomWaiter);
  p->firstAt = fakeNow + toldSecs(toldR) * 1000;
  std::vector<uint8_t> toldS = byeOnCall(net, snes, kBehindIt);
  p->laterAt = fakeNow + toldSecs(toldS) * 1000;
  std::string out = testing::internal::GetCapturedStdout();
  ns_close(&y.s);
  ns_close(&r.s);
  ns_close(&s.s);
  ASSERT_EQ(toldR.size(), 6u) << out;
  ASSERT_EQ(toldR[0], BYE_HELD) << out;
  ASSERT_EQ(toldS.size(), 6u) << out;
  ASSERT_EQ(toldS[0], BYE_HELD) << out;
  p->firstNeed = (toldR[2] | toldR[3] << 8) * 100u;
  p->laterNeed = (toldS[2] | toldS[3] << 8) * 100u;
  printf("promised %u ms at %u ms and %u ms at %u ms\n", p->firstNeed, p->firstAt, p->laterNeed, p->laterAt);
  ASSERT_LT(p->laterAt, p->firstAt + NET_HOLD_SPAN_MS) << "the later promise is not near\n" << out;
}

// Two promises near each other (nearPromises): the later is told a time
// that leaves the first its time, grace and need. The first room-waiter
// comes for its room, the later promise near and next to nothing left
// beside it, and plays: that promise counted its room. So does one that
// comes half a second early on a link slower than it named and takes the
// game in nearly all of its need and grace from then.
TEST_F(Transfer, ARoomWaiterHoldsItsRoomBesideALaterPromiseThatIsNear) {
  NEED_NETNS();
  struct Case {
    const char* what;
    uint32_t earlyBy;  // how early the room-waiter comes for its room
    int32_t overNeedMs;  // it takes the game in its need and this
  };
  // Its need keeps half a second free: at the rate it named it takes the
  // game in some 0.4 s less.
  const Case cases[] = {{"on time at its rate", 0, -400},
                        {"early on a slower link", NET_TURN_EARLY_MS, (int32_t)NET_TURN_GRACE_MS - 60}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    FakeClock clock;
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    NearPromises p;
    ASSERT_NO_FATAL_FAILURE(nearPromises(net, snes, clock, &p));
    EXPECT_GE(p.laterAt + 100, p.firstAt + p.firstNeed + NET_TURN_GRACE_MS) << "the first one's room promised again";
    testing::internal::CaptureStdout();
    // The room-waiter comes, and takes the game in its need and overNeedMs.
    Reader r;
    uint32_t rate = (uint32_t)(gameBytes(snes) * 1000 / (p.firstNeed + k.overNeedMs));
    std::vector<uint8_t> toldLast = comeAt(net, snes, clock, r, kRoomWaiter, p.firstAt - k.earlyBy, 0, rate);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(net->state, NET_PLAYING) << (toldLast.empty() ? 0 : toldLast[0]) << "\n" << out;
    EXPECT_EQ(net->partner.ip, kRoomWaiter) << out;
  }
}

// Two promises near each other (nearPromises), next to nothing left
// beside the later one. The first room-waiter comes for its room on time,
// or half a second early, on a link much slower than it named: it holds the
// game through the grace and need of its own promise, and is then sent
// away for the later one, owed room behind it. The caller promised that
// later room, calling at its time, plays at that first call.
TEST_F(Transfer, ARoomWaiterOnALinkSlowerThanItNamedLeavesTheLaterPromiseItsRoom) {
  NEED_NETNS();
  for (uint32_t earlyBy : {0u, NET_TURN_EARLY_MS}) {
    SCOPED_TRACE(earlyBy);
    TearDown();
    SetUp();
    FakeClock clock;
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    NearPromises p;
    ASSERT_NO_FATAL_FAILURE(nearPromises(net, snes, clock, &p));
    testing::internal::CaptureStdout();
    Reader r, s;
    // It would take the game in its need, its grace and 0.8 s more.
    uint32_t rate = (uint32_t)(gameBytes(snes) * 1000 / (p.firstNeed + NET_TURN_GRACE_MS + 800));
    std::vector<uint8_t> toldFirst = comeAt(net, snes, clock, r, kRoomWaiter, p.firstAt - earlyBy, 0, rate);
    const bool firstPlays = net->state == NET_PLAYING && net->partner.ip == kRoomWaiter;
    if (net->state == NET_PLAYING) partnerLeaves(net, &r.s);
    int calls = 0;
    std::vector<uint8_t> told;
    for (uint32_t at = p.laterAt; calls < 3 && net->state != NET_PLAYING; calls++) {
      told = comeAt(net, snes, clock, s, kBehindIt, at, 0, 160000);
      if (told.size() < 2) break;
      at = fakeNow + toldSecs(told) * 1000u;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(firstPlays) << out;
    ASSERT_GE(toldFirst.size(), 2u) << out;
    EXPECT_EQ(toldFirst[0], BYE_TURN) << out;
    EXPECT_EQ(byeMark(toldFirst.data(), (uint32_t)toldFirst.size()), " promised") << out;
    EXPECT_EQ(net->state, NET_PLAYING) << (told.empty() ? 0 : told[0]) << "\n" << out;
    EXPECT_EQ(net->partner.ip, kBehindIt) << out;
    EXPECT_EQ(calls + 1, 1) << out;
  }
}

// The line as a turn told its time again (callers ahead of it held the
// line) can leave it: its time 2 s before that of a caller promised 9.5 s
// of room, behind it in the line, its second not counted by the promise.
// It comes at its time on a fast link: the promise keeps its room, and the
// caller is sent away, told that the room is promised to a caller told to
// wait, and owed room behind it, 73 s on.
TEST_F(Transfer, ATurnToldAgainIntoAPromisesMinuteLeavesThePromiseItsRoom) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const uint32_t ahead = NS_LOOPBACK + 1, promised = NS_LOOPBACK + 2, now = fakeNow;
  NetTurn& a = net->turns.turn[0];
  a = NetTurn{};
  a.ip = ahead;
  a.at = a.call = now + 2000;
  a.place = 1;
  NetTurn& p = net->turns.turn[1];
  p = NetTurn{};
  p.ip = promised;
  p.at = p.call = now + 4000;
  p.place = 2;
  p.need = NET_HOLD_MS - 500;
  p.kbit = 256;
  net->turns.given = 2;
  ASSERT_LT(netlink::turn_room_kept(net, now + 2000, 0), (int64_t)netlink::kServeRoomMs);
  Reader r;
  std::vector<uint8_t> told = comeAt(net, snes, clock, r, ahead, now + 2000, 0, 1000000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(told.size(), 2u) << out;
  EXPECT_EQ(told[0], BYE_TURN) << out;
  EXPECT_EQ(byeMark(told.data(), (uint32_t)told.size()), " promised") << out;
  EXPECT_EQ(toldSecs(told), 73u) << out;
  EXPECT_NE(net->state, NET_PLAYING) << out;
}

// Two slow players are being sent the game as the callers' allowance runs
// out, both cut for room then, one whose turn is ahead in the line (it came
// at its told time) and one that came first and took the first place in the
// handshake. Neither room is promised before its caller calls again to
// learn why: the one heard from first is promised the earlier room, and the
// other a room that begins when the first one's room (its grace and need)
// is over, whichever calls first.
TEST_F(Transfer, CallersCutTogetherArePromisedRoomInTheOrderTheyCallAgain) {
  NEED_NETNS();
  for (bool waitedFirst : {false, true}) {
    SCOPED_TRACE(waitedFirst);
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    const uint32_t fresh = NS_LOOPBACK + 1, waited = NS_LOOPBACK + 2;
    Reader x, y;
    spendAllButMoments(net, snes, clock);
    // Both are served in the same ms (a caller that comes while another
    // takes the game waits for it).
    x.call(fresh, want);
    for (int i = 0; i < 200 && !beingSent(net, fresh); i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    // The other's turn comes now: it waited as told.
    NetTurn* t = nullptr;
    for (NetTurn& e : net->turns.turn)
      if (!e.ip && !t) t = &e;
    ASSERT_TRUE(t != nullptr);
    *t = NetTurn{};
    t->ip = waited;
    t->at = t->call = fakeNow;
    t->place = ++net->turns.given;
    y.call(waited, want);
    for (int i = 0; i < 200 && !beingSent(net, waited); i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    passesWith(net, snes, clock, {&x, &y}, kRoomRate, 2000);
    const bool bothCut = !inHandshake(net, fresh) && !inHandshake(net, waited);
    ns_close(&x.s);
    ns_close(&y.s);
    const uint32_t first = waitedFirst ? waited : fresh, second = waitedFirst ? fresh : waited;
    std::vector<uint8_t> toldFirst = byeOnCall(net, snes, first), toldSecond = byeOnCall(net, snes, second);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bothCut) << out;
    ASSERT_EQ(toldFirst.size(), 6u) << out;
    ASSERT_EQ(toldSecond.size(), 6u) << out;
    EXPECT_EQ(toldFirst[0], BYE_HELD) << out;
    EXPECT_EQ(toldSecond[0], BYE_HELD) << out;
    const uint32_t firstNeed = toldFirst[2] | toldFirst[3] << 8;  // tenths of a second
    printf("the one that called again first is promised room in %u s (%u.%u s of it), the other in %u s\n",
           toldSecs(toldFirst), firstNeed / 10, firstNeed % 10, toldSecs(toldSecond));
    EXPECT_GE(toldSecs(toldSecond) * 10, (toldSecs(toldFirst) + NET_TURN_GRACE_MS / 1000) * 10 + firstNeed) << out;
  }
}

// A player comes for its turn, first in the line, with 1.3 s of the
// callers' allowance left, and is cut for room; a caller behind it waits
// for room promised to it 70 s on. The player keeps its place, and its time
// is reckoned from there (before the promise behind); it never calls again.
// Its turn holds the line no longer than that time, so the promised caller
// plays at its own. (Reckoned as from the back, after the promise, the
// player's time would hold the line past it.)
TEST_F(Transfer, APlaceKeptForRoomHoldsAPromiseBehindItNoLongerThanItsOwnTime) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  const uint32_t player = kFirst, promised = kSecond;
  Reader p, q;
  spendAllButMoments(net, snes, clock);
  placeTurn(net, player, fakeNow);
  const uint32_t promisedAt = fakeNow + 70000;
  placeTurn(net, promised, promisedAt, 8000, 250);
  p.call(player, want);
  for (int t = 0; t < 2000 && (t < 10 || inHandshake(net, player)); t++)
    passesWith(net, snes, clock, {&p}, kRoomRate, kPassMs);
  ns_close(&p.s);
  const std::string cut = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  std::vector<uint8_t> told = comeAt(net, snes, clock, q, promised, promisedAt, 0, 1000000);
  std::string out = cut + testing::internal::GetCapturedStdout();
  ASSERT_GT(p.got.size(), 0u) << out;
  ASSERT_NE(cut.find("when there is room"), std::string::npos) << "the player was not cut for room\n" << out;
  EXPECT_TRUE(told.empty()) << (told.empty() ? 0 : told[0]) << " " << toldSecs(told) << " s\n" << out;
  EXPECT_EQ(net->state, NET_PLAYING) << out;
  EXPECT_EQ(net->partner.ip, promised) << out;
}

// Every place in the line is held by callers told to wait minutes on; a
// player on a slow link, without a place, is served with 1.3 s of the
// callers' allowance left and cut for room when it runs out. It is
// cut before its 5 s, and what it is told on the call it makes at once to
// learn why is returned.
std::vector<uint8_t> cutForRoomWithoutAPlace(Net* net, Snes* snes, FakeClock& clock, Reader& p, uint32_t player,
                                             bool* cut) {
  for (uint32_t i = 0; i < NET_TURNS; i++) placeTurn(net, NS_LOOPBACK + 100 + i, fakeNow + 600000);
  spendAllButMomentsThenCall(net, snes, clock, p, player);
  passesWith(net, snes, clock, {&p}, kRoomRate, 2000);
  *cut = !inHandshake(net, player) && !p.got.empty() && goodbyeRead(p).empty();
  ns_close(&p.s);
  return byeOnCall(net, snes, player);
}

// Told the room its link needs and when on the call that asks why (not sent
// the game again with too little left, to be cut again without a word), it
// waits for that room: a caller that holds the game for 5 s before its time
// leaves it short, and at its time it is told a later one, not sent the
// game; calling then, it plays.
TEST_F(Transfer, APlayerCutForRoomWithoutAPlaceIsToldItsRoomOnTheCallThatAsksWhy) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const uint32_t player = NS_LOOPBACK + 1;
  Reader p, idle;
  bool cut = false;
  std::vector<uint8_t> told = cutForRoomWithoutAPlace(net, snes, clock, p, player, &cut);
  uint32_t playerAt = fakeNow + toldSecs(told) * 1000u;
  passesWith(net, snes, clock, {}, 0, playerAt - fakeNow - NET_SERVE_MS - 1000);
  idle.call(NS_LOOPBACK + 60, gameBytes(snes));  // reads nothing
  passesWith(net, snes, clock, {}, 0, NET_SERVE_MS + 500);
  ns_close(&idle.s);
  std::vector<std::vector<uint8_t>> then;
  size_t sentAgain = 0;
  for (int k = 0; k < 4 && net->state != NET_PLAYING; k++) {
    std::vector<uint8_t> t = comeAt(net, snes, clock, p, player, playerAt, 0, kRoomRate);
    if (goodbyeRead(p).empty() && net->state != NET_PLAYING) sentAgain += p.got.size();
    if (t.size() < 2) break;
    then.push_back(t);
    playerAt = fakeNow + toldSecs(t) * 1000u;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cut) << out;
  ASSERT_EQ(told.size(), 6u) << "not told its room\n" << out;
  EXPECT_EQ(told[0], BYE_HELD) << out;
  ASSERT_FALSE(then.empty()) << "the room was not short at its time\n" << out;
  EXPECT_EQ(then[0].size(), 6u) << out;
  EXPECT_EQ(sentAgain, 0u) << "sent the game again and cut\n" << out;
  EXPECT_EQ(net->state, NET_PLAYING) << out;
  EXPECT_EQ(net->partner.ip, player) << out;
}

// Fresh callers, told to wait, take every free place in the line; then a
// newcomer calls. Whether every place was held when it did.
bool fillTheLineThenANewcomerCalls(Net* net, Snes* snes) {
  auto freePlace = [&] {
    for (const NetTurn& t : net->turns.turn)
      if (!t.ip) return true;
    return false;
  };
  for (uint32_t k = 0; k < 2 * NET_TURNS && freePlace(); k++) byeOnCall(net, snes, NS_LOOPBACK + 300 + k);
  const bool full = !freePlace();
  byeOnCall(net, snes, NS_LOOPBACK + 200);
  return full;
}

// A player on a slow link, its address calling for the first time or having
// used a turn `turnAgo` ms before (0: none), is served at once with `held`
// places of the line held by callers told minutes on, and cut for room.
// With every place held a place frees, and it calls to learn why; then
// fresh callers told to wait fill every place, and a newcomer calls.
// `keeps`: its place, which names its room, is still its then: the place it
// would have kept had it had one on its turn.
struct FirstPromiseCase {
  const char* name;
  uint32_t held;
  uint32_t turnAgo;
  bool keeps;
};
void PrintTo(const FirstPromiseCase& c, std::ostream* os) { *os << c.name; }
struct FirstPromise : Transfer, testing::WithParamInterface<FirstPromiseCase> {};

TEST_P(FirstPromise, APlaceTakenForRoomAfterACutIsTheOneItWouldHaveKept) {
  NEED_NETNS();
  const FirstPromiseCase& c = GetParam();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const uint32_t player = NS_LOOPBACK + 1;
  for (uint32_t i = 0; i < c.held; i++) placeTurn(net, NS_LOOPBACK + 100 + i, fakeNow + 600000);
  spendAllButMoments(net, snes, clock);
  if (c.turnAgo) net->turns.lately[NET_TURNS - 1] = NetServedLately{player, fakeNow - c.turnAgo, 0, 0, 0, false};
  Reader p;
  p.call(player, gameBytes(snes));
  for (int t = 0; t < 200 && !inHandshake(net, player); t++) passesWith(net, snes, clock, {&p}, kRoomRate, kPassMs);
  passesWith(net, snes, clock, {&p}, kRoomRate, 2000);
  ns_close(&p.s);
  if (c.held == NET_TURNS) net->turns.turn[0] = NetTurn{};  // its caller went: a free place
  std::vector<uint8_t> told = byeOnCall(net, snes, player);
  uint32_t need = 0, kbit = 0;
  for (const NetTurn& t : net->turns.turn)
    if (t.ip == player) {
      need = t.need;
      kbit = t.kbit;
    }
  bool keptTwice = false;
  for (const NetServedLately& s : net->turns.lately) keptTwice |= s.ip == player && s.need;
  const bool full = fillTheLineThenANewcomerCalls(net, snes);
  bool keptPlace = false;
  for (const NetTurn& t : net->turns.turn) keptPlace |= t.ip == player && t.need == need;
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(told.size(), 6u) << "not told its room\n" << out;
  ASSERT_GT(need, 0u) << "its place names no room\n" << out;
  EXPECT_GT(kbit, 0u) << out;
  EXPECT_FALSE(keptTwice) << "the room kept twice\n" << out;
  ASSERT_TRUE(full) << out;
  EXPECT_EQ(keptPlace, c.keeps) << out;
}

constexpr FirstPromiseCase kFirstPromises[] = {
    {"EveryPlaceHeld", NET_TURNS, 0, true},
    {"APlaceFree", NET_TURNS - 1, 0, true},
    {"LineEmpty", 0, 0, true},
    // Served lately, as the place it would have kept: a newcomer may take it.
    {"TurnJustInsideTheMinute", NET_TURNS, NET_COOL_MS - 1000, false},
    {"TurnJustOutsideTheMinute", NET_TURNS, NET_COOL_MS + 500, true},
};
INSTANTIATE_TEST_SUITE_P(Transfer, FirstPromise, testing::ValuesIn(kFirstPromises),
                         [](const testing::TestParamInfo<FirstPromiseCase>& i) { return std::string(i.param.name); });

// A player is served and reads slowly: without a place, or on its turn (a
// place it was told to wait for); its address calling for the first time
// or having used a turn `turnAgo` ms before. A second on, another caller,
// told before it, is promised room of its own 30 s on, which leaves callers 3 s of the
// allowance meanwhile, and the player is sent away when it would spend that
// room. Its place, owed room behind the promise, is the one it had or would
// have had waiting as told: once fresh callers told to wait fill every
// place and a newcomer calls, it is still its (`keeps`) unless its address
// had used a turn before.
struct OwedCase {
  const char* name;
  bool placed;
  uint32_t turnAgo;
  bool keeps;
};
void PrintTo(const OwedCase& c, std::ostream* os) { *os << c.name; }
struct Owed : Transfer, testing::WithParamInterface<OwedCase> {};

TEST_P(Owed, APlaceOwedToAPlayerSentAwayForAPromiseIsTheOneItWouldHaveHad) {
  NEED_NETNS();
  const OwedCase& c = GetParam();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const uint32_t player = NS_LOOPBACK + 1, promised = NS_LOOPBACK + 2;
  if (c.placed) placeTurn(net, player, fakeNow);
  if (c.turnAgo) net->turns.lately[NET_TURNS - 1] = NetServedLately{player, fakeNow - c.turnAgo, 0, 0, 0, false};
  Reader p;
  p.call(player, gameBytes(snes));
  for (int t = 0; t < 200 && !inHandshake(net, player); t++) passesWith(net, snes, clock, {&p}, kRoomRate, kPassMs);
  passesWith(net, snes, clock, {&p}, kRoomRate, 1000);
  const bool served = inHandshake(net, player) && !p.got.empty();
  placeTurn(net, promised, fakeNow + 30000, NET_HOLD_MS - 3000, 250);
  for (NetTurn& t : net->turns.turn)
    if (t.ip == promised) t.place = 0;  // told before the player: ahead of it in the line
  for (int t = 0; t < 2000 && inHandshake(net, player); t++) passesWith(net, snes, clock, {&p}, kRoomRate, kPassMs);
  ns_close(&p.s);
  std::vector<uint8_t> told = byeOnCall(net, snes, player);
  bool owed = false;
  for (const NetTurn& t : net->turns.turn) owed |= t.ip == player && t.owed;
  const bool full = fillTheLineThenANewcomerCalls(net, snes);
  bool kept = false;
  for (const NetTurn& t : net->turns.turn) kept |= t.ip == player && t.owed;
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(served) << out;
  ASSERT_NE(out.find("would spend room promised"), std::string::npos) << "not sent away for the promise\n" << out;
  ASSERT_GE(told.size(), 1u) << out;
  EXPECT_EQ(told[0], BYE_TURN) << out;
  ASSERT_TRUE(owed) << out;
  ASSERT_TRUE(full) << out;
  EXPECT_EQ(kept, c.keeps) << out;
}

constexpr OwedCase kOwed[] = {
    {"WithoutAPlace", false, 0, true},
    {"OnItsTurn", true, 0, true},
    {"WithoutAPlaceServedLately", false, 20000, false},
    {"OnItsTurnServedLately", true, 20000, false},
};
INSTANTIATE_TEST_SUITE_P(Transfer, Owed, testing::ValuesIn(kOwed),
                         [](const testing::TestParamInfo<OwedCase>& i) { return std::string(i.param.name); });

// Served again for the room kept for it without a place, a minute and more
// after it was cut (its told time), an address has used a turn lately, as
// one served on the place it kept: the place it takes next is one a
// newcomer may take. One whose entry keeps no room has not (whatever it
// was when that entry was made).
TEST_F(Transfer, AServeForARoomKeptWithoutAPlaceIsAnAddresssSecond) {
  FakeClock clock;
  const uint32_t keeper = NS_LOOPBACK + 1, other = NS_LOOPBACK + 2, again = NS_LOOPBACK + 3;
  const uint32_t at = fakeNow - NET_COOL_MS - 1000;
  net->turns.lately[0] = NetServedLately{keeper, at, 8800, 260, fakeNow + 200000, false};
  net->turns.lately[1] = NetServedLately{other, at, 0, 0, 0, false};
  net->turns.lately[2] = NetServedLately{again, at, 0, 0, 0, true};
  for (uint32_t ip : {keeper, other, again}) netlink::turn_served(net, ip, fakeNow);
  std::map<uint32_t, bool> second;
  for (const NetServedLately& s : net->turns.lately)
    if (s.ip) second[s.ip] = s.again;
  EXPECT_TRUE(second[keeper]);
  EXPECT_FALSE(second[other]);
  EXPECT_FALSE(second[again]);
}

// Two callers that read nothing, 10 s apart, spend the callers' allowance;
// a player on a slow link (232 kbit/s) and then another as slow are told
// to wait for it, the player first. The player is served at its time as
// the first one's holds slide out of the minute, holds the game until the
// allowance is spent again (the second one's holds still count) and is
// cut for room. It keeps its place ahead of the other, so the
// room it is promised is the other's to wait for: the other, calling at
// each time it is told, is never sent the game before it, and the player
// plays at the time it was promised, at its first call. (Sent to the back,
// the other would be served ahead of the promise and spend its room.)
// (Both read at a rate that fits a fresh allowance with little to spare:
// served while 5 s of the holds before still count, the player's rest does
// not fit what is left at its fifth second.)
constexpr uint32_t kNarrowRate = 29000, kApartMs = 10000;
TEST_F(Transfer, ACallerCutForRoomOnItsTurnKeepsItsPlaceInTheLine) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t want = gameBytes(snes);
  const uint32_t player = kFirst, other = kSecond;
  Reader idle, idle2, p, q;
  idle.call(kSpender, want);
  passesWith(net, snes, clock, {}, 0, NET_SERVE_MS + kApartMs);
  idle2.call(kSpender + 1, want);
  passesWith(net, snes, clock, {}, 0, NET_SERVE_MS + 200);
  ns_close(&idle.s);
  ns_close(&idle2.s);
  std::vector<uint8_t> toldP = byeOnCall(net, snes, player);
  std::vector<uint8_t> toldQ = byeOnCall(net, snes, other);
  ASSERT_GE(toldP.size(), 2u) << testing::internal::GetCapturedStdout();
  ASSERT_GE(toldQ.size(), 2u) << testing::internal::GetCapturedStdout();
  // Each calls at every time it is told, also while the other is sent the
  // game; one cut inside the game calls again at once to learn why.
  const uint32_t ips[2] = {player, other};
  Reader* rs[2] = {&p, &q};
  uint32_t at[2] = {fakeNow + toldSecs(toldP) * 1000u, fakeNow + toldSecs(toldQ) * 1000u};
  bool calling[2] = {false, false};
  std::string trail;
  int promised = 0, callsAfter = 0;
  size_t otherTook = 0;
  for (uint32_t t = 0; t < 6 * NET_HOLD_SPAN_MS && net->state != NET_PLAYING; t += kPassMs) {
    std::vector<Reader*> now;
    for (int k = 0; k < 2; k++) {
      if (!calling[k] && (int32_t)(fakeNow - at[k]) >= 0) {
        rs[k]->call(ips[k], want);
        calling[k] = true;
        if (k == 0 && promised) callsAfter++;
      }
      if (calling[k]) now.push_back(rs[k]);
    }
    passesWith(net, snes, clock, now, kNarrowRate, kPassMs);
    for (int k = 0; k < 2 && net->state != NET_PLAYING; k++) {
      Reader& r = *rs[k];
      if (!calling[k] || inHandshake(net, ips[k]) || (r.got.empty() && !r.closed)) continue;
      std::vector<uint8_t> told = goodbyeRead(r);
      if (told.empty()) {
        if (k == 1) otherTook += r.got.size();
        ns_close(&r.s);
        told = byeOnCall(net, snes, ips[k]);
      }
      ns_close(&r.s);
      calling[k] = false;
      if (told.size() < 2) continue;
      trail += std::string(k ? "other" : "player") + " told " + std::to_string(told[0]) + ", " +
               std::to_string(toldSecs(told)) + " s at " + std::to_string(fakeNow / 1000) + " s\n";
      if (k == 0 && told[0] == BYE_HELD && told.size() == 6) promised++;
      at[k] = fakeNow + toldSecs(told) * 1000u;
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  printf("%s", trail.c_str());
  EXPECT_EQ(promised, 1) << "the player was not cut for room once\n" << trail << out;
  EXPECT_EQ(net->state, NET_PLAYING) << trail << out;
  EXPECT_EQ(net->partner.ip, player) << trail << out;
  EXPECT_EQ(callsAfter, 1) << "the player did not play at its promised time\n" << trail << out;
  EXPECT_EQ(otherTook, 0u) << "the one behind was sent the game first\n" << trail << out;
  ns_close(&p.s);
  ns_close(&q.s);
}

// A caller that calls again as told, and what it was told last.
struct Teller {
  uint32_t ip, rate, next;
  Reader r;
  bool on = false, served = false;
  uint32_t toldAt = 0;  // when it was told its time (0: never, or it was served then)
  bool promise = false;  // what it was told is room of its own
};

// A caller sent the game at `at`, on a room promised to it at `promisedAt`
// (0: on none).
struct Serve {
  uint32_t ip, at, promisedAt;
};

// Whether a caller other than `ip` was sent the game after `toldAt` on no
// promise made before then: what came between a told time and its coming.
bool cameBetween(const std::vector<Serve>& serves, uint32_t ip, uint32_t toldAt) {
  for (const Serve& s : serves)
    if (s.ip != ip && (int32_t)(s.at - toldAt) > 0 && (!s.promisedAt || (int32_t)(s.promisedAt - toldAt) > 0))
      return true;
  return false;
}

// Readers that take the game at a rate the host accepts (270-290 kbit/s,
// some 8 s of the callers' allowance), stop at 95 % of it and call again as
// told (at once when cut inside the game), from `stoppers` addresses 2 s
// apart, and a player at 320 kbit/s from 5 s on that calls as told too.
// Each serve holds at most the allowance (NET_HOLD_MS), which is whole again
// a minute and a second (its bins are whole seconds) after that hold ends;
// every caller is told the time the room or the line lets it in, in whole
// seconds, so the game goes to somebody within kIdleMs of the end of the
// last send. A room promised to a caller is used when it is sent the game
// on it, and one promised later holds nobody promised before, so each
// other address comes before the player at most once after the player's
// first call: the player is in within (stoppers + 1) x (NET_HOLD_MS +
// kIdleMs) of it. Every time told is true when it falls due: the caller
// is served then, or another was sent the game meanwhile on no promise
// made before it was told (what came between).
TEST_F(Transfer, ReadersThatStopShortNeverHoldTheRoomIdleOrATimeFalse) {
  NEED_NETNS();
  constexpr uint32_t kIdleMs = NET_HOLD_SPAN_MS + 1000 + 1000;
  for (uint32_t stoppers : {3u, 8u}) {
    SCOPED_TRACE(testing::Message() << stoppers << " readers that stop at 95 %");
    FakeClock clock;
    size_t want = 0;
    ASSERT_NO_FATAL_FAILURE(hostAfresh(&want));
    const uint32_t t0 = fakeNow, player = NS_LOOPBACK + 20, playerFirst = t0 + 5000;
    const uint32_t bound = (stoppers + 1) * (NET_HOLD_MS + kIdleMs);
    std::vector<Teller> agents(stoppers + 1);
    for (uint32_t i = 0; i < stoppers; i++)
      agents[i].ip = NS_LOOPBACK + 1 + i, agents[i].rate = (270 + i * 20 / 7) * 125, agents[i].next = t0 + i * 2000;
    agents[stoppers].ip = player, agents[stoppers].rate = 320 * 125, agents[stoppers].next = playerFirst;
    std::vector<Serve> serves;
    std::string trail, falseTimes;
    uint32_t sendsEnded = t0, longestIdle = 0;
    bool sending = false;
    auto name = [&](uint32_t ip) { return std::to_string(ip & 0xff); };
    while (net->state != NET_PLAYING && fakeNow - t0 < playerFirst - t0 + bound + kIdleMs) {
      for (Teller& a : agents)
        if (!a.on && (int32_t)(fakeNow - a.next) >= 0) {
          a.r.call(a.ip, want);
          a.r.stopAt = a.ip == player ? SIZE_MAX : want * 95 / 100;
          a.on = true;
          a.served = false;
        }
      clock.advance(kPassMs);
      net_host_poll(net, snes);
      bool any = false;
      for (Teller& a : agents) {
        bool now = false;  // it is being sent the game
        for (const NetCaller& c : net->handshake.callers)
          if (c.sock != NS_INVALID && c.ip == a.ip && c.phase != CALLER_HELLO) now = true;
        any = any || now;
        if (!now || a.served) continue;
        a.served = true;
        serves.push_back({a.ip, fakeNow, a.promise ? a.toldAt : 0});
        a.toldAt = 0;  // served at the time it was told
        trail += std::to_string((fakeNow - t0) / 1000) + " s: " + name(a.ip) + " is sent the game\n";
      }
      if (any && !sending) longestIdle = std::max(longestIdle, fakeNow - sendsEnded);
      if (!any && sending) sendsEnded = fakeNow;
      sending = any;
      for (Teller& a : agents) {
        if (!a.on) continue;
        a.r.read(a.rate, kPassMs);
        if (!a.r.closed && !(a.r.got.size() >= a.r.stopAt && closedNow(a.r.s))) continue;
        a.on = false;
        ns_close(&a.r.s);
        std::vector<uint8_t> bye = goodbyeRead(a.r);
        if (bye.size() < 2) {  // cut inside the game: it calls again at once
          a.next = fakeNow;
          continue;
        }
        // The time of its room came and it was told to wait again:
        // something came between.
        if (a.toldAt && a.promise && !cameBetween(serves, a.ip, a.toldAt))
          falseTimes += name(a.ip) + " told at " + std::to_string((a.toldAt - t0) / 1000) + " s a time false at " +
                        std::to_string((fakeNow - t0) / 1000) + " s\n";
        a.toldAt = fakeNow;
        a.promise = (bye[0] == BYE_HELD && bye.size() == 6) ||
                    netlink::bye_for_promise(netlink::bye_read(bye.data(), (uint32_t)bye.size()));
        a.next = fakeNow + toldSecs(bye) * 1000;
        trail += std::to_string((fakeNow - t0) / 1000) + " s: " + name(a.ip) + " told " + std::to_string(bye[0]) +
                 ", " + std::to_string(toldSecs(bye)) + " s\n";
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!sending) longestIdle = std::max(longestIdle, fakeNow - sendsEnded);
    const uint32_t in = fakeNow - playerFirst;
    int before = 0;
    for (const Serve& s : serves) before += s.ip != player && (int32_t)(s.at - playerFirst) > 0;
    printf(
        "%u stoppers: the player is in %.1f s after its first call (bound %u s), %d serves of others before it, "
        "the longest idle room %.1f s\n",
        stoppers, in / 1000.0, bound / 1000, before, longestIdle / 1000.0);
    EXPECT_EQ(net->state, NET_PLAYING) << trail << out;
    EXPECT_EQ(net->partner.ip, player) << trail;
    EXPECT_LE(in, bound) << trail;
    EXPECT_LE(longestIdle, kIdleMs) << trail;
    EXPECT_LE(before, (int)stoppers) << trail;
    EXPECT_EQ(falseTimes, "") << trail;
    for (Teller& a : agents) ns_close(&a.r.s);
  }
}


}  // namespace

TBQ_NETNS_MAIN()
