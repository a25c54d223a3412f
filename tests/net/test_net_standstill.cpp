// The time the host's game stands still for callers, summed over many
// callers at once that never play, on the fake clock for minutes: callers
// that say HELLO and read nothing, that read slowly and reset, that read at
// a rate the host accepts and stop at 95 %, that call again at once after
// every goodbye, and that come back at the times they are told, each kind
// from addresses of its own. The standing still is measured from what the
// host does on each pass (whether its play loop may run a frame, and to
// whom it is sending the game then), never from its own count of it.
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "net_host.h"
#include "net_internal.h"
#include "test_net_common.h"

namespace {

using namespace fakecall;

// The bounds as the rules state them, written out here so that a rule
// changed in the host's figures fails this test: callers that did not play
// hold the game at most 10 s of any minute, all of them together; one
// address's account holds at most 100 s of any 5 minutes; an address whose
// caller was sent the game and did not play is not sent it again for a
// minute.
constexpr uint32_t kCallersMs = 10000, kCallersSpanMs = 60000;
constexpr uint32_t kAccountMs = 100000, kAccountSpanMs = 300000;
constexpr uint32_t kCoolMs = 60000;
constexpr uint32_t kRunMs = 400000;  // longer than the account's 5 minutes

enum Kind { SILENT, RESETS, STOPS, CHURNS, AS_TOLD };
const char* const kKindName[] = {"reads nothing", "reads slowly and resets", "stops at 95 %",
                                 "calls again at once", "comes at its told time"};

// One attacker: an address of its own and one caller from it at a time.
struct Attacker {
  Kind kind = SILENT;
  uint32_t ip = 0, rate = 0;  // bytes a second of the fake clock it reads at
  Reader r;
  bool on = false, seen = false;  // calling; the host has had its caller
  uint32_t next = 0, calledAt = 0;
  // Its serves (runs of passes in which the host sends it the game).
  bool sending = false;
  uint32_t servedTo = 0;
  int serves = 0;
  uint32_t coolFrom = 0;  // the end of a serve it was told it did not play after (0: none)
  int lastWhy = -1;  // the reason of its last goodbye, for the trail
};

// An attacker's address as the trail says it: ".N", or "N.N s" for a time.
std::string named(uint32_t ip) {
  char b[8];
  snprintf(b, sizeof b, ".%u", ip & 0xff);
  return b;
}
std::string secsText(uint32_t ms) {
  char b[32];
  snprintf(b, sizeof b, "%.1f s", ms / 1000.0);
  return b;
}

// The goodbye (its payload) that came at `off` of what a caller read; empty
// when none did.
std::vector<uint8_t> byeAt(const Reader& r, size_t off) {
  if (r.got.size() < off + NET_HEADER || r.got[off] != MSG_BYE) return {};
  size_t len = std::min<size_t>(r.got[off + 1] | r.got[off + 2] << 8, r.got.size() - off - NET_HEADER);
  return std::vector<uint8_t>(r.got.begin() + (long)(off + NET_HEADER), r.got.begin() + (long)(off + NET_HEADER + len));
}

// Whether the host hung up on a caller that reads nothing, looked at
// without reading (what was sent it waited for first).
bool hungUp(NsSocket s) {
  if (!loopbackSettled()) untilLoopbackSettled();
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Everything still there for a caller whose connection ended.
void drain(Reader& r) {
  uint8_t buf[1 << 14];
  for (int k; r.s != NS_INVALID && (k = recvSettled(r.s, buf, sizeof buf)) > 0;) r.got.insert(r.got.end(), buf, buf + k);
}

// An attacker calls: its HELLO goes out, and it reads as its kind does.
void callNow(Attacker& a, size_t game) {
  a.r.call(a.ip, game);
  a.r.stopAt = a.kind == STOPS ? game * 95 / 100 : SIZE_MAX;
  // Those that take the whole game never answer it: none of them plays.
  if (a.kind == CHURNS || a.kind == AS_TOLD) a.r.want = SIZE_MAX;
  a.on = true;
  a.seen = false;
  a.calledAt = fakeNow;
}

// How long after its call is over an attacker calls again, told `bye`
// (empty: nothing); one cut inside the game asks why at once.
uint32_t callsAgainIn(Kind kind, const std::vector<uint8_t>& bye) {
  if (kind == SILENT) return 2000;
  if (kind == RESETS) return 1000;
  return kind == CHURNS || bye.size() < 2 ? 0 : toldSecs(bye) * 1000;
}

// An attacker whose call is over: what it was told (a goodbye instead of
// the game, or behind all of it), and when it calls again, as its kind does.
void callOver(Attacker& a, size_t game, uint32_t t0, std::string& trail) {
  if (a.kind != SILENT) drain(a.r);
  ns_close(&a.r.s);
  a.on = false;
  std::vector<uint8_t> bye = byeAt(a.r, 0);
  if (bye.empty() && a.r.got.size() >= game) bye = byeAt(a.r, game);
  const int why = bye.empty() ? -1 : bye[0];
  if ((why == BYE_LATE || why == BYE_COOLING || why == BYE_SEND_TOO_SLOW) && a.serves) a.coolFrom = a.servedTo;
  // Its goodbyes in the trail, each reason once until another comes between.
  if (why >= 0 && why != a.lastWhy) {
    char told[48];
    snprintf(told, sizeof told, " told %d, %u s\n", why, toldSecs(bye));
    trail += secsText(fakeNow - t0) + ": " + named(a.ip) + told;
  }
  if (why >= 0) a.lastWhy = why;
  a.next = fakeNow + callsAgainIn(a.kind, bye);
}

// An attacker's caller after the host's pass: it reads as its kind does
// (one that resets does so 3 s after its call), until its call is over.
void afterPass(Net* net, Attacker& a, size_t game, uint32_t t0, std::string& trail) {
  if (!a.on) return;
  if (inHandshake(net, a.ip)) a.seen = true;
  if (a.kind == RESETS && fakeNow - a.calledAt >= 3000) {
    linger lg{1, 0};
    setsockopt(a.r.s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ns_close(&a.r.s);
    a.on = false;
    a.next = fakeNow + 1000;
    return;
  }
  if (a.kind != SILENT) a.r.read(a.rate, kPassMs);
  // The host let go of it (it had it, and has it no more), or hung up.
  if ((a.seen && !inHandshake(net, a.ip)) || a.r.closed || (a.kind == SILENT && hungUp(a.r.s)))
    callOver(a, game, t0, trail);
}

// The most of `on` (one entry a pass) in any `span` ms, in ms.
uint32_t worstSpan(const std::vector<uint8_t>& on, uint32_t span) {
  const size_t w = span / kPassMs;
  uint32_t sum = 0, worst = 0;
  for (size_t i = 0; i < on.size(); i++) {
    sum += on[i];
    if (i >= w) sum -= on[i - w];
    worst = std::max(worst, sum);
  }
  return worst * kPassMs;
}

// What the host did on each pass: whether its game stood still (its play
// loop ran no frame), and for which addresses (it was sending them the
// game); the trail of serves and goodbyes, and the serves that came within
// a minute of one its address did not play after.
struct Standstill {
  std::vector<uint8_t> held;
  std::map<uint32_t, std::vector<uint8_t>> heldFor;
  std::string trail, coolBroken;
};

// Who is being sent the game after a pass, and the serves that begin then.
void countPass(Net* net, std::vector<Attacker>& as, uint32_t t0, Standstill& m) {
  const bool still = net_holds_game(net);
  m.held.push_back(still);
  for (Attacker& a : as) {
    const bool sent = beingSent(net, a.ip);
    m.heldFor[a.ip].push_back(still && sent);
    const std::string who = named(a.ip);
    if (sent && !a.sending) {
      if (a.coolFrom && fakeNow - a.coolFrom < kCoolMs)
        m.coolBroken += who + " sent the game " + secsText(fakeNow - a.coolFrom) + " after a serve it did not play\n";
      a.serves++;
      a.coolFrom = 0;
      m.trail += secsText(fakeNow - t0) + ": " + who + " is sent the game\n";
    }
    if (!sent && a.sending) a.servedTo = fakeNow;
    a.sending = sent;
  }
}

// The attackers of `kinds` (each from an address of its own, reading at its
// rate) call a fresh host on the fake clock, one after another 0.7 s apart,
// and go on for kRunMs.
void attack(Net* net, Snes* snes, FakeClock& clock, const std::vector<std::pair<Kind, uint32_t>>& kinds,
            std::vector<Attacker>& as, Standstill& m) {
  const size_t game = gameBytes(snes);
  const uint32_t t0 = fakeNow;
  for (const auto& [kind, rate] : kinds) {
    Attacker a;
    a.kind = kind, a.ip = NS_LOOPBACK + 1 + (uint32_t)as.size(), a.rate = rate;
    a.next = t0 + 700 * (uint32_t)as.size();
    as.push_back(a);
  }
  while (fakeNow - t0 < kRunMs && net->state == NET_HOST_WAITING) {
    for (Attacker& a : as)
      if (!a.on && (int32_t)(fakeNow - a.next) >= 0) callNow(a, game);
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    countPass(net, as, t0, m);
    for (Attacker& a : as) afterPass(net, a, game, t0, m.trail);
  }
  for (Attacker& a : as) ns_close(&a.r.s);
}

// The host of these tests, waiting for player 2.
struct Attack : LinkTest {};

// Attackers call the host at once and go on for longer than 5 minutes:
// every kind from several addresses, and one of each. Whenever the host's
// play loop may not run a frame (the game stands still while it is sent to
// a caller), the pass counts for the callers together and for each address
// the game is being sent to. None of them plays, so all of it is callers'
// that did not play: it stays within 10 s of any minute (to the pass, 20
// ms, at which the host looks at its time) and within one address's 100 s
// of any 5 minutes; an address told that its caller did not play (or that
// its link was too slow or stalled) is sent the game again only a minute
// after that serve ended. The attack is strong enough to matter: it spends
// the callers' time, and every kind of attacker is sent the game.
TEST_F(Attack, ManyCallersThatNeverPlayHoldTheGameNoLongerThanTheRulesAllow) {
  NEED_NETNS();
  struct Case {
    const char* what;
    std::vector<std::pair<Kind, uint32_t>> kinds;
  };
  const Case cases[] = {
      {"every kind from several addresses",
       {{SILENT, 0}, {SILENT, 0}, {RESETS, 12000}, {RESETS, 12000}, {STOPS, 270 * 125}, {STOPS, 280 * 125},
        {STOPS, 290 * 125}, {CHURNS, 1000000}, {CHURNS, 1000000}, {AS_TOLD, 60000}, {AS_TOLD, 60000}}},
      {"one of each kind",
       {{SILENT, 0}, {RESETS, 12000}, {STOPS, 280 * 125}, {CHURNS, 1000000}, {AS_TOLD, 60000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FakeClock clock;
    ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
    testing::internal::CaptureStdout();
    std::vector<Attacker> as;
    Standstill m;
    attack(net, snes, clock, c.kinds, as, m);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(net->state, NET_HOST_WAITING) << "a caller played\n" << m.trail;
    const uint32_t minute = worstSpan(m.held, kCallersSpanMs), fiveMin = worstSpan(m.held, kAccountSpanMs);
    uint32_t worstAddr = 0, worstIp = 0;
    for (const auto& [ip, on] : m.heldFor)
      if (worstSpan(on, kAccountSpanMs) > worstAddr) worstAddr = worstSpan(on, kAccountSpanMs), worstIp = ip;
    printf("%s: worst 60 s %.2f s held for callers; worst 5 minutes %.2f s in all, %.2f s for one address (.%u)\n",
           c.what, minute / 1000.0, fiveMin / 1000.0, worstAddr / 1000.0, worstIp & 0xff);
    for (const Attacker& a : as)
      printf("  .%u (%s): sent the game %d times\n", a.ip & 0xff, kKindName[a.kind], a.serves);
    EXPECT_LE(minute, kCallersMs + kPassMs) << m.trail;
    EXPECT_LE(worstAddr, kAccountMs) << m.trail;
    EXPECT_EQ(m.coolBroken, "") << m.trail;
    EXPECT_GE(minute, kCallersMs - 1000) << m.trail;
    bool kindServed[5] = {};
    for (const Attacker& a : as) kindServed[a.kind] = kindServed[a.kind] || a.serves > 0;
    for (int k = 0; k < 5; k++) EXPECT_TRUE(kindServed[k]) << kKindName[k] << "\n" << m.trail;
  }
}

}  // namespace

TBQ_NETNS_MAIN()
