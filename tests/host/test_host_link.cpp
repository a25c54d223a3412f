// A real host and a real guest (the program built for the test ROM) play
// online for five minutes of real time through a relay that delivers every
// byte some milliseconds late each way, as between distant PCs. The game that
// waits a little for each input over such a link, and is caught up by the
// play loop, never counts as held still: neither PC is ended for standing
// still, and a link too slow for the input delay is told as that, with the
// input delay that keeps full speed. And a player started once, told to
// wait for its turn, waits and calls again by itself, past a program that
// camps on its own turn, or stops waiting when it is ended.
//
// The test runs in a private network namespace of its own (it re-runs itself
// under `unshare -rn`), the relay on a thread of the test, the two programs
// beside it. The cases are long: CTest runs them side by side (label "long").
// TBQ_LINK_SECONDS sets the seconds of play (300 by default) for a quick try.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netplay.h"
#include "test_host_first.h"
#include "test_host_go_between.h"
#include "tcp_relay.h"
#include "test_host_sandbox.h"
#include "test_net_ns.h"

namespace {

bool g_inNetns = false;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A TCP relay on 127.0.0.1: each connection to `port` is joined to a
// connection of its own to `target`, and every byte read on one side is
// written to the other `delayMs` later (plus or minus up to `jitterMs`, in
// order, as a stream keeps it). With `upBytes` (bytes a second), what
// `target` sends goes no faster than that, as over a slow upstream: the
// relay takes from it no more than kUpQueue bytes waiting to go at that
// rate, and its own receive buffer there is small, so that the target's
// side sees the slow link in the bytes acknowledged.
struct Relay {
  static constexpr int kUpQueue = 8192;
  static constexpr int kUpRcvBuf = 4096;
  // One direction of a joined pair.
  struct Way : tcprelay::Way {
    int64_t lastDue = 0;
    int rate = 0;  // bytes a second, 0: as fast as they come
    double wireFree = 0;  // when the capped link has sent what it took (ms)
    int64_t lateTo = 0;  // the relay's added lateness is counted up to here
  };
  using Pair = tcprelay::Pair<Way>;
  int listenFd = -1, target = 0, delayMs = 0, jitterMs = 0, upBytes = 0;
  uint32_t from = 0;  // the address its connections to the target come from (0: the system's choice)
  // Every `stallEveryMs` the bytes from the caller (the guest) are held
  // 1.05 to 1.10 s, as from a partner that goes silent that long (0: never).
  int stallEveryMs = 0;
  int64_t t0 = nowMs();
  std::vector<Pair> pairs;
  std::atomic<bool> stop{false};
  std::thread th;
  std::mt19937 rng{12345};
  // What the relay itself added: pieces handed on after their time (its
  // thread not run then, as on a busy machine). The longest such lateness,
  // the pieces late by more than kLateMs of all it handed on, and the time
  // in which it held a piece more than kLateMs past its time (each way, the
  // spans counted once where pieces overlap), for which the games wait
  // beyond the link's own delay.
  static constexpr int kLateMs = 5;
  std::atomic<int64_t> mostLate{0}, addedMs{0};
  std::atomic<long> latePieces{0}, pieces{0};

  bool start(int port, int target_, int delay, int jitter, int up = 0) {
    target = target_;
    upBytes = up;
    delayMs = delay;
    jitterMs = jitter;
    listenFd = listenOn(port);
    if (listenFd < 0) return false;
    fcntl(listenFd, F_SETFL, O_NONBLOCK);
    th = std::thread([this] { run(); });
    return true;
  }
  ~Relay() {
    stop = true;
    if (th.joinable()) th.join();
    for (Pair& p : pairs) tcprelay::closePair(p);
    if (listenFd >= 0) close(listenFd);
  }
  static void quick(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  void accept1() {
    int a = accept(listenFd, nullptr, nullptr);
    if (a < 0) return;
    int b = socket(AF_INET, SOCK_STREAM, 0);
    if (upBytes) setsockopt(b, SOL_SOCKET, SO_RCVBUF, &kUpRcvBuf, sizeof kUpRcvBuf);
    if (from) {
      sockaddr_in f{};
      f.sin_family = AF_INET;
      f.sin_addr.s_addr = htonl(from);
      bind(b, (sockaddr*)&f, sizeof f);
    }
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons((uint16_t)target);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(b, (sockaddr*)&t, sizeof t) != 0) {
      close(a);
      close(b);
      return;
    }
    quick(a);
    quick(b);
    Pair p;
    p.ab.from = p.ba.to = a;
    p.ab.to = p.ba.from = b;
    p.ba.rate = upBytes;
    pairs.push_back(p);
  }
  // The bytes a way takes now: a capped one, what its queue of bytes not yet
  // sent at its rate has room for (kUpQueue).
  size_t room(const Way& w, int64_t now) const {
    if (!w.rate) return 65536;
    double backlog = std::max(0.0, w.wireFree - (double)now) * w.rate / 1000;
    return backlog >= kUpQueue ? 0 : (size_t)(kUpQueue - backlog);
  }
  // When a piece of `bytes` that `w` reads at `now` is due on the other
  // side: after the delay and the jitter, and on a capped way when the link
  // has sent it; from the caller, after the stall it falls in.
  int64_t dueOf(Way& w, size_t bytes, int64_t now) {
    int64_t j = jitterMs ? (int64_t)(rng() % (2 * jitterMs + 1)) - jitterMs : 0;
    int64_t due = now + delayMs + j;
    if (w.rate) {
      w.wireFree = std::max(w.wireFree, (double)now) + (double)bytes * 1000 / w.rate;
      due = (int64_t)w.wireFree + delayMs + j;
    }
    w.lastDue = std::max(w.lastDue, due);
    if (stallEveryMs && &w == &pairs.back().ab) {
      int64_t cycle = (now - t0) / stallEveryMs, phase = (now - t0) % stallEveryMs, len = 1050 + cycle % 6 * 10;
      if (phase < len) w.lastDue = std::max(w.lastDue, now - phase + len + delayMs);
    }
    return w.lastDue;
  }
  // A piece handed on at `now` for the first time: how late it is counted.
  void counted(Way& w, const tcprelay::Piece& p, int64_t now) {
    pieces++;
    if (now - p.due > mostLate) mostLate = now - p.due;
    if (now - p.due > kLateMs) latePieces++;
    int64_t from = std::max(p.due + kLateMs, w.lateTo);
    if (now > from) addedMs += now - from;
    w.lateTo = std::max(w.lateTo, now);
  }
  // Reads and writes what the pair's ways have and have due at `now`; false
  // when a connection failed.
  bool serve(Pair& p, int64_t now) {
    auto roomOf = [&](const Way& w) { return room(w, now); };
    auto due = [&](Way& w, size_t bytes) { return dueOf(w, bytes, now); };
    auto handed = [&](Way& w, const tcprelay::Piece& piece) { counted(w, piece, now); };
    return tcprelay::take(p.ab, roomOf, due) && tcprelay::take(p.ba, roomOf, due) &&
           tcprelay::give(p.ab, now, handed) && tcprelay::give(p.ba, now, handed);
  }
  void run() {
    aboveThePrograms();
    while (!stop) {
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      int64_t now = nowMs(), next = now + 10;
      for (Pair& p : pairs)
        for (Way* w : {&p.ab, &p.ba}) {
          fds.push_back({w->from, (short)(w->ended || room(*w, now) == 0 ? 0 : POLLIN), 0});
          if (!w->queue.empty()) next = std::min(next, w->queue.front().due);
        }
      // At least a millisecond: a piece the receiver's socket has no room
      // for waits a little, without spinning.
      poll(fds.data(), fds.size(), (int)std::max<int64_t>(1, next - now));
      now = nowMs();
      if (fds[0].revents & POLLIN) accept1();
      tcprelay::servePairs(pairs, [&](Pair& p) { return serve(p, now); });
    }
  }
};

struct LinkCase {
  const char* name;
  int delayMs, jitterMs;  // each way
  int inputDelay;  // --delay on the host; 0: the default (3)
  const char* audio;  // SDL's audio driver: "dummy" paces the game by the sound queue, "none" by the timer
  bool tooSlow;  // the link is too slow for the input delay: it may end, as that
  double mostStill;  // otherwise the most the account may hold after the play, in seconds
  // What both PCs must say besides.
  enum { NOTHING_MORE, ENDED_NAMING_DELAY, TOLD_DELAY_ONCE, NO_DELAY_NAMED } then = NOTHING_MORE;
  int seconds = 0;  // of play (0: playSeconds())
  int stallEveryMs = 0;  // the relay holds the guest's bytes 1.05-1.10 s this often (0: never)
};
// With 20 ms of jitter, which keeps the bytes in order, many come 70 or 80
// ms late: then the link is a little too slow for the delay of 3 frames, and
// the game falls a few seconds behind its pace in the 5 minutes.
const LinkCase kCases[] = {
    {"Late60", 60, 0, 0, "none", false, 10},
    {"Late60Jitter", 60, 20, 0, "dummy", false, 60},
    {"Late100", 100, 0, 0, "none", true, 0},
    {"Late100Delay7", 100, 0, 7, "none", false, 10},
    // Too slow for the delay of 3 frames: the account fills in about 5
    // minutes, and the link ends with the delay that keeps full speed
    // named on both PCs.
    {"Late100Ended", 100, 0, 0, "none", true, 0, LinkCase::ENDED_NAMING_DELAY, 420},
    // A little too slow for the delay: both PCs say (once, when the run was
    // clearly below full speed) what keeps full speed, and play on.
    {"Late60Jitter30", 60, 30, 0, "none", false, 100, LinkCase::TOLD_DELAY_ONCE, 180},
    // The delay they name keeps full speed there.
    {"Late60Jitter30Delay5", 60, 30, 5, "none", false, 10, LinkCase::NOTHING_MORE, 180},
    // A guest silent 1.05-1.10 s every 3 s: waits no input delay helps with.
    {"SilentSeconds", 0, 0, 0, "none", false, 0, LinkCase::NO_DELAY_NAMED, 360, 3000},
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

struct SlowLink : testing::TestWithParam<LinkCase> {};

int playSeconds() {
  const char* s = getenv("TBQ_LINK_SECONDS");
  return s && atoi(s) > 0 ? atoi(s) : 300;
}

// The lines of a log about the link (its sound's lines left out).
std::string linkLines(const std::string& log) {
  std::string lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (log.compare(at, 8, "online: ") == 0 || log.compare(at, 9, "quitting ") == 0) lines += log.substr(at, end - at);
    at = end;
  }
  return lines;
}

// The lockstep frames the end-of-run summary of a log names, or -1.
long summaryFrames(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("\nonline: [^\n]*, ([0-9]+) lockstep frames, 0 desyncs"))) return -1;
  return std::stol(m[1].str());
}

// What both programs of a pair said and did.
struct PairRun {
  int secs = 0;  // of play
  std::string host, guest, both;  // the logs, and the link's lines of both
  long hostFrames = -1, guestFrames = -1;  // as their summaries say
  // What the host's log says of the link when it ended: whether it said
  // it, its time, its frames a second, and how long the game stood still
  // for the partner (all of it, and on its address's account).
  bool told = false;
  double linkS = 0, fps = 0, still = -1, account = -1;
  std::string lost;  // the reason of the host's "connection lost" line, or empty
  // The time the relay itself held a piece past its time (its thread not
  // run, on a busy machine): for so long the link was slower than the
  // case's, and the games waited for it.
  double relayAddedS = 0;
};

// The pair of a case, and where the test could not run its programs under
// the real-time policy (test_host_first.h), a control beside it: the same programs with the same
// options, the guest joined straight to its own host (no delay), played at
// the same time on the same machine. What the control's game stood still
// and the frames it lost are what the machine alone cost a pair then.
struct CaseRun : PairRun {
  bool controlled = false;
  PairRun control;
};

// A pair's folder in the sandbox, its port, the port its guest joins and
// the shell variables' prefix of its processes.
struct PairPlace {
  std::string dir, var;
  int port, joinPort;
};

// The shell lines that start the host of `p`, wait until it waits for
// player 2, and start its guest; each watched for `limit` s.
std::string startLines(const PairPlace& p, const std::string& hostArgs, int limit) {
  const std::string L = std::to_string(limit), v = p.var;
  return "(cd " + p.dir + " && exec ./tbq --hidden-test 100000000 --host " + std::to_string(p.port) + hostArgs +
         " > host.txt 2>&1) &\n" + v + "host=$!; watch $" + v + "host " + L + "; " + v + "hostDog=$dog\n" +
         "untilSaid $" + v + "host " + p.dir + "/host.txt 'waiting for player 2' 60\n" + "(cd " + p.dir +
         " && exec ./tbq --hidden-test 100000000 --join 127.0.0.1:" + std::to_string(p.joinPort) +
         " > guest.txt 2>&1) &\n" + v + "guest=$!; watch $" + v + "guest " + L + "; " + v + "guestDog=$dog\n";
}

// The shell lines that end the guest of `p` (already sent the signal) and
// then its host, once it told how the link ended (the guest's goodbye may
// come through the relay, late).
std::string endLines(const PairPlace& p) {
  const std::string v = p.var;
  return "wait $" + v + "guest; echo $? > " + p.dir + "/guest.rc; dog=$" + v + "guestDog; unwatch\n" +
         "untilSaid $" + v + "host " + p.dir + "/host.txt 'online: the link to player 2 ran ' 30\n" + "kill -TERM $" +
         v + "host; wait $" + v + "host; echo $? > " + p.dir + "/host.rc; dog=$" + v + "hostDog; unwatch\n";
}

// The script of a case: its pair (and the control beside it) play `secs`
// seconds from their guests' joins; then the guests and the hosts are
// ended as a player ends them.
std::string pairScript(const LinkCase& c, const std::vector<PairPlace>& places, int secs) {
  std::string hostArgs = c.inputDelay ? " --delay " + std::to_string(c.inputDelay) : "", guests;
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=" +
                       c.audio + "\n";
  for (const PairPlace& p : places) {
    if (p.dir != ".") script += "mkdir " + p.dir + " && cp tbq 'Tobrakin (USA).sfc' " + p.dir + "/\n";
    script += startLines(p, hostArgs, secs + 120);
    guests += " $" + p.var + "guest";
  }
  for (const PairPlace& p : places)
    script += "untilSaid $" + p.var + "guest " + p.dir + "/guest.txt 'online: connected' 60\n";
  script += "sleep " + std::to_string(secs) + "\nkill -TERM" + guests + "\n";
  for (const PairPlace& p : places) script += endLines(p);
  return script;
}

// Reads what the pair in `dir` said. Both must have ended with 0 and the
// guest must have been connected.
void readPair(const std::string& name, const std::string& dir, PairRun* run) {
  run->host = readText(dir + "host.txt");
  run->guest = readText(dir + "guest.txt");
  run->both = "host:\n" + linkLines(run->host) + "guest:\n" + linkLines(run->guest);
  EXPECT_EQ(readText(dir + "host.rc"), "0\n") << name << "\n" << run->both;
  EXPECT_EQ(readText(dir + "guest.rc"), "0\n") << name << "\n" << run->both;
  ASSERT_NE(run->guest.find("online: connected, playing as player 2"), std::string::npos) << name << "\n" << run->both;
  run->hostFrames = summaryFrames(run->host);
  run->guestFrames = summaryFrames(run->guest);
  std::smatch m;
  const std::regex ended(
      "online: the link to player 2 ran ([0-9]+) frames in ([0-9]+\\.[0-9]) s \\(([0-9.]+) frames a second\\); the "
      "game "
      "stood still ([0-9.]+) s for player 2 \\(([0-9.]+) s on its address's account in the last 5 minutes\\)\n");
  run->told = std::regex_search(run->host, m, ended);
  if (run->told) {
    run->linkS = std::stod(m[2].str());
    run->fps = std::stod(m[3].str());
    run->still = std::stod(m[4].str());
    run->account = std::stod(m[5].str());
  }
  std::smatch lost;
  if (std::regex_search(run->host, lost, std::regex("online: connection lost \\(([^\n]*)\\) - continuing")))
    run->lost = lost[1].str();
  printf(
      "%-14s host %ld lockstep frames, guest %ld; %.1f frames a second; stood still %.1f s, %.1f s on the "
      "account\n",
      name.c_str(), run->hostFrames, run->guestFrames, run->fps, run->still, run->account);
}

// Plays the case: the host, then the guest through the relay, for its
// seconds of play; with the control pair beside it where the programs do
// not run under the real-time policy.
void playPair(const LinkCase& c, CaseRun* run) {
  Relay relay;
  relay.stallEveryMs = c.stallEveryMs;
  ASSERT_TRUE(relay.start(7900, 7845, c.delayMs, c.jitterMs));
  Sandbox box;
  const int secs = getenv("TBQ_LINK_SECONDS") || !c.seconds ? playSeconds() : c.seconds;
  run->secs = run->control.secs = secs;
  const First first = programsGotFirst();
  run->controlled = first != First::REAL_TIME;
  std::vector<PairPlace> places{{".", "case", 7845, 7900}};
  if (run->controlled) places.push_back({"control", "control", 7846, 7846});
  ASSERT_TRUE(runHere(box, pairScript(c, places, secs)));
  run->relayAddedS = relay.addedMs.load() / 1000.0;
  printf("%-14s the relay and the programs ran %s%s\n", c.name, firstWords(first),
         run->controlled ? "; a control pair without delay played beside" : "");
  printf("%-14s the relay handed on %ld pieces, %ld of them over %d ms late, at most %ld ms; it added %.1f s\n",
         c.name, relay.pieces.load(), relay.latePieces.load(), Relay::kLateMs, (long)relay.mostLate.load(),
         run->relayAddedS);
  ASSERT_NO_FATAL_FAILURE(readPair(c.name, box.dir, run));
  if (run->controlled) {
    ASSERT_NO_FATAL_FAILURE(readPair(std::string(c.name) + " control", box / "control/", &run->control));
    ASSERT_TRUE(run->control.told) << run->control.both;
  }
}

// The fewest frames the host must run in the case's seconds of play, by the
// rule the case holds. A link too slow for the input delay: half the game's
// speed, in whole frames (a game held under it by its partner ends the
// link). One a little
// too slow for it: what the link lets through at its slowest, an input
// coming at most the relay's delay and jitter late and the game running the
// input delay's frames and one more in that time (as the link names the delay
// that keeps full speed). Any other: full speed, of which the 50 frames a
// second kept leave a sixth for a busy PC.
long framesFloor(const LinkCase& c, int secs) {
  if (c.tooSlow) return secs * 30L;
  if (c.then == LinkCase::TOLD_DELAY_ONCE) {
    int frames = (c.inputDelay ? c.inputDelay : 3) + 1;
    return (long)(secs * std::min(50.0, frames * 1000.0 / (c.delayMs + c.jitterMs)));
  }
  return secs * 50L;
}

// The fewest frames a second the control pair must run for the case to be
// judged beside it: where the machine holds a pair without delay further
// below full speed, a link's waits are not told from the machine's.
constexpr double kControlFps = 50;

// The frames a second the machine alone took from a pair: what the control
// beside the case ran below full speed (none where the programs got the
// processor first).
double machineLostFps(const CaseRun& run) {
  return run.controlled ? std::max(0.0, (double)NET_FULL_SPEED - run.control.fps) : 0;
}

// Waits of over a second: no delay helps, and none is named; an end is the
// partner's holding the game still.
void expectNoDelayNamed(const PairRun& run) {
  for (const char* never : {"keeps full speed", "keep full speed", "too slow", "DESYNC"}) {
    EXPECT_EQ(run.host.find(never), std::string::npos) << never << "\n" << run.both;
    EXPECT_EQ(run.guest.find(never), std::string::npos) << never << "\n" << run.both;
  }
  ASSERT_TRUE(run.told) << run.both;
  if (!run.lost.empty() && run.lost != "partner left") {
    EXPECT_EQ(run.lost, "player 2 held the game still for 100 s of the last 5 minutes") << run.both;
  }
}

// Neither PC says that one held the game still, nor that the host's account
// ran out.
void expectNeverHeldStill(const PairRun& run) {
  for (const char* never : {"held the game still", "held the host's game too long", "held the game under",
                            "holding the game under", "DESYNC"}) {
    EXPECT_EQ(run.host.find(never), std::string::npos) << never << "\n" << run.both;
    EXPECT_EQ(run.guest.find(never), std::string::npos) << never << "\n" << run.both;
  }
}

// Each PC says at most once what keeps full speed, a delay that covers the
// link's lateness; and once when the whole run was clearly below the game's
// speed (under 85 %, so that some 30 s of it were below nine tenths). The
// jitter makes this link run a little below or near nine tenths from one
// run to the next: the rule's own boundary is held by the fake-clock tests
// of the meter.
void expectToldDelayOnce(const LinkCase& c, const CaseRun& run) {
  const std::regex said(
      "online: the game runs at [0-9]+ frames a second: the link is too slow for an input delay of 3 frames; "
      "([0-9]+) frames \\(set by the host\\) keep full speed \\(waiting for player [12]\\)\n");
  const bool clearlySlow = run.fps + machineLostFps(run) < 0.85 * NET_FULL_SPEED;
  std::vector<std::string> delays;
  for (const std::string* log : {&run.host, &run.guest}) {
    auto lines = std::distance(std::sregex_iterator(log->begin(), log->end(), said), std::sregex_iterator());
    EXPECT_LE(lines, 1) << run.both;
    if (clearlySlow) {
      EXPECT_EQ(lines, 1) << run.both;
    }
    std::smatch d;
    if (std::regex_search(*log, d, said)) delays.push_back(d[1].str());
  }
  if (clearlySlow) {
    ASSERT_EQ(delays.size(), 2u) << run.both;
  }
  printf("%-14s %.1f frames a second; the PCs name an input delay %zu times\n", c.name, run.fps, delays.size());
  for (const std::string& d : delays) {
    EXPECT_GE(std::stoi(d), 4) << run.both;
    EXPECT_LE(std::stoi(d), 7) << run.both;
  }
}

// The link ended early, the same delay named on both PCs as the one that
// keeps full speed.
void expectEndedNamingDelay(const LinkCase& c, const PairRun& run) {
  ASSERT_FALSE(run.lost.empty()) << run.both;
  std::smatch h, g;
  ASSERT_TRUE(std::regex_search(
      run.lost, h, std::regex("; an input delay of ([0-9]+) frames \\(set by the host\\) keeps full speed$")))
      << run.both;
  ASSERT_TRUE(std::regex_search(run.guest, g,
                                std::regex("online: connection lost \\([^\n]*the link is too slow for an "
                                           "input delay of 3 frames; an input delay of ([0-9]+) frames "
                                           "\\(set by the host\\) keeps full speed")))
      << run.both;
  printf("%-14s ended after %.1f s; the host names %s frames, the guest %s\n", c.name, run.linkS, h[1].str().c_str(),
         g[1].str().c_str());
  EXPECT_EQ(h[1].str(), g[1].str()) << run.both;
}

// How the link ended: a link too slow for the delay as that, with the delay
// that keeps full speed; any other only when the guest left at the end of
// the test, after the frames the case's rule asks for and, where the delay
// suits the link, with next to nothing on the account.
void expectEnd(const LinkCase& c, const CaseRun& run) {
  const double lost = machineLostFps(run);
  if (c.tooSlow && !run.lost.empty()) {
    EXPECT_TRUE(std::regex_match(run.lost, std::regex("[^;]*; an input delay of [0-9]+ frames \\(set by the "
                                                      "host\\) keeps full speed")))
        << run.both;
    EXPECT_NE(run.guest.find("the link is too slow for an input delay of 3 frames"), std::string::npos) << run.both;
    EXPECT_GE(run.fps + lost, NET_FULL_SPEED / 2) << run.both;
    return;
  }
  EXPECT_EQ(run.lost, "partner left") << run.both;
  EXPECT_GE(run.linkS, run.secs - 5) << run.both;
  EXPECT_GE(run.hostFrames + (long)(lost * run.secs), framesFloor(c, run.secs))
      << "the machine alone took " << lost << " frames a second\n"
      << run.both;
  // Where the relay itself was late (its thread not run in time), the link
  // was that much slower than the case's, and the game stood still for it.
  // Beside a control, the game stood still as long as the control's for
  // the machine alone.
  if (!c.tooSlow) {
    const double machine = run.controlled ? run.control.account : 0;
    EXPECT_LE(run.account, c.mostStill + run.relayAddedS + machine)
        << "the relay added " << run.relayAddedS << " s, the machine alone " << machine << " s\n"
        << run.both;
  }
}

// Five minutes of play over the relay: neither PC says that one held the
// game still, nor that the host's account ran out; the frames ran at full
// speed (a link too slow for the delay: as fast as the link lets them, and
// if the link ends it ends as too slow, with the delay that keeps full
// speed); and the host's log tells how long the game stood still for the
// partner, which is next to nothing where the delay suits the link.
TEST_P(SlowLink, AnHonestPartnerIsNeverEndedForStandingStill) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  const LinkCase& c = GetParam();
  CaseRun run;
  ASSERT_NO_FATAL_FAILURE(playPair(c, &run));
  if (run.controlled) {
    // A pair without delay held still or far below full speed on the
    // machine says that it cannot judge the link: it fails so.
    SCOPED_TRACE("the control pair without delay beside the case: the machine alone held its game still");
    expectNeverHeldStill(run.control);
    ASSERT_GE(run.control.fps, kControlFps)
        << "the control pair without delay beside the case ran " << run.control.fps
        << " frames a second: the machine is too busy to judge the link; run the test where it may use the "
           "real-time policy (as root, or with ulimit -r 1 or more), or on a machine less busy\n"
        << run.both;
  }
  if (c.then == LinkCase::NO_DELAY_NAMED) return expectNoDelayNamed(run);
  expectNeverHeldStill(run);
  ASSERT_TRUE(run.told) << run.both;
  if (c.then == LinkCase::TOLD_DELAY_ONCE) expectToldDelayOnce(c, run);
  if (c.then == LinkCase::ENDED_NAMING_DELAY) expectEndedNamingDelay(c, run);
  expectEnd(c, run);
}

INSTANTIATE_TEST_SUITE_P(Relay, SlowLink, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// A host whose upstream is slow (the relay caps what it sends; 30 ms each
// way): at 256 kbit/s its game of some 260 KB takes more than the 5 s a caller has
// at first, and the guest, taking it steadily, goes on within the callers'
// 10 s, is joined and plays; at 128 kbit/s it cannot be sent in time, both
// PCs say the link is too slow to send the game and the upstream it needs,
// and the guest's next call is told the same of a PC at its address, never
// that it did not play.
// A caller from another address that takes next to nothing (200 bytes a
// second) and calls `aheadMs` before the guest spends the callers'
// allowance: the guest is told to wait for the room its link needs, calls
// again by itself at its time and plays, its address never waiting as too
// slow or as one that did not play.
struct UpstreamCase {
  const char* name;
  int kbit;
  bool joins;
  int aheadMs = -1;  // -1: no such caller
};
const UpstreamCase kUpstreams[] = {
    {"Up256kbit", 256, true}, {"Up128kbit", 128, false}, {"Up256kbitAfterOneThatTakesNothing", 256, true, 2000}};
void PrintTo(const UpstreamCase& c, std::ostream* os) { *os << c.name; }

struct SlowUpstream : testing::TestWithParam<UpstreamCase> {};

// The script of the case: the host; the caller from the other address when
// the case has one, `aheadMs` before the guest; the guest through the relay
// until it is joined (it then plays 10 s), told the link is too slow to send
// the game or, where nothing is ahead of it, told to wait; then, not joined,
// its next call, which says how it ends too.
std::string upstreamScript(const UpstreamCase& c) {
  std::string guest = "./tbq --hidden-test 100000000 --join 127.0.0.1:7900";
  // Told to wait for room, the guest waits and calls again by itself.
  std::string until = c.aheadMs < 0 ? "'online: connected\\|too slow to send the game\\|did not play\\|try again' 60\n"
                                    : "'online: connected\\|too slow to send the game\\|did not play' 150\n";
  std::string ahead = c.aheadMs < 0 ? ""
                                    : "./tbq --hidden-test 100000000 --join 127.0.0.1:7901 > other.txt 2>&1 &\n"
                                      "other=$!\n"
                                      "sleep " +
                                          std::to_string(c.aheadMs / 1000.0) + "\n";
  return std::string(watchdog) + untilSaid +
         "unset DISPLAY WAYLAND_DISPLAY\n"
         "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
         "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
         "host=$!\n"
         "watch $host 200\n"
         "hostDog=$dog\n"
         "untilSaid $host host.txt 'waiting for player 2' 60\n"
         "date +%s%N > t0\n" +
         ahead + guest +
         " > guest.txt 2>&1 &\n"
         "guest=$!\n"
         "watch $guest 200\n"
         "untilSaid $guest guest.txt " +
         until +
         "date +%s%N > t1\n"
         // Joined, it plays 10 s.
         "grep -q 'online: connected' guest.txt && sleep 10\n"
         "kill -TERM $guest; wait $guest; echo $? > guest.rc\n"
         "unwatch\n"
         // The next call.
         "grep -q 'online: connected' guest.txt || {\n" +
         guest +
         " > guest2.txt 2>&1 &\n"
         "guest=$!\n"
         "watch $guest 120\n"
         "untilSaid $guest guest2.txt " +
         until +
         "kill -TERM $guest; wait $guest\n"
         "unwatch\n"
         "}\n"
         "sleep 1\n"
         "[ -n \"$other\" ] && kill -TERM $other && wait $other\n"
         "kill -TERM $host; wait $host; echo $? > host.rc\n"
         "dog=$hostDog; unwatch\n";
}

// What the programs of an upstream case said: the host's log, the guest's
// of its first join and of its next call, the link's lines of all three,
// and the seconds the first join took.
struct UpstreamRun {
  std::string host, first, second, all;
  double secs = 0;
};

// The guest was joined: it took the game at a steady rate past its first
// 5 s and played; behind a caller that spent the allowance, it was first
// told to wait for the room its link needs.
void expectJoinedSteadily(const UpstreamCase& c, const UpstreamRun& run) {
  const std::string& all = run.all;
  EXPECT_NE(run.first.find("online: connected, playing as player 2"), std::string::npos) << all;
  EXPECT_TRUE(std::regex_search(run.host, std::regex("online: a caller from 127\\.0\\.0\\.1 takes the game at a steady "
                                                     "rate \\([0-9]+ of [0-9]+ KB in 5\\.0 s \\(about [0-9]+ kbit/s "
                                                     "since its HELLO, [0-9]+ kbit/s in the last [0-9.]+ s, [0-9]+ "
                                                     "kbit/s at best\\)\\): it "
                                                     "may go on while that rate holds\n")))
      << all;
  EXPECT_EQ(run.first.find("too slow"), std::string::npos) << all;
  EXPECT_EQ(run.host.find("the link to 127.0.0.1 "), std::string::npos) << all;
  if (c.aheadMs >= 0) {
    EXPECT_TRUE(std::regex_search(run.host, std::regex("online: the caller from 127\\.0\\.0\\.1 took .* it is told to "
                                                       "call again in [0-9]+ s, when there is room\n")))
        << all;
    EXPECT_TRUE(std::regex_search(run.first, std::regex("online: the host's time for callers ran short: at about "
                                                        "2[0-9][0-9] kbit/s this link takes [89]\\.[0-9] s of the 10 s "
                                                        "a minute the host gives callers, and the host has room for "
                                                        "that later - try again in [0-9]+ s\n")))
        << all;
  }
  EXPECT_GT(run.secs, NET_SERVE_MS / 1000.0) << all;
  EXPECT_GT(summaryFrames(run.host), 0) << all;
}

// The guest was not joined: both PCs say the link is too slow to send the
// game and the upstream it needs, and its next call is told the same of a
// PC at its address.
void expectToldTooSlow(const UpstreamRun& run) {
  const std::string& all = run.all;
  EXPECT_EQ(run.first.find("online: connected"), std::string::npos) << all;
  // The rates are what came over the 128 kbit/s link, lower on a busy machine.
  EXPECT_TRUE(
      std::regex_search(run.host, std::regex("online: dropped a caller that was sent the game \\(the link is too "
                                             "slow to send the game: [0-9]+ of [0-9]+ KB in 5\\.[0-9] s \\(about "
                                             "[1-9][0-9]{1,2} kbit/s since its HELLO, [1-9][0-9]{1,2} kbit/s in the "
                                             "last [0-9.]+ s, [0-9]{1,3} kbit/s at best\\); sending it in time "
                                             "needs about 2[0-9]0 kbit/s of "
                                             "this PC's upstream\\)\n")))
      << all;
  const std::regex told(
      "online: the link is too slow to send the game: [0-9]+ of [0-9]+ KB came in [0-9.]+ s \\(about [1-9][0-9]{1,2} "
      "kbit/s on average\\), about [1-9][0-9]{1,2} kbit/s of it came lately, and the host needs about 2[0-9]0 kbit/s "
      "upstream to send it in time - try again in [0-9]+ s\n");
  EXPECT_TRUE(std::regex_search(run.first, told)) << all;
  // The next call has no game of its own cut: the address's wait is said
  // of a PC at this address.
  EXPECT_TRUE(std::regex_search(run.second, std::regex("online: the link of a PC at this address was too slow to send "
                                                       "the game: about [0-9]+ kbit/s of it came lately, and the host "
                                                       "needs about 2[0-9]0 kbit/s upstream to send it in time - try "
                                                       "again in [0-9]+ s\n")))
      << all;
}

TEST_P(SlowUpstream, AGuestTakingTheGameSteadilyIsJoinedOrToldTheLinkIsTooSlow) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  const UpstreamCase& c = GetParam();
  Relay relay, other;
  ASSERT_TRUE(relay.start(7900, 7845, 30, 0, c.kbit * 1000 / 8));
  other.from = 0x7f000020;  // 127.0.0.32
  if (c.aheadMs >= 0) {
    ASSERT_TRUE(other.start(7901, 7845, 30, 0, 200));
  }
  Sandbox box;
  ASSERT_TRUE(runHere(box, upstreamScript(c)));
  UpstreamRun run;
  run.host = readText(box / "host.txt");
  run.first = readText(box / "guest.txt");
  run.second = readText(box / "guest2.txt");
  run.all = "host:\n" + linkLines(run.host) + "guest:\n" + linkLines(run.first) + "next call:\n" +
            linkLines(run.second);
  run.secs = (std::stod(readText(box / "t1")) - std::stod(readText(box / "t0"))) / 1e9;
  printf("%s: the guest's join ended after %.1f s\n%s", c.name, run.secs, run.all.c_str());
  EXPECT_EQ(readText(box / "host.rc"), "0\n") << run.all;
  EXPECT_EQ(readText(box / "guest.rc"), "0\n") << run.all;
  // The caller that takes nothing is the host's to judge as it will.
  for (const std::string* log : {&run.host, &run.first, &run.second})
    EXPECT_EQ(log->find(c.aheadMs < 0 ? "did not play" : "127.0.0.1 was sent the game and did not play"),
              std::string::npos)
        << run.all;
  if (c.joins) expectJoinedSteadily(c, run);
  else expectToldTooSlow(run);
}

INSTANTIATE_TEST_SUITE_P(Relay, SlowUpstream, testing::ValuesIn(kUpstreams),
                         [](const testing::TestParamInfo<UpstreamCase>& i) { return std::string(i.param.name); });

// ---- a player who waits for its turn ----

// Runs `script` in `box`, with an attacker on a thread of the test that
// begins once the script made the file "go" (`go` set) and is stopped
// (`stop` set) when the script is over; false when the script did not run.
bool runWithAttack(const Sandbox& box, const std::string& script, std::atomic<bool>& go, std::atomic<bool>& stop) {
  std::thread goer([&] {
    for (int i = 0; i < 6000 && !exists(box / "go") && !stop; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = true;
  });
  bool ran = runHere(box, script);
  stop = true;
  goer.join();
  return ran;
}

// The calls the joining program made, as its log says them.
int callsIn(const std::string& log) {
  int calls = 0;
  for (size_t at = log.find("online: connecting to"); at != std::string::npos;
       at = log.find("online: connecting to", at + 1))
    calls++;
  return calls;
}

// A camper on a thread: once `go` says, it calls the host from 127.0.0.16
// every half second until the host tells it that it plays with a partner
// (so that it has a turn), then, from its told time on, it opens a silent
// connection every 4 s and keeps them open, until `stop`.
struct Camper {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> calls{0};
  std::vector<int> open;
  std::thread th;
  static int call() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in f{}, t{};
    f.sin_family = t.sin_family = AF_INET;
    f.sin_addr.s_addr = htonl(0x7f000010);
    t.sin_port = htons(7845);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&f, sizeof f) != 0 || connect(s, (sockaddr*)&t, sizeof t) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // The wait a goodbye of the host's tells on `s` (seconds; -1: none within
  // 2 s, or another goodbye).
  static int busyWait(int s) {
    uint8_t b[16];
    size_t got = 0;
    pollfd p{s, POLLIN, 0};
    while (got < 7 && poll(&p, 1, 2000) == 1) {
      ssize_t r = recv(s, b + got, sizeof b - got, 0);
      if (r <= 0) break;
      got += (size_t)r;
    }
    return got >= 7 && b[0] == MSG_BYE && b[5] == BYE_BUSY ? b[6] : -1;
  }
  void start() {
    th = std::thread([this] {
      while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int64_t at = 0;
      while (!stop && !at) {
        int s = call();
        int w = s >= 0 ? busyWait(s) : -1;
        if (s >= 0) close(s);
        if (w > 0) at = nowMs() + w * 1000;
        else std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      for (int64_t next = at; !stop; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (nowMs() < next) continue;
        int s = call();
        if (s >= 0) open.push_back(s);
        calls++;
        next += 4000;
      }
    });
  }
  ~Camper() {
    stop = true;
    if (th.joinable()) th.join();
    for (int s : open) close(s);
  }
};

// The real programs: a host, a partner playing on it, and a player started
// once, through a relay 60 ms each way from its own address, while a camper
// that took a turn calls at its time and keeps silent connections open.
// The player is told to wait, says where it stands, calls again by itself
// and gets in: within its told wait and the camper's one 5 s, and not by
// being started again.
TEST(TurnWait, APlayerStartedOnceWaitsForItsTurnAndGetsIn) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  Relay relay;
  relay.from = 0x7f000002;
  ASSERT_TRUE(relay.start(7900, 7845, 60, 0));
  Sandbox box;
  Camper camp;
  camp.start();
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                       "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
                       "host=$!; watch $host 150; hostDog=$dog\n"
                       "untilSaid $host host.txt 'waiting for player 2' 60\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7845 > partner.txt 2>&1 &\n"
                       "partner=$!; watch $partner 150; partnerDog=$dog\n"
                       "untilSaid $partner partner.txt 'online: connected' 60\n"
                       "touch go\n"
                       "untilSaid $host host.txt 'already playing with a partner' 60\n"
                       "date +%s.%N > player.start\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7900 > player.txt 2>&1 &\n"
                       "player=$!; watch $player 150; playerDog=$dog\n"
                       "untilSaid $player player.txt 'lets this PC in at its turn' 60\n"
                       "sleep 2\n"
                       "kill -TERM $partner; wait $partner; echo $? > partner.rc\n"
                       "dog=$partnerDog; unwatch\n"
                       "untilSaid $player player.txt 'online: connected' 90\n"
                       "date +%s.%N > player.in\n"
                       "sleep 2\n"
                       "kill -TERM $player; wait $player; echo $? > player.rc\n"
                       "dog=$playerDog; unwatch\n"
                       "kill -TERM $host; wait $host; echo $? > host.rc\n"
                       "dog=$hostDog; unwatch\n";
  ASSERT_TRUE(runWithAttack(box, script, camp.go, camp.stop));
  std::string host = readText(box / "host.txt"), player = readText(box / "player.txt");
  std::string both = "host:\n" + linkLines(host) + "player:\n" + linkLines(player);
  double start = atof(readText(box / "player.start").c_str()), in = atof(readText(box / "player.in").c_str());
  int calls = callsIn(player);
  printf("the player got in %.1f s after its start, in %d calls; the camper called %d times at its turn\n", in - start,
         calls, camp.calls.load());
  printf("%s", linkLines(player).c_str());
  EXPECT_NE(player.find("online: the host lets this PC in at its turn, in "), std::string::npos) << both;
  ASSERT_NE(player.find("online: connected, playing as player 2"), std::string::npos) << both;
  EXPECT_GE(camp.calls.load(), 1) << both;
  // Told 10 s while the partner played; then at most the camper's 5 s,
  // and the time a call takes.
  EXPECT_LE(in - start, 10 + 5 + 8.0) << both;
  EXPECT_EQ(readText(box / "player.rc"), "0\n") << both;
  EXPECT_EQ(readText(box / "host.rc"), "0\n") << both;
}

// A player waiting for its turn stops waiting when the program is ended
// (a quit signal, as Esc or closing the window end it): at once, saying so,
// with exit code 0.
TEST(TurnWait, AWaitingPlayerStopsWaitingWhenEnded) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  Sandbox box;
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                       "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
                       "host=$!; watch $host 90; hostDog=$dog\n"
                       "untilSaid $host host.txt 'waiting for player 2' 60\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7845 > partner.txt 2>&1 &\n"
                       "partner=$!; watch $partner 90; partnerDog=$dog\n"
                       "untilSaid $partner partner.txt 'online: connected' 60\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7845 > player.txt 2>&1 &\n"
                       "player=$!; watch $player 90; playerDog=$dog\n"
                       "untilSaid $player player.txt 'lets this PC in at its turn' 60\n"
                       "date +%s.%N > player.term\n"
                       "kill -TERM $player; wait $player; echo $? > player.rc\n"
                       "date +%s.%N > player.end\n"
                       "dog=$playerDog; unwatch\n"
                       "kill -TERM $partner; wait $partner\n"
                       "dog=$partnerDog; unwatch\n"
                       "kill -TERM $host; wait $host\n"
                       "dog=$hostDog; unwatch\n";
  ASSERT_TRUE(runHere(box, script));
  std::string player = readText(box / "player.txt");
  double term = atof(readText(box / "player.term").c_str()), end = atof(readText(box / "player.end").c_str());
  printf("the waiting player ended %.2f s after its quit signal\n", end - term);
  ASSERT_NE(player.find("lets this PC in at its turn"), std::string::npos) << linkLines(player);
  EXPECT_NE(player.find("online: stopped waiting for a turn at the host"), std::string::npos) << linkLines(player);
  EXPECT_EQ(player.find("online: connected"), std::string::npos) << linkLines(player);
  EXPECT_EQ(readText(box / "player.rc"), "0\n") << linkLines(player);
  EXPECT_LE(end - term, 3.0) << linkLines(player);
}

// ---- a player among callers that call over and over ----

// Churners on a thread: once `go` says, silent connections from `addrs`
// addresses (127.0.0.100 on), each of which calls again 50 ms after its
// connection ends (a goodbye or the host's close), whatever wait it was
// told, until `stop`. The first calls come 10 ms apart. No more than
// NET_BACKLOG calls are open at once (NET_CALLERS of them may hold the
// host's places), so that the host's queue of connections never overflows:
// there the system drops a call and sends it again only a second later or
// more, and the host would see an address that did not call for a second.
// The address that called longest ago calls first.
struct Churners {
  int addrs;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> calls{0};
  std::thread th;
  explicit Churners(int n) : addrs(n) {}
  static int call(uint32_t from) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(s, F_SETFL, O_NONBLOCK);
    sockaddr_in f{}, t{};
    f.sin_family = t.sin_family = AF_INET;
    f.sin_addr.s_addr = htonl(from);
    t.sin_port = htons(7845);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&f, sizeof f) != 0 ||
        (connect(s, (sockaddr*)&t, sizeof t) != 0 && errno != EINPROGRESS)) {
      close(s);
      return -1;
    }
    return s;
  }
  void run() {
    std::vector<int> fd((size_t)addrs, -1);
    std::vector<int64_t> next((size_t)addrs), last((size_t)addrs);
    int64_t t0 = nowMs();
    for (size_t i = 0; i < fd.size(); i++) next[i] = last[i] = t0 + 10 * (int64_t)i;
    int unanswered = 0;
    while (!stop) {
      int64_t now = nowMs();
      for (;;) {
        size_t who = fd.size();
        for (size_t i = 0; i < fd.size(); i++)
          if (fd[i] < 0 && now >= next[i] && (who == fd.size() || last[i] < last[who])) who = i;
        if (who == fd.size() || unanswered >= NET_BACKLOG) break;
        fd[who] = call(0x7f000064 + (uint32_t)who);
        calls++;
        last[who] = now;
        if (fd[who] < 0) next[who] = now + 50;
        else unanswered++;
      }
      for (size_t i = 0; i < fd.size(); i++) {
        if (fd[i] < 0) continue;
        pollfd p{fd[i], POLLIN, 0};
        if (poll(&p, 1, 0) != 1) continue;
        close(fd[i]);
        fd[i] = -1;
        unanswered--;
        next[i] = now + 50;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int s : fd)
      if (s >= 0) close(s);
  }
  void start() {
    th = std::thread([this] {
      while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      run();
    });
  }
  ~Churners() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// The real programs: a host, and silent callers from 40 addresses that
// keep its handshake places taken and call again 50 ms after every end; a
// player started once, 3 s into that, through a relay 80 ms each way from
// its own address, so that its hello comes well after its call. It is
// never displaced by them: it gets in at its first calls, and not by
// being started again.
TEST(Churn, APlayerWhoseHelloComesLateGetsInPastCallersThatCallOverAndOver) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  Relay relay;
  relay.from = 0x7f000002;
  ASSERT_TRUE(relay.start(7900, 7845, 80, 0));
  Sandbox box;
  Churners churn(40);
  churn.start();
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                       "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
                       "host=$!; watch $host 150; hostDog=$dog\n"
                       "untilSaid $host host.txt 'waiting for player 2' 60\n"
                       "touch go\n"
                       "untilSaid $host host.txt 'too many callers at once' 60\n"
                       "sleep 3\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7900 > player.txt 2>&1 &\n"
                       "player=$!; watch $player 150; playerDog=$dog\n"
                       "untilSaid $player player.txt 'online: connected' 90\n"
                       "kill -TERM $player; wait $player; echo $? > player.rc\n"
                       "dog=$playerDog; unwatch\n"
                       "kill -TERM $host; wait $host; echo $? > host.rc\n"
                       "dog=$hostDog; unwatch\n";
  ASSERT_TRUE(runWithAttack(box, script, churn.go, churn.stop));
  std::string host = readText(box / "host.txt"), player = readText(box / "player.txt");
  std::string both = "host:\n" + linkLines(host) + "player:\n" + linkLines(player);
  int calls = callsIn(player);
  printf("the player got in after %d call(s); the churners called %d times\n", calls, churn.calls.load());
  ASSERT_NE(player.find("online: connected, playing as player 2"), std::string::npos) << both;
  EXPECT_GE(churn.calls.load(), 400) << "the churn went on" << both;
  EXPECT_NE(host.find("and its address called again within a second"), std::string::npos) << both;
  EXPECT_LE(calls, 2) << both;
  EXPECT_EQ(readText(box / "player.rc"), "0\n") << both;
  EXPECT_EQ(readText(box / "host.rc"), "0\n") << both;
}

// ---- a guest sent away after the game came ----

// The real programs: two hosts, and a player started once whose first call
// (to one host) is sent away after the game and its receipt came, told to
// wait 3 s for room. It says so, waits, calls again by itself at that time
// (to the other host) and plays, not on alone with the game it was sent.
TEST(LateRefusal, APlayerSentAwayAfterTheGameCameCallsAgainWhenTold) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  LateRefusal go;
  ASSERT_TRUE(go.start(7900));
  Sandbox box;
  std::string script = std::string(watchdog) + untilSaid +
                       "unset DISPLAY WAYLAND_DISPLAY\n"
                       "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                       "./tbq --hidden-test 100000000 --host 7845 > host.txt 2>&1 &\n"
                       "host=$!; watch $host 120; hostDog=$dog\n"
                       "untilSaid $host host.txt 'waiting for player 2' 60\n"
                       "./tbq --hidden-test 100000000 --host 7846 > first.txt 2>&1 &\n"
                       "first=$!; watch $first 120; firstDog=$dog\n"
                       "untilSaid $first first.txt 'waiting for player 2' 60\n"
                       "./tbq --hidden-test 100000000 --join 127.0.0.1:7900 > player.txt 2>&1 &\n"
                       "player=$!; watch $player 120; playerDog=$dog\n"
                       "untilSaid $player player.txt 'online: connected' 60\n"
                       "kill -TERM $player; wait $player; echo $? > player.rc\n"
                       "dog=$playerDog; unwatch\n"
                       "kill -TERM $first; wait $first\n"
                       "dog=$firstDog; unwatch\n"
                       "kill -TERM $host; wait $host; echo $? > host.rc\n"
                       "dog=$hostDog; unwatch\n";
  ASSERT_TRUE(runHere(box, script));
  std::string host = readText(box / "host.txt"), player = readText(box / "player.txt");
  std::string both = "host:\n" + linkLines(host) + "player:\n" + linkLines(player);
  EXPECT_NE(player.find("online: the host stopped before the game started: the host's game stood still too long for "
                        "callers that did not play - try again in 3 s\n"),
            std::string::npos)
      << both;
  EXPECT_NE(player.find("the host lets this PC in at its turn, in 3 s"), std::string::npos) << both;
  ASSERT_NE(player.find("online: connected, playing as player 2"), std::string::npos) << both;
  EXPECT_EQ(callsIn(player), 2) << both;
  EXPECT_EQ(go.calls.load(), 2) << both;
  EXPECT_EQ(readText(box / "player.rc"), "0\n") << both;
}

// A host on 127.0.0.1:`port` whose line is long: every caller, once its
// hello came, is told its turn in parts, 310 s with `reckonS` seconds in
// all behind them.
struct LongLine {
  int listenFd = -1;
  uint16_t reckonS = 0;
  uint8_t firstWaitS = 0;  // the first call is told this wait whole (0: none)
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread th;
  bool start(int port, uint16_t reckon) {
    reckonS = reckon;
    listenFd = listenOn(port);
    if (listenFd < 0) return false;
    th = std::thread([this] { run(); });
    return true;
  }
  ~LongLine() {
    stop = true;
    if (th.joinable()) th.join();
    if (listenFd >= 0) close(listenFd);
  }
  void run() {
    while (!stop) {
      pollfd l{listenFd, POLLIN, 0};
      if (poll(&l, 1, 20) != 1) continue;
      int g = accept(listenFd, nullptr, nullptr);
      if (g < 0) continue;
      calls++;
      uint8_t hello[NET_HEADER + NET_HELLO_LEN];
      size_t got = 0;
      for (int i = 0; i < 500 && got < sizeof hello; i++) {
        pollfd p{g, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        ssize_t r = recv(g, hello + got, sizeof hello - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
      }
      const uint16_t told = NET_LONGEST_WAIT_MS / 1000;
      uint8_t bye[] = {MSG_BYE,         6, 0, 0, 0, BYE_TURN, 255, (uint8_t)told, (uint8_t)(told >> 8),
                       (uint8_t)reckonS, (uint8_t)(reckonS >> 8)};
      uint8_t first[] = {MSG_BYE, 2, 0, 0, 0, BYE_TURN, firstWaitS};
      bool whole = firstWaitS && calls == 1;
      if (got == sizeof hello && whole) send(g, first, sizeof first, MSG_NOSIGNAL);
      else if (got == sizeof hello) send(g, bye, sizeof bye, MSG_NOSIGNAL);
      shutdown(g, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      close(g);
    }
  }
};

// The real joining program, started once, told its turn in parts: it says
// where it stands with the host's reckoning and waits to call again at the
// told time; a turn the host reckons past the 30 minutes the program waits
// is not waited for at all (it says so at once and plays offline). The 30
// minutes count from the first call: told to wait a little first, it keeps
// no turn that the host then reckons 1799 s away.
TEST(LongLine, APlayerToldItsTurnInPartsWaitsOnlyForWhatItCanKeep) {
  NEED_TEST_PROGRAM();
  if (!g_inNetns) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  struct Case {
    uint16_t reckonS;
    const char* says;  // the line its log must show, a pattern
    uint8_t firstWaitS = 0;
  };
  const Case cases[] = {
      {400,
       "online: the host lets this PC in at its turn, in 310 s or later \\(callers told to wait before this PC come "
       "first, about 400 s in all by the host's reckoning\\); it calls again by itself then"},
      {1799,
       "online: the host lets this PC in at its turn, in 310 s or later \\(callers told to wait before this PC come "
       "first, about 1799 s in all by the host's reckoning\\); it calls again by itself then"},
      {1799,
       "online: gave up waiting for a turn at the host: by its reckoning this PC's turn is 1799 s away, past the 30 "
       "minutes it waits",
       2},
      {1801,
       "online: gave up waiting for a turn at the host: by its reckoning this PC's turn is 1801 s away, past the 30 "
       "minutes it waits"},
      {2000,
       "online: gave up waiting for a turn at the host: by its reckoning this PC's turn is 2000 s away, past the 30 "
       "minutes it waits"},
      {65535,
       "online: gave up waiting for a turn at the host: by its reckoning this PC's turn is longer than it reckons "
       "away, past the 30 minutes it waits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reckonS);
    LongLine host;
    host.firstWaitS = c.firstWaitS;
    ASSERT_TRUE(host.start(7900, c.reckonS));
    Sandbox box;
    std::string script = std::string(watchdog) + untilSaid +
                         "unset DISPLAY WAYLAND_DISPLAY\n"
                         "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=none\n"
                         "./tbq --hidden-test 100000000 --join 127.0.0.1:7900 > player.txt 2>&1 &\n"
                         "player=$!; watch $player 90; playerDog=$dog\n"
                         "untilSaid $player player.txt '" +
                         std::string(strstr(c.says, "gave up") ? "gave up waiting" : "calls again by itself then") +
                         "' 60\n"
                         "kill -TERM $player; wait $player; echo $? > player.rc\n"
                         "dog=$playerDog; unwatch\n";
    ASSERT_TRUE(runHere(box, script));
    std::string player = readText(box / "player.txt");
    EXPECT_TRUE(std::regex_search(player, std::regex(c.says))) << linkLines(player);
    EXPECT_EQ(host.calls.load(), c.firstWaitS ? 2 : 1) << linkLines(player);
    EXPECT_EQ(player.find("online: connected"), std::string::npos) << linkLines(player);
    EXPECT_EQ(readText(box / "player.rc"), "0\n") << linkLines(player);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the namespace, whose user may not raise it.
  if (!getenv("TBQ_NETNS")) programsFirst();
  g_inNetns = netnsTestStart(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
