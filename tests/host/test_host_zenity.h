// The stand-ins for zenity that the box tests put on a sandbox's PATH (the
// program shows its boxes through zenity there), and the calls they kept.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_host_sandbox.h"

namespace {

// Puts the stand-in `script` on the box's PATH as zenity, with the answers
// it gives and a folder for its calls (calls/1, calls/2, ..., each the
// call's words, each word ended by a NUL).
inline void putZenity(Sandbox& box, const char* script, const std::string& answers) {
  box.mkdirs("bin");
  box.mkdirs("calls");
  writeTextFile(box / "bin/zenity", script);
  chmod((box / "bin/zenity").c_str(), 0755);
  writeTextFile(box / "answers", answers);
}

// The words of each call of the stand-in, in order.
inline std::vector<std::vector<std::string>> zenityCalls(const Sandbox& box) {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1; exists(box / ("calls/" + std::to_string(n))); n++) {
    std::string all = readText(box / ("calls/" + std::to_string(n))), word;
    std::vector<std::string> words;
    for (char ch : all) {
      if (ch) {
        word += ch;
      } else {
        words.push_back(word);
        word.clear();
      }
    }
    calls.push_back(words);
  }
  return calls;
}

// The word after `key` in a call, or "".
inline std::string wordAfter(const std::vector<std::string>& call, const char* key) {
  for (size_t i = 0; i + 1 < call.size(); i++)
    if (call[i] == key) return call[i + 1];
  return "";
}

}  // namespace
