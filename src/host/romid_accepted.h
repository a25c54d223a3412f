// The identity of the one image a program accepts, fixed when the program was
// built. Each program and test library links its own definition
// (romid_accepted.cpp, compiled against the identity header the build made
// for it), so the rest of the host code is compiled once for all of them.
#pragma once

#include <cstdint>

extern const uint32_t romid_acceptedSize;  // bytes, without a copier header
extern const bool romid_acceptedPinned;  // the build fixed a CRC-32
extern const uint32_t romid_acceptedRegister;  // the checksum register of that CRC-32 (0 when not pinned)
