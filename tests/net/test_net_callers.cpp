// Hostile callers against the host's handshake: programs that greet properly
// and then never play, alone, side by side or calling again as soon as they
// are dropped, from one address or from several. The host's game runs its
// frames against a fake clock while they call; the test counts the time it
// stood still. Callers that do not play may hold it at most NET_HOLD_MS in
// any NET_HOLD_SPAN_MS, a real player who calls meanwhile gets in, and no
// caller becomes the partner before it has read the whole state. Callers
// told to wait keep their places in the line as they are told, and give
// them up to newcomers only as the host says.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "net_host.h"
#include "net_internal.h"
#include "test_net_common.h"

namespace {

constexpr uint32_t kCrc = kLinkCrc;
constexpr int kPort = 7845;
constexpr int kDelay = 3;
constexpr uint32_t kPassMs = 20;  // fake time of one pass of the host's play loop
// What callers that spend the callers' allowance leave of it
// (spendAllButTheLastMoments): a little more than the second a caller needs
// to be sent the game at all.
constexpr uint32_t kLeftMs = 1300;
// The receive buffer of the callers that read nothing (bytes).
constexpr int kPestRcvBuf = 4096;
constexpr uint32_t kAddr = 0x7f000010;  // 127.0.0.16: the first address of the callers; the real player is 127.0.0.1

enum PestKind {
  READS_NOTHING,  // its HELLO, then nothing read or sent
  READS_ALL,  // reads whatever comes, sends nothing
  READS_SLOWLY,  // reads 2 KiB a pass, sends nothing
  HELLO_AND_INPUT,  // its HELLO and its first input in one write, nothing read
  PLAYS_ONCE,  // reads the game, sends the receipt back and its first input, then nothing
};

// A hostile caller, a step at a time on the test's thread. It calls again as
// soon as it sees its connection end (at most every 100 ms); one that reads
// nothing cannot see that, and calls again every 6 s.
struct Pest {
  PestKind kind;
  uint32_t ip;
  uint32_t first_ms;  // its first call, this long after the start
  size_t gameSize = 0;  // the bytes of the game the host sends
  NsSocket s = NS_INVALID;
  uint32_t since = 0;
  int calls = 0;
  std::vector<uint8_t> got{};  // what a PLAYS_ONCE caller read of the game

  void call(uint32_t now) {
    s = connectFrom(kPort, ip);
    if (s == NS_INVALID) return;
    std::vector<uint8_t> m;
    putMsg(m, MSG_HELLO, helloPayload(kCrc));
    if (kind == HELLO_AND_INPUT) putMsg(m, MSG_INPUT, inputPayload(kDelay, 0));
    sendAllRaw(s, m);
    since = now;
    calls++;
    got.clear();
  }
  // What a caller that reads takes now; false once its connection ended.
  bool take() {
    static uint8_t buf[1 << 16];
    int budget = kind == READS_SLOWLY ? 2048 : 1 << 30;
    while (budget > 0) {
      int r = recvSettled(s, buf, std::min(budget, (int)sizeof buf));
      if (r <= 0) return r == NS_AGAIN;
      budget -= r;
      if (kind == PLAYS_ONCE && got.size() < gameSize) got.insert(got.end(), buf, buf + r);
    }
    return true;
  }
  void step(uint32_t now, uint32_t start) {
    if (now - start < first_ms) return;
    if (s != NS_INVALID && kind != READS_NOTHING && kind != HELLO_AND_INPUT) {
      size_t had = got.size();
      if (!take()) ns_close(&s);
      if (s != NS_INVALID && had < gameSize && got.size() >= gameSize) sendAllRaw(s, answerTo(got, kDelay));
    } else if (s != NS_INVALID && now - since >= 6000) {
      ns_close(&s);
    }
    if (s == NS_INVALID && (calls == 0 || now - since >= 100)) call(now);
  }
};

// A real player of this program joining from a thread: net_join, a few
// seconds of frames, and the goodbye.
struct RealPlayer {
  Net* n = (Net*)calloc(1, sizeof(Net));
  Snes* s = testMachine();
  std::atomic<bool> done{false};
  bool joined = false;
  std::thread th;
  void start() {
    th = std::thread([this] {
      joined = net_join(n, "127.0.0.1", s, 3000);
      // It plays a few seconds' worth of frames (as fast as the host runs them).
      uint16_t p1, p2;
      for (int i = 0; joined && i < 5000 && n->state == NET_PLAYING && n->frame < net_played_frames + 10; i++)
        if (!net_next_frame(n, 0, &p1, &p2)) ns_sleep_ms(1);
      joined = joined && n->frame >= net_played_frames + 10;
      net_close(n);
      done = true;
    });
  }
  ~RealPlayer() {
    if (th.joinable()) th.join();
    free(n);
    snes_free(s);
  }
};

struct Figures {
  uint32_t ms = 0;  // fake time played
  uint32_t held = 0;  // of it, the game stood still for callers
  uint32_t worstMinute = 0;  // the most it stood still in any NET_HOLD_SPAN_MS
  int joins = 0, joined = 0;  // real players who called, and who got in
  int again = 0;  // calls made again by real players told to wait
  bool pestPlayed = false;  // a hostile caller became the partner
  std::string refusals;  // what the real players were told each time they were sent away
};

// The seconds a refusal asks to wait ("... - try again in N s"), 0: none.
uint32_t toldWait(const char* status) {
  const char* at = strstr(status, "try again in ");
  return at ? (uint32_t)strtoul(at + 13, nullptr, 10) : 0;
}

// Plays `seconds` of the host's game against the pests, with a real player
// calling at each time of `joinAt` (seconds); one told to wait calls again
// when it was told, at most 3 times. While a real player joins, the fake
// clock moves 2 ms a pass, with a real millisecond between passes, so that
// its handshake has real time to run; those passes are not counted.
Figures playAgainst(Net* net, Snes* snes, std::vector<Pest>& pests, uint32_t seconds, std::vector<uint32_t> joinAt) {
  FakeClock clock;
  Figures f;
  std::vector<uint8_t> stood;  // per pass of kPassMs: the game stood still
  uint32_t start = fakeNow;
  std::unique_ptr<RealPlayer> player;
  size_t nextJoin = 0;
  int again = 0;  // the current real player's calls made again
  uint32_t againAt = 0;  // and the tick count of its next, while `again` is due
  bool due = false;
  for (Pest& p : pests) p.gameSize = gameBytes(snes);
  while (f.ms < seconds * 1000) {
    bool anew = !player && !due && nextJoin < joinAt.size() && f.ms >= joinAt[nextJoin] * 1000;
    if (anew || (!player && due && (int32_t)(fakeNow - againAt) >= 0)) {
      if (anew) nextJoin++, f.joins++, again = 0;
      else f.again++;
      due = false;
      player = std::make_unique<RealPlayer>();
      player->start();
    }
    clock.advance(player ? 2 : kPassMs);
    for (Pest& p : pests) p.step(fakeNow, start);
    bool ran = true;
    if (net->state == NET_HOST_WAITING) net_host_poll(net, snes);
    if (net_holds_game(net)) {
      ran = false;
    } else if (net->state == NET_PLAYING) {
      uint16_t p1, p2;
      ran = net_next_frame(net, 0, &p1, &p2);
      if (!player) f.pestPlayed = true;
    }
    if (player) {
      if (player->done) {
        if (player->joined) f.joined++;
        else f.refusals += std::string(player->n->status) + "\n";
        if (uint32_t wait = player->joined ? 0 : toldWait(player->n->status); wait && again < 3) {
          again++;
          due = true;
          againAt = fakeNow + wait * 1000;
        }
        player.reset();
      }
      ns_sleep_ms(1);
      continue;
    }
    f.ms += kPassMs;
    stood.push_back(!ran);
  }
  size_t span = NET_HOLD_SPAN_MS / kPassMs, in = 0;
  for (size_t i = 0; i < stood.size(); i++) {
    in += stood[i];
    if (i >= span) in -= stood[i - span];
    f.held += stood[i] * kPassMs;
    f.worstMinute = std::max(f.worstMinute, (uint32_t)(in * kPassMs));
  }
  for (Pest& p : pests) ns_close(&p.s);
  return f;
}

struct Attack {
  const char* what;
  std::vector<Pest> pests;
  std::vector<uint32_t> joinAt;  // real players call at these seconds
  bool partner = false;  // the callers become the partner (they read the whole game)
  // What a real player who finds every place held by callers that are sent
  // the game is told (none of them gives way to it), or null.
  const char* crowded = nullptr;
};

std::vector<Attack> attacks() {
  const std::vector<uint32_t> joins = {7, 41, 70, 133};
  auto many = [](int n, PestKind k, bool oneAddress) {
    std::vector<Pest> v;
    for (int i = 0; i < n; i++) v.push_back({k, kAddr + (oneAddress ? 0 : (uint32_t)i), 0});
    return v;
  };
  return {
      {"one caller that reads nothing", many(1, READS_NOTHING, true), joins},
      {"one caller that reads the state", many(1, READS_ALL, true), joins},
      {"one caller that reads slowly", many(1, READS_SLOWLY, true), joins},
      {"one caller that sends its first input with its HELLO", many(1, HELLO_AND_INPUT, true), joins},
      {"two callers that overlap", {{READS_ALL, kAddr, 0}, {READS_ALL, kAddr, 4000}}, joins},
      {"eight callers from one address", many(8, READS_ALL, true), joins},
      {"eight callers from eight addresses", many(8, READS_ALL, false), joins, false,
       "the host has too many callers at once"},
      // It becomes the partner and holds the game until the link ends for
      // want of its inputs; that time counts with the callers' too.
      {"one caller that plays its first input only", many(1, PLAYS_ONCE, true), joins, true},
      // Callers from four addresses, one after another, spend the whole
      // allowance; the bound on the time still holds.
      {"four addresses one after another",
       {{READS_ALL, kAddr, 0},
        {READS_ALL, kAddr + 1, 5000},
        {READS_ALL, kAddr + 2, 10000},
        {READS_ALL, kAddr + 3, 15000}},
       {}},
  };
}

bool hasCallerFrom(const Net* net, uint32_t ip) {
  for (const NetCaller& c : net->handshake.callers)
    if (c.sock != NS_INVALID && c.ip == ip) return true;
  return false;
}

// The real players of these tests play a few seconds and leave: a partner
// counts as one that played after 120 inputs here (not the 2 minutes of
// play a host asks for), so that the real players' handshakes are what is
// tried, not minutes of their play.
struct Callers : LinkTest {
  void SetUp() override {
    LinkTest::SetUp();
    net_played_frames = 120;
  }
  void TearDown() override {
    net_played_frames = NET_PLAYED_FRAMES;
    LinkTest::TearDown();
  }
  // The host listens and its lines are captured; the HELLO callers send.
  std::vector<uint8_t> listenWithHello() {
    EXPECT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    return hello;
  }
  // `ms` of the host's passes on the fake clock.
  void passes(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += kPassMs) {
      fakeNow += kPassMs;
      net_host_poll(net, snes);
    }
  }
  // Two callers from two addresses that never play spend the callers'
  // allowance, save its last kLeftMs: the first is dropped after its
  // NET_SERVE_MS, then the second holds the game. Neither reads, and each
  // has a receive buffer of kPestRcvBuf: what its side takes of the game is
  // that buffer's room, the same on any machine (with the system's own
  // buffer, it would be what the system's tuning of it let in by the time
  // the host looks, up to half the game on a busy machine, which the host
  // may take for a slow link worth room of its own). Their connections go
  // into `callers`; false when a HELLO could not be sent or the first was
  // not dropped before the second called.
  bool spendAllButTheLastMoments(const std::vector<uint8_t>& hello, std::vector<NsSocket>& callers) {
    callers.push_back(connectFrom(kPort, kAddr, kPestRcvBuf));
    if (!sendAllRaw(callers.back(), hello)) return false;
    passes(NET_SERVE_MS + 2 * kPassMs);
    if (hasCallerFrom(net, kAddr)) return false;
    callers.push_back(connectFrom(kPort, kAddr + 1, kPestRcvBuf));
    if (!sendAllRaw(callers.back(), hello)) return false;
    passes(NET_HOLD_MS - NET_SERVE_MS - kLeftMs);
    return true;
  }
};

// Each attack for 150 s of the host's game: the game stands still for the
// callers at most NET_HOLD_MS in any NET_HOLD_SPAN_MS (give or take a pass
// at each end of a hold), no hostile caller becomes the partner, every real
// player who calls gets in (at once, or at the time it was told when a
// caller told to wait before it has its turn), and the log says why the
// callers were sent away.
TEST_F(Callers, CallersThatDoNotPlayHoldTheGameABoundedShareAndARealPlayerGetsIn) {
  NEED_NETNS();
  for (Attack& a : attacks()) {
    SCOPED_TRACE(a.what);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    Figures f = playAgainst(net, snes, a.pests, 150, a.joinAt);
    std::string out = testing::internal::GetCapturedStdout();
    int calls = 0;
    for (const Pest& p : a.pests) calls += p.calls;
    printf(
        "%-55s held %5.1f s of %u s, at most %4.1f s in a minute; %d calls; real players in: %d of %d (%d calls "
        "again)\n",
        a.what, f.held / 1000.0, f.ms / 1000, f.worstMinute / 1000.0, calls, f.joined, f.joins, f.again);
    EXPECT_LE(f.worstMinute, NET_HOLD_MS + 4 * kPassMs);
    EXPECT_EQ(f.pestPlayed, a.partner) << "only a caller that read the whole game becomes the partner";
    // While a caller that read the game is the partner, a real player is
    // told that the host plays with a partner, and while callers that are
    // sent the game hold every place, that there are too many; besides, only
    // that a caller told to wait before it comes first, and, calling again
    // when told, that the callers' allowance is spent.
    const std::string told = a.partner   ? "the host is already playing with a partner( \\(for [0-9]+ s so far\\))?"
                             : a.crowded ? a.crowded
                                         : "";
    const std::regex refusal("(" + told +
                             "( - try again in [0-9]+ s)?|(callers told to wait before this PC come first|the host's "
                             "game stood still too long for callers that did not play) - try again in [0-9]+ s)");
    std::istringstream lines(f.refusals);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, refusal)) << f.refusals;
    if (!told.empty()) {
      EXPECT_GE(f.joined, f.joins - 1) << f.refusals;
    } else {
      EXPECT_EQ(f.joined, f.joins) << f.refusals;
    }
    EXPECT_GE(calls, 3) << "the callers called again";
    // A partner that sent its first input only played too short a game.
    EXPECT_NE(out.find(a.partner ? "online: the host ended the game of player 2 at 127.0.0.16 after 5 s of play (0.0 "
                                   "s of the game at its pace, under 2 s): it is not served again for 60 s"
                                 : " was sent the game and did not play: it is not served again for 60 s"),
              std::string::npos)
        << out.substr(0, 4000);
  }
}

// A real player whom the host cannot serve is told the true reason, with
// the wait the host asks for; the host turns it away as soon as it calls,
// before its HELLO, and its log says why.
TEST_F(Callers, ARealPlayerSentAwayIsToldWhy) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::vector<Pest> pests;
    uint32_t joinAt;
    const char* told;
    const char* hostSays;
  };
  const Case cases[] = {
      {"its own address did not play",
       {{READS_ALL, NS_LOOPBACK, 0}},
       20,
       "a PC at this address was sent the game lately and did not play - try again in ",
       "online: turned away a caller from 127\\.0\\.0\\.1 \\(it was sent the game "},
      {"the allowance is spent",
       {{READS_ALL, kAddr, 0}, {READS_ALL, kAddr + 1, 5000}, {READS_ALL, kAddr + 2, 10000}},
       25,
       "the host's game stood still too long for callers that did not play - try again in ",
       // All of it, or too nearly all to send the game to one more.
       "online: turned away a caller \\(callers that did not play held the game (10 s in the last minute|9\\.[0-9] s "
       "in the last minute, too near the 10 s they may); "},
      {"its address has every place it may have",
       {{READS_NOTHING, NS_LOOPBACK, 0}, {READS_NOTHING, NS_LOOPBACK, 0}},
       1,
       "the host has too many callers at once\n",
       "online: turned away a caller \\(too many callers at once\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    std::vector<Pest> pests = c.pests;
    testing::internal::CaptureStdout();
    Figures f = playAgainst(net, snes, pests, c.joinAt + 2, {c.joinAt});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.joined, 0);
    EXPECT_EQ(f.refusals.find(c.told), 0u) << f.refusals;
    EXPECT_NE(out.find(std::string("online: ") + c.told), std::string::npos) << "the guest's log says it";
    EXPECT_TRUE(std::regex_search(out, std::regex(c.hostSays))) << out;
  }
}

// Only a caller that has read the whole state becomes the partner: the host
// sends a receipt of bytes nobody can foresee behind the state, and the
// caller's first input counts only after that receipt came back. A caller
// that plays before, or sends back bytes it was not sent, is dropped and
// its address waits.
TEST_F(Callers, OnlyACallerThatReadTheWholeStateBecomesThePartner) {
  NEED_NETNS();
  enum { NOTHING, STATE_ONLY, ALL };  // what the caller reads
  enum { INPUT, OWN_RECEIPT, OTHERS_RECEIPT, ITS_RECEIPT };  // what it sends before its first input
  struct Case {
    const char* what;
    int reads, sends;
    bool withHello;  // its first input goes out with its HELLO
    const char* dropped;  // why it is dropped; null: it becomes the partner
  };
  const Case cases[] = {
      {"its first input with its HELLO", NOTHING, INPUT, true, "it played before it had read the whole game"},
      {"its first input once the state is out, nothing read", NOTHING, INPUT, false,
       "it played before it had read the whole game"},
      {"its first input after the state, the receipt not read", STATE_ONLY, INPUT, false,
       "it played before it had read the whole game"},
      {"a receipt of its own making", ALL, OWN_RECEIPT, false, "its receipt is not the one sent behind the game"},
      {"the receipt another caller was sent", NOTHING, OTHERS_RECEIPT, false,
       "its receipt is not the one sent behind the game"},
      {"the receipt it was sent", ALL, ITS_RECEIPT, false, nullptr},
  };
  const size_t game = gameBytes(snes), receipt = NET_HEADER + NET_RECEIPT_LEN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    NsSocket s = connectFrom(kPort, kAddr);
    NsSocket other = connectFrom(kPort, kAddr + 1);  // a second caller, which reads everything
    std::vector<uint8_t> hello, first;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    putMsg(first, MSG_INPUT, inputPayload(kDelay, 0));
    if (c.withHello) hello.insert(hello.end(), first.begin(), first.end());
    ASSERT_TRUE(sendAllRaw(s, hello)) << testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sendAllRaw(other, std::vector<uint8_t>(hello.begin(), hello.begin() + 17)))
        << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> mine, theirs;
    size_t want = c.reads == ALL ? game : c.reads == STATE_ONLY ? game - receipt : 0;
    bool answered = c.withHello;
    int after = 0;  // polls since the answer
    for (int i = 0; i < 5000 && net->state != NET_PLAYING && after < 200; i++) {
      net_host_poll(net, snes);
      if (answered) {
        after++;
        ns_sleep_ms(1);
      }
      uint8_t buf[1 << 16];
      int r;
      while (mine.size() < want && (r = recvSettled(s, buf, (int)std::min(sizeof buf, want - mine.size()))) > 0)
        mine.insert(mine.end(), buf, buf + r);
      while ((r = recvSettled(other, buf, sizeof buf)) > 0) theirs.insert(theirs.end(), buf, buf + r);
      bool stateOut = net->handshake.callers[0].sock != NS_INVALID && net->handshake.callers[0].phase == CALLER_PROVING;
      if (answered || mine.size() < want || !stateOut || theirs.size() < game) continue;
      std::vector<uint8_t> m;
      if (c.sends == OWN_RECEIPT) putMsg(m, MSG_RECEIPT, {1, 2, 3, 4, 5, 6, 7, 8});
      if (c.sends == OTHERS_RECEIPT) m.assign(theirs.end() - (long)receipt, theirs.end());
      if (c.sends == ITS_RECEIPT) m.assign(mine.end() - (long)receipt, mine.end());
      m.insert(m.end(), first.begin(), first.end());
      ASSERT_TRUE(sendAllRaw(s, m)) << testing::internal::GetCapturedStdout();
      answered = true;
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered) << "the host never finished sending the game\n" << out;
    if (!c.dropped) {
      EXPECT_EQ(net->state, NET_PLAYING) << out;
    } else {
      EXPECT_EQ(net->state, NET_HOST_WAITING);
      EXPECT_NE(out.find(std::string("online: dropped a caller that was sent the game (") + c.dropped +
                         ")\nonline: 127.0.0.16 was sent the game and did not play"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("online: connected"), std::string::npos) << out;
    }
    ns_close(&s);
    ns_close(&other);
  }
}

// Polls the host until the partner whose answer it was sent plays (about
// half a second at most).
bool untilPlaying(Net* net, Snes* snes) {
  for (int i = 0; i < 500 && net->state != NET_PLAYING; i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  return net->state == NET_PLAYING;
}

// The time the game stood still for a caller that then plays is no time of
// callers that did not play: after a partner that took 4 s to take the game
// and played 200 frames, two callers that do not play each still hold the
// game their whole NET_SERVE_MS (the allowance is theirs), and then it is
// spent.
TEST_F(Callers, APartnerThatPlaysSpendsNoneOfTheAllowance) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  ASSERT_EQ(net->state, NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
  uint8_t buf[1 << 16];
  // What has come; true once the connection ended.
  auto take = [&](NsSocket s, std::vector<uint8_t>& into) {
    int r;
    while ((r = recvSettled(s, buf, sizeof buf)) > 0) into.insert(into.end(), buf, buf + r);
    return r != NS_AGAIN;
  };
  // `ms` of the host's passes; the time until the connection ended, or `ms`.
  auto passes = [&](uint32_t ms, NsSocket s, std::vector<uint8_t>& into) {
    uint32_t ended = ms;
    for (uint32_t t = 0; t < ms; t += kPassMs) {
      clock.advance(kPassMs);
      net_host_poll(net, snes);
      if (take(s, into) && ended == ms) ended = t;
    }
    return ended;
  };
  NsSocket partner = connectFrom(kPort, kAddr);
  ASSERT_TRUE(sendAllRaw(partner, hello)) << testing::internal::GetCapturedStdout();
  std::vector<uint8_t> game;
  passes(4000, partner, game);
  ASSERT_GE(game.size(), gameBytes(snes)) << testing::internal::GetCapturedStdout();
  game.resize(gameBytes(snes));
  std::vector<uint8_t> play = answerTo(game, kDelay);
  for (uint32_t f = 1; f < 200; f++) putMsg(play, MSG_INPUT, inputPayload(kDelay + f, 0));
  ASSERT_TRUE(sendAllRaw(partner, play)) << testing::internal::GetCapturedStdout();
  ASSERT_TRUE(untilPlaying(net, snes)) << testing::internal::GetCapturedStdout();
  uint16_t p1, p2;
  for (int i = 0; i < 5000 && net->frame < 200; i++) {
    clock.advance(16);
    if (!net_next_frame(net, 0, &p1, &p2)) ns_sleep_ms(1);
    take(partner, game);
  }
  ASSERT_EQ(net->frame, 200u) << testing::internal::GetCapturedStdout();
  ns_close(&partner);
  for (int i = 0; i < 500 && net->state == NET_PLAYING; i++) {
    net_next_frame(net, 0, &p1, &p2);
    ns_sleep_ms(1);
  }
  ASSERT_EQ(net->state, NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
  uint32_t held[3];
  for (uint32_t k = 0; k < 3; k++) {
    NsSocket pest = connectFrom(kPort, kAddr + 1 + k);
    ASSERT_TRUE(sendAllRaw(pest, hello)) << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> got;
    held[k] = passes(NET_SERVE_MS + 200, pest, got);
    ns_close(&pest);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(held[0], NET_SERVE_MS - kPassMs) << out;
  EXPECT_GE(held[1], NET_SERVE_MS - kPassMs) << out;
  EXPECT_LE(held[2], kPassMs) << out;
  EXPECT_NE(out.find("online: turned away a caller (callers that did not play held the game 10 s in the last minute"),
            std::string::npos)
      << "the third finds the allowance spent\n"
      << out;
}

// A caller that is being sent the game when the host ends its handshake
// gets no goodbye inside the game: what it reads is the start of the state,
// byte for byte, and then the end of the stream. So when another caller
// becomes the partner, and when a caller from its address sends a wrong
// receipt (its address waits from then on).
TEST_F(Callers, ACallerCutOffGetsNoGoodbyeInsideTheGame) {
  NEED_NETNS();
  struct Case {
    const char* what;
    uint32_t loserAddr;
    bool rightReceipt;  // the first caller's answer
    const char* hostSays;
  };
  const Case cases[] = {
      {"another caller becomes the partner", kAddr + 1, true,
       "online: turned away a caller (already playing with a partner)"},
      {"a caller from its address sends a wrong receipt", kAddr, false,
       "online: dropped a caller that was sent the game (another caller from its address did not play)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    NsSocket first = connectFrom(kPort, kAddr), loser = connectFrom(kPort, c.loserAddr);
    ASSERT_TRUE(sendAllRaw(first, hello)) << testing::internal::GetCapturedStdout();
    const size_t game = gameBytes(snes);
    std::vector<uint8_t> won(game), lost;
    for (int i = 0; i < 200 && !(net->handshake.callers[0].sock != NS_INVALID &&
                                 net->handshake.callers[0].phase == CALLER_PROVING);
         i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    ASSERT_TRUE(recvAllRaw(first, won.data(), (int)game)) << testing::internal::GetCapturedStdout();
    // The loser's HELLO: one pass hands it the first piece of the game.
    ASSERT_TRUE(sendAllRaw(loser, hello)) << testing::internal::GetCapturedStdout();
    ns_sleep_ms(20);
    net_host_poll(net, snes);
    ASSERT_EQ(net->handshake.callers[1].phase, CALLER_STATE) << "the game is not all out yet\n"
                                                             << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> answer = answerTo(won, kDelay);
    if (!c.rightReceipt) answer[NET_HEADER] ^= 1;
    ASSERT_TRUE(sendAllRaw(first, answer)) << testing::internal::GetCapturedStdout();
    for (int i = 0; i < 200 && net->state != NET_PLAYING && net->handshake.callers[1].sock != NS_INVALID; i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    EXPECT_EQ(net->state, c.rightReceipt ? NET_PLAYING : NET_HOST_WAITING);
    uint8_t buf[1 << 16];
    for (int i = 0; i < 500; i++) {
      int r = recvSettled(loser, buf, sizeof buf);
      if (r > 0) lost.insert(lost.end(), buf, buf + r);
      else if (r != NS_AGAIN) break;
      else ns_wait(loser, false, 10);
    }
    std::string out = testing::internal::GetCapturedStdout();
    const size_t state = game - NET_HEADER - NET_RECEIPT_LEN;
    ASSERT_GT(lost.size(), 0u) << out;
    ASSERT_LT(lost.size(), state) << out;
    EXPECT_TRUE(std::equal(lost.begin(), lost.end(), won.begin())) << "the loser read other bytes than the game's";
    EXPECT_NE(out.find(c.hostSays), std::string::npos) << out;
    ns_close(&first);
    ns_close(&loser);
  }
}

// Callers that connect over and over fill no log: the host writes at most
// NET_CALLER_LINES lines about single callers in a minute, and once the
// minute is over (or the host stops), how many it left out; so while it
// waits and while it plays with a partner.
TEST_F(Callers, AFloodOfCallersFillsNoLog) {
  NEED_NETNS();
  for (bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "while it plays" : "while it waits");
    FakeClock clock;
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    NsSocket partner = NS_INVALID;
    if (playing) {
      std::vector<uint8_t> hello, game(gameBytes(snes));
      putMsg(hello, MSG_HELLO, helloPayload(kCrc));
      partner = connectFrom(kPort, kAddr + 5);
      ASSERT_TRUE(sendAllRaw(partner, hello)) << testing::internal::GetCapturedStdout();
      for (int i = 0; i < 200 && !(net->handshake.callers[0].sock != NS_INVALID &&
                                   net->handshake.callers[0].phase == CALLER_PROVING);
           i++) {
        net_host_poll(net, snes);
        ns_sleep_ms(1);
      }
      ASSERT_TRUE(recvAllRaw(partner, game.data(), (int)game.size())) << testing::internal::GetCapturedStdout();
      ASSERT_TRUE(sendAllRaw(partner, answerTo(game, kDelay))) << testing::internal::GetCapturedStdout();
      for (int i = 0; i < 200 && net->state != NET_PLAYING; i++) {
        net_host_poll(net, snes);
        ns_sleep_ms(1);
      }
      ASSERT_EQ(net->state, NET_PLAYING) << testing::internal::GetCapturedStdout();
    }
    std::string before = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    const int calls = 300;
    uint16_t p1, p2;
    auto pass = [&] {
      clock.advance(kPassMs);
      if (playing) net_next_frame(net, 0, &p1, &p2);
      else net_host_poll(net, snes);
    };
    for (int k = 0; k < calls; k++) {
      NsSocket s = connectFrom(kPort, kAddr);
      ns_close(&s);
      if (k % 4 == 3) pass();
    }
    for (int i = 0; i < 100; i++) {
      pass();
      ns_sleep_ms(1);
    }
    ASSERT_EQ(net->state, playing ? NET_PLAYING : NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
    std::string flood = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The minute ends, or the host stops.
    if (playing) {
      net_close(net);
    } else {
      clock.advance(NET_LOG_SPAN_MS);
      pass();
    }
    std::string after = testing::internal::GetCapturedStdout();
    size_t lines = std::count(flood.begin(), flood.end(), '\n');
    EXPECT_EQ(lines, 30u) << flood;  // 30 lines a minute
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        after, m, std::regex("online: ([0-9]+) more lines about callers in the last minute were left out of the log\n")))
        << after;
    EXPECT_EQ(lines + std::stoul(m[1].str()), (size_t)calls) << "one line for each caller, said or left out";
    ns_close(&partner);
  }
}


// ---- callers and partners that never stop sending ----

// Reads from `s` into `got` until it holds `want` bytes or the connection
// ended (a few seconds at most); with `net`, the host polls meanwhile.
void readInto(NsSocket s, std::vector<uint8_t>& got, size_t want, Net* net = nullptr, Snes* snes = nullptr) {
  uint8_t buf[1 << 16];
  for (int i = 0; i < 5000 && got.size() < want; i++) {
    if (net) net_host_poll(net, snes);
    int r = recvSettled(s, buf, (int)std::min(sizeof buf, want - got.size()));
    if (r > 0) got.insert(got.end(), buf, buf + r);
    else if (r != NS_AGAIN) break;
    else ns_wait(s, false, 1);
  }
}

// A hostile caller that greets properly, reads the whole game while the
// test polls the host, sends back the receipt (with `plays`, its first input
// too) and then sends `flood` over and over without a break, from a thread,
// until it is told to stop, its connection ends, or 20 s of real time passed.
struct Flooder {
  NsSocket s = NS_INVALID;
  // `flooding` while the thread sends; `cut` once a send failed because the
  // host ended the connection (the flood went on until the host ended it).
  std::atomic<bool> stop{false}, flooding{false}, cut{false};
  std::atomic<uint32_t> full{0};  // the sends that found the link full
  std::thread th;
  bool greet(Net* net, Snes* snes, uint32_t ip, bool plays) {
    s = connectFrom(kPort, ip);
    std::vector<uint8_t> hello, game;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    if (s == NS_INVALID || !sendAllRaw(s, hello)) return false;
    readInto(s, game, gameBytes(snes), net, snes);
    if (game.size() < gameBytes(snes)) return false;
    std::vector<uint8_t> answer = answerTo(game, kDelay);
    if (!plays) answer.resize(NET_HEADER + NET_RECEIPT_LEN);
    return sendAllRaw(s, answer);
  }
  void start(const std::vector<uint8_t>& one) {
    std::vector<uint8_t> big;
    while (big.size() < 65536) big.insert(big.end(), one.begin(), one.end());
    th = std::thread([this, big] {
      flooding = true;
      auto begin = std::chrono::steady_clock::now();
      size_t at = 0;
      // A bound for a test that stopped without saying so: the test stops
      // the flood itself.
      while (!stop && std::chrono::steady_clock::now() - begin < std::chrono::seconds(120)) {
        int r = ns_send(s, big.data() + at, (int)(big.size() - at));
        if (r > 0) {
          at = (at + (size_t)r) % big.size();
          continue;
        }
        if (r != NS_AGAIN) {
          cut = true;
          break;
        }
        full++;
        ns_wait(s, true, 10);
      }
      flooding = false;
    });
    while (!flooding) ns_sleep_ms(1);
  }
  // Whether the flood still went on: the thread sends, or its sends ended
  // because the host ended the connection.
  bool wentOn() const { return flooding || cut; }
  // Lockstep with the test's clock: waits (a bounded real time) until the
  // host's end `at` holds `bytes` of the flood, or some while the link is
  // full (the system opens it again only once the host has read more), so
  // that a round of the host that then runs reads them, however little
  // processor time the thread got. False when they did not come.
  bool waitUntilWaiting(NsSocket at, int bytes) const {
    uint32_t wasFull = full;
    for (int i = 0; i < 10000; i++) {
      int n = 0;
      if (ioctl((int)at, FIONREAD, &n) == 0 && (n >= bytes || (n > 0 && full != wasFull))) return true;
      if (!flooding) return false;
      ns_sleep_ms(1);
    }
    return false;
  }
  ~Flooder() {
    stop = true;
    if (th.joinable()) th.join();
    ns_close(&s);
  }
};

std::vector<uint8_t> oneMsg(int type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  putMsg(m, type, payload);
  return m;
}

// A caller that sends PAUSE after PAUSE without a break once the state is
// out never holds the host's poll: it is dropped by the 5-s rule while it
// still floods, and a second caller is sent the game meanwhile.
TEST_F(Callers, ACallerThatFloodsAfterTheStateIsDroppedOnTimeAndOthersAreServed) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  Flooder flood;
  ASSERT_TRUE(flood.greet(net, snes, kAddr, false)) << testing::internal::GetCapturedStdout();
  uint32_t t0 = fakeNow;
  flood.start(oneMsg(MSG_PAUSE, {NET_PAUSE_MENU}));
  NsSocket other = connectFrom(kPort, kAddr + 1);
  std::vector<uint8_t> hello;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  ASSERT_TRUE(sendAllRaw(other, hello)) << testing::internal::GetCapturedStdout();
  size_t otherGot = 0;  // bytes of the game the second caller read while the flood went on
  bool droppedInFlood = false;
  uint32_t droppedAfter = 0;
  uint8_t buf[1 << 16];
  for (int i = 0; i < 1000; i++) {
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    bool floods = flood.wentOn();
    int r;
    while ((r = recvSettled(other, buf, sizeof buf)) > 0)
      if (floods) otherGot += (size_t)r;
    if (!hasCallerFrom(net, kAddr)) {
      droppedInFlood = floods;
      droppedAfter = fakeNow - t0;
      break;
    }
  }
  flood.stop = true;
  std::string out = testing::internal::GetCapturedStdout();
  printf("the flooding caller was dropped after %.2f s of the host's time; the second caller read %zu bytes meanwhile\n",
         droppedAfter / 1000.0, otherGot);
  EXPECT_TRUE(droppedInFlood) << "the flood ended before the host's poll came back\n" << out;
  EXPECT_GT(droppedAfter, 0u);
  EXPECT_LE(droppedAfter, NET_SERVE_MS + 2 * kPassMs) << out;
  EXPECT_GT(otherGot, 0u) << "the second caller was answered while the flood went on";
  EXPECT_NE(out.find("online: dropped a caller that was sent the game (it did not start playing within 5 s)"),
            std::string::npos)
      << out;
  ns_close(&other);
}

// A partner that sends PAUSE after PAUSE, HASH after HASH, or messages of an
// unknown kind (short or near the largest length), without a break and as
// fast as the link takes them, still meets the 2-minute limit on its stops
// and the 5-s rule for its inputs on time: the host's game stood still no
// longer than they allow, and the link ended while the flood still went on.
TEST_F(Callers, APartnerThatFloodsMeetsThePauseAndIdleLimitsOnTime) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    uint32_t limit;
    const char* reason;
  };
  const Case cases[] = {
      {"PAUSE messages", oneMsg(MSG_PAUSE, {NET_PAUSE_MENU}), NET_PAUSE_MS,
       "player 2 kept its game stopped for over 2 minutes (a menu or dialog open)"},
      {"5-byte messages of an unknown kind", oneMsg(9, {}), NET_IDLE_MS, "no input from player 2 for 5 s"},
      {"HASH messages", oneMsg(MSG_HASH, hashPayload(120, 0)), NET_IDLE_MS, "no input from player 2 for 5 s"},
      {"messages of an unknown kind near the largest length", oneMsg(9, std::vector<uint8_t>(60000)), NET_IDLE_MS,
       "no input from player 2 for 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    Flooder flood;
    ASSERT_TRUE(flood.greet(net, snes, kAddr, true)) << testing::internal::GetCapturedStdout();
    ASSERT_TRUE(untilPlaying(net, snes)) << testing::internal::GetCapturedStdout();
    flood.start(c.msg);
    uint32_t lastFrame = fakeNow, frames = 0;
    bool endedInFlood = false;
    const uint32_t passMs = 100;
    // Each pass of the host's clock waits for the flood's next message (or
    // a piece the host reads at once) at the host's end: a thread that got
    // no processor time does not look like the partner's silence.
    const int step = std::min((int)c.msg.size(), NET_READ_PIECE);
    for (uint32_t t = 0; t < c.limit + 30000 && net->state == NET_PLAYING; t += passMs) {
      ASSERT_TRUE(flood.waitUntilWaiting(net->sock, step)) << "the flood stopped coming after " << t << " ms\n"
                                                           << testing::internal::GetCapturedStdout();
      clock.advance(passMs);
      uint16_t p1, p2;
      if (net_next_frame(net, 0, &p1, &p2)) {
        frames++;
        lastFrame = fakeNow;
      }
      if (net->state != NET_PLAYING) endedInFlood = flood.wentOn();
    }
    uint32_t stood = fakeNow - lastFrame;
    flood.stop = true;
    std::string out = testing::internal::GetCapturedStdout();
    printf("%s: the host's game stood still %.1f s (the limit is %.0f s)\n", c.what, stood / 1000.0,
           c.limit / 1000.0);
    EXPECT_EQ(net->state, NET_HOST_WAITING);
    EXPECT_TRUE(endedInFlood) << "the flood ended before the host's frame loop came back\n" << out;
    EXPECT_EQ(frames, (uint32_t)kDelay + 1) << "the frames of the delay and the one its first input let run";
    EXPECT_LE(stood, c.limit + 2 * passMs) << out;
    EXPECT_NE(out.find(std::string("online: connection lost (") + c.reason + ") - continuing single-player"),
              std::string::npos)
        << out;
  }
}

// The bytes waiting in the system's buffer of the host's end of `s`.
int waiting(NsSocket s) {
  int n = 0;
  return ioctl((int)s, FIONREAD, &n) == 0 ? n : -1;
}

// A partner whose 40000 bytes (messages of an unknown kind) all wait at the
// host's end: each round of the host's game reads at most NET_READ_PIECE
// bytes of them, and the rounds read them all.
TEST_F(Callers, APartnerIsReadABoundedAmountEachRound) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  Flooder partner;
  ASSERT_TRUE(partner.greet(net, snes, kAddr, true)) << testing::internal::GetCapturedStdout();
  ASSERT_TRUE(untilPlaying(net, snes)) << testing::internal::GetCapturedStdout();
  std::vector<uint8_t> flood;
  while (flood.size() < 40000) putMsg(flood, 9, {});
  ASSERT_TRUE(sendAllRaw(partner.s, flood)) << testing::internal::GetCapturedStdout();
  const int all = (int)flood.size();
  for (int i = 0; i < 2000 && waiting(net->sock) < all; i++) ns_sleep_ms(1);
  ASSERT_EQ(waiting(net->sock), all) << testing::internal::GetCapturedStdout();
  std::vector<int> taken;
  for (int left = all, round = 0; left > 0 && round < 20 && net->state == NET_PLAYING; round++) {
    uint16_t p1, p2;
    net_next_frame(net, 0, &p1, &p2);
    int now = waiting(net->sock);
    taken.push_back(left - now);
    left = now;
  }
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(net->state, NET_PLAYING) << out;
  EXPECT_EQ(waiting(net->sock), 0) << "the rounds read it all";
  for (int t : taken) EXPECT_LE(t, NET_READ_PIECE);
  EXPECT_LE(taken.size(), (size_t)(all + NET_READ_PIECE - 1) / NET_READ_PIECE + 1);
}

// The host serves 8 callers at once: with 8 callers from 8 addresses
// waiting for their HELLO, a ninth takes the place of the one that waited
// longest, which is told there are too many callers at once; the others
// keep theirs.
TEST_F(Callers, ANinthCallerAtOnceTakesThePlaceOfTheOneThatWaitedLongest) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  std::vector<NsSocket> s;
  for (uint32_t i = 0; i < 9; i++) {
    s.push_back(connectFrom(kPort, kAddr + i));
    for (int k = 0; k < 50 && !hasCallerFrom(net, kAddr + i); k++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    clock.advance(NET_HELLO_KEEP_MS / 8 + 50);
  }
  std::vector<uint8_t> got(NET_HEADER + 1);
  bool told = recvAllRaw(s[0], got.data(), (int)got.size(), 1000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(told) << out;
  EXPECT_EQ(got[0], MSG_BYE);
  EXPECT_EQ(got[NET_HEADER], BYE_CROWDED);
  EXPECT_FALSE(hasCallerFrom(net, kAddr));
  for (uint32_t i = 1; i < 9; i++) EXPECT_TRUE(hasCallerFrom(net, kAddr + i)) << i;
  for (NsSocket& c : s) ns_close(&c);
}

// A caller the host cuts because the callers' allowance is spent (here while
// the game it was sent waits for its receipt) is told why and does not wait
// as one that did not play: calling again, it is told the same cause.
TEST_F(Callers, ACallerCutWhenTheAllowanceRunsOutIsToldWhyAndNotCooled) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  ASSERT_EQ(net->state, NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
  std::vector<NsSocket> pests;
  ASSERT_TRUE(spendAllButTheLastMoments(hello, pests)) << testing::internal::GetCapturedStdout();
  // The player reads the whole game and does not answer before the allowance is spent.
  NsSocket player = connectFrom(kPort, NS_LOOPBACK);
  ASSERT_TRUE(sendAllRaw(player, hello)) << testing::internal::GetCapturedStdout();
  std::vector<uint8_t> got;
  const size_t game = gameBytes(snes);
  readInto(player, got, game, net, snes);
  ASSERT_GE(got.size(), game) << testing::internal::GetCapturedStdout();
  passes(kLeftMs + 300);
  readInto(player, got, game + NET_HEADER + 2);
  ASSERT_GE(got.size(), game + NET_HEADER + 2) << "a goodbye behind the game\n"
                                               << testing::internal::GetCapturedStdout();
  EXPECT_EQ(got[game], MSG_BYE);
  EXPECT_EQ(got[game + NET_HEADER], BYE_HELD);
  ns_close(&player);
  // Calling again it is told the same.
  player = connectFrom(kPort, NS_LOOPBACK);
  ASSERT_TRUE(sendAllRaw(player, hello)) << testing::internal::GetCapturedStdout();
  passes(2 * kPassMs);
  got.clear();
  readInto(player, got, NET_HEADER + 1);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(got.size(), (size_t)NET_HEADER + 1) << out;
  EXPECT_EQ(got[0], MSG_BYE);
  EXPECT_EQ(got[NET_HEADER], BYE_HELD) << "not told that it was sent the game and did not play\n" << out;
  EXPECT_EQ(out.find("online: 127.0.0.1 was sent the game and did not play"), std::string::npos) << out;
  for (NsSocket& s : pests) ns_close(&s);
  ns_close(&player);
}

// Every place is taken by callers that are sent the game: a newcomer never
// evicts one of them (the first, which reads nothing, keeps its place and
// its address does not wait); it is told that the host has too many callers.
TEST_F(Callers, ANewcomerNeverEvictsACallerThatIsSentTheGame) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  ASSERT_EQ(net->state, NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
  std::vector<NsSocket> held;
  // Served in one pass: one that comes while another takes the game waits
  // for it.
  for (int k = 0; k < NET_CALLERS; k++) {
    held.push_back(connectFrom(kPort, k == 0 ? NS_LOOPBACK : kAddr + (uint32_t)k));
    ASSERT_TRUE(sendAllRaw(held.back(), hello)) << testing::internal::GetCapturedStdout();
  }
  ns_sleep_ms(20);
  for (int i = 0; i < 50; i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  int sent = 0;
  for (const NetCaller& c : net->handshake.callers) sent += c.sock != NS_INVALID && c.phase != CALLER_HELLO;
  ASSERT_EQ(sent, NET_CALLERS) << testing::internal::GetCapturedStdout();
  NsSocket newcomer = connectFrom(kPort, kAddr + 100);
  ASSERT_TRUE(sendAllRaw(newcomer, hello)) << testing::internal::GetCapturedStdout();
  std::vector<uint8_t> got;
  readInto(newcomer, got, NET_HEADER + 1, net, snes);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hasCallerFrom(net, NS_LOOPBACK)) << "the caller sent the game longest ago keeps its place\n" << out;
  ASSERT_GE(got.size(), (size_t)NET_HEADER + 1) << out;
  EXPECT_EQ(got[0], MSG_BYE);
  EXPECT_EQ(got[NET_HEADER], BYE_CROWDED);
  EXPECT_NE(out.find("online: turned away a caller (too many callers at once)"), std::string::npos) << out;
  EXPECT_EQ(out.find("was sent the game and did not play"), std::string::npos) << out;
  for (NsSocket& s : held) ns_close(&s);
  ns_close(&newcomer);
}

// The caller (net_join, from 127.0.0.1) the host is sending the game, or
// null.
const NetCaller* guestCaller(const Net* net) {
  for (const NetCaller& c : net->handshake.callers)
    if (c.sock != NS_INVALID && c.ip == NS_LOOPBACK && c.phase != CALLER_HELLO) return &c;
  return nullptr;
}

// A real guest (net_join, from 127.0.0.1) that the host stops sending the
// game to midway, where no goodbye fits: it calls again once and says the
// true cause the host gives it then. The host listens on the fake clock,
// which stands while the guest runs (it needs no time to pass: its call
// made again comes at once), so that what it is told is what the host says
// at that moment, however fast its thread runs. Callers from other
// addresses go into `others`. However a case ends, the clock then runs on
// for the guest, which gives up at its deadline and is joined, and the
// lines captured and not yet taken are shown.
struct GuestCut : Callers {
  FakeClock clock;
  std::vector<uint8_t> hello;
  std::vector<NsSocket> others;
  RealPlayer guest;
  bool capturing = false;
  std::string out;  // the lines of the host and the guest, once the guest is done
  void SetUp() override {
    Callers::SetUp();
    if (HasFatalFailure()) return;
    NEED_NETNS();
    hello = listenWithHello();
    capturing = true;
  }
  void TearDown() override {
    fakeStep = 100;
    if (guest.th.joinable()) guest.th.join();
    if (capturing) printf("%s", testing::internal::GetCapturedStdout().c_str());
    for (NsSocket& s : others) ns_close(&s);
    Callers::TearDown();
  }
  // A caller from `ip` that sends its HELLO and reads nothing.
  void call(uint32_t ip) {
    others.push_back(connectFrom(kPort, ip));
    sendAllRaw(others.back(), hello);
  }
  // The guest calls and is sent the game; the host stops in the middle of
  // the state.
  void untilGuestInTheGame() {
    guest.start();
    for (int i = 0; i < 3000 && !guestCaller(net); i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    const NetCaller* g = guestCaller(net);
    ASSERT_TRUE(g != nullptr) << "the guest was not sent the game";
    ASSERT_EQ(g->phase, CALLER_STATE);
    ASSERT_LT(g->tx_at, net->handshake.pend_tx_len) << "the guest is not in the middle of the state";
  }
  // The host cut the guest: it polls (or plays on with its partner and turns
  // callers away) until the guest is done; a guest that waits on gives up.
  void untilGuestDone() {
    ASSERT_TRUE(guestCaller(net) == nullptr) << "the guest was not cut";
    for (int i = 0; i < 5000 && !guest.done; i++) {
      if (net->state == NET_HOST_WAITING) net_host_poll(net, snes);
      uint16_t p1, p2;
      if (net->state == NET_PLAYING) net_next_frame(net, 0, &p1, &p2);
      ns_sleep_ms(1);
    }
    if (!guest.done) clock.advance(2 * NET_JOIN_MS);
    guest.th.join();
  }
  // Whether the guest, which did not get in, says what `told` (a pattern)
  // says, its parts in `m`; its address does not wait for having been cut.
  bool guestSays(const char* told, std::cmatch& m) {
    out = testing::internal::GetCapturedStdout();
    capturing = false;
    EXPECT_FALSE(guest.joined);
    bool says = std::regex_match(guest.n->status, m, std::regex(told));
    EXPECT_TRUE(says) << guest.n->status << "\n" << out;
    EXPECT_EQ(out.find("online: 127.0.0.1 was sent the game and did not play"), std::string::npos) << out;
    return says;
  }
};

// The callers' allowance runs out while the guest is sent the game: calling
// again it is told why, with the wait the host gave it. Whether the host
// promised it the room its link needs depends on how much of the game its
// thread took before the clock moved on, so the words it says are those of
// the host's line about it: room promised to its link, or, from the rate of
// another address's caller, the callers' wait.
TEST_F(GuestCut, WhenTheAllowanceRunsOutTheGuestIsToldItWithTheHostsWait) {
  ASSERT_TRUE(spendAllButTheLastMoments(hello, others));
  ASSERT_NO_FATAL_FAILURE(untilGuestInTheGame());
  clock.advance(kLeftMs + 300);
  net_host_poll(net, snes);
  ASSERT_NO_FATAL_FAILURE(untilGuestDone());
  // The wait the host asks of a caller now, from another address.
  call(kAddr + 2);
  std::vector<uint8_t> bye;
  readInto(others.back(), bye, NET_HEADER + 2, net, snes);
  ASSERT_EQ(bye.size(), (size_t)NET_HEADER + 2);
  EXPECT_EQ(bye[NET_HEADER], BYE_HELD);
  uint32_t hostWait = bye[NET_HEADER + 1];
  std::cmatch m;
  if (!guestSays("(the host stopped before the game started: the host's game stood still too long for callers that "
                 "did not play|the host's time for callers ran short: at about [0-9]+ kbit/s this link takes "
                 "[0-9.]+ s of the 10 s a minute the host gives callers, and the host has room for that later) - try "
                 "again in ([0-9]+) s",
                 m))
    return;
  uint32_t said = (uint32_t)std::stoul(m[2].str());
  std::smatch room;
  if (std::regex_search(out, room,
                        std::regex("online: the caller from 127\\.0\\.0\\.1 took [^\n]*: it is told to call again "
                                   "in ([0-9]+) s, when there is room"))) {
    EXPECT_EQ(m[1].str().rfind("the host's time for callers ran short", 0), 0u) << out;
    hostWait = (uint32_t)std::stoul(room[1].str());
  } else {
    EXPECT_EQ(m[1].str().rfind("the host stopped", 0), 0u) << out;
  }
  EXPECT_GT(said, 0u);
  EXPECT_LE(said, hostWait + 1);
  EXPECT_GE(said + 1, hostWait);
}

// Another caller plays first while the guest is sent the game: calling
// again the guest is told that another player joined first.
TEST_F(GuestCut, WhenAnotherPlayerTakesTheGameFirstTheGuestIsToldSo) {
  std::vector<uint8_t> won;
  call(kAddr);
  readInto(others.back(), won, gameBytes(snes), net, snes);
  ASSERT_EQ(won.size(), gameBytes(snes));
  ASSERT_NO_FATAL_FAILURE(untilGuestInTheGame());
  ASSERT_TRUE(sendAllRaw(others.back(), answerTo(won, kDelay)));
  for (int i = 0; i < 1000 && net->state != NET_PLAYING; i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  ASSERT_EQ(net->state, NET_PLAYING);
  ASSERT_NO_FATAL_FAILURE(untilGuestDone());
  std::cmatch m;
  guestSays("the host stopped before the game started: another player joined first - try again in 10 s", m);
}

// The host is gone while the guest is sent the game: calling again finds
// nobody, and the guest says how much of the game came.
TEST_F(GuestCut, WhenTheHostIsGoneTheGuestSaysItDidNotAnswer) {
  const uint32_t stateKb = (uint32_t)(gameBytes(snes) - 2 * NET_HEADER - NET_RECEIPT_LEN) / 1024;
  ASSERT_NO_FATAL_FAILURE(untilGuestInTheGame());
  net_close(net);
  ASSERT_NO_FATAL_FAILURE(untilGuestDone());
  std::cmatch m;
  if (!guestSays("the host stopped sending the game after ([0-9]+) of ([0-9]+) KB and then did not answer", m)) return;
  EXPECT_LT(std::stoul(m[1].str()), stateKb);
  EXPECT_EQ(std::stoul(m[2].str()), stateKb);
}

// ---- callers that call over and over ----

// A churner from `ip`: it connects and says nothing; once its connection
// ends (a goodbye, or the host's close) it calls again 50 ms later, whatever
// wait the goodbye told; or, with `every`, it calls every `every` ms from
// `next` on, its last connection closed first if still open. A call that
// may not be made in this pass (`may`) is made in the next; step says
// whether it made one.
struct Churner {
  uint32_t ip;
  uint32_t every = 0;
  uint32_t next = 0;
  NsSocket s = NS_INVALID;
  int calls = 0;
  int toldCrowded = 0;  // goodbyes that said "too many callers" with a wait
  std::vector<uint8_t> got{};
  bool step(uint32_t now, bool may) {
    bool due = (int32_t)(now - next) >= 0;
    if (every && due && may) ns_close(&s);
    if (s == NS_INVALID) {
      if (!due || !may) return false;
      if (every) next += every;
      s = ns_tcp_socket();
      if (s != NS_INVALID && (!ns_bind(s, ip, 0) || !ns_connect_start(s, NS_LOOPBACK, kPort))) ns_close(&s);
      calls++;
      got.clear();
      return s != NS_INVALID;
    }
    uint8_t b[64];
    int r = recvSettled(s, b, sizeof b);
    if (r > 0) got.insert(got.end(), b, b + r);
    if (r == NS_AGAIN || (r > 0 && got.size() < NET_HEADER + 2)) return false;
    if (got.size() >= NET_HEADER + 2 && got[0] == MSG_BYE && got[NET_HEADER] == BYE_CROWDED &&
        got[NET_HEADER + 1] * 1000u == NET_CROWDED_WAIT_MS)
      toldCrowded++;
    ns_close(&s);
    if (!every) next = now + 50;
    return false;
  }
};

// The connections the system holds at the listening socket `l` for the
// host to take (the length of its accept queue).
int queuedAt(NsSocket l) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return getsockopt(l, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? (int)ti.tcpi_unacked : -1;
}

// A player whose HELLO comes `helloAfter` ms after its call, as over a
// distant link: it calls, sends its HELLO, and is in once the game's first
// bytes come; sent away, it calls again at the time it was told (2 s when
// none).
struct LateHello {
  uint32_t helloAfter;
  NsSocket s = NS_INVALID;
  uint32_t since = 0, next = 0;
  int calls = 0;
  bool in = false;
  std::string told{};
  std::vector<uint8_t> got{};
  bool step(uint32_t now) {
    if (in) return false;
    if (s == NS_INVALID) {
      if ((int32_t)(now - next) < 0) return false;
      s = connectFrom(kPort, NS_LOOPBACK);
      since = now;
      calls++;
      got.clear();
      return s != NS_INVALID;
    }
    if (now - since >= helloAfter && now - since < helloAfter + kPassMs) {
      std::vector<uint8_t> hello;
      putMsg(hello, MSG_HELLO, helloPayload(kCrc));
      sendAllRaw(s, hello);
    }
    uint8_t b[64];
    int r = recvSettled(s, b, sizeof b);
    if (r > 0) got.insert(got.end(), b, b + r);
    if (!got.empty() && got[0] == MSG_STATE) {
      in = true;
      return false;
    }
    if (r == NS_AGAIN || (r > 0 && got.size() < NET_HEADER + 2)) return false;
    uint32_t wait = got.size() >= NET_HEADER + 2 && got[0] == MSG_BYE ? got[NET_HEADER + 1] : 0;
    told += got.size() >= NET_HEADER + 1 ? "goodbye " + std::to_string(got[NET_HEADER]) : std::string("closed");
    told += ", wait " + std::to_string(wait) + " s\n";
    ns_close(&s);
    next = now + (wait ? wait * 1000 : 2000);
    return false;
  }
};

struct ChurnCase {
  const char* name;
  uint32_t addrs;
  uint32_t helloAfter;  // ms
  uint32_t every;  // each churner calls this often (ms); 0: 50 ms after each end
  int calls;  // the player is in within so many calls
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
struct Churn : Callers, testing::WithParamInterface<ChurnCase> {};

// Silent callers from many addresses keep every place of the handshake
// taken and displace one another: each calling again 50 ms after every end,
// or each calling every 2 s from more addresses than the host remembers. A
// player whose HELLO comes a tenth of a second and more after its call, and
// which calls again when it was told, is never displaced by them once it
// has a place: against those that call again at once, it takes one of
// theirs at its first call, and they are told to call again later; against
// the many, it takes one now and then, as they do, and is in within some
// calls.
//
// The churners make at most the calls the host takes in a pass, the
// player's besides, and each pass waits until the system holds every call
// made in it for the host: a call the system's backlog has no room for
// would come again a second of real time later, from an address that has
// not called lately, whenever the machine runs the test slowly enough.
TEST_P(Churn, CallersThatCallOverAndOverNeverDisplaceAPlayerWhoseHelloComesLate) {
  NEED_NETNS();
  const ChurnCase& c = GetParam();
  FakeClock clock;
  listenWithHello();
  std::vector<Churner> churn;
  for (uint32_t i = 0; i < c.addrs; i++)
    churn.push_back(Churner{kAddr + 100 + i, c.every, c.every ? fakeNow + i * c.every / c.addrs : 0});
  LateHello player{c.helloAfter};
  int full = 0;  // passes in which every place was taken
  int unheld = 0;  // passes whose calls the system did not all hold for the host within a second
  std::mt19937 order(7);  // where the player's call comes among theirs in a pass
  for (uint32_t t = 0; t < 300000 && !player.in; t += kPassMs) {
    fakeNow += kPassMs;
    size_t at = order() % (churn.size() + 1);
    int queued = queuedAt(net->listen_sock), made = 0;
    for (size_t i = 0; i <= churn.size(); i++) {
      // The player calls once the churn has gone on 5 s.
      if (i == at && t >= 5000) queued += player.step(fakeNow);
      if (i < churn.size()) made += churn[i].step(fakeNow, made < NET_CALLERS - 1);
    }
    queued += made;
    int w = 0;
    while (queuedAt(net->listen_sock) < queued && w++ < 1000) ns_sleep_ms(1);
    unheld += w > 1000;
    int taken = 0;
    for (const NetCaller& caller : net->handshake.callers) taken += caller.sock != NS_INVALID;
    full += taken == NET_CALLERS;
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  int calls = 0, crowded = 0;
  for (Churner& one : churn) {
    calls += one.calls;
    crowded += one.toldCrowded;
    ns_close(&one.s);
  }
  ns_close(&player.s);
  printf("%s: the player was in after %d call(s); the churners called %d times, %d told to call again in %u s\n",
         c.name, player.calls, calls, crowded, (unsigned)(NET_CROWDED_WAIT_MS / 1000));
  EXPECT_EQ(unheld, 0) << "calls the system did not hold for the host";
  EXPECT_GE(full, 100) << "the churn kept every place taken";
  EXPECT_GE(crowded, (int)c.addrs / 2) << "those that find no place are told to wait";
  ASSERT_TRUE(player.in) << player.told << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_LE(player.calls, c.calls) << player.told;
  if (!c.every) {
    EXPECT_NE(out.find("and its address called again within a second"), std::string::npos) << out.substr(0, 4000);
  }
}

constexpr ChurnCase kChurns[] = {
    {"Addresses40Hello100ms", 40, 100, 0, 1},
    {"Addresses64Hello400ms", 64, 400, 0, 1},
    // A player 350 ms away, whose HELLO comes a round trip after its call,
    // against those that call again at once and against those that call
    // again a little later than a second, as no call soon after its last.
    {"Addresses40Hello700ms", 40, 2 * NET_LONG_LINK_MS, 0, 1},
    {"Addresses40Every1200msHello700ms", 40, 2 * NET_LONG_LINK_MS, 1200, 1},
    // 150 calls a second, from more addresses than the host remembers.
    {"Addresses300Every2s", 300, 150, 2000, 100},
};
INSTANTIATE_TEST_SUITE_P(Callers, Churn, testing::ValuesIn(kChurns),
                         [](const testing::TestParamInfo<ChurnCase>& i) { return std::string(i.param.name); });

// ---- the line of callers told to wait ----

// What the host answers on `s`, a call whose HELLO went out, on the clock
// as it stands: the host polls (or, while it plays, runs its frames, which
// turn callers away) until the game comes ("game") or the connection ends
// behind a goodbye ("bye R W": its reason and the seconds it says to wait,
// and " promised" or " early" when it says the room is promised to another
// or the caller called before its turn's time; "no goodbye" when none
// came), a couple of seconds at most.
std::string answerOn(Net* net, Snes* snes, NsSocket s) {
  std::vector<uint8_t> got;
  uint8_t buf[1 << 16];
  for (int i = 0; i < 2000; i++) {
    uint16_t p1, p2;
    if (net->state == NET_PLAYING) net_next_frame(net, 0, &p1, &p2);
    else net_host_poll(net, snes);
    int r = recvSettled(s, buf, sizeof buf);
    if (r > 0) got.insert(got.end(), buf, buf + r);
    if (!got.empty() && got[0] == MSG_STATE) return "game";
    if (r == 0 || r == NS_FAIL) break;
    if (r == NS_AGAIN) ns_sleep_ms(1);
  }
  if (got.size() < NET_HEADER + 2 || got[0] != MSG_BYE) return "no goodbye";
  const uint8_t* p = got.data() + NET_HEADER;
  uint32_t wait = p[1] == 255 && got.size() >= NET_HEADER + 4 ? (uint32_t)(p[2] | p[3] << 8) : p[1];
  return "bye " + std::to_string(p[0]) + " " + std::to_string(wait) + byeMark(p, (uint32_t)(got.size() - NET_HEADER));
}

// A call from `from` that sends its HELLO at once and hangs up once it has
// its answer (answerOn).
std::string toldOnCall(Net* net, Snes* snes, uint32_t from) {
  NsSocket s = connectFrom(kPort, from);
  std::vector<uint8_t> hello;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  std::string told = s != NS_INVALID && sendAllRaw(s, hello) ? answerOn(net, snes, s) : "no connection";
  ns_close(&s);
  return told;
}

// The partner from `from`: it reads the game and sends its receipt back
// and its first input, on the clock as it stands. Its connection, or
// NS_INVALID when it did not become the partner.
NsSocket partnerFrom(Net* net, Snes* snes, uint32_t from) {
  NsSocket s = connectFrom(kPort, from);
  std::vector<uint8_t> hello, game;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  if (s == NS_INVALID || !sendAllRaw(s, hello)) {
    ns_close(&s);
    return s;
  }
  readInto(s, game, gameBytes(snes), net, snes);
  if (game.size() < gameBytes(snes) || !sendAllRaw(s, answerTo(game, kDelay)) || !untilPlaying(net, snes))
    ns_close(&s);
  return s;
}

// A call from `from` whose HELLO is slow to come (as over a distant link),
// on the clock as it stands: its first byte is there, the rest (helloRest)
// comes later; without `begun`, nothing comes. Its connection, once the
// host has taken it into its handshake (NS_INVALID when it did not within a
// second).
NsSocket takenHelloBegun(Net* net, Snes* snes, uint32_t from, bool begun = true) {
  const uint32_t taken = net->handshake.taken;
  NsSocket s = connectFrom(kPort, from);
  const uint8_t first = MSG_HELLO;
  if (s != NS_INVALID && begun && ns_send(s, &first, 1) != 1) ns_close(&s);
  for (int i = 0; i < 1000 && s != NS_INVALID && net->handshake.taken == taken; i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  if (net->handshake.taken == taken) ns_close(&s);
  return s;
}

// The rest of `hello` behind the byte takenHelloBegun sent.
std::vector<uint8_t> helloRest(const std::vector<uint8_t>& hello) { return {hello.begin() + 1, hello.end()}; }

// Polls the host on the clock as it stands until it has no caller from
// `ip` (a second at most); false when one is left.
bool untilNoCallerFrom(Net* net, Snes* snes, uint32_t ip) {
  for (int i = 0; i < 1000 && hasCallerFrom(net, ip); i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  return !hasCallerFrom(net, ip);
}

// What a caller is told while the partner plays: a turn in 10 s.
const std::string kBusy = "bye " + std::to_string(BYE_BUSY) + " " + std::to_string(NET_BUSY_WAIT_MS / 1000);
const std::string kTurn = "bye " + std::to_string(BYE_TURN) + " ";

// Callers that never play have spent the callers' allowance. A caller sent
// away for another's promise (its turn owed the room any link may need,
// cut without a word) calls again at once to learn why: it is told its
// owed wait in the line, for the promise, and not the shorter wait until
// callers may be sent the game at all, which a caller from a fresh address
// is told; its place is kept.
TEST_F(Callers, ACallerOwedRoomIsToldItsOwedWaitWhileTheAllowanceIsSpent) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  std::vector<NsSocket> pests;
  ASSERT_TRUE(spendAllButTheLastMoments(hello, pests)) << testing::internal::GetCapturedStdout();
  passes(kLeftMs + 300);
  const uint32_t owed = kAddr + 20, fresh = kAddr + 21;
  netlink::turn_owes(net, owed, fakeNow, NET_HOLD_MS - 500);
  const std::string held = toldOnCall(net, snes, fresh), toldOwed = toldOnCall(net, snes, owed);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string kHeld = "bye " + std::to_string(BYE_HELD) + " ";
  ASSERT_EQ(held.rfind(kHeld, 0), 0u) << held << "\n" << out;
  ASSERT_EQ(toldOwed.rfind(kTurn, 0), 0u) << toldOwed << "\n" << out;
  EXPECT_GT(std::stoi(toldOwed.substr(kTurn.size())), std::stoi(held.substr(kHeld.size()))) << out;
  EXPECT_EQ(toldOwed.substr(toldOwed.size() - 9), " promised") << "the guest is told the room is promised\n" << out;
  EXPECT_NE(out.find("turned away a caller from 127.0.0.36 (the room left in the callers' allowance is promised"),
            std::string::npos)
      << out;
  for (NsSocket& s : pests) ns_close(&s);
}

// Every one of the host's places is held: by a caller that lost its place
// by calling 9 s early, and by callers told to wait after that, behind it.
// At its told time it comes for its turn, its HELLO slow to come (as over a
// distant link). A newcomer meanwhile is told to wait the 5 s that HELLO may
// take and finds no place to take: the place of one that lost it by calling
// early is a newcomer's only while nobody came for it. The HELLO comes, and
// the caller that came for its turn is sent the game.
TEST_F(Callers, ACallerThatCameForItsTurnKeepsItsPlaceFromANewcomerWhileItsHelloComes) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  const uint32_t slow = kAddr, partner = kAddr + 50, others = kAddr + 100, newcomer = kAddr + 200;
  NsSocket p = partnerFrom(net, snes, partner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t told = fakeNow;
  EXPECT_EQ(toldOnCall(net, snes, slow), kBusy);
  fakeNow = told + 1000;
  EXPECT_EQ(toldOnCall(net, snes, slow), kBusy) << "it calls 9 s early";
  for (uint32_t i = 0; i + 1 < NET_TURNS; i++) EXPECT_EQ(toldOnCall(net, snes, others + i), kBusy) << i;
  partnerLeaves(net, &p);
  ASSERT_EQ(net->state, NET_HOST_WAITING) << testing::internal::GetCapturedStdout();
  fakeNow = told + 1000 + NET_BUSY_WAIT_MS;
  NsSocket s = takenHelloBegun(net, snes, slow);
  bool came = s != NS_INVALID;
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  std::string slowTold = came && sendAllRaw(s, helloRest(hello)) ? answerOn(net, snes, s) : "no HELLO sent";
  ns_close(&s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(came) << "it came for its turn\n" << out;
  EXPECT_EQ(newcomerTold, kTurn + std::to_string(NET_HELLO_MS / 1000)) << out;
  EXPECT_EQ(slowTold, "game") << out;
}

// The addresses that played lately: 34 play as the partner one after
// another, a tenth of a second apart, the last playing on; the host
// remembers the last 32 that used a turn in the last minute. Those 32 take
// every place, told to wait while the last plays (its own address too);
// newcomers told to wait then take them all, the last 3 s after the others.
// Once the turns of the rest have lapsed, that newcomer's turn holds the
// line: a caller without a place, calling half a second before its time,
// is told to wait until 2 s after it, and the newcomer is sent the game at
// its time. (Had the host forgotten one of the 32, its place would not give
// way, and the last newcomer would find none: the caller before it would
// be sent the game.)
TEST_F(Callers, ThePlacesOfTheLast32AddressesThatPlayedGiveWayToNewcomers) {
  NEED_NETNS();
  net_played_frames = 0;  // a partner's short game cools no address here
  FakeClock clock;
  listenWithHello();
  const uint32_t played = kAddr + 100, newcomers = kAddr + 200, placeless = kAddr + 300;
  const uint32_t kPlayed = NET_TURNS + 2, last = newcomers + NET_TURNS - 1;
  NsSocket p = NS_INVALID;
  for (uint32_t i = 0; i < kPlayed; i++) {
    if (i) fakeNow += 100;
    p = partnerFrom(net, snes, played + i);
    ASSERT_NE(p, NS_INVALID) << i << "\n" << testing::internal::GetCapturedStdout();
    if (i + 1 == kPlayed) break;
    partnerLeaves(net, &p);
    ASSERT_EQ(net->state, NET_HOST_WAITING) << i << "\n" << testing::internal::GetCapturedStdout();
  }
  const uint32_t told = fakeNow;
  for (uint32_t i = kPlayed - NET_TURNS; i < kPlayed; i++) EXPECT_EQ(toldOnCall(net, snes, played + i), kBusy) << i;
  fakeNow = told + 1000;
  for (uint32_t at = newcomers; at < last; at++) EXPECT_EQ(toldOnCall(net, snes, at), kBusy) << at - newcomers;
  fakeNow = told + 4000;
  EXPECT_EQ(toldOnCall(net, snes, last), kBusy);
  partnerLeaves(net, &p);
  fakeNow = told + 4000 + NET_BUSY_WAIT_MS - 500;
  std::string before = toldOnCall(net, snes, placeless);
  fakeNow = told + 4000 + NET_BUSY_WAIT_MS;
  std::string lastTold = toldOnCall(net, snes, last);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, kTurn + "3") << out;
  EXPECT_EQ(lastTold, "game") << out;
}

// The seconds a goodbye as answerOn gives it says to wait.
uint32_t waitOf(const std::string& told) { return (uint32_t)atoi(told.substr(told.rfind(' ') + 1).c_str()); }

const std::string kHeld = "bye " + std::to_string(BYE_HELD) + " ";

// What the host's end of the connection of its caller from `ip` holds that
// the caller's side has not acknowledged (bytes); -1 when it has no caller
// from there.
int unackedTo(const Net* net, uint32_t ip) {
  for (const NetCaller& c : net->handshake.callers) {
    int n = 0;
    if (c.sock != NS_INVALID && c.ip == ip) return ioctl((int)c.sock, TIOCOUTQ, &n) == 0 ? n : -1;
  }
  return -1;
}

// The callers' allowance runs out while a caller that reads nothing, over
// a small receive buffer, is sent the game: much of it still on its way, a
// goodbye would come late, and it is cut inside the game. It calls again
// at once to learn why, long before its told time, and loses no place: a
// caller told to wait between its cut and that call comes after it. Both
// calling at their told times, that one is told to wait for its turn and
// the one that was cut is sent the game.
TEST_F(Callers, ACallerCutInsideTheGameLosesNoPlaceCallingAgainAtOnce) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  std::vector<NsSocket> pests;
  ASSERT_TRUE(spendAllButTheLastMoments(hello, pests)) << testing::internal::GetCapturedStdout();
  const uint32_t cutOne = kAddr + 2, next = kAddr + 3;
  NsSocket s = connectFrom(kPort, cutOne, 4096);
  ASSERT_TRUE(sendAllRaw(s, hello)) << testing::internal::GetCapturedStdout();
  // Far more than a goodbye may wait behind.
  const int onItsWay = 65536;
  for (int i = 0; i < 1000 && unackedTo(net, cutOne) < onItsWay; i++) {
    net_host_poll(net, snes);
    ns_sleep_ms(1);
  }
  int unacked = unackedTo(net, cutOne);
  // The caller that spent the allowance hangs up: its address waits, as
  // one sent the game that did not play, and has no turn.
  ns_close(&pests.back());
  bool gone = untilNoCallerFrom(net, snes, kAddr + 1);
  passes(kLeftMs + 300);
  bool cut = !hasCallerFrom(net, cutOne);
  std::vector<uint8_t> got;
  readInto(s, got, gameBytes(snes));
  ns_close(&s);
  const uint32_t cutAt = fakeNow;
  std::string nextTold = toldOnCall(net, snes, next);
  fakeNow = cutAt + 100;
  std::string again = toldOnCall(net, snes, cutOne);
  fakeNow = std::max(cutAt + waitOf(nextTold) * 1000, cutAt + 100 + waitOf(again) * 1000);
  std::string nextThen = toldOnCall(net, snes, next);
  std::string cutThen = toldOnCall(net, snes, cutOne);
  std::string out = testing::internal::GetCapturedStdout();
  for (NsSocket& pest : pests) ns_close(&pest);
  ASSERT_GE(unacked, onItsWay) << out;
  ASSERT_TRUE(gone) << out;
  ASSERT_TRUE(cut) << out;
  ASSERT_LT(got.size(), gameBytes(snes)) << "cut inside the game, where no goodbye fits\n" << out;
  EXPECT_EQ(nextTold.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_EQ(again.substr(0, kHeld.size()), kHeld) << "told the true cause\n" << out;
  EXPECT_EQ(nextThen.substr(0, kTurn.size()), kTurn) << out;
  EXPECT_EQ(cutThen, "game") << out;
}

// Two callers told to wait while a partner plays, the second a second
// after the first. The first calls 0.3 s before its time (on time, within
// the host's half second) and its HELLO is slow to come: the turn is its
// own while that HELLO may come, past the 2 s a turn is kept after its
// time. The second, calling then, is told to wait for it until the 5 s the
// HELLO may take are over; the HELLO comes and the first is sent the game.
TEST_F(Callers, ACallerUpToHalfASecondEarlyHoldsItsTurnWhileItsHelloComes) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  const uint32_t first = kAddr, second = kAddr + 1, partner = kAddr + 50;
  NsSocket p = partnerFrom(net, snes, partner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t told = fakeNow;
  EXPECT_EQ(toldOnCall(net, snes, first), kBusy);
  fakeNow = told + 1000;
  EXPECT_EQ(toldOnCall(net, snes, second), kBusy);
  partnerLeaves(net, &p);
  fakeNow = told + NET_BUSY_WAIT_MS - 300;
  NsSocket s = takenHelloBegun(net, snes, first);
  bool came = s != NS_INVALID;
  fakeNow = told + NET_BUSY_WAIT_MS + NET_TURN_GRACE_MS + 500;
  std::string secondTold = toldOnCall(net, snes, second);
  std::string firstTold = came && sendAllRaw(s, helloRest(hello)) ? answerOn(net, snes, s) : "no HELLO sent";
  ns_close(&s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(came) << out;
  EXPECT_EQ(secondTold, kTurn + "3") << "until 5 s after the first's call\n" << out;
  EXPECT_EQ(firstTold, "game") << out;
}

// An address that came for its turn (its HELLO begun) opens two more
// connections that say nothing; the second of them takes the place of the caller that came for
// the turn (an address has two places at most), which is told that there
// are too many callers. The turn was that caller's alone and ends with it:
// a caller told to wait behind it, calling then at its time, is sent the
// game.
TEST_F(Callers, AConnectionThatTakesThePlaceOfATurnsCallerMakesNoClaimOnTheTurn) {
  NEED_NETNS();
  FakeClock clock;
  listenWithHello();
  const uint32_t camper = kAddr, next = kAddr + 1, partner = kAddr + 50;
  NsSocket p = partnerFrom(net, snes, partner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t told = fakeNow;
  EXPECT_EQ(toldOnCall(net, snes, camper), kBusy);
  fakeNow = told + 1000;
  EXPECT_EQ(toldOnCall(net, snes, next), kBusy);
  partnerLeaves(net, &p);
  std::vector<NsSocket> calls;
  for (uint32_t k = 0; k < 3; k++) {
    fakeNow = told + NET_BUSY_WAIT_MS + k * 400;
    calls.push_back(takenHelloBegun(net, snes, camper, k == 0));
  }
  bool taken = std::count(calls.begin(), calls.end(), NS_INVALID) == 0;
  std::vector<uint8_t> first;
  if (taken) readInto(calls[0], first, NET_HEADER + 1);
  fakeNow = told + 1000 + NET_BUSY_WAIT_MS + 500;
  std::string nextTold = toldOnCall(net, snes, next);
  std::string out = testing::internal::GetCapturedStdout();
  for (NsSocket& c : calls) ns_close(&c);
  ASSERT_TRUE(taken) << "the host took each call\n" << out;
  ASSERT_EQ(first.size(), (size_t)NET_HEADER + 1) << out;
  EXPECT_EQ(first[0], MSG_BYE);
  EXPECT_EQ(first[NET_HEADER], BYE_CROWDED) << "the third took the first's place";
  EXPECT_EQ(nextTold, "game") << out;
}

// A turn taken as the callers' allowance runs out. The allowance has
// kLeftMs left, spent by callers from kAddr and kAddr + 1 (the second hung
// up and is gone), when a partner from kAddr + 50 leaves; while it played,
// `first` was told to wait, then each of `behind`. At its told time `first`
// comes for its turn with its HELLO.
struct TurnAsTheAllowanceEnds {
  FakeClock clock;
  std::vector<uint8_t> hello;
  std::vector<NsSocket> pests;  // the connections that spent the allowance
  uint32_t told = 0;  // the tick count `first` was told to wait at
  NsSocket s = NS_INVALID;  // its connection when it came for its turn
  std::string firstTold;  // and what it was told then
  ~TurnAsTheAllowanceEnds() {
    ns_close(&s);
    for (NsSocket& pest : pests) ns_close(&pest);
  }
};

// Reads what the host sends on `s` until its caller from `ip` has the whole
// game; false when it did not.
bool takesItAll(Net* net, Snes* snes, NsSocket s, uint32_t ip) {
  uint8_t buf[1 << 16];
  for (int i = 0; i < 5000; i++) {
    for (const NetCaller& c : net->handshake.callers)
      if (c.sock != NS_INVALID && c.ip == ip && c.taken_all) return true;
    net_host_poll(net, snes);
    int r = recvSettled(s, buf, sizeof buf);
    if (r == 0 || r == NS_FAIL) return false;
    if (r == NS_AGAIN) ns_wait(s, false, 1);
  }
  return false;
}

void comesForItsTurn(Callers& c, TurnAsTheAllowanceEnds& t, uint32_t first, std::initializer_list<uint32_t> behind) {
  net_played_frames = 0;  // the partner's short game is no time of callers that did not play
  t.hello = c.listenWithHello();
  ASSERT_TRUE(c.spendAllButTheLastMoments(t.hello, t.pests)) << testing::internal::GetCapturedStdout();
  ns_close(&t.pests.back());
  ASSERT_TRUE(untilNoCallerFrom(c.net, c.snes, kAddr + 1)) << testing::internal::GetCapturedStdout();
  NsSocket p = partnerFrom(c.net, c.snes, kAddr + 50);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  t.told = fakeNow;
  EXPECT_EQ(toldOnCall(c.net, c.snes, first), kBusy);
  for (uint32_t b : behind) EXPECT_EQ(toldOnCall(c.net, c.snes, b), kBusy);
  partnerLeaves(c.net, &p);
  fakeNow = t.told + NET_BUSY_WAIT_MS;
  t.s = connectFrom(kPort, first);
  t.firstTold = sendAllRaw(t.s, t.hello) ? answerOn(c.net, c.snes, t.s) : "no HELLO sent";
}

// The callers' allowance has 1.3 s left when the caller first in the line
// comes for its turn and is sent the game: its turn holds the line no
// longer than the allowance lasts (every caller being sent the game goes
// then), so a caller that calls meanwhile is told to wait 2 s, not the 5 s
// the first may take the game in.
TEST_F(Callers, ATurnHoldsTheLineNoLongerThanTheCallersAllowanceLasts) {
  NEED_NETNS();
  const uint32_t first = kAddr + 2, next = kAddr + 3;
  TurnAsTheAllowanceEnds t;
  ASSERT_NO_FATAL_FAILURE(comesForItsTurn(*this, t, first, {}));
  std::string nextTold = toldOnCall(net, snes, next);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.firstTold, "game") << out;
  EXPECT_EQ(nextTold, kTurn + std::to_string((kLeftMs + 999) / 1000)) << out;
}

// A caller that lost its place by calling 9 s early calls again 0.3 s
// before its new time (on time, within the host's half second) and is told
// to wait for the one before it: having called on time, it holds its place
// as any caller that waits as told. With every place held, a newcomer told
// to wait then finds none to take, and at its told time the caller is sent
// the game before those told after it.
TEST_F(Callers, ACallerThatCallsOnTimeAgainKeepsItsPlaceFromANewcomer) {
  NEED_NETNS();
  FakeClock clock;
  listenWithHello();
  const uint32_t slow = kAddr, before = kAddr + 1, partner = kAddr + 50, others = kAddr + 100,
                 newcomer = kAddr + 200;
  NsSocket p = partnerFrom(net, snes, partner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t told = fakeNow;
  EXPECT_EQ(toldOnCall(net, snes, before), kBusy);
  EXPECT_EQ(toldOnCall(net, snes, slow), kBusy);
  fakeNow = told + 1000;
  EXPECT_EQ(toldOnCall(net, snes, slow), kBusy) << "it calls 9 s early";
  for (uint32_t i = 0; i + 2 < NET_TURNS; i++) EXPECT_EQ(toldOnCall(net, snes, others + i), kBusy) << i;
  partnerLeaves(net, &p);
  const uint32_t again = told + 1000 + NET_BUSY_WAIT_MS - 300;
  fakeNow = again;
  std::string onTime = toldOnCall(net, snes, slow);
  fakeNow = again + 100;
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  fakeNow = again + waitOf(onTime) * 1000;
  std::string slowThen = toldOnCall(net, snes, slow);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(onTime, kTurn + "2") << "until 2 s after the time of the one before it\n" << out;
  EXPECT_EQ(newcomerTold.substr(0, kTurn.size()), kTurn) << out;
  EXPECT_EQ(slowThen, "game") << out;
}

// Every place is held: by callers told to wait while a partner plays, by
// one of them that then lost its place by calling 9 s early, and by the
// partner's own address, told to wait as it plays. A newcomer told to wait
// takes the place lost by calling early before the place of an address
// being served: once the turns of the others have lapsed, the partner's
// address, calling within its turn, is sent the game.
TEST_F(Callers, ANewcomerTakesAPlaceLostByCallingEarlyBeforeThatOfAnAddressServed) {
  NEED_NETNS();
  net_played_frames = 0;  // a partner's short game cools no address here
  FakeClock clock;
  listenWithHello();
  const uint32_t early = kAddr, partner = kAddr + 50, others = kAddr + 100, newcomer = kAddr + 200;
  NsSocket p = partnerFrom(net, snes, partner);
  ASSERT_NE(p, NS_INVALID) << testing::internal::GetCapturedStdout();
  const uint32_t told = fakeNow;
  EXPECT_EQ(toldOnCall(net, snes, early), kBusy);
  for (uint32_t i = 0; i + 2 < NET_TURNS; i++) EXPECT_EQ(toldOnCall(net, snes, others + i), kBusy) << i;
  fakeNow = told + 1000;
  EXPECT_EQ(toldOnCall(net, snes, early), kBusy) << "it calls 9 s early";
  EXPECT_EQ(toldOnCall(net, snes, partner), kBusy) << "the partner's address takes the last place";
  fakeNow = told + 2000;
  EXPECT_EQ(toldOnCall(net, snes, newcomer), kBusy);
  partnerLeaves(net, &p);
  fakeNow = told + 1000 + NET_BUSY_WAIT_MS + 1500;
  std::string partnerThen = toldOnCall(net, snes, partner);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(partnerThen, "game") << out;
}

// A caller sent the game on its turn that has it all and is told to wait
// when the callers' allowance runs out has used its turn: it goes to the
// back of the line, and a caller told to wait for it meanwhile comes first
// once there is room again.
TEST_F(Callers, ACallerSentTheGameOnItsTurnAndToldToWaitGoesToTheBack) {
  NEED_NETNS();
  const uint32_t first = kAddr + 2, next = kAddr + 3;
  TurnAsTheAllowanceEnds t;
  ASSERT_NO_FATAL_FAILURE(comesForItsTurn(*this, t, first, {next}));
  ASSERT_TRUE(takesItAll(net, snes, t.s, first)) << testing::internal::GetCapturedStdout();
  std::string nextWaits = toldOnCall(net, snes, next);
  passes(kLeftMs + 300);
  bool cut = !hasCallerFrom(net, first);
  ns_close(&t.s);
  fakeNow = t.told + NET_BUSY_WAIT_MS + waitOf(nextWaits) * 1000;
  std::string nextHeld = toldOnCall(net, snes, next);
  fakeNow += waitOf(nextHeld) * 1000;
  std::string nextThen = toldOnCall(net, snes, next);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.firstTold, "game") << out;
  EXPECT_EQ(nextWaits.substr(0, kTurn.size()), kTurn) << out;
  ASSERT_TRUE(cut) << "the allowance ran out\n" << out;
  EXPECT_EQ(nextHeld.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_EQ(nextThen, "game") << out;
}

// A caller told to wait at its HELLO, the callers' allowance spent since
// it called, was not sent the game: its place is not one a newcomer may
// take. The caller that spent the allowance, cut inside the game, was sent
// it: a newcomer told to wait with every place held takes its place, and
// the first, calling at its told time, is sent the game.
TEST_F(Callers, ACallerToldToWaitAtItsHelloHoldsAPlaceNoNewcomerTakes) {
  NEED_NETNS();
  FakeClock clock;
  std::vector<uint8_t> hello = listenWithHello();
  std::vector<NsSocket> pests;
  // The second reads nothing (through its small receive buffer): cut inside
  // the game, it is told to wait when it calls again, and has a place.
  ASSERT_TRUE(spendAllButTheLastMoments(hello, pests)) << testing::internal::GetCapturedStdout();
  const uint32_t first = kAddr + 2, others = kAddr + 100, newcomer = kAddr + 200;
  NsSocket s = takenHelloBegun(net, snes, first);
  int unacked = unackedTo(net, kAddr + 1);
  passes(kLeftMs + 300);
  bool spent = !hasCallerFrom(net, kAddr + 1);
  std::string firstTold = s != NS_INVALID && sendAllRaw(s, helloRest(hello)) ? answerOn(net, snes, s) : "no HELLO sent";
  ns_close(&s);
  const uint32_t told = fakeNow;
  for (uint32_t i = 0; i + 2 < NET_TURNS; i++) {
    std::string o = toldOnCall(net, snes, others + i);
    EXPECT_EQ(o.substr(0, kHeld.size()), kHeld) << i;
  }
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  fakeNow = told + waitOf(firstTold) * 1000;
  std::string firstThen = toldOnCall(net, snes, first);
  std::string out = testing::internal::GetCapturedStdout();
  for (NsSocket& pest : pests) ns_close(&pest);
  ASSERT_GE(unacked, 65536) << "much of the game on its way to the second\n" << out;
  ASSERT_TRUE(spent) << out;
  EXPECT_EQ(firstTold.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_EQ(newcomerTold.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_EQ(firstThen, "game") << out;
}

// A caller sent the game on its turn that has it all and is told to wait
// when the callers' allowance runs out was served on that turn: with every
// place held (by it and by callers told to wait for the allowance after
// it), a newcomer told to wait takes its place. Once there is room, calling
// at the time the others were told, it is told to wait for them.
TEST_F(Callers, ThePlaceOfACallerSentTheGameOnItsTurnGivesWayToANewcomer) {
  NEED_NETNS();
  const uint32_t first = kAddr + 2, others = kAddr + 100, newcomer = kAddr + 200;
  TurnAsTheAllowanceEnds t;
  ASSERT_NO_FATAL_FAILURE(comesForItsTurn(*this, t, first, {}));
  ASSERT_TRUE(takesItAll(net, snes, t.s, first)) << testing::internal::GetCapturedStdout();
  passes(kLeftMs + 300);
  bool cut = !hasCallerFrom(net, first);
  ns_close(&t.s);
  std::string otherTold;
  for (uint32_t i = 0; i + 1 < NET_TURNS; i++) {
    otherTold = toldOnCall(net, snes, others + i);
    EXPECT_EQ(otherTold.substr(0, kHeld.size()), kHeld) << i;
  }
  const uint32_t heldAt = fakeNow;
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  fakeNow = heldAt + waitOf(otherTold) * 1000;
  std::string firstThen = toldOnCall(net, snes, first);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.firstTold, "game") << out;
  ASSERT_TRUE(cut) << "the allowance ran out\n" << out;
  EXPECT_EQ(newcomerTold.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_EQ(firstThen.substr(0, kTurn.size()), kTurn) << out;
}

// A caller sent the game on its turn whose link would take it within a
// fresh allowance is cut for room when the allowance runs out: it keeps the
// place it waited for, which no newcomer takes. With every other place
// held by callers told to wait for the allowance after it, a newcomer is
// told to wait without a place, and the first, calling at the time it was
// told its room is there, is sent the game.
TEST_F(Callers, ACallerCutForRoomOnItsTurnKeepsAPlaceNoNewcomerTakes) {
  NEED_NETNS();
  const uint32_t first = kAddr + 2, others = kAddr + 100, newcomer = kAddr + 200;
  TurnAsTheAllowanceEnds t;
  ASSERT_NO_FATAL_FAILURE(comesForItsTurn(*this, t, first, {}));
  passes(kLeftMs + 300);
  bool cut = !hasCallerFrom(net, first);
  ns_close(&t.s);
  std::string firstWhy = toldOnCall(net, snes, first);
  const uint32_t whyAt = fakeNow;
  for (uint32_t i = 0; i + 1 < NET_TURNS; i++) {
    std::string o = toldOnCall(net, snes, others + i);
    EXPECT_EQ(o.substr(0, kHeld.size()), kHeld) << i;
  }
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  bool newcomerHasPlace = false;
  for (const NetTurn& turn : net->turns.turn) newcomerHasPlace |= turn.ip == newcomer;
  fakeNow = whyAt + waitOf(firstWhy) * 1000;
  std::string firstThen = toldOnCall(net, snes, first);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.firstTold, "game") << out;
  ASSERT_TRUE(cut) << "the allowance ran out\n" << out;
  ASSERT_EQ(firstWhy.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_NE(out.find("when there is room"), std::string::npos) << "it was not cut for room\n" << out;
  EXPECT_EQ(newcomerTold.substr(0, kHeld.size()), kHeld) << out;
  EXPECT_FALSE(newcomerHasPlace) << out;
  EXPECT_EQ(firstThen, "game") << out;
}

// Every place is held by addresses served lately; the newest two are
// promised the room its link needs (before the others' times) and owed
// room behind the promises. A newcomer, told to wait for that promise, takes
// the newest place promised and owed nothing, and the promised caller,
// calling at its time, is sent the game.
TEST_F(Callers, ANewcomerTakesAPromisedPlaceLast) {
  NEED_NETNS();
  FakeClock clock;
  listenWithHello();
  const uint32_t others = kAddr + 100, promised = kAddr + 40, owed = kAddr + 41, newcomer = kAddr + 200;
  const uint32_t at = fakeNow + 20000;
  for (uint32_t i = 0; i < NET_TURNS; i++) {
    NetTurn& t = net->turns.turn[i];
    t = NetTurn{};
    t.ip = i + 2 < NET_TURNS ? others + i : i + 2 == NET_TURNS ? promised : owed;
    t.at = t.call = t.ip == promised ? at : at + 20000;
    t.place = i + 1;
    t.again = true;
    if (t.ip == promised) t.need = 5000;
    if (t.ip == owed) {
      t.need = NET_HOLD_MS - 500;
      t.owed = true;
    }
  }
  net->turns.given = NET_TURNS;
  std::string newcomerTold = toldOnCall(net, snes, newcomer);
  std::set<uint32_t> held;
  for (const NetTurn& t : net->turns.turn)
    if (t.ip) held.insert(t.ip);
  fakeNow = at;
  std::string promisedThen = toldOnCall(net, snes, promised);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(newcomerTold.substr(0, kTurn.size()), kTurn) << out;
  EXPECT_TRUE(held.count(newcomer)) << out;
  EXPECT_FALSE(held.count(others + NET_TURNS - 3)) << "not the newest place promised nothing\n" << out;
  EXPECT_TRUE(held.count(promised)) << out;
  EXPECT_TRUE(held.count(owed)) << out;
  EXPECT_EQ(promisedThen, "game") << out;
}

// The host remembers NET_TURNS addresses served lately, the oldest of them
// keeping the room of a caller cut for room without a place. Another
// address sent the game takes the entry of the oldest that keeps no room:
// the room is still kept for its caller.
TEST_F(Callers, AnAddressSentTheGameTakesTheEntryOfTheOldestThatKeepsNoRoom) {
  NEED_NETNS();
  FakeClock clock;
  listenWithHello();
  const uint32_t keeper = kAddr + 40, others = kAddr + 100, newcomer = kAddr + 200;
  net->turns.lately[0] = NetServedLately{keeper, fakeNow - 50000, 5000, 250, fakeNow + 200000, false};
  for (uint32_t i = 1; i < NET_TURNS; i++)
    net->turns.lately[i] = NetServedLately{others + i, fakeNow - 40000 + i * 100, 0, 0, 0, false};
  std::string told = toldOnCall(net, snes, newcomer);
  std::set<uint32_t> lately;
  uint32_t keptNeed = 0;
  for (const NetServedLately& s : net->turns.lately) {
    lately.insert(s.ip);
    if (s.ip == keeper) keptNeed = s.need;
  }
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(told, "game") << out;
  EXPECT_TRUE(lately.count(newcomer)) << out;
  EXPECT_FALSE(lately.count(others + 1)) << "not the oldest that keeps no room\n" << out;
  EXPECT_EQ(keptNeed, 5000u) << "the room was given up\n" << out;
}

// A promise that lapsed (its time and grace over, nobody come for it)
// holds nobody, wherever it lies in the host's table (here after the
// caller's own turn, which a look-up of that turn reaches first): a caller
// on time is sent the game, and one 5 s early is told to wait for its own
// time only, not the promise's room.
TEST_F(Callers, APromiseThatLapsedHoldsNobody) {
  NEED_NETNS();
  struct Case {
    const char* name;
    uint32_t callerAt;  // the caller's told time, ms from now
    std::string told;
  };
  const uint32_t promised = kAddr + 1, caller = kAddr + 2;
  for (const Case& c :
       {Case{"on time", 0, "game"}, Case{"5 s early", 5000, "bye " + std::to_string(BYE_TURN) + " 5 early"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeClock clock;
    listenWithHello();
    clock.advance(100000);
    NetTurn& mine = net->turns.turn[0];
    mine.ip = caller;
    mine.at = mine.call = fakeNow + c.callerAt;
    mine.place = 5;
    NetTurn& lapsed = net->turns.turn[1];
    lapsed.ip = promised;
    lapsed.at = lapsed.call = fakeNow - NET_TURN_GRACE_MS - 500;
    lapsed.place = 1;
    lapsed.need = 9000;
    net->turns.given = 5;
    std::string told = toldOnCall(net, snes, caller);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(told, c.told) << out;
  }
}

// A program started again before its turn's time (or another PC behind
// its address) calls early and is told a shorter wait (the host plays):
// calling at that time it keeps the place it has, ahead of a newcomer told
// to wait since, though it still waits for its turn's own time; calling
// early again, before that, it loses the place.
TEST_F(Callers, ACallAtTheTimeToldToAnEarlyCallKeepsItsPlace) {
  const uint32_t t0 = 100000;
  for (uint32_t again : {15000u, 12000u}) {
    SCOPED_TRACE(again);
    const uint32_t b = kAddr + again / 1000, c = b + 100;
    netlink::turn_told(net, b, t0, 60000);
    netlink::turn_arrives(net, b, t0 + 5000);
    netlink::turn_told(net, b, t0 + 5000, NET_BUSY_WAIT_MS);
    netlink::turn_told(net, c, t0 + 6000, NET_BUSY_WAIT_MS);
    netlink::turn_arrives(net, b, t0 + again);
    EXPECT_EQ(netlink::turn_before(net, b, c, t0 + again), again == 15000) << "b ahead of the newcomer";
    EXPECT_EQ(netlink::until_line_clears(net, b, t0 + again), 60000 - again) << "it waits for its turn's time";
  }
}

// Two PCs behind one address: the first was told its turn's time, the
// second, calling early, the same time. The first comes on time and is
// told a later one; the second, coming at the time it was told, keeps its
// place ahead of a newcomer told to wait since, waits for the later time,
// and is told that another PC at its address was given it (it did not call
// early). Without the time told to it, it would lose its place.
TEST_F(Callers, ACallAtATimeToldBeforeAnotherPCsTurnMovedKeepsItsPlace) {
  const uint32_t t0 = 100000, b = kAddr + 30, c = b + 100, at = t0 + 60000;
  netlink::turn_told(net, b, t0, 60000);
  netlink::turn_arrives(net, b, t0 + 5000);
  netlink::turn_told(net, b, t0 + 5000, at - t0 - 5000);
  netlink::turn_told(net, c, t0 + 6000, 70000);
  netlink::turn_arrives(net, b, at - 200);
  netlink::turn_told(net, b, at - 200, 20000);
  netlink::turn_arrives(net, b, at);
  EXPECT_TRUE(netlink::turn_before(net, b, c, at)) << "b ahead of the newcomer";
  EXPECT_EQ(netlink::until_line_clears(net, b, at), 19800u) << "it waits for the later time";
  EXPECT_TRUE(netlink::turn_moved_later(net, b, at));
}

// The one gate every caller passes, at the accept and at its HELLO, decides
// in one order: the account (unless its address waits longer anyway), the
// address's wait, the room owed behind promises, the callers' allowance
// and the room a turn names, the line, and (where it would be sent the
// game) the room promised to another. Each row sets up what holds a caller
// and names the step that must send it away, and why; a row where two
// steps would hold it fails when their order changes.
TEST(CallersGate, EveryCallerIsJudgedInOneOrder) {
  FakeClock clock;
  const uint32_t me = 0x0a000001, other = 0x0a000002;
  enum Hold : unsigned {
    kAccount = 1,  // my address's account is spent for about 4 minutes
    kAccountSoon = 2,  // ... for a few seconds only
    kCooling = 4,  // my address waits 60 s (it did not play)
    kHeld = 8,  // callers held the game 9.5 s of the last minute
    kOwed = 16,  // my turn is owed 9.5 s of the allowance
    kLine = 32,  // another address was told to call in 3 s
    kEarly = 64,  // I was told 20 s, and called 10 s early
    kRoom = 128,  // my turn names 8 s of room, and 5 s were held lately
    kPromise = 256,  // another, told 30 s, was promised 9.5 s of room and holds no line
    kMoved = 512,  // told 10 s when I called early, I come then; another PC here, on time, was told 20 s since
  };
  struct Row {
    unsigned holds;
    bool atHello;
  };
  const std::string acct = " " + std::to_string(BYE_ACCOUNT), cool = " " + std::to_string(BYE_COOLING),
                    held = " " + std::to_string(BYE_HELD), turn = " " + std::to_string(BYE_TURN);
  // Each row, and the verdict: the step, the goodbye's reason and what the
  // goodbye marks.
  const std::vector<std::pair<Row, std::string>> rows = {
      {{0, false}, "serve -1"},
      {{0, true}, "serve -1"},
      {{kAccount, false}, "account" + acct},
      {{kAccount, true}, "account" + acct},
      {{kAccount | kCooling, false}, "account" + acct},
      {{kAccount | kCooling, true}, "account" + acct},
      {{kAccountSoon | kCooling, false}, "cooling" + cool},
      {{kAccountSoon | kCooling, true}, "cooling" + cool},
      {{kCooling | kHeld | kLine, true}, "cooling" + cool},
      {{kOwed | kHeld, false}, "owed" + turn + " promised"},
      {{kOwed | kHeld, true}, "owed" + turn + " promised"},
      {{kHeld, false}, "held" + held},
      {{kHeld | kLine, true}, "held" + held},
      {{kRoom, true}, "held" + held + " room"},
      {{kRoom | kLine, false}, "held" + held + " room"},
      {{kLine, false}, "line" + turn},
      {{kLine, true}, "line" + turn},
      {{kEarly, true}, "line" + turn + " early"},
      {{kMoved, false}, "line" + turn + " later"},
      {{kPromise, false}, "serve -1"},
      {{kPromise, true}, "promise" + turn},
  };
  for (const auto& [row, verdict] : rows) {
    SCOPED_TRACE(testing::Message() << "holds " << row.holds << (row.atHello ? " at the HELLO" : " at the accept"));
    auto n = std::make_unique<Net>();
    netlink::clear_record(n.get());
    n->state = NET_HOST_WAITING;
    fakeNow = 1000000;
    const uint32_t now = fakeNow;
    testing::internal::CaptureStdout();
    if (row.holds & kAccount) netlink::account_charge(n.get(), me, now - NET_ACCOUNT_STILL_MS, now);
    if (row.holds & kAccountSoon)
      netlink::account_charge(n.get(), me, now - NET_ACCOUNT_SPAN_MS + 5000,
                              now - NET_ACCOUNT_SPAN_MS + 5000 + NET_ACCOUNT_STILL_MS);
    if (row.holds & kCooling) netlink::cool_address(n.get(), me, false);
    if (row.holds & kHeld) netlink::add_hold(n.get(), now - (NET_HOLD_MS - 500), now);
    if (row.holds & kOwed) netlink::turn_owes(n.get(), me, now, NET_HOLD_MS - 500);
    if (row.holds & kLine) netlink::turn_told(n.get(), other, now, 3000);
    if (row.holds & kEarly) {
      netlink::turn_told(n.get(), me, now - 10000, 20000);
      netlink::turn_arrives(n.get(), me, now);
    }
    if (row.holds & kMoved) {
      netlink::turn_told(n.get(), me, now - 20000, 20000);
      netlink::turn_arrives(n.get(), me, now - 10000);
      netlink::turn_told(n.get(), me, now - 10000, 10000);
      netlink::turn_arrives(n.get(), me, now - 200);
      netlink::turn_told(n.get(), me, now - 200, 20000);
      netlink::turn_arrives(n.get(), me, now);
    }
    if (row.holds & kRoom) {
      netlink::add_hold(n.get(), now - 5000, now);
      netlink::turn_told(n.get(), me, now, 1000);
      netlink::turn_needs(n.get(), me, now, 8000, 300);
    }
    if (row.holds & kPromise) {
      // Its address waits meanwhile, so it holds no line: its room is kept.
      netlink::turn_told(n.get(), other, now, 30000);
      netlink::turn_needs(n.get(), other, now, NET_HOLD_MS - 500, 300);
      netlink::cool_address(n.get(), other, false);
    }
    const netlink::GateVerdict v = netlink::gate(n.get(), me, now, row.atHello);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string got = std::string(netlink::gate_step_name(v.step)) + " " + std::to_string(v.why);
    if (v.why == BYE_TURN && v.turn.reason == netlink::kForPromise) got += " promised";
    if (v.why == BYE_TURN && v.turn.reason == netlink::kCalledEarly) got += " early";
    if (v.why == BYE_TURN && v.turn.reason == netlink::kToldLater) got += " later";
    if (v.why == BYE_HELD && v.room.told) got += " room";
    EXPECT_EQ(got, verdict) << out;
    // A caller sent away is told a wait (one sent away for another's
    // promise, the one reckoned as it goes: send_for_promise).
    if (v.step != netlink::GATE_SERVE && v.step != netlink::GATE_PROMISE) {
      EXPECT_GT(v.wait, 0u) << out;
    }
  }
}

}  // namespace

TBQ_NETNS_MAIN()

// Room promised to a caller cut without a word counts in nobody's
// reckoning while it is not heard of; a call from its address within
// NET_TURN_HEARD_MS is heard, and the room then counts and stays; without
// one the promise is dropped, turn and all.
TEST(CallersTurns, APromiseCountsOnceHeardOfAndIsDroppedUnheard) {
  for (bool calls : {false, true}) {
    SCOPED_TRACE(calls);
    auto net = std::make_unique<Net>();
    for (NetCaller& c : net->handshake.callers) c.sock = NS_INVALID;
    const uint32_t ip = kAddr + 7, other = kAddr + 8, t0 = 50000, by = t0 + NET_TURN_HEARD_MS;
    netlink::turn_told(net.get(), ip, t0, 30000);
    netlink::turn_needs(net.get(), ip, t0, 8000, 256);
    netlink::turn_cut(net.get(), ip, t0);
    uint32_t notBefore = 0;
    EXPECT_EQ(netlink::turn_promised(net.get(), other, t0 + 1, 40000, &notBefore), 0u);
    EXPECT_EQ(notBefore, 0u);
    if (calls) netlink::turn_arrives(net.get(), ip, by - 1);
    EXPECT_EQ(netlink::turn_need(net.get(), ip, by), calls ? 8000u : 0u);
    EXPECT_EQ(netlink::turn_promised(net.get(), other, by, 40000 - NET_TURN_HEARD_MS, &notBefore) > 0, calls);
    EXPECT_EQ(notBefore > 0, calls);
  }
}
