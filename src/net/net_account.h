// The host's account of the time its game stood still for each remote
// address (net_account.cpp): while a caller from it was sent the game, and,
// while it is the partner, the time the game fell behind its pace waiting for
// its inputs, beyond what the play loop catches up (the pace meter's,
// net_pace.h), its game's stops (a menu or dialog open there) included. The account lasts across links, so that a
// partner that leaves and calls again goes on with it instead of starting
// afresh: its time, its allowance for stopping its game, and whether it
// played a real while.
#pragma once

#include <cstdint>

struct Net;

// The span an account sums, and the most the game may stand still on one
// address's account in it: a third. The first NetLimits::pause_ms that the
// partner's game stands still (a menu, a dialog), in one stop or several,
// is not counted.
constexpr uint32_t NET_ACCOUNT_SPAN_MS = 300000;
constexpr uint32_t NET_ACCOUNT_STILL_MS = 100000;
// A caller is served only while its account has this much room left: the
// handshakes of the places an address may have (2 x NET_SERVE_MS).
constexpr uint32_t NET_ACCOUNT_ROOM_MS = 10000;
// The account's time is kept in bins of this length, enough of them to
// cover the span.
constexpr uint32_t NET_ACCOUNT_BIN_MS = 10000;
constexpr int NET_ACCOUNT_BINS = (int)(NET_ACCOUNT_SPAN_MS / NET_ACCOUNT_BIN_MS) + 1;
// The longest wait a host asks of a caller: until an account's time has
// left the span (every other wait is shorter).
constexpr uint32_t NET_LONGEST_WAIT_MS = NET_ACCOUNT_SPAN_MS + NET_ACCOUNT_BIN_MS;
// Addresses a host keeps accounts of; an account nothing was added to for
// a whole span is forgotten.
constexpr int NET_ACCOUNTS = 32;
// A partner gone before it sent this many inputs (2 minutes of the game at
// its pace) did not play: its time counts with that of the callers that did
// not play, and its address waits before it is served again. Tests may
// lower it (net_played_frames).
constexpr uint32_t NET_PLAYED_FRAMES = 7200;
extern uint32_t net_played_frames;

// One address's account.
struct NetAccount {
  uint32_t ip;  // 0: a free place
  uint32_t last;  // tick count of the last time added, or of its last link's end
  uint32_t bin_id[NET_ACCOUNT_BINS];  // the bin's start, in NET_ACCOUNT_BIN_MS from tick 0
  uint32_t bin_ms[NET_ACCOUNT_BINS];  // the time the game stood still in it
  // Of that, in the short waits of its links (the pace meter's short_ms),
  // counted in the bin where each wait ended.
  uint32_t bin_short[NET_ACCOUNT_BINS];
  uint32_t pause_used;  // of its allowance for stopping its game, when its last link ended
  uint32_t free_used;  // of the one stop that is not counted
  // Callers turned away for it since a caller from its address (all remote
  // PCs': any caller) was last sent the game.
  uint32_t turned;
  // Its last link, when it ended as too slow for the input delay
  // (BYE_LINK_TOO_SLOW): the seconds it was played, the input delay that
  // keeps full speed on it (0: none), and whether the partner ended it
  // itself (else the host did). Its callers sent away for the account are
  // told so, until a caller from it plays again.
  bool slow;
  uint32_t slow_played;
  int slow_helps;
  bool slow_by_partner;
};

// The host's accounts, and the partner's link as it is counted. Owner:
// net_account.cpp (net_partner.cpp reads the last partner's time, link_ms).
struct NetAccounts {
  NetAccount addr[NET_ACCOUNTS];
  // All remote PCs together (its ip unused): the time the game stood still
  // for any of them, under the same bound, and the one stop that is not
  // counted, which only play at pace gives back.
  NetAccount all;
  // The partner's account while its link is counted: 1 + its place in addr
  // (never forgotten nor given to another address meanwhile); 0: no link is
  // counted. The partner's address itself is the host's (NetLastPartner).
  int counted;
  // What of the pace meter's sums (partner_ms, paused_ms) is counted here.
  uint32_t taken;
  uint32_t taken_paused;
  uint32_t taken_short;
  uint32_t taken_link;  // of the pace meter's link_ms
  uint32_t link_ms;  // the time the game stood still for the last partner, its handshake included
};

namespace netlink {

// How long until a caller from `ip` is served again, for what the game
// stood still on its account and on all remote PCs' (its own time among
// them, counted once); 0: now. `why` gets which of them holds it
// (BYE_ACCOUNT: its own account is full, or all remote PCs' is and most of
// that is its own; BYE_HOST_STILL: all remote PCs' is, mostly for other
// addresses), `said` the time on that account.
uint32_t until_account_room(Net* n, uint32_t ip, uint32_t now, uint32_t* said = nullptr, int* why = nullptr);
// The game stood still from `from` to `to` while it was sent to callers
// (their handshakes, counted once however many they are).
void account_host_still(Net* n, uint32_t from, uint32_t to);
// The partner played at pace: `back` ms of the one stop that is not counted
// come back, on its address's account and on all remote PCs'.
void account_played(Net* n, uint32_t back);
// The game stood still for a caller from `ip` from `from` to `to` (it was
// sent the game).
void account_charge(Net* n, uint32_t ip, uint32_t from, uint32_t to);
// What a partner from `ip` has used of its allowance for stopping its game
// in the earlier links of its address (0: an address without an account,
// or one forgotten by `now`): its lockstep goes on from there
// (setup_lockstep).
uint32_t account_pause_used(Net* n, uint32_t ip, uint32_t now);
// A caller from `ip`, sent the game at `served`, plays from `now` on: its
// handshake is counted, and its link is counted from here (the pace
// meter's sums as they are now).
void account_link_start(Net* n, uint32_t ip, uint32_t served, uint32_t now);
// Counts the partner's link up to the pace meter's last count (at `now`).
// The time until its address is served again when its account, or that of
// all remote PCs, is spent (the link must end; `why`: BYE_ACCOUNT or
// BYE_HOST_STILL; `by_link`: the link's short waits, as over a link too slow
// for the input delay, put nearly all of the time of the span there), else 0.
uint32_t account_partner(Net* n, uint32_t now, int* why = nullptr, bool* by_link = nullptr);
// What is left of the one stop that is not counted, on the partner's
// address's account and all remote PCs' (the less of the two).
uint32_t account_free_left(Net* n);
// The time the game stood still on the partner's address's account in the
// last NET_ACCOUNT_SPAN_MS.
uint32_t account_partner_held(Net* n, uint32_t now);
// The partner's link ends: counted to the end, its allowance kept.
void account_link_end(Net* n, uint32_t now);
// Whether the log says that a caller from `ip` was turned away for its
// address's account (`why`: BYE_ACCOUNT) or for all remote PCs'
// (BYE_HOST_STILL): once until a caller from its address (for all remote
// PCs': any caller) is served again (account_served).
bool account_say_turned(Net* n, uint32_t ip, int why);
// A caller from `ip` is sent the game (at `now`): callers turned away for
// its address's account, and any for all remote PCs', are said again.
void account_served(Net* n, uint32_t ip, uint32_t now);
// The last link of `ip` ended as too slow for the input delay after
// `played` s of play, ended by the host or (`by_partner`) by the partner
// itself; `helps`: the input delay that keeps full speed (0: none).
void account_ended_slow(Net* n, uint32_t ip, uint32_t played, int helps, bool by_partner);
// What a goodbye BYE_ACCOUNT to a caller from `ip`, with the wait
// `wait_ms`, carries behind the wait: when its address's last link ended as
// too slow for the input delay, the seconds it was played (uint16),
// BYE_LINK_TOO_SLOW, the input delay that keeps full speed and whether the
// caller's PC ended it itself, as BYE_ENDED_EARLY carries them
// (bye_game_extra); its length in bytes (0: nothing; `out` holds
// kByeExtraMax).
int account_slow_extra(Net* n, uint32_t ip, uint32_t wait_ms, uint8_t* out);

}  // namespace netlink
