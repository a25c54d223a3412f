// The number of rounds (seeds) a fuzz test runs: its short default, or the
// value of the environment variable TBQ_FUZZ_ROUNDS for a long run, e.g.
//   TBQ_FUZZ_ROUNDS=100000 ctest --test-dir build -R Fuzz
#pragma once

#include <cstdio>
#include <cstdlib>

inline int fuzzRounds(int fallback) {
  const char* v = getenv("TBQ_FUZZ_ROUNDS");
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (*end || n < 1 || n > 100000000) {
    printf("TBQ_FUZZ_ROUNDS=%s is not a round count from 1 to 100000000; running %d rounds\n", v, fallback);
    return fallback;
  }
  return (int)n;
}
