// The handshake of the online link, from both ends, against fake peers that
// send what a broken or hostile program might send.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <span>
#include <thread>

#include "net_internal.h"
#include "test_net_common.h"

namespace {

constexpr uint32_t kCrc = kLinkCrc;
constexpr int kPort = 7845;

struct Link : LinkTest {};

// The guest joins a fake host that answers its HELLO with `reply` and hangs
// up; the guest's log goes to `out`, its HELLO to `hello`. The join must
// fail, leaving the record closed and the guest's machine untouched.
void joinFailing(Net* net, Snes* snes, const std::vector<uint8_t>& reply, std::string* out,
                 std::vector<uint8_t>* hello) {
  std::vector<uint8_t> before = stateOf(snes);
  FakeHost host;
  host.start(kPort, reply, true);
  testing::internal::CaptureStdout();
  bool ok = net_join(net, "127.0.0.1", snes, 5000);
  *out = testing::internal::GetCapturedStdout();
  host.stop();
  *hello = host.hello;
  EXPECT_FALSE(ok);
  EXPECT_EQ(net->state, NET_OFF);
  EXPECT_EQ(net->sock, NS_INVALID);
  EXPECT_TRUE(stateOf(snes) == before) << "the guest's machine must stay untouched";
}

// ---- the host's side: what a connecting program must send ----

struct HelloCase {
  const char* what;
  std::vector<uint8_t> bytes;
  const char* reason;
  bool close;  // the caller closes its side after the bytes
};

std::vector<HelloCase> helloCases() {
  std::vector<HelloCase> c;
  auto add = [&](const char* what, std::vector<uint8_t> b, const char* reason, bool close = false) {
    c.push_back({what, std::move(b), reason, close});
  };
  std::vector<uint8_t> b;
  putMsg(b, MSG_HELLO, helloPayload(kCrc, "TBQ1NET2"));
  add("wrong magic", b, "not this game");
  b.clear();
  putMsg(b, MSG_HELLO, helloPayload(kCrc + 1));
  add("another ROM", b, "different ROM");
  b.clear();
  {
    auto p = helloPayload(kCrc);
    p.pop_back();
    putMsg(b, MSG_HELLO, p);
  }
  add("hello of 11 bytes", b, "not this game");
  b.clear();
  {
    auto p = helloPayload(kCrc);
    p.push_back(0);
    putMsg(b, MSG_HELLO, p);
  }
  add("hello of 13 bytes", b, "not this game");
  b.clear();
  putMsg(b, MSG_STATE, helloPayload(kCrc));
  add("another type first", b, "not this game");
  b.clear();
  putMsg(b, MSG_HELLO, helloPayload(kCrc), 0xffffffffLL);
  add("huge length", b, "not this game");
  b.clear();
  // The host search's question (lan_search.cpp), answered with a BYE.
  putMsg(b, MSG_BYE, {});
  add("a goodbye first", b, "a host search asked whether a game is here");
  b.clear();
  // A caller that goes away is not called another program.
  add("closes at once", b, "it closed the connection without a HELLO", true);
  putMsg(b, MSG_HELLO, helloPayload(kCrc));
  b.resize(10);
  add("closes after half a HELLO", b, "it closed the connection before its HELLO was complete", true);
  b.clear();
  putMsg(b, MSG_HELLO, helloPayload(kCrc, "TBQ1NET2"));
  b.resize(14);
  add("closes after a wrong magic", b, "not this game", true);
  return c;
}

TEST_F(Link, HostRejectsEveryBadHelloAndKeepsWaiting) {
  NEED_NETNS();
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  for (const HelloCase& c : helloCases()) {
    SCOPED_TRACE(c.what);
    NsSocket s = connectLoopback(kPort);
    ASSERT_NE(s, NS_INVALID);
    ASSERT_TRUE(sendAllRaw(s, c.bytes));
    if (c.close) shutdown(s, SHUT_WR);
    testing::internal::CaptureStdout();
    bool closed = false;
    for (int i = 0; i < 3000 && !closed; i++) {
      net_host_poll(net, snes);
      closed = closedNow(s);
      if (!closed) ns_sleep_ms(1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("online: rejected a connection (") + c.reason + ")"), std::string::npos) << out;
    EXPECT_EQ(net->state, NET_HOST_WAITING);
    EXPECT_TRUE(closed) << "the host must close a rejected connection";
    ns_close(&s);
  }
}

// A caller that sends nothing, or trickles a valid HELLO a byte at a time, is
// dropped when 5 s have passed since the accept; until then every poll
// returns at once, so the host's game goes on.
TEST_F(Link, SilentOrTricklingCallerIsDroppedByTheOverallDeadline) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  for (int trickle = 0; trickle < 2; trickle++) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    NsSocket s = connectLoopback(kPort);
    ASSERT_NE(s, NS_INVALID);
    for (int i = 0; i < 2000 && net->handshake.callers[0].sock == NS_INVALID; i++) {
      EXPECT_FALSE(net_host_poll(net, snes));
      ns_sleep_ms(1);
    }
    ASSERT_NE(net->handshake.callers[0].sock, NS_INVALID);
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    testing::internal::CaptureStdout();
    // Five steps of 999 ms: one byte each, still pending after 4995 ms.
    for (int step = 0; step < 5; step++) {
      if (trickle) {
        ASSERT_TRUE(sendAllRaw(s, {hello[step]})) << testing::internal::GetCapturedStdout();
      }
      clock.advance(999);
      for (int i = 0; i < 20; i++) EXPECT_FALSE(net_host_poll(net, snes));
      EXPECT_NE(net->handshake.callers[0].sock, NS_INVALID);
    }
    clock.advance(5);
    EXPECT_FALSE(net_host_poll(net, snes));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(net->handshake.callers[0].sock, NS_INVALID);
    EXPECT_NE(out.find(trickle ? "online: rejected a connection (its HELLO was not complete within 5 s)"
                               : "online: rejected a connection (it sent nothing within 5 s)"),
              std::string::npos)
        << out;
    EXPECT_EQ(net->state, NET_HOST_WAITING);
    EXPECT_TRUE(peerClosed(s));
    ns_close(&s);
  }
}

// Silent callers from many addresses, more of them than the host serves at
// once, never keep a real guest out: the host takes them all side by side
// and makes room by dropping the one that waits longest, once it waited
// half a second; a guest that came while they were all newer is told to
// call again in 2 s, and is in when it calls again then, as the program
// does by itself.
TEST_F(Link, SilentCallersDoNotKeepARealGuestOut) {
  NEED_NETNS();
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  testing::internal::CaptureStdout();
  std::vector<NsSocket> silent;
  for (int i = 0; i < 5 * NET_CALLERS; i++) {
    NsSocket s = connectFrom(kPort, 0x7f000101 + (uint32_t)i);
    ASSERT_NE(s, NS_INVALID) << testing::internal::GetCapturedStdout();
    silent.push_back(s);
    for (int k = 0; k < 3; k++) EXPECT_FALSE(net_host_poll(net, snes));
  }
  Snes* guestMachine = testMachine();
  Net* guest = (Net*)calloc(1, sizeof(Net));
  std::atomic<bool> done{false};
  bool joined = false;
  int calls = 0;
  std::thread th([&] {
    for (uint32_t again = 0; !joined && calls < 3; calls++) {
      ns_sleep_ms(again);
      joined = net_join(guest, "127.0.0.1", guestMachine, 3000);
      again = joined ? 0 : net_join_again(guest);
    }
    uint16_t p1, p2;
    if (joined) net_next_frame(guest, 0, &p1, &p2);  // it plays: its first input goes out
    done = true;
  });
  bool playing = false;
  for (int i = 0; i < 20000 && !(done && playing); i++) {
    if (net_host_poll(net, snes)) playing = true;
    ns_sleep_ms(1);
  }
  th.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(joined) << out;
  EXPECT_TRUE(playing);
  EXPECT_LE(calls, 2) << out;
  // The room was made by dropping a silent caller, told there were too
  // many callers (no wait: it lost its place), not by a place they left.
  int dropped = 0;
  for (NsSocket& s : silent) {
    uint8_t got[NET_HEADER + 1] = {};
    dropped += recvAllRaw(s, got, sizeof got, 10) && got[0] == MSG_BYE && got[1] == 1 && got[2] == 0 &&
               got[NET_HEADER] == BYE_CROWDED;
  }
  EXPECT_GE(dropped, 1) << out;
  for (NsSocket& s : silent) ns_close(&s);
  net_close(guest);
  free(guest);
  snes_free(guestMachine);
}

// A program that sends a proper HELLO, takes the state, plays its first
// input and then falls silent does not freeze the host's game: 5 s without
// the input a frame waits for and the host goes back to waiting for a
// partner, telling the program why.
TEST_F(Link, AGuestThatFallsSilentInLockstepSendsTheHostBackToWaiting) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  NsSocket s = connectLoopback(kPort);
  ASSERT_NE(s, NS_INVALID);
  std::vector<uint8_t> hello;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  ASSERT_TRUE(sendAllRaw(s, hello));
  testing::internal::CaptureStdout();
  std::vector<uint8_t> junk(1 << 16), game;
  bool playing = false, answered = false;
  for (int i = 0; i < 20000 && !playing; i++) {
    playing = net_host_poll(net, snes);
    int r;
    while ((r = ns_recv(s, junk.data(), (int)junk.size())) > 0) game.insert(game.end(), junk.begin(), junk.begin() + r);
    if (game.size() == gameBytes(snes) && !answered) {
      ASSERT_TRUE(sendAllRaw(s, answerTo(game, 3))) << testing::internal::GetCapturedStdout();
      answered = true;
    }
    ns_sleep_ms(1);
  }
  ASSERT_TRUE(playing) << testing::internal::GetCapturedStdout();
  uint16_t p1, p2;
  for (int f = 0; f < 4; f++) EXPECT_TRUE(net_next_frame(net, 0, &p1, &p2));  // the delay, and its one input
  EXPECT_FALSE(net_next_frame(net, 0, &p1, &p2));
  clock.advance(4999);
  EXPECT_FALSE(net_next_frame(net, 0, &p1, &p2));
  EXPECT_EQ(net->state, NET_PLAYING);
  EXPECT_STREQ(net->status, "online host - player 1 - waiting for player 2 (4 s)");
  // Bytes that are no input keep nothing alive.
  std::vector<uint8_t> noise;
  putMsg(noise, 9, {1, 2, 3});
  putMsg(noise, MSG_HASH, hashPayload(7, 1));
  noise.push_back(MSG_INPUT);
  ASSERT_TRUE(sendAllRaw(s, noise)) << testing::internal::GetCapturedStdout();
  ns_sleep_ms(5);
  EXPECT_FALSE(net_next_frame(net, 0, &p1, &p2));
  EXPECT_EQ(net->state, NET_PLAYING);
  clock.advance(1);
  EXPECT_FALSE(net_next_frame(net, 0, &p1, &p2));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(net->state, NET_HOST_WAITING);
  EXPECT_NE(out.find("online: connection lost (no input from player 2 for 5 s)"), std::string::npos) << out;
  EXPECT_EQ(std::string(net->status).rfind("ended the link: no input from player 2 for 5 s - hosting at ", 0), 0u)
      << net->status;
  // The program is told why: a goodbye that says no input came.
  std::vector<uint8_t> rest;
  for (int i = 0; i < 500; i++) {
    int r = ns_recv(s, junk.data(), (int)junk.size());
    if (r == 0) break;
    if (r > 0) rest.insert(rest.end(), junk.begin(), junk.begin() + r);
    else ns_sleep_ms(2);
  }
  ASSERT_GE(rest.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(rest.end() - 6, rest.end()),
            (std::vector<uint8_t>{MSG_BYE, 1, 0, 0, 0, BYE_NO_INPUT}));
  ns_close(&s);
}

// A caller that greets properly and then never plays (it reads nothing, or
// reads the state and sends nothing) is no partner: a real guest calling at
// the same time is sent the same machine and becomes the partner at once,
// and the caller is told that the host plays with another partner.
TEST_F(Link, ACallerThatNeverPlaysDoesNotKeepARealGuestOut) {
  NEED_NETNS();
  for (int reads = 0; reads < 2; reads++) {
    SCOPED_TRACE(reads ? "it reads the state" : "it reads nothing");
    net_close(net);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(net_host_listen(net, kPort, 3)) << testing::internal::GetCapturedStdout();
    NsSocket fake = connectLoopback(kPort);
    ASSERT_NE(fake, NS_INVALID) << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    ASSERT_TRUE(sendAllRaw(fake, hello)) << testing::internal::GetCapturedStdout();
    std::vector<uint8_t> fromHost;
    uint8_t buf[65536];
    auto readFake = [&] {
      int r;
      while (reads && (r = ns_recv(fake, buf, sizeof buf)) > 0) fromHost.insert(fromHost.end(), buf, buf + r);
    };
    for (int i = 0; i < 200 && !net_holds_game(net); i++) {
      net_host_poll(net, snes);
      ns_sleep_ms(1);
    }
    ASSERT_TRUE(net_holds_game(net)) << "the game stands still once a caller is sent it\n"
                                     << testing::internal::GetCapturedStdout();
    Snes* guestMachine = testMachine();
    Net* guest = (Net*)calloc(1, sizeof(Net));
    std::atomic<bool> done{false};
    bool joined = false;
    std::thread th([&] {
      joined = net_join(guest, "127.0.0.1", guestMachine, 3000);
      uint16_t p1, p2;
      if (joined) net_next_frame(guest, 0, &p1, &p2);
      done = true;
    });
    bool playing = false;
    uint32_t t0 = ns_ticks();
    for (int i = 0; i < 20000 && !(done && playing); i++) {
      if (net_host_poll(net, snes)) playing = true;
      readFake();
      ns_sleep_ms(1);
    }
    th.join();
    uint32_t took = ns_ticks() - t0;
    for (int i = 0; i < 200 && reads; i++) {
      int r = ns_recv(fake, buf, sizeof buf);
      if (r == 0) break;
      if (r > 0) fromHost.insert(fromHost.end(), buf, buf + r);
      else ns_sleep_ms(5);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(joined) << out;
    EXPECT_TRUE(playing);
    EXPECT_LT(took, 3000u) << "the real guest waited for the caller";
    EXPECT_TRUE(stateOf(snes) == stateOf(guestMachine));
    EXPECT_NE(out.find("online: turned away a caller (already playing with a partner)"), std::string::npos) << out;
    if (reads) {
      ASSERT_GE(fromHost.size(), 7u);
      EXPECT_EQ(std::vector<uint8_t>(fromHost.end() - 7, fromHost.end()),
                (std::vector<uint8_t>{MSG_BYE, 2, 0, 0, 0, BYE_BUSY, NET_BUSY_WAIT_MS / 1000}));
    }
    ns_close(&fake);
    net_close(guest);
    free(guest);
    snes_free(guestMachine);
  }
}

// A lone caller that takes the state and never plays: the host's game stands
// still meanwhile, the title saying why, and 5 s after its HELLO the caller
// is dropped, its address waits before it is served again, and the game goes
// on from where it stood.
TEST_F(Link, ACallerThatNeverPlaysIsDroppedAndTheGameGoesOn) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  NsSocket s = connectLoopback(kPort);
  ASSERT_NE(s, NS_INVALID);
  std::vector<uint8_t> hello;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  ASSERT_TRUE(sendAllRaw(s, hello));
  testing::internal::CaptureStdout();
  std::vector<uint8_t> before = stateOf(snes);
  size_t got = 0, want = gameBytes(snes);
  std::vector<uint8_t> junk(1 << 16);
  for (int i = 0; i < 20000 && got < want; i++) {
    EXPECT_FALSE(net_host_poll(net, snes));
    int r;
    while ((r = ns_recv(s, junk.data(), (int)junk.size())) > 0) got += (size_t)r;
    ns_sleep_ms(1);
  }
  ASSERT_EQ(got, want) << testing::internal::GetCapturedStdout();
  EXPECT_FALSE(net_host_poll(net, snes));
  EXPECT_TRUE(net_holds_game(net));
  EXPECT_STREQ(net->status, "player 2 is joining - the game waits");
  clock.advance(NET_SERVE_MS - 1);
  EXPECT_FALSE(net_host_poll(net, snes));
  EXPECT_TRUE(net_holds_game(net));
  clock.advance(1);
  EXPECT_FALSE(net_host_poll(net, snes));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(net_holds_game(net));
  EXPECT_EQ(net->state, NET_HOST_WAITING);
  EXPECT_STREQ(net->status, net->wait_status);
  EXPECT_NE(out.find("online: dropped a caller that was sent the game (it did not start playing within 5 s)\n"
                     "online: 127.0.0.1 was sent the game and did not play: it is not served again for 60 s\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("online: connected"), std::string::npos) << out;
  EXPECT_TRUE(stateOf(snes) == before);
  EXPECT_TRUE(peerClosed(s));
  ns_close(&s);
}

// A caller with a proper HELLO that then reads nothing: the host's machine
// state goes out a piece per poll, no poll waits for the caller, and the caller
// is dropped when its time to take the game, counted from its HELLO, passes.
// Every look at the fake clock moves it 100 ms on, so a poll that waited for
// room in the socket would show as seconds of fake time.
TEST_F(Link, AGuestThatDoesNotReadTheStateIsDroppedWithoutStoppingTheHost) {
  NEED_NETNS();
  ASSERT_TRUE(net_host_listen(net, kPort, 3));
  int small = 4096;  // the accepted connection inherits this send buffer
  setsockopt(net->listen_sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  NsSocket s = connectLoopback(kPort, small);
  ASSERT_NE(s, NS_INVALID);
  std::vector<uint8_t> hello;
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  ASSERT_TRUE(sendAllRaw(s, hello));
  ns_sleep_ms(5);
  FakeClock clock(100);
  testing::internal::CaptureStdout();
  uint32_t accepted = 0, longest = 0;
  int pendingPolls = 0, playing = 0;
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; i++) {
    uint32_t before = fakeNow;
    if (net_host_poll(net, snes) || net->state != NET_HOST_WAITING) playing++;
    if (fakeNow - before > longest) longest = fakeNow - before;
    if (net->handshake.callers[0].sock != NS_INVALID) {
      if (pendingPolls++ == 0) accepted = net->handshake.callers[0].since;
    } else if (pendingPolls > 0) {
      dropped = true;
    }
  }
  uint32_t spent = fakeNow - accepted;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LE(longest, 1000u) << "a poll waited for the caller";
  EXPECT_EQ(playing, 0);
  ASSERT_TRUE(dropped);
  EXPECT_GE(pendingPolls, 10) << "the state goes out over many polls";
  EXPECT_GE(spent, NET_SERVE_MS);
  EXPECT_LE(spent, NET_SERVE_MS + 1000) << "dropped at the deadline";
  EXPECT_NE(out.find("online: dropped a caller that was sent the game (it did not take the game within 5 s)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("online: connected"), std::string::npos) << out;
  EXPECT_EQ(net->sock, NS_INVALID);
  // What did arrive is the start of the STATE message.
  uint8_t head[5];
  ASSERT_TRUE(recvAllRaw(s, head, 5));
  EXPECT_EQ(head[0], MSG_STATE);
  EXPECT_EQ(head[1] | head[2] << 8 | head[3] << 16 | (uint32_t)head[4] << 24,
            (uint32_t)snes_saveState(snes, nullptr) + 1);
  EXPECT_TRUE(peerClosed(s));
  ns_close(&s);
}

// ---- the guest's side: what a host must send back ----

struct StateCase {
  const char* what;
  int delay;
  int sizeChange;  // bytes added to (or removed from) the state
  int64_t lenOverride;
  int type;
  bool breakMagic;
  const char* message;
  const char* detail;  // a second line, or null
  size_t cut = 0;  // the host hangs up this many bytes before the end of what it sends
};

TEST_F(Link, GuestChecksTheStateBeforeLoadingIt) {
  NEED_NETNS();
  const char* noGame = "online: the host did not send the game (is it running this same ROM?)";
  const char* noLoad = "online: could not load the host's game state\n";
  const char* size = "online: the host sent ";
  const char* delay = "online: the host asked for an input delay of ";
  const char* cut = "online: the host stopped sending the game after ";
  // All of the game came, the receipt behind it did not: the host cut this
  // PC without a word (or stopped), and it is called again to learn which.
  const char* cutAfter = "online: the host ended the connection after sending all 266 KB of the game, without saying why\n";
  const StateCase cases[] = {
      {"a hash instead of the state", 3, 0, -1, MSG_HASH, false, noGame, nullptr},
      {"state one byte long", 3, 0, -1, MSG_STATE, false, noGame, nullptr},
      {"state one byte too long", 3, 1, -1, MSG_STATE, false, noLoad, size},
      {"state one byte short", 3, -1, -1, MSG_STATE, false, noLoad, size},
      {"announced length 0xffffffff", 3, 0, 0xffffffffLL, MSG_STATE, false, noLoad, size},
      {"announced length 64 MiB", 3, 0, 64LL << 20, MSG_STATE, false, noLoad, size},
      {"input delay 0", 0, 0, -1, MSG_STATE, false, noLoad, delay},
      {"input delay 31", 31, 0, -1, MSG_STATE, false, noLoad, delay},
      {"input delay 255", 255, 0, -1, MSG_STATE, false, noLoad, delay},
      {"broken state header", 3, 0, -1, MSG_STATE, true, noLoad, nullptr},
      {"the host hangs up halfway through the state", 3, 0, -1, MSG_STATE, false, cut, nullptr, 100000},
      {"the host hangs up before the receipt", 3, 0, -1, MSG_STATE, false, cutAfter, nullptr,
       NET_HEADER + NET_RECEIPT_LEN},
      {"the host hangs up inside the receipt", 3, 0, -1, MSG_STATE, false, cutAfter, nullptr, 3},
  };
  Snes* hostMachine = testMachine();
  rr_runFrames(hostMachine, 3);
  std::vector<uint8_t> good = stateOf(hostMachine);
  snes_free(hostMachine);
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> payload = {(uint8_t)c.delay};
    if (strcmp(c.what, "state one byte long") != 0) payload.insert(payload.end(), good.begin(), good.end());
    if (c.sizeChange > 0) payload.push_back(0);
    if (c.sizeChange < 0) payload.pop_back();
    if (c.breakMagic) payload[1] ^= 0xff;
    std::vector<uint8_t> reply;
    putMsg(reply, c.type, payload, c.lenOverride);
    if (c.lenOverride >= 0) reply.resize(5 + 100);  // a header and a little
    else putMsg(reply, MSG_RECEIPT, {8, 7, 6, 5, 4, 3, 2, 1});
    reply.resize(reply.size() - c.cut);
    std::string out;
    std::vector<uint8_t> greeted;
    joinFailing(net, snes, reply, &out, &greeted);
    size_t at = out.find(c.message);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(net_join_again(net) != 0, c.message == cutAfter) << out;
    if (c.detail && at != std::string::npos) {
      EXPECT_EQ(out.find(c.detail), at + strlen(c.message)) << "the detail follows: " << out;
    }
    // The guest did send a proper HELLO.
    std::vector<uint8_t> hello;
    putMsg(hello, MSG_HELLO, helloPayload(kCrc));
    EXPECT_EQ(greeted, hello);
  }
}

// The call made to learn why the host ended the connection once the game
// had come: a host that hangs up, or that no longer listens, stopped; one
// that says why is told as after the game.
TEST_F(Link, TheCallThatAsksWhyTellsAHostThatDoesNotAnswer) {
  NEED_NETNS();
  const char* gone = "online: the host ended the connection after the game came and then did not answer\n";
  std::vector<uint8_t> bye;
  putMsg(bye, MSG_BYE, {BYE_BUSY});
  struct Case {
    const char* what;
    bool listens;
    std::vector<uint8_t> reply;
    const char* said;
  } cases[] = {
      {"it hangs up", true, {}, gone},
      {"nothing listens", false, {}, gone},
      {"it says why", true, bye, "online: the host stopped before the game started: another player joined first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_close(net);
    memset(net, 0, sizeof *net);
    net->join_turn.asks_why = true;
    std::string out;
    if (c.listens) {
      std::vector<uint8_t> greeted;
      joinFailing(net, snes, c.reply, &out, &greeted);
    } else {
      testing::internal::CaptureStdout();
      EXPECT_FALSE(net_join(net, "127.0.0.1", snes, 5000));
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_FALSE(net->join_turn.asks_why) << "one call asks why";
  }
}

// The payload of a host's BYE, sent before the state or in place of the
// receipt behind it (`afterState`), and what the guest then tells.
struct ByeCase {
  std::vector<uint8_t> bye;
  bool afterState;
  const char* told;
};

// The guest calls a host that sends it away as each case says: its line
// (and the status the user is shown) is the case's.
void expectTold(Net* net, Snes* snes, std::span<const ByeCase> cases) {
  Snes* hostMachine = testMachine();
  std::vector<uint8_t> state = stateMessage(hostMachine, 3);
  state.resize(state.size() - NET_HEADER - NET_RECEIPT_LEN);  // the STATE message alone
  snes_free(hostMachine);
  for (const ByeCase& c : cases) {
    SCOPED_TRACE(c.told);
    std::vector<uint8_t> reply = c.afterState ? state : std::vector<uint8_t>{};
    putMsg(reply, MSG_BYE, c.bye);
    std::string out;
    std::vector<uint8_t> greeted;
    joinFailing(net, snes, reply, &out, &greeted);
    EXPECT_STREQ(net->status, c.told);
    EXPECT_NE(out.find(std::string("online: ") + c.told + "\n"), std::string::npos) << out;
  }
}

// A host that sends the guest away says why in its goodbye; the guest's
// line (and the status the user is shown) gives that reason, and the wait
// the host asks for, and says when the host gave a reason this version
// does not know.
TEST_F(Link, GuestSaysWhyTheHostSentItAway) {
  NEED_NETNS();
  const ByeCase cases[] = {
      {{BYE_BUSY}, false, "the host is already playing with a partner"},
      {{BYE_CROWDED}, false, "the host has too many callers at once"},
      {{BYE_OTHER_ROM}, false, "the host runs a different ROM"},
      {{BYE_BROKEN}, false, "the host could not read what this PC sent"},
      {{BYE_LATE}, false, "the host gave up: this PC did not take the game within 5 s"},
      {{BYE_HELD, 42}, false, "the host's game stood still too long for callers that did not play - try again in 42 s"},
      {{BYE_COOLING, 60}, false, "a PC at this address was sent the game lately and did not play - try again in 60 s"},
      {{BYE_ACCOUNT, 42}, false, "a PC at this address held the host's game too long lately - try again in 42 s"},
      // Past 255 s: the byte 255, then the seconds as uint16.
      {{BYE_ACCOUNT, 255, 0x22, 0x01},
       false,
       "a PC at this address held the host's game too long lately - try again in 290 s"},
      {{BYE_HOST_STILL, 217}, false, "the host's game stood still too long lately for other PCs - try again in 217 s"},
      // A host of this version asks at most 310 s; what a host asks beyond
      // that is shown as its word.
      {{BYE_ACCOUNT, 255, 0x36, 0x01},
       false,
       "a PC at this address held the host's game too long lately - try again in 310 s"},
      {{BYE_ACCOUNT, 255, 0x37, 0x01},
       false,
       "a PC at this address held the host's game too long lately - try again in 310 s (the host asked for 311 s)"},
      {{BYE_HOST_STILL, 255, 0xff, 0xff},
       false,
       "the host's game stood still too long lately for other PCs - try again in 310 s (the host asked for 65535 s)"},
      {{BYE_BUSY, 10}, false, "the host is already playing with a partner - try again in 10 s"},
      // Behind the wait, how long the partner has played: seconds under 2
      // minutes, else whole minutes.
      {{BYE_BUSY, 10, 119, 0}, false, "the host is already playing with a partner (for 119 s so far) - try again in 10 s"},
      {{BYE_BUSY, 10, 0x67, 0x02}, false,
       "the host is already playing with a partner (for 10 minutes so far) - try again in 10 s"},
      {{BYE_TURN, 3}, false, "callers told to wait before this PC come first - try again in 3 s"},
      // A wait in the line longer than the longest is told in parts: the
      // longest, then the host's reckoning of the whole in seconds (65535:
      // beyond it). A reckoning no longer than the wait is no part.
      {{BYE_TURN, 255, 0x36, 0x01}, false, "callers told to wait before this PC come first - try again in 310 s"},
      {{BYE_TURN, 255, 0x36, 0x01, 0x36, 0x01},
       false,
       "callers told to wait before this PC come first - try again in 310 s"},
      {{BYE_TURN, 255, 0x36, 0x01, 0x37, 0x01},
       false,
       "callers told to wait before this PC come first, about 311 s in all by the host's reckoning - try again in 310 "
       "s"},
      {{BYE_TURN, 255, 0x36, 0x01, 0xff, 0xff},
       false,
       "callers told to wait before this PC come first, for longer than the host reckons - try again in 310 s"},
      // Sent away for room promised to another, with or without parts.
      {{BYE_TURN, 65, 0, 0, netlink::kForPromise},
       false,
       "the room the host gives callers is promised to another caller told to wait - try again in 65 s"},
      {{BYE_TURN, 255, 0x36, 0x01, 0x90, 0x01, netlink::kForPromise},
       false,
       "the room the host gives callers is promised to another caller told to wait, about 400 s in all by the host's "
       "reckoning - try again in 310 s"},
      // Called before the time it was told, and held by that time only.
      {{BYE_TURN, 9, 0, 0, netlink::kCalledEarly},
       false,
       "a PC at this address called before its turn's time - try again in 9 s"},
      // Came at its time, held by a later one another PC at its address was given.
      {{BYE_TURN, 20, 0, 0, netlink::kToldLater},
       false,
       "another PC at this address was given a later time for its turn - try again in 20 s"},
      {{}, false, "the host ended the connection before it sent the game"},
      {{200}, false, "the host gave no reason this version knows"},
      {{202, 30}, false, "the host gave no reason this version knows - try again in 30 s"},
  };
  expectTold(net, snes, cases);
}

// Sent away for its last game with the host, too short to count as play
// or ended as too slow, the guest says how that game ended.
TEST_F(Link, GuestSaysHowItsLastGameWithTheHostEnded) {
  NEED_NETNS();
  const ByeCase cases[] = {
      // This PC's last game with the host was too short to count as play:
      // how long it was played (uint16 after the wait) and, when the host
      // ended it, with which goodbye and the input delay that helps.
      {{BYE_LEFT_EARLY, 46, 18, 0},
       false,
       "a PC at this address left its last game here after 18 s of play (a PC that leaves within 2 minutes waits 1 "
       "minute) - try "
       "again in 46 s"},
      {{BYE_LEFT_EARLY, 255, 0, 1, 0x2c, 0x01},
       false,
       "a PC at this address left its last game here after 300 s of play (a PC that leaves within 2 minutes waits 1 "
       "minute) - try "
       "again in 256 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 11},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play; an input "
       "delay of 11 frames (set "
       "by the host) keeps full speed - try again in 59 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 0},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play; the link is "
       "too slow even for "
       "the largest input delay (30 frames) - try again in 59 s"},
      {{BYE_ENDED_EARLY, 40, 31, 0, BYE_HALF_SPEED, 0},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 31 s of play - try again in "
       "40 s"},
      {{BYE_ENDED_EARLY, 50, 7, 0, BYE_NO_INPUT, 0},
       false,
       "the host ended the last game here of a PC at this address after 7 s of play: player 1 got no input from that "
       "PC for 5 s - try "
       "again in 50 s"},
      {{BYE_ENDED_EARLY, 50, 7, 0, 201, 0},
       false,
       "the host ended the last game here of a PC at this address after 7 s of play - try again in 50 s"},
      // A goodbye cut short says no seconds of play; a delay the program
      // cannot set (1 to 30 frames) is not given as advice.
      {{BYE_LEFT_EARLY, 46},
       false,
       "a PC at this address left its last game here too soon (a PC that leaves within 2 minutes waits 1 minute) - try "
       "again in 46 "
       "s"},
      {{BYE_ENDED_EARLY, 59, 30},
       false,
       "the host ended the last game here of a PC at this address too soon - try again in 59 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 30},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play; an input "
       "delay of 30 frames (set by the host) keeps full speed - try again in 59 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 1},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play; an input "
       "delay of 1 frames (set by the host) keeps full speed - try again in 59 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 31},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play - try again in "
       "59 s"},
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW, 200},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play - try again in "
       "59 s"},
      // Its account spent by a game the host ended as too slow for the input
      // delay: that game, as for a short one, behind the wait.
      {{BYE_ACCOUNT, 196, 0x18, 0x01, BYE_LINK_TOO_SLOW, 7},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 280 s of play; an input "
       "delay of 7 frames "
       "(set by the host) keeps full speed - try again in 196 s"},
      {{BYE_ACCOUNT, 255, 0x2c, 0x01, 0x18, 0x01, BYE_LINK_TOO_SLOW, 0},
       false,
       "the last game here of a PC at this address ran too slowly: the host ended it after 280 s of play; the link is "
       "too slow even for "
       "the largest input delay (30 frames) - try again in 300 s"},
      {{BYE_ACCOUNT, 42, 0x18, 0x01, BYE_HALF_SPEED, 0},
       false,
       "a PC at this address held the host's game too long lately - try again in 42 s"},
  };
  expectTold(net, snes, cases);
}

// Sent away as a link too slow to send the game, one that stalled, or one
// that waits for the room its link needs, with no game of its own cut: the
// host keeps that wait and room by address, so the guest says it of a PC at
// this address (this one on an earlier call, or another behind the same
// router), with the rates; never as this PC's own link (that is said on
// the call made again after a cut). A stall is said of the link between
// the PCs, as it may be the host's end, with the advice that helps.
TEST_F(Link, GuestToldWhatTheLinkAtItsAddressDidSaysItOfAPCThere) {
  NEED_NETNS();
  const ByeCase cases[] = {
      // After the wait the rate the host needs, then the rate that went, in
      // kbit/s (uint16 each; 0: the link stalled).
      {{BYE_SEND_TOO_SLOW, 57, 250, 0, 0x90, 0}, false,
       "the link of a PC at this address was too slow to send the game: about 144 kbit/s of it came lately, and the "
       "host needs about 250 kbit/s upstream to send it in time - try again in 57 s"},
      {{BYE_SEND_TOO_SLOW, 57, 0xe8, 0x03}, false,
       "the link of a PC at this address was too slow to send the game: the host needs about 1000 kbit/s upstream to "
       "send it in time - try again in 57 s"},
      {{BYE_SEND_TOO_SLOW, 57}, false,
       "the link of a PC at this address was too slow to send the game - try again in 57 s"},
      {{BYE_SEND_TOO_SLOW, 60, 250, 0, 0, 0}, false,
       "the link between the PCs stalled while the host sent the game to a PC at this address, and the host gave up "
       "on it (a steadier network, or a freer upstream at the host, helps) - try again in 60 s"},
      // Behind the rates, a byte that says the side the game went to took
      // no more (nothing lost or in flight): the host knows that of a PC
      // at this address, and says it so.
      {{BYE_SEND_TOO_SLOW, 60, 250, 0, 0, 0, 1}, false,
       "a PC at this address took no more of the game it was sent, with nothing lost on the way, and the host gave up "
       "on it - try again in 60 s"},
      {{BYE_HELD, 55, 89, 0, 250, 0}, false,
       "the host's time for callers ran short: at about 250 kbit/s the link of a PC at this address takes 8.9 s of "
       "the 10 s a minute the host gives callers, and the host has room for that later - try again in 55 s"},
      // Told so in place of the receipt, after the whole game came: another
      // PC's transfer made the address wait.
      {{BYE_SEND_TOO_SLOW, 60, 250, 0, 0x90, 0}, true,
       "the host stopped before the game started: the link of a PC at this address was too slow to send the game: "
       "about 144 kbit/s of it came lately, and the host needs about 250 kbit/s upstream to send it in time - try "
       "again in 60 s"},
  };
  expectTold(net, snes, cases);
}

// A goodbye in place of the receipt behind the state: the host stopped
// before the game started, and why.
TEST_F(Link, GuestSaysWhyTheHostStoppedBeforeTheGameStarted) {
  NEED_NETNS();
  const ByeCase cases[] = {
      {{BYE_HELD, 9},
       true,
       "the host stopped before the game started: the host's game stood still too long for callers that did not play "
       "- try again in 9 s"},
      {{BYE_LATE},
       true,
       "the host stopped before the game started: the host gave up: this PC had the game but did not start playing "
       "within 5 s"},
      {{BYE_BUSY}, true, "the host stopped before the game started: another player joined first"},
      {{BYE_LEFT_EARLY, 60, 5, 0},
       true,
       "the host stopped before the game started: a PC at this address left its last game here after 5 s of play (a PC "
       "that leaves "
       "within 2 minutes waits 1 minute) - try again in 60 s"},
      {{202}, true, "the host stopped before the game started: the host gave no reason this version knows"},
  };
  expectTold(net, snes, cases);
}

// A guest sent away with a wait calls again by itself at its told time
// (net_join_again): the whole seconds the goodbye says; a host with too many
// callers at once, which names no wait, 2 s later; never a wait longer than
// a host of this version asks (310 s), nor after a goodbye without a wait.
// A wait for room that the host tells as those 310 s, or a wait told in
// parts, is shown as that time "or later".
TEST_F(Link, AGuestSentAwayCallsAgainAtTheToldTime) {
  NEED_NETNS();
  struct Case {
    std::vector<uint8_t> bye;
    uint32_t againMs;
    bool orLater = false;
  };
  const Case cases[] = {
      {{BYE_CROWDED}, 2000},
      {{BYE_TURN, 3}, 3000},
      {{BYE_OTHER_ROM}, 0},
      {{BYE_CROWDED, 7}, 7000},
      {{BYE_ACCOUNT, 255, 0x36, 0x01}, 310000},
      {{BYE_ACCOUNT, 255, 0x37, 0x01}, 0},
      {{BYE_BUSY, 10}, 10000},
      {{BYE_BUSY}, 0},
      // Too slow to send the game, or held for room its link needs: the
      // same 310 s at most.
      {{BYE_SEND_TOO_SLOW, 255, 0x36, 0x01, 250, 0, 150, 0}, 310000},
      {{BYE_SEND_TOO_SLOW, 255, 0x37, 0x01, 250, 0, 150, 0}, 0},
      {{BYE_HELD, 254, 89, 0, 250, 0}, 254000},
      {{BYE_HELD, 255, 0x35, 0x01, 89, 0, 250, 0}, 309000},
      {{BYE_HELD, 255, 0x36, 0x01, 89, 0, 250, 0}, 310000, true},
      {{BYE_HELD, 255, 0x37, 0x01, 89, 0, 250, 0}, 0, false},
      {{BYE_TURN, 255, 0x36, 0x01, 0x80, 0x01}, 310000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reason " << (int)c.bye[0] << ", " << c.bye.size() << " bytes");
    std::vector<uint8_t> reply;
    putMsg(reply, MSG_BYE, c.bye);
    std::string out;
    std::vector<uint8_t> greeted;
    joinFailing(net, snes, reply, &out, &greeted);
    EXPECT_EQ(net_join_again(net), c.againMs) << out;
    EXPECT_EQ(net->join_turn.or_later, c.orLater) << out;
  }
}

// A host that accepts and then stays silent, or sends the state a few bytes
// at a time, is given up when the guest's one handshake deadline passes.
TEST_F(Link, GuestGivesUpOnASilentOrTricklingHost) {
  NEED_NETNS();
  for (int trickle = 0; trickle < 2; trickle++) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    FakeClock clock(500);  // every look at the clock moves it 0.5 s on
    NsSocket l = listenLoopback(kPort);
    std::atomic<bool> done{false};
    std::vector<uint8_t> head;
    putMsg(head, MSG_STATE, {}, snes_saveState(snes, nullptr) + 1);
    std::thread th([&] {
      NsSocket c = acceptWait(l);
      uint8_t hello[17];
      recvAllRaw(c, hello, 17);
      if (trickle) sendAllRaw(c, head);
      while (!done) {
        if (trickle) sendAllRaw(c, {3});
        ns_sleep_ms(2);
      }
      ns_close(&c);
    });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(net_join(net, "127.0.0.1:7845", snes, 5000));
    std::string out = testing::internal::GetCapturedStdout();
    done = true;
    th.join();
    ns_close(&l);
    EXPECT_NE(out.find("online: the host did not send the game"), std::string::npos) << out;
    EXPECT_EQ(net->state, NET_OFF);
  }
}

TEST_F(Link, JoinAddressesAndRefusedConnects) {
  NEED_NETNS();
  struct Case {
    const char* address;
    const char* message;
  };
  // No host listens anywhere: a refused connect is seen at once from the
  // socket's error, not after the 10 s limit.
  const Case cases[] = {
      {"127.0.0.1", "online: nothing listens at 127.0.0.1:7845 (a wrong port, or the host has not started)\n"},
      {"127.0.0.1:9000", "online: nothing listens at 127.0.0.1:9000 (a wrong port, or the host has not started)\n"},
      {"localhost:9001", "online: nothing listens at localhost:9001 (a wrong port, or the host has not started)\n"},
      {"127.0.0.1:http", "online: cannot find 127.0.0.1"},
      {"127.0.0.1:0", "online: cannot find 127.0.0.1"},
      {"127.0.0.1:65536", "online: cannot find 127.0.0.1"},
      {"127.0.0.1:", "online: cannot find 127.0.0.1"},
      {"", "online: cannot find "},
  };
  FakeClock clock(100);  // each look at the clock: 100 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    uint32_t t0 = fakeNow;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(net_join(net, c.address, snes, 10000));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_LT(fakeNow - t0, 1000u) << "a refused connect must not wait for the time-out";
    EXPECT_EQ(net->state, NET_OFF);
  }
  // A run kept on the loopback address (--loopback, --hidden-test) refuses
  // any other address without trying it, and says so of that address, not
  // that it is no address of this PC's (it may well be one).
  net_loopback_only = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(net_join(net, "10.9.0.2", snes, 10000));
  std::string out = testing::internal::GetCapturedStdout();
  net_loopback_only = false;
  EXPECT_NE(out.find("online: 10.9.0.2 is not this PC's loopback address (127.x.x.x), and this run keeps online "
                     "play on that address (as --loopback, --hidden-test and --nettest do)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(net->state, NET_OFF);
}

TEST_F(Link, GuestConnectsToTheGivenPort) {
  NEED_NETNS();
  struct Case {
    const char* address;
    int port;
  };
  const Case cases[] = {{"127.0.0.1:9000", 9000}, {"127.0.0.1", 7845}, {"localhost:7846", 7846}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    NsSocket l = listenLoopback(c.port);
    ASSERT_NE(l, NS_INVALID);
    std::vector<uint8_t> hello;
    std::thread th([&] {
      NsSocket s = acceptWait(l);
      hello.resize(17);
      if (!recvAllRaw(s, hello.data(), 17)) hello.clear();
      ns_close(&s);  // then hang up: the guest fails after the HELLO
    });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(net_join(net, c.address, snes, 5000));
    testing::internal::GetCapturedStdout();
    th.join();
    ns_close(&l);
    EXPECT_EQ(hello.size(), 17u);
  }
}

// Drops the capability to bind ports below 1024 from this process (a forked
// child): such a bind then fails with "Permission denied".
bool dropBindCapability() {
  struct {
    uint32_t version;
    int pid;
  } head = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
  struct {
    uint32_t effective, permitted, inheritable;
  } data[2];
  if (syscall(SYS_capget, &head, data) != 0) return false;
  const uint32_t bind = 1u << 10;  // CAP_NET_BIND_SERVICE
  data[0].effective &= ~bind;
  data[0].permitted &= ~bind;
  data[0].inheritable &= ~bind;
  return syscall(SYS_capset, &head, data) == 0;
}

// A port that cannot be opened says why, in the log line and in the status
// the caller shows the user; only a port that is taken is called "in use".
TEST_F(Link, ListeningFailsWithTheRealReason) {
  NEED_NETNS();
  ASSERT_TRUE(net_host_listen(net, kPort, 2));
  struct Case {
    const char* what;
    int port;
    bool noCapability;
    const char* line;
    const char* status;
  };
  const Case cases[] = {
      {"taken", kPort, false, "online: cannot listen on port 7845 (Address already in use)",
       "port 7845 is already in use (is another copy hosting?)"},
      {"no port", 0, false, "online: cannot listen on port 0 (not a port number)",
       "0 is not a port number (1 to 65535)"},
      {"not allowed", 80, true, "online: cannot listen on port 80 (Permission denied)",
       "port 80 cannot be opened: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in a child, so that the dropped capability stays there.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (c.noCapability && !dropBindCapability()) _exit(3);
      Net* other = (Net*)calloc(1, sizeof(Net));
      bool ok = net_host_listen(other, c.port, 2);
      printf("status: %s\n", other->status);
      fflush(stdout);
      _exit(ok ? 2 : other->state == NET_OFF ? 0 : 4);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)r);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3) {
      ADD_FAILURE() << "cannot drop the capability to bind low ports";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("status: ") + c.status), std::string::npos) << text;
  }
}

TEST_F(Link, ClosingWhileWaitingClosesTheListeningSocket) {
  NEED_NETNS();
  ASSERT_TRUE(net_host_listen(net, kPort, 2));
  net_close(net);
  EXPECT_EQ(net->state, NET_OFF);
  EXPECT_EQ(net->listen_sock, NS_INVALID);
  EXPECT_EQ(connectLoopback(kPort), NS_INVALID) << "nobody may listen any more";
}

TEST(LinkRecord, ClosingAZeroRecordTouchesNoSocket) {
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  // A record of zero bytes has socket fields 0; fd 0 must survive.
  Net* n = (Net*)calloc(1, sizeof(Net));
  net_close(n);
  EXPECT_EQ(n->state, NET_OFF);
  EXPECT_EQ(n->sock, NS_INVALID);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  free(n);
  close(fd);
}

// A signal that arrives while the socket layer waits does not end the wait:
// it goes on for the rest of its time and sees the datagram that comes later.
volatile sig_atomic_t g_signals = 0;
void countSignal(int) { g_signals = g_signals + 1; }

TEST(NetSys, AWaitGoesOnAfterASignal) {
  NEED_NETNS();
  NsSocket rx = ns_udp_socket();
  ASSERT_TRUE(ns_bind(rx, NS_LOOPBACK, 7900));
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = countSignal;  // no SA_RESTART: the wait sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;
  pthread_t waiter = pthread_self();
  std::atomic<bool> stop{false};
  std::thread th([&] {
    for (int i = 0; i < 40 && !stop; i++) {
      pthread_kill(waiter, SIGUSR1);
      ns_sleep_ms(2);
    }
    NsSocket tx = ns_udp_socket();
    uint8_t b = 1;
    ns_sendto(tx, &b, 1, NS_LOOPBACK, 7900);
    ns_close(&tx);
  });
  int r = ns_wait(rx, false, 10000);
  stop = true;
  th.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(g_signals, 0);
  EXPECT_EQ(r, 1) << "the wait ended early";
  ns_close(&rx);
}


// A goodbye about a last game the host ended as too slow for the input delay
// that is cut short before the input delay that keeps full speed says none:
// neither a delay nor that no delay helps.
TEST_F(Link, AGoodbyeCutShortBeforeItsInputDelaySaysNone) {
  NEED_NETNS();
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{BYE_ENDED_EARLY, 59, 30, 0, BYE_LINK_TOO_SLOW},
       "the last game here of a PC at this address ran too slowly: the host ended it after 30 s of play - try again in "
       "59 s"},
      {{BYE_ACCOUNT, 196, 0x18, 0x01, BYE_LINK_TOO_SLOW},
       "the last game here of a PC at this address ran too slowly: the host ended it after 280 s of play - try again "
       "in 196 s"},
  };
  for (const auto& [bye, told] : cases) {
    SCOPED_TRACE(told);
    std::vector<uint8_t> reply;
    putMsg(reply, MSG_BYE, bye);
    std::string out;
    std::vector<uint8_t> greeted;
    joinFailing(net, snes, reply, &out, &greeted);
    EXPECT_STREQ(net->status, told);
  }
}

// A host that sends the whole game and its receipt, takes the receipt
// back and then sends the guest away, told to wait (its callers' time ran
// out meanwhile, or another PC at the guest's address took the game too
// slowly, which makes the address wait): the guest says the true cause, and
// its join's turn holds the told wait, so that the program calls again by
// itself then, as after a refused join, and does not play on alone.
TEST_F(Link, AGuestSentAwayAfterTheGameCameKeepsTheToldWait) {
  NEED_NETNS();
  struct Case {
    std::vector<uint8_t> bye;
    uint32_t againMs;
    const char* why;  // what the status says behind the wait
  };
  const Case cases[] = {
      {{BYE_HELD, 7}, 7000, "the host's game stood still too long for callers that did not play"},
      {{BYE_SEND_TOO_SLOW, 58, 250, 0, 0x90, 0}, 58000,
       "the link of a PC at this address was too slow to send the game: about 144 kbit/s of it came lately, and the "
       "host needs about 250 kbit/s upstream to send it in time"},
  };
  Snes* hostMachine = testMachine();
  std::vector<uint8_t> game = stateMessage(hostMachine, 3);
  snes_free(hostMachine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    NsSocket l = listenLoopback(kPort);
    ASSERT_NE(l, NS_INVALID);
    std::thread host([&] {
      NsSocket a = acceptWait(l);
      uint8_t hello[NET_HEADER + NET_HELLO_LEN], answer[NET_HEADER + NET_RECEIPT_LEN];
      recvAllRaw(a, hello, sizeof hello);
      sendAllRaw(a, game);
      recvAllRaw(a, answer, sizeof answer);
      std::vector<uint8_t> bye;
      putMsg(bye, MSG_BYE, c.bye);
      sendAllRaw(a, bye);
      peerClosed(a);
      ns_close(&a);
    });
    testing::internal::CaptureStdout();
    bool joined = net_join(net, "127.0.0.1", snes, 5000);
    uint16_t p1, p2;
    for (int i = 0; joined && i < 5000 && net->state == NET_PLAYING; i++)
      if (!net_next_frame(net, 0, &p1, &p2)) ns_sleep_ms(1);
    std::string out = testing::internal::GetCapturedStdout();
    host.join();
    ns_close(&l);
    ASSERT_TRUE(joined) << out;
    EXPECT_EQ(net->state, NET_LOST) << out;
    EXPECT_EQ(net_join_again(net), c.againMs) << out;
    net_join_waiting(net, c.againMs);
    EXPECT_EQ(std::string(net->status), "the host lets this PC in at its turn, in " +
                                            std::to_string(c.againMs / 1000) +
                                            " s (the host stopped before the game started: " + c.why + ")")
        << out;
    net_close(net);
  }
}

// Bytes that come together with a reset behind them (a host cuts a caller
// at once) are all read before the end is said: a receive that waits while
// they arrive finds the error condition with them, and still takes them,
// where it used to read them over and over into the same place and lose all
// but the last.
TEST_F(Link, BytesThatCameBeforeAResetAreAllRead) {
  NEED_NETNS();
  NsSocket l = listenLoopback(kPort);
  ASSERT_NE(l, NS_INVALID);
  NsSocket c = connectLoopback(kPort);
  NsSocket a = acceptWait(l);
  ASSERT_NE(a, NS_INVALID);
  const uint8_t sent[12] = {2, 7, 0, 0, 0, 3, 'Q', 'Z', 'V', 'M', 9, 9};
  int kept = 0;
  for (int round = 0; round < 20; round++) {
    std::atomic<bool> waiting{false};
    uint8_t got[sizeof sent] = {};
    int r = 0, taken = 0;
    std::thread reader([&] {
      waiting = true;
      r = netlink::recv_all(c, got, (int)sizeof got, ns_ticks(), 5000, &taken);
    });
    while (!waiting) std::this_thread::yield();
    ns_sleep_ms(20);  // it waits in its receive
    ns_send(a, sent, (int)sizeof sent);
    ns_close_at_once(&a);
    reader.join();
    ASSERT_EQ(r, 1) << "round " << round << ": " << taken << " bytes counted";
    EXPECT_EQ(memcmp(got, sent, sizeof sent), 0) << "round " << round;
    kept++;
    ns_close(&c);
    c = connectLoopback(kPort);
    a = acceptWait(l);
    ASSERT_NE(a, NS_INVALID);
  }
  EXPECT_EQ(kept, 20);
  ns_close(&a);
  ns_close(&c);
  ns_close(&l);
}

// Each reason's goodbye carries its own quantities behind the wait: what
// its writer puts there comes back in the named fields of its reason's
// type, and a reason reads nothing into another's.
TEST(HandshakeBye, EachReasonReadsWhatItsWriterPutBehindTheWait) {
  using namespace netlink;
  // What bye_read gives of the goodbye's reason, as one line.
  auto fields = [](const ByeSaid& b) {
    char out[96];
    if (b.why == BYE_TURN) snprintf(out, sizeof out, "turn %u %u", (unsigned)b.turn.whole_s, (unsigned)b.turn.reason);
    else if (b.why == BYE_HELD && b.room.told)
      snprintf(out, sizeof out, "room %u %u", (unsigned)b.room.need_tenths, (unsigned)b.room.kbit);
    else if (b.why == BYE_HELD) snprintf(out, sizeof out, "%s", "room none");
    else if (b.why == BYE_SEND_TOO_SLOW)
      snprintf(out, sizeof out, "send %u %s %u%s", (unsigned)b.send.need_kbit, b.send.rated ? "rated" : "unrated",
               (unsigned)b.send.went_kbit, b.send.took_no_more ? " no more" : "");
    else
      snprintf(out, sizeof out, "game %s %u %d %d%s", b.game.told_played ? "told" : "untold", (unsigned)b.game.played_s,
               b.game.ended, b.game.helps, b.game.by_you ? " you" : "");
    return std::string(out);
  };
  struct Case {
    int why;
    uint32_t waitMs;
    std::function<int(uint8_t*)> write;  // what goes behind the wait
    const char* reads;
  };
  const Case cases[] = {
      {BYE_TURN, 310000, [](uint8_t* o) { return bye_turn_extra(o, ByeTurn{400, 0}); }, "turn 400 0"},
      {BYE_TURN, 310000, [](uint8_t* o) { return bye_turn_extra(o, ByeTurn{400, kForPromise}); }, "turn 400 1"},
      {BYE_TURN, 9000, [](uint8_t* o) { return bye_turn_extra(o, ByeTurn{0, kCalledEarly}); }, "turn 0 2"},
      {BYE_TURN, 3000, [](uint8_t* o) { return bye_turn_extra(o, ByeTurn{}); }, "turn 0 0"},
      {BYE_HELD, 23000, [](uint8_t* o) { return bye_room_extra(o, 76, 300); }, "room 76 300"},
      {BYE_HELD, 23000, [](uint8_t*) { return 0; }, "room none"},
      {BYE_SEND_TOO_SLOW, 60000, [](uint8_t* o) { return bye_send_extra(o, 250, 120); }, "send 250 rated 120"},
      {BYE_SEND_TOO_SLOW, 60000, [](uint8_t* o) { return bye_send_extra(o, 250, 0); }, "send 250 rated 0"},
      {BYE_SEND_TOO_SLOW, 60000, [](uint8_t* o) { return bye_send_extra(o, 250, 0, true); }, "send 250 rated 0 no more"},
      {BYE_SEND_TOO_SLOW, 60000, [](uint8_t* o) { return bye_send_extra(o, 70000, 9) - 2; }, "send 65535 unrated 0"},
      {BYE_LEFT_EARLY, 46000, [](uint8_t* o) { return bye_game_extra(o, BYE_LEFT_EARLY, 46000, 18, -1, -1); },
       "game told 18 -1 -1"},
      {BYE_ENDED_EARLY, 45000,
       [](uint8_t* o) { return bye_game_extra(o, BYE_ENDED_EARLY, 45000, 300, BYE_LINK_TOO_SLOW, 7, true); },
       "game told 300 12 7 you"},
      {BYE_ACCOUNT, 300000,
       [](uint8_t* o) { return bye_game_extra(o, BYE_ACCOUNT, 300000, 280, BYE_LINK_TOO_SLOW, 0, true); },
       "game told 280 12 0 you"},
      {BYE_LINK_TOO_SLOW, 60000,
       [](uint8_t* o) { return bye_game_extra(o, BYE_LINK_TOO_SLOW, 60000, 90, BYE_LINK_TOO_SLOW, 11); },
       "game told 90 12 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.why << " " << c.reads);
    uint8_t extra[kByeExtraMax], m[kByeMax];
    int len = bye_message(m, c.why, c.waitMs, extra, c.write(extra));
    ByeSaid b = bye_read(m + NET_HEADER, (uint32_t)(len - NET_HEADER));
    EXPECT_EQ(b.why, c.why);
    EXPECT_EQ(b.wait, (c.waitMs + 999) / 1000);
    EXPECT_EQ(fields(b), c.reads);
    // A goodbye fills the type of its own reason only.
    ByeSaid fresh;
    int others = 0;
    if (c.why != BYE_TURN) others += b.turn.whole_s != fresh.turn.whole_s || b.turn.reason != fresh.turn.reason;
    if (c.why != BYE_HELD) others += b.room.told;
    if (c.why != BYE_SEND_TOO_SLOW) others += b.send.need_kbit != 0 || b.send.rated;
    if (fields(b).rfind("game", 0) != 0) others += b.game.told_played || b.game.ended != -1 || b.game.helps != -1;
    EXPECT_EQ(others, 0) << "another reason's type was read";
  }
}

}  // namespace

TBQ_NETNS_MAIN()
