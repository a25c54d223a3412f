// Writes the game-like image (every byte of the game's ROM fingerprint and
// nothing else of the game) to a file, and a second file with one byte
// outside the fingerprint changed: an image the unpinned check accepts that
// a program pinned to the first refuses.
#include <cstdio>

#include "game_like_image.h"
#include "rombuild.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    printf("usage: make_game_like_image IMAGE OTHER\n");
    return 1;
  }
  std::vector<uint8_t> img = gameLikeImage();
  // The last byte of the image that the fingerprint does not hold.
  uint32_t at = (uint32_t)img.size();
  for (bool held = true; held;) {
    at--;
    held = false;
    for (const RomidByte& b : romid_fingerprint) held = held || b.offset == at;
  }
  std::vector<uint8_t> other = img;
  other[at] ^= 0x01;
  return writeImageFile("make_game_like_image", argv[1], img) && writeImageFile("make_game_like_image", argv[2], other)
             ? 0
             : 1;
}
