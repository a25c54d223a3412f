// The processor first for the programs of a real-time test: on a machine
// busy beyond its cores, programs that share the processor with the rest
// wait for it at every wake-up, and two programs in lockstep each wait for
// the other's inputs, so that their games stand still for the machine and
// not for the link. Where the system lets the test, it and every program it
// starts run under the round-robin real-time policy (they run as soon as
// they wake); else at a raised nice value (the processor for them first
// where they share it); else as they were. The test sets it before it
// enters a namespace of its own, whose user may set neither.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

namespace {

enum class First { REAL_TIME, NICE, NONE };

// The nice value tried where the real-time policy is not allowed.
constexpr int kFirstNice = -10;

// Gives this process (and what it starts from now on) the processor first,
// as far as the system lets it.
[[maybe_unused]] void programsFirst() {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_setscheduler(0, SCHED_RR, &p);
  setpriority(PRIO_PROCESS, 0, kFirstNice);
}

// A thread of the test that carries the programs' link (a relay) runs a
// step above them where they run under the real-time policy: else it waits
// behind them for a processor.
[[maybe_unused]] void aboveThePrograms() {
  if (sched_getscheduler(0) != SCHED_RR) return;
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR) + 1;
  pthread_setschedparam(pthread_self(), SCHED_RR, &p);
}

// How far this process got the processor first.
[[maybe_unused]] First programsGotFirst() {
  if (sched_getscheduler(0) == SCHED_RR) return First::REAL_TIME;
  errno = 0;
  return getpriority(PRIO_PROCESS, 0) == kFirstNice ? First::NICE : First::NONE;
}

// The words a test's output says that in.
[[maybe_unused]] const char* firstWords(First f) {
  switch (f) {
    case First::REAL_TIME: return "under the real-time policy: given the processor first";
    case First::NICE: return "at a nice value of -10, the real-time policy not allowed";
    case First::NONE: return "as started: the system let the test raise neither its policy nor its nice value";
  }
  return "";
}

}  // namespace
