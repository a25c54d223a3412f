// What the online link's own files share: the framing (net_frame.cpp), the
// host's handshake with its callers (net_host.cpp and its parts, which
// net_host.h lists), the guest's join (net_join.cpp), the link's start
// (net_link.cpp), the lockstep (netplay.cpp) and the status every one of
// them writes (net_status.cpp). The lockstep calls the host's files (to turn
// callers away while it plays, to tell how the partner's link ended) and
// they call only the link's start, never the lockstep; the link's start
// calls the lockstep for the playing status only. Nothing outside src/net/
// includes this header. All of it is in the namespace netlink, the link's
// own; only the public net_... functions (netplay.h) are global.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "net_bye.h"
#include "netplay.h"

namespace netlink {

const char kMagic[8] = {'T', 'B', 'Q', '1', 'N', 'E', 'T', '1'};
// A HELLO's payload: the magic, then the ROM identity (uint32).
static_assert(NET_HELLO_LEN == sizeof kMagic + 4, "the HELLO holds the magic and the ROM identity");

// Results of recv_all besides success (1).
constexpr int kClosed = 0;  // the peer closed the connection
constexpr int kTimedOut = -1;  // the limit passed
constexpr int kFailed = -2;  // the connection failed (ns_last_error tells why)
constexpr int kQuitting = -3;  // the program is ending (net_quitting)

// What must be left of the callers' allowance, and of the room beside what
// is promised, for a caller to be sent the game (ms): one sent it with less
// would be cut a moment later on all but the fastest links, having waited
// its turn for nothing, and go to the back of the line. Every promise made
// after a turn that names no room of its own counts this much for it.
constexpr uint32_t kServeRoomMs = 1000;

// The whole seconds of `ms`, counting a part of one as one: a wait is told,
// and kept, in these.
constexpr uint32_t secs_up(uint32_t ms) { return (ms + 999) / 1000; }

// ---- the status (net_status.cpp) ----

// Sets `status` to the text; its version moves when that changes it.
__attribute__((format(printf, 2, 3))) void set_status(Net* n, const char* fmt, ...);
__attribute__((format(printf, 2, 0))) void vset_status(Net* n, const char* fmt, va_list ap);

// ---- the playing status (netplay.cpp) ----

// Sets the status of a link in play to `playing` ("online guest - player
// 2"), with a passing note shown now kept behind it.
void set_play_status(Net* n, const char* playing);

// ---- framing (net_frame.cpp; the goodbye's bytes and texts in net_bye.h) ----

uint32_t rd32(const uint8_t* p);
uint16_t rd16(const uint8_t* p);
void wr32(uint8_t* p, uint32_t v);
void set_mode(NsSocket s);
// Time left of a limit that began at `start`, 0 when it has passed.
uint32_t left(uint32_t start, uint32_t limit_ms);
// Whether the program is ending (net_quitting), so that a wait for the peer
// stops.
bool quitting();
// Sends every byte, waiting for room in the socket while the limit that began
// at `start` lasts.
bool send_all(NsSocket s, const uint8_t* data, int len, uint32_t start, uint32_t limit_ms);
// Receives exactly len bytes within the limit that began at `start`: 1, or
// kClosed, kTimedOut, kFailed or kQuitting; with `taken`, counts there the bytes
// received, and with `came_at`, the tick count when the last of them came.
int recv_all(NsSocket s, uint8_t* data, int len, uint32_t start, uint32_t limit_ms, int* taken = nullptr,
             uint32_t* came_at = nullptr);
// One message, sent whole within the limit that began at `start`.
bool send_msg(NsSocket s, int type, const uint8_t* payload, uint32_t len, uint32_t start, uint32_t limit_ms);
// A connection this PC is done with: shut for sending and read until the
// peer closes it (drain_closing), for NET_CLOSE_MS at most.
void retire(Net* n, NsSocket* s);
void drain_closing(Net* n);
int partner_of(const Net* n);
// A limit as the texts say it: "2 minutes", or "12 s".
const char* limit_text(uint32_t ms, char* out, size_t size);

// ---- the link's start (net_link.cpp) ----

// A place of the hash rings that holds no frame's hash (waiting for the
// partner's or this PC's).
constexpr uint32_t kNoFrame = 0xffffffffu;

// The rings and counters of lockstep frame 0, on the connection `sock`; the
// partner's allowance for stopping its game begins with `pause_used` ms of
// it used (a guest: 0; the host: what the partner's address used of it in
// its earlier links, account_pause_used).
void setup_lockstep(Net* n, uint32_t pause_used);
// The link plays from now on (after setup_lockstep).
void start_playing(Net* n);
// The record of a link that is not there: every socket none.
void clear_record(Net* n);
// A span of the partner's pace that begins at `now`.
NetSpan span_from(const Net* n, uint32_t now);
// The game goes on from here: the waits and the pace are counted afresh.
void count_afresh(Net* n);
// No frame waits, no note is shown and neither PC's game stands still: as
// at a link's start and end.
void forget_stops(Net* n);
// The link is connected: the log's line says so, and as which player, and
// the status is the playing one ("online guest - player 2"), a passing note
// shown now kept behind it.
void say_connected(Net* n);
// A guest's status from the moment the game came until the host's first
// input or PAUSE shows that it took this PC (took): the host may still
// send it away; `waited_ms` the game has waited for that input.
void untaken_status(Net* n, uint32_t waited_ms);

// ---- the host (net_host.cpp) ----

// While a partner plays: callers are turned away at once.
void turn_away_callers(Net* n);

// ---- the gate (net_gate.cpp) ----

// Whether a caller from `ip` would be served now, turns aside: the host
// waits for a partner, the address does not wait, and callers may hold the
// game.
bool could_serve(Net* n, uint32_t ip, uint32_t now);

// ---- the time callers hold the game (net_hold.cpp) ----

// The room in the callers' NET_HOLD_MS from now on (ms): the longest the
// game may still stand still for callers that do not play, as the minute
// slides on meanwhile and the holds in it older than a minute then leave it.
uint32_t hold_room(const Net* n, uint32_t now);
// The time the game stood still for callers in the current second and the
// minute before it, as it will be `ahead` seconds from now when it does not
// stand still meanwhile (ms).
uint32_t held_lately(const Net* n, uint32_t now, uint32_t ahead = 0);

// ---- the partner (net_partner.cpp) ----

// The partner's link ends (on the host): `bye` is the goodbye the host ends
// it with, -1 when the partner left; with `by_partner`, the partner ended it
// as too slow, `bye` its reason.
void partner_ended(Net* n, int bye, bool by_partner = false);
// The host ends the partner's link for a link too slow for its input delay:
// `delay` frames keep full speed (0: no delay does).
void partner_helps(Net* n, int delay);

// ---- how often each address calls (net_crowd.cpp) ----

// A caller from `ip` connected: its address's last call is now. True when
// the one before it came less than NET_CALL_GAP_MS ago.
bool call_again_soon(Net* n, uint32_t ip, uint32_t now);

// ---- the turns of callers told to wait (net_turns.cpp) ----

// A caller from `ip` arrives: one that calls more than NET_TURN_EARLY_MS
// before the time it was told loses its place (goes to the back of the
// line) and is served no sooner than that time (until_line_clears).
void turn_arrives(Net* n, uint32_t ip, uint32_t now);
// The caller from `ip` in place `slot` of the handshake was taken: when it
// comes on time for its address's turn, the turn is its own (see
// net_turns.cpp).
void turn_calls(Net* n, uint32_t ip, int slot, uint32_t now);
// How long a caller from `ip`, which the host could serve now, waits for
// callers told to wait before it; 0: it is served now. It may be longer
// than a joining PC is told at once (the host tells it in parts). One that
// called early waits until its own time at least; `own`, when given, says
// whether that time is all that holds it. One that holds a room promised to
// it is not held by a room promised after its own.
uint32_t until_line_clears(Net* n, uint32_t ip, uint32_t now, bool* own = nullptr);
// A caller from `ip` was told to wait `wait_ms`: its address keeps its place
// (or takes one at the back) with the time it was told. One that came early
// for its address's turn leaves the turn's time as it was (it may be another
// PC behind the address of the joining program told that time), and the
// turn is kept until the time told now too.
void turn_told(Net* n, uint32_t ip, uint32_t now, uint32_t wait_ms);
// The caller from `ip` just told to wait (turn_told) was told a part of
// its wait: its turn is `whole_ms` from now, and it keeps its place when it
// calls at the end of that part and is told the rest.
void turn_reaches(Net* n, uint32_t ip, uint32_t now, uint32_t whole_ms);
// A caller from `ip` is sent the game: on its turn, if it has one.
void turn_served(Net* n, uint32_t ip, uint32_t now);
// The handshake of a caller from `ip` that was sent the game ended: as the
// partner its turn is over; otherwise its turn was used, and (told to wait
// `wait_ms`, 0: not told) it goes to the back of the line, its room, if it
// was promised one, used: its next time is no promise unless it is named
// anew (turn_needs, turn_owes).
void turn_done(Net* n, uint32_t ip, uint32_t now, bool partner, uint32_t wait_ms);
// A caller from `ip` sent the game is cut for room (the callers' allowance
// had too little left for its link): when it was served on a turn that
// names no room of its own and is owed none, it keeps that turn, at its
// place in the line (true; it is told its time with turn_told, reckoned
// from that place); false for any other, which goes to the back when it is
// told (turn_done). So a slow player cut for room that others spent waits
// behind only those that waited before it, and an address is served at
// most twice on one place: on its turn, and on the room promised to it
// there.
bool turn_keeps_place_for_room(Net* n, uint32_t ip, uint32_t now);
// The address's caller, cut inside the game, was told (by its turn) to wait
// until the callers' allowance has `need_ms` free for its link, which took
// the game at about `kbit` kbit/s lately: its turn names that room and holds
// the line until its time.
void turn_needs(Net* n, uint32_t ip, uint32_t now, uint32_t need_ms, uint32_t kbit);
// The room in the callers' allowance promised to the other turns that wait
// for room of their own (turn_needs, turn_owes; one whose caller was cut
// without a word only once it called again), wherever their places, and
// kept for those ahead of the address in the line that name none
// (kServeRoomMs each, from its time to a second past the end of its grace),
// as it falls in the NET_HOLD_SPAN_MS before `from_ms` from now: the ms of
// it in that span. `not_before_ms` gets when the last room promised before
// the address's own (every one, when it holds none) may be done with (ms
// from now): rooms are promised one after another, so that no two overlap.
// The callers being sent the game now count as well, as holding it while
// the callers' allowance lasts.
uint32_t turn_promised(Net* n, uint32_t ip, uint32_t now, uint32_t from_ms, uint32_t* not_before_ms);
// How much longer (ms) a caller from `ip` (an address being served now, or
// about to be) may hold the game from now before the room promised to a
// caller told to wait for it (turn_needs, turn_owes) would not be there at
// its time; 0 or less: none. Every promise counts, wherever its turn's
// place, but the address's own. INT64_MAX when nothing so promised falls within
// NET_HOLD_SPAN_MS and a second.
int64_t turn_room_kept(Net* n, uint32_t now, uint32_t ip);
// The address's caller was cut inside the game without a word, told (by
// its turn) to wait: its next call, which comes to learn why, loses no
// place.
void turn_cut(Net* n, uint32_t ip, uint32_t now);
// Whether the address `a`'s turn is ahead of `b`'s in the line: `a` has a
// turn and `b` none, or both have and `a` got its place first.
bool turn_before(Net* n, uint32_t a, uint32_t b, uint32_t now);
// The room the address's turn names for its link (see turn_needs), 0: none;
// `kbit`, when given, the rate it was named for.
uint32_t turn_need(Net* n, uint32_t ip, uint32_t now, uint32_t* kbit = nullptr);
// The address's caller is sent away because serving it would spend room
// promised to another (turn_room_kept): its turn (made if it has none)
// goes to the back of the line, owed `need_ms` of the callers' allowance,
// which every later promise leaves it; its next call loses no place.
void turn_owes(Net* n, uint32_t ip, uint32_t now, uint32_t need_ms);
// The address's caller, sent the game, was sent away through no fault of
// its own (for another's promise): its turn is one a newcomer may take only
// when the address had used a turn in the minute before that serve, as
// the place it had or would have had waiting as told.
void turn_sent_away(Net* n, uint32_t ip, uint32_t now);
// Whether the caller from `ip` comes at a time the host told a call from its
// address before the turn's time was moved later (told on time to another
// PC behind the address): it keeps its place and waits for that time.
bool turn_moved_later(Net* n, uint32_t ip, uint32_t now);
// The room the address's turn is owed (see turn_owes), 0: none.
uint32_t turn_owed(Net* n, uint32_t ip, uint32_t now);
// Whether the address's caller comes for room promised to it, which every
// later promise counted: its turn names room of its own or is owed room,
// and, once it is being sent the game, the time and grace of that room
// and the room itself are not over.
bool turn_holds_promise(Net* n, uint32_t ip, uint32_t now);

// ---- the log's line budgets (net_log.cpp) ----

// Once the minute of the log's lines about callers and partners is over
// (with `ends`, the link stops: now), says how many were left out, and a new
// minute begins.
void end_lines_minute(Net* n, uint32_t now, bool ends = false);
// Whether a line about the partner goes into the log: at most
// NET_CALLER_LINES in a minute (partners that come and go over and over, or
// stop and go on, fill no log); the others are counted.
bool log_partner(Net* n);

}  // namespace netlink
