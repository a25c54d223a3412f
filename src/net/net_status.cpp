// The link's status, every file's word to the user: written here only, so
// that its version moves exactly when its text changes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net_internal.h"

namespace netlink {

void vset_status(Net* n, const char* fmt, va_list ap) {
  char text[sizeof n->status];
  vsnprintf(text, sizeof text, fmt, ap);
  if (strcmp(text, n->status) == 0) return;
  memcpy(n->status, text, sizeof text);
  n->status_version++;
}

void set_status(Net* n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vset_status(n, fmt, ap);
  va_end(ap);
}

}  // namespace netlink
