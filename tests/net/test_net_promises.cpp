// The arithmetic of the room the host promises callers told to wait, who is
// exempt from a promise or from the line, and the boundaries of its times,
// each as the gate judges a caller on the fake clock: what the caller is
// told (the goodbye's reason and seconds) and whether it is sent the game.
#include <memory>

#include "net_host.h"
#include "net_internal.h"
#include "test_net_common.h"

namespace {

using netlink::GATE_LINE;
using netlink::GATE_PROMISE;
using netlink::GATE_SERVE;

// The caller judged, and another address whose turn is set around it.
constexpr uint32_t kMe = 0x0a000001, kOther = 0x0a000002;

// A host that waits for player 2 with no caller in its handshake, the fake
// clock at `now` (a whole second unless a case says otherwise).
struct Promises : testing::Test {
  FakeClock clock;
  std::unique_ptr<Net> n = std::make_unique<Net>();
  void SetUp() override {
    netlink::clear_record(n.get());
    n->state = NET_HOST_WAITING;
    fakeNow = 1000000;
  }
  // The gate's verdict on a caller from `ip` at `now`, at its HELLO.
  netlink::GateVerdict judge(uint32_t ip, uint32_t now, bool atHello = true) {
    fakeNow = now;
    testing::internal::CaptureStdout();
    netlink::GateVerdict v = netlink::gate(n.get(), ip, now, atHello);
    testing::internal::GetCapturedStdout();
    return v;
  }
  // Another address told at `at` to wait `waitMs` for `needMs` of room of
  // its own; with `cooling`, its address waits 60 s then, so that its turn
  // holds no line and only its promise counts.
  void promise(uint32_t ip, uint32_t at, uint32_t waitMs, uint32_t needMs, bool cooling) {
    fakeNow = at;
    netlink::turn_told(n.get(), ip, at, waitMs);
    netlink::turn_needs(n.get(), ip, at, needMs, 300);
    testing::internal::CaptureStdout();
    if (cooling) netlink::cool_address(n.get(), ip, false);
    testing::internal::GetCapturedStdout();
  }
};

// The seconds a verdict tells, as its goodbye says them.
uint32_t secs(const netlink::GateVerdict& v) { return (v.wait + 999) / 1000; }

// The room from `now` on (hold_room): one hold of `heldMs` that began
// `agoMs` before the whole second 1000000, `now` `intoMs` past it (before
// it when negative). Every ms the game then stands still from `now` counts,
// and the holds older than the minute leave it second by second as the
// allowance counts them (held_lately): the game reaches the 10 s exactly at
// the end of its room, never before, so that the rule that ends every
// transfer when the allowance is spent never cuts a caller let go on
// within that room.
TEST_F(Promises, TheRoomFromNowCountsTheOlderHoldsThatLeaveTheMinute) {
  struct Case {
    const char* what;
    uint32_t agoMs, heldMs;
    int32_t intoMs;
    uint32_t room;
  };
  const Case cases[] = {
      {"nothing held", 0, 0, 0, NET_HOLD_MS},
      {"3 s 5 s ago: in the minute throughout", 5000, 3000, 0, 7000},
      {"3 s 56 s ago: gone before 10 s are reached", 56000, 3000, 0, NET_HOLD_MS},
      {"8 s 58 s ago: 10 s reached before its first second leaves", 58000, 8000, 0, 2000},
      {"8 s 59 s ago: its first second leaves as 10 s would be", 59000, 8000, 0, NET_HOLD_MS},
      {"the same a millisecond later", 59000, 8000, 1, NET_HOLD_MS},
      {"the same a millisecond before", 59000, 8000, -1, 2000},
      {"8 s from 58.5 s ago: its first half second leaves first", 58500, 8000, 0, 2500},
      {"9.5 s 60 s ago, half a second into the second", 60000, 9500, 500, NET_HOLD_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const uint32_t start = 1000000 - c.agoMs, now = 1000000 + c.intoMs;
    netlink::add_hold(n.get(), start, start + c.heldMs);
    const uint32_t room = netlink::hold_room(n.get(), now);
    EXPECT_EQ(room, c.room);
    // The first ms at which the allowance, so held, is spent.
    const NetHold before = n->hold;
    uint32_t spent = 0;
    for (; spent <= NET_HOLD_MS; spent++) {
      n->hold = before;
      netlink::add_hold(n.get(), now, now + spent);
      if (netlink::held_lately(n.get(), now + spent) >= NET_HOLD_MS) break;
    }
    EXPECT_EQ(spent, room);
  }
}

// Callers held the game 9.5 s until now: the callers' allowance has its
// second for a caller again 51 s on. A caller held for it while room is
// promised to another address (from 50 s on, its 2 s of grace and its 9 s
// to 61 s) is not told that time, which falls in that room: it is told the
// time the allowance has its second beside the promise, once 2 s of those
// 11 have left the minute, 112 s on. With no promise it is told 51 s.
TEST_F(Promises, ACallerHeldForTheAllowanceIsToldATimeBesideThePromises) {
  for (bool promised : {true, false}) {
    SCOPED_TRACE(promised ? "a promise" : "none");
    SetUp();
    const uint32_t now = fakeNow;
    netlink::add_hold(n.get(), now - 9500, now);
    if (promised) promise(kOther, now, 50000, 9000, true);
    const netlink::GateVerdict v = judge(kMe, now, false);
    EXPECT_EQ(v.step, netlink::GATE_HELD);
    EXPECT_FALSE(v.room.told);
    EXPECT_EQ(secs(v), promised ? 112u : 51u);
  }
}

// A caller whose turn names 8 s of room, with 5 s held in the five seconds
// before now, is told a time when the minute's holds leave that room. A
// turn ahead of it that names none (told 20 s) is counted the second a
// caller is served with: that room comes a second later. A turn behind it
// counts nothing.
TEST_F(Promises, APromiseCountsASecondForEachTurnAheadThatNamesNoRoom) {
  struct Case {
    const char* what;
    int other;  // -1: told before the caller (ahead of it), 1: after it, 0: none
    uint32_t told;
  };
  const Case cases[] = {{"a turn ahead", -1, 59}, {"a turn behind", 1, 58}, {"no other turn", 0, 58}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const uint32_t now = fakeNow;
    netlink::add_hold(n.get(), now - 5000, now);
    if (c.other < 0) netlink::turn_told(n.get(), kOther, now, 20000);
    netlink::turn_told(n.get(), kMe, now, 1000);
    netlink::turn_needs(n.get(), kMe, now, 8000, 300);
    if (c.other > 0) netlink::turn_told(n.get(), kOther, now, 20000);
    const netlink::GateVerdict v = judge(kMe, now);
    EXPECT_EQ(v.why, BYE_HELD);
    EXPECT_TRUE(v.room.told);
    EXPECT_EQ(secs(v), c.told);
  }
}

// A caller without a place, at its HELLO, beside a promise to another
// address (that address waits, so its turn holds no line): it is sent the
// game only while what the promise's minute leaves of the callers' 10 s is
// a second or more. That minute ends with the second the promise's time
// falls in and counts whole seconds, the one it begins in too; a promise
// more than that minute and a second away counts nothing yet.
TEST_F(Promises, ACallerIsServedBesideAPromiseOnlyWithASecondOfItsMinuteLeft) {
  struct Case {
    const char* what;
    uint32_t toldAt;  // when the promise was told (fake ms)
    uint32_t aheadMs;  // the wait it was told
    uint32_t needMs;  // its room
    uint32_t judgedAt;  // when the caller's HELLO is judged
    uint32_t heldSec;  // a second held wholly by callers (0: none)
    bool served;
  };
  const Case cases[] = {
      {"a second left", 1000000, 30000, 9000, 1000000, 0, true},
      {"a millisecond less", 1000000, 30000, 9001, 1000000, 0, false},
      // Told 61 s, judged 0.5 s later: its time is 60.5 s away, its minute
      // from 0.5 s before now.
      {"60.5 s away", 1000000, 61000, 9500, 1000500, 0, false},
      {"61 s away", 1000000, 61000, 9500, 1000000, 0, true},
      // Judged 0.9 s into a second, its time 29.7 s on, 0.6 s into the 30th
      // second from now: the second held 30 s before that one is out of its
      // minute, the one held 29 s before is in it.
      {"a hold 60 s before its second", 1000600, 30000, 8500, 1000900, 970, true},
      {"a hold 59 s before its second", 1000600, 30000, 8500, 1000900, 971, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.heldSec) netlink::add_hold(n.get(), c.heldSec * 1000 - 1000, c.heldSec * 1000);
    promise(kOther, c.toldAt, c.aheadMs, c.needMs, true);
    const netlink::GateVerdict v = judge(kMe, c.judgedAt);
    EXPECT_EQ(v.step, c.served ? GATE_SERVE : GATE_PROMISE);
    // At the accept the promise sends nobody away: the HELLO decides.
    EXPECT_EQ(judge(kMe, c.judgedAt, false).step, GATE_SERVE);
  }
}

// A caller whose own promise was made before another's is sent the game on
// it, even with that other turn ahead of it in the line and next to nothing
// left beside the other's room; one without a promise of its own is sent
// away for it.
TEST_F(Promises, ACallerServedForItsOwnPromiseIsNeverSentAwayForAnothers) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "promised first" : "no promise of its own");
    SetUp();
    const uint32_t now = fakeNow;
    netlink::turn_told(n.get(), kOther, now, 30000);
    netlink::turn_told(n.get(), kMe, now, 0);
    if (own) netlink::turn_needs(n.get(), kMe, now, 1000, 300);
    promise(kOther, now, 30000, NET_HOLD_MS - 500, true);
    EXPECT_EQ(judge(kMe, now).step, own ? GATE_SERVE : GATE_PROMISE);
  }
}

// A turn due within 10 s holds the line until its time and grace for a
// caller behind it (told 3 s, its caller waits 5 s) only while the host
// could serve it: while its address waits, the caller behind is served.
TEST_F(Promises, ADueTurnHoldsTheLineOnlyWhileItsCallerCouldBeServed) {
  for (bool cooling : {false, true}) {
    SCOPED_TRACE(cooling ? "its address waits" : "it could be served");
    SetUp();
    const uint32_t now = fakeNow;
    netlink::turn_told(n.get(), kOther, now, 3000);
    if (cooling) {
      testing::internal::CaptureStdout();
      netlink::cool_address(n.get(), kOther, false);
      testing::internal::GetCapturedStdout();
    }
    const netlink::GateVerdict v = judge(kMe, now, false);
    EXPECT_EQ(v.step, cooling ? GATE_SERVE : GATE_LINE);
    if (!cooling) {
      EXPECT_EQ(v.why, BYE_TURN);
      EXPECT_EQ(secs(v), 5u);
    }
  }
}

// What a joining PC says of the goodbye of the gate's verdict `v` (its
// window's line while it waits for the time told).
std::string joinerSays(const netlink::GateVerdict& v) {
  uint8_t m[netlink::kByeMax];
  const int len = netlink::bye_message(m, v.why, v.wait, v.extra, v.extra_len);
  auto guest = std::make_unique<Net>();
  netlink::clear_record(guest.get());
  netlink::join_told(guest.get(), netlink::bye_read(m + NET_HEADER, (uint32_t)(len - NET_HEADER)), false);
  net_join_waiting(guest.get(), v.wait);
  return guest->status;
}

// A turn due ahead holds the line until its time, its grace and the room
// its link needs: 310 s from now when its time is 300 s on and it needs
// 8 s. A wait of exactly 310 s, the longest a joining PC waits, is told
// whole; a millisecond more is told as those 310 s with the host's
// reckoning of the whole, and the joining PC says "or later".
TEST_F(Promises, AWaitOfExactly310sIsToldWholeAndALongerOneInParts) {
  struct Case {
    uint32_t needMs;
    const char* says;
  };
  const Case cases[] = {
      {8000, "the host lets this PC in at its turn, in 310 s (callers told to wait before this PC come first)"},
      {8001,
       "the host lets this PC in at its turn, in 310 s or later (callers told to wait before this PC come first, "
       "about 311 s in all by the host's reckoning)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needMs);
    SetUp();
    const uint32_t now = fakeNow;
    netlink::turn_told(n.get(), kOther, now, 300000);
    netlink::turn_needs(n.get(), kOther, now, c.needMs, 300);
    const netlink::GateVerdict v = judge(kMe, now, false);
    ASSERT_EQ(v.step, GATE_LINE);
    EXPECT_EQ(v.wait, NET_LONGEST_WAIT_MS);
    EXPECT_EQ(joinerSays(v), c.says);
  }
}

// A caller whose turn names 1 s of room, behind a promise of 1 s to
// another address `aheadMs` on, is told its room once that one's time,
// grace and need are over. Room beyond the 310 s a joining PC waits is
// told as those 310 s (which it shows "or later"), with the room its link
// needs; room within them is told as it is.
TEST_F(Promises, RoomBeyond310sIsToldAsThose) {
  struct Case {
    uint32_t aheadMs, told;
  };
  for (const Case& c : {Case{306000, 309}, Case{308000, 310}}) {
    SCOPED_TRACE(c.aheadMs);
    SetUp();
    const uint32_t now = fakeNow;
    netlink::turn_told(n.get(), kOther, now, c.aheadMs);
    netlink::turn_needs(n.get(), kOther, now, 1000, 300);
    netlink::turn_told(n.get(), kMe, now, 1000);
    netlink::turn_needs(n.get(), kMe, now, 1000, 300);
    const netlink::GateVerdict v = judge(kMe, now);
    ASSERT_EQ(v.why, BYE_HELD);
    EXPECT_TRUE(v.room.told);
    EXPECT_EQ(v.room.need_tenths, 10u);
    EXPECT_EQ(secs(v), c.told);
  }
}

// A caller whose turn names 1 s of room, behind a promise of `needMs` to
// another address 60 s on (done with its 2 s of grace and its need at
// 63 s, or a millisecond later), the caller judged `intoMs` into a second:
// its room is told to the millisecond, from the first whole second of the
// clock at which that promise is done, never within it; nothing else is
// held, so the allowance has room there.
TEST_F(Promises, RoomBehindAnEarlierPromiseIsToldFromTheFirstWholeSecondItIsDone) {
  struct Case {
    uint32_t needMs, intoMs, told;
  };
  const Case cases[] = {
      {1000, 0, 63000}, {1000, 1, 62999}, {1000, 999, 62001},
      {1001, 0, 64000}, {1001, 1, 63999}, {1001, 999, 63001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.needMs << " ms promised, " << c.intoMs << " ms into the second");
    SetUp();
    const uint32_t toldAt = fakeNow;
    netlink::turn_told(n.get(), kOther, toldAt, 60000);
    netlink::turn_needs(n.get(), kOther, toldAt, c.needMs, 300);
    netlink::turn_told(n.get(), kMe, toldAt, 1000);
    netlink::turn_needs(n.get(), kMe, toldAt, 1000, 300);
    const netlink::GateVerdict v = judge(kMe, toldAt + c.intoMs);
    ASSERT_EQ(v.why, BYE_HELD);
    EXPECT_TRUE(v.room.told);
    EXPECT_EQ(v.wait, c.told);
  }
}

// A promise is reckoned after every room promised before it, and counts
// the second of each turn ahead that names none anywhere from that turn's
// time to 3 s after it (its grace and that second). A caller whose turn
// names 6.5 s of room behind another promised 1 s at 60 s (done 63 s on)
// would have that room at 63 s, but for the second of a turn told 1 s,
// ahead of it: in the minute before 63 s lie 2 s of that turn's 3, so its
// room comes at 64 s. Without such a turn it comes at 63 s.
TEST_F(Promises, ATurnAheadCountsItsSecondToThreeSecondsAfterItsTime) {
  for (bool turnAhead : {true, false}) {
    SCOPED_TRACE(turnAhead ? "a turn ahead" : "none");
    SetUp();
    const uint32_t now = fakeNow;
    if (turnAhead) netlink::turn_told(n.get(), kOther + 1, now, 1000);
    netlink::turn_told(n.get(), kOther, now, 60000);
    netlink::turn_needs(n.get(), kOther, now, 1000, 300);
    netlink::turn_told(n.get(), kMe, now, 1000);
    netlink::turn_needs(n.get(), kMe, now, 6500, 300);
    const netlink::GateVerdict v = judge(kMe, now);
    EXPECT_EQ(v.why, BYE_HELD);
    EXPECT_TRUE(v.room.told);
    EXPECT_EQ(secs(v), turnAhead ? 64u : 63u);
  }
}

// A caller cut for room without a place in the line keeps that room for
// the longest wait it can be told and its grace, 312 s: calling then, with
// 5 s of the last minute held, it is told to wait for its room; a
// millisecond later the room is gone, and it is served as any caller.
TEST_F(Promises, RoomKeptWithoutAPlaceLasts312s) {
  for (uint32_t after : {NET_LONGEST_WAIT_MS + NET_TURN_GRACE_MS - 1, NET_LONGEST_WAIT_MS + NET_TURN_GRACE_MS}) {
    SCOPED_TRACE(after);
    SetUp();
    const uint32_t cut = fakeNow, now = cut + after;
    netlink::turn_served(n.get(), kMe, cut);
    netlink::turn_needs(n.get(), kMe, cut, 8000, 300);
    netlink::add_hold(n.get(), now - 5000, now);
    const netlink::GateVerdict v = judge(kMe, now, false);
    if (after < NET_LONGEST_WAIT_MS + NET_TURN_GRACE_MS) {
      EXPECT_EQ(v.why, BYE_HELD);
      EXPECT_TRUE(v.room.told);
    } else {
      EXPECT_EQ(v.step, GATE_SERVE);
    }
  }
}

// The same host listening on the loopback (fakecall's port), for callers
// that call it on the fake clock.
struct Called : LinkTest {
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(net_host_listen(net, fakecall::kPort, fakecall::kDelay));
  }
  // `ip` told now to wait `waitMs` for `needMs` of room of its own, its
  // address made to wait, so that its turn holds no line.
  void promise(uint32_t ip, uint32_t waitMs, uint32_t needMs) {
    testing::internal::CaptureStdout();
    netlink::turn_told(net, ip, fakeNow, waitMs);
    netlink::turn_needs(net, ip, fakeNow, needMs, 300);
    netlink::cool_address(net, ip, false);
    testing::internal::GetCapturedStdout();
  }
  // The tick counts a caller was sent the game at and cut at (0: it was
  // not).
  struct Cut {
    uint32_t servedAt = 0, cutAt = 0;
  };
  // A caller from `ip` calls and reads the game at `rate` bytes a second,
  // taking no more than `stopAt`; the host's passes run until it is cut
  // once it was sent the game (10 s at most).
  Cut serveUntilCut(FakeClock& clock, uint32_t ip, uint32_t rate, size_t stopAt = SIZE_MAX) {
    fakecall::Reader r;
    r.call(ip, gameBytes(snes));
    r.stopAt = stopAt;
    Cut c;
    for (int pass = 0; pass < 500 && !c.cutAt; pass++) {
      fakecall::passesWith(net, snes, clock, {&r}, rate, fakecall::kPassMs);
      const bool sent = fakecall::beingSent(net, ip);
      if (!c.servedAt && sent) c.servedAt = fakeNow;
      if (c.servedAt && !sent) c.cutAt = fakeNow;
    }
    ns_close(&r.s);
    return c;
  }
};

// What the host says when it cuts a caller for a promise's room.
const char* const kSpendsPromised = "callers being sent the game would spend room promised to a caller told to wait";

// A caller from a fresh address whose HELLO comes with 0.5 s of the last
// minute held, beside a promise of 9 s of room 30 s on, would leave it
// short: it is sent away, owed the 9.5 s any link may need behind that
// promise, and told when they are free: once the promise's room (its time,
// its 2 s of grace and its need, to 41 s from now) has gone out of the
// minute but for half a second, 101 s from now.
TEST_F(Called, ACallerSentAwayForAPromiseIsOwedNineAndAHalfSecondsBehindIt) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);  // a whole second
  netlink::add_hold(net, fakeNow - 500, fakeNow);
  promise(kOther, 30000, 9000);
  testing::internal::CaptureStdout();
  const std::vector<uint8_t> bye = fakecall::byeOnCall(net, snes, NS_LOOPBACK + 1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(bye.size(), 2u) << out;
  EXPECT_EQ(bye[0], BYE_TURN) << out;
  EXPECT_EQ(byeMark(bye.data(), (uint32_t)bye.size()), " promised") << out;
  EXPECT_EQ(fakecall::toldSecs(bye), 101u) << out;
}

// A caller that reads nothing holds the game 5 s; 5 s later a player on a
// 320 kbit/s link is sent it and cut for room at its fifth second, and,
// calling again to learn why, is promised the room its link needs 58 s on.
// Another address's turn, ahead of it in the line and naming no room, falls
// due 11 s before that time: the promise leaves it the second a caller is
// sent the game with. Its caller comes then on a link as fast and never
// plays: it is sent the game at once and holds it only while the promise's
// room lasts, cut 0.86 s after its HELLO with a quarter of a second of that
// room left, and owed room behind the promise. The player, calling once at
// its time, is sent the game and plays: the time it was told was true.
TEST_F(Called, ATurnAheadOfAPromiseHoldsTheGameOnlyWhileThePromisedRoomLasts) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);
  const uint32_t spender = NS_LOOPBACK + 3, player = NS_LOOPBACK + 1, ahead = NS_LOOPBACK + 2;
  const size_t want = gameBytes(snes);
  testing::internal::CaptureStdout();
  ASSERT_NE(serveUntilCut(clock, spender, 0).cutAt, 0u) << testing::internal::GetCapturedStdout();
  netlink::turn_told(net, ahead, fakeNow, 57000);
  const uint32_t aheadAt = fakeNow + 57000;
  fakecall::passesWith(net, snes, clock, {}, 0, 5000);
  const Cut cut = serveUntilCut(clock, player, 40000);
  const std::vector<uint8_t> told = fakecall::byeOnCall(net, snes, player);
  const uint32_t playerAt = fakeNow + fakecall::toldSecs(told) * 1000;
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(cut.cutAt, 0u) << out;
  ASSERT_EQ(told.size(), 6u) << out;
  ASSERT_EQ(told[0], BYE_HELD) << out;
  EXPECT_EQ(fakecall::toldSecs(told), 58u) << out;
  EXPECT_EQ(playerAt - aheadAt, 11000u + fakecall::kPassMs) << out;
  testing::internal::CaptureStdout();
  fakecall::passesWith(net, snes, clock, {}, 0, aheadAt - fakeNow);
  const Cut aheadCut = serveUntilCut(clock, ahead, 40000, want * 95 / 100);
  const std::vector<uint8_t> owed = fakecall::byeOnCall(net, snes, ahead);
  fakecall::passesWith(net, snes, clock, {}, 0, playerAt - fakeNow);
  fakecall::Reader r;
  r.call(player, want);
  for (int pass = 0; pass < 1000 && net->state != NET_PLAYING && !r.closed; pass++)
    fakecall::passesWith(net, snes, clock, {&r}, 40000, fakecall::kPassMs);
  out = testing::internal::GetCapturedStdout();
  ns_close(&r.s);
  ASSERT_NE(aheadCut.servedAt, 0u) << out;
  EXPECT_EQ(aheadCut.servedAt - aheadAt, fakecall::kPassMs) << out;
  EXPECT_EQ(aheadCut.cutAt - aheadCut.servedAt, 860u) << out;
  ASSERT_GE(owed.size(), 2u) << out;
  EXPECT_EQ(owed[0], BYE_TURN) << out;
  EXPECT_EQ(byeMark(owed.data(), (uint32_t)owed.size()), " promised") << out;
  EXPECT_EQ(net->state, NET_PLAYING) << out;
  EXPECT_EQ(net->partner.ip, player) << out;
}

// A caller from a fresh address is sent the game with 1.2 s left beside a
// promise of 8.8 s of room 30 s on. It takes the game slowly: while the
// game stands still for it, a pass of 20 ms at a time, the room it leaves
// shrinks, and it is cut at the first pass that leaves a quarter of a
// second or less, 960 ms after its HELLO.
TEST_F(Called, ACallerBesideAPromiseIsCutWithAQuarterSecondOfItsRoomLeft) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);
  promise(kOther, 30000, 8800);
  testing::internal::CaptureStdout();
  const Cut c = serveUntilCut(clock, NS_LOOPBACK + 1, 32000);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(c.servedAt, 0u) << out;
  EXPECT_EQ(c.cutAt - c.servedAt, 960u) << out;
  EXPECT_NE(out.find(kSpendsPromised), std::string::npos) << out;
}

// A caller promised 1 s of room, served on it at its time, holds that
// promise through its 2 s of grace and its need from that time: a promise
// made after its own, to a turn ahead of it in the line, leaves it next to
// nothing, yet it is cut for that one only once those 3 s are over, at the
// first pass after them.
TEST_F(Called, ACallerServedOnItsPromiseHoldsItThroughItsGraceAndNeed) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);
  const uint32_t me = NS_LOOPBACK + 1, toldAt = fakeNow;
  netlink::turn_told(net, kOther, fakeNow, 30000);
  netlink::turn_told(net, me, fakeNow, 0);
  netlink::turn_needs(net, me, fakeNow, 1000, 300);
  promise(kOther, 30000, NET_HOLD_MS - 500);
  testing::internal::CaptureStdout();
  const Cut c = serveUntilCut(clock, me, 32000);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(c.servedAt, 0u) << out;
  EXPECT_EQ(c.cutAt - toldAt, NET_TURN_GRACE_MS + 1000 + fakecall::kPassMs) << out;
  EXPECT_NE(out.find(kSpendsPromised), std::string::npos) << out;
}

// The callers held the game 8.7 s of the last minute; another address was
// told 30 s, its turn naming no room. A caller from a fresh address is sent
// the game, takes most of it at once and then nothing: when the allowance
// runs out its rate would bring the whole game in a fraction of a second,
// so it is cut for room. It is promised the second a caller is sent the
// game with, not less: calling again to learn why, it is told 1.0 s of room
// at a time when that second is free beside the one counted for the turn
// ahead of it, and, calling at that time, it is sent the game.
TEST_F(Called, ACallerCutForRoomIsNeverPromisedLessThanASecond) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);
  const uint32_t me = NS_LOOPBACK + 1;
  netlink::add_hold(net, fakeNow - 8700, fakeNow);
  netlink::turn_told(net, kOther, fakeNow, 30000);
  testing::internal::CaptureStdout();
  const Cut cut = serveUntilCut(clock, me, 10000000, gameBytes(snes) * 3 / 4);
  const std::vector<uint8_t> told = fakecall::byeOnCall(net, snes, me);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(cut.cutAt, 0u) << "it was sent the game and cut\n" << out;
  ASSERT_EQ(told.size(), 6u) << out;
  EXPECT_EQ(told[0], BYE_HELD) << out;
  EXPECT_EQ(told[2] | told[3] << 8, 10) << "tenths of a second of room\n" << out;
  testing::internal::CaptureStdout();
  fakecall::passesWith(net, snes, clock, {}, 0, fakecall::toldSecs(told) * 1000);
  fakecall::Reader again;
  again.call(me, gameBytes(snes));
  for (int pass = 0; pass < 10 && !fakecall::beingSent(net, me); pass++)
    fakecall::passesWith(net, snes, clock, {&again}, 0, fakecall::kPassMs);
  const bool sent = fakecall::beingSent(net, me);
  out += testing::internal::GetCapturedStdout();
  ns_close(&again.s);
  EXPECT_TRUE(sent) << fakecall::toldSecs(told) << " s\n" << out;
}

// A caller is being sent the game (it takes it slowly, 2 s so far) when
// another address's turn names 1 s of room: that room is never told within
// what the allowance leaves the caller being sent (it may hold all of it),
// though the minute would have room for 1 s at once, and beside that rest
// it comes only as the first second of the holds so far leaves the minute
// (which counts whole seconds): about a minute after they began, and by a
// minute and a second from now, when all of them have left.
TEST_F(Called, RoomIsNeverToldWithinTheRoomOfACallerBeingSentTheGame) {
  NEED_NETNS();
  FakeClock clock;
  clock.advance(999000);
  const uint32_t me = NS_LOOPBACK + 1;
  testing::internal::CaptureStdout();
  fakecall::Reader r;
  r.call(me, gameBytes(snes));
  for (int pass = 0; pass < 50 && !fakecall::beingSent(net, me); pass++)
    fakecall::passesWith(net, snes, clock, {&r}, 32000, fakecall::kPassMs);
  fakecall::passesWith(net, snes, clock, {&r}, 32000, 2000);
  const bool sent = fakecall::beingSent(net, me);
  netlink::turn_told(net, kOther, fakeNow, 0);
  netlink::turn_needs(net, kOther, fakeNow, 1000, 300);
  const uint32_t room = netlink::hold_room(net, fakeNow);
  const netlink::GateVerdict v = netlink::gate(net, kOther, fakeNow, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ns_close(&r.s);
  ASSERT_TRUE(sent) << out;
  const uint32_t held = NET_HOLD_MS - room;
  ASSERT_GE(held, 1000u) << out;
  ASSERT_EQ(v.why, BYE_HELD) << out;
  EXPECT_TRUE(v.room.told);
  EXPECT_GE(v.whole, room) << out;
  EXPECT_GE(v.whole, NET_HOLD_SPAN_MS - held - 1000) << held << " ms held\n" << out;
  EXPECT_LE(v.whole, NET_HOLD_SPAN_MS + 1000) << held << " ms held\n" << out;
}

}  // namespace

TBQ_NETNS_MAIN()
