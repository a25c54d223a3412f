// The host's time bounds at their edges, on the fake clock: the line's
// places (a call at the time told to an early call, an address served in
// the last minute), the accounts (a partner's handshake on its address's
// account, an account kept until 310 s after its last time, a partner's
// short game among the callers' time), a steady caller judged stalled, a
// goodbye that would come behind too much of the game, and the pace meter
// (what the play loop catches up of a game behind). Each case is a moment
// (or a byte) on either side of the bound, judged by what the host does
// then; the few connections are only there for the system to tell of.
#include <sys/socket.h>

#include <vector>

#include "net_account.h"
#include "net_host.h"
#include "net_internal.h"
#include "net_pace.h"
#include "test_net_common.h"

using namespace netlink;

namespace {

constexpr uint32_t kA = 0x0a000001, kB = 0x0a000002, kC = 0x0a000003;
constexpr uint32_t kT0 = 1000000;  // a tick count well past the start

// The record of a host that plays with nobody, its tables empty.
struct Bounds : testing::Test {
  Net* net = nullptr;
  void SetUp() override {
    net = (Net*)calloc(1, sizeof(Net));
    clear_record(net);
    fresh();
  }
  void TearDown() override {
    net_close(net);
    free(net);
  }
  // What the case before left (a connection the host retired) is closed.
  void fresh() {
    net_close(net);
    clear_record(net);
    net->is_host = true;
    net->state = NET_HOST_WAITING;
  }
};

// A caller that called early was told to wait (turn_told, its `also`); a
// later call of its address at that told time, from half a second before it
// to its grace after, keeps the place the early call took, as a call on
// time would; sooner or later than that it is early again and goes to the
// back of the line, behind a caller told after the early one.
TEST_F(Bounds, ACallAtTheTimeToldToAnEarlyCallKeepsItsPlaceOnlyWithinItsGrace) {
  struct Case {
    int32_t fromTold;  // ms from the time told to the early call
    bool keeps;
  };
  const Case cases[] = {{-501, false}, {-500, true}, {0, true}, {2000, true}, {2001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fromTold);
    fresh();
    turn_told(net, kA, kT0, 100000);  // its turn at kT0 + 100 s
    turn_told(net, kB, kT0, 100000);
    const uint32_t early = kT0 + 10000;
    turn_arrives(net, kA, early);  // 90 s before its time: to the back
    ASSERT_FALSE(turn_before(net, kA, kB, early)) << "the early call lost its place";
    turn_told(net, kA, early, 20000);  // told to call at early + 20 s
    turn_told(net, kC, early + 1000, 100000);
    ASSERT_TRUE(turn_before(net, kA, kC, early + 1000));
    const uint32_t at = early + 20000 + (uint32_t)c.fromTold;
    turn_arrives(net, kA, at);
    EXPECT_EQ(turn_before(net, kA, kC, at), c.keeps);
  }
}

// With all the line's places held by callers that wait as told, a newcomer
// takes the place of an address that used a turn (was sent the game) in the
// last minute when it took its place; a minute after that serve the
// address waits as any other, and the newcomer gets no place.
TEST_F(Bounds, ANewcomerTakesThePlaceOfAnAddressServedInTheLastMinuteOnly) {
  struct Case {
    uint32_t servedAgo;  // ms from its serve to its place
    bool taken;
  };
  const Case cases[] = {{0, true}, {59999, true}, {60000, false}};
  const uint32_t kServed = 0x0b000001, kNewcomer = 0x0c000001, kNobody = 0x0d000001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servedAgo);
    fresh();
    const uint32_t at = kT0 + c.servedAgo;
    turn_served(net, kServed, kT0);
    turn_told(net, kServed, at, 100000);
    for (uint32_t k = 1; k < NET_TURNS; k++) turn_told(net, kServed + k, at, 100000);
    ASSERT_TRUE(turn_before(net, kServed, kNobody, at)) << "it has a place";
    turn_told(net, kNewcomer, at + 1, 100000);
    EXPECT_EQ(turn_before(net, kNewcomer, kNobody, at + 1), c.taken) << "the newcomer has a place";
    EXPECT_EQ(turn_before(net, kServed, kNobody, at + 1), !c.taken) << "the served address keeps its place";
  }
}

// The partner's handshake, from its hello to its first input, stands on
// its address's account: 86 s there before, a handshake of 4 s leaves the
// 10 s a caller from it needs, one a millisecond longer does not.
TEST_F(Bounds, APartnersHandshakeStandsOnItsAddresssAccount) {
  struct Case {
    uint32_t handshakeMs;
    bool servedAfter;
  };
  const Case cases[] = {{0, true}, {4000, true}, {4001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handshakeMs);
    fresh();
    account_charge(net, kA, kT0 - 86000, kT0);
    ASSERT_EQ(until_account_room(net, kA, kT0), 0u);
    const uint32_t live = kT0 + 10000 + c.handshakeMs;
    account_link_start(net, kA, kT0 + 10000, live);
    EXPECT_EQ(until_account_room(net, kA, live) == 0, c.servedAfter);
  }
}

// An address's account is kept until 310 s after the last time added to
// it (the longest wait the host tells): until then a caller from it is told
// how its last game ended as too slow; from then on it is a stranger's.
TEST_F(Bounds, AnAccountIsKeptUntil310sAfterItsLastTime) {
  struct Case {
    uint32_t afterMs;
    bool kept;
  };
  const Case cases[] = {{0, true}, {309999, true}, {310000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterMs);
    fresh();
    FakeClock clock;
    fakeNow = kT0;
    account_charge(net, kA, kT0 - 5000, kT0);
    account_ended_slow(net, kA, 40, 7, false);
    clock.advance(c.afterMs);
    uint8_t extra[kByeExtraMax];
    int len = account_slow_extra(net, kA, 60000, extra);
    EXPECT_EQ(len > 0, c.kept);
    if (c.kept) {
      ASSERT_EQ(len, 4);
      EXPECT_EQ(std::vector<uint8_t>(extra, extra + len), (std::vector<uint8_t>{40, 0, BYE_LINK_TOO_SLOW, 7}));
    }
  }
}

// A partner gone before it played 2 minutes of the game at its pace played
// too short a game: the time the game stood still for it (its handshake
// and its waits, 3 s here) counts with the callers' 10 s of the minute,
// unless it played at its pace, the game standing still a quarter of its
// play at most (60 s of play: 45 s of the game, 2704.4 frames, at least).
TEST_F(Bounds, APartnersShortGameCountsWithTheCallersUnlessItPlayedAtItsPace) {
  struct Case {
    uint32_t inputs, playedMs;
    bool counted;
  };
  const Case cases[] = {
      {2704, 60000, true},
      {2705, 60000, false},
      {7199, 200000, true},
      {7200, 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputs << " inputs in " << c.playedMs << " ms");
    fresh();
    const uint32_t end = kT0 + c.playedMs;
    net->partner = NetLastPartner{kA, kT0, end, -1, false, 0};
    net->inputs.remote_next = c.inputs;
    net->acct.link_ms = 3000;
    testing::internal::CaptureStdout();
    judge_gone_partner(net, end);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(held_lately(net, end), c.counted ? 3000u : 0u) << out;
  }
}

// A caller being sent the game is told goodbye only while no more than
// 16 KB of what its connection took is still on its way (its side has not
// acknowledged it): behind more, the goodbye would come seconds late, and
// it is cut at once instead. Its connection here holds far more than that
// unacknowledged (its side reads nothing through a small window), so what
// the host counts as handed over decides.
TEST(ByeBehind, AGoodbyeWaitsBehindAt16KBOfTheGame) {
  NEED_NETNS();
  constexpr int kPort = 7845;
  NsSocket l = listenLoopback(kPort);
  ASSERT_NE(l, NS_INVALID);
  NsSocket far = connectLoopback(kPort, 4096);
  NsSocket near = acceptWait(l);
  ASSERT_NE(far, NS_INVALID);
  ASSERT_NE(near, NS_INVALID);
  int sndbuf = 1 << 20;
  setsockopt(near, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const std::vector<uint8_t> game(256 * 1024, 0x5a);
  int queued = 0;
  for (int r; queued < (int)game.size() && (r = ns_send(near, game.data() + queued, (int)game.size() - queued)) > 0;)
    queued += r;
  ASSERT_GT(queued, 4 * 16384) << "the connection took too little";
  struct Case {
    int handed;
    bool late;
  };
  const Case cases[] = {{1, false}, {16384, false}, {16385, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    NetCaller caller{};
    caller.sock = near;
    caller.phase = CALLER_STATE;
    caller.tx_at = c.handed;
    EXPECT_EQ(goodbye_late(caller), c.late);
  }
  ns_close(&near);
  ns_close(&far);
  ns_close(&l);
}

// A connected pair on the loopback, for a caller's connection; `near` is
// the host's side, with a send buffer of `sndbuf` bytes when given.
struct Pair {
  NsSocket l = NS_INVALID, far = NS_INVALID, near = NS_INVALID;
  bool open(int sndbuf = 0) {
    l = listenLoopback(7845);
    far = connectLoopback(7845);
    near = acceptWait(l);
    if (sndbuf) setsockopt(near, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    return l != NS_INVALID && far != NS_INVALID && near != NS_INVALID;
  }
  ~Pair() {
    ns_close(&near);
    ns_close(&far);
    ns_close(&l);
  }
};

// A caller past its first 5 s that took the game steadily (30 KB a second
// of 200 KB, so that the rest comes well within the callers' 10 s) and then
// nothing for `stillMs`: whether the host lets it go on. What the host
// counts as handed over is what it took (nothing waits in its connection:
// none of it was really sent), or, where the system does not tell what the
// caller's side acknowledged (`untold`), that less the send buffer.
bool goesOnAfterStandingStill(Net* net, NsSocket sock, int sndbuf, uint32_t stillMs) {
  FakeClock clock;
  fakeNow = kT0;
  net->handshake.pend_tx_len = 200000;
  NetCaller& c = net->handshake.callers[0];
  c = NetCaller{};
  c.sock = sock;
  c.phase = CALLER_STATE;
  c.ip = kA;
  c.served = c.mark_at[0] = c.mark_at[1] = c.moved_at = kT0;
  bool on = true;
  for (uint32_t k = 1; k <= 5 && on; k++) {
    fakeNow = kT0 + 1000 * k;
    c.tx_at = sndbuf + 30000 * (int)k;
    on = keeps_taking(net, 0);
  }
  if (!on) return false;
  fakeNow = kT0 + 5000 + stillMs;
  bool goesOn = keeps_taking(net, 0);
  if (goesOn) net->handshake.callers[0].sock = NS_INVALID;  // the pair closes it
  return goesOn;
}

// A steady caller whose side tells what it acknowledged, nothing in flight
// (its window shut), is cut after 1 s without progress as one that took no
// more; where the system cannot tell, a lost packet may hold that still
// while it is sent again, and only 2.5 s without progress are a stall.
TEST_F(Bounds, ASteadyCallerIsCutAsStalledOnlyAfterItsTimeWithoutProgress) {
  NEED_NETNS();
  struct Case {
    bool untold;
    uint32_t stillMs;
    bool goesOn;
  };
  const Case cases[] = {{false, 999, true}, {false, 1000, false}, {true, 2499, true}, {true, 2500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.untold ? "untold, " : "told, ") << c.stillMs << " ms");
    fresh();
    Pair pair;
    ASSERT_TRUE(pair.open(c.untold ? 8192 : 0));
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    ns_unacked_untold = c.untold;
    testing::internal::CaptureStdout();
    bool goesOn = goesOnAfterStandingStill(net, pair.near, c.untold ? sndbuf : 0, c.stillMs);
    std::string out = testing::internal::GetCapturedStdout();
    ns_unacked_untold = false;
    if (!goesOn) pair.near = NS_INVALID;  // the host closed it
    EXPECT_EQ(goesOn, c.goesOn) << out;
    char stalled[80];
    snprintf(stalled, sizeof stalled, "(%s for %.1f s after ",
             c.untold ? "its link stalled: nothing came" : "its side took no more of the game: nothing", c.stillMs / 1000.0);
    EXPECT_EQ(out.find(stalled) != std::string::npos, !c.goesOn) << out;
  }
}

// A frame that waits for the partner's input and then runs: what the play
// loop catches up (a tenth of a second) costs the partner nothing, each
// millisecond beyond it is the partner's; a game that fell behind while the
// input was there (this PC's own loop late) is nobody's, also when the
// next frame waits.
TEST(PaceMeter, OnlyWhatThePlayLoopCannotCatchUpIsThePartners) {
  struct Case {
    uint32_t gapMs;  // from the last count to the next
    bool waited;  // the frame waited for the partner's input at the last count
    uint32_t partnerMs;
  };
  const Case cases[] = {{100, true, 0}, {101, true, 1}, {1100, true, 1000}, {1100, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gapMs << (c.waited ? " waited" : " input there"));
    NetPaceMeter m;
    pace_begin(&m, kT0);
    pace_count(&m, kT0, c.waited, false, true);
    pace_count(&m, kT0 + c.gapMs, true, false, true);  // it waits from now on
    EXPECT_EQ(m.partner_ms, c.partnerMs);
    // Behind by what the loop catches up, a frame that runs on time
    // leaves the partner's time as it was.
    pace_ran(&m);
    pace_count(&m, kT0 + c.gapMs + 16, true, false, true);
    EXPECT_EQ(m.partner_ms, c.partnerMs);
  }
}

}  // namespace

TBQ_NETNS_MAIN()
