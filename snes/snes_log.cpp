// The machine's report lines, handed to the callback the program sets, and
// the stop of a check build.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "snes.h"

void snes_setLogger(Snes* snes, SnesLogFn fn, void* owner) {
  snes->logFn = fn;
  snes->logOwner = owner;
}

// One formatted line to the logger of `snes`, or (no logger, or no machine)
// to standard output.
static void snes_say(const Snes* snes, const char* format, va_list ap) {
  // Report lines are short; a longer one is cut at the end of the buffer.
  char line[512];
  vsnprintf(line, sizeof(line), format, ap);
  if (snes && snes->logFn) {
    snes->logFn(snes->logOwner, line);
  } else {
    printf("%s\n", line);
  }
}

void snes_log(const Snes* snes, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  snes_say(snes, format, ap);
  va_end(ap);
}

void snes_stop(const Snes* snes, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  snes_say(snes, format, ap);
  va_end(ap);
  fflush(stdout);
  abort();
}
