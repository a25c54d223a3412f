// The online test (--nettest: two copies of the program play in lockstep on
// this PC), the search for games on the local network (--find-hosts), and
// the work-RAM hash of the online summaries. A quit signal stops either.
#include "modes.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bot.h"
#include "controls.h"
#include "lan.h"
#include "netplay.h"
#include "rom.h"
#include "snes.h"

// The longest the online test's host waits for its partner.
static constexpr uint32_t netTestWaitMs = 60000;

// The online test's host listens on `port` and waits for its partner: the
// game runs on alone while it waits, and stands still while a partner is
// being sent it; the wait is bounded. False when no partner came.
static bool netTestHostWaits(Net* link, Snes* snes, int port, int delay, const char* mode) {
  if (!net_host_listen(link, port, delay)) return false;
  Uint32 t0 = SDL_GetTicks();
  for (uint32_t f = 0; !net_host_poll(link, snes);) {
    if (toolStopped()) {
      net_close(link);
      sayStopped(mode, "while it waited for its partner: nothing is written");
      return false;
    }
    if (SDL_GetTicks() - t0 >= netTestWaitMs) {
      printf("nettest host: failed, no partner joined within %u s\n", (unsigned)(netTestWaitMs / 1000));
      net_close(link);
      return false;
    }
    if (net_holds_game(link)) {
      SDL_Delay(1);
      continue;
    }
    applyButtons(snes, 1, botButtons(f++));
    runFrame(snes, hookRecomp);
  }
  return true;
}

// The online test's guest joins the host at `where`; false when it could not.
static bool netTestJoins(Net* link, Snes* snes, const char* where, const char* mode) {
  g_rng = 777;
  if (net_join(link, where, snes, 10000)) return true;
  if (toolStopped()) sayStopped(mode, "while it joined: nothing is written");
  return false;
}

// Both play in lockstep up to `frames` frames, or until the link ends or
// the test is stopped.
static void netTestPlays(Net* link, Snes* snes, uint32_t frames) {
  uint32_t f = 600;
  while (link->state == NET_PLAYING && link->frame < frames && !toolStopped()) {
    uint16_t p1 = 0, p2 = 0;
    if (!net_next_frame(link, botButtons(f), &p1, &p2)) {
      SDL_Delay(0);
      continue;
    }
    f++;
    applyButtons(snes, 1, p1);
    applyButtons(snes, 2, p2);
    runFrame(snes, hookRecomp);
    net_after_frame(link, snes);
  }
}

// What the lockstep play came to, said in the log; the exit code.
static int netTestResult(Net* link, Snes* snes, const char* role, uint32_t frames, const char* mode) {
  printf("nettest %s: %u lockstep frames, %u desyncs, final RAM hash %08x\n", role, link->frame, link->desyncs,
         ramHash(snes));
  if (link->state == NET_PLAYING && link->frame < frames) {
    net_close(link);  // the partner is told goodbye
    sayStopped(mode, "after %u of %u lockstep frames: nothing is written", link->frame, frames);
    return 1;
  }
  // It passes only when every frame asked for ran in lockstep, without a desync.
  bool passed = link->frame >= frames && link->desyncs == 0;
  if (link->frame < frames)
    printf("nettest %s: failed, the link ended after %u of %u frames\n", role, link->frame, frames);
  else if (link->desyncs) printf("nettest %s: failed, %u desyncs\n", role, link->desyncs);
  // The partner may still be playing its last frames: the link stays up a
  // moment (a link that has ended has nobody to wait for).
  if (link->state == NET_PLAYING) SDL_Delay(1500);
  net_close(link);
  return passed ? 0 : 1;
}

// The online test on the machine `snes`; the exit code.
static int netTest(Snes* snes, const char* role, const char* where, uint32_t frames, int delay) {
  net_loopback_only = true;
  static Net link;
  memset(&link, 0, sizeof link);
  bool host = strcmp(role, "host") == 0;
  const char* mode = host ? "--nettest host" : "--nettest join";
  bool linked = host ? netTestHostWaits(&link, snes, atoi(where), delay, mode) : netTestJoins(&link, snes, where, mode);
  if (!linked) return 1;
  netTestPlays(&link, snes, frames);
  return netTestResult(&link, snes, role, frames, mode);
}

int modeNetTest(const char* role, const char* where, uint32_t frames, int delay) {
  if (!net_startup()) {
    printf("winsock failed\n");
    return 1;
  }
  Snes* snes = newSnes();
  int rc = netTest(snes, role, where, frames, delay);
  snes_free(snes);
  return rc;
}

int modeFindHosts(uint32_t seconds) {
  char addr[64];
  int radmin = 0;
  // Kept to this PC (--loopback), the search listens on the loopback
  // address only, whatever networks the PC is on.
  if (lan_loopback_only) snprintf(addr, sizeof addr, "127.0.0.1");
  else lan_best_address(addr, sizeof addr, &radmin);
  printf("this PC: %s%s\n", addr,
         lan_loopback_only ? " (the loopback address: the search keeps to this PC)"
         : radmin          ? " (Radmin VPN)"
                           : "");
  if (lan_listen() != 0) {
    printf("cannot listen for games (another copy is searching)\n");
    return 1;
  }
  static lan_game games[LAN_MAX_GAMES];
  int n = 0;
  uint32_t polls = 0;
  for (; polls < seconds * 10 && !toolStopped(); polls++) {
    SDL_Delay(100);
    n = lan_poll(games, LAN_MAX_GAMES);
  }
  for (int i = 0; i < n; i++)
    printf("found: %s at %s:%d, %d of %d players\n", games[i].name, games[i].addr, games[i].port, games[i].joined,
           games[i].total);
  if (n == 0) printf("no games found\n");
  char more[64];
  if (lan_left_out_line(more, sizeof more)) printf("%s\n", more);
  if (polls < seconds * 10) {
    sayStopped("--find-hosts", "after %.1f of %u s: the list above is what was found so far", polls / 10.0, seconds);
    return 1;
  }
  return 0;
}

uint32_t ramHash(Snes* snes) { return net_ram_hash(snes); }
