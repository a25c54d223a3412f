// A small portable layer under the online code: sockets, the list of network
// adapters, the computer name and a millisecond tick count. The protocol and
// discovery code above it is the same on every system; only this layer knows
// about Winsock, IP Helper, BSD sockets or getifaddrs.
//
// Every socket this layer creates is non-blocking from the start and never
// raises SIGPIPE. Addresses are IPv4 and passed in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
typedef uintptr_t NsSocket;
constexpr NsSocket NS_INVALID = ~(uintptr_t)0;
#else
typedef int NsSocket;
constexpr NsSocket NS_INVALID = -1;
#endif

// Results of ns_send, ns_recv, ns_sendto and ns_recvfrom besides a byte count.
constexpr int NS_AGAIN = -2;  // the call would have to wait
constexpr int NS_FAIL = -1;  // any other failure

constexpr uint32_t NS_LOOPBACK = 0x7f000001;  // 127.0.0.1
constexpr uint32_t NS_ANY = 0;  // every address
constexpr uint32_t NS_BROADCAST = 0xffffffff;  // 255.255.255.255

// One IPv4 address of one network adapter.
struct NsAdapter {
  char name[256];  // the adapter's description (Windows) or interface name, UTF-8
  uint32_t ip;  // the address, host order
  int prefix;  // on-link prefix length, 0 to 32
  bool up;  // the adapter is operational
  bool loopback;  // the software loopback adapter
};

// Starts the socket library once (Winsock 2.2); true when sockets can be used.
bool ns_startup();

// New non-blocking IPv4 sockets, or NS_INVALID.
NsSocket ns_tcp_socket();
NsSocket ns_udp_socket();
// Closes the socket when it is open and sets it to NS_INVALID.
void ns_close(NsSocket* s);
// The same, ending a connection at once (a reset): the system keeps no
// trace of it for minutes, as it does for a connection this side ended
// normally, whose local port it holds meanwhile. For connections made by
// the thousand, which would use up the ports.
void ns_close_at_once(NsSocket* s);

// The error code of the last failed call of this layer on this thread.
int ns_last_error();
// The system's own text for an error code of this layer ("Permission denied",
// "Address already in use", ...), without a trailing newline or full stop.
// The text lives until the next call on this thread.
const char* ns_error_text(int code);
// True when the code says the address or port is taken by another socket.
bool ns_error_in_use(int code);
// True when the code says the other side refused the connection (nothing
// listens at that port).
bool ns_error_refused(int code);
// A call that never left this PC: it has no route to the address (no
// network, or none that reaches it).
bool ns_error_no_route(int code);

bool ns_set_nodelay(NsSocket s);
bool ns_set_broadcast(NsSocket s);
// SO_RCVBUF: the bytes of datagrams the system keeps for the socket until
// they are read.
bool ns_set_receive_buffer(NsSocket s, int bytes);
// Of the `handed` bytes handed to a TCP connection so far, those the peer
// has not acknowledged yet (sent, or still waiting to go). `known` says
// whether the system told it; where it does not (Windows before 10 1703,
// or the system's call failed), the count is a guess: what the socket's
// send buffer (SO_SNDBUF) holds, at most what was handed over, so that
// what was handed less it is about what was taken, and likely less.
int ns_unacked(NsSocket s, int handed, bool* known);
// What a TCP connection's system tells beyond the acknowledged bytes.
struct NsDelivery {
  int beyond = 0;  // bytes its peer's side acknowledged behind one that was lost (selective acknowledgements)
  bool recovering = false;  // it recovers a loss it knows of (fast recovery, or its retransmit timer ran out)
  // Segments it sent are not acknowledged yet: with nothing acknowledged
  // for a while it waits on its retransmit timer (a lost tail), and sends
  // again when that runs out. None while the peer's window is shut (its
  // side reads nothing): then it only probes the window.
  bool in_flight = false;
};
// False, all 0, where the system does not tell (Windows).
bool ns_delivery(NsSocket s, NsDelivery* d);
// What TCP_INFO's fields say (Linux): its congestion state (tcpi_ca_state),
// the segments sent and not acknowledged (tcpi_unacked), those acknowledged
// selectively (tcpi_sacked) and their size (tcpi_snd_mss).
NsDelivery ns_delivery_of(int ca_state, uint32_t unacked, uint32_t sacked, uint32_t mss);
// Whether the system says that a TCP connection's peer hears nothing: bytes
// this PC sent wait for an acknowledgement, and none has come for longer
// than the connection's retransmission timeout. False where the system does
// not say (Windows) or the call fails.
bool ns_unheard(NsSocket s);
// SO_REUSEADDR for a TCP listening port (POSIX only: lets a restarted host take
// its port while old connections linger). On Windows it does nothing.
bool ns_set_reuse(NsSocket s);
// Windows: SO_EXCLUSIVEADDRUSE, so that no other socket can bind the same port.
// POSIX binds are exclusive unless both sockets ask for reuse; it does nothing.
bool ns_set_exclusive(NsSocket s);

// Binds to ip:port; false on failure (ns_last_error tells why).
bool ns_bind(NsSocket s, uint32_t ip, int port);
bool ns_listen(NsSocket s, int backlog);
// One pending connection as a new non-blocking socket, or NS_INVALID when
// none is pending (or on failure); with from_ip, the caller's address.
NsSocket ns_accept(NsSocket s, uint32_t* from_ip = nullptr);
// No more sending on this connection: the peer reads the end of the stream
// after everything sent so far. Receiving goes on.
void ns_shutdown_send(NsSocket s);
// Starts connecting; true when the connection is made or under way.
bool ns_connect_start(NsSocket s, uint32_t ip, int port);
// The socket's pending error (SO_ERROR), 0 when none.
int ns_socket_error(NsSocket s);

// Waits until the socket can be written (write) or read (!write), at most
// timeout_ms of real time (0: just look; a signal does not cut it short).
// 1 ready, 0 time-out, -1 failure or an error condition on the socket (a
// refused connect shows here at once).
int ns_wait(NsSocket s, bool write, int timeout_ms);

// One send or receive: a byte count (0 from ns_recv: the peer closed), or
// NS_AGAIN or NS_FAIL.
int ns_send(NsSocket s, const void* data, int len);
int ns_recv(NsSocket s, void* data, int len);
int ns_sendto(NsSocket s, const void* data, int len, uint32_t ip, int port);
int ns_recvfrom(NsSocket s, void* data, int len, uint32_t* from_ip);

// An address as dotted decimal ("192.168.1.20") in `out` (`n` bytes,
// NS_IP_TEXT hold any); returns `out`.
constexpr size_t NS_IP_TEXT = 16;
const char* ns_ip_text(uint32_t ip, char* out, size_t n);

// Resolves a host name or dotted address with a numeric port text to the
// first IPv4 address; false when it cannot be found or the port is no number
// from 1 to 65535.
bool ns_resolve(const char* host, const char* port, uint32_t* ip, int* port_out);
// Why ns_resolve failed last, in words for the player ("no PC of that name
// is known ...").
const char* ns_resolve_error();

// Fills out with bytes from the system's random source, which nobody can
// foresee; false when it fails.
bool ns_random(void* out, int n);

// Milliseconds from an arbitrary start, wrapping at 2^32 (compare by unsigned
// differences).
uint32_t ns_ticks();
void ns_sleep_ms(int ms);
// This PC's name, NUL-terminated, at most n - 1 characters; false (and an
// empty text) when it is not known.
bool ns_computer_name(char* out, int n);
// The IPv4 addresses of the adapters, in the order the system gives them, at
// most max; the number written.
int ns_adapters(NsAdapter* out, int max);
// An adapter's on-link prefix as a mask, host order (a prefix outside 0 to
// 32 counts as the nearest of them).
uint32_t ns_adapter_mask(const NsAdapter& a);

// Replacements for tests: when set, ns_ticks and ns_adapters call these
// instead of asking the system.
extern uint32_t (*ns_ticks_hook)();
extern int (*ns_adapters_hook)(NsAdapter* out, int max);
// For tests: when true, ns_unacked and ns_delivery do as where the system
// does not tell what the peer acknowledged.
extern bool ns_unacked_untold;
// For tests: when set, ns_unheard calls this instead of asking the system.
extern bool (*ns_unheard_hook)(NsSocket s);
// For tests: when set, ns_delivery asks this instead of the system.
extern bool (*ns_delivery_hook)(NsSocket s, NsDelivery* d);
