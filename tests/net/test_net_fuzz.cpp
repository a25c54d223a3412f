// Random bytes against everything the online link reads from the network: the
// host's HELLO reader, the guest's state loader and the lockstep parser. Each
// run is seeded, so a failure repeats; the build with AddressSanitizer runs
// the same cases.
#include <random>

#include "fuzz_rounds.h"
#include "test_net_common.h"

namespace {

constexpr uint32_t kCrc = kLinkCrc;
constexpr int kPort = 7845;

struct Fuzz : LinkTest {};

// A length field near the sizes where a reader may go wrong: the messages'
// own, the end of the receive buffer, and the largest values, where adding
// the header's length overflows a signed int.
uint32_t oddLength(std::mt19937& rng) {
  static const uint32_t lens[] = {0,          1,          5,          6,          7,           8,          9,
                                  12,         100,        65531,      65532,      0x7ffffffa,  0x7ffffffb, 0x7ffffffc,
                                  0x7ffffffd, 0x7ffffffe, 0x7fffffff, 0x80000000, 0xfffffffbu, 0xffffffffu};
  return lens[rng() % (sizeof lens / sizeof lens[0])];
}

// Random messages: mostly well-formed headers with random types, lengths
// near the interesting sizes and random payloads, sometimes pure noise.
std::vector<uint8_t> randomStream(std::mt19937& rng, size_t approx) {
  std::vector<uint8_t> out;
  std::uniform_int_distribution<int> byte(0, 255);
  while (out.size() < approx) {
    int kind = rng() % 10;
    if (kind == 0) {
      for (int i = 0; i < 1 + (int)(rng() % 40); i++) out.push_back((uint8_t)byte(rng));
      continue;
    }
    int type = (kind < 4) ? MSG_INPUT : (kind < 6) ? MSG_HASH : (kind < 7) ? MSG_BYE : byte(rng);
    uint32_t len = (rng() % 3 == 0) ? oddLength(rng) : (type == MSG_INPUT ? 6 : type == MSG_HASH ? 8 : rng() % 20);
    std::vector<uint8_t> payload(len > 64 ? 64 : len);
    for (auto& b : payload) b = (uint8_t)byte(rng);
    if (type == MSG_INPUT && payload.size() >= 4 && rng() % 2) {
      // Often the right next frame, so that parsing goes on past it.
      uint32_t f = 2 + (uint32_t)(rng() % 4);
      memcpy(payload.data(), &f, 4);
    }
    putMsg(out, type, payload, len);
  }
  return out;
}

TEST_F(Fuzz, LockstepParserTakesRandomBytes) {
  NEED_NETNS();
  for (uint32_t seed = 1; seed <= (uint32_t)fuzzRounds(60); seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Snes* hostMachine = testMachine();
    FakeHost fake;
    fake.start(kPort, stateMessage(hostMachine, 1 + (int)(seed % 30)));
    snes_free(hostMachine);
    testing::internal::CaptureStdout();
    bool ok = net_join(net, "127.0.0.1", snes, 5000);
    fake.wait();
    ASSERT_TRUE(ok);
    std::vector<uint8_t> bytes = randomStream(rng, 200 + rng() % 4000);
    // Sent in random pieces, with frames tried in between.
    size_t at = 0;
    for (int round = 0; round < 400 && net->state == NET_PLAYING; round++) {
      if (at < bytes.size()) {
        size_t n = 1 + rng() % 300;
        if (n > bytes.size() - at) n = bytes.size() - at;
        std::vector<uint8_t> part(bytes.begin() + (long)at, bytes.begin() + (long)(at + n));
        if (!sendAllRaw(fake.conn, part, 1000)) break;
        at += n;
      }
      uint16_t p1, p2;
      if (net_next_frame(net, 0x0123, &p1, &p2)) {
        testGameFrame(snes, p1, p2);
        net_after_frame(net, snes);
      }
      if (rng() % 8 == 0) ns_sleep_ms(1);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(net->state == NET_PLAYING || net->state == NET_LOST);
    EXPECT_LE(net->rx_len, NET_RX_SIZE);
    EXPECT_GE(net->rx_len, 0);
    net_close(net);
    fake.stop();
  }
}

// The guest: a STATE of the right length but with random changes either
// loads, and the machine runs on, or is refused, and the machine is exactly as
// it was. Both must happen among the cases.
TEST_F(Fuzz, StateLoaderTakesMutatedStates) {
  NEED_NETNS();
  Snes* hostMachine = testMachine();
  rr_runFrames(hostMachine, 2);
  std::vector<uint8_t> good = stateMessage(hostMachine, 3);
  snes_free(hostMachine);
  int loaded = 0, refused = 0;
  for (uint32_t seed = 1; seed <= (uint32_t)fuzzRounds(40); seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<uint8_t> m = good;
    int flips = 1 + (int)(rng() % 64);
    for (int i = 0; i < flips; i++) {
      size_t pos = 6 + rng() % (m.size() - 6);  // keep the message header and the delay
      if (seed % 4 == 0) pos = 6 + rng() % 40;  // often in the state's own header
      m[pos] = (uint8_t)rng();
    }
    std::vector<uint8_t> before = stateOf(snes);
    FakeHost fake;
    fake.start(kPort, m);
    testing::internal::CaptureStdout();
    bool ok = net_join(net, "127.0.0.1", snes, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    fake.stop();
    if (ok) {
      loaded++;
      EXPECT_EQ(net->state, NET_PLAYING);
      for (int f = 0; f < 3; f++) snes_runFrame(snes);  // the loaded machine runs
    } else {
      refused++;
      EXPECT_NE(out.find("online: could not load the host's game state"), std::string::npos) << out;
      EXPECT_EQ(net->state, NET_OFF);
      EXPECT_TRUE(stateOf(snes) == before) << "a refused state must leave the machine untouched";
    }
    net_close(net);
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

// The host: a caller that has taken the whole game (the state and the
// receipt behind it) and sent the receipt back, then sends random bytes (its
// next message, with lengths up to the largest) is dropped, or plays when the
// bytes happen to be its first input; the host goes on waiting either way.
// Each round is a host of its own, so that no caller's address waits for the
// one before it.
TEST_F(Fuzz, FirstMessageAfterTheStateTakesRandomBytes) {
  NEED_NETNS();
  const size_t want = gameBytes(snes);
  std::vector<uint8_t> hello, junk(1 << 16);
  putMsg(hello, MSG_HELLO, helloPayload(kCrc));
  for (uint32_t seed = 1; seed <= (uint32_t)fuzzRounds(40); seed++) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(net_host_listen(net, kPort, 2));
    std::mt19937 rng(seed);
    static const int types[] = {MSG_INPUT, MSG_PAUSE, MSG_HASH, MSG_BYE, MSG_STATE, MSG_RECEIPT, 0, 200};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> payload(rng() % 12);
    for (auto& b : payload) b = (uint8_t)rng();
    putMsg(bytes, types[rng() % 8], payload, rng() % 4 ? (int64_t)oddLength(rng) : -1);
    if (rng() % 4 == 0) bytes.resize(1 + rng() % bytes.size());  // and a message cut short
    NsSocket s = connectLoopback(kPort);
    ASSERT_NE(s, NS_INVALID);
    ASSERT_TRUE(sendAllRaw(s, hello));
    testing::internal::CaptureStdout();
    std::vector<uint8_t> game;
    for (int i = 0; i < 20000 && game.size() < want; i++) {
      net_host_poll(net, snes);
      int r;
      while ((r = ns_recv(s, junk.data(), (int)junk.size())) > 0) game.insert(game.end(), junk.begin(), junk.begin() + r);
      if (game.size() < want) ns_sleep_ms(1);
    }
    ASSERT_EQ(game.size(), want);
    std::vector<uint8_t> receipt(game.end() - (NET_HEADER + NET_RECEIPT_LEN), game.end());
    ASSERT_TRUE(sendAllRaw(s, receipt));
    ASSERT_TRUE(sendAllRaw(s, bytes));
    shutdown(s, SHUT_WR);
    bool closed = false, played = false;
    for (int i = 0; i < 3000 && !closed && !played; i++) {
      played = net_host_poll(net, snes);
      closed = closedNow(s);
      if (!closed) ns_sleep_ms(1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (!played) {
      EXPECT_TRUE(closed);
      EXPECT_NE(out.find("online: dropped a caller that was sent the game ("), std::string::npos) << out;
      EXPECT_EQ(net->state, NET_HOST_WAITING);
      EXPECT_FALSE(net_holds_game(net));
    }
    net_close(net);
    ns_close(&s);
  }
}

// The host: random first bytes from callers never get a state out of it.
TEST_F(Fuzz, HelloReaderTakesRandomBytes) {
  NEED_NETNS();
  for (uint32_t seed = 1; seed <= (uint32_t)fuzzRounds(80); seed++) {
    SCOPED_TRACE(seed);
    // A host of its own for each caller, so that the log has the line
    // about each (it writes only so many about callers in a minute).
    net_close(net);
    ASSERT_TRUE(net_host_listen(net, kPort, 2));
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes;
    if (seed % 2) {
      putMsg(bytes, MSG_HELLO, helloPayload(kCrc));
      const std::vector<uint8_t> valid = bytes;
      int flips = 1 + (int)(rng() % 3);
      for (int i = 0; i < flips; i++) bytes[rng() % bytes.size()] ^= (uint8_t)(1 + rng() % 255);
      // Flips that cancel out give the valid HELLO back, which the host rightly
      // accepts: that is no case of random bytes.
      if (bytes == valid) continue;
    } else {
      bytes.resize(1 + rng() % 64);
      for (auto& b : bytes) b = (uint8_t)rng();
    }
    NsSocket s = connectLoopback(kPort);
    ASSERT_NE(s, NS_INVALID);
    sendAllRaw(s, bytes);
    shutdown(s, SHUT_WR);
    testing::internal::CaptureStdout();
    bool closed = false;
    for (int i = 0; i < 3000 && !closed; i++) {
      EXPECT_FALSE(net_host_poll(net, snes));
      closed = closedNow(s);
      if (!closed) ns_sleep_ms(1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_NE(out.find("online: rejected a connection ("), std::string::npos) << out;
    EXPECT_EQ(net->state, NET_HOST_WAITING);
    ns_close(&s);
  }
}

}  // namespace

TBQ_NETNS_MAIN()
