// How the tool modes end, end to end on the program built for the public test
// ROM: a quit signal stops each at once, with a line that says what it kept
// and exit code 1, leaving no temporary file and the old outputs whole; and
// in the sanitizer build (build-asan/) every mode ends without a report.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_host_sandbox.h"

namespace {

#if TBQ_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The environment of every run: the sanitizers' reports on (they are on by
// default; said here so that no outer setting turns leak detection off).
const char* sanitizerEnv = "ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1";

// A mode stopped by a signal. The program starts in the background with the
// quit signals at their defaults (a script's background job starts with
// SIGINT and SIGQUIT ignored, and the program keeps an ignored signal
// ignored); its output is read line by line as it comes, and once a line
// matches `ready` (a shell pattern), `then` (shell) runs and the signal is
// sent.
struct StopCase {
  const char* what;
  const char* args;
  const char* ready;
  std::string then;
  const char* stopLine;  // what follows "MODE stopped by SIGNAL (...) ", a pattern
  bool net;  // in a private network namespace
  const char* before;  // shell run first (a host to join, old outputs), or ""
  const char* after;  // shell run once the program has ended, or ""
  // More checks of what the run kept, or null.
  void (*check)(const Sandbox& box, const std::string& out);
};

const char* signalText(const std::string& sig) {
  if (sig == "INT") return "SIGINT \\(Ctrl\\+C\\)";
  if (sig == "TERM") return "SIGTERM \\(the termination signal\\)";
  if (sig == "HUP") return "SIGHUP \\(the terminal closed\\)";
  return "SIGQUIT \\(the quit key\\)";
}

// Waits (shell) until the shell test TEST holds or the program ($pid) has
// ended: however long the program takes to get there, bounded by its
// watchdog (which ends it).
std::string untilTrue(const std::string& test) {
  return "  until " + test + " || ! alive; do sleep 0.02; done\n";
}

// Waits (shell) until the file FILE (a pattern) is there, as untilTrue.
std::string untilFile(const std::string& file) { return untilTrue("ls " + file + " > /dev/null 2>&1"); }

// Waits (shell) until the program ($pid) has run MS milliseconds of processor
// time (user and system, /proc/PID/stat) since the wait began, as untilTrue.
// A mode that says nothing while its frames run is then in them: from its
// ready line to its first frame it runs for well under 10 ms (the whole of a
// one-frame run, start-up and all, takes about that).
std::string untilItRan(int ms) {
  return "  want=$(( $(cpu) + " + std::to_string(ms) + " * $(getconf CLK_TCK) / 1000 ))\n" +
         untilTrue("[ $(cpu) -ge $want ]");
}

// A mode that runs its frames without a word stopped in the middle of them.
const std::string inItsFrames = untilItRan(200);

// The seconds the program may run before it is signalled (a mode's run to
// its end included, under the sanitizers on a busy machine), and after: a
// stop takes well under a second on an idle machine, a mode that does not
// stop runs on far longer. Only a broken program meets them.
constexpr int kRunBoundS = 600;
constexpr int kStopBoundS = 60;
// The processor time (ms) a stop may take from the signal to the program's
// end: what the stop itself does (a file or two written, the sanitizers'
// look for leaks), however busy the machine is; a mode that runs on after
// the signal spends far more.
constexpr int kStopCpuMs = 3000;

// Shell functions on the program ($pid): its state (R, S, Z...), whether it
// runs (an ended one that nobody waited for yet is a zombie, still there for
// kill -0) and the processor time it has used (clock ticks).
const char* programLooks =
    "state() { set -- $(sed 's/^.*) //' /proc/$pid/stat 2>/dev/null); echo \"${1:-gone}\"; }\n"
    "alive() { case $(state) in Z|gone) return 1;; esac; }\n"
    "cpu() { set -- $(sed 's/^.*) //' /proc/$pid/stat 2>/dev/null); echo $(( ${12:-0} + ${13:-0} )); }\n";

// The program runs as the child of a shell of its own that waits for it only
// when told to (by a line on the fifo `held`, and runs nothing before that
// which would wait for a child): until then the ended program stays a
// zombie whose processor time can be read.
std::string heldRun(const StopCase& c) {
  return std::string("mkfifo said held\n") + "sh -c 'env --default-signal ./tbq " + c.args +
         " > said 2>&1 & echo $! > pid.txt; read x < held; wait $!; echo $? > rc.txt' &\n"
         "runner=$!\n"
         "until [ -s pid.txt ]; do sleep 0.02; done\n"
         "pid=$(cat pid.txt)\n";
}

std::string stopScript(const StopCase& c, const std::string& sig) {
  return std::string(watchdog) + untilSaid + programLooks + "export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " +
         sanitizerEnv +
         "\n"
         "unset DISPLAY WAYLAND_DISPLAY\n" +
         c.before +
         "\n"
         "stopIt() {\n" +
         c.then +
         "\n"
         "  kill -" +
         sig +
         " $pid\n"
         "  t0=$(date +%s%N); c0=$(cpu)\n"
         // From the signal on the program has its own bound: a stop that
         // is broken fails then, not when the wait for the mode's start
         // runs out.
         "  unwatch; watch $pid " +
         std::to_string(kStopBoundS) +
         "\n"
         "}\n" +
         heldRun(c) + "watch $pid " + std::to_string(kRunBoundS) +
         "\n"
         "t0=$(date +%s%N); c0=0\n"
         "sent=\n"
         "while IFS= read -r line; do\n"
         "  [ \"$line\" = x ] && continue\n"
         "  printf '%s\\n' \"$line\" >> out.txt\n"
         "  if [ -z \"$sent\" ]; then case $line in " +
         c.ready +
         ") sent=1; stopIt;; esac; fi\n"
         "done < said\n"
         "until [ \"$(state)\" = Z ]; do sleep 0.02; done\n"
         "echo $(( ($(date +%s%N) - t0) / 1000000 )) > ms.txt\n"
         "echo $(( ($(cpu) - c0) * 1000 / $(getconf CLK_TCK) )) > cpu.txt\n"
         "echo > held; wait $runner\n"
         "unwatch\n" +
         c.after + "\n";
}

// Runs the case with the signal; the program's output.
std::string runStopped(Sandbox& box, const StopCase& c, const std::string& sig, bool* ran) {
  std::string script = stopScript(c, sig), ignored;
  // The script's own exit code says nothing here: rc.txt has the program's.
  *ran = true;
  if (c.net) *ran = inNetNamespace(box, script, ignored);
  else runHere(box, script);
  return readText(box / "out.txt");
}

int countLines(const std::string& text) {
  int n = 0;
  for (char ch : text) n += ch == '\n';
  return n;
}

// The number in the first group of `pattern` in `text`, or -1.
long numberIn(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stol(m[1].str());
}

// The coverage file the stop line names holds as many entries as it says.
void coverageAsSaid(const Sandbox& box, const std::string& out) {
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("wrote ([0-9]+) coverage entries to .*/(coverage/[a-z_]+_[0-9]+\\.txt)\n")))
      << out;
  EXPECT_EQ(countLines(readText(box / m[2].str())), std::stoi(m[1].str())) << out;
}

// The statistics line is of the frames that ran before the stop.
void statisticsOfTheFramesRun(const Sandbox&, const std::string& out) {
  long ran = numberIn(out, "stopped by [^\n]* after ([0-9]+) of ");
  EXPECT_GT(ran, 0) << out;
  EXPECT_EQ(numberIn(out, "\n([0-9]+) frames in [0-9.]+s \\("), ran) << out;
}

void benchKept(const Sandbox& box, const std::string& out) {
  statisticsOfTheFramesRun(box, out);
  if (out.find("no new coverage entries: no coverage file written\n") == std::string::npos) coverageAsSaid(box, out);
}

// Every screenshot the stop line counts is there, whole.
void shotsAsSaid(const Sandbox& box, const std::string& out, const char* folder, long said) {
  std::vector<std::string> files = box.files(folder);
  EXPECT_EQ((long)files.size(), said) << folder << "\n" << out;
  for (const std::string& f : files) {
    std::vector<uint8_t> b = readBytes(box / (std::string(folder) + "/" + f));
    ASSERT_GE(b.size(), 54u) << f;
    EXPECT_EQ(u32(b, 2), b.size()) << f << " is not whole";
  }
}

void traceShotsKept(const Sandbox& box, const std::string& out) {
  coverageAsSaid(box, out);
  shotsAsSaid(box, out, "build/shots_run", numberIn(out, "its ([0-9]+) screenshots? (is|are) in "));
}

void benchShotsKept(const Sandbox& box, const std::string& out) {
  benchKept(box, out);
  shotsAsSaid(box, out, "build/shots_run", numberIn(out, "its ([0-9]+) screenshots? (is|are) in "));
}

void spritesKept(const Sandbox& box, const std::string& out) {
  long pairs = numberIn(out, "the ([0-9]+) pairs? of pictures taken so far");
  EXPECT_GT(pairs, 0) << out;
  shotsAsSaid(box, out, "build/shots_full", pairs);
  shotsAsSaid(box, out, "build/shots_obj", pairs);
}

// The recordings of an earlier run, which a stopped one leaves as they were.
const char* oldRecordings =
    "mkdir -p build; for k in old new raw; do echo \"an earlier $k recording\" > build/audio_$k.wav; done";

void oldRecordingsKept(const Sandbox& box, const std::string& out) {
  for (const char* k : {"old", "new", "raw"})
    EXPECT_EQ(readText(box / ("build/audio_" + std::string(k) + ".wav")),
              "an earlier " + std::string(k) + " recording\n")
        << out;
}

// A recording stopped in a folder it made leaves no folder behind.
void noFolderLeft(const Sandbox& box, const std::string& out) { EXPECT_FALSE(exists(box / "build")) << out; }

// The controls self-test stopped in the frames before its button rows runs
// none of them: a row's line ("pad A (bottom) -> SNES B ... OK") would be a
// check made after the quit signal.
void noRowAfterTheStop(const Sandbox&, const std::string& out) {
  EXPECT_EQ(out.find(" -> SNES "), std::string::npos) << out;
}

// The other side of an online test: a host for the joining one to be
// stopped, or a joiner for the host in lockstep; each ends by itself once
// its partner has gone. Neither is signalled, so `timeout` bounds it. The
// joiner says it is connected once the host's first input has come, which
// the host sends in the step that runs its own first lockstep frame (the
// first frames of the input delay need no input of the joiner's).
const char* hostToJoin =
    "timeout -s KILL 120 ./tbq --nettest host 7845 1000000 > other.txt 2>&1 &\n"
    "other=$!\n"
    "untilSaid $other other.txt 'waiting for player 2' 60\n";
const char* joinerOfTheHost =
    "  timeout -s KILL 120 ./tbq --nettest join 127.0.0.1:7845 1000000 > other.txt 2>&1 &\n"
    "  other=$!\n"
    "  untilSaid $other other.txt 'online: connected' 60\n";
const char* otherEnds = "wait $other; echo $? > other.rc\n";

void partnerTold(const Sandbox& box, const std::string& out) {
  std::string other = readText(box / "other.txt");
  EXPECT_EQ(readText(box / "other.rc"), "1\n") << other << out;
  EXPECT_TRUE(std::regex_search(other, std::regex("nettest (host|join): failed, the link ended after [0-9]+ of 1000000 "
                                                  "frames\n")))
      << other;
  // It was told goodbye, not left to find the link silent.
  EXPECT_NE(other.find("online: connection lost (partner left)"), std::string::npos) << other;
}

// A signal as a mode ends, once all its frames ran: the reader stops reading
// (it is running this) and fills the program's output, so that the program
// blocks on its next line, the one after the frames; once it does the
// signal is sent, and the program goes on to write its files with the
// signal seen. Its filler's lines ("x", each written whole) are no lines of
// the program's.
const std::string atItsEnd = "  while :; do echo x; done > said & filler=$!\n" +
                             untilTrue("grep -q pipe_write /proc/$pid/wchan 2>/dev/null") +
                             "  kill $filler; wait $filler\n";

// A benchmark stopped as it ended: its statistics are of all its frames, and
// the coverage file it names holds what it says.
void benchAtItsEnd(const Sandbox& box, const std::string& out) {
  EXPECT_EQ(numberIn(out, "\n([0-9]+) frames in [0-9.]+s \\("), 6000) << out;
  if (out.find("no new coverage entries: no coverage file written\n") == std::string::npos) coverageAsSaid(box, out);
}

const StopCase stopCases[] = {
    {"trace", "--trace 1000000", "\"frame 0, \"*", "",
     "after [1-9][0-9]* of 1000000 frames: wrote [0-9]+ coverage entries to ", false, "", "", coverageAsSaid},
    // Its frame 0 line comes before that frame's screenshot, which is in
    // place once the file has its name.
    {"trace_shots", "--trace 1000000 --shots", "\"frame 0, \"*", untilFile("build/shots_run/f000000.bmp"),
     "after [1-9][0-9]* of 1000000 frames: its [1-9][0-9]* screenshots? (is|are) in .*build/shots_run/; wrote [0-9]+ "
     "coverage entries to ",
     false, "", "", traceShotsKept},
    // Its one frame line (at frame 0) comes before the last.
    {"trace_at_its_end", "--trace 3600", "\"frame 0, \"*", atItsEnd,
     "after all 3600 frames, as the coverage was written: wrote [0-9]+ coverage entries to ", false, "", "",
     coverageAsSaid},
    {"bench", "--bench 1000000", "\"rom image: 8 banks\"*", inItsFrames,
     "after [1-9][0-9]* of 1000000 frames: the statistics above are of those frames; ", false, "", "", benchKept},
    {"bench_shots", "--bench 1000000 --shots", "\"rom image: 8 banks\"*", untilFile("build/shots_run/f000000.bmp"),
     "after [1-9][0-9]* of 1000000 frames: its [1-9][0-9]* screenshots? (is|are) in .*build/shots_run/; the statistics "
     "above are of those frames; ",
     false, "", "", benchShotsKept},
    {"bench_at_its_end", "--bench 6000", "\"rom image: 8 banks\"*", atItsEnd,
     "after all 6000 frames, as the coverage was written: the statistics above are of those frames; ", false, "", "",
     benchAtItsEnd},
    {"verify", "--verify 1000000", "\"rom image: 8 banks\"*", inItsFrames,
     "after [1-9][0-9]* of 1000000 frames: those were identical to the interpreter \\(the statistics above are "
     "theirs\\); nothing is written\n",
     false, "", "", statisticsOfTheFramesRun},
    // Its temporary recording holds more than its 44-byte header once the
    // sound of a frame has gone to it.
    {"wav", "--wav 1342177", "\"rom image: 8 banks\"*",
     untilTrue("[ -n \"$(find build -name 'audio_old.wav.*.tmp' -size +44c)\" ]"),
     "after [1-9][0-9]* of 1342177 frames: no wav file written \\(the ones in .*build/ are as they were\\)\n", false,
     oldRecordings, "", oldRecordingsKept},
    // Without a folder for the recordings: the one it made goes again.
    {"wav_in_a_folder_it_made", "--wav 1342177", "\"rom image: 8 banks\"*",
     untilTrue("[ -n \"$(find build -name 'audio_old.wav.*.tmp' -size +44c)\" ]"),
     "after [1-9][0-9]* of 1342177 frames: no wav file written \\(the ones in .*build/ are as they were\\)\n", false, "",
     "", noFolderLeft},
    {"sprites", "--sprites 1000000", "\"rom image: 8 banks\"*", untilFile("build/shots_obj/f000660.bmp"),
     "after [1-9][0-9]* of 1000000 frames: the [1-9][0-9]* pairs? of pictures taken so far (is|are) in "
     ".*build/shots_full/ and .*build/shots_obj/\n",
     false, "", "", spritesKept},
    // Its game runs far more frames than its own 400 before the checks, so
    // that the signal comes while they run and a loop that does not stop
    // at it runs on.
    {"test_controls", "--test-controls", "\"rom image: 8 banks\"*", inItsFrames,
     "before its checks were done: no verdict; nothing is written\n", false, "export TBQ_TEST_CONTROLS_FRAMES=1000000",
     "", noRowAfterTheStop},
    {"nettest_host_waiting", "--nettest host 7845 100", "*\"waiting for player 2\"", "",
     "while it waited for its partner: nothing is written\n", true, "", "", nullptr},
    {"nettest_host_playing", "--nettest host 7845 1000000", "*\"waiting for player 2\"", joinerOfTheHost,
     "after [1-9][0-9]* of 1000000 lockstep frames: nothing is written\n", true, "", otherEnds, partnerTold},
    // A guest says it is connected at the host's first input, in the step
    // that runs its own first lockstep frame (the first frames of the input
    // delay need no input of the host's): the line is the sign.
    {"nettest_join_playing", "--nettest join 127.0.0.1:7845 1000000", "\"online: connected\"*", "",
     "after [1-9][0-9]* of 1000000 lockstep frames: nothing is written\n", true, hostToJoin, otherEnds, partnerTold},
    // It sleeps only between the looks of its search: once it sleeps, it
    // searches.
    {"find_hosts", "--find-hosts 30", "\"this PC: \"*", untilTrue("grep -q nanosleep /proc/$pid/wchan 2>/dev/null"),
     "after [0-9.]+ of 30 s: the list above is what was found so far\n", true, "", "", nullptr},
};

// The mode's name as its stop line says it ("--nettest host").
std::string modeName(const StopCase& c) {
  std::string a = c.args;
  size_t end = a.find(' ');
  if (a.rfind("--nettest ", 0) == 0) end = a.find(' ', end + 1);
  return a.substr(0, end);
}

// Whether the output holds a sanitizer's report.
bool sanitizerSaid(const std::string& out) {
  return out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos;
}

void expectStopped(Sandbox& box, const StopCase& c, const std::string& sig) {
  bool ran = false;
  std::string out = runStopped(box, c, sig, &ran);
  if (!ran) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  int ms = atoi(readText(box / "ms.txt").c_str()), cpuMs = atoi(readText(box / "cpu.txt").c_str());
  printf("%s, SIG%s: the program ended %d ms after the signal, in %d ms of its processor time\n", c.what, sig.c_str(),
         ms, cpuMs);
  EXPECT_EQ(readText(box / "rc.txt"), "1\n") << out;
  std::string line = "\n" + modeName(c) + " stopped by " + signalText(sig) + " " + c.stopLine;
  EXPECT_TRUE(std::regex_search(out, std::regex(line))) << line << "\n" << out;
  EXPECT_LT(cpuMs, kStopCpuMs) << out;
  EXPECT_FALSE(sanitizerSaid(out)) << out;
  int st = 0;
  std::string left = commandOutput("cd '" + box.dir + "' && find . -name '*.tmp'", &st);
  EXPECT_EQ(left, "") << out;
  if (c.check) c.check(box, out);
}

class ToolModeStops : public testing::TestWithParam<StopCase> {};

// A case is named by its `what` in the test's name and its messages.
[[maybe_unused]] void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

}  // namespace

// Each quit signal stops the mode within a moment (a second on an idle
// machine, less than kStopCpuMs of its processor time on any; its watchdog
// allows a minute): it says so in a line that names the
// signal and what it kept, ends with exit code 1, removes its temporary
// files, keeps what is complete (the coverage entries, the statistics, the
// screenshots so far) and leaves the outputs of an earlier run as they were.
TEST_P(ToolModeStops, AtEachQuitSignal) {
  NEED_TEST_PROGRAM();
  const StopCase& c = GetParam();
  for (const char* sig : {"INT", "TERM", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    Sandbox box;
    expectStopped(box, c, sig);
    // A stop that failed fails the test at once, not after every signal.
    if (HasFailure() || IsSkipped()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolModeStops, testing::ValuesIn(stopCases),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.what); });

// In the sanitizer build every tool mode ends without a report of the
// sanitizers (a leak among them, which would turn its exit code into 1), with
// the exit code of its normal end.
TEST(ToolModesUnderTheSanitizers, EndWithoutAReport) {
  if (!sanitized) GTEST_SKIP() << "the sanitizer build (build-asan/, run by test.sh) checks this";
  NEED_TEST_PROGRAM();
  struct Case {
    const char* args;
    const char* program;
    int code;
  };
  // clang-format off
  const Case cases[] = {
      {"--trace 5", programPath, 0},
      {"--trace 1 --shots", programPath, 0},
      {"--verify 5", programPath, 0},
      {"--verify 30", faultProgramPath, 1},  // the mismatch it finds
      {"--bench 5", programPath, 0},
      {"--bench 1 --shots", programPath, 0},
      {"--wav 5", programPath, 0},
      {"--sprites 601", programPath, 0},
      {"--test-controls", programPath, 0},
      {"--import picked.sfc", programPath, 0},
      {"--mp-selftest", programPath, 1},  // no dialogs on Linux
      {"--help", programPath, 0},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The import copies the image from another name into the game's place.
    bool import = strncmp(c.args, "--import", 8) == 0;
    Sandbox box(!import, c.program);
    if (import) writeBytes(box / "picked.sfc", readBytes(imagePath));
    Result r = box.run(c.args, sanitizerEnv);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_FALSE(sanitizerSaid(r.out)) << r.out;
  }
  // The online ones, in a network namespace of their own.
  Sandbox box;
  std::string out;
  std::string script = std::string(untilSaid) + "export " + sanitizerEnv +
                       "\n"
                       "./tbq --find-hosts 0 > find.txt 2>&1; echo $? > find.rc\n"
                       "timeout -s KILL 300 ./tbq --nettest host 7845 30 > host.txt 2>&1 &\n"
                       "host=$!\n"
                       "untilSaid $host host.txt 'waiting for player 2' 300\n"
                       "timeout -s KILL 300 ./tbq --nettest join 127.0.0.1:7845 30 > join.txt 2>&1; echo $? > join.rc\n"
                       "wait $host; echo $? > host.rc\n";
  if (!inNetNamespace(box, script, out)) GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  for (const char* run : {"find", "host", "join"}) {
    SCOPED_TRACE(run);
    std::string said = readText(box / (std::string(run) + ".txt"));
    EXPECT_EQ(readText(box / (std::string(run) + ".rc")), "0\n") << said << out;
    EXPECT_FALSE(sanitizerSaid(said)) << said;
  }
}

// So does every tool mode that a quit signal stops (the cases above, each
// with the termination signal).
TEST(ToolModesUnderTheSanitizers, StoppedEndWithoutAReport) {
  if (!sanitized) GTEST_SKIP() << "the sanitizer build (build-asan/, run by test.sh) checks this";
  NEED_TEST_PROGRAM();
  for (const StopCase& c : stopCases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    expectStopped(box, c, "TERM");
    if (HasFatalFailure() || IsSkipped()) return;
  }
}
