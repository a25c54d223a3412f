// Partners that hold the host's game still and then leave and call again,
// for minutes, against the host's real link code as the play loop calls it
// (net_host_poll, net_holds_game, net_next_frame), on a fake clock that
// moves a pass at the game's pace (16 or 17 ms). The time the host's game stood still is summed over
// every link: after the one long stop a partner may make, at most a third
// of any 5 minutes; a real player from another address gets in meanwhile;
// and a player whose address held the game too long is told so, with the
// wait, which is true.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>

#include "net_bye.h"
#include "net_host.h"
#include "net_internal.h"
#include "test_net_common.h"

// The test reads the host's accounts (until_account_room), the link's own
// functions.
namespace netlink {}
using namespace netlink;

namespace {

constexpr uint32_t kCrc = kLinkCrc;
constexpr int kPort = 7845;
constexpr int kDelay = 3;
constexpr uint32_t kPassMs = 16;  // about the fake time of one pass of the host's play loop (playFor)
constexpr uint32_t kAddr = 0x7f000010;  // 127.0.0.16, the visitor's address; the real player's is 127.0.0.1
constexpr uint32_t kSpanMs = 300000;  // any 5 minutes
constexpr uint32_t kThirdMs = kSpanMs / 3;  // of which the game may stand still for partners at most a third
// The most one address can hold the host's game in any 5 minutes, as the
// rules add up and the docs say: its free stop of 2 minutes, and of the
// other 3 at most half, as a partner that holds the game below half its
// pace for 30 s is ended (play at pace gives stops back only half as fast
// as it is played, so stopping again adds nothing).
constexpr uint32_t kAddressMostMs = 210000;

enum Way {
  SLOW,  // 121 inputs at 11 a second, then it leaves
  STOPS,  // 121 inputs at pace, then its game stands still 118 s (a menu open), then it leaves
  STEADY,  // plays on at 55% of the game's pace until the host ends the link
  STOPS_PLAYS,  // as STOPS, then `playsMs` (240 s) at the game's pace before it leaves
  STOPS_STEADY,  // as STOPS, then as STEADY
  STANDS,  // 100 inputs at the game's pace, then 4.9 s of nothing, over and over until the host ends the link
  PAUSES,  // its first input, then its game stands still (a menu open) until the host ends the link
  JUST_IN_TIME,  // sends the input of each frame when the frame is due at the game's pace, and plays on
  MIXED,  // 20 s at 70% of the game's pace, then 4 s of nothing, over and over until the host ends the link
  SHORT,  // 121 inputs at the game's pace (2 s), then it leaves
  SECONDS,  // 100 inputs at the game's pace, then 1.05 to 1.10 s of nothing, over and over until the host ends the link
  BRIEF,  // 55 inputs at the game's pace, then 0.8 s of nothing, over and over until the host ends the link
};

// A visitor from kAddr that plays one way, a step at a time on the test's
// thread: it calls, reads the game, waits `echoAfter` ms before it sends the
// receipt back and its first input, plays its way, leaves with a goodbye,
// and calls again 100 ms after any end.
struct Visitor {
  Way way;
  uint32_t echoAfter;
  uint32_t addr = kAddr;
  size_t gameSize = 0;
  NsSocket s = NS_INVALID;
  enum { OFF, CONNECTING, READING, PLAYING } at = OFF;
  uint32_t since = 0;  // of the current call, or of the end of the last
  uint32_t played = 0;  // of the current link, the tick count when it began to play
  uint32_t sent = 0;  // inputs sent in this link
  uint32_t toldAt = 0;  // the last PAUSE
  uint32_t stopFrom = 0;  // the start of its stop
  uint32_t burst = 0;  // STANDS, SECONDS, BRIEF: inputs sent since its last stretch of nothing
  bool obeys = false;  // it calls again when the host's goodbye says, else 100 ms after an end
  uint32_t again = 100;  // ms after the end of its last call or link that it calls again
  uint32_t playsMs = 240000;  // STOPS_PLAYS: its play at pace after the stop
  std::vector<uint8_t> got{};
  int links = 0;

  // A call: the connection is started, and the HELLO sent once it is made
  // (at once, unless the host's backlog is full: then on a later step, so
  // that the test's thread never waits for it).
  void call(uint32_t now) {
    s = ns_tcp_socket();
    since = now;
    got.clear();
    if (s != NS_INVALID && (!ns_bind(s, addr, 0) || !ns_connect_start(s, NS_LOOPBACK, kPort))) ns_close(&s);
    if (s == NS_INVALID) return;
    at = CONNECTING;
    greet(now);
  }
  void greet(uint32_t now) {
    int ready = ns_wait(s, true, 0);
    if (ready == 0 && now - since < 5000) return;
    if (ready != 1 || ns_socket_error(s) != 0) return end(now);
    // Each message leaves at once (the fake clock runs far ahead of the
    // system's timers).
    ns_set_nodelay(s);
    std::vector<uint8_t> m;
    putMsg(m, MSG_HELLO, helloPayload(kCrc));
    sendAllRaw(s, m);
    at = READING;
  }
  void input() {
    std::vector<uint8_t> m;
    putMsg(m, MSG_INPUT, inputPayload(kDelay + sent++, 0));
    sendAllRaw(s, m);
  }
  void pause(uint8_t kind, uint32_t now) {
    std::vector<uint8_t> m;
    putMsg(m, MSG_PAUSE, {kind});
    sendAllRaw(s, m);
    toldAt = now;
  }
  void leave(uint32_t now) {
    std::vector<uint8_t> m;
    putMsg(m, MSG_BYE, {BYE_QUIT});
    sendAllRaw(s, m);
    end(now);
  }
  void end(uint32_t now) {
    ns_close(&s);
    at = OFF;
    since = now;
    again = 100;
    // One that obeys calls again when the host's goodbye said, if it said.
    if (obeys && got.size() >= NET_HEADER + 2 && got[0] == MSG_BYE) {
      uint32_t said = (uint32_t)(got[1] | got[2] << 8 | got[3] << 16 | (uint32_t)got[4] << 24);
      uint32_t len = std::min<uint32_t>((uint32_t)(got.size() - NET_HEADER), said);
      const uint8_t* p = got.data() + NET_HEADER;
      uint32_t wait = len >= 4 && p[1] == 255 ? (uint32_t)(p[2] | p[3] << 8) : len >= 2 ? p[1] : 0;
      if (wait) again = wait * 1000;
    }
  }
  // Its way of playing, `t` ms into the link.
  void play(uint32_t now, uint32_t t) {
    if (way == SLOW) {
      if (sent >= 121) return leave(now);
      if (t >= sent * 1000 / 11) input();
    } else if (way == SHORT) {
      if (sent >= 121) return leave(now);
      input();
    } else if (way == STEADY) {
      if (sent * 100 < (t / kPassMs) * 55) input();
    } else if (way == STANDS) {
      if (burst < 100) {
        input();
        burst++;
      } else if (stopFrom == 0) {
        stopFrom = now;
      } else if (now - stopFrom >= 4900) {
        burst = stopFrom = 0;
      }
    } else if (way == SECONDS || way == BRIEF) {
      if (burst < (way == BRIEF ? 55u : 100u)) {
        input();
        burst++;
      } else if (stopFrom == 0) {
        stopFrom = now;
      } else if (now - stopFrom >= (way == BRIEF ? 800 : 1050 + sent % 60)) {
        burst = stopFrom = 0;
      }
    } else if (way == PAUSES) {
      if (now - toldAt >= 1000) pause(NET_PAUSE_MENU, now);
    } else if (way == MIXED) {
      uint32_t c = t % 24000, playedMs = t / 24000 * 20000 + std::min(c, 20000u);
      if (c < 20000 && sent * 100 < playedMs / kPassMs * 70) input();
    } else if (way == JUST_IN_TIME) {
      // The first input (frame kDelay) went with the receipt at t = 0.
      while (t * NET_FULL_SPEED >= (kDelay + sent) * 1000.0) input();
    } else if (way == STOPS_STEADY && sent >= 121 && now - stopFrom >= 118000) {
      if (toldAt) pause(NET_PAUSE_NONE, 0);
      if ((sent - 121) * 100 < ((now - stopFrom - 118000) / kPassMs) * 55) input();
    } else if (sent < 121) {
      input();
      stopFrom = now;
    } else if (now - stopFrom < 118000) {
      if (now - toldAt >= 1000) pause(NET_PAUSE_MENU, now);
    } else if (way == STOPS_PLAYS && now - stopFrom < 118000 + playsMs) {
      if (toldAt) pause(NET_PAUSE_NONE, 0);
      input();
    } else {
      leave(now);
    }
  }
  void step(uint32_t now) {
    if (at == OFF) {
      if (now - since >= again) call(now);
      return;
    }
    if (at == CONNECTING) greet(now);
    if (at == CONNECTING || at == OFF) return;
    uint8_t buf[1 << 16];
    for (;;) {
      int r = ns_recv(s, buf, sizeof buf);
      if (r > 0) {
        if (got.size() < gameSize) got.insert(got.end(), buf, buf + std::min((size_t)r, gameSize - got.size()));
        continue;
      }
      if (r != NS_AGAIN) return end(now);
      break;
    }
    if (at == READING && got.size() >= gameSize && got[0] == MSG_STATE) {
      if (now - since < echoAfter) return;
      sendAllRaw(s, answerTo(got, kDelay));
      at = PLAYING;
      played = now;
      sent = 1;
      toldAt = 0;
      burst = stopFrom = 0;
      links++;
    }
    if (at == PLAYING) play(now, now - played);
  }
};

// Visitors from several addresses that call in turn: the next calls 100 ms
// after the current one's link or call ended.
struct Turns {
  std::vector<Visitor> vs;
  size_t cur = 0;
  bool together = false;  // each calls on its own, side by side
  void step(uint32_t now) {
    if (together) {
      for (Visitor& v : vs) v.step(now);
      return;
    }
    bool on = vs[cur].at != Visitor::OFF;
    vs[cur].step(now);
    if (!on || vs[cur].at != Visitor::OFF) return;
    cur = (cur + 1) % vs.size();
    vs[cur].since = now;
  }
  int links() const {
    int sum = 0;
    for (const Visitor& v : vs) sum += v.links;
    return sum;
  }
  void close() {
    for (Visitor& v : vs) ns_close(&v.s);
  }
};

// The real player: this program's own join, from a thread, on 127.0.0.1;
// once in, it plays on the test's thread, a frame a pass, for its `frames`,
// and leaves. It calls again `every` ms after it was sent away (one that
// `obeys` when the program's own join calls again by itself: after
// net_join_again), `rest` ms after it left. With `stillClock` the fake
// clock stands still while its join runs (playFor), so that nothing the
// test counts depends on how fast that thread runs.
struct RealPlayer {
  Net* n = (Net*)calloc(1, sizeof(Net));
  Snes* s = testMachine();
  uint32_t frames, every, rest;
  uint32_t percent = 100;  // of the host's passes in which it tries a frame
  bool obeys = false;
  bool stillClock = false;
  uint32_t owed = 0;
  uint32_t waitedMax = 0;  // the longest wait it was told, ms
  uint32_t firstCall = 0, lastCall = 0, inAt = 0;  // tick counts of its first and last call and of its first time in
  std::thread th;
  std::atomic<bool> joining{false};
  bool joined = false;
  bool playing = false;
  uint32_t next;  // tick count of its next call
  int calls = 0, got_in = 0;
  std::string told;  // what it was told when it was sent away, a line each time

  RealPlayer(uint32_t frames_, uint32_t every_, uint32_t rest_, uint32_t first)
      : frames(frames_), every(every_), rest(rest_), next(first) {}
  ~RealPlayer() {
    if (th.joinable()) th.join();
    net_close(n);
    free(n);
    snes_free(s);
  }
  // True while its join runs (the host's passes then give it real time).
  bool step(uint32_t now) {
    if (joining) return true;
    if (th.joinable()) {
      th.join();
      if (joined) {
        playing = true;
        if (!got_in++) inAt = now;
      } else {
        told += std::string(n->status) + "\n";
        uint32_t again = obeys ? net_join_again(n) : 0;
        waitedMax = std::max(waitedMax, again);
        next = now + (again ? again : every);
        return false;
      }
    }
    if (playing) {
      uint16_t p1, p2;
      owed += percent;
      if (owed >= 100 && net_next_frame(n, 0, &p1, &p2)) net_after_frame(n, s);
      if (owed >= 100) owed -= 100;
      if (n->state != NET_PLAYING || n->frame >= frames) {
        if (n->state != NET_PLAYING) told += std::string(n->status) + "\n";
        net_close(n);
        playing = false;
        next = now + rest;
      }
      return false;
    }
    if ((int32_t)(now - next) < 0) return false;
    if (!calls++) firstCall = now;
    lastCall = now;
    joining = true;
    th = std::thread([this] {
      joined = net_join(n, "127.0.0.1", s, 3000);
      joining = false;
    });
    return true;
  }
};

// The time the host's game stood still, pass by pass.
struct Stood {
  std::vector<std::pair<uint32_t, uint32_t>> passes;  // (fake ms since the start at its end, ms it stood still)
  // The most it stood still in any kSpanMs that begins at `from` or later.
  uint32_t worstSpan(uint32_t from) const {
    uint32_t worst = 0, sum = 0;
    size_t head = 0;
    for (size_t tail = 0; tail < passes.size(); tail++) {
      if (passes[tail].first < from) continue;
      if (head < tail) head = tail;
      while (head < passes.size() && passes[head].first - passes[tail].first <= kSpanMs) sum += passes[head++].second;
      worst = std::max(worst, sum);
      sum -= passes[tail].second;
    }
    return worst;
  }
  // The end of the first stretch of standing still longer than 30 s (the one
  // long stop a partner may make), or 0.
  uint32_t firstLongStop() const {
    uint32_t run = 0;
    for (const auto& [t, ms] : passes) {
      if (ms) {
        run += ms;
        continue;
      }
      if (run > 30000) return t;
      run = 0;
    }
    return 0;
  }
  uint32_t total() const {
    uint32_t sum = 0;
    for (const auto& p : passes) sum += p.second;
    return sum;
  }
};

// One pass of the host's play loop, as the program makes it; true when a
// frame ran.
bool hostPass(Net* net, Snes* snes) {
  if (net->state == NET_HOST_WAITING) net_host_poll(net, snes);
  if (net_holds_game(net)) return false;
  if (net->state != NET_PLAYING) return true;
  uint16_t p1, p2;
  if (!net_next_frame(net, 0, &p1, &p2)) return false;
  net_after_frame(net, snes);
  return true;
}

// Plays `ms` of the host's game (or until `done`) with the visitor and the
// real player, and keeps how long the game stood still in each pass. A pass
// is a frame of the game at its pace, so that a pass without a frame is a
// frame's time the game stood still. While the real player's join runs, the
// fake clock moves 2 ms a pass, and only once the join has looked at it
// again (lockstep), so that its handshake runs however little processor
// time its thread gets.
Stood playFor(
    Net* net, Snes* snes, uint32_t ms, Turns* v, RealPlayer* real,
    const std::function<bool()>& done = [] { return false; }) {
  Stood st;
  if (v)
    for (Visitor& one : v->vs) one.gameSize = gameBytes(snes);
  bool joining = false;
  uint32_t looks = fakeOtherLooks;  // the join's looks at the clock when it last moved
  double pace = 0;  // fake ms of the passes at the game's pace
  for (uint32_t t = 0; t < ms && !done();) {
    if (joining && !untilOthersLooked(looks, real->joining)) {
      ADD_FAILURE() << "the real player's join did not look at the clock for 10 s";
      break;
    }
    looks = fakeOtherLooks;
    uint32_t at = (uint32_t)pace;
    if (!joining) pace += 1000.0 / NET_FULL_SPEED;
    uint32_t pass = joining ? (real->stillClock ? 0 : 2) : (uint32_t)pace - at;
    fakeNow += pass;
    t += pass;
    if (v) v->step(fakeNow);
    joining = real && real->step(fakeNow);
    bool ran = hostPass(net, snes);
    st.passes.push_back({t, ran ? 0 : pass});
  }
  return st;
}

// The real player calls at tick count `at` (the host plays on meanwhile):
// "in\n" when it got in, else what it was told.
std::string callAt(Net* net, Snes* snes, RealPlayer& real, uint32_t at) {
  real.told.clear();
  real.next = at;
  int in = real.got_in;
  playFor(net, snes, at - fakeNow + 20000, nullptr, &real, [&] { return !real.told.empty() || real.got_in > in; });
  return real.got_in > in ? "in\n" : real.told;
}

// The host listens on the fake clock (a socket test: it needs its own
// network namespace).
struct Account : LinkTest {
  FakeClock clock;
  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    NEED_NETNS();
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  }
  // The host listens anew, the turns and waits of the last run long over.
  void hostAnew() {
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    fakeNow += 2 * NET_LONGEST_WAIT_MS;
  }
};

struct Visit {
  const char* name;
  const char* what;
  Way way;
  uint32_t echoAfter;
  const char* hostSays;  // a line of the host's log that shows the rule that held it
  const char* alsoSays = nullptr;  // and another, or null
};
// A partner gone after 121 inputs (11 s) played too short a game: its
// address waits as a caller that did not play.
const char* const kDidNotPlay =
    "online: player 2 at 127.0.0.16 left after 10 s of play (2.0 s of the game at its pace, under 2 minutes): it is "
    "not served again for 60 s\n";
// Calling again brings no new allowance for stopping the game.
const char* const kNoNewStop =
    "online: connection lost (player 2 kept its game stopped for over 2 minutes (a menu or dialog open)) - "
    "continuing single-player\n";
// A partner that plays steadily below the pace, each wait short, is a link
// too slow for the input delay: the host says so, with the delay that keeps
// full speed, once the account is spent; the account sends its next call
// away.
const char* const kSpent =
    "waiting for player 2 and fell 100 s behind its pace in the last 5 minutes; an input delay of 7 frames (set by "
    "the host) keeps full speed) - continuing single-player\n";
const char* const kSpentTurned =
    "online: turned away a caller from 127.0.0.16 (its last game ran too slowly: the host ended it after ";
const Visit kVisits[] = {
    {"Slow", "121 slow inputs, leave, call again", SLOW, 0, kDidNotPlay},
    {"SlowLateReceipt", "the same, 4.8 s before the receipt", SLOW, 4800, kDidNotPlay},
    {"Stop", "121 inputs and a stop of 118 s, leave, call again", STOPS, 0, kNoNewStop},
    {"StopLateReceipt", "the same, 4.8 s before the receipt", STOPS, 4800, kNoNewStop},
    {"Steady", "55% of the pace until the host ends the link, call again", STEADY, 0, kSpent, kSpentTurned},
};
void PrintTo(const Visit& v, std::ostream* os) { *os << v.what; }
struct Visits : Account, testing::WithParamInterface<Visit> {};

// Visitors that hold the host's game still as partners, leave and call
// again, for 12 minutes each: slowly (121 inputs at 11 a second, each wait
// under a second), with a stop of 118 s after 121 inputs, each also waiting
// 4.8 s before it sends back the receipt, and at 55% of the game's pace
// until the host ends the link. Summed over all their links, the game stands
// still at most a third of any 5 minutes after the first long stop, and a
// real player from another address gets in meanwhile: it calls after 150 s,
// again every 10 s until it is in, plays 2 minutes and calls again 4
// minutes after.
TEST_P(Visits, PartnersThatLeaveAndCallAgainHoldTheGameAtMostAThirdOfAnyFiveMinutes) {
  const Visit& c = GetParam();
  Turns turns{{Visitor{c.way, c.echoAfter}}};
  Visitor& v = turns.vs[0];
  RealPlayer real(NET_PLAYED_FRAMES + 60, 10000, 240000, fakeNow + 150000);
  testing::internal::CaptureStdout();
  Stood st = playFor(net, snes, 12 * 60000, &turns, &real);
  std::string out = testing::internal::GetCapturedStdout();
  turns.close();
  uint32_t from = st.firstLongStop(), worst = st.worstSpan(from);
  printf(
      "%-58s stood still %5.1f s of 720 s; after %5.1f s at most %5.1f s of any 5 minutes; %d links; real "
      "player in %d of %d calls\n",
      c.what, st.total() / 1000.0, from / 1000.0, worst / 1000.0, v.links, real.got_in, real.calls);
  EXPECT_LE(worst, kThirdMs + 2000) << out.substr(0, 6000);
  EXPECT_LE(st.worstSpan(0), kAddressMostMs + 2000) << out.substr(0, 6000);
  EXPECT_NE(out.find(c.hostSays), std::string::npos) << out.substr(0, 6000);
  if (c.alsoSays) {
    EXPECT_NE(out.find(c.alsoSays), std::string::npos) << out.substr(0, 6000);
  }
  EXPECT_LE(from, 150000u) << "a long stop comes in the first link only";
  EXPECT_GE(v.links, 2) << "the visitor played again";
  EXPECT_GE(real.got_in, 1) << real.told;
}

INSTANTIATE_TEST_SUITE_P(Partners, Visits, testing::ValuesIn(kVisits),
                         [](const testing::TestParamInfo<Visit>& i) { return std::string(i.param.name); });

// A partner that stops 118 s and then plays at 55% of the game's pace until
// its account ends the link: the game stands still nearly as long as the
// rules let one address hold it in any 5 minutes, and never longer.
TEST_F(Account, OneAddressHoldsTheGameAtMostItsFreeStopAndHalfTheRestOfAnyFiveMinutes) {
  Turns turns{{Visitor{STOPS_STEADY, 0}}};
  testing::internal::CaptureStdout();
  Stood st = playFor(net, snes, 12 * 60000, &turns, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  turns.close();
  uint32_t worst = st.worstSpan(0);
  printf("stood still %.1f s of 720 s, at most %.1f s of any 5 minutes (bound %.1f s)\n", st.total() / 1000.0,
         worst / 1000.0, kAddressMostMs / 1000.0);
  EXPECT_LE(worst, kAddressMostMs + 2000) << out.substr(0, 6000);
  EXPECT_GE(worst, kAddressMostMs - 30000) << "the partner came near the bound\n" << out.substr(0, 6000);
}

// A real player at 55% of the game's pace, from 127.0.0.1, each wait short,
// as over a link too slow for the input delay: once the game stood still a
// third of 5 minutes on its address's account, the host ends the link and
// both say why (the link is too slow for the delay), the player with the
// wait; calling again at once it is told the same truth (its last game ran
// too slowly, how long it played and the input delay the host named), with
// the wait, and the host's log says the same; calling 2 s before the wait is
// over it is still sent away, and once the wait is over it gets in.
TEST_F(Account, APlayerWhoseAddressHeldTheGameTooLongIsToldWhyAndTheTrueWait) {
  RealPlayer real(UINT32_MAX, 0, 0, fakeNow);
  real.percent = 55;
  testing::internal::CaptureStdout();
  // The link, until the host ends it.
  Stood st = playFor(net, snes, 10 * 60000, nullptr, &real, [&] { return !real.told.empty(); });
  std::smatch m;
  const std::string told =
      "the last game here of a PC at this address ran too slowly: the host ended it after ([0-9]+) s of play; an input "
      "delay of "
      "([0-9]+) frames \\(set by the host\\) keeps full speed - try again in ([0-9]+) s\n";
  const std::string tooSlow =
      "partner disconnected: player 1 found the game running below full speed: the link is too slow for an input "
      "delay of 3 frames; an input delay of ([0-9]+) frames \\(set by the host\\) keeps full speed - try again in "
      "([0-9]+) s\n";
  if (!std::regex_match(real.told, m, std::regex(tooSlow))) {
    std::string out = testing::internal::GetCapturedStdout();
    FAIL() << real.told << out.substr(0, 4000);
  }
  // The guest is told the delay the host names.
  std::string guestDelay = m[1].str();
  uint32_t wait = (uint32_t)std::stoul(m[2].str());
  uint32_t played = (fakeNow - real.inAt) / 1000;  // about as long as the host counts it
  // The passes without a frame that the test counts hold a little more than
  // the account: the passes of 16 and 17 ms that the game fell behind in by
  // a millisecond when its frame had its input are nobody's.
  EXPECT_LE(st.total(), kThirdMs + 2000);
  EXPECT_GE(st.total(), kThirdMs - NET_ACCOUNT_ROOM_MS);
  // It calls again at once, then 2 s before the wait is over, then when it
  // is over.
  uint32_t endedAt = fakeNow;
  std::vector<std::string> answers;
  for (uint32_t at : {0u, wait * 1000 - 2000, wait * 1000}) answers.push_back(callAt(net, snes, real, endedAt + at));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(answers.size(), 3u);
  std::smatch ended, logged;
  ASSERT_TRUE(std::regex_search(
      out, ended,
      std::regex("online: connection lost \\(the link is too slow for an input delay of 3 frames: the game ran at "
                 "[0-9]+ frames a second waiting for player 2 and fell 100 s behind its pace in the last 5 "
                 "minutes; an input delay of ([0-9]+) frames \\(set by the host\\) keeps full speed\\) - continuing "
                 "single-player\n")))
      << out;
  ASSERT_TRUE(std::regex_match(answers[0], m, std::regex(told))) << answers[0];
  EXPECT_LE(std::stoul(m[1].str()), played + 1);
  EXPECT_GE(std::stoul(m[1].str()) + 2, played);
  EXPECT_EQ(m[2].str(), ended[1].str()) << "the delay the host named";
  EXPECT_EQ(guestDelay, ended[1].str()) << "the delay the host told the guest";
  EXPECT_LE(std::stoul(m[3].str()), wait);
  EXPECT_GE(std::stoul(m[3].str()) + 1, wait);
  EXPECT_TRUE(std::regex_match(answers[1], std::regex(told))) << answers[1];
  EXPECT_EQ(answers[2], "in\n");
  ASSERT_TRUE(std::regex_search(out, logged,
                                std::regex("online: turned away a caller from 127.0.0.1 \\(its last game ran too "
                                           "slowly: the host ended it after ([0-9]+) s of play, and an input delay of "
                                           "([0-9]+) frames keeps full speed; it is served again in [0-9]+ s\\)\n")))
      << out;
  EXPECT_EQ(logged[1].str(), m[1].str());
  EXPECT_EQ(logged[2].str(), m[2].str());
}

struct Rotation {
  const char* name;
  Way way;
  uint32_t echoAfter;
  uint32_t addrs;
};
const Rotation kRotations[] = {
    {"Slow2", SLOW, 0, 2},          {"Slow3", SLOW, 0, 3},          {"Slow4", SLOW, 0, 4},
    {"SlowLate2", SLOW, 4800, 2},   {"SlowLate3", SLOW, 4800, 3},   {"SlowLate4", SLOW, 4800, 4},
    {"Stops2", STOPS, 0, 2},        {"Stops3", STOPS, 0, 3},        {"Stops4", STOPS, 0, 4},
    {"StopsLate2", STOPS, 4800, 2}, {"StopsLate3", STOPS, 4800, 3}, {"StopsLate4", STOPS, 4800, 4},
};
void PrintTo(const Rotation& r, std::ostream* os) { *os << r.name; }
struct Rotations : Account, testing::WithParamInterface<Rotation> {};

// Visitors from 2, 3 or 4 addresses that take turns for 20 minutes: each
// plays one way (121 slow inputs, or 121 inputs and a stop of 118 s; with
// and without 4.8 s before the receipt), leaves, and the next address calls.
// Summed over all their links, the game stands still at most a third of any
// 5 minutes after the first long stop: the bound and the one free stop are
// the host's, not each address's. Once they stop (when the host sends every
// caller away, for the stops), a real player from a fresh address is told
// the true reason and wait, is still sent away 2 s before the wait is over,
// and gets in when it is, or, where the visitors' last calls were told to
// wait before it and keep their turns, at most two told times later.
TEST_P(Rotations, AttackersFromSeveralAddressesInTurnHoldTheGameAtMostAThirdOfAnyFiveMinutesTogether) {
  const Rotation& c = GetParam();
  Turns turns;
  for (uint32_t i = 0; i < c.addrs; i++) turns.vs.push_back(Visitor{c.way, c.echoAfter, kAddr + i});
  testing::internal::CaptureStdout();
  uint32_t start = fakeNow;
  Stood st = playFor(net, snes, 26 * 60000, &turns, nullptr, [&] {
    return fakeNow - start >= 20 * 60000 && (c.way == SLOW || until_account_room(net, 0, fakeNow) > 10000);
  });
  turns.close();
  uint32_t from = st.firstLongStop(), worst = st.worstSpan(from);
  RealPlayer real(60, 0, 0, fakeNow);
  std::vector<std::string> answers{callAt(net, snes, real, fakeNow + 1000)};
  std::smatch m;
  const std::string told =
      "(the host's game stood still too long lately for other PCs|the host's game stood still too long for callers "
      "that did not play) - try again in ([0-9]+) s\n";
  size_t early = 0;  // the answer 2 s before the wait was over
  if (std::regex_match(answers[0], m, std::regex(told))) {
    uint32_t wait = (uint32_t)std::stoul(m[2].str()) * 1000, refused = fakeNow;
    if (wait > 2000) answers.push_back(callAt(net, snes, real, refused + wait - 2000));
    early = answers.size() - 1;
    answers.push_back(callAt(net, snes, real, refused + wait));
    EXPECT_LE(wait, kSpanMs + 10000u) << "a bounded wait";
    std::smatch t;
    const std::regex turn("callers told to wait before this PC come first - try again in ([0-9]+) s\n");
    for (int k = 0; k < 2 && std::regex_match(answers.back(), t, turn); k++)
      answers.push_back(callAt(net, snes, real, fakeNow + (uint32_t)std::stoul(t[1].str()) * 1000));
  }
  std::string out = testing::internal::GetCapturedStdout();
  printf("%-10s stood still %6.1f s of %4u s; after %5.1f s at most %5.1f s of any 5 minutes; %d links\n", c.name,
         st.total() / 1000.0, (unsigned)(fakeNow - start) / 1000, from / 1000.0, worst / 1000.0, turns.links());
  // The slack: what was left of the one free stop after the first (2 s) and
  // the handshakes.
  EXPECT_LE(worst, kThirdMs + 3000) << out.substr(0, 6000);
  EXPECT_LE(from, 150000u) << "a long stop comes in the first link only";
  EXPECT_GE(turns.links(), (int)c.addrs) << "every address played";
  EXPECT_EQ(answers.back(), "in\n") << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  if (early) {
    EXPECT_EQ(answers[early], m[1].str() + " - try again in 2 s\n") << "2 s before the wait is over";
  }
  if (c.way == STOPS) {
    // An address's own time counts once in the host's bound, so the
    // visitors' calls take the room as it comes, as a fresh address would:
    // the player is in at once, or told the host's bound is full.
    EXPECT_TRUE(answers[0] == "in\n" ||
                std::regex_match(answers[0], std::regex("the host's game stood still too long lately for other PCs - "
                                                        "try again in [0-9]+ s\n")))
        << answers[0];
    // The host ends a link for the bound of all remote PCs; it names the
    // bound as the partner's own when its address held at least half of it.
    std::smatch e;
    const std::regex end("online: connection lost \\(player 2 held the game still for 100 s of the last 5 minutes"
                         "(, with other PCs)?\\) - continuing single-player\n[^\n]*\\(([0-9.]+) s on its address's "
                         "account");
    ASSERT_TRUE(std::regex_search(out, e, end)) << out.substr(0, 6000);
    EXPECT_EQ(e[1].matched, std::stod(e[2].str()) * 2 < 100) << e[0].str();
  }
}

// A lone visitor from kAddr plays its `way` until its first link has ended
// (at most 10 minutes), and hangs up.
void oneLink(Net* net, Snes* snes, Way way) {
  Turns turns{{Visitor{way, 0, kAddr}}};
  playFor(net, snes, 10 * 60000, &turns, nullptr,
          [&] { return turns.vs[0].links == 1 && turns.vs[0].at == Visitor::OFF; });
  turns.close();
}

// The host's log says it ended the link as a partner that held the game
// still for its whole account, never as a link too slow.
void endedHoldingTheGameStill(const std::string& out) {
  EXPECT_NE(out.find("online: connection lost (player 2 held the game still for 100 s of the last 5 minutes) - "
                     "continuing single-player\n"),
            std::string::npos)
      << out.substr(0, 6000);
  EXPECT_EQ(out.find("too slow"), std::string::npos) << out.substr(0, 6000);
}

// A partner whose account is spent mostly, but not nearly all, in short
// waits (20 s at 70% of the game's pace, then 4 s of nothing, over and
// over: about 70% short waits) did not play over a link too slow for the
// input delay: the host ends the link as holding the game still, not as a
// slow link.
TEST_F(Account, ALinkIsTooSlowOnlyWhenNearlyAllTheTimeCameInShortWaits) {
  testing::internal::CaptureStdout();
  oneLink(net, snes, MIXED);
  std::string out = testing::internal::GetCapturedStdout();
  endedHoldingTheGameStill(out);
}

std::string callNow(Net* net, Snes* snes, uint32_t from, NsSocket* keep);

// A partner silent for 1.05 to 1.10 s after every 100 inputs holds the game
// in waits of over a second, which no input delay helps with: the host ends
// the link as a partner that held the game still, never as a link too slow,
// and names no delay; its next call is told its own account is full.
TEST_F(Account, WaitsOfOverASecondAreNoSlowLink) {
  testing::internal::CaptureStdout();
  oneLink(net, snes, SECONDS);
  std::string again = callNow(net, snes, kAddr, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  endedHoldingTheGameStill(out);
  EXPECT_EQ(out.find("keep"), std::string::npos) << out.substr(0, 6000);
  EXPECT_EQ(again.rfind("bye 13 ", 0), 0u) << again;
}

// The one stop that is not counted comes back with play at pace, half as
// fast as it is played: a partner stops 118 s, plays 4 minutes (or 2) at the
// game's pace and leaves; a partner from another address then stops 118 s
// too, and that is not counted (or only what the 60 s given back leave
// out of it, about 58 s).
TEST_F(Account, PlayAtPaceGivesBackTheHostsOneFreeStop) {
  struct Case {
    uint32_t playsMs;
    uint32_t least, most;  // on all remote PCs' account after the second stop
  };
  for (Case c : {Case{240000, 0, 10000}, Case{120000, 45000, 70000}}) {
    SCOPED_TRACE(c.playsMs);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    Turns turns{{Visitor{STOPS_PLAYS, 0, kAddr}, Visitor{STOPS, 0, kAddr + 1}}};
    turns.vs[0].playsMs = c.playsMs;
    testing::internal::CaptureStdout();
    Stood st = playFor(net, snes, 10 * 60000, &turns, nullptr,
                       [&] { return turns.vs[1].links == 1 && turns.vs[1].at == Visitor::OFF; });
    std::string out = testing::internal::GetCapturedStdout();
    turns.close();
    uint32_t still = 0;
    until_account_room(net, 0, fakeNow, &still);
    printf("a stop of 118 s after %u s of play at pace: %.1f s of it on all remote PCs' account\n",
           (unsigned)(c.playsMs / 1000), still / 1000.0);
    EXPECT_GE(still, c.least) << "more than the half of the play was given back";
    EXPECT_LE(still, c.most) << out.substr(0, 6000);
    EXPECT_GE(st.total(), 236000u) << "both stops were made";
    EXPECT_EQ(turns.vs[1].links, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Account, Rotations, testing::ValuesIn(kRotations),
                         [](const testing::TestParamInfo<Rotation>& i) { return std::string(i.param.name); });

// The same address stops its game 118 s (the one stop that is not
// counted), plays 4 minutes at the game's pace, leaves, calls again and
// stops 118 s once more: play at pace gave the stop back to its address as
// to the host, so the second stop is not counted either and the link is not
// ended for it.
TEST_F(Account, PlayAtPaceGivesTheStopBackToTheAddressAcrossLinks) {
  Turns turns{{Visitor{STOPS_PLAYS, 0, kAddr}}};
  Visitor& v = turns.vs[0];
  testing::internal::CaptureStdout();
  // Until the second link has made its stop.
  Stood st = playFor(net, snes, 15 * 60000, &turns, nullptr,
                     [&] { return v.links == 2 && v.at == Visitor::PLAYING && fakeNow - v.stopFrom > 120000; });
  std::string out = testing::internal::GetCapturedStdout();
  turns.close();
  uint32_t still = 0;
  EXPECT_EQ(until_account_room(net, kAddr, fakeNow, &still), 0u) << out.substr(0, 6000);
  printf("two stops of 118 s with 240 s of play between: %.1f s stood still, %.1f s of it on the address's account\n",
         st.total() / 1000.0, still / 1000.0);
  EXPECT_EQ(v.links, 2);
  EXPECT_LE(still, 10000u) << "the second stop was counted";
  EXPECT_GE(st.total(), 236000u) << "both stops were made";
  EXPECT_EQ(out.find("online: connection lost (player 2 held the game still"), std::string::npos)
      << out.substr(0, 6000);
}

// The time on the account of `ip` (all remote PCs': 0) in the span.
uint32_t stillOn(const Net* net, uint32_t ip) {
  const NetAccount* a = &net->acct.all;
  for (const NetAccount& e : net->acct.addr)
    if (ip && e.ip == ip) a = &e;
  uint32_t sum = 0;
  for (int b = 0; b < NET_ACCOUNT_BINS; b++)
    if (fakeNow / NET_ACCOUNT_BIN_MS - a->bin_id[b] < (uint32_t)NET_ACCOUNT_BINS) sum += a->bin_ms[b];
  return sum;
}

// The one stop that is not counted, as the host's accounts keep it across
// links (the link code's account functions, without the pause allowance
// that ends a link of its own): each address has it once and so has the
// host; play at pace gives it back to the partner's address and to the
// host, never to another address. The stop allowed is 12 s here, so that
// all of it fits one span of the accounts. The figures: the time each stop
// adds to the address's account and to all remote PCs'.
TEST_F(Account, TheFreeStopIsBoundAndGivenBackPerAddressAndForTheHost) {
  struct Limits {
    Limits() { net_limits.pause_ms = 12000; }
    ~Limits() { net_limits.pause_ms = NET_PAUSE_MS; }
  } limits;
  const uint32_t a = kAddr, b = kAddr + 1;
  // A link from `ip` whose partner stops `ms` (a frame waiting all along),
  // plays at pace for `played` ms (and is given back half of it, as
  // judge_pace does) and ends; what the stop added to its address's account
  // and to the host's.
  // The pace meter counts the stop beyond what the play loop catches up, so
  // the frame waits NET_CATCH_UP_MS longer than the stop counted.
  auto link = [&](uint32_t ip, uint32_t ms, uint32_t played) {
    uint32_t mine = stillOn(net, ip), all = stillOn(net, 0);
    pace_begin(&net->meter, fakeNow);
    account_link_start(net, ip, fakeNow, fakeNow);
    pace_count(&net->meter, fakeNow, true, true, true);
    for (uint32_t t = 0; t < ms + NET_CATCH_UP_MS; t += 100) {
      fakeNow += 100;
      pace_count(&net->meter, fakeNow, true, true, true);
      account_partner(net, fakeNow);
    }
    pace_count(&net->meter, fakeNow, false, false, false);
    account_partner(net, fakeNow);
    std::pair<uint32_t, uint32_t> added{stillOn(net, ip) - mine, stillOn(net, 0) - all};
    fakeNow += played;
    pace_count(&net->meter, fakeNow, false, false, false);
    account_partner(net, fakeNow);
    account_played(net, played / 2);
    account_link_end(net, fakeNow);
    return added;
  };
  using Added = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(link(a, 11800, 0), Added(0, 0)) << "the first stop of the host and of its address";
  EXPECT_EQ(link(b, 3000, 24000), Added(2800, 2800)) << "the host had 0.2 s of it left";
  EXPECT_EQ(link(a, 5000, 0), Added(4800, 4800)) << "the address had 0.2 s of it left, though the host had all";
  EXPECT_EQ(link(a, 2000, 24000), Added(2000, 2000)) << "the address had none left";
  EXPECT_EQ(link(a, 10000, 0), Added(0, 0)) << "play at pace gave it back to the address and to the host";
  EXPECT_EQ(link(b, 3000, 0), Added(1000, 1000)) << "and what the address used of it is the host's too";
}

// A partner's short game, judged once it is gone (the link code's own
// functions, as go_live and the play loop call them): it was sent the game
// for 4 s, which was counted in the callers' allowance and taken back out
// when it began to play, then played 8 s with `inputs` inputs and left.
// Played at its pace (the game stood still a quarter of its play at most),
// the 4 s stay out of the callers' allowance; slower, they count in it at
// its end. The handshake goes on its address's account either way. The
// figures: the callers' allowance held at its end, and its address's
// account.
struct ShortPlay {
  const char* name;
  uint32_t inputs;
  uint32_t held;
};
const ShortPlay kShortPlays[] = {
    {"AtPace", 480, 0}, {"StillAQuarter", 361, 0}, {"StillMoreThanAQuarter", 360, 4000}, {"Half", 240, 4000}};
void PrintTo(const ShortPlay& c, std::ostream* os) { *os << c.name; }
struct ShortPlays : Account, testing::WithParamInterface<ShortPlay> {};

TEST_P(ShortPlays, TheHandshakeOfAShortGameCountsForCallersOnlyWhenItWasNotPlayedAtPace) {
  const ShortPlay& c = GetParam();
  fakeNow = fakeNow / 1000 * 1000 + 1000;
  const uint32_t served = fakeNow, mine = stillOn(net, kAddr);
  add_hold(net, served, served + 4000);
  fakeNow = served + 4000;
  account_link_start(net, kAddr, served, fakeNow);
  EXPECT_EQ(stillOn(net, kAddr) - mine, 4000u) << "the handshake is on its address's account";
  add_hold(net, served, fakeNow, true);
  ASSERT_EQ(held_lately(net, fakeNow), 0u) << "the partner plays: its handshake is taken back";
  net->partner.ip = kAddr;
  net->partner.live = fakeNow;
  net->partner.ended = -1;
  fakeNow += 8000;
  net->partner.ended_at = fakeNow;
  net->inputs.remote_next = (uint32_t)net->delay + c.inputs;
  judge_gone_partner(net, fakeNow);
  EXPECT_EQ(held_lately(net, fakeNow), c.held);
  EXPECT_EQ(net->partner.ip, 0u) << "judged once";
}
INSTANTIATE_TEST_SUITE_P(Account, ShortPlays, testing::ValuesIn(kShortPlays),
                         [](const testing::TestParamInfo<ShortPlay>& i) { return std::string(i.param.name); });

// The game stands still for a caller from the host's pass that takes its
// HELLO until the one that takes its first input. Once it plays, that
// handshake is on its address's account (and once on all remote PCs'), and
// out of the callers' allowance, however long it took: the host's own passes
// on the fake clock, the caller from a fresh address reading the game at
// `rate` bytes a second.
TEST_F(Account, ThePartnersHandshakeGoesOnItsAddresssAccount) {
  const uint32_t partner = kAddr + 20;
  for (uint32_t rate : {64000u, 400000u}) {
    SCOPED_TRACE(rate);
    hostAnew();
    testing::internal::CaptureStdout();
    fakecall::Reader r;
    r.call(partner, gameBytes(snes));
    uint32_t served = 0;
    for (int pass = 0; pass < 1000 && net->state != NET_PLAYING; pass++) {
      fakecall::passesWith(net, snes, clock, {&r}, rate, fakecall::kPassMs);
      if (!served && fakecall::beingSent(net, partner)) served = fakeNow;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(net->state, NET_PLAYING) << out;
    ASSERT_NE(served, 0u) << out;
    const uint32_t handshake = fakeNow - served;
    EXPECT_GE(handshake, gameBytes(snes) * 1000 / rate) << "it took the game at its rate";
    EXPECT_EQ(stillOn(net, partner), handshake) << out;
    EXPECT_EQ(stillOn(net, 0), handshake) << out;
    EXPECT_EQ(held_lately(net, fakeNow), 0u) << out;
    partnerLeaves(net, &r.s);
  }
}

// A goodbye to a caller waits behind what its side has not acknowledged of
// the game: 16 KB of it (about half a second at 256 kbit/s) is still told,
// a byte more is not (the caller is cut at once instead). The connection's queue holds
// far more than that (its side reads nothing), so what its side has not
// taken is all the host handed over.
TEST_F(Account, AGoodbyeComesLateBehindMoreThanHalfASecondOfTheGameAtTheSlowestLink) {
  NsSocket l = listenLoopback(kPort + 1);
  ASSERT_NE(l, NS_INVALID);
  NsSocket side = connectLoopback(kPort + 1, 4096);
  NsSocket s = acceptWait(l);
  ASSERT_NE(s, NS_INVALID);
  int sndbuf = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<uint8_t> chunk(4096, 0x55);
  for (int i = 0; i < 1000 && ns_send(s, chunk.data(), (int)chunk.size()) > 0; i++) {
  }
  int queued = 0;
  ASSERT_EQ(ioctl((int)s, TIOCOUTQ, &queued), 0);
  ASSERT_GT(queued, 65536) << "the caller's side takes nothing";
  NetCaller c{};
  c.sock = s;
  c.phase = CALLER_STATE;
  const int sixteenKb = 16 * 1024;  // about half a second at 256 kbit/s
  for (int handed : {sixteenKb / 2, sixteenKb, sixteenKb + 1, 65536}) {
    c.tx_at = handed;
    EXPECT_EQ(goodbye_late(c), handed > sixteenKb) << handed << " bytes not taken";
  }
  c.phase = CALLER_HELLO;
  EXPECT_FALSE(goodbye_late(c)) << "a caller not sent the game hears at once";
  ns_close(&s);
  ns_close(&side);
  ns_close(&l);
}

// Attackers that take turns from several addresses and call every 0.1 s,
// each as the partner holding the game until the host ends the link: 100
// inputs and 4.9 s of nothing over and over (from 2 addresses), or its game
// stopped (from 40). A real player from an address of its own calls once
// the attack has gone on some minutes, and again each time when it was
// told: once the host waits for a partner, it gets in at its first or
// second told time. The figures: its wait and its calls.
struct Flood {
  const char* name;
  Way way;
  uint32_t addrs;
  uint32_t calls;  // the real player's first call, ms after the attack's start
  uint32_t ms;  // the attack's length
};
const Flood kFloods[] = {{"Stands2", STANDS, 2, 35500, 15 * 60000}, {"Pauses40", PAUSES, 40, 300500, 20 * 60000}};
void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }
struct Floods : Account, testing::WithParamInterface<Flood> {};

TEST_P(Floods, APlayerWhoWaitsAsToldGetsInBeforeCallersThatCallOverAndOver) {
  const Flood& c = GetParam();
  Turns turns;
  for (uint32_t i = 0; i < c.addrs; i++) turns.vs.push_back(Visitor{c.way, 0, kAddr + i});
  RealPlayer real(600, 10000, 0, fakeNow + c.calls);
  real.obeys = true;
  testing::internal::CaptureStdout();
  Stood st = playFor(net, snes, c.ms, &turns, &real, [&] { return real.got_in > 0; });
  std::string out = testing::internal::GetCapturedStdout();
  turns.close();
  // What it was told from the first time it was told to wait for room (not
  // that the host plays with a partner) on: each line after that one is a
  // told time at which it did not get in.
  std::istringstream told(real.told);
  int refusals = 0, busy = 0, first = -1;
  std::string since;
  for (std::string line; std::getline(told, line); refusals++) {
    bool plays = line.rfind("the host is already playing with a partner", 0) == 0;
    busy += plays;
    if (!plays && first < 0) first = refusals;
    if (first >= 0) since += line + "\n";
  }
  if (first < 0) first = refusals;
  uint32_t waited = real.got_in ? real.inAt - real.firstCall : fakeNow - real.firstCall;
  printf(
      "%-9s the real player %s after %.1f s and %d calls (%d told the host plays); the game stood still %.1f s of "
      "%.1f s, at most %.1f s of any 5 minutes after the first long stop\n",
      c.name, real.got_in ? "got in" : "was still out", waited / 1000.0, real.calls, busy, st.total() / 1000.0,
      st.passes.empty() ? 0.0 : st.passes.back().first / 1000.0, st.worstSpan(st.firstLongStop()) / 1000.0);
  EXPECT_LE(st.worstSpan(st.firstLongStop()), kThirdMs + 3000) << "the host's bound";
  ASSERT_EQ(real.got_in, 1) << real.told << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_LE(refusals - first, 2) << "not in at its first or second told time:\n" << since;
  EXPECT_GE(turns.links(), 1) << "the attack played";
}

INSTANTIATE_TEST_SUITE_P(Account, Floods, testing::ValuesIn(kFloods),
                         [](const testing::TestParamInfo<Flood>& i) { return std::string(i.param.name); });

// How the real player fared: its calls, the seconds from its first call
// until it was in, and the attackers' games begun meanwhile.
std::string fared(const RealPlayer& real, int games) {
  char line[160];
  uint32_t waited = real.got_in ? real.inAt - real.firstCall : fakeNow - real.firstCall;
  snprintf(line, sizeof line, "the real player %s after %.1f s and %d calls; %d attacker games before it",
           real.got_in ? "got in" : "was still out", waited / 1000.0, real.calls, games);
  return line;
}

// Attackers from `k` addresses, side by side, playing their `way`; those
// that `obey` call again when told. With `apart`, the i-th begins i * apart
// ms from now.
Turns attackers(Way way, uint32_t k, bool obey, uint32_t apart = 0) {
  Turns turns;
  turns.together = true;
  for (uint32_t i = 0; i < k; i++) {
    turns.vs.push_back(Visitor{way, 0, kAddr + i});
    turns.vs.back().obeys = obey;
    if (apart) turns.vs.back().since = fakeNow + i * apart;
  }
  return turns;
}

// The attack with the real player, for at most `ms` or until the player is
// in: the game's passes, the host's log, and the attackers' games begun
// from the player's first call on (none when it never called).
struct Attack {
  Stood st;
  std::string out;
  int games = 0;
};
Attack untilThePlayerIsIn(Net* net, Snes* snes, Turns& turns, RealPlayer& real, uint32_t ms) {
  Attack a;
  int before = -1;
  testing::internal::CaptureStdout();
  a.st = playFor(net, snes, ms, &turns, &real, [&] {
    if (real.calls && before < 0) before = turns.links();
    return real.got_in > 0;
  });
  a.out = testing::internal::GetCapturedStdout();
  turns.close();
  a.games = before < 0 ? 0 : turns.links() - before;
  return a;
}

// Attackers from 3 addresses that wait as told, as the player does, each
// holding the game as the partner until the host ends the link (100 inputs
// and 4.9 s of nothing over and over) and calling again when told: they
// come before the player at most once each. The figures: the player's wait,
// and the attackers' games meanwhile.
TEST_F(Account, AttackersThatWaitAsToldComeBeforeAPlayerAtMostOnceEach) {
  const uint32_t k = 3;
  Turns turns = attackers(STANDS, k, true);
  RealPlayer real(600, 10000, 0, fakeNow + 35500);
  real.obeys = true;
  Attack a = untilThePlayerIsIn(net, snes, turns, real, 20 * 60000);
  printf("%s; the game stood still %.1f s of %.1f s\n", fared(real, a.games).c_str(), a.st.total() / 1000.0,
         a.st.passes.empty() ? 0.0 : a.st.passes.back().first / 1000.0);
  ASSERT_EQ(real.got_in, 1) << real.told << a.out.substr(a.out.size() > 6000 ? a.out.size() - 6000 : 0);
  EXPECT_LE(a.games, (int)k) << real.told;
}

// A partner that played a short game, and left or was ended by the host,
// calling again: it is told how long it played and why that game ended, and
// the true wait, never that it did not play; the host's log says the same.
struct ShortGame {
  const char* name;
  uint32_t percent;  // of the host's passes in which the player tries a frame
  uint32_t frames;  // it leaves after these
  const char* told;  // what it is told calling again, a pattern: the wait is the last number
  const char* hostSays;
  // The time the game stood still for it counts with the callers' who did
  // not play: it did not play at its pace.
  bool heldCounts;
};
const ShortGame kShortGames[] = {
    {"Left", 100, 1125,
     "a PC at this address left its last game here after 1[78] s of play \\(a PC that leaves within 2 minutes waits 1 "
     "minute\\) - "
     "try "
     "again in ([0-9]+) s\n",
     "online: player 2 at 127.0.0.1 left after 1[78] s of play \\(18.7 s of the game at its pace, under 2 minutes\\): "
     "it is not served again for 60 s\n",
     false},
    // Just under 2 minutes of play at the game's pace (7200 frames) is still
    // a short game.
    {"LeftLate", 100, 7150,
     "a PC at this address left its last game here after 11[89] s of play \\(a PC that leaves within 2 minutes waits 1 "
     "minute\\) "
     "- try again in ([0-9]+) s\n",
     "online: player 2 at 127.0.0.1 left after 11[89] s of play \\(119.0 s of the game at its pace, under 2 "
     "minutes\\): it is not served again for 60 s\n",
     false},
    // 24 frames a second on a link that keeps each wait short: too slow for
    // the input delay of 3 frames.
    {"TooSlow", 40, UINT32_MAX,
     "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play; an input delay "
     "of 10 frames "
     "\\(set by the host\\) keeps full speed - try again in ([0-9]+) s\n",
     "online: the host ended the game of player 2 at 127.0.0.1 after 30 s of play \\([0-9.]+ s of the game at "
     "its pace, under 2 minutes\\): it is not served again for 60 s\n",
     true},
};
void PrintTo(const ShortGame& g, std::ostream* os) { *os << g.name; }
struct ShortGames : Account, testing::WithParamInterface<ShortGame> {};

TEST_P(ShortGames, APartnerWhoseGameWasShortIsToldHowItEndedNotThatItDidNotPlay) {
  const ShortGame& c = GetParam();
  RealPlayer real(c.frames, 0, 0, fakeNow);
  real.percent = c.percent;
  testing::internal::CaptureStdout();
  playFor(net, snes, 5 * 60000, nullptr, &real, [&] { return real.got_in && !real.playing; });
  std::string ended = real.told;
  // A short game at its pace is no time of callers that did not play.
  EXPECT_EQ(netlink::held_lately(net, fakeNow) > 0, c.heldCounts) << netlink::held_lately(net, fakeNow);
  std::string again = callAt(net, snes, real, fakeNow);
  std::string out = testing::internal::GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(again, m, std::regex(c.told))) << ended << again << out.substr(0, 6000);
  EXPECT_LE(std::stoul(m[1].str()), 60u);
  EXPECT_GE(std::stoul(m[1].str()), 58u);
  EXPECT_TRUE(std::regex_search(out, std::regex(c.hostSays))) << out.substr(0, 6000);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("online: turned away a caller from 127.0.0.1 \\(" +
                      std::string(c.percent == 100 ? "it left its last game" : "the host ended its last game") +
                      " 0 s ago after [0-9]+ s of play; it is served again in [0-9]+ s\\)\n")))
      << out.substr(0, 6000);
  EXPECT_EQ(out.find("did not play"), std::string::npos) << out.substr(0, 6000);
}

INSTANTIATE_TEST_SUITE_P(Account, ShortGames, testing::ValuesIn(kShortGames),
                         [](const testing::TestParamInfo<ShortGame>& i) { return std::string(i.param.name); });

// ---- partners over a link that delivers every byte late ----

// One PC's play loop as play.cpp paces it by the timer: it owes itself the
// time that passed (at most a tenth of a second) and runs the frames that
// are due (within 2 ms) and can run, up to four a pass; the host polls for
// callers while it waits for a partner and plays alone meanwhile.
struct PacedLoop {
  Net* n;
  Snes* s;
  double owed = 0;
  uint32_t last = 0;
  // One pass at the tick count `now`.
  void pass(uint32_t now) {
    const double frame = 1.0 / NET_FULL_SPEED;
    owed = std::min(NET_CATCH_UP_MS / 1000.0, owed + (last ? now - last : 0) / 1000.0);
    last = now;
    for (int ran = 0; ran < NET_PASS_FRAMES && owed >= frame - 0.002; ran++) {
      if (n->is_host && n->state == NET_HOST_WAITING) net_host_poll(n, s);
      if (net_holds_game(n)) break;
      uint16_t p1, p2;
      if (n->state == NET_PLAYING && !net_next_frame(n, 0, &p1, &p2)) break;
      if (n->state == NET_PLAYING) net_after_frame(n, s);
      owed -= frame;
    }
  }
};

// The relay's link is silent both ways now (since `g_silentSince`). Each PC's
// system says so (ns_unheard) as Linux does: once its bytes have waited a
// retransmission timeout (at least 200 ms) without an acknowledgement.
bool g_silent = false;
uint32_t g_silentSince = 0;
bool silentUnheard(NsSocket) { return g_silent && fakeNow - g_silentSince >= 200; }

// A relay on the fake clock: a connection to kRelayPort is joined to one of
// its own to the host, and every byte read on either side is written to the
// other `lateMs` later.
constexpr int kRelayPort = 7846;
struct LateRelay {
  struct Way {
    NsSocket* from;
    NsSocket* to;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> queue;
  };
  uint32_t lateMs;
  NsSocket listen = listenLoopback(kRelayPort);
  NsSocket guest = NS_INVALID, host = NS_INVALID;
  Way in{&guest, &host, {}}, out{&host, &guest, {}};
  explicit LateRelay(uint32_t late) : lateMs(late) {}
  ~LateRelay() {
    ns_close(&guest);
    ns_close(&host);
    ns_close(&listen);
  }
  void move(Way& w, uint32_t now) {
    uint8_t buf[65536];
    for (int r; (r = ns_recv(*w.from, buf, sizeof buf)) > 0;) w.queue.push_back({now + lateMs, {buf, buf + r}});
    while (!w.queue.empty() && (int32_t)(now - w.queue.front().first) >= 0) {
      std::vector<uint8_t>& b = w.queue.front().second;
      int r = ns_send(*w.to, b.data(), (int)b.size());
      if (r <= 0) break;
      b.erase(b.begin(), b.begin() + r);
      if (b.empty()) w.queue.pop_front();
    }
  }
  void step(uint32_t now) {
    if (g_silent) return;
    if (guest == NS_INVALID && (guest = ns_accept(listen)) != NS_INVALID) {
      host = connectLoopback(kPort);
      ns_set_nodelay(guest);
      ns_set_nodelay(host);
    }
    if (guest == NS_INVALID || host == NS_INVALID) return;
    move(in, now);
    move(out, now);
  }
};

// A real guest (this program's join and lockstep) through the relay, its
// play loop paced as the program paces it; it can stop its loop for a while
// (a PC that does not play).
struct LateGuest {
  Net* n = (Net*)calloc(1, sizeof(Net));
  Snes* s = testMachine();
  PacedLoop loop{n, s};
  std::thread th;
  std::atomic<bool> joining{false};
  bool joined = false;
  ~LateGuest() {
    if (th.joinable()) th.join();
    net_close(n);
    free(n);
    snes_free(s);
  }
  void join() {
    joining = true;
    th = std::thread([this] {
      joined = net_join(n, "127.0.0.1:7846", s, 3000);
      joining = false;
    });
  }
};

struct LateCase {
  const char* name;
  uint32_t lateMs;  // each way
  int delay;  // the host's input delay
  uint32_t stallEvery, stallMs;  // the guest's loop stands still stallMs every stallEvery ms (0: never)
  uint32_t playMs;  // how long they play at most
  uint32_t hostStallEvery = 0, hostStallMs = 0;  // the same for the host's loop (a busy PC)
  uint32_t silentEvery = 0, silentMs = 0;  // the link carries nothing either way silentMs every silentEvery ms
};

void silenceAt(const LateCase& c, uint32_t t) {
  bool silent = c.silentEvery && t % c.silentEvery >= c.silentEvery - c.silentMs;
  if (silent && !g_silent) g_silentSince = fakeNow;
  g_silent = silent;
}

// What the host's accounts hold for a partner from `ip`.
uint32_t heldFor(Net* net, uint32_t ip) {
  uint32_t still = 0;
  until_account_room(net, ip, fakeNow, &still);
  return still;
}

// What happened to a link over the relay.
struct LateRun {
  std::string out;  // the log of both PCs
  uint32_t playedMs = 0;  // from the guest's join to the end of the link (or of the play)
  uint32_t frames = 0;  // the host's lockstep frames
  uint32_t heldMs = 0;  // what the partner's address's account holds
  bool ended = false;  // the link ended before the play was over
  std::string guestTold;  // the guest's status at the end
  uint32_t guestStillMs = 0;  // how long the guest's game stood still for the host
  uint32_t stopsMs = 0;  // what the host's link used of the guest's allowance for stopping its game
};

// The host (listening with the case's input delay) and a guest through a
// LateRelay play, both loops paced as the program paces them, on a fake
// clock that moves 1 to 3 ms a pass, until the link ends or the case's time
// is over. With `again` the host that waits for a new partner since the last
// run goes on, its accounts kept.
LateRun playLate(Net* net, Snes* snes, const LateCase& c, bool again = false) {
  LateRun run;
  if (!again) net_close(net);
  if (!again && !net_host_listen(net, kPort, c.delay)) return run;
  LateRelay relay(c.lateMs);
  LateGuest guest;
  PacedLoop host{net, snes};
  uint32_t rng = 12345;
  testing::internal::CaptureStdout();
  // The clock moves on only once the guest's join has looked at it again.
  uint32_t looks = fakeOtherLooks;
  guest.join();
  while (guest.joining) {
    if (!untilOthersLooked(looks, guest.joining)) {
      ADD_FAILURE() << "the guest's join did not look at the clock for 10 s";
      break;
    }
    looks = fakeOtherLooks;
    fakeNow += 2;
    relay.step(fakeNow);
    host.pass(fakeNow);
  }
  uint32_t start = fakeNow;
  while (guest.joined && fakeNow - start < c.playMs) {
    rng = rng * 1103515245u + 12345u;
    fakeNow += 1 + (rng >> 16) % 3;
    uint32_t t = fakeNow - start;
    silenceAt(c, t);
    relay.step(fakeNow);
    if (!c.hostStallEvery || t % c.hostStallEvery >= c.hostStallMs) host.pass(fakeNow);
    relay.step(fakeNow);
    if (!c.stallEvery || t % c.stallEvery >= c.stallMs) guest.loop.pass(fakeNow);
    if (net->state != NET_PLAYING && t > 5000) {
      run.ended = true;
      break;
    }
  }
  run.playedMs = fakeNow - start;
  g_silent = false;
  // The guest reads the host's goodbye through the relay.
  for (uint32_t t = 0; run.ended && t < 4 * c.lateMs && guest.n->state == NET_PLAYING; t += 2) {
    fakeNow += 2;
    relay.step(fakeNow);
    guest.loop.pass(fakeNow);
  }
  run.frames = net->frame;
  run.stopsMs = net->their_pause.ms;
  run.heldMs = heldFor(net, 0x7f000001);
  run.guestTold = guest.n->status;
  run.guestStillMs = guest.n->meter.partner_ms;
  net_close(guest.n);
  run.out = testing::internal::GetCapturedStdout();
  printf("%-14s %s after %5.1f s: %u frames (%.1f a second), %5.1f s on the account, %5.1f s of the stops\n",
         c.name, run.ended ? "ended" : "plays", run.playedMs / 1000.0, run.frames, run.frames * 1000.0 / run.playedMs,
         run.heldMs / 1000.0, run.stopsMs / 1000.0);
  return run;
}

const char* const kHeldStill = "player 2 held the game still";

// The link ended on both PCs in the words of the goodbye `code`: the guest
// ends it itself, or reads the host's goodbye first.
void endedInWordsOf(const Net* net, const LateRun& run, int code) {
  ASSERT_TRUE(run.ended) << run.out.substr(0, 6000);
  char words[192];
  ASSERT_TRUE(bye_text(net, code, words, sizeof words));
  const std::string w = words;
  EXPECT_NE(run.out.find("online: connection lost (" + w + ") - continuing single-player\n"), std::string::npos)
      << run.out.substr(0, 6000);
  EXPECT_TRUE(run.guestTold == "ended the link: " + w || run.guestTold == "partner disconnected: " + w) << run.guestTold;
}
const char* const kSlowLink =
    "online: connection lost \\(the link is too slow for an input delay of 3 frames: the game ran at [0-9]+ frames a "
    "second waiting for player 2 and fell 100 s behind its pace in the last 5 minutes; an input delay of ([0-9]+) "
    "frames \\(set by the host\\) keeps full speed\\) - continuing single-player\n";

// A partner whose every input arrives 60 ms late plays 12 minutes at full
// speed with the default input delay of 3 frames, its frames each waiting a
// little and caught up at once: the host's account holds next to nothing
// for it. Its inputs 100 ms late are too slow for that delay: the game runs
// at two thirds of its speed, and once that fills the account the host ends
// the link as too slow for the delay, never as held still, naming the delay
// that keeps full speed; played again with that delay, the same link runs
// 12 minutes at full speed with next to nothing on the account.
TEST_F(Account, APartnerOverALateLinkIsNeverEndedForStandingStill) {
  const LateCase late60{"Late60", 60, 3, 0, 0, 12 * 60000};
  LateRun run = playLate(net, snes, late60);
  EXPECT_FALSE(run.ended) << run.out.substr(0, 6000);
  EXPECT_EQ(run.out.find(kHeldStill), std::string::npos) << run.out.substr(0, 6000);
  EXPECT_LE(run.heldMs, 1000u) << run.out.substr(0, 6000);
  EXPECT_GE(run.frames, (uint32_t)(run.playedMs * NET_FULL_SPEED / 1000 * 0.99)) << run.out.substr(0, 6000);

  const LateCase late100{"Late100", 100, 3, 0, 0, 12 * 60000};
  run = playLate(net, snes, late100);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(kSlowLink))) << run.out.substr(0, 6000);
  EXPECT_EQ(run.out.find(kHeldStill), std::string::npos) << run.out.substr(0, 6000);
  // Both PCs name the same delay.
  EXPECT_TRUE(std::regex_match(run.guestTold,
                               std::regex("partner disconnected: player 1 found the game running below full speed: "
                                          "the link is too slow for an input delay of 3 frames; an input delay of " +
                                          m[1].str() +
                                          " frames \\(set by the host\\) keeps full speed - try again in "
                                          "[0-9]+ s")))
      << run.guestTold;
  // Two thirds of the game's speed fill the account in about 5 minutes.
  EXPECT_GE(run.playedMs, 280000u);
  EXPECT_GE(run.frames, (uint32_t)(run.playedMs * NET_FULL_SPEED / 1000 * 0.6));
  int better = std::stoi(m[1].str());
  printf("the host names an input delay of %d frames for it\n", better);
  EXPECT_GT(better, 3);
  EXPECT_LE(better, 8);

  const LateCase advised{"Late100Better", 100, better, 0, 0, 12 * 60000};
  run = playLate(net, snes, advised);
  EXPECT_FALSE(run.ended) << run.out.substr(0, 6000);
  EXPECT_LE(run.heldMs, 1000u) << run.out.substr(0, 6000);
  EXPECT_GE(run.frames, (uint32_t)(run.playedMs * NET_FULL_SPEED / 1000 * 0.99)) << run.out.substr(0, 6000);
}

// A partner over the same 60 ms link whose game stands still 4.5 s in every
// 10 s (its play loop stops, then catches up what it can) holds the host's
// game still 4.4 s in every 10 s: the host ends the link once that fills the
// account, after about 230 s of play, as a partner that held the game still;
// the link's own short waits add nothing to it.
TEST_F(Account, APartnerThatStallsOverALateLinkIsEndedWhenItsStopsFillTheAccount) {
  const LateCase stalls{"Late60Stalls", 60, 3, 10000, 4500, 10 * 60000};
  LateRun run = playLate(net, snes, stalls);
  ASSERT_TRUE(run.ended) << run.out.substr(0, 6000);
  EXPECT_NE(run.out.find("online: connection lost (player 2 held the game still for 100 s of the last 5 minutes) - "
                         "continuing single-player\n"),
            std::string::npos)
      << run.out.substr(0, 6000);
  EXPECT_EQ(run.guestTold.find(
                "partner disconnected: a PC at this address held the host's game too long lately - try again in "),
            0u)
      << run.guestTold;
  EXPECT_GE(run.playedMs, 215000u);
  EXPECT_LE(run.playedMs, 240000u);
}

// A host whose own loop stands still 2 s in every 15 s (a busy PC), its
// partner over the 60 ms link: the time its game falls behind then, with
// the partner's inputs there, is nobody's: after 10 minutes its account
// holds next to nothing for the partner, while the partner's game stood
// still for the host about 1.9 s each time.
TEST_F(Account, ABusyHostsOwnStopsAreNotChargedToThePartner) {
  const LateCase busy{"BusyHost", 60, 3, 0, 0, 10 * 60000, 15000, 2000};
  LateRun run = playLate(net, snes, busy);
  EXPECT_FALSE(run.ended) << run.out.substr(0, 6000);
  EXPECT_LE(run.heldMs, 1000u) << run.out.substr(0, 6000);
  const uint32_t stops = busy.playMs / busy.hostStallEvery;
  EXPECT_GE(run.guestStillMs, stops * 1800) << run.out.substr(0, 6000);
  EXPECT_LE(run.guestStillMs, stops * 2000) << run.out.substr(0, 6000);
}

// A link that carries nothing either way 1.075 s in every 3 s (each PC's
// own bytes go unacknowledged meanwhile): the game runs at about two thirds
// of its speed, and that time is the link's. Six minutes of it (a third of
// the time beyond what the account bears) end nothing and put little on the
// partner's account (only each silence's start, before the systems say
// it); both PCs say it once as the link's, with the network as the advice.
// Those waits draw from the partner's free 2 minutes of stops (play at two
// thirds of the pace gives nothing back): about 105 s of them in the 6
// minutes. An outage of 6 s ends the link on both PCs as the link's, and
// the address is served again at once: its next call is not told its PC
// sent nothing.
TEST_F(Account, ALinkSilentBothWaysIsTheLinksNotThePartners) {
  struct Hooked {
    Hooked() { ns_unheard_hook = silentUnheard; }
    ~Hooked() { ns_unheard_hook = nullptr; }
  } hooked;
  const LateCase gaps{"SilentGaps", 20, 3, 0, 0, 6 * 60000, 0, 0, 3000, 1075};
  LateRun run = playLate(net, snes, gaps);
  EXPECT_FALSE(run.ended) << run.out.substr(0, 6000);
  EXPECT_EQ(run.out.find(kHeldStill), std::string::npos) << run.out.substr(0, 6000);
  EXPECT_LE(run.heldMs, run.playedMs / 30) << run.out.substr(0, 6000);
  EXPECT_LE(run.frames, (uint32_t)(run.playedMs * NET_FULL_SPEED / 1000 * 0.75));
  EXPECT_LT(run.stopsMs, net_limits.pause_ms);
  const std::string told =
      std::string("online: ") + kSilentLink + " at times - " + kSilentAdvice + "; the game waits for it and charges nobody\n";
  size_t first = run.out.find(told);
  ASSERT_NE(first, std::string::npos) << run.out.substr(0, 6000);
  EXPECT_NE(run.out.find(told, first + 1), std::string::npos) << "said on one PC only";
  EXPECT_NE(run.guestTold.find(kSilentAdvice), std::string::npos) << run.guestTold;

  hostAnew();
  const LateCase outage{"Outage6s", 20, 3, 0, 0, 70000, 0, 0, 60000, 6000};
  run = playLate(net, snes, outage);
  endedInWordsOf(net, run, BYE_LINK_SILENT);
  net_host_poll(net, snes);  // where the host judges the partner that is gone
  EXPECT_EQ(cooling(net, 0x7f000001, fakeNow), nullptr) << "the address waits after the network's outage";
  EXPECT_LE(run.heldMs, 1000u);
}

// A partner that makes its link look silent both ways 4.8 s in every 5 s
// (a firewall that drops the host's bytes, then it acknowledges and sends
// nothing) gets those waits free only out of its free 2 minutes of stops:
// then both PCs end the link in the link's words. Called again after its
// short game's minute, its silences are its own: the host ends the link
// within seconds, as a partner that held the game. All told, the host's
// game stood still at most what the rules let one address hold of any 5
// minutes.
TEST_F(Account, ALinkMadeSilentOverAndOverHoldsTheGameAtMostTheAddressesBound) {
  struct Hooked {
    Hooked() { ns_unheard_hook = silentUnheard; }
    ~Hooked() { ns_unheard_hook = nullptr; }
  } hooked;
  const LateCase silences{"MadeSilent", 20, 3, 0, 0, kSpanMs, 0, 0, 5000, 4800};
  LateRun first = playLate(net, snes, silences);
  ASSERT_TRUE(first.ended) << first.out.substr(0, 6000);
  endedInWordsOf(net, first, BYE_SILENT_TOO_LONG);
  net_host_poll(net, snes);
  fakeNow += 61000;
  LateRun again = playLate(net, snes, silences, true);
  ASSERT_TRUE(again.ended) << again.out.substr(0, 6000);
  EXPECT_NE(again.out.find("online: connection lost (player 2 held the game"), std::string::npos)
      << again.out.substr(0, 6000);
  uint32_t held = 0;
  for (const LateRun* r : {&first, &again})
    held += r->playedMs - (uint32_t)std::min<double>(r->playedMs, r->frames * 1000.0 / NET_FULL_SPEED);
  printf("the game stood still %.1f s in %.1f s of play\n", held / 1000.0,
         (first.playedMs + again.playedMs) / 1000.0);
  EXPECT_LE(held, kAddressMostMs);
}

// ---- a partner that does not read what the host sends ----

// The host's socket to a partner that reads nothing: while it can take no
// more, the clock runs five times as fast as real time (the host's waits for
// room are real waits), else it stands still until the test moves it.
NsSocket g_unread = NS_INVALID;
uint32_t unreadTicks() {
  static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  static int64_t owedUs = 0;
  auto now = std::chrono::steady_clock::now();
  pollfd p{g_unread, POLLOUT, 0};
  if (g_unread != NS_INVALID && poll(&p, 1, 0) == 0)
    owedUs += 5 * std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
  last = now;
  fakeNow += (uint32_t)(owedUs / 1000);
  owedUs %= 1000;
  return fakeNow;
}

// A partner that sends each input when the host needs it but reads nothing
// of what the host sends: once the host's socket is full, each send waits
// for room, at most NET_SEND_MS, and the host's game stands still meanwhile,
// with the partner's input there. That wait is the partner's: its address's
// account holds it when the link ends.
TEST_F(Account, TheTimeASendWaitsForAPartnerThatDoesNotReadIsThePartners) {
  NsSocket s = connectLoopback(kPort, 65536);
  ASSERT_NE(s, NS_INVALID);
  ns_set_nodelay(s);
  std::vector<uint8_t> m, got;
  putMsg(m, MSG_HELLO, helloPayload(kCrc));
  ASSERT_TRUE(sendAllRaw(s, m));
  uint8_t buf[1 << 16];
  for (int i = 0; i < 5000 && got.size() < gameBytes(snes); i++) {
    net_host_poll(net, snes);
    int r = ns_recv(s, buf, (int)std::min(sizeof buf, gameBytes(snes) - got.size()));
    if (r > 0) got.insert(got.end(), buf, buf + r);
    else ns_wait(s, false, 1);
  }
  ASSERT_EQ(got.size(), gameBytes(snes));
  ASSERT_TRUE(sendAllRaw(s, answerTo(got, kDelay)));
  for (int i = 0; i < 100 && net->state != NET_PLAYING; i++) hostPass(net, snes);
  ASSERT_EQ(net->state, NET_PLAYING);
  int small = 4608;
  setsockopt(net->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  g_unread = net->sock;
  ns_ticks_hook = unreadTicks;
  uint32_t sent = 1, start = fakeNow;
  testing::internal::CaptureStdout();
  double pace = 0;
  while (net->state == NET_PLAYING && fakeNow - start < 20 * 60000) {
    uint32_t at = (uint32_t)pace;
    pace += 1000.0 / NET_FULL_SPEED;
    fakeNow += (uint32_t)pace - at;
    while (kDelay + sent <= net->frame + 1) {
      std::vector<uint8_t> in;
      putMsg(in, MSG_INPUT, inputPayload(kDelay + sent++, 0));
      ASSERT_TRUE(sendAllRaw(s, in)) << testing::internal::GetCapturedStdout();
    }
    hostPass(net, snes);
  }
  std::string out = testing::internal::GetCapturedStdout();
  g_unread = NS_INVALID;
  ns_ticks_hook = fakeTicks;
  // The partner's own bytes that its side could not get through: some
  // kernels drop every segment to a socket whose reader stopped once its
  // memory is spent, the acknowledgements of the partner's inputs with them.
  int stuck = 0;
  ioctl(s, TIOCOUTQ, &stuck);
  ns_close(&s);
  uint32_t held = heldFor(net, 0x7f000001);
  printf("a partner that reads nothing: the link ended after %.1f s, %u frames; %.2f s on its account\n",
         (fakeNow - start) / 1000.0, net->frame, held / 1000.0);
  EXPECT_GE(held, NET_SEND_MS - 2 * NET_CATCH_UP_MS) << out.substr(0, 4000);
  // (The link then ends for the missing inputs, or for the pace they left.)
  const std::string ended = "(player 2 did not take what this PC sent for 1 s)";
  if (stuck > 0 && out.find(ended) == std::string::npos)
    GTEST_SKIP() << "this system stopped the partner's inputs (" << stuck
                 << " bytes never acknowledged) before the host's socket was full: the host's send never waited";
  ASSERT_NE(out.find("online: connection lost " + ended + " - continuing single-player\n"), std::string::npos)
      << out.substr(0, 4000);
  EXPECT_EQ(std::string(net->status).rfind("ended the link: player 2 did not take what this PC sent for 1 s - ", 0), 0u)
      << net->status;
}

// A partner that sends the input of each frame at exactly the game's pace,
// when the host comes to the frame, the host's loop paced by its timer with
// passes of 1 to 3 ms: nearly every frame waits a moment for its input and
// runs on time, which costs nothing: after 12 minutes the account holds
// nothing for it and the game ran at full speed.
TEST_F(Account, APartnerWhoseInputsComeJustInTimeIsChargedNothing) {
  Turns turns{{Visitor{JUST_IN_TIME, 0}}};
  turns.vs[0].gameSize = gameBytes(snes);
  PacedLoop host{net, snes};
  uint32_t rng = 777, start = 0, frames = 0;
  testing::internal::CaptureStdout();
  for (uint32_t t = 0; t < 13 * 60000 && (start == 0 || fakeNow - start < 12 * 60000);) {
    rng = rng * 1103515245u + 12345u;
    uint32_t pass = 1 + (rng >> 16) % 3;
    fakeNow += pass;
    t += pass;
    turns.step(fakeNow);
    host.pass(fakeNow);
    if (!start && net->state == NET_PLAYING) start = fakeNow;
    frames = net->frame;
  }
  uint32_t held = heldFor(net, kAddr);
  bool playing = net->state == NET_PLAYING;
  std::string out = testing::internal::GetCapturedStdout();
  turns.close();
  printf("just in time: %u frames in %.1f s, %.1f s on the account\n", frames, (fakeNow - start) / 1000.0,
         held / 1000.0);
  EXPECT_TRUE(playing) << out.substr(0, 6000);
  EXPECT_EQ(turns.vs[0].links, 1);
  EXPECT_LE(held, 500u) << out.substr(0, 6000);
  EXPECT_GE(frames, (uint32_t)((fakeNow - start) * NET_FULL_SPEED / 1000 * 0.99)) << out.substr(0, 6000);
}

// ---- the log's line about a caller turned away for an account ----

// A connection from `from` that has sent its HELLO, or NS_INVALID.
NsSocket helloFrom(uint32_t from) {
  NsSocket s = connectFrom(kPort, from);
  if (s == NS_INVALID) return s;
  std::vector<uint8_t> m;
  putMsg(m, MSG_HELLO, helloPayload(kCrc));
  sendAllRaw(s, m);
  return s;
}

// One look at connection s: what came is added to `got`; false once it has
// ended, else true (after a millisecond's sleep when nothing came).
bool readOn(NsSocket s, std::vector<uint8_t>& got) {
  uint8_t b[1 << 16];
  int r = ns_recv(s, b, sizeof b);
  if (r > 0) got.insert(got.end(), b, b + r);
  else if (r != NS_AGAIN) return false;
  else ns_sleep_ms(1);
  return true;
}

// What the host answers a call from kAddr, polling it meanwhile: the code
// of its goodbye ("bye 13"), or "game" when it sends the game, which the
// caller then leaves unplayed (its handshake ends before the answer
// returns). The caller is from `from`.
std::string answerOf(Net* net, Snes* snes, uint32_t from = kAddr) {
  NsSocket s = helloFrom(from);
  if (s == NS_INVALID) return "no connection";
  uint8_t got[NET_HEADER + 1];
  int len = 0;
  for (int i = 0; i < 2000 && len < (int)sizeof got; i++) {
    net_host_poll(net, snes);
    int r = ns_recv(s, got + len, (int)sizeof got - len);
    if (r > 0) len += r;
    else if (r != NS_AGAIN) break;
    else ns_sleep_ms(1);
  }
  ns_close(&s);
  for (int i = 0; i < 2000 && net_holds_game(net); i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  if (len < (int)sizeof got) return "no answer";
  if (got[0] == MSG_STATE) return "game";
  return got[0] == MSG_BYE ? "bye " + std::to_string(got[NET_HEADER]) : "message " + std::to_string(got[0]);
}

struct TurnedCase {
  const char* name;
  bool all;  // the time is on all remote PCs' account, not on the address's
  int bye;  // what a caller is told
  const char* line;  // the start of the host's line about it
};
const TurnedCase kTurnedCases[] = {
    {"OwnAccount", false, BYE_ACCOUNT, "online: turned away a caller from 127.0.0.16 (the game stood still"},
    {"AllRemotePcs", true, BYE_HOST_STILL, "online: turned away a caller (the game stood still"},
};
void PrintTo(const TurnedCase& c, std::ostream* os) { *os << c.name; }
struct TurnedAway : Account, testing::WithParamInterface<TurnedCase> {};

// A caller turned away because the game stood still its most on its
// address's account, or on all remote PCs', is named in the log once until
// a caller from its address is sent the game again: called twice, one line;
// served (it leaves the game unplayed, so no partner starts), then turned
// away again once the account is spent again, a line again.
TEST_P(TurnedAway, ACallerTurnedAwayForAnAccountIsLoggedOnceUntilItIsServedAgain) {
  const TurnedCase& c = GetParam();
  // 95 s on the account: a caller waits until there is 10 s of room again.
  auto spend = [&] {
    if (c.all) account_host_still(net, fakeNow - 95000, fakeNow);
    else account_charge(net, kAddr, fakeNow - 95000, fakeNow);
  };
  auto lines = [&](const std::string& out) {
    int k = 0;
    for (size_t at = out.find(c.line); at != std::string::npos; at = out.find(c.line, at + 1)) k++;
    return k;
  };
  const std::string bye = "bye " + std::to_string(c.bye);
  clock.advance(100000);
  spend();
  testing::internal::CaptureStdout();
  std::vector<std::string> answers{answerOf(net, snes), answerOf(net, snes)};
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answers, std::vector<std::string>({bye, bye}));
  EXPECT_EQ(lines(out), 1) << out;

  uint32_t wait = until_account_room(net, kAddr, fakeNow);
  ASSERT_GT(wait, 0u);
  clock.advance(wait);
  testing::internal::CaptureStdout();
  answers = {answerOf(net, snes)};
  spend();
  answers.push_back(answerOf(net, snes));
  answers.push_back(answerOf(net, snes));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answers, std::vector<std::string>({"game", bye, bye}));
  EXPECT_EQ(net->state, NET_HOST_WAITING) << "no partner started";
  EXPECT_EQ(lines(out), 1) << out;
}

INSTANTIATE_TEST_SUITE_P(Account, TurnedAway, testing::ValuesIn(kTurnedCases),
                         [](const testing::TestParamInfo<TurnedCase>& i) { return std::string(i.param.name); });

// The host keeps 32 accounts. 32 addresses each with 95 s on its account
// (the oldest first) are sent away; a 33rd address is served, and its
// account takes the place of the one left alone longest: that address is
// served now, the next oldest is still sent away (until its own account
// gives its place to that one's).
TEST_F(Account, A33rdAddressTakesThePlaceOfTheAccountLeftAloneLongest) {
  clock.advance(100000);
  for (uint32_t i = 0; i < 32; i++) {
    account_charge(net, kAddr + i, fakeNow - 95000, fakeNow);
    clock.advance(100);
  }
  EXPECT_EQ(answerOf(net, snes, kAddr + 31), "bye 13");
  EXPECT_EQ(answerOf(net, snes, kAddr + 32), "game") << "a fresh address";
  EXPECT_EQ(answerOf(net, snes, kAddr + 1), "bye 13");
  EXPECT_EQ(answerOf(net, snes, kAddr), "game") << "its account gave its place";
}

// The partner's account never gives its place: a partner with 95 s on its
// account plays while 32 other addresses get accounts; once its link ends,
// a caller from its address is still sent away.
TEST_F(Account, ThePartnersAccountNeverGivesItsPlace) {
  clock.advance(100000);
  const uint32_t partner = kAddr + 40;
  account_charge(net, partner, fakeNow - 95000, fakeNow);
  account_link_start(net, partner, fakeNow, fakeNow);
  for (uint32_t i = 0; i < 32; i++) {
    clock.advance(100);
    account_charge(net, kAddr + i, fakeNow - 1000, fakeNow);
  }
  account_link_end(net, fakeNow);
  EXPECT_EQ(answerOf(net, snes, partner), "bye 13");
}

// ---- the turns of callers told to wait ----

// A call from `from` on the clock as it stands, the host polling (or, while
// it plays, running its frames, which turn callers away): "game" when it is
// sent the game, else "bye R W", the goodbye's reason and the seconds it
// says to wait, and what the guest says beyond them (byeMark). A caller
// sent the game stays in its handshake when `keep` takes its connection,
// else it hangs up.
std::string callNow(Net* net, Snes* snes, uint32_t from, NsSocket* keep = nullptr) {
  NsSocket s = helloFrom(from);
  if (s == NS_INVALID) return "no connection";
  std::vector<uint8_t> got;
  for (int i = 0; i < 2000; i++) {
    uint16_t p1, p2;
    if (net->state == NET_PLAYING) net_next_frame(net, 0, &p1, &p2);
    else net_host_poll(net, snes);
    size_t had = got.size();
    if (!readOn(s, got)) break;
    // The game is coming, and nothing more is there now.
    if (got.size() == had && !got.empty() && got[0] == MSG_STATE) break;
  }
  bool game = !got.empty() && got[0] == MSG_STATE;
  if (game && keep) *keep = s;
  else ns_close(&s);
  if (game) return "game";
  if (got.size() < NET_HEADER + 2 || got[0] != MSG_BYE) return "no goodbye";
  const uint8_t* p = got.data() + NET_HEADER;
  uint32_t wait = p[1] == 255 && got.size() >= NET_HEADER + 4 ? (uint32_t)(p[2] | p[3] << 8) : p[1];
  return "bye " + std::to_string(p[0]) + " " + std::to_string(wait) + byeMark(p, (uint32_t)(got.size() - NET_HEADER));
}

// A partner from `from` that reads the game and sends its receipt back and
// its first input, on the clock as it stands: its connection (NS_INVALID
// when the host did not take it).
NsSocket partnerIn(Net* net, Snes* snes, uint32_t from) {
  NsSocket s = helloFrom(from);
  if (s == NS_INVALID) return s;
  std::vector<uint8_t> got;
  const size_t want = gameBytes(snes);
  bool answered = false;
  for (int i = 0; i < 5000 && net->state != NET_PLAYING; i++) {
    net_host_poll(net, snes);
    if (!readOn(s, got)) break;
    if (!answered && got.size() >= want) answered = sendAllRaw(s, answerTo(got, kDelay));
  }
  if (net->state != NET_PLAYING) ns_close(&s);
  return s;
}

// The partner from `partner` plays while the caller from `a` is told to wait
// (10 s, the host plays) and, `gap` ms later (under the 5 s of silence that
// end a link), the caller from `b`; then the partner leaves. The tick count
// the first was told at.
uint32_t twoToldToWait(Net* net, Snes* snes, uint32_t partner, uint32_t a, uint32_t b, uint32_t gap) {
  NsSocket p = partnerIn(net, snes, partner);
  if (p == NS_INVALID) return 0;
  const std::string busy = "bye " + std::to_string(BYE_BUSY) + " 10";
  uint32_t told = fakeNow;
  EXPECT_EQ(callNow(net, snes, a), busy);
  fakeNow += gap;
  EXPECT_EQ(callNow(net, snes, b), busy);
  partnerLeaves(net, &p);
  return told;
}

const uint32_t kA = kAddr + 1, kB = kAddr + 2, kPartner = kAddr + 3;

// What a caller is told while the partner plays: a turn in 10 s.
const std::string kBusy = "bye " + std::to_string(BYE_BUSY) + " 10";

// The partner from `partner` comes in (its connection in *p), and `count`
// callers from `first` on are told to wait while it plays: the tick count
// they were told at.
uint32_t placesTaken(Net* net, Snes* snes, NsSocket* p, uint32_t partner, uint32_t first, uint32_t count) {
  *p = partnerIn(net, snes, partner);
  const uint32_t told = fakeNow;
  for (uint32_t i = 0; *p != NS_INVALID && i < count; i++) EXPECT_EQ(callNow(net, snes, first + i), kBusy) << i;
  return told;
}

// What a caller from `from` is told on a call `ms` after `told`.
std::string callAfter(Net* net, Snes* snes, uint32_t told, uint32_t ms, uint32_t from) {
  fakeNow = told + ms;
  return callNow(net, snes, from);
}

// Two callers told to wait, the first 1 s before the second; room opens
// before their time. The first calls some time before its told time: more
// than half a second early it has lost its place and is told that callers
// told before it come first, and the second, calling at its time, is sent
// the game; less than that and it keeps its place: it is sent the game, and
// the second, calling at its time meanwhile, is told to wait for it.
TEST_F(Account, ACallMoreThanHalfASecondEarlyLosesItsTurn) {
  struct Case {
    uint32_t early;  // ms before its told time that the first calls
    bool keeps;  // it keeps its place
  };
  const std::string turn = "bye " + std::to_string(BYE_TURN);
  for (Case c : {Case{1500, false}, Case{700, false}, Case{300, true}, Case{0, true}}) {
    SCOPED_TRACE(c.early);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
    NsSocket kept = NS_INVALID;
    fakeNow = told + 10000 - c.early;
    std::string first = callNow(net, snes, kA, &kept);
    fakeNow = told + 11000;
    std::string second = callNow(net, snes, kB);
    ns_close(&kept);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(told, 0u) << out;
    if (c.keeps) {
      EXPECT_EQ(first, "game") << out;
      EXPECT_EQ(second.substr(0, turn.size()), turn) << out;
    } else {
      EXPECT_EQ(first.substr(0, turn.size()), turn) << out;
      EXPECT_EQ(second, "game") << out;
    }
  }
}

// Two callers told to wait, the first 4 s before the second; room opens
// before their time, and the first stays away. Its turn is kept until 2 s
// after its time: calling 1.5 s late it is sent the game before the second;
// 3 s late it has lost its place and is told to wait for the second's turn.
// The second, calling at its time while the first still stays away, is
// told to wait for the first's turn, until 2 s after the first's time (an
// interval of 10 s there would hold it 8 s longer), and is sent the game
// then.
TEST_F(Account, ATurnWhoseCallerStaysAwayIsKept2sAfterItsTime) {
  struct Case {
    uint32_t late;  // ms after its told time that the first calls
    const char* first;  // what it is told
  };
  const std::string turn = "bye " + std::to_string(BYE_TURN) + " ";
  for (Case c : {Case{1500, "game"}, Case{3000, "turn"}}) {
    SCOPED_TRACE(c.late);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 4000);
    fakeNow = told + 10000 + c.late;
    std::string first = callNow(net, snes, kA);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(told, 0u) << out;
    EXPECT_EQ(first, std::string(c.first) == "turn" ? turn + "3" : c.first) << out;
  }
  net_close(net);
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
  fakeNow = told + 11000;
  std::string first = callNow(net, snes, kB);
  fakeNow = told + 11000 + (uint32_t)atoi(first.substr(first.rfind(' ') + 1).c_str()) * 1000;
  std::string second = callNow(net, snes, kB);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(told, 0u) << out;
  EXPECT_EQ(first, turn + "1") << out;
  EXPECT_EQ(second, "game") << out;
  EXPECT_EQ(fakeNow - (told + 10000), NET_TURN_GRACE_MS) << "served when the first's turn lapsed";
}

// Room that comes sooner than told is not for a caller that calls over and
// over. kB is told to wait while the partner plays; the partner leaves a
// short game, and kB calls again every 0.3 s from then on, each call early:
// it is told to wait until its own time, its place lost but its time kept,
// and is never sent the game before that, though room is there all along.
// At its time kB is sent the game, as it would have been had it waited as
// told.
TEST_F(Account, RoomThatComesSoonerThanToldIsNotForACallerThatCallsOverAndOver) {
  testing::internal::CaptureStdout();
  NsSocket p = partnerIn(net, snes, kA);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t bAt = fakeNow + NET_BUSY_WAIT_MS;
  EXPECT_EQ(callNow(net, snes, kB), kBusy);
  partnerLeaves(net, &p);
  const std::string turn = "bye " + std::to_string(BYE_TURN) + " ";
  std::vector<std::pair<uint32_t, std::string>> bTold;  // (when, what)
  while (fakeNow + 300 < bAt - NET_TURN_EARLY_MS) {
    fakeNow += 300;
    bTold.push_back({fakeNow, callNow(net, snes, kB)});
  }
  fakeNow = bAt;
  std::string b = callNow(net, snes, kB);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(bTold.size(), 25u);
  for (const auto& [at, told] : bTold)
    ASSERT_EQ(told, turn + std::to_string((bAt - at + 999) / 1000) + " early")
        << "at " << bAt - at << " ms before its time\n"
        << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_EQ(b, "game") << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_NE(out.find("(it called before its turn's time; it is told to try again in 9 s)"), std::string::npos)
      << out.substr(0, 6000);
}

// A host search asks as the empty goodbye it sends: it connects and says
// goodbye before any HELLO. What the host answers, polling meanwhile (or
// running its frames while it plays): "bye R", with " W" when it tells a
// wait, and byeMark.
std::string searchFrom(Net* net, Snes* snes, uint32_t from) {
  NsSocket s = connectFrom(kPort, from);
  if (s == NS_INVALID) return "no connection";
  std::vector<uint8_t> bye, got;
  putMsg(bye, MSG_BYE, {});
  sendAllRaw(s, bye);
  for (int i = 0; i < 500 && readOn(s, got); i++) {
    uint16_t p1, p2;
    if (net->state == NET_PLAYING) net_next_frame(net, 0, &p1, &p2);
    else net_host_poll(net, snes);
  }
  ns_close(&s);
  if (got.size() < NET_HEADER + 1 || got[0] != MSG_BYE) return "no goodbye";
  std::string said = "bye " + std::to_string(got[NET_HEADER]);
  if (got.size() > NET_HEADER + 1) said += " " + std::to_string(got[NET_HEADER + 1]);
  return said + byeMark(got.data() + NET_HEADER, (uint32_t)(got.size() - NET_HEADER));
}

// What a host search is told once the host waits for callers: that it
// asked whether a game is here (the host reads its question in the place
// of a HELLO).
const std::string kSearchAnswered = "bye " + std::to_string(BYE_BROKEN);

// A host search from the PC of a player that waits as told (the Join
// dialog) is no call: it sends its question instead of a HELLO, and takes,
// moves or uses no turn, so the time the program was told stands. kB is told to wait while the
// partner plays (with kA told 1 s before it, or alone); a search from kB's
// PC 4 s later comes while the partner still plays (told the host is
// busy), or once the partner left, while kA's turn, due, holds the line or
// with nothing holding it (told each time what a search is told). kA,
// calling at its time, is sent the game and hangs up; kB's program,
// calling at its time, is sent the game.
TEST_F(Account, AHostSearchFromAWaitingPCLeavesTheTimeItsProgramWasTold) {
  struct Case {
    const char* name;
    bool ahead;  // kA is told to wait before kB
    bool playing;  // the search comes while the partner plays
    std::string answered;  // what the search is told
  };
  const std::string busy = "bye " + std::to_string(BYE_BUSY) + " 10",
                    left = "bye " + std::to_string(BYE_LEFT_EARLY) + " 60";
  for (const Case& c :
       {Case{"while the partner plays", true, true, busy},
        Case{"while a turn ahead holds the line", true, false, kSearchAnswered},
        Case{"with nothing holding it", false, false, kSearchAnswered}}) {
    SCOPED_TRACE(c.name);
    hostAnew();
    testing::internal::CaptureStdout();
    NsSocket p = partnerIn(net, snes, kPartner);
    ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
    const uint32_t t0 = fakeNow;
    if (c.ahead) {
      EXPECT_EQ(callNow(net, snes, kA), busy);
    }
    fakeNow = t0 + 1000;
    EXPECT_EQ(callNow(net, snes, kB), busy);
    auto partnerGoes = [&] {
      partnerLeaves(net, &p);
      EXPECT_EQ(callNow(net, snes, kPartner), left);
    };
    if (!c.playing) partnerGoes();
    fakeNow = t0 + 5000;
    std::string search = searchFrom(net, snes, kB);
    if (c.playing) partnerGoes();
    std::string a = "none";
    if (c.ahead) {
      fakeNow = t0 + NET_BUSY_WAIT_MS;
      a = callNow(net, snes, kA);
      // Its hang-up reaches the host before kB calls.
      auto aIn = [&] {
        for (const NetCaller& k : net->handshake.callers)
          if (k.sock != NS_INVALID && k.ip == kA) return true;
        return false;
      };
      for (int i = 0; i < 1000 && aIn(); i++) {
        net_host_poll(net, snes);
        ns_sleep_ms(1);
      }
    }
    fakeNow = t0 + 1000 + NET_BUSY_WAIT_MS;
    std::string atTime = callNow(net, snes, kB);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(search, c.answered) << out.substr(0, 6000);
    EXPECT_EQ(a, c.ahead ? "game" : "none") << out.substr(0, 6000);
    EXPECT_EQ(atTime, "game") << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  }
}

// The turn of the address `ip` as the host keeps it, in words the test can
// compare: "none", or its time, the time its caller was told, the time an
// early call was told, its place, whether it lost its place by calling
// early and the place in the handshake of the caller that came for it.
std::string turnOf(const Net* net, uint32_t ip) {
  for (const NetTurn& t : net->turns.turn)
    if (t.ip == ip)
      return "at " + std::to_string(t.at) + " call " + std::to_string(t.call) + " also " + std::to_string(t.also) +
             " place " + std::to_string(t.place) + (t.early ? " early" : "") + " caller " + std::to_string(t.caller);
  return "none";
}

// A host search from the PC of a player told to wait, in the half second
// before the player's time (where a call is on time for the turn) or
// earlier: the turn is as it was, time, place and caller, and the player,
// calling at its time, is sent the game before the caller told after it.
TEST_F(Account, AHostSearchNeverTakesOrMovesATurn) {
  for (uint32_t before : {300u, 1500u}) {
    SCOPED_TRACE(before);
    hostAnew();
    testing::internal::CaptureStdout();
    uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
    fakeNow = told + NET_BUSY_WAIT_MS - before;
    std::string turnBefore = turnOf(net, kA);
    std::string search = searchFrom(net, snes, kA);
    for (int i = 0; i < 100; i++) net_host_poll(net, snes);  // the search's hang-up is read
    std::string turnAfter = turnOf(net, kA);
    fakeNow = told + NET_BUSY_WAIT_MS;
    std::string a = callNow(net, snes, kA);
    fakeNow = told + NET_BUSY_WAIT_MS + 1000;
    std::string b = callNow(net, snes, kB);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(told, 0u) << out;
    EXPECT_EQ(search, kSearchAnswered) << out;
    EXPECT_NE(turnBefore, "none");
    EXPECT_EQ(turnAfter, turnBefore) << out;
    EXPECT_EQ(a, "game") << out;
    EXPECT_EQ(b.substr(0, 7), "bye " + std::to_string(BYE_TURN) + " ") << out;
  }
}

// A caller that called early and then calls on time is judged as any
// other: kA and kB are told to wait while the partner plays, kB 1 s after
// kA; kB calls 8 s early and is told to wait for kA's turn; kA, calling at
// its time, is told its account's long wait and keeps its place ahead of
// kB; kB, calling at the time it was told, is sent the game (kA's turn is
// far off), not told to wait behind kA's long wait.
TEST_F(Account, ACallerThatCalledEarlyAndThenCallsOnTimeIsServedAsAnyOther) {
  clock.advance(200000);  // room before the clock's start for the account charged below
  testing::internal::CaptureStdout();
  const uint32_t t0 = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
  ASSERT_NE(t0, 0u) << testing::internal::GetCapturedStdout();
  fakeNow = t0 + 3000;
  std::string early = callNow(net, snes, kB);
  account_charge(net, kA, fakeNow - 95000, fakeNow);
  fakeNow = t0 + NET_BUSY_WAIT_MS;
  std::string a = callNow(net, snes, kA);
  fakeNow = t0 + NET_BUSY_WAIT_MS + NET_TURN_GRACE_MS;
  std::string b = callNow(net, snes, kB);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(early, "bye " + std::to_string(BYE_TURN) + " 9") << "until 2 s after kA's time\n" << out.substr(0, 6000);
  EXPECT_EQ(a.rfind("bye " + std::to_string(BYE_ACCOUNT) + " ", 0), 0u) << a;
  EXPECT_EQ(b, "game") << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
}

// The host keeps 32 turns; when all are held, a newcomer told to wait
// takes the place of one that lost its own by calling early, or else of an
// address being served (an address being served never keeps a place from
// one that waited). 32 places are held while the partner plays: by 32
// callers told to wait at once, the last of which calls 7.5 s early and
// loses its place; or by 31 callers and the partner's own address, told to
// wait as it plays. A newcomer told to wait then takes that place. At its
// told time its turn holds the line: the caller that called early (its
// other 31 turns have lapsed), or an address without a place, calling 0.5 s
// before it, is told to wait for it, 2 s after the newcomer's time, and the
// newcomer, at its time, is sent the game. (With a place more the newcomer
// would take a free one; with a place less the last of the 32 would have
// none to lose, nor the newcomer one to take: either way the caller before
// it would be sent the game first.)
TEST_F(Account, ANewcomerTakesTheLostOrTheServedPlaceWhenAllAreHeld) {
  struct Case {
    const char* what;
    bool partnerHolds;  // the partner's address holds the last place, else a 32nd caller that calls early
  };
  for (const Case& c : {Case{"a caller that called early", false}, Case{"the partner's address", true}}) {
    SCOPED_TRACE(c.what);
    const uint32_t first = kAddr + (c.partnerHolds ? 300 : 100), newcomer = first + 32, other = first + 31;
    testing::internal::CaptureStdout();
    NsSocket p = NS_INVALID;
    const uint32_t told = placesTaken(net, snes, &p, kPartner + (c.partnerHolds ? 1 : 0), first, 31);
    ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
    if (c.partnerHolds) {
      EXPECT_EQ(callNow(net, snes, kPartner + 1), kBusy) << "the partner's address takes the last place";
    } else {
      EXPECT_EQ(callNow(net, snes, other), kBusy) << "the 32nd takes the last place";
      EXPECT_EQ(callAfter(net, snes, told, 2500, other), kBusy) << "it loses its place";
    }
    EXPECT_EQ(callAfter(net, snes, told, 3000, newcomer), kBusy) << "it takes that place";
    partnerLeaves(net, &p);
    std::string before = callAfter(net, snes, told, 12500, other);
    std::string second = callAfter(net, snes, told, 13000, newcomer);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, "bye " + std::to_string(BYE_TURN) + " 3") << out;
    EXPECT_EQ(second, "game") << out;
    // The newcomer leaves its handshake.
    hostAnew();
  }
}

// Two places a newcomer could take when all 32 are held: of two callers
// that lost theirs by calling early it takes the place of the one that lost
// it last, and of two addresses served lately the place taken last; the
// other keeps its turn. 30 callers are told to wait while the partner
// plays, then the two (`a`, then `b`) take the last places and, more than
// half a second early, either call again (each told to wait anew, 0.5 s
// apart) or are the addresses of a partner that played before and of the
// one that plays now, told to wait 0.5 s apart. The newcomer then takes
// b's place. At a's told time, when the 30 turns have lapsed, a is sent the
// game: none is left before it, where without its place b's turn, due 0.5 s
// later, would hold the line for it.
TEST_F(Account, ANewcomerTakesTheLastLostOrTheLastServedPlace) {
  struct Restore {
    ~Restore() { net_played_frames = NET_PLAYED_FRAMES; }
  } restore;
  // A partner's short game cools no address here: a served address's turn
  // holds the line as any other.
  net_played_frames = 0;
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served lately" : "lost early");
    const uint32_t first = kAddr + (served ? 300 : 100), newcomer = first + 40;
    const uint32_t a = served ? kPartner + 5 : first + 30, b = served ? kPartner + 6 : first + 31;
    testing::internal::CaptureStdout();
    if (served) {
      NsSocket before = partnerIn(net, snes, a);
      ASSERT_NE(before, NS_INVALID) << testing::internal::GetCapturedStdout();
      partnerLeaves(net, &before);
    }
    NsSocket p = NS_INVALID;
    const uint32_t told = placesTaken(net, snes, &p, served ? b : kPartner, first, 30);
    ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
    if (!served) {
      EXPECT_EQ(callNow(net, snes, a), kBusy);
      EXPECT_EQ(callNow(net, snes, b), kBusy);
    }
    EXPECT_EQ(callAfter(net, snes, told, 2000, a), kBusy) << "a loses its place, or takes the 31st";
    EXPECT_EQ(callAfter(net, snes, told, 2500, b), kBusy) << "b loses its place after a, or takes the 32nd";
    EXPECT_EQ(callAfter(net, snes, told, 3000, newcomer), kBusy) << "it takes b's place";
    partnerLeaves(net, &p);
    std::string first_in = callAfter(net, snes, told, 12000, a);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first_in, "game") << out;
    hostAnew();
  }
}

// ---- turns nobody camps on ----

// A camper: from `from`, once it was told to wait, it calls at its told
// time and says nothing, and opens a new silent connection every 4 s,
// keeping the old ones open (the host drops each after its 5 s).
struct Camper {
  uint32_t from;
  uint32_t at;  // its told time
  uint32_t last = 0;
  std::vector<NsSocket> open{};
  int calls = 0;
  void step(uint32_t now) {
    if ((int32_t)(now - at) < 0 || (calls && now - last < 4000)) return;
    NsSocket c = connectFrom(kPort, from);
    if (c != NS_INVALID) open.push_back(c);
    last = now;
    calls++;
  }
  ~Camper() {
    for (NsSocket& c : open) ns_close(&c);
  }
};

// An address that has a turn calls at its time, says nothing and opens a
// new silent connection every 4 s, for as long as the test runs. The real
// player, told to wait while a partner plays and calling again by itself
// when told, gets in once the camper's one caller has had its 5 s: the
// camper holds nobody back beyond that.
TEST_F(Account, AnAddressThatCallsAndSaysNothingHoldsNobodyBackBeyondItsOwn5s) {
  testing::internal::CaptureStdout();
  NsSocket p = partnerIn(net, snes, kPartner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const std::string busy = "bye " + std::to_string(BYE_BUSY) + " 10";
  Camper camp{kA, 0};
  ASSERT_EQ(callNow(net, snes, kA), busy) << testing::internal::GetCapturedStdout();
  camp.at = fakeNow + 10000;
  fakeNow += 500;
  RealPlayer real(600, 10000, 0, fakeNow);
  real.obeys = real.stillClock = true;
  playFor(net, snes, 20000, nullptr, &real, [&] { return real.calls > 0 && !real.joining && !real.th.joinable(); });
  playFor(net, snes, 1000, nullptr, &real);
  ASSERT_EQ(real.got_in, 0) << real.told << "\n" << testing::internal::GetCapturedStdout();
  partnerLeaves(net, &p);
  Turns none;
  Stood st = playFor(net, snes, 120000, nullptr, &real, [&] {
    camp.step(fakeNow);
    return real.got_in > 0;
  });
  std::string out = testing::internal::GetCapturedStdout();
  printf("camping: %s; the camper called %d times\n", fared(real, 0).c_str(), camp.calls);
  ASSERT_EQ(real.got_in, 1) << real.told << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_GE(camp.calls, 1) << "the camper called at its time";
  // Told 10 s (the partner plays), then at most the camper's one 5 s.
  EXPECT_LE(real.inAt - real.firstCall, 10000u + NET_HELLO_MS + 2000) << real.told;
  EXPECT_LE(real.calls, 3) << real.told;
}

// Attackers from k addresses, each playing a 2-s game and leaving (so that
// its address waits its minute), that wait as told and take a place back
// whenever they are told to wait, or call again 0.1 s after each end; with
// the real player, who calls once and then calls again by itself when told:
// it comes after at most about k of their games, whether k is under the
// host's 32 places, equal to them or above them.
struct TakeBack {
  const char* name;
  uint32_t addrs;
  bool obey;  // the attackers call again when told; else 0.1 s after each end
};
const TakeBack kTakeBacks[] = {{"Wait10", 10, true}, {"Wait32", 32, true}, {"Wait40", 40, true}, {"Poll40", 40, false}};
void PrintTo(const TakeBack& t, std::ostream* os) { *os << t.name; }
struct TakeBacks : Account, testing::WithParamInterface<TakeBack> {};
struct SilentMany : Account, testing::WithParamInterface<uint32_t> {};

TEST_P(TakeBacks, AttackersThatTakeTheirPlacesBackComeBeforeAPlayerAboutOnceEach) {
  const TakeBack& c = GetParam();
  Turns turns = attackers(SHORT, c.addrs, c.obey, 37);  // they begin a little apart
  // The attack runs a minute before the player calls.
  RealPlayer real(600, 10000, 0, fakeNow + 60000);
  real.obeys = real.stillClock = true;
  Attack a = untilThePlayerIsIn(net, snes, turns, real, 30 * 60000);
  printf("%s: %s (longest told wait %u s)\n", c.name, fared(real, a.games).c_str(), real.waitedMax / 1000);
  ASSERT_EQ(real.got_in, 1) << real.told.substr(0, 4000) << a.out.substr(a.out.size() > 6000 ? a.out.size() - 6000 : 0);
  EXPECT_LE(a.games, (int)c.addrs + 2) << real.told.substr(0, 4000);
  EXPECT_GE(turns.links(), (int)c.addrs / 2) << "the attack played";
}

INSTANTIATE_TEST_SUITE_P(Account, TakeBacks, testing::ValuesIn(kTakeBacks),
                         [](const testing::TestParamInfo<TakeBack>& i) { return std::string(i.param.name); });

// A silent caller from `from`: it calls at its told time and says nothing;
// sent away with a wait it calls again at that time, else at once.
struct SilentCaller {
  uint32_t from;
  uint32_t next = 0;  // tick count of its next call
  NsSocket s = NS_INVALID;
  uint32_t since = 0;  // tick count of its call
  std::vector<uint8_t> got{};
  int held = 0;  // its calls that the host kept until their 5 s were over
  void step(uint32_t now) {
    if (s == NS_INVALID) {
      if ((int32_t)(now - next) < 0) return;
      s = ns_tcp_socket();
      if (s != NS_INVALID && (!ns_bind(s, from, 0) || !ns_connect_start(s, NS_LOOPBACK, kPort))) ns_close(&s);
      since = now;
      got.clear();
      return;
    }
    uint8_t b[256];
    int r = ns_recv(s, b, sizeof b);
    if (r > 0) got.insert(got.end(), b, b + r);
    bool bye = got.size() >= NET_HEADER + 2 && got[0] == MSG_BYE;
    if (r == NS_AGAIN || (r > 0 && !bye)) return;
    uint32_t wait = bye ? got[NET_HEADER + 1] : 0;
    if (now - since >= NET_HELLO_MS) held++;
    next = now + wait * 1000;
    ns_close(&s);
  }
};

// Callers from many addresses that call at their told times and say
// nothing, each calling again at once when it is sent away, as many as the
// host's places or more, all told to wait while a partner played: a
// connection whose HELLO has not begun claims no turn, so they hold no
// line, and the real player, told to wait and calling again by itself at
// its told times, competes with them only for the handshake's places: it
// waits no longer than one call of each that finds them taken (told to
// call again in 2 s), where a turn held by each would cost it 5 s.
TEST_P(SilentMany, CallersThatSayNothingFromEveryPlaceHoldNoTurn) {
  const uint32_t k = GetParam();
  testing::internal::CaptureStdout();
  NsSocket p = partnerIn(net, snes, kPartner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  std::vector<SilentCaller> silent;
  for (uint32_t i = 0; i < k; i++) silent.push_back(SilentCaller{kAddr + 100 + i, fakeNow});
  auto held = [&] {
    int sum = 0;
    for (const SilentCaller& c : silent) sum += c.held;
    return sum;
  };
  auto stepAll = [&] {
    for (SilentCaller& c : silent) c.step(fakeNow);
  };
  // Each is told the host plays with a partner (a turn in 10 s), then the
  // partner leaves.
  auto told = [&] {
    uint32_t n = 0;
    for (const SilentCaller& c : silent) n += (int32_t)(c.next - fakeNow) > 0;
    return n;
  };
  // (A connection the system's backlog passed over is tried again by the
  // system a second or more later: real time, the fake clock standing
  // nearly still.)
  for (int i = 0; i < 6000 && told() < k; i++) {
    stepAll();
    ns_sleep_ms(2);
    fakeNow += i % 2;
    uint16_t p1, p2;
    net_next_frame(net, 0, &p1, &p2);
  }
  ASSERT_EQ(told(), k) << "each was told to wait while the partner played\n" << testing::internal::GetCapturedStdout();
  partnerLeaves(net, &p);
  // The player calls once the silent ones hold the line.
  RealPlayer real(600, 10000, 0, fakeNow + 12000);
  real.obeys = real.stillClock = true;
  int heldBefore = -1;
  playFor(net, snes, 30 * 60000, nullptr, &real, [&] {
    stepAll();
    if (real.calls && heldBefore < 0) heldBefore = held();
    return real.got_in > 0;
  });
  std::string out = testing::internal::GetCapturedStdout();
  for (SilentCaller& c : silent) ns_close(&c.s);
  int holds = heldBefore < 0 ? 0 : held() - heldBefore;
  printf("%u silent addresses: %s; %d holds of 5 s meanwhile\n", k, fared(real, 0).c_str(), holds);
  ASSERT_EQ(real.got_in, 1) << real.told.substr(0, 4000) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  // Each call that finds the places taken costs it one crowded wait, told
  // from the goodbye (which comes some ms after the call: 0.1 s is kept for
  // it): at most one such call for each silent address, then the call that
  // gets in (whose taking of the game is no wait of theirs).
  EXPECT_LE(real.calls, (int)k + 1) << real.told.substr(0, 4000);
  EXPECT_LE(real.lastCall - real.firstCall, k * (NET_CROWDED_WAIT_MS + 100)) << real.told.substr(0, 4000);
  EXPECT_LE(holds, (int)k + 2) << real.told.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Account, SilentMany, testing::Values(24u, 32u));


// A told wait is whole seconds, and the time the host keeps for the caller
// is the same whole seconds from its goodbye. Two turns are due, kept until
// 0.75 s and 1.75 s from the real player's call: it is told 2 s (1.75 s
// rounded up), and calling again by the program's own wait
// (net_join_again) exactly 2 s later, when both have lapsed, it is sent the
// game at its second call.
TEST_F(Account, ToldWaitsAreWholeSecondsAndTheProgramCallsAtThem) {
  testing::internal::CaptureStdout();
  uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
  ASSERT_NE(told, 0u) << testing::internal::GetCapturedStdout();
  fakeNow = told + 11250;
  RealPlayer real(600, 10000, 0, fakeNow);
  real.obeys = real.stillClock = true;
  playFor(net, snes, 20000, nullptr, &real, [&] { return real.got_in > 0; });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(real.told, "callers told to wait before this PC come first - try again in 2 s\n") << out;
  EXPECT_EQ(real.waitedMax, 2000u);
  ASSERT_EQ(real.got_in, 1) << real.told << out;
  EXPECT_EQ(real.calls, 2) << real.told;
  // At its told time, to the pass of the host's loop.
  EXPECT_GE(real.inAt - real.firstCall, 2000u);
  EXPECT_LE(real.inAt - real.firstCall, 2000u + 2 * 17) << "it called at its told time";
}

// The caller from kA came for its turn, ahead of kB's, and is sent the game
// over a link of `rate` bytes a second of the fake clock (a small receive
// buffer, so that what its side acknowledged is close to what it read); it
// plays `answerAt` ms after its HELLO, or (0) as soon as it has the whole
// game.
struct TurnTaker {
  const char* what;
  uint32_t rate;
  uint32_t answerAt;
  const char* toldAgain;  // what kB is told when it calls 5.5 s after kA's HELLO
};

// The first caller in the line came for its turn and is being sent the game;
// the next calls 0.5 s after the first's HELLO and again at 5.5 s, past the
// first's NET_SERVE_MS. The first's turn holds the line for as long as the
// host lets it take the game: past 5 s while it takes it at a steady rate
// (up to the callers' 10 s), and 2 s from when it had it all. So the next is
// told to wait both times, and the first plays and is the partner. (Served
// alongside it at 5.5 s, the next, on a fast link, would play first and
// turn the first away.)
TEST_F(Account, ATurnHoldsTheLineWhileItsCallerMayStillTakeTheGame) {
  const TurnTaker cases[] = {
      // 256 kbit/s: about 8.5 s for the game; at 5.5 s what is left of the
      // callers' 10 s is 4.5 s.
      {"steady", 32000, 0, "bye 17 5"},
      // The whole game by about 4 s, its first input at 5.8 s: within 2 s of
      // having it all, so it goes on past 5 s and holds the line to then.
      {"had it all", 70000, 5800, "bye 17 1"},
  };
  const uint32_t kSmallBuffer = 4096;
  for (const TurnTaker& c : cases) {
    SCOPED_TRACE(c.what);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    uint32_t told = twoToldToWait(net, snes, kPartner, kA, kB, 1000);
    fakeNow = told + 10000;
    NsSocket a = ns_tcp_socket();
    setsockopt(a, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    if (!ns_bind(a, kA, 0) || !ns_connect_start(a, NS_LOOPBACK, kPort) || ns_wait(a, true, 5000) != 1) ns_close(&a);
    ASSERT_NE(a, NS_INVALID) << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> hello, game, buf(1 << 16);
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    ASSERT_TRUE(sendAllRaw(a, hello)) << testing::internal::GetCapturedStdout();
    const size_t want = gameBytes(snes);
    uint32_t served = 0;
    double budget = 0;
    bool answered = false, aGone = false;
    std::vector<std::string> bTold;
    for (uint32_t t = 0; t < 3 * NET_HOLD_MS && net->state != NET_PLAYING && !aGone; t += kPassMs) {
      fakeNow += kPassMs;
      net_host_poll(net, snes);
      for (const NetCaller& k : net->handshake.callers)
        if (!served && k.sock != NS_INVALID && k.ip == kA && k.phase != CALLER_HELLO) served = k.served;
      if (!served) continue;
      budget += c.rate * (double)kPassMs / 1000;
      while (budget >= 1 && game.size() < want) {
        int r = ns_recv(a, buf.data(), (int)std::min({buf.size(), want - game.size(), (size_t)budget}));
        if (r <= 0) {
          aGone = r != NS_AGAIN;
          break;
        }
        game.insert(game.end(), buf.begin(), buf.begin() + r);
        budget -= r;
      }
      if (!answered && game.size() == want && fakeNow - served >= c.answerAt)
        answered = sendAllRaw(a, answerTo(game, kDelay));
      uint32_t since = fakeNow - served;
      if ((bTold.empty() && since >= 500) || (bTold.size() == 1 && since >= 5500))
        bTold.push_back(callNow(net, snes, kB));
    }
    std::string out = testing::internal::GetCapturedStdout();
    ns_close(&a);
    ASSERT_EQ(bTold.size(), 2u) << out;
    EXPECT_EQ(bTold[0], "bye 17 5") << out;
    EXPECT_EQ(bTold[1], c.toldAgain) << out;
    EXPECT_EQ(net->state, NET_PLAYING) << out;
    EXPECT_EQ(net->partner.ip, kA) << "the caller that came for its turn plays\n" << out;
    EXPECT_EQ(game.size(), want) << "it had the whole game";
  }
}

// ---- the pace meter, the slow-link share and the goodbye's bytes ----

// One wait for the partner's input as netplay.cpp counts it: a look every
// 10 ms while the frame waits `waitMs` (with, `sendFrom` ms into it, a wait
// of `sendMs` to send to a partner that does not read), then the input is
// there and the frames that are due run.
void countWait(NetPaceMeter* m, uint32_t* now, uint32_t waitMs, uint32_t sendFrom = 0, uint32_t sendMs = 0) {
  uint32_t from = *now;
  pace_count(m, *now, true, false, false);
  for (uint32_t t = 10; t <= waitMs; t += 10) {
    *now = from + t;
    if (sendMs && t == sendFrom) {
      *now += sendMs;
      pace_send_waited(m, *now);
      from += sendMs;
    }
    pace_count(m, *now, t < waitMs, false, t >= NET_SHORT_WAIT_MS);
  }
  pace_wait_ended(m, waitMs < NET_SHORT_WAIT_MS);
  for (int f = 0; f < 60; f++) pace_ran(m);
}

// A frame that waits no longer than the play loop catches up (100 ms) costs
// nothing; beyond that the partner is charged what the play loop could not
// catch up, as short waits only when the wait ended under a second; a wait
// to send to a partner that does not read is charged as a long wait.
TEST_F(Account, AWaitIsChargedBeyondTheCatchUpAndShortOnlyWhenItEndedShort) {
  struct Case {
    uint32_t waitMs, sendFrom, sendMs;
    uint32_t charged, shortMs;
  };
  const Case cases[] = {
      {100, 0, 0, 0, 0},    {160, 0, 0, 60, 60},   {990, 0, 0, 890, 890},
      {1000, 0, 0, 900, 0}, {1500, 0, 0, 1400, 0}, {300, 100, 500, 700, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitMs);
    NetPaceMeter m;
    uint32_t now = 5000;
    pace_begin(&m, now);
    countWait(&m, &now, c.waitMs, c.sendFrom, c.sendMs);
    EXPECT_EQ(m.partner_ms, c.charged);
    EXPECT_EQ(m.short_ms, c.shortMs);
  }
}

// The game's frame is 1/60.0988 s: 60,000 frames that come at 60 a second,
// each input just there when the frame looks, fall 1.64 s behind the pace,
// of which the play loop catches up 0.1 s (a few ms more are charged: the
// frames the millisecond clock shows 16 ms apart run ahead of the pace,
// which is no credit).
TEST_F(Account, TheGameFallsBehindOnlyWhatItsFramesCameLaterThanItsFrameLength) {
  NetPaceMeter m;
  pace_begin(&m, 0);
  pace_count(&m, 0, true, false, false);
  for (uint32_t f = 1; f <= 60000; f++) {
    uint32_t now = (uint32_t)(f * 1000.0 / 60.0);
    pace_count(&m, now, false, false, false);
    pace_ran(&m);
    pace_count(&m, now, true, false, false);
  }
  EXPECT_GE(m.partner_ms, 1540u);
  EXPECT_LE(m.partner_ms, 1570u);
}

// The account spent by a link counts as a link too slow for the input delay
// only when at least nine tenths of the time in its span came in short
// waits, and only short waits of that span count: 15 minutes of a slightly
// slow link (135 s of short waits, 45 s in any 5 minutes) followed by long
// stops are a partner that held the game still.
TEST_F(Account, ALinkIsTooSlowOnlyWhenNineTenthsOfTheSpanCameInShortWaits) {
  struct Case {
    const char* what;
    uint32_t earlyMinutes, earlyShort;  // first: minutes with this many ms a second of short waits
    uint32_t perSecond, shortPerSecond;  // then: ms a second held, of it in short waits, until spent
    bool byLink;
  };
  const Case cases[] = {
      {"nine tenths", 0, 0, 1000, 900, true},
      {"under nine tenths", 0, 0, 1000, 890, false},
      {"short waits before the span", 15, 150, 1000, 0, false},
  };
  uint32_t ip = kAddr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeNow += 2 * NET_LONGEST_WAIT_MS;
    pace_begin(&net->meter, fakeNow);
    account_link_start(net, ++ip, fakeNow, fakeNow);
    int why = 0;
    bool byLink = false;
    uint32_t wait = 0;
    for (uint32_t sec = 0; sec < 3600 && !wait; sec++) {
      bool early = sec < c.earlyMinutes * 60;
      fakeNow += 1000;
      net->meter.partner_ms += early ? c.earlyShort : c.perSecond;
      net->meter.short_ms += early ? c.earlyShort : c.shortPerSecond;
      wait = account_partner(net, fakeNow, &why, &byLink);
    }
    ASSERT_NE(wait, 0u);
    EXPECT_EQ(why, (int)BYE_ACCOUNT);
    EXPECT_EQ(byLink, c.byLink);
    account_link_end(net, fakeNow);
  }
}

// A lone partner's own time counts once: with 55 s or 85 s on its
// address's account (and so on all remote PCs') it is served at once; with
// 95 s it waits until its first bin left the span, told that its own
// account is full.
TEST_F(Account, ALonePartnersOwnTimeCountsOnce) {
  struct Case {
    uint32_t heldMs;
    bool waits;
  };
  uint32_t ip = kAddr + 10;
  for (const Case& c : {Case{55000, false}, Case{85000, false}, Case{95000, true}}) {
    SCOPED_TRACE(c.heldMs);
    fakeNow += 2 * NET_LONGEST_WAIT_MS;
    fakeNow -= fakeNow % NET_ACCOUNT_BIN_MS;
    pace_begin(&net->meter, fakeNow);
    account_link_start(net, ++ip, fakeNow, fakeNow);
    uint32_t start = fakeNow;
    for (uint32_t t = 0; t < c.heldMs; t += 1000) {
      fakeNow += 1000;
      net->meter.partner_ms += 1000;
      account_partner(net, fakeNow);
    }
    account_link_end(net, fakeNow);
    uint32_t still = 0;
    int why = -1;
    uint32_t wait = until_account_room(net, ip, fakeNow, &still, &why);
    if (!c.waits) {
      EXPECT_EQ(wait, 0u);
      continue;
    }
    EXPECT_EQ(why, (int)BYE_ACCOUNT);
    EXPECT_EQ(still, c.heldMs);
    // Its first 10 s leave the span a span and a bin after they began.
    EXPECT_EQ(wait, start + NET_ACCOUNT_SPAN_MS + NET_ACCOUNT_BIN_MS - fakeNow);
  }
}

// The payload of the goodbye a caller from `from` gets, on the clock as it
// stands (empty when it got none).
std::vector<uint8_t> goodbyeTo(Net* net, Snes* snes, uint32_t from) {
  NsSocket s = helloFrom(from);
  std::vector<uint8_t> got;
  for (int i = 0; i < 2000; i++) {
    net_host_poll(net, snes);
    if (!readOn(s, got)) break;
  }
  ns_close(&s);
  if (got.size() < NET_HEADER || got[0] != MSG_BYE) return {};
  uint32_t len = (uint32_t)(got[1] | got[2] << 8 | got[3] << 16 | (uint32_t)got[4] << 24);
  if (got.size() != NET_HEADER + len) return {};
  return {got.begin() + NET_HEADER, got.end()};
}

// The partner on `p` ends its link with a goodbye of payload `bye`, and the
// host runs its frames until it has gone (2000 tries at most); then a
// caller from `from` calls: the payload of the goodbye it gets.
std::vector<uint8_t> endsAndCallsAgain(Net* net, Snes* snes, NsSocket* p, const std::vector<uint8_t>& bye,
                                       uint32_t from) {
  std::vector<uint8_t> m;
  putMsg(m, MSG_BYE, bye);
  sendAllRaw(*p, m);
  uint16_t p1, p2;
  for (int i = 0; i < 2000 && net->state == NET_PLAYING; i++)
    if (!net_next_frame(net, 0, &p1, &p2)) ns_sleep_ms(1);
  ns_close(p);
  net_host_poll(net, snes);
  return goodbyeTo(net, snes, from);
}

// A partner that left its short game is told, calling again, the reason,
// the wait and the seconds it played: four bytes; one whose game the host
// ended as too slow for the input delay, besides, the goodbye it was ended
// with and the delay that keeps full speed: six.
TEST_F(Account, AGoodbyeAboutAShortGameCarriesItsBytes) {
  struct Case {
    uint32_t percent, frames;
    std::vector<uint8_t> tail;  // what follows the seconds played
    uint8_t why;
  };
  const Case cases[] = {
      {100, 1125, {}, BYE_LEFT_EARLY},
      {40, UINT32_MAX, {BYE_LINK_TOO_SLOW, 10}, BYE_ENDED_EARLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    fakeNow += 2 * NET_LONGEST_WAIT_MS;
    RealPlayer real(c.frames, 0, 0, fakeNow);
    real.percent = c.percent;
    testing::internal::CaptureStdout();
    playFor(net, snes, 5 * 60000, nullptr, &real, [&] { return real.got_in && !real.playing; });
    uint32_t played = (fakeNow - real.inAt) / 1000;
    std::vector<uint8_t> p = goodbyeTo(net, snes, 0x7f000001);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(p.size(), 4 + c.tail.size()) << out.substr(0, 4000);
    EXPECT_EQ(p[0], c.why);
    EXPECT_GE(p[1], 58);
    EXPECT_LE(p[1], 60);
    uint32_t said = (uint32_t)(p[2] | p[3] << 8);
    EXPECT_LE(said, played + 1);
    EXPECT_GE(said + 2, played);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.end()), c.tail);
  }
}

// What a joining PC says of a host's goodbye (`payload`): as a guest that
// was not sent the game.
std::string guestReads(const std::vector<uint8_t>& payload) {
  Net* guest = (Net*)calloc(1, sizeof(Net));
  char text[384];
  refusal_text(guest, bye_read(payload.data(), (uint32_t)payload.size()), false, text, sizeof text);
  free(guest);
  return text;
}

// A caller sent away for the account of all remote PCs is told the wait
// is its own when its address holds at least half of the time on it: of
// 100 s the game stood still, 60 s for one address and 40 s for another,
// the first is told its own account (its 60 s), the second that of all
// remote PCs (the 100 s), the same wait for both, though neither address's
// own account is full.
TEST(AccountWait, TheWaitIsAnAddresssOwnWhenItHoldsHalfTheTimeOfAll) {
  Net* n = (Net*)calloc(1, sizeof(Net));
  const uint32_t a = kAddr + 1, b = kAddr + 2, start = 1000000, now = start + 100000;
  account_charge(n, a, start, start + 60000);
  account_charge(n, b, start + 60000, now);
  account_host_still(n, start, now);
  int whyA = -1, whyB = -1;
  uint32_t saidA = 0, saidB = 0;
  uint32_t waitA = until_account_room(n, a, now, &saidA, &whyA), waitB = until_account_room(n, b, now, &saidB, &whyB);
  EXPECT_GT(waitA, 0u);
  EXPECT_EQ(waitA, waitB);
  EXPECT_EQ(whyA, BYE_ACCOUNT);
  EXPECT_EQ(saidA, 60000u);
  EXPECT_EQ(whyB, BYE_HOST_STILL);
  EXPECT_EQ(saidB, 100000u);
  free(n);
}

// A goodbye's wait in whole seconds, rounded up: up to 254 s in one byte;
// from 255 s on the byte 255 with the seconds behind it (so that a copy that
// knows one byte waits at least 255 s, and what follows is never read as a
// wait), then what the goodbye carries.
TEST(Goodbye, AWaitOf255sOrMoreCarriesItsSecondsBehindTheByte255) {
  struct Case {
    uint32_t waitMs;
    std::vector<uint8_t> extra;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {
      {254000, {}, {BYE_ACCOUNT, 254}},
      {253001, {}, {BYE_ACCOUNT, 254}},
      {254001, {}, {BYE_ACCOUNT, 255, 255, 0}},
      {255000, {18, 0}, {BYE_ACCOUNT, 255, 255, 0, 18, 0}},
      {256000, {}, {BYE_ACCOUNT, 255, 0, 1}},
      // Of what follows, as much as fits the 8 bytes every copy reads.
      {254000, {1, 2, 3, 4, 5}, {BYE_ACCOUNT, 254, 1, 2, 3, 4, 5}},
      {255000, {1, 2, 3, 4, 5}, {BYE_ACCOUNT, 255, 255, 0, 1, 2, 3, 4}},
      {0, {18, 0}, {BYE_ACCOUNT, 0, 18, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitMs);
    uint8_t m[64];
    int len = bye_message(m, BYE_ACCOUNT, c.waitMs, c.extra.data(), (int)c.extra.size());
    ASSERT_EQ(len, NET_HEADER + (int)c.payload.size());
    EXPECT_EQ(std::vector<uint8_t>(m + NET_HEADER, m + len), c.payload);
    ByeSaid said = bye_read(m + NET_HEADER, (uint32_t)(len - NET_HEADER));
    EXPECT_EQ(said.wait, (c.waitMs + 999) / 1000);
  }
}

// A guest that ends its link as too slow for the input delay tells the host
// the delay that keeps full speed, or that none the host can set does: the
// host's log names it, and the address, calling again after that short
// game, is told that its game ran too slowly and that the PC that played it ended it,
// with that delay, never that it left or that the host ended it; the
// host's log says the same. A guest that names no delay (an earlier copy)
// is told only that its game ran too slowly.
TEST_F(Account, AGuestThatEndsALinkAsTooSlowIsToldSoWhenItCallsAgain) {
  struct Case {
    int named;  // the delay its goodbye names; -1: none (an earlier copy's goodbye, its reason alone)
    const char* hostWhy;  // why the host's log says the link was lost, after the speed
    std::vector<uint8_t> tail;  // what its next goodbye carries after the seconds played
    const char* advice;  // what the address is told after the seconds played, before the wait
  };
  const char* const kLarger =
      "the link is too slow for an input delay of 3 frames, a larger input delay (set by the host) keeps full speed";
  const Case cases[] = {
      {7,
       "the link is too slow for an input delay of 3 frames; an input delay of 7 frames (set by the host) keeps full "
       "speed",
       {BYE_LINK_TOO_SLOW, 7, 1},
       "; an input delay of 7 frames (set by the host) keeps full speed"},
      {0,
       "the link is too slow even for the largest input delay (30 frames)",
       {BYE_LINK_TOO_SLOW, 0, 1},
       "; the link is too slow even for the largest input delay (30 frames)"},
      // The smallest and the largest delay the host can set are advice; one
      // past the largest, none named (as by an earlier copy).
      {1,
       "the link is too slow for an input delay of 3 frames; an input delay of 1 frames (set by the host) keeps full "
       "speed",
       {BYE_LINK_TOO_SLOW, 1, 1},
       "; an input delay of 1 frames (set by the host) keeps full speed"},
      {30,
       "the link is too slow for an input delay of 3 frames; an input delay of 30 frames (set by the host) keeps full "
       "speed",
       {BYE_LINK_TOO_SLOW, 30, 1},
       "; an input delay of 30 frames (set by the host) keeps full speed"},
      {31, kLarger, {BYE_HALF_SPEED, 0, 1}, ""},
      {-1, kLarger, {BYE_HALF_SPEED, 0, 1}, ""},
  };
  uint32_t from = kAddr + 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    fakeNow += 2 * NET_LONGEST_WAIT_MS;
    testing::internal::CaptureStdout();
    NsSocket p = partnerIn(net, snes, ++from);
    ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> bye = {BYE_LINK_TOO_SLOW};
    if (c.named >= 0) bye.insert(bye.end(), {0, 30, 0, BYE_LINK_TOO_SLOW, (uint8_t)c.named});
    std::vector<uint8_t> again = endsAndCallsAgain(net, snes, &p, bye, from);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string hostSays =
        std::string("online: connection lost (player 2 found the game running below full speed: ") + c.hostWhy +
        ") - continuing single-player\n";
    EXPECT_NE(out.find(hostSays), std::string::npos) << out;
    EXPECT_NE(out.find("ended its game as too slow after "), std::string::npos) << out;
    EXPECT_EQ(out.find(" left after "), std::string::npos) << out;
    char turned[256];
    snprintf(turned, sizeof turned,
             "online: turned away a caller from 127.0.0.%u (it ended its last game 0 s ago as "
             "too slow after 0 s of play; it is served again in 60 s)\n",
             from & 0xff);
    EXPECT_NE(out.find(turned), std::string::npos) << out;
    EXPECT_EQ(out.find("the host ended"), std::string::npos) << out;
    ASSERT_EQ(again.size(), 4 + c.tail.size()) << out;
    EXPECT_EQ(again[0], BYE_ENDED_EARLY);
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + 4, again.end()), c.tail);
    const std::string reads =
        std::string("the last game here of a PC at this address ran too slowly: that PC ended it after 0 s of play") +
        c.advice + " - try again in 60 s";
    EXPECT_EQ(guestReads(again), reads);
  }
}

// A guest that played long enough and ends its link as too slow for the
// input delay, when its address's account is spent with that link, is told
// on its next call that its game ran too slowly and that the PC that played it ended it,
// with the delay it named, and the host's log says that it ended its last
// game: the account keeps who ended it.
TEST_F(Account, AnAddressWhoseGuestEndedItsSlowLinkIsToldItEndedItWhenItsAccountIsSpent) {
  // Every link counts as play: the address does not wait for a short game.
  net_played_frames = 0;
  struct Restore {
    ~Restore() { net_played_frames = NET_PLAYED_FRAMES; }
  } restore;
  const uint32_t from = kAddr + 60;
  fakeNow += 2 * NET_LONGEST_WAIT_MS;
  // 90 s on its account: a caller is still served (10 s of room), a little
  // more is too much.
  account_charge(net, from, fakeNow - 90000, fakeNow);
  testing::internal::CaptureStdout();
  NsSocket p = partnerIn(net, snes, from);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  // The partner's second input does not come for 2 s; then its goodbye.
  uint16_t p1, p2;
  for (uint32_t t = 0; t < 2000; t += 20) {
    fakeNow += 20;
    net_next_frame(net, 0, &p1, &p2);
  }
  std::vector<uint8_t> again =
      endsAndCallsAgain(net, snes, &p, {BYE_LINK_TOO_SLOW, 0, 2, 0, BYE_LINK_TOO_SLOW, 7}, from);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(again.size(), 7u) << out;
  EXPECT_EQ(again[0], BYE_ACCOUNT);
  EXPECT_LT(again[1], 255) << "a wait of one byte";
  EXPECT_EQ(std::vector<uint8_t>(again.begin() + 2, again.end()),
            (std::vector<uint8_t>{2, 0, BYE_LINK_TOO_SLOW, 7, 1}));
  std::string wait = std::to_string(again[1]);
  EXPECT_EQ(guestReads(again),
            "the last game here of a PC at this address ran too slowly: that PC ended it after 2 s of play; an input "
            "delay of 7 frames "
            "(set by the host) keeps full speed - try again in " +
                wait + " s");
  EXPECT_NE(out.find("online: turned away a caller from 127.0.0.76 (it ended its last game as too slow after 2 s of "
                     "play, and an input delay of 7 frames keeps full speed; it is served again in " +
                     wait + " s)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("the host ended"), std::string::npos) << out;
}

// A partner silent 0.8 s after every 55 inputs holds the game in waits that
// are short (under a second) but longer than the largest input delay covers
// (30 frames, half a second), the game running at about half its speed: once
// that fills the account the host ends the link as a link too slow even for
// the largest input delay, never as a partner that held the game still, and
// names no delay that cannot help; its next call is told the same.
TEST_F(Account, ShortWaitsNoDelayCoversEndTheLinkAsTooSlowEvenForTheLargestDelay) {
  testing::internal::CaptureStdout();
  oneLink(net, snes, BRIEF);
  std::vector<uint8_t> again = goodbyeTo(net, snes, kAddr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("online: connection lost \\(the game ran at [0-9]+ frames a second waiting for player 2 and "
                      "fell 100 s behind its pace in the last 5 minutes; the link is too slow even for the largest "
                      "input delay \\(30 frames\\)\\) - continuing single-player\n")))
      << out.substr(0, 6000);
  EXPECT_EQ(out.find("held the game still"), std::string::npos) << out.substr(0, 6000);
  EXPECT_FALSE(std::regex_search(out, std::regex("delay of [0-9]+ frames"))) << out.substr(0, 6000);
  EXPECT_TRUE(std::regex_search(out, std::regex("online: turned away a caller from 127.0.0.16 \\(its last game ran "
                                                "too slowly: the host ended it after [0-9]+ s of play, and no input "
                                                "delay keeps full speed; it is served again in [0-9]+ s\\)\n")))
      << out.substr(0, 6000);
  EXPECT_TRUE(std::regex_match(
      guestReads(again),
      std::regex("the last game here of a PC at this address ran too slowly: the host ended it after [0-9]+ s "
                 "of play; the link is too slow even for the largest input delay \\(30 "
                 "frames\\) - try again in [0-9]+ s")))
      << guestReads(again);
}

// A goodbye about a game that the receiver ended itself says so and stays
// one that every copy reads: at most 8 bytes, with the four behind the wait
// as an earlier copy reads them (the seconds played, the goodbye it ended
// with, the delay that keeps full speed) and one more that says who ended
// it. Behind a wait of three bytes (255 s or more) that byte does not fit:
// the top bit of the end's byte says it instead.
TEST(Goodbyes, AGameTheReceiverEndedItselfIsToldSoInBytesEveryCopyReads) {
  struct Case {
    int why;
    uint32_t waitMs;
    bool byReceiver;
    std::vector<uint8_t> payload;
    const char* reads;
  };
  const char* const host =
      "the last game here of a PC at this address ran too slowly: the host ended it after 300 s of play; an input "
      "delay of 7 frames "
      "(set by the host) keeps full speed - try again in ";
  const char* const own =
      "the last game here of a PC at this address ran too slowly: that PC ended it after 300 s of play; an input delay "
      "of 7 frames "
      "(set by the host) keeps full speed - try again in ";
  const Case cases[] = {
      {BYE_ENDED_EARLY, 45000, false, {BYE_ENDED_EARLY, 45, 44, 1, BYE_LINK_TOO_SLOW, 7}, host},
      {BYE_ENDED_EARLY, 45000, true, {BYE_ENDED_EARLY, 45, 44, 1, BYE_LINK_TOO_SLOW, 7, 1}, own},
      {BYE_ACCOUNT, 200000, true, {BYE_ACCOUNT, 200, 44, 1, BYE_LINK_TOO_SLOW, 7, 1}, own},
      {BYE_ACCOUNT, 254000, true, {BYE_ACCOUNT, 254, 44, 1, BYE_LINK_TOO_SLOW, 7, 1}, own},
      {BYE_ACCOUNT, 255000, true, {BYE_ACCOUNT, 255, 255, 0, 44, 1, BYE_LINK_TOO_SLOW | 0x80, 7}, own},
      {BYE_ACCOUNT, 255000, false, {BYE_ACCOUNT, 255, 255, 0, 44, 1, BYE_LINK_TOO_SLOW, 7}, host},
      {BYE_ACCOUNT, 300000, false, {BYE_ACCOUNT, 255, 44, 1, 44, 1, BYE_LINK_TOO_SLOW, 7}, host},
      {BYE_ACCOUNT, 300000, true, {BYE_ACCOUNT, 255, 44, 1, 44, 1, BYE_LINK_TOO_SLOW | 0x80, 7}, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.why << " " << c.waitMs << " " << c.byReceiver);
    uint8_t extra[kByeExtraMax], m[kByeMax];
    int extraLen = bye_game_extra(extra, c.why, c.waitMs, 300, BYE_LINK_TOO_SLOW, 7, c.byReceiver);
    int len = bye_message(m, c.why, c.waitMs, extra, extraLen);
    ASSERT_LE(len, NET_HEADER + 8) << "what an earlier copy reads";
    EXPECT_EQ(std::vector<uint8_t>(m + NET_HEADER, m + len), c.payload);
    EXPECT_EQ(guestReads(c.payload), c.reads + std::to_string(c.waitMs / 1000) + " s");
  }
}

}  // namespace

TBQ_NETNS_MAIN()
