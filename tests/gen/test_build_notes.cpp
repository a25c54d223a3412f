// What the build says while it compiles the game's native code, its longest
// step on a player's machine (minutes, after an import say): the note the
// generator prints once it has written the code, and the line each compile of
// it prints when done (cmake/compile_progress.sh), run here as the build runs
// it, with a stand-in compiler; and that a build configured with an image
// gives its generated code both, and one without an image neither.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>
#include <string>

#include "test_host_files.h"

namespace {

// A shell word of `s` in single quotes.
std::string shellWord(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool exitedWith(int st, int code) { return WIFEXITED(st) && WEXITSTATUS(st) == code; }

}  // namespace

TEST(BuildNotes, EachCompileOfTheNativeCodeSaysHowManyFilesAreDone) {
  TempDir dir;
  ASSERT_TRUE(makeDir(dir / "gen"));
  ASSERT_TRUE(makeDir(dir / "obj"));
  for (const char* f : {"a.cpp", "b.cpp", "c.cpp"}) writeTextFile(dir / "gen/" + f, "");
  // Generated ten minutes ago: a whole minute in the time said.
  int st = 0;
  std::string out = commandOutput("touch -d '10 minutes ago' " + shellWord(dir / "gen") + "/*.cpp 2>&1", &st);
  ASSERT_TRUE(exitedWith(st, 0)) << out;
  struct Step {
    const char* what;
    const char* source;  // compiled in this step
    int compilerCode;  // the stand-in compiler's exit code
    const char* rewrite;  // a file written anew first (compiled before, its object is then older), or ""
    const char* said;  // the output from its start, a regular expression ("": nothing)
  };
  const Step steps[] = {
      {"the first file", "a.cpp", 0, "",
       "native code: 1 of 3 files compiled, 10 min [0-9]+ s since they were generated\n$"},
      {"the second file", "b.cpp", 0, "", "native code: 2 of 3 files compiled, 10 min [0-9]+ s since"},
      {"a compile that fails", "c.cpp", 3, "", ""},
      // Compiled again with its object file newer (a header changed, say):
      // no line, and it counts as compiled all along.
      {"a file compiled again", "a.cpp", 0, "", ""},
      {"after a file was written anew", "c.cpp", 0, "b.cpp",
       "native code: 2 of 3 files compiled, [0-9] s since they were generated\n$"},
      {"that file", "b.cpp", 0, "", "native code: 3 of 3 files compiled, "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (*s.rewrite) writeTextFile(dir / "gen/" + s.rewrite, "// new\n");
    // The stand-in compiler writes the object file named after -o, as the
    // compile line the build gives the launcher names it, unless it fails.
    const std::string code = std::to_string(s.compilerCode);
    std::string compile = "sh -c '[ " + code + " = 0 ] && touch \"$2\"; exit " + code + "' cc -o " +
                          shellWord(dir / "obj/" + s.source + ".o") + " -c " + shellWord(dir / "gen/" + s.source);
    out = commandOutput("sh " + shellWord(std::string(TBQ_SOURCE_DIR) + "/cmake/compile_progress.sh") +
                            " 'native code' " + compile + " 2>&1",
                        &st);
    EXPECT_TRUE(exitedWith(st, s.compilerCode)) << out;
    if (*s.said) EXPECT_TRUE(std::regex_search(out, std::regex(s.said), std::regex_constants::match_continuous)) << out;
    else EXPECT_EQ(out, "");
  }
}

// The build of the game's image gives the generator its note and every
// compile of the generated code the launcher (as the build tool would run
// them: ninja's own list of the commands); without an image, the code is
// the null table and neither is given.
TEST(BuildNotes, TheBuildWithTheGamesImageSaysWhatTakesMinutes) {
  TempDir dir;
  int st = 0;
  std::string out = commandOutput(shellWord(TBQ_MAKE_GAME_LIKE_IMAGE) + " " + shellWord(dir / "game.sfc") + " " +
                                      shellWord(dir / "other.sfc") + " 2>&1",
                                  &st);
  ASSERT_TRUE(exitedWith(st, 0)) << out;
  const std::string note =
      "--written-note \"native code of the game: compiling the files written anew takes a while (all of "
      "them, as after an import: several minutes";
  const std::string launcher =
      "sh \"" + std::string(TBQ_SOURCE_DIR) + "/cmake/compile_progress.sh\" \"native code of the game\" ";
  for (bool image : {true, false}) {
    SCOPED_TRACE(image ? "with the image" : "without an image");
    std::string build = dir / (image ? "with" : "without");
    out = commandOutput(shellWord(TBQ_CMAKE) + " -S " + shellWord(TBQ_SOURCE_DIR) + " -B " + shellWord(build) +
                            " -G Ninja -DTBQ_TESTS=OFF" + (image ? " -DTBQ_ROM=" + shellWord(dir / "game.sfc") : "") +
                            " 2>&1",
                        &st);
    ASSERT_TRUE(exitedWith(st, 0)) << out;
    out = commandOutput("ninja -C " + shellWord(build) + " -t commands rc_generated 2>&1", &st);
    ASSERT_TRUE(exitedWith(st, 0)) << out;
    int compiles = 0, launched = 0, notes = 0;
    std::regex compileOfGenerated(" -c [^ ]*/gen/(bank_[0-9a-f_]+|bank_other|table)\\.cpp$");
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      at = end + 1;
      if (std::regex_search(line, compileOfGenerated)) {
        compiles++;
        if (line.rfind(launcher, 0) == 0) launched++;
      }
      if (line.find(note) != std::string::npos) notes++;
    }
    // The thirteen banks in four files each, the other banks' file, the table.
    EXPECT_EQ(compiles, 54) << out;
    EXPECT_EQ(launched, image ? 54 : 0) << out;
    EXPECT_EQ(notes, image ? 1 : 0) << out;
  }
}
