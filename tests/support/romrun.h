// Test support: load a ROM image through the machine API, run frames with no
// exec hook, and take what a test needs (picture, work RAM, state, sound).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snes.h"

// Path of a file below the shared test material, and whether it is present.
std::string rr_shared(const std::string& rel);
bool rr_exists(const std::string& path);

bool rr_readFile(const std::string& path, std::vector<uint8_t>& out);
bool rr_writeFile(const std::string& path, const void* data, size_t size);

// A machine with the image loaded (hard reset done), or null.
Snes* rr_boot(const std::vector<uint8_t>& rom);

// Runs frames; when `sound` is not null, every frame's new sound output is
// appended to it as interleaved stereo 16-bit samples (534 stereo frames per
// video frame, as the play loop takes them).
void rr_runFrames(Snes* snes, int frames, std::vector<int16_t>* sound = nullptr);

// The last rendered picture, 512 x 480 pixels, BGRX.
std::vector<uint8_t> rr_picture(Snes* snes);

bool rr_writeBmp(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h);
bool rr_writePng(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h);
bool rr_writeWav(const std::string& path, const std::vector<int16_t>& stereo, int rate);

// Reads a PNG as 8-bit RGB; false when it cannot be read.
bool rr_readPng(const std::string& path, std::vector<uint8_t>& rgb, int& w, int& h);

// Compares a 512 x 480 picture with a 256 x 224 reference: frame row 16 + 2y,
// pixel 2x + 1, each component compared after both are shifted right by 3.
// Returns the number of differing pixels (-1 when the sizes do not fit).
int rr_compareReference(const std::vector<uint8_t>& bgrx, const std::vector<uint8_t>& rgb, int w, int h);
