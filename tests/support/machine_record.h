// Fingerprints of whole machine runs: for a set of ROM images (the public
// test ROMs and synthetic ones built here), hashes of the complete save
// state, the picture and the sound output after every frame, folded over
// the run; and hashes of the line renderer over random PPU scenes. The
// table of expected values (machine_hashes.inc) was written by the
// machine_hashes tool; a test checks that the machine still produces them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snes.h"

namespace mrec {

// 64-bit hash over bytes, folded in order.
struct Hash {
  uint64_t h = 0x6a09e667f3bcc908ull;
  void add(const void* data, size_t size);
  void add64(uint64_t v) { add(&v, sizeof v); }
};

struct Fingerprint {
  uint64_t state = 0, picture = 0, sound = 0;
  bool operator==(const Fingerprint& o) const { return state == o.state && picture == o.picture && sound == o.sound; }
};

// One recorded case: a ROM run (public test ROM by its path below
// ../shared, or a synthetic image by name) or a block of renderer scenes.
struct Case {
  std::string name;
  std::string sharedPath;  // empty: synthetic
  int frames;
};

const std::vector<Case>& cases();

// The image of a case; false when a public ROM is absent.
bool caseImage(const Case& c, std::vector<uint8_t>& rom);

// Hashes folded over every frame of a run of `frames` frames from reset.
// `configure` (may be null) is applied to the fresh machine before the
// first frame.
Fingerprint runRom(const std::vector<uint8_t>& rom, int frames, void (*configure)(Snes*) = nullptr);

// Number of random-scene blocks of the renderer, and the fingerprint of
// one block (state: sprite buffers and flags; picture: drawn rows), drawn
// by a machine whose paths all run fast or (`reference`) all in their
// reference form.
int sceneBlocks();
Fingerprint renderBlock(int block, bool reference = false);

}  // namespace mrec
