// The machine's report lines, handed to the callback the host sets.
#include <cstdarg>
#include <cstdio>

#include "snes.h"

void snes_setLogger(Snes* snes, SnesLogFn fn, void* owner) {
  snes->logFn = fn;
  snes->logOwner = owner;
}

void snes_log(const Snes* snes, const char* format, ...) {
  // Report lines are short; a longer one is cut at the end of the buffer.
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  if (snes->logFn) {
    snes->logFn(snes->logOwner, line);
  } else {
    printf("%s\n", line);
  }
}
