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

#include "netsys.h"

struct Snes;

enum NetState {
  NET_OFF = 0,           // no link
  NET_HOST_WAITING = 1,  // listening, no partner
  NET_PLAYING = 2,       // lockstep
  NET_LOST = 3,          // guest whose partner went away
};

// Message types on the wire: a 5-byte header (type, uint32 little-endian
// payload length) and the payload.
enum {
  MSG_HELLO = 1,  // guest -> host: "TBQ1NET1" and the ROM identity
  MSG_STATE = 2,  // host -> guest: input delay byte, then the save state
  MSG_INPUT = 3,  // uint32 frame, uint16 button mask
  MSG_HASH = 4,   // uint32 frame, uint32 work-RAM hash after that frame
  MSG_BYE = 5,    // empty
};

constexpr int NET_DEFAULT_PORT = 7845;
constexpr int NET_HEADER = 5;
constexpr int NET_HELLO_LEN = 12;
constexpr int NET_RX_SIZE = 65536;

// Time limits in milliseconds.
constexpr uint32_t NET_HELLO_MS = 5000;       // host: from the accept to a complete HELLO
constexpr uint32_t NET_HANDSHAKE_MS = 15000;  // host: from the accept to the last byte of the state
constexpr uint32_t NET_JOIN_MS = 15000;       // guest: HELLO sent and STATE received
constexpr uint32_t NET_SEND_MS = 1000;        // one lockstep message
constexpr uint32_t NET_BYE_MS = 1000;         // the goodbye
constexpr uint32_t NET_IDLE_MS = 5000;        // lockstep: a partner silent this long while a frame waits is gone
constexpr uint32_t NET_WAIT_SHOWN_MS = 1000;  // a frame that waits this long shows in the status
constexpr uint32_t NET_CLOSE_MS = 1000;       // reading a finished connection until the peer closes
constexpr int NET_CLOSE_BYTES = 65536;        // the most read from it after the goodbye
constexpr int NET_CALLERS = 8;                // callers a host serves at once during the handshake
constexpr int NET_CLOSING = 16;               // finished connections read until the peer closes
constexpr int NET_BACKLOG = 16;               // connections the system may hold for the host
// The most of the state the host hands to the socket in one poll.
constexpr int NET_STATE_PIECE = 65536;

// One caller of a host during the handshake.
struct NetCaller {
  ns_socket sock;  // NS_INVALID: a free place
  uint8_t rx[NET_HEADER + NET_HELLO_LEN];
  int len;         // bytes of its HELLO received
  uint32_t since;  // tick count of the accept
};

struct Net {
  NetState state;
  bool is_host;
  int delay;
  uint32_t frame;      // next lockstep frame to run
  uint32_t sent_upto;  // first frame whose local mask is not sent yet
  uint16_t local[256];
  uint16_t remote[256];
  bool have_remote[256];
  uint32_t desyncs;
  uint32_t hash_frame;
  char status[128];
  char wait_status[96];
  int port;
  ns_socket listen_sock;
  ns_socket sock;
  uint8_t rx[NET_RX_SIZE];
  int rx_len;
  uint32_t my_hash[64];
  uint32_t their_hash[64];
  uint32_t my_hash_frame[64];
  uint32_t their_hash_frame[64];
  // The host's callers during the handshake, served side by side: each one's
  // HELLO is read as it arrives, and the first with a valid HELLO gets the
  // STATE message, a piece on every poll, so no silent, slow or non-reading
  // caller stops the host's game or keeps a real guest out. The handshake of
  // each caller has one deadline counted from its accept.
  NetCaller callers[NET_CALLERS];
  int chosen;            // the caller the state goes to, or -1
  uint32_t remote_next;  // the partner's next input frame expected
  uint8_t* pend_tx;      // the whole STATE message (header included) once a HELLO is accepted, or null
  int pend_tx_len;       // its length in bytes
  int pend_tx_at;        // bytes of it already sent
  // Connections this PC has finished with: their sending side is shut and
  // what still arrives is read and dropped until the peer closes (or a time
  // limit), so the peer reads everything sent before the close.
  ns_socket closing[NET_CLOSING];
  uint32_t closing_since[NET_CLOSING];
  // Lockstep: when the partner was last heard from, and since when the
  // current frame waits for the partner's input (0: it does not wait).
  uint32_t heard;
  bool waiting;          // the current frame waits for the partner's input
  uint32_t wait_since;   // since this tick count
  bool wait_shown;       // `status` says that the game waits
  char play_status[128];  // `status` as it was before the wait was shown
};

// The ROM identity sent in HELLO and checked against the partner's.
extern uint32_t net_rom_crc;
// When true the host listens on 127.0.0.1 only (and announces there only).
extern bool net_loopback_only;

bool net_startup();
bool net_host_listen(Net* n, int port, int delay);
bool net_host_poll(Net* n, Snes* snes);
bool net_join(Net* n, const char* address, Snes* snes, int timeout_ms);
bool net_next_frame(Net* n, uint16_t local_buttons, uint16_t* p1, uint16_t* p2);
void net_after_frame(Net* n, Snes* snes);
void net_close(Net* n);
