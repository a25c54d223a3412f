// rc_synth: writes a small synthetic LoROM image and its entry list for the
// tests of the generated code (into the build tree; nothing of it is kept in
// the repository).
//
// $00:8000-$9FFF, the opcode sweep: slot k (16 bytes at $8000 + 16k) holds
// opcode k / 2 with operand bytes of variant k % 2; every slot is an entry in
// all four states. The operand bytes are chosen so that no branch or jump
// target is a slot start, so a chunk call runs exactly one instruction (a
// block move one pass per count).
//
// $00:C000-$C0FF, small programs for the chunk contract (see the tests).
//
//   rc_synth IMAGE LIST
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rc_synth.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: rc_synth IMAGE LIST\n");
    return 2;
  }
  std::vector<uint8_t> img = rc_synthImage();
  FILE* f = fopen(argv[1], "wb");
  if (!f) return 1;
  fwrite(img.data(), 1, img.size(), f);
  fclose(f);
  f = fopen(argv[2], "w");
  if (!f) return 1;
  fputs(rc_synthList().c_str(), f);
  fclose(f);
  return 0;
}
