// Whether the loopback has carried what the TCP connections of this process
// sent, for the tests whose fake peers and the program's sockets share one
// process and one loopback.
//
// On an idle machine the system carries a segment on the loopback within the
// call that sent it: what one end wrote is in the other's queue when the
// write returns, and a read that opened a window has the sender's next
// segments in by the time it returns. On a busy machine the system may hand
// that work to a thread of its own that runs later. A test whose pass reads
// "what has come" then reads what the machine's speed gave; waiting until
// the loopback settled makes it read what an idle machine gives.
#pragma once

// True when no connection of this process has bytes on their way (sent and
// not acknowledged) and, for each pair of this process's own connections,
// each end has seen the window the other last advertised (a window update
// still on its way would let more bytes come). A system that does not tell
// an end's advertised window is judged by the bytes alone.
bool loopbackSettled();

// Waits until loopbackSettled holds, at most 2 s of real time (a connection
// the system never settles, such as one whose peer stopped reading with
// bytes left to send, is not waited for longer).
void untilLoopbackSettled();
