// The online game's port and input-delay range, shared by the link, the
// settings, the command line and the Host dialog.
#pragma once

constexpr int NET_DEFAULT_PORT = 7845;  // the TCP port a hosted game listens on
constexpr int NET_MIN_DELAY = 1;  // frames of input delay, fewest
constexpr int NET_MAX_DELAY = 30;  // and most
