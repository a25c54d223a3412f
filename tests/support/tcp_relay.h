// The moving parts the tests' TCP relays share: each connection taken is
// joined to one of its own to the target, and each way of such a pair
// reads what comes on one side into a queue of pieces, each due at a time
// the relay gives it, and writes the pieces due to the other side, in
// order. A side that closes is shut for sending on the other once all it
// sent went on; a pair whose two ways are shut, or that failed, is closed.
// Linux only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tcprelay {

struct Piece {
  int64_t due;
  std::string bytes;
  bool handed = false;  // its first send was tried
};

// One direction of a joined pair.
struct Way {
  int from = -1, to = -1;
  std::deque<Piece> queue;
  size_t queued = 0;  // bytes in `queue`
  bool ended = false;  // `from` closed its side
  bool shut = false;  // and all of it went on: `to` was shut for sending
};

// A joined pair: `ab` from the caller to the target, `ba` back.
template <class W>
struct Pair {
  W ab, ba;
};

inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Reads what `w.from` has, at most room(w) bytes at a time while that is
// above 0, each piece queued due at due(w, bytes); false when the
// connection failed.
template <class W, class Room, class Due>
bool take(W& w, Room room, Due due) {
  char buf[65536];
  while (!w.ended) {
    size_t want = room(w);
    if (want == 0) return true;
    ssize_t r = recv(w.from, buf, want < sizeof buf ? want : sizeof buf, 0);
    if (r == 0) w.ended = true;
    if (r <= 0) return r == 0 || wouldBlock();
    w.queue.push_back({due(w, (size_t)r), std::string(buf, (size_t)r)});
    w.queued += (size_t)r;
  }
  return true;
}

// Writes what is due at `now` to `w.to`, handed(piece) first the first
// time each is tried; false when the connection failed.
template <class W, class Handed>
bool give(W& w, int64_t now, Handed handed) {
  while (!w.queue.empty() && w.queue.front().due <= now) {
    Piece& p = w.queue.front();
    if (!p.handed) {
      p.handed = true;
      handed(w, p);
    }
    ssize_t r = send(w.to, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
    if (r < 0) return wouldBlock();
    p.bytes.erase(0, (size_t)r);
    w.queued -= (size_t)r;
    if (p.bytes.empty()) w.queue.pop_front();
  }
  if (w.ended && w.queue.empty() && !w.shut) {
    shutdown(w.to, SHUT_WR);
    w.shut = true;
  }
  return true;
}

// The two sockets of a pair closed.
template <class W>
void closePair(Pair<W>& p) {
  close(p.ab.from);
  close(p.ab.to);
}

// Each pair served by serve(pair) (false when it failed); those that
// failed or are shut both ways are closed and dropped.
template <class W, class Serve>
void servePairs(std::vector<Pair<W>>& pairs, Serve serve) {
  for (size_t i = 0; i < pairs.size();) {
    Pair<W>& p = pairs[i];
    if (serve(p) && !(p.ab.shut && p.ba.shut)) {
      i++;
      continue;
    }
    closePair(p);
    pairs.erase(pairs.begin() + (long)i);
  }
}

}  // namespace tcprelay
