// The link's status, every file's word to the user: written here only, so
// that its version moves exactly when its text changes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net_internal.h"

namespace netlink {

void set_status(Net* n, const char* fmt, ...) {
  char text[sizeof n->status];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (strcmp(text, n->status) == 0) return;
  memcpy(n->status, text, sizeof text);
  n->status_version++;
}

}  // namespace netlink
