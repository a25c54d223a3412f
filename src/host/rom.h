// The game's ROM image: the check of an image against the one this program
// accepts, the copy beside the program, and the machine made from it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Snes;

// The accepted image (after loadRom), without a copier header.
extern uint8_t* g_rom;

// The accepted image's identity (fixed when the program was built).
uint32_t romExpectedSize();
bool romPinned();
uint32_t romPinnedCrc();  // the usual CRC-32 of the one image a pinned program takes
uint32_t romLoadedCrc();  // checksum register of the image accepted last

uint32_t crc32(const uint8_t* data, size_t n);
// Reads and checks the image at `path` into g_rom; false with the reason
// printed in one line, or, without `say`, only noted (romRefusal) for a
// caller that tells it itself (the ROM request).
bool loadRom(const char* path, bool say = true);
// Why loadRom refused its file last, in words for the player ("it has 1000
// bytes; the ROM has ...", "it differs from the game at $00:FFC0 ..."); empty
// after an accepted file.
const char* romRefusal();
// Copies the image that loadRom accepted from `from` beside the program as
// the game's file; the reason of a failure is in lastWriteError().
bool copyRomIn(const char* from);
bool importRom(const char* path);
// A machine with the accepted image in its slot.
Snes* newSnes();
