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
  uint32_t servedFrom = 0, servedTo = 0;
  int serves = 0;
  uint32_t coolFrom = 0;  // the end of a serve it was told it did not play after (0: none)
  std::string lastTold;  // the reason of its last goodbye, for the trail
};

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

void callNow(Attacker& a, size_t game) {
  a.r.call(a.ip, game);
  a.r.stopAt = a.kind == STOPS ? game * 95 / 100 : SIZE_MAX;
  // Those that take the whole game never answer it: none of them plays.
  if (a.kind == CHURNS || a.kind == AS_TOLD) a.r.want = SIZE_MAX;
  a.on = true;
  a.seen = false;
  a.calledAt = fakeNow;
}

// An attacker's caller after the host's pass: it reads as its kind does,
// and when its call is over, it calls again as its kind does.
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
  bool over = (a.seen && !inHandshake(net, a.ip)) || a.r.closed || (a.kind == SILENT && hungUp(a.r.s));
  if (!over) return;
  if (a.kind != SILENT) drain(a.r);
  ns_close(&a.r.s);
  a.on = false;
  std::vector<uint8_t> bye = byeAt(a.r, 0);
  if (bye.empty() && a.r.got.size() >= game) bye = byeAt(a.r, game);
  if (bye.size() >= 1 && (bye[0] == BYE_LATE || bye[0] == BYE_COOLING || bye[0] == BYE_SEND_TOO_SLOW) && a.serves)
    a.coolFrom = a.servedTo;
  const std::string told = bye.empty() ? "" : std::to_string(bye[0]) + ", " + std::to_string(toldSecs(bye)) + " s";
  // Its goodbyes, each reason once until another comes between.
  if (!told.empty() && told.substr(0, told.find(',')) != a.lastTold)
    trail += std::to_string((fakeNow - t0) / 1000) + " s: ." + std::to_string(a.ip & 0xff) + " told " + told + "\n";
  if (!told.empty()) a.lastTold = told.substr(0, told.find(','));
  if (a.kind == SILENT) a.next = fakeNow + 2000;
  else if (a.kind == RESETS) a.next = fakeNow + 1000;
  else if (a.kind == CHURNS || bye.size() < 2) a.next = fakeNow;  // cut inside the game: it asks why at once
  else a.next = fakeNow + toldSecs(bye) * 1000;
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

// Attackers of every kind call the host at once from 11 addresses and go on
// for longer than 5 minutes. Whenever the host's play loop may not run a
// frame (the game stands still while it is sent to a caller), the pass
// counts for the callers together and for each address the game is being
// sent to. None of them plays, so all of it is callers' that did not play:
// it stays within 10 s of any minute (to the pass, 20 ms, at which the host
// looks at its time) and within one address's 100 s of any 5 minutes;
// an address told that its caller did not play (or that its link was too
// slow or stalled) is sent the game again only a minute after that serve
// ended. The attack is strong enough to matter: it keeps the callers' time
// nearly spent, and every kind of attacker is sent the game.
TEST_F(LinkTest, ManyCallersThatNeverPlayHoldTheGameNoLongerThanTheRulesAllow) {
  NEED_NETNS();
  FakeClock clock;
  ASSERT_TRUE(net_host_listen(net, kPort, kDelay));
  testing::internal::CaptureStdout();
  const size_t game = gameBytes(snes);
  const uint32_t t0 = fakeNow;
  std::vector<Attacker> as;
  auto add = [&](Kind k, uint32_t rate) {
    Attacker a;
    a.kind = k, a.ip = NS_LOOPBACK + 1 + (uint32_t)as.size(), a.rate = rate;
    a.next = t0 + 700 * (uint32_t)as.size();
    as.push_back(a);
  };
  add(SILENT, 0), add(SILENT, 0);
  add(RESETS, 12000), add(RESETS, 12000);
  add(STOPS, 270 * 125), add(STOPS, 280 * 125), add(STOPS, 290 * 125);
  add(CHURNS, 1000000), add(CHURNS, 1000000);
  add(AS_TOLD, 60000), add(AS_TOLD, 60000);
  std::vector<uint8_t> held;
  std::map<uint32_t, std::vector<uint8_t>> heldFor;
  std::string trail, coolBroken;
  while (fakeNow - t0 < kRunMs && net->state == NET_HOST_WAITING) {
    for (Attacker& a : as)
      if (!a.on && (int32_t)(fakeNow - a.next) >= 0) callNow(a, game);
    clock.advance(kPassMs);
    net_host_poll(net, snes);
    // The game stands still from this pass to the next for whom it is sent to.
    const bool still = net_holds_game(net);
    held.push_back(still);
    for (Attacker& a : as) {
      const bool sent = beingSent(net, a.ip);
      heldFor[a.ip].push_back(still && sent);
      if (sent && !a.sending) {
        if (a.coolFrom && fakeNow - a.coolFrom < kCoolMs)
          coolBroken += "." + std::to_string(a.ip & 0xff) + " sent the game " +
                        std::to_string((fakeNow - a.coolFrom) / 1000.0) + " s after a serve it did not play\n";
        a.servedFrom = fakeNow;
        a.serves++;
        a.coolFrom = 0;
        trail += std::to_string((fakeNow - t0) / 1000) + " s: ." + std::to_string(a.ip & 0xff) + " is sent the game\n";
      }
      if (!sent && a.sending) a.servedTo = fakeNow;
      a.sending = sent;
    }
    for (Attacker& a : as) afterPass(net, a, game, t0, trail);
  }
  std::string out = testing::internal::GetCapturedStdout();
  for (Attacker& a : as) ns_close(&a.r.s);
  ASSERT_EQ(net->state, NET_HOST_WAITING) << "a caller played\n" << trail;
  const uint32_t minute = worstSpan(held, kCallersSpanMs), fiveMin = worstSpan(held, kAccountSpanMs);
  uint32_t worstAddr = 0, worstIp = 0;
  for (const auto& [ip, on] : heldFor)
    if (worstSpan(on, kAccountSpanMs) > worstAddr) worstAddr = worstSpan(on, kAccountSpanMs), worstIp = ip;
  printf("worst 60 s: %.2f s held for callers; worst 5 minutes: %.2f s in all, %.2f s for one address (.%u)\n",
         minute / 1000.0, fiveMin / 1000.0, worstAddr / 1000.0, worstIp & 0xff);
  for (const Attacker& a : as) printf(".%u (%s): sent the game %d times\n", a.ip & 0xff, kKindName[a.kind], a.serves);
  EXPECT_LE(minute, kCallersMs + kPassMs) << trail;
  EXPECT_LE(worstAddr, kAccountMs) << trail;
  EXPECT_EQ(coolBroken, "") << trail;
  // The attack kept the callers' time nearly spent, and every kind of it
  // was sent the game.
  EXPECT_GE(minute, kCallersMs - 1000) << trail;
  bool kindServed[5] = {};
  for (const Attacker& a : as) kindServed[a.kind] = kindServed[a.kind] || a.serves > 0;
  for (int k = 0; k < 5; k++) EXPECT_TRUE(kindServed[k]) << kKindName[k] << "\n" << trail;
}

}  // namespace

TBQ_NETNS_MAIN()
