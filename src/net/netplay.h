// Online co-op over one TCP connection: the hosting PC is player 1, the
// joining PC (the guest) player 2. The host hands the guest its input delay
// and its whole machine as a save state; then both run the same frames with
// the same two button masks (lockstep) and compare a hash of the work RAM
// every 120 frames.
//
// Everything that arrives from the network is checked before it is used: the
// handshake has one overall deadline on each side, lengths and types are
// checked against what this PC expects, input frames must come in order, and
// every send is bounded in time.
#pragma once

#include <cstdint>

#include "net_account.h"
#include "net_defaults.h"
#include "net_pace.h"
#include "netsys.h"

struct Snes;

enum NetState {
  NET_OFF = 0,  // no link
  NET_HOST_WAITING = 1,  // listening, no partner
  NET_PLAYING = 2,  // lockstep
  NET_LOST = 3,  // guest whose partner went away
};

// Message types on the wire: a 5-byte header (type, uint32 little-endian
// payload length) and the payload.
enum {
  MSG_HELLO = 1,  // guest -> host: "TBQ1NET1" and the ROM identity
  MSG_STATE = 2,  // host -> guest: input delay byte, then the save state
  MSG_INPUT = 3,  // uint32 frame, uint16 button mask
  MSG_HASH = 4,  // uint32 frame, uint32 work-RAM hash after that frame
  MSG_BYE = 5,  // empty, or why the sender ends the link (BYE_...), then the wait and what the reason carries
  MSG_PAUSE = 6,  // one byte: why the sender's game stands still (NET_PAUSE_...), 0 when it goes on
  // host -> guest right after the state: NET_RECEIPT_LEN bytes nobody can
  // foresee; guest -> host: the same bytes, once it has read the whole state
  MSG_RECEIPT = 7,
};

// Why a PC ends the link, sent with its goodbye so that the partner is told
// the true cause. A goodbye that asks the receiver to wait, or that carries
// more, has the seconds after the code: one byte, or, from 255 s on, the
// byte 255 and then the seconds as uint16 little-endian (0: no wait; see
// bye_message). A goodbye about a game carries behind the seconds what
// bye_game_extra writes: the seconds that game was played (uint16), then,
// but for BYE_LEFT_EARLY, the goodbye it ended with and the input delay
// that keeps full speed on its link (0: none known), and a byte 1 when the
// receiver ended that game itself (net_bye.h).
enum {
  BYE_QUIT = 0,  // the player left (closed the game, chose another game)
  BYE_NO_INPUT = 1,  // a frame waited too long for the receiver's input
  BYE_TOO_SLOW = 2,  // the receiver held the game far below its pace
  BYE_PAUSED_TOO_LONG = 3,  // the receiver's game stood still too long
  BYE_BROKEN = 4,  // what the receiver sent could not be read
  BYE_BUSY = 5,  // the host plays with another partner (to a caller: with the seconds to try again after)
  // Why a host sends a caller away during the handshake; BYE_HELD and
  // BYE_COOLING carry the wait until the caller is served again.
  BYE_CROWDED = 6,  // the host serves too many callers at once
  BYE_OTHER_ROM = 7,  // the receiver runs another ROM
  BYE_LATE = 8,  // the receiver did not take the game within the host's time
  // Callers that did not play held the host's game NET_HOLD_MS in the last
  // minute; or, with two numbers behind the wait (uint16 each), the
  // receiver's link needs that many tenths of a second of that allowance to
  // take the game, at the rate (kbit/s) behind it, and the wait is until
  // the allowance has that room.
  BYE_HELD = 9,
  BYE_COOLING = 10,  // the receiver's address was sent the game and did not play
  // Why a lockstep link ends for the partner's pace.
  BYE_HALF_SPEED = 11,  // the receiver held the game under half its speed for a long time
  // The same, in short waits: the link is too slow for the input delay;
  // from either PC, with the game's bytes (its seconds, this code, the
  // input delay that keeps full speed).
  BYE_LINK_TOO_SLOW = 12,
  // The game stood still on the receiver's address's account NET_ACCOUNT_STILL_MS
  // in the last NET_ACCOUNT_SPAN_MS (net_account.h): the host ends its link or
  // sends its caller away, with the seconds until it is served again; to a
  // caller whose last game the host ended as too slow for the input delay,
  // what BYE_ENDED_EARLY carries follows them (BYE_LINK_TOO_SLOW).
  BYE_ACCOUNT = 13,
  // The same for all remote PCs together (the receiver's address included).
  BYE_HOST_STILL = 14,
  // The receiver's address was the partner and its last game ended before
  // it had played net_played_frames: it waits NET_COOL_MS before it is
  // served again, told the game's bytes (for BYE_LEFT_EARLY its seconds
  // only; for BYE_ENDED_EARLY the goodbye it ended with, from either PC
  // when it ran too slowly, and the input delay that keeps full speed).
  BYE_LEFT_EARLY = 15,  // the receiver left that game
  BYE_ENDED_EARLY = 16,  // the host, or the receiver itself as too slow, ended that game
  // Callers told to wait before the receiver come first (net_turns.cpp).
  BYE_TURN = 17,
  // The receiver took the game at a steady rate, too slow to have it all
  // within the time callers may hold the host's game even when none of it
  // is spent, or its link stalled after it went on: its address waits
  // NET_COOL_MS before it is served again. After the wait come the rate the
  // host needs to send the game in that time and the rate of the game's
  // bytes that came in its last second or two (0: the link stalled), both
  // in kbit/s (uint16 each).
  BYE_SEND_TOO_SLOW = 18,
  // A frame waited NET_IDLE_MS with nothing heard either way: the sender's
  // own bytes went unacknowledged too (the network between the PCs, not the
  // receiver).
  BYE_LINK_SILENT = 19,
  // The link was silent both ways for the receiver's allowance for stopping
  // its game (NetLimits::pause_ms, which such waits draw from) in all.
  BYE_SILENT_TOO_LONG = 20,
};

// Why a PC's game stands still while its link is kept up.
enum {
  NET_PAUSE_NONE = 0,
  NET_PAUSE_MENU = 1,  // a menu of the window is open
  NET_PAUSE_DIALOG = 2,  // a dialog or message box is open
  NET_PAUSE_WINDOW = 3,  // the window is being moved or sized
};

constexpr int NET_HEADER = 5;
constexpr int NET_HELLO_LEN = 12;
constexpr int NET_RECEIPT_LEN = 8;
constexpr int NET_INPUT_LEN = 6;  // MSG_INPUT's payload
constexpr int NET_HASH_LEN = 8;  // MSG_HASH's payload
constexpr int NET_PAUSE_LEN = 1;  // MSG_PAUSE's payload
constexpr int NET_RX_SIZE = 65536;

// The lockstep's rings: both players' inputs of the frames from the next to
// run on (a frame's place is its number modulo the ring's size, so the
// partner may send at most this many frames ahead, and the input delay must
// fit), and the work-RAM hashes of the last frames hashed, which both PCs do
// after every NET_HASH_FRAMES frames.
constexpr uint32_t NET_INPUT_RING = 256;
constexpr uint32_t NET_HASH_RING = 64;
constexpr uint32_t NET_HASH_FRAMES = 120;
// A frame's place stays the same when the frame count wraps at 2^32.
static_assert((NET_INPUT_RING & (NET_INPUT_RING - 1)) == 0 && (NET_HASH_RING & (NET_HASH_RING - 1)) == 0,
              "a ring's size divides 2^32");
static_assert(NET_MAX_DELAY < (int)NET_INPUT_RING, "the input delay's frames fit the input rings");

// Time limits in milliseconds.
constexpr uint32_t NET_HELLO_MS = 5000;  // host: from the accept to a complete HELLO
// host: from a caller's valid HELLO to its receipt and first input (the
// game stands still meanwhile)
constexpr uint32_t NET_SERVE_MS = 5000;
// host: a caller that still takes the game at a steady rate at the end of
// NET_SERVE_MS may go on while, at the rate of its last NET_STEADY_MS or
// so, the rest would be taken within the room left in the callers'
// NET_HOLD_MS (older holds leave the span meanwhile); once it has taken the
// last byte it has NET_PROVE_MS more for its receipt and first input. One
// whose rate would bring the whole game within a fresh NET_HOLD_MS, but not
// the rest within that room, waits its turn
// for that room (BYE_HELD)
constexpr uint32_t NET_STEADY_MS = 1000;
constexpr uint32_t NET_PROVE_MS = 2000;
// host: callers that have not started playing hold the game at most
// NET_HOLD_MS in any NET_HOLD_SPAN_MS, all of them together
constexpr uint32_t NET_HOLD_MS = 10000;
constexpr uint32_t NET_HOLD_SPAN_MS = 60000;
// host: an address whose caller was sent the game and did not play is not
// served again for this long
constexpr uint32_t NET_COOL_MS = 60000;
// host: a caller turned away while the host plays with a partner is told to
// try again after this long
constexpr uint32_t NET_BUSY_WAIT_MS = 10000;
// host: the turns of callers told to wait (net_turns.cpp). A call more than
// NET_TURN_EARLY_MS before its told time loses its place; a place is kept
// for its caller until NET_TURN_GRACE_MS after its told time, and from
// NET_TURN_AHEAD_MS before it when room comes sooner than told.
constexpr uint32_t NET_TURN_EARLY_MS = 500;
constexpr uint32_t NET_TURN_GRACE_MS = 2000;
constexpr uint32_t NET_TURN_AHEAD_MS = NET_BUSY_WAIT_MS;
// host: room promised to a caller cut without a word counts only once that
// caller calls again (it does at once, to learn why), and is dropped when
// it has not within this long
constexpr uint32_t NET_TURN_HEARD_MS = 5000;
constexpr uint32_t NET_JOIN_MS = 15000;  // guest: HELLO sent and STATE received
constexpr uint32_t NET_SEND_MS = 1000;  // one lockstep message
constexpr uint32_t NET_BYE_MS = 1000;  // the goodbye
constexpr uint32_t NET_IDLE_MS = 5000;  // lockstep: a frame that waits this long for the partner's input ends the link
constexpr uint32_t NET_PACE_MS = 10000;  // lockstep: the span over which the partner's pace is judged
constexpr uint32_t NET_PACE_FRAMES = 100;  // the fewest frames in that span while it stands still for the partner
constexpr uint32_t NET_SLOW_MS = 30000;  // lockstep: a game held under half its speed this long ends the link
constexpr uint32_t NET_PAUSE_MS = 120000;  // the longest the partner's game may stand still (menus, dialogs)
constexpr uint32_t NET_SHORT_WAIT_MS = 1000;  // a game held below pace in waits all shorter: a link slow for the delay
constexpr uint32_t NET_PAUSE_TELL_MS = 1000;  // a game that stands still says so this often
constexpr uint32_t NET_WAIT_SHOWN_MS = 1000;  // a frame that waits this long shows in the status
constexpr uint32_t NET_CLOSE_MS = 1000;  // reading a finished connection until the peer closes
constexpr int NET_CLOSE_BYTES = 65536;  // the most read from it after the goodbye
constexpr int NET_CALLERS = 8;  // callers a host serves at once during the handshake
constexpr int NET_ADDR_CALLERS = 2;  // of them from one address
// host: when every place in the handshake is taken, a newcomer takes the
// place of the caller that has waited longest for its HELLO, but never of
// one that came less than NET_HELLO_KEEP_MS ago, unless that one's address
// had called again soon (less than NET_CALL_GAP_MS before it: no player
// does, told to call again in NET_CROWDED_WAIT_MS); and a newcomer whose
// address called again soon takes nobody's place (net_crowd.cpp remembers
// the last call of NET_CALL_ADDRS addresses); either is told to call again
// in NET_CROWDED_WAIT_MS. The keep fits a caller over a link of
// NET_LONG_LINK_MS each way whose HELLO comes a round trip after its
// connection, with as much again to spare.
constexpr uint32_t NET_CROWDED_WAIT_MS = 2000;
constexpr uint32_t NET_LONG_LINK_MS = 350;
constexpr uint32_t NET_HELLO_KEEP_MS = 4 * NET_LONG_LINK_MS;
constexpr uint32_t NET_CALL_GAP_MS = NET_CROWDED_WAIT_MS;
constexpr int NET_CALL_ADDRS = 256;
constexpr uint32_t NET_CALLER_LINES = 30;  // host: the most log lines about single callers in a minute
constexpr uint32_t NET_LOG_SPAN_MS = 60000;  // that minute: the span of the log's line budgets
constexpr int NET_COOLS = 32;  // addresses a host remembers as waiting
constexpr int NET_TURNS = 32;  // turns a host keeps for callers told to wait
constexpr int NET_HOLD_BINS = 61;  // seconds of the host's held time kept, the current one with the last minute
constexpr int NET_CLOSING = 16;  // finished connections read until the peer closes
constexpr int NET_BACKLOG = 16;  // connections the system may hold for the host
// The frame rate of the game at full speed (the console's).
constexpr double NET_FULL_SPEED = 60.0988;

// The limits on the partner's pace and stops that judge_partner applies, in
// milliseconds (the defaults are the NET_... constants above; tests may
// lower them to play long spans in few steps).
struct NetLimits {
  uint32_t pace_ms;  // NET_PACE_MS
  uint32_t pace_frames;  // NET_PACE_FRAMES
  uint32_t slow_ms;  // NET_SLOW_MS
  uint32_t pause_ms;  // NET_PAUSE_MS
};
extern NetLimits net_limits;

// The most of the state the host hands to the socket in one poll.
constexpr int NET_STATE_PIECE = 65536;
// The most read from one connection in one pass of the play loop (a caller
// after the state; the partner in lockstep), however fast bytes arrive, so
// that the time limits, the other callers and the play loop come round.
constexpr int NET_READ_PIECE = 4096;

// What a caller of a host is at in the handshake.
enum {
  CALLER_HELLO = 0,  // its HELLO is being read
  CALLER_STATE = 1,  // the state and its receipt are being sent to it
  CALLER_PROVING = 2,  // they are out; its receipt and then its first input are awaited
};

// One caller of a host during the handshake.
struct NetCaller {
  NsSocket sock;  // NS_INVALID: a free place
  uint8_t rx[NET_HEADER + NET_HELLO_LEN];
  int len;  // bytes received of its HELLO, or of its current message once the state is out
  uint32_t since;  // tick count of the accept
  int phase;  // CALLER_...
  int tx_at;  // bytes sent to it of the STATE message and the RECEIPT behind it
  uint32_t served;  // tick count of its valid HELLO, when it was first sent the game
  uint32_t ip;  // its address
  uint8_t receipt[NET_HEADER + NET_RECEIPT_LEN];  // the RECEIPT message sent to it behind the state
  bool has_read;  // it sent that receipt back: it read the whole state
  // What it has taken of the state and receipt: bytes the connection took
  // that its side acknowledged, at two marks of the tick count at least
  // NET_STEADY_MS apart (the older first), and since when it has all of them
  // (0: not yet).
  uint32_t mark_at[2];
  int mark_taken[2];
  uint32_t taken_all;
  // What the system told of those bytes at the last mark: false where it
  // does not tell what its side acknowledged, and the count is a guess
  // (ns_unacked); then only its receipt says that it had them all.
  bool taken_known;
  // What it had taken when last seen (with what its side acknowledged
  // behind a lost packet), since when it has taken no more, and whether
  // its connection recovered a loss then (or waited on its retransmit
  // timer), or its system does not tell.
  int last_taken;
  uint32_t moved_at;
  bool may_recover;
  // The rate (bytes a ms) it took the game at between its last two marks,
  // and its steady rate: the best it held over two such spans in a row
  // (none where the system does not tell what its side acknowledged), what
  // its link has shown it carries, which neither a recovery nor a near-stop
  // of a few seconds tells.
  double mark_rate;
  double best_rate;
  // Whether its system told segments sent to it that its side has not
  // acknowledged yet: 1, 0, or -1 where the system does not tell.
  int in_flight;
  bool steady;  // it went on past NET_SERVE_MS, taking the game at a steady rate
  uint32_t number;  // the count of callers taken when it was taken (NetHandshake's `taken`)
  // Its HELLO had begun to come (it is a caller, no host search), and its
  // address's turn has been judged for it (turn_arrives, turn_calls).
  bool greeted;
  bool soon;  // its address had called again soon (call_again_soon) when it came
};

// An address whose caller was sent the game and did not play (or took it
// too slowly), or whose last game as the partner ended too soon to count as
// play, since `since`.
struct NetCool {
  uint32_t ip;  // 0: a free place
  uint32_t since;
  uint32_t turned;  // callers turned away since then
  int why;  // what its callers are told: BYE_COOLING, BYE_SEND_TOO_SLOW, BYE_LEFT_EARLY or BYE_ENDED_EARLY
  uint32_t played;  // for the last two: seconds that game was played
  int ended;  // for BYE_ENDED_EARLY: the goodbye the host ended it with
  int helps;  // and the input delay that keeps full speed on that link, 0: none known
  // for BYE_SEND_TOO_SLOW: the rate the game needs and the rate that went (kbit/s)
  uint32_t need_kbit;
  uint32_t went_kbit;
  bool by_partner;  // for BYE_ENDED_EARLY: the partner ended that game itself (as too slow), not the host
  // for BYE_SEND_TOO_SLOW with no rate that went: its side took no more
  // (nothing lost or in flight), not a stall of the link
  bool took_no_more;
};

// The turn of an address told to wait: when it was told to call again, and
// its place in the line (the lower is served first).
struct NetTurn {
  uint32_t ip;  // 0: a free place
  // The tick count of its turn (for one told to wait for room, when that
  // room is there), and the one its caller was told to call at: the same,
  // or, for a wait told in parts, the end of the part it was told.
  uint32_t at;
  uint32_t call;
  // The time told to the last call that came early (0: none), which leaves
  // `call` as it was (it may be another PC behind the address of the joining
  // program told `call`): for a program started again early that calls
  // then, the turn is kept until then at least and the call keeps its place,
  // also when a call on time moved `call` later meanwhile (it is kept until
  // its grace is over).
  uint32_t also;
  uint32_t place;  // the count of places given when it got this one
  bool early;  // it lost its place by calling before its time since it last called on time
  bool served;  // a caller from it is being sent the game on this turn
  // The address was being served, or was served lately, when it took this
  // place (for a room kept after a cut for room, or a place owed after a
  // cut for another's promise, before the serve that was cut): a caller
  // without a place may take it (net_turns.cpp).
  bool again;
  // The caller that came on time for this turn (its place in the handshake
  // plus one, 0: none yet) and its number (NetCaller's): the turn is its
  // alone, and ends with its handshake unless it is sent the game or told to
  // wait.
  int caller;
  uint32_t caller_number;
  // Its caller's link takes the whole game in `need` ms of the callers'
  // allowance (the margin kept free included; 0: it needs only the room any
  // caller needs), at about `kbit` kbit/s lately: its time is when that room
  // is there, and it holds the line from when it was told.
  uint32_t need;
  uint32_t kbit;
  // It was sent away because serving it would spend room promised to
  // another: `need` is the most any link may need, its rate unknown, and
  // its time the first at which that much is free behind every promise.
  bool owed;
  // Its caller was cut inside the game without a word: its next call, which
  // comes to learn why, loses no place.
  bool cut;
  // A room it names or is owed (`need`) was promised when its caller was cut
  // without a word, at `unheard_at`, and that caller has not called since:
  // the promise counts for nobody until it calls (net_turns.cpp).
  bool unheard;
  uint32_t unheard_at;
  // The count of places given when its promise was heard of: rooms are
  // promised in that order, each after those before it.
  uint32_t promised;
};

// An address that used a turn lately (sent the game, or come for its turn
// and gone without it), and when (net_turns.cpp).
struct NetServedLately {
  uint32_t ip;  // 0: none
  uint32_t at;
  // The room its link needs in the callers' allowance and its rate lately
  // (kbit/s), when its caller was cut for room with no place in the line to
  // name it (0: none), kept until the tick count `until`; the place it takes
  // next names it.
  uint32_t need;
  uint32_t kbit;
  uint32_t until;
  // It had used a turn lately before the one at `at`: the place it takes
  // for that room is one a newcomer may take, as the place it would have
  // kept would be.
  bool again;
};

// A span of lockstep play over which the partner's pace is judged.
struct NetSpan {
  uint32_t since;  // tick count of its start (moved on while the partner's game stands still)
  uint32_t frames;  // frames run in it
  // The game's time of standing still for the partner, its stops left out
  // (the pace meter's partner_ms - paused_ms), at the span's start.
  uint32_t still_from;
  uint32_t longest;  // the longest wait for the partner's input in it, in ms, up to the last that ended
};

// The log's lines of one kind in the minute (NET_LOG_SPAN_MS) since `from`:
// those written, and those left out (a flood of callers fills no log).
struct NetLines {
  uint32_t from;
  uint32_t said;
  uint32_t left_out;
};

// The host's callers during the handshake, served side by side: each one's
// HELLO is read as it arrives, and every caller with a valid HELLO is sent
// the same snapshot of the host's machine, a piece on every poll, and a
// receipt of its own behind it; the first that sends its receipt back and
// then its first input becomes the partner. So no silent, slow or
// non-reading caller keeps a real guest out. The host's game stands still
// from the snapshot until a partner plays or every caller is gone, so the
// partner starts from exactly the host's current machine. A caller has
// NET_HELLO_MS from its accept for its HELLO and NET_SERVE_MS from its
// HELLO to play. Owner: the host's files, as net_host.h says (net_close
// ends what is left of it).
struct NetHandshake {
  NetCaller callers[NET_CALLERS];
  uint8_t* pend_tx;  // the whole STATE message (header included) while callers are sent it, or null
  int pend_tx_len;  // its length in bytes
  uint32_t taken;  // callers taken into the handshake so far
};

// The partner's inputs as they come. Owner: netplay.cpp (the host reads
// how many came when it judges a partner's end).
struct NetPartnerInputs {
  uint32_t remote_next;  // the partner's next input frame expected
  bool taken;  // a guest: the host took it as its partner (the host's first input or PAUSE came)
};

// The time the game stood still for callers, in milliseconds per second of
// the tick count (bin: that second modulo NET_HOLD_BINS), counted up to
// `mark`; a new hold needs the last minute's sum below NET_HOLD_MS. Owner:
// net_hold.cpp.
struct NetHold {
  uint32_t sec[NET_HOLD_BINS];
  uint32_t ms[NET_HOLD_BINS];
  uint32_t mark;
  uint32_t turned;  // callers turned away since the allowance ran out, 0: it did not
};

// The log's line budgets (see NetLines): about single callers that were not
// sent the game, about those that were, and about partners (links that
// begin, end, stand still). Owner: net_log.cpp (netplay.cpp spends the
// partners' budget through log_partner and ends the minute through
// end_lines_minute, at a close too when lines were left out).
struct NetLog {
  NetLines unserved;
  NetLines served;
  NetLines partners;
};

// The last call of one address to the host.
struct NetLastCall {
  uint32_t ip;  // 0: none
  uint32_t at;  // tick count
};

// The addresses that called the host lately, with the time of the last
// call of each (see NET_CALL_GAP_MS). Owner: net_crowd.cpp.
struct NetCalls {
  NetLastCall addr[NET_CALL_ADDRS];
};

// The addresses whose caller was sent the game and did not play: they wait
// NET_COOL_MS before they are served again. Owner: net_cool.cpp.
struct NetCooling {
  NetCool addr[NET_COOLS];
};

// The turns of the callers told to wait, in a bounded table: a caller is
// served only when no caller told to wait before it is due (see
// net_turns.cpp). Owner: net_turns.cpp.
struct NetTurns {
  NetTurn turn[NET_TURNS];
  uint32_t given;  // places given so far
  // The addresses that used a turn in the last NET_COOL_MS, the oldest
  // making room.
  NetServedLately lately[NET_TURNS];
};

// The last partner, until the host judged its end: its address (0: none),
// when it began to play, and how its link ended. Owner: net_partner.cpp
// (netplay.cpp tells it the end through partner_ended and partner_helps).
struct NetLastPartner {
  uint32_t ip;
  uint32_t live;  // tick count of its first input
  uint32_t ended_at;  // tick count of the end of its link
  int ended;  // the goodbye the host ended it with; -1: the partner left
  bool by_partner;  // `ended` is the partner's own: it ended the link as too slow
  int helps;  // for a link too slow: the input delay that keeps full speed (0: none)
};

// Connections this PC has finished with: their sending side is shut and
// what still arrives is read and dropped until the peer closes (or a time
// limit), so the peer reads everything sent before the close. Owner:
// net_frame.cpp (retire, drain_closing; net_close closes what is left).
struct NetClosing {
  NsSocket sock[NET_CLOSING];
  uint32_t since[NET_CLOSING];
};

// A passing note behind `status` (a wait, a pause): the note's own text,
// and `status` as it was before it. Owner: netplay.cpp.
struct NetStatusNote {
  bool shown;  // `status` carries a passing note
  char play_status[384];  // `status` as it was before the note
  char text[96];  // the note itself
};

// Lockstep: the partner's pace. The current frame's wait for the partner's
// input, and the partner's pace over a short span (pace_ms) and a long one
// (slow_ms): the frames run in each and how long of it the game stood still
// for the partner (the pace meter's). Owner: netplay.cpp.
struct NetPace {
  bool waiting;  // the current frame waits for the partner's input
  uint32_t wait_since;  // since this tick count (moved on while the partner's game stands still)
  NetSpan short_span;  // judged over pace_ms
  NetSpan long_span;  // judged over slow_ms
  NetSpan last_long;  // the last long span that was judged, and its length in ms
  uint32_t last_long_ms;
  uint32_t begun;  // tick count the link began to play
  bool told_slow;  // this link was said to run below full speed for a link too slow for the input delay
  bool told_silent;  // this link was said to go silent both ways
};

// The partner's game stands still (its NET_PAUSE_... kind, 0: it does not):
// since when that was last counted, when it last said so, and how long of
// its allowance (pause_ms) it has used: the time the game stood still for
// its stops (the pace meter's) adds to it, play at full pace gives back half
// its length. Owner: netplay.cpp; on the host the allowance goes on from
// link to link: setup_lockstep begins it at what the partner's address used
// (account_pause_used), and account_link_end keeps what it used (ms).
struct NetPartnerPause {
  int kind;
  uint32_t at;
  uint32_t heard;
  uint32_t ms;
  uint32_t from;  // when its current stop began
  bool said;  // that stop is in the log
};

// This PC's game stands still while its link is kept up (net_pause): its
// NET_PAUSE_... kind (0: it does not), when the partner was last told, and
// since when. Owner: netplay.cpp.
struct NetOwnPause {
  int kind;
  uint32_t told;
  uint32_t from;
};

// A guest whose call the host refused with a wait: the wait it asked (ms,
// 0: none) and why, as the guest's line says it without the wait. Owner:
// net_join.cpp (set by the refused net_join, read by net_join_again and
// net_join_waiting).
struct NetJoinTurn {
  uint32_t told_ms;
  char reason[256];
  // The host told its wait in parts (its line holds this PC back longer
  // than it tells at once): it lets this PC in at the told time or later,
  // by the host's reckoning after `whole_ms` (UINT32_MAX: longer than it
  // reckons; told_ms when told whole).
  bool or_later;
  uint32_t whole_ms;
  // The host ended the connection without a word once the game had come,
  // before it took this PC as its partner: it is called again at once to
  // learn why (its answer says it; a host that stopped does not answer).
  bool asks_why;
};

// The link. Its basic fields come first, by the names the whole program
// knows them by: the lockstep rings and counters, the status texts, the
// sockets and the receive buffer, the hash rings. Everything else is in
// parts by concern below them, each with the file that owns it. Of the basic
// fields, the rings and counters are netplay.cpp's; the listening ones
// (port, listen_sock, wait_status) net_host.cpp's (net_close closes the
// socket); the link's own (state, is_host, delay, sock, rx) are set up by
// the handshake of each side (net_host_listen and go_live, net_join) and
// then run and ended by netplay.cpp; `status` is every file's word to the
// user, written through set_status, which moves `status_version` (a window
// title that shows the status is made again only then). What is
// netplay.cpp's, net_link.cpp sets up at a link's start (setup_lockstep,
// start_playing, count_afresh, forget_stops).
struct Net {
  NetState state;
  bool is_host;
  int delay;
  uint32_t frame;  // next lockstep frame to run
  uint32_t sent_upto;  // first frame whose local mask is not sent yet
  uint16_t local[NET_INPUT_RING];
  uint16_t remote[NET_INPUT_RING];
  bool have_remote[NET_INPUT_RING];
  uint32_t desyncs;
  uint32_t hash_frame;
  char status[384];
  uint32_t status_version;  // moves at each change of `status`
  char wait_status[96];
  // Host: why the last join failed and what the host can do, said behind
  // wait_status until the tick count `join_note_until` (0: no note); and
  // the tick count its caller was told to call again at (0: none), the
  // seconds until then said with it as they are told to that caller.
  char join_note[192];
  uint32_t join_note_until;
  uint32_t join_note_calls_at;
  int port;
  NsSocket listen_sock;
  NsSocket sock;
  uint8_t rx[NET_RX_SIZE];
  int rx_len;
  uint32_t my_hash[NET_HASH_RING];
  uint32_t their_hash[NET_HASH_RING];
  uint32_t my_hash_frame[NET_HASH_RING];  // kNoFrame (net_internal.h): no hash waits there
  uint32_t their_hash_frame[NET_HASH_RING];
  // The host's callers during the handshake (net_host.h).
  NetHandshake handshake;
  // The partner's inputs as they come (netplay.cpp).
  NetPartnerInputs inputs;
  // The time callers held the game (net_hold.cpp).
  NetHold hold;
  // The log's line budgets (net_log.cpp).
  NetLog log;
  // The addresses that wait before they are served again (net_cool.cpp).
  NetCooling cool;
  // The turns of the callers told to wait (net_turns.cpp).
  NetTurns turns;
  // The last call of each address (net_crowd.cpp).
  NetCalls calls;
  // The last partner, until the host judged its end (net_partner.cpp).
  NetLastPartner partner;
  // The connections this PC has finished with (net_frame.cpp).
  NetClosing closing;
  // The passing note behind `status` (netplay.cpp).
  NetStatusNote status_note;
  // The partner's pace (netplay.cpp).
  NetPace pace;
  // How far the game fell behind its own pace, and for whom (net_pace.cpp).
  NetPaceMeter meter;
  // The partner's game standing still (netplay.cpp).
  NetPartnerPause their_pause;
  // This PC's game standing still while its link is kept up (netplay.cpp).
  NetOwnPause my_pause;
  // The host's account of the time its game stood still for each remote
  // address, across links (net_account.cpp).
  NetAccounts acct;
  // A guest's refused call and the wait the host asked (net_join.cpp).
  NetJoinTurn join_turn;
};

// The ROM identity sent in HELLO and checked against the partner's.
extern uint32_t net_rom_crc;
// When true the host listens on 127.0.0.1 only (and announces there only),
// and a guest joins only an address of this PC (127.x.x.x).
extern bool net_loopback_only;
// Set by the program: true once it is ending (a quit signal came). The
// join's waits for the host then end at once, saying so.
extern bool (*net_quitting)();

bool net_startup();
bool net_host_listen(Net* n, int port, int delay);
bool net_host_poll(Net* n, Snes* snes);
bool net_join(Net* n, const char* address, Snes* snes, int timeout_ms);
// After a net_join that failed: how long this PC waits before it calls the
// host again by itself (ms), so that it calls at the time its turn was told;
// 0 when the host asked no wait it can keep (the join has failed).
uint32_t net_join_again(const Net* n);
// With it: the host's reckoning of the whole wait (ms), longer than that
// when it tells the wait in parts (UINT32_MAX: longer than it reckons).
uint32_t net_join_whole(const Net* n);
// While this PC waits to call again, `left_ms` before the call: the status
// says where it stands ("the host lets this PC in at its turn, in 12 s").
void net_join_waiting(Net* n, uint32_t left_ms);
bool net_next_frame(Net* n, uint16_t local_buttons, uint16_t* p1, uint16_t* p2);
void net_after_frame(Net* n, Snes* snes);
// The work-RAM hash both PCs compare every 120 frames: 32-bit FNV-1a over
// the 131,072 bytes of work RAM in address order (also in the summaries).
uint32_t net_ram_hash(const Snes* snes);
void net_close(Net* n);

// True while the host's game must stand still: its machine is being sent to
// a caller, or the state is out and the caller has not played yet. The
// caller of net_host_poll runs no frame then.
bool net_holds_game(const Net* n);
// While this PC's game stands still for a reason of its own (a menu, a dialog,
// `why` = NET_PAUSE_...), called every so often: keeps the link served (reads
// what arrives, tells the partner why it waits, and while hosting goes on
// with callers). net_resume when the game goes on again.
void net_pause(Net* n, Snes* snes, int why);
void net_resume(Net* n);
