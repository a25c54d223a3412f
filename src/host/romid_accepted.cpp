// The accepted image's size and, when the build fixed it, its CRC-32, from the
// identity header of this program or test library (rom_identity.h, in the
// identity folder the build gives it).
#include "romid_accepted.h"

#include "rom_identity.h"

extern const uint32_t romid_acceptedSize = TBQ_ROM_SIZE;
#ifdef TBQ_ROM_CRC32
// Fixed as the usual CRC-32 of the image; the register compared is its complement.
extern const bool romid_acceptedPinned = true;
extern const uint32_t romid_acceptedRegister = ~(uint32_t)(TBQ_ROM_CRC32);
#else
extern const bool romid_acceptedPinned = false;
extern const uint32_t romid_acceptedRegister = 0;
#endif
