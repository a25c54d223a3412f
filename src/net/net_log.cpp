// The log's line budgets: at most NET_CALLER_LINES lines about single
// callers of each kind, and about partners, in a minute; the others are
// counted and said once the minute is over.
#include <cstdio>

#include "net_host.h"

namespace netlink {

namespace {

// Whether one more line of the kind `l` counts goes into the log this minute.
bool log_line(NetLines* l) {
  if (l->said >= NET_CALLER_LINES) {
    l->left_out++;
    return false;
  }
  l->said++;
  return true;
}

}  // namespace

// Whether a line about one caller goes into the log: at most
// NET_CALLER_LINES of each kind in a minute (callers that were sent the game
// or not), so that callers that connect over and over fill no log; the
// others are counted.
bool log_caller(Net* n, bool served) { return log_line(served ? &n->log.served : &n->log.unserved); }

// Each kind of lines whose minute is over says how many of its lines were
// left out, and begins a new minute.
void end_lines_minute(Net* n, uint32_t now, bool ends) {
  struct Kind {
    NetLines* lines;
    const char* about;
  };
  const Kind kinds[] = {{&n->log.unserved, "callers"}, {&n->log.served, "callers"}, {&n->log.partners, "partners"}};
  for (const Kind& k : kinds) {
    NetLines* l = k.lines;
    if (now - l->from < NET_LOG_SPAN_MS && !ends) continue;
    if (l->left_out)
      printf("online: %u more lines about %s in the last minute were left out of the log\n", (unsigned)l->left_out,
             k.about);
    *l = NetLines{now, 0, 0};
  }
}

bool log_partner(Net* n) { return log_line(&n->log.partners); }

}  // namespace netlink
