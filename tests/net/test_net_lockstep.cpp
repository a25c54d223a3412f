// Lockstep between a real host and a real guest in one process, and the
// guest's lockstep parser against a fake host.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "lan.h"
#include "scriptrom.h"
#include "test_net_common.h"

namespace {

constexpr uint32_t kCrc = 0x0badf00d;
constexpr int kPort = 7845;
const std::pair<uint16_t, uint16_t> kNone{0, 0};

struct Side {
  Net* n = nullptr;
  Snes* s = nullptr;
  uint32_t seed = 0;
  uint32_t botFrame = 0;  // the local bot's frame, advanced per frame run
  std::vector<std::pair<uint16_t, uint16_t>> log;
  // When set, the sound and the picture after each frame run.
  bool keepOutputs = false;
  std::vector<std::pair<std::vector<int16_t>, std::vector<uint8_t>>> outputs;
  void init(uint32_t sd) {
    n = (Net*)calloc(1, sizeof(Net));
    s = testMachine();
    seed = sd;
  }
  void free_() {
    if (n) net_close(n);
    free(n);
    n = nullptr;
    if (s) snes_free(s);
    s = nullptr;
  }
  // One attempt at the next frame; true when it ran.
  bool step() {
    uint16_t p1 = 0xffff, p2 = 0xffff;
    if (!net_next_frame(n, testBot(botFrame, seed), &p1, &p2)) return false;
    botFrame++;
    log.push_back({p1, p2});
    testGameFrame(s, p1, p2);
    if (keepOutputs) {
      std::vector<int16_t> sound(2 * 534);
      snes_copySamples(s, sound.data(), 534);
      outputs.push_back({sound, rr_picture(s)});
    }
    net_after_frame(n, s);
    return true;
  }
};

// Runs both sides until each has run `frames` lockstep frames (or a link
// ends); a frame that cannot run yet is retried on the next round.
void runBoth(Side& a, Side& b, uint32_t frames, int afterFrame = -1, Side* hurt = nullptr) {
  for (int round = 0; round < 200000; round++) {
    bool more = false;
    for (Side* x : {&a, &b}) {
      if (x->n->state != NET_PLAYING || x->n->frame >= frames) continue;
      more = true;
      if (x->step() && x == hurt && (int)x->n->frame == afterFrame) x->s->ram[0x1ff00] ^= 1;
    }
    if (!more) return;
  }
}

// The guest joins the listening host from a thread while the host polls.
// The host takes the guest as its partner once the guest plays (its first
// input), so the guest goes on stepping until then; `atJoin` is the machine
// the guest was given. `between` runs after every host poll that did not end
// the handshake.
bool joinHost(
    Side& host, Side& guest, std::vector<uint8_t>* atJoin = nullptr,
    const std::function<void()>& between = [] { ns_sleep_ms(1); }) {
  std::atomic<bool> done{false};
  bool joined = false;
  std::thread th([&] {
    joined = net_join(guest.n, "127.0.0.1:7845", guest.s, 5000);
    done = true;
  });
  for (int i = 0; i < 20000 && !done; i++)
    if (!net_host_poll(host.n, host.s)) between();
  th.join();
  if (!joined) return false;
  if (atJoin) *atJoin = stateOf(guest.s);
  for (int i = 0; i < 5000 && !net_host_poll(host.n, host.s); i++) {
    guest.step();
    between();
  }
  return host.n->state == NET_PLAYING;
}

bool connectPair(Side& host, Side& guest, int delay, std::vector<uint8_t>* atJoin = nullptr) {
  return net_host_listen(host.n, kPort, delay) && joinHost(host, guest, atJoin);
}

// A guest's status from the moment the game came until the host's first
// input or PAUSE shows that the host took it.
const char* const kUntaken = "the game came - waiting for the host to start";

struct Pair : testing::Test {
  Side host, guest;
  void SetUp() override {
    net_rom_crc = kCrc;
    net_loopback_only = true;
    lan_loopback_only = 1;
    host.init(1);
    guest.init(2);
    // The host has played a little before anyone joins.
    for (int f = 0; f < 7; f++) testGameFrame(host.s, testBot(1000 + f, 9), 0);
  }
  void TearDown() override {
    host.free_();
    guest.free_();
    net_played_frames = NET_PLAYED_FRAMES;
  }
};

class Delays : public Pair, public testing::WithParamInterface<int> {};

TEST_P(Delays, BothRunTheSameFramesWithTheSameInputs) {
  NEED_NETNS();
  const int delay = GetParam();
  testing::internal::CaptureStdout();
  std::vector<uint8_t> atJoin;
  ASSERT_TRUE(connectPair(host, guest, delay, &atJoin));
  // The guest starts from exactly the host's machine.
  EXPECT_TRUE(stateOf(host.s) == atJoin);
  EXPECT_EQ(guest.n->delay, delay);
  EXPECT_FALSE(guest.n->is_host);
  EXPECT_STREQ(host.n->status, "online host - player 1");
  // The guest plays as player 2 once the host's first input shows that the
  // host took it, not when the game came.
  EXPECT_STREQ(guest.n->status, kUntaken);
  const uint32_t frames = 600;
  runBoth(host, guest, frames);
  EXPECT_STREQ(guest.n->status, "online guest - player 2");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("online: connected, playing as player 1 (input delay " + std::to_string(delay) + " frames)"),
            std::string::npos);
  EXPECT_NE(out.find("online: connected, playing as player 2"), std::string::npos);
  ASSERT_EQ(host.log.size(), frames);
  ASSERT_EQ(guest.log.size(), frames);
  EXPECT_TRUE(host.log == guest.log) << "both PCs must apply the same masks to the same frames";
  for (int f = 0; f < delay; f++) EXPECT_EQ(host.log[f], kNone);
  // The mask a PC passes when it first tries frame F is applied at F + delay.
  for (uint32_t f = 0; f + delay < frames; f++) {
    EXPECT_EQ(host.log[f + delay].first, testBot(f, host.seed)) << f;
    EXPECT_EQ(host.log[f + delay].second, testBot(f, guest.seed)) << f;
  }
  EXPECT_EQ(testRamHash(host.s), testRamHash(guest.s));
  EXPECT_EQ(host.n->desyncs, 0u);
  EXPECT_EQ(guest.n->desyncs, 0u);
  // Hashes were compared (frames 0, 120, ... 480 were exchanged).
  EXPECT_GE(host.n->hash_frame, 360u);
  EXPECT_GE(guest.n->hash_frame, 360u);
}

INSTANTIATE_TEST_SUITE_P(InputDelay, Delays, testing::Values(1, 3, 30));

// A machine that makes sound and sets an interlaced picture now and then
// plays on both PCs: the host's output ring and picture hold what it ran
// before the guest came, the guest's start afresh at its load, so the host
// starts its own afresh at the same point and both give the same sound and
// pictures from the first frame on.
TEST_F(Pair, BothPCsGiveTheSameSoundAndPicturesFromTheFirstFrame) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  const std::vector<uint8_t> rom = scriptrom::build(7, false);
  for (Side* x : {&host, &guest}) {
    snes_free(x->s);
    x->s = rr_boot(rom);
    ASSERT_TRUE(x->s);
    x->keepOutputs = true;
  }
  rr_runFrames(host.s, 151);  // sound and, at times, an interlaced picture
  rr_runFrames(guest.s, 23);
  ASSERT_TRUE(connectPair(host, guest, 2));
  runBoth(host, guest, 40);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(host.outputs.size(), 40u);
  ASSERT_EQ(guest.outputs.size(), 40u);
  bool heard = false;
  for (size_t f = 0; f < 40; f++) {
    EXPECT_TRUE(host.outputs[f].first == guest.outputs[f].first) << "the sound of lockstep frame " << f;
    EXPECT_TRUE(host.outputs[f].second == guest.outputs[f].second) << "the picture of lockstep frame " << f;
    for (int16_t v : host.outputs[f].first) heard |= v != 0;
  }
  EXPECT_TRUE(heard) << "the script makes sound";
}

TEST_F(Pair, DifferentWorkRamIsReportedAsADesyncAndPlayGoesOn) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connectPair(host, guest, 2));
  runBoth(host, guest, 250, 100, &guest);  // the guest's RAM changes after frame 100
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(host.n->state, NET_PLAYING);
  EXPECT_EQ(guest.n->state, NET_PLAYING);
  EXPECT_EQ(host.n->frame, 250u);
  EXPECT_EQ(guest.n->frame, 250u);
  EXPECT_GE(host.n->desyncs, 1u);
  EXPECT_GE(guest.n->desyncs, 1u);
  const std::string line = "online: DESYNC at frame 120 (game RAM differs between the two PCs)";
  size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "both PCs report it";
  EXPECT_EQ(out.find("DESYNC at frame 0 "), std::string::npos);
  EXPECT_EQ(std::string(host.n->status).rfind("online - DESYNC at frame ", 0), 0u) << host.n->status;
}

// A receiver on the announcement port of the loopback address: what the host
// announces there.
struct AnnounceCounter {
  NsSocket rx = NS_INVALID;
  bool open() {
    rx = ns_udp_socket();
    return ns_bind(rx, NS_LOOPBACK, LAN_PORT);
  }
  int count() {
    ns_sleep_ms(20);
    int n = 0;
    uint8_t b[64];
    while (ns_recvfrom(rx, b, sizeof b, nullptr) >= 0) n++;
    return n;
  }
  ~AnnounceCounter() { ns_close(&rx); }
};

// A guest that leaves, with a goodbye or just gone, sends the host back to
// waiting: it announces itself again and a second guest gets the host's
// machine as it is then, with lockstep from frame 0.
TEST_F(Pair, AGuestThatLeavesSendsTheHostBackToWaitingAndASecondGuestStartsAfresh) {
  NEED_NETNS();
  struct Case {
    const char* what;
    bool bye;
    bool unread;  // the host's last inputs are still unread when the guest leaves
    const char* reason;
  };
  const Case cases[] = {{"goodbye", true, false, "partner left"},
                        {"goodbye with input unread", true, true, "partner left"},
                        {"gone without a goodbye", false, false, "partner closed the game"}};
  // The guest plays 130 frames: here that counts as a partner that played
  // (else its address would wait before it is served again), in place of
  // the 2 minutes of play a host asks for.
  net_played_frames = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.free_();
    guest.free_();
    host.init(1);
    guest.init(2);
    FakeClock clock;
    AnnounceCounter ann;
    ASSERT_TRUE(ann.open());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connectPair(host, guest, 3));
    runBoth(host, guest, 130);
    ann.count();
    if (c.unread) {
      // The host runs ahead as far as the delay lets it; its inputs for those
      // frames reach the guest, which leaves without reading them.
      for (int i = 0; i < 3; i++) host.step();
      ASSERT_EQ(ns_wait(guest.n->sock, false, 2000), 1);
    }
    if (c.bye) {
      net_close(guest.n);
      EXPECT_EQ(guest.n->state, NET_OFF);
    } else {
      // The process ended: the system closes its socket (after the guest had
      // read what the host sent, so that the close is no reset).
      ns_sleep_ms(5);
      uint8_t junk[4096];
      while (ns_recv(guest.n->sock, junk, sizeof junk) > 0) {
      }
      ns_close(&guest.n->sock);
    }
    for (int i = 0; i < 1000 && host.n->state == NET_PLAYING; i++) {
      clock.advance(600);
      host.step();
      ns_sleep_ms(1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("online: connection lost (") + c.reason + ") - continuing single-player"),
              std::string::npos)
        << out;
    ASSERT_EQ(host.n->state, NET_HOST_WAITING);
    EXPECT_EQ(std::string(host.n->status).rfind("partner left - hosting at ", 0), 0u) << host.n->status;
    EXPECT_EQ(host.n->sock, NS_INVALID);
    EXPECT_EQ(ann.count(), 0) << "nothing announced in lockstep";

    // Waiting again: the next poll announces at once, then every 500 ms.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(net_host_poll(host.n, host.s));
    EXPECT_EQ(ann.count(), 1);
    clock.advance(500);
    EXPECT_FALSE(net_host_poll(host.n, host.s));
    EXPECT_EQ(ann.count(), 1);

    // The host plays on alone, then a new guest joins and gets that machine.
    for (int f = 0; f < 5; f++) testGameFrame(host.s, 0x10, 0);
    Side second;
    second.init(3);
    std::vector<uint8_t> given;
    EXPECT_TRUE(joinHost(host, second, &given));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(second.n->state, NET_PLAYING);
    EXPECT_EQ(host.n->frame, 0u);
    EXPECT_EQ(host.n->desyncs, 0u);
    EXPECT_TRUE(stateOf(host.s) == given);
    host.log.clear();
    runBoth(host, second, 130);
    EXPECT_EQ(host.log.size(), 130u);
    EXPECT_TRUE(host.log == second.log);
    EXPECT_EQ(testRamHash(host.s), testRamHash(second.s));
    EXPECT_EQ(host.n->desyncs, 0u);
    second.free_();
  }
}

// The state leaves in pieces; from the snapshot until the guest plays the
// host's game stands still, so both PCs start lockstep from the machine the
// host had when the guest called, and the host keeps all of its progress. A
// play loop that runs frames all the same is caught: the game it sent is no
// longer the host's, so the caller is dropped and the host plays on from
// where it is.
TEST_F(Pair, TheHostsGameStandsStillWhileTheStateGoesOutAndBothStartFromIt) {
  NEED_NETNS();
  for (int obey = 1; obey >= 0; obey--) {
    SCOPED_TRACE(obey ? "the play loop holds the game" : "the play loop runs frames all the same");
    host.free_();
    guest.free_();
    host.init(1);
    guest.init(2);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(net_host_listen(host.n, kPort, 2));
    int small = 4096;  // inherited by the accepted connection
    setsockopt(host.n->listen_sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int held = 0;  // polls while the game was held
    std::vector<uint8_t> atSnapshot, given;
    uint32_t ran = 0;
    bool joined = joinHost(host, guest, &given, [&] {
      if (net_holds_game(host.n)) {
        if (held++ == 0) atSnapshot = stateOf(host.s);
        EXPECT_STREQ(host.n->status, "player 2 is joining - the game waits");
        if (obey) {
          ns_sleep_ms(1);
          return;
        }
      }
      testGameFrame(host.s, testBot(ran++, 9), 0);  // the play loop runs a frame
      ns_sleep_ms(1);
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(held, 3) << "the state went out in one poll";
    if (obey) {
      ASSERT_TRUE(joined) << out;
      ASSERT_EQ(host.n->state, NET_PLAYING);
      EXPECT_TRUE(stateOf(host.s) == atSnapshot) << "the host's machine moved while it was sent";
      EXPECT_TRUE(given == atSnapshot);
      runBoth(host, guest, 250);
      EXPECT_TRUE(host.log == guest.log);
      EXPECT_EQ(testRamHash(host.s), testRamHash(guest.s));
      EXPECT_EQ(host.n->desyncs, 0u);
      EXPECT_EQ(guest.n->desyncs, 0u);
      EXPECT_GE(host.n->hash_frame, 120u);
    } else {
      // The guest got a machine the host no longer has: the host never takes
      // it as its partner and keeps its own progress.
      EXPECT_FALSE(joined);
      EXPECT_NE(out.find("online: dropped a caller that was sent the game (the game went on while it was being sent)"),
                std::string::npos)
          << out;
      EXPECT_EQ(host.n->state, NET_HOST_WAITING);
      EXPECT_FALSE(net_holds_game(host.n));
      EXPECT_FALSE(stateOf(host.s) == atSnapshot) << "the host's own progress is kept";
      EXPECT_GT(ran, 0u);
    }
  }
}

// This PC as it would be on a LAN: a network adapter besides the loopback.
int lanAdapters(NsAdapter* out, int max) {
  const NsAdapter list[] = {{"lo", 0x7f000001, 8, true, true}, {"eth0", 0xc0a80114, 24, true, false}};
  int n = 0;
  for (const NsAdapter& a : list)
    if (n < max) out[n++] = a;
  return n;
}

// A menu or dialog open on one side does not end the online game: the side
// whose game stands still keeps the link served and says why, the other
// waits and its status says why, and play goes on in lockstep afterwards.
// Held open over 2 minutes, the waiting side ends the game and each side is
// told the true cause, whole, and the host's status names the address it
// listens at (the loopback address here, though the PC has a LAN address).
TEST_F(Pair, AMenuOpenOnOneSideHoldsTheGameAndBothAreToldWhy) {
  NEED_NETNS();
  ns_adapters_hook = lanAdapters;
  struct Case {
    const char* what;
    bool hostPauses;
    int why;
    uint32_t ms;
    const char* waiterNote;  // the waiting side's status ends with this
    const char* waiterReason;  // when the game ends: the waiting side's reason
    const char* pauserStatus;  // and the status of the side whose game stood still
    const char* waiterLog;  // the lines each side's log gets while it stands still
    const char* pauserLog;
  };
  const Case cases[] = {
      {"the guest's menu for 8 s", false, NET_PAUSE_MENU, 8000, "player 2 has a menu open (8 s)", nullptr, nullptr,
       "online: player 2 has a menu open - the game waits\n", "online: paused: a menu is open here, player 1 waits\n"},
      {"the host's dialog for a minute", true, NET_PAUSE_DIALOG, 60000, "player 1 has a dialog open (60 s)", nullptr,
       nullptr, "online: player 1 has a dialog open - the game waits\n",
       "online: paused: a dialog is open here, player 2 waits\n"},
      {"the guest's menu over 2 minutes", false, NET_PAUSE_MENU, 121000, nullptr,
       "player 2 kept its game stopped for over 2 minutes (a menu or dialog open)",
       "partner disconnected: player 1 waited over 2 minutes for a menu or dialog here",
       "online: player 2 has a menu open - the game waits\n", "online: paused: a menu is open here, player 1 waits\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each side's log says why its game stood still, once.
    auto saidOnce = [&](const std::string& out) {
      for (const char* line : {c.waiterLog, c.pauserLog}) {
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find(line), out.rfind(line)) << out;
      }
    };
    host.free_();
    guest.free_();
    host.init(1);
    guest.init(2);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connectPair(host, guest, 2));
    runBoth(host, guest, 30);
    Side& pauser = c.hostPauses ? host : guest;
    Side& waiter = c.hostPauses ? guest : host;
    for (uint32_t t = 0; t < c.ms && waiter.n->state == NET_PLAYING; t += 250) {
      net_pause(pauser.n, pauser.s, c.why);
      ns_sleep_ms(1);
      waiter.step();
      clock.advance(250);
    }
    for (int i = 0; i < 5; i++) {
      ns_sleep_ms(2);
      net_pause(pauser.n, pauser.s, c.why);  // the goodbye, if any, is read
      waiter.step();
    }
    if (!c.waiterReason) {
      EXPECT_EQ(waiter.n->state, NET_PLAYING);
      std::string st = waiter.n->status;
      EXPECT_EQ(st.substr(st.size() - strlen(c.waiterNote)), c.waiterNote) << st;
      EXPECT_NE(std::string(pauser.n->status).find(" - paused: "), std::string::npos) << pauser.n->status;
      net_resume(pauser.n);
      runBoth(host, guest, 300);
      std::string out = testing::internal::GetCapturedStdout();
      // And how long it lasted when the game goes on.
      saidOnce(out);
      std::string after = " goes on after " + std::to_string(c.ms / 1000) + " s\n";
      EXPECT_NE(out.find("online: player " + std::to_string(c.hostPauses ? 1 : 2) + after), std::string::npos) << out;
      EXPECT_NE(out.find("online: the game" + after), std::string::npos) << out;
      EXPECT_EQ(host.n->frame, 300u);
      EXPECT_EQ(guest.n->frame, 300u);
      EXPECT_TRUE(host.log == guest.log);
      EXPECT_EQ(host.n->desyncs + guest.n->desyncs, 0u);
      EXPECT_STREQ(host.n->status, "online host - player 1");
      continue;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("online: connection lost (") + c.waiterReason + ")"), std::string::npos) << out;
    saidOnce(out);
    EXPECT_EQ(waiter.n->state, NET_HOST_WAITING);
    EXPECT_EQ(std::string(waiter.n->status),
              std::string("ended the link: ") + c.waiterReason + " - hosting at 127.0.0.1:7845 - waiting for player 2");
    EXPECT_STREQ(pauser.n->status, c.pauserStatus);
  }
  ns_adapters_hook = nullptr;
}

TEST_F(Pair, AHostThatVanishesLeavesTheGuestSinglePlayer) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connectPair(host, guest, 2));
  runBoth(host, guest, 20);
  shutdown(host.n->sock, SHUT_WR);  // gone without a goodbye
  ns_close(&host.n->sock);
  for (int i = 0; i < 1000 && guest.n->state == NET_PLAYING; i++) {
    guest.step();
    ns_sleep_ms(1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest.n->state, NET_LOST);
  EXPECT_STREQ(guest.n->status, "partner disconnected");
  EXPECT_NE(out.find("online: connection lost (partner closed the game) - continuing single-player"), std::string::npos)
      << out;
  EXPECT_FALSE(guest.step());
}

TEST_F(Pair, HostStopsAnnouncingDuringLockstep) {
  NEED_NETNS();
  FakeClock clock;
  AnnounceCounter ann;
  ASSERT_TRUE(ann.open());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(net_host_listen(host.n, kPort, 2));
  for (int i = 0; i < 4; i++) {
    net_host_poll(host.n, host.s);
    clock.advance(500);
  }
  EXPECT_EQ(ann.count(), 4) << "one announcement per 500 ms while waiting";
  ASSERT_TRUE(joinHost(host, guest));
  ann.count();
  for (int i = 0; i < 20; i++) {
    clock.advance(600);
    net_host_poll(host.n, host.s);
    host.step();
    guest.step();
  }
  EXPECT_EQ(ann.count(), 0) << "no announcements in lockstep";
  testing::internal::GetCapturedStdout();
}

// A caller that arrives while the host plays with a partner is told at once
// that the host is busy and when to try again (not left waiting for a game
// that never comes), and the lockstep of the two goes on. The clock stands
// still while the caller calls: its join can end only by what it is told,
// never by its own time running out (the clock is moved on only when the
// caller was not told within 30 s of real time, and the test fails).
TEST_F(Pair, ACallerWhileThePartnerPlaysIsToldTheHostIsBusy) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connectPair(host, guest, 2));
  // The partner plays 3 s before the caller comes.
  for (uint32_t f = 1; f <= 180; f++) {
    clock.advance(17);
    runBoth(host, guest, f);
  }
  Side third;
  third.init(3);
  std::atomic<bool> done{false};
  bool joined = true;
  std::thread th([&] {
    joined = net_join(third.n, "127.0.0.1", third.s, 5000);
    done = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    host.step();
    guest.step();
    ns_sleep_ms(1);
  }
  const bool told = done;
  // Else the clock runs on until the join gives up (each of its waits has
  // a time of its own).
  for (int i = 0; i < 1000 && !done; i++) {
    clock.advance(1000);
    ns_sleep_ms(10);
  }
  th.join();
  runBoth(host, guest, 240);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(joined);
  EXPECT_TRUE(told) << "the caller was left waiting until its own time ran out";
  // Told how long the partner has played, behind the wait.
  EXPECT_STREQ(third.n->status, "the host is already playing with a partner (for 3 s so far) - try again in 10 s");
  EXPECT_NE(out.find("online: the host is already playing with a partner (for 3 s so far) - try again in 10 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("online: turned away a caller (already playing with a partner)"), std::string::npos) << out;
  EXPECT_EQ(host.n->state, NET_PLAYING);
  EXPECT_EQ(guest.n->state, NET_PLAYING);
  EXPECT_EQ(host.n->frame, 240u);
  EXPECT_TRUE(host.log == guest.log);
  third.free_();
}

// ---- the guest's parser against a fake host ----

std::vector<uint8_t> pauseMsg(int kind) {
  std::vector<uint8_t> b;
  putMsg(b, MSG_PAUSE, {(uint8_t)kind});
  return b;
}

struct Parsed : testing::Test {
  Side guest;
  FakeHost fake;
  void SetUp() override {
    net_rom_crc = kCrc;
    guest.init(5);
  }
  void TearDown() override {
    fake.stop();
    guest.free_();
    net_limits = {NET_PACE_MS, NET_PACE_FRAMES, NET_SLOW_MS, NET_PAUSE_MS};
  }
  // A proper handshake with input delay 2 (or `delay`).
  bool connect(int delay = 2) {
    Snes* hostMachine = testMachine();
    fake.start(kPort, stateMessage(hostMachine, delay));
    snes_free(hostMachine);
    bool ok = net_join(guest.n, "127.0.0.1", guest.s, 5000);
    fake.wait();
    return ok && fake.conn != NS_INVALID;
  }
  // A fresh guest, joined, that has run the frames of the delay; `taken`,
  // taken by the host too (its word that its game goes on, as its first
  // input would be: the guest's waits are the host's from then on).
  bool rejoin(bool taken = true) {
    guest.free_();
    fake.stop();
    guest.init(5);
    std::vector<uint8_t> goesOn;
    if (taken) putMsg(goesOn, MSG_PAUSE, {(uint8_t)NET_PAUSE_NONE});
    return connect() && feed(goesOn, 4) == 2;
  }
  // Joined, the host's first input read and a frame run on it, then the
  // partner's menu open for a second (by `clock`): the game waits for it.
  bool partnerInMenu(FakeClock& clock) {
    uint32_t next = 2;
    if (!connect() || feed(inputs(&next, 1), 4) != 3) return false;
    feed(pauseMsg(NET_PAUSE_MENU), 1);
    clock.advance(1000);
    feed({}, 1);
    return true;
  }
  // The partner's inputs for `count` frames from *next on.
  static std::vector<uint8_t> inputs(uint32_t* next, int count) {
    std::vector<uint8_t> b;
    for (int i = 0; i < count; i++) putMsg(b, MSG_INPUT, inputPayload((*next)++, 1));
    return b;
  }
  // Sends the bytes, waits until they can be read on the guest's side, and
  // then lets the guest try up to `tries` frames; returns the frames run.
  int feed(const std::vector<uint8_t>& bytes, int tries = 8, bool close = false) {
    if (!bytes.empty()) sendAllRaw(fake.conn, bytes);
    if (close) ns_close(&fake.conn);
    if (!bytes.empty() || close) {
      ns_wait(guest.n->sock, false, 2000);
      ns_sleep_ms(5);
    }
    int ran = 0;
    for (int i = 0; i < tries; i++) ran += guest.step() ? 1 : 0;
    return ran;
  }
};

struct ParseCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool close;
  int frames;  // frames the guest runs
  NetState state;  // state afterwards
  const char* reason;  // the lost line's reason, or null
  const char* line = nullptr;  // without a lost line: the line said instead
  bool asksWhy = false;  // it calls the host again at once to learn why
};

std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> c;
  auto msgs = [](std::initializer_list<std::tuple<int, std::vector<uint8_t>, int64_t>> list) {
    std::vector<uint8_t> b;
    for (auto& [t, p, l] : list) putMsg(b, t, p, l);
    return b;
  };
  const auto in = inputPayload;
  c.push_back({"inputs in order", msgs({{MSG_INPUT, in(2, 0x111), -1}, {MSG_INPUT, in(3, 0x222), -1}}), false, 4,
               NET_PLAYING, nullptr});
  c.push_back({"a half message waits",
               [] {
                 std::vector<uint8_t> b;
                 putMsg(b, MSG_INPUT, inputPayload(2, 1));
                 b.resize(7);
                 return b;
               }(),
               false, 2, NET_PLAYING, nullptr});
  c.push_back({"input frame skipped ahead", msgs({{MSG_INPUT, in(3, 1), -1}}), false, 0, NET_LOST,
               "partner sent inputs out of order"});
  c.push_back({"input frame twice", msgs({{MSG_INPUT, in(2, 1), -1}, {MSG_INPUT, in(2, 1), -1}}), false, 0, NET_LOST,
               "partner sent inputs out of order"});
  c.push_back({"input for a frame before the delay", msgs({{MSG_INPUT, in(1, 1), -1}}), false, 0, NET_LOST,
               "partner sent inputs out of order"});
  c.push_back(
      {"unknown types are skipped",
       msgs({{9, {1, 2, 3}, -1}, {0, {}, -1}, {200, std::vector<uint8_t>(1000, 7), -1}, {MSG_INPUT, in(2, 0x333), -1}}),
       false, 3, NET_PLAYING, nullptr});
  c.push_back(
      {"input and hash of other lengths are skipped",
       msgs({{MSG_INPUT, {2, 0, 0, 0, 9, 9, 9}, -1}, {MSG_HASH, {0, 0, 0, 0, 1}, -1}, {MSG_INPUT, in(2, 0x444), -1}}),
       false, 3, NET_PLAYING, nullptr});
  c.push_back(
      {"a state in lockstep is skipped", msgs({{MSG_STATE, {1, 2, 3, 4}, -1}}), false, 2, NET_PLAYING, nullptr});
  c.push_back({"length that wraps around", msgs({{9, {}, 0xfffffffcLL}}), false, 0, NET_LOST,
               "partner sent an oversized message"});
  c.push_back(
      {"length beyond the buffer", msgs({{9, {}, 65532}}), false, 0, NET_LOST, "partner sent an oversized message"});
  c.push_back({"goodbye in the middle", msgs({{MSG_INPUT, in(2, 1), -1}, {MSG_BYE, {}, -1}, {MSG_INPUT, in(3, 1), -1}}),
               false, 0, NET_LOST, "partner left"});
  // A host of this version asks at most 310 s.
  c.push_back(
      {"goodbye asking a wait longer than a host asks",
       msgs({{MSG_INPUT, in(2, 1), -1}, {MSG_BYE, {BYE_ACCOUNT, 255, 0xff, 0xff}, -1}}), false, 0, NET_LOST,
       "a PC at this address held the host's game too long lately - try again in 310 s (the host asked for 65535 s)"});
  // Before the host's first input it had not taken this PC as its partner.
  const char* untaken = "online: the host stopped before the game started: the host ended the connection\n";
  c.push_back({"early goodbye", msgs({{MSG_BYE, {}, -1}}), false, 0, NET_LOST, nullptr, untaken});
  c.push_back({"goodbye then hang-up", msgs({{MSG_BYE, {}, -1}}), true, 0, NET_LOST, nullptr, untaken});
  // Ended without a word, it asks why.
  c.push_back({"hang-up", {}, true, 0, NET_LOST, nullptr,
               "online: the host ended the connection after the game came, without saying why\n", true});
  return c;
}

TEST_F(Parsed, LockstepMessagesAreCheckedAndSkippedAsDue) {
  NEED_NETNS();
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.what);
    guest.free_();
    fake.stop();
    guest.init(5);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connect());
    int ran = feed(c.bytes, 8, c.close);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, c.frames);
    EXPECT_EQ(guest.n->state, c.state);
    if (c.reason) {
      // A guest the host had taken as its partner goes on alone; one it had
      // not has no game of its own to go on with, and says only the end.
      const char* then = guest.n->inputs.taken ? " - continuing single-player\n" : "\n";
      EXPECT_NE(out.find(std::string("online: connection lost (") + c.reason + ")" + then), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("connection lost"), std::string::npos) << out;
    }
    EXPECT_EQ(net_join_again(guest.n) != 0, c.asksWhy) << out;
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
}

TEST_F(Parsed, InputsReachTheirFramesAndAnEarlyInputWaitsForItsFrame) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  std::vector<uint8_t> b;
  putMsg(b, MSG_INPUT, inputPayload(2, 0x0aaa));
  putMsg(b, MSG_INPUT, inputPayload(3, 0x0555));
  putMsg(b, MSG_INPUT, inputPayload(4, 0x0f0f));
  EXPECT_EQ(feed(b, 2), 2);  // frames 0 and 1: the delay, no buttons
  EXPECT_EQ(feed({}, 8), 3);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(guest.log.size(), 5u);
  EXPECT_EQ(guest.log[0], kNone);
  EXPECT_EQ(guest.log[1], kNone);
  // On the guest p1 is the host's mask and p2 its own.
  EXPECT_EQ(guest.log[2].first, 0x0aaa);
  EXPECT_EQ(guest.log[3].first, 0x0555);
  EXPECT_EQ(guest.log[4].first, 0x0f0f);
  for (int f = 2; f < 5; f++) EXPECT_EQ(guest.log[f].second, testBot(f - 2, guest.seed));
  // What the guest sent: its own masks from frame 2 on, one after another,
  // and the hash of frame 0.
  std::vector<uint8_t> got(4096);
  ns_sleep_ms(5);
  int len = ns_recv(fake.conn, got.data(), (int)got.size());
  ASSERT_GT(len, 0);
  uint32_t next = 2;
  int hashes = 0;
  for (int at = 0; at + 5 <= len;) {
    uint32_t l = got[at + 1] | got[at + 2] << 8 | got[at + 3] << 16 | (uint32_t)got[at + 4] << 24;
    ASSERT_LE(at + 5 + (int)l, len);
    const uint8_t* p = got.data() + at + 5;
    if (got[at] == MSG_INPUT) {
      ASSERT_EQ(l, 6u);
      EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, (int)next);
      EXPECT_EQ(p[4] | p[5] << 8, testBot(next - 2, guest.seed));
      next++;
    } else {
      EXPECT_EQ(got[at], MSG_HASH);
      EXPECT_EQ(l, 8u);
      hashes++;
    }
    at += 5 + (int)l;
  }
  EXPECT_GE(next, 7u);
  EXPECT_EQ(hashes, 1);
}

TEST_F(Parsed, AWrongHashIsADesyncAtItsFrame) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  std::vector<uint8_t> b;
  putMsg(b, MSG_HASH, hashPayload(0, 0x12345678));
  putMsg(b, MSG_HASH, hashPayload(7, 0x12345678));  // not a hash frame: ignored
  EXPECT_EQ(feed(b, 1), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest.n->desyncs, 1u);
  EXPECT_NE(out.find("online: DESYNC at frame 0 (game RAM differs between the two PCs)"), std::string::npos) << out;
  EXPECT_STREQ(guest.n->status, "online - DESYNC at frame 0");
  EXPECT_EQ(guest.n->state, NET_PLAYING);
}

// Everything the guest sent the fake host until it closed the connection,
// as messages (type and payload).
std::vector<std::pair<int, std::vector<uint8_t>>> sentUntilClosed(NsSocket s) {
  std::vector<uint8_t> all;
  uint8_t b[4096];
  for (int i = 0; i < 1000; i++) {
    int r = ns_recv(s, b, sizeof b);
    if (r == 0 || r == NS_FAIL) break;
    if (r > 0) all.insert(all.end(), b, b + r);
    else ns_wait(s, false, 5);
  }
  std::vector<std::pair<int, std::vector<uint8_t>>> msgs;
  for (size_t at = 0; at + 5 <= all.size();) {
    uint32_t l = all[at + 1] | all[at + 2] << 8 | all[at + 3] << 16 | (uint32_t)all[at + 4] << 24;
    if (at + 5 + l > all.size()) break;
    msgs.push_back({all[at], std::vector<uint8_t>(all.begin() + (long)at + 5, all.begin() + (long)(at + 5 + l))});
    at += 5 + l;
  }
  return msgs;
}

// A partner that stays connected but sends no input: while the game waits
// for it the status says so (and so the window title); only the input the
// waiting frame needs counts, not other messages or parts of one; 5 s
// without it end the link as a lost partner, so the game goes on
// single-player instead of freezing, and the partner is told why.
TEST_F(Parsed, APartnerThatSendsNoInputEndsTheLinkAfterAFewSeconds) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  EXPECT_EQ(feed({}, 4), 2);  // the two frames of the delay, then it waits for frame 2
  // Not taken by the host yet: the status says it waits for the host's
  // start, and counts the seconds.
  EXPECT_STREQ(guest.n->status, kUntaken);
  clock.advance(1200);
  EXPECT_FALSE(guest.step());
  EXPECT_STREQ(guest.n->status, (std::string(kUntaken) + " (1 s)").c_str());
  std::vector<uint8_t> b;
  putMsg(b, MSG_INPUT, inputPayload(2, 1));
  EXPECT_EQ(feed(b, 2), 1);  // frame 2 runs; frame 3 waits
  EXPECT_STREQ(guest.n->status, "online guest - player 2") << "taken, and the wait is over";
  // Other messages, and the start of an input, keep nothing alive.
  clock.advance(2000);
  b.clear();
  putMsg(b, MSG_HASH, hashPayload(7, 1));
  putMsg(b, 9, {1, 2, 3});
  EXPECT_EQ(feed(b, 1), 0);
  clock.advance(2000);
  b.clear();
  putMsg(b, MSG_INPUT, inputPayload(3, 1));
  b.resize(4);
  EXPECT_EQ(feed(b, 1), 0);
  clock.advance(999);
  EXPECT_FALSE(guest.step());
  EXPECT_EQ(guest.n->state, NET_PLAYING);
  EXPECT_STREQ(guest.n->status, "online guest - player 2 - waiting for player 1 (4 s)");
  clock.advance(1);
  EXPECT_FALSE(guest.step());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest.n->state, NET_LOST);
  EXPECT_STREQ(guest.n->status, "ended the link: no input from player 1 for 5 s");
  EXPECT_NE(out.find("online: connection lost (no input from player 1 for 5 s) - continuing single-player\n"),
            std::string::npos)
      << out;
  auto sent = sentUntilClosed(fake.conn);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().first, MSG_BYE);
  EXPECT_EQ(sent.back().second, std::vector<uint8_t>{BYE_NO_INPUT});
}

// Valid inputs that come one every 4 s never let a frame wait 5 s, but hold
// the game far below its pace: under 10 frames a second for 10 s, most of it
// spent waiting for the partner, ends the link.
TEST_F(Parsed, APartnerThatHoldsTheGameFarBelowItsPaceEndsTheLink) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  EXPECT_EQ(feed({}, 4), 2);
  int ran = 0;
  for (uint32_t f = 2; f < 6 && guest.n->state == NET_PLAYING; f++) {
    // The play loop tries the frame all the time.
    for (uint32_t t = 0; t < 4000 && guest.n->state == NET_PLAYING; t += 100) {
      EXPECT_FALSE(guest.step());
      clock.advance(100);
    }
    if (guest.n->state != NET_PLAYING) break;
    std::vector<uint8_t> b;
    putMsg(b, MSG_INPUT, inputPayload(f, 1));
    ran += feed(b, 1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, 2) << "the inputs at 4 s and 8 s let their frames run";
  EXPECT_EQ(guest.n->state, NET_LOST);
  EXPECT_STREQ(guest.n->status, "ended the link: player 1 held the game under 10 frames a second for 10 s");
  EXPECT_NE(out.find("online: connection lost (player 1 held the game under 10 frames a second for 10 s)"),
            std::string::npos)
      << out;
  auto sent = sentUntilClosed(fake.conn);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().second, std::vector<uint8_t>{BYE_TOO_SLOW});
}

// A partner that holds the game under half its speed, however it does it,
// ends the link after 30 s, the reason saying how fast the game ran: bursts
// of inputs with waits of a second or more between (each 10 s holding over
// 100 frames), or a steady trickle of inputs, as over a link too slow for
// the input delay, where the reason says which delay keeps full speed when
// the waits are as long as the round trip of a link that holds the game so,
// and that none does when they are longer. A game held only a little below
// its speed plays on.
TEST_F(Parsed, AGameHeldUnderHalfItsSpeedEndsTheLinkAfterHalfAMinute) {
  NEED_NETNS();
  enum Hint { HELD, DELAY, NO_DELAY };  // what the reason says of the link
  struct Case {
    const char* what;
    int burst;  // inputs sent at once
    uint32_t every;  // ms between the bursts, spent waiting
    bool ends;
    Hint hint;
  };
  const Case cases[] = {
      {"55 inputs every 4.9 s", 55, 4900, true, HELD},
      {"12 inputs every 1.1 s", 12, 1100, true, HELD},
      {"4 inputs every 200 ms", 4, 200, true, DELAY},
      // Waits of 0.4 s, at 15 frames a second: the round trip of a link
      // that holds the game so (6 frames in it at the input delay of 2),
      // which an input delay of 12 frames covers; 0.5 s or 0.9 s are longer
      // than the round trip the game's speed gives: no link holds the game
      // so, no delay helps, and none is named.
      {"6 inputs every 400 ms", 6, 400, true, DELAY},
      {"8 inputs every 500 ms", 8, 500, true, NO_DELAY},
      {"12 inputs every 900 ms", 12, 900, true, NO_DELAY},
      {"8 inputs every 200 ms", 8, 200, false, HELD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2, t = 0, ran = 0;
    // Two minutes' worth of the long span at most; the play loop tries the
    // waiting frame every 100 ms.
    while (t < 2 * NET_SLOW_MS + 5000 && guest.n->state == NET_PLAYING) {
      ran += (uint32_t)feed(inputs(&next, c.burst), c.burst + 1);
      for (uint32_t w = 0; w < c.every && guest.n->state == NET_PLAYING; w += 100) {
        clock.advance(100);
        t += 100;
        guest.step();
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.ends) {
      EXPECT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
      EXPECT_GT(ran * 1000.0, t * NET_FULL_SPEED / 2);
      continue;
    }
    ASSERT_EQ(guest.n->state, NET_LOST) << "held at " << ran * 1000.0 / t << " frames a second for " << t << " ms";
    EXPECT_LE(t, NET_SLOW_MS + c.every + 100) << "the game was held too long";
    EXPECT_LT(ran * 1000.0, t * NET_FULL_SPEED / 2);
    std::string reason = "the game ran at [0-9]+ frames a second for 30 s waiting for player 1";
    if (c.hint == DELAY) reason += "; an input delay of ([0-9]+) frames \\(set by the host\\) keeps full speed";
    if (c.hint == NO_DELAY) reason += "; the link is too slow even for the largest input delay \\(30 frames\\)";
    std::smatch m;
    const std::string status = guest.n->status;
    EXPECT_TRUE(std::regex_match(status, m, std::regex("ended the link: " + reason))) << status;
    EXPECT_TRUE(std::regex_search(out, std::regex("online: connection lost \\(" + reason + "\\)"))) << out;
    auto sent = sentUntilClosed(fake.conn);
    ASSERT_FALSE(sent.empty());
    if (c.hint == HELD) {
      EXPECT_EQ(sent.back().second, std::vector<uint8_t>{(uint8_t)BYE_HALF_SPEED});
      continue;
    }
    // The goodbye tells the host (which alone sets the delay) the delay the
    // guest names, or none (0), behind no wait and the seconds played.
    uint8_t delay = 0;
    if (c.hint == DELAY) {
      ASSERT_EQ(m.size(), 2u);
      delay = (uint8_t)std::stoi(m[1].str());
    }
    uint32_t played = t / 1000;
    EXPECT_EQ(sent.back().second, (std::vector<uint8_t>{(uint8_t)BYE_LINK_TOO_SLOW, 0, (uint8_t)played,
                                                        (uint8_t)(played >> 8), (uint8_t)BYE_LINK_TOO_SLOW, delay}));
  }
}

// A wait for the partner's input counts as a short wait only once it ended
// under a second: a frame that waits 0.9 s charges the partner 0.8 s of
// short waits, one that waits 1.2 s charges 1.1 s and no short wait, not
// even its first second.
TEST_F(Parsed, AWaitIsShortOnlyWhenItEndedShort) {
  NEED_NETNS();
  for (uint32_t waitMs : {900u, 1200u}) {
    SCOPED_TRACE(waitMs);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2;
    for (uint32_t t = 0; t < waitMs; t += 10) {
      clock.advance(10);
      guest.step();
    }
    ASSERT_EQ(feed(inputs(&next, 1), 2), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(guest.n->meter.partner_ms, waitMs - 100);
    EXPECT_EQ(guest.n->meter.short_ms, waitMs < 1000 ? waitMs - 100 : 0u);
  }
}

// A game held a hundredth or more below its speed for 30 s in short waits, as
// over a link a little too slow for the input delay (as many inputs in each
// round trip as the delay lets such a link carry), plays on, and says so
// once, in the log and the status, with the input delay that keeps full
// speed; at 99.8% of its speed nothing is said.
TEST_F(Parsed, AGameHeldALittleBelowItsSpeedByTheLinkSaysWhatKeepsFullSpeedOnce) {
  NEED_NETNS();
  struct Case {
    const char* what;
    int burst;
    uint32_t every;
    bool told;
  };
  const Case cases[] = {
      {"6 inputs every 112 ms (89%)", 6, 112, true},
      {"6 inputs every 102 ms (98%)", 6, 102, true},
      {"6 inputs every 100 ms (99.8%)", 6, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2;
    for (uint32_t t = 0; t < 2 * NET_SLOW_MS + 10000 && guest.n->state == NET_PLAYING;) {
      feed(inputs(&next, c.burst), c.burst + 1);
      for (uint32_t w = 0; w < c.every; w += 2) {
        clock.advance(2);
        t += 2;
        guest.step();
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
    const std::string said =
        "the game runs at [0-9]+ frames a second: the link is too slow for an input delay of 2 frames; ([0-9]+) "
        "frames \\(set by the host\\) keep full speed";
    std::regex line("online: " + said + " \\(waiting for player 1\\)\n");
    auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    const std::string status = guest.n->status;
    std::smatch m;
    if (!c.told) {
      EXPECT_EQ(lines, 0) << out;
      EXPECT_EQ(status.find("keep full speed"), std::string::npos) << status;
      continue;
    }
    EXPECT_EQ(lines, 1) << out;
    EXPECT_TRUE(std::regex_search(status, m, std::regex(" - " + said))) << status;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_GT(std::stoi(m[1].str()), 2);
    EXPECT_LE(std::stoi(m[1].str()), 5);
  }
}

// The game said to be held by the link must be held by the link: with this
// PC's own loop running 50 frames a second (5 s short of full speed in 30 s),
// the partner's short waits say the link is too slow for the input delay
// only when they are at least half of that. Held back 50 ms in each second
// (1.5 s in 30 s) nothing is said; 100 ms (3 s) is said, once.
TEST_F(Parsed, ASlowLinkIsSaidOnlyWhenItsWaitsAreMostOfWhatTheGameFellShort) {
  NEED_NETNS();
  struct Case {
    int heldSteps;  // of the 20 steps of 50 ms in each second, the first this many lack the partner's input
    bool told;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.heldSteps);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2;
    const int runSteps = 20 - c.heldSteps;
    for (uint32_t step = 0; step < (2 * NET_SLOW_MS + 5000) / 50 && guest.n->state == NET_PLAYING; step++) {
      int i = (int)(step % 20) - c.heldSteps;
      if (i < 0) {
        guest.step();
      } else {
        // 50 frames in the steps of the second that have their inputs: the
        // input of the frame after them there too, but at the second's end.
        int run = (i + 1) * 50 / runSteps - i * 50 / runSteps;
        uint32_t want = guest.n->frame + (uint32_t)run + (i + 1 < runSteps ? 1 : 0);
        if (next < want) feed(inputs(&next, (int)(want - next)), 0);
        for (int k = 0; k < run; k++) EXPECT_TRUE(guest.step());
      }
      clock.advance(50);
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
    std::regex line(
        "online: the game runs at [0-9]+ frames a second: the link is too slow for an input delay of 2 frames; [0-9]+ "
        "frames \\(set by the host\\) keep full speed \\(waiting for player 1\\)\n");
    auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, c.told ? 1 : 0) << "short waits " << guest.n->meter.short_ms << " ms\n" << out;
  }
}

// A game held below its pace ends the link only when it stood still for the
// partner at least half of the span: with this PC's own loop running 8 or 25
// frames a second, the partner's inputs held back 350 ms in each second are
// not enough (the game plays on for a minute), 550 ms are (under 10 frames a
// second for 10 s, or under half speed for 30 s).
TEST_F(Parsed, ASlowGameEndsTheLinkOnlyWhenThePartnerHeldItHalfTheTime) {
  NEED_NETNS();
  struct Case {
    int perSec;  // frames this PC's loop runs in a second
    int heldSteps;  // of the 20 steps of 50 ms in each second, the first this many lack the partner's input
    const char* reason;  // null: it plays on
    uint32_t endsBy;  // ms into the play
  };
  const Case cases[] = {
      {8, 7, nullptr, 0},
      {25, 7, nullptr, 0},
      // In waits all short (0.55 s), said as the link's.
      {8, 11, "the game ran under 10 frames a second for 10 s waiting for player 1", NET_PACE_MS + 1000},
      {25, 11, "the game ran at 2[45] frames a second for 30 s waiting for player 1", NET_SLOW_MS + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perSec << " frames, " << c.heldSteps);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2, t = 0;
    const int runSteps = 20 - c.heldSteps;
    for (uint32_t step = 0; t < 2 * NET_SLOW_MS + 5000 && guest.n->state == NET_PLAYING; step++) {
      int i = (int)(step % 20) - c.heldSteps;
      if (i < 0) {
        guest.step();
      } else {
        // The frames of the second in the steps that have their inputs: the
        // input of the frame after them there too, but at the second's end.
        int run = (i + 1) * c.perSec / runSteps - i * c.perSec / runSteps;
        uint32_t want = guest.n->frame + (uint32_t)run + (i + 1 < runSteps ? 1 : 0);
        if (next < want) feed(inputs(&next, (int)(want - next)), 0);
        for (int k = 0; k < run && guest.n->state == NET_PLAYING; k++) guest.step();
      }
      clock.advance(50);
      t += 50;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.reason) {
      EXPECT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
      continue;
    }
    ASSERT_EQ(guest.n->state, NET_LOST) << "played " << t << " ms";
    EXPECT_LE(t, c.endsBy);
    EXPECT_TRUE(std::regex_match(guest.n->status, std::regex(std::string("ended the link: ") + c.reason + ".*")))
        << guest.n->status;
  }
}

// Both PCs' play loops over a link that carries every byte `oneWay` ms late
// each way, on the fake clock: the guest is the program's own, the host a
// model of the same loop on the fake host's connection, whose game begins
// as the host's does: when the guest's first input reaches it. Each loop looks
// every millisecond and runs the frames its timer has made due (owing
// itself at most NET_CATCH_UP_MS, at most NET_PASS_FRAMES a look, the time
// of a frame that waits kept, as the play loop does), and a PC sends its
// input for the frame `delay` ahead when it first tries a frame. Runs for
// `ms` or until the guest's link ends; returns the frames the guest ran
// from the moment the host's first input reached it (`tookAt`).
struct ModelLink {
  Parsed* t = nullptr;
  uint32_t oneWay = 0;
  int delay = 0;
  double guestOwes = 0, hostOwes = 0;  // ms of frames due
  bool hostBegun = false;
  uint32_t hostFrame = 0, hostSent = 0;  // the host's next frame, and its inputs sent up to
  std::map<uint32_t, uint32_t> guestInput;  // frame -> ms its input reaches the host
  std::deque<std::pair<uint32_t, uint32_t>> toGuest;  // (ms due, frame) of the host's inputs on the way
  std::vector<uint8_t> rx;
  uint32_t ran = 0, tookAt = 0, ranAtTook = 0;
  static uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
  static void owe(double* owes) { *owes = std::min(*owes + 1.0, (double)NET_CATCH_UP_MS); }
  void guestLooks() {
    owe(&guestOwes);
    for (int k = 0; k < NET_PASS_FRAMES && guestOwes >= 1000.0 / NET_FULL_SPEED; k++) {
      if (!t->guest.step()) break;
      guestOwes -= 1000.0 / NET_FULL_SPEED;
      ran++;
    }
  }
  // The guest's inputs as they come to the fake host.
  void hostReads(uint32_t now) {
    uint8_t b[4096];
    for (int r; (r = ns_recv(t->fake.conn, b, sizeof b)) > 0;) rx.insert(rx.end(), b, b + r);
    size_t at = 0;
    for (; at + 5 <= rx.size(); at += 5 + get32(&rx[at + 1])) {
      uint32_t len = get32(&rx[at + 1]);
      if (at + 5 + len > rx.size()) break;
      if (rx[at] == MSG_INPUT && len == 6) guestInput[get32(&rx[at + 5])] = now + oneWay;
    }
    rx.erase(rx.begin(), rx.begin() + (long)at);
  }
  void hostLooks(uint32_t now) {
    auto first = guestInput.find((uint32_t)delay);
    if (!hostBegun && (first == guestInput.end() || first->second > now)) return;
    hostBegun = true;
    owe(&hostOwes);
    for (int k = 0; k < NET_PASS_FRAMES && hostOwes >= 1000.0 / NET_FULL_SPEED; k++) {
      if (hostFrame + (uint32_t)delay >= hostSent) toGuest.push_back({now + oneWay, hostSent++});
      auto in = guestInput.find(hostFrame);
      if (hostFrame >= (uint32_t)delay && (in == guestInput.end() || in->second > now)) break;
      if (in != guestInput.end()) guestInput.erase(in);
      hostFrame++;
      hostOwes -= 1000.0 / NET_FULL_SPEED;
    }
  }
  void deliver(uint32_t now) {
    std::vector<uint8_t> b;
    for (; !toGuest.empty() && toGuest.front().first <= now; toGuest.pop_front())
      putMsg(b, MSG_INPUT, inputPayload(toGuest.front().second, 1));
    if (b.empty()) return;
    if (!tookAt) {
      tookAt = now;
      ranAtTook = ran;
    }
    sendAllRaw(t->fake.conn, b);
    ns_wait(t->guest.n->sock, false, 2000);
  }
  uint32_t run(uint32_t ms, FakeClock& clock) {
    hostSent = (uint32_t)delay;
    for (uint32_t now = 0; now < ms && t->guest.n->state == NET_PLAYING; now++) {
      deliver(now);
      guestLooks();
      hostReads(now);
      hostLooks(now);
      clock.advance(1);
    }
    return ran - ranAtTook;
  }
};

// The input delay a link too slow for the default one names is the least
// that keeps full speed there. Held by the link, the game runs the input
// delay's frames and one more in half a round trip; the delay named spans
// half the round trip with a quarter of a frame to spare. Over each link
// the guest, at the default input delay, ends the link as too slow and
// names that delay; at it the game then runs at full speed from the link's
// start (the host's first input) with nothing counted, also the guest's
// wait for that first input, a round trip after its own game began, and
// one frame less falls behind (where the quarter frame to spare is not what
// it needs: 16 frames cover the 263 ms link by 3 ms, 24 the 390 ms one by
// 2). Over 60 ms each way the default delay of 3 frames keeps full speed
// itself (and 2 does not); over 540 ms no delay of 30 or fewer frames does.
// The end says how fast the game ran, blaming neither PC.
TEST_F(Parsed, TheDelayANamedLinkNeedsIsTheLeastThatKeepsFullSpeed) {
  NEED_NETNS();
  struct Case {
    uint32_t oneWay;  // ms each way
    int named;  // 0: none the program can set
    bool oneLessFallsBehind;
  };
  const Case cases[] = {{60, 3, true}, {110, 6, true}, {240, 14, true}, {263, 16, false}, {340, 20, true}, {390, 24, false}, {540, 0, false}};
  // Plays `ms`; `ran` the frames from the link's start (the host's first
  // input), in `played` ms.
  auto play = [&](const Case& c, int delay, uint32_t ms, uint32_t* ran, uint32_t* played) {
    FakeClock clock;
    guest.free_();
    fake.stop();
    guest.init(5);
    testing::internal::CaptureStdout();
    if (!connect(delay)) return std::string("no join");
    ModelLink link;
    link.t = this;
    link.oneWay = c.oneWay;
    link.delay = delay;
    *ran = link.run(ms, clock);
    *played = ms - link.tookAt;
    testing::internal::GetCapturedStdout();
    return std::string(guest.n->status);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oneWay << " ms each way");
    uint32_t ran = 0, played = 0;
    std::string status = play(c, 3, 2 * NET_SLOW_MS, &ran, &played);
    std::smatch m;
    // The link's speed, blaming neither PC.
    EXPECT_EQ(status.find("held the game"), std::string::npos) << status;
    if (!c.named) {
      EXPECT_TRUE(std::regex_search(status, std::regex("; the link is too slow even for the largest input delay \\(30 frames\\)$")))
          << status;
      continue;
    }
    if (c.named > 3) {
      // Said as the game runs (above half speed), or as the end of the link.
      ASSERT_TRUE(std::regex_search(status, m, std::regex("; (?:an input delay of )?([0-9]+) frames \\(set by the host\\) keeps? full speed$")))
          << status;
      EXPECT_EQ(std::stoi(m[1].str()), c.named) << status;
    }
    const uint32_t ms = 40000;
    for (int delay : {c.named, c.named - 1}) {
      if (delay == c.named - 1 && (!c.oneLessFallsBehind || delay < NET_MIN_DELAY)) continue;
      SCOPED_TRACE(testing::Message() << "input delay " << delay);
      status = play(c, delay, ms, &ran, &played);
      double full = played * NET_FULL_SPEED / 1000.0;
      if (delay == c.named) {
        EXPECT_GE(ran, full - 2) << status;
        EXPECT_LE(guest.n->meter.partner_ms, 100u) << status;
      } else {
        EXPECT_LT(ran, full * 0.995) << status;
      }
    }
  }
}

// The partner's allowance for stopping its game comes back only with play at
// the game's pace, half as long as that play. A partner that stops for
// almost its whole allowance, then runs a burst of frames (more than the
// short span asks for) and waits a few seconds, over and over, is dropped in
// its second stop; one that plays between its stops goes on as long as its
// play gave back what the next stop takes. Played with the limits a tenth of
// theirs (12 s to stop, spans of 1 s), so that the play takes few frames.
TEST_F(Parsed, ThePauseAllowanceComesBackOnlyWithPlayAtPace) {
  NEED_NETNS();
  net_limits.pause_ms = NET_PAUSE_MS / 10;
  net_limits.pace_ms = NET_PACE_MS / 10;
  net_limits.pace_frames = NET_PACE_FRAMES / 10;
  enum Kind { STOP, PLAY, BURST };  // BURST: 11 inputs at once, then 3 more 350 ms apart
  struct Phase {
    Kind kind;
    uint32_t ms;
  };
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    bool dropped;
  };
  const Phase burst{BURST, 1050}, stop118{STOP, 11800};
  const Case cases[] = {
      {"stops of 11.8 s with a burst and waits between",
       {burst, stop118, burst, stop118, burst, stop118, burst, stop118},
       true},
      {"a stop of 10 s, 22 s of play, a stop of 10 s", {{STOP, 10000}, {PLAY, 22000}, {STOP, 10000}}, false},
      {"a stop of 10 s, 6 s of play, a stop of 6 s", {{STOP, 10000}, {PLAY, 6000}, {STOP, 6000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2, held = 0;  // held: ms the game stood still or waited for the partner
    // The most it may be held: the allowance, what the play gave back and
    // the waits of the bursts.
    uint32_t most = net_limits.pause_ms + 100;
    for (const Phase& ph : c.phases) most += ph.kind == PLAY ? ph.ms / 2 : ph.kind == BURST ? ph.ms : 0;
    auto playing = [&] { return guest.n->state == NET_PLAYING; };
    for (const Phase& ph : c.phases) {
      if (ph.kind == STOP) {
        for (uint32_t t = 0; t < ph.ms && playing(); t += 100) {
          feed(t % 1000 ? std::vector<uint8_t>{} : pauseMsg(NET_PAUSE_MENU), 1);
          clock.advance(100);
          held += 100;
        }
        if (playing()) feed(pauseMsg(NET_PAUSE_NONE), 1);
      } else if (ph.kind == PLAY) {
        // 60 frames a second, each second's inputs in time.
        for (uint32_t t = 0; t < ph.ms && playing(); t += 1000) {
          EXPECT_EQ(feed(inputs(&next, 60), 60), 60);
          clock.advance(1000);
        }
      } else {
        feed(inputs(&next, (int)net_limits.pace_frames + 1), (int)net_limits.pace_frames + 2);
        for (uint32_t t = 0; t < ph.ms && playing(); t += 50) {
          clock.advance(50);
          held += 50;
          feed(t % 350 == 300 ? inputs(&next, 1) : std::vector<uint8_t>{}, 2);
        }
      }
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.dropped) {
      EXPECT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
      continue;
    }
    ASSERT_EQ(guest.n->state, NET_LOST) << "held for " << held << " ms";
    EXPECT_LE(held, most) << "the game was held too long";
    EXPECT_STREQ(guest.n->status,
                 "ended the link: player 1 kept its game stopped for over 12 s (a menu or dialog open)");
    auto sent = sentUntilClosed(fake.conn);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().second, std::vector<uint8_t>{BYE_PAUSED_TOO_LONG});
  }
}

// What play gives the allowance for stopping back: only a span in which the
// game ran close to its full speed and waited for the partner little. A
// partner stops 10 s, the game goes on 24 s one way, and the partner stops
// 10 s more: where that play was at the game's pace it gave back half its
// length and the second stop fits the allowance; else the link ends in it.
// The ways: this PC's own loop running 60 or 50 frames a second, each input
// there in time (the partner waited for not at all), or 60 frames a second
// with the partner's inputs held back, each second, 150 ms or 250 ms (of
// which the play loop catches up 100 ms: 5% or 15% of the time waited for
// the partner). Played with the limits a tenth of theirs (12 s to stop,
// spans of 1 s).
TEST_F(Parsed, OnlyPlayNearFullSpeedWithLittleWaitingGivesTheStopsBack) {
  NEED_NETNS();
  net_limits.pause_ms = NET_PAUSE_MS / 10;
  net_limits.pace_ms = NET_PACE_MS / 10;
  net_limits.pace_frames = NET_PACE_FRAMES / 10;
  struct Case {
    const char* what;
    int perStep;  // frames the play loop runs in each 50 ms step it has the inputs for
    int heldSteps;  // of the 20 steps of each second, the first this many have no input
    bool givesBack;
  };
  const Case cases[] = {
      {"this PC at 60 frames a second", 3, 0, true},
      {"this PC at 50 frames a second", 0, 0, false},
      {"60 frames a second, 150 ms a second held back", 4, 3, true},
      {"60 frames a second, 250 ms a second held back", 4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2;
    auto playing = [&] { return guest.n->state == NET_PLAYING; };
    auto stop = [&](uint32_t ms) {
      for (uint32_t t = 0; t < ms && playing(); t += 100) {
        feed(t % 1000 ? std::vector<uint8_t>{} : pauseMsg(NET_PAUSE_MENU), 1);
        clock.advance(100);
      }
      if (playing()) feed(pauseMsg(NET_PAUSE_NONE), 1);
    };
    stop(10000);
    ASSERT_TRUE(playing()) << guest.n->status;
    for (uint32_t step = 0; step < 24 * 20 && playing(); step++) {
      if (c.heldSteps == 0) {
        // This PC's own pace: the partner's inputs are there 30 frames ahead,
        // and the loop runs 3 frames in one step, 2 in the next (50 a
        // second) or 3 in every step.
        int run = c.perStep ? c.perStep : 2 + (int)(step % 2);
        if (next < guest.n->frame + 30) feed(inputs(&next, (int)(guest.n->frame + 30 - next)), 0);
        for (int i = 0; i < run; i++) guest.step();
      } else if ((int)(step % 20) < c.heldSteps) {
        feed({}, 1);
      } else {
        feed(inputs(&next, c.perStep), c.perStep + 1);
      }
      clock.advance(50);
    }
    ASSERT_TRUE(playing()) << guest.n->status;
    stop(10000);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.givesBack) {
      EXPECT_TRUE(playing()) << guest.n->status;
      continue;
    }
    ASSERT_FALSE(playing());
    EXPECT_STREQ(guest.n->status,
                 "ended the link: player 1 kept its game stopped for over 12 s (a menu or dialog open)");
  }
}

// The pace spans count play only: a partner's stops (its PAUSE) neither
// dilute them nor end them, so a partner that holds the game below its pace
// and stops its game now and then is dropped once the play adds up to the
// span, and the stops take from its allowance. A game slow on this PC
// itself, where each frame finds its input, is not the partner's doing and
// plays on. The play loop tries up to 6 frames in 100 ms here.
TEST_F(Parsed, ThePaceSpansCountPlayNotThePartnersStops) {
  NEED_NETNS();
  struct Case {
    const char* what;
    int perSec;  // the partner's inputs a second while it plays
    int tries;  // frames the play loop tries in 100 ms
    uint32_t playMs, stopMs;  // it plays playMs, then stops stopMs, over and over (0: no stops)
    uint32_t span;  // the span whose judgement ends the link, once the play adds up to it
    uint32_t mostMs;  // and the link ends by then
    const char* reason;  // why (null: it plays on for 90 s)
  };
  const char* hint = "; an input delay of [0-9]+ frames \\(set by the host\\) keeps full speed";
  const Case cases[] = {
      {"20 frames a second, stopping 10 s after every 20 s", 20, 6, 20000, 10000, NET_SLOW_MS, 40200,
       "the game ran at 20 frames a second for 30 s waiting for player 1"},
      {"9 frames a second, stopping 4.5 s after every 3 s", 9, 6, 3000, 4500, NET_PACE_MS, 25000,
       "the game ran under 10 frames a second for 10 s waiting for player 1"},
      {"slow here: 20 frames a second, each input in time", 20, 2, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin());
    uint32_t next = 2, t = 0, owed = 0, played = 0;
    bool stopped = false;
    while (t < 90000 && guest.n->state == NET_PLAYING) {
      uint32_t at = c.stopMs ? t % (c.playMs + c.stopMs) : 0;
      std::vector<uint8_t> b;
      if (c.stopMs && at >= c.playMs) {
        if (!stopped || at % 1000 == 0) b = pauseMsg(NET_PAUSE_MENU);
        stopped = true;
      } else {
        if (stopped) b = pauseMsg(NET_PAUSE_NONE);
        stopped = false;
        owed += (uint32_t)c.perSec;
        std::vector<uint8_t> in = inputs(&next, (int)(owed / 10));
        owed %= 10;
        b.insert(b.end(), in.begin(), in.end());
        played += 100;
      }
      feed(b, stopped ? 1 : c.tries);
      clock.advance(100);
      t += 100;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.reason) {
      EXPECT_EQ(guest.n->state, NET_PLAYING) << guest.n->status;
      continue;
    }
    ASSERT_EQ(guest.n->state, NET_LOST) << "played " << played << " ms in " << t << " ms";
    EXPECT_GE(played, c.span) << "ended before the play added up to the span";
    EXPECT_LE(t, c.mostMs) << "the game was held too long";
    EXPECT_TRUE(std::regex_match(guest.n->status, std::regex(std::string("ended the link: ") + c.reason + hint)))
        << guest.n->status;
  }
}

// A partner that says its game stands still while the inputs it sent before
// still run this game holds nothing meanwhile: those frames count as play in
// their own time, and only the waits count as its stop. Bursts of 255 inputs
// run under a stop, with waits under 5 s between, hold the game under half
// its speed, which ends the link after 30 s (not once the allowance for
// stops is spent, minutes later). The play loop runs at most 6 frames in
// 100 ms here.
TEST_F(Parsed, FramesRunWhileThePartnerSaysItStopsCountAsPlay) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rejoin());
  uint32_t next = 2, t = 0, ran = 0, waited = 0;
  bool stopped = false;
  while (t < 2 * NET_SLOW_MS && guest.n->state == NET_PLAYING) {
    std::vector<uint8_t> b;
    if (!stopped && waited >= 4900) {
      b = pauseMsg(NET_PAUSE_MENU);
      std::vector<uint8_t> burst = inputs(&next, 255);
      b.insert(b.end(), burst.begin(), burst.end());
      stopped = true;
    } else if (stopped && guest.n->frame + 1 >= next) {
      b = pauseMsg(NET_PAUSE_NONE);
      stopped = false;
      waited = 0;
    } else if (stopped && t % 1000 == 0) {
      b = pauseMsg(NET_PAUSE_MENU);
    }
    ran += (uint32_t)feed(b, 6);
    clock.advance(100);
    t += 100;
    if (!stopped) waited += 100;
  }
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(guest.n->state, NET_LOST) << "held at " << ran * 1000.0 / t << " frames a second for " << t << " ms";
  EXPECT_LE(t, NET_SLOW_MS + 5000) << "the game was held too long";
  EXPECT_LT(ran * 1000.0, t * NET_FULL_SPEED / 2);
  EXPECT_TRUE(std::regex_match(
      guest.n->status,
      std::regex("ended the link: the game ran at [0-9]+ frames a second for 30 s waiting for player 1")))
      << guest.n->status;
  auto sent = sentUntilClosed(fake.conn);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().second, std::vector<uint8_t>{BYE_HALF_SPEED});
}

// A partner whose game stands still (a menu or dialog open) and says so is
// waited for, the status saying why, and play goes on when it does; a
// partner that stays stopped too long in all, or falls quiet while stopped,
// is gone and told why. Stopping again at once does not start its allowance
// afresh.
TEST_F(Parsed, APartnerWhoseGameStandsStillIsWaitedForUpToABound) {
  NEED_NETNS();
  struct Case {
    const char* what;
    uint32_t stopped;  // ms the partner stays stopped, telling every second
    bool quiet;  // it says so once only
    bool again;  // it goes on and stops again at once, for as long
    const char* reason;
    int bye;
  };
  const Case cases[] = {
      {"eight seconds", 8000, false, false, nullptr, -1},
      {"a minute and a half", 90000, false, false, nullptr, -1},
      {"over two minutes", 121000, false, false,
       "player 1 kept its game stopped for over 2 minutes (a menu or dialog open)", BYE_PAUSED_TOO_LONG},
      {"twice a minute and a bit, with no play between", 65000, false, true,
       "player 1 kept its game stopped for over 2 minutes (a menu or dialog open)", BYE_PAUSED_TOO_LONG},
      {"quiet while stopped", 8000, true, false, "no word from player 1 for 5 s while its game stood still",
       BYE_NO_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guest.free_();
    fake.stop();
    guest.init(5);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connect());
    EXPECT_EQ(feed({}, 4), 2);
    EXPECT_EQ(feed(pauseMsg(NET_PAUSE_MENU), 1), 0);
    EXPECT_STREQ(guest.n->status, "online guest - player 2 - player 1 has a menu open (0 s)");
    for (int round = 0; round < (c.again ? 2 : 1); round++) {
      if (round == 1) {
        std::vector<uint8_t> b = pauseMsg(NET_PAUSE_NONE);
        std::vector<uint8_t> again = pauseMsg(NET_PAUSE_DIALOG);
        b.insert(b.end(), again.begin(), again.end());
        feed(b, 1);
      }
      for (uint32_t t = 0; t < c.stopped && guest.n->state == NET_PLAYING; t += 500) {
        clock.advance(500);
        feed(c.quiet || t % 1000 ? std::vector<uint8_t>{} : pauseMsg(round ? NET_PAUSE_DIALOG : NET_PAUSE_MENU), 1);
      }
    }
    if (!c.reason) {
      EXPECT_EQ(guest.n->state, NET_PLAYING);
      char want[128];
      snprintf(want, sizeof want, "online guest - player 2 - player 1 has a menu open (%u s)", c.stopped / 1000);
      EXPECT_STREQ(guest.n->status, want);
      std::vector<uint8_t> b = pauseMsg(NET_PAUSE_NONE);
      putMsg(b, MSG_INPUT, inputPayload(2, 7));
      putMsg(b, MSG_INPUT, inputPayload(3, 7));
      EXPECT_EQ(feed(b, 4), 2) << "play goes on";
      EXPECT_STREQ(guest.n->status, "online guest - player 2");
      clock.advance(4000);
      EXPECT_FALSE(guest.step());
      EXPECT_EQ(guest.n->state, NET_PLAYING) << "the wait is counted afresh";
      testing::internal::GetCapturedStdout();
      continue;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(guest.n->state, NET_LOST);
    EXPECT_EQ(std::string(guest.n->status), std::string("ended the link: ") + c.reason);
    EXPECT_NE(out.find(std::string("online: connection lost (") + c.reason + ")"), std::string::npos) << out;
    auto sent = sentUntilClosed(fake.conn);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().second, std::vector<uint8_t>{(uint8_t)c.bye});
  }
}

// The guest is connected once the host took it as its partner: its first
// input or PAUSE. A host that sends it away after the game came, before
// that, is a host that did not start the game: the guest's line says so with
// the host's reason (or that it gave none this version knows), never that it
// was connected.
TEST_F(Parsed, TheGuestIsConnectedOnlyOnceTheHostTookIt) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* line;  // what the guest says then
  };
  std::vector<uint8_t> input, heldBye, unknownBye;
  putMsg(input, MSG_INPUT, inputPayload(2, 1));
  putMsg(heldBye, MSG_BYE, {BYE_HELD, 12});
  putMsg(unknownBye, MSG_BYE, {202});
  const char* connected = "online: connected, playing as player 2 (input delay 2 frames)\n";
  const Case cases[] = {
      {"the host's first input", input, connected},
      {"the host's game stands still", pauseMsg(NET_PAUSE_MENU), connected},
      {"a goodbye with its reason", heldBye,
       "the host stopped before the game started: the host's game stood still too long for callers that did not play "
       "- try again in 12 s"},
      {"a goodbye with a reason this version does not know", unknownBye,
       "the host stopped before the game started: the host gave no reason this version knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rejoin(false));
    std::string joined = testing::internal::GetCapturedStdout();
    EXPECT_EQ(joined.find("online: connected"), std::string::npos) << joined;
    testing::internal::CaptureStdout();
    feed(c.bytes, 2);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.line == connected) {
      EXPECT_EQ(out.find(connected), 0u) << out;
      EXPECT_EQ(guest.n->state, NET_PLAYING);
    } else {
      EXPECT_EQ(out, std::string("online: ") + c.line + "\n");
      EXPECT_STREQ(guest.n->status, c.line);
      EXPECT_EQ(guest.n->state, NET_LOST);
    }
  }
}

// A partner that stops its game and goes on over and over fills no log: the
// lines about the partner (the link's end among them) are NET_CALLER_LINES a
// minute at most, and at the end of the link the log says how many it left
// out.
TEST_F(Parsed, APartnerThatStopsAndGoesOnOverAndOverFillsNoLog) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  EXPECT_EQ(feed({}, 4), 2);
  for (int k = 0; k < 40 && guest.n->state == NET_PLAYING; k++) {
    feed(pauseMsg(NET_PAUSE_MENU), 1);
    clock.advance(1100);
    feed({}, 1);  // "player 1 has a menu open - the game waits"
    feed(pauseMsg(NET_PAUSE_NONE), 1);  // "player 1 goes on after 1 s"
  }
  EXPECT_EQ(guest.n->state, NET_PLAYING);
  net_close(guest.n);
  std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("\nonline: ", at)) != std::string::npos; at++)
    if (out.compare(at + 9, 9, "player 1 ") == 0 || out.compare(at + 9, 10, "connected,") == 0) lines++;
  EXPECT_EQ(lines, 30u) << out;  // 30 lines a minute
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("online: ([0-9]+) more lines about partners in the last minute were left "
                                           "out of the log\n")))
      << out;
  EXPECT_EQ(lines + std::stoul(m[1].str()), 82u) << "connected, two lines for each stop, and the link's end";
}

// A partner that says its game stands still and goes on again and again,
// but never sends the input the waiting frame needs: the moments it stood
// still are not counted, the rest of the wait is, so it cannot hold the game
// by flicking its pause; a quick pause and go-on in one piece is no reprieve
// either.
TEST_F(Parsed, APartnerThatFlicksItsPauseWithoutInputsEndsTheLink) {
  NEED_NETNS();
  const uint32_t pausedMs[] = {0, 100, 900};
  for (uint32_t paused : pausedMs) {
    SCOPED_TRACE(paused);
    guest.free_();
    fake.stop();
    guest.init(5);
    FakeClock clock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connect());
    EXPECT_EQ(feed({}, 4), 2);
    // Every second: stop, wait `paused`, go on; 6 s of waiting in all
    // outside the stops.
    for (int i = 0; i < 60 && guest.n->state == NET_PLAYING; i++) {
      feed(pauseMsg(NET_PAUSE_MENU), 1);
      clock.advance(paused);
      feed(pauseMsg(NET_PAUSE_NONE), 1);
      clock.advance(1000 - paused);
      feed({}, 1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(guest.n->state, NET_LOST);
    EXPECT_STREQ(guest.n->status, "ended the link: no input from player 1 for 5 s");
    EXPECT_EQ(guest.n->frame, 2u);
  }
}

// While this PC's own game stands still (a dialog open here) the game waits
// on this PC's account: a partner whose game stood still meanwhile and went
// on before this PC did is not charged for that time against its 2 minutes.
TEST_F(Parsed, ThisPCsOwnStopIsNotChargedToThePartner) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(partnerInMenu(clock));
  // Three minutes of a dialog here; the partner goes on after two and a half.
  for (int t = 0; t < 180 && guest.n->state == NET_PLAYING; t++) {
    if (t == 150) {
      sendAllRaw(fake.conn, pauseMsg(NET_PAUSE_NONE));
      ns_wait(guest.n->sock, false, 2000);
      ns_sleep_ms(5);
    }
    net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
    clock.advance(1000);
  }
  net_resume(guest.n);
  feed(pauseMsg(NET_PAUSE_MENU), 1);
  clock.advance(1000);
  feed({}, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest.n->state, NET_PLAYING) << out;
  EXPECT_EQ(out.find("connection lost"), std::string::npos) << out;
}

// The partner's stop counts up to the moment this PC's own stop begins, even
// when the play loop last looked a while before (a box held it): after this
// PC goes on, the status shows the partner's stop with that time in it.
TEST_F(Parsed, ThePartnersStopCountsUpToThisPCsOwnStop) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(partnerInMenu(clock));
  clock.advance(2000);  // no frame looked at meanwhile
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  clock.advance(5000);  // this PC's own stop: the partner's time stands
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  net_resume(guest.n);
  feed(pauseMsg(NET_PAUSE_MENU), 1);  // told again, as every second
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(guest.n->state, NET_PLAYING) << out;
  EXPECT_STREQ(guest.n->status, "online guest - player 2 - player 1 has a menu open (3 s)") << out;
}

// The status's version moves at each change of its text and only then (a
// window title that shows the status is made again when it moved), and
// never goes back, not even when the record is cleared for a new join.
TEST_F(Parsed, TheStatusVersionMovesWhenTheStatusChanges) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(partnerInMenu(clock));
  std::string text = guest.n->status;
  uint32_t version = guest.n->status_version;
  auto moved = [&]() {
    bool changed = text != guest.n->status, moves = version != guest.n->status_version;
    EXPECT_EQ(moves, changed) << text << " -> " << guest.n->status;
    text = guest.n->status;
    version = guest.n->status_version;
    return changed;
  };
  feed({}, 1);  // the same second of the partner's menu
  EXPECT_FALSE(moved());
  clock.advance(1000);
  feed({}, 1);
  EXPECT_TRUE(moved());
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  EXPECT_TRUE(moved());
  net_resume(guest.n);
  EXPECT_TRUE(moved());
  uint32_t before = guest.n->status_version;
  net_close(guest.n);
  fake.stop();
  EXPECT_FALSE(net_join(guest.n, "127.0.0.1", guest.s, 1000));  // nobody listens now
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(guest.n->status_version, before) << guest.n->status << "\n" << out;
}

// This PC's own game stands still (a menu open here): the link is served,
// the partner told why every second and when the game goes on; a goodbye
// that arrives meanwhile is read and says the true cause.
TEST_F(Parsed, ThisPCsGameStandingStillIsToldAndTheLinkServed) {
  NEED_NETNS();
  FakeClock clock;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  EXPECT_EQ(feed({}, 4), 2);
  for (int i = 0; i < 6; i++) {
    net_pause(guest.n, guest.s, NET_PAUSE_MENU);
    clock.advance(400);
  }
  const std::string menu = " - paused: a menu is open here, player 1 waits";
  EXPECT_EQ(guest.n->status, kUntaken + menu);
  net_resume(guest.n);
  EXPECT_STREQ(guest.n->status, kUntaken);
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  // The host's first input, read while the game stands still: the guest
  // plays as player 2 from now on, the note still behind it.
  std::vector<uint8_t> b;
  putMsg(b, MSG_INPUT, inputPayload(2, 1));
  sendAllRaw(fake.conn, b);
  ns_wait(guest.n->sock, false, 2000);
  ns_sleep_ms(5);
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  EXPECT_STREQ(guest.n->status, "online guest - player 2 - paused: a dialog is open here, player 1 waits");
  b.clear();
  putMsg(b, MSG_BYE, {BYE_PAUSED_TOO_LONG});
  sendAllRaw(fake.conn, b);
  ns_wait(guest.n->sock, false, 2000);
  ns_sleep_ms(5);
  net_pause(guest.n, guest.s, NET_PAUSE_DIALOG);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest.n->state, NET_LOST);
  EXPECT_STREQ(guest.n->status, "partner disconnected: player 1 waited over 2 minutes for a menu or dialog here");
  std::vector<std::vector<uint8_t>> pauses;
  for (auto& m : sentUntilClosed(fake.conn))
    if (m.first == MSG_PAUSE) pauses.push_back(m.second);
  // Six polls 0.4 s apart: told at once and again 1.2 s later (a second
  // had passed), then that the game goes on, then the dialog.
  const std::vector<std::vector<uint8_t>> want = {
      {NET_PAUSE_MENU}, {NET_PAUSE_MENU}, {NET_PAUSE_NONE}, {NET_PAUSE_DIALOG}};
  EXPECT_EQ(pauses, want);
  (void)out;
}

// A partner that stops reading: sends give up after their time limit and the
// link ends, instead of this PC waiting for ever; this PC ended it, and its
// title says so.
TEST_F(Parsed, APartnerThatStopsReadingEndsTheLinkAndTheGoodbyeIsBounded) {
  NEED_NETNS();
  for (int bye = 0; bye < 2; bye++) {
    SCOPED_TRACE(bye ? "goodbye" : "lockstep send");
    guest.free_();
    fake.stop();
    guest.init(5);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connect());
    int small = 4096;
    setsockopt(guest.n->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fake.conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Fill the guest's way out until the socket takes nothing more.
    std::vector<uint8_t> junk(4096, 0);
    int stuck = 0;
    for (int i = 0; i < 100000 && stuck < 50; i++) {
      if (ns_send(guest.n->sock, junk.data(), (int)junk.size()) == NS_AGAIN) {
        stuck++;
        ns_sleep_ms(1);
      }
    }
    ASSERT_EQ(stuck, 50);
    FakeClock clock(250);
    if (bye) {
      uint32_t t0 = fakeNow;
      net_close(guest.n);
      EXPECT_LE(fakeNow - t0, NET_BYE_MS + 250) << "the goodbye may take 1 s at most";
      EXPECT_EQ(guest.n->state, NET_OFF);
      EXPECT_EQ(guest.n->sock, NS_INVALID);
      testing::internal::GetCapturedStdout();
    } else {
      std::vector<uint8_t> b;
      for (uint32_t f = 2; f < 12; f++) putMsg(b, MSG_INPUT, inputPayload(f, 1));
      sendAllRaw(fake.conn, b);
      ns_sleep_ms(5);
      for (int i = 0; i < 20 && guest.n->state == NET_PLAYING; i++) guest.step();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(guest.n->state, NET_LOST);
      EXPECT_NE(out.find("online: connection lost (player 1 did not take what this PC sent for 1 s)"),
                std::string::npos)
          << out;
      EXPECT_STREQ(guest.n->status, "ended the link: player 1 did not take what this PC sent for 1 s");
    }
  }
}

// A partner that keeps sending after the goodbye (a broken or hostile
// program) does not keep this PC from closing: what is read after the
// goodbye is bounded, not only the time spent waiting for more. Counted in
// bytes: the partner's sends stop at once when the close is done, and get no
// further than the socket buffers hold beyond the bytes the close reads.
TEST_F(Parsed, APartnerThatKeepsSendingDoesNotHoldUpTheClose) {
  NEED_NETNS();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(connect());
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> sent{0};
  const uint64_t most = 64ull << 20;
  std::thread flood([&] {
    std::vector<uint8_t> junk(1 << 20, 0x55);
    // Until the close is done, or far beyond the bound so that a broken close
    // ends.
    while (!closed && sent < 64 * most) {
      int r = ns_send(fake.conn, junk.data(), (int)junk.size());
      if (r == NS_FAIL) return;
      if (r > 0) sent += (uint64_t)r;
      else ns_wait(fake.conn, true, 1);
    }
  });
  net_close(guest.n);
  closed = true;
  flood.join();
  testing::internal::GetCapturedStdout();
  EXPECT_LT(sent.load(), most) << "the close went on reading while the partner sent";
  EXPECT_EQ(guest.n->state, NET_OFF);
  EXPECT_EQ(guest.n->sock, NS_INVALID);
}

// The hash after frame 0 cannot be sent, because the partner has reset the
// connection or stopped reading: the link ends at once rather than carrying
// on with half a message on the stream. A reset is the connection's end
// ("send failed"); a partner that took nothing for the send's second is
// this PC's own end of the link, said so in its title.
TEST_F(Parsed, AHashThatCannotBeSentEndsTheLink) {
  NEED_NETNS();
  for (int stalled = 0; stalled < 2; stalled++) {
    SCOPED_TRACE(stalled ? "partner stops reading" : "partner reset the connection");
    guest.free_();
    fake.stop();
    guest.init(5);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connect());
    if (stalled) {
      int small = 4096;
      setsockopt(guest.n->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fake.conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::vector<uint8_t> junk(4096, 0);
      int stuck = 0;
      for (int i = 0; i < 100000 && stuck < 50; i++) {
        if (ns_send(guest.n->sock, junk.data(), (int)junk.size()) == NS_AGAIN) {
          stuck++;
          ns_sleep_ms(1);
        }
      }
      ASSERT_EQ(stuck, 50);
    } else {
      linger lg{1, 0};
      setsockopt(fake.conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ns_close(&fake.conn);
      ns_wait(guest.n->sock, false, 2000);
      ns_sleep_ms(5);
    }
    FakeClock clock(250);
    guest.n->frame = 1;  // frame 0 has run: its hash is due
    net_after_frame(guest.n, guest.s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(guest.n->state, NET_LOST);
    EXPECT_EQ(guest.n->sock, NS_INVALID);
    // The host never took this PC as its partner: there is no game to go on with.
    const std::string why = stalled ? "player 1 did not take what this PC sent for 1 s" : "send failed";
    EXPECT_NE(out.find("online: connection lost (" + why + ")\n"), std::string::npos) << out;
    EXPECT_EQ(std::string(guest.n->status), (stalled ? "ended the link: " : "partner disconnected: ") + why);
  }
}

}  // namespace

TBQ_NETNS_MAIN()
