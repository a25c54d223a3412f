// Portable socket layer: BSD sockets and getifaddrs on POSIX systems, Winsock 2
// and IP Helper on Windows. Every socket is made non-blocking at creation; the
// callers wait with ns_wait and their own deadlines.
#include "netsys.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <ntsecapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#ifndef AI_NUMERICSERV
#define AI_NUMERICSERV 0  // older headers; the port is checked to be a number anyway
#endif

uint32_t (*ns_ticks_hook)() = nullptr;
int (*ns_adapters_hook)(NsAdapter* out, int max) = nullptr;
bool (*ns_delivery_hook)(NsSocket s, NsDelivery* d) = nullptr;

NsDelivery ns_delivery_of(int ca_state, uint32_t unacked, uint32_t sacked, uint32_t mss) {
  constexpr int kCaRecovery = 3;  // TCP_CA_Recovery; TCP_CA_Loss is 4
  NsDelivery d;
  d.beyond = (int)(sacked * mss);
  d.recovering = ca_state >= kCaRecovery;
  d.in_flight = unacked > 0;
  return d;
}

bool ns_unacked_untold = false;
bool (*ns_unheard_hook)(NsSocket s) = nullptr;

namespace {

// What ns_unacked takes a send buffer to hold when the socket does not say
// (Windows' own default).
constexpr int kDefaultSendBuffer = 65536;

// Where the system does not tell what the peer acknowledged: of `handed`
// bytes, at most a send buffer (`buffer`, SO_SNDBUF; 0 or less: unknown)
// may still wait in the socket, the rest was taken.
int unacked_bound(int handed, int buffer) {
  if (buffer <= 0) buffer = kDefaultSendBuffer;
  return handed < buffer ? handed : buffer;
}

sockaddr_in make_addr(uint32_t ip, int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

}  // namespace

#ifdef _WIN32

namespace {

bool wsa_started = false;

}  // namespace

bool ns_startup() {
  if (wsa_started) return true;
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return false;
  wsa_started = true;
  return true;
}

int ns_last_error() { return WSAGetLastError(); }

const char* ns_error_text(int code) {
  static thread_local char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
  if (n == 0)
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code, 0, text,
                       sizeof text, nullptr);
  if (n == 0) {
    snprintf(text, sizeof text, "system error %d", code);
    return text;
  }
  // The system's texts end in ".\r\n".
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = 0;
  return text;
}

bool ns_error_in_use(int code) { return code == WSAEADDRINUSE; }
bool ns_error_refused(int code) { return code == WSAECONNREFUSED; }
bool ns_error_no_route(int code) { return code == WSAENETUNREACH || code == WSAEHOSTUNREACH; }

void ns_shutdown_send(NsSocket s) {
  if (s != NS_INVALID) shutdown((SOCKET)s, SD_SEND);
}

namespace {

NsSocket make_socket(int type, int proto) {
  if (!ns_startup()) return NS_INVALID;
  SOCKET s = socket(AF_INET, type, proto);
  if (s == INVALID_SOCKET) return NS_INVALID;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return NS_INVALID;
  }
  return (NsSocket)s;
}

}  // namespace

void ns_close(NsSocket* s) {
  if (*s != NS_INVALID) closesocket((SOCKET)*s);
  *s = NS_INVALID;
}

namespace {

bool set_int(NsSocket s, int level, int name, int v) {
  return setsockopt((SOCKET)s, level, name, (const char*)&v, sizeof v) == 0;
}

}  // namespace

bool ns_set_reuse(NsSocket) { return true; }

namespace {

// SIO_TCP_INFO (from Windows 10 1703) and its answer TCP_INFO_v0, as
// Windows documents them: the headers declare them only for a build aimed
// at that version, and the program runs on older ones too (where the call
// fails and ns_unacked falls back on the send buffer).
#ifdef SIO_TCP_INFO
typedef TCP_INFO_v0 TcpInfo0;
#else
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
struct TcpInfo0 {
  int State;  // TCPSTATE
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
#endif

}  // namespace

// The system tells the bytes sent and those of them in flight (sent, not
// yet acknowledged); what was handed over and not sent yet still waits in
// the socket. So the acknowledged ones are those sent less those in flight.
// (A byte sent again may count twice among those sent: what was taken is
// then overstated by the few bytes sent again, never by a buffer.) Before
// Windows 10 1703 the system does not tell: at most SO_SNDBUF of what was
// handed over still waits. That is a guess (the system may hold more for a
// socket that keeps its default buffer), which the host never takes for the
// caller having had the whole game.
int ns_unacked(NsSocket s, int handed, bool* known) {
  *known = false;
  if (handed <= 0) return 0;
  TcpInfo0 info;
  DWORD version = 0, got = 0;
  if (!ns_unacked_untold &&
      WSAIoctl((SOCKET)s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) == 0 &&
      got >= sizeof info) {
    ULONG64 acked = info.BytesOut > info.BytesInFlight ? info.BytesOut - info.BytesInFlight : 0;
    *known = true;
    return acked >= (ULONG64)handed ? 0 : handed - (int)acked;
  }
  int buffer = 0, len = sizeof buffer;
  if (getsockopt((SOCKET)s, SOL_SOCKET, SO_SNDBUF, (char*)&buffer, &len) != 0) buffer = 0;
  return unacked_bound(handed, buffer);
}
bool ns_delivery(NsSocket s, NsDelivery* d) {
  *d = NsDelivery{};
  return ns_delivery_hook && ns_delivery_hook(s, d);
}
// The system tells no time since the last acknowledgement.
bool ns_unheard(NsSocket s) { return ns_unheard_hook && ns_unheard_hook(s); }
bool ns_set_exclusive(NsSocket s) { return set_int(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

NsSocket ns_accept(NsSocket s, uint32_t* from_ip) {
  sockaddr_in a;
  int alen = sizeof a;
  memset(&a, 0, sizeof a);
  SOCKET c = accept((SOCKET)s, (sockaddr*)&a, &alen);
  if (c == INVALID_SOCKET) return NS_INVALID;
  if (from_ip) *from_ip = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
  u_long on = 1;
  if (ioctlsocket(c, FIONBIO, &on) != 0) {
    closesocket(c);
    return NS_INVALID;
  }
  return (NsSocket)c;
}

bool ns_connect_start(NsSocket s, uint32_t ip, int port) {
  sockaddr_in a = make_addr(ip, port);
  if (connect((SOCKET)s, (sockaddr*)&a, sizeof a) == 0) return true;
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

int ns_wait(NsSocket s, bool write, int timeout_ms) {
  // Winsock reports a failed connect in the exception set, not as writable.
  fd_set rw, ex;
  FD_ZERO(&rw);
  FD_ZERO(&ex);
  FD_SET((SOCKET)s, &rw);
  FD_SET((SOCKET)s, &ex);
  if (timeout_ms < 0) timeout_ms = 0;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  int r = select(0, write ? nullptr : &rw, write ? &rw : nullptr, &ex, &tv);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (FD_ISSET((SOCKET)s, &ex)) return -1;
  return 1;
}

namespace {

int io_result(int r) {
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? NS_AGAIN : NS_FAIL;
}

}  // namespace

int ns_send(NsSocket s, const void* data, int len) { return io_result(send((SOCKET)s, (const char*)data, len, 0)); }

int ns_recv(NsSocket s, void* data, int len) { return io_result(recv((SOCKET)s, (char*)data, len, 0)); }

int ns_sendto(NsSocket s, const void* data, int len, uint32_t ip, int port) {
  sockaddr_in a = make_addr(ip, port);
  return io_result(sendto((SOCKET)s, (const char*)data, len, 0, (sockaddr*)&a, sizeof a));
}

int ns_recvfrom(NsSocket s, void* data, int len, uint32_t* from_ip) {
  sockaddr_in a;
  int alen = sizeof a;
  memset(&a, 0, sizeof a);
  int r = recvfrom((SOCKET)s, (char*)data, len, 0, (sockaddr*)&a, &alen);
  // A datagram larger than the buffer arrives cut short with WSAEMSGSIZE.
  if (r < 0 && WSAGetLastError() == WSAEMSGSIZE) r = len;
  if (r >= 0 && from_ip) *from_ip = ntohl(a.sin_addr.s_addr);
  return io_result(r);
}

uint32_t ns_ticks() { return ns_ticks_hook ? ns_ticks_hook() : (uint32_t)GetTickCount(); }

bool ns_random(void* out, int n) { return n <= 0 || RtlGenRandom(out, (ULONG)n); }

void ns_sleep_ms(int ms) { Sleep(ms < 0 ? 0 : (DWORD)ms); }

bool ns_computer_name(char* out, int n) {
  if (n <= 0) return false;
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD len = sizeof buf;
  out[0] = 0;
  if (!GetComputerNameA(buf, &len)) return false;
  snprintf(out, (size_t)n, "%s", buf);
  return true;
}

namespace {

// The system's list of IPv4 adapters and their addresses, to be freed by
// the caller; nullptr when it cannot be had.
IP_ADAPTER_ADDRESSES* adapter_list() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A first guess at the list's size; the system says when it needs more.
  constexpr ULONG kFirstListBytes = 32768;
  ULONG size = kFirstListBytes;
  IP_ADAPTER_ADDRESSES* list = (IP_ADAPTER_ADDRESSES*)malloc(size);
  if (!list) return nullptr;
  ULONG r = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
  if (r == ERROR_BUFFER_OVERFLOW) {
    free(list);
    list = (IP_ADAPTER_ADDRESSES*)malloc(size);
    if (!list) return nullptr;
    r = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
  }
  if (r == NO_ERROR) return list;
  free(list);
  return nullptr;
}

// Adds adapter a's IPv4 addresses to out[*count..max), each named by the
// adapter's description (UTF-8, empty when it has none).
void take_adapter(const IP_ADAPTER_ADDRESSES* a, NsAdapter* out, int* count, int max) {
  char desc[sizeof out->name];
  desc[0] = 0;
  if (a->Description && WideCharToMultiByte(CP_UTF8, 0, a->Description, -1, desc, sizeof desc, nullptr, nullptr) == 0)
    desc[0] = 0;
  desc[sizeof desc - 1] = 0;
  for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u && *count < max; u = u->Next) {
    if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
    NsAdapter& e = out[(*count)++];
    memset(&e, 0, sizeof e);
    snprintf(e.name, sizeof e.name, "%s", desc);
    e.ip = ntohl(((sockaddr_in*)u->Address.lpSockaddr)->sin_addr.s_addr);
    e.prefix = u->OnLinkPrefixLength > 32 ? 32 : (int)u->OnLinkPrefixLength;
    e.up = a->OperStatus == IfOperStatusUp;
    e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  }
}

}  // namespace

int ns_adapters(NsAdapter* out, int max) {
  if (ns_adapters_hook) return ns_adapters_hook(out, max);
  if (max <= 0 || !ns_startup()) return 0;
  IP_ADAPTER_ADDRESSES* list = adapter_list();
  int count = 0;
  for (IP_ADAPTER_ADDRESSES* a = list; a && count < max; a = a->Next) take_adapter(a, out, &count, max);
  free(list);
  return count;
}

#else  // POSIX

bool ns_startup() { return true; }

namespace {

thread_local int last_error = 0;

}  // namespace

int ns_last_error() { return last_error; }

const char* ns_error_text(int code) {
  static thread_local char text[256];
  if (code == 0) return "no error code";
  snprintf(text, sizeof text, "%s", strerror(code));
  return text;
}

bool ns_error_in_use(int code) { return code == EADDRINUSE; }
bool ns_error_refused(int code) { return code == ECONNREFUSED; }
bool ns_error_no_route(int code) { return code == ENETUNREACH || code == EHOSTUNREACH; }

void ns_shutdown_send(NsSocket s) {
  if (s != NS_INVALID) shutdown(s, SHUT_WR);
}

namespace {

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

NsSocket make_socket(int type, int proto) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    last_error = errno;
    return NS_INVALID;
  }
  if (!set_nonblocking(fd)) {
    last_error = errno;
    close(fd);
    return NS_INVALID;
  }
#ifdef SO_NOSIGPIPE
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

}  // namespace

void ns_close(NsSocket* s) {
  if (*s != NS_INVALID) close(*s);
  *s = NS_INVALID;
}

namespace {

bool set_int(NsSocket s, int level, int name, int v) {
  if (setsockopt(s, level, name, &v, sizeof v) == 0) return true;
  last_error = errno;
  return false;
}

}  // namespace

bool ns_set_reuse(NsSocket s) { return set_int(s, SOL_SOCKET, SO_REUSEADDR, 1); }

// The system's count of the bytes in the socket's send queue (TIOCOUTQ:
// unsent and unacknowledged); where it cannot be had, at most SO_SNDBUF of
// what was handed over still waits (a guess, see netsys.h).
int ns_unacked(NsSocket s, int handed, bool* known) {
  *known = false;
  if (handed <= 0) return 0;
#ifdef TIOCOUTQ
  int n = 0;
  if (!ns_unacked_untold) {
    if (ioctl(s, TIOCOUTQ, &n) == 0 && n >= 0) {
      *known = true;
      return n < handed ? n : handed;
    }
    last_error = errno;
  }
#endif
  int buffer = 0;
  socklen_t len = sizeof buffer;
  if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0) buffer = 0;
  return unacked_bound(handed, buffer);
}
// TCP_INFO, as ns_delivery_of reads it.
bool ns_delivery(NsSocket s, NsDelivery* d) {
  *d = NsDelivery{};
  if (ns_delivery_hook) return ns_delivery_hook(s, d);
  if (ns_unacked_untold) return false;
  tcp_info info;
  socklen_t len = sizeof info;
  memset(&info, 0, sizeof info);
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < offsetof(tcp_info, tcpi_last_data_sent))
    return false;
  *d = ns_delivery_of(info.tcpi_ca_state, info.tcpi_unacked, info.tcpi_sacked, info.tcpi_snd_mss);
  return true;
}
// TCP_INFO: bytes in flight (tcpi_unacked segments) and no acknowledgement
// for longer than the retransmission timeout (tcpi_rto, in microseconds).
bool ns_unheard(NsSocket s) {
  if (ns_unheard_hook) return ns_unheard_hook(s);
  tcp_info info;
  socklen_t len = sizeof info;
  memset(&info, 0, sizeof info);
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < offsetof(tcp_info, tcpi_rcv_rtt)) return false;
  return info.tcpi_unacked > 0 && info.tcpi_last_ack_recv * 1000ull >= info.tcpi_rto;
}
bool ns_set_exclusive(NsSocket) { return true; }

NsSocket ns_accept(NsSocket s, uint32_t* from_ip) {
  sockaddr_in a;
  socklen_t alen = sizeof a;
  memset(&a, 0, sizeof a);
  int c = accept(s, (sockaddr*)&a, &alen);
  if (c < 0) {
    last_error = errno;
    return NS_INVALID;
  }
  if (from_ip) *from_ip = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
  if (!set_nonblocking(c) || fcntl(c, F_SETFD, FD_CLOEXEC) != 0) {
    last_error = errno;
    close(c);
    return NS_INVALID;
  }
  return c;
}

bool ns_connect_start(NsSocket s, uint32_t ip, int port) {
  sockaddr_in a = make_addr(ip, port);
  if (connect(s, (sockaddr*)&a, sizeof a) == 0) return true;
  last_error = errno;
  return errno == EINPROGRESS || errno == EINTR;
}

namespace {

// Milliseconds of the monotonic clock, for waits in real time (the tick count
// may be replaced by a test).
uint64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

}  // namespace

int ns_wait(NsSocket s, bool write, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  pollfd p;
  p.fd = s;
  p.events = write ? POLLOUT : POLLIN;
  p.revents = 0;
  // A signal ends poll early; the wait goes on for the time that is left.
  const uint64_t end = mono_ms() + (uint64_t)timeout_ms;
  int r;
  for (;;) {
    uint64_t now = mono_ms();
    int rest = now >= end ? 0 : (int)(end - now);
    r = poll(&p, 1, rest);
    if (r >= 0 || errno != EINTR) break;
    if (rest == 0) return 0;
  }
  if (r < 0) {
    last_error = errno;
    return -1;
  }
  if (r == 0) return 0;
  // A closed peer reads as ready (the receive then returns 0); an error
  // condition or a hang-up while writing fails at once.
  if (p.revents & (POLLERR | POLLNVAL)) return -1;
  if (write && (p.revents & POLLHUP)) return -1;
  return 1;
}

namespace {

int io_result(ssize_t r) {
  if (r >= 0) return (int)r;
  last_error = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return NS_AGAIN;
  return NS_FAIL;
}

}  // namespace

int ns_send(NsSocket s, const void* data, int len) { return io_result(send(s, data, (size_t)len, MSG_NOSIGNAL)); }

int ns_recv(NsSocket s, void* data, int len) { return io_result(recv(s, data, (size_t)len, 0)); }

int ns_sendto(NsSocket s, const void* data, int len, uint32_t ip, int port) {
  sockaddr_in a = make_addr(ip, port);
  return io_result(sendto(s, data, (size_t)len, MSG_NOSIGNAL, (sockaddr*)&a, sizeof a));
}

int ns_recvfrom(NsSocket s, void* data, int len, uint32_t* from_ip) {
  sockaddr_in a;
  socklen_t alen = sizeof a;
  memset(&a, 0, sizeof a);
  ssize_t r = recvfrom(s, data, (size_t)len, 0, (sockaddr*)&a, &alen);
  if (r >= 0 && from_ip) *from_ip = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
  return io_result(r);
}

uint32_t ns_ticks() {
  if (ns_ticks_hook) return ns_ticks_hook();
  return (uint32_t)mono_ms();
}

bool ns_random(void* out, int n) {
  uint8_t* p = (uint8_t*)out;
  while (n > 0) {
    ssize_t r = getrandom(p, (size_t)n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= (int)r;
  }
  return true;
}

void ns_sleep_ms(int ms) {
  if (ms < 0) ms = 0;
  timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, nullptr);
}

bool ns_computer_name(char* out, int n) {
  if (n <= 0) return false;
  char buf[256];
  out[0] = 0;
  if (gethostname(buf, sizeof buf) != 0) return false;
  buf[sizeof buf - 1] = 0;
  snprintf(out, (size_t)n, "%s", buf);
  return true;
}

int ns_adapters(NsAdapter* out, int max) {
  if (ns_adapters_hook) return ns_adapters_hook(out, max);
  ifaddrs* list = nullptr;
  if (max <= 0 || getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (ifaddrs* a = list; a && count < max; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    NsAdapter& e = out[count++];
    memset(&e, 0, sizeof e);
    snprintf(e.name, sizeof e.name, "%s", a->ifa_name ? a->ifa_name : "");
    e.ip = ntohl(((sockaddr_in*)a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = a->ifa_netmask ? ntohl(((sockaddr_in*)a->ifa_netmask)->sin_addr.s_addr) : 0;
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) prefix++;
    e.prefix = prefix;
    e.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
  }
  freeifaddrs(list);
  return count;
}

#endif

uint32_t ns_adapter_mask(const NsAdapter& a) {
  int prefix = a.prefix < 0 ? 0 : a.prefix > 32 ? 32 : a.prefix;
  return prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
}

// A linger of no time: closing resets the connection.
void ns_close_at_once(NsSocket* s) {
  if (*s == NS_INVALID) return;
  linger now = {};
  now.l_onoff = 1;
  now.l_linger = 0;
  setsockopt(*s, SOL_SOCKET, SO_LINGER, (const char*)&now, sizeof now);
  ns_close(s);
}

NsSocket ns_tcp_socket() { return make_socket(SOCK_STREAM, IPPROTO_TCP); }
NsSocket ns_udp_socket() { return make_socket(SOCK_DGRAM, IPPROTO_UDP); }

bool ns_set_nodelay(NsSocket s) { return set_int(s, IPPROTO_TCP, TCP_NODELAY, 1); }
bool ns_set_broadcast(NsSocket s) { return set_int(s, SOL_SOCKET, SO_BROADCAST, 1); }

bool ns_set_receive_buffer(NsSocket s, int bytes) { return set_int(s, SOL_SOCKET, SO_RCVBUF, bytes); }

bool ns_bind(NsSocket s, uint32_t ip, int port) {
  sockaddr_in a = make_addr(ip, port);
  if (bind(s, (sockaddr*)&a, sizeof a) == 0) return true;
#ifndef _WIN32
  last_error = errno;
#endif
  return false;
}

bool ns_listen(NsSocket s, int backlog) {
  if (listen(s, backlog) == 0) return true;
#ifndef _WIN32
  last_error = errno;
#endif
  return false;
}

int ns_socket_error(NsSocket s) {
  int err = 0;
#ifdef _WIN32
  int len = sizeof err;
  if (getsockopt((SOCKET)s, SOL_SOCKET, SO_ERROR, (char*)&err, &len) != 0) return -1;
#else
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno ? errno : -1;
#endif
  return err;
}

const char* ns_ip_text(uint32_t ip, char* out, size_t n) {
  snprintf(out, n, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
  return out;
}

// Why ns_resolve failed last, in words for the player.
static thread_local char resolve_why[300];
const char* ns_resolve_error() { return resolve_why; }

// Notes why the name could not be resolved (a getaddrinfo result).
static bool resolve_failed(int code) {
  const char* hint =
      "check the name, or give the host's address in digits (such as 192.168.1.20), as the host's window shows it "
      "(\"hosting at ...\")";
  if (code == EAI_NONAME) snprintf(resolve_why, sizeof resolve_why, "no PC of that name is known here; %s", hint);
  else if (code == EAI_AGAIN)
    snprintf(resolve_why, sizeof resolve_why, "no name server answered (is this PC on a network?); %s", hint);
  else
#ifdef _WIN32
    snprintf(resolve_why, sizeof resolve_why, "%s", ns_error_text(code));
#else
    snprintf(resolve_why, sizeof resolve_why, "%s", gai_strerror(code));
#endif
  return false;
}

namespace {

// The port a text names: only a plain decimal number from 1 to 65535 (no
// service names); 0 for any other text.
long port_number(const char* port) {
  if (!port || !port[0] || strlen(port) > 5) return 0;
  long p = 0;
  for (const char* c = port; *c; c++) {
    if (*c < '0' || *c > '9') return 0;
    p = p * 10 + (*c - '0');
  }
  return p >= 1 && p <= 65535 ? p : 0;
}

// The first IPv4 address of a name's addresses (`res`) into `ip`; false
// when it has none.
bool first_ipv4(const addrinfo* res, uint32_t* ip) {
  for (const addrinfo* r = res; r; r = r->ai_next)
    if (r->ai_family == AF_INET && r->ai_addr) {
      *ip = ntohl(((const sockaddr_in*)r->ai_addr)->sin_addr.s_addr);
      return true;
    }
  return false;
}

}  // namespace

bool ns_resolve(const char* host, const char* port, uint32_t* ip, int* port_out) {
  snprintf(resolve_why, sizeof resolve_why, "the port is no number from 1 to 65535");
  long p = port_number(port);
  if (!p) return false;
  snprintf(resolve_why, sizeof resolve_why, "no name given");
  if (!host || !host[0]) return false;
  snprintf(resolve_why, sizeof resolve_why, "the network cannot be used on this PC");
  if (!ns_startup()) return false;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return resolve_failed(rc);
  snprintf(resolve_why, sizeof resolve_why, "the name has no IPv4 address");
  if (!res) return false;
  bool ok = first_ipv4(res, ip);
  if (ok) *port_out = (int)p;
  freeaddrinfo(res);
  if (ok) resolve_why[0] = 0;
  return ok;
}
